// The window's input reaching the bindings: a key of the generic preset presses its button,
// a wheel step is held until its timer's release comes back through SDL's queue, a hotkey's
// chord's keys reach the game at once and leave it when the chord fires, and pad hot-plug and
// reloads go where they belong.
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/mouse/mouse.h"
#include "core/user_settings.h"
#include "emulator/input_services.h"
#include "imgui/pc_settings/pc_settings.h"
#include "input/controller.h"
#include "input/evaluation.h"
#include "input/input_config.h"
#include "input/mouse_modes.h"
#include "sdl_window/sdl_events.h"
#include "support/test_env.h"
#include "support/wait.h"
#include <SDL.h>
#include <atomic>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

namespace {

using Frontend::EventType;
using Frontend::WindowEvent;

// Checks the path from a window event to the emulated pad: a test builds a WindowEvent, hands it
// to services and reads the outcome from pads[0].State(), from SDL's queue or from the settings.
// Each test has its own user folder, pads and services, but the bindings, the input clock, the
// mouse mode, the emulator settings and SDL's queue belong to the process. SetUp and TearDown
// therefore reset the evaluation and the clock, and a test that touches other shared state puts it
// back before it ends.
class InputServicesTest : public ::testing::Test {
protected:
    // The queue and the timers are both needed: a wheel step's release is timed and then comes
    // back as an SDL event.
    static void SetUpTestSuite() {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS | SDL_INIT_TIMER), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_EVENTS | SDL_INIT_TIMER); }
    // The order matters. The user root has to be set before the controls folder is looked up, and
    // global.ini has to be written before the parse that reads it. The stream is a temporary, so
    // the file is closed by the end of its statement. The one line written is what binds the wheel
    // in the wheel test.
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        Input::ResetEvaluationForTests();
        const auto controls = Common::FS::GetUserPath(Common::FS::PathType::ControlsDir);
        std::ofstream{controls / "global.ini"} << "pad_up = mousewheelup\n";
        Input::ParseInputConfig("CUSA00010");
        pads[0].SetEngine(nullptr);
    }
    // The clock is put back here as well as at the end of the chord test, because a failed ASSERT
    // there returns early and would leave the fake time to later tests.
    void TearDown() override {
        Input::SetClock(nullptr);
        Input::ResetEvaluationForTests();
    }

    // The type field is a plain u32, hence the cast. The other fields keep their defaults, so a
    // test fills in just what its event uses.
    static WindowEvent Event(EventType type) {
        WindowEvent e;
        e.type = static_cast<u32>(type);
        return e;
    }
    ::Test::TempDir root;
    // Declared before services, which is built from it. Members are destroyed in reverse order, so
    // services goes before the pads it was given.
    Input::GameControllers pads;
    Input::InputServices services{pads};
};

// N is not in the fixture's global.ini, so its press of cross comes from the preset; the wheel's
// binding comes from that file.
TEST_F(InputServicesTest, KeysAndWheelStepsDriveThePad) {
    WindowEvent n = Event(EventType::KeyDown);
    n.key = SDLK_n;
    services.ForwardToInput(n);
    EXPECT_EQ(pads[0].State().buttons, u32{Input::PadCross});
    n.type = static_cast<u32>(EventType::KeyUp);
    services.ForwardToInput(n);
    EXPECT_EQ(pads[0].State().buttons, 0u);

    // The start time is taken before the step is forwarded, so the measured time covers the whole
    // hold.
    WindowEvent wheel = Event(EventType::MouseWheel);
    wheel.wheel_y = 1.0f;
    const auto start = std::chrono::steady_clock::now();
    services.ForwardToInput(wheel);
    EXPECT_EQ(pads[0].State().buttons, u32{Input::PadUp});
    // The release comes back through SDL's queue about 33 ms later.
    const double ms = ::Test::MsUntil(
        [&] {
            // This loop stands in for the window's: it empties the queue, translates what it finds
            // and forwards the wheel release. Without the forwarding the button would stay down,
            // since the timer's event changes the pad only once services receives it.
            SDL_Event e;
            while (SDL_PollEvent(&e) == 1) {
                if (const auto translated = Frontend::TranslateEvent(e);
                    translated && translated->Is(Frontend::WindowUserEvent::MouseWheelReleased)) {
                    services.ForwardToInput(*translated);
                }
            }
            return pads[0].State().buttons == 0;
        },
        start);
    // Just a lower bound, a little under the hold time: a slow machine may see the release later
    // without failing here.
    EXPECT_GE(ms, 30.0);
}

