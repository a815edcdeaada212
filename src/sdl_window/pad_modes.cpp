/*
 * Turns keyboard, mouse and PC pad events into touches and motion overrides on the console pad. A
 * handler returns true when it has used the event up, and false when the event should go on to the
 * next one. Swipes and holds finish later in timer steps, which recognise their own press by a
 * generation number, so raising the counter cancels a pending step. HandlePad deals with the View
 * button and its swipes first and passes the rest to HandleCanMode, whose can state
 * HandleMotionRequest changes too. The swipe, View and Q/B mutexes are not nested in one another;
 * keep it so.
 */
#include "sdl_window/pad_modes.h"

#include <SDL.h>
#include <algorithm>
#include <cmath>
#include "common/logging/log.h"
#include "imgui/kbm_help_state.h"
#include "input/controller.h"
#include "input/mouse_modes.h"
#include "sdl_window/prompt_switch.h"
#include "sdl_window/sdl_events.h"
#include "sdl_window/window_services.h"

namespace Frontend {

namespace {

// Touch positions are fractions of the touchpad with y growing downwards, so the swipe up runs
// from 0.88 to 0.12. The arrow key and the code stay distinct because EndSwipe compares its key
// with the one that started the swipe: letting an arrow key go cannot end a swipe made with the
// stick.
struct Direction {
    const char* name;
    s32 arrow_key;
    s32 code;
    float start_x, start_y, end_x, end_y;
};

constexpr Direction Directions[] = {
    {"up", SDLK_UP, SwipeUp, 0.5f, 0.88f, 0.5f, 0.12f},
    {"down", SDLK_DOWN, SwipeDown, 0.5f, 0.12f, 0.5f, 0.88f},
    {"left", SDLK_LEFT, SwipeLeft, 0.88f, 0.5f, 0.12f, 0.5f},
    {"right", SDLK_RIGHT, SwipeRight, 0.12f, 0.5f, 0.88f, 0.5f},
};

// Null for a key that is not an arrow, which HandleKeyboardMouse uses as its test for one.
const Direction* ByArrow(s32 key) {
    for (const auto& d : Directions) {
        if (d.arrow_key == key) {
            return &d;
        }
    }
    return nullptr;
}

// Null for a code outside the table. HandlePad dereferences the result directly, so every code it
// can choose needs a row in Directions.
const Direction* ByCode(s32 code) {
    for (const auto& d : Directions) {
        if (d.code == code) {
            return &d;
        }
    }
    return nullptr;
}

// SDL2's game-pad buttons and types.
constexpr s32 ButtonEast = SDL_CONTROLLER_BUTTON_B;
constexpr s32 ButtonNorth = SDL_CONTROLLER_BUTTON_Y;
constexpr s32 ButtonView = SDL_CONTROLLER_BUTTON_BACK;
constexpr s32 ButtonStart = SDL_CONTROLLER_BUTTON_START;
constexpr s32 DpadUp = SDL_CONTROLLER_BUTTON_DPAD_UP;
constexpr s32 DpadDown = SDL_CONTROLLER_BUTTON_DPAD_DOWN;
constexpr s32 DpadLeft = SDL_CONTROLLER_BUTTON_DPAD_LEFT;
constexpr s32 DpadRight = SDL_CONTROLLER_BUTTON_DPAD_RIGHT;

// Relies on SDL numbering the four directions consecutively in the order up, down, left, right.
bool IsDpad(s32 button) {
    return button >= DpadUp && button <= DpadRight;
}

// SDL's axis values run from -32768 to 32767, so the lowest would give slightly less than -1
// without the clamp.
float StickValue(s32 raw) {
    return std::clamp(static_cast<float>(raw) / 32767.0f, -1.0f, 1.0f);
}

} // namespace

PadModes::~PadModes() {
    // Waits for a tick under way; later ticks find nothing and end their timers.
    std::scoped_lock lock{timer_owner->mutex};
    // Timers still pending share ownership of the timer owner, so the mutex they lock outlives
    // this object.
    timer_owner->self = nullptr;
}

// The record belongs to the timer once SDL has accepted it, and OnTimer frees it on the last tick;
// when no timer starts, it is freed here.
bool PadModes::AddTimer(u32 ms, u32 (PadModes::*step)(u32), u32 generation) {
    auto* param = new TimerParam{timer_owner, step, generation};
    if (SDL_AddTimer(ms, &OnTimer, param) == 0) {
        delete param;
        return false;
    }
    return true;
}

// The owner's mutex is held for the whole step, and the step takes its own state mutex inside it.
// Code holding a state mutex must therefore not wait for the owner's mutex, or the main thread and
// the timer thread could block each other.
u32 PadModes::OnTimer(u32, void* param) {
    auto* p = static_cast<TimerParam*>(param);
    u32 next = 0;
    {
        std::scoped_lock lock{p->owner->mutex};
        if (PadModes* self = p->owner->self) {
            next = (self->*p->step)(p->generation);
        }
    }
    // SDL drops a timer whose callback returns 0, so nothing reads the record after this.
    if (next == 0) {
        delete p;
    }
    return next;
}

// Puts the finger down at the start and leaves the movement to SwipeStep. A new swipe replaces one
// under way: the old timer finds another generation and stops, and the old key no longer matches
// in EndSwipe.
void PadModes::StartSwipe(s32 key, float start_x, float start_y, float end_x, float end_y) {
    u32 generation;
    {
        std::scoped_lock lock{swipe_mutex};
        swipe_key = key;
        swipe_end_x = end_x;
        swipe_end_y = end_y;
        swipe_phase = 0;
        swipe_held = true;
        generation = ++swipe_generation;
        pad.SetTouchpadState(0, true, start_x, start_y);
    }
    if (!AddTimer(SwipeStepMs, &PadModes::SwipeStep, generation)) {
        pad.SetTouchpadState(0, false, start_x, start_y);
    }
}

// For a quick tap the finger is at the start at 0 ms, at the end at 70 ms and lifted at 140 ms.
// With the key still held at 70 ms the timer ends there, and EndSwipe lifts the finger.
u32 PadModes::SwipeStep(u32 generation) {
    std::scoped_lock lock{swipe_mutex};
    if (generation != swipe_generation) {
        return 0;
    }
    if (swipe_phase == 0) {
        pad.SetTouchpadState(0, true, swipe_end_x, swipe_end_y);
        swipe_phase = 1;
        // A key still held keeps the finger at the end until it goes up.
        return swipe_held ? 0 : SwipeStepMs;
    }
    pad.SetTouchpadState(0, false, swipe_end_x, swipe_end_y);
    return 0;
}

// In phase 0 the finger has not reached the end yet, so only the held flag is cleared and
// SwipeStep completes the swipe. In phase 1 the timer has already ended, so the finger is lifted
// here. A key that did not start the current swipe, or a second call for the same one, changes
// nothing.
void PadModes::EndSwipe(s32 key) {
    std::scoped_lock lock{swipe_mutex};
    if (key != swipe_key || !swipe_held) {
        return;
    }
    swipe_held = false;
    if (swipe_phase == 1) {
        pad.SetTouchpadState(0, false, swipe_end_x, swipe_end_y);
    }
}

// Spreads the single centre touch into two, at a quarter and three quarters of the width, once Q
// or B has been down for 150 ms. A shorter press has raised the generation by then and stays a
// one-finger press.
u32 PadModes::TwoFingerStep(u32 generation) {
    std::scoped_lock lock{qb_mutex};
    if (two_finger && generation == two_finger_generation) {
        pad.SetTouchpadState(0, true, 0.25f, 0.5f);
        pad.SetTouchpadState(1, true, 0.75f, 0.5f);
    }
    return 0;
}

// The same spread for a held View button. A stick swipe, a D-pad press or the release of View
// raises the generation, so a late tick does not put two fingers down over it.
u32 PadModes::ViewHoldStep(u32 generation) {
    std::scoped_lock lock{view_mutex};
    if (view_active && !view_swiped && generation == view_generation) {
        pad.SetTouchpadState(0, true, 0.25f, 0.5f);
        pad.SetTouchpadState(1, true, 0.75f, 0.5f);
    }
    return 0;
}

bool PadModes::Spraying() const {
    return Input::GetMouseState().spraying.load(std::memory_order_relaxed);
}

void PadModes::SetSpraying(bool on) {
    Input::GetMouseState().spraying.store(on, std::memory_order_relaxed);
    // The help overlay's "SHAKING" badge follows the can's shake (F, or the pad's north and
    // D-pad up).
    ImGui::KbmHelp::motion_shaking.store(on, std::memory_order_relaxed);
}

// The aim takes right-stick deflections from -1 to 1; zero for both centres it.
void PadModes::SetAim(float x, float y) {
    auto& mouse = Input::GetMouseState();
    mouse.can_aim_x.store(x, std::memory_order_relaxed);
    mouse.can_aim_y.store(y, std::memory_order_relaxed);
}

// Callers check for touchpad mode first, so a mouse mode chosen since then is left alone.
void PadModes::LeaveTouchpadForStick() {
    // The mouse modes own touchpad mode: back to the stick, touch lifted at the centre, R2 let
    // go (its bit follows the axis), no synthetic rate; the spray can's shake ends too.
    Input::ToggleMouseMode(pad, false);
    pad.SetMotionOverrideMode(false, true);
}

void PadModes::ShareKeyTouch(bool keys_hold_finger) {
    // The mouse polling leaves the first finger to the keys while they hold it; the help
    // overlay shows the on-screen touchpad with the T cursor's touch while T is held.
    auto& touch = Input::GetMouseTouch();
    touch.key_held.store(keys_hold_finger, std::memory_order_relaxed);
    auto& marker = ImGui::KbmHelp::touch_marker;
    marker.x.store(t_x, std::memory_order_relaxed);
    marker.y.store(t_y, std::memory_order_relaxed);
    marker.touching.store(t_cursor, std::memory_order_relaxed);
    marker.shown.store(t_cursor, std::memory_order_relaxed);
}

// F is used up on press and release alike. The other keys act here and are still passed on, so one
// press of Space can leave touchpad mode and also count as a held skip key.
bool PadModes::HandleTitleKeys(const WindowEvent& event, bool menu_mode) {
    if (!event.IsKey()) {
        return false;
    }
    const bool down = event.Is(EventType::KeyDown);
    switch (event.key) {
    case SDLK_f:
        if (down && !event.repeat && !menu_mode) {
            Input::SetMouseMode(Input::MouseMode::Touchpad);
            SDL_SetRelativeMouseMode(SDL_TRUE);
        }
        // Outside the check above on purpose of the release: F going up has to end the shake even
        // when a menu has opened meanwhile.
        pad.SetMotionOverrideMode(down, true);
        SetSpraying(down);
        return true;
    case SDLK_w:
    case SDLK_a:
    case SDLK_s:
    case SDLK_d:
    case SDLK_SPACE:
        if (down && !event.repeat && Input::GetMouseMode() == Input::MouseMode::Touchpad) {
            LeaveTouchpadForStick();
        }
        break;
    default:
        break;
    }
    if (event.key == SDLK_RETURN || event.key == SDLK_ESCAPE || event.key == SDLK_SPACE) {
        services.SetSkipKeysHeld(down);
    }
    return false;
}

// The order of the tests matters: while T is held, its cursor takes mouse motion and the left
// button before aiming, touchpad mode or R2 can. Aiming, the input note and R2 do not use the
// event up.
bool PadModes::HandleKeyboardMouse(const WindowEvent& event, bool menu_mode) {
    const bool down = event.Is(EventType::KeyDown);
    const bool left = event.mouse_button == SDL_BUTTON_LEFT &&
                      (event.Is(EventType::MouseButtonDown) || event.Is(EventType::MouseButtonUp));
    const bool left_down = left && event.Is(EventType::MouseButtonDown);

    // The T key's touch cursor.
    if (event.IsKey() && event.key == SDLK_t) {
        const bool was_on = t_cursor;
        if (down && !event.repeat && !menu_mode && !t_cursor) {
            t_cursor = true;
            t_x = t_y = 0.5f;
            pad.SetTouchpadState(0, true, t_x, t_y);
        } else if (!down && t_cursor) {
            t_cursor = false;
            // The left button may still be down, and its release no longer reaches the cursor's
            // branch once T is up, so the press is ended here.
            pad.Button(Input::PadTouchpad, false);
            pad.SetTouchpadState(0, false, t_x, t_y);
        }
        if (was_on != t_cursor) {
            // ShareKeyTouch needs this mutex, and so do the two flags read for it. If Q is still
            // down when T goes up, the first finger stays with the keys.
            std::scoped_lock lock{qb_mutex};
            ShareKeyTouch(t_cursor || q_held || b_held);
        }
        return true;
    }
    if (t_cursor && event.Is(EventType::MouseMotion)) {
        const float sensitivity =
            Input::GetMouseState().sensitivity.load(std::memory_order_relaxed);
        // A sensitivity of 25 gives a factor of 1, where 64 units of motion move the touch a tenth
        // of the width and 32 a tenth of the height. The factor stops at 0.5 for 12.5 and below,
        // and at 2 for 50 and above.
        const float s = std::clamp(sensitivity / 25.0f, 0.5f, 2.0f);
        t_x = std::clamp(t_x + s * event.xrel / 640.0f, 0.0f, 1.0f);
        t_y = std::clamp(t_y + s * event.yrel / 320.0f, 0.0f, 1.0f);
        pad.SetTouchpadState(0, true, t_x, t_y);
        ImGui::KbmHelp::touch_marker.x.store(t_x, std::memory_order_relaxed);
        ImGui::KbmHelp::touch_marker.y.store(t_y, std::memory_order_relaxed);
        return true;
    }
    if (t_cursor && left) {
        pad.Button(Input::PadTouchpad, left_down);
        return true;
    }

    if (event.Is(EventType::MouseMotion) && !menu_mode && services.MouseAimActive()) {
        services.AddMouseDelta(event.xrel, event.yrel);
    }

    if (event.IsKey()) {
        if (const Direction* d = ByArrow(event.key)) {
            // Key repeats are used up without restarting the swipe.
            if (down && !event.repeat) {
                StartSwipe(event.key, d->start_x, d->start_y, d->end_x, d->end_y);
            } else if (!down) {
                EndSwipe(event.key);
            }
            return true;
        }
        if (event.key == SDLK_q || event.key == SDLK_b) {
            HandleQB(event);
            return true;
        }
    }

    if (event.IsMouse() && Input::GetMouseMode() == Input::MouseMode::Touchpad &&
        services.MouseTouchpadTakes(event)) {
        return true;
    }

    // Any mouse button answers the skip's "waits for player", as R does.
    if ((event.Is(EventType::MouseButtonDown) && !menu_mode) ||
        (event.Is(EventType::KeyDown) && event.key == SDLK_r && !event.repeat)) {
        services.NoteInputSeen();
    }
    // In a scene with a choice the left button pulls R2 too, until it is let go.
    if (left && (mouse_r2 || (left_down && !menu_mode && services.InChoiceScene()))) {
        // The flag alone admits the release, so R2 is let go even when the scene has ended or a
        // menu has opened since the press.
        mouse_r2 = left_down;
        pad.Axis(5, left_down ? 255 : 0);
        pad.Button(Input::PadR2, left_down);
    }
    return false;
}

// Q and B work as one control: only the first press and the last release change the touch. With Q
// down, pressing B and then letting Q go sends nothing; the touch ends when B goes up too.
void PadModes::HandleQB(const WindowEvent& event) {
    if (event.repeat) {
        return;
    }
    const bool down = event.Is(EventType::KeyDown);
    std::unique_lock lock{qb_mutex};
    const bool any_before = q_held || b_held;
    (event.key == SDLK_q ? q_held : b_held) = down;
    const bool any_now = q_held || b_held;
    if (any_before != any_now) {
        ShareKeyTouch(t_cursor || any_now);
    }
    if (!any_before && any_now) {
        pad.SetTouchpadState(0, true, 0.5f, 0.5f);
        pad.Button(Input::PadTouchpad, true);
        two_finger = true;
        const u32 generation = ++two_finger_generation;
        lock.unlock();
        AddTimer(HoldMs, &PadModes::TwoFingerStep, generation);
    } else if (any_before && !any_now) {
        two_finger = false;
        ++two_finger_generation; // the pending timer does nothing
        // Both fingers are lifted, whether or not the press lasted long enough to put the second
        // one down.
        pad.SetTouchpadState(0, false, 0.5f, 0.5f);
        pad.SetTouchpadState(1, false, 0.75f, 0.5f);
        pad.Button(Input::PadTouchpad, false);
    }
}

bool PadModes::HandlePad(const WindowEvent& event, bool menu_mode) {
    const bool button_event = event.Is(EventType::PadButtonDown) || event.Is(EventType::PadButtonUp);
    const bool down = event.Is(EventType::PadButtonDown);
    // An axis event carries one axis, so the last value of each is kept for the swipe's direction
    // and the can's aim. This happens ahead of the early return below, for every pad.
    if (event.Is(EventType::PadAxis) && (event.index == 2 || event.index == 3)) {
        (event.index == 2 ? right_x : right_y) = StickValue(event.value);
    }
    if (button_event && event.index == ButtonEast) {
        services.SetPadBackHeld(down);
    }
    // A pad of the console's family has its own touchpad and motion sensor.
    if (IsPlayStationPad(event.joystick_id)) {
        return false;
    }
    {
        std::unique_lock lock{view_mutex};
        if (button_event && event.index == ButtonView && down && !view_active) {
            view_active = true;
            view_swiped = false;
            const u32 generation = ++view_generation;
            lock.unlock();
            AddTimer(HoldMs, &PadModes::ViewHoldStep, generation);
            lock.lock();
        } else if (view_active && button_event &&
                   ((event.index == ButtonView && !down) || (IsDpad(event.index) && down))) {
            // A D-pad press ends the View hold because View + D-pad raises the can. HandleCanMode
            // keeps its own view_held, so it still sees the button as held.
            ++view_generation; // cancels the pending hold
            pad.SetTouchpadState(1, false, 0.75f, 0.5f);
            view_active = false;
            const s32 direction = view_direction;
            lock.unlock();
            // Lifts the finger of a swipe whose stick is still pushed over; with no View swipe in
            // progress the call finds no match and does nothing.
            EndSwipe(direction);
            lock.lock();
        } else if (event.Is(EventType::PadAxis) && (event.index == 2 || event.index == 3)) {
            if (view_active && Input::GetMouseMode() != Input::MouseMode::Touchpad) {
                const float m = std::max(std::abs(right_x), std::abs(right_y));
                // A swipe starts above 0.6 and ends below 0.3, so a stick wavering between the two
                // neither repeats nor ends it. Once back under 0.3, another push makes another
                // swipe within the same View hold.
                if (m > 0.6f && !view_swiped) {
                    // Cancels the pending two-finger hold. The touchpad button and both fingers
                    // are then let go before the swipe puts its own finger down, and the stick is
                    // centred because its events are used up while the swipe lasts.
                    ++view_generation;
                    pad.Button(Input::PadTouchpad, false);
                    pad.SetTouchpadState(1, false, 0.75f, 0.5f);
                    pad.SetTouchpadState(0, false, 0.5f, 0.5f);
                    pad.Axis(2, Input::StickCentre);
                    pad.Axis(3, Input::StickCentre);
                    view_swiped = true;
                    // The larger deflection decides, and a tie goes to the vertical: x 0.3 with y
                    // -0.8 is a swipe up, since SDL's y is negative upwards.
                    const s32 code = std::abs(right_y) >= std::abs(right_x)
                                         ? (right_y < 0 ? SwipeUp : SwipeDown)
                                         : (right_x < 0 ? SwipeLeft : SwipeRight);
                    view_direction = code;
                    const Direction& d = *ByCode(code);
                    // StartSwipe takes the swipe mutex, so the View mutex is released first.
                    lock.unlock();
                    StartSwipe(code, d.start_x, d.start_y, d.end_x, d.end_y);
                    LOG_INFO(Input, "Pad View + right stick: touchpad swipe {}", d.name);
                    return true;
                }
                if (m < 0.3f && view_swiped) {
                    view_swiped = false;
                    const s32 direction = view_direction;
                    lock.unlock();
                    EndSwipe(direction);
                    return true;
                }
                if (view_swiped) {
                    return true;
                }
            }
        }
    }
    return HandleCanMode(event, menu_mode);
}

// The end of a request does not put away a can the game raised. It stays active but dropped, with
// the aim centred and the mouse back to the stick, and a new request takes it up again. A can
// raised by the player is left as it is.
void PadModes::HandleMotionRequest(bool wanted) {
    if (!wanted) {
        game_dropped = can_by_game;
        drop_time_ms = SDL_GetTicks64();
        if (game_dropped) {
            SetAim(0.0f, 0.0f);
            if (Input::GetMouseMode() == Input::MouseMode::Touchpad) {
                LeaveTouchpadForStick();
            }
        }
        return;
    }
    // The right stick is centred on raising, since HandleCanMode uses its events for the aim from
    // then on and a deflection held at that moment would stay in the pad's state.
    if (!can_active) {
        can_active = true;
        pad.Axis(2, Input::StickCentre);
        pad.Axis(3, Input::StickCentre);
    }
    Input::SetMouseMode(Input::MouseMode::Touchpad);
    can_by_game = true;
    game_dropped = false;
    pad.SetMotionOverrideMode(false, true);
    SetSpraying(false);
    pad.SetMotionOverrideAxis(0, true);
    LOG_INFO(Frontend, "Pad graffiti: the game asks for the pad's motion, can raised");
}

// Tilt and shake are cleared here because their buttons may still be down: with can_active false,
// HandleCanMode returns before the switch that would handle their release.
void PadModes::PutCanAway() {
    can_active = can_by_game = game_dropped = false;
    pad.SetMotionOverrideAxis(0, false);
    pad.SetMotionOverrideAxis(1, false);
    pad.SetMotionOverrideMode(false, true);
    SetSpraying(false);
    SetAim(0.0f, 0.0f);
    if (Input::GetMouseMode() == Input::MouseMode::Touchpad) {
        LeaveTouchpadForStick();
    }
    LOG_INFO(Frontend, "Pad graffiti: can put away");
}

bool PadModes::HandleCanMode(const WindowEvent& event, bool menu_mode) {
    // The player left the mode behind (the mouse is no longer the touchpad).
    if (can_active && !game_dropped && Input::GetMouseMode() != Input::MouseMode::Touchpad &&
        !menu_mode) {
        // A dropped can is exempt from this, because HandleMotionRequest itself leaves touchpad
        // mode while keeping the can.
        can_active = can_by_game = game_dropped = false;
        pad.SetMotionOverrideAxis(0, false);
        pad.SetMotionOverrideAxis(1, false);
        pad.SetMotionOverrideMode(false, true);
        SetAim(0.0f, 0.0f);
    }
    if (event.Is(EventType::PadAxis)) {
        if (!can_active || menu_mode) {
            return false;
        }
        const float value = StickValue(event.value);
        if ((event.index == 0 || event.index == 1) && std::abs(value) > 0.7f) {
            // Walking with the left stick puts a player's can away at once. A can raised by the
            // game stays while the request lasts and for 60 seconds after it is dropped: a push at
            // 59 s keeps it, one at 61 s puts it away.
            if (!can_by_game || (game_dropped && SDL_GetTicks64() - drop_time_ms > 60000)) {
                PutCanAway();
            }
            return false;
        }
        if ((event.index == 2 || event.index == 3) && !game_dropped) {
            SetAim(right_x, right_y);
            return true;
        }
        return false;
    }
    if (!event.Is(EventType::PadButtonDown) && !event.Is(EventType::PadButtonUp)) {
        return false;
    }
    const bool down = event.Is(EventType::PadButtonDown);
    const s32 b = event.index;
    if (b == ButtonStart) {
        // Start and the east button put away only a can the player raised, and both are passed on
        // for their usual use.
        if (down && can_active && !can_by_game) {
            PutCanAway();
        }
        return false;
    }
    if (can_active && menu_mode) {
        return false;
    }
    if (b == ButtonView) {
        // Kept apart from view_active, which HandlePad has already cleared when the D-pad press
        // that raises the can arrives here.
        view_held = down;
        return false;
    }
    if (!can_active) {
        if (!(down && IsDpad(b) && view_held && !menu_mode)) {
            return false;
        }
        can_active = true;
        // The View press that raised the can must not stay held in the bindings.
        WindowEvent view_up = event;
        view_up.type = static_cast<u32>(EventType::PadButtonUp);
        view_up.index = ButtonView;
        view_up.value = 0;
        services.ForwardPadEvent(view_up);
        pad.Axis(2, Input::StickCentre);
        pad.Axis(3, Input::StickCentre);
        Input::SetMouseMode(Input::MouseMode::Touchpad);
        LOG_INFO(Frontend, "Pad graffiti: can raised (D-pad tilt/shake, right stick aims)");
        // In the switch below, down would put the can away again at once, so here it only raises
        // it. The other directions go on and tilt or shake with the same press.
        if (b == DpadDown) {
            return true;
        }
    } else if (game_dropped && IsDpad(b)) {
        // Once the game has dropped its request, the D-pad is passed on again although the can is
        // still active.
        return false;
    }
    switch (b) {
    case ButtonEast:
        if (down && !can_by_game) {
            PutCanAway();
        }
        return false;
    case ButtonNorth:
    case DpadUp:
        pad.SetMotionOverrideMode(down, false);
        SetSpraying(down);
        // D-pad up is used up; the north button is passed on as well once the request has been
        // dropped.
        return b == DpadUp || !game_dropped;
    case DpadDown:
        // The release of a down press that raised the can also arrives here, and is used up
        // without effect.
        if (down) {
            PutCanAway();
        }
        return true;
    case DpadLeft:
        pad.SetMotionOverrideAxis(0, down);
        return true;
    case DpadRight:
        pad.SetMotionOverrideAxis(1, down);
        return true;
    default:
        return false;
    }
}

} // namespace Frontend
