// The binding evaluation: host key, mouse and pad events become entries of the pressed list;
// each change runs the binding list once per pad slot against it, and the output records that
// changed are applied to the emulated pads or run their hotkey. Everything here runs on the
// window's thread; the controllers lock themselves.
#pragma once

#include "common/hook_slot.h"
#include "common/types.h"
#include "input/bindings.h"
#include <array>
#include <atomic>
#include <list>

union SDL_Event;

namespace Input {

class GameControllers;

struct KeyEvent {
    KeyId key;
    bool pressed = false;
    s8 axis_value = 0;
};

struct PressedEntry {
    KeyEvent event;
    bool used = false;
};

/// The keys and buttons held and every pad axis that ever reported, in key order.
std::list<PressedEntry>& PressedKeys();
/// The keys that toggle bindings have switched on, in the order they were switched.
std::list<KeyId>& ToggledKeys();

/// (inner, outer) dead zones of the left stick, right stick, L2 and R2 for pad slots 0 to 3.
using DeadZone = std::pair<s32, s32>;
struct DeadZones {
    std::array<DeadZone, 4> left_stick;
    std::array<DeadZone, 4> right_stick;
    std::array<DeadZone, 4> l2;
    std::array<DeadZone, 4> r2;
};
DeadZones& Deadzones();

/// The evaluation's process-wide flags; any thread may read them.
struct InputFlags {
    std::atomic<bool> left_half_mode{false};
    std::atomic<bool> right_half_mode{false};
    std::atomic<bool> mouse_gyro_roll_mode{false};
    std::atomic<bool> motion_shaking{false};
    std::atomic<bool> skip_key_held{false};
};
InputFlags& Flags();

/// What the hotkeys reach in subsystems built apart from the input. The null object's answer
/// is the absence: no DLSS to switch, no notice to show, no configuration to read.
class HotkeyActions {
public:
    virtual ~HotkeyActions() = default;
    /// Reads the binding files again (the reload hotkey).
    virtual void ReloadInputs();
    virtual void ToggleDlss();
    /// Shows "VOLUME\n{}%" for 1.5 s.
    virtual void ShowVolumeNotice() {}
};
inline Common::HookSlot<HotkeyActions> g_hotkey_actions;

/// The wheel pseudo-key of a wheel (or wheel-release) event's amounts.
u32 GetMouseWheelCode(float x, float y);
/// The key event of an SDL event; a pad event of a gamepad SDL no longer holds open (queued
/// before an unplug) is an Unknown event.
KeyEvent GetKeyEventFromSdl(const SDL_Event& event, GameControllers& controllers);

/// Records the change; true when the pressed list changed (an axis by 2 or more).
bool UpdatePressedKeys(const KeyEvent& event);
/// Evaluates the binding list for the five pad slots and applies what changed.
void ProcessBinding(GameControllers& controllers);

/// A dead-zone pair applied to an axis value in -127..127 (result -128..128).
void RescaleForDeadzone(s16& value, DeadZone zone);

/// The volume the hotkeys step to from v: up by 10 or down by 10 within 0 to 500.
s32 VolumeUp(s32 v);
s32 VolumeDown(s32 v);

/// Empties the pressed and toggled lists, resets the flags, the dead zones and every output
/// record (tests).
void ResetEvaluationForTests();

} // namespace Input
