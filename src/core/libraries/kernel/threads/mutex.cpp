// Guest mutexes of the four console types. Locking is a compare-exchange on the lock word
// (0 -> 1) with no host call; a contended locker polls the word for a while (one locker at a
// time), then exchanges the word with 2 and sleeps on it with a futex; unlocking exchanges 0
// and, when the word was 2, wakes one sleeper, or leaves that to the locker polling.
// Priority protocols are stored but not emulated: they only turn the spin and yield phases off.
#include "core/libraries/kernel/threads/mutex.h"

#include "common/host/futex.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/threads/handle_arena.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/threads/sce_wrap.h"
#include "core/libraries/kernel/threads/sleepq.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <immintrin.h>
#include <sched.h>
#include <thread>

namespace Libraries::Kernel {

namespace {

constexpr s32 AdaptiveSpins = 2000;
constexpr std::size_t MaxNameLength = 32;

using MutexArena = HandleArena<PthreadMutex, 0x4D555458>; // "MUTX"
constexpr u32 AttrMagic = 0x4D545841;                     // "MTXA"
using AttrArena = HandleArena<PthreadMutexAttr, AttrMagic>;

constexpr PthreadMutexAttr DefaultAttr{PthreadMutexType::ErrorCheck, PthreadMutexProt::None, 0};
constexpr PthreadMutexAttr AdaptiveAttr{PthreadMutexType::AdaptiveNp, PthreadMutexProt::None, 0};

std::atomic<u32> g_mutex_counter{0};
std::mutex g_static_init_lock;

// The handle word is the game's: it is read and written through the guest copy (one aligned
// 8-byte access each way), and a word that cannot be reached answers EFAULT.
bool LoadWord(const PthreadMutexT* handle, u64& value) {
    return Core::ReadGuestWord(handle, value);
}

bool StoreWord(PthreadMutexT* handle, u64 value) {
    return Core::WriteGuestRecord(reinterpret_cast<u64*>(handle), value);
}

bool BadNanoseconds(const OrbisKernelTimespec* t) {
    return static_cast<u64>(t->tv_nsec) > 999'999'999ULL;
}

bool RealtimeReached(const OrbisKernelTimespec* t) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return t->tv_sec < now.tv_sec || (t->tv_sec == now.tv_sec && t->tv_nsec <= now.tv_nsec);
}

/// Deadline on the monotonic clock us microseconds from now, saturated.
s64 RelativeDeadline(u64 usec) {
    const s64 now = MonotonicNs();
    const auto us = static_cast<s64>(usec);
    if (us <= 0) {
        return now;
    }
    return us > INT64_MAX / 1000 ? INT64_MAX : SaturatingAdd(now, us * 1000);
}

void SleepUntil(clockid_t clock, s64 sec, s64 nsec) {
    if (sec < 0) {
        return;
    }
    const timespec until{static_cast<time_t>(sec), static_cast<long>(nsec)};
    while (clock_nanosleep(clock, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void SleepFor(u64 usec) {
    const s64 deadline = RelativeDeadline(usec);
    SleepUntil(CLOCK_MONOTONIC, deadline / 1'000'000'000, deadline % 1'000'000'000);
}

/// The pauses the untimed slow path may spend polling before it sleeps, by processor count.
u32 SlowPathSpins() {
    static const u32 spins = std::thread::hardware_concurrency() < 9 ? 32 : 512;
    return spins;
}

bool TryTake(std::atomic<u32>& word) {
    u32 expected = 0;
    return word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

/// When a poll began and how old it is, in time-stamp counter ticks (a few nanoseconds to
/// read, where the clock takes several times that on the contended path).
inline s64 PollClock() {
    return static_cast<s64>(__rdtsc());
}

/// The wake-up an unlock owes when it found the word 2. While a locker polls, the unlock
/// leaves it to that poller, which takes the lock (marking the word 2 again when anyone may
/// sleep, so its own unlock owes the wake-up) or marks the word 2 before it sleeps itself;
/// every 64th is made all the same, so sleepers are not passed over for as long as two
/// lockers keep handing the lock to each other. A wake-up per contended release made every
/// woken locker find the lock taken again and sleep, at four or more lockers. A poll that
/// began longer ago than its budget is one whose poller is off a processor (a poll ends
/// within it): the sleepers would wait for it with the lock free, so the unlock wakes one.
[[gnu::noinline]] void WakeAfterRelease(PthreadMutex* m) {
    // The exchange that released the word comes first: a poller whose mark is missed here
    // finishes its poll after that release (see LockWordSlowPath).
    const s64 poll_began = m->m_poller.load(std::memory_order_seq_cst);
    if (poll_began != 0 && PollClock() - poll_began <= PthreadMutex::PollBudgetTicks &&
        (m->m_skipped_wakes.fetch_add(1, std::memory_order_relaxed) & 63) != 63) {
        return;
    }
    Common::Host::FutexWake(m->m_lock, 1);
}

/// Counts a locker among the sleepers of a mutex from its mark to its end, so a poller that
/// takes the lock after a release left the wake-up to it knows a sleeper may still wait.
class SleeperMark {
public:
    explicit SleeperMark(PthreadMutex& m) : mutex{m} {
        mutex.m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    }
    SleeperMark(const SleeperMark&) = delete;
    SleeperMark& operator=(const SleeperMark&) = delete;
    ~SleeperMark() { mutex.m_sleepers.fetch_sub(1, std::memory_order_relaxed); }

private:
    PthreadMutex& mutex;
};

// The live record the game's word names, read with one guarded load; null for a bad word, a
// static initialiser or a record that is gone.
[[gnu::always_inline]] inline PthreadMutex* LiveMutexAt(PthreadMutexT* mutex) {
    u64 value = 0;
    if (!Core::ReadGuestWord(mutex, value)) {
        return nullptr;
    }
    return MutexArena::FindLive(reinterpret_cast<void*>(value));
}

// The uncontended lock of an initialised mutex, in as few steps as the checks allow: the word
// read with one guarded load, a live record, a free lock word taken by a caller that does not
// own it. Anything else (a bad word, a static initialiser, a held or owned mutex) is left to
// the full path, which does all of it again.
[[gnu::always_inline]] inline bool TakeFreeMutex(PthreadMutexT* mutex) {
    PthreadMutex* const m = LiveMutexAt(mutex);
    if (m == nullptr) {
        return false;
    }
    // A free word means nobody owns the mutex, the caller included, so the owner is looked at
    // only on the full path: a locker that finds the mutex held does not read the line its
    // holder writes.
    if (!TryTake(m->m_lock)) {
        return false;
    }
    m->m_owner.store(GetCurrentThread(), std::memory_order_relaxed);
    return true;
}

// The unlock of a mutex its caller holds once, with no condition-variable wake-ups deferred
// on it: the word read with one guarded load, a live record owned by the caller, the lock word
// given back (a sleeper woken when it was 2). Anything else (a bad word, a mutex the caller
// does not own, a recursive one held more than once, deferred wakes) is left to the full path,
// which does all of it again.
[[gnu::always_inline]] inline bool ReleaseHeldMutex(PthreadMutexT* mutex) {
    PthreadMutex* const m = LiveMutexAt(mutex);
    if (m == nullptr) {
        return false;
    }
    Pthread* const td = GetCurrentThread();
    // Only recursive mutexes count above 0; the owner alone writes the count and the flags.
    if (td == nullptr || !m->IsOwnedBy(td) || m->m_count != 0 ||
        (m->m_flags & MutexFlagDeferred) != 0) {
        return false;
    }
    m->m_owner.store(nullptr, std::memory_order_relaxed);
    if (m->m_lock.exchange(0, std::memory_order_seq_cst) == 2) {
        WakeAfterRelease(m);
    }
    return true;
}

} // namespace

PthreadMutex* FindMutex(const void* addr) {
    return MutexArena::FindLive(addr);
}

s32 MutexInit(PthreadMutexT* mutex, const PthreadMutexAttr* attr, const char* name) {
    const PthreadMutexAttr& a = attr ? *attr : DefaultAttr;
    const auto type = static_cast<u32>(a.m_type);
    if (type < 1 || type > 4 || static_cast<u32>(a.m_protocol) > 2) {
        return Common::CONSOLE_EINVAL;
    }
    PthreadMutex* m = MutexArena::Instance().New();
    if (!m) {
        return Common::CONSOLE_ENOMEM;
    }
    m->m_protocol = a.m_protocol;
    m->m_flags = type;
    if (name) {
        m->name = Core::CopyGuestString(name, MaxNameLength).text;
    } else {
        m->name = fmt::format("Mutex{}", g_mutex_counter.fetch_add(1));
    }
    if (a.m_type == PthreadMutexType::AdaptiveNp) {
        m->m_spinloops = AdaptiveSpins;
    }
    if (!StoreWord(mutex, reinterpret_cast<u64>(m))) {
        MutexArena::Instance().Delete(m); // a mutex the game never learnt of is not kept
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

s32 MutexInitStatic(PthreadMutexT* mutex) {
    std::scoped_lock lock{g_static_init_lock};
    u64 value = 0;
    if (!LoadWord(mutex, value)) {
        return Common::CONSOLE_EFAULT;
    }
    if (value == MutexStaticAdaptive) {
        return MutexInit(mutex, &AdaptiveAttr, nullptr);
    }
    if (value == MutexStaticDefault) {
        return MutexInit(mutex, &DefaultAttr, nullptr);
    }
    return 0;
}

s32 MutexResolve(PthreadMutexT* mutex, PthreadMutex** out) {
    u64 value = 0;
    if (!LoadWord(mutex, value)) {
        return Common::CONSOLE_EFAULT;
    }
    if (value == MutexDestroyed) {
        return Common::CONSOLE_EINVAL;
    }
    if (value <= MutexStaticAdaptive) {
        if (const s32 ret = MutexInitStatic(mutex); ret != 0) {
            return ret;
        }
        if (!LoadWord(mutex, value)) {
            return Common::CONSOLE_EFAULT;
        }
    }
    PthreadMutex* m = FindMutex(reinterpret_cast<void*>(value));
    if (!m) {
        return Common::CONSOLE_EINVAL;
    }
    *out = m;
    return 0;
}

s32 PthreadMutex::SelfLock(const OrbisKernelTimespec* abstime, u64 usec) {
    const PthreadMutexType type = Type();
    const auto timed_sleep = [&]() -> s32 {
        if (abstime == RelativeTimeout) {
            SleepFor(usec);
            return Common::CONSOLE_ETIMEDOUT;
        }
        if (abstime->tv_sec < 0 || BadNanoseconds(abstime)) {
            return Common::CONSOLE_EINVAL;
        }
        SleepUntil(CLOCK_REALTIME, abstime->tv_sec, abstime->tv_nsec);
        return Common::CONSOLE_ETIMEDOUT;
    };
    switch (type) {
    case PthreadMutexType::Recursive:
        if (m_count == INT_MAX) {
            return Common::CONSOLE_EAGAIN;
        }
        ++m_count;
        return 0;
    case PthreadMutexType::Normal:
        if (!abstime) {
            // Can never be granted: the caller would wait for itself.
            LOG_ERROR(Kernel_Pthread, "Normal mutex {} relocked by its owner", name);
            return Common::CONSOLE_EDEADLK;
        }
        return timed_sleep();
    case PthreadMutexType::ErrorCheck:
    case PthreadMutexType::AdaptiveNp:
        return abstime ? timed_sleep() : Common::CONSOLE_EDEADLK;
    default:
        return Common::CONSOLE_EINVAL;
    }
}

// The slow path's spin before it sleeps, shaped for a lock that changes hands often: one locker
// at a time polls the word and reads it after 1, 2, 4, ... up to 32 pauses of its budget rather
// than after each one; a free word is taken only when it is still free one pause later, so a
// holder that locks again at once keeps the lock. Every read takes the lock's line from its
// holder, who then misses it at its next release or lock; with more pollers, or a poll per
// pause, the lock moved to a poller at nearly every release. The other lockers sleep at once.
// The poller goes on polling while others sleep, and the unlocks meanwhile leave the wake-up
// to it (WakeAfterRelease): woken at each release, a sleeper mostly found the lock taken
// again and slept once more, and with four or more lockers the lock changed threads, and
// futex calls were made, about twice as often as with a host mutex. The poller owes that
// wake-up from the release it was left at: it takes the lock and then, with sleepers counted,
// marks the word 2 so that its own unlock wakes one (or leaves it to the next poller); or,
// its budget spent, it ends its poll before it marks the word 2 itself, so an unlock that saw
// it polling released the word before that mark and the mark either takes the lock or makes
// its holder's unlock wake a sleeper. A poll whose poller is kept off a processor for longer
// than a poll lasts (PollBudgetTicks) is left nothing by the unlocks meanwhile.
void PthreadMutex::LockWordSlowPath() {
    s64 none = 0;
    if (m_poller.load(std::memory_order_relaxed) == 0 &&
        m_poller.compare_exchange_strong(none, std::max<s64>(PollClock(), 1),
                                         std::memory_order_acquire, std::memory_order_relaxed)) {
        bool taken = false;
        u32 gap = 1;
        u32 paused = 0;
        while (paused < SlowPathSpins()) {
            u32 word = m_lock.load(std::memory_order_relaxed);
            if (word == 0) {
                _mm_pause(); // not counted: the holder's chance to lock again
                word = m_lock.load(std::memory_order_relaxed);
            }
            if (word == 0 && TryTake(m_lock)) {
                taken = true;
                break;
            }
            for (u32 i = 0; i < gap; ++i) {
                _mm_pause();
            }
            paused += gap;
            gap = std::min(gap * 2, 32u);
        }
        m_poller.store(0, std::memory_order_seq_cst);
        if (taken) {
            // Read after the take: a sleeper that marked the word before the release this
            // poller took it from is counted by now.
            if (m_sleepers.load(std::memory_order_seq_cst) != 0) {
                m_lock.store(2, std::memory_order_relaxed);
            }
            return;
        }
    }
    const SleeperMark mark{*this};
    while (m_lock.exchange(2, std::memory_order_seq_cst) != 0) {
        Common::Host::FutexWait(m_lock, 2);
    }
}

s32 PthreadMutex::Lock(const OrbisKernelTimespec* abstime, u64 usec) {
    Pthread* td = GetCurrentThread();
    if (IsOwnedBy(td)) {
        return SelfLock(abstime, usec);
    }
    const auto own = [&] {
        m_owner.store(td, std::memory_order_relaxed);
        return 0;
    };
    if (m_protocol == PthreadMutexProt::None) {
        const auto spins = static_cast<u32>(m_spinloops.load(std::memory_order_relaxed));
        for (u32 i = 0; i < spins; ++i) {
            // A held word is not written: a compare-exchange that must fail would still take
            // the line from the holder.
            if (m_lock.load(std::memory_order_relaxed) == 0 && TryTake(m_lock)) {
                return own();
            }
            _mm_pause();
        }
        const auto yields = static_cast<u32>(m_yieldloops.load(std::memory_order_relaxed));
        for (u32 i = 0; i < yields; ++i) {
            sched_yield();
            if (TryTake(m_lock)) {
                return own();
            }
        }
    }
    if (!abstime) {
        if (!TryTake(m_lock)) {
            LockWordSlowPath();
        }
        return own();
    }
    if (abstime == RelativeTimeout) {
        const s64 deadline = RelativeDeadline(usec);
        if (TryTake(m_lock)) {
            return own();
        }
        const SleeperMark mark{*this};
        while (m_lock.exchange(2, std::memory_order_seq_cst) != 0) {
            const s64 left = deadline - MonotonicNs();
            if (left <= 0) {
                return Common::CONSOLE_ETIMEDOUT;
            }
            Common::Host::FutexWaitFor(m_lock, 2, left);
        }
        return own();
    }
    if (BadNanoseconds(abstime)) {
        return Common::CONSOLE_EINVAL;
    }
    if (TryTake(m_lock)) {
        return own();
    }
    // The deadline stays a (seconds, nanoseconds) pair, so a far-future time cannot overflow
    // into one already past.
    const SleeperMark mark{*this};
    while (m_lock.exchange(2, std::memory_order_seq_cst) != 0) {
        if (RealtimeReached(abstime)) {
            return Common::CONSOLE_ETIMEDOUT;
        }
        Common::Host::FutexWaitUntilRealtime(m_lock, 2, abstime->tv_sec, abstime->tv_nsec);
    }
    return own();
}

s32 PthreadMutex::TryLock(PthreadMutex** handle) {
    PthreadMutex* m = nullptr;
    if (const s32 ret = MutexResolve(handle, &m); ret != 0) {
        return ret;
    }
    Pthread* td = GetCurrentThread();
    if (!m->IsOwnedBy(td)) {
        if (!TryTake(m->m_lock)) {
            return Common::CONSOLE_EBUSY;
        }
        m->m_owner.store(td, std::memory_order_relaxed);
        return 0;
    }
    switch (m->Type()) {
    case PthreadMutexType::ErrorCheck:
    case PthreadMutexType::Normal:
    case PthreadMutexType::AdaptiveNp:
        return Common::CONSOLE_EBUSY;
    case PthreadMutexType::Recursive:
        if (m->m_count == INT_MAX) {
            return Common::CONSOLE_EAGAIN;
        }
        ++m->m_count;
        return 0;
    default:
        return Common::CONSOLE_EINVAL;
    }
}

s32 PthreadMutex::Unlock() {
    Pthread* td = GetCurrentThread();
    if (!td || !IsOwnedBy(td)) {
        return Common::CONSOLE_EPERM;
    }
    if (Type() == PthreadMutexType::Recursive && m_count > 0) {
        --m_count;
        return 0;
    }
    const u32 flags = m_flags;
    m_flags &= ~MutexFlagDeferred;
    m_owner.store(nullptr, std::memory_order_relaxed);
    if (m_lock.exchange(0, std::memory_order_seq_cst) == 2) {
        WakeAfterRelease(this);
    }
    if ((flags & MutexFlagDeferred) && !td->will_sleep) {
        FlushDeferredWakes(td);
    }
    return 0;
}

// ---- Registered functions --------------------------------------------------------------------

namespace {

PthreadMutexAttr* FindAttr(const PthreadMutexAttrT* attr) {
    return FindAttrRecord<PthreadMutexAttr, AttrMagic>(attr);
}

s32 AttrError(const PthreadMutexAttrT* attr) {
    return AttrRecordError(attr);
}

/// Writes an attribute getter's result: 0, or EFAULT.
s32 WriteResult(s32* out, s32 value) {
    return Core::WriteGuestRecord(out, value) ? 0 : Common::CONSOLE_EFAULT;
}

s32 InitWithAttr(PthreadMutexT* mutex, const PthreadMutexAttrT* attr, const char* name) {
    if (!mutex) {
        return Common::CONSOLE_EINVAL;
    }
    const PthreadMutexAttr* record = nullptr;
    PthreadMutexAttrT word = nullptr;
    if (attr && !Core::ReadGuestRecord(attr, word)) {
        return Common::CONSOLE_EFAULT;
    }
    if (word) {
        record = AttrArena::Instance().Find(word);
        if (!record) {
            return Common::CONSOLE_EINVAL;
        }
    }
    return MutexInit(mutex, record, name);
}

s32 posix_pthread_mutex_init(PthreadMutexT* mutex, const PthreadMutexAttrT* attr) {
    return InitWithAttr(mutex, attr, nullptr);
}

s32 scePthreadMutexInit(PthreadMutexT* mutex, const PthreadMutexAttrT* attr, const char* name) {
    return ErrnoToStatus(InitWithAttr(mutex, attr, name));
}

s32 posix_pthread_mutex_destroy(PthreadMutexT* mutex) {
    if (!mutex) {
        return Common::CONSOLE_EINVAL;
    }
    u64 value = 0;
    if (!LoadWord(mutex, value)) {
        return Common::CONSOLE_EFAULT;
    }
    if (value <= MutexStaticAdaptive) {
        return 0;
    }
    PthreadMutex* m = FindMutex(reinterpret_cast<void*>(value));
    if (!m) {
        return Common::CONSOLE_EINVAL;
    }
    if (m->m_owner.load(std::memory_order_relaxed) != nullptr) {
        return Common::CONSOLE_EBUSY;
    }
    // A word the game cannot write keeps a working mutex.
    if (!StoreWord(mutex, MutexDestroyed)) {
        return Common::CONSOLE_EFAULT;
    }
    MutexArena::Instance().Delete(m);
    return 0;
}

[[gnu::noinline]] s32 LockFullPath(PthreadMutexT* mutex) {
    PthreadMutex* m = nullptr;
    if (!mutex) {
        return Common::CONSOLE_EINVAL;
    }
    if (const s32 ret = MutexResolve(mutex, &m); ret != 0) {
        return ret;
    }
    return m->Lock();
}

// The lock and unlock entries, the game's most frequent calls: the uncontended case inline in
// each registered entry (POSIX and kernel-status twin alike), the rest in a call of its own.
[[gnu::always_inline]] inline s32 posix_pthread_mutex_lock(PthreadMutexT* mutex) {
    if (TakeFreeMutex(mutex)) [[likely]] {
        return 0;
    }
    return LockFullPath(mutex);
}

s32 posix_pthread_mutex_timedlock(PthreadMutexT* mutex, const OrbisKernelTimespec* abstime) {
    PthreadMutex* m = nullptr;
    if (!mutex) {
        return Common::CONSOLE_EINVAL;
    }
    if (const s32 ret = MutexResolve(mutex, &m); ret != 0) {
        return ret;
    }
    OrbisKernelTimespec deadline{}; // read before the mutex is touched
    if (abstime && !Core::ReadGuestRecord(abstime, deadline)) {
        return Common::CONSOLE_EFAULT;
    }
    return m->Lock(abstime ? &deadline : nullptr);
}

s32 scePthreadMutexTimedlock(PthreadMutexT* mutex, u64 usec) {
    PthreadMutex* m = nullptr;
    if (!mutex) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 ret = MutexResolve(mutex, &m); ret != 0) {
        return ErrnoToStatus(ret);
    }
    return ErrnoToStatus(m->Lock(RelativeTimeout, usec));
}

s32 posix_pthread_mutex_trylock(PthreadMutexT* mutex) {
    return mutex ? PthreadMutex::TryLock(mutex) : Common::CONSOLE_EINVAL;
}

[[gnu::noinline]] s32 UnlockFullPath(PthreadMutexT* mutex) {
    if (!mutex) {
        return Common::CONSOLE_EINVAL;
    }
    u64 value = 0;
    if (!Core::ReadGuestWord(mutex, value)) {
        return Common::CONSOLE_EFAULT;
    }
    if (value == MutexDestroyed) {
        return Common::CONSOLE_EINVAL;
    }
    if (value <= MutexStaticAdaptive) {
        return Common::CONSOLE_EPERM;
    }
    PthreadMutex* m = MutexArena::FindLive(reinterpret_cast<void*>(value));
    return m ? m->Unlock() : Common::CONSOLE_EINVAL;
}

[[gnu::always_inline]] inline s32 posix_pthread_mutex_unlock(PthreadMutexT* mutex) {
    if (ReleaseHeldMutex(mutex)) [[likely]] {
        return 0;
    }
    return UnlockFullPath(mutex);
}

s32 posix_pthread_mutex_isowned_np(PthreadMutexT* mutex) {
    if (!mutex) {
        return 0;
    }
    u64 value = 0;
    if (!LoadWord(mutex, value) || value <= MutexDestroyed) {
        return 0;
    }
    PthreadMutex* m = FindMutex(reinterpret_cast<void*>(value));
    Pthread* td = GetCurrentThread();
    return m && td && m->IsOwnedBy(td) ? 1 : 0;
}

template <std::atomic<s32> PthreadMutex::*Field>
s32 GetLoops(PthreadMutexT* mutex, s32* count) {
    PthreadMutex* m = nullptr;
    if (!mutex || !count) {
        return Common::CONSOLE_EINVAL;
    }
    if (const s32 ret = MutexResolve(mutex, &m); ret != 0) {
        return ret;
    }
    return WriteResult(count, (m->*Field).load(std::memory_order_relaxed));
}

template <std::atomic<s32> PthreadMutex::*Field>
s32 SetLoops(PthreadMutexT* mutex, s32 count) {
    PthreadMutex* m = nullptr;
    if (!mutex) {
        return Common::CONSOLE_EINVAL;
    }
    if (const s32 ret = MutexResolve(mutex, &m); ret != 0) {
        return ret;
    }
    (m->*Field).store(count, std::memory_order_relaxed);
    return 0;
}

s32 posix_pthread_mutex_getspinloops_np(PthreadMutexT* mutex, s32* count) {
    return GetLoops<&PthreadMutex::m_spinloops>(mutex, count);
}
s32 posix_pthread_mutex_setspinloops_np(PthreadMutexT* mutex, s32 count) {
    return SetLoops<&PthreadMutex::m_spinloops>(mutex, count);
}
s32 posix_pthread_mutex_getyieldloops_np(PthreadMutexT* mutex, s32* count) {
    return GetLoops<&PthreadMutex::m_yieldloops>(mutex, count);
}
s32 posix_pthread_mutex_setyieldloops_np(PthreadMutexT* mutex, s32 count) {
    return SetLoops<&PthreadMutex::m_yieldloops>(mutex, count);
}

s32 posix_pthread_mutexattr_init(PthreadMutexAttrT* attr) {
    return NewAttrRecord<PthreadMutexAttr, AttrMagic>(attr, DefaultAttr);
}

s32 posix_pthread_mutexattr_destroy(PthreadMutexAttrT* attr) {
    return DeleteAttrRecord<PthreadMutexAttr, AttrMagic>(attr, true);
}

s32 posix_pthread_mutexattr_settype(PthreadMutexAttrT* attr, s32 type) {
    PthreadMutexAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (type < 1 || type > 4) {
        return Common::CONSOLE_EINVAL;
    }
    record->m_type = static_cast<PthreadMutexType>(type);
    return 0;
}

s32 posix_pthread_mutexattr_gettype(const PthreadMutexAttrT* attr, s32* type) {
    PthreadMutexAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (!type || static_cast<u32>(record->m_type) > 4) {
        return Common::CONSOLE_EINVAL;
    }
    return WriteResult(type, static_cast<s32>(record->m_type));
}

s32 posix_pthread_mutexattr_setprotocol(PthreadMutexAttrT* attr, s32 protocol) {
    PthreadMutexAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (protocol < 0 || protocol > 2) {
        return Common::CONSOLE_EINVAL;
    }
    record->m_protocol = static_cast<PthreadMutexProt>(protocol);
    record->m_ceiling = 767;
    return 0;
}

s32 posix_pthread_mutexattr_getprotocol(const PthreadMutexAttrT* attr, s32* protocol) {
    PthreadMutexAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (!protocol) {
        return Common::CONSOLE_EINVAL;
    }
    return WriteResult(protocol, static_cast<s32>(record->m_protocol));
}

s32 posix_pthread_mutexattr_setprioceiling(PthreadMutexAttrT* attr, s32 ceiling) {
    PthreadMutexAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (ceiling < 256 || ceiling > 767 ||
        record->m_protocol != PthreadMutexProt::Protect) {
        return Common::CONSOLE_EINVAL;
    }
    record->m_ceiling = ceiling;
    return 0;
}

s32 posix_pthread_mutexattr_getprioceiling(const PthreadMutexAttrT* attr, s32* ceiling) {
    PthreadMutexAttr* record = FindAttr(attr);
    if (!record) {
        return AttrError(attr);
    }
    if (!ceiling || record->m_protocol != PthreadMutexProt::Protect) {
        return Common::CONSOLE_EINVAL;
    }
    return WriteResult(ceiling, record->m_ceiling);
}

s32 posix_pthread_mutexattr_setpshared(PthreadMutexAttrT* attr, s32 pshared) {
    if (!FindAttr(attr)) {
        return AttrError(attr);
    }
    return pshared == 0 ? 0 : Common::CONSOLE_EINVAL;
}

s32 posix_pthread_mutexattr_getpshared(const PthreadMutexAttrT* attr, s32* pshared) {
    if (!FindAttr(attr)) {
        return AttrError(attr);
    }
    if (!pshared) {
        return Common::CONSOLE_EINVAL;
    }
    return WriteResult(pshared, 0);
}

s32 posix_pthread_mutexattr_setkind_np(PthreadMutexAttrT* attr, s32 kind) {
    PthreadMutexAttr* record = FindAttr(attr);
    if (!record) {
        SetPosixErrno(AttrError(attr));
        return -1;
    }
    record->m_type = static_cast<PthreadMutexType>(kind);
    return 0;
}

s32 posix_pthread_mutexattr_getkind_np(PthreadMutexAttrT attr) {
    PthreadMutexAttr* record = AttrArena::Instance().Find(attr);
    if (!record) {
        SetPosixErrno(Common::CONSOLE_EINVAL);
        return -1;
    }
    return static_cast<s32>(record->m_type);
}

/// 0 stays 0, any other result r becomes 0x80020000 + r (so -1 gives 0x8001FFFF).
s32 KindResultToStatus(s32 result) {
    return result == 0 ? 0
                       : static_cast<s32>(Common::CONSOLE_STATUS_BASE + static_cast<u32>(result));
}

s32 scePthreadMutexattrSetkind(PthreadMutexAttrT* attr, s32 kind) {
    return KindResultToStatus(posix_pthread_mutexattr_setkind_np(attr, kind));
}

s32 scePthreadMutexattrGetkind(PthreadMutexAttrT attr) {
    return KindResultToStatus(posix_pthread_mutexattr_getkind_np(attr));
}

s32 scePthreadMutexIsowned(PthreadMutexT* mutex) {
    return ErrnoToStatus(posix_pthread_mutex_isowned_np(mutex));
}

} // namespace

s32 MutexDestroy(PthreadMutexT* mutex) {
    return posix_pthread_mutex_destroy(mutex);
}

void RegisterMutex(Core::Loader::SymbolsResolver* sym) {
    static const Export Posix[] = {
        LIB_NAMED("pthread_mutex_init", posix_pthread_mutex_init),
        LIB_NAMED("pthread_mutex_destroy", posix_pthread_mutex_destroy),
        LIB_NAMED("pthread_mutex_lock", posix_pthread_mutex_lock),
        LIB_NAMED("pthread_mutex_timedlock", posix_pthread_mutex_timedlock),
        LIB_NAMED("pthread_mutex_trylock", posix_pthread_mutex_trylock),
        LIB_NAMED("pthread_mutex_unlock", posix_pthread_mutex_unlock),
        LIB_NAMED("pthread_mutex_isowned_np", posix_pthread_mutex_isowned_np),
        LIB_NAMED("pthread_mutex_getspinloops_np", posix_pthread_mutex_getspinloops_np),
        LIB_NAMED("pthread_mutex_setspinloops_np", posix_pthread_mutex_setspinloops_np),
        LIB_NAMED("pthread_mutex_getyieldloops_np", posix_pthread_mutex_getyieldloops_np),
        LIB_NAMED("pthread_mutex_setyieldloops_np", posix_pthread_mutex_setyieldloops_np),
        LIB_NAMED("pthread_mutexattr_init", posix_pthread_mutexattr_init),
        LIB_NAMED("pthread_mutexattr_destroy", posix_pthread_mutexattr_destroy),
        LIB_NAMED("pthread_mutexattr_settype", posix_pthread_mutexattr_settype),
        LIB_NAMED("pthread_mutexattr_gettype", posix_pthread_mutexattr_gettype),
        LIB_NAMED("pthread_mutexattr_setprotocol", posix_pthread_mutexattr_setprotocol),
        LIB_NAMED("pthread_mutexattr_getprotocol", posix_pthread_mutexattr_getprotocol),
        LIB_NAMED("pthread_mutexattr_setprioceiling", posix_pthread_mutexattr_setprioceiling),
        LIB_NAMED("pthread_mutexattr_getprioceiling", posix_pthread_mutexattr_getprioceiling),
        LIB_NAMED("pthread_mutexattr_setpshared", posix_pthread_mutexattr_setpshared),
        LIB_NAMED("pthread_mutexattr_getpshared", posix_pthread_mutexattr_getpshared),
        LIB_NAMED("pthread_mutexattr_setkind_np", posix_pthread_mutexattr_setkind_np),
        LIB_NAMED("pthread_mutexattr_getkind_np", posix_pthread_mutexattr_getkind_np),
    };
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    RegisterExports(sym, Posix, "libkernel", "libkernel");

    // clang-format off
    static const Export Kernel[] = {
        LIB_FUNCTION(scePthreadMutexInit),
        LIB_NAMED("scePthreadMutexInitForInternalLibc", SceOf<posix_pthread_mutex_init>::Call),
        LIB_NAMED("scePthreadMutexDestroy",       SceOf<posix_pthread_mutex_destroy>::Call),
        LIB_NAMED("scePthreadMutexLock",          SceOf<posix_pthread_mutex_lock>::Call),
        LIB_FUNCTION(scePthreadMutexTimedlock),
        LIB_NAMED("scePthreadMutexTrylock",       SceOf<posix_pthread_mutex_trylock>::Call),
        LIB_NAMED("scePthreadMutexUnlock",        SceOf<posix_pthread_mutex_unlock>::Call),
        LIB_FUNCTION(scePthreadMutexIsowned),
        LIB_NAMED("scePthreadMutexGetspinloops",  SceOf<posix_pthread_mutex_getspinloops_np>::Call),
        LIB_NAMED("scePthreadMutexGetyieldloops", SceOf<posix_pthread_mutex_getyieldloops_np>::Call),
        LIB_NAMED("scePthreadMutexSetspinloops",  SceOf<posix_pthread_mutex_setspinloops_np>::Call),
        LIB_NAMED("scePthreadMutexSetyieldloops", SceOf<posix_pthread_mutex_setyieldloops_np>::Call),
        LIB_NAMED("scePthreadMutexattrInit",      SceOf<posix_pthread_mutexattr_init>::Call),
        LIB_NAMED("scePthreadMutexattrInitForInternalLibc", SceOf<posix_pthread_mutexattr_init>::Call),
        LIB_NAMED("scePthreadMutexattrDestroy",   SceOf<posix_pthread_mutexattr_destroy>::Call),
        LIB_NAMED("scePthreadMutexattrSettype",   SceOf<posix_pthread_mutexattr_settype>::Call),
        LIB_NAMED("scePthreadMutexattrGettype",   SceOf<posix_pthread_mutexattr_gettype>::Call),
        LIB_NAMED("scePthreadMutexattrSetprotocol", SceOf<posix_pthread_mutexattr_setprotocol>::Call),
        LIB_NAMED("scePthreadMutexattrGetprotocol", SceOf<posix_pthread_mutexattr_getprotocol>::Call),
        LIB_NAMED("scePthreadMutexattrSetprioceiling", SceOf<posix_pthread_mutexattr_setprioceiling>::Call),
        LIB_NAMED("scePthreadMutexattrGetprioceiling", SceOf<posix_pthread_mutexattr_getprioceiling>::Call),
        LIB_NAMED("scePthreadMutexattrGetpshared", SceOf<posix_pthread_mutexattr_getpshared>::Call),
        LIB_NAMED("scePthreadMutexattrSetpshared", SceOf<posix_pthread_mutexattr_setpshared>::Call),
        LIB_FUNCTION(scePthreadMutexattrSetkind),
        LIB_FUNCTION(scePthreadMutexattrGetkind),
    };
    // clang-format on
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
