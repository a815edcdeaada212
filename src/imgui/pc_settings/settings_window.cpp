#include "imgui/pc_settings/settings_window.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <SDL.h>
#include "common/elf_info.h"
#include "common/perf_counters.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_core.h"
#include "imgui/imgui_state.h"
#include "imgui/pc_settings/pc_settings.h"
#include "input/controller.h"
#include "input/input_config.h"
#include "render/live_settings.h"

namespace ImGui::PcSettings {

namespace {

constexpr const char* SensitivityKey = "mouse_aim_sensitivity";
constexpr const char* PageNames[] = {"DISPLAY", "GRAPHICS", "DLSS / FSR", "CONTROLS"};
constexpr ImU32 Amber = 0xFF18B6F4;

/// A colour with its alpha scaled by the fade-in.
ImU32 Faded(ImU32 colour, float t) {
    const float alpha = static_cast<float>(colour >> 24) * t;
    const u32 a = static_cast<u32>(std::clamp(alpha, 0.0f, 255.0f));
    return (colour & 0x00FFFFFFu) | (a << 24);
}

struct Design {
    ImVec2 origin;
    float scale;
    ImVec2 At(float x, float y) const { return {origin.x + x * scale, origin.y + y * scale}; }
};

Design DesignSpace(const ImGuiViewport* viewport) {
    const float s = std::min(viewport->Size.x / 1920.0f, viewport->Size.y / 1080.0f);
    return {{viewport->Pos.x + (viewport->Size.x - 1920.0f * s) / 2.0f,
             viewport->Pos.y + (viewport->Size.y - 1080.0f * s) / 2.0f},
            s};
}

ImFont* Font() {
    return ImGui::Core::overlay_font != nullptr ? ImGui::Core::overlay_font
                                                : ImGui::GetIO().FontDefault != nullptr
                                                      ? ImGui::GetIO().FontDefault
                                                      : ImGui::GetFont();
}

void StepSensitivity(float factor) {
    const float now = Input::GetMouseState().sensitivity.load();
    Input::SetVantorMouseSensitivity(std::clamp(now * factor, 0.25f, 100.0f), true);
}

/// Keys pressed this frame, repeats included.
bool AnyKey(std::initializer_list<SDL_Keycode> keys) {
    return std::any_of(keys.begin(), keys.end(),
                       [](SDL_Keycode key) { return ImGui::Core::KeyPressed(key); });
}
bool AnyPad(std::initializer_list<SDL_GameControllerButton> buttons) {
    return std::any_of(buttons.begin(), buttons.end(), [](SDL_GameControllerButton button) {
        return ImGui::Core::PadPressed(button);
    });
}

/// The sensitivity slider, 0.25 to 100 on a logarithmic track ending at right. A click on the
/// track starts a drag that follows the mouse anywhere and is saved once, at release.
void DrawSlider(ImDrawList* draw, s32 index, float right, float cy, float s, float t,
                bool row_hovered) {
    const float width = 110.0f * s;
    const float left = right - 12.0f * s - width;
    const float now = Input::GetMouseState().sensitivity.load();
    float p = std::clamp(std::log(4.0f * now) / std::log(400.0f), 0.0f, 1.0f);
    if (row_hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        ImGui::IsMouseHoveringRect({left - 12.0f * s, cy - 33.0f * s},
                                   {left + width + 12.0f * s, cy + 33.0f * s}, false)) {
        slider_drag = true;
        selected_row = index;
    }
    if (slider_drag) {
        p = std::clamp((ImGui::GetIO().MousePos.x - left) / width, 0.0f, 1.0f);
        const bool released = !ImGui::IsMouseDown(ImGuiMouseButton_Left);
        Input::SetVantorMouseSensitivity(std::pow(400.0f, p) * 0.25f, released);
        if (released) {
            slider_drag = false;
        }
    }
    draw->AddRectFilled({left, cy - 4.0f * s}, {left + width, cy + 4.0f * s},
                        Faded(0xFF463E3C, t), 4.0f * s);
    draw->AddRectFilledMultiColor({left, cy - 4.0f * s}, {left + p * width, cy + 4.0f * s},
                                  Faded(0xFF2870FF, t), Faded(Amber, t), Faded(Amber, t),
                                  Faded(0xFF2870FF, t));
    draw->AddCircleFilled({left + p * width, cy}, 13.0f * s, Faded(0x4018B6F4, t));
    draw->AddCircleFilled({left + p * width, cy}, 9.0f * s, Faded(0xFFF4F0F0, t));
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", Input::GetMouseState().sensitivity.load());
    draw->AddText(ImGui::GetFont(), 20.0f * s, {left - 80.0f * s, cy - 10.0f * s},
                  Faded(0xFFECECEC, t), text);
}

/// A list row's control: a segmented bar when its labels fit in 216 design units, else the
/// current label between arrows. A left click on a segment steps the row to it; true when
/// the mouse is over the control (the row's own click then does not step again).
bool DrawChoices(ImDrawList* draw, ImFont* font, Row& row, s32 index, float right, float cy,
                 float s, float t, bool row_hovered) {
    const float size = 22.0f * s;
    std::vector<float> widths;
    float total = 0.0f;
    for (const std::string& label : row.labels) {
        widths.push_back(font->CalcTextSizeA(size, FLT_MAX, 0.0f, label.c_str()).x + 32.0f * s);
        total += widths.back();
    }
    const bool selected = index == selected_row;
    if (total > 216.0f * s) {
        const std::string text = "<  " + row.labels[static_cast<size_t>(row.choice)] + "  >";
        const ImVec2 text_size = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
        draw->AddText(font, size, {right - text_size.x, cy - text_size.y / 2.0f},
                      Faded(selected ? Amber : 0xFFECECEC, t), text.c_str());
        return false;
    }
    const ImVec2 bar_a{right - total, cy - 20.0f * s}, bar_b{right, cy + 20.0f * s};
    draw->AddRectFilled(bar_a, bar_b, Faded(0x78000000, t), 20.0f * s);
    draw->AddRect(bar_a, bar_b, Faded(0x1EFFFFFF, t), 20.0f * s, 0, std::max(s, 1.0f));
    float x = bar_a.x;
    s32 clicked = -1;
    for (size_t j = 0; j < widths.size(); ++j) {
        const ImVec2 a{x, bar_a.y}, b{x + widths[j], bar_b.y};
        const bool current = static_cast<s32>(j) == row.choice;
        const bool under = row_hovered && ImGui::IsMouseHoveringRect(a, b, false);
        if (current) {
            draw->AddRectFilled({a.x + 3.0f * s, cy - 17.0f * s}, {b.x - 3.0f * s, cy + 17.0f * s},
                                Faded(selected ? Amber : 0xFF1E92BE, t), 20.0f * s);
        }
        const ImVec2 label = font->CalcTextSizeA(size, FLT_MAX, 0.0f, row.labels[j].c_str());
        draw->AddText(font, size, {a.x + (widths[j] - label.x) / 2.0f, cy - label.y / 2.0f},
                      Faded(current ? 0xFF120E0E : under ? 0xFFF4F0F0 : 0xFFA09896, t),
                      row.labels[j].c_str());
        if (under && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            clicked = static_cast<s32>(j);
        }
        x += widths[j];
    }
    if (clicked >= 0) {
        selected_row = index;
        if (clicked != row.choice) {
            row.Step(clicked - row.choice);
        }
    }
    return row_hovered && ImGui::IsMouseHoveringRect(bar_a, bar_b, false);
}

} // namespace

bool SupportedGame() {
    const auto& info = Common::ElfInfo::Instance();
    if (!info.initialized) {
        return false;
    }
    const std::string_view serial = info.GameSerial();
    return serial == "CUSA51807" || serial == "CUSA51826";
}

void SelectPage(s32 page) {
    current_page = page & 3;
    std::scoped_lock lock{TableMutex()};
    selected_row = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].page == current_page) {
            selected_row = static_cast<s32>(i);
            break;
        }
    }
}

