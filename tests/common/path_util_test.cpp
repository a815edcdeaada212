/*
 * Checks where user data lands on disk, how the root folder is chosen and how older folder layouts
 * are carried over, using real files below a temporary folder. The path tests set a root first and
 * then ask for folders. The migration tests build an old tree, run the migration on that root and
 * look at what moved and what stayed. The chosen root is state of the whole process, so the test
 * of automatic set-up at first use runs in a child process.
 */
#include "common/path_util.h"
#include "support/test_env.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;
using Common::FS::PathType;

// Creates the missing parent folders first, because an output stream does not create them and
// would fail without an error here. The stream is a temporary, so the file is flushed and closed
// before the function returns.
void Touch(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// The nested file is what marks a folder as a save slot: a folder without it, such as "screens"
// below, is not moved by the migration.
void MakeSaveSlot(const fs::path& slot) {
    Touch(slot / "sce_sys" / "param.sfo");
}

TEST(UserPaths, EveryFolderIsCreatedBelowTheRoot) {
    ::Test::TempDir dir;
    // The bytes spell a non-ASCII name in UTF-8, so the root must survive the conversions between
    // path and string.
    const fs::path root = dir.Path() / "r\xC3\xA9sum\xC3\xA9";
    Common::FS::SetUserRoot(root);

    struct Case {
        PathType type;
        const char* relative;
    };
    const Case cases[] = {
        {PathType::UserDir, ""},
        {PathType::LogDir, "Logs"},
        {PathType::ScreenshotsDir, "Screenshots"},
        {PathType::ShaderDir, "Cache/Shaders"},
        {PathType::TempDir, "Engine/temp"},
        {PathType::DataDir, "Engine/data"},
        {PathType::SysModuleDir, "Engine/sys_modules"},
        {PathType::DownloadDir, "Engine/download"},
        {PathType::CapturesDir, "Engine/captures"},
        {PathType::CheatsDir, "Engine/cheats"},
        {PathType::PatchesDir, "Engine/patches"},
        {PathType::GameDataDir, "Engine/game_data"},
        {PathType::CustomTrophyDir, "Engine/custom_trophy"},
        {PathType::CustomConfigsDir, "Engine/custom_configs"},
        {PathType::CacheDir, "Cache"},
        {PathType::FontsDir, "Engine/fonts"},
        {PathType::TrophyDir, "Engine/trophy"},
        {PathType::ProfilesDir, "Engine/Profiles"},
        {PathType::CustomModulesDir, "Engine/custom_modules"},
        {PathType::LicensesDir, "Engine/licenses"},
        {PathType::EngineDir, "Engine"},
        {PathType::SavesDir, "Saves"},
        {PathType::ControlsDir, "Controls"},
    };
    // Adding a folder type without a row here stops the build. Only the number of rows is
    // compared, so a repeated type would not be noticed.
    static_assert(std::size(cases) == static_cast<size_t>(PathType::Count));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        // Joining an empty relative path would add a trailing separator, and the result would not
        // compare equal to the root.
        const fs::path want = *c.relative ? root / c.relative : root;
        EXPECT_EQ(Common::FS::GetUserPath(c.type), want);
        EXPECT_TRUE(fs::is_directory(want));
    }
    EXPECT_EQ(Common::FS::GetUserPathString(PathType::UserDir), root.string());
    // Count is the number of folders and not a folder itself, so it must be refused and not mapped
    // to a path.
    EXPECT_THROW(Common::FS::GetUserPath(PathType::Count), std::out_of_range);
}

TEST(UserPaths, SaveDataFolderDependsOnTheUser) {
    ::Test::TempDir dir;
    Common::FS::SetUserRoot(dir.Path());
    // User 1000 gets the shared Saves folder, while another user, here 1001, gets a savedata
    // folder inside a profile of their own.
    EXPECT_EQ(Common::FS::GetSaveDataPath(1000, "CUSA51807"), dir.Path() / "Saves" / "CUSA51807");
    EXPECT_EQ(Common::FS::GetSaveDataPath(1001, "CUSA51807"),
              dir.Path() / "Engine" / "Profiles" / "1001" / "savedata" / "CUSA51807");
    // Asking for a save path only computes it; the profile folder is not created as a side effect.
    EXPECT_FALSE(fs::exists(dir.Path() / "Engine" / "Profiles" / "1001"));
}

