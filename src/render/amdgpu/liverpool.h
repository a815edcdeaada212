#pragma once

// The console GPU's command processor. Game threads hand it PM4 command buffers; one thread of
// its own, "VantorEmberlin:GpuCommandProcessor", runs every submission as a resumable task on
// one of 57 queues (0 graphics, 1..56 compute rings), keeps the register file, and hands draws,
// dispatches and memory work to the bound renderer. Other threads post closures that run on
// the same thread in order with the command streams. A task that must wait yields and the
// thread goes on with the next queue.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>
#include "common/fixed_slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "core/platform/irq_controller.h"
#include "render/amdgpu/gpu_hooks.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/liverpool_stats.h"
#include "render/amdgpu/rasterizer.h"
#include "render/amdgpu/registers.h"
#include "render/amdgpu/task.h"

namespace AmdGpu {

enum class PM4ItOpcode : u32;

/// Facts fixed for the process, handed in by whoever creates the command processor.
struct LiverpoolConfig {
    /// The console runs as the Neo model (16 render back ends, 911 MHz GPU clock).
    bool neo_mode = false;
    /// Time-stamp-counter frequency in Hz; 0 takes the monotonic clock in ns for the GPU clock.
    u64 tsc_frequency = 0;
    /// Copy submitted command buffers before running them.
    bool copy_gpu_buffers = false;
    /// Forward the game's own debug markers.
    bool guest_markers = false;
    /// Frames the game may run ahead of the GPU (0: it waits for idle at every frame end).
    u32 frames_in_flight = 0;
};

/// How a wait on the GPU's behalf ended (WaitOrLetGo).
struct GuestWaitOutcome {
    bool let_go = false;
    /// The graphics queue waited on a condition without progress (not merely slow).
    bool stuck = false;
    s64 waited_ns = 0;
    /// Waits that let the game go so far in this process.
    u64 let_go_count = 0;
};

/// Who writes a pending label (the label-wait report prints these).
enum class LabelWriter : u8 {
    EndOfPipe = 0,
    ReleaseMem = 1,
    EosFence = 2,
    EosGds = 3,
    WriteData = 4,
    DmaData = 5,
};
inline constexpr u32 NumLabelWriters = 8;

struct PendingLabelWrite {
    VAddr address;
    u32 value;
    bool known;
    u8 writer;
    u64 pipe_pos;
};

/// Where a suspended task waits (diagnostics and tests).
enum class WaitPoint : u8 {
    None,
    Nested,
    MemSemaphore,
    Rewind,
    WaitRegMem,
    DeCounter,
};

/// One mapped compute ring.
struct ComputeRing {
    VAddr base = 0;
    VAddr read_ptr_addr = 0;
    u32 size_dw = 0;
    u32 pipe = 0;
    std::array<u32, 1024> split{};
    u32 split_count = 0;
    u32 last_doorbell = 0;
};

/// The dirty-register record: one bit per group of 32 registers and the change counters.
struct DirtyRegisters {
    static constexpr u32 NumGroups = Regs::NumRegs / 32;
    std::array<u64, NumGroups / 64> bits{};
    u64 changed = 0;        ///< A: writes that changed something outside the shader range
    u64 changed_non_ds = 0; ///< B: of those, not single depth-control writes
    u64 changed_run = 0;    ///< C: of those, changes that end a run of draws
    u32 last_reg = 0;

