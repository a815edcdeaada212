// The top object of the Vulkan renderer: the instance and device, the three schedulers, the
// swapchain, the runtime, the post-processing pass, a fixed pool of presentable frames and the
// thread that presents them. The video-out driver drives it through FramePresenter: it registers
// display buffers, has a frame prepared at every flip and hands that frame to Present on its
// vertical-blank thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include "common/types.h"
#include "core/libraries/videoout/presenter.h"
#include "imgui/imgui_fonts.h"
#include "render/vulkan/frame_exchange.h"
#include "render/vulkan/host_passes/fsr_pass.h"
#include "render/vulkan/host_passes/post_processing_pass.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_swapchain.h"

namespace AmdGpu {
class Liverpool;
}

namespace Render::Vk {

class DlssUpscale;
class Instance;
class PresentWindow;
class Rasterizer;
class Runtime;
class Scheduler;
class Semaphore;

/// One presentable image of the presenter's pool.
struct Frame : Libraries::VideoOut::Frame {
    u32 width = 0;
    u32 height = 0;
    MemoryAllocator::Allocation* allocation = nullptr;
    VkImage image = VK_NULL_HANDLE;
    VkImageView image_view = VK_NULL_HANDLE;
    /// The view the display window samples: its alpha reads as one, since nothing shows
    /// under the game's picture whatever alpha the game left in its buffer.
    VkImageView display_view = VK_NULL_HANDLE;
    /// The image viewed in the sRGB twin of its format, for the post-processing pass to encode
    /// through; none where the format has no twin.
    VkImageView srgb_view = VK_NULL_HANDLE;
    /// Signalled by the submission that presents the frame; the frame is written again only
    /// after it.
    VkFence present_done = VK_NULL_HANDLE;
    VkSemaphore ready_semaphore = VK_NULL_HANDLE;
    u64 ready_tick = 0;
    /// The timeline of the work that last prepared the frame (with `ready_tick`): a frame
    /// given back unshown (displaced by a newer one, a minimised window, a skipped present)
    /// keeps the fence of an earlier presentation, so that work is waited for by itself.
    Semaphore* ready_timeline = nullptr;
    u64 upscaler_frame = 0;
    /// The layout the recorded work leaves the image in (recording order).
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    bool is_hdr = false;
    /// The image's (and its view's) format.
    VkFormat format = VK_FORMAT_UNDEFINED;
    u8 id = 0;
    void* imgui_texture = nullptr;
};

/// Where frame preparation reads the game's display buffer: the texture cache's image of the
/// buffer, found or made, brought up to date from guest memory and moved to the
/// shader-read-only layout for fragment reads, recorded on the draw scheduler.
class DisplayImageSource {
public:
    struct View {
        VkImageView view = VK_NULL_HANDLE;
        /// The image, in the shader-read-only layout (screenshots copy it).
        VkImage image = VK_NULL_HANDLE;
        u32 width = 0;
        u32 height = 0;
        /// The image's own format (the menu probe reads its bytes).
        VkFormat format = VK_FORMAT_UNDEFINED;
        /// For an 8-bit sRGB `view`, a view of the same image in its UNORM twin, which gives the
        /// encoded values as stored (FSR 1 works on those); else none.
        VkImageView encoded_view = VK_NULL_HANDLE;
    };
    virtual ~DisplayImageSource() = default;
    /// The game registered the buffer: make its image and mark it a display buffer.
    virtual void Register(const Libraries::VideoOut::BufferAttributeGroup& group,
                          VAddr address) = 0;
    /// The buffer's image viewed in `view_format`, ready to sample; nothing when the buffer has
    /// no image (the frame is black then).
    virtual std::optional<View> Prepare(const Libraries::VideoOut::BufferAttributeGroup& group,
                                        VAddr address, VkFormat view_format) = 0;
    /// The game's resolve target the upscaler's HUD was drawn into: the registered image at
    /// exactly `address` of this size, one layer and one sample, not rewritten by the CPU;
    /// moved to the shader-read-only layout for compute reads. Nothing when there is none.
    virtual std::optional<View> HudLayer(VAddr address, u32 width, u32 height) {
        return std::nullopt;
    }
};

/// Until the texture cache's images and lookup are wired in: no image, every flip is black.
class NullDisplayImageSource final : public DisplayImageSource {
public:
    void Register(const Libraries::VideoOut::BufferAttributeGroup&, VAddr) override {}
    std::optional<View> Prepare(const Libraries::VideoOut::BufferAttributeGroup&, VAddr,
                                VkFormat) override;
};

/// The display buffer's image from the texture cache: found or made from the guest surface
/// (at the first flip of the buffer: registration comes from game threads, while the cache's
/// page table has the recording thread for its one writer), refreshed from guest memory when
/// the CPU wrote it, viewed in the flip's format and moved to the shader-read-only layout. A
/// buffer outside mapped memory, or one no image can be made for, has nothing to show.
class TextureCacheDisplaySource final : public DisplayImageSource {
public:
    TextureCacheDisplaySource(Rasterizer& rasterizer, Runtime& runtime)
        : rasterizer{rasterizer}, runtime{runtime} {}
    void Register(const Libraries::VideoOut::BufferAttributeGroup& group,
                  VAddr address) override;
    std::optional<View> Prepare(const Libraries::VideoOut::BufferAttributeGroup& group,
                                VAddr address, VkFormat view_format) override;
    std::optional<View> HudLayer(VAddr address, u32 width, u32 height) override;

private:
    Rasterizer& rasterizer;
    Runtime& runtime;
};

/// What the program hands the presenter of its settings and services.
struct PresenterConfig {
    s32 gpu_id = -1;
    bool validation = false;
    /// The validation layer's switches, with `validation` on.
    ValidationSettings validation_settings;
    bool crash_diagnostic = false;
    bool host_markers = false;
    bool fsr_enabled = true;
    /// FSR 1 in binary16 arithmetic (or single precision); unset: the faster for the device
    /// (Fsr::PickHalf).
    std::optional<bool> fsr_half;
    bool rcas_enabled = true;
    s32 rcas_attenuation = 250; ///< thousandths
    SwapchainConfig swapchain;
    /// Runs right before the logical device is made (the program's address-range release).
    void (*before_device_creation)() = nullptr;
    /// After every presentation (the hang watch's frame mark).
    std::function<void()> on_frame;
    /// While the null_gpu setting is on: drawn inside the display window after the picture
    /// each frame, saying why no game picture comes (the developer overlay's notice); unset:
    /// nothing.
    void (*null_gpu_notice)() = nullptr;
    /// Presenting on the vertical-blank thread instead of a thread of its own; unset: from
    /// VANTOR_SYNC_PRESENT.
    std::optional<bool> sync_present;
    /// The rasterizer's configuration: with it (and a command processor) the presenter makes
    /// the rasterizer over the draw scheduler and binds it to the command processor; unset:
    /// no rasterizer.
    std::optional<RasterizerConfig> rasterizer;
    /// A display image at the frame's size that the post-processing would leave as it is is
    /// copied into the frame instead of drawn, and one of another size that the pass would draw
    /// plain and FSR 1 would not scale is copied at its own size, the display window's draw
    /// scaling it to the window; off: always drawn at the output size.
    bool copy_kept_pictures = true;
    /// The overlay's fonts when their build was started before the presenter; unset: started
    /// by the presenter.
    std::unique_ptr<ImGui::Fonts::AtlasBuild> overlay_fonts;
    /// The game's splash picture (PNG bytes) and whether it is shown while the game has not
    /// hidden its splash screen.
    bool show_splash = false;
    std::vector<u8> splash_png;
    /// Makes the display-image source over the draw scheduler and the runtime; unset: the
    /// rasterizer's texture cache when there is a rasterizer, else none.
    std::function<std::unique_ptr<DisplayImageSource>(const Instance&, Scheduler&, Runtime&)>
        display_source;
};

/// Output and picture fitting of the display window.
namespace PresentFit {
struct Size {
    u32 width = 0;
    u32 height = 0;
    bool operator==(const Size&) const = default;
};
/// The size frames are made at for a display window of `avail` and a game image of
/// `frame_aspect`; nothing when avail has a zero side or the aspect is not a positive number
/// (the last output size stays).
std::optional<Size> OutputSize(Size avail, float frame_aspect);
struct Placement {
    Size size;
    u32 offset_x = 0;
    u32 offset_y = 0;
};
/// The picture of `picture` fitted into `avail` keeping its aspect, centred; nothing when
/// either has a zero side (nothing is drawn).
std::optional<Placement> FitPicture(Size picture, Size avail);
/// Whether a presentation of this many nanoseconds is reported as slow (30 ms or more).
constexpr bool IsSlowPresent(s64 ns) {
    return ns >= 30'000'000;
}
} // namespace PresentFit

/// The view format a video-out pixel format is sampled in; UNDEFINED for an unknown one.
VkFormat GetFrameViewFormat(u32 pixel_format);
/// Whether VANTOR_SYNC_PRESENT asks for presenting on the vertical-blank thread (it starts
/// with "1").
bool SyncPresentFromSwitch(std::optional<std::string_view> value);

class Presenter final : public Libraries::VideoOut::FramePresenter {
public:
    Presenter(PresentWindow& window, AmdGpu::Liverpool* liverpool, PresenterConfig config);
    ~Presenter() override;
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    /// Ends presenting for the program's shutdown, after video out stopped and the command
    /// processor's thread was stopped (Liverpool::StopProcessing; the command processor itself
    /// still exists): the present thread presents what is pending and is joined, the
    /// rasterizer and its caches go (unbound from the command processor), and the GPU finishes
    /// everything submitted. The object stays usable (game threads may still reach it through
    /// video out: flips then show black) and is left to the process's end.
    void Stop() override;
    /// Stop calls it first too.
    void StopFrames() override;
    bool LeaveDisplay(std::chrono::milliseconds limit) override;

