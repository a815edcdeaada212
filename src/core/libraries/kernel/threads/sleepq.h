#pragma once

#include "common/types.h"
#include <array>

// Sleep queues: threads waiting on an object are queued under the object's address (the wait
// channel) in one of 512 chains, each guarded by a spin lock. Every thread owns one spare
// queue and lends it to the chain while it waits, so queuing never allocates. All calls but
// SleepqLock/SleepqUnlock need the chain lock of the channel.
namespace Libraries::Kernel {

struct Pthread;
class Semaphore;
struct OrbisKernelTimespec;

struct SleepQueue {
    /// Links in a chain's list (while serving a channel) or in a spare list (while lent).
    SleepQueue* next = nullptr;
    SleepQueue* prev = nullptr;
    /// Blocked threads in arrival order, linked through the threads' own fields.
    Pthread* head = nullptr;
    Pthread* tail = nullptr;
    u64 count = 0;
    /// Queues lent by the other blocked threads, newest first.
    SleepQueue* spare = nullptr;
    const void* wchan = nullptr;
};

inline constexpr u32 SleepqChains = 512;

/// The chain index of a wait channel.
inline u32 SleepqHash(const void* wchan) {
    const auto addr = reinterpret_cast<u64>(wchan);
    return static_cast<u32>(((addr >> 3) ^ (addr >> 12)) & (SleepqChains - 1));
}

void SleepqLock(const void* wchan);
void SleepqUnlock(const void* wchan);
SleepQueue* SleepqLookup(const void* wchan);
/// Queues td (the caller) on the channel, lending its spare queue.
void SleepqAdd(const void* wchan, Pthread* td);
/// True when td is on the queue's blocked list.
bool SleepqContains(const SleepQueue* sq, const Pthread* td);
/// Takes td off the queue, giving it a spare queue back; true while threads remain.
bool SleepqRemove(SleepQueue* sq, Pthread* td);
/// Takes every thread off the queue in arrival order, calling wake(thread, arg) for each.
void SleepqRemoveAll(SleepQueue* sq, void (*wake)(Pthread*, void*), void* arg);

/// The relative-timeout marker of ThreadSleep and the lock calls.
inline const OrbisKernelTimespec* const RelativeTimeout =
    reinterpret_cast<const OrbisKernelTimespec*>(~0ULL);

/// Sleeps the calling thread td on its wake semaphore after posting its deferred wake-ups.
/// timeout: null (no limit), RelativeTimeout with usec, or an absolute time on guest clock
/// clock_id. True when woken; false when the time ran out or the clock could not be read.
bool ThreadSleep(Pthread* td, const OrbisKernelTimespec* timeout, u64 usec, s32 clock_id);
/// Posts every wake-up on td's deferred list and empties it.
void FlushDeferredWakes(Pthread* td);
/// Appends a wake-up to td's deferred list, flushing a full list first.
void DeferWake(Pthread* td, Semaphore* sema);

/// Wake-ups collected by a broadcast, posted in batches of 50.
struct CondWakeBatch {
    Pthread* curthread = nullptr;
    std::array<Semaphore*, 50> waiters{};
    s32 count = 0;

    void Add(Semaphore* sema);
    void Flush();
};

} // namespace Libraries::Kernel
