#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include "common/types.h"
#include "render/vulkan/vk_command_recorder.h"

// What the scheduler's periodic GPU reports compute, kept apart from Vulkan: the fit of
// command-buffer time to recorded work, the per-shader work statistics and the report texts.
namespace Render::Vk {

/// What happened on the command stream during a timed span, in this order.
enum class SpanCounter : u32 {
    Barriers,
    BarrierImages,
    LayoutChanges,
    FullWaits,
    RenderingBegins,
    RenderingEnds,
    Copies,
    DirectCommands,
};
inline constexpr u32 SpanCounterCount = 8;
using SpanCounters = std::array<u32, SpanCounterCount>;

/// The label of a timed draw or dispatch: the checkpoint kind and the shader identifier.
struct SpanLabel {
    u8 kind = 0;
    u64 value = 0;
    /// The span's begin timestamp in its work slot; the end is the next query.
    u32 first_query = 0;
};

/// Least squares over command buffers: GPU time in us against draws, dispatches, barriers,
/// rendering begins, draw-dispatch switches, barriers right before work and a constant.
class GpuCostFit {
public:
    static constexpr u32 Regressors = 7;
    using Counts = std::array<double, Regressors - 1>;

    struct Result {
        std::array<double, Regressors> cost{};  ///< us per unit of each regressor
        std::array<double, Regressors> share{}; ///< % of the total time
        double explained = 0;                   ///< % of the variation the fit follows
        u64 count = 0;
        double mean_us = 0;
    };

    void Add(const Counts& x, double y_us);
    u64 Count() const { return count; }
    Result Solve() const;
    void Clear() { *this = GpuCostFit{}; }

    static std::string FormatLine(const Result& result);

private:
    std::array<std::array<double, Regressors>, Regressors> sums{};
    std::array<double, Regressors - 1> right{};
    double y_sum = 0;
    double y_square_sum = 0;
    u64 count = 0;
};

/// The work-statistics key of a span: the value with its top byte XORed with the kind.
constexpr u64 WorkKey(u8 kind, u64 value) {
    return (value & 0x00ffffffffffffffull) | ((((value >> 56) ^ kind) & 0xff) << 56);
}
/// Keys of kinds 4 and 5 (dispatches) over identifiers whose top byte is 0.
constexpr bool IsDispatchKey(u64 key) {
    return (key >> 57) == 2;
}

/// GPU time of draws and dispatches by shader, reported a frame.
class WorkStatistics {
public:
    struct Record {
        u64 key = 0;
        u64 count = 0;
        double gpu_us = 0;
        double before_us = 0;
        SpanCounters counters{};
    };
    static constexpr std::size_t ListedRecords = 25;

    /// One span: its time, the gap after the previous span (none for the first) and what
    /// happened before it on the command stream (when known).
    void AddSpan(const SpanLabel& label, double gpu_us, double before_us,
                 const SpanCounters* counters);
    bool Empty() const { return records.empty(); }
    void Clear() { records.clear(); }
    /// The report line over `frames` frames with the untimed commands of the window.
    std::string FormatLine(double frames, u64 untimed) const;

private:
    std::unordered_map<u64, Record> records;
};

/// The reasons of a GPU clock mask as the GPU state line names them.
std::string ThrottleReasonText(u64 mask);

/// The recorder's lines over `frames` frames and `seconds` of wall time: the summary, then
/// the list of commands that ended multi-draw runs when there are any.
std::vector<std::string> RecorderReportLines(const CommandRecorder::Stats& stats, u64 frames,
                                             double seconds);

/// What the memory report reads of the caches and pools outside the scheduler. Each is
/// optional; a missing one reads as nothing.
struct MemoryReportSources {
    std::function<u64()> image_bytes;
    std::function<std::string()> texture_pools;
    std::function<std::string()> buffers;
    std::function<std::string()> images_by_format;
};

/// The facts of one memory report.
struct MemoryReportFacts {
    u64 used = 0;
    u64 budget = 0;
    u64 at_start = 0;
    u64 block_bytes = 0;
    u64 allocation_bytes = 0;
    std::array<u64, 3> staging{}; ///< device, upload, readback
    u64 pending_frees = 0;
    u64 pending_free_bytes = 0;
    u64 deferred_operations = 0;
};

/// Bytes each staging kind holds, written by every Collect of the staging pool and read by the
/// memory report without a lock.
extern std::atomic<u64> g_staging_device_bytes;
extern std::atomic<u64> g_staging_upload_bytes;
extern std::atomic<u64> g_staging_readback_bytes;

/// The lines of the memory report, in order.
std::vector<std::string> MemoryReportLines(const MemoryReportFacts& facts,
                                           const MemoryReportSources& sources);

} // namespace Render::Vk
