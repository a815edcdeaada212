#pragma once

// JSON form of the settings groups: one object per group, one member per setting under its
// key, holding the setting's global value. Numbers are converted with saturation: a value that
// does not fit its setting's type (a negative number for an unsigned setting, a float beyond
// the range) is clamped with a warning instead of wrapping.

#include "core/emulator_settings.h"
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace SettingsJson {

/// A value of config.json that could not be read into its setting. Carries the JSON
/// library's error number and the setting it concerns.
class SettingValueError : public std::runtime_error {
public:
    SettingValueError(std::string group, std::string key, int json_error_id,
                      const std::string& reason);

    const std::string& Group() const noexcept { return group; }
    const std::string& Key() const noexcept { return key; }
    /// The JSON library's error number (302, 304, 312 or 403).
    int JsonErrorId() const noexcept { return json_error_id; }

private:
    std::string group;
    std::string key;
    int json_error_id;
};

nlohmann::json ToJson(bool v);
nlohmann::json ToJson(s32 v);
nlohmann::json ToJson(u32 v);
nlohmann::json ToJson(u64 v);
nlohmann::json ToJson(double v);
nlohmann::json ToJson(const std::string& v);
nlohmann::json ToJson(const std::filesystem::path& v);
nlohmann::json ToJson(const std::vector<GameInstallDir>& v);

// Readers; they throw the JSON library's exceptions for a value of the wrong kind. key names
// the setting in the saturation warning.
void FromJson(const nlohmann::json& j, const char* key, bool& out);
void FromJson(const nlohmann::json& j, const char* key, s32& out);
void FromJson(const nlohmann::json& j, const char* key, u32& out);
void FromJson(const nlohmann::json& j, const char* key, u64& out);
void FromJson(const nlohmann::json& j, const char* key, double& out);
void FromJson(const nlohmann::json& j, const char* key, std::string& out);
void FromJson(const nlohmann::json& j, const char* key, std::filesystem::path& out);
void FromJson(const nlohmann::json& j, const char* key, std::vector<GameInstallDir>& out);

/// The group's object: every setting under its key with its global value.
template <typename Group>
nlohmann::json GroupToJson(const Group& group) {
    nlohmann::json object = nlohmann::json::object();
    Group::Visit(group, [&](const char* key, const auto& setting) {
        object[key] = ToJson(setting.GetValue());
    });
    return object;
}

/// Replaces the group by one of built-in defaults whose values are the group's current
/// values overlaid with the file's object. Throws SettingValueError and leaves the group
/// untouched when the file's value is not an object or a member has the wrong kind.
template <typename Group>
void GroupFromJson(Group& group, const nlohmann::json& file_value) {
    nlohmann::json merged = GroupToJson(group);
    try {
        merged.update(file_value);
    } catch (const nlohmann::json::exception& e) {
        throw SettingValueError(Group::JsonName, {}, e.id, e.what());
    }
    Group fresh{};
    Group::Visit(fresh, [&](const char* key, auto& setting) {
        using T = std::decay_t<decltype(setting.GetValue())>;
        try {
            T v{};
            FromJson(merged.at(key), key, v);
            setting.SetValue(std::move(v));
        } catch (const nlohmann::json::exception& e) {
            throw SettingValueError(Group::JsonName, key, e.id, e.what());
        }
    });
    group = fresh;
}

/// The change-line form of a value: "1"/"0" for booleans, "%g" for doubles, text unquoted.
std::string FormatChangeValue(bool v);
std::string FormatChangeValue(s32 v);
std::string FormatChangeValue(u32 v);
std::string FormatChangeValue(u64 v);
std::string FormatChangeValue(double v);
std::string FormatChangeValue(const std::string& v);

} // namespace SettingsJson
