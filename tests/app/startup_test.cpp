// The program as a player starts it: its command line and exit codes, the processor check on
// an older processor, and a game dump that runs from --game to its own _exit.
#include "app/program_runner.h"
#include "support/homebrew_game.h"
#include "support/test_env.h"
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using AppTest::Finish;
using AppTest::Launch;
using AppTest::ReadText;
using AppTest::RunProgram;
using AppTest::RunResult;

class Startup : public ::testing::Test {
protected:
    ::Test::TempDir user;
    ::Test::TempDir work;

    /// The program without a display, whatever the test's environment has: no box or folder
    /// picker waits for a player.
    RunResult Start(std::vector<std::string> args) {
        args.insert(args.begin(), PROGRAM);
        return Finish(Launch(args, user.Path(), work.Path(),
                             {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}));
    }
    std::string Log(const char* name) { return ReadText(user.Path() / "Logs" / name); }
};

TEST_F(Startup, CommandLineExitCodes) {
    const std::string missing = (work.Path() / "missing").string();
    const std::string homebrew = (::Test::FixturesDir() / "homebrew" / "quake").string();
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* in_stderr;
    } cases[] = {
        {{"--help"}, 0, ""},
        {{"--game", missing}, 1, "The selected path must be the game's folder"},
        // A folder whose param.sfo holds no supported title.
        {{"--game", homebrew}, 1, "The selected path must be the game's folder"},
        {{"--override-root", missing, "--game", homebrew},
         static_cast<int>(CLI::ExitCodes::ValidationError),
         ""},
        {{"--wait-for-pid", "soon"}, static_cast<int>(CLI::ExitCodes::ConversionError), ""},
        {{"--game"}, static_cast<int>(CLI::ExitCodes::ArgumentMismatch), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto result = Start(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE(result.err.find(c.in_stderr), std::string::npos) << result.err;
    }
    // Every option's line says what it does, and the help says where the game's own
    // arguments go.
    const std::string help = Start({"--help"}).out;
    const struct {
        const char* option;
        const char* says;
    } options[] = {
        {"-g,--game", ".zar archive"},
        {"--override-root", "the game's root"},
        {"--wait-for-pid", "to end before starting"},
        {"-p,--patch", "patch file"},
        {"--wait-for-debugger", "debugger attaches"},
        {"-i,--ignore-game-patch", "-UPDATE"},
        {"--log-append", "Append to the run's log"},
        {"-h,--help", "help"},
    };
    for (const auto& o : options) {
        const auto at = help.find(o.option);
        ASSERT_NE(at, std::string::npos) << o.option << " in\n" << help;
        const std::string line = help.substr(at, help.find('\n', at) - at);
        EXPECT_NE(line.find(o.says), std::string::npos) << line;
    }
    EXPECT_NE(help.find("Arguments after -- go to the game."), std::string::npos) << help;
}

// Unknown options are set aside; then, without a remembered folder and with no way to show a
// folder picker (no display, no picker program), the player reads on standard error which file
// to write the folder into, and the run ends with code 1.
TEST_F(Startup, WithoutAFolderOrAPickerTheRunSaysWhereToWriteIt) {
    const auto result =
        Finish(Launch({PROGRAM, "--no-such-option", "value"}, user.Path(), work.Path(),
                      {{"DISPLAY", ""},
                       {"WAYLAND_DISPLAY", ""},
                       {"PATH", (work.Path() / "no_tools").string()}}));
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("The folder picker could not be opened. Write the game folder's "
                              "path into the file " +
                              (user.Path() / "Engine" / "game_path.txt").string() + ", then"),
              std::string::npos)
        << result.err;
    EXPECT_NE(Log("startup.log").find("No game folder known, and no folder picker could be shown"),
              std::string::npos);
}

