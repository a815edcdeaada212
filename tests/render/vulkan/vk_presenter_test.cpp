// The presenter on the CPU device under a virtual display, with the validation layers on: the
// game's flipped buffer reaches the window, fitted and post-processed, on the present thread
// and on the vertical-blank thread; re-presentations, blank frames and a resized window.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <SDL.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "common/logging/line_limit.h"
#include "common/path_util.h"
#include "common/splash_screen.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"
#include "core/debug_state.h"
#include "core/devtools/devtools_layer.h"
#include "render/live_settings.h"
#include "render/presenter_requests.h"
#include "render/texture_cache/ms_blit_helper.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/dlss_upscale.h"
#include "render/vulkan/host_passes/post_processing_pass.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_present_window.h"
#include "render/vulkan/vk_presenter.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "support/fake_gpu.h"
#include "support/log_capture.h"
#include "support/test_upscaler.h"
#include "support/wait.h"
#include "x11_pixels.h"

namespace Render::Vk {
namespace {

using Libraries::VideoOut::BufferAttributeGroup;

/// Pixels of the test's display buffers, one 32-bit word a pixel as A8R8G8B8 stores them.
struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<u32> pixels;
};

/// Four quadrants of plain colours, 0xAARRGGBB, all with the alpha given.
Picture Quadrants(u32 width, u32 height, u32 alpha = 0xFF) {
    Picture p{width, height, std::vector<u32>(std::size_t{width} * height)};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            p.pixels[std::size_t{y} * width + x] =
                alpha << 24 |
                (bottom ? (right ? 0x804020u : 0x0000FFu) : (right ? 0x00FF00u : 0xFF0000u));
        }
    }
    return p;
}

