// The program started as a player starts it, on a user folder where a file it reads or
// writes is no file: a FIFO (which waits for a writer when opened as a file is), a folder, a
// socket, a link to a device that never ends, or a link (dangling, or to a file elsewhere) at
// one of the program's own files. Every start reaches the game and ends with the game's
// status, the end does not wait on the file either, and a link's target is left as it was.
// Also: the program's own last writes at the end of a game that holds every descriptor.
#include "app/program_runner.h"
#include "common/hash.h"
#include "support/nested_spirv.h"
#include "support/test_env.h"
#include "support/xvfb.h"
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using AppTest::Finish;
using AppTest::Launch;
using AppTest::ReadText;

constexpr const char* Serial = "CUSA51807";
/// The draw game's arguments: 30 frames, then it ends with status 9.
const std::vector<std::string> DrawArgs = {"--", "30", "8", "9"};
/// The stored module of the draw game's vertex shader.
constexpr const char* VertexModule = "0x000000007e57d001_0.spv";
/// The stored module of its pixel shader.
constexpr const char* PixelModule = "0x000000007e57d002_0.spv";

enum class Kind { Fifo, Folder, DeviceLink, Socket, FileLink, DanglingLink };
const std::vector<Kind> OddKinds = {Kind::Fifo, Kind::Folder, Kind::DeviceLink};
/// For the program's own files, which it writes: links whose targets must stay as they were.
const std::vector<Kind> OwnFileKinds = {Kind::Fifo, Kind::FileLink, Kind::DanglingLink};
constexpr const char* TargetText = "a file of the player's, elsewhere\n";

const char* NameOf(Kind kind) {
    switch (kind) {
    case Kind::Fifo:
        return "a FIFO";
    case Kind::Folder:
        return "a folder";
    case Kind::DeviceLink:
        return "a link to /dev/zero";
    case Kind::Socket:
        return "a socket";
    case Kind::FileLink:
        return "a link to a file elsewhere";
    case Kind::DanglingLink:
        return "a dangling link";
    }
    return "?";
}

/// Puts the odd entry at `at`; a link's target is `target` (a file made for FileLink).
void Plant(const fs::path& at, Kind kind, const fs::path& target) {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::remove_all(target, ec);
    fs::create_directories(at.parent_path());
    switch (kind) {
    case Kind::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
        break;
    case Kind::Folder:
        fs::create_directories(at / "inner");
        break;
    case Kind::DeviceLink:
        fs::create_symlink("/dev/zero", at);
        break;
    case Kind::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(at.string().size(), sizeof(address.sun_path)) << at;
        std::strcpy(address.sun_path, at.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        break;
    }
    case Kind::FileLink:
        std::ofstream{target} << TargetText;
        fs::create_symlink(target, at);
        break;
    case Kind::DanglingLink:
        fs::create_symlink(target, at);
        break;
    }
}

class OddFilesRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new ::Test::Xvfb;
        if (server->Ok()) {
            setenv("DISPLAY", server->Name().c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        unsetenv("DISPLAY");
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server->Ok()) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        game = work.Path() / "game";
        AppTest::MakeGameFolder(game, DRAW_TRIANGLE_ELF,
                                ::Test::FixturesDir() / "zar" / "param.sfo");
    }

    std::vector<std::string> Args() const {
        std::vector<std::string> args{PROGRAM, "--game", game.string()};
        args.insert(args.end(), DrawArgs.begin(), DrawArgs.end());
        return args;
    }

    /// A user folder as two earlier starts leave it, with shader patches on: settings, bindings,
    /// play time, the pipeline store with its pack and modules, the driver's and the generic
    /// compute stores.
    void Seed() {
        for (int start = 0; start < 2; ++start) {
            const auto result = Finish(Launch(Args(), seed.Path(), work.Path()));
            ASSERT_EQ(result.exit_code, 9) << result.err;
            if (start == 0) {
                const fs::path config = seed.Path() / "Engine" / "config.json";
                std::string text = ReadText(config);
                const std::string off = "\"patch_shaders\": false";
                const std::size_t at = text.find(off);
                ASSERT_NE(at, std::string::npos) << text;
                text.replace(at, off.size(), "\"patch_shaders\": true");
                std::ofstream{config, std::ios::trunc} << text;
            }
        }
        ASSERT_TRUE(fs::is_regular_file(seed.Path() / "Cache" / (std::string{Serial} + ".pack")));
        ASSERT_TRUE(fs::is_regular_file(seed.Path() / "Cache" / Serial / VertexModule));
    }

    /// Where the links planted for the k-th start of a case point.
    fs::path Target(std::size_t k) const {
        return work.Path() / ("elsewhere" + std::to_string(k) + ".txt");
    }

    static ::Test::Xvfb* server;
    ::Test::TempDir work;
    ::Test::TempDir seed;
    fs::path game;
};

