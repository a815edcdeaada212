// The menu hook called through the game's virtual-table slot: the pass-through for other menus
// and oversized ones, the snapshot it publishes, the pointer's focus moves and their checks,
// and the snapshot's freshness.

#include "common/thread.h"
#include "hook_fixture.h"
#include "support/test_env.h"
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>
#include <xbyak/xbyak.h>

namespace Test {
namespace {

constexpr u64 SlotOffset = 0xCDFF68;
constexpr u64 MainMenuPointer = 0x1D1F800;
constexpr u64 None = ~u64{0};

u64 ReturnsOne(const u8*) {
    return 1;
}

// What the fake game functions saw.
struct Calls {
    u64 count = 0;
    u64 argument = 0;
};

// A fake game function behind the real prologue (frame size at +0x10): records its call and
// its argument, and for the focus function also sets the menu's focus; returns 0x77.
class FakeBody : public Xbyak::CodeGenerator {
public:
    FakeBody(u8* at, Calls* calls, int frame, bool focus) : Xbyak::CodeGenerator(96, at) {
        mov(rcx, reinterpret_cast<uintptr_t>(calls));
        inc(qword[rcx]);
        if (focus) {
            mov(ptr[rcx + 8], rsi);
            mov(ptr[rdi + 0x608], rsi);
        } else {
            mov(ptr[rcx + 8], rdi);
        }
        mov(eax, 0x77);
        add(rsp, frame);
        pop(rbx);
        pop(r12);
        pop(r13);
        pop(r14);
        pop(r15);
        pop(rbp);
        ret();
    }
};

struct Action {
    u32 type, mask;
    u64 from, to;
};

class GameUiHookTest : public HookTest {
protected:
    void Install() {
        image.Place(Core::GameUi::MenuHookCode());
        PlaceMenuSlot(image);
        FakeBody update(image.At(0x27F071), &update_calls, 0x38, false);
        FakeBody focus(image.At(0x27E4E1), &focus_calls, 0x28, true);
        Core::GameUi::Install(image.Base(), image.Size());
        ASSERT_TRUE(Core::GameUi::IsInstalled());

        // The main menu: five items, the focus on item 1, its own input owner taking input.
        const u64 menu_address = reinterpret_cast<uintptr_t>(menu.data());
        std::memcpy(image.At(MainMenuPointer), &menu_address, 8);
        for (u64 i = 0; i < 5; ++i) {
            item_objects[i].fill(0);
            const float rect[4] = {10.0f * i, 20, 10.0f * i + 5, 25};
            std::memcpy(item_objects[i].data() + 0x214, rect, sizeof(rect));
            items[2 * i] = i + 1;
            items[2 * i + 1] = reinterpret_cast<uintptr_t>(item_objects[i].data());
        }
        actions = {{0, 0, 1, 2}, {0, 0x10, 2, 3}, {1, 0, 1, 4}, {0, 0, 9, 5}};
        owner_table[12] = reinterpret_cast<uintptr_t>(&ReturnsOne);
        owner[0] = reinterpret_cast<uintptr_t>(owner_table.data());
        page_record[3] = Core::GameUi::PauseScreenPage;
        Set<u64>(0x28, reinterpret_cast<uintptr_t>(page_record.data()));
        Set<u64>(0x5C0, reinterpret_cast<uintptr_t>(owner.data()));
        Set<u64>(0x5D8, reinterpret_cast<uintptr_t>(items.data()));
        Set<u32>(0x5E0, 5);
        Set<u64>(0x5F0, reinterpret_cast<uintptr_t>(actions.data()));
        Set<u32>(0x5F8, static_cast<u32>(actions.size()));
        Set<u64>(0x608, 1);
        Set<s32>(0x610, 0);
        Set<u8>(0x618, 1);
    }

    template <typename T>
    void Set(u64 offset, T value) {
        std::memcpy(menu.data() + offset, &value, sizeof(T));
    }

    /// The game's call of the slot for a menu object.
    u64 Update(u8* object) {
        u64 slot = 0;
        std::memcpy(&slot, image.At(SlotOffset), 8);
        return reinterpret_cast<u64 (*)(u8*)>(slot)(object + 0x5C8);
    }

    Core::GameUi::MenuState Now() const { return Core::GameUi::ReadMenuState(); }

