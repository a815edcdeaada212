#pragma once

#include "common/types.h"
#include <cstddef>

namespace Core {

/// The guest thread control block, 64 bytes above the thread's static TLS area. Guest code
/// reads its thread pointer from offset 0.
struct Tcb {
    Tcb* tcb_self;
    u64* tcb_dtv;
    void* tcb_thread;
    u64 reserved0[3];
    void* tcb_fiber;
    u64 reserved1;
};
static_assert(sizeof(Tcb) == 64);
static_assert(offsetof(Tcb, tcb_dtv) == 8);
static_assert(offsetof(Tcb, tcb_thread) == 16);
static_assert(offsetof(Tcb, tcb_fiber) == 48);

/// The calling host thread's guest TCB, null when none was set.
Tcb* GetTcbBase();
/// Makes tcb the calling host thread's guest TCB: kept in a host thread-local slot and loaded
/// as the thread's gs base, through which guest code reads its thread pointer.
void SetTcbBase(void* tcb);
/// Publishes tcb for the calling thread once: does nothing when it is already the thread's TCB.
void EnsureThreadTcbSlot(void* tcb);

} // namespace Core