/// Stands in for the texture cache: every buffer address holds the test's picture, uploaded at
/// each flip into an image of the view format. `Show` switches to another picture (the images
/// of earlier ones stay until the source goes).
class PictureSource final : public DisplayImageSource {
public:
    PictureSource(const Instance& instance, Scheduler& scheduler, const Picture& picture)
        : instance{instance}, scheduler{scheduler} {
        Show(picture);
    }
    ~PictureSource() override {
        auto& d = Dispatch();
        const VkDevice device = static_cast<VkDevice>(instance.GetDevice());
        for (Shown& shown : pictures) {
            if (shown.view) {
                d.vkDestroyImageView(device, shown.view, nullptr);
                d.vkDestroyImageView(device, shown.encoded_view, nullptr);
                instance.GetAllocator().DestroyImage(shown.image, shown.image_memory);
                instance.GetAllocator().DestroyBuffer(shown.staging, shown.staging_memory);
            }
        }
    }
    /// The picture of the next flips (called between flips, on the flipping thread).
    void Show(const Picture& picture) { pictures.push_back(Shown{picture}); }
    void Register(const BufferAttributeGroup&, VAddr) override { ++registered; }
    std::optional<View> Prepare(const BufferAttributeGroup&, VAddr, VkFormat format) override {
        auto& d = Dispatch();
        const VkDevice device = static_cast<VkDevice>(instance.GetDevice());
        Shown& shown = pictures.back();
        const Picture& picture = shown.picture;
        if (!shown.view) {
            VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
            info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT; // as the texture cache's images
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = format;
            info.extent = {picture.width, picture.height, 1};
            info.mipLevels = info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            Check(instance.GetAllocator().CreateImage(info, {}, &shown.image, &shown.image_memory),
                  "image");
            VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view_info.image = shown.image;
            view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view_info.format = format;
            view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            Check(d.vkCreateImageView(device, &view_info, nullptr, &shown.view), "view");
            if (const VkFormat unorm = PostProcessing::UnormTwin(format);
                unorm != VK_FORMAT_UNDEFINED) {
                view_info.format = unorm;
                Check(d.vkCreateImageView(device, &view_info, nullptr, &shown.encoded_view),
                      "encoded view");
            }
            VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
            buffer.size = picture.pixels.size() * 4;
            buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
            AllocationInfo mapped{};
            Check(instance.GetAllocator().CreateBuffer(buffer, {MemoryUsage::HostSequential},
                                                       &shown.staging, &shown.staging_memory,
                                                       &mapped),
                  "staging");
            std::memcpy(mapped.mapped, picture.pixels.data(), buffer.size);
            instance.GetAllocator().Flush(shown.staging_memory, 0, VK_WHOLE_SIZE);
        }
        const VkCommandBuffer cmd = scheduler.CommandBuffer();
        Barrier(cmd, shown.image, shown.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {picture.width, picture.height, 1};
        d.vkCmdCopyBufferToImage(cmd, shown.staging, shown.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        Barrier(cmd, shown.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        shown.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        return View{shown.view,     shown.image,         picture.width,
                    picture.height, VK_FORMAT_UNDEFINED, shown.encoded_view};
    }

    int registered = 0;

private:
    struct Shown {
        Picture picture;
        VkImage image = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* image_memory = nullptr;
        VkImageView view = VK_NULL_HANDLE;
        VkImageView encoded_view = VK_NULL_HANDLE;
        VkBuffer staging = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* staging_memory = nullptr;
        VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    };

    static void Barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from,
                        VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT;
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

    const Instance& instance;
    Scheduler& scheduler;
    std::vector<Shown> pictures;
};

/// The window as the presenter sees it, with a minimized state the test sets, or (with
/// `real_state`) the state the window manager gave the window.
class TestWindow final : public PresentWindow {
public:
    explicit TestWindow(SDL_Window* window) : sdl{window} {}
    SDL_Window* Handle() const override { return sdl.Handle(); }
    u32 Width() const override { return sdl.Width(); }
    u32 Height() const override { return sdl.Height(); }
    bool IsMinimized() const override {
        return real_state.load() ? sdl.IsMinimized() : minimized.load();
    }
    std::atomic<bool> minimized{false};
    std::atomic<bool> real_state{false};

private:
    SdlPresentWindow sdl;
};

class PresenterOnDisplay : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        // Screenshots go to a user folder of the test's own.
        user_dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                             ("vantor_presenter_" + std::to_string(::getpid())));
        std::filesystem::create_directories(*user_dir);
        Common::SetEnvSwitchForTesting(Common::FS::UserDirEnv, user_dir->string());
        log = new ::Test::LogCapture;
    }
    static void TearDownTestSuite() {
        delete log;
        log = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(*user_dir, ec);
        delete user_dir;
    }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            GTEST_SKIP() << "no display";
        }
        if (const std::string why = Render::Vk::Test::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        sdl_window = SDL_CreateWindow("presenter", 0, 0, 320, 180, SDL_WINDOW_VULKAN);
        ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
        window = std::make_unique<TestWindow>(sdl_window);
        x_display = ::Test::X11Pixels::Open();
        ASSERT_NE(x_display, nullptr);
        messages_before = ValidationMessageCount();
    }
    void TearDown() override {
        // The program's order: the command processor's thread stops, then the presenter
        // (and with it the rasterizer), then the command processor.
        if (gpu) {
            gpu->StopProcessing();
        }
        presenter.reset();
        gpu.reset();
        if (ValidationMessageCount() != messages_before) {
            for (const auto& line : log->Lines()) {
                if (line.level >= Common::Log::Level::Warning) {
                    ADD_FAILURE() << line.text;
                }
            }
        }
        EXPECT_EQ(ValidationMessageCount(), messages_before) << "validation messages";
        if (x_display) {
            ::Test::X11Pixels::Close(x_display);
        }
        window.reset();
        if (sdl_window) {
            SDL_DestroyWindow(sdl_window);
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    void MakePresenter(const Picture& picture,
                       const std::function<void(PresenterConfig&)>& more = {}) {
        PresenterConfig config;
        config.validation = true;
        if (more) {
            more(config);
        }
        config.sync_present = GetParam();
        config.display_source = [picture, this](const Instance& instance, Scheduler& scheduler,
                                                Runtime&) {
            auto made = std::make_unique<PictureSource>(instance, scheduler, picture);
            source = made.get();
            return made;
        };
        presenter = std::make_unique<Presenter>(*window, nullptr, std::move(config));
        group.is_occupied = true;
        group.attrib.pixel_format = 0x80000000;
        group.attrib.width = picture.width;
        group.attrib.height = picture.height;
        group.attrib.pitch_in_pixel = picture.width;
    }

    /// A presenter with its rasterizer over a command processor and guest memory of the
    /// test's own, mapped over [GuestBase, GuestBase + GuestSize), the picture stored there
    /// as a linear display buffer. `hardware_threads` of 8 or more give the draw pipe.
    void MakeGuestPresenter(const Picture& picture, u32 hardware_threads = 4,
                            const std::function<void(RasterizerConfig&)>& more = {}) {
        gpu = std::make_unique<AmdGpu::Liverpool>(gpu_memory, AmdGpu::LiverpoolConfig{}, irq);
        RasterizerConfig raster;
        if (more) {
            more(raster);
        }
        raster.hardware_threads = hardware_threads;
        raster.guest = {&GuestRead, &GuestWrite, this, nullptr};
        raster.protect = [](VAddr, u64, bool, bool, bool) {};
        raster.protect_thread = false;
        raster.readback_linear_images = false;
        PresenterConfig config;
        config.validation = true;
        config.sync_present = GetParam();
        config.rasterizer = std::move(raster);
        presenter = std::make_unique<Presenter>(*window, gpu.get(), std::move(config));
        ASSERT_NE(presenter->GetRasterizer(), nullptr);
        presenter->GetRasterizer()->MapMemory(GuestBase, GuestSize);
        StorePicture(picture);
        group.is_occupied = true;
        group.attrib.pixel_format = 0x80000000;
        group.attrib.tiling_mode = 1; // linear
        group.attrib.width = picture.width;
        group.attrib.height = picture.height;
        group.attrib.pitch_in_pixel = picture.width;
    }
    void StorePicture(const Picture& picture) {
        std::scoped_lock lock{guest_mutex};
        std::memcpy(guest_bytes.data(), picture.pixels.data(), picture.pixels.size() * 4);
    }
    /// Outside the test's memory reads give zeros and writes are dropped.
    static void GuestRead(void* context, VAddr address, u8* dst, u64 size) {
        auto* self = static_cast<PresenterOnDisplay*>(context);
        std::scoped_lock lock{self->guest_mutex};
        const u64 at = address - GuestBase;
        const u64 n = at < GuestSize ? std::min<u64>(size, GuestSize - at) : 0;
        std::memcpy(dst, self->guest_bytes.data() + at, n);
        std::memset(dst + n, 0, size - n);
    }
    static bool GuestWrite(void* context, VAddr address, const u8* src, u64 size) {
        auto* self = static_cast<PresenterOnDisplay*>(context);
        std::scoped_lock lock{self->guest_mutex};
        const u64 at = address - GuestBase;
        const u64 n = at < GuestSize ? std::min<u64>(size, GuestSize - at) : 0;
        std::memcpy(self->guest_bytes.data() + at, src, n);
        return true;
    }
    static constexpr VAddr GuestBase = 0x10'0000'0000;
    static constexpr u64 GuestSize = 4 << 20;

    /// Flips the buffer as the video-out driver does and waits until it was presented.
    void Flip(int times = 1) {
        for (int i = 0; i < times; ++i) {
            const u64 before = presenter->PresentedCount();
            auto* frame = presenter->PrepareFrame(group, gpu ? GuestBase : 0x10000);
            presenter->Present(frame, false, true);
            WaitPresented(before + 1);
        }
    }
    void WaitPresented(u64 count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (presenter->PresentedCount() < count) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no presentation";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The X server shows the image once the presentation's copy is done.
        const VkDevice device = static_cast<VkDevice>(presenter->GetInstance().GetDevice());
        {
            // The queue is the draw scheduler's too, whose submissions may go on meanwhile.
            std::scoped_lock queue{presenter->DrawScheduler().QueueMutex()};
            Dispatch().vkDeviceWaitIdle(device);
        }
        ::Test::X11Pixels::Sync(x_display);
    }
    /// The window's pixel as 0xRRGGBB.
    u32 WindowPixel(int x, int y) {
        // Where a window manager placed the window (the corner of the screen without one).
        int left = 0;
        int top = 0;
        SDL_PumpEvents();
        SDL_GetWindowPosition(sdl_window, &left, &top);
        return ::Test::X11Pixels::RootPixel(x_display, left + x, top + y);
    }
    static bool SamePixel(u32 got, u32 want) {
        for (int shift : {0, 8, 16}) {
            const int a = static_cast<int>((got >> shift) & 0xFF);
            const int b = static_cast<int>((want >> shift) & 0xFF);
            if (std::abs(a - b) > 1) {
                return false;
            }
        }
        return true;
    }
    /// The window's pixel once `good` holds of it, else the last one seen after a generous
    /// wait: the window system may put a presented image on the screen a little after the
    /// queue went idle (its own present thread), and later still on a loaded machine.
    template <typename Good>
    u32 PixelWhen(int x, int y, Good&& good) {
        u32 got = WindowPixel(x, y);
        ::Test::MsUntil(
            [&] {
                if (good(got)) {
                    return true;
                }
                ::Test::X11Pixels::Sync(x_display);
                got = WindowPixel(x, y);
                return good(got);
            },
            std::chrono::steady_clock::now(), std::chrono::milliseconds{10000});
        return got;
    }
    void ExpectPixel(int x, int y, u32 want) {
        const u32 got = PixelWhen(x, y, [&](u32 pixel) { return SamePixel(pixel, want); });
        for (int shift : {0, 8, 16}) {
            const int a = static_cast<int>((got >> shift) & 0xFF);
            const int b = static_cast<int>((want >> shift) & 0xFF);
            EXPECT_LE(std::abs(a - b), 1) << std::hex << "at " << std::dec << x << "," << y
                                          << ": got " << std::hex << got << " want " << want;
        }
    }

    /// The screenshot files of one kind now in the folder.
    std::vector<std::filesystem::path> Shots(std::string_view kind) {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(
                 Common::FS::GetUserPath(Common::FS::PathType::ScreenshotsDir), ec)) {
            if (entry.path().filename().string().find(kind) != std::string::npos) {
                out.push_back(entry.path());
            }
        }
        return out;
    }
    std::vector<std::filesystem::path> WaitForShots(std::string_view kind, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto shots = Shots(kind);
        while (shots.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            shots = Shots(kind);
        }
        return shots;
    }
    struct Png {
        int width = 0;
        int height = 0;
        std::vector<u8> rgba;
        u32 At(int x, int y) const {
            const u8* p = rgba.data() + (std::size_t(y) * width + x) * 4;
            return u32{p[0]} << 16 | u32{p[1]} << 8 | p[2];
        }
        int Alpha(int x, int y) const { return rgba[(std::size_t(y) * width + x) * 4 + 3]; }
    };
    static Png ReadPng(const std::filesystem::path& path) {
        Png png;
        int channels = 0;
        if (u8* data = stbi_load(path.c_str(), &png.width, &png.height, &channels, 4)) {
            png.rgba.assign(data, data + std::size_t(png.width) * png.height * 4);
            stbi_image_free(data);
        }
        return png;
    }

    static inline std::filesystem::path* user_dir = nullptr;
    static inline ::Test::LogCapture* log = nullptr;
    SDL_Window* sdl_window = nullptr;
    std::unique_ptr<TestWindow> window;
    void* x_display = nullptr;
    std::unique_ptr<Presenter> presenter;
    PictureSource* source = nullptr;
    BufferAttributeGroup group;
    u64 messages_before = 0;
    ::Test::FakeGuestMemory gpu_memory;
    Platform::IrqController irq;
    std::unique_ptr<AmdGpu::Liverpool> gpu;
    std::mutex guest_mutex;
    std::vector<u8> guest_bytes = std::vector<u8>(GuestSize);
};

