// The layer queue as the frame start applies it, the vertical-blank thread's redraw question
// and the gamepad capture count.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "imgui/imgui_layer.h"
#include "imgui/imgui_state.h"
#include "support/log_capture.h"

namespace {

using ImGui::Layer::Layer;

struct Named final : Layer {
    explicit Named(char n) : name{n} {}
    void Draw() override {}
    bool NeedsRedraw() const override { return redraw; }
    char name;
    bool redraw = false;
};

// The draw list as letters, after the queued changes are applied.
std::string Apply() {
    std::string out;
    for (const Layer* layer : ImGui::Layer::ApplyChanges()) {
        // The downcast is unchecked, so it holds only while each layer in the draw list is a
        // Named.
        out += static_cast<const Named*>(layer)->name;
    }
    return out;
}

class LayerQueueTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // The layer queue is global and outlives the fixture. Removing a layer that was never added
    // does nothing, so all three can be removed blindly. The Apply() afterwards makes the removals
    // take effect; without it the list could keep pointers to destroyed members.
    void Clear() {
        for (Named* layer : {&a, &b, &c}) {
            ImGui::Layer::RemoveLayer(layer);
        }
        Apply();
    }
    Named a{'a'}, b{'b'}, c{'c'};
};

TEST_F(LayerQueueTest, ChangesApplyInOrderAtTheNextFrame) {
    struct Step {
        const char* what;
        std::vector<std::pair<Named*, bool>> changes; // layer, add
        const char* drawn;
    };
    // Each step starts from the list the one before it left: "ab" gains a second a, then removing
    // a once takes both and leaves "b".
    const std::vector<Step> steps = {
        {"added in order", {{&a, true}, {&b, true}}, "ab"},
        {"added twice draws twice", {{&a, true}}, "aba"},
        {"one removal takes every entry", {{&a, false}}, "b"},
        {"never added: nothing", {{&c, false}}, "b"},
        {"remove then add keeps it", {{&c, false}, {&c, true}}, "bc"},
        {"add then remove drops it", {{&a, true}, {&a, false}}, "bc"},
    };
    for (const auto& step : steps) {
        for (const auto& [layer, add] : step.changes) {
            add ? ImGui::Layer::AddLayer(layer) : ImGui::Layer::RemoveLayer(layer);
        }
        // Calls are counted, not their net effect: remove then add of c counts as two until
        // Apply() empties the queue.
        EXPECT_EQ(ImGui::Layer::PendingChangeCount(), step.changes.size()) << step.what;
        EXPECT_EQ(Apply(), step.drawn) << step.what;
        EXPECT_EQ(ImGui::Layer::PendingChangeCount(), 0u) << step.what;
    }
}

TEST_F(LayerQueueTest, RedrawIsWantedByADrawnLayerOrTwoPendingChanges) {
    ImGui::Layer::AddLayer(&a);
    EXPECT_FALSE(ImGui::Layer::AnyNeedsRedraw()) << "one change pending, nothing drawn";
    ImGui::Layer::AddLayer(&b);
    EXPECT_TRUE(ImGui::Layer::AnyNeedsRedraw()) << "two changes pending";
    Apply();
    EXPECT_FALSE(ImGui::Layer::AnyNeedsRedraw());
    b.redraw = true;
    EXPECT_TRUE(ImGui::Layer::AnyNeedsRedraw());
    // A layer that wants frames but is only queued is not asked.
    b.redraw = false;
    c.redraw = true;
    ImGui::Layer::AddLayer(&c);
    // Only one change is pending here, below the two that would ask for a redraw by themselves.
    EXPECT_FALSE(ImGui::Layer::AnyNeedsRedraw());
}

TEST(GamepadCapture, CountsAndNeverGoesBelowZero) {
    ::Test::LogCapture log;
    auto& count = ImGui::Core::gamepad_capture_count;
    count = 0;
    ImGui::Core::AcquireGamepadInputCapture();
    ImGui::Core::AcquireGamepadInputCapture();
    ImGui::Core::ReleaseGamepadInputCapture();
    EXPECT_EQ(count.load(), 1);
    ImGui::Core::ReleaseGamepadInputCapture();
    // Two releases match the two acquires, 2 to 1 to 0, without a message. The third finds 0,
    // leaves it there and logs once.
    EXPECT_FALSE(log.Contains("no active capture"));
    ImGui::Core::ReleaseGamepadInputCapture();
    EXPECT_EQ(count.load(), 0);
    EXPECT_EQ(log.Count("ReleaseGamepadInputCapture called with no active capture"), 1u);
}

} // namespace