    [[nodiscard]] bool Test(u32 group) const noexcept { return (bits[group / 64] >> (group % 64)) & 1; }
    void Set(u32 group) noexcept { bits[group / 64] |= u64{1} << (group % 64); }
    /// Marks the groups of the registers [first, first + count), count at least 1; a write
    /// within one group (nearly all) marks it without a loop.
    void SetRegisters(u32 first, u32 count) noexcept {
        const u32 first_group = first / 32;
        const u32 last_group = (first + count - 1) / 32;
        if (first_group == last_group) [[likely]] {
            Set(first_group);
            return;
        }
        for (u32 group = first_group; group <= last_group; ++group) {
            Set(group);
        }
    }
};

/// Context-register offsets below this one may meet a rule of ApplyContextRegs' full path.
inline constexpr u32 RuledContextOffsets = 0x400;
inline constexpr u8 RuledAlways = 1; ///< whatever the number of registers written
inline constexpr u8 RuledAlone = 2;  ///< when it is the only register written
/// By context offset, the rules a write starting there meets: the target masks, the colour and
/// depth target hints and the index offset, and the registers whose change counts apart (a
/// write lying wholly within a depth or run-keeping range counts apart only when it starts
/// inside that range, so marking the ranges' registers is enough).
inline constexpr std::array<u8, RuledContextOffsets> RuledContextKinds = [] {
    std::array<u8, RuledContextOffsets> kinds{};
    const auto range = [&kinds](u32 first, u32 end) {
        for (u32 o = first; o < end; ++o) {
            kinds[o] |= RuledAlways;
        }
    };
    range(0x008, 0x00A); // the depth-only changes
    range(0x081, 0x083);
    range(0x10B, 0x10E);
    range(0x191, 0x1B9); // changes that keep the run of draws
    range(0x1E0, 0x1E8);
    for (const u32 alone : {0x003u, 0x200u, 0x203u, 0x205u, 0x102u /* VGT_INDX_OFFSET */}) {
        kinds[alone] |= RuledAlone;
    }
    kinds[0x08E] |= RuledAlways; // CB_TARGET_MASK
    kinds[0x08F] |= RuledAlways; // CB_SHADER_MASK
    kinds[0x010] |= RuledAlways; // the depth target's hint
    for (u32 i = 0; i < 8; ++i) {
        kinds[0x318 + 15 * i] |= RuledAlways; // the colour targets' hints
        kinds[0x31F + 15 * i] |= RuledAlways;
    }
    return kinds;
}();

/// The label-wait timeline slot of an address ((address >> 3) & 63).
struct LabelTimelineSlot {
    std::atomic<VAddr> address{0};
    std::atomic<s64> noted_ns{0};
    std::atomic<s64> written_ns{0};
    PhaseCounters noted{};
    PhaseCounters written{};
};

class Liverpool {
public:
    static constexpr u32 NumQueues = 57;
    static constexpr u32 NumComputeRings = 64;
    static constexpr u32 ConstantRamSize = 48_KB;
    static constexpr u32 GdsSize = 64_KB;
    /// Nested buffers (IndirectBuffer, the nested-buffer marker) go this deep at most.
    static constexpr u32 MaxNestingDepth = 8;
    /// Each graphics copy buffer is made of chunks of this many dwords (2 MiB).
    static constexpr u32 CopyChunkDwords = 0x80000;

    using Command = Common::UniqueFunction<void>;

    /// irq is the interrupt controller the command processor signals (the driver passes the
    /// program's own).
    Liverpool(GuestMemory& memory, const LiverpoolConfig& config, Platform::IrqController& irq,
              GpuHooks* hooks = nullptr);
    ~Liverpool();
    /// Ends the GPU command thread (joined) and lets the renderer's pipe replay what it holds;
    /// nothing is processed afterwards. The destructor does it too; the program's shutdown calls
    /// it first so that the renderer can go while this object still exists.
    void StopProcessing();

    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Submissions (the driver library serialises them). A span that does not lie in mapped
    // guest memory is refused and logged; the result says whether it was queued.
    bool SubmitGraphics(std::span<const u32> dcb, std::span<const u32> ccb);
    bool SubmitAsc(u32 vqid, std::span<const u32> acb);
    /// The end-of-frame call: rewinds the copy buffers (into chunks that no unfinished task
    /// reads), sets the submit-done flag, wakes.
    void SubmitDone();

    /// Compute rings: the virtual queue id (slot + 1), or nothing when all 64 are taken.
    std::optional<u32> MapComputeQueue(VAddr ring_base, VAddr read_ptr_addr, u32 size_dw,
                                       u32 pipe);
    bool UnmapComputeQueue(u32 vqid);
    [[nodiscard]] ComputeRing* GetComputeRing(u32 vqid);

