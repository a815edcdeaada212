#pragma once

// The in-game PC settings window: one window for the process, opened with P (or the
// "[P] PC Settings" button) on the game's menu screens and closed with E, Escape, P or the
// pad's circle. While it is open it takes the keyboard, the mouse and the pad from the game.
// Its state is written on the overlay frame's thread; window_open and button_hovered are also
// read by the window's event loop and the menu mouse.

#include <array>
#include <atomic>
#include <vector>
#include <imgui.h>
#include "common/types.h"
#include "imgui/imgui_layer.h"

namespace ImGui::PcSettings {

inline std::atomic<bool> window_open{false};
inline std::atomic<bool> button_hovered{false};
inline s32 current_page = 0;  ///< 0 display, 1 graphics, 2 DLSS / FSR, 3 controls
inline s32 selected_row = -1; ///< index into rows, -1 for none
inline float open_anim = 0.0f;
inline float open_time = 0.0f;
inline bool slider_drag = false;

/// Shows page & 3 and selects its first row (-1 when it has none).
void SelectPage(s32 page);
/// The indexes of the shown page's rows, in table order.
std::vector<s32> PageRows();

/// Rebuilds the table, shows the last page from its first row and takes the pad.
void OpenWindow();
void CloseWindow();

/// What the player pressed in one frame of the open window.
struct WindowKeys {
    bool close = false;
    bool previous_page = false;
    bool next_page = false;
    s32 page = -1; ///< 0 to 3 for the keys 1 to 4
    bool up = false;
    bool down = false;
    bool decrease = false;
    bool increase = false;
    float wheel = 0.0f; ///< positive: turned away from the player
};
/// One frame of the open window's keys: wheel (stops at the ends), close, pages, rows (wrap),
/// then the selected row's value.
void HandleWindowKeys(const WindowKeys& keys);
/// The keys of this frame from the overlay's input.
WindowKeys ReadWindowKeys();

/// Draws the open window over the viewport (design space 1920 x 1080) and handles its mouse.
void DrawWindow(const ImGuiViewport* viewport);
/// One panel's look (shadow, body, sheen, border, top highlight) between two pixel corners.
void DrawSettingsPanel(ImDrawList* dl, ImVec2 min, ImVec2 max, float s);
/// A small outlined badge with its text (colour's alpha already faded).
void DrawBadge(ImDrawList* dl, ImFont* font, ImVec2 pos, const char* text, ImU32 colour, float s);

/// Whether the game shows its menu screen now (the button and P work only there).
bool MenuScreenUp();

class PcSettingsLayer final : public ImGui::Layer::Layer {
public:
    void Draw() override;
    bool NeedsRedraw() const override;
};
PcSettingsLayer& GetPcSettingsLayer();

/// The game serials the window is made for.
bool SupportedGame();

} // namespace ImGui::PcSettings
