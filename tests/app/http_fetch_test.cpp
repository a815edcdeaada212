// A game run as a player runs it fetches a page from a recorder on 127.0.0.1 through
// libSceHttp, prints the status and the body and ends cleanly; with the console offline it
// gets the resolver error at once and nothing reaches the recorder; a server whose header
// lines never end gets the header-size error.

#include "app/program_runner.h"
#include "support/http_test_server.h"
#include "support/test_env.h"
#include <chrono>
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

std::vector<std::string> Fetch(const std::string& url, bool online) {
    const ::Test::TempDir user;
    const ::Test::TempDir work;
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, HTTP_FETCH_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    fs::create_directories(user.Path() / "Engine");
    std::ofstream{user.Path() / "Engine" / "config.json"}
        << R"({"General": {"connected_to_network": )" << (online ? "true" : "false") << "}}";
    const auto result = AppTest::RunProgram({PROGRAM, "--game", game.string(), "--", url},
                                            user.Path(), work.Path(), std::chrono::seconds{120});
    const std::string log = AppTest::ReadText(user.Path() / "Logs" / "VantorEmberlin.log");
    EXPECT_EQ(result.exit_code, 0) << result.err << log;
    return StdoutLines(log);
}

TEST(HttpFetch, AGameFetchesFromTheRecorderAndEndsCleanly) {
    ::Test::HttpTestServer server{nlohmann::json{{"/hello", {{"body", "hello from the recorder"}}}}};
    const auto online = Fetch(server.Url("/hello"), true);
    EXPECT_EQ(online, (std::vector<std::string>{"status 200", "body hello from the recorder",
                                                "done"}));
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/hello");
    EXPECT_EQ(got[0].Values("User-Agent"),
              (std::vector<std::string>{"HttpFetch/1 libhttp/14.00 (PlayStation 4)"}));

    const auto offline = Fetch(server.Url("/hello"), false);
    EXPECT_EQ(offline, (std::vector<std::string>{"error 0x80436002", "done"}));
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A server that answers 200 and then sends header lines without end (up to 64 MiB): the game
// gets the header-size error once the header block passes 64 KiB, and the run ends cleanly.
TEST(HttpFetch, EndlessResponseHeadersEndInTheHeaderSizeError) {
    ::Test::HttpTestServer server{nlohmann::json{{"/endless", {{"endless_headers", 64 << 20}}}}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(server.Url("/endless"), true),
              (std::vector<std::string>{"error 0x80431073", "done"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{60});
}

} // namespace