TEST_F(Startup, EachStartMistakeNamesTheCheckThatFailed) {
    const fs::path empty = work.Path() / "empty";
    const fs::path no_sce_sys = work.Path() / "no_sce_sys";
    fs::create_directories(empty);
    fs::create_directories(no_sce_sys);
    std::ofstream{no_sce_sys / "eboot.bin"} << "x";
    const fs::path homebrew = ::Test::FixturesDir() / "homebrew" / "quake";
    // A parameter file cut off before its title ID.
    const fs::path truncated = work.Path() / "truncated";
    fs::create_directories(truncated / "sce_sys");
    std::ofstream{truncated / "eboot.bin"} << "x";
    std::ofstream{truncated / "sce_sys" / "param.sfo", std::ios::binary}
        << ReadText(::Test::FixturesDir() / "zar" / "param.sfo").substr(0, 40);
    const struct {
        fs::path path;
        std::string line;
    } cases[] = {
        {truncated, (truncated / "sce_sys" / "param.sfo").string() + " is damaged"},
        {work.Path() / "missing", "Nothing exists at " + (work.Path() / "missing").string()},
        {empty, "No eboot.bin in " + empty.string()},
        {homebrew, (homebrew / "sce_sys" / "param.sfo").string() + " names no supported title"},
        {no_sce_sys, "No sce_sys folder in " + no_sce_sys.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = Start({"--game", c.path.string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("The selected path must be the game's folder"),
                  std::string::npos);
        EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
    }
}

TEST_F(Startup, WaitsForTheNamedProcess) {
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execlp("sleep", "sleep", "2", nullptr);
        _exit(127);
    }
    const auto result = Start({"--wait-for-pid", std::to_string(sleeper)});
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(result.exit_code, 1) << "no folder, and no picker to ask for one";
    EXPECT_GE(result.seconds, 1.0);
    EXPECT_NE(result.err.find("Waiting for process " + std::to_string(sleeper) + " to exit..."),
              std::string::npos);
}

TEST_F(Startup, RemembersTheGameFolderOnlyWhenItHoldsAGame) {
    // game_path.txt naming a folder without a game is no choice.
    fs::create_directories(user.Path() / "Engine");
    std::ofstream{user.Path() / "Engine" / "game_path.txt"} << work.Path().string() << "\n";
    const auto result = Start({});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(Log("startup.log").find("No game folder known, and no folder picker could be shown"),
              std::string::npos);
}

TEST_F(Startup, HungCopyIsReportedAndKeptWithoutADisplay) {
    // A copy that holds the lock but never answers on the socket.
    const int lock = open((user.Path() / "VantorEmberlin.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const auto result = Start({"--game", (work.Path() / "missing").string()});
    close(lock);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_GE(result.seconds, 2.9);
    EXPECT_NE(result.err.find("isn't responding (an earlier start may have hung)"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("(no display to ask on: No)"), std::string::npos);
    // It ended before the game was looked for.
    EXPECT_EQ(result.err.find("The selected path"), std::string::npos);
}

/// Waits (bounded) until the text holds what is looked for; the text it last read.
template <typename Read>
std::string WaitForText(Read read, std::string_view wanted, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::string text = read();
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        text = read();
    }
    return text;
}

/// Sends a request to the abstract socket ("@name") and returns the answer, empty when none
/// came within a second.
std::string AskSocket(const std::string& name, std::string_view request, bool wait = true) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    address.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0 && wait) {
        pollfd watch{fd, POLLIN, 0};
        char buffer[16] = {};
        if (poll(&watch, 1, 1000) == 1) {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            answer.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
        }
    }
    close(fd);
    return answer;
}

bool StillRunning(const AppTest::Running& run) {
    int status = 0;
    return waitpid(run.pid, &status, WNOHANG) == 0;
}

TEST_F(Startup, TheInstanceSocketOutlivesPeersThatLeaveOrMisbehave) {
    // A user folder whose path is longer than a socket file's path may be.
    const fs::path long_user = user.Path() / std::string(120, 'u');
    fs::create_directories(long_user);
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, IDLE_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    const auto first = Launch({PROGRAM, "--game", game.string()}, long_user, work.Path());
    const auto lock_text = [&] { return ReadText(long_user / "VantorEmberlin.lock"); };
    const std::string lock = WaitForText(lock_text, "socket @", std::chrono::seconds{20});
    const auto at = lock.find("socket @");
    ASSERT_NE(at, std::string::npos) << lock;
    const std::string name = lock.substr(at + 7, lock.find('\n', at) - at - 7);

    // Peers that leave before the answer, send too much, or are another user.
    for (int i = 0; i < 3; ++i) {
        AskSocket(name, "raise\n", false);
    }
    AskSocket(name, std::string(64 * 1024, 'x'), false);
    const pid_t stranger = fork();
    if (stranger == 0) {
        _exit(setuid(65534) != 0 ? 2 : AskSocket(name, "ping\n").empty() ? 0 : 1);
    }
    int stranger_status = -1;
    waitpid(stranger, &stranger_status, 0);
    EXPECT_TRUE(WIFEXITED(stranger_status) && WEXITSTATUS(stranger_status) == 0)
        << "another user got an answer (" << stranger_status << ")";
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    ASSERT_TRUE(StillRunning(first)) << "the running copy ended";
    EXPECT_EQ(AskSocket(name, "ping\n"), "ok\n");

    // A second start on the same folder finds the copy and raises it.
    const auto second = AppTest::RunProgram({PROGRAM, "--game", game.string()}, long_user,
                                            work.Path(), std::chrono::seconds{30});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find("already running: its window was raised"), std::string::npos)
        << second.out << second.err;
    EXPECT_TRUE(StillRunning(first));
}

