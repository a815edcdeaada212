// FSR 1 as two passes over pushed descriptors and 80-byte push constants: in binary16 two
// compute dispatches; in single precision EASU a full-screen triangle into its image or the
// frame, and RCAS a dispatch into its own image or a triangle into the frame.

#include "render/vulkan/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>
#include <fmt/format.h>
#include "common/assert.h"
#include "render/vulkan/host_passes/color_barrier.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_simple_pipeline.h"
#include "shaders/fsr_shaders.h"
#include "shaders/post_processing_shaders.h"

namespace Render::Vk {

namespace Fsr {

namespace {
// Constants are an array of u32 words, so floats are stored as their bit patterns and not
// converted to integers.
u32 Bits(float f) {
    return std::bit_cast<u32>(f);
}
} // namespace

// Fills 20 words, five groups of four. Words 0-3 map an output pixel to an input position by scale
// and offset: from 1280 to 1920 wide the scale is 0.667 and the offset 0.5 * 0.667 - 0.5 = -0.167,
// so pixel centres line up. Words 4-13 are steps of one, two or four input texels in normalized
// coordinates. Word 16 is the square flag, the same slot that RcasConstants uses. No size may be
// 0, as each is divided by or gives a useless scale.
Constants EasuConstants(u32 in_w, u32 in_h, u32 out_w, u32 out_h, bool square) {
    const float iw = static_cast<float>(in_w);
    const float ih = static_cast<float>(in_h);
    const float ow = static_cast<float>(out_w);
    const float oh = static_cast<float>(out_h);
    return {Bits(iw / ow),
            Bits(ih / oh),
            Bits(0.5f * iw / ow - 0.5f),
            Bits(0.5f * ih / oh - 0.5f),
            Bits(1.0f / iw),
            Bits(1.0f / ih),
            Bits(1.0f / iw),
            Bits(-1.0f / ih),
            Bits(-1.0f / iw),
            Bits(2.0f / ih),
            Bits(1.0f / iw),
            Bits(2.0f / ih),
            Bits(0.0f),
            Bits(4.0f / ih),
            0,
            0,
            square ? 1u : 0u,
            0,
            0,
            0};
}

// Converts to binary16 by cutting off the low mantissa bits, not by rounding. The exponent picks a
// base and a shift, and the shifted mantissa is added to the base. For 0.75 the exponent is 126
// and the mantissa 0x400000, so the base is 14 * 1024 = 0x3800, the shifted mantissa 0x200 and the
// result 0x3A00.
u16 HalfFromFloat(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 top = bits >> 23; // sign and exponent
    const u32 e = top & 0xFF;
    u32 base;
    u32 shift;
    // Below 2^-24, the smallest binary16 subnormal, the result is a zero: a shift of 24 clears all
    // 23 mantissa bits.
    if (e < 103) {
        base = 0;
        shift = 24;
    } else if (e < 113) {
        // Binary16 subnormals have no implicit leading one, so it is placed in the base
        // explicitly. For 2^-15 the exponent is 112, which gives 0x0400 >> 1 = 0x0200.
        base = 0x0400 >> (113 - e);
        shift = 126 - e;
    } else if (e < 143) {
        // Moves the exponent bias from 127 to 15 and puts the exponent above the ten mantissa
        // bits: 1.0 has exponent 127, so 15 * 1024 = 0x3C00.
        base = (e - 112) * 1024;
        shift = 13;
    } else {
        // From 65536 upward the result stays at 65504, the largest finite value. Infinity and NaN
        // end here too, so neither reaches the output.
        base = 0x7BFF;
        shift = 24;
    }
    if (top & 0x100) {
        base += 0x8000;
    }
    return static_cast<u16>(base + ((bits & 0x7FFFFF) >> shift));
}

// Attenuation counts in halvings: 0 gives a sharpness of 1.0, 1 gives 0.5 and 2 gives 0.25, so a
// larger value sharpens less.
Constants RcasConstants(float attenuation, bool square) {
    const float sharpness = std::exp2(-attenuation);
    const u32 half = HalfFromFloat(sharpness);
    Constants c{};
    c[0] = Bits(sharpness);
    // The binary16 value is repeated in both halves of the word: a sharpness of 0.5 gives
    // 0x38003800.
    c[1] = half | (half << 16);
    c[16] = square ? 1u : 0u;
    return c;
}

// One group for each 16x16 block of output, rounded up so that the edges are covered: 1920x1080
// needs 120 by 68 groups. The divisor has to match the block of pixels that one group of the
// shaders writes.
std::array<u32, 3> Groups(u32 out_w, u32 out_h) {
    return {(out_w + 15) / 16, (out_h + 15) / 16, 1};
}

} // namespace Fsr

// A null device means that Create never ran and there is nothing to free. The image sets are
// destroyed at once and not deferred, so the GPU must be done with them before this runs.
FsrPass::~FsrPass() {
    if (!device) {
        return;
    }
    for (auto& set : sets) {
        Release(set, false);
    }
    auto& d = Vk::Dispatch();
    // Which pipelines exist depends on the precision and the frame format. Vulkan ignores a null
    // handle here, so those that were not made need no check.
    d.vkDestroyPipeline(device, easu, nullptr);
    d.vkDestroyPipeline(device, rcas, nullptr);
    d.vkDestroyPipeline(device, easu_draw, nullptr);
    d.vkDestroyPipeline(device, frame_easu, nullptr);
    d.vkDestroyPipeline(device, frame_rcas, nullptr);
    d.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    d.vkDestroySampler(device, sampler, nullptr);
}

// Makes what does not depend on the output size; the images wait for NextSet. It must run once for
// each object and before any recording, as it overwrites handles without destroying earlier ones.
void FsrPass::Create(VkDevice device_, MemoryAllocator& allocator_, Scheduler& scheduler_,
                     u32 image_count, bool half_, bool host_markers_, VkFormat frame_format_) {
    device = device_;
    half = half_;
    allocator = &allocator_;
    scheduler = &scheduler_;
    host_markers = host_markers_;
    auto& d = Vk::Dispatch();
    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.maxAnisotropy = 1.0f;
    sampler_info.compareOp = VK_COMPARE_OP_NEVER;
    sampler_info.minLod = -1000.0f;
    sampler_info.maxLod = 1000.0f;
    Check(d.vkCreateSampler(device, &sampler_info, nullptr, &sampler),
          "Failed to create upscaling sampler");
    // RCAS drawing a frame reads the input and the sampler in a fragment shader.
    constexpr VkShaderStageFlags Stages =
        VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // The sampler is fixed in the layout as an immutable one, so it has to be created first and
    // outlive the layout. Only compute shaders see the storage image, which is why Draw leaves
    // binding 1 out.
    const VkDescriptorSetLayoutBinding bindings[3] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, Stages, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_SAMPLER, 1, Stages, &sampler},
    };
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 3;
    set_info.pBindings = bindings;
    Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
          "Failed to create fsr descriptor set layout");
    // One range serves both stages, so each vkCmdPushConstants call on this layout has to name
    // both, even when only one of them runs.
    const VkPushConstantRange push{Stages, 0, sizeof(Fsr::Constants)};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout),
          "Failed to create fsp pipeline layout");
    SetObjectName(device, VK_OBJECT_TYPE_PIPELINE_LAYOUT, reinterpret_cast<u64>(pipeline_layout),
                  "fsr pipeline layout");
    const auto make = [&](std::span<const u32> code, const char* module_name,
                          const char* pipeline_name, const char* what) {
        const VkShaderModule module = CompileSPV(code, device);
        ASSERT_MSG(module, "");
        SetObjectName(device, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(module),
                      module_name);
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                      VK_SHADER_STAGE_COMPUTE_BIT, module, "main", nullptr};
        info.layout = pipeline_layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        Check(d.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
              what);
        SetObjectName(device, VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<u64>(pipeline),
                      pipeline_name);
        // A module is needed only while its pipeline is being made, so it can go right away.
        d.vkDestroyShaderModule(device, module, nullptr);
        return pipeline;
    };
    // EASU in single precision is drawn (below).
    if (half) {
        easu = make(Shaders::FsrEasuHalfCompSpv, "fsr.comp [EASU]", "fsr easu pipeline",
                    "Failed to create fsp easu compute pipelines");
    }
    // Made in both precisions, because Render runs RCAS as a dispatch either way.
    rcas = make(half ? std::span<const u32>{Shaders::FsrRcasHalfCompSpv}
                     : std::span<const u32>{Shaders::FsrRcasCompSpv},
                "fsr.comp [RCAS]", "fsr rcas pipeline",
                "Failed to create fsp rcas compute pipelines");
    if (!half) {
        // In single precision EASU is drawn (see fsr_easu_draw.frag), and either pass can draw
        // a frame.
        const VkShaderModule vert = CompileSPV(Shaders::FsTriVertSpv, device);
        ASSERT_MSG(vert, "The full-screen triangle's shader could not be made");
        const auto draw = [&](std::span<const u32> code, VkFormat format, const char* name) {
            const VkShaderModule frag = CompileSPV(code, device);
            ASSERT_MSG(frag, "");
            const VkPipelineColorBlendAttachmentState blend = WriteBlend();
            const VkPipeline pipeline = CreateSimplePipeline(
                device, FullScreenTriangleDesc(vert, frag, blend, format, pipeline_layout),
                "Failed to create fsr draw pipeline");
            SetObjectName(device, VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<u64>(pipeline), name);
            d.vkDestroyShaderModule(device, frag, nullptr);
            return pipeline;
        };
        // The format must equal that of the images in MakeImages, as this pipeline draws into
        // either of the two.
        easu_draw = draw(Shaders::FsrEasuDrawFragSpv, VK_FORMAT_R16G16B16A16_SFLOAT,
                         "fsr easu draw pipeline");
        // A frame is drawn through its UNORM view, which stores the encoded picture as it is.
        if (PostProcessing::SrgbTwin(frame_format_) != VK_FORMAT_UNDEFINED) {
            // Both frame pipelines are made together or not at all, so RenderFrame can test
            // frame_rcas alone. With half precision or a format that has no sRGB twin they are not
            // made.
            frame_format = frame_format_;
            frame_easu = draw(Shaders::FsrEasuDrawFragSpv, frame_format, "fsr frame easu pipeline");
            frame_rcas =
                draw(Shaders::FsrRcasFrameFragSpv, frame_format, "fsr frame rcas pipeline");
        }
        d.vkDestroyShaderModule(device, vert, nullptr);
    }
    // With a count of 0 the list stays empty and Render hands its input back unchanged.
    sets.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        sets[i].id = static_cast<u8>(i);
    }
}

