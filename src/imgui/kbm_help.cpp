#include "imgui/kbm_help.h"

#include "common/elf_info.h"
#include "imgui/kbm_help_state.h"
#include "imgui/overlay_style.h"
#include "input/controller.h"
#include "input/input_config.h"
#include <algorithm>
#include <array>
#include <utility>

namespace ImGui::KbmHelp {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 27> Keys = {{
    {"W A S D", "Move"},
    {"MOUSE", "Look"},
    {"LEFT CLICK", "Fire power"},
    {"RIGHT CLICK", "Aim / zoom"},
    {"SPACE", "Jump / hover"},
    {"E", "Dash"},
    {"F", "Execute / melee / Comet Drop"},
    {"G", "Subdue / heal / Good Karma"},
    {"Q", "Drain / absorb power"},
    {"B (HOLD)", "Move car"},
    {"LEFT SHIFT", "Heavy ammo"},
    {"LEFT CTRL", "Special ability"},
    {"C", "Left stick press"},
    {"SIDE MOUSE", "Right stick press"},
    {"ARROW KEYS", "Touchpad swipes"},
    {"T (HOLD)", "Finger on the touchpad, placed by the mouse"},
    {"NUMPAD 8 2 4 6", "D-pad / menus"},
    {"ESCAPE", "Pause / menus"},
    {"Z / X", "Tilt for graffiti"},
    {"F", "Shake the spray can (hold)"},
    {"F7", "Mouse capture on / off"},
    {"F10", "Frame rate"},
    {"F11", "Fullscreen"},
    {"F12", "Screenshot"},
    {"TAB (HOLD)", "Skip cutscene"},
    {"CTRL+SHIFT+END", "Quit"},
    {"F1", "Hide this guide"},
}};

constexpr std::array<const char*, 5> FootLines = {
    "Graffiti: Z holds out the can, F shakes it, the mouse aims, left click sprays; walk to stop.",
    "Pad without motion: Back + D-pad raises the can; D-pad left/right tilt, up shakes,",
    "right stick aims, R2 sprays; D-pad down or B puts it away.",
    "Xbox pad: View is the touchpad (hold: both thumbs, to move a car);",
    "View + right stick swipes the touchpad. Prompts follow the device used last.",
};

float InputSensitivity() {
    return Input::GetMouseState().sensitivity.load(std::memory_order_relaxed);
}

const SensitivityAccess InputAccess{InputSensitivity, Input::SetVantorMouseSensitivity};
const SensitivityAccess* access = &InputAccess;

bool IsThisGame() {
    const auto& info = Common::ElfInfo::Instance();
    return info.initialized && (info.game_serial == "CUSA51807" || info.game_serial == "CUSA51826");
}

ImFont* OverlayFont() {
    ImFont* font = ImGui::Core::overlay_font ? ImGui::Core::overlay_font : GetIO().FontDefault;
    return font != nullptr ? font : GetFont();
}

void DrawGuide(float s) {
    const ImGuiViewport* vp = GetMainViewport();
    SetNextWindowPos({vp->WorkPos.x + vp->WorkSize.x - 16.0f, vp->WorkPos.y + 16.0f},
                     ImGuiCond_Always, {1.0f, 0.0f});
    ImFont* font = OverlayFont();
    PushFont(font);
    PushStyleColor(ImGuiCol_WindowBg, 0u);
    PushStyleColor(ImGuiCol_Border, 0u);
    PushStyleColor(ImGuiCol_FrameBg, 0x16FFFFFFu);
    PushStyleColor(ImGuiCol_FrameBgHovered, 0x22FFFFFFu);
    PushStyleColor(ImGuiCol_FrameBgActive, 0x2CFFFFFFu);
    PushStyleColor(ImGuiCol_SliderGrab, AccentColor);
    PushStyleColor(ImGuiCol_SliderGrabActive, AccentColor);
    PushStyleColor(ImGuiCol_Text, 0xFFEEEEEEu);
    PushStyleVar(ImGuiStyleVar_WindowPadding, {26.0f * s, 22.0f * s});
    PushStyleVar(ImGuiStyleVar_ItemSpacing, {10.0f * s, 5.0f * s});
    bool open = guide_visible.load(std::memory_order_relaxed);
    constexpr ImGuiWindowFlags Flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    if (Begin("##vantor_kbm_controls", &open, Flags)) {
        // This Dear ImGui has no font size of its own per push: the window's scale gives 22 s.
        SetWindowFontScale(22.0f * s / font->FontSize);
        ImDrawList* dl = GetWindowDrawList();
        const ImVec2 pos = GetWindowPos();
        const ImVec2 size = GetWindowSize();
        dl->PushClipRectFullScreen();
        DrawCardBackground(dl, pos, {pos.x + size.x, pos.y + size.y}, s);
        dl->PopClipRect();

        const ImVec2 p = GetCursorScreenPos();
        const float title = 32.0f * s;
        const float g = std::max(1.0f, 0.04f * title);
        const ImU32 glow = (AccentColor & 0x00FFFFFFu) | (0x16u << 24);
        for (const ImVec2 o : {ImVec2{-g, 0}, ImVec2{g, 0}, ImVec2{0, -g}, ImVec2{0, g}}) {
            dl->AddText(font, title, {p.x + o.x, p.y + o.y}, glow, "KEYBOARD & MOUSE");
        }
        dl->AddText(font, title, p, AccentColor, "KEYBOARD & MOUSE");
        Dummy({1.0f, 40.0f * s});

        float value = access->get();
        SetNextItemWidth(260.0f * s);
        if (SliderFloat("Mouse sensitivity", &value, 0.25f, 100.0f, "%.2fx")) {
            access->set(value, false);
        }
        if (IsItemDeactivatedAfterEdit()) {
            access->set(value, true);
        }
        Dummy({1.0f, 6.0f * s});

        const float column = GetStyle().WindowPadding.x + 190.0f * s;
        for (const auto& [key, action] : Keys) {
            TextColored(ColorConvertU32ToFloat4(AccentColor), "%s", key);
            SameLine(column);
            TextUnformatted(action);
        }
        Dummy({1.0f, 4.0f * s});
        PushStyleColor(ImGuiCol_Text, 0xFF969696u);
        for (const char* line : FootLines) {
            TextUnformatted(line);
        }
        PopStyleColor();
    }
    End();
    PopStyleVar(2);
    PopStyleColor(8);
    PopFont();
}

void DrawTouchpad() {
    const ImGuiViewport* vp = GetMainViewport();
    ImDrawList* dl = GetForegroundDrawList();
    const PadRect pad = TouchpadRect(vp->WorkPos, vp->WorkSize);
    const ImVec2 a = pad.min, b = pad.max;
    const float w = b.x - a.x, h = b.y - a.y;
    dl->AddRectFilled(a, b, 0xC8100C0Au, 10.0f);
    dl->AddRect(a, b, 0x96FFFFFFu, 10.0f, 0, 2.0f);
    for (const float f : {1.0f / 3.0f, 2.0f / 3.0f}) {
        dl->AddLine({a.x + w * f, a.y + 4.0f}, {a.x + w * f, b.y - 4.0f}, 0x1EFFFFFFu, 1.0f);
        dl->AddLine({a.x + 4.0f, a.y + h * f}, {b.x - 4.0f, a.y + h * f}, 0x1EFFFFFFu, 1.0f);
    }
    const ImVec2 c{a.x + w * touch_marker.x.load(std::memory_order_relaxed),
                   a.y + h * touch_marker.y.load(std::memory_order_relaxed)};
    dl->AddCircleFilled(c, 13.0f, 0x5A2D26DEu);
    dl->AddCircleFilled(c, 7.0f, 0xFF4646FFu);
    dl->AddCircle(c, 7.0f, 0xE6FFFFFFu, 0, 1.5f);
    const char* caption = "Move the mouse to place the finger, click to press, let go of T to lift";
    const float text = CalcTextSize(caption).x;
    dl->AddText({a.x + (w - text) / 2.0f, b.y + 6.0f}, 0xE6EBEBEBu, caption);
}

void DrawShaking() {
    const ImGuiViewport* vp = GetMainViewport();
    ImDrawList* dl = GetForegroundDrawList();
    const float cx = vp->WorkPos.x + vp->WorkSize.x / 2.0f;
    const float ty = vp->WorkPos.y;
    dl->AddRectFilled({cx - 42.0f, ty + 24.0f}, {cx + 42.0f, ty + 54.0f}, 0xEB18308Cu, 5.0f);
    dl->AddText({cx - 28.0f, ty + 31.0f}, 0xFFFFFFFFu, "SHAKING");
}

} // namespace

