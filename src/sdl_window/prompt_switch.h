// The family of button prompts the game shows follows the device the player used last: the
// keyboard and mouse, a pad of the console's own family, or any other pad (drawn as Xbox).
// The texture replacement redraws the prompts; the window only notes the device.
#pragma once

#include <string_view>
#include "common/types.h"

namespace Frontend {

class WindowServices;

enum class PromptKind : u8 { KeyboardMouse = 0, PlayStation = 1, Xbox = 2 };

/// The prompts shown now (process-wide, any thread). Keyboard and mouse at start.
[[nodiscard]] PromptKind GetPromptKind();
/// Back to keyboard and mouse (tests).
void ResetPromptKind();

/// Switches the prompts to the kind when it differs from the current one: the texture
/// replacement re-uploads them and the switch is logged with the device's description.
/// True when the kind changed.
bool NoteInputDevice(WindowServices& services, PromptKind kind, std::string_view device);

/// The pad's family by its SDL type: PS3, PS4 and PS5 pads are the console's own family,
/// every other pad (and one SDL does not know) is drawn as Xbox.
[[nodiscard]] PromptKind PadPromptKind(s32 joystick_id);
/// Whether the pad is of the console's own family (it has a touchpad and a motion sensor).
[[nodiscard]] bool IsPlayStationPad(s32 joystick_id);

/// A pad was used: switches the prompts to its family.
void NoteGamepadDevice(WindowServices& services, s32 joystick_id);

} // namespace Frontend
