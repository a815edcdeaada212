// The host side of the user service: the event queue. The guest functions that drain it are
// added with the rest of the library.

#include "core/libraries/system/userservice.h"
#include "common/logging/log.h"

namespace Libraries::UserService {

void EventQueue::Push(const OrbisUserServiceEvent& event) {
    std::scoped_lock lk{mutex};
    events.push_back(event);
}

std::optional<OrbisUserServiceEvent> EventQueue::Pop() {
    std::scoped_lock lk{mutex};
    if (events.empty()) {
        return std::nullopt;
    }
    const auto event = events.front();
    events.pop_front();
    return event;
}

void EventQueue::PushFront(const OrbisUserServiceEvent& event) {
    std::scoped_lock lk{mutex};
    events.push_front(event);
}

std::size_t EventQueue::Size() const {
    std::scoped_lock lk{mutex};
    return events.size();
}

EventQueue& GetEventQueue() {
    static EventQueue queue;
    return queue;
}

void AddUserServiceEvent(OrbisUserServiceEvent event) {
    LOG_DEBUG(Lib_UserService, "Event added to queue: {} {}", static_cast<u8>(event.event_type),
              event.user_id);
    GetEventQueue().Push(event);
}

} // namespace Libraries::UserService
