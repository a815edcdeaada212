/*
 * Builds the pipelines of full-screen host passes and records their draws, clears and target
 * copies. A pass first gets its samplers and layout from CreatePassLayout or CreateClampedLayout,
 * then asks Get for a pipeline, which is cached by attachment formats, stencil state and write
 * mask, and hands it to DrawFullScreen, which transitions the images, binds and draws. Whether a
 * pipeline may leave pixels untouched is worked out in Get and decides in DrawFullScreen whether
 * guest data is refreshed first. Pass objects and target copies live in one State, which belongs
 * to the thread that first asked for it until ReleaseState deletes it.
 */
#include "render/vulkan/host_passes/pass_pipeline.h"

#include <cstring>
#include <thread>

#include "common/assert.h"
#include "common/logging/log.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/mesh_pass.h"
#include "render/vulkan/host_passes/sparks_pass.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_simple_pipeline.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

// Multiplier with which PipelineKey mixes in the stencil words. It is odd, so multiplying modulo
// 2^64 maps different values to different results.
constexpr u64 FnvPrime = 0x100000001b3ull;

bool IsDepthFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
        return true;
    default:
        return false;
    }
}

/// Whether a fragment shader holds an instruction that ends or demotes its invocation
/// (OpKill, OpTerminateInvocation, OpDemoteToHelperInvocation): such a shader may leave a
/// pixel of its triangle unwritten.
bool CanDiscard(std::span<const u32> spirv) {
    constexpr u32 OpKill = 252;
    constexpr u32 OpTerminateInvocation = 4416;
    constexpr u32 OpDemoteToHelperInvocation = 5380;
    constexpr std::size_t HeaderWords = 5;
    // Starts after the five header words; a shorter span skips the loop and gives false.
    for (std::size_t at = HeaderWords; at < spirv.size();) {
        // The first word of an instruction holds the opcode in its low 16 bits and its length in
        // words in the high 16. 0x000100FC is opcode 252, OpKill, one word long.
        const u32 op = spirv[at] & 0xFFFF;
        const u32 count = spirv[at] >> 16;
        if (op == OpKill || op == OpTerminateInvocation || op == OpDemoteToHelperInvocation) {
            return true;
        }
        // A length of zero would leave the position where it is and loop for ever.
        if (count == 0) {
            break;
        }
        at += count;
    }
    return false;
}

} // namespace

// Puts the first format in the high half and the second in the low half. VK_FORMAT_R32_SFLOAT is
// 100, so alone it gives 0x6400000000, and with write mask 7 it gives 0x6480000007.
u64 PipelineKey(VkFormat format, VkFormat format1, const StencilState* stencil, u32 write_mask) {
    u64 key = (u64{static_cast<u32>(format)} << 32) | static_cast<u32>(format1);
    if (write_mask != 15) {
        // The mask takes the low half that otherwise holds format1, so the two cannot be combined.
        // The top bit tells mask 7 from a second format whose value is 7.
        ASSERT(format1 == VK_FORMAT_UNDEFINED && !stencil);
        key |= write_mask | 0x80000000u;
    }
    if (stencil) {
        // Reads the stencil state as eight consecutive 32-bit words, matching the eight fields Get
        // uses. A further field would not reach the key, and two states differing only there would
        // share a pipeline.
        const auto* words = reinterpret_cast<const u32*>(stencil);
        for (u32 i = 0; i < 8; ++i) {
            key = (key ^ words[i]) * FnvPrime;
        }
    }
    return key;
}

PassPipeline::~PassPipeline() {
    Destroy();
}

