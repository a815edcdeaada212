// The settings record: read modes, layers, range limits, concurrent reads, folder accessors
// and the JSON form of every group.

#include "core/emulator_settings_json.h"
#include "settings_fixture.h"
#include <cmath>
#include <thread>

namespace {

using nlohmann::json;
using SettingsJson::SettingValueError;

// Every setting with its built-in default, in the file's form.
const json DefaultDocument = json::parse(R"({
  "General": {"install_dirs": [], "addon_install_dir": "", "home_dir": "", "sys_modules_dir": "",
    "font_dir": "", "volume_slider": 100, "neo_mode": false, "dev_kit_mode": false,
    "extra_dmem_in_mbytes": 0, "extra_fmem_in_mbytes": 0, "online_enabled": false,
    "trophy_popup_disabled": false, "trophy_notification_duration": 6.0,
    "trophy_notification_side": "right", "show_splash": false, "connected_to_network": false,
    "show_fps_counter": false, "console_language": 1, "big_picture_scale": 1000,
    "big_picture_folder_depth": 2, "signaling_info": "", "enable_upnp": true,
    "redzone_patches": false},
  "Log": {"append": false, "enable": true, "filter": "", "flush_level": "",
    "max_skip_duration": 5000, "separate": false, "size_limit": 104857600,
    "skip_duplicate": true, "sync": true, "type": "color"},
  "Debug": {"debug_dump": false, "shader_collect": false, "config_version": "",
    "config_migration": 0},
  "Input": {"cursor_state": 1, "cursor_hide_timeout": 5, "usb_device_backend": 0,
    "use_special_pad": false, "special_pad_class": 1, "motion_controls_enabled": true,
    "use_unified_input_config": true, "default_controller_id": "",
    "background_controller_input": true, "ime_accessibility_enabled": false,
    "ime_url_mail_short_panel": false, "is_circle_enter": false, "camera_id": -1,
    "use_mice_as_mice": false, "use_keyboard_as_keyboard": false},
  "Audio": {"audio_backend": 0, "sdl_mic_device": "Default Device",
    "sdl_main_output_device": "Default Device", "sdl_padSpk_output_device": "Default Device",
    "openal_mic_device": "Default Device", "openal_main_output_device": "Default Device",
    "openal_padSpk_output_device": "Default Device", "openal_hrtf": 0,
    "openal_output_mode": 0},
  "GPU": {"window_width": 1280, "window_height": 720, "internal_screen_width": 1280,
    "internal_screen_height": 720, "null_gpu": false, "copy_gpu_buffers": false,
    "readbacks_mode": 2, "readback_linear_images_enabled": false,
    "direct_memory_access_enabled": true, "dump_shaders": false, "patch_shaders": false,
    "vblank_frequency": 60, "full_screen": false, "full_screen_mode": "Windowed",
    "present_mode": "Mailbox", "fps_limit": 45, "hdr_allowed": false, "fsr_enabled": false,
    "rcas_enabled": false, "rcas_attenuation": 250, "userfaultfd": false,
    "inline_fetch_shader": false, "async_shader_compile": true},
  "Vulkan": {"gpu_id": -1, "renderdoc_enabled": false, "vkvalidation_enabled": false,
    "vkvalidation_core_enabled": true, "vkvalidation_sync_enabled": false,
    "vkvalidation_gpu_enabled": false, "vkcrash_diagnostic_enabled": false,
    "vkhost_markers": false, "vkguest_markers": false, "pipeline_cache_enabled": true,
    "pipeline_cache_archived": false}
})");

json Document(const EmulatorSettingsImpl& s) {
    json doc = json::object();
    s.ForEachGroup([&](const auto& group) {
        doc[std::decay_t<decltype(group)>::JsonName] = SettingsJson::GroupToJson(group);
    });
    return doc;
}

/// Reads one group object of a document into the record, by group name.
void ReadGroup(EmulatorSettingsImpl& s, const std::string& name, const json& value) {
    s.ForEachGroup([&](auto& group) {
        if (name == std::decay_t<decltype(group)>::JsonName) {
            SettingsJson::GroupFromJson(group, value);
        }
    });
}

