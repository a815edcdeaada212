/*
 * Decides each frame whether the settings window is open and turns keys and pad buttons into page,
 * row and value changes. PcSettingsLayer::Draw is the entry: while the window is closed it paints
 * the menu button and waits for a click or P; while open it reads the keys, applies them and then
 * hands over to DrawWindow. Pages and rows are tracked as indexes into the shared table rows,
 * which is read under TableMutex. OpenWindow has to rebuild that table before a row is selected,
 * and CloseWindow undoes its gamepad capture.
 */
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
struct Design {
    ImVec2 origin;
    float scale;
    ImVec2 At(float x, float y) const { return {origin.x + x * scale, origin.y + y * scale}; }
};

// The smaller ratio makes the whole 1920 x 1080 space fit, and the rest is split evenly as
// margins. A 3440 x 1440 viewport gives a scale of 1.333 and a left margin of 440 pixels.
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

// Steps by ratio, so a press feels alike at low and high values: 2.0 goes to 2.2 and back. The
// result stays within 0.25 to 100. The slider passes true as the second argument only when the
// button is released; a key step is complete at once.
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

} // namespace

bool SupportedGame() {
    const auto& info = Common::ElfInfo::Instance();
    // Until the game's info is filled in there is no serial to compare, so the answer is no.
    if (!info.initialized) {
        return false;
    }
    const std::string_view serial = info.GameSerial();
    return serial == "CUSA51807" || serial == "CUSA51826";
}

void SelectPage(s32 page) {
    // The mask wraps in both directions: -1 becomes 3 and 4 becomes 0, so callers can pass
    // current_page - 1 or + 1 unchecked.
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

// Takes TableMutex itself. DrawRows calls it while DrawWindow already holds that mutex, so the
// mutex must allow the same thread to lock it again.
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
    // The table comes first because selected_row is an index into it; an index chosen before the
    // rebuild could point at another row.
    BuildRows();
    SelectPage(current_page);
    open_anim = 0.0f;
    open_time = 0.0f;
    window_open.store(true);
    ImGui::Core::AcquireGamepadInputCapture();
}

void CloseWindow() {
    // The exchange lets one call per opening pass, so a second close in the same frame does not
    // release the gamepad capture twice.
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
            // The wheel stops at the first and last row, unlike the up and down keys. A selection
            // that is not on the page counts as its first row.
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
    // Fetched again because the page may have just changed above.
    const std::vector<s32> page = PageRows();
    if (page.empty()) {
        return;
    }
    const s32 n = static_cast<s32>(page.size());
    const auto at = std::find(page.begin(), page.end(), selected_row);
    s32 p = at == page.end() ? 0 : static_cast<s32>(at - page.begin());
    if (keys.up) {
        // Adding n before the modulo keeps the value from going negative: with 5 rows, up from row
        // 0 gives (0 + 4) % 5 = 4.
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
    // The index came from PageRows, which has released the lock since, so it is checked again
    // against the table now held.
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
    // P opens the window too: a held P neither opens nor closes it again at the repeat rate.
    keys.close = AnyKey({SDLK_e, SDLK_ESCAPE}) || ImGui::Core::KeyFirstPressed(SDLK_p) ||
                 AnyPad({SDL_CONTROLLER_BUTTON_B});
    // Tab serves both directions, so Shift is read once and the two page flags below exclude each
    // other for that key.
    const bool tab = AnyKey({SDLK_TAB});
    const bool shift = ImGui::GetIO().KeyShift;
    keys.previous_page = (tab && shift) || AnyKey({SDLK_LEFTBRACKET, SDLK_q}) ||
                         AnyPad({SDL_CONTROLLER_BUTTON_LEFTSHOULDER});
    keys.next_page = (tab && !shift) || AnyKey({SDLK_RIGHTBRACKET}) ||
                     AnyPad({SDL_CONTROLLER_BUTTON_RIGHTSHOULDER});
    constexpr SDL_Keycode digits[] = {SDLK_1, SDLK_2, SDLK_3, SDLK_4};
    for (s32 i = 0; i < 4; ++i) {
        if (ImGui::Core::KeyFirstPressed(digits[i])) {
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

bool MenuScreenUp() {
    using namespace ImGui::GameMenuMouse;
    if (!menuMode.load() || (followClock.load() && !clockStopped.load())) {
        return false;
    }
    // A menu frame counts as current for two more frames: seen at 100, it holds up to frame 102.
    // Zero means that no menu frame has been recorded.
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
        // The ImGui window shows nothing of its own, but its state storage holds the animation
        // values that DrawWindow uses. End must run whatever Begin returns.
        if (ImGui::Begin("##vantor_pc_settings", nullptr, flags)) {
            ImGui::CaptureKeyboardFromApp(true);
            ImGui::CaptureMouseFromApp(true);
            HandleWindowKeys(ReadWindowKeys());
            // The keys may just have closed the window, in which case nothing more is drawn.
            if (window_open.load()) {
                DrawWindow(viewport);
            }
        }
        ImGui::End();
        // Returning here keeps the P press that closed the window from reaching the open test
        // below and reopening it in the same frame.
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
    // Clipping is off because the button is painted on the foreground list and belongs to no ImGui
    // window.
    const bool hovered = ImGui::IsMouseHoveringRect(a, b, false);
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    draw->AddRectFilled(a, b, 0xDE141116);
    draw->AddText(font, 24.0f * s, {a.x + 18.0f * s, a.y + (b.y - a.y - text.y) / 2.0f},
                  hovered ? 0xFFECECEC : 0xFFA6A6A6, label);
    button_hovered.store(hovered);
    const bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (clicked || ImGui::Core::KeyFirstPressed(SDLK_p)) {
        button_hovered.store(false);
        OpenWindow();
    }
}

// Repeats the conditions of MenuScreenUp, so redraws are requested for as long as the button or
// the window can be on screen.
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
    // Allocated once and not deleted, so the reference stays valid even while static objects are
    // being destroyed at exit.
    static PcSettingsLayer* const layer = new PcSettingsLayer;
    return *layer;
}

} // namespace ImGui::PcSettings
