/*
 * Keeps a table of settings rows, built from the ini file and the live state, and turns a change
 * of a row into a file write and, for live rows, an effect in the running program. A user's change
 * enters through SetChoice or Step, which also adjusts the rows that depend on it through
 * ForceChoice; both hand live rows to ApplyLive. From there, render size and upscaler changes may
 * wait in a single slot until RunDeferredApply, and window changes are posted to the main thread.
 * The table is shared under one recursive lock, and a rebuild ends every pointer into it.
 */
#include "imgui/pc_settings/pc_settings.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <utility>
#include <SDL.h>
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "core/emulator_settings.h"
#include "core/mouse_aim.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_state.h"
#include "render/live_settings.h"
#include "render/presenter_requests.h"
#include "render/texture_cache/frame_requests.h"
#include "render/vulkan/host_passes/post_processing_pass.h"
#include "render/vulkan/upscaler_logic.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_swapchain.h"

namespace ImGui::PcSettings {

// The shared table, guarded by TableMutex. BuildRows clears and refills it, so a Row pointer or
// reference must not outlive the lock under which it was obtained.
std::vector<Row> rows;

namespace {

/// Where the game keeps its level-of-detail factor, and its render-target switch, in the
/// supported build.
constexpr u64 LodFactorOffset = 0x5810B8;
// Counted from g_game_data_address, whereas LodFactorOffset is counted from g_eboot_address; the
// two bases must not be swapped.
constexpr u64 RenderSwitchOffset = 0xDF0F08;
/// The lock reason of the rows whose code in the game was not found.
constexpr const char* NotInThisBuild = MemoryPatcher::RenderSizeNotFoundReason;

// Guards pending_apply alone. It is taken while TableMutex may already be held, so code that holds
// it must not go on to take TableMutex.
std::mutex pending_mutex;
std::function<void()> pending_apply;
// Null until SetMainThreadPoster is called. Until then a display mode change is stored in the
// settings but the window stays as it is.
std::atomic<MainThreadPoster> main_thread_poster{nullptr};

using Strings = std::vector<std::string>;

// The values (what the file holds) and labels (what is shown) are parallel lists: one choice index
// picks from both, so they need the same length and order. The choice itself is set later, by
// BuildRows.
Row MakeRow(s32 page, const char* section, const char* key, const char* label, Strings values,
            Strings labels, bool live, const char* help) {
    Row row;
    row.page = page;
    row.section = section;
    row.key = key;
    row.label = label;
    row.help = help;
    row.values = std::move(values);
    row.labels = std::move(labels);
    row.live = live;
    return row;
}

// Changes ASCII letters only and leaves other bytes alone, so the result doesn't depend on the
// locale.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

const char* TrueFalse(bool on) {
    return on ? "true" : "false";
}

// Reads the leading digits and ignores what follows: "60" and "60 fps" both give 60. Text that
// doesn't start with a number, empty text and a number too large for s32 give the fallback.
s32 ParseDecimal(std::string_view text, s32 fallback) {
    s32 value = fallback;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} ? value : fallback;
}

std::shared_ptr<EmulatorSettingsImpl> Settings() {
    return EmulatorSettingsImpl::GetInstance();
}

// The keys whose change in Step turns the graphics preset to Custom.
bool IsDetailKey(std::string_view key) {
    static constexpr std::string_view detail_keys[] = {
        "lod_detail",      "ssr_quality",      "shadow_detail",     "color_grading",
        "texture_detail",  "effects_quality",  "image_sharpening",  "render_resolution",
        "reflection_detail",
    };
    return std::find(std::begin(detail_keys), std::end(detail_keys), key) !=
           std::end(detail_keys);
}

void AppendFixedRows() {
    // Off stands first in the switches because turning a row off from elsewhere is done by index,
    // as in ForceChoice("fsr", 0).
    const Strings off_on_values{"false", "true"};
    const Strings off_on{"Off", "On"};
    const Strings detail_values{"low", "medium", "high", "epic"};
    const Strings detail{"Low", "Medium", "High", "Epic"};
    rows.push_back(MakeRow(0, "Display", "display_mode", "Display Mode",
                           {"windowed", "borderless", "fullscreen"},
                           {"Windowed", "Borderless", "Fullscreen"}, true,
                           "Borderless fills the screen as a window: instant Alt+Tab, no mode "
                           "switch. Fullscreen takes the display exclusively. Windowed keeps the "
                           "window size from settings.ini."));
    // These values are capitalised, and CurrentValues passes the file's text on without lowering
    // it, so the match in BuildRows is case-sensitive here.
    rows.push_back(MakeRow(0, "Display", "present_mode", "V-Sync", {"Mailbox", "Fifo", "Immediate"},
                           {"Fast", "On", "Off"}, true,
                           "Fast: no tearing, low latency. On: classic vsync. Off: may tear."));
    rows.push_back(MakeRow(0, "Display", "fps_limit", "Frame Rate Limit",
                           {"30", "45", "60", "72", "90", "120", "144", "0"},
                           {"30", "45", "60", "72", "90", "120", "144", "Unlimited"}, true,
                           "Caps the game's frame rate with even frame pacing. A cap that divides "
                           "the display's refresh rate paces best (60 or 90 on a 180 Hz screen, 72 "
                           "on 144 Hz)."));
    rows.push_back(MakeRow(0, "Display", "show_fps", "FPS Counter", off_on_values, off_on, true,
                           "Shows frames per second and frame time in the top right corner."));
    rows.push_back(MakeRow(1, "Graphics", "render_resolution", "Render Resolution",
                           {"50", "67", "75", "85", "100"}, {"50%", "67%", "75%", "85%", "100%"},
                           true,
                           "The share of 1920x1080 the game draws, scaled up to the window. Lower "
                           "it on slower graphics cards. DLSS and FSR set it themselves."));
    rows.push_back(MakeRow(1, "Graphics", "fsr", "AMD FSR 1 Upscaling", off_on_values, off_on,
                           true,
                           "AMD FidelityFX Super Resolution 1 scales the game's picture to the "
                           "window."));
    rows.push_back(MakeRow(1, "Graphics", "sharpening", "FSR 1 Sharpening", off_on_values, off_on,
                           true, "FSR 1's contrast adaptive sharpening pass."));
    // Custom has to stay at index 0: Step sets that index when a detail row changes, and a value
    // not in the list, such as the fallback "auto", also lands there.
    rows.push_back(MakeRow(1, "Graphics", "quality", "Graphics Preset",
                           {"custom", "original", "epic"}, {"Custom", "Original (PS4)", "Epic"},
                           true,
                           "Original: exactly as on PS4. Epic: everything past it (8192 shadows "
                           "from every object, full textures with 16x filtering, the finest "
                           "reflections); for fast PCs. Changing any setting below makes it "
                           "Custom."));
    rows.push_back(MakeRow(1, "Graphics", "shadow_detail", "Shadow Quality", detail_values, detail,
                           true,
                           "Sharpness of sun and lamp shadows. Low: lamps at 1024, small objects "
                           "far away cast none. Medium: as on PS4 (2048). High: 4096 sun, crisp "
                           "edges. Epic: 8192 sun and 4096 lamps, every object casts a shadow; "
                           "needs a graphics card with 8 GB."));
    rows.push_back(MakeRow(1, "Graphics", "texture_detail", "Texture Quality", detail_values,
                           detail,
                           true,
                           "Low: the largest textures at 256, others at 512, 2x filtering. "
                           "Medium: textures of 1024 and more at half size, 4x filtering. High: "
                           "as on PS4. Epic: AI-enlarged textures (from 5 GB of video memory), "
                           "16x anisotropic and trilinear filtering on every surface. Changes at "
                           "once, after a short hitch; what is no longer used is given back "
                           "within seconds."));
    rows.push_back(MakeRow(1, "Graphics", "lod_detail", "Level of Detail", detail_values, detail,
                           true,
                           "How far away buildings, props and lights keep their detailed models: "
                           "a little nearer (Low, Medium), as on PS4 (High) or a quarter farther "
                           "(Epic: less pop-in, more CPU work, and lamps shine through fog from "
                           "farther away)."));
    rows.push_back(MakeRow(1, "Graphics", "ssr_quality", "Reflection Quality",
                           {"off", "low", "medium", "high", "epic"},
                           {"Off", "Low", "Medium", "High", "Epic"}, true,
                           "Screen-space reflections on wet streets, water and glass. Off, Low "
                           "(shorter, coarser), Medium (as on PS4), High (finer, reaching further) "
                           "or Epic (finest and furthest, sharpest edges)."));
    // ApplyLive stores the index of this row and of image_sharpening as the mode number, so
    // reordering or inserting values changes what each one does.
    rows.push_back(MakeRow(1, "Graphics", "color_grading", "Colour Grading",
                           {"original", "vivid", "cinematic"}, {"Original", "Vivid", "Cinematic"},
                           true,
                           "Original: the game's colours. Vivid: richer colour and a little more "
                           "contrast. Cinematic: deeper contrast, cool shadows and warm "
                           "highlights."));
    rows.push_back(MakeRow(1, "Graphics", "image_sharpening", "Image Sharpening",
                           {"off", "low", "medium", "high"}, {"Off", "Low", "Medium", "High"},
                           true,
                           "Sharpens fine detail in the final picture, so textures and edges "
                           "look crisper."));
    // Not live: a change is written to the file, and ApplyLive has no branch for this key.
    rows.push_back(MakeRow(1, "Graphics", "effects_quality", "Power Effects",
                           {"original", "enhanced"}, {"Original", "Enhanced"}, false,
                           "Enhanced: the native effects. Flames that rise and lick, coloured by "
                           "their heat; smoke with relief that turns over; moving neon, video and "
                           "embers; softer bloom that doesn't flood the scene; finer sun shafts. "
                           "Original: as on PS4."));
    rows.push_back(MakeRow(1, "Graphics", "reflection_detail", "Reflections", {"full", "reduced"},
                           {"Full", "Reduced"}, true,
                           "Small objects left out of water and glass reflections at Reduced."));
}

/// The upscalers' modes below the whole screen set the game's render size: without its code
/// found they would render the whole screen as well, so only off and the whole screen are
/// offered.
bool ScaledModesOffered() {
    return MemoryPatcher::g_render_size_sites_found.load();
}

void AppendHardwareRows(bool dlss_ready, bool fsr3_ready) {
    const Strings sharpness_values{"off", "low", "medium", "high"};
    const Strings sharpness{"Off", "Low", "Medium", "High"};
    const bool scaled = ScaledModesOffered();
    // Cuts a list to its first two entries, off and the whole screen, when scaled modes aren't
    // offered: the five DLSS values become "false" and "dlaa". Values and labels both have to pass
    // through it to stay parallel.
    const auto modes = [scaled](Strings all) {
        all.resize(scaled ? all.size() : 2);
        return all;
    };
    if (dlss_ready) {
        rows.push_back(MakeRow(
            2, "Advanced", "dlss", "NVIDIA DLSS",
            modes({"false", "dlaa", "quality", "balanced", "performance"}),
            modes({"Off", "DLAA", "Quality", "Balanced", "Performance"}), true,
            "Upscaling and anti-aliasing on the RTX card's Tensor cores. DLAA renders the whole "
            "screen; Quality 67%, Balanced 58%, Performance 50% per side. Not with FSR."));
        rows.push_back(MakeRow(
            2, "Advanced", "dlss_preset", "DLSS Model", {"auto", "k", "m", "l", "j", "e"},
            {"Auto", "K", "M", "L", "J", "E (light)"}, true,
            "Auto lets NVIDIA pick (the transformer model K for DLAA, Quality and Balanced, M for "
            "Performance). K: best detail and stability. M: close to K, but the heaviest on the "
            "GPU (about twice K's cost at 1440p). L: sharpest at very low render sizes. J: a "
            "little less ghosting, a little more flicker than K. E: the older model, by far the "
            "lightest (most fps), a little softer."));
        if (Render::LiveSettings::dlss_fg_available.load(std::memory_order_relaxed)) {
            Strings values{"off", "2x"};
            Strings labels{"Off", "2x"};
            const u32 generated =
                Render::LiveSettings::dlss_fg_max_generated.load(std::memory_order_relaxed);
            // The list grows with what the card can generate: 1 frame leaves Off and 2x, 2 add 3x,
            // 3 or more add 4x. The index equals the number of generated frames, and ApplyLive
            // stores it directly as fg_multiplier.
            if (generated > 1) {
                values.emplace_back("3x");
                labels.emplace_back("3x");
            }
            if (generated > 2) {
                values.emplace_back("4x");
                labels.emplace_back("4x");
            }
            rows.push_back(MakeRow(2, "Advanced", "dlss_fg", "DLSS Frame Generation",
                                   std::move(values), std::move(labels), true,
                                   "With DLSS on: generates frames between the game's own for a "
                                   "smoother picture. Best with a base frame rate of 50 or "
                                   "more."));
        }
        if (Render::LiveSettings::reflex_available.load(std::memory_order_relaxed)) {
            // The order is fixed by ApplyLive, which stores the index as reflex_mode: 0 off, 1 on,
            // 2 boost.
            rows.push_back(MakeRow(2, "Advanced", "reflex", "NVIDIA Reflex", {"off", "on", "boost"},
                                   {"Off", "On", "Boost"}, true,
                                   "Cuts input latency by keeping the CPU just ahead of the GPU. "
                                   "Boost also keeps the GPU clocks up. Not with FSR."));
        }
    }
    if (fsr3_ready) {
        rows.push_back(MakeRow(
            2, "Advanced", "fsr3", "AMD FSR",
            modes({"off", "native", "quality", "balanced", "performance"}),
            modes({"Off", "Native", "Quality", "Balanced", "Performance"}), true,
            "AMD's upscaling and anti-aliasing: FSR 4 on Radeon RX 9000 with a current driver, FSR "
            "3.1 on any other card. Native renders the whole screen; Quality 67%, Balanced 58%, "
            "Performance 50% per side. Not with DLSS."));
        if (Render::LiveSettings::fsr3_fg_available.load(std::memory_order_relaxed)) {
            rows.push_back(MakeRow(2, "Advanced", "fsr3_fg", "FSR Frame Generation",
                                   {"false", "true"}, {"Off", "On"}, true,
                                   "With AMD FSR on: a generated frame between each two of the "
                                   "game's, about twice the frames shown. Best from 50 fps up."));
        }
    }
    // One row serves both upscalers, so it is added once if either is ready. Its key and its
    // setting carry the DLSS name even when FSR is the one in use.
    if (dlss_ready || fsr3_ready) {
        rows.push_back(MakeRow(2, "Advanced", "dlss_sharpness", "Sharpness", sharpness_values,
                               sharpness, true,
                               "Contrast adaptive sharpening of the upscaler's picture, kept off "
                               "the HUD. Low restores crispness without halos."));
    }
    rows.push_back(MakeRow(3, "Advanced", "mouse_aim", "Mouse Aim", {"false", "true"},
                           {"Off", "On"}, true,
                           "1:1 mouse aiming straight into the camera, past the stick's curve, "
                           "acceleration and aim assist."));
    // Has no list of values, so the choice logic passes it by: BuildRows gives it no choice, Step
    // and ApplyLive return at once and MenuRows leaves it out.
    rows.push_back(MakeRow(3, "Advanced", "mouse_aim_sensitivity", "Mouse Sensitivity", {}, {},
                           true,
                           "Degrees turned per 100 pixels of mouse movement. Drag the bar, or A / "
                           "D for 10% steps."));
}

/// The current value of every key, from the file and the live state.
IniValues CurrentValues(const IniValues& ini, bool dlss_ready, bool fsr3_ready) {
    const auto settings = Settings();
    auto& upscaler = Render::Vk::GetUpscalerState();
    const bool upscaler_on = upscaler.enabled.load(std::memory_order_relaxed);
    const bool fsr3_active = upscaler.fsr3_active.load(std::memory_order_relaxed);
    // Lowers the file's value so that "Borderless" and "borderless" match the same entry; the rows
    // read through it list their values in lower case.
    const auto lower_or = [&](std::string_view key, std::string_view fallback) {
        return Lower(IniValueOr(ini, key, fallback));
    };
    IniValues current;
    current["display_mode"] = lower_or("display_mode", "borderless");
    current["present_mode"] = IniValueOr(ini, "present_mode", settings->GetPresentMode());
    current["fps_limit"] = IniValueOr(ini, "fps_limit", std::to_string(settings->GetFpsLimit()));
    current["show_fps"] = TrueFalse(settings->GetShowFpsCounter());
    current["render_resolution"] = IniValueOr(ini, "render_resolution", "100");
    current["fsr"] = TrueFalse(settings->GetFsrEnabled());
    current["sharpening"] = TrueFalse(settings->GetRcasEnabled());
    // "auto" isn't among the preset's values, so a file without this key shows Custom.
    current["quality"] = lower_or("quality", "auto");
    // The file may also hold reduced, lowest or full. They are mapped to the listed names here,
    // since BuildRows would otherwise fail to find them and show the first entry, Low.
    std::string shadow = lower_or("shadow_detail", "medium");
    if (shadow == "reduced") {
        shadow = "medium";
    } else if (shadow == "lowest") {
        shadow = "low";
    } else if (shadow == "full") {
        shadow = "high";
    }
    current["shadow_detail"] = shadow;
    std::string texture = lower_or("texture_detail", "high");
    current["texture_detail"] = texture == "full" ? "high" : texture;
    current["lod_detail"] = lower_or("lod_detail", "high");
    current["ssr_quality"] = lower_or("ssr_quality", "medium");
    current["color_grading"] = lower_or("color_grading", "original");
    current["image_sharpening"] = lower_or("image_sharpening", "off");
    current["effects_quality"] = lower_or("effects_quality", "enhanced");
    current["reflection_detail"] = lower_or("reflection_detail", "full");

    // Shows what is running, not what the file asks for: with the upscaler off or FSR 3 active
    // this stays "false", whatever the file says.
    std::string dlss = "false";
    if (dlss_ready && upscaler_on && !fsr3_active) {
        dlss = lower_or("dlss", "dlaa");
        // DLSS is known to be on at this point, so a plain true or false from the file names no
        // mode and is shown as DLAA.
        if (dlss == "true" || dlss == "false") {
            dlss = "dlaa";
        } else if (dlss == "ultra_performance") {
            dlss = "performance";
        }
        // The row was cut to off and DLAA in this case; a scaled mode from the file wouldn't be
        // found and would show as Off while DLSS runs.
        if (!ScaledModesOffered()) {
            dlss = "dlaa";
        }
    }
    current["dlss"] = dlss;
    current["dlss_preset"] = lower_or("dlss_preset", "auto");
    static constexpr const char* fg_modes[] = {"off", "2x", "3x", "4x"};
    const u32 fg = Render::Vk::Dlss::GetSettings().fg_multiplier.load(std::memory_order_relaxed);
    // The multiplier is an index into fg_modes. Anything above 3 is held at "4x", which keeps the
    // read inside the array.
    current["dlss_fg"] = fg_modes[std::min<u32>(fg, 3)];
    current["reflex"] = lower_or("reflex", "on");
    std::string fsr3 = "off";
    if (fsr3_ready && fsr3_active && upscaler_on) {
        fsr3 = lower_or("fsr3", "native");
        // Anything but the three scaled modes counts as native, including an "off" left in the
        // file while FSR 3 is in fact active.
        if ((fsr3 != "quality" && fsr3 != "balanced" && fsr3 != "performance") ||
            !ScaledModesOffered()) {
            fsr3 = "native";
        }
    }
    current["fsr3"] = fsr3;
    // Reads whether frame generation is on, while ApplyLive writes fsr3_fg_wanted; the row
    // therefore shows the state reached and not the request.
    current["fsr3_fg"] = TrueFalse(Render::LiveSettings::fsr3_fg_on.load(std::memory_order_relaxed));
    current["dlss_sharpness"] = lower_or("dlss_sharpness", "off");
    current["mouse_aim"] = TrueFalse(::Core::MouseAim::IsEnabled());
    return current;
}

// Tells whether a row stands at something other than its off value. A row that isn't in the table,
// as when the hardware lacks the feature, counts as off. The caller holds TableMutex, because the
// row is read after FindRow has released its own lock.
bool Selected(std::string_view key, std::string_view off) {
    const Row* row = FindRow(key);
    return row != nullptr && !row->values.empty() && !row->Value().empty() && row->Value() != off;
}

/// LockReason with the upscalers' choices given: dlss, fsr whether DLSS or FSR 3 is selected.
const char* LockReasonWith(std::string_view key, bool dlss, bool fsr) {
    // A null result means the row is free to change. DLSS and FSR lock each other, so the user has
    // to turn one off before choosing the other.
    if (key == "fsr") {
        return dlss || fsr ? "Not with DLSS or FSR" : nullptr;
    }
    if (key == "dlss") {
        return fsr ? "Turn FSR off first" : nullptr;
    }
    if (key == "fsr3") {
        return dlss ? "Turn DLSS off first" : nullptr;
    }
    if (key == "reflex") {
        return fsr ? "Not with FSR" : nullptr;
    }
    if (key == "dlss_fg" || key == "dlss_preset") {
        return dlss ? nullptr : "Needs DLSS";
    }
    if (key == "fsr3_fg") {
        // Tested before the FSR choice, so after a failure the row stays locked for the session
        // even with FSR on.
        if (Render::LiveSettings::fsr3_fg_failed.load(std::memory_order_relaxed)) {
            return "Failed this session (restart)";
        }
        return fsr ? nullptr : "Needs FSR";
    }
    if (key == "sharpening") {
        // FSR 1 isn't among the arguments, so its row is looked up here; the caller must hold
        // TableMutex for this read.
        const Row* fsr1 = FindRow("fsr");
        return fsr1 != nullptr && !fsr1->values.empty() && fsr1->Value() == "true" ? nullptr
                                                                                    : "Needs FSR 1";
    }
    if (key == "dlss_sharpness") {
        return dlss || fsr ? nullptr : "Needs DLSS or FSR";
    }
    // Without the game's code for them found, these would change nothing: they stay as the
    // game has them.
    if (key == "render_resolution") {
        if (dlss || fsr) {
            return "Set by the upscaler";
        }
        return MemoryPatcher::g_render_size_sites_found.load() ? nullptr : NotInThisBuild;
    }
    if (key == "lod_detail") {
        return MemoryPatcher::g_lod_site_verified.load() ? nullptr : NotInThisBuild;
    }
    return nullptr;
}

// Turns a percentage into the scale written for the game. 50 to 99 become 0.5 to 0.99, so 67 gives
// 0.67; 100 and anything out of range become 0, which stands for the full size. Nothing is written
// if the game's code for it wasn't found.
void SetRenderResolution(s32 percent) {
    if (!MemoryPatcher::g_render_size_sites_found.load()) {
        return;
    }
    const float scale = percent >= 50 && percent < 100 ? static_cast<float>(percent) / 100.0f : 0.0f;
    MemoryPatcher::WriteDlssRenderSize(scale, false);
    // The new size is written before the switch is flipped, so that the rebuild this sets off
    // finds it. The switch is inverted and not set, because the change itself is the signal. With
    // no data address known, it is left alone.
    if (const u64 data = MemoryPatcher::g_game_data_address.load(); data != 0) {
        // The game rebuilds its render targets when this switch changes.
        auto* const flag = reinterpret_cast<volatile u8*>(data + RenderSwitchOffset);
        *flag = static_cast<u8>(*flag ^ 1u);
    }
    LOG_INFO(Loader, "Render resolution {}% from the game's next frame",
             scale == 0.0f ? 100 : percent);
}

void SetLodScale(const std::string& value) {
    // High, and any value not named here, gives 1.0, the game's own distances.
    const float factor = value == "medium" ? 0.9f
                         : value == "low"  ? 0.8f
                         : value == "epic" ? 1.25f
                                           : 1.0f;
    // The write goes to a fixed offset in the game's code, so it is made only when that place has
    // been verified; otherwise it could overwrite something else.
    if (!MemoryPatcher::g_lod_site_verified.load()) {
        return;
    }
    if (MemoryPatcher::WriteCode(MemoryPatcher::g_eboot_address + LodFactorOffset, &factor,
                                 sizeof(factor))) {
        LOG_INFO(Loader, "Level of detail: the game's model and light distances x{:.2f}", factor);
    }
}

// Moves the detail rows to the preset's column with ForceChoice and not Step, because Step on a
// detail row would set the preset back to Custom. Custom itself changes nothing, and any value
// other than "epic" takes the original column.
void ApplyPreset(const std::string& value) {
    if (value == "custom") {
        return;
    }
    struct PresetValue {
        const char* key;
        const char* epic;
        const char* original;
    };
    static constexpr PresetValue preset[] = {
        {"shadow_detail", "epic", "medium"},   {"texture_detail", "epic", "high"},
        {"lod_detail", "high", "high"},        {"ssr_quality", "epic", "medium"},
        {"reflection_detail", "full", "full"}, {"color_grading", "vivid", "original"},
        {"image_sharpening", "medium", "off"}, {"effects_quality", "enhanced", "original"},
    };
    const bool epic = value == "epic";
    for (const PresetValue& p : preset) {
        const Row* row = FindRow(p.key);
        if (row == nullptr) {
            continue;
        }
        // The preset names a value and the row wants an index, so it is looked up: "epic" in
        // shadow_detail is found at 3. A value the row doesn't list leaves that row as it is.
        const auto at = std::find(row->values.begin(), row->values.end(), epic ? p.epic : p.original);
        if (at != row->values.end()) {
            ForceChoice(p.key, static_cast<s32>(at - row->values.begin()));
        }
    }
}

void ApplyDisplayMode(const std::string& value) {
    const auto settings = Settings();
    // The settings are stored before the post, because ApplyDisplayModeOnMainThread reads the
    // window mode from them and gets only the DLSS mode as an argument.
    settings->SetFullScreen(value != "windowed");
    if (value != "windowed") {
        settings->SetFullScreenMode(value == "fullscreen" ? "Fullscreen" : "Borderless");
    }
    // The DLSS mode to give the game again once the window changed, captured now: a second
    // change before the main thread runs carries its own.
    std::string dlss_mode;
    // DLSS is asked first, and FSR 3 only when DLSS is off or has no row. FSR's "native" is passed
    // as "dlaa", the name used for rendering the whole screen, and "off" as an empty string, which
    // leaves the game's mode untouched.
    if (const Row* dlss = FindRow("dlss"); dlss != nullptr && !dlss->values.empty() &&
                                           dlss->Value() != "false") {
        dlss_mode = dlss->Value();
    } else if (const Row* fsr3 = FindRow("fsr3"); fsr3 != nullptr && !fsr3->values.empty()) {
        dlss_mode = fsr3->Value() == "native" ? "dlaa" : fsr3->Value() == "off" ? "" : fsr3->Value();
    }
    // Loaded once, so the pointer tested is the one called. The lambda takes its own copy of the
    // mode, since it may run after this function has returned.
    if (const MainThreadPoster poster = main_thread_poster.load()) {
        poster([dlss_mode](SDL_Window* window) { ApplyDisplayModeOnMainThread(window, dlss_mode); });
    }
}

} // namespace

