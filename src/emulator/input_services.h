#pragma once

// What the window's event loop hands the input: key, mouse-button and wheel events and the
// pad events the window's own modes left over go to the binding evaluation; pad hot-plug binds
// the gamepads again; the reload event and hotkey read the binding files again. Everything
// here runs on the window's thread.

#include "input/hotkey_chords.h"
#include "sdl_window/window_services.h"

union SDL_Event;

namespace Input {

class GameControllers;

class InputServices : public Frontend::WindowServices {
public:
    explicit InputServices(GameControllers& controllers);
    ~InputServices() override;

    /// Keys pass the hotkey chords' gate (hotkey_chords.h) on their way to the bindings.
    void ForwardToInput(const Frontend::WindowEvent& event) override;
    void ForwardPadEvent(const Frontend::WindowEvent& event) override;
    void PadsChanged() override;
    void ReloadInputs() override;
    void AddVirtualUser() override;
    void RemoveVirtualUser() override;
    /// The show-FPS hotkey flips the developer overlay's frame-rate readout.
    void ToggleShowFps() override;
    void DisplaySizeChanged(s32 width, s32 height) override;
    void ToggleKbmHelp() override;
    /// The overlay core reads every event; the verdict rides in the event.
    bool OverlayEvent(const SDL_Event& event) override;
    bool OverlayTakes(const Frontend::WindowEvent& event) override;
    bool PromptTakes(const Frontend::WindowEvent& event) override;
    /// The in-game PC settings window takes keys and the mouse while it is open, and mouse
    /// buttons while its button is under the pointer.
    bool PcSettingsOpen() override;
    bool PcSettingsTakesMouse() override;
    /// The calls the PC settings post for the window's thread (display-mode changes).
    void RunQueuedCalls(SDL_Window* window) override;
    bool MouseLibraryTakes(const Frontend::WindowEvent& event) override;
    /// A mouse event while the mouse plays player 1's touchpad.
    bool MouseTouchpadTakes(const Frontend::WindowEvent& event) override;
    bool MouseAimActive() override;
    void AddMouseDelta(float dx, float dy) override;
    /// The pad-motion hook's counts (pad timer) and the last time the game read the motion.
    void PadMotionTick() override;
    s64 LastMotionRequestNs() override;
    /// The device texts follow the prompts' device.
    void DeviceTextTick() override;
    /// The cutscene skip's input bytes, and the movie hook's answer on a scene with a choice.
    void SetSkipKeysHeld(bool held) override;
    void NoteInputSeen() override;
    void SetPadBackHeld(bool held) override;
    bool InChoiceScene() override;
    /// The pause key: stops or resumes the game's threads through the debug state.
    void SetGuestThreadsPaused(bool paused) override;
    /// The quit key: shows or hides the developer overlay's quit prompt.
    void ToggleQuitDialog() override;

private:
    void Evaluate(const SDL_Event& event);
    void Apply(const KeyBatches& batches);

    GameControllers& controllers;
    ChordGate chord_gate;
};

/// Reads the binding files for the running game (its serial, or none).
void ReloadInputsForRunningGame();

} // namespace Input
