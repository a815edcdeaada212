// The event loop's pad and keyboard routing: the pad's own touchpad click and touch points,
// then, for the supported titles, the emulated touchpad and motion of PadModes.
#include "common/logging/log.h"
#include "input/controller.h"
#include "sdl_window/pad_modes.h"
#include "sdl_window/window.h"
#include "sdl_window/window_services.h"
#include <SDL.h>

namespace Frontend {

namespace {
constexpr s32 SdlTouchpadButton = 20;
} // namespace

bool WindowSDL::HandleSupportedTitleInput(const WindowEvent& event) {
    if (!supported_title || !(event.IsKey() || event.IsMouse())) {
        return false;
    }
    return pad_modes->HandleKeyboardMouse(event, menu_mode);
}

void WindowSDL::HandlePadEvent(const WindowEvent& event) {
    const bool touch_click =
        (event.Is(EventType::PadButtonDown) || event.Is(EventType::PadButtonUp)) &&
        event.index == SdlTouchpadButton;
    const bool touch = event.Is(EventType::PadTouchDown) || event.Is(EventType::PadTouchMotion) ||
                       event.Is(EventType::PadTouchUp);
    if (touch_click || touch || event.Is(EventType::PadSensor)) {
        // The touchpad and the sensors belong to the pad that sent them; a gamepad bound to
        // no player slot (or one already unbound) drives nothing.
        Input::GameController* const pad =
            controllers.At(controllers.SlotOfJoystick(event.joystick_id));
        if (pad == nullptr) {
            LOG_DEBUG(Input, "Event {:#x} of gamepad {}, which drives no pad", event.type,
                      event.joystick_id);
            return;
        }
        if (touch_click) {
            pad->Button(Input::PadTouchpad, event.Is(EventType::PadButtonDown));
        } else if (touch) {
            pad->SetTouchpadState(event.index, !event.Is(EventType::PadTouchUp), event.touch_x,
                                  event.touch_y);
        } else if (event.index == SDL_SENSOR_GYRO) {
            pad->Gyro(event.sensor);
        } else if (event.index == SDL_SENSOR_ACCEL) {
            pad->Acceleration(event.sensor);
        }
        return;
    }
    if (supported_title && pad_modes->HandlePad(event, menu_mode)) {
        return;
    }
    services.ForwardPadEvent(event);
}

} // namespace Frontend
