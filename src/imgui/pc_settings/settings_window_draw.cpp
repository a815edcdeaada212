// The open settings window's picture, painted into the main viewport's foreground draw list
// without ImGui widgets: the dimmed background with its embers, the header and page tabs, the
// rows of the page with their controls and mouse handling, the side panel (help, frame rate,
// frame-time graph, upscaler status) and the footer with its key hints and restart notice.
// Coordinates are design units of a 1920 x 1080 space fitted into the viewport.

#include "imgui/pc_settings/settings_window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <fmt/format.h>
#include <imgui_internal.h>
#include "common/env_switch.h"
#include "imgui/imgui_core.h"
#include "imgui/imgui_state.h"
#include "imgui/pc_settings/pc_settings.h"
#include "input/controller.h"
#include "input/input_config.h"
#include "render/frame_gen_factor.h"
#include "render/vulkan/upscaler_state.h"

namespace ImGui::PcSettings {

namespace {

// The row with this key gets the slider instead of a list of choices.
constexpr const char* SensitivityKey = "mouse_aim_sensitivity";
constexpr const char* TabTitles[] = {"DISPLAY", "GRAPHICS", "DLSS / FSR", "CONTROLS"};
// Colours are written 0xBBGGRR, the low three bytes of ImGui's packed order: Amber is red F4,
// green B6, blue 18. Look::C adds the alpha.
constexpr u32 Amber = 0x18B6F4;
constexpr u32 LightAmber = 0x5CD6FF;
constexpr u32 Orange = 0x2870FF;
constexpr u32 Green = 0x8CDC6E;

/// The window's look of the moment: design space, fade-in t and slide.
struct Look {
    // Pixel position of the design space's top left corner; with a viewport of another shape it
    // lies inside the margins.
    ImVec2 origin;
    float s = 1.0f;
    float t = 1.0f;
    float slide = 0.0f;
    // The list and the font start as null and must both be set before any method that draws or
    // measures is called.
    ImDrawList* dl = nullptr;
    ImFont* font = nullptr;

