#pragma once

#include "common/window_title.h"

struct SDL_Window;

namespace Frontend {

/// The game window's title through SDL, for the thread that owns the window.
class SdlWindowTitleSink final : public Common::WindowTitleSink {
public:
    explicit SdlWindowTitleSink(SDL_Window* window) : window{window} {}

    [[nodiscard]] std::string Title() const override;
    void SetTitle(std::string_view title) override;
    void PumpEvents() override;

private:
    SDL_Window* window;
};

} // namespace Frontend
