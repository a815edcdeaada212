#pragma once

// The cutscene skip's per-frame logic: whether a cutscene (a movie, a story screen or an
// in-engine scene) is on, the hold of the skip key with its prompt, and the fade to black that
// stops the movies (or runs the scene at 16 times its speed) and fades back. The developer
// overlay calls it once per presented frame and draws what it returns.

#include "common/types.h"

namespace Core::CutsceneSkip {

struct FrameInput {
    float dt = 0.0f;        ///< the overlay frame's delta time, s
    bool menu_mode = false; ///< the mouse drives the game's menus: no skip
    s64 now_ns = 0;         ///< steady clock
};

/// What the prompt shows this frame.
struct PromptState {
    float hold = 0.0f;  ///< 0 to 1
    float alpha = 0.0f; ///< the prompt's opacity
    float black = 0.0f; ///< the screen's black level
    bool story = false; ///< a story screen: the label reads "Skip"
};

/// One frame of the skip; sets the audio's speed and volume factors.
PromptState StepFrame(const FrameInput& in);

/// The fade state: 0 idle, 1 darkening, 2 black, 3 brightening.
int FadeState();

/// Forgets the skip's state, the input bytes it reads and the open movies (tests).
void ResetFrameForTesting();

} // namespace Core::CutsceneSkip
