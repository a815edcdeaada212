// POSIX semaphores. A waiter announces itself and appends itself under the state lock after
// one more try for a unit, and a poster raises the count before it looks for announced waiters
// (all four steps sequentially consistent), so a post either sees the waiter announced and
// takes the lock to wake the list, or comes before the waiter's last look at the count. A post
// takes the waiters it wakes off the list, so a woken waiter goes on without the lock. The
// critical count is raised while the state lock is held, which keeps asynchronous
// cancellation from ending the thread there.
//
// A post that takes a waiter off is still at work after the waiter could go on: it gives the
// lock back and posts the waiter's wake semaphore. The waiter's sem_handoff covers that: the
// post sets it under the lock as it clears the waiter's mark, and clears it as its last touch
// of the record, after its last touch of the semaphore; a waiter taken off waits for that
// before it returns, so the semaphore can be destroyed and the record reused once it has.
#include "core/libraries/kernel/threads/posix_sema.h"

#include "common/assert.h"
#include "common/host/futex.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/threads/handle_arena.h"
#include "core/libraries/kernel/threads/kernel_sema.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/threads/sce_wrap.h"
#include "core/libraries/kernel/threads/sleepq.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <array>
#include <climits>
#include <system_error>

namespace Libraries::Kernel {

namespace {

using SemArena = HandleArena<PthreadSem, 0x53454D50>; // "SEMP"

/// sem_handoff: none, a post took the thread off and is not done yet, and the same with the
/// thread asleep on the word.
constexpr u32 HandOffNone = 0;
constexpr u32 HandOffDue = 1;
constexpr u32 HandOffAwaited = 2;

/// Returns once no post that took the calling thread off a list still touches the record or
/// the semaphore. The post's remaining steps are a few instructions and a wake: a short spin
/// covers them unless the post was preempted there.
void AwaitHandOff(Pthread* td) {
    u32 state = td->sem_handoff.load(std::memory_order_acquire);
    for (int spin = 0; state != HandOffNone && spin < 128; ++spin) {
        __builtin_ia32_pause();
        state = td->sem_handoff.load(std::memory_order_acquire);
    }
    while (state != HandOffNone) {
        if (state == HandOffDue &&
            !td->sem_handoff.compare_exchange_weak(state, HandOffAwaited, std::memory_order_acquire,
                                                   std::memory_order_acquire)) {
            continue;
        }
        Common::Host::FutexWait(td->sem_handoff, HandOffAwaited);
        state = td->sem_handoff.load(std::memory_order_acquire);
    }
}

[[gnu::always_inline]] inline bool TakeUnit(PthreadSem* sem) {
    s32 value = sem->count.load(std::memory_order_seq_cst);
    while (value > 0) {
        if (sem->count.compare_exchange_weak(value, value - 1, std::memory_order_seq_cst,
                                             std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

void RaiseCritical(Pthread* td) {
    td->critical_count.fetch_add(1, std::memory_order_relaxed);
}

void LowerCritical(Pthread* td) {
    const s32 old = td->critical_count.fetch_sub(1, std::memory_order_relaxed);
    ASSERT(old >= 1);
    if (old == 1) {
        CheckAsyncCancel();
    }
}

s32 Fail(s32 error) {
    SetPosixErrno(error);
    return -1;
}

/// The record a handle pointer holds, or null (null pointer, 0, or not a live semaphore).
/// The handle word is the game's: it is read through the guest copy, and a word that cannot
/// be read sets *unreadable.
[[gnu::always_inline]] inline PthreadSem* Resolve(PthreadSemT* sem, bool* unreadable) {
    *unreadable = false;
    if (!sem) {
        return nullptr;
    }
    u64 word = 0;
    if (!Core::ReadGuestWord(sem, word)) {
        *unreadable = true;
        return nullptr;
    }
    return SemArena::FindLive(reinterpret_cast<void*>(word));
}

/// The error for a handle Resolve could not turn into a record.
s32 FailResolve(bool unreadable) {
    return Fail(unreadable ? Common::CONSOLE_EFAULT : Common::CONSOLE_EINVAL);
}

/// Runs a body that may meet a host lock error, which becomes a guest errno and -1.
template <typename Body>
s32 Guarded(Body body) {
    return CatchHostLockErrors("Semaphore", body, &Fail);
}

} // namespace

PthreadSem* FindPthreadSem(const void* addr) {
    return SemArena::FindLive(addr);
}

s32 PthreadSemWait(PthreadSem* sem, const OrbisKernelTimespec* timeout, u32 usec) {
    s64 deadline = 0;
    bool first = true;
    for (;;) {
        if (TakeUnit(sem)) {
            return 0;
        }
        if (timeout && timeout != RelativeTimeout &&
            static_cast<u64>(timeout->tv_nsec) > 999'999'999ULL) {
            return Fail(Common::CONSOLE_EINVAL);
        }
        Pthread* td = GetCurrentThread();
        ASSERT_MSG(td != nullptr, "POSIX semaphore wait requires a guest pthread");
        TestCancel(td);

        RaiseCritical(td);
        bool took = false;
        bool cancel_due = false;
        {
            std::scoped_lock lock{sem->lock};
            sem->announced.fetch_add(1, std::memory_order_seq_cst);
            took = TakeUnit(sem);
            if (!took) {
                td->cancel_point = 1;
                while (td->wake_sema.try_acquire()) {
                }
                cancel_due = td->ShouldCancel();
                if (cancel_due) {
                    td->cancel_point = 0;
                } else {
                    td->sem_queued_on.store(sem, std::memory_order_relaxed);
                    sem->waiters.push_back(td);
                }
            }
            if (took || cancel_due) {
                sem->announced.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        LowerCritical(td);
        if (took) {
            return 0;
        }
        if (cancel_due) {
            TestCancel(td);
        }

        bool woken;
        if (timeout != RelativeTimeout) {
            woken = ThreadSleep(td, timeout, 0, 0);
        } else if (first) {
            deadline = SaturatingAdd(MonotonicNs(), static_cast<s64>(usec) * 1000);
            woken = ThreadSleep(td, RelativeTimeout, usec, 0);
        } else {
            const s64 left = deadline - MonotonicNs();
            woken = left > 0 &&
                    ThreadSleep(td, RelativeTimeout, static_cast<u64>((left + 999) / 1000), 0);
        }
        first = false;

        if (td->sem_queued_on.load(std::memory_order_acquire) == sem) {
            // Not taken off by a post (the time ran out, a cancellation or a stray wake-up):
            // leave the list under its lock, unless a post takes the thread off meanwhile.
            RaiseCritical(td);
            {
                std::scoped_lock lock{sem->lock};
                if (td->sem_queued_on.load(std::memory_order_relaxed) == sem) {
                    std::erase(sem->waiters, td);
                    td->sem_queued_on.store(nullptr, std::memory_order_relaxed);
                    sem->announced.fetch_sub(1, std::memory_order_relaxed);
                }
                td->cancel_point = 0;
            }
            LowerCritical(td);
        } else {
            td->cancel_point = 0;
        }
        if (td->sem_handoff.load(std::memory_order_acquire) != HandOffNone) {
            // Taken off by a post that is still at work (the time may have run out first).
            AwaitHandOff(td);
            if (!woken) {
                td->wake_sema.try_acquire(); // that post's wake-up, now given
            }
        }
        if (TakeUnit(sem)) {
            return 0;
        }
        TestCancel(td);
        if (!woken) {
            return Fail(Common::CONSOLE_ETIMEDOUT);
        }
    }
}

namespace {

/// Takes a waiter of sem's list into the post's hand-off, under the list lock: false for a
/// record whose thread left this list without taking itself off (it ended inside a signal
/// handler of its wait) and may wait elsewhere now, which is left alone.
bool Claim(PthreadSem* sem, Pthread* waiter) {
    if (waiter->sem_queued_on.load(std::memory_order_relaxed) != sem) {
        return false;
    }
    waiter->sem_handoff.store(HandOffDue, std::memory_order_relaxed);
    waiter->sem_queued_on.store(nullptr, std::memory_order_release);
    return true;
}

/// Wakes a claimed waiter and ends the post's part: the exchange is the last touch of the
/// record, made before the futex wakes, which name addresses only (a woken thread then finds
/// the hand-off over). Should the thread have returned meanwhile (its sleep ended by itself),
/// a wake is a stray one at a word that may be reused, which every futex sleeper tolerates.
void Release(Pthread* waiter) {
    std::atomic<u32>& handoff = waiter->sem_handoff;
    std::atomic<u32>* const sleeper = waiter->wake_sema.ReleaseDeferringWake();
    const bool awaited = handoff.exchange(HandOffNone, std::memory_order_release) == HandOffAwaited;
    if (sleeper) {
        Common::Host::FutexWake(*sleeper, 1);
    }
    if (awaited) {
        Common::Host::FutexWake(handoff, 1);
    }
}

// Wakes every queued waiter to compete for the units, taking them off the list: under the
// lock the count of announced waiters is lowered, the marks cleared and the list emptied (a
// long one moved out whole); the waiters are posted after the lock is given back, so that a
// woken waiter does not find it held. A waiter whose mark is cleared stays in its wait until
// its Release, so neither the semaphore nor its record goes while the post is at work.
[[gnu::noinline]] void WakeWaiters(PthreadSem* sem) {
    Pthread* td = GetCurrentThread();
    if (td) {
        RaiseCritical(td);
    }
    std::array<Pthread*, 16> few;
    std::size_t count = 0;
    std::vector<Pthread*> many;
    {
        std::scoped_lock lock{sem->lock};
        sem->announced.fetch_sub(static_cast<u32>(sem->waiters.size()), std::memory_order_relaxed);
        if (sem->waiters.size() <= few.size()) {
            for (Pthread* waiter : sem->waiters) {
                few[count] = waiter;
                count += Claim(sem, waiter) ? 1 : 0;
            }
            sem->waiters.clear();
        } else {
            many.swap(sem->waiters);
            std::erase_if(many, [sem](Pthread* waiter) { return !Claim(sem, waiter); });
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        Release(few[i]);
    }
    for (Pthread* waiter : many) {
        Release(waiter);
    }
    if (td) {
        LowerCritical(td);
    }
}

} // namespace

s32 PthreadSemPost(PthreadSemT* handle) {
    bool unreadable;
    PthreadSem* sem = Resolve(handle, &unreadable);
    if (!sem) {
        return FailResolve(unreadable);
    }
    s32 value = sem->count.load(std::memory_order_relaxed);
    do {
        if (value == INT_MAX) {
            return Fail(Common::CONSOLE_EOVERFLOW);
        }
    } while (!sem->count.compare_exchange_weak(value, value + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
    if (sem->announced.load(std::memory_order_seq_cst) != 0) {
        return Guarded([&] {
            WakeWaiters(sem);
            return 0;
        });
    }
    return 0;
}

// ---- Registered functions --------------------------------------------------------------------

namespace {

s32 posix_sem_init(PthreadSemT* sem, s32, s32 value) {
    if (value < 0) {
        return Fail(Common::CONSOLE_EINVAL);
    }
    if (!sem) {
        return 0;
    }
    PthreadSem* record = SemArena::Instance().New(value);
    if (!record) {
        return Fail(Common::CONSOLE_ENOMEM);
    }
    if (!Core::WriteGuestRecord(sem, record)) {
        // A semaphore the game never learnt of is not kept.
        SemArena::Instance().Delete(record);
        return Fail(Common::CONSOLE_EFAULT);
    }
    return 0;
}

s32 posix_sem_destroy(PthreadSemT* sem) {
    bool unreadable;
    PthreadSem* record = Resolve(sem, &unreadable);
    if (!record) {
        return FailResolve(unreadable);
    }
    // The game's word is cleared first: a word it cannot write keeps a working semaphore.
    if (!Core::WriteGuestRecord(sem, static_cast<PthreadSemT>(nullptr))) {
        return Fail(Common::CONSOLE_EFAULT);
    }
    SemArena::Instance().Delete(record);
    return 0;
}

s32 posix_sem_wait(PthreadSemT* sem) {
    bool unreadable;
    if (PthreadSem* record = Resolve(sem, &unreadable); record && TakeUnit(record)) [[likely]] {
        return 0; // a free unit: no lock, nothing to cancel
    }
    return Guarded([&] {
        bool unreadable;
        PthreadSem* record = Resolve(sem, &unreadable);
        return record ? PthreadSemWait(record, nullptr, 0) : FailResolve(unreadable);
    });
}

s32 posix_sem_timedwait(PthreadSemT* sem, const OrbisKernelTimespec* abstime) {
    return Guarded([&] {
        bool unreadable;
        PthreadSem* record = Resolve(sem, &unreadable);
        if (!record) {
            return FailResolve(unreadable);
        }
        if (TakeUnit(record)) {
            return 0; // a free unit is taken without reading the deadline
        }
        OrbisKernelTimespec deadline{}; // read before the wait
        if (abstime && !Core::ReadGuestRecord(abstime, deadline)) {
            return Fail(Common::CONSOLE_EFAULT);
        }
        return PthreadSemWait(record, abstime ? &deadline : nullptr, 0);
    });
}

s32 posix_sem_reltimedwait_np(PthreadSemT* sem, u32 usec) {
    return Guarded([&] {
        bool unreadable;
        PthreadSem* record = Resolve(sem, &unreadable);
        return record ? PthreadSemWait(record, RelativeTimeout, usec) : FailResolve(unreadable);
    });
}

s32 posix_sem_trywait(PthreadSemT* sem) {
    bool unreadable;
    PthreadSem* record = Resolve(sem, &unreadable);
    if (!record) {
        return FailResolve(unreadable);
    }
    return TakeUnit(record) ? 0 : Fail(Common::CONSOLE_EAGAIN);
}

s32 posix_sem_post(PthreadSemT* sem) {
    return PthreadSemPost(sem);
}

s32 posix_sem_getvalue(PthreadSemT* sem, s32* value) {
    bool unreadable;
    PthreadSem* record = Resolve(sem, &unreadable);
    if (!record) {
        return FailResolve(unreadable);
    }
    if (value && !Core::WriteGuestRecord(value, record->count.load(std::memory_order_relaxed))) {
        return Fail(Common::CONSOLE_EFAULT);
    }
    return 0;
}

s32 scePthreadSemInit(PthreadSemT* sem, s32 flags, s32 value, const char*) {
    if (flags != 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return PosixResultToStatus(posix_sem_init(sem, 0, value));
}

} // namespace

void RegisterSemaphore(Core::Loader::SymbolsResolver* sym) {
    RegisterKernelSema(sym);
    static const Export Posix[] = {
        LIB_NAMED("sem_init", posix_sem_init),
        LIB_NAMED("sem_destroy", posix_sem_destroy),
        LIB_NAMED("sem_wait", posix_sem_wait),
        LIB_NAMED("sem_trywait", posix_sem_trywait),
        LIB_NAMED("sem_timedwait", posix_sem_timedwait),
        LIB_NAMED("sem_reltimedwait_np", posix_sem_reltimedwait_np),
        LIB_NAMED("sem_post", posix_sem_post),
        LIB_NAMED("sem_getvalue", posix_sem_getvalue),
    };
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    RegisterExports(sym, Posix, "libkernel", "libkernel");

    // clang-format off
    static const Export Kernel[] = {
        LIB_FUNCTION(scePthreadSemInit),
        LIB_NAMED("scePthreadSemDestroy",   SceOfPosix<posix_sem_destroy>::Call),
        LIB_NAMED("scePthreadSemWait",      SceOfPosix<posix_sem_wait>::Call),
        LIB_NAMED("scePthreadSemTrywait",   SceOfPosix<posix_sem_trywait>::Call),
        LIB_NAMED("scePthreadSemTimedwait", SceOfPosix<posix_sem_reltimedwait_np>::Call),
        LIB_NAMED("scePthreadSemPost",      SceOfPosix<posix_sem_post>::Call),
        LIB_NAMED("scePthreadSemGetvalue",  SceOfPosix<posix_sem_getvalue>::Call),
    };
    // clang-format on
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
