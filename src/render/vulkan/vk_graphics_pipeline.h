#pragma once

#include "render/vulkan/vk_compute_pipeline.h"
#include "render/vulkan/vk_pipeline_caps.h"
#include "render/vulkan/vk_pipeline_common.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "shader_translator/info.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <boost/container/static_vector.hpp>
#include <span>
#include <string>
#include <vector>

namespace Shader {
struct Info;
}

namespace Render::Vk {

inline constexpr std::size_t MaxVertexAttributes = 32;

/// What a new pipeline leaves for the pipeline records and a re-created (warm-up) one takes
/// from them instead of reading guest state: its vertex input, multisampling and host stages.
struct SerializationSupport {
    boost::container::static_vector<VkVertexInputAttributeDescription, MaxVertexAttributes>
        attributes;
    boost::container::static_vector<VkVertexInputBindingDescription, MaxVertexAttributes> bindings;
    boost::container::static_vector<VkVertexInputBindingDivisorDescriptionEXT, MaxVertexAttributes>
        divisors;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    bool sample_shading = false;
    std::vector<u32> tess_control; ///< the rectangle or quad expansion stage
    std::vector<u32> tess_eval;    ///< the pass-through evaluation stage
    std::vector<u32> discard_fragment;
};

/// One guest vertex buffer of a draw: base address, record count and descriptor word 3.
struct GuestVertexBuffer {
    u64 base = 0;
    u32 num_records = 0;
    u32 word3 = 0;
};

/// What the last of these stages (by software stage) before rasterisation hands the pixel
/// stage; all parameters and no clip distances when there is none.
[[nodiscard]] Shader::StageOutputs
OutputsBeforeRaster(std::span<const Shader::Info* const, Pipeline::StageCount> stages,
                    const Shader::Profile& profile);

class GraphicsPipeline final : public Pipeline {
public:
    /// Both six-element spans are by software stage (fragment, tessellation control and
    /// evaluation, vertex, geometry, compute). Reading a vertex attribute's descriptor through
    /// guest memory may fail: an assertion report, thrown where the caller asked for one, so
    /// the draw is skipped. The build runs here without a compiler, else on a compiler thread.
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, VkPipelineCache pipeline_cache,
                     PipelineLayoutCache& layout_cache, const PipelineDeviceCaps& caps,
                     const GraphicsPipelineKey& key,
                     std::span<const Shader::Info* const, StageCount> infos,
                     std::span<const Shader::RuntimeInfo, StageCount> runtime_infos,
                     const Shader::Gcn::FetchShaderData* fetch_shader,
                     std::span<const VkShaderModule, StageCount> modules,
                     SerializationSupport& support, bool is_preloaded, PipelineCompiler* compiler);
    ~GraphicsPipeline() override;

    [[nodiscard]] const GraphicsPipelineKey& Key() const { return key; }
    /// Whether the fragment stage was left out (a shadow pass's pixel shader that does nothing).
    [[nodiscard]] bool FragmentLeftOut() const { return fragment_left_out; }
    /// What its stages before rasterisation hand the pixel stage (which was looked up for it).
    [[nodiscard]] const Shader::StageOutputs& OutputsToPixelStage() const {
        return outputs_to_pixel_stage;
    }
    /// The fetch shader the vertex stage calls, or null when it has none.
    [[nodiscard]] const Shader::Gcn::FetchShaderData* FetchShader() const {
        return has_fetch_shader ? &fetch_shader : nullptr;
    }

    /// The vertex input of a draw on a device with dynamic vertex input, from the calling
    /// thread's user data. Nothing without fetch-shader attributes. False when an attribute's
    /// data and number format name no vertex format (its description has none): such a draw
    /// cannot be drawn.
    [[nodiscard]] bool GetVertexInputs(
        boost::container::static_vector<VkVertexInputAttributeDescription2EXT, MaxVertexAttributes>&
            attributes,
        boost::container::static_vector<VkVertexInputBindingDescription2EXT, MaxVertexAttributes>&
            bindings,
        boost::container::static_vector<GuestVertexBuffer, MaxVertexAttributes>& buffers,
        u32 step_rate_0, u32 step_rate_1) const;

    /// The blend state of colour target i (exposed for its rules' tests).
    static VkPipelineColorBlendAttachmentState BlendAttachment(const GraphicsPipelineKey& key,
                                                               u32 target, bool dynamic_write_mask);

    /// The dynamic states a pipeline of this device with `vertex_bindings` lists.
    static boost::container::static_vector<VkDynamicState, 24>
    DynamicStates(const PipelineDeviceCaps& caps, std::size_t vertex_bindings);

private:
    struct CompileRequest {
        std::array<VkShaderModule, StageCount> modules{};
        boost::container::static_vector<VkVertexInputAttributeDescription, MaxVertexAttributes>
            attributes;
        boost::container::static_vector<VkVertexInputBindingDescription, MaxVertexAttributes>
            bindings;
        boost::container::static_vector<VkVertexInputBindingDivisorDescriptionEXT,
                                        MaxVertexAttributes>
            divisors;
        VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
        bool sample_shading = false;
        std::vector<u32> tess_control;
        std::vector<u32> tess_eval;
        std::vector<u32> discard_fragment;
        std::string debug_name;
    };

    void BuildVertexInput(const Shader::Info& vs, const Shader::RuntimeInfo& vs_runtime,
                          SerializationSupport& support) const;
    void Compile(const CompileRequest& request);

    const PipelineDeviceCaps& caps;
    GraphicsPipelineKey key;
    Shader::Gcn::FetchShaderData fetch_shader;
    bool has_fetch_shader = false;
    bool fragment_left_out = false;
    Shader::StageOutputs outputs_to_pixel_stage;
};

} // namespace Render::Vk
