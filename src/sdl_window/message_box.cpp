#include "sdl_window/message_box.h"

#include <SDL.h>
#include "common/env_switch.h"
#include <cstdio>
#include <cstdlib>
#include "sdl_window/window.h"

namespace Frontend {

namespace {

constexpr const char* Title = "Vantor Emberlin";

bool BoxesPossible() {
    if (Common::IsTestScriptMode()) {
        return false;
    }
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver != nullptr && std::string_view{driver} == "dummy") {
        return false;
    }
    return DisplayNamed();
}

} // namespace

bool DisplayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

void ShowMessage(MessageKind kind, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (!BoxesPossible()) {
        std::fprintf(stderr, "(no display to show this message on)\n");
        return;
    }
    const Uint32 flags = kind == MessageKind::Error     ? SDL_MESSAGEBOX_ERROR
                         : kind == MessageKind::Warning ? SDL_MESSAGEBOX_WARNING
                                                        : SDL_MESSAGEBOX_INFORMATION;
    if (SDL_ShowSimpleMessageBox(flags, Title, text.c_str(), nullptr) != 0) {
        // No message-box tool or no way to reach the display: the text above is all there is.
        std::fprintf(stderr, "(no message box could be shown: %s)\n", SDL_GetError());
    }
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
    if (SDL_ShowMessageBox(&data, &answer) != 0) {
        std::fprintf(stderr, "(no message box could be shown: %s; No)\n", SDL_GetError());
        return false;
    }
    return answer == 1;
}

} // namespace Frontend
