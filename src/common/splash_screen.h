#pragma once

#include <atomic>

// Whether the game still wants its splash picture shown: set at start, cleared when the game
// hides its splash screen (the system service's call). The presenter reads it every frame.
namespace Common::SplashScreen {

inline std::atomic<bool>& VisibleFlag() {
    static std::atomic<bool> visible{true};
    return visible;
}
inline bool Visible() {
    return VisibleFlag().load(std::memory_order_relaxed);
}
inline void Hide() {
    VisibleFlag().store(false, std::memory_order_relaxed);
}
/// Back to the start; tests only.
inline void Reset() {
    VisibleFlag().store(true, std::memory_order_relaxed);
}

} // namespace Common::SplashScreen
