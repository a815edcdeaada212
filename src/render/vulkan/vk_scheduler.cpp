/*
 * Records GPU work into sessions of one main and, on demand, one upload command buffer, and turns
 * each Flush into a queue submission that signals the next tick of a timeline semaphore. Commands
 * reach the main buffer directly or through the recorder's ring, and every switch from ring to
 * direct recording drains the ring first to keep their order. Flush either submits on the calling
 * thread or puts a submit record in the ring, which closes, submits and reopens the session on the
 * recording thread. Work that must outlive GPU use is queued with the current tick and runs once
 * the GPU has reached it.
 */
#include "render/vulkan/vk_scheduler.h"

#include <chrono>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_instance.h"

namespace Render::Vk {

namespace {

// Every scheduler on one Vulkan queue submits under the same mutex.
std::mutex graphics_queue_mutex;
// Used when presentation has a queue of its own; a presentation scheduler that shares the graphics
// queue takes the graphics mutex.
std::mutex present_queue_mutex;

// Steady clock, so the difference of two readings cannot go negative when the system time is
// changed.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

constexpr u8 CheckpointCommandBufferStart = 1;

} // namespace

VkResult WaitDeviceIdle(VkDevice device) {
    // scoped_lock takes both mutexes with deadlock avoidance, so no lock order has to be kept
    // elsewhere. Neither mutex is recursive: a caller must not hold a queue mutex here.
    std::scoped_lock lock{graphics_queue_mutex, present_queue_mutex};
    return Dispatch().vkDeviceWaitIdle(device);
}

void SubmitInfo::AddWait(VkSemaphore semaphore, u64 tick) {
    ASSERT_MSG(num_wait_semas < MaxWaits, "Too many wait semaphores in one submission");
    wait_semas[num_wait_semas] = semaphore;
    // The increment comes with the second write, so a semaphore and its value share one index.
    wait_ticks[num_wait_semas++] = tick;
}

void SubmitInfo::AddSignal(VkSemaphore semaphore, u64 tick) {
    // With MaxSignals at 4, a third call finds a count of 2 and passes; a fourth finds 3 and
    // fails. Index 3 stays free for SubmitSessions.
    ASSERT_MSG(num_signal_semas < MaxSignals - 1, "Too many signal semaphores in one submission");
    signal_semas[num_signal_semas] = semaphore;
    signal_ticks[num_signal_semas++] = tick;
}

// The mutex follows the queue, not the role: two mutexes for one VkQueue would let two threads
// submit to it at once, which Vulkan forbids. The command pool is given the address of the master
// semaphore, which is declared, and so constructed, before it.
Scheduler::Scheduler(const Instance& instance_, bool presentation)
    : instance{instance_},
      queue{presentation ? instance_.GetPresentQueue() : instance_.GetGraphicsQueue()},
      queue_mutex{presentation && instance_.GetPresentQueue() != instance_.GetGraphicsQueue()
                      ? &present_queue_mutex
                      : &graphics_queue_mutex},
      presentation_queue{presentation ||
                         instance_.GetPresentQueue() == instance_.GetGraphicsQueue()},
      checkpoint_mode{instance_.Flags().gpu_checkpoints}, master_semaphore{instance_},
      command_pool{instance_, &master_semaphore},
      async_submit{Common::IsEnvSwitchOn("VANTOR_ASYNC_SUBMIT", true)} {
    // There is no session and no recorder yet, so this only begins the first command buffer. From
    // here on code may use sessions.back() without testing for an empty list.
    OpenSession(false);
    // Started in the body, when all members the thread reads are constructed.
    priority_runner = std::jthread([this](std::stop_token stop) { PriorityRunner(stop); });
    if (!presentation) {
        // Both callbacks capture this, so the destructor has to take them back before anything
        // else goes.
        DeferredFree::Get().SetTickQueries(
            [this] { return master_semaphore.CurrentTick(); },
            [this](u64 tick) { return master_semaphore.IsFree(tick); });
        tick_functions_registered = true;
    }
}

Scheduler::~Scheduler() {
    if (tick_functions_registered) {
        DeferredFree::Get().SetTickQueries({}, {});
    }
    // The recorder's thread submits through this object (SubmitFromRecorder reads `recorder`):
    // it is drained and joined before the pointer is cleared.
    if (recorder) {
        recorder->Stop();
    }
    recorder.reset();
    // The query pools go once the GPU has finished everything submitted.
    if (CurrentTick() > 1) {
        master_semaphore.Wait(CurrentTick() - 1);
    }
    DestroyQueryPools();
    priority_runner.request_stop();
    priority_cv.notify_all();
    if (priority_runner.joinable()) {
        // The runner may be inside a priority operation, which is finished first. Once it has
        // joined, the queue can be cleared without its lock.
        priority_runner.join();
    }
    // Queued operations are dropped without running. The open session's command buffers go
    // with the pool.
    deferred.clear();
    priority.clear();
}

// Calling it again does nothing. The recorder is given this scheduler and calls back into it from
// its thread.
void Scheduler::EnableRecordingThread() {
    if (recorder) {
        return;
    }
    recorder = std::make_unique<CommandRecorder>(this);
    // Batching needs room for at least two draws per command, and the extension's function must
    // have been loaded as well as the limit reported.
    const u32 limit = instance.GetMaxMultiDrawCount();
    if (limit >= 2) {
        if (Dispatch().vkCmdDrawMultiIndexedEXT) {
            recorder->SetDrawsPerMultiDraw(limit);
        } else {
            LOG_WARNING(Render_Vulkan, "vkCmdDrawMultiIndexedEXT not loaded, multi-draw off");
        }
    }
    // The open session began before the recorder existed, so OpenSession could not pass on its
    // command buffer.
    recorder->SetReplayTarget(sessions.back().main);
}

void Scheduler::DrainRecorder() {
    if (recorder) {
        recorder->Drain();
    }
}

// Draining first puts the caller's commands after everything still in the ring. Direct mode then
// sends later sink commands to this same buffer until ClearDirectMode; without it they could be
// replayed after commands recorded later.
VkCommandBuffer Scheduler::CommandBuffer() {
    DrainRecorder();
    CountDirect();
    direct_mode = true;
    // The caller can bind anything on the raw command buffer, so remembered bindings may no longer
    // hold.
    dynamic_state.ForgetBindings();
    return sessions.back().main;
}

// The upload buffer runs before the whole main buffer of its session: a copy recorded here after a
// draw still executes ahead of that draw.
VkCommandBuffer Scheduler::UploadCommandBuffer() {
    // The recording thread may be opening the next session: let it finish first.
    DrainRecorder();
    return UploadCommandBufferForReplay();
}

VkCommandBuffer Scheduler::UploadCommandBufferForReplay() {
    auto& session = sessions.back();
    // Begun on first use, so a session without uploads submits just its main buffer.
    if (!session.upload) {
        session.upload = command_pool.Commit();
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
        Check(Dispatch().vkBeginCommandBuffer(session.upload, &begin),
              "Failed to begin upload command buffer");
        // Commands of earlier submissions on this queue may have written the memory that is copied
        // here. This makes their writes available to the copies and holds the copies back until
        // they finish; CloseSession records the counterpart.
        const VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr,
                                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                       VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                                       VK_ACCESS_2_TRANSFER_READ_BIT |
                                           VK_ACCESS_2_TRANSFER_WRITE_BIT};
        const VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 1, &barrier};
        Dispatch().vkCmdPipelineBarrier2(session.upload, &dep);
    }
    return session.upload;
}