// Destroys everything at once, so the GPU must be done with these pipelines. A null device means
// nothing was created or it is already gone, which makes a repeated call, such as the
// destructor's, harmless.
void PassPipeline::Destroy() {
    if (!device) {
        return;
    }
    auto& d = Dispatch();
    for (auto& [key, handle] : pipelines) {
        d.vkDestroyPipeline(device, handle.pipeline, nullptr);
    }
    pipelines.clear();
    d.vkDestroyPipelineLayout(device, layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    for (VkSampler sampler : samplers) {
        d.vkDestroySampler(device, sampler, nullptr);
    }
    samplers.clear();
    for (VkSampler sampler : nearest_samplers) {
        // Slots are null where no nearest version of the sampler was needed.
        if (sampler != VK_NULL_HANDLE) {
            d.vkDestroySampler(device, sampler, nullptr);
        }
    }
    nearest_samplers.clear();
    // The handles are reset so that the object can be given a new layout later.
    layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
}

// Must run once before Get. Spec i becomes binding i and sampler i, the order in which
// DrawFullScreen expects its inputs.
void CreatePassLayout(PassPipeline& p, VkDevice device, u32 push_size,
                      std::span<const SamplerSpec> specs, u32 blend_mode) {
    // Eight is the size of the descriptor arrays in DrawFullScreen. Push data is compulsory, at
    // least four bytes, because a push constant range may not be empty.
    ASSERT(!p.IsCreated() && specs.size() <= 8 && push_size >= 4);
    auto& d = Dispatch();
    p.device = device;
    p.blend_mode = blend_mode;
    p.push_size = push_size;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < specs.size(); ++i) {
        bindings.push_back({i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                            VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
        // The fields left at zero include maxLod, so sampling stays on the base level of each
        // view.
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        info.magFilter = info.minFilter = static_cast<VkFilter>(specs[i].filter);
        info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        info.addressModeU = info.addressModeV = info.addressModeW =
            static_cast<VkSamplerAddressMode>(specs[i].address_mode);
        // A compare_op of 0 means a plain sampler. That is also the value of VK_COMPARE_OP_NEVER,
        // so a spec cannot request that comparison.
        info.compareEnable = specs[i].compare_op != 0;
        info.compareOp = static_cast<VkCompareOp>(specs[i].compare_op);
        info.maxAnisotropy = 1.0f;
        info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        VkSampler sampler = VK_NULL_HANDLE;
        Check(d.vkCreateSampler(device, &info, nullptr, &sampler),
              "Failed to create host pass sampler");
        p.samplers.push_back(sampler);
        VkSampler nearest = VK_NULL_HANDLE;
        // A plain linear sampler gets a nearest twin for formats the device cannot filter. Other
        // specs store null, which keeps both sampler lists on the same index.
        if (specs[i].filter == VK_FILTER_LINEAR && specs[i].compare_op == 0) {
            info.magFilter = info.minFilter = VK_FILTER_NEAREST;
            Check(d.vkCreateSampler(device, &info, nullptr, &nearest),
                  "Failed to create host pass sampler");
        }
        p.nearest_samplers.push_back(nearest);
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Push descriptors are written into the command buffer with each draw, so no descriptor pool
    // or set has to be allocated or kept alive.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &p.set_layout),
          "Failed to create host pass set layout");
    // Visible to the fragment stage only. DrawFullScreen may push fewer bytes than this, but not
    // more.
    const VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_size};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &p.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &p.layout),
          "Failed to create host pass layout");
}

// Shorthand for layouts whose samplers all clamp to the edge and do not compare; filter i becomes
// binding i.
void CreateClampedLayout(PassPipeline& p, VkDevice device, u32 push_size,
                         std::span<const u32> filters, u32 blend_mode) {
    std::vector<SamplerSpec> specs;
    for (const u32 filter : filters) {
        specs.push_back({filter, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0});
    }
    CreatePassLayout(p, device, push_size, specs, blend_mode);
}

