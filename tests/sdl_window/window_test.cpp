// The window and its event loop on SDL's dummy video driver: events pushed onto SDL's queue
// go through WaitEvent into recording doubles of the neighbouring subsystems.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <array>
#include <chrono>
#include <set>
#include <thread>
#include <vector>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "common/env_switch.h"
#include "input/controller.h"
#include "input/mouse_modes.h"
#include "imgui/kbm_help_state.h"
#include "input/test_script.h"
#include "common/elf_info.h"
#include "render/presenter_requests.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "core/emulator_settings.h"
#include "core/libraries/mouse/mouse.h"
#include "sdl_window/pad_modes.h"
#include "sdl_window/pad_tick.h"
#include "sdl_window/prompt_switch.h"
#include "sdl_window/sdl_events.h"
#include "sdl_window/window.h"
#include "sdl_window/window_services.h"
#include "imgui/game_menu_mouse.h"
#include "support/log_capture.h"
#include "support/recording_game_ui.h"
#include "support/first_pad.h"
#include "support/test_env.h"
#include "support/virtual_gamepad.h"
#include "support/wait.h"

// SDL's timer calls, as the window makes them. While a test captures them the timers are not
// started: the test ticks them itself, as SDL's timer thread would, at the moments it wants.
namespace TimerCapture {

struct Timer {
    Uint32 interval;
    SDL_TimerCallback callback;
    void* param;
    bool removed = false;
};

constexpr SDL_TimerID FirstId = 0x40000000; // far above the ids SDL hands out
bool capturing = false; // main thread only
std::vector<Timer> timers;

} // namespace TimerCapture

extern "C" SDL_TimerID SDL_AddTimer(Uint32 interval, SDL_TimerCallback callback, void* param) {
    if (TimerCapture::capturing) {
        TimerCapture::timers.push_back({interval, callback, param});
        return TimerCapture::FirstId + static_cast<SDL_TimerID>(TimerCapture::timers.size() - 1);
    }
    static const auto real =
        reinterpret_cast<decltype(&SDL_AddTimer)>(dlsym(RTLD_NEXT, "SDL_AddTimer"));
    return real(interval, callback, param);
}

extern "C" SDL_bool SDL_RemoveTimer(SDL_TimerID id) {
    if (id >= TimerCapture::FirstId) {
        TimerCapture::timers.at(static_cast<size_t>(id - TimerCapture::FirstId)).removed = true;
        return SDL_TRUE;
    }
    static const auto real =
        reinterpret_cast<decltype(&SDL_RemoveTimer)>(dlsym(RTLD_NEXT, "SDL_RemoveTimer"));
    return real(id);
}

namespace {

/// A touch point in the window's 0..1 units; the pads keep whole touchpad units.
struct UnitTouch {
    bool down;
    float x;
    float y;
};
constexpr float TouchUnit = 1.0f / 941.0f;
float UnitX(const Input::TouchPoint& p) {
    return static_cast<float>(p.x) / Input::TouchpadWidth;
}
float UnitY(const Input::TouchPoint& p) {
    return static_cast<float>(p.y) / Input::TouchpadHeight;
}
UnitTouch ToUnit(const Input::TouchPoint& p) {
    return {p.down, UnitX(p), UnitY(p)};
}

using Frontend::EventType;
using Frontend::WindowEvent;
using Frontend::WindowUserEvent;
namespace MenuMouse = ImGui::GameMenuMouse;

struct RecordingServices : Frontend::WindowServices {
    std::vector<WindowEvent> to_input;
    std::vector<WindowEvent> pad_events;
    int pads_changed = 0;
    int show_fps = 0;
    int quit_dialog = 0;
    std::vector<bool> paused;
    s32 display_width = 0;

    bool mouse_library_takes = false;
    bool MouseLibraryTakes(const WindowEvent&) override { return mouse_library_takes; }
    void ForwardToInput(const WindowEvent& e) override { to_input.push_back(e); }
    void ForwardPadEvent(const WindowEvent& e) override { pad_events.push_back(e); }
    void PadsChanged() override { ++pads_changed; }
    void ToggleShowFps() override { ++show_fps; }
    void ToggleQuitDialog() override { ++quit_dialog; }
    void SetGuestThreadsPaused(bool p) override {
        paused.push_back(p);
        if (log) {
            logged_at_pause.push_back({log->Contains("Game Paused"), log->Contains("Game Resumed")});
        }
    }
    /// When set, what the log held at each pause or resume: "Game Paused", "Game Resumed".
    const ::Test::LogCapture* log = nullptr;
    std::vector<std::pair<bool, bool>> logged_at_pause;
    void DisplaySizeChanged(s32 w, s32) override { display_width = w; }
    bool OverlayTakes(const WindowEvent& e) override {
        to_overlay.push_back(e);
        return overlay_takes;
    }
    bool PromptTakes(const WindowEvent& e) override {
        return (e.Is(EventType::KeyDown) && prompt_keys.contains(e.key)) ||
               (e.Is(EventType::PadButtonDown) && prompt_keys.contains(-e.index - 1));
    }
    /// The presses an open prompt takes: key codes, and pad button b as -b - 1.
    std::set<s32> prompt_keys;
    bool PcSettingsOpen() override { return pc_settings_open; }
    bool PcSettingsTakesMouse() override { return pc_settings_mouse; }
    bool MouseAimActive() override { return mouse_aim; }
    void AddMouseDelta(float dx, float dy) override { aim_deltas.emplace_back(dx, dy); }
    std::vector<WindowEvent> to_overlay;
    bool overlay_takes = false;
    bool pc_settings_open = false;
    bool pc_settings_mouse = false;
    bool mouse_aim = false;
    std::vector<std::pair<float, float>> aim_deltas;
    std::optional<u64> SwitchPrompts(u8 kind, std::string_view reason) override {
        prompts.push_back(kind);
        return WindowServices::SwitchPrompts(kind, reason);
    }

    // The pad timer's side (SDL's timer thread).
    std::atomic<bool> game_asks{false};
    std::atomic<u32> graffiti_on{0};
    std::atomic<u32> device_ticks{0};
    s64 LastMotionRequestNs() override { return game_asks ? Common::SteadyNowNs() : last_ask.load(); }
    std::optional<u64> SetGraffiti(bool on) override {
        graffiti_on += on ? 1 : 0;
        return WindowServices::SetGraffiti(on);
    }
    void DeviceTextTick() override { ++device_ticks; }
    void RunQueuedCalls(SDL_Window*) override { ++queued_runs; }
    int queued_runs = 0;
    void SetSkipKeysHeld(bool held) override { skip_keys.push_back(held); }
    void NoteInputSeen() override { ++input_seen; }
    void SetPadBackHeld(bool held) override { pad_back.push_back(held); }
    bool InChoiceScene() override { return choice_scene; }
    std::vector<bool> skip_keys;
    int input_seen = 0;
    std::vector<bool> pad_back;
    bool choice_scene = false;
    std::atomic<s64> last_ask{0};
    std::vector<u8> prompts;

