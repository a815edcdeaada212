#pragma once

// Native shadows: counting probes on seven functions of the game's shadow rendering, one of
// which (the list draw, when the cascade pass calls it) returns at once in the A/B windows in
// which the "shadow_casters" variant is off. A report thread logs the counts every 10 s.
// Installed only while VANTOR_AB is exactly "shadow_casters".

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"
#include <atomic>
#include <string>

namespace Core::NativeShadows {

inline constexpr u32 Probes = 7;

/// At a probed function's entry: counts the call and, for the skipping probe, returns at once
/// in an off window when called from the caller; else runs the prologue and jumps to resume.
class ProbeCave : public GameHooks::CaveGenerator {
public:
    ProbeCave(u8* memory, std::size_t capacity, u32* counter, u32* skipped,
              const std::atomic<bool>* off_window, const u8* caller_return, const u8* resume);
};

/// The install, sixth of the game hooks.
void Install(u8* image_base, u64 image_size);
/// The probe block (seven call counters, then the skipped casters) once in, else null.
u32* Counters();

/// Takes and zeroes the counters and logs them (what the report thread runs every 10 s).
void Report();

/// The sites' code.
const GameHooks::HookCode& HookCode();

/// Stops the report thread and forgets the hook (tests).
void ResetForTesting();

} // namespace Core::NativeShadows
