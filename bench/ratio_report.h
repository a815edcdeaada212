// Side-by-side figures for the benchmark programs: each program names pairs of (its figure, the
// anchor it is measured against in the same process), and after the usual output one line per
// pair gives the ratio of their times. With --benchmark_repetitions=N the ratio of the medians is
// printed, with the lowest and highest per-repetition ratio beside it, so a loaded machine shows
// as spread rather than as a wrong figure. A pair of single-threaded figures may compare CPU
// time instead of wall time, so that time the thread spends waiting for a core on a busy
// machine is counted in neither.
#pragma once

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace Bench {

struct RatioPair {
    std::string figure;    ///< run name, e.g. "BM_MountOpenClose" or "BM_SearchFree/10000"
    std::string anchor;    ///< run name of the anchor
    double target = 0;     ///< the ratio the figure should stay within; 0 for none
    bool cpu_time = false; ///< compare the two runs' CPU time rather than their wall time
    /// When set, the anchor is this counter of the figure's own runs (ns per iteration), for a
    /// benchmark that times its anchor inside the same repetition; `anchor` is then its label.
    std::string anchor_counter = {};
    /// Counters of both runs printed after the ratio (the figure's, then the anchor's when its
    /// runs have it), e.g. the futex calls per lock beside a contended lock's ratio.
    std::vector<std::string> beside = {};
    /// When set, the figure is this counter of the `figure` run's runs (ns per iteration), for a
    /// benchmark that times several figures inside the same repetition; the line is labelled
    /// with the counter's name.
    std::string figure_counter = {};
    /// When set and not empty once the runs are done, printed at the end of the pair's line:
    /// what the figures leave out, or why the pair was not run.
    std::function<std::string()> note = {};
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<RatioPair> pairs)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
          pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double real_ns = run.GetAdjustedRealTime() / unit * 1e9;
            const double cpu_ns = run.GetAdjustedCPUTime() / unit * 1e9;
            for (const auto& [name, counter] : run.counters) {
                const std::string key = run.run_name.str() + ":" + name;
                if (run.run_type == Run::RT_Iteration) {
                    counters_.samples[key].push_back(counter.value);
                } else if (run.aggregate_name == "median") {
                    counters_.medians[key] = counter.value;
                }
            }
            for (const bool cpu : {false, true}) {
                Times& times = cpu ? cpu_ : real_;
                const double ns = cpu ? cpu_ns : real_ns;
                if (run.run_type == Run::RT_Iteration) {
                    times.samples[run.run_name.str()].push_back(ns);
                } else if (run.aggregate_name == "median") {
                    times.medians[run.run_name.str()] = ns;
                }
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %-32s %12s %12s %8s %17s\n", "figure", "anchor", "figure ns",
                    "anchor ns", "ratio", "spread");
        for (const RatioPair& pair : pairs_) {
            Times& times = pair.cpu_time ? cpu_ : real_;
            const bool figure_in_run = !pair.figure_counter.empty();
            const std::string figure_key =
                figure_in_run ? pair.figure + ":" + pair.figure_counter : pair.figure;
            Times& figure_times = figure_in_run ? counters_ : times;
            const std::string& label = figure_in_run ? pair.figure_counter : pair.figure;
            const double figure = Median(figure_times, figure_key);
            const bool in_run = !pair.anchor_counter.empty();
            const std::string anchor_key =
                in_run ? pair.figure + ":" + pair.anchor_counter : pair.anchor;
            Times& anchor_times = in_run ? counters_ : times;
            const double anchor = Median(anchor_times, anchor_key);
            const std::string note = pair.note ? pair.note() : std::string{};
            if (figure <= 0 || anchor <= 0) {
                std::printf("%-44s %-32s (not run)%s%s\n", label.c_str(), pair.anchor.c_str(),
                            note.empty() ? "" : ": ", note.c_str());
                continue;
            }
            std::string spread = "-";
            const auto& f = figure_times.samples[figure_key];
            const auto& a = anchor_times.samples[anchor_key];
            if (f.size() > 1 && f.size() == a.size()) {
                double lo = 1e300, hi = 0;
                for (size_t i = 0; i < f.size(); ++i) {
                    lo = std::min(lo, f[i] / a[i]);
                    hi = std::max(hi, f[i] / a[i]);
                }
                char text[64];
                std::snprintf(text, sizeof(text), "%.2fx..%.2fx", lo, hi);
                spread = text;
            }
            const double ratio = figure / anchor;
            // A figure far below its anchor (a share of a frame) keeps its digits.
            std::printf(ratio < 0.01 ? "%-44s %-32s %12.1f %12.1f %7.4fx %17s%s"
                                     : "%-44s %-32s %12.1f %12.1f %7.2fx %17s%s",
                        label.c_str(), pair.anchor.c_str(), figure, anchor, ratio, spread.c_str(),
                        pair.cpu_time ? " (cpu)" : "");
            if (pair.target > 0) {
                std::printf("  target %.2fx: %s", pair.target,
                            ratio <= pair.target ? "met" : "NOT met");
            }
            for (const std::string& name : pair.beside) {
                const double mine = Median(counters_, pair.figure + ":" + name);
                std::printf("  %s %.3g", name.c_str(), mine);
                const std::string theirs = pair.anchor + ":" + name;
                if (!in_run && (counters_.medians.count(theirs) != 0 ||
                                counters_.samples.count(theirs) != 0)) {
                    std::printf(" (anchor %.3g)", Median(counters_, theirs));
                }
            }
            if (!note.empty()) {
                std::printf("  (%s)", note.c_str());
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    struct Times {
        std::map<std::string, std::vector<double>> samples;
        std::map<std::string, double> medians;
    };

    static double Median(Times& times, const std::string& name) {
        const auto found = times.medians.find(name);
        if (found != times.medians.end()) {
            return found->second;
        }
        std::vector<double> values = times.samples[name];
        if (values.empty()) {
            return 0;
        }
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::vector<RatioPair> pairs_;
    Times real_;
    Times cpu_;
    Times counters_; ///< keyed "run name:counter name"
};

/// The body of a benchmark program's main: runs what the command line selects, then prints the
/// ratio lines.
inline int RunWithRatios(int argc, char** argv, std::vector<RatioPair> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace Bench