// Recursive because the table's functions call each other with the lock held: Step calls
// LockReason, ForceChoice and ApplyLive, and ApplyLive can reach ForceChoice again through a
// preset. As a local static it is built on first use.
std::recursive_mutex& TableMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// A key that is present but empty is treated like a missing one, so an empty entry in the file
// gives the fallback.
std::string IniValueOr(const IniValues& values, std::string_view key, std::string_view fallback) {
    const auto at = values.find(std::string{key});
    if (at == values.end() || at->second.empty()) {
        return std::string{fallback};
    }
    return at->second;
}

// Returns null when the key has no row, which is normal for the upscaler rows on hardware without
// them. The lock taken here ends with the call, so a caller that uses the pointer must hold
// TableMutex itself.
Row* FindRow(std::string_view key) {
    std::scoped_lock lock{TableMutex()};
    for (Row& row : rows) {
        if (key == row.key) {
            return &row;
        }
    }
    return nullptr;
}

void BuildRows() {
    // The file is read under the table's lock too: a change made between reading and
    // rebuilding would otherwise be built over with the older value.
    std::scoped_lock lock{TableMutex()};
    const IniValues ini = ReadIni();
    auto& upscaler = Render::Vk::GetUpscalerState();
    const bool dlss_ready = upscaler.dlss_ready.load(std::memory_order_relaxed);
    const bool fsr3_ready = upscaler.fsr3_ready.load(std::memory_order_relaxed);
    const IniValues current = CurrentValues(ini, dlss_ready, fsr3_ready);

    // From here on earlier Row pointers are dead. Rebuilding from nothing lets the upscaler rows
    // appear or go as the hardware's readiness changes.
    rows.clear();
    AppendFixedRows();
    AppendHardwareRows(dlss_ready, fsr3_ready);
    for (Row& row : rows) {
        const auto value = current.find(row.key);
        if (row.values.empty() || value == current.end()) {
            continue;
        }
        // A value the row doesn't list falls back to index 0. This changes the table alone:
        // nothing is written to the file or applied, so the stored value stays until the user
        // changes the row.
        const auto at = std::find(row.values.begin(), row.values.end(), value->second);
        row.choice = at == row.values.end() ? 0 : static_cast<s32>(at - row.values.begin());
        // Remembers the choice as of this build, which a later Step or ForceChoice doesn't touch.
        row.start_choice = row.choice;
    }
}

