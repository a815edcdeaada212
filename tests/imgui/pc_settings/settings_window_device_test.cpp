// The settings window through the overlay core on the CPU device with the validation layer:
// the keys that open and close it, move between rows and pages and step values reach it as
// SDL events, its picture puts its controls at the design points fitted into displays of two
// shapes, and on a real SDL window under an X server of its own xdotool's key and click reach it
// as a player's would.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <SDL.h>
#include <gtest/gtest.h>
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/perf_counters.h"
#include "core/emulator_settings.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_core.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_state.h"
#include "imgui/pc_settings/pc_settings.h"
#include "imgui/pc_settings/settings_window.h"
#include "render/live_settings.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_test_device.h"
#include "imgui/overlay_target.h"
#include "input/input_config.h"
#include "support/test_env.h"
#include "support/xvfb.h"

namespace {

using namespace Render::Vk;
namespace Pc = ImGui::PcSettings;

/// The window's amber and its switch knob's white as the target stores them (R, G, B).
constexpr u32 Amber = 0xF4B618;
constexpr u32 KnobWhite = 0xF0F0F4;

class SettingsWindowDevice : public Render::Vk::Test::VulkanDevice {
protected:
    void SetUp() override {
        VulkanDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        Common::FS::SetUserRoot(root.Path());
        Render::Vk::ResetUpscalerState();
        auto& info = Common::ElfInfo::Instance();
        saved_info = {info.initialized, info.game_serial};
        info.initialized = true;
        info.game_serial = "CUSA51807";
        scheduler = std::make_unique<Scheduler>(*instance);
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
        ImGui::Layer::AddLayer(&Pc::GetPcSettingsLayer());
    }

    void TearDown() override {
        if (scheduler) {
            Pc::CloseWindow();
            ImGui::Layer::RemoveLayer(&Pc::GetPcSettingsLayer());
            scheduler->Wait(scheduler->CurrentTick());
            ImGui::Core::Shutdown();
            ImGui::Layer::ApplyChanges();
            target.Destroy(*scheduler);
            scheduler.reset();
            ImGui::GameMenuMouse::menuMode.store(false);
            Render::LiveSettings::menu_seen_frame.store(0);
            auto& info = Common::ElfInfo::Instance();
            info.initialized = saved_info.first;
            info.game_serial = saved_info.second;
            std::scoped_lock lock{Pc::TableMutex()};
            Pc::rows.clear();
        }
        VulkanDevice::TearDown();
    }

    void MakeTarget(u32 w, u32 h) {
        target.Make(*instance, *scheduler, w, h);
        width = w;
        height = h;
    }

    /// One overlay frame into the target, waited for and read back.
    void Frame() { target.Frame(*scheduler, width, height); }

    /// Frames for a while of real time: the opening fade and the followed values settle.
    void Settle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds{600};
        while (std::chrono::steady_clock::now() < until) {
            Frame();
            std::this_thread::sleep_for(std::chrono::milliseconds{30});
        }
        Frame();
    }

    /// The pixel (R, G, B) under a design point fitted into the target as the window fits it.
    u32 At(float x, float y) const {
        const float s = std::min(width / 1920.0f, height / 1080.0f);
        const float ox = (width - 1920.0f * s) / 2.0f;
        const float oy = (height - 1080.0f * s) / 2.0f;
        return Pixel(static_cast<u32>(ox + x * s), static_cast<u32>(oy + y * s));
    }
    u32 Pixel(u32 x, u32 y) const {
        const u8* p = target.Texel(x, y);
        return (u32{p[0]} << 16) | (u32{p[1]} << 8) | p[2];
    }

    /// The key goes down and up again, with a frame after each.
    void Key(SDL_Keycode key, SDL_Scancode code) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = key;
        event.key.keysym.scancode = code;
        ImGui::Core::ProcessEvent(event);
        Frame();
        event.type = SDL_KEYUP;
        ImGui::Core::ProcessEvent(event);
        Frame();
    }
    void PadButton(SDL_GameControllerButton button) {
        SDL_Event event{};
        event.type = SDL_CONTROLLERBUTTONDOWN;
        event.cbutton.button = static_cast<u8>(button);
        ImGui::Core::ProcessEvent(event);
        Frame();
        event.type = SDL_CONTROLLERBUTTONUP;
        ImGui::Core::ProcessEvent(event);
        Frame();
    }
    /// The game shows its menu screen: the window's button is up and P opens it.
    void OnTheMenuScreen() {
        ImGui::GameMenuMouse::menuMode.store(true);
        Render::LiveSettings::menu_seen_frame.store(Common::Perf::FrameCounter().load() + 1);
    }

    ::Test::TempDir root;
    std::pair<bool, std::string> saved_info;
    std::unique_ptr<Scheduler> scheduler;
    u32 width = 0;
    u32 height = 0;
    ImGui::Test::OverlayTarget target;
};

