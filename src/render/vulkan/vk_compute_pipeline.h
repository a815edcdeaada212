#pragma once

#include "render/vulkan/vk_pipeline_caps.h"
#include "render/vulkan/vk_pipeline_common.h"
#include "render/vulkan/vk_pipeline_key.h"
#include <boost/container/static_vector.hpp>
#include <span>
#include <string>

namespace Shader {
struct Info;
}

namespace Render::Vk {

/// The descriptor bindings of the stages of one pipeline, numbered as the back end numbers
/// them: per stage its buffers, its images (an image bound per mip level takes one binding
/// number per level) and its samplers.
using BindingList = boost::container::static_vector<VkDescriptorSetLayoutBinding, 160>;

/// Appends the stage's bindings; the next binding number advances by each one's count.
void AppendStageBindings(const Shader::Info& info, VkShaderStageFlags stage, u32& binding,
                         BindingList& out);

/// Why the device cannot run a stage with these resources (more storage buffers, images,
/// samplers or shared memory a stage than it allows), or empty when it can. Shared memory
/// counts only while the stage accesses it (`shared_types`).
[[nodiscard]] std::string StageLimitReason(const Shader::Info& info, u32 shared_memory_bytes,
                                           const PipelineDeviceCaps& caps);

/// Why a module from a file does not fit the layout a compute pipeline of `info` is made with
/// ("" when it does): every resource it declares is a binding there, of its type and count,
/// and its push constants end within the pipeline's range.
[[nodiscard]] std::string ComputeLayoutFitProblem(const Shader::Info& info,
                                                  std::span<const u32> words);

/// The descriptors a binding list numbers in all.
[[nodiscard]] u32 DescriptorCount(std::span<const VkDescriptorSetLayoutBinding> bindings);

class ComputePipeline final : public Pipeline {
public:
    /// Builds the pipeline on this thread without a compiler, else queues the build (or, with
    /// VANTOR_SYNC_COMPUTE, takes it from the driver's cache or builds an unoptimised pipeline
    /// here while the optimised one builds on a compiler thread).
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, VkPipelineCache pipeline_cache,
                    PipelineLayoutCache& layout_cache, const PipelineDeviceCaps& caps,
                    ComputePipelineKey key, const Shader::Info& info, VkShaderModule module,
                    bool is_preloaded, PipelineCompiler* compiler);
    ~ComputePipeline() override;

    [[nodiscard]] ComputePipelineKey Key() const { return key; }

private:
    /// The pipeline built with these creation flags; null when the driver answers that a
    /// compile would be needed. Any other failure is fatal.
    VkPipeline Build(VkPipelineCreateFlags flags) const;

    const PipelineDeviceCaps& caps;
    ComputePipelineKey key;
    VkShaderModule module;
    std::string debug_name;
};

} // namespace Render::Vk