TEST(SettingsModel, FreshRecordHoldsEveryDefaultAndNoOverride) {
    EmulatorSettingsImpl s;
    EXPECT_EQ(Document(s), DefaultDocument);
    s.ForEachGroup([](const auto& group) {
        std::decay_t<decltype(group)>::Visit(group, [](const char* key, const auto& setting) {
            EXPECT_FALSE(setting.IsOverridden()) << key;
        });
    });
    // The written form keeps the group keys in byte order, indented by two.
    const auto log_text = SettingsJson::GroupToJson(s.log).dump();
    EXPECT_EQ(log_text, R"({"append":false,"enable":true,"filter":"","flush_level":"",)"
                        R"("max_skip_duration":5000,"separate":false,"size_limit":104857600,)"
                        R"("skip_duplicate":true,"sync":true,"type":"color"})");
}

template <typename T>
void CheckReadModes(T def, T global, T game) {
    Setting<T> s{def};
    s.SetValue(global);
    EXPECT_EQ(s.Get(ConfigMode::Effective), global);
    s.SetGameSpecific(global); // equal to the value, still an override
    EXPECT_TRUE(s.IsOverridden());
    s.SetGameSpecific(game);
    EXPECT_EQ(s.Get(ConfigMode::Effective), game);
    EXPECT_EQ(s.Get(ConfigMode::Global), global);
    EXPECT_EQ(s.Get(ConfigMode::Default), def);
    EXPECT_EQ(s.Get(static_cast<ConfigMode>(7)), global);
    s.ResetGameSpecific();
    EXPECT_FALSE(s.IsOverridden());
    EXPECT_EQ(s.Get(), global);
    s.SetGameSpecific(game);
    s = def; // a plain assignment replaces all three layers
    EXPECT_FALSE(s.IsOverridden());
    EXPECT_EQ(s.Get(ConfigMode::Global), def);
}

TEST(SettingsModel, ReadModesOfAtomicAndLockedSettings) {
    CheckReadModes<s32>(1, 2, 3);
    CheckReadModes<double>(6.0, 2.5, 8.0);
    CheckReadModes<std::string>("a", "b", "c");
    CheckReadModes<std::filesystem::path>("x", "y", "z");
}

TEST(SettingsModel, SizesAndDivisorsAreClampedIntoRange) {
    EmulatorSettingsImpl s;
    s.gpu.vblank_frequency.SetValue(0);
    EXPECT_EQ(s.GetVblankFrequency(), 1u);
    s.SetWindowWidth(0); // game-specific setter
    EXPECT_EQ(s.GetWindowWidth(), 1u);
    s.general.extra_dmem_in_mbytes = -64;
    EXPECT_EQ(s.GetExtraDmemInMbytes(), 0);
    EXPECT_EQ(s.general.extra_dmem_in_mbytes.GetDefault(), 0);

    // From JSON: negative numbers for unsigned settings saturate at 0 (then meet the range),
    // floats beyond the type saturate instead of overflowing.
    ReadGroup(s, "GPU",
              json{{"window_height", -1}, {"fps_limit", -1}, {"internal_screen_width", 1e30}});
    EXPECT_EQ(s.gpu.window_height.GetValue(), 1u);
    EXPECT_EQ(s.gpu.fps_limit.GetValue(), 0u);
    EXPECT_EQ(s.gpu.internal_screen_width.GetValue(), 16384u);
    ReadGroup(s, "General", json{{"volume_slider", 3e9}, {"extra_fmem_in_mbytes", -5}});
    EXPECT_EQ(s.general.volume_slider.GetValue(), 2147483647);
    EXPECT_EQ(s.general.extra_fmem_in_mbytes.GetValue(), 0);
    ReadGroup(s, "Log", json{{"size_limit", -7}, {"max_skip_duration", std::nan("")}});
    EXPECT_EQ(s.log.size_limit.GetValue(), 0u);
    EXPECT_EQ(s.log.max_skip_duration.GetValue(), 0u);
}