void Scheduler::OpenSession(bool keep_dynamic_state) {
    // Skipped in the constructor and after SubmitSessions, which leaves the list empty. Otherwise
    // the old session is closed but stays in the list, and the next submission carries both in
    // order.
    if (!sessions.empty()) {
        EndRendering();
        DrainRecorder();
        CloseSession();
    }
    sessions.push_back({});
    ++session_counter;
    // Taken after push_back, which may move the vector's elements and would leave an older
    // reference dangling.
    auto& session = sessions.back();
    session.main = command_pool.Commit();
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    Check(Dispatch().vkBeginCommandBuffer(session.main, &begin),
          "Failed to begin command buffer");
    // Records that follow a submit record in the ring must be replayed into the new command
    // buffer, not the one just submitted.
    if (recorder) {
        recorder->SetReplayTarget(session.main);
    }
    OpenSessionProfiling(session);
    if (checkpoint_mode) {
        const u64 marker =
            MakeCheckpoint(CheckpointCommandBufferStart, session_counter, session_counter, 0);
        // The marker is a number carried in a pointer; Vulkan hands it back as it is and does not
        // read through it.
        Dispatch().vkCmdSetCheckpointNV(session.main, reinterpret_cast<void*>(marker));
    }
    // A new command buffer inherits no state, so all of it must be set again. On the recording
    // thread this is skipped: Flush has already invalidated the state when it queued the submit
    // record, and the recording side may be using it by now.
    if (!keep_dynamic_state) {
        dynamic_state.Invalidate();
    }
}

