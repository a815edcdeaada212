#pragma once

// The one settings record of the emulation. Every option is a Setting<T> with three layers:
// the built-in default, the global value that config.json holds, and an optional game-specific
// value that outranks the global value while it is set. Reads are safe on any thread while the
// first thread (launcher, PC settings, volume keys) changes single values: trivially copyable
// settings are atomics, the others copy under a small lock.

#include "common/logging/config.h"
#include "common/types.h"
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

/// Read mode of a setting. Any other number reads the global value.
enum class ConfigMode : u32 {
    Effective = 0, ///< game-specific value when present, else the global value
    Global = 1,    ///< the global value
    Default = 2,   ///< the built-in default
};

/// One entry of the setting install_dirs.
struct GameInstallDir {
    std::filesystem::path path;
    bool enabled = true;

    bool operator==(const GameInstallDir&) const = default;
};

using GameInstallDirs = std::vector<GameInstallDir>;
using SettingPath = std::filesystem::path;

/// Inclusive range of an integer setting that sizes or divides something. Stores outside it
/// are clamped into it; the first clamp of each setting logs a warning naming the key.
struct SettingBounds {
    const char* key;
    s64 min;
    s64 max;
    mutable std::atomic<bool> warned{false};
};

namespace SettingsDetail {
/// Logs the clamp warning once per setting; out of line so the header stays free of the log.
void WarnClamped(const SettingBounds& bounds, s64 given, s64 stored);

template <typename T>
T ClampToBounds(T v, const SettingBounds* bounds) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (bounds != nullptr) {
            // Compare in s64; every bounded setting is 32-bit, so each value fits.
            const s64 given = static_cast<s64>(v);
            const s64 stored = given < bounds->min   ? bounds->min
                               : given > bounds->max ? bounds->max
                                                     : given;
            if (stored != given) {
                WarnClamped(*bounds, given, stored);
                return static_cast<T>(stored);
            }
        }
    }
    return v;
}
} // namespace SettingsDetail

template <typename T, bool Atomic = std::is_trivially_copyable_v<T> && (sizeof(T) <= 8)>
class Setting;

/// A setting of a plain value type (bool, integers, double): each layer is an atomic, the
/// game-specific value is stored before its presence flag is published, so a reader that sees
/// the flag also sees the value written with it.
template <typename T>
class Setting<T, true> {
public:
    Setting(T v = T{}, const SettingBounds* bounds = nullptr) : bounds{bounds} {
        v = SettingsDetail::ClampToBounds(v, bounds);
        default_value.store(v, std::memory_order_relaxed);
        value.store(v, std::memory_order_relaxed);
        game_specific_value.store(v, std::memory_order_relaxed);
    }
    Setting(const Setting& other) : bounds{other.bounds} { CopyFrom(other); }
    Setting& operator=(const Setting& other) {
        if (this != &other) {
            bounds = other.bounds;
            CopyFrom(other);
        }
        return *this;
    }
    /// Replaces the whole setting: default and value become v, no game-specific value.
    Setting& operator=(T v) {
        v = SettingsDetail::ClampToBounds(v, bounds);
        has_game_specific.store(false, std::memory_order_release);
        default_value.store(v, std::memory_order_relaxed);
        value.store(v, std::memory_order_release);
        return *this;
    }

