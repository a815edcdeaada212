// Reads a module as the checks of shader files do before a driver sees it: the guard in front
// of the validator (the type walk), the stage the preamble declares, and the interface within
// the least limits a device has and within the most any device is held to. Each must end
// within its bounds (the fuzzer's time-out finds one that does not), and an interface that is
// read lies within the limits it was read with.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "render/vulkan/vk_spirv_check.h"
#include "render/vulkan/vk_spirv_interface.h"

namespace {

using namespace Render::Vk;

void CheckWithin(const SpirvInterface& module, u32 inputs, u32 outputs) {
    const auto within = [](const std::vector<SpirvInterface::Variable>& list, u32 components) {
        if (list.size() > components) {
            std::abort();
        }
        for (const SpirvInterface::Variable& v : list) {
            if (v.location >= components / 4) {
                std::abort();
            }
        }
    };
    within(module.inputs, inputs);
    within(module.outputs, outputs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    std::vector<u32> words(size / 4);
    std::memcpy(words.data(), data, words.size() * 4);
    if (!SpirvTypeWalkProblem(words).empty()) {
        return 0; // never handed to anything that walks types
    }
    (void)SpirvEntryModel(words);
    VkPhysicalDeviceLimits most{};
    std::memset(&most, 0xFF, sizeof(most));
    for (const SpirvInterfaceLimits& limits : {SpirvInterfaceLimits{}, InterfaceLimitsOf(most)}) {
        std::string problem;
        const std::optional<SpirvInterface> module = ReflectSpirv(words, problem, limits);
        if (!module) {
            continue;
        }
        if (module->model == SpirvModel::Vertex) {
            CheckWithin(*module, limits.vertex_inputs, limits.vertex_outputs);
        } else if (module->model == SpirvModel::Fragment) {
            CheckWithin(*module, limits.fragment_inputs, limits.fragment_outputs);
        }
        (void)LayoutFitProblem(*module, {}, VK_SHADER_STAGE_ALL, 128);
        (void)ReplacementFitProblem(*module, *module, 128);
        (void)StageLinkProblem(*module, *module);
    }
    return 0;
}
