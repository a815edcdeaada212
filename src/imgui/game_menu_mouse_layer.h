// The menu mouse's overlay layer: every overlay frame it decides whether the menu mouse is
// active (this game, in menu mode, the game's menu drawn within the last two flips), tells the
// game-UI hook about the frame and the menu keys pressed, follows the game's opened card with
// card mode, and over the menu probe's latest picture finds the corner prompts, the pause
// screen's footer prompts and cards, and the list row under the pointer, which it outlines,
// clicks through the pad primitives and steers the game's selection to with D-pad taps.
//
// SyncPause ties menu mode to the game's clock once the player has shown that Escape stops it.
//
// All geometry is in reference pixels of a 1920 x 1080 canvas fitted into the main viewport.
#pragma once

#include <array>
#include <optional>
#include <vector>
#include <imgui.h>
#include "common/types.h"
#include "imgui/imgui_layer.h"
#include "render/menu_probe_analysis.h"

namespace ImGui::GameMenuMouse {

/// What the game's menu shows, by the game-UI hook's snapshot.
enum class MenuKind : u8 {
    Other = 0,
    PauseScreen = 1, ///< the pause screen with its card stack and footer prompts
    Card = 2,        ///< an opened card whose cursor the game moves with the left stick
    OptionsList = 3, ///< the options list page (or the PC Settings page built on it)
};

/// The reference canvas in the viewport: a reference point p is drawn at origin + scale * p.
struct Canvas {
    float scale = 1.0f;
    ImVec2 origin{0.0f, 0.0f};

    ImVec2 ToScreen(ImVec2 ref) const {
        return {origin.x + scale * ref.x, origin.y + scale * ref.y};
    }
    ImVec2 ToReference(ImVec2 screen) const {
        return {(screen.x - origin.x) / scale, (screen.y - origin.y) / scale};
    }
};
Canvas CanvasFor(ImVec2 viewport_pos, ImVec2 viewport_size);

/// The game's menu kind now; a missing snapshot keeps the last kind for up to 500 ms.
MenuKind ClassifyMenu(s64 now_ns);

/// The activity rule: menu mode, not following a running clock, the menu drawn within the last
/// two flips and, with `check_title`, this game.
bool MenuMouseActive(u64 frame, bool check_title);

class GameMenuMouseLayer final : public Layer::Layer {
public:
    ~GameMenuMouseLayer() override;
    void Draw() override;
    bool NeedsRedraw() const override;
    /// Forgets what the layer kept from earlier frames (tests).
    void Forget();

private:
    struct Impl;
    Impl& State();
    Impl* impl = nullptr;
};

/// The presenter's layer (one per process).
GameMenuMouseLayer& GetGameMenuMouseLayer();

/// Once per flipped game frame (frame preparation): follows the game clock's rates and, once
/// menu mode follows the clock, asks the window to leave or enter menu mode.
void SyncPause();
void SyncPauseAt(s64 now_ns, u64 frame);

/// Tests: the clock the layer and SyncPause read, where the menu mouse's requests to the window
/// go (SDL's event queue otherwise), and everything back to its start.
void SetClockForTest(s64 (*clock)());
void SetEventSinkForTest(void (*sink)(u32 type));
void ResetLayerForTest();

} // namespace ImGui::GameMenuMouse