    void Clear() {
        to_input.clear();
        to_overlay.clear();
        aim_deltas.clear();
        pad_events.clear();
        pads_changed = show_fps = quit_dialog = 0;
        paused.clear();
        prompts.clear();
        skip_keys.clear();
        pad_back.clear();
        input_seen = 0;
    }
};

/// A virtual pad that SDL takes for the vendor's and product's pad.
using VirtualPad = ::Test::VirtualGamepad;

/// Binds a pad to a controller for the scope (the touchpad and sensors follow the pad).
struct BoundPad {
    BoundPad(Input::GameController& controller, SDL_GameController* pad) : controller{controller} {
        controller.SetEngine(pad);
    }
    ~BoundPad() { controller.Disconnect(); }
    Input::GameController& controller;
};

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("SDL_VIDEODRIVER", "dummy", 1); }

    void SetUp() override {
        Common::ClearEnvSwitchCache();
        auto& game = Common::ElfInfo::Instance();
        game.initialized = Serial() != nullptr;
        game.game_serial = Serial() != nullptr ? Serial() : "";
        Input::SetMouseMode(Input::MouseMode::Off);
        Input::SetMouseSensitivity(1.0f);
        Input::GetMouseState().spraying = false;
        Frontend::ResetPromptKind();
        // Three textures follow the input states; their re-uploads go nowhere here.
        Render::TexReplace::ResetStateForTest([](u64, u64) {});
        for (u64 i = 1; i <= 3; ++i) {
            Render::TexReplace::NoteReplaced(i << 20, 4096);
        }
        window.emplace(800, 450, Pads(), services, "Vantor Emberlin test");
        Drain();
        services.Clear();
    }
    virtual const char* Serial() const { return nullptr; }
    virtual Input::GameControllers& Pads() { return controllers; }

    void TearDown() override {
        window.reset();
        Common::ElfInfo::Instance().initialized = false;
        Common::ClearEnvSwitchCache();
    }

    /// Handles every event on the queue through WaitEvent.
    void Drain() {
        SDL_PumpEvents();
        while (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
            window->WaitEvent();
        }
    }
    /// Drains the queue until the check holds; false when it still does not after 10 s
    /// (generous for a loaded machine).
    template <typename F>
    bool DrainUntil(F&& check) {
        return ::Test::MsUntil(
                   [&] {
                       Drain();
                       return check();
                   },
                   std::chrono::steady_clock::now(), std::chrono::milliseconds{10000}) >= 0;
    }
    void Push(SDL_Event event) {
        ASSERT_EQ(SDL_PushEvent(&event), 1);
        Drain();
    }
    void PushUser(WindowUserEvent code) {
        ASSERT_TRUE(Frontend::PushUserEvent(code));
        Drain();
    }
    void PushKey(SDL_Keycode key, bool down, u16 mod = 0, bool repeat = false) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.sym = key;
        e.key.keysym.mod = mod;
        e.key.repeat = repeat;
        Push(e);
    }

    Input::GameControllers controllers;
    RecordingServices services;
    std::optional<Frontend::WindowSDL> window;
};

TEST_F(Window, UserEventsReachTheirOwners) {
    auto& requests = Render::GetPresenterRequests();
    const u32 shots = requests.screenshots.load();
    const u32 overlay_shots = requests.screenshots_with_overlays.load();
    requests.burst_countdown.store(0);

    PushUser(WindowUserEvent::Screenshot);
    PushUser(WindowUserEvent::Screenshot);
    PushUser(WindowUserEvent::ScreenshotWithOverlays);
    EXPECT_EQ(requests.screenshots.load(), shots + 2);
    EXPECT_EQ(requests.screenshots_with_overlays.load(), overlay_shots + 1);
    PushUser(WindowUserEvent::CaptureFrame);
    EXPECT_EQ(requests.burst_countdown.load(), 8);

    PushUser(WindowUserEvent::ToggleShowFps);
    PushUser(WindowUserEvent::ToggleQuitDialog);
    EXPECT_EQ(services.show_fps, 1);
    EXPECT_EQ(services.quit_dialog, 1);

    // Each line is logged while the game runs: the pause after its line, the resume before.
    ::Test::LogCapture log;
    services.log = &log;
    PushUser(WindowUserEvent::TogglePause);
    PushUser(WindowUserEvent::TogglePause);
    services.log = nullptr;
    EXPECT_EQ(services.paused, (std::vector<bool>{true, false}));
    EXPECT_EQ(services.logged_at_pause,
              (std::vector<std::pair<bool, bool>>{{true, false}, {true, false}}));
    EXPECT_TRUE(log.Contains("Game Resumed"));

    // The wheel's release pseudo-event goes to the bindings; reserved codes go nowhere.
    PushUser(WindowUserEvent::MouseWheelReleased);
    PushUser(static_cast<WindowUserEvent>(0x8003));
    ASSERT_EQ(services.to_input.size(), 1u);
    EXPECT_TRUE(services.to_input[0].Is(WindowUserEvent::MouseWheelReleased));
}

TEST_F(Window, MouseModeToggles) {
    using Input::MouseMode;
    const struct {
        WindowUserEvent code;
        MouseMode want;
    } steps[] = {
        {WindowUserEvent::ToggleMouseToJoystick, MouseMode::Joystick},
        {WindowUserEvent::ToggleMouseToGyro, MouseMode::Gyro},
        {WindowUserEvent::ToggleMouseToGyro, MouseMode::Off},
        {WindowUserEvent::ToggleMouseToTouchpad, MouseMode::Touchpad},
        {WindowUserEvent::ToggleMouseToJoystick, MouseMode::Joystick},
        {WindowUserEvent::ToggleMouseToJoystick, MouseMode::Off},
    };
    controllers[0].SetTouchpadState(0, true, 0.9f, 0.9f);
    for (const auto& step : steps) {
        PushUser(step.code);
        EXPECT_EQ(Input::GetMouseMode(), step.want) << std::hex << static_cast<u32>(step.code);
    }
    // Leaving touchpad mode lifted the touch at the centre.
    const auto touch = ToUnit(controllers[0].State().touches[0]);
    EXPECT_FALSE(touch.down);
    EXPECT_NEAR(touch.x, 0.5f, TouchUnit);
}

TEST_F(Window, TheMouseLibraryIsAskedFirst) {
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    click.button.button = SDL_BUTTON_LEFT;
    services.mouse_library_takes = true;
    Push(click);
    EXPECT_TRUE(services.to_input.empty()) << "a click the mouse library took goes no further";
    services.mouse_library_takes = false;
    Push(click);
    EXPECT_EQ(services.to_input.size(), 1u);
}

TEST_F(Window, TheMouseLibrarysStartCapturesTheCursorWithMiceAsMice) {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    const bool before = settings->GetUseMiceAsMice();
    Libraries::Mouse::ResetForTests();
    SDL_SetRelativeMouseMode(SDL_FALSE);
    settings->SetUseMiceAsMice(false);
    ASSERT_EQ(Libraries::Mouse::sceMouseInit(), 0);
    Drain();
    EXPECT_FALSE(SDL_GetRelativeMouseMode()) << "the setting off leaves the cursor free";

    settings->SetUseMiceAsMice(true);
    // Called on a game thread, carried out by the window's loop.
    std::thread{[] { Libraries::Mouse::sceMouseInit(); }}.join();
    Drain();
    EXPECT_TRUE(SDL_GetRelativeMouseMode());

    // Without a window the library's call reaches nothing.
    SDL_SetRelativeMouseMode(SDL_FALSE);
    window.reset();
    Libraries::Mouse::sceMouseInit();
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT), 0);
    settings->SetUseMiceAsMice(before);
    Libraries::Mouse::ResetForTests();
}

TEST_F(Window, HostEventsAreRouted) {
    PushKey(SDLK_a, true);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.preciseY = 1.0f;
    Push(wheel);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION; // read by the mouse polling, never forwarded
    Push(motion);
    ASSERT_EQ(services.to_input.size(), 2u);
    EXPECT_EQ(services.to_input[0].key, SDLK_a);
    EXPECT_FLOAT_EQ(services.to_input[1].wheel_y, 1.0f);

    ::Test::VirtualGamepad gamepad;
    ASSERT_NE(gamepad.controller, nullptr) << SDL_GetError();
    Drain();
    const int changed_before = services.pads_changed;
    BoundPad bound{controllers[1], gamepad.controller};
    SDL_Event button{};
    button.type = SDL_CONTROLLERBUTTONDOWN;
    button.cbutton.button = 20; // the pad's touchpad click
    button.cbutton.which = gamepad.id + 1000; // no pad of ours: nothing
    Push(button);
    EXPECT_EQ(controllers[1].State().buttons, 0u);
    button.cbutton.which = gamepad.id;
    Push(button);
    EXPECT_EQ(controllers[1].State().buttons, Input::PadTouchpad);
    EXPECT_EQ(controllers[0].State().buttons, 0u) << "the event's own pad, not the first";
    button.cbutton.button = SDL_CONTROLLER_BUTTON_A;
    Push(button);
    SDL_Event touch{};
    touch.type = SDL_CONTROLLERTOUCHPADDOWN;
    touch.ctouchpad.which = gamepad.id;
    touch.ctouchpad.finger = 1;
    touch.ctouchpad.x = 0.25f;
    touch.ctouchpad.y = 0.75f;
    Push(touch);
    EXPECT_TRUE(controllers[1].State().touches[1].down);
    EXPECT_NEAR(ToUnit(controllers[1].State().touches[1]).x, 0.25f, TouchUnit);
    SDL_Event sensor{};
    sensor.type = SDL_CONTROLLERSENSORUPDATE;
    sensor.csensor.which = gamepad.id;
    sensor.csensor.sensor = SDL_SENSOR_GYRO;
    sensor.csensor.data[0] = 0.5f;
    Push(sensor);
    EXPECT_FLOAT_EQ(controllers[1].Motion().sensor_gyro[0], 0.5f);
    ASSERT_EQ(services.pad_events.size(), 1u);
    EXPECT_EQ(services.pad_events[0].index, SDL_CONTROLLER_BUTTON_A);

    SDL_Event added{};
    added.type = SDL_CONTROLLERDEVICEADDED;
    Push(added);
    EXPECT_EQ(services.pads_changed, changed_before + 1);

    SDL_Event quit{};
    quit.type = SDL_QUIT;
    EXPECT_TRUE(window->IsOpen());
    Push(quit);
    EXPECT_FALSE(window->IsOpen());
}

