// The machine the start-up settings ask in the program: this host's processors, the primary
// display's refresh rate, the graphics card (and whether the Vulkan devices are software ones)
// and the automatic quality's governor.
#include "app/app_settings.h"

#include <SDL.h>
#include <algorithm>
#include <thread>
#include "common/auto_quality.h"

namespace App {

namespace {

/// The desktop mode of the first display, read with SDL's video started only for the
/// question (the game window starts it afresh later). 0 when it cannot be read.
u32 DesktopRefreshRate() {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return 0;
    }
    SDL_DisplayMode mode{};
    const int rate = SDL_GetDesktopDisplayMode(0, &mode) == 0 ? mode.refresh_rate : 0;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return rate > 0 ? static_cast<u32>(rate) : 0;
}

} // namespace

StartupMachine RealStartupMachine() {
    StartupMachine machine;
    machine.logical_processors = [] { return std::max(1u, std::thread::hardware_concurrency()); };
    machine.video_memory = [] { return QueryVideoMemory(); };
    machine.decide_quality = [] {
        const auto& decision = AutoQuality::Decide();
        return AutoQualityChoice{decision.record.level, decision.reason};
    };
    machine.begin_quality_session = [] { AutoQuality::BeginSession(AutoQuality::Decide()); };
    machine.monitor_refresh = DesktopRefreshRate;
    machine.software_device = [] { return OnlySoftwareDevices(); };
    return machine;
}

} // namespace App
