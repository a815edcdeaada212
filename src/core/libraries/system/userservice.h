#pragma once

// The user-service event queue: login and logout events that the host posts (the user manager,
// the input's gamepad scan) and the game takes oldest first. Posting happens on the first
// thread, taking on any game thread, so the queue has its own lock.

#include "common/types.h"
#include <deque>
#include <mutex>
#include <optional>

namespace Libraries::UserService {

enum class OrbisUserServiceEventType : u32 {
    Login = 0,
    Logout = 1,
};

/// The event as the game receives it: type at offset 0, user id at offset 4.
struct OrbisUserServiceEvent {
    OrbisUserServiceEventType event_type;
    s32 user_id;
};
static_assert(sizeof(OrbisUserServiceEvent) == 8);

/// First-in, first-out queue of events, safe to use from several threads.
class EventQueue {
public:
    void Push(const OrbisUserServiceEvent& event);
    /// Removes and returns the oldest event, or nothing when the queue is empty.
    std::optional<OrbisUserServiceEvent> Pop();
    [[nodiscard]] std::size_t Size() const;
    [[nodiscard]] bool Empty() const { return Size() == 0; }

private:
    mutable std::mutex mutex;
    std::deque<OrbisUserServiceEvent> events;
};

/// The process-wide queue.
EventQueue& GetEventQueue();

/// Logs "Event added to queue: {} {}" (debug, Lib.UserService) and appends the event.
void AddUserServiceEvent(OrbisUserServiceEvent event);

} // namespace Libraries::UserService