// Expects the rendering to have been ended and its end command to be in the main buffer already,
// since a command buffer cannot be ended inside a rendering.
void Scheduler::CloseSession() {
    auto& session = sessions.back();
    auto& d = Dispatch();
    if (session.upload) {
        // Makes the copies visible to the main buffer, which SubmitSessions places right after
        // this one in the same submission.
        const VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr,
                                       VK_PIPELINE_STAGE_2_COPY_BIT,
                                       VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};
        const VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 1, &barrier};
        d.vkCmdPipelineBarrier2(session.upload, &dep);
        Check(d.vkEndCommandBuffer(session.upload), "Failed to end upload command buffer");
    }
    // Pair n owns queries 2n and 2n + 1, and the end time goes to the second: pair 3 writes query
    // 7. A negative pair means the session is not timed.
    if (session.timing_pair >= 0) {
        d.vkCmdWriteTimestamp(session.main, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timing_pool,
                              static_cast<u32>(session.timing_pair) * 2 + 1);
    }
    Check(d.vkEndCommandBuffer(session.main), "Failed to end command buffer");
}

void Scheduler::SetCheckpoint(u8 kind, u64 value, u64 counts) {
    if (!checkpoint_mode) {
        return;
    }
    // Built before the drain, which is fine for session_counter: in checkpoint mode Flush puts no
    // submit record in the ring, so draining opens no session.
    const u64 marker = MakeCheckpoint(kind, session_counter, value, counts);
    // Straight into the command buffer, after everything recorded before it.
    DrainRecorder();
    CountDirect();
    // Unlike in CommandBuffer, the bindings are kept, as a checkpoint binds nothing.
    direct_mode = true;
    Dispatch().vkCmdSetCheckpointNV(sessions.back().main, reinterpret_cast<void*>(marker));
}

CommandSink Scheduler::Sink() {
    if (recorder && !direct_mode) {
        return {recorder.get(), VK_NULL_HANDLE, this};
    }
    // Here sessions.back() can be read: either there is no recording thread, or direct mode was
    // set after a drain and no submit record is replacing the session.
    return {nullptr, sessions.back().main, this};
}

namespace {

// Serves all the routes of BeginRendering: replayed from the ring or a command list, or called on
// the spot. It works from the payload alone and reads no scheduler state, which may have moved on
// by the time of replay.
void ReplayBeginRendering(const void* payload, VkCommandBuffer* target) {
    const auto& state = *static_cast<const RenderState*>(payload);
    std::array<VkRenderingAttachmentInfo, 8> colour{};
    // Bounded by the size of the local array.
    const u32 count = std::min<u32>(state.colour_count, 8);
    for (u32 i = 0; i < count; ++i) {
        const auto& entry = state.colour[i];
        auto& a = colour[i];
        a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        a.imageView = reinterpret_cast<VkImageView>(entry.view);
        a.imageLayout = static_cast<VkImageLayout>(entry.layout);
        a.loadOp = entry.clear_on_load ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Copied as raw bytes, because the attachment's format decides whether the clear value is
        // read as floats or integers.
        std::memcpy(&a.clearValue, entry.clear, sizeof(entry.clear));
    }
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = reinterpret_cast<VkImageView>(state.depth_view);
    depth.imageLayout = static_cast<VkImageLayout>(state.depth_layout);
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Copied before the load operations are set: depth and stencil share view, layout and store
    // operation, but each can be cleared or loaded by itself.
    VkRenderingAttachmentInfo stencil = depth;
    depth.loadOp = state.clear_depth ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.clearValue.depthStencil = {state.depth_clear, 0};
    stencil.loadOp = state.clear_stencil ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    stencil.clearValue.depthStencil = {0.0f, state.stencil_clear};
    const VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO,
                               nullptr,
                               0,
                               {{0, 0}, {state.width, state.height}},
                               state.layers,
                               0,
                               count,
                               colour.data(),
                               state.has_depth ? &depth : nullptr,
                               state.has_stencil ? &stencil : nullptr};
    Dispatch().vkCmdBeginRendering(*target, &info);
}

} // namespace