    [[nodiscard]] T Get(ConfigMode mode = ConfigMode::Effective) const noexcept {
        switch (mode) {
        case ConfigMode::Default:
            return default_value.load(std::memory_order_acquire);
        case ConfigMode::Effective:
            if (has_game_specific.load(std::memory_order_acquire)) {
                return game_specific_value.load(std::memory_order_relaxed);
            }
            [[fallthrough]];
        default:
            return value.load(std::memory_order_acquire);
        }
    }
    [[nodiscard]] T GetDefault() const noexcept { return Get(ConfigMode::Default); }
    [[nodiscard]] T GetValue() const noexcept { return Get(ConfigMode::Global); }
    [[nodiscard]] std::optional<T> GetGameSpecific() const noexcept {
        if (!has_game_specific.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        return game_specific_value.load(std::memory_order_relaxed);
    }
    [[nodiscard]] bool IsOverridden() const noexcept {
        return has_game_specific.load(std::memory_order_acquire);
    }

    void SetValue(T v) {
        value.store(SettingsDetail::ClampToBounds(v, bounds), std::memory_order_release);
    }
    void SetGameSpecific(T v) {
        game_specific_value.store(SettingsDetail::ClampToBounds(v, bounds),
                                  std::memory_order_relaxed);
        has_game_specific.store(true, std::memory_order_release);
    }
    void ResetGameSpecific() noexcept { has_game_specific.store(false, std::memory_order_release); }
    [[nodiscard]] const SettingBounds* GetBounds() const noexcept { return bounds; }

private:
    void CopyFrom(const Setting& other) {
        default_value.store(other.default_value.load(std::memory_order_acquire),
                            std::memory_order_relaxed);
        value.store(other.value.load(std::memory_order_acquire), std::memory_order_release);
        const auto gs = other.GetGameSpecific();
        if (gs) {
            game_specific_value.store(*gs, std::memory_order_relaxed);
        }
        has_game_specific.store(gs.has_value(), std::memory_order_release);
    }

    std::atomic<T> default_value{};
    std::atomic<T> value{};
    std::atomic<T> game_specific_value{};
    std::atomic<bool> has_game_specific{false};
    const SettingBounds* bounds = nullptr;
};

/// A setting of a type that owns memory (string, path, list): reads copy under a lock.
template <typename T>
class Setting<T, false> {
public:
    Setting(T v = T{}, const SettingBounds* = nullptr) : default_value{v}, value{std::move(v)} {}
    Setting(const Setting& other) {
        std::scoped_lock lk{other.mutex};
        default_value = other.default_value;
        value = other.value;
        game_specific_value = other.game_specific_value;
    }
    Setting& operator=(const Setting& other) {
        if (this != &other) {
            std::scoped_lock lk{mutex, other.mutex};
            default_value = other.default_value;
            value = other.value;
            game_specific_value = other.game_specific_value;
        }
        return *this;
    }
    /// Replaces the whole setting: default and value become v, no game-specific value.
    Setting& operator=(T v) {
        std::scoped_lock lk{mutex};
        default_value = v;
        value = std::move(v);
        game_specific_value.reset();
        return *this;
    }

    [[nodiscard]] T Get(ConfigMode mode = ConfigMode::Effective) const {
        std::scoped_lock lk{mutex};
        switch (mode) {
        case ConfigMode::Default:
            return default_value;
        case ConfigMode::Effective:
            if (game_specific_value) {
                return *game_specific_value;
            }
            [[fallthrough]];
        default:
            return value;
        }
    }
    [[nodiscard]] T GetDefault() const { return Get(ConfigMode::Default); }
    [[nodiscard]] T GetValue() const { return Get(ConfigMode::Global); }
    [[nodiscard]] std::optional<T> GetGameSpecific() const {
        std::scoped_lock lk{mutex};
        return game_specific_value;
    }
    [[nodiscard]] bool IsOverridden() const {
        std::scoped_lock lk{mutex};
        return game_specific_value.has_value();
    }