    ImVec2 At(float x, float y) const { return {origin.x + x * s, origin.y + y * s}; }
    /// A colour 0x..BBGGRR with alpha a (0..255) scaled by the fade-in.
    ImU32 C(u32 rgb, float a = 255.0f) const {
        // Clamping comes before the cast, so an alpha outside 0 to 255 cannot spill into the
        // colour bytes. Alpha 170 at half fade gives 85.
        const auto alpha = static_cast<u32>(std::clamp(a * t, 0.0f, 255.0f));
        return (rgb & 0x00FFFFFFu) | (alpha << 24);
    }
    /// A packed colour's own alpha scaled by the fade-in.
    ImU32 P(ImU32 packed) const { return C(packed, static_cast<float>(packed >> 24)); }
    ImVec2 Measure(float size, const char* text) const {
        // Measured at the real pixel size and divided back, so that callers can lay text out in
        // design units alone.
        const ImVec2 m = font->CalcTextSizeA(size * s, FLT_MAX, 0.0f, text);
        return {m.x / s, m.y / s};
    }
    void Text(float x, float y, float size, ImU32 colour, const char* text) const {
        dl->AddText(font, size * s, At(x, y), colour, text);
    }
    bool Over(float x0, float y0, float x1, float y1) const {
        // Clipping is off because the picture lies on the foreground list, outside the current
        // window's clip rectangle.
        return IsMouseHoveringRect(At(x0, y0), At(x1, y1), false);
    }
};

ImU32 Mix(u32 a, u32 b, float k, const Look& look) {
    const auto channel = [&](int shift) {
        const float x = static_cast<float>((a >> shift) & 0xFF);
        const float y = static_cast<float>((b >> shift) & 0xFF);
        // Each channel is blended on its own and rounded by the added half: from 0x3C (60) to 0xF4
        // (244) at k = 0.5 gives 152. The result passes through C and so fades with the window.
        return static_cast<u32>(x + (y - x) * std::clamp(k, 0.0f, 1.0f) + 0.5f) << shift;
    };
    return look.C(channel(0) | channel(8) | channel(16));
}

/// A value kept in the window's state storage moving toward its target.
float Follow(ImGuiID key, float target, float rate) {
    ImGuiStorage* storage = GetStateStorage();
    // A key seen for the first time starts at its target, so nothing animates on first sight. The
    // pointer is valid only until another entry is added to the storage, hence it is used at once
    // and not kept.
    float* v = storage->GetFloatRef(key, target);
    *v += (target - *v) * std::min(GetIO().DeltaTime * rate, 1.0f);
    return *v;
}

ImGuiID RowKey(const Row& row, u32 tag) {
    // The tag separates several animations of one row; two uses with the same tag would overwrite
    // each other's value.
    return ImHashStr(row.key) ^ tag;
}

/// Text with four glow copies around it.
void Glowing(const Look& look, float x, float y, float size, u32 rgb, float glow_fraction,
             const char* text) {
    // The copies sit 4 percent of the text height away, but at least one pixel: size 34 at scale 1
    // gives 1.36 pixels, size 20 would give 0.8 and is raised to 1.
    const float d = std::max(size * look.s * 0.04f, 1.0f);
    const ImVec2 p = look.At(x, y);
    for (const ImVec2 o : {ImVec2{-d, 0}, ImVec2{d, 0}, ImVec2{0, -d}, ImVec2{0, d}}) {
        look.dl->AddText(look.font, size * look.s, {p.x + o.x, p.y + o.y},
                         look.C(rgb, 255.0f * glow_fraction), text);
    }
    // The full-strength text goes last, so that it covers the glow.
    look.dl->AddText(look.font, size * look.s, p, look.C(rgb), text);
}

// One drifting spark: position in design units, upward speed in units per second, phase in radians
// so that the sparks do not sway and flicker in step.
struct Ember {
    float x, y, speed, radius, phase;
};
std::array<Ember, 48> MakeEmbers() {
    std::array<Ember, 48> out{};
    // The remainders scatter the sparks without a random source, so each start looks the same:
    // spark 0 begins at (83, 47), spark 1 at (700, 378). Speeds lie between 21 and 62, radii
    // between 1.2 and 3.8.
    for (size_t i = 0; i < out.size(); ++i) {
        const float f = static_cast<float>(i);
        out[i] = {std::fmod(f * 617.0f + 83.0f, 1920.0f), std::fmod(f * 331.0f + 47.0f, 1080.0f),
                  21.0f + std::fmod(f * 7.3f, 41.0f), 1.2f + std::fmod(f * 0.37f, 2.6f),
                  std::fmod(f * 1.91f, 6.3f)};
    }
    return out;
}

// Ring of the last 120 frame times in milliseconds, filled by DrawWindow and therefore only while
// the window is open. Slots not yet written are zero and draw as a flat line.
std::array<float, 120> frame_times{};
// The next slot to write, which after each write is also the oldest sample.
size_t frame_slot = 0;

bool IsSwitch(const Row& row) {
    // The order of the two values matters: SwitchControl treats choice 1 as on.
    return row.values.size() == 2 && row.values[0] == "false" && row.values[1] == "true";
}

bool WaitsForRestart(const Row& row) {
    // Compares with the choice at the start, so setting a row back to it removes the notice. Rows
    // without a value list do not take part.
    return !row.values.empty() && !row.live && row.choice != row.start_choice;
}

void DrawArrow(const Look& look, float cy, bool selected, float left, float right,
               bool points_left, bool hovered) {
    const ImVec2 c = look.At((left + right) / 2.0f, cy);
    look.dl->AddCircleFilled(c, (hovered ? 15.0f : 13.0f) * look.s,
                             hovered ? look.C(Amber) : look.C(0xFFFFFF, 18));
    const float f = 4.5f * look.s;
    // The sign mirrors the triangle: its tip lies 4.5 units from the centre on the pointing side,
    // its base 3.15 units on the other.
    const float dir = points_left ? -1.0f : 1.0f;
    look.dl->AddTriangleFilled({c.x + dir * f, c.y}, {c.x - dir * 0.7f * f, c.y - 1.2f * f},
                               {c.x - dir * 0.7f * f, c.y + 1.2f * f},
                               look.C(hovered ? 0x120E0E : selected ? 0xF4F0F0 : 0xA09896));
}

void SensitivityControl(const Look& look, s32 index, float y, float cy, bool row_hovered,
                        bool selected) {
    constexpr float Left = 934.0f, Width = 110.0f;
    const float now = Input::GetMouseState().sensitivity.load();
    // The track is logarithmic because the range of 0.25 to 100 spans a factor of 400. A
    // sensitivity of 5 gives log(20) / log(400) = 0.5, the middle; a zero would give minus
    // infinity and is clamped to the left end.
    float p = std::clamp(std::log(4.0f * now) / std::log(400.0f), 0.0f, 1.0f);
    // The grab area reaches 12 units past the track on both sides, so the knob can still be caught
    // at its ends.
    if (row_hovered && look.Over(922, y, 1056, y + 66) && IsMouseClicked(ImGuiMouseButton_Left)) {
        slider_drag = true;
        selected_row = index;
    }
    // Once started, a drag goes on wherever the pointer moves, until the button is up; the row
    // need not be hovered any more.
    if (slider_drag) {
        const float mouse_x = (GetIO().MousePos.x - look.origin.x) / look.s;
        p = std::clamp((mouse_x - Left) / Width, 0.0f, 1.0f);
        const bool released = !IsMouseDown(ImGuiMouseButton_Left);
        // The inverse of the formula above: p = 0.5 gives 20 * 0.25 = 5. The value is applied on
        // each frame of the drag, with the last argument true just on the frame of release.
        Input::SetVantorMouseSensitivity(std::pow(400.0f, p) * 0.25f, released);
        if (released) {
            slider_drag = false;
        }
    }
    look.dl->AddRectFilled(look.At(Left, cy - 4), look.At(Left + Width, cy + 4),
                           look.C(0x463E3C), 4.0f * look.s);
    look.dl->AddRectFilledMultiColor(look.At(Left, cy - 4), look.At(Left + p * Width, cy + 4),
                                     look.C(Orange), look.C(Amber), look.C(Amber),
                                     look.C(Orange));
    look.dl->AddCircleFilled(look.At(Left + p * Width, cy), 13.0f * look.s,
                             look.C(Amber, 0.25f * 255.0f));
    look.dl->AddCircleFilled(look.At(Left + p * Width, cy), 9.0f * look.s, look.C(0xF4F0F0));
    const std::string value = fmt::format("{:.2f}", now);
    const ImVec2 m = look.Measure(26, value.c_str());
    look.Text(1140 - m.x, cy - m.y / 2, 26, look.C(selected ? 0xF4F0F0 : 0xA09896),
              value.c_str());
}

void SwitchControl(const Look& look, Row& row, s32 index, float cy, bool row_hovered,
                   bool selected) {
    const bool on = row.choice == 1;
    // Moves from 0 to 1 as the switch turns on and drives both the track colour and the knob, so
    // the two stay in step.
    const float k = Follow(RowKey(row, 0x5717), on ? 1.0f : 0.0f, 18.0f);
    const ImVec2 a = look.At(1066, cy - 17), b = look.At(1140, cy + 17);
    look.dl->AddRectFilled(a, b, Mix(0x463E3C, Amber, k, look), 17.0f * look.s);
    if (selected) {
        look.dl->AddRect(a, b, look.C(LightAmber, 0.8f * 255.0f), 17.0f * look.s, 0, 1.5f);
    }
    // The knob's centre runs from 1083 to 1123, which is the track's 1066 to 1140 less its end
    // radius of 17 on each side.
    look.dl->AddCircleFilled(look.At(1083 + k * 40, cy), 17.0f * 0.78f * look.s,
                             look.C(0xF4F0F0));
    const char* word = on ? "On" : "Off";
    const ImVec2 m = look.Measure(24, word);
    // Right-aligned to end 16 units before the track, so that \"On\" and \"Off\" leave the same
    // gap.
    look.Text(1066 - 16 - m.x, cy - m.y / 2, 24, look.C(on ? LightAmber : 0xA09896), word);
    // The whole row is the target, not just the switch.
    if (row_hovered && IsMouseClicked(ImGuiMouseButton_Left)) {
        selected_row = index;
        row.Step(1);
    } else if (row_hovered && IsMouseClicked(ImGuiMouseButton_Right)) {
        selected_row = index;
        row.Step(-1);
    }
}

void ChoiceControl(const Look& look, Row& row, s32 index, float y, float cy, bool row_hovered,
                   bool selected) {
    constexpr float R = 1140.0f;
    std::vector<float> widths;
    float total = 0.0f;
    for (const std::string& label : row.labels) {
        // Each label gets 16 units of padding on both sides; the sum decides which of the two
        // layouts is used.
        widths.push_back(look.Measure(22, label.c_str()).x + 32.0f);
        total += widths.back();
    }
    // The labels must not be empty, or the upper bound would be -1 and the clamp undefined;
    // DrawRows checks this before the call. The clamp keeps the indexing below in range.
    const s32 choice = std::clamp(row.choice, 0, static_cast<s32>(row.labels.size()) - 1);
    // Short lists show all choices side by side: three labels 40 units wide make 3 * 72 = 216 and
    // still fit. Anything wider gets the arrow selector.
    if (total <= 216.0f) {
        const float left = R - total;
        const ImVec2 a = look.At(left, cy - 20), b = look.At(R, cy + 20);
        look.dl->AddRectFilled(a, b, look.C(0x000000, 120), 20.0f * look.s);
        look.dl->AddRect(a, b, look.C(0xFFFFFF, 30), 20.0f * look.s, 0, std::max(look.s, 1.0f));
        float offset = 0.0f;
        // The highlight starts after the labels before the choice: widths of 60, 70 and 80 with
        // choice 2 give an offset of 130.
        for (s32 j = 0; j < choice; ++j) {
            offset += widths[j];
        }
        const float h = Follow(RowKey(row, 0x5E6), offset, 20.0f);
        // The width is animated apart from the position, since the labels differ in length and the
        // highlight has to stretch while it slides.
        const float g = Follow(RowKey(row, 0x5E7), widths[choice], 20.0f);
        look.dl->AddRectFilled(look.At(left + h + 3, cy - 17), look.At(left + h + g - 3, cy + 17),
                               look.C(selected ? Amber : 0x1E92BE), 20.0f * look.s);
        float x = left;
        // The loop just notes which label was clicked; the change is made after all labels are
        // painted.
        s32 clicked = -1;
        for (size_t j = 0; j < widths.size(); ++j) {
            const bool under = row_hovered && look.Over(x, cy - 20, x + widths[j], cy + 20);
            const ImVec2 m = look.Measure(22, row.labels[j].c_str());
            const u32 colour = static_cast<s32>(j) == choice ? 0x120E0E
                               : under                      ? 0xF4F0F0
                                                            : 0xA09896;
            look.Text(x + (widths[j] - m.x) / 2, cy - m.y / 2, 22, look.C(colour),
                      row.labels[j].c_str());
            if (under && IsMouseClicked(ImGuiMouseButton_Left)) {
                clicked = static_cast<s32>(j);
            }
            x += widths[j];
        }
        const bool over_bar = look.Over(left, cy - 20, R, cy + 20);
        if (clicked >= 0) {
            selected_row = index;
            if (clicked != row.choice) {
                // Step takes a distance, so a direct pick passes the difference: from choice 0 to
                // label 2 it is Step(2).
                row.Step(clicked - row.choice);
            }
        } else if (row_hovered && !over_bar && IsMouseClicked(ImGuiMouseButton_Left)) {
            selected_row = index;
            row.Step(1);
        } else if (row_hovered && IsMouseClicked(ImGuiMouseButton_Right)) {
            selected_row = index;
            row.Step(-1);
        }
        return;
    }
    // Arrow selector.
    const bool over_left = look.Over(984, y, 1028, y + 66);
    // The hit boxes are 44 by 66 units, larger than the painted circles. This one affects the
    // hover look alone; the click code below works from the pointer's position.
    const bool over_right = look.Over(1096, y, 1140, y + 66);
    DrawArrow(look, cy, selected, 984, 1028, true, over_left);
    DrawArrow(look, cy, selected, 1096, 1140, false, over_right);
    const char* label = row.labels[choice].c_str();
    const ImVec2 m = look.Measure(26, label);
    look.Text(1062 - m.x / 2, cy - m.y / 2, 26, look.C(selected ? 0xF4F0F0 : 0xCEC8C8), label);
    const float n = static_cast<float>(row.values.size());
    for (size_t j = 0; j < row.values.size(); ++j) {
        // The dots stand 12 units apart, centred on 1062: four values give 1044, 1056, 1068 and
        // 1080.
        const float x = 1062.0f + (static_cast<float>(j) - (n - 1) / 2.0f) * 12.0f;
        const bool current = static_cast<s32>(j) == choice;
        look.dl->AddCircleFilled(look.At(x, cy + 20), (current ? 3.0f : 2.0f) * look.s,
                                 current ? look.P(0xFF18B6F4) : look.P(0x32FFFFFF));
    }
    if (row_hovered && IsMouseClicked(ImGuiMouseButton_Left)) {
        selected_row = index;
        const float mouse_x = (GetIO().MousePos.x - look.origin.x) / look.s;
        // Left of the arrows, over the row's name, a click steps forward. Between the arrows the
        // half decides: 1040 steps back, 1100 steps forward, and so does anything right of the
        // second arrow.
        if (over_left) {
            row.Step(-1);
        } else if (mouse_x < 984.0f) {
            row.Step(1);
        } else {
            row.Step(mouse_x < 1062.0f ? -1 : 1);
        }
    } else if (row_hovered && IsMouseClicked(ImGuiMouseButton_Right)) {
        selected_row = index;
        row.Step(-1);
    }
}

/// The rows of the current page; true when any row of the table waits for a restart.
bool DrawRows(const Look& look) {
    bool restart = false;
    // Looks at the whole table and not just the shown page, because the footer's notice has to
    // stay when the player changes tabs.
    for (const Row& row : rows) {
        restart = restart || WaitsForRestart(row);
    }
    const std::vector<s32> page = PageRows();
    // A page without rows explains itself in text; the restart result is still returned for
    // changes made on other pages.
    if (page.empty()) {
        static constexpr const char* Lines[] = {
            "NVIDIA DLSS needs a GeForce RTX graphics card, and AMD FSR its",
            "amd_fidelityfx_*_vk.dll files next to the game. This PC renders with",
            "Render Resolution and AMD FSR 1 instead (Graphics tab)."};
        for (int j = 0; j < 3; ++j) {
            look.Text(160, 300 + look.slide + 38.0f * j, 26, look.C(0xF4F0F0, 0.85f * 255.0f),
                      Lines[j]);
        }
        return restart;
    }
    // Hovering selects a row only while the mouse moves. Otherwise a resting pointer would take
    // the selection back on each frame and the keys could not move it.
    const bool moved = GetIO().MouseDelta.x != 0.0f || GetIO().MouseDelta.y != 0.0f;
    // Rows are 66 units high at a step of 72 and nothing scrolls. The panel ends at 930, so eight
    // rows fit: the eighth ends at 860, a ninth would end at 932.
    float y = 290.0f + look.slide;
    for (const s32 index : page) {
        if (index < 0 || index >= static_cast<s32>(rows.size())) {
            continue;
        }
        Row& row = rows[static_cast<size_t>(index)];
        const float cy = y + 33.0f;
        const bool hovered = look.Over(136, y, 1164, y + 66);
        // During a slider drag the pointer may cross other rows, which must not take the
        // selection.
        if (hovered && moved && !slider_drag) {
            selected_row = index;
        }
        const bool selected = selected_row == index;
        // Highlight strength from 0 to 1. A row that loses the selection fades out and gets its
        // separator line back once this has nearly reached zero.
        const float a = Follow(RowKey(row, 0x51), selected ? 1.0f : 0.0f, 20.0f);
        if (a <= 0.01f) {
            look.dl->AddLine(look.At(152, y + 69), look.At(1148, y + 69), look.C(0xFFFFFF, 14),
                             std::max(look.s, 1.0f));
        } else {
            look.dl->AddRectFilled(look.At(136, y), look.At(1164, y + 66),
                                   look.C(0xFFFFFF, a * 16.0f), 8.0f * look.s);
            look.dl->AddRectFilledMultiColor(look.At(136, y), look.At(556, y + 66),
                                             look.C(Amber, 0.16f * a * 255.0f), look.C(Amber, 0),
                                             look.C(Amber, 0), look.C(Amber, 0.16f * a * 255.0f));
            // The marker grows from the row's middle, up to 50 units high at full strength.
            look.dl->AddRectFilled(look.At(136, cy - a * 25), look.At(140, cy + a * 25),
                                   look.C(Amber), 2.0f * look.s);
        }
        look.Text(166, cy - 14, 28, Mix(0xDCD6D6, LightAmber, a, look), row.label);
        const float badge_x = 166 + look.Measure(28, row.label).x + 14;
        // A pending restart takes precedence and shows on unselected rows as well; the LIVE badge
        // appears on the selected row alone.
        if (WaitsForRestart(row)) {
            DrawBadge(look.dl, look.font, look.At(badge_x, cy - 11), "RESTART", look.C(Orange),
                      look.s);
        } else if (selected && !row.values.empty() && row.live) {
            DrawBadge(look.dl, look.font, look.At(badge_x, cy - 11), "LIVE", look.C(Green),
                      look.s);
        }
        // The key is tested first, so the slider row is picked whatever lists it carries. The last
        // branch needs labels, which ChoiceControl relies on; a row that matches none is drawn
        // without a control.
        if (std::string_view{row.key} == SensitivityKey) {
            SensitivityControl(look, index, y, cy, hovered, selected);
        } else if (IsSwitch(row)) {
            SwitchControl(look, row, index, cy, hovered, selected);
        } else if (!row.labels.empty()) {
            ChoiceControl(look, row, index, y, cy, hovered, selected);
        }
        // Reached only by rows that were drawn, so an index skipped above leaves no gap.
        y += 72.0f;
    }
    return restart;
}

std::string UpscalerStatus() {
    using namespace Render::Vk;
    const UpscalerState& state = GetUpscalerState();
    // All three conditions must hold before the sizes are shown: upscalers permitted, one of them
    // ready, and upscaling in effect.
    if (UpscalersAllowed() && state.AnyReady() && state.InEffect()) {
        const bool fsr3 = state.fsr3_active.load();
        const char* name = fsr3 ? "AMD FSR" : "DLSS";
        std::string mode;
        for (const Row& row : rows) {
            // The mode's name comes from the settings row of the active upscaler. If the table has
            // no such row, the name stays empty and the sizes are still printed.
            if (std::string_view{row.key} == (fsr3 ? "fsr3" : "dlss") && !row.labels.empty()) {
                mode = row.labels[std::clamp<size_t>(row.choice, 0, row.labels.size() - 1)];
                break;
            }
        }
        const UpscaleExchange& ex = GetUpscaleExchange();
        // Width and height are packed into one atomic so that they are read as a pair: the width
        // in the high 32 bits, the height in the low ones.
        const u64 extent = ex.display_extent.load();
        std::string text = fmt::format("{} {}  {}x{} > {}x{}", name, mode, ex.render_width.load(),
                                       ex.render_height.load(), extent >> 32,
                                       extent & 0xFFFFFFFFu);
        const int factor = FrameGenFactor.load();
        if (factor > 1) {
            text += fmt::format("  /  Frame Gen {}x", factor);
        }
        return text;
    }
    const auto unsupported = Common::GetEnvSwitch("VANTOR_DLSS_UNSUPPORTED");
    if (unsupported && unsupported->starts_with('1')) {
        return "Native render  /  AMD FSR available";
    }
    return "DLSS off  /  the game's own anti-aliasing";
}

void SidePanel(const Look& look) {
    // This panel slides 1.4 times as far as the rows, 50.4 units against 36 at the start, so it
    // appears to come from further away.
    const float y_off = 1.4f * look.slide;
    DrawSettingsPanel(look.dl, look.At(1220, 270 + y_off), look.At(1800, 930 + y_off), look.s);
    // The page is compared too, so a selection left over from another page does not show its help
    // here.
    if (selected_row >= 0 && selected_row < static_cast<s32>(rows.size()) &&
        rows[static_cast<size_t>(selected_row)].page == current_page) {
        const Row& row = rows[static_cast<size_t>(selected_row)];
        Glowing(look, 1252, 296 + y_off, 34, LightAmber, 0.075f, row.label);
        // The wrap width of 516 units is the panel's inner width, from 1252 to 1768.
        look.dl->AddText(look.font, 22.0f * look.s, look.At(1252, 348 + y_off), look.C(0xE2DCDC),
                         row.help, nullptr, 516.0f * look.s);
        // Rows without a value list, such as a slider, count as immediate.
        const bool at_once = row.values.empty() || row.live;
        look.Text(1252, 600 + y_off, 18, look.C(at_once ? Green : Orange),
                  at_once ? "Takes effect at once" : "Takes effect at the next start");
    }
    look.dl->AddLine(look.At(1252, 640 + y_off), look.At(1768, 640 + y_off),
                     look.C(0xFFFFFF, 30), std::max(look.s, 1.0f));
    look.Text(1252, 654 + y_off, 18, look.C(0xA09896), "RIGHT NOW");
    const float rate = GetIO().Framerate;
    const int factor = std::max(Render::Vk::FrameGenFactor.load(), 1);
    // ImGui counts the frames it draws, so the rate is multiplied by the frame generation factor:
    // 60 at factor 2 shows 120, while the milliseconds beside it stay at 16.7.
    const std::string fps = fmt::format("{:.0f}", rate * static_cast<float>(factor));
    Glowing(look, 1252, 676 + y_off, 64, 0xF4F0F0, 1.0f / 16.0f, fps.c_str());
    // The lower bound of 1 avoids a division by zero before a rate has been measured.
    const std::string ms = fmt::format("FPS   {:.1f} ms", 1000.0f / std::max(rate, 1.0f));
    look.Text(1252 + look.Measure(64, fps.c_str()).x + 10, 712 + y_off, 22, look.C(0xA09896),
              ms.c_str());

    const float top = 756 + y_off, bottom = 830 + y_off;
    std::array<ImVec2, 120> points;
    for (size_t i = 0; i < points.size(); ++i) {
        // frame_slot has already moved past the newest sample, so counting from it runs from the
        // oldest on the left to the newest on the right.
        const float value = frame_times[(frame_slot + i) % frame_times.size()];
        // 120 points leave 119 gaps across the 516 units. Heights are a share of 33.3 ms, and
        // longer frames are cut off at the top.
        points[i] = look.At(1252.0f + static_cast<float>(i) * 516.0f / 119.0f,
                            bottom - std::clamp(value / 33.3f, 0.0f, 1.0f) * (bottom - top));
    }
    const float base = look.At(0, bottom).y;
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        // The area under the curve is filled strip by strip, because as one polygon it would not
        // be convex.
        look.dl->AddQuadFilled(points[i], points[i + 1], {points[i + 1].x, base},
                               {points[i].x, base}, look.C(Amber, 0.1f * 255.0f));
    }
    // The factor is 16.7 / 33.3, so the line lies where a frame of 16.7 ms reaches.
    const float mid = bottom - 0.5015015f * (bottom - top);
    look.dl->AddLine(look.At(1252, mid), look.At(1768, mid), look.C(0xFFFFFF, 40),
                     std::max(look.s, 1.0f));
    look.dl->AddPolyline(points.data(), static_cast<int>(points.size()), look.C(LightAmber), 0,
                         std::max(2.0f * look.s, 1.5f));
    // UpscalerStatus walks the table, so this has to stay inside the lock that DrawWindow holds
    // around this function.
    look.Text(1252, 846 + y_off, 20, look.C(0xD8D2D2), UpscalerStatus().c_str());
}

void Footer(const Look& look, bool restart) {
    const ImVec2 a = look.At(120, 962), b = look.At(1800, 1012);
    look.dl->AddRectFilledMultiColor(a, b, look.C(0x0A0808, 200), look.C(0x0A0808, 120),
                                     look.C(0x0A0808, 120), look.C(0x0A0808, 200));
    look.dl->AddRectFilled(a, look.At(123, 1012), look.C(Amber));
    static constexpr std::pair<const char*, const char*> Chips[] = {
        {"W/S", "Select"}, {"A/D", "Change"}, {"TAB", "Category"}, {"CLICK", "Pick"},
        {"ESC", "Back"}};
    float x = 140.0f;
    const float top = 974.0f;
    for (const auto& [key, word] : Chips) {
        const ImVec2 km = look.Measure(16, key);
        // Boxes and words are placed by their measured widths, so a changed text moves the chips
        // after it without new coordinates.
        const float box_right = x + km.x + 14.0f;
        look.dl->AddRect(look.At(x, top), look.At(box_right, top + 24), 0xCCEEEEEE,
                         3.0f * look.s, 0, std::max(look.s, 1.0f));
        look.dl->AddText(look.font, 16.0f * look.s, look.At(x + 7, top + (24 - km.y) / 2),
                         0xFFEEEEEE, key);
        look.dl->AddText(look.font, 20.0f * look.s, look.At(box_right + 8, top + 2), 0xFF969696,
                         word);
        const float word_end = box_right + 8 + look.Measure(20, word).x;
        // The ESC hint doubles as a close button for the mouse. The rest of this frame is still
        // painted after the close.
        if (std::string_view{key} == "ESC" && look.Over(x, 970, word_end + 28, 1004) &&
            IsMouseClicked(ImGuiMouseButton_Left)) {
            CloseWindow();
        }
        x = word_end + 28.0f;
    }
    if (restart) {
        constexpr const char* Notice = "Some changes take effect the next time the game starts";
        const ImVec2 m = look.Measure(20, Notice);
        // The alpha swings between 0.2 and 1.0 of full, about once every 1.6 seconds.
        look.Text(1800 - 20 - m.x, 974 + 2, 20,
                  look.C(Orange, (0.6f + 0.4f * std::sin(4.0f * open_time)) * 255.0f), Notice);
    }
}

} // namespace

