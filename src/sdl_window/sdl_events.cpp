/*
 * Turns raw SDL events into the flat WindowEvent that the window's loop reads, and puts the
 * program's own events on SDL's queue. TranslateEvent copies fields from the union member that
 * belongs to the event's type and returns nothing for an event the loop has no use for. Window
 * sub-events, an X11 destroy notice and the script's keys get a new type on the way; the rest keep
 * their number. What the push functions queue comes back through the same translation, on the
 * thread that waits for events.
 */
#include "sdl_window/sdl_events.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include "input/test_script.h"

namespace Frontend {

namespace {

// Sub-events without a case here, such as focus changes or moves, make TranslateEvent drop the
// event. SDL can send both resize kinds for one change, so WindowResized may arrive twice.
std::optional<EventType> WindowChange(u8 sub_event) {
    switch (sub_event) {
    case SDL_WINDOWEVENT_EXPOSED:
        return EventType::WindowExposed;
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED: // also the only sign of a full-screen change
        return EventType::WindowResized;
    case SDL_WINDOWEVENT_MINIMIZED:
        return EventType::WindowMinimized;
    case SDL_WINDOWEVENT_MAXIMIZED:
        return EventType::WindowMaximized;
    case SDL_WINDOWEVENT_RESTORED:
        return EventType::WindowRestored;
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<WindowEvent> TranslateEvent(const SDL_Event& event) {
    WindowEvent out;
    out.type = event.type;
    switch (event.type) {
    case SDL_QUIT:
        return out;
    case SDL_WINDOWEVENT: {
        const auto change = WindowChange(event.window.event);
        if (!change) {
            return std::nullopt;
        }
        out.type = static_cast<u32>(*change);
        out.window_id = event.window.windowID;
        return out;
    }
    case SDL_SYSWMEVENT:
#if defined(SDL_VIDEO_DRIVER_X11)
        // A window destroyed from outside (no window manager asked first) ends the game as
        // a closed window does.
        if (event.syswm.msg != nullptr && event.syswm.msg->subsystem == SDL_SYSWM_X11 &&
            event.syswm.msg->msg.x11.event.type == DestroyNotify) {
            out.type = static_cast<u32>(EventType::Quit);
            return out;
        }
#endif
        return std::nullopt;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        out.window_id = event.key.windowID;
        out.key = event.key.keysym.sym;
        out.modifiers = event.key.keysym.mod;
        out.repeat = event.key.repeat != 0;
        return out;
    case SDL_TEXTINPUT:
        out.window_id = event.text.windowID;
        // The typed text is not carried over; the overlay reads it from the raw event.
        return out;
    case SDL_MOUSEMOTION:
        out.window_id = event.motion.windowID;
        out.x = static_cast<float>(event.motion.x);
        out.y = static_cast<float>(event.motion.y);
        out.xrel = static_cast<float>(event.motion.xrel);
        out.yrel = static_cast<float>(event.motion.yrel);
        out.mouse_id = event.motion.which;
        return out;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        out.window_id = event.button.windowID;
        out.mouse_button = event.button.button;
        out.mouse_id = event.button.which;
        out.x = static_cast<float>(event.button.x);
        out.y = static_cast<float>(event.button.y);
        return out;
    case SDL_MOUSEWHEEL:
        out.window_id = event.wheel.windowID;
        out.wheel_x = event.wheel.preciseX;
        out.wheel_y = event.wheel.preciseY;
        out.mouse_id = event.wheel.which;
        return out;
    case SDL_CONTROLLERAXISMOTION:
        out.joystick_id = event.caxis.which;
        out.index = event.caxis.axis;
        out.value = event.caxis.value;
        return out;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        out.joystick_id = event.cbutton.which;
        out.index = event.cbutton.button;
        return out;
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
        // For an added pad SDL gives a device index here, for a removed one an instance id, so the
        // two numbers must not be compared.
        out.joystick_id = event.cdevice.which;
        return out;
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP:
        out.joystick_id = event.ctouchpad.which;
        out.index = event.ctouchpad.finger;
        out.touch_x = event.ctouchpad.x;
        out.touch_y = event.ctouchpad.y;
        return out;
    case SDL_CONTROLLERSENSORUPDATE:
        out.joystick_id = event.csensor.which;
        out.index = event.csensor.sensor;
        out.sensor = {event.csensor.data[0], event.csensor.data[1], event.csensor.data[2]};
        return out;
    default:
        break;
    }
    if (event.type == static_cast<u32>(WindowUserEvent::ScriptKey)) {
        // data1 is only a flag: non-null means pressed. The result looks like an ordinary key, and
        // the keyboard id alone tells HandleEvent that the script sent it.
        out.type = static_cast<u32>(event.user.data1 != nullptr ? EventType::KeyDown
                                                                : EventType::KeyUp);
        out.keyboard_id = ScriptKeyboardId;
        out.key = event.user.code;
        out.window_id = event.user.windowID;
        return out;
    }
    if (event.type == static_cast<u32>(WindowUserEvent::MouseWheelReleased)) {
        // This event has a user number but the layout of a wheel event, so its step is read from
        // event.wheel.
        out.wheel_x = event.wheel.preciseX;
        out.wheel_y = event.wheel.preciseY;
        return out;
    }
    // Has to come after the two checks above, or those events would leave without their fields.
    if (event.type > SDL_USEREVENT && event.type < SDL_LASTEVENT) {
        return out;
    }
    return std::nullopt;
}

bool PushUserEvent(WindowUserEvent code) {
    // Zeroed, so an event pushed here carries no data besides its number. SDL copies it into the
    // queue, so a local is enough.
    SDL_Event event{};
    event.type = static_cast<u32>(code);
    return SDL_PushEvent(&event) == 1;
}

void PushDialogMouseEvent(bool dialog_open) {
    PushUserEvent(dialog_open ? WindowUserEvent::DialogOpened : WindowUserEvent::DialogClosed);
}

// Both headers spell these numbers out; if they drifted apart, the script's keys would no longer
// be recognised.
static_assert(static_cast<u32>(WindowUserEvent::ScriptKey) == Input::ScriptKeyEvent);
static_assert(ScriptKeyboardId == Input::ScriptKeyboardId);

} // namespace Frontend
