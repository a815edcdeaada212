// The emulated pads on an injected clock: the sample ring, eased axes, touches, synthetic
// motion and orientation; then their binding to SDL virtual gamepads, light bars and rumble.
#include "core/libraries/system/userservice.h"
#include "core/user_settings.h"
#include "input/controller.h"
#include "support/log_capture.h"
#include "support/virtual_gamepad.h"
#include <SDL.h>
#include <cmath>
#include <gtest/gtest.h>

namespace {

u64 g_now = 0;
u64 FakeClock() {
    return g_now;
}

class Pad : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1'000'000;
        Input::SetClock(&FakeClock);
    }
    void TearDown() override { Input::SetClock(nullptr); }
    void Advance(u64 us) { g_now += us; }

    /// Reads up to `count` samples; returns them.
    std::vector<Input::State> Read(s32 count) {
        std::vector<Input::State> out(64);
        out.resize(pad.ReadStates(out.data(), count));
        return out;
    }

    Input::GameController pad;
};

TEST_F(Pad, RingHandsOutQueuedSamplesOldestFirst) {
    pad.SetEngine(nullptr);
    Read(64); // the attach's own sample
    for (u32 i = 1; i <= 3; ++i) {
        Advance(1000);
        pad.Button(i, true);
    }
    const auto three = Read(5);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].buttons, 1u);
    EXPECT_EQ(three[2].buttons, 3u);
    EXPECT_LT(three[0].timestamp, three[2].timestamp);
    EXPECT_TRUE(Read(5).empty());

    // A count of 1 is the current sample and leaves the ring alone; 0 or less reads nothing.
    pad.Button(8, true);
    ASSERT_EQ(Read(1).size(), 1u);
    EXPECT_EQ(Read(1)[0].buttons, 11u);
    EXPECT_TRUE(Read(0).empty());
    EXPECT_TRUE(Read(-3).empty());
    EXPECT_EQ(Read(64).size(), 1u);

    // 70 pushes keep the newest 64: the first read starts at the 7th.
    for (s32 i = 1; i <= 70; ++i) {
        pad.Axis(1, i);
    }
    const auto kept = Read(64);
    ASSERT_EQ(kept.size(), 64u);
    for (s32 i = 0; i < 64; ++i) {
        EXPECT_EQ(kept[i].axes[1], 7 + i) << "sample " << i; // the ring wraps within the read
    }
}

TEST_F(Pad, DetachedPadReadsItsCurrentSampleWhateverTheCount) {
    pad.Button(Input::PadCross, true);
    const auto one = Read(10);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(one[0].connected);
    EXPECT_EQ(one[0].buttons, u32{Input::PadCross});

    pad.SetEngine(nullptr);
    pad.Disconnect();
    pad.SetEngine(nullptr);
    EXPECT_EQ(pad.State().connected_count, 2) << "kept across the detach";
    EXPECT_EQ(pad.State().buttons, 0u) << "the detach reset the sample";
}

TEST_F(Pad, TriggersSetTheirButtonBits) {
    pad.Axis(4, 1);
    EXPECT_EQ(pad.State().buttons, u32{Input::PadL2});
    pad.Axis(5, 200);
    pad.Axis(4, 0);
    EXPECT_EQ(pad.State().buttons, u32{Input::PadR2});
    pad.Axis(5, -1);
    EXPECT_EQ(pad.State().buttons, 0u);
    pad.Axis(6, 255); // no such axis
    pad.Axis(-1, 255);
    EXPECT_EQ(pad.State().axes, (std::array<s32, 6>{128, 128, 128, 128, 0, -1}));
}