    void SetValue(T v) {
        std::scoped_lock lk{mutex};
        value = std::move(v);
    }
    void SetGameSpecific(T v) {
        std::scoped_lock lk{mutex};
        game_specific_value = std::move(v);
    }
    void ResetGameSpecific() {
        std::scoped_lock lk{mutex};
        game_specific_value.reset();
    }
    [[nodiscard]] const SettingBounds* GetBounds() const noexcept { return nullptr; }

private:
    mutable std::mutex mutex;
    T default_value{};
    T value{};
    std::optional<T> game_specific_value;
};

/// Lines "key ( old -> new )" collected while a per-game file is applied.
using ChangeList = std::vector<std::string>;

/// One setting that a per-game file may override, known by its JSON key. apply takes a JSON
/// value into the game-specific layer (logging and skipping a value of the wrong kind), reset
/// removes the game-specific value. The group record is passed untyped; each item knows the
/// group type it was made for.
struct OverrideItem {
    const char* key;
    std::function<void(void* group, const nlohmann::json& value, ChangeList& changes)> apply;
    std::function<void(void* group)> reset;
};

namespace SettingsDetail {
/// The per-value-type override step, defined for s32, u32, u64, bool, double and string.
template <typename T>
void ApplyOverride(Setting<T>& setting, const char* key, const nlohmann::json& value,
                   ChangeList& changes);
} // namespace SettingsDetail

template <typename Group, typename T>
OverrideItem make_override(const char* key, Setting<T> Group::*member) {
    return OverrideItem{
        key,
        [key, member](void* group, const nlohmann::json& value, ChangeList& changes) {
            SettingsDetail::ApplyOverride(static_cast<Group*>(group)->*member, key, value, changes);
        },
        [member](void* group) { (static_cast<Group*>(group)->*member).ResetGameSpecific(); },
    };
}

// Every group lists its settings once: X(type, json key, getter name, default[, bounds]).
// The list gives the members in declaration order, the JSON conversion and the getters.

// clang-format off
#define VANTOR_GENERAL_SETTINGS(X)                                                              \
    X(GameInstallDirs, install_dirs, InstallDirs, GameInstallDirs{})                            \
    X(SettingPath, addon_install_dir, AddonInstallDirValue, SettingPath{})                      \
    X(SettingPath, home_dir, HomeDirValue, SettingPath{})                                       \
    X(SettingPath, sys_modules_dir, SysModulesDirValue, SettingPath{})                          \
    X(SettingPath, font_dir, FontDirValue, SettingPath{})                                       \
    X(s32, volume_slider, VolumeSlider, 100)                                                    \
    X(bool, neo_mode, NeoMode, false)                                                           \
    X(bool, dev_kit_mode, DevKitMode, false)                                                    \
    X(s32, extra_dmem_in_mbytes, ExtraDmemInMbytes, 0, &SettingLimits::ExtraDmem)               \
    X(s32, extra_fmem_in_mbytes, ExtraFmemInMbytes, 0, &SettingLimits::ExtraFmem)               \
    X(bool, online_enabled, OnlineEnabled, false)                                               \
    X(bool, trophy_popup_disabled, TrophyPopupDisabled, false)                                  \
    X(double, trophy_notification_duration, TrophyNotificationDuration, 6.0)                    \
    X(std::string, trophy_notification_side, TrophyNotificationSide, "right")                   \
    X(bool, show_splash, ShowSplash, false)                                                     \
    X(bool, connected_to_network, ConnectedToNetwork, false)                                    \
    X(bool, show_fps_counter, ShowFpsCounter, false)                                            \
    X(s32, console_language, ConsoleLanguage, 1)                                                \
    X(s32, big_picture_scale, BigPictureScale, 1000)                                            \
    X(s32, big_picture_folder_depth, BigPictureFolderDepth, 2)                                  \
    X(std::string, signaling_info, SignalingInfo, "")                                           \
    X(bool, enable_upnp, EnableUpnp, true)                                                      \
    X(bool, redzone_patches, RedzonePatches, false)

#define VANTOR_LOG_SETTINGS(X)                                                                  \
    X(bool, append, LogAppend, false)                                                           \
    X(bool, enable, LogEnable, true)                                                            \
    X(std::string, filter, LogFilter, "")                                                       \
    X(std::string, flush_level, LogFlushLevel, "")                                              \
    X(u32, max_skip_duration, LogMaxSkipDuration, 5000)                                         \
    X(bool, separate, LogSeparate, false)                                                       \
    X(u64, size_limit, LogSizeLimit, 104857600)                                                 \
    X(bool, skip_duplicate, LogSkipDuplicate, true)                                             \
    X(bool, sync, LogSync, true)                                                                \
    X(std::string, type, LogType, "color")

#define VANTOR_DEBUG_SETTINGS(X)                                                                \
    X(bool, debug_dump, DebugDump, false)                                                       \
    X(bool, shader_collect, ShaderCollect, false)                                               \
    X(std::string, config_version, ConfigVersion, "")                                           \
    X(s32, config_migration, ConfigMigration, 0)

#define VANTOR_INPUT_SETTINGS(X)                                                                \
    X(s32, cursor_state, CursorState, 1)                                                        \
    X(s32, cursor_hide_timeout, CursorHideTimeout, 5)                                           \
    X(s32, usb_device_backend, UsbDeviceBackend, 0)                                             \
    X(bool, use_special_pad, UseSpecialPad, false)                                              \
    X(s32, special_pad_class, SpecialPadClass, 1)                                               \
    X(bool, motion_controls_enabled, MotionControlsEnabled, true)                               \
    X(bool, use_unified_input_config, UseUnifiedInputConfig, true)                              \
    X(std::string, default_controller_id, DefaultControllerId, "")                              \
    X(bool, background_controller_input, BackgroundControllerInput, true)                       \
    X(bool, ime_accessibility_enabled, ImeAccessibilityEnabled, false)                          \
    X(bool, ime_url_mail_short_panel, ImeUrlMailShortPanel, false)                              \
    X(bool, is_circle_enter, IsCircleEnter, false)                                              \
    X(s32, camera_id, CameraId, -1)                                                             \
    X(bool, use_mice_as_mice, UseMiceAsMice, false)                                             \
    X(bool, use_keyboard_as_keyboard, UseKeyboardAsKeyboard, false)

#define VANTOR_AUDIO_SETTINGS(X)                                                                \
    X(u32, audio_backend, AudioBackend, 0)                                                      \
    X(std::string, sdl_mic_device, SdlMicDevice, "Default Device")                              \
    X(std::string, sdl_main_output_device, SdlMainOutputDevice, "Default Device")               \
    X(std::string, sdl_padSpk_output_device, SdlPadSpkOutputDevice, "Default Device")           \
    X(std::string, openal_mic_device, OpenalMicDevice, "Default Device")                        \
    X(std::string, openal_main_output_device, OpenalMainOutputDevice, "Default Device")         \
    X(std::string, openal_padSpk_output_device, OpenalPadSpkOutputDevice, "Default Device")     \
    X(u32, openal_hrtf, OpenalHrtf, 0)                                                          \
    X(u32, openal_output_mode, OpenalOutputMode, 0)

#define VANTOR_GPU_SETTINGS(X)                                                                  \
    X(u32, window_width, WindowWidth, 1280, &SettingLimits::WindowWidth)                        \
    X(u32, window_height, WindowHeight, 720, &SettingLimits::WindowHeight)                      \
    X(u32, internal_screen_width, InternalScreenWidth, 1280, &SettingLimits::InternalWidth)     \
    X(u32, internal_screen_height, InternalScreenHeight, 720, &SettingLimits::InternalHeight)   \
    X(bool, null_gpu, NullGpu, false)                                                           \
    X(bool, copy_gpu_buffers, CopyGpuBuffers, false)                                            \
    X(u32, readbacks_mode, ReadbacksMode, 2)                                                    \
    X(bool, readback_linear_images_enabled, ReadbackLinearImagesEnabled, false)                 \
    X(bool, direct_memory_access_enabled, DirectMemoryAccessEnabled, true)                      \
    X(bool, dump_shaders, DumpShaders, false)                                                   \
    X(bool, patch_shaders, PatchShaders, false)                                                 \
    X(u32, vblank_frequency, VblankFrequency, 60, &SettingLimits::VblankFrequency)              \
    X(bool, full_screen, FullScreen, false)                                                     \
    X(std::string, full_screen_mode, FullScreenMode, "Windowed")                                \
    X(std::string, present_mode, PresentMode, "Mailbox")                                        \
    X(u32, fps_limit, FpsLimit, 45)                                                             \
    X(bool, hdr_allowed, HdrAllowed, false)                                                     \
    X(bool, fsr_enabled, FsrEnabled, false)                                                     \
    X(bool, rcas_enabled, RcasEnabled, false)                                                   \
    X(s32, rcas_attenuation, RcasAttenuation, 250)                                              \
    X(bool, userfaultfd, Userfaultfd, false)                                                    \
    X(bool, inline_fetch_shader, InlineFetchShader, false)                                      \
    X(bool, async_shader_compile, AsyncShaderCompile, true)

#define VANTOR_VULKAN_SETTINGS(X)                                                               \
    X(s32, gpu_id, GpuId, -1)                                                                   \
    X(bool, renderdoc_enabled, RenderdocEnabled, false)                                         \
    X(bool, vkvalidation_enabled, VkValidationEnabled, false)                                   \
    X(bool, vkvalidation_core_enabled, VkValidationCoreEnabled, true)                           \
    X(bool, vkvalidation_sync_enabled, VkValidationSyncEnabled, false)                          \
    X(bool, vkvalidation_gpu_enabled, VkValidationGpuEnabled, false)                            \
    X(bool, vkcrash_diagnostic_enabled, VkCrashDiagnosticEnabled, false)                        \
    X(bool, vkhost_markers, VkHostMarkers, false)                                               \
    X(bool, vkguest_markers, VkGuestMarkers, false)                                             \
    X(bool, pipeline_cache_enabled, PipelineCacheEnabled, true)                                 \
    X(bool, pipeline_cache_archived, PipelineCacheArchived, false)
// clang-format on

/// Ranges of the settings that size or divide something.
struct SettingLimits {
    static const SettingBounds ExtraDmem;
    static const SettingBounds ExtraFmem;
    static const SettingBounds WindowWidth;
    static const SettingBounds WindowHeight;
    static const SettingBounds InternalWidth;
    static const SettingBounds InternalHeight;
    static const SettingBounds VblankFrequency;
};

#define VANTOR_SETTING_MEMBER(type, key, name, ...) Setting<type> key{__VA_ARGS__};
#define VANTOR_SETTING_VISIT(type, key, name, ...) f(#key, self.key);

#define VANTOR_DECLARE_SETTINGS_GROUP(Group, json_name, LIST)                                      \
    struct Group {                                                                                 \
        static constexpr const char* JsonName = json_name;                                         \
        LIST(VANTOR_SETTING_MEMBER)                                                                \
        /** Calls f(key, setting) for every setting in declaration order. */                       \
        template <typename Self, typename F>                                                       \
        static void Visit(Self& self, F&& f) {                                                     \
            LIST(VANTOR_SETTING_VISIT)                                                             \
        }                                                                                          \
        /** The settings a per-game file may override, in the order they are applied. */           \
        static std::vector<OverrideItem> GetOverrideItems();                                       \
    };

VANTOR_DECLARE_SETTINGS_GROUP(GeneralSettings, "General", VANTOR_GENERAL_SETTINGS)
VANTOR_DECLARE_SETTINGS_GROUP(LogSettings, "Log", VANTOR_LOG_SETTINGS)
VANTOR_DECLARE_SETTINGS_GROUP(DebugSettings, "Debug", VANTOR_DEBUG_SETTINGS)
VANTOR_DECLARE_SETTINGS_GROUP(InputSettings, "Input", VANTOR_INPUT_SETTINGS)
VANTOR_DECLARE_SETTINGS_GROUP(AudioSettings, "Audio", VANTOR_AUDIO_SETTINGS)
VANTOR_DECLARE_SETTINGS_GROUP(GPUSettings, "GPU", VANTOR_GPU_SETTINGS)
VANTOR_DECLARE_SETTINGS_GROUP(VulkanSettings, "Vulkan", VANTOR_VULKAN_SETTINGS)

#undef VANTOR_DECLARE_SETTINGS_GROUP
#undef VANTOR_SETTING_VISIT
#undef VANTOR_SETTING_MEMBER

/// Applies the overridable members of one group object of a per-game file, in list order.
/// A value that is not an object changes nothing.
void ApplyGroupOverrides(GeneralSettings& group, const nlohmann::json& object, ChangeList& changes);
void ApplyGroupOverrides(LogSettings& group, const nlohmann::json& object, ChangeList& changes);
void ApplyGroupOverrides(DebugSettings& group, const nlohmann::json& object, ChangeList& changes);
void ApplyGroupOverrides(InputSettings& group, const nlohmann::json& object, ChangeList& changes);
void ApplyGroupOverrides(AudioSettings& group, const nlohmann::json& object, ChangeList& changes);
void ApplyGroupOverrides(GPUSettings& group, const nlohmann::json& object, ChangeList& changes);
void ApplyGroupOverrides(VulkanSettings& group, const nlohmann::json& object, ChangeList& changes);

/// Logs the change list: "Game-specific overrides applied:" then "    * {}" per entry.
void PrintChangedSummary(const ChangeList& changes);

/// The game-specific values present at one moment, by group and key; taken before a load
/// clears them and given back after it (the launcher's and the PC settings' choices).
struct GameSpecificSnapshot {
    struct Entry {
        std::string group;
        std::string key;
        std::shared_ptr<const void> value; ///< the typed value, restored by the same setting
    };
    std::vector<Entry> entries;
};

/// The settings record. Reached through GetInstance by every subsystem; tests may make their
/// own. Loading and saving happen on the first thread; getters may run on any thread.
class EmulatorSettingsImpl {
public:
    EmulatorSettingsImpl() = default;

