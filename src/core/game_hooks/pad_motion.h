#pragma once

// Pad motion: the game's scripts read the pad's motion sensors through seven getters; a cave
// at the start of each counts its calls, so the host knows when the game uses motion input
// (graffiti spraying). The pad polling's tick notes the time of the last use of the motion
// getters and reports, at most once a second, which getters the scripts read.

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"

namespace Core::PadMotion {

/// The install, fifth of the game hooks.
void Install(u8* image_base, u64 image_size);
/// Whether all seven getters are counted.
bool IsInstalled();

/// The first pad's polling tick (every 8 ms, SDL's timer thread).
void Tick();
void TickAt(s64 now_ns);

/// Steady-clock ns of the last tick that saw the reticle, gyro or heading getters called; 0
/// until then. Any thread.
s64 MotionTimeNs();

/// The getters' expected code.
const GameHooks::HookCode& HookCode();

/// Forgets the installed hook and the tick's memory (tests).
void ResetForTesting();

/// The counting cave of one getter: counts the call at counter, runs the getter's first two
/// instructions (mov rdi, [rdi+0x28]; test rdi, rdi) and jumps back behind them. Overwrites
/// rax; the flags end as the test sets them.
class CountCave : public GameHooks::CaveGenerator {
public:
    CountCave(u8* code, std::size_t capacity, u32* counter, const u8* back)
        : CaveGenerator(code, capacity) {
        mov(rax, reinterpret_cast<uintptr_t>(counter));
        inc(dword[rax]);
        mov(rdi, ptr[rdi + 0x28]);
        test(rdi, rdi);
        JumpTo(back);
    }
};

} // namespace Core::PadMotion
