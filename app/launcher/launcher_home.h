// The home page's four summary cards, as texts.
#pragma once

#include <array>
#include <string>

namespace App::Launcher {

struct LauncherContext;

struct LauncherCard {
    std::string title;
    std::string value;
    std::string sub;
};

/// GRAPHICS CARD, UPSCALING, FRAME GEN and DISPLAY, from the start-up facts and the settings
/// lines as they stand.
std::array<LauncherCard, 4> HomeCards(const LauncherContext& ctx);

} // namespace App::Launcher
