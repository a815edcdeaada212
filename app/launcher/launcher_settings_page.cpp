// The launcher's settings pages (tabs 1 to 5): each visible row of the page with its caption
// and explanation on the left and its editor on the right, a strip of segments, a switch or a
// slider. Every edit goes at once into the launcher's settings lines through the row rules.
#include "app/game_folder.h"
#include "app/launcher/ini_editor.h"
#include "app/launcher/launcher_context.h"
#include "app/launcher/launcher_rows.h"
#include "common/path_util.h"
#include "common/string_util.h"
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <vector>

namespace App::Launcher {

namespace {

// A tab number, which counts from 1: this is the page at index 4 of ctx.pages. It has to follow if
// the order of the pages changes.
constexpr int AdvancedTab = 5;

/// Moves the stored animation value toward the target by the fraction min(k * dt, 1).
float Animate(ImGuiID id, float target, float k, float dt) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // An id seen for the first time reads as the target itself, so a control appears at rest and
    // does not slide in from zero.
    float value = storage->GetFloat(id, target);
    // The cap at 1 keeps a long frame from overshooting: with k = 16, a 0.016 s frame covers 0.256
    // of the gap, while a 0.1 s frame would give 1.6 and lands on the target.
    value += (target - value) * std::min(k * dt, 1.0f);
    storage->SetFloat(id, value);
    return value;
}

const char* HelpOf(const LauncherContext& ctx, const LauncherRow& row) {
    if (std::string_view{row.key} == "dlss") {
        // Missing files are reported before a missing card, so with both absent the player reads
        // about the files.
        if (!ctx.dlssFiles) {
            return "NVIDIA's DLLs aren't in the dlss folder next to the game.";
        }
        if (!ctx.rtxCard) {
            return "Needs an NVIDIA RTX graphics card. FSR scales the picture to the window "
                   "here.";
        }
    }
    return row.help;
}

/// The value as a decimal number; 0 for text that is not one.
float ReadNumber(std::string_view text) {
    // std::from_chars does not skip leading blanks, so they are removed first.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return 0.0f;
    }
    text.remove_prefix(first);
    float value = 0.0f;
    // Always takes a point as the decimal sign, whatever the locale, and stops at the first
    // character that does not fit: "0.50 x" reads as 0.5. A number too large for a float is an
    // error and gives 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} ? value : 0.0f;
}

