/*
 * Keeps the live sample of each emulated pad and turns input events into a stream of timestamped
 * samples. Setters for buttons, axes, touches and attachment change the sample under the pad's
 * mutex and end in PushLocked, which eases axes, runs synthetic motion, integrates orientation and
 * appends a copy to a ring that readers drain. Sensor setters just store readings, which the next
 * push picks up. The mutex is not recursive, so private helpers expect it to be held already and
 * public methods must not call one another. Light bar and rumble calls go to SDL under that same
 * lock.
 */
#include "input/controller.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace Input {

namespace {

std::atomic<MouseMode> g_mouse_mode{MouseMode::Off};

// Starts at the steady clock's own epoch, so values are good for differences and ordering, not for
// wall-clock time.
u64 SteadyMicros() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Holds a callable function from the start, and SetClock swaps null for SteadyMicros, so Now can
// call it without a check.
std::atomic<ClockFunction> g_clock{&SteadyMicros};

// Hamilton product, a on the left.
Quaternion Mul(const Quaternion& a, const Quaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// The negated test also catches a NaN length, so a zero or NaN quaternion becomes the identity
// instead of spreading through later products.
Quaternion Normalise(const Quaternion& q) {
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(n > 0.0f)) {
        return {};
    }
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// For a unit quaternion this is the inverse rotation; UpdateSyntheticMotion relies on that to get
// the turn between two poses.
Quaternion Conjugate(const Quaternion& q) {
    return {-q.x, -q.y, -q.z, q.w};
}

float Length(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

/// A touch coordinate in 0..1; NaN reads 0.
float Unit(float v) {
    // Comparisons with NaN are false, so NaN takes the 0 branch along with negative values.
    return v >= 0.0f ? std::min(v, 1.0f) : 0.0f;
}

constexpr float TwoPi = 2.0f * std::numbers::pi_v<float>;

} // namespace

void SetClock(ClockFunction clock) {
    g_clock.store(clock != nullptr ? clock : &SteadyMicros, std::memory_order_relaxed);
}

u64 Now() {
    return g_clock.load(std::memory_order_relaxed)();
}

GameController::GameController() : ring{std::make_unique<Input::State[]>(RingSize)} {}

GameController::~GameController() = default;

// The read's samples may come in two runs when the ring wraps; `first` is the offset of each run
// in `out`, which keeps them contiguous and oldest first.
s32 GameController::ReadStates(Input::State* out, s32 count) {
    return TakeStates(count, [out](const Input::State* samples, s32 n, s32 first) {
        std::copy_n(samples, n, out + first);
    });
}

// Moves the read position back from the write end without touching the samples. With 10 pushed and
// all read, ring_read is 10 and ring_count 0; afterwards they are 0 and 10.
void GameController::RequeueRingForBenchmarks() {
    std::scoped_lock lock{mutex};
    const u64 held = std::min<u64>(pushed.load(std::memory_order_relaxed), RingSize);
    const u64 end = (ring_read + ring_count) % RingSize;
    // RingSize is added before subtracting because the values are unsigned and `held` can exceed
    // `end`.
    ring_read = (end + RingSize - held) % RingSize;
    ring_count = held;
}

void GameController::Button(u32 mask, bool pressed) {
    std::scoped_lock lock{mutex};
    state.buttons = pressed ? (state.buttons | mask) : (state.buttons & ~mask);
    PushLocked(0);
}

// Starts a new move from the previous target, even if easing towards it had not finished. The
// change time and the push share one stamp, so a smoothed jump first shows the old value and later
// pushes carry it on.
void GameController::Axis(s32 axis, s32 value, bool smooth) {
    if (axis < 0 || axis >= AxisCount) {
        return;
    }
    std::scoped_lock lock{mutex};
    const u64 now = Now();
    state.axes[axis] = state.axis_targets[axis];
    state.axis_from[axis] = state.axis_targets[axis];
    state.axis_change_times[axis] = now;
    state.axis_targets[axis] = value;
    state.axis_smoothing[axis] = smooth;
    // The triggers are analogue axes and buttons at once: any value above 0 also holds the L2 or
    // R2 bit, and 0 releases it.
    if (axis == 4 || axis == 5) {
        const u32 bit = axis == 4 ? PadL2 : PadR2;
        state.buttons = value > 0 ? (state.buttons | bit) : (state.buttons & ~bit);
    }
    PushLocked(now);
}

// Has a side effect: once nothing is active it clears motion_override, which lets the caller's
// reading through and makes the next synthetic call start from a fresh pose. A roll still easing
// back to level counts as active.
bool GameController::SyntheticMotionBusy() {
    if (motion_override) {
        const bool busy = tilt_flags[0] || tilt_flags[1] || shake || roll_angle != 0.0f ||
                          (override_time != 0 && Now() - override_time < 1'500'000);
        if (busy) {
            return true;
        }
        motion_override = false;
    }
    return false;
}

void GameController::Gyro(const Vec3& rate) {
    std::scoped_lock lock{mutex};
    if (!SyntheticMotionBusy()) {
        sensor_gyro = rate;
    }
}

void GameController::Acceleration(const Vec3& accel) {
    std::scoped_lock lock{mutex};
    if (!SyntheticMotionBusy()) {
        sensor_accel = accel;
    }
}

// Clears the synthetic pose and controls only when an override begins; during one it does nothing,
// so successive calls build on the same pose. Callers set their own values after it, or the reset
// would wipe them.
void GameController::FirstUseReset() {
    if (motion_override) {
        return;
    }
    motion_override = true;
    synthetic_base = {};
    synthetic_prev = {};
    shake_phase = 0.0f;
    override_time = 0;
    synthetic_time = 0;
    override_rate = {};
    roll_angle = 0.0f;
    tilt_flags = {};
    shake = false;
}

// Only stores the rate and renews the 1.5 s hold; the rotation is worked out at the next push.
void GameController::SetMotionOverride(const Vec3& rate) {
    std::scoped_lock lock{mutex};
    FirstUseReset();
    override_time = Now();
    override_rate = rate;
}

void GameController::SetMotionOverrideAxis(s32 index, bool on) {
    std::scoped_lock lock{mutex};
    FirstUseReset();
    override_time = Now();
    tilt_flags[index == 0 ? 0 : 1] = on;
}

void GameController::SetMotionOverrideMode(bool shake_on, bool wobble_on) {
    std::scoped_lock lock{mutex};
    FirstUseReset();
    override_time = Now();
    // Repeating the current shake state just renews the hold: the phase runs on and no sample is
    // pushed.
    if (shake_on == shake) {
        return;
    }
    shake = shake_on;
    wobble = wobble_on;
    if (shake) {
        shake_phase = 0.0f;
    }
    PushLocked(0);
}

void GameController::SetTouchpadState(s32 finger, bool down, float x, float y) {
    // Both bounds: a negative index would write before the fingers.
    if (finger < 0 || finger > 1) {
        return;
    }
    std::scoped_lock lock{mutex};
    const u64 now = Now();
    auto& touches = state.touches;
    const bool any_before = touches[0].down || touches[1].down;
    TouchPoint& point = touches[finger];
    // A new id is given only when a finger goes from up to down, so a drag keeps its id. After 127
    // comes 1, which leaves 0 for a point that has not been touched yet.
    if (down && !point.down) {
        point.id = next_touch_id;
        next_touch_id = next_touch_id >= 127 ? 1 : next_touch_id + 1;
    }
    point.down = down;
    // Truncates to whole touchpad units: 0.5, 0.5 becomes 960, 470, and 1.0 gives the full 1920 or
    // 941.
    point.x = static_cast<u16>(Unit(x) * TouchpadWidth);
    point.y = static_cast<u16>(Unit(y) * TouchpadHeight);
    const bool any_after = touches[0].down || touches[1].down;
    // The duration runs from the first finger down to the last one up, so a second finger neither
    // restarts nor ends it. A start time of 0 means no touch.
    if (!any_before && any_after) {
        touch_start_time = now;
    } else if (any_before && !any_after) {
        touch_start_time = 0;
    }
    PushLocked(now);
}

// Attaching drops unread samples, so the ring begins with the one pushed here. A null pad still
// counts as connected.
void GameController::SetEngine(SDL_GameController* pad) {
    std::scoped_lock lock{mutex};
    gamepad = pad;
    if (gamepad != nullptr && colour_overridden) {
        ShowColour(override_colour);
    }
    ring_read = 0;
    ring_count = 0;
    // Swapping the gamepad of a pad that is already connected is not a new attachment. The count
    // goes from 255 to 1, so 0 keeps meaning never attached.
    if (!state.connected) {
        state.connected_count = state.connected_count == 255 ? 1 : state.connected_count + 1;
    }
    state.connected = true;
    // Zero means no previous stamp, so the next push sets the time without integrating over the
    // gap.
    orientation_time = 0;
    PushLocked(0);
}

// Resets the sample but carries connected_count over, so a later attachment still gets a new
// number. The light bar colour and its override survive too. The caller must fetch the handle with
// Gamepad() beforehand if it means to close it, because it is forgotten here.
void GameController::Disconnect() {
    std::scoped_lock lock{mutex};
    ring_read = 0;
    ring_count = 0;
    gamepad = nullptr;
    rumble_low = rumble_high = 0;
    const u8 count = state.connected_count;
    state = Input::State{};
    state.connected_count = count;
    sensor_gyro = {};
    sensor_accel = {0.0f, 9.81f, 0.0f};
    motion_override = false;
    next_touch_id = 1;
    touch_start_time = 0;
    orientation_time = 0;
    PushLocked(0);
}

void GameController::ResetOrientation() {
    std::scoped_lock lock{mutex};
    state.orientation = {};
    orientation_time = 0;
    PushLocked(0);
}

void GameController::PushState() {
    std::scoped_lock lock{mutex};
    PushLocked(0);
}

// The order matters: synthetic motion writes the sensor values, which are then copied into the
// sample, and the orientation is integrated from that copied rate. A `t` of 0 asks for the current
// time.
void GameController::PushLocked(u64 t) {
    if (t == 0) {
        t = Now();
    }
    SmoothAxes(t);
    UpdateSyntheticMotion(t);
    state.acceleration = sensor_accel;
    state.angular_velocity = sensor_gyro;
    UpdateOrientation(t);
    state.timestamp = t;
    state.touch_duration = touch_start_time != 0 ? t - touch_start_time : 0;
    // In a full ring this slot is the oldest unread sample; it is overwritten and ring_read steps
    // past it, so a slow reader loses the oldest samples first.
    ring[(ring_read + ring_count) % RingSize] = state;
    if (ring_count < RingSize) {
        ++ring_count;
    } else {
        ring_read = (ring_read + 1) % RingSize;
    }
    pushed.fetch_add(1, std::memory_order_relaxed);
}

// Interpolates linearly from axis_from to the target over 33 ms. Going from 128 to 255, 16.5 ms
// gives f = 0.5 and a value of 191. Once the shown value is within 15 of the target it snaps
// there, and so do small moves from the start.
void GameController::SmoothAxes(u64 t) {
    for (int a = 0; a < AxisCount; ++a) {
        const s32 target = state.axis_targets[a];
        if (state.axis_smoothing[a] && std::abs(state.axes[a] - target) >= 16) {
            // A clock read before the change time (another thread's stamp) counts as no time.
            const u64 since = t > state.axis_change_times[a] ? t - state.axis_change_times[a] : 0;
            const float f = std::min(1.0f, static_cast<float>(since) / 33000.0f);
            state.axes[a] = static_cast<s32>(f * static_cast<float>(target) +
                                             (1.0f - f) * static_cast<float>(state.axis_from[a]));
        } else {
            state.axes[a] = target;
        }
    }
}

// Advances the orientation by q + dt/2 · q·ω, with the rate on the right because it is in the
// pad's own axes. At 1 rad/s about y and dt = 0.01 s, the identity gains y = 0.005, a turn of
// about 0.01 rad. Normalising removes the growth in length each step adds.
void GameController::UpdateOrientation(u64 t) {
    if (orientation_time != 0 && t > orientation_time) {
        const float dt = static_cast<float>(t - orientation_time) / 1'000'000.0f;
        // A gap over one second is skipped, as one linear step would be far too coarse; the stamp
        // below still moves on.
        if (dt <= 1.0f) {
            const Quaternion q = state.orientation;
            const Vec3& v = state.angular_velocity;
            const Quaternion qw = Mul(q, {v[0], v[1], v[2], 0.0f});
            const float h = 0.5f * dt;
            state.orientation =
                Normalise({q.x + h * qw.x, q.y + h * qw.y, q.z + h * qw.z, q.w + h * qw.w});
        }
    }
    orientation_time = t;
}

// Builds a pose from the override rate, shake and tilt, then derives the gyro and accelerometer
// readings a pad in that pose would give, so the two sensors agree. It overwrites the stored
// sensor values on each push while the override lasts.
void GameController::UpdateSyntheticMotion(u64 t) {
    if (!motion_override) {
        return;
    }
    float dt = 0.0f;
    if (synthetic_time != 0 && t > synthetic_time) {
        // Capped at 0.1 s so that a long pause between pushes does not cause one huge turn.
        dt = std::min(0.1f, static_cast<float>(t - synthetic_time) / 1'000'000.0f);
    }
    synthetic_time = t;
    Vec3 r = override_rate;
    if (shake) {
        // 16π rad/s is 8 shakes a second. Wrapping at 2π keeps the float precise, and the doubled
        // phase used below stays continuous across the wrap.
        shake_phase = std::fmod(shake_phase + 16.0f * std::numbers::pi_v<float> * dt, TwoPi);
        if (wobble) {
            r[0] += 12.0f * std::cos(shake_phase);
            r[1] += 10.0f * std::sin(shake_phase);
            r[2] += 7.0f * std::cos(2.0f * shake_phase);
        }
    }
    const float rate = Length(r);
    const float theta = rate * dt;
    Quaternion d{};
    // Also guards the division by `rate`: with no rotation `d` stays the identity.
    if (theta >= 1e-9f) {
        const float s = std::sin(theta / 2.0f) / rate;
        d = {r[0] * s, r[1] * s, r[2] * s, std::cos(theta / 2.0f)};
    }
    synthetic_base = Normalise(Mul(d, synthetic_base));

    float target = 0.0f;
    // Both tilts together cancel out to level. The roll moves at most 2π rad/s, so a quarter turn
    // takes 0.25 s.
    if (tilt_flags[0] && !tilt_flags[1]) {
        target = std::numbers::pi_v<float> / 2.0f;
    } else if (tilt_flags[1] && !tilt_flags[0]) {
        target = -std::numbers::pi_v<float> / 2.0f;
    }
    const float step = TwoPi * dt;
    roll_angle += std::clamp(target - roll_angle, -step, step);

    // The roll is applied on top of the base and never stored in it, so releasing the tilt returns
    // to the base pose.
    const Quaternion m =
        Mul(synthetic_base, {0.0f, 0.0f, std::sin(roll_angle / 2.0f), std::cos(roll_angle / 2.0f)});
    Quaternion e = Mul(Conjugate(synthetic_prev), m);
    // q and -q are the same rotation; a positive w picks the shorter way round, so the rate does
    // not spike.
    if (e.w < 0.0f) {
        e = {-e.x, -e.y, -e.z, -e.w};
    }
    const float ev = std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z);
    if (dt > 0.0f && ev > 1e-6f) {
        // Turns the step's rotation into a rate: the angle 2·atan2(ev, w) over dt, along the unit
        // axis e/ev. A turn of 0.01 rad in 0.01 s gives 1 rad/s.
        const float k = 2.0f * std::atan2(ev, e.w) / (dt * ev);
        sensor_gyro = {e.x * k, e.y * k, e.z * k};
    } else {
        sensor_gyro = {};
    }
    synthetic_prev = m;

    float g = 9.81f;
    float ax = 0.0f;
    float az = 0.0f;
    if (shake) {
        g = 9.81f + 19.62f * std::sin(shake_phase);
        ax = 19.62f * std::cos(shake_phase);
        az = 13.734f * std::cos(2.0f * shake_phase);
    }
    // This is the up direction seen from the pad, scaled by g. At rest it is {0, 9.81, 0}; a
    // quarter roll about z (w = z = 0.707) moves it to {9.81, 0, 0}.
    sensor_accel = {2.0f * g * (m.w * m.z + m.x * m.y) + ax,
                    g * (1.0f - 2.0f * (m.z * m.z + m.x * m.x)),
                    2.0f * g * (m.y * m.z - m.w * m.x) + az};
}

Input::State GameController::State() const {
    std::scoped_lock lock{mutex};
    return state;
}

MotionControls GameController::Motion() const {
    std::scoped_lock lock{mutex};
    return {motion_override, tilt_flags,  shake,        wobble,
            roll_angle,      sensor_gyro, sensor_accel, override_rate};
}

SDL_GameController* GameController::Gamepad() const {
    std::scoped_lock lock{mutex};
    return gamepad;
}

void GameController::ShowColour(Colour colour) {
    if (gamepad != nullptr) {
        SDL_GameControllerSetLED(gamepad, colour.r, colour.g, colour.b);
    }
}

void GameController::SetLightBar(Colour colour) {
    std::scoped_lock lock{mutex};
    // While an override is in force the requested colour is dropped, not remembered for later.
    if (colour_overridden) {
        ShowColour(override_colour);
        return;
    }
    light_colour = colour;
    ShowColour(colour);
}

void GameController::SetColourOverride(Colour colour) {
    std::scoped_lock lock{mutex};
    colour_overridden = false;
    light_colour = colour;
    ShowColour(colour);
    override_colour = colour;
    colour_overridden = true;
}

void GameController::RestoreColour(Colour colour) {
    std::scoped_lock lock{mutex};
    colour_overridden = false;
    light_colour = colour;
    ShowColour(colour);
}

Colour GameController::LightColour() const {
    std::scoped_lock lock{mutex};
    return light_colour;
}

bool GameController::ColourOverridden() const {
    std::scoped_lock lock{mutex};
    return colour_overridden;
}

// Needs the lock and a bound gamepad, which both callers check. The time noted here is what
// KeepRumbleAlive measures from.
void GameController::IssueRumble() {
    SDL_GameControllerRumble(gamepad, rumble_low, rumble_high, 0xFFFFFFFFu);
    rumble_time = Now();
    rumbles_issued.fetch_add(1, std::memory_order_relaxed);
}

void GameController::SetVibration(u8 large, u8 small) {
    std::scoped_lock lock{mutex};
    if (gamepad == nullptr) {
        return;
    }
    // Scales 0 to 255 onto SDL's 16-bit range, so 255 becomes 65535.
    rumble_low = static_cast<u16>(static_cast<float>(large) / 255.0f * 65535.0f);
    rumble_high = static_cast<u16>(static_cast<float>(small) / 255.0f * 65535.0f);
    IssueRumble();
}

void GameController::KeepRumbleAlive() {
    std::scoped_lock lock{mutex};
    if (gamepad == nullptr || (rumble_low == 0 && rumble_high == 0)) {
        return;
    }
    if (Now() - rumble_time >= RumbleRearmUs) {
        IssueRumble();
    }
}

GameControllers::GameControllers() {
    for (auto& pad : pads) {
        pad = std::make_shared<GameController>();
    }
}

GameController& GameControllers::operator[](size_t index) {
    ASSERT_MSG(index < pads.size(), "Index {} is out of bounds for GameControllers!", index);
    return *pads[index];
}

GameController* GameControllers::At(s64 index) noexcept {
    if (index < 0 || index >= MaxControllers) {
        return nullptr;
    }
    return pads[static_cast<size_t>(index)].get();
}

// Covers just the four slots that can be bound. Unbound pads are skipped before SDL is asked,
// since a null handle has no joystick id to compare.
s32 GameControllers::SlotOfJoystick(s32 joystick_id) const {
    for (s32 slot = 0; slot < 4; ++slot) {
        SDL_GameController* const gamepad = pads[slot]->Gamepad();
        if (gamepad != nullptr &&
            SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gamepad)) == joystick_id) {
            return slot;
        }
    }
    return -1;
}

