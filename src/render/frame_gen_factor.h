#pragma once

#include <atomic>

namespace Render::Vk {

/// Frames shown per rendered game frame: 1 without frame generation; the upscalers' frame
/// generation sets it (2 for one generated frame per rendered one). Read by the FPS panel.
inline std::atomic<int> FrameGenFactor{1};

} // namespace Render::Vk