const char* LockReason(std::string_view key) {
    std::scoped_lock lock{TableMutex()};
    return LockReasonWith(key, Selected("dlss", "false"), Selected("fsr3", "off"));
}

// Moves the choice by delta with wrap-around, saves it, applies it if the row is live and then
// adjusts the rows that depend on it. A locked row or one without values stays as it is.
void Row::Step(s32 delta) {
    std::scoped_lock lock{TableMutex()};
    if (values.empty() || LockReason(key) != nullptr) {
        return;
    }
    // Adding n after the first remainder brings a negative step back into range: with n = 3,
    // choice 0 and delta -1, the remainder is -1, 3 - 1 gives 2, and the last entry is chosen.
    const s32 n = static_cast<s32>(values.size());
    // Wide arithmetic: a click may pass any difference.
    choice = static_cast<s32>((n + (static_cast<s64>(delta) + choice) % n) % n);
    WriteIni(section, key, Value());
    if (live) {
        ApplyLive(*this);
    }
    // The row may move in memory only at a build, which needs this lock: copy what follows.
    const std::string k = key;
    const std::string v = Value();
    if (k == "fsr" && v == "false") {
        // FSR 1's sharpening is locked without FSR 1, so it is switched off along with it.
        ForceChoice("sharpening", 0);
    } else if ((k == "dlss" || k == "fsr3") && (v == "off" || v == "false")) {
        // Frame generation needs its upscaler, so it goes off too. The row is already locked by
        // now, as the upscaler reads as off; ForceChoice ignores locks, where Step would refuse.
        ForceChoice(k == "dlss" ? "dlss_fg" : "fsr3_fg", 0);
    } else if (k == "dlss" || k == "fsr3") {
        // A DLSS or FSR 3 mode rules out FSR 1 and its sharpening. The other of the two upscalers
        // needs no such step: had it been on, this row would have been locked.
        ForceChoice("fsr", 0);
        ForceChoice("sharpening", 0);
    } else if (IsDetailKey(k)) {
        // Written directly, because ForceChoice returns early when the index is already 0. That
        // can be the case while the file holds another word, such as "auto", that the table shows
        // as Custom.
        WriteIni("Graphics", "quality", "custom");
        if (Row* quality = FindRow("quality")) {
            quality->choice = 0;
        }
    }
}