TEST(UserPaths, RootFollowsTheSwitchThenTheDataHome) {
    ::Test::TempDir dir;
    // Starts as true so that the first check proves the call wrote false. That false then lets the
    // next block prove that true is written as well.
    bool migrate = true;
    {
        ::Test::ScopedEnv env(Common::FS::UserDirEnv, (dir.Path() / "chosen").string());
        EXPECT_EQ(Common::FS::ChooseUserRoot(&migrate), dir.Path() / "chosen");
        EXPECT_FALSE(migrate);
    }
    ::Test::ScopedEnv no_switch(Common::FS::UserDirEnv, std::nullopt);
    {
        ::Test::ScopedEnv xdg("XDG_DATA_HOME", dir.Path().string());
        EXPECT_EQ(Common::FS::ChooseUserRoot(&migrate), dir.Path() / "VantorEmberlin");
        EXPECT_TRUE(migrate);
    }
    // A relative XDG_DATA_HOME is not a valid setting and falls back to ~/.local/share.
    ::Test::ScopedEnv relative("XDG_DATA_HOME", "relative");
    ::Test::ScopedEnv home("HOME", dir.Path().string());
    // The migrate pointer may be omitted when the caller only wants the path.
    EXPECT_EQ(Common::FS::ChooseUserRoot(), dir.Path() / ".local" / "share" / "VantorEmberlin");
}

TEST(UserPaths, OlderLayoutMovesIntoTheCurrentNames) {
    ::Test::TempDir dir;
    const fs::path& r = dir.Path();
    // The targets overlap, since Engine is also the parent of Profiles. An Engine folder that
    // already holds profiles keeps "system" from moving, so both markers arriving shows that the
    // two moves do not block each other.
    Touch(r / "system" / "marker");
    Touch(r / "saves" / "1001" / "profile");
    Touch(r / "input_config" / "pad.ini");
    Touch(r / "logs" / "old.log");
    Touch(r / "screenshots" / "shot.png");
    Touch(r / "cache" / "shader" / "blob");

    Common::FS::MigrateUserFolders(r);

    EXPECT_TRUE(fs::exists(r / "Engine" / "marker"));
    EXPECT_TRUE(fs::exists(r / "Engine" / "Profiles" / "1001" / "profile"));
    EXPECT_TRUE(fs::exists(r / "Controls" / "pad.ini"));
    EXPECT_TRUE(fs::exists(r / "Logs" / "old.log"));
    EXPECT_TRUE(fs::exists(r / "Screenshots" / "shot.png"));
    EXPECT_TRUE(fs::exists(r / "Cache" / "Shaders" / "blob"));
    // Needs a file system that tells upper from lower case; otherwise "logs" would be found
    // through the new "Logs".
    for (const char* gone : {"system", "saves", "input_config", "logs", "screenshots", "cache"}) {
        EXPECT_FALSE(fs::exists(r / gone)) << gone;
    }
}

TEST(UserPaths, FolderInTheWayLeavesTheSourceUntouched) {
    ::Test::TempDir dir;
    const fs::path& r = dir.Path();
    Touch(r / "Engine" / "Profiles" / "keep");
    Touch(r / "system" / "stay");
    Touch(r / "logs" / "old.log");
    Touch(r / "Logs" / "new.log");

    Common::FS::MigrateUserFolders(r);

    // An existing profile folder keeps "system" out; an existing target keeps the source whole.
    EXPECT_TRUE(fs::exists(r / "system" / "stay"));
    EXPECT_TRUE(fs::exists(r / "logs" / "old.log"));
    EXPECT_TRUE(fs::exists(r / "Logs" / "new.log"));
    // A refused move must not leave the source behind under an in-between name.
    EXPECT_FALSE(fs::exists(r / "logs.moving"));
}