    /// The process-wide record, created with every default on the first call.
    static std::shared_ptr<EmulatorSettingsImpl> GetInstance();

    /// With an empty serial loads config.json (migrating config.toml or writing the defaults
    /// when it is missing) and always returns true. With a serial applies that title's
    /// per-game file as game-specific values and returns whether the file was read. Every
    /// call first removes the game-specific values of all overridable settings.
    bool Load(const std::string& serial = {});
    /// Writes config.json atomically, merged into what the file already holds.
    void Save();
    /// Takes a legacy config.toml of the engine folder over into the record.
    bool MigrateFromToml();

    /// Every present game-specific value, of every setting.
    [[nodiscard]] GameSpecificSnapshot CaptureGameSpecificValues() const;
    /// Sets the game-specific values of a snapshot again (after Load cleared them).
    void RestoreGameSpecificValues(const GameSpecificSnapshot& snapshot);
    /// Load(serial) that keeps the game-specific values set before the call: they are
    /// applied again on top of the per-game file.
    bool ReloadKeepingGameSpecific(const std::string& serial);

    /// The changes of the last per-game load, as logged.
    [[nodiscard]] const ChangeList& GetLastChanges() const noexcept { return last_changes; }

    // Folder accessors: the setting's value, or a user folder when it is empty.
    [[nodiscard]] std::filesystem::path GetHomeDir() const;
    [[nodiscard]] std::filesystem::path GetFontsDir() const;
    [[nodiscard]] std::filesystem::path GetAddonInstallDir() const;
    [[nodiscard]] std::filesystem::path GetSysModulesDir() const;