std::vector<s32> PageRows() {
    std::scoped_lock lock{TableMutex()};
    std::vector<s32> page;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].page == current_page) {
            page.push_back(static_cast<s32>(i));
        }
    }
    return page;
}

void OpenWindow() {
    BuildRows();
    SelectPage(current_page);
    open_anim = 0.0f;
    open_time = 0.0f;
    window_open.store(true);
    ImGui::Core::AcquireGamepadInputCapture();
}

void CloseWindow() {
    if (!window_open.exchange(false)) {
        return;
    }
    slider_drag = false;
    ImGui::Core::ReleaseGamepadInputCapture();
}

void HandleWindowKeys(const WindowKeys& keys) {
    if (keys.wheel != 0.0f) {
        const std::vector<s32> page = PageRows();
        if (!page.empty()) {
            const auto at = std::find(page.begin(), page.end(), selected_row);
            s32 p = at == page.end() ? 0 : static_cast<s32>(at - page.begin());
            p = std::clamp(p + (keys.wheel > 0.0f ? -1 : 1), 0, static_cast<s32>(page.size()) - 1);
            selected_row = page[static_cast<size_t>(p)];
        }
    }
    if (keys.close) {
        CloseWindow();
        return;
    }
    if (keys.previous_page) {
        SelectPage(current_page - 1);
    }
    if (keys.next_page) {
        SelectPage(current_page + 1);
    }
    if (keys.page >= 0) {
        SelectPage(keys.page);
    }
    const std::vector<s32> page = PageRows();
    if (page.empty()) {
        return;
    }
    const s32 n = static_cast<s32>(page.size());
    const auto at = std::find(page.begin(), page.end(), selected_row);
    s32 p = at == page.end() ? 0 : static_cast<s32>(at - page.begin());
    if (keys.up) {
        p = (p + n - 1) % n;
    }
    if (keys.down) {
        p = (p + 1) % n;
    }
    selected_row = page[static_cast<size_t>(p)];
    if (!keys.decrease && !keys.increase) {
        return;
    }
    std::scoped_lock lock{TableMutex()};
    if (selected_row < 0 || selected_row >= static_cast<s32>(rows.size())) {
        return;
    }
    Row& row = rows[static_cast<size_t>(selected_row)];
    const bool sensitivity = std::string_view{row.key} == SensitivityKey;
    if (keys.decrease) {
        sensitivity ? StepSensitivity(1.0f / 1.1f) : row.Step(-1);
    }
    if (keys.increase) {
        sensitivity ? StepSensitivity(1.1f) : row.Step(1);
    }
}

