#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

// The kernel's own counting semaphores (sceKernelCreateSema and its family): small integer
// ids into one process-wide table, a maximum count, waits for several units at once, waiters
// served in arrival or priority order, cancel and delete under waiters.
namespace Libraries::Kernel {

/// Most semaphores that can exist at once.
inline constexpr u32 KernelSemaCapacity = 13797 * 5;

/// Threads waiting on the semaphore id right now; -1 when the id is not live.
s32 KernelSemaWaiters(s32 id);

/// Empties the table, then registers the six functions.
void RegisterKernelSema(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