// Returns the cached pipeline or builds one. The key leaves out fragment, name and specialization,
// so one PassPipeline must be used with a single shader and one set of constants: a second shader
// with the same formats would get the first one's pipeline.
PassPipelineHandle PassPipeline::Get(VkDevice dev, VkFormat format, std::span<const u32> fragment,
                                     const char* name, const VkSpecializationInfo* specialization,
                                     VkFormat format1, const StencilState* stencil,
                                     u32 write_mask) {
    ASSERT(IsCreated() && dev == device);
    const u64 key = PipelineKey(format, format1, stencil, write_mask);
    if (const auto it = pipelines.find(key); it != pipelines.end()) {
        return it->second;
    }
    auto& d = Dispatch();
    const VkShaderModule vert = CompileSPV(Shaders::FullscreenVertSpv, device);
    const VkShaderModule frag = CompileSPV(fragment, device);
    ASSERT(vert != VK_NULL_HANDLE && frag != VK_NULL_HANDLE);
    SetObjectName(device, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(frag), name);

    SimplePipelineDesc desc;
    desc.vertex = vert;
    desc.fragment = frag;
    desc.fragment_specialization = specialization;
    // Vulkan writes depth only while the depth test is enabled, so a depth-only pass turns on
    // both. ALWAYS then lets every fragment through whatever depth is stored.
    desc.depth_stencil.depthTestEnable = desc.depth_stencil.depthWriteEnable = depth_only;
    desc.depth_stencil.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    if (stencil) {
        desc.depth_stencil.stencilTestEnable = VK_TRUE;
        const VkStencilOpState op{static_cast<VkStencilOp>(stencil->fail_op),
                                  static_cast<VkStencilOp>(stencil->pass_op),
                                  static_cast<VkStencilOp>(stencil->depth_fail_op),
                                  static_cast<VkCompareOp>(stencil->compare_op),
                                  stencil->compare_mask,
                                  stencil->write_mask,
                                  stencil->reference};
        // Both faces get the same operations, so the triangle's winding does not matter to the
        // stencil result.
        desc.depth_stencil.front = desc.depth_stencil.back = op;
    }
    VkPipelineColorBlendAttachmentState blend = WriteBlend(write_mask);
    // Mode 0 also falls into the default case below, but its factors have no effect because
    // blending is off.
    blend.blendEnable = blend_mode != 0;
    // Mode 3 adds. Mode 4 adds the source to the destination scaled by source alpha: source 0.2,
    // alpha 0.5 and destination 0.8 give 0.2 + 0.4 = 0.6. The default is ordinary alpha blending,
    // which gives 0.1 + 0.4 = 0.5 for the same numbers.
    switch (blend_mode) {
    case 3:
        blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        break;
    case 4:
        blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        break;
    default:
        blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        break;
    }
    // Mode 2 blends alpha like colour. In the other blending modes both factors are zero, so the
    // blended alpha is 0 wherever the mask lets alpha be written.
    if (blend_mode == 2) {
        blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    } else {
        blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    }
    blend.colorBlendOp = blend.alphaBlendOp = VK_BLEND_OP_ADD;
    const VkPipelineColorBlendAttachmentState blends[2] = {blend, blend};
    // A depth-only pass has no colour attachment; its format then names the depth attachment
    // instead.
    const u32 colour_count = depth_only ? 0 : (format1 != VK_FORMAT_UNDEFINED ? 2 : 1);
    const VkFormat formats[2] = {format, format1};
    const VkFormat stencil_format =
        stencil ? static_cast<VkFormat>(stencil->format) : VK_FORMAT_UNDEFINED;
    desc.blends = std::span{blends, colour_count};
    desc.color_formats = std::span{formats, colour_count};
    // With stencil, the same format serves as depth and stencil format, because DrawFullScreen
    // binds one image to both.
    desc.depth_format = depth_only ? format : stencil_format;
    desc.stencil_format = stencil_format;
    desc.layout = layout;
    const VkPipeline pipeline =
        CreateSimplePipeline(device, desc, "Failed to create host pass pipeline");
    // Shader modules are not needed once the pipeline exists.
    d.vkDestroyShaderModule(device, vert, nullptr);
    d.vkDestroyShaderModule(device, frag, nullptr);
    LOG_INFO(Render_Vulkan, "Host pass pipeline {} for {}{}", name, FormatName(format),
             format1 != VK_FORMAT_UNDEFINED ? " and " + FormatName(format1) : std::string{});
    // Any of these can leave old texel values in the result: blending reads them, a mask or
    // stencil test protects them, and a discard skips the write.
    const bool partial =
        blend_mode != 0 || write_mask != 15 || stencil != nullptr || CanDiscard(fragment);
    const PassPipelineHandle handle{pipeline, partial};
    pipelines.emplace(key, handle);
    return handle;
}

