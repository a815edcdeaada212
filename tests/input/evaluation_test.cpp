// The binding evaluation driven by scripted key events against a small binding list.
#include "core/emulator_settings.h"
#include "input/controller.h"
#include "input/evaluation.h"
#include "render/fast_paths.h"
#include "render/texture_cache/frame_requests.h"
#include "support/log_capture.h"
#include <SDL.h>
#include <gtest/gtest.h>

namespace {

using Input::KeyEvent;
using Input::KeyId;
using Input::SourceKind;

// Feeds key events through the binding evaluation and checks what reaches the pads, the flags and
// the SDL event queue. A test first fills the global binding list with Bind or BindToggle, then
// sends events; Send hands an event to UpdatePressedKeys and runs ProcessBinding on the pads only
// when that reports a change. The bindings and the pressed and toggled keys live outside the
// fixture, so they are reset before and after each test. The last test needs none of this and
// checks the dead zone arithmetic from a table.
class Evaluation : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0); }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_EVENTS); }
    void SetUp() override {
        Input::ResetEvaluationForTests();
        Input::SetMouseMode(Input::MouseMode::Off);
        // QueuedTypes reports whatever waits in SDL's queue, so events left by an earlier test
        // must go first.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override { Input::ResetEvaluationForTests(); }

    /// "output = input" with the output a button name or an axis name (its value the
    /// parameter); `shared` marks one input key as held but not consumed.
    void Bind(std::string_view output, std::string_view input, std::string_view shared = {}) {
        Input::PadOutput* record = nullptr;
        u32 parameter = 0;
        // Axis names are tried first, then buttons, then hotkeys. An axis output is looked up by
        // its number with NoCode, the other two by their code with axis -1.
        if (const auto axis = Input::AxisByName(output)) {
            record = Input::FindOutput(0, Input::NoCode, axis->first);
            // Going through u16 keeps a negative value within 16 bits: -127 would be stored as
            // 0xFF81, not 0xFFFFFF81.
            parameter = static_cast<u16>(axis->second);
        } else if (const auto code = Input::ButtonCode(output)) {
            record = Input::FindOutput(0, *code, -1);
        } else if (const auto hotkey = Input::HotkeyCode(output)) {
            record = Input::FindOutput(0, *hotkey, -1);
        }
        // A name that none of the lookups knows leaves record null; the assert then leaves Bind
        // before anything is added, but the calling test runs on.
        ASSERT_NE(record, nullptr) << output;
        Input::Binding binding{Input::GetBindingFromString(input), record, parameter};
        if (!shared.empty()) {
            binding.shared = Input::GetBindingFromString(shared).keys[0];
        }
        Input::Bindings().push_back(binding);
        // Sorted again after each insertion, so a test may bind in whatever order reads best.
        std::sort(Input::Bindings().begin(), Input::Bindings().end());
    }
    void BindToggle(std::string_view input, std::string_view toggled) {
        Input::Bindings().emplace_back(Input::GetBindingFromString(input),
                                       Input::FindOutput(0, Input::KeyToggle, -1), 0,
                                       Input::GetBindingFromString(toggled).keys[0]);
        std::sort(Input::Bindings().begin(), Input::Bindings().end());
    }
    /// A key of a name, pressed or released; true when an evaluation ran.
    bool Key(std::string_view name, bool pressed) {
        // Only the first key of the name is sent, so a combination has to be pressed with one call
        // per key.
        return Send({Input::GetBindingFromString(name).keys[0], pressed, 0});
    }
    bool Send(const KeyEvent& event) {
        // False means the pressed list did not change, as for a repeat; the pads then keep the
        // outputs of the last pass.
        if (!Input::UpdatePressedKeys(event)) {
            return false;
        }
        Input::ProcessBinding(pads);
        return true;
    }
    bool SendSdl(const SDL_Event& event) { return Send(Input::GetKeyEventFromSdl(event, pads)); }
    Input::State Pad() { return pads[0].State(); }
    std::vector<u32> QueuedTypes() {
        // Reading drains the queue, so a second call sees only newer events. Types below
        // SDL_USEREVENT (0x8000) are SDL's own and are dropped.
        SDL_PumpEvents();
        std::vector<u32> types;
        SDL_Event e;
        while (SDL_PollEvent(&e) == 1) {
            if (e.type >= SDL_USEREVENT) {
                types.push_back(e.type);
            }
        }
        return types;
    }

    Input::GameControllers pads;
};

TEST_F(Evaluation, LongerCombinationsTakeTheirKeysFirstAndSharedKeysStayFree) {
    Bind("r2", "leftbutton,rightbutton", "rightbutton");
    Bind("square", "leftbutton");
    Bind("l2", "rightbutton");
    Key("leftbutton", true);
    Key("rightbutton", true);
    // Axis 5 is r2 and axis 4 is l2; a trigger rests at 0 and is fully pressed at 255.
    EXPECT_EQ(Pad().axis_targets[5], 255);
    EXPECT_EQ(Pad().axis_targets[4], 255) << "rightbutton was shared, not consumed";
    EXPECT_EQ(Pad().buttons & Input::PadSquare, 0u) << "leftbutton went to r2";
    EXPECT_EQ(Pad().buttons & (Input::PadL2 | Input::PadR2), u32{Input::PadL2 | Input::PadR2});
    Key("rightbutton", false);
    EXPECT_EQ(Pad().axis_targets[5], 0);
    EXPECT_EQ(Pad().buttons & Input::PadSquare, u32{Input::PadSquare});
}

