// One-time migration of a legacy config.toml: its keys, under other names and tables, are
// assigned to the settings as plain values (default and value), then the folder settings are
// carried over by TransferSettings. The legacy file itself is left in place.

#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/text_checks.h"
#include "core/emulator_settings.h"
#include "core/emulator_settings_file.h"
#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <sstream>
#include <toml.hpp>

namespace {

using Table = toml::value;

// Looks up a top-level table of the parsed document. An entry of that name that is not a table
// counts as missing, and both cases give null, which FindKey accepts. The result points into root,
// so it is valid only while root lives.
const Table* FindTable(const toml::value& root, const char* name) {
    if (!root.is_table()) {
        return nullptr;
    }
    const auto& table = root.as_table();
    const auto it = table.find(name);
    return it != table.end() && it->second.is_table() ? &it->second : nullptr;
}

// Accepts a null table and then finds nothing, so a lookup in an absent table ends like a lookup
// of an absent key. FindTable returns table values only, which as_table() relies on here.
const toml::value* FindKey(const Table* table, const char* key) {
    if (table == nullptr) {
        return nullptr;
    }
    const auto& entries = table->as_table();
    const auto it = entries.find(key);
    return it != entries.end() ? &it->second : nullptr;
}

/// A TOML integer as T, clamped into T's range with a warning (a negative number for an
/// unsigned setting becomes 0 instead of wrapping).
template <typename T>
T SaturateInteger(s64 v, const char* key) {
    // For unsigned types the lower limit is 0, for s32 it is -2147483648.
    constexpr s64 lo = static_cast<s64>(std::numeric_limits<T>::min());
    // u64 needs its own branch: its maximum does not fit s64, so the cast used for hi below would
    // give -1 and every value from 0 up would count as too large. In the other direction no s64 is
    // too large for u64, so only the sign matters.
    if constexpr (std::is_same_v<T, u64>) {
        if (v < 0) {
            LOG_WARNING(Config, "Legacy setting {} is {}; using 0", key, v);
            return 0;
        }
        return static_cast<u64>(v);
    } else {
        constexpr s64 hi = static_cast<s64>(std::numeric_limits<T>::max());
        // For a u32 setting, 5000000000 exceeds hi and becomes 4294967295, while -1 lies below lo
        // and becomes 0.
        if (v < lo || v > hi) {
            const s64 stored = v < lo ? lo : hi;
            LOG_WARNING(Config, "Legacy setting {} is {}; using {}", key, v, stored);
            return static_cast<T>(stored);
        }
        return static_cast<T>(v);
    }
}

/// Assigns the key's value, or the setting's default when the key is not taken, as a plain
/// value.
template <typename T>
void Take(Setting<T>& setting, const Table* table, const char* key) {
    // Starting from the default covers every failed lookup at once: missing table, missing key and
    // a value of another TOML kind all leave result as it is, without a warning.
    T result = setting.GetDefault();
    if (const auto* v = FindKey(table, key)) {
        // bool is tested before the integral case because std::is_integral_v<bool> is true as
        // well; in the other order a TOML boolean would fail the is_integer() test and be dropped.
        if constexpr (std::is_same_v<T, bool>) {
            if (v->is_boolean()) {
                result = v->as_boolean();
            }
        } else if constexpr (std::is_same_v<T, double>) {
            // TOML keeps integers and floats apart, so a key written as 1 instead of 1.0 is not
            // taken for a double setting and the default stays.
            if (v->is_floating()) {
                result = v->as_floating();
            }
        } else if constexpr (std::is_integral_v<T>) {
            if (v->is_integer()) {
                result = SaturateInteger<T>(v->as_integer(), key);
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (v->is_string()) {
                result = v->as_string().str;
            }
        } else {
            // A setting of a type outside this chain stops the build here instead of being skipped
            // at run time.
            static_assert(std::is_same_v<T, std::filesystem::path>);
            if (v->is_string()) {
                const auto& text = v->as_string().str;
                // Built from char8_t so the bytes are read as UTF-8 on every platform; a path made
                // from plain char would use the native narrow encoding, which on Windows need not
                // be UTF-8.
                result = std::filesystem::path(std::u8string(text.begin(), text.end()));
            }
        }
    }
    // Assigned on every call, so a key absent from the file still overwrites whatever the setting
    // held before the migration.
    setting = result;
}

std::filesystem::path PathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Gives an empty path when the key is missing, is not a string or holds an empty string. Callers
// test for empty and then leave their setting alone.
std::filesystem::path NonEmptyPath(const Table* table, const char* key) {
    if (const auto* v = FindKey(table, key); v && v->is_string()) {
        return PathFromUtf8(v->as_string().str);
    }
    return {};
}

// Joins two parallel arrays by index: the folder paths and their enabled flags. Each is read
// completely before they are paired, so their lengths may differ.
void TransferInstallDirs(EmulatorSettingsImpl& s, const Table* gui) {
    std::vector<std::string> folders;
    if (const auto* v = FindKey(gui, "installDirs"); v && v->is_array()) {
        for (const auto& e : v->as_array()) {
            if (!e.is_string()) {
                // One element of the wrong kind discards the whole list. Skipping only that
                // element would shift the later folders against their flags.
                folders.clear();
                break;
            }
            folders.push_back(e.as_string().str);
        }
    }
    std::vector<bool> flags;
    if (const auto* v = FindKey(gui, "installDirsEnabled"); v && v->is_array()) {
        for (const auto& e : v->as_array()) {
            if (!e.is_boolean()) {
                // Dropping all flags makes the resize below treat every folder as enabled.
                flags.clear();
                break;
            }
            flags.push_back(e.as_boolean());
        }
    }
    // Missing flags are filled with true, and max() keeps surplus flags from being cut. With three
    // folders and the single flag false, the flags become false, true, true.
    flags.resize(std::max(flags.size(), folders.size()), true);
    std::vector<GameInstallDir> dirs;
    // Bounded by the folders, so surplus flags are ignored; the resize above guarantees that
    // flags[i] exists.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        dirs.push_back({PathFromUtf8(folders[i]), flags[i]});
    }
    // Runs even when no folder was read, so a GUI table without a usable installDirs leaves an
    // empty list.
    s.general.install_dirs.SetValue(std::move(dirs));
}

/// Carries the folder settings over (values only), each step under its own guard.
void TransferSettings(EmulatorSettingsImpl& s, const toml::value& root) {
    const Table* gui = FindTable(root, "GUI");
    const Table* general = FindTable(root, "General");
    if (gui != nullptr) {
        // Each step has its own try block so that a failure in one, such as a path that cannot be
        // converted, does not keep the later folders from being carried over.
        try {
            TransferInstallDirs(s, gui);
        } catch (const std::exception& e) {
            LOG_WARNING(Config, "Failed to transfer install directories: {}", e.what());
        }
        try {
            if (auto dir = NonEmptyPath(gui, "addonInstallDir"); !dir.empty()) {
                s.general.addon_install_dir.SetValue(std::move(dir));
            }
        } catch (const std::exception& e) {
            LOG_WARNING(Config, "Failed to transfer addon install directory: {}", e.what());
        }
    }
    // Unlike the GUI folders, these two keys have already gone through Take; here a non-empty path
    // is set again with SetValue.
    if (general != nullptr) {
        try {
            if (auto dir = NonEmptyPath(general, "sysModulesPath"); !dir.empty()) {
                s.general.sys_modules_dir.SetValue(std::move(dir));
            }
        } catch (const std::exception& e) {
            LOG_WARNING(Config, "Failed to transfer sysmodules install directory: {}", e.what());
        }
        try {
            if (auto dir = NonEmptyPath(general, "fontsPath"); !dir.empty()) {
                s.general.font_dir.SetValue(std::move(dir));
            }
        } catch (const std::exception& e) {
            LOG_WARNING(Config, "Failed to transfer font install directory: {}", e.what());
        }
    }
}

} // namespace

