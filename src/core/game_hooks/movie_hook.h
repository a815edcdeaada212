#pragma once

// The cutscene skip's hook in the game's movie manager: at the entry of the manager's update
// a cave notes the first movie of the manager's list and, when the skip asks, calls the game's
// own stop function for every movie in the list. Without the hook the skip falls back to making
// the movie files read as empty (cutscene_skip.h).

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"
#include <atomic>

namespace Core::CutsceneSkip {

/// The first 64 bytes of the hook's piece, shared by the cave and the skip.
struct MovieMailbox {
    std::atomic<u8> stop_request; ///< set by the skip, cleared by the cave when it acts
    u8 pad0[3];
    std::atomic<u32> movies_stopped;
    std::atomic<u64> first_movie; ///< the manager's first movie at the cave's last run
    std::atomic<u32> runs;
};

/// At the movie manager's update (rdi the manager): notes its first movie and, when the
/// mailbox asks, calls stop for every movie in the list, then runs the update's prologue and
/// jumps to resume.
class MovieCave : public GameHooks::CaveGenerator {
public:
    MovieCave(u8* memory, std::size_t capacity, MovieMailbox* mailbox, const u8* stop,
              const u8* resume);
};

/// The install, third of the game hooks.
void InstallMovieHook(u8* image_base, u64 image_size);
/// The mailbox and the game image once the hook is in, else null.
MovieMailbox* Mailbox();
u8* HookedImage();

/// Asks the game to stop every movie at its movie manager's next update; without the hook the
/// movie files read as empty until the next cutscene movie opens.
void RequestStop();

/// Whether the game keeps the controls from the player now (its hands-off value above 0);
/// logs each change of the hands-off and hide-UI pair.
bool InChoiceScene();

const GameHooks::HookCode& MovieHookCode();

/// Forgets the hook (tests).
void ResetMovieHookForTesting();

} // namespace Core::CutsceneSkip