// While the quit prompt is open, the presses it answers are its alone (the window then gives
// them to nothing else); releases, other presses and a closed prompt's presses are not taken.
TEST_F(InputServicesTest, TheOpenQuitPromptTakesThePressesItAnswers) {
    // One code field serves both kinds of event; the loop below decides from the type where it
    // goes.
    struct Case {
        const char* name;
        EventType type;
        s32 code; ///< key code or pad button
        bool taken_while_open;
    };
    const Case cases[] = {
        {"Escape", EventType::KeyDown, SDLK_ESCAPE, true},
        {"Enter", EventType::KeyDown, SDLK_RETURN, true},
        {"keypad Enter", EventType::KeyDown, SDLK_KP_ENTER, true},
        {"Escape's release", EventType::KeyUp, SDLK_ESCAPE, false},
        {"W", EventType::KeyDown, SDLK_w, false},
        {"pad south", EventType::PadButtonDown, SDL_CONTROLLER_BUTTON_A, true},
        {"pad east", EventType::PadButtonDown, SDL_CONTROLLER_BUTTON_B, true},
        {"pad east's release", EventType::PadButtonUp, SDL_CONTROLLER_BUTTON_B, false},
        {"pad start", EventType::PadButtonDown, SDL_CONTROLLER_BUTTON_START, false},
    };
    // The toggle flips the prompt, so the first pass opens it and the second closes it again. The
    // order of the two values has to match that, and the prompt has to start closed.
    for (const bool open : {true, false}) {
        services.ToggleQuitDialog();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string{c.name} + (open ? ", open" : ", closed"));
            // The conditional below yields a reference to one of two fields: key events store the
            // code in key, pad events in index. "pad east", for example, puts
            // SDL_CONTROLLER_BUTTON_B into index.
            WindowEvent e = Event(c.type);
            (c.type == EventType::KeyDown || c.type == EventType::KeyUp ? e.key : e.index) = c.code;
            // With the prompt open five of the nine cases are taken; with it closed none is.
            EXPECT_EQ(services.PromptTakes(e), open && c.taken_while_open);
        }
    }
}

