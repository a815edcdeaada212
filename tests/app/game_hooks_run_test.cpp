// The game hooks in the program as a player starts it: on the game's main thread, before the
// game's entry, the installs run in their order; the two whose code the game holds patch it
// (the game then reads a jump at each site), the others say why they stayed out (the game UI
// and the cutscene skip need a larger image and stay silent about it).
#include "app/program_runner.h"
#include "support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(GameHooksRun, TheInstallsRunInOrderBeforeTheGameAndPatchTheSitesItHolds) {
    ::Test::TempDir user;
    ::Test::TempDir work;
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, HOOK_SITES_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    // The switched hooks switched on, so that each says why it stayed out.
    const auto result = AppTest::Finish(AppTest::Launch({PROGRAM, "--game", game.string()},
                                                        user.Path(), work.Path(),
                                                        {{"VANTOR_AB", "shadow_casters"},
                                                         {"VANTOR_DRAW_LIST_CENSUS", "1"},
                                                         {"VANTOR_NATIVE_DRAWS", "3"},
                                                         {"VANTOR_LABEL_WAIT", "2"}}),
                                        std::chrono::seconds{60});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = AppTest::ReadText(user.Path() / "Logs" / "VantorEmberlin.log");
    std::size_t at = 0;
    for (const char* line : {
             "Mouse aim: camera hook at",
             "DLSS jitter: not the expected game code, the game's own two positions stay",
             "Pad motion: script getters counted",
             "Native shadows: cascade pass not found at 0x442ba0",
             "Native shadows: probes in at eboot",
             "Draw list census: off while VANTOR_AB=shadow_casters hooks the same entry",
             "Native draws: the instanced draw is not at 0x43d480",
             "Game waits: the label waits are not the expected code - left alone",
             "Entering the game",
             // Each site now jumps to its cave, with the hook's fill behind.
             "[stdout] camera site: E9",
             " 0F 1F 40 00\n",
             "[stdout] roll getter: E9",
             " 66 90\n",
             "[stdout] heading getter: E9",
             " 66 90\n",
         }) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << log;
        at = found;
    }
}

} // namespace
