// Kernel semaphores. A live id names a record in a table read without a lock. The record's
// state word holds its count, whether threads wait on it and which id it serves: a wait or
// signal that needs no one woken is one compare-exchange on that word and takes no lock. Every
// other call (a sleep, a wake, cancel, delete, an error) takes a reference and the record's own
// lock. Records are never freed, only used again once no reference is left, so a call that read
// a record from the table just before its semaphore was deleted still finds a record there:
// its compare-exchange fails on the changed state word, and the call takes the long way. A
// waiter keeps its reference for the whole wait, so a semaphore deleted under its waiters keeps
// its record until every woken waiter has read its outcome, even when the id is handed out again
// meanwhile. Every waiter sleeps on a host semaphore of its own and reads its outcome under the
// record's lock once woken.
#include "core/libraries/kernel/threads/kernel_sema.h"

#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/sync/semaphore.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/threads/sce_wrap.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace Libraries::Kernel {

namespace {

constexpr std::size_t MaxNameLength = 32;

struct KernelSemaWaiter {
    Semaphore wake{1};
    s32 priority = 0;
    s32 needed = 0;
    std::string thread_name;
    bool signalled = false;
    bool deleted = false;
    bool cancelled = false;
};

/// The state word: count in bits 0-31, "threads wait" in bit 32, a use number in bits 33-46
/// (so a record used again never matches a word read before) and the id served + 1 in bits
/// 47-63 (0 while no live id names the record).
namespace State {
constexpr u64 CountMask = 0xFFFF'FFFFull;
constexpr u64 Waiting = u64{1} << 32;
constexpr int UseShift = 33;
constexpr u64 UseMask = 0x3FFFull;
constexpr int OwnerShift = 47;
static_assert(KernelSemaCapacity + 1 < (u64{1} << (64 - OwnerShift)));

constexpr s32 Count(u64 word) {
    return static_cast<s32>(word & CountMask);
}
constexpr u64 WithCount(u64 word, s32 count) {
    return (word & ~CountMask) | static_cast<u32>(count);
}
constexpr bool Serves(u64 word, s32 id) {
    return (word >> OwnerShift) == static_cast<u64>(id) + 1;
}
} // namespace State

struct KernelSema {
    std::atomic<u64> state{0};
    /// One for the table while an id names the record, one for each call on its long way.
    std::atomic<u32> refs{0};
    /// The highest use number so far; the record's next use takes the one after it.
    u64 uses = 0;
    std::mutex lock; ///< the waiter list and the waiting bit of the state word
    std::list<KernelSemaWaiter*> waiters;
    std::string name;
    std::atomic<s32> max_count{0};
    s32 init_count = 0;
    bool fifo = false;
    KernelSema* next_free = nullptr;
};

class KernelSemaTable {
public:
    static KernelSemaTable& Instance() {
        static auto* table = new KernelSemaTable();
        return *table;
    }

    /// Every id ends (its record stops serving it); fresh ids start at 0 again.
    void Reset() {
        std::scoped_lock lock{table_lock};
        for (u32 id = 0; id < KernelSemaCapacity; ++id) {
            if (KernelSema* sema = slots[id].exchange(nullptr, std::memory_order_acq_rel)) {
                Retire(*sema);
                Unref(sema);
            }
        }
        free_ids.clear();
        next_id = 0;
        live = 0;
    }

    /// The new id of a record made from the arguments, or -1 when the table is full.
    s32 Insert(std::string name, s32 init, s32 max, bool fifo) {
        std::scoped_lock lock{table_lock};
        if (live >= KernelSemaCapacity) {
            return -1;
        }
        ++live;
        u32 id = 0;
        if (!free_ids.empty()) {
            id = free_ids.back(); // the id freed last goes out first
            free_ids.pop_back();
        } else {
            id = next_id++;
        }
        KernelSema* sema = TakeRecord();
        sema->name = std::move(name);
        sema->max_count.store(max, std::memory_order_relaxed);
        sema->init_count = init;
        sema->fifo = fifo;
        sema->uses = (sema->uses + 1) & State::UseMask;
        sema->refs.store(1, std::memory_order_relaxed);
        sema->state.store((static_cast<u64>(id) + 1) << State::OwnerShift |
                              sema->uses << State::UseShift | static_cast<u32>(init),
                          std::memory_order_release);
        slots[id].store(sema, std::memory_order_release);
        return static_cast<s32>(id);
    }