// Microseconds, starting at 1000 s. The value carries on from case to case and is never set back,
// so the input code sees time that moves forward. It is atomic so that the clock may be read from
// any thread.
std::atomic<u64> fake_now_us{1'000'000'000};

// SetClock is given a plain function, which can capture nothing, so the time it returns has to
// live in a global.
u64 FakeNow() {
    return fake_now_us.load();
}

// The title's preset binds Left Ctrl (square) and Left Shift (R1), which the quit hotkey's
// chord Ctrl+Shift+End also holds. Each of them reaches the game on its own event; the chord,
// once complete, takes its keys from the game until they are let go, and End, which the game
// does not bind, reaches nothing.
TEST_F(InputServicesTest, AHotkeysChordKeysReachTheGameAtOnceUntilTheChordFires) {
    // Wait moves the fake clock and sends no event.
    enum class Do { Down, Up, Wait };
    // key_or_ms is a key code for Down and Up and a number of milliseconds for Wait.
    struct Step {
        Do what;
        s32 key_or_ms;
        u32 held; ///< the game's buttons right after the step
    };
    // Two kinds of evidence: held is compared after each step, while the three counts cover the
    // case as a whole. squares and r1s come from the pad's recorded samples, quits from SDL's
    // queue.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int squares; ///< presses of square the game saw
        int r1s;
        int quits;
    };
    constexpr u32 Square = Input::PadSquare;
    constexpr u32 R1 = Input::PadR1;
    constexpr u32 Cross = Input::PadCross;
    // These three builders keep a table line readable as a sequence: what happens, then what the
    // game holds afterwards.
    const auto down = [](s32 key, u32 held) { return Step{Do::Down, key, held}; };
    const auto up = [](s32 key, u32 held) { return Step{Do::Up, key, held}; };
    const auto wait = [](s32 ms, u32 held) { return Step{Do::Wait, ms, held}; };
    // The key that completes the chord never reaches the game. In "Shift, End, Ctrl" the buttons
    // go R1, R1, 0, so square is counted 0 times although Ctrl is bound to it. In "Ctrl, Shift,
    // End" they go Square, Square | R1, 0, and the releases that follow leave them at 0.
    const Case cases[] = {
        {"Ctrl held: a roll from its press to its release",
         {down(SDLK_LCTRL, Square), wait(300, Square), up(SDLK_LCTRL, 0)},
         1,
         0,
         0},
        {"Ctrl tapped twice 20 ms apart: two rolls",
         {down(SDLK_LCTRL, Square), wait(20, Square), up(SDLK_LCTRL, 0), wait(20, 0),
          down(SDLK_LCTRL, Square), wait(20, Square), up(SDLK_LCTRL, 0)},
         2,
         0,
         0},
        {"Ctrl, Shift, End: the quit, and the game lets go of square and R1",
         {down(SDLK_LCTRL, Square), down(SDLK_LSHIFT, Square | R1), down(SDLK_END, 0),
          up(SDLK_END, 0), up(SDLK_LSHIFT, 0), up(SDLK_LCTRL, 0)},
         1,
         1,
         1},
        {"Shift, End, Ctrl", {down(SDLK_LSHIFT, R1), down(SDLK_END, R1), down(SDLK_LCTRL, 0)},
         0,
         1,
         1},
        {"typed slowly, the chord still quits",
         {down(SDLK_LCTRL, Square), wait(600, Square), down(SDLK_LSHIFT, Square | R1),
          wait(600, Square | R1), down(SDLK_END, 0)},
         1,
         1,
         1},
        {"the chord's keys stay out of the game until let go, End again quits again",
         {down(SDLK_LCTRL, Square), down(SDLK_LSHIFT, Square | R1), down(SDLK_END, 0),
          up(SDLK_END, 0), down(SDLK_END, 0), up(SDLK_END, 0),
          up(SDLK_LCTRL, 0), down(SDLK_LCTRL, Square)},
         2,
         1,
         2},
        {"End alone reaches nothing", {down(SDLK_END, 0), up(SDLK_END, 0)}, 0, 0, 0},
        {"Space held through the chord stays held",
         {down(SDLK_SPACE, Cross), down(SDLK_LCTRL, Cross | Square),
          down(SDLK_LSHIFT, Cross | Square | R1), down(SDLK_END, Cross)},
         1,
         1,
         1},
        // On the focus going SDL lets go of the keys it holds: the game sees them let go and
        // nothing pressed after.
        {"the focus lost with Ctrl and Shift held",
         {down(SDLK_LCTRL, Square), down(SDLK_LSHIFT, Square | R1), up(SDLK_LCTRL, R1),
          up(SDLK_LSHIFT, 0), wait(300, 0)},
         1,
         1,
         0},
    };
    // With the fake clock the waits of 300 and 600 ms cost no real time and cannot vary with the
    // machine's load.
    Input::SetClock(&FakeNow);
    const auto controls = Common::FS::GetUserPath(Common::FS::PathType::ControlsDir);
    // Opening the file for writing drops the wheel line SetUp put there. The call after it is made
    // for its effect on the file, so its result is discarded.
    std::ofstream{controls / "global.ini"} << "";
    (void)Input::GetInputConfigFile("global"); // the default hotkeys go in
    // The preset is stored under the same title id that is parsed next, and has to be on disk by
    // then.
    std::ofstream{controls / "CUSA51807.ini"} << Input::TitlePresetText();
    Input::ParseInputConfig("CUSA51807");
    // Empties the queue and counts the quit requests in it; other events are thrown away. Because
    // it drains, each call reports what arrived since the last one.
    const auto quits = [] {
        int count = 0;
        SDL_Event e;
        while (SDL_PollEvent(&e) == 1) {
            count += e.type == static_cast<u32>(Frontend::WindowUserEvent::ToggleQuitDialog);
        }
        return count;
    };
    // Counts the changes from up to down in the first n samples. Samples of Square, Square | R1,
    // 0, Square give two presses of square and one of R1. A button already down in the first
    // sample counts as a press, which is why a case must start with everything released.
    const auto presses = [](const std::vector<Input::State>& samples, s32 n, u32 button) {
        int count = 0;
        bool was = false;
        for (s32 i = 0; i < n; ++i) {
            const bool is = (samples[i].buttons & button) != 0;
            count += is && !was;
            was = is;
        }
        return count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is ignored: this throws away events left from before the case.
        quits();
        // Sized for a full ring. The first read takes out the older samples, so that the read
        // after the steps returns those of this case.
        std::vector<Input::State> samples(Input::RingSize);
        pads[0].ReadStates(samples.data(), Input::RingSize);
        int quit_count = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.what == Do::Wait) {
                // Milliseconds to microseconds: 300 becomes 300'000. Nothing is forwarded, so the
                // check below shows that time alone does not change what the game holds.
                fake_now_us += static_cast<u64>(step.key_or_ms) * 1000;
            } else {
                // Presses and releases take the same route as the window's own events, so the
                // chord logic sees them in the order of the table.
                WindowEvent e =
                    Event(step.what == Do::Down ? EventType::KeyDown : EventType::KeyUp);
                e.key = step.key_or_ms;
                services.ForwardToInput(e);
            }
            EXPECT_EQ(pads[0].State().buttons, step.held);
            quit_count += quits();
        }
        // The samples also show a press that came and went within one step, which the state check
        // after the step would miss.
        const s32 n = pads[0].ReadStates(samples.data(), Input::RingSize);
        EXPECT_EQ(presses(samples, n, Square), c.squares);
        EXPECT_EQ(presses(samples, n, R1), c.r1s);
        EXPECT_EQ(quit_count, c.quits);
        // Everything let go before the next case.
        for (const s32 key : {SDLK_LCTRL, SDLK_LSHIFT, SDLK_END, SDLK_SPACE}) {
            // Some cases end with keys still down, such as "Shift, End, Ctrl". All four keys used
            // in the table are released, whether or not the case pressed them.
            WindowEvent release = Event(EventType::KeyUp);
            release.key = key;
            services.ForwardToInput(release);
        }
        // Fatal, because a button left down would falsify the counts of the cases after it.
        ASSERT_EQ(pads[0].State().buttons, 0u);
        // One second on the fake clock separates the cases.
        fake_now_us += 1'000'000;
    }
    Input::SetClock(nullptr);
}

