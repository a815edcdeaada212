// The settings record: its instance, folder accessors, loading of config.json and of the
// per-game files, and saving. A malformed settings file is reported with its reason (the JSON
// parser names line and column), renamed aside and replaced by the defaults, so that the
// program starts and the user's file survives for repair.

#include "core/emulator_settings.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings_file.h"
#include "core/emulator_settings_json.h"
#include <algorithm>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Keeps one process-wide settings record in step with config.json and layers a title's own values
// over it. Load first clears the overridable game-specific values, then goes either to the global
// file or to the per-game file. The global path ends in Save on several branches, and Save merges
// the record into the document on disk instead of replacing it. A snapshot taken before a load and
// restored after it carries game-specific choices across the clearing. The seven groups are walked
// generically, with each group's JsonName linking it to its JSON object.
std::filesystem::path ConfigPath() {
    return Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "config.json";
}

/// A title id names a file in the custom configurations folder; anything that could leave
/// that folder or name a hidden file is refused.
bool IsSafeSerial(const std::string& serial) {
    // The leading-dot test refuses "..", "../x" and ".hidden" alike. A length of 64 still passes,
    // 65 does not.
    if (serial.empty() || serial.size() > 64 || serial.front() == '.') {
        return false;
    }
    // Path separators, drive colons and spaces are outside this set, so "a/b" fails here. Explicit
    // ranges keep the test independent of the locale and well defined for negative char values.
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

/// Merges the new document into the old one: group objects one level deep, anything else
/// replaced whole, members only the old file holds kept.
void MergeInto(json& existing, const json& fresh) {
    // With {"GPU":{"a":1,"b":2}} on file and {"GPU":{"b":3}} fresh, the result is
    // {"GPU":{"a":1,"b":3}}. An object nested inside a group is not merged further; the fresh one
    // replaces it.
    for (const auto& [name, group] : fresh.items()) {
        auto it = existing.find(name);
        if (it != existing.end() && it->is_object() && group.is_object()) {
            for (const auto& [key, value] : group.items()) {
                (*it)[key] = value;
            }
        } else {
            // Also taken when the file holds a non-object under a group's name, which could not be
            // merged into.
            existing[name] = group;
        }
    }
}

} // namespace

// The record comes back holding the built-in defaults; nothing is read from disk until Load is
// called. The lock makes concurrent first calls agree on one instance, and callers share its
// ownership.
std::shared_ptr<EmulatorSettingsImpl> EmulatorSettingsImpl::GetInstance() {
    static std::mutex mutex;
    static std::shared_ptr<EmulatorSettingsImpl> instance;
    std::scoped_lock lk{mutex};
    if (!instance) {
        instance = std::make_shared<EmulatorSettingsImpl>();
    }
    return instance;
}

std::shared_ptr<EmulatorState> EmulatorState::GetInstance() {
    static std::mutex mutex;
    static std::shared_ptr<EmulatorState> instance;
    std::scoped_lock lk{mutex};
    if (!instance) {
        instance = std::make_shared<EmulatorState>();
    }
    return instance;
}

// Save stamps this text into config_version, and ApplyOneTimeAdjustments compares the two to
// notice a file written by a different build.
const char* GetBuildRevision() noexcept {
    return VANTOR_REVISION;
}

// Reads the global layer whatever config_mode is, so a game-specific home_dir has no effect here.
// The other three folder accessors work the same way.
std::filesystem::path EmulatorSettingsImpl::GetHomeDir() const {
    auto dir = general.home_dir.GetValue();
    return dir.empty() ? Common::FS::GetUserPath(Common::FS::PathType::ProfilesDir) : dir;
}

std::filesystem::path EmulatorSettingsImpl::GetFontsDir() const {
    auto dir = general.font_dir.GetValue();
    return dir.empty() ? Common::FS::GetUserPath(Common::FS::PathType::FontsDir) : dir;
}

std::filesystem::path EmulatorSettingsImpl::GetAddonInstallDir() const {
    auto dir = general.addon_install_dir.GetValue();
    // This fallback is a subfolder of the engine folder, not a path type of its own.
    return dir.empty() ? Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "addcont" : dir;
}

