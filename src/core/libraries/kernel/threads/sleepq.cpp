// Sleep queues and the one routine with which a guest thread sleeps on its wake semaphore.
// A chain lock is a plain spin lock held only for list work, never across a wait; holding one
// raises the thread's lock level so that asynchronous cancellation waits until it is left.
#include "core/libraries/kernel/threads/sleepq.h"

#include "common/assert.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/time.h"
#include <algorithm>
#include <atomic>
#include <immintrin.h>
#include <utility>

namespace Libraries::Kernel {

namespace {

// Keeps the waiters of each channel in one SleepQueue, found through a table of chains indexed by
// the channel's address hash. SleepqAdd puts a thread's own queue into service or parks it as a
// spare; SleepqRemove and SleepqRemoveAll hand one queue back to each thread that leaves. A queue
// in service with n waiters therefore holds n - 1 spares. Blocking itself is separate: ThreadSleep
// waits on the thread's semaphore, which the wake lists release. The 64-byte alignment keeps two
// chains from sharing a cache line.
struct alignas(64) SleepQueueChain {
    std::atomic<u32> lock{0};
    SleepQueue* head = nullptr;
};

SleepQueueChain g_chains[SleepqChains];

SleepQueueChain& ChainOf(const void* wchan) {
    return g_chains[SleepqHash(wchan)];
}

void UnlinkFromChain(SleepQueueChain& chain, SleepQueue* sq) {
    if (sq->prev) {
        sq->prev->next = sq->next;
    } else {
        chain.head = sq->next;
    }
    if (sq->next) {
        sq->next->prev = sq->prev;
    }
    sq->next = nullptr;
    sq->prev = nullptr;
}

// Null when no spare is left, which callers assert against while waiters remain.
SleepQueue* PopSpare(SleepQueue* sq) {
    SleepQueue* spare = sq->spare;
    if (spare) {
        sq->spare = spare->next;
        spare->next = nullptr;
        spare->prev = nullptr;
    }
    return spare;
}

// td must be on sq's list: count is unsigned and drops unconditionally. The caller resets
// td->wchan and td->sleepqueue.
void UnlinkBlocked(SleepQueue* sq, Pthread* td) {
    if (td->sleepq_prev) {
        td->sleepq_prev->sleepq_next = td->sleepq_next;
    } else {
        sq->head = td->sleepq_next;
    }
    if (td->sleepq_next) {
        td->sleepq_next->sleepq_prev = td->sleepq_prev;
    } else {
        sq->tail = td->sleepq_prev;
    }
    td->sleepq_next = nullptr;
    td->sleepq_prev = nullptr;
    --sq->count;
}

/// Nanoseconds from now to the absolute time t, saturated; 0 when t is not later.
s64 NsUntil(const OrbisKernelTimespec& t, const OrbisKernelTimespec& now) {
    if (t.tv_sec < now.tv_sec || (t.tv_sec == now.tv_sec && t.tv_nsec <= now.tv_nsec)) {
        return 0;
    }
    s64 sec = t.tv_sec - now.tv_sec;
    s64 nsec = t.tv_nsec - now.tv_nsec;
    // Borrow a second: from 3 s 900 ns to 5 s 100 ns gives 2 s and -800 ns, which becomes 1 s and
    // 999,999,200 ns.
    if (nsec < 0) {
        --sec;
        nsec += 1'000'000'000;
    }
    // Beyond this many seconds the multiplication by 1e9 could overflow s64; at exactly this value
    // the saturating add covers the nanoseconds.
    if (sec > 9'223'372'036) {
        return INT64_MAX;
    }
    return SaturatingAdd(sec * 1'000'000'000, nsec);
}

} // namespace

bool SleepqContains(const SleepQueue* sq, const Pthread* td) {
    for (const Pthread* t = sq->head; t; t = t->sleepq_next) {
        if (t == td) {
            return true;
        }
    }
    return false;
}

SleepQueue* SleepqAlloc() {
    return new SleepQueue();
}

void SleepqFree(SleepQueue* queue) {
    delete queue;
}

void SleepqLock(const void* wchan) {
    if (Pthread* td = GetCurrentThread()) {
        // Raised before the lock is taken, so the thread never holds the chain with its level
        // still unraised.
        td->lock_level.fetch_add(1, std::memory_order_relaxed);
    }
    auto& chain = ChainOf(wchan);
    while (chain.lock.exchange(1, std::memory_order_acquire) != 0) {
        // Spin on plain loads until the lock looks free; repeating the exchange would keep pulling
        // the cache line away from the holder.
        do {
            _mm_pause();
        } while (chain.lock.load(std::memory_order_relaxed) != 0);
    }
}

void SleepqUnlock(const void* wchan) {
    ChainOf(wchan).lock.store(0, std::memory_order_release);
    if (Pthread* td = GetCurrentThread()) {
        const s32 old = td->lock_level.fetch_sub(1, std::memory_order_relaxed);
        ASSERT(old >= 1);
        // Only the outermost unlock runs the cancellation check, and the chain is already released
        // by then.
        if (old == 1) {
            CheckAsyncCancel();
        }
    }
}

SleepQueue* SleepqLookup(const void* wchan) {
    for (SleepQueue* sq = ChainOf(wchan).head; sq; sq = sq->next) {
        // Different channels can share a chain: addresses 0x8 and 0x1000 both hash to 1, so the
        // address itself decides.
        if (sq->wchan == wchan) {
            return sq;
        }
    }
    return nullptr;
}

// The caller's queue must still be its own, since it is given away here. If A, B and C wait in
// that order, A's queue serves the channel and its spare list reads C, B.
void SleepqAdd(const void* wchan, Pthread* td) {
    ASSERT_MSG(td->sleepqueue != nullptr, "Thread queued twice");
    SleepQueue* sq = SleepqLookup(wchan);
    SleepQueue* own = td->sleepqueue;
    if (!sq) {
        auto& chain = ChainOf(wchan);
        own->next = chain.head;
        own->prev = nullptr;
        if (chain.head) {
            chain.head->prev = own;
        }
        chain.head = own;
        own->wchan = wchan;
        sq = own;
    } else {
        own->next = sq->spare;
        own->prev = nullptr;
        sq->spare = own;
    }
    td->sleepqueue = nullptr;
    td->wchan = wchan;
    td->sleepq_next = nullptr;
    td->sleepq_prev = sq->tail;
    if (sq->tail) {
        sq->tail->sleepq_next = td;
    } else {
        sq->head = td;
    }
    sq->tail = td;
    ++sq->count;
}

bool SleepqRemove(SleepQueue* sq, Pthread* td) {
    ASSERT_MSG(sq != nullptr, "Cannot remove a thread from a null sleep queue");
    ASSERT_MSG(SleepqContains(sq, td), "Thread is missing from its sleep queue");
    UnlinkBlocked(sq, td);
    td->wchan = nullptr;
    if (sq->count == 0) {
        // The chain is derived from sq->wchan, so unlinking has to come before that field is
        // cleared.
        UnlinkFromChain(ChainOf(sq->wchan), sq);
        sq->wchan = nullptr;
        td->sleepqueue = sq;
        return false;
    }
    // The thread may get back a different queue from the one it lent; the serving queue stays
    // because others still wait on it.
    SleepQueue* spare = PopSpare(sq);
    ASSERT_MSG(spare != nullptr, "Sleep queue free list is empty while waiters remain");
    td->sleepqueue = spare;
    return true;
}

void SleepqRemoveAll(SleepQueue* sq, void (*wake)(Pthread*, void*), void* arg) {
    if (sq->count == 0) {
        return;
    }
    UnlinkFromChain(ChainOf(sq->wchan), sq);
    sq->wchan = nullptr;
    Pthread* td = sq->head;
    bool first = true;
    while (td) {
        // Saved first because the links are cleared below.
        Pthread* next = td->sleepq_next;
        wake(td, arg);
        td->sleepq_next = nullptr;
        td->sleepq_prev = nullptr;
        // The first thread takes the serving queue and each later one a spare, so the spares run
        // out exactly with the waiters.
        td->sleepqueue = first ? sq : PopSpare(sq);
        ASSERT_MSG(td->sleepqueue != nullptr,
                   "Sleep queue free list is empty while waiters remain");
        td->wchan = nullptr;
        first = false;
        td = next;
    }
    sq->head = nullptr;
    sq->tail = nullptr;
    sq->count = 0;
    sq->spare = nullptr;
}

void FlushDeferredWakes(Pthread* td) {
    for (s32 i = 0; i < td->nwaiter_defer; ++i) {
        if (Semaphore* sema = std::exchange(td->defer_waiters[i], nullptr)) {
            sema->release();
        }
    }
    td->nwaiter_defer = 0;
}

void DeferWake(Pthread* td, Semaphore* sema) {
    if (td->nwaiter_defer >= MaxDeferredWakes) {
        FlushDeferredWakes(td);
    }
    // After a flush the index is 0 again, so the new entry goes into the first slot.
    td->defer_waiters[td->nwaiter_defer++] = sema;
}

// The 51st entry first posts the 50 held ones. The last partial batch stays unposted until the
// caller runs Flush.
void CondWakeBatch::Add(Semaphore* sema) {
    if (count >= static_cast<s32>(waiters.size())) {
        Flush();
    }
    waiters[count++] = sema;
}

void CondWakeBatch::Flush() {
    for (s32 i = 0; i < count; ++i) {
        waiters[i]->release();
    }
    count = 0;
}

bool ThreadSleep(Pthread* td, const OrbisKernelTimespec* timeout, u64 usec, s32 clock_id) {
    td->will_sleep = false;
    // Post these before blocking; otherwise the threads they are meant for would stay asleep for
    // as long as this one does.
    FlushDeferredWakes(td);
    if (!timeout) {
        td->wake_sema.acquire();
        return true;
    }
    if (timeout == RelativeTimeout) {
        // The cap is INT64_MAX / 1000, so converting to nanoseconds cannot overflow.
        const u64 us = std::min<u64>(usec, 9'223'372'036'854'775ULL);
        return td->wake_sema.try_acquire_for_ns(static_cast<s64>(us) * 1000);
    }
    OrbisKernelTimespec now{};
    if (ClockGettime(clock_id, &now) != 0) {
        return false;
    }
    const s64 ns = NsUntil(*timeout, now);
    // With the deadline already past, a wake-up posted earlier is still consumed and reported as
    // true.
    return ns > 0 ? td->wake_sema.try_acquire_for_ns(ns) : td->wake_sema.try_acquire();
}

} // namespace Libraries::Kernel