TEST_F(Evaluation, AxisOutputsAddUpAndFollowHalfMode) {
    Bind("axis_left_x_minus", "a");
    Bind("axis_left_x_plus", "d");
    Bind("leftjoystick_halfmode", "lshift");
    Key("d", true);
    EXPECT_EQ(Pad().axis_targets[0], 255) << "127 reaches full deflection";
    Key("a", true);
    // The sum is -127 + 127 = 0, which leaves the stick at its centre, 128.
    EXPECT_EQ(Pad().axis_targets[0], 128) << "opposite directions cancel";
    Key("a", false);
    Key("d", false);
    Key("lshift", true);
    Key("d", true);
    // With half mode on, the same key moves the stick 64 above the centre instead of 127: 128 + 64
    // = 192.
    EXPECT_EQ(Pad().axis_targets[0], 192);
    EXPECT_TRUE(Input::Flags().left_half_mode);
    EXPECT_FALSE(Key("d", true)) << "a repeat changes nothing";
}

TEST_F(Evaluation, PadAxesAndButtonsFromAxes) {
    Bind("cross", "axis_left_x");
    const KeyId axis{SourceKind::Axis, 0, 1};
    EXPECT_TRUE(Send({axis, true, 127}));
    EXPECT_EQ(Input::PressedKeys().front().event.axis_value, 127);
    EXPECT_EQ(Pad().buttons, u32{Input::PadCross});
    EXPECT_FALSE(Send({axis, true, 126})) << "a change of 1 is noise";
    // From 127 to 64 is a large enough change to run a pass, and 64 is too small a deflection to
    // hold the button.
    EXPECT_TRUE(Send({axis, true, 64}));
    EXPECT_EQ(Pad().buttons, 0u);
    EXPECT_TRUE(Send({axis, true, -128}));
    EXPECT_EQ(Pad().buttons, 0u) << "the other direction never presses";

    // An SDL axis event of a pad bound to no controller: pad number 0, value / 256.
    EXPECT_EQ(Input::GetMouseWheelCode(0, 0), Input::UnmappedCode);
    SDL_Event gone{};
    gone.type = SDL_CONTROLLERAXISMOTION;
    gone.caxis.which = 4242;
    gone.caxis.value = 32767;
    ::Test::LogCapture log;
    const KeyEvent unknown = Input::GetKeyEventFromSdl(gone, pads);
    EXPECT_EQ(unknown.key.kind, SourceKind::Unknown) << "no open gamepad: no key, no abort";
    EXPECT_FALSE(Input::UpdatePressedKeys(unknown));
    EXPECT_TRUE(log.Contains("no longer holds open"));
}

TEST_F(Evaluation, WheelStepsArePseudoKeysHeldUntilTheirRelease) {
    Bind("pad_up", "mousewheelup");
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.preciseY = 1.0f;
    EXPECT_TRUE(SendSdl(wheel));
    EXPECT_EQ(Pad().buttons, u32{Input::PadUp});
    ::Test::LogCapture log;
    EXPECT_FALSE(SendSdl(wheel)) << "a second step within the hold";
    EXPECT_TRUE(log.Contains("No change was made!"));
    SDL_Event release = wheel;
    // The release is the same wheel event under another type, so its direction comes from the same
    // preciseY and names the same pseudo key.
    release.type = 0x800A;
    EXPECT_TRUE(SendSdl(release));
    EXPECT_EQ(Pad().buttons, 0u);
    EXPECT_FALSE(SendSdl(release)) << "the later release finds nothing";
    wheel.wheel.preciseY = 0.0f;
    wheel.wheel.preciseX = 1.0f;
    EXPECT_EQ(Input::GetKeyEventFromSdl(wheel, pads).key.code, Input::MouseWheelRight);
    wheel.wheel.preciseX = 0.0f;
    EXPECT_FALSE(SendSdl(wheel)) << "a wheel event without movement";
}

// The switch happens per pass, not per press of f: f down turns lshift on, g down turns it off, g
// up turns it on again. Releasing f runs a pass in which f no longer matches, so lshift stays
// toggled.
TEST_F(Evaluation, TogglesSwitchAtEveryMatchingPass) {
    BindToggle("f", "lshift");
    Bind("r1", "lshift");
    Key("f", true); // switches lshift on
    ASSERT_EQ(Input::ToggledKeys().size(), 1u);
    Key("g", true); // another pass with f held: switched off again
    EXPECT_TRUE(Input::ToggledKeys().empty());
    Key("g", false); // and on
    ASSERT_EQ(Input::ToggledKeys().size(), 1u);
    Key("f", false);
    EXPECT_EQ(Pad().buttons, 0u) << "an empty pressed list holds no toggled key";
    Key("z", true);
    EXPECT_EQ(Pad().buttons, u32{Input::PadR1}) << "toggled lshift counts as held";

    ::Test::LogCapture log;
    BindToggle("x", "axis_left_x");
    Key("x", true);
    EXPECT_TRUE(log.Contains("Toggling analog inputs is not supported!"));
}

