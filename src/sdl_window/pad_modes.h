// The touchpad and motion sensor of the console pad, made from what PC pads, the keyboard and
// the mouse have, for the supported titles: arrow-key and View + right-stick swipes, the View
// hold's two-finger touch, the T key's touch cursor, Q and B as a touchpad press, and the
// spray can (the pad's motion from the D-pad, raised by the game's request or by View +
// D-pad). Event handlers run on the main thread; the timers on SDL's timer thread, each
// state behind its own mutex.
#pragma once

#include <memory>
#include <mutex>
#include <vector>
#include "common/types.h"

namespace Input {
class GameController;
}

namespace Frontend {

struct WindowEvent;
class WindowServices;

/// Direction codes of the View swipe (the arrow keys use their key codes).
enum SwipeCode : s32 {
    SwipeUp = 0x7FFF0001,
    SwipeDown = 0x7FFF0002,
    SwipeLeft = 0x7FFF0003,
    SwipeRight = 0x7FFF0004,
};

class PadModes {
public:
    static constexpr u32 SwipeStepMs = 70;
    static constexpr u32 HoldMs = 150;

    /// services: where the synthetic events for the bindings go.
    PadModes(Input::GameController& pad, WindowServices& services)
        : pad{pad}, services{services}, timer_owner{std::make_shared<TimerOwner>()} {
        timer_owner->self = this;
    }
    ~PadModes();

    PadModes(const PadModes&) = delete;
    PadModes& operator=(const PadModes&) = delete;

    /// The supported titles' keys that come before the menu keys: F (the spray can and the
    /// mouse as touchpad), W/A/S/D/Space (back to the mouse as stick) and the cutscene-skip
    /// keys; true when used up.
    bool HandleTitleKeys(const WindowEvent& event, bool menu_mode);
    /// The supported titles' keys and mouse as touchpad (T cursor, arrow swipes, Q/B), mouse
    /// aim, and the left button as R2 in choice scenes; true when used up.
    bool HandleKeyboardMouse(const WindowEvent& event, bool menu_mode);
    /// A pad event of a supported title before the bindings see it; true when used up.
    bool HandlePad(const WindowEvent& event, bool menu_mode);
    /// The game's motion request (0x8028) or its end (0x8029).
    void HandleMotionRequest(bool wanted);

    [[nodiscard]] bool CanActive() const { return can_active; }
    [[nodiscard]] bool Spraying() const;

    // Swipes, shared by the arrow keys and the View swipe.
    void StartSwipe(s32 key, float start_x, float start_y, float end_x, float end_y);
    void EndSwipe(s32 key);

private:
    /// What a timer reaches the modes through. SDL's timer removal does not wait for a tick
    /// its thread has already taken, so no timer points at the modes themselves: a tick takes
    /// the mutex, and finds `self` cleared once the modes are gone.
    struct TimerOwner {
        std::mutex mutex;
        PadModes* self = nullptr;
    };
    /// One timer's own record, freed by its last tick (a timer never removed, it ends itself).
    struct TimerParam {
        std::shared_ptr<TimerOwner> owner;
        u32 (PadModes::*step)(u32 generation); ///< the next interval, 0 to stop
        u32 generation;
    };
    static u32 OnTimer(u32 interval, void* param);
    /// Starts a one-shot timer running `step`; false when SDL could not start it.
    bool AddTimer(u32 ms, u32 (PadModes::*step)(u32), u32 generation);
    u32 SwipeStep(u32 generation);
    u32 TwoFingerStep(u32 generation);
    u32 ViewHoldStep(u32 generation);

    bool HandleCanMode(const WindowEvent& event, bool menu_mode);
    void HandleQB(const WindowEvent& event);
    void PutCanAway();
    void LeaveTouchpadForStick();
    /// Tells the mouse modes whether a key holds the first finger, and the help overlay the T
    /// cursor's touch. With the Q/B mutex held.
    void ShareKeyTouch(bool keys_hold_finger);
    void SetSpraying(bool on);
    void SetAim(float x, float y);

    Input::GameController& pad;
    WindowServices& services;

    std::mutex swipe_mutex;
    s32 swipe_key = 0;
    float swipe_end_x = 0, swipe_end_y = 0;
    int swipe_phase = 0;
    bool swipe_held = false;
    u32 swipe_generation = 0;

    std::mutex view_mutex;
    bool view_active = false;
    bool view_swiped = false;
    s32 view_direction = 0;
    u32 view_generation = 0;

    std::mutex qb_mutex;
    bool q_held = false;
    bool b_held = false;
    bool two_finger = false;
    u32 two_finger_generation = 0;

    bool mouse_r2 = false; ///< the left button holds R2 (a choice scene)

    bool t_cursor = false;
    float t_x = 0.5f, t_y = 0.5f;

    bool can_active = false;
    bool can_by_game = false;
    bool game_dropped = false;
    u64 drop_time_ms = 0;
    bool view_held = false;
    float right_x = 0, right_y = 0; ///< the pad's right stick as its events gave it, -1 to 1

    std::shared_ptr<TimerOwner> timer_owner;
};

} // namespace Frontend
