// The mouse-aim camera hook: the cave run on the host CPU over the game's real site bytes, its
// registers as decoded, and the host side's motion, tick and switches with an injected clock.

#include "hook_fixture.h"
#include "support/cave_check.h"
#include "support/hook_harness.h"
#include "support/test_env.h"
#include <bit>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace Test {
namespace {

constexpr u64 Site = 0x14EBCE;
constexpr u64 AfterExpected = 0x14EBE0;
constexpr u64 FollowByte = 0xE16C40;
constexpr u64 ReverseX = 0xEFB3CD;
constexpr s64 Ms = 1'000'000;

u64 PackStep(float pan, float tilt) {
    return u64{std::bit_cast<u32>(pan)} | (u64{std::bit_cast<u32>(tilt)} << 32);
}

class MouseAimTest : public HookTest {
protected:
    void Install(std::optional<std::string> clamp = std::nullopt) {
        ScopedEnv clamp_env("VANTOR_MOUSE_AIM_CLAMP", clamp);
        Common::ClearEnvSwitchCache();
        image.Place(MouseAimCode());
        image.PlaceJump(AfterExpected, harness.Exit());
        Core::MouseAim::InstallCameraHook(image.Base(), image.Size());
        ASSERT_TRUE(Core::MouseAim::IsInstalled());
        mailbox = Core::MouseAim::Detail::mailbox.load();
    }

    u64 Pending() const { return *reinterpret_cast<u64*>(mailbox); }
    float PendingPan() const { return std::bit_cast<float>(static_cast<u32>(Pending())); }
    float PendingTilt() const { return std::bit_cast<float>(static_cast<u32>(Pending() >> 32)); }
    u32 RunCount() const { return *reinterpret_cast<u32*>(mailbox + 16); }

    // The camera store with the tilt limits of the two objects (lowest, highest each).
    CpuState RunCamera(float pan, float tilt, float a_low, float a_high, float b_low,
                       float b_high) {
        const float a[2] = {a_low, a_high};
        const float b[2] = {b_low, b_high};
        std::memcpy(limits_a + 0x1C0, a, sizeof(a));
        std::memcpy(limits_b + 0x1C0, b, sizeof(b));
        CpuState in;
        in.gpr[CpuState::R13] = reinterpret_cast<uintptr_t>(camera);
        in.gpr[CpuState::R12] = reinterpret_cast<uintptr_t>(limits_a);
        in.gpr[CpuState::Rbx] = 0x1234;
        const auto slot = reinterpret_cast<uintptr_t>(limits_b);
        std::memcpy(harness.DefaultRsp() + 0x50, &slot, sizeof(slot));
        in.SetFloats(0, pan, tilt, -0.0f, 7.0f);
        in.SetFloats(1, 1, 2, 3, 4);
        return harness.Run(image.At(Site), in);
    }

    float StoredTilt() const {
        float tilt;
        std::memcpy(&tilt, camera + 0x330 + 4, sizeof(tilt));
        return tilt;
    }

    SyntheticImage image;
    HookHarness harness;
    u8* mailbox = nullptr;
    alignas(16) u8 camera[0x400] = {};
    alignas(16) u8 limits_a[0x200] = {};
    alignas(16) u8 limits_b[0x200] = {};
};

TEST_F(MouseAimTest, TheCaveAddsThePendingStepAndClampsTheTilt) {
    struct Case {
        const char* name;
        float tilt, step, want;
    };
    // Limits: a = (-1, 1), b = (-0.8, 0.9): together -0.8 to 0.9.
    const Case cases[] = {
        {"inside", 0.0f, 0.5f, 0.5f},
        {"up to the highest", 0.5f, 0.6f, 0.9f},
        {"down to the lowest", 0.0f, -1.0f, -0.8f},
        {"beyond stays", 1.2f, 0.1f, 1.2f},
        {"beyond may come back", 1.2f, -0.1f, 1.1f},
        {"below stays", -1.0f, -0.1f, -1.0f},
    };
    Install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *reinterpret_cast<u64*>(mailbox) = PackStep(0.25f, c.step);
        const CpuState out = RunCamera(1.0f, c.tilt, -1.0f, 1.0f, -0.8f, 0.9f);
        EXPECT_EQ(Pending(), 0u);
        EXPECT_FLOAT_EQ(out.Float(0, 0), 1.25f);
        EXPECT_FLOAT_EQ(out.Float(0, 1), c.want);
        EXPECT_FLOAT_EQ(StoredTilt(), c.want);
        // Lanes 2 and 3 exactly as they were (a negative zero stays negative).
        EXPECT_EQ(out.xmm[0][2], std::bit_cast<u32>(-0.0f));
        EXPECT_FLOAT_EQ(out.Float(0, 3), 7.0f);
        // The game's next instruction ran too, and registers the cave may not touch kept.
        EXPECT_EQ(0, std::memcmp(camera + 0x340, out.xmm[1].data(), 16));
        EXPECT_EQ(out.gpr[CpuState::Rbx], 0x1234u);
        float angles[2];
        std::memcpy(angles, mailbox + 8, sizeof(angles));
        EXPECT_FLOAT_EQ(angles[1], c.want);
    }
    EXPECT_EQ(RunCount(), std::size(cases));
}