::Test::Xvfb* OddFilesRun::server = nullptr;

TEST_F(OddFilesRun, WhatStandsAtTheNameOfAFileItReadsNeverHoldsTheStartOrTheEnd) {
    ASSERT_NO_FATAL_FAILURE(Seed());
    struct Case {
        std::string name;
        bool without_store; ///< the pipeline store is gone, so the stage is made in the game
        bool rewritten;     ///< the run writes the file afresh, the odd one kept aside
        std::vector<Kind> kinds = OddKinds;
        std::string holds = {}; ///< what the file written afresh holds
    };
    const std::string cache = std::string{"Cache/"} + Serial;
    const std::string patch = std::string{"Cache/Shaders/patch/vs_"} + VertexModule;
    const Case cases[] = {
        {"Engine/keys.json", false, false},
        {"Engine/auto_quality.ini", false, false},
        {"Engine/play_time.txt", false, true, {Kind::Fifo, Kind::Folder, Kind::DeviceLink,
                                                Kind::Socket}, std::string{Serial} + " 0:00:"},
        {"VantorEmberlin.lock", false, true, OwnFileKinds, "\nsocket @"},
        {"Logs/startup.log", false, true, OwnFileKinds, "Run: "},
        {"Logs/VantorEmberlin.log", false, true, OwnFileKinds, "Playing time for "},
        {"Engine/config.json", false, false},
        {"Engine/users.json", false, false},
        {"Engine/imgui.ini", false, false},
        {"settings.ini", false, false},
        {"Controls/global.ini", false, false},
        {std::string{"Controls/"} + Serial + ".ini", false, false},
        {cache + ".pack", false, false},
        {cache + "/profile.bin", false, false},
        {cache + "/" + VertexModule, false, false},
        {"Cache/Shaders/driver_pipelines.bin", false, false},
        {"Cache/Shaders/generic_compute.bin", false, true},
        {patch, false, false},
        {patch, true, false},
    };
    for (const Case& c : cases) {
        // One start for each kind of odd file at the name, side by side.
        std::vector<std::unique_ptr<::Test::TempDir>> users;
        std::vector<AppTest::Running> runs;
        for (const Kind kind : c.kinds) {
            auto& user = users.emplace_back(std::make_unique<::Test::TempDir>());
            fs::copy(seed.Path(), user->Path(), fs::copy_options::recursive);
            fs::remove_all(user->Path() / "Logs");
            if (c.without_store) {
                fs::remove_all(user->Path() / cache);
                fs::remove(user->Path() / (cache + ".pack"));
            }
            ASSERT_NO_FATAL_FAILURE(Plant(user->Path() / c.name, kind, Target(runs.size())));
            runs.push_back(Launch(Args(), user->Path(), work.Path(), {},
                                  std::to_string(runs.size())));
        }
        for (std::size_t k = 0; k < runs.size(); ++k) {
            SCOPED_TRACE(c.name + (c.without_store ? " (no store)" : "") + " as " +
                         NameOf(c.kinds[k]));
            const auto result = Finish(runs[k], std::chrono::seconds{60}, std::to_string(k));
            EXPECT_EQ(result.exit_code, 9) << result.err;
            EXPECT_EQ(result.err.find("The shutdown has not ended"), std::string::npos)
                << result.err;
            const fs::path at = users[k]->Path() / c.name;
            if (c.rewritten) {
                // Read only as a regular file: a FIFO left there would hold the test.
                const bool regular = fs::is_regular_file(fs::symlink_status(at));
                EXPECT_TRUE(regular);
                fs::path aside = at;
                aside += ".bad";
                EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
                if (regular) {
                    EXPECT_NE(ReadText(at).find(c.holds), std::string::npos) << ReadText(at);
                }
            }
            if (c.kinds[k] == Kind::FileLink) {
                EXPECT_EQ(ReadText(Target(k)), TargetText);
            } else if (c.kinds[k] == Kind::DanglingLink) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(Target(k))));
            }
        }
    }
}