    // The video-out driver's calls.
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                 VAddr address) override;
    Libraries::VideoOut::Frame* PrepareFrame(
        const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) override;
    Libraries::VideoOut::Frame* PrepareBlankFrame(bool from_vblank) override;
    Libraries::VideoOut::Frame* PrepareLastFrame() override;
    void Present(Libraries::VideoOut::Frame* frame, bool reused, bool from_flip) override;
    void Drop(Libraries::VideoOut::Frame* frame) override;
    bool HdrCapable() const override;
    void SetHdr(bool enable) override;
    void SetGamma(float gamma) override;

    bool HasPresentThread() const { return threaded; }
    const Instance& GetInstance() const { return *instance; }
    Swapchain& GetSwapchain() { return *swapchain; }
    Scheduler& DrawScheduler() { return *draw_scheduler; }
    Runtime& GetRuntime() { return *runtime; }
    /// The rasterizer, when the presenter made one (none after Stop).
    Rasterizer* GetRasterizer() { return rasterizer.get(); }
    PresentFit::Size OutputSize() const {
        return {output_width.load(std::memory_order_acquire),
                output_height.load(std::memory_order_acquire)};
    }
    float FrameAspect() const { return frame_aspect.load(std::memory_order_acquire); }
    std::size_t FrameCount() const { return frames.size(); }
    /// Whether the last prepared frame went through FSR 1.
    bool FsrRan() const { return fsr_ran.load(std::memory_order_acquire); }
    /// Whether the last prepared frame copied the display image instead of post-processing it.
    bool PictureCopied() const { return picture_copied.load(std::memory_order_acquire); }
    /// Frames presented (whole presentations, re-presentations included).
    u64 PresentedCount() const { return presented.load(std::memory_order_acquire); }

private:
    /// A free frame at `size`, made again when it has another; without one at the output size,
    /// or with `any_size` at the size it has (a blank frame). Null once the frames are stopped.
    Frame* GetRenderFrame(std::optional<PresentFit::Size> size = {}, bool any_size = false);
    void RecreateFrame(Frame* frame, u32 width, u32 height);
    /// Waits for the frame's last presentation (its fence).
    void WaitForFrame(Frame* frame);
    /// Waits until the GPU is done with the frame: its last presentation and its last
    /// preparation, which a frame given back unshown has not been presented after.
    void WaitForFrameWork(Frame* frame);
    /// Makes the swapchain again at the window's size, with its log line.
    void RemakeSwapchain();
    void PresentNow(Frame* frame, bool reused, bool from_flip);
    void DrawDisplayWindow(Frame* frame, u32 dock, VkCommandBuffer cmd);
    /// The splash picture's texture, made and uploaded on first use; null when it is not to
    /// be shown or cannot be decoded.
    void* SplashTexture(VkCommandBuffer cmd);
    void DestroySplash();
    void FinishFrame(Scheduler& scheduler, Frame* frame);
    /// `fsr_settings` with the in-game settings' live switches applied.
    FsrSettings CurrentFsrSettings() const;
    void PresentThread(std::stop_token stop);
    void DestroyFrames();
    /// Waits for the passes' pipelines (draw_mutex held).
    void WaitForPasses();

