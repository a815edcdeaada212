// The cutscene skip's movie hook on the host CPU: the game's movie manager update notes its
// first movie, and on request every movie of its list goes to the game's stop function in
// order, with the update's own registers kept across the stops.

#include "core/cutscene_skip.h"
#include "core/game_clock.h"
#include "core/game_hooks/movie_hook.h"
#include "hook_fixture.h"
#include "support/hook_harness.h"
#include <xbyak/xbyak.h>

namespace Test {
namespace {

using namespace Core::CutsceneSkip;

struct Seen {
    u64 count = 0;
    u64 movies[8] = {};
    u64 alignment = 0;
};

// The game's stop function behind its prologue: notes the movie and the stack's alignment,
// then changes what a callee may change.
class FakeStop : public Xbyak::CodeGenerator {
public:
    FakeStop(u8* at, Seen* seen) : Xbyak::CodeGenerator(128, at) {
        mov(rax, reinterpret_cast<uintptr_t>(seen));
        mov(rcx, qword[rax]);
        mov(qword[rax + 8 + rcx * 8], rdi);
        inc(qword[rax]);
        mov(rdx, rsp);
        and_(edx, 15);
        mov(qword[rax + 72], rdx);
        mov(esi, 0xDEAD);
        mov(ecx, 0xDEAD);
        mov(r8d, 0xDEAD);
        xorps(xmm0, xmm0);
        pop(rbx);
        pop(r12);
        pop(r13);
        pop(r14);
        pop(r15);
        pop(rbp);
        ret();
    }
};

// The rest of the manager's update: returns.
class FakeUpdate : public Xbyak::CodeGenerator {
public:
    explicit FakeUpdate(u8* at) : Xbyak::CodeGenerator(32, at) {
        pop(rbx);
        pop(r12);
        pop(r13);
        pop(r14);
        pop(r15);
        pop(rbp);
        ret();
    }
};

class MovieHookTest : public HookTest {
protected:
    MovieHookTest() {
        image.Place(MovieHookCode());
        FakeStop stop(image.At(0x28A5CD), &seen);
        FakeUpdate update(image.At(0x28D72D));
        for (int i = 0; i < 3; ++i) {
            const u64 next = i < 2 ? reinterpret_cast<uintptr_t>(movies[i + 1].data()) : 0;
            std::memcpy(movies[i].data() + 0x28, &next, 8);
        }
        const u64 first = reinterpret_cast<uintptr_t>(movies[0].data());
        std::memcpy(manager.data() + 0xC8, &first, 8);
    }
    ~MovieHookTest() override {
        ResetMovieHookForTesting();
        skip_active.store(false);
    }

    CpuState Update() {
        CpuState in;
        in.gpr[CpuState::Rdi] = reinterpret_cast<uintptr_t>(manager.data());
        in.gpr[CpuState::Rsi] = 0x5151;
        in.gpr[CpuState::Rcx] = 0xC0C0;
        in.gpr[CpuState::R8] = 0x8888;
        in.SetFloats(0, 1, 2, 3, 4);
        stack[31] = reinterpret_cast<uintptr_t>(harness.Exit());
        in.gpr[CpuState::Rsp] = reinterpret_cast<uintptr_t>(&stack[31]);
        const CpuState out = harness.Run(image.At(0x28D720), in);
        EXPECT_EQ(out.gpr[CpuState::Rsi], 0x5151u);
        EXPECT_EQ(out.gpr[CpuState::Rcx], 0xC0C0u);
        EXPECT_EQ(out.gpr[CpuState::R8], 0x8888u);
        EXPECT_EQ(out.gpr[CpuState::Rdi], in.gpr[CpuState::Rdi]);
        EXPECT_EQ(out.Float(0, 3), 4.0f);
        return out;
    }

    SyntheticImage image;
    HookHarness harness;
    Seen seen;
    std::array<u8, 0x100> manager{};
    std::array<std::array<u8, 0x40>, 3> movies{};
    alignas(16) std::array<u64, 64> stack{};
};

TEST_F(MovieHookTest, ARequestedStopEndsEveryMovieInOrder) {
    RequestStop();
    EXPECT_TRUE(skip_active.load()) << "without the hook the files read as empty";
    skip_active.store(false);
    InstallMovieHook(image.Base(), image.Size());
    ASSERT_NE(Mailbox(), nullptr);
    EXPECT_TRUE(log.Contains("Cutscene skip: movie manager hook at"));
    Update();
    EXPECT_EQ(Mailbox()->first_movie.load(), reinterpret_cast<uintptr_t>(movies[0].data()));
    EXPECT_EQ(seen.count, 0u);

    RequestStop();
    EXPECT_FALSE(skip_active.load());
    Update();
    ASSERT_EQ(seen.count, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.movies[i], reinterpret_cast<uintptr_t>(movies[i].data()));
    }
    EXPECT_EQ(seen.alignment, 8u) << "a call's alignment at the stop's body";
    EXPECT_EQ(Mailbox()->movies_stopped.load(), 3u);
    EXPECT_EQ(Mailbox()->stop_request.load(), 0u);
    Update();
    EXPECT_EQ(seen.count, 3u) << "one request, one stop";
    EXPECT_EQ(Mailbox()->runs.load(), 3u);
}

TEST_F(MovieHookTest, TheChoiceSceneFollowsTheHandsOffValue) {
    EXPECT_FALSE(InChoiceScene()) << "no image: 0";
    InstallMovieHook(image.Base(), image.Size());
    const s32 two = 2;
    std::memcpy(image.At(0x1D1CB80), &two, 4);
    EXPECT_TRUE(InChoiceScene());
    EXPECT_TRUE(InChoiceScene());
    EXPECT_EQ(log.Count("Left click in gameplay: hands-off 2, hide-UI 0"), 1u);
}

} // namespace
} // namespace Test

namespace Test {
namespace {

TEST_F(MovieHookTest, TheHookHandsTheOverlaysTheGameClock) {
    EXPECT_FALSE(GetGameClock().TimelineRates()) << "no hook: no clock";
    InstallMovieHook(image.Base(), image.Size());
    const float rates[4] = {0.005f, 0.25f, 1.0f, 16.0f};
    constexpr u64 Offsets[4] = {0xE162A0, 0xE162B0, 0xE162C0, 0xE162D0};
    for (int i = 0; i < 4; ++i) {
        std::memcpy(image.At(Offsets[i]), &rates[i], 4);
    }
    const auto read = GetGameClock().TimelineRates();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::array<float, 4>{0.005f, 0.25f, 1.0f, 16.0f}));
    const s32 open = open_movies.load();
    open_movies.store(2);
    EXPECT_EQ(GetGameClock().RunningScenes(), 2);
    open_movies.store(open);
    ResetMovieHookForTesting();
    EXPECT_FALSE(GetGameClock().TimelineRates()) << "the null object again";
}

} // namespace
} // namespace Test