    /// The record an id names now (no reference taken), or null.
    KernelSema* Peek(s32 id) const {
        if (id < 0 || static_cast<u32>(id) >= KernelSemaCapacity) {
            return nullptr;
        }
        return slots[id].load(std::memory_order_acquire);
    }

    /// The record an id names, with a reference the caller gives back with Unref; null for an
    /// id that names none.
    KernelSema* Ref(s32 id) {
        KernelSema* sema = Peek(id);
        if (!sema) {
            return nullptr;
        }
        u32 refs = sema->refs.load(std::memory_order_relaxed);
        do {
            if (refs == 0) {
                return nullptr; // gone back to the free records
            }
        } while (!sema->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire));
        if (!State::Serves(sema->state.load(std::memory_order_acquire), id)) {
            Unref(sema);
            return nullptr;
        }
        return sema;
    }

    void Unref(KernelSema* sema) {
        if (sema->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::scoped_lock lock{free_lock};
            sema->next_free = free_records;
            free_records = sema;
        }
    }

    /// Ends the id that the record (held with a reference) serves; the caller holds its lock.
    void Erase(s32 id, KernelSema& sema) {
        Retire(sema);
        std::scoped_lock lock{table_lock};
        if (slots[id].load(std::memory_order_relaxed) == &sema) {
            slots[id].store(nullptr, std::memory_order_release);
            free_ids.push_back(static_cast<u32>(id));
            --live;
            Unref(&sema); // the table's reference; the caller still holds its own
        }
    }

private:
    KernelSemaTable() : slots{std::make_unique<std::atomic<KernelSema*>[]>(KernelSemaCapacity)} {}

    /// Stops the record serving its id: every later exchange on a word read before fails.
    static void Retire(KernelSema& sema) {
        u64 word = sema.state.load(std::memory_order_relaxed);
        while (!sema.state.compare_exchange_weak(
            word, word & ~(~u64{0} << State::OwnerShift), std::memory_order_acq_rel)) {
        }
    }

    KernelSema* TakeRecord() {
        {
            std::scoped_lock lock{free_lock};
            if (KernelSema* sema = free_records) {
                free_records = sema->next_free;
                return sema;
            }
        }
        return new KernelSema(); // never freed: a late reader may still look at it
    }

    std::mutex table_lock; ///< ids and inserts; never held by a wait or signal
    std::unique_ptr<std::atomic<KernelSema*>[]> slots;
    std::vector<u32> free_ids;
    u32 next_id = 0;
    u32 live = 0;
    std::mutex free_lock;
    KernelSema* free_records = nullptr;
};

/// A reference to the record an id names, given back at the end of the scope.
class SemaRef {
public:
    explicit SemaRef(s32 id) : sema{KernelSemaTable::Instance().Ref(id)} {}
    ~SemaRef() {
        if (sema) {
            KernelSemaTable::Instance().Unref(sema);
        }
    }
    SemaRef(const SemaRef&) = delete;
    SemaRef& operator=(const SemaRef&) = delete;
    KernelSema* operator->() const { return sema; }
    KernelSema& operator*() const { return *sema; }
    explicit operator bool() const { return sema != nullptr; }

private:
    KernelSema* sema;
};

/// Runs a body that may meet a host lock error, which becomes its kernel status.
template <typename Body>
s32 Guarded(const char* function, Body body) {
    return CatchHostLockErrors(function, body, &ErrnoToStatus);
}

bool BadNeed(const KernelSema& sema, s32 need) {
    return need <= 0 || need > sema.max_count.load(std::memory_order_relaxed);
}

