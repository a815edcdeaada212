// The shared homebrew's frame rate in a window larger than its picture, against its rate in a
// window of its own size (1:1, a plain copy of its 1280x720 picture): the whole program run as
// a player runs it, under the current DISPLAY. The homebrew gets a game folder of its own made at
// start (a copy under a supported serial, drawing rather than serving, with made data). Each
// iteration runs the program once in each setting, in turns (the first setting changes from
// one iteration to the next), so that every setting meets the machine as it is then:
//   1280x720   the anchor, default settings;
//   1600x900   default settings (quality auto, which on a device that draws on the
//              processor, as here, leaves FSR 1 off, and elsewhere may turn it on);
//   1600x900_no_fsr  quality custom with FSR 1 and its sharpening off (the post pass scales);
//   1920x1080  default settings.
// Each run has a fresh user folder and lasts a fixed time, after which it gets SIGINT, as when a
// player closes the window; it must end with exit code 0. Its figure is the mean of its "Perf:
// N fps" log lines after the first, which takes in the start. The row's counters give each
// setting's frame rate (fps_*) and frame time (frame_ns_*), averaged over the iterations; the
// row's own time is the wall time of an iteration's runs. The ratio lines compare the frame
// times with the anchor's, where keeping 0.6 of the anchor's rate is a frame time within
// 1/0.6 of its, and the default 1600x900 window's with the same window's without FSR 1, where
// the default settings keep 0.85 of its rate.
//
// The runs are not capped: no frame rate limit, and the display-paced refresh at its highest,
// 360 Hz, far above what any of these windows draws here (a run that says otherwise in its log
// is an error). Under a cap a larger window that costs more but still draws within the cap's
// frame time reads as fast as 1:1. At each "Perf:" line the window's size is read back from
// the X server (xdotool and xwininfo): the program shrinks a window larger than the display, so
// a row whose window is not the size it names times something else, and is refused, with what
// the window was (the display needs room for 1920x1080, e.g. xvfb-run -s "-screen 0
// 1920x1080x24").
//
// Beside them, BM_WindowSizeSoak: the process's memory over a session through four window sizes
// (below).
#include "program_run.h"
#include "ratio_report.h"
#include "support/homebrew_game.h"
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// Long enough for three "Perf:" lines (one each 10 s from the first frame) with a slow start.
constexpr std::chrono::seconds RunLength{42};

struct Setting {
    const char* name;
    int width;
    int height;
    const char* graphics; ///< lines of the [Graphics] section
};

constexpr std::array<Setting, 4> Settings{{
    {"1280x720", 1280, 720, ""},
    {"1600x900", 1600, 900, ""},
    {"1600x900_no_fsr", 1600, 900, "quality = custom\nfsr = false\nsharpening = false\n"},
    {"1920x1080", 1920, 1080, ""},
}};

/// Why each setting's row was refused (its window not the size named); empty for none.
std::array<std::string, Settings.size()> g_refused;

/// The log lines that show a run uncapped.
constexpr std::string_view NoLimitLine = "Frame rate limit: none";
constexpr std::string_view RefreshLine = "Display-paced game refresh: 360 Hz";

std::string SettingsFile(const Setting& setting) {
    return "[Display]\ndisplay_mode = Windowed\nwindow_width = " + std::to_string(setting.width) +
           "\nwindow_height = " + std::to_string(setting.height) +
           "\nfps_limit = 0\nvblank_frequency = 360\n[Graphics]\n" + setting.graphics;
}

/// The whole output of a command, or nothing when it could not be run.
std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, got);
        }
        pclose(pipe);
    }
    return out;
}

/// The number after `key` in xwininfo's output ("  Width: 1280"), or -1.
int InfoNumber(const std::string& info, std::string_view key) {
    const size_t at = info.find(key);
    return at == info.npos ? -1 : std::atoi(info.c_str() + at + key.size());
}

