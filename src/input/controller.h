// The emulated console pads: five controllers, each with its current sample, a ring of the
// last 64 samples for the pad library, eased axes, synthetic motion (tilt, shake, the mouse's
// gyro) and the orientation integrated from the gyroscope. Producers (the window, the
// bindings, the mouse modes, the menu mouse) change the current sample and push it; the pad
// library reads the ring. Controllers 0 to 3 serve player slots 1 to 4 and may be bound to
// SDL gamepads; controller 4 is never bound and stays idle.
#pragma once

#include "common/types.h"
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

struct _SDL_GameController;
typedef struct _SDL_GameController SDL_GameController;

namespace Input {

/// Pad button bits, as the console's pad data carries them.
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

/// Axes: 0 left x, 1 left y, 2 right x, 3 right y (0 to 255, 128 at rest), 4 L2, 5 R2 (0 to 255).
constexpr int AxisCount = 6;
constexpr s32 StickCentre = 128;
constexpr int MaxControllers = 5;
/// The controller every pad that is not a player's slot reads (TV remote, other pad types).
constexpr int IdleController = 4;
constexpr int RingSize = 64;
/// Touchpad units.
constexpr float TouchpadWidth = 1920.0f;
constexpr float TouchpadHeight = 941.0f;

using Vec3 = std::array<float, 3>;

struct Quaternion {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;
};

struct TouchPoint {
    u8 id = 0; ///< 1 to 127
    bool down = false;
    u16 x = 0; ///< 0 to 1920
    u16 y = 0; ///< 0 to 941
};

/// One pad sample. Time stamps are the guest process clock in µs (see SetClock).
struct State {
    std::array<bool, AxisCount> axis_smoothing{true, false, false, false, false, false};
    std::array<u64, AxisCount> axis_change_times{};
    std::array<s32, AxisCount> axis_from{StickCentre, StickCentre, StickCentre, StickCentre, 0, 0};
    std::array<s32, AxisCount> axis_targets{StickCentre, StickCentre, StickCentre,
                                            StickCentre, 0,           0};
    u32 buttons = 0;
    u64 timestamp = 0;
    /// What the game sees; values are stored as given (the pad data keeps their low byte).
    std::array<s32, AxisCount> axes{StickCentre, StickCentre, StickCentre, StickCentre, 0, 0};
    std::array<TouchPoint, 2> touches{};
    Vec3 acceleration{0.0f, -9.81f, 0.0f}; ///< m/s²
    Vec3 angular_velocity{};               ///< rad/s
    Quaternion orientation{};
    u64 touch_duration = 0; ///< µs since the first finger of this touch went down
    bool connected = false;
    u8 connected_count = 0; ///< attachments so far, 1 to 255 and then 1 again
};

struct Colour {
    u8 r = 0;
    u8 g = 0;
    u8 b = 0;
    bool operator==(const Colour&) const = default;
};

/// The user colours by `user_color` 1 to 4: blue, red, green, pink.
constexpr std::array<Colour, 4> UserColours{Colour{0, 0, 255}, Colour{255, 0, 0}, Colour{0, 255, 0},
                                            Colour{255, 0, 255}};

/// The synthetic-motion controls of a controller, as a snapshot.
struct MotionControls {
    bool motion_override = false;
    std::array<bool, 2> tilt{}; ///< 0 tilt left, 1 tilt right
    bool shake = false;
    bool wobble = true;
    float roll_angle = 0.0f;
    Vec3 sensor_gyro{};
    Vec3 sensor_accel{};
    Vec3 override_rate{};
};

/// The clock every sample is stamped with: µs, monotonic. The start-up installs the kernel's
/// process clock; tests install their own. Until then a steady clock in µs.
using ClockFunction = u64 (*)();
void SetClock(ClockFunction clock);
u64 Now();

/// One emulated pad. Every public operation takes the controller's lock for its whole
/// duration; any thread. The gamepad's LED and rumble are set under that lock too.
class GameController {
public:
    GameController();
    virtual ~GameController();
    GameController(const GameController&) = delete;
    GameController& operator=(const GameController&) = delete;

