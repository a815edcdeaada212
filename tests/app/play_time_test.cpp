// play_time.txt: the record's text rules and the record with an injected clock.
#include "emulator/play_time.h"
#include "support/test_env.h"
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

TEST(PlayTime, FileTextRules) {
    const struct {
        const char* name;
        const char* before;
        u32 elapsed;
        const char* after;
    } cases[] = {
        {"first run", "", 60, "CUSA51807 0:01:00 1000\n"},
        {"hours past two digits", "CUSA51807 99:59:59 5\n", 1, "CUSA51807 100:00:00 1000\n"},
        {"minutes and seconds", "CUSA51807 1:00:00 5\n", 125, "CUSA51807 1:02:05 1000\n"},
        {"every line of the serial, total from the first",
         "CUSA51807 0:00:10 1\nCUSA51826 2:00:00 2\nCUSA51807 5:00:00 3\n", 5,
         "CUSA51807 0:00:15 1000\nCUSA51826 2:00:00 2\nCUSA51807 0:00:15 1000\n"},
        {"blank and foreign lines keep their place", "\nnotes here\n\nCUSA51807 0:00:01 9\n", 1,
         "\nnotes here\n\nCUSA51807 0:00:02 1000\n"},
        {"malformed total counts from zero", "CUSA51807 soon 9\n", 30,
         "CUSA51807 0:00:30 1000\n"},
        {"a malformed line is passed over", "CUSA51807 x:1 9\nCUSA51807 1:00:00 9\n", 30,
         "CUSA51807 1:00:30 1000\nCUSA51807 1:00:30 1000\n"},
        {"no final line feed", "CUSA51826 0:00:01 1", 1,
         "CUSA51826 0:00:01 1\nCUSA51807 0:00:01 1000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Core::UpdatePlayTimeText(c.before, "CUSA51807", c.elapsed, 1000).text, c.after);
    }
    EXPECT_EQ(Core::FormatPlayTime(3725), "1:02:05");
    EXPECT_EQ(Core::FormatPlayTime(36000), "10:00:00");
}

std::atomic<u64> g_now_ns{0};
u64 FakeSteady() {
    return g_now_ns.load();
}
s64 FakeUnix() {
    return 1700000000;
}

std::string Read(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(PlayTime, RecordCountsTheTimeBetweenUpdates) {
    ::Test::TempDir dir;
    const auto file = dir.Path() / "play_time.txt";
    g_now_ns = 5'000'000'000;
    Core::PlayTimeRecord record{file, "CUSA51807", &FakeSteady, &FakeUnix};
    record.Update(); // not started: nothing
    EXPECT_FALSE(std::filesystem::exists(file));

    record.Start(std::chrono::hours{1});
    g_now_ns += 30'600'000'000; // 30.6 s
    record.Update();
    EXPECT_EQ(Read(file), "CUSA51807 0:00:30 1700000000\n");
    // The 0.6 s left over count with the next 0.5 s.
    g_now_ns += 500'000'000;
    record.Update();
    EXPECT_EQ(Read(file), "CUSA51807 0:00:31 1700000000\n");

    // Stopping does not wait out the interval and adds nothing itself.
    const auto before = std::chrono::steady_clock::now();
    record.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds{5});
    EXPECT_EQ(Read(file), "CUSA51807 0:00:31 1700000000\n");
}

TEST(PlayTime, ThreadUpdatesEveryInterval) {
    ::Test::TempDir dir;
    const auto file = dir.Path() / "play_time.txt";
    g_now_ns = 1'000'000'000;
    Core::PlayTimeRecord record{file, "CUSA51826", &FakeSteady, &FakeUnix};
    record.Start(std::chrono::milliseconds{20});
    g_now_ns += 60'000'000'000;
    for (int i = 0; i < 500 && Read(file).find("0:01:00") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    record.Stop();
    EXPECT_EQ(Read(file), "CUSA51826 0:01:00 1700000000\n");
}

} // namespace
