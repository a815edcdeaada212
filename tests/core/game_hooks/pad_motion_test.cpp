// The pad-motion counters: each getter's cave run over the game's bytes, and the tick's motion
// time and report with an injected clock.

#include "hook_fixture.h"
#include "support/cave_check.h"
#include "support/hook_harness.h"
#include <gtest/gtest.h>

namespace Test {
namespace {

// Runs each getter's hooked entry in a synthetic image and checks the effects through the
// counters, the motion time and the log. A getter's position in this table is also its counter's
// index and its place in the report line, so reordering the entries breaks the tests. Time comes
// only from the values passed to TickAt, so no test waits.
constexpr u64 Getters[] = {0x24DEE0, 0x24DF00, 0x24E020, 0x24E040, 0x24E060, 0x24E080, 0x24E0A0};
constexpr s64 Ms = 1'000'000;

class PadMotionTest : public HookTest {
protected:
    void Install() {
        image.Place(Core::PadMotion::HookCode());
        for (const u64 getter : Getters) {
            // The two instructions the cave repeats, the load from +0x28 and the test, take 4 + 3
            // = 7 bytes. An exit placed right behind them ends the run before any more of the
            // getter is needed.
            image.PlaceJump(getter + 7, harness.Exit());
        }
        Core::PadMotion::Install(image.Base(), image.Size());
        ASSERT_TRUE(Core::PadMotion::IsInstalled());
    }

    /// Calls getter i with an object whose pointer at +0x28 is the given value.
    CpuState Call(u32 i, u64 inner) {
        *reinterpret_cast<u64*>(object + 0x28) = inner;
        CpuState in;
        in.gpr[CpuState::Rdi] = reinterpret_cast<uintptr_t>(object);
        // A marker in a register the cave must not touch; the first test expects 0x77 back.
        in.gpr[CpuState::Rcx] = 0x77;
        return harness.Run(image.At(Getters[i]), in);
    }

    SyntheticImage image;
    HookHarness harness;
    alignas(8) u8 object[0x40] = {};
};

TEST_F(PadMotionTest, EachGetterCountsItsCallsAndStillRunsItsFirstInstructions) {
    Install();
    const CpuState found = Call(3, 0xABC0);
    EXPECT_EQ(found.gpr[CpuState::Rdi], 0xABC0u);
    EXPECT_EQ(found.rflags & 0x40, 0u) << "ZF as test rdi, rdi leaves it";
    EXPECT_EQ(found.gpr[CpuState::Rcx], 0x77u);
    const CpuState null = Call(3, 0);
    EXPECT_NE(null.rflags & 0x40, 0u);
    Call(6, 1);
    const u32* counters = reinterpret_cast<const u32*>(image.Space());
    EXPECT_EQ(counters[3], 2u);
    EXPECT_EQ(counters[6], 1u);
    EXPECT_EQ(counters[0], 0u);
}

TEST_F(PadMotionTest, TheCaveWritesRaxRdiAndFlagsAndReturnsBehindTheTest) {
    u8* const piece = Core::GameHooks::TakeTrampoline(image.At(Getters[0]), 64);
    u32 counter = 0;
    // Built directly, without Install, so that the decoded bytes are the cave's alone.
    Core::PadMotion::CountCave cave(piece, 64, &counter, image.At(Getters[0] + 7));
    const CaveFacts facts = DecodeCave(piece, cave.getSize());
    EXPECT_TRUE(facts.balanced);
    EXPECT_TRUE(facts.WrittenOutside({"rax", "rdi", "flags"}).empty());
    EXPECT_EQ(facts.exits,
              std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(image.At(Getters[0] + 7))});
    EXPECT_TRUE(facts.Lists("mov rdi, [rdi+0x28]"));
    EXPECT_TRUE(facts.Lists("test rdi, rdi"));
}

TEST_F(PadMotionTest, OnlyTheMotionGettersSetTheMotionTime) {
    Install();
    Core::PadMotion::TickAt(100 * Ms);
    Call(0, 1);
    Call(1, 1);
    Core::PadMotion::TickAt(108 * Ms);
    EXPECT_EQ(Core::PadMotion::MotionTimeNs(), 0) << "roll and pitch are not motion";
    Call(2, 1);
    Core::PadMotion::TickAt(116 * Ms);
    // The time is that of the tick that notices the call, not of the call itself. The next tick
    // sees no new call and leaves it at 116 ms.
    EXPECT_EQ(Core::PadMotion::MotionTimeNs(), 116 * Ms);
    Core::PadMotion::TickAt(124 * Ms);
    EXPECT_EQ(Core::PadMotion::MotionTimeNs(), 116 * Ms);
}

TEST_F(PadMotionTest, TheReportComesAfterASecondAndOnlyWhenTheSetChanges) {
    Install();
    Core::PadMotion::TickAt(100 * Ms);
    Call(0, 1);
    // 1099 - 100 = 999 ms, one short of the second; the tick at 1100 completes it.
    Core::PadMotion::TickAt(1099 * Ms);
    EXPECT_FALSE(log.Contains("Pad motion read by scripts"));
    Core::PadMotion::TickAt(1100 * Ms);
    EXPECT_EQ(log.Count("Pad motion read by scripts in the last second: roll 1 pitch 0 reticle 0 "
                        "gyro 0 0 0 heading reset 0"),
              1u);
    // Roll now counts 2 instead of 1, but the set is which getters were called, not how often.
    Call(0, 1);
    Call(0, 1);
    Core::PadMotion::TickAt(2100 * Ms);
    EXPECT_EQ(log.Count("Pad motion read by scripts"), 1u) << "the same set";
    Call(4, 1);
    Core::PadMotion::TickAt(3100 * Ms);
    // Roll is 0 although two calls fell in the unreported second: counts start again each second,
    // even when no line is written.
    EXPECT_TRUE(log.Contains("roll 0 pitch 0 reticle 0 gyro 0 1 0 heading reset 0"));
}

} // namespace
} // namespace Test
