// Menu mode: the keys and the mouse of the supported titles drive the game's own menus
// through the menu mouse. Menu keys hold pad buttons while they are down and let them go
// 40 ms after they come up, so even a short tap lasts long enough for the game's pad polling.
// Which presses leave menu mode depends on whether menu mode already follows the game clock:
// before that the window alone decides, afterwards only the clock switches it (a few keys
// aside).
#include <SDL.h>
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "core/game_ui.h"
#include "imgui/game_menu_mouse.h"
#include "input/controller.h"
#include "sdl_window/window.h"
#include "sdl_window/window_services.h"

namespace Frontend {

namespace MenuMouse = ImGui::GameMenuMouse;

namespace {

/// The release of a menu key, and of a wheel step in menu mode.
constexpr u32 MenuKeyReleaseMs = 40;
constexpr u32 WheelReleaseMs = 60;

/// The pad button a key holds in menu mode; 0 when the key holds none (Escape only holds
/// circle on the game's pause screen once menu mode follows the clock).
u32 MenuKeyButton(s32 key) {
    switch (key) {
    case SDLK_RIGHT:
        return Input::PadRight;
    case SDLK_LEFT:
        return Input::PadLeft;
    case SDLK_DOWN:
        return Input::PadDown;
    case SDLK_UP:
        return Input::PadUp;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return Input::PadCross;
    case SDLK_BACKSPACE:
        return Input::PadCircle;
    case SDLK_ESCAPE:
        return MenuMouse::followClock && Core::GameUi::IsPauseScreen() ? u32{Input::PadCircle}
                                                                         : 0;
    default:
        return 0;
    }
}

/// Keys whose press ends menu mode (until the clock decides it): crouch, dodge, reload and
/// the other game actions.
bool IsLeavingKey(s32 key) {
    switch (key) {
    case SDLK_c:
    case SDLK_q:
    case SDLK_r:
    case SDLK_v:
    case SDLK_LCTRL:
    case SDLK_LSHIFT:
        return true;
    default:
        return false;
    }
}

bool IsMoveKey(s32 key) {
    return key == SDLK_w || key == SDLK_a || key == SDLK_s || key == SDLK_d;
}

} // namespace

void WindowSDL::HandleSkillTreeChanged() {
    if (!menu_mode) {
        skill_tree_cursor = false;
        return;
    }
    const bool on = MenuMouse::cardMode;
    if (on == skill_tree_cursor) {
        return;
    }
    // The skill tree moves its own cursor from relative motion; the pointer is hidden then.
    SetRelativeMouse(on);
    if (on) {
        SDL_ShowCursor(SDL_DISABLE);
    } else {
        if (!Common::IsTestScriptMode()) {
            SDL_WarpMouseInWindow(window, width / 2, height / 2);
        }
        SDL_ShowCursor(SDL_ENABLE);
    }
    skill_tree_cursor = on;
}

WindowSDL::ButtonOrigin WindowSDL::NoteMouseButton(const WindowEvent& event) {
    ButtonOrigin origin;
    if (event.mouse_button >= button_origin.size()) {
        return origin;
    }
    u8& record = button_origin[event.mouse_button];
    if (event.Is(EventType::MouseButtonDown)) {
        record = menu_mode ? 2 : 1;
    } else if (event.Is(EventType::MouseButtonUp)) {
        // A button pressed outside menu mode goes back to the bindings on release, so the pad
        // button it pressed there does not stay held.
        origin.foreign = menu_mode && record == 1;
        origin.pressed_in_menu = record == 2;
        record = 0;
    }
    return origin;
}

void WindowSDL::SpendClickOrLeave(const WindowEvent& event) {
    if (click_credit > 0) {
        --click_credit;
    } else {
        SetMenuMode(event, false);
    }
}

bool WindowSDL::HandleMenuKeys(const WindowEvent& event, const ButtonOrigin& origin,
                               bool& escape) {
    const bool key_down = event.Is(EventType::KeyDown);
    // A held key lets its button go however menu mode changed in between.
    if (event.Is(EventType::KeyUp)) {
        const auto held = held_menu_keys.find(event.key);
        if (held == held_menu_keys.end()) {
            return false;
        }
        MenuMouse::ReleaseButtonAfter(held->second, MenuKeyReleaseMs);
        held_menu_keys.erase(held);
        return true;
    }
    if (services.PcSettingsOpen() || dialog_open) {
        return false;
    }
    const bool follows_clock = MenuMouse::followClock;
    const bool alt = (event.modifiers & KMOD_ALT) != 0;

    if (key_down) {
        if (menu_mode) {
            MenuMouse::hoverMoved = false;
        }
        if (menu_mode && !alt) {
            if (const u32 button = MenuKeyButton(event.key)) {
                if (event.repeat || held_menu_keys.contains(event.key)) {
                    return true;
                }
                Core::GameUi::OnMenuKey(SDL_GetKeyName(event.key),
                                        Common::Perf::FrameCounter().load());
                if (event.key == SDLK_RIGHT || event.key == SDLK_LEFT) {
                    MenuMouse::StepHorizontal(event.key == SDLK_RIGHT ? 1 : -1);
                }
                MenuMouse::SetButton(button, true);
                held_menu_keys.emplace(event.key, button);
                return true;
            }
        }
        if (event.key == SDLK_ESCAPE) {
            if (!event.repeat) {
                MenuMouse::escapeFrame = Common::Perf::FrameCounter().load();
                if (menu_mode ? !follows_clock : !MenuMouse::clockStopped) {
                    SetMenuMode(event, !menu_mode);
                }
                escape = true;
            }
            return false;
        }
        if (!menu_mode) {
            return false;
        }
        if (event.repeat) {
            // Holding a move key means walking away from the menu.
            if (IsMoveKey(event.key) && !follows_clock) {
                SetMenuMode(event, false);
            }
            return false;
        }
        if (event.key == SDLK_e) {
            if (!follows_clock) {
                SpendClickOrLeave(event);
            }
        } else if (event.key == SDLK_SPACE || event.key == SDLK_g) {
            click_credit = click_credit >= 1 ? 2 : 1;
        } else if (IsLeavingKey(event.key) && !follows_clock) {
            SetMenuMode(event, false);
        }
        return false;
    }

    if (!menu_mode) {
        return false;
    }
    if (event.Is(EventType::MouseButtonDown)) {
        switch (event.mouse_button) {
        case SDL_BUTTON_LEFT:
            if (MenuMouse::hoveredHotspot == 4) {
                // The "back" hotspot: circle, and usually out of the menu with it.
                MenuMouse::OnLeftClick();
                if (!follows_clock) {
                    SpendClickOrLeave(event);
                }
                return true;
            }
            if (MenuMouse::HoverTakesClick()) {
                click_credit = click_credit >= 1 ? 2 : 1;
            }
            return false;
        case SDL_BUTTON_RIGHT:
            if (MenuMouse::rowHovered) {
                MenuMouse::OnRightClick();
                if (!MenuMouse::onValue && !follows_clock) {
                    SpendClickOrLeave(event);
                }
                return true;
            }
            [[fallthrough]];
        case SDL_BUTTON_MIDDLE:
            if (!follows_clock) {
                SetMenuMode(event, false);
            }
            return false;
        default:
            return false;
        }
    }
    if (event.Is(EventType::MouseButtonUp) && event.mouse_button == SDL_BUTTON_RIGHT &&
        origin.pressed_in_menu) {
        return true;
    }
    return false;
}

bool WindowSDL::HandleMenuMouse(const WindowEvent& event) {
    const bool down = event.Is(EventType::MouseButtonDown);
    if (down || event.Is(EventType::MouseButtonUp)) {
        if (event.mouse_button != SDL_BUTTON_LEFT) {
            if (down && event.mouse_button == SDL_BUTTON_RIGHT) {
                MenuMouse::TapButton(Input::PadCircle);
            }
            return true;
        }
        if (down) {
            if (!MenuMouse::OnLeftClick()) {
                MenuMouse::OnPress();
            }
        } else {
            MenuMouse::thumbGrab = false;
            if (!MenuMouse::clickTaken.exchange(false)) {
                MenuMouse::OnRelease();
            }
        }
        return true;
    }
    if (event.Is(EventType::MouseMotion)) {
        const float scale = height < 1 ? 1.0f : 1080.0f / static_cast<float>(height);
        MenuMouse::OnMotion(event.xrel * scale, event.yrel * scale);
        return false;
    }
    if (event.Is(EventType::MouseWheel) && event.wheel_y != 0.0f) {
        MenuMouse::steerRequest = false;
        const u32 button = event.wheel_y > 0.0f ? u32{Input::PadUp} : u32{Input::PadDown};
        MenuMouse::SetButton(button, true);
        MenuMouse::ReleaseButtonAfter(button, WheelReleaseMs);
        return true;
    }
    return false;
}

} // namespace Frontend
