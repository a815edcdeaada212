/*
 * Replays a full-screen draw that writes only depth, by sampling one depth image and writing it to
 * the bound depth target. The depth registers are tested first, then the images are looked up and
 * checked, and the draw goes through a pipeline marked as depth-only. No colour view is involved:
 * the view to render into comes from the depth target lookup.
 */
#include <bit>
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {
constexpr std::string_view Name = "depth_copy";
constexpr u32 PushSize = 8;
} // namespace

bool RunDepthCopy(HostPassContext* context, const HostPassDraw* draw) {
    namespace Regs = AmdGpu::Regs;
    State::Pass& pass = GetState().depth_copy;
    u32* counter = &pass.left_to_game;
    const u32* regs = context->regs;
    const u32 control = regs[Regs::DB_DEPTH_CONTROL];
    const bool stencil_bound =
        regs[Regs::DB_STENCIL_READ_BASE] != 0 && (regs[Regs::DB_STENCIL_INFO] & 1) != 0;
    // Bits 1 and 2 of the control word are depth test and depth write, bits 4 to 6 the comparison,
    // where 7 is always, and bit 0 is stencil. A value of 0x76 passes; 0x77 passes only when no
    // stencil buffer is bound, since this pass does not reproduce stencil work.
    if (draw->target_key != 0 || regs[Regs::DB_Z_READ_BASE] == 0 ||
        (regs[Regs::DB_Z_INFO] & 3) == 0 || ((control >> 1) & 3) != 3 ||
        ((control >> 4) & 7) != 7 || ((control & 1) && stencil_bound)) {
        LeftToGame(counter, Name, "not a depth-only, always-pass, depth-write draw");
        return false;
    }
    // A 24-bit depth format has no host format.
    if ((regs[Regs::DB_Z_INFO] & 3) == 2) {
        LeftToGame(counter, Name, "depth format 2");
        return false;
    }
    if (context->max_push_constants < PushSize) {
        LeftToGame(counter, Name, "push constants {} bytes, {} needed", context->max_push_constants,
                   PushSize);
        return false;
    }
    ImageViewInfo target_view{};
    // The target may still be null after this; it is tested together with the source's type below,
    // before its size is read.
    Image* target = context->images ? context->images->FindDepthTarget(*context, target_view)
                                    : nullptr;
    if (!FindFullScreenTriangle(*context)) {
        LeftToGame(counter, Name, "not the full-screen triangle");
        return false;
    }
    VkImageView source_view = VK_NULL_HANDLE;
    Image* source = FindInputImage(*context, 0, source_view);
    if (!source || source == target) {
        LeftToGame(counter, Name, "input {} {}", 0u, source ? "is the target" : "not found");
        return false;
    }
    if (!source->info.is_depth || !target || target->info.width == 0) {
        LeftToGame(counter, Name, "source not depth");
        return false;
    }
    // The copy reads one value per texel and writes one per pixel, so both images must be
    // single-sampled.
    if (source->info.num_samples > 1 || target->info.num_samples > 1) {
        LeftToGame(counter, Name, "input {} {}", 0u, "multisampled");
        return false;
    }
    // The scale comes from the target image, not from the draw's own size as in the colour passes.
    const std::array<f32, 2> push{1.0f / static_cast<f32>(target->info.width),
                                  1.0f / static_cast<f32>(target->info.height)};
    if (pass.log_once < 2) {
        ++pass.log_once;
        LOG_INFO(Render_Vulkan, "Host pass depth_copy: {}x{} {} from {}x{} {}",
                 target->info.width, target->info.height, FormatName(target_view.format),
                 source->info.width, source->info.height, FormatName(source->info.format));
    }
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        // Set before the layout and the first Get, so that the pipeline is built for a depth
        // attachment.
        pass.pipeline.depth_only = true;
        const u32 filters[] = {VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    const PassPipelineHandle pipeline = pass.pipeline.Get(
        device, target_view.format, Shaders::DepthCopyFragSpv, "depth_copy.frag");
    const PassInput inputs[] = {{source, source_view}};
    pass.pipeline.DrawFullScreen(*context, inputs, *target, target_view, pipeline, push.data(),
                                 PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
