/*
 * Draws the overlay on top of the game picture and handles the quit prompt's input. Layer::Draw
 * copies the paused flag, frame rate and frame-generation factor into one FrameInputs, then hands
 * it to the drawing functions from back to front. Those draw through a Canvas, while the cutscene
 * prompt and the null GPU notice write to ImGui draw lists directly. The overlay's sizes are given
 * for a 1080-pixel-high viewport and scaled by its real height. QuitPromptOpen ties the quit
 * prompt together: drawing, key handling and the two input filters all depend on it.
 */
#include "core/devtools/devtools_layer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <SDL.h>
#include <fmt/format.h>
#include <imgui_internal.h>
#include "core/cutscene_skip.h"
#include "core/debug_state.h"
#include "core/emulator_settings.h"
#include "core/game_hooks/cutscene_skip_frame.h"
#include "imgui/game_menu_mouse.h"
#include "render/texture_replace/tex_replace.h"
#include "imgui/imgui_state.h"
#include "imgui/notifications.h"
#include "imgui/overlay_style.h"
#include "render/frame_gen_factor.h"

namespace Core::Devtools {

namespace {

/// The foreground draw list of the main viewport, in the overlay font.
class DrawListCanvas final : public Canvas {
public:
    DrawListCanvas(ImDrawList* list, ImFont* font) : list{list}, font{font} {}
    ImVec2 TextSize(float size, std::string_view text) override {
        // FLT_MAX and 0 switch off the width limit and wrapping. The end pointer is passed because
        // a string_view need not end in a null character.
        return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    }
    void Text(float size, ImVec2 pos, ImU32 colour, std::string_view text) override {
        list->AddText(font, size, pos, colour, text.data(), text.data() + text.size());
    }
    // The colours run clockwise from the upper left corner, the order ImGui expects; swapping the
    // last two would twist the gradient.
    void GradientRect(ImVec2 min, ImVec2 max, ImU32 ul, ImU32 ur, ImU32 lr, ImU32 ll) override {
        list->AddRectFilledMultiColor(min, max, ul, ur, lr, ll);
    }
    void Rect(ImVec2 min, ImVec2 max, ImU32 colour, float rounding, float thickness) override {
        list->AddRect(min, max, colour, rounding, 0, thickness);
    }
    void FilledRect(ImVec2 min, ImVec2 max, ImU32 colour) override {
        list->AddRectFilled(min, max, colour);
    }
    void Line(ImVec2 a, ImVec2 b, ImU32 colour, float thickness) override {
        list->AddLine(a, b, colour, thickness);
    }
    void Card(ImVec2 min, ImVec2 max, float scale) override {
        ImGui::DrawCardBackground(list, min, max, scale);
    }

private:
    // Both pointers are borrowed and not freed here. Layer::Draw builds a new canvas on each call,
    // so neither is kept between frames.
    ImDrawList* list;
    ImFont* font;
};

constexpr std::string_view NullGpuText = "Null GPU is enabled";

} // namespace

// u is the game's frame rate and v the frame-generation factor. With 60 and 1 the texts are "60"
// and "16.7 ms"; with 60 and 2 they are "120" and "60 game". A rate of zero gives "0.0 ms" instead
// of a division by zero.
FpsTexts MakeFpsTexts(float u, int v) {
    FpsTexts texts;
    texts.number = fmt::format("{}", std::lround(static_cast<double>(u) * v));
    if (v < 2) {
        texts.detail = fmt::format("{:.1f} ms", u > 0.0f ? 1000.0 / u : 0.0);
    } else {
        texts.detail = fmt::format("{} game", std::lround(static_cast<double>(u)));
    }
    // The colour follows the game's own rate, not the multiplied number: 25 with factor 2 reads
    // "50" but is still orange. Exactly 30 is already amber.
    texts.accent = u < 20.0f ? Red : u < 30.0f ? Orange : Amber;
    return texts;
}

// Draws four copies in the glow colour, shifted left, right, up and down, then the text itself,
// which must come last to stay on top. The shift is 4% of the size but at least one pixel: 1.6 at
// size 40, and 1 instead of 0.72 at size 18.
void GlowText(Canvas& canvas, float size, ImVec2 pos, ImU32 colour, ImU32 glow,
              std::string_view text) {
    const float d = std::max(0.04f * size, 1.0f);
    canvas.Text(size, {pos.x - d, pos.y}, glow, text);
    canvas.Text(size, {pos.x + d, pos.y}, glow, text);
    canvas.Text(size, {pos.x, pos.y - d}, glow, text);
    canvas.Text(size, {pos.x, pos.y + d}, glow, text);
    canvas.Text(size, pos, colour, text);
}

void DrawPaused(Canvas& canvas, const FrameInputs& in) {
    if (!in.paused) {
        return;
    }
    const float t = in.size.y / 1080.0f;
    GlowText(canvas, 30.0f * t, {in.origin.x + 24.0f, in.origin.y + 18.0f}, Amber, AmberGlow,
             "PAUSED");
}

// Lays the panel out leftwards from the right edge of the viewport. Each call pushes one sample
// into the history, so it should run once per frame or the graph's time axis changes.
void DrawFpsPanel(Canvas& canvas, const FrameInputs& in, FrameTimeHistory& history) {
    const float t = in.size.y / 1080.0f;
    const float u = in.frame_rate;
    const FpsTexts texts = MakeFpsTexts(u, in.frame_gen_factor);
    const ImVec2 s1 = canvas.TextSize(40.0f * t, texts.number);
    const ImVec2 s2 = canvas.TextSize(18.0f * t, "FPS");
    const ImVec2 s3 = canvas.TextSize(18.0f * t, texts.detail);
    history.Push(u > 0.0f ? 1000.0f / u : 0.0f);

    const float right = in.origin.x + in.size.x - 24.0f * t;
    const float top = in.origin.y + 14.0f * t;
    // The spacing here must match the text positions below: 8 between number and "FPS", and at
    // least 14 before the detail text, which is aligned to the right edge. The 150 minimum keeps
    // the panel and its graph from shrinking with short texts.
    const float content = 8.0f * t + s1.x + s2.x + 14.0f * t + s3.x;
    const float width = std::max(content, 150.0f * t);
    const ImVec2 min{right - width - 12.0f * t, top - 4.0f * t};
    const ImVec2 max{right + 12.0f * t, top + s1.y + 36.0f * t};
    canvas.GradientRect(min, max, PanelTop, PanelTop, PanelBottom, PanelBottom);
    canvas.Rect(min, max, PanelBorder, 0.0f, 1.0f);
    canvas.FilledRect(min, {min.x + 3.0f * t, max.y}, texts.accent);

    const float a = min.x + 14.0f * t;
    // The glow keeps the accent's colour channels and replaces only the top byte, the alpha in
    // ImGui's default packing, with 0x16, which is 22 of 255.
    GlowText(canvas, 40.0f * t, {a, top}, texts.accent, (texts.accent & 0x00FFFFFFu) | 0x16000000u,
             texts.number);
    const float label_y = top + s1.y - s2.y - 6.0f * t;
    canvas.Text(18.0f * t, {a + s1.x + 8.0f * t, label_y}, TextColour, "FPS");
    canvas.Text(18.0f * t, {right - s3.x, label_y}, DimText, texts.detail);

    const auto& values = history.values;
    float sum = 0.0f;
    float largest = 0.0f;
    for (const float v : values) {
        sum += v;
        largest = std::max(largest, v);
    }
    const float average = sum / static_cast<float>(values.size());
    // The graph's full height stands for at least 33.3 ms, so a steady 16.7 ms line sits about
    // halfway, 13 of 26 units up. A longer frame raises the scale and flattens the rest instead of
    // leaving the panel.
    const float scale = std::max(largest, 33.3f);
    const float baseline = top + s1.y + 30.0f * t;
    // 95 segments join 96 points, so point 95 lands exactly on the right edge.
    const float step = (right - a) / 95.0f;
    const auto point = [&](std::size_t k, float v) {
        return ImVec2{a + static_cast<float>(k) * step, baseline - 26.0f * t * v / scale};
    };
    for (std::size_t i = 0; i < 95; ++i) {
        // Reading starts at history.count and wraps round the end of the array, so the samples
        // form one continuous line wherever that index stands.
        const float v0 = values[(history.count + i) % values.size()];
        const float v1 = values[(history.count + i + 1) % values.size()];
        // A segment is red only when its end passes both tests. At an average of 16.7 ms the limit
        // is about 26.7 ms; at 10 ms the fixed 20 ms applies instead of 16. A steady 33 ms stays
        // amber, since it is slow but not a spike.
        const bool spike = v1 > 20.0f && v1 > 1.6f * average;
        canvas.Line(point(i, v0), point(i + 1, v1), spike ? Red : AmberTranslucent,
                    std::max(1.5f * t, 1.0f));
    }
}

// Only draws; the answer is read by HandleQuitKeys.
void DrawQuitPrompt(Canvas& canvas, const FrameInputs& in) {
    const float t = in.size.y / 1080.0f;
    const ImVec2 o = in.origin;
    const float mid = o.y + in.size.y / 2.0f;
    // The two gradients darken the screen towards its top and bottom edges. Both have alpha 0x68
    // at the middle line, so no seam shows where they meet.
    canvas.GradientRect(o, {o.x + in.size.x, mid}, 0xAC000000, 0xAC000000, 0x68000000,
                        0x68000000);
    canvas.GradientRect({o.x, mid}, {o.x + in.size.x, o.y + in.size.y}, 0x68000000, 0x68000000,
                        0xAC000000, 0xAC000000);
    const float cx = o.x + in.size.x / 2.0f;
    const float cy = mid;
    canvas.Card({cx - 330.0f * t, cy - 105.0f * t}, {cx + 330.0f * t, cy + 105.0f * t}, t);

    constexpr std::string_view Title = "QUIT TO DESKTOP?";
    const ImVec2 title = canvas.TextSize(40.0f * t, Title);
    GlowText(canvas, 40.0f * t, {cx - title.x / 2.0f, cy - 77.0f * t}, Amber, AmberGlow, Title);
    constexpr std::string_view Message = "Progress since your last checkpoint will be lost.";
    const ImVec2 message = canvas.TextSize(22.0f * t, Message);
    canvas.Text(22.0f * t, {cx - message.x / 2.0f, cy - 19.0f * t}, TextColour, Message);

    const float row = cy + 49.0f * t;
    // Draws one boxed key name with its label and returns the label's right edge, from which the
    // next pair is placed. The box is 14 units wider than the name, 7 on each side.
    const auto key = [&](float x, std::string_view name, std::string_view label) {
        const ImVec2 n = canvas.TextSize(17.6f * t, name);
        const float box_right = x + n.x + 14.0f * t;
        canvas.Rect({x, row}, {box_right, row + 26.0f * t}, KeyBox, 3.0f * t, std::max(t, 1.0f));
        canvas.Text(17.6f * t, {x + 7.0f * t, row + (26.0f * t - n.y) / 2.0f}, TextColour, name);
        const float label_x = box_right + 8.0f * t;
        canvas.Text(22.0f * t, {label_x, row + 2.0f * t}, DimText, label);
        return label_x + canvas.TextSize(22.0f * t, label).x;
    };
    const float quit_end = key(cx - 150.0f * t, "ENTER", "QUIT");
    key(quit_end + 28.0f * t, "ESC", "CANCEL");
}

// Polls ImGui's input state, so it has to run inside a UI frame; Layer::Draw calls it only while
// the prompt is open.
void HandleQuitKeys() {
    const ImGuiIO& io = ImGui::GetIO();
    const auto nav_pressed = [&](ImGuiNavInput input) {
        // The down duration is zero only in the first frame of a press, so a held button counts
        // once. The false passed to IsKeyPressed turns off key repeat for the same reason.
        return io.NavInputs[input] > 0.0f && io.NavInputsDownDuration[input] == 0.0f;
    };
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) ||
        nav_pressed(ImGuiNavInput_Cancel)) {
        QuitPromptOpen.store(false, std::memory_order_relaxed);
    }
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false) ||
        nav_pressed(ImGuiNavInput_Activate)) {
        // Quitting goes through SDL's event queue, which copies the event, so the local variable
        // may go out of scope. The prompt's flag is left set here.
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }
}

