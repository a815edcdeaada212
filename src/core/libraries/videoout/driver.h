#pragma once

// The state behind the video-out library: the one display port, its buffers and attribute
// groups, flip and vertical-blank status, the event queues to signal, and the flip requests
// that the vertical-blank thread ("VantorEmberlin:Vblank") performs.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>
#include "common/types.h"
#include "core/libraries/videoout/presenter.h"
#include "render/amdgpu/gpu_hooks.h"

namespace AmdGpu {
class Liverpool;
class GuestMemory;
} // namespace AmdGpu

namespace Libraries::VideoOut {

inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE = static_cast<s32>(0x80290001);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH = static_cast<s32>(0x80290004);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE = static_cast<s32>(0x80290007);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO = static_cast<s32>(0x80290008);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY = static_cast<s32>(0x80290009);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX = static_cast<s32>(0x8029000A);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE = static_cast<s32>(0x8029000C);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT = static_cast<s32>(0x8029000D);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT = static_cast<s32>(0x8029000F);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED = static_cast<s32>(0x80290010);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012);

inline constexpr s32 MaxDisplayBuffers = 16;
inline constexpr s32 MaxDisplayBufferGroups = 4;
/// More than this many pending flips refuses the next one.
inline constexpr s32 MaxPendingFlips = 16;

struct BufferAttribute {
    u32 pixel_format;
    u32 tiling_mode;
    u32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);

struct ResolutionStatus {
    u32 full_width;
    u32 full_height;
    u32 pane_width;
    u32 pane_height;
    u64 refresh_rate;
    float screen_size_in_inch;
    u16 flags;
    u16 reserved0;
    u32 reserved1[3];
};
static_assert(sizeof(ResolutionStatus) == 48);

struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    s64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    s32 gc_queue_num;
    s32 flip_pending_num;
    s32 current_buffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);

struct VblankStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    u64 reserved0;
    u8 flags;
    u8 reserved1[7];
};
static_assert(sizeof(VblankStatus) == 40);

struct BufferSlot {
    s32 group_index = -1;
    VAddr address_left = 0;
    VAddr address_right = 0;
};

struct BufferAttributeGroup {
    bool is_occupied = false;
    BufferAttribute attrib{};
};

struct VideoOutPort final : AmdGpu::VideoOutLabelPort {
    ResolutionStatus resolution{};
    std::array<BufferSlot, MaxDisplayBuffers> buffer_slots{};
    std::array<u64, MaxDisplayBuffers> buffer_labels{};
    /// How often the program set each buffer's label back to 0 (a flip that let go of it, its
    /// registration, the port's close); counted before the label is written.
    std::array<std::atomic<u32>, MaxDisplayBuffers> label_resets{};
    std::array<BufferAttributeGroup, MaxDisplayBufferGroups> groups{};
    FlipStatus flip_status{};
    VblankStatus vblank_status{};
    std::vector<s32> flip_events;   ///< guarded by the port lock
    std::vector<s32> vblank_events; ///< guarded by the vertical-blank lock
    /// End-of-pipe flips whose interrupt has not come yet; they count against the flip queue's
    /// limit beside the pending flips. Guarded by the port lock.
    s32 eop_flips_waiting = 0;
    std::mutex vo_mutex;   ///< the vertical-blank lock
    std::mutex port_mutex; ///< the port lock
    std::condition_variable label_cv;
    std::condition_variable vo_cv;
    std::atomic<s32> flip_rate{0};
    s32 prev_index = -1;
    std::atomic<bool> is_open{false};
    /// Set for good when the driver stops: vertical-blank waits end with an error.
    std::atomic<bool> stopped{false};
    std::atomic<bool> is_mode_changing{false};
    std::atomic<bool> hdr{false};

    VideoOutPort(u32 width, u32 height);
    VideoOutPort(const VideoOutPort&) = delete;
    VideoOutPort& operator=(const VideoOutPort&) = delete;

    /// The first free attribute group, or -1.
    s32 FindFreeGroup() const;

    bool IsBufferLabel(VAddr address) const override;
    void WaitLabelChange(std::chrono::microseconds timeout) override;
    /// Sets the label to 0 and wakes one waiter.
    void ResetLabel(s32 index);
};

