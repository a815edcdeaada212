// The program's whole start on the fixture archive: settings, log, mounts, memory, linking and
// patching of the game's code, up to the stop message of this build. The anchor is the same
// program started with --help, which loads and exits at once. Each run has a fresh user folder;
// peak_rss_MB is the highest resident size a run reached.
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::filesystem::path FixturesDir() {
    const char* dir = std::getenv("VANTOR_FIXTURES_DIR");
    return dir && *dir ? std::filesystem::path{dir} : std::filesystem::path{"../shared/fixtures"};
}

/// Runs the program with `args` and a fresh user folder; returns its peak resident size in
/// bytes, or -1 when it could not be started.
long RunProgram(const std::vector<std::string>& args) {
    std::string folder =
        (std::filesystem::temp_directory_path() / "vantor-startup-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VANTOR_USER_DIR", folder.c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(VANTOR_PROGRAM_PATH)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(VANTOR_PROGRAM_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    const bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!waited || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
        return -1;
    }
    return usage.ru_maxrss * 1024;
}

void RunStarts(benchmark::State& state, const std::vector<std::string>& args) {
    long peak = 0;
    for (auto _ : state) {
        const long rss = RunProgram(args);
        if (rss < 0) {
            state.SkipWithError("the program could not be started");
            return;
        }
        peak = std::max(peak, rss);
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void BM_StartOnFixtureArchive(benchmark::State& state) {
    RunStarts(state, {"--game", (FixturesDir() / "zar/game.zar").string()});
}
BENCHMARK(BM_StartOnFixtureArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartWithHelp(benchmark::State& state) {
    RunStarts(state, {"--help"});
}
BENCHMARK(BM_StartWithHelp)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv, {{"BM_StartOnFixtureArchive/real_time", "BM_StartWithHelp/real_time"}});
}