// Frees both images of a set and clears its handles, so a second call does nothing. The output
// stands for the whole set in the check, because MakeImages creates the two images together.
void FsrPass::Release(ImageSet& set, bool deferred) {
    if (!set.output) {
        return;
    }
    // An earlier frame may still read these: with `deferred` they go once the GPU is past
    // what is recorded now.
    auto destroy = [device = device, allocator = allocator, set] {
        auto& d = Vk::Dispatch();
        d.vkDestroyImageView(device, set.intermediary_view, nullptr);
        d.vkDestroyImageView(device, set.output_view, nullptr);
        allocator->DestroyImage(set.intermediary, set.intermediary_memory);
        allocator->DestroyImage(set.output, set.output_memory);
    };
    if (deferred) {
        scheduler->DeferDelete(std::move(destroy));
    } else {
        destroy();
    }
    set.intermediary = set.output = VK_NULL_HANDLE;
    set.intermediary_view = set.output_view = VK_NULL_HANDLE;
    set.intermediary_memory = set.output_memory = nullptr;
}

// Uses out_width and out_height, which NextSet updates first. The set must already be released,
// since its handles are overwritten here.
void FsrPass::MakeImages(ImageSet& set) {
    auto& d = Vk::Dispatch();
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    info.extent = {out_width, out_height, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Storage is for the compute passes and colour attachment for the drawn EASU; sampling is for
    // whatever reads the result next.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // Sized by the window: memory of their own, which goes with them at the next size.
    const Vk::AllocationCreateInfo own{.dedicated = true};
    Check(allocator->CreateImage(info, own, &set.intermediary, &set.intermediary_memory),
          "Failed to create fsr intermediary image");
    SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(set.intermediary),
                  fmt::format("FSR Intermediary Image #{}", set.id));
    // The same description is used again with one more usage: the output can also be the source of
    // a copy. Size and format stay equal, so one view description below fits both.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                 VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    Check(allocator->CreateImage(info, own, &set.output, &set.output_memory),
          "Failed to create fsr output image");
    SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(set.output),
                  fmt::format("FSR Output Image #{}", set.id));
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = info.format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    view.image = set.intermediary;
    Check(d.vkCreateImageView(device, &view, nullptr, &set.intermediary_view),
          "Failed to create fsr intermediary image view");
    view.image = set.output;
    Check(d.vkCreateImageView(device, &view, nullptr, &set.output_view),
          "Failed to create fsr output image view");
    SetObjectName(device, VK_OBJECT_TYPE_IMAGE_VIEW, reinterpret_cast<u64>(set.intermediary_view),
                  fmt::format("FSR Intermediary ImageView #{}", set.id));
    SetObjectName(device, VK_OBJECT_TYPE_IMAGE_VIEW, reinterpret_cast<u64>(set.output_view),
                  fmt::format("FSR Output ImageView #{}", set.id));
}