// Sets an index on behalf of another row. Unlike Step it ignores locks, doesn't wrap and adjusts
// no dependent rows, so a preset isn't turned back to Custom by its own changes. An index that is
// out of range or already chosen does nothing, not even a file write.
void ForceChoice(std::string_view key, s32 index) {
    std::scoped_lock lock{TableMutex()};
    Row* row = FindRow(key);
    if (row == nullptr || row->values.empty() || index == row->choice || index < 0 ||
        index >= static_cast<s32>(row->values.size())) {
        return;
    }
    row->choice = index;
    WriteIni(row->section, row->key, row->Value());
    if (row->live) {
        ApplyLive(*row);
    }
}

// Carries a row's present choice into the running program, picking the branch by key. It saves
// nothing to the ini file itself; Step and ForceChoice have done so before calling. A key without
// a branch has no live effect.
void ApplyLive(const Row& row) {
    std::scoped_lock lock{TableMutex()};
    if (row.values.empty()) {
        return;
    }
    // A copy, so that the actions posted below can own their text and stay valid if the table is
    // rebuilt before they run.
    const std::string v = row.Value();
    const std::string_view key = row.key;
    const bool b = v == "true";
    const s32 i = row.choice;
    const auto settings = Settings();
    if (key == "fsr") {
        settings->SetFsrEnabled(b);
        Render::LiveSettings::fsr1_enable.store(b ? 1 : 0, std::memory_order_relaxed);
    } else if (key == "sharpening") {
        settings->SetRcasEnabled(b);
        Render::LiveSettings::fsr1_rcas.store(b ? 1 : 0, std::memory_order_relaxed);
    } else if (key == "show_fps") {
        settings->SetShowFpsCounter(b);
        ImGui::Core::show_fps.store(b, std::memory_order_relaxed);
    } else if (key == "fps_limit") {
        // Text that isn't a number and negative numbers both end as 0, the value the row labels
        // Unlimited.
        settings->SetFpsLimit(static_cast<u32>(std::max(ParseDecimal(v, 0), 0)));
    } else if (key == "present_mode") {
        settings->SetPresentMode(v);
        // Raised after the mode is stored, so that whoever reacts to the flag finds the new mode.
        Render::Vk::g_present_mode_changed.store(true);
    } else if (key == "display_mode") {
        ApplyDisplayMode(v);
    } else if (key == "mouse_aim") {
        ::Core::MouseAim::SetEnabled(b);
    } else if (key == "render_resolution") {
        const s32 percent = ParseDecimal(v, 100);
        PostDeferredApply([percent] { SetRenderResolution(percent); });
    } else if (key == "dlss") {
        // ApplyUpscalerChoice takes an empty mode as off, so the row's "false" is turned into an
        // empty string; other values pass unchanged.
        PostDeferredApply([mode = v == "false" ? std::string{} : v] {
            ApplyUpscalerChoice(false, mode);
        });
    } else if (key == "fsr3") {
        // Both upscalers share the mode names of DLSS from here on: "native" becomes "dlaa", and
        // "off" becomes empty.
        PostDeferredApply([mode = v == "off" ? std::string{} : v == "native" ? "dlaa" : v] {
            ApplyUpscalerChoice(true, mode);
        });
    } else if (key == "reflex") {
        Render::Vk::Dlss::GetSettings().reflex_mode.store(static_cast<u32>(i));
    } else if (key == "dlss_fg") {
        Render::Vk::Dlss::GetSettings().fg_multiplier.store(static_cast<u32>(i));
    } else if (key == "fsr3_fg") {
        Render::LiveSettings::fsr3_fg_wanted.store(b, std::memory_order_relaxed);
    } else if (key == "dlss_preset") {
        Render::Vk::Dlss::GetSettings().preset.store(Render::Vk::Dlss::ParsePreset(v));
    } else if (key == "dlss_sharpness") {
        Render::Vk::Dlss::GetSettings().sharpness.store(Render::Vk::Dlss::ParseSharpness(v));
    } else if (key == "quality") {
        ApplyPreset(v);
    } else if (key == "shadow_detail") {
        struct Shadows {
            float sun, lamp;
            s32 cull;
        };
        // The scales are relative to Medium's 2048: Epic's 4.0 gives 8192 for the sun and its 2.0
        // gives 4096 for lamps, while Low's 0.5 gives lamps of 1024. A cull threshold of 0 lets
        // every object cast. The last entry is High and also takes unknown values.
        const Shadows s = v == "low"      ? Shadows{1.0f, 0.5f, 200}
                          : v == "medium" ? Shadows{1.0f, 1.0f, 200}
                          : v == "epic"   ? Shadows{4.0f, 2.0f, 0}
                                          : Shadows{2.0f, 1.0f, 50};
        Render::g_requested_shadow_scales[0].store(s.sun, std::memory_order_relaxed);
        Render::g_requested_shadow_scales[1].store(s.lamp, std::memory_order_relaxed);
        Render::LiveSettings::shadow_cull_threshold.store(s.cull, std::memory_order_relaxed);
    } else if (key == "texture_detail") {
        // Levels run from 0 (low) to 3 (epic). High is the default arm, so an unknown value gives
        // 2.
        const s32 level = v == "low" ? 0 : v == "medium" ? 1 : v == "epic" ? 3 : 2;
        Render::GetPresenterRequests().texture_quality.store(level, std::memory_order_relaxed);
    } else if (key == "lod_detail") {
        SetLodScale(v);
    } else if (key == "ssr_quality") {
        // Medium is the default arm here: "medium" and any unknown value both give level 2.
        const s32 level = v == "off"      ? 0
                          : v == "low"    ? 1
                          : v == "high"   ? 3
                          : v == "epic"   ? 4
                                          : 2;
        Render::LiveSettings::ssr_level.store(level, std::memory_order_relaxed);
    } else if (key == "reflection_detail") {
        Render::LiveSettings::reflection_cull_threshold.store(v == "reduced" ? 200 : 0,
                                                              std::memory_order_relaxed);
    } else if (key == "color_grading") {
        // The index is the mode number, so this relies on the order of values in AppendFixedRows.
        Render::Vk::g_color_grading_mode.store(i, std::memory_order_relaxed);
    } else if (key == "image_sharpening") {
        Render::Vk::g_sharpening_level.store(i, std::memory_order_relaxed);
    }
}

