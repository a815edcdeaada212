/*
 * Carries SDL events from the thread that receives them to the overlay's next frame, and decides
 * which of them the game does not get. Process gathers state under the mutex; Apply, run before
 * ImGui starts its frame, copies it into ImGuiIO and empties what counts for one frame only.
 * KeyPressed, KeyFirstPressed and PadPressed read what the last Apply set aside and take no lock,
 * so they belong on Apply's thread. ReadWants and Consumes stand apart from the queue: one takes a
 * snapshot of ImGui's focus, the other judges an event by it.
 */
#include "imgui/imgui_input.h"

#include <algorithm>
#include <cfloat>
#include <imgui_internal.h>

namespace ImGui::Input {
namespace {

constexpr s32 ThumbDeadZone = 8000;

// A button outside 0 to 31, such as SDL's invalid -1, gives an empty mask: setting, clearing or
// testing it then does nothing, and no shift goes out of range.
u32 Bit(int button) {
    return button >= 0 && button < 32 ? 1u << button : 0u;
}

// KeyMap gives the index into KeysDown for each ImGui key. Apply fills KeysDown by scancode, so
// the entries must be scancodes, not key codes.
void SetKeyMap(ImGuiIO& io) {
    io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
    io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
    io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
    io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
    io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
    io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
    io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
    io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
    io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
    io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
    io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
    io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
    io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
}

// ImGui counts left, right, middle while SDL counts left, middle, right, so subtracting one would
// swap two buttons. -1 marks a button ImGui has no place for.
int MouseButtonIndex(u8 sdl_button) {
    switch (sdl_button) {
    case SDL_BUTTON_LEFT:
        return 0;
    case SDL_BUTTON_RIGHT:
        return 1;
    case SDL_BUTTON_MIDDLE:
        return 2;
    case SDL_BUTTON_X1:
        return 3;
    case SDL_BUTTON_X2:
        return 4;
    default:
        return -1;
    }
}

} // namespace

// Needs a current context. With no focused window nav_window is not set here, and the other nav_
// fields that depend on one are left at their defaults.
Wants ReadWants(ImGuiID display_id) {
    const ImGuiIO& io = ImGui::GetIO();
    Wants w;
    w.capture_mouse = io.WantCaptureMouse;
    w.capture_keyboard = io.WantCaptureKeyboard;
    w.nav_active = io.NavActive;
    if (const ImGuiWindow* nav = GImGui->NavWindow) {
        w.nav_window = true;
        w.nav_takes_mouse =
            (nav->Flags & (ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus)) == 0;
        w.nav_is_display = nav->ID == display_id;
    }
    return w;
}

// Mouse and key releases fall to the default, so the game still sees the end of a press it was
// given. A non-zero capture_count leaves keyboard and pad to the game but does not affect the
// mouse. Focus on the display window does the same.
bool Consumes(const SDL_Event& event, const Wants& w, s32 capture_count) {
    switch (event.type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEWHEEL:
        return w.capture_mouse && w.nav_window && w.nav_takes_mouse;
    case SDL_KEYDOWN:
    case SDL_TEXTINPUT:
        return capture_count == 0 && w.capture_keyboard && w.nav_window && !w.nav_is_display;
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP:
    case SDL_CONTROLLERSENSORUPDATE:
        return capture_count == 0 && w.nav_active && w.nav_window && !w.nav_is_display;
    default:
        return false;
    }
}

// True means the event was recorded, not that the game loses it; that is for Consumes. Presses are
// kept twice, as held and as pressed since the last Apply, so a key that goes down and up between
// two frames still shows as down for one.
bool InputQueue::Process(const SDL_Event& event) {
    std::scoped_lock lock{mutex};
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const bool down = event.type == SDL_KEYDOWN;
        const int code = event.key.keysym.scancode;
        if (code >= 0 && code < SDL_NUM_SCANCODES) {
            keys_down[code] = down;
            if (down) {
                keys_pressed[code] = 1;
            }
        }
        // Kept apart from the scancode table, with one entry for each press or repeat, for the
        // queries by key code.
        if (down) {
            keycodes_pressed.push_back({event.key.keysym.sym, event.key.repeat != 0});
        }
        modifiers = event.key.keysym.mod;
        return true;
    }
    case SDL_TEXTINPUT:
        text += event.text.text;
        return true;
    case SDL_MOUSEMOTION:
        mouse_pos = {static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)};
        return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const int b = MouseButtonIndex(event.button.button);
        if (b < 0) {
            return false;
        }
        if (event.type == SDL_MOUSEBUTTONDOWN) {
            mouse_down |= 1u << b;
            mouse_pressed |= 1u << b;
        } else {
            mouse_down &= ~(1u << b);
        }
        return true;
    }
    case SDL_MOUSEWHEEL:
        // Only the direction counts: an event with y = 3 adds 1 and one with y = -2 takes 1 away,
        // while several events before a frame add up.
        wheel_h += event.wheel.x > 0 ? 1.0f : event.wheel.x < 0 ? -1.0f : 0.0f;
        wheel += event.wheel.y > 0 ? 1.0f : event.wheel.y < 0 ? -1.0f : 0.0f;
        return true;
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_LEAVE:
            mouse_pos = {-FLT_MAX, -FLT_MAX};
            return true;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            // Apply sets focus back to -1, meaning no change. Only the last change before a frame
            // is passed on.
            focus = 1;
            return true;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            focus = 0;
            return true;
        default:
            return false;
        }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        pad_seen = true;
        if (event.type == SDL_CONTROLLERBUTTONDOWN) {
            pad_down |= Bit(event.cbutton.button);
            pad_pressed |= Bit(event.cbutton.button);
        } else {
            pad_down &= ~Bit(event.cbutton.button);
        }
        return true;
    case SDL_CONTROLLERAXISMOTION:
        pad_seen = true;
        if (event.caxis.axis < SDL_CONTROLLER_AXIS_MAX) {
            axes[event.caxis.axis] = event.caxis.value;
        }
        return true;
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
        // A pad that goes away leaves nothing held.
        pad_down = 0;
        std::fill(std::begin(axes), std::end(axes), s16{0});
        return true;
    default:
        if (event.type == PadsRebound) {
            // The pads were bound to the players again: what the old pad held is let go, and
            // the overlay has a pad again once one speaks. Not an event the overlay reads.
            pad_down = 0;
            std::fill(std::begin(axes), std::end(axes), s16{0});
            pad_seen = false;
        }
        return false;
    }
}

