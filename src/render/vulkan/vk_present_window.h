#pragma once

#include <string>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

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

/// The instance a presentation check made, kept until the renderer has its own: destroying an
/// instance unloads the drivers the loader holds, and the renderer's instance would then load
/// them all again. Destroyed with the holder, or at Reset.
class CheckInstance {
public:
    CheckInstance() = default;
    CheckInstance(const CheckInstance&) = delete;
    CheckInstance& operator=(const CheckInstance&) = delete;
    ~CheckInstance() { Reset(); }
    void Reset();
    bool Held() const { return instance != nullptr; }

private:
    friend std::string PresentationUnavailable(SDL_Window* window, CheckInstance* keep);
    VkInstance instance = nullptr;
    PFN_vkDestroyInstance destroy = nullptr;
};

/// Why frames cannot be presented in this window, or empty when they can: the window must be a
/// Vulkan window, the loader must open, and an instance with the window's extensions must find
/// a Vulkan 1.3 device. When frames can be presented the check's instance goes into `keep`
/// (destroyed at once without one); nothing is kept otherwise.
std::string PresentationUnavailable(SDL_Window* window, CheckInstance* keep = nullptr);

} // namespace Render::Vk
