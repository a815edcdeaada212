/*
 * Holds the list of local users and puts them into four slots that other threads may read during a
 * login or logout. The slots are atomic pointers into the list, so the list must not grow or be
 * replaced while a slot points at it. LoginUser logs out a different occupant first, and both
 * login and logout post an event to the user service. The folder functions work below the home
 * folder and log failures instead of throwing.
 */
#include "core/user_manager.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/system/userservice.h"
#include <system_error>

// The atomic members rule out the implicit copy, so each is loaded into a plain value. They are
// read one after another, not as one snapshot.
User::User(const User& other)
    : user_id{other.user_id}, user_name{other.user_name}, user_color{other.user_color},
      player_index{other.player_index.load()}, logged_in{other.logged_in.load()},
      np_country{other.np_country}, np_language{other.np_language}, np_age{other.np_age},
      np_date_of_birth{other.np_date_of_birth} {}

User& User::operator=(const User& other) {
    if (this != &other) {
        // The copy comes first because copying the strings may throw. The move that follows
        // cannot, so a failed assignment leaves this user unchanged.
        User copy{other};
        *this = std::move(copy);
    }
    return *this;
}

// Being noexcept lets std::vector move the users instead of copying them when it grows.
User::User(User&& other) noexcept
    : user_id{other.user_id}, user_name{std::move(other.user_name)}, user_color{other.user_color},
      player_index{other.player_index.load()}, logged_in{other.logged_in.load()},
      np_country{std::move(other.np_country)}, np_language{std::move(other.np_language)},
      np_age{other.np_age}, np_date_of_birth{std::move(other.np_date_of_birth)} {}

User& User::operator=(User&& other) noexcept {
    user_id = other.user_id;
    user_name = std::move(other.user_name);
    user_color = other.user_color;
    player_index = other.player_index.load();
    logged_in = other.logged_in.load();
    np_country = std::move(other.np_country);
    np_language = std::move(other.np_language);
    np_age = other.np_age;
    np_date_of_birth = std::move(other.np_date_of_birth);
    return *this;
}

namespace {

// Creates one level only, so the parent must exist. A folder that is already there is no error.
void CreateFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    if (ec) {
        LOG_ERROR(Config, "Cannot create user folder {}: {}", Common::FS::PathToUTF8String(dir),
                  ec.message());
    }
}

} // namespace

std::filesystem::path UserManager::GetUserDir(s32 user_id) {
    return EmulatorSettingsImpl::GetInstance()->GetHomeDir() / std::to_string(user_id);
}

Users UserManager::CreateDefaultUsers() {
    Users defaults;
    constexpr const char* Names[] = {"Player", "Player 2", "Player 3", "Player 4"};
    for (s32 i = 0; i < NumSlots; ++i) {
        User user;
        // For i = 2 this gives id 1002, "Player 3", colour 3 and player index 3.
        user.user_id = 1000 + i;
        user.user_name = Names[i];
        user.user_color = static_cast<u32>(i + 1);
        user.player_index = i + 1;
        defaults.user.push_back(std::move(user));
    }

    const auto home = EmulatorSettingsImpl::GetInstance()->GetHomeDir();
    std::error_code ec;
    if (!std::filesystem::exists(home, ec)) {
        std::filesystem::create_directories(home, ec);
        if (ec) {
            LOG_ERROR(Config, "Cannot create the home folder {}: {}",
                      Common::FS::PathToUTF8String(home), ec.message());
            // Without a home folder no user folder can be made, but the caller still gets the
            // complete list.
            return defaults;
        }
    }
    for (const auto& user : defaults.user) {
        const auto dir = home / std::to_string(user.user_id);
        if (std::filesystem::exists(dir, ec)) {
            continue;
        }
        // Only a failed lookup is skipped. A folder that is just missing goes on to be created,
        // whether or not the library reports that through ec.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            LOG_ERROR(Config, "Cannot look for user folder {}: {}",
                      Common::FS::PathToUTF8String(dir), ec.message());
            continue;
        }
        // The user's folder has to come first, since the three others lie inside it.
        CreateFolder(dir);
        CreateFolder(dir / "savedata");
        CreateFolder(dir / "trophy");
        CreateFolder(dir / "inputs");
    }
    return defaults;
}

