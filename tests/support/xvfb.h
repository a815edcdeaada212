// A virtual X server for a test, on a display number of its own.
//
// Servers that pick their own number (-displayfd without one) race each other when many start
// and stop at once, as parallel test programs do: a starting server can take over the sockets
// of one still shutting down on the same number, and clients then reach the dying server or
// none ("unable to open display"). So the number is chosen here: a test takes a lock file of
// its own for a number (held until its server has exited), then starts the server on exactly
// that number, which fails at once when anything else holds it, and the next number is tried.
// Numbers 99 and up are left to `xvfb-run -a`.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Test {

class Xvfb {
public:
    /// Starts the server with one screen of `screen` ("WxHxD"); `Name()` is empty when none
    /// came up.
    explicit Xvfb(const std::string& screen = "1280x1024x24") {
        constexpr int First = 10;
        constexpr int Count = 89; // 10..98
        const int offset = static_cast<int>(getpid() % Count);
        for (int i = 0; i < Count && name.empty(); ++i) {
            const int number = First + (offset + i) % Count;
            const std::string lock_path = "/tmp/vantor-test-display-" + std::to_string(number);
            lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lock < 0) {
                continue;
            }
            if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
                close(lock);
                lock = -1;
                continue;
            }
            if (Start(number, screen)) {
                name = ":" + std::to_string(number);
            } else {
                close(lock);
                lock = -1;
            }
        }
    }
    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (lock >= 0) {
            close(lock); // only now may another test start a server on this number
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool Ok() const { return !name.empty(); }
    /// ":N", empty when the server did not start.
    const std::string& Name() const { return name; }
    /// Ends the server at once, as a crashed or killed X server ends.
    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

private:
    /// Starts a server on display `number`; true once it accepts clients.
    bool Start(int number, const std::string& screen) {
        int ready[2];
        if (pipe(ready) != 0) {
            return false;
        }
        const std::string display = ":" + std::to_string(number);
        const std::string fd = std::to_string(ready[1]);
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The server writes the display number to the pipe once it accepts clients.
            // -noreset: by default the server resets itself each time its last client leaves,
            // and a client connecting during the reset is refused; a test's own short-lived
            // probes (xdotool, xwininfo) would make that happen just as the program under test
            // connects.
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                   screen.c_str(), "-nolisten", "tcp", "-noreset", nullptr);
            _exit(127);
        }
        close(ready[1]);
        if (pid < 0) {
            close(ready[0]);
            return false;
        }
        // A server that finds its number taken exits at once: the pipe then ends empty.
        pollfd wait{ready[0], POLLIN, 0};
        std::string answer;
        while (poll(&wait, 1, 60'000) > 0) {
            char c = 0;
            if (read(ready[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            answer += c;
        }
        close(ready[0]);
        if (answer != std::to_string(number)) {
            Kill();
            return false;
        }
        return true;
    }

    pid_t pid = -1;
    int lock = -1;
    std::string name;
};

} // namespace Test
