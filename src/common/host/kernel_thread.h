#pragma once

#include "common/types.h"

// Host threads behind the kernel's guest threads.
namespace Common::Host {

/// Starts a joinable host thread running entry(arg) with a host stack of the default size.
/// Returns 0 and the handle, or the host's error number.
int StartKernelThread(void* (*entry)(void*), void* arg, u64* handle);
/// Waits for a host thread started above to end and releases it.
void JoinKernelThread(u64 handle);
/// Gives up the processor.
void YieldKernelThread();
/// Logical processors of the machine.
u32 LogicalProcessorCount();
/// Sets the guest floating-point modes of the calling thread.
void SetGuestFloatModes(u32 mxcsr, u16 x87_control);

} // namespace Common::Host
