#include "render/vulkan/vk_shader_util.h"

#include "common/assert.h"

namespace Render::Vk {

VkShaderModule CompileSPV(std::span<const u32> code, VkDevice device) {
    // Words that are not even a module header would be undefined behaviour in the driver.
    constexpr u32 SpirvMagic = 0x07230203;
    ASSERT_MSG(code.size() >= 5 && code[0] == SpirvMagic,
               "Failed to compile SPIR-V shader: not a SPIR-V module ({} words)", code.size());
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = code.size_bytes();
    info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    const VkResult result = Dispatch().vkCreateShaderModule(device, &info, nullptr, &module);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to compile SPIR-V shader: {}", ResultName(result));
    return module;
}

} // namespace Render::Vk
