#include "sdl_window/message_box.h"

#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include "sdl_window/window.h"

namespace Frontend {

namespace {

constexpr const char* Title = "Vantor Emberlin";

bool BoxesPossible() {
    if (IsTestScriptMode()) {
        return false;
    }
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver != nullptr && std::string_view{driver} == "dummy") {
        return false;
    }
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

} // namespace

void ShowMessage(MessageKind kind, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (!BoxesPossible()) {
        return;
    }
    const Uint32 flags =
        kind == MessageKind::Error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_WARNING;
    SDL_ShowSimpleMessageBox(flags, Title, text.c_str(), nullptr);
}

bool AskYesNo(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (!BoxesPossible()) {
        std::fprintf(stderr, "(no display to ask on: No)\n");
        return false;
    }
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
    };
    const SDL_MessageBoxData data{SDL_MESSAGEBOX_WARNING, nullptr, Title, text.c_str(),
                                  SDL_arraysize(buttons), buttons, nullptr};
    int answer = 0;
    return SDL_ShowMessageBox(&data, &answer) == 0 && answer == 1;
}

} // namespace Frontend