WindowKeys ReadWindowKeys() {
    WindowKeys keys;
    keys.close = AnyKey({SDLK_e, SDLK_ESCAPE, SDLK_p}) || AnyPad({SDL_CONTROLLER_BUTTON_B});
    const bool tab = AnyKey({SDLK_TAB});
    const bool shift = ImGui::GetIO().KeyShift;
    keys.previous_page = (tab && shift) || AnyKey({SDLK_LEFTBRACKET, SDLK_q}) ||
                         AnyPad({SDL_CONTROLLER_BUTTON_LEFTSHOULDER});
    keys.next_page = (tab && !shift) || AnyKey({SDLK_RIGHTBRACKET}) ||
                     AnyPad({SDL_CONTROLLER_BUTTON_RIGHTSHOULDER});
    constexpr SDL_Keycode digits[] = {SDLK_1, SDLK_2, SDLK_3, SDLK_4};
    for (s32 i = 0; i < 4; ++i) {
        if (ImGui::Core::KeyPressed(digits[i])) {
            keys.page = i;
        }
    }
    keys.up = AnyKey({SDLK_w, SDLK_UP, SDLK_KP_8}) || AnyPad({SDL_CONTROLLER_BUTTON_DPAD_UP});
    keys.down =
        AnyKey({SDLK_s, SDLK_DOWN, SDLK_KP_2}) || AnyPad({SDL_CONTROLLER_BUTTON_DPAD_DOWN});
    keys.decrease =
        AnyKey({SDLK_a, SDLK_LEFT, SDLK_KP_4}) || AnyPad({SDL_CONTROLLER_BUTTON_DPAD_LEFT});
    keys.increase = AnyKey({SDLK_d, SDLK_RIGHT, SDLK_KP_6, SDLK_SPACE, SDLK_RETURN}) ||
                    AnyPad({SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_A});
    keys.wheel = ImGui::GetIO().MouseWheel;
    return keys;
}

