/*
 * Thin calls to pthreads, the scheduler and the processor's control registers, with a pthread_t
 * carried as a u64 handle that is written only when the thread starts.
 */
#include "common/host/kernel_thread.h"
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

namespace Common::Host {

int StartKernelThread(void* (*entry)(void*), void* arg, u64* handle) {
    pthread_t thread{};
    const int error = pthread_create(&thread, nullptr, entry, arg);
    if (error == 0) {
        *handle = static_cast<u64>(thread);
    }
    return error;
}

void JoinKernelThread(u64 handle) {
    pthread_join(static_cast<pthread_t>(handle), nullptr);
}

void YieldKernelThread() {
    sched_yield();
}

u32 LogicalProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf gives -1 on failure; callers still get at least 1.
    return count > 0 ? static_cast<u32>(count) : 1;
}

void SetGuestFloatModes(u32 mxcsr, u16 x87_control) {
    _mm_setcsr(mxcsr);
    asm volatile("fldcw %0" : : "m"(x87_control));
}

} // namespace Common::Host
