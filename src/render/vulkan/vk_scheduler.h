#pragma once

#include <atomic>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "common/perf_counters.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_resource_pool.h"
#include "render/vulkan/vk_scheduler_report.h"
#include "render/vulkan/vk_semaphore.h"

namespace Render::Vk {

class Instance;

/// What a caller adds to a submission: semaphores to wait for and to signal, with their
/// timeline values, and a fence. The submission adds the master semaphore as one more signal.
struct SubmitInfo {
    static constexpr u32 MaxWaits = 4;
    static constexpr u32 MaxSignals = 4;

    std::array<VkSemaphore, MaxWaits> wait_semas{};
    std::array<u64, MaxWaits> wait_ticks{};
    std::array<VkSemaphore, MaxSignals> signal_semas{};
    std::array<u64, MaxSignals> signal_ticks{};
    VkFence fence = VK_NULL_HANDLE;
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;

    void AddWait(VkSemaphore semaphore, u64 tick);
    /// At most MaxSignals - 1: the master semaphore takes the last place.
    void AddSignal(VkSemaphore semaphore, u64 tick);
    bool Empty() const { return num_wait_semas == 0 && num_signal_semas == 0 && !fence; }
};

/// Records the renderer's work into sessions of command buffers, submits each session with
/// the next tick of its master semaphore and runs work that must wait for the GPU.
class Scheduler {
public:
    using Operation = Common::UniqueFunction<void>;
    using PreSubmitHook = Common::UniqueFunction<void, SubmitInfo&>;
    using SyncSubmitTest = Common::UniqueFunction<bool>;

    /// `presentation`: a scheduler of the presenter on the presentation queue.
    Scheduler(const Instance& instance, bool presentation = false);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    /// Starts the recording thread once; commands then go through its ring.
    void EnableRecordingThread();
    CommandRecorder* Recorder() const { return recorder.get(); }

    /// The current session's main command buffer for direct recording (sets direct mode).
    VkCommandBuffer CommandBuffer();
    /// The current session's upload command buffer, submitted ahead of the main one.
    VkCommandBuffer UploadCommandBuffer();
    /// The same, for a record being replayed (on the recording thread, which needs no wait).
    VkCommandBuffer UploadCommandBufferForReplay();

    /// Submits the current session with a new tick and opens the next one.
    void Flush(SubmitInfo& info);
    void Flush() {
        SubmitInfo info;
        Flush(info);
    }
    /// Returns when the GPU has reached tick, submitting first when it is the current one.
    void Wait(u64 tick);

    /// Runs the deferred operations whose tick the GPU has reached, in the order queued.
    void RunCompletedOperations();
    /// Runs the operation once the GPU has passed the current tick.
    void DeferDelete(Operation operation);
    /// Runs the operation on the runner thread once the GPU has passed the current tick.
    void DeferPriorityOperation(Operation operation);

    u64 CurrentTick() const { return master_semaphore.CurrentTick(); }
    u64 GpuTick() const { return master_semaphore.KnownGpuTick(); }
    Semaphore& GetMasterSemaphore() { return master_semaphore; }
    /// The lock of the queue this scheduler submits on (shared with the queue's other users);
    /// held around a present on that queue.
    std::mutex& QueueMutex() const { return *queue_mutex; }
    const Instance& GetInstance() const { return instance; }

    /// The rasterizer's hooks: run at every Flush before submitting; force a synchronous
    /// Flush when it answers true.
    void InstallHooks(PreSubmitHook pre_submit, SyncSubmitTest sync_test);

    bool IsDirectMode() const { return direct_mode; }
    /// Lets records go through the ring again (the rasterizer, at each draw).
    void ClearDirectMode() { direct_mode = false; }
    u32& DrawsSinceFlush() { return draws_since_flush; }
    u64 SessionCount() const { return session_counter; }
    /// The count of command buffers begun as the recording side sees it: raised by every
    /// Flush, also while the recording thread has yet to open the new session.
    /// Any thread (draw workers compare it without a lock).
    u64 CommandBufferSerial() const {
        return command_buffer_serial.load(std::memory_order_acquire);
    }

    /// Records a diagnostic checkpoint directly into the current command buffer, after what
    /// the recording thread still holds (in checkpoint mode only).
    void SetCheckpoint(u8 kind, u64 value, u64 counts = 0);