TEST_F(MouseAimTest, WithoutAStepOrWithTheClampOffTheTiltIsTheGamesPlusTheStep) {
    Install("0");
    const CpuState idle = RunCamera(0.5f, 0.4f, -1, 1, -1, 1);
    EXPECT_FLOAT_EQ(idle.Float(0, 0), 0.5f);
    EXPECT_FLOAT_EQ(idle.Float(0, 1), 0.4f);
    EXPECT_EQ(RunCount(), 1u);
    *reinterpret_cast<u64*>(mailbox) = PackStep(0.0f, 0.7f);
    const CpuState out = RunCamera(0.5f, 0.4f, -0.1f, 0.1f, -0.1f, 0.1f);
    EXPECT_FLOAT_EQ(out.Float(0, 1), 1.1f);
}

TEST_F(MouseAimTest, TheCaveWritesOnlyItsRegistersAndReturnsBehindTheStore) {
    for (const bool clamp : {true, false}) {
        SCOPED_TRACE(clamp ? "clamp" : "no clamp");
        u8* const piece = Core::GameHooks::TakeTrampoline(image.At(Site), 256);
        ASSERT_NE(piece, nullptr);
        Core::MouseAim::CameraCave cave(piece + 64, 192, piece, clamp, image.At(0x14EBD7));
        const CaveFacts facts = DecodeCave(piece + 64, cave.getSize());
        EXPECT_TRUE(facts.decoded);
        EXPECT_TRUE(facts.balanced);
        EXPECT_FALSE(facts.calls);
        EXPECT_TRUE(
            facts.WrittenOutside({"rax", "r11", "xmm0", "xmm2", "xmm3", "xmm4", "xmm5", "flags"})
                .empty());
        EXPECT_EQ(facts.exits,
                  std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(image.At(0x14EBD7))});
        EXPECT_TRUE(facts.Lists("vmovups [r13+0x330], xmm0"));
    }
}

class MouseAimHostTest : public MouseAimTest {
protected:
    /// Makes the camera live: the cave ran since the last tick.
    void CameraRuns(s64 now) {
        ++*reinterpret_cast<u32*>(mailbox + 16);
        Core::MouseAim::TickAt(now);
    }
};

TEST_F(MouseAimHostTest, MotionCountsOnlyWhileTheCameraRunsAndAStaleStepIsCleared) {
    Install();
    Core::MouseAim::AddMouseDeltaAt(10, 0, 1000 * Ms);
    EXPECT_EQ(Pending(), 0u) << "idle camera";
    CameraRuns(1000 * Ms);
    EXPECT_TRUE(log.Contains("Mouse aim: the camera hook runs"));
    Core::MouseAim::AddMouseDeltaAt(10, 0, 1001 * Ms);
    EXPECT_NE(Pending(), 0u);
    Core::MouseAim::TickAt(1000 * Ms + 250'000'000);
    EXPECT_NE(Pending(), 0u) << "still live at 250 ms";
    Core::MouseAim::TickAt(1000 * Ms + 250'000'001);
    EXPECT_EQ(Pending(), 0u);
    Core::MouseAim::AddMouseDeltaAt(10, 0, 1300 * Ms);
    EXPECT_EQ(Pending(), 0u) << "idle again";
}

