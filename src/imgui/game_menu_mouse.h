// The menu mouse: the mouse drives the game's own menus, which understand only a pad. Every
// action ends as a change of the first emulated pad: a button tapped for 40 ms, a button held
// while a mouse button is held, or a D-pad tap paced by the game's frames.
//
// Its state is process-wide and shared by the window's event thread (menu mode, the pointer
// handlers below), the overlay's frame thread and SDL's timer thread (the delayed releases).
// Every value is an atomic; steps that must not lose an update (claiming a press, taking the
// click mark) use exchanges or compare-exchanges. No lock is taken. Positions and distances
// are in reference pixels of a 1920 x 1080 canvas.
#pragma once

#include <atomic>
#include "common/types.h"

namespace Input {
class GameController;
}

namespace ImGui::GameMenuMouse {

/// What the primary mouse button is doing.
enum class PressState : u8 {
    Idle = 0,
    Pressed = 1,
    LongPress = 2, ///< held still long enough: cross is held until the release
    Dragging = 3,
};

/// The release that a tap arms.
constexpr u32 TapMs = 40;
/// How long steering distrusts what it saw after a tap.
constexpr s64 TapHoldOffNs = 130'000'000;
/// Pointer travel after which a press becomes a drag.
constexpr float DragThreshold = 6.0f;
/// A press held still this long holds cross until its release.
constexpr s64 LongPressNs = 220'000'000;
/// Steering distrusts what it saw for this long after a tap run ends.
constexpr s64 TapRunHoldOffNs = 90'000'000;

// Menu mode and the game clock.
/// Copy of the window's menu mode (written by the window only).
inline std::atomic<bool> menuMode{false};
/// The game clock stood still at the last check.
inline std::atomic<bool> clockStopped{false};
/// Latch: menu mode follows the game clock from now on (never cleared).
inline std::atomic<bool> followClock{false};
/// An opened card (the skill tree) is shown: the mouse drives the game's own card cursor.
inline std::atomic<bool> cardMode{false};
/// The card mode's virtual cursor, kept in 0..1919 and 0..1079.
inline std::atomic<float> cursorX{960.0f};
inline std::atomic<float> cursorY{540.0f};
/// Flip count at the player's last Escape press (written by the window).
inline std::atomic<u64> escapeFrame{0};
/// Flip count when the game clock last went from running to stopped.
inline std::atomic<u64> stopFrame{0};
/// The presenter should copy frames for the menu probe.
inline std::atomic<bool> probeWanted{false};
/// A system dialog is open over the game (written by the window).
inline std::atomic<bool> systemDialogOpen{false};

// What the pointer is over, found by the overlay each frame.
/// Hotspot under the pointer: -1, or 0 L2, 1 R2, 2 cross, 3 triangle, 4 circle ("back").
inline std::atomic<s32> hoveredHotspot{-1};
/// Pause-screen card region under the pointer, -1 or 0..2.
inline std::atomic<s32> hoveredCardRegion{-1};
/// Card region clicked and not yet acted on.
inline std::atomic<s32> pendingCardClick{-1};
/// The captured options row whose value a click steps.
inline std::atomic<s32> currentRow{-1};
/// The pointer is on a list row; on its value; on the value's left half; on the selected row.
inline std::atomic<bool> rowHovered{false};
inline std::atomic<bool> onValue{false};
inline std::atomic<bool> leftHalf{false};
inline std::atomic<bool> hoveredIsSelected{false};
/// The pointer is on the scroll bar column; the scroll thumb is being dragged.
inline std::atomic<bool> scrollZone{false};
inline std::atomic<bool> thumbGrab{false};
/// The pointer is on the "[P] PC Settings" footer prompt.
inline std::atomic<bool> pcPromptHovered{false};
/// The pointer moved since the last menu key (keys take the selection back from the mouse).
inline std::atomic<bool> hoverMoved{false};

// Clicks, steering and taps.
/// The last primary press was taken by a click handler (its release does nothing).
inline std::atomic<bool> clickTaken{false};
/// Menu pictures taken before this steady-clock time are not trusted for steering.
inline std::atomic<s64> holdOffUntil{0};
/// Button to press once steering has moved the selection to the clicked row (0: none).
inline std::atomic<u32> pendingAction{0};
/// Steering should move the selection to the hovered row; steering is under way.
inline std::atomic<bool> steerRequest{false};
inline std::atomic<bool> steeringBusy{false};
/// One D-pad tap asked for by a handler, issued by the frame-paced tap queue (0: none).
inline std::atomic<u32> singleTap{0};
/// Drop the tap run under way (armed when menu mode ends).
inline std::atomic<bool> cancelTaps{false};
/// The D-pad tap run: its button, the taps still to issue (the overlay starts a run and lets
/// it follow the pointer; the pad step takes one tap at a time) and whether a tap is pressed.
inline std::atomic<u32> tapButton{0};
inline std::atomic<s32> tapsLeft{0};
inline std::atomic<bool> tapDown{false};
/// The pointer's height at the last hovered row, where tap steering takes the selection.
inline std::atomic<float> clickY{0.0f};

// The primary button and the pointer's motion.
inline std::atomic<PressState> pressState{PressState::Idle};
/// Steady-clock time of the last primary press, ns.
inline std::atomic<s64> pressTime{0};
/// Path length of the pointer since the press.
inline std::atomic<float> dragDistance{0.0f};
/// Pointer motion summed since the overlay last looked, while dragging and in card mode.
inline std::atomic<float> dragDX{0.0f};
inline std::atomic<float> dragDY{0.0f};
inline std::atomic<float> cardDX{0.0f};
inline std::atomic<float> cardDY{0.0f};

/// Every value above, and the pad step's own state, back to its start (a new run, or a test).
void ResetState();

/// The pad emulation's regular step (one thread only, at frame rate or faster): the tap run
/// cancelled when menu mode ended, the long press that holds cross, the left stick from a drag
/// (against it, so the list follows the pointer) or from card-mode motion, and the D-pad tap
/// queue, which presses for one game frame and releases for the next. `frame` is the flip
/// count.
void PadStep(s64 now_ns, u64 frame);

/// Whether taps are queued or one is pressed.
bool TapRunInProgress();
/// Starts a run of taps of the button (no run in progress).
void QueueTaps(u32 button, s32 taps);

/// The first of the process-wide pads, the one the menu mouse drives.
::Input::GameController& PadController();

/// Presses or releases a pad button; L2 and R2 move their analogue trigger to 255 or 0 too.
void SetButton(u32 button, bool pressed);
/// Releases the button `ms` later on SDL's timer thread (at once when no timer starts).
void ReleaseButtonAfter(u32 button, u32 ms);
/// SDL timer callback: releases the button carried in `param`; no repeat.
u32 ReleaseButtonTimer(u32 interval, void* param);
/// Presses the button now, releases it 40 ms later and holds steering off for 130 ms.
void TapButton(u32 button);

/// A row's action: cross is tapped at once; D-pad left or right becomes a frame-paced tap
/// (and, on the PC Settings page, a step of the row's choice).
void DoRowAction(u32 button);
/// The Left (-1) or Right (+1) arrow key in menu mode: on the PC Settings page, steps the
/// current row's choice.
void StepHorizontal(s32 delta);

// The primary button and pointer motion in menu mode (window's event thread).
void OnPress();
/// Ends a press: a click taps cross, a long press lets cross go, a drag ends without a button.
void OnRelease();
/// Relative pointer motion, already scaled to the reference canvas.
void OnMotion(float dx, float dy);
/// A primary press on what the pointer is over; true when a handler took the click.
bool OnLeftClick();
/// A secondary press: steps a hovered value left, else taps circle.
void OnRightClick();
/// Whether a primary press here confirms (goes a menu level deeper) rather than acting in
/// place.
bool HoverTakesClick();

} // namespace ImGui::GameMenuMouse