TEST_F(InputServicesTest, PadEventsOfUnknownGamepadsAndReloads) {
    WindowEvent button = Event(EventType::PadButtonDown);
    button.joystick_id = 77; // no open gamepad: dropped, no abort
    button.index = 0;
    services.ForwardPadEvent(button);
    EXPECT_EQ(pads[0].State().buttons, 0u);
    // Emptied first, so that any binding found afterwards must come from the reload.
    Input::Bindings().clear();
    services.ReloadInputs();
    EXPECT_FALSE(Input::Bindings().empty()) << "the reload read the files again";
}

// The order is the point: the same motion is refused with the setting off and taken once the
// setting is on and a mouse is open.
TEST_F(InputServicesTest, HostMiceFeedTheMouseLibraryWhenMiceAreMice) {
    namespace Mouse = Libraries::Mouse;
    // The mouse is opened for user 1000 below, so that user is registered first.
    Users users;
    User user;
    user.user_id = 1000;
    users.user.push_back(user);
    UserSettingsImpl::GetInstance()->GetUserManager().SetUsers(users);
    Mouse::ResetForTests();
    WindowEvent motion = Event(EventType::MouseMotion);
    motion.xrel = 3;
    EXPECT_FALSE(services.MouseLibraryTakes(motion)) << "the setting is off";
    auto settings = EmulatorSettingsImpl::GetInstance();
    settings->SetUseMiceAsMice(true);
    ASSERT_EQ(Mouse::sceMouseInit(), 0);
    // The 0 returned is also the handle passed to sceMouseRead.
    ASSERT_EQ(Mouse::sceMouseOpen(1000, 0, 0, nullptr), 0);
    EXPECT_TRUE(services.MouseLibraryTakes(motion));
    WindowEvent key = Event(EventType::KeyDown);
    EXPECT_FALSE(services.MouseLibraryTakes(key));
    Mouse::OrbisMouseData records[4]{};
    // There is room for four records but one is expected: the motion refused earlier must have
    // left nothing behind.
    ASSERT_EQ(Mouse::sceMouseRead(0, records, 4), 1);
    EXPECT_EQ(records[0].x, 3);
    // The settings object is shared by the process, so the override is cleared for the tests that
    // follow.
    settings->input.use_mice_as_mice.ResetGameSpecific();
    Mouse::ResetForTests();
}