    SyntheticImage image;
    Calls update_calls;
    Calls focus_calls;
    alignas(16) std::array<u8, 0x800> menu{};
    alignas(16) std::array<u8, 0x800> other_menu{};
    std::array<std::array<u8, 0x400>, 5> item_objects{};
    std::array<u64, 10> items{};
    std::vector<Action> actions;
    std::array<u64, 16> owner_table{};
    std::array<u64, 2> owner{};
    std::array<u64, 4> page_record{};
};

TEST_F(GameUiHookTest, OtherMenusAndOversizedOnesGoStraightToTheGame) {
    Install();
    EXPECT_TRUE(log.Contains("Game UI: CMenu input hook in"));
    EXPECT_EQ(Update(other_menu.data()), 0x77u);
    EXPECT_EQ(update_calls.count, 1u);
    EXPECT_EQ(update_calls.argument, reinterpret_cast<uintptr_t>(other_menu.data()));
    Set<u32>(0x5E0, 513);
    EXPECT_EQ(Update(menu.data()), 0x77u);
    EXPECT_FALSE(Now().valid);
    EXPECT_EQ(update_calls.count, 2u);
}

TEST_F(GameUiHookTest, TheMainMenuPublishesItsItemsFocusAndReach) {
    Install();
    EXPECT_EQ(Update(menu.data()), 0x77u) << "the main menu's path returns the game's result";
    EXPECT_EQ(update_calls.argument, reinterpret_cast<uintptr_t>(menu.data()));
    const auto state = Now();
    ASSERT_TRUE(state.valid);
    EXPECT_EQ(state.menu, reinterpret_cast<uintptr_t>(menu.data()));
    EXPECT_EQ(state.generation, 1u);
    EXPECT_EQ(state.page, Core::GameUi::PauseScreenPage);
    EXPECT_EQ(state.focus, 1u);
    EXPECT_TRUE(state.takes_input);
    EXPECT_TRUE(state.mask_0x10);
    EXPECT_TRUE(Core::GameUi::IsPauseScreen());
    ASSERT_EQ(state.items.size(), 5u);
    std::vector<u8> reachable;
    for (const auto& item : state.items) {
        reachable.push_back(item.reachable);
    }
    // From item 1: 2 and then 3 by navigation; 4 only by another action type; 5 from 9.
    EXPECT_EQ(reachable, (std::vector<u8>{1, 1, 1, 0, 0}));
    EXPECT_TRUE(state.items[0].focused);
    EXPECT_FLOAT_EQ(state.items[2].left, 20.0f);
    EXPECT_FLOAT_EQ(state.items[2].right, 25.0f);
    // The same menu again keeps its generation; another item count starts a new one.
    Update(menu.data());
    EXPECT_EQ(Now().generation, 1u);
    Set<u32>(0x5E0, 4);
    Update(menu.data());
    EXPECT_EQ(Now().generation, 2u);
}

TEST_F(GameUiHookTest, ThePointerMovesTheFocusOnlyToAReachableItemOfThisGeneration) {
    Install();
    Update(menu.data());
    const u64 address = reinterpret_cast<uintptr_t>(menu.data());
    struct Case {
        const char* name;
        u32 generation;
        u64 target;
        u64 want_focus;
    };
    const Case cases[] = {
        {"an older generation", 0, 3, 1},
        {"not reachable", 1, 4, 1},
        {"reachable", 1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::GameUi::SetPointer(address, c.generation, c.target);
        Update(menu.data());
        EXPECT_EQ(Now().focus, c.want_focus);
    }
    EXPECT_EQ(focus_calls.count, 1u);
    EXPECT_EQ(focus_calls.argument, 3u);
    // A request is taken once.
    Set<u64>(0x608, 1);
    Update(menu.data());
    EXPECT_EQ(Now().focus, 1u);
    // A menu that does not take input (its pointer block count above 0) is not moved.
    Set<s32>(0x648, 1);
    Core::GameUi::SetPointer(address, 1, 2);
    Update(menu.data());
    EXPECT_EQ(Now().focus, 1u);
    EXPECT_FALSE(Now().takes_input);
}

TEST_F(GameUiHookTest, ASnapshotIsFreshFor250Milliseconds) {
    EXPECT_FALSE(Now().valid);
    EXPECT_TRUE(Core::GameUi::OnMenuPageA()) << "no menu seen";
    Install();
    Update(menu.data());
    const s64 at = Core::GameUi::ReadMenuStateAt(Common::SteadyNowNs()).time_ns;
    EXPECT_TRUE(Core::GameUi::ReadMenuStateAt(at + 250'000'000).valid);
    EXPECT_FALSE(Core::GameUi::ReadMenuStateAt(at + 250'000'001).valid);
    EXPECT_FALSE(Core::GameUi::OnMenuPageA()) << "the pause screen is no page A";
}

TEST_F(GameUiHookTest, TheSwitchOrAnotherSlotLeavesTheMenuAlone) {
    image.Place(Core::GameUi::MenuHookCode());
    {
        ScopedEnv off("VANTOR_GAME_UI", "0");
        Common::ClearEnvSwitchCache();
        PlaceMenuSlot(image);
        Core::GameUi::Install(image.Base(), image.Size());
        EXPECT_TRUE(log.Contains("Game UI: off (VANTOR_GAME_UI=0)"));
    }
    Common::ClearEnvSwitchCache();
    const u64 elsewhere = reinterpret_cast<uintptr_t>(image.At(0x27F3B8));
    std::memcpy(image.At(SlotOffset), &elsewhere, 8);
    Core::GameUi::Install(image.Base(), image.Size());
    EXPECT_FALSE(Core::GameUi::IsInstalled());
    EXPECT_TRUE(log.Contains("Game UI: the menu code isn't the one this was made for"));
    u64 slot = 0;
    std::memcpy(&slot, image.At(SlotOffset), 8);
    EXPECT_EQ(slot, elsewhere);
}

} // namespace
} // namespace Test
