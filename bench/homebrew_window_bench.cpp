// The shared homebrew's frame rate in a window larger than its picture, against its rate in a
// window of its own size (1:1, a plain copy of its 1280x720 picture): the whole program run as
// a player runs it, under the current DISPLAY. The homebrew gets a game folder of its own made at
// start (a copy under a supported serial, drawing rather than serving, with made data). Each
// iteration runs the program once in each setting, in turns (the first setting changes from
// one iteration to the next), so that every setting meets the machine as it is then:
//   1280x720   the anchor, default settings;
//   1600x900   default settings (quality auto, which scales the picture with FSR 1 here);
//   1600x900_no_fsr  quality custom with FSR 1 and its sharpening off (the post pass scales).
// Each run has a fresh user folder and lasts a fixed time, after which it gets SIGINT, as when a
// player closes the window; it must end with exit code 0. Its figure is the mean of its "Perf:
// N fps" log lines after the first, which takes in the start. The row's counters give each
// setting's frame rate (fps_*) and frame time (frame_ns_*), averaged over the iterations; the
// row's own time is the wall time of an iteration's runs. The ratio lines compare the frame
// times with the anchor's, where keeping 0.6 of the anchor's rate is a frame time within
// 1/0.6 of its.
//
// The runs keep the default frame rate cap, 45 fps, rather than fps_limit = 0, which caps the
// rate at the display's (60 Hz on a virtual X server). At the default cap the anchor holds its
// cap on a loaded machine (45.0 in every run at a load average of 35-77), so the ratio is the
// larger window's drop alone, and it is the rate a player gets. At the display's rate the
// anchor itself falls with the load (54.9 at 57-145), and the ratio mixes the two. What the
// default cap hides, a larger window that is slower than 1:1 but still draws within the cap's
// frame time, is headroom, not a drop a player sees.
#include "program_run.h"
#include "ratio_report.h"
#include "support/homebrew_game.h"
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

constexpr std::array<Setting, 3> Settings{{
    {"1280x720", 1280, 720, ""},
    {"1600x900", 1600, 900, ""},
    {"1600x900_no_fsr", 1600, 900, "quality = custom\nfsr = false\nsharpening = false\n"},
}};

std::string SettingsFile(const Setting& setting) {
    return "[Display]\ndisplay_mode = Windowed\nwindow_width = " + std::to_string(setting.width) +
           "\nwindow_height = " + std::to_string(setting.height) + "\n[Graphics]\n" +
           setting.graphics;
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

/// One run in `setting`: its mean frame rate after the first report, or -1 with `error` set.
double RunSetting(const fs::path& game, const Setting& setting, std::string& error) {
    std::vector<double> rates;
    bool no_picture = false;
    const Bench::ProgramRun run = Bench::RunProgram(
        {.args = {"--game", game.string()},
         .settings = SettingsFile(setting),
         .close_after = RunLength,
         .on_line = [&](std::string_view line) {
             if (const double rate = PerfRate(line); rate >= 0) {
                 rates.push_back(rate);
             }
             // Without a Vulkan window the game goes on without a picture: nothing to time.
             no_picture = no_picture || line.find("The game runs without a picture") != line.npos;
             return no_picture;
         }});
    const std::string what = std::string{"the "} + setting.name + " run ";
    if (run.peak_rss < 0) {
        error = "the program could not be started";
    } else if (no_picture) {
        error = "no Vulkan window here: the game runs without a picture";
    } else if (run.exit_code != 0) {
        error =
            what + (run.exit_code < 0 ? "did not end by itself within 30 s of the close"
                                      : "ended with exit code " + std::to_string(run.exit_code));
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
            const double rate = RunSetting(game, Settings[which], error);
            if (rate > 0) {
                rate_sums[which] += rate;
                frame_ns_sums[which] += 1e9 / rate;
            } else if (error.empty()) {
                error = std::string{"the "} + Settings[which].name + " run drew no frames";
            }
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
                         .figure_counter = "frame_ns_" + name});
    }
    return Bench::RunWithRatios(argc, argv, std::move(pairs));
}
