#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

// What the DLSS and FSR 3 layers decide on their own, without the vendors' libraries: the
// switches and the player's settings, DLSS's mode choice, FSR 3's surface formats, and the
// queue of frames prepared for FSR 3's frame generation with its per-present switch.
namespace Render::Vk {

namespace Dlss {

/// The player's DLSS settings; all but the configured mode change while the game runs.
struct Settings {
    std::atomic<u32> fg_multiplier{0}; ///< 0 off, 1..3: that many generated frames
    std::atomic<u8> jitter_mode{1};    ///< 0 "game", 1 default, 2 flipped, 3 flip_x, 4 flip_y
    std::atomic<bool> pre_aa{true};
    std::atomic<u32> reflex_mode{1}; ///< 0 off, 1 on, 2 on with boost
    std::atomic<u32> preset{0};
    std::atomic<float> sharpness{0.0f};
};
Settings& GetSettings();

/// The switches' texts as the switch table gives them (unset reads as empty).
using SwitchReader = std::function<std::string(const char* name)>;
/// Fills the settings from the switches; returns the VANTOR_DLSS_FG text (for its "never").
std::string ReadSwitches(Settings& settings, const SwitchReader& read);

/// The configured mode from a VANTOR_DLSS text: 0 off, 1 DLAA, 2 quality, 3 balanced,
/// 4 performance.
u8 ModeFromText(std::optional<std::string_view> text);
/// ModeFromText of the switch, read once per process.
u8 ReadMode();
/// The mode the evaluation uses: the one the PC settings chose while playing when there is
/// one, else the configured one (ReadMode).
u8 ModeSetting();
u32 ParsePreset(std::string_view text);
float ParseSharpness(std::string_view text);

/// Render sizes one of the library's modes accepts for an output size.
struct RenderRange {
    u32 width_min, width_max, height_min, height_max;
};
/// The library's answer for a mode and output size; nothing when it refuses.
using OptimalSettingsQuery =
    std::function<std::optional<RenderRange>(u32 mode, u32 out_width, u32 out_height)>;
/// The library's mode (1 max performance, 2 balanced, 3 max quality, 4 ultra performance,
/// 5 ultra quality, 6 DLAA) for a configured mode and sizes; nothing when none fits. Without a
/// query the wanted mode is taken unchecked.
std::optional<u32> ChooseMode(u8 mode_setting, u32 in_width, u32 in_height, u32 out_width,
                              u32 out_height, const OptimalSettingsQuery& query);

/// A library log text without its trailing line breaks.
std::string_view TrimLogText(const char* text);

} // namespace Dlss

namespace Fsr3 {

/// FidelityFX's surface format of a Vulkan format; 0 for formats it has none for.
u32 ToFfxSurfaceFormat(VkFormat format);

/// Frames prepared for frame generation, by the present-queue tick ("token") that shows them.
/// Holds the last 8.
class PendingFrames {
public:
    void Push(u64 token, u64 frame_id);
    /// Takes every frame the token covers (token at most the given one) and returns the newest
    /// one's id; nothing when none is covered or the token is 0.
    std::optional<u64> Take(u64 token);
    std::size_t Size() const { return count; }
    void Clear() { count = 0; }

private:
    struct Entry {
        u64 token;
        u64 frame_id;
    };
    std::array<Entry, 8> entries{};
    std::size_t first = 0;
    std::size_t count = 0;
};

/// Frame generation's on/off at each present: a present without a prepared frame leaves it
/// alone nine times in a row while it is wanted, the tenth switches it off.
class FrameGenSwitch {
public:
    /// What to configure at this present (on or off), or nothing. `prepared` is whether the
    /// present covers a prepared frame.
    std::optional<bool> AtPresent(bool prepared, bool wanted);
    /// After a successful configure.
    void Configured(bool on) { enabled = on; }
    bool Enabled() const { return enabled; }
    void Reset() { misses = 0; }

private:
    bool enabled = false;
    u32 misses = 0;
};

} // namespace Fsr3

} // namespace Render::Vk