// P opens the window and takes the pad (one capture); E, Escape, P and the pad's circle each
// close it and give the pad back.
TEST_F(SettingsWindowDevice, TheOpenAndCloseKeysReachTheWindowAsEvents) {
    MakeTarget(640, 360);
    OnTheMenuScreen();
    Frame();
    ASSERT_FALSE(Pc::window_open.load());
    struct Close {
        const char* name;
        SDL_Keycode key;
        SDL_Scancode code;
        bool pad;
    };
    constexpr Close closes[] = {{"E", SDLK_e, SDL_SCANCODE_E, false},
                                {"Escape", SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, false},
                                {"P", SDLK_p, SDL_SCANCODE_P, false},
                                {"circle", 0, SDL_SCANCODE_UNKNOWN, true}};
    for (const Close& c : closes) {
        SCOPED_TRACE(c.name);
        OnTheMenuScreen();
        Key(SDLK_p, SDL_SCANCODE_P);
        ASSERT_TRUE(Pc::window_open.load());
        EXPECT_EQ(ImGui::Core::gamepad_capture_count.load(), 1);
        if (c.pad) {
            PadButton(SDL_CONTROLLER_BUTTON_B);
        } else {
            Key(c.key, c.code);
        }
        EXPECT_FALSE(Pc::window_open.load());
        EXPECT_EQ(ImGui::Core::gamepad_capture_count.load(), 0);
    }
    // Off the menu screen P does not open it.
    ImGui::GameMenuMouse::menuMode.store(false);
    Key(SDLK_p, SDL_SCANCODE_P);
    EXPECT_FALSE(Pc::window_open.load());
}

// A held P opens the window once: its repeats at the keyboard's rate neither close it nor
// open it again, and the next press closes it.
TEST_F(SettingsWindowDevice, AHeldPOpensTheWindowOnce) {
    MakeTarget(640, 360);
    OnTheMenuScreen();
    Frame();
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = SDLK_p;
    event.key.keysym.scancode = SDL_SCANCODE_P;
    ImGui::Core::ProcessEvent(event);
    Frame();
    ASSERT_TRUE(Pc::window_open.load());
    event.key.repeat = 1;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ImGui::Core::ProcessEvent(event);
        Frame();
        EXPECT_TRUE(Pc::window_open.load());
    }
    event.type = SDL_KEYUP;
    event.key.repeat = 0;
    ImGui::Core::ProcessEvent(event);
    Frame();
    EXPECT_TRUE(Pc::window_open.load());
    EXPECT_EQ(ImGui::Core::gamepad_capture_count.load(), 1);
    Key(SDLK_p, SDL_SCANCODE_P);
    EXPECT_FALSE(Pc::window_open.load());
    EXPECT_EQ(ImGui::Core::gamepad_capture_count.load(), 0);
}

// The window's keys as SDL events: W and S wrap within the page, the wheel stops at its ends,
// the bracket and digit keys change the page, A and D step the selected row (settings.ini
// holds it), and on the sensitivity row D multiplies by 1.1 and A divides, each step saved to
// the game's input configuration.
TEST_F(SettingsWindowDevice, RowPageAndStepKeysAndTheWheelArriveAsEvents) {
    MakeTarget(640, 360);
    OnTheMenuScreen();
    Frame();
    Pc::current_page = 0;
    Key(SDLK_p, SDL_SCANCODE_P);
    ASSERT_TRUE(Pc::window_open.load());
    const auto selected = [] {
        std::scoped_lock lock{Pc::TableMutex()};
        return Pc::selected_row < 0 ? std::string{}
                                    : Pc::rows[static_cast<size_t>(Pc::selected_row)].key;
    };
    const auto wheel = [&](s32 y) {
        SDL_Event event{};
        event.type = SDL_MOUSEWHEEL;
        event.wheel.y = y;
        ImGui::Core::ProcessEvent(event);
        Frame();
    };
    EXPECT_EQ(selected(), "display_mode");
    Key(SDLK_w, SDL_SCANCODE_W); // wraps to the page's last row
    EXPECT_EQ(selected(), "show_fps");
    Key(SDLK_s, SDL_SCANCODE_S);
    EXPECT_EQ(selected(), "display_mode");
    wheel(1); // stops at the first row
    EXPECT_EQ(selected(), "display_mode");
    for (int i = 0; i < 6; ++i) {
        wheel(-1);
    }
    EXPECT_EQ(selected(), "show_fps") << "stops at the last row";
    Key(SDLK_w, SDL_SCANCODE_W);
    EXPECT_EQ(selected(), "fps_limit");
    Key(SDLK_a, SDL_SCANCODE_A);
    EXPECT_EQ(Pc::ReadIni().at("fps_limit"), "30");
    Key(SDLK_d, SDL_SCANCODE_D);
    EXPECT_EQ(Pc::ReadIni().at("fps_limit"), "45");

    Key(SDLK_RIGHTBRACKET, SDL_SCANCODE_RIGHTBRACKET);
    EXPECT_EQ(Pc::current_page, 1);
    EXPECT_EQ(selected(), "render_resolution");
    Key(SDLK_LEFTBRACKET, SDL_SCANCODE_LEFTBRACKET);
    EXPECT_EQ(Pc::current_page, 0);
    Key(SDLK_4, SDL_SCANCODE_4);
    EXPECT_EQ(Pc::current_page, 3);
    Key(SDLK_s, SDL_SCANCODE_S);
    ASSERT_EQ(selected(), "mouse_aim_sensitivity");
    const auto saved = [] {
        std::ifstream file{Input::GetInputConfigFile("CUSA51807")};
        std::string line, found;
        while (std::getline(file, line)) {
            if (line.rfind("mouse_movement_params", 0) == 0) {
                found = line;
            }
        }
        return found;
    };
    Input::SetVantorMouseSensitivity(2.0f, false);
    Key(SDLK_d, SDL_SCANCODE_D);
    EXPECT_EQ(saved(), "mouse_movement_params = 0, 2.20, 0");
    Key(SDLK_a, SDL_SCANCODE_A);
    EXPECT_EQ(saved(), "mouse_movement_params = 0, 2.00, 0");
    Key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    EXPECT_FALSE(Pc::window_open.load());
    EmulatorSettingsImpl::GetInstance()->gpu.fps_limit.ResetGameSpecific();
}