    // Frame pacing. The driver library appends a mark (the graphics submissions queued so far)
    // at each frame end; a frame retires when the GPU thread has finished that many and the
    // draw-recording thread has passed the point where the last of them ended.
    [[nodiscard]] u32 FramesInFlight() const noexcept { return config.frames_in_flight; }
    /// Whether the console runs in its enhanced mode (larger surfaces' layouts differ).
    [[nodiscard]] bool NeoMode() const noexcept { return config.neo_mode; }
    void AddFrameMark();
    [[nodiscard]] u64 NumFramesRetired() const noexcept { return frames_retired.load(); }
    /// Waits until target frames have retired, or lets the game go when the graphics queue
    /// waits on a condition for 50 ms or makes no progress for 500 ms (logged).
    void WaitFramesRetired(u64 target);
    /// Waits on cv (lock held) until done() holds, with the let-go rule of WaitFramesRetired;
    /// done is tested under the lock.
    GuestWaitOutcome WaitOrLetGo(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 const std::function<bool()>& done);
    /// Starts the process-wide count of let-go waits (and so their rate limit) afresh (tests).
    static void ResetLetGoCount();

    // Closures from other threads, run on the GPU thread (priority ones first).
    void SendPriorityCommand(Command command);
    void SendOrderedCommand(Command command);

    /// Binds the renderer (null unbinds). Call while no submission is pending.
    /// Binds (or with null, unbinds) the renderer. Waits for a command being dispatched on the
    /// GPU thread to be handed on first: that thread reads the old renderer until then, and the
    /// caller may destroy it as soon as this returns.
    void BindRasterizer(Rasterizer* rasterizer);
    void SetVideoOutPort(VideoOutLabelPort* port) { video_out_port.store(port); }

    // State the renderer reads on the GPU thread.
    RegisterFile regs;
    DirtyRegisters dirty;
    std::array<u32, 8> color_hints{};
    u32 depth_hint = 0;

    [[nodiscard]] std::span<u32, NumComputeRegs> ComputeRegs(u32 queue) {
        return queues[queue].compute_regs;
    }
    /// The queue whose task runs now (-1 between batches' first passes).
    [[nodiscard]] s32 VisitedQueue() const noexcept { return visited_queue; }
    [[nodiscard]] bool IsGpuThread() const noexcept {
        return std::this_thread::get_id() == gpu_thread_id.load();
    }

    // Counters read by the caches and the frame pacing (process-wide roles).
    std::atomic<u64> sync_epoch{0};
    std::atomic<u64> write_epoch{0};
    std::atomic<u64> suspension_count{0};
    std::atomic<bool> port_label_wait{false};

    [[nodiscard]] u32 NumPendingSubmissions() const noexcept { return num_submits.load(); }
    [[nodiscard]] u32 NumPendingCommands() const noexcept { return num_commands.load(); }
    [[nodiscard]] u64 NumGraphicsSubmitted() const noexcept { return gfx_submitted.load(); }
    [[nodiscard]] u64 NumGraphicsFinished() const noexcept { return gfx_finished.load(); }
    [[nodiscard]] WaitPoint QueueWaitPoint(u32 queue) const noexcept {
        return queues[queue].wait_point.load(std::memory_order_acquire);
    }
    [[nodiscard]] u32 QueuedTasks(u32 queue) {
        std::scoped_lock lock{queues[queue].mutex};
        return static_cast<u32>(queues[queue].tasks.size());
    }
    [[nodiscard]] u32 CopyFillOffset(bool ccb) const noexcept {
        return ccb ? queues[0].ccb_copy.fill.load() : queues[0].dcb_copy.fill.load();
    }
    /// Makes room for at least dwords words in each of the graphics queue's copy buffers
    /// that has less (the start-up's reservation; later copies grow past it by chunks).
    void ReserveCopyBuffers(u32 dwords);
    /// The dwords the graphics queue's copy buffer can take before its next chunk.
    [[nodiscard]] u32 CopyCapacity(bool ccb);
    [[nodiscard]] const std::vector<PendingLabelWrite>& PendingLabels() const {
        return pending_labels;
    }
    [[nodiscard]] const LabelTimelineSlot& TimelineSlot(VAddr address) const {
        return label_timeline[(address >> 3) & 63];
    }
    [[nodiscard]] u64 OcclusionCounter() const noexcept { return occlusion_counter; }
    [[nodiscard]] u32 NumRenderBackends() const noexcept { return num_render_backends; }
    [[nodiscard]] CpStats& Stats() noexcept { return stats; }
    [[nodiscard]] u64 PacketCount() const noexcept { return packet_count; }
    [[nodiscard]] u64 SyncPacketCount() const noexcept { return sync_packet_count; }
    /// The fences and label writes handled in order with the draws since the last call, and
    /// the time-stamp-counter ticks their preludes spent copying GPU data back ahead of the
    /// CPU (both cleared by the call; the draw-recording thread's report takes them).
    struct InOrderCounts {
        u64 fences = 0;
        u64 copy_back_ticks = 0;
    };
    InOrderCounts TakeInOrderCounts() noexcept {
        return {in_order_fences.exchange(0, std::memory_order_relaxed),
                copy_back_ticks.exchange(0, std::memory_order_relaxed)};
    }