    /// Copies up to `count` samples out: the current one when detached or for a count of 1,
    /// otherwise queued ones, oldest first, taken from the ring. Returns how many.
    s32 ReadStates(Input::State* out, s32 count);
    /// As ReadStates, but the samples are handed over where they lie, under the controller's
    /// lock, instead of being copied out whole: `take(samples, n, first)` gets n samples that
    /// are the read's samples first to first + n - 1, in at most two runs (the ring wraps).
    /// The pad library turns them into its records this way. `take` must not call into the
    /// controller.
    template <typename Take>
    s32 TakeStates(s32 count, Take&& take) {
        if (count <= 0) {
            return 0;
        }
        std::scoped_lock lock{mutex};
        if (!state.connected || count == 1) {
            take(static_cast<const Input::State*>(&state), s32{1}, s32{0});
            return 1;
        }
        const u64 n = count < static_cast<s64>(ring_count) ? static_cast<u64>(count) : ring_count;
        const u64 first_run = n < RingSize - ring_read ? n : RingSize - ring_read;
        if (first_run > 0) {
            take(static_cast<const Input::State*>(&ring[ring_read]), static_cast<s32>(first_run),
                 s32{0});
        }
        if (n > first_run) {
            take(static_cast<const Input::State*>(&ring[0]), static_cast<s32>(n - first_run),
                 static_cast<s32>(first_run));
        }
        ring_read = (ring_read + n) % RingSize;
        ring_count -= n;
        return static_cast<s32>(n);
    }
    /// Makes the samples the ring holds unread again, up to a full ring (benchmarks read the
    /// same samples over and over).
    void RequeueRingForBenchmarks();

    void Button(u32 mask, bool pressed);
    /// Axes outside 0 to 5 are ignored. `smooth` eases a jump of 16 or more over 33 ms.
    void Axis(s32 axis, s32 value, bool smooth = false);
    /// Real sensor readings; they reach the sample at the next push.
    void Gyro(const Vec3& rate);
    void Acceleration(const Vec3& accel);

    /// Synthetic motion: the rotation rate (rad/s), tilt left (index 0) or right (any other
    /// index), and shake with or without its wobble.
    void SetMotionOverride(const Vec3& rate);
    void SetMotionOverrideAxis(s32 index, bool on);
    void SetMotionOverrideMode(bool shake, bool wobble);

    /// Finger 0 or 1 (others are ignored); x and y in 0..1 (clamped, NaN reads 0).
    void SetTouchpadState(s32 finger, bool down, float x, float y);

    /// Attaches the controller to a gamepad, or as the keyboard pad when null.
    void SetEngine(SDL_GameController* gamepad);
    /// Detaches it; the gamepad is not closed (its owner does that). `user_id` stays.
    void Disconnect();
    void ResetOrientation();
    /// Pushes the current sample as it stands, stamped now (the window's pad timers).
    void PushState();

    [[nodiscard]] Input::State State() const;
    [[nodiscard]] MotionControls Motion() const;
    /// Samples pushed since construction.
    [[nodiscard]] u64 PushedStates() const { return pushed.load(std::memory_order_relaxed); }
    [[nodiscard]] SDL_GameController* Gamepad() const;

    // The light bar.
    /// The game's or the user's colour: kept and shown unless an override is in force, which
    /// is then shown again instead.
    void SetLightBar(Colour colour);
    /// The input configuration's colour: shown and kept in force.
    void SetColourOverride(Colour colour);
    /// Drops the override and shows the colour.
    void RestoreColour(Colour colour);
    [[nodiscard]] Colour LightColour() const;
    [[nodiscard]] bool ColourOverridden() const;

    /// Rumble strengths 0 to 255, held until the next call. SDL ends a rumble after 65.5 s at
    /// the most, so KeepRumbleAlive (the slot's pad timer) issues a held one again every 60 s.
    void SetVibration(u8 large, u8 small);
    void KeepRumbleAlive();
    /// Rumble requests handed to SDL so far.
    [[nodiscard]] u64 RumblesIssued() const {
        return rumbles_issued.load(std::memory_order_relaxed);
    }
    static constexpr u64 RumbleRearmUs = 60'000'000;

