// The game's anti-aliasing resolve handed to the upscaler, and the full-size HUD: when an
// upscaler is in effect, the resolve draw is left out and the upscaler writes the scene at the
// output size from the images the draw would have read; the game's later HUD draws into its
// resolve target are then drawn into output-size HUD targets, which the presenter composites
// over the upscaled scene.

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <fmt/format.h>
#include "common/logging/log.h"
#include "imgui/game_menu_mouse.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/buffer_cache/buffer.h"
#include "render/presenter_requests.h"
#include "render/vulkan/upscaler_resolve.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_upscaler.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

// The index GraphicsPipeline::Stage is asked for wherever this code needs the pixel shader's info.
constexpr u32 FragmentSlot = 0;

/// The guest address of the resolve shader last seen (the game may move it).
std::atomic<u64> resolve_shader_address{0};

/// One frame of the dump count the test script sets, as it stood before the take; nothing
/// once it is 0 (a negative count dumps nothing rather than without end).
std::optional<s32> TakeDumpFrame() {
    std::atomic<s32>& frames = GetPresenterRequests().upscaler_dump;
    s32 left = frames.load(std::memory_order_relaxed);
    // A failed weak exchange reloads `left`, so the test above 0 is made again on the current
    // value and two threads cannot take the same frame or go below 0. A count of 3 gives 3, 2, 1
    // and then nothing.
    while (left > 0) {
        if (frames.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return left;
        }
    }
    return std::nullopt;
}

/// Makes a copy's writes into the buffer visible to the host.
void HostReadBarrier(VkCommandBuffer cmd, VkBuffer buffer) {
    // Must be recorded after the copy and before the host maps the data. The offset stays 0, so
    // with VK_WHOLE_SIZE the barrier covers the whole buffer, and the ignored queue families mean
    // no ownership transfer.
    VkBufferMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = buffer;
    to_host.size = VK_WHOLE_SIZE;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.bufferMemoryBarrierCount = 1;
    dep.pBufferMemoryBarriers = &to_host;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
}

/// What the probes of the SMAA and jitter passes left for the next resolve on this thread.
struct ResolveProbe {
    // 0 means no such pass was seen. DlssResolve takes the value with an exchange, so a later
    // frame cannot pick up an address from an earlier one.
    VAddr pre_aa_colour_address = 0;
    // 0 is the unknown phase. The resolve reads this without clearing it; the next jitter pass
    // resets it before reading its constants.
    u8 jitter_phase = 0;
    float jitter_index = 0.0f;
};
// The probes and the resolve share this without locks, so ProbeUpscalerShaders and
// UpscalerTakesDraw have to run on the same thread for one frame's draws.
thread_local ResolveProbe resolve_probe;

/// On unless the switch's first character is '0' (unset: on); read once each.
bool SwitchOn(const char* name) {
    const char* value = RasterizerSwitches::Environment(name);
    return !(value && value[0] == '0');
}
bool LayerFillOn() {
    // The function-local static is set on the first call, so a change of the environment variable
    // after that has no effect until the program is started again.
    static const bool on = SwitchOn("VANTOR_DLSS_LAYER_FILL");
    return on;
}
bool FullSizeHudOn() {
    static const bool on = SwitchOn("VANTOR_HUD_FULL_SIZE");
    return on;
}

// DlssResolve uses this twice: as the preference when it looks for the colour image, then as a
// hard test, because the search may fall back to an image of another format.
bool IsUpscalerColourFormat(VkFormat f) {
    return f == VK_FORMAT_R8G8B8A8_UNORM || f == VK_FORMAT_R8G8B8A8_SRGB ||
           f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB ||
           f == VK_FORMAT_A2B10G10R10_UNORM_PACK32;
}

/// An input of the upscaler at exactly `address`: a 2D single-layer, single-sample image of
/// the render size; the first that `preferred` accepts, else the first at all.
template <typename Preferred>
Common::SlotId FindInput(TextureCache& cache, VAddr address, u32 width, u32 height,
                         Preferred&& preferred) {
    // Address 0 is how the callers pass on a descriptor that could not be read, so it gives the
    // empty id, which they treat as a missing input.
    if (address == 0) {
        return {};
    }
    TextureCache::ImageIds ids;
    // The one-byte range gathers each image that covers the address, including larger ones that
    // begin before it. The loop therefore still compares the base address exactly.
    cache.CollectOverlaps(address, address + 1, ids);
    Common::SlotId first{};
    for (const Common::SlotId id : ids) {
        const Image& image = cache.GetImage(id);
        if (image.info.guest_address != address || image.info.width != width ||
            image.info.height != height || image.info.array_layers != 1 ||
            image.info.num_samples != 1 || image.info.type == ImageType::Color3D) {
            continue;
        }
        // `preferred` ranks the candidates and does not filter them: without a match the first
        // image of the right shape is returned. A caller that depends on the format has to check
        // it on the result.
        if (preferred(image)) {
            cache.TouchImage(id);
            return id;
        }
        if (first == Common::SlotId{}) {
            first = id;
        }
    }
    if (first != Common::SlotId{}) {
        cache.TouchImage(first);
    }
    return first;
}

