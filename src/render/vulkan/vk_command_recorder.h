#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <vector>
#include <new>
#include <thread>
#include <type_traits>
#include "common/assert.h"
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

class CommandRecorder;
class Scheduler;
struct BarrierPayload;

/// A record's replay: its payload and the address of the current command buffer.
using ReplayFunction = void (*)(const void* payload, VkCommandBuffer* target);

/// Payload of the rasterizer's index-buffer bind, which the consumer may fuse with the
/// indexed draws after it.
struct BindIndexBufferPayload {
    VkBuffer buffer;
    VkDeviceSize offset;
    VkIndexType index_type;
};
struct DrawIndexedPayload {
    u32 index_count;
    u32 instance_count;
    u32 first_index;
    s32 vertex_offset;
    u32 first_instance;
};

// The other fixed-layout commands of the draw paths: each has one payload and one replay that
// issues the call with the payload's fields in order. Lists hold at most 32 entries, and both
// vertex-buffer binds pass the buffer list's count.
inline constexpr u32 MaxRecordedList = 32;
struct DrawPayload {
    u32 vertex_count;
    u32 instance_count;
    u32 first_vertex;
    u32 first_instance;
};
/// Indexed and non-indexed draws with a count buffer.
struct DrawIndirectCountPayload {
    VkBuffer buffer;
    VkDeviceSize offset;
    VkBuffer count_buffer;
    VkDeviceSize count_offset;
    u32 max_draw_count;
    u32 stride;
};
/// Indexed and non-indexed indirect draws.
struct DrawIndirectPayload {
    VkBuffer buffer;
    VkDeviceSize offset;
    u32 draw_count;
    u32 stride;
};
struct DispatchPayload {
    u32 x;
    u32 y;
    u32 z;
};
struct DispatchIndirectPayload {
    VkBuffer buffer;
    VkDeviceSize offset;
};
struct BindPipelinePayload {
    VkPipelineBindPoint bind_point;
    VkPipeline pipeline;
};
struct VertexInputPayload {
    std::array<VkVertexInputBindingDescription2EXT, MaxRecordedList> bindings;
    u64 binding_count;
    std::array<VkVertexInputAttributeDescription2EXT, MaxRecordedList> attributes;
    u64 attribute_count;
};
struct BindVertexBuffersPayload {
    u32 first_binding;
    std::array<VkBuffer, MaxRecordedList> buffers;
    u64 buffer_count;
    std::array<VkDeviceSize, MaxRecordedList> offsets;
    u64 offset_count;
};
struct BindVertexBuffers2Payload {
    u32 first_binding;
    std::array<VkBuffer, MaxRecordedList> buffers;
    u64 buffer_count;
    std::array<VkDeviceSize, MaxRecordedList> offsets;
    u64 offset_count;
    std::array<VkDeviceSize, MaxRecordedList> sizes;
    u64 size_count;
    std::array<VkDeviceSize, MaxRecordedList> strides;
    u64 stride_count;
};
static_assert(sizeof(DrawPayload) == 16 && sizeof(DrawIndirectCountPayload) == 40 &&
              sizeof(DrawIndirectPayload) == 24 && sizeof(DispatchPayload) == 12 &&
              sizeof(DispatchIndirectPayload) == 16 && sizeof(BindIndexBufferPayload) == 24 &&
              sizeof(BindPipelinePayload) == 16 && sizeof(VertexInputPayload) == 2064 &&
              sizeof(BindVertexBuffersPayload) == 536 &&
              sizeof(BindVertexBuffers2Payload) == 1064);

/// Whether the payload holds exactly these descriptions, field by field.
bool SameVertexInput(const VertexInputPayload& payload,
                     std::span<const VkVertexInputBindingDescription2EXT> bindings,
                     std::span<const VkVertexInputAttributeDescription2EXT> attributes);

