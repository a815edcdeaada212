/*
 * Checks which Vulkan commands DynamicState::Commit issues, in what order, and which dirty bits it
 * leaves set. The fixture swaps entries of the global dispatch table for fakes that append text to
 * one shared log, and the tests compare that log with an exact list. State persists between
 * commits within a test, so later expectations depend on the bits earlier commits left behind.
 */
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/vulkan/vk_command_recorder.h"

namespace Render::Vk {
namespace {

// Kept at namespace scope because the dispatch table holds plain function pointers, which cannot
// carry a capture. SetUp empties it, so one test's commands do not show up in the next.
std::vector<std::string> written;

// The face is logged as its bit mask: 1 is front, 2 is back and 3 is both in one command.
VKAPI_ATTR void VKAPI_CALL Ref(VkCommandBuffer, VkStencilFaceFlags face, u32 value) {
    written.push_back(fmt::format("reference {} {}", face, value));
}
VKAPI_ATTR void VKAPI_CALL Compare(VkCommandBuffer, VkCompareOp op) {
    written.push_back(fmt::format("compare {}", static_cast<u32>(op)));
}
VKAPI_ATTR void VKAPI_CALL Bounds(VkCommandBuffer, f32, f32) {
    written.push_back("bounds");
}
VKAPI_ATTR void VKAPI_CALL BoundsEnable(VkCommandBuffer, VkBool32) {
    written.push_back("bounds enable");
}
VKAPI_ATTR void VKAPI_CALL Viewports(VkCommandBuffer, u32 count, const VkViewport*) {
    written.push_back(fmt::format("viewports {}", count));
}
VKAPI_ATTR void VKAPI_CALL Other(VkCommandBuffer, VkBool32) {}

// Only the states under test are recorded; the rest go to no-op fakes.
class DynamicStateCommit : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy must come before the assignments below, since d refers to the global table
        // itself; TearDown puts the copy back for whatever runs next in the process.
        saved = d;
        d.vkCmdSetStencilReference = &Ref;
        d.vkCmdSetDepthCompareOp = &Compare;
        d.vkCmdSetDepthBounds = &Bounds;
        d.vkCmdSetDepthBoundsTestEnable = &BoundsEnable;
        d.vkCmdSetViewportWithCount = &Viewports;
        d.vkCmdSetScissorWithCount = [](VkCommandBuffer, u32, const VkRect2D*) {};
        d.vkCmdSetDepthTestEnable = &Other;
        d.vkCmdSetDepthWriteEnable = &Other;
        d.vkCmdSetDepthBiasEnable = &Other;
        d.vkCmdSetStencilTestEnable = &Other;
        d.vkCmdSetPrimitiveRestartEnable = &Other;
        d.vkCmdSetRasterizerDiscardEnable = &Other;
        d.vkCmdSetCullMode = [](VkCommandBuffer, VkCullModeFlags) {};
        d.vkCmdSetFrontFace = [](VkCommandBuffer, VkFrontFace) {};
        d.vkCmdSetBlendConstants = [](VkCommandBuffer, const float*) {};
        d.vkCmdSetLineWidth = [](VkCommandBuffer, float) {};
        d.vkCmdSetStencilOp = [](VkCommandBuffer, VkStencilFaceFlags, VkStencilOp, VkStencilOp,
                                 VkStencilOp, VkCompareOp) {};
        d.vkCmdSetStencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags, u32) {};
        d.vkCmdSetStencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags, u32) {};
        written.clear();
    }
    void TearDown() override { d = saved; }
    void Commit(const DynamicStateCaps& caps = {}) { state.Commit(caps, sink); }

    decltype(Dispatch())& d = Dispatch();
    // Without remove_reference_t this would be another reference to the table, and restoring from
    // it would change nothing.
    std::remove_reference_t<decltype(Dispatch())> saved;
    DynamicState state;
    CommandSink sink{};
};

TEST_F(DynamicStateCommit, ConditionsKeepStatesDirtyUntilTheyHold) {
    state.depth_compare_op = VK_COMPARE_OP_LESS;
    state.stencil_test_enable = false;
    // Equal front and back values, so that the later commit can set both faces with one command.
    state.front.reference = 7;
    state.back.reference = 7;
    Commit();
    // Depth test off: the compare op waits; stencil off: the references wait; no depth bounds
    // on this device: those bits go without a command.
    EXPECT_EQ(written, (std::vector<std::string>{"viewports 0"}));
    // A state held back keeps its bit, which is what lets a later commit send it. An unsupported
    // one loses its bit, so it is not tried again at the next commit.
    EXPECT_TRUE(state.dirty & DynamicState::DepthCompareOp);
    EXPECT_TRUE(state.dirty & DynamicState::StencilFrontReference);
    EXPECT_FALSE(state.dirty & DynamicState::DepthBoundsTestEnable);
    written.clear();
    state.depth_test_enable = true;
    state.stencil_test_enable = true;
    // The fields are written directly, so the test raises the bits itself. The compare op and
    // reference bits are not raised here: they are still set from the first commit.
    state.dirty |= DynamicState::DepthTestEnable | DynamicState::StencilTestEnable;
    Commit();
    EXPECT_EQ(written, (std::vector<std::string>{"compare 1", "reference 3 7"}));
    written.clear();
    // With 7 in front and 8 at the back one command no longer fits, so two are expected, front
    // first.
    state.back.reference = 8;
    state.dirty |= DynamicState::StencilFrontReference | DynamicState::StencilBackReference;
    Commit();
    EXPECT_EQ(written, (std::vector<std::string>{"reference 1 7", "reference 2 8"}));
    written.clear();
    // With no bit raised since the last commit, nothing may be written.
    Commit();
    EXPECT_TRUE(written.empty());
    // A new command buffer: everything again, depth bounds now that the device has them.
    state.Invalidate();
    state.depth_bounds_test_enable = true;
    Commit({true});
    EXPECT_EQ(written, (std::vector<std::string>{"viewports 0", "compare 1", "bounds enable",
                                                 "bounds", "reference 1 7",
                                                 "reference 2 8"}));
}

TEST_F(DynamicStateCommit, RecordedStatesReplayTheSameThroughTheRing) {
    CommandRecorder recorder{nullptr};
    sink.recorder = &recorder;
    state.viewport_count = 2;
    Commit();
    // The log is read after the drain, when the recorded commands must have reached the fakes.
    recorder.Drain();
    EXPECT_EQ(written, (std::vector<std::string>{"viewports 2"}));
}

} // namespace
} // namespace Render::Vk
