#pragma once

// The user-service event queue: login and logout events that the host posts (the user manager,
// the input's gamepad scan) and the game takes oldest first. Posting happens on the first
// thread, taking on any game thread, so the queue has its own lock.

#include "common/types.h"
#include <array>
#include <deque>
#include <mutex>
#include <optional>

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::UserService {

inline constexpr s32 ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80960005);
inline constexpr s32 ORBIS_USER_SERVICE_ERROR_NO_EVENT = static_cast<s32>(0x80960007);
inline constexpr s32 ORBIS_USER_SERVICE_ERROR_BUFFER_TOO_SHORT = static_cast<s32>(0x8096000A);

/// The user id that stands for no user.
inline constexpr s32 ORBIS_USER_SERVICE_USER_ID_INVALID = -1;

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

/// The users of the four player slots, slot 1 first; -1 for an empty slot.
struct OrbisUserServiceLoginUserIdList {
    std::array<s32, 4> user_id;
};
static_assert(sizeof(OrbisUserServiceLoginUserIdList) == 16);

/// First-in, first-out queue of events, safe to use from several threads.
class EventQueue {
public:
    void Push(const OrbisUserServiceEvent& event);
    /// Removes and returns the oldest event, or nothing when the queue is empty.
    std::optional<OrbisUserServiceEvent> Pop();
    /// Puts an event taken by Pop back at the front (its delivery failed).
    void PushFront(const OrbisUserServiceEvent& event);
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

// The game's functions (the console's calling convention).
s32 sceUserServiceInitialize(const void* params);
/// Takes the oldest event; with online services off, tells the online manager the user is
/// signed out. A null record is refused (0x80960005) before the queue is touched.
s32 sceUserServiceGetEvent(OrbisUserServiceEvent* event);
/// The first listed user bound to player 1, logged in or not.
s32 sceUserServiceGetInitialUser(s32* user_id);
s32 sceUserServiceGetLoginUserIdList(OrbisUserServiceLoginUserIdList* list);
/// The stored colour of the user; 1 for an id no user has.
s32 sceUserServiceGetUserColor(s32 user_id, s32* color);
/// The user's name ("Player" for an id no user has) and its zero byte.
s32 sceUserServiceGetUserName(s32 user_id, char* name, u64 size);

/// Enters the whole family (libSceUserService and its three companions) into the table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::UserService