/// The replays of the fixed-layout commands.
namespace Replay {
void Draw(const void* payload, VkCommandBuffer* target);
void DrawIndexedIndirectCount(const void* payload, VkCommandBuffer* target);
void DrawIndirectCount(const void* payload, VkCommandBuffer* target);
void DrawIndexedIndirect(const void* payload, VkCommandBuffer* target);
void DrawIndirect(const void* payload, VkCommandBuffer* target);
void Dispatch(const void* payload, VkCommandBuffer* target);
void DispatchIndirect(const void* payload, VkCommandBuffer* target);
void BindPipeline(const void* payload, VkCommandBuffer* target);
void SetVertexInput(const void* payload, VkCommandBuffer* target);
void BindVertexBuffers(const void* payload, VkCommandBuffer* target);
void BindVertexBuffers2(const void* payload, VkCommandBuffer* target);
} // namespace Replay

/// The replay of a recorded callable: the callable's bytes are the payload.
template <typename F>
void ReplayCallable(const void* payload, VkCommandBuffer* target) {
    // Payloads sit 16-byte aligned and F is trivially copyable.
    static_assert(alignof(F) <= 16);
    (*std::launder(static_cast<const F*>(payload)))(*target);
}

/// Commands a draw worker records in parallel with others, replayed in draw order through the
/// recorder ring (or discarded). Written by its owner, replayed by one other thread.
class CommandList {
public:
    static constexpr u64 ChunkSize = 0x40000;
    static constexpr u64 HeaderSize = 32;
    using DiscardFunction = void (*)(void* payload);

    CommandList() = default;
    ~CommandList();
    CommandList(const CommandList&) = delete;
    CommandList& operator=(const CommandList&) = delete;

    /// Reserves a record; returns its payload (16-byte aligned, zeroed on first use).
    void* Begin(ReplayFunction replay, u32 payload_size, DiscardFunction discard = nullptr);
    /// The owner has finished recording: the list may be replayed.
    void Close();
    /// The owner starts recording into the list again (after WaitAndReset).
    void Reopen() { replayed.store(false, std::memory_order_release); }

    /// The ring's record replaying a list: waits until closed, replays, marks it replayed.
    static void Execute(const void* payload, VkCommandBuffer* target);
    /// Waits until closed, releases what the records own, marks it replayed.
    void Discard();
    /// Waits until replayed; empties the list and keeps its chunks (or frees them).
    void WaitAndReset();
    void WaitAndRelease();

    /// Records a callable taking the command buffer (trivially copyable, as in the ring).
    template <typename F>
    void Record(const F& f) {
        static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>);
        std::memcpy(Begin(&ReplayCallable<F>, sizeof(F)), static_cast<const void*>(&f),
                    sizeof(F));
    }

    /// Records a barrier of the sink form (see CommandSink::PipelineBarrier2).
    void PipelineBarrier2(const BarrierPayload& payload);

    // The list-backed fixed-layout commands (each with an empty destroy step).
    void SetVertexInput(const VertexInputPayload& payload);
    void BindVertexBuffers(const BindVertexBuffersPayload& payload);
    void BindVertexBuffers2(const BindVertexBuffers2Payload& payload);

    u64 RecordCount() const { return record_count; }
    std::size_t ChunkCount() const { return chunks.size(); }

    /// The calling thread's list, into which every command function records when set.
    static CommandList*& Current();

private:
    template <typename F>
    void Walk(F&& f);

    std::vector<std::unique_ptr<u8[]>> chunks;
    u64 current_chunk = 0;
    u64 chunk_offset = 0;
    u64 record_count = 0;
    std::atomic<bool> closed{false};
    std::atomic<bool> replayed{false};
};

/// A recorded pipeline barrier: at most one memory barrier, image barriers inline up to four.
struct BarrierPayload {
    VkMemoryBarrier2 memory_barrier;
    u8 has_memory_barrier;
    VkImageMemoryBarrier2* images;
    u64 image_count;
    u64 image_capacity;
    VkImageMemoryBarrier2 inline_images[4];
    VkDependencyFlags flags;