TEST_F(Startup, ACopyWithoutItsSocketIsNeverOfferedToBeEnded) {
    const int lock = open((user.Path() / "VantorEmberlin.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::string text = std::to_string(getpid()) + "\nno socket\n";
    ASSERT_EQ(write(lock, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const auto result = Start({"--game", (work.Path() / "missing").string()});
    close(lock);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("has no instance socket"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("isn't responding"), std::string::npos) << result.err;
}

TEST_F(Startup, WaitsForADebuggerAndHonoursTheRedZoneSetting) {
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, DUMP_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    fs::create_directories(game / "sce_module");
    fs::copy_file(DUMP_MODULE, game / "sce_module" / "libDumpModule.prx");
    fs::create_directories(game / "data");
    std::ofstream{game / "data" / "message.txt", std::ios::binary} << "bytes of the dump";
    fs::create_directories(user.Path() / "Engine");
    std::ofstream{user.Path() / "Engine" / "config.json"}
        << R"({"General": {"redzone_patches": true}})";
    const auto run = Launch({PROGRAM, "--wait-for-debugger", "--game", game.string()},
                            user.Path(), work.Path());
    const auto err = [&] { return ReadText(work.Path() / "stderr.txt"); };
    ASSERT_NE(WaitForText(err, "Waiting for debugger to attach...", std::chrono::seconds{20})
                  .find("Waiting for debugger to attach..."),
              std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds{500});
    ASSERT_TRUE(StillRunning(run)) << "it went on without a debugger";

    // A tracer that passes every signal on, as a debugger left running does.
    if (ptrace(PTRACE_SEIZE, run.pid, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "no tracing here: " << std::strerror(errno);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(run.pid, &status, __WALL | WNOHANG);
        if (got == run.pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            break;
        }
        if (got == run.pid && WIFSTOPPED(status)) {
            const bool event = (status >> 16) != 0;
            ptrace(PTRACE_CONT, run.pid, nullptr, event ? 0 : WSTOPSIG(status));
            continue;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the game did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    run.finished = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status << "\n" << err();
    EXPECT_NE(Log("VantorEmberlin.log").find("General isRedZonePatchingEnabled: true"),
              std::string::npos);
    EXPECT_NE(Log("VantorEmberlin.log").find("Red-zone patching needs no code change"),
              std::string::npos)
        << "the setting reached the code patcher";
}

TEST(ProcessorCheck, RefusesAnOlderProcessor) {
    if (std::system("command -v qemu-x86_64 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "qemu-x86_64 is not installed";
    }
    ::Test::TempDir user;
    ::Test::TempDir work;
    const auto result = RunProgram(
        {"/bin/sh", "-c", std::string{"exec qemu-x86_64 -cpu Nehalem "} + PROGRAM + " --help"},
        user.Path(), work.Path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("This processor lacks instructions the game needs: AVX, AVX2, FMA, "
                              "F16C, BMI1, BMI2, LZCNT, MOVBE.\n\nThe game needs"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Usage"), std::string::npos) << "the program went on";
}

TEST_F(Startup, StartUpFailuresEndWithTheirOwnPlaceNamed) {
    const fs::path game = work.Path() / "game";
    fs::create_directories(game / "sce_sys");
    std::ofstream{game / "eboot.bin", std::ios::binary} << "not an executable";
    // Damaged, but it names a supported title.
    std::ofstream{game / "sce_sys" / "param.sfo", std::ios::binary} << "CUSA51807";
    const auto damaged = Start({"--game", game.string()});
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_NE(damaged.err.find("param.sfo is damaged"), std::string::npos) << damaged.err;

    fs::copy_file(::Test::FixturesDir() / "zar" / "param.sfo", game / "sce_sys" / "param.sfo",
                  fs::copy_options::overwrite_existing);
    const auto broken = Start({"--game", game.string()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_NE(broken.err.find("Failed to load game's eboot.bin"), std::string::npos)
        << broken.err;

    // Each report names the place that gave up, not the helper both go through.
    const auto place = [](const std::string& log, std::string_view text) {
        const auto line = log.find(text);
        const auto open = log.find("(emulator.cpp:", line);
        return line == std::string::npos || open == std::string::npos
                   ? std::string{}
                   : log.substr(open, log.find(')', open) - open);
    };
    const std::string first = place(Log("startup.log"), "param.sfo is damaged");
    const std::string second = place(Log("VantorEmberlin.log"), "Failed to load game's eboot.bin");
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    EXPECT_NE(first, second);
}

TEST_F(Startup, ADamagedArchiveSaysWhereItIsDamaged) {
    const std::string bytes = ReadText(::Test::FixturesDir() / "zar" / "game.zar");
    ASSERT_GT(bytes.size(), 4096u);
    std::string bad_magic = bytes;
    bad_magic.back() ^= 0x5A;
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"magic", bad_magic, "is damaged: bad magic"},
        {"tiny", bytes.substr(0, 100), "is not readable or too small (100 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = work.Path() / (std::string{c.name} + ".zar");
        std::ofstream{archive, std::ios::binary} << c.bytes;
        const auto result = Start({"--game", archive.string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("The game archive " + archive.string() + " " + c.reason),
                  std::string::npos)
            << result.err;
    }
}

TEST_F(Startup, GameDumpRunsToItsOwnExit) {
    const fs::path game = work.Path() / "game";
    fs::create_directories(game / "sce_sys");
    fs::create_directories(game / "data");
    fs::create_directories(game / "sce_module");
    fs::copy_file(DUMP_ELF, game / "eboot.bin");
    fs::copy_file(DUMP_MODULE, game / "sce_module" / "libDumpModule.prx");
    // Not a module: a broken file in the folder is logged and left out.
    std::ofstream{game / "sce_module" / "broken.sprx", std::ios::binary} << "not an executable";
    fs::copy_file(::Test::FixturesDir() / "zar" / "param.sfo", game / "sce_sys" / "param.sfo");
    std::ofstream{game / "data" / "message.txt", std::ios::binary} << "bytes of the dump";

    const auto result = Start({"--game", game.string(), "--", "alpha", "beta"});
    EXPECT_EQ(result.exit_code, 7) << result.err;

    const std::string startup = Log("startup.log");
    EXPECT_NE(startup.find("Run: " + std::string{PROGRAM} + " --game " + game.string() +
                           " -- alpha beta"),
              std::string::npos)
        << startup;
    EXPECT_NE(startup.find("Game folder: " + game.string()), std::string::npos);

    const std::string log = Log("VantorEmberlin.log");
    EXPECT_NE(log.find("Starting Vantor Emberlin (PC)"), std::string::npos);
    EXPECT_NE(log.find("Game id: CUSA51807"), std::string::npos);
    EXPECT_NE(log.find("Game argument 1: beta"), std::string::npos);
    size_t at = 0;
    EXPECT_NE(log.find("Failed to load game library /app0/sce_module/broken.sprx"),
              std::string::npos);
    EXPECT_NE(log.find("Module started : libDumpModule"), std::string::npos) << log;
    // Linking shows at the default level: every import of the game bound, the module's too.
    EXPECT_NE(log.find("dump_main: 8 imports, 8 bound, 0 stubbed"), std::string::npos) << log;
    // SDL's dummy driver makes no Vulkan window: one line says there is no picture, and why.
    std::size_t no_picture = 0;
    for (std::size_t from = 0; (from = log.find("cannot be shown", from)) != std::string::npos;
         ++from) {
        ++no_picture;
    }
    EXPECT_EQ(no_picture, 1u) << log;
    EXPECT_NE(log.find("the game window is not a Vulkan window ("), std::string::npos) << log;
    for (const char* line : {"[stdout] dump starts", "[stdout] file: bytes of the dump",
                             "[stdout] thread ran", "[stdout] joined",
                             "[stdout] module answered"}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << log;
        at = found;
    }
}

TEST_F(Startup, HomebrewReportsItsMissingDataAndEndsThroughItsOwnExit) {
    // The shared homebrew under a supported serial: its own C library writes and maps through
    // raw system calls, which the kernel answers; without its data files it says so through
    // its own output and ends through its own exit call with status 1.
    const fs::path game = work.Path() / "game";
    ::Test::CopyHomebrewAsSupportedTitle(::Test::FixturesDir() / "homebrew" / "quake", game);

    const auto result = Start({"--game", game.string()});
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    const std::string log = Log("VantorEmberlin.log");
    EXPECT_NE(log.find("Starting Vantor Emberlin (PC)"), std::string::npos);
    EXPECT_NE(log.find("Game id: CUSA51807"), std::string::npos) << log;
    EXPECT_NE(result.out.find("Entering the game"), std::string::npos);
    EXPECT_NE(log.find("Module started : libc"), std::string::npos) << log;
    EXPECT_NE(log.find("Operating System: "), std::string::npos);
    EXPECT_NE(log.find("Vulkan PipelineCacheArchived: "), std::string::npos);
    // Its output in order: the banner, its memory mapped, the files it looks for, its error,
    // and its exit as the library's exit ends a game.
    size_t at = 0;
    for (const char* line :
         {"[stdout] Quake v1.09", "addr_out = 0x", "[stdout] FindFile: can't find gfx.wad",
          "[stdout] Sys_Error: W_LoadWadFile: couldn't load gfx.wad",
          "The game ends the process with status 1"}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << log;
        at = found;
    }
    // Writes, maps, file calls and the exit are answered; its program break is refused, named
    // once. A normal end logs nothing fatal.
    for (const char* number : {"1", "3", "5", "6", "120", "121", "477", "478"}) {
        EXPECT_EQ(log.find(std::string{"Raw system call "} + number + " "), std::string::npos)
            << number;
    }
    const std::string sbrk = "Raw system call 69 from guest code";
    EXPECT_NE(log.find(sbrk), std::string::npos);
    EXPECT_EQ(log.find(sbrk), log.rfind(sbrk));
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    // No fault and no crash report; the shutdown step counted the time.
    EXPECT_EQ((result.out + result.err).find("In the game's executable at offset"),
              std::string::npos)
        << result.out << result.err;
    EXPECT_FALSE(fs::exists(user.Path() / "Logs" / "crash.dmp"));
    EXPECT_EQ(ReadText(user.Path() / "Engine" / "play_time.txt").rfind("CUSA51807 0:00:", 0), 0u);
}

TEST_F(Startup, HomebrewReadsThePackFileOfItsFolder) {
    // The homebrew given data of its own, its pack file named in upper case as a dump made on
    // the console may hold it. Its C library reads the pack with readv; the engine lists it,
    // takes a pack other than its own for a modified game, looks in it for the file that
    // tells the registered version and, since this one is not, ends through its own exit.
    const fs::path game = work.Path() / "game";
    ::Test::CopyHomebrewAsSupportedTitle(::Test::FixturesDir() / "homebrew" / "quake", game);
    fs::create_directories(game / "id1");
    std::string palette(768, '\0');
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = static_cast<char>(i / 3);
    }
    const std::string wad = ::Test::MakeWad({{"conchars", std::string(128 * 128, '\0')}});
    std::ofstream{game / "id1" / "PAK0.PAK", std::ios::binary}
        << ::Test::MakePack({{"gfx/palette.lmp", palette},
                             {"gfx.wad", wad},
                             {"quake.rc", "echo hi\n"},
                             {"gfx/pop.lmp", std::string(256, '\0')}});

    const auto result = Start({"--game", game.string()});
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    const std::string log = Log("VantorEmberlin.log");
    size_t at = 0;
    for (const char* line :
         {"[stdout] Quake v1.09", "[stdout] Added packfile /app0/id1/pak0.pak (4 files)",
          "[stdout] PackFile: /app0/id1/pak0.pak : gfx/pop.lmp",
          "[stdout] Sys_Error: Corrupted data file.", "The game ends the process with status 1"}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << log;
        at = found;
    }
    EXPECT_EQ(log.find("is not a packfile"), std::string::npos);
    EXPECT_EQ(log.find("Raw system call 120 "), std::string::npos);
    EXPECT_EQ(log.find("FATAL"), std::string::npos);
    EXPECT_EQ((result.out + result.err).find("In the game's executable at offset"),
              std::string::npos)
        << result.out << result.err;
}

TEST_F(Startup, ARawReadvFillsTwoBuffersFromAFileOfTheGame) {
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, RAW_READV_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    fs::create_directories(game / "data");
    std::ofstream{game / "data" / "message.txt", std::ios::binary} << "bytes of the game";
    const auto result = AppTest::RunProgram({PROGRAM, "--game", game.string()}, user.Path(),
                                            work.Path(), std::chrono::seconds{30});
    EXPECT_EQ(result.exit_code, 17) << "the bytes read, or 100 + the step that failed\n"
                                    << result.err;
    const std::string log = Log("VantorEmberlin.log");
    EXPECT_NE(log.find("[stdout] readv [bytes] [ of the game]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Raw system call 120 "), std::string::npos) << log;
}

// A misspelt option and a folder given without --game do not stop the start: one Warning
// names both, and the game named by --game runs to its own end.
TEST_F(Startup, WordsThatAreNoOptionAreNamedAndTheStartGoesOn) {
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, RAW_EXIT_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    const std::string stray = (work.Path() / "stray").string();
    const auto result = Start({"--gmae", stray, "--game", game.string()});
    EXPECT_EQ(result.exit_code, 5) << result.err;
    const std::string log = Log("startup.log") + Log("VantorEmberlin.log");
    const auto said = log.find("Command line: --gmae " + stray +
                               " ignored: not an option of this program");
    ASSERT_NE(said, std::string::npos) << log;
    const auto line = log.rfind('\n', said) + 1;
    EXPECT_NE(log.substr(line, said - line).find("WARN "), std::string::npos)
        << log.substr(line, said - line);
}

TEST_F(Startup, ARawExitEndsTheGameWithItsStatus) {
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, RAW_EXIT_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    const auto result = AppTest::RunProgram({PROGRAM, "--game", game.string()}, user.Path(),
                                            work.Path(), std::chrono::seconds{30});
    EXPECT_EQ(result.exit_code, 5) << result.err;
    const std::string log = Log("VantorEmberlin.log");
    EXPECT_NE(log.find("The game ends the process with status 5"), std::string::npos) << log;
    EXPECT_EQ(log.find("Raw system call 1 "), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

// A user folder the program cannot write ends the start with code 1, naming the folder and the
// reason, whether the folder is there or has yet to be made in a folder that cannot be written:
// the game never runs without its log, settings and saves. The folder is made read-only by a
// read-only bind mount in a user and mount namespace of the run's own.
TEST_F(Startup, AUserFolderThatCannotBeWrittenEndsTheStartWithItsReason) {
    const fs::path unshare = "/usr/bin/unshare";
    const fs::path shelf = work.Path() / "shelf";
    fs::create_directories(shelf / "user");
    // Runs the rest of the command with the shelf mounted read-only over itself.
    const auto read_only = [&](std::vector<std::string> command) {
        std::vector<std::string> args{
            unshare.string(), "-rm", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
            shelf.string()};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    };
    if (!fs::exists(unshare)) {
        GTEST_SKIP() << "no unshare here";
    }
    const auto probe =
        Finish(Launch(read_only({"/bin/sh", "-c", "! touch \"$0/probe\"", shelf.string()}),
                      user.Path(), work.Path()));
    if (probe.exit_code != 0) {
        GTEST_SKIP() << "no read-only bind mount in a namespace here: " << probe.err;
    }
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, RAW_EXIT_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    const struct {
        const char* name;
        fs::path user;
    } cases[] = {
        {"a folder there", shelf / "user"},
        {"a folder yet to be made", shelf / "new" / "user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Finish(Launch(read_only({PROGRAM, "--game", game.string()}), c.user,
                                          work.Path(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}));
        EXPECT_EQ(result.exit_code, 1) << "5 is the game's own end\n" << result.err;
        EXPECT_NE(result.err.find("The user folder " + c.user.string() +
                                  " cannot be written: Read-only file system"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("instance lock"), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fs::exists(shelf / "user" / "Logs"));
}

TEST_F(Startup, AFaultInAGameModuleNamesTheModule) {
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, IDLE_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    fs::create_directories(game / "sce_module");
    fs::copy_file(CRASH_MODULE, game / "sce_module" / "libCrashModule.prx");
    const auto result = Start({"--game", game.string()});
    EXPECT_EQ(result.exit_code, -1) << "ends through the fault";
    EXPECT_NE(result.err.find("In the game's module libCrashModule.prx at offset 0x"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("access violation in libCrashModule.prx+0x"), std::string::npos)
        << result.err;
    EXPECT_NE(ReadText(user.Path() / "Logs" / "crash.dmp").find("libCrashModule.prx"),
              std::string::npos);
    EXPECT_NE(Log("VantorEmberlin.log").find("The fault lies in libCrashModule.prx+0x"),
              std::string::npos);
}

} // namespace
