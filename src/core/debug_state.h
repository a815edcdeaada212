#pragma once

// What the GPU driver libraries ask of the debugger and hand to it: a pause of the game at its
// next submission, the guest threads it holds, and copies of the command buffers of the
// frames it asked to dump. DebugState's own bodies are the null object: no debugger, nothing
// paused, nothing dumped.

#include "common/hook_slot.h"
#include <vector>
#include "common/types.h"

namespace Core {

enum class QueueDumpKind : u8 { DrawEngine = 0, ConstantEngine = 1, Compute = 2 };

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