    /// Points `images` at the inline storage when it is used (after the payload was copied).
    VkImageMemoryBarrier2* Images() { return image_capacity <= 4 ? inline_images : images; }
    const VkImageMemoryBarrier2* Images() const {
        return image_capacity <= 4 ? inline_images : images;
    }
};

/// Buffer copy regions moved into a recorded copy: up to four inside it, more on the heap,
/// which the record owns and frees when it is replayed or discarded.
struct CopyRegionList {
    VkBufferCopy* heap;
    u64 count;
    VkBufferCopy inline_regions[4];

    static CopyRegionList From(std::span<const VkBufferCopy> regions);
    const VkBufferCopy* Data() const { return count <= 4 ? inline_regions : heap; }
    void Free();
};

/// A recorded buffer copy, replayed into the current command buffer or, when `ahead` names a
/// scheduler, into that scheduler's upload command buffer.
struct BufferCopyPayload {
    CopyRegionList regions;
    VkBuffer source;
    VkBuffer destination;
    Scheduler* ahead;
};

/// Where a command goes: the calling thread's list, else the recorder ring, else straight
/// into the command buffer.
struct CommandSink {
    CommandRecorder* recorder = nullptr;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    Scheduler* scheduler = nullptr;

    /// Writes and binds a descriptor set (set index 0).
    void PushDescriptorSet(VkDevice device, VkPipelineBindPoint bind_point,
                           VkPipelineLayout layout, VkDescriptorSet set,
                           std::span<const VkWriteDescriptorSet> writes) const;
    /// Sends a command (a callable taking the command buffer) by the sink rule.
    template <typename F>
    void Emit(const F& f) const;

    /// Records or issues a barrier. Recorded ones take at most one memory barrier, no buffer
    /// barriers and no extension chain.
    void PipelineBarrier2(const VkDependencyInfo& info) const;

    /// Records or issues a buffer copy by the sink rule.
    void CopyBuffer(VkBuffer source, VkBuffer destination,
                    std::span<const VkBufferCopy> regions) const;
    /// The same copy into the scheduler's upload command buffer, which runs before the
    /// current command buffer.
    void CopyBufferAhead(VkBuffer source, VkBuffer destination,
                         std::span<const VkBufferCopy> regions) const;

    // The fixed-layout commands of the draw paths, by the sink rule.
    void Draw(const DrawPayload& payload) const;
    void DrawIndexed(const DrawIndexedPayload& payload) const;
    void DrawIndirect(const DrawIndirectPayload& payload) const;
    void DrawIndexedIndirect(const DrawIndirectPayload& payload) const;
    void DrawIndirectCount(const DrawIndirectCountPayload& payload) const;
    void DrawIndexedIndirectCount(const DrawIndirectCountPayload& payload) const;
    void DispatchGroups(const DispatchPayload& payload) const;
    void DispatchIndirect(const DispatchIndirectPayload& payload) const;
    void BindIndexBuffer(const BindIndexBufferPayload& payload) const;
    void BindPipeline(const BindPipelinePayload& payload) const;
    void SetVertexInput(const VertexInputPayload& payload) const;
    void BindVertexBuffers(const BindVertexBuffersPayload& payload) const;
    void BindVertexBuffers2(const BindVertexBuffers2Payload& payload) const;

private:
    template <typename T>
    void Send(ReplayFunction replay, const T& payload, bool list_backed = false) const;
};

/// The attachments of one dynamic rendering, compared byte for byte.
struct RenderState {
    struct Colour {
        u64 view;
        u32 layout;
        u32 clear[4];
        u32 clear_on_load;
    };
    std::array<Colour, 8> colour;
    u64 depth_view;
    u32 depth_layout;
    f32 depth_clear;
    u32 stencil_clear;
    u8 reserved[8];
    u8 has_depth;
    u8 clear_depth;
    u8 has_stencil;
    u8 clear_stencil;
    u16 width;
    u16 height;
    u16 layers;
    u16 colour_count;

    bool operator==(const RenderState& other) const {
        return std::memcmp(this, &other, sizeof(RenderState)) == 0;
    }
};
// No padding: the byte comparison sees only the fields.
static_assert(sizeof(RenderState) == 296);

