// Per-game settings files: which settings they may set, the change lines, refused values,
// the legacy red-zone key, and keeping the launcher's values across the run step's load.

#include "core/emulator_settings_json.h"
#include "settings_fixture.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;

class SettingsOverride : public SettingsTest::Fixture {
protected:
    /// Loads serial "CUSA51807" from a per-game file holding text.
    bool LoadGame(const std::string& text) {
        Write(GameFile("CUSA51807"), text);
        return s.Load("CUSA51807");
    }
    EmulatorSettingsImpl s;
};

TEST_F(SettingsOverride, OnlyOverridableSettingsCanBeSet) {
    // Every key of every group in a per-game file with a value of the right kind.
    json file = json::object();
    s.ForEachGroup([&](const auto& group) {
        file[std::decay_t<decltype(group)>::JsonName] = SettingsJson::GroupToJson(group);
    });
    ASSERT_TRUE(LoadGame(file.dump()));
    int overridden = 0;
    std::vector<std::string> fixed;
    s.ForEachGroup([&](const auto& group) {
        std::decay_t<decltype(group)>::Visit(group, [&](const char* key, const auto& setting) {
            setting.IsOverridden() ? ++overridden : (fixed.push_back(key), 0);
        });
    });
    EXPECT_EQ(overridden, 79);
    const std::vector<std::string> expected_fixed = {"install_dirs",
                                                     "addon_install_dir",
                                                     "home_dir",
                                                     "sys_modules_dir",
                                                     "font_dir",
                                                     "show_fps_counter",
                                                     "big_picture_scale",
                                                     "big_picture_folder_depth",
                                                     "config_version",
                                                     "config_migration",
                                                     "use_special_pad",
                                                     "special_pad_class",
                                                     "use_unified_input_config",
                                                     "default_controller_id",
                                                     "internal_screen_width",
                                                     "internal_screen_height"};
    EXPECT_EQ(fixed, expected_fixed);
    EXPECT_TRUE(s.GetLastChanges().empty()); // every value equal to the global one
}

TEST_F(SettingsOverride, ChangeLinesFollowTheListOrderInTheirForms) {
    s.general.signaling_info.SetValue("sig");
    ::Test::LogCapture log;
    ASSERT_TRUE(LoadGame(R"({
        "GPU": {"full_screen_mode": "Borderless", "fps_limit": 60, "null_gpu": true,
                "window_width": 1280},
        "General": {"trophy_notification_duration": 8, "signaling_info": "",
                    "extra_dmem_in_mbytes": 2.9, "console_language": true},
        "Log": {"size_limit": 1048576}
    })"));
    const ChangeList expected = {
        "extra_dmem_in_mbytes ( 0 -> 2 )",
        "trophy_notification_duration ( 6 -> 8 )",
        "signaling_info ( sig ->  )",
        "size_limit ( 104857600 -> 1048576 )",
        "null_gpu ( 0 -> 1 )",
        "full_screen_mode ( Windowed -> Borderless )",
        "fps_limit ( 45 -> 60 )",
    };
    EXPECT_EQ(s.GetLastChanges(), expected);
    // console_language true is 1 = its value, window_width equal: no line, still overridden.
    EXPECT_TRUE(s.general.console_language.IsOverridden());
    EXPECT_TRUE(s.gpu.window_width.IsOverridden());
    EXPECT_EQ(s.GetTrophyNotificationDuration(), 8.0);
    EXPECT_EQ(s.GetSignalingInfo(), "");
    EXPECT_EQ(s.gpu.fps_limit.GetValue(), 45u); // the global value stays

    const auto lines = log.Lines();
    const auto header = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.text.find("Game-specific overrides applied:") != std::string::npos;
    });
    ASSERT_NE(header, lines.end());
    ASSERT_GE(lines.end() - header, 8);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(header[i + 1].text.find("    * " + expected[i]), std::string::npos)
            << header[i + 1].text;
    }
    EXPECT_TRUE(EmulatorState::GetInstance()->game_specific_config_used);
}

TEST_F(SettingsOverride, ValuesOfTheWrongKindAreRefusedAlone) {
    ::Test::LogCapture log;
    ASSERT_TRUE(LoadGame(R"({"General": {"neo_mode": 1, "volume_slider": 50},
                             "GPU": {"present_mode": false, "window_height": -20}})"));
    EXPECT_FALSE(s.general.neo_mode.IsOverridden());
    EXPECT_FALSE(s.gpu.present_mode.IsOverridden());
    EXPECT_EQ(s.GetVolumeSlider(), 50);
    EXPECT_EQ(s.GetWindowHeight(), 1u); // clamped into its range
    EXPECT_EQ(s.GetLastChanges(),
              (ChangeList{"volume_slider ( 100 -> 50 )", "window_height ( 720 -> 1 )"}));
    EXPECT_TRUE(log.Contains("[make_override] error parsing neo_mode: [json.exception."
                             "type_error.302] type must be boolean, but is number"));
    EXPECT_TRUE(log.Contains("[make_override] Entry was: 1"));
    EXPECT_TRUE(log.Contains("[make_override] Type name: number"));
    EXPECT_TRUE(log.Contains("[make_override] Entry was: false"));
    EXPECT_TRUE(log.Contains("[make_override] Type name: boolean"));
}

