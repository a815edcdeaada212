// The overlay's platform input: SDL events recorded by the event thread and applied at the
// next frame start, and which events the overlay takes from the game.
#include <gtest/gtest.h>
#include <vector>
#include "imgui/imgui_input.h"
#include "imgui/imgui_layer.h"
#include "support/imgui_headless.h"

namespace {

using ImGui::Input::Consumes;
using ImGui::Input::InputQueue;
using ImGui::Input::Wants;

// Every field but the type starts at zero, so the helpers below fill in just what their kind of
// event needs.
SDL_Event Of(u32 type) {
    SDL_Event e{};
    e.type = type;
    return e;
}

// SDL_Event is a union, so the position has to go into the member that belongs to the type. The
// button is ignored for motion.
SDL_Event Mouse(u32 type, int x, int y, u8 button = SDL_BUTTON_LEFT) {
    SDL_Event e = Of(type);
    if (type == SDL_MOUSEMOTION) {
        e.motion.x = x;
        e.motion.y = y;
    } else {
        e.button.button = button;
        e.button.x = x;
        e.button.y = y;
    }
    return e;
}

// Scancode (the key's place) and key code (what the layout makes of it) are given separately, so a
// test can play a keyboard layout where they differ. The state field stays zero even for a press:
// the type alone tells press from release.
SDL_Event Key(u32 type, SDL_Scancode code, SDL_Keycode sym, u16 mod = 0, bool repeat = false) {
    SDL_Event e = Of(type);
    e.key.keysym.scancode = code;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    return e;
}

// The pad's id stays zero, as it does in Axis, so buttons and sticks come from the same pad.
SDL_Event Pad(u32 type, u8 button) {
    SDL_Event e = Of(type);
    e.cbutton.button = button;
    return e;
}

SDL_Event Axis(u8 axis, s16 value) {
    SDL_Event e = Of(SDL_CONTROLLERAXISMOTION);
    e.caxis.axis = axis;
    e.caxis.value = value;
    return e;
}

TEST(OverlayInput, TakesOnlyWhatAFocusedOverlayWindowWants) {
    Wants dialog; // a dialog has the focus and wants everything
    dialog.capture_mouse = dialog.capture_keyboard = dialog.nav_active = true;
    dialog.nav_window = dialog.nav_takes_mouse = true;
    // Differs from the dialog in two flags only. Those two are enough to turn motion, keys and pad
    // buttons from taken to left for the game.
    Wants display = dialog; // the game picture has the focus
    display.nav_takes_mouse = false;
    display.nav_is_display = true;
    const Wants nothing;
    struct Case {
        const char* what;
        u32 type;
        Wants wants;
        s32 capture;
        bool taken;
    };
    // Releases are not treated alike: a mouse button or key going up is left to the game even
    // while a dialog has the focus, but a pad button going up is taken. With capture at 1, keys
    // and pad buttons go to the game while the mouse still serves the dialog.
    const std::vector<Case> cases = {
        {"motion to a dialog", SDL_MOUSEMOTION, dialog, 0, true},
        {"button down to a dialog", SDL_MOUSEBUTTONDOWN, dialog, 0, true},
        {"wheel to a dialog", SDL_MOUSEWHEEL, dialog, 0, true},
        {"button up, never", SDL_MOUSEBUTTONUP, dialog, 0, false},
        {"key down to a dialog", SDL_KEYDOWN, dialog, 0, true},
        {"text to a dialog", SDL_TEXTINPUT, dialog, 0, true},
        {"key up, never", SDL_KEYUP, dialog, 0, false},
        {"pad button to a dialog", SDL_CONTROLLERBUTTONDOWN, dialog, 0, true},
        {"pad release to a dialog", SDL_CONTROLLERBUTTONUP, dialog, 0, true},
        {"pad axis to a dialog", SDL_CONTROLLERAXISMOTION, dialog, 0, true},
        {"pad added, never", SDL_CONTROLLERDEVICEADDED, dialog, 0, false},
        {"key while the pad is captured", SDL_KEYDOWN, dialog, 1, false},
        {"pad while the pad is captured", SDL_CONTROLLERBUTTONDOWN, dialog, 1, false},
        {"mouse while the pad is captured", SDL_MOUSEBUTTONDOWN, dialog, 1, true},
        {"motion over the game picture", SDL_MOUSEMOTION, display, 0, false},
        {"key to the game picture", SDL_KEYDOWN, display, 0, false},
        {"pad to the game picture", SDL_CONTROLLERBUTTONDOWN, display, 0, false},
        {"nothing focused", SDL_KEYDOWN, nothing, 0, false},
        {"quit, never", SDL_QUIT, dialog, 0, false},
    };
    for (const Case& c : cases) {
        // The events carry nothing but their type, so the answer comes from the type, the wants
        // and the capture value.
        EXPECT_EQ(Consumes(Of(c.type), c.wants, c.capture), c.taken) << c.what;
    }
}

// A window with one button; counts its presses.
struct ButtonLayer final : ImGui::Layer::Layer {
    void Draw() override {
        ImGui::SetNextWindowPos({100, 100});
        ImGui::SetNextWindowSize({200, 100});
        ImGui::Begin("Buttons", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorScreenPos({120, 120});
        // The button covers 120 to 220 across and 120 to 160 down, so the tests' pointer at (150,
        // 140) lies on it. Button returns true only in the frame that completes a click, which
        // adds one.
        presses += ImGui::Button("Press", {100, 40});
        ImGui::End();
    }
    int presses = 0;
};

class OverlayInputFrames : public ::testing::Test {
protected:
    void SetUp() override { ImGui::Layer::AddLayer(&layer); }
    // The layer was registered by address and is a member of this fixture, so it has to be out of
    // the layer list before the fixture is destroyed. TearDown runs while the member is still
    // alive.
    void TearDown() override {
        ImGui::Layer::RemoveLayer(&layer);
        ImGui::Layer::ApplyChanges();
    }
    // Apply comes first so that the events processed since the last frame are in the io when ImGui
    // starts the new one.
    void Frame() {
        input.Apply(ImGui::GetIO());
        ui.Frame();
    }
    ::Test::ImGuiHeadless ui;
    InputQueue input;
    ButtonLayer layer;
};

TEST_F(OverlayInputFrames, AClickBetweenTwoFramesStillPressesTheButton) {
    EXPECT_TRUE(input.Process(Mouse(SDL_MOUSEMOTION, 150, 140)));
    // This frame draws the window and puts the pointer over it. ImGui finds the hovered window
    // among those it already knows, so a press in the very first frame would have nothing to land
    // on.
    Frame();
    EXPECT_TRUE(input.Process(Mouse(SDL_MOUSEBUTTONDOWN, 150, 140)));
    // The release is already recorded before the next frame. Without a rule that holds the button
    // for one frame, the io would go from up to up and the click would be lost.
    EXPECT_TRUE(input.Process(Mouse(SDL_MOUSEBUTTONUP, 150, 140)));
    EXPECT_FALSE(input.Process(Mouse(SDL_MOUSEBUTTONDOWN, 150, 140, 7))) << "no such button";
    Frame();
    EXPECT_TRUE(ImGui::GetIO().MouseDown[0]) << "held for the frame";
    Frame();
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    // The press is seen in the second frame and the release in the third, where ImGui's button
    // fires; hence exactly one.
    EXPECT_EQ(layer.presses, 1);
}

TEST_F(OverlayInputFrames, KeysTextAndModifiersReachTheFrame) {
    input.Process(Key(SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_a, KMOD_LSHIFT)); // a French keyboard
    // A repeat in the same interval as the first press must not hide it: KeyFirstPressed is still
    // expected to be true after the frame.
    input.Process(Key(SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_a, KMOD_LSHIFT, true));
    SDL_Event text = Of(SDL_TEXTINPUT);
    std::snprintf(text.text.text, sizeof(text.text.text), "%s", "\xC3\xA9");
    input.Process(text);
    Frame();
    // The reference stays good across the later frames because the context does not change, so the
    // checks below read the new state through it.
    const ImGuiIO& io = ImGui::GetIO();
    // KeysDown is indexed by scancode, so the key is found under Q although the layout makes it an
    // "a"; KeyPressed goes by key code instead.
    EXPECT_TRUE(io.KeysDown[SDL_SCANCODE_Q]);
    EXPECT_TRUE(io.KeyShift);
    EXPECT_FALSE(io.KeyCtrl);
    EXPECT_TRUE(input.KeyPressed(SDLK_a)) << "by the key code the layout gives";
    EXPECT_FALSE(input.KeyPressed(SDLK_q));
    EXPECT_TRUE(input.KeyFirstPressed(SDLK_a));
    // The key held: SDL's repeats press it again, but not for the first time.
    input.Process(Key(SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_a, KMOD_LSHIFT, true));
    Frame();
    EXPECT_TRUE(input.KeyPressed(SDLK_a));
    EXPECT_FALSE(input.KeyFirstPressed(SDLK_a));
    input.Process(Key(SDL_KEYUP, SDL_SCANCODE_Q, SDLK_a));
    Frame();
    EXPECT_FALSE(io.KeysDown[SDL_SCANCODE_Q]);
    EXPECT_FALSE(input.KeyPressed(SDLK_a)) << "only in the frame after the press";
    // The map has to hold scancodes, since ImGui uses its entries as indices into KeysDown.
    EXPECT_EQ(io.KeyMap[ImGuiKey_Enter], SDL_SCANCODE_RETURN);
}

TEST_F(OverlayInputFrames, ThePadNavigatesWithoutItsWestAndNorthButtons) {
    ImGuiIO& io = ImGui::GetIO();
    struct Case {
        u8 button;
        ImGuiNavInput input; // COUNT: none
    };
    const std::vector<Case> cases = {
        {SDL_CONTROLLER_BUTTON_A, ImGuiNavInput_Activate},
        {SDL_CONTROLLER_BUTTON_B, ImGuiNavInput_Cancel},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, ImGuiNavInput_DpadDown},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, ImGuiNavInput_FocusPrev},
        {SDL_CONTROLLER_BUTTON_X, ImGuiNavInput_COUNT},
        {SDL_CONTROLLER_BUTTON_Y, ImGuiNavInput_COUNT},
    };
    for (const Case& c : cases) {
        input.Process(Pad(SDL_CONTROLLERBUTTONDOWN, c.button));
        // Apply is called without drawing a frame, so NavInputs is read just as Apply left it.
        input.Apply(io);
        EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_HasGamepad);
        EXPECT_TRUE(input.PadPressed(static_cast<SDL_GameControllerButton>(c.button)));
        // The sum covers all navigation inputs, so a west or north button that reached any of them
        // would show. It also catches leftovers: had the left shoulder stayed at 1 after its
        // release, the sum for the next case, X, would not be 0.
        float sum = 0.0f;
        for (const float v : io.NavInputs) {
            sum += v;
        }
        // COUNT is one past the last input, so it must not be used as an index into NavInputs.
        if (c.input == ImGuiNavInput_COUNT) {
            EXPECT_EQ(sum, 0.0f) << "button " << int{c.button} << " reaches ImGui";
        } else {
            EXPECT_EQ(io.NavInputs[c.input], 1.0f) << "button " << int{c.button};
        }
        input.Process(Pad(SDL_CONTROLLERBUTTONUP, c.button));
        input.Apply(io);
        EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 0.0f);
    }
    // A tap between two frames holds for one; the stick counts past its dead zone.
    input.Process(Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_A));
    input.Process(Pad(SDL_CONTROLLERBUTTONUP, SDL_CONTROLLER_BUTTON_A));
    // 7000 of 32767 is a push too small to count, so down stays at 0. The full push along X gives
    // 1 to the right and nothing to the left.
    input.Process(Axis(SDL_CONTROLLER_AXIS_LEFTY, 7000));
    input.Process(Axis(SDL_CONTROLLER_AXIS_LEFTX, 32767));
    input.Apply(io);
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 1.0f);
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_LStickDown], 0.0f) << "inside the dead zone";
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_LStickRight], 1.0f);
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_LStickLeft], 0.0f);
    // With no new events, the second Apply ends the tap: the button is neither held nor newly
    // pressed.
    input.Apply(io);
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 0.0f);
    EXPECT_FALSE(input.PadPressed(SDL_CONTROLLER_BUTTON_A));
}

