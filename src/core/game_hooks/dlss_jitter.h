#pragma once

// Upscaler jitter: the game picks its camera's sub-pixel offset from two values each frame;
// the offset cave replaces that choice with points of a Halton (2, 3) sequence of up to 72
// points, and the index cave writes the point's tag into lane 3 of a vector the game hands the
// GPU, so the renderer can read back which point a frame used. The renderer sets the number of
// points each frame it resolves (0: the game's own two offsets).

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"
#include <utility>

namespace Core::DlssJitter {

inline constexpr u32 MaxPoints = 72;
/// The index a phase holds while no point is in use; its tag reads 0.
inline constexpr u32 NoPoint = 72;

/// The block the caves and the renderer share (888 bytes of host memory).
struct Block {
    u32 phase_count;            ///< points in use, 0 to 72; 0 = off (renderer, presenter)
    u32 position;               ///< the last point handed out (offset cave)
    u32 last_parity;            ///< the game's phase at the last new point, 2 = none (offset cave)
    u32 index[2];               ///< the point of phase 0 and phase 1 (offset cave)
    float tag[MaxPoints + 1];   ///< (i + 1) / 1024; the last one, for NoPoint, 0
    float offset[MaxPoints][2]; ///< (1 - 2 h2(i + 1), 2 h3(i + 1) - 1)
};
static_assert(sizeof(Block) == 888);

/// The install, fourth of the game hooks.
void Install(u8* image_base, u64 image_size);

/// The block, null until both sites are patched.
Block* GetBlock();

/// Sets the number of points (clamped to 72; 0 turns the replacement off). Any thread; does
/// nothing while the hook is out.
void SetPhaseCount(u32 count);

/// The sequence's point i (0 to 71), as the caves hand it to the game.
std::pair<float, float> PointOffset(u32 index);

/// The point a tag read back from the GPU names (1 to 72 for points 0 to 71), 0 for none.
u32 PointOfTag(float tag);

/// The radical inverse of n in the base (the digits of n mirrored behind the point).
double RadicalInverse(u32 n, u32 base);

/// The two sites' expected code.
const GameHooks::HookCode& HookCode();

/// Forgets the installed hook (tests).
void ResetForTesting();

/// At the offset site (cmp dword [rdx+8], 1 and the choice between xmm0 and xmm2): with points
/// in use, a new phase of the game takes the next point, and xmm1, xmm0 get that point's x and
/// y; without, the game's own choice. Overwrites rdx, rsi and the flags; rax is kept.
class OffsetCave : public GameHooks::CaveGenerator {
public:
    OffsetCave(u8* code, std::size_t capacity, Block* block, const u8* back);
};

/// At the store of the phase vector (vmovdqu [rbp-0x820], xmm0): puts the tag of the point of
/// the vector's phase (lane 0: 2.0 is phase 1, other non-zero values phase 0) into lane 3,
/// then stores. Keeps every register but xmm0's lane 3, and the flags.
class IndicesCave : public GameHooks::CaveGenerator {
public:
    IndicesCave(u8* code, std::size_t capacity, Block* block, const u8* back);
};

} // namespace Core::DlssJitter
