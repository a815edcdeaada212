// The launcher's home page: four cards summing up the graphics card and the upscaling, frame
// generation and display choices, the status line, the PLAY button and its key hints.
#include "app/launcher/launcher_home.h"
#include "app/launcher/launcher_context.h"
#include "app/launcher/launcher_rows.h"
#include <cmath>
#include <fmt/format.h>

namespace App::Launcher {

namespace {

// Works on signed ints because a channel may fall as well as rise: 0x42 to 0x60 at t = 0.5 is 66
// to 96 and gives 81. The result passes through Colour, so the global alpha is already in it.
ImU32 BlendRgb(int r0, int g0, int b0, int r1, int g1, int b1, float t, float alpha) {
    const auto mix = [t](int a, int b) {
        return static_cast<int>(static_cast<float>(a) + static_cast<float>(b - a) * t);
    };
    return Colour(mix(r0, r1), mix(g0, g1), mix(b0, b1), alpha);
}

// Page numbers handed to RowValueLabel together with a row's key; they have to agree with the
// order of the page table.
constexpr int DisplayPage = 0;
constexpr int GraphicsPage = 1;
constexpr int UpscalingPage = 2;

// Each card is an invisible button with a picture painted over it. The button stays where the
// layout puts it and the picture alone moves, so the lift on hover cannot pull a card out from
// under the pointer.
void DrawCards(LauncherContext& ctx) {
    const float s = ctx.scale;
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const auto cards = HomeCards(ctx);
    const ImVec2 size{172 * s, 92 * s};
    for (int k = 0; k < static_cast<int>(cards.size()); ++k) {
        if (k > 0) {
            ImGui::SameLine(0, 12 * s);
        }
        // Gives the repeated name "card" a different id in each round, which keeps the stored
        // hover values apart.
        ImGui::PushID(k);
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        const ImGuiID id = ImGui::GetID("card"); // the button's own id
        ImGui::InvisibleButton("card", size);    // clicking a card does nothing
        const float target = ImGui::IsItemHovered() ? 1.0f : 0.0f;
        float hover = storage->GetFloat(id, 0.0f);
        hover += (target - hover) * std::min(14 * ctx.dt, 1.0f);
        storage->SetFloat(id, hover);
        // Staggers the entrance: the argument passes 0 at 0.15 s for the first card and 0.36 s for
        // the fourth, and reaches 1 half a second later.
        const float appear = EaseOut(2 * (ctx.t - 0.15f - 0.07f * static_cast<float>(k)));
        // Two movements in one offset: the entrance starts 14 units low and rises to 0, while
        // hovering lifts the card by up to 3.
        const float shift = 14 * s * (1 - appear) - 3 * s * hover;
        const ImVec2 min{pos.x, pos.y + shift};
        const ImVec2 max{pos.x + size.x, pos.y + size.y + shift};
        if (hover > 0.01f) {
            DrawGlow(list, min, max, 0.35f * hover, 12 * s, s);
        }
        DrawPanel(list, min, max, 12 * s, s, 1.0f);
        DrawGradientRect(list, {min.x + 14 * s, min.y + 14 * s}, {min.x + 36 * s, min.y + 17 * s},
                         Colour(0xE8, 0x28, 0x30, 255), Colour(0xFF, 0x8C, 0x30, 255), 1.5f * s,
                         {min.x, min.y}, {min.x + 36 * s, min.y});
        const auto& card = cards[static_cast<std::size_t>(k)];
        list->AddText(ctx.boldFont, 11.5f * s, {min.x + 14 * s, min.y + 24 * s},
                      Colour(0x9E, 0xA0, 0xAA, 255), card.title.c_str());
        // Cuts a long value, such as a card name, 8 units before the right edge so that it does
        // not run into the next card.
        const ImVec4 clip{min.x, min.y, max.x - 8 * s, max.y};
        list->AddText(ctx.boldFont, 18 * s, {min.x + 14 * s, min.y + 42 * s},
                      Colour(0xF4, 0xF4, 0xF7, 255), card.value.c_str(), nullptr, 0, &clip);
        list->AddText(ctx.regularFont, 13 * s, {min.x + 14 * s, min.y + 66 * s},
                      Colour(0x9E, 0xA0, 0xAA, 255), card.sub.c_str());
        ImGui::PopID();
    }
}

void DrawPlayButton(LauncherContext& ctx) {
    const float s = ctx.scale;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size{340 * s, 70 * s};
    // A click only marks the launcher as closing and restarts its timer. The test of closing keeps
    // further clicks from setting the timer back to 0.
    if (ImGui::InvisibleButton("play", size) && !ctx.closing) {
        ctx.closing = true;
        ctx.closeTime = 0;
    }
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    ctx.playHover += ((hovered ? 1.0f : 0.0f) - ctx.playHover) * std::min(10 * ctx.dt, 1.0f);
    const float h = ctx.playHover;
    // Hovering raises the picture by 2 units and pressing lowers it by 1.5, so a held button rests
    // 0.5 above its place. The clickable area does not move.
    const float shift = -2 * s * h + (held ? 1.5f * s : 0.0f);
    const ImVec2 min{pos.x, pos.y + shift};
    const ImVec2 max{pos.x + size.x, pos.y + size.y + shift};

    // At rest the strength swings between 0.55 and 0.80 about every 2.4 seconds; full hover adds
    // 0.5.
    DrawGlow(list, min, max, 0.55f + 0.25f * (0.5f + 0.5f * std::sin(2.6f * ctx.t)) + 0.5f * h,
             12 * s, 1.6f * s);
    DrawGradientRect(list, min, max, BlendRgb(0xFA, 0x42, 0x3C, 0xFF, 0x60, 0x46, h, 255),
                     BlendRgb(0xB0, 0x10, 0x1E, 0xCE, 0x1A, 0x24, h, 255), 12 * s, min, max);
    list->AddRect(min, max, Colour(255, 255, 255, 60 + static_cast<int>(60 * h)), 12 * s, 0,
                  1.2f * s);
    // A band of light crosses during the first 1.1 seconds of every 5; for the rest of the period
    // p is 1 or more and nothing is drawn.
    const float p = std::fmod(ctx.t, 5.0f) / 1.1f;
    if (p < 1) {
        const float r = 1 - p;
        // Fast at first, then slowing: at p = 0.5 the band has covered 87.5% of its way. The 80
        // units added on each side let it start and finish outside the button, where the clip
        // rectangle hides it.
        const float x = min.x - 80 * s + (size.x + 160 * s) * (1 - r * r * r);
        list->PushClipRect(min, max, true);
        list->AddQuadFilled({x - 30 * s, max.y}, {x + 4 * s, max.y}, {x + 34 * s, min.y},
                            {x, min.y}, Colour(255, 255, 255, 46));
        list->PopClipRect();
    }
    const char* caption = "PLAY";
    const ImVec2 text = ctx.displayFont->CalcTextSizeA(36 * s, FLT_MAX, 0, caption);
    // Centres caption and arrow as one group: 16 units of gap and 22 for the arrow. The arrow is
    // 15.4 wide and slides by up to 5 on hover, 20.4 together, so it stays within its share.
    const float caption_x = min.x + (size.x - (text.x + 16 * s + 22 * s)) / 2;
    const float caption_y = min.y + (size.y - text.y) / 2;
    // The dark copy is the shadow and goes first so that the white caption covers it.
    list->AddText(ctx.displayFont, 36 * s, {caption_x + s, caption_y + 2 * s},
                  Colour(0x50, 0x00, 0x08, 120), caption);
    list->AddText(ctx.displayFont, 36 * s, {caption_x, caption_y}, Colour(255, 255, 255, 255),
                  caption);
    const float centre = (min.y + max.y) / 2;
    const float arrow_left = caption_x + text.x + 16 * s + 5 * s * h;
    list->AddTriangleFilled({arrow_left, centre - 9.9f * s}, {arrow_left, centre + 9.9f * s},
                            {arrow_left + 15.4f * s, centre}, Colour(255, 255, 255, 255));
}

// Paints the hints without reading any key. The shared pos moves right as each one is drawn, so
// the calls to hint set the order on screen.
void DrawKeyHints(LauncherContext& ctx) {
    const float s = ctx.scale;
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImVec2 pos = ImGui::GetCursorScreenPos();
    const auto hint = [&](const char* key, const char* word) {
        ImGui::PushFont(ctx.boldFont);
        // Brings the font to 12 units whatever size it was loaded at. This must precede
        // DrawKeyCap, which measures its label with the current font; the scale is put back before
        // the font is popped.
        ImGui::SetWindowFontScale(12 * s / ctx.boldFont->FontSize);
        pos.x += DrawKeyCap(list, pos, key, IM_COL32_WHITE, s) + 8 * s;
        ImGui::SetWindowFontScale(1.0f);
        ImGui::PopFont();
        list->AddText(ctx.regularFont, 14 * s, {pos.x, pos.y + 3 * s},
                      Colour(0x9E, 0xA0, 0xAA, 255), word);
        pos.x += ctx.regularFont->CalcTextSizeA(14 * s, FLT_MAX, 0, word).x + 22 * s;
    };
    hint("ENTER", "play");
    hint("ESC", "quit");
    // Draw-list calls take up no layout space, so this reserves the height of the row.
    ImGui::Dummy({10 * s, 26 * s});
}

} // namespace

std::array<LauncherCard, 4> HomeCards(const LauncherContext& ctx) {
    std::array<LauncherCard, 4> cards;
    // Zero megabytes leaves the third line empty. Otherwise the size is rounded to whole
    // gigabytes: 12282 / 1024 is 11.99 and shows as "12 GB VRAM".
    cards[0] = {
        "GRAPHICS CARD", ctx.gpuDisplayName,
        ctx.gpu.video_memory_mb == 0
            ? std::string{}
            : fmt::format("{:.0f} GB VRAM", static_cast<double>(ctx.gpu.video_memory_mb) / 1024.0)};
    // Filled from the DLSS side first; the FSR 3 branch below overwrites this card, so the two
    // blocks must keep their order.
    if (ctx.frameGenCount > 0) {
        cards[2] = {"FRAME GEN", RowValueLabel(ctx, UpscalingPage, "dlss_fg"),
                    fmt::format("Up to {}x", ctx.frameGenCount)};
    } else {
        cards[2] = {"FRAME GEN", "Not on this GPU", "RTX 40 / 50"};
    }
    // The first match decides the upscaling card: FSR 3 when present and not off, then DLSS, then
    // an unlocked render resolution row, then FSR 1. A card that can use DLSS but has it switched
    // off shows "Off" and does not go on to the later cases.
    if (ctx.fsr3Available && CurrentFsr3Mode(ctx.pages, ctx.lines) != "off") {
        const bool fsr4 =
            ctx.gpu.name.size() >= 4 && ctx.gpu.name.find("RX 9") != std::string::npos;
        cards[1] = {"UPSCALING",
                    (fsr4 ? "FSR 4 " : "FSR 3.1 ") + RowValueLabel(ctx, UpscalingPage, "fsr3"),
                    "AMD FSR"};
        // Compares the label shown to the user, so a change to the wording "On" in the row table
        // must be made here as well.
        cards[2] = {"FRAME GEN",
                    RowValueLabel(ctx, UpscalingPage, "fsr3_fg") == "On" ? "2x" : "Off", "AMD FSR"};
    } else if (ctx.dlssUsable) {
        cards[1] = {"UPSCALING",
                    CurrentDlssMode(ctx.pages, ctx.lines) == "false"
                        ? std::string{"Off"}
                        : "DLSS " + RowValueLabel(ctx, UpscalingPage, "dlss"),
                    "NVIDIA DLSS"};
    } else if (const LauncherRow* row = FindRow(ctx.pages, "render_resolution");
               row != nullptr && row->locked == nullptr) {
        // A value of 100 means no scaling and reads "Native 1080p"; 75 would read "75% + FSR".
        const std::string value = CurrentRowValue(ctx.lines, *row);
        cards[1] = {"UPSCALING", value == "100" ? std::string{"Native 1080p"} : value + "% + FSR",
                    "Render resolution"};
    } else {
        // The game draws at its own size: FSR 1 only scales that picture to the window.
        cards[1] = {"UPSCALING", RowValueLabel(ctx, GraphicsPage, "fsr") == "On" ? "FSR 1" : "Off",
                    "Native 1080p"};
    }
    cards[3] = {"DISPLAY", RowValueLabel(ctx, DisplayPage, "display_mode"),
                "Cap " + RowValueLabel(ctx, DisplayPage, "fps_limit")};
    return cards;
}

std::string StatusLine(const LauncherContext& ctx) {
    // The escaped bytes are the middle dot in UTF-8, the encoding ImGui expects. With one text
    // missing, joining the two gives the other alone, without a separator.
    return !ctx.playText.empty() && !ctx.saveText.empty()
               ? ctx.playText + "   \xC2\xB7   " + ctx.saveText
               : ctx.playText + ctx.saveText;
}

// Stacks the parts from top to bottom: each begins at the cursor the one before left behind, and
// the Dummy items are the gaps. The status line is left out altogether when both texts are empty,
// so the button moves up.
void DrawHomePage(LauncherContext& ctx) {
    const float s = ctx.scale;
    ImGui::Dummy({1, 4 * s});
    DrawCards(ctx);
    ImGui::Dummy({1, 16 * s});
    if (!ctx.playText.empty() || !ctx.saveText.empty()) {
        const std::string line = StatusLine(ctx);
        ImGui::PushFont(ctx.regularFont);
        ImGui::SetWindowFontScale(15 * s / ctx.regularFont->FontSize);
        ImGui::PushStyleColor(ImGuiCol_Text, Colour(0x9E, 0xA0, 0xAA, 255));
        ImGui::TextUnformatted(line.c_str());
        ImGui::PopStyleColor();
        ImGui::SetWindowFontScale(1.0f);
        ImGui::PopFont();
    }
    ImGui::Dummy({1, 22 * s});
    DrawPlayButton(ctx);
    ImGui::Dummy({1, 12 * s});
    DrawKeyHints(ctx);
}

} // namespace App::Launcher
