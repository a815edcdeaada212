// The PC Settings rows shared by the game's menu thread and the overlays: steps queued and lines
// read while the main menu's updates apply value texts, pending steps and refreshes; and the
// menu's snapshot read by the overlays while each update publishes a new one.

#include "common/thread.h"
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
    std::atomic<u64> fresh{0};
    std::thread menu_mouse([&] {
        while (!stop.load()) {
            const MenuState seen = ReadMenuStateAt(Common::SteadyNowNs());
            if (seen.valid) {
                EXPECT_EQ(seen.menu, reinterpret_cast<uintptr_t>(menu.data()));
                fresh.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        Shows("fps", i % 4);
        Update(menu.data());
    }
    // The last snapshot stays fresh for 250 ms: the reader sees one.
    const s64 give_up = Common::SteadyNowNs() + 5'000'000'000;
    while (fresh.load() == 0 && Common::SteadyNowNs() < give_up) {
        std::this_thread::yield();
    }
    EXPECT_GT(fresh.load(), 0u);
    stop = true;
    overlay.join();
    menu_mouse.join();
    EXPECT_EQ(RowCount(), 4);
}

} // namespace
} // namespace Test
