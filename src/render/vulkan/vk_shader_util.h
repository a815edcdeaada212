#pragma once

#include <span>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

/// A shader module of SPIR-V words; the caller owns and destroys it. A refused module is a
/// failed assertion "Failed to compile SPIR-V shader: {}" (it throws on threads that asked
/// for throwing assertions, so only that shader fails). Safe on any number of threads.
VkShaderModule CompileSPV(std::span<const u32> code, VkDevice device);

} // namespace Render::Vk
