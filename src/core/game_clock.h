#pragma once

// The game clock the movie hook finds, as the overlays read it: the four timeline rates of the
// game's clock structure (all near 0 while the game is paused) and the count of scenes running.
// Until the hook installs its reader the null object answers: no clock, no scene.

#include <array>
#include <optional>
#include "common/hook_slot.h"
#include "common/types.h"

namespace Core::CutsceneSkip {

class GameClock {
public:
    virtual ~GameClock() = default;
    /// The four timeline rates, read safely from the game's memory; nothing without a clock.
    virtual std::optional<std::array<float, 4>> TimelineRates() const { return std::nullopt; }
    /// Scenes started and not yet ended.
    virtual s32 RunningScenes() const { return 0; }
};

inline Common::HookSlot<GameClock> g_game_clock;

inline GameClock& GetGameClock() {
    return g_game_clock.Get();
}
/// Installs the reader (null: the null object again). It outlives its installation.
inline void SetGameClock(GameClock* clock) {
    g_game_clock.Set(clock);
}

} // namespace Core::CutsceneSkip