    /// Sets up GPU timing: a timestamp pair around every command buffer, the frame spans and,
    /// with VANTOR_GPU_PROFILE, a pair around every draw and dispatch. Called once.
    void MeasureGpuTime();
    /// Opens a timed span of a draw or dispatch in the current command buffer.
    void BeginGpuTimestamp();
    /// Closes the open span and labels it with the checkpoint kind and shader identifier.
    void EndGpuTimestamp(u8 kind, u64 value);
    /// Counts an event on the command stream for the next timed span (work profiling only).
    void CountSpan(SpanCounter counter, u32 n = 1) {
        if (work_profiling) {
            span_counters[static_cast<u32>(counter)] += n;
        }
    }
    /// Counts a barrier's images, layout changes and full waits for the next timed span.
    void CountBarrier(const VkDependencyInfo& info);
    bool IsWorkProfiling() const { return work_profiling; }
    /// Tests: the labels of the timed spans not yet read back, oldest first.
    std::vector<SpanLabel> PendingSpanLabels() const {
        std::vector<SpanLabel> labels;
        for (const WorkEntry& entry : work_queue) {
            labels.insert(labels.end(), entry.labels.begin(), entry.labels.end());
        }
        for (const Session& session : sessions) {
            labels.insert(labels.end(), session.span_labels.begin(), session.span_labels.end());
        }
        return labels;
    }
    /// Diagnostic checkpoints are recorded (the device's GPU diagnostics).
    bool HasCheckpoints() const { return checkpoint_mode; }
    bool HasGpuTiming() const { return timing_pool != VK_NULL_HANDLE; }
    u64 UntimedCommands() const { return untimed_commands; }

    /// The queries of one guest occlusion query: one per rendering it spanned.
    struct OcclusionQueries {
        VkQueryPool pool = VK_NULL_HANDLE;
        std::vector<u32> indices;
        bool incomplete = false;
    };
    static constexpr u32 OcclusionPoolSize = 2048;
    static constexpr u32 OcclusionResetGroup = 64;
    void BeginOcclusionQuery();
    OcclusionQueries EndOcclusionQuery();
    /// Begins a query in the rendering just begun while a guest query is open.
    void BeginOcclusionInRendering();
    /// Before a draw command, its pipeline bound: begins the query of an open guest query in
    /// this rendering if none is begun yet. The device's begin takes the bound draw state, so
    /// a rendering's query begins at its first draw, never before a pipeline is bound.
    void BeginPendingOcclusion() {
        if (occlusion_begin_pending) {
            occlusion_begin_pending = false;
            BeginOcclusionInRendering();
        }
    }

    /// A timestamp pair around a pass of the presenter on its own command buffer: the slot,
    /// or NoFrameSlot when there is none to take.
    static constexpr u32 NoFrameSlot = 0xFFFFFFFF;
    u32 BeginFrameTimestamp(VkCommandBuffer cmd);
    /// Kind 0 is the upscaler's evaluation, 1 the composite and post pass.
    void EndFrameTimestamp(VkCommandBuffer cmd, u32 slot, u32 kind);

    /// Where the memory report reads the caches and pools it cannot see itself.
    void SetMemoryReportSources(MemoryReportSources sources);

    /// Where commands go now: the ring while it is in use, else the main command buffer.
    CommandSink Sink();

    /// Opens a dynamic rendering with these attachments unless the same one is open.
    void BeginRendering(const RenderState& state);
    /// Ends the dynamic rendering in progress, if any (by the sink rule).
    void EndRendering();
    bool IsRendering() const { return rendering; }
    const RenderState& GetRenderState() const { return render_state; }
    u64 RenderingCount() const { return rendering_count; }

    DynamicState& GetDynamicState() { return dynamic_state; }
    /// What the device lets the dynamic state write.
    DynamicStateCaps GetDynamicStateCaps() const;

private:
    friend class CommandRecorder;

    static constexpr u32 CountedWork = 6;
    using WorkCounts = std::array<s64, CountedWork>;

    struct Session {
        VkCommandBuffer upload = VK_NULL_HANDLE;
        VkCommandBuffer main = VK_NULL_HANDLE;
        // Measurements handed over at submission.
        s32 timing_pair = -1;
        WorkCounts snapshot{};
        std::thread::id recording_thread;
        s32 work_slot = -1;
        u32 queries_used = 0;
        bool span_open = false;
        u32 span_first_query = 0;
        std::vector<SpanLabel> span_labels;
        std::vector<SpanCounters> span_counter_list;
        SpanCounters pending_span_counters{};
        u64 frame_number = 0;
    };
    struct TimingEntry {
        u64 tick;
        u32 pair;
        WorkCounts deltas;
        bool valid;
    };
    struct WorkEntry {
        u64 tick;
        u32 slot;
        u32 queries_used;
        std::vector<SpanLabel> labels;
        u64 frame_number;
        std::vector<SpanCounters> counters;
    };
    struct FrameSpan {
        u64 tick;
        u32 slot;
        u32 kind;
    };
    struct Deferred {
        Operation operation;
        u64 tick;
    };