// Allocated once and deliberately not deleted, so references stay valid even while static objects
// are destroyed at exit.
GameControllers& GetGameControllers() {
    static GameControllers* const controllers = new GameControllers;
    return *controllers;
}

void SetPadColourOverride(s32 slot, s32 r, s32 g, s32 b) {
    if (GameController* const pad = GetGameControllers().At(slot)) {
        // Keeps the low byte of each component rather than clamping: 256 becomes 0 and -1 becomes
        // 255.
        pad->SetColourOverride(
            {static_cast<u8>(r & 0xFF), static_cast<u8>(g & 0xFF), static_cast<u8>(b & 0xFF)});
    }
}

const char* SdlTypeName(int type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360:
        return "xbox360";
    case SDL_CONTROLLER_TYPE_XBOXONE:
        return "xboxone";
    case SDL_CONTROLLER_TYPE_PS3:
        return "ps3";
    case SDL_CONTROLLER_TYPE_PS4:
        return "ps4";
    case SDL_CONTROLLER_TYPE_PS5:
        return "ps5";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
        return "switchpro";
    case SDL_CONTROLLER_TYPE_VIRTUAL:
        return "virtual";
    case SDL_CONTROLLER_TYPE_AMAZON_LUNA:
        return "luna";
    case SDL_CONTROLLER_TYPE_GOOGLE_STADIA:
        return "stadia";
    case SDL_CONTROLLER_TYPE_NVIDIA_SHIELD:
        return "shield";
    default:
        return "unknown";
    }
}

MouseMode GetMouseMode() {
    // Relaxed order is enough because the mode stands alone and publishes no other data.
    return g_mouse_mode.load(std::memory_order_relaxed);
}

void SetMouseMode(MouseMode mode) {
    g_mouse_mode.store(mode, std::memory_order_relaxed);
}

MouseState& GetMouseState() {
    static MouseState state;
    return state;
}

void SetMouseSensitivity(float value) {
    // NaN takes the lower bound rather than poisoning every later motion.
    const float clamped = value >= 0.25f ? std::min(value, 100.0f) : 0.25f;
    GetMouseState().sensitivity.store(clamped, std::memory_order_relaxed);
}

} // namespace Input
