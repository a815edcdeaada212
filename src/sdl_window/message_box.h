// Messages for the player before the game window exists (and at a crash): the text goes to
// standard error and, where a display is available, into a message box titled
// "Vantor Emberlin". A scripted run (VANTOR_TEST_SCRIPT) shows no box: nobody would click it.
#pragma once

#include <string>

namespace Frontend {

enum class MessageKind { Error, Warning, Information };

/// Writes the text to standard error and shows it in a box; returns when the box is closed.
void ShowMessage(MessageKind kind, const std::string& text);

/// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY, not empty) that boxes
/// and other windows could be shown on.
bool DisplayNamed();

/// Asks a yes-or-no question in a box; false (No) when no box can be shown.
bool AskYesNo(const std::string& text);

} // namespace Frontend