void Scheduler::BeginRendering(const RenderState& state) {
    if (rendering && render_state == state) {
        return;
    }
    // Must come before render_state is replaced and rendering is set: it ends the rendering that
    // is open under the old state.
    EndRendering();
    rendering = true;
    ++rendering_count;
    render_state = state;
    CountSpan(SpanCounter::RenderingBegins);
    // A command list current on this thread takes precedence over the ring and over direct
    // recording. With neither a list nor a usable ring, the command goes into the main buffer at
    // once.
    if (recorder && !direct_mode && !CommandList::Current()) {
        recorder->Write(&ReplayBeginRendering, render_state);
    } else if (CommandList* list = CommandList::Current()) {
        std::memcpy(list->Begin(&ReplayBeginRendering, sizeof(RenderState)), &render_state,
                    sizeof(RenderState));
    } else {
        DrainRecorder();
        direct_mode = true;
        VkCommandBuffer cmd = sessions.back().main;
        ReplayBeginRendering(&render_state, &cmd);
    }
    // Both routes begin the open guest occlusion query in the new rendering, at its first draw.
    occlusion_begin_pending = occlusion_active;
}

void Scheduler::EndRendering() {
    if (!rendering) {
        return;
    }
    // Vulkan requires a query begun inside a rendering to end inside the same one, so this
    // precedes the end command.
    EndOcclusionInRendering();
    occlusion_begin_pending = false;
    rendering = false;
    CountSpan(SpanCounter::RenderingEnds);
    Sink().Emit([](VkCommandBuffer cmd) { Dispatch().vkCmdEndRendering(cmd); });
    RefillOcclusionWindow();
}

DynamicStateCaps Scheduler::GetDynamicStateCaps() const {
    return {instance.GetFeatures().depthBounds == VK_TRUE,
            instance.HasDynamicColourWriteMask(), false};
}

// Either hook may be empty, and Flush then skips it. On a synchronous Flush the pre-submit hook
// runs with the queue mutex held, so it must not call Flush or lock that mutex. It may record
// commands and add semaphores to the submission.
void Scheduler::InstallHooks(PreSubmitHook pre_submit, SyncSubmitTest sync_test) {
    pre_submit_hook = std::move(pre_submit);
    sync_submit_test = std::move(sync_test);
}

