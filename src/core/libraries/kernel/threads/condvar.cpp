// Condition variables. A waiter announces itself and queues on the variable under the chain
// lock before it gives up its mutex, so a signal sent after the mutex was released finds it
// queued. A signaller that holds the waiter's mutex defers the post until it unlocks (or
// sleeps itself), so the woken thread does not wake only to block on that mutex.
#include "core/libraries/kernel/threads/condvar.h"

#include "common/assert.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/threads/handle_arena.h"
#include "core/libraries/kernel/threads/mutex.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/threads/sce_wrap.h"
#include "core/libraries/kernel/threads/sleepq.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/libs.h"
#include <fmt/format.h>
#include <mutex>

namespace Libraries::Kernel {

namespace {

// Limit handed to CopyGuestString for a name the game gives.
constexpr std::size_t MaxNameLength = 32;

using CondArena = HandleArena<PthreadCond, 0x434F4E44>; // "COND"
constexpr u32 AttrMagic = 0x434F4E41;                   // "CONA"
using AttrArena = HandleArena<PthreadCondAttr, AttrMagic>;

// Numbers the conditions created without a name: Cond0, Cond1 and so on.
std::atomic<u32> g_cond_counter{0};
// Serialises the first use of statically initialised conditions, so that two threads do not each
// create an object for the same word.
std::mutex g_static_init_lock;

// The handle words (the condition's and the mutex's) are the game's: read and written through
// the guest copy, and a word that cannot be reached answers EFAULT.
bool LoadWord(const void* handle, u64& value) {
    return Core::ReadGuestRecord(static_cast<const u64*>(handle), value);
}

bool StoreWord(void* handle, u64 value) {
    return Core::WriteGuestRecord(static_cast<u64*>(handle), value);
}

// Locks the mutex again after a wait and puts back the recursion count Wait saved. The count is
// written only when the lock succeeded, because otherwise the mutex may belong to another thread.
void TakeMutexBack(PthreadMutex* m, s32 recurse, s32* result) {
    *result = m->Lock();
    if (*result == 0) {
        m->m_count = recurse;
    }
}

} // namespace

PthreadCond* FindCond(const void* addr) {
    return CondArena::Instance().Find(addr);
}

// Creates the condition object and stores its handle in the game's word; returns a plain errno.
// The attribute is checked before anything is allocated, so a bad one leaves nothing to undo.
s32 CondInit(PthreadCondT* cond, const PthreadCondAttrT* attr, const char* name) {
    const PthreadCondAttr* a = nullptr;
    PthreadCondAttrT word = nullptr;
    if (attr && !Core::ReadGuestRecord(attr, word)) {
        return Common::CONSOLE_EFAULT;
    }
    // A null attr and an attribute word that holds null both mean the defaults.
    if (word) {
        a = AttrArena::Instance().Find(word);
        if (!a) {
            return Common::CONSOLE_EINVAL;
        }
    }
    PthreadCond* cv = CondArena::Instance().New();
    if (!cv) {
        return Common::CONSOLE_ENOMEM;
    }
    cv->name = name ? Core::CopyGuestString(name, MaxNameLength).text
                    : fmt::format("Cond{}", g_cond_counter.fetch_add(1));
    // The clock is copied out of the attribute, so changing or destroying the attribute later does
    // not affect this condition.
    cv->clock_id = a ? a->c_clockid : 0;
    if (!StoreWord(cond, reinterpret_cast<u64>(cv))) {
        CondArena::Instance().Delete(cv); // a condition the game never learnt of is not kept
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

s32 CondInitStatic(PthreadCondT* cond) {
    std::scoped_lock lock{g_static_init_lock};
    u64 value = 0;
    if (!LoadWord(cond, value)) {
        return Common::CONSOLE_EFAULT;
    }
    // The word is read under the lock: of two threads racing here, the second finds the handle the
    // first stored and returns 0 without creating another.
    if (value == CondStatic) {
        return CondInit(cond, nullptr, nullptr);
    }
    return 0;
}

// Three kinds of wait share this body: RelativeTimeout selects usec, any other abstime goes to
// ThreadSleep together with the condition's clock, and a plain wait leaves both arguments at their
// defaults. The mutex is taken again before returning, after a timeout too.
s32 PthreadCond::Wait(PthreadMutex** mutex, const OrbisKernelTimespec* abstime, u64 usec) {
    Pthread* td = GetCurrentThread();
    u64 word = 0;
    if (!LoadWord(mutex, word)) {
        return Common::CONSOLE_EFAULT;
    }
    // Values up to MutexDestroyed are markers, not handles. A mutex in such a state has no owner,
    // so the caller cannot hold it.
    if (word <= MutexDestroyed) {
        return Common::CONSOLE_EPERM;
    }
    PthreadMutex* m = FindMutex(reinterpret_cast<void*>(word));
    if (!m) {
        return Common::CONSOLE_EINVAL;
    }
    // Ownership is checked before any state changes, so every error return up to here leaves the
    // mutex and the queue as they were.
    if (!td || !m->IsOwnedBy(td)) {
        return Common::CONSOLE_EPERM;
    }
    ASSERT_MSG(td->wchan == nullptr, "Thread was already on queue.");
    // A cancellation already pending is acted on here, while the thread is not yet queued and
    // there is nothing to undo.
    TestCancel(td);

    // Held until the thread is queued and ready to sleep. A signaller that gets the mutex in
    // between still blocks on this lock, and so finds the waiter.
    SleepqLock(this);
    has_user_waiters = true;
    td->will_sleep = true;
    // The recursion count is saved and zeroed so that one Unlock releases the mutex completely.
    // With m_count at 2, Unlock would otherwise only lower the count and leave the mutex held;
    // TakeMutexBack restores the 2 afterwards.
    const s32 recurse = m->m_count;
    m->m_count = 0;
    m->Unlock();
    // Tells Signal and Broadcast which mutex this thread will want next, which decides whether its
    // wake is deferred. They read it under the chain lock.
    td->mutex_obj = m;
    SleepqAdd(this, td);

    s32 error = 0;
    s64 deadline = 0;
    bool first = true;
    // Ends when a signaller has taken the thread off the queue, or on cancellation or timeout. Any
    // other wake goes round again.
    for (;;) {
        td->cancel_point.exchange(1);
        // Drops posts left over from earlier wakes, which would end the sleep at once. No post for
        // this wait can be lost: the chain lock is held and the thread is still queued, so no
        // signaller has picked it yet.
        while (td->wake_sema.try_acquire()) {
        }
        // Signallers need this lock. A post that arrives between here and the sleep stays counted
        // in wake_sema, so the sleep returns at once.
        SleepqUnlock(this);
        bool timed_out = false;
        if (!td->ShouldCancel()) {
            // An absolute deadline can be passed again unchanged on each round; a relative one
            // must shrink, so it is turned into a deadline on the first round.
            if (abstime != RelativeTimeout) {
                timed_out = !ThreadSleep(td, abstime, 0, clock_id);
            } else if (first) {
                const auto us = static_cast<s64>(usec);
                // A usec above INT64_MAX turns negative in the cast, and one above
                // 9223372036854775 would overflow when multiplied by 1000; both become a deadline
                // that is never reached. A usec of 1500 adds 1500000 ns.
                deadline = us < 0 || us > INT64_MAX / 1000
                               ? INT64_MAX
                               : SaturatingAdd(MonotonicNs(), us * 1000);
                timed_out = !ThreadSleep(td, RelativeTimeout, usec, 0);
            } else {
                // The remainder is rounded up to whole microseconds: 1 ns left gives 1 and 1500 ns
                // gives 2. Rounding down would turn the last 999 ns into zero-length sleeps.
                const s64 left = deadline - MonotonicNs();
                timed_out = left <= 0 || !ThreadSleep(td, RelativeTimeout,
                                                      static_cast<u64>((left + 999) / 1000), 0);
            }
        }
        first = false;
        SleepqLock(this);
        // A null wchan means that a signaller removed the thread. This is tested before
        // cancellation and timeout, so a signal that arrives together with a timeout counts as a
        // wake and is not lost.
        if (td->wchan == nullptr) {
            break;
        }
        // The thread leaves the queue itself, so that no later signal is spent on it, and takes
        // the mutex back before TestCancel, because cleanup handlers expect to run with it held.
        if (td->ShouldCancel()) {
            SleepQueue* sq = SleepqLookup(this);
            ASSERT_MSG(sq != nullptr, "Cancelled condition-variable waiter has no sleep queue");
            has_user_waiters = SleepqRemove(sq, td);
            SleepqUnlock(this);
            td->mutex_obj = nullptr;
            s32 result = 0;
            TakeMutexBack(m, recurse, &result);
            td->cancel_point = 0;
            TestCancel(td);
            return 0;
        }
        if (timed_out) {
            SleepQueue* sq = SleepqLookup(this);
            ASSERT_MSG(sq != nullptr, "Timed-out condition-variable waiter has no sleep queue");
            has_user_waiters = SleepqRemove(sq, td);
            error = Common::CONSOLE_ETIMEDOUT;
            break;
        }
    }
    // The chain lock goes before the mutex is taken. Wait acquires them in the order mutex, then
    // chain lock; locking the mutex with the chain lock held would reverse that and could
    // deadlock.
    SleepqUnlock(this);
    td->mutex_obj = nullptr;
    s32 result = 0;
    TakeMutexBack(m, recurse, &result);
    td->cancel_point = 0;
    CheckAsyncCancel();
    // A timeout takes precedence over an error from relocking; without one, the relocking result
    // is the answer.
    return error == Common::CONSOLE_ETIMEDOUT ? Common::CONSOLE_ETIMEDOUT : result;
}

// Wakes the given thread, or the head of the queue when thread is null. Removing it from the queue
// is what ends its wait; the post only gets it running to notice.
s32 PthreadCond::Signal(Pthread* thread) {
    Pthread* curthread = GetCurrentThread();
    if (thread) {
        if (const s32 ret = ThreadState::Instance().FindThread(thread, false); ret != 0) {
            return ret;
        }
        // FindThread succeeds with the thread's lock held. It served only to check the thread, so
        // it is released before the chain lock is taken.
        thread->lock.unlock();
    }
    SleepqLock(this);
    SleepQueue* sq = SleepqLookup(this);
    // A plain signal with no waiter succeeds and leaves no trace, while a signal to a named thread
    // that is not waiting here is an error.
    const s32 nobody = thread ? Common::CONSOLE_EPERM : 0;
    if (!sq) {
        SleepqUnlock(this);
        return nobody;
    }
    ASSERT_MSG(sq->count != 0,
               "Condition variable has a linked sleep queue with no blocked threads");
    Pthread* td = thread ? thread : sq->head;
    if (thread && !SleepqContains(sq, thread)) {
        SleepqUnlock(this);
        return Common::CONSOLE_EPERM;
    }
    PthreadMutex* m = td->mutex_obj;
    has_user_waiters = SleepqRemove(sq, td);
    Semaphore* post = &td->wake_sema;
    // The caller owns the mutex the waiter needs, so the post is put on the caller's deferred list
    // and the mutex is flagged. Clearing post keeps it from being sent twice.
    if (m && curthread && m->IsOwnedBy(curthread)) {
        DeferWake(curthread, post);
        m->m_flags |= MutexFlagDeferred;
        post = nullptr;
    }
    SleepqUnlock(this);
    // Posted after the chain lock is released, since the woken thread's first step in Wait is to
    // take that lock.
    if (post) {
        post->release();
    }
    return 0;
}

// Called by SleepqRemoveAll for each thread it removes, with the chain lock held. Waiters may have
// come with different mutexes, so whether to defer is decided thread by thread, by the rule Signal
// uses.
void CondBroadcastWake(Pthread* td, void* arg) {
    auto* batch = static_cast<CondWakeBatch*>(arg);
    PthreadMutex* m = td->mutex_obj;
    if (m && batch->curthread && m->IsOwnedBy(batch->curthread)) {
        DeferWake(batch->curthread, &td->wake_sema);
        m->m_flags |= MutexFlagDeferred;
        return;
    }
    batch->Add(&td->wake_sema);
}

void PthreadCond::Broadcast() {
    CondWakeBatch batch{};
    batch.curthread = GetCurrentThread();
    SleepqLock(this);
    SleepQueue* sq = SleepqLookup(this);
    if (!sq) {
        SleepqUnlock(this);
        return;
    }
    SleepqRemoveAll(sq, &CondBroadcastWake, &batch);
    has_user_waiters = false;
    SleepqUnlock(this);
    // As in Signal, the remaining posts go out once the chain lock is free.
    batch.Flush();
}

// ---- Registered functions --------------------------------------------------------------------

namespace {

// Turns the game's word into a condition object, creating it on the first use of a static one.
// Returns a plain errno, and 0 only with *out set.
s32 Resolve(PthreadCondT* cond, PthreadCond** out) {
    if (!cond) {
        return Common::CONSOLE_EINVAL;
    }
    u64 value = 0;
    if (!LoadWord(cond, value)) {
        return Common::CONSOLE_EFAULT;
    }
    if (value == CondDestroyed) {
        return Common::CONSOLE_EINVAL;
    }
    if (value == CondStatic) {
        if (const s32 ret = CondInitStatic(cond); ret != 0) {
            return ret;
        }
        // Read again because the handle was stored by CondInitStatic, either in this call or in
        // another thread's.
        if (!LoadWord(cond, value)) {
            return Common::CONSOLE_EFAULT;
        }
    }
    *out = FindCond(reinterpret_cast<void*>(value));
    return *out ? 0 : Common::CONSOLE_EINVAL;
}

// Tests only the pointer; Wait reads and checks the word behind it.
bool ValidMutexHandle(PthreadMutexT* mutex) {
    return mutex != nullptr;
}

s32 posix_pthread_cond_init(PthreadCondT* cond, const PthreadCondAttrT* attr) {
    if (!cond) {
        return Common::CONSOLE_EINVAL;
    }
    // Shows that the word can be written before anything is allocated. If CondInit then fails, for
    // instance on a bad attribute, the word still reads as a static condition.
    if (!StoreWord(cond, CondStatic)) {
        return Common::CONSOLE_EFAULT;
    }
    return CondInit(cond, attr, nullptr);
}

s32 scePthreadCondInit(PthreadCondT* cond, const PthreadCondAttrT* attr, const char* name) {
    if (!cond) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!StoreWord(cond, CondStatic)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ErrnoToStatus(CondInit(cond, attr, name));
}

s32 posix_pthread_cond_wait(PthreadCondT* cond, PthreadMutexT* mutex) {
    PthreadCond* cv = nullptr;
    if (const s32 ret = Resolve(cond, &cv); ret != 0) {
        return ret;
    }
    return ValidMutexHandle(mutex) ? cv->Wait(mutex) : Common::CONSOLE_EPERM;
}

s32 posix_pthread_cond_timedwait(PthreadCondT* cond, PthreadMutexT* mutex,
                                 const OrbisKernelTimespec* guest_abstime) {
    // Working on a copy also means that the game cannot change the deadline between the range
    // check and the sleep.
    OrbisKernelTimespec deadline{}; // read before the condition or the mutex is touched
    if (guest_abstime && !Core::ReadGuestRecord(guest_abstime, deadline)) {
        return Common::CONSOLE_EFAULT;
    }
    const OrbisKernelTimespec* abstime = guest_abstime ? &deadline : nullptr;
    // The cast makes a negative tv_nsec huge, so one comparison rejects both ends: -1 and
    // 1000000000 both fail. A null time is refused here, so it cannot become a wait without limit.
    if (!abstime || abstime->tv_sec < 0 || static_cast<u64>(abstime->tv_nsec) > 999'999'999ULL) {
        return Common::CONSOLE_EINVAL;
    }
    PthreadCond* cv = nullptr;
    if (const s32 ret = Resolve(cond, &cv); ret != 0) {
        return ret;
    }
    return ValidMutexHandle(mutex) ? cv->Wait(mutex, abstime) : Common::CONSOLE_EPERM;
}

s32 posix_pthread_cond_reltimedwait_np(PthreadCondT* cond, PthreadMutexT* mutex, u64 usec) {
    PthreadCond* cv = nullptr;
    if (const s32 ret = Resolve(cond, &cv); ret != 0) {
        return ret;
    }
    return ValidMutexHandle(mutex) ? cv->Wait(mutex, RelativeTimeout, usec) : Common::CONSOLE_EPERM;
}

s32 posix_pthread_cond_signal(PthreadCondT* cond) {
    PthreadCond* cv = nullptr;
    if (const s32 ret = Resolve(cond, &cv); ret != 0) {
        return ret;
    }
    return cv->Signal();
}

s32 posix_pthread_cond_signalto_np(PthreadCondT* cond, Pthread* thread) {
    PthreadCond* cv = nullptr;
    if (const s32 ret = Resolve(cond, &cv); ret != 0) {
        return ret;
    }
    // A null thread makes this an ordinary signal.
    return cv->Signal(thread);
}

s32 posix_pthread_cond_broadcast(PthreadCondT* cond) {
    PthreadCond* cv = nullptr;
    if (const s32 ret = Resolve(cond, &cv); ret != 0) {
        return ret;
    }
    cv->Broadcast();
    return 0;
}

s32 posix_pthread_cond_destroy(PthreadCondT* cond) {
    if (!cond) {
        return Common::CONSOLE_EINVAL;
    }
    u64 value = 0;
    if (!LoadWord(cond, value)) {
        return Common::CONSOLE_EFAULT;
    }
    // A static condition that was never used has no object to delete, and its word is left as it
    // is.
    if (value == CondStatic) {
        return 0;
    }
    PthreadCond* cv = FindCond(reinterpret_cast<void*>(value));
    if (!cv) {
        return Common::CONSOLE_EINVAL;
    }
    // A word the game cannot write keeps a working condition.
    if (!StoreWord(cond, CondDestroyed)) {
        return Common::CONSOLE_EFAULT;
    }
    // Deleted only after the word is marked, so a call that reads the word from now on gets
    // CondDestroyed and not the handle of a deleted object.
    CondArena::Instance().Delete(cv);
    return 0;
}

PthreadCondAttr* FindAttr(const PthreadCondAttrT* attr) {
    return FindAttrRecord<PthreadCondAttr, AttrMagic>(attr);
}

// Used after FindAttr has failed, to find the errno that fits.
s32 AttrError(const PthreadCondAttrT* attr) {
    return AttrRecordError(attr);
}

s32 posix_pthread_condattr_init(PthreadCondAttrT* attr) {
    // Both fields start at 0, the clock CondInit also uses when no attribute is given.
    return NewAttrRecord<PthreadCondAttr, AttrMagic>(attr, PthreadCondAttr{0, 0});
}

s32 posix_pthread_condattr_destroy(PthreadCondAttrT* attr) {
    return DeleteAttrRecord<PthreadCondAttr, AttrMagic>(attr, true);
}

s32 posix_pthread_condattr_setpshared(PthreadCondAttrT* attr, s32 pshared) {
    if (!FindAttr(attr)) {
        return AttrError(attr);
    }
    // Only 0 is accepted and nothing is stored, which is why getpshared can always answer 0.
    return pshared == 0 ? 0 : Common::CONSOLE_EINVAL;
}

s32 posix_pthread_condattr_getpshared(const PthreadCondAttrT* attr, s32* pshared) {
    if (!FindAttr(attr)) {
        return AttrError(attr);
    }
    if (!pshared) {
        return Common::CONSOLE_EINVAL;
    }
    return Core::WriteGuestRecord(pshared, s32{0}) ? 0 : Common::CONSOLE_EFAULT;
}

s32 posix_pthread_condattr_setclock(PthreadCondAttrT* attr, s32 clock) {
    PthreadCondAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    // Only these ids reach a condition's clock_id, and through it ThreadSleep: 3 and 5, for
    // example, are refused. The attribute keeps its old clock then.
    if (!(clock == 0 || clock == 1 || clock == 2 || clock == 4)) {
        return Common::CONSOLE_EINVAL;
    }
    record->c_clockid = clock;
    return 0;
}

s32 posix_pthread_condattr_getclock(const PthreadCondAttrT* attr, s32* clock) {
    PthreadCondAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (!clock) {
        return Common::CONSOLE_EINVAL;
    }
    return Core::WriteGuestRecord(clock, record->c_clockid) ? 0 : Common::CONSOLE_EFAULT;
}

// The time is relative and in microseconds, unlike the absolute deadline of
// posix_pthread_cond_timedwait, so it wraps the reltimedwait form.
s32 scePthreadCondTimedwait(PthreadCondT* cond, PthreadMutexT* mutex, u64 usec) {
    return ErrnoToStatus(posix_pthread_cond_reltimedwait_np(cond, mutex, usec));
}

} // namespace

// The POSIX names return plain errno values and are registered under both libraries from one
// table. The scePthread names go through SceOf, except the two with functions of their own.
void RegisterCond(Core::Loader::SymbolsResolver* sym) {
    static const Export Posix[] = {
        LIB_NAMED("pthread_condattr_init", posix_pthread_condattr_init),
        LIB_NAMED("pthread_condattr_setpshared", posix_pthread_condattr_setpshared),
        LIB_NAMED("pthread_condattr_setclock", posix_pthread_condattr_setclock),
        LIB_NAMED("pthread_condattr_getpshared", posix_pthread_condattr_getpshared),
        LIB_NAMED("pthread_condattr_getclock", posix_pthread_condattr_getclock),
        LIB_NAMED("pthread_condattr_destroy", posix_pthread_condattr_destroy),
        LIB_NAMED("pthread_cond_init", posix_pthread_cond_init),
        LIB_NAMED("pthread_cond_reltimedwait_np", posix_pthread_cond_reltimedwait_np),
        LIB_NAMED("pthread_cond_timedwait", posix_pthread_cond_timedwait),
        LIB_NAMED("pthread_cond_wait", posix_pthread_cond_wait),
        LIB_NAMED("pthread_cond_signal", posix_pthread_cond_signal),
        LIB_NAMED("pthread_cond_signalto_np", posix_pthread_cond_signalto_np),
        LIB_NAMED("pthread_cond_broadcast", posix_pthread_cond_broadcast),
        LIB_NAMED("pthread_cond_destroy", posix_pthread_cond_destroy),
    };
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    RegisterExports(sym, Posix, "libkernel", "libkernel");

    // clang-format off
    static const Export Kernel[] = {
        LIB_NAMED("scePthreadCondattrInit",       SceOf<posix_pthread_condattr_init>::Call),
        LIB_NAMED("scePthreadCondattrSetpshared", SceOf<posix_pthread_condattr_setpshared>::Call),
        LIB_NAMED("scePthreadCondattrSetclock",   SceOf<posix_pthread_condattr_setclock>::Call),
        LIB_NAMED("scePthreadCondattrGetpshared", SceOf<posix_pthread_condattr_getpshared>::Call),
        LIB_NAMED("scePthreadCondattrGetclock",   SceOf<posix_pthread_condattr_getclock>::Call),
        LIB_NAMED("scePthreadCondattrDestroy",    SceOf<posix_pthread_condattr_destroy>::Call),
        LIB_FUNCTION(scePthreadCondInit),
        LIB_NAMED("scePthreadCondWait",           SceOf<posix_pthread_cond_wait>::Call),
        LIB_FUNCTION(scePthreadCondTimedwait),
        LIB_NAMED("scePthreadCondSignal",         SceOf<posix_pthread_cond_signal>::Call),
        LIB_NAMED("scePthreadCondSignalto",       SceOf<posix_pthread_cond_signalto_np>::Call),
        LIB_NAMED("scePthreadCondBroadcast",      SceOf<posix_pthread_cond_broadcast>::Call),
        LIB_NAMED("scePthreadCondDestroy",        SceOf<posix_pthread_cond_destroy>::Call),
    };
    // clang-format on
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

// Gives code outside this file the same lookup as the exports, including the creation of static
// conditions.
s32 CondResolve(PthreadCondT* cond, PthreadCond** out) {
    return Resolve(cond, out);
}

s32 CondDestroy(PthreadCondT* cond) {
    return posix_pthread_cond_destroy(cond);
}

} // namespace Libraries::Kernel
