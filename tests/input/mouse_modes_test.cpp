// The mouse modes with an injected host mouse and a fake mouse-aim hook.
#include "imgui/kbm_help_state.h"
#include "input/controller.h"
#include "input/evaluation.h"
#include "input/input_config.h"
#include "input/mouse_modes.h"
#include <SDL.h>
#include <deque>
#include <gtest/gtest.h>

namespace {

// Checks how mouse motion, cursor position and button events turn into pad state in each mouse
// mode. A test picks a mode, puts input into the fake host and runs one polling tick, then reads
// the sticks, touches or motion back from the pad. The mode, its parameters, the mouse touch and
// the aim hook live in Input rather than in the fixture, so they outlast a test unless they are
// reset. Two of the tests spend their first tick on entering the mode, because that tick throws
// away motion gathered earlier.
class FakeHost : public Input::MouseHost {
public:
    // Reading drains the motion, so a second read without a new assignment gives zero. The cursor
    // and the window size, in contrast, stay as set until a test changes them.
    std::pair<float, float> TakeMotion() override {
        const auto m = motion;
        motion = {0.0f, 0.0f};
        return m;
    }
    Cursor CursorInWindow() override { return cursor; }
    std::pair<s32, s32> WindowSize() override { return size; }

    std::pair<float, float> motion{};
    Cursor cursor{};
    std::pair<s32, s32> size{800, 400};
};

// Reports itself installed and enabled at all times, so whether mouse aim is active depends on the
// mode and the target stick alone. The counter shows that polling reached the hook.
class FakeAim : public Input::MouseAimHook {
public:
    bool Installed() override { return true; }
    bool Enabled() override { return true; }
    void Tick() override { ++ticks; }
    int ticks = 0;
};

class MouseModes : public ::testing::Test {
protected:
    // Resets before the test as well as after it, so leftovers from code outside this fixture
    // cannot decide the starting mode.
    void SetUp() override {
        Input::ResetMouseModesForTests();
        Input::ResetEvaluationForTests();
    }
    void TearDown() override {
        // The hook holds the address of a FakeAim local to one test, so it has to be cleared
        // before another test polls.
        Input::g_mouse_aim.Set(nullptr);
        Input::ResetMouseModesForTests();
        Input::ResetEvaluationForTests();
    }
    /// One tick with this motion; returns the next period.
    u32 Tick(float dx, float dy, bool title = false) {
        // Overwrites the motion instead of adding to it, so each call stands for exactly one
        // interval's movement. The 33 is the normal period, which comes back unchanged when the
        // mode is off.
        host.motion = {dx, dy};
        return Input::MousePollingTick(pad, 33, host, title);
    }
    // Writes into the movement settings shared by the whole Input module; they hold for later
    // ticks until changed or reset. Target 1 is the left stick (axes 0 and 1), target 2 the right
    // one (axes 2 and 3).
    static void Params(float deadzone, float speed, float offset, s32 target) {
        auto& m = Input::GetMouseMovement();
        m.deadzone_offset = deadzone;
        Input::SetMouseSensitivity(speed);
        m.speed_offset = offset;
        m.joystick_target = target;
    }
    // Stick axes run from 0 to 255 and rest at 128; the trigger axis 5 rests at 0.
    s32 Axis(int a) { return pad.State().axis_targets[a]; }

