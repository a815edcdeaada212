// The launcher's page table.
#include "app/launcher/launcher_pages.h"

#include "app/app_settings.h"
#include "common/memory_patcher.h"
#include <fmt/format.h>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace App::Launcher {

namespace {

using Pairs = std::initializer_list<std::pair<const char*, const char*>>;

// Builds a row picked from a fixed list. In each pair the first text is the value and the second
// the caption shown for it, so captions can be reworded without touching the values. The default
// is a value, not a caption, and in the tables below it is one of the row's own choices.
LauncherRow Choice(const char* section, const char* key, const char* label, const char* help,
                   Pairs choices, const char* default_value) {
    LauncherRow row{section, key, label, help, LauncherRowKind::Choice, {}, {}, default_value};
    // The pairs are read out here because a braced list written in the call lives only until the
    // end of that expression; keeping the list itself in the row would leave it pointing at
    // nothing. Both vectors grow together, so the same index names a value and its caption.
    for (const auto& [value, caption] : choices) {
        row.values.emplace_back(value);
        row.labels.emplace_back(caption);
    }
    return row;
}

// The state is held as text, "true" or "false", so the two lists for values and captions stay
// empty. The fields are filled by position, here and in the other builders, so a change in the
// order of LauncherRow's members has to be followed in each of them.
LauncherRow Toggle(const char* section, const char* key, const char* label, const char* help,
                   const char* default_value) {
    return {section, key, label, help, LauncherRowKind::Toggle, {}, {}, default_value};
}

// The default is text like in the other kinds of row, while the bounds are numbers. The format is
// in printf style: "%.2f" shows 5.12 as it is, and "%.0f %%" shows 25 as "25 %".
LauncherRow Slider(const char* section, const char* key, const char* label, const char* help,
                   float min, float max, const char* format, const char* default_value) {
    return {section,       key, label, help,  LauncherRowKind::Slider, {}, {},
            default_value, min, max,   format};
}

// Shared by the shadow, texture and level of detail rows, so a change here reaches all three.
// Reflection quality spells out its own list because it also has an "off". As a constant at
// namespace scope the list keeps its array for the whole run, unlike the lists written inside the
// calls.
constexpr Pairs Levels = {{"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"epic", "Epic"}};

/// The row, locked with the reason.
LauncherRow Locked(LauncherRow row, const char* reason) {
    // The row comes in by value, so the lock is set on this function's own copy and handed back.
    // Its choices and default are kept.
    row.locked = reason;
    return row;
}

/// The rows that write into the game's render size and level of detail: locked with the
/// in-game page's reason while no build's code for them is known.
LauncherRow RenderSizeRow(LauncherRow row) {
    // Only one branch runs, so the row is moved from once. The flag is read while the table is
    // being built; a table that already exists keeps the state it was built with.
    return MemoryPatcher::RenderSizeCodeKnown
               ? std::move(row)
               : Locked(std::move(row), MemoryPatcher::RenderSizeNotFoundReason);
}

/// The frame-rate cap's advice; rows of a table point at its characters.
std::string& PacingAdvice() {
    // Static, so the text outlives BuildLauncherPages and the pointer taken with c_str() still
    // holds once the pages are returned. There is one string for the whole program.
    static std::string advice;
    return advice;
}

} // namespace

// Builds the table afresh on each call, with the built-in defaults; ApplyGameDefaults and
// ApplyLowMemoryDefaults then adjust a finished table. Each call also rewrites the shared pacing
// advice that the frame rate row points at, so a new table should replace the earlier one rather
// than be used beside it.
std::vector<LauncherPage> BuildLauncherPages(int refresh_hz) {
    // Has to come before the DISPLAY page, which takes a pointer to these characters. A rate below
    // 1 stands for an unknown display and leaves out the second sentence. At 120 Hz the advice
    // fits the caps 30, 60 and 120; at 144 Hz, of the caps offered, only 144 divides evenly.
    PacingAdvice() =
        refresh_hz < 1
            ? std::string{"Frames are paced evenly."}
            : fmt::format("Frames are paced evenly. Caps that divide {} Hz pace best.", refresh_hz);
    std::vector<LauncherPage> pages;
    // Pages end up in the vector in the order they are pushed, and rows in the order they are
    // written. The cap's "0" means no cap and is a value like the others, captioned "None".
    pages.push_back(
        {"DISPLAY",
         {
             Choice("Display", "display_mode", "Display mode",
                    "Borderless is a fullscreen window: instant alt-tab.",
                    {{"Windowed", "Windowed"},
                     {"Borderless", "Borderless"},
                     {"Fullscreen", "Fullscreen"}},
                    "Borderless"),
             Choice("Display", "present_mode", "V-sync",
                    "Mailbox: no tearing, low latency. Fifo: classic vsync. Immediate: may tear.",
                    {{"Mailbox", "Mailbox"}, {"Fifo", "Fifo"}, {"Immediate", "Immediate"}},
                    "Mailbox"),
             Choice("Display", "fps_limit", "Frame rate cap", PacingAdvice().c_str(),
                    {{"0", "None"},
                     {"30", "30"},
                     {"45", "45"},
                     {"60", "60"},
                     {"90", "90"},
                     {"120", "120"},
                     {"144", "144"}},
                    "0"),
             Toggle("Display", "show_fps", "FPS counter", "Frame rate in the corner while playing.",
                    "false"),
         }});
    // A page's title and a row's section are separate things: "frames_in_flight" is listed here
    // but belongs to the "Advanced" section. Moving a row to another page should leave its section
    // and key alone. The two rows wrapped in RenderSizeRow stay in the table when locked, so the
    // page has the same rows either way.
    pages.push_back(
        {"GRAPHICS",
         {
             Choice("Graphics", "quality", "Quality preset",
                    "Auto picks from your graphics card and processor, then steps up or down by "
                    "how the last session ran.",
                    {{"auto", "Auto"},
                     {"lowest", "Lowest"},
                     {"low", "Low"},
                     {"medium", "Medium"},
                     {"high", "High"},
                     {"original", "Original (PS4)"},
                     {"epic", "Epic"},
                     {"custom", "Custom"}},
                    "auto"),
             Choice("Advanced", "frames_in_flight", "Frames in flight",
                    "The game builds the next frame while the last one is still being turned "
                    "into GPU work, instead of each waiting for the other. May help on weak CPUs.",
                    {{"0", "Off"}, {"1", "1"}, {"2", "2"}}, "0"),
             RenderSizeRow(Choice(
                 "Graphics", "render_resolution", "Render resolution",
                 "Share of 1080p the game draws without DLSS. Lower: much faster on slower "
                 "graphics cards, softer picture (FSR sharpens it back).",
                 {{"100", "Native"}, {"85", "85%"}, {"75", "75%"}, {"67", "67%"}, {"50", "50%"}},
                 "100")),
             Toggle("Graphics", "fsr", "AMD FSR 1", "Upscaling when DLSS is off.", "false"),
             Toggle("Graphics", "sharpening", "Sharpening", "FSR's sharpening pass.", "false"),
             Toggle("Graphics", "hdr", "HDR", "On displays that support it.", "false"),
             Choice("Graphics", "shadow_detail", "Shadow quality",
                    "Low: 1024 lamp shadows, small far objects cast none. Medium: as on PS4 "
                    "(2048). High: 4096 sun, crisp. Epic: 8192 sun and 4096 lamps, every object "
                    "casts a shadow (8 GB graphics card).",
                    Levels, "medium"),
             Choice("Graphics", "texture_detail", "Texture quality",
                    "Low: the largest textures at 256, others at 512, 2x filtering. Medium: "
                    "textures of 1024 and more at half size, 4x. High: as on PS4. Epic: "
                    "AI-enlarged textures (from 5 GB of video memory), 16x anisotropic and "
                    "trilinear filtering everywhere.",
                    Levels, "high"),
             RenderSizeRow(Choice(
                 "Graphics", "lod_detail", "Level of detail",
                 "How far buildings, props and lights keep their detailed models: a little "
                 "nearer (low, medium), as on PS4 (high) or a quarter farther (epic: less "
                 "pop-in, more CPU work, and lamps shine through fog from farther away).",
                 Levels, "high")),
             Choice("Graphics", "ssr_quality", "Reflection quality",
                    "Screen-space reflections on wet streets, water and glass: off, low, medium "
                    "(as on PS4), high (finer, further) or epic (finest, furthest).",
                    {{"off", "Off"},
                     {"low", "Low"},
                     {"medium", "Medium"},
                     {"high", "High"},
                     {"epic", "Epic"}},
                    "medium"),
             Choice("Graphics", "color_grading", "Colour grading",
                    "Original: the game's colours. Vivid: richer colour and a little more "
                    "contrast. Cinematic: deeper contrast, cool shadows and warm highlights.",
                    {{"original", "Original"}, {"vivid", "Vivid"}, {"cinematic", "Cinematic"}},
                    "original"),
             Choice("Graphics", "image_sharpening", "Image sharpening",
                    "Sharpens fine detail in the final picture: textures and edges look crisper. "
                    "Higher is stronger.",
                    {{"off", "Off"}, {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}},
                    "off"),
             Choice("Graphics", "effects_quality", "Power effects",
                    "Enhanced: the native effects. Flames that rise, coloured by their heat; "
                    "smoke with relief; moving neon, video and embers; softer bloom; finer sun "
                    "shafts. Original: as on PS4.",
                    {{"original", "Original"}, {"enhanced", "Enhanced"}}, "enhanced"),
             Choice("Graphics", "reflection_detail", "Reflections",
                    "Small objects left out of water and glass reflections at reduced.",
                    {{"full", "Full"}, {"reduced", "Reduced"}}, "full"),
         }});
    // All rows here belong to the "Advanced" section, though the page has a title of its own. The
    // spelling of "off" is not uniform: the DLSS row stores "false" for it, while the FSR, frame
    // generation and Reflex rows store "off", so code that tests these values has to follow each
    // row.
    pages.push_back(
        {"UPSCALING",
         {
             Choice("Advanced", "fsr3", "AMD FSR",
                    "Upscaling and anti-aliasing in DLSS's place: FSR 4 on Radeon RX 9000 with a "
                    "current driver, FSR 3.1 on any other card. Native draws every pixel, "
                    "Quality two thirds per side, Balanced 58%, Performance half.",
                    {{"off", "Off"},
                     {"native", "Native"},
                     {"quality", "Quality"},
                     {"balanced", "Balanced"},
                     {"performance", "Performance"}},
                    "off"),
             Toggle("Advanced", "fsr3_fg", "FSR frame generation",
                    "AMD FSR makes a frame between each two of the game's: about twice the frames "
                    "shown, on any graphics card. Best from 50 fps up. Also in PC settings while "
                    "playing.",
                    "false"),
             Choice("Advanced", "dlss", "NVIDIA DLSS",
                    "The render resolution: DLAA draws every pixel, Quality two thirds of them "
                    "per side, Balanced 58%, Performance half, and DLSS rebuilds the rest. Page "
                    "Up switches it in game.",
                    {{"false", "Off"},
                     {"dlaa", "DLAA"},
                     {"quality", "Quality"},
                     {"balanced", "Balanced"},
                     {"performance", "Performance"}},
                    "quality"),
             Choice("Advanced", "dlss_fg", "Frame generation",
                    "DLSS makes extra frames between the game's own: 2x doubles the frame rate. "
                    "RTX 40 and 50 series; 3x and 4x on RTX 50. Also in PC settings while playing.",
                    {{"off", "Off"}, {"2x", "2x"}, {"3x", "3x"}, {"4x", "4x"}}, "off"),
             Choice("Advanced", "reflex", "NVIDIA Reflex",
                    "Keeps the frames queued to the GPU short: less input lag. Frame generation "
                    "turns it on.",
                    {{"off", "Off"}, {"on", "On"}, {"boost", "On + Boost"}}, "on"),
         }});
    // Slider defaults lie within their bounds: 5.12 between 1 and 15, and 25 between 0 and 100.
    // The bounds are in the unit the help text names, degrees per 100 pixels for the mouse and
    // percent for the speaker.
    pages.push_back(
        {"CONTROLS",
         {
             Toggle("Controls", "mouse_aim", "Mouse aim",
                    "The mouse turns the camera 1:1, like a PC game.", "true"),
             Slider("Controls", "mouse_aim_sensitivity", "Mouse sensitivity",
                    "Degrees the camera turns per 100 pixels.", 1.0f, 15.0f, "%.2f", "5.12"),
             Toggle("Controls", "key_icons", "Keyboard prompts",
                    "Key and mouse icons in place of PlayStation buttons (PS icons come back when "
                    "a controller is used).",
                    "true"),
             Slider("Controls", "controller_speaker_volume", "Controller speaker volume",
                    "Sounds a PS4 plays on the controller (phone, spray can), in percent.", 0.0f,
                    100.0f, "%.0f %%", "25"),
         }});
    // Several rows here matter only together with the draw thread, but that is said in their help
    // texts alone; the table holds no link between rows. For the draw workers "auto" and "0" are
    // different choices: the first leaves the number open, the second turns them off.
    pages.push_back(
        {"ADVANCED",
         {
             Toggle("Advanced", "draw_thread", "Draw thread",
                    "Records draws on a thread of its own. Faster in busy scenes.", "true"),
             Toggle("Advanced", "front_lookup", "Pipeline lookup ahead",
                    "With the draw thread: finds each draw's pipeline ahead of it.", "true"),
             Choice("Advanced", "draw_workers", "Draw workers",
                    "With the draw thread and lookup ahead: more threads share runs of similar "
                    "draws (Auto: 1 on 4-core processors, 3 to 7 on more).",
                    {{"auto", "Auto"},
                     {"0", "Off"},
                     {"1", "1"},
                     {"2", "2"},
                     {"3", "3"},
                     {"4", "4"},
                     {"5", "5"},
                     {"6", "6"},
                     {"7", "7"}},
                    "auto"),
             // Nothing in this build overlaps frames yet.
             Locked(Toggle("Advanced", "early_idle", "Overlap frames",
                           "With the draw thread: starts the next frame while this one is still "
                           "recorded.",
                           "false"),
                    "Not in this build yet"),
             Toggle("Advanced", "gpu_diagnostics", "GPU diagnostics",
                    "Logs where the GPU was if it hangs. Costs a little speed.", "false"),
         }});
    return pages;
}

// Replaces built-in defaults with the values EffectiveIniValue gives. Rows are looked up by key
// alone, without the section, so a key has to be unique across all the pages, as the keys above
// are.
void ApplyGameDefaults(std::vector<LauncherPage>& pages) {
    for (auto& page : pages) {
        for (auto& row : page.rows) {
            // With no value for the key, the row keeps the default it was built with. A value that
            // is found is taken as it stands, without being matched against the row's choices.
            if (auto value = EffectiveIniValue(row.key)) {
                row.defaultValue = std::move(*value);
            }
        }
    }
}

// Lowers two costly defaults for cards with 1 to 4999 MB: 4096 applies them, 5000 does not. Only
// defaultValue is touched, the same field ApplyGameDefaults writes, so for these two rows
// whichever function runs last decides.
void ApplyLowMemoryDefaults(std::vector<LauncherPage>& pages, u64 video_memory_mb) {
    // The amount is unsigned, so the first test catches just zero, which changes nothing and is
    // not taken for a small card.
    if (video_memory_mb < 1 || video_memory_mb > 4999) {
        return;
    }
    for (auto& page : pages) {
        for (auto& row : page.rows) {
            // Through a string_view the comparison is by characters; == between two plain
            // character pointers would compare addresses.
            const std::string_view key{row.key};
            // These keys and values repeat texts from BuildLauncherPages and have to be renamed
            // along with them. A key that matches no row is passed over silently, and "low" and
            // "original" must remain among the choices of their rows.
            if (key == "ssr_quality") {
                row.defaultValue = "low";
            } else if (key == "effects_quality") {
                row.defaultValue = "original";
            }
        }
    }
}

} // namespace App::Launcher
