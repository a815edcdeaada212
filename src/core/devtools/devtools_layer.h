#pragma once

// The developer overlay, drawn over the game in every overlay frame as the presenter's first
// layer: "PAUSED" while the game is paused, an FPS panel with a frame-time graph, and the
// quit-to-desktop prompt (Enter quits through an SDL quit event, Escape cancels). Beside it the
// volume toast and the null-GPU notice. Drawing runs on the overlay frame's thread; the window
// thread toggles the two flags.

#include <array>
#include <atomic>
#include <string_view>
#include <imgui.h>
#include "common/types.h"
#include "imgui/imgui_layer.h"

namespace Core::Devtools {

/// The quit prompt is shown (the window's quit key toggles it; its cancel keys clear it).
inline std::atomic<bool> QuitPromptOpen{false};

/// The last 96 frame times in ms: written at slot (count mod 96), then count grows.
struct FrameTimeHistory {
    std::array<float, 96> values{};
    u64 count = 0;
    void Push(float ms) { values[count++ % values.size()] = ms; }
};

/// What the overlay draws with: the foreground draw list in the program, a recorder in tests.
class Canvas {
public:
    virtual ~Canvas() = default;
    virtual ImVec2 TextSize(float size, std::string_view text) = 0;
    virtual void Text(float size, ImVec2 pos, ImU32 colour, std::string_view text) = 0;
    virtual void GradientRect(ImVec2 min, ImVec2 max, ImU32 upper_left, ImU32 upper_right,
                              ImU32 lower_right, ImU32 lower_left) = 0;
    virtual void Rect(ImVec2 min, ImVec2 max, ImU32 colour, float rounding, float thickness) = 0;
    virtual void FilledRect(ImVec2 min, ImVec2 max, ImU32 colour) = 0;
    virtual void Line(ImVec2 a, ImVec2 b, ImU32 colour, float thickness) = 0;
    virtual void Card(ImVec2 min, ImVec2 max, float scale) = 0;
};

/// The viewport and the inputs of one overlay frame.
struct FrameInputs {
    ImVec2 origin{0, 0};
    ImVec2 size{1920, 1080};
    bool paused = false;
    bool show_fps = false;
    float frame_rate = 0.0f;
    int frame_gen_factor = 1;
};

/// The FPS panel's texts for a frame rate u and frame-generation factor v.
struct FpsTexts {
    std::string number;
    std::string detail;
    ImU32 accent;
};
FpsTexts MakeFpsTexts(float u, int v);

/// Text with a glow: four copies in glow offset by max(0.04 x size, 1), then the text.
void GlowText(Canvas& canvas, float size, ImVec2 pos, ImU32 colour, ImU32 glow,
              std::string_view text);
void DrawPaused(Canvas& canvas, const FrameInputs& in);
void DrawFpsPanel(Canvas& canvas, const FrameInputs& in, FrameTimeHistory& history);
void DrawQuitPrompt(Canvas& canvas, const FrameInputs& in);
/// The cutscene skip's frame: its logic, then its black and its prompt in the bottom right.
void DrawCutsceneSkip(ImDrawList* list, ImFont* font, ImVec2 origin, ImVec2 size, float dt);
/// The prompt's keys this frame: Escape (or the pad's cancel) closes it, Enter (or the pad's
/// accept) pushes SDL's quit event; both may happen in one frame.
void HandleQuitKeys();
/// Whether the open quit prompt answers the key (an SDL key code) or the pad button (an SDL
/// game controller button): Escape, Enter and the keypad's Enter, the pad's south and east
/// buttons. Its presses are the prompt's alone. False while it is closed. Any thread.
bool QuitPromptTakesKey(s32 sdl_keycode);
bool QuitPromptTakesPadButton(s32 sdl_button);

class Layer final : public ImGui::Layer::Layer {
public:
    void Draw() override;

private:
    FrameTimeHistory history;
};

/// The process's overlay layer (added by the presenter wiring as its first layer).
Layer& GetLayer();

/// A toast "VOLUME\n{}%" with the volume setting in force, after the volume keys changed it.
void ShowVolumeNotice();

/// The notice the presenter draws inside its window while the GPU is disabled: the largest
/// text that fits 0.7 of the window, recomputed only when the window's size changes.
void DrawNullGpuNotice();

/// The null-GPU notice's text size for a box (bisection between 1 and 200), cached per box.
struct NullGpuSizing {
    ImVec2 box{-1, -1};
    float size = -1.0f;
    u32 computations = 0;
    float SizeFor(ImVec2 new_box, ImVec2 (*measure)(float size, void* data), void* data);
};

inline constexpr ImU32 Amber = 0xFF18B6F4;
inline constexpr ImU32 AmberGlow = 0x1618B6F4;
inline constexpr ImU32 AmberTranslucent = 0xD818B6F4;
inline constexpr ImU32 Orange = 0xFF288CF5;
inline constexpr ImU32 Red = 0xFF3246EB;
inline constexpr ImU32 PanelTop = 0xC8201C1C;
inline constexpr ImU32 PanelBottom = 0xD70A0808;
inline constexpr ImU32 PanelBorder = 0x1EFFFFFF;
inline constexpr ImU32 TextColour = 0xFFEEEEEE;
inline constexpr ImU32 DimText = 0xFF969696;
inline constexpr ImU32 KeyBox = 0xCCEEEEEE;
inline constexpr ImU32 NoticeLine = 0xFFC8C8C8;

} // namespace Core::Devtools
