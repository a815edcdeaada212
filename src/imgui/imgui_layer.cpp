#include "imgui/imgui_layer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace ImGui::Layer {
namespace {

struct LayerQueue {
    std::mutex mutex;
    std::vector<std::pair<Layer*, bool>> changes; ///< layer, add
    std::vector<Layer*> layers;                   ///< present thread only
};

/// Never destroyed: game threads may open or close a dialog while the process exits.
LayerQueue& Layers() {
    static LayerQueue* const queue = new LayerQueue;
    return *queue;
}

std::atomic<bool> g_frames_drawn{false};

} // namespace

void AddLayer(Layer* layer) {
    std::scoped_lock lock{Layers().mutex};
    Layers().changes.emplace_back(layer, true);
}

void RemoveLayer(Layer* layer) {
    std::scoped_lock lock{Layers().mutex};
    Layers().changes.emplace_back(layer, false);
}

std::vector<Layer*>& ApplyChanges() {
    auto& q = Layers();
    std::scoped_lock lock{q.mutex};
    for (const auto& [layer, add] : q.changes) {
        auto it = std::find(q.layers.begin(), q.layers.end(), layer);
        if (add && it == q.layers.end()) {
            q.layers.push_back(layer);
        } else if (!add && it != q.layers.end()) {
            q.layers.erase(it);
        }
    }
    q.changes.clear();
    return q.layers;
}

bool FramesDrawn() {
    return g_frames_drawn.load(std::memory_order_acquire);
}

void SetFramesDrawn(bool drawn) {
    g_frames_drawn.store(drawn, std::memory_order_release);
}

} // namespace ImGui::Layer
