// The overlay's input against Dear ImGui's own SDL2 platform back end: the same SDL events (made
// by SDL itself on its dummy video driver and a virtual game pad) go to both, each with a
// context of its own, and each frame's io must agree, but for the overlay's own rules: a key
// pressed and let go between two frames still shows as held for one frame, and the pad's west
// and north buttons never reach ImGui's navigation. The stock back end takes the pointer's
// place from SDL's window with the mouse focus, which SDL's dummy driver never gives: the
// pointer is compared on an X server of the test's own.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <functional>
#include <string>
#include <vector>
#include <SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_sdl.h>
#include "imgui/imgui_input.h"
#include "support/xvfb.h"

namespace {

class OverlayInputMatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (on_x) {
            server = std::make_unique<::Test::Xvfb>("1280x720x24");
            if (server->Name().empty()) {
                GTEST_SKIP() << "Xvfb could not be started";
            }
            setenv("DISPLAY", server->Name().c_str(), 1);
        }
        SDL_SetHint(SDL_HINT_VIDEODRIVER, on_x ? "x11" : "dummy");
        // SDL drops pad input while it has windows but none with the keyboard focus, which the
        // dummy driver never gives.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        window = SDL_CreateWindow("input", 0, 0, 640, 360, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        for (ImGuiContext** context : {&ours, &stock}) {
            *context = ImGui::CreateContext();
            ImGui::SetCurrentContext(*context);
            ImGuiIO& io = ImGui::GetIO();
            io.IniFilename = nullptr;
            io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
            unsigned char* pixels = nullptr;
            int w = 0, h = 0;
            io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
        }
        ImGui::SetCurrentContext(stock);
        ASSERT_TRUE(ImGui_ImplSDL2_InitForSDLRenderer(window));
        Drain(); // the window's own start-up events
    }

    void TearDown() override {
        if (pad != nullptr) {
            SDL_GameControllerClose(pad);
        }
        if (stock != nullptr) {
            ImGui::SetCurrentContext(stock);
            ImGui_ImplSDL2_Shutdown();
            ImGui::DestroyContext(stock);
        }
        if (ours != nullptr) {
            ImGui::DestroyContext(ours);
        }
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
        SDL_Quit();
    }

    /// Every pending SDL event to both back ends.
    void Drain() {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            ImGui::SetCurrentContext(stock);
            ImGui_ImplSDL2_ProcessEvent(&event);
            input.Process(event);
        }
    }

    /// One frame in each context after the events `make` makes: the back ends' frame starts,
    /// then a whole ImGui frame (which ends the frame's wheel and text).
    void Frame(const std::function<void()>& make) {
        make();
        SDL_PumpEvents();
        if (on_x) {
            // What the X server makes of a warp comes back a moment later.
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds{10});
                SDL_PumpEvents();
            }
        }
        Drain();
        ImGui::SetCurrentContext(ours);
        ImGuiIO& our_io = ImGui::GetIO();
        our_io.DisplaySize = {640, 360};
        our_io.DeltaTime = 1.0f / 60.0f;
        input.Apply(our_io);
        ImGui::SetCurrentContext(stock);
        ImGui_ImplSDL2_NewFrame();
        ours_io = Snapshot(ours);
        stock_io = Snapshot(stock);
        for (ImGuiContext* context : {ours, stock}) {
            ImGui::SetCurrentContext(context);
            ImGui::NewFrame();
            ImGui::EndFrame();
        }
    }

    /// The input part of a context's io.
    struct Io {
        ImVec2 mouse_pos;
        bool mouse_down[3];
        float wheel, wheel_h;
        bool keys_down[512];
        bool ctrl, shift, alt, super;
        std::vector<ImWchar> text;
        float nav[ImGuiNavInput_COUNT];
        bool has_gamepad;
    };
    static Io Snapshot(ImGuiContext* context) {
        ImGui::SetCurrentContext(context);
        const ImGuiIO& io = ImGui::GetIO();
        Io s{};
        s.mouse_pos = io.MousePos;
        std::memcpy(s.mouse_down, io.MouseDown, sizeof(s.mouse_down));
        s.wheel = io.MouseWheel;
        s.wheel_h = io.MouseWheelH;
        std::memcpy(s.keys_down, io.KeysDown, sizeof(s.keys_down));
        s.ctrl = io.KeyCtrl;
        s.shift = io.KeyShift;
        s.alt = io.KeyAlt;
        s.super = io.KeySuper;
        s.text.assign(io.InputQueueCharacters.begin(), io.InputQueueCharacters.end());
        std::memcpy(s.nav, io.NavInputs, sizeof(s.nav));
        s.has_gamepad = (io.BackendFlags & ImGuiBackendFlags_HasGamepad) != 0;
        return s;
    }

    /// Every field the same, but the keys and navigation inputs named (which differ as said).
    void ExpectSame(const char* what, std::vector<int> other_keys = {},
                    std::vector<int> other_nav = {}) {
        SCOPED_TRACE(what);
        const Io& a = ours_io;
        const Io& b = stock_io;
        if (on_x) {
            EXPECT_EQ(a.mouse_pos.x, b.mouse_pos.x);
            EXPECT_EQ(a.mouse_pos.y, b.mouse_pos.y);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(a.mouse_down[i], b.mouse_down[i]) << "button " << i;
        }
        EXPECT_EQ(a.wheel, b.wheel);
        EXPECT_EQ(a.wheel_h, b.wheel_h);
        for (int k = 0; k < 512; ++k) {
            const bool differs = std::find(other_keys.begin(), other_keys.end(), k) !=
                                 other_keys.end();
            EXPECT_EQ(a.keys_down[k] != b.keys_down[k], differs) << "scancode " << k;
        }
        EXPECT_EQ(a.ctrl, b.ctrl);
        EXPECT_EQ(a.shift, b.shift);
        EXPECT_EQ(a.alt, b.alt);
        EXPECT_EQ(a.super, b.super);
        EXPECT_EQ(a.text, b.text);
        for (int n = 0; n < ImGuiNavInput_COUNT; ++n) {
            const bool differs =
                std::find(other_nav.begin(), other_nav.end(), n) != other_nav.end();
            // (A stick's share may come out a step of SDL's axis apart: the stock back end
            // reads the pad's state, the overlay its events.)
            EXPECT_EQ(std::abs(a.nav[n] - b.nav[n]) > 1e-3f, differs)
                << "navigation input " << n << ": ours "
                                                     << a.nav[n] << ", stock " << b.nav[n];
        }
        EXPECT_EQ(a.has_gamepad, b.has_gamepad);
    }

    void PushKey(u32 type, SDL_Scancode code, u16 mod) {
        // The stock back end reads the modifiers from SDL's state, ours from the event.
        SDL_SetModState(static_cast<SDL_Keymod>(mod));
        SDL_Event e{};
        e.type = type;
        e.key.windowID = SDL_GetWindowID(window);
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = code;
        e.key.keysym.sym = SDL_GetKeyFromScancode(code);
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
    }
    void PushEvent(SDL_Event e) { SDL_PushEvent(&e); }

    bool on_x = false;
    std::unique_ptr<::Test::Xvfb> server;
    SDL_Window* window = nullptr;
    ImGuiContext* ours = nullptr;
    ImGuiContext* stock = nullptr;
    ImGui::Input::InputQueue input;
    SDL_GameController* pad = nullptr;
    Io ours_io{}, stock_io{};
};