std::filesystem::path EmulatorSettingsImpl::GetSysModulesDir() const {
    auto dir = general.sys_modules_dir.GetValue();
    return dir.empty() ? Common::FS::GetUserPath(Common::FS::PathType::SysModuleDir) : dir;
}

// Reaches just the settings listed as override items. A game-specific value set on any other
// setting survives a Load.
void EmulatorSettingsImpl::ResetGameSpecificValues() {
    ForEachGroup([](auto& group) {
        for (const auto& item : std::decay_t<decltype(group)>::GetOverrideItems()) {
            // The item takes an untyped pointer and casts it back to its own group type, so it
            // must be given the very group whose list it came from.
            item.reset(&group);
        }
    });
}

Common::Log::Config EmulatorSettingsImpl::GetLogConfig() const {
    Common::Log::Config config;
    // Under the default config_mode a per-game value wins, so a configuration taken before the
    // per-game load does not contain that title's log overrides.
    config.type = log.type.Get(config_mode);
    config.enable = log.enable.Get(config_mode);
    config.filter = log.filter.Get(config_mode);
    config.flush_level = log.flush_level.Get(config_mode);
    config.max_skip_duration = log.max_skip_duration.Get(config_mode);
    config.skip_duplicate = log.skip_duplicate.Get(config_mode);
    config.size_limit = log.size_limit.Get(config_mode);
    config.append = log.append.Get(config_mode);
    config.separate = log.separate.Get(config_mode);
    return config;
}

// Assigning a fresh group copies all layers of its settings, so game-specific values vanish too,
// including those outside the override lists.
void EmulatorSettingsImpl::ResetToDefaults() {
    ForEachGroup([](auto& group) { group = std::decay_t<decltype(group)>{}; });
}

// Copies the groups alone: config_mode, online_service_blocked and last_changes stay as they are.
// A new group has to be added here as well as in ForEachGroup, or LoadGlobal would read it and
// then drop it.
void EmulatorSettingsImpl::AssignGroups(const EmulatorSettingsImpl& other) {
    general = other.general;
    log = other.log;
    debug = other.debug;
    input = other.input;
    audio = other.audio;
    gpu = other.gpu;
    vulkan = other.vulkan;
}

bool EmulatorSettingsImpl::Load(const std::string& serial) {
    // Runs before either path, so one title's overrides cannot leak into the next even when the
    // new title has no file or its id is refused.
    ResetGameSpecificValues();
    if (serial.empty()) {
        LoadGlobal();
        return true;
    }
    return LoadGameSpecific(serial);
}