// Works in two phases. Reading, checking and parsing can fail and return false before any setting
// is touched; after that each setting is assigned from its table and the result is true, even if a
// folder step in TransferSettings logged a failure.
bool EmulatorSettingsImpl::MigrateFromToml() {
    const auto path = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "config.toml";
    // Declared outside the try block because the table pointers taken below point into it until
    // the function ends.
    toml::value root;
    try {
        const auto file = SettingsFile::ReadText(path);
        // A missing file is treated like an unreadable one: both throw into the handler below,
        // which reports the reason and returns false.
        if (file.status != SettingsFile::ReadResult::Status::Ok) {
            throw std::runtime_error(fmt::format(
                "cannot read {}: {}", Common::FS::PathToUTF8String(path),
                file.status == SettingsFile::ReadResult::Status::Missing ? "no such file"
                                                                         : file.error));
        }
        // The check yields a reason when it refuses the text. It runs before toml::parse, so
        // refused text does not reach the parser.
        if (const auto refused = Common::CheckTomlText(file.text)) {
            throw std::runtime_error(*refused);
        }
        std::istringstream in{file.text};
        // Parses the text that was just checked instead of opening the file again, so both steps
        // see the same bytes. The name is only used in the parser's messages.
        root = toml::parse(in, "config.toml");
    } catch (const std::exception& e) {
        std::fputs(
            fmt::format("Got exception trying to load config file. Exception: {}\n", e.what())
                .c_str(),
            stdout);
        LOG_ERROR(Config, "Legacy settings {} could not be read: {}",
                  Common::FS::PathToUTF8String(path), e.what());
        return false;
    }

    // Any of these may be null, and Take then assigns defaults. The locals hide the members of the
    // same names, which is why the settings groups are reached through this-> below.
    const Table* general = FindTable(root, "General");
    const Table* log = FindTable(root, "Log");
    const Table* debug = FindTable(root, "Debug");
    const Table* input = FindTable(root, "Input");
    const Table* audio = FindTable(root, "Audio");
    const Table* gpu = FindTable(root, "GPU");
    const Table* vulkan = FindTable(root, "Vulkan");
    const Table* settings = FindTable(root, "Settings");

    auto& g = this->general;
    Take(g.volume_slider, general, "volumeSlider");
    Take(g.neo_mode, general, "isPS4Pro");
    Take(g.dev_kit_mode, general, "isDevKit");
    Take(g.trophy_popup_disabled, general, "isTrophyPopupDisabled");
    Take(g.trophy_notification_duration, general, "trophyNotificationDuration");
    Take(g.show_splash, general, "showSplash");
    Take(g.trophy_notification_side, general, "sideTrophy");
    Take(g.connected_to_network, general, "isConnectedToNetwork");
    Take(g.sys_modules_dir, general, "sysModulesPath");
    Take(g.font_dir, general, "fontsPath");

    auto& l = this->log;
    Take(l.append, log, "append");
    Take(l.enable, log, "enable");
    Take(l.filter, log, "filter");
    Take(l.max_skip_duration, log, "maxSkipDuration");
    Take(l.separate, log, "separate");
    Take(l.size_limit, log, "sizeLimit");
    Take(l.skip_duplicate, log, "skipDuplicate");
    Take(l.sync, log, "sync");
    Take(l.type, log, "type");
    Take(l.filter, general, "logFilter");
    Take(l.skip_duplicate, general, "isIdenticalLogGrouped");
    if (general != nullptr) {
        const auto* type = FindKey(general, "logType");
        // A logType that is missing or not a string counts as "sync"; any other text turns sync
        // off.
        const std::string text = type && type->is_string() ? type->as_string().str : "sync";
        l.sync = text == "sync";
    }
    Take(l.enable, debug, "logEnabled");
    Take(l.separate, debug, "isSeparateLogFilesEnabled");

    auto& i = this->input;
    Take(i.cursor_state, input, "cursorState");
    Take(i.cursor_hide_timeout, input, "cursorHideTimeout");
    Take(i.use_special_pad, input, "useSpecialPad");
    Take(i.special_pad_class, input, "specialPadClass");
    Take(i.motion_controls_enabled, input, "isMotionControlsEnabled");
    Take(i.use_unified_input_config, input, "useUnifiedInputConfig");
    Take(i.background_controller_input, input, "backgroundControllerInput");
    Take(i.ime_accessibility_enabled, input, "imeAccessibilityEnabled");
    Take(i.ime_url_mail_short_panel, input, "imeUrlMailShortPanel");
    Take(i.usb_device_backend, input, "usbDeviceBackend");

    auto& a = this->audio;
    Take(a.sdl_mic_device, audio, "micDevice");
    Take(a.sdl_main_output_device, audio, "mainOutputDevice");
    Take(a.sdl_padSpk_output_device, audio, "padSpkOutputDevice");

    auto& p = this->gpu;
    Take(p.window_width, gpu, "screenWidth");
    Take(p.window_height, gpu, "screenHeight");
    Take(p.internal_screen_width, gpu, "internalScreenWidth");
    Take(p.internal_screen_height, gpu, "internalScreenHeight");
    Take(p.null_gpu, gpu, "nullGpu");
    Take(p.copy_gpu_buffers, gpu, "copyGPUBuffers");
    Take(p.readbacks_mode, gpu, "readbacksMode");
    Take(p.readback_linear_images_enabled, gpu, "readbackLinearImages");
    Take(p.direct_memory_access_enabled, gpu, "directMemoryAccess");
    Take(p.dump_shaders, gpu, "dumpShaders");
    Take(p.patch_shaders, gpu, "patchShaders");
    Take(p.vblank_frequency, gpu, "vblankFrequency");
    Take(p.full_screen, gpu, "Fullscreen");
    Take(p.full_screen_mode, gpu, "FullscreenMode");
    Take(p.present_mode, gpu, "presentMode");
    Take(p.hdr_allowed, gpu, "allowHDR");
    Take(p.fsr_enabled, gpu, "fsrEnabled");
    Take(p.rcas_enabled, gpu, "rcasEnabled");
    Take(p.rcas_attenuation, gpu, "rcasAttenuation");

    auto& v = this->vulkan;
    Take(v.gpu_id, vulkan, "gpuId");
    Take(v.vkvalidation_enabled, vulkan, "validation");
    Take(v.vkvalidation_core_enabled, vulkan, "validation_core");
    Take(v.vkvalidation_sync_enabled, vulkan, "validation_sync");
    Take(v.vkvalidation_gpu_enabled, vulkan, "validation_gpu");
    Take(v.vkcrash_diagnostic_enabled, vulkan, "crashDiagnostic");
    Take(v.vkhost_markers, vulkan, "hostMarkers");
    Take(v.vkguest_markers, vulkan, "guestMarkers");
    Take(v.renderdoc_enabled, vulkan, "rdocEnable");
    Take(v.pipeline_cache_enabled, vulkan, "pipelineCacheEnable");
    Take(v.pipeline_cache_archived, vulkan, "pipelineCacheArchive");

    Take(this->debug.debug_dump, debug, "DebugDump");
    Take(this->debug.shader_collect, debug, "CollectShader");
    // These two belong to the general group although the legacy file keeps them under Debug and
    // Settings.
    Take(g.show_fps_counter, debug, "showFpsCounter");
    Take(g.console_language, settings, "consoleLanguage");

    // Comes after the Take calls because it sets the system modules and font folders a second
    // time. It handles its own standard exceptions, so a bad folder does not undo the settings
    // assigned above.
    TransferSettings(*this, root);
    return true;
}
