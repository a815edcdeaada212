// The launcher's five settings pages as data: each page a title and its rows, each row one
// settings.ini key with its section, caption, explanation, editor and default. Current values
// live in the launcher's copy of settings.ini, never here.
#pragma once

#include "common/types.h"
#include <string>
#include <vector>

namespace App::Launcher {

enum class LauncherRowKind : int {
    Choice = 0, ///< one of `values`, a strip of segments
    Toggle = 1, ///< "true" or "false", an on/off switch
    Slider = 2, ///< a decimal number from `min` to `max`
};

struct LauncherRow {
    const char* section;
    const char* key;
    const char* label;
    const char* help;
    LauncherRowKind kind;
    std::vector<std::string> values; ///< Choice: the stored values, in display order
    std::vector<std::string> labels; ///< Choice: one caption per stored value
    std::string defaultValue;
    float min = 0;
    float max = 0;
    const char* format = nullptr; ///< Slider: printf format of the value text
    /// Why the row cannot be changed (null: it can): it is drawn dimmed with the reason, and a
    /// change through it writes nothing.
    const char* locked = nullptr;
};

struct LauncherPage {
    const char* title;
    std::vector<LauncherRow> rows;
};

/// The pages DISPLAY, GRAPHICS, UPSCALING, CONTROLS and ADVANCED. The frame-rate cap's advice
/// names the display's refresh rate (whole hertz; below 1: none); its text lives in one
/// process-wide string that each call replaces, so call this once per launcher run.
std::vector<LauncherPage> BuildLauncherPages(int refresh_hz);

/// The rows whose keys the emulator settings also hold (display mode, V-sync, frame-rate cap,
/// FPS counter, FSR, sharpening, HDR) default to what those settings give now: what the game
/// uses when settings.ini does not hold the key.
void ApplyGameDefaults(std::vector<LauncherPage>& pages);

/// A card with 1 to 4999 MiB of video memory: reflections default to low and the power
/// effects to the original ones. Other amounts (0: unknown) change nothing.
void ApplyLowMemoryDefaults(std::vector<LauncherPage>& pages, u64 video_memory_mb);

} // namespace App::Launcher
