// The program as a player starts it: its command line and exit codes, the processor check on
// an older processor, and a game dump that runs from --game to its own _exit.
#include "app/program_runner.h"
#include "support/test_env.h"
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using AppTest::ReadText;
using AppTest::RunProgram;
using AppTest::RunResult;

class Startup : public ::testing::Test {
protected:
    ::Test::TempDir user;
    ::Test::TempDir work;

    RunResult Start(std::vector<std::string> args) {
        args.insert(args.begin(), PROGRAM);
        return RunProgram(args, user.Path(), work.Path());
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
        // Unknown options are set aside; without a remembered folder nothing is chosen.
        {{"--no-such-option", "value"}, 0, "No game folder selected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto result = Start(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE(result.err.find(c.in_stderr), std::string::npos) << result.err;
    }
    EXPECT_NE(Start({"--help"}).out.find("--game"), std::string::npos);
}

TEST_F(Startup, WaitsForTheNamedProcess) {
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execlp("sleep", "sleep", "2", nullptr);
        _exit(127);
    }
    const auto result = Start({"--wait-for-pid", std::to_string(sleeper)});
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_GE(result.seconds, 1.0);
    EXPECT_NE(result.err.find("Waiting for process " + std::to_string(sleeper) + " to exit..."),
              std::string::npos);
}

TEST_F(Startup, RemembersTheGameFolderOnlyWhenItHoldsAGame) {
    // game_path.txt naming a folder without a game is no choice.
    fs::create_directories(user.Path() / "Engine");
    std::ofstream{user.Path() / "Engine" / "game_path.txt"} << work.Path().string() << "\n";
    const auto result = Start({});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(Log("startup.log").find("No game folder selected"), std::string::npos);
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
    for (const char* line : {"[stdout] dump starts", "[stdout] file: bytes of the dump",
                             "[stdout] thread ran", "[stdout] joined",
                             "[stdout] module answered"}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << log;
        at = found;
    }
}

TEST_F(Startup, HomebrewEndsWithoutAHang) {
    // The shared homebrew under a supported serial: its code runs on the game's main thread;
    // whatever it does next, the program ends, through the game's exit or the crash report.
    const fs::path game = work.Path() / "game";
    AppTest::CopyHomebrewAsSupportedTitle(::Test::FixturesDir() / "homebrew" / "quake", game);

    const auto result = Start({"--game", game.string()});
    const std::string log = Log("VantorEmberlin.log");
    EXPECT_NE(log.find("Starting Vantor Emberlin (PC)"), std::string::npos);
    EXPECT_NE(log.find("Game id: CUSA51807"), std::string::npos) << log;
    EXPECT_NE(result.out.find("Entering the game"), std::string::npos);
    // Its own C library module starts first; the library's raw system calls are refused.
    EXPECT_NE(log.find("Module started : libc"), std::string::npos) << log;
    EXPECT_NE(log.find("Raw system call "), std::string::npos) << log;
    EXPECT_NE(log.find("Operating System: "), std::string::npos);
    EXPECT_NE(log.find("Vulkan PipelineCacheArchived: "), std::string::npos);
    // Through the game's exit or the crash report, the shutdown step counted the time.
    EXPECT_EQ(ReadText(user.Path() / "Engine" / "play_time.txt").rfind("CUSA51807 0:00:", 0), 0u);
    if (result.exit_code == -1) {
        EXPECT_NE((result.out + result.err).find("In the game's executable at offset"),
                  std::string::npos)
            << result.out << result.err;
    }
}

} // namespace
