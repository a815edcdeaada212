// What the window, its hotkeys and the test script ask of the presenter: pending screenshots,
// the screenshot burst, the texture quality and the upscaler's switches. Written with atomic
// stores and increments from any thread; the presenter reads them at its next frame.
#pragma once

#include <atomic>
#include "common/types.h"

namespace Render {

struct PresenterRequests {
    std::atomic<u32> screenshots{0};
    std::atomic<u32> screenshots_with_overlays{0};
    std::atomic<s32> burst_countdown{0};
    /// 0 low, 1 medium, 2 high, 3 epic; -1 none asked (the environment's quality holds).
    std::atomic<s32> texture_quality{-1};
    std::atomic<s32> upscaler_jitter{0};
    std::atomic<char> upscaler_preset{0};
    std::atomic<float> upscaler_sharpness{0.0f};
    std::atomic<bool> upscaler_pre_aa{false};
    std::atomic<s32> upscaler_dump{0};
};

/// The process-wide requests.
inline PresenterRequests& GetPresenterRequests() {
    static PresenterRequests requests;
    return requests;
}

} // namespace Render
