#pragma once

// What of the device the pipelines and the translation profile depend on, read once from the
// device when the pipeline cache is made.

#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_spirv_interface.h"
#include "shader_translator/profile.h"

namespace Render::Vk {

class Instance;

struct PipelineDeviceCaps {
    u32 max_push_descriptors = 0;
    u32 max_subgroup_size = 0;
    bool subgroup_size_control = false;
    bool pipeline_cache_control = false;
    u32 max_storage_buffers_per_stage = 0;
    u32 max_sampled_images_per_stage = 0;
    u32 max_storage_images_per_stage = 0;
    u32 max_samplers_per_stage = 0;
    u32 max_shared_memory = 0;
    u32 max_vertex_attributes = 32;
    /// What the stages' inputs and outputs may take, for modules from files.
    SpirvInterfaceLimits interface_limits;
    VkSampleCountFlags color_sample_counts = VK_SAMPLE_COUNT_1_BIT;
    VkSampleCountFlags depth_sample_counts = VK_SAMPLE_COUNT_1_BIT;
    VkSampleCountFlags stencil_sample_counts = VK_SAMPLE_COUNT_1_BIT;
    bool tessellation_shader = false;
    bool geometry_shader = false;
    bool depth_bounds = false;
    bool logic_op = false;
    bool dynamic_vertex_input = false;
    bool dynamic_state_3 = false;
    bool dynamic_color_write_mask = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool provoking_vertex = false;
    bool nv_mixed_samples = false;
    bool amd_mixed_samples = false;
    bool feedback_loop_layout = false;
    bool feedback_loop_per_draw = false; ///< the feedback loop is enabled by dynamic state

    [[nodiscard]] bool MixedSamples() const { return nv_mixed_samples || amd_mixed_samples; }
};

/// The capabilities of the instance's device.
[[nodiscard]] PipelineDeviceCaps QueryPipelineDeviceCaps(const Instance& instance);

/// The translation profile of the device; `buffer_page_shift` is the buffer cache's page shift.
/// The user's switches are not applied here (the caller does that).
[[nodiscard]] Shader::Profile
BuildDeviceProfile(const Instance& instance, const PipelineDeviceCaps& caps, u32 buffer_page_shift);

} // namespace Render::Vk
