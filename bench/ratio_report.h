// Side-by-side figures for the benchmark programs: each program names pairs of (its figure, the
// anchor it is measured against in the same process), and after the usual output one line per
// pair gives the ratio of their times. With --benchmark_repetitions=N the ratio of the medians is
// printed, with the lowest and highest per-repetition ratio beside it, so a loaded machine shows
// as spread rather than as a wrong figure.
#pragma once

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace Bench {

struct RatioPair {
    std::string figure; ///< run name, e.g. "BM_MountOpenClose" or "BM_SearchFree/10000"
    std::string anchor; ///< run name of the anchor
    double target = 0;  ///< the ratio the figure should stay within; 0 for none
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
            const double ns =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            if (run.run_type == Run::RT_Iteration) {
                samples_[run.run_name.str()].push_back(ns);
            } else if (run.aggregate_name == "median") {
                medians_[run.run_name.str()] = ns;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %-32s %12s %12s %8s %17s\n", "figure", "anchor", "figure ns",
                    "anchor ns", "ratio", "spread");
        for (const RatioPair& pair : pairs_) {
            const double figure = Median(pair.figure);
            const double anchor = Median(pair.anchor);
            if (figure <= 0 || anchor <= 0) {
                std::printf("%-44s %-32s (not run)\n", pair.figure.c_str(), pair.anchor.c_str());
                continue;
            }
            std::string spread = "-";
            const auto& f = samples_[pair.figure];
            const auto& a = samples_[pair.anchor];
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
            std::printf("%-44s %-32s %12.1f %12.1f %7.2fx %17s", pair.figure.c_str(),
                        pair.anchor.c_str(), figure, anchor, ratio, spread.c_str());
            if (pair.target > 0) {
                std::printf("  target %.2fx: %s", pair.target,
                            ratio <= pair.target ? "met" : "NOT met");
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    double Median(const std::string& name) {
        const auto found = medians_.find(name);
        if (found != medians_.end()) {
            return found->second;
        }
        std::vector<double> values = samples_[name];
        if (values.empty()) {
            return 0;
        }
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::vector<RatioPair> pairs_;
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, double> medians_;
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