TEST(SettingsModel, ReadersNeverSeeATornOverride) {
    Setting<u64> number{1};
    Setting<std::string> text{std::string("global")};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            number.SetGameSpecific(i % 2 ? 0xAAAAAAAAAAAAAAAAull : 0x5555555555555555ull);
            text.SetGameSpecific(i % 2 ? std::string(100, 'a') : std::string(3, 'b'));
            if (i % 3 == 0) {
                number.ResetGameSpecific();
                text.ResetGameSpecific();
            }
        }
        stop = true;
    });
    while (!stop) {
        const u64 n = number.Get();
        EXPECT_TRUE(n == 1 || n == 0xAAAAAAAAAAAAAAAAull || n == 0x5555555555555555ull) << n;
        const auto t = text.Get();
        EXPECT_TRUE(t == "global" || t == std::string(100, 'a') || t == "bbb") << t;
    }
    writer.join();
}

class SettingsFolders : public SettingsTest::Fixture {};

TEST_F(SettingsFolders, EmptyFolderSettingsFallBackToUserFolders) {
    EmulatorSettingsImpl s;
    using Common::FS::GetUserPath;
    using Common::FS::PathType;
    EXPECT_EQ(s.GetHomeDir(), GetUserPath(PathType::ProfilesDir));
    EXPECT_EQ(s.GetFontsDir(), GetUserPath(PathType::FontsDir));
    EXPECT_EQ(s.GetSysModulesDir(), GetUserPath(PathType::SysModuleDir));
    EXPECT_EQ(s.GetAddonInstallDir(), GetUserPath(PathType::EngineDir) / "addcont");
    s.general.home_dir.SetValue("relative/missing");
    EXPECT_EQ(s.GetHomeDir(), std::filesystem::path("relative/missing"));
    EXPECT_FALSE(std::filesystem::exists("relative/missing"));
}

TEST(SettingsModel, OnlineServiceNeedsOnlineEnabled) {
    EmulatorSettingsImpl s;
    EXPECT_FALSE(s.IsOnlineServiceAvailable());
    s.SetOnlineEnabled(true);
    EXPECT_TRUE(s.IsOnlineServiceAvailable());
}

TEST(SettingsModel, LogConfigTakesEffectiveValues) {
    EmulatorSettingsImpl s;
    s.log.filter.SetValue("*:Info");
    s.SetLogFilter("Render:Debug");
    s.log.size_limit.SetValue(42);
    const auto config = s.GetLogConfig();
    EXPECT_EQ(config.filter, "Render:Debug");
    EXPECT_EQ(config.size_limit, 42u);
    EXPECT_EQ(config.type, "color");
}

struct GroupCase {
    const char* name;
    const char* group;
    const char* input;  // the file's value for the group
    const char* key;    // the setting to look at afterwards
    const char* expect; // its JSON value afterwards, or nullptr when the read fails
    int error_id;
    const char* error_text;
};

