// The menu mouse's pad primitives and its pointer handlers. A click on a row that is not yet
// selected does not press anything itself: it leaves the wanted button in pendingAction and
// asks for steering, which moves the game's selection there first and presses it afterwards.
#include "imgui/game_menu_mouse.h"

#include <SDL.h>
#include <algorithm>
#include <cmath>
#include "common/thread.h"
#include "core/game_ui.h"
#include "input/controller.h"

namespace ImGui::GameMenuMouse {

namespace {

/// Moves holdOffUntil to `until` unless it already lies later.
void HoldOffUntilAtLeast(s64 until) {
    s64 current = holdOffUntil.load(std::memory_order_relaxed);
    while (current < until &&
           !holdOffUntil.compare_exchange_weak(current, until, std::memory_order_acq_rel)) {
    }
}

void HoldOffAfterTap() {
    HoldOffUntilAtLeast(Common::SteadyNowNs() + TapHoldOffNs);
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
    pressState = PressState::Idle;
    pressTime = 0;
    dragDistance = 0.0f;
    dragDX = 0.0f;
    dragDY = 0.0f;
    cardDX = 0.0f;
    cardDY = 0.0f;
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
        return hotspot == 2 || hotspot == 3;
    }
    if (!rowHovered) {
        return true;
    }
    return hoveredIsSelected && !onValue;
}

} // namespace ImGui::GameMenuMouse