// Runs the action at once on the calling thread, or keeps it for RunDeferredApply while
// clockStopped is set. There is one slot: a newer action replaces the waiting one, whichever
// setting it came from.
void PostDeferredApply(std::function<void()> action) {
    if (ImGui::GameMenuMouse::clockStopped.load()) {
        // Declared before the lock so that it is destroyed after it: the replaced action and what
        // it captured are freed with the mutex already released.
        std::function<void()> replaced;
        std::scoped_lock lock{pending_mutex};
        replaced = std::exchange(pending_apply, std::move(action));
        return;
    }
    action();
}

// Takes the waiting action, if there is one, and runs it. The slot is emptied in the same step, so
// an action runs once even if this is called repeatedly or from several threads.
void RunDeferredApply() {
    std::function<void()> action;
    {
        std::scoped_lock lock{pending_mutex};
        action = std::exchange(pending_apply, nullptr);
    }
    // Run after pending_mutex is released. The action may take TableMutex, while ApplyLive takes
    // pending_mutex with TableMutex held; keeping the lock here would allow a deadlock between the
    // two orders.
    if (action) {
        action();
    }
}

// Switches to a mode of DLSS or FSR 3, or turns the upscaler off when the mode is empty. It may be
// called with or without TableMutex held, so it takes the lock itself where it reads the table.
void ApplyUpscalerChoice(bool fsr3, const std::string& mode) {
    auto& upscaler = Render::Vk::GetUpscalerState();
    if (mode.empty()) {
        upscaler.enabled.store(false);
        // The exchange gives back the former state, so the change is signalled and logged only if
        // FSR 3 was really active.
        if (upscaler.fsr3_active.exchange(false)) {
            upscaler.changed.store(true);
            LOG_INFO(Render_Vulkan, "Upscaler: not FSR 3");
        }
        s32 percent = 100;
        {
            std::scoped_lock lock{TableMutex()};
            if (const Row* row = FindRow("render_resolution"); row != nullptr && !row->values.empty()) {
                percent = ParseDecimal(row->Value(), 100);
            }
        }
        // With the upscaler gone its render size no longer holds, so the share chosen in the
        // Render Resolution row is put back, or 100% if there is no such row.
        SetRenderResolution(percent);
        return;
    }
    // FSR 3 is made active only if it is ready; a request for it before then leaves fsr3_active
    // false.
    const bool want_fsr3 = fsr3 && upscaler.fsr3_ready.load();
    if (upscaler.fsr3_active.exchange(want_fsr3) != want_fsr3) {
        upscaler.changed.store(true);
        LOG_INFO(Render_Vulkan, "Upscaler: {}", want_fsr3 ? "FSR 3" : "not FSR 3");
    }
    if (MemoryPatcher::SetDlssModeLive(mode)) {
        // The numbers are 0 off, 1 DLAA, 2 quality, 3 balanced and 4 performance; an unknown mode
        // counts as DLAA. The override is stored only when SetDlssModeLive reports success.
        const u32 override_mode = mode == "false"                                      ? 0
                                  : mode == "quality"                                  ? 2
                                  : mode == "balanced"                                 ? 3
                                  : mode == "performance" || mode == "ultra_performance" ? 4
                                                                                       : 1;
        Render::LiveSettings::dlss_mode_override.store(override_mode);
    }
    // Raised even when the same upscaler stays, since its mode may differ. Enabling comes last,
    // after the mode and this flag are in place.
    upscaler.changed.store(true);
    upscaler.enabled.store(true);
}