TEST_F(MouseAimHostTest, StepsAreClampedAndZeroMotionOrDisabledChangesNothing) {
    Install();
    CameraRuns(1000 * Ms);
    Core::MouseAim::AddMouseDeltaAt(0, 0, 1001 * Ms);
    EXPECT_EQ(Pending(), 0u);
    Core::MouseAim::AddMouseDeltaAt(100000, 100000, 1001 * Ms);
    EXPECT_FLOAT_EQ(PendingPan(), -0.75f);
    EXPECT_FLOAT_EQ(PendingTilt(), 0.75f);
    Core::MouseAim::SetEnabled(false);
    EXPECT_EQ(Pending(), 0u);
    Core::MouseAim::AddMouseDeltaAt(10, 10, 1002 * Ms);
    EXPECT_EQ(Pending(), 0u);
}

TEST_F(MouseAimHostTest, SwitchesSetSensitivityAndSigns) {
    struct Case {
        const char* name;
        std::optional<std::string> sens, flip;
        bool reverse_x;
        float want_pan, want_tilt; // for one pixel right and one down
    };
    const float k = 0.017453292f / 100.0f;
    const Case cases[] = {
        {"defaults", std::nullopt, std::nullopt, false, -5.12f * k, 5.12f * k},
        {"zero keeps 5.12", "0", std::nullopt, false, -5.12f * k, 5.12f * k},
        {"1000 gives 100", "1000", std::nullopt, false, -100.0f * k, 100.0f * k},
        {"0.1 gives 0.5", "0.1", std::nullopt, false, -0.5f * k, 0.5f * k},
        {"flip xy", std::nullopt, "xy", false, 5.12f * k, -5.12f * k},
        {"game's reversal", std::nullopt, std::nullopt, true, 5.12f * k, 5.12f * k},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAllHooks();
        SyntheticImage fresh;
        ScopedEnv sens("VANTOR_MOUSE_AIM_SENS", c.sens);
        ScopedEnv flip("VANTOR_MOUSE_AIM_FLIP", c.flip);
        Common::ClearEnvSwitchCache();
        fresh.Place(MouseAimCode());
        *fresh.At(ReverseX) = c.reverse_x ? 1 : 0;
        Core::MouseAim::InstallCameraHook(fresh.Base(), fresh.Size());
        ASSERT_TRUE(Core::MouseAim::IsInstalled());
        mailbox = Core::MouseAim::Detail::mailbox.load();
        CameraRuns(1000 * Ms);
        Core::MouseAim::AddMouseDeltaAt(1, 1, 1001 * Ms);
        EXPECT_NEAR(PendingPan(), c.want_pan, 1e-7);
        EXPECT_NEAR(PendingTilt(), c.want_tilt, 1e-7);
    }
}

TEST_F(MouseAimHostTest, TheFollowByteIsHeldWhileTheMouseMovesUnlessTheHoldIsZero) {
    {
        Install();
        CameraRuns(1000 * Ms);
        Core::MouseAim::AddMouseDeltaAt(1, 0, 1001 * Ms);
        CameraRuns(1033 * Ms);
        EXPECT_EQ(*image.At(FollowByte), 1);
        CameraRuns(1001 * Ms + 4999 * Ms);
        EXPECT_EQ(*image.At(FollowByte), 1);
        CameraRuns(1001 * Ms + 5000 * Ms);
        EXPECT_EQ(*image.At(FollowByte), 0);
    }
    ResetAllHooks();
    SyntheticImage fresh;
    ScopedEnv hold("VANTOR_MOUSE_AIM_FOLLOW_HOLD", "0");
    Common::ClearEnvSwitchCache();
    fresh.Place(MouseAimCode());
    *fresh.At(FollowByte) = 7;
    Core::MouseAim::InstallCameraHook(fresh.Base(), fresh.Size());
    mailbox = Core::MouseAim::Detail::mailbox.load();
    CameraRuns(1000 * Ms);
    Core::MouseAim::AddMouseDeltaAt(1, 0, 1001 * Ms);
    CameraRuns(1033 * Ms);
    EXPECT_EQ(*fresh.At(FollowByte), 7);
}

TEST_F(MouseAimTest, AnImageOfExactlyTheLastOffsetIsRefused) {
    image.Place(MouseAimCode());
    Core::MouseAim::InstallCameraHook(image.Base(), 0xEFB3CE);
    EXPECT_FALSE(Core::MouseAim::IsInstalled());
    EXPECT_TRUE(log.Contains("Mouse aim: the eboot is smaller than expected (0xefb3ce) - off"));
}

} // namespace
} // namespace Test
