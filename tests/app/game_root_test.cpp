// Where a game's root lies and what its writable folders are called.
#include "emulator/crash_message.h"
#include "emulator/emulator.h"
#include "common/elf_info.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/system/systemservice.h"
#include <algorithm>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "support/log_capture.h"
#include "support/test_env.h"
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Checks how SettleGameRoot splits a path into the game's root and the executable's path inside
// it, on files that hold a single letter.
TEST(GameRoot, SettlesRootAndExecutable) {
    ::Test::TempDir dir;
    const fs::path game = dir.Path() / "game";
    fs::create_directories(game / "sce_module");
    std::ofstream{game / "eboot.bin"} << "x";
    std::ofstream{dir.Path() / "pack.zar"} << "x";
    // A real folder that has nothing to do with the game, used as an override root.
    const fs::path other = dir.Path() / "other";
    fs::create_directories(other);
    // Overlays beside their base game: a folder, an archive, and a name that is only a suffix.
    for (const char* folder : {"CUSA1-UPDATE", "CUSA1", "CUSA2-patch", "-mods"}) {
        fs::create_directories(dir.Path() / folder);
        std::ofstream{dir.Path() / folder / "eboot.bin"} << "x";
    }
    // The base game of CUSA2-patch exists as an archive alone, so the settled root has to gain the
    // .zar ending.
    std::ofstream{dir.Path() / "CUSA2.zar"} << "x";
    // Has neither a base game beside it nor an eboot.bin inside. The row that names its eboot.bin
    // still expects the path, so the file itself need not exist.
    fs::create_directories(dir.Path() / "CUSA3-mods");

    // The executable may be a folder, a file, an archive or a path inside an archive. A folder or
    // a bare archive stands for its eboot.bin. For a path inside pack.zar the archive stays the
    // root even though an override is given. Cutting the suffix from -mods would leave no name, so
    // that folder is its own root.
    const struct {
        fs::path executable;
        std::optional<fs::path> override_root;
        fs::path root;
        fs::path relative;
    } cases[] = {
        {game, {}, game, "eboot.bin"},
        {game / "eboot.bin", {}, game, "eboot.bin"},
        {game / "sce_module" / "x.prx", game, game, "sce_module/x.prx"},
        {dir.Path() / "pack.zar", {}, dir.Path() / "pack.zar", "eboot.bin"},
        {dir.Path() / "pack.zar" / "bin" / "main.elf", other, dir.Path() / "pack.zar",
         "bin/main.elf"},
        // An override root the executable does not lie in gives no path inside it.
        {game / "eboot.bin", other, other, ""},
        {game / "eboot.bin", game / "sce_module", game / "sce_module", ""},
        {dir.Path() / "CUSA1-UPDATE", {}, dir.Path() / "CUSA1", "eboot.bin"},
        {dir.Path() / "CUSA2-patch" / "eboot.bin", {}, dir.Path() / "CUSA2.zar", "eboot.bin"},
        {dir.Path() / "-mods", {}, dir.Path() / "-mods", "eboot.bin"},
        // No base game: the overlay itself is the root.
        {dir.Path() / "CUSA3-mods" / "eboot.bin", {}, dir.Path() / "CUSA3-mods", "eboot.bin"},
        // An override root is taken as it is.
        {dir.Path() / "CUSA1-UPDATE" / "eboot.bin", dir.Path() / "CUSA1-UPDATE",
         dir.Path() / "CUSA1-UPDATE", "eboot.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.string());
        const auto settled = Core::SettleGameRoot(c.executable, c.override_root);
        // Root and relative path are checked apart: an override outside the executable's path
        // still becomes the root, with an empty relative path beside it.
        EXPECT_EQ(settled.root, c.root);
        EXPECT_EQ(settled.relative, c.relative);
    }
}

// The serial becomes the name of one folder. Two dots would climb out of the parent, a slash or
// backslash would add a level, and a colon can name a drive, so these fall back to no_serial, as
// do an empty serial and one that starts with a dot.
TEST(GameRoot, SerialNamesOnlyAPlainFolder) {
    const struct {
        const char* serial;
        const char* folder;
    } cases[] = {
        {"CUSA51807", "CUSA51807"}, {"", "no_serial"},    {"..", "no_serial"},
        {".hidden", "no_serial"},   {"a/b", "no_serial"}, {"a\\b", "no_serial"},
        {"C:", "no_serial"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Core::SerialFolderName(c.serial), c.folder) << c.serial;
    }
}

} // namespace

