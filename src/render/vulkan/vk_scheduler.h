#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "common/types.h"
#include "common/unique_function.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_resource_pool.h"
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
    const Instance& GetInstance() const { return instance; }

    /// The rasterizer's hooks: run at every Flush before submitting; force a synchronous
    /// Flush when it answers true.
    void InstallHooks(PreSubmitHook pre_submit, SyncSubmitTest sync_test);

    bool IsDirectMode() const { return direct_mode; }
    /// Lets records go through the ring again (the rasterizer, at each draw).
    void ClearDirectMode() { direct_mode = false; }
    u32& DrawsSinceFlush() { return draws_since_flush; }
    u64 SessionCount() const { return session_counter; }

    /// Records a diagnostic checkpoint into the current command buffer.
    void SetCheckpoint(u8 kind, u64 value, u64 counts = 0);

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

    struct Session {
        VkCommandBuffer upload = VK_NULL_HANDLE;
        VkCommandBuffer main = VK_NULL_HANDLE;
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

    const Instance& instance;
    VkQueue queue;
    std::mutex* queue_mutex;
    bool presentation_queue;
    bool checkpoint_mode;
    Semaphore master_semaphore;
    CommandPool command_pool;
    PreSubmitHook pre_submit_hook;
    SyncSubmitTest sync_submit_test;
    bool async_submit;
    std::vector<Session> sessions;
    u64 session_counter = 0;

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
    std::jthread priority_runner;
};

} // namespace Render::Vk
