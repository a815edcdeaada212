/*
 * Keeps the thread's guest TCB in a thread-local slot for host code and in the gs base for guest
 * code.
 */
#include "common/host/tls.h"
#include "common/assert.h"
#include "core/tls.h"

namespace Core {

namespace {
thread_local Tcb* g_tcb = nullptr;
}

Tcb* GetTcbBase() {
    return g_tcb;
}

void SetTcbBase(void* tcb) {
    g_tcb = static_cast<Tcb*>(tcb);
    ASSERT_MSG(Common::Host::SetGsBase(tcb), "Unable to set the guest thread pointer to {}", tcb);
}

void EnsureThreadTcbSlot(void* tcb) {
    if (g_tcb != tcb) {
        SetTcbBase(tcb);
    }
}

} // namespace Core
