// The menu mouse's layer over a fake game-UI hook, a fake game clock and published probe
// results: when it is active, card mode, the menu kind kept while the snapshot is missing, the
// corner and footer hotspots, tap steering after the pointer rests, a card switch that never
// settles, and the game-clock follower's requests to the window.

#include <gtest/gtest.h>
#include <algorithm>
#include <limits>
#include <vector>
#include "input/controller.h"
#include "common/elf_info.h"
#include "common/perf_counters.h"
#include "core/game_clock.h"
#include "core/game_ui.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/game_menu_mouse_layer.h"
#include "render/live_settings.h"
#include "support/imgui_headless.h"
#include "support/log_capture.h"

namespace ImGui::GameMenuMouse {
namespace {

constexpr s64 Ms = 1'000'000;

s64 g_now = 0;
std::vector<u32> g_events;

class FakeHook final : public Core::GameUi::Hook {
public:
    Core::GameUi::MenuState ReadMenuState() const override { return state; }
    bool IsPauseScreen() const override {
        return state.valid && state.page == Core::GameUi::PauseScreenPage && state.page_a_flag;
    }
    bool PcPromptShown() const override { return pc_prompt; }
    void SetPointer(u64 menu, u32 generation, u64 target) override {
        pointer_calls.push_back({menu, generation, target});
    }
    Core::GameUi::OptionsSelection ReadOptionsSelection() override { return selection; }
    bool SetDownStep(u32 step) override {
        down_steps.push_back(static_cast<s32>(step));
        return step_writable;
    }
    Core::GameUi::OptionsSelection selection;
    std::vector<s32> down_steps;
    bool step_writable = true;
    Core::GameUi::MenuState state;
    bool pc_prompt = false;
    struct Call {
        u64 menu;
        u32 generation;
        u64 target;
    };
    std::vector<Call> pointer_calls;
};

class FakeClock final : public Core::CutsceneSkip::GameClock {
public:
    std::optional<std::array<float, 4>> TimelineRates() const override { return rates; }
    std::array<float, 4> rates{1, 1, 1, 1};
};

class MenuMouseLayer : public ::testing::Test {
protected:
    void SetUp() override {
        auto& info = Common::ElfInfo::Instance();
        saved_initialized = info.initialized;
        saved_serial = info.game_serial;
        info.initialized = true;
        info.game_serial = "CUSA51807";
        ResetState();
        ResetLayerForTest();
        Render::MenuProbe::ResetProbe();
        g_now = 1'000'000'000;
        g_events.clear();
        SetClockForTest([] { return g_now; });
        SetEventSinkForTest([](u32 type) { g_events.push_back(type); });
        Core::GameUi::SetHook(&hook);
        Core::CutsceneSkip::SetGameClock(&clock);
        saved_frames = Common::Perf::FrameCounter().load();
        SetFrame(100);
        menuMode = true;
        ImGui::Layer::AddLayer(&GetGameMenuMouseLayer());
    }
    void TearDown() override {
        ImGui::Layer::RemoveLayer(&GetGameMenuMouseLayer());
        ui.Frame();
        Core::GameUi::SetHook(nullptr);
        Core::CutsceneSkip::SetGameClock(nullptr);
        SetClockForTest(nullptr);
        SetEventSinkForTest(nullptr);
        ResetState();
        ResetLayerForTest();
        Render::MenuProbe::ResetProbe();
        Render::LiveSettings::menu_seen_frame = 0;
        Common::Perf::FrameCounter().store(saved_frames);
        auto& info = Common::ElfInfo::Instance();
        info.initialized = saved_initialized;
        info.game_serial = saved_serial;
    }

    /// A flip with the game's menu drawn in it.
    void SetFrame(u64 frame, bool menu_drawn = true) {
        Common::Perf::FrameCounter().store(frame);
        if (menu_drawn) {
            Render::LiveSettings::menu_seen_frame = frame;
        }
    }
    void Show(u64 page, bool flag_b = false, bool flag_a = false) {
        hook.state.valid = 1;
        hook.state.page = page;
        hook.state.mask_0x10 = flag_b ? 1 : 0;
        hook.state.page_a_flag = flag_a ? 1 : 0;
    }
    /// A fresh probe result with the given rows (tops 300, 360, ...; row `selected` selected).
    void Probe(int rows, s32 selected, std::vector<std::pair<u32, u32>> footer = {},
               bool prompts = true) {
        Render::MenuProbe::Result r;
        for (int i = 0; i < rows; ++i) {
            r.rows.push_back({300.0f + 60 * i, 320.0f + 60 * i, false, 0, 0, i});
        }
        r.selectedRow = selected;
        r.footerSpans = std::move(footer);
        r.promptL2 = r.promptBack = prompts;
        r.timeNs = g_now;
        Render::MenuProbe::Publish(r);
    }
    void Pointer(float x, float y) { ImGui::GetIO().MousePos = {x, y}; }
    void Frame(s64 advance_ms = 16) {
        g_now += advance_ms * Ms;
        ui.Frame();
    }

