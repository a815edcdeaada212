// Loading and saving config.json: first run, round trip, merging, malformed files set aside,
// non-object documents and atomic replacement under a crash.

#include "core/emulator_settings_json.h"
#include "settings_fixture.h"
#include "support/log_capture.h"
#include <csignal>
#include <cstdlib>
#include <optional>

namespace {

using nlohmann::json;

class SettingsLoadSave : public SettingsTest::Fixture {};

TEST_F(SettingsLoadSave, FirstRunWritesEveryDefaultAndSecondRunReadsItBack) {
    EmulatorSettingsImpl first;
    EXPECT_TRUE(first.Load());
    EXPECT_EQ(Saves(), 2); // the defaults, then the one-time adjustment

    const auto text = Read(ConfigJson());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    // The 14 characters run from the opening brace to the brace that opens the Audio group.
    EXPECT_EQ(text.substr(0, 14), "{\n  \"Audio\": {"); // two-space indent, sorted groups
    const json doc = json::parse(text);
    EXPECT_EQ(doc["Debug"]["config_version"], GetBuildRevision());
    EXPECT_EQ(doc["Debug"]["config_migration"], 1);
    EXPECT_EQ(doc["GPU"]["fps_limit"], 45);
    // These counts change when a setting is added to Log or a group to the file, and have to be
    // updated with it.
    EXPECT_EQ(doc["Log"].size(), 10u);
    EXPECT_EQ(doc.size(), 7u);

    EmulatorSettingsImpl second;
    EXPECT_TRUE(second.Load());
    EXPECT_EQ(Saves(), 2); // same build, adjustment done: nothing written
    EXPECT_EQ(Read(ConfigJson()), text);
    // Builds the document again from the second instance's values. Equality with the file shows
    // that each group in it was read back and that none is missing from ForEachGroup.
    json reread = json::object();
    second.ForEachGroup([&](const auto& group) {
        // The parameter is a reference, so its type must be decayed before the static JsonName can
        // be reached through it.
        reread[std::decay_t<decltype(group)>::JsonName] = SettingsJson::GroupToJson(group);
    });
    EXPECT_EQ(reread, doc);
}

TEST_F(SettingsLoadSave, SaveMergesIntoWhatTheFileHolds) {
    // With config_migration already 1 the one-time adjustment is not due. The save comes from the
    // missing config_version, which doesn't match the current build.
    Write(ConfigJson(), R"({"Extra": {"keep": 1}, "GPU": {"fps_limit": 30, "custom": "x"},
                            "Debug": {"config_migration": 1}})");
    EmulatorSettingsImpl t;
    t.Load();
    const json doc = ReadJson(ConfigJson());
    // Groups and keys that the settings don't know survive the save, because it merges into the
    // file's content.
    EXPECT_EQ(doc["Extra"], json({{"keep", 1}}));
    EXPECT_EQ(doc["GPU"]["custom"], "x");
    EXPECT_EQ(doc["GPU"]["fps_limit"], 30);
    EXPECT_EQ(doc["GPU"]["window_width"], 1280); // every key is written
    EXPECT_EQ(t.GetFpsLimit(), 30u);
    EXPECT_EQ(doc["Debug"]["config_version"], GetBuildRevision());
}

TEST_F(SettingsLoadSave, MissingGroupsAndKeysKeepTheirValues) {
    Write(ConfigJson(), R"({"GPU": {"fps_limit": 60}})");
    EmulatorSettingsImpl s;
    // Differs from the default of 1280, so the check below can tell a value that was kept from one
    // that was reset.
    s.gpu.window_width.SetValue(1920);
    s.Load();
    EXPECT_EQ(s.GetFpsLimit(), 60u);
    EXPECT_EQ(s.GetWindowWidth(), 1920u);
    // No "Debug" object: the one-time adjustment still runs and writes the file.
    EXPECT_EQ(s.debug.config_migration.GetValue(), 1);
    EXPECT_EQ(ReadJson(ConfigJson())["Debug"]["config_migration"], 1);
    // One save, against two on a first run, where the defaults are written before the adjustment.
    EXPECT_EQ(Saves(), 1);
}

// The text is an owned string because the deep nesting case is built at run time. The cases cover
// text that doesn't parse, values of the wrong kind and nesting far beyond the limit of 64 levels.
struct MalformedCase {
    const char* name;
    std::string text;
    const char* reason; // part of the logged reason
};

