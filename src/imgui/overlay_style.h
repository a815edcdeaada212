#pragma once

// What the overlay windows share: the card look behind a window and the large overlay font.

#include <imgui.h>

namespace ImGui {

/// The accent colour of the overlays (amber), as ImGui packs colours (0xAABBGGRR).
inline constexpr ImU32 AccentColor = 0xFF18B6F4;

/// Paints the card (drop shadow, dark gradient, border, accent line with its glow, corner
/// brackets) for the screen rectangle min..max at scale s into dl.
void DrawCardBackground(ImDrawList* dl, ImVec2 min, ImVec2 max, float s);
/// An L-shaped bracket at each corner of a..b.
void DrawCornerBrackets(ImDrawList* dl, ImVec2 a, ImVec2 b, float s, ImU32 colour);

namespace Core {
/// The large overlay font; null where none was loaded (ImGui's default font is used).
inline ImFont* overlay_font = nullptr;
} // namespace Core

} // namespace ImGui