namespace {

constexpr auto* ImageBarrier = &ColorImageBarrier;

// Records all the barriers as one dependency. The span is read during the call, so it may refer to
// a local array.
void Barriers(VkCommandBuffer cmd, std::span<const VkImageMemoryBarrier2> barriers) {
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
    dep.pImageMemoryBarriers = barriers.data();
    Vk::Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
}

} // namespace

// The caller must already have moved the input to the shader read-only layout and the output to
// the general layout, as the descriptors below claim. Inside this class the plain name means this
// method, so the Vulkan function table is reached as Vk::Dispatch().
void FsrPass::Dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView input,
                       VkImageView output, const Fsr::Constants& constants,
                       std::array<u32, 3> groups) {
    auto& d = Vk::Dispatch();
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    const VkDescriptorImageInfo in_info{VK_NULL_HANDLE, input,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo out_info{VK_NULL_HANDLE, output, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo sampler_info{sampler, VK_NULL_HANDLE,
                                             VK_IMAGE_LAYOUT_UNDEFINED};
    VkWriteDescriptorSet writes[3]{};
    // Array index and binding number are the same here, in the order of the layout made in Create.
    for (u32 i = 0; i < 3; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
    }
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[0].pImageInfo = &in_info;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[1].pImageInfo = &out_info;
    writes[2].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    writes[2].pImageInfo = &sampler_info;
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 3,
                                writes);
    d.vkCmdPushConstants(cmd, pipeline_layout,
                         VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         sizeof(constants), constants.data());
    d.vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
}

// Hands out the sets in a ring, so consecutive frames write different images. The list must not be
// empty, or the index and the modulo fail; both callers check this first.
FsrPass::ImageSet& FsrPass::NextSet(u32 out_w, u32 out_h) {
    if (out_w != out_width || out_h != out_height) {
        out_width = out_w;
        out_height = out_h;
        // A new size only marks the sets. Each is rebuilt when its turn comes: with three sets and
        // current at 1, set 1 is rebuilt now, set 2 at the next call and set 0 after that.
        for (auto& set : sets) {
            set.needs_recreate = true;
        }
    }
    ImageSet& set = sets[current];
    current = (current + 1) % static_cast<u32>(sets.size());
    if (set.needs_recreate) {
        set.needs_recreate = false;
        // Deferred, because commands recorded for an earlier frame may still use the old images.
        Release(set, true);
        MakeImages(set);
    }
    return set;
}

// The graphics counterpart of Dispatch: it covers the whole target with one triangle. The pipeline
// must have been made for the target's format, and the target must already be in the colour
// attachment layout.
void FsrPass::Draw(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView input, VkImageView target,
                   u32 width, u32 height, const Fsr::Constants& constants) {
    auto& d = Vk::Dispatch();
    const VkRect2D area{{0, 0}, {width, height}};
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height),
                              0.0f, 1.0f};
    d.vkCmdSetViewport(cmd, 0, 1, &viewport);
    d.vkCmdSetScissor(cmd, 0, 1, &area);
    const VkDescriptorImageInfo in_info{VK_NULL_HANDLE, input,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo sampler_info{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    VkWriteDescriptorSet writes[2]{};
    for (VkWriteDescriptorSet& write : writes) {
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.descriptorCount = 1;
    }
    // The bindings are 0 and 2, with no write for the storage image, because the triangle writes
    // through the colour attachment.
    writes[0].dstBinding = 0;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[0].pImageInfo = &in_info;
    writes[1].dstBinding = 2;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    writes[1].pImageInfo = &sampler_info;
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 2,
                                writes);
    d.vkCmdPushConstants(cmd, pipeline_layout,
                         VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         sizeof(constants), constants.data());
    DrawFullScreenTriangle(cmd, target, area);
}

