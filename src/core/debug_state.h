#pragma once

// The process-wide debug state as its users see it: the guest threads (so the window's pause
// key can stop and resume the whole game), the overlay's frame rate, and the frame-dump
// recorder the GPU driver libraries feed: copies of the command buffers of dumped frames and
// register snapshots at their draws. DebugState's own bodies are the null object: nothing
// listed, nothing paused, nothing dumped. The real one (debug_state_impl.h) is installed at
// start-up.

#include "common/hook_slot.h"
#include <span>
#include <string>
#include <vector>
#include "common/types.h"

namespace Core {

enum class QueueDumpKind : u8 { DrawEngine = 0, ConstantEngine = 1, Compute = 2 };

/// What frame preparation last made: the game's display image, the frame it became, and
/// whether FSR 1 scaled it.
struct FrameSizes {
    u32 display_width = 0;
    u32 display_height = 0;
    u32 frame_width = 0;
    u32 frame_height = 0;
    bool fsr_ran = false;
};

class DebugState {
public:
    virtual ~DebugState() = default;

    /// The debugger asked to pause the game at its next submission.
    virtual bool PauseAtSubmitRequested() const { return false; }
    /// Suspends every guest thread, the caller last, and clears the pause request.
    virtual void PauseGuestThreads() {}
    /// The debugger holds the game's threads (the display then only shows its last frame).
    virtual bool GuestThreadsPaused() const { return false; }
    /// Frames still to dump; command buffers are dumped while this is above 0.
    virtual s32 FramesLeftToDump() const { return 0; }
    /// A copy of one command buffer: its kind, its dump number within the frame, its position
    /// in the submission (the virtual queue for compute) and its guest address.
    virtual void PushQueueDump(QueueDumpKind kind, u32 number, u32 position,
                               std::vector<u32> dwords, VAddr address) {}
    /// The game ended a frame: the frame number goes up, the frames left to dump down.
    virtual void OnFrameSubmitted() {}
    /// A game frame was presented whole (not a re-presentation, not a blank frame): the draw
    /// and dispatch counts since the last one go into their averages.
    virtual void OnFramePresented() {}

    /// The calling thread runs guest code from now on (before its first guest instruction) or
    /// no longer does (after its guest code returned).
    virtual void AddCurrentThreadToGuestList() {}
    virtual void RemoveCurrentThreadFromGuestList() {}
    /// Lets every guest thread go on after PauseGuestThreads; the guest clock continues from
    /// where it stood at the pause.
    virtual void ResumeGuestThreads() {}

    /// Packets of dumped frames whose register snapshot is still to be taken; the GPU thread
    /// reads it without a lock at every draw and dispatch.
    virtual u64 WaitingRegDumps() const { return 0; }
    /// The register file (0xD000 words) at the draw packet at packet_address of the command
    /// buffer at base.
    virtual void PushRegsDump(VAddr base, VAddr packet_address, std::span<const u32> registers) {}
    /// The 80 compute registers from 0x2E00 at the dispatch packet at packet_address.
    virtual void PushRegsDumpCompute(VAddr base, VAddr packet_address,
                                     std::span<const u32> compute_registers) {}
    /// A compiled shader module, kept while the shader_collect setting is on.
    virtual void CollectShader(std::string name, u32 stage, u64 module, std::span<const u32> spirv,
                               std::span<const u32> guest_code, std::span<const u32> patched_spirv,
                               bool is_patched) {}

    /// Frames per second and the last frame's time in s, written at each ImGui frame start
    /// and read by the overlay; the null object reads 1/60 frames per second.
    virtual void SetFrameRate(float frames_per_second, float frame_time_s) {}
    virtual float FrameRate() const { return 1.0f / 60.0f; }
    virtual float FrameTime() const { return 0.0f; }

    /// Draws and dispatches the renderer recorded since its last call; it hands them over at
    /// each frame end rather than one by one, so its draws pay nothing for the statistics.
    virtual void CountDrawWork(u32 draws, u32 dispatches) {}

    /// Written by frame preparation for every frame made from a display buffer, read by the
    /// overlay; the null object keeps nothing.
    virtual void SetFrameSizes(const FrameSizes& sizes) {}
    virtual FrameSizes LastFrameSizes() const { return {}; }
};

inline Common::HookSlot<DebugState> g_debug_state;

/// The process-wide debug state: the debugger's once it installed one, else the null object.
inline DebugState& GetDebugState() {
    return g_debug_state.Get();
}

/// Installs the debugger's state (null: the null object again). It outlives its installation.
inline void SetDebugState(DebugState* state) {
    g_debug_state.Set(state);
}

} // namespace Core