/// The sizes of the process's viewable windows on the current display, as "WxH" each.
std::vector<std::string> WindowSizes(pid_t pid) {
    std::vector<std::string> sizes;
    const std::string ids =
        CommandOutput("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    size_t start = 0;
    while (start < ids.size()) {
        size_t end = ids.find('\n', start);
        end = end == ids.npos ? ids.size() : end;
        const std::string id = ids.substr(start, end - start);
        start = end + 1;
        if (id.empty() || id.find_first_not_of("0123456789") != id.npos) {
            continue;
        }
        const std::string info = CommandOutput("xwininfo -id " + id + " 2>/dev/null");
        const int width = InfoNumber(info, "  Width: ");
        const int height = InfoNumber(info, "  Height: ");
        if (width > 0 && height > 0) {
            sizes.push_back(std::to_string(width) + "x" + std::to_string(height));
        }
    }
    return sizes;
}

/// The frame rate of a "Perf: 45.0 fps over 10.0 s, ..." line; < 0 for any other line.
double PerfRate(std::string_view line) {
    constexpr std::string_view Mark = "Perf: ";
    const size_t at = line.find(Mark);
    if (at == line.npos) {
        return -1;
    }
    const std::string rest{line.substr(at + Mark.size(), 32)};
    char* end = nullptr;
    const double rate = std::strtod(rest.c_str(), &end);
    return end != rest.c_str() && std::string_view{end}.starts_with(" fps over ") ? rate : -1;
}

/// One run in `setting`: its mean frame rate after the first report, or -1 with `error` set
/// (the bench cannot go on) or `refused` set (this setting's window is not the size it names).
double RunSetting(const fs::path& game, const Setting& setting, std::string& error,
                  std::string& refused) {
    const std::string named = std::to_string(setting.width) + "x" + std::to_string(setting.height);
    std::vector<double> rates;
    bool no_picture = false;
    bool no_limit = false;
    bool refresh = false;
    std::string display; // the program's "Display mode: 1280x1024 @ ..." line
    pid_t pid = -1;
    const Bench::ProgramRun run = Bench::RunProgram(
        {.args = {"--game", game.string()},
         .settings = SettingsFile(setting),
         .close_after = RunLength,
         .on_line =
             [&](std::string_view line) {
                 no_limit = no_limit || line.find(NoLimitLine) != line.npos;
                 refresh = refresh || line.find(RefreshLine) != line.npos;
                 if (const size_t at = line.find("Display mode: "); at != line.npos) {
                     display = line.substr(at + 14, line.find(' ', at + 14) - at - 14);
                 }
                 // Without a Vulkan window the game goes on without a picture: nothing to time.
                 no_picture =
                     no_picture || line.find("The game runs without a picture") != line.npos;
                 const double rate = PerfRate(line);
                 if (rate < 0) {
                     return no_picture;
                 }
                 rates.push_back(rate);
                 const std::vector<std::string> sizes = WindowSizes(pid);
                 if (sizes.size() != 1 || sizes[0] != named) {
                     refused = "its window was ";
                     for (size_t i = 0; i < sizes.size(); ++i) {
                         refused += (i ? " and " : "") + sizes[i];
                     }
                     refused += sizes.empty() ? "not found (xdotool and xwininfo)" : "";
                     refused += ", not " + named;
                     refused += display.empty() ? "" : ", on a display of " + display;
                     return true;
                 }
                 return false;
             },
         .on_start = [&](pid_t started) { pid = started; }});
    const std::string what = std::string{"the "} + setting.name + " run ";
    if (run.peak_rss < 0) {
        error = "the program could not be started";
    } else if (no_picture) {
        error = "no Vulkan window here: the game runs without a picture";
    } else if (!refused.empty()) {
        return -1;
    } else if (run.exit_code != 0) {
        error =
            what + (run.exit_code < 0 ? "did not end by itself within 30 s of the close"
                                      : "ended with exit code " + std::to_string(run.exit_code));
    } else if (!no_limit || !refresh) {
        error = what + "was capped: its log lacks \"" +
                std::string{no_limit ? RefreshLine : NoLimitLine} + "\"";
    } else if (rates.size() < 3) {
        error = what + "gave " + std::to_string(rates.size()) + " frame-rate lines in " +
                std::to_string(RunLength.count()) + " s, not the first and two more";
    }
    if (!error.empty()) {
        return -1;
    }
    double sum = 0;
    for (size_t i = 1; i < rates.size(); ++i) {
        sum += rates[i];
    }
    return sum / static_cast<double>(rates.size() - 1);
}

/// The homebrew's game folder in a temporary folder of its own, made for a row that needs a
/// display: false when the row was skipped; `error` says why the game could not be made.
bool MakeGame(benchmark::State& state, std::string& folder, std::string& error) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no display (DISPLAY is not set)");
        return false;
    }
    folder = (fs::temp_directory_path() / "vantor-homebrew-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder for the game");
        return false;
    }
    error = Test::MakeDrawingHomebrew(Bench::FixturesDir() / "homebrew" / "quake",
                                      fs::path{folder} / "game");
    return true;
}

