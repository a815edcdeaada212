// The game's label waits: the switch's modes, the spin cave on the host CPU (label 50 from the
// three callers waits here, anything else goes to the game's wait), the two ways of waiting
// with their comparisons, and the fall back to spinning when labels come unannounced.

#include "common/thread.h"
#include "core/game_hooks/game_waits.h"
#include "hook_fixture.h"
#include "render/amdgpu/wake_word.h"
#include "support/hook_harness.h"
#include "support/test_env.h"
#include <chrono>
#include <thread>
#include <xbyak/xbyak.h>

namespace Test {
namespace {

using namespace Core::GameWaits;

constexpr u64 CallerA = 0x169610; // mov edi, 50; call the wait; returns to 0x16961A
constexpr u64 CallerC = 0x1F2700;

// The game's own wait behind the compared bytes: marks r13 and returns.
class FakeWait : public Xbyak::CodeGenerator {
public:
    explicit FakeWait(u8* at) : Xbyak::CodeGenerator(64, at) {
        pop(rax);
        pop(rbx);
        pop(rbp);
        mov(r13d, 0x6A6E);
        ret();
    }
};

class GameWaitsTest : public HookTest {
protected:
    GameWaitsTest() {
        image.Place(HookCode());
        FakeWait wait(image.At(0x53B2BE));
        const u64 array = reinterpret_cast<uintptr_t>(labels.data());
        std::memcpy(image.At(0xE17E80), &array, 8);
        const s32 index = 3;
        std::memcpy(caller_a.data() + 0x1B8C, &index, 4);
        std::memcpy(caller_c.data() + 0x124, &index, 4);
        SetTickMeasureForTesting([] { return 1e6; });
    }

    void InstallWith(std::optional<std::string> mode) {
        ScopedEnv env("VANTOR_LABEL_WAIT", mode);
        Common::ClearEnvSwitchCache();
        Install(image.Base(), image.Size());
        Common::ClearEnvSwitchCache();
    }

    /// Caller A's wait for label 3 to reach target, straight into the host side.
    bool WaitA(u64 target) {
        return LabelWait(reinterpret_cast<uintptr_t>(image.At(0x16961A)),
                         reinterpret_cast<uintptr_t>(caller_a.data()), 0, target);
    }

