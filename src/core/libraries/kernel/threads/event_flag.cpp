// Event flags. One host mutex per flag serialises the pattern, the waiter list and the flags
// of every record; each waiter sleeps on its own host condition variable and is woken
// individually by set, cancel or delete. Records already released are not tested again by a
// later set, and priority order serves lower priority values first.
#include "core/libraries/kernel/threads/event_flag.h"

#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/threads/handle_arena.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/threads/sce_wrap.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

namespace Libraries::Kernel {

// The record of one blocked call. The waiting thread fills in the request, and whoever ends the
// wait fills in the outcome, both while holding the flag's lock. The record must stay in place
// until Leave has taken it off the list, because the list holds its raw address.
struct EventFlagWaiter {
    std::condition_variable wake;
    u64 bits = 0;
    u32 wait_mode = 0;
    u32 clear_mode = 0;
    // What the ended wait reports: for a set, the pattern before this waiter's own clearing; for a
    // cancel, the pattern the canceller supplied; for a delete, 0.
    u64 result = 0;
    bool released = false;
    bool cancelled = false;
    bool deleted = false;
    s32 priority = 0;

    // True once some other thread has ended the wait. The record can still be on the list then,
    // until its own thread runs again and leaves.
    bool Ended() const { return released || cancelled || deleted; }
};

namespace {

// The wait mode sits in the low four bits and the clear mode in the next four, so 0x21 waits for
// all bits and then clears just those bits.
constexpr u32 WaitAnd = 0x01;
constexpr u32 WaitOr = 0x02;
constexpr u32 ClearAll = 0x10;
constexpr u32 ClearPattern = 0x20;
// Counted without the terminator.
constexpr std::size_t MaxNameLength = 31;

using FlagArena = HandleArena<EventFlag, 0x45564E46>; // "EVNF"

// With pattern 0b0110 and bits 0b0011, the "and" test fails because bit 0 is missing, while the
// "or" test passes on bit 1.
bool Satisfied(u64 pattern, u64 bits, u32 wait_mode) {
    return wait_mode == WaitAnd ? (pattern & bits) == bits : (pattern & bits) != 0;
}

// With pattern 0b0111 and bits 0b0011, ClearAll leaves 0 and ClearPattern leaves 0b0100. A mode of
// 0 leaves the pattern alone.
void ApplyClear(u64& pattern, u64 bits, u32 clear_mode) {
    if (clear_mode == ClearAll) {
        pattern = 0;
    } else if (clear_mode == ClearPattern) {
        pattern &= ~bits;
    }
}

/// Takes the record off the list, waking a deleting thread when it was the last.
void Leave(EventFlag& flag, EventFlagWaiter* waiter) {
    flag.waiters.remove(waiter);
    if (flag.deleted && flag.waiters.empty()) {
        flag.all_left.notify_all();
    }
}

template <typename Body>
s32 Guarded(const char* function, Body body) {
    return CatchHostLockErrors(function, body, &ErrnoToStatus);
}

/// The wait itself, on host copies of the game's records: result is set when the call reports a
/// pattern, and timeout (null for none) is zeroed when a timed wait runs out.
s32 CommonWait(EventFlag& flag, u64 bits, u32 wait_mode, u32 clear_mode,
               std::optional<u64>& result, u32* timeout) {
    std::unique_lock lock{flag.lock};
    if (flag.deleted) {
        return ORBIS_KERNEL_ERROR_EACCES;
    }
    // A flag made without the 0x20 attribute takes one waiter at a time. This is tested before the
    // pattern, so a second caller is refused even if its bits are already set.
    if (!flag.several_waiters && !flag.waiters.empty()) {
        return ORBIS_KERNEL_ERROR_EPERM;
    }
    // The pattern is copied before it is cleared, so the caller sees the bits that satisfied it.
    if (Satisfied(flag.pattern, bits, wait_mode)) {
        result = flag.pattern;
        ApplyClear(flag.pattern, bits, clear_mode);
        return 0;
    }
    // A zero time limit never queues a record. sceKernelPollEventFlag relies on this to test the
    // flag without blocking.
    if (timeout && *timeout == 0) {
        result = flag.pattern;
        return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    }
    EventFlagWaiter waiter;
    waiter.bits = bits;
    waiter.wait_mode = wait_mode;
    waiter.clear_mode = clear_mode;
    Pthread* td = GetCurrentThread();
    // The priority is read once, here; a change made during the wait does not move the record.
    waiter.priority = td ? td->attr.prio : 0;
    if (flag.priority_order) {
        // Inserting before the first strictly larger value keeps equal priorities in arrival
        // order: with 100, 200 and 300 queued, a new 200 goes just before the 300.
        const auto later =
            std::find_if(flag.waiters.begin(), flag.waiters.end(),
                         [&](const EventFlagWaiter* w) { return w->priority > waiter.priority; });
        flag.waiters.insert(later, &waiter);
    } else {
        flag.waiters.push_back(&waiter);
    }

    if (!timeout) {
        waiter.wake.wait(lock, [&] { return waiter.Ended(); });
    } else {
        using namespace std::chrono;
        // The deadline is fixed once on the steady clock, so early wakes do not lengthen the wait
        // and changes to the wall clock do not affect it.
        const auto deadline = steady_clock::now() + microseconds(*timeout);
        constexpr auto MaxStep = milliseconds(86'400'000);
        // The outcome is tested before the clock, so a waiter released just as its time runs out
        // still reports the release.
        while (!waiter.Ended()) {
            const auto now = steady_clock::now();
            if (now >= deadline) {
                Leave(flag, &waiter);
                result = flag.pattern;
                *timeout = 0;
                return ORBIS_KERNEL_ERROR_ETIMEDOUT;
            }
            // Rounding up avoids a zero-length step: 0.4 ms left becomes a 1 ms wait instead of a
            // busy loop.
            const auto step = std::min<nanoseconds>(ceil<milliseconds>(deadline - now), MaxStep);
            waiter.wake.wait_for(lock, step);
        }
    }
    Leave(flag, &waiter);
    result = waiter.result;
    // A waiter cancelled and then deleted before it could run reports the cancellation.
    if (waiter.cancelled) {
        return ORBIS_KERNEL_ERROR_ECANCELED;
    }
    if (waiter.deleted) {
        return ORBIS_KERNEL_ERROR_EACCES;
    }
    return 0;
}

// Zero bits are refused because an "and" wait on them would succeed at once and an "or" wait could
// never succeed. Naming both wait modes (0x03) or both clear modes (0x30) is refused too. Bits
// above the low eight are not looked at.
s32 CheckWaitArgs(u64 bits, u32 wait_mode) {
    const u32 mode = wait_mode & 0x0F;
    const u32 clear = wait_mode & 0xF0;
    if (bits == 0 || (mode != WaitAnd && mode != WaitOr) ||
        (clear != 0 && clear != ClearAll && clear != ClearPattern)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return 0;
}

s32 sceKernelCreateEventFlag(EventFlag** handle, const char* name, u32 attr, u64 pattern,
                             const void* options) {
    if (!handle || !name || attr > 0x22 || options) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const auto text = Core::CopyGuestString(name, MaxNameLength + 1);
    if (text.status == Core::GuestStringStatus::Fault) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (text.status == Core::GuestStringStatus::TooLong || text.text.size() > MaxNameLength) {
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    // Queue values 0 and 1 both give arrival order; only 2 gives priority order.
    const u32 queue = attr & 0x0F;
    if (queue > 2) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    EventFlag* flag = FlagArena::Instance().New();
    if (!flag) {
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    flag->name = text.text;
    flag->several_waiters = (attr & 0x30) == 0x20;
    flag->priority_order = queue == 2;
    flag->pattern = pattern;
    *handle = flag;
    return 0;
}

s32 sceKernelDeleteEventFlag(EventFlag* handle) {
    EventFlag* flag = FindEventFlag(handle);
    if (!flag) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelDeleteEventFlag", [&] {
        {
            std::unique_lock lock{flag->lock};
            if (flag->deleted) {
                return ORBIS_KERNEL_ERROR_ESRCH;
            }
            // Set before the lock is given up, so a wait or a second delete that gets the lock
            // from here on is turned away.
            flag->deleted = true;
            for (EventFlagWaiter* waiter : flag->waiters) {
                waiter->deleted = true;
                waiter->result = 0;
                waiter->wake.notify_one();
            }
            // The wait gives up the lock, which the woken threads need in order to take their
            // records off the list. The last one out notifies. With no waiters it returns at once.
            flag->all_left.wait(lock, [&] { return flag->waiters.empty(); });
        }
        // Done outside the block above, so the flag's mutex is no longer held when the flag goes
        // away.
        FlagArena::Instance().Delete(flag);
        return 0;
    });
}

s32 sceKernelOpenEventFlag() {
    LOG_ERROR(Kernel_Event, "(STUBBED) called");
    return 0;
}

s32 sceKernelCloseEventFlag() {
    LOG_ERROR(Kernel_Event, "(STUBBED) called");
    return 0;
}

s32 sceKernelSetEventFlag(EventFlag* handle, u64 bits) {
    EventFlag* flag = FindEventFlag(handle);
    if (!flag) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return Guarded("sceKernelSetEventFlag", [&] {
        std::scoped_lock lock{flag->lock};
        flag->pattern |= bits;
        // Waiters are served in list order, and one waiter's clearing is seen by the next. Setting
        // 0x3 on an empty pattern for two "or" waiters on 0x1, the first using ClearPattern,
        // releases the first with result 0x3 and leaves 0x2, so the second sleeps on.
        for (EventFlagWaiter* waiter : flag->waiters) {
            if (waiter->Ended() || !Satisfied(flag->pattern, waiter->bits, waiter->wait_mode)) {
                continue;
            }
            waiter->result = flag->pattern;
            ApplyClear(flag->pattern, waiter->bits, waiter->clear_mode);
            waiter->released = true;
            waiter->wake.notify_one();
        }
        return 0;
    });
}

s32 sceKernelClearEventFlag(EventFlag* handle, u64 bits) {
    EventFlag* flag = FindEventFlag(handle);
    if (!flag) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    LOG_DEBUG(Kernel_Event, "called");
    return Guarded("sceKernelClearEventFlag", [&] {
        std::scoped_lock lock{flag->lock};
        // The argument names the bits to keep, not those to drop: pattern 0b0111 with bits 0b0101
        // becomes 0b0101. No waiter needs testing, since removing bits cannot satisfy a wait.
        flag->pattern &= bits;
        return 0;
    });
}

s32 sceKernelCancelEventFlag(EventFlag* handle, u64 pattern, s32* count) {
    LOG_DEBUG(Kernel_Event, "called");
    EventFlag* flag = FindEventFlag(handle);
    if (!flag) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    s32 woken = 0;
    const s32 ret = Guarded("sceKernelCancelEventFlag", [&] {
        std::scoped_lock lock{flag->lock};
        s32 waiting = 0;
        // Replaces the pattern outright. Waiters are cancelled even if the new pattern would
        // satisfy them.
        flag->pattern = pattern;
        for (EventFlagWaiter* waiter : flag->waiters) {
            // Waiters that were already released keep their outcome and are not counted.
            if (waiter->Ended()) {
                continue;
            }
            ++waiting;
            waiter->result = pattern;
            waiter->cancelled = true;
            waiter->wake.notify_one();
        }
        woken = waiting;
        return 0;
    });
    // The count is written after the lock is released. If that fails, EFAULT is returned but the
    // cancellation stands.
    if (ret == 0 && count && !Core::WriteGuestRecord(count, woken)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ret;
}

s32 sceKernelWaitEventFlag(EventFlag* handle, u64 bits, u32 wait_mode, u64* result, u32* timeout) {
    LOG_DEBUG(Kernel_Event, "called bitPattern = {:#x} waitMode = {:#x}", bits, wait_mode);
    EventFlag* flag = FindEventFlag(handle);
    if (!flag) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    if (const s32 ret = CheckWaitArgs(bits, wait_mode); ret != 0) {
        return ret;
    }
    // The records are copied in before the flag's lock and out after it.
    u32 time_left = 0;
    if (timeout && !Core::ReadGuestRecord(timeout, time_left)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Stays empty when the wait is refused before it starts, and the game's result word is then
    // left untouched.
    std::optional<u64> pattern;
    const u32 asked = time_left;
    s32 ret = Guarded("sceKernelWaitEventFlag", [&] {
        return CommonWait(*flag, bits, wait_mode & 0x0F, wait_mode & 0xF0, pattern,
                          timeout ? &time_left : nullptr);
    });
    // The time word is written back only when a nonzero limit ran out, and it then becomes 0; a
    // wait that ends in time leaves it as it was. A failed write turns the return value into
    // EFAULT without undoing any clearing.
    if ((result && pattern && !Core::WriteGuestRecord(result, *pattern)) ||
        (timeout && asked != 0 && ret == ORBIS_KERNEL_ERROR_ETIMEDOUT &&
         !Core::WriteGuestRecord(timeout, time_left))) {
        ret = ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (ret != 0 && ret != ORBIS_KERNEL_ERROR_ETIMEDOUT) {
        LOG_DEBUG(Kernel_Event, "returned {:#x}", static_cast<u32>(ret));
    }
    return ret;
}

s32 sceKernelPollEventFlag(EventFlag* handle, u64 bits, u32 wait_mode, u64* result) {
    LOG_DEBUG(Kernel_Event, "called bitPattern = {:#x} waitMode = {:#x}", bits, wait_mode);
    EventFlag* flag = FindEventFlag(handle);
    if (!flag) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    if (const s32 ret = CheckWaitArgs(bits, wait_mode); ret != 0) {
        return ret;
    }
    u32 no_time = 0;
    std::optional<u64> pattern;
    s32 ret = Guarded("sceKernelPollEventFlag", [&] {
        return CommonWait(*flag, bits, wait_mode & 0x0F, wait_mode & 0xF0, pattern, &no_time);
    });
    if (result && pattern && !Core::WriteGuestRecord(result, *pattern)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // A poll reports an unsatisfied pattern as busy rather than timed out. The current pattern has
    // already been written to result by then.
    if (ret == ORBIS_KERNEL_ERROR_ETIMEDOUT) {
        ret = ORBIS_KERNEL_ERROR_EBUSY;
    }
    if (ret != 0 && ret != ORBIS_KERNEL_ERROR_EBUSY) {
        LOG_DEBUG(Kernel_Event, "returned {:#x}", static_cast<u32>(ret));
    }
    return ret;
}

} // namespace

// Entry points that take a handle look it up here before reading anything through it, so an
// unknown address gives ESRCH.
EventFlag* FindEventFlag(const void* addr) {
    return FlagArena::Instance().Find(addr);
}

// The entry points are local to this file, so this table is what makes them reachable by name.
void RegisterEventFlag(Core::Loader::SymbolsResolver* sym) {
    static const Export Kernel[] = {
        LIB_FUNCTION(sceKernelCreateEventFlag), LIB_FUNCTION(sceKernelDeleteEventFlag),
        LIB_FUNCTION(sceKernelOpenEventFlag),   LIB_FUNCTION(sceKernelCloseEventFlag),
        LIB_FUNCTION(sceKernelSetEventFlag),    LIB_FUNCTION(sceKernelClearEventFlag),
        LIB_FUNCTION(sceKernelCancelEventFlag), LIB_FUNCTION(sceKernelWaitEventFlag),
        LIB_FUNCTION(sceKernelPollEventFlag),
    };
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
