/*
 * Computes jitter phases and offsets from their arguments alone, and steps a state machine once
 * per draw to pick the draws that go to the HUD targets. Arm stores what the layer looks like, and
 * Decide then begins, continues or ends the HUD with each draw. Decide needs the draws in order,
 * disarmed ones too, because it compares each answer with the last. The log line counts are shared
 * by the whole process and never start over.
 */
#include "render/vulkan/upscaler_resolve.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include "common/logging/log.h"

namespace Render::Vk {

std::string UpscalerFormatName(VkFormat format) {
    return vk::to_string(static_cast<vk::Format>(format));
}

namespace {
/// The HUD's pause lines share one count; the render-size line has its own.
std::atomic<u32> pause_lines{0};
std::atomic<u32> render_size_lines{0};
/// Whether a line of a count still goes out (the count grows with each line).
bool TakeLine(std::atomic<u32>& count, u32 limit) {
    u32 n = count.load(std::memory_order_relaxed);
    // The test is inclusive, so a limit of 7 lets 8 lines out. A failed exchange reloads n and
    // tests the limit again, which keeps racing callers from passing it.
    while (n <= limit) {
        if (count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}
const char* YesNo(bool value) {
    return value ? "true" : "false";
}
} // namespace

namespace UpscalerJitter {

u8 PhaseCode(float c) {
    if (c >= 0.5f && c < 1.5f) {
        return 1;
    }
    if (c >= 1.5f && c < 2.5f) {
        return 2;
    }
    if (std::abs(c) < 0.5f) {
        return 3;
    }
    return 0;
}

u32 PhaseCount(u8 jitter_mode, u32 render_width, u32 display_width) {
    if (jitter_mode == 0 || render_width == 0) {
        return 0;
    }
    const double r = render_width < display_width
                         ? static_cast<double>(display_width) / render_width
                         : 1.0;
    // Rendering at 1920 for a display of 3840 gives r = 2 and 32 phases; r = 3 gives 72, the upper
    // bound.
    return static_cast<u32>(std::clamp(std::ceil(8.0 * r * r), 8.0, 72.0));
}

double RadicalInverse(u32 n, u32 base) {
    double result = 0.0;
    double scale = 1.0 / base;
    // Mirrors the digits of n behind the point: 6 in base 2 is 110, which gives 0.011, or 0.375.
    // The base must be at least 2, or n never reaches 0.
    while (n > 0) {
        result += (n % base) * scale;
        n /= base;
        scale /= base;
    }
    return result;
}

Offset FrameOffset(float jitter_index, bool hook_installed, u8 phase_code) {
    const float s = jitter_index * 1024.0f;
    Offset o;
    // The window rounds to indices 1 to 72, the largest count PhaseCount returns. For s = 6 the
    // offset is x = 0.375 - 0.5 = -0.125 and y = 0.222 - 0.5 = -0.278.
    if (hook_installed && s >= 0.5f && s < 72.5f) {
        const u32 n = static_cast<u32>(std::lround(s));
        o.x = static_cast<float>(RadicalInverse(n, 2) - 0.5);
        o.y = static_cast<float>(RadicalInverse(n, 3) - 0.5);
    } else if (phase_code == 1) {
        o.x = o.y = -0.25f;
    } else if (phase_code == 2) {
        o.x = o.y = 0.25f;
    }
    // Judged by the values alone, so the zero offset of phase codes 0 and 3 also sets the flag.
    o.halton = !(o.x == o.y && std::abs(o.x) == 0.25f);
    return o;
}

} // namespace UpscalerJitter

void HudRedirect::Arm(u64 layer_address_, u32 layer_format_, u32 render_width_,
                      std::function<bool(u32)> view_for_) {
    // The last redirect answer is left alone, so the next Decide still reports a change correctly.
    // The callback is kept and called from later draws, so whatever it captures must live that
    // long.
    armed = true;
    active = false;
    draws_since_resolve = 0;
    layer_address = layer_address_;
    layer_format = layer_format_;
    render_width = render_width_;
    view_for = std::move(view_for_);
}

bool HudRedirect::Decide(const HudDrawFacts& d, bool paused, bool& changed) {
    const bool previous = redirect;
    redirect = false;
    other_view = false;
    if (armed) {
        ++draws_since_resolve;
        const bool has_depth = d.depth_base != 0 && d.depth_valid;
        const bool on_scene_depth = d.depth_valid && d.depth_base == SceneDepthBase;
        // Allows for a padded pitch: a render width of 1280 accepts 1280 to 1343.
        const bool scene_size = on_scene_depth && render_width <= d.depth_pitch &&
                                d.depth_pitch < render_width + 64;
        const bool depth_reset = scene_size && d.color_mask == 0 && d.z_enable && d.z_write &&
                                 d.z_function == 7;
        // The mask must be exactly 1; a draw that writes the layer along with other targets counts
        // as a pass elsewhere.
        const bool into_layer = d.color_mask == 1 && d.color0_address == layer_address;
        const bool marker = d.pixel_shader_hash == MarkerShader;
        const bool shadow_pass = d.color_mask == 0 && has_depth && !on_scene_depth;
        if (marker && !into_layer) {
            armed = active = false;
        } else if (shadow_pass) {
            ++ended_at_shadow_pass;
            // Clearing armed as well means nothing is redirected again before the next Arm.
            armed = active = false;
        } else if (draws_since_resolve >= 2001 && !active && !paused) {
            ++ended_without_marker;
            armed = active = false;
        } else {
            // No else follows this begin, so the draw that starts the HUD is itself judged for
            // redirection below.
            if (!active && (depth_reset || (into_layer && paused))) {
                active = true;
                hud_draws = 0;
                if (!depth_reset && TakeLine(pause_lines, 7)) {
                    LOG_INFO(Render_Vulkan,
                             "HUD in pause: began at a draw into the layer, no depth reset "
                             "before it (depth {} scene {})",
                             YesNo(has_depth), YesNo(on_scene_depth));
                }
            }
            if (active) {
                bool usable = false;
                if (into_layer && d.samples < 2) {
                    // The callback is asked only when the formats differ; without one, such a draw
                    // stays at render size.
                    usable = d.color0_format == layer_format ||
                             (view_for && view_for(d.color0_format));
                    other_view = usable && d.color0_format != layer_format;
                }
                // A draw into the layer with a valid depth buffer must have the scene's base and a
                // fitting pitch. The depth reset is redirected too, though it writes no colour.
                if (depth_reset || (into_layer && usable && (scene_size || !has_depth))) {
                    redirect = true;
                    ++hud_draws;
                } else if (into_layer) {
                    if (TakeLine(render_size_lines, 31)) {
                        LOG_INFO(Render_Vulkan,
                                 "HUD: a draw into the layer kept at render size{} (format {} vs "
                                 "{}, {} samples; depth {} scene {} pitch {} render width {})",
                                 paused ? " in pause" : "",
                                 UpscalerFormatName(static_cast<VkFormat>(layer_format)),
                                 UpscalerFormatName(static_cast<VkFormat>(d.color0_format)),
                                 d.samples, YesNo(has_depth), YesNo(on_scene_depth),
                                 d.depth_pitch, render_width);
                    }
                } else if (d.color_mask != 0 && (on_scene_depth || !paused)) {
                    // A pass into another target: the HUD is over.
                    if (paused && TakeLine(pause_lines, 23)) {
                        LOG_INFO(Render_Vulkan,
                                 "HUD in pause: ended at a pass into {:#x} on the scene depth "
                                 "after {} HUD draws",
                                 d.color0_address, hud_draws);
                    }
                    armed = active = false;
                } else if (d.color_mask != 0 && TakeLine(pause_lines, 23)) {
                    LOG_INFO(Render_Vulkan,
                             "HUD in pause: a pass into {:#x} (depth {}) after {} HUD draws, "
                             "going on",
                             d.color0_address, YesNo(has_depth), hud_draws);
                }
                // Otherwise a HUD draw kept at render size, a draw without colour targets, or
                // a pass into another target off the scene depth while paused: the HUD goes on.
            }
        }
    }
    // A usable view may have been found for a draw whose depth then ruled it out, so the flag is
    // dropped here.
    if (!redirect) {
        other_view = false;
    }
    // Also runs while disarmed, so the first draw after a redirected one that ended the HUD
    // reports the switch back once.
    changed = redirect != previous;
    return redirect;
}

} // namespace Render::Vk
