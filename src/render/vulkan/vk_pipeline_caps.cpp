/*
 * Condenses what the driver and the instance report about the device into two plain structs: the
 * capabilities that pipelines check and the profile that the shader translator works from. Each
 * function makes its own driver query through a pNext chain, then copies the results field by
 * field next to the features and extension flags held by the instance. The capabilities have to be
 * gathered first, because the profile takes its shared memory size from them. Nothing is stored
 * here, so both results are snapshots that belong to the caller.
 */
#include "render/vulkan/vk_pipeline_caps.h"

#include "render/vulkan/vk_instance.h"

namespace Render::Vk {

PipelineDeviceCaps QueryPipelineDeviceCaps(const Instance& instance) {
    PipelineDeviceCaps caps;
    // The chain runs from props to p13 to push. The driver recognises each struct by its sType,
    // and the braces zero the remaining members, so a struct the driver leaves alone reads as zero
    // limits.
    VkPhysicalDevicePushDescriptorPropertiesKHR push{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR};
    VkPhysicalDeviceVulkan13Properties p13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES};
    p13.pNext = &push;
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &p13;
    Dispatch().vkGetPhysicalDeviceProperties2(instance.GetPhysicalDevice(), &props);
    const VkPhysicalDeviceLimits& limits = props.properties.limits;
    caps.max_push_descriptors = push.maxPushDescriptors;
    caps.max_subgroup_size = p13.maxSubgroupSize;
    // Vulkan booleans are 32-bit integers, and the comparison with VK_TRUE turns them into real
    // bools.
    caps.subgroup_size_control = instance.GetVk13Features().subgroupSizeControl == VK_TRUE;
    caps.pipeline_cache_control =
        instance.GetVk13Features().pipelineCreationCacheControl == VK_TRUE;
    caps.max_storage_buffers_per_stage = limits.maxPerStageDescriptorStorageBuffers;
    caps.max_sampled_images_per_stage = limits.maxPerStageDescriptorSampledImages;
    caps.max_storage_images_per_stage = limits.maxPerStageDescriptorStorageImages;
    caps.max_samplers_per_stage = limits.maxPerStageDescriptorSamplers;
    caps.max_shared_memory = limits.maxComputeSharedMemorySize;
    // Caps the count at 32: a device that reports 64 gives 32, one that reports 28 gives 28. The
    // explicit u32 is needed because the literal is an int and std::min takes one type for both
    // arguments.
    caps.max_vertex_attributes = std::min<u32>(32, limits.maxVertexInputAttributes);
    caps.interface_limits = InterfaceLimitsOf(limits);
    // The sample counts are bit masks, not maxima. A device with 1 and 4 samples reports 1 | 4 =
    // 5, so test a count with a bitwise and.
    caps.color_sample_counts = limits.framebufferColorSampleCounts;
    caps.depth_sample_counts = limits.framebufferDepthSampleCounts;
    caps.stencil_sample_counts = limits.framebufferStencilSampleCounts;
    const VkPhysicalDeviceFeatures& features = instance.GetFeatures();
    caps.tessellation_shader = features.tessellationShader == VK_TRUE;
    caps.geometry_shader = features.geometryShader == VK_TRUE;
    caps.depth_bounds = features.depthBounds == VK_TRUE;
    caps.logic_op = features.logicOp == VK_TRUE;
    const DeviceExtensionFlags& flags = instance.Flags();
    caps.dynamic_vertex_input = flags.vertex_input_dynamic_state;
    caps.dynamic_state_3 = flags.dynamic_state_3;
    // This comes from its own query, so code that wants a dynamic write mask should check this
    // field and not infer it from dynamic_state_3.
    caps.dynamic_color_write_mask = instance.HasDynamicColourWriteMask();
    caps.depth_clip_control = flags.depth_clip_control;
    caps.depth_clip_enable = flags.depth_clip_enable;
    caps.provoking_vertex = flags.provoking_vertex;
    // The two vendor extensions stay in separate fields, and MixedSamples() joins them where the
    // difference does not matter.
    caps.nv_mixed_samples = flags.nv_framebuffer_mixed_samples;
    caps.amd_mixed_samples = flags.amd_mixed_attachment_samples;
    caps.feedback_loop_layout = flags.attachment_feedback_loop_layout;
    caps.feedback_loop_per_draw = flags.attachment_feedback_loop_dynamic_state;
    return caps;
}