// Tells whether the open prompt claims this key, without changing anything. The list must stay in
// step with the keys HandleQuitKeys reads.
bool QuitPromptTakesKey(s32 sdl_keycode) {
    return QuitPromptOpen.load(std::memory_order_relaxed) &&
           (sdl_keycode == SDLK_ESCAPE || sdl_keycode == SDLK_RETURN ||
            sdl_keycode == SDLK_KP_ENTER);
}

bool QuitPromptTakesPadButton(s32 sdl_button) {
    // The overlay's navigation reads them as its accept and cancel.
    return QuitPromptOpen.load(std::memory_order_relaxed) &&
           (sdl_button == SDL_CONTROLLER_BUTTON_A || sdl_button == SDL_CONTROLLER_BUTTON_B);
}

namespace {

// Only alpha is clamped, so r, g and b must already lie in 0 to 255. Alpha is shifted into the top
// byte, where an unclamped 256 would wrap to 0 and turn invisible.
ImU32 Rgba(int r, int g, int b, int a) {
    return IM_COL32(r, g, b, std::clamp(a, 0, 255));
}

} // namespace

// Advances the cutscene-skip state by dt seconds and draws the result. The step comes before any
// early return, so it must be called once every frame, even when nothing is visible.
void DrawCutsceneSkip(ImDrawList* list, ImFont* font, ImVec2 origin, ImVec2 size, float dt) {
    CutsceneSkip::FrameInput in;
    in.dt = dt;
    in.menu_mode = ImGui::GameMenuMouse::menuMode.load(std::memory_order_relaxed);
    in.now_ns = CutsceneSkip::MonotonicNs();
    const CutsceneSkip::PromptState prompt = CutsceneSkip::StepFrame(in);
    const float e = size.y / 1080.0f;
    if (prompt.black > 0.0f) {
        // The smoothstep curve eases the fade at both ends: 0.25 gives alpha 39 where a linear
        // fade would give 63, and 0.5 gives 127. It is drawn before the prompt's alpha is tested,
        // so the screen can be black with no prompt showing.
        const float v = prompt.black;
        list->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y),
                            Rgba(0, 0, 0, static_cast<int>(v * v * (3.0f - 2.0f * v) * 255.0f)));
    }
    const float alpha = prompt.alpha;
    if (alpha <= 0.0f) {
        return;
    }
    const char* label = prompt.story ? "Skip" : "Skip Cutscene";
    const float label_size = 26.0f * e;
    const ImVec2 text = font->CalcTextSizeA(label_size, FLT_MAX, 0.0f, label);
    const float xr = origin.x + size.x - 56.0f * e;
    const float yc = origin.y + size.y - 84.0f * e;
    const float radius = 30.0f * e;
    // The layout runs from right to left: the label ends at xr, then come an 18-unit gap and the
    // ring. A longer label therefore pushes the ring left.
    const ImVec2 centre(xr - text.x - 18.0f * e - radius, yc);
    const float thickness = std::max(4.0f * e, 2.0f);
    const int full = static_cast<int>(255.0f * alpha);
    const ImVec2 band_min(centre.x - radius - 22.0f * e, yc - radius - 16.0f * e);
    const ImVec2 band_max(xr + 22.0f * e, yc + radius + 16.0f * e);
    const ImU32 band_left = Rgba(0, 0, 0, 0);
    const ImU32 band_right = Rgba(0, 0, 0, static_cast<int>(150.0f * alpha));
    list->AddRectFilledMultiColor(band_min, band_max, band_left, band_right, band_right,
                                  band_left);
    list->AddCircleFilled(centre, radius - thickness, Rgba(12, 12, 14, static_cast<int>(200 * alpha)),
                          48);
    list->AddCircle(centre, radius, Rgba(238, 238, 238, static_cast<int>(0.28f * 255.0f * alpha)),
                    64, thickness);
    const ImU32 gold = Rgba(244, 182, 24, full);
    if (prompt.hold > 0.0f) {
        constexpr float Pi = 3.14159265f;
        // The arc starts at the top and runs clockwise, because y grows downwards. A hold of 0.25
        // ends at the right-hand side, and values above 1 stop at a full circle.
        list->PathArcTo(centre, radius, -Pi / 2.0f,
                        -Pi / 2.0f + 2.0f * Pi * std::min(1.0f, prompt.hold), 64);
        list->PathStroke(gold, 0, thickness);
    }
    const u8 device = ::Render::TexReplace::LastInputDevice();
    // Any device value other than 1 or 2 falls back to the keyboard's TAB.
    const char* glyph = device == 1 ? "O" : device == 2 ? "B" : "TAB";
    const float glyph_size = 17.0f * e;
    const ImVec2 glyph_extent = font->CalcTextSizeA(glyph_size, FLT_MAX, 0.0f, glyph);
    list->AddText(font, glyph_size,
                  ImVec2(centre.x - glyph_extent.x / 2.0f, centre.y - glyph_extent.y / 2.0f),
                  prompt.hold > 0.0f ? gold : Rgba(238, 238, 238, full), glyph);
    const ImVec2 at(xr - text.x, yc - text.y / 2.0f);
    const float d = std::max(label_size * 0.04f, 1.0f);
    // Alpha enters twice, so the glow fades faster than the label: alpha 1 gives 15, alpha 0.5
    // gives 3.
    const ImU32 glow = Rgba(238, 238, 238, static_cast<int>(std::min(1.0f, alpha / 16.0f) * full));
    const ImVec2 offsets[4] = {{-d, 0.0f}, {d, 0.0f}, {0.0f, -d}, {0.0f, d}};
    for (const ImVec2& offset : offsets) {
        list->AddText(font, label_size, ImVec2(at.x + offset.x, at.y + offset.y), glow, label);
    }
    list->AddText(font, label_size, at, Rgba(238, 238, 238, full), label);
}

