// Migration of a legacy config.toml: key mapping, fall-backs to defaults, the log keys that
// several rows feed, the folder transfer, and that it happens once.

#include "common/key_manager.h"
#include "settings_fixture.h"
#include "support/log_capture.h"

namespace {

class SettingsMigration : public SettingsTest::Fixture {
protected:
    void WriteToml(const std::string& text) { Write(Engine() / "config.toml", text); }
};

constexpr const char* LegacyConfig = R"(
[General]
volumeSlider = 80
isPS4Pro = "yes"
isDevKit = true
trophyNotificationDuration = 8
sideTrophy = "left"
logFilter = "*:Info"
isIdenticalLogGrouped = false
sysModulesPath = "/mods/sys"
fontsPath = "/fonts/f\u00f6nt"

[Log]
filter = "*:Debug"
sync = false
sizeLimit = 8589934592
maxSkipDuration = -1

[Debug]
logEnabled = false
CollectShader = true
showFpsCounter = true

[GPU]
screenWidth = 1920
screenHeight = 0
vblankFrequency = 144
FullscreenMode = "Fullscreen"

[Vulkan]
gpuId = 1
pipelineCacheEnable = false

[Settings]
consoleLanguage = 3

[GUI]
installDirs = ["/games/a", "/games/b"]
installDirsEnabled = [false]
addonInstallDir = "/addons"

[Keys]
TrophyKey = "00112233445566778899aabbccddeeff"
)";

TEST_F(SettingsMigration, LegacyKeysAreTakenOver) {
    WriteToml(LegacyConfig);
    EmulatorSettingsImpl s;
    ASSERT_TRUE(s.MigrateFromToml());
    EXPECT_EQ(s.GetVolumeSlider(), 80);
    EXPECT_EQ(s.general.volume_slider.GetDefault(), 80); // a plain value
    EXPECT_FALSE(s.GetNeoMode());                        // a string is not taken
    EXPECT_TRUE(s.GetDevKitMode());
    EXPECT_EQ(s.GetTrophyNotificationDuration(), 6.0); // an integer is not a float
    EXPECT_EQ(s.GetTrophyNotificationSide(), "left");
    EXPECT_EQ(s.GetLogFilter(), "*:Info"); // logFilter comes after Log.filter
    EXPECT_FALSE(s.GetLogSkipDuplicate()); // isIdenticalLogGrouped
    EXPECT_TRUE(s.GetLogSync());           // General without logType means "sync"
    EXPECT_EQ(s.GetLogSizeLimit(), 8589934592u);
    EXPECT_EQ(s.GetLogMaxSkipDuration(), 0u); // negative saturates instead of wrapping
    EXPECT_FALSE(s.GetLogEnable());
    EXPECT_TRUE(s.GetShaderCollect());
    EXPECT_TRUE(s.GetShowFpsCounter());
    EXPECT_EQ(s.GetWindowWidth(), 1920u);
    EXPECT_EQ(s.GetWindowHeight(), 1u); // clamped into its range
    EXPECT_EQ(s.GetVblankFrequency(), 144u);
    EXPECT_EQ(s.GetFullScreenMode(), "Fullscreen");
    EXPECT_EQ(s.GetGpuId(), 1);
    EXPECT_FALSE(s.GetPipelineCacheEnabled());
    EXPECT_EQ(s.GetConsoleLanguage(), 3);
    EXPECT_EQ(s.GetFpsLimit(), 45u); // not a legacy key

    const std::vector<GameInstallDir> dirs = {{"/games/a", false}, {"/games/b", true}};
    EXPECT_EQ(s.GetInstallDirs(), dirs);
    EXPECT_EQ(s.GetAddonInstallDir(), std::filesystem::path("/addons"));
    EXPECT_EQ(s.GetSysModulesDir(), std::filesystem::path("/mods/sys"));
    EXPECT_EQ(s.GetFontsDir(), std::filesystem::path(u8"/fonts/f\u00f6nt"));
}

struct LegacyCase {
    const char* name;
    const char* toml;
    bool sync;
    std::size_t install_dirs;
};

// clang-format off
constexpr LegacyCase LegacyCases[] = {
    {"logType other than sync", "[General]\nlogType = \"async\"\n[Log]\nsync = true\n", false, 0},
    {"no General table",        "[Log]\nsync = false\n",                               false, 0},
    {"number among folders",    "[GUI]\ninstallDirs = [\"/a\", 3]\n",                  true, 0},
    {"flags not booleans",      "[GUI]\ninstallDirs = [\"/a\", \"/b\"]\ninstallDirsEnabled = 1\n", true, 2},
    {"empty file",              "",                                                    true, 0},
};
// clang-format on

TEST_F(SettingsMigration, FallBacksOfSeveralRows) {
    for (const auto& c : LegacyCases) {
        SCOPED_TRACE(c.name);
        WriteToml(c.toml);
        EmulatorSettingsImpl s;
        s.general.addon_install_dir.SetValue("/kept");
        ASSERT_TRUE(s.MigrateFromToml());
        EXPECT_EQ(s.GetLogSync(), c.sync);
        EXPECT_EQ(s.GetInstallDirs().size(), c.install_dirs);
        for (const auto& dir : s.GetInstallDirs()) {
            EXPECT_TRUE(dir.enabled);
        }
        EXPECT_EQ(s.GetAddonInstallDir(), std::filesystem::path("/kept"));
    }
}