    // Register writes and their tracking (GPU thread).
    void MarkDirtyRegisters(u32 first, u32 count, bool changed);
    /// header: the SET_CONTEXT_REG packet, when the write came from one; available: the dwords
    /// from values to the end of its buffer (the hints after the values are read within them).
    [[gnu::always_inline]] void ApplyContextRegs(u32 offset, const u32* values, u32 count,
                                                 const u32* header, u64 available = 0) {
        // Most writes start at a register no rule treats apart: copied, their groups marked and,
        // when they changed something, counted as a change that ends the run of draws.
        const u32 first = Regs::ContextBase + offset;
        if (count != 0 && first + count <= Regs::NumRegs && !IsRuledContextWrite(offset, count)) {
            const bool changed = !SameWords(&regs.reg[first], values, count);
            CopyWords(&regs.reg[first], values, count);
            dirty.SetRegisters(first, count);
            if (changed) {
                ++dirty.changed;
                ++dirty.changed_non_ds;
                ++dirty.changed_run;
                dirty.last_reg = first;
            }
            return;
        }
        ApplyRuledContextRegs(offset, values, count, header, available);
    }
    void ClearState();

    // Fences and labels.
    [[nodiscard]] bool TestValue(const u32* packet);
    [[nodiscard]] bool TestWaitRegMem(const u32* packet);
    void NoteLabelWrite(VAddr address, u32 value, bool known, LabelWriter writer);
    void NoteLabelWriteSized(VAddr address, u32 data_sel, u64 data, LabelWriter writer);
    /// A label store by the GPU: checked write, guest-write count, GPU-modified state cleared,
    /// timeline, wake word. False when the range is not mapped (logged).
    bool WriteLabel(VAddr address, const void* data, u32 size);
    /// The store of a fence's data select (1 to 4) as a label write; select 0 stores nothing.
    /// False for any other select.
    bool StoreFenceValue(VAddr address, u32 data_sel, u64 data);
    /// A checked store for the interpreters' own writes, with the wake word.
    bool WriteGuestMemory(VAddr address, const void* data, u32 size);
    /// The GPU clock: the time-stamp counter in 800 MHz (911 MHz Neo) ticks.
    [[nodiscard]] u64 GpuClock() const;

    // Draw-pipe callbacks (context = the command processor).
    static void SignalFenceEop(void* context, const u8* payload, u32 size, u32 extra);
    static void SignalFenceEos(void* context, const u8* payload, u32 size, u32 extra);
    static void SignalFenceReleaseMem(void* context, const u8* payload, u32 size, u32 extra);
    static void RunWriteData(void* context, const u8* payload, u32 size, u32 extra);
    static void RunDmaData(void* context, const u8* payload, u32 size, u32 extra);
    static void RaiseFlip(void* context, const u8* payload, u32 size, u32 extra);
    static void RaiseIdle(void* context, const u8* payload, u32 size, u32 extra);
    static void ForwardOcclusion(void* context, const u8* payload, u32 size, u32 extra);
    static void RunEndOfFrame(void* context, const u8* payload, u32 size, u32 extra);
    static void RunCommand(void* context, const u8* payload, u32 size, u32 extra);
    static void SetFramesRetired(void* context, const u8* payload, u32 size, u32 extra);

