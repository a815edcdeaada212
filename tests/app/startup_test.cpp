// The program as a player starts it: its command line and exit codes, the processor check on
// an older processor, and a game dump that runs from --game to its own _exit.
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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct RunResult {
    int exit_code = -1; ///< -1: killed by a signal or by the time bound
    std::string out;
    std::string err;
    double seconds = 0;
};

std::string ReadText(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// Runs the program with the user folder set; a run that outlives the bound is killed.
RunResult RunProgram(const std::vector<std::string>& args, const fs::path& user_dir,
                     const fs::path& work_dir,
                     std::chrono::seconds bound = std::chrono::seconds{60}) {
    const fs::path out_file = work_dir / "stdout.txt";
    const fs::path err_file = work_dir / "stderr.txt";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(work_dir.c_str()) != 0) {
            _exit(120);
        }
        setenv("VANTOR_USER_DIR", user_dir.c_str(), 1);
        if (getenv("DISPLAY") == nullptr) {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
        }
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    RunResult result;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > bound) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end within " << bound.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    result.out = ReadText(out_file);
    result.err = ReadText(err_file);
    return result;
}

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
    fs::copy(::Test::FixturesDir() / "homebrew" / "quake", game, fs::copy_options::recursive);
    const fs::path sfo = game / "sce_sys" / "param.sfo";
    std::string bytes = ReadText(sfo);
    for (auto at = bytes.find("BREW01996"); at != std::string::npos;
         at = bytes.find("BREW01996", at)) {
        bytes.replace(at, 9, "CUSA51807");
    }
    fs::remove(sfo);
    std::ofstream{sfo, std::ios::binary} << bytes;

    const auto result = Start({"--game", game.string()});
    const std::string log = Log("VantorEmberlin.log");
    EXPECT_NE(log.find("Starting Vantor Emberlin (PC)"), std::string::npos);
    EXPECT_NE(log.find("Game id: CUSA51807"), std::string::npos) << log;
    EXPECT_NE(result.out.find("Entering the game"), std::string::npos);
    // Its own C library module starts first; the library's raw system calls are refused.
    EXPECT_NE(log.find("Module started : libc"), std::string::npos) << log;
    EXPECT_NE(log.find("Raw system call "), std::string::npos) << log;
    if (result.exit_code == -1) {
        EXPECT_NE((result.out + result.err).find("In the game's executable at offset"),
                  std::string::npos)
            << result.out << result.err;
    }
}

} // namespace