TEST_P(PresenterOnDisplay, AFlippedBufferFillsTheWindowWithItsPixels) {
    MakePresenter(Quadrants(64, 36));
    EXPECT_EQ(presenter->HasPresentThread(), !GetParam());
    EXPECT_TRUE(log->Contains(GetParam() ? "Presenting on the vblank thread"
                                         : "Presenting on a thread of its own"));
    EXPECT_EQ(presenter->FrameCount(), presenter->GetSwapchain().GetImageCount());
    // The runtime draws its multisample copies.
    EXPECT_NE(dynamic_cast<MsBlitHelper*>(&presenter->GetRuntime().GetBlitHelper()), nullptr);
    // The first presentation fits the output size to the window; later frames are made at it.
    Flip(3);
    EXPECT_EQ(presenter->OutputSize(), (PresentFit::Size{320, 180}));
    ExpectPixel(80, 45, 0xFF0000);
    ExpectPixel(240, 45, 0x00FF00);
    ExpectPixel(80, 135, 0x0000FF);
    ExpectPixel(240, 135, 0x804020);
}

// HDR asked for on a display that offers no HDR format (the virtual one) keeps the SDR
// swapchain and picture, with one warning however often it is asked; off again still
// presents. A swapchain in the unlisted HDR format is what validation would report.
TEST_P(PresenterOnDisplay, HdrOnADisplayWithoutAnHdrFormatKeepsTheSdrPicture) {
    MakePresenter(Quadrants(64, 36));
    if (presenter->HdrCapable()) {
        GTEST_SKIP() << "the display offers HDR";
    }
    const std::size_t warned = log->Count("the display offers no HDR format");
    for (const bool hdr : {true, true, false}) {
        SCOPED_TRACE(hdr ? "HDR asked for" : "HDR off");
        presenter->SetHdr(hdr);
        Flip(2);
        EXPECT_FALSE(presenter->GetSwapchain().GetHDR());
        ExpectPixel(80, 45, 0xFF0000);
        ExpectPixel(240, 135, 0x804020);
    }
    EXPECT_EQ(log->Count("the display offers no HDR format"), warned + 1);
}

TEST_P(PresenterOnDisplay, AFourByThreeBufferIsCentredBetweenBlackBars) {
    MakePresenter(Quadrants(48, 36));
    Flip(3);
    EXPECT_EQ(presenter->OutputSize(), (PresentFit::Size{240, 180}));
    ExpectPixel(10, 90, 0x000000);
    ExpectPixel(310, 90, 0x000000);
    ExpectPixel(50, 40, 0xFF0000);
    ExpectPixel(270, 140, 0x804020);
}

// Without FSR 1, a picture the pass would draw plain is copied at its own size and the display
// window's draw scales it into the window: no frame is made at the output size. A look that the
// pass must draw makes the frames at the output size again.
TEST_P(PresenterOnDisplay, APlainPictureOfAnotherSizeIsCopiedAtItsOwnSizeAndScaledByTheWindow) {
    g_color_grading_mode.store(0);
    g_sharpening_level.store(0);
    log->Clear();
    MakePresenter(Quadrants(64, 36), [](PresenterConfig& config) { config.fsr_enabled = false; });
    Flip(4);
    EXPECT_EQ(presenter->OutputSize(), (PresentFit::Size{320, 180}));
    EXPECT_TRUE(presenter->PictureCopied());
    EXPECT_EQ(log->Count("made at 320x180"), 0u);
    EXPECT_GE(log->Count("made at 64x36"), 1u);
    ExpectPixel(80, 45, 0xFF0000);
    ExpectPixel(240, 45, 0x00FF00);
    ExpectPixel(80, 135, 0x0000FF);
    ExpectPixel(240, 135, 0x804020);
    g_color_grading_mode.store(1);
    Flip(4);
    EXPECT_FALSE(presenter->PictureCopied());
    EXPECT_GE(log->Count("made at 320x180"), 1u);
    g_color_grading_mode.store(-1);
    g_sharpening_level.store(-1);
}

/// A PNG of a square splash picture: green on the left, magenta on the right.
std::vector<u8> SplashPng(int side, u8 alpha = 255) {
    std::vector<u8> rgba(std::size_t(side) * side * 4);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            u8* p = &rgba[(std::size_t(y) * side + x) * 4];
            const bool right = x >= side / 2;
            p[0] = right ? 255 : 0;
            p[1] = right ? 0 : 255;
            p[2] = right ? 255 : 0;
            p[3] = alpha;
        }
    }
    std::vector<u8> png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* out = static_cast<std::vector<u8>*>(context);
            out->insert(out->end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
        },
        &png, side, side, 4, rgba.data(), side * 4);
    return png;
}

TEST_P(PresenterOnDisplay, TheSplashPictureIsShownFittedUntilTheGameHidesIt) {
    Common::SplashScreen::Reset();
    MakePresenter(Quadrants(64, 36), [](PresenterConfig& config) {
        config.show_splash = true;
        config.splash_png = SplashPng(40);
    });
    Flip(3);
    // A square picture in the 320 x 180 window: 180 x 180 at x = 70, black beside it.
    ExpectPixel(30, 90, 0x000000);
    ExpectPixel(290, 90, 0x000000);
    ExpectPixel(100, 90, 0x00FF00);
    ExpectPixel(220, 90, 0xFF00FF);
    EXPECT_TRUE(log->Contains("Splash picture 40x40"));
    // The frames go on being made at the game's size meanwhile.
    EXPECT_EQ(presenter->OutputSize(), (PresentFit::Size{320, 180}));
    Common::SplashScreen::Hide();
    Flip(2);
    ExpectPixel(30, 45, 0xFF0000);
    ExpectPixel(240, 135, 0x804020);
    Common::SplashScreen::Reset();
}

