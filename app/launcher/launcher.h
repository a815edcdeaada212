// The launcher: a window of its own before the game starts, with the game's art, the tabs of
// settings pages and PLAY or Quit.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ImFont;
struct ImFontAtlas;
struct SDL_Window;
struct SDL_Point;

namespace App::Launcher {

/// What tests change about a run; the program passes the defaults.
struct LauncherOptions {
    /// Each frame advances the clock by this many seconds instead of the real time between
    /// frames (so a capture sees the same frame on every run).
    std::optional<float> fixed_frame_time;
    /// Called after each presented frame with the number of frames presented so far.
    std::function<void(int)> on_frame;
    /// Called once before the first frame with the home page's line of play time and last save.
    std::function<void(const std::string&)> on_status_line;
    /// Called after each presented frame of the close fade with its time so far, in s.
    std::function<void(float)> on_closing_frame;
    /// Vertical sync off and no rest between frames (to measure what a frame costs).
    bool unpaced = false;
    /// The smoke drawn disc by disc at the window's size, not through its reduced layer (to
    /// compare the two pictures).
    bool full_size_smoke = false;
    /// Every frame drawn straight into the window, without the kept layers (to compare the
    /// two pictures).
    bool straight_layers = false;
    /// Filled with how often each kept layer (0 the backdrop's art and shades, 1 the windows
    /// and foreground) was left as it was, drawn again in part, wholly, or straight into the
    /// frame, when set.
    std::array<std::array<int, 4>, 2>* layer_redraws = nullptr;
    /// The folders the fonts are looked for in, in order.
    std::vector<std::filesystem::path> font_folders{"/usr/share/fonts/truetype/noto",
                                                    "/usr/share/fonts/truetype/dejavu"};
};

/// Shows the launcher for the game; true when the game is to start (PLAY was chosen, or the
/// launcher could not be shown), false when the player left without playing. Main thread
/// only, before the emulator starts SDL; SDL is shut down again when it returns.
bool RunLauncher(const std::filesystem::path& game_folder, const LauncherOptions& options = {});

/// The first of the named font files (in the folders, in order) that the atlas takes, at the
/// size in pixels; null when none does.
ImFont* LoadLauncherFonts(ImFontAtlas* atlas, const std::vector<std::filesystem::path>& folders,
                          const std::vector<const char*>& names, float size);

/// The launcher's scale from the display's content scale and desktop size: the layout is
/// made for 1280 x 720 and the window takes 70 to 90 percent of the desktop.
float LauncherScale(float content_scale, int desktop_width, int desktop_height);

/// The tab VANTOR_LAUNCHER_PAGE names (0 to 5; 0 when it is not a number).
int FirstTabFromText(const char* text);

} // namespace App::Launcher
