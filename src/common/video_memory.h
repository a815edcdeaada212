// The graphics cards' video memory, asked before the renderer exists (the automatic quality
// and the settings' GPU facts need it while the start-up settings are applied).
#pragma once

#include <string>
#include <utility>
#include "common/types.h"

/// The largest device-local heap of the machine's graphics cards in MB and that card's name
/// (UTF-8, at most 255 bytes). CPU (software) devices are skipped; a later device wins a tie.
/// (0, "") when there is no Vulkan or no such device. The devices are asked once a process,
/// over a Vulkan instance of the query's own; later calls return that answer. The instance is
/// kept until ReleaseVideoMemoryQuery, so the drivers it loaded stay loaded for the
/// renderer's own instance, which then does not load them a second time. Any thread.
std::pair<u64, std::string> QueryVideoMemory();

/// Destroys the query's instance (and with it the drivers' second hold), if one is kept; a
/// query still under way then keeps nothing. The renderer calls it once its own instance
/// exists; later queries still give the answer. Any thread; harmless when there is none.
void ReleaseVideoMemoryQuery();