    void OpenSession(bool keep_dynamic_state);
    void CloseSession();
    void SubmitSessions(SubmitInfo& info, u64 tick);
    void DrainRecorder();
    /// The ring's submit record: close, submit and reopen on the recording thread.
    void SubmitFromRecorder(u64 tick);
    void PriorityRunner(std::stop_token stop);

    static WorkCounts SumWorkCounters();
    void OpenSessionProfiling(Session& session);
    void HandOverMeasurements(Session& session, u64 tick);
    void CountDirect() { CountSpan(SpanCounter::DirectCommands); }
    void EndOcclusionInRendering();
    void RefillOcclusionWindow();
    void DestroyQueryPools();
    /// A query pair's two timestamps, masked; false when they are not both available.
    bool ReadTimestampPair(VkQueryPool pool, u32 first, u64& start, u64& end) const;
    // The reports run after every submission, in this order.
    void CollectGpuTimes();
    void FitGpuCost();
    void CollectGpuSpans();
    void CollectWorkTimes();

    const Instance& instance;
    VkQueue queue;
    std::mutex* queue_mutex;
    bool presentation_queue;
    bool checkpoint_mode;
    /// The main scheduler's ticks gate the deferred free's releases.
    bool tick_functions_registered = false;
    Semaphore master_semaphore;
    CommandPool command_pool;
    PreSubmitHook pre_submit_hook;
    SyncSubmitTest sync_submit_test;
    bool async_submit;
    std::vector<Session> sessions;
    u64 session_counter = 0;
    /// Advanced by the submitting thread only.
    std::atomic<u64> command_buffer_serial = 1;

    std::mutex deferred_mutex;
    std::deque<Deferred> deferred;
    std::atomic<std::size_t> deferred_pending{0};
    std::atomic<bool> running_deferred{false};

    std::mutex priority_mutex;
    std::condition_variable_any priority_cv;
    std::deque<Deferred> priority;

    bool rendering = false;
    RenderState render_state{};
    u64 rendering_count = 0;
    DynamicState dynamic_state;
    u32 draws_since_flush = 0;
    std::unique_ptr<CommandRecorder> recorder;
    bool direct_mode = false;

    // GPU timing.
    double timestamp_period = 1.0;
    u64 timestamp_mask = ~0ull;
    VkQueryPool timing_pool = VK_NULL_HANDLE;
    u8 next_timing_pair = 0;
    std::deque<TimingEntry> timing_queue;
    std::mutex frame_span_mutex;
    VkQueryPool frame_span_pool = VK_NULL_HANDLE;
    u32 next_frame_span_slot = 0;
    std::deque<FrameSpan> frame_span_queue;
    bool work_profiling = false;
    bool one_frame_in_500 = false;
    VkQueryPool work_pool = VK_NULL_HANDLE;
    std::vector<u32> free_work_slots;
    std::deque<WorkEntry> work_queue;
    SpanCounters span_counters{};
    u64 untimed_commands = 0;
    VkQueryPool occlusion_pool = VK_NULL_HANDLE;
    u32 occlusion_reset_position = 0;
    u32 occlusion_begun = 0;
    bool occlusion_active = false;
    bool occlusion_begin_pending = false;
    bool occlusion_running = false;
    bool occlusion_incomplete = false;
    std::vector<u32> occlusion_indices;

    // Report state; the buffer figures read the process-wide tally until a caller sets them.
    MemoryReportSources memory_sources{.buffers = [] { return DescribeGpuMemoryUse(); }};
    s64 recorder_report_time = 0;
    u64 recorder_report_frames = 0;
    s64 memory_report_time = 0;
    GpuCostFit fit;
    s64 fit_report_time = 0;
    u64 last_gpu_end = 0;
    std::array<double, 2> span_sums{};
    std::array<u64, 2> span_counts{};
    s64 span_report_time = 0;
    u64 span_report_frames = 0;
    WorkStatistics work_statistics;
    u64 frames_seen = 0;
    u64 last_frame_number = ~0ull;
    s64 work_report_time = 0;
    u64 work_report_frames = 0;

    std::jthread priority_runner;
};

/// vkDeviceWaitIdle under every queue's submission lock: the wait uses all of the device's
/// queues, on which no other thread may submit or present meanwhile.
VkResult WaitDeviceIdle(VkDevice device);

} // namespace Render::Vk
