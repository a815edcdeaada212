/*
 * Measures the time from one flip to the next and turns it into log reports. At each flip a
 * snapshot of zone times and counters is taken, an unusually long frame is warned about, the
 * GPU-limit state is updated, and the snapshot is added to the sums of the current window. Once
 * the report period has passed, the sums are logged as averages and percentages, the A/B switch is
 * turned over, and the window is cleared last because both earlier steps read it. Thread CPU times
 * are reported by a separate low-priority thread that works through a queue. The frame logic
 * reaches the log, the clock-independent inputs and the shared flags through its hooks and
 * globals.
 */
#include "common/perf.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <fmt/format.h>
#include "common/auto_quality.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/host/thread.h"
#include "common/thread.h"

namespace Common::Perf {

namespace Detail {
std::atomic<bool> gpu_limited{false};
}
std::atomic<bool> AbOffWindow{false};
std::atomic<u64> SpinTime{0};

namespace {

using Z = ZoneKind;
namespace C = Counter;

// Multiplying by it turns a byte count into units of 1024 * 1024, which the log lines label MB.
constexpr double MiB = 1.0 / (1024.0 * 1024.0);

// Null means that no sink is set, and slow frames are then passed to nobody. It is atomic so that
// the sink can be set while another thread is handling a flip.
std::atomic<SlowFrameSink> g_slow_frame_sink{nullptr};

// Part as a percentage of whole: 30 of 120 gives 25. An empty whole gives 0, so a window without
// any lookups or faults prints 0% instead of dividing by zero.
double Ratio(u64 part, u64 whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Counters lie behind all the zone values in a snapshot, so a counter's number has to be shifted
// by SnapshotCounters before it is an index.
u64 Slot(const Snapshot& s, u32 counter) {
    return s[SnapshotCounters + counter];
}

u64 ZoneNs(const Snapshot& s, ZoneKind kind) {
    return s[SnapshotZoneNs + static_cast<u32>(kind)];
}

// Adds zone values and counters alike, so a sum keeps the layout of a single snapshot and Slot,
// ZoneNs and FormatReport work on both.
void AddInto(Snapshot& sums, const Snapshot& add) {
    for (std::size_t i = 0; i < sums.size(); ++i) {
        sums[i] += add[i];
    }
}

} // namespace

// Keeps a running mean of how much of each frame the host GPU was busy and derives the limited
// state from it. The result is empty for frames that should not steer the quality, but the state
// may have moved all the same, so callers read Limited() separately.
std::optional<GpuLimitState::Frame> GpuLimitState::OnFrame(u64 frame_ns, u64 draws,
                                                           u64 gpu_busy_ns) {
    // A frame of no length would divide by zero; it leaves the mean and the state as they were.
    if (frame_ns == 0) {
        return std::nullopt;
    }
    // The cap bounds what one odd reading can do: at 1.5 a single frame adds at most 0.05 * 1.5 =
    // 0.075 to the mean.
    const double share =
        std::min(static_cast<double>(gpu_busy_ns) / static_cast<double>(frame_ns), 1.5);
    // Starting from 0, a steady share of 1.0 needs 37 frames to lift the mean above 0.85, so a
    // short burst does not change the state.
    smoothed = 0.95 * smoothed + 0.05 * share;
    // Two thresholds keep the state from flickering: between 0.6 and 0.85 it stays what it was. A
    // mean of 0.7 is limited when it came down from 0.9, and not limited when it rose from 0.5.
    if (smoothed > 0.85) {
        limited = true;
    } else if (smoothed < 0.6) {
        limited = false;
    }
    // Scenes with few draws, up to and including GameplayDraws, give no result. The test comes
    // after the smoothing, so these frames still count towards the mean.
    if (draws <= GameplayDraws) {
        return std::nullopt;
    }
    return Frame{limited, share};
}

// The release store pairs with the acquire load in ProcessHooks::SlowFrame, so whatever was
// written before the sink was set is visible when it is called. Null removes the sink.
void SetSlowFrameSink(SlowFrameSink sink) {
    g_slow_frame_sink.store(sink, std::memory_order_release);
}

// Lists the zones of a snapshot, longest total first, with their calls and amounts. It prints the
// values as they are: a window's sums give totals, and a caller who wants averages divides
// beforehand, as WriteReport does for the slow frames.
std::string FormatReport(const Snapshot& window) {
    std::array<u32, ZoneKindCount> order;
    for (u32 i = 0; i < ZoneKindCount; ++i) {
        order[i] = i;
    }
    // The stable sort leaves zones with equal times in the order of their kinds, so lines from
    // different windows stay comparable.
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) {
        return window[SnapshotZoneNs + a] > window[SnapshotZoneNs + b];
    });
    std::string out;
    for (const u32 kind : order) {
        const u64 total = window[SnapshotZoneNs + kind];
        const u64 amount = window[SnapshotZoneAmount + kind];
        // A zone is left out only when it is small in both respects, under 0.1 ms and under 1 MiB.
        // One that took 0.05 ms but moved 3 MiB is still listed.
        if (total < 100'000 && amount < 0x100000) {
            continue;
        }
        if (!out.empty()) {
            out += ", ";
        }
        fmt::format_to(std::back_inserter(out), "{} {:.1f} ms x{}",
                       ZoneName(static_cast<ZoneKind>(kind)), static_cast<double>(total) / 1e6,
                       window[SnapshotZoneCalls + kind]);
        if (amount != 0) {
            fmt::format_to(std::back_inserter(out), " ({:.1f} MB)",
                           static_cast<double>(amount) * MiB);
        }
    }
    return out.empty() ? std::string{"nothing recorded"} : out;
}

