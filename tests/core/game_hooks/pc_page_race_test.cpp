// The PC Settings rows shared by the game's menu thread and the overlays: steps queued and lines
// read while the main menu's updates apply value texts, pending steps and refreshes.

#include "pc_page_fixture.h"
#include <atomic>
#include <thread>

namespace Test {
namespace {

class PcPageRaceTest : public PcPageTest {};

TEST_F(PcPageRaceTest, TheOverlaysReadAndQueueWhileTheMenuUpdates) {
    Start();
    std::atomic<bool> stop{false};
    std::thread overlay([&] {
        for (int i = 0; !stop.load(); ++i) {
            RowEntry(i % 4, i % 2 == 0 ? 1 : -1);
            EXPECT_LE(ListRows().size(), 6u);
            RowForLine(static_cast<u32>(i % 7));
            RequestPcPage();
        }
    });
    for (int i = 0; i < 300; ++i) {
        Shows("fps", i % 4);
        Update(menu.data());
    }
    stop = true;
    overlay.join();
    EXPECT_EQ(RowCount(), 4);
}

} // namespace
} // namespace Test
