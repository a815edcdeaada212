#pragma once

// The Vulkan back end of the console GPU's command processor. One exists, made by the
// presenter after the instance, scheduler and runtime and destroyed before them. It owns the
// page manager and the buffer cache, decides once how draws travel (recorded on the GPU
// command thread, or through the draw pipe to the draw-recording thread), attaches itself to
// the memory manager as its observer and to the command processor as its renderer.
//
// Threads: the GPU command thread calls the entry points; "VantorEmberlin:DrawRecorder" replays
// the draw pipe and owns all recording state while it runs; game threads deliver memory
// notifications. Lock order: the memory manager's mutex (held around the observer calls),
// then the mapped-range gate or the map mutex, never both at once.

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <condition_variable>
#include <boost/container/static_vector.hpp>
#include <boost/icl/interval_set.hpp>
#include "common/types.h"
#include "core/memory_observer.h"
#include "render/amdgpu/rasterizer.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/page_manager.h"
#include "render/texture_cache/texture_cache.h"
#include "render/texture_replace/texture_replacer.h"
#include "render/vulkan/dlss_upscale.h"
#include "render/vulkan/upscaler_resolve.h"
#include "render/vulkan/vk_buffer_windows.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_dispatch_report.h"
#include "render/vulkan/vk_draw_pipe.h"
#include "render/vulkan/vk_draw_record.h"
#include "render/vulkan/vk_draw_worker.h"
#include "render/vulkan/vk_repeat_timing.h"
#include "render/vulkan/vk_stage_b_times.h"
#include "render/vulkan/vk_resource_signature.h"
#include "render/vulkan/vk_run_part.h"
#include "render/vulkan/vk_shader_hle.h"
#include "render/vulkan/vk_pipeline_cache.h"
#include "render/vulkan/vk_rasterizer_state.h"

namespace AmdGpu {
class GuestMemory;
class Liverpool;
} // namespace AmdGpu
namespace Core {
class MemoryManager;
}
namespace Shader {
enum class BufferType : u8;
struct BufferResource;
struct Info;
} // namespace Shader

namespace Render {
class FrameTrace;
}

namespace Render::Vk {

class Instance;
class Runtime;
class Scheduler;
class CommandList;
class GraphicsPipeline;
class Pipeline;
struct RenderState;

/// Where a thread that records Vulkan work reads GPU state: the register array, the compute
/// dispatch state and the target hint words. A thread without one reads the command
/// processor's live state.
struct RegisterView {
    const u32* regs = nullptr;
    const u32* compute = nullptr;
    const u32* colour_hints = nullptr;
    const u32* depth_hint = nullptr;
};

/// The calling thread's rasterizer state.
struct RasterizerThread {
    /// The draw-recording thread or a draw worker.
    bool draw_thread = false;
    /// The thread's slot in the per-thread user-data records of shader information.
    u32 slot = 1;
    const RegisterView* view = nullptr;
    CommandList* list = nullptr;
    /// The memory-map mutex this thread holds through a MapLock, if any.
    const std::mutex* map_held = nullptr;
};
RasterizerThread& CurrentRasterizerThread();

/// A hold of a rasterizer's memory-map mutex, or none. The holding thread is marked: what it
/// calls while it holds the mutex (the frame end among its tasks, a fault on its own write, a
/// flip it prepares) finds the mutex held and gets none, rather than waiting for itself.
class MapLock {
public:
    MapLock() = default;
    /// Waits for the mutex and marks the calling thread as its holder.
    explicit MapLock(std::mutex& mutex);
    ~MapLock() { unlock(); }
    MapLock(MapLock&& other) noexcept : held{std::exchange(other.held, nullptr)} {}
    MapLock& operator=(MapLock&& other) noexcept;
    MapLock(const MapLock&) = delete;
    MapLock& operator=(const MapLock&) = delete;

    bool owns_lock() const { return held != nullptr; }
    void unlock();
    /// Whether the calling thread holds the mutex through a MapLock.
    static bool HeldHere(const std::mutex& mutex) {
        return CurrentRasterizerThread().map_held == &mutex;
    }

private:
    std::mutex* held = nullptr;
};

/// The renderer's environment switches, read each time a rasterizer is made.
struct RasterizerSwitches {
    using Lookup = const char* (*)(const char*);

    bool buffer_windows = true;
    s64 shadow_cull = 0;
    s64 shadow_cull_cascade = 2;
    bool shadow_cull_middle = false;
    s64 reflection_cull = 0;
    bool resource_rebind = true;
    bool repeat_rebind_all = true;
    bool repeat_lookup = true;
    bool repeat_partial = true;
    bool repeat_huge_partial = true;
    bool repeat_draw = true;
    bool repeat_timing = false;
    bool worker_desc_sets = true;
    bool stretch_any_pipeline = true;
    bool resumable_parts = true;
    bool huge_worker_windows = true;
    bool worker_syncs = true;
    bool worker_depth_subset = true;
    /// The draw-recording thread's share of a worker run, and whether it adapts.
    u32 own_part_weight = 20;
    bool adapt_own_part = true;
    bool draw_pipe = true;
    bool ordered_tasks = true;
    bool front_lookup = true;
    bool unordered_dispatch = true;
    /// A full memory barrier after every dispatch (diagnostic; on only when it starts with 1).
    bool full_barriers = false;
    bool record_thread = true;
    /// Draw-worker threads asked for (0 to 7).
    u32 draw_workers = 0;
    bool gpu_profile = false;
    /// VANTOR_DLSS_DUMP: the folder the upscaler's inputs are dumped to (empty: no dumps).
    std::string dlss_dump;

    /// The process environment.
    static const char* Environment(const char* name);
    static RasterizerSwitches Read(Lookup lookup = &Environment);
};

/// What the rasterizer needs beyond the Vulkan objects, handed in by its maker.
struct RasterizerConfig {
    /// Host hardware threads; 0 asks the host. The draw pipe needs 8.
    u32 hardware_threads = 0;
    /// The `vkhost_markers` setting: host labels around draws (no draw pipe then).
    bool host_markers = false;
    /// The `vkguest_markers` setting: the game's own markers become labels.
    bool guest_markers = false;
    /// The `null_gpu` setting: the command processor gets no renderer.
    bool null_gpu = false;
    /// The `readbacks_mode` setting (empty: the buffer cache reads the setting) and the bound
    /// of the buffer arenas (0: the device's budget).
    std::optional<u32> readbacks_mode{};
    /// The `readback_linear_images` setting (empty: the texture cache reads the setting).
    std::optional<bool> readback_linear_images{};
    u64 arena_budget = 0;
    /// Guest memory as the caches reach it; null members use the memory manager's backing.
    BufferCache::GuestAccess guest{};
    /// The page manager's host protection call and thread (defaults: the real ones).
    PageManager::ProtectFn protect{};
    std::optional<bool> protect_thread{};
    /// The memory manager to observe (null: none, in tests).
    Core::MemoryManager* memory = nullptr;
    /// Guest memory as the pipeline cache reads shader code; null: no pipeline cache, so
    /// every draw and dispatch is skipped.
    AmdGpu::GuestMemory* guest_memory = nullptr;
    PipelineCacheConfig pipelines{};
    RasterizerSwitches::Lookup environment = &RasterizerSwitches::Environment;
    /// The frame trace the draws write their entries into (null: the process-wide one).
    FrameTrace* frame_trace = nullptr;
    /// The texture cache's packs and dumps; empty members take the program's own (tests:
    /// folders of their own).
    TextureReplacerOptions texture_replacer{};
    /// Tests: pipelines are looked up ahead even while the pipeline cache translates new
    /// shaders in place (on the GPU command thread, then), for draws that never wait for a
    /// translation.
    bool look_up_ahead_in_place = false;
};

/// The 64-byte push-constant block every translated shader reads.
struct PushData {
    f32 xoffset = 0.0f;
    f32 yoffset = 0.0f;
    f32 xscale = 1.0f;
    f32 yscale = 1.0f;
    /// One byte per buffer index (0 to 39): the bytes from the aligned descriptor offset to the
    /// buffer's real start.
    std::array<u32, 4> buf_offsets0{};
    std::array<u32, 4> buf_offsets1{};
    std::array<u32, 2> buf_offsets2{};
    f32 jitter_x = 0.0f;
    f32 jitter_y = 0.0f;

    void SetBufferOffset(u32 index, u8 value);
    u8 BufferOffset(u32 index) const;
};
static_assert(sizeof(PushData) == 64);

/// Whether the registers ask for the depth (or stencil) surface to be copied from its read
/// base to a different write base (DB_RENDER_OVERRIDE forcing it dirty and valid).
bool DepthStencilCopyRequested(const u32* regs);

/// The push data's scene texture LOD bias: the upscaler's `bias` for draws of the scene at the
/// render width onto the game's scene depth buffer (not rect lists, not into the upscaled layer
/// at `layer_address`), else 0.
f32 SceneTextureLodBias(const u32* regs, f32 bias, u64 layer_address, u32 render_width);

class Rasterizer final : public AmdGpu::Rasterizer, public Core::MemoryObserver {
    /// Lets the tests drive the draw-recording thread's run operations on records they made.
    friend struct RunOperationsAccess;

public:
    /// The argument record of an indirect draw, as the draw record carries it.
    struct IndirectArgs {
        VAddr arg_address;
        VAddr count_address;
        u32 offset;
        u32 stride;
        u32 max_count;
        u16 base_vertex_reg;
        u16 start_instance_reg;
    };
    static_assert(sizeof(IndirectArgs) == 32);

    /// A record as the draw-recording thread replays it (for the replay probe).
    struct Replayed {
        DrawRecordKind kind;
        bool indexed;
        u32 index_offset;
        const RegisterView* view;
        const IndirectArgs* indirect;
        /// The record said its pipeline was looked up ahead, and gave this one (or none).
        bool looked_up_ahead;
        const void* ahead;
    };
    using ReplayProbe = std::function<void(const Replayed&)>;

    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool, RasterizerConfig config = {});
    ~Rasterizer() override;
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // The command processor's entry points.
    void Draw(bool indexed, u32 index_offset) override;
    void DrawIndirect(bool indexed, VAddr arg_base, u32 offset, u32 stride, u32 max_count,
                      VAddr count_addr, u16 base_vertex_reg, u16 start_instance_reg) override;
    void DispatchDirect() override;
    /// Recorded at once on the calling thread, under the map mutex: the command processor
    /// drains the pipe before it.
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    /// Only without the draw pipe, and only when the pipeline cache translates on its threads.
    bool CanPrefetchCompute() const override;
    /// The game set up a compute program ahead of its dispatch: when the program carries the
    /// console's binary header in guest memory, its translation starts on the compiler threads.
    void PrefetchCompute(std::span<const u32, AmdGpu::NumComputeRegs> regs) override;
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    void FillGds(u32 offset, u32 num_bytes, u32 value) override;
    void InlineData(VAddr dst, VAddr src, u32 num_bytes, bool dst_is_gds,
                    bool src_is_gds) override;
    std::optional<u32> ReadGdsAfterIdle(u32 byte_offset) override;
    void OcclusionEvent(VAddr address, u32 num_render_backends) override;
    bool HostMarkersEnabled() const override { return config.host_markers; }
    void ScopeMarkerBegin(std::string_view name, bool guest) override;
    void ScopeMarkerEnd(bool guest) override;
    /// The colour is 0xAARRGGBB.
    void ScopedMarkerInsert(std::string_view name, u32 colour, bool guest) override;

