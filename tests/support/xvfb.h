// A virtual X server for a test, on a display number the server picks itself: the server takes
// the first number no live server holds (a dead server's lock file is taken over), so parallel
// test programs never share one and never take another's socket for their own.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace Test {

class Xvfb {
public:
    /// Starts the server with one screen of `screen` ("WxHxD"); `Name()` is empty when it did
    /// not come up within a minute.
    explicit Xvfb(const std::string& screen = "1280x1024x24") {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        const std::string fd = std::to_string(ready[1]);
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The server writes its display number to the pipe once it accepts clients.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                   "-nolisten", "tcp", nullptr);
            _exit(127);
        }
        close(ready[1]);
        if (pid < 0) {
            close(ready[0]);
            return;
        }
        pollfd wait{ready[0], POLLIN, 0};
        std::string number;
        while (poll(&wait, 1, 60'000) > 0) {
            char c = 0;
            if (read(ready[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            number += c;
        }
        close(ready[0]);
        if (number.empty()) {
            Kill();
            return;
        }
        name = ":" + number;
    }
    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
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
    pid_t pid = -1;
    std::string name;
};

} // namespace Test
