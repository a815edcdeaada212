// The whole program run as a child process, as a player starts it, for the benchmarks that time
// it: a fresh user folder of its own each run (with a settings file when one is given), its
// output read line by line, and an end at a line that shows a stop text (it is then killed), by a
// close after a set time (SIGINT, as when a player closes its window) or by itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Bench {

inline std::filesystem::path FixturesDir() {
    const char* dir = std::getenv("VANTOR_FIXTURES_DIR");
    return dir && *dir ? std::filesystem::path{dir} : std::filesystem::path{"../shared/fixtures"};
}

struct ProgramOptions {
    std::vector<std::string> args;
    std::string_view stop_text;   ///< the program is killed at the first line that shows it
    std::vector<std::string> env; ///< NAME=value
    std::string settings;         ///< written to settings.ini in the user folder when not empty
    /// When set, the program gets SIGINT this long after its start, and its end is awaited.
    std::chrono::milliseconds close_after{0};
    /// Each whole line of its output (standard output and error); true stops the run (it is
    /// then killed), as the stop text does.
    std::function<bool(std::string_view)> on_line;
    /// Called with the program's process id once it was started, before its first line.
    std::function<void(pid_t)> on_start;
};

struct ProgramRun {
    long peak_rss = -1;   ///< bytes; -1 when the program could not be started
    double seconds = 0;   ///< to the stop, or to the program's end
    bool stopped = false; ///< a line stopped the run
    /// Its exit status when it ended by itself or after the close; -1 when it was killed (at a
    /// stop, or over time) or ended by a signal.
    int exit_code = -1;
    /// Seconds from the close to the process's end (seen within 1 ms); -1 without a close that
    /// it ended after by itself.
    double close_to_end = -1;
    /// Seconds from the close to its last line of output (its shutdown's last log line); -1
    /// when none came after the close.
    double close_to_last_line = -1;
};

/// Runs the program at VANTOR_PROGRAM_PATH with `options`. A run without a close is bounded to a
/// minute; one with a close to half a minute past the close.
inline ProgramRun RunProgram(const ProgramOptions& options) {
    using Clock = std::chrono::steady_clock;
    ProgramRun run;
    std::string folder = (std::filesystem::temp_directory_path() / "vantor-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        return run;
    }
    if (!options.settings.empty()) {
        std::ofstream{std::filesystem::path{folder} / "settings.ini"} << options.settings;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // A close must reach it even from a bench started in the background of a script, where
        // the shell ignores SIGINT for what it starts and the ignore is inherited.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        setenv("VANTOR_USER_DIR", folder.c_str(), 1);
        for (const std::string& entry : options.env) {
            const size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(VANTOR_PROGRAM_PATH)};
        for (const std::string& arg : options.args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(VANTOR_PROGRAM_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid > 0 && options.on_start) {
        options.on_start(pid);
    }
    const bool closes = options.close_after.count() > 0;
    const auto close_at = start + options.close_after;
    const auto limit =
        closes ? close_at + std::chrono::seconds(30) : start + std::chrono::minutes(1);
    bool closed = false;
    Clock::time_point closed_at;
    bool ended = false; // its output closed: it ended by itself
    std::string seen;
    while (pid > 0 && Clock::now() < limit) {
        if (closes && !closed && Clock::now() >= close_at) {
            kill(pid, SIGINT);
            closed = true;
            closed_at = Clock::now();
        }
        // Polled at most a second at a time, and woken for the close when it is due sooner.
        int wait_ms = 1000;
        if (closes && !closed) {
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(close_at - Clock::now());
            wait_ms = static_cast<int>(std::clamp<long>(due.count(), 0, wait_ms));
        }
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, wait_ms) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof(buffer));
        if (got <= 0) {
            ended = true;
            break;
        }
        seen.append(buffer, static_cast<size_t>(got));
        if (closed && seen.find('\n') != std::string::npos) {
            run.close_to_last_line =
                std::chrono::duration<double>(Clock::now() - closed_at).count();
        }
        // Whole lines are looked at; a line split across two reads waits for its end.
        bool stop = false;
        size_t line_end;
        while ((line_end = seen.find('\n')) != std::string::npos) {
            const std::string_view line{seen.data(), line_end};
            stop = (options.on_line && options.on_line(line)) || stop ||
                   (!options.stop_text.empty() && line.find(options.stop_text) != line.npos);
            seen.erase(0, line_end + 1);
        }
        if (stop) {
            run.stopped = true;
            break;
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int status = 0;
    rusage usage{};
    bool waited = false;
    if (pid > 0 && ended) {
        // Its output can close a moment before the process is gone.
        while (Clock::now() < limit && !waited) {
            waited = wait4(pid, &status, WNOHANG, &usage) == pid;
            if (!waited) {
                usleep(1'000);
            }
        }
        if (waited && closed) {
            run.close_to_end = std::chrono::duration<double>(Clock::now() - closed_at).count();
        }
    }
    if (pid > 0 && !waited) {
        kill(pid, SIGKILL); // stopped, or over time
        waited = wait4(pid, &status, 0, &usage) == pid;
        ended = false;
    }
    close(out[0]);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!waited || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
        return run;
    }
    run.peak_rss = usage.ru_maxrss * 1024;
    if (ended && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    return run;
}

} // namespace Bench