// clang-format off
constexpr GroupCase GroupCases[] = {
    {"int from float is cut",       "General", R"({"volume_slider": 7.9})",     "volume_slider", "7", 0, ""},
    {"int from boolean",            "General", R"({"console_language": true})", "console_language", "1", 0, ""},
    {"double from integer",         "General", R"({"trophy_notification_duration": 8})", "trophy_notification_duration", "8.0", 0, ""},
    {"double refuses boolean",      "General", R"({"trophy_notification_duration": true})", nullptr, nullptr, 302, "type must be number, but is boolean"},
    {"bool refuses number",         "General", R"({"neo_mode": 1})",            nullptr, nullptr, 302, "type must be boolean, but is number"},
    {"string refuses number",       "General", R"({"trophy_notification_side": 2})", nullptr, nullptr, 302, "type must be string, but is number"},
    {"path keeps UTF-8",            "General", R"({"font_dir": "/f\u00f6nts/\u65e5"})", "font_dir", R"("/f\u00f6nts/\u65e5")", 0, ""},
    {"install dirs",                "General", R"({"install_dirs": [{"path": "/g", "enabled": false}]})", "install_dirs", R"([{"enabled": false, "path": "/g"}])", 0, ""},
    {"install dirs empty",          "General", R"({"install_dirs": []})",       "install_dirs", "[]", 0, ""},
    {"install dir lacks enabled",   "General", R"({"install_dirs": [{"path": "/g"}]})", nullptr, nullptr, 403, "key 'enabled' not found"},
    {"install dir not an object",   "General", R"({"install_dirs": [3]})",      nullptr, nullptr, 304, "cannot use at() with number"},
    {"install dirs not an array",   "General", R"({"install_dirs": "/g"})",     nullptr, nullptr, 302, "type must be array, but is string"},
    {"group not an object",         "General", R"("text")",                     nullptr, nullptr, 312, "cannot use update() with string"},
    {"unknown key ignored",         "General", R"({"no_such_key": [1, 2]})",    "volume_slider", "100", 0, ""},
    {"u32 from float",              "Log",     R"({"max_skip_duration": 2.5})", "max_skip_duration", "2", 0, ""},
    {"u64 refuses boolean",         "Log",     R"({"size_limit": true})",       nullptr, nullptr, 302, "type must be number, but is boolean"},
    {"u64 takes 64 bits",           "Log",     R"({"size_limit": 8589934592})", "size_limit", "8589934592", 0, ""},
    {"debug int from boolean",      "Debug",   R"({"config_migration": true})", "config_migration", "1", 0, ""},
    {"input negative int",          "Input",   R"({"camera_id": -3})",          "camera_id", "-3", 0, ""},
    {"input bool refuses string",   "Input",   R"({"use_special_pad": "yes"})", nullptr, nullptr, 302, "type must be boolean, but is string"},
    {"audio u32 from boolean",      "Audio",   R"({"openal_hrtf": true})",      "openal_hrtf", "1", 0, ""},
    {"audio string refuses null",   "Audio",   R"({"sdl_mic_device": null})",   nullptr, nullptr, 302, "type must be string, but is null"},
    {"gpu u32",                     "GPU",     R"({"fps_limit": 60})",          "fps_limit", "60", 0, ""},
    {"gpu string refuses array",    "GPU",     R"({"present_mode": []})",       nullptr, nullptr, 302, "type must be string, but is array"},
    {"vulkan int",                  "Vulkan",  R"({"gpu_id": 2})",              "gpu_id", "2", 0, ""},
    {"vulkan bool refuses object",  "Vulkan",  R"({"vkhost_markers": {}})",     nullptr, nullptr, 302, "type must be boolean, but is object"},
};
// clang-format on

TEST(SettingsJsonForm, ConversionTablePerGroup) {
    for (const auto& c : GroupCases) {
        SCOPED_TRACE(c.name);
        EmulatorSettingsImpl s;
        s.general.volume_slider.SetValue(100);
        const json before = Document(s);
        if (c.expect != nullptr) {
            ReadGroup(s, c.group, json::parse(c.input));
            EXPECT_EQ(Document(s)[c.group][c.key], json::parse(c.expect));
            continue;
        }
        try {
            ReadGroup(s, c.group, json::parse(c.input));
            ADD_FAILURE() << "no error";
        } catch (const SettingValueError& e) {
            EXPECT_EQ(e.JsonErrorId(), c.error_id);
            EXPECT_NE(std::string(e.what()).find(c.error_text), std::string::npos) << e.what();
        }
        EXPECT_EQ(Document(s), before); // a failed read leaves the group as it was
    }
}

TEST(SettingsJsonForm, ReadingAGroupKeepsMissingKeysAndDropsOverrides) {
    EmulatorSettingsImpl s;
    s.gpu.window_width.SetValue(1920);
    s.SetFpsLimit(90);
    s.gpu.window_height = 1000; // plain value: its default is 1000 now
    ReadGroup(s, "GPU", json{{"fps_limit", 30}});
    EXPECT_EQ(s.gpu.fps_limit.GetValue(), 30u);
    EXPECT_FALSE(s.gpu.fps_limit.IsOverridden());
    EXPECT_EQ(s.gpu.window_width.GetValue(), 1920u);
    // The group is rebuilt from built-in defaults.
    EXPECT_EQ(s.gpu.window_height.GetValue(), 1000u);
    EXPECT_EQ(s.gpu.window_height.GetDefault(), 720u);
}

} // namespace
