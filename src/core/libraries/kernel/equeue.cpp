/*
 * Implements event queues and the console functions that expose them to the game. Events are
 * registered through AddEvent, marked by TriggerEvent from the game, a timer expiry or another
 * library, and handed out by WaitForEvents, which blocks on the condition variable. Each queue's
 * mutex guards its list, both indexes, the small timers and the closed flag. Timers longer than a
 * limit run on the kernel service thread and hold the queue weakly, while shorter ones are polled
 * by the waiting thread. Console functions find the queue through its descriptor, keep a shared
 * pointer for the call, and copy guest memory outside the queue's lock.
 */
#include "core/libraries/kernel/equeue.h"

#include "common/assert.h"
#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "core/file_sys/handle_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/service_thread.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <x86intrin.h>

namespace Libraries::Kernel {

// Defined here so that the header can hold it through a forward declaration and need not include
// asio.
struct KernelTimer {
    explicit KernelTimer(boost::asio::io_context& io) : timer{io} {}
    boost::asio::steady_timer timer;
};

// The special members are defined here because destroying or moving the unique_ptr to KernelTimer
// needs the complete type, which the header lacks.
EqueueEvent::EqueueEvent() = default;
EqueueEvent::~EqueueEvent() = default;
EqueueEvent::EqueueEvent(EqueueEvent&&) noexcept = default;
EqueueEvent& EqueueEvent::operator=(EqueueEvent&&) noexcept = default;

namespace {

constexpr s64 MaxNs = std::numeric_limits<s64>::max();
constexpr s32 StatusBadf = ErrnoToStatus(Common::CONSOLE_EBADF);
constexpr s32 ORBIS_KERNEL_ERROR_ENOENT = ErrnoToStatus(Common::CONSOLE_ENOENT);

// steady_clock never steps back, so differences between two readings can serve as elapsed time.
s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// passed.
s64 SaturatingAdd(s64 a, s64 b) {
    s64 r = 0;
    return __builtin_add_overflow(a, b, &r) ? (b > 0 ? MaxNs : std::numeric_limits<s64>::min())
                                            : r;
}

// Keeps long periods from wrapping: 10,000,000,000 s times 1,000,000,000 does not fit in 64 bits
// and becomes MaxNs.
s64 SaturatingMul(s64 a, s64 b) {
    s64 r = 0;
    return __builtin_mul_overflow(a, b, &r) ? MaxNs : r;
}

bool IsTimerFilter(s16 filter) {
    return filter == static_cast<s16>(EventFilter::Timer) ||
           filter == static_cast<s16>(EventFilter::HrTimer);
}

// The fences keep neighbouring instructions from being reordered across the counter read. The
// whole counter is returned; TriggerEvent masks the low 12 bits itself.
u64 ReadTscLow() {
    _mm_lfence();
    const u64 tsc = __rdtsc();
    _mm_lfence();
    return tsc;
}

} // namespace

std::string_view EventFilterName(s16 filter) {
    // The cast is valid for any s16 since the enum has a fixed underlying type. A value without an
    // enumerator, such as -8, matches no case and falls through to the empty name.
    switch (static_cast<EventFilter>(filter)) {
    case EventFilter::None:
        return "None";
    case EventFilter::Read:
        return "Read";
    case EventFilter::Write:
        return "Write";
    case EventFilter::Aio:
        return "Aio";
    case EventFilter::Vnode:
        return "Vnode";
    case EventFilter::Proc:
        return "Proc";
    case EventFilter::Signal:
        return "Signal";
    case EventFilter::Timer:
        return "Timer";
    case EventFilter::Fs:
        return "Fs";
    case EventFilter::Lio:
        return "Lio";
    case EventFilter::User:
        return "User";
    case EventFilter::Polling:
        return "Polling";
    case EventFilter::VideoOut:
        return "VideoOut";
    case EventFilter::GraphicsCore:
        return "GraphicsCore";
    case EventFilter::HrTimer:
        return "HrTimer";
    }
    return "";
}

s64 FixedPointToNs(const FixedPointTime& time) {
    const s64 whole = SaturatingMul(time.sec, 1'000'000'000);
    // Only the upper 32 bits of the fraction are used, so the product with 1,000,000,000 stays
    // within 64 bits. Half a second is frac = 2^63: the shift gives 2^31, and 2^31 * 1,000,000,000
    // >> 32 is 500,000,000 ns.
    const s64 part = static_cast<s64>(((time.frac >> 32) * 1'000'000'000ULL) >> 32);
    return SaturatingAdd(whole, part);
}

FixedPointTime FixedPointFromTimespec(s64 sec, s64 nsec) {
    // The factor is 2^64 / 1,000,000,000 rounded down, so nsec up to 999,999,999 cannot overflow
    // the fraction. Converting back may lose 1 ns: 500,000 ns returns from FixedPointToNs as
    // 499,999.
    return {sec, static_cast<u64>(nsec) * 18'446'744'073ULL};
}

EventQueue::EventQueue(s32 handle_, std::string name_) : handle{handle_}, name{std::move(name_)} {}

EventQueue::~EventQueue() = default;

// The caller holds the mutex. The pointer stays good until the event is erased, because list nodes
// do not move when others come and go.
EqueueEvent* EventQueue::Find(u64 ident, s16 filter) {
    const auto it = index.find({ident, filter});
    return it == index.end() ? nullptr : &*it->second;
}

// The caller holds the mutex. An event is in triggered_events exactly while its triggered flag is
// set, so the flag decides whether there is an entry to drop.
void EventQueue::Erase(EventList::iterator it) {
    if (it->triggered) {
        triggered_events.erase(it->order);
    }
    // The key is read from the event itself, so the index entry has to go before the list node
    // that holds it.
    index.erase({it->event.ident, it->event.filter});
    events.erase(it);
}

// Works in two steps: the event is stored under the mutex, then timers are armed after it is
// released, because ScheduleEvent locks the same non-recursive mutex.
bool EventQueue::AddEvent(EqueueEvent& event) {
    const s16 filter = event.event.filter;
    {
        std::scoped_lock lock{mutex};
        if (closed) {
            return false;
        }
        event.time_added = NowNs();
        if (filter == static_cast<s16>(EventFilter::HrTimer)) {
            // data points at the game's fixed-point time record.
            FixedPointTime time{};
            // The address may come straight from the game through kevent, so it is read with a
            // checked copy instead of being dereferenced.
            if (Common::Host::ReadMemorySafely(&time, reinterpret_cast<const void*>(event.event.data),
                                               sizeof(time)) != sizeof(time)) {
                LOG_ERROR(Kernel_Event, "Unreadable timer record at {:#x}", event.event.data);
                return false;
            }
            // A negative time counts as 0 and expires at once.
            event.timer_interval = std::max<s64>(FixedPointToNs(time), 0);
        } else if (filter == static_cast<s16>(EventFilter::Timer)) {
            // Whole ms; a period of 0 would re-arm the same instant forever.
            event.timer_interval = SaturatingMul(std::max<s64>(event.event.data, 1), 1'000'000);
        }
        // An existing event keeps its order, its flags, its triggered state and its pending timer.
        // For a periodic Timer the new interval first counts when TimerCallback re-arms it:
        // changing 10 ms to 50 ms leaves the running 10 ms wait alone.
        if (EqueueEvent* existing = Find(event.event.ident, filter)) {
            existing->timer_interval = event.timer_interval;
            existing->event.udata = event.event.udata;
            return true;
        }
        // The input meaning of data ends here: a period or the address of a time record must not
        // be handed out as the event's result, and timer expiries are counted up from 0.
        event.event.data = 0;
        event.event.flags &= static_cast<u16>(~EV_ADD);
        // User events keep the caller's choice of EV_CLEAR. The other filters get it forced on, so
        // their data and triggered state reset each time a waiter collects them.
        if (filter != static_cast<s16>(EventFilter::User)) {
            event.event.flags |= EV_CLEAR;
        }
        // Numbers are never reused within a queue, so triggered events come out in registration
        // order, whatever order they were triggered in.
        event.order = next_order++;
        const auto it = events.insert(events.end(), std::move(event));
        index.emplace(EventKey{it->event.ident, filter}, it);
        // A caller may pass an event that is already triggered; it must enter the index as well,
        // or no wait would find it.
        if (it->triggered) {
            triggered_events.emplace(it->order, it);
        }
    }
    if (filter == static_cast<s16>(EventFilter::Timer)) {
        // ident can still be read after the move above, because moving an EqueueEvent copies its
        // plain KEvent part.
        return ScheduleEvent(event.event.ident, filter, &TimerCallback);
    }
    if (filter == static_cast<s16>(EventFilter::HrTimer)) {
        return ScheduleEvent(event.event.ident, filter, &HrTimerCallback);
    }
    return true;
}

bool EventQueue::RemoveEvent(u64 ident, s16 filter) {
    std::scoped_lock lock{mutex};
    const auto found = index.find({ident, filter});
    if (found == index.end()) {
        return false;
    }
    // The timer goes with the event, under the mutex that guards every use of it.
    Erase(found->second);
    return true;
}

bool EventQueue::TriggerEvent(u64 ident, s16 filter, u64 trigger_data) {
    bool matched = false;
    {
        std::scoped_lock lock{mutex};
        // (ident, filter) names one event at most: AddEvent never registers it twice.
        if (const auto found = index.find({ident, filter}); found != index.end()) {
            EqueueEvent& e = *found->second;
            matched = true;
            // Repeated triggers before a collection do not queue up: the event keeps its single
            // entry, and only the data below changes.
            if (!e.triggered) {
                e.triggered = true;
                triggered_events.emplace(e.order, found->second);
            }
            switch (static_cast<EventFilter>(filter)) {
            case EventFilter::VideoOut:
                // The low byte of trigger_data has to name this event's ident, otherwise data is
                // left as it was. Ident 0xFE never takes the packed form.
                if (trigger_data != 0 && (trigger_data & 0xFF) == ident && ident != 0xFE) {
                    // Bits 12 to 15 of data count triggers since the last collection and stop at
                    // 15. Fresh data of 0 gives 1, and a stored 3 gives 4. The bits from 16 up
                    // come from trigger_data, and the low 12 come from the time stamp counter.
                    const u64 counter =
                        std::min<u64>(((static_cast<u64>(e.event.data) >> 12) & 0xF) + 1, 15);
                    e.event.data = static_cast<s64>((trigger_data & ~u64{0xFFFF}) |
                                                    (counter << 12) | (ReadTscLow() & 0xFFF));
                }
                break;
            case EventFilter::User:
                e.event.udata = trigger_data;
                break;
            case EventFilter::Timer:
            case EventFilter::HrTimer:
                // Counts expiries since the last collection, so a waiter that comes after three
                // periods reads data = 3.
                ++e.event.data;
                break;
            default:
                e.event.data = static_cast<s64>(trigger_data);
                break;
            }
        }
    }
    // Wakes all waiters, as each one rechecks the lists under the lock and goes back to waiting if
    // another took the event first. Notifying after the unlock spares them from blocking on the
    // mutex at once.
    cv.notify_all();
    return matched;
}

bool EventQueue::TriggerUserEvents(u64 ident, u64 udata) {
    return TriggerEvent(ident, static_cast<s16>(EventFilter::User), udata);
}

s32 EventQueue::GetTriggeredEvents(KEvent* out, s32 num) {
    s32 count = 0;
    for (auto next = triggered_events.begin(); next != triggered_events.end() && count < num;) {
        const auto it = next->second;
        // The record is copied before the reset below, so the caller gets the data collected so
        // far.
        out[count++] = it->event;
        if (it->event.flags & EV_CLEAR) {
            it->triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
            // Clearing the flag and erasing the entry belong together: Erase below then sees
            // triggered = false and does not look for the entry again.
            next = triggered_events.erase(next);
        } else {
            // Without EV_CLEAR the event stays triggered and is returned by later waits too, until
            // it is removed. Stepping on first keeps next valid if Erase drops this entry.
            ++next;
        }
        if (it->event.flags & EV_ONESHOT) {
            Erase(it);
        }
    }
    return count;
}

// The caller holds the mutex. Due timers come out in the hash map's order, not by expiry, and
// those beyond num stay for the next call. Each is erased when taken, so it fires once.
s32 EventQueue::TakeDueSmallTimers(KEvent* out, s32 num, s64 now) {
    s32 count = 0;
    for (auto it = small_timers.begin(); it != small_timers.end() && count < num;) {
        // Both times come from NowNs. With time_added 1,000,000 and interval 499,999 the timer is
        // due from 1,499,999 on.
        if (now - it->second.time_added >= it->second.interval) {
            out[count] = it->second.event;
            out[count].data = 1; // one expiry, as a regular high-resolution timer reports
            ++count;
            it = small_timers.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

s32 EventQueue::WaitForEvents(KEvent* out, s32 num, std::optional<u64> timeout_us) {
    if (num < 1) {
        return 0;
    }
    const s64 start = NowNs();
    // MaxNs doubles as "no deadline", so a timeout too long to represent waits without limit as
    // well.
    s64 deadline = MaxNs;
    if (timeout_us) {
        // Compared before multiplying: anything above 9,223,372,036,854,775 µs would exceed the
        // signed ns range.
        const u64 ns = *timeout_us > static_cast<u64>(MaxNs / 1000) ? static_cast<u64>(MaxNs)
                                                                    : *timeout_us * 1000;
        deadline = SaturatingAdd(start, static_cast<s64>(ns));
    }
    std::unique_lock lock{mutex};
    ++waiters;
    s32 result = 0;
    for (;;) {
        // Checked on every pass, since Close may run while this thread sleeps or yields.
        if (closed) {
            result = WaitClosed;
            break;
        }
        const s64 now = NowNs();
        // Both lists are looked at: small timers taken by another waiter leave this one
        // waiting on the queue's other events.
        s32 count = TakeDueSmallTimers(out, num, now);
        count += GetTriggeredEvents(out + count, num - count);
        // The deadline is tested after the lists, so a timeout of 0 still collects what is ready
        // and an event arriving right at the deadline is not lost.
        if (count > 0 || now >= deadline) {
            result = count;
            break;
        }
        // Small timers have no asio timer that could wake the condition variable, so the thread
        // polls them. The lock is dropped around the yield to let triggers, removals and Close get
        // in.
        if (!small_timers.empty()) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            continue;
        }
        // Either wait may wake without cause or after another waiter took the events; the loop
        // then checks everything again with a fresh time.
        if (deadline == MaxNs) {
            cv.wait(lock);
        } else {
            cv.wait_for(lock, std::chrono::nanoseconds(deadline - now));
        }
    }
    --waiters;
    return result;
}

bool EventQueue::ScheduleEvent(u64 ident, s16 filter, TimerExpiry callback) {
    std::scoped_lock lock{mutex};
    EqueueEvent* event = Find(ident, filter);
    // The event may have been removed, or the queue closed, between the caller's last step and
    // this lock.
    if (!event || closed) {
        return false;
    }
    ASSERT(IsTimerFilter(filter));
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::nanoseconds(event->timer_interval);
    if (event->timer) {
        // From the previous expiry, so a periodic timer does not drift.
        auto& timer = event->timer->timer;
        const auto previous = timer.expiry();
        // Clamped because previous + interval could overflow the clock's range. With an expiry at
        // 100 ms and a 10 ms period the next one is at 110 ms, even if the callback ran at 103 ms.
        const auto next =
            previous > Clock::time_point::max() - interval ? Clock::time_point::max()
                                                           : previous + interval;
        timer.expires_at(next); // a pending wait completes as cancelled
    } else {
        event->timer = std::make_unique<KernelTimer>(GetKernelIoContext());
        // The first expiry counts from now, as there is no earlier one to build on.
        const auto now = Clock::now();
        event->timer->timer.expires_at(now > Clock::time_point::max() - interval
                                           ? Clock::time_point::max()
                                           : now + interval);
    }
    // A weak pointer keeps a pending timer from holding a deleted queue alive.
    std::weak_ptr<EventQueue> weak = weak_from_this();
    // The handler gets its own copy of the record, because the stored event may be gone by the
    // time it runs. The callbacks use the copy's ident and flags and find the live event again by
    // key.
    event->timer->timer.async_wait(
        [weak = std::move(weak), copy = event->event, callback](const boost::system::error_code& ec) {
            if (ec == boost::asio::error::operation_aborted) {
                LOG_DEBUG(Kernel_Event, "Timer cancelled");
                return;
            }
            if (ec) {
                LOG_ERROR(Kernel_Event, "Timer callback error: {}", ec.message());
                return;
            }
            callback(weak, copy);
        });
    WakeKernelServiceThread();
    return true;
}

void TimerCallback(const std::weak_ptr<EventQueue>& weak, const KEvent& copy) {
    const auto queue = weak.lock();
    if (!queue) {
        return;
    }
    constexpr s16 Filter = static_cast<s16>(EventFilter::Timer);
    // An expiry already on its way when the event was removed can still arrive as a success rather
    // than as cancelled. The lookup under the mutex then finds no event and ends the cycle.
    if (!queue->TriggerEvent(copy.ident, Filter, 0)) {
        return; // removed meanwhile: not re-armed
    }
    if (!(copy.flags & EV_ONESHOT)) {
        // If the event is removed between the trigger and this call, ScheduleEvent finds nothing
        // and arms nothing.
        queue->ScheduleEvent(copy.ident, Filter, &TimerCallback);
    }
}

// Never re-arms: a high-resolution timer expires once per registration.
void HrTimerCallback(const std::weak_ptr<EventQueue>& weak, const KEvent& copy) {
    if (const auto queue = weak.lock()) {
        queue->TriggerEvent(copy.ident, static_cast<s16>(EventFilter::HrTimer), 0);
    }
}

void EventQueue::AddSmallTimer(const SmallTimer& timer) {
    std::scoped_lock lock{mutex};
    // A timer added after Close is dropped silently, which keeps the map empty once the queue is
    // closed.
    if (!closed) {
        small_timers[timer.event.ident] = timer;
    }
}

bool EventQueue::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{mutex};
    return small_timers.erase(ident) != 0;
}

bool EventQueue::HasSmallTimers() {
    std::scoped_lock lock{mutex};
    return !small_timers.empty();
}

void EventQueue::Close() {
    std::vector<EqueueEvent> dropped;
    {
        std::scoped_lock lock{mutex};
        // Set in the same locked section that empties the lists, so AddEvent and AddSmallTimer
        // cannot slip something in afterwards.
        closed = true;
        small_timers.clear();
        // Timers are destroyed under the mutex, as every other use of them is.
        triggered_events.clear();
        index.clear();
        events.clear();
    }
    // Waiters wake, see closed and return WaitClosed; a sleeper without a deadline would otherwise
    // never notice.
    cv.notify_all();
}

bool EventQueue::IsClosed() {
    std::scoped_lock lock{mutex};
    return closed;
}

s32 EventQueue::Waiters() {
    std::scoped_lock lock{mutex};
    return waiters;
}

std::optional<EventQueue::Snapshot> EventQueue::Peek(u64 ident, s16 filter) {
    std::scoped_lock lock{mutex};
    // Returns a copy, so the result stays usable after the lock is released, though it may already
    // be out of date.
    if (const EqueueEvent* e = Find(ident, filter)) {
        return Snapshot{e->event, e->timer_interval, e->triggered, e->timer != nullptr};
    }
    return std::nullopt;
}

std::shared_ptr<EventQueue> GetEqueue(s32 handle) {
    const auto file = Core::FileSys::GetHandleTable().GetFile(handle);
    if (!file || !file->is_opened || file->type.load() != Core::FileSys::FileType::Equeue) {
        return nullptr;
    }
    // The record's mutex guards the pointer against sceKernelDeleteEqueue moving it out. The
    // returned shared pointer keeps the queue alive through the caller's work even if it is
    // deleted meanwhile.
    std::scoped_lock lock{file->mutex};
    return file->equeue;
}

s32 CreateEqueue(std::optional<std::string> name) {
    auto& table = Core::FileSys::GetHandleTable();
    const s32 handle = table.CreateHandle();
    if (handle < 0) {
        LOG_ERROR(Kernel_Event, "No descriptor is free for a new event queue");
        return -1;
    }
    const auto file = table.GetFile(handle);
    ASSERT(file);
    if (!name) {
        char text[32];
        std::snprintf(text, sizeof(text), "kqueue%i", handle);
        name = text;
    }
    {
        std::scoped_lock lock{file->mutex};
        file->equeue = std::make_shared<EventQueue>(handle, std::move(*name));
        file->guest_path = file->equeue->Name();
    }
    // The queue is stored before the type is set, so a lookup that sees the Equeue type finds the
    // pointer in place.
    file->type.store(Core::FileSys::FileType::Equeue);
    file->is_opened = true;
    return handle;
}

namespace {

s32 QueueOf(u64 eq) {
    // Queue handles travel as 64-bit values, but only the low 32 bits name the descriptor.
    return static_cast<s32>(static_cast<u32>(eq));
}

std::shared_ptr<EventQueue> Lookup(u64 eq) {
    return GetEqueue(QueueOf(eq));
}

// For the POSIX-style functions, which report failure as -1 plus errno, while the sceKernel
// functions return the status code itself.
s32 Errno(s32 error) {
    SetPosixErrno(error);
    return -1;
}

/// µs of a timespec, saturating; nullopt for negative parts.
std::optional<u64> TimespecToUs(const OrbisKernelTimespec& ts) {
    if (ts.tv_sec < 0 || ts.tv_nsec < 0) {
        return std::nullopt;
    }
    constexpr u64 Max = std::numeric_limits<u64>::max();
    const u64 sec = static_cast<u64>(ts.tv_sec);
    const u64 whole = sec > Max / 1'000'000 ? Max : sec * 1'000'000;
    // Rounds down to whole µs: {1 s, 2,500 ns} gives 1,000,002, and {0 s, 999 ns} gives 0, which
    // polls.
    const u64 part = static_cast<u64>(ts.tv_nsec) / 1000;
    return whole > Max - part ? Max : whole + part;
}

/// WaitIntoGuest's answer when the events could not be written to the game's array.
constexpr s32 CopyOutFailed = std::numeric_limits<s32>::min();

/// Waits into a host array and copies what came out to the game's one after the queue's lock
/// is released; the count, WaitClosed or CopyOutFailed. A call takes at most 64 events (the
/// rest stay triggered for the next call). On the stack: a guest signal handler run during the
/// wait may wait on a queue itself.
s32 WaitIntoGuest(EventQueue& queue, KEvent* guest, s32 num, std::optional<u64> timeout_us) {
    std::array<KEvent, 64> taken;
    const s32 want = std::min(num, static_cast<s32>(taken.size()));
    const s32 count = queue.WaitForEvents(taken.data(), want, timeout_us);
    // A timeout and WaitClosed pass through without the game's array being touched.
    if (count <= 0) {
        return count;
    }
    return Core::CopyToGuest(guest, taken.data(), static_cast<u64>(count) * sizeof(KEvent))
               ? count
               : CopyOutFailed;
}

s32 AddUserEvent(u64 eq, s32 id, u16 flags) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return StatusBadf;
    }
    EqueueEvent event;
    // The id is sign-extended, so -1 becomes 0xFFFFFFFFFFFFFFFF. Triggering and deleting widen it
    // the same way, or they would miss the event.
    event.event = {static_cast<u64>(static_cast<s64>(id)), static_cast<s16>(EventFilter::User),
                   flags, 0, 0, 0};
    // For a User event AddEvent fails only on a closed queue, which is reported as ENOMEM.
    return queue->AddEvent(event) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

} // namespace

s32 kqueue() {
    const s32 handle = CreateEqueue(std::nullopt);
    if (handle < 0) {
        return Errno(Common::CONSOLE_EMFILE);
    }
    LOG_INFO(Kernel_Event, "kqueue created with name {}", GetEqueue(handle)->Name());
    return handle;
}

// Applies the changes in order, then waits if nevents is above 0. An error at one change returns
// at once and leaves the earlier ones applied.
s32 kevent(s32 kq, const KEvent* changelist, s32 nchanges, KEvent* eventlist, s32 nevents,
           const OrbisKernelTimespec* timeout) {
    LOG_INFO(Kernel_Event, "called, eq = {}, nchanges = {}, nevents = {}", kq, nchanges, nevents);
    const auto queue = GetEqueue(kq);
    if (!queue) {
        return Errno(Common::CONSOLE_EBADF);
    }
    if (nchanges < 0 || nevents < 0) {
        return Errno(Common::CONSOLE_EINVAL);
    }
    if ((nchanges > 0 && !changelist) || (nevents > 0 && !eventlist)) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    for (s32 i = 0; i < nchanges; ++i) {
        // Each record is copied to the host once, so the checks and the use below see the same
        // values even if the game writes to it meanwhile.
        KEvent change;
        if (!Core::ReadGuestRecord(changelist + i, change)) {
            return Errno(Common::CONSOLE_EFAULT);
        }
        switch (static_cast<EventFilter>(change.filter)) {
        case EventFilter::HrTimer:
        case EventFilter::GraphicsCore:
        case EventFilter::VideoOut:
        case EventFilter::User:
        case EventFilter::Timer:
            break;
        default:
            LOG_ERROR(Kernel_Event, "Unsupported event filter {}", EventFilterName(change.filter));
            // An unsupported filter is logged and skipped; the remaining changes are still
            // applied.
            continue;
        }
        // Add, delete and trigger are tested one after another, so a single User record with
        // EV_ADD and NOTE_TRIGGER registers the event and triggers it.
        if (change.flags & EV_ADD) {
            EqueueEvent event;
            event.event = change;
            if (!queue->AddEvent(event)) {
                return Errno(Common::CONSOLE_ENOMEM);
            }
        }
        if ((change.flags & EV_DELETE) && !queue->RemoveEvent(change.ident, change.filter)) {
            return Errno(Common::CONSOLE_ENOENT);
        }
        if (change.filter == static_cast<s16>(EventFilter::User) && change.fflags == NOTE_TRIGGER) {
            if (!queue->TriggerUserEvents(change.ident, change.udata)) {
                return Errno(Common::CONSOLE_ENOENT);
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(Kernel_Event, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      EventFilterName(change.filter));
        }
    }
    // Without room for events the call only applies changes, and the timeout is not even read.
    if (nevents == 0) {
        return 0;
    }
    std::optional<u64> timeout_us;
    if (timeout) {
        OrbisKernelTimespec limit;
        if (!Core::ReadGuestRecord(timeout, limit)) {
            return Errno(Common::CONSOLE_EFAULT);
        }
        timeout_us = TimespecToUs(limit);
        if (!timeout_us) {
            return Errno(Common::CONSOLE_EINVAL);
        }
    }
    const s32 count = WaitIntoGuest(*queue, eventlist, nevents, timeout_us);
    if (count == CopyOutFailed) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    // A timeout is not an error here: the count 0 is returned as it is.
    return count == EventQueue::WaitClosed ? Errno(Common::CONSOLE_EBADF) : count;
}

s32 sceKernelCreateEqueue(u64* eq, const char* name) {
    if (!eq) {
        LOG_ERROR(Kernel_Event, "Event queue is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!name) {
        LOG_ERROR(Kernel_Event, "Event queue name is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Reads one byte beyond the limit of 32, so a longer name shows up as size 33 while a name of
    // exactly 32 bytes passes.
    const auto text = Core::CopyGuestString(name, 33);
    if (text.status == Core::GuestStringStatus::Fault) {
        LOG_ERROR(Kernel_Event, "Event queue name is unreadable!");
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (text.text.size() > 32) {
        LOG_ERROR(Kernel_Event, "Event queue name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    LOG_INFO(Kernel_Event, "name = {}", text.text);
    const s32 handle = CreateEqueue(text.text);
    if (handle < 0) {
        return ErrnoToStatus(Common::CONSOLE_EMFILE);
    }
    const u64 made = static_cast<u64>(static_cast<s64>(handle));
    if (!Core::WriteGuestRecord(eq, made)) {
        sceKernelDeleteEqueue(made); // a queue the game never learnt of is not kept
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

s32 sceKernelDeleteEqueue(u64 eq) {
    const s32 handle = QueueOf(eq);
    const auto file = Core::FileSys::GetHandleTable().GetFile(handle);
    // The exchange lets just one of several concurrent deletes go on; the others see false and
    // report a bad descriptor.
    if (!file || file->type.load() != Core::FileSys::FileType::Equeue ||
        !file->is_opened.exchange(false)) {
        return StatusBadf;
    }
    std::shared_ptr<EventQueue> queue;
    {
        std::scoped_lock lock{file->mutex};
        // Taken out under the record's mutex but closed after it is released, so the record's lock
        // is not held while the queue's is taken. Waiters have their own shared pointers, and the
        // last one frees the queue.
        queue = std::move(file->equeue);
    }
    if (queue) {
        queue->Close();
    }
    Core::FileSys::GetHandleTable().DeleteHandle(handle);
    return ORBIS_OK;
}

s32 sceKernelWaitEqueue(u64 eq, KEvent* ev, s32 num, s32* out, const u32* timo) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return StatusBadf;
    }
    if (!ev || !out) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (num < 1) {
        // The game's count is set to 0 even for this argument error; an unwritable out takes
        // precedence as EFAULT.
        return Core::WriteGuestRecord(out, s32{0}) ? ORBIS_KERNEL_ERROR_EINVAL
                                                   : ORBIS_KERNEL_ERROR_EFAULT;
    }
    std::optional<u64> timeout_us;
    if (timo) {
        u32 limit;
        if (!Core::ReadGuestRecord(timo, limit)) {
            return ORBIS_KERNEL_ERROR_EFAULT;
        }
        // The limit is in µs. A null timo leaves it unset and waits without limit, while a limit
        // of 0 polls.
        timeout_us = limit;
    }
    const s32 count = WaitIntoGuest(*queue, ev, num, timeout_us);
    if (count == CopyOutFailed) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const bool closed = count == EventQueue::WaitClosed;
    // The count is written before the result is chosen, so after a timeout or a closed queue the
    // game reads 0 there.
    if (!Core::WriteGuestRecord(out, closed ? s32{0} : count)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (closed) {
        return StatusBadf;
    }
    return count == 0 ? ORBIS_KERNEL_ERROR_ETIMEDOUT : ORBIS_OK;
}

s32 sceKernelAddUserEvent(u64 eq, s32 id) {
    // Without EV_CLEAR a triggered event keeps being returned by each wait until it is deleted.
    return AddUserEvent(eq, id, EV_ADD);
}

s32 sceKernelAddUserEventEdge(u64 eq, s32 id) {
    // EV_CLEAR resets the event when a wait collects it, so it is returned again only after
    // another trigger.
    return AddUserEvent(eq, id, EV_ADD | EV_CLEAR);
}

s32 sceKernelTriggerUserEvent(u64 eq, s32 id, u64 udata) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return StatusBadf;
    }
    return queue->TriggerUserEvents(static_cast<u64>(static_cast<s64>(id)), udata)
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelDeleteUserEvent(u64 eq, s32 id) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return StatusBadf;
    }
    return queue->RemoveEvent(static_cast<u64>(static_cast<s64>(id)),
                              static_cast<s16>(EventFilter::User))
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_ENOENT;
}

namespace {

// Reads the whole record through a checked copy and picks one member. A null or unreadable record
// is logged and gives 0, which the caller cannot tell from a stored 0.
template <typename T>
T Field(const KEvent* ev, T KEvent::*field, const char* what) {
    if (!ev) {
        LOG_ERROR(Kernel_Event, "{}: the event record is null", what);
        return T{};
    }
    KEvent event{};
    if (!Core::ReadGuestRecord(ev, event)) {
        LOG_ERROR(Kernel_Event, "{}: the event record cannot be read", what);
        return T{};
    }
    return event.*field;
}

} // namespace

u64 sceKernelGetEventUserData(const KEvent* ev) {
    return Field(ev, &KEvent::udata, "sceKernelGetEventUserData");
}

u64 sceKernelGetEventId(const KEvent* ev) {
    return Field(ev, &KEvent::ident, "sceKernelGetEventId");
}

s32 sceKernelGetEventFilter(const KEvent* ev) {
    // The s16 filter is sign-extended in the return, so a HrTimer event reads as -15.
    return Field(ev, &KEvent::filter, "sceKernelGetEventFilter");
}

s64 sceKernelGetEventData(const KEvent* ev) {
    return Field(ev, &KEvent::data, "sceKernelGetEventData");
}

s32 sceKernelAddTimerEvent(u64 eq, s32 id, u32 usec, u64 udata) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return StatusBadf;
    }
    EqueueEvent event;
    // AddEvent takes the period in whole ms, so usec is rounded down with a minimum of 1: 2,500
    // gives 2 ms and 999 gives 1 ms. No EV_ONESHOT, hence the timer repeats.
    event.event = {static_cast<u64>(static_cast<s64>(id)), static_cast<s16>(EventFilter::Timer),
                   EV_ADD, 0, static_cast<s64>(std::max<u32>(usec / 1000, 1)), udata};
    return queue->AddEvent(event) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteTimerEvent(u64 eq, s32 id) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return StatusBadf;
    }
    return queue->RemoveEvent(static_cast<u64>(static_cast<s64>(id)),
                              static_cast<s16>(EventFilter::Timer))
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelAddHRTimerEvent(u64 eq, s32 id, const OrbisKernelTimespec* ts, u64 udata) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return StatusBadf;
    }
    OrbisKernelTimespec when;
    if (!ts || !Core::ReadGuestRecord(ts, when)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (when.tv_sec < 0 || when.tv_nsec < 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Saturates, so a huge time becomes MaxNs and takes the armed path instead of wrapping to a
    // small value.
    const s64 total = SaturatingAdd(SaturatingMul(when.tv_sec, 1'000'000'000), when.tv_nsec);
    const FixedPointTime time = FixedPointFromTimespec(when.tv_sec, when.tv_nsec);
    const u64 ident = static_cast<u64>(static_cast<s64>(id));
    // data holds the address of the local time record. That is enough because AddEvent reads it
    // before returning and stores 0 in its place.
    const KEvent kev{ident,         static_cast<s16>(EventFilter::HrTimer),
                     EV_ADD | EV_ONESHOT, 0, static_cast<s64>(reinterpret_cast<uintptr_t>(&time)),
                     udata};
    // {0 s, 500,000 ns} is below the limit of 1,200,000 and is polled; {0 s, 2,000,000 ns} gets an
    // asio timer.
    if (total < SmallTimerLimitNs) {
        SmallTimer timer;
        timer.event = kev;
        // The small timer outlives this call, so it must not keep the address of the local record.
        timer.event.data = 0;
        timer.time_added = NowNs();
        timer.interval = FixedPointToNs(time);
        queue->AddSmallTimer(timer);
        return ORBIS_OK;
    }
    EqueueEvent event;
    event.event = kev;
    return queue->AddEvent(event) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteHRTimerEvent(u64 eq, s32 id) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return StatusBadf;
    }
    const u64 ident = static_cast<u64>(static_cast<s64>(id));
    // Both lists: a pending small timer never hides an armed one.
    const bool small = queue->RemoveSmallTimer(ident);
    // Run into a variable before the test below, so that a hit in the first list does not skip the
    // second removal.
    const bool armed = queue->RemoveEvent(ident, static_cast<s16>(EventFilter::HrTimer));
    return small || armed ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOENT;
}

// The two POSIX-style functions go under their own library name, the sceKernel ones under
// libkernel.
void RegisterEqueueFunctions(Core::Loader::SymbolsResolver* sym) {
    static const Export Posix[] = {
        LIB_FUNCTION(kqueue),
        LIB_FUNCTION(kevent),
    };
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    static const Export Exports[] = {
        LIB_FUNCTION(sceKernelCreateEqueue),     LIB_FUNCTION(sceKernelDeleteEqueue),
        LIB_FUNCTION(sceKernelWaitEqueue),       LIB_FUNCTION(sceKernelAddUserEvent),
        LIB_FUNCTION(sceKernelAddUserEventEdge), LIB_FUNCTION(sceKernelTriggerUserEvent),
        LIB_FUNCTION(sceKernelDeleteUserEvent),  LIB_FUNCTION(sceKernelGetEventUserData),
        LIB_FUNCTION(sceKernelGetEventId),       LIB_FUNCTION(sceKernelGetEventFilter),
        LIB_FUNCTION(sceKernelGetEventData),     LIB_FUNCTION(sceKernelAddTimerEvent),
        LIB_FUNCTION(sceKernelDeleteTimerEvent), LIB_FUNCTION(sceKernelAddHRTimerEvent),
        LIB_FUNCTION(sceKernelDeleteHRTimerEvent),
    };
    RegisterExports(sym, Exports, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
