// A game dump that loads system modules and reads the system services, run as a player runs it:
// a module placed in the system-module folder of the game's serial is loaded with the game's
// argument and started, the clock library the game imports is registered by the start-up
// preload, and the game prints what it read in order.

#include "app/program_runner.h"
#include "support/test_env.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> StdoutLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in{log};
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("[stdout] ");
        if (at != std::string::npos) {
            lines.push_back(line.substr(at + 9));
        }
    }
    return lines;
}

TEST(ServicesDump, ModuleOfTheSerialsFolderStartsAndTheServicesAnswerInOrder) {
    const ::Test::TempDir user;
    const ::Test::TempDir work;
    const fs::path game = work.Path() / "game";
    // The archive fixture's param.sfo names the serial CUSA51807.
    AppTest::MakeGameFolder(game, SERVICES_DUMP_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    const fs::path modules = work.Path() / "sys_modules";
    fs::create_directories(modules / "CUSA51807");
    fs::copy_file(SERVICES_MODULE, modules / "CUSA51807" / "libSceNgs2.sprx");
    fs::create_directories(user.Path() / "Engine");
    // Language 23 reads as 18 for a game built before SDK 5.00 (this one: 4.50).
    std::ofstream{user.Path() / "Engine" / "config.json"}
        << R"({"General": {"sys_modules_dir": ")" << modules.string()
        << R"(", "console_language": 23}})";

    const auto result = AppTest::RunProgram({PROGRAM, "--game", game.string()}, user.Path(),
                                            work.Path(), std::chrono::seconds{120});
    const std::string log = AppTest::ReadText(user.Path() / "Logs" / "VantorEmberlin.log");
    EXPECT_EQ(result.exit_code, 0) << result.err << log;
    // The start routine answers with its argument's size and first byte (2 and 'a'); the
    // module is the linker's second, after the game's executable.
    const std::vector<std::string> want{"start result 2097", "handle 1",  "language 18",
                                        "user 1000",         "tick resolution 1000000", "done"};
    EXPECT_EQ(StdoutLines(log), want) << log;
    EXPECT_NE(log.find("Loading libSceNgs2.sprx from game serial file CUSA51807"),
              std::string::npos)
        << log;
    // The clock import finds nothing when the game is linked; the preload binds it.
    EXPECT_NE(log.find("services_dump: 9 imports, 8 bound, 1 stubbed"), std::string::npos) << log;
    const auto preload = log.find("Can't Load libSceRtc.sprx switching to HLE");
    EXPECT_NE(preload, std::string::npos) << log;
    EXPECT_LT(preload, log.find("[stdout] start result")) << log;
}

} // namespace
