// Patch files in the program as a player starts it: a file given with --patch (a path, or a
// name in the patches folder) or found in the patches folder is written into the game's image
// before its entry runs, each patch with its line; a --patch naming no file is said in one line
// and the game runs as it is.
#include "app/program_runner.h"
#include "support/test_env.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The probe game's letter lies at image offset 0x40012 and reads 'A' (0x41).
std::string ProbePatch(const char* expect) {
    return std::string{"<Patches><Patch Name='Probe letter'><Write Offset='0x40012' Value='42' "
                       "Expect='"} +
           expect + "'/></Patch></Patches>";
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(PatchRun, PatchFilesReachTheGameBeforeItsEntry) {
    const struct {
        const char* name;
        const char* file; ///< where the patch is written: "work/..." or "patches/..."
        const char* expect;
        std::vector<std::string> args;
        char letter;
        const char* line; ///< once in the log
    } cases[] = {
        {"no patch", nullptr, "41", {}, 'A', "Entering the game"},
        {"--patch with a path", "work/mine.xml", "41", {"--patch", "@work/mine.xml"}, 'B',
         "Patch 'Probe letter' applied (1 writes)"},
        {"--patch with a name in the patches folder", "patches/mine/probe.xml", "41",
         {"--patch", "mine/probe.xml"}, 'B', "Patch 'Probe letter' applied (1 writes)"},
        {"found in the patches folder", "patches/probe.xml", "41", {}, 'B',
         "Patch 'Probe letter' applied (1 writes)"},
        {"a patch for other code", "patches/probe.xml", "43", {}, 'A',
         "Patch 'Probe letter': the game's code differs from what it expects; patch skipped"},
        {"--patch naming no file", "patches/probe.xml", "41", {"--patch", "missing.xml"}, 'A',
         "The patch file missing.xml given with --patch is not there (nor in the patches "
         "folder "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::TempDir user;
        ::Test::TempDir work;
        const fs::path game = work.Path() / "game";
        AppTest::MakeGameFolder(game, PATCH_PROBE_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
        const auto place = [&](std::string where) {
            for (const auto& [prefix, folder] :
                 {std::pair{std::string{"work/"}, work.Path()},
                  std::pair{std::string{"patches/"}, user.Path() / "Engine" / "patches"}}) {
                if (where.starts_with(prefix)) {
                    return folder / where.substr(prefix.size());
                }
            }
            return fs::path{where};
        };
        if (c.file != nullptr) {
            fs::create_directories(place(c.file).parent_path());
            std::ofstream{place(c.file)} << ProbePatch(c.expect);
        }
        std::vector<std::string> args{PROGRAM, "--game", game.string()};
        for (const auto& arg : c.args) {
            args.push_back(arg.starts_with('@') ? place(arg.substr(1)).string() : arg);
        }
        const auto result = AppTest::Finish(AppTest::Launch(args, user.Path(), work.Path()),
                                            std::chrono::seconds{60});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const std::string log = AppTest::ReadText(user.Path() / "Logs" / "VantorEmberlin.log");
        EXPECT_EQ(Count(log, c.line), 1u) << log;
        // Where the patch was read, its one line is the only one that names it.
        const bool read = std::string_view{c.line}.starts_with("Patch '");
        EXPECT_EQ(Count(log, "Probe letter"), read ? 1u : 0u) << log;
        EXPECT_NE(log.find(std::string{"[stdout] patch probe byte: "} + c.letter + "\n"),
                  std::string::npos)
            << log;
    }
}

} // namespace
