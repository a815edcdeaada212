// The menu hook called through the game's virtual-table slot: the pass-through for other menus
// and oversized ones, the snapshot it publishes, the pointer's focus moves and their checks,
// and the snapshot's freshness.

#include "common/thread.h"
#include "game_ui_fixture.h"
#include "support/test_env.h"
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>
#include <xbyak/xbyak.h>

namespace Test {
namespace {

// These tests change the menu's fields by byte offset with Set, call Update, then read the outcome
// from Now, the log or the recorded calls to the game. Menu state carries over within a test, so
// later steps depend on the item count and focus left by earlier ones. A pointer request shows its
// effect only after the next Update. The offset is the slot that PlaceMenuSlot fills, and the last
// test points it elsewhere.
constexpr u64 SlotOffset = 0xCDFF68;


TEST_F(GameUiHookTest, OtherMenusAndOversizedOnesGoStraightToTheGame) {
    Install();
    EXPECT_TRUE(log.Contains("Game UI: CMenu input hook in"));
    EXPECT_EQ(Update(other_menu.data()), 0x77u);
    EXPECT_EQ(update_calls.count, 1u);
    EXPECT_EQ(update_calls.argument, reinterpret_cast<uintptr_t>(other_menu.data()));
    // 0x5E0 holds the item count. 513 is more than the hook takes, so no snapshot appears, yet the
    // game's function still runs and its result comes back.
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
    // The first menu seen gets generation 1, which is why the pointer test can use 0 as a
    // generation that no longer matches.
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
    // Rectangles differ per item: index 1 spans 10 to 15 and index 2 spans 20 to 25, so reading
    // the wrong item would show here.
    EXPECT_FLOAT_EQ(state.items[2].left, 20.0f);
    EXPECT_FLOAT_EQ(state.items[2].right, 25.0f);
    // The same menu again keeps its generation; another item count starts a new one.
    Update(menu.data());
    EXPECT_EQ(Now().generation, 1u);
    // Same address, but the count drops from 5 to 4, so the generation must go from 1 to 2.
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
    // The order matters: focus starts at 1, the two refused requests must leave it there, and only
    // the last may move it to 3.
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
    // One call for three requests: the refused ones never reached the game's focus function.
    EXPECT_EQ(focus_calls.count, 1u);
    EXPECT_EQ(focus_calls.argument, 3u);
    // A request is taken once.
    Set<u64>(0x608, 1);
    // The focus field was just put back to 1 by hand. A request for 3 that was still pending would
    // move it again.
    Update(menu.data());
    EXPECT_EQ(Now().focus, 1u);
    // A menu that does not take input (its pointer block count above 0) is not moved.
    Set<s32>(0x648, 1);
    // Item 2 is reachable from 1 and the generation is current, so the blocked input is the only
    // ground for refusal.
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
    // The limit is measured from the snapshot's own time, so the test's speed can't shift the
    // edge: 250,000,000 ns later is still fresh, one more is not.
    const s64 at = Core::GameUi::ReadMenuStateAt(Common::SteadyNowNs()).time_ns;
    EXPECT_TRUE(Core::GameUi::ReadMenuStateAt(at + 250'000'000).valid);
    EXPECT_FALSE(Core::GameUi::ReadMenuStateAt(at + 250'000'001).valid);
    EXPECT_FALSE(Core::GameUi::OnMenuPageA()) << "the pause screen is no page A";
}

TEST_F(GameUiHookTest, TheDiagnosticsDumpChangedMenusAndFollowTheFocus) {
    Install();
    Update(menu.data());
    EXPECT_TRUE(log.Contains("Game UI: menu "));
    EXPECT_TRUE(log.Contains(" gen 1 name afd29c6e627df6f4 vt 0x0 pause_menu 1 joyid 0 items 5 "
                             "actions 4 focus 0x1"));
    EXPECT_TRUE(log.Contains("Game UI:   item 0x2 name 0000000000000000 vt 0x0 rect (10.0 20.0 "
                             "15.0 25.0) focus 0 reach 1 data -"));
    EXPECT_TRUE(log.Contains("Game UI:   action type 0 mask 0x10 from 0x2 to 0x3"));
    EXPECT_TRUE(log.Contains("Game UI:   rects fit as 1080p screen space"));
    EXPECT_FALSE(log.Contains("Game UI: focus ")) << "the first focus after a change";

    Set<u64>(0x608, 2);
    Update(menu.data());
    EXPECT_TRUE(log.Contains("Game UI: focus 0x1 -> 0x2 rect (10.0 20.0 15.0 25.0)"));
    EXPECT_EQ(log.Count("Game UI: menu "), 1u) << "the same menu is dumped once";
    Update(menu.data()); // the focused object is kept
    // Index 1 is item 0x2, the focused one. The Update before this gives the hook the object's old
    // bytes; without it there would be nothing to compare the 7 with.
    item_objects[1][0x100] = 7;
    Update(menu.data());
    EXPECT_TRUE(log.Contains("Game UI: focused 0x2 +0x100: 0x0 -> 0x7"));
    EXPECT_EQ(log.Count("Game UI: focused "), 1u);

    // One item never fits; a changed menu does not compare its focus at once.
    Set<u32>(0x5E0, 1);
    item_objects[0][0x100] = 9;
    // The new item count makes this a changed menu, so it is dumped again, while the two focus
    // counts below must stay at 1.
    Update(menu.data());
    EXPECT_TRUE(log.Contains("Game UI:   rects don't fit as 1080p screen space"));
    EXPECT_EQ(log.Count("Game UI: focused "), 1u);
    EXPECT_EQ(log.Count("Game UI: focus 0x"), 1u);
}

TEST_F(GameUiHookTest, TheSwitchOrAnotherSlotLeavesTheMenuAlone) {
    image.Place(Core::GameUi::MenuHookCode());
    {
        ScopedEnv off("VANTOR_GAME_UI", "0");
        Common::ClearEnvSwitchCache();
        // The slot is right here, which leaves the switch as the only reason for the hook to stay
        // out.
        PlaceMenuSlot(image);
        Core::GameUi::Install(image.Base(), image.Size());
        EXPECT_TRUE(log.Contains("Game UI: off (VANTOR_GAME_UI=0)"));
    }
    // Switch values are cached. The scope above has restored the variable, but without this the
    // next Install would still see 0.
    Common::ClearEnvSwitchCache();
    // The code bytes still match; only the pointer is wrong, 8 bytes past the thunk at 0x27F3B0.
    // Install must therefore compare the slot as well as the code.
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
