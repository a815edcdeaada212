/*
 * Turns switch texts, sizes and formats into the small numbers DLSS and FSR 3 take, and decides at
 * a present whether frame generation is reconfigured. DLSS texts end up in one process-wide
 * settings object, while a mode setting and the sizes become a library mode through the caller's
 * query. For FSR 3, prepared frames wait in a ring until a token covers them. The ring and the
 * switch have no lock, so calls on one object must not overlap.
 */
#include "render/vulkan/upscaler_logic.h"

#include <cstdlib>
#include "common/env_switch.h"
#include "render/live_settings.h"

namespace Render::Vk {

namespace Dlss {

Settings& GetSettings() {
    static Settings settings;
    return settings;
}

std::string ReadSwitches(Settings& s, const SwitchReader& read) {
    const std::string fg = read("VANTOR_DLSS_FG");
    // The number counts generated frames, so "3x" stores 2. Any other text, "never" included,
    // stores 0, which is why the raw text is returned as well.
    s.fg_multiplier = fg == "2x" ? 1u : fg == "3x" ? 2u : fg == "4x" ? 3u : 0u;
    const std::string jitter = read("VANTOR_DLSS_JITTER");
    s.jitter_mode = jitter == "game"      ? u8{0}
                    : jitter == "flipped" ? u8{2}
                    : jitter == "flip_x"  ? u8{3}
                    : jitter == "flip_y"  ? u8{4}
                                          : u8{1};
    s.pre_aa = read("VANTOR_DLSS_PRE_AA") != "0";
    const std::string reflex = read("VANTOR_REFLEX");
    s.reflex_mode = reflex == "off" ? 0u : reflex == "boost" ? 2u : 1u;
    s.preset = ParsePreset(read("VANTOR_DLSS_PRESET"));
    // An unset sharpness keeps what the settings chose.
    if (const std::string sharpness = read("VANTOR_DLSS_SHARPNESS"); !sharpness.empty()) {
        // A text that ParseSharpness doesn't know still gets here and sets 0.
        s.sharpness = ParseSharpness(sharpness);
    }
    return fg;
}

u8 ModeFromText(std::optional<std::string_view> text) {
    if (!text || text->empty() || *text == "1" || *text == "dlaa") {
        return 1;
    }
    if (*text == "0") {
        return 0;
    }
    if (*text == "quality") {
        return 2;
    }
    if (*text == "balanced") {
        return 3;
    }
    if (*text == "performance" || *text == "ultra_performance") {
        return 4;
    }
    // Unknown text, a capitalised "Quality" for one, ends up as DLAA and not as off.
    return 1;
}

u8 ReadMode() {
    static const u8 mode = [] {
        const auto text = Common::GetEnvSwitch("VANTOR_DLSS");
        return ModeFromText(text ? std::optional<std::string_view>{*text} : std::nullopt);
    }();
    return mode;
}

u8 ModeSetting() {
    const u32 live = LiveSettings::dlss_mode_override.load(std::memory_order_relaxed);
    // Values 0 to 4 are a choice made while playing, and 0 (off) counts as one; anything larger
    // falls back to the configured mode.
    return live <= 4 ? static_cast<u8>(live) : ReadMode();
}

u32 ParsePreset(std::string_view text) {
    s64 value = 0;
    if (text.size() == 1 && (text[0] == 'E' || text[0] == 'e')) {
        value = 5;
    } else if (text.size() == 1 && text[0] >= 'J' && text[0] <= 'M') {
        value = 10 + (text[0] - 'J');
    } else if (text.size() == 1 && text[0] >= 'j' && text[0] <= 'm') {
        value = 10 + (text[0] - 'j');
    } else {
        // The leading digits, as atoi reads them; a number too long for 64 bits is none.
        value = Common::ParseEnvNumber(text).value_or(0);
    }
    // The check runs on the 64-bit value, before the cast: 4294967301 would otherwise shrink to 5
    // and pass. "K" and "11" both give 11.
    return value == 5 || (value >= 10 && value <= 13) ? static_cast<u32>(value) : 0u;
}

float ParseSharpness(std::string_view text) {
    if (text == "low") {
        return 0.25f;
    }
    if (text == "medium") {
        return 0.5f;
    }
    if (text == "high") {
        return 0.8f;
    }
    return 0.0f;
}

std::optional<u32> ChooseMode(u8 mode_setting, u32 in_width, u32 in_height, u32 out_width,
                              u32 out_height, const OptimalSettingsQuery& query) {
    const u32 wanted = mode_setting == 2 ? 3u : mode_setting == 3 ? 2u : mode_setting == 4 ? 1u : 6u;
    if (in_width == out_width && in_height == out_height) {
        return 6u;
    }
    if (!query) {
        return wanted;
    }
    std::optional<u32> chosen;
    // All five are asked; a wanted balanced or max performance wins whenever it fits.
    for (const u32 mode : {3u, 5u, 2u, 1u, 4u}) {
        const auto range = query(mode, out_width, out_height);
        const bool fits = range && range->width_min <= in_width && in_width <= range->width_max &&
                          range->height_min <= in_height && in_height <= range->height_max;
        if (!fits) {
            continue;
        }
        // The first fit in list order stands unless mode 2 or 1 is wanted. With setting 3, if
        // modes 3 and 2 both fit, 3 is taken first and then replaced by 2; with setting 2, a
        // fitting 3 stays.
        if (!chosen || ((wanted == 2 || wanted == 1) && mode == wanted)) {
            chosen = mode;
        }
    }
    return chosen;
}

// The result points into the caller's text and is valid only as long as that is. Null gives an
// empty view.
std::string_view TrimLogText(const char* text) {
    std::string_view view = text ? std::string_view{text} : std::string_view{};
    while (!view.empty() && (view.back() == '\r' || view.back() == '\n')) {
        view.remove_suffix(1);
    }
    return view;
}

} // namespace Dlss

namespace Fsr3 {

u32 ToFfxSurfaceFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8_UNORM:
        return 25;
    case VK_FORMAT_R8_SNORM:
        return 39;
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_S8_UINT:
        return 7;
    case VK_FORMAT_R8G8_UNORM:
        return 26;
    case VK_FORMAT_R8G8_UINT:
        return 27;
    case VK_FORMAT_R8G8B8A8_UNORM:
        return 10;
    case VK_FORMAT_R8G8B8A8_SNORM:
        return 11;
    case VK_FORMAT_R8G8B8A8_SRGB:
        return 12;
    case VK_FORMAT_B8G8R8A8_UNORM:
        return 14;
    case VK_FORMAT_B8G8R8A8_SRGB:
        return 15;
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
        return 17;
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D16_UNORM_S8_UINT:
        return 23;
    case VK_FORMAT_R16_SNORM:
        return 24;
    case VK_FORMAT_R16_UINT:
        return 22;
    case VK_FORMAT_R16_SFLOAT:
        return 21;
    case VK_FORMAT_R16G16_UINT:
        return 19;
    case VK_FORMAT_R16G16_SINT:
        return 20;
    case VK_FORMAT_R16G16_SFLOAT:
        return 18;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
        return 4;
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D24_UNORM_S8_UINT:
        return 8;
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return 28;
    case VK_FORMAT_R32G32_SFLOAT:
        return 6;
    case VK_FORMAT_R32G32B32_SFLOAT:
        return 5;
    case VK_FORMAT_R32G32B32A32_UINT:
        return 2;
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return 3;
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
        return 16;
    case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32:
        return 29;
    default:
        return 0;
    }
}

