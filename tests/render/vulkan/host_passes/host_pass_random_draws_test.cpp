// The host passes' fuzz harness over seeded random draws, in the test suite (and so in the
// sanitizer builds): every run function answers false without a device, with no crash.

#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "fuzz/fuzz_host_passes.cpp"

namespace {

TEST(HostPassRandomDraws, EveryPassRefusesWithoutADeviceAndNeverCrashes) {
    std::mt19937_64 random{50};
    std::vector<uint8_t> input;
    for (u32 i = 0; i < 20000; ++i) {
        input.resize(random() % 6000);
        for (uint8_t& b : input) {
            b = static_cast<uint8_t>(random());
        }
        // Every pass in turn, so that each sees as many draws.
        if (!input.empty()) {
            input[0] = static_cast<uint8_t>(i);
        }
        ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
    }
    Render::Vk::HostPasses::ReleaseState();
}

} // namespace