    /// Looks ahead in a command buffer for dispatches and asks for their shaders early.
    void PrefetchCompute(std::span<const u32> cmds, std::span<const u32, NumComputeRegs> regs);

private:
    /// The look-ahead's walk, for a buffer that may hold a dispatch.
    void ScanForDispatches(std::span<const u32> cmds, std::span<const u32, NumComputeRegs> regs);
    /// A graphics copy buffer: chunks that never move, each remembering the last graphics
    /// submission whose words it holds. A chunk is written from its start again only once
    /// that submission has finished, so a task parked at a wait keeps reading its own words.
    struct CopyBuffer {
        struct Chunk {
            std::unique_ptr<u32[]> words;
            u32 size = 0;
            u64 last_submission = 0;
        };
        std::vector<Chunk> chunks;
        u32 chunk = 0;
        std::atomic<u32> fill{0};
        /// The frame ended: the next copy starts over in a chunk no running task reads.
        bool rewind = false;
        /// Copies span for graphics submission number submission, with finished the number
        /// of graphics submissions finished so far.
        std::span<const u32> Copy(std::span<const u32> span, u64 submission, u64 finished);
        void Reserve(u32 dwords);
        [[nodiscard]] u32 Capacity() const {
            return chunk < chunks.size() ? chunks[chunk].size : 0;
        }
    };

    struct SubmissionQueue {
        std::mutex mutex;
        CopyBuffer dcb_copy;
        CopyBuffer ccb_copy;
        std::deque<Task::Handle> tasks;
        std::array<u32, NumComputeRegs> compute_regs{};
        std::atomic<WaitPoint> wait_point{WaitPoint::None};
    };

    /// One step of running a nested task from inside its parent, written as
    /// `while (co_await StepNested(...)) {}`: resumes the nested task; once it has finished it
    /// is destroyed and the loop ends, otherwise the parent yields (its queue's wait point set
    /// to Nested, a graphics yield counted as a suspension) and steps again when resumed.
    struct NestedStep {
        OwnedTask& nested;
        std::atomic<WaitPoint>* wait_point;
        std::atomic<u64>* suspensions;

        bool await_ready() {
            nested->resume();
            if (!nested->done()) {
                return false;
            }
            nested.Reset();
            return true;
        }
        void await_suspend(std::coroutine_handle<>) const noexcept {
            // Counted before the wait point is published (a reader of the one sees the other).
            if (suspensions) {
                suspensions->fetch_add(1);
            }
            if (wait_point) {
                wait_point->store(WaitPoint::Nested, std::memory_order_release);
            }
        }
        [[nodiscard]] bool await_resume() const noexcept { return static_cast<bool>(nested); }
    };
    /// queue: whose wait point the yields set (none for the constant engine); graphics: the
    /// yields count as suspensions.
    NestedStep StepNested(OwnedTask& nested, SubmissionQueue* queue, bool graphics) {
        return {nested, queue ? &queue->wait_point : nullptr,
                graphics ? &suspension_count : nullptr};
    }

    // Tasks.
    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u32 depth);
    Task ProcessCeUpdate(std::span<const u32> ccb, u32 depth, const bool* de_finished);
    Task ProcessCompute(std::span<const u32> acb, u32 ring_index, u32 depth);

    void Process(std::stop_token stoken);
    void ProcessOrderedCommands();
    /// Runs one command from the FIFOs, or queues it on the draw pipe behind earlier work.
    void DispatchCommand(Command command);
    void EndBatch();
    void RetireFrames();
    bool DrainDrawPipe();
    bool HasPipe() const { return rasterizer && rasterizer->HasDrawPipe(); }
    void WaitPageProtection();
    void FencePrelude();
    void QueueTask(u32 queue, Task::Handle handle, u32 new_queue_count);
    void Wake();