TEST_F(Window, DeveloperKeyNeedsItsSwitch) {
    auto& burst = Render::GetPresenterRequests().burst_countdown;
    burst.store(0);
    PushKey(SDLK_F12, true, KMOD_LCTRL);
    EXPECT_EQ(burst.load(), 0);
    ::Test::ScopedEnv dev{"VANTOR_DEV_KEYS", "1"};
    Common::ClearEnvSwitchCache();
    PushKey(SDLK_F12, true, KMOD_LCTRL);
    EXPECT_EQ(burst.load(), 8);
    burst.store(0);
    PushKey(SDLK_F12, true, KMOD_LCTRL, true); // a held key asks for nothing more
    PushKey(SDLK_F12, true);                   // nor F12 alone
    EXPECT_EQ(burst.load(), 0);
}

TEST_F(Window, ScriptedRunLetsOnlyTheScriptsKeysThrough) {
    ::Test::ScopedEnv script{"VANTOR_TEST_SCRIPT", "/nonexistent/script.txt"};
    Common::ClearEnvSwitchCache();
    PushKey(SDLK_a, true);
    SDL_Event button{};
    button.type = SDL_MOUSEBUTTONDOWN;
    Push(button);
    SDL_Event pad{};
    pad.type = SDL_CONTROLLERBUTTONDOWN; // no virtual pad yet: no pad is the script's
    Push(pad);
    EXPECT_TRUE(services.to_input.empty());
    EXPECT_TRUE(services.pad_events.empty());

    ASSERT_TRUE(Input::PushScriptKey(SDLK_b, true));
    Drain();
    ASSERT_EQ(services.to_input.size(), 1u);
    EXPECT_TRUE(services.to_input[0].Is(EventType::KeyDown));
    EXPECT_EQ(services.to_input[0].key, SDLK_b);
    EXPECT_EQ(services.to_input[0].keyboard_id, Input::ScriptKeyboardId);
}

TEST_F(Window, HeldAtItsMinimumSize) {
    SDL_SetWindowSize(window->Handle(), 100, 100);
    SDL_Event resized{};
    resized.type = SDL_WINDOWEVENT;
    resized.window.event = SDL_WINDOWEVENT_RESIZED;
    Push(resized);
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window->Handle(), &w, &h);
    EXPECT_EQ(w, Frontend::WindowSDL::MinimumWidth);
    EXPECT_EQ(h, Frontend::WindowSDL::MinimumHeight);
    EXPECT_EQ(window->Width(), Frontend::WindowSDL::MinimumWidth);
    EXPECT_EQ(services.display_width, Frontend::WindowSDL::MinimumWidth);
}

TEST_F(Window, IconFallsBackToTheBuiltInPicture) {
    ::Test::LogCapture log;
    window->SetIcon({});
    EXPECT_TRUE(log.Contains("No window icon data available, using default icon."));
    EXPECT_FALSE(log.Contains("Failed to load window icon image"));
    const u8 not_png[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    window->SetIcon(not_png);
    EXPECT_TRUE(log.Contains("Failed to load window icon image"));
}

TEST_F(Window, TimersPushThePadStates) {
    // Slot 0 ticks every 8 ms, the others every 100 ms. A loaded machine makes ticks late: the
    // counts are bounded by the time they took, and slot 0, by far the faster, stays ahead
    // however late each tick comes.
    const auto since = std::chrono::steady_clock::now();
    window->StartInputTimers();
    const u64 fast_before = controllers[0].PushedStates();
    const u64 slow_before = controllers[1].PushedStates();
    ASSERT_GE(::Test::MsUntil([&] { return controllers[1].PushedStates() - slow_before >= 3; },
                              since, ::Test::HangLimit),
              0.0);
    const u64 fast = controllers[0].PushedStates() - fast_before;
    const u64 slow = controllers[1].PushedStates() - slow_before;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
            .count();
    // SDL times its ticks in whole milliseconds: one may come up to 1 ms short of its interval.
    EXPECT_LE(fast, ms / (Frontend::PadTick::IntervalMs - 1) + 1);
    EXPECT_LE(slow, ms / 99 + 1);
    EXPECT_GT(fast, 2 * slow);
    EXPECT_EQ(controllers[4].PushedStates(), 0u);
}

TEST_F(Window, TheMouseModesTickOnTheWindowsTimer) {
    // In touchpad mode the mouse is player 1's first finger, down only while its left button
    // is: a finger put down otherwise is lifted by the next tick.
    Input::SetMouseMode(Input::MouseMode::Touchpad);
    controllers[0].SetTouchpadState(0, true, 0.9f, 0.9f);
    window->StartInputTimers();
    EXPECT_TRUE(DrainUntil([&] { return !controllers[0].State().touches[0].down; }));
    Input::SetMouseMode(Input::MouseMode::Off);
}

TEST_F(Window, DestroyedWhileThePadTimerTicks) {
    // SDL's timer thread may have picked a tick up when the window removes its timers: that
    // tick must find the window gone instead of running on freed memory (ASan tells).
    window.reset();
    for (int i = 0; i < 150; ++i) {
        auto doomed = std::make_unique<Frontend::WindowSDL>(800, 450, Pads(), services,
                                                            "Vantor Emberlin test");
        doomed->StartInputTimers();
        std::this_thread::sleep_for(std::chrono::microseconds{(i % 20) * 500});
        doomed.reset();
    }
    // Once the last window is gone, nothing ticks for its pad any more.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    const u64 pushed = controllers[0].PushedStates();
    const u32 ticks = services.device_ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_EQ(controllers[0].PushedStates(), pushed);
    EXPECT_EQ(services.device_ticks.load(), ticks);
    EXPECT_GT(ticks, 0u) << "the windows' timers ticked while they lived";
}

TEST_F(Window, PadTicksPickedUpBeforeTheWindowWentFindItGone) {
    window.reset();
    auto doomed =
        std::make_unique<Frontend::WindowSDL>(800, 450, Pads(), services, "Vantor Emberlin test");
    TimerCapture::timers.clear();
    TimerCapture::capturing = true;
    doomed->StartInputTimers();
    TimerCapture::capturing = false;
    // Slot 0's fast timer, then the slow ones of slots 1 to 3.
    const Uint32 intervals[] = {Frontend::PadTick::IntervalMs, 100, 100, 100};
    ASSERT_GE(TimerCapture::timers.size(), std::size(intervals));
    std::array<u64, 4> pushed{};
    for (size_t slot = 0; slot < std::size(intervals); ++slot) {
        SCOPED_TRACE(slot);
        const auto& pad = TimerCapture::timers[slot];
        ASSERT_EQ(pad.interval, intervals[slot]);
        pushed[slot] = controllers[slot].PushedStates();
        EXPECT_EQ(pad.callback(pad.interval, pad.param), pad.interval);
        EXPECT_EQ(controllers[slot].PushedStates(), pushed[slot] + 1);
    }

    doomed.reset();
    // SDL_RemoveTimer does not wait for a tick its thread has already picked up: such a
    // tick runs now, touches neither the window nor its pad, and ends its timer.
    for (size_t slot = 0; slot < std::size(intervals); ++slot) {
        SCOPED_TRACE(slot);
        const auto& pad = TimerCapture::timers[slot];
        EXPECT_EQ(pad.callback(pad.interval, pad.param), 0u);
        EXPECT_EQ(controllers[slot].PushedStates(), pushed[slot] + 1);
    }
    TimerCapture::timers.clear();
}

TEST_F(Window, PadTimerOffersTheCanWhileTheGameAsks) {
    ::Test::LogCapture log;
    Frontend::NoteInputDevice(services, Frontend::PromptKind::Xbox, "test pad");
    EXPECT_TRUE(log.Contains("TexReplace: prompts now Xbox (test pad; 3 textures re-uploaded)"));
    services.game_asks = true;
    window->StartInputTimers();
    EXPECT_TRUE(DrainUntil([&] { return window->Modes().CanActive(); }));
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Touchpad);
    // The tick pushes its request before it switches the graffiti on and runs the device-text
    // hook, so the event can be handled first.
    EXPECT_TRUE(DrainUntil(
        [&] { return log.Contains("TexReplace: graffiti on (3 textures re-uploaded)"); }));
    EXPECT_GE(services.graffiti_on.load(), 1u);
    EXPECT_TRUE(DrainUntil([&] { return services.device_ticks.load() > 0; }));

    // The game stops asking: 0.4 s later the drop arrives and the mouse aims again.
    services.last_ask = Common::SteadyNowNs();
    services.game_asks = false;
    const s64 stopped = services.last_ask;
    EXPECT_TRUE(DrainUntil([] { return Input::GetMouseMode() == Input::MouseMode::Joystick; }));
    EXPECT_GE(Common::SteadyNowNs() - stopped, Frontend::PadTick::RequestLiveNs);
    EXPECT_EQ(services.graffiti_on.load(), 1u) << "graffiti stays on for 20 s";
}