TEST_F(Pad, SmoothedAxesEaseOver33Ms) {
    pad.Axis(2, 255, true);
    EXPECT_EQ(pad.State().axes[2], 128) << "the change's own push";
    Advance(16'500);
    pad.PushState();
    EXPECT_EQ(pad.State().axes[2], 191);
    Advance(16'500);
    pad.PushState();
    EXPECT_EQ(pad.State().axes[2], 255);
    Advance(50'000);
    pad.PushState();
    EXPECT_EQ(pad.State().axes[2], 255);

    pad.Axis(2, 240, true); // within 15: at once
    EXPECT_EQ(pad.State().axes[2], 240);
    pad.Axis(3, 0, false); // unsmoothed: at once
    EXPECT_EQ(pad.State().axes[3], 0);
}

TEST_F(Pad, TouchesTakeWrappingIdsAndIgnoreBadFingers) {
    pad.SetTouchpadState(0, true, 0.5f, 1.0f);
    Advance(2000);
    pad.SetTouchpadState(1, true, 2.0f, -1.0f);
    auto s = pad.State();
    EXPECT_EQ(s.touches[0].id, 1);
    EXPECT_EQ(s.touches[1].id, 2);
    EXPECT_EQ(s.touches[0].x, 960);
    EXPECT_EQ(s.touches[0].y, 941);
    EXPECT_EQ(s.touches[1].x, 1920) << "clamped";
    EXPECT_EQ(s.touches[1].y, 0);
    EXPECT_EQ(s.touch_duration, 2000u);

    // A negative finger (which once wrote before the array), finger 2 and NaN positions.
    pad.SetTouchpadState(-1, false, 0.1f, 0.1f);
    pad.SetTouchpadState(2, false, 0.1f, 0.1f);
    EXPECT_TRUE(pad.State().touches[0].down);
    EXPECT_TRUE(pad.State().touches[1].down);
    pad.SetTouchpadState(0, false, NAN, NAN);
    EXPECT_EQ(pad.State().touches[0].x, 0);
    pad.SetTouchpadState(1, false, 0.0f, 0.0f);
    Advance(1000);
    pad.PushState();
    EXPECT_EQ(pad.State().touch_duration, 0u) << "every finger lifted";

    // Ids run 1 to 127 and start again at 1.
    for (int i = 0; i < 125; ++i) {
        pad.SetTouchpadState(0, true, 0, 0);
        pad.SetTouchpadState(0, false, 0, 0);
    }
    pad.SetTouchpadState(0, true, 0, 0);
    EXPECT_EQ(pad.State().touches[0].id, 1);
}

TEST_F(Pad, RealSensorsWaitUntilTheSyntheticControlsRest) {
    pad.SetMotionOverrideAxis(0, true);
    pad.SetMotionOverrideAxis(0, false);
    Advance(1'000'000);
    pad.Gyro({1.0f, 2.0f, 3.0f});
    EXPECT_TRUE(pad.Motion().motion_override) << "1 s after a control call: dropped";
    EXPECT_NE(pad.Motion().sensor_gyro[0], 1.0f);
    Advance(1'000'000);
    pad.Gyro({1.0f, 2.0f, 3.0f});
    EXPECT_FALSE(pad.Motion().motion_override);
    EXPECT_EQ(pad.Motion().sensor_gyro, (Input::Vec3{1.0f, 2.0f, 3.0f}));

    // A tilt held keeps the real sensor out however long it is held.
    pad.SetMotionOverrideAxis(1, true);
    Advance(5'000'000);
    pad.Acceleration({0.0f, 0.0f, 9.0f});
    EXPECT_TRUE(pad.Motion().motion_override);
    EXPECT_TRUE(pad.Motion().tilt[1]);
}

TEST_F(Pad, SyntheticMotionReportsTheRateItRotatesAt) {
    pad.SetMotionOverride({0.0f, 0.0f, 1.5f});
    for (int i = 0; i < 20; ++i) {
        Advance(10'000);
        pad.PushState();
    }
    const auto gyro = pad.Motion().sensor_gyro;
    EXPECT_NEAR(gyro[0], 0.0f, 1e-3);
    EXPECT_NEAR(gyro[2], 1.5f, 1e-3);
    // Gravity seen from a pad rotated about z by 0.285 rad.
    const auto accel = pad.Motion().sensor_accel;
    EXPECT_NEAR(accel[0], 9.81f * std::sin(0.285f), 1e-2) << "19 steps: the first has no dt";
    EXPECT_NEAR(accel[1], 9.81f * std::cos(0.285f), 1e-2);

    // Tilting left rolls towards pi/2 at 2 pi a second at most.
    Input::GameController tilt;
    tilt.SetMotionOverrideAxis(0, true);
    tilt.PushState();
    Advance(100'000);
    tilt.PushState();
    EXPECT_NEAR(tilt.Motion().roll_angle, 0.2f * 3.14159265f, 1e-4);
    for (int i = 0; i < 5; ++i) {
        Advance(100'000);
        tilt.PushState();
    }
    EXPECT_FLOAT_EQ(tilt.Motion().roll_angle, 3.14159265f / 2.0f);
}

TEST_F(Pad, OrientationIntegratesTheGyroscope) {
    // A constant rate w for 1 s turns the pad by |w| rad about w: the rotation vector's
    // quaternion (sin(|w|/2) w/|w|, cos(|w|/2)).
    const Input::Vec3 rate{0.3f, -0.6f, 0.9f};
    pad.SetEngine(nullptr);
    pad.Gyro(rate);
    for (int i = 0; i < 1000; ++i) {
        Advance(1000);
        pad.PushState();
    }
    const float n = std::sqrt(0.3f * 0.3f + 0.6f * 0.6f + 0.9f * 0.9f);
    const float s = std::sin(n / 2.0f) / n;
    const auto q = pad.State().orientation;
    EXPECT_NEAR(q.x, rate[0] * s, 1e-3);
    EXPECT_NEAR(q.y, rate[1] * s, 1e-3);
    EXPECT_NEAR(q.z, rate[2] * s, 1e-3);
    EXPECT_NEAR(q.w, std::cos(n / 2.0f), 1e-3);

    // A gap of more than 1 s turns nothing; the reset puts it back.
    Advance(1'500'000);
    pad.PushState();
    EXPECT_FLOAT_EQ(pad.State().orientation.w, q.w);
    pad.ResetOrientation();
    EXPECT_FLOAT_EQ(pad.State().orientation.w, 1.0f);
    EXPECT_FLOAT_EQ(pad.State().acceleration[1], 9.81f) << "gravity along +y at rest";
}

// Hot-plug and the light bar on SDL's virtual gamepads.
class Gamepads : public Pad {
protected:
    static void SetUpTestSuite() {
        setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER); }

    void SetUp() override {
        Pad::SetUp();
        Users users;
        for (s32 i = 0; i < 4; ++i) {
            User user;
            user.user_id = 1000 + i;
            user.user_color = static_cast<u32>(i + 1);
            user.player_index = i + 1;
            users.user.push_back(user);
        }
        manager().SetUsers(users);
        // SetUsers empties the slots but keeps each user's player slot.
        Input::ResetControllerBindingForTests();
        while (Libraries::UserService::GetEventQueue().Pop()) {
        }
    }
    static UserManager& manager() { return UserSettingsImpl::GetInstance()->GetUserManager(); }

    void Scan() {
        SDL_PumpEvents();
        Input::TryOpenSDLControllers(set);
    }
    std::vector<s32> Logins() {
        std::vector<s32> ids;
        while (auto e = Libraries::UserService::GetEventQueue().Pop()) {
            if (e->event_type == Libraries::UserService::OrbisUserServiceEventType::Login) {
                ids.push_back(e->user_id);
            }
        }
        return ids;
    }

    Input::GameControllers set;
};

TEST_F(Gamepads, HotPlugFillsTheLowestSlotWithAUser) {
    ::Test::LogCapture log;
    Scan();
    EXPECT_TRUE(set[0].State().connected) << "no pad at start: player 1's keyboard pad";
    EXPECT_EQ(set[0].Gamepad(), nullptr);
    EXPECT_EQ(set[0].user_id, 1000);
    EXPECT_EQ(Logins(), (std::vector<s32>{1000}));

    auto a = std::make_unique<::Test::VirtualGamepad>(0x045E, 0x028E, "Pad A", false);
    ::Test::VirtualGamepad b{0x045E, 0x028E, "Pad B", false};
    Scan();
    EXPECT_EQ(set.SlotOfJoystick(a->id), 0) << "the keyboard's slot is free for a pad";
    EXPECT_EQ(set.SlotOfJoystick(b.id), 1);
    EXPECT_EQ(set[1].user_id, 1001);
    EXPECT_EQ(Logins(), (std::vector<s32>{1001}));
    EXPECT_TRUE(log.Contains("Gamepad registered for slot 1!"));
    EXPECT_TRUE(log.Contains("Failed to initialize gyro controls for gamepad 1001"))
        << "virtual pads have no sensors";

    // Unplugging frees the slot without logging the user out; the next pad takes it.
    a->Detach();
    Scan();
    EXPECT_FALSE(set[0].State().connected);
    EXPECT_EQ(set[0].user_id, -1);
    EXPECT_NE(manager().GetUserByID(1000), nullptr);
    EXPECT_TRUE(manager().GetUserByID(1000)->logged_in);
    ::Test::VirtualGamepad c{0x045E, 0x028E, "Pad C", false};
    Scan();
    EXPECT_EQ(set.SlotOfJoystick(c.id), 0);
    EXPECT_EQ(set.SlotOfJoystick(b.id), 1) << "a known pad keeps its slot";

    // The last pad gone: player 1 is the keyboard again, without a second login.
    c.Detach();
    b.Detach();
    log.Clear();
    Scan();
    EXPECT_TRUE(set[0].State().connected);
    EXPECT_EQ(set[0].user_id, 1000);
    EXPECT_EQ(set[1].user_id, -1);
    EXPECT_TRUE(log.Contains("Last controller removed: player 1's pad is the keyboard again"));
    EXPECT_TRUE(Logins().empty());
}

TEST_F(Gamepads, VirtualUsersTakeAndLeaveTheSlotsInOrder) {
    ::Test::VirtualGamepad a{0x045E, 0x028E, "Pad A", false};
    Scan();
    ASSERT_EQ(set.SlotOfJoystick(a.id), 0);
    EXPECT_EQ(Logins(), (std::vector<s32>{1000}));

    // Added users take the free slots lowest first, as keyboard pads; a fifth finds none.
    for (s32 slot = 1; slot <= 3; ++slot) {
        Input::AddVirtualUser(set);
        EXPECT_EQ(set[slot].user_id, 1000 + slot);
        EXPECT_TRUE(set[slot].State().connected);
        EXPECT_EQ(set[slot].Gamepad(), nullptr);
        EXPECT_EQ(Logins(), (std::vector<s32>{1000 + slot}));
        EXPECT_EQ(manager().GetLoggedInUsers()[slot], manager().GetUserByID(1000 + slot));
    }
    Input::AddVirtualUser(set);
    EXPECT_TRUE(Logins().empty());

    // Removing takes the highest slot with a user: logged out, detached, free again.
    const auto logouts = [] {
        std::vector<s32> ids;
        while (auto e = Libraries::UserService::GetEventQueue().Pop()) {
            if (e->event_type == Libraries::UserService::OrbisUserServiceEventType::Logout) {
                ids.push_back(e->user_id);
            }
        }
        return ids;
    };
    Input::RemoveVirtualUser(set);
    EXPECT_EQ(logouts(), (std::vector<s32>{1003}));
    EXPECT_EQ(set[3].user_id, -1);
    EXPECT_FALSE(set[3].State().connected);
    EXPECT_FALSE(manager().GetUserByID(1003)->logged_in);
    EXPECT_EQ(manager().GetLoggedInUsers()[3], nullptr);
    Input::AddVirtualUser(set);
    EXPECT_EQ(set[3].user_id, 1003) << "the freed slot is the first free one";
    EXPECT_EQ(Logins(), (std::vector<s32>{1003}));

    // Down to none; the gamepad's slot goes last and lets the gamepad go.
    for (s32 slot = 3; slot >= 0; --slot) {
        Input::RemoveVirtualUser(set);
    }
    EXPECT_EQ(logouts(), (std::vector<s32>{1003, 1002, 1001, 1000}));
    EXPECT_EQ(set[0].Gamepad(), nullptr);
    EXPECT_EQ(set.SlotOfJoystick(a.id), -1);
    Input::RemoveVirtualUser(set);
    EXPECT_TRUE(logouts().empty());

    // A user whose slot has no user record is not added.
    Users one;
    User user;
    user.user_id = 7;
    user.player_index = 2;
    one.user.push_back(user);
    manager().SetUsers(one);
    Input::AddVirtualUser(set);
    EXPECT_EQ(set[0].user_id, -1);
    EXPECT_FALSE(set[0].State().connected);
    EXPECT_TRUE(Logins().empty());
}

TEST_F(Gamepads, PadsWithoutAUserSlotStayUnbound) {
    // Only player 1 has a user: a second pad finds no slot.
    Users one;
    User user;
    user.user_id = 7;
    user.player_index = 1;
    one.user.push_back(user);
    manager().SetUsers(one);
    ::Test::LogCapture log;
    ::Test::VirtualGamepad a{0x045E, 0x028E, "Pad A", false};
    ::Test::VirtualGamepad b{0x045E, 0x028E, "Pad B", false};
    Scan();
    EXPECT_EQ(set.SlotOfJoystick(a.id), 0);
    EXPECT_EQ(set.SlotOfJoystick(b.id), -1);
    EXPECT_TRUE(log.Contains("User 2 not found"));
    EXPECT_EQ(set.At(5), nullptr);
    EXPECT_EQ(set.At(-1), nullptr);
}

TEST_F(Gamepads, LightBarOverrideAndRumble) {
    ::Test::VirtualGamepad pad;
    ASSERT_NE(pad.controller, nullptr) << SDL_GetError();
    auto& c = set[2];
    c.SetEngine(pad.controller);
    c.SetLightBar({1, 2, 3});
    EXPECT_EQ(c.LightColour(), (Input::Colour{1, 2, 3}));
    c.SetColourOverride({9, 9, 9});
    c.SetLightBar({200, 0, 0}); // the game's colour yields to the override
    EXPECT_EQ(c.LightColour(), (Input::Colour{9, 9, 9}));
    auto leds = pad.Leds();
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(leds.back(), (std::array<u8, 3>{9, 9, 9}));
    c.RestoreColour(Input::UserColours[1]);
    EXPECT_FALSE(c.ColourOverridden());
    EXPECT_EQ(pad.Leds().back(), (std::array<u8, 3>{255, 0, 0}));

    c.SetVibration(255, 128);
    auto rumbles = pad.Rumbles();
    ASSERT_EQ(rumbles.size(), 1u);
    EXPECT_EQ(rumbles[0].low, 65535);
    EXPECT_EQ(rumbles[0].high, 32896);
    // Held: issued again before SDL's cap would end it, not sooner (SDL takes a repeat of the
    // same strengths as a new duration without passing it on to the device).
    const u64 issued = c.RumblesIssued();
    Advance(59'000'000);
    c.KeepRumbleAlive();
    EXPECT_EQ(c.RumblesIssued(), issued);
    Advance(1'000'000);
    c.KeepRumbleAlive();
    EXPECT_EQ(c.RumblesIssued(), issued + 1);
    c.SetVibration(0, 0);
    ASSERT_EQ(pad.Rumbles().size(), 2u);
    EXPECT_EQ(pad.Rumbles()[1].low, 0);
    Advance(61'000'000);
    c.KeepRumbleAlive();
    EXPECT_EQ(c.RumblesIssued(), issued + 2) << "a stopped motor is not re-armed";
    c.Disconnect();
}

} // namespace
