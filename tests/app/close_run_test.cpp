// A game that keeps flips in flight (it never waits for one to be shown), ended as a player
// ends it while flips are queued in video out and still in the command processor: its window
// closed, at a frame cap of 10 (the queue stays full) and at the default cap, or a SIGTERM or
// SIGINT from a terminal. Each run ends within 5 s of the request with code 0 and its play time
// written. The runs of a case go at once, each with a user folder of its own.
#include "app/program_runner.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

/// What a window manager sends when the player clicks the close button; false without a display.
bool RequestClose(unsigned long window);

namespace {

namespace fs = std::filesystem;
using AppTest::ReadText;

using AppTest::Shell;

/// The visible window of the process, 0 when none shows up within the time.
unsigned long FindWindowOf(pid_t pid, int seconds = 60) {
    const std::string out =
        Shell("timeout " + std::to_string(seconds) + " xdotool search --sync --onlyvisible --pid " +
              std::to_string(pid) + " 2>/dev/null");
    return out.empty() ? 0 : std::stoul(out);
}

struct CloseCase {
    const char* name;
    std::optional<unsigned> fps_limit; ///< none: the default cap
    int signal = 0;                    ///< sent instead of the close button (0: the button)
    int runs = 1;
};

void PrintTo(const CloseCase& c, std::ostream* out) {
    *out << c.name;
}

/// One program with its user folder.
struct GameRun {
    ::Test::TempDir user;
    std::unique_ptr<AppTest::Running> running;
    unsigned long window = 0;
    std::string Log() const { return ReadText(user.Path() / "Logs" / "VantorEmberlin.log"); }
};

class FlipsInFlight : public ::testing::TestWithParam<CloseCase> {
protected:
    void SetUp() override {
        if (!display.Ok()) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        setenv("DISPLAY", display.Name().c_str(), 1);
        game = work.Path() / "game";
        AppTest::MakeGameFolder(game, FLIPS_IN_FLIGHT_ELF,
                                ::Test::FixturesDir() / "zar" / "param.sfo");
    }
    void TearDown() override { unsetenv("DISPLAY"); }

    ::Test::Xvfb display;
    ::Test::TempDir work;
    fs::path game;
};

TEST_P(FlipsInFlight, EndsWithinFiveSecondsWithItsPlayTimeWritten) {
    const CloseCase& c = GetParam();
    std::string settings = R"({"Log": {"flush_level": "info"})";
    if (c.fps_limit) {
        settings += R"(, "GPU": {"fps_limit": )" + std::to_string(*c.fps_limit) + "}";
    }
    settings += "}";
    std::vector<std::unique_ptr<GameRun>> runs;
    for (int i = 0; i < c.runs; ++i) {
        auto run = std::make_unique<GameRun>();
        fs::create_directories(run->user.Path() / "Engine");
        std::ofstream{run->user.Path() / "Engine" / "config.json"} << settings;
        run->running = std::make_unique<AppTest::Running>(
            AppTest::Launch({PROGRAM, "--game", game.string()}, run->user.Path(), work.Path(), {},
                            std::to_string(i)));
        runs.push_back(std::move(run));
    }
    // Every game has flips queued (its window shows, and it said so after 20 frames).
    for (auto& run : runs) {
        run->window = FindWindowOf(run->running->pid);
        ASSERT_NE(run->window, 0u) << run->Log();
        ASSERT_GE(
            ::Test::MsUntil(
                [&] { return run->Log().find("[stdout] flips in flight") != std::string::npos; },
                std::chrono::steady_clock::now(), std::chrono::seconds{60}),
            0.0)
            << run->Log();
    }
    std::vector<std::chrono::steady_clock::time_point> asked;
    for (auto& run : runs) {
        asked.push_back(std::chrono::steady_clock::now());
        if (c.signal != 0) {
            ASSERT_EQ(kill(run->running->pid, c.signal), 0);
        } else {
            ASSERT_TRUE(RequestClose(run->window));
        }
    }
    // When each one ended, seen without collecting it (Finish collects it below).
    std::vector<std::optional<std::chrono::steady_clock::time_point>> ended(runs.size());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    for (std::size_t left = runs.size(); left > 0 && std::chrono::steady_clock::now() < give_up;) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            siginfo_t info{};
            if (!ended[i] &&
                waitid(P_PID, runs[i]->running->pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == runs[i]->running->pid) {
                ended[i] = std::chrono::steady_clock::now();
                --left;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        GameRun& run = *runs[i];
        const auto result =
            AppTest::Finish(*run.running, std::chrono::seconds{120}, std::to_string(i));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(ended[i].has_value()) << "still running 60 s after the request";
        if (ended[i]) {
            EXPECT_LT(std::chrono::duration<double>(*ended[i] - asked[i]).count(), 5.0);
        }
        const std::string log = run.Log();
        EXPECT_NE(log.find("Playing time for CUSA51807: "), std::string::npos) << log;
        EXPECT_EQ(
            ReadText(run.user.Path() / "Engine" / "play_time.txt").rfind("CUSA51807 0:00:", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ending, FlipsInFlight,
    ::testing::Values(CloseCase{"ClosedAtTenFps", 10u, 0, 5},
                      CloseCase{"ClosedAtTenFpsAgain", 10u, 0, 5},
                      CloseCase{"ClosedAtTheDefaultCap", std::nullopt, 0, 5},
                      CloseCase{"ClosedAtTheDefaultCapAgain", std::nullopt, 0, 5},
                      CloseCase{"EndedBySigterm", std::nullopt, SIGTERM, 1},
                      CloseCase{"EndedBySigint", std::nullopt, SIGINT, 1}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

} // namespace
