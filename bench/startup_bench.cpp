// The program's whole start on the fixture archive: settings, log, mounts, memory, the renderer,
// linking and patching of the game's code, up to its "Entering the game" line, where the run is
// stopped (what the game then does is not start-up). Its anchor is what the start cannot do
// without: the same start with no Vulkan driver to be found (the program then runs without a
// renderer) plus creating the Vulkan instance and device alone, as the renderer makes them, in
// a fresh process. The anchor runs in the whole start's own iterations, before and after it by
// turns (anchor_ns); the parts also have rows of their own, and the start with --help (load and
// exit) is shown as well. Each run has a fresh user folder; peak_rss_MB is the highest resident
// size a run reached (still rising when the game is entered: the renderer's warm-ups run on
// beside the start), "entered" the share of runs that reached the line. The whole start's row also carries the renderer's own account of
// its steps (its "Start-up times" log lines), averaged over the runs, in ms.
#include "program_run.h"
#include "ratio_report.h"
#include "support/busy_cores.h"
#include "support/homebrew_game.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/// Adds the steps of one "Start-up times (what): step 1.0 ms, ..., total 9.0 ms" line.
void TakeStartTimes(std::string_view line, std::map<std::string, double>& steps) {
    constexpr std::string_view Mark = "Start-up times (";
    const size_t at = line.find(Mark);
    const size_t close = at == std::string_view::npos ? at : line.find("): ", at);
    if (close == std::string_view::npos) {
        return;
    }
    const std::string what{line.substr(at + Mark.size(), close - at - Mark.size())};
    std::string_view rest = line.substr(close + 3);
    while (!rest.empty()) {
        const size_t end = std::min(rest.find(", "), rest.size());
        const std::string_view item = rest.substr(0, end);
        const size_t ms = item.rfind(" ms");
        const size_t space = ms == std::string_view::npos ? ms : item.rfind(' ', ms - 1);
        if (space != std::string_view::npos) {
            const std::string value{item.substr(space + 1, ms - space - 1)};
            steps[what + ": " + std::string{item.substr(0, space)}] = std::atof(value.c_str());
        }
        rest.remove_prefix(std::min(end + 2, rest.size()));
    }
}

