#pragma once

#include <span>
#include <string>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

struct SDL_Window;

namespace Render::Vk {

/// Window-system kinds of the game window: none (headless) or an SDL2 window.
enum class WindowSystem : u8 { Headless = 0, Sdl = 1 };

/// Opens the Vulkan loader once per process and puts its global entry points into the
/// dispatcher. Returns false (with the reason) when the loader or its vkGetInstanceProcAddr
/// is missing; the library stays open until the process ends.
bool LoadVulkanLoader(std::string* why = nullptr);

/// Loads the Vulkan drivers on a thread of its own while the start goes on: asking the loader
/// for its instance extensions loads every driver, and the loader keeps them loaded until an
/// instance is destroyed, so the game window and the renderer's instance later find them
/// there instead of loading them on the starting thread. Driver loading reads the
/// environment: start it once nothing writes the environment any more. Begins at most once
/// per process and returns at once.
void StartDriverPreload();

/// Waits for the preload StartDriverPreload began; nothing when none runs.
void FinishDriverPreload();

/// The instance layers to enable, in the order they are requested, from what the loader offers.
std::vector<std::string> ChooseInstanceLayers(std::span<const std::string> available,
                                              bool enable_validation,
                                              bool enable_crash_diagnostic);

/// The instance extensions to enable, from what the loader offers. `window_extensions` are
/// those the window system asks for (empty when headless).
std::vector<std::string> ChooseInstanceExtensions(std::span<const std::string> available,
                                                  WindowSystem window_system,
                                                  std::span<const std::string> window_extensions,
                                                  bool hdr_allowed);

/// The validation layer's switches: given as layer settings when the layer offers them, else
/// as validation features (the form an older layer takes).
struct ValidationSettings {
    bool core = true;
    bool sync = false;
    bool gpu = false;
};

/// The validation features that stand for `settings` on a layer without layer settings.
struct ValidationFeatureList {
    std::vector<VkValidationFeatureEnableEXT> enables;
    std::vector<VkValidationFeatureDisableEXT> disables;
};
ValidationFeatureList ValidationFeatureLists(const ValidationSettings& settings);

/// Creates the instance (Vulkan 1.3 required) and binds the dispatcher to it. A missing
/// loader or a failed creation stops the process with a message naming the cause.
vk::Instance CreateInstance(WindowSystem window_system, bool enable_validation,
                            bool enable_crash_diagnostic,
                            std::span<const std::string> window_extensions = {},
                            bool hdr_allowed = false, const ValidationSettings& settings = {});

/// The messenger that logs validation messages.
vk::DebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);

VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

/// The instance extensions an SDL2 window needs for its surface (empty without a window).
std::vector<std::string> WindowSystemExtensions(SDL_Window* window);

/// Creates the presentation surface of the game window, owned by the caller. Only the SDL2
/// window system can present; anything else, or a refused creation, stops the process.
vk::SurfaceKHR CreateSurface(vk::Instance instance, WindowSystem window_system,
                             SDL_Window* window);

/// Gives a Vulkan object a debug name when the debug-utils functions are loaded; a failure is
/// only a debug line.
void SetObjectName(VkDevice device, VkObjectType type, u64 handle, std::string_view name);

/// Stops the process when a Vulkan call failed, naming the call and the result; a lost device
/// is reported first.
void Check(VkResult result, std::string_view what);

/// Warnings and errors the messenger has received so far in this process (tests fail on any).
u64 ValidationMessageCount();

} // namespace Render::Vk