TEST_P(PresenterOnDisplay, ASplashPictureThatIsNoPngLeavesTheGamesFrame) {
    Common::SplashScreen::Reset();
    MakePresenter(Quadrants(64, 36), [](PresenterConfig& config) {
        config.show_splash = true;
        config.splash_png = {0x89, 'P', 'N', 'G', 1, 2, 3};
    });
    Flip(3);
    ExpectPixel(30, 45, 0xFF0000);
    EXPECT_EQ(log->Count("The splash picture is not a PNG of at most 8192x8192: not shown"), 1u);
    log->Clear();
}

/// Whether the deferred free counted one frame for each the presenter presented since the
/// two counts were `frames` and `presented` (the count follows each present a moment later).
bool OneDeferredFreeFramePerPresent(const Presenter& presenter, u64 frames, u64 presented) {
    return ::Test::MsUntil([&] {
               return DeferredFree::Get().FrameCount() - frames ==
                      presenter.PresentedCount() - presented;
           }) >= 0.0;
}

/// Counts the presented game frames the presenter reports.
struct CountingDebugState final : Core::DebugState {
    void OnFramePresented() override { ++presented; }
    std::atomic<int> presented{0};
};

TEST_P(PresenterOnDisplay, TheLastFrameIsShownAgainAndABlankFrameIsBlack) {
    // Only the two flips count as presented game frames, neither the re-presentations nor
    // the blank frame.
    CountingDebugState stats;
    Core::SetDebugState(&stats);
    struct Uninstall {
        ~Uninstall() { Core::SetDebugState(nullptr); }
    } uninstall;
    MakePresenter(Quadrants(64, 36));
    const u64 frames = DeferredFree::Get().FrameCount();
    EXPECT_EQ(presenter->PrepareLastFrame(), nullptr);
    Flip(2);
    for (int i = 0; i < 3; ++i) {
        const u64 before = presenter->PresentedCount();
        auto* last = presenter->PrepareLastFrame();
        ASSERT_NE(last, nullptr);
        presenter->Present(last, true, true);
        WaitPresented(before + 1);
    }
    ExpectPixel(240, 135, 0x804020);
    // A flip while the last frame is out for a re-presentation takes another frame.
    auto* again = presenter->PrepareLastFrame();
    ASSERT_NE(again, nullptr);
    auto* flipped = presenter->PrepareFrame(group, 0x10000);
    EXPECT_NE(flipped, again);
    const u64 before = presenter->PresentedCount();
    presenter->Present(flipped, false, true);
    presenter->Present(again, true, true);
    WaitPresented(before + 1);
    const u64 blank_before = presenter->PresentedCount();
    presenter->Present(presenter->PrepareBlankFrame(true), false, false);
    WaitPresented(blank_before + 1);
    ExpectPixel(80, 45, 0x000000);
    EXPECT_EQ(stats.presented.load(), 3);
    // Each present, a re-presentation or a blank frame too, lets the deferred frees move on.
    EXPECT_TRUE(OneDeferredFreeFramePerPresent(*presenter, frames, 0));
}

// With the null GPU there is no game picture: the window says so instead of staying black.
TEST_P(PresenterOnDisplay, TheNullGpuNoticeIsDrawnOverTheEmptyPicture) {
    MakePresenter(Quadrants(64, 36), [](PresenterConfig& config) {
        config.null_gpu_notice = &Core::Devtools::DrawNullGpuNotice;
    });
    const u64 before = presenter->PresentedCount();
    presenter->Present(presenter->PrepareBlankFrame(true), false, false);
    WaitPresented(before + 1);
    const auto lit_pixels = [&] {
        int lit = 0;
        for (int y = 70; y < 110; y += 4) {
            for (int x = 0; x < 320; x += 2) {
                lit += WindowPixel(x, y) != 0 ? 1 : 0;
            }
        }
        return lit;
    };
    int lit = lit_pixels();
    ::Test::MsUntil(
        [&] {
            ::Test::X11Pixels::Sync(x_display);
            lit = lit_pixels();
            return lit > 0;
        },
        std::chrono::steady_clock::now(), std::chrono::milliseconds{10000});
    EXPECT_GT(lit, 0) << "the notice's letters across the middle of the black window";
    // The window's edges stay black.
    ExpectPixel(2, 2, 0x000000);
}

// A buffer the presenter cannot show, flipped frame after frame, is black every time, and its
// error is not written at every flip.
TEST_P(PresenterOnDisplay, AnUnshowableBufferFlippedAgainAndAgainIsBlackWithoutAnErrorAtEachFlip) {
    struct Case {
        const char* name;
        u32 pixel_format;
        u32 width;
        u32 height;
        const char* line;
    };
    const Case cases[] = {
        {"unknown format", 0x12345678, 64, 36, "Unknown format=0x12345678: the flip shows black"},
        {"no size", 0x80000000, 0, 0, "is 0x0: the flip shows black"},
    };
    MakePresenter(Quadrants(64, 36));
    Flip(1);
    ExpectPixel(240, 135, 0x804020);
    constexpr int Flips = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases of the program may have used up the limited lines.
        Common::Log::ResetLineLimits();
        const std::size_t before = log->Count(c.line);
        group.attrib.pixel_format = c.pixel_format;
        group.attrib.width = c.width;
        group.attrib.height = c.height;
        Flip(Flips);
        ExpectPixel(240, 135, 0x000000);
        const std::size_t lines = log->Count(c.line) - before;
        EXPECT_GE(lines, 1u);
        EXPECT_LT(lines, static_cast<std::size_t>(Flips));
    }
}

TEST_P(PresenterOnDisplay, AResizedWindowRemakesTheSwapchainAndTheFrames) {
    MakePresenter(Quadrants(64, 36));
    Flip(2);
    SDL_SetWindowSize(sdl_window, 200, 200);
    ::Test::X11Pixels::Sync(x_display);
    SDL_PumpEvents();
    Flip(3);
    EXPECT_EQ(presenter->GetSwapchain().GetWidth(), 200u);
    EXPECT_EQ(presenter->OutputSize(), (PresentFit::Size{200, 112}));
    ExpectPixel(100, 10, 0x000000);
    ExpectPixel(50, 70, 0xFF0000);
    ExpectPixel(150, 130, 0x804020);
}

TEST_P(PresenterOnDisplay, AMinimizedWindowPresentsNothingAndGivesTheFrameBack) {
    CountingDebugState stats;
    Core::SetDebugState(&stats);
    struct Uninstall {
        ~Uninstall() { Core::SetDebugState(nullptr); }
    } uninstall;
    MakePresenter(Quadrants(64, 36));
    const u64 deferred_frames = DeferredFree::Get().FrameCount();
    Flip(1);
    window->minimized = true;
    const std::size_t frames = presenter->FrameCount();
    // More flips than frames: each comes back although nothing is shown.
    for (std::size_t i = 0; i < frames + 2; ++i) {
        presenter->Present(presenter->PrepareFrame(group, 0x10000), false, true);
    }
    window->minimized = false;
    Flip(1);
    ExpectPixel(80, 45, 0xFF0000);
    // Frames that were not shown are not counted as presented (with a present thread the
    // last of them may meet the window shown again).
    EXPECT_GE(::Test::MsUntil([&] {
                  return static_cast<u64>(stats.presented.load()) == presenter->PresentedCount();
              }),
              0.0);
    EXPECT_LE(presenter->PresentedCount(), 3u);
    EXPECT_TRUE(OneDeferredFreeFramePerPresent(*presenter, deferred_frames, 0))
        << "a frame not shown moved the deferred frees on";
}