void Layer::Draw() {
    ImGui::PushID("DevtoolsLayer");
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImFont* font = ImGui::Core::overlay_font ? ImGui::Core::overlay_font : ImGui::GetFont();
    DrawListCanvas canvas{ImGui::GetForegroundDrawList(), font};
    FrameInputs in;
    in.origin = viewport->Pos;
    in.size = viewport->Size;
    in.paused = GetDebugState().GuestThreadsPaused();
    in.frame_rate = GetDebugState().FrameRate();
    in.frame_gen_factor = Render::Vk::FrameGenFactor.load(std::memory_order_relaxed);
    // This goes first because its black covers the whole viewport; the pause label, frame rate and
    // quit prompt drawn afterwards stay visible over it.
    DrawCutsceneSkip(ImGui::GetForegroundDrawList(), font, viewport->Pos, viewport->Size,
                     ImGui::GetIO().DeltaTime);
    DrawPaused(canvas, in);
    // While the panel is hidden the history gets no samples, so on return the graph still shows
    // the old ones until new ones replace them.
    if (ImGui::Core::show_fps.load(std::memory_order_relaxed)) {
        DrawFpsPanel(canvas, in, history);
    }
    // Keys are read after drawing, so a cancelled prompt is still shown in this frame and gone in
    // the next.
    if (QuitPromptOpen.load(std::memory_order_relaxed)) {
        DrawQuitPrompt(canvas, in);
        HandleQuitKeys();
    }
    ImGui::PopID();
}

