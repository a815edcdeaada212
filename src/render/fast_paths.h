#pragma once

// The renderer's fast-path switch: the rasterizer, pipeline cache and texture cache take their
// fast paths only while it is on. The input's hotkey flips it; any thread reads it.

#include <atomic>

namespace Render {

inline std::atomic<bool> fast_paths_enabled{true};

} // namespace Render
