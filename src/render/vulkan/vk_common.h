#pragma once

// Every Vulkan call of the renderer goes through the bindings' dynamic dispatcher; the
// program has no link-time Vulkan import (the loader is opened at run time, vk_platform).
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif
#define VULKAN_HPP_NO_CONSTRUCTORS
#include <string>
#include <vulkan/vulkan.hpp>

namespace Render::Vk {

/// The dispatcher shared by the whole renderer.
inline auto& Dispatch() {
    return VULKAN_HPP_DEFAULT_DISPATCHER;
}

/// A result's name as the bindings spell it ("ErrorDeviceLost").
inline std::string ResultName(VkResult result) {
    return vk::to_string(static_cast<vk::Result>(result));
}

} // namespace Render::Vk