// The footer's amber edge, the selected row's amber bar and the FPS switch's knob lie at their
// design points fitted into the display: at 1920 x 1080 the design space is the display, at
// 2560 x 1080 it is centred with 320 pixels on each side. A click on the switch row moves the
// knob to its other end.
TEST_F(SettingsWindowDevice, TheControlsLieAtTheirDesignPointsOnBothDisplayShapes) {
    for (const u32 display_width : {1920u, 2560u}) {
        SCOPED_TRACE(display_width);
        MakeTarget(display_width, 1080);
        Pc::current_page = 0;
        Pc::OpenWindow();
        Settle();
        EXPECT_EQ(At(121.5f, 987.0f), Amber) << "footer edge";
        EXPECT_EQ(At(138.0f, 323.0f), Amber) << "bar of the selected first row";
        // FPS Counter, the fourth row, off: its knob at 1083 across, 539 down.
        EXPECT_EQ(At(1083.0f, 539.0f), KnobWhite) << "knob off";
        EXPECT_NE(At(1123.0f, 539.0f), KnobWhite);
        if (display_width == 2560) {
            EXPECT_NE(Pixel(121, 987), Amber) << "the margin left of the design space";
        }
        {
            std::scoped_lock lock{Pc::TableMutex()};
            Pc::FindRow("show_fps")->Step(1);
        }
        Settle();
        EXPECT_EQ(At(1123.0f, 539.0f), KnobWhite) << "knob on";
        EXPECT_EQ(Pc::ReadIni().at("show_fps"), "true");
        {
            std::scoped_lock lock{Pc::TableMutex()};
            Pc::FindRow("show_fps")->Step(1);
        }
        Pc::CloseWindow();
        Frame();
    }
    EmulatorSettingsImpl::GetInstance()->general.show_fps_counter.ResetGameSpecific();
    ImGui::Core::show_fps.store(false);
}

// A real SDL window under an X server of its own feeds the overlay its events, as the game's
// window does: xdotool's P opens the settings window on the menu screen, its click on the FPS
// Counter row reaches the row's Step and settings.ini holds the change.
TEST_F(SettingsWindowDevice, OnARealWindowXdotoolsKeyOpensItAndItsClickChangesARow) {
    if (std::system("xdotool --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no xdotool";
    }
    ::Test::ScopedEnv driver{"SDL_VIDEODRIVER", "x11"};
    ::Test::Xvfb server{"1280x720x24"};
    if (!server.Ok()) {
        GTEST_SKIP() << "no X server";
    }
    ::Test::ScopedEnv display{"DISPLAY", server.Name().c_str()};
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // Without a window manager the window stays where it is made: screen and window
    // coordinates are one.
    SDL_Window* window = SDL_CreateWindow("pc settings", 0, 0, 1280, 720, SDL_WINDOW_SHOWN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    MakeTarget(1280, 720);
    OnTheMenuScreen();
    const auto pump = [&] {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            ImGui::Core::ProcessEvent(event);
        }
        Frame();
    };
    const auto pump_until = [&](auto done) {
        for (int i = 0; i < 200 && !done(); ++i) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        return done();
    };
    for (int i = 0; i < 10; ++i) {
        pump();
    }
    // The keys go to the window under the pointer.
    ASSERT_EQ(std::system("xdotool mousemove 640 60"), 0);
    pump();
    ASSERT_EQ(std::system("xdotool key p"), 0);
    EXPECT_TRUE(pump_until([] { return Pc::window_open.load(); })) << "P did not open it";
    for (int i = 0; i < 25; ++i) { // the window slides in
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    // The FPS Counter row (the fourth) at design (400, 539), two thirds of that here.
    ASSERT_EQ(std::system("xdotool mousemove 267 359 click 1"), 0);
    EXPECT_TRUE(pump_until([] {
        const auto ini = Pc::ReadIni();
        const auto at = ini.find("show_fps");
        return at != ini.end() && at->second == "true";
    })) << "the click did not reach the row";
    Pc::CloseWindow();
    pump();
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    EmulatorSettingsImpl::GetInstance()->general.show_fps_counter.ResetGameSpecific();
    ImGui::Core::show_fps.store(false);
}

} // namespace