/// Creates the Vulkan instance and device as the renderer does for a game window (its surface
/// extensions, validation and crash diagnostics off), in a child process, so that each time
/// pays for loading the loader and the driver as the program's start does. Returns the seconds
/// it took and the child's peak resident size; -1 seconds when it failed.
std::pair<double, long> CreateInstanceInChild() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {-1, 0};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        double seconds = -1;
        if (SDL_Init(SDL_INIT_VIDEO) == 0) {
            SDL_Window* window = SDL_CreateWindow("startup_bench", 0, 0, 640, 360,
                                                  SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
            const auto extensions = Render::Vk::WindowSystemExtensions(window);
            const auto start = std::chrono::steady_clock::now();
            std::string why;
            if (window && Render::Vk::LoadVulkanLoader(&why)) {
                const Render::Vk::Instance instance{Render::Vk::WindowSystem::Sdl, -1, false, false,
                                                    extensions};
                seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        [[maybe_unused]] const ssize_t put = write(out[1], &seconds, sizeof(seconds));
        _exit(0);
    }
    close(out[1]);
    double seconds = -1;
    if (pid < 0 || read(out[0], &seconds, sizeof(seconds)) != sizeof(seconds)) {
        seconds = -1;
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    if (pid > 0) {
        wait4(pid, &status, 0, &usage);
    }
    return {seconds, usage.ru_maxrss * 1024};
}

/// What one iteration of a row runs: a start of the program, the instance in a child, or both
/// (their times add up).
struct Parts {
    bool program = false;
    std::vector<std::string> args;
    std::string_view stop_text;
    std::vector<std::string> env;
    bool instance = false;
};

/// One iteration of a row's parts: its seconds, peak resident size, whether it reached the stop
/// text, and the renderer's steps (added to `steps`). seconds < 0 with `error` set on failure.
struct Iteration {
    double seconds = 0;
    long peak = 0;
    bool stopped = false;
    const char* error = nullptr;
};

Iteration RunParts(const Parts& parts, std::map<std::string, double>& steps) {
    Iteration it;
    if (parts.program) {
        std::map<std::string, double> run_steps;
        const Bench::ProgramRun run = Bench::RunProgram({.args = parts.args,
                                                         .stop_text = parts.stop_text,
                                                         .env = parts.env,
                                                         .on_line = [&](std::string_view line) {
                                                             TakeStartTimes(line, run_steps);
                                                             return false;
                                                         }});
        if (run.peak_rss < 0) {
            return {-1, 0, false, "the program could not be started"};
        }
        it.seconds += run.seconds;
        it.peak = std::max(it.peak, run.peak_rss);
        it.stopped = run.stopped;
        for (const auto& [name, ms] : run_steps) {
            steps[name] += ms;
        }
    }
    if (parts.instance) {
        const auto [instance_seconds, instance_peak] = CreateInstanceInChild();
        if (instance_seconds < 0) {
            return {-1, 0, false, "no Vulkan instance and device (is there a display?)"};
        }
        it.seconds += instance_seconds;
        it.peak = std::max(it.peak, instance_peak);
    }
    return it;
}

constexpr double Mib = 1024.0 * 1024.0;

/// Runs `parts` each iteration. With an `anchor`, every iteration also runs the anchor's parts
/// next to them, first and second by turns, so that both meet the machine as it is then: a
/// start takes half a second or more, and the load of a shared machine changes within seconds.
/// The anchor's time is then the counter anchor_ns (per iteration), its peak anchor_peak_rss_MB.
void RunStarts(benchmark::State& state, const Parts& parts, const Parts* anchor = nullptr) {
    long peak = 0;
    long anchor_peak = 0;
    long stopped = 0;
    double anchor_seconds = 0;
    std::map<std::string, double> steps;
    std::map<std::string, double> anchor_steps;
    bool anchor_first = false;
    for (auto _ : state) {
        Iteration own;
        Iteration other;
        if (anchor && anchor_first) {
            other = RunParts(*anchor, anchor_steps);
        }
        if (!other.error) {
            own = RunParts(parts, steps);
        }
        if (anchor && !anchor_first && !own.error) {
            other = RunParts(*anchor, anchor_steps);
        }
        if (const char* error = own.error ? own.error : other.error) {
            state.SkipWithError(error);
            return;
        }
        anchor_first = !anchor_first;
        peak = std::max(peak, own.peak);
        stopped += own.stopped;
        anchor_peak = std::max(anchor_peak, other.peak);
        anchor_seconds += other.seconds;
        state.SetIterationTime(own.seconds);
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / Mib;
    if (!parts.stop_text.empty()) {
        state.counters["entered"] =
            static_cast<double>(stopped) / static_cast<double>(state.iterations());
    }
    if (anchor) {
        state.counters["anchor_ns"] =
            benchmark::Counter(anchor_seconds * 1e9, benchmark::Counter::kAvgIterations);
        state.counters["anchor_peak_rss_MB"] = static_cast<double>(anchor_peak) / Mib;
    }
    for (const auto& [name, ms] : steps) {
        state.counters[name] = ms / static_cast<double>(state.iterations());
    }
}

constexpr std::string_view Entered = "Entering the game";

std::vector<std::string> GameArgs() {
    return {"--game", (Bench::FixturesDir() / "zar/game.zar").string()};
}

/// The loader then finds no driver: the program starts without a renderer.
std::vector<std::string> NoVulkanDriver() {
    const std::string none = "/nonexistent/vantor-no-driver.json";
    return {"VK_ICD_FILENAMES=" + none, "VK_DRIVER_FILES=" + none};
}

/// The anchor: the start without a renderer, then the instance and device alone.
Parts WithoutRendererPlusDevice() {
    return {.program = true,
            .args = GameArgs(),
            .stop_text = Entered,
            .env = NoVulkanDriver(),
            .instance = true};
}

void BM_StartOnFixtureArchive(benchmark::State& state) {
    const Parts anchor = WithoutRendererPlusDevice();
    RunStarts(state, {.program = true, .args = GameArgs(), .stop_text = Entered}, &anchor);
}
BENCHMARK(BM_StartOnFixtureArchive)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_StartWithoutRenderer(benchmark::State& state) {
    RunStarts(state,
              {.program = true, .args = GameArgs(), .stop_text = Entered, .env = NoVulkanDriver()});
}
BENCHMARK(BM_StartWithoutRenderer)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CreateInstanceAndDevice(benchmark::State& state) {
    RunStarts(state, {.instance = true});
}
BENCHMARK(BM_CreateInstanceAndDevice)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_StartWithHelp(benchmark::State& state) {
    RunStarts(state, {.program = true, .args = {"--help"}});
}
BENCHMARK(BM_StartWithHelp)->Unit(benchmark::kMillisecond)->UseManualTime();

/// The drawing homebrew closed (SIGINT, as a terminal's Ctrl+C or a window's close ends it)
/// while a busy loop runs on every core, from a second before the close: the row's time is
/// from the close to the process's end, as a launcher that waits for the process sees it;
/// last_line_ns is from the close to the shutdown's last log line, its anchor: the process
/// should end near it: within three times its time, where it used to end seconds after it.
void BM_CloseToEndOnLoadedMachine(benchmark::State& state) {
    if (const char* display = std::getenv("DISPLAY"); !display || !*display) {
        state.SkipWithError("no display (DISPLAY is not set)");
        return;
    }
    std::string folder =
        (std::filesystem::temp_directory_path() / "vantor-close-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder for the game");
        return;
    }
    const std::filesystem::path game = std::filesystem::path{folder} / "game";
    const std::string made =
        Test::MakeDrawingHomebrew(Bench::FixturesDir() / "homebrew" / "quake", game);
    constexpr std::chrono::seconds CloseAfter{8};
    double last_line_sum = 0;
    double worst = 0;
    std::string error = made;
    for (auto _ : state) {
        if (!error.empty()) {
            break;
        }
        Bench::ProgramRun run;
        {
            const Test::BusyCores busy{std::chrono::steady_clock::now() + CloseAfter -
                                 std::chrono::seconds{1}};
            run = Bench::RunProgram({.args = {"--game", game.string()}, .close_after = CloseAfter});
        }
        if (run.exit_code != 0 || run.close_to_end < 0) {
            error = run.exit_code < 0 ? "the program did not end by itself within 30 s of the close"
                                      : "the program ended with exit code " +
                                            std::to_string(run.exit_code);
            break;
        }
        state.SetIterationTime(run.close_to_end);
        last_line_sum += std::max(run.close_to_last_line, 0.0);
        worst = std::max(worst, run.close_to_end);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["last_line_ns"] =
        benchmark::Counter(last_line_sum * 1e9, benchmark::Counter::kAvgIterations);
    state.counters["worst_end_ms"] = worst * 1e3;
}
BENCHMARK(BM_CloseToEndOnLoadedMachine)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_StartOnFixtureArchive/manual_time", "no renderer + device, same run", 1.3, false,
          "anchor_ns"},
         {"BM_StartOnFixtureArchive/manual_time", "BM_StartWithHelp/manual_time"},
         {"BM_CloseToEndOnLoadedMachine/iterations:8/manual_time",
          "the shutdown's last log line, same run", 3.0, false, "last_line_ns",
          {"worst_end_ms"}}});
}