TEST_F(InputServicesTest, TouchpadMouseAndVirtualUsersReachPlayerOnesPad) {
    WindowEvent right = Event(EventType::MouseButtonDown);
    right.mouse_button = SDL_BUTTON_RIGHT;
    EXPECT_FALSE(services.MouseTouchpadTakes(right)) << "not in touchpad mode";
    // The mode is global; it goes back to Off once the mouse part is done.
    Input::SetMouseMode(Input::MouseMode::Touchpad);
    EXPECT_TRUE(services.MouseTouchpadTakes(right));
    EXPECT_EQ(pads[0].State().buttons, u32{Input::PadTouchpad}) << "a right click is the pad's";
    // The same event is reused with another type, so it still names the right button.
    right.type = static_cast<u32>(EventType::MouseButtonUp);
    EXPECT_TRUE(services.MouseTouchpadTakes(right));
    EXPECT_EQ(pads[0].State().buttons, 0u);
    EXPECT_TRUE(services.MouseTouchpadTakes(Event(EventType::MouseMotion)));
    Input::SetMouseMode(Input::MouseMode::Off);

    // A user known to the manager but not logged in, as player 1. AddVirtualUser is expected to
    // give that user to the first pad and log them in; RemoveVirtualUser undoes both and
    // disconnects the pad.
    Users users;
    User user;
    user.user_id = 1000;
    user.player_index = 1;
    users.user.push_back(user);
    auto& manager = UserSettingsImpl::GetInstance()->GetUserManager();
    manager.SetUsers(users);
    // -1 is the value for a pad without a user, and removal has to return to it.
    pads[0].user_id = -1;
    services.AddVirtualUser();
    EXPECT_EQ(pads[0].user_id, 1000);
    EXPECT_TRUE(manager.GetUserByID(1000)->logged_in);
    services.RemoveVirtualUser();
    EXPECT_EQ(pads[0].user_id, -1);
    EXPECT_FALSE(manager.GetUserByID(1000)->logged_in);
    EXPECT_FALSE(pads[0].State().connected);
}

// A display-mode change made on another thread reaches the window's thread through SDL's queue
// and resizes the window there.
TEST_F(InputServicesTest, DisplayModeChangesRunOnTheWindowsThread) {
    ::Test::ScopedEnv driver{"SDL_VIDEODRIVER", "dummy"};
    // SDL reads the driver's name when video starts, so the variable is set before this call. The
    // dummy driver needs no display.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("display mode", 0, 0, 320, 200, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    // Creating the window queues events of its own; they are cleared so that the search below
    // meets what the change posted.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    auto settings = EmulatorSettingsImpl::GetInstance();
    settings->SetWindowWidth(1000);
    settings->SetWindowHeight(600);
    // The table of rows is built before a row is chosen by its key. Both calls run off the
    // window's thread, and the join makes sure they are done before anything is checked.
    std::thread other{[] {
        ImGui::PcSettings::BuildRows();
        ImGui::PcSettings::ForceChoice("display_mode", 0); // windowed
    }};
    other.join();
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 320); // not on the changing thread
    SDL_Event event{};
    // The lowest and highest type are the same, so this takes out one event of that type and
    // leaves others alone. Its arrival shows that the window's thread was woken for the queued
    // call.
    ASSERT_EQ(SDL_PeepEvents(&event, 1, SDL_GETEVENT,
                             static_cast<u32>(Frontend::WindowUserEvent::RunQueuedCalls),
                             static_cast<u32>(Frontend::WindowUserEvent::RunQueuedCalls)),
              1);
    // The resize happens here, on the thread that made the window: 320 wide before this call, 1000
    // after it.
    services.RunQueuedCalls(window);
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 600);
    EXPECT_FALSE(settings->GetFullScreen());
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    settings->gpu.full_screen.ResetGameSpecific();
    settings->gpu.window_width.ResetGameSpecific();
    settings->gpu.window_height.ResetGameSpecific();
    // The rows are shared between threads, so they are cleared under the table's lock, which is
    // held until the test returns.
    std::scoped_lock lock{ImGui::PcSettings::TableMutex()};
    ImGui::PcSettings::rows.clear();
}

} // namespace
