/*
 * Loads and saves the user list as the "Users" object of users.json. Load lays the file's values
 * over the default users, converts the result and hands it to user_manager only once all of it was
 * read. A file whose content cannot be used is set aside before the defaults are written in its
 * place. Save goes the other way and merges the current list into what the file already holds, so
 * other entries survive. Errors in the JSON travel as exceptions up to Load and Save, which log
 * them and return false.
 */
#include "core/user_settings.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/emulator_settings_file.h"
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::filesystem::path UsersPath() {
    return Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "users.json";
}

// The exception derives from std::exception, so Load catches it and uses its text as the reason
// for rejecting the file.
[[noreturn]] void ThrowTypeError(const json& j, const char* expected) {
    throw json::type_error::create(
        302, fmt::format("type must be {}, but is {}", expected, j.type_name()), &j);
}

/// A number (or boolean) keeping the low bits that fit T, as the file format defines it.
/// Floats are cut toward zero and limited to the 64-bit range first, so no conversion is
/// undefined.
template <typename T>
T ReadLowBits(const json& j) {
    switch (j.type()) {
    case json::value_t::boolean:
        return j.get<bool>() ? T{1} : T{0};
    case json::value_t::number_integer:
        // Going through u64 makes the narrowing plain modular arithmetic: for a u8, 300 becomes 44
        // and -1 becomes 255.
        return static_cast<T>(static_cast<u64>(j.get<s64>()));
    case json::value_t::number_unsigned:
        return static_cast<T>(j.get<u64>());
    case json::value_t::number_float: {
        const double v = std::trunc(j.get<double>());
        // NaN compares false with both limits below and would reach the cast to s64, which is
        // undefined for it.
        if (std::isnan(v)) {
            return T{0};
        }
        constexpr double lo = static_cast<double>(std::numeric_limits<s64>::min());
        // The largest s64 has no exact double and rounds up to 2^63, so the test has to be >= for
        // 2^63 itself to be limited. For example, -2.7 was cut to -2 and passes through, while
        // 1e30 becomes the largest s64, whose low 32 bits read as -1 in an s32.
        constexpr double hi = static_cast<double>(std::numeric_limits<s64>::max());
        const s64 whole = v <= lo   ? std::numeric_limits<s64>::min()
                          : v >= hi ? std::numeric_limits<s64>::max()
                                    : static_cast<s64>(v);
        return static_cast<T>(static_cast<u64>(whole));
    }
    default:
        // Null lands here too: a key that is present with null is an error, while an absent key is
        // not.
        ThrowTypeError(j, "number");
    }
}

template <typename T>
void ReadNumber(const json& object, const char* key, T& out) {
    // An absent key leaves out as it is, so the default from User stays.
    if (const auto it = object.find(key); it != object.end()) {
        out = ReadLowBits<T>(*it);
    }
}

void ReadString(const json& object, const char* key, std::string& out) {
    if (const auto it = object.find(key); it != object.end()) {
        if (!it->is_string()) {
            ThrowTypeError(*it, "string");
        }
        out = it->get<std::string>();
    }
}

User ReadUser(const json& j) {
    User user;
    if (j.is_null()) {
        // A null entry counts as a user with all defaults, including id -1.
        return user;
    }
    if (!j.is_object()) {
        ThrowTypeError(j, "object");
    }
    // Read into a plain s32 first, since ReadNumber deduces its type from the target and the
    // member is an atomic.
    s32 player_index = 0;
    ReadNumber(j, "user_id", user.user_id);
    ReadNumber(j, "user_color", user.user_color);
    ReadString(j, "user_name", user.user_name);
    ReadNumber(j, "player_index", player_index);
    ReadString(j, "np_country", user.np_country);
    ReadString(j, "np_language", user.np_language);
    ReadNumber(j, "np_age", user.np_age);
    ReadString(j, "np_date_of_birth", user.np_date_of_birth);
    user.player_index = player_index;
    return user;
}

} // namespace

namespace UserSettingsJson {

// The logged_in flag is not written, and ReadUser does not look for it, so users from the file
// start logged out.
json ToJson(const Users& users) {
    json list = json::array();
    for (const auto& u : users.user) {
        list.push_back(json{
            {"user_id", u.user_id},
            {"user_color", u.user_color},
            {"user_name", u.user_name},
            {"player_index", u.player_index.load()},
            {"np_country", u.np_country},
            {"np_language", u.np_language},
            {"np_age", u.np_age},
            {"np_date_of_birth", u.np_date_of_birth},
        });
    }
    return json{{"commit_hash", users.commit_hash}, {"user", std::move(list)}};
}

Users FromJson(const json& object) {
    if (!object.is_object()) {
        ThrowTypeError(object, "object");
    }
    Users users;
    ReadString(object, "commit_hash", users.commit_hash);
    // Without a "user" key the list is empty. One entry of a wrong type throws and rejects the
    // whole list.
    if (const auto it = object.find("user"); it != object.end()) {
        if (!it->is_array()) {
            ThrowTypeError(*it, "array");
        }
        users.user.reserve(it->size());
        for (const auto& entry : *it) {
            users.user.push_back(ReadUser(entry));
        }
    }
    return users;
}

} // namespace UserSettingsJson

