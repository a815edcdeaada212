// The PC Settings page inside the game's pause menu, driven through the main menu's update: the
// copy of the game's Options builder with our rows, the value texts the page looks up becoming
// choices, the queued steps, the request and the page's close, and the lines the overlays read.

#include "pc_page_fixture.h"
#include <map>

namespace Test {
namespace {

using namespace Core::GameUi;

constexpr u64 OptionsTitleHash = 0x43DD7D1C26072F41;

TEST_F(PcPageTest, TheCopyHoldsOurRowsBetweenTheBuildersStartAndEnd) {
    Start();
    EXPECT_TRUE(log.Contains("PC Settings copy at"));
    EXPECT_TRUE(log.Contains("with 4 rows (308 bytes)")); // 4 + 2 * 40 + 4 * 56
    const u8* copy = reinterpret_cast<const u8*>(Mailbox()->redirect_target.load());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy) % 8,
              reinterpret_cast<uintptr_t>(builder.data()) % 8);
    EXPECT_EQ(Mailbox()->redirect_source.load(), 0u) << "not armed";
    EXPECT_EQ(std::memcmp(copy, builder.data(), 0x40C), 0);
    const u8* rows = copy + 0x40C;
    EXPECT_EQ(std::memcmp(rows, "\0\0\0\0", 4), 0);
    auto word = [](const u8* at) {
        u64 value = 0;
        std::memcpy(&value, at, 8);
        return value;
    };
    // Group, row, row, group, row, row.
    EXPECT_EQ(std::memcmp(rows + 4, builder.data() + 0x8B8, 8), 0);
    EXPECT_EQ(word(rows + 4 + 8), TextHash("u_pc_group_PC DISPLAY"));
    const u8* fps = rows + 4 + 40 + 56;
    EXPECT_EQ(word(fps + 8), TextHash("u_pc_fps"));
    const auto* values = reinterpret_cast<const PcPage::ValueList*>(word(fps + 0x18));
    EXPECT_EQ(values->first, reinterpret_cast<uintptr_t>(values->hashes));
    EXPECT_EQ(values->count, 4u);
    EXPECT_EQ(values->seven, 7u);
    EXPECT_EQ(values->hashes[0], TextHash("u_pc_fps=3")) << "the current choice first";
    EXPECT_EQ(values->hashes[1], TextHash("u_pc_fps=0"));
    EXPECT_EQ(word(rows + 4 + 40 + 2 * 56 + 8), TextHash("u_pc_group_PC GRAPHICS"));
    const u8* tail = rows + 308;
    EXPECT_EQ(std::memcmp(tail, builder.data() + 0x9E8, PcPage::BuilderSize - 0x9E8), 0);

    // Labels and the blank value texts are ours; the game's builder changing rebuilds.
    EXPECT_EQ(RecordText(Lookup(TextHash("u_pc_fps"))), "Frame limit");
    EXPECT_EQ(RecordText(Lookup(TextHash("u_pc_fps=2"))), " ");
    Update(menu.data());
    EXPECT_EQ(log.Count("Game UI: Options builder at"), 1u);
    builder[0x500] = 1;
    Update(menu.data());
    EXPECT_EQ(log.Count("Game UI: Options builder at"), 2u);
}

TEST_F(PcPageTest, TheLinesAndTheRowOnEachLine) {
    Start();
    EXPECT_EQ(RowCount(), 4);
    const std::vector<PcLine> lines = ListRows();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].text, "");
    EXPECT_EQ(lines[1].text, "On");
    EXPECT_EQ(lines[2].text, "None");
    EXPECT_EQ(lines[3].text, "");
    EXPECT_EQ(lines[4].text, "Low");
    EXPECT_EQ(lines[5].text, "Turn DLSS off first");
    EXPECT_TRUE(lines[5].constrained);
    EXPECT_FALSE(lines[4].constrained);
    const std::map<u32, s32> want{{0, -1}, {1, 0}, {2, 1}, {3, -1}, {4, 2}, {5, 3}, {6, -1}};
    for (const auto& [line, row] : want) {
        EXPECT_EQ(RowForLine(line), row) << "line " << line;
    }
}