void PendingFrames::Push(u64 token, u64 frame_id) {
    if (count == entries.size()) {
        // When full, the oldest entry is dropped. With first 0 and count 8, first becomes 1 and
        // count 7, so the write below lands in slot (1 + 7) % 8 = 0, the one just freed.
        first = (first + 1) % entries.size();
        --count;
    }
    entries[(first + count) % entries.size()] = {token, frame_id};
    ++count;
}

std::optional<u64> PendingFrames::Take(u64 token) {
    if (token == 0) {
        return std::nullopt;
    }
    std::optional<u64> newest;
    // Stops at the first larger token, so tokens must be pushed in rising order. With 3, 5 and 9
    // queued, Take(6) returns the id pushed with 5 and leaves 9 waiting.
    while (count > 0 && entries[first].token <= token) {
        newest = entries[first].frame_id;
        first = (first + 1) % entries.size();
        --count;
    }
    return newest;
}

std::optional<bool> FrameGenSwitch::AtPresent(bool prepared, bool wanted) {
    if (prepared) {
        misses = 0;
        return wanted;
    }
    if (!enabled) {
        return std::nullopt;
    }
    // Misses count only while wanted; otherwise the answer is off at once. From the tenth miss on,
    // the answer stays off until Configured(false) clears the flag, so a configure that failed is
    // asked for again.
    if (wanted && ++misses < 10) {
        return std::nullopt;
    }
    return false;
}

} // namespace Fsr3

} // namespace Render::Vk