// The supported title's emulated touchpad and motion.
class SupportedWindow : public Window {
protected:
    const char* Serial() const override { return "CUSA51807"; }

    UnitTouch Touch(int point) { return ToUnit(Pads()[0].State().touches[point]); }
    /// Waits (generously) until the pad's state passes the check.
    template <typename F>
    bool Eventually(F&& check) {
        return DrainUntil([&] { return check(Pads()[0].State()); });
    }
    void PushPadButton(int button, bool down, int joystick = 99) {
        SDL_Event e{};
        e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.which = joystick;
        e.cbutton.button = static_cast<Uint8>(button);
        Push(e);
    }
    void PushPadAxis(int axis, int value, int joystick = 99) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.which = joystick;
        e.caxis.axis = static_cast<Uint8>(axis);
        e.caxis.value = static_cast<Sint16>(value);
        Push(e);
    }
};

TEST_F(SupportedWindow, ArrowKeysSwipeTheTouchpad) {
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Joystick);
    // Held: the finger goes from the start to the end and stays there until the key is up.
    PushKey(SDLK_UP, true);
    EXPECT_TRUE(Touch(0).down);
    EXPECT_NEAR(Touch(0).y, 0.88f, TouchUnit);
    EXPECT_TRUE(Eventually([](const auto& s) { return UnitY(s.touches[0]) < 0.2f; }));
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_TRUE(Touch(0).down);
    PushKey(SDLK_UP, true, 0, true); // repeats change nothing
    PushKey(SDLK_UP, false);
    EXPECT_FALSE(Touch(0).down);
    EXPECT_TRUE(services.to_input.empty());

    // A tap shorter than a step still completes the swipe, then lifts.
    PushKey(SDLK_RIGHT, true);
    PushKey(SDLK_RIGHT, false);
    EXPECT_TRUE(Touch(0).down);
    EXPECT_TRUE(Eventually([](const auto& s) { return !s.touches[0].down && UnitX(s.touches[0]) > 0.8f; }));
}

TEST_F(SupportedWindow, SwipeTicksTakenBeforeTheWindowWentFindItGone) {
    TimerCapture::timers.clear();
    TimerCapture::capturing = true;
    PushKey(SDLK_UP, true); // the swipe's 70 ms step
    PushKey(SDLK_UP, false);
    TimerCapture::capturing = false;
    ASSERT_EQ(TimerCapture::timers.size(), 1u);
    const auto swipe = TimerCapture::timers[0];
    // While the window lives the tick moves the finger to the end and asks for one more.
    EXPECT_EQ(swipe.callback(swipe.interval, swipe.param), Frontend::PadModes::SwipeStepMs);
    EXPECT_NEAR(Touch(0).y, 0.12f, TouchUnit);
    window.reset();
    // A tick SDL's thread took before the window went touches nothing and ends its timer.
    EXPECT_EQ(swipe.callback(swipe.interval, swipe.param), 0u);
    EXPECT_TRUE(Touch(0).down) << "the gone window's pad is not lifted by a stray tick";
    TimerCapture::timers.clear();
}

TEST_F(SupportedWindow, TCursorQAndBDriveTheTouchpad) {
    Input::SetMouseSensitivity(25.0f); // one touchpad width per 640 pixels
    const auto& marker = ImGui::KbmHelp::touch_marker;
    PushKey(SDLK_t, true);
    EXPECT_TRUE(Touch(0).down);
    EXPECT_TRUE(marker.shown) << "the help overlay shows the touchpad while T is held";
    EXPECT_TRUE(Input::GetMouseTouch().key_held) << "the mouse polling leaves the finger alone";
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.xrel = 64;
    motion.motion.yrel = 32;
    Push(motion);
    EXPECT_NEAR(Touch(0).x, 0.6f, TouchUnit);
    EXPECT_NEAR(Touch(0).y, 0.6f, TouchUnit);
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    click.button.button = SDL_BUTTON_LEFT;
    Push(click);
    EXPECT_EQ(controllers[0].State().buttons, Input::PadTouchpad);
    EXPECT_NEAR(marker.x, 0.6f, 1e-6f);
    PushKey(SDLK_t, false);
    EXPECT_FALSE(Touch(0).down);
    EXPECT_FALSE(marker.shown);
    EXPECT_FALSE(Input::GetMouseTouch().key_held);
    EXPECT_EQ(controllers[0].State().buttons, 0u);
    Push(motion); // the cursor is off: the touch stays where it was lifted
    EXPECT_NEAR(Touch(0).x, 0.6f, TouchUnit);

    // Q and B count as one touch: a press at once, two fingers after the hold.
    PushKey(SDLK_q, true);
    EXPECT_EQ(controllers[0].State().buttons, Input::PadTouchpad);
    EXPECT_TRUE(Input::GetMouseTouch().key_held);
    EXPECT_TRUE(Eventually([](const auto& s) { return s.touches[1].down; }));
    EXPECT_NEAR(Touch(0).x, 0.25f, TouchUnit);
    PushKey(SDLK_b, true);
    PushKey(SDLK_q, false);
    EXPECT_TRUE(Touch(1).down);
    PushKey(SDLK_b, false);
    EXPECT_FALSE(Touch(0).down);
    EXPECT_FALSE(Touch(1).down);
    EXPECT_FALSE(Input::GetMouseTouch().key_held);
    EXPECT_EQ(controllers[0].State().buttons, 0u);
}

TEST_F(SupportedWindow, TCursorSpeedFollowsTheMouseSensitivity) {
    // The factor is the sensitivity / 25, held to 0.5 .. 2; the sensitivity itself to 0.25 .. 100.
    const struct {
        float sensitivity;
        float want_x;
    } cases[] = {{1.0f, 0.55f}, {25.0f, 0.6f}, {37.5f, 0.65f}, {50.0f, 0.7f},
                 {1000.0f, 0.7f}, {-3.0f, 0.55f}};
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.xrel = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sensitivity);
        Input::SetMouseSensitivity(c.sensitivity);
        PushKey(SDLK_t, true);
        Push(motion);
        EXPECT_NEAR(Touch(0).x, c.want_x, TouchUnit);
        PushKey(SDLK_t, false);
    }
}