    Input::GameController pad;
    FakeHost host;
};

TEST_F(MouseModes, JoystickModeDeflectsTheTargetStick) {
    Params(0.0f, 25.0f, 0.0f, 2);
    Input::SetMouseMode(Input::MouseMode::Joystick);
    Tick(5, 5); // entering the mode drops what was gathered before
    EXPECT_EQ(Axis(2), 128);
    Tick(2, 0);
    // A motion of 2 at speed 25 deflects by 50, and 128 + 50 = 178. The motion of 10 below would
    // give 378 and is clamped to 255.
    EXPECT_EQ(Axis(2), 178);
    EXPECT_EQ(Axis(3), 128);
    Tick(10, 0);
    EXPECT_EQ(Axis(2), 255);
    Tick(0, 0);
    EXPECT_EQ(Axis(2), 128) << "no motion centres the stick";
    Tick(0, -10);
    EXPECT_EQ(Axis(3), 0);

    // The start parameters deflect by at least 64.
    Params(0.5f, 1.0f, 0.125f, 1);
    Tick(1, 0);
    // Motion times speed would add only 1 here, too little to notice in a game; the minimum of 64
    // lifts the result to 128 + 64 = 192.
    EXPECT_EQ(Axis(0), 192);
    // Leaving the mode centres the stick at the next tick.
    Input::SetMouseMode(Input::MouseMode::Off);
    EXPECT_EQ(Tick(3, 3), 33u);
    EXPECT_EQ(Axis(0), 128);
    EXPECT_EQ(Axis(1), 128);
}

TEST_F(MouseModes, GyroModeTurnsTheMotionIntoARotationRate) {
    Input::SetMouseMode(Input::MouseMode::Gyro);
    Tick(9, 9);
    EXPECT_EQ(pad.Motion().override_rate, (Input::Vec3{0.0f, 0.0f, 0.0f}))
        << "entering the mode drops the motion gathered before";
    Tick(0, 50);
    EXPECT_TRUE(pad.Motion().motion_override);
    // A vertical motion of 50 becomes -0.5 about x, so one count is worth 0.01 with the sign
    // turned. In roll mode a horizontal motion of 30 lands on z as -0.3 by the same scale.
    EXPECT_EQ(pad.Motion().override_rate, (Input::Vec3{-0.5f, -0.0f, 0.0f}));
    Input::Flags().mouse_gyro_roll_mode = true;
    Tick(30, 0);
    EXPECT_EQ(pad.Motion().override_rate, (Input::Vec3{-0.0f, 0.0f, -0.3f}));
    Input::SetMouseMode(Input::MouseMode::Off);
    Tick(7, 7); // leaving gyro mode stops the synthetic rotation
    EXPECT_EQ(pad.Motion().override_rate, (Input::Vec3{0.0f, 0.0f, 0.0f}));
}

TEST_F(MouseModes, MouseAimTakesTheRightStickMotion) {
    FakeAim aim;
    Input::g_mouse_aim.Set(&aim);
    Params(0.0f, 25.0f, 0.0f, 2);
    Input::SetMouseMode(Input::MouseMode::Joystick);
    EXPECT_TRUE(Input::IsMouseAimActive());
    Tick(0, 0);
    Tick(10, 0);
    EXPECT_EQ(Axis(2), 128) << "the camera hook takes it";
    EXPECT_EQ(aim.ticks, 2);
    // The hook covers the right stick only. Retargeting to the left stick makes mouse aim inactive
    // although the hook is still set, so the same motion now reaches axis 0.
    Input::GetMouseMovement().joystick_target = 1;
    EXPECT_FALSE(Input::IsMouseAimActive());
    Tick(10, 0);
    EXPECT_EQ(Axis(0), 255);
}

TEST_F(MouseModes, TouchpadModeForOtherGames) {
    Input::SetMouseMode(Input::MouseMode::Touchpad);
    // The cursor is a quarter across and three quarters down the 800 by 400 window: 200 / 800 of a
    // 1920 wide touchpad is 480. The bits 1 and 4 are SDL's masks for the left and right buttons,
    // seen below as R2 half down and the touchpad click.
    host.cursor = {200, 300, 1 | 4};
    EXPECT_EQ(Tick(0, 0), 8u) << "touchpad mode polls faster";
    auto s = pad.State();
    EXPECT_TRUE(s.touches[0].down);
    EXPECT_EQ(s.touches[0].x, 480);
    EXPECT_EQ(s.touches[0].y, 705);
    EXPECT_EQ(s.axis_targets[5], 127);
    EXPECT_NE(s.buttons & Input::PadTouchpad, 0u);
    host.cursor = {2000, -5, 0};
    host.size = {0, 0};
    Tick(0, 0);
    // The earlier copy does not follow the pad, so the state must be fetched again after the tick.
    s = pad.State();
    EXPECT_FALSE(s.touches[0].down);
    EXPECT_EQ(s.touches[0].x, 960) << "no window size: the centre";
    EXPECT_EQ(s.axis_targets[5], 0);
}

TEST_F(MouseModes, TouchpadEventsAndLeavingTheMode) {
    SDL_Event right{};
    right.type = SDL_MOUSEBUTTONDOWN;
    right.button.button = SDL_BUTTON_RIGHT;
    EXPECT_FALSE(Input::ProcessMouseTouchpadEvent(pad, right)) << "only in touchpad mode";
    // With false the toggle does nothing from Off, but at the end of this test it takes Touchpad
    // to Joystick. With true it enters Touchpad from Off.
    Input::ToggleMouseMode(pad, false);
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Off) << "nothing outside touchpad mode";