// Handles one flip: now is the time in nanoseconds, and the frame measured is the one that ends
// here. It takes no lock, so calls must not overlap.
void FrameReport::OnFlip(s64 now) {
    // The first flip has no earlier one to measure from. It sets both start times, and its
    // snapshot is not added to any sum.
    if (last_flip == 0) {
        last_flip = now;
        last_report = now;
        hooks.TakeSnapshot(frame); // counting starts from now
        return;
    }
    globals.flip_count->fetch_add(1, std::memory_order_relaxed);
    // Kept because last_flip is overwritten next, while the GPU-limit step below still needs the
    // exact start of the frame.
    const s64 last_flip_before = last_flip;
    const double frame_ms = static_cast<double>(now - last_flip) / 1e6;
    last_flip = now;
    hooks.TakeSnapshot(frame);

    // From 100 ms a frame is slow whatever came before; below that it must reach both 30 ms and
    // 1.75 times the usual time. With a usual 16 ms the 30 ms floor decides, as 1.75 * 16 is 28;
    // with a usual 33 ms the frame has to reach 57.75 ms.
    const bool slow = frame_ms >= 100.0 || (frame_ms >= 30.0 && usual > 0.0 &&
                                            frame_ms >= usual * 1.75);
    if (slow) {
        bool report = true;
        // A warning window opens at the first slow frame after the last window ran out, and that
        // frame is always reported.
        if (now - warning_start >= WarningWindowNs) {
            warning_start = now;
            // The opening frame counts as the first warning. The test below compares the count
            // before raising it, so with a limit of 3 the second and third slow frames still pass
            // and the fourth is silent.
            warning_count = 1;
        } else if (warning_count++ >= WarningsPerWindow) {
            report = false;
        }
        if (report) {
            hooks.Warn(fmt::format("Perf: slow frame {:.1f} ms (usual {:.1f} ms), {} draws, {} "
                                   "dispatches: {}",
                                   frame_ms, usual, Slot(frame, C::Draws),
                                   Slot(frame, C::Dispatches), FormatReport(frame)));
            // The sink sits inside the warning limit, so a long run of very slow frames cannot
            // call it without bound. It receives the frame's start, reckoned back from now.
            if (frame_ms >= 100.0) {
                hooks.SlowFrame(static_cast<u64>(now - static_cast<s64>(frame_ms * 1e6)));
            }
        }
    }

    // Updated after the slow test, so a frame is compared with the frames before it. The cap keeps
    // a hitch from raising the mean much: at a usual 16 ms a 500 ms frame counts as 28, giving
    // 15.2 + 1.4 = 16.6. The first measured frame becomes the mean as it is.
    usual = usual > 0.0 ? 0.95 * usual + 0.05 * std::min(frame_ms, 1.75 * usual) : frame_ms;

    // The difference is cast to unsigned below, so a clock reading that did not advance is
    // skipped; a negative difference would turn into a huge frame time.
    if (now > last_flip_before) {
        const u64 draws = Slot(frame, C::Draws);
        const auto governed = gpu_state.OnFrame(static_cast<u64>(now - last_flip_before), draws,
                                                Slot(frame, C::GpuBusyNs));
        globals.gpu_limited->store(gpu_state.Limited(), std::memory_order_relaxed);
        if (gpu_state.Limited()) {
            ++gpu_limited_frames;
        }
        // The shared flag above follows every judged frame, while this note goes out only for
        // frames with enough draws.
        if (governed) {
            hooks.NoteFrame(governed->gpu_limited, governed->busy_share);
        }
    }

    ++window_frames;
    // This fixed 25 ms limit is separate from the warning test above: a steady 33 ms frame is
    // counted here without ever being warned about.
    if (frame_ms >= 25.0) {
        ++window_slow;
        AddInto(slow_sums, frame);
    }
    window_worst = std::max(window_worst, frame_ms);
    AddInto(window_sums, frame);

    // Until the period is over, a flip only adds to the window.
    if (now - last_report < ReportPeriodNs) {
        return;
    }
    // Only the text depends on the log level. The steps after it run regardless, so the A/B switch
    // and the window keep their rhythm when information lines are off.
    if (hooks.InfoEnabled()) {
        WriteReport(now);
    }
    gpu_limited_frames = 0;
    hooks.PostCpuReport();
    // Must run before ClearWindow, since it reads the window's sums and frame count.
    AbStep();
    last_report = now;
    ClearWindow();
}

