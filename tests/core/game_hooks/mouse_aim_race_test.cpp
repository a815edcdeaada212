// Mouse motion added on one thread while the camera cave takes it on another: every step is
// applied once, none lost or doubled (also run under ThreadSanitizer).

#include "hook_fixture.h"
#include "support/hook_harness.h"
#include <atomic>
#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace Test {
namespace {

TEST(MouseAimRaceTest, StepsAddedWhileTheCaveRunsAreAllApplied) {
    ResetAllHooks();
    {
        SyntheticImage image;
        image.Place(MouseAimCode());
        HookHarness harness;
        image.PlaceJump(0x14EBE0, harness.Exit());
        Core::MouseAim::InstallCameraHook(image.Base(), image.Size());
        ASSERT_TRUE(Core::MouseAim::IsInstalled());
        u8* const mailbox = Core::MouseAim::Detail::mailbox.load();
        ++*reinterpret_cast<u32*>(mailbox + 16);
        Core::MouseAim::TickAt(1'000'000'000);

        alignas(16) u8 camera[0x400] = {};
        constexpr int Steps = 500;
        std::atomic<bool> done{false};
        std::thread mouse([&] {
            for (int i = 0; i < Steps; ++i) {
                Core::MouseAim::AddMouseDeltaAt(1.0f, 0.0f, 1'000'000'000);
                Core::MouseAim::TickAt(1'000'000'000);
            }
            done.store(true);
        });
        CpuState state;
        state.gpr[CpuState::R13] = reinterpret_cast<uintptr_t>(camera);
        state.SetFloats(0, 0, 0, 0, 0);
        // Each frame starts from the angles the last one stored.
        auto run_once = [&] { state.xmm[0] = harness.Run(image.At(0x14EBCE), state).xmm[0]; };
        {
            // The clamp reads [rsp+0x50] and r12: both objects allow any tilt.
            alignas(16) static u8 limits[0x200] = {};
            const float wide[2] = {-10.0f, 10.0f};
            std::memcpy(limits + 0x1C0, wide, sizeof(wide));
            state.gpr[CpuState::R12] = reinterpret_cast<uintptr_t>(limits);
            const auto slot = reinterpret_cast<uintptr_t>(limits);
            std::memcpy(harness.DefaultRsp() + 0x50, &slot, sizeof(slot));
        }
        while (!done.load()) {
            run_once();
        }
        mouse.join();
        run_once();
        const float k = 5.12f * 0.017453292f / 100.0f;
        EXPECT_NEAR(state.Float(0, 0), -k * Steps, 1e-4);
    }
    ResetAllHooks();
}

} // namespace
} // namespace Test
