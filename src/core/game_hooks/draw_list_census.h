#pragma once

// The draw list census, a developer diagnostic (VANTOR_DRAW_LIST_CENSUS=1): the game's list
// draw is hooked to count from which call sites it is called, how many entries each call draws
// in how many groups of one state, and which renderer records the groups use. A report thread
// logs the counts every 10 s, and once a dump of the first four shader-program objects met.

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"

namespace Core::DrawListCensus {

/// The install, seventh of the game hooks.
void Install(u8* image_base, u64 image_size);
bool IsInstalled();

/// At the list draw's entry (rdi the list, rsi the group mask): calls CountList with the call's
/// return address as its third argument, then goes on in the game's function.
class EntryCave : public GameHooks::PrologueCallCave {
public:
    EntryCave(u8* memory, std::size_t capacity, const void* count, const u8* resume)
        : PrologueCallCave(memory, capacity, count, resume, Third::ReturnAddress) {}
};

/// What the cave calls (System V) at each list draw.
void CountList(const u8* list, u64 mask, u64 return_address);

/// Takes the counts of the period and logs them (what the report thread runs every 10 s).
void Report();

const GameHooks::HookCode& HookCode();

/// Stops the report thread and forgets the hook and its counts (tests).
void ResetForTesting();

} // namespace Core::DrawListCensus
