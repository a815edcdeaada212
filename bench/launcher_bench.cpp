// The launcher's frame: backdrop (art shades, 9 smoke puffs, 90 embers), header, tabs, the
// home page and footer, drawn unpaced at 1344x755, against a bare clear and present of the
// same renderer at the same size. Needs a display at 1920x1080 (the launcher sizes itself
// from the desktop):
//   xvfb-run -s "-screen 0 1920x1080x24" build/release/bench/launcher_bench
#include "app/launcher/launcher.h"
#include "common/path_util.h"
#include "ratio_report.h"
#include <SDL.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int Warmup = 20; // the intro and the page fade are over by then
// Frames 1 to 20 are dropped and the quit is requested at frame 140, so frames 21 to 140 give 120
// samples.
constexpr int Measured = 120;

const fs::path& BenchRoot() {
    // The static fixes the path on first use, so main removes the same folder the benchmark
    // filled. The process id keeps runs going on at the same time apart.
    static const fs::path root =
        fs::temp_directory_path() / ("vantor-launcher-bench-" + std::to_string(::getpid()));
    return root;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it returns the
// upper of the two middle values: 120 samples give index 60, the 61st smallest. An empty list
// gives 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void LauncherFrame(benchmark::State& state, const char* driver) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display (run under xvfb-run)");
        return;
    }
    ::setenv("SDL_RENDER_DRIVER", driver, 1);
    const fs::path game = BenchRoot() / "game";
    fs::create_directories(game / "sce_sys");
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before RunLauncher is given the folder.
    std::ofstream{game / "eboot.bin"} << "executable";
    Common::FS::SetUserRoot(BenchRoot() / "user");
    for (auto _ : state) {
        std::vector<double> frames;
        Clock::time_point last{};
        App::Launcher::LauncherOptions options;
        options.unpaced = true;
        options.fixed_frame_time = 0.016f;
        // Each sample is the time from one callback to the next, so it covers everything the
        // launcher does in between. The first callback has no predecessor, but its number falls in
        // the warmup and it is not recorded. The captured locals outlive the RunLauncher call
        // below.
        options.on_frame = [&](int frame) {
            const auto now = Clock::now();
            if (frame > Warmup) {
                frames.push_back(std::chrono::duration<double>(now - last).count());
            }
            last = now;
            // Equality rather than a greater-than test queues a single quit event, which is what
            // ends RunLauncher.
            if (frame == Warmup + Measured) {
                SDL_Event quit{};
                quit.type = SDL_QUIT;
                SDL_PushEvent(&quit);
            }
        };
        std::array<std::array<int, 4>, 2> redraws{};
        options.layer_redraws = &redraws;
        App::Launcher::RunLauncher(game, options);
        // The median keeps a few slow frames from shifting the figure. It becomes the iteration's
        // time because the registrations use manual time.
        state.SetIterationTime(Median(frames));
        for (int layer = 0; layer < 2; ++layer) {
            const auto& r = redraws[layer];
            std::fprintf(stderr, "%s layer %d: %d kept, %d in part, %d whole, %d straight\n",
                         driver, layer, r[0], r[1], r[2], r[3]);
        }
    }
}

void BareFrame(benchmark::State& state, const char* driver) {
    // Without DISPLAY the test stops at its first half, so SDL is not initialised on that path.
    if (std::getenv("DISPLAY") == nullptr || SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError("needs a display (run under xvfb-run)");
        return;
    }
    ::setenv("SDL_RENDER_DRIVER", driver, 1);
    SDL_Window* window = SDL_CreateWindow("bench", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          1344, 755, SDL_WINDOW_BORDERLESS);
    // Index -1 leaves the choice of driver to SDL, which consults SDL_RENDER_DRIVER here, so the
    // variable has to be set before this call.
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    if (renderer == nullptr) {
        state.SkipWithError("no renderer");
    } else {
        // With vsync on, the present would wait for the display and the sample would show the
        // refresh interval instead of the drawing cost.
        SDL_RenderSetVSync(renderer, 0);
        for (auto _ : state) {
            std::vector<double> frames;
            for (int i = 0; i < Warmup + Measured; ++i) {
                const auto start = Clock::now();
                SDL_Event event;
                while (SDL_PollEvent(&event)) {
                }
                SDL_SetRenderDrawColor(renderer, 6, 6, 9, 255);
                SDL_RenderClear(renderer);
                SDL_RenderPresent(renderer);
                // Here i counts from 0, so 20 to 139 are kept: 120 samples, as many as the
                // launcher's frames 21 to 140.
                if (i >= Warmup) {
                    frames.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                }
            }
            state.SetIterationTime(Median(frames));
        }
        SDL_DestroyRenderer(renderer);
    }
    if (window != nullptr) {
        SDL_DestroyWindow(window);
    }
    // Also reached when no renderer could be made, so the next benchmark starts from an
    // uninitialised SDL.
    SDL_Quit();
}

BENCHMARK_CAPTURE(LauncherFrame, opengl, "opengl")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareFrame, opengl, "opengl")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LauncherFrame, software, "software")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareFrame, software, "software")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // These names must match what the library builds from the registrations, including the
    // iterations:1 and manual_time suffixes. Changing either setting above means changing them
    // here.
    const int result = Bench::RunWithRatios(argc, argv,
                                            {{"LauncherFrame/opengl/iterations:1/manual_time",
                                              "BareFrame/opengl/iterations:1/manual_time", 2.0},
                                             {"LauncherFrame/software/iterations:1/manual_time",
                                              "BareFrame/software/iterations:1/manual_time", 0}});
    // The error_code overload does not throw on a filesystem error, so a failed removal leaves the
    // benchmark's exit code as it is.
    std::error_code ignored;
    fs::remove_all(BenchRoot(), ignored);
    return result;
}
