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
