#include "input/controller.h"

#include <algorithm>
#include "common/assert.h"

namespace Input {

namespace {
std::atomic<MouseMode> g_mouse_mode{MouseMode::Off};
} // namespace

void GameController::Button(u32 bit, bool down) {
    std::scoped_lock lock{mutex};
    state.buttons = down ? (state.buttons | bit) : (state.buttons & ~bit);
}

void GameController::Axis(int axis, int value) {
    if (axis < 0 || axis >= AxisCount) {
        return;
    }
    std::scoped_lock lock{mutex};
    state.axes[axis] = static_cast<u8>(std::clamp(value, 0, 255));
}

void GameController::SetTouchpadState(int point, bool down, float x, float y) {
    if (point < 0 || point >= static_cast<int>(state.touch.size())) {
        return;
    }
    std::scoped_lock lock{mutex};
    state.touch[point] = {down, std::clamp(x, 0.0f, 1.0f), std::clamp(y, 0.0f, 1.0f)};
}

void GameController::SetMotionOverrideMode(bool on) {
    std::scoped_lock lock{mutex};
    state.motion_override = on;
}

void GameController::SetMotionOverrideAxis(int axis, float value) {
    if (axis < 0 || axis >= static_cast<int>(state.motion_axes.size())) {
        return;
    }
    std::scoped_lock lock{mutex};
    state.motion_axes[axis] = value;
}

void GameController::PushState() {
    std::scoped_lock lock{mutex};
    last_pushed = state;
    pushed.fetch_add(1, std::memory_order_relaxed);
}

PadState GameController::State() const {
    std::scoped_lock lock{mutex};
    return state;
}

GameController& GameControllers::operator[](size_t index) {
    ASSERT_MSG(index < pads.size(), "Index {} is out of bounds for GameControllers!", index);
    return pads[index];
}

GameControllers& GetGameControllers() {
    static GameControllers* const controllers = new GameControllers;
    return *controllers;
}

MouseMode GetMouseMode() {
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