PadRect TouchpadRect(ImVec2 work_pos, ImVec2 work_size) {
    const float w = std::clamp(0.17f * work_size.x, 220.0f, 420.0f);
    const float h = 0.49f * w;
    const float x0 = work_pos.x + (work_size.x - w) / 2.0f;
    const float y0 = work_pos.y + 0.8f * work_size.y - h;
    return {{x0, y0}, {x0 + w, y0 + h}};
}

void KbmHelpLayer::Draw() {
    if (!IsThisGame()) {
        return;
    }
    const float s = GetMainViewport()->Size.y / 1080.0f;
    if (guide_visible.load(std::memory_order_relaxed)) {
        DrawGuide(s);
    }
    if (touch_marker.shown.load(std::memory_order_relaxed)) {
        DrawTouchpad();
    }
    if (motion_shaking.load(std::memory_order_relaxed)) {
        DrawShaking();
    }
}

bool KbmHelpLayer::NeedsRedraw() const {
    return guide_visible.load(std::memory_order_relaxed) ||
           motion_shaking.load(std::memory_order_relaxed) ||
           touch_marker.shown.load(std::memory_order_relaxed);
}

KbmHelpLayer& GetKbmHelpLayer() {
    static KbmHelpLayer layer;
    return layer;
}

void ToggleGuide() {
    // Only the window's event loop flips it.
    guide_visible.store(!guide_visible.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void SetSensitivityAccessForTest(const SensitivityAccess* test_access) {
    access = test_access != nullptr ? test_access : &InputAccess;
}

} // namespace ImGui::KbmHelp