/// Device capabilities that decide which dynamic states may be written.
struct DynamicStateCaps {
    bool depth_bounds = false;
    bool colour_write_mask = false;
    bool feedback_loop = false;
};

/// The dynamic pipeline state last written, one dirty bit per state.
struct DynamicState {
    enum Bit : u32 {
        Viewports = 1u << 0,
        Scissors = 1u << 1,
        DepthTestEnable = 1u << 2,
        DepthWriteEnable = 1u << 3,
        DepthCompareOp = 1u << 4,
        DepthBoundsTestEnable = 1u << 5,
        DepthBounds = 1u << 6,
        DepthBiasEnable = 1u << 7,
        DepthBias = 1u << 8,
        StencilTestEnable = 1u << 9,
        StencilFrontOps = 1u << 10,
        StencilFrontReference = 1u << 11,
        StencilFrontWriteMask = 1u << 12,
        StencilFrontCompareMask = 1u << 13,
        StencilBackOps = 1u << 14,
        StencilBackReference = 1u << 15,
        StencilBackWriteMask = 1u << 16,
        StencilBackCompareMask = 1u << 17,
        PrimitiveRestartEnable = 1u << 18,
        RasterizerDiscardEnable = 1u << 19,
        CullMode = 1u << 20,
        FrontFace = 1u << 21,
        BlendConstants = 1u << 22,
        ColourWriteMasks = 1u << 23,
        LineWidth = 1u << 24,
        FeedbackLoop = 1u << 25,
        /// The graphics pipeline bound is not known: the next one is bound whatever it is.
        GraphicsPipelineStale = 1u << 26,
        FeedbackLoopWritten = 1u << 27,
        ComputePipelineStale = 1u << 28,
        GraphicsPushConstants = 1u << 29,
        ComputePushConstants = 1u << 30,
        /// The last graphics descriptor bind was not a remembered push, so the next must push.
        DescriptorSignatureInvalid = 1u << 31,
    };
    struct Stencil {
        u32 fail_op, pass_op, depth_fail_op, compare_op;
        u32 reference, write_mask, compare_mask;
    };

    u32 dirty = ~0u;
    std::array<VkViewport, 16> viewports{};
    u64 viewport_count = 0;
    std::array<VkRect2D, 16> scissors{};
    u64 scissor_count = 0;
    bool depth_test_enable = false;
    bool depth_write_enable = false;
    u32 depth_compare_op = 0;
    bool depth_bounds_test_enable = false;
    f32 depth_bounds_min = 0.0f, depth_bounds_max = 1.0f;
    bool depth_bias_enable = false;
    f32 depth_bias_constant = 0.0f, depth_bias_clamp = 0.0f, depth_bias_slope = 0.0f;
    bool stencil_test_enable = false;
    Stencil front{}, back{};
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    u32 cull_mode = 0;
    u32 front_face = 0;
    std::array<f32, 4> blend_constants{};
    std::array<u32, 8> colour_write_masks{};
    f32 line_width = 1.0f;
    u8 feedback_loop_aspect = 0;
    VkPipeline bound_compute_pipeline = VK_NULL_HANDLE;
    VkPipeline bound_graphics_pipeline = VK_NULL_HANDLE;
    /// The vertex input last set is not known: the next draw sets its own whatever it is.
    bool vertex_input_again = true;
    /// The push-constant block last pushed for each bind point (graphics, compute).
    std::array<std::array<u8, 64>, 2> push_constants{};
    /// The last graphics push-descriptor bind: its layout and descriptor signature, and a
    /// spare list whose storage the next signature reuses.
    VkPipelineLayout descriptor_layout = VK_NULL_HANDLE;
    std::vector<u64> descriptor_signature;
    std::vector<u64> spare_signature;