// clang-format off
const MalformedCase MalformedCases[] = {
    {"syntax error", "{\n  \"GPU\": {\n    \"fps_limit\": ,\n  }\n}", "line 3"},
    {"empty file",   "",                                              "parse error"},
    {"wrong kind",   R"({"General": {"neo_mode": "yes"}})",           "General.neo_mode: [json.exception.type_error.302] type must be boolean, but is string"},
    {"group kind",   R"({"Vulkan": 5})",                              "cannot use update() with number"},
    {"deep nesting", SettingsTest::DeeplyNested("Extra", 100'000),                 "nested deeper than 64 levels"},
};
// clang-format on

TEST_F(SettingsLoadSave, MalformedFileIsReportedSetAsideAndReplacedByDefaults) {
    for (const auto& c : MalformedCases) {
        SCOPED_TRACE(c.name);
        // Clears the copy set aside by the previous case, so the one read below belongs to this
        // case.
        std::filesystem::remove(Engine() / "config.json.bad");
        Write(ConfigJson(), c.text);
        ::Test::LogCapture log;
        EmulatorSettingsImpl s;
        // A value set before loading must not survive a malformed file. This differs from a file
        // that merely lacks the key, where the earlier value stays.
        s.gpu.fps_limit.SetValue(99);
        // A malformed file still counts as a successful load, since the defaults take its place.
        EXPECT_TRUE(s.Load());
        EXPECT_TRUE(log.Contains("Error loading settings: ")) << c.name;
        EXPECT_TRUE(log.Contains(c.reason)) << c.name;
        EXPECT_TRUE(log.Contains("config.json.bad"));
        EXPECT_EQ(Read(Engine() / "config.json.bad"), c.text); // the user's file survives
        EXPECT_EQ(s.GetFpsLimit(), 45u);                       // defaults, nothing half-read
        EXPECT_EQ(ReadJson(ConfigJson())["GPU"]["fps_limit"], 45);
    }
}

TEST_F(SettingsLoadSave, NonObjectDocumentIsReplacedWithAWarning) {
    // This is valid JSON, so parsing succeeds and the load has to check the document's kind
    // separately.
    Write(ConfigJson(), "[1, 2, 3]");
    {
        ::Test::LogCapture log;
        EmulatorSettingsImpl s;
        s.Load();
        EXPECT_TRUE(log.Contains("holds a JSON array instead of an object; it is replaced"));
        // Using an array like an object makes the JSON library throw, so the array has to be
        // dropped before the save merges its keys.
        EXPECT_FALSE(log.Contains("Error saving settings"));
    }
    const json doc = ReadJson(ConfigJson());
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["Debug"]["config_migration"], 1);
    // The next start finds an ordinary file and writes nothing.
    const int saves = Saves();
    EmulatorSettingsImpl again;
    again.Load();
    EXPECT_EQ(Saves(), saves);
}

TEST_F(SettingsLoadSave, ReadOnlyFileIsNotReplaced) {
    Write(ConfigJson(), R"({"GPU": {"fps_limit": 50}})");
    // Replacing a file by renaming another over it needs write permission on the folder, not on
    // the file. The read-only flag is therefore respected only if the save checks the file itself
    // first.
    std::filesystem::permissions(ConfigJson(), std::filesystem::perms::owner_read);
    ::Test::LogCapture log;
    EmulatorSettingsImpl s;
    s.Load();
    EXPECT_TRUE(log.Contains("Failed to open config for writing: "));
    // Failing to save doesn't discard what was read.
    EXPECT_EQ(s.GetFpsLimit(), 50u);
    EXPECT_EQ(Read(ConfigJson()), R"({"GPU": {"fps_limit": 50}})");
    std::filesystem::permissions(ConfigJson(), std::filesystem::perms::owner_all);
}

TEST_F(SettingsLoadSave, SavesNeverWriteWhatTheNextLoadRefuses) {
    // A file within the limit whose indented form is not (a long list), and one that is over
    // the limit once the save adds its keys.
    const std::string list = R"({"GPU": {"fps_limit": 30}, "Extra": {"list": )" +
                             SettingsTest::ListLargeOnceIndented() + "}}";
    const std::string head = R"({"GPU": {"fps_limit": 31}, "Extra": {"text": ")";
    const std::string tail = "\"}}";
    // Comes to exactly MaxFileSize - 64 bytes: head and tail are subtracted from the filler and
    // added back around it. The load accepts that size, but the keys added by a save need more
    // than the 64 bytes left.
    const std::string full =
        head + std::string(SettingsFile::MaxFileSize - 64 - head.size() - tail.size(), 'x') + tail;
    struct Case {
        const char* name;
        // A reference, to avoid copying megabytes. The strings it is bound to must outlive the
        // loop, so don't pass a temporary here.
        const std::string& text;
        bool rewritten;
        u32 fps_limit;
    };
    for (const Case& c : {Case{"compact fits", list, true, 30}, Case{"full", full, false, 31}}) {
        SCOPED_TRACE(c.name);
        Write(ConfigJson(), c.text);
        ::Test::LogCapture log;
        EmulatorSettingsImpl first;
        EXPECT_TRUE(first.Load());
        const std::string written = Read(ConfigJson());
        EXPECT_LE(written.size(), SettingsFile::MaxFileSize);
        // The list is rewritten because its compact form fits, whereas the full file is left byte
        // for byte as it was and the log says so.
        EXPECT_EQ(written != c.text, c.rewritten);
        EXPECT_EQ(log.Contains("The config is not saved"), !c.rewritten);
        EmulatorSettingsImpl next;
        EXPECT_TRUE(next.Load());
        EXPECT_EQ(next.GetFpsLimit(), c.fps_limit) << "the settings survive the round trip";
        // A file set aside would mean that one of the two loads had refused it.
        EXPECT_FALSE(std::filesystem::exists(Engine() / "config.json.bad"));
    }
}

