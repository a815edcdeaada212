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

/// The line under the cards: the play-time and last-save texts, a middle dot between them when
/// both are known; empty when neither is.
std::string StatusLine(const LauncherContext& ctx);

} // namespace App::Launcher