    /// The log group's effective values, as the log set-up takes them.
    [[nodiscard]] Common::Log::Config GetLogConfig() const;

    /// The online service is available when online_enabled is on and it is not blocked.
    [[nodiscard]] bool IsOnlineServiceAvailable() const {
        return general.online_enabled.Get(config_mode) && !online_service_blocked;
    }

    // One getter (under config_mode) and one game-specific setter per setting.
#define VANTOR_SETTING_ACCESSORS(group, type, key, name)                                           \
    [[nodiscard]] type Get##name() const {                                                         \
        return group.key.Get(config_mode);                                                         \
    }                                                                                              \
    void Set##name(type v) {                                                                       \
        group.key.SetGameSpecific(std::move(v));                                                   \
    }
#define X(type, key, name, ...) VANTOR_SETTING_ACCESSORS(general, type, key, name)
    VANTOR_GENERAL_SETTINGS(X)
#undef X
#define X(type, key, name, ...) VANTOR_SETTING_ACCESSORS(log, type, key, name)
    VANTOR_LOG_SETTINGS(X)
#undef X
#define X(type, key, name, ...) VANTOR_SETTING_ACCESSORS(debug, type, key, name)
    VANTOR_DEBUG_SETTINGS(X)
#undef X
#define X(type, key, name, ...) VANTOR_SETTING_ACCESSORS(input, type, key, name)
    VANTOR_INPUT_SETTINGS(X)
