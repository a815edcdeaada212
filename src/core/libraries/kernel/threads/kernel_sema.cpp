// Kernel semaphores. Each live id holds a reference-counted record: a waiter keeps its own
// reference for the whole wait, so a semaphore deleted under its waiters keeps its record and
// lock until every woken waiter has read its outcome, even when the id is handed out again
// meanwhile. Every waiter sleeps on a host semaphore of its own and reads its outcome under the
// record's lock once woken.
#include "core/libraries/kernel/threads/kernel_sema.h"

#include "common/logging/log.h"
#include "common/slot_vector.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/sync/semaphore.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/threads/sce_wrap.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <system_error>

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

struct KernelSema {
    std::mutex lock;
    std::list<KernelSemaWaiter*> waiters;
    std::string name;
    s32 count = 0;
    s32 max_count = 0;
    s32 init_count = 0;
    bool fifo = false;
};

/// One table slot. Its size makes a 2 MiB step hold 13797 ids.
struct KernelSemaSlot {
    std::shared_ptr<KernelSema> sema;
    u8 reserved[152 - sizeof(std::shared_ptr<KernelSema>)];
};
static_assert(sizeof(KernelSemaSlot) == 152);
static_assert(Common::SlotVector<KernelSemaSlot>::ChunkSize / sizeof(KernelSemaSlot) * 5 ==
              KernelSemaCapacity);

class KernelSemaTable {
public:
    static KernelSemaTable& Instance() {
        static auto* table = new KernelSemaTable();
        return *table;
    }

    void Reset() {
        std::unique_lock lock{table_lock};
        slots = std::make_unique<Common::SlotVector<KernelSemaSlot>>(5);
        live = 0;
    }

    /// The new id, or -1 when the table is full.
    s32 Insert(std::shared_ptr<KernelSema> sema) {
        std::unique_lock lock{table_lock};
        if (live >= KernelSemaCapacity) {
            return -1;
        }
        ++live;
        return static_cast<s32>(slots->Insert(KernelSemaSlot{std::move(sema), {}}).index);
    }

    std::shared_ptr<KernelSema> Find(s32 id) {
        std::shared_lock lock{table_lock};
        if (id < 0 || !slots->IsValid(static_cast<u32>(id))) {
            return nullptr;
        }
        return (*slots)[static_cast<u32>(id)].sema;
    }

    void Erase(s32 id) {
        std::unique_lock lock{table_lock};
        if (id >= 0 && slots->IsValid(static_cast<u32>(id))) {
            slots->Erase(static_cast<u32>(id));
            --live;
        }
    }

private:
    KernelSemaTable() { Reset(); }

    std::shared_mutex table_lock;
    std::unique_ptr<Common::SlotVector<KernelSemaSlot>> slots;
    u32 live = 0;
};

/// Runs a body that may meet a host lock error, which becomes its kernel status.
template <typename Body>
s32 Guarded(const char* function, Body body) {
    return CatchHostLockErrors(function, body, &ErrnoToStatus);
}

bool BadNeed(const KernelSema& sema, s32 need) {
    return need <= 0 || need > sema.max_count;
}

s32 sceKernelCreateSema(s32* id, const char* name, u32 attr, s32 init, s32 max, const void*) {
    if (!id || !name || attr >= 3 || init < 0 || max <= 0 || init > max) {
        LOG_ERROR(Lib_Kernel, "Semaphore creation parameters are invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return Guarded("sceKernelCreateSema", [&] {
        auto sema = std::make_shared<KernelSema>();
        sema->name = Core::CopyGuestString(name, MaxNameLength).text;
        sema->count = init;
        sema->max_count = max;
        sema->init_count = init;
        sema->fifo = attr == 1;
        const s32 new_id = KernelSemaTable::Instance().Insert(std::move(sema));
        if (new_id < 0) {
            LOG_ERROR(Lib_Kernel, "Semaphore table full ({} semaphores)", KernelSemaCapacity);
            return ORBIS_KERNEL_ERROR_ENOMEM;
        }
        *id = new_id;
        return 0;
    });
}

s32 sceKernelWaitSema(s32 id, s32 need, u32* timeout) {
    const auto sema = KernelSemaTable::Instance().Find(id);
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelWaitSema", [&] {
        std::unique_lock lock{sema->lock};
        if (BadNeed(*sema, need)) {
            return ORBIS_KERNEL_ERROR_EINVAL;
        }
        if (sema->count >= need) {
            sema->count -= need;
            return 0;
        }
        if (timeout && *timeout == 0) {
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
        lock.unlock();
        const s64 start = MonotonicNs();
        if (timeout) {
            waiter.wake.try_acquire_for_ns(static_cast<s64>(*timeout) * 1000);
        } else {
            waiter.wake.acquire();
        }
        lock.lock();
        if (timeout) {
            if (waiter.signalled) {
                const s64 spent_us = (MonotonicNs() - start) / 1000;
                *timeout = static_cast<u32>(std::max<s64>(0, s64{*timeout} - spent_us));
            } else {
                *timeout = 0;
            }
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
        return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    });
}

s32 sceKernelSignalSema(s32 id, s32 n) {
    const auto sema = KernelSemaTable::Instance().Find(id);
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelSignalSema", [&] {
        std::scoped_lock lock{sema->lock};
        if (n < 0 || s64{sema->count} + n > sema->max_count) {
            return ORBIS_KERNEL_ERROR_EINVAL;
        }
        sema->count += n;
        for (auto it = sema->waiters.begin(); it != sema->waiters.end();) {
            KernelSemaWaiter* waiter = *it;
            if (waiter->needed > sema->count) {
                ++it;
                continue;
            }
            it = sema->waiters.erase(it);
            sema->count -= waiter->needed;
            waiter->signalled = true;
            waiter->wake.release();
        }
        return 0;
    });
}

s32 sceKernelPollSema(s32 id, s32 need) {
    const auto sema = KernelSemaTable::Instance().Find(id);
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelPollSema", [&] {
        std::scoped_lock lock{sema->lock};
        if (BadNeed(*sema, need)) {
            return ORBIS_KERNEL_ERROR_EINVAL;
        }
        if (sema->count < need) {
            return ORBIS_KERNEL_ERROR_EBUSY;
        }
        sema->count -= need;
        return 0;
    });
}

s32 sceKernelCancelSema(s32 id, s32 n, s32* waiters) {
    const auto sema = KernelSemaTable::Instance().Find(id);
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelCancelSema", [&] {
        std::scoped_lock lock{sema->lock};
        if (waiters) {
            *waiters = static_cast<s32>(sema->waiters.size());
        }
        for (KernelSemaWaiter* waiter : sema->waiters) {
            waiter->cancelled = true;
            waiter->wake.release();
        }
        sema->waiters.clear();
        sema->count = n < 0 ? sema->init_count : n;
        return 0;
    });
}

s32 sceKernelDeleteSema(s32 id) {
    const auto sema = KernelSemaTable::Instance().Find(id);
    if (!sema) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelDeleteSema", [&] {
        {
            std::scoped_lock lock{sema->lock};
            for (KernelSemaWaiter* waiter : sema->waiters) {
                waiter->deleted = true;
                waiter->wake.release();
            }
            sema->waiters.clear();
        }
        KernelSemaTable::Instance().Erase(id);
        return 0;
    });
}

} // namespace

s32 KernelSemaWaiters(s32 id) {
    const auto sema = KernelSemaTable::Instance().Find(id);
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