Layer& GetLayer() {
    static auto* layer = new Layer; // the layer list may still hold it at exit
    return *layer;
}

// Reads the setting at the moment of the call, so a changed volume has to be stored first.
void ShowVolumeNotice() {
    Notifications::Notify(
        fmt::format("VOLUME\n{}%", EmulatorSettingsImpl::GetInstance()->GetVolumeSlider()), 1.5f,
        1);
}

// Finds the largest text size that fits the box by bisection between 1 and 200, assuming text
// grows with its size. The result is cached by the box alone, so callers must keep measuring the
// same text and font with one object.
float NullGpuSizing::SizeFor(ImVec2 new_box, ImVec2 (*measure)(float, void*), void* data) {
    if (new_box.x == box.x && new_box.y == box.y && size > 0.0f) {
        return size;
    }
    ++computations;
    float low = 1.0f;
    float high = 200.0f;
    // Eleven halvings bring the range of 199 below 0.1. low moves only to sizes that fitted, so
    // returning it never overflows the box, unless even size 1 is too large, in which case 1 is
    // returned.
    while (high - low > 0.1f) {
        const float mid = (low + high) / 2.0f;
        const ImVec2 text = measure(mid, data);
        if (text.x <= new_box.x && text.y <= new_box.y) {
            low = mid;
        } else {
            high = mid;
        }
    }
    box = new_box;
    size = low;
    return size;
}