// Records one full-screen draw into target, and into a second colour or a depth image if given.
// The pipeline should come from this object's Get, since its layout and samplers are bound here.
void PassPipeline::DrawFullScreen(const HostPassContext& context,
                                  std::span<const PassInput> inputs, Image& target,
                                  const ImageViewInfo& target_view,
                                  const PassPipelineHandle& pipeline, const void* push,
                                  u32 size, PassAttachment color1, PassAttachment depth,
                                  const ViewportScissor* viewport) {
    // Input i is paired with sampler i, so the counts have to agree exactly.
    ASSERT(inputs.size() <= 8 && inputs.size() == samplers.size());
    // An extra attachment needs a view description, and a depth-only pass accepts none, because
    // target already takes the depth slot.
    ASSERT(!color1.image || (color1.view_info && !depth_only));
    ASSERT(!depth.image || (depth.view_info && !depth_only));
    ASSERT(size >= 4 && size <= push_size);
    auto& d = Dispatch();
    Scheduler& scheduler = *context.scheduler;
    Runtime& runtime = *context.runtime;
    // Image transitions and the new rendering scope below must be recorded outside any rendering
    // in progress.
    scheduler.EndRendering();

    // A draw that leaves texels as they were keeps what the CPU wrote there: the image is
    // brought up to date with guest memory before it is drawn into.
    const bool partial = pipeline.partial || viewport != nullptr;
    // Absent attachments stay in the list as null and are skipped by both loops over it.
    Image* written[3] = {&target, color1.image, depth.image};
    // A draw that overwrites everything skips the refresh, since the guest's data would be lost
    // anyway. The refresh precedes the transitions, which then settle the layouts the draw relies
    // on.
    if (partial && context.texture_cache) {
        for (Image* image : written) {
            if (image && (image->flags & Image::CpuModifiedMask)) {
                context.texture_cache->RefreshImage(*image);
            }
        }
    }

    for (const PassInput& input : inputs) {
        // An input may come as a bare view without an image. It is not transitioned here, so it
        // must already be in the shader-read-only layout that its descriptor names.
        if (input.image) {
            runtime.TransitionImage(*input.image,
                                    input.image->info.is_depth
                                        ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                        : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                    VK_ACCESS_2_SHADER_READ_BIT);
        }
    }
    // Depth and stencil can be tested and written before or after the fragment shader, so both
    // stages have to be covered.
    constexpr u64 DepthStages =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    constexpr u64 DepthAccess = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    constexpr u64 ColourAccess =
        VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    if (depth_only) {
        runtime.TransitionImage(target, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                DepthStages, DepthAccess);
    } else {
        if (depth.image) {
            runtime.TransitionImage(*depth.image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                    DepthStages, DepthAccess);
        }
        for (Image* image : {&target, color1.image}) {
            if (image) {
                runtime.TransitionImage(*image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                        VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                        ColourAccess);
            }
        }
    }
    // Issues all the transitions queued above before rendering begins.
    runtime.FlushBarriers();

    const auto attachment = [](VkImageView view, VkImageLayout layout) {
        VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        a.imageView = view;
        a.imageLayout = layout;
        // Existing contents are loaded because blended, masked or scissored draws keep part of
        // them.
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        return a;
    };
    const VkImageLayout target_layout = depth_only
                                            ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                            : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkRenderingAttachmentInfo target_attachment =
        attachment(target.FindView(target_view).Handle(), target_layout);
    VkRenderingAttachmentInfo colours[2] = {target_attachment, {}};
    u32 colour_count = depth_only ? 0 : 1;
    if (color1.image) {
        // Depth-only passes were refused a second colour above, so the count is 1 here and this
        // fills slot 1.
        colours[colour_count++] = attachment(color1.image->FindView(*color1.view_info).Handle(),
                                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
    VkRenderingAttachmentInfo depth_attachment{};
    if (depth.image) {
        depth_attachment = attachment(depth.image->FindView(*depth.view_info).Handle(),
                                      VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    }

    // The writes point into image_infos, so both arrays have to stay in place until the
    // descriptors are pushed.
    std::array<VkDescriptorImageInfo, 8> image_infos{};
    std::array<VkWriteDescriptorSet, 8> writes{};
    for (u32 i = 0; i < inputs.size(); ++i) {
        const Image* image = inputs[i].image;
        // A linear sampler on a format the device cannot filter linearly (depth on some
        // devices) is invalid: such an input is sampled by nearest.
        VkSampler sampler = samplers[i];
        // The nearest sampler is chosen only when the image and instance are known, a twin exists
        // and the format lacks the linear-filter feature. A bare view keeps its declared sampler.
        if (image && nearest_samplers[i] != VK_NULL_HANDLE && context.instance &&
            (context.instance->GetFormatFeatureFlags(image->info.format) &
             VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_LINEAR_BIT) == 0) {
            sampler = nearest_samplers[i];
        }
        image_infos[i] = {sampler, inputs[i].view,
                          image && image->info.is_depth
                              ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                              : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &image_infos[i];
    }

    const u32 width = target.info.width;
    const u32 height = target.info.height;
    const VkViewport whole_viewport{0.0f, 0.0f, static_cast<f32>(width),
                                    static_cast<f32>(height), 0.0f, 1.0f};
    const VkRect2D whole{{0, 0}, {width, height}};
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
    // A caller's area replaces the viewport and scissor, while the render area stays the whole
    // target.
    d.vkCmdSetViewport(cmd, 0, 1, viewport ? &viewport->viewport : &whole_viewport);
    d.vkCmdSetScissor(cmd, 0, 1, viewport ? &viewport->scissor : &whole);
    // Vulkan does not accept a push of zero descriptors, so a pass without inputs skips the call.
    if (!inputs.empty()) {
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0,
                                    static_cast<u32>(inputs.size()), writes.data());
    }
    d.vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, size, push);
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = whole;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = colour_count;
    rendering.pColorAttachments = colours;
    if (depth_only) {
        rendering.pDepthAttachment = &target_attachment;
    } else if (depth.image) {
        // One attachment is given for both aspects, matching the shared format set in Get.
        rendering.pDepthAttachment = &depth_attachment;
        rendering.pStencilAttachment = &depth_attachment;
    }
    d.vkCmdBeginRendering(cmd, &rendering);
    // Three vertices with no vertex buffer bound; the full-screen vertex shader supplies the
    // positions.
    d.vkCmdDraw(cmd, 3, 1, 0, 0);
    d.vkCmdEndRendering(cmd);

    // The commands above bypassed the scheduler's state tracking, so the next draw must set its
    // state afresh.
    scheduler.GetDynamicState().Invalidate();
    for (Image* image : written) {
        if (image) {
            // Records that the newest contents of every attachment are now on the GPU.
            image->MarkGpuWritten();
        }
    }
}

// Tells whether both viewport and scissor contain the entire target. For a target 1920 wide, a
// viewport at x = -10 with width 1925 ends at 1915 and gives false. A negative viewport height,
// which Vulkan allows for flipping, also gives false.
bool CoversTarget(const Image& target, const ViewportScissor& area) {
    const f64 width = target.info.width, height = target.info.height;
    const VkViewport& v = area.viewport;
    const VkRect2D& s = area.scissor;
    return v.width > 0.0f && v.height > 0.0f && v.x <= 0.0f && v.y <= 0.0f &&
           f64{v.x} + v.width >= width && f64{v.y} + v.height >= height && s.offset.x <= 0 &&
           s.offset.y <= 0 && s64{s.offset.x} + s.extent.width >= target.info.width &&
           s64{s.offset.y} + s.extent.height >= target.info.height;
}

// Clears through the image rather than the view, so the view must have the image's own format and
// begin at level 0, layer 0. Otherwise the colour would be encoded differently or land in another
// place.
void ClearFullScreen(const HostPassContext& context, Image& target, const ImageViewInfo& view,
                     const std::array<f32, 4>& colour) {
    ASSERT(!target.info.is_depth && view.format == target.info.format &&
           view.base_level == 0 && view.base_layer == 0);
    VkClearColorValue value{};
    std::memcpy(value.float32, colour.data(), sizeof(value.float32));
    context.runtime->ClearColorImage(target, SubresourceRange{0, 0, 1, 1}, value);
    context.scheduler->GetDynamicState().Invalidate();
    target.MarkGpuWritten();
}

// The device is stored only after the view was created, so an entry that did not get that far
// destroys nothing here.
State::TargetCopy::~TargetCopy() {
    if (device) {
        Dispatch().vkDestroyImageView(device, view, nullptr);
    }
}

// Copies the target's first level and layer into an image a pass can sample while it draws into
// the target, and returns that copy's view through the first parameter.
bool CopyTarget(VkImageView& view, const HostPassContext& context, Image& target,
                u32 selectors) {
    for (u32 i = 0; i < 4; ++i) {
        // Takes one selector from each byte. 0, 1 and 4 to 7 are accepted, so 0x07060504 passes; a
        // 2, 3 or larger value returns false before anything is recorded, leaving view as it was.
        const u32 s = (selectors >> (8 * i)) & 0xFF;
        if (s == 2 || s == 3 || s > 7) {
            return false;
        }
    }
    const u32 width = target.info.width;
    const u32 height = target.info.height;
    const VkFormat format = target.info.format;
    State& state = GetState();
    State::TargetCopy* copy = nullptr;
    // One copy is kept per size, format and selector set, so repeated calls reuse the image.
    // Entries stay until the state is released.
    for (State::TargetCopy& entry : state.target_copies) {
        if (entry.width == width && entry.height == height && entry.format == format &&
            entry.selectors == selectors) {
            copy = &entry;
            break;
        }
    }
    const Instance& instance = *context.instance;
    const VkDevice device = instance.GetDevice();
    auto& d = Dispatch();
    if (!copy) {
        State::TargetCopy& entry = state.target_copies.emplace_back(
            width, height, format, selectors, UniqueImage{device, &instance.GetAllocator()});
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // The copy is only filled by transfer and sampled, so it does not need attachment usage.
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        entry.image.Create(info);
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = entry.image.image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        // The channel order is applied by the view and not by the copy. That is why the selectors
        // are part of the match above.
        view_info.components = LiverpoolToVK::ComponentSwizzle(selectors);
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Check(d.vkCreateImageView(device, &view_info, nullptr, &entry.view),
              "Failed to create host pass target copy view");
        entry.device = device;
        copy = &entry;
    }
    // Image copies and these transitions are not allowed inside a rendering scope.
    context.scheduler->EndRendering();
    context.runtime->TransitionImage(target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                     VK_ACCESS_2_TRANSFER_READ_BIT);
    context.runtime->FlushBarriers();
    const VkCommandBuffer cmd = context.scheduler->CommandBuffer();
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    // The copy's earlier contents are discarded: only its last reads must be over.
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    barrier.srcAccessMask = 0;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = copy->image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    d.vkCmdPipelineBarrier2(cmd, &dependency);
    // Source and destination share size and format, so the texels are copied without scaling or
    // conversion.
    const VkImageCopy region{{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                             {0, 0, 0},
                             {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                             {0, 0, 0},
                             {width, height, 1}};
    d.vkCmdCopyImage(cmd, target.Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     copy->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The dependency still points to this struct, so changing its fields is enough for the second
    // barrier. It makes the copied texels visible to fragment shaders.
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    d.vkCmdPipelineBarrier2(cmd, &dependency);
    // The state keeps ownership of the view. A later call with the same size, format and selectors
    // returns the same view and overwrites its contents.
    view = copy->view;
    return true;
}

namespace {
// Made on demand by GetState and deleted by ReleaseState. No lock protects it; the owning thread's
// id is stored beside it.
State* g_state = nullptr;
std::thread::id g_state_thread;
} // namespace

// Also true while no state exists, because whichever thread asks first becomes the owner.
bool OnStateThread() {
    return !g_state || g_state_thread == std::this_thread::get_id();
}

State::State() = default;
State::~State() = default;

// Returns the shared state, creating it on the first call. Only builds without NDEBUG check the
// thread, so callers have to keep to the owning thread themselves.
State& GetState() {
#ifndef NDEBUG
    ASSERT_MSG(OnStateThread(), "Host pass state used off the thread that records the draws");
#endif
    if (!g_state) {
        g_state = new State{};
        g_state_thread = std::this_thread::get_id();
    }
    return *g_state;
}

// Deletes the state along with the pipelines and copies it holds, so the GPU must be idle and the
// device still alive. References from GetState become invalid. A second call deletes null, which
// does nothing.
void ReleaseState() {
    delete g_state;
    g_state = nullptr;
    // The default id stands for no thread, so the next GetState may come from a different one.
    g_state_thread = {};
}

} // namespace Render::Vk::HostPasses
