/*
 * Turns the scheduler's measurements into figures and log text, without calling Vulkan itself. The
 * cost fit keeps running sums of its samples, so its memory does not grow; adding comes first,
 * solving reads the sums, and the caller clears them afterwards. The work statistics follow the
 * same cycle with one record for each key. The remaining functions build their lines from the
 * values and callbacks they are given. The state shared beyond these objects is the three staging
 * byte tallies, which are atomic.
 */
#include "render/vulkan/vk_scheduler_report.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <fmt/format.h>

namespace Render::Vk {

std::atomic<u64> g_staging_device_bytes{0};
std::atomic<u64> g_staging_upload_bytes{0};
std::atomic<u64> g_staging_readback_bytes{0};

// Adds one command buffer to the sums of the least squares equations. The last regressor is a
// constant 1 that stands for the cost of a command buffer as such. For 3 draws, 1 barrier and 20
// us, sums[0][2] grows by 3, right[0] by 60 and y_sum by 20.
void GpuCostFit::Add(const Counts& x, double y_us) {
    std::array<double, Regressors> v{};
    std::copy(x.begin(), x.end(), v.begin());
    v[Regressors - 1] = 1.0;
    for (u32 i = 0; i < Regressors; ++i) {
        for (u32 j = 0; j < Regressors; ++j) {
            sums[i][j] += v[i] * v[j];
        }
    }
    // The constant has no entry in right: its product with the time is the time itself, which
    // y_sum already holds.
    for (u32 i = 0; i < Regressors - 1; ++i) {
        right[i] += v[i] * y_us;
    }
    y_sum += y_us;
    y_square_sum += y_us * y_us;
    ++count;
}

// Finds the cost of each kind of work that best explains the measured times. It works on copies,
// so the sums stay as they are. Without samples all costs come out as zero and the divisions by
// the count are skipped.
GpuCostFit::Result GpuCostFit::Solve() const {
    constexpr u32 n = Regressors;
    // A small ridge keeps a singular system (a regressor that never varied) solvable.
    double largest = 0;
    for (u32 i = 0; i < n; ++i) {
        largest = std::max(largest, sums[i][i]);
    }
    // Scaled to the largest diagonal entry so that it stays small beside the data: an entry of 1e6
    // gives about 0.001. The added 1e-12 keeps it above zero when all sums are zero.
    const double lambda = std::max(0.0, largest) * 1e-9 + 1e-12;
    // Least squares with the regressors marked in `fixed` held at zero.
    const auto solve = [&](const std::array<bool, n>& fixed) {
        auto a = sums;
        std::array<double, n> b{};
        std::copy(right.begin(), right.end(), b.begin());
        b[n - 1] = y_sum;
        for (u32 i = 0; i < n; ++i) {
            if (fixed[i]) {
                // The row and column are cleared and the diagonal set to 1 with a right side of 0.
                // That makes this unknown exactly zero and takes it out of the other equations,
                // while the matrix keeps its size.
                for (u32 k = 0; k < n; ++k) {
                    a[i][k] = 0;
                    a[k][i] = 0;
                }
                a[i][i] = 1;
                b[i] = 0;
            } else {
                a[i][i] += lambda;
            }
        }
        // Gaussian elimination. The row with the largest entry in the column is swapped up first,
        // because dividing by a tiny pivot would magnify rounding errors; b is swapped along to
        // stay with its row.
        for (u32 col = 0; col < n; ++col) {
            u32 pivot = col;
            for (u32 row = col + 1; row < n; ++row) {
                if (std::abs(a[row][col]) > std::abs(a[pivot][col])) {
                    pivot = row;
                }
            }
            std::swap(a[col], a[pivot]);
            std::swap(b[col], b[pivot]);
            for (u32 row = col + 1; row < n; ++row) {
                const double f = a[row][col] / a[col][col];
                for (u32 k = col; k < n; ++k) {
                    a[row][k] -= f * a[col][k];
                }
                b[row] -= f * b[col];
            }
        }
        std::array<double, n> x{};
        // Back substitution from the last unknown to the first, as each row needs the ones after
        // it.
        for (u32 i = n; i-- > 0;) {
            double s = b[i];
            for (u32 k = i + 1; k < n; ++k) {
                s -= a[i][k] * x[k];
            }
            x[i] = s / a[i][i];
        }
        return x;
    };
    // No cost is negative: when counts move together (every command buffer with one draw and
    // one barrier, say) plain least squares can trade a negative cost of one against a larger
    // cost of another. The most negative cost is held at zero and the rest solved again.
    Result result;
    std::array<bool, n> fixed{};
    result.cost = solve(fixed);
    // Each round holds one more cost at zero and none is released, so n rounds are enough.
    for (u32 round = 0; round < n; ++round) {
        u32 worst = n;
        for (u32 i = 0; i < n; ++i) {
            // Of costs -0.3 and -1.2 the second is held first. The -0.3 may turn positive once the
            // others are solved again, so only one is fixed at a time.
            if (!fixed[i] && result.cost[i] < 0 &&
                (worst == n || result.cost[i] < result.cost[worst])) {
                worst = i;
            }
        }
        if (worst == n) {
            break;
        }
        fixed[worst] = true;
        result.cost = solve(fixed);
    }
    auto& x = result.cost;
    result.count = count;
    // A share is the cost times the total count, as a percentage of the total time: 2 us a draw
    // over 300 draws out of 2000 us makes 30%.
    if (y_sum > 0) {
        for (u32 i = 0; i < n - 1; ++i) {
            // The constant's column holds the plain sums of each regressor.
            result.share[i] = x[i] * sums[i][n - 1] * 100.0 / y_sum;
        }
        result.share[n - 1] = x[n - 1] * static_cast<double>(count) * 100.0 / y_sum;
    }
    // The spread of the times around their mean. Times of 10 and 30 us give 1000 - 1600 / 2 = 200.
    // If all times are equal there is no variation to explain, and the percentage is left unset.
    const double sst = count ? y_square_sum - y_sum * y_sum / static_cast<double>(count) : 0;
    if (sst > 0) {
        // The squared error is expanded into terms of the stored sums, as the single samples are
        // no longer there to go through.
        double sse = y_square_sum;
        for (u32 i = 0; i < n; ++i) {
            sse -= 2.0 * x[i] * (i < n - 1 ? right[i] : y_sum);
            for (u32 j = 0; j < n; ++j) {
                sse += x[i] * x[j] * sums[i][j];
            }
        }
        result.explained = (1.0 - sse / sst) * 100.0;
    }
    result.mean_us = count ? y_sum / static_cast<double>(count) : 0;
    return result;
}

// The arrays are read by fixed position. Index 6 is the constant, printed as the time of each
// command buffer whatever it contains.
std::string GpuCostFit::FormatLine(const Result& r) {
    const auto& b = r.cost;
    const auto& s = r.share;
    return fmt::format(
        "Host GPU time of command buffers: {:.2f} us a draw ({:.0f}%), {:.2f} us a dispatch "
        "({:.0f}%), {:.2f} us a barrier ({:.0f}%), {:.2f} us a render pass ({:.0f}%), {:.2f} us "
        "a switch between draws and dispatches ({:.0f}%), {:.2f} us more if a barrier came "
        "right before it ({:.0f}%) and {:.0f} us each ({:.0f}%), following {:.0f}% of its "
        "variation over {} command buffers of {:.0f} us on average",
        b[0], s[0], b[1], s[1], b[2], s[2], b[3], s[3], b[4], s[4], b[5], s[5], b[6], s[6],
        r.explained, r.count, r.mean_us);
}

// The first span of a key creates its record with zeroed totals. The key is stored in the record
// as well, since FormatLine sorts pointers to records and no longer has the map entry at hand.
void WorkStatistics::AddSpan(const SpanLabel& label, double gpu_us, double before_us,
                             const SpanCounters* counters) {
    const u64 key = WorkKey(label.kind, label.value);
    auto& record = records[key];
    record.key = key;
    ++record.count;
    record.gpu_us += gpu_us;
    record.before_us += before_us;
    if (counters) {
        for (u32 i = 0; i < SpanCounterCount; ++i) {
            record.counters[i] += (*counters)[i];
        }
    }
}

// Sums up all records first and cuts the list afterwards, so the totals cover the shaders that are
// not listed too. The value of frames must not be zero, as it divides the results.
std::string WorkStatistics::FormatLine(double frames, u64 untimed) const {
    std::vector<const Record*> list;
    list.reserve(records.size());
    double draw_us = 0, dispatch_us = 0, before_us = 0;
    u64 draws = 0, dispatches = 0;
    for (const auto& [key, record] : records) {
        list.push_back(&record);
        if (IsDispatchKey(key)) {
            dispatch_us += record.gpu_us;
            dispatches += record.count;
        } else {
            draw_us += record.gpu_us;
            draws += record.count;
        }
        before_us += record.before_us;
    }
    // Sorted by the time inside the commands plus the time before them, so a shader that is cheap
    // itself but comes after costly barriers still shows up.
    std::sort(list.begin(), list.end(), [](const Record* a, const Record* b) {
        return a->gpu_us + a->before_us > b->gpu_us + b->before_us;
    });
    list.resize(std::min(list.size(), ListedRecords));
    std::string shaders;
    for (const Record* r : list) {
        // At least 1, since AddSpan counts a span whenever it makes a record. With 400 spans of
        // 6000 us in all and 2000 us before them over 100 frames, the line says 0.08 ms a frame,
        // x4.0, 15.0 us each and 5.0 us before each.
        const double n = static_cast<double>(r->count);
        const auto per = [&](SpanCounter c) { return r->counters[static_cast<u32>(c)] / n; };
        shaders += fmt::format(
            "\n  {} {:#018x}: {:.2f} ms a frame, x{:.1f} a frame, {:.1f} us each, {:.1f} us "
            "before each (with {:.1f} barriers of {:.1f} images, {:.1f} layout changes, {:.1f} "
            "full waits, {:.1f} pass ends, {:.1f} begins, {:.1f} copies, {:.1f} direct)",
            IsDispatchKey(r->key) ? "dispatch" : "draw    ", r->key & 0x00ffffffffffffffull,
            (r->gpu_us + r->before_us) / 1000.0 / frames, n / frames, r->gpu_us / n,
            r->before_us / n, per(SpanCounter::Barriers), per(SpanCounter::BarrierImages),
            per(SpanCounter::LayoutChanges), per(SpanCounter::FullWaits),
            per(SpanCounter::RenderingEnds), per(SpanCounter::RenderingBegins),
            per(SpanCounter::Copies), per(SpanCounter::DirectCommands));
    }
    return fmt::format("GPU work a frame over {:.0f} frames: draws {:.2f} ms (x{:.0f}), "
                       "dispatches {:.2f} ms (x{:.0f}), in between them {:.2f} ms, {:.0f} "
                       "commands untimed; costliest shaders (fragment for draws):{}",
                       frames, draw_us / 1000.0 / frames, draws / frames,
                       dispatch_us / 1000.0 / frames, dispatches / frames,
                       before_us / 1000.0 / frames, static_cast<double>(untimed) / frames,
                       shaders);
}

// Names the known bits in table order: 0x44 gives "power limit, too hot (driver)". Bits not in the
// table are passed over, so a mask made of those alone reads "nothing", as does zero.
std::string ThrottleReasonText(u64 mask) {
    static constexpr std::pair<u64, const char*> reasons[] = {
        {0x4, "power limit"},        {0x8, "hardware slowdown"}, {0x40, "too hot (driver)"},
        {0x80, "too hot (hardware)"}, {0x100, "power brake"},
    };
    std::string text;
    for (const auto& [bit, name] : reasons) {
        if (mask & bit) {
            text += text.empty() ? "" : ", ";
            text += name;
        }
    }
    return text.empty() ? "nothing" : text;
}

// Returns one line, or two when some command ended a multi-draw run. The value of seconds must not
// be zero. The busy share divides by 1e7 to get from nanoseconds to percent of a second: 2.5e9 ns
// over 10 s is 25%.
std::vector<std::string> RecorderReportLines(const CommandRecorder::Stats& stats, u64 frames,
                                             double seconds) {
    const double f = static_cast<double>(frames ? frames : 1);
    std::vector<std::string> lines;
    lines.push_back(fmt::format(
        "Command recording thread: {:.0f} commands a frame, {:.0f}% busy; the GPU command "
        "thread waited for it {:.1f} times a frame, {:.2f} ms a frame; {:.0f} draws a frame made "
        "{:.0f} at a time by multi-draw (runs ended in 10 s by another command {}, index buffer "
        "{}, instances {}, end of published {}, most per call {})",
        stats.records / f, static_cast<double>(stats.busy_ns) / 1e7 / seconds,
        stats.stalls / f, static_cast<double>(stats.stall_ns) / 1e6 / f, stats.draws_fused / f,
        stats.multi_draw_calls
            ? static_cast<double>(stats.draws_fused) / static_cast<double>(stats.multi_draw_calls)
            : 0.0,
        stats.run_end[0], stats.run_end[1], stats.run_end[2], stats.run_end[3],
        stats.run_end[4]));
    std::string list;
    for (const auto& breaker : stats.breakers) {
        if (breaker.before + breaker.after == 0) {
            continue;
        }
        list += fmt::format("{}{:#x} {} before a draw {} after", list.empty() ? "" : ", ",
                            breaker.function, breaker.before, breaker.after);
    }
    if (!list.empty()) {
        lines.push_back(fmt::format("Commands ending multi-draw runs in 10 s (code offset in the "
                                    "executable, runs ended before their first draw and after "
                                    "one): {}",
                                    list));
    }
    return lines;
}

// Calls the sources while the lines are being built, so their figures are those of the moment of
// the report. Sizes are shifted down to whole units of 2^20 bytes, dropping the rest: 1.9 of them
// prints as 1.
std::vector<std::string> MemoryReportLines(const MemoryReportFacts& facts,
                                           const MemoryReportSources& sources) {
    const auto text = [](const std::function<std::string()>& source) {
        // Calling an empty std::function throws, so a source that was not set gives an empty text
        // and its line is still written.
        return source ? source() : std::string{};
    };
    const u64 images = sources.image_bytes ? sources.image_bytes() : 0;
    // The order is device, upload, readback, as CollectGpuTimes fills it in.
    const auto& staging = facts.staging;
    return {
        fmt::format("VRAM: {} MB used of a {} MB budget ({} MB at startup); the game's images {} "
                    "MB",
                    facts.used >> 20, facts.budget >> 20, facts.at_start >> 20, images >> 20),
        fmt::format("VRAM split: VMA blocks {} MB, {} MB of them in use; staging device {} MB, "
                    "upload {} MB, readback {} MB",
                    facts.block_bytes >> 20, facts.allocation_bytes >> 20, staging[0] >> 20,
                    staging[1] >> 20, staging[2] >> 20),
        fmt::format("VRAM texture pools: {}", text(sources.texture_pools)),
        fmt::format("VRAM buffers: {}", text(sources.buffers)),
        fmt::format("VRAM images: {}", text(sources.images_by_format)),
        fmt::format("VRAM waiting to be freed: {} allocations, {} MB; {} deferred operations",
                    facts.pending_frees, facts.pending_free_bytes >> 20,
                    facts.deferred_operations),
    };
}

} // namespace Render::Vk