    // The draw pipe.
    bool HasDrawPipe() const override { return pipe != nullptr; }
    bool DrawPipeEnabled() const override { return pipe != nullptr; }
    bool EnqueueToDrawPipe(AmdGpu::DrawPipeCallback callback, void* context, const void* payload,
                           u32 size, u32 extra) override;
    bool WaitDrawPipeDrained() override;
    u64 DrawPipeWritePos() const override;
    u64 DrawPipeReadPos() const override;
    void AddTaskBytes(u32 bytes) override { traffic.task_bytes += bytes; }
    AmdGpu::DrawPipeReport TakeDrawPipeReport() override;
    /// Stage B's tick totals by kind of record since the process started.
    AmdGpu::PhaseCounters ReadPhaseCounters() const override { return StageBTotals(); }

    // Services of the caches.
    void WaitPageProtection() override;
    /// Before a fence or a WRITE_DATA on the thread that records: images the game may read
    /// are written back, and the readbacks the game's threads faulted on are copied ahead.
    void FencePrelude() override;
    /// At the end of a frame, in order with the draws: the fault buffer's lists applied, the
    /// readback prefetch pass, downloads, the texture cache's collection, the staging pool's
    /// collection, then a submission.
    void EndOfFrame() override;
    void NoteGuestWrite() override { guest_writes.fetch_add(1, std::memory_order_relaxed); }
    void PrepareGuestWrite(VAddr address, u64 size) override;
    void ClearGpuModified(VAddr address, u64 size) override;