/// The base address of an image descriptor (its 38-bit field in 256-byte units).
VAddr TextureAddress(const std::array<u32, 8>& words) {
    // The upper 26 bits of word 1 hold other fields and are masked away. Words 0x01234567 and
    // 0x00000001 join to 0x101234567, which shifted by 8 is the address 0x10123456700.
    return ((u64{words[0]} | (u64{words[1]} << 32)) & ((u64{1} << 38) - 1)) << 8;
}

// The layout is taken on trust from the caller, so it has to be the one the image was last moved
// to with TransitionImage; nothing here reads the image's real state.
UpscalerImage Describe(const Image& image, VkImageView view, VkImageLayout layout) {
    return {image.Handle(), view,        image.info.format, layout,
            image.usage,    image.info.width, image.info.height};
}

} // namespace

// Covers the draws whose bound state the upscaler path reads or replaces, and those a host pass
// stands in for. A pipeline without a pixel shader gives false.
bool Rasterizer::DrawnInFullOnly(const Shader::Info* ps) {
    return ps && (ps->pgm_hash == ResolveShaderHash || ps->pgm_hash == PreAaShaderHash ||
                  ps->pgm_hash == JitterShaderHash || IsHostPassShader(ps->pgm_hash));
}

// Reads what the pre-AA and jitter draws have bound and keeps it for the resolve that follows; the
// draws themselves are not changed. It has to see them before UpscalerTakesDraw sees the resolve,
// or the resolve works with the defaults.
void Rasterizer::ProbeUpscalerShaders(const GraphicsPipeline& pipeline) {
    const Shader::Info* ps = pipeline.Stage(FragmentSlot);
    if (!ps || (ps->pgm_hash != PreAaShaderHash && ps->pgm_hash != JitterShaderHash) ||
        !UpscalersAllowed()) {
        return;
    }
    ResolveProbe& probe = resolve_probe;
    if (ps->pgm_hash == PreAaShaderHash) {
        // The address comes from the shader's third image. With fewer than three images 0 is
        // stored, which also drops an address left from before.
        probe.pre_aa_colour_address =
            ps->images.size() > 2 ? ImageAddressFromUserData(View().regs, *ps, 2) : 0;
        return;
    }
    // Reset before the checks, so that a pass whose constants cannot be read leaves phase 0 and
    // index 0 instead of the values of an earlier frame.
    probe.jitter_phase = 0;
    probe.jitter_index = 0.0f;
    if (ps->flat_buffer_size < 16 || ps->flat_buffer_size > 1024) {
        return;
    }
    BufferReadStatus status{};
    std::array<float, 16> constants{};
    if (!ReadFirstConstantBlock(*ps, MakeBufferMemoryReader(&status, *ps, *this), constants)) {
        return;
    }
    // Of the 16 floats read, number 12 carries the phase and number 15, the last, the jitter
    // index.
    probe.jitter_phase = UpscalerJitter::PhaseCode(constants[12]);
    probe.jitter_index = constants[15];
}

// True tells the caller that the upscaler has done the work and the draw is to be left out; false
// lets the game's own resolve run.
bool Rasterizer::UpscalerTakesDraw(const GraphicsPipeline& pipeline) {
    const Shader::Info* ps = pipeline.Stage(FragmentSlot);
    if (!ps || ps->pgm_hash != ResolveShaderHash || !UpscalersAllowed()) {
        return false;
    }
    const u32* regs = View().regs;
    // The two registers hold the address in 256-byte units, cut to 48 bits after the shift. Low
    // 0x00123456 and high 0x1 give 0x10012345600.
    const VAddr address =
        ((u64{regs[Regs::SPI_SHADER_PGM_LO_PS]} | (u64{regs[Regs::SPI_SHADER_PGM_HI_PS]} << 32))
         << 8) &
        ((u64{1} << 48) - 1);
    const VAddr before = resolve_shader_address.exchange(address, std::memory_order_relaxed);
    // The counter rises just when the address differs from the last one, the first sighting (from
    // 0) included, and the log stops after eight changes.
    if (before != address && ++resolve_stats.resolve_shader_changes <= 8) {
        LOG_INFO(Render_Vulkan, "DLSS: the resolve shader now at {:#x} (was {:#x})", address,
                 before);
    }
    // DlssResolve comes last because it records commands and uses up the probe's values; it must
    // not run unless an upscaler is in effect.
    return address != 0 && GetUpscalerState().InEffect() && DlssResolve(pipeline);
}