// Writes the window's lines. It relies on last_report still being the window's start and on the
// sums not being cleared yet, so OnFlip changes both afterwards.
void FrameReport::WriteReport(s64 now) {
    const Snapshot& w = window_sums;
    // Length of the window in milliseconds. All the percentages of time below are shares of it.
    const double t = static_cast<double>(now - last_report) / 1e6;
    // At least 1, so the averages below never divide by zero.
    const double frames = static_cast<double>(std::max<u64>(window_frames, 1));
    const auto per_frame = [&](u32 counter) { return static_cast<double>(Slot(w, counter)) / frames; };
    // A zone's nanoseconds as a share of the window: 1e9 ns in a window of 5000 ms is 1000 * 100 /
    // 5000 = 20%.
    const auto pct_of_window = [&](ZoneKind kind) {
        return static_cast<double>(ZoneNs(w, kind)) / 1e6 * 100.0 / t;
    };

    // The GPU thread's busy figure has its two waits taken off: 90% with 30% waiting on the game
    // and 20% on presentation prints as 40%. It is held at 0 when the waits add up to more than
    // the busy zone.
    hooks.Info(fmt::format(
        "Perf: {:.1f} fps over {:.1f} s, worst frame {:.1f} ms, {} frames over {:.0f} ms, gpu "
        "thread {:.0f}% busy, {:.0f}% waiting on game and {:.0f}% on presentation, host GPU "
        "busy {:.1f} ms a frame, {:.0f} draws, {:.0f} dispatches, {:.0f} switches between them "
        "with {:.0f} barriers right before, {:.0f} dispatches with shared memory in a buffer "
        "({:.1f} MB cleared), {:.0f} submits, {:.0f} barriers, {:.0f} render passes, {:.0f} "
        "buffer uploads and {:.0f} rewritten buffers copied per frame, {:.0f}% of uploads "
        "recorded ahead, {:.0f}% of shader lookups remembered, {:.0f}% of small buffers bound "
        "in place | {}",
        static_cast<double>(window_frames) * 1000.0 / t, t / 1000.0, window_worst, window_slow,
        25.0,
        std::max(0.0, pct_of_window(Z::GpuThreadBusy) - pct_of_window(Z::WaitingOnGame) -
                          pct_of_window(Z::FrameWait)),
        pct_of_window(Z::WaitingOnGame), pct_of_window(Z::FrameWait),
        per_frame(C::GpuBusyNs) / 1e6, per_frame(C::Draws), per_frame(C::Dispatches),
        per_frame(C::DrawDispatchSwitches), per_frame(C::BarriersBeforeWork),
        per_frame(C::SharedMemoryDispatches), per_frame(C::SharedMemoryClearedBytes) / 1e6,
        per_frame(C::SchedulerFlushes), per_frame(C::Barriers), per_frame(C::RenderingBegins),
        per_frame(C::BufferUploads), per_frame(C::RewrittenBuffersCopied),
        Ratio(Slot(w, C::BufferUploadsAhead), Slot(w, C::BufferUploads)),
        Ratio(Slot(w, C::ShaderLookupsRemembered), Slot(w, C::ShaderLookups)),
        Ratio(Slot(w, C::SmallBuffersInPlace), Slot(w, C::SmallBuffersBound)), FormatReport(w)));

    // Describes the frames of 25 ms and more on their own, beside the averages of the whole
    // window, so that what sets them apart can be seen. The test also guards the divisions by
    // window_slow.
    if (window_slow != 0) {
        Snapshot each = slow_sums;
        // Only the zone values in front of the counters are averaged here; the counters are
        // divided as floating point below. This is whole-number division, so a zone called 3 times
        // in 4 slow frames shows as x0.
        for (u32 i = 0; i < SnapshotCounters; ++i) {
            each[i] /= window_slow;
        }
        const double slow = static_cast<double>(window_slow);
        hooks.Info(fmt::format(
            "Perf: the {} frames over {:.0f} ms had {:.0f} draws and {:.0f} dispatches each "
            "(usual {:.0f} and {:.0f}), host GPU {:.1f} ms; each took | {}",
            window_slow, 25.0, static_cast<double>(Slot(slow_sums, C::Draws)) / slow,
            static_cast<double>(Slot(slow_sums, C::Dispatches)) / slow, per_frame(C::Draws),
            per_frame(C::Dispatches),
            static_cast<double>(Slot(slow_sums, C::GpuBusyNs)) / slow / 1e6, FormatReport(each)));
    }

    hooks.Info(fmt::format(
        "Perf: game threads made {:.0f} write and {:.0f} read faults per frame, {:.0f}% of the "
        "write faults on pages that faulted in the same or the previous frame and {:.0f}% on "
        "the page after one that did, {:.1f} dma syncs per frame, the texture cache's "
        "collection {:.1f} us a frame",
        per_frame(C::WriteFaults), per_frame(C::ReadFaults),
        Ratio(Slot(w, C::WriteFaultsRepeated), Slot(w, C::WriteFaults)),
        Ratio(Slot(w, C::WriteFaultsNextPage), Slot(w, C::WriteFaults)), per_frame(C::DmaSyncs),
        per_frame(C::CollectionNs) / 1e3));

    std::vector<ThreadTimes> times = hooks.TakeThreadTimes();
    // Ordered by the larger of a thread's two times, so one that mostly waited for copies back
    // ranks as high as one that mostly handled faults.
    std::stable_sort(times.begin(), times.end(), [](const ThreadTimes& a, const ThreadTimes& b) {
        return std::max(a.fault_ns, a.readback_ns) > std::max(b.fault_ns, b.readback_ns);
    });
    std::string threads;
    // At most the first four threads are named.
    for (std::size_t i = 0; i < std::min<std::size_t>(times.size(), 4); ++i) {
        if (i != 0) {
            threads += ", ";
        }
        fmt::format_to(std::back_inserter(threads), "{} {:.0f}% ({:.0f}% waiting for copies back)",
                       times[i].name, static_cast<double>(times[i].fault_ns) / 1e6 * 100.0 / t,
                       static_cast<double>(times[i].readback_ns) / 1e6 * 100.0 / t);
    }
    hooks.Info(fmt::format("Perf: threads that spent the most time in page faults: {}",
                           threads.empty() ? std::string{"none"} : threads));

    // The share of lookups kept over changed images is taken from all texture lookups, not from
    // the remembered ones. The missed shader lookups are a difference of unsigned sums, which
    // needs the remembered count to stay at or below the lookup count.
    hooks.Info(fmt::format(
        "Perf: {:.0f} descriptor sets bound per frame, {:.0f}% skipped as unchanged; {:.0f} "
        "texture lookups per frame, {:.0f}% remembered ({:.0f}% kept over images changed "
        "elsewhere); {:.0f} draws made as repeats of the one before ({:.0f} with their buffers "
        "bound anew, {:.0f} with buffers and textures, {:.0f} with another pipeline; {:.0f} "
        "shader stages kept bound, {:.0f} of them by equal descriptors; {:.0f} found by looking "
        "up the changed stages only; {:.0f} pushed no descriptors; of rebound stages {:.0f} "
        "buffers and {:.0f} texture sets kept); {:.0f} draws of no vertices, {:.0f} small far "
        "shadow casters, {:.0f} far cascade draws kept from the last pass and {:.0f} small "
        "reflection draws (of {:.0f}) and {:.0f} small rain occlusion map draws skipped per "
        "frame (of {:.0f} shadow atlas draws, {:.0f} in far cascades, {:.1f} cascades); {:.0f} "
        "shader lookups missed per frame, {:.0f} of them in programs comparing all their user "
        "data",
        per_frame(C::DescriptorSetsBound),
        Ratio(Slot(w, C::DescriptorSetsSkipped), Slot(w, C::DescriptorSetsBound)),
        per_frame(C::TextureLookups),
        Ratio(Slot(w, C::TextureLookupsRemembered), Slot(w, C::TextureLookups)),
        Ratio(Slot(w, C::RememberedBindingsKept), Slot(w, C::TextureLookups)),
        per_frame(C::RepeatDraws), per_frame(C::RepeatDrawsNewBuffers),
        per_frame(C::RepeatDrawsNewBuffersTextures), per_frame(C::RepeatDrawsNewPipeline),
        per_frame(C::StagesKeptBound), per_frame(C::StagesKeptByDescriptors),
        per_frame(C::StagesFoundByChangedLookup), per_frame(C::DrawsWithoutPush),
        per_frame(C::ReboundStagesBuffersKept), per_frame(C::ReboundStagesTexturesKept),
        per_frame(C::EmptyDraws), per_frame(C::FarShadowCastersSkipped),
        per_frame(C::FarCascadeDrawsKept), per_frame(C::SmallReflectionDrawsSkipped),
        per_frame(C::ReflectionDraws), per_frame(C::SmallRainDrawsSkipped),
        per_frame(C::ShadowAtlasDraws), per_frame(C::FarCascadeDraws),
        per_frame(C::ShadowCascades),
        static_cast<double>(Slot(w, C::ShaderLookups) - Slot(w, C::ShaderLookupsRemembered)) /
            frames,
        per_frame(C::ShaderMissesFullCompare)));

    hooks.Info(fmt::format(
        "Perf: {:.0f} CPU-modified buffers read per frame; not copied as rewritten: {:.0f} too "
        "big ({:.1f} MB), {:.0f} only partly modified, {:.0f} not modified lately, {:.0f} GPU "
        "modified, {:.0f} over the copy budget",
        per_frame(C::ModifiedBuffersRead), per_frame(C::NotCopiedTooBig),
        per_frame(C::NotCopiedTooBigBytes) * MiB, per_frame(C::NotCopiedPartlyModified),
        per_frame(C::NotCopiedNotLately), per_frame(C::NotCopiedGpuModified),
        per_frame(C::NotCopiedOverBudget)));

    hooks.Info(fmt::format(
        "Perf: {:.2f} MB of CPU-written memory uploaded per frame for use, {:.2f} MB of it for "
        "buffers the GPU writes and {:.2f} MB for texel buffers",
        per_frame(C::UploadedBytes) * MiB, per_frame(C::UploadedWrittenBytes) * MiB,
        per_frame(C::UploadedTexelBytes) * MiB));

    hooks.Info(fmt::format(
        "Perf: GPU thread page protection changes per frame: {:.0f} write protecting ({:.2f} "
        "MB), {:.0f} read protecting for readbacks ({:.2f} MB), {:.0f} unprotecting ({:.2f} MB); "
        "small buffers of CPU-modified memory: {:.0f} uploaded and protected, {:.0f} copied as "
        "rewritten ({:.0f} of them not the first use of their page in the frame), {:.0f} copied "
        "as an upload would have ended the render pass (and {:.0f} larger ones); {:.0f} stream "
        "copies, {:.0f} reused",
        per_frame(C::WriteProtects), per_frame(C::WriteProtectBytes) * MiB,
        per_frame(C::ReadProtects), per_frame(C::ReadProtectBytes) * MiB,
        per_frame(C::Unprotects), per_frame(C::UnprotectBytes) * MiB,
        per_frame(C::SmallBuffersUploaded), per_frame(C::SmallBuffersRewritten),
        per_frame(C::SmallBuffersRewrittenAgain), per_frame(C::SmallBuffersKeptInPass),
        per_frame(C::LargerBuffersKeptInPass), per_frame(C::StreamCopies),
        per_frame(C::StreamCopiesReused)));

    // Adds up the passes whose end has a counted cause. The loop walks the counters by number, so
    // it depends on their order: a counter inserted between these two names joins the sum.
    u64 ended = 0;
    for (u32 c = C::RenderingSwitches; c <= C::PassesEndedByColourBarriers; ++c) {
        ended += Slot(w, c);
    }
    // Passes begun beyond the counted ends are put down to copies, clears, dispatches and submits:
    // 500 begun and 460 ended over 10 frames give 4 per frame. The comparison keeps the unsigned
    // difference from wrapping when more ends than beginnings were counted.
    const u64 begun = Slot(w, C::RenderingBegins);
    hooks.Info(fmt::format(
        "Perf: render passes ended per frame: {:.0f} by new render targets, {:.0f} by buffer "
        "barriers, image barriers {:.0f} feedback, {:.0f} depth, {:.0f} colour ({:.0f} of them "
        "changing access only); {:.0f} by copies, clears, dispatches and submits",
        per_frame(C::RenderingSwitches), per_frame(C::PassesEndedByBufferBarriers),
        per_frame(C::PassesEndedByFeedbackBarriers), per_frame(C::PassesEndedByDepthBarriers),
        per_frame(C::PassesEndedByColourBarriers), per_frame(C::PassesEndedByAccessOnly),
        begun > ended ? static_cast<double>(begun - ended) / frames : 0.0));

    hooks.Info(fmt::format("Perf: host GPU the limit in {:.0f}% of frames (busy {:.0f}% of the "
                           "time)",
                           static_cast<double>(gpu_limited_frames) * 100.0 / frames,
                           gpu_state.Busy() * 100.0));
}

