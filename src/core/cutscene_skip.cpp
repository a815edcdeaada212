#include "core/cutscene_skip.h"
#include <chrono>

namespace Core::CutsceneSkip {

std::atomic_bool skip_active{false};
std::atomic<float> g_time_scale{1.0f};
std::atomic<float> g_audio_fade{1.0f};
std::atomic<s32> open_movies{0};
std::atomic<s64> movies_opened{0};
std::atomic<s64> last_open_ns{0};
std::atomic<s64> last_close_ns{0};

s64 MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ResetPrompt() {
    skip_active.store(false, std::memory_order_release);
    last_open_ns.store(MonotonicNs(), std::memory_order_relaxed);
    movies_opened.fetch_add(1, std::memory_order_relaxed);
    open_movies.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace Core::CutsceneSkip