TEST_F(SupportedWindow, CutsceneSkipInputsAndTheChoiceSceneTrigger) {
    for (const SDL_Keycode key : {SDLK_RETURN, SDLK_ESCAPE, SDLK_SPACE}) {
        PushKey(key, true);
        PushKey(key, false);
    }
    EXPECT_EQ(services.skip_keys, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_EQ(services.to_input.size(), 6u) << "the keys still reach the bindings";
    PushKey(SDLK_r, true);
    PushKey(SDLK_r, true, 0, true); // a repeat is no new answer
    EXPECT_EQ(services.input_seen, 1);

    const auto left = [this](bool down) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = SDL_BUTTON_LEFT;
        Push(e);
    };
    left(true);
    left(false);
    EXPECT_EQ(services.input_seen, 2);
    // Every button's press counts, not its release.
    for (const u8 button : {SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE, SDL_BUTTON_X1}) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = button;
        Push(e);
        e.type = SDL_MOUSEBUTTONUP;
        Push(e);
    }
    EXPECT_EQ(services.input_seen, 5);
    EXPECT_EQ(controllers[0].State().buttons, 0u) << "no choice scene: no R2";
    services.choice_scene = true;
    left(true);
    EXPECT_EQ(controllers[0].State().buttons, Input::PadR2);
    EXPECT_EQ(controllers[0].State().axes[5], 255);
    services.choice_scene = false; // the scene ends while the button is held
    left(false);
    EXPECT_EQ(controllers[0].State().buttons, 0u);
    EXPECT_EQ(controllers[0].State().axes[5], 0);

    PushPadButton(SDL_CONTROLLER_BUTTON_B, true);
    PushPadButton(SDL_CONTROLLER_BUTTON_B, false);
    EXPECT_EQ(services.pad_back, (std::vector<bool>{true, false}));
}

TEST_F(SupportedWindow, ViewHoldAndViewSwipe) {
    PushPadButton(SDL_CONTROLLER_BUTTON_BACK, true);
    EXPECT_TRUE(Eventually([](const auto& s) { return s.touches[0].down && s.touches[1].down; }));
    PushPadButton(SDL_CONTROLLER_BUTTON_BACK, false);
    EXPECT_FALSE(Touch(1).down);

    // A right-stick push within the hold swipes instead; the stick must fall back first.
    ::Test::LogCapture log;
    PushPadButton(SDL_CONTROLLER_BUTTON_BACK, true);
    PushPadAxis(SDL_CONTROLLER_AXIS_RIGHTY, -30000);
    EXPECT_TRUE(log.Contains("Pad View + right stick: touchpad swipe up"));
    EXPECT_FALSE(Touch(1).down);
    PushPadAxis(SDL_CONTROLLER_AXIS_RIGHTX, 31000); // still the same swipe
    PushPadAxis(SDL_CONTROLLER_AXIS_RIGHTX, 0);
    PushPadAxis(SDL_CONTROLLER_AXIS_RIGHTY, 0);
    EXPECT_TRUE(Eventually([](const auto& s) { return !s.touches[0].down && UnitY(s.touches[0]) < 0.2f; }));
    std::this_thread::sleep_for(std::chrono::milliseconds{250});
    EXPECT_FALSE(Touch(1).down) << "the hold's two fingers came after a swipe";
    EXPECT_EQ(log.Count("touchpad swipe"), 1u);
    // The stick events of the swipe never reached the bindings.
    for (const auto& e : services.pad_events) {
        EXPECT_FALSE(e.Is(EventType::PadAxis) && e.index >= 2) << e.index;
    }
}

TEST_F(SupportedWindow, SprayCan) {
    ::Test::LogCapture log;
    // Raised by the game's request: the D-pad tilts and shakes, Start does not put it away.
    PushUser(WindowUserEvent::PadMotionWanted);
    EXPECT_TRUE(window->Modes().CanActive());
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Touchpad);
    PushPadButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    EXPECT_TRUE(controllers[0].Motion().tilt[0]);
    PushPadButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT, false);
    PushPadButton(SDL_CONTROLLER_BUTTON_Y, true);
    EXPECT_TRUE(window->Modes().Spraying());
    EXPECT_TRUE(ImGui::KbmHelp::motion_shaking) << "the help overlay's SHAKING badge";
    PushPadButton(SDL_CONTROLLER_BUTTON_Y, false);
    EXPECT_FALSE(ImGui::KbmHelp::motion_shaking);
    PushPadButton(SDL_CONTROLLER_BUTTON_START, true);
    EXPECT_TRUE(window->Modes().CanActive());
    EXPECT_TRUE(services.pad_events.size() == 1 && services.pad_events[0].index == 6)
        << "only Start passes on";
    PushPadButton(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    EXPECT_FALSE(window->Modes().CanActive());
    EXPECT_TRUE(log.Contains("Pad graffiti: can put away"));
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Joystick);

    // Raised by the player with View + D-pad: the bindings get View's release with its press,
    // so View is not left held; the right stick aims; Start puts the can away.
    services.pad_events.clear();
    PushPadButton(SDL_CONTROLLER_BUTTON_BACK, true);
    PushPadButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
    EXPECT_TRUE(window->Modes().CanActive());
    EXPECT_TRUE(controllers[0].Motion().tilt[1]);
    EXPECT_TRUE(log.Contains("Pad graffiti: can raised (D-pad tilt/shake, right stick aims)"));
    ASSERT_EQ(services.pad_events.size(), 2u);
    EXPECT_TRUE(services.pad_events[0].Is(EventType::PadButtonDown));
    EXPECT_TRUE(services.pad_events[1].Is(EventType::PadButtonUp));
    EXPECT_EQ(services.pad_events[1].index, SDL_CONTROLLER_BUTTON_BACK);
    EXPECT_EQ(services.pad_events[1].joystick_id, 99);
    auto& mouse = Input::GetMouseState();
    PushPadAxis(SDL_CONTROLLER_AXIS_RIGHTX, 16384);
    PushPadAxis(SDL_CONTROLLER_AXIS_RIGHTY, -32767);
    EXPECT_NEAR(mouse.can_aim_x.load(), 0.5f, 1e-3);
    EXPECT_NEAR(mouse.can_aim_y.load(), -1.0f, 1e-3);
    EXPECT_EQ(services.pad_events.size(), 2u) << "the aim never reaches the bindings";
    PushPadButton(SDL_CONTROLLER_BUTTON_START, true);
    EXPECT_FALSE(window->Modes().CanActive());
    EXPECT_EQ(mouse.can_aim_x.load(), 0.0f);
    EXPECT_EQ(mouse.can_aim_y.load(), 0.0f);
}

TEST(PadTick, MotionRequestAndGraffiti) {
    using Frontend::PromptKind;
    constexpr s64 Ms = 1'000'000;
    const s64 asked = 1000 * Ms;
    // A story of ticks: what the game asked, the prompts in use, and what each tick changes.
    const struct {
        const char* name;
        s64 now;
        s64 last_request;
        PromptKind prompts;
        std::optional<bool> motion;
        std::optional<bool> graffiti;
    } ticks[] = {
        {"never asked", 8 * Ms, 0, PromptKind::Xbox, {}, {}},
        {"asked with keyboard prompts: graffiti only", asked, asked, PromptKind::KeyboardMouse,
         {}, true},
        {"an Xbox pad in use: the can is offered", asked + 8 * Ms, asked, PromptKind::Xbox, true,
         {}},
        {"stays offered whatever the player uses", asked + 16 * Ms, asked,
         PromptKind::PlayStation, {}, {}},
        {"still live just under 0.4 s", asked + 399'999'999, asked, PromptKind::PlayStation, {},
         {}},
        {"0.4 s without a request: dropped", asked + 400 * Ms, asked, PromptKind::Xbox, false,
         {}},
    };
    Frontend::PadTick tick;
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.name);
        const auto changes = tick.Step(t.now, t.last_request, t.prompts);
        EXPECT_EQ(changes.motion_wanted, t.motion);
        EXPECT_EQ(changes.graffiti, t.graffiti);
    }
    // The graffiti textures go off at the 2500th tick (20 s) after the last live one.
    u32 ticks_on = 0;
    for (; ticks_on < 3000; ++ticks_on) {
        if (tick.Step(asked + 400 * Ms + ticks_on * 8 * Ms, asked, PromptKind::Xbox).graffiti) {
            break;
        }
    }
    EXPECT_EQ(ticks_on + 2, 2500u);
}