// Alternates the A/B variant from window to window, so neighbouring reports can be compared.
// Without a variant name from the hooks it changes nothing.
void FrameReport::AbStep() {
    const char* variant = hooks.AbSwitch();
    if (!variant) {
        return;
    }
    // Read and reset in one step, even when no line is written, so the next window's spin time
    // starts from 0 and no addition in between is lost.
    const u64 spun = globals.spin_time->exchange(0, std::memory_order_relaxed);
    // The flag still describes the window that has just ended; it is turned over only after the
    // line is written.
    const bool off = globals.ab_off_window->load(std::memory_order_relaxed);
    if (hooks.InfoEnabled()) {
        hooks.Info(fmt::format("A/B: the window above ran with {} {}, {} host pass runs, {:.2f} "
                               "ms spun a frame",
                               variant, off ? "off" : "on", Slot(window_sums, C::HostPassRuns),
                               window_frames == 0 ? 0.0
                                                  : static_cast<double>(spun) / 1e6 /
                                                        static_cast<double>(window_frames)));
    }
    globals.ab_off_window->store(!off, std::memory_order_relaxed);
}

// Empties what belongs to one window. The usual frame time, the warning count and the GPU-limit
// state are left alone, as they carry on across windows.
void FrameReport::ClearWindow() {
    window_frames = 0;
    window_slow = 0;
    window_worst = 0.0;
    window_sums.fill(0);
    slow_sums.fill(0);
}

