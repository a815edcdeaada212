// The event loop's pad and keyboard routing: the pad's own touchpad click and touch points,
// then, for the supported titles, the emulated touchpad and motion of PadModes.
#include <SDL.h>
#include "input/controller.h"
#include "sdl_window/pad_modes.h"
#include "sdl_window/window.h"
#include "sdl_window/window_services.h"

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
    auto& pad = controllers[0];
    if ((event.Is(EventType::PadButtonDown) || event.Is(EventType::PadButtonUp)) &&
        event.index == SdlTouchpadButton) {
        pad.Button(Input::PadTouchpad, event.Is(EventType::PadButtonDown));
        return;
    }
    if (event.Is(EventType::PadTouchDown) || event.Is(EventType::PadTouchMotion) ||
        event.Is(EventType::PadTouchUp)) {
        pad.SetTouchpadState(event.index, !event.Is(EventType::PadTouchUp), event.touch_x,
                             event.touch_y);
        return;
    }
    if (supported_title && pad_modes->HandlePad(event, menu_mode)) {
        return;
    }
    services.ForwardPadEvent(event);
}

} // namespace Frontend
