#include "render/vulkan/vk_spirv_check.h"

#include <spirv-tools/libspirv.hpp>

namespace Render::Vk {
namespace {

// One validator context per thread: making one builds the grammar tables, which costs about
// as much as checking a small module.
struct Checker {
    Checker() {
        options.SetScalarBlockLayout(true);
        tools.SetMessageConsumer([this](spv_message_level_t, const char*,
                                        const spv_position_t& position, const char* message) {
            if (problem.empty()) {
                problem = "word " + std::to_string(position.index) + ": " + message;
            }
        });
    }
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    spvtools::ValidatorOptions options;
    std::string problem;
};

} // namespace

std::string SpirvProblem(std::span<const u32> words) {
    thread_local Checker checker;
    checker.problem.clear();
    const bool valid = checker.tools.Validate(words.data(), words.size(), checker.options);
    std::string problem = std::move(checker.problem);
    checker.problem.clear();
    if (valid) {
        return {};
    }
    return problem.empty() ? std::string{"not valid SPIR-V"} : problem;
}

} // namespace Render::Vk
