/*
 * Holds the list of layers to draw and a queue of changes to it, with two drawing flags and the
 * pad capture count. AddLayer and RemoveLayer only append to the queue; ApplyChanges replays it
 * into the list, and AnyNeedsRedraw reads both under the same mutex. SetFramesDrawn follows the
 * core, while ApplyChanges marks that a first frame began.
 */
#include "imgui/imgui_layer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include "common/logging/log.h"
#include "imgui/imgui_state.h"

namespace ImGui::Layer {
namespace {

struct LayerQueue {
    /// Guards the change queue, and the draw list against the vertical-blank thread's walk.
    std::mutex mutex;
    std::vector<std::pair<Layer*, bool>> changes; ///< layer, add
    std::vector<Layer*> layers;                   ///< changed by ApplyChanges only
};

/// Never destroyed: game threads may open or close a dialog while the process exits.
LayerQueue& Layers() {
    static LayerQueue* const queue = new LayerQueue;
    return *queue;
}

std::atomic<bool> g_frames_drawn{false};
std::atomic<bool> g_frame_drawn{false};

} // namespace

void AddLayer(Layer* layer) {
    std::scoped_lock lock{Layers().mutex};
    Layers().changes.emplace_back(layer, true);
}

void RemoveLayer(Layer* layer) {
    std::scoped_lock lock{Layers().mutex};
    Layers().changes.emplace_back(layer, false);
}

u32 PendingChangeCount() {
    std::scoped_lock lock{Layers().mutex};
    return static_cast<u32>(Layers().changes.size());
}

std::vector<Layer*>& ApplyChanges() {
    if (!g_frame_drawn.load(std::memory_order_relaxed)) {
        g_frame_drawn.store(true, std::memory_order_release);
    }
    auto& q = Layers();
    // The lock ends on return, yet the caller may walk the list without it, because nothing but
    // this function changes the list.
    std::scoped_lock lock{q.mutex};
    // Queue order decides the result: add A, add A, remove A, add A leaves A in the list once.
    for (const auto& [layer, add] : q.changes) {
        if (add) {
            q.layers.push_back(layer);
        } else {
            std::erase(q.layers, layer);
        }
    }
    q.changes.clear();
    return q.layers;
}

bool AnyNeedsRedraw() {
    auto& q = Layers();
    // NeedsRedraw runs with this mutex held, so a layer that queued a change from it would
    // deadlock.
    std::scoped_lock lock{q.mutex};
    if (q.changes.size() >= 2) {
        return true;
    }
    return std::any_of(q.layers.begin(), q.layers.end(),
                       [](const Layer* layer) { return layer->NeedsRedraw(); });
}

bool FramesDrawn() {
    return g_frames_drawn.load(std::memory_order_acquire);
}

void SetFramesDrawn(bool drawn) {
    g_frames_drawn.store(drawn, std::memory_order_release);
    if (!drawn) {
        // Cleared as well, so that after a restart FrameDrawn stays false until ApplyChanges runs
        // again.
        g_frame_drawn.store(false, std::memory_order_release);
    }
}

bool FrameDrawn() {
    return g_frame_drawn.load(std::memory_order_acquire);
}

} // namespace ImGui::Layer

namespace ImGui::Core {

void AcquireGamepadInputCapture() {
    gamepad_capture_count.fetch_add(1, std::memory_order_acq_rel);
}

void ReleaseGamepadInputCapture() {
    s32 count = gamepad_capture_count.load(std::memory_order_acquire);
    while (count > 0) {
        // A failed exchange reloads count. When two threads release a count of 1, one stores 0;
        // the other then reads 0, leaves the loop and logs.
        if (gamepad_capture_count.compare_exchange_weak(count, count - 1,
                                                        std::memory_order_acq_rel)) {
            return;
        }
    }
    LOG_WARNING(ImGui, "ReleaseGamepadInputCapture called with no active capture");
}

} // namespace ImGui::Core