// SIGKILL can't be caught, so no handler, destructor or buffer flush runs, much as in a sudden
// crash. The abort is there because raise is declared as able to return, which a noreturn function
// must not do.
[[noreturn]] void KillSelf() {
    std::raise(SIGKILL);
    std::abort();
}
// Dies with the new content only partly written.
void KillAtHalf(SettingsFile::SaveStage stage, const std::filesystem::path&) {
    if (stage == SettingsFile::SaveStage::HalfWritten) {
        KillSelf();
    }
}
// Dies later, when the new content is complete but has not yet replaced the old file.
void KillBeforeRename(SettingsFile::SaveStage stage, const std::filesystem::path&) {
    if (stage == SettingsFile::SaveStage::Synced) {
        KillSelf();
    }
}

TEST(SettingsCrash, CrashDuringSaveLeavesTheOldFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs this test again from its start; it finds the parent's user
    // root through the environment instead of making a root of its own.
    constexpr const char* RootEnv = "VANTOR_TEST_SETTINGS_CRASH_ROOT";
    // Stays empty in the child, so the child neither creates a folder nor deletes the parent's
    // when it ends.
    std::optional<::Test::TempDir> own;
    std::filesystem::path root;
    if (const char* shared = std::getenv(RootEnv)) {
        root = shared;
    } else {
        own.emplace();
        root = own->Path();
    }
    ::Test::ScopedEnv env{RootEnv, root.string()};
    Common::FS::SetUserRoot(root);
    // Looked up only after the user root is set, because the path depends on it.
    const auto config = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "config.json";

    // Has no config_version, so the load sees another build and saves; with the adjustment marked
    // as done, nothing else causes a write.
    const std::string old_text = R"({"GPU": {"fps_limit": 50}, "Debug": {"config_migration": 1}})";
    for (const auto hook : {&KillAtHalf, &KillBeforeRename}) {
        SettingsTest::Fixture::Write(config, old_text);
        // The hook is installed inside the statement, so it exists only in the child and the
        // parent's own save below runs undisturbed. If the save never reached the hook's stage,
        // the child would not die by SIGKILL and the check would fail.
        EXPECT_EXIT(
            {
                SettingsFile::SetFaultHookForTesting(hook);
                EmulatorSettingsImpl s;
                s.Load(); // saves: the file was written by another build
            },
            ::testing::KilledBySignal(SIGKILL), "");
        // Read by the parent after the child's death, so it sees what really reached the file
        // system.
        EXPECT_EQ(SettingsTest::Fixture::Read(config), old_text);
    }
    // A temporary file left by the crash does not disturb the next save.
    EmulatorSettingsImpl s;
    s.Load();
    EXPECT_EQ(SettingsTest::Fixture::ReadJson(config)["GPU"]["fps_limit"], 50);
    EXPECT_EQ(SettingsTest::Fixture::ReadJson(config)["Debug"]["config_version"],
              GetBuildRevision());
    // The save that succeeds must also leave no temporary file beside the config.
    EXPECT_FALSE(std::filesystem::exists(config.string() + ".tmp"));
}

} // namespace
