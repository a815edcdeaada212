// The menu mouse's pad primitives and pointer handlers against the first process-wide pad,
// with SDL's timers running the delayed releases.
#include <SDL.h>
#include <gtest/gtest.h>
#include <chrono>
#include <limits>
#include <thread>
#include "common/thread.h"
#include "imgui/game_menu_mouse.h"
#include "input/controller.h"
#include "support/first_pad.h"
#include "support/recording_game_ui.h"

namespace {

namespace MenuMouse = ImGui::GameMenuMouse;
using MenuMouse::PressState;

class MenuMouseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_TIMER), 0); }

    void SetUp() override {
        MenuMouse::ResetState();
        ResetPad();
    }
    void TearDown() override {
        // No release armed here may land in the next test.
        std::this_thread::sleep_for(std::chrono::milliseconds{MenuMouse::TapMs + 30});
        ResetPad();
        MenuMouse::ResetState();
    }

    static void ResetPad() { ::Test::ResetFirstPad(); }
    static u32 Buttons() { return ::Test::FirstPadButtons(); }
    static double MsUntilReleased(u32 button, std::chrono::steady_clock::time_point since =
                                                  std::chrono::steady_clock::now()) {
        return ::Test::MsUntilReleased(button, since);
    }

    ::Test::RecordingGameUi game_ui;
};

TEST_F(MenuMouseTest, TapHoldsTheButtonFortyMillisecondsAndHoldsSteeringOff) {
    const s64 before = Common::SteadyNowNs();
    const auto start = std::chrono::steady_clock::now();
    MenuMouse::TapButton(Input::PadCircle);
    EXPECT_GE(MenuMouse::holdOffUntil.load(), before + MenuMouse::TapHoldOffNs);
    // Delays on a loaded machine only lengthen the tap.
    EXPECT_GE(MsUntilReleased(Input::PadCircle, start), 35.0);

    // The triggers' analogue axes follow their buttons.
    MenuMouse::SetButton(Input::PadR2, true);
    EXPECT_EQ(MenuMouse::PadController().State().axes[5], 255);
    MenuMouse::SetButton(Input::PadR2, false);
    EXPECT_EQ(MenuMouse::PadController().State().axes[5], 0);
    MenuMouse::TapButton(Input::PadL2);
    EXPECT_EQ(MenuMouse::PadController().State().axes[4], 255);
    EXPECT_GE(MsUntilReleased(Input::PadL2), 0.0);
    EXPECT_EQ(MenuMouse::PadController().State().axes[4], 0);

    // A later hold-off is never shortened.
    MenuMouse::holdOffUntil = std::numeric_limits<s64>::max();
    MenuMouse::TapButton(Input::PadCross);
    EXPECT_EQ(MenuMouse::holdOffUntil.load(), std::numeric_limits<s64>::max());
}

