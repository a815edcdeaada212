#pragma once

// What the overlay windows share: the card look behind a window and the large overlay font.

#include <imgui.h>
#include "imgui/imgui_state.h"

namespace ImGui {

/// The accent colour of the overlays (amber), as ImGui packs colours (0xAABBGGRR).
inline constexpr ImU32 AccentColor = 0xFF18B6F4;

/// Paints the card (drop shadow, dark gradient, border, accent line with its glow, corner
/// brackets) for the screen rectangle min..max at scale s into dl.
void DrawCardBackground(ImDrawList* dl, ImVec2 min, ImVec2 max, float s);
/// An L-shaped bracket at each corner of a..b.
void DrawCornerBrackets(ImDrawList* dl, ImVec2 a, ImVec2 b, float s, ImU32 colour);

/// Begins a system dialog's window: centred on the display, at most 500 by 300, never
/// collapsed, without title bar or saved settings, and given the focus on its first frame or
/// whenever nothing has the keyboard's. End it with ImGui::End() whatever this returns.
bool BeginDialogWindow(const char* name, bool first_frame);
/// Focuses the item just drawn and forgets the window's pending navigation start, so that the
/// focus stays where the dialog put it and the navigation cursor shows on it.
void FocusLastItem();

} // namespace ImGui
