#pragma once

// The game's render-size code as the PC settings and the upscalers change it: the search for it
// in the loaded game and the functions the memory patcher calls to write there once found.

#include <optional>
#include <vector>
#include "common/types.h"

namespace ImGui::PcSettings::RenderSize {

/// One 32-bit value of the game's render size in its code, at the game's own size (1920, 1080,
/// 3840 or 2160).
struct Site {
    u64 address = 0;
    u32 own_value = 0;
};

/// What the search found: every site of the render size, and the game's data where its
/// render-target switch lives.
struct Sites {
    std::vector<Site> sites;
    u64 game_data = 0;
};

/// Looks for the render-size code in the game's image [base, base + size). No build's code is
/// known to this program yet, so it finds nothing.
std::optional<Sites> Find(u64 base, u64 size);

/// Runs the search on the loaded game (MemoryPatcher::g_eboot_address) and publishes its results
/// to the memory patcher: with the sites found it installs the render-size functions over them;
/// without, the rows that write there stay locked, said once in the log. Once the game is
/// loaded, before its first frame (the presenter's making).
void SearchAndInstall();

/// Installs the render-size functions over found sites and marks them found (the search's
/// second half).
void Install(Sites found);

} // namespace ImGui::PcSettings::RenderSize