    ::Test::ImGuiHeadless ui{{1920.0f, 1080.0f}};
    FakeHook hook;
    FakeClock clock;
    bool saved_initialized = false;
    std::string saved_serial;
    u64 saved_frames = 0;
};

TEST_F(MenuMouseLayer, ActiveOnlyForThisGameInMenuModeWhileTheMenuIsDrawn) {
    Show(Core::GameUi::PageB);
    ::Test::LogCapture log;
    Frame();
    EXPECT_TRUE(cardMode);
    EXPECT_TRUE(probeWanted);
    EXPECT_TRUE(log.Contains("Menu mouse: opened card on (mouse drives its cursor)"));
    EXPECT_EQ(g_events, std::vector<u32>{0x8013});
    EXPECT_TRUE(GetGameMenuMouseLayer().NeedsRedraw());

    // Two flips without the menu still count; the third leaves card mode.
    SetFrame(102, false);
    Frame();
    EXPECT_TRUE(cardMode);
    SetFrame(103, false);
    Frame();
    EXPECT_FALSE(cardMode);
    EXPECT_FALSE(probeWanted);
    EXPECT_TRUE(log.Contains("Menu mouse: skill tree off (menu left)"));

    // Straight from an opened card to the options list.
    SetFrame(104);
    Frame();
    ASSERT_TRUE(cardMode);
    Show(Core::GameUi::PauseScreenPage, false, true);
    Frame();
    EXPECT_FALSE(cardMode);
    EXPECT_TRUE(log.Contains("Menu mouse: opened card off (mouse drives its cursor)"));

    // Another game never activates it.
    Common::ElfInfo::Instance().game_serial = "CUSA00001";
    Show(Core::GameUi::PageB);
    Frame();
    EXPECT_FALSE(cardMode);
    EXPECT_FALSE(probeWanted);
}

TEST_F(MenuMouseLayer, AMissingSnapshotKeepsTheKindForHalfASecond) {
    Show(Core::GameUi::PageB);
    EXPECT_EQ(ClassifyMenu(g_now), MenuKind::Card);
    hook.state.valid = 0;
    EXPECT_EQ(ClassifyMenu(g_now + 400 * Ms), MenuKind::Card);
    EXPECT_EQ(ClassifyMenu(g_now + 500 * Ms - 1), MenuKind::Card);
    EXPECT_EQ(ClassifyMenu(g_now + 500 * Ms), MenuKind::Other);
    const Canvas wide = CanvasFor({0, 0}, {2560, 1080});
    EXPECT_EQ(wide.scale, 1.0f);
    EXPECT_EQ(wide.origin.x, 320.0f);
    EXPECT_EQ(wide.ToReference({320, 0}).x, 0.0f);
}

TEST_F(MenuMouseLayer, CornerAndFooterHotspots) {
    Show(0x1234); // any other menu
    Probe(0, -1);
    Pointer(261, 60);
    Frame();
    EXPECT_EQ(hoveredHotspot, 0);
    Pointer(262, 60); // right edges are outside
    Frame();
    EXPECT_EQ(hoveredHotspot, -1);

    // In card mode (the pointer is the virtual cursor) a corner prompt counts once five
    // results in a row have shown it.
    Show(Core::GameUi::PageB);
    Probe(0, -1, {}, false);
    Frame();
    ASSERT_TRUE(cardMode);
    cursorX = 100.0f;
    cursorY = 60.0f;
    for (int i = 1; i <= 5; ++i) {
        Probe(0, -1);
        Frame();
        EXPECT_EQ(hoveredHotspot, i < 5 ? -1 : 0) << i;
    }

    // The pause screen's footer: spans 300, 200 and 150 wide; the 200-wide one is the options
    // prompt and the one after it the hook's PC prompt.
    Show(Core::GameUi::PageB, true);
    hook.pc_prompt = true;
    Probe(0, -1, {{700, 1000}, {1100, 1300}, {1400, 1550}});
    Pointer(1450, 1000);
    Frame();
    EXPECT_TRUE(pcPromptHovered);
    EXPECT_EQ(hoveredHotspot, -1);
    Pointer(1200, 1000);
    Frame();
    EXPECT_FALSE(pcPromptHovered);
    EXPECT_EQ(hoveredHotspot, 3);
}

TEST_F(MenuMouseLayer, TheSelectionFollowsAPointerResting60Ms) {
    Show(0x1234);
    holdOffUntil = 0;
    Probe(6, 0);
    Pointer(500, 485); // on row 3
    Frame();
    EXPECT_TRUE(rowHovered);
    EXPECT_FALSE(hoveredIsSelected);
    Probe(6, 0);
    Frame(59);
    EXPECT_FALSE(steerRequest);
    EXPECT_EQ(tapsLeft, 0);
    Probe(6, 0);
    Frame(1);
    EXPECT_TRUE(steerRequest);
    EXPECT_EQ(tapsLeft, 3);
    EXPECT_EQ(tapButton, 0x40u); // D-pad down
    // A pointer past x 1005 is on no row.
    Pointer(1006, 485);
    Frame();
    EXPECT_FALSE(rowHovered);
}

// Forty rows between the selection and the pointer: the run queues 30 taps (its most) and tops
// itself up as they go out, 40 D-pad presses in all, one a frame-counter change apart (the
// window's tick presses and releases them).
TEST_F(MenuMouseLayer, FortyRowsAwayThirtyTapsAreQueuedAndTheRunTopsUpToForty) {
    Show(0x1234);
    holdOffUntil = 0;
    const auto probe = [&](s32 selected) {
        Render::MenuProbe::Result r;
        for (int i = 0; i < 45; ++i) {
            r.rows.push_back({300.0f + 16 * i, 312.0f + 16 * i, false, 0, 0, i});
        }
        r.selectedRow = selected;
        r.promptL2 = r.promptBack = true;
        r.timeNs = g_now;
        Render::MenuProbe::Publish(r);
    };
    Pointer(500, 300 + 16 * 40 + 6); // on row 40
    probe(0);
    Frame();
    probe(0);
    Frame(60);
    ASSERT_TRUE(steerRequest);
    EXPECT_EQ(tapsLeft, 30);
    EXPECT_EQ(tapButton, 0x40u); // D-pad down
    int presses = 0;
    int most = 0;
    bool was_down = false;
    u64 frame = 100;
    for (int i = 0; i < 400 && (tapsLeft > 0 || tapDown); ++i) {
        SetFrame(++frame);
        probe(std::min(presses, 40)); // the game's selection follows the taps
        Frame();
        PadStep(g_now, frame); // the window's tick
        presses += tapDown && !was_down;
        was_down = tapDown;
        most = std::max(most, tapsLeft.load());
    }
    EXPECT_EQ(presses, 40);
    EXPECT_LE(most, 30);
    EXPECT_FALSE(tapDown);
}

// The hook reports the menu's items and the focused one lies on the highlighted row: the
// pointer's item is handed to the game's own focus, and no taps are queued.
TEST_F(MenuMouseLayer, ThePointerDrivesTheGamesFocusWhenItsItemsAreKnown) {
    Show(0x1234);
    hook.state.menu = 0xABC;
    hook.state.generation = 7;
    for (u64 i = 0; i < 6; ++i) {
        const float top = 300.0f + 60 * i;
        hook.state.items.push_back({100 + i, 400, top, 900, top + 20, i == 0, 1});
    }
    holdOffUntil = 0;
    ::Test::LogCapture log;
    Probe(6, 0);
    Pointer(500, 425);
    Frame();
    EXPECT_TRUE(log.Contains("pointer drives the game's focus"));
    ASSERT_EQ(hook.pointer_calls.size(), 1u);
    EXPECT_EQ(hook.pointer_calls[0].menu, 0xABCu);
    EXPECT_EQ(hook.pointer_calls[0].generation, 7u);
    EXPECT_EQ(hook.pointer_calls[0].target, 102u);
    EXPECT_TRUE(rowHovered);
    EXPECT_FALSE(hoveredIsSelected);
    EXPECT_GE(holdOffUntil, g_now + 150 * Ms);
    EXPECT_EQ(tapsLeft, 0);
    // Between the items: nothing is hovered.
    Pointer(500, 350);
    Frame();
    EXPECT_FALSE(rowHovered);
}

// On the options list the script's selected line is known: once the offset between lines and
// the probe's rows is taken, one Down press with the line step set to the distance jumps to
// the pointed row's line, and the step goes back to 1 when the line is reached.
TEST_F(MenuMouseLayer, OnTheOptionsListTheSelectionJumpsToThePointedLine) {
    Show(Core::GameUi::PauseScreenPage, false, true);
    hook.selection = {5, true};
    holdOffUntil = 0;
    auto& pad = PadController();
    Pointer(200, 100); // off the list while the offset is taken
    for (int i = 0; i < 3; ++i) {
        Probe(6, 0); // row 0 (line index 0) is selected on line 5: offset 5
        Frame(60);
    }
    ASSERT_TRUE(hook.down_steps.empty());
    Pointer(500, 485); // row 3
    Probe(6, 0);
    Frame();
    ASSERT_EQ(hook.down_steps, std::vector<s32>{3});
    EXPECT_NE(pad.State().buttons & Input::PadDown, 0u);
    EXPECT_EQ(holdOffUntil, std::numeric_limits<s64>::max());
    hook.selection = {8, true};
    Probe(6, 3);
    Frame();
    EXPECT_EQ(hook.down_steps, (std::vector<s32>{3, 1}));
    EXPECT_EQ(pad.State().buttons & Input::PadDown, 0u);
    EXPECT_EQ(holdOffUntil, g_now + 90 * Ms);

    // A Down press that moves nothing: five more presses, then it gives up.
    ::Test::LogCapture log;
    holdOffUntil = 0;
    Pointer(500, 305); // row 0
    for (int i = 0; i < 40 && !log.Contains("direct move gave up"); ++i) {
        Probe(6, 3);
        Frame(30);
    }
    EXPECT_TRUE(log.Contains("Menu mouse: direct move gave up: line now 8, wanted 5"));
}

TEST_F(MenuMouseLayer, ACardSwitchThatNeverSettlesEndsAfterThreeSeconds) {
    Show(Core::GameUi::PageB, true);
    ::Test::LogCapture log;
    Probe(0, -1);
    Pointer(1300, 300);
    Frame();
    EXPECT_EQ(hoveredCardRegion, 1);
    pendingCardClick = 1;
    Frame();
    // The cells keep changing: never judged.
    for (int i = 0; i < 40; ++i) {
        Render::MenuProbe::Result r;
        r.timeNs = g_now;
        for (auto& cell : r.cells) {
            cell = {static_cast<float>(i % 2) * 50, 0, 0};
        }
        Render::MenuProbe::Publish(r);
        Frame(80);
    }
    EXPECT_TRUE(log.Contains("Menu mouse: card switch not confirmed (the stack never settled)"));
    EXPECT_FALSE(log.Contains("stack now like the clicked card"));
}

TEST_F(MenuMouseLayer, MenuModeFollowsTheGameClockOnceEscapeStopsIt) {
    // Escape pressed while the clock keeps running: nothing follows.
    escapeFrame = 100;
    SyncPauseAt(g_now, 100);
    EXPECT_FALSE(followClock);
    // The clock stops 9 frames before an Escape press: not linked.
    escapeFrame = 0;
    clock.rates = {0, 0, 0, 0};
    SyncPauseAt(g_now, 200);
    EXPECT_FALSE(followClock);
    escapeFrame = 209;
    SyncPauseAt(g_now + 10 * Ms, 209);
    EXPECT_FALSE(followClock);
    // 8 frames: linked, and from now on menu mode follows the clock.
    escapeFrame = 208;
    SyncPauseAt(g_now + 20 * Ms, 209);
    EXPECT_TRUE(followClock);
    // The clock runs again: leave menu mode 250 ms + 1 ns after the change, once.
    clock.rates = {1, 1, 1, 1};
    const s64 change = g_now + 30 * Ms;
    SyncPauseAt(change, 210);
    SyncPauseAt(change + 200 * Ms, 220);
    EXPECT_TRUE(g_events.empty());
    SyncPauseAt(change + 250 * Ms, 225);
    EXPECT_TRUE(g_events.empty());
    SyncPauseAt(change + 250 * Ms + 1, 226);
    SyncPauseAt(change + 400 * Ms, 230);
    EXPECT_EQ(g_events, std::vector<u32>{0x8011});
    // Out of menu mode, the clock stops on a menu page asking for it: enter after 100 ms.
    g_events.clear();
    menuMode = false;
    Show(0x1234, false, true);
    clock.rates = {0, 0, 0, 0};
    const s64 stop = change + 500 * Ms;
    SyncPauseAt(stop, 240);
    SyncPauseAt(stop + 100 * Ms, 246);
    EXPECT_TRUE(g_events.empty());
    SyncPauseAt(stop + 100 * Ms + 1, 247);
    EXPECT_EQ(g_events, std::vector<u32>{0x8012});
}

} // namespace
} // namespace ImGui::GameMenuMouse