/// Drops the event-queue handles of queues deleted since they were listed (the lock of the
/// list is held).
void DropGoneQueues(std::vector<s32>& handles);

struct FlipRequest {
    Frame* frame = nullptr;
    VideoOutPort* port = nullptr;
    s64 flip_arg = 0;
    s32 index = -1;
    bool eop = false;
};

/// Pacing of the vertical-blank thread. The limit is asked again at every flip.
struct VblankConfig {
    u32 vblank_frequency = 60;
    std::function<u32()> fps_limit = [] { return 0u; };
    /// Whether the vertical blank shows black frames while no port is open, past the first one
    /// (asked each blank).
    std::function<bool()> blank_frames = [] { return true; };
    /// Whether the overlay has drawn a frame. Black frames show before the game until it has:
    /// the overlay reads its settings and makes its context in its first frame, and a game may
    /// end before it shows any.
    std::function<bool()> overlay_drawn = [] { return true; };
};

/// The config from the emulator settings. Black frames wait for ShowBlankFrames.
VblankConfig VblankConfigFromSettings();

/// From now on the vertical blank shows black frames while the game has no port open; until
/// then it shows them only until the overlay has drawn its first frame. The program calls it
/// as it enters the game: before, black frames are work the start does not need (on a CPU
/// device each one is a clear and a present of the whole window, drawn by every core while the
/// start runs).
void ShowBlankFrames();

const char* GetPixelFormatString(u32 format);

class VideoOutDriver {
public:
    /// memory: where the labels are registered for checked GPU access (may be null);
    /// liverpool: where non-end-of-pipe flips are prepared (null prepares them at once).
    VideoOutDriver(u32 width, u32 height, FramePresenter& presenter, VblankConfig config,
                   AmdGpu::Liverpool* liverpool = nullptr, AmdGpu::GuestMemory* memory = nullptr);
    ~VideoOutDriver();

    VideoOutPort* GetPort() { return &port; }
    FramePresenter& Presenter() { return presenter; }
    AmdGpu::Liverpool* GetLiverpool() { return liverpool; }

    /// Stops producing for the command processor: the port stops for good (vertical-blank
    /// waiters leave with an error, later flips are refused), the vertical-blank thread is
    /// joined, and the command processor is no longer used. The frames of the flips still
    /// queued go back to the presenter unshown, as do those of flips prepared later. Any
    /// thread; idempotent.
    void Stop();
    /// After Stop, once the command processor is joined: the labels leave the GPU's memory,
    /// which is no longer used either. The object stays usable for the game's calls.
    void DetachMemory();

    void Close();
    s32 RegisterBuffers(VideoOutPort* port, s32 start_index, const VAddr* addresses, s32 count,
                        const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 attribute_index);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                              const BufferAttribute* attribute);
    /// False when the flip queue is full or the port stopped; the caller logs it.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop = false);
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop = false);

    /// Vertical-blank period in ns for a frequency setting (below 30 counts as 30).
    static s64 VblankPeriodNs(u32 frequency);

private:
    void PresentThread(std::stop_token token);
    void Flip(const FlipRequest& req);

    std::mutex mutex;
    std::condition_variable submit_cond;
    VideoOutPort port;
    FramePresenter& presenter;
    VblankConfig config;
    AmdGpu::Liverpool* liverpool;
    AmdGpu::GuestMemory* memory;
    /// Held shared by a flip from its stop check to its hand-over to the command processor,
    /// exclusively by Stop: once Stop returned, no flip reaches the command processor.
    std::shared_mutex gpu_use;
    std::deque<FlipRequest> requests;
    /// Set by Stop once the vertical-blank thread is joined (under `mutex`): a flip prepared
    /// later is dropped, not queued.
    bool queue_closed = false;
    // Pacing state (vertical-blank thread only).
    s64 period_ns = 0;
    u32 fps_limit = 0;
    s64 min_interval = 0;
    s64 next_flip = 0;
    s64 last_flip = 0;
    std::jthread vblank_thread;
};

} // namespace Libraries::VideoOut