    // The graphics interpreter's packet loop and packet families (liverpool_graphics.cpp).
    struct OpTraits;
    static const std::array<OpTraits, 256>& GraphicsOpTraits();
    /// Where a graphics task is in its buffer.
    struct GraphicsCursor {
        const u32* base;
        const u32* packet;
        u64 left;
        OwnedTask* ce_task;
    };
    /// Asked once per run of packets: a frame dump is collected, host markers are on.
    struct PacketFlags {
        bool dump = false;
        bool named = false;
    };
    /// Runs packets from the cursor that finish without the task; true when it stopped at
    /// one that waits or nests (counted, drained and checked; the cursor points at it),
    /// false at the buffer's end.
    bool RunPlainPackets(GraphicsCursor& cursor);
    /// A packet of RunPlainPackets other than the register writes and plain draws it runs
    /// itself; the dwords to advance, 0 when it stopped there (the packet waits or nests).
    [[gnu::noinline]] u64 OtherPlainPacket(PM4ItOpcode op, const u32* packet, u32 len, u64 left,
                                           GraphicsCursor& cursor, PacketFlags flags);
    /// A type 0 or 1 header: logged; the dwords to skip (the rest of the buffer when native
    /// draws are installed).
    u64 MalformedHeader(const u32* base, const u32* packet, u64 left);
    /// Wraps call in a host marker named after the packet when host markers are on.
    template <typename F>
    void Named(const char* fmt_name, const u32* packet, PacketFlags flags, F&& call);
    void SetBasePacket(const u32* packet);
    /// IndexBufferSize, IndexBase, IndexType, NumInstances.
    void DrawStatePacket(PM4ItOpcode op, const u32* packet);
    void DispatchPacket(PM4ItOpcode op, const u32* packet, const u32* base, PacketFlags flags);
    /// The draws other than DrawIndex2 (a native draw).
    void DrawPacket(PM4ItOpcode op, const u32* packet, const u32* base, PacketFlags flags);
    /// The dwords to advance: the packet, or the packet and those it skips.
    u64 CondExecPacket(const u32* packet, u32 len, u64 left);
    /// Packets that are only logged, and unknown ones.
    void UnhandledPacket(PM4ItOpcode op, const u32* packet);
    void EndOfPipePacket(const u32* packet);
    void EndOfShaderPacket(const u32* packet);
    /// A WAIT_REG_MEM on a video-out buffer label while no compute work is pending: blocks
    /// until it holds and returns true; false when the wait must yield instead.
    bool BlockOnPortLabel(const u32* packet);
    /// A yielding WAIT_REG_MEM: when it began and which pending label write it waits for.
    struct LabelWait {
        s64 start = 0;
        bool found = false;
        bool known = false;
        u8 writer = 0;
    };
    LabelWait BeginLabelWait(const u32* packet);
    /// On machines with few cores, spin briefly before the attempt-th yield.
    static void PauseBeforeYield(u32 attempt);
    void EndLabelWait(const LabelWait& wait);
    /// WAIT_ON_CE_COUNTER: runs the constant engine until it is ahead (never yields).
    void WaitOnCeCounter(OwnedTask& ce_task);
    /// The nested-buffer marker's span, when native draws are installed and it names one.
    std::optional<std::span<const u32>> NestedMarkerSpan(const u32* packet, u32 count,
                                                         u32 depth);

    // The rarer context-register rules, out of ApplyContextRegs' common path.
    /// Whether a context write of count registers from offset meets one of them: the target
    /// masks, the target hints, the index offset, or a register whose change counts apart.
    [[nodiscard]] static bool IsRuledContextWrite(u32 offset, u32 count) noexcept {
        if (offset >= RuledContextOffsets) {
            return false;
        }
        const u8 kind = RuledContextKinds[offset];
        return (kind & (count == 1 ? RuledAlways | RuledAlone : RuledAlways)) != 0;
    }
    [[gnu::noinline]] void ApplyRuledContextRegs(u32 offset, const u32* values, u32 count,
                                                 const u32* header, u64 available);
    [[gnu::noinline]] void ApplyTargetMasks(u32 reg, const u32* values, u32 count, bool changed);
    /// The colour and depth target hints in the dwords after a target's registers.
    [[gnu::noinline]] void ReadTargetHints(u32 offset, const u32* values, const u32* header,
                                           u64 available);

