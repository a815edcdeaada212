#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include "common/perf_counters.h"
#include "common/types.h"
#include "render/live_settings.h"
#include "render/vulkan/vk_common.h"

namespace Render {
class Buffer;
}

// The menu probe: while the game shows a menu and the menu-mouse overlay wants it, every second
// eligible frame's picture is copied to the host by the GPU and handed to the overlay's
// analysis once the GPU is done. At most one probe is in flight.
namespace Render::MenuProbe {

/// What receives a probe's picture in place of the menu analysis (tests): tightly packed rows,
/// R G B A bytes when `rgba`, else B G R A, scaled from the 1920 x 1080 reference screen by
/// sx, sy. Runs on the scheduler's pending-operations thread.
using Analyser = std::function<void(std::span<const u8> pixels, u32 width, u32 height,
                                    u32 stride, bool rgba, float sx, float sy)>;
/// Installs a receiver in place of the analysis (null: the analysis again).
void SetAnalyser(Analyser analyser);
/// Hands a probe's picture to the installed receiver, else to the menu analysis.
void Deliver(std::span<const u8> pixels, u32 width, u32 height, u32 stride, bool rgba, float sx,
             float sy);

/// The vertex shader of the game's menu backdrop.
constexpr u64 MenuBackdropShaderHash = 0xc60efc26;
/// A recorded draw with this vertex shader: the menu backdrop's draw marks the menu as seen
/// in the frame after the current one (the flip count plus 1), which the settings window and
/// the probe read. Any thread that records draws.
inline void NoteDraw(u64 vertex_shader_hash) {
    if (vertex_shader_hash == MenuBackdropShaderHash) {
        LiveSettings::menu_seen_frame.store(
            Common::Perf::FrameCounter().load(std::memory_order_relaxed) + 1,
            std::memory_order_relaxed);
    }
}

} // namespace Render::MenuProbe

namespace Render::Vk {

class Instance;
class Scheduler;

/// A colour image to probe given by its handle, in `layout`, which it is left in.
struct RawProbeImage {
    VkImage image = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u32 width = 0;
    u32 height = 0;
    VkImageLayout layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
};

/// The menu state a request is gated on.
struct MenuProbeFlags {
    bool wanted = false;
    bool clock_stopped = false;
    bool follows_clock = false;
    bool menu_mode = false;
    u64 draw_marker = 0;
    u64 flip_count = 0;
};
/// The process's flags (the overlay's, the window's, the menu-seen frame, the flips).
MenuProbeFlags CurrentMenuProbeFlags();
/// Whether the menu state allows a probe: wanted, in menu mode (with the clock stopped when
/// the menu follows it), and a menu draw within the last two flips.
bool MenuProbeAllowed(const MenuProbeFlags& flags);

struct ProbeRegion {
    u32 width = 0;
    u32 height = 0;
    bool rgba = false;
    float sx = 0.0f;
    float sy = 0.0f;
};
/// The region probed of an image: the 1920 x 1080 reference screen scaled to it. Nothing for
/// a format other than 8-bit RGBA or BGRA, or a zero size.
std::optional<ProbeRegion> MenuProbeRegion(VkFormat format, u32 width, u32 height);

class MenuProbeReadback {
public:
    ~MenuProbeReadback();
    /// Records the copy of the image into the scheduler's command buffer and queues the
    /// analysis when a probe is due. On the thread that prepares frames.
    void Request(const Instance& instance, Scheduler& scheduler, const RawProbeImage& image,
                 const MenuProbeFlags& flags);
    bool InFlight() const { return in_flight.load(std::memory_order_acquire); }
    u64 Calls() const { return calls; }
    /// Frees the buffer (nothing in flight, the device still there); the presenter's end.
    void Release();

private:
    std::shared_ptr<Buffer> buffer;
    u32 buffer_width = 0;
    u32 buffer_height = 0;
    std::atomic<bool> in_flight{false};
    u64 calls = 0;
};

MenuProbeReadback& GetMenuProbe();

} // namespace Render::Vk