TEST_F(SupportedWindow, PlayStationPadsKeepTheirOwnTouchpadAndMotion) {
    VirtualPad ps4{0x054C, 0x09CC, "PS4 Controller"};
    ASSERT_NE(ps4.controller, nullptr) << SDL_GetError();
    BoundPad bound{Pads()[0], ps4.controller};
    ASSERT_TRUE(Frontend::IsPlayStationPad(ps4.id));
    ::Test::LogCapture log;
    PushPadButton(SDL_CONTROLLER_BUTTON_BACK, true, ps4.id);
    std::this_thread::sleep_for(std::chrono::milliseconds{250});
    EXPECT_FALSE(Touch(0).down || Touch(1).down) << "a View hold made a touch";
    PushPadAxis(SDL_CONTROLLER_AXIS_RIGHTY, -30000, ps4.id);
    PushPadButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true, ps4.id);
    EXPECT_FALSE(window->Modes().CanActive());
    EXPECT_FALSE(log.Contains("touchpad swipe"));
    EXPECT_EQ(services.pad_events.size(), 3u) << "every event reaches the bindings";
    // Its own touchpad still reaches the pad.
    SDL_Event touch{};
    touch.type = SDL_CONTROLLERTOUCHPADDOWN;
    touch.ctouchpad.which = ps4.id;
    touch.ctouchpad.x = 0.3f;
    touch.ctouchpad.y = 0.4f;
    Push(touch);
    EXPECT_TRUE(Touch(0).down);
    EXPECT_NEAR(Touch(0).x, 0.3f, TouchUnit);
    // The prompts follow the pad's family once.
    EXPECT_EQ(services.prompts, (std::vector<u8>{1}));
    EXPECT_TRUE(log.Contains("TexReplace: prompts now PlayStation (pad \""));
    EXPECT_TRUE(log.Contains("SDL type ps4; 3 textures re-uploaded)"));
}

TEST_F(Window, PromptsFollowTheDeviceUsedLast) {
    VirtualPad xbox{0x045E, 0x0B13, "Xbox Series X Controller"};
    ASSERT_NE(xbox.controller, nullptr) << SDL_GetError();
    EXPECT_EQ(Frontend::PadPromptKind(xbox.id), Frontend::PromptKind::Xbox);
    EXPECT_EQ(Frontend::PadPromptKind(12345), Frontend::PromptKind::Xbox) << "an unknown pad";
    const auto axis = [&](int value) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.which = xbox.id;
        e.caxis.value = static_cast<Sint16>(value);
        Push(e);
    };
    PushKey(SDLK_a, true); // keyboard prompts already: nothing to redraw
    axis(26000);           // a stick at rest or drifting is no use of the pad
    axis(-26000);
    EXPECT_TRUE(services.prompts.empty());
    axis(-26001);
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    click.button.button = SDL_BUTTON_LEFT;
    Push(click);
    EXPECT_EQ(services.prompts, (std::vector<u8>{2, 0}));
    EXPECT_EQ(Frontend::GetPromptKind(), Frontend::PromptKind::KeyboardMouse);
}

TEST(GameControllers, SlotPastTheLastIsABrokenInvariant) {
    Input::GameControllers pads;
    {
        TestCommon::ThrowOnAssertScope throws;
        try {
            pads[5];
            ADD_FAILURE() << "slot 5 was accepted";
        } catch (const Common::AssertFailure& failure) {
            EXPECT_NE(failure.Message().find("Index 5 is out of bounds for GameControllers!"),
                      std::string_view::npos);
        }
    }
    EXPECT_NO_THROW(pads[4]);
}

// Menu mode: the keys and the mouse drive the game's menus through the menu mouse, which
// presses the process-wide first pad; the window holds that pad here too.
class MenuWindow : public SupportedWindow {
protected:
    Input::GameControllers& Pads() override { return Input::GetGameControllers(); }

    void SetUp() override {
        MenuMouse::ResetState();
        ResetPad();
        Common::Perf::FrameCounter().store(1000);
        SupportedWindow::SetUp();
    }
    void TearDown() override {
        // Releases still armed must not land in the next test.
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        SupportedWindow::TearDown();
        ResetPad();
        MenuMouse::ResetState();
    }

    static void ResetPad() { ::Test::ResetFirstPad(); }
    static u32 Buttons() { return ::Test::FirstPadButtons(); }
    static double MsUntilReleased(u32 button, std::chrono::steady_clock::time_point since =
                                                  std::chrono::steady_clock::now()) {
        return ::Test::MsUntilReleased(button, since);
    }

    void PushButton(u8 button, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = button;
        Push(e);
    }
    void Click(u8 button) {
        PushButton(button, true);
        PushButton(button, false);
    }
    void Tap(SDL_Keycode key, u16 mod = 0) {
        PushKey(key, true, mod);
        PushKey(key, false, mod);
    }
    void EnterMenu() {
        Tap(SDLK_ESCAPE);
        ASSERT_TRUE(window->InMenuMode());
        services.Clear();
    }

    ::Test::RecordingGameUi game_ui;
};

TEST_F(MenuWindow, EscapeSwitchesMenuModeUntilTheClockDoes) {
    ::Test::LogCapture log;
    Tap(SDLK_ESCAPE);
    EXPECT_TRUE(window->InMenuMode());
    EXPECT_TRUE(MenuMouse::menuMode.load());
    EXPECT_EQ(MenuMouse::escapeFrame.load(), 1000u);
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Off);
    EXPECT_TRUE(log.Contains("Menu mode on (key Escape, mouse button 0)"));
    // Escape still reaches the bindings (it opens the game's pause menu) whatever the overlay
    // says.
    services.overlay_takes = true;
    Common::Perf::FrameCounter().store(1010);
    PushKey(SDLK_ESCAPE, true);
    EXPECT_FALSE(window->InMenuMode());
    EXPECT_EQ(MenuMouse::escapeFrame.load(), 1010u);
    EXPECT_EQ(Input::GetMouseMode(), Input::MouseMode::Joystick);
    ASSERT_EQ(services.to_input.size(), 3u);
    EXPECT_EQ(services.to_input[2].key, SDLK_ESCAPE);
    PushKey(SDLK_ESCAPE, true, 0, true); // held: no toggling
    EXPECT_FALSE(window->InMenuMode());
    PushKey(SDLK_ESCAPE, false);

    // Once menu mode follows the game clock, Escape enters only while the clock runs and
    // never leaves.
    MenuMouse::followClock = true;
    MenuMouse::clockStopped = true;
    Tap(SDLK_ESCAPE);
    EXPECT_FALSE(window->InMenuMode());
    MenuMouse::clockStopped = false;
    Tap(SDLK_ESCAPE);
    EXPECT_TRUE(window->InMenuMode());
    Tap(SDLK_ESCAPE);
    EXPECT_TRUE(window->InMenuMode());

    // The clock's own requests, refused while the PC settings window or a dialog is open.
    services.pc_settings_open = true;
    PushUser(WindowUserEvent::MenuModeOff);
    EXPECT_TRUE(window->InMenuMode());
    services.pc_settings_open = false;
    window->OnDialogOpened();
    PushUser(WindowUserEvent::MenuModeOff);
    EXPECT_TRUE(window->InMenuMode());
    window->OnDialogClosed();
    PushUser(WindowUserEvent::MenuModeOff);
    EXPECT_FALSE(window->InMenuMode());
    PushUser(WindowUserEvent::MenuModeOn);
    EXPECT_TRUE(window->InMenuMode());
}