// Draws into the current ImGui window, so it must be called between that window's Begin and End.
void DrawNullGpuNotice() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) {
        return;
    }
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // With no fonts the index below would be -1.
    if (atlas->Fonts.Size == 0) {
        return;
    }
    // Takes the third font, or the last one when there are fewer: with two fonts, index 1.
    ImFont* font = atlas->Fonts[std::min(2, atlas->Fonts.Size - 1)];
    ImFont* small = atlas->Fonts[0];
    // Static so that the search result lasts between frames and is redone only when the window's
    // size changes.
    static NullGpuSizing sizing;
    const ImVec2 box{window->Size.x * 0.7f, window->Size.y * 0.7f};
    const float size = sizing.SizeFor(
        box,
        [](float s, void* f) {
            return static_cast<ImFont*>(f)->CalcTextSizeA(s, FLT_MAX, 0.0f, NullGpuText.data(),
                                                           NullGpuText.data() +
                                                               NullGpuText.size());
        },
        font);
    const ImVec2 text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, NullGpuText.data(),
                                            NullGpuText.data() + NullGpuText.size());
    ImDrawList* list = window->DrawList;
    const ImVec2 pos{window->Pos.x + (window->Size.x - text.x) / 2.0f,
                     window->Pos.y + (window->Size.y - text.y) / 2.0f};
    const double time = ImGui::GetTime();
    float x = pos.x;
    for (std::size_t i = 0; i < NullGpuText.size(); ++i) {
        // Both waves repeat every two seconds, and each letter's index shifts its phase, so they
        // travel along the text. The brightness wave spans 12 letters and the movement wave 30;
        // grey stays within 55 to 255.
        const double phase = -IM_PI * time;
        const int grey = static_cast<int>(
                             200.0 * (0.5 + 0.5 * std::sin(phase + IM_PI * static_cast<double>(i) / 6.0))) +
                         55;
        const double e = 0.5 + 0.5 * std::sin(phase + IM_PI * static_cast<double>(i) / 15.0);
        // Exponential easing holds letters near either end and moves them quickly through the
        // middle: e of 0.25 gives about 0.16 pixels down, 0.5 gives 5 and 0.75 about 9.8.
        const double eased =
            e < 0.5 ? std::pow(2.0, 20.0 * e - 10.0) / 2.0 : (2.0 - std::pow(2.0, 10.0 - 20.0 * e)) / 2.0;
        const char c[2] = {NullGpuText[i], '\0'};
        list->AddText(font, size, {x, pos.y + static_cast<float>(10.0 * eased)},
                      IM_COL32(grey, grey, grey, 255), c, c + 1);
        // The advance is given at the font's base size, so it is scaled to the drawn size to keep
        // the single letters spaced like the text measured as a whole.
        x += font->GetCharAdvance(static_cast<ImWchar>(NullGpuText[i])) * size / font->FontSize;
    }
    constexpr std::string_view Line = "Disable the nullGpu config to show the game display";
    const float line_size = 0.2f * size;
    const ImVec2 line = small->CalcTextSizeA(line_size, FLT_MAX, 0.0f, Line.data(),
                                             Line.data() + Line.size());
    list->AddText(small, line_size,
                  {window->Pos.x + (window->Size.x - line.x) / 2.0f, pos.y + text.y + 1.0f},
                  NoticeLine, Line.data(), Line.data() + Line.size());
}

} // namespace Core::Devtools