    // The memory manager's notifications.
    void MapMemory(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    void PrepareRange(VAddr address, u64 size) override;
    void ReprotectRange(VAddr address, u64 size, bool read, bool write, bool execute) override;
    void InvalidateMemory(VAddr address, u64 size) override;
    void ReadBackMemory(VAddr address, u64 size) override;

    /// Every byte of the range lies in a mapped range (false for size 0 or an overflow).
    bool IsMapped(VAddr address, u64 size) const;
    /// Writes guest memory of a mapped, backed range (false, nothing written, otherwise).
    bool WriteGuestMemory(VAddr address, const void* src, u64 size);
    /// The range is mapped and WriteGuestMemory would write all of it (asked before work
    /// written in parts, so that none of it lands when a part would not).
    bool IsGuestBacked(VAddr address, u64 size);
    /// Copies guest memory of a mapped range (false, nothing copied, when it is not mapped).
    bool ReadGuestMemory(VAddr address, void* dst, u64 size);
    /// A CPU write into a protected page: the range becomes CPU-modified unless a page of it
    /// holds GPU-written data.
    void InvalidateMemoryFromFault(VAddr address, u64 size);

    /// A lock on the memory-map mutex for unmaps and CPU-write invalidations, which keeps them
    /// off the images and buffers a record, the frame end or a flip is using. It owns nothing
    /// for a thread that holds the mutex already, nor, with the pipe, for the draw threads
    /// (which hold it across their records) and the GPU command thread.
    MapLock LockMapMutex();
    /// For recording outside the pipe (the presenter's frames, indirect dispatches, the frame
    /// end) on this rasterizer's scheduler: with the pipe, from a thread other than the draw
    /// threads, waits until the pipe has replayed every record sent before the call, then owns
    /// the map mutex, which the draw-recording thread holds across its records. Without the pipe
    /// it owns the mutex too (unless this thread holds it already): the GPU command thread
    /// records there and then, holding it for each of its records.
    MapLock LockForHostRecording();

    // Per-draw steps on the recording thread.
    /// One buffer range a draw reads or writes, handed to the barrier service at its end.
    struct BufferAccess {
        Buffer* buffer;
        u64 offset;
        u64 size;
        bool written;
    };
    /// The draw's accesses, filled by all its stages: a draw past the capacity is skipped.
    struct BufferAccesses {
        static constexpr u32 Capacity = 73;
        std::array<BufferAccess, Capacity> entries{};
        u32 count = 0;
        [[nodiscard]] bool Add(const BufferAccess& access);
    };
    /// Viewports, scissors, depth, stencil, primitive state, line width and blend constants
    /// from the registers (skipped while no register changed), then the dirty states written.
    void UpdateDynamicState(bool indexed);
    /// The viewports, scissors, depth, stencil, primitive state, line width and blend
    /// constants of the registers into a dynamic-state record (not written yet).
    void WriteDynamicState(const u32* regs, DynamicState& dynamic) const;
    /// The first viewport and scissor, unless the draw is redirected, a query is open or
    /// viewport 0 has no scale.
    std::optional<std::pair<VkViewport, VkRect2D>> CurrentViewport() const;
    /// Binds the index range the registers describe, cut to the indices in mapped memory (the
    /// count a direct draw then draws, `bound_index_count`); a reason when the draw must be
    /// skipped, none of its indices being mapped.
    std::optional<std::string_view> BindIndexBuffer(u32 first_index);
    /// The bindings of the guest vertex buffers (V#s): touching ranges merged, each obtained
    /// once and clamped to mapped memory, a buffer without memory bound to the null buffer.
    std::optional<std::string_view> ResolveVertexBuffers(std::span<const std::array<u32, 4>> sharps,
                                                         BindVertexBuffers2Payload& out);
    /// Hands the draw's buffer accesses to the barrier service and starts the next draw.
    void EndDraw(bool compute);
    const BufferAccesses& DrawBufferAccesses() const { return buffer_accesses; }
    /// The part of [address, address + size) from address on that mapped memory covers.
    u64 MappedPrefix(VAddr address, u64 size) const;

    /// What the bindings of a draw fill: descriptor writes, their buffer infos, the hazards.
    struct Bindings {
        static constexpr u32 MaxBufferInfos = 320;
        std::vector<VkWriteDescriptorSet> descriptor_writes;
        u32 write_count = 0;
        std::array<VkDescriptorBufferInfo, MaxBufferInfos> buffer_infos{};
        u32 buffer_info_count = 0;
        static constexpr u32 MaxImageInfos = 512;
        std::array<VkDescriptorImageInfo, MaxImageInfos> image_infos{};
        u32 image_info_count = 0;
        bool needs_barrier = false;
        bool big_buffer_bound = false;
        /// A texture of the draw is one of its own targets.
        bool feedback = false;
        /// A stage reads guest memory through the page table: the draw reads every arena.
        bool reads_by_address = false;
        void Reset();
    };
    /// Binds the images and samplers of one stage from binding number `binding` on, after the
    /// draw's earlier stages; a reason when the draw must be skipped (its image infos or its
    /// list of bound images are full).
    std::optional<std::string_view> BindTextures(const Shader::Info& info, u32& binding);
    /// Forgets the per-draw image and buffer state: after a draw or dispatch, recorded or not.
    void DropDrawState();
    /// Binds one buffer resource of a stage into descriptor write write_index; a reason when
    /// the draw must be skipped (its arrays are full, a stream copy found no space).
    std::optional<std::string_view> BindBuffer(const Shader::Info& info,
                                               const Shader::BufferResource& buffer,
                                               u32 write_index, u32 binding, u32 buffer_index,
                                               PushData& push);
    /// The parameters of the direct draw whose resources are being bound, as the buffer
    /// windows read them; inactive outside a direct draw's binding.
    struct DrawInfo {
        bool active = false;
        bool indexed = false;
        u32 first_index = 0;
        u32 vertex_offset = 0;
        u32 instance_offset = 0;
        /// The index range is worked out at most once a draw, for all its bindings.
        bool index_range_known = false;
        u64 index_range = 0; ///< smallest index in the low 32 bits, largest in the high ones
        bool index_range_valid = false;
    };
    /// How huge read bindings were bound since the last report: by their windows, or whole
    /// and why.
    struct BufferWindowStats {
        enum Counter : u32 {
            Bound = 0,        ///< bound by the parts the draw reads
            Bytes,            ///< the windows' bytes
            Ranges,           ///< the windows
            NotBounded,       ///< no bounds for the shader or for this buffer
            NotApplicable,    ///< switch off, not a direct draw of a vertex stage, wrong primitive,
                              ///< over 4096 instances or no vertices
            WideIndices,      ///< no range of a 32-bit index buffer (GPU-written or too big)
            ShortIndexRange,  ///< no range of a 16-bit index buffer: all 65536 indices taken
            GpuWritten,       ///< a value of an address lies in GPU-written memory
            OutsideBuffer,    ///< a value of an address lies outside its buffer
            NotBoundable,     ///< any other failure of an address
            Count
        };
        std::array<u64, Count> counts{};
    };
    /// For a huge read binding of a vertex stage (buffer_index: its position among the stage's
    /// buffers, size: its bytes after clamping): the parts of it the draw can read, from the
    /// shader's address expressions over the draw's vertex and instance ranges. False binds
    /// it whole; each answer is counted.
    bool BufferWindow(const Shader::Info& shader, u32 buffer_index, u64 size, DrawInfo& draw,
                      BufferWindowStats& stats, BufferWindows& windows);
    /// The smallest and the largest index of the current index buffer, packed as DrawInfo
    /// keeps them; false when the buffer is GPU-written, too big or holds only restarts.
    std::pair<u64, bool> IndexRange(DrawInfo& draw);
    const BufferWindowStats& GetBufferWindowStats() const { return window_stats; }
    /// The buffer-window line, when any binding was offered, and the counters reset.
    void ReportBufferWindows();
    /// The push data of a draw from the graphics registers (buffer offsets zero).
    void FillPushData(PushData& push, const u32* regs) const;
    Bindings& DrawBindings() { return bindings; }

    /// A draw or dispatch that is not recorded: counted, its first lines logged, its entry in
    /// a running frame trace written.
    void NoteSkippedDraw(std::string_view tag, std::string_view reason, u64 shader_hash);
    /// A draw a host pass recorded in the game's place: its short entry ("host pass {name}"
    /// and the pixel shader's hash) in a running frame trace, which would otherwise have no
    /// line for it. Not a skipped draw: nothing is counted or logged.
    void TraceHostPass(std::string_view name, u64 ps_hash);

    // The frame trace's entries, written only while a trace runs.
    /// The entry of a draw: its shaders, state, targets and the thread's binding description.
    void DescribeDraw(const GraphicsPipeline& pipeline, std::string_view tag, u32 count);
    /// The entry of a dispatch with the thread's binding description.
    /// The dispatch's entry; an indirect one has no group counts the recorder knows.
    void TraceDispatch(const Shader::Info& info, const std::array<u32, 3>& groups, bool indirect);
    /// One image as the entries name it.
    static void DescribeImage(std::string& out, const Image& image);
    /// An S# the sampler binding does not take (an anisotropy, filter or mip filter out of
    /// range, or a border colour from a table there is none of): it binds the zero S# instead.
    static bool InvalidSampler(const std::array<u32, 4>& words, u64 border_base);

    // Read by the other parts of the renderer and by tests.
    const RasterizerSwitches& Switches() const { return switches; }
    bool FrontLookup() const { return front_lookup; }
    /// Draws whose pipeline the GPU command thread found ahead (the command thread's count).
    u64 LookupsAhead() const { return lookups_ahead; }
    /// Vertex shaders whose buffer bounds the GPU command thread worked out ahead.
    std::size_t VertexShadersNoted() const { return vertex_bounds_noted.size(); }
    /// Draws and dispatches the GPU command thread dropped because no pipeline was ready yet
    /// (its count).
    u64 DroppedAhead() const { return dropped_ahead; }
    /// Draws whose target was also one of their textures: left in the feedback layout
    /// without a barrier, and moved to it with barriers (since the rasterizer was made).
    std::array<u64, 2> FeedbackDraws() const { return feedback_draws; }
    /// Texture descriptors the binding memo answered, and those it had not; lookups compared.
    struct BindingMemoStats {
        u64 hits = 0;
        u64 misses = 0;
        u64 verified = 0;
    };
    BindingMemoStats GetBindingMemoStats() const {
        return {binding_memo.hits, binding_memo.misses, binding_memo.verified};
    }
    bool BindingMemoOff() const { return binding_memo.off; }
    /// Tests: the next compared reuse of a remembered binding counts as differing.
    void InjectBindingMemoMismatch() { binding_memo.inject_mismatch = true; }
    /// What the draw-worker runs did since the rasterizer was made (draw-recording thread).
    struct DrawWorkerStats {
        std::array<u64, NumNoRunReasons> no_run{};
        u64 runs = 0;
        u64 parts = 0; ///< parts whose pieces were played
        u64 parts_dropped = 0; ///< parts whose pieces were dropped, the run broken before them
        u64 draws_by_parts = 0;
        u64 draws_by_stage_b = 0;
        u64 lists_handed = 0;
        /// Parts that ended before their end draw, of those at their first draw, and those
        /// that ended after handing a draw back.
        u64 parts_stopped = 0;
        u64 parts_stopped_at_first = 0;
        u64 parts_ended_after_hand_back = 0;
        /// Stops for good by why, and parts ended with all their pieces used or at their last
        /// draw.
        std::array<u64, NumPartStopReasons> stops{};
        u64 stops_no_piece_left = 0;
        u64 stops_last_draw = 0;
        /// Draws a part handed back, by why, and the draws of its parts that bound anew.
        u64 hand_backs = 0;
        std::array<u64, NumPartStopReasons> handed_back{};
        u64 rebound_on_parts = 0;
        /// Stages the parts bound again in their positions, and in them buffers and image and
        /// sampler sets bound again (the rest of each stage stood).
        u64 stages_rebound_on_parts = 0;
        u64 buffers_rebound_on_parts = 0;
        u64 texture_sets_rebound_on_parts = 0;
        /// Runs whose later pieces the draw-recording thread recorded itself, since a draw it
        /// took between two pieces ended the render pass for another, or memory or images
        /// changed; passes the run went on in, begun again for it; active passes the run took
        /// over with the depth target writable; passes begun writable at a run's start.
        u64 broken_by_pass_end = 0;
        u64 broken_by_memory = 0;
        u64 broken_by_images = 0;
        u64 passes_resumed = 0;
        u64 passes_adopted = 0;
        u64 passes_writable_at_start = 0;
        /// The draw-recording thread's draws of runs, and the runs broken by pass end and by
        /// memory, by the stop it handled last.
        std::array<u64, NumPartStopReasons> stage_b_draws_by_stop{};
        std::array<u64, NumPartStopReasons> pass_breaks_by_stop{};
        std::array<u64, NumPartStopReasons> memory_breaks_by_stop{};
        /// Nanoseconds: looking for runs, setting a run up, the own part, waiting for the
        /// workers, replaying draws of a run, the hand-backs among them, the rest of the run
        /// here, uploads for the parts.
        u64 look_ahead_ns = 0;
        u64 setup_ns = 0;
        u64 own_part_ns = 0;
        u64 join_ns = 0;
        u64 replay_ns = 0;
        u64 hand_back_ns = 0;
        u64 serial_rest_ns = 0;
        u64 uploads_ns = 0;
        /// Ranges uploaded for the parts before and after equal ones were made one, and runs
        /// given up since their uploads had to be in order.
        u64 upload_ranges = 0;
        u64 upload_ranges_deduped = 0;
        u64 runs_given_up_in_order = 0;
        /// Buffer ranges the parts read, reported to the barrier trackers by all the run's
        /// threads at once (each its share of the buffers; the time, and the share of the
        /// busiest thread summed over the runs) or by this thread piece by piece (the
        /// pieces, their ranges and images, and the time).
        u64 reads_reported_at_once = 0;
        u64 reads_at_once_ns = 0;
        u64 reads_at_once_busiest = 0;
        u64 reads_reported_by_pieces = 0;
        u64 images_reported = 0;
        u64 pieces_reported = 0;
        u64 reporting_ns = 0;
        u64 image_reporting_ns = 0;
        /// Shader stages whose images the parts bound as a remembered texture set, and images
        /// they found one by one in the binding memo.
        u64 texture_sets_on_parts = 0;
        u64 images_looked_up_on_parts = 0;
    };
    /// The lines of the run report over `frames` frames (0 counts as 1) of the counts in
    /// `s`, with the given-up image lookups, stage B's part weight, whether the first worker
    /// runs on the efficiency cores, and the two feedback-draw counts.
    /// The 10 s line's text: each reason with a count, in order, as "name count".
    static std::string DescribeNoRuns(const std::array<u64, NumNoRunReasons>& counts);
    static std::vector<std::string> DescribeRunReport(const DrawWorkerStats& s, u64 frames,
                                                      const std::array<u64, 4>& given_up,
                                                      u32 weight, bool efficiency_cores,
                                                      const std::array<u64, 2>& feedback);
    const DrawWorkerStats& GetDrawWorkerStats() const { return run_stats; }
    /// The timing slots (VANTOR_REPEAT_TIMING) since the last repeat report.
    const RepeatTiming& GetRepeatTiming() const { return timing; }
    u32 DrawWorkerCount() const { return workers ? workers->Count() : 0; }
    /// The draw-recording thread's share of a run, in the weight of its own part.
    u32 OwnPartWeight() const { return run.weight; }
    bool OrderedTasks() const { return ordered_tasks; }
    u64 MemoryGeneration() const { return memory_generation.load(); }
    /// Raised only by changes behind the CPU's back (fills, copies, maps and unmaps).
    u64 GpuMemoryGeneration() const { return gpu_memory_generation.load(); }
    u64 MappingGeneration() const { return mapping_generation.load(); }
    u64 SkippedDraws() const { return skipped_draws.load(); }
    u64 GuestWrites() const { return guest_writes.load(); }
    DrawPipe* Pipe() const { return pipe.get(); }
    PageManager& Pages() { return *page_manager; }
    BufferCache& Buffers() { return *buffer_cache; }
    TextureCache& Textures() { return *texture_cache; }
    PipelineCache* Pipelines() { return pipeline_cache.get(); }
    Runtime& GetRuntime() { return runtime; }
    /// The console runs in its Neo mode (the alternative tiling of textures).
    bool NeoMode() const;
    u64 DispatchesRecorded() const { return dispatches_recorded; }
    /// Calls of the readback prefetch from fences and its processor time-stamp cycles.
    std::pair<u64, u64> ReadbackPrefetchCalls() const { return {prefetch_calls, prefetch_cycles}; }
    /// Frame ends run; the GPU thread ends a frame after it counted its batch done, so a reader
    /// on another thread waits for the count rather than for the queue.
    u64 FramesEnded() const { return frames_ended.load(std::memory_order_acquire); }
    u64 DrawsRecorded() const { return draws_recorded; }
    /// The reason the last skipped draw or dispatch gave (tests and diagnostics).
    std::string LastSkipReason() const {
        std::scoped_lock lock{skip_note_mutex};
        return last_skip_note;
    }

    /// Records one direct draw with the game's targets bound (the draw-recording thread, or
    /// the GPU command thread without the pipe); a draw that cannot be drawn is skipped with
    /// its reason.
    void DrawNow(bool indexed, u32 index_offset);
    /// Records one indirect draw, whose arguments the GPU reads from guest memory.
    void DrawRecorded(bool indexed, const IndirectArgs& args);

    /// Whether a dispatch of this many groups (all ones for an indirect one, whose size the GPU
    /// reads) may overlap the dispatch before it: both tiny, on one queue, with nothing but
    /// register writes, NOPs and dispatches between them. Called once per recorded dispatch;
    /// it also remembers this dispatch for the next call. Dispatch-recording thread only.
    bool IsUnorderedDispatch(u32 workgroups);
    struct UnorderedCounts {
        u64 dispatches = 0;
        u64 barriers_left_out = 0;
    };
    /// Since the last report (the report resets them).
    UnorderedCounts UnorderedDispatchCounts() const {
        return {unordered.dispatches, unordered.barriers_left_out};
    }
    /// The game's anti-aliasing resolve as the upscaler took it over (or not).
    struct ResolveStats {
        u64 frames = 0;         ///< resolve draws seen while an upscaler was in effect
        u64 evaluated = 0;      ///< of them, upscaled
        u64 without_inputs = 0; ///< of them, without a usable colour, motion or depth image
        u64 pre_aa_colour = 0;
        u64 halton_frames = 0;
        u64 resolve_shader_changes = 0;
        /// By jitter phase code: 0 unknown, 1 phase 1, 2 phase 2, 3 T2x off.
        std::array<u64, 4> phase_frames{};
    };
    const ResolveStats& GetResolveStats() const { return resolve_stats; }
    /// The full-size HUD's state over the frame's draws.
    const HudRedirect& Hud() const { return hud; }
    /// The game's pixel shader whose draw is its anti-aliasing resolve.
    static constexpr u64 ResolveShaderHash = 0xa6d23116;
    /// The game's SMAA pass, whose image 2 is the scene before it, and its jitter pass, whose
    /// first constant block holds the frame's jitter phase (float 12) and index (float 15).
    static constexpr u64 PreAaShaderHash = 0x947b9a11;
    static constexpr u64 JitterShaderHash = 0x961c93ba;
    /// Draws that the full path decides one by one and that are never repeated or drawn by a
    /// draw worker: the game's resolve, the two passes the upscaler takes its inputs from, and
    /// the host passes.
    static bool DrawnInFullOnly(const Shader::Info* ps);
    /// Where the game keeps its scene depth buffer.
    static constexpr VAddr SceneDepthAddress = 0x26B200000;

    /// Why a draw was not recorded as a repeat of the draw before it, by reason code.
    static constexpr u32 NumRepeatReasons = 22;
    struct RepeatStats {
        u64 repeats = 0;           ///< draws recorded as repeats
        u64 rebound = 0;           ///< of them, with their stages bound again
        u64 verified = 0;          ///< repeats drawn in full to compare
        std::array<u64, NumRepeatReasons> declined{}; ///< since start, by reason
        // Repeats that bound their changed stages one by one.
        u64 partial = 0;            ///< repeats bound stage by stage
        u64 partial_verified = 0;   ///< of them, bound in full as well and compared
        u64 stages_kept = 0;        ///< stages left bound: unchanged, or equal signatures
        u64 stages_equal = 0;       ///< of them, left bound because their signatures were equal
        u64 stages_rebound = 0;     ///< stages bound again whole
        u64 buffers_rebound = 0;    ///< buffers bound again inside a stage bound again before
        u64 buffers_kept = 0;       ///< buffers left bound inside such a stage
        u64 texture_sets_rebound = 0;
        u64 texture_sets_kept = 0;
        u64 switched = 0;           ///< repeats with another pipeline
        u64 unpushed = 0;           ///< repeats that bound no stage after all and pushed nothing
        u64 buffers_only = 0;       ///< repeats that bound their buffers again and no stage
        u64 culled = 0;             ///< draws left out as small objects on the repeat path
        // Pipelines found by asking only whether the changed stages still fit.
        u64 stage_lookups = 0;
        u64 stage_lookups_verified = 0; ///< of them, looked up in full as well and compared
    };
    const RepeatStats& GetRepeatStats() const { return repeat_stats; }
    /// Repeat draws are off for the session (a verification found a difference).
    bool RepeatDrawsOff() const { return repeat_off; }
    /// Tests: the next verified repeat is taken to differ from its full draw.
    void InjectRepeatMismatch() { repeat_inject_mismatch = true; }
    /// Partial rebinding is off for the session (its verification found a difference).
    bool PartialRebindingOff() const { return partial_off; }
    /// Tests: the next verified partial rebinding is taken to differ from the full one.
    void InjectPartialMismatch() { partial_inject_mismatch = true; }
    /// Stage lookups are off for the session (a full lookup gave another pipeline).
    bool StageLookupsOff() const { return stage_lookup_off; }
    /// Tests: the next compared stage lookup is taken to differ from the full one.
    void InjectStageLookupMismatch() { stage_lookup_inject_mismatch = true; }
    /// The score of a pipeline's descriptor comparisons (VANTOR_REPEAT_REBIND_ALL off): below 0
    /// its full draws capture no descriptors.
    s32 RepeatDescriptorScore(const GraphicsPipeline* pipeline) const {
        const auto it = descriptor_scores.find(pipeline);
        return it == descriptor_scores.end() ? 0 : it->second;
    }

    /// Draws whose attachments were the remembered ones (hits) or were built (misses).
    struct RenderStateMemoStats {
        u64 hits = 0;
        u64 misses = 0;
        u64 verified = 0; ///< reuses built in full to compare
    };
    RenderStateMemoStats GetRenderStateMemoStats() const {
        return {render_memo.hits, render_memo.misses, render_memo.verified};
    }
    /// A verified reuse found a difference: the memo is off for the session.
    bool RenderStateReuseOff() const { return render_memo.off; }
    /// Shader stages whose images were a remembered set (hits) or were bound one by one.
    RenderStateMemoStats GetTextureSetStats() const {
        return {texture_set_stats.hits, texture_set_stats.misses, texture_set_stats.verified};
    }
    bool TextureSetReuseOff() const { return texture_set_stats.off; }
    /// Tests: the next verified texture set is taken to differ from its full binding.
    void InjectTextureSetMismatch() { texture_set_stats.inject_mismatch = true; }
    /// Tests: the next verified reuse is taken to differ from its full build.
    void InjectRenderStateMismatch() { render_memo.inject_mismatch = true; }

    /// Whether the draw-recording thread holds the map mutex now (tests).
    bool DrawThreadHoldsMapMutex() const { return map_mutex_held.load(); }
    /// Called on the replaying thread for every draw and dispatch record, after the record's
    /// registers were applied, and on the command thread for each indirect dispatch, which it
    /// records itself (diagnostics and tests). Set before the first draw.
    void SetReplayProbe(ReplayProbe probe) { replay_probe = std::move(probe); }
    /// Tests: the vertex shader whose indirect draws are discarded (VANTOR_DIAG_DISCARD_VS).
    void SetDiscardVertexShaderForTest(u64 hash) { discard_vertex_shader = hash; }
    /// Tests: a binding's reservation of `bytes` in the stream buffer for a resource of `type`
    /// fails, as in a ring without room, when this returns true (null: none). A draw-worker
    /// run's one reservation for its parts' windows asks with `Guest`, which no binding
    /// streams. It runs on the thread that binds; set it before the draws it should see.
    void SetStreamReserveFailForTest(std::function<bool(Shader::BufferType type, u64 bytes)> fail) {
        stream_reserve_fail = std::move(fail);
    }

private:
    struct PageHost final : PageManagerHost {
        explicit PageHost(Rasterizer& r) : rasterizer{r} {}
        bool IsMapped(VAddr address, u64 size) const override {
            return rasterizer.IsMapped(address, size);
        }
        bool InvalidateMemory(VAddr address, u64 size, bool renderer_thread) override;
        void InvalidateMemoryFromFault(VAddr address, u64 size) override {
            rasterizer.InvalidateMemoryFromFault(address, size);
        }
        void ReadMemory(VAddr address, u64 size, bool renderer_thread) override;
        bool IsRendererThread() const override;
        bool MustDrainBeforeFault() const override;
        void WaitDrawPipeDrained() override { rasterizer.WaitDrawPipeDrained(); }
        Rasterizer& rasterizer;
    };

    /// The pipe's traffic since the last report.
    struct Traffic {
        u64 register_bytes = 0;
        u64 user_data_bytes = 0;
        u64 header_bytes = 0;
        u64 task_bytes = 0;
        u64 records = 0;
        u64 last_write_pos = 0;
        u64 last_frame_count = 0;
        u64 last_stall_count = 0;
    };

    /// Writes a draw or dispatch record with the registers changed since the last one, with
    /// whether pipelines were looked up ahead for it and the one found (null: none, the draw
    /// thread looks it up itself).
    /// `ahead` is the GraphicsPipeline of a draw or the ComputePipeline of a dispatch.
    void PostDrawRecord(DrawRecordKind kind, u32 arg0, u32 arg1, const IndirectArgs* indirect,
                        bool looked_up, const void* ahead);
    /// On the GPU command thread, before a draw is written: whether its pipeline is looked up
    /// ahead (not for resolves, fast-clear eliminations, FMASK decompressions and draws without
    /// a primitive, which the draw thread handles its own way).
    bool FrontLookupPasses() const;
    /// On the GPU command thread: the pipeline of the draw about to be written, from the live
    /// registers, or null when it cannot be made or is not ready yet (not_ready: its shaders or
    /// its build still run; such a draw is dropped).
    const GraphicsPipeline* LookUpAhead(const IndirectArgs* indirect, bool& not_ready);
    /// On the GPU command thread, for a direct draw's pipeline looked up ahead: with buffer
    /// windows on, the bounds of its vertex stage's buffers are worked out the first time that
    /// vertex shader is seen (the draw thread only reads them while lookups run ahead).
    void NoteVertexShaderBounds(const GraphicsPipeline& pipeline);
    /// The same for a direct dispatch, from the current compute queue's registers.
    const ComputePipeline* LookUpComputeAhead(bool& not_ready);
    /// The pipeline cache's lookups: the lookup lock while pipelines are looked up ahead.
    std::unique_lock<std::mutex> LookupLock();
    /// Points every stage of a pipeline looked up ahead at the calling thread's registers for
    /// its user data (each thread binds through its own user-data slot): for records that
    /// carry no stage records.
    void BindAheadStages(const GraphicsPipeline& pipeline);
    /// The compute stage of a pipeline looked up ahead, likewise.
    void BindAheadCompute(const ComputePipeline& pipeline);
    static void HandleDrawRecord(void* context, const u8* body, u32 size);
    static void OnDrawPipeIdle(void* context);
    void HandleRecord(const u8* body, u32 size);
    /// Replays one record into the replay image and records it (the handler's work past the
    /// map mutex).
    void ReplayRecord(const u8* body, u32 size);
    /// Stage B's report, after each record the draw-recording thread timed: every 600 flips
    /// its time by kind of record, the fences handled in order and the dispatch line.
    void LogStageBTime();
    /// Binds the user data of a record's stage records to the stages of the pipeline it names,
    /// through this thread's slot (their user data copied into replay_user_data). A stage
    /// record that names a stage the pipeline lacks, carries more than 16 user-data words or
    /// runs past the record is a broken record of our own: an assertion.
    void BindStageRecords(const DrawRecords::RecordHeader& header, const u8* body, u32 size);
    /// Points this thread's slot of `info` at one stage record's words: its user data copied
    /// into `user` (which must outlive the binding), its flattened words and its address.
    static void BindStageWords(Shader::Info& info,
                               std::array<u32, DrawRecords::MaxStageUserData>& user,
                               const DrawRecords::StageRecordHeader& stage, const u8* words);
    /// Brings the replay image, the hint words and the record's header fields to a draw or
    /// dispatch record without recording it.
    DrawRecords::RecordHeader ApplyRecord(const u8* body, IndirectArgs& indirect,
                                          bool& has_indirect);

    // Draw-worker runs (vk_rasterizer_runs.cpp): all on the draw-recording thread but
    // RecordPart, which each worker runs for its part.
    void StartDrawWorkers(u32 hardware_threads);
    static void RunWorkerJob(void* context, u32 worker);
    /// A worker thread's start: its own descriptor heap, made its thread's current heap; and
    /// its end: the heap cleared and destroyed.
    static void StartWorkerThread(void* context, u32 worker);
    static void EndWorkerThread(void* context, u32 worker);
    /// After a direct draw: looks ahead for a run of draws that repeat it and records the run
    /// in parts, or counts why not.
    void TryRun();
    /// Counts a draw under why no run started there; every 10 s, the counts since the last
    /// such line (those TryRun raised itself too).
    void NoteNoRun(NoRunReason reason);
    /// A run's start with the depth target in a read-only layout: the pass is ended, the
    /// target made writable and the pass begun again. False when the target is not so.
    bool MakeRunDepthWritable();
    /// At a run's end, when its last part went to its end: the register groups that part's
    /// image changed into the replay image, instead of applying every delta again.
    bool CopyRunRegisters(const RunPart& last);
    /// Records draws [first, end) of the run into the part's list, up to the first draw it
    /// cannot take.
    void RecordPart(RunPart& part);
    /// Binds the user data of a run's record's stage records to the stages of its pipeline
    /// through this thread's slot, copied into the part's own words: "bad record" when one
    /// names a stage the pipeline lacks, carries more than 16 user-data words or runs past
    /// the record (the draw is then the draw-recording thread's).
    std::optional<PartStopReason> BindStageRecordsOnPart(RunPart& part,
                                                         const DrawRecords::RecordHeader& header,
                                                         const u8* body, u32 size);
    /// Binds and records one draw of a part that binds its own draws (its registers are in
    /// the part's image): the reason when the part cannot take it.
    std::optional<PartStopReason> RecordDrawOnPart(RunPart& part,
                                                   const GraphicsPipeline& pipeline,
                                                   u64 state_changes, bool indexed,
                                                   u32 index_offset, const IndirectArgs* indirect);
    /// Every stage's resources of a part's draw into its emptied arrays, each stage's
    /// positions and signature kept.
    std::optional<PartStopReason> BindStagesOnPart(RunPart& part,
                                                   const GraphicsPipeline& pipeline);
    /// The stages among the `changed` hardware stages bound again in their positions: the
    /// buffers whose signature words changed, and the images and samplers when theirs did
    /// (all of a changed stage's with VANTOR_RESOURCE_REBIND off).
    std::optional<PartStopReason> RebindStagesOnPart(RunPart& part,
                                                     const GraphicsPipeline& pipeline,
                                                     u32 changed);
    /// One buffer of a stage into the part's arrays, as descriptor write `write_index`; the
    /// reason when the part cannot bind it.
    std::optional<PartStopReason> BindBufferOnPart(RunPart& part, const Shader::Info& info,
                                                   const Shader::BufferResource& buffer,
                                                   u32 write_index, u32 binding,
                                                   u32 buffer_index);
    /// The draw's vertex buffers into the part's current piece: once every merged range is
    /// found, the vertex input when the device sets it dynamically and it changed, then the
    /// buffers of the ranges.
    std::optional<PartStopReason> BindVertexBuffersOnPart(RunPart& part,
                                                          const GraphicsPipeline& pipeline);
    /// The draw's index buffer, the index offset folded into its address.
    std::optional<PartStopReason> BindIndexBufferOnPart(RunPart& part, u32 index_offset);
    /// A buffer over [address, address + size) of an indirect draw's arguments or count;
    /// not ok when the part cannot use one.
    BufferCache::WorkerOutcome ObtainIndirectRangeOnPart(RunPart& part, VAddr address,
                                                         u64 size);
    /// A guest range of a vertex, index or indirect binding on a part: the buffer cache's
    /// worker path, else (with `defer`) its arena with the range on the part's sync list.
    BufferCache::WorkerOutcome PartRange(RunPart& part, VAddr address, u64 size, bool defer);
    /// Uploads the ranges on the parts' sync lists, before any of their pieces is played.
    void UploadPartSyncs();
    /// The images and samplers of one stage into the part's arrays, from binding number
    /// `binding` on: the stage's remembered texture set when it still holds, else each image
    /// from the texture cache's binding memo; the reason when the part cannot bind them.
    std::optional<PartStopReason> BindImagesOnPart(RunPart& part, const Shader::Info& info,
                                                   u32& binding);
    /// One image of a stage whose texture set was not found, into the part's next image info.
    std::optional<PartStopReason> LookUpImageOnPart(RunPart& part, const Shader::Info& info,
                                                    const Shader::ImageResource& resource,
                                                    u32 index);
    /// Before piece k of the part is played: its images are still live and in the layouts it
    /// reads them in (a draw recorded here between pieces may have moved one); they are then
    /// marked used. False when one is not.
    bool UsePieceImages(const RunPart& part, u32 k);
    /// Whether the image waits for an upload or is marked by this thread's draw.
    static bool UnsettledOnPart(const Image& image);
    /// The layout a part's draw reads an image in.
    static VkImageLayout PartReadLayout(const Image& image);
    /// Whether the parts of a run of draws with this pipeline can bind each draw themselves.
    bool PartsCanBind(const GraphicsPipeline& pipeline) const;
    /// What one look-ahead found of the pipelines it met besides the run's.
    struct StretchMemo {
        enum Answer : u8 { Unknown, Yes, No };
        Answer run_binds = Unknown;
        std::array<std::pair<const GraphicsPipeline*, bool>, 8> seen{};
        u32 count = 0;
    };
    /// Whether a draw of another pipeline than the run's may go on in the run
    /// (VANTOR_STRETCH_ANY_PIPELINE): it draws into the same attachments, and the parts can
    /// bind both pipelines themselves.
    bool StretchesRun(const GraphicsPipeline& pipeline, StretchMemo& memo) const;
    /// Adds participant `a`'s share of the run's buffer reads to the buffers' read and use
    /// trackers; returns the ranges it added to read trackers.
    u64 ReportPartReads(u32 a);
    /// Piece k's buffer reads to the barrier trackers, on this thread.
    void ReportPieceReads(const RunPart& part, u32 k);
    /// What the command buffer holds bound is not what this thread last bound: the next
    /// draw binds its pipeline, descriptors and dynamic state in full.
    void ForgetBoundState();
    /// After a draw this thread took between two pieces: whether the next piece may still be
    /// played (no memory or image changed; the run's render pass goes on, is taken over with
    /// the same attachments, or is begun again with the attachments in the run's layouts).
    bool ResumeRunPass();
    /// Brings the part's image to its first draw: every draw before it replayed, or, in the
    /// prefix chain, the span of the part before replayed and the rest taken from that part.
    void CatchUpPart(RunPart& part);
    /// Records run draws [first, end) here, one by one, the deltas before them applied first;
    /// each counts under the stop handled last.
    void ReplayRange(u32 first, u32 end);
    /// Applies the deltas of the run draws before `end` not applied yet.
    void CatchUpRegisters(u32 end);
    void LogDrawWorkers();
    /// Whether a part may record a draw whose depth and stencil enables `enables` differ from
    /// the run's: they add none, or the run's depth target is writable; the draw has the
    /// run's kind of target and clears nothing (VANTOR_WORKER_DEPTH_SUBSET).
    bool DepthSubsetFits(const u32* regs, u32 enables) const;
    void ReplayDraw(bool indexed, u32 index_offset, const IndirectArgs* indirect);
    void ReplayDispatch(const IndirectArgs* indirect);
    /// Records a dispatch with the registers of the view; the reason when it is skipped, with
    /// the compute shader's hash when there was a pipeline.
    std::optional<std::string_view> RecordDispatch(const IndirectArgs* indirect, u64& shader_hash);
    /// What a direct draw's first steps hand to its full path: the draw's culling settings,
    /// and from a declined repeat the pipeline its lookup gave (none: the full path finds its
    /// own) and the shadow class it took with the pipeline `shadow_class_for`.
    struct DrawHandover {
        CullSettings cull;
        const GraphicsPipeline* pipeline = nullptr;
        const GraphicsPipeline* shadow_class_for = nullptr;
        ShadowCull shadow_class = ShadowCull::Draw;
        CascadeTracker cascade_before{}; ///< the cascade count before the class was taken
    };
    /// The tests a draw meets before a repeat or a pipeline lookup: the special colour modes,
    /// and for a direct draw no vertices and a small object of the reflection view. The reason
    /// when the draw ends there.
    std::optional<std::string_view> LeaveOutEarly(const IndirectArgs* indirect,
                                                  const CullSettings& cull);
    /// Records a draw with the registers of the view; the reason when it is skipped (with the
    /// shader it names in `skip_hash`). A direct draw comes with its handover.
    std::optional<std::string_view> RecordDraw(bool indexed, u32 index_offset,
                                               const IndirectArgs* indirect,
                                               const DrawHandover* handover);
    /// The colour write masks of the draw: the pipeline's, with an RGB mask of target 0 made
    /// RGBA where the upscaler's output stands in for the game's anti-aliased layer.
    std::array<u32, 8> DrawWriteMasks(const GraphicsPipeline& pipeline) const;
    /// Counts a recorded draw (full or repeat) in the thread's counters.
    void CountRecordedDraw();
    /// Whether the colour and depth controls leave the draw to be drawn; false when it was
    /// carried out as an image operation (resolve, fast-clear elimination, depth copy) or is
    /// dropped.
    bool HandleSpecialDrawModes();
    /// Copies the depth (and stencil) surface the registers read into the one they write.
    void CopyDepthStencil();
    /// The two special modes' image-to-image step: brings the source's bytes in, runs the copy
    /// from ids[0] to ids[1] inside the mode's marker and marks the destination as drawn. Nothing
    /// happens when either image is the null image or both are one image.
    void CopyBetweenImages(const std::array<Common::SlotId, 2>& ids, std::string marker,
                           const std::function<void(Image& src, Image& dst)>& copy);
    /// Finds the images of the draw's colour and depth targets; the reason when the draw's
    /// image list has no room for one (the draw is then skipped).
    std::optional<std::string_view> PrepareRenderState(const GraphicsPipeline& pipeline);
    /// The attachments of the draw's targets, each moved to the layout the draw needs: the
    /// remembered ones while nothing they were made from changed, else built in full.
    RenderState BeginRenderTargets(const GraphicsPipeline& pipeline);
    /// The full build of the attachments.
    RenderState BuildRenderTargets(const GraphicsPipeline& pipeline);
    /// Whether the remembered attachments still hold for the draw's targets.
    bool RenderStateMemoMatches(const GraphicsPipeline& pipeline);
    /// After the scheduler began the rendering: the memo takes the state, keeps it or drops it.
    void RememberRenderState(const GraphicsPipeline& pipeline, const RenderState& state);
    /// The fast paths' line and the buffer windows' line, once per 450 flips.
    void ReportFastPaths();
    /// Binds the resources of every stage of the pipeline, in the translator's numbering. A
    /// compute dispatch that only copies or clears a surface is done as an image operation
    /// first: the answer is then its phrase (also the thread's binding description), and the
    /// caller records nothing more for it.
    std::optional<std::string_view> CollectBindings(const Pipeline& pipeline, PushData& push,
                                                    bool indirect_dispatch = false);
    /// The image copy, metadata clear or image clear a compute stage's dispatch amounts to,
    /// carried out; its phrase, or none when the dispatch must run.
    std::optional<std::string_view> DispatchShortcut(const Shader::Info& info, bool indirect);
    /// Marks an image bound as a texture by the draw (written by a shader when `storage`),
    /// listing it among the draw's images the first time; a reason when the list is full.
    std::optional<std::string_view> MarkTextureBound(Image& image, Common::SlotId id,
                                                     bool storage);

    /// One stage's images as a draw bound them: reused while the same shader binds the same
    /// descriptors and no image under them changed.
    struct TextureSet {
        bool valid = false;
        u64 shader = 0;
        u64 epoch = 0; ///< the texture cache's change generation when made or confirmed
        std::vector<u32> key;
        std::vector<Common::SlotId> ids;          ///< per descriptor; none for a null image
        std::vector<VkDescriptorImageInfo> infos; ///< per descriptor
        std::vector<u32> counts;                  ///< descriptors per image resource
        std::vector<std::pair<u64, u64>> ranges;  ///< the guest bytes it depends on
    };
    struct TextureSetSlot {
        std::array<TextureSet, 2> sets;
        u8 last_used = 0;
    };
    /// What the look-up found for one stage's binding.
    struct TextureSetLookup {
        TextureSet* reuse = nullptr;  ///< bind these images as they are
        TextureSet* fill = nullptr;   ///< bind in full, then remember the result here
        TextureSet* verify = nullptr; ///< bind in full and compare with this set first
    };
    TextureSetLookup FindTextureSet(const Shader::Info& info);
    /// The index in `slot` of the first set remembered for `shader` and `key` whose guest
    /// bytes are unchanged and each of whose live images `usable` accepts (with the image
    /// info the set binds it by); none when no set is.
    std::optional<u32> UsableTextureSet(
        const TextureSetSlot& slot, u64 shader, std::span<const u32> key,
        const std::function<bool(Common::SlotId, const VkDescriptorImageInfo&)>& usable) const;
    /// The set key of the stage's images as the calling thread's user data gives them, with a
    /// one-byte range at each descriptor's address into `ranges` when given; false for a stage
    /// that writes an image (bound in full, never remembered).
    static bool TextureSetKey(const Shader::Info& info, std::vector<u32>& key,
                              std::vector<std::pair<u64, u64>>* ranges);
    /// The key's slot in the table of the stage.
    static u32 TextureSetSlotOf(u64 shader, std::span<const u32> key);
    /// Binding marks that keep a set from being remembered or reused, and an image from being
    /// bound by a part: a target of the draw, a replaced image, one written after it was bound.
    static constexpr u32 UnsettledImageMarks =
        Image::PassTarget | Image::PassReplaced | Image::PassWrittenAfterBound;
    /// Whether every subresource of the image's backing is in the layout.
    static bool WhollyInLayout(const Image& image, VkImageLayout layout);
    /// A target its own draw samples needs no barrier: the fast path is on, the image is
    /// wholly in the feedback layout and no synchronising packet came since it was put there.
    bool FeedbackKeep(const Image& image) const;
    /// The depth-stencil keep: a depth target in its stencil-attachment layout stays there.
    bool DepthStencilKeep() const;
    /// Where a colour target its own draw samples is put: the attachment feedback-loop layout
    /// when the device has it, else the general layout.
    VkImageLayout FeedbackLayout() const;
    /// The command processor's count of synchronising packets for the draw in view.
    u64 SyncCount() const;
    // The per-image binding memo (the texture cache's remembered bindings): a texture
    // descriptor bound before gives its image without building its description again.
    /// The memo key of one texture descriptor (never 0).
    static u64 BindingMemoKey(const std::array<u32, 8>& words, const TextureUse& use,
                              u32 mip_kind, u32 mip_word, bool neo);
    static u16 BindingMemoSlot(u64 key) { return static_cast<u16>(key ^ (key >> 32)); }
    /// The remembered image and binding of the key while nothing under it changed; one reuse
    /// in 64 is looked up in full and compared.
    bool LookUpBindingMemo(u64 key, ImageBinding& binding, Common::SlotId& id);
    void RememberBinding(u64 key, Common::SlotId id, const ImageBinding& binding);
    /// Whether no 256 KiB page of the ranges changed its images since the texture cache's
    /// change generation: true at the current one, false for one older than the stamps keep.
    bool PagesUnchangedSince(u64 generation, std::span<const std::pair<u64, u64>> ranges) const;
    /// Appends a remembered set's images and their descriptor writes.
    std::optional<std::string_view> ReuseTextureSet(const TextureSet& set, u32& binding);
    /// After a full binding of the stage's images from image info `first_info` on.
    void RememberTextureSet(const Shader::Info& info, const TextureSetLookup& lookup,
                            u32 first_info);
    /// The vertex input of the pipeline and the guest vertex buffers bound to it.
    std::optional<std::string_view> BindVertexBuffers(const GraphicsPipeline& pipeline);
    /// Before the game's resolve: notes on the recording thread what the game's SMAA pass
    /// (the picture before it) and its jitter pass (the frame's jitter phase and index) bind.
    void ProbeUpscalerShaders(const GraphicsPipeline& pipeline);
    /// The draw is the game's resolve and the upscaler, in effect, took its place.
    bool UpscalerTakesDraw(const GraphicsPipeline& pipeline);
    /// The game's resolve draw handed to the upscaler: true when the upscaler wrote the
    /// picture, and the draw is left out; false records the game's own resolve.
    bool DlssResolve(const GraphicsPipeline& pipeline);
    /// Decides whether the draw goes into the full-size HUD targets and sets its scale.
    void UpdateHudRedirect(const GraphicsPipeline& pipeline);
    /// Counts a draw into the HUD layer after an upscaled resolve (the statistics line).
    void CountHudLayerPass(const GraphicsPipeline& pipeline);
    /// The attachments of a draw redirected into the full-size HUD targets.
    RenderState BeginHudTargets(const GraphicsPipeline& pipeline);
    /// The calling thread's binding description for the trace's next entry.
    static std::string& TraceBindings();
    FrameTrace& Trace() const;
    /// A bound guest buffer; a formatted one (read or written through its descriptor's
    /// format) with that format.
    void TraceBuffer(const Shader::Info& info, const std::array<u32, 4>& sharp, VAddr base,
                     u64 size, bool written, bool formatted);
    void TraceImage(const Shader::Info& info, u32 index, const Image* image,
                    const ImageViewInfo* view, bool storage);
    void TraceSampler(const Shader::Info& info, const std::array<u32, 4>& words, bool depth);
    /// A traced draw's bound image that was a colour or depth target (or the sprites shader's
    /// second texture): its picture into the trace's folder, within the trace's limits.
    void DumpBoundImage(const Shader::Info& info, u32 index, Image& image);
    void TraceSkipped(std::string_view tag, std::string_view reason, u64 shader_hash);
    /// Records the draw as a repeat of the last full draw when nothing the full path would
    /// do differently changed; false declines it (counted) and the full path draws, with what
    /// the attempt found already in `handover`.
    bool TryRepeatDraw(bool indexed, u32 index_offset, DrawHandover& handover);
    /// The end of a full direct draw: judges a verification, then takes the draw as the next
    /// repeat candidate unless it cannot be one.
    void RememberRepeatDraw(const GraphicsPipeline& pipeline, bool indexed, const PushData& push);
    /// Whether a repeat may go on with this pipeline in place of the remembered one: the same
    /// stages into the same attachments, no memory written, none the full path decides alone.
    bool RepeatCanSwitchTo(const GraphicsPipeline& pipeline) const;
    /// Counts a declined repeat and forgets the candidate.
    void DeclineRepeat(u32 reason);
    /// Binds the stages of a repeat again: with a change mask (bit per hardware stage, ps 1 to
    /// ls 32) only the stages it names, one by one, else all of them. False declines the repeat.
    bool RebindRepeatAll(const GraphicsPipeline& pipeline, bool indexed, u32 index_offset,
                         std::optional<u32> change_mask, PushData& push);
    /// Binds every buffer of the remembered draw's stages again where its last full binding
    /// put them, with the push block filled from the registers. False declines the repeat.
    bool RebindRepeatBuffers(const GraphicsPipeline& pipeline, bool indexed, u32 index_offset,
                             PushData& push);
    /// The pipeline a repeat whose stage blocks or pipeline registers changed goes on with:
    /// the remembered one when only user data changed and the cache finds its changed stages
    /// unchanged, else a full lookup's (null: none).
    const GraphicsPipeline* RepeatLookup(u32 changed_stages, bool programs_changed,
                                         bool pipeline_written);
    /// Binds a stage's images and samplers again in the descriptor writes where its last full
    /// binding put them. Nothing: done; a reason: the draw cannot be bound this way.
    std::optional<std::string_view> RebindStageTextures(const Shader::Info& info, u32 position);
    /// The pending descriptor writes, one entry per descriptor, for comparing two bindings.
    struct DescriptorEntry {
        u32 type = 0;
        u32 binding = 0;
        u64 handle = 0;
        u64 offset = 0;
        u64 range = 0;
        u64 extra = 0;
        bool stream = false;
    };
    void SnapshotDescriptorWrites(std::vector<DescriptorEntry>& out) const;
    /// The reasons repeats were not made, at most once per 600 frames.
    void LogRepeatReasons();
    /// The command processor's three register-write counts in view: all, pipeline, blocking.
    std::array<u64, 3> ViewWriteCounts() const;
    /// The vertex and instance offsets of a direct draw with the pipeline.
    std::pair<u32, u32> DrawOffsets(const GraphicsPipeline& pipeline, const u32* regs) const;
    /// The draw command of a direct draw.
    void RecordDirectDraw(bool indexed, std::pair<u32, u32> offsets);
    /// An indirect draw of `draws` argument records `stride` bytes apart, their number read
    /// from `count` at `count_offset` when it is given.
    static void RecordIndirectDraw(const CommandSink& sink, bool indexed, VkBuffer arguments,
                                   u64 arguments_offset, VkBuffer count, u64 count_offset,
                                   u32 draws, u32 stride);
    /// The draw parameters of a direct draw about to bind its resources.
    void StartDrawInfo(const GraphicsPipeline& pipeline, bool indexed, u32 index_offset);
    /// The registers of the view as the pipeline cache reads them.
    const AmdGpu::RegisterFile& ViewRegisters() const;
    std::string special_reason;
    mutable std::mutex skip_note_mutex;
    std::string last_skip_note;
    ViewportContext CurrentViewportContext() const;
    static void LabelTask(void* context, const u8* payload, u32 size, u32 extra);
    void RecordLabel(u32 kind, std::string_view name, u32 colour);
    void Label(u32 kind, std::string_view name, u32 colour, bool guest);
    const RegisterView& View() const;
    /// Spins, then yields, until the page manager applied every queued protection change.
    void WaitQueuedProtections();

    // The mapped-range gate: a writer waits for readers, readers only for an active writer.
    void LockMapShared() const;
    void UnlockMapShared() const;
    template <typename F>
    void ChangeMapped(F&& change);
    /// Some byte of the range lies in a mapped range (false for size 0 or an overflow).
    bool OverlapsMapped(VAddr address, u64 size) const;

    /// A CPU write of the range, from the memory manager's notification or a write fault
    /// (`faulted`: its extent past the address is unknown). The buffer cache is told first;
    /// the texture cache under the map mutex, and with the pipe on only where a 256 KiB page
    /// of the range holds an image. False, nothing told, when no byte of the range is mapped.
    bool InvalidateCpuWrite(VAddr address, u64 size, bool renderer_thread, bool faulted);
    /// A copy of guest memory the GPU never wrote, done in guest memory: 64 KiB and more over
    /// the copy pool's threads.
    void CopyGuestMemory(VAddr dst, VAddr src, u32 num_bytes);
    struct GuestCopy;
    static void CopyGuestChunk(void* context, VAddr address, u8* staging, u64 size);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    AmdGpu::Liverpool* const liverpool;
    const RasterizerConfig config;
    RasterizerSwitches switches;

    PageHost page_host{*this};
    std::unique_ptr<PageManager> page_manager;
    std::unique_ptr<BufferCache> buffer_cache;
    std::unique_ptr<TextureCache> texture_cache;
    std::unique_ptr<PipelineCache> pipeline_cache;
    u64 dispatches_recorded = 0;
    /// The copies of the last dispatch the host did in place of the range-copy shader.
    HleCopyPlan hle_plan;
    /// The dispatch-phase sums and their line (the dispatch-recording thread's).
    DispatchReport dispatch_report;
    u64 draws_recorded = 0;
    /// What the frame statistics were last handed (at the end of the last frame).
    u64 draws_reported = 0;
    u64 dispatches_reported = 0;
    u64 prefetch_calls = 0;
    u64 prefetch_cycles = 0;
    std::atomic<u64> frames_ended{0};
    /// The images of the draw's targets: colour targets 0 to 7, then depth.
    struct TargetRecord {
        Common::SlotId id{};
        ImageBinding binding{};
    };
    std::array<TargetRecord, 9> targets{};
    /// Whether the record still names its target; a target a texture lookup of the draw
    /// replaced is found again (false when it cannot be: the draw goes without it).
    bool FindReplacedTarget(TargetRecord& record);
    /// Every image the draw binds, its binding marks cleared when the draw ends.
    boost::container::static_vector<Common::SlotId, 64> bound_images;
    CascadeTracker cascade{};
    /// The dispatch-ordering state of the recording thread.
    struct UnorderedDispatchState {
        u64 packets = ~u64{0};
        u32 queue = ~0u;
        u32 groups = ~0u;
        bool last_was_dispatch = false;
        /// The dispatch being bound runs unordered: its buffer hazards make no barrier.
        bool current = false;
        u64 dispatches = 0;
        u64 barriers_left_out = 0;
        u64 report_flip = 0;
    } unordered;
    /// The draw being recorded comes right after a dispatch.
    bool draw_follows_dispatch = false;
    /// A dispatch was recorded since the last recorded draw (draws skipped between them do not
    /// count as the switch back to drawing).
    bool dispatch_since_recorded_draw = false;
    /// The shader a skipped draw's note names (0: none).
    u64 skip_hash = 0;
    /// The vertex shader whose indirect draws are discarded (VANTOR_DIAG_DISCARD_VS).
    u64 discard_vertex_shader = 0;
    std::function<bool(Shader::BufferType, u64)> stream_reserve_fail;
    /// The renderer's shortcuts are allowed (off in the A/B windows that compare them).
    static bool FastPathsOn();

    // Mapped ranges and their gate.
    boost::icl::interval_set<VAddr> mapped_ranges;
    mutable std::mutex mapped_mutex;
    mutable std::condition_variable mapped_cv;
    mutable u32 reader_count = 0;
    bool pending_map = false;
    std::atomic<u64> memory_generation{0};
    std::atomic<u64> mapping_generation{0};
    std::atomic<u64> gpu_memory_generation{0};
    /// An occlusion query is open (events alternately begin and end one).
    bool occlusion_running = false;
    std::unique_ptr<Buffer> gds_readback;

    // The register images of the pipe: what the reader replays into, and what was sent.
    std::unique_ptr<AmdGpu::RegisterFile> replay_regs;
    std::unique_ptr<u32[]> sent_regs;
    std::array<u64, AmdGpu::Regs::NumRegs / 32 / 64> replay_dirty{};
    std::array<u32, AmdGpu::NumComputeRegs> replay_compute{};
    std::array<u32, 8> replay_colour_hints{};
    u32 replay_depth_hint = 0;
    u32 replay_queue = 0;
    u64 replay_packets = 0;
    u64 replay_sync_packets = 0;
    std::array<u64, 3> replay_changes{};
    u32 replay_last_reg = 0;
    RegisterView replay_view{};
    bool looked_up_ahead = false;
    /// The pipeline the record in hand was looked up with ahead (null: look it up).
    const GraphicsPipeline* ahead_pipeline = nullptr;
    /// The same for a dispatch record.
    const ComputePipeline* ahead_compute = nullptr;
    /// The record in hand carried stage records, and they were bound to the stages of its
    /// pipeline: the user data is not worked out again from the registers.
    bool stage_records_bound = false;
    /// The user data of the stage records, 16 words for each pipeline slot (compute last),
    /// which the stages' draw-thread slots point at.
    std::array<std::array<u32, DrawRecords::MaxStageUserData>, 6> replay_user_data{};

    std::unique_ptr<DrawPipe> pipe;
    bool ordered_tasks = false;
    /// VANTOR_AB names "reg_delta": records compare a dirty block's registers with the sent
    /// image only in the A/B windows in which the variant runs.
    bool reg_delta_ab = false;
    bool front_lookup = false;
    // Draw-worker runs. The workers are stopped and joined before the lists they recorded
    // are released, and both after the draw pipe's thread (their one user) ended.
    std::unique_ptr<DrawWorkers> workers;
    std::vector<std::unique_ptr<RunPart>> run_parts; ///< part 0 is the draw-recording thread's
    struct RunState {
        bool in_run = false;
        std::vector<const u8*> bodies; ///< the run's draw records, at most 4096
        std::vector<u32> sizes;
        u64 end_position = 0;  ///< the pipe position after the last record taken
        u64 skip_until = 0;    ///< where the last look-ahead that started no run ended
        u32 applied = 0;       ///< run draws whose deltas are in the replay image
        u32 last_stop = 0;     ///< the PartStopReason of the stop handled last
        u32 weight = 20;
        u32 min_run = 24;
        u64 generation = 0; ///< raised at each run's start; the prefix chain's hand-over stamp
        /// The parts bind their own draws (PartsCanBind), the run's parts and the job the
        /// workers are given next (0 record a part, 1 report reads).
        bool binds = false;
        u32 parts = 0;
        u32 job = 0;
        bool parallel_reports = true;
        /// Workers move to the efficiency cores at their record jobs
        /// (VANTOR_WORKER_EFFICIENCY_CORES).
        bool efficiency_cores = true;
        /// VANTOR_ADOPT_DEPTH_PASS and VANTOR_RESUME_PASS.
        bool adopt_depth_pass = true;
        bool resume_pass = true;
        /// VANTOR_RUN_DEPTH_WRITABLE; run starts left that may make a read-only depth target
        /// writable (set again by every part's "depth enables" stop).
        bool depth_writable = true;
        u32 depth_allowance = 0;
        /// The barrier epoch and tick the run's reads were reported in all at once: a piece
        /// played once either moved on is reported again by itself.
        u64 report_epoch = 0;
        u64 report_tick = 0;
        std::array<u64, 8> report_counts{};
        const GraphicsPipeline* pipeline = nullptr;
        /// The pass the parts record for and the images of its attachments.
        RunPass pass{};
        boost::container::static_vector<Common::SlotId, 9> attachments;
        u64 image_changes = 0;
        u64 gpu_memory_events = 0;
        // The first draw's, which every part's draw must keep.
        u64 changes = 0;
        u32 instances = 0;
        u32 primitive = 0;
        u32 depth_control = 0;
        u32 colour_mode = 0;
        std::pair<u32, u32> offsets{};
        u64 memory_events = 0;
    } run;
    struct BindingMemo {
        bool off = false;
        bool inject_mismatch = false;
        u32 reuse_count = 0;
        u64 hits = 0;
        u64 misses = 0;
        u64 verified = 0;
    } binding_memo;
    DrawWorkerStats run_stats;
    std::array<u64, 2> feedback_draws{};
    std::array<u64, 2> feedback_draws_reported{};
    /// run_stats.no_run at the last 10 s line.
    std::array<u64, NumNoRunReasons> no_run_reported{};
    s64 no_run_report_ns = 0;
    u64 run_report_frame = 0;
    DrawWorkerStats run_report{};
    /// The A/B half the last run report saw (true: the off half).
    bool run_report_off_half = false;
    /// Whether this rasterizer's environment sets VANTOR_AB, read at the first run.
    std::optional<bool> run_report_ab;

    /// Held around every pipeline-cache lookup while pipelines are looked up ahead, on the GPU
    /// command thread and on the draw-recording thread. Lock order: the map mutex (held by the
    /// draw-recording thread across records), then this one; nothing else is taken under it.
    std::mutex lookup_mutex;
    u64 lookups_ahead = 0;
    u64 dropped_ahead = 0;
    /// The vertex shaders `NoteVertexShaderBounds` saw (GPU command thread only; only grows).
    std::unordered_set<u64> vertex_bounds_noted;

    /// Without the pipe, the map mutex for one record of the GPU command thread (none with the
    /// pipe, or when this thread holds it already); a waiter goes first.
    MapLock LockForOwnRecord();
    /// Counted among the waiters the recording thread lets in first.
    MapLock WaitForMapMutex();

    // The memory-map mutex. Whoever records on this rasterizer holds it while it records: the
    // draw-recording thread across runs of records (given up between two to a waiter, and when
    // the pipe runs empty), or without the pipe the GPU command thread for each draw, dispatch
    // and task it records itself (`LockForOwnRecord`). Unmaps, CPU-write invalidations, the
    // frame end's collection and the presenter's recording take it in both modes, so none of
    // them walks the texture cache's images, use list and page table beside another.
    // Lock order: the memory manager's mutex (around an unmap) and the command processor's
    // dispatch lock (held over a task handed here) come before it; under it `lookup_mutex`, the
    // presenter's draw mutex, the mapped-range gate's read side, the texture cache's locks (in
    // their own order), then the buffer cache's and the page manager's. A thread waiting for
    // the pipe to drain never holds it, and no guest code runs under it.
    std::mutex map_mutex;
    std::unique_lock<std::mutex> draw_thread_map_lock{map_mutex, std::defer_lock};
    std::atomic<bool> map_mutex_held{false};
    std::atomic<u32> map_waiters{0};

    Traffic traffic;
    // Per-draw state of the recording thread.
    BufferAccesses buffer_accesses;
    Bindings bindings;
    /// The indices of the last index range bound, those in mapped memory.
    u32 bound_index_count = 0;
    DrawInfo draw_info;
    BufferWindowStats window_stats;
    BufferWindows binding_windows;
    bool hud_redirected = false;
    std::array<f32, 2> hud_scale{1.0f, 1.0f};
    ResolveStats resolve_stats;
    HudRedirect hud;
    /// Draws into the HUD layer while the scene is upscaled: all, with a depth target, with
    /// clipping off or rectangles (reported and reset by the resolve's statistics).
    std::array<std::atomic<u32>, 3> hud_layer_passes{};
    /// What the resolve prepared for the HUD draws: the upscaler that owns the targets, their
    /// views, the render-to-output scale, and a view in another format for the current draw.
    DlssUpscale* hud_upscaler = nullptr;
    DlssUpscale::HudTargets hud_targets{};
    std::array<f32, 2> hud_target_scale{1.0f, 1.0f};
    VkImageView hud_other_view = VK_NULL_HANDLE;
    struct DynamicStateMemo {
        bool valid = false;
        u64 writes = 0;
        u64 hits = 0;
        u64 misses = 0;
    } dynamic_state_memo;
    /// The vertex input descriptions full draws and repeats last set.
    VertexInputPayload vertex_input_memo{};
    std::atomic<u64> guest_writes{0};
    std::atomic<u64> skipped_draws{0};
    ReplayProbe replay_probe;

    /// The last full draw as the next draw's repeat candidate.
    struct RepeatDrawMemo {
        bool valid = false;
        bool indexed = false;
        const GraphicsPipeline* pipeline = nullptr;
        std::array<u64, 3> writes{}; ///< all, pipeline, blocking register writes
        u32 depth_control = 0;
        u64 rendering = 0; ///< the scheduler's rendering count
        u64 memory_events = 0;
        u64 image_changes = 0;
        u64 meta_clears = 0;
        u32 instances = 0;
        u32 index_type = 0;
        /// ps, vs, gs, es, hs, ls: program address, resource words, user data 0 to 15.
        std::array<std::array<u32, 20>, 6> stages{};
        PushData push{};
        /// The descriptor words the stages bound (GatherStageSharps), when captured.
        std::vector<u32> image_words;
        std::vector<u32> buffer_words;
        bool descriptors_captured = false;
        bool huge_binding = false;
        boost::container::static_vector<Common::SlotId, 9> targets;
    } repeat;
    RepeatStats repeat_stats;
    /// The timing slots of the draws and dispatches (VANTOR_REPEAT_TIMING), and whether the
    /// current draw's lookup lap was taken.
    RepeatTiming timing;
    bool timing_lookup_lapped = false;
    /// The last direct draw was recorded as a repeat (told to the draw-recording loop).
    bool last_draw_was_repeat = false;
    /// Stage B's sums since its last report and that report's flip count, time-stamp counter
    /// and clock (open once the first report stored them).
    StageBTimes stage_b;
    struct StageBWindow {
        bool open = false;
        u64 flips = 0;
        u64 tsc = 0;
        u64 ns = 0;
    } stage_b_window;

    /// The attachments of the last draw and what they were made from, reused while the same
    /// rendering runs and none of it changed.
    struct RenderStateMemo {
        u64 rendering = 0; ///< the scheduler's rendering count; 0: nothing remembered
        u64 image_changes = 0; ///< the texture cache's change generation
        u64 meta_clears = 0;
        u32 colour_count = 0;
        std::array<Common::SlotId, 8> colour_ids{};
        std::array<ImageViewInfo, 8> colour_views{};
        std::array<u32, 8> samples{};
        Common::SlotId depth_id{};
        ImageViewInfo depth_view{};
        u32 depth_control = 0;
        u32 render_control = 0;
        RenderState state{};
        bool off = false;
        bool inject_mismatch = false;
        /// This draw's: the remembered state was returned; the state built may be remembered.
        bool reused = false;
        bool reusable = false;
        u32 reuse_count = 0;
        u64 hits = 0;
        u64 misses = 0;
        u64 verified = 0;
        /// Since the last report.
        u64 report_hits = 0;
        u64 report_misses = 0;
        u64 report_flip = 0;
    } render_memo;
    /// Per hardware stage, 512 slots of two sets, made on first use.
    std::unique_ptr<std::array<std::array<TextureSetSlot, 512>, 8>> texture_sets;
    struct TextureSetStats {
        bool off = false;
        bool inject_mismatch = false;
        u32 reuse_count = 0;
        u64 hits = 0;
        u64 misses = 0;
        u64 verified = 0;
        u64 report_hits = 0;
        u64 report_misses = 0;
    } texture_set_stats;
    /// The stage being bound: its key, ranges and the id of every descriptor bound.
    std::vector<u32> texture_set_key;
    std::vector<std::pair<u64, u64>> texture_set_ranges;
    std::vector<Common::SlotId> texture_set_ids;
    std::vector<u32> texture_set_counts;
    /// One image descriptor of the stage being bound: every image is found first, then views
    /// and layouts are taken, so a later lookup that replaced an earlier descriptor's image
    /// (freed it, merged into a larger one) is seen before that descriptor is written.
    struct TextureRecord {
        Common::SlotId id{};   // none: the null image
        u64 serial = 0;        // of the image found; another serial under the id: replaced
        ImageBinding request{}; // the description the image is found again from
        ImageBinding binding{}; // as the lookup gave it
        u32 resource = 0;       // the stage's image resource
        bool storage = false;
    };
    std::vector<TextureRecord> texture_records;
    /// The draw's descriptors bound so far in a read-only layout (image infos of earlier
    /// stages): a later stage that writes one of their images moves them to the general
    /// layout with it.
    struct SampledDescriptor {
        u32 info = 0; // into the binding state's image infos
        Common::SlotId id{};
        u64 serial = 0;
    };
    std::vector<SampledDescriptor> sampled_descriptors;
    /// A later stage writes the image: the read-only descriptors earlier stages bound it with
    /// take the general layout, and so does the whole image; false when there are none.
    bool MoveSampledDescriptorsToGeneral(Image& image, Common::SlotId id);
    /// Reasons and changed registers since the last report.
    std::array<u64, NumRepeatReasons> repeat_reasons{};
    std::array<std::array<u32, 20>, 6> repeat_stage_dwords{};
    std::unordered_map<u32, u32> repeat_state_regs;
    u64 repeat_report_frame = 0;
    u64 repeat_attempts = 0;
    /// A verification repeat is being drawn in full: the pipeline it would have used and
    /// whether it would have bound nothing.
    bool repeat_verify = false;
    bool repeat_verify_unbound = false;
    const GraphicsPipeline* repeat_verify_pipeline = nullptr;
    bool repeat_off = false;
    bool repeat_inject_mismatch = false;
    /// The stage lookup: how often it found the remembered pipeline, and its off switch.
    u64 stage_lookup_count = 0;
    bool stage_lookup_off = false;
    bool stage_lookup_inject_mismatch = false;
    /// Per pipeline, how well comparing descriptors has paid off (VANTOR_REPEAT_REBIND_ALL
    /// off), with the words gathered for the comparison.
    std::unordered_map<const GraphicsPipeline*, s32> descriptor_scores;
    std::vector<u32> gathered_images;
    std::vector<u32> gathered_buffers;
    /// Where each position of the last pipeline's stage list began in the descriptor writes
    /// that CollectBindings made: its buffers' first write, binding and buffer index, and its
    /// images' and samplers' first write, binding and write count.
    struct StageBindingStart {
        u32 first_write = 0;
        u32 first_binding = 0;
        u32 first_buffer = 0;
        u32 texture_write = 0;
        u32 texture_binding = 0;
        u32 texture_writes = 0;
    };
    std::array<StageBindingStart, 8> stage_binding_starts{};
    /// Counts CollectBindings: the descriptor writes are the repeat memo's while it holds the
    /// count taken when they were made.
    u64 collect_count = 0;
    u64 partial_collect_count = 0;
    /// Partial rebinding: per position, the signature it was last bound by, and the positions
    /// bound that way since the writes were made in full.
    std::array<ResourceSignature, 8> partial_signatures;
    ResourceSignature partial_signature_now;
    u32 partly_bound = 0;
    /// This repeat's rebinding bound descriptors (a stage, or all of them).
    bool repeat_descriptors_bound = false;
    u64 partial_count = 0;
    bool partial_off = false;
    bool partial_inject_mismatch = false;
    std::vector<DescriptorEntry> partial_entries;
    std::vector<DescriptorEntry> full_entries;
};

} // namespace Render::Vk