#undef X
#define X(type, key, name, ...) VANTOR_SETTING_ACCESSORS(audio, type, key, name)
    VANTOR_AUDIO_SETTINGS(X)
#undef X
#define X(type, key, name, ...) VANTOR_SETTING_ACCESSORS(gpu, type, key, name)
    VANTOR_GPU_SETTINGS(X)
#undef X
#define X(type, key, name, ...) VANTOR_SETTING_ACCESSORS(vulkan, type, key, name)
    VANTOR_VULKAN_SETTINGS(X)
#undef X
#undef VANTOR_SETTING_ACCESSORS

    /// Calls f(group) for the seven groups in the order General, Log, Debug, Input, Audio,
    /// GPU, Vulkan.
    template <typename F>
    void ForEachGroup(F&& f) {
        f(general), f(log), f(debug), f(input), f(audio), f(gpu), f(vulkan);
    }
    template <typename F>
    void ForEachGroup(F&& f) const {
        f(general), f(log), f(debug), f(input), f(audio), f(gpu), f(vulkan);
    }

    GeneralSettings general;
    LogSettings log;
    DebugSettings debug;
    InputSettings input;
    AudioSettings audio;
    GPUSettings gpu;
    VulkanSettings vulkan;
    ConfigMode config_mode = ConfigMode::Effective;
    bool online_service_blocked = false;

private:
    void LoadGlobal();
    bool LoadGameSpecific(const std::string& serial);
    void ResetGameSpecificValues();
    void ResetToDefaults();
    void AssignGroups(const EmulatorSettingsImpl& other);
    void ApplyOneTimeAdjustments();

    ChangeList last_changes;
};

/// Run state kept beside the settings.
struct EmulatorState {
    static std::shared_ptr<EmulatorState> GetInstance();

    std::atomic<bool> auto_patches_enabled{true};
    std::atomic<bool> game_specific_config_used{false};
};

/// The build's revision text (40 lower-case hexadecimal characters).
const char* GetBuildRevision() noexcept;
