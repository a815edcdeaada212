// A game that keeps its progress in a save slot, started as a player starts it, again and
// again in one user folder: the second start reads what the first wrote, and a start killed
// half-way through writing leaves a slot that the next start reads (its backup comes back).

#include "app/program_runner.h"
#include "core/file_format/psf.h"
#include "support/test_env.h"
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

class SaveRun : public ::testing::Test {
protected:
    void SetUp() override {
        AppTest::MakeGameFolder(game, SAVE_GAME_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
        // A game made for a firmware that guards its slots against an unfinished save.
        const fs::path sfo = game / "sce_sys" / "param.sfo";
        PSF param;
        ASSERT_TRUE(param.Open(sfo));
        param.AddInteger("SYSTEM_VER", 0x05050000, true);
        ASSERT_TRUE(param.Encode(sfo));
    }
    /// Starts the game and waits for it to end.
    AppTest::RunResult Play(const std::string& tag) {
        const auto run = AppTest::Launch({PROGRAM, "--game", game.string()}, user.Path(),
                                         work.Path(), {{"SDL_AUDIODRIVER", "dummy"}}, tag);
        return AppTest::Finish(run, std::chrono::seconds{60}, tag);
    }
    static void ExpectSaid(const AppTest::RunResult& result,
                           std::initializer_list<const char*> lines) {
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        for (const char* line : lines) {
            EXPECT_NE(result.out.find(std::string{line} + "\n"), std::string::npos)
                << line << " not in:\n" << result.out;
        }
    }

    ::Test::TempDir user;
    ::Test::TempDir work;
    fs::path game = work.Path() / "game";
};

TEST_F(SaveRun, AStartReadsWhatTheLastOneWroteEvenAfterAKillMidSave) {
    ExpectSaid(Play("1"), {"new slot", "wrote run 1", "search hits 1", "backup event error 0"});
    ExpectSaid(Play("2"), {"found run 1", "wrote run 2", "search hits 1", "backup event error 0"});

    // Killed while half of its record is written.
    std::ofstream{game / "pause.txt"} << "pause";
    {
        const auto run = AppTest::Launch({PROGRAM, "--game", game.string()}, user.Path(),
                                         work.Path(), {{"SDL_AUDIODRIVER", "dummy"}}, "3");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (AppTest::ReadText(work.Path() / "stdout3.txt").find("saving\n") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        ASSERT_NE(AppTest::ReadText(work.Path() / "stdout3.txt").find("found run 2"),
                  std::string::npos)
            << AppTest::ReadText(work.Path() / "stderr3.txt");
        kill(run.pid, SIGKILL);
        const auto killed = AppTest::Finish(run, std::chrono::seconds{10}, "3");
        EXPECT_EQ(killed.exit_code, -1);
    }
    fs::remove(game / "pause.txt");
    ExpectSaid(Play("4"), {"found run 2", "wrote run 3", "backup event error 0"});
    ExpectSaid(Play("5"), {"found run 3", "wrote run 4"});
}

} // namespace