    void Invalidate() {
        dirty = ~0u;
        vertex_input_again = true;
    }
    /// What is recorded straight into the command buffer may bind pipelines and vertex input
    /// of its own.
    void ForgetBindings() {
        dirty |= ComputePipelineStale | GraphicsPipelineStale;
        vertex_input_again = true;
    }
    /// Binds the pipeline through the sink unless it is the one bound there already.
    void BindPipeline(const CommandSink& sink, VkPipelineBindPoint bind_point, VkPipeline pipeline);
    /// Sets the vertex input (a device that sets it dynamically) through the sink when it is
    /// not known or differs from `memo`, the descriptions last set this way, which then holds
    /// it; at most MaxRecordedList of each. Returns whether it was set.
    bool SetVertexInput(const CommandSink& sink, VertexInputPayload& memo,
                        std::span<const VkVertexInputBindingDescription2EXT> bindings,
                        std::span<const VkVertexInputAttributeDescription2EXT> attributes);
    /// Writes every dirty state whose condition holds through the sink's route.
    void Commit(const DynamicStateCaps& caps, const CommandSink& sink);
};

/// Records descriptor writes (deep-copied) into the thread's list or the ring of the sink;
/// replayed as an update and bind of `set`, or as push descriptors when `set` is null.
void RecordDescriptorWrites(const CommandSink& sink, VkPipelineBindPoint bind_point,
                            VkPipelineLayout layout, u32 set_index,
                            std::span<const VkWriteDescriptorSet> writes, VkDevice device,
                            VkDescriptorSet set);

/// A byte ring of fixed-layout records that one producer at a time writes and the recording
/// thread replays into the current session's command buffer.
class alignas(64) CommandRecorder {
public:
    static constexpr u64 RingSize = 0x800000;
    static constexpr u64 RingMask = RingSize - 1;
    static constexpr u64 HeaderSize = 16;
    static constexpr u64 MaxRecordSize = 0x200000;

    struct Stats {
        u64 records = 0;
        u64 stalls = 0;
        u64 stall_ns = 0;
        u64 busy_ns = 0;
        u64 draws_fused = 0;
        u64 multi_draw_calls = 0;
        std::array<u64, 5> run_end{};
        struct Breaker {
            u64 function = 0; ///< offset from the executable's load address
            u64 before = 0;
            u64 after = 0;
        };
        std::vector<Breaker> breakers;
    };

    /// `scheduler` is the owner (null in tests that replay fake records only).
    explicit CommandRecorder(Scheduler* scheduler);
    ~CommandRecorder();
    CommandRecorder(const CommandRecorder&) = delete;
    CommandRecorder& operator=(const CommandRecorder&) = delete;

    /// Writes one record with a payload of `size` bytes and commits it.
    void Write(ReplayFunction function, const void* payload, u64 size);

    template <typename T>
    void Write(ReplayFunction function, const T& payload) {
        static_assert(std::is_trivially_copyable_v<T>);
        Write(function, &payload, sizeof(T));
    }