TEST_F(SettingsOverride, EveryLoadStartsWithoutTheEarlierOverrides) {
    ASSERT_TRUE(LoadGame(R"({"General": {"neo_mode": true}, "GPU": {"fps_limit": 60}})"));
    Write(GameFile("CUSA51826"), R"({"GPU": {"fps_limit": 30}})");
    ASSERT_TRUE(s.Load("CUSA51826"));
    EXPECT_FALSE(s.GetNeoMode());
    EXPECT_EQ(s.GetFpsLimit(), 30u);
    EXPECT_FALSE(s.Load("CUSA00000")); // no file: false, and the overrides are gone
    EXPECT_FALSE(s.gpu.fps_limit.IsOverridden());
    EXPECT_EQ(Saves(), 0); // a per-game load never writes config.json
    EXPECT_FALSE(std::filesystem::exists(ConfigJson()));
}

TEST_F(SettingsOverride, DocumentsThatAreNotObjectsOrAreMalformed) {
    EXPECT_TRUE(LoadGame("[1, 2]"));
    EXPECT_TRUE(LoadGame(R"({"General": {"install_dirs": []}, "GPU": 5})"));
    EXPECT_TRUE(s.GetLastChanges().empty());
    EXPECT_TRUE(s.GetInstallDirs().empty());

    // A malformed file is set aside and the run goes on without game-specific values.
    ::Test::LogCapture log;
    EXPECT_FALSE(LoadGame(R"({"GPU": {"fps_limit": 60,}})"));
    EXPECT_TRUE(log.Contains("Error loading settings: "));
    EXPECT_TRUE(std::filesystem::exists(GameFile("CUSA51807").string() + ".bad"));
    EXPECT_FALSE(s.gpu.fps_limit.IsOverridden());
}

TEST_F(SettingsOverride, SerialsThatLeaveTheFolderAreRefused) {
    Write(Engine() / "evil.json", R"({"GPU": {"fps_limit": 1}})");
    for (const char* serial : {"../evil", "..", "/etc/passwd", "a/b", "a\\b"}) {
        EXPECT_FALSE(s.Load(serial)) << serial;
    }
    EXPECT_FALSE(s.gpu.fps_limit.IsOverridden());
}

TEST_F(SettingsOverride, LegacyRedZoneKeyAssignsAPlainValue) {
    ASSERT_TRUE(LoadGame(R"({"General": {"redzone_patches": true},
        "WindowsGuestRedZoneProtection": {"windows_guest_red_zone_protection_mode": "Off"}})"));
    EXPECT_FALSE(s.GetRedzonePatches());
    EXPECT_FALSE(s.general.redzone_patches.IsOverridden());
    ASSERT_TRUE(LoadGame(R"({"WindowsGuestRedZoneProtection":
        {"windows_guest_red_zone_protection_mode": "StaticPatching"}})"));
    EXPECT_TRUE(s.GetRedzonePatches());
    EXPECT_TRUE(s.general.redzone_patches.GetDefault());
    EXPECT_TRUE(s.GetLastChanges().empty());
    // The group's own name, which wins over the older one.
    ASSERT_TRUE(LoadGame(R"({"GuestRedZoneProtection": {"guest_red_zone_protection_mode": "Off"},
        "WindowsGuestRedZoneProtection":
        {"windows_guest_red_zone_protection_mode": "StaticPatching"}})"));
    EXPECT_FALSE(s.GetRedzonePatches());
    ASSERT_TRUE(LoadGame(R"({"GuestRedZoneProtection":
        {"guest_red_zone_protection_mode": "StaticPatching"}})"));
    EXPECT_TRUE(s.GetRedzonePatches());
}

TEST_F(SettingsOverride, LauncherValuesSurviveTheRunStepsLoad) {
    s.SetFullScreen(true);     // overridable: a plain load clears it
    s.SetShowFpsCounter(true); // not overridable
    s.SetFpsLimit(90);
    Write(GameFile("CUSA51807"), R"({"GPU": {"fps_limit": 60, "null_gpu": true}})");
    EXPECT_TRUE(s.ReloadKeepingGameSpecific("CUSA51807"));
    EXPECT_TRUE(s.GetFullScreen());
    EXPECT_TRUE(s.GetShowFpsCounter());
    EXPECT_EQ(s.GetFpsLimit(), 90u); // the launcher's choice outranks the file
    EXPECT_TRUE(s.GetNullGpu());

    const auto snapshot = s.CaptureGameSpecificValues();
    s.Load("CUSA51807");
    EXPECT_FALSE(s.gpu.full_screen.IsOverridden());
    s.RestoreGameSpecificValues(snapshot);
    EXPECT_TRUE(s.GetFullScreen());
}

} // namespace
