// The player's settings.ini as the program starts: read once into AppSettings, turned into the
// quality preset, the per-game overrides of the emulator settings and the environment
// switches that the renderer and the game code read, before the game's window exists.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "common/types.h"

namespace App {

/// One row of the quality preset table.
struct QualityPreset {
    std::string_view name;
    std::string_view render_resolution; ///< percentage
    std::string_view shadow_detail;
    std::string_view reflection_detail;
    bool upscale; ///< also turns on fsr and sharpening
    std::string_view texture_detail;
    std::string_view lod_detail;
    std::string_view ssr_quality;
    std::string_view color_grading;
    std::string_view image_sharpening;
    std::string_view effects_quality;
};

/// The graphics card, as far as the launcher and the switches care.
struct GpuInfo {
    std::string name;       ///< empty when none was found
    u64 video_memory_mb = 0;
    int frame_generation = 0; ///< largest frame-generation factor assumed: 0, 2 or 4
};

/// The automatic quality's choice: a preset row 0 (lowest) to 3 (high), and why.
struct AutoQualityChoice {
    int level = 2;
    std::string reason;
};

/// What the start-up settings ask of the machine and of the automatic quality. The program
/// uses the real ones; tests give their own.
struct StartupMachine {
    std::function<unsigned()> logical_processors;
    /// Largest dedicated video memory in MB and that card's name (0 and empty when none).
    std::function<std::pair<u64, std::string>()> video_memory;
    /// The automatic quality's decision, made once per process.
    std::function<AutoQualityChoice()> decide_quality;
    /// Starts the automatic quality's session with that decision.
    std::function<void()> begin_quality_session;
    /// The primary display's refresh rate in Hz, 0 when it cannot be read.
    std::function<u32()> monitor_refresh;
    /// The Vulkan device the game will draw with is a software one, that draws on the
    /// processor (none given: it is not).
    std::function<bool()> software_device;
};

/// The real machine: this host's processors and display, the automatic quality's governor
/// and the graphics card's video memory (in the program, not in the settings library).
StartupMachine RealStartupMachine();
/// The machine the start-up settings ask: the one set last, else a plain one (this host's
/// processor count, no graphics card known, the automatic quality at medium, no refresh
/// rate, a graphics card's device).
StartupMachine GetStartupMachine();
/// Sets the machine (none: the plain one again). The GPU facts are read once per process:
/// set the machine before the first GetGpuInfo.
void SetStartupMachine(std::optional<StartupMachine> machine);

class AppSettings {
public:
    /// Lower-cased keys to trimmed values (case kept).
    std::map<std::string, std::string> values;
    /// settings.ini could be read.
    bool loaded = false;

    /// Fills values and loaded from settings.ini; a missing, unreadable or oversized file
    /// leaves them empty and false.
    void Load();
    /// The value when the key is present and not empty.
    [[nodiscard]] std::optional<std::string> Get(std::string_view key) const;
    /// The value when the key is present, empty or not.
    [[nodiscard]] std::optional<std::string> Raw(std::string_view key) const;
    /// Applies the settings at the start of a run, once the game's emulator settings and the
    /// run's log are in place: the quality preset, the environment switches, the display and
    /// graphics overrides; writes the default file on a first start.
    void Apply(std::string_view title_id);
};

/// What the game uses for a Display or Graphics key that settings.ini does not hold, in the
/// words the file stores: the emulator settings in effect (display_mode, window_width,
/// window_height, present_mode, fps_limit, show_fps, fsr, sharpening, hdr). None for other
/// keys.
std::optional<std::string> EffectiveIniValue(std::string_view key);

/// The named preset ("lowest" to "epic", "original"; blanks and case ignored), or the
/// automatic row for "auto" and the empty text; none for anything else. On a software Vulkan
/// device the automatic row does not upscale: there FSR 1 and its sharpening cost more
/// processor time than they save.
std::optional<QualityPreset> FindQualityPreset(std::string_view text);

/// The graphics card's facts, read once per process.
GpuInfo GetGpuInfo();
/// The frame-generation factor a card's name suggests: "RTX 40.." 2, "RTX 50.." 4, else 0.
int FrameGenerationForGpuName(std::string_view name);

/// A copy without space, tab, line feed, vertical tab, form feed or carriage return at
/// either end.
std::string TrimWhitespace(std::string_view text);
/// "1", "on", "yes", "true" and "0", "no", "off", "false" in any case; false for any other
/// text (value untouched).
bool ParseBoolValue(std::string_view text, bool& value);

/// Level words "low" to "epic" for the detail keys (empty when the word is not accepted).
std::string NormalizeShadowDetail(std::string_view text);
std::string NormalizeLodDetail(std::string_view text);
std::string NormalizeTextureDetail(std::string_view text);

/// Sets the environment switches from the settings (see app_settings.cpp for the order and
/// the rules). first_title: the title is CUSA51807.
void ApplyDrawThread(AppSettings& settings, bool first_title);

/// The Advanced block that closes the default file and is appended to a custom-quality file
/// without draw_thread.
extern const std::string_view AdvancedBlock;

} // namespace App
