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
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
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

/// Whether a list of names holds this one (exact match).
inline bool ContainsName(std::span<const std::string> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

/// The usual two-call Vulkan listing, repeated while the driver reports VK_INCOMPLETE.
template <typename T, typename Query>
VkResult EnumerateAll(std::vector<T>& out, Query query) {
    VkResult result;
    do {
        u32 count = 0;
        result = query(&count, nullptr);
        if (result != VK_SUCCESS) {
            return result;
        }
        out.resize(count);
        result = query(&count, out.data());
        out.resize(count);
    } while (result == VK_INCOMPLETE);
    return result;
}

} // namespace Render::Vk
