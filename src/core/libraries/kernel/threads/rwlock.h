#pragma once

#include "common/types.h"
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Core::Loader {
class SymbolsResolver;
}

// Read-write locks: any number of readers or one writer, over one host mutex and one host
// condition variable. Readers wait only for an active writer; writers wait for everybody.
// Timed waits run on the real-time clock. Not cancellation points.
namespace Libraries::Kernel {

struct Pthread;
struct OrbisKernelTimespec;

struct PthreadRwlockAttr {
    s32 pshared;
    s32 type;
};
using PthreadRwlockAttrT = PthreadRwlockAttr*;

inline constexpr u64 RwlockStatic = 0;
inline constexpr u64 RwlockDestroyed = 1;

struct PthreadRwlock {
    std::mutex lock;
    std::condition_variable cond;
    s32 readers = 0;
    bool writer = false;
    Pthread* writer_thread = nullptr;
    /// The read locks each thread holds on this lock; an unlock by a thread with none here is
    /// refused, whatever it holds on other locks.
    struct ReadHold {
        Pthread* thread;
        s32 count;
    };
    std::vector<ReadHold> read_holds;

    /// abstime: null (no limit) or an absolute real time. Errno numbers; host lock errors
    /// arrive as std::system_error.
    s32 Rdlock(const OrbisKernelTimespec* abstime);
    s32 Wrlock(const OrbisKernelTimespec* abstime);
    s32 TryRdlock();
    s32 TryWrlock();
    s32 Unlock();
};
using PthreadRwlockT = PthreadRwlock*;

s32 RwlockInitStatic(PthreadRwlockT* rwlock);
/// The live records at addr, or null.
PthreadRwlock* FindRwlock(const void* addr);
PthreadRwlockAttr* FindRwlockAttr(const void* addr);

/// Reads the game's SDK version (it decides which attribute types init accepts), then
/// registers the functions.
void RegisterRwlock(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