/// The strip of segments; returns its bottom edge.
float DrawChoice(LauncherContext& ctx, const LauncherRow& row) {
    const float s = ctx.scale;
    const float size = 14 * s;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // DLSS is compared by its worked-out mode, so a stored "on" lights the "dlaa" segment.
    const std::string current = std::string_view{row.key} == "dlss"
                                    ? CurrentDlssMode(ctx.pages, ctx.lines)
                                    : Common::ToLower(CurrentRowValue(ctx.lines, row));
    // Stays -1 when the stored value is not in the list, such as an fps_limit of 72; no pill is
    // drawn then.
    int selected = -1;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        if (Common::ToLower(row.values[i]) == current) {
            selected = static_cast<int>(i);
            break;
        }
    }
    const int count = static_cast<int>(std::min(row.values.size(), row.labels.size()));
    // Counts the segments that take clicks, from the left: with a frameGenCount of 2 and four
    // segments, the first two work and the others are dimmed. The order of the row's values
    // therefore matters for "dlss_fg".
    int enabled = count;
    if (row.locked != nullptr) {
        enabled = 0;
    } else if (std::string_view{row.key} == "dlss" && !ctx.dlssUsable) {
        enabled = 0;
    } else if (std::string_view{row.key} == "dlss_fg") {
        enabled = std::clamp(ctx.frameGenCount, 0, count);
    }

    ImGui::PushID("c");
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Top left corner in screen coordinates, width, and the number of the line the segment landed
    // on. The height is 34 * s for each.
    struct Segment {
        float x, y, w;
        int line;
    };
    std::vector<Segment> segments;
    float x = origin.x, y = origin.y;
    int line = 0;
    for (int i = 0; i < count; ++i) {
        const float w =
            ctx.boldFont->CalcTextSizeA(size, FLT_MAX, 0, row.labels[i].c_str()).x + 30 * s;
        // Starts a new line when the segment would end more than 394 units from the strip's left
        // edge, which keeps the strip inside the 716 wide panel (300 + 394 + 3 for the frame =
        // 697). Four segments 120 wide start at 0, 124 and 248; the fourth would end at 492 and
        // goes to the second line, 40 lower. The first segment never wraps, however wide it is.
        if (i > 0 && x + w - origin.x > 394 * s) {
            ++line;
            x = origin.x;
            y += 40 * s;
        }
        segments.push_back({x, y, w, line});
        x += w + 4 * s;
    }
    for (std::size_t first = 0; first < segments.size();) {
        std::size_t last = first;
        while (last + 1 < segments.size() && segments[last + 1].line == segments[first].line) {
            ++last;
        }
        const Segment& a = segments[first];
        const Segment& b = segments[last];
        const ImVec2 min{a.x - 3 * s, a.y - 3 * s}, max{b.x + b.w + 3 * s, b.y + 34 * s + 3 * s};
        list->AddRectFilled(min, max, Colour(0, 0, 0, 120), 9 * s);
        list->AddRect(min, max, Colour(255, 255, 255, 18), 9 * s, 0, s);
        first = last + 1;
    }
    if (selected >= 0) {
        const Segment& r = segments[static_cast<std::size_t>(selected)];
        // The id includes the row's key, pushed by DrawRow, so each row animates its own pill. The
        // two ids after it hold the top and the width.
        const ImGuiID pill = ImGui::GetID("pill");
        // Stored relative to the strip's origin: with screen positions the pill would lag behind
        // its row whenever the page scrolls.
        const float left = Animate(pill, r.x - origin.x, 16, ctx.dt);
        const float top = Animate(pill + 1, r.y - origin.y, 16, ctx.dt);
        const float width = Animate(pill + 2, r.w, 16, ctx.dt);
        const ImVec2 min{origin.x + left, origin.y + top};
        const ImVec2 max{min.x + width, min.y + 34 * s};
        DrawGlow(list, min, max, 0.6f, 7 * s, s);
        DrawGradientRect(list, min, max, Colour(0xFF, 0x4E, 0x40, 255),
                         Colour(0xBA, 0x16, 0x22, 255), 7 * s, min, {min.x, max.y});
        list->AddLine({min.x + 6 * s, min.y}, {max.x - 6 * s, min.y}, Colour(255, 255, 255, 90), s);
    }
    // Runs after the frames and the pill so that the captions lie on top of them.
    for (int i = 0; i < count; ++i) {
        const Segment& r = segments[static_cast<std::size_t>(i)];
        const bool on = i < enabled;
        const ImVec2 min{r.x, r.y}, max{r.x + r.w, r.y + 34 * s};
        ImGui::SetCursorScreenPos(min);
        ImGui::PushID(i);
        // Per segment, on top of the disabling DrawRow does for a whole locked row, since "dlss"
        // and "dlss_fg" can be limited without being locked.
        ImGui::BeginDisabled(!on);
        const bool clicked = ImGui::InvisibleButton("seg", {r.w, 34 * s});
        ImGui::EndDisabled();
        ImGui::PopID();
        const bool hovered = on && ImGui::IsItemHovered();
        if (hovered && i != selected) {
            list->AddRectFilled(min, max, Colour(255, 255, 255, 22), 7 * s);
        }
        const ImU32 colour = !on             ? Colour(255, 255, 255, 60)
                             : i == selected ? Colour(0xF4, 0xF4, 0xF7, 255)
                             : hovered       ? Colour(0xEB, 0xEB, 0xF0, 255)
                                             : Colour(0xBE, 0xBE, 0xC6, 255);
        const ImVec2 text = ctx.boldFont->CalcTextSizeA(size, FLT_MAX, 0, row.labels[i].c_str());
        list->AddText(ctx.boldFont, size,
                      {min.x + (r.w - text.x) / 2, min.y + (34 * s - text.y) / 2}, colour,
                      row.labels[i].c_str());
        // The selected index was worked out before this write, so the pill starts to move on the
        // next frame.
        if (clicked && on) {
            SetRowValue(ctx, row, row.values[static_cast<std::size_t>(i)]);
        }
    }
    ImGui::PopID();
    // Here y is the top of the last line of segments. A row without segments takes no height.
    return count == 0 ? origin.y : y + 34 * s;
}

