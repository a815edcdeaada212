// The presenter's CPU work off the frame path: a 1920 x 1080 screenshot's readback turned into
// RGBA8 (8-bit BGRA, 10-bit and 10-bit PQ), against a memcpy of the same bytes. On the GPU (the
// CPU device here): the upscaler's composite from 1920 x 1080 to 2560 x 1440, recorded,
// submitted and waited for, against a vkCmdBlitImage of those sizes done the same way; and what
// a frame of the presenter draws at each window size (960 x 540 to 2560 x 1440: a kept picture
// copied, the game's 1280 x 720 picture through the post-processing pass, FSR 1 from 3/4 of the
// size in either precision as the presenter draws it: in single precision EASU, then RCAS into
// the frame; in binary16 both, then that pass), each beside a vkCmdBlitImage from a picture of
// the same size to the same size timed in the same iterations, the kept picture beside a
// vkCmdCopyImage of it (a blit of the same size is many times a copy on some devices). FSR 1's
// target is for the precision the presenter picks on the device.
// In a window (with a display, e.g. under xvfb-run): a flip through the presenter, from frame
// preparation until the frame was presented, against a bare acquire, blit and present loop on
// a swapchain of the same window; frames a second are their items a second. The same for each
// of those kinds of frame at each of those window sizes, each against the bare loop blitting a
// picture of the kind's size to the window (the display needs room for 2560 x 1440).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include "core/libraries/videoout/driver.h"
#include "ratio_report.h"
#include "render/vulkan/dlss_upscale.h"
#include "render/vulkan/host_passes/fsr_pass.h"
#include "render/vulkan/host_passes/post_processing_pass.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_present_window.h"
#include "render/vulkan/vk_presenter.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_screenshot.h"
#include "render/vulkan/vk_swapchain.h"

namespace {

constexpr u32 Width = 1920;
constexpr u32 Height = 1080;

const std::vector<u8>& Source() {
    static const std::vector<u8> bytes = [] {
        std::vector<u8> b(std::size_t{Width} * Height * 4);
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<u8>(i * 2654435761u >> 24);
        }
        return b;
    }();
    return bytes;
}

void Convert(benchmark::State& state, VkFormat format, bool hdr) {
    std::vector<u8> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Render::Vk::ConvertPixelsToRgba8(Source(), Width, Height, format, hdr, out));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ConvertBgra8(benchmark::State& state) {
    Convert(state, VK_FORMAT_B8G8R8A8_UNORM, false);
}
BENCHMARK(BM_ConvertBgra8)->Unit(benchmark::kMillisecond);

void BM_Convert10Bit(benchmark::State& state) {
    Convert(state, VK_FORMAT_A2R10G10B10_UNORM_PACK32, false);
}
BENCHMARK(BM_Convert10Bit)->Unit(benchmark::kMillisecond);

void BM_Convert10BitPq(benchmark::State& state) {
    Convert(state, VK_FORMAT_A2R10G10B10_UNORM_PACK32, true);
}
BENCHMARK(BM_Convert10BitPq)->Unit(benchmark::kMillisecond);