void EmulatorSettingsImpl::LoadGlobal() {
    const auto path = ConfigPath();
    const auto file = SettingsFile::ReadText(path);
    using Status = SettingsFile::ReadResult::Status;

    if (file.status == Status::Unreadable) {
        // The file may be fine and only locked or unreadable for now: keep it untouched.
        LOG_ERROR(Config, "Error loading settings: cannot read {}: {}; using the defaults",
                  Common::FS::PathToUTF8String(path), file.error);
        ResetToDefaults();
        // Returns ahead of ApplyOneTimeAdjustments: the defaults carry config_migration 0, which
        // would trigger a Save over the file.
        return;
    }

    if (file.status == Status::Missing) {
        const auto toml_path =
            Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "config.toml";
        std::error_code ec;
        // The error_code overload does not throw; a failed check counts as no legacy file.
        if (std::filesystem::exists(toml_path, ec)) {
            if (MigrateFromToml()) {
                // Creates config.json, so the next start finds it and does not migrate again.
                Save();
                return;
            }
            // Kept aside, so that its error does not come back at every start.
            if (const auto aside = SettingsFile::SetAside(toml_path)) {
                LOG_ERROR(Config,
                          "The legacy settings file was kept as {}; starting on the defaults",
                          Common::FS::PathToUTF8String(*aside));
            }
        }
        ResetToDefaults();
        Save();
        ApplyOneTimeAdjustments();
        return;
    }

    std::string reason;
    if (file.status == Status::TooLarge) {
        reason = file.error;
    } else {
        // Read into a copy so that a failure leaves no half-loaded groups behind.
        EmulatorSettingsImpl loaded;
        // Starting from the current values means a group missing from the document keeps what the
        // record already held.
        loaded.AssignGroups(*this);
        try {
            const json document = SettingsFile::ParseFirstValue(file.text);
            if (document.is_object()) {
                loaded.ForEachGroup([&](auto& group) {
                    const auto it = document.find(std::decay_t<decltype(group)>::JsonName);
                    if (it != document.end()) {
                        SettingsJson::GroupFromJson(group, *it);
                    }
                });
            } else {
                LOG_WARNING(Config, "{} holds a JSON {} instead of an object; it is replaced",
                            Common::FS::PathToUTF8String(path), document.type_name());
            }
            // Reached only if nothing above threw, so the record changes after the whole document
            // has been read.
            AssignGroups(loaded);
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }

    if (!reason.empty()) {
        // Has to come before Save, which merges into whatever still stands at this path.
        const auto aside = SettingsFile::SetAside(path);
        LOG_ERROR(Config, "Error loading settings: {}: {}", Common::FS::PathToUTF8String(path),
                  reason);
        if (!aside) {
            // Without a copy aside the file must not be overwritten.
            LOG_ERROR(Config,
                      "Could not set {} aside; it is left as it is and the defaults "
                      "are used for this run",
                      Common::FS::PathToUTF8String(path));
            ResetToDefaults();
            return;
        }
        LOG_ERROR(Config, "The file was kept as {}; starting on the defaults",
                  Common::FS::PathToUTF8String(*aside));
        ResetToDefaults();
        Save();
    }
    ApplyOneTimeAdjustments();
}

void EmulatorSettingsImpl::ApplyOneTimeAdjustments() {
    // Runs once per configuration: a stored 0 turns the pipeline cache on, even over a saved
    // false, and becomes 1. Later starts see 1 and go on to the revision check.
    if (debug.config_migration.GetValue() <= 0) {
        vulkan.pipeline_cache_enabled.SetValue(true);
        debug.config_migration.SetValue(1);
        Save();
    } else if (debug.config_version.Get(config_mode) != GetBuildRevision()) {
        // Save writes the current revision, so further starts of the same build skip this write.
        Save();
    }
}

bool EmulatorSettingsImpl::LoadGameSpecific(const std::string& serial) {
    if (!IsSafeSerial(serial)) {
        LOG_WARNING(Config, "Ignoring per-game settings for the unusable title id \"{}\"", serial);
        return false;
    }
    // The suffix is appended to the id, not swapped for an extension: "AB.1" gives "AB.1.json".
    const auto path =
        Common::FS::GetUserPath(Common::FS::PathType::CustomConfigsDir) / (serial + ".json");
    const auto file = SettingsFile::ReadText(path);
    using Status = SettingsFile::ReadResult::Status;
    // Having no file is the normal case for a title, so it is not logged.
    if (file.status == Status::Missing) {
        return false;
    }
    if (file.status != Status::Ok) {
        LOG_ERROR(Config, "Cannot read per-game settings {}: {}",
                  Common::FS::PathToUTF8String(path), file.error);
        return false;
    }

    json document;
    try {
        document = SettingsFile::ParseFirstValue(file.text);
    } catch (const std::exception& e) {
        const auto aside = SettingsFile::SetAside(path);
        LOG_ERROR(Config, "Error loading settings: {}: {}", Common::FS::PathToUTF8String(path),
                  e.what());
        if (aside) {
            LOG_ERROR(Config, "The file was kept as {}; no game-specific settings are used",
                      Common::FS::PathToUTF8String(*aside));
        }
        return false;
    }

    ChangeList changes;
    // A document that is not an object yields no overrides, yet the call still returns true
    // because the file was read.
    if (document.is_object()) {
        ForEachGroup([&](auto& group) {
            const auto it = document.find(std::decay_t<decltype(group)>::JsonName);
            if (it != document.end()) {
                ApplyGroupOverrides(group, *it, changes);
            }
        });
        // The red-zone group; earlier files name it after another host platform, and that
        // name is still read when the group has no value of its own.
        for (const auto& [group, key] :
             {std::pair{"GuestRedZoneProtection", "guest_red_zone_protection_mode"},
              std::pair{"WindowsGuestRedZoneProtection", "windows_guest_red_zone_protection_mode"}}) {
            const auto redzone = document.find(group);
            if (redzone == document.end() || !redzone->is_object()) {
                continue;
            }
            const auto mode = redzone->find(key);
            if (mode != redzone->end()) {
                general.redzone_patches = mode->is_string() && *mode == "StaticPatching";
                break;
            }
        }
    }
    PrintChangedSummary(changes);
    // Moved only after the summary has been logged, since the move gives up the list's contents.
    last_changes = std::move(changes);
    EmulatorState::GetInstance()->game_specific_config_used = true;
    return true;
}

void EmulatorSettingsImpl::Save() {
    const auto path = ConfigPath();
    try {
        // Must precede the conversion below, or the file would carry the previous revision.
        debug.config_version.SetValue(GetBuildRevision());
        json fresh = json::object();
        ForEachGroup([&](const auto& group) {
            fresh[std::decay_t<decltype(group)>::JsonName] = SettingsJson::GroupToJson(group);
        });

        json existing = SettingsFile::ReadObjectForMerge(path);
        MergeInto(existing, fresh);

        std::string too_large;
        // The limit applies to the merged document, so members that only the old file holds count
        // towards it.
        const auto text = SettingsFile::TextWithinLimit(existing, too_large);
        if (!text) {
            LOG_ERROR(Config, "The config is not saved, the file keeps what it holds: {}",
                      too_large);
            return;
        }
        if (const auto error = SettingsFile::WriteAtomic(path, *text)) {
            LOG_ERROR(Config, "Failed to open config for writing: {}",
                      Common::FS::PathToUTF8String(path));
            LOG_ERROR(Config, "Reason: {}", *error);
        }
    } catch (const std::exception& e) {
        // Failures end in the log and callers are not told; the values in memory stay in force.
        LOG_ERROR(Config, "Error saving settings: {}", e.what());
    }
}

GameSpecificSnapshot EmulatorSettingsImpl::CaptureGameSpecificValues() const {
    GameSpecificSnapshot snapshot;
    ForEachGroup([&](const auto& group) {
        using Group = std::decay_t<decltype(group)>;
        // Visit covers all settings of the group, a wider set than the override items that Load
        // clears.
        Group::Visit(group, [&](const char* key, const auto& setting) {
            if (auto value = setting.GetGameSpecific()) {
                using T = typename decltype(value)::value_type;
                // The entry erases the type, but the shared pointer still destroys the value as a
                // T.
                snapshot.entries.push_back(
                    {Group::JsonName, key, std::make_shared<const T>(std::move(*value))});
            }
        });
    });
    return snapshot;
}

// Settings absent from the snapshot are left alone, so values from a per-game file remain where
// nothing was captured.
void EmulatorSettingsImpl::RestoreGameSpecificValues(const GameSpecificSnapshot& snapshot) {
    ForEachGroup([&](auto& group) {
        using Group = std::decay_t<decltype(group)>;
        Group::Visit(group, [&](const char* key, auto& setting) {
            using T = std::decay_t<decltype(setting.GetValue())>;
            for (const auto& entry : snapshot.entries) {
                if (entry.group == Group::JsonName && entry.key == key) {
                    // The cast is valid because group and key together pick the setting the value
                    // was captured from, hence the same T. The value is copied, so a snapshot can
                    // be restored repeatedly.
                    setting.SetGameSpecific(*std::static_pointer_cast<const T>(entry.value));
                }
            }
        });
    });
}

bool EmulatorSettingsImpl::ReloadKeepingGameSpecific(const std::string& serial) {
    // Must be taken before Load clears the values. If a setting was captured as 60 and the
    // per-game file says 30, it ends at 60.
    const auto snapshot = CaptureGameSpecificValues();
    const bool result = Load(serial);
    RestoreGameSpecificValues(snapshot);
    // Reports Load's outcome alone; the captured values are back in place even when this is false.
    return result;
}
