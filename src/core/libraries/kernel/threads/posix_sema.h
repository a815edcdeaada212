#pragma once

#include "common/types.h"
#include <atomic>
#include <mutex>
#include <vector>

namespace Core::Loader {
class SymbolsResolver;
}

// POSIX semaphores: the host record behind a sem_t handle word. Units are taken with a
// compare-exchange; an empty semaphore makes a waiter queue and sleep on its wake semaphore,
// and every post wakes every queued waiter to compete for the units.
namespace Libraries::Kernel {

struct Pthread;
struct OrbisKernelTimespec;

struct PthreadSem {
    explicit PthreadSem(s32 value) : count{value} {}

    std::atomic<s32> count;
    /// Waiters from the moment they announce themselves (before their last look at the count,
    /// under the lock) until they leave the list, by their own hand or a post's: a post that
    /// finds none after raising the count has nobody to wake and takes no lock.
    std::atomic<u32> announced{0};
    /// Guards the waiter list. A thread on it names this semaphore in its sem_queued_on, which
    /// a post that takes it off clears, so the woken waiter need not take the lock to leave.
    std::mutex lock;
    std::vector<Pthread*> waiters;
};
using PthreadSemT = PthreadSem*;

/// Waits for one unit: timeout null (no limit), an absolute real time, or RelativeTimeout
/// with usec. 0, or -1 with the guest errno set. A cancellation point.
s32 PthreadSemWait(PthreadSem* sem, const OrbisKernelTimespec* timeout, u32 usec);
/// The whole of sem_post.
s32 PthreadSemPost(PthreadSemT* sem);
/// The live record at addr, or null.
PthreadSem* FindPthreadSem(const void* addr);

/// Registers the kernel semaphores, then the POSIX ones.
void RegisterSemaphore(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