// A module the validator walks for minutes (30 levels of structs that share their members) as
// the pixel stage's patch file, with the store and without it, and as the stage's stored module:
// the start goes on with the translation, the game ends with its status within seconds, and one
// warning names the file (or the stored shader). The patch held the start on the main thread
// for minutes, where a SIGTERM did not end it, and without the store the compiler thread that
// took it kept the end waiting for its guard.
TEST_F(OddFilesRun, AModuleTheValidatorNeverFinishesIsRefusedAndTheStartGoesOn) {
    ASSERT_NO_FATAL_FAILURE(Seed());
    const std::vector<u32> nested = ::Test::NestedStructsModule(30);
    const std::string cache = std::string{"Cache/"} + Serial;
    const std::string patch = std::string{"Cache/Shaders/patch/fs_"} + PixelModule;
    const auto write = [](const fs::path& at, std::string bytes) {
        fs::create_directories(at.parent_path());
        std::ofstream{at, std::ios::binary | std::ios::trunc} << bytes;
    };
    const std::string words{reinterpret_cast<const char*>(nested.data()), nested.size() * 4};
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::string warning; ///< the one line that names it
    };
    const Case cases[] = {
        {"a patch, with the store",
         [&](const fs::path& user) { write(user / patch, words); }, "Shader patch "},
        {"a patch, without the store",
         [&](const fs::path& user) {
             write(user / patch, words);
             fs::remove_all(user / cache);
             fs::remove(user / (cache + ".pack"));
         },
         "Shader patch "},
        {"a stored module, sealed as the store seals",
         [&](const fs::path& user) {
             std::string sealed = words;
             const u64 hash = Common::ComputeHash64(nested.data(), words.size());
             sealed.append(reinterpret_cast<const char*>(&hash), sizeof(hash));
             write(user / cache / PixelModule, sealed);
             fs::remove(user / cache / "0x000000007e57d002_0_mark.bin");
         },
         "Cached fs shader 0x7e57d002"},
    };
    std::vector<std::unique_ptr<::Test::TempDir>> users;
    std::vector<AppTest::Running> runs;
    for (const Case& c : cases) {
        auto& user = users.emplace_back(std::make_unique<::Test::TempDir>());
        fs::copy(seed.Path(), user->Path(), fs::copy_options::recursive);
        fs::remove_all(user->Path() / "Logs");
        c.plant(user->Path());
        runs.push_back(
            Launch(Args(), user->Path(), work.Path(), {}, std::to_string(runs.size())));
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        const auto result = Finish(runs[k], std::chrono::seconds{30}, std::to_string(k));
        EXPECT_EQ(result.exit_code, 9) << result.err;
        EXPECT_EQ(result.err.find("The shutdown has not ended"), std::string::npos)
            << result.err;
        const std::string log = ReadText(users[k]->Path() / "Logs" / "VantorEmberlin.log");
        const std::string named =
            c.warning == "Shader patch " ? c.warning + (users[k]->Path() / patch).string() : c.warning;
        const std::string line = named + " is not valid SPIR-V (type %20 takes 131071 steps";
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << log;
        EXPECT_EQ(log.find("Loaded patch"), std::string::npos);
    }
}

// A game that ends holding every descriptor the process may have (a limit of 1,024, as many
// desktops set): the program's own last writes still go through, the play time and the
// overlay's layout among them.
TEST_F(OddFilesRun, TheProgramsOwnLastWritesSurviveAGameThatHoldsEveryDescriptor) {
    const fs::path held_game = work.Path() / "held_game";
    AppTest::MakeGameFolder(held_game, HOLD_FILES_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    const std::vector<std::string> args{"/usr/bin/prlimit", "--nofile=1024:1024", PROGRAM,
                                        "--game", held_game.string()};
    if (!fs::exists(args[0])) {
        GTEST_SKIP() << "prlimit is not installed";
    }
    const auto result = Finish(Launch(args, seed.Path(), work.Path()));
    ASSERT_EQ(result.exit_code, 6) << result.out << result.err;
    const std::string log = ReadText(seed.Path() / "Logs" / "VantorEmberlin.log");
    EXPECT_NE(log.find("the process has no descriptor left"), std::string::npos) << log;
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    EXPECT_NE(ReadText(seed.Path() / "Engine" / "play_time.txt").find(std::string{Serial} + " "),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(seed.Path() / "Engine" / "imgui.ini"));
}

} // namespace