void BM_HomebrewWindow(benchmark::State& state) {
    std::string folder, error;
    if (!MakeGame(state, folder, error)) {
        return;
    }
    const fs::path game = fs::path{folder} / "game";
    std::array<double, Settings.size()> rate_sums{};
    std::array<double, Settings.size()> frame_ns_sums{};
    size_t first = 0;
    for (auto _ : state) {
        for (size_t turn = 0; turn < Settings.size() && error.empty(); ++turn) {
            const size_t which = (first + turn) % Settings.size();
            if (!g_refused[which].empty()) {
                continue;
            }
            const double rate = RunSetting(game, Settings[which], error, g_refused[which]);
            if (!g_refused[which].empty()) {
                std::fprintf(stderr, "%s refused: %s\n", Settings[which].name,
                             g_refused[which].c_str());
            } else if (rate > 0) {
                rate_sums[which] += rate;
                frame_ns_sums[which] += 1e9 / rate;
            } else if (error.empty()) {
                error = std::string{"the "} + Settings[which].name + " run drew no frames";
            }
        }
        if (error.empty() && !g_refused[0].empty()) {
            error = "the 1:1 window was refused: " + g_refused[0];
        }
        if (!error.empty()) {
            break;
        }
        first = (first + 1) % Settings.size();
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (size_t i = 0; i < Settings.size(); ++i) {
        if (!g_refused[i].empty()) {
            continue;
        }
        const std::string name = Settings[i].name;
        state.counters["fps_" + name] =
            benchmark::Counter(rate_sums[i], benchmark::Counter::kAvgIterations);
        state.counters["frame_ns_" + name] =
            benchmark::Counter(frame_ns_sums[i], benchmark::Counter::kAvgIterations);
    }
}
BENCHMARK(BM_HomebrewWindow)->Iterations(3)->Unit(benchmark::kSecond);

// --- Memory over a session through four window sizes ----------------------------------------
//
// One run of the homebrew with the default settings, its window set by the X server (as a
// player drags it) to 1280x720, 1600x900, 800x600 and 1920x1080 in turn, each for SoakPeriod,
// over SoakRounds rounds. At the end of each 1920x1080 visit the process's resident memory is
// read (VmRSS) beside the program's own count of what it holds on the device, from its memory
// report ("VRAM split: VMA blocks N MB", every 10 s): the blocks its allocator holds, which on
// the CPU device are host memory too. What the resident memory gains beyond those blocks is
// the rest of the process's: the driver's swapchain images and its other allocations, the host
// heap. Counters: rss_MB_<n> and blocks_MB_<n> at the n-th visit, and each one's rise a round
// from the first visit to the last (rss_rise_MB_a_round, blocks_rise_MB_a_round). A player's
// minute a size is shortened to SoakPeriod: the rise a visit shows within a few rounds.
// Traced (every allocation, the bytes held at the first and the fourth visit), neither the
// program's own allocations nor the driver's grew; the resident memory did, by the ranges of
// the allocator's shared blocks that the window-sized images (the presenter's frames, FSR 1's
// two images) took at each size and left touched, and by the host heap's freed pages of the
// device memory given back. Those images now have memory of their own, and on the CPU device
// the host heap gives its free pages back when a frame image is made again.
constexpr std::chrono::seconds SoakPeriod{20};
constexpr int SoakRounds = 4;
constexpr std::array<std::pair<int, int>, 4> SoakSizes{{{1280, 720}, {1600, 900}, {800, 600},
                                                        {1920, 1080}}};

/// The process's resident memory in bytes, or -1.
double ResidentBytes(pid_t pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (!file) {
        return -1;
    }
    char line[256];
    double kib = -1;
    while (std::fgets(line, sizeof(line), file)) {
        if (std::string_view{line}.starts_with("VmRSS:")) {
            kib = std::atof(line + 6);
        }
    }
    std::fclose(file);
    return kib * 1024;
}

void BM_WindowSizeSoak(benchmark::State& state) {
    std::string folder, error;
    if (!MakeGame(state, folder, error)) {
        return;
    }
    const fs::path game = fs::path{folder} / "game";
    std::vector<double> rss, blocks;
    for (auto _ : state) {
        if (!error.empty()) {
            break;
        }
        std::atomic<double> last_blocks{-1};
        std::atomic<bool> over{false};
        std::atomic<pid_t> pid{-1};
        std::mutex mutex;
        std::string resize_error;
        std::thread sizer{[&] {
            const auto start = std::chrono::steady_clock::now();
            // The first "Perf:" report comes 10 s after the first frame: the game runs by then.
            while (!over && std::chrono::steady_clock::now() - start < std::chrono::seconds{15}) {
                std::this_thread::sleep_for(std::chrono::milliseconds{100});
            }
            for (int round = 0; round < SoakRounds && !over; ++round) {
                for (const auto& [width, height] : SoakSizes) {
                    const std::string ids = CommandOutput(
                        "xdotool search --onlyvisible --pid " + std::to_string(pid.load()) +
                        " 2>/dev/null");
                    const std::string id = ids.substr(0, ids.find('\n'));
                    if (id.empty() || id.find_first_not_of("0123456789") != id.npos) {
                        std::scoped_lock lock{mutex};
                        resize_error = "the game's window was not found (xdotool)";
                        return;
                    }
                    CommandOutput("xdotool windowsize " + id + " " + std::to_string(width) + " " +
                                  std::to_string(height) + " 2>&1");
                    const auto until = std::chrono::steady_clock::now() + SoakPeriod;
                    while (!over && std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(std::chrono::milliseconds{100});
                    }
                    if (width == 1920 && !over) {
                        // The X server's answer can miss the window for a moment on a busy
                        // machine: asked again before the visit counts as refused.
                        std::vector<std::string> sizes = WindowSizes(pid.load());
                        for (int ask = 0; ask < 10 && sizes.size() != 1; ++ask) {
                            std::this_thread::sleep_for(std::chrono::milliseconds{300});
                            sizes = WindowSizes(pid.load());
                        }
                        std::scoped_lock lock{mutex};
                        if (sizes.size() != 1 || sizes[0] != "1920x1080") {
                            resize_error = "the window was " +
                                           (sizes.empty() ? std::string{"not found"} : sizes[0]) +
                                           ", not 1920x1080";
                            return;
                        }
                        rss.push_back(ResidentBytes(pid.load()) / 1e6);
                        blocks.push_back(last_blocks.load());
                    }
                }
            }
        }};
        const Bench::ProgramRun run = Bench::RunProgram(
            {.args = {"--game", game.string()},
             .settings = "[Display]\ndisplay_mode = Windowed\nwindow_width = 1280\n"
                         "window_height = 720\n",
             .close_after = std::chrono::seconds{15} + SoakPeriod * (4 * SoakRounds) +
                            std::chrono::seconds{2},
             .on_line =
                 [&](std::string_view line) {
                     constexpr std::string_view Blocks = "VRAM split: VMA blocks ";
                     if (const size_t at = line.find(Blocks); at != line.npos) {
                         last_blocks = std::atof(std::string{line.substr(at + Blocks.size(), 16)}
                                                     .c_str()) *
                                       1.048576; // MiB as MB
                     }
                     return line.find("The game runs without a picture") != line.npos;
                 },
             .on_start = [&](pid_t started) { pid = started; }});
        over = true;
        sizer.join();
        if (run.exit_code != 0) {
            error = "the run ended with exit code " + std::to_string(run.exit_code) +
                    (resize_error.empty() ? "" : " (" + resize_error + ")");
        } else if (!resize_error.empty()) {
            error = resize_error;
        } else if (rss.size() != SoakRounds) {
            error = "the run gave " + std::to_string(rss.size()) + " visits to 1920x1080";
        } else if (blocks.front() < 0) {
            error = "the program wrote no memory report";
        }
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (size_t i = 0; i < rss.size(); ++i) {
        state.counters["rss_MB_" + std::to_string(i + 1)] = rss[i];
        state.counters["blocks_MB_" + std::to_string(i + 1)] = blocks[i];
    }
    const double rounds = static_cast<double>(rss.size() - 1);
    state.counters["rss_rise_MB_a_round"] = (rss.back() - rss.front()) / rounds;
    state.counters["blocks_rise_MB_a_round"] = (blocks.back() - blocks.front()) / rounds;
}
BENCHMARK(BM_WindowSizeSoak)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    constexpr double Target = 1 / 0.6; // at least 0.6 of the anchor's rate
    const std::string anchor = Settings[0].name;
    std::vector<Bench::RatioPair> pairs;
    for (size_t i = 1; i < Settings.size(); ++i) {
        const std::string name = Settings[i].name;
        pairs.push_back({.figure = "BM_HomebrewWindow/iterations:3",
                         .anchor = anchor + " (1:1), same run",
                         .target = Target,
                         .anchor_counter = "frame_ns_" + anchor,
                         .beside = {"fps_" + name, "fps_" + anchor},
                         .figure_counter = "frame_ns_" + name,
                         .note = [i] { return g_refused[i].empty() ? "" : "refused: " + g_refused[i]; }});
    }
    // The default settings against FSR 1 off, in the same window.
    pairs.push_back({.figure = "BM_HomebrewWindow/iterations:3",
                     .anchor = std::string{Settings[2].name} + ", same run",
                     .target = 1 / 0.85,
                     .anchor_counter = std::string{"frame_ns_"} + Settings[2].name,
                     .beside = {std::string{"fps_"} + Settings[1].name,
                                std::string{"fps_"} + Settings[2].name},
                     .figure_counter = std::string{"frame_ns_"} + Settings[1].name,
                     .note = [] {
                         return g_refused[1].empty() && g_refused[2].empty()
                                    ? ""
                                    : "refused: " + g_refused[1] + g_refused[2];
                     }});
    return Bench::RunWithRatios(argc, argv, std::move(pairs));
}