std::vector<User> UserManager::GetValidUsers() const {
    std::vector<User> valid;
    valid.reserve(users.user.size());
    const auto home = EmulatorSettingsImpl::GetInstance()->GetHomeDir();
    for (const auto& user : users.user) {
        std::error_code ec;
        const auto dir = home / std::to_string(user.user_id);
        if (std::filesystem::exists(dir, ec)) {
            valid.push_back(user);
        } else if (ec && ec != std::errc::no_such_file_or_directory) {
            // A user whose folder cannot be looked up is left out like one without a folder, but
            // with a log line.
            LOG_ERROR(Config, "Cannot look for user folder {}: {}",
                      Common::FS::PathToUTF8String(dir), ec.message());
        }
    }
    return valid;
}

void UserManager::LoginUser(User* user, s32 slot) {
    if (user == nullptr || slot < 1 || slot > NumSlots) {
        return;
    }
    auto& target = logged_in_users[slot - 1];
    User* occupant = target.load(std::memory_order_acquire);
    // Logging the same user into the same slot again changes nothing and posts no second event.
    if (occupant == user) {
        return;
    }
    // One user may hold only one slot, because player_index can name only one and LogoutUser
    // clears just that one.
    for (const auto& other : logged_in_users) {
        ASSERT_MSG(other.load(std::memory_order_relaxed) != user,
                   "User {} is already logged in to another slot", user->user_id);
    }
    // The logout event is therefore posted before the login event, and the slot is null for a
    // moment in between.
    if (occupant != nullptr) {
        LogoutUser(occupant);
    }
    user->logged_in = true;
    user->player_index = slot;
    Libraries::UserService::AddUserServiceEvent(
        {Libraries::UserService::OrbisUserServiceEventType::Login, user->user_id});
    // Stored last: a thread that gets this pointer from GetLoggedInUsers also sees the logged_in
    // and player_index set above.
    target.store(user, std::memory_order_release);
}

void UserManager::LogoutUser(User* user) {
    if (user == nullptr) {
        return;
    }
    user->logged_in = false;
    Libraries::UserService::AddUserServiceEvent(
        {Libraries::UserService::OrbisUserServiceEventType::Logout, user->user_id});
    // The index may be 0 for no slot, or a number read from the settings file, so it is checked
    // before it is used. Slot 1 is element 0.
    const s32 slot = user->player_index;
    if (slot >= 1 && slot <= NumSlots) {
        logged_in_users[slot - 1].store(nullptr, std::memory_order_release);
    }
}

// The pointer leads into the list and is valid only until SetUsers or a change of the list's size.
User* UserManager::GetUserByID(s32 user_id) {
    for (auto& user : users.user) {
        if (user.user_id == user_id) {
            return &user;
        }
    }
    return nullptr;
}

// Returns the first match in list order. A match does not mean that the user is logged in: the
// default users carry 1 to 4 from the start.
User* UserManager::GetUserByPlayerIndex(s32 player_index) {
    for (auto& user : users.user) {
        if (user.player_index == player_index) {
            return &user;
        }
    }
    return nullptr;
}

std::array<User*, UserManager::NumSlots> UserManager::GetLoggedInUsers() const {
    std::array<User*, NumSlots> slots{};
    for (s32 i = 0; i < NumSlots; ++i) {
        // Each slot is read atomically, but a login between two reads can show up in only part of
        // the result.
        slots[i] = logged_in_users[i].load(std::memory_order_acquire);
    }
    return slots;
}

// Posts no logout events. Pointers handed out earlier by the lookup functions end with the old
// list.
void UserManager::SetUsers(Users new_users) {
    for (auto& slot : logged_in_users) {
        slot.store(nullptr, std::memory_order_release);
    }
    users = std::move(new_users);
}
