// Runs the launcher for a game folder with a fixed frame clock and prints its answer, for the
// window tests under Xvfb.
//   launcher_harness <game folder> [frame time in s]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <SDL.h>
#include <SDL_syswm.h>
#include "app/launcher/launcher.h"
#include "common/logging/backend.h"
#include "common/path_util.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s game_folder [frame_time]\n", argv[0]);
        return 2;
    }
    Common::FS::SetUserRoot(std::getenv("VANTOR_USER_DIR"));
    Common::Log::Initialize(""); // the console only
    App::Launcher::LauncherOptions options;
    if (argc > 2) {
        options.fixed_frame_time = std::strtof(argv[2], nullptr);
    }
    options.on_frame = [](int frame) {
        if (frame == 1) {
            // What the window tests need when the window cannot be found: the video driver SDL
            // chose and the window as SDL sees it right after it was shown.
            std::printf("video %s\n", SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver()
                                                                   : "none");
            for (Uint32 id = 1; id < 8; ++id) {
                SDL_Window* window = SDL_GetWindowFromID(id);
                SDL_SysWMinfo info;
                SDL_VERSION(&info.version);
                if (window != nullptr && SDL_GetWindowWMInfo(window, &info) &&
                    info.subsystem == SDL_SYSWM_X11) {
                    std::printf("window 0x%lx flags 0x%x\n",
                                static_cast<unsigned long>(info.info.x11.window),
                                SDL_GetWindowFlags(window));
                }
            }
        }
        std::printf("frame %d\n", frame);
        std::fflush(stdout);
    };
    options.on_status_line = [](const std::string& line) {
        std::printf("status '%s'\n", line.c_str());
    };
    options.on_closing_frame = [](float close_time) {
        std::printf("closing %.9g\n", close_time);
    };
    const bool play = App::Launcher::RunLauncher(argv[1], options);
    Common::Log::FlushAll();
    std::printf("result %s\n", play ? "true" : "false");
    return 0;
}