TEST_F(SettingsMigration, SyntaxErrorFailsAndTheDefaultsAreWritten) {
    WriteToml("[General\nvolumeSlider = 3\n");
    EmulatorSettingsImpl s;
    EXPECT_FALSE(s.MigrateFromToml());
    EXPECT_TRUE(s.Load());
    EXPECT_EQ(s.GetVolumeSlider(), 100);
    EXPECT_EQ(ReadJson(ConfigJson())["General"]["volume_slider"], 100);
}

// A legacy file that is no TOML document is kept beside as config.toml.bad, whoever reads it
// first (the key store at every start, the settings when config.json is missing): its error
// never comes back at the next start, and the defaults are written.
TEST_F(SettingsMigration, ABrokenLegacyFileIsKeptAsideOnce) {
    const std::string broken = "[General\nvolumeSlider = 3\n";
    for (const bool key_store_first : {false, true}) {
        SCOPED_TRACE(key_store_first ? "key store first" : "settings alone");
        std::filesystem::remove(Engine() / "config.toml.bad");
        std::filesystem::remove(ConfigJson());
        WriteToml(broken);
        {
            ::Test::LogCapture log;
            if (key_store_first) {
                KeyManager keys{Engine()};
                EXPECT_FALSE(keys.MigrateFromConfigToml());
            }
            EmulatorSettingsImpl s;
            EXPECT_TRUE(s.Load());
            EXPECT_EQ(s.GetVolumeSlider(), 100);
            EXPECT_TRUE(log.Contains("config.toml.bad")) << "the log names where it went";
        }
        EXPECT_FALSE(std::filesystem::exists(Engine() / "config.toml"));
        EXPECT_EQ(Read(Engine() / "config.toml.bad"), broken);
        EXPECT_EQ(ReadJson(ConfigJson())["General"]["volume_slider"], 100);

        testing::internal::CaptureStdout();
        KeyManager keys{Engine()};
        EXPECT_FALSE(keys.MigrateFromConfigToml());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "read again at the next start";
    }
}

// The legacy file is checked before the TOML library sees it: text that is not UTF-8 and
// documents nested far past any real settings file are refused like a syntax error.
TEST_F(SettingsMigration, MalformedTextIsRefusedBeforeParsing) {
    const std::string texts[] = {
        "'\xa7'",
        "[General]\nvolumeSlider = 3\nx = " + std::string(10'000, '[') +
            std::string(10'000, ']') + "\n",
        "[General]\nvolumeSlider = 3\nx = " + std::string(100, '[') + std::string(100, ']') +
            "\n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        WriteToml(text);
        ::Test::LogCapture log;
        EmulatorSettingsImpl s;
        EXPECT_FALSE(s.MigrateFromToml());
        EXPECT_TRUE(log.Contains("could not be read")) << text.substr(0, 40);
    }
    // Nesting a real file may have still reads.
    WriteToml("[General]\nvolumeSlider = 3\nx = [[1.5, 2.5], [3.5]]\ny = {a.b = 'c'}\n");
    EmulatorSettingsImpl s;
    EXPECT_TRUE(s.MigrateFromToml());
    EXPECT_EQ(s.GetVolumeSlider(), 3);
}

TEST_F(SettingsMigration, HappensOnceAndLeavesTheLegacyFile) {
    WriteToml(LegacyConfig);
    {
        // The start-up loads the key store first; it takes the trophy key from the same file.
        KeyManager keys{Engine()};
        EXPECT_TRUE(keys.LoadFromFile());
        EXPECT_EQ(KeyManager::BytesToHexString(keys.GetTrophyKeySet().ReleaseTrophyKey),
                  "00112233445566778899AABBCCDDEEFF");
        EmulatorSettingsImpl s;
        EXPECT_TRUE(s.Load());
        EXPECT_EQ(Saves(), 1);
    }
    EXPECT_EQ(Read(Engine() / "config.toml"), LegacyConfig);
    auto doc = ReadJson(ConfigJson());
    EXPECT_EQ(doc["General"]["volume_slider"], 80);
    EXPECT_EQ(doc["General"]["install_dirs"].size(), 2u);
    EXPECT_EQ(doc["Debug"]["config_migration"], 0);

    // The next start reads config.json only; the adjustment turns the pipeline cache on.
    WriteToml("[General]\nvolumeSlider = 5\n");
    EmulatorSettingsImpl s;
    EXPECT_TRUE(s.Load());
    EXPECT_EQ(s.GetVolumeSlider(), 80);
    EXPECT_TRUE(s.GetPipelineCacheEnabled());
    doc = ReadJson(ConfigJson());
    EXPECT_EQ(doc["Debug"]["config_migration"], 1);
    EXPECT_EQ(doc["Vulkan"]["pipeline_cache_enabled"], true);
}

} // namespace
