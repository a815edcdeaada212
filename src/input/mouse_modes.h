// The mouse standing in for parts of player 1's pad: a stick (joystick mode), the motion
// sensor (gyro mode) or the touchpad (touchpad mode; for the supported game, aiming through
// the pad's motion while the left button holds R2). A 33 ms timer runs MousePolling on SDL's
// timer thread; the window's thread passes mouse events to ProcessMouseTouchpadEvent. Every
// shared value is one word, loaded and stored whole.
#pragma once

#include "common/hook_slot.h"
#include "common/types.h"
#include <atomic>
#include <utility>

union SDL_Event;

namespace Input {

class GameController;

/// What the mouse modes read of the host mouse.
class MouseHost {
public:
    virtual ~MouseHost() = default;
    /// The relative motion gathered since the last call, in pixels.
    virtual std::pair<float, float> TakeMotion();
    struct Cursor {
        float x = 0;
        float y = 0;
        u32 buttons = 0; ///< bit 0 left, bit 2 right
    };
    virtual Cursor CursorInWindow();
    /// The game window's size in pixels.
    virtual std::pair<s32, s32> WindowSize();
};

/// The mouse-aim camera hook's side the mouse modes use. The null object: no hook installed.
class MouseAimHook {
public:
    virtual ~MouseAimHook() = default;
    virtual bool Installed() { return false; }
    /// Enabled unless VANTOR_MOUSE_AIM begins with "0" (decided on first use).
    virtual bool Enabled();
    virtual void Tick() {}
    virtual void AddMouseDelta(float dx, float dy) {}
};
inline Common::HookSlot<MouseAimHook> g_mouse_aim;

/// The touch the mouse makes in touchpad mode, and the window's words beside it.
struct MouseTouch {
    std::atomic<float> x{0.5f};
    std::atomic<float> y{0.5f};
    std::atomic<bool> down{false};
    /// A key of the window holds a touchpad finger down.
    std::atomic<bool> key_held{false};
    // The polling's own memory of the previous tick.
    std::atomic<bool> last_reported{false};
    std::atomic<s32> last_motion_mode{0};
    std::atomic<bool> was_joystick{false};
};
MouseTouch& GetMouseTouch();

/// One tick of the mouse modes for the pad; returns the next period in ms.
u32 MousePollingTick(GameController& pad, u32 period_ms, MouseHost& host, bool supported_title);
/// The SDL timer callback (user data: player 1's controller).
u32 MousePolling(u32 interval, void* param);

/// A mouse event in touchpad mode; true when it was taken.
bool ProcessMouseTouchpadEvent(GameController& pad, const SDL_Event& event);
/// Mouse motion belongs to the camera hook (joystick mode, target other than the left stick).
bool IsMouseAimActive();
/// Into touchpad mode (true) or out of it back to joystick mode (false).
void ToggleMouseMode(GameController& pad, bool touchpad);
/// What leaving touchpad mode does to the touch, whatever mode comes next (the window's mode
/// hotkeys and menu mode): the mouse's touch lifted and centred, the help overlay's marker
/// too, and the pad's first finger lifted at the centre. The mode word is the caller's.
void LeaveTouchpadMode(GameController& pad);
/// Puts the mouse's touch and the help overlay's marker back to the centre, not touching.
void ResetMouseTouch();

/// Puts the mouse-mode words back to their start (tests).
void ResetMouseModesForTests();

} // namespace Input