TEST_F(MenuMouseTest, PressMotionAndRelease) {
    // A press that moved less than 6 reference pixels is a click: cross is tapped.
    MenuMouse::OnPress();
    for (int i = 0; i < 59; ++i) {
        MenuMouse::OnMotion(0.06f, 0.08f); // 0.1 each: 5.9 in all
    }
    EXPECT_EQ(MenuMouse::pressState.load(), PressState::Pressed);
    EXPECT_EQ(MenuMouse::dragDX.load(), 0.0f);
    MenuMouse::OnRelease();
    EXPECT_NE(Buttons() & Input::PadCross, 0u);
    EXPECT_GE(MsUntilReleased(Input::PadCross), 0.0);

    // 6 pixels make a drag, whose motion is summed for the stick; its release presses nothing.
    MenuMouse::OnPress();
    MenuMouse::OnMotion(3.0f, 4.0f);
    MenuMouse::OnMotion(6.0f, 8.0f);
    EXPECT_EQ(MenuMouse::pressState.load(), PressState::Dragging);
    EXPECT_FLOAT_EQ(MenuMouse::dragDX.load(), 6.0f);
    EXPECT_FLOAT_EQ(MenuMouse::dragDY.load(), 8.0f);
    MenuMouse::OnRelease();
    EXPECT_EQ(Buttons(), 0u);
    EXPECT_EQ(MenuMouse::pressState.load(), PressState::Idle);

    // A long press holds cross until the release lets it go; later motion does not drag.
    MenuMouse::OnPress();
    MenuMouse::pressState = PressState::LongPress;
    MenuMouse::SetButton(Input::PadCross, true);
    MenuMouse::OnMotion(50.0f, 0.0f);
    EXPECT_EQ(MenuMouse::pressState.load(), PressState::LongPress);
    MenuMouse::OnRelease();
    EXPECT_EQ(Buttons(), 0u);

    // In card mode the pointer drives the virtual cursor, held inside the canvas.
    MenuMouse::cardMode = true;
    MenuMouse::OnMotion(2000.0f, -10.0f);
    EXPECT_EQ(MenuMouse::cursorX.load(), 1919.0f);
    EXPECT_EQ(MenuMouse::cursorY.load(), 530.0f);
    EXPECT_EQ(MenuMouse::cardDX.load(), 2000.0f);
    EXPECT_TRUE(MenuMouse::hoverMoved.load());
}