    // Helpers of the interpreters.
    bool WriteRegisters(u32 base, const u32* packet, u32 queue, u64 left);
    void RunNativeDraw(const u32* packet, VAddr tag, const u32* guest_packet = nullptr);
    void MakeNativeDraw(VAddr packets, VAddr marker, VAddr tag);
    void WriteDataPacket(const u32* packet, u32 len);
    void DmaDataPacket(const u32* packet, std::span<const u32> span,
                       std::vector<std::pair<VAddr, VAddr>>* patches);
    void EventWritePacket(const u32* packet, u32 len);
    void CountPacket(u32 opcode, bool graphics);
    void MarkerPacket(const u32* packet, u32 len);
    bool ValidSpan(VAddr address, u64 dwords, const char* what);
    /// A nested buffer's span; nothing (logged) past the nesting limit or outside memory.
    std::optional<std::span<const u32>> NestedSpan(VAddr address, u32 size_dw, u32 depth,
                                                   const char* what);
    void DoDmaData(const u32* packet);
    /// MEM_SEMAPHORE: true when done (signalled, taken, or skipped), false to wait.
    bool MemSemaphoreStep(const u32* packet);
    static bool RewindValid(const u32* packet);
    void AdvanceReadPointer(const ComputeRing& ring, u32 dwords);
    void StoreTimelineWritten(VAddr address);
    void MaybeReport();

    friend class LiverpoolTestAccess;

    GuestMemory& memory;
    LiverpoolConfig config;
    Platform::IrqController& irq;
    GpuHooks default_hooks;
    GpuHooks& hooks;
    /// The bound renderer. The GPU thread reads it while BindRasterizer may write it (under
    /// dispatch_mutex): each use is one whole load of the word.
    class BoundRasterizer {
    public:
        BoundRasterizer& operator=(Rasterizer* bound) {
            value.store(bound, std::memory_order_release);
            return *this;
        }
        operator Rasterizer*() const { return value.load(std::memory_order_acquire); }
        Rasterizer* operator->() const { return value.load(std::memory_order_acquire); }

    private:
        std::atomic<Rasterizer*> value{nullptr};
    };
    BoundRasterizer rasterizer;
    std::atomic<VideoOutLabelPort*> video_out_port{nullptr};

    Common::FixedSlotVector<ComputeRing, NumComputeRings> compute_rings;
    std::vector<PendingLabelWrite> pending_labels;
    std::array<LabelTimelineSlot, 64> label_timeline;
    std::array<SubmissionQueue, NumQueues> queues;
    u32 num_queues_in_use = 1;

    VAddr indirect_args_base = 0;
    u32 num_render_backends = 8;
    u64 occlusion_counter = 0;
    u32 ce_count = 0;
    u32 de_count = 0;
    std::unique_ptr<u8[]> constant_ram;
    bool nested_buffer_flag = false;
    u64 packet_count = 0;
    u64 sync_packet_count = 0;
    // Filled where the fences run (the draw-recording thread, or this thread when the pipe is
    // drained first).
    std::atomic<u64> in_order_fences{0};
    std::atomic<u64> copy_back_ticks{0};
    CpStats stats;
    PrefetchStats prefetch_stats;

    std::atomic<u32> num_submits{0};
    std::atomic<u32> num_commands{0};
    std::atomic<bool> submit_done{false};
    std::atomic<u64> gfx_submitted{0};
    std::atomic<u64> gfx_finished{0};

    // Frame pacing: the marks under mark_mutex, the retired count under retired_mutex; the
    // two are never held together.
    std::mutex mark_mutex;
    std::deque<u64> frame_marks;
    u64 retire_sequence = 0;
    std::mutex retired_mutex;
    std::condition_variable retired_cv;
    std::atomic<u64> frames_retired{0};

    std::mutex submit_mutex;
    /// Held by the GPU thread while it dispatches one command, and by BindRasterizer. Taken
    /// before submit_mutex, never after it.
    std::mutex dispatch_mutex;
    std::condition_variable_any submit_cv;
    std::deque<Command> priority_commands;
    std::deque<Command> ordered_commands;
    std::atomic<std::thread::id> gpu_thread_id{};
    std::stop_token stop_token;
    s32 visited_queue = -1;
    bool capturing = false;
    std::jthread process_thread;
};

} // namespace AmdGpu
