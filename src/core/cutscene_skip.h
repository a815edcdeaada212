#pragma once

#include "common/types.h"
#include <atomic>

// Cutscene-skip state shared between the cutscene-skip hook and the kernel's file calls. The
// hook sets skip_active when the player skips a movie cutscene; the file calls count the open
// cutscene movies and make their reads end while skip_active is set. All process-wide.
namespace Core::CutsceneSkip {

/// Set when the player skipped the running movie cutscene; cleared when a cutscene movie is
/// opened (ResetPrompt) or the last open one is closed.
extern std::atomic_bool skip_active;
/// The game's speed while a skip runs it fast (16), else 1. Audio-out port threads read it once
/// per cycle and drop waiting buffers while it is above 1. Relaxed: a change is seen a cycle late.
extern std::atomic<float> g_time_scale;
/// 1 minus the progress of the skip's fade (0 while the picture is black); the audio-out back
/// ends multiply it into their gain at each volume check. Relaxed.
extern std::atomic<float> g_audio_fade;
/// Cutscene movie descriptors open now: raised by ResetPrompt, lowered by the kernel's close.
extern std::atomic<s32> open_movies;
/// Cutscene movies opened since start.
extern std::atomic<s64> movies_opened;
/// Host monotonic time (ns) of the last cutscene-movie open and close; 0 until then.
extern std::atomic<s64> last_open_ns;
extern std::atomic<s64> last_close_ns;

/// Called after a cutscene movie file was opened: clears skip_active, records the open time
/// and counts the movie as open.
void ResetPrompt();

/// The host's steady clock in ns.
s64 MonotonicNs();

} // namespace Core::CutsceneSkip
