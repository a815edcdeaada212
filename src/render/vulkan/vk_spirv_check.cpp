#include "render/vulkan/vk_spirv_check.h"

#include <spirv-tools/libspirv.hpp>

namespace Render::Vk {

std::string SpirvProblem(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string problem;
    tools.SetMessageConsumer(
        [&problem](spv_message_level_t, const char*, const spv_position_t& position,
                   const char* message) {
            if (problem.empty()) {
                problem = "word " + std::to_string(position.index) + ": " + message;
            }
        });
    spvtools::ValidatorOptions options;
    options.SetScalarBlockLayout(true);
    if (tools.Validate(words.data(), words.size(), options)) {
        return {};
    }
    return problem.empty() ? std::string{"not valid SPIR-V"} : problem;
}

} // namespace Render::Vk