void InputQueue::Apply(ImGuiIO& io) {
    std::scoped_lock lock{mutex};
    // A new context's key map has no scancodes in it yet, so one entry is enough to tell whether
    // it must be filled.
    if (io.KeyMap[ImGuiKey_Tab] != SDL_SCANCODE_TAB) {
        SetKeyMap(io);
    }
    if (focus >= 0) {
        io.AddFocusEvent(focus == 1);
        focus = -1;
    }
    for (int i = 0; i < SDL_NUM_SCANCODES && i < IM_ARRAYSIZE(io.KeysDown); ++i) {
        io.KeysDown[i] = keys_down[i] || keys_pressed[i];
    }
    std::fill(keys_pressed.begin(), keys_pressed.end(), u8{0});
    io.KeyCtrl = (modifiers & KMOD_CTRL) != 0;
    io.KeyShift = (modifiers & KMOD_SHIFT) != 0;
    io.KeyAlt = (modifiers & KMOD_ALT) != 0;
    io.KeySuper = (modifiers & KMOD_GUI) != 0;
    if (!text.empty()) {
        io.AddInputCharactersUTF8(text.c_str());
        text.clear();
    }
    io.MousePos = mouse_pos;
    for (int b = 0; b < MouseButtons; ++b) {
        io.MouseDown[b] = ((mouse_down | mouse_pressed) >> b) & 1;
    }
    mouse_pressed = 0;
    io.MouseWheel += wheel;
    io.MouseWheelH += wheel_h;
    wheel = wheel_h = 0.0f;
    // The swap runs even with nothing queued: it is what ends the presses of the frame before. The
    // clear then drops them and keeps the storage.
    frame_keycodes.swap(keycodes_pressed);
    keycodes_pressed.clear();
    const u32 pad = pad_down | pad_pressed;
    // Set before the early returns below, so PadPressed works with gamepad navigation turned off.
    frame_pad_pressed = pad_pressed;
    pad_pressed = 0;

    // The helpers below only raise values, so without this an input let go would stay held.
    std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
    if ((io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad) == 0) {
        return;
    }
    if (!pad_seen) {
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
        return;
    }
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    const auto button = [&](ImGuiNavInput input, SDL_GameControllerButton b) {
        if (pad & Bit(b)) {
            io.NavInputs[input] = 1.0f;
        }
    };
    // West (the menu) and north (text input) are left out on purpose.
    button(ImGuiNavInput_Activate, SDL_CONTROLLER_BUTTON_A);
    button(ImGuiNavInput_Cancel, SDL_CONTROLLER_BUTTON_B);
    button(ImGuiNavInput_DpadLeft, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    button(ImGuiNavInput_DpadRight, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    button(ImGuiNavInput_DpadUp, SDL_CONTROLLER_BUTTON_DPAD_UP);
    button(ImGuiNavInput_DpadDown, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    button(ImGuiNavInput_FocusPrev, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    button(ImGuiNavInput_FocusNext, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    button(ImGuiNavInput_TweakSlow, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    button(ImGuiNavInput_TweakFast, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    const auto analog = [&](ImGuiNavInput input, SDL_GameControllerAxis axis, s32 from,
                            s32 to) {
        // Scales the travel past the dead zone to 0..1. For left, from -8000 to -32768, an axis at
        // -20384 gives -12384 / -24768 = 0.5. At rest the result is about -0.32, and the max with
        // the zeroed input keeps it at 0.
        const float v = static_cast<float>(axes[axis] - from) / static_cast<float>(to - from);
        io.NavInputs[input] = std::max(io.NavInputs[input], std::min(v, 1.0f));
    };
    analog(ImGuiNavInput_LStickLeft, SDL_CONTROLLER_AXIS_LEFTX, -ThumbDeadZone, -32768);
    analog(ImGuiNavInput_LStickRight, SDL_CONTROLLER_AXIS_LEFTX, ThumbDeadZone, 32767);
    analog(ImGuiNavInput_LStickUp, SDL_CONTROLLER_AXIS_LEFTY, -ThumbDeadZone, -32768);
    analog(ImGuiNavInput_LStickDown, SDL_CONTROLLER_AXIS_LEFTY, ThumbDeadZone, 32767);
}

// Clears the presses set aside for the current frame too, so the queries below answer false until
// another Apply brings new ones.
void InputQueue::Reset() {
    std::scoped_lock lock{mutex};
    std::fill(keys_down.begin(), keys_down.end(), u8{0});
    std::fill(keys_pressed.begin(), keys_pressed.end(), u8{0});
    keycodes_pressed.clear();
    frame_keycodes.clear();
    modifiers = 0;
    text.clear();
    mouse_pos = {-FLT_MAX, -FLT_MAX};
    mouse_down = mouse_pressed = 0;
    wheel = wheel_h = 0.0f;
    focus = -1;
    pad_down = pad_pressed = frame_pad_pressed = 0;
    std::fill(std::begin(axes), std::end(axes), s16{0});
    pad_seen = false;
}

bool InputQueue::KeyPressed(SDL_Keycode key) const {
    return std::any_of(frame_keycodes.begin(), frame_keycodes.end(),
                       [key](const KeyPress& press) { return press.key == key; });
}

// A frame in which a held key sent only repeats answers false here and true in KeyPressed.
bool InputQueue::KeyFirstPressed(SDL_Keycode key) const {
    return std::any_of(frame_keycodes.begin(), frame_keycodes.end(),
                       [key](const KeyPress& press) { return press.key == key && !press.repeat; });
}

// Tests the latched presses rather than the held buttons, so a button held since an earlier frame
// answers false.
bool InputQueue::PadPressed(SDL_GameControllerButton button) const {
    return (frame_pad_pressed & Bit(button)) != 0;
}

} // namespace ImGui::Input