void DrawWindow(const ImGuiViewport* viewport) {
    ImGuiIO& io = ImGui::GetIO();
    open_time += io.DeltaTime;
    open_anim = std::min(open_anim + io.DeltaTime / 0.22f, 1.0f);
    const float t = open_anim;
    const float ease = 1.0f - std::pow(1.0f - t, 3.0f);
    const float slide = (1.0f - ease) * 36.0f;
    const Design d = DesignSpace(viewport);
    const float s = d.scale;
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    ImFont* font = Font();

    draw->AddRectFilled(viewport->Pos,
                        {viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y},
                        Faded(0xB4000000, t));
    draw->AddText(font, 44.0f * s, d.At(120, 70 + slide / 2), Faded(0xFFFFFFFF, t), "PC SETTINGS");
    // Page tabs.
    float x = 120.0f;
    for (s32 page = 0; page < 4; ++page) {
        const bool shown = page == current_page;
        const ImVec2 size = font->CalcTextSizeA(26.0f * s, FLT_MAX, 0.0f, PageNames[page]);
        const ImVec2 at = d.At(x, 140 + slide / 2);
        draw->AddText(font, 26.0f * s, at, Faded(shown ? Amber : 0xFFA6A6A6, t), PageNames[page]);
        if (shown) {
            draw->AddRectFilled({at.x, at.y + size.y + 4 * s}, {at.x + size.x, at.y + size.y + 7 * s},
                                Faded(Amber, t));
        }
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
            ImGui::IsMouseHoveringRect(at, {at.x + size.x, at.y + size.y}, false)) {
            SelectPage(page);
        }
        x += size.x / s + 48.0f;
    }

    // The page's rows: label on the left, the value on the right; a click on the value steps
    // it (right click back).
    const float panel_left = 120.0f, panel_right = 1180.0f, row_height = 62.0f;
    const float top = 210.0f + slide;
    const std::vector<s32> page = PageRows();
    if (page.empty()) {
        draw->AddText(font, 24.0f * s, d.At(panel_left, top), Faded(0xFFA6A6A6, t),
                      "Nothing to set on this page with this graphics card.");
    }
    std::scoped_lock lock{TableMutex()};
    // Rows past the panel scroll so the selected one stays in it.
    const auto selected_at = std::find(page.begin(), page.end(), selected_row);
    const s32 selected_pos = selected_at == page.end() ? 0 : static_cast<s32>(selected_at - page.begin());
    const s32 visible = 10;
    const s32 first = std::max(0, selected_pos - visible + 1);
    const char* help = nullptr;
    for (s32 pos = first; pos < static_cast<s32>(page.size()) && pos < first + visible; ++pos) {
        const s32 index = page[static_cast<size_t>(pos)];
        if (index < 0 || index >= static_cast<s32>(rows.size())) {
            continue;
        }
        Row& row = rows[static_cast<size_t>(index)];
        const float y = top + static_cast<float>(pos - first) * row_height;
        const ImVec2 a = d.At(panel_left, y), b = d.At(panel_right, y + row_height - 8);
        const bool selected = index == selected_row;
        if (selected) {
            draw->AddRectFilled(a, b, Faded(0x5018B6F4, t));
            help = row.help;
        }
        const bool hovered = ImGui::IsMouseHoveringRect(a, b, false);
        draw->AddText(font, 26.0f * s, d.At(panel_left + 20, y + 12),
                      Faded(selected ? 0xFFFFFFFF : 0xFFCCCCCC, t), row.label);
        const float cy = a.y + (b.y - a.y) / 2.0f;
        const float right = b.x - 20.0f * s;
        const bool is_sensitivity = std::string_view{row.key} == SensitivityKey;
        bool over_control = false;
        if (is_sensitivity) {
            DrawSlider(draw, index, right, cy, s, t, hovered);
            over_control = true;
        } else if (!row.labels.empty()) {
            over_control = DrawChoices(draw, font, row, index, right, cy, s, t, hovered);
        }
        if (!row.live && row.choice != row.start_choice) {
            draw->AddText(font, 18.0f * s, d.At(panel_left + 520, y + 16), Faded(0xFF2870FF, t),
                          "RESTART");
        } else if (row.live && selected && !row.values.empty()) {
            draw->AddText(font, 18.0f * s, d.At(panel_left + 520, y + 16), Faded(0xFF8CDC6E, t),
                          "LIVE");
        }
        if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
            selected_row = index;
            is_sensitivity ? StepSensitivity(1.0f / 1.1f) : row.Step(-1);
        } else if (hovered && !over_control && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            selected_row = index;
            is_sensitivity ? StepSensitivity(1.1f) : row.Step(1);
        }
    }
    if (help != nullptr) {
        draw->AddText(font, 22.0f * s, d.At(1260, 210 + 1.4f * slide), Faded(0xFFD0D0D0, t), help,
                      nullptr, 560.0f * s);
    }
    // The footer chip closes the window.
    const ImVec2 chip_a = d.At(120, 960), chip_b = d.At(300, 1010);
    draw->AddRectFilled(chip_a, chip_b, Faded(0xDE141116, t));
    draw->AddText(font, 24.0f * s, d.At(140, 972), Faded(0xFFECECEC, t), "ESC  Back");
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        ImGui::IsMouseHoveringRect(chip_a, chip_b, false)) {
        CloseWindow();
    }
}