    /// The local user bound to the pad, -1 for none (written on the window's thread).
    std::atomic<s32> user_id{-1};

private:
    void PushLocked(u64 t);
    void SmoothAxes(u64 t);
    void UpdateSyntheticMotion(u64 t);
    void UpdateOrientation(u64 t);
    void FirstUseReset();
    /// With the lock held: whether synthetic motion still holds the sensors (in use, or used
    /// in the last 1.5 s); once idle, the override ends and real readings count again.
    bool SyntheticMotionBusy();
    void ShowColour(Colour colour);
    void IssueRumble();

    mutable std::mutex mutex;
    Vec3 sensor_gyro{};
    Vec3 sensor_accel{0.0f, 9.81f, 0.0f};
    SDL_GameController* gamepad = nullptr;
    u8 next_touch_id = 1;
    u64 touch_start_time = 0;
    u64 orientation_time = 0;
    bool motion_override = false;
    u64 override_time = 0;
    Quaternion synthetic_base{};
    Quaternion synthetic_prev{};
    Vec3 override_rate{};
    float roll_angle = 0.0f;
    std::array<bool, 2> tilt_flags{};
    bool shake = false;
    bool wobble = true;
    float shake_phase = 0.0f;
    u64 synthetic_time = 0;
    Colour light_colour{0, 0, 255};
    Colour override_colour{};
    bool colour_overridden = false;
    u16 rumble_low = 0;
    u16 rumble_high = 0;
    u64 rumble_time = 0;
    Input::State state;
    u64 ring_read = 0;
    u64 ring_count = 0;
    std::unique_ptr<Input::State[]> ring;
    std::atomic<u64> pushed{0};
    std::atomic<u64> rumbles_issued{0};
};

/// The five controllers. A copy shares them.
class GameControllers {
public:
    GameControllers();
    virtual ~GameControllers() = default;

    /// Index 0 to 4; anything else is a program error (untrusted indexes go through At).
    GameController& operator[](size_t index);
    /// The controller at the index, or null outside 0 to 4.
    GameController* At(s64 index) noexcept;
    /// The slot whose bound gamepad has this SDL joystick id, -1 for none.
    s32 SlotOfJoystick(s32 joystick_id) const;

    /// Shows each bound pad's user colour (without overrides): at the program's end.
    void RestoreUserLightBars();

private:
    std::array<std::shared_ptr<GameController>, MaxControllers> pads;
};

/// The process-wide controllers, created on first use and living to the process's end.
GameControllers& GetGameControllers();

/// (Re)binds the connected SDL gamepads to controllers 0 to 3 (one per player slot that has a
/// local user, lowest first), unbinds the removed ones, and makes controller 0 the keyboard pad
/// of player 1 when no gamepad is connected (on the first call, and whenever the last goes).
void TryOpenSDLControllers(GameControllers& controllers);
/// The add-user hotkey: the first of controllers 0 to 3 without a user takes the user of that
/// player slot (if there is one), keeps its gamepad (or becomes a keyboard pad) and logs the
/// user in there. Nothing when every slot has a user.
void AddVirtualUser(GameControllers& controllers);
/// The remove-user hotkey: the last of controllers 0 to 3 with a user logs that user out, is
/// detached and left without a user. Nothing when no slot has a user.
void RemoveVirtualUser(GameControllers& controllers);
/// Forgets that the keyboard pad was bound once (tests).
void ResetControllerBindingForTests();

/// Applies the input configuration's colour to a slot 0 to 4 (others are ignored).
void SetPadColourOverride(s32 slot, s32 r, s32 g, s32 b);

/// SDL's name for a gamepad type.
const char* SdlTypeName(int type);

/// What the mouse drives.
enum class MouseMode : u8 { Off = 0, Joystick = 1, Gyro = 2, Touchpad = 3 };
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
