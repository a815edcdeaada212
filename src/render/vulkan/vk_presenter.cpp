// The presenter's construction and destruction, the frame pool and the hand-over of frames to
// the present thread, frame preparation at flips and the presentation of one frame.

#include "render/vulkan/vk_presenter.h"

#include "common/assert.h"
#include "common/env_switch.h"
#include "common/host/thread.h"
#include "common/logging/log.h"
#include "common/splash_screen.h"
#include "common/thread.h"
#include "core/debug_state.h"
#include "core/libraries/videoout/driver.h"
#include "imgui/imgui_core.h"
#include "imgui/imgui_fonts.h"
#include "render/amdgpu/log_limited.h"
#include "render/live_settings.h"
#include "render/presenter_requests.h"
#include "render/start_times.h"
#include "render/texture_cache/blit_helper.h"
#include "render/texture_cache/ms_blit_helper.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/dlss_upscale.h"
#include "render/vulkan/menu_probe.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_present_window.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_screenshot.h"
#include <chrono>
#include <cmath>
#include <malloc.h>
#include <imgui.h>
#include <stb_image.h>

namespace Render::Vk {

namespace {

s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkPipelineStageFlags2 src_stage,
                  VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                  VkAccessFlags2 dst_access, VkImageLayout old_layout, VkImageLayout new_layout) {
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
}

/// The frame's image, about to be drawn: its earlier contents are discarded.
void BeginDrawing(VkCommandBuffer cmd, Frame* frame) {
    ImageBarrier(cmd, frame->image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}

} // namespace

namespace PresentFit {

std::optional<Size> OutputSize(Size avail, float frame_aspect) {
    if (avail.width == 0 || avail.height == 0 || !(frame_aspect > 0.0f) ||
        !std::isfinite(frame_aspect)) {
        return std::nullopt;
    }
    Size out = avail;
    const float avail_aspect =
        static_cast<float>(avail.width) / static_cast<float>(avail.height);
    if (avail_aspect > frame_aspect) {
        out.width = static_cast<u32>(frame_aspect * static_cast<float>(avail.height));
    } else {
        out.height = static_cast<u32>(static_cast<float>(avail.width) / frame_aspect);
    }
    if (out.width == 0 || out.height == 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<Placement> FitPicture(Size picture, Size avail) {
    if (picture.width == 0 || picture.height == 0 || avail.width == 0 || avail.height == 0) {
        return std::nullopt;
    }
    const float r = static_cast<float>(picture.width) / static_cast<float>(picture.height);
    const float avail_aspect =
        static_cast<float>(avail.width) / static_cast<float>(avail.height);
    Placement out;
    if (r > avail_aspect) {
        out.size = {avail.width, static_cast<u32>(static_cast<float>(avail.width) / r)};
    } else {
        out.size = {static_cast<u32>(r * static_cast<float>(avail.height)), avail.height};
    }
    out.offset_x = (avail.width - out.size.width) / 2;
    out.offset_y = (avail.height - out.size.height) / 2;
    return out;
}

} // namespace PresentFit

VkFormat GetFrameViewFormat(u32 pixel_format) {
    switch (pixel_format) {
    case 0x80000000:
        return VK_FORMAT_B8G8R8A8_SRGB;
    case 0x80002200:
        return VK_FORMAT_R8G8B8A8_SRGB;
    case 0x88000000:
    case 0x88060000:
    case 0x88740000:
        return VK_FORMAT_A2R10G10B10_UNORM_PACK32;
    case 0xC1060000:
        // A video-out format of its own: half floats, sampled as they are.
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

bool SyncPresentFromSwitch(std::optional<std::string_view> value) {
    return value && value->starts_with("1");
}

std::optional<DisplayImageSource::View> NullDisplayImageSource::Prepare(
    const Libraries::VideoOut::BufferAttributeGroup&, VAddr, VkFormat) {
    return std::nullopt;
}

void TextureCacheDisplaySource::Register(const Libraries::VideoOut::BufferAttributeGroup& group,
                                         VAddr address) {
    LOG_DEBUG(Render_Vulkan, "Display buffer {}x{} at {:#x}", group.attrib.width,
              group.attrib.height, address);
}

std::optional<DisplayImageSource::View> TextureCacheDisplaySource::Prepare(
    const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address,
    VkFormat view_format) {
    const std::optional<ImageInfo> info = ImageInfo::FromDisplayBuffer(group, address);
    if (!info) {
        return std::nullopt;
    }
    if (!rasterizer.IsMapped(address, info->guest_size)) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Display buffer {}x{} at {:#x} ({:#x} bytes) is not in mapped memory: the "
                    "flip shows black",
                    info->width, info->height, address, info->guest_size);
        return std::nullopt;
    }
    TextureCache& cache = rasterizer.Textures();
    const Common::SlotId id = cache.FindImage(*info);
    if (id == cache.NullImageId()) {
        return std::nullopt;
    }
    Image& image = cache.TouchImage(id);
    image.usage_marks |= Image::UsageDisplay;
    cache.TrackImage(id);
    cache.RefreshImage(image);
    ImageViewInfo view_info;
    view_info.format = view_format;
    const VkImageView view = image.FindView(view_info, true).Handle();
    // The cache's images allow views of other formats.
    VkImageView encoded = VK_NULL_HANDLE;
    if (const VkFormat unorm = PostProcessing::UnormTwin(view_format);
        unorm != VK_FORMAT_UNDEFINED) {
        view_info.format = unorm;
        encoded = image.FindView(view_info, true).Handle();
    }
    // FSR 1 reads it in a compute or fragment shader, the post-processing pass in a fragment
    // shader.
    runtime.TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                            VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    runtime.FlushBarriers();
    return View{view,   image.Handle(), image.info.width, image.info.height, image.info.format,
                encoded};
}

std::optional<DisplayImageSource::View> TextureCacheDisplaySource::HudLayer(VAddr address,
                                                                            u32 width,
                                                                            u32 height) {
    TextureCache& cache = rasterizer.Textures();
    TextureCache::ImageIds ids;
    cache.CollectOverlaps(address, address + 1, ids);
    for (const Common::SlotId id : ids) {
        Image& image = cache.GetImage(id);
        if (image.info.guest_address != address || image.info.width != width ||
            image.info.height != height || image.info.array_layers != 1 ||
            image.info.num_samples != 1 || (image.flags & Image::CpuModified)) {
            continue;
        }
        cache.TouchImage(id);
        runtime.TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        ImageViewInfo view_info;
        view_info.format = image.info.format;
        const ImageView& view = image.FindView(view_info, true);
        return View{view.Handle(), image.Handle(), width, height, image.info.format};
    }
    return std::nullopt;
}

Presenter::Presenter(PresentWindow& window_, AmdGpu::Liverpool* liverpool_,
                     PresenterConfig config_)
    : window{window_}, liverpool{liverpool_}, config{std::move(config_)} {
    // Each step's time goes into one log line at the end, so that a slow start shows its cause.
    StartTimes times{"renderer"};
    // The overlay's fonts take long to build: they are built on a thread, for the usual image
    // limit, while the renderer's start and the game's run up to the first frame, which takes
    // them (from earlier in the program's start when it began them).
    auto overlay_fonts =
        config.overlay_fonts ? std::move(config.overlay_fonts) : ImGui::Core::StartFonts();
    // The instance and device, then the three schedulers: the draw scheduler on the graphics
    // queue (the rasterizer's), the present and vertical-blank schedulers on the present queue.
    instance = std::make_unique<Instance>(WindowSystem::Sdl, config.gpu_id, config.validation,
                                          config.crash_diagnostic,
                                          WindowSystemExtensions(window.Handle()),
                                          config.before_device_creation,
                                          config.validation_settings);
    times.Mark("instance and device");
    draw_scheduler = std::make_unique<Scheduler>(*instance);
    present_scheduler = std::make_unique<Scheduler>(*instance, true);
    vblank_scheduler = std::make_unique<Scheduler>(*instance, true);
    // The upscaler's images and composite (none when the upscalers are switched off).
    upscaler = DlssUpscale::Get(*instance);
    times.Mark("schedulers and upscaler");
    // The swapchain; the overlay core draws into its images (it starts below).
    swapchain = std::make_unique<Swapchain>(*instance, window, config.swapchain);
    times.Mark("swapchain");
    // The runtime draws its multisample copies and depth reinterpretations.
    runtime = std::make_unique<Runtime>(*instance, *draw_scheduler,
                                        std::make_unique<MsBlitHelper>(*instance, *draw_scheduler));
    times.Mark("runtime");
    // The rasterizer with its buffer, texture and pipeline caches over the draw scheduler and
    // the runtime; it binds itself to the command processor before the game submits.
    if (liverpool && config.rasterizer) {
        rasterizer = std::make_unique<Rasterizer>(*instance, *draw_scheduler, *runtime, liverpool,
                                                  *config.rasterizer);
    }
    if (config.display_source) {
        display_source = config.display_source(*instance, *draw_scheduler, *runtime);
    } else if (rasterizer) {
        display_source = std::make_unique<TextureCacheDisplaySource>(*rasterizer, *runtime);
    } else {
        display_source = std::make_unique<NullDisplayImageSource>();
    }
    times.Mark("rasterizer");

    // As many frames as the swapchain has images (three when it has none: a window that
    // went away while the renderer started).
    const u32 count = swapchain->GetImageCount() ? swapchain->GetImageCount() : 3;
    draw_scheduler->MeasureGpuTime();
    const VkDevice device = static_cast<VkDevice>(instance->GetDevice());
    std::vector<Frame*> pool;
    for (u32 i = 0; i < count; ++i) {
        auto frame = std::make_unique<Frame>();
        frame->id = static_cast<u8>(i);
        const VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr,
                                      VK_FENCE_CREATE_SIGNALED_BIT};
        const VkResult r = Dispatch().vkCreateFence(device, &fence, nullptr, &frame->present_done);
        ASSERT_MSG(r == VK_SUCCESS, "Failed to {}: vk::Result={}", "create present done fence",
                   ResultName(r));
        pool.push_back(frame.get());
        frames.push_back(std::move(frame));
    }
    exchange = std::make_unique<FrameExchange<Frame>>(pool);

    fsr_settings = {config.fsr_enabled, config.rcas_enabled,
                    static_cast<float>(config.rcas_attenuation) / 1000.0f};
    fsr_pass = std::make_unique<FsrPass>();
    const bool fsr_can_half =
        Fsr::HalfPrecision(instance->GetFeatures(), instance->GetVk12Features());
    const bool fsr_half = fsr_can_half &&
                          config.fsr_half.value_or(Fsr::PickHalf(
                              instance->GetFeatures(), instance->GetVk12Features(),
                              instance->GetProperties().deviceType));
    const char* fsr_why = fsr_half              ? ""
                          : !fsr_can_half       ? ": the device has no 16-bit shader arithmetic"
                          : config.fsr_half     ? ": as configured"
                                                : ": binary16 runs slower on a CPU device";
    LOG_INFO(Render_Vulkan, "FSR 1 in {} precision{}", fsr_half ? "half" : "single", fsr_why);
    pp_pass = std::make_unique<PostProcessingPass>();
    // Only the game's frames (PrepareFrame) run the two passes: their pipelines are compiled on
    // a thread meanwhile, which the first such frame, or the destructor, waits for.
    pass_setup = std::jthread{
        [this, device, count, fsr_half, format = swapchain->GetSurfaceFormat().format] {
            Common::SetCurrentThreadName("VantorEmberlin:PresentPasses");
            fsr_pass->Create(device, instance->GetAllocator(), *draw_scheduler, count, fsr_half,
                             config.host_markers, format);
            pp_pass->Create(device, format, config.host_markers);
        }};
    times.Mark("frames and passes");
    // The overlay core, before any frame is presented; its first frame takes the fonts.
    ImGui::Core::Initialize(*instance, swapchain->GetImageCount(),
                            swapchain->GetSurfaceFormat().format, std::move(overlay_fonts));
    times.Mark("overlay");

    const bool sync = config.sync_present.value_or(
        SyncPresentFromSwitch(Common::GetEnvSwitch("VANTOR_SYNC_PRESENT")));
    threaded = !sync;
    if (threaded) {
        present_thread = std::jthread{[this](std::stop_token stop) { PresentThread(stop); }};
    }
    LOG_INFO(Render_Vulkan, "Presenting on {}",
             sync ? "the vblank thread" : "a thread of its own");
    times.Log();
}

Presenter::~Presenter() {
    Stop();
    // Everything the GPU could read is finished (Stop waited): the frames, the overlay core,
    // then the rest in reverse order of construction.
    DestroyFrames();
    DestroySplash();
    ImGui::Core::Shutdown();
    {
        std::scoped_lock lock{draw_mutex};
        WaitForPasses();
    }
    pp_pass.reset();
    fsr_pass.reset();
    exchange.reset();
    display_source.reset();
    rasterizer.reset();
    upscaler = nullptr;
    DlssUpscale::Release();
    GetMenuProbe().Release();
    runtime.reset();
    swapchain.reset();
    vblank_scheduler.reset();
    present_scheduler.reset();
    draw_scheduler.reset();
    instance.reset();
}

void Presenter::StopFrames() {
    frames_stopped.store(true, std::memory_order_release);
    exchange->Stop();
}

bool Presenter::LeaveDisplay(std::chrono::milliseconds limit) {
    display_gone.store(true);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (presenting.load() != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

void Presenter::Stop() {
    if (stopped.exchange(true)) {
        return;
    }
    StopFrames();
    // The present thread first: it is the consumer of the frames and the only user of the
    // swapchain. Then every scheduler's work is submitted and waited for.
    if (present_thread.joinable()) {
        present_thread.request_stop();
        present_thread.join();
    }
    std::scoped_lock lock{draw_mutex};
    const auto finish_work = [this] {
        for (Scheduler* scheduler :
             {draw_scheduler.get(), present_scheduler.get(), vblank_scheduler.get()}) {
            const u64 tick = scheduler->CurrentTick();
            scheduler->Flush();
            scheduler->Wait(tick);
            // Releases deferred past that work (FSR 1's replaced images) run now.
            scheduler->RunCompletedOperations();
        }
    };
    // The frames prepared so far read the display images: their work is done before the
    // images can go.
    finish_work();
    // The rasterizer before its caches, and only once nothing submits (the command processor's
    // thread is stopped): a late flip finds no display image and shows black.
    display_source = std::make_unique<NullDisplayImageSource>();
    rasterizer.reset();
    finish_work();
}

void Presenter::WaitForPasses() {
    if (pass_setup.joinable()) {
        pass_setup.join();
    }
}

void Presenter::DestroyFrames() {
    auto& d = Dispatch();
    const VkDevice device = static_cast<VkDevice>(instance->GetDevice());
    for (auto& frame : frames) {
        if (frame->imgui_texture) {
            ImGui::Core::RemoveTexture(frame->imgui_texture);
        }
        d.vkDestroyImageView(device, frame->display_view, nullptr);
        d.vkDestroyImageView(device, frame->srgb_view, nullptr);
        if (frame->image_view) {
            d.vkDestroyImageView(device, frame->image_view, nullptr);
        }
        if (frame->image) {
            instance->GetAllocator().DestroyImage(frame->image, frame->allocation);
        }
        d.vkDestroyFence(device, frame->present_done, nullptr);
    }
    frames.clear();
}

// --- Frames ---------------------------------------------------------------------------------

void Presenter::WaitForFrame(Frame* frame) {
    const VkDevice device = static_cast<VkDevice>(instance->GetDevice());
    for (;;) {
        const VkResult r =
            Dispatch().vkWaitForFences(device, 1, &frame->present_done, VK_TRUE, UINT64_MAX);
        if (r == VK_SUCCESS) {
            return;
        }
        if (r == VK_ERROR_DEVICE_LOST) {
            ReportDeviceLost();
            ASSERT_MSG(false, "Device lost during waiting for a frame");
        }
    }
}

void Presenter::WaitForFrameWork(Frame* frame) {
    WaitForFrame(frame);
    // The fence covers the frame's last presentation only; a preparation that was never
    // presented may still write or read the image.
    if (frame->ready_timeline) {
        frame->ready_timeline->Wait(frame->ready_tick);
    }
}

Frame* Presenter::GetRenderFrame(std::optional<PresentFit::Size> size, bool any_size) {
    Frame* frame = exchange->TakeFree();
    if (!frame) {
        return nullptr; // the frames are stopped: the flip is dropped
    }
    LOG_DEBUG(Render_Vulkan, "Got render frame, remaining {}", exchange->FreeCount());
    WaitForFrameWork(frame);
    if (any_size && frame->width && frame->height) {
        size = PresentFit::Size{frame->width, frame->height};
    }
    const u32 width = size ? size->width : output_width.load(std::memory_order_acquire);
    const u32 height = size ? size->height : output_height.load(std::memory_order_acquire);
    if (frame->width != width || frame->height != height ||
        frame->is_hdr != swapchain->GetHDR()) {
        RecreateFrame(frame, width, height);
    }
    return frame;
}

void Presenter::RecreateFrame(Frame* frame, u32 width, u32 height) {
    auto& d = Dispatch();
    const VkDevice device = static_cast<VkDevice>(instance->GetDevice());
    if (frame->imgui_texture) {
        ImGui::Core::RemoveTexture(frame->imgui_texture);
        frame->imgui_texture = nullptr;
    }
    for (VkImageView* view : {&frame->image_view, &frame->display_view, &frame->srgb_view}) {
        d.vkDestroyImageView(device, *view, nullptr);
        *view = VK_NULL_HANDLE;
    }
    if (frame->image) {
        instance->GetAllocator().DestroyImage(frame->image, frame->allocation);
        frame->image = VK_NULL_HANDLE;
        frame->allocation = nullptr;
    }
    const VkFormat format = swapchain->GetSurfaceFormat().format;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // Sized by the window: memory of its own, which goes with it at the next size.
    const VkResult r = instance->GetAllocator().CreateImage(
        info, AllocationCreateInfo{.dedicated = true}, &frame->image, &frame->allocation);
    if (r != VK_SUCCESS) {
        LOG_CRITICAL(Render_Vulkan, "Failed allocating texture with error {}", ResultName(r));
        UNREACHABLE();
    }
    SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(frame->image),
                  fmt::format("Frame image #{}", frame->id));
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = frame->image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkResult vr = d.vkCreateImageView(device, &view, nullptr, &frame->image_view);
    ASSERT_MSG(vr == VK_SUCCESS, "Failed to {}: vk::Result={}", "create frame image view",
               ResultName(vr));
    view.components.a = VK_COMPONENT_SWIZZLE_ONE;
    const VkResult dr = d.vkCreateImageView(device, &view, nullptr, &frame->display_view);
    ASSERT_MSG(dr == VK_SUCCESS, "Failed to {}: vk::Result={}", "create frame display view",
               ResultName(dr));
    if (const VkFormat twin = PostProcessing::SrgbTwin(format); twin != VK_FORMAT_UNDEFINED) {
        view.format = twin;
        view.components.a = VK_COMPONENT_SWIZZLE_IDENTITY;
        const VkResult sr = d.vkCreateImageView(device, &view, nullptr, &frame->srgb_view);
        ASSERT_MSG(sr == VK_SUCCESS, "Failed to {}: vk::Result={}", "create frame sRGB view",
                   ResultName(sr));
    }
    frame->width = width;
    frame->height = height;
    frame->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    LOG_INFO(Render_Vulkan, "Frame image #{} made at {}x{}", frame->id, width, height);
    // On a device whose memory is the host's, the old image's memory went back to the host
    // heap, which keeps freed pages of its arenas: given back, they do not stay resident
    // through every size the window takes.
    if (instance->GetProperties().deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        malloc_trim(0);
    }
    frame->imgui_texture =
        ImGui::Core::AddTexture(frame->display_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    frame->is_hdr = swapchain->GetHDR();
    frame->format = format;
}

FsrSettings Presenter::CurrentFsrSettings() const {
    FsrSettings settings = fsr_settings;
    // The in-game settings' switches, once the player changed them, stand over the
    // configured ones.
    if (const s32 enable = LiveSettings::fsr1_enable.load(std::memory_order_relaxed);
        enable >= 0) {
        settings.enable = enable != 0;
    }
    if (const s32 rcas = LiveSettings::fsr1_rcas.load(std::memory_order_relaxed); rcas >= 0) {
        settings.use_rcas = rcas != 0;
    }
    return settings;
}

void Presenter::FinishFrame(Scheduler& scheduler, Frame* frame) {
    frame->ready_semaphore = scheduler.GetMasterSemaphore().Handle();
    frame->ready_timeline = &scheduler.GetMasterSemaphore();
    frame->ready_tick = scheduler.CurrentTick();
    scheduler.Flush();
}

void Presenter::RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                        VAddr address) {
    std::scoped_lock lock{draw_mutex};
    display_source->Register(group, address);
}

Libraries::VideoOut::Frame* Presenter::PrepareFrame(
    const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) {
    const auto& attrib = group.attrib;
    const VkFormat view_format = GetFrameViewFormat(attrib.pixel_format);
    // After the draws sent before the flip, and never beside the rasterizer's recording.
    const MapLock recording = rasterizer ? rasterizer->LockForHostRecording() : MapLock{};
    std::scoped_lock lock{draw_mutex};
    WaitForPasses();
    // The attributes are the game's: a buffer the source cannot show is a black frame. The
    // game flips it again and again, so its line is limited.
    std::optional<DisplayImageSource::View> source;
    if (view_format == VK_FORMAT_UNDEFINED) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown format={:#x}: the flip shows black",
                    attrib.pixel_format);
    } else if (attrib.width == 0 || attrib.height == 0) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Display buffer at {:#x} is {}x{}: the flip shows black", address, attrib.width,
                    attrib.height);
    } else {
        source = display_source->Prepare(group, address, view_format);
    }

    // A picture the pass would draw plain and FSR 1 would not scale is copied at its own size,
    // whatever the window's: the display window's draw, which fills the window every frame,
    // scales it. A pass to the output size would fill it once more.
    // The upscaler and the game see the output size whatever size the frame is made at.
    const PresentFit::Size output{output_width.load(std::memory_order_acquire),
                                  output_height.load(std::memory_order_acquire)};
    std::optional<PresentFit::Size> frame_size;
    if (source && config.copy_kept_pictures &&
        !(upscaler && upscaler->output_ready.load(std::memory_order_acquire))) {
        PostProcessingSettings look;
        look.gamma = pp_gamma.load(std::memory_order_relaxed);
        look.hdr = pp_hdr.load(std::memory_order_relaxed);
        look.srgb_input = attrib.pixel_format == 0x88000000 ? 1 : 0;
        if (!Fsr::Runs(CurrentFsrSettings().enable, source->width, source->height, output.width,
                       output.height) &&
            pp_pass->DrawsPlain(look)) {
            frame_size = PresentFit::Size{source->width, source->height};
        }
    }
    Frame* frame = GetRenderFrame(frame_size);
    if (!frame) {
        return nullptr;
    }
    frame->upscaler_frame = Dlss::ApplyOptions();
    UpscaleExchange& upscale = GetUpscaleExchange();
    // No resolve since the last frame: the game renders the next ones with its own jitter.
    if (!upscale.resolve_ran.exchange(false)) {
        upscale.SetJitterPhaseCount(0);
    }
    const PresentFit::Size display = frame_size ? output : PresentFit::Size{frame->width,
                                                                            frame->height};
    upscale.display_extent.store((u64{display.width} << 32) | display.height,
                                 std::memory_order_release);
    Scheduler& scheduler = *draw_scheduler;
    scheduler.EndRendering();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    BeginDrawing(cmd, frame);
    // The upscaler's output when the resolve upscaled this frame's scene: the HUD layer is the
    // game's resolve target, composited over the upscaled scene at the frame's size.
    std::optional<DlssUpscale::CompositeInputs> composite;
    // The picture the menu probe reads: the HUD layer (or the full-size HUD drawn over it) when
    // upscaled, else the display image.
    std::optional<RawProbeImage> probe;
    if (upscaler) {
        const u64 layer = upscale.layer_address.load(std::memory_order_acquire);
        const u32 render_width = upscale.render_width.load(std::memory_order_acquire);
        const u32 render_height = upscale.render_height.load(std::memory_order_acquire);
        if (source && layer != 0 && upscaler->output_ready.load(std::memory_order_acquire)) {
            if (const auto hud = display_source->HudLayer(layer, render_width, render_height)) {
                const bool full_hud = upscaler->hud_drawn.load() && upscaler->HudColorImage() &&
                                      upscaler->HudExtent().width ==
                                          upscaler->ImageExtent().width &&
                                      upscaler->HudExtent().height ==
                                          upscaler->ImageExtent().height;
                probe = full_hud ? RawProbeImage{upscaler->HudColorImage(), hud->format,
                                                 upscaler->HudExtent().width,
                                                 upscaler->HudExtent().height}
                                 : RawProbeImage{hud->image, hud->format, hud->width,
                                                 hud->height,
                                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
                composite = upscaler->TakeCompositeInputs(
                    hud->view, Dlss::GetSettings().sharpness.load(std::memory_order_relaxed));
            }
        }
        upscaler->SetOutputSize(display.width, display.height, render_width, render_height);
    }
    runtime->FlushBarriers();
    if (!probe && source) {
        probe = RawProbeImage{source->image, source->format, source->width, source->height,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    }
    if (probe) {
        GetMenuProbe().Request(*instance, scheduler, *probe, CurrentMenuProbeFlags());
    }
    std::unique_ptr<PendingScreenshot> shot;
    if (source && source->width && source->height) {
        frame_aspect.store(static_cast<float>(source->width) / static_cast<float>(source->height),
                           std::memory_order_release);
        // Game screenshots: the display image as the game drew it, before any processing.
        if (const u32 count = TakeGameScreenshotRequests(GetPresenterRequests()); count > 0) {
            shot = std::make_unique<PendingScreenshot>(*instance, false, count, source->width,
                                                       source->height, view_format,
                                                       attrib.pixel_format == 0x88740000);
            shot->RecordCopy(cmd, source->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        PostProcessingSettings settings;
        settings.gamma = pp_gamma.load(std::memory_order_relaxed);
        settings.hdr = pp_hdr.load(std::memory_order_relaxed);
        if (composite) {
            const u32 slot = scheduler.BeginFrameTimestamp(cmd);
            DlssUpscale::RecordComposite(cmd, *composite);
            settings.srgb_input = 0;
            pp_pass->Render(cmd, composite->composite_view,
                            {frame->image, frame->image_view, frame->width, frame->height,
                             VK_FORMAT_UNDEFINED, frame->srgb_view},
                            settings);
            scheduler.EndFrameTimestamp(cmd, slot, 1);
            picture_copied.store(false, std::memory_order_release);
        } else {
            // FSR 1 to the frame's size when the frame is larger, then post-processing; or
            // FSR 1 drawing the frame itself where the pass would only encode its picture.
            const FsrSettings fsr = CurrentFsrSettings();
            settings.srgb_input = attrib.pixel_format == 0x88000000 ? 1 : 0;
            const PostProcessingPass::Target target{frame->image, frame->image_view,
                                                    frame->width, frame->height,
                                                    frame->format, frame->srgb_view};
            const bool fsr_runs =
                Fsr::Runs(fsr.enable, source->width, source->height, frame->width, frame->height);
            // FSR 1 works on the encoded picture, as it is made to be fed: an 8-bit sRGB source
            // is read through its UNORM view (no decode at each of EASU's texel reads), and
            // what FSR 1 draws is then encoded too. HDR output takes the decoded picture.
            const bool encoded_view = source->encoded_view && !frame->is_hdr;
            const VkImageView fsr_input = encoded_view ? source->encoded_view : source->view;
            const bool fsr_encoded = encoded_view || settings.srgb_input != 0;
            PostProcessingSettings decoded_look = settings;
            decoded_look.srgb_input = 0;
            const bool fsr_draws = fsr_pass->DrawsFrames(frame->format) &&
                                   Fsr::DrawsFrame(fsr_runs, fsr_pass->Half(), frame->is_hdr,
                                                   fsr_encoded, pp_pass->DrawsPlain(decoded_look));
            bool copied = false;
            if (fsr_draws) {
                fsr_pass->RenderFrame(cmd, fsr_input, source->width, source->height, target, fsr);
            } else if (fsr_runs) {
                const VkImageView sampled =
                    fsr_pass->Render(cmd, fsr_input, source->width, source->height, frame->width,
                                     frame->height, fsr, frame->is_hdr);
                // The pass decodes FSR 1's encoded picture itself.
                settings.srgb_input = fsr_encoded ? 1 : 0;
                pp_pass->Render(cmd, sampled, target, settings);
            } else {
                const VkImageView sampled =
                    fsr_pass->Render(cmd, source->view, source->width, source->height, frame->width,
                                     frame->height, fsr, frame->is_hdr);
                if (config.copy_kept_pictures) {
                    // At the display image's own size a pass that keeps every byte is a copy.
                    copied = pp_pass->RenderOrCopy(
                        cmd,
                        {source->view, view_format, source->image, source->width, source->height},
                        target, settings);
                } else {
                    pp_pass->Render(cmd, sampled, target, settings);
                }
            }
            fsr_ran.store(fsr_pass->Ran(), std::memory_order_release);
            picture_copied.store(copied, std::memory_order_release);
        }
    } else {
        // Cleared to black, then ready for fragment reads as the pass would leave it.
        VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachment.imageView = frame->image_view;
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea = {{0, 0}, {frame->width, frame->height}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        Dispatch().vkCmdBeginRendering(cmd, &rendering);
        Dispatch().vkCmdEndRendering(cmd);
        ImageBarrier(cmd, frame->image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    }
    if (source) {
        const bool fsr_scaled = !composite && fsr_ran.load(std::memory_order_relaxed);
        Core::GetDebugState().SetFrameSizes(
            {source->width, source->height, frame->width, frame->height, fsr_scaled});
    }
    frame->layout = VK_IMAGE_LAYOUT_GENERAL;
    if (shot) {
        scheduler.DeferPriorityOperation(
            [shot = std::move(shot)]() mutable { SavePendingScreenshot(*shot); });
    }
    FinishFrame(scheduler, frame);
    return frame;
}

Libraries::VideoOut::Frame* Presenter::PrepareBlankFrame(bool from_vblank) {
    MapLock recording;
    std::unique_lock<std::mutex> lock;
    if (!from_vblank) {
        if (rasterizer) {
            recording = rasterizer->LockForHostRecording();
        }
        lock = std::unique_lock{draw_mutex};
    }
    // Black at whatever size the frame has: the display window's draw fits it to the window.
    Frame* frame = GetRenderFrame({}, true);
    if (!frame) {
        return nullptr;
    }
    frame->upscaler_frame = 0;
    Scheduler& scheduler = from_vblank ? *vblank_scheduler : *draw_scheduler;
    scheduler.EndRendering();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    BeginDrawing(cmd, frame);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = frame->image_view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {frame->width, frame->height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    Dispatch().vkCmdBeginRendering(cmd, &rendering);
    Dispatch().vkCmdEndRendering(cmd);
    ImageBarrier(cmd, frame->image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_IMAGE_LAYOUT_GENERAL);
    frame->layout = VK_IMAGE_LAYOUT_GENERAL;
    FinishFrame(scheduler, frame);
    return frame;
}

Libraries::VideoOut::Frame* Presenter::PrepareLastFrame() {
    Frame* frame = last_frame.load(std::memory_order_acquire);
    // The frame leaves the free queue for its re-presentation, so no flip can prepare into it
    // meanwhile; one that is being prepared or shown is not shown again now.
    if (!frame || !exchange->TakeForRepresentation(frame)) {
        return nullptr;
    }
    WaitForFrameWork(frame);
    Scheduler& scheduler = *vblank_scheduler;
    scheduler.EndRendering();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    ImageBarrier(cmd, frame->image, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, frame->layout, VK_IMAGE_LAYOUT_GENERAL);
    frame->layout = VK_IMAGE_LAYOUT_GENERAL;
    FinishFrame(scheduler, frame);
    return frame;
}

// --- Hand-over and the present thread -------------------------------------------------------

void Presenter::Present(Libraries::VideoOut::Frame* base, bool reused, bool from_flip) {
    auto* frame = static_cast<Frame*>(base);
    if (!frame) {
        return;
    }
    if (frames_stopped.load(std::memory_order_acquire)) {
        // Nothing presents any more: the frame goes back so that no taker waits for it.
        exchange->GiveBack(frame);
        return;
    }
    if (!threaded) {
        PresentNow(frame, reused, from_flip);
        if (config.on_frame) {
            config.on_frame();
        }
        return;
    }
    exchange->Hand(frame, reused, from_flip);
}

void Presenter::Drop(Libraries::VideoOut::Frame* frame) {
    if (frame) {
        exchange->GiveBack(static_cast<Frame*>(frame));
    }
}

void Presenter::PresentThread(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:Present");
    Common::Host::RaiseCurrentThreadPriority();
    while (auto pending = exchange->WaitPending(stop)) {
        const s32 hdr = pending_hdr.exchange(-1);
        if (hdr != -1) {
            swapchain->SetHDR(hdr != 0);
            const bool on = swapchain->GetHDR();
            ImGui::Core::SetColorFormat(on ? SwapchainChoice::HdrFormat
                                           : swapchain->GetSurfaceFormat().format);
            pp_hdr.store(on ? 1 : 0, std::memory_order_relaxed);
        }
        PresentNow(pending->frame, pending->reused, pending->from_flip);
        if (config.on_frame) {
            config.on_frame();
        }
    }
}

bool Presenter::HdrCapable() const {
    return swapchain->IsHDRSupported();
}

void Presenter::SetHdr(bool enable) {
    if (threaded) {
        pending_hdr.store(enable ? 1 : 0);
        return;
    }
    // The swapchain stays SDR on a display without an HDR format; the passes follow it.
    swapchain->SetHDR(enable);
    const bool on = swapchain->GetHDR();
    ImGui::Core::SetColorFormat(on ? SwapchainChoice::HdrFormat
                                   : swapchain->GetSurfaceFormat().format);
    pp_hdr.store(on ? 1 : 0, std::memory_order_relaxed);
}

void Presenter::SetGamma(float gamma) {
    pp_gamma.store(PostProcessing::ClampGamma(gamma), std::memory_order_relaxed);
}

// --- Presenting one frame -------------------------------------------------------------------

void Presenter::DestroySplash() {
    auto& d = Dispatch();
    const VkDevice device = static_cast<VkDevice>(instance->GetDevice());
    if (splash.texture) {
        ImGui::Core::RemoveTexture(splash.texture);
    }
    if (splash.view) {
        d.vkDestroyImageView(device, splash.view, nullptr);
    }
    if (splash.image) {
        instance->GetAllocator().DestroyImage(splash.image, splash.memory);
    }
    if (splash.staging) {
        instance->GetAllocator().DestroyBuffer(splash.staging, splash.staging_memory);
    }
    splash = {};
}

void* Presenter::SplashTexture(VkCommandBuffer cmd) {
    if (!config.show_splash || !Common::SplashScreen::Visible()) {
        return nullptr;
    }
    if (splash.tried) {
        return splash.texture;
    }
    splash.tried = true;
    if (config.splash_png.empty()) {
        return nullptr;
    }
    // The picture is the game's file: its size is checked before anything is made of it.
    constexpr int MaxSide = 8192;
    int width = 0;
    int height = 0;
    int channels = 0;
    const auto& png = config.splash_png;
    if (png.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !stbi_info_from_memory(png.data(), static_cast<int>(png.size()), &width, &height,
                               &channels) ||
        width <= 0 || height <= 0 || width > MaxSide || height > MaxSide) {
        LOG_ERROR(Render_Vulkan, "The splash picture is not a PNG of at most {}x{}: not shown",
                  MaxSide, MaxSide);
        return nullptr;
    }
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width,
                                            &height, &channels, 4);
    if (!pixels) {
        LOG_ERROR(Render_Vulkan, "The splash picture cannot be decoded ({}): not shown",
                  stbi_failure_reason());
        return nullptr;
    }
    const u64 bytes = u64(width) * u64(height) * 4;
    auto& allocator = instance->GetAllocator();
    const VkDevice device = static_cast<VkDevice>(instance->GetDevice());
    VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    buffer_info.size = bytes;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    AllocationInfo mapped{};
    Check(allocator.CreateBuffer(buffer_info, {MemoryUsage::HostSequential}, &splash.staging,
                                 &splash.staging_memory, &mapped),
          "create splash upload buffer");
    std::memcpy(mapped.mapped, pixels, bytes);
    stbi_image_free(pixels);
    allocator.Flush(splash.staging_memory, 0, VK_WHOLE_SIZE);
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_SRGB;
    info.extent = {static_cast<u32>(width), static_cast<u32>(height), 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    Check(allocator.CreateImage(info, {}, &splash.image, &splash.memory), "create splash image");
    SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(splash.image), "Splash");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = splash.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = info.format;
    // Opaque as the game's picture is, whatever alpha the picture holds.
    view.components.a = VK_COMPONENT_SWIZZLE_ONE;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(Dispatch().vkCreateImageView(device, &view, nullptr, &splash.view),
          "create splash view");
    // Uploaded in this frame's commands, ahead of the overlay drawing that samples it.
    ImageBarrier(cmd, splash.image, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = info.extent;
    Dispatch().vkCmdCopyBufferToImage(cmd, splash.staging, splash.image,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    ImageBarrier(cmd, splash.image, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    splash.width = static_cast<u32>(width);
    splash.height = static_cast<u32>(height);
    splash.texture = ImGui::Core::AddTexture(splash.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    LOG_INFO(Render_Vulkan, "Splash picture {}x{}", width, height);
    return splash.texture;
}

void Presenter::DrawDisplayWindow(Frame* frame, u32 dock, VkCommandBuffer cmd) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0.0f, 0.0f});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4{0.0f, 0.0f, 0.0f, 1.0f});
    // Without docking the display window covers the viewport, as the dock space would.
    if (dock != 0) {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->Pos, ImGuiCond_Always);
        ImGui::SetNextWindowSize(viewport->Size, ImGuiCond_Always);
    }
    // The window stays behind every other and the overlay's target is cleared to opaque black,
    // so a black background of its own would change no pixel: drawing it would fill the whole
    // window once more each frame.
    constexpr ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNavInputs |
        ImGuiWindowFlags_NoNavFocus | ImGuiWindowFlags_NoDecoration |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground;
    if (ImGui::Begin("Display##game_display", nullptr, flags)) {
        const ImVec2 region = ImGui::GetContentRegionAvail();
        const PresentFit::Size avail{static_cast<u32>(std::max(region.x, 0.0f)),
                                     static_cast<u32>(std::max(region.y, 0.0f))};
        // A zero-sized display (a minimised window) keeps the last output size and draws no
        // picture.
        if (const auto out = PresentFit::OutputSize(avail, frame_aspect.load())) {
            output_width.store(out->width, std::memory_order_release);
            output_height.store(out->height, std::memory_order_release);
        }
        // The game's splash picture while it has not hidden it, fitted the same way.
        void* texture = frame->imgui_texture;
        PresentFit::Size picture{frame->width, frame->height};
        if (void* shown = SplashTexture(cmd)) {
            texture = shown;
            picture = {splash.width, splash.height};
        }
        if (const auto fit = PresentFit::FitPicture(picture, avail)) {
            const ImVec2 cursor = ImGui::GetCursorPos();
            ImGui::SetCursorPos({cursor.x + static_cast<float>(fit->offset_x),
                                 cursor.y + static_cast<float>(fit->offset_y)});
            ImGui::Image(texture, {static_cast<float>(fit->size.width),
                                                static_cast<float>(fit->size.height)});
        }
        if (config.null_gpu_notice != nullptr) {
            config.null_gpu_notice();
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
}

void Presenter::RemakeSwapchain() {
    // Whichever call finds the surface out of date first (the size check, the acquire or the
    // present, as the window system's resize races with them), the swapchain is made again at
    // the window's size and said once.
    LOG_INFO(Render_Vulkan, "Swapchain made again at {}x{} (HDR {})", window.Width(),
             window.Height(), swapchain->GetHDR());
    swapchain->Recreate(window.Width(), window.Height());
}

void Presenter::PresentNow(Frame* frame, bool reused, bool from_flip) {
    const s64 t0 = NowNs();
    bool presented_whole = false;
    [&] {
        if (window.IsMinimized() || !swapchain->IsUsable()) {
            return;
        }
        // Counted before the display is looked at, so that LeaveDisplay either sees this
        // present or is seen by it (both sequentially consistent); it waits for one that is
        // in the window system.
        presenting.fetch_add(1);
        struct Leaving {
            std::atomic<u32>& count;
            ~Leaving() { count.fetch_sub(1); }
        } leaving{presenting};
        if (display_gone.load()) {
            return;
        }
        swapchain->ApplyLiveChanges();
        if (window.Width() != swapchain->GetWidth() || window.Height() != swapchain->GetHeight()) {
            RemakeSwapchain();
        }
        if (!swapchain->AcquireNextImage()) {
            RemakeSwapchain();
            if (!swapchain->AcquireNextImage()) {
                LOG_WARNING(Render_Vulkan, "Skipping frame!");
                return;
            }
        }
        const s64 t1 = NowNs();
        const VkDevice device = static_cast<VkDevice>(instance->GetDevice());
        const VkResult reset = Dispatch().vkResetFences(device, 1, &frame->present_done);
        ASSERT_MSG(reset == VK_SUCCESS, "Unexpected error resetting present done fence: {}",
                   ResultName(reset));
        const VkExtent2D extent = swapchain->GetExtent();
        // Screenshots with overlays are taken by a frame that is presented.
        const u32 hud_shots = GetPresenterRequests().screenshots_with_overlays.exchange(0);
        const u32 dock = ImGui::Core::NewFrame(reused, extent.width, extent.height);
        const VkImage image = swapchain->GetImage();
        const VkImageView view = swapchain->GetImageView();
        const VkCommandBuffer cmd = present_scheduler->CommandBuffer();
        auto& d = Dispatch();
        if (config.host_markers && d.vkCmdBeginDebugUtilsLabelEXT) {
            const VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr,
                                             "Present", {0.0f, 0.0f, 0.0f, 0.0f}};
            d.vkCmdBeginDebugUtilsLabelEXT(cmd, &label);
        }
        {
            VkImageMemoryBarrier barriers[2]{};
            barriers[0].sType = barriers[1].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            barriers[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            barriers[0].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barriers[0].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            barriers[0].image = image;
            barriers[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            barriers[1].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            barriers[1].oldLayout = frame->layout;
            barriers[1].newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            barriers[1].image = frame->image;
            for (auto& b : barriers) {
                b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                      VK_REMAINING_ARRAY_LAYERS};
            }
            // The frame is sampled by the overlay's fragment shader.
            d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                   VK_DEPENDENCY_BY_REGION_BIT, 0, nullptr, 0, nullptr, 2,
                                   barriers);
            frame->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        }
        DrawDisplayWindow(frame, dock, cmd);
        // Opaque black under the display window, which draws no background of its own.
        ImGui::Core::Render(cmd, view, extent, *present_scheduler, {{0.0f, 0.0f, 0.0f, 1.0f}});
        std::unique_ptr<PendingScreenshot> shot;
        if (hud_shots > 0 && extent.width && extent.height) {
            const bool hdr = swapchain->GetHDR();
            shot = std::make_unique<PendingScreenshot>(
                *instance, true, hud_shots, extent.width, extent.height,
                hdr ? SwapchainChoice::HdrFormat : swapchain->GetSurfaceFormat().format, hdr);
            shot->RecordCopy(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        }
        {
            VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
            barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = image;
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                        VK_REMAINING_ARRAY_LAYERS};
            d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                   VK_DEPENDENCY_BY_REGION_BIT, 0, nullptr, 0, nullptr, 1,
                                   &barrier);
        }
        if (config.host_markers && d.vkCmdEndDebugUtilsLabelEXT) {
            d.vkCmdEndDebugUtilsLabelEXT(cmd);
        }
        if (shot) {
            present_scheduler->DeferPriorityOperation(
                [shot = std::move(shot)]() mutable { SavePendingScreenshot(*shot); });
        }
        SubmitInfo info;
        info.AddWait(swapchain->GetImageAcquiredSemaphore(), 1);
        info.AddWait(frame->ready_semaphore, frame->ready_tick);
        info.AddSignal(swapchain->GetPresentReadySemaphore(), 1);
        info.fence = frame->present_done;
        const s64 t2 = NowNs();
        present_scheduler->Flush(info);
        const s64 t3 = NowNs();
        bool ok;
        s64 t4;
        {
            std::scoped_lock queue_lock{present_scheduler->QueueMutex()};
            t4 = NowNs();
            // A display that went while this frame was recorded is not presented to: the
            // driver's present to its dead connection may not return, with the queue held.
            ok = display_gone.load() || swapchain->Present();
        }
        if (!ok) {
            RemakeSwapchain();
        }
        const s64 t5 = NowNs();
        presented_whole = true;
        presented.fetch_add(1, std::memory_order_acq_rel);
        // Once per presented frame (a frame dropped or not shown does not count); a release
        // also waits for the GPU to pass the tick current when it became due.
        DeferredFree::Get().AdvanceFrame();
        if (PresentFit::IsSlowPresent(t5 - t0)) {
            const auto ms = [](s64 ns) { return static_cast<double>(ns) / 1000000.0; };
            // A slow display is slow every frame: the line is rate-limited.
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "Slow present {:.1f} ms: acquire {:.1f}, record {:.1f}, submit {:.1f}, "
                        "submit lock {:.1f}, present {:.1f}",
                        ms(t5 - t0), ms(t1 - t0), ms(t2 - t1), ms(t3 - t2), ms(t4 - t3),
                        ms(t5 - t4));
        }
    }();
    // Back to the pool: a re-presentation left it too, so every frame returns here.
    if (!reused) {
        last_frame.store(frame, std::memory_order_release);
    }
    exchange->GiveBack(frame);
    // The frame statistics count the game's own frames that reached the screen.
    if (presented_whole && from_flip && !reused) {
        Core::GetDebugState().OnFramePresented();
    }
}

} // namespace Render::Vk
