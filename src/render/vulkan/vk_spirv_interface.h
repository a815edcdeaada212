#pragma once

// What a module from a file (a stored module this install did not make, a shader patch)
// declares towards the pipeline it goes into, read from its words, and whether that fits. A
// module the validator accepts may still name a descriptor its pipeline's layout lacks, push
// more constants than the layout's range holds, or read an input no stage before it writes:
// the driver is not required to survive such a pipeline, so such a module is not used.

#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_spirv_check.h"
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Render::Vk {

struct SpirvInterface {
    struct Resource {
        u32 set = 0;
        u32 binding = 0;
        VkDescriptorType type{};
        u32 count = 1; ///< descriptors in the binding; 0 for an array without a size
    };
    /// A user-defined input or output: where it is and the shape of its type ("v4f32", ...),
    /// a per-vertex array's outer level left out.
    struct Variable {
        u32 location = 0;
        u32 component = 0;
        bool patch = false;
        std::string type;
    };
    SpirvModel model{};
    std::vector<Resource> resources;
    /// One past the last byte of the push-constant block (0 without one).
    u64 push_constant_bytes = 0;
    std::vector<Variable> inputs;
    std::vector<Variable> outputs;
};

/// The interface of words the validator accepted, of one entry point; nothing (why in
/// `problem`) for what these checks cannot read (an interface block with member locations, a
/// descriptor of a kind no layout here holds, a push-constant block of no fixed size).
[[nodiscard]] std::optional<SpirvInterface> ReflectSpirv(std::span<const u32> words,
                                                         std::string& problem);

/// Why the module's resources do not fit a layout of one descriptor set ("" when they do):
/// each is a binding of set 0 there, of its type, with at least its count, for `stage`, and
/// the push constants end within push_bytes.
[[nodiscard]] std::string LayoutFitProblem(const SpirvInterface& module,
                                           std::span<const VkDescriptorSetLayoutBinding> layout,
                                           VkShaderStageFlags stage, u64 push_bytes);

/// Why a module cannot take the place of `reference` (the module it stands in for, which fits
/// its pipeline; "" when it can): its resources are among the reference's, its push constants
/// end within push_bytes, its inputs are among the reference's, and it writes every output
/// the reference writes (a pixel stage: only outputs the reference writes).
[[nodiscard]] std::string ReplacementFitProblem(const SpirvInterface& module,
                                                const SpirvInterface& reference, u64 push_bytes);

/// The same for words: the module's and the reference's, each read here.
[[nodiscard]] std::string ReplacementFitProblem(std::span<const u32> words,
                                                std::span<const u32> reference, u64 push_bytes);

/// Why some input of the consumer is not written by the producer, the stage before it (""
/// when every one is, at its location and component and of its type).
[[nodiscard]] std::string StageLinkProblem(const SpirvInterface& producer,
                                           const SpirvInterface& consumer);

} // namespace Render::Vk