TEST(UserPaths, ProfileSavesMoveWithoutOverwriting) {
    ::Test::TempDir dir;
    const fs::path& r = dir.Path();
    const fs::path profile = r / "Engine" / "Profiles" / "1000" / "savedata";
    // Sets up three outcomes: SLOT0 has no counterpart and moves, SLOT1 already exists in Saves
    // and must stay, and the second title moves whole.
    Touch(profile / "CUSA51807" / "SLOT0" / "data", "profile");
    Touch(profile / "CUSA51807" / "SLOT1" / "data", "profile");
    Touch(r / "Saves" / "CUSA51807" / "SLOT1" / "data", "current");
    Touch(profile / "CUSA51826" / "SLOT0" / "data", "profile");

    Common::FS::MigrateUserFolders(r);

    EXPECT_TRUE(fs::exists(r / "Saves" / "CUSA51807" / "SLOT0" / "data"));
    // Both copies of SLOT1 have the same path below their title, so only the content tells whether
    // the current one was overwritten.
    std::ifstream kept(r / "Saves" / "CUSA51807" / "SLOT1" / "data");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "current");
    // The slot that could not move keeps the profile folder alive; the emptied one is removed.
    EXPECT_TRUE(fs::exists(profile / "CUSA51807" / "SLOT1" / "data"));
    EXPECT_TRUE(fs::exists(r / "Saves" / "CUSA51826" / "SLOT0" / "data"));
    EXPECT_FALSE(fs::exists(profile / "CUSA51826"));
}

TEST(UserPaths, FlatSaveSlotsMoveIntoTheTitleFolderOnce) {
    ::Test::TempDir dir;
    const fs::path& r = dir.Path();
    const fs::path saves = r / "Saves";
    MakeSaveSlot(saves / "SAVE0");
    MakeSaveSlot(saves / "CUSA51807" / "SAVE1");
    Touch(saves / "notes.txt");
    fs::create_directories(saves / "screens");

    Common::FS::MigrateUserFolders(r);

    // The test passes no title to the migration; the target title folder for flat slots is chosen
    // by the migration itself.
    EXPECT_TRUE(fs::exists(saves / "CUSA51826" / "SAVE0" / "sce_sys" / "param.sfo"));
    EXPECT_FALSE(fs::exists(saves / "SAVE0"));
    EXPECT_TRUE(fs::exists(saves / "CUSA51807" / "SAVE1"));
    // Only save slots move: other entries stay where the user put them.
    EXPECT_TRUE(fs::exists(saves / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(saves / "screens"));

    // A later start leaves a new slot-like folder alone.
    MakeSaveSlot(saves / "LATER");
    Common::FS::MigrateUserFolders(r);
    EXPECT_TRUE(fs::exists(saves / "LATER"));
}

TEST(UserPaths, FlatSavesStayWhenTheUserFolderLayoutIsInUse) {
    ::Test::TempDir dir;
    const fs::path saves = dir.Path() / "Saves";
    // An empty folder named after a user is enough to hold the flat slots back.
    fs::create_directories(saves / "1000");
    MakeSaveSlot(saves / "SAVE0");
    Common::FS::MigrateUserFolders(dir.Path());
    EXPECT_TRUE(fs::exists(saves / "SAVE0"));
    EXPECT_FALSE(fs::exists(saves / "CUSA51826"));
}

TEST(UserPathsDeathTest, FirstUseMigratesAndBuildsThePerUserRoot) {
    // The one-time set-up runs in a fresh process so no earlier test has claimed it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::Test::TempDir dir;
    const fs::path root = dir.Path() / "VantorEmberlin";
    Touch(root / "logs" / "old.log");
    ::Test::ScopedEnv no_switch(Common::FS::UserDirEnv, std::nullopt);
    ::Test::ScopedEnv xdg("XDG_DATA_HOME", dir.Path().string());
    // In the threadsafe style the child runs this test again from the top, so it builds its own
    // old log and environment before reaching the statement. GetUserPath must come first in the
    // chain, as that call triggers the migration the later checks look for. The result travels as
    // the exit code, and _Exit skips destructors, so the folder is removed by hand.
    EXPECT_EXIT(
        {
            const bool ok = Common::FS::GetUserPath(PathType::LogDir) == root / "Logs" &&
                            fs::exists(root / "Logs" / "old.log") &&
                            !fs::exists(root / "logs") &&
                            fs::is_directory(root / "Engine" / "custom_configs");
            std::error_code ec;
            fs::remove_all(dir.Path(), ec);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
