// The draw list census through its cave on the host CPU: the switch and the shadow probes'
// variant, the grouping by mask, the counts per call site and renderer record, the report.

#include "core/game_hooks/draw_list_census.h"
#include "hook_fixture.h"
#include "support/test_env.h"
#include <xbyak/xbyak.h>

namespace Test {
namespace {

using namespace Core::DrawListCensus;

constexpr u64 ListDraw = 0x198670;
constexpr u64 Caller = 0x300000; // call the list draw; ret
// Calls the caller one return address deeper, so that the list draw is entered as a compiled
// caller enters it (the stack 16-byte aligned before the call), as in the game.
constexpr u64 Entry = 0x300100;

// The game's list draw behind its prologue: returns at once, its arguments untouched.
class FakeListDraw : public Xbyak::CodeGenerator {
public:
    FakeListDraw(u8* at, u64* seen) : Xbyak::CodeGenerator(64, at) {
        mov(rax, reinterpret_cast<uintptr_t>(seen));
        mov(ptr[rax], rsi);
        pop(r15);
        pop(rbp);
        ret();
    }
};

class DrawListCensusTest : public HookTest {
protected:
    DrawListCensusTest() {
        image.Place(HookCode());
        FakeListDraw body(image.At(ListDraw + 6), &seen_mask);
        const u8 call[] = {0xE8, 0, 0, 0, 0, 0xC3};
        image.Write(Caller, call);
        const s32 displacement = static_cast<s32>(ListDraw - (Caller + 5));
        std::memcpy(image.At(Caller + 1), &displacement, 4);
        const u8 entry[] = {0xE8, 0, 0, 0, 0, 0xC3};
        image.Write(Entry, entry);
        const s32 to_caller = static_cast<s32>(Caller - (Entry + 5));
        std::memcpy(image.At(Entry + 1), &to_caller, 4);
        const u64 records_address = reinterpret_cast<uintptr_t>(records.data());
        const u64 entries_address = reinterpret_cast<uintptr_t>(entries.data());
        std::memcpy(buffer.data() + 0x4DB8, &records_address, 8);
        std::memcpy(buffer.data() + 0x4DC0, &entries_address, 8);
        SetList(0, 5);
    }
    ~DrawListCensusTest() override { ResetForTesting(); }

    void SetList(s32 first, s32 end) {
        const u64 address = reinterpret_cast<uintptr_t>(buffer.data());
        std::memcpy(list.data() + 0x08, &address, 8);
        std::memcpy(list.data() + 0x18, &first, 4);
        std::memcpy(list.data() + 0x1C, &end, 4);
    }
    void Draw(u64 mask) {
        reinterpret_cast<void (*)(const u8*, u64)>(image.At(Entry))(list.data(), mask);
        EXPECT_EQ(seen_mask, mask) << "the game's function gets its arguments";
    }

    SyntheticImage image;
    u64 seen_mask = 0;
    std::array<u8, 0x40> list{};
    std::array<u8, 0x4DC8> buffer{};
    std::array<u8, 128 * 4> records{};
    std::array<u64, 5> entries{0x10001, 0x10001, 0x20002, 0x20002, 0x30003};
};

TEST_F(DrawListCensusTest, OffUnlessSwitchedOnAndNeverBesideTheShadowProbes) {
    Install(image.Base(), image.Size());
    EXPECT_FALSE(IsInstalled());
    ScopedEnv on("VANTOR_DRAW_LIST_CENSUS", "1");
    Common::ClearEnvSwitchCache();
    {
        ScopedEnv shadows("VANTOR_AB", "shadow_casters");
        Install(image.Base(), image.Size());
        EXPECT_FALSE(IsInstalled());
        EXPECT_TRUE(log.Contains(
            "Draw list census: off while VANTOR_AB=shadow_casters hooks the same entry"));
    }
    image.At(ListDraw)[5] ^= 1;
    Install(image.Base(), image.Size());
    EXPECT_TRUE(log.Contains("Draw list census: the list draw is not at 0x198670"));
    image.At(ListDraw)[5] ^= 1;
    Install(image.Base(), image.Size());
    EXPECT_TRUE(IsInstalled());
    EXPECT_TRUE(log.Contains("Draw list census: list draw hooked at"));
}

TEST_F(DrawListCensusTest, GroupsByTheMaskAndCountsPerSiteAndRecord) {
    ScopedEnv on("VANTOR_DRAW_LIST_CENSUS", "1");
    Common::ClearEnvSwitchCache();
    Install(image.Base(), image.Size());
    ASSERT_TRUE(IsInstalled());
    Draw(~u64{0}); // every change of entry starts a group: 3 groups
    Draw(0);       // one group
    SetList(3, 3);
    Draw(0); // no entries
    Report();
    EXPECT_TRUE(log.Contains("Draw list census (10 s): 0x300005: 3 calls, 10 entries in 4 groups"));
    EXPECT_TRUE(log.Contains("Draw list census: 3 renderer records used; most entries: record 1 "
                             "(vtable 0x0): 7 entries in 2 groups; record 2 (vtable 0x0): 2 "
                             "entries in 1 groups; record 3 (vtable 0x0): 1 entries in 1 groups"));
    log.Clear();
    Report();
    EXPECT_TRUE(log.Contains("Draw list census (10 s): no calls"));
    EXPECT_TRUE(log.Contains("Draw list census: 0 renderer records used; most entries: -"));
    EXPECT_FALSE(log.Contains("program")) << "fewer than four programs: no dump";
}

} // namespace
} // namespace Test