float DrawToggle(LauncherContext& ctx, const LauncherRow& row) {
    std::string value = CurrentRowValue(ctx.lines, row);
    bool on = IsTrueValue(value);
    if (ToggleSwitch("t", &on, ctx.scale)) {
        // Written only when the switch reports a change, so a stored "1" or "on" keeps its
        // spelling until the player flips it. What is written is always "true" or "false".
        SetRowValue(ctx, row, on ? "true" : "false");
    }
    return ImGui::GetItemRectMax().y;
}

float DrawSlider(LauncherContext& ctx, const LauncherRow& row) {
    const float s = ctx.scale;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Kept beside the value being shown, to tell at the end whether the drag changed anything.
    const float read = ReadNumber(CurrentRowValue(ctx.lines, row));
    float value = read;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size{300 * s, 28 * s};
    // The whole 28 unit high strip takes the mouse, although the track drawn in it is only 5 high.
    ImGui::InvisibleButton("##f", size);
    const bool held = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    if (held) {
        // The position comes from the mouse, not from its movement, so a press anywhere jumps the
        // knob there. From 0.5 to 2, a press 100 units along the 300 gives t = 1/3 and the value
        // 1. Dragging past an end stays at that end.
        const float t = std::clamp((ImGui::GetIO().MousePos.x - pos.x) / size.x, 0.0f, 1.0f);
        value = row.min + (row.max - row.min) * t;
    }
    const float range = row.max - row.min;
    // An empty range puts the knob at the left end and avoids a division by zero. A stored value
    // outside the range puts the knob at the nearer end, while the text still shows the number as
    // stored.
    const float fraction = range > 0 ? std::clamp((value - row.min) / range, 0.0f, 1.0f) : 0.0f;
    const float mid = pos.y + size.y / 2;
    const ImVec2 track_min{pos.x, mid - 2.5f * s}, track_max{pos.x + size.x, mid + 2.5f * s};
    list->AddRectFilled(track_min, track_max, Colour(255, 255, 255, 30), 3 * s);
    const float knob = pos.x + fraction * size.x;
    DrawGradientRect(list, track_min, {knob, track_max.y}, Colour(0xAA, 0x14, 0x1E, 255),
                     Colour(0xFF, 0x4E, 0x40, 255), 3 * s, track_min, {track_max.x, track_min.y});
    const float radius = (hovered || held ? 9.0f : 7.5f) * s;
    list->AddCircleFilled({knob, mid}, radius + 5 * s, Colour(0xFF, 0x3C, 0x32, 50));
    list->AddCircleFilled({knob, mid}, radius, Colour(255, 255, 255, 255));
    char text[32];
    // The row's format must take exactly one floating-point argument; text longer than 31
    // characters is cut.
    std::snprintf(text, sizeof(text), row.format != nullptr ? row.format : "%.2f",
                  static_cast<double>(value));
    const float font_size = 14 * s;
    const ImVec2 extent = ctx.boldFont->CalcTextSizeA(font_size, FLT_MAX, 0, text);
    list->AddText(ctx.boldFont, font_size, {pos.x + size.x + 14 * s, mid - extent.y / 2},
                  Colour(0xF4, 0xF4, 0xF7, 255), text);
    if (held && value != read) {
        // Only the exact format "%.2f" stores two decimals; other formats store a whole number. So
        // 0.754 is written as "0.75" under "%.2f", and 59.6 as "60" under "%.0f".
        const bool two = row.format != nullptr && std::string_view{row.format} == "%.2f";
        SetRowValue(ctx, row, two ? fmt::format("{:.2f}", value) : fmt::format("{:.0f}", value));
    }
    return pos.y + size.y;
}

