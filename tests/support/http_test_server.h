#pragma once

// Runs tests/support/http_test_server.py on a loopback address for one test: the routes are
// written to a file, the server's port is read from its first line, and every request it got
// is read back from its log. The server is ended (by its process id) when the object goes, and
// ends itself after its lifetime in any case.

#include "support/test_env.h"
#include <chrono>
#include <fmt/format.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace Test {

struct RecordedRequest {
    std::string method;
    std::string target; ///< as sent, bytes above 0x7F included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string host;

    /// Values of the headers with this name (any case), in order.
    std::vector<std::string> Values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                out.push_back(v);
            }
        }
        return out;
    }
};

class HttpTestServer {
public:
    /// routes: the JSON object of the script's routes. tls: certificate and key files.
    HttpTestServer(const nlohmann::json& routes, std::string host = "127.0.0.1",
                   std::optional<std::pair<std::string, std::string>> tls = std::nullopt)
        : host_(std::move(host)) {
        routes_path = dir.Path() / "routes.json";
        log_path = dir.Path() / "log.jsonl";
        std::ofstream{routes_path} << routes.dump();
        std::vector<std::string> args{"python3", VANTOR_HTTP_TEST_SERVER, routes_path.string(),
                                      log_path.string(), "--host", host_, "--lifetime", "60"};
        if (tls) {
            args.insert(args.end(), {"--cert", tls->first, "--key", tls->second});
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int r = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (r != 0) {
            ADD_FAILURE() << "could not start the test server";
            close(fds[0]);
            pid = -1;
            return;
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{15};
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char buf[64];
                const ssize_t n = read(fds[0], buf, sizeof(buf));
                if (n <= 0) {
                    break;
                }
                line.append(buf, static_cast<std::size_t>(n));
            }
        }
        close(fds[0]);
        port_ = static_cast<unsigned short>(std::atoi(line.c_str()));
        if (port_ == 0) {
            ADD_FAILURE() << "the test server gave no port";
        }
    }

    ~HttpTestServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    unsigned short Port() const { return port_; }
    const std::string& Host() const { return host_; }
    std::string Url(std::string_view path, std::string_view scheme = "http") const {
        const std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        return fmt::format("{}://{}:{}{}", scheme, h, port_, path);
    }

    std::vector<RecordedRequest> Requests() const {
        std::vector<RecordedRequest> out;
        std::ifstream in{log_path};
        std::string line;
        while (std::getline(in, line)) {
            const auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) {
                continue;
            }
            RecordedRequest r;
            r.method = j["method"];
            // The server reads the request line as Latin-1: back to the bytes sent.
            for (const char32_t c : Latin1(j["target"].get<std::string>())) {
                r.target += static_cast<char>(c);
            }
            for (const auto& h : j["headers"]) {
                r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
            }
            const std::string hex = j["body_hex"];
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                r.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            r.host = j["host"];
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    static std::u32string Latin1(const std::string& utf8) {
        std::u32string out;
        for (std::size_t i = 0; i < utf8.size();) {
            const auto c = static_cast<unsigned char>(utf8[i]);
            if (c < 0x80) {
                out += c;
                ++i;
            } else {
                out += static_cast<char32_t>(((c & 0x1F) << 6) |
                                             (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
                i += 2;
            }
        }
        return out;
    }

    TempDir dir;
    std::filesystem::path routes_path;
    std::filesystem::path log_path;
    std::string host_;
    pid_t pid = -1;
    unsigned short port_ = 0;
};

} // namespace Test