namespace {

/// The report thread and its queue. The queue owns the thread: its destruction (at process
/// exit) stops the thread after the task under way and joins it; tasks still queued are
/// dropped.
class ReportQueue {
public:
    ReportQueue() : thread{[this] { Run(); }} {}
    ~ReportQueue() {
        {
            // Set under the lock so that the thread cannot miss it between testing its condition
            // and going to sleep, which would leave the join waiting forever.
            std::scoped_lock lock{mutex};
            stopping = true;
        }
        cv.notify_one();
        thread.join();
    }

    // Hands a task to the report thread without waiting for it to run. Tasks run one at a time in
    // the order they were posted; after the stop has begun a new one is dropped.
    void Post(UniqueFunction<void> task) {
        {
            std::scoped_lock lock{mutex};
            if (stopping) {
                return;
            }
            tasks.push_back(std::move(task));
        }
        cv.notify_one();
    }

private:
    // The thread's loop. A task must not let an exception out, because one that leaves a thread's
    // function ends the process.
    void Run() {
        SetCurrentThreadName("VantorEmberlin:PerfReports");
        Host::LowerCurrentThreadPriority();
        while (true) {
            // Declared inside the loop so that a finished task, and whatever it holds, is
            // destroyed before the thread sleeps again.
            UniqueFunction<void> task;
            {
                std::unique_lock lock{mutex};
                // The condition is tested before sleeping as well, so a task posted before the
                // thread got here is not missed.
                cv.wait(lock, [this] { return stopping || !tasks.empty(); });
                if (stopping) {
                    return;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Run with the lock released, so a slow report does not hold up a thread that is
            // posting.
            task();
        }
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<UniqueFunction<void>> tasks;
    bool stopping = false;
    std::thread thread; // last: starts once the members above exist
};

/// The per-thread CPU task: its first run only takes the readings.
void ReportThreadCpu() {
    // A plain static is enough: this function is only ever posted to the queue, whose single
    // thread runs its tasks one after another.
    static s64 previous = 0;
    const s64 now = NowNs();
    if (previous == 0) {
        (void)ReportProcessCpu(1.0);
    } else if (Log::IsEnabled(Log::Class::Render, Log::Level::Info)) {
        LOG_INFO(Render, "Perf: thread CPU time: {}",
                 ReportProcessCpu(static_cast<double>(now - previous) / 1e9));
    }
    previous = now;
}

// Connects FrameReport to the running process: the log, the quality control, the environment and
// the report queue.
class ProcessHooks final : public ReportHooks {
public:
    // The qualified name is needed, as the plain one would find this member and call itself. The
    // same goes for TakeThreadTimes below.
    void TakeSnapshot(Snapshot& out) override { Perf::TakeSnapshot(out); }
    bool InfoEnabled() const override {
        return Log::IsEnabled(Log::Class::Render, Log::Level::Info);
    }
    void Info(std::string line) override { LOG_INFO(Render, "{}", line); }
    void Warn(std::string line) override { LOG_WARNING(Render, "{}", line); }
    void SlowFrame(u64 frame_start_ns) override {
        // Loaded once into a local, so the pointer tested is the pointer called even if the sink
        // is replaced meanwhile.
        if (const SlowFrameSink sink = g_slow_frame_sink.load(std::memory_order_acquire)) {
            sink(frame_start_ns);
        }
    }
    void NoteFrame(bool gpu_limited, double gpu_share) override {
        AutoQuality::NoteFrame(gpu_limited, gpu_share);
    }
    // Posted instead of called, so the thread that flips does not spend its frame time on reading
    // and formatting the CPU times.
    void PostCpuReport() override { PostReport(&ReportThreadCpu); }
    const char* AbSwitch() const override { return Common::GetEnvSwitchText("VANTOR_AB"); }
    std::vector<ThreadTimes> TakeThreadTimes() override { return Perf::TakeThreadTimes(); }
};

} // namespace

// The queue and its thread come into being with the first task posted.
void PostReport(UniqueFunction<void> task) {
    static ReportQueue queue;
    queue.Post(std::move(task));
}

// Entry point for each flip. The report refers to the hooks, so they are declared first: they are
// built before it and outlive it. The report is not locked, so flips must come from one thread at
// a time.
void OnFlip() {
    static ProcessHooks hooks;
    static FrameReport report{hooks};
    report.OnFlip(NowNs());
}

} // namespace Common::Perf