// Brings the window into line with the stored settings. It belongs on the main thread, as SDL's
// window calls do, and is reached there through the poster. A null window is ignored.
void ApplyDisplayModeOnMainThread(SDL_Window* window, const std::string& dlss_mode) {
    if (window == nullptr) {
        return;
    }
    const auto settings = Settings();
    if (settings->GetFullScreen()) {
        if (settings->GetFullScreenMode() == "Fullscreen") {
            SDL_DisplayMode mode{};
            // Exclusive fullscreen uses the window's display mode, so the desktop's is set first
            // to keep its resolution and refresh rate. If it can't be read, the switch goes ahead
            // with the mode SDL picks.
            if (SDL_GetDesktopDisplayMode(SDL_GetWindowDisplayIndex(window), &mode) == 0) {
                SDL_SetWindowDisplayMode(window, &mode);
            }
            SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN);
        } else {
            // This is SDL's borderless form: a window the size of the desktop, without a mode
            // switch.
            SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        }
    } else {
        // Fullscreen is left first, so that the size and position below act on an ordinary window.
        SDL_SetWindowFullscreen(window, 0);
        // No larger than the display's usable area, as the window was made.
        int width = static_cast<int>(settings->GetWindowWidth());
        int height = static_cast<int>(settings->GetWindowHeight());
        SDL_Rect usable{};
        // A failed display lookup gives a negative index, which is raised to 0, the first display.
        // Width and height are capped separately: 2560x1440 on a usable area of 1920x1040 becomes
        // 1920x1040. If the area can't be read, the configured size is kept.
        if (SDL_GetDisplayUsableBounds(std::max(SDL_GetWindowDisplayIndex(window), 0), &usable) ==
                0 &&
            usable.w > 0 && usable.h > 0) {
            width = std::min(width, usable.w);
            height = std::min(height, usable.h);
        }
        SDL_SetWindowSize(window, width, height);
        SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    }
    // Empty means that no upscaler was selected when the change was posted, so there is no mode to
    // give back.
    if (!dlss_mode.empty()) {
        MemoryPatcher::SetDlssModeLive(dlss_mode);
    }
}