std::shared_ptr<UserSettingsImpl> UserSettingsImpl::GetInstance() {
    static std::mutex mutex;
    static std::shared_ptr<UserSettingsImpl> instance;
    // The lock is taken on every call, so threads that race for the first one get the same
    // instance.
    std::scoped_lock lk{mutex};
    if (!instance) {
        instance = std::make_shared<UserSettingsImpl>();
    }
    return instance;
}

// Returns true only when the file was read and its list accepted, even if the rewrite at the end
// fails.
bool UserSettingsImpl::Load() {
    const auto path = UsersPath();
    const auto path_text = Common::FS::PathToUTF8String(path);
    const auto file = SettingsFile::ReadText(path);
    using Status = SettingsFile::ReadResult::Status;

    if (file.status == Status::Missing) {
        // A list that is already in memory is kept and written out; defaults are made only when
        // there is none.
        if (user_manager.GetUsers().user.empty()) {
            user_manager.SetUsers(user_manager.CreateDefaultUsers());
        }
        Save();
        return false;
    }
    // Neither the list nor the file is touched here, because the file may hold good data that just
    // cannot be read now.
    if (file.status == Status::Unreadable) {
        LOG_ERROR(Config, "Failed to open user settings: {}", path_text);
        LOG_ERROR(Config, "Reason: {}", file.error);
        return false;
    }

    std::string reason;
    Users loaded;
    if (file.status == Status::TooLarge) {
        reason = file.error;
    } else {
        try {
            const json document = SettingsFile::ParseFirstValue(file.text);
            // The defaults fill in keys the file lacks. This also creates missing default user
            // folders on each load that gets this far.
            json merged = UserSettingsJson::ToJson(user_manager.CreateDefaultUsers());
            const auto it = document.is_object() ? document.find("Users") : document.end();
            if (document.is_object() && it != document.end()) {
                // Top-level keys are replaced whole: a "user" array with one entry leaves one
                // user, not four. A "Users" value that is not an object makes update throw.
                merged.update(*it);
            } else if (!document.is_object() && !document.is_null()) {
                LOG_WARNING(Config, "{} holds a JSON {} instead of an object; it is replaced",
                            path_text, document.type_name());
            }
            loaded = UserSettingsJson::FromJson(merged);
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }

    if (!reason.empty()) {
        LOG_ERROR(Config, "Error loading user settings: {}: {}", path_text, reason);
        // The old file must be out of the way before Save writes the defaults. If that fails, Save
        // is skipped and the defaults live only in memory.
        const auto aside = SettingsFile::SetAside(path);
        user_manager.SetUsers(user_manager.CreateDefaultUsers());
        if (aside) {
            LOG_ERROR(Config, "The file was kept as {}; starting with the default users",
                      Common::FS::PathToUTF8String(*aside));
            Save();
        } else {
            LOG_ERROR(Config, "Could not set {} aside; it is left as it is", path_text);
        }
        return false;
    }

    user_manager.SetUsers(std::move(loaded));
    // A file written by a different build is saved again, which stamps it with the current
    // revision.
    if (user_manager.GetUsers().commit_hash != GetBuildRevision()) {
        Save();
    }
    return true;
}

bool UserSettingsImpl::Save() {
    const auto path = UsersPath();
    const auto path_text = Common::FS::PathToUTF8String(path);
    try {
        json fresh = UserSettingsJson::ToJson(user_manager.GetUsers());
        // Only the JSON gets the revision; the commit_hash in memory keeps the value that was
        // loaded.
        fresh["commit_hash"] = GetBuildRevision();

        json existing = SettingsFile::ReadObjectForMerge(path);
        const auto it = existing.find("Users");
        if (it != existing.end() && it->is_object()) {
            // Keys under "Users" that this code does not write are kept. The "user" array is
            // replaced whole, so unknown keys inside a single user are lost.
            it->update(fresh);
        } else {
            existing["Users"] = std::move(fresh);
        }

        std::string too_large;
        const auto text = SettingsFile::TextWithinLimit(existing, too_large);
        // Returning before the write leaves the old file complete.
        if (!text) {
            LOG_ERROR(Config, "The user settings are not saved, {} keeps what it holds: {}",
                      path_text, too_large);
            return false;
        }
        if (const auto error = SettingsFile::WriteAtomic(path, *text)) {
            LOG_ERROR(Config, "Failed to open user settings for writing: {}", path_text);
            LOG_ERROR(Config, "Reason: {}", *error);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR(Config, "Error saving user settings: {}", e.what());
        return false;
    }
}
