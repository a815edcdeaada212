#include "core/hang_watch.h"
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

bool ThreadNamed(std::string_view part) {
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(HangWatch, FirstFrameStartsTheWatchThread) {
    EXPECT_EQ(Core::HangWatch::LastFrameNs(), 0);
    // The host keeps 15 bytes of a name: the watch shows as "VantorEmberlin:".
    EXPECT_FALSE(ThreadNamed("VantorEmberlin"));
    Core::HangWatch::OnFrame();
    const s64 first = Core::HangWatch::LastFrameNs();
    EXPECT_GT(first, 0);
    bool named = false;
    for (int i = 0; i < 200 && !named; ++i) {
        named = ThreadNamed("VantorEmberlin");
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    EXPECT_TRUE(named);
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
    Core::HangWatch::OnFrame();
    EXPECT_GT(Core::HangWatch::LastFrameNs(), first);
}

} // namespace
