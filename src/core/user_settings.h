#pragma once

// The process-wide holder of the local users and users.json, in the engine folder:
// {"Users": {"commit_hash": <revision>, "user": [ {...}, ... ]}}.

#include "core/user_manager.h"
#include <memory>
#include <nlohmann/json_fwd.hpp>

class UserSettingsImpl {
public:
    static std::shared_ptr<UserSettingsImpl> GetInstance();

    /// Reads users.json into the user manager. A missing file gives the default users and is
    /// written (false); a malformed one is reported, set aside and replaced by the defaults
    /// (false). True when the file was read.
    bool Load();
    /// Writes the users atomically, keeping the other members the file holds. True when the
    /// file was written.
    bool Save();

    UserManager& GetUserManager() noexcept { return user_manager; }

private:
    UserManager user_manager;
};

namespace UserSettingsJson {
/// The JSON form of a user list ("commit_hash" and "user").
nlohmann::json ToJson(const Users& users);
/// Reads a "Users" object; throws the JSON library's exceptions for values of the wrong kind.
/// Missing keys keep the values of a new User.
Users FromJson(const nlohmann::json& object);
} // namespace UserSettingsJson