    Input::ToggleMouseMode(pad, true);
    ASSERT_EQ(Input::GetMouseMode(), Input::MouseMode::Touchpad);
    EXPECT_TRUE(Input::ProcessMouseTouchpadEvent(pad, right));
    EXPECT_NE(pad.State().buttons & Input::PadTouchpad, 0u);
    right.type = SDL_MOUSEBUTTONUP;
    EXPECT_TRUE(Input::ProcessMouseTouchpadEvent(pad, right));
    EXPECT_EQ(pad.State().buttons & Input::PadTouchpad, 0u);
    SDL_Event left{};
    left.type = SDL_MOUSEBUTTONDOWN;
    left.button.button = SDL_BUTTON_LEFT;
    EXPECT_TRUE(Input::ProcessMouseTouchpadEvent(pad, left));
    EXPECT_EQ(pad.State().axis_targets[5], 127) << "the left button holds R2 half down";
    // Copied from the left press, so the button is the sole difference and the refusal must come
    // from it.
    SDL_Event middle = left;
    middle.button.button = SDL_BUTTON_MIDDLE;
    EXPECT_FALSE(Input::ProcessMouseTouchpadEvent(pad, middle));

    // The supported game aims through the pad's motion and reports the hold once.
    Tick(4, 4, true);
    Tick(4, 4, true);
    EXPECT_TRUE(pad.Motion().motion_override);
    EXPECT_EQ(pad.State().axis_targets[5], 127);

    Input::ToggleMouseMode(pad, false);
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Joystick);
    // No button-up event was sent for the left button, so leaving the mode has to release R2
    // itself or it would stay half down.
    EXPECT_EQ(pad.State().axis_targets[5], 0) << "R2 released";
    EXPECT_FALSE(Input::GetMouseTouch().down);
}

TEST_F(MouseModes, AFingerHeldByAKeyAndLeavingForAnotherMode) {
    Input::ToggleMouseMode(pad, true);
    // While a window key holds the first finger, the polling leaves it alone.
    pad.SetTouchpadState(0, true, 0.3f, 0.3f);
    // The finger was put down directly on the pad, not by the mouse. With the key flag set a tick
    // keeps it; once the flag is cleared the next tick applies the mouse's own state, which is up.
    Input::GetMouseTouch().key_held = true;
    Tick(4, 4, true);
    EXPECT_TRUE(pad.State().touches[0].down);
    Input::GetMouseTouch().key_held = false;
    Tick(4, 4, true);
    EXPECT_FALSE(pad.State().touches[0].down) << "the mouse's own touch is lifted";

    // Leaving touchpad mode for a mode the caller picks resets the touch and the marker.
    SDL_Event left{};
    left.type = SDL_MOUSEBUTTONDOWN;
    left.button.button = SDL_BUTTON_LEFT;
    ASSERT_TRUE(Input::ProcessMouseTouchpadEvent(pad, left));
    // The touch, the marker and the pad's finger are all moved off centre first, so that finding
    // 0.5 afterwards proves a reset and not an untouched default.
    Input::GetMouseTouch().x = 0.8f;
    ImGui::KbmHelp::touch_marker.touching = true;
    ImGui::KbmHelp::touch_marker.x = 0.8f;
    pad.SetTouchpadState(0, true, 0.8f, 0.8f);
    Input::LeaveTouchpadMode(pad);
    const auto& touch = Input::GetMouseTouch();
    EXPECT_FALSE(touch.down);
    EXPECT_EQ(touch.x, 0.5f);
    EXPECT_EQ(touch.y, 0.5f);
    EXPECT_FALSE(ImGui::KbmHelp::touch_marker.touching);
    EXPECT_EQ(ImGui::KbmHelp::touch_marker.x, 0.5f);
    const Input::TouchPoint finger = pad.State().touches[0];
    EXPECT_FALSE(finger.down);
    EXPECT_EQ(finger.x, static_cast<u16>(0.5f * Input::TouchpadWidth));
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Touchpad) << "the mode is the caller's";
}

} // namespace
