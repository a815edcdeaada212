// What the window's event loop asks of the subsystems around it: the input bindings, the
// overlays, the debug state, the users, the texture replacement and the game hooks (the menu
// mouse and the game-UI hook are reached directly: imgui/game_menu_mouse.h, core/game_ui.h).
// WindowServices' own bodies are the null object: they do nothing, which is the right answer
// while those subsystems are absent; only the texture replacement's go to its input states,
// which live in the process whatever else is there. The pad-timer calls (marked) come from SDL's timer
// thread, every other call from the main thread.
#pragma once

#include <optional>
#include <string_view>
#include "common/types.h"
#include "render/texture_replace/tex_replace.h"

union SDL_Event;

struct SDL_Window;

namespace Frontend {

struct WindowEvent;

class WindowServices {
public:
    virtual ~WindowServices() = default;

    /// A host mouse event for the console's mouse library, asked before anything else sees
    /// the event; true when the library took it.
    virtual bool MouseLibraryTakes(const WindowEvent& event) { return false; }
    /// A key, mouse-button, wheel or wheel-release event for the input bindings.
    virtual void ForwardToInput(const WindowEvent& event) {}
    /// A pad axis, button, touchpad or sensor event that the window's own modes left over.
    virtual void ForwardPadEvent(const WindowEvent& event) {}
    /// A pad was added or removed: bind the pads to player slots again.
    virtual void PadsChanged() {}
    /// Every raw event, before anything else sees it, for the overlay's input; true when the
    /// overlay takes it (carried to OverlayTakes in the event's `overlay_takes`).
    virtual bool OverlayEvent(const SDL_Event& event) { return false; }
    /// The overlay layer's look at an event; true when it took it.
    virtual bool OverlayTakes(const WindowEvent& event) { return false; }
    /// A key or pad button going down that an open prompt of the overlay answers (the quit
    /// prompt's Escape and Enter): true when it takes the press, which then reaches nothing
    /// else. The overlay has already seen the event.
    virtual bool PromptTakes(const WindowEvent& event) { return false; }
    /// The overlay's new display size (0 x 0 while the window is minimised).
    virtual void DisplaySizeChanged(s32 width, s32 height) {}
    /// The in-game PC settings window is open (keys and the mouse then go to it alone).
    virtual bool PcSettingsOpen() { return false; }
    /// The PC settings overlay wants the mouse buttons (its button is under the pointer).
    virtual bool PcSettingsTakesMouse() { return false; }
    /// Runs the calls queued for the window's thread, with the game window.
    virtual void RunQueuedCalls(SDL_Window* window) {}

    // The mouse modes of the input bindings.
    /// Mouse aiming is on: relative motion goes to the mouse-aim hook.
    virtual bool MouseAimActive() { return false; }
    virtual void AddMouseDelta(float dx, float dy) {}
    /// A mouse event while the mouse plays the touchpad; true when the touchpad took it.
    virtual bool MouseTouchpadTakes(const WindowEvent& event) { return false; }

    /// Pauses every guest thread but the caller, or resumes them.
    virtual void SetGuestThreadsPaused(bool paused) {}
    virtual void ToggleShowFps() {}
    virtual void ToggleQuitDialog() {}
    virtual void ToggleKbmHelp() {}
    virtual void ReloadInputs() {}
    virtual void AddVirtualUser() {}
    virtual void RemoveVirtualUser() {}

    // The texture replacement, which keeps the last input device and the graffiti flag.
    /// Redraws the button prompts for the kind (a PromptKind): how many textures it
    /// re-uploads when this call changed the kind, else nothing.
    virtual std::optional<u64> SwitchPrompts(u8 kind, std::string_view reason) {
        return Render::TexReplace::NoteInputDevice(kind, reason);
    }
    /// Turns the graffiti textures on or off (pad timer), likewise.
    virtual std::optional<u64> SetGraffiti(bool on) { return Render::TexReplace::SetSpraying(on); }

    // The cutscene-skip hook: the inputs its skip prompt watches, and whether a scene with a
    // choice runs (the left mouse button then also pulls R2).
    /// Return, Escape or Space went down (true) or up.
    virtual void SetSkipKeysHeld(bool held) {}
    /// The player pressed something that may answer the prompt (left button, R).
    virtual void NoteInputSeen() {}
    /// The pad's back button (East) went down or up.
    virtual void SetPadBackHeld(bool held) {}
    virtual bool InChoiceScene() { return false; }

    // The game hooks (pad timer).
    /// The pad-motion hook's per-tick work.
    virtual void PadMotionTick() {}
    /// When the game last asked for the pad's motion, steady-clock ns; 0 until it first asks.
    virtual s64 LastMotionRequestNs() { return 0; }
    /// The device-text hook's per-tick check.
    virtual void DeviceTextTick() {}
};

} // namespace Frontend
