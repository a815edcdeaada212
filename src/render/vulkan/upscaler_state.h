#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include "common/types.h"

// The process-wide upscaler choice: which upscaler (if any) is set up, whether upscaling is
// switched on, and the values the rasterizer's resolve and the presenter publish to each other.
// Every field is a single atomic: the input thread, the presenter, the draw-recording thread and
// the settings window touch them without a common lock, and no ordering between fields is
// promised (a reader may see a new `enabled` with an old `fsr3_active` for one frame).
namespace Render::Vk {

struct UpscalerState {
    std::atomic<bool> running{false};     ///< an upscaler was set up on the device
    std::atomic<bool> enabled{true};      ///< upscaling is switched on
    std::atomic<bool> fsr3_active{false}; ///< FSR 3, not DLSS, is the upscaler
    std::atomic<bool> changed{false};     ///< the choice changed since the last evaluation
    std::atomic<bool> dlss_ready{false};
    std::atomic<bool> fsr3_ready{false};

    /// Upscaling is in effect only while an upscaler runs and is switched on.
    bool InEffect() const {
        return running.load(std::memory_order_relaxed) && enabled.load(std::memory_order_relaxed);
    }
    bool AnyReady() const {
        return dlss_ready.load(std::memory_order_relaxed) ||
               fsr3_ready.load(std::memory_order_relaxed);
    }
};

UpscalerState& GetUpscalerState();

/// What the resolve publishes and the presenter reads back, and the reverse.
struct UpscaleExchange {
    /// Guest address and size of the last resolve target (the HUD layer); 0 before any.
    std::atomic<u64> layer_address{0};
    std::atomic<u32> render_width{0};
    std::atomic<u32> render_height{0};
    /// The target key (base << 8, with the view's low byte for a linear target) of colour
    /// target 0 at the last resolve; 0 before any.
    std::atomic<u64> resolve_target_key{0};
    /// Set by every resolve that found its inputs; the presenter takes it once a frame.
    std::atomic<bool> resolve_ran{false};
    /// The frame size: width in the upper 32 bits, height in the lower.
    std::atomic<u64> display_extent{0};
    /// The render and output sizes allow upscaling and an upscaler is ready.
    std::atomic<bool> upscale_on{false};
    /// Mip-level bias for scene texture sampling at the render width.
    std::atomic<float> scene_lod_bias{0.0f};
    /// The game's camera-jitter hook, filled in by the program that installs it: whether it is
    /// in, and the number of sequence points it hands the game (0: the game's own jitter).
    /// Null: no hook.
    std::atomic<bool (*)()> jitter_hook_installed{nullptr};
    std::atomic<void (*)(u32)> set_jitter_phase_count{nullptr};

    bool JitterHookInstalled() const {
        const auto installed = jitter_hook_installed.load(std::memory_order_acquire);
        return installed != nullptr && installed();
    }
    /// Writes the hook's phase count; nothing while it is out.
    void SetJitterPhaseCount(u32 count) const {
        const auto set = set_jitter_phase_count.load(std::memory_order_acquire);
        if (set != nullptr && JitterHookInstalled()) {
            set(count);
        }
    }
};

UpscaleExchange& GetUpscaleExchange();

/// Both records back to their start values; tests only.
void ResetUpscalerState();

/// False when VANTOR_UPSCALERS is set and begins with "0"; read once per process.
bool UpscalersAllowed();
/// The rule on a switch's text.
constexpr bool UpscalersAllowedFrom(std::optional<std::string_view> text) {
    return !(text && text->starts_with('0'));
}

/// Fixes the upscaler once the device exists (after DLSS's and FSR 3's set-ups) and logs it.
void ChooseAtStart();

namespace Fsr3 {
/// Makes FSR 3 the upscaler or not; a change sets `changed` and is logged once.
void SetActive(bool active);
/// VANTOR_UPSCALER is exactly "fsr3"; read once.
bool Requested();
} // namespace Fsr3

namespace Dlss {
/// The player's key: upscaling on or off (on falls back to FSR 3 when DLSS is not ready).
void ToggleByUser();
} // namespace Dlss

} // namespace Render::Vk