TEST_F(MenuWindow, MenuKeysHoldPadButtons) {
    EnterMenu();
    struct Case {
        SDL_Keycode key;
        u32 button;
        const char* name;
    };
    const Case cases[] = {
        {SDLK_RIGHT, Input::PadRight, "Right"},    {SDLK_LEFT, Input::PadLeft, "Left"},
        {SDLK_DOWN, Input::PadDown, "Down"},       {SDLK_UP, Input::PadUp, "Up"},
        {SDLK_RETURN, Input::PadCross, "Return"},  {SDLK_KP_ENTER, Input::PadCross, "Keypad Enter"},
        {SDLK_BACKSPACE, Input::PadCircle, "Backspace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        game_ui.keys.clear();
        MenuMouse::hoverMoved = true;
        PushKey(c.key, true);
        EXPECT_EQ(Buttons(), c.button);
        EXPECT_FALSE(MenuMouse::hoverMoved.load());
        PushKey(c.key, true, 0, true); // a repeat presses nothing again
        EXPECT_EQ(game_ui.keys, (std::vector<std::pair<std::string, u64>>{{c.name, 1000}}));
        const auto up = std::chrono::steady_clock::now();
        PushKey(c.key, false);
        EXPECT_GE(MsUntilReleased(c.button, up), 35.0);
        EXPECT_TRUE(window->InMenuMode());
    }
    // The keys are the menu's: no swipe, nothing for the bindings.
    EXPECT_TRUE(services.to_input.empty());
    EXPECT_FALSE(Touch(0).down);

    // The arrows step the PC Settings page's current row.
    game_ui.pc_page = true;
    MenuMouse::currentRow = 2;
    Tap(SDLK_RIGHT);
    Tap(SDLK_LEFT);
    EXPECT_EQ(game_ui.choice_steps, (std::vector<std::pair<s32, s32>>{{2, 1}, {2, -1}}));
    EXPECT_GE(MsUntilReleased(Input::PadLeft | Input::PadRight), 0.0);

    // With Alt the arrows stay the touchpad's swipes.
    PushKey(SDLK_UP, true, KMOD_LALT);
    EXPECT_EQ(Buttons(), 0u);
    EXPECT_TRUE(Touch(0).down);
    PushKey(SDLK_UP, false, KMOD_LALT);

    // On the game's pause screen, once the clock leads, Escape is the menu's "back".
    MenuMouse::followClock = true;
    game_ui.pause_screen = true;
    PushKey(SDLK_ESCAPE, true);
    EXPECT_EQ(Buttons(), u32{Input::PadCircle});
    PushKey(SDLK_ESCAPE, false);
    EXPECT_GE(MsUntilReleased(Input::PadCircle), 0.0);
    EXPECT_TRUE(window->InMenuMode());

    // Leaving menu mode lets every menu button go at once.
    PushKey(SDLK_DOWN, true);
    PushUser(WindowUserEvent::MenuModeOff);
    EXPECT_EQ(Buttons(), 0u);
    PushKey(SDLK_DOWN, false);
}

TEST_F(MenuWindow, ClickCreditsAndTheKeysThatLeave) {
    EnterMenu();
    Tap(SDLK_SPACE);
    EXPECT_EQ(window->ClickCredit(), 1);
    Tap(SDLK_g);
    Tap(SDLK_g);
    EXPECT_EQ(window->ClickCredit(), 2);
    Tap(SDLK_e);
    Tap(SDLK_e);
    EXPECT_TRUE(window->InMenuMode());
    Tap(SDLK_e); // no credit left
    EXPECT_FALSE(window->InMenuMode());
    EXPECT_EQ(services.to_input.size(), 12u) << "the keys still reach the bindings";

    struct Case {
        const char* name;
        SDL_Keycode key;
        bool repeat;
        bool leaves;
    };
    const Case cases[] = {
        {"C", SDLK_c, false, true},         {"Left Ctrl", SDLK_LCTRL, false, true},
        {"Left Shift", SDLK_LSHIFT, false, true}, {"V", SDLK_v, false, true},
        {"W pressed", SDLK_w, false, false}, {"W held", SDLK_w, true, true},
        {"X", SDLK_x, false, false},
    };
    for (const bool follows : {false, true}) {
        MenuMouse::followClock = follows;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (!window->InMenuMode()) {
                PushUser(WindowUserEvent::MenuModeOn);
            }
            PushKey(c.key, true, 0, c.repeat);
            PushKey(c.key, false);
            EXPECT_EQ(window->InMenuMode(), !(c.leaves && !follows)) << "follows " << follows;
        }
    }
}

TEST_F(MenuWindow, MouseButtonsInMenuMode) {
    EnterMenu();
    // Over nothing the left press confirms (a credit) and its release taps cross.
    PushButton(SDL_BUTTON_LEFT, true);
    EXPECT_EQ(window->ClickCredit(), 1);
    EXPECT_EQ(MenuMouse::pressState.load(), MenuMouse::PressState::Pressed);
    EXPECT_EQ(Buttons(), 0u);
    PushButton(SDL_BUTTON_LEFT, false);
    EXPECT_EQ(Buttons(), u32{Input::PadCross});
    EXPECT_GE(MsUntilReleased(Input::PadCross), 0.0);

    // The "back" hotspot taps circle and takes the menu away with it.
    MenuMouse::hoveredHotspot = 4;
    PushButton(SDL_BUTTON_LEFT, true); // spends the credit
    EXPECT_EQ(Buttons(), u32{Input::PadCircle});
    EXPECT_TRUE(window->InMenuMode());
    PushButton(SDL_BUTTON_LEFT, false);
    PushButton(SDL_BUTTON_LEFT, true);
    EXPECT_FALSE(window->InMenuMode());
    PushButton(SDL_BUTTON_LEFT, false);
    EXPECT_GE(MsUntilReleased(Input::PadCircle), 0.0);
    MenuMouse::hoveredHotspot = -1;
    // The second tap's release timer is still armed; let it pass.
    std::this_thread::sleep_for(std::chrono::milliseconds{2 * MenuMouse::TapMs});

    // Once the clock leads, a right press taps circle once and its release goes nowhere.
    PushUser(WindowUserEvent::MenuModeOn);
    MenuMouse::followClock = true;
    services.Clear();
    Click(SDL_BUTTON_RIGHT);
    EXPECT_EQ(Buttons(), u32{Input::PadCircle});
    EXPECT_TRUE(window->InMenuMode());
    EXPECT_TRUE(services.to_input.empty());
    EXPECT_EQ(services.input_seen, 0) << "a press in menu mode answers no cutscene";
    EXPECT_GE(MsUntilReleased(Input::PadCircle), 0.0);
    // On a hovered row's value it steps the value and keeps the menu.
    MenuMouse::rowHovered = true;
    MenuMouse::onValue = true;
    Click(SDL_BUTTON_RIGHT);
    EXPECT_EQ(MenuMouse::pendingAction.load(), u32{Input::PadLeft});
    EXPECT_EQ(Buttons(), 0u);
    MenuMouse::rowHovered = false;
    MenuMouse::onValue = false;

    // The wheel taps the D-pad for 60 ms.
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.preciseY = -1.0f;
    MenuMouse::steerRequest = true;
    const auto start = std::chrono::steady_clock::now();
    Push(wheel);
    EXPECT_EQ(Buttons(), u32{Input::PadDown});
    EXPECT_FALSE(MenuMouse::steerRequest.load());
    EXPECT_GE(MsUntilReleased(Input::PadDown, start), 55.0);
    EXPECT_TRUE(services.to_input.empty());

    // Until the clock leads, the right or middle button leaves the menu and goes on to the
    // bindings.
    MenuMouse::followClock = false;
    PushButton(SDL_BUTTON_MIDDLE, true);
    EXPECT_FALSE(window->InMenuMode());
    PushButton(SDL_BUTTON_MIDDLE, false);
    ASSERT_EQ(services.to_input.size(), 2u);
    EXPECT_EQ(Buttons(), 0u);
}