namespace {

// Exists for its address, which is known to lie in this executable.
int FunctionInThisProgram() {
    return 1;
}

TEST(CrashMessage, NamesModuleOffsetAndFolder) {
    const auto own = Core::LocateCrashAddress(reinterpret_cast<u64>(&FunctionInThisProgram));
    // The expected module is the file name of the test executable, so renaming the build target
    // means changing this line too.
    EXPECT_EQ(own.module, "app_game_root_test");
    // The offset counts from where the module was loaded, so it must not be the absolute address
    // again.
    EXPECT_NE(own.offset, reinterpret_cast<u64>(&FunctionInThisProgram));
    // No module covers such a low address, and then the offset is the address itself.
    const auto nowhere = Core::LocateCrashAddress(0x10);
    EXPECT_EQ(nowhere.module, "unknown module");
    EXPECT_EQ(nowhere.offset, 0x10u);

    EXPECT_EQ(Core::FormatCrashMessage("access violation", {"eboot.bin", 0x6aba0}, "/u/Logs"),
              "The game stopped with an error (access violation in eboot.bin+0x6aba0).\n\n"
              "Please send the files in this folder to the developer:\n/u/Logs");
    // With an empty folder path the message still names a place to look.
    EXPECT_NE(Core::FormatCrashMessage("x", nowhere, "").find("\n(the Logs folder)"),
              std::string::npos);
}

} // namespace

