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

/// The components (four to a location) that a stage's user inputs and outputs may take on the
/// device, from its limits; by default the least every device has. A variable at or past them
/// is refused, and so are more variables than the components they could take: a module the
/// device could not link is not read further, and the checks that compare two stages' lists
/// stay small.
struct SpirvInterfaceLimits {
    u32 vertex_inputs = 16 * 4; ///< maxVertexInputAttributes, four components each
    u32 vertex_outputs = 64;
    u32 tess_control_inputs = 64;
    u32 tess_control_outputs = 64;
    u32 tess_control_patch_outputs = 120;
    u32 tess_eval_inputs = 64;
    u32 tess_eval_outputs = 64;
    u32 geometry_inputs = 64;
    u32 geometry_outputs = 64;
    u32 fragment_inputs = 64;
    u32 fragment_outputs = 4 * 4; ///< maxFragmentOutputAttachments, four components each
    u32 compute_inputs = 0;
};

/// The limits of the device whose properties these are.
[[nodiscard]] SpirvInterfaceLimits InterfaceLimitsOf(const VkPhysicalDeviceLimits& limits);

/// Why the module's types are more than these checks read ("" when they are not): a type
/// nested deeper than they walk, or one whose walk member by member, shared members walked
/// again each time they appear, visits more types than they look at. A walk that keeps no
/// memory of what it has seen (the validator's) takes time exponential in such a module's
/// depth, so nothing that walks types is given it. Linear in the module's words.
[[nodiscard]] std::string SpirvTypeWalkProblem(std::span<const u32> words);

/// The interface of words the validator accepted, of one entry point; nothing (why in
/// `problem`) for what these checks cannot read (an interface block with member locations, a
/// descriptor of a kind no layout here holds, a push-constant block of no fixed size).
/// Variables at or past `limits` are refused.
[[nodiscard]] std::optional<SpirvInterface> ReflectSpirv(std::span<const u32> words,
                                                         std::string& problem,
                                                         const SpirvInterfaceLimits& limits = {});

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

/// The same for words: the module's and the reference's, each read here within `limits`.
[[nodiscard]] std::string ReplacementFitProblem(std::span<const u32> words,
                                                std::span<const u32> reference, u64 push_bytes,
                                                const SpirvInterfaceLimits& limits = {});

/// Why some input of the consumer is not written by the producer, the stage before it (""
/// when every one is, at its location and component and of its type).
[[nodiscard]] std::string StageLinkProblem(const SpirvInterface& producer,
                                           const SpirvInterface& consumer);

} // namespace Render::Vk
