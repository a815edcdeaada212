// The user service's game-facing functions and the registration of its family. The users and
// the player slots belong to the user manager; every call reads them afresh.

#include <algorithm>
#include <cstring>
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/system/userservice.h"
#include "core/user_settings.h"

namespace Libraries::UserService {

namespace {

UserManager& Users() {
    return UserSettingsImpl::GetInstance()->GetUserManager();
}

} // namespace

// Reads no parameters and sets up nothing. The event queue comes into being on the first
// GetEventQueue call, so events posted before this call, or without it, are still kept.
s32 sceUserServiceInitialize(const void*) {
    LOG_WARNING(Lib_UserService, "(dummy) called");
    return 0;
}

// The event is taken off the queue first and delivered second. A failed delivery puts it back at
// the front, so it stays ahead of newer events.
s32 sceUserServiceGetEvent(OrbisUserServiceEvent* event) {
    if (event == nullptr) {
        LOG_ERROR(Lib_UserService, "event is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    auto& queue = GetEventQueue();
    // Pop tests for emptiness and removes under one lock. A separate Empty() check would let
    // another thread take the last event in between. The lock is released again before the game's
    // memory is touched.
    const auto taken = queue.Pop();
    if (!taken) {
        return ORBIS_USER_SERVICE_ERROR_NO_EVENT;
    }
    if (!Core::WriteGuestRecord(event, *taken)) {
        // The game's record cannot take it: the event waits for the next call.
        queue.PushFront(*taken);
        LOG_ERROR(Lib_UserService, "event is not writable");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    // Reached only after delivery, so an event that was put back does not report its user twice.
    // With online services off, a login queues SignedOut just as a logout does.
    if ((taken->event_type == OrbisUserServiceEventType::Login ||
         taken->event_type == OrbisUserServiceEventType::Logout) &&
        !Np::NpManager::g_online_enabled.load(std::memory_order_relaxed)) {
        Np::NpManager::QueueStateChange(taken->user_id, Np::NpManager::OrbisNpState::SignedOut);
    }
    LOG_INFO(Lib_UserService, "Event processed by the game: {} {}",
             static_cast<u8>(taken->event_type), taken->user_id);
    return 0;
}

s32 sceUserServiceGetInitialUser(s32* user_id) {
    LOG_DEBUG(Lib_UserService, "called");
    if (user_id == nullptr) {
        LOG_ERROR(Lib_UserService, "user_id is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    // Player indices count from 1. With no user bound there, the game's variable stays untouched
    // and the status is the same as for a null pointer.
    const User* first = Users().GetUserByPlayerIndex(1);
    if (first == nullptr) {
        LOG_ERROR(Lib_UserService, "no user is bound to player 1");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    if (!Core::WriteGuestRecord(user_id, first->user_id)) {
        LOG_ERROR(Lib_UserService, "user_id is not writable");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

s32 sceUserServiceGetLoginUserIdList(OrbisUserServiceLoginUserIdList* list) {
    if (list == nullptr) {
        LOG_ERROR(Lib_UserService, "userIdList is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    // Filled on the host and written in one go at the end. The loop needs slots to hold at most
    // four entries; an entry it did not reach would stay 0 rather than -1.
    OrbisUserServiceLoginUserIdList out{};
    const auto slots = Users().GetLoggedInUsers();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const User* user = slots[i];
        // Empty slots keep their position: users 1000 and 1001 in slots 1 and 3 give {1000, -1,
        // 1001, -1}.
        out.user_id[i] = user ? user->user_id : ORBIS_USER_SERVICE_USER_ID_INVALID;
        LOG_DEBUG(Lib_UserService, "Slot {}: User ID {} (port {})", i, out.user_id[i],
                  user ? user->player_index.load() : -1);
    }
    if (!Core::WriteGuestRecord(list, out)) {
        LOG_ERROR(Lib_UserService, "userIdList is not writable");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

s32 sceUserServiceGetUserColor(s32 user_id, s32* color) {
    LOG_DEBUG(Lib_UserService, "called user_id = {}", user_id);
    if (color == nullptr) {
        LOG_ERROR(Lib_UserService, "color is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    const User* user = Users().GetUserByID(user_id);
    if (user == nullptr) {
        LOG_ERROR(Lib_UserService, "No user found");
    }
    // An unknown id is logged but is no failure for the game: it gets 1 and status 0. That
    // includes -1, which sceUserServiceGetUserName refuses.
    const s32 value = user ? static_cast<s32>(user->user_color) : 1;
    if (!Core::WriteGuestRecord(color, value)) {
        LOG_ERROR(Lib_UserService, "color is not writable");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

s32 sceUserServiceGetUserName(s32 user_id, char* name, u64 size) {
    LOG_DEBUG(Lib_UserService, "called user_id = {}, size = {} ", user_id, size);
    if (user_id == ORBIS_USER_SERVICE_USER_ID_INVALID) {
        LOG_ERROR(Lib_UserService, "invalid user_id");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    if (name == nullptr) {
        LOG_ERROR(Lib_UserService, "user_name is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    // The fallback for an unknown id. The name is copied into text, so the size test and the write
    // below work on the same string.
    std::string text = "Player";
    if (const User* user = Users().GetUserByID(user_id)) {
        text = user->user_name;
    } else {
        LOG_ERROR(Lib_UserService, "No user found");
    }
    // The size must cover the zero byte too: "Player" needs 7, so a size of 6 is refused. A name
    // is never cut short; nothing is written in that case.
    if (size < text.size() + 1) {
        LOG_ERROR(Lib_UserService, "buffer is too short");
        return ORBIS_USER_SERVICE_ERROR_BUFFER_TOO_SHORT;
    }
    if (!Core::CopyToGuest(name, text.c_str(), text.size() + 1)) {
        LOG_ERROR(Lib_UserService, "user_name is not writable");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

// The row list is included twice with different macros. This pass expands only the stub rows, into
// placeholders; the other rows expand to nothing. It has to come before RegisterLib, whose table
// names the stubs as well.
#define LIB_ROW(...)
#define LIB_AGAIN_ROW(...)
#define LIB_STUB_ROW(name, library) LIB_PLACEHOLDER(Lib_UserService, name)
#include "core/libraries/system/userservice_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_AGAIN_ROW
#undef LIB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // The second pass turns each of the three row kinds into a table entry, so a function missing
    // from the row list is not registered. The table is static and outlives the call.
    static const FamilyExport Exports[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_AGAIN_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_STUB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#include "core/libraries/system/userservice_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_AGAIN_ROW
#undef LIB_ROW
    };
    RegisterFamily(sym, Exports, "libSceUserService");
}

} // namespace Libraries::UserService
