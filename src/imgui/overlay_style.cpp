/*
 * Draws the card look that sits behind overlay windows and starts the dialog windows themselves.
 * DrawCardBackground lays its parts from back to front into the caller's draw list, so it has to
 * run before content is added to that list. BeginDialogWindow and FocusLastItem write to ImGui's
 * navigation state so that a dialog keeps a visible keyboard focus.
 */
#include "imgui/overlay_style.h"

#include <algorithm>
#include <imgui_internal.h>

namespace ImGui {

namespace {

// Replaces the top byte and keeps the colour: AccentColor 0xFF18B6F4 with alpha 0x2D gives
// 0x2D18B6F4.
ImU32 WithAlpha(ImU32 colour, unsigned alpha) {
    return (colour & 0x00FFFFFFu) | (ImU32{alpha} << 24);
}

void FillBetween(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 colour) {
    dl->AddRectFilled({std::min(a.x, b.x), std::min(a.y, b.y)},
                      {std::max(a.x, b.x), std::max(a.y, b.y)}, colour);
}

} // namespace

void DrawCardBackground(ImDrawList* dl, ImVec2 min, ImVec2 max, float s) {
    const float step = 6.0f * s;
    constexpr unsigned ShadowAlpha[] = {0x20, 0x18, 0x10, 0x08};
    // Each ring is one step thick and lies one step farther out than the last, so the rings meet
    // while their alpha falls: at s = 1 they stand 6, 12, 18 and 24 pixels out.
    for (int k = 1; k <= 4; ++k) {
        const float d = static_cast<float>(k) * step;
        dl->AddRect({min.x - d, min.y - d}, {max.x + d, max.y + d},
                    WithAlpha(0, ShadowAlpha[k - 1]), 0.0f, 0, step);
    }
    dl->AddRectFilledMultiColor(min, max, 0xEE262222, 0xEE262222, 0xF50C0A0A, 0xF50C0A0A);
    dl->AddRect(min, max, 0x28FFFFFF, 0.0f, 0, std::max(1.0f, s));
    dl->AddRectFilled(min, {max.x, min.y + 3.0f * s}, AccentColor);
    const ImU32 glow = WithAlpha(AccentColor, 0x2D);
    // The same hue at zero alpha, so that the glow fades out without turning darker on the way.
    const ImU32 clear = WithAlpha(AccentColor, 0);
    dl->AddRectFilledMultiColor({min.x, min.y + 3.0f * s}, {max.x, min.y + 40.0f * s}, glow, glow,
                                clear, clear);
    DrawCornerBrackets(dl, {min.x - step, min.y - step}, {max.x + step, max.y + step}, s,
                       AccentColor);
}

bool BeginDialogWindow(const char* name, bool first_frame) {
    const auto& io = GetIO();
    SetNextWindowPos({io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f}, ImGuiCond_Always,
                     {0.5f, 0.5f});
    SetNextWindowSize({std::min(io.DisplaySize.x, 500.0f), std::min(io.DisplaySize.y, 300.0f)});
    SetNextWindowCollapsed(false);
    if (first_frame || !io.NavActive) {
        SetNextWindowFocus();
    }
    GImGui->NavDisableHighlight = false;
    constexpr ImGuiWindowFlags Flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar |
                                       ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings;
    return Begin(name, nullptr, Flags);
}

void FocusLastItem() {
    ImGuiContext& g = *GImGui;
    SetFocusID(GetItemID(), GetCurrentWindow());
    g.NavInitRequest = false;
    g.NavInitResultId = 0;
    g.NavInitResultRectRel = ImRect{};
    g.NavDisableHighlight = false;
}

void DrawCornerBrackets(ImDrawList* dl, ImVec2 a, ImVec2 b, float s, ImU32 colour) {
    const float l = 22.0f * s;
    // The floor of 2 pixels keeps the brackets visible at small scales: s = 0.5 would give 1.25.
    const float t = std::max(2.0f, 2.5f * s);
    FillBetween(dl, a, {a.x + l, a.y + t}, colour);
    FillBetween(dl, a, {a.x + t, a.y + l}, colour);
    FillBetween(dl, {b.x - l, a.y}, {b.x, a.y + t}, colour);
    FillBetween(dl, {b.x - t, a.y}, {b.x, a.y + l}, colour);
    FillBetween(dl, {a.x, b.y - t}, {a.x + l, b.y}, colour);
    FillBetween(dl, {a.x, b.y - l}, {a.x + t, b.y}, colour);
    FillBetween(dl, {b.x - l, b.y - t}, b, colour);
    FillBetween(dl, {b.x - t, b.y - l}, b, colour);
}

} // namespace ImGui