namespace {

// Covers the way from a game's request for another executable to the new process: building the
// command line, closing the log and starting the program.
class RelaunchTest : public ::testing::Test {
protected:
    // The mounts, the game folder and the patch file are shared by the whole process. RelaunchArgs
    // reads them, so values left behind would show up in another test's command line.
    void TearDown() override {
        Core::FileSys::GetMountTable().UnmountAll();
        Common::ElfInfo::Instance().game_folder.clear();
        MemoryPatcher::g_patch_file.clear();
    }
    ::Test::TempDir dir;
};

TEST_F(RelaunchTest, CommandLineFindsTheSameGame) {
    auto& emulator = Core::Emulator::GetInstance();
    const fs::path folder = dir.Path() / "game";
    fs::create_directories(folder);
    Core::FileSys::GetMountTable().Mount(folder, "/app0", true);
    Common::ElfInfo::Instance().game_folder = folder;
    using Args = std::vector<std::string>;
    // A host path is passed on unchanged. For a game in a folder the root is named as well, and
    // the game's own arguments follow the double dash.
    const std::string host_exe = (folder / "other.elf").string();
    EXPECT_EQ(emulator.RelaunchArgs(folder / "other.elf", {"a", "b"}),
              (Args{"--log-append", "--game", host_exe, "--override-root", folder.string(), "--",
                    "a", "b"}));

    // For an archive, its eboot.bin shortens to the archive's path, with no override root, and
    // without arguments the double dash is left out. /app0 is still mounted on the folder from
    // above, so the expected paths show that game_folder decides.
    const fs::path archive = dir.Path() / "game.zar";
    std::ofstream{archive} << "x";
    Common::ElfInfo::Instance().game_folder = archive;
    MemoryPatcher::g_patch_file = "fix.xml";
    EXPECT_EQ(emulator.RelaunchArgs("/app0/eboot.bin", {}),
              (Args{"--log-append", "--game", archive.string(), "--patch", "fix.xml"}));
    // Entry 2 is the value behind --game. Another executable in the archive is named by a path
    // that runs through the archive, and /hostapp leads to the game folder just as /app0 does.
    EXPECT_EQ(emulator.RelaunchArgs("/hostapp/sce_module/next.prx", {})[2],
              (archive / "sce_module" / "next.prx").string());
}

/// Stands in for starting the process: prints the arguments it would have been given.
int PrintSpawn(const char*, char* const argv[]) {
    // The loop starts behind argv[0], the program's own name, and ends at the null pointer that
    // closes the list.
    std::string line = "spawned:";
    for (char* const* arg = argv + 1; *arg != nullptr; ++arg) {
        line += ' ';
        line += *arg;
    }
    // The exit tests compare what the child wrote to stderr, so the line has to go there.
    std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
}

TEST_F(RelaunchTest, GameRequestStartsTheExecutableInThisOnesPlace) {
    namespace SystemService = Libraries::SystemService;
    auto& emulator = Core::Emulator::GetInstance();
    const fs::path folder = dir.Path() / "game";
    fs::create_directories(folder);
    // The executable must exist, because a request for a missing one is refused before anything is
    // spawned.
    std::ofstream{folder / "next.elf"} << "x";
    Core::FileSys::GetMountTable().Mount(folder, "/app0", true);
    Common::ElfInfo::Instance().game_folder = folder;
    const char* const args[] = {"x", "y z", nullptr};
    // The request ends the process, so it runs in a child, and the hook set there doesn't reach
    // this process. The pattern leaves the temporary path and the process id open.
    EXPECT_EXIT(
        {
            emulator.SetSpawnHook(&PrintSpawn);
            SystemService::sceSystemServiceLoadExec("/app0/next.elf", args);
        },
        ::testing::ExitedWithCode(0),
        "spawned: --log-append --game [^ ]*/game/next.elf --override-root [^ ]*/game "
        "--wait-for-pid [0-9]+ -- x y z");
    // A path that cannot be read starts nothing.
    EXPECT_EQ(SystemService::sceSystemServiceLoadExec(nullptr, args),
              SystemService::ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
}

::Test::LogCapture* g_relaunch_log = nullptr;

/// Stands in for the kernel's exit: tells whether the refusal was logged before the end.
void PrintExit(s32 status) {
    // The log is searched from inside the exit handler, since the child is gone once the handler
    // is done.
    const bool logged = g_relaunch_log->Contains(
        "Restart called with invalid file '/app0/missing.elf', exiting.");
    std::fprintf(stderr, "ended: %d %s\n", status, logged ? "logged" : "silent");
    // _exit skips the usual flushing of streams, so the text is pushed out first.
    std::fflush(stderr);
    ::_exit(status);
}

TEST_F(RelaunchTest, MissingExecutableEndsTheGameInsteadOfStartingIt) {
    namespace SystemService = Libraries::SystemService;
    // The folder is mounted but stays empty, so /app0/missing.elf leads to a file that isn't
    // there.
    const fs::path folder = dir.Path() / "game";
    fs::create_directories(folder);
    Core::FileSys::GetMountTable().Mount(folder, "/app0", true);
    Common::ElfInfo::Instance().game_folder = folder;
    const char* const args[] = {"x", nullptr};
    // A relaunch would print its command line and end with 0 as well; only the kernel's exit
    // prints the line looked for.
    EXPECT_EXIT(
        {
            g_relaunch_log = new ::Test::LogCapture;
            Core::Emulator::GetInstance().SetSpawnHook(&PrintSpawn);
            Libraries::Kernel::SetExitHandler(&PrintExit);
            SystemService::sceSystemServiceLoadExec("/app0/missing.elf", args);
        },
        ::testing::ExitedWithCode(0), "ended: 0 logged");
}

TEST(LoadExecArguments, ReadUpToTheFirstEntryThatIsNotAString) {
    namespace SystemService = Libraries::SystemService;
    using Args = std::vector<std::string>;
    // Not null, yet no string can be read there. It ends the list: c behind it is dropped and not
    // moved up.
    const auto* const unreadable = reinterpret_cast<const char*>(0x10);
    const char* const with_hole[] = {"a", "b", unreadable, "c", nullptr};
    EXPECT_EQ(SystemService::ReadGuestArguments(with_hole), (Args{"a", "b"}));
    EXPECT_EQ(SystemService::ReadGuestArguments(nullptr), Args{});
    // Here the list itself can't be read, which gives no arguments, the same as a null list.
    EXPECT_EQ(SystemService::ReadGuestArguments(reinterpret_cast<const char* const*>(0x8)),
              Args{});
    // A list without its null ends at the limit.
    std::vector<const char*> endless(SystemService::MaxArguments + 10, "w");
    // The list has ten entries more than the limit and no null at its end, so the limit alone
    // stops the reading.
    EXPECT_EQ(SystemService::ReadGuestArguments(endless.data()).size(),
              SystemService::MaxArguments);
}

/// Stands in for starting the process: tells whether this one's log was closed first, with
/// the relaunch's own line in its file.
int PrintLogState(const char*, char* const*) {
    // Reads the log back from disk, so the relaunch line counts only if it has reached the file by
    // the time the new process would start.
    const auto path = Common::FS::GetUserPath(Common::FS::PathType::LogDir) / "relaunch_test.log";
    std::ifstream in{path};
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::fprintf(stderr, "log %s, %s\n", Common::Log::IsInitialized() ? "open" : "closed",
                 text.find("Relaunching the game with args") != std::string::npos ? "written"
                                                                                  : "missing");
    return 0;
}

TEST_F(RelaunchTest, TheLogIsClosedBeforeTheNewProcessStarts) {
    // The log is opened in the child, so this process's own logging state isn't touched.
    EXPECT_EXIT(
        {
            Common::Log::Initialize("relaunch_test.log");
            auto& emulator = Core::Emulator::GetInstance();
            emulator.SetSpawnHook(&PrintLogState);
            emulator.Relaunch({"--game", "/g"});
        },
        ::testing::ExitedWithCode(0), "log closed, written");
}

TEST_F(RelaunchTest, NewProcessGetsTheArguments) {
    // The "program" is a script that records the command line it was started with.
    const fs::path script = dir.Path() / "program.sh";
    // The script writes to a .tmp file and then renames it. The wait further down looks for the
    // final name, so it can't pick up a half-written record.
    const fs::path record = dir.Path() / "cmdline";
    std::ofstream{script} << "#!/bin/sh\ncat /proc/$$/cmdline > \"" << record.string() << ".tmp\"\n"
                          << "mv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // A real fork, with no spawn hook set, so the script is started for real. Relaunch must end
    // the child, or the child would run on through the rest of the test.
    const pid_t child = fork();
    if (child == 0) {
        auto& emulator = Core::Emulator::GetInstance();
        emulator.SetExecutablePath(script.c_str());
        emulator.Relaunch({"--log-append", "--game", "/g", "--", "a", "b"});
    }
    int status = 0;
    // Collects the old process, which ends with 0 once the new one has been started.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string cmdline;
    // The old process can end before the script has written its record, so this waits up to 500
    // times 10 ms, which is 5 s.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    std::ifstream in{record, std::ios::binary};
    cmdline.assign(std::istreambuf_iterator<char>(in), {});
    // Linux puts a zero byte behind each argument in cmdline, the last one included, which is why
    // the expected text ends with a space.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Relaunch adds --wait-for-pid with the old process's id, and places it before the double dash
    // so that it isn't taken for one of the game's arguments. The text is searched for and not
    // compared whole, because the shell's own name comes first.
    EXPECT_NE(cmdline.find(script.string() + " --log-append --game /g --wait-for-pid " +
                           std::to_string(child) + " -- a b "),
              std::string::npos)
        << cmdline;

    // A program that cannot be started ends the old one with code 1.
    const pid_t failing = fork();
    if (failing == 0) {
        auto& emulator = Core::Emulator::GetInstance();
        emulator.SetExecutablePath("/nonexistent/program");
        emulator.Relaunch({});
    }
    // The status of the first child is overwritten here. The code 1 shows that a failed start is
    // noticed by the old process itself.
    waitpid(failing, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
