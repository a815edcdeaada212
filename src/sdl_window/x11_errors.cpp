#include "sdl_window/x11_errors.h"
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "common/host/process_end.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"

namespace Frontend {

namespace {

std::atomic<unsigned long> g_window{0};
std::atomic<DisplayLostHandler> g_on_lost{nullptr};
std::atomic<const char*> g_ending{"the game ends"};
std::atomic<Common::Log::Level> g_ending_level{Common::Log::Level::Critical};
std::atomic<int> g_exit_code{0};
std::atomic<int> g_errors_logged{0};
/// The X connection's socket (-1: none known), and whether the process ends it.
std::atomic<int> g_connection{-1};
std::atomic<bool> g_connection_ended{false};
constexpr int MaxErrorsLogged = 16;

int OnXError(Display*, XErrorEvent* error) {
    if (g_errors_logged.fetch_add(1) < MaxErrorsLogged) {
        LOG_ERROR(Frontend, "X error {} (request {}.{}) on resource {:#x}, ignored",
                  static_cast<int>(error->error_code), static_cast<int>(error->request_code),
                  static_cast<int>(error->minor_code), error->resourceid);
    }
    if (error->error_code == BadWindow && error->resourceid != 0 &&
        error->resourceid == g_window.load()) {
        // The window was destroyed under us: the event loop ends the game.
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }
    return 0;
}

/// Set by the first thread that saw the display go.
std::atomic<bool> g_display_lost{false};
/// How long a later thread that sees it waits for the first one to end the process.
constexpr auto LateThreadWait = std::chrono::seconds{5};

int OnXIoError(Display*) {
    // Xlib ends the process when this returns; it never does.
    if (g_connection_ended.load()) {
        // The process ends it on its way out: the thread that did so ends the process.
        for (;;) {
            ::pause();
        }
    }
    if (g_display_lost.exchange(true)) {
        // Another thread saw it first and ends the game through the shutdown, which may wait
        // for this very thread (the presenter's, posting to the window's): it cannot go back
        // into Xlib, so it gives the shutdown a bounded time and then ends the process itself.
        std::this_thread::sleep_for(LateThreadWait);
        LOG_WARNING(Frontend, "The shutdown after the display was lost did not end within {} s",
                    LateThreadWait.count());
        Common::Log::FlushAll();
        Common::Host::EndProcessLeavingTeardown(g_exit_code.load());
    }
    LOG_GENERIC(Common::Log::Class::Frontend, g_ending_level.load(),
                "The connection to the display was lost: {}", g_ending.load());
    if (const DisplayLostHandler handler = g_on_lost.load()) {
        handler();
    }
    Common::Log::FlushAll();
    Common::Host::EndProcessLeavingTeardown(g_exit_code.load());
}

} // namespace

void SetDisplayLostHandler(DisplayLostHandler handler, const char* ending,
                           Common::Log::Level level, int exit_code) {
    g_exit_code.store(exit_code);
    g_ending.store(ending);
    g_ending_level.store(level);
    g_on_lost.store(handler);
}

void InstallX11ErrorHandlers(unsigned long window, void* display) {
    if (display != nullptr) {
        g_connection.store(ConnectionNumber(static_cast<Display*>(display)));
    }
    g_window.store(window);
    XSetErrorHandler(&OnXError);
    XSetIOErrorHandler(&OnXIoError);
}

void InstallX11ErrorHandlersFor(SDL_Window* window) {
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (window != nullptr && SDL_GetWindowWMInfo(window, &wm) == SDL_TRUE &&
        wm.subsystem == SDL_SYSWM_X11) {
        InstallX11ErrorHandlers(static_cast<unsigned long>(wm.info.x11.window),
                                wm.info.x11.display);
    }
}

void EndDisplayConnection() {
    g_connection_ended.store(true);
    if (const int connection = g_connection.load(); connection >= 0) {
        // The server sees the client gone and destroys its windows; the descriptor and
        // Xlib's state stay for any thread that still reaches them.
        ::shutdown(connection, SHUT_RDWR);
    }
}

} // namespace Frontend
