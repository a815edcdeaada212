// Finding the game folder, remembering it, and the small settings.ini readers of the launcher
// decision, on folder trees made from the archive fixture's real param.sfo.
#include <gtest/gtest.h>
#include <fstream>
#include "app/game_folder.h"
#include "app/program_runner.h"
#include "common/env_switch.h"
#include "common/path_util.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Gives a test its own temporary tree, with the user root and the program folder both redirected
// into it, so the files PickGameFolder reads and writes stay inside dir. MakeGame and Write fill
// that tree, and FolderPicker builds on the same set-up.
class GameFolder : public ::testing::Test {
protected:
    // The program folder is created because the picker remembers a path next to the program. The
    // user folder is only named here, and Write makes missing parents when a test needs them.
    void SetUp() override {
        Common::FS::SetUserRoot(dir.Path() / "user");
        App::SetProgramFolderForTesting(dir.Path() / "program");
        fs::create_directories(dir.Path() / "program");
        sfo = AppTest::ReadText(::Test::FixturesDir() / "zar" / "param.sfo");
        // MakeGame finds this id in the raw bytes to swap it. Without it the folders would keep
        // some other id and the tests would fail far from the cause. A fatal failure here keeps
        // the test body from running.
        ASSERT_NE(sfo.find("CUSA51807"), std::string::npos);
    }
    // Drops the program folder override, also the one a test set for itself. The user root is left
    // as it is, since the next SetUp points it at a new tree.
    void TearDown() override { App::SetProgramFolderForTesting(std::nullopt); }

    /// A game folder whose param.sfo is the fixture's with its title id replaced.
    fs::path MakeGame(const fs::path& where, std::string_view id = "CUSA51807") {
        // Creating the inner folder makes the game folder along the way. The eboot.bin holds plain
        // text, and the tests still expect a title id from such a folder.
        fs::create_directories(where / "sce_sys");
        std::ofstream{where / "eboot.bin"} << "executable";
        std::string bytes = sfo;
        // The search resumes nine bytes on, behind the id just written. With the default id the
        // replacement equals what was found, so resuming at the same place would loop forever.
        for (auto at = bytes.find("CUSA51807"); at != std::string::npos;
             at = bytes.find("CUSA51807", at + 9)) {
            // The ids used here have nine characters like the one replaced, so the file keeps its
            // length and the offsets stored inside a param.sfo still point at their values.
            bytes.replace(at, 9, id);
        }
        std::ofstream{where / "sce_sys" / "param.sfo", std::ios::binary} << bytes;
        return where;
    }
    // Replaces an existing file as a whole, which lets a test overwrite the param.sfo that
    // MakeGame has just written.
    void Write(const fs::path& file, std::string_view text) {
        fs::create_directories(file.parent_path());
        std::ofstream{file, std::ios::binary} << text;
    }

    ::Test::TempDir dir;
    // The unchanged bytes of the fixture's param.sfo. MakeGame edits a copy, so one test can make
    // games with different ids.
    std::string sfo;
};

// A complete folder is not enough: the one with BREW01996 gives no id, because that title isn't
// one the program accepts.
TEST_F(GameFolder, TitleIds) {
    EXPECT_EQ(App::GetGameFolderTitleId(MakeGame(dir.Path() / "a")), "CUSA51807");
    EXPECT_EQ(App::GetGameFolderTitleId(MakeGame(dir.Path() / "b", "CUSA51826")), "CUSA51826");
    EXPECT_EQ(App::GetGameFolderTitleId(MakeGame(dir.Path() / "c", "BREW01996")), std::nullopt);

    // One param.sfo with two accepted ids. The folder's own file is read before Write truncates
    // it, so the result is the fixture's bytes with CUSA51807 followed by the bytes with
    // CUSA51826, and the former is the answer.
    const fs::path both = MakeGame(dir.Path() / "both", "CUSA51826");
    Write(both / "sce_sys" / "param.sfo", sfo + AppTest::ReadText(both / "sce_sys" / "param.sfo"));
    EXPECT_EQ(App::GetGameFolderTitleId(both), "CUSA51807");

    // Eight bytes, one short of a whole id: the start of an accepted id must not count as a match.
    const fs::path tiny = MakeGame(dir.Path() / "tiny");
    Write(tiny / "sce_sys" / "param.sfo", "CUSA5180");
    EXPECT_EQ(App::GetGameFolderTitleId(tiny), std::nullopt);

    // The name eboot.bin exists but belongs to a folder. The file has to go first, since a folder
    // can't be created over it.
    const fs::path folder_eboot = MakeGame(dir.Path() / "folder_eboot");
    fs::remove(folder_eboot / "eboot.bin");
    fs::create_directory(folder_eboot / "eboot.bin");
    EXPECT_EQ(App::GetGameFolderTitleId(folder_eboot), std::nullopt);

    // An archive is asked for its id by its own path, without being unpacked into a folder first.
    EXPECT_EQ(App::GetGameFolderTitleId(::Test::FixturesDir() / "zar" / "game.zar"), "CUSA51807");
}