/// The same on an X server, where the window has the pointer.
class OverlayInputMatchOnX : public OverlayInputMatch {
protected:
    OverlayInputMatchOnX() { on_x = true; }
};

TEST_F(OverlayInputMatchOnX, ThePointerMovedBySdlGivesTheSamePlace) {
    // (Before any motion the stock back end already reports the X pointer wherever it is;
    // the overlay waits for the window's first motion event.)
    for (const SDL_Point p : {SDL_Point{200, 120}, SDL_Point{639, 359}, SDL_Point{0, 0},
                              SDL_Point{321, 17}}) {
        Frame([&] { SDL_WarpMouseInWindow(window, p.x, p.y); });
        ExpectSame(("the pointer at " + std::to_string(p.x) + "," + std::to_string(p.y)).c_str());
        EXPECT_EQ(ours_io.mouse_pos.x, static_cast<float>(p.x));
        EXPECT_EQ(ours_io.mouse_pos.y, static_cast<float>(p.y));
    }
}

TEST_F(OverlayInputMatch, KeysTextMouseAndWheelGiveTheSameIo) {
    Frame([] {});
    ExpectSame("no input");

    // The pointer moved by SDL itself, a tap of the left button between two frames, two
    // wheel steps.
    Frame([&] { SDL_WarpMouseInWindow(window, 200, 120); });
    ExpectSame("motion");
    EXPECT_EQ(ours_io.mouse_pos.x, 200.0f);
    Frame([&] {
        for (const u32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
            SDL_Event e{};
            e.type = type;
            e.button.windowID = SDL_GetWindowID(window);
            e.button.button = SDL_BUTTON_LEFT;
            e.button.x = 200;
            e.button.y = 120;
            PushEvent(e);
        }
        SDL_Event wheel{};
        wheel.type = SDL_MOUSEWHEEL;
        wheel.wheel.y = -3;
        wheel.wheel.x = 1;
        PushEvent(wheel);
        PushEvent(wheel);
    });
    ExpectSame("a click between frames and the wheel");
    EXPECT_TRUE(ours_io.mouse_down[0]);
    EXPECT_EQ(ours_io.wheel, -2.0f);
    Frame([] {});
    ExpectSame("after the click");

    // Keys held across frames with their modifiers, text, then the release.
    Frame([&] {
        PushKey(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT, KMOD_LSHIFT);
        PushKey(SDL_KEYDOWN, SDL_SCANCODE_A, KMOD_LSHIFT);
        SDL_Event text{};
        text.type = SDL_TEXTINPUT;
        std::strcpy(text.text.text, "A\xC3\xA9");
        PushEvent(text);
    });
    ExpectSame("shift and A held, text");
    EXPECT_TRUE(ours_io.keys_down[SDL_SCANCODE_A]);
    EXPECT_TRUE(ours_io.shift);
    EXPECT_EQ(ours_io.text.size(), 2u);
    Frame([&] { PushKey(SDL_KEYDOWN, SDL_SCANCODE_A, KMOD_LSHIFT); }); // a repeat
    ExpectSame("a repeat");
    Frame([&] {
        PushKey(SDL_KEYUP, SDL_SCANCODE_A, KMOD_LSHIFT);
        PushKey(SDL_KEYUP, SDL_SCANCODE_LSHIFT, 0);
    });
    ExpectSame("released");
    Frame([&] { PushKey(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL); });
    ExpectSame("control");
    Frame([&] { PushKey(SDL_KEYUP, SDL_SCANCODE_LCTRL, 0); });

    // The overlay's own rule: a tap between two frames holds the key for one frame; the stock
    // back end loses it.
    Frame([&] {
        PushKey(SDL_KEYDOWN, SDL_SCANCODE_RETURN, 0);
        PushKey(SDL_KEYUP, SDL_SCANCODE_RETURN, 0);
    });
    ExpectSame("a tap of Return", {SDL_SCANCODE_RETURN});
    EXPECT_TRUE(ours_io.keys_down[SDL_SCANCODE_RETURN]);
    Frame([] {});
    ExpectSame("after the tap");
}