TEST_F(PcPageTest, TheValueThePageShowsStepsTheRowTheSameWay) {
    Start();
    // Frame limit shows choice 3; the value list runs 3, 0, 1, 2.
    Shows("fps", 0); // the page's next value
    Update(menu.data());
    EXPECT_EQ(Current(1), 0);
    EXPECT_TRUE(log.Contains("Game UI: PC row fps -> choice 0"));
    Shows("fps", 3); // one step back from 0
    Update(menu.data());
    EXPECT_EQ(Current(1), 3);
    EXPECT_EQ(settings.set, (std::vector<std::pair<std::string, s32>>{{"fps", 0}, {"fps", 3}}));

    // After the game built its page from the copy, values settle for four updates.
    Mailbox()->redirect_count.fetch_add(1);
    Update(menu.data());
    Shows("fps", 0);
    Update(menu.data());
    EXPECT_EQ(Current(1), 3) << "before the settle mark";
    Updates(3);
    Shows("fps", 0);
    Update(menu.data());
    EXPECT_EQ(Current(1), 0) << "one step from the settled value, 3";
}

TEST_F(PcPageTest, AQueuedStepIsAppliedOnceEitherWay) {
    Start();
    // Shown by the page within 8 updates: the value-text path applies it, once.
    RowEntry(2, 1);
    Update(menu.data());
    Shows("shadows", 1);
    Update(menu.data());
    EXPECT_EQ(Current(2), 1);
    EXPECT_TRUE(PcPage::PendingForTesting().empty());
    Updates(10);
    EXPECT_EQ(settings.set.size(), 1u);

    // Never shown: applied after 8 updates, and the row's value texts wait 30 more.
    RowEntry(0, -1);
    Updates(8);
    EXPECT_EQ(Current(0), 1);
    Update(menu.data());
    EXPECT_EQ(Current(0), 0);
    EXPECT_TRUE(log.Contains("Game UI: PC row vsync -> choice 0 (the page didn't show it)"));
    Shows("vsync", 0);
    Update(menu.data());
    EXPECT_EQ(Current(0), 0) << "ignored after a step the page didn't show";
    EXPECT_EQ(settings.set.size(), 2u);

    // A constrained row, a row out of range: nothing queued.
    RowEntry(3, 1);
    RowEntry(7, 1);
    RowEntry(-1, 1);
    EXPECT_TRUE(PcPage::PendingForTesting().empty());
}

TEST_F(PcPageTest, ARequestArmsThePageUntilThePlayerLeavesThePauseScreen) {
    Install();
    RequestPcPage();
    EXPECT_FALSE(log.Contains("Game UI: PC Settings page asked for")) << "no copy yet";
    Mailbox()->builder.store(reinterpret_cast<uintptr_t>(builder.data()));
    Update(menu.data());
    EXPECT_EQ(RecordText(Lookup(1)), "PC SETTINGS");
    const u8* game_title = Lookup(OptionsTitleHash);
    EXPECT_EQ(game_title, nullptr) << "the game's own Options title";

    RequestPcPage();
    EXPECT_TRUE(log.Contains("Game UI: PC Settings page asked for"));
    EXPECT_EQ(Mailbox()->redirect_source.load(), reinterpret_cast<uintptr_t>(builder.data()));
    EXPECT_EQ(RecordText(Lookup(OptionsTitleHash)), "PC SETTINGS");
    Update(menu.data());
    EXPECT_TRUE(OnPauseScreen());
    // The game builds its page from the copy, the player goes back to the pause screen and on.
    Mailbox()->redirect_count.fetch_add(1);
    page_record[3] = 0x1111;
    Update(menu.data());
    EXPECT_FALSE(log.Contains("Game UI: PC Settings page closed")) << "on the page itself";
    page_record[3] = PauseScreenPage;
    Update(menu.data());
    page_record[3] = 0x2222;
    Update(menu.data());
    EXPECT_TRUE(log.Contains("Game UI: PC Settings page closed"));
    EXPECT_EQ(Mailbox()->redirect_source.load(), 0u);
    EXPECT_EQ(Lookup(OptionsTitleHash), nullptr);
    EXPECT_FALSE(OnPauseScreen());
}

} // namespace
} // namespace Test