/// The window system's present, held while `hold` is set, as a driver's present to a dead
/// connection stays inside the driver; it counts the presents that reach it.
class HeldPresents final : public SwapchainOwners {
public:
    static inline std::atomic<bool> hold{false};
    static inline std::atomic<int> reached{0};

    bool Fsr3FrameGen() const override { return false; }
    bool StreamlineFrameGen() const override { return false; }
    SwapchainEntryPoints Table(u8) const override { return {}; }
    void FrameGenFailed(u8, std::string_view) override {}
    void ResetFsr3FrameGen() override {}
    PFN_vkQueuePresentKHR PresentFunction(u8) const override { return &Present; }

private:
    static VkResult VKAPI_CALL Present(VkQueue queue, const VkPresentInfoKHR* info) {
        reached.fetch_add(1);
        while (hold.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return Dispatch().vkQueuePresentKHR(queue, info);
    }
};

// Once the display is gone nothing is presented on it, and a present still inside the window
// system is waited for only up to the limit: the driver's present to a dead connection may not
// come back (the program's end waited for it with the queue held). Once it came back, leaving
// needs no wait.
TEST_P(PresenterOnDisplay, ALostDisplayIsPresentedToNoMoreAndAPresentStuckInItIsNotWaitedFor) {
    static HeldPresents owners; // the swapchain asks it until the presenter goes
    HeldPresents::hold = false;
    HeldPresents::reached = 0;
    MakePresenter(Quadrants(64, 36),
                  [&](PresenterConfig& config) { config.swapchain.owners = &owners; });
    Flip(1);
    ASSERT_EQ(HeldPresents::reached.load(), 1);
    HeldPresents::hold = true;
    std::thread flipping;
    auto* held_frame = presenter->PrepareFrame(group, 0x10000);
    if (GetParam()) {
        // Presenting on the flipping thread: it stays in the held present.
        flipping = std::thread{[&] { presenter->Present(held_frame, false, true); }};
    } else {
        presenter->Present(held_frame, false, true);
    }
    ASSERT_GE(::Test::MsUntil([] { return HeldPresents::reached.load() == 2; }), 0.0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(presenter->LeaveDisplay(std::chrono::milliseconds{100}));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds{100});
    HeldPresents::hold = false;
    if (flipping.joinable()) {
        flipping.join();
    }
    EXPECT_TRUE(presenter->LeaveDisplay(std::chrono::seconds{20}));
    // Later flips reach no present; the frames come back, so more of them than there are
    // frames do not wait.
    for (std::size_t i = 0; i < presenter->FrameCount() + 2; ++i) {
        presenter->Present(presenter->PrepareFrame(group, 0x10000), false, true);
    }
    presenter->Stop();
    EXPECT_EQ(HeldPresents::reached.load(), 2);
    EXPECT_EQ(presenter->PresentedCount(), 2u);
}

/// A window manager on the test's display while it lives (the virtual display has none).
class WindowManager {
public:
    WindowManager() {
        pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~WindowManager() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool Running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

private:
    pid_t pid = -1;
};

// Minimised by a window manager, the window presents nothing: every flip comes back, a shot
// with the overlays asked for meanwhile waits, and once the window is restored the picture and
// the shot come from the first frame presented.
TEST_P(PresenterOnDisplay, AWindowTheWindowManagerMinimisesPresentsNothingUntilRestored) {
    WindowManager manager;
    ASSERT_TRUE(manager.Running()) << "openbox did not start";
    window->real_state = true;
    MakePresenter(Quadrants(64, 36));
    Flip(1);
    const auto window_state_is = [&](bool minimised) {
        return ::Test::MsUntil([&] {
                   SDL_PumpEvents();
                   if ((SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_MINIMIZED) == 0 &&
                       minimised) {
                       SDL_MinimizeWindow(sdl_window); // asked again until twm manages it
                   }
                   return window->IsMinimized() == minimised;
               }) >= 0;
    };
    ASSERT_TRUE(window_state_is(true)) << "the window manager did not minimise the window";
    const std::size_t huds = Shots("_hud_").size();
    GetPresenterRequests().screenshots_with_overlays = 1;
    const u64 presented = presenter->PresentedCount();
    const std::size_t frames = presenter->FrameCount();
    for (std::size_t i = 0; i < frames + 2; ++i) {
        presenter->Present(presenter->PrepareFrame(group, 0x10000), false, true);
    }
    EXPECT_EQ(presenter->PresentedCount(), presented);
    EXPECT_EQ(Shots("_hud_").size(), huds) << "a shot was taken while minimised";
    EXPECT_EQ(GetPresenterRequests().screenshots_with_overlays.load(), 1u);
    SDL_RestoreWindow(sdl_window);
    ASSERT_TRUE(window_state_is(false)) << "the window manager did not restore the window";
    // The game flips on: what is presented before the window manager has shown the window
    // again is not kept by the display.
    ::Test::MsUntil(
        [&] {
            Flip(1);
            ::Test::X11Pixels::Sync(x_display);
            return SamePixel(WindowPixel(80, 45), 0xFF0000);
        },
        std::chrono::steady_clock::now(), std::chrono::milliseconds{10000});
    ExpectPixel(80, 45, 0xFF0000);
    const auto hud = WaitForShots("_hud_", huds + 1);
    ASSERT_EQ(hud.size(), huds + 1);
    const Png hud_png = ReadPng(hud.back());
    ASSERT_EQ(hud_png.width, 320);
    ASSERT_EQ(hud_png.height, 180);
    // Within a step, as the window's pixel: FSR 1's RCAS scales by its approximate reciprocal
    // of 1, which takes an encoded 255 to 254.
    EXPECT_EQ(hud_png.At(80, 45), 0xFF0000u) << std::hex << hud_png.At(80, 45);
    window->real_state = false;
}

// The in-game settings switch FSR 1 off and back to the configured state between flips.
TEST_P(PresenterOnDisplay, TheInGameFsrSwitchStandsOverTheConfiguredOne) {
    struct Reset {
        ~Reset() { LiveSettings::fsr1_enable.store(-1); }
    } reset;
    MakePresenter(Quadrants(64, 36));
    Flip(2);
    EXPECT_TRUE(presenter->FsrRan()); // 64x36 to the 320x180 window
    LiveSettings::fsr1_enable.store(0);
    Flip(1);
    EXPECT_FALSE(presenter->FsrRan());
    LiveSettings::fsr1_enable.store(-1);
    Flip(1);
    EXPECT_TRUE(presenter->FsrRan());
    ExpectPixel(80, 45, 0xFF0000);
}

// FSR 1 works on the encoded picture (the display image's UNORM view), and every path from it
// to the window shows the picture's colours: FSR 1 drawing the frame itself (the default look,
// with RCAS and without), or into its own image and then the post-processing pass, which
// decodes it (sharpening on; binary16 where the device has it). A view that decodes or encodes
// once too often turns the quadrant of 0x804020 into about 0xbc8a63 or 0x370d03.
TEST_P(PresenterOnDisplay, AnUpscaledPictureKeepsItsColoursOnEveryPathFromFsr) {
    struct Reset {
        ~Reset() {
            g_color_grading_mode.store(-1);
            g_sharpening_level.store(-1);
        }
    } reset;
    const struct {
        const char* path;
        bool rcas;
        bool half;
        s32 sharpening;
    } cases[] = {
        {"FSR 1 draws the frame", true, false, 0},
        {"EASU draws the frame", false, false, 0},
        {"FSR 1, then the pass that sharpens", true, false, 3},
        {"EASU, then the pass that sharpens", false, false, 3},
        {"FSR 1 in binary16, then the pass", true, true, 0},
    };
    g_color_grading_mode.store(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        g_sharpening_level.store(c.sharpening);
        presenter.reset();
        MakePresenter(Quadrants(64, 36), [&](PresenterConfig& config) {
            config.rcas_enabled = c.rcas;
            config.fsr_half = c.half;
        });
        if (c.half && !Fsr::HalfPrecision(presenter->GetInstance().GetFeatures(),
                                          presenter->GetInstance().GetVk12Features())) {
            continue;
        }
        const u64 before = presenter->PresentedCount();
        presenter->Present(presenter->PrepareBlankFrame(false), false, true);
        WaitPresented(before + 1);
        PixelWhen(240, 135, [](u32 pixel) { return pixel == 0; });
        Flip(3);
        EXPECT_TRUE(presenter->FsrRan());
        ExpectPixel(80, 45, 0xFF0000);
        ExpectPixel(240, 45, 0x00FF00);
        ExpectPixel(80, 135, 0x0000FF);
        ExpectPixel(240, 135, 0x804020);
    }
}

// Frames given back unshown (a minimised window) keep the fence of their last presentation
// while their new preparation, a large upload each, may still run; a picture of another aspect
// then re-makes them at a new output size. Validation reports an image destroyed while the
// GPU still uses it unless the re-making waits for that preparation.
TEST_P(PresenterOnDisplay, AFrameGivenBackUnshownIsRemadeOnlyOnceItsPreparationIsDone) {
    MakePresenter(Quadrants(2048, 2048));
    Flip(1);
    ASSERT_EQ(presenter->OutputSize(), (PresentFit::Size{180, 180}));
    window->minimized = true;
    const std::size_t frames = presenter->FrameCount();
    for (std::size_t i = 0; i < frames; ++i) {
        presenter->Present(presenter->PrepareFrame(group, 0x10000), false, true);
    }
    window->minimized = false;
    const Picture wide = Quadrants(64, 36);
    source->Show(wide);
    group.attrib.width = wide.width;
    group.attrib.height = wide.height;
    group.attrib.pitch_in_pixel = wide.width;
    // The first presentation sets the new output size, the next flips re-make their frames.
    const u64 before = presenter->PresentedCount();
    for (std::size_t i = 0; i < 2 * frames; ++i) {
        presenter->Present(presenter->PrepareFrame(group, 0x10000), false, true);
    }
    WaitPresented(before + 1);
    Flip(1);
    EXPECT_EQ(presenter->OutputSize(), (PresentFit::Size{320, 180}));
    ExpectPixel(80, 45, 0xFF0000);
}

// The swapchain re-made while flips keep submitting: its wait for an idle device uses the
// queue the flips submit on (validation reports two threads on the queue unless it locks).
TEST_P(PresenterOnDisplay, AResizeWhileFlipsComeWaitsForTheQueueBesideTheirSubmissions) {
    MakePresenter(Quadrants(1024, 1024));
    Flip(1);
    SDL_SetWindowSize(sdl_window, 200, 200);
    ::Test::X11Pixels::Sync(x_display);
    SDL_PumpEvents();
    const u64 before = presenter->PresentedCount();
    for (int i = 0; i < 8; ++i) {
        presenter->Present(presenter->PrepareFrame(group, 0x10000), false, true);
    }
    WaitPresented(before + 1);
    Flip(1);
    EXPECT_EQ(presenter->GetSwapchain().GetWidth(), 200u);
    ExpectPixel(50, 50, 0xFF0000);
}

// The buffer, of the window's size, leaves alpha 0 as many games do: both pictures are opaque
// with its colours.
TEST_P(PresenterOnDisplay, ShotsSaveTheGameBufferAndThePresentedWindow) {
    const Picture picture = Quadrants(320, 180, 0x00);
    MakePresenter(picture);
    Flip(2);
    const std::size_t games = Shots("_game_").size();
    const std::size_t huds = Shots("_hud_").size();
    GetPresenterRequests().screenshots = 1;
    GetPresenterRequests().screenshots_with_overlays = 1;
    Flip(2);
    const auto game = WaitForShots("_game_", games + 1);
    const auto hud = WaitForShots("_hud_", huds + 1);
    ASSERT_EQ(game.size(), games + 1);
    ASSERT_EQ(hud.size(), huds + 1);
    // The game's picture exactly as its buffer holds it.
    const Png game_png = ReadPng(game.back());
    ASSERT_EQ(game_png.width, 320);
    ASSERT_EQ(game_png.height, 180);
    for (int y = 0; y < 180; y += 7) {
        for (int x = 0; x < 320; x += 9) {
            EXPECT_EQ(game_png.At(x, y), picture.pixels[y * 320 + x] & 0xFFFFFF) << x << "," << y;
            EXPECT_EQ(game_png.Alpha(x, y), 255) << x << "," << y;
        }
    }
    // The presented window, as the display shows it.
    const Png hud_png = ReadPng(hud.back());
    ASSERT_EQ(hud_png.width, 320);
    ASSERT_EQ(hud_png.height, 180);
    for (const auto& [x, y] : {std::pair{80, 45}, {240, 45}, {80, 135}, {240, 135}}) {
        ExpectPixel(x, y, hud_png.At(x, y));
        EXPECT_TRUE(SamePixel(hud_png.At(x, y), picture.pixels[y * 320 + x]))
            << x << "," << y << std::hex << ": " << hud_png.At(x, y);
        EXPECT_EQ(hud_png.Alpha(x, y), 255) << x << "," << y;
    }
}

TEST_P(PresenterOnDisplay, TheGameGammaIsKeptInTheRangeWhereTheCurveIsFinite) {
    // The bottom-right quadrant's 0x80 red decodes to 0.2158 linear; a gamma past 2.0 gave a
    // negative exponent (a saturated 255), 2.0 gives 76; 0 divided, 0.1 gives 155.
    MakePresenter(Quadrants(64, 36));
    // The red channel, looked at again for a while as ExpectPixel does.
    const auto red_near = [&](int want) {
        const auto red = [](u32 pixel) { return static_cast<int>(pixel >> 16); };
        const u32 got =
            PixelWhen(240, 135, [&](u32 pixel) { return std::abs(red(pixel) - want) <= 2; });
        EXPECT_NEAR(red(got), want, 2);
    };
    // The game's own call sets it: a video-out port over this presenter, and its colour
    // record's gamma.
    const auto adjust_color = [&](float gamma) {
        using namespace Libraries::VideoOut;
        SetDriver(std::make_unique<VideoOutDriver>(320, 180, *presenter, VblankConfig{}));
        ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
        EXPECT_EQ(sceVideoOutAdjustColor_(1, &gamma), 0);
        Shutdown();
    };
    adjust_color(5.0f);
    Flip(3);
    red_near(76);
    adjust_color(0.0f);
    Flip(1);
    red_near(155);
    ExpectPixel(80, 135, 0x0000FF);
}

// A buffer of the window's size needs no scaling; where the post-processing would also keep
// every byte (8-bit sRGB at gamma 1, no HDR, no look) the frame is a copy of the buffer. The
// whole window must read the same with the copy as with the pass drawn, and settings the pass
// changes pixels for must still draw it.
TEST_P(PresenterOnDisplay, ABufferOfTheWindowsSizeLooksTheSameCopiedAsPostProcessed) {
    // Every byte value in red and blue, a spread of green, a white corner that stays lit.
    Picture picture{320, 180, std::vector<u32>(320 * 180)};
    for (u32 y = 0; y < 180; ++y) {
        for (u32 x = 0; x < 320; ++x) {
            const u32 r = x & 0xFF;
            const u32 g = (y * 7 + x / 5) & 0xFF;
            const u32 b = (x * 13 + y * 3) & 0xFF;
            picture.pixels[y * 320 + x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    picture.pixels.back() = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        u32 pixel_format;
        float gamma;
        bool hdr;
        s32 grading;
        bool copies;
    };
    const Case cases[] = {
        {"8-bit sRGB BGRA", 0x80000000, 1.0f, false, 0, true},
        {"8-bit sRGB RGBA", 0x80002200, 1.0f, false, 0, false},
        {"10-bit sRGB-encoded input", 0x88000000, 1.0f, false, 0, false},
        {"gamma 1.6", 0x80000000, 1.6f, false, 0, false},
        {"HDR", 0x80000000, 1.0f, true, 0, false},
        {"vivid look", 0x80000000, 1.0f, false, 1, false},
    };
    struct ResetLook {
        ~ResetLook() { g_color_grading_mode.store(-1); }
    } reset_look;
    // The window as one run presents the picture: a blank frame first, so that the picture
    // read is this run's and not the last one's still on the screen.
    const auto presented = [&](const Case& c, bool copy) {
        MakePresenter(picture, [&](PresenterConfig& config) { config.copy_kept_pictures = copy; });
        group.attrib.pixel_format = c.pixel_format;
        g_color_grading_mode.store(c.grading);
        presenter->SetGamma(c.gamma);
        presenter->SetHdr(c.hdr);
        const u64 before = presenter->PresentedCount();
        presenter->Present(presenter->PrepareBlankFrame(false), false, true);
        WaitPresented(before + 1);
        PixelWhen(319, 179, [](u32 pixel) { return pixel == 0; });
        Flip(3);
        EXPECT_EQ(presenter->PictureCopied(), copy && c.copies) << c.name;
        PixelWhen(319, 179, [](u32 pixel) { return pixel != 0; });
        int left = 0;
        int top = 0;
        SDL_PumpEvents();
        SDL_GetWindowPosition(sdl_window, &left, &top);
        std::vector<u32> pixels = ::Test::X11Pixels::RootPixels(x_display, left, top, 320, 180);
        presenter.reset();
        return pixels;
    };
    for (const Case& c : cases) {
        // A display without HDR (the virtual one) makes no HDR swapchain; the pass's rule for
        // HDR frames is pinned without a device.
        if (c.hdr) {
            MakePresenter(picture);
            const bool capable = presenter->HdrCapable();
            presenter.reset();
            if (!capable) {
                continue;
            }
        }
        const std::vector<u32> drawn = presented(c, false);
        const std::vector<u32> copied = presented(c, true);
        ASSERT_EQ(drawn.size(), 320u * 180u) << c.name;
        ASSERT_EQ(copied.size(), drawn.size()) << c.name;
        std::size_t differing = 0;
        std::size_t first = 0;
        for (std::size_t i = copied.size(); i-- > 0;) {
            if (copied[i] != drawn[i]) {
                ++differing;
                first = i;
            }
        }
        EXPECT_EQ(differing, 0u) << c.name << ": first at " << first % 320 << "," << first / 320
                                 << std::hex << " copied " << copied[first] << " drawn "
                                 << drawn[first];
    }
}

// The console shows nothing under the game's picture, so the alpha a game leaves in its
// display buffer (often other data, or zero) never dims it: the picture is opaque copied and
// drawn, and so is a half-transparent splash picture.
TEST_P(PresenterOnDisplay, TheGamesPictureIsShownOpaqueWhateverItsAlpha) {
    for (const u32 alpha : {0x80u, 0x00u}) {
        for (const bool copy : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "alpha " << alpha << (copy ? " copied" : " drawn"));
            MakePresenter(Quadrants(320, 180, alpha),
                          [&](PresenterConfig& config) { config.copy_kept_pictures = copy; });
            // A black frame first: what follows is this picture, not the last one's.
            const u64 before = presenter->PresentedCount();
            presenter->Present(presenter->PrepareBlankFrame(false), false, true);
            WaitPresented(before + 1);
            PixelWhen(80, 45, [](u32 pixel) { return pixel == 0; });
            Flip(3);
            EXPECT_EQ(presenter->PictureCopied(), copy);
            ExpectPixel(80, 45, 0xFF0000);
            ExpectPixel(240, 45, 0x00FF00);
            ExpectPixel(80, 135, 0x0000FF);
            ExpectPixel(240, 135, 0x804020);
            presenter.reset();
        }
    }
    Common::SplashScreen::Reset();
    MakePresenter(Quadrants(64, 36), [](PresenterConfig& config) {
        config.show_splash = true;
        config.splash_png = SplashPng(40, 0x80);
    });
    Flip(3);
    ExpectPixel(100, 90, 0x00FF00);
    ExpectPixel(220, 90, 0xFF00FF);
    Common::SplashScreen::Reset();
}

TEST_P(PresenterOnDisplay, AGuestDisplayBufferIsShownAndShownAgainAfterTheCpuWroteIt) {
    MakeGuestPresenter(Quadrants(64, 36));
    Flip(3);
    ExpectPixel(80, 45, 0xFF0000);
    ExpectPixel(240, 45, 0x00FF00);
    ExpectPixel(80, 135, 0x0000FF);
    ExpectPixel(240, 135, 0x804020);

    // The game draws with the CPU: the memory manager's notification marks the image, the
    // next flip reads the bytes again.
    Picture changed = Quadrants(64, 36);
    for (u32 y = 0; y < 18; ++y) {
        for (u32 x = 0; x < 32; ++x) {
            changed.pixels[y * 64 + x] = 0xFF20A0C0u;
        }
    }
    StorePicture(changed);
    presenter->GetRasterizer()->InvalidateMemory(GuestBase, 64 * 36 * 4);
    Flip(2);
    ExpectPixel(80, 45, 0x20A0C0);
    ExpectPixel(240, 135, 0x804020);

    // A buffer past mapped memory is a black frame with its line, not a read outside it.
    const u64 before = presenter->PresentedCount();
    presenter->Present(presenter->PrepareFrame(group, GuestBase + GuestSize - 4096), false,
                       true);
    WaitPresented(before + 1);
    ExpectPixel(80, 45, 0x000000);
    EXPECT_TRUE(log->Contains("is not in mapped memory"));
}

#ifdef PIPELINE_PROGRAMS_DIR

// The game's frame with its resolve taken by an upscaler (a blit here): the flip composites the
// HUD drawn at the window's size over the upscaled scene, both found through the rasterizer's
// texture cache and the upscaler's images.
TEST_P(PresenterOnDisplay, AnUpscaledSceneWithItsFullSizeHudIsWhatTheWindowShows) {
    // Shaders translated where a draw first needs them.
    MakeGuestPresenter(Quadrants(64, 36), 4, [this](RasterizerConfig& config) {
        config.guest_memory = &gpu_memory;
        config.pipelines.async_compile = false;
        config.pipelines.compiler_threads = 0;
    });
    Rasterizer& rasterizer = *presenter->GetRasterizer();
    rasterizer.PrepareRange(Rasterizer::SceneDepthAddress, 1 << 20);
    rasterizer.MapMemory(Rasterizer::SceneDepthAddress, 1 << 20);
    ::Test::BlitUpscaler blit;
    SetUpscalerModule(&blit);
    UpscalerState& state = GetUpscalerState();
    state.running = true;
    state.enabled = true;
    state.dlss_ready = true;

    constexpr u32 Size = 64;
    constexpr VAddr Vertices = GuestBase + 0x10000;
    constexpr VAddr Colour = GuestBase + 0x100000;
    constexpr VAddr Motion = GuestBase + 0x140000;
    constexpr VAddr Layer = GuestBase + 0x180000;
    // Bytes 10 30 60 ff: the game keeps its resolve target in the display buffer's byte
    // order, blue first, so the window shows red 0x60 and blue 0x10, as a flip of a display
    // buffer of these bytes would.
    constexpr u32 SceneColour = 0xFF603010;
    // The scene triangle's vertices in the render target's coordinates; the HUD draws the same.
    const std::array<std::array<f32, 2>, 3> corners{{{8, 8}, {56, 8}, {32, 56}}};
    {
        std::scoped_lock lock{guest_mutex};
        for (u32 i = 0; i < 3; ++i) {
            const std::array<f32, 4> position{corners[i][0] / (Size / 2.0f) - 1.0f,
                                              corners[i][1] / (Size / 2.0f) - 1.0f, 0.5f, 1.0f};
            std::memcpy(guest_bytes.data() + (Vertices - GuestBase) + 16 * i, position.data(), 16);
        }
        std::fill_n(reinterpret_cast<u32*>(guest_bytes.data() + (Colour - GuestBase)),
                    Size * Size, SceneColour);
    }
    const UpscaledFramePrograms programs{
        PlaceProgram(gpu_memory, "vs_fetch_buffer", 0xD2A40061),
        PlaceProgram(gpu_memory, "ps_colour", 0xD2A40062),
        PlaceProgram(gpu_memory, "ps_resolve", Rasterizer::ResolveShaderHash),
        PlaceProgram(gpu_memory, "ps_depth_only", 0xD2A40063)};
    const auto frame = [&] {
        ::Test::Pm4Builder dcb;
        AddUpscaledFrame(dcb, programs, {Vertices, Colour, Motion, Layer, Size});
        ASSERT_TRUE(gpu->SubmitGraphics(gpu_memory.Place(dcb.Words()), {}));
        ASSERT_GE(::Test::MsUntil([&] {
            return gpu->NumPendingSubmissions() == 0 && gpu->NumPendingCommands() == 0;
        }),
                  0.0);
        Flip();
    };
    // A flip takes the render size the last resolve published as the upscale's input (as if
    // a frame had been drawn before); the frame is then upscaled to the window.
    GetUpscaleExchange().render_width = Size;
    GetUpscaleExchange().render_height = Size;
    Flip();
    frame();
    EXPECT_EQ(rasterizer.GetResolveStats().evaluated, 1u)
        << rasterizer.LastSkipReason() << ": " << rasterizer.Pipelines()->LastSkipReason();
    EXPECT_EQ(blit.evaluations.load(), 1u);
    EXPECT_EQ(rasterizer.Hud().HudDraws(), 2u);

    // The window is 320 x 180: the triangle's middle is magenta (the HUD), a corner is the
    // scene's background, upscaled.
    ExpectPixel(160, 60, 0xFF00FF);
    ExpectPixel(8, 170, 0x603010);
    presenter.reset();
    SetUpscalerModule(nullptr);
    ResetUpscalerState();
}

#endif

/// Flips while the rasterizer's draw-recording thread records on the same scheduler.
class PresenterRecording : public PresenterOnDisplay {};

struct RecordingProbe {
    Scheduler* scheduler = nullptr;
    std::atomic<u32> replayed{0};
    std::atomic<bool> slow{false};
};

/// A record as the draw-recording thread replays it: commands on the draw scheduler, and now
/// and then a submission.
void RecordOnDrawScheduler(void* context, const u8*, u32, u32 serial) {
    auto* probe = static_cast<RecordingProbe*>(context);
    if (probe->slow.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Scheduler& scheduler = *probe->scheduler;
    scheduler.EndRendering();
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    Dispatch().vkCmdPipelineBarrier2(scheduler.CommandBuffer(), &dependency);
    if (serial % 64 == 63) {
        scheduler.Flush();
    }
    probe->replayed.fetch_add(1);
}

TEST_P(PresenterRecording, FlipsWaitForTheRecordsSentBeforeThemAndNeverRecordBesideThem) {
    MakeGuestPresenter(Quadrants(64, 36), 16);
    Rasterizer& rasterizer = *presenter->GetRasterizer();
    ASSERT_TRUE(rasterizer.HasDrawPipe());
    RecordingProbe probe;
    probe.scheduler = &presenter->DrawScheduler();

    // The pipe's one writer (the command processor's place) sends records while frames are
    // prepared and presented on this thread.
    constexpr u32 Records = 3000;
    std::atomic<bool> writing{true};
    std::thread writer{[&] {
        for (u32 i = 0; i < Records; ++i) {
            rasterizer.EnqueueToDrawPipe(&RecordOnDrawScheduler, &probe, nullptr, 0, i);
        }
        writing = false;
    }};
    int flips = 0;
    while (writing.load() || flips < 5) {
        Flip();
        ++flips;
    }
    writer.join();
    rasterizer.WaitDrawPipeDrained();
    EXPECT_EQ(probe.replayed.load(), Records);
    ExpectPixel(240, 135, 0x804020);

    // In command-stream order: a flip is prepared after every record sent before it.
    probe.slow = true;
    const u32 before = probe.replayed.load();
    for (u32 i = 0; i < 8; ++i) {
        rasterizer.EnqueueToDrawPipe(&RecordOnDrawScheduler, &probe, nullptr, 0, i);
    }
    const u64 presented = presenter->PresentedCount();
    presenter->Present(presenter->PrepareFrame(group, GuestBase), false, true);
    EXPECT_EQ(probe.replayed.load(), before + 8);
    WaitPresented(presented + 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, PresenterRecording, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vblank" : "PresentThread"; });

INSTANTIATE_TEST_SUITE_P(Threads, PresenterOnDisplay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vblank" : "PresentThread"; });

} // namespace
} // namespace Render::Vk
