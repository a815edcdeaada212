#include "render/texture_cache/texture_quality.h"

#include <atomic>
#include <chrono>
#include "common/env_switch.h"
#include "render/presenter_requests.h"

namespace Render {

namespace {

constexpr s32 None = -1;
std::atomic<s32> applied_quality{None};
/// The environment's quality, read at the first ask and kept: the sampler misses and texture
/// decodes ask on several threads at once, and each read was two lookups in the switch table
/// under its one mutex.
std::atomic<s32> setting_quality{None};

// The collection's own record of the request it saw last and when.
struct PendingRequest {
    s32 seen = None;
    u64 since_ns = 0;
};
PendingRequest pending;

bool IsLevel(s32 value) {
    return value >= 0 && value <= 3;
}

u8 ReadTextureQualitySetting() {
    const auto text = Common::GetEnvSwitch("VANTOR_TEXTURE_QUALITY").value_or("");
    if (!text.empty()) {
        return text == "low" ? 0 : text == "medium" ? 1 : text == "epic" ? 3 : 2;
    }
    const auto low = Common::GetEnvSwitch("VANTOR_LOW_TEXTURES");
    if (low) {
        return !low->empty() && (*low)[0] == '1' ? 1 : 2;
    }
    return 2;
}

} // namespace

u8 TextureQualitySetting() {
    const s32 kept = setting_quality.load(std::memory_order_relaxed);
    if (IsLevel(kept)) [[likely]] {
        return static_cast<u8>(kept);
    }
    // The switches are set before the first thread that asks starts: every reader reads the same.
    const u8 read = ReadTextureQualitySetting();
    setting_quality.store(read, std::memory_order_relaxed);
    return read;
}

u8 CurrentTextureQuality() {
    const s32 applied = applied_quality.load(std::memory_order_acquire);
    return IsLevel(applied) ? static_cast<u8>(applied) : TextureQualitySetting();
}

bool ApplyRequestedTextureQuality(u64 now_ns) {
    const s32 request = GetPresenterRequests().texture_quality.load(std::memory_order_relaxed);
    if (!IsLevel(request) || request == CurrentTextureQuality()) {
        return false;
    }
    if (request != pending.seen) {
        pending = {request, now_ns};
    }
    if (now_ns - pending.since_ns <= 599'999'999) {
        return false;
    }
    pending = {};
    applied_quality.store(request, std::memory_order_release);
    return true;
}

bool ApplyRequestedTextureQuality() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return ApplyRequestedTextureQuality(
        static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

void ResetTextureQualityForTest() {
    applied_quality.store(None);
    setting_quality.store(None);
    pending = {};
}

} // namespace Render
