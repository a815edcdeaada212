// The host passes' fuzz harness over seeded random draws on the CPU device under the
// validation layer: every draw is drawn or refused without a crash, draws get as far as the
// device, and none raises a validation message (the fixture fails the test on any). The
// harness sets the enhanced effects for the process, hence a program of its own.

#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "fuzz/fuzz_host_passes.cpp"
#include "render/vulkan/vk_test_device.h"

namespace {

class HostPassRandomDeviceDraws : public Render::Vk::Test::RuntimeDevice {};

TEST_F(HostPassRandomDeviceDraws, EachIsDrawnOrRefusedWithoutAValidationMessage) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    Render::ImageViews views;
    HostPassFuzz::Device device{instance, scheduler.get(), runtime.get(), &views};
    std::mt19937_64 random{74};
    std::vector<uint8_t> input;
    constexpr u32 Draws = 2000;
    for (u32 i = 0; i < Draws; ++i) {
        // Long enough, most of them, to reach the image shapes after the 4 KiB of memory.
        input.resize(6000 + random() % 2000);
        for (uint8_t& b : input) {
            b = static_cast<uint8_t>(random());
        }
        input[0] = static_cast<uint8_t>(i); // every pass in turn
        HostPassFuzz::RunRandomDraw(input.data(), input.size(), &device);
        ASSERT_EQ(Render::Vk::ValidationMessageCount(), messages_before) << "draw " << i;
    }
    EXPECT_GT(device.drawn, 0u) << "no random draw reached the device";
    Finish();
    Render::Vk::HostPasses::ReleaseState();
}

} // namespace
