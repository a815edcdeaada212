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
#include "program_run.h"
#include "ratio_report.h"
#include "support/homebrew_game.h"
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

void BM_HomebrewWindow(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no display (DISPLAY is not set)");
        return;
    }
    std::string folder = (fs::temp_directory_path() / "vantor-homebrew-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder for the game");
        return;
    }
    const fs::path game = fs::path{folder} / "game";
    std::string error =
        Test::MakeDrawingHomebrew(Bench::FixturesDir() / "homebrew" / "quake", game);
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