void DrawSettingsPanel(ImDrawList* dl, ImVec2 min, ImVec2 max, float s) {
    // The fade is taken from the window's shared state, so colours here need no scaling by the
    // caller. Corners are in pixels, and s scales radii and line widths to match.
    const float t = open_anim;
    const auto alpha = [t](float a) { return static_cast<u32>(std::clamp(a * t, 0.0f, 255.0f)); };
    // Five overlapping layers make a soft shadow: each reaches 5 units further, so the darkness
    // adds up close to the panel. All are moved 6 units down, and the body painted afterwards
    // covers their middle.
    for (int k = 1; k <= 5; ++k) {
        const float grow = 5.0f * k * s;
        dl->AddRectFilled({min.x - grow, min.y - grow + 6.0f * s},
                          {max.x + grow, max.y + grow + 6.0f * s}, alpha(22) << 24,
                          (12.0f + 5.0f * k) * s);
    }
    dl->AddRectFilled(min, max, 0x161010u | (alpha(214) << 24), 12.0f * s);
    // The sheen fades to nothing 120 units below the top edge.
    dl->AddRectFilledMultiColor(min, {max.x, min.y + 120.0f * s}, 0xFFFFFFu | (alpha(14) << 24),
                                0xFFFFFFu | (alpha(14) << 24), 0x00FFFFFFu, 0x00FFFFFFu);
    dl->AddRect(min, max, 0xFFFFFFu | (alpha(30) << 24), 12.0f * s, 0, std::max(s, 1.0f));
    // The highlight is inset by the corner radius of 12, so it does not stick out past the rounded
    // corners.
    dl->AddLine({min.x + 12.0f * s, min.y + 0.5f}, {max.x - 12.0f * s, min.y + 0.5f},
                0xFFFFFFu | (alpha(60) << 24), std::max(s, 1.0f));
}