/// The windowed size under the display mode's segments; returns its bottom edge.
float DrawSizeChooser(LauncherContext& ctx, float top) {
    const float s = ctx.scale;
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, top + 2 * s});
    // Read after the move so that the returned edge includes the 2 unit gap.
    const float y = ImGui::GetCursorScreenPos().y;
    ImGui::SetNextItemWidth(200 * s);
    if (ImGui::BeginCombo("##size", ctx.sizeText.c_str())) {
        for (const auto& [width, height] : ctx.windowSizes) {
            const std::string text = fmt::format("{}x{}", width, height);
            if (ImGui::Selectable(text.c_str(), text == ctx.sizeText)) {
                // The combo's caption and its marked entry both come from sizeText, not from the
                // settings lines, so it has to change together with the two keys below.
                ctx.sizeText = text;
                SetIniValue(ctx.lines, "Display", "window_width", std::to_string(width),
                            "Size of the window when windowed.");
                SetIniValue(ctx.lines, "Display", "window_height", std::to_string(height), "");
            }
        }
        ImGui::EndCombo();
    }
    // The closed combo's height; the open list is a popup and takes no room in the row.
    return y + ImGui::GetFrameHeight();
}

// Draws caption and help on the left, the editor on the right, then the panel behind them. left is
// handed in because the editor moves the cursor sideways; the cursor ends at the start of the next
// row.
void DrawRow(LauncherContext& ctx, const LauncherRow& row, float left) {
    const float s = ctx.scale;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::PushID(row.key);
    // The panel's height is known only after both columns are laid out, yet it must lie beneath
    // them. So the contents go to channel 1 first, the panel to channel 0 later, and the merge
    // puts them in that order. Splits of one draw list do not nest, so no editor may split this
    // list itself.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);

    const ImVec2 label_pos{left + 18 * s, top + 14 * s};
    list->AddText(ctx.boldFont, 17 * s, label_pos, Colour(0xF4, 0xF4, 0xF7, 255), row.label);
    float left_end = label_pos.y + ctx.boldFont->CalcTextSizeA(17 * s, FLT_MAX, 0, row.label).y;
    const char* help = HelpOf(ctx, row);
    if (help != nullptr && *help != '\0') {
        // Starting at 18, the help text ends by 278 and stays clear of the editor column at 300.
        const float wrap = 260 * s;
        const ImVec2 pos{label_pos.x, left_end + 4 * s};
        list->AddText(ctx.regularFont, 13.5f * s, pos, Colour(0x9E, 0xA0, 0xAA, 255), help, nullptr,
                      wrap);
        left_end = pos.y + ctx.regularFont->CalcTextSizeA(13.5f * s, FLT_MAX, wrap, help).y;
    }

    ImGui::SetCursorScreenPos({left + 300 * s, top + 16 * s});
    ImGui::PushFont(ctx.boldFont);
    // Brings widgets that use the current font, such as the size combo, to 14 units whatever size
    // the font was loaded at. The scale belongs to the window, so it is set back to 1 below or
    // later text would keep it.
    ImGui::SetWindowFontScale(14 * s / ctx.boldFont->FontSize);
    float right_end = top + 16 * s;
    // A locked row's editor shows the value and takes no click; its reason stands under it.
    ImGui::BeginDisabled(row.locked != nullptr);
    switch (row.kind) {
    case LauncherRowKind::Choice:
        right_end = DrawChoice(ctx, row);
        break;
    case LauncherRowKind::Toggle:
        right_end = DrawToggle(ctx, row);
        break;
    case LauncherRowKind::Slider:
        right_end = DrawSlider(ctx, row);
        break;
    }
    ImGui::EndDisabled();
    if (row.locked != nullptr) {
        const ImVec2 pos{left + 300 * s, right_end + 6 * s};
        list->AddText(ctx.regularFont, 13.5f * s, pos, Colour(0xFF, 0x8C, 0x30, 255), row.locked);
        right_end = pos.y + ctx.regularFont->CalcTextSizeA(13.5f * s, FLT_MAX, 0, row.locked).y;
    }
    // Reads the value again after the editor ran, so a click on the windowed segment shows the
    // size chooser in the same frame.
    if (std::string_view{row.key} == "display_mode" &&
        Common::ToLower(CurrentRowValue(ctx.lines, row)) == "windowed") {
        ImGui::SetCursorScreenPos({left + 300 * s, right_end});
        right_end = DrawSizeChooser(ctx, right_end);
    }
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();

    // The taller column sets the height, so neither a long help text nor a strip of several lines
    // sticks out of the panel.
    const float bottom = std::max(left_end, right_end) + 10 * s;
    const ImVec2 min{left, top}, max{left + 716 * s, bottom};
    // Tests the whole panel and not one widget, so the row stays lit while the mouse is over its
    // editor.
    const float hover = Animate(ImGui::GetID("hover"),
                                ImGui::IsMouseHoveringRect(min, max) ? 1.0f : 0.0f, 14, ctx.dt);
    list->ChannelsSetCurrent(0);
    DrawPanel(list, min, max, 12 * s, s, 0.55f + 0.45f * hover);
    // The animation only creeps toward 0 after the mouse leaves; below this threshold the bar is
    // left out.
    if (hover > 0.01f) {
        const float height = EaseOut(hover) * (bottom - top - 24 * s);
        const float mid = (top + bottom) / 2;
        const ImVec2 bar_min{left + s, mid - height / 2}, bar_max{left + 4 * s, mid + height / 2};
        DrawGradientRect(list, bar_min, bar_max, Colour(0xFF, 0x4E, 0x40, 255),
                         Colour(0xFF, 0x8C, 0x30, 255), 2 * s, bar_min, {bar_min.x, bar_max.y});
    }
    // Has to come before the next row, whose own split needs this one closed.
    list->ChannelsMerge();
    ImGui::PopID();
    ImGui::SetCursorScreenPos({left, bottom + 10 * s});
}

} // namespace

