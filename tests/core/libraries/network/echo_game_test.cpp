// A made game that talks to a server over libSceNet, run as a player runs it: the server is
// this test's, on 127.0.0.1 of the test's own network namespace, and the game gets its port
// as an argument.

#include "app/program_runner.h"
#include "support/test_env.h"
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tag is nine characters long, so at + 9 starts right behind it: a log line ending in
// "[stdout] close 0" gives "close 0". Lines without the tag are dropped, so the log's other
// messages do not disturb the comparison.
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

/// Echoes what one client sends until it closes; every wait is bounded.
class EchoServer {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
    // for the game's argument. The thread starts last because Serve uses the listener at once.
    EchoServer() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        worker = std::thread{[this] { Serve(); }};
    }
    // The join comes first since the worker may still be polling or accepting on the listener; it
    // can take a minute when no client came.
    ~EchoServer() {
        worker.join();
        ::close(listener);
    }

    unsigned short port = 0;
    std::atomic<int> echoed{0};

private:
    // poll also returns 1 on a hang-up, so a client that closed is noticed by recv returning 0. A
    // time-out gives 0 and an error -1, and both count as not ready.
    static bool Ready(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 60'000) == 1;
    }
    void Serve() {
        if (!Ready(listener)) {
            return;
        }
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char buffer[256];
        while (client >= 0 && Ready(client)) {
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of raising
            // SIGPIPE, which would end the test process.
            if (n <= 0 || ::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                break;
            }
            echoed += static_cast<int>(n);
        }
        if (client >= 0) {
            ::close(client);
        }
    }

    int listener = -1;
    std::thread worker;
};

TEST(NetEchoGame, EchoesThroughTheTestsServerAndExitsCleanly) {
    const ::Test::TempDir user;
    const ::Test::TempDir work;
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, NET_ECHO_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    EchoServer server;
    const auto result =
        AppTest::RunProgram({PROGRAM, "--game", game.string(), "--", std::to_string(server.port)},
                            user.Path(), work.Path(), std::chrono::seconds{90});
    const std::string log = AppTest::ReadText(user.Path() / "Logs" / "VantorEmberlin.log");
    EXPECT_EQ(result.exit_code, 0) << result.err << log;
    // The game writes the echo line in three pieces, and they must come out as one log line.
    const std::vector<std::string> want{"get state 0", "state 0",
                                        "echoed hello from the game", "close 0"};
    EXPECT_EQ(StdoutLines(log), want) << log;
    // "hello from the game" is 19 bytes without its terminating zero.
    EXPECT_EQ(server.echoed.load(), 19);
}

} // namespace
