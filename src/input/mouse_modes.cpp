/*
 * Turns mouse input into controller state: stick axes, a motion override or touchpad input,
 * depending on the mouse mode. MousePolling hands each timer call to MousePollingTick, which first
 * clears up after a mode change, then runs one step function and returns the next interval. Button
 * events come in separately through ProcessMouseTouchpadEvent, and the two paths share the
 * process-wide MouseTouch state. Reading relative motion also consumes it, so several places take
 * it only to discard it.
 */
#include "input/mouse_modes.h"

#include "common/elf_info.h"
#include "common/env_switch.h"
#include "core/mouse_aim.h"
#include "imgui/kbm_help_state.h"
#include "input/controller.h"
#include "input/evaluation.h"
#include "input/input_config.h"
#include <SDL.h>
#include <algorithm>
#include <cmath>

namespace Input {

namespace {

/// The host's motion, or none in a scripted run (the script alone drives the pads).
std::pair<float, float> Motion(MouseHost& host) {
    // Taken even in a scripted run, since the read is what empties the accumulated movement.
    const auto motion = host.TakeMotion();
    return Common::IsTestScriptMode() ? std::pair{0.0f, 0.0f} : motion;
}

void CentreStick(GameController& pad, s32 target) {
    const s32 x = target == 1 ? 0 : 2;
    pad.Axis(x, StickCentre);
    pad.Axis(x + 1, StickCentre);
}

void JoystickStep(GameController& pad, MouseHost& host) {
    auto& movement = GetMouseMovement();
    const s32 target = movement.joystick_target.load(std::memory_order_relaxed);
    auto& aim = g_mouse_aim.Get();
    s32 stick = target;
    // Tested before the target of 0, so the motion is drained here even with no stick chosen. Only
    // the left stick keeps its mouse input while the hook is on.
    if (aim.Installed() && aim.Enabled() && target != 1) {
        host.TakeMotion(); // the camera hook takes the motion
        return;
    }
    if (stick == 0) {
        return;
    }
    const auto [dx, dy] = Motion(host);
    const float speed = GetMouseState().sensitivity.load(std::memory_order_relaxed);
    // The length of the motion is scaled and offset, then held between the dead-zone floor f and
    // 128. With speed 1 and the default offsets, a motion of (3, 4) gives u = 5 + 16 = 21, below f
    // = 64, so m = 64 and the axes become 166 and 179.
    const float u = std::sqrt(dx * dx + dy * dy) * speed +
                    128.0f * movement.speed_offset.load(std::memory_order_relaxed);
    const float f = 128.0f * movement.deadzone_offset.load(std::memory_order_relaxed);
    const float m = f > u ? f : (u > 128.0f ? 128.0f : u);
    const s32 x_axis = stick == 1 ? 0 : 2;
    // Without this case a resting mouse would still get the floor magnitude at angle 0 and push
    // the stick to the right.
    if (dx == 0.0f && dy == 0.0f) {
        pad.Axis(x_axis, StickCentre);
        pad.Axis(x_axis + 1, StickCentre);
        return;
    }
    const float theta = std::atan2(dy, dx);
    // Full deflection reaches 128 + 128 = 256, one more than an axis holds, hence the clamp.
    pad.Axis(x_axis, std::clamp(static_cast<s32>(m * std::cos(theta)) + 128, 0, 255));
    pad.Axis(x_axis + 1, std::clamp(static_cast<s32>(m * std::sin(theta)) + 128, 0, 255));
}

void GyroStep(GameController& pad, MouseHost& host) {
    const auto [dx, dy] = Motion(host);
    // Vertical motion always drives the first component; the flag decides whether horizontal
    // motion goes to the third or the second. A dx of 50 gives -0.5 there.
    if (Flags().mouse_gyro_roll_mode.load(std::memory_order_relaxed)) {
        pad.SetMotionOverride({-dy / 100.0f, 0.0f, -dx / 100.0f});
    } else {
        pad.SetMotionOverride({-dy / 100.0f, -dx / 100.0f, 0.0f});
    }
}

float CanCurve(float v) {
    const float a = std::fabs(v);
    // Written as a negated comparison so that NaN also yields 0. Past the dead zone the curve is
    // quadratic and keeps the sign: 0.575 gives k = 0.5 and about 0.35, and 1.0 gives 1.4.
    if (!(a >= 0.15f)) {
        return 0.0f;
    }
    const float k = (a - 0.15f) / 0.85f;
    return std::copysign(1.4f * k * k, v);
}

void TitleTouchpadStep(GameController& pad, MouseHost& host, u32 period_ms) {
    const auto [dx, dy] = Motion(host);
    // Dividing by the period in seconds makes the result a rate, so the same hand speed gives the
    // same turn at any poll interval. At sensitivity 25 and 8 ms, a dx of 10 gives -10 * 0.0015 /
    // 0.008 = -1.875. The lower bound of 1 ms prevents a division by zero.
    const float s = GetMouseState().sensitivity.load(std::memory_order_relaxed) / 25.0f * 0.0015f;
    const float t = static_cast<float>(std::max<u32>(period_ms, 1)) / 1000.0f;
    const float a = CanCurve(GetMouseState().can_aim_x.load(std::memory_order_relaxed));
    const float b = CanCurve(GetMouseState().can_aim_y.load(std::memory_order_relaxed));
    pad.SetMotionOverride({-dy * s / t - b, -dx * s / t - a, 0.0f});
    auto& touch = GetMouseTouch();
    pad.SetTouchpadState(0, false, touch.x, touch.y);
    const bool down = touch.down.load(std::memory_order_relaxed);
    // Axis 5 is written here only when the button state differs from the one this step last
    // reported.
    if (down != touch.last_reported.load(std::memory_order_relaxed)) {
        touch.last_reported = down;
        pad.Axis(5, down ? 127 : 0);
    }
}

void TouchpadStep(GameController& pad, MouseHost& host) {
    auto cursor = host.CursorInWindow();
    if (Common::IsTestScriptMode()) {
        cursor.buttons = 0;
    }
    const auto [w, h] = host.WindowSize();
    // A window size of 0, as WindowSize returns without mouse focus, falls back to the centre
    // instead of dividing by zero.
    const float x = w > 0 ? std::clamp(cursor.x / static_cast<float>(w), 0.0f, 1.0f) : 0.5f;
    const float y = h > 0 ? std::clamp(cursor.y / static_cast<float>(h), 0.0f, 1.0f) : 0.5f;
    const bool left = (cursor.buttons & 1) != 0;
    const bool right = (cursor.buttons & 4) != 0;
    pad.SetTouchpadState(0, left, x, y);
    pad.Axis(5, left ? 127 : 0);
    pad.Button(PadTouchpad, right);
}

bool SupportedTitle() {
    const auto& game = Common::ElfInfo::Instance();
    // The serial is looked up only once the game information is initialized.
    return game.initialized && IsPresetTitle(game.GameSerial());
}

} // namespace

std::pair<float, float> MouseHost::TakeMotion() {
    int x = 0;
    int y = 0;
    // SDL returns the movement since the previous call and resets it, so two readers would split
    // the motion between them.
    SDL_GetRelativeMouseState(&x, &y);
    return {static_cast<float>(x), static_cast<float>(y)};
}

MouseHost::Cursor MouseHost::CursorInWindow() {
    int x = 0;
    int y = 0;
    const u32 state = SDL_GetMouseState(&x, &y);
    u32 buttons = 0;
    buttons |= (state & SDL_BUTTON_LMASK) != 0 ? 1u : 0u;
    buttons |= (state & SDL_BUTTON_RMASK) != 0 ? 4u : 0u;
    return {static_cast<float>(x), static_cast<float>(y), buttons};
}

std::pair<s32, s32> MouseHost::WindowSize() {
    int w = 0;
    int h = 0;
    if (SDL_Window* const window = SDL_GetMouseFocus()) {
        SDL_GetWindowSizeInPixels(window, &w, &h);
    }
    return {w, h};
}

bool MouseAimHook::Enabled() {
    return Core::MouseAim::IsEnabled();
}

MouseTouch& GetMouseTouch() {
    // Never freed, so the reference stays valid for any thread still running at exit.
    static auto* const touch = new MouseTouch;
    return *touch;
}

u32 MousePollingTick(GameController& pad, u32 period_ms, MouseHost& host, bool supported_title) {
    g_mouse_aim.Get().Tick();
    auto& touch = GetMouseTouch();
    const s32 mode = static_cast<s32>(GetMouseMode());
    const s32 target = GetMouseMovement().joystick_target.load(std::memory_order_relaxed);
    // While the key is held, motion is discarded so that it cannot arrive as one jump on release.
    // The mode bookkeeping below is left alone, so a mode change made meanwhile is handled on the
    // first tick afterwards.
    if (touch.key_held.load(std::memory_order_relaxed)) {
        host.TakeMotion();
        if (mode == 1 && target == 2) {
            CentreStick(pad, 2);
        }
        return period_ms;
    }
    const s32 last = touch.last_motion_mode.load(std::memory_order_relaxed);
    // Leaving mode 2 or 3 must zero the override, or the last rotation would persist. This and the
    // checks below compare against the previous tick, so they have to run before the fields are
    // updated.
    if (last != 0 && last != mode) {
        pad.SetMotionOverride({0.0f, 0.0f, 0.0f});
    }
    // Drops movement gathered before the mode was entered; the joystick check below does the same
    // for mode 1.
    if ((mode == 2 || mode == 3) && mode != last) {
        host.TakeMotion();
    }
    touch.last_motion_mode = mode == 2 || mode == 3 ? mode : 0;
    const bool was_joystick = touch.was_joystick.load(std::memory_order_relaxed);
    // The stick keeps its last deflection unless it is centred on leaving joystick mode.
    if (target != 0 && was_joystick && mode != 1) {
        CentreStick(pad, target);
    }
    if (mode == 1 && !was_joystick) {
        host.TakeMotion();
    }
    touch.was_joystick = mode == 1;
    switch (mode) {
    case 1:
        JoystickStep(pad, host);
        break;
    case 2:
        GyroStep(pad, host);
        break;
    case 3:
        if (supported_title) {
            TitleTouchpadStep(pad, host, period_ms);
        } else {
            TouchpadStep(pad, host);
        }
        break;
    default:
        break;
    }
    // Touchpad mode polls every 8 ms; the other modes at the window's 33 ms.
    return mode == 3 ? 8 : 33;
}

u32 MousePolling(u32 interval, void* param) {
    static MouseHost host;
    // The param must point to a GameController that outlives the polling.
    return MousePollingTick(*static_cast<GameController*>(param), interval, host, SupportedTitle());
}

bool ProcessMouseTouchpadEvent(GameController& pad, const SDL_Event& event) {
    // False leaves the event to the caller. In touchpad mode, left and right button events and
    // motion are consumed.
    if (GetMouseMode() != MouseMode::Touchpad) {
        return false;
    }
    auto& touch = GetMouseTouch();
    bool right = false;
    if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) {
        const bool down = event.type == SDL_MOUSEBUTTONDOWN;
        if (event.button.button == SDL_BUTTON_RIGHT) {
            right = true;
        } else if (event.button.button == SDL_BUTTON_LEFT) {
            touch.down = down;
            if (down) {
                // Each left press starts again from the centre of the touchpad.
                touch.x = 0.5f;
                touch.y = 0.5f;
            }
        } else {
            return false;
        }
    } else if (event.type != SDL_MOUSEMOTION) {
        return false;
    }
    pad.Axis(5, touch.down.load(std::memory_order_relaxed) ? 127 : 0);
    pad.SetTouchpadState(0, false, touch.x, touch.y);
    if (right) {
        pad.Button(PadTouchpad, event.type == SDL_MOUSEBUTTONDOWN);
    }
    return true;
}

