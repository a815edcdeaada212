#pragma once

// One thread's part of a run of draws (vk_rasterizer_runs.cpp).

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include "common/types.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_draw_worker.h"

namespace Render::Vk {

/// The render pass a run's parts recorded for, as the draw-recording thread planned it.
struct RunPass {
    u64 pass = 0; ///< the scheduler's rendering count
    RenderState state{};
    /// The depth target is in a writable layout for the run (made so, or a writable pass taken
    /// over).
    bool depth_writable = false;
};

/// What may happen to a run's pass after the draw-recording thread recorded a draw between
/// two pieces: go on in it, take over the active pass (the same attachments, the depth target
/// writable), begin the run's pass again, or give the rest of the run up.
enum class RunPassAnswer { Keep, Adopt, BeginAgain, Broken };

/// The answer for the active pass `active_pass` (0: no rendering) with its state, when taking
/// over (`adopt`) and beginning again (`resume`) are allowed; `layouts` are the current
/// layouts of the run's attachment images, each of which must be one of the run's for a
/// begin again.
RunPassAnswer JudgeRunPass(const RunPass& run, u64 active_pass, const RenderState& active,
                           bool adopt, bool resume, std::span<const u32> layouts);

/// What a part binds by itself: descriptor writes, buffer infos, push data and its window of
/// the stream buffer (defined with the runs).
struct PartBindings;
class DescriptorHeap;

/// One thread's part of a run: inputs written by the draw-recording thread before the go
/// ticket, results written by the recording thread before the done ticket.
struct RunPart {
    RunPart();
    ~RunPart();
    RunPart(const RunPart&) = delete;
    RunPart& operator=(const RunPart&) = delete;

    static constexpr u32 MaxPieces = PieceAccesses::MaxPieces;

    u32 index = 0; ///< 0: the draw-recording thread's own part
    // Inputs: draws [first, end) of the run's list.
    u32 first = 0;
    u32 end = 0;
    /// The part binds each piece's draws itself (the run's pipeline allows it); otherwise it
    /// records only draws that keep the bindings of the run's first draw.
    bool binds = false;
    // Results.
    u32 stop = 0;        ///< the first draw the part did not take for good (end: none)
    u32 stop_reason = 0; ///< a PartStopReason when stop < end
    PartStopKind stop_kind = PartStopKind::ForGood;
    u32 recorded = 0;    ///< draw commands recorded
    u32 empty = 0;       ///< draws without vertices, done without a command
    u32 rebound = 0;     ///< draws that bound their stages anew
    /// Of those, stages bound again in their positions (their registers changed), and in
    /// them the buffers and the image and sampler sets bound again.
    u32 stages_rebound = 0;
    u32 buffers_rebound = 0;
    u32 texture_sets_rebound = 0;
    u32 sets_reused = 0;   ///< stages bound as a remembered texture set
    u32 images_found = 0;  ///< images found one by one in the binding memo
    /// The part's pieces: piece k ends before draw piece_stops[k], which the part handed
    /// back for the draw-recording thread to record (the last piece ends at `stop`).
    u32 piece_count = 0;
    std::array<u32, MaxPieces> piece_stops{};
    std::array<u32, MaxPieces> piece_reasons{};
    std::array<u32, MaxPieces> piece_recorded{}; ///< draw commands of each piece
    std::array<u32, MaxPieces> piece_done{};     ///< draws each piece took, with or without one
    /// The buffer ranges each piece's draws read (and the images they use).
    PieceAccesses accesses;
    /// The part's register image, brought to each of its draws in turn. Copied whole once;
    /// after that only the register groups the draw-recording thread's replay ever wrote can
    /// differ from its image, and only those are copied at a part's start.
    std::unique_ptr<AmdGpu::RegisterFile> regs;
    bool regs_filled = false;
    std::unique_ptr<PartBindings> bindings;
    /// The heap the part's descriptor sets come from: a worker's own, made and destroyed on
    /// its thread (`own_heap`), or the pipeline cache's for the draw-recording thread's part.
    /// Held while the part records; released by the draw-recording thread once the part's
    /// pieces were played.
    DescriptorHeap* heap = nullptr;
    std::unique_ptr<DescriptorHeap> own_heap;
    /// A worker's thread is restricted to the efficiency cores (written by the worker in its
    /// record jobs).
    bool on_efficiency_cores = false;

    // The prefix chain: a part after the first worker's replays only the span of the part
    // before it and takes the registers written earlier from that part's published image.
    // Written by the draw-recording thread before the go ticket: chain, publish, replay_from,
    // previous, generation.
    static constexpr u32 NumGroups = AmdGpu::Regs::NumRegs / 32;
    bool chain = false;
    bool publish = false;     ///< a later part takes from this one
    u32 replay_from = 0;      ///< the part before's first draw
    RunPart* previous = nullptr;
    u64 generation = 0;       ///< the run's
    /// Per register group, the registers this part's catch-up wrote or took.
    std::unique_ptr<std::array<u32, NumGroups>> written;
    /// The groups with a bit in `written`.
    std::array<u64, NumGroups / 64> prefix{};
    /// Those groups of the image at the part's first draw, for the part after.
    std::unique_ptr<AmdGpu::RegisterFile> published;
    /// Set to the run's generation (release) once `published`, `written` and `prefix` hold.
    std::atomic<u64> published_generation{0};
    /// The run's last part (its end is the run's): the register groups any draw of the run
    /// up to its end wrote, kept as the part brings its image forward.
    bool last = false;
    std::array<u64, NumGroups / 64> changed{};
    /// Two sets of pieces used alternately from run to run (or one of them, run after run);
    /// a set's pieces are waited for (replayed or discarded) before the set is used again.
    std::array<std::array<CommandList, MaxPieces>, 2> pieces;
    std::array<u32, 2> handed{}; ///< pieces of each set handed over and not yet waited for
    u32 set = 0;
    CommandList& Piece(u32 k) { return pieces[set][k]; }
    /// Makes the next set's pieces (with `alternate`; else the same set's) ready for
    /// recording.
    void OpenNextSet(bool alternate);
    /// Waits until every piece was replayed or discarded, then frees them.
    void Release();
};

} // namespace Render::Vk
