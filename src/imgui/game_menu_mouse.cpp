// The menu mouse's pad primitives and its pointer handlers. A click on a row that is not yet
// selected does not press anything itself: it leaves the wanted button in pendingAction and
// asks for steering, which moves the game's selection there first and presses it afterwards.
#include "imgui/game_menu_mouse.h"

#include <SDL.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include "common/thread.h"
#include "core/game_ui.h"
#include "input/controller.h"

namespace ImGui::GameMenuMouse {

namespace {

/// Moves holdOffUntil to `until` unless it already lies later.
void HoldOffUntilAtLeast(s64 until) {
    // A failed exchange reloads `current`, so the loop also ends when another thread has stored a
    // later time. The maximum value that stands during a tap run therefore survives.
    s64 current = holdOffUntil.load(std::memory_order_relaxed);
    while (current < until &&
           !holdOffUntil.compare_exchange_weak(current, until, std::memory_order_acq_rel)) {
    }
}

void HoldOffAfterTap() {
    HoldOffUntilAtLeast(Common::SteadyNowNs() + TapHoldOffNs);
}

/// What only the pad step touches.
struct PadStepState {
    float vel_x = 0.0f, vel_y = 0.0f; ///< smoothed pointer speed, reference pixels per s
    bool stick_active = false;        ///< the menu mouse deflects the left stick
    // Flip count of the tap queue's last press or release; the next change waits for a different
    // count.
    u64 last_tap_frame = 0;
    s64 last_step_ns = 0; ///< 0 until the first step
};
PadStepState g_step;

/// A stick value from a deflection in -1..1 (scaled to -128..127, truncated), centred at 128.
int StickAxis(float deflection) {
    // Full right gives 127 + 128 = 255, rest gives 128, and -0.5 gives -63 + 128 = 65. The clamp
    // keeps larger deflections within 0..255.
    return static_cast<int>(std::clamp(deflection * 127.0f, -128.0f, 127.0f)) + 128;
}

} // namespace

void ResetState() {
    menuMode = false;
    clockStopped = false;
    followClock = false;
    cardMode = false;
    cursorX = 960.0f;
    cursorY = 540.0f;
    escapeFrame = 0;
    stopFrame = 0;
    probeWanted = false;
    systemDialogOpen = false;
    hoveredHotspot = -1;
    hoveredCardRegion = -1;
    pendingCardClick = -1;
    currentRow = -1;
    rowHovered = false;
    onValue = false;
    leftHalf = false;
    hoveredIsSelected = false;
    scrollZone = false;
    thumbGrab = false;
    pcPromptHovered = false;
    hoverMoved = false;
    clickTaken = false;
    holdOffUntil = 0;
    pendingAction = 0;
    steerRequest = false;
    steeringBusy = false;
    singleTap = 0;
    cancelTaps = false;
    tapButton = 0;
    tapsLeft = 0;
    tapDown = false;
    clickY = 0.0f;
    pressState = PressState::Idle;
    pressTime = 0;
    dragDistance = 0.0f;
    dragDX = 0.0f;
    dragDY = 0.0f;
    cardDX = 0.0f;
    cardDY = 0.0f;
    g_step = {};
}

void PadStep(s64 now_ns, u64 frame) {
    PadStepState& st = g_step;
    auto& pad = PadController();
    if (cancelTaps.exchange(false)) {
        // Must be asked before the counters are cleared. A run leaves holdOffUntil at its maximum,
        // so a finite time has to replace it or steering would go on distrusting every picture.
        if (TapRunInProgress()) {
            holdOffUntil = now_ns + TapRunHoldOffNs;
        }
        tapsLeft = 0;
        if (tapDown) {
            SetButton(tapButton, false);
            tapDown = false;
        }
    }
    const s64 dt = st.last_step_ns == 0 ? 0 : now_ns - st.last_step_ns;
    st.last_step_ns = now_ns;
    // The floor keeps the first step, where dt is 0, from dividing by zero: 2 pixels then count as
    // 2000 pixels per second.
    const float t = std::max(0.001f, static_cast<float>(dt) / 1e9f);

    PressState pressed = PressState::Pressed;
    // A release or a drag may change the state between the test and the exchange. Cross goes down
    // only when the exchange wins, so a press that has just ended can't leave it held.
    if (pressState == PressState::Pressed && now_ns - pressTime >= LongPressNs &&
        pressState.compare_exchange_strong(pressed, PressState::LongPress)) {
        SetButton(Input::PadCross, true);
    }

    // Taken on every step, even when unused, so that motion from before a drag or card mode
    // doesn't leak into it.
    const float drag_x = dragDX.exchange(0.0f);
    const float drag_y = dragDY.exchange(0.0f);
    const float card_x = cardDX.exchange(0.0f);
    const float card_y = cardDY.exchange(0.0f);
    bool deflected = false;
    if (cardMode) {
        // Half the old speed and half the new: a steady 1000 pixels per second reads as 500, 750,
        // then 875.
        st.vel_x = 0.5f * st.vel_x + 0.5f * card_x / t;
        st.vel_y = 0.5f * st.vel_y + 0.5f * card_y / t;
        const float speed = std::hypot(st.vel_x, st.vel_y);
        // Full deflection is reached at 950 pixels per second, and below 19 the stick rests, which
        // also keeps the division by speed away from zero. At 475 to the right, k is 0.5 and m is
        // 0.61, so the axis reads 77 + 128 = 205.
        const float k = std::min(1.0f, speed / 950.0f);
        if (k >= 0.02f) {
            const float m = 0.22f + 0.78f * k;
            pad.Axis(0, StickAxis(m * st.vel_x / speed));
            pad.Axis(1, StickAxis(m * st.vel_y / speed));
            deflected = true;
        }
    } else if (pressState == PressState::Dragging) {
        st.vel_x = 0.5f * st.vel_x + 0.5f * drag_x / t;
        st.vel_y = 0.5f * st.vel_y + 0.5f * drag_y / t;
        pad.Axis(0, StickAxis(st.vel_x / -1400.0f));
        pad.Axis(1, StickAxis(st.vel_y / -1400.0f));
        deflected = true;
    }
    if (deflected) {
        st.stick_active = true;
    } else {
        st.vel_x = st.vel_y = 0.0f;
        // The centre is written once when the deflection ends, so an idle menu mouse doesn't keep
        // overwriting the stick.
        if (st.stick_active) {
            pad.Axis(0, Input::StickCentre);
            pad.Axis(1, Input::StickCentre);
            st.stick_active = false;
        }
    }

    // The request waits in singleTap until the present run ends. There is room for one button, so
    // a later request replaces a waiting one.
    if (!TapRunInProgress()) {
        if (const u32 button = singleTap.exchange(0)) {
            QueueTaps(button, 1);
        }
    }
    // At most one change per flip, so the game sees each state for a frame. Two taps from frame 10
    // on are pressed at 10, released at 11, pressed at 12 and released at 13, and the 90 ms
    // hold-off starts with that last release.
    if (frame != st.last_tap_frame) {
        if (tapDown) {
            SetButton(tapButton, false);
            tapDown = false;
            st.last_tap_frame = frame;
            if (tapsLeft.load() == 0) {
                holdOffUntil = now_ns + TapRunHoldOffNs;
            }
        } else {
            // One tap taken from the run; the overlay may shorten or lengthen it meanwhile.
            s32 left = tapsLeft.load();
            while (left > 0 && !tapsLeft.compare_exchange_weak(left, left - 1)) {
            }
            if (left > 0) {
                SetButton(tapButton, true);
                tapDown = true;
                st.last_tap_frame = frame;
                holdOffUntil = std::numeric_limits<s64>::max();
            }
        }
    }
}

bool TapRunInProgress() {
    // The last tap is taken off the count when it is pressed, so tapDown is what keeps the run
    // alive until its release.
    return tapsLeft.load() > 0 || tapDown.load();
}

void QueueTaps(u32 button, s32 taps) {
    // The button goes first because the pad step reads the count before the button; the other way
    // round it could press the previous run's button.
    tapButton = button;
    tapsLeft = taps;
}

Input::GameController& PadController() {
    return Input::GetGameControllers()[0];
}

void SetButton(u32 button, bool pressed) {
    auto& pad = PadController();
    if (button == Input::PadL2) {
        pad.Axis(4, pressed ? 255 : 0);
    } else if (button == Input::PadR2) {
        pad.Axis(5, pressed ? 255 : 0);
    }
    pad.Button(button, pressed);
}

u32 ReleaseButtonTimer(u32, void* param) {
    SetButton(static_cast<u32>(reinterpret_cast<uintptr_t>(param)), false);
    return 0;
}

void ReleaseButtonAfter(u32 button, u32 ms) {
    // A button that no timer will release must not stay held.
    if (SDL_AddTimer(ms, &ReleaseButtonTimer, reinterpret_cast<void*>(uintptr_t{button})) == 0) {
        SetButton(button, false);
    }
}

void TapButton(u32 button) {
    SetButton(button, true);
    ReleaseButtonAfter(button, TapMs);
    HoldOffAfterTap();
}

void DoRowAction(u32 button) {
    if (button == Input::PadCross) {
        TapButton(Input::PadCross);
        return;
    }
    if (button != Input::PadLeft && button != Input::PadRight) {
        return;
    }
    singleTap = button;
    StepHorizontal(button == Input::PadLeft ? -1 : 1);
}

void StepHorizontal(s32 delta) {
    if (Core::GameUi::OnPauseScreen()) {
        Core::GameUi::QueueChoiceStep(currentRow, delta);
    }
}

void OnPress() {
    dragDistance = 0.0f;
    dragDX = 0.0f;
    dragDY = 0.0f;
    pressTime = Common::SteadyNowNs();
    // Stored last, so a pad step that sees Pressed also sees this press's time and not the
    // previous one's.
    pressState = PressState::Pressed;
}

void OnRelease() {
    switch (pressState.exchange(PressState::Idle)) {
    case PressState::LongPress:
        SetButton(Input::PadCross, false);
        break;
    case PressState::Pressed:
        TapButton(Input::PadCross);
        break;
    case PressState::Idle:
    case PressState::Dragging:
        break;
    }
}

void OnMotion(float dx, float dy) {
    hoverMoved = true;
    if (cardMode) {
        cardDX.fetch_add(dx);
        cardDY.fetch_add(dy);
        cursorX = std::clamp(cursorX.load() + dx, 0.0f, 1919.0f);
        cursorY = std::clamp(cursorY.load() + dy, 0.0f, 1079.0f);
        return;
    }
    PressState state = pressState.load();
    if (state == PressState::Pressed) {
        const float step = std::hypot(dx, dy);
        // fetch_add returns the old sum, hence the added step. The sum is path length, not
        // distance: 3 pixels right and 3 back make 6 and start a drag.
        if (dragDistance.fetch_add(step) + step < DragThreshold) {
            return;
        }
        // The long-press check may claim the press first.
        if (!pressState.compare_exchange_strong(state, PressState::Dragging)) {
            return;
        }
        state = PressState::Dragging;
    }
    if (state == PressState::Dragging) {
        dragDX.fetch_add(dx);
        dragDY.fetch_add(dy);
    }
}

bool OnLeftClick() {
    clickTaken = false;
    const auto take = [] {
        clickTaken = true;
        return true;
    };
    // The tests run from the most specific target to the rows, and the first match takes the
    // click.
    if (scrollZone) {
        thumbGrab = true;
        return take();
    }
    if (pcPromptHovered) {
        Core::GameUi::RequestPcPage();
        TapButton(Input::PadTriangle);
        return take();
    }
    static constexpr u32 HotspotButtons[] = {Input::PadL2, Input::PadR2, Input::PadCross,
                                             Input::PadTriangle, Input::PadCircle};
    // Read once, because the overlay may store another value between the range check and the array
    // access.
    const s32 hotspot = hoveredHotspot;
    if (hotspot >= 0 && hotspot < static_cast<s32>(std::size(HotspotButtons))) {
        TapButton(HotspotButtons[hotspot]);
        return take();
    }
    const s32 region = hoveredCardRegion;
    if (region == 1 || region == 2) {
        pendingCardClick = region;
        return take();
    }
    if (!rowHovered) {
        return false;
    }
    const u32 value_step = leftHalf ? Input::PadLeft : Input::PadRight;
    if (hoveredIsSelected) {
        if (!onValue) {
            // The window's own press confirms the selected row with cross on release.
            return false;
        }
        DoRowAction(value_step);
        return take();
    }
    // Stored before the request, so the button is already there when steering starts. While native
    // or direct steering is busy it picks the button up itself, and tap steering is not asked for.
    pendingAction = onValue ? value_step : u32{Input::PadCross};
    steerRequest = !steeringBusy;
    return take();
}

void OnRightClick() {
    if (onValue && !hoveredIsSelected) {
        pendingAction = Input::PadLeft;
        steerRequest = !steeringBusy;
    } else if (onValue) {
        DoRowAction(Input::PadLeft);
    } else {
        TapButton(Input::PadCircle);
    }
}

bool HoverTakesClick() {
    const s32 hotspot = hoveredHotspot;
    if (hotspot >= 0) {
        // Cross and triangle count as confirming; L2, R2 and circle act in place. Away from
        // hotspots and rows a press also counts as confirming.
        return hotspot == 2 || hotspot == 3;
    }
    if (!rowHovered) {
        return true;
    }
    return hoveredIsSelected && !onValue;
}

} // namespace ImGui::GameMenuMouse