void DrawSettingsPage(LauncherContext& ctx, int tab) {
    // Tab n shows page n - 1; tab 0 and numbers beyond the last page draw nothing.
    if (tab < 1 || static_cast<std::size_t>(tab) > ctx.pages.size()) {
        return;
    }
    const float s = ctx.scale;
    const float left = ImGui::GetCursorScreenPos().x;
    // The rows are used by reference while they are drawn, so an edit must change only the
    // settings lines and never ctx.pages.
    for (const auto& row : ctx.pages[static_cast<std::size_t>(tab - 1)].rows) {
        // Asked at each row's turn, so an edit higher up, such as switching FSR 3 on, already
        // decides in this frame which rows below it appear.
        if (IsRowVisible(ctx, row.key)) {
            DrawRow(ctx, row, left);
        }
    }
    if (tab == AdvancedTab) {
        const std::string text = fmt::format("Every option is also in {}.",
                                             Common::FS::PathToUTF8String(SettingsIniPath()));
        const float wrap = ImGui::GetContentRegionAvail().x;
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddText(ctx.regularFont, 13.5f * s, pos,
                                            Colour(0x9E, 0xA0, 0xAA, 255), text.c_str(), nullptr,
                                            wrap);
        // Text added to the draw list takes no room in the layout; this item claims its size so
        // that the page can scroll to the end of it.
        ImGui::Dummy(
            {wrap, ctx.regularFont->CalcTextSizeA(13.5f * s, FLT_MAX, wrap, text.c_str()).y});
    } else {
        // DrawRow ends by only moving the cursor. An item placed there makes the window count the
        // space down to that point.
        ImGui::Dummy({1, 1});
    }
}

} // namespace App::Launcher
