// Messages for the player before the game window exists (and at a crash): the text goes to
// standard error and, where a display is available, into a message box titled
// "Vantor Emberlin". A scripted run (VANTOR_TEST_SCRIPT) shows no box: nobody would click it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Frontend {

enum class MessageKind { Error, Warning, Information };

/// The widest line a box shows, in characters: about 650 pixels in the boxes' font.
inline constexpr std::size_t MessageColumns = 72;

/// The text as a box shows it. The boxes do not wrap (a line wider than the screen loses both
/// ends), so each line over `columns` characters (UTF-8 code points) is broken at its last
/// space within them, and a word longer than that after `columns` characters.
std::string WrapMessageText(std::string_view text, std::size_t columns = MessageColumns);

/// Writes the text to standard error and shows it in a box; returns when the box is closed.
void ShowMessage(MessageKind kind, const std::string& text);

/// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY, not empty) that boxes
/// and other windows could be shown on.
bool DisplayNamed();

/// Asks a yes-or-no question in a box; false (No) when no box can be shown.
bool AskYesNo(const std::string& text);

} // namespace Frontend
