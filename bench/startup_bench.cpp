// The program's whole start on the fixture archive: settings, log, mounts, memory, linking and
// patching of the game's code, up to its "Entering the game" line, where the run is stopped
// (what the game then does is not start-up). The anchor is the same program started with
// --help, which loads and exits at once. Each run has a fresh user folder; peak_rss_MB is the
// highest resident size a run reached, "entered" the share of runs that reached the line.
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::filesystem::path FixturesDir() {
    const char* dir = std::getenv("VANTOR_FIXTURES_DIR");
    return dir && *dir ? std::filesystem::path{dir} : std::filesystem::path{"../shared/fixtures"};
}

struct Run {
    long peak_rss = -1; ///< bytes; -1 when the program could not be started
    double seconds = 0; ///< to the stop text, or to the program's end
    bool stopped = false;
};

/// Runs the program with `args` and a fresh user folder, until its output shows stop_text (then
/// it is killed) or it ends by itself; at most a minute.
Run RunProgram(const std::vector<std::string>& args, std::string_view stop_text) {
    Run run;
    std::string folder =
        (std::filesystem::temp_directory_path() / "vantor-startup-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        return run;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VANTOR_USER_DIR", folder.c_str(), 1);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(VANTOR_PROGRAM_PATH)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(VANTOR_PROGRAM_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    const auto limit = start + std::chrono::minutes(1);
    while (pid > 0 && std::chrono::steady_clock::now() < limit) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof(buffer));
        if (got <= 0) {
            break; // the program ended
        }
        seen.append(buffer, static_cast<size_t>(got));
        if (!stop_text.empty() && seen.find(stop_text) != std::string::npos) {
            run.stopped = true;
            break;
        }
        // Keep what a line split across two reads needs.
        if (seen.size() > 8192) {
            seen.erase(0, seen.size() - 256);
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pid > 0) {
        kill(pid, SIGKILL); // stopped, over time, or gone already
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    const bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!waited || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
        return run;
    }
    run.peak_rss = usage.ru_maxrss * 1024;
    return run;
}

void RunStarts(benchmark::State& state, const std::vector<std::string>& args,
               std::string_view stop_text = {}) {
    long peak = 0;
    long stopped = 0;
    for (auto _ : state) {
        const Run run = RunProgram(args, stop_text);
        if (run.peak_rss < 0) {
            state.SkipWithError("the program could not be started");
            return;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_rss);
        stopped += run.stopped;
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    if (!stop_text.empty()) {
        state.counters["entered"] =
            static_cast<double>(stopped) / static_cast<double>(state.iterations());
    }
}

void BM_StartOnFixtureArchive(benchmark::State& state) {
    RunStarts(state, {"--game", (FixturesDir() / "zar/game.zar").string()}, "Entering the game");
}
BENCHMARK(BM_StartOnFixtureArchive)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_StartWithHelp(benchmark::State& state) {
    RunStarts(state, {"--help"});
}
BENCHMARK(BM_StartWithHelp)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv, {{"BM_StartOnFixtureArchive/manual_time", "BM_StartWithHelp/manual_time"}});
}
