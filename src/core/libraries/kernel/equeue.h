#pragma once

#include "common/types.h"
#include "core/libraries/kernel/time.h"
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Core::Loader {
class SymbolsResolver;
}

// Kernel event queues: a game registers events on a queue and blocks until some are triggered.
// Producers are the game (user events), the timers on the kernel service thread, and other
// libraries (GPU interrupts, video-out flips and vertical blanks) that find a queue through
// GetEqueue. A queue is owned by its guest descriptor record: closing or deleting it wakes every
// waiter, and no waiter, trigger or timer completion touches a freed queue.
namespace Libraries::Kernel {

/// The 32-byte event record exchanged with the game.
struct KEvent {
    u64 ident;
    s16 filter;
    u16 flags;
    u32 fflags;
    s64 data;
    u64 udata;
};
static_assert(sizeof(KEvent) == 32);

enum class EventFilter : s16 {
    None = 0,
    Read = -1,
    Write = -2,
    Aio = -3,
    Vnode = -4,
    Proc = -5,
    Signal = -6,
    Timer = -7,
    Fs = -9,
    Lio = -10,
    User = -11,
    Polling = -12,
    VideoOut = -13,
    GraphicsCore = -14,
    HrTimer = -15,
};

/// The filter's name as the log prints it; empty for a value without one.
std::string_view EventFilterName(s16 filter);

inline constexpr u16 EV_ADD = 0x0001;
inline constexpr u16 EV_DELETE = 0x0002;
inline constexpr u16 EV_ONESHOT = 0x0010;
inline constexpr u16 EV_CLEAR = 0x0020;
inline constexpr u32 NOTE_TRIGGER = 0x01000000;

/// Video-out event idents.
inline constexpr u64 VideoOutFlipIdent = 6;
inline constexpr u64 VideoOutVblankIdent = 7;

/// High-resolution timers shorter than this are polled by the waiter instead of armed.
inline constexpr s64 SmallTimerLimitNs = 1'200'000;

/// The fixed-point time record an HrTimer event's data points to while it is added.
struct FixedPointTime {
    s64 sec;
    u64 frac; ///< fraction of one second in units of 2^-64
};
static_assert(sizeof(FixedPointTime) == 16);

/// ns of a fixed-point record, saturating.
s64 FixedPointToNs(const FixedPointTime& time);
/// The fixed-point record of {sec, nsec}.
FixedPointTime FixedPointFromTimespec(s64 sec, s64 nsec);

class EventQueue;
/// A steady-clock timer on the kernel service thread's I/O context; destroying it cancels its
/// pending wait.
struct KernelTimer;

/// Runs on the kernel service thread when a timer of the queue expired.
using TimerExpiry = void (*)(const std::weak_ptr<EventQueue>& queue, const KEvent& copy);

/// One registered event.
struct EqueueEvent {
    KEvent event{};
    s64 time_added = 0;     ///< ns, monotonic clock
    s64 timer_interval = 0; ///< ns, Timer and HrTimer events
    std::unique_ptr<KernelTimer> timer;
    bool triggered = false;
    u64 order = 0; ///< registration number in its queue: triggered events are handed out by it

    EqueueEvent();
    ~EqueueEvent();
    EqueueEvent(EqueueEvent&&) noexcept;
    EqueueEvent& operator=(EqueueEvent&&) noexcept;
};

/// A high-resolution timer below SmallTimerLimitNs, polled by the waiting thread.
struct SmallTimer {
    KEvent event{};
    s64 time_added = 0;
    s64 interval = 0;
};

class EventQueue : public std::enable_shared_from_this<EventQueue> {
public:
    /// What WaitForEvents returns when the queue was closed or deleted under the waiter.
    static constexpr s32 WaitClosed = -1;

    EventQueue(s32 handle, std::string name);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    s32 Handle() const {
        return handle;
    }
    const std::string& Name() const {
        return name;
    }

    /// Registers the event; an existing (ident, filter) only takes the new interval and udata.
    /// Timer and HrTimer events are armed; false when that failed (or an HrTimer's time record
    /// cannot be read).
    bool AddEvent(EqueueEvent& event);
    /// True when an event (ident, filter) was removed (its timer cancelled).
    bool RemoveEvent(u64 ident, s16 filter);
    /// Triggers every event (ident, filter) and wakes all waiters; true when one matched.
    bool TriggerEvent(u64 ident, s16 filter, u64 trigger_data);
    /// Sets every User event of ident triggered with the given udata; true when one matched.
    bool TriggerUserEvents(u64 ident, u64 udata);

