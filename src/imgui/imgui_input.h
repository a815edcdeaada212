#pragma once

// The overlay's platform input: SDL events of the game window become Dear ImGui input. The
// window's event thread records each event; the frame's thread applies what was recorded at
// the start of its next frame, so the event thread never writes ImGui's state while layers
// draw. A press and release between two frames still shows as a press for one frame. The pad's
// west button and north button never reach ImGui's navigation (the game's own menu and input
// buttons stay the game's). Whether the overlay takes an event is decided from what the last
// finished frame wanted.

#include <mutex>
#include <string>
#include <vector>
#include <SDL.h>
#include <imgui.h>
#include "common/types.h"

namespace ImGui::Input {

/// What the last finished frame wanted of the input.
struct Wants {
    bool capture_mouse = false;
    bool capture_keyboard = false;
    bool nav_active = false;
    bool nav_window = false;       ///< a window has the navigation focus
    bool nav_takes_mouse = false;  ///< it takes navigation inputs and navigation focus
    bool nav_is_display = false;   ///< it is the game-picture window
};

/// Reads the wants of the current context after its frame ended; `display_id` is the
/// game-picture window's id.
Wants ReadWants(ImGuiID display_id);

/// Whether the overlay takes the event (the game then does not see it). Releases, hot-plug and
/// every other kind are never taken; keys, text and pad input are not taken while an overlay
/// reads the pad itself (`capture_count` above 0).
bool Consumes(const SDL_Event& event, const Wants& wants, s32 capture_count);

/// The program's event that the pads were bound to the players again.
constexpr u32 PadsRebound = SDL_USEREVENT + 3;

class InputQueue {
public:
    /// The event thread: records the event; whether it is a kind that the overlay reads.
    bool Process(const SDL_Event& event);
    /// The frame's thread, before ImGui's new frame: applies what was recorded to io.
    void Apply(ImGuiIO& io);
    /// Drops everything recorded and held (a new context).
    void Reset();

    /// Of the frame last applied, the frame's thread: whether the key (an SDL key code, as
    /// the keyboard layout names it) went down, repeats included; whether it went down other
    /// than as a repeat of a held key; whether the pad button did.
    [[nodiscard]] bool KeyPressed(SDL_Keycode key) const;
    [[nodiscard]] bool KeyFirstPressed(SDL_Keycode key) const;
    [[nodiscard]] bool PadPressed(SDL_GameControllerButton button) const;

private:
    static constexpr int MouseButtons = 5;

    std::mutex mutex;
    // Recorded by the event thread, under the mutex.
    std::vector<u8> keys_down = std::vector<u8>(SDL_NUM_SCANCODES);
    std::vector<u8> keys_pressed = std::vector<u8>(SDL_NUM_SCANCODES);
    /// A key that went down, and whether SDL marked it a repeat of a held key.
    struct KeyPress {
        SDL_Keycode key;
        bool repeat;
    };
    std::vector<KeyPress> keycodes_pressed;
    u16 modifiers = 0;
    std::string text;
    ImVec2 mouse_pos{-FLT_MAX, -FLT_MAX};
    u8 mouse_down = 0;
    u8 mouse_pressed = 0;
    float wheel = 0.0f;
    float wheel_h = 0.0f;
    int focus = -1; ///< 1 gained, 0 lost, -1 no change
    u32 pad_down = 0;
    u32 pad_pressed = 0;
    s16 axes[SDL_CONTROLLER_AXIS_MAX]{};
    bool pad_seen = false;
    // Of the frame last applied (the frame's thread).
    std::vector<KeyPress> frame_keycodes;
    u32 frame_pad_pressed = 0;
};

} // namespace ImGui::Input