// Takes the asynchronous route only when the ring can carry the whole submission: the submit
// record holds just a tick, so semaphores or a fence force the synchronous one. Both routes leave
// a new session to follow and then run completed operations.
void Scheduler::Flush(SubmitInfo& info) {
    // Work profiling and checkpoints keep the session records with the recording thread: they
    // submit here.
    bool async = recorder && async_submit && !direct_mode && !checkpoint_mode && !work_profiling &&
                 info.Empty();
    if (async && sync_submit_test && sync_submit_test()) {
        async = false;
    }
    std::unique_lock<std::mutex> queue_lock;
    if (!async) {
        // Before the lock, not after: the ring may hold a submit record, and SubmitFromRecorder
        // takes the same mutex, so draining with it held would deadlock.
        DrainRecorder();
        queue_lock = std::unique_lock{*queue_mutex};
    }
    // Taken after earlier submit records have run, or queued behind them, so ticks reach the queue
    // in rising order as a timeline semaphore demands.
    const u64 tick = master_semaphore.NextTick();
    draws_since_flush = 0;
    if (pre_submit_hook) {
        pre_submit_hook(info);
    }
    if (async && (direct_mode || !info.Empty())) {
        // The hook recorded directly or brought semaphores: submit on this thread.
        async = false;
        DrainRecorder();
        queue_lock = std::unique_lock{*queue_mutex};
    }
    if (async) {
        // The end command enters the ring ahead of the submit record, so the recording thread
        // finds the rendering ended when it closes the session.
        EndRendering();
        dynamic_state.Invalidate();
        struct SubmitRecord {
            Scheduler* scheduler;
            u64 tick;
        };
        recorder->Write(
            [](const void* payload, VkCommandBuffer*) {
                const auto* record = static_cast<const SubmitRecord*>(payload);
                record->scheduler->SubmitFromRecorder(record->tick);
            },
            SubmitRecord{this, tick});
        recorder->Publish();
        // A plain load and store suffice with a single writing thread. The release pairs with the
        // acquire in CommandBufferSerial.
        command_buffer_serial.store(command_buffer_serial.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_release);
        RunCompletedOperations();
        return;
    }
    if (!sessions.empty()) {
        EndRendering();
        // This drain runs under the queue mutex. The earlier drain has already flushed out any
        // submit record, so what is left does not need that lock.
        DrainRecorder();
        CloseSession();
    }
    SubmitSessions(info, tick);
    OpenSession(false);
    command_buffer_serial.store(command_buffer_serial.load(std::memory_order_relaxed) + 1,
                                std::memory_order_release);
    // Operations run with no lock held: one that flushes must not find the queue locked.
    queue_lock.unlock();
    RunCompletedOperations();
}

// Runs as a ring record, so it must not drain the ring: the thread would wait for itself.
// SubmitSessions empties the list, which makes OpenSession skip its own drain.
void Scheduler::SubmitFromRecorder(u64 tick) {
    std::scoped_lock lock{*queue_mutex};
    CloseSession();
    SubmitInfo info;
    SubmitSessions(info, tick);
    OpenSession(true);
}

// The caller holds the queue mutex and has closed all sessions. The master signal is added to info
// itself, so each submission needs a fresh SubmitInfo.
void Scheduler::SubmitSessions(SubmitInfo& info, u64 tick) {
    std::vector<VkCommandBuffer> buffers;
    buffers.reserve(sessions.size() * 2);
    for (auto& session : sessions) {
        if (session.upload) {
            buffers.push_back(session.upload);
        }
        buffers.push_back(session.main);
        // The session's records are handed over under this tick before clear() discards them.
        HandOverMeasurements(session, tick);
    }
    sessions.clear();
    ASSERT_MSG(info.num_wait_semas <= SubmitInfo::MaxWaits, "{} waits in one submission",
               info.num_wait_semas);
    ASSERT_MSG(info.num_signal_semas < SubmitInfo::MaxSignals, "{} signals in one submission",
               info.num_signal_semas);
    // With two signals from the caller, the master semaphore goes to index 2 and the count becomes
    // 3.
    info.signal_semas[info.num_signal_semas] = master_semaphore.Handle();
    info.signal_ticks[info.num_signal_semas++] = tick;
    // One stage per wait: every wait holds back all commands.
    static constexpr std::array<VkPipelineStageFlags, SubmitInfo::MaxWaits> wait_stages{
        VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
        VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
    const VkTimelineSemaphoreSubmitInfo timeline{
        VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, info.num_wait_semas,
        info.wait_ticks.data(), info.num_signal_semas, info.signal_ticks.data()};
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO,
                              &timeline,
                              info.num_wait_semas,
                              info.wait_semas.data(),
                              wait_stages.data(),
                              static_cast<u32>(buffers.size()),
                              buffers.data(),
                              info.num_signal_semas,
                              info.signal_semas.data()};
    const u64 start = NowNs();
    const VkResult r = Dispatch().vkQueueSubmit(queue, 1, &submit, info.fence);
    const u64 took = NowNs() - start;
    // The limit is 50 ms in nanoseconds; a call of 73,400,000 ns is logged as 73 ms.
    if (took >= 50000000) {
        LOG_WARNING(Render_Vulkan, "Slow submit: the driver took {} ms", took / 1000000);
    }
    // Handled ahead of the general check, so the device-lost report is made before the assertion.
    if (r == VK_ERROR_DEVICE_LOST) {
        ReportDeviceLost();
        ASSERT_MSG(false, "Device lost during submit");
    }
    // A refused submission never signals its tick: every later wait would hang.
    Check(r, "Failed to submit to the queue");
    master_semaphore.Refresh();
    CollectGpuTimes();
    FitGpuCost();
    CollectGpuSpans();
    CollectWorkTimes();
}

