#pragma once

// Game waits: the game's main thread waits for GPU labels (8-byte words a command buffer
// writes) in its own label-wait function. For the three calls that wait on the particle
// compute labels and on the frame before, the hook waits in the host instead: spinning with
// pause instructions (mode 1, "looking between pauses") or spinning briefly and then sleeping
// on the command processor's label wake word (mode 2, "asleep until a label is written"). Each
// such wait is timed and a report is logged every 10 s. With the A/B variant
// "particle_label_early" the particle label is written already when the command processor
// decodes its write. VANTOR_LABEL_WAIT picks the mode ("0" off).

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"
#include <array>

namespace Core::GameWaits {

/// At the game's label wait: for the waited label asks wait (System V) and returns at once when
/// it waited, else runs the wait's prologue and jumps to resume.
class SpinCave : public GameHooks::CaveGenerator {
public:
    SpinCave(u8* memory, std::size_t capacity, const void* wait, const u8* resume);
};

/// The install, ninth of the game hooks.
void Install(u8* image_base, u64 image_size);
bool IsInstalled();
/// 1 or 2; 0 before the install.
u32 Mode();

/// What the cave calls (System V) for a wait on label 50: true when the wait was done here
/// and the game's own wait is skipped.
bool LabelWait(u64 return_address, u64 game_rbx, u64 game_r12, u64 game_r14);

/// No label is written any more (the command processor stopped): waits in progress and later
/// ones end at once and the game goes on.
void Stop();

/// The command processor decoded a write of value to the label at address.
void NoteLabelWrite(VAddr address, u32 value);

/// The command processor's record of the last write noted for a label slot: when it decoded
/// it and when the draw recording thread made it, with the recording thread's seven stage
/// tick counters at each.
struct LabelTrace {
    VAddr address = 0;
    s64 decode_ns = 0;
    s64 making_ns = 0;
    std::array<u64, 7> decode{};
    std::array<u64, 7> making{};
};
/// Reads the record of the slot of address; false when there is none.
using LabelTraceReader = bool (*)(VAddr address, LabelTrace& out);
/// Set by the graphics driver while its command processor exists (null before it goes; no
/// read runs once this returns).
void SetLabelTraceReader(LabelTraceReader reader);

/// The sites' code.
const GameHooks::HookCode& HookCode();

/// Replaces the clock (ns) and the 20 ms tick measurement (tests); null: the real ones.
void SetClockForTesting(s64 (*now_ns)());
void SetTickMeasureForTesting(double (*measure)());
void ResetForTesting();

} // namespace Core::GameWaits
