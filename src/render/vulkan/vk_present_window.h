#pragma once

#include <string>
#include "common/types.h"

struct SDL_Window;

namespace Render::Vk {

/// What the presenter and the swapchain read of the game window. The size is the drawable
/// size in pixels. Read from the thread that presents.
class PresentWindow {
public:
    virtual ~PresentWindow() = default;
    virtual SDL_Window* Handle() const = 0;
    virtual u32 Width() const = 0;
    virtual u32 Height() const = 0;
    virtual bool IsMinimized() const = 0;
};

/// An SDL2 window as it is: its drawable size and its minimized flag.
class SdlPresentWindow final : public PresentWindow {
public:
    explicit SdlPresentWindow(SDL_Window* window) : window{window} {}
    SDL_Window* Handle() const override { return window; }
    u32 Width() const override;
    u32 Height() const override;
    bool IsMinimized() const override;

private:
    SDL_Window* window;
};

/// Why frames cannot be presented in this window, or empty when they can: the window must be a
/// Vulkan window, the loader must open, and an instance with the window's extensions must find
/// a Vulkan 1.3 device. Nothing is kept.
std::string PresentationUnavailable(SDL_Window* window);

} // namespace Render::Vk