// The anchor: copying the readback's bytes unchanged.
void BM_Memcpy(benchmark::State& state) {
    std::vector<u8> out(Source().size());
    for (auto _ : state) {
        std::memcpy(out.data(), Source().data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// --- GPU passes -----------------------------------------------------------------------------

using namespace Render::Vk;

constexpr u32 OutWidth = 2560;
constexpr u32 OutHeight = 1440;

/// The device, a scheduler, a 1920 x 1080 input in shader-read-only layout and a 2560 x 1440
/// target in the general layout, made once for the program.
struct Gpu {
    Instance* instance = nullptr;
    std::unique_ptr<Scheduler> scheduler;
    VkImage input = VK_NULL_HANDLE;
    VkImageView input_view = VK_NULL_HANDLE;
    VkImage blit_source = VK_NULL_HANDLE;
    VkImage target = VK_NULL_HANDLE;

    static Gpu* Get() {
        static Gpu* gpu = [] {
            std::string why;
            if (!LoadVulkanLoader(&why)) {
                return static_cast<Gpu*>(nullptr);
            }
            auto* g = new Gpu;
            g->instance = new Instance(WindowSystem::Headless, -1, false, false);
            g->scheduler = std::make_unique<Scheduler>(*g->instance);
            g->input = g->Image(Width, Height, VK_IMAGE_USAGE_SAMPLED_BIT);
            g->input_view = g->View(g->input);
            g->blit_source = g->Image(Width, Height, VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
            g->target = g->Image(OutWidth, OutHeight, VK_IMAGE_USAGE_TRANSFER_DST_BIT);
            const VkCommandBuffer cmd = g->scheduler->CommandBuffer();
            g->Barrier(cmd, g->input, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            g->Barrier(cmd, g->blit_source, VK_IMAGE_LAYOUT_GENERAL);
            g->Barrier(cmd, g->target, VK_IMAGE_LAYOUT_GENERAL);
            g->Submit();
            return g;
        }();
        return gpu;
    }
    VkImage Image(u32 w, u32 h, VkImageUsageFlags usage, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM,
                  VkImageCreateFlags flags = 0,
                  MemoryAllocator::Allocation** memory_out = nullptr) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.flags = flags;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {w, h, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VkImage image = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* memory = nullptr;
        Check(instance->GetAllocator().CreateImage(info, {}, &image, &memory), "bench image");
        if (memory_out) {
            *memory_out = memory;
        }
        return image;
    }
    VkImageView View(VkImage image, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.image = image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = format;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        Check(Dispatch().vkCreateImageView(static_cast<VkDevice>(instance->GetDevice()), &info,
                                           nullptr, &view),
              "bench view");
        return view;
    }
    void Barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout to,
                 VkImageLayout from = VK_IMAGE_LAYOUT_UNDEFINED) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = b.dstAccessMask =
            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &b;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
    }
    void Submit() {
        const u64 tick = scheduler->CurrentTick();
        scheduler->Flush();
        scheduler->Wait(tick);
    }
};

void BM_CompositeTo1440p(benchmark::State& state) {
    Gpu* gpu = Gpu::Get();
    if (!gpu) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    GetUpscalerState().dlss_ready = true;
    DlssUpscale upscale{*gpu->instance, [](u32) {}};
    upscale.SetOutputSize(OutWidth, OutHeight, Width, Height);
    const VkCommandBuffer first = gpu->scheduler->CommandBuffer();
    const UpscalerImage out = upscale.AcquireOutput(first);
    gpu->Barrier(first, out.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_IMAGE_LAYOUT_GENERAL);
    gpu->Submit();
    for (auto _ : state) {
        upscale.output_ready = true;
        // The HUD layer at render size, sharpening on: the scaled Catmull-Rom path.
        DlssUpscale::RecordComposite(gpu->scheduler->CommandBuffer(),
                                     upscale.TakeCompositeInputs(gpu->input_view, 0.5f));
        gpu->Submit();
    }
    ResetUpscalerState();
}
BENCHMARK(BM_CompositeTo1440p)->Unit(benchmark::kMillisecond);

// The anchor: the driver's own linear blit between the same sizes.
void BM_BlitTo1440p(benchmark::State& state) {
    Gpu* gpu = Gpu::Get();
    if (!gpu) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    VkImageBlit blit{};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<s32>(Width), static_cast<s32>(Height), 1};
    blit.dstOffsets[1] = {static_cast<s32>(OutWidth), static_cast<s32>(OutHeight), 1};
    for (auto _ : state) {
        Dispatch().vkCmdBlitImage(gpu->scheduler->CommandBuffer(), gpu->blit_source,
                                  VK_IMAGE_LAYOUT_GENERAL, gpu->target, VK_IMAGE_LAYOUT_GENERAL,
                                  1, &blit, VK_FILTER_LINEAR);
        gpu->Submit();
    }
}
BENCHMARK(BM_BlitTo1440p)->Unit(benchmark::kMillisecond);

// --- The presenter's passes at window sizes --------------------------------------------------

/// What the presenter draws into a frame of the window's size, as PrepareFrame records it.
enum class PassKind {
    Copy,      ///< a display image of the window's size kept byte for byte: a copy
    Post,      ///< the game's 1280 x 720 picture through the post-processing pass
    FsrSingle, ///< FSR 1 (EASU and RCAS) from 3/4 of the size as the presenter draws it: on
               ///< the encoded picture, RCAS into the frame's UNORM view (the default look)
    FsrHalf,   ///< the same in binary16 arithmetic, then the post-processing pass decoding it
};

struct WindowSize {
    u32 width;
    u32 height;
};
constexpr WindowSize WindowSizes[] = {{960, 540}, {1600, 900}, {1920, 1080}, {2560, 1440}};

/// The display image each kind starts from for a frame of `out`.
WindowSize PassSource(PassKind kind, WindowSize out) {
    switch (kind) {
    case PassKind::Copy:
        return out;
    case PassKind::Post:
        return {1280, 720};
    default:
        return {out.width * 3 / 4, out.height * 3 / 4};
    }
}

/// One frame's images: the display image as the game's buffer is viewed (8-bit sRGB over a
/// UNORM image), the frame image in the swapchain's format, and the anchor's pair in the
/// general layout.
struct PassImages {
    VkImage source = VK_NULL_HANDLE;
    VkImageView source_view = VK_NULL_HANDLE;
    VkImageView source_encoded_view = VK_NULL_HANDLE; ///< its bytes as stored, for FSR 1
    VkImage frame = VK_NULL_HANDLE;
    VkImageView frame_view = VK_NULL_HANDLE;
    VkImageView frame_srgb_view = VK_NULL_HANDLE; ///< as the presenter's frames have it
    VkImage blit_source = VK_NULL_HANDLE;
    VkImage blit_target = VK_NULL_HANDLE;

    PassImages(Gpu& gpu, WindowSize in, WindowSize out) : gpu{gpu} {
        constexpr VkFormat Unorm = VK_FORMAT_B8G8R8A8_UNORM;
        constexpr VkImageCreateFlags Mutable = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        source = Make(in, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, Mutable);
        source_view = gpu.View(source, VK_FORMAT_B8G8R8A8_SRGB);
        source_encoded_view = gpu.View(source, Unorm);
        frame = Make(out,
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                     Mutable);
        frame_view = gpu.View(frame, Unorm);
        frame_srgb_view = gpu.View(frame, VK_FORMAT_B8G8R8A8_SRGB);
        blit_source = Make(in, VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 0);
        blit_target = Make(out, VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0);
        const VkCommandBuffer cmd = gpu.scheduler->CommandBuffer();
        gpu.Barrier(cmd, source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        gpu.Barrier(cmd, blit_source, VK_IMAGE_LAYOUT_GENERAL);
        gpu.Barrier(cmd, blit_target, VK_IMAGE_LAYOUT_GENERAL);
        gpu.Submit();
    }
    /// After the last submission was waited for.
    ~PassImages() {
        const VkDevice device = static_cast<VkDevice>(gpu.instance->GetDevice());
        Dispatch().vkDestroyImageView(device, source_view, nullptr);
        Dispatch().vkDestroyImageView(device, source_encoded_view, nullptr);
        Dispatch().vkDestroyImageView(device, frame_view, nullptr);
        Dispatch().vkDestroyImageView(device, frame_srgb_view, nullptr);
        for (const auto& [image, memory] : made) {
            gpu.instance->GetAllocator().DestroyImage(image, memory);
        }
    }
    PassImages(const PassImages&) = delete;
    PassImages& operator=(const PassImages&) = delete;

private:
    VkImage Make(WindowSize size, VkImageUsageFlags usage, VkImageCreateFlags flags) {
        MemoryAllocator::Allocation* memory = nullptr;
        const VkImage image =
            gpu.Image(size.width, size.height, usage, VK_FORMAT_B8G8R8A8_UNORM, flags, &memory);
        made.emplace_back(image, memory);
        return image;
    }

    Gpu& gpu;
    std::vector<std::pair<VkImage, MemoryAllocator::Allocation*>> made;
};

/// A frame of the presenter's work for the window size, recorded, submitted and waited for,
/// timed beside a vkCmdBlitImage from a display image of the same size to the same window
/// size (for the kept picture a vkCmdCopyImage) done the same way, in turn within every
/// iteration so that both see the same load.
void RunPresenterPass(benchmark::State& state, PassKind kind, WindowSize out) {
    Gpu* gpu = Gpu::Get();
    if (!gpu) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const bool half = kind == PassKind::FsrHalf;
    if (half &&
        !Fsr::HalfPrecision(gpu->instance->GetFeatures(), gpu->instance->GetVk12Features())) {
        state.SkipWithError("no 16-bit shader arithmetic");
        return;
    }
    const VkDevice device = static_cast<VkDevice>(gpu->instance->GetDevice());
    const WindowSize in = PassSource(kind, out);
    PassImages images{*gpu, in, out};
    PostProcessingPass post;
    post.Create(device, VK_FORMAT_B8G8R8A8_UNORM);
    FsrPass fsr;
    fsr.Create(device, gpu->instance->GetAllocator(), *gpu->scheduler, 1, half, false,
               VK_FORMAT_B8G8R8A8_UNORM);
    const PostProcessingPass::Target target{images.frame, images.frame_view, out.width,
                                            out.height, VK_FORMAT_B8G8R8A8_UNORM,
                                            images.frame_srgb_view};
    bool copied = true;
    const auto pass = [&] {
        const VkCommandBuffer cmd = gpu->scheduler->CommandBuffer();
        gpu->Barrier(cmd, images.frame, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        if (kind == PassKind::Copy) {
            copied = post.RenderOrCopy(
                cmd,
                {images.source_view, VK_FORMAT_B8G8R8A8_SRGB, images.source, in.width, in.height},
                target, {});
        } else if (const FsrSettings settings{kind != PassKind::Post, true, 0.25f};
                   fsr.DrawsFrames(VK_FORMAT_B8G8R8A8_UNORM) &&
                   Fsr::DrawsFrame(
                       Fsr::Runs(settings.enable, in.width, in.height, out.width, out.height), half,
                       false, true, PostProcessingPass::DrawsPlain({}))) {
            // As the presenter draws it: FSR 1 on the encoded picture into the frame's UNORM
            // view.
            fsr.RenderFrame(cmd, images.source_encoded_view, in.width, in.height, target, settings);
        } else if (settings.enable) {
            // FSR 1 on the encoded picture, then the pass, which decodes it.
            const VkImageView sampled =
                fsr.Render(cmd, images.source_encoded_view, in.width, in.height, out.width,
                           out.height, settings, false);
            PostProcessingSettings decode;
            decode.srgb_input = 1;
            post.Render(cmd, sampled, target, decode);
        } else {
            post.Render(cmd, images.source_view, target, {});
        }
        gpu->Submit();
    };
    VkImageBlit blit{};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<s32>(in.width), static_cast<s32>(in.height), 1};
    blit.dstOffsets[1] = {static_cast<s32>(out.width), static_cast<s32>(out.height), 1};
    VkImageCopy copy{};
    copy.srcSubresource = copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {in.width, in.height, 1};
    const auto anchor = [&] {
        const VkCommandBuffer cmd = gpu->scheduler->CommandBuffer();
        if (kind == PassKind::Copy) {
            Dispatch().vkCmdCopyImage(cmd, images.blit_source, VK_IMAGE_LAYOUT_GENERAL,
                                      images.blit_target, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
        } else {
            Dispatch().vkCmdBlitImage(cmd, images.blit_source, VK_IMAGE_LAYOUT_GENERAL,
                                      images.blit_target, VK_IMAGE_LAYOUT_GENERAL, 1, &blit,
                                      VK_FILTER_LINEAR);
        }
        gpu->Submit();
    };
    // The first run of each pipeline compiles its shaders on this device: not timed.
    pass();
    anchor();
    if (!copied) {
        state.SkipWithError("the kept picture was drawn, not copied");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double anchor_seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        pass();
        const auto middle = Clock::now();
        anchor();
        anchor_seconds += std::chrono::duration<double>(Clock::now() - middle).count();
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    state.counters["anchor_ns"] =
        benchmark::Counter(anchor_seconds * 1e9, benchmark::Counter::kAvgIterations);
    gpu->Submit();
}

struct PassRow {
    const char* name;
    PassKind kind;
    double target; ///< within this many times the blit (the copy for the kept picture)
};
constexpr PassRow PassRows[] = {
    {"BM_PresentCopy", PassKind::Copy, 3.0},
    {"BM_PresentPost", PassKind::Post, 3.0},
    {"BM_PresentFsrSingle", PassKind::FsrSingle, 6.0},
    {"BM_PresentFsrHalf", PassKind::FsrHalf, 6.0},
};

std::string PassRowName(const PassRow& row, WindowSize out) {
    return fmt::format("{}/{}x{}", row.name, out.width, out.height);
}

const bool pass_rows_registered = [] {
    for (const PassRow& row : PassRows) {
        for (const WindowSize out : WindowSizes) {
            benchmark::RegisterBenchmark(
                PassRowName(row, out).c_str(),
                [row, out](benchmark::State& state) { RunPresenterPass(state, row.kind, out); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

// --- Flips in a window -----------------------------------------------------------------------

constexpr WindowSize GameSize{1280, 720};

/// One window of each size for the program; none without a display.
SDL_Window* BenchWindow(WindowSize size) {
    static const bool video = std::getenv("DISPLAY") && SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    static std::vector<std::pair<u64, SDL_Window*>> windows;
    if (!video) {
        return nullptr;
    }
    const u64 key = u64{size.width} << 32 | size.height;
    for (const auto& [made, window] : windows) {
        if (made == key) {
            return window;
        }
    }
    SDL_Window* window =
        SDL_CreateWindow("presenter bench", 0, 0, static_cast<int>(size.width),
                         static_cast<int>(size.height), SDL_WINDOW_VULKAN);
    if (window) {
        windows.emplace_back(key, window);
    }
    return window;
}

/// The game's display buffer as one image of a plain colour, made once and shown every flip.
class PlainSource final : public DisplayImageSource {
public:
    PlainSource(const Instance& instance, Scheduler& scheduler, WindowSize size)
        : instance{instance}, scheduler{scheduler}, size{size} {}
    ~PlainSource() override {
        if (view) {
            Dispatch().vkDestroyImageView(static_cast<VkDevice>(instance.GetDevice()), view,
                                          nullptr);
            Dispatch().vkDestroyImageView(static_cast<VkDevice>(instance.GetDevice()), encoded_view,
                                          nullptr);
            instance.GetAllocator().DestroyImage(image, memory);
        }
    }
    void Register(const Libraries::VideoOut::BufferAttributeGroup&, VAddr) override {}
    std::optional<View> Prepare(const Libraries::VideoOut::BufferAttributeGroup&, VAddr,
                                VkFormat format) override {
        if (!view) {
            VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
            info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT; // as the texture cache's images
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = format;
            info.extent = {size.width, size.height, 1};
            info.mipLevels = info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            Check(instance.GetAllocator().CreateImage(info, {}, &image, &memory), "image");
            VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view_info.image = image;
            view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view_info.format = format;
            view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            Check(Dispatch().vkCreateImageView(static_cast<VkDevice>(instance.GetDevice()),
                                               &view_info, nullptr, &view),
                  "view");
            if (const VkFormat unorm = PostProcessing::UnormTwin(format);
                unorm != VK_FORMAT_UNDEFINED) {
                view_info.format = unorm;
                Check(Dispatch().vkCreateImageView(static_cast<VkDevice>(instance.GetDevice()),
                                                   &view_info, nullptr, &encoded_view),
                      "encoded view");
            }
            const VkCommandBuffer cmd = scheduler.CommandBuffer();
            ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            const VkClearColorValue colour{{0.2f, 0.4f, 0.6f, 1.0f}};
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            Dispatch().vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                            &colour, 1, &range);
            ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        return View{view, image, size.width, size.height, VK_FORMAT_UNDEFINED, encoded_view};
    }

    static void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from,
                             VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = b.dstAccessMask =
            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &b;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
    }

private:
    const Instance& instance;
    Scheduler& scheduler;
    WindowSize size;
    VkImage image = VK_NULL_HANDLE;
    MemoryAllocator::Allocation* memory = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkImageView encoded_view = VK_NULL_HANDLE;
};

/// A flip as the video-out driver makes it: frame preparation, then the hand-over to the
/// present thread, timed until that thread presented the frame. The game's picture is `kind`'s
/// source for a window of `size`, drawn as the presenter draws that kind.
void RunFlip(benchmark::State& state, PassKind kind, WindowSize size) {
    SDL_Window* sdl = BenchWindow(size);
    if (!sdl) {
        state.SkipWithError("no display");
        return;
    }
    const WindowSize picture = PassSource(kind, size);
    SdlPresentWindow window{sdl};
    PresenterConfig config;
    config.sync_present = false;
    config.fsr_enabled = kind == PassKind::FsrSingle || kind == PassKind::FsrHalf;
    config.fsr_half = kind == PassKind::FsrHalf;
    config.display_source = [picture](const Instance& instance, Scheduler& scheduler,
                                       Runtime&) {
        return std::make_unique<PlainSource>(instance, scheduler, picture);
    };
    auto presenter = std::make_unique<Presenter>(window, nullptr, std::move(config));
    Libraries::VideoOut::BufferAttributeGroup group;
    group.is_occupied = true;
    group.attrib.pixel_format = 0x80000000;
    group.attrib.width = picture.width;
    group.attrib.height = picture.height;
    group.attrib.pitch_in_pixel = picture.width;
    const auto flip = [&] {
        const u64 before = presenter->PresentedCount();
        presenter->Present(presenter->PrepareFrame(group, 0x10000), false, true);
        while (presenter->PresentedCount() == before) {
            std::this_thread::yield();
        }
    };
    // The first frames take the window's size, make the passes' images and compile their
    // shaders on this device.
    for (int i = 0; i < 8; ++i) {
        flip();
    }
    for (auto _ : state) {
        flip();
    }
    state.SetItemsProcessed(state.iterations());
    presenter.reset();
}

void BM_FlipToPresent(benchmark::State& state) {
    RunFlip(state, PassKind::Copy, GameSize);
}
BENCHMARK(BM_FlipToPresent)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The anchor: the same buffer put on the same window the plainest way, each frame an acquire,
/// a vkCmdBlitImage of the display image (of `picture`'s size) into the swapchain image and a
/// present, timed (wall clock, as the flip) until the frame was presented.
void RunBare(benchmark::State& state, WindowSize picture, WindowSize size) {
    SDL_Window* sdl = BenchWindow(size);
    if (!sdl) {
        state.SkipWithError("no display");
        return;
    }
    SdlPresentWindow window{sdl};
    const std::vector<std::string> extensions = WindowSystemExtensions(sdl);
    auto instance = std::make_unique<Instance>(WindowSystem::Sdl, -1, false, false, extensions);
    auto swapchain = std::make_unique<Swapchain>(*instance, window, SwapchainConfig{});
    auto scheduler = std::make_unique<Scheduler>(*instance, true);
    // The display image the flip shows, in the format the presenter views it in, made and
    // filled the same way; the blit reads it in the transfer-source layout.
    auto source = std::make_unique<PlainSource>(*instance, *scheduler, picture);
    Libraries::VideoOut::BufferAttributeGroup group;
    const auto shown = source->Prepare(group, 0, GetFrameViewFormat(0x80000000));
    PlainSource::ImageBarrier(scheduler->CommandBuffer(), shown->image,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkImageBlit blit{};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<s32>(picture.width), static_cast<s32>(picture.height), 1};
    const auto frame = [&] {
        if (!swapchain->AcquireNextImage()) {
            swapchain->Recreate(window.Width(), window.Height());
            return;
        }
        const VkExtent2D extent = swapchain->GetExtent();
        blit.dstOffsets[1] = {static_cast<s32>(extent.width), static_cast<s32>(extent.height), 1};
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        const VkImage image = swapchain->GetImage();
        PlainSource::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        Dispatch().vkCmdBlitImage(cmd, shown->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                                  VK_FILTER_LINEAR);
        PlainSource::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        SubmitInfo info;
        info.AddWait(swapchain->GetImageAcquiredSemaphore(), 1);
        info.AddSignal(swapchain->GetPresentReadySemaphore(), 1);
        scheduler->Flush(info);
        swapchain->Present();
        // At most two frames in flight, as the presenter keeps them.
        const u64 tick = scheduler->CurrentTick();
        if (tick > 2) {
            scheduler->Wait(tick - 2);
        }
    };
    frame();
    for (auto _ : state) {
        frame();
    }
    state.SetItemsProcessed(state.iterations());
    scheduler->Wait(scheduler->CurrentTick() - 1);
    source.reset();
    scheduler.reset();
    swapchain.reset();
    instance.reset();
}

void BM_BareAcquireBlitPresent(benchmark::State& state) {
    RunBare(state, GameSize, GameSize);
}
BENCHMARK(BM_BareAcquireBlitPresent)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

// Every kind at every window size, and the bare present of each kind's picture at that size;
// fewer frames than the rows above, as FSR 1's frames at 2560 x 1440 take a while here.
constexpr int WindowFrames = 40;

std::string FlipRowName(const PassRow& row, WindowSize out) {
    return fmt::format("BM_Flip{}/{}x{}", row.name + std::string_view{"BM_Present"}.size(),
                       out.width, out.height);
}

std::string BareRowName(PassKind kind, WindowSize out) {
    const WindowSize in = PassSource(kind, out);
    return fmt::format("BM_BarePresent/{}x{}/{}x{}", in.width, in.height, out.width, out.height);
}

const bool window_rows_registered = [] {
    std::vector<std::string> bare;
    for (const PassRow& row : PassRows) {
        for (const WindowSize out : WindowSizes) {
            benchmark::RegisterBenchmark(FlipRowName(row, out).c_str(),
                                         [row, out](benchmark::State& state) {
                                             RunFlip(state, row.kind, out);
                                         })
                ->Iterations(WindowFrames)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            const std::string name = BareRowName(row.kind, out);
            if (std::find(bare.begin(), bare.end(), name) != bare.end()) {
                continue;
            }
            bare.push_back(name);
            benchmark::RegisterBenchmark(name.c_str(),
                                         [kind = row.kind, out](benchmark::State& state) {
                                             RunBare(state, PassSource(kind, out), out);
                                         })
                ->Iterations(WindowFrames)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

} // namespace

int main(int argc, char** argv) {
    std::vector<Bench::RatioPair> pairs{{"BM_ConvertBgra8", "BM_Memcpy", 0},
                                        {"BM_Convert10Bit", "BM_Memcpy", 0},
                                        {"BM_Convert10BitPq", "BM_Memcpy", 0},
                                        {"BM_CompositeTo1440p", "BM_BlitTo1440p", 0}};
    // FSR 1's target holds for the precision the presenter picks on this device; the other
    // one's row is shown for comparison.
    const Gpu* gpu = Gpu::Get();
    const bool half_picked =
        gpu && Fsr::PickHalf(gpu->instance->GetFeatures(), gpu->instance->GetVk12Features(),
                             gpu->instance->GetProperties().deviceType);
    for (const PassRow& row : PassRows) {
        const bool picked = (row.kind != PassKind::FsrHalf && row.kind != PassKind::FsrSingle) ||
                            (row.kind == PassKind::FsrHalf) == half_picked;
        for (const WindowSize out : WindowSizes) {
            pairs.push_back({PassRowName(row, out) + "/manual_time",
                             row.kind == PassKind::Copy ? "vkCmdCopyImage, same run"
                                                        : "vkCmdBlitImage, same run",
                             picked ? row.target : 0.0, false, "anchor_ns"});
        }
    }
    pairs.push_back({"BM_FlipToPresent/iterations:300/real_time",
                     "BM_BareAcquireBlitPresent/iterations:300/real_time", 2.0});
    const std::string window_run = fmt::format("/iterations:{}/real_time", WindowFrames);
    for (const PassRow& row : PassRows) {
        const bool picked = (row.kind != PassKind::FsrHalf && row.kind != PassKind::FsrSingle) ||
                            (row.kind == PassKind::FsrHalf) == half_picked;
        for (const WindowSize out : WindowSizes) {
            pairs.push_back({FlipRowName(row, out) + window_run,
                             BareRowName(row.kind, out) + window_run,
                             picked ? row.target : 0.0});
        }
    }
    return Bench::RunWithRatios(argc, argv, std::move(pairs));
}