bool MenuScreenUp() {
    using namespace ImGui::GameMenuMouse;
    if (!menuMode.load() || (followClock.load() && !clockStopped.load())) {
        return false;
    }
    const u64 seen = Render::LiveSettings::menu_seen_frame.load();
    return seen != 0 && Common::Perf::FrameCounter().load() <= seen + 2;
}

void PcSettingsLayer::Draw() {
    if (!SupportedGame()) {
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    if (window_open.load()) {
        button_hovered.store(false);
        ImGui::SetNextWindowPos(viewport->Pos);
        ImGui::SetNextWindowSize(viewport->Size);
        ImGui::SetNextWindowFocus();
        constexpr ImGuiWindowFlags flags =
            ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
            ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
            ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
            ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
        if (ImGui::Begin("##vantor_pc_settings", nullptr, flags)) {
            ImGui::CaptureKeyboardFromApp(true);
            ImGui::CaptureMouseFromApp(true);
            HandleWindowKeys(ReadWindowKeys());
            if (window_open.load()) {
                DrawWindow(viewport);
            }
        }
        ImGui::End();
        return;
    }
    if (!MenuScreenUp()) {
        button_hovered.store(false);
        return;
    }
    const Design d = DesignSpace(viewport);
    const float s = d.scale;
    ImFont* font = Font();
    constexpr const char* label = "[P] PC Settings";
    const ImVec2 text = font->CalcTextSizeA(24.0f * s, FLT_MAX, 0.0f, label);
    const ImVec2 a = d.At(24, 110);
    const ImVec2 b{a.x + text.x + 36.0f * s, d.At(0, 160).y};
    const bool hovered = ImGui::IsMouseHoveringRect(a, b, false);
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    draw->AddRectFilled(a, b, 0xDE141116);
    draw->AddText(font, 24.0f * s, {a.x + 18.0f * s, a.y + (b.y - a.y - text.y) / 2.0f},
                  hovered ? 0xFFECECEC : 0xFFA6A6A6, label);
    button_hovered.store(hovered);
    const bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (clicked || ImGui::Core::KeyPressed(SDLK_p)) {
        button_hovered.store(false);
        OpenWindow();
    }
}

bool PcSettingsLayer::NeedsRedraw() const {
    if (window_open.load()) {
        return true;
    }
    using namespace ImGui::GameMenuMouse;
    if ((followClock.load() && !clockStopped.load()) || !menuMode.load()) {
        return false;
    }
    const u64 seen = Render::LiveSettings::menu_seen_frame.load();
    return seen != 0 && Common::Perf::FrameCounter().load() <= seen + 2;
}

PcSettingsLayer& GetPcSettingsLayer() {
    static PcSettingsLayer* const layer = new PcSettingsLayer;
    return *layer;
}

} // namespace ImGui::PcSettings