/// Takes need units when the count holds them, without a lock: true when taken. False when the
/// count is short or the record no longer serves the id (the caller then takes the long way).
bool TryTake(KernelSema& sema, s32 id, s32 need) {
    u64 word = sema.state.load(std::memory_order_acquire);
    while (State::Serves(word, id) && need > 0 && State::Count(word) >= need) {
        if (sema.state.compare_exchange_weak(word, State::WithCount(word, State::Count(word) - need),
                                             std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

/// Takes need units under the record's lock; a lock-free take may run beside it.
bool TakeLocked(KernelSema& sema, s32 need) {
    u64 word = sema.state.load(std::memory_order_acquire);
    while (State::Count(word) >= need) {
        if (sema.state.compare_exchange_weak(word, State::WithCount(word, State::Count(word) - need),
                                             std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

/// Sets the waiting bit to match the list, under the record's lock.
void UpdateWaiting(KernelSema& sema) {
    u64 word = sema.state.load(std::memory_order_acquire);
    for (;;) {
        const u64 want =
            sema.waiters.empty() ? (word & ~State::Waiting) : (word | State::Waiting);
        if (want == word ||
            sema.state.compare_exchange_weak(word, want, std::memory_order_acq_rel)) {
            return;
        }
    }
}

s32 sceKernelCreateSema(s32* id, const char* name, u32 attr, s32 init, s32 max, const void*) {
    if (!id || !name || attr >= 3 || init < 0 || max <= 0 || init > max) {
        LOG_ERROR(Lib_Kernel, "Semaphore creation parameters are invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return Guarded("sceKernelCreateSema", [&] {
        const s32 new_id = KernelSemaTable::Instance().Insert(
            Core::CopyGuestString(name, MaxNameLength).text, init, max, attr == 1);
        if (new_id < 0) {
            LOG_ERROR(Lib_Kernel, "Semaphore table full ({} semaphores)", KernelSemaCapacity);
            return ORBIS_KERNEL_ERROR_ENOMEM;
        }
        if (!Core::WriteGuestRecord(id, new_id)) {
            // The game never learnt the id: end it again rather than leave it taken for good.
            const SemaRef made{new_id};
            std::scoped_lock lock{made->lock};
            KernelSemaTable::Instance().Erase(new_id, *made);
            return ORBIS_KERNEL_ERROR_EFAULT;
        }
        return 0;
    });
}

s32 sceKernelWaitSema(s32 id, s32 need, u32* timeout) {
    if (KernelSema* peek = KernelSemaTable::Instance().Peek(id); peek && TryTake(*peek, id, need)) {
        return 0;
    }
    // The time left is read before the lock and written back after it.
    u32 time_left = 0;
    if (timeout && !Core::ReadGuestRecord(timeout, time_left)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const SemaRef sema{id};
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    bool write_back = false;
    const s32 ret = Guarded("sceKernelWaitSema", [&] {
        std::unique_lock lock{sema->lock};
        if (!State::Serves(sema->state.load(std::memory_order_acquire), id)) {
            return ORBIS_KERNEL_ERROR_ESRCH; // deleted since the lookup: no one would wake it
        }
        if (BadNeed(*sema, need)) {
            return ORBIS_KERNEL_ERROR_EINVAL;
        }
        if (TakeLocked(*sema, need)) {
            return 0;
        }
        if (timeout && time_left == 0) {
            return ORBIS_KERNEL_ERROR_ETIMEDOUT;
        }
        KernelSemaWaiter waiter;
        Pthread* td = GetCurrentThread();
        waiter.needed = need;
        waiter.priority = !sema->fifo && td ? td->attr.prio : 0;
        waiter.thread_name = td ? td->name : std::string{};
        if (sema->fifo) {
            sema->waiters.push_back(&waiter);
        } else {
            // Lower values are more urgent; equal values keep arrival order.
            const auto later = std::find_if(
                sema->waiters.begin(), sema->waiters.end(),
                [&](const KernelSemaWaiter* w) { return w->priority > waiter.priority; });
            sema->waiters.insert(later, &waiter);
        }
        UpdateWaiting(*sema);
        // A signal that came between the take above and the bit found no one to wake.
        if (TakeLocked(*sema, need)) {
            sema->waiters.remove(&waiter);
            UpdateWaiting(*sema);
            return 0;
        }
        lock.unlock();
        const s64 start = MonotonicNs();
        if (timeout) {
            waiter.wake.try_acquire_for_ns(static_cast<s64>(time_left) * 1000);
        } else {
            waiter.wake.acquire();
        }
        lock.lock();
        if (timeout) {
            if (waiter.signalled) {
                const s64 spent_us = (MonotonicNs() - start) / 1000;
                time_left = static_cast<u32>(std::max<s64>(0, s64{time_left} - spent_us));
            } else {
                time_left = 0;
            }
            write_back = true;
        }
        if (waiter.signalled) {
            return 0;
        }
        if (waiter.deleted) {
            return ORBIS_KERNEL_ERROR_EACCES;
        }
        if (waiter.cancelled) {
            return ORBIS_KERNEL_ERROR_ECANCELED;
        }
        sema->waiters.remove(&waiter);
        UpdateWaiting(*sema);
        return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    });
    if (write_back && !Core::WriteGuestRecord(timeout, time_left)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ret;
}

s32 sceKernelSignalSema(s32 id, s32 n) {
    if (KernelSema* peek = KernelSemaTable::Instance().Peek(id); peek && n >= 0) {
        // Nobody to wake: one exchange. The maximum read between the two state reads belongs
        // to the record's use that the exchange proves unchanged.
        u64 word = peek->state.load(std::memory_order_acquire);
        while (State::Serves(word, id) && !(word & State::Waiting) &&
               s64{State::Count(word)} + n <= peek->max_count.load(std::memory_order_relaxed)) {
            if (peek->state.compare_exchange_weak(
                    word, State::WithCount(word, State::Count(word) + n),
                    std::memory_order_acq_rel)) {
                return 0;
            }
        }
    }
    const SemaRef sema{id};
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelSignalSema", [&] {
        std::scoped_lock lock{sema->lock};
        u64 word = sema->state.load(std::memory_order_acquire);
        do {
            if (n < 0 || s64{State::Count(word)} + n > sema->max_count.load()) {
                return ORBIS_KERNEL_ERROR_EINVAL;
            }
        } while (!sema->state.compare_exchange_weak(
            word, State::WithCount(word, State::Count(word) + n), std::memory_order_acq_rel));
        for (auto it = sema->waiters.begin(); it != sema->waiters.end();) {
            KernelSemaWaiter* waiter = *it;
            if (!TakeLocked(*sema, waiter->needed)) {
                ++it;
                continue;
            }
            it = sema->waiters.erase(it);
            waiter->signalled = true;
            waiter->wake.release();
        }
        UpdateWaiting(*sema);
        return 0;
    });
}

s32 sceKernelPollSema(s32 id, s32 need) {
    if (KernelSema* peek = KernelSemaTable::Instance().Peek(id); peek && TryTake(*peek, id, need)) {
        return 0;
    }
    const SemaRef sema{id};
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelPollSema", [&] {
        std::scoped_lock lock{sema->lock};
        if (BadNeed(*sema, need)) {
            return ORBIS_KERNEL_ERROR_EINVAL;
        }
        return TakeLocked(*sema, need) ? 0 : ORBIS_KERNEL_ERROR_EBUSY;
    });
}

s32 sceKernelCancelSema(s32 id, s32 n, s32* waiters) {
    const SemaRef sema{id};
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    s32 woken = 0;
    const s32 ret = Guarded("sceKernelCancelSema", [&] {
        std::scoped_lock lock{sema->lock};
        woken = static_cast<s32>(sema->waiters.size());
        for (KernelSemaWaiter* waiter : sema->waiters) {
            waiter->cancelled = true;
            waiter->wake.release();
        }
        sema->waiters.clear();
        const s32 count = n < 0 ? sema->init_count : n;
        u64 word = sema->state.load(std::memory_order_acquire);
        while (!sema->state.compare_exchange_weak(
            word, State::WithCount(word, count) & ~State::Waiting, std::memory_order_acq_rel)) {
        }
        return 0;
    });
    if (ret == 0 && waiters && !Core::WriteGuestRecord(waiters, woken)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ret;
}

s32 sceKernelDeleteSema(s32 id) {
    const SemaRef sema{id};
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelDeleteSema", [&] {
        std::scoped_lock lock{sema->lock};
        if (!State::Serves(sema->state.load(std::memory_order_acquire), id)) {
            return ORBIS_KERNEL_ERROR_ESRCH; // another delete came first
        }
        for (KernelSemaWaiter* waiter : sema->waiters) {
            waiter->deleted = true;
            waiter->wake.release();
        }
        sema->waiters.clear();
        KernelSemaTable::Instance().Erase(id, *sema);
        return 0;
    });
}

} // namespace

s32 KernelSemaWaiters(s32 id) {
    const SemaRef sema{id};
    if (!sema) {
        return -1;
    }
    std::scoped_lock lock{sema->lock};
    return static_cast<s32>(sema->waiters.size());
}

void RegisterKernelSema(Core::Loader::SymbolsResolver* sym) {
    KernelSemaTable::Instance().Reset();
    static const Export Kernel[] = {
        LIB_FUNCTION(sceKernelCreateSema), LIB_FUNCTION(sceKernelWaitSema),
        LIB_FUNCTION(sceKernelSignalSema), LIB_FUNCTION(sceKernelPollSema),
        LIB_FUNCTION(sceKernelCancelSema), LIB_FUNCTION(sceKernelDeleteSema),
    };
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
