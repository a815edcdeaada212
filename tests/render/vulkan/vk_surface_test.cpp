/*
 * Walks the real path from a hidden SDL window to a presentable surface: the window names its
 * instance extensions, the instance is made with them, and the surface is made from both. Without
 * a display or a usable device the test is skipped instead of failing. The run must also leave no
 * validation messages.
 */
#include <cstdlib>
#include <SDL.h>
#include <gtest/gtest.h>
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_test_device.h"

namespace Render::Vk {
namespace {

// Run under a virtual display (xvfb-run): an SDL2 window's instance extensions, an instance
// made with them and a presentation surface the device can present to.
TEST(SdlSurface, WindowGetsASurfaceTheDeviceCanPresentTo) {
    if (!std::getenv("DISPLAY")) {
        GTEST_SKIP() << "no display";
    }
    if (const std::string why = Render::Vk::Test::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("surface", 0, 0, 64, 64,
                                          SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    const auto extensions = WindowSystemExtensions(window);
    EXPECT_TRUE(ContainsName(extensions, VK_KHR_SURFACE_EXTENSION_NAME));
    {
        ::Test::LogCapture log;
        // The inner block ends the instance's life before the window is destroyed and SDL shuts
        // down.
        Instance instance{WindowSystem::Sdl, -1, true, false, extensions};
        const vk::SurfaceKHR surface =
            CreateSurface(instance.GetInstance(), WindowSystem::Sdl, window);
        ASSERT_TRUE(surface);
        VkBool32 supported = VK_FALSE;
        EXPECT_EQ(Dispatch().vkGetPhysicalDeviceSurfaceSupportKHR(
                      instance.GetPhysicalDevice(), instance.GetQueueFamilyIndex(), surface,
                      &supported),
                  VK_SUCCESS);
        EXPECT_TRUE(supported);
        // Vulkan requires the surface to go before its instance, so it is destroyed by hand here,
        // ahead of the message count.
        Dispatch().vkDestroySurfaceKHR(instance.GetInstance(), surface, nullptr);
        EXPECT_EQ(ValidationMessageCount(), 0u);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

} // namespace
} // namespace Render::Vk
