#pragma once

// How many in-game PC settings windows are open. While one is, the pad library hands the game
// a pad at rest. The settings overlay counts its windows here (never below 0); any thread.

#include "common/types.h"
#include <atomic>

namespace ImGui::PcSettings {

inline std::atomic<s32> open_count{0};

} // namespace ImGui::PcSettings