// Publishes the target's key, address and size, finds the inputs, evaluates the upscaler and
// prepares the HUD layer. Each failure returns false, so the game's resolve draw still runs; true
// is returned after a successful evaluation and nowhere else.
bool Rasterizer::DlssResolve(const GraphicsPipeline& pipeline) {
    const u32* regs = View().regs;
    ResolveStats& stats = resolve_stats;
    ++stats.frames;
    ResolveProbe& probe = resolve_probe;
    // The mask keeps the index in 0 to 3, the four phase counts that the periodic log prints.
    const u8 phase_code = probe.jitter_phase & 3;
    ++stats.phase_frames[phase_code];
    // The key the fill pass compares its targets with.
    const std::array<u32, 8> no_hints{};
    GetUpscaleExchange().resolve_target_key.store(
        MakeHostPassDraw(regs, View().colour_hints ? View().colour_hints : no_hints.data(), 0, 0)
            .target_key,
        std::memory_order_relaxed);

    // The resolve target: colour target 0, found with its exact format. Its address and size
    // are what the rest of the renderer compares targets with, whether the upscaler then runs
    // or not: a target without a description keeps the size the last one had.
    UpscaleExchange& exchange = GetUpscaleExchange();
    const VAddr layer_address = ColourTarget0Address(regs);
    exchange.layer_address.store(layer_address, std::memory_order_release);
    const auto publish_size = [&exchange](u32 width, u32 height) {
        exchange.render_width.store(width, std::memory_order_release);
        exchange.render_height.store(height, std::memory_order_release);
    };
    const auto cb = ColourTargetRegs(regs, 0);
    const auto target_info =
        ImageInfo::FromColorBuffer(cb, View().colour_hints[0], liverpool->NeoMode());
    const auto target_view = ImageViewInfo::FromColorBuffer(cb[4], cb[3]);
    if (!target_info || !target_view) {
        ++stats.without_inputs;
        return false;
    }
    ImageBinding target_binding{*target_info, *target_view, BindingType::RenderTarget};
    const Common::SlotId target_id = texture_cache->FindImage(target_binding, true);
    // Without a cached image there is nothing to write to, but the described size is still
    // published before giving up.
    if (target_id == texture_cache->NullImageId()) {
        publish_size(target_info->width, target_info->height);
        ++stats.without_inputs;
        return false;
    }
    // From here on the cached image's size counts, not the described one: the motion, colour and
    // depth images must match it exactly or FindInput passes over them.
    const u32 width = texture_cache->TouchImage(target_id).info.width;
    const u32 height = texture_cache->GetImage(target_id).info.height;
    publish_size(width, height);

    // The motion vectors and the colour the resolve shader reads: its images 0 and 1.
    VAddr motion_address = 0;
    VAddr colour_address = 0;
    if (const Shader::Info* ps = pipeline.Stage(FragmentSlot);
        ps && ps->flat_buffer_size >= 16 && ps->flat_buffer_size <= 1024) {
        const std::span<const u32> flat = ps->CurrentSlot().flat_user_data;
        std::array<u32, 8> words{};
        if (!ps->images.empty() && ps->images[0].ReadSharpWords(flat, words)) {
            motion_address = TextureAddress(words);
        }
        // Cleared so that nothing of the motion descriptor is left in the words for the second
        // read. If a read fails, its address stays 0 and that input counts as missing.
        words = {};
        if (ps->images.size() >= 3 && ps->images[1].ReadSharpWords(flat, words)) {
            colour_address = TextureAddress(words);
        }
    }
    const Common::SlotId motion_id =
        FindInput(*texture_cache, motion_address, width, height,
                  [](const Image& i) { return i.info.format == VK_FORMAT_R16G16_SFLOAT; });
    Common::SlotId colour_id =
        FindInput(*texture_cache, colour_address, width, height,
                  [](const Image& i) { return IsUpscalerColourFormat(i.info.format); });
    // The picture before the game's SMAA, when its pass was seen and it matches the colour.
    const VAddr pre_aa_address = std::exchange(probe.pre_aa_colour_address, 0);
    const Dlss::Settings& dlss = Dlss::GetSettings();
    const bool pre_aa = dlss.pre_aa.load(std::memory_order_relaxed);
    if (colour_id != Common::SlotId{} && pre_aa && pre_aa_address != 0) {
        const VkFormat colour_format = texture_cache->GetImage(colour_id).info.format;
        const Common::SlotId before_aa =
            FindInput(*texture_cache, pre_aa_address, width, height,
                      [colour_format](const Image& i) { return i.info.format == colour_format; });
        // Checked again because FindInput may hand back an image of another format. In place the
        // output must share the colour's format, so swapping in a different one would fail the
        // test further down.
        if (before_aa != Common::SlotId{} &&
            texture_cache->GetImage(before_aa).info.format == colour_format) {
            colour_id = before_aa;
            ++stats.pre_aa_colour;
        }
    }
    // Drops a fallback image whose format is not on the upscaler's list; the frame then counts as
    // one without inputs.
    if (colour_id != Common::SlotId{} &&
        !IsUpscalerColourFormat(texture_cache->GetImage(colour_id).info.format)) {
        colour_id = {};
    }
    // Depth is looked up at a fixed address and not through the resolve shader's images, so it is
    // found just when an image of the render size starts there.
    const Common::SlotId depth_id = FindInput(*texture_cache, SceneDepthAddress, width, height,
                                              [](const Image& i) { return i.info.is_depth; });

    // Upscale mode: the output is the upscaler's own image; in place, the resolve target,
    // which must be a storage image of the colour's format.
    DlssUpscale* upscaler = exchange.upscale_on.load(std::memory_order_acquire) &&
                                    GetUpscalerState().enabled.load()
                                ? DlssUpscale::Get(instance)
                                : nullptr;
    Image& target = texture_cache->GetImage(target_id);
    const bool storage_target = (target.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0;
    bool in_place_fine = true;
    // The colour id is tested before its image is fetched, since an empty id names no image. In
    // upscale mode none of this matters, because the target is not the upscaler's output.
    if (!upscaler) {
        in_place_fine = storage_target && colour_id != Common::SlotId{} &&
                        texture_cache->GetImage(colour_id).info.format == target.info.format;
    }
    if (colour_id == Common::SlotId{} || motion_id == Common::SlotId{} ||
        depth_id == Common::SlotId{} || !in_place_fine) {
        const u64 n = ++stats.without_inputs;
        // Keeps a lasting failure from flooding the log: counts 1 to 8 are written, then 1024,
        // 2048 and so on. The earlier returns raise the same counter, so the numbers in the log
        // can skip.
        if (n <= 8 || n % 1024 == 0) {
            const std::string colour_format =
                colour_id != Common::SlotId{}
                    ? UpscalerFormatName(texture_cache->GetImage(colour_id).info.format)
                    : std::string{"-"};
            LOG_WARNING(Render_Vulkan,
                        "DLSS: inputs for {:#x} ({}x{}, {}): colour {:#x} {} ({}), motion vectors "
                        "{:#x} {}, depth {}, output {}; the game's own anti-aliasing runs ({} "
                        "times)",
                        layer_address, width, height, UpscalerFormatName(target.info.format),
                        colour_address, colour_id != Common::SlotId{} ? "found" : "missing",
                        colour_format, motion_address,
                        motion_id != Common::SlotId{} ? "found" : "missing",
                        depth_id != Common::SlotId{} ? "found" : "missing",
                        storage_target ? "fine" : "not storage", n);
        }
        return false;
    }

    Image& colour = texture_cache->GetImage(colour_id);
    Image& motion = texture_cache->GetImage(motion_id);
    Image& depth = texture_cache->GetImage(depth_id);
    // Read once, so that the depth layout chosen below and the later FSR 3 tagging agree even if
    // the setting changes during this call.
    const bool fsr3 = GetUpscalerState().fsr3_active.load();
    // Layout transitions like these, image copies and compute dispatches are not allowed inside a
    // Vulkan rendering, so the current one is closed first.
    scheduler.EndRendering();
    runtime.TransitionImage(colour, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
    runtime.TransitionImage(motion, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
    // The same value is handed to Describe for the depth input. The transition and the description
    // must name one layout, or the upscaler would read the image in a layout it is not in.
    const VkImageLayout depth_layout = fsr3 ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                            : VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
    runtime.TransitionImage(depth, depth_layout, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                            VK_ACCESS_2_SHADER_READ_BIT);
    if (!upscaler) {
        runtime.TransitionImage(target, VK_IMAGE_LAYOUT_GENERAL,
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
    }
    // The transitions above are collected first and recorded here; they have to be in the command
    // buffer before the upscaler's dispatches.
    runtime.FlushBarriers();

    // The camera jitter: the hook's sequence length for this render size, and the frame's
    // sub-pixel offset from what the jitter pass bound.
    const bool hook_in = exchange.JitterHookInstalled();
    // The extent is packed with the width in the upper 32 bits and the height in the lower:
    // 3840x2160 is 0x00000F0000000870, and the shift gives 3840.
    const u32 display_width =
        static_cast<u32>(exchange.display_extent.load(std::memory_order_acquire) >> 32);
    exchange.SetJitterPhaseCount(UpscalerJitter::PhaseCount(
        dlss.jitter_mode.load(std::memory_order_relaxed), width, display_width));
    // Taken once and set back to 0, so a frame whose jitter pass was not seen does not repeat the
    // last frame's position.
    const float jitter_index = std::exchange(probe.jitter_index, 0.0f);
    const UpscalerJitter::Offset offset =
        UpscalerJitter::FrameOffset(jitter_index, hook_in, phase_code);
    if (offset.halton) {
        ++stats.halton_frames;
    }
    // Set before the evaluation: it says that a resolve came by with all its inputs, not that the
    // upscaler succeeded.
    exchange.resolve_ran.store(true, std::memory_order_release);

    // TakeDumpFrame is not called without a dump folder, so the count the script set is not used
    // up while there is nowhere to write.
    if (const std::optional<s32> left =
            switches.dlss_dump.empty() ? std::nullopt : TakeDumpFrame()) {
        // Each input as its texels lie (W x H x 4 bytes), written once the GPU passed the copy.
        const auto dump = [&](Image& image, const char* name) {
            // Four bytes a texel fits the accepted colour formats and R16G16_SFLOAT alike. The
            // shared pointer goes into the deferred task, which keeps the buffer alive until the
            // GPU has filled it.
            auto buffer = std::make_shared<Render::Buffer>(instance, 0, u64{width} * height * 4,
                                                           Render::MemoryUsage::HostCached);
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {width, height, 1};
            runtime.CopyImageToBuffer(image, *buffer, std::span{&region, 1});
            HostReadBarrier(scheduler.CommandBuffer(), buffer->Handle());
            // The number counts up as the remaining frames go down: a count of 100 names its files
            // 000 to 099, while a count of 3 names them 097 to 099.
            std::string path = fmt::format("{}/{}_{:03}_p{}_{:.4f}_{:.4f}.raw",
                                           switches.dlss_dump, name, 100 - *left, phase_code,
                                           offset.x, offset.y);
            scheduler.DeferPriorityOperation(MakeDumpTask(std::move(buffer), std::move(path)));
        };
        dump(colour, pre_aa ? "color" : "post");
        dump(motion, "motion");
        // The descriptions below promise the shader-read layout, so both images are brought back
        // to it after the copies, and the barriers are flushed before the evaluation.
        runtime.TransitionImage(colour, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                VK_ACCESS_2_SHADER_READ_BIT);
        runtime.TransitionImage(motion, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                VK_ACCESS_2_SHADER_READ_BIT);
        runtime.FlushBarriers();
    }

    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    const auto plain_view = [](Image& image, VkFormat format, bool storage) {
        ImageViewInfo info;
        info.format = format;
        info.is_storage = storage;
        return image.FindView(info, true).Handle();
    };
    // The in-place output needs a storage view and the general layout, because the upscaler writes
    // it from compute; the target was moved to that layout above for this case.
    const UpscalerImage output =
        upscaler ? upscaler->AcquireOutput(cmd)
                 : Describe(target, plain_view(target, target.info.format, true),
                            VK_IMAGE_LAYOUT_GENERAL);
    const UpscalerImage motion_in =
        Describe(motion, plain_view(motion, motion.info.format, false),
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The depth image is viewed in its own format: a depth format has no colour view.
    const UpscalerImage depth_in =
        Describe(depth, plain_view(depth, depth.info.format, false), depth_layout);
    const UpscalerImage colour_in =
        Describe(colour, plain_view(colour, colour.info.format, false),
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const u32 timestamp = scheduler.BeginFrameTimestamp(cmd);
    const bool evaluated =
        Dlss::Evaluate(cmd, colour_in, motion_in, depth_in, output, offset.x, offset.y, false);
    scheduler.EndFrameTimestamp(cmd, timestamp, 0);
    // The upscaler bound its own state: the draws after it set theirs again.
    dynamic_state_memo.valid = false;
    scheduler.GetDynamicState().Invalidate();
    // The state was invalidated before this return on purpose of order: the game's own resolve
    // draw comes next in the same command buffer and must set its state again.
    if (!evaluated) {
        return false;
    }
    ++stats.evaluated;

    // Frame generation's inputs: the picture without the HUD is the output, in place only when
    // it is the frame's size.
    const u64 display = exchange.display_extent.load(std::memory_order_acquire);
    // Compared in the same packing as the display extent. An in-place 1920x1080 output is
    // 0x0000078000000438 and differs from 3840x2160, so a null picture is passed to the tagging.
    const bool output_is_frame =
        upscaler || (u64{output.width} << 32 | output.height) == display;
    Dlss::TagFrameGenInputs(cmd, depth_in, motion_in, output_is_frame ? &output : nullptr);
    if (fsr3) {
        Fsr3::TagFrameGenInputs(cmd, depth_in, motion_in, offset.x, offset.y,
                                scheduler.CurrentTick());
    }
    // The tagging calls were given the same command buffer, so the remembered state is dropped a
    // second time after them.
    dynamic_state_memo.valid = false;
    scheduler.GetDynamicState().Invalidate();

    if (upscaler) {
        // The HUD layer: the game's resolve target, which the HUD draws go into; it starts as
        // the upscaled scene scaled down (its layer base), or transparent black.
        const VkExtent2D render_extent{width, height};
        const bool srgb = target.info.format == VK_FORMAT_R8G8B8A8_SRGB ||
                          target.info.format == VK_FORMAT_B8G8R8A8_SRGB;
        // An sRGB target does not get the scaled-down scene and takes the clear instead, as it
        // also does when the switch is off.
        if (LayerFillOn() && !srgb) {
            runtime.TransitionImage(target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                    VK_ACCESS_2_TRANSFER_WRITE_BIT);
            // The blit and the layer copy record straight into the command buffer. Pending
            // barriers must be flushed before each of them, or the target would still be in its
            // former layout when they run.
            runtime.FlushBarriers();
            upscaler->BlitOutput(cmd, target.Handle(), render_extent);
            runtime.TransitionImage(target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                    VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                    VK_ACCESS_2_TRANSFER_READ_BIT);
            runtime.FlushBarriers();
            upscaler->CopyLayerBase(cmd, target.Handle(), target.info.format, render_extent);
        } else {
            runtime.ClearColorImage(target, {0, 0, 1, 1}, VkClearColorValue{});
        }
        // Comes after the blit and the layer copy, which need the output as the evaluation left
        // it.
        upscaler->FinishOutput(cmd);

        // Ends whatever the last frame armed before deciding anew. If the sizes are equal or the
        // switch is off, the HUD then stays unredirected.
        hud.Disarm();
        hud_upscaler = nullptr;
        const VkExtent2D out = upscaler->ImageExtent();
        // With equal sizes the game's own target already has the output resolution, so no separate
        // HUD targets are needed.
        if (FullSizeHudOn() && (out.width != width || out.height != height)) {
            hud_targets = upscaler->PrepareHud(cmd, target.info.format, depth.info.format);
            hud_upscaler = upscaler;
            // Output size over render size for each axis: 1920x1080 drawn at 3840x2160 gives 2.0
            // and 2.0. UpdateHudRedirect copies it to hud_scale for redirected draws.
            hud_target_scale = {static_cast<f32>(out.width) / static_cast<f32>(width),
                                static_cast<f32>(out.height) / static_cast<f32>(height)};
            // The callback answers whether the layer can also be drawn in another format. It uses
            // hud_upscaler, which is therefore set before arming, and leaves the view in
            // hud_other_view for BeginHudTargets; a null view means no.
            hud.Arm(layer_address, static_cast<u32>(target.info.format), width,
                    [this](u32 format) {
                        hud_other_view = hud_upscaler->HudColorView(static_cast<VkFormat>(format));
                        return hud_other_view != VK_NULL_HANDLE;
                    });
        }
    }
    // The target holds what the GPU wrote (the layer fill or the clear), not the guest's bytes:
    // frame preparation takes only such a layer.
    target.MarkGpuWritten();

    // Frame counts 1, 1025, 2049 and so on are logged. A frame that returned earlier misses its
    // turn, and the next report comes 1024 frames later.
    if ((stats.frames & 1023) == 1) {
        LOG_INFO(Render_Vulkan,
                 "DLSS: {} frames ({} by DLSS, {} of them before SMAA, {} without inputs) at "
                 "{}x{}{}; jitter phase 1 {} / 2 {} / T2x off {} / unknown {}; {} frames at "
                 "Halton positions",
                 stats.frames, stats.evaluated, stats.pre_aa_colour, stats.without_inputs, width,
                 height, upscaler ? ", upscaled" : "", stats.phase_frames[1],
                 stats.phase_frames[2], stats.phase_frames[3], stats.phase_frames[0],
                 stats.halton_frames);
        const Dlss::Settings& settings = Dlss::GetSettings();
        // The exchanges empty the pass counters and the division turns them into whole passes a
        // frame: 5120 passes since the last report print as 5. The first report covers too few
        // frames for this and rounds down accordingly.
        LOG_INFO(Render_Vulkan,
                 "DLSS HUD layer a frame: {} passes after the resolve, {} with depth, {} with "
                 "clipping off; preset {}, sharpness {:.2f}, full-size HUD ended at a shadow pass "
                 "{} / without its marker {}",
                 hud_layer_passes[0].exchange(0) / 1024, hud_layer_passes[1].exchange(0) / 1024,
                 hud_layer_passes[2].exchange(0) / 1024, settings.preset.load(),
                 settings.sharpness.load(), hud.EndedAtShadowPass(), hud.EndedWithoutMarker());
        hud.ResetEndCounts();
    }
    return true;
}

// Feeds the three counters that DlssResolve logs and empties. It has no effect on the drawing.
void Rasterizer::CountHudLayerPass(const GraphicsPipeline& pipeline) {
    const UpscaleExchange& exchange = GetUpscaleExchange();
    const VAddr layer = exchange.layer_address.load(std::memory_order_relaxed);
    // Counts a draw if it writes colour target 0 and that target starts at the published layer
    // address, while upscaling is on. An empty target id is ruled out before its binding is
    // compared.
    if (layer == 0 || !(pipeline.Key().mrt_mask & 1) ||
        !exchange.upscale_on.load(std::memory_order_relaxed) || !GetUpscalerState().InEffect() ||
        targets[0].id == Common::SlotId{} || targets[0].binding.info.guest_address != layer) {
        return;
    }
    const u32* regs = View().regs;
    hud_layer_passes[0].fetch_add(1, std::memory_order_relaxed);
    // The last entry of `targets` is the depth target; an empty id means the draw has none.
    if (targets.back().id != Common::SlotId{}) {
        hud_layer_passes[1].fetch_add(1, std::memory_order_relaxed);
    }
    const bool clip_off = ((regs[Regs::PA_CL_CLIP_CNTL] >> 16) & 1) != 0;
    // Either condition is enough, so a draw of primitive type 17 is counted whatever the clip bit
    // says.
    if (clip_off || regs[Regs::VGT_PRIMITIVE_TYPE] == 17) {
        hud_layer_passes[2].fetch_add(1, std::memory_order_relaxed);
    }
}

// Decides for one draw whether it goes to the output-size HUD targets. It gathers the draw's
// registers into facts for `hud`, then sets hud_redirected and hud_scale, which must be current
// before the draw's targets and dynamic state are set.
void Rasterizer::UpdateHudRedirect(const GraphicsPipeline& pipeline) {
    const bool was = hud_redirected;
    bool changed = false;
    if (!hud.Armed()) {
        hud.Decide({}, false, changed);
        hud_redirected = false;
    } else {
        const u32* regs = View().regs;
        const GraphicsPipelineKey& key = pipeline.Key();
        HudDrawFacts facts;
        facts.depth_base = regs[Regs::DB_Z_READ_BASE];
        facts.depth_valid = (regs[Regs::DB_Z_INFO] & 3) != 0;
        // The field counts groups of 8 texels less one: 239 stands for (239 + 1) * 8 = 1920.
        facts.depth_pitch = ((regs[Regs::DB_DEPTH_SIZE] & 0x7FF) + 1) * 8;
        const u32 control = regs[Regs::DB_DEPTH_CONTROL];
        // Bit 1 is the depth test, bit 2 the depth write and bits 4 to 6 the compare function:
        // 0x36 means test on, write on, function 3.
        facts.z_enable = (control >> 1) & 1;
        facts.z_write = (control >> 2) & 1;
        facts.z_function = (control >> 4) & 7;
        facts.color_mask = key.mrt_mask;
        if (key.mrt_mask & 1) {
            const auto cb = ColourTargetRegs(regs, 0);
            if (const auto info = ImageInfo::FromColorBuffer(cb, View().colour_hints[0],
                                                             liverpool->NeoMode())) {
                facts.color0_address = info->guest_address;
            }
            const VkFormat format = LiverpoolToVK::SurfaceFormat((cb[4] >> 2) & 0x1F,
                                                                 (cb[4] >> 8) & 7);
            // The register's format is passed through the device's supported formats, so that it
            // can be compared with the real image format given to Arm.
            facts.color0_format = static_cast<u32>(instance.GetSupportedFormat(
                format, VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT));
        }
        facts.samples = std::max<u32>(key.color_samples[0], 1);
        const Shader::Info* ps = pipeline.Stage(FragmentSlot);
        facts.pixel_shader_hash = ps ? ps->pgm_hash : 0;
        const bool paused =
            ImGui::GameMenuMouse::clockStopped.load(std::memory_order_relaxed) &&
            ImGui::GameMenuMouse::menuMode.load(std::memory_order_relaxed);
        // Decide is the left operand so that it runs for each draw while armed, even with no
        // upscaler. The pointer test then guarantees BeginHudTargets a valid hud_upscaler.
        hud_redirected = hud.Decide(facts, paused, changed) && hud_upscaler != nullptr;
    }
    hud_scale = hud_redirected ? hud_target_scale : std::array<f32, 2>{1.0f, 1.0f};
    // Going to or from the HUD targets changes the scale too, so dynamic state remembered for the
    // other target must not be reused.
    if (hud_redirected != was) {
        dynamic_state_memo.valid = false;
    }
}

// Builds the render state for a redirected draw from the HUD targets in place of the game's. Call
// it only while hud_redirected is true, since hud_upscaler is used without a null test. It does
// not begin the rendering itself.
RenderState Rasterizer::BeginHudTargets(const GraphicsPipeline& pipeline) {
    const u32* regs = View().regs;
    CountHudLayerPass(pipeline);
    const GraphicsPipelineKey& key = pipeline.Key();
    RenderState state{};
    // The pipeline's full attachment count is kept although just slot 0 gets a view: in dynamic
    // rendering the count must match the pipeline's, and the other slots stay null.
    state.colour_count = static_cast<u16>(key.num_color_attachments);
    if (key.num_color_attachments > 0 && (key.mrt_mask & 1)) {
        RenderState::Colour& colour = state.colour[0];
        // The other view is used when `hud` asks for it and one was obtained; otherwise the draw
        // goes through the standard HUD colour view.
        const VkImageView view = hud.UsesOtherView() && hud_other_view ? hud_other_view
                                                                        : hud_targets.color;
        colour.view = reinterpret_cast<u64>(view);
        colour.layout = static_cast<u32>(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
    if (targets.back().id != Common::SlotId{} && hud_targets.depth) {
        const u32 render = regs[Regs::DB_RENDER_CONTROL];
        const u32 control = regs[Regs::DB_DEPTH_CONTROL];
        state.depth_view = reinterpret_cast<u64>(hud_targets.depth);
        state.depth_layout = static_cast<u32>(hud_targets.has_stencil
                                                  ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                                  : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
        state.has_depth = 1;
        // A depth clear needs bit 0 of the render control and both the depth test and write bits:
        // a control of 0x36 masks to 6 and clears, while 0x32 masks to 2 and does not.
        const bool depth_clear = (render & 1) != 0 && (control & 6) == 6;
        state.clear_depth = depth_clear ? 1 : 0;
        // The register holds the bits of a float, so they are reinterpreted and not converted:
        // 0x3F800000 is 1.0.
        state.depth_clear = depth_clear ? std::bit_cast<f32>(regs[Regs::DB_DEPTH_CLEAR]) : 0.0f;
        if (hud_targets.has_stencil) {
            // The stencil clear has its own bit and does not depend on the depth test or write.
            // The low 8 bits of the register are its value.
            const bool stencil_clear = ((render >> 1) & 1) != 0;
            state.has_stencil = 1;
            state.clear_stencil = stencil_clear ? 1 : 0;
            state.stencil_clear = stencil_clear ? (regs[Regs::DB_STENCIL_CLEAR] & 0xFF) : 0;
        }
    }
    // The state keeps sizes in 16 bits; without the limit a larger extent would wrap to a small
    // one.
    state.width = static_cast<u16>(std::min<u32>(hud_targets.extent.width, 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(hud_targets.extent.height, 0xFFFF));
    state.layers = 1;
    hud_upscaler->hud_drawn.store(true, std::memory_order_release);
    // The HUD targets are written by one rendering after another: each new one waits for the
    // attachment writes before it.
    if (!scheduler.IsRendering() ||
        scheduler.GetRenderState().colour[0].view != reinterpret_cast<u64>(hud_targets.color)) {
        scheduler.EndRendering();
        constexpr VkPipelineStageFlags2 stages = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                                 VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                                                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        // A global memory barrier is enough because no layout changes. Reads are in the
        // destination mask since blending and the depth test read what earlier draws wrote.
        VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        barrier.srcStageMask = barrier.dstStageMask = stages;
        barrier.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &barrier;
        scheduler.Sink().PipelineBarrier2(dependency);
    }
    return state;
}

} // namespace Render::Vk