TEST_F(MenuWindow, APressFromOutsideIsReleasedToTheBindings) {
    PushButton(SDL_BUTTON_RIGHT, true); // aiming
    EnterMenu();
    PushButton(SDL_BUTTON_RIGHT, false);
    ASSERT_EQ(services.to_input.size(), 1u);
    EXPECT_TRUE(services.to_input[0].Is(EventType::MouseButtonUp));
    EXPECT_TRUE(window->InMenuMode());
    EXPECT_EQ(Buttons(), 0u) << "no circle for a foreign release";
}

TEST_F(MenuWindow, MotionSkillTreeAndLeaving) {
    EnterMenu();
    // Motion is scaled to the 1080-line canvas; nothing goes to mouse aim in menu mode.
    services.mouse_aim = true;
    MenuMouse::cardMode = true;
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.xrel = 45;
    motion.motion.yrel = -9;
    Push(motion);
    const float scale = 1080.0f / static_cast<float>(window->Height());
    EXPECT_FLOAT_EQ(MenuMouse::cursorX.load(), 960.0f + 45 * scale);
    EXPECT_FLOAT_EQ(MenuMouse::cursorY.load(), 540.0f - 9 * scale);
    EXPECT_TRUE(services.aim_deltas.empty());

    // The skill tree takes the cursor; leaving the menu ends it and frees the cursor.
    PushUser(WindowUserEvent::SkillTreeChanged);
    EXPECT_TRUE(window->SkillTreeCursor());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    MenuMouse::pressState = MenuMouse::PressState::Dragging;
    MenuMouse::pendingAction = Input::PadCross;
    MenuMouse::steerRequest = true;
    MenuMouse::thumbGrab = true;
    ::Test::LogCapture log;
    Tap(SDLK_c);
    EXPECT_FALSE(window->InMenuMode());
    EXPECT_TRUE(log.Contains("Menu mouse: skill tree off (menu left)"));
    EXPECT_FALSE(MenuMouse::cardMode.load());
    EXPECT_FALSE(MenuMouse::menuMode.load());
    EXPECT_FALSE(window->SkillTreeCursor());
    EXPECT_EQ(MenuMouse::pressState.load(), MenuMouse::PressState::Idle);
    EXPECT_EQ(MenuMouse::pendingAction.load(), 0u);
    EXPECT_FALSE(MenuMouse::steerRequest.load());
    EXPECT_FALSE(MenuMouse::thumbGrab.load());
    EXPECT_TRUE(MenuMouse::cancelTaps.load());

    // Outside menu mode the motion aims.
    Push(motion);
    ASSERT_EQ(services.aim_deltas.size(), 1u);
    EXPECT_FLOAT_EQ(services.aim_deltas[0].first, 45.0f);
}

// The dialogs' notices travel from their thread to the window's loop as SDL events 0x8032
// (opened) and 0x8033 (closed): from the first the mouse and the keys are the dialog's, from
// the second the game's again. (The loop once took the program's events only up to 0x8031.)
TEST_F(MenuWindow, DialogNoticesReachTheLoopAsTheirEvents) {
    std::thread dialog{[] { Frontend::PushDialogMouseEvent(true); }};
    dialog.join();
    SDL_PumpEvents();
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, 0x8032, 0x8032), 1);
    Drain();
    EXPECT_TRUE(window->DialogOpen());
    EXPECT_TRUE(MenuMouse::systemDialogOpen.load());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    services.Clear();
    Tap(SDLK_RETURN);
    EXPECT_TRUE(services.to_input.empty());

    Frontend::PushDialogMouseEvent(false);
    SDL_PumpEvents();
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, 0x8033, 0x8033), 1);
    Drain();
    EXPECT_FALSE(window->DialogOpen());
    EXPECT_FALSE(MenuMouse::systemDialogOpen.load());
    Tap(SDLK_RETURN);
    EXPECT_EQ(services.to_input.size(), 2u);

    // The program's last event past them, the queued calls for this thread, runs them too.
    PushUser(WindowUserEvent::RunQueuedCalls);
    EXPECT_EQ(services.queued_runs, 1);
}

TEST_F(MenuWindow, PcSettingsAndDialogsTakeKeysAndMouse) {
    services.pc_settings_open = true;
    Tap(SDLK_ESCAPE);
    PushButton(SDL_BUTTON_LEFT, true);
    EXPECT_FALSE(window->InMenuMode());
    EXPECT_TRUE(services.to_input.empty());
    EXPECT_EQ(services.to_overlay.size(), 3u);
    PushButton(SDL_BUTTON_LEFT, false);
    services.pc_settings_open = false;

    // Its button under the pointer takes the mouse buttons only.
    services.pc_settings_mouse = true;
    services.Clear();
    Click(SDL_BUTTON_LEFT);
    PushKey(SDLK_a, true);
    ASSERT_EQ(services.to_input.size(), 1u);
    EXPECT_EQ(services.to_input[0].key, SDLK_a);
    services.pc_settings_mouse = false;

    services.Clear();
    window->OnDialogOpened();
    EXPECT_TRUE(window->DialogOpen());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    Tap(SDLK_RETURN);
    EXPECT_TRUE(services.to_input.empty());
    window->OnDialogClosed();
    EXPECT_FALSE(window->DialogOpen());
    Tap(SDLK_RETURN);
    EXPECT_EQ(services.to_input.size(), 2u);
}

// A press that an open prompt answers (the quit prompt's Escape, Enter and pad buttons) goes
// nowhere else: not to the bindings (Escape is the game's Options button), not to menu mode,
// the menu keys or the skip keys. Releases and other presses still go.
TEST_F(MenuWindow, APressAnOpenPromptAnswersReachesNothingElse) {
    services.prompt_keys = {SDLK_ESCAPE, SDLK_RETURN, -SDL_CONTROLLER_BUTTON_B - 1};
    Tap(SDLK_ESCAPE);
    EXPECT_FALSE(window->InMenuMode());
    ASSERT_EQ(services.to_input.size(), 1u);
    EXPECT_TRUE(services.to_input[0].Is(EventType::KeyUp));
    EXPECT_EQ(services.skip_keys, std::vector<bool>{false});
    SDL_Event button{};
    button.type = SDL_CONTROLLERBUTTONDOWN;
    button.cbutton.button = SDL_CONTROLLER_BUTTON_B;
    Push(button);
    EXPECT_TRUE(services.pad_events.empty());
    PushKey(SDLK_w, true);
    EXPECT_EQ(services.to_input.back().key, SDLK_w);
    PushKey(SDLK_w, false);

    services.prompt_keys.clear();
    Push(button);
    EXPECT_EQ(services.pad_events.size(), 1u) << "the same press once the prompt is gone";
    button.type = SDL_CONTROLLERBUTTONUP;
    Push(button);
    EnterMenu();
    services.prompt_keys = {SDLK_ESCAPE, SDLK_RETURN};
    PushKey(SDLK_RETURN, true);
    EXPECT_EQ(Buttons(), 0u) << "no cross for the menu";
    PushKey(SDLK_RETURN, false);
    Tap(SDLK_ESCAPE);
    EXPECT_TRUE(window->InMenuMode());
}

TEST_F(MenuWindow, APressHeldStillHoldsCrossThroughThePadTimer) {
    EnterMenu();
    window->StartInputTimers();
    const auto press = std::chrono::steady_clock::now();
    PushButton(SDL_BUTTON_LEFT, true);
    const double held_after =
        ::Test::MsUntil([] { return (Buttons() & Input::PadCross) != 0; }, press);
    EXPECT_GE(held_after, 200.0) << "cross only after the long-press time";
    PushButton(SDL_BUTTON_LEFT, false);
    EXPECT_EQ(Buttons() & Input::PadCross, 0u) << "the release lets it go at once";
}

TEST(SupportedTitle, ExactSerialsOnly) {
    EXPECT_TRUE(Frontend::IsSupportedTitle("CUSA51807"));
    EXPECT_TRUE(Frontend::IsSupportedTitle("CUSA51826"));
    EXPECT_FALSE(Frontend::IsSupportedTitle("CUSA518070"));
    EXPECT_FALSE(Frontend::IsSupportedTitle("BREW01996"));
}

} // namespace