    /// Waits for triggered events (and due small timers). No timeout waits without limit, 0
    /// polls. Returns the number written (0 at the deadline) or WaitClosed.
    s32 WaitForEvents(KEvent* out, s32 num, std::optional<u64> timeout_us);
    /// Copies triggered events out, clearing EV_CLEAR ones and dropping EV_ONESHOT ones; the
    /// caller holds the mutex.
    s32 GetTriggeredEvents(KEvent* out, s32 num);

    /// Arms or re-arms the timer of (ident, filter); false when there is no such event.
    bool ScheduleEvent(u64 ident, s16 filter, TimerExpiry callback);

    /// Inserts or replaces a small timer.
    void AddSmallTimer(const SmallTimer& timer);
    /// Erases the small timer of ident; false when there is none.
    bool RemoveSmallTimer(u64 ident);
    bool HasSmallTimers();

    /// Drops every event and small timer and wakes every waiter; later waits return WaitClosed.
    void Close();
    bool IsClosed();

    /// Number of threads blocked in WaitForEvents (tests).
    s32 Waiters();
    struct Snapshot {
        KEvent event;
        s64 interval;
        bool triggered;
        bool armed;
    };
    /// The stored event (ident, filter), for tests and the libraries that own the filter.
    std::optional<Snapshot> Peek(u64 ident, s16 filter);

private:
    friend void TimerExpired(const std::weak_ptr<EventQueue>&, const KEvent&, s16);
    s32 TakeDueSmallTimers(KEvent* out, s32 num, s64 now);
    using EventList = std::list<EqueueEvent>;
    EqueueEvent* Find(u64 ident, s16 filter);
    /// Drops an event from the list and both indexes.
    void Erase(EventList::iterator it);

    struct EventKey {
        u64 ident;
        s16 filter;
        bool operator==(const EventKey&) const = default;
    };
    struct EventKeyHash {
        std::size_t operator()(const EventKey& key) const noexcept {
            return std::hash<u64>{}(key.ident * 0x9E3779B97F4A7C15ull ^ static_cast<u16>(key.filter));
        }
    };

    s32 handle;
    std::string name;
    std::mutex mutex;
    /// In registration order; an event is found by (ident, filter) through the index, and the
    /// triggered ones by registration number, so neither a trigger nor a wait walks them all.
    EventList events;
    std::unordered_map<EventKey, EventList::iterator, EventKeyHash> index;
    std::map<u64, EventList::iterator> triggered_events;
    u64 next_order = 0;
    std::condition_variable cv;
    std::unordered_map<u64, SmallTimer> small_timers;
    s32 waiters = 0;
    bool closed = false;
};

/// The queue of a guest descriptor, or null when the descriptor holds no live queue.
std::shared_ptr<EventQueue> GetEqueue(s32 handle);

/// Creates a queue on a fresh descriptor; returns the descriptor, or -1 when none is free.
/// Without a name the queue is called "kqueue<descriptor>".
s32 CreateEqueue(std::optional<std::string> name);

/// Expiry callbacks of the two timer filters.
void TimerCallback(const std::weak_ptr<EventQueue>& queue, const KEvent& copy);
void HrTimerCallback(const std::weak_ptr<EventQueue>& queue, const KEvent& copy);

// Console functions.
s32 kqueue();
s32 kevent(s32 kq, const KEvent* changelist, s32 nchanges, KEvent* eventlist, s32 nevents,
           const OrbisKernelTimespec* timeout);
s32 sceKernelCreateEqueue(u64* eq, const char* name);
s32 sceKernelDeleteEqueue(u64 eq);
s32 sceKernelWaitEqueue(u64 eq, KEvent* ev, s32 num, s32* out, const u32* timo);
s32 sceKernelAddUserEvent(u64 eq, s32 id);
s32 sceKernelAddUserEventEdge(u64 eq, s32 id);
s32 sceKernelTriggerUserEvent(u64 eq, s32 id, u64 udata);
s32 sceKernelDeleteUserEvent(u64 eq, s32 id);
u64 sceKernelGetEventUserData(const KEvent* ev);
u64 sceKernelGetEventId(const KEvent* ev);
s32 sceKernelGetEventFilter(const KEvent* ev);
s64 sceKernelGetEventData(const KEvent* ev);
s32 sceKernelAddTimerEvent(u64 eq, s32 id, u32 usec, u64 udata);
s32 sceKernelDeleteTimerEvent(u64 eq, s32 id);
s32 sceKernelAddHRTimerEvent(u64 eq, s32 id, const OrbisKernelTimespec* ts, u64 udata);
s32 sceKernelDeleteHRTimerEvent(u64 eq, s32 id);

void RegisterEqueueFunctions(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