// The program's "pads bound again" event is not the overlay's to take, but what the old pad held
// lets go: a held button and a pushed stick stop navigating, and the overlay has no pad until
// one speaks again.
TEST_F(OverlayInputFrames, PadsBoundAgainLetGoOfWhatTheOldPadHeld) {
    ImGuiIO& io = ImGui::GetIO();
    input.Process(Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_A));
    input.Process(Axis(SDL_CONTROLLER_AXIS_LEFTX, 32767));
    input.Apply(io);
    // A mere tap would also read 1 after the first Apply. Only a button that is really held still
    // does after the second.
    input.Apply(io);
    ASSERT_EQ(io.NavInputs[ImGuiNavInput_Activate], 1.0f) << "held";
    // False tells the caller that the event is not taken, yet the queue has still acted on it, as
    // the next Apply shows.
    EXPECT_FALSE(input.Process(Of(ImGui::Input::PadsRebound)));
    EXPECT_FALSE(Consumes(Of(ImGui::Input::PadsRebound), Wants{true, true, true, true, true},
                          0));
    // No release or centring event was sent, so the zeros below can come only from the rebinding.
    // The gamepad flag goes as well.
    input.Apply(io);
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 0.0f);
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_LStickRight], 0.0f);
    EXPECT_FALSE(io.BackendFlags & ImGuiBackendFlags_HasGamepad);
    // Any pad event is enough to bring the pad back; here B both sets the flag again and navigates
    // at once.
    input.Process(Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_B));
    input.Apply(io);
    EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_HasGamepad);
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_Cancel], 1.0f);
}

} // namespace
