#pragma once

// What an X error or a broken display connection does to the game. Xlib's own handlers print
// and call exit() on whichever thread made the call, which runs the static destructors while
// the other threads still run; these handlers end the game in order instead.
#include "common/logging/types.h"

struct SDL_Window;

namespace Frontend {

/// Runs the process's one shutdown and ends the process; never returns.
using DisplayLostHandler = void (*)();

/// The process's exit status when the display goes while the game runs: a launcher that
/// started the program tells it from a close (0).
inline constexpr int DisplayLostExitCode = 2;

/// Set by the start-up before a window opens (the launcher's, the game's); without one, a lost
/// display only flushes the log before the process ends. `ending` finishes the log line that
/// says the display was lost ("the game ends"), logged at `level`: a lost display ends a
/// running game as a fault (`exit_code` DisplayLostExitCode), but a launcher waiting for the
/// player as an ordinary exit (0). The handler ends the process with the same code.
void SetDisplayLostHandler(DisplayLostHandler handler, const char* ending = "the game ends",
                           Common::Log::Level level = Common::Log::Level::Critical,
                           int exit_code = 0);

/// Installs the handlers on the process's Xlib (the one SDL's X11 driver uses). X errors are
/// logged and otherwise ignored; one saying `window` no longer exists asks the event loop to
/// quit; a lost connection logs why, runs the display-lost handler and ends with its exit code.
/// `display` is the connection's Display, kept for EndDisplayConnection.
void InstallX11ErrorHandlers(unsigned long window, void* display = nullptr);

/// The same for an SDL window, when it is an X11 one (nothing otherwise).
void InstallX11ErrorHandlersFor(SDL_Window* window);

/// Ends the connection to the X server as the process ends, so that the server takes its
/// windows off the screen at once rather than when the process's memory has been given back.
/// Frees nothing: a thread still in Xlib sees the connection broken and waits for the end.
/// Async-signal-safe.
void EndDisplayConnection();

} // namespace Frontend
