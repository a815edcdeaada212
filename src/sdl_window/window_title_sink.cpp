/*
 * Forwards title and event calls straight to SDL, keeping no title copy.
 */
#include "sdl_window/window_title_sink.h"

#include <SDL.h>

namespace Frontend {

std::string SdlWindowTitleSink::Title() const {
    const char* title = SDL_GetWindowTitle(window);
    return title != nullptr ? title : "";
}

void SdlWindowTitleSink::SetTitle(std::string_view title) {
    // The view may lack the terminating null SDL needs, hence the copy.
    SDL_SetWindowTitle(window, std::string{title}.c_str());
}

void SdlWindowTitleSink::PumpEvents() {
    // Queues pending events without removing any.
    SDL_PumpEvents();
}

} // namespace Frontend