bool IsMouseAimActive() {
    auto& aim = g_mouse_aim.Get();
    if (!aim.Installed()) {
        return false;
    }
    // Mirrors the condition under which JoystickStep gives the motion up to the hook, with the
    // mode check added.
    return aim.Enabled() && GetMouseMode() == MouseMode::Joystick &&
           GetMouseMovement().joystick_target.load(std::memory_order_relaxed) != 1;
}

void ResetMouseTouch() {
    auto& touch = GetMouseTouch();
    touch.down = false;
    touch.x = 0.5f;
    touch.y = 0.5f;
    auto& marker = ImGui::KbmHelp::touch_marker;
    marker.x = 0.5f;
    marker.y = 0.5f;
    marker.touching = false;
}

void LeaveTouchpadMode(GameController& pad) {
    ResetMouseTouch();
    pad.SetTouchpadState(0, false, 0.5f, 0.5f);
}

void ToggleMouseMode(GameController& pad, bool touchpad) {
    const MouseMode mode = GetMouseMode();
    // Past this point the call either enters touchpad mode from another mode or leaves it for
    // joystick mode. Passing false while the mode is Off therefore changes nothing.
    if (touchpad == (mode == MouseMode::Touchpad)) {
        return;
    }
    if (mode == MouseMode::Touchpad) {
        ResetMouseTouch();
    }
    const MouseMode wanted = touchpad ? MouseMode::Touchpad : MouseMode::Joystick;
    SetMouseMode(mode == wanted ? MouseMode::Off : wanted);
    // Leaving touchpad mode releases the contact, axis 5 and the rotation at once, without waiting
    // for the next tick.
    if (!touchpad) {
        pad.SetTouchpadState(0, false, 0.5f, 0.5f);
        pad.Axis(5, 0);
        pad.SetMotionOverride({0.0f, 0.0f, 0.0f});
    }
}

// This state lives as long as the process, so one test would otherwise leak into the next. The
// movement values repeat the defaults declared in MouseMovement and must change with them.
void ResetMouseModesForTests() {
    auto& touch = GetMouseTouch();
    touch.x = 0.5f;
    touch.y = 0.5f;
    touch.down = false;
    touch.key_held = false;
    touch.last_reported = false;
    touch.last_motion_mode = 0;
    touch.was_joystick = false;
    auto& movement = GetMouseMovement();
    movement.deadzone_offset = 0.5f;
    movement.speed_offset = 0.125f;
    movement.joystick_target = 0;
    SetMouseSensitivity(1.0f);
    SetMouseMode(MouseMode::Off);
}

} // namespace Input
