// The binding files in the controls folder: "default.ini" (a generic preset written on first
// use), "global.ini" (read for every game, with default hotkeys added to it) and one file per
// title ID (for the supported game's two IDs a keyboard-and-mouse preset of its own, upgraded
// when it predates the current one). ParseInputConfig reads them into the binding list, the
// dead zones and the mouse settings; any content is accepted: a bad line is skipped with its
// message. File work is serialised by one lock (the window's and the overlay's threads).
#pragma once

#include "common/types.h"
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace Input {

constexpr std::string_view PresetMarker = "# Vantor Emberlin KBM preset v12";

/// Whether the serial is one of the supported game's two title IDs.
bool IsPresetTitle(std::string_view game_id);

/// The developer hotkeys bind only while VANTOR_DEV_KEYS begins with "1" (read once).
bool IsDevKeysEnabled();
bool FindDevHotkey(std::string_view name);

/// The mouse movement words the configuration sets (the speed is MouseState::sensitivity).
struct MouseMovement {
    std::atomic<float> deadzone_offset{0.5f};
    std::atomic<float> speed_offset{0.125f};
    /// 0 none, 1 the left stick, 2 the right stick.
    std::atomic<s32> joystick_target{0};
};
MouseMovement& GetMouseMovement();

/// The file to read for the game id ("default.ini" for an empty one), creating and upgrading
/// the files on the way. File-system failures are logged; the path is returned regardless.
std::filesystem::path GetInputConfigFile(const std::string& game_id);

/// Rebuilds the binding list and the dead zones from the global file and the game's file.
void ParseInputConfig(std::string game_id);
/// Parses one file's text as ParseInputConfig does (tests).
void ParseInputText(std::string_view text, bool global_pass, bool title);

/// Sets the mouse speed (clamped to 0.25 to 100) and, with save, writes it into the title's
/// file.
void SetVantorMouseSensitivity(float sensitivity, bool save);

std::string_view TitlePresetText();
std::string_view UpgradePresetText();
std::string_view ControllerBlockText();

} // namespace Input
