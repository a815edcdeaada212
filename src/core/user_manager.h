#pragma once

// The local users and the four player slots. The list is loaded on the first thread before
// the game runs and keeps its shape afterwards; logins and logouts (also on the first thread)
// change only logged_in, player_index and the slots, which are atomics so that the game's
// threads may read them meanwhile.

#include "common/types.h"
#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

struct User {
    s32 user_id = -1;
    std::string user_name;
    u32 user_color = 1;
    std::atomic<s32> player_index{0}; ///< player slot 1 to 4, 0 for none
    std::atomic<bool> logged_in{false};
    std::string np_country = "us";
    std::string np_language = "en";
    u8 np_age = 30;
    std::string np_date_of_birth = "1994-01-01";

    User() = default;
    User(const User& other);
    User& operator=(const User& other);
    User(User&& other) noexcept;
    User& operator=(User&& other) noexcept;
};

/// The list record stored in users.json under "Users".
struct Users {
    std::vector<User> user;
    std::string commit_hash;
};

class UserManager {
public:
    static constexpr s32 NumSlots = 4;

    /// The four default users (ids 1000 to 1003), creating their folders below the home folder
    /// where missing (the home folder too). Failures to create folders are logged.
    Users CreateDefaultUsers();
    /// Copies of the users whose folder exists, in list order.
    std::vector<User> GetValidUsers() const;

    /// Puts the user into slot (1 to 4). A different user already there is logged out first.
    void LoginUser(User* user, s32 slot);
    /// Takes the user out of its slot; posts a logout event even when it was not logged in.
    void LogoutUser(User* user);

    User* GetUserByID(s32 user_id);
    User* GetUserByPlayerIndex(s32 player_index);
    /// The four slots, slot 1 first; empty slots are null.
    std::array<User*, NumSlots> GetLoggedInUsers() const;

    /// Replaces the list; the slots are emptied first, since they point into it.
    void SetUsers(Users new_users);
    const Users& GetUsers() const noexcept { return users; }
    Users& GetUsers() noexcept { return users; }

    /// The folder of a user: the home folder joined with the id in decimal.
    static std::filesystem::path GetUserDir(s32 user_id);

private:
    Users users;
    std::array<std::atomic<User*>, NumSlots> logged_in_users{};
};