// Runs EASU into one image and leaves that image readable by shaders at next_stage. The drawn and
// the dispatched path differ only in how they write, so a caller need not know which ran. The
// input must already be in the shader read-only layout.
void FsrPass::RecordEasu(VkCommandBuffer cmd, VkImageView input, u32 in_w, u32 in_h, u32 out_w,
                         u32 out_h, VkImage target_image, VkImageView target_view, bool square,
                         VkPipelineStageFlags2 next_stage) {
    // The target's readers before (RCAS, the post-processing pass) only read it.
    constexpr VkPipelineStageFlags2 Readers =
        VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    const Fsr::Constants constants = Fsr::EasuConstants(in_w, in_h, out_w, out_h, square);
    if (easu_draw) {
        // Earlier use only read the target, so waiting for those stages is enough and no write has
        // to be made visible. The undefined old layout discards the contents, which is fine as
        // every pixel is written again.
        const VkImageMemoryBarrier2 start[] = {ImageBarrier(
            target_image, Readers, VK_ACCESS_2_NONE,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
            VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL)};
        Barriers(cmd, start);
        Draw(cmd, easu_draw, input, target_view, out_w, out_h, constants);
        const VkImageMemoryBarrier2 done[] = {ImageBarrier(
            target_image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, next_stage, VK_ACCESS_2_SHADER_READ_BIT,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)};
        Barriers(cmd, done);
        return;
    }
    const VkImageMemoryBarrier2 start[] = {ImageBarrier(
        target_image, Readers, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
        VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL)};
    Barriers(cmd, start);
    Dispatch(cmd, easu, input, target_view, constants, Fsr::Groups(out_w, out_h));
    const VkImageMemoryBarrier2 done[] = {
        ImageBarrier(target_image, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, next_stage, VK_ACCESS_2_SHADER_READ_BIT,
                     VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)};
    Barriers(cmd, done);
}

