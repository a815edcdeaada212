#include "core/hang_watch.h"
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

/// Threads of the process whose host name is exactly name.
int ThreadsNamed(std::string_view name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string seen;
        std::getline(comm, seen);
        count += seen == name;
    }
    return count;
}

TEST(HangWatch, FirstFrameStartsTheWatchThread) {
    EXPECT_EQ(Core::HangWatch::LastFrameNs(), 0);
    // The host shows the watch by the name after the program's prefix.
    const int before = ThreadsNamed("HangWatch");
    Core::HangWatch::OnFrame();
    const s64 first = Core::HangWatch::LastFrameNs();
    EXPECT_GT(first, 0);
    bool named = false;
    for (int i = 0; i < 400 && !named; ++i) {
        named = ThreadsNamed("HangWatch") == before + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    EXPECT_TRUE(named);
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
    Core::HangWatch::OnFrame();
    EXPECT_GT(Core::HangWatch::LastFrameNs(), first);
}

} // namespace
