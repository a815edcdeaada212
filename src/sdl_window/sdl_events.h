// The one place that knows SDL2's event layout. The window's event loop works on WindowEvent,
// whose type numbers are the ones the loop's tables use: SDL2's own for quit, keys, the mouse
// and game pads, and one number per window change in place of SDL2's window event with its
// sub-events.
#pragma once

#include <array>
#include <optional>
#include "common/types.h"

union SDL_Event;

namespace Frontend {

enum class EventType : u32 {
    Quit = 0x100,
    WindowExposed = 0x204,
    WindowResized = 0x206,
    WindowMinimized = 0x209,
    WindowMaximized = 0x20A,
    WindowRestored = 0x20B,
    KeyDown = 0x300,
    KeyUp = 0x301,
    TextInput = 0x303,
    MouseMotion = 0x400,
    MouseButtonDown = 0x401,
    MouseButtonUp = 0x402,
    MouseWheel = 0x403,
    PadAxis = 0x650,
    PadButtonDown = 0x651,
    PadButtonUp = 0x652,
    PadAdded = 0x653,
    PadRemoved = 0x654,
    PadTouchDown = 0x656,
    PadTouchMotion = 0x657,
    PadTouchUp = 0x658,
    PadSensor = 0x659,
};

/// The program's own events, pushed by hotkeys, timers, the script and the window itself.
enum class WindowUserEvent : u32 {
    ToggleFullscreen = 0x8001,
    TogglePause = 0x8002,
    ToggleShowFps = 0x8004,
    ReloadInputs = 0x8005,
    ToggleMouseToJoystick = 0x8006,
    ToggleMouseToGyro = 0x8007,
    ToggleMouseToTouchpad = 0x8008,
    ToggleQuitDialog = 0x8009,
    MouseWheelReleased = 0x800A,
    AddVirtualUser = 0x800B,
    RemoveVirtualUser = 0x800C,
    CaptureFrame = 0x800D,
    ScreenshotWithOverlays = 0x800E,
    ToggleFriends = 0x800F,
    ToggleKbmHelp = 0x8010,
    MenuModeOff = 0x8011,
    MenuModeOn = 0x8012,
    SkillTreeChanged = 0x8013,
    Screenshot = 0x8014,
    PadMotionWanted = 0x8028,
    PadMotionDropped = 0x8029,
    ScriptKey = 0x8030, ///< a key of the test script (Input::ScriptKeyEvent)
    /// Another start of the program asked this one to come to the front.
    RaiseWindow = 0x8031,
    /// A system dialog opened or closed over the game (the mouse is given back meanwhile).
    DialogOpened = 0x8032,
    DialogClosed = 0x8033,
    /// Work queued for the window's thread (InputServices' queue; the PC settings' display
    /// mode) waits to run.
    RunQueuedCalls = 0x8034,
    /// The console's mouse library started with the host mouse as its mouse: the cursor is
    /// put in the window's corner and held there (relative mouse mode).
    CaptureMouse = 0x8035,
    /// The last of them (the loop hands 0x8001 to this one to HandleUserEvent).
    LastEvent = CaptureMouse,
};

/// The keyboard id of the test script's keys (Input::ScriptKeyboardId).
constexpr u32 ScriptKeyboardId = 0x7E57;

/// The fields of an event that the loop reads.
struct WindowEvent {
    u32 type = 0; ///< an EventType or a WindowUserEvent
    u32 window_id = 0;
    // keys
    u32 keyboard_id = 0;
    s32 key = 0; ///< SDL key code
    u16 modifiers = 0;
    bool repeat = false;
    // mouse
    float x = 0, y = 0, xrel = 0, yrel = 0;
    float wheel_x = 0, wheel_y = 0; ///< also on the wheel's release (a copy of its step)
    u8 mouse_button = 0;            ///< 1 left, 2 middle, 3 right
    u32 mouse_id = 0; ///< SDL's mouse (SDL_TOUCH_MOUSEID for touches posing as one)
    // pads
    s32 joystick_id = -1;
    s32 index = 0; ///< axis, button, touchpad finger or sensor kind
    s32 value = 0; ///< axis value
    float touch_x = 0, touch_y = 0;
    std::array<float, 3> sensor{};
    /// The overlay took the raw event (WindowServices::OverlayEvent).
    bool overlay_takes = false;

    [[nodiscard]] bool Is(EventType t) const { return type == static_cast<u32>(t); }
    [[nodiscard]] bool Is(WindowUserEvent t) const { return type == static_cast<u32>(t); }
    [[nodiscard]] bool IsKey() const { return Is(EventType::KeyDown) || Is(EventType::KeyUp); }
    [[nodiscard]] bool IsMouse() const { return type >= 0x400 && type <= 0x403; }
    [[nodiscard]] bool IsPad() const { return type >= 0x650 && type <= 0x659; }
};

/// The event as the loop sees it; nothing for events the loop has no use for.
std::optional<WindowEvent> TranslateEvent(const SDL_Event& event);

/// Pushes one of the program's own events onto SDL's queue (any thread). False when SDL
/// refused it (its queue is full or SDL is not running).
bool PushUserEvent(WindowUserEvent code);
/// What the dialogs call when a system dialog opens over the game (true) or closes (false):
/// DialogOpened or DialogClosed on SDL's queue, for the window's thread. Any thread.
void PushDialogMouseEvent(bool dialog_open);

} // namespace Frontend
