// Read-write locks. The fields are read and written under the record's host mutex only; every
// change that may let a waiter in notifies all waiters, who test their condition again. The
// thread that holds the write side gets EDEADLK for a second lock of either side, and an
// unlock by a thread that holds neither side gets EPERM.
#include "core/libraries/kernel/threads/rwlock.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/kernel/threads/handle_arena.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/threads/sce_wrap.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

namespace Libraries::Kernel {

namespace {

// From this SDK version on, posix_pthread_rwlock_init refuses an attribute whose type is 3 or
// more.
constexpr s32 SdkRefusesTypeAbove2 = 0x4500000;

using RwlockArena = HandleArena<PthreadRwlock, 0x52574C4B>; // "RWLK"
// Also passed to the attribute record helpers further down, so it has to stay the same constant
// that AttrArena uses.
constexpr u32 AttrMagic = 0x52574C41;                       // "RWLA"
using AttrArena = HandleArena<PthreadRwlockAttr, AttrMagic>;

// Filled once by RegisterRwlock. While it is 0, the version test in posix_pthread_rwlock_init does
// not apply.
s32 g_sdk_version = 0;
// Lets one thread at a time turn a static handle into a record, so that two threads meeting the
// same handle do not each create a lock.
std::mutex g_static_init_lock;

// The handle word is the game's: read and written through the guest copy, and a word that
// cannot be reached answers EFAULT.
bool LoadWord(const void* handle, u64& value) {
    return Core::ReadGuestRecord(static_cast<const u64*>(handle), value);
}

// A lock's word holds RwlockStatic until its record is made, then the record's address, and
// RwlockDestroyed after a destroy.
bool StoreWord(void* handle, u64 value) {
    return Core::WriteGuestRecord(static_cast<u64*>(handle), value);
}

/// Nanoseconds from now to the real-time deadline t (negative once passed), without overflow.
__int128 NsLeft(const OrbisKernelTimespec& t) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The seconds are widened to 128 bits before the multiplication, because a distant deadline
    // times a billion does not fit in 64. With a deadline of 5 s 100 ns and a clock at 4 s 900 ns,
    // the result is 1,000,000,000 - 800 = 999,999,200.
    return (static_cast<__int128>(t.tv_sec) - now.tv_sec) * 1'000'000'000 +
           (t.tv_nsec - now.tv_nsec);
}

/// Waits on the record's condition until ready() holds, or until abstime passes.
template <typename Ready>
s32 WaitUntil(PthreadRwlock& rw, std::unique_lock<std::mutex>& lock,
              const OrbisKernelTimespec* abstime, Ready ready) {
    // Without a deadline the wait ends only when ready() holds. The wait releases the record's
    // mutex while it sleeps and holds it again whenever ready() is tested.
    if (!abstime) {
        rw.cond.wait(lock, ready);
        return 0;
    }
    constexpr __int128 Day = 86'400LL * 1'000'000'000LL;
    // The condition is tested before the clock, so a lock that became free is still taken although
    // the deadline has passed. The clock is read anew in each round, which also handles early
    // wake-ups.
    while (!ready()) {
        const __int128 left = NsLeft(*abstime);
        if (left <= 0) {
            return Common::CONSOLE_ETIMEDOUT;
        }
        // Whole milliseconds, a fraction counted as one, at most a day per wait.
        const __int128 step = std::min<__int128>((left + 999'999) / 1'000'000 * 1'000'000, Day);
        rw.cond.wait_for(lock, std::chrono::nanoseconds(static_cast<s64>(step)));
    }
    return 0;
}

/// Counts one more read lock of td on rw (under the record's lock).
void AddReadHold(PthreadRwlock& rw, Pthread* td) {
    // Each thread has one entry with a count, and readers is the sum of the counts. Two locks by
    // one thread and one by another give the counts 2 and 1 and readers 3.
    const auto it = std::find_if(rw.read_holds.begin(), rw.read_holds.end(),
                                 [td](const PthreadRwlock::ReadHold& h) { return h.thread == td; });
    if (it != rw.read_holds.end()) {
        ++it->count;
    } else {
        rw.read_holds.push_back({td, 1});
    }
    ++rw.readers;
    // A caller without a Pthread is kept under a null entry, and there is no per-thread count to
    // raise for it.
    if (td) {
        ++td->rdlock_count;
    }
}

/// Takes back one read lock of td on rw; false when td holds none on it.
bool DropReadHold(PthreadRwlock& rw, Pthread* td) {
    const auto it = std::find_if(rw.read_holds.begin(), rw.read_holds.end(),
                                 [td](const PthreadRwlock::ReadHold& h) { return h.thread == td; });
    // Nothing has been changed at this point, so a refused unlock leaves the record and the
    // thread's count as they were.
    if (it == rw.read_holds.end() || rw.readers <= 0) {
        return false;
    }
    // An entry whose count reaches zero is overwritten by the last one and the list is shortened.
    // This changes the order, which does not matter because entries are found by thread.
    if (--it->count == 0) {
        *it = rw.read_holds.back();
        rw.read_holds.pop_back();
    }
    --rw.readers;
    if (td) {
        --td->rdlock_count;
    }
    return true;
}

bool BadNanoseconds(const OrbisKernelTimespec* t) {
    // The cast turns a negative value into a very large one, so a single comparison catches both
    // ends: -1 is refused just like 1,000,000,000. A null deadline is not bad, it means no limit.
    return t && static_cast<u64>(t->tv_nsec) > 999'999'999ULL;
}

} // namespace

// The address is looked up in the arena rather than used directly. Callers here treat a null
// result as an invalid handle.
PthreadRwlock* FindRwlock(const void* addr) {
    return RwlockArena::Instance().Find(addr);
}

PthreadRwlockAttr* FindRwlockAttr(const void* addr) {
    return AttrArena::Instance().Find(addr);
}

s32 PthreadRwlock::Rdlock(const OrbisKernelTimespec* abstime) {
    Pthread* td = GetCurrentThread();
    std::unique_lock guard{lock};
    // With no writer the lock is granted at once, and the deadline is not examined, even if it is
    // malformed or already past. Only the writer flag counts: waiting writers are not recorded, so
    // a new reader can enter ahead of them.
    if (writer) {
        // Waiting would never end here, since the only thread that could release the write side is
        // the one asking.
        if (td && writer_thread == td) {
            return Common::CONSOLE_EDEADLK;
        }
        if (BadNanoseconds(abstime)) {
            return Common::CONSOLE_EINVAL;
        }
        if (const s32 ret = WaitUntil(*this, guard, abstime, [this] { return !writer; });
            ret != 0) {
            return ret;
        }
    }
    // Reached with the mutex held and no writer present, either from the start or after the wait,
    // so the hold is counted before another thread can take the write side.
    AddReadHold(*this, td);
    return 0;
}

s32 PthreadRwlock::Wrlock(const OrbisKernelTimespec* abstime) {
    Pthread* td = GetCurrentThread();
    std::unique_lock guard{lock};
    // The caller's own read holds count as readers too; EDEADLK is kept for a thread that already
    // has the write side.
    if (writer || readers > 0) {
        if (writer && td && writer_thread == td) {
            return Common::CONSOLE_EDEADLK;
        }
        // As in Rdlock, the nanoseconds are checked only when the call would have to wait.
        if (BadNanoseconds(abstime)) {
            return Common::CONSOLE_EINVAL;
        }
        const auto free = [this] { return !writer && readers == 0; };
        if (const s32 ret = WaitUntil(*this, guard, abstime, free); ret != 0) {
            return ret;
        }
    }
    // The guard has been held since the condition was last found true, so no other thread can have
    // entered in between.
    writer = true;
    writer_thread = td;
    return 0;
}

s32 PthreadRwlock::TryRdlock() {
    Pthread* td = GetCurrentThread();
    std::scoped_lock guard{lock};
    // The owner of the write side gets EBUSY here as well, not the EDEADLK that Rdlock returns.
    if (writer) {
        return Common::CONSOLE_EBUSY;
    }
    AddReadHold(*this, td);
    return 0;
}

s32 PthreadRwlock::TryWrlock() {
    std::scoped_lock guard{lock};
    // Any read hold blocks the write side, including one held by the calling thread.
    if (writer || readers > 0) {
        return Common::CONSOLE_EBUSY;
    }
    writer = true;
    writer_thread = GetCurrentThread();
    return 0;
}

s32 PthreadRwlock::Unlock() {
    Pthread* td = GetCurrentThread();
    std::scoped_lock guard{lock};
    // The two sides are never held together, so the writer flag alone tells which one is being
    // released.
    if (writer) {
        if (writer_thread != td) {
            return Common::CONSOLE_EPERM;
        }
        writer = false;
        writer_thread = nullptr;
        // Waiting readers and waiting writers share one condition, so all are woken: several
        // readers may enter together, while of several writers one succeeds and the rest wait
        // again.
        cond.notify_all();
        return 0;
    }
    if (!DropReadHold(*this, td)) {
        return Common::CONSOLE_EPERM;
    }
    // Readers wait only for the writer flag, so a change in the number of readers matters to
    // writers alone, and to them only at zero. Going from 3 to 2 wakes nobody.
    if (readers == 0) {
        cond.notify_all();
    }
    return 0;
}

s32 RwlockInitStatic(PthreadRwlockT* rwlock) {
    std::scoped_lock guard{g_static_init_lock};
    u64 value = 0;
    if (!LoadWord(rwlock, value)) {
        return Common::CONSOLE_EFAULT;
    }
    // Another thread may have made the record while this one waited for the mutex. The word is
    // then no longer static, and the caller can use what it holds.
    if (value != RwlockStatic) {
        return 0;
    }
    PthreadRwlock* rw = RwlockArena::Instance().New();
    if (!rw) {
        return Common::CONSOLE_ENOMEM;
    }
    // The address is published only when the record is ready. If the word cannot be written, the
    // record is given back to the arena, since no handle would lead to it.
    if (!StoreWord(rwlock, reinterpret_cast<u64>(rw))) {
        RwlockArena::Instance().Delete(rw);
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

// ---- Registered functions --------------------------------------------------------------------

namespace {

/// Runs a body that may meet a host lock error; such an error becomes its errno number.
template <typename Body>
s32 Guarded(Body body) {
    // The error number is passed on unchanged, because these functions return errno values; the
    // kernel names translate them later through SceOf.
    return CatchHostLockErrors("Read-write lock", body, [](s32 error) { return error; });
}

/// The record of a handle word; a static handle is created first when create is set.
s32 Resolve(PthreadRwlockT* rwlock, PthreadRwlock** out, bool create = true) {
    if (!rwlock) {
        return Common::CONSOLE_EINVAL;
    }
    u64 value = 0;
    if (!LoadWord(rwlock, value)) {
        return Common::CONSOLE_EFAULT;
    }
    // With create unset, a static handle is invalid: no record was made for it, so there can be no
    // lock on it to release.
    if (value == RwlockDestroyed || (value == RwlockStatic && !create)) {
        return Common::CONSOLE_EINVAL;
    }
    if (value == RwlockStatic) {
        if (const s32 ret = RwlockInitStatic(rwlock); ret != 0) {
            return ret;
        }
        // Read again because RwlockInitStatic returns only a result code, and the record may be
        // one that another thread stored first.
        if (!LoadWord(rwlock, value)) {
            return Common::CONSOLE_EFAULT;
        }
    }
    *out = FindRwlock(reinterpret_cast<void*>(value));
    return *out ? 0 : Common::CONSOLE_EINVAL;
}

/// The absolute real time u microseconds from now.
OrbisKernelTimespec RealtimeIn(u32 usec) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The microseconds are split so that each part stays small, and the carry goes into the
    // seconds. At 10 s 700,000,000 ns, a time of 2,500,000 us gives 1,200,000,000 ns, so sec is 10
    // + 2 + 1 = 13 and the rest is 200,000,000 ns.
    s64 nsec = now.tv_nsec + static_cast<s64>(usec % 1'000'000) * 1000;
    s64 sec = now.tv_sec + usec / 1'000'000 + nsec / 1'000'000'000;
    return OrbisKernelTimespec{sec, nsec % 1'000'000'000};
}

s32 posix_pthread_rwlock_init(PthreadRwlockT* rwlock, const PthreadRwlockAttrT* attr) {
    if (!rwlock) {
        return Common::CONSOLE_EINVAL;
    }
    // Writing first shows whether the word can be reached at all. If a later step fails, the word
    // stays RwlockStatic, and a later lock call makes the record on first use.
    if (!StoreWord(rwlock, RwlockStatic)) {
        return Common::CONSOLE_EFAULT;
    }
    const PthreadRwlockAttr* record = nullptr;
    PthreadRwlockAttrT word = nullptr;
    if (attr && !Core::ReadGuestRecord(attr, word)) {
        return Common::CONSOLE_EFAULT;
    }
    // A null attr pointer and a null attribute word both mean default settings. A word that is set
    // must belong to a live attribute record.
    if (word) {
        record = FindRwlockAttr(word);
        if (!record) {
            return Common::CONSOLE_EINVAL;
        }
    }
    if (record && g_sdk_version >= SdkRefusesTypeAbove2 && record->type >= 3) {
        return Common::CONSOLE_EINVAL;
    }
    // The attribute serves only for the checks above; nothing from it is carried into the new
    // lock.
    PthreadRwlock* rw = RwlockArena::Instance().New();
    if (!rw) {
        return Common::CONSOLE_ENOMEM;
    }
    if (!StoreWord(rwlock, reinterpret_cast<u64>(rw))) {
        RwlockArena::Instance().Delete(rw); // a lock the game never learnt of is not kept
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

s32 scePthreadRwlockInit(PthreadRwlockT* rwlock, const PthreadRwlockAttrT* attr, const char*) {
    // The last parameter is ignored. The result is already a status code, which is why this
    // function is registered without SceOf.
    return ErrnoToStatus(posix_pthread_rwlock_init(rwlock, attr));
}

s32 posix_pthread_rwlock_destroy(PthreadRwlockT* rwlock) {
    if (!rwlock) {
        return Common::CONSOLE_EINVAL;
    }
    u64 value = 0;
    if (!LoadWord(rwlock, value)) {
        return Common::CONSOLE_EFAULT;
    }
    // A static handle that was never locked has no record to free. It succeeds, and the word keeps
    // its value.
    if (value == RwlockStatic) {
        return 0;
    }
    PthreadRwlock* rw = FindRwlock(reinterpret_cast<void*>(value));
    if (!rw) {
        return Common::CONSOLE_EINVAL;
    }
    // A word the game cannot write keeps a working lock.
    if (!StoreWord(rwlock, RwlockDestroyed)) {
        return Common::CONSOLE_EFAULT;
    }
    RwlockArena::Instance().Delete(rw);
    return 0;
}

s32 posix_pthread_rwlock_timedrdlock(PthreadRwlockT* rwlock, const OrbisKernelTimespec* t) {
    OrbisKernelTimespec deadline{}; // read before the lock's record is touched
    if (t && !Core::ReadGuestRecord(t, deadline)) {
        return Common::CONSOLE_EFAULT;
    }
    // From here on t points to the local copy, so the wait does not depend on the game's memory
    // staying unchanged. Null stays null and means no time limit.
    t = t ? &deadline : nullptr;
    return Guarded([&] {
        PthreadRwlock* rw = nullptr;
        const s32 ret = Resolve(rwlock, &rw);
        // The record is touched only when Resolve succeeded, since rw is still null after an
        // error.
        return ret != 0 ? ret : rw->Rdlock(t);
    });
}

s32 posix_pthread_rwlock_timedwrlock(PthreadRwlockT* rwlock, const OrbisKernelTimespec* t) {
    OrbisKernelTimespec deadline{}; // read before the lock's record is touched
    if (t && !Core::ReadGuestRecord(t, deadline)) {
        return Common::CONSOLE_EFAULT;
    }
    t = t ? &deadline : nullptr;
    return Guarded([&] {
        PthreadRwlock* rw = nullptr;
        // May create the record for a static handle, so a timed lock can be the first use of one.
        const s32 ret = Resolve(rwlock, &rw);
        return ret != 0 ? ret : rw->Wrlock(t);
    });
}

s32 posix_pthread_rwlock_rdlock(PthreadRwlockT* rwlock) {
    // A null deadline makes the timed function wait without limit, so both forms share the same
    // checks and errors.
    return posix_pthread_rwlock_timedrdlock(rwlock, nullptr);
}

s32 posix_pthread_rwlock_wrlock(PthreadRwlockT* rwlock) {
    return posix_pthread_rwlock_timedwrlock(rwlock, nullptr);
}

// The kernel name scePthreadRwlockTimedrdlock is bound to this relative form, while
// pthread_rwlock_timedrdlock takes an absolute time. With 0 microseconds the lock is taken if it
// is free, and otherwise the call times out without sleeping.
s32 posix_pthread_rwlock_reltimedrdlock_np(PthreadRwlockT* rwlock, u32 usec) {
    const OrbisKernelTimespec t = RealtimeIn(usec);
    return posix_pthread_rwlock_timedrdlock(rwlock, &t);
}

s32 posix_pthread_rwlock_reltimedwrlock_np(PthreadRwlockT* rwlock, u32 usec) {
    // The deadline is fixed before the handle is resolved, so time spent creating a static lock's
    // record counts against the wait.
    const OrbisKernelTimespec t = RealtimeIn(usec);
    return posix_pthread_rwlock_timedwrlock(rwlock, &t);
}

s32 posix_pthread_rwlock_tryrdlock(PthreadRwlockT* rwlock) {
    return Guarded([&] {
        PthreadRwlock* rw = nullptr;
        // A static handle gets its record here too, so trying an unused lock succeeds instead of
        // being refused.
        const s32 ret = Resolve(rwlock, &rw);
        return ret != 0 ? ret : rw->TryRdlock();
    });
}

s32 posix_pthread_rwlock_trywrlock(PthreadRwlockT* rwlock) {
    return Guarded([&] {
        PthreadRwlock* rw = nullptr;
        const s32 ret = Resolve(rwlock, &rw);
        return ret != 0 ? ret : rw->TryWrlock();
    });
}

s32 posix_pthread_rwlock_unlock(PthreadRwlockT* rwlock) {
    return Guarded([&] {
        PthreadRwlock* rw = nullptr;
        // Passing false keeps an unlock from creating a record: a handle that is still static
        // gives EINVAL.
        const s32 ret = Resolve(rwlock, &rw, false);
        return ret != 0 ? ret : rw->Unlock();
    });
}

PthreadRwlockAttr* FindAttr(const PthreadRwlockAttrT* attr) {
    // The attribute calls below share this lookup. When it finds no record, they ask AttrError for
    // the number to return.
    return FindAttrRecord<PthreadRwlockAttr, AttrMagic>(attr);
}

s32 AttrError(const PthreadRwlockAttrT* attr) {
    return AttrRecordError(attr);
}

s32 posix_pthread_rwlockattr_init(PthreadRwlockAttrT* attr) {
    // A new attribute starts with both fields at 0, values that the setters below accept too.
    return NewAttrRecord<PthreadRwlockAttr, AttrMagic>(attr, PthreadRwlockAttr{0, 0});
}

s32 posix_pthread_rwlockattr_destroy(PthreadRwlockAttrT* attr) {
    // The handle keeps its value; the record is gone, so later uses are refused.
    return DeleteAttrRecord<PthreadRwlockAttr, AttrMagic>(attr, false);
}

s32 posix_pthread_rwlockattr_getpshared(const PthreadRwlockAttrT* attr, s32* pshared) {
    PthreadRwlockAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (!pshared) {
        return Common::CONSOLE_EINVAL;
    }
    return Core::WriteGuestRecord(pshared, record->pshared) ? 0 : Common::CONSOLE_EFAULT;
}

s32 posix_pthread_rwlockattr_setpshared(PthreadRwlockAttrT* attr, s32 pshared) {
    PthreadRwlockAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    // Only 0 is supported, so the stored value can never become anything else through this call.
    if (pshared != 0) {
        return Common::CONSOLE_EINVAL;
    }
    record->pshared = 0;
    return 0;
}

s32 posix_pthread_rwlockattr_gettype_np(const PthreadRwlockAttrT* attr, s32* type) {
    PthreadRwlockAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    // A type outside 0 to 2 is not reported, which matches the range that settype accepts.
    if (!type || record->type > 2 || record->type < 0) {
        return Common::CONSOLE_EINVAL;
    }
    return Core::WriteGuestRecord(type, record->type) ? 0 : Common::CONSOLE_EFAULT;
}

s32 posix_pthread_rwlockattr_settype_np(PthreadRwlockAttrT* attr, s32 type) {
    PthreadRwlockAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (type > 2 || type < 0) {
        return Common::CONSOLE_EINVAL;
    }
    record->type = type;
    return 0;
}

} // namespace

void RegisterRwlock(Core::Loader::SymbolsResolver* sym) {
    // Read before the functions are registered, so the version is known by the time a game can
    // call posix_pthread_rwlock_init.
    const s32 ret = GetCompiledSdkVersion(&g_sdk_version);
    ASSERT_MSG(ret == 0, "Failed to get SDK version");

    // clang-format off
    static const Export Posix[] = {
        LIB_NAMED("pthread_rwlock_destroy",          posix_pthread_rwlock_destroy),
        LIB_NAMED("pthread_rwlock_init",             posix_pthread_rwlock_init),
        LIB_NAMED("pthread_rwlock_rdlock",           posix_pthread_rwlock_rdlock),
        LIB_NAMED("pthread_rwlock_timedrdlock",      posix_pthread_rwlock_timedrdlock),
        LIB_NAMED("pthread_rwlock_timedwrlock",      posix_pthread_rwlock_timedwrlock),
        LIB_NAMED("pthread_rwlock_tryrdlock",        posix_pthread_rwlock_tryrdlock),
        LIB_NAMED("pthread_rwlock_trywrlock",        posix_pthread_rwlock_trywrlock),
        LIB_NAMED("pthread_rwlock_unlock",           posix_pthread_rwlock_unlock),
        LIB_NAMED("pthread_rwlock_wrlock",           posix_pthread_rwlock_wrlock),
        LIB_NAMED("pthread_rwlockattr_destroy",      posix_pthread_rwlockattr_destroy),
        LIB_NAMED("pthread_rwlockattr_getpshared",   posix_pthread_rwlockattr_getpshared),
        LIB_NAMED("pthread_rwlockattr_gettype_np",   posix_pthread_rwlockattr_gettype_np),
        LIB_NAMED("pthread_rwlockattr_init",         posix_pthread_rwlockattr_init),
        LIB_NAMED("pthread_rwlockattr_setpshared",   posix_pthread_rwlockattr_setpshared),
        LIB_NAMED("pthread_rwlockattr_settype_np",   posix_pthread_rwlockattr_settype_np),
        LIB_NAMED("pthread_rwlock_reltimedrdlock_np", posix_pthread_rwlock_reltimedrdlock_np),
        LIB_NAMED("pthread_rwlock_reltimedwrlock_np", posix_pthread_rwlock_reltimedwrlock_np),
    };
    // clang-format on
    RegisterExports(sym, Posix, "libkernel", "libkernel");
    // The same table goes to both libraries. The kernel table after it goes through SceOf, except
    // for scePthreadRwlockInit, which translates its own result.
    RegisterExports(sym, Posix, "libScePosix", "libkernel");

    // clang-format off
    static const Export Kernel[] = {
        LIB_NAMED("scePthreadRwlockattrDestroy",   SceOf<posix_pthread_rwlockattr_destroy>::Call),
        LIB_NAMED("scePthreadRwlockattrGetpshared", SceOf<posix_pthread_rwlockattr_getpshared>::Call),
        LIB_NAMED("scePthreadRwlockattrGettype",   SceOf<posix_pthread_rwlockattr_gettype_np>::Call),
        LIB_NAMED("scePthreadRwlockattrInit",      SceOf<posix_pthread_rwlockattr_init>::Call),
        LIB_NAMED("scePthreadRwlockattrSetpshared", SceOf<posix_pthread_rwlockattr_setpshared>::Call),
        LIB_NAMED("scePthreadRwlockattrSettype",   SceOf<posix_pthread_rwlockattr_settype_np>::Call),
        LIB_NAMED("scePthreadRwlockDestroy",       SceOf<posix_pthread_rwlock_destroy>::Call),
        LIB_FUNCTION(scePthreadRwlockInit),
        LIB_NAMED("scePthreadRwlockRdlock",        SceOf<posix_pthread_rwlock_rdlock>::Call),
        LIB_NAMED("scePthreadRwlockTimedrdlock",   SceOf<posix_pthread_rwlock_reltimedrdlock_np>::Call),
        LIB_NAMED("scePthreadRwlockTimedwrlock",   SceOf<posix_pthread_rwlock_reltimedwrlock_np>::Call),
        LIB_NAMED("scePthreadRwlockTryrdlock",     SceOf<posix_pthread_rwlock_tryrdlock>::Call),
        LIB_NAMED("scePthreadRwlockTrywrlock",     SceOf<posix_pthread_rwlock_trywrlock>::Call),
        LIB_NAMED("scePthreadRwlockUnlock",        SceOf<posix_pthread_rwlock_unlock>::Call),
        LIB_NAMED("scePthreadRwlockWrlock",        SceOf<posix_pthread_rwlock_wrlock>::Call),
    };
    // clang-format on
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
