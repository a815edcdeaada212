/*
 * Takes in command buffers and closures from other threads and runs them on one GPU thread, from
 * start to shutdown. A submission is checked, copied if configured, made into a resumable task and
 * pushed on its queue; Process then visits the queues in turn and resumes the front task of each
 * until it is done. The counts num_submits and num_commands keep that loop going, and when both
 * reach zero EndBatch closes the batch, retires finished frames and signals idle. submit_mutex
 * guards the closure FIFOs and the queue count, each queue's mutex its task list, and
 * dispatch_mutex the bound renderer. WaitOrLetGo lets a game thread wait for this progress with a
 * limit.
 */
#include <chrono>
#include <cstring>
#include <emmintrin.h>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/log_limited.h"

namespace AmdGpu {

namespace {

// The switch is read on the first call and kept, so DispatchCommand follows one policy for the
// life of the process.
bool CommandsInOrder() {
    static const bool in_order = Common::IsEnvSwitchOn("VANTOR_COMMANDS_IN_ORDER", true);
    return in_order;
}

} // Anonymous namespace

// With a null hooks_ the reference binds to the object's own default_hooks, so hook calls need no
// null test. Hooks that are passed in must outlive this object.
Liverpool::Liverpool(GuestMemory& memory_, const LiverpoolConfig& config_,
                     Platform::IrqController& irq_, GpuHooks* hooks_)
    : memory{memory_}, config{config_}, irq{irq_}, hooks{hooks_ ? *hooks_ : default_hooks},
      num_render_backends{config_.neo_mode ? 16u : 8u},
      constant_ram{std::make_unique<u8[]>(ConstantRamSize)} {
    std::memset(constant_ram.get(), 0, ConstantRamSize);
    pending_labels.reserve(64);
    // Started last: the thread enters Process at once and uses the members set up above.
    process_thread = std::jthread{[this](std::stop_token st) { Process(st); }};
}

// The queues hold plain coroutine handles that free nothing themselves. The thread has to be
// joined first, because destroying a frame it is still running would pull the frame away under it.
Liverpool::~Liverpool() {
    StopProcessing();
    for (auto& queue : queues) {
        for (auto handle : queue.tasks) {
            handle.destroy();
        }
        queue.tasks.clear();
    }
}

void Liverpool::StopProcessing() {
    // The wait in Process takes this stop token, so the request also wakes a thread that sleeps
    // with no work. Tasks parked at a wait are not run to their end; the destructor frees them.
    process_thread.request_stop();
    // Joined before the pipe is drained, or the GPU thread could add records behind the drain. The
    // joinable test makes a second call harmless, as when the destructor follows an explicit stop.
    if (process_thread.joinable()) {
        process_thread.join();
    }
    // Records still in the renderer's pipe call back into this object.
    if (HasPipe()) {
        rasterizer->WaitDrawPipeDrained();
    }
}

// An empty span passes whatever its address, so a submission may come without a constant buffer.
// Otherwise the address must be non-null, a multiple of 4 (0x1002 is refused) and mapped over the
// whole length.
bool Liverpool::ValidSpan(VAddr address, u64 dwords, const char* what) {
    if (dwords == 0) {
        return true;
    }
    if (address == 0 || (address % 4) != 0 || !memory.IsMapped(address, dwords * 4)) {
        LOG_BAD_PACKET("{} at {:#x} ({:#x} dwords) is not in mapped memory, skipped", what,
                       address, dwords);
        return false;
    }
    return true;
}

std::optional<std::span<const u32>> Liverpool::NestedSpan(VAddr address, u32 size_dw, u32 depth,
                                                          const char* what) {
    // With a limit of 8, a depth of 6 still passes and 7 is refused. This ends buffers that refer
    // back to themselves.
    if (depth + 1 >= MaxNestingDepth) {
        LOG_BAD_PACKET("{} at {:#x} nests too deep, skipped", what, address);
        return std::nullopt;
    }
    if (!ValidSpan(address, size_dw, what)) {
        return std::nullopt;
    }
    return std::span<const u32>{reinterpret_cast<const u32*>(address), size_dw};
}

// The caller holds the queue's mutex, which guards the chunk list. Submission numbers must not go
// down between calls, since a chunk keeps only the newest one.
std::span<const u32> Liverpool::CopyBuffer::Copy(std::span<const u32> span, u64 submission,
                                                 u64 finished) {
    // An empty span leaves everything untouched, so a pending rewind waits for the next span that
    // has words.
    if (span.empty()) {
        return span;
    }
    const u32 size = static_cast<u32>(span.size());
    // Each span lands whole in one chunk. The current chunk takes it behind its fill (no
    // running task reads past the fill); a chunk is entered from its start only when every
    // submission that copied into it has finished, else a new one is taken. Chunks never move
    // or shrink, so spans handed to earlier tasks stay valid.
    const auto fits_behind = [&] {
        // The sum is taken in 64 bits so that it cannot wrap. With a chunk of 0x80000 dwords and a
        // fill of 0x7FFF0, 0x10 more dwords still fit and 0x20 do not.
        return chunk < chunks.size() && u64{fill.load()} + size <= chunks[chunk].size;
    };
    if (rewind || !fits_behind()) {
        u32 free = static_cast<u32>(chunks.size());
        for (u32 i = 0; i < chunks.size(); ++i) {
            // A chunk last used by submission 7 is busy while finished is 6 and free once it is 7.
            // A chunk not yet used has 0 and is free at once. The current chunk may be picked too.
            if (chunks[i].last_submission <= finished && chunks[i].size >= size) {
                free = i;
                break;
            }
        }
        if (free < chunks.size()) {
            chunk = free;
            // If a rewind finds no free chunk but the span still fits behind the current fill,
            // neither branch runs and copying goes on there. The rewind is then dropped, not
            // retried.
            fill.store(0);
        } else if (!fits_behind()) {
            // A span above CopyChunkDwords gets a chunk of its own size. Growing the vector moves
            // just the owning pointers, so the words stay where earlier spans point.
            chunks.push_back({std::make_unique<u32[]>(std::max(CopyChunkDwords, size)),
                              std::max(CopyChunkDwords, size), 0});
            chunk = static_cast<u32>(chunks.size() - 1);
            fill.store(0);
        }
        rewind = false;
    }
    Chunk& target = chunks[chunk];
    u32* const dst = target.words.get() + fill.load();
    std::memcpy(dst, span.data(), span.size_bytes());
    // Written under the queue's mutex but atomic, because CopyFillOffset reads it without that
    // lock.
    fill.store(fill.load() + size);
    target.last_submission = submission;
    return {dst, span.size()};
}

// A reserved chunk starts with submission 0, so Copy counts it as free. If later spans outgrow it,
// Copy adds chunks beside it.
void Liverpool::CopyBuffer::Reserve(u32 dwords) {
    if (Capacity() >= dwords) {
        return;
    }
    // Only a buffer without chunks is reserved: chunks in use are never replaced.
    if (chunks.empty()) {
        chunks.push_back({std::make_unique<u32[]>(dwords), dwords, 0});
    }
}

void Liverpool::ReserveCopyBuffers(u32 dwords) {
    // The GPU thread may already be running: its copies take the same lock.
    std::scoped_lock lock{queues[0].mutex};
    queues[0].ccb_copy.Reserve(dwords);
    queues[0].dcb_copy.Reserve(dwords);
}

// This is the full size of the current chunk, with the fill not taken off, and 0 before the first
// chunk exists.
u32 Liverpool::CopyCapacity(bool ccb) {
    std::scoped_lock lock{queues[0].mutex};
    return ccb ? queues[0].ccb_copy.Capacity() : queues[0].dcb_copy.Capacity();
}

// Both buffers are checked before anything is copied or counted, so a refused submission leaves no
// trace in the queue or the counters.
bool Liverpool::SubmitGraphics(std::span<const u32> dcb, std::span<const u32> ccb) {
    if (!ValidSpan(reinterpret_cast<VAddr>(dcb.data()), dcb.size(), "Draw command buffer") ||
        !ValidSpan(reinterpret_cast<VAddr>(ccb.data()), ccb.size(), "Constant command buffer")) {
        return false;
    }
    // When copying is off, the task gets the caller's spans and reads the guest's buffers in
    // place, so the game must leave them alone until it has finished.
    if (config.copy_gpu_buffers) {
        // Submissions are serialised by the driver library, so this one is number
        // submitted + 1, and the graphics queue finishes them in that order.
        std::scoped_lock lock{queues[0].mutex};
        const u64 submission = gfx_submitted.load() + 1;
        const u64 finished = gfx_finished.load();
        dcb = queues[0].dcb_copy.Copy(dcb, submission, finished);
        ccb = queues[0].ccb_copy.Copy(ccb, submission, finished);
    }
    // Raised before the task is queued, so gfx_finished cannot overtake it. The 0 passed as queue
    // count below changes nothing, as the count starts at 1 and queue 0 is already covered.
    gfx_submitted.fetch_add(1);
    QueueTask(0, ProcessGraphics(dcb, ccb, 0).handle, 0);
    return true;
}

// Queue 0 is graphics, so ring r runs on queue r + 1. For vqid 3 the task goes to queues[3] with
// ring index 2, and the count rises to at least 4 so that Process visits queues 0 to 3. The span
// is read in place, whatever copy_gpu_buffers says.
bool Liverpool::SubmitAsc(u32 vqid, std::span<const u32> acb) {
    ASSERT_MSG(vqid >= 1 && vqid < NumQueues, "Invalid virtual ASC queue index");
    if (!ValidSpan(reinterpret_cast<VAddr>(acb.data()), acb.size(), "Compute ring span")) {
        return false;
    }
    QueueTask(vqid, ProcessCompute(acb, vqid - 1, 0).handle, vqid + 1);
    return true;
}

void Liverpool::QueueTask(u32 queue, Task::Handle handle, u32 new_queue_count) {
    // Counted before the command thread can see it: a task run and finished before its count
    // rose would leave the others' count looking like the last submission (the pipe is drained
    // after that one) and could take the count below zero.
    {
        std::scoped_lock lock{submit_mutex};
        // UnmapComputeQueue does not lower this count: the queue of an unmapped ring is still
        // visited, and tasks left on it still run.
        if (num_queues_in_use < new_queue_count) {
            num_queues_in_use = new_queue_count;
        }
        num_submits.fetch_add(1);
    }
    {
        std::scoped_lock lock{queues[queue].mutex};
        queues[queue].tasks.push_back(handle);
    }
    submit_cv.notify_one();
}

// The rewind flags take effect at the next copy. submit_done is set under submit_mutex so that
// Process cannot miss it between testing its condition and falling asleep. The queue's mutex is
// taken inside submit_mutex, so taking them the other way round elsewhere could deadlock.
void Liverpool::SubmitDone() {
    {
        std::scoped_lock lock{submit_mutex};
        {
            std::scoped_lock qlock{queues[0].mutex};
            queues[0].dcb_copy.rewind = true;
            queues[0].ccb_copy.rewind = true;
        }
        submit_done.store(true);
    }
    submit_cv.notify_one();
}

std::optional<u32> Liverpool::MapComputeQueue(VAddr ring_base, VAddr read_ptr_addr, u32 size_dw,
                                              u32 pipe) {
    ComputeRing ring{};
    ring.base = ring_base;
    ring.read_ptr_addr = read_ptr_addr;
    ring.size_dw = size_dw;
    ring.pipe = pipe;
    const auto slot = compute_rings.TryInsert(ring);
    // The slot vector holds 64 rings but there are only 56 compute queues. Slot 55 becomes id 56,
    // the last one accepted; slot 56 would need queue 57 and is given back.
    if (!slot || slot->index + 1 >= NumQueues) {
        if (slot) {
            compute_rings.Erase(*slot);
        }
        LOG_ERROR(Render, "No free compute ring for ring base {:#x}", ring_base);
        return std::nullopt;
    }
    return slot->index + 1;
}

bool Liverpool::UnmapComputeQueue(u32 vqid) {
    // Id 0 is the graphics queue and has no ring; the test also keeps vqid - 1 from wrapping.
    return vqid >= 1 && compute_rings.Erase(Common::SlotId{vqid - 1});
}

// The pointer leads into compute_rings, so it must not be kept past UnmapComputeQueue for the same
// id.
ComputeRing* Liverpool::GetComputeRing(u32 vqid) {
    if (vqid < 1 || !compute_rings.IsValid(Common::SlotId{vqid - 1})) {
        return nullptr;
    }
    return &compute_rings[Common::SlotId{vqid - 1}];
}

// Overtakes waiting ordered commands, but not one already taken from its FIFO. The push and the
// count change under one lock, so a woken GPU thread sees both.
void Liverpool::SendPriorityCommand(Command command) {
    {
        std::scoped_lock lock{submit_mutex};
        priority_commands.push_back(std::move(command));
        num_commands.fetch_add(1);
    }
    submit_cv.notify_one();
}

// Ordered commands keep their order among themselves but are not tied to submissions queued
// earlier: the FIFOs are emptied before each task resume, so a command may run ahead of a task
// that is still waiting.
void Liverpool::SendOrderedCommand(Command command) {
    {
        std::scoped_lock lock{submit_mutex};
        ordered_commands.push_back(std::move(command));
        num_commands.fetch_add(1);
    }
    submit_cv.notify_one();
}

void Liverpool::Wake() {
    std::scoped_lock lock{submit_mutex};
    submit_cv.notify_all();
}

// On the draw-recording thread this returns at once, since the thread would be waiting for itself.
// A false result means that nothing was waited for, and callers use it for the drain counters.
bool Liverpool::DrainDrawPipe() {
    if (!HasPipe() || OnDrawRecorderThread) {
        return false;
    }
    const bool waited = rasterizer->WaitDrawPipeDrained();
    WaitPageProtection();
    return waited;
}

void Liverpool::WaitPageProtection() {
    if (rasterizer) {
        rasterizer->WaitPageProtection();
    }
}

// The payload holds the bytes of a pointer to a heap-allocated command, which this call owns and
// deletes, so each record must run exactly once.
void Liverpool::RunCommand(void* context, const u8* payload, u32 size, u32 extra) {
    Command* command = nullptr;
    std::memcpy(&command, payload, sizeof(command));
    (*command)();
    delete command;
}

void Liverpool::ProcessOrderedCommands() {
    while (num_commands.load() != 0) {
        Command command;
        {
            std::scoped_lock lock{submit_mutex};
            // Chosen afresh for each command, so a priority command posted meanwhile goes next.
            // Both FIFOs can be empty while the count is above zero, because a popped command
            // stays counted until it has been handed on.
            auto& fifo = priority_commands.empty() ? ordered_commands : priority_commands;
            if (fifo.empty()) {
                return;
            }
            command = std::move(fifo.front());
            fifo.pop_front();
        }
        {
            // A command handed to the draw pipe may run there, and its waiter go on to unbind
            // and destroy the renderer, before DispatchCommand has finished with it.
            std::scoped_lock lock{dispatch_mutex};
            DispatchCommand(std::move(command));
        }
        // Counted as pending until it has run or sits in the draw pipe, so a caller that sees
        // no pending command and then drains the pipe knows the command is behind it.
        num_commands.fetch_sub(1);
    }
}

// The lock is not recursive, so a command that DispatchCommand runs directly on the GPU thread
// must not call this: it would wait for itself.
void Liverpool::BindRasterizer(Rasterizer* bound) {
    std::scoped_lock lock{dispatch_mutex};
    rasterizer = bound;
}

void Liverpool::DispatchCommand(Command command) {
    if (!rasterizer) {
        command();
        return;
    }
    if (CommandsInOrder()) {
        if (HasPipe() && !OnDrawRecorderThread && rasterizer->DrawPipeEnabled()) {
            // The pipe carries raw bytes, which cannot own a closure, so the command is moved to
            // the heap and only its pointer is queued.
            auto* boxed = new Command{std::move(command)};
            if (rasterizer->EnqueueToDrawPipe(&RunCommand, this, &boxed, sizeof(boxed), 0)) {
                rasterizer->AddTaskBytes(104);
                ++stats.commands_in_order;
            }
            return;
        }
        DrainDrawPipe();
        command();
        return;
    }
    // With the switch off, every command waits for the pipe to empty and then runs here, which
    // keeps the order at the price of a stall.
    if (DrainDrawPipe()) {
        ++stats.command_drain_waits;
    }
    command();
}

void Liverpool::Process(std::stop_token stoken) {
    Common::SetCurrentThreadName("VantorEmberlin:GpuCommandProcessor");
    Common::SetCurrentThreadHighPriority();
    // An unset variable counts as "1", and a value starting with 0 leaves the thread unpinned. The
    // result is also false when pinning itself fails.
    const bool pinned = !Common::GetEnvSwitch("VANTOR_PIN_GPU_THREAD").value_or("1").starts_with(
                            "0") &&
                        Common::PinCurrentThreadToPerformanceCores();
    LOG_INFO(Render, "GPU command thread {}",
             pinned ? "kept on the performance cores" : "left to the system to place");
    Common::SpreadCurrentThread(1);
    hooks.OnGpuThreadStart();
    gpu_thread_id.store(std::this_thread::get_id());
    stop_token = stoken;

    s64 window_start = Common::SteadyNowNs();
    u64 passes = 0;
    u64 performance_passes = 0;

    while (!stoken.stop_requested()) {
        {
            std::unique_lock lock{submit_mutex};
            submit_cv.wait(lock, stoken, [this] {
                return num_commands.load() != 0 || num_submits.load() != 0 || submit_done.load();
            });
        }
        // A stop request ends the wait even when there is no work, so it is tested again before
        // anything is processed.
        if (stoken.stop_requested()) {
            break;
        }

        if (hooks.FrameCaptureRequested()) {
            hooks.StartFrameCapture();
            capturing = true;
        }

        visited_queue = -1;
        // A task parked at a wait keeps num_submits above zero, so this loop polls it without
        // sleeping until it finishes.
        while (!stoken.stop_requested() &&
               (num_submits.load() != 0 || num_commands.load() != 0)) {
            ++passes;
            performance_passes += Common::IsCurrentProcessorPerformanceCore() ? 1 : 0;
            const s64 now = Common::SteadyNowNs();
            if (now - window_start >= 10'000'000'000) {
                LOG_INFO(Render, "GPU command thread was on a performance core {:.0f}% of the time",
                         100.0 * static_cast<double>(performance_passes) /
                             static_cast<double>(std::max<u64>(passes, 1)));
                window_start = now;
                passes = performance_passes = 0;
            }

            ProcessOrderedCommands();

            u32 queue_count;
            {
                std::scoped_lock lock{submit_mutex};
                queue_count = num_queues_in_use;
            }
            // Starting from -1, the first pass takes graphics; with 4 queues the order is 0, 1, 2,
            // 3, 0. The count is read anew on each pass because a submission may have raised it.
            visited_queue = (visited_queue + 1) % static_cast<s32>(queue_count);
            auto& queue = queues[visited_queue];

            Task::Handle task;
            {
                std::scoped_lock lock{queue.mutex};
                // Normal when the work sits on another queue, or when a submission has been
                // counted but not yet pushed.
                if (queue.tasks.empty()) {
                    continue;
                }
                // The task stays at the front while it runs, so later tasks of the same queue wait
                // for it. It is resumed without the lock, which leaves other threads free to
                // submit.
                task = queue.tasks.front();
            }
            task.resume();
            if (!task.done()) {
                continue;
            }
            task.destroy();
            queue.wait_point.store(WaitPoint::None);

            // A count of 1 means this is the last pending submission. The pipe is drained before
            // the count drops, so whoever sees zero knows that the draws are done too.
            if (rasterizer && num_submits.load() == 1 && config.frames_in_flight == 0 &&
                HasPipe() && !OnDrawRecorderThread) {
                if (DrainDrawPipe()) {
                    ++stats.submit_drain_waits;
                }
            }
            // Comes before the count drops because the report uses the renderer, which may be
            // unbound once no submission is pending.
            MaybeReport();
            {
                std::scoped_lock lock{queue.mutex};
                queue.tasks.pop_front();
            }
            if (visited_queue == 0) {
                // Lets CopyBuffer::Copy reuse the chunks of this submission and lets RetireFrames
                // pass the marks that waited for it.
                gfx_finished.fetch_add(1);
                RetireFrames();
            }
            num_submits.fetch_sub(1);
            Wake();
        }
        if (stoken.stop_requested()) {
            break;
        }
        EndBatch();
    }
    hooks.OnGpuThreadStop();
}

// The first call reports at once, later ones when 10 seconds or more have passed.
void Liverpool::MaybeReport() {
    const s64 now = Common::SteadyNowNs();
    if (stats.last_report_ns == 0 || now - stats.last_report_ns > 9'999'999'999) {
        WriteCpReport(stats, rasterizer, now);
    }
}

void Liverpool::RunEndOfFrame(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Liverpool*>(context);
    if (self->rasterizer) {
        self->rasterizer->EndOfFrame();
    }
}

void Liverpool::RaiseIdle(void* context, const u8* payload, u32 size, u32 extra) {
    static_cast<Liverpool*>(context)->irq.Signal(Platform::InterruptId::Idle);
}

void Liverpool::EndBatch() {
    // A waiter that saw the last submission done may unbind and destroy the renderer while
    // this runs: the renderer is used here only under the lock BindRasterizer takes.
    bool idle_on_pipe = false;
    {
        std::scoped_lock lock{dispatch_mutex};
        // With frames in flight the idle interrupt follows the draws on the draw-recording
        // thread; otherwise it is raised here once the pipe has drained.
        idle_on_pipe = rasterizer && config.frames_in_flight != 0;
        if (!idle_on_pipe && HasPipe() && !OnDrawRecorderThread) {
            DrainDrawPipe();
        }
        // Taken before the frame's end is queued: the frame end may run, and the game submit
        // its next frame's end, before this thread comes back, and that one must not be lost.
        if (submit_done.exchange(false)) {
            if (capturing) {
                hooks.EndFrameCapture();
                capturing = false;
            }
            if (rasterizer) {
                // The callback reads nothing from its payload; the single byte just fills it.
                const u8 empty = 0;
                rasterizer->EnqueueToDrawPipe(&RunEndOfFrame, this, &empty, 1, 0);
            }
        }
        // Process has already retired frames after each graphics task. This call catches a mark
        // that was added after the last of them had finished.
        RetireFrames();
        if (idle_on_pipe) {
            const u8 empty = 0;
            rasterizer->EnqueueToDrawPipe(&RaiseIdle, this, &empty, 1, 0);
        }
    }
    if (!idle_on_pipe) {
        irq.Signal(Platform::InterruptId::Idle);
    }
}

// If 12 graphics submissions have been made, the mark is 12 and the frame is due once 12 have
// finished. A frame without submissions repeats the previous mark and retires along with it.
void Liverpool::AddFrameMark() {
    std::scoped_lock lock{mark_mutex};
    frame_marks.push_back(gfx_submitted.load());
}

void Liverpool::SetFramesRetired(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Liverpool*>(context);
    u64 retired = 0;
    std::memcpy(&retired, payload, sizeof(retired));
    {
        // Stored under the mutex so that a waiter which has just tested the count is already
        // asleep when the notification comes.
        std::scoped_lock lock{self->retired_mutex};
        self->frames_retired.store(retired);
    }
    self->retired_cv.notify_all();
}

// Marks are in rising order, so the walk stops at the first one not reached: with marks 3, 5, 8
// and 5 finished, two frames retire. The value passed on is a running total, so SetFramesRetired
// stores it and does not add.
void Liverpool::RetireFrames() {
    if (config.frames_in_flight == 0) {
        return;
    }
    const u64 finished = gfx_finished.load();
    while (true) {
        u64 retired;
        {
            std::scoped_lock lock{mark_mutex};
            if (frame_marks.empty() || frame_marks.front() > finished) {
                return;
            }
            frame_marks.pop_front();
            retired = ++retire_sequence;
        }
        // Through the pipe, the new count appears only after the draws recorded before it. Without
        // a renderer there is nothing to wait for and it is set here, after mark_mutex has been
        // released.
        if (rasterizer) {
            rasterizer->EnqueueToDrawPipe(&SetFramesRetired, this, &retired, sizeof(retired), 0);
        } else {
            SetFramesRetired(this, reinterpret_cast<const u8*>(&retired), sizeof(retired), 0);
        }
    }
}

namespace {
std::atomic<u64> g_let_go_count{0};
} // Anonymous namespace

void Liverpool::ResetLetGoCount() {
    g_let_go_count.store(0);
}

// Waits in chunks of 5 ms and judges the graphics queue after each one. It gives up after 50 ms of
// chunks that all waited on a condition without a submission finishing. After 500 ms in total it
// also gives up at the first chunk in which none finished, so a slow but advancing queue may be
// waited for much longer.
GuestWaitOutcome Liverpool::WaitOrLetGo(std::unique_lock<std::mutex>& lock,
                                        std::condition_variable& cv,
                                        const std::function<bool()>& done) {
    constexpr s64 ChunkNs = 5'000'000;
    constexpr s64 StuckNs = 50'000'000;
    constexpr s64 NoProgressNs = 500'000'000;
    GuestWaitOutcome outcome;
    const s64 start = Common::SteadyNowNs();
    s64 stuck_since = start;
    while (true) {
        const u64 finished_before = gfx_finished.load();
        const u64 suspensions_before = suspension_count.load();
        const s64 deadline = Common::SteadyNowNs() + ChunkNs;
        while (!done()) {
            const s64 left = deadline - Common::SteadyNowNs();
            if (left <= 0) {
                break;
            }
            // Whole milliseconds, a part of one counting as one.
            cv.wait_for(lock, std::chrono::milliseconds{(left + 999'999) / 1'000'000});
        }
        // Tested once more after the deadline, so a condition met at the last moment does not
        // count as let go.
        if (done()) {
            return outcome;
        }
        const s64 now = Common::SteadyNowNs();
        const bool progressed = gfx_finished.load() != finished_before;
        // A graphics task that sits at a wait point counts as waiting even when the GPU thread
        // did not get to resume it within the chunk (a loaded machine).
        const bool waiting = port_label_wait.load() ||
                             suspension_count.load() != suspensions_before ||
                             queues[0].wait_point.load() != WaitPoint::None;
        // The stuck time restarts when a submission finished, and also when the queue was merely
        // busy, so the 50 ms apply to one unbroken wait on a condition.
        if (progressed || !waiting) {
            stuck_since = now;
        }
        if (now - stuck_since < StuckNs && (progressed || now - start < NoProgressNs)) {
            continue;
        }
        outcome.let_go = true;
        outcome.stuck = now - stuck_since >= StuckNs;
        outcome.waited_ns = now - start;
        outcome.let_go_count = g_let_go_count.fetch_add(1) + 1;
        return outcome;
    }
}

// Returns without the lock when the target is already met. After a let-go it returns with the
// target still unmet, so callers cannot take the frames as retired. The warning is logged for the
// first 20 let-go waits and then for each 1000th, counted over the whole process.
void Liverpool::WaitFramesRetired(u64 target) {
    if (frames_retired.load() >= target) {
        return;
    }
    std::unique_lock lock{retired_mutex};
    const auto outcome =
        WaitOrLetGo(lock, retired_cv, [&] { return frames_retired.load() >= target; });
    if (outcome.let_go && (outcome.let_go_count <= 20 || outcome.let_go_count % 1000 == 0)) {
        LOG_WARNING(Render,
                    "Frame wait: guest let go after {:.0f} ms (frame {} wanted, {} retired), the "
                    "graphics queue {} ({} so far)",
                    static_cast<double>(outcome.waited_ns) / 1e6, target, frames_retired.load(),
                    outcome.stuck ? "waiting on a condition" : "not progressing",
                    outcome.let_go_count);
    }
}

} // namespace AmdGpu