VkImageView FsrPass::Render(VkCommandBuffer cmd, VkImageView input, u32 in_w, u32 in_h, u32 out_w,
                            u32 out_h, FsrSettings settings, bool hdr) {
    // When FSR does not run, the caller gets its own input view back and last_output keeps its
    // earlier value; ran tells the two cases apart.
    ran = Fsr::Runs(settings.enable, in_w, in_h, out_w, out_h) && !sets.empty();
    if (!ran) {
        return input;
    }
    ImageSet& set = NextSet(out_w, out_h);
    auto& d = Vk::Dispatch();
    // The entry point can be null when the debug extension is not loaded, so it is tested as well
    // as the setting. The matching end call uses the same setting, and nothing returns in between.
    if (host_markers && d.vkCmdBeginDebugUtilsLabelEXT) {
        const VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr,
                                         "Host/FSR", {0.0f, 0.0f, 0.0f, 0.0f}};
        d.vkCmdBeginDebugUtilsLabelEXT(cmd, &label);
    }
    if (settings.use_rcas) {
        // The square flag goes to the last pass only: EASU gets false here and RCAS gets hdr,
        // while EASU alone gets hdr in the other branch. Setting it in both would apply it twice.
        RecordEasu(cmd, input, in_w, in_h, out_w, out_h, set.intermediary, set.intermediary_view,
                   false, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
        // RecordEasu moves only its own target, so the output that RCAS writes needs its own
        // barrier to the general layout.
        const VkImageMemoryBarrier2 start[] = {ImageBarrier(
            set.output,
            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
            VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
            VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_GENERAL)};
        Barriers(cmd, start);
        Dispatch(cmd, rcas, set.intermediary_view, set.output_view,
                 Fsr::RcasConstants(settings.rcas_attenuation, hdr), Fsr::Groups(out_w, out_h));
        // The later reader's stage is not known here, so the output is made visible to shader
        // reads in all later commands.
        const VkImageMemoryBarrier2 done[] = {
            ImageBarrier(set.output, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)};
        Barriers(cmd, done);
    } else {
        // Without RCAS the result goes straight to the output image, so either branch leaves it in
        // the same image and layout.
        RecordEasu(cmd, input, in_w, in_h, out_w, out_h, set.output, set.output_view, hdr,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    }
    if (host_markers && d.vkCmdEndDebugUtilsLabelEXT) {
        d.vkCmdEndDebugUtilsLabelEXT(cmd);
    }
    last_output = set.output;
    return set.output_view;
}

// Draws the upscaled picture straight into the frame instead of an image of its own. It does not
// ask Fsr::Runs, so the caller decides whether upscaling applies. The target must arrive in the
// colour attachment layout, because no barrier here puts it there.
void FsrPass::RenderFrame(VkCommandBuffer cmd, VkImageView input, u32 in_w, u32 in_h,
                          const PostProcessingPass::Target& target, FsrSettings settings) {
    ASSERT_MSG(frame_rcas && target.view && !sets.empty(), "FSR 1 cannot draw this frame");
    ran = true;
    auto& d = Vk::Dispatch();
    if (host_markers && d.vkCmdBeginDebugUtilsLabelEXT) {
        const VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT,
                                         nullptr,
                                         "Host/FSR frame",
                                         {0.0f, 0.0f, 0.0f, 0.0f}};
        d.vkCmdBeginDebugUtilsLabelEXT(cmd, &label);
    }
    if (settings.use_rcas) {
        // Only the intermediary of this set is used. The branch without RCAS takes no set at all,
        // so the ring does not advance there.
        ImageSet& set = NextSet(target.width, target.height);
        // RCAS is drawn in this path, so the intermediary must be ready for the fragment stage and
        // not for compute as in Render.
        RecordEasu(cmd, input, in_w, in_h, target.width, target.height, set.intermediary,
                   set.intermediary_view, false, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT);
        Draw(cmd, frame_rcas, set.intermediary_view, target.view, target.width, target.height,
             Fsr::RcasConstants(settings.rcas_attenuation, false));
    } else {
        Draw(cmd, frame_easu, input, target.view, target.width, target.height,
             Fsr::EasuConstants(in_w, in_h, target.width, target.height, false));
    }
    // The frame leaves in the general layout, unlike the images from Render, with its contents
    // visible to fragment shader reads.
    const VkImageMemoryBarrier2 done[] = {
        ImageBarrier(target.image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL)};
    Barriers(cmd, done);
    if (host_markers && d.vkCmdEndDebugUtilsLabelEXT) {
        d.vkCmdEndDebugUtilsLabelEXT(cmd);
    }
    last_output = target.image;
}

} // namespace Render::Vk