TEST_F(MenuMouseTest, LeftClickRules) {
    struct Case {
        const char* name;
        bool scroll_zone, pc_prompt;
        s32 hotspot, card_region;
        bool row, selected, on_value, left_half;
        bool taken;
        u32 tapped;          ///< the button pressed at once
        u32 pending, single; ///< pendingAction, singleTap afterwards
    };
    constexpr Case cases[] = {
        {"scroll bar", true, false, -1, -1, false, false, false, false, true, 0, 0, 0},
        {"PC prompt", false, true, -1, -1, false, false, false, false, true, Input::PadTriangle,
         0, 0},
        {"L2 hotspot", false, false, 0, -1, false, false, false, false, true, Input::PadL2, 0, 0},
        {"back hotspot", false, false, 4, -1, true, false, false, false, true, Input::PadCircle,
         0, 0},
        {"card region", false, false, -1, 2, false, false, false, false, true, 0, 0, 0},
        {"card region 0", false, false, -1, 0, false, false, false, false, false, 0, 0, 0},
        {"nothing", false, false, -1, -1, false, false, false, false, false, 0, 0, 0},
        {"selected row", false, false, -1, -1, true, true, false, false, false, 0, 0, 0},
        {"selected value, left", false, false, -1, -1, true, true, true, true, true, 0, 0,
         Input::PadLeft},
        {"other row", false, false, -1, -1, true, false, false, false, true, 0, Input::PadCross,
         0},
        {"other row's value", false, false, -1, -1, true, false, true, false, true, 0,
         Input::PadRight, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenuMouse::ResetState();
        ResetPad();
        MenuMouse::scrollZone = c.scroll_zone;
        MenuMouse::pcPromptHovered = c.pc_prompt;
        MenuMouse::hoveredHotspot = c.hotspot;
        MenuMouse::hoveredCardRegion = c.card_region;
        MenuMouse::rowHovered = c.row;
        MenuMouse::hoveredIsSelected = c.selected;
        MenuMouse::onValue = c.on_value;
        MenuMouse::leftHalf = c.left_half;
        MenuMouse::clickTaken = true; // from an earlier press
        game_ui.pc_page_requests = 0;

        EXPECT_EQ(MenuMouse::OnLeftClick(), c.taken);
        EXPECT_EQ(MenuMouse::clickTaken.load(), c.taken);
        EXPECT_EQ(Buttons(), c.tapped);
        EXPECT_EQ(MenuMouse::pendingAction.load(), c.pending);
        EXPECT_EQ(MenuMouse::steerRequest.load(), c.pending != 0);
        EXPECT_EQ(MenuMouse::singleTap.load(), c.single);
        EXPECT_EQ(MenuMouse::thumbGrab.load(), c.scroll_zone);
        EXPECT_EQ(game_ui.pc_page_requests, c.pc_prompt ? 1 : 0);
        EXPECT_EQ(MenuMouse::pendingCardClick.load(), c.card_region >= 1 ? c.card_region : -1);
        if (c.tapped != 0) {
            EXPECT_GE(MsUntilReleased(c.tapped), 0.0);
        }
    }
    // Steering already under way is not asked again.
    MenuMouse::ResetState();
    MenuMouse::rowHovered = true;
    MenuMouse::steeringBusy = true;
    EXPECT_TRUE(MenuMouse::OnLeftClick());
    EXPECT_FALSE(MenuMouse::steerRequest.load());
}

TEST_F(MenuMouseTest, RightClickAndWhatAPressConfirms) {
    // Elsewhere: circle, "back".
    MenuMouse::OnRightClick();
    EXPECT_EQ(Buttons(), u32{Input::PadCircle});
    EXPECT_GE(MsUntilReleased(Input::PadCircle), 0.0);
    // On the value of another row: steer there, then step left.
    MenuMouse::rowHovered = true;
    MenuMouse::onValue = true;
    MenuMouse::OnRightClick();
    EXPECT_EQ(MenuMouse::pendingAction.load(), u32{Input::PadLeft});
    EXPECT_TRUE(MenuMouse::steerRequest.load());
    // On the selected row's value: one left tap, and a choice step on the PC Settings page.
    MenuMouse::hoveredIsSelected = true;
    MenuMouse::currentRow = 3;
    game_ui.pc_page = true;
    MenuMouse::OnRightClick();
    EXPECT_EQ(MenuMouse::singleTap.load(), u32{Input::PadLeft});
    EXPECT_EQ(game_ui.choice_steps, (std::vector<std::pair<s32, s32>>{{3, -1}}));
    EXPECT_EQ(Buttons(), 0u);

    MenuMouse::StepHorizontal(1);
    game_ui.pc_page = false;
    MenuMouse::StepHorizontal(-1); // not on the PC Settings page: nothing to step
    EXPECT_EQ(game_ui.choice_steps, (std::vector<std::pair<s32, s32>>{{3, -1}, {3, 1}}));

    struct Case {
        s32 hotspot;
        bool row, selected, on_value;
        bool confirms;
    };
    constexpr Case cases[] = {
        {2, false, false, false, true},  {3, false, false, false, true},
        {0, false, false, false, false}, {4, true, true, false, false},
        {-1, false, false, false, true}, {-1, true, true, false, true},
        {-1, true, true, true, false},   {-1, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hotspot);
        MenuMouse::hoveredHotspot = c.hotspot;
        MenuMouse::rowHovered = c.row;
        MenuMouse::hoveredIsSelected = c.selected;
        MenuMouse::onValue = c.on_value;
        EXPECT_EQ(MenuMouse::HoverTakesClick(), c.confirms);
    }
}

TEST_F(MenuMouseTest, PadStepLongPressAndDrags) {
    constexpr s64 Start = 1'000'000'000'000;
    const auto axes = [] { return MenuMouse::PadController().State().axes; };
    // Held still: cross goes down at 220 ms, not a nanosecond before, and stays until release.
    MenuMouse::OnPress();
    MenuMouse::pressTime = Start;
    MenuMouse::PadStep(Start + MenuMouse::LongPressNs - 1, 1);
    EXPECT_EQ(Buttons(), 0u);
    MenuMouse::PadStep(Start + MenuMouse::LongPressNs, 1);
    EXPECT_EQ(Buttons(), u32{Input::PadCross});
    EXPECT_EQ(MenuMouse::pressState.load(), PressState::LongPress);
    MenuMouse::OnRelease();
    EXPECT_EQ(Buttons(), 0u);

    // A drag moves the stick against the pointer: 14 pixels in 10 ms is a smoothed 700 px/s,
    // half of the full deflection.
    s64 now = Start + 1'000'000'000;
    MenuMouse::OnPress();
    MenuMouse::OnMotion(6.0f, 0.0f);
    MenuMouse::PadStep(now, 1);
    MenuMouse::OnMotion(14.0f, -14.0f);
    now += 10'000'000;
    MenuMouse::PadStep(now, 1);
    EXPECT_EQ(MenuMouse::dragDX.load(), 0.0f) << "the step takes the sums";
    EXPECT_EQ(axes()[0], 128 - 63);
    EXPECT_EQ(axes()[1], 128 + 63);
    // Held still, the speed halves each step until the stick is back at the centre.
    int steps = 0;
    while (axes()[0] != 128 && steps < 20) {
        now += 10'000'000;
        MenuMouse::PadStep(now, 1);
        ++steps;
    }
    EXPECT_EQ(steps, 6);
    // The release ends the drag without a button; the next step centres the stick.
    MenuMouse::OnMotion(50.0f, 0.0f);
    now += 10'000'000;
    MenuMouse::PadStep(now, 1);
    EXPECT_NE(axes()[0], 128);
    MenuMouse::OnRelease();
    MenuMouse::PadStep(now + 10'000'000, 1);
    EXPECT_EQ(axes()[0], 128);
    EXPECT_EQ(axes()[1], 128);
    EXPECT_EQ(Buttons(), 0u);

    // In card mode the motion drives the stick toward it; slow motion leaves it centred.
    MenuMouse::cardMode = true;
    MenuMouse::OnMotion(0.15f, 0.0f); // 15 px/s, under the 19 px/s floor once smoothed
    now += 20'000'000;
    MenuMouse::PadStep(now, 1);
    EXPECT_EQ(axes()[0], 128);
    MenuMouse::OnMotion(20.0f, 0.0f); // 1000 px/s smoothed: full deflection
    now += 10'000'000;
    MenuMouse::PadStep(now, 1);
    EXPECT_EQ(axes()[0], 255);
    EXPECT_EQ(axes()[1], 128);
}

TEST_F(MenuMouseTest, PadStepTapsTheDpadOneFrameAtATime) {
    constexpr s64 Now = 2'000'000'000'000;
    MenuMouse::DoRowAction(Input::PadLeft);
    MenuMouse::PadStep(Now, 10);
    EXPECT_EQ(Buttons(), u32{Input::PadLeft});
    EXPECT_EQ(MenuMouse::holdOffUntil.load(), std::numeric_limits<s64>::max());
    MenuMouse::PadStep(Now + 1, 10); // the same game frame: still down
    EXPECT_EQ(Buttons(), u32{Input::PadLeft});
    MenuMouse::PadStep(Now + 2, 11);
    EXPECT_EQ(Buttons(), 0u);
    EXPECT_EQ(MenuMouse::holdOffUntil.load(), Now + 2 + MenuMouse::TapRunHoldOffNs);
    MenuMouse::PadStep(Now + 3, 12); // nothing queued
    EXPECT_EQ(Buttons(), 0u);

    // Leaving menu mode drops the run under way at the next step.
    MenuMouse::singleTap = Input::PadRight;
    MenuMouse::PadStep(Now + 4, 13);
    EXPECT_EQ(Buttons(), u32{Input::PadRight});
    MenuMouse::cancelTaps = true;
    MenuMouse::PadStep(Now + 5, 13);
    EXPECT_EQ(Buttons(), 0u);
    EXPECT_FALSE(MenuMouse::cancelTaps.load());
    EXPECT_EQ(MenuMouse::holdOffUntil.load(), Now + 5 + MenuMouse::TapRunHoldOffNs);
}

} // namespace
