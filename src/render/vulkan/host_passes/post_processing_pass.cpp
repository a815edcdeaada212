// The post-processing pass: one draw of a full-screen triangle with the source pushed as a
// descriptor and the settings as push constants, so a frame allocates nothing.

#include "render/vulkan/host_passes/post_processing_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <utility>
#include "common/assert.h"
#include "common/env_switch.h"
#include "render/vulkan/host_passes/color_barrier.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_simple_pipeline.h"
#include "shaders/post_processing_shaders.h"

namespace Render::Vk {

namespace PostProcessing {

// An empty optional compares unequal to a string, so an unset switch falls through to 0 without a
// separate check. The result is never negative, which matters to Complete: storing it ends the
// "not read yet" state of -1.
s32 GradingModeFromText(std::optional<std::string_view> text) {
    if (text == "vivid") {
        return 1;
    }
    if (text == "cinematic") {
        return 2;
    }
    return 0;
}

// The level is later used by ApplyLook as an index into its table of strengths, so "medium"
// becomes 2 and then 0.55.
s32 SharpeningLevelFromText(std::optional<std::string_view> text) {
    if (text == "low") {
        return 1;
    }
    if (text == "medium") {
        return 2;
    }
    if (text == "high") {
        return 3;
    }
    return 0;
}

// Values are assigned rather than accumulated, so applying the same look twice gives the same
// block. RenderOrCopy relies on this when it hands settings it has already completed to Render. A
// grading mode other than 1 or 2 leaves the grading members as the caller passed them, while the
// sharpening strength is overwritten in every case.
void ApplyLook(PostProcessingSettings& s, s32 grading_mode, s32 sharpening_level) {
    if (grading_mode == 1) {
        s.saturation = 1.12f;
        s.vibrance = 0.30f;
        s.contrast = 0.15f;
    } else if (grading_mode == 2) {
        s.saturation = 1.04f;
        s.vibrance = 0.12f;
        s.contrast = 0.25f;
        s.split_tone = 1.0f;
    }
    static constexpr float Strengths[4] = {0.0f, 0.30f, 0.55f, 0.80f};
    // The clamp keeps an out-of-range level inside the four-entry table: 7 reads entry 3 and gives
    // 0.80, -1 reads entry 0 and gives 0.
    s.sharpen = Strengths[std::clamp(sharpening_level, 0, 3)];
}

float ClampGamma(float gamma) {
    // This has to come before the clamp, because std::clamp hands a NaN back unchanged. An
    // infinity also becomes 1.0 here rather than the nearer limit.
    if (!std::isfinite(gamma)) {
        return 1.0f;
    }
    return std::clamp(gamma, 0.1f, 2.0f);
}

// Both the format pair and the settings must qualify. The channel order is part of the pair: a
// B8G8R8A8 source with an R8G8B8A8 target is refused, since copying the bytes would swap red and
// blue.
bool KeepsBytes(const PostProcessingSettings& s, VkFormat view_format, VkFormat target_format) {
    // The pairs whose sRGB decode the shader's encode undoes, one byte a channel in one order.
    static constexpr std::pair<VkFormat, VkFormat> SameBytes[] = {
        {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM},
        {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM},
        {VK_FORMAT_A8B8G8R8_SRGB_PACK32, VK_FORMAT_A8B8G8R8_UNORM_PACK32},
    };
    const bool known = std::find(std::begin(SameBytes), std::end(SameBytes),
                                 std::pair{view_format, target_format}) != std::end(SameBytes);
    // Exact float comparison works here because the neutral values are the struct's defaults, or
    // are assigned as the same constants, and are not computed. The smallest departure, such as a
    // gamma of 1.01, has to lead to a draw.
    return known && s.hdr == 0 && s.srgb_input == 0 && s.gamma == 1.0f && s.sharpen <= 0.0f &&
           s.saturation == 1.0f && s.vibrance == 0.0f && s.contrast == 0.0f &&
           s.split_tone == 0.0f;
}

// Formats are not considered here. Render separately checks that it has a pipeline and a target
// view that can make use of the answer.
bool DrawsPlain(const PostProcessingSettings& s) {
    return s.hdr == 0 && s.srgb_input == 0 && s.gamma == 1.0f && s.sharpen <= 0.0f &&
           s.saturation == 1.0f && s.vibrance == 0.0f && s.contrast == 0.0f &&
           s.split_tone == 0.0f;
}

namespace {
/// The 8-bit formats that have both a UNORM and an sRGB form, as (UNORM, sRGB).
constexpr std::array<std::pair<VkFormat, VkFormat>, 3> EncodedTwins{{
    {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
    {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
    {VK_FORMAT_A8B8G8R8_UNORM_PACK32, VK_FORMAT_A8B8G8R8_SRGB_PACK32},
}};
} // namespace

// An sRGB format passed in is not found either, since only the UNORM half of each pair is
// compared. Create takes UNDEFINED to mean that no plain pipeline is to be built.
VkFormat SrgbTwin(VkFormat unorm) {
    for (const auto& [plain, srgb] : EncodedTwins) {
        if (plain == unorm) {
            return srgb;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

VkFormat UnormTwin(VkFormat srgb) {
    for (const auto& [plain, encoded] : EncodedTwins) {
        if (encoded == srgb) {
            return plain;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

} // namespace PostProcessing

PostProcessingPass::~PostProcessingPass() {
    Destroy();
}

// A null device marks a pass that holds nothing, so this can run before the first Create and again
// after an earlier Destroy. The GPU must have finished with the pass's objects by the time it is
// called, as Vulkan requires for destroying them.
void PostProcessingPass::Destroy() {
    if (!device) {
        return;
    }
    auto& d = Dispatch();
    d.vkDestroyPipeline(device, pipeline, nullptr);
    d.vkDestroyPipeline(device, plain_pipeline, nullptr);
    // Create assigns this handle only when the colour format has an sRGB twin, and Render tests
    // it. Without the reset, building the pass again for a format with no twin would leave Render
    // choosing a destroyed pipeline.
    plain_pipeline = VK_NULL_HANDLE;
    d.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    d.vkDestroySampler(device, sampler, nullptr);
    device = VK_NULL_HANDLE;
}

// Calling this again, for instance for a new target format, first releases the earlier objects.
// The pipelines are tied to the colour format given here, so the targets passed to Render need
// views that match it.
void PostProcessingPass::Create(VkDevice device_, VkFormat color_format, bool host_markers_) {
    Destroy();
    device = device_;
    host_markers = host_markers_;
    auto& d = Dispatch();
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                               VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // This flag is what allows Render to write the descriptor straight into the command buffer
    // with vkCmdPushDescriptorSetKHR, with no pool or allocated set.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
          "Failed to create pp descriptor set layout");

    const VkShaderModule vert = CompileSPV(Shaders::FsTriVertSpv, device);
    const VkShaderModule frag = CompileSPV(Shaders::PostProcessFragSpv, device);
    ASSERT_MSG(vert && frag, "The post-processing shaders could not be made");
    SetObjectName(device, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(vert),
                  "fs_tri.vert");
    SetObjectName(device, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(frag),
                  "post_process.frag");

    // The stage, offset and size here must agree with the vkCmdPushConstants call in Render, which
    // sends the whole settings block to the fragment stage.
    const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                   sizeof(PostProcessingSettings)};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout),
          "Failed to create pp pipeline layout");

    const VkPipelineColorBlendAttachmentState blend = WriteBlend();
    SimplePipelineDesc desc =
        FullScreenTriangleDesc(vert, frag, blend, color_format, pipeline_layout);
    // This pipeline has to be made before the block below, which changes the same description for
    // the plain variant.
    pipeline = CreateSimplePipeline(device, desc, "Failed to create post process pipeline");
    if (const VkFormat twin = PostProcessing::SrgbTwin(color_format);
        twin != VK_FORMAT_UNDEFINED) {
        const VkBool32 plain = VK_TRUE;
        // Specialization constant 0 is set to true for the plain variant, so both pipelines share
        // one fragment shader module and differ in this constant and in the colour format.
        const VkSpecializationMapEntry entry{0, 0, sizeof(plain)};
        const VkSpecializationInfo specialization{1, &entry, sizeof(plain), &plain};
        // The description only points at this local data, as it does at the twin format below, so
        // the pipeline must be created before the block ends.
        desc.fragment_specialization = &specialization;
        desc.color_formats = std::span{&twin, 1};
        plain_pipeline =
            CreateSimplePipeline(device, desc, "Failed to create post process pipeline");
    }
    // Vulkan needs shader modules only while pipelines are being created, so they can go once both
    // variants exist.
    d.vkDestroyShaderModule(device, vert, nullptr);
    d.vkDestroyShaderModule(device, frag, nullptr);

    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Linear filtering matters when source and target differ in size, a case RenderOrCopy always
    // sends to the draw.
    sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping stops filtering at the picture's border from blending in texels of the opposite
    // edge.
    sampler_info.addressModeU = sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    sampler_info.maxAnisotropy = 1.0f;
    Check(d.vkCreateSampler(device, &sampler_info, nullptr, &sampler),
          "Failed to create pp sampler");
}

// The look is read from the environment on first use and kept in the two globals, so later calls
// see either that value or one stored there since. Relaxed ordering is enough because each global
// is a number on its own and publishes no other data.
PostProcessingSettings PostProcessingPass::Complete(PostProcessingSettings settings) {
    if (g_color_grading_mode.load(std::memory_order_relaxed) < 0) {
        g_color_grading_mode.store(
            PostProcessing::GradingModeFromText(Common::GetEnvSwitch("VANTOR_COLOR_GRADING")),
            std::memory_order_relaxed);
    }
    if (g_sharpening_level.load(std::memory_order_relaxed) < 0) {
        g_sharpening_level.store(
            PostProcessing::SharpeningLevelFromText(Common::GetEnvSwitch("VANTOR_SHARPENING")),
            std::memory_order_relaxed);
    }
    PostProcessing::ApplyLook(settings, g_color_grading_mode.load(std::memory_order_relaxed),
                              g_sharpening_level.load(std::memory_order_relaxed));
    settings.gamma = PostProcessing::ClampGamma(settings.gamma);
    return settings;
}

// Completing first means the answer reflects what would be drawn, not what was passed in: an
// infinite gamma counts as 1.0, and a chosen grading makes the result false even for default
// settings.
bool PostProcessingPass::DrawsPlain(PostProcessingSettings settings) {
    return PostProcessing::DrawsPlain(Complete(settings));
}

bool PostProcessingPass::RenderOrCopy(VkCommandBuffer cmd, const CopySource& source,
                                      const Target& target, PostProcessingSettings settings) {
    // KeepsBytes expects the look to be applied already, so completion has to come before the
    // test.
    settings = Complete(settings);
    // An image copy cannot scale, so the sizes must match exactly. A null image marks a source
    // that can only be sampled, and a target format of UNDEFINED matches no pair in KeepsBytes, so
    // both end in a draw.
    if (source.image == VK_NULL_HANDLE || source.width != target.width ||
        source.height != target.height ||
        !PostProcessing::KeepsBytes(settings, source.view_format, target.format)) {
        Render(cmd, source.view, target, settings);
        return false;
    }
    auto& d = Dispatch();
    // The entry point is null when the debug utils extension is not loaded, hence the test beside
    // the flag. The matching end call repeats the same kind of test.
    if (host_markers && d.vkCmdBeginDebugUtilsLabelEXT) {
        const VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr,
                                         "Host/Post processing copy", {0.0f, 0.0f, 0.0f, 0.0f}};
        d.vkCmdBeginDebugUtilsLabelEXT(cmd, &label);
    }
    constexpr auto* barrier = &ColorImageBarrier;
    const auto run = [&d, cmd](std::initializer_list<VkImageMemoryBarrier2> barriers) {
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
        dependency.pImageMemoryBarriers = barriers.begin();
        d.vkCmdPipelineBarrier2(cmd, &dependency);
    };
    // The source's readers before (FSR, the pass) only read it; the target's earlier contents
    // go, as the pass's clear would drop them.
    run({barrier(source.image, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL),
         barrier(target.image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)});
    VkImageCopy region{};
    // First mip level and first array layer on both sides; the offsets stay zero from the
    // initialisation above.
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {target.width, target.height, 1};
    // A copy moves raw texel data without sRGB conversion, which is why an sRGB source and a UNORM
    // target can hold identical bytes afterwards.
    d.vkCmdCopyImage(cmd, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The source back for its sampling readers, the target as the pass leaves it.
    run({barrier(source.image, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_NONE,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
         barrier(target.image, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL)});
    if (host_markers && d.vkCmdEndDebugUtilsLabelEXT) {
        d.vkCmdEndDebugUtilsLabelEXT(cmd);
    }
    return true;
}

void PostProcessingPass::Render(VkCommandBuffer cmd, VkImageView source, const Target& target,
                                PostProcessingSettings settings) {
    settings = Complete(settings);

    auto& d = Dispatch();
    if (host_markers && d.vkCmdBeginDebugUtilsLabelEXT) {
        const VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr,
                                         "Host/Post processing", {0.0f, 0.0f, 0.0f, 0.0f}};
        d.vkCmdBeginDebugUtilsLabelEXT(cmd, &label);
    }
    // The plain picture is a sample stored through the target's sRGB view, which encodes it.
    const bool plain =
        plain_pipeline && target.srgb_view && PostProcessing::DrawsPlain(settings);
    // The choice made here and the attachment view chosen below must agree, because a pipeline's
    // colour format has to match the view it renders to.
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, plain ? plain_pipeline : pipeline);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(target.width),
                              static_cast<float>(target.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {target.width, target.height}};
    d.vkCmdSetViewport(cmd, 0, 1, &viewport);
    d.vkCmdSetScissor(cmd, 0, 1, &scissor);
    const VkDescriptorImageInfo image{sampler, source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    // Pushed into set 0 of the layout that both pipelines share, so this call does not depend on
    // which one was bound.
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1,
                                &write);
    d.vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(settings),
                         &settings);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = plain ? target.srgb_view : target.view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The old contents are never loaded: the target is cleared and the triangle then covers all of
    // it.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = scissor;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    d.vkCmdBeginRendering(cmd, &rendering);
    d.vkCmdDraw(cmd, 3, 1, 0, 0);
    d.vkCmdEndRendering(cmd);

    // Makes the colour writes visible to fragment shaders that sample the image next, and leaves
    // it in the same general layout as the copy path, so callers need not care which path ran.
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = target.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    d.vkCmdPipelineBarrier2(cmd, &dependency);
    if (host_markers && d.vkCmdEndDebugUtilsLabelEXT) {
        d.vkCmdEndDebugUtilsLabelEXT(cmd);
    }
}

} // namespace Render::Vk