TEST_F(Evaluation, HotkeysAndFlags) {
    Bind("hotkey_fullscreen", "f11");
    Bind("hotkey_skip_cutscene", "space");
    Bind("hotkey_toggle_fast_paths", "f9");
    Bind("hotkey_volume_up", "kpplus");
    Bind("motion_shake", "m");
    Bind("motion_tilt_left", "q");
    // One press queues one event, and the release queues none.
    Key("f11", true);
    Key("f11", false);
    EXPECT_EQ(QueuedTypes(), (std::vector<u32>{0x8001}));

    Key("space", true);
    EXPECT_TRUE(Input::Flags().skip_key_held);
    Key("space", false);
    EXPECT_FALSE(Input::Flags().skip_key_held);

    ::Test::LogCapture log;
    // Relies on the fast paths being on at the start. The second press turns them on again, which
    // also leaves the global as it was found.
    Key("f9", true);
    EXPECT_FALSE(Render::fast_paths_enabled);
    EXPECT_TRUE(log.Contains("Fast paths switched OFF"));
    Key("f9", false);
    Key("f9", true);
    EXPECT_TRUE(Render::fast_paths_enabled);

    // The frame-texture dump is asked of the texture cache, which takes the request.
    Bind("hotkey_dump_frame_textures", "f8");
    Render::g_frame_dump_request = 0;
    Key("f8", true);
    // The exchange reads the request and clears it, so it does not outlive the test.
    EXPECT_EQ(Render::g_frame_dump_request.exchange(0) & 1, 1);

    auto settings = EmulatorSettingsImpl::GetInstance();
    // The settings are one instance for the process, so the volume is set to a known value here
    // and put back to 100 below.
    settings->general.volume_slider.SetValue(100);
    Key("kpplus", true);
    Key("kpplus", true); // a held key repeats: once only
    EXPECT_EQ(settings->GetVolumeSlider(), 110);
    // A step is 10 and the result is held within 0 to 500: 495 + 10 gives 500, -50 + 10 gives 0,
    // and 900 - 10 gives 500.
    EXPECT_EQ(Input::VolumeUp(495), 500);
    EXPECT_EQ(Input::VolumeUp(-50), 0);
    EXPECT_EQ(Input::VolumeDown(5), 0);
    EXPECT_EQ(Input::VolumeDown(900), 500);
    settings->general.volume_slider.SetValue(100);

    Key("m", true);
    EXPECT_TRUE(Input::Flags().motion_shaking);
    EXPECT_TRUE(pads[0].Motion().shake);
    Key("q", true);
    // SetUp left the mouse mode Off; the key presses above have moved it to Touchpad.
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Touchpad);
    EXPECT_TRUE(pads[0].Motion().tilt[0]);
}

TEST_F(Evaluation, TouchpadModeTakesTheMouseButtons) {
    Bind("cross", "leftbutton");
    Bind("triangle", "circle");
    Bind("touchpad_two_finger", "t");
    Input::SetMouseMode(Input::MouseMode::Touchpad);
    Key("leftbutton", true);
    EXPECT_EQ(Pad().buttons, 0u);
    Key("circle", true); // a pad button of pad 1
    EXPECT_EQ(Pad().buttons, u32{Input::PadTriangle});
    Key("t", true);
    EXPECT_TRUE(Pad().touches[0].down && Pad().touches[1].down);
    // Three quarters of the touchpad's width of 1920.
    EXPECT_EQ(Pad().touches[1].x, 1440);
    EXPECT_NE(Pad().buttons & Input::PadTouchpad, 0u);
}

// Magnitudes up to the inner bound give 0, those from the outer bound on give 128, and those
// between are scaled linearly and cut towards zero, keeping the sign. For 75 in (50, 100) that is
// 25 / 50 * 128 = 64; for -100 in (10, 200) it is 90 / 190 * 128 = 60.6, so -60. A zone with equal
// bounds gives 0 instead of dividing by zero.
TEST(DeadZones, Rescale) {
    struct Case {
        s16 in;
        Input::DeadZone zone;
        s16 want;
    };
    const Case cases[] = {
        {127, {1, 127}, 128},  {-127, {1, 127}, -128}, {1, {1, 127}, 0},
        {64, {1, 127}, 64},    {50, {50, 100}, 0},     {75, {50, 100}, 64},
        {120, {50, 100}, 128}, {90, {20, 20}, 0},      {-100, {10, 200}, -60},
    };
    for (const auto& c : cases) {
        // The value is rescaled in place, so a copy is passed and c.in stays for the message.
        s16 v = c.in;
        Input::RescaleForDeadzone(v, c.zone);
        EXPECT_EQ(v, c.want) << c.in << " in (" << c.zone.first << ", " << c.zone.second << ")";
    }
}

} // namespace
