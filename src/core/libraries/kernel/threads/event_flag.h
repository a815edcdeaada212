#pragma once

#include "common/types.h"
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

namespace Core::Loader {
class SymbolsResolver;
}

// Event flags: a 64-bit pattern of event bits on which threads wait for all or any of a set
// of bits, with optional clearing on release, a time limit, cancellation and deletion. The
// game's handle is the address of the host object.
namespace Libraries::Kernel {

struct EventFlagWaiter;

struct EventFlag {
    /// Guards everything below.
    std::mutex lock;
    /// Waiting records, in the order they are served; each lives on its waiter's stack.
    std::list<EventFlagWaiter*> waiters;
    /// A deleting thread waits here for the list to empty.
    std::condition_variable all_left;
    std::string name;
    bool several_waiters = false;
    bool priority_order = false;
    bool deleted = false;
    u64 pattern = 0;
};

/// The live event flag at addr, or null.
EventFlag* FindEventFlag(const void* addr);

void RegisterEventFlag(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
