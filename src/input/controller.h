// The emulated pads as the window and the test script see them: five controller slots with
// their buttons, axes and touch points. The pad library reads the states they push.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include "common/types.h"

namespace Input {

/// Pad button bits.
enum PadButton : u32 {
    PadL3 = 0x2,
    PadR3 = 0x4,
    PadOptions = 0x8,
    PadUp = 0x10,
    PadRight = 0x20,
    PadDown = 0x40,
    PadLeft = 0x80,
    PadL2 = 0x100,
    PadR2 = 0x200,
    PadL1 = 0x400,
    PadR1 = 0x800,
    PadTriangle = 0x1000,
    PadCircle = 0x2000,
    PadCross = 0x4000,
    PadSquare = 0x8000,
    PadTouchpad = 0x100000,
};

/// Axes: 0 left x, 1 left y, 2 right x, 3 right y (centred at 128), 4 L2, 5 R2 (0 to 255).
constexpr int AxisCount = 6;
constexpr u8 StickCentre = 128;

struct TouchPoint {
    bool down = false;
    float x = 0.5f;
    float y = 0.5f;
};

/// One pad's current state.
struct PadState {
    u32 buttons = 0;
    std::array<u8, AxisCount> axes{StickCentre, StickCentre, StickCentre, StickCentre, 0, 0};
    std::array<TouchPoint, 2> touch{};
    std::array<float, 2> motion_axes{}; ///< synthetic motion: 0 tilt, 1 shake
    bool motion_override = false;
};

/// One emulated pad. Every operation takes the pad's own lock; any thread.
class GameController {
public:
    void Button(u32 bit, bool down);
    void Axis(int axis, int value); ///< value clamped to 0 to 255; bad axes are ignored
    void SetTouchpadState(int point, bool down, float x, float y);
    void SetMotionOverrideMode(bool on);
    void SetMotionOverrideAxis(int axis, float value);
    /// Records the current state as the newest entry of the state ring (the polling timers).
    void PushState();

    [[nodiscard]] PadState State() const;
    [[nodiscard]] u64 PushedStates() const { return pushed.load(std::memory_order_relaxed); }
    /// The user bound to the pad, -1 for none.
    s32 user_id = -1;

private:
    mutable std::mutex mutex;
    PadState state;
    PadState last_pushed;
    std::atomic<u64> pushed{0};
};

constexpr int MaxControllers = 5;

/// The five pads, slot 0 being the one the keyboard, the mouse and the first pad drive.
class GameControllers {
public:
    /// Slots past the last are a broken invariant: the program stops.
    GameController& operator[](size_t index);

private:
    std::array<GameController, MaxControllers> pads;
};

/// The process-wide pads.
GameControllers& GetGameControllers();

/// What the mouse drives.
enum class MouseMode : u8 { Off = 0, RightStick = 1, Gyro = 2, Touchpad = 3 };
MouseMode GetMouseMode();
void SetMouseMode(MouseMode mode);

/// The mouse state the window shares with the mouse polling and the overlays. Each value is
/// one word written whole; any thread.
struct MouseState {
    /// The input configuration's mouse sensitivity, 0.25 to 100 (1 until a configuration or
    /// the overlays change it).
    std::atomic<float> sensitivity{1.0f};
    /// The spray can is spraying.
    std::atomic<bool> spraying{false};
    /// The spray can's aim from the pad's right stick, -1 to 1 on each axis.
    std::atomic<float> can_aim_x{0.0f};
    std::atomic<float> can_aim_y{0.0f};
};
MouseState& GetMouseState();

/// Makes the value, clamped to 0.25 to 100, the live mouse sensitivity.
void SetMouseSensitivity(float value);

} // namespace Input