TEST_F(OverlayInputMatch, AVirtualPadGivesTheSameNavigationButItsWestAndNorthButtons) {
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER,
                                                SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    ASSERT_TRUE(SDL_IsGameController(index)) << "no mapping for the virtual pad";
    pad = SDL_GameControllerOpen(index);
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(pad);
    // A first event makes the pad known to the overlay's side (it learns of pads from their
    // events; the stock back end opens pad 0 each frame).
    Frame([&] { SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 1000); });
    ExpectSame("a pad at rest");
    EXPECT_TRUE(ours_io.has_gamepad);

    struct Case {
        const char* name;
        SDL_GameControllerButton button;
        std::vector<int> other_nav;
    };
    const Case cases[] = {
        {"south", SDL_CONTROLLER_BUTTON_A, {}},
        {"east", SDL_CONTROLLER_BUTTON_B, {}},
        {"west: the game's menu button", SDL_CONTROLLER_BUTTON_X, {ImGuiNavInput_Menu}},
        {"north: the game's input button", SDL_CONTROLLER_BUTTON_Y, {ImGuiNavInput_Input}},
        {"d-pad up", SDL_CONTROLLER_BUTTON_DPAD_UP, {}},
        {"d-pad left", SDL_CONTROLLER_BUTTON_DPAD_LEFT, {}},
        {"left shoulder", SDL_CONTROLLER_BUTTON_LEFTSHOULDER, {}},
        {"right shoulder", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, {}},
    };
    for (const Case& c : cases) {
        Frame([&] { SDL_JoystickSetVirtualButton(joystick, c.button, 1); });
        ExpectSame(c.name, {}, c.other_nav);
        Frame([] {});
        ExpectSame(c.name, {}, c.other_nav); // held
        Frame([&] { SDL_JoystickSetVirtualButton(joystick, c.button, 0); });
        ExpectSame(c.name);
    }
    // The left stick past its dead zone each way, and inside it.
    for (const s16 value : {s16{32767}, s16{-20000}, s16{7000}, s16{0}}) {
        Frame([&] {
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, value);
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, value);
        });
        ExpectSame(("the stick at " + std::to_string(value)).c_str());
    }
}

} // namespace
