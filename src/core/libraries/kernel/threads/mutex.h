#pragma once

#include "common/types.h"
#include <atomic>
#include <string>

namespace Core::Loader {
class SymbolsResolver;
}

// Guest mutexes: the host record behind a pthread_mutex_t handle word. The lock word holds 0
// (free), 1 (locked) or 2 (locked, sleepers may wait on the word).
namespace Libraries::Kernel {

struct Pthread;
struct OrbisKernelTimespec;

enum class PthreadMutexType : u32 {
    ErrorCheck = 1,
    Recursive = 2,
    Normal = 3,
    AdaptiveNp = 4,
};

enum class PthreadMutexProt : s32 {
    None = 0,
    Inherit = 1,
    Protect = 2,
};

struct PthreadMutexAttr {
    PthreadMutexType m_type;
    PthreadMutexProt m_protocol;
    s32 m_ceiling;
};
using PthreadMutexAttrT = PthreadMutexAttr*;

/// Handle values that are not records.
inline constexpr u64 MutexStaticDefault = 0;
inline constexpr u64 MutexStaticAdaptive = 1;
inline constexpr u64 MutexDestroyed = 2;

inline constexpr u32 MutexTypeMask = 0xFF;
/// Condition-variable wake-ups were deferred while this mutex was held.
inline constexpr u32 MutexFlagDeferred = 0x200;

/// Three cache lines: the lock word, which waiting lockers poll; what the holder writes (the
/// owner, the count and the flags), which a locker reads once per call; and what is only read
/// while the mutex is in use. The holder's writes then do not take the line lockers poll, nor
/// do lockers' reads take the line the holder writes, and neighbouring records share none.
struct alignas(64) PthreadMutex {
    /// The guest-visible lock word protocol.
    std::atomic<u32> m_lock{0};
    /// While a locker polls the lock word before it sleeps, when its poll began (a reading of
    /// the processor's time-stamp counter, never 0); 0 otherwise. An unlock that finds
    /// sleepers while a locker polls leaves the wake-up to it while the poll is younger than
    /// PollBudgetTicks (see LockWordSlowPath).
    std::atomic<s64> m_poller{0};
    /// Lockers that marked the word 2 and may sleep on it, until each has the lock or gives up.
    std::atomic<u32> m_sleepers{0};
    /// Wake-ups unlocks left to a poller; every 64th is made all the same.
    std::atomic<u32> m_skipped_wakes{0};
    /// Counter ticks after which a poll that has not ended is one whose poller was kept off a
    /// processor (a poll's pauses take a few microseconds to a few tens): an unlock then leaves
    /// it nothing, so a sleeper never waits long for an absent poller with the lock free.
    /// 100 us at 5 GHz, 250 us at 2 GHz.
    static constexpr s64 PollBudgetTicks = 500'000;
    alignas(64) std::atomic<Pthread*> m_owner{nullptr};
    s32 m_count = 0;
    u32 m_flags = 0;
    alignas(64) std::atomic<s32> m_spinloops{0};
    std::atomic<s32> m_yieldloops{0};
    PthreadMutexProt m_protocol = PthreadMutexProt::None;
    std::string name;

    PthreadMutexType Type() const { return static_cast<PthreadMutexType>(m_flags & MutexTypeMask); }
    bool IsOwnedBy(const Pthread* td) const {
        return m_owner.load(std::memory_order_relaxed) == td;
    }

    /// Locks for the calling guest thread. abstime: null (no limit), RelativeTimeout with
    /// usec, or an absolute real time. An errno number.
    s32 Lock(const OrbisKernelTimespec* abstime = nullptr, u64 usec = 0);
    s32 Unlock();
    /// The whole of pthread_mutex_trylock on a handle word.
    static s32 TryLock(PthreadMutex** handle);

private:
    s32 SelfLock(const OrbisKernelTimespec* abstime, u64 usec);
    void LockWordSlowPath();
};
using PthreadMutexT = PthreadMutex*;

/// Creates a record in the handle; attr null gives the default set, name null "Mutex{n}".
s32 MutexInit(PthreadMutexT* mutex, const PthreadMutexAttr* attr, const char* name);
/// Creates the record of a handle that still holds a static initialiser.
s32 MutexInitStatic(PthreadMutexT* mutex);
/// The record of a handle word, creating a static one on first use (an errno number).
s32 MutexResolve(PthreadMutexT* mutex, PthreadMutex** out);
/// Destroys the record of a handle word unless a thread holds it (EBUSY); the word then holds
/// MutexDestroyed. A static initialiser is left as it is. An errno number.
s32 MutexDestroy(PthreadMutexT* mutex);
/// The live mutex record at addr, or null.
PthreadMutex* FindMutex(const void* addr);

void RegisterMutex(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