void DrawBadge(ImDrawList* dl, ImFont* font, ImVec2 pos, const char* text, ImU32 colour,
               float s) {
    // The box follows the text: 7 units of padding at the sides, 3 above and below. The position
    // is in pixels, not design units.
    const ImVec2 m = font->CalcTextSizeA(15.0f * s, FLT_MAX, 0.0f, text);
    const ImVec2 end{pos.x + m.x + 14.0f * s, pos.y + m.y + 6.0f * s};
    // The fade travels in the colour's alpha. Fill and border take their shares of it: with alpha
    // 128 the fill's 0.16 comes to 20 of 255.
    const float t = static_cast<float>(colour >> 24) / 255.0f;
    const auto with = [&](float a) {
        return (colour & 0x00FFFFFFu) | (static_cast<u32>(std::clamp(a * t, 0.0f, 255.0f)) << 24);
    };
    dl->AddRectFilled(pos, end, with(0.16f * 255.0f), 4.0f * s);
    dl->AddRect(pos, end, with(0.7f * 255.0f), 4.0f * s, 0, std::max(s, 1.0f));
    dl->AddText(font, 15.0f * s, {pos.x + 7.0f * s, pos.y + 3.0f * s}, colour, text);
}

void DrawWindow(const ImGuiViewport* viewport) {
    // Kept between calls, so the sparks go on from where they were when the window is opened
    // again.
    static std::array<Ember, 48> embers = MakeEmbers();
    const ImGuiIO& io = GetIO();
    const float dt = io.DeltaTime;
    open_time += dt;
    // The fade takes 0.22 seconds, about 14 frames at 60 per second, and then stays at 1.
    // OpenWindow sets it back to 0.
    open_anim = std::min(open_anim + dt / 0.22f, 1.0f);
    // Stored before the side panel is drawn, so the graph includes this frame.
    frame_times[frame_slot] = dt * 1000.0f;
    frame_slot = (frame_slot + 1) % frame_times.size();

    Look look;
    look.t = open_anim;
    // A cubic ease-out, fast at first: at half the fade it is 0.875 and just 4.5 of the 36 units
    // of slide are left.
    const float ease = 1.0f - std::pow(1.0f - look.t, 3.0f);
    look.slide = (1.0f - ease) * 36.0f;
    // The same fit as DesignSpace, so the button and the window share one coordinate system.
    look.s = std::min(viewport->Size.x / 1920.0f, viewport->Size.y / 1080.0f);
    look.origin = {viewport->Pos.x + (viewport->Size.x - 1920.0f * look.s) / 2.0f,
                   viewport->Pos.y + (viewport->Size.y - 1080.0f * look.s) / 2.0f};
    look.dl = GetForegroundDrawList();
    look.font = Core::overlay_font != nullptr ? Core::overlay_font
                : io.FontDefault != nullptr   ? io.FontDefault
                                              : GetFont();
    ImDrawList* dl = look.dl;
    const ImVec2 v0 = viewport->Pos;
    const ImVec2 v1{v0.x + viewport->Size.x, v0.y + viewport->Size.y};
    const float mid = (v0.y + v1.y) / 2.0f;

    dl->AddRectFilled(v0, v1, look.C(0x080404, 170));
    // A gradient rectangle has colours at its corners alone, so a shade that is darkest at the top
    // and bottom needs two halves. Both use the same alpha at the middle, which hides the seam.
    dl->AddRectFilledMultiColor(v0, {v1.x, mid}, look.C(0, 0.8f * 215), look.C(0, 0.8f * 215),
                                look.C(0, 0.8f * 130), look.C(0, 0.8f * 130));
    dl->AddRectFilledMultiColor({v0.x, mid}, v1, look.C(0, 0.8f * 130), look.C(0, 0.8f * 130),
                                look.C(0, 0.8f * 215), look.C(0, 0.8f * 215));
    dl->AddRectFilledMultiColor(v0, v1, look.C(Amber, 0.1f * 255), look.C(Amber, 0),
                                look.C(Amber, 0), look.C(Amber, 0.02f * 255));

    for (Ember& e : embers) {
        e.y -= e.speed * dt;
        e.x += std::sin(0.8f * open_time + e.phase) * 8.0f * dt;
        // A spark leaving the top comes back below the lower edge; both limits lie outside the
        // 1080 units, so the jump is not seen inside the design space.
        if (e.y < -10.0f) {
            e.y = 1090.0f;
        }
        const float w = 0.45f + 0.55f * std::sin(3.0f * e.phase + 3.0f * open_time);
        // Sparks fade as they rise: full at the bottom, half at 540, gone at the top.
        const float h = std::clamp(e.y / 1080.0f, 0.0f, 1.0f);
        const ImU32 mix = Mix(0x2870FF, 0x5CD6FF, 0.5f + 0.5f * std::sin(e.phase), look);
        const auto with = [&](float a) {
            // Replaces the alpha that Mix set, which is why the fade-in is multiplied in by the
            // callers below. The flicker factor can fall to -0.1, and the clamp turns that into
            // zero.
            return (mix & 0x00FFFFFFu) | (static_cast<u32>(std::clamp(a, 0.0f, 1.0f) * 255.0f)
                                          << 24);
        };
        dl->AddCircleFilled(look.At(e.x, e.y), 2.4f * e.radius * look.s,
                            with(h * w * 0.06f * look.t));
        dl->AddCircleFilled(look.At(e.x, e.y), e.radius * look.s, with(h * 0.55f * w * look.t));
    }

    // The header travels half as far as the panel, 18 units at the start.
    const float hy = look.slide / 2.0f;
    look.Text(122, 70 + hy, 20, look.C(0xA09896), "VANTOR EMBERLIN  /  PC");
    {
        const float d = std::max(78.0f * look.s * 0.04f, 1.0f);
        const ImVec2 p = look.At(118, 92 + hy);
        for (const ImVec2 o : {ImVec2{-d, 0}, ImVec2{d, 0}, ImVec2{0, -d}, ImVec2{0, d}}) {
            dl->AddText(look.font, 78.0f * look.s, {p.x + o.x, p.y + o.y},
                        look.C(Amber, 255.0f / 8.0f), "SETTINGS");
        }
        dl->AddText(look.font, 78.0f * look.s, p, look.C(Amber), "SETTINGS");
    }
    // The underline grows to its 560 units with the same easing and fades out to the right.
    dl->AddRectFilledMultiColor(look.At(122, 178 + hy), look.At(122 + 560 * ease, 182 + hy),
                                look.C(Amber), look.C(Amber, 0), look.C(Amber, 0), look.C(Amber));

    float x = 122.0f;
    float bar_target_x = x, bar_target_w = 0.0f;
    for (s32 page = 0; page < 4; ++page) {
        const char* title = TabTitles[page];
        const float w = look.Measure(26, title).x;
        const bool over = look.Over(x - 14, 196, x + w + 14, 244);
        if (over && IsMouseClicked(ImGuiMouseButton_Left)) {
            // SelectPage locks the table itself, and this loop runs before the lock below is
            // taken. The highlight and the bar target that follow already use the new page.
            SelectPage(page);
        }
        const float k = Follow(ImHashStr(title), page == current_page ? 1.0f : 0.0f, 16.0f);
        if (k > 0.01f) {
            dl->AddRectFilled(look.At(x - 14, 196), look.At(x + w + 14, 244),
                              look.C(Amber, 0.1f * k * 255.0f), 6.0f * look.s);
        }
        look.Text(x, 206, 26, Mix(over ? 0xD8D2D2 : 0xA09896, 0xF4F0F0, k, look), title);
        if (page == current_page) {
            bar_target_x = x;
            bar_target_w = w;
        }
        x += w + 52.0f;
    }
    // Position and width follow separately, because the bar has to change its length while it
    // slides between tabs. On first use it starts in place.
    const float bar_x = Follow(ImHashStr("##tab_bar_x"), bar_target_x, 18.0f);
    const float bar_w = Follow(ImHashStr("##tab_bar_w"), bar_target_w, 18.0f);
    dl->AddRectFilled(look.At(bar_x, 240), look.At(bar_x + bar_w, 244), look.C(Amber),
                      2.0f * look.s);
    dl->AddRectFilled(look.At(bar_x - 6, 238), look.At(bar_x + bar_w + 6, 246),
                      look.C(Amber, 0.18f * 255.0f), 4.0f * look.s);
    dl->AddLine(look.At(122, 246), look.At(1180, 246), look.C(0xFFFFFF, 26),
                std::max(look.s, 1.0f));

    // Painted before the rows, since later entries in the draw list cover earlier ones.
    DrawSettingsPanel(dl, look.At(120, 270 + look.slide), look.At(1180, 930 + look.slide),
                      look.s);
    bool restart = false;
    {
        // One lock covers both calls, because the rows are read and stepped in the first and read
        // again in the second; the table must not be rebuilt in between.
        std::scoped_lock lock{TableMutex()};
        restart = DrawRows(look);
        SidePanel(look);
    }
    // Drawn after the lock is released; it needs just the result of DrawRows and not the table.
    Footer(look, restart);
}

} // namespace ImGui::PcSettings