// The parent holds one game beside a folder with an empty sce_sys and a text file, and neither of
// those may count as a second game. The folder named two holds two real games, so the choice is
// open and nothing is picked.
TEST_F(GameFolder, ResolvingWhatThePlayerNamed) {
    const fs::path parent = dir.Path() / "parent";
    const fs::path game = MakeGame(parent / "CUSA51807");
    fs::create_directories(parent / "unrelated" / "sce_sys");
    Write(parent / "notes.txt", "hello");
    const fs::path two = dir.Path() / "two";
    MakeGame(two / "one");
    MakeGame(two / "other", "CUSA51826");
    const fs::path archive = ::Test::FixturesDir() / "zar" / "game.zar";

    // An empty want means that the path leads to no game.
    struct Case {
        const char* name;
        fs::path path;
        std::optional<fs::path> want;
    };
    // The search goes one level down. From dir.Path() the games lie at parent/CUSA51807 and
    // two/one, two levels away, so that row finds nothing, while parent itself finds its game.
    const Case cases[] = {
        {"the game folder", game, game},
        {"a parent with one game", parent, game},
        {"a parent with two games", two, std::nullopt},
        {"the eboot.bin", game / "eboot.bin", game},
        {"EBOOT.BIN", game / "EBOOT.BIN", std::nullopt},
        {"the param.sfo", game / "sce_sys" / "param.sfo", std::nullopt},
        {"nothing there", dir.Path() / "missing", std::nullopt},
        {"the archive", archive, archive},
        {"two levels down", dir.Path(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(App::ResolveGameFolder(c.path), c.want);
    }
}

TEST_F(GameFolder, ARememberedFolderThatStillHoldsTheGameIsUsed) {
    const fs::path game = MakeGame(dir.Path() / "game");
    // The copy next to the program is stale; the Engine folder's names the game.
    Write(App::GamePathFileNextToExe(), (dir.Path() / "moved").string());
    // The carriage return and the second line must not become part of the path: the expected
    // folder is the first line without its line end.
    Write(App::GamePathFileInUserFolder(), game.string() + "\r\nsecond line");
    EXPECT_EQ(App::PickGameFolder().folder, game);

    // Now both files name a valid game, and the one next to the program wins over the one in the
    // user folder.
    Write(App::GamePathFileNextToExe(), ::Test::FixturesDir().string() + "/zar/game.zar");
    EXPECT_EQ(App::PickGameFolder().folder, ::Test::FixturesDir() / "zar" / "game.zar");
}

// Runs the real picking code against a shell script in place of zenity. Line n of the answers file
// is the reply to the n-th question, and the count file carries n from one run of the script to
// the next, as each question starts a new process.
class FolderPicker : public GameFolder {
protected:
    void SetUp() override {
        GameFolder::SetUp();
        // The picker programs are looked up on PATH: a fake zenity answers from a list.
        fs::create_directories(bin);
        // The script raises the count before it looks up the answer, so a cancelled question is
        // counted too. With two answers, runs one and two print them, and run three finds no line
        // and exits with 1, zenity's code for a cancel.
        const fs::path zenity = bin / "zenity";
        Write(zenity, "#!/bin/sh\n"
                      "n=$(cat '" + (dir.Path() / "count").string() + "' 2>/dev/null || echo 0)\n"
                      "n=$((n+1)); echo $n > '" + (dir.Path() / "count").string() + "'\n"
                      "line=$(sed -n \"${n}p\" '" + answers.string() + "')\n"
                      "[ -n \"$line\" ] || exit 1\n"
                      "echo \"$line\"\n");
        // Without the execute permission the lookup on PATH would pass over this file and could
        // reach a real zenity in /usr/bin.
        fs::permissions(zenity, fs::perms::owner_all);
    }
    // How often the fake picker was run. It makes the count file on its first run, so no file
    // means zero.
    int Asked() const {
        return fs::exists(dir.Path() / "count") ? std::stoi(AppTest::ReadText(dir.Path() / "count"))
                                                : 0;
    }

    // These initialisers may use dir because it belongs to the base class, which is built first.
    fs::path bin = dir.Path() / "bin";
    fs::path answers = dir.Path() / "answers";
    // A display is named (the fake picker needs none), but no box is shown on it.
    ::Test::ScopedEnv display{"DISPLAY", ":99"};
    ::Test::ScopedEnv no_wayland{"WAYLAND_DISPLAY", ""};
    ::Test::ScopedEnv no_boxes{"SDL_VIDEODRIVER", "dummy"};
    ::Test::ScopedEnv path{"PATH", (dir.Path() / "bin").string() + ":/usr/bin:/bin"};
};

// The first answer, bin, holds no game, so the question comes again. The second, dump, is the
// parent of the game, and the result is the game folder inside it.
TEST_F(FolderPicker, AWrongFolderIsAskedAgainAndAGoodOneRemembered) {
    const fs::path game = MakeGame(dir.Path() / "dump" / "CUSA51826", "CUSA51826");
    Write(answers, (dir.Path() / "bin").string() + "\n" + (dir.Path() / "dump").string() + "\n");

    testing::internal::CaptureStderr();
    const auto picked = App::PickGameFolder().folder;
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(picked, game);
    EXPECT_EQ(Asked(), 2);
    EXPECT_NE(said.find("Select the folder of your Vantor Emberlin game dump (CUSA51807 or "
                        "CUSA51826)."),
              std::string::npos);
    EXPECT_NE(said.find("That folder doesn't contain an Vantor Emberlin (CUSA51807 or "
                        "CUSA51826) dump with eboot.bin and sce_sys."),
              std::string::npos);
    // The path alone, next to the program; read back without asking again.
    EXPECT_EQ(AppTest::ReadText(App::GamePathFileNextToExe()), game.string());
    // The user folder's copy is a fallback and isn't written once the one next to the program is.
    EXPECT_FALSE(fs::exists(App::GamePathFileInUserFolder()));
    EXPECT_EQ(App::PickGameFolder().folder, game);
    EXPECT_EQ(Asked(), 2);
}

TEST_F(FolderPicker, AProgramFolderThatCannotBeWrittenLeavesThePathInTheEngineFolder) {
    const fs::path game = MakeGame(dir.Path() / "dump");
    Write(answers, game.string() + "\n");
    // A file where the program's folder would be: nothing can be written inside it.
    Write(dir.Path() / "not_a_folder", "");
    // Replaces the folder chosen in SetUp. The write next to the program now fails, and the path
    // must go to the user folder instead.
    App::SetProgramFolderForTesting(dir.Path() / "not_a_folder");
    EXPECT_EQ(App::PickGameFolder().folder, game);
    EXPECT_EQ(AppTest::ReadText(App::GamePathFileInUserFolder()), game.string());
    // The fallback file is read back as well: the count stays at one after this second pick.
    EXPECT_EQ(App::PickGameFolder().folder, game);
    EXPECT_EQ(Asked(), 1);
}

// With no answer line the script exits with 1. A cancel ends the picking after one question,
// unlike a wrong folder, and no_picker stays false because the picker did open.
TEST_F(FolderPicker, CancellingPicksNothing) {
    Write(answers, "");
    const auto picked = App::PickGameFolder();
    EXPECT_EQ(picked.folder, std::nullopt);
    EXPECT_FALSE(picked.no_picker);
    EXPECT_EQ(Asked(), 1);
    EXPECT_FALSE(fs::exists(App::GamePathFileInUserFolder()));
}

TEST_F(FolderPicker, AScriptedRunAsksNobody) {
    // An answer is ready, so a picker started by mistake would show up in the count.
    Write(answers, (dir.Path() / "anything").string() + "\n");
    ::Test::ScopedEnv scripted{"VANTOR_TEST_SCRIPT", "1"};
    // Switch values are cached, so a value read before the variable was set could hide it. The
    // second clearing at the end keeps this test's value from reaching later tests.
    Common::ClearEnvSwitchCache();
    const auto picked = App::PickGameFolder();
    EXPECT_EQ(picked.folder, std::nullopt);
    EXPECT_TRUE(picked.no_picker);
    EXPECT_EQ(Asked(), 0);
    Common::ClearEnvSwitchCache();
}

// No picker program, a picker that cannot reach the display, or no display at all: the
// player is told which file the program reads the folder from, and nothing counts as a
// cancel.
TEST_F(FolderPicker, WithoutAPickerThePlayerIsToldWhatToWrite) {
    const fs::path no_display_bin = dir.Path() / "no_display_bin";
    // This script exits with 1 just like a cancel. What sets it apart is its message on stderr.
    Write(no_display_bin / "zenity",
          "#!/bin/sh\necho '(zenity:1): Gtk-WARNING **: cannot open display: :99' >&2\nexit 1\n");
    fs::permissions(no_display_bin / "zenity", fs::perms::owner_all);
    struct Case {
        const char* name;
        std::string bin; ///< PATH (empty: the fake picker's)
        const char* display;
    };
    // The first two rows replace PATH entirely, so no installed picker is found through it. The
    // last row keeps the working fake on PATH but names no display, and the fake must still not be
    // run.
    const Case cases[] = {
        {"no picker program", (dir.Path() / "nothing").string(), ":99"},
        {"the picker finds no display", no_display_bin.string(), ":99"},
        {"no display named", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::ScopedEnv search{"PATH", c.bin.empty() ? bin.string() : c.bin};
        ::Test::ScopedEnv display_name{"DISPLAY", c.display};
        testing::internal::CaptureStderr();
        const auto picked = App::PickGameFolder();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(picked.folder, std::nullopt);
        EXPECT_TRUE(picked.no_picker);
        EXPECT_NE(said.find("The folder picker could not be opened. Write the game folder's path "
                            "into the file " +
                            App::GamePathFileInUserFolder().string() +
                            ", then start the game again (or start it with --game and the "
                            "folder)."),
                  std::string::npos)
            << said;
    }
    EXPECT_EQ(Asked(), 0) << "the fake picker on PATH was never the one asked";
}

TEST_F(GameFolder, TheLauncherDecision) {
    struct Case {
        const char* name;
        // Empty means that no settings file is written, which differs from a file without the key.
        std::optional<std::string> ini;
        bool shown;
    };
    // A missing file or key shows the launcher, but a key that is present needs one of the true
    // words: both maybe and an empty value hide it. The key is found in any letter case, with
    // blanks around it and without a section line.
    const Case cases[] = {
        {"no file", std::nullopt, true},
        {"no key", "[Launcher]\n", true},
        {"ON", "[Launcher]\nshow_launcher = ON\n", true},
        {"yes", "show_launcher=yes\r\n", true},
        {"1", "  Show_Launcher =\t1  \n", true},
        {"no", "show_launcher = no\n", false},
        {"0", "show_launcher = 0\n", false},
        {"off", "show_launcher = off\n", false},
        {"another word", "show_launcher = maybe\n", false},
        {"empty", "show_launcher =\n", false},
        {"the last line wins, as at start-up", "show_launcher = off\nshow_launcher = on\n", true},
        {"comments are not keys", "; show_launcher = off\n# show_launcher = off\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the file of one row from deciding the next, since a row without text writes none.
        fs::remove(App::SettingsIniPath());
        if (c.ini) {
            Write(App::SettingsIniPath(), *c.ini);
        }
        ::Test::ScopedEnv no_script{"VANTOR_TEST_SCRIPT", std::nullopt};
        ::Test::ScopedEnv no_switch{"VANTOR_NO_LAUNCHER", std::nullopt};
        EXPECT_EQ(App::ShouldShowLauncher(), c.shown);
    }
    // With no file the launcher would be shown, as in the first row. The variable hides it
    // although its value is empty, so being set is what counts.
    fs::remove(App::SettingsIniPath());
    ::Test::ScopedEnv no_script{"VANTOR_TEST_SCRIPT", std::nullopt};
    ::Test::ScopedEnv empty{"VANTOR_NO_LAUNCHER", ""};
    EXPECT_FALSE(App::ShouldShowLauncher());
}

TEST_F(GameFolder, IniLinesAndTruth) {
    struct Case {
        const char* line;
        std::optional<std::string> value;
    };
    // The first equals sign splits the line, so later ones belong to the value. An empty value
    // means the key is there with nothing behind it, while nullopt means the line doesn't set this
    // key.
    const Case cases[] = {
        {"  QUALITY=epic \r", "epic"},
        {"quality = a=b = c", "a=b = c"},
        {"quality=", ""},
        {"\tquality\t=\thigh", "high"},
        {"; quality = epic", std::nullopt},
        {"# quality = epic", std::nullopt},
        {"[quality = epic]", std::nullopt},
        {"quality epic", std::nullopt},
        {"qualityx = epic", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(App::IniLineValue(c.line, "quality"), c.value);
    }
    // The loop takes copies because IsTrueValue changes the string it is given.
    for (std::string word : {" On ", "YES", "1", "true\r\n"}) {
        EXPECT_TRUE(App::IsTrueValue(word)) << word;
    }
    std::string word = " Enabled\t";
    EXPECT_FALSE(App::IsTrueValue(word));
    // The word comes back trimmed and in lower case, even when the answer is false.
    EXPECT_EQ(word, "enabled");

    // One carriage return is dropped before a line feed, so the c line keeps the first of its two.
    // The blank line stays, and the last line counts without a line feed.
    Write(dir.Path() / "lines", "a\r\nb\n\nc\r\r\nd");
    // The old entry shows that reading replaces the list. A file that can't be read empties it
    // too.
    std::vector<std::string> lines{"old"};
    EXPECT_TRUE(App::ReadLines(dir.Path() / "lines", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c\r", "d"}));
    EXPECT_FALSE(App::ReadLines(dir.Path() / "missing", lines));
    EXPECT_TRUE(lines.empty());
    // The file has five lines and 11 bytes. With 4 as the last argument the call reports failure.
    EXPECT_FALSE(App::ReadLines(dir.Path() / "lines", lines, 4));
}

} // namespace
