// The state of one run of the launcher window and the opacities it draws with.
#pragma once

#include <SDL.h>
#include <algorithm>
#include <filesystem>
#include <imgui.h>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "app/app_settings.h"
#include "app/launcher/launcher_draw.h"
#include "app/launcher/launcher_pages.h"

namespace App::Launcher {

inline constexpr float ReferenceWidth = 1280.0f;
inline constexpr float ReferenceHeight = 720.0f;
inline constexpr float IntroTime = 0.55f;
inline constexpr float PageFadeTime = 0.28f;
inline constexpr float CloseTime = 0.28f;
inline constexpr float FrameTimeCap = 0.05f;
inline constexpr unsigned ParticleSeed = 1234;
inline constexpr int TabCount = 6;

struct LauncherContext {
    std::filesystem::path gameFolder;
    float scale = 1.0f;
    int desktopWidth = 1920;
    int desktopHeight = 1080;
    int refreshHz = 0;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* art = nullptr;
    int artWidth = 0;
    int artHeight = 0;
    /// The smoke's layer (a reduced copy of the window's size), made at the first frame.
    SDL_Texture* smokeLayer = nullptr;
    int smokeLayerWidth = 0;
    int smokeLayerHeight = 0;
    /// The list the backdrop's art and shades go to (the background list when null).
    ImDrawList* backdropList = nullptr;
    /// The smoke is drawn disc by disc at the window's size instead (to compare the looks).
    bool fullSizeSmoke = false;
    ImFont* regularFont = nullptr;
    ImFont* boldFont = nullptr;
    ImFont* displayFont = nullptr;
    std::vector<std::string> lines;
    /// settings.ini exists but could not be read: it is never written back.
    bool linesUnreadable = false;
    std::vector<LauncherPage> pages;
    GpuInfo gpu;
    std::string gpuDisplayName;
    bool dlssFiles = false;
    bool rtxCard = false;
    bool dlssUsable = false;
    bool reflexFiles = false;
    bool fsr3Available = false;
    int frameGenCount = 0;
    std::set<std::pair<int, int>> windowSizes;
    std::string titleId;
    std::string sizeText;
    bool showAtStart = true;
    std::string playText;
    std::string saveText;
    int currentTab = 0;
    int shownTab = 0;
    float pageFade = 1.0f;
    bool closing = false;
    float closeTime = 0.0f;
    bool quit = false;
    float playHover = 0.0f;
    ImVec2 parallax{0, 0};
    std::vector<Ember> embers;
    std::vector<SmokePuff> smoke;
    std::mt19937 rng{ParticleSeed};
    bool firstFrame = true;
    bool tabWithShift = false; ///< Shift was down with the last Tab pressed
    float t = 0.0f;  ///< seconds since the frame loop began
    float dt = 0.0f; ///< the frame's time, capped
};

inline float EaseOut(float x) {
    const float r = 1.0f - std::clamp(x, 0.0f, 1.0f);
    return 1.0f - r * r * r;
}
inline float WindowOpacity(const LauncherContext& ctx) {
    return EaseOut(ctx.t / IntroTime);
}
inline float PageEase(const LauncherContext& ctx) {
    return EaseOut(ctx.pageFade);
}
inline float ContentOpacity(const LauncherContext& ctx) {
    return PageEase(ctx) * WindowOpacity(ctx);
}

/// Draws the backdrop (art, shades, smoke and embers) on the background draw list.
void DrawBackdrop(LauncherContext& ctx);
/// The window buttons, the title block and the tab bar, inside the main window.
void DrawHeader(LauncherContext& ctx);
/// The home page (tab 0), inside the content child.
void DrawHomePage(LauncherContext& ctx);
/// The settings page of tab 1 to 5, inside the content child.
void DrawSettingsPage(LauncherContext& ctx, int tab);

} // namespace App::Launcher