    /// Records a callable taking the command buffer; it is copied into the ring as bytes, so
    /// it must be trivially copyable (capture handles and plain values only).
    template <typename F>
    void Record(const F& f) {
        static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>);
        Write(&ReplayCallable<F>, &f, sizeof(F));
    }

    void BindIndexBuffer(const BindIndexBufferPayload& payload) {
        Write(&ReplayBindIndexBuffer, payload);
    }
    void DrawIndexed(const DrawIndexedPayload& payload) { Write(&ReplayDrawIndexed, payload); }
    void Draw(const DrawPayload& payload) { Write(&Replay::Draw, payload); }
    void DrawIndexedIndirectCount(const DrawIndirectCountPayload& payload) {
        Write(&Replay::DrawIndexedIndirectCount, payload);
    }
    void DrawIndirectCount(const DrawIndirectCountPayload& payload) {
        Write(&Replay::DrawIndirectCount, payload);
    }
    void DrawIndexedIndirect(const DrawIndirectPayload& payload) {
        Write(&Replay::DrawIndexedIndirect, payload);
    }
    void DrawIndirect(const DrawIndirectPayload& payload) { Write(&Replay::DrawIndirect, payload); }
    void DispatchGroups(const DispatchPayload& payload) { Write(&Replay::Dispatch, payload); }
    void DispatchIndirect(const DispatchIndirectPayload& payload) {
        Write(&Replay::DispatchIndirect, payload);
    }
    void BindPipeline(const BindPipelinePayload& payload) { Write(&Replay::BindPipeline, payload); }
    void SetVertexInput(const VertexInputPayload& payload) {
        Write(&Replay::SetVertexInput, payload);
    }
    void BindVertexBuffers(const BindVertexBuffersPayload& payload) {
        Write(&Replay::BindVertexBuffers, payload);
    }
    void BindVertexBuffers2(const BindVertexBuffers2Payload& payload) {
        Write(&Replay::BindVertexBuffers2, payload);
    }

    /// Writes an execute-command-list record for a list.
    void RecordList(CommandList* list) { Write(&CommandList::Execute, list); }

    /// Reserves a record of `payload_size` bytes and returns its payload; CommitReserved makes
    /// it part of the written data (for records built in place).
    void* BeginRecord(ReplayFunction function, u64 payload_size);
    void CommitReserved() { Commit(); }

    /// Returns when n more bytes fit in the ring.
    void Reserve(u64 n);
    /// Publishes everything written so far (waking the consumer when it sleeps).
    void Publish() { PublishInternal(false); }
    /// Publishes, then returns when the consumer has replayed everything written.
    void Drain();
    /// Drains, then stops and joins the consumer thread (the destructor does it too). Records
    /// written afterwards are never replayed.
    void Stop();

    void SetReplayTarget(VkCommandBuffer target) { replay_target = target; }
    void SetDrawsPerMultiDraw(u32 count) { draws_per_multi_draw.store(count); }
    Stats TakeStats();

    static void ReplayBindIndexBuffer(const void* payload, VkCommandBuffer* target);
    static void ReplayDrawIndexed(const void* payload, VkCommandBuffer* target);

    /// The byte offset in the ring of the next record (tests).
    u64 WritePosition() const { return write_position; }
    /// The end of what the consumer may replay (tests).
    u64 PublishedPosition() const { return published.load(std::memory_order_acquire); }

private:
    void PublishInternal(bool always_wake);
    void Commit();
    void ConsumerLoop(std::stop_token stop);
    /// Replays records from p up to end; returns the position after the last one replayed.
    u64 ReplayAt(u64 p, u64 end);
    u64 TryFusedRun(u64 p, u64 end);
    void CountBreaker(ReplayFunction function, bool after_draw);

    // Producer-private.
    std::unique_ptr<u8[]> ring;
    VkCommandBuffer replay_target = VK_NULL_HANDLE;
    Scheduler* scheduler;
    u64 write_position = 0;
    u64 reserved_end = 0;
    u64 last_published = 0;
    u64 cached_consumer = 0;
    /// VANTOR_AB named "publish_big" when the recorder was made.
    const bool publish_big;

    alignas(64) std::atomic<u64> producer_stalls{0};
    std::atomic<u64> producer_stall_ns{0};
    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> consumer{0};
    alignas(64) std::atomic<bool> consumer_sleeping{false};
    std::atomic<u32> wake_counter{0};
    alignas(64) std::atomic<u64> records_replayed{0};
    std::atomic<u64> busy_ns{0};
    std::atomic<u64> draws_fused{0};
    std::atomic<u64> multi_draw_calls{0};
    std::array<std::atomic<u64>, 5> run_end{};
    std::array<std::atomic<ReplayFunction>, 32> breakers{};
    std::array<std::atomic<u64>, 32> breaks_before{};
    std::array<std::atomic<u64>, 32> breaks_after{};
    std::atomic<u32> draws_per_multi_draw{0};
    std::jthread consumer_thread;
};

template <typename F>
void CommandSink::Emit(const F& f) const {
    if (CommandList* list = CommandList::Current()) {
        list->Record(f);
    } else if (recorder) {
        recorder->Record(f);
    } else {
        f(command_buffer);
    }
}

} // namespace Render::Vk