// Waiting for the current tick would hang without a submission. With 8 current, Wait(8) flushes
// first, while Wait(5) goes straight to the test. After an asynchronous Flush the tick may still
// be in the ring; a timeline semaphore may be waited on before its signal is submitted.
void Scheduler::Wait(u64 tick) {
    ASSERT_MSG(tick <= CurrentTick(), "Wait for tick {} past the current tick {}", tick,
               CurrentTick());
    if (tick >= CurrentTick()) {
        Flush();
    }
    if (GpuTick() >= tick) {
        return;
    }
    master_semaphore.Wait(tick);
}

void Scheduler::DeferDelete(Operation operation) {
    // The tick is read under the lock, so entries are queued in rising tick order, on which
    // RunCompletedOperations relies when it stops at the first unfinished one.
    std::scoped_lock lock{deferred_mutex};
    deferred.push_back({std::move(operation), CurrentTick()});
    deferred_pending.store(deferred.size(), std::memory_order_release);
}

void Scheduler::RunCompletedOperations() {
    // Spares the lock and the semaphore query when nothing is queued, as this runs at every Flush.
    if (deferred_pending.load(std::memory_order_acquire) == 0) {
        return;
    }
    // One thread runs operations at a time, so they run in the order queued; they run with no
    // lock held and may queue more or flush. A caller that finds another thread (or itself,
    // from inside an operation) running leaves the work to it.
    if (running_deferred.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // Repeats until a pass finds nothing ready, since an operation may queue more or flush while
    // it runs.
    while (true) {
        std::vector<Operation> ready;
        {
            std::scoped_lock lock{deferred_mutex};
            if (!deferred.empty()) {
                master_semaphore.Refresh();
                const u64 gpu = GpuTick();
                // With the GPU at 7 and queued ticks 5, 7, 7 and 8, the first three are taken and
                // 8 stays.
                while (!deferred.empty() && deferred.front().tick <= gpu) {
                    ready.push_back(std::move(deferred.front().operation));
                    deferred.pop_front();
                }
            }
            deferred_pending.store(deferred.size(), std::memory_order_release);
        }
        if (ready.empty()) {
            break;
        }
        // Outside the lock, because an operation that calls DeferDelete takes deferred_mutex
        // itself.
        for (auto& operation : ready) {
            operation();
        }
    }
    running_deferred.store(false, std::memory_order_release);
}

void Scheduler::DeferPriorityOperation(Operation operation) {
    {
        std::scoped_lock lock{priority_mutex};
        priority.push_back({std::move(operation), CurrentTick()});
    }
    priority_cv.notify_one();
}

// Handles one entry at a time in queue order, so an entry whose tick is late holds back those
// behind it. Operations run on this thread and must not assume the renderer's.
void Scheduler::PriorityRunner(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        Deferred entry;
        {
            std::unique_lock lock{priority_mutex};
            // False means that a stop was requested with the queue empty.
            if (!priority_cv.wait(lock, stop, [this] { return !priority.empty(); })) {
                return;
            }
            // Moved out so that the wait and the operation run without the lock and other threads
            // can go on queuing.
            entry = std::move(priority.front());
            priority.pop_front();
        }
        // In slices, so that a stop is seen even when the tick is never submitted.
        while (!master_semaphore.WaitFor(entry.tick, 10000000)) {
            if (stop.stop_requested()) {
                return;
            }
        }
        // A stop may arrive just as the tick is reached; the entry is then dropped like those
        // still queued.
        if (stop.stop_requested()) {
            return;
        }
        entry.operation();
    }
}

} // namespace Render::Vk
