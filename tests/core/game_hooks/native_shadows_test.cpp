// Native shadows' probes on the host CPU: installed only for the "shadow_casters" variant, each
// probe counting its calls, and the list draw skipped only when the cascade pass calls it in a
// window with the variant off.

#include "common/perf.h"
#include "core/game_hooks/native_shadows.h"
#include "hook_fixture.h"
#include "support/test_env.h"
#include <xbyak/xbyak.h>

namespace Test {
namespace {

using namespace Core::NativeShadows;

constexpr u64 ListDraw = 0x198670;
constexpr u64 CascadeCall = 0x442D39; // call list draw; the return lands on 0x442D3E

// The game's function behind the probed prologue: counts that it ran, returns 0x55.
class FakeBody : public Xbyak::CodeGenerator {
public:
    FakeBody(u8* at, u64* ran) : Xbyak::CodeGenerator(64, at) {
        mov(rax, reinterpret_cast<uintptr_t>(ran));
        inc(qword[rax]);
        mov(eax, 0x55);
        pop(r15);
        pop(rbp);
        ret();
    }
};

class NativeShadowsTest : public HookTest {
protected:
    NativeShadowsTest() { image.Place(HookCode()); }
    ~NativeShadowsTest() override {
        ResetForTesting();
        Common::Perf::AbOffWindow.store(false);
    }

    SyntheticImage image;
};

TEST_F(NativeShadowsTest, OnlyTheExactVariantInstallsTheProbes) {
    Install(image.Base(), image.Size());
    EXPECT_EQ(Counters(), nullptr);
    ScopedEnv longer("VANTOR_AB", "shadow_casters2");
    Install(image.Base(), image.Size());
    EXPECT_EQ(Counters(), nullptr);
    EXPECT_EQ(*image.At(ListDraw), 0x55);
}

TEST_F(NativeShadowsTest, TheListDrawIsSkippedOnlyFromTheCascadePassInAnOffWindow) {
    ScopedEnv variant("VANTOR_AB", "shadow_casters");
    image.At(0x191100)[3] ^= 1; // "frame" is not the expected code
    u64 ran = 0;
    FakeBody body(image.At(ListDraw + 6), &ran);
    const u8 call[] = {0xE8, 0, 0, 0, 0, 0xC3};
    image.Write(CascadeCall, call);
    const s32 displacement = static_cast<s32>(ListDraw - (CascadeCall + 5));
    std::memcpy(image.At(CascadeCall + 1), &displacement, 4);

    Install(image.Base(), image.Size());
    ASSERT_NE(Counters(), nullptr);
    EXPECT_TRUE(log.Contains("Native shadows: frame not found at 0x191100"));
    EXPECT_TRUE(log.Contains("Native shadows: probes in at eboot"));
    EXPECT_EQ(*image.At(0x191100), 0x55) << "left as it was";
    EXPECT_EQ(*image.At(0x442BA0), 0xE9);

    const auto list_draw = reinterpret_cast<u64 (*)()>(image.At(ListDraw));
    const auto cascade = reinterpret_cast<void (*)()>(image.At(CascadeCall));
    struct Case {
        const char* name;
        bool off_window;
        bool from_cascade;
        bool skipped;
    };
    const Case cases[] = {
        {"variant on, from the cascade pass", false, true, false},
        {"variant off, from elsewhere", true, false, false},
        {"variant off, from the cascade pass", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Common::Perf::AbOffWindow.store(c.off_window);
        const u64 ran_before = ran;
        if (c.from_cascade) {
            cascade();
        } else {
            EXPECT_EQ(list_draw(), 0x55u);
        }
        EXPECT_EQ(ran - ran_before, c.skipped ? 0u : 1u);
    }
    EXPECT_EQ(Counters()[1], 3u);
    EXPECT_EQ(Counters()[7], 1u);

    log.Clear();
    Report();
    EXPECT_TRUE(log.Contains("Native shadows: calls in 10 s: cascade pass 0, list draw 3, "
                             "cascade 0x1ef4e0 0, cascade 0x442da0 0, frame 0, cascade target "
                             "bind 0, old caster draw 0; casters skipped 1"));
    EXPECT_EQ(Counters()[1], 0u);
    EXPECT_EQ(Counters()[7], 0u);
}

} // namespace
} // namespace Test
