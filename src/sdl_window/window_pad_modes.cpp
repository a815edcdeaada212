// The pad and keyboard modes of the event loop: the pad's own touchpad click and touch points,
// and, for the supported titles, the keyboard's touchpad emulation.
#include <SDL.h>
#include "input/controller.h"
#include "sdl_window/window.h"
#include "sdl_window/window_services.h"

namespace Frontend {

namespace {
constexpr s32 SdlTouchpadButton = 20;
} // namespace

bool WindowSDL::HandleSupportedTitleInput(const WindowEvent& event) {
    if (!supported_title) {
        return false;
    }
    return false;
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
    services.ForwardPadEvent(event);
}

} // namespace Frontend