    PresentWindow& window;
    AmdGpu::Liverpool* liverpool;
    PresenterConfig config;
    std::atomic<float> frame_aspect{16.0f / 9.0f};
    std::atomic<u32> output_width{1920};
    std::atomic<u32> output_height{1080};
    std::unique_ptr<Instance> instance;
    /// The game's gamma (video out's colour adjustment) and the HDR output flag, read at every
    /// preparation.
    std::atomic<float> pp_gamma{1.0f};
    std::atomic<u32> pp_hdr{0};
    std::unique_ptr<Scheduler> draw_scheduler;
    std::unique_ptr<Scheduler> present_scheduler;
    std::unique_ptr<Scheduler> vblank_scheduler;
    std::unique_ptr<Swapchain> swapchain;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    /// Serialises recording on the draw scheduler between the threads that flip and register
    /// buffers (the game's and the command processor's). Against the rasterizer's recording,
    /// preparation first takes the rasterizer's host-recording lock (then this one).
    std::mutex draw_mutex;
    std::unique_ptr<DisplayImageSource> display_source;
    std::vector<std::unique_ptr<Frame>> frames;
    std::unique_ptr<FrameExchange<Frame>> exchange;
    std::atomic<Frame*> last_frame{nullptr};
    std::atomic<s32> pending_hdr{-1};
    std::atomic<u64> presented{0};
    std::atomic<bool> fsr_ran{false};
    std::atomic<bool> picture_copied{false};

public:
    /// FSR 1's switches, read at every preparation (the settings window may change them).
    FsrSettings fsr_settings;

private:
    DlssUpscale* upscaler = nullptr;
    struct Splash {
        bool tried = false;
        VkImage image = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* memory = nullptr;
        VkImageView view = VK_NULL_HANDLE;
        VkBuffer staging = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* staging_memory = nullptr;
        void* texture = nullptr;
        u32 width = 0;
        u32 height = 0;
    } splash;
    std::unique_ptr<FsrPass> fsr_pass;
    std::unique_ptr<PostProcessingPass> pp_pass;
    /// Compiles the two passes' pipelines at the start; joined under draw_mutex by the first
    /// PrepareFrame or the destructor (and, declared after the passes, before they go).
    std::jthread pass_setup;
    bool threaded = false;
    std::atomic<bool> stopped{false};
    /// Set by StopFrames: a frame presented from then on goes back unshown.
    std::atomic<bool> frames_stopped{false};
    /// Set by LeaveDisplay: no present enters the window system any more.
    std::atomic<bool> display_gone{false};
    /// The presents inside the window system (acquire to present), the present thread's or,
    /// without one, the vertical-blank thread's.
    std::atomic<u32> presenting{0};
    std::jthread present_thread;
};

} // namespace Render::Vk