void SetMainThreadPoster(MainThreadPoster poster) {
    main_thread_poster.store(poster);
}

// Rebuilds the table on each call, so the list reflects the file, the live state and the hardware
// as they are now. Row pointers obtained before the call are no longer valid after it.
std::vector<MenuRow> MenuRows() {
    std::scoped_lock lock{TableMutex()};
    BuildRows();
    std::vector<MenuRow> menu;
    menu.reserve(rows.size());
    // The upscalers' choices lock other rows: found once for all of them.
    const bool dlss = Selected("dlss", "false");
    const bool fsr = Selected("fsr3", "off");
    for (const Row& row : rows) {
        if (row.values.empty()) {
            continue;
        }
        const char* reason = LockReasonWith(row.key, dlss, fsr);
        // The labels and the choice go out together under one lock, so the index fits the list
        // beside it. A free row has a null reason, which is passed on as empty text.
        menu.push_back(MenuRow{row.page, row.key, row.label, row.labels, row.choice, row.live,
                               reason != nullptr ? reason : ""});
    }
    return menu;
}

// Indexed by a row's page number, 0 to 3. The page is separate from the ini section: pages 2 and 3
// both store under "Advanced".
const std::vector<std::string>& PageTitles() {
    static const std::vector<std::string> titles{"PC DISPLAY", "PC GRAPHICS", "DLSS / FSR",
                                                 "PC CONTROLS"};
    return titles;
}

// Picks an entry by index. A bad index is refused here, because Step would wrap it into a valid
// one, and choosing the present entry writes nothing.
void SetChoice(const std::string& key, s32 index) {
    std::scoped_lock lock{TableMutex()};
    Row* row = FindRow(key);
    if (row == nullptr || index < 0 || index >= static_cast<s32>(row->values.size()) ||
        index == row->choice) {
        return;
    }
    // Going through Step keeps the lock check and the dependent rows. The difference lands exactly
    // on the index: from 1 to 4 of 5 entries the step is 3, and (5 + 4) % 5 is 4.
    row->Step(index - row->choice);
}

} // namespace ImGui::PcSettings