Shader::Profile BuildDeviceProfile(const Instance& instance, const PipelineDeviceCaps& caps,
                                   u32 buffer_page_shift) {
    // This chain runs from props to p11 to p12: the 1.1 block supplies the subgroup size and the
    // 1.2 block the float controls.
    VkPhysicalDeviceVulkan12Properties p12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
    VkPhysicalDeviceVulkan11Properties p11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES};
    p11.pNext = &p12;
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &p11;
    Dispatch().vkGetPhysicalDeviceProperties2(instance.GetPhysicalDevice(), &props);
    const VkPhysicalDeviceLimits& limits = props.properties.limits;
    const VkPhysicalDeviceFeatures& features = instance.GetFeatures();
    const VkPhysicalDeviceVulkan12Features& f12 = instance.GetVk12Features();
    const DeviceExtensionFlags& flags = instance.Flags();

    Shader::Profile profile;
    // The SPIR-V version word holds the major number in bits 16 to 23 and the minor in bits 8 to
    // 15, so this is 1.6.
    profile.spirv_version = 0x00010600;
    // This is the device's default subgroup size, not the maximum kept in the caps. A value of 32
    // turns the shared memory barriers on below, 64 leaves them off.
    profile.subgroup_size = p11.subgroupSize;
    // A 64-lane wave split over smaller subgroups no longer runs in lock step.
    profile.needs_shared_memory_barriers = profile.subgroup_size < 64;
    profile.max_shared_memory_size = caps.max_shared_memory;
    profile.max_viewport_width = limits.maxViewportDimensions[0];
    profile.max_viewport_height = limits.maxViewportDimensions[1];
    // The value is a shift, not a size: 14 would mean pages of 16384 bytes.
    profile.bda_page_bits = buffer_page_shift;
    // Both halves are needed, the float type from the 1.2 features and the integer type from the
    // core ones; a device with just one of them gets false.
    profile.supports_native_16bit = f12.shaderFloat16 && features.shaderInt16;
    profile.supports_float64 = features.shaderFloat64 == VK_TRUE;
    // Anything but NONE counts, including the 32-bit-only setting, under which the 16-bit and
    // 64-bit modes must still match each other.
    profile.supports_independent_denorm_modes =
        p12.denormBehaviorIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE;
    profile.supports_independent_rounding_modes =
        p12.roundingModeIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE;
    profile.supports_denorm_preserve_f16 = p12.shaderDenormPreserveFloat16;
    profile.supports_denorm_flush_f16 = p12.shaderDenormFlushToZeroFloat16;
    profile.supports_round_to_zero_f16 = p12.shaderRoundingModeRTZFloat16;
    profile.supports_denorm_flush_f32 = p12.shaderDenormFlushToZeroFloat32;
    profile.supports_round_to_zero_f32 = p12.shaderRoundingModeRTZFloat32;
    profile.supports_denorm_preserve_f64 = p12.shaderDenormPreserveFloat64;
    profile.supports_denorm_flush_f64 = p12.shaderDenormFlushToZeroFloat64;
    profile.supports_round_to_zero_f64 = p12.shaderRoundingModeRTZFloat64;
    profile.supports_signed_zero_inf_nan_preserve_f16 = p12.shaderSignedZeroInfNanPreserveFloat16;
    profile.supports_signed_zero_inf_nan_preserve_f32 = p12.shaderSignedZeroInfNanPreserveFloat32;
    profile.supports_signed_zero_inf_nan_preserve_f64 = p12.shaderSignedZeroInfNanPreserveFloat64;
    profile.supports_image_load_store_lod = flags.image_load_store_lod;
    profile.supports_storage_read_without_format =
        features.shaderStorageImageReadWithoutFormat == VK_TRUE;
    profile.supports_min_lod = features.shaderResourceMinLod == VK_TRUE;
    // The AMD extension brings instructions for the cube face index and face coordinates.
    profile.supports_native_cube_calc = flags.amd_gcn_shader;
    profile.supports_trinary_minmax = flags.amd_shader_trinary_minmax;
    profile.supports_explicit_vertex_parameter = flags.amd_shader_explicit_vertex_parameter;
    profile.supports_fragment_barycentric = flags.fragment_shader_barycentric;
    profile.supports_stencil_export = flags.shader_stencil_export;
    profile.supports_shader_clock = flags.shader_clock;
    profile.supports_workgroup_explicit_layout = flags.workgroup_memory_explicit_layout;
    // Buffer and shared memory 64-bit atomics are separate features, so one can be present without
    // the other.
    profile.supports_buffer_int64_atomics = f12.shaderBufferInt64Atomics == VK_TRUE;
    profile.supports_shared_int64_atomics = f12.shaderSharedInt64Atomics == VK_TRUE;
    // The float atomics need the extension's features, which the device does not enable yet:
    // the integer path serves.
    profile.supports_buffer_fp32_atomic_min_max = false;
    profile.supports_image_fp32_atomic_min_max = false;
    // With an alignment of 4 or less, a dword-aligned address can be bound as it is. With 16, a
    // buffer at 0x104 has to be bound at 0x100 and the remaining 4 bytes carried separately.
    profile.needs_buffer_offsets = limits.minStorageBufferOffsetAlignment > 4;
    return profile;
}

} // namespace Render::Vk