    SyntheticImage image;
    std::array<u64, 8> labels{};
    std::array<u8, 0x2000> caller_a{};
    std::array<u8, 0x200> caller_c{};
};

TEST_F(GameWaitsTest, TheSwitchPicksTheMode) {
    struct Case {
        const char* value;
        u32 mode;
    };
    const Case cases[] = {{"0", 0}, {"2", 2}, {"1", 1}, {"x", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ResetForTesting();
        image.Place(HookCode()); // the game's code again
        InstallWith(c.value);
        EXPECT_EQ(IsInstalled(), c.mode != 0);
        EXPECT_EQ(Mode(), c.mode);
        if (c.mode != 0) {
            EXPECT_TRUE(log.Contains(c.mode == 2 ? "(asleep until a label is written)"
                                                 : "(looking between pauses)"));
        }
    }
    ResetForTesting();
    image.Place(HookCode());
    InstallWith(std::nullopt);
    EXPECT_EQ(Mode(), Common::HasFewCores() ? 2u : 1u);
}

TEST_F(GameWaitsTest, TheCaveWaitsHereForTheThreeCallersOnly) {
    InstallWith("1");
    ASSERT_TRUE(IsInstalled());
    HookHarness harness;
    image.PlaceJump(0x16961A, harness.Exit()); // after the call of caller A
    image.PlaceJump(0x1F270A, harness.Exit());
    labels[3] = 7;
    CpuState in;
    in.gpr[CpuState::Rbx] = reinterpret_cast<uintptr_t>(caller_a.data());
    in.gpr[CpuState::R14] = 7;
    in.gpr[CpuState::Rsi] = 0x5151;
    in.gpr[CpuState::R9] = 0x9999;
    CpuState out = harness.Run(image.At(CallerA), in);
    EXPECT_NE(out.gpr[CpuState::R13], 0x6A6Eu) << "the game's wait is skipped";
    EXPECT_EQ(out.gpr[CpuState::Rsi], 0x5151u);
    EXPECT_EQ(out.gpr[CpuState::R9], 0x9999u);
    EXPECT_EQ(out.gpr[CpuState::Rbx], in.gpr[CpuState::Rbx]);

    // Caller C's registers name another label: it waits for the frame before the same way.
    in.gpr[CpuState::R12] = reinterpret_cast<uintptr_t>(caller_c.data());
    in.gpr[CpuState::Rbx] = 7;
    out = harness.Run(image.At(CallerC), in);
    EXPECT_NE(out.gpr[CpuState::R13], 0x6A6Eu);

    // Label 50 from anywhere else, and any other label, run the game's own wait.
    EXPECT_FALSE(LabelWait(0x1234, 0, 0, 0));
    std::array<u64, 64> stack{};
    stack[32] = reinterpret_cast<uintptr_t>(harness.Exit()); // the game's call returns there
    in.gpr[CpuState::Rsp] = reinterpret_cast<uintptr_t>(&stack[32]);
    in.gpr[CpuState::Rdi] = 51;
    out = harness.Run(image.At(0x53B2B0), in);
    EXPECT_EQ(out.gpr[CpuState::R13], 0x6A6Eu);
}

TEST_F(GameWaitsTest, ParticleLabelsCompareTheirLow32BitsUnsigned) {
    InstallWith("1");
    labels[3] = 0xFFFFFFF0;
    EXPECT_TRUE(WaitA(0x10)) << "already there";
    labels[3] = 0x10;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        WaitA(0xFFFFFFF0);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()) << "0x10 is below 0xFFFFFFF0";
    std::atomic_ref<u64>(labels[3]).store(0x1'FFFFFFF0);
    waiter.join();
    EXPECT_TRUE(done.load());
}

TEST_F(GameWaitsTest, ASleeperWakesOnTheLabelWritesBumpAndGivesUpSleepingAfter16Silent) {
    InstallWith("2");
    labels[3] = 0;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::atomic_ref<u64>(labels[3]).store(1);
        AmdGpu::GetMemoryWakeWord().Bump();
    });
    EXPECT_TRUE(WaitA(1));
    writer.join();
    EXPECT_EQ(Mode(), 2u);

    // Labels that arrive with nobody told while the waiter sleeps its 1 ms. A loaded machine
    // may run the writer before the waiter sleeps (that wait is not counted): try on until 16.
    for (u64 target = 2; target < 2 + 400 && Mode() == 2; ++target) {
        std::thread silent([&, target] {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            std::atomic_ref<u64>(labels[3]).store(target);
        });
        WaitA(target);
        silent.join();
    }
    EXPECT_EQ(Mode(), 1u);
    EXPECT_EQ(log.Count("Game waits: 16 labels came with no write told of - no more sleeping on "
                        "them, looking between pauses instead"),
              1u);
}

TEST_F(GameWaitsTest, AStoppedCommandProcessorEndsTheWaitsInBothModes) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        ResetForTesting();
        image.Place(HookCode());
        InstallWith(mode);
        labels[3] = 0;
        std::thread waiter([&] { EXPECT_TRUE(WaitA(1)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Stop();
        waiter.join();
    }
}

TEST_F(GameWaitsTest, TheFirstWaitReportsAndLaterOnesEvery10Seconds) {
    static std::atomic<s64> now{5'000'000'000};
    SetClockForTesting([] { return now.load(); });
    InstallWith("1");
    labels[3] = 5;
    WaitA(5);
    EXPECT_EQ(log.Count("Game waits: the game's main thread waited for particle compute labels"),
              1u);
    EXPECT_TRUE(log.Contains("Game waits: particle compute waits traced 0:"));
    for (int i = 0; i < 40; ++i) {
        WaitA(5);
    }
    now += 10'000'000'000;
    WaitA(5);
    EXPECT_EQ(log.Count("Game waits: the game's main thread waited for particle compute labels"),
              2u);
    EXPECT_TRUE(log.Contains("waited for particle compute labels 4 a second, 0.0% of the time, 0 "
                             "sleeps a second; for the frame before 0 a second"));
    EXPECT_TRUE(log.Contains("decode and its making: decode 0.000, repeat draws 0.000"));
}

} // namespace
} // namespace Test
