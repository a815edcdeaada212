// play_time.txt: the record's text rules and the record with an injected clock.
#include "emulator/play_time.h"
#include "support/test_env.h"
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Each row runs `before` through UpdatePlayTimeText with a fixed serial and stamp 1000 and
// compares the whole text, so lines that must stay untouched are checked too. Carrying crosses the
// units: 99:59:59 plus 1 s gives 100:00:00. With several lines for the serial, the first readable
// total counts and is written to them all: 0:00:10 plus 5 s replaces 5:00:00 with 0:00:15.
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
    // 3725 is 1 * 3600 + 2 * 60 + 5: hours stand unpadded, minutes and seconds take two digits.
    EXPECT_EQ(Core::FormatPlayTime(3725), "1:02:05");
    EXPECT_EQ(Core::FormatPlayTime(36000), "10:00:00");
}

// Atomic because the record's own thread reads it while the test moves it on.
std::atomic<u64> g_now_ns{0};
u64 FakeSteady() {
    return g_now_ns.load();
}
// Fixed, so the last field of each written line is known beforehand.
s64 FakeUnix() {
    return 1700000000;
}

// Gives an empty string when the file can't be opened, which lets a caller poll before the first
// write.
std::string Read(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(PlayTime, RecordCountsTheTimeBetweenUpdates) {
    ::Test::TempDir dir;
    const auto file = dir.Path() / "play_time.txt";
    // Not zero, so time counted from the clock's origin instead of from Start would show up as 5 s
    // too many.
    g_now_ns = 5'000'000'000;
    Core::PlayTimeRecord record{file, "CUSA51807", &FakeSteady, &FakeUnix};
    record.Update(); // not started: nothing
    EXPECT_FALSE(std::filesystem::exists(file));

    // The interval is far longer than the test, so the writes checked below come from the explicit
    // Update calls.
    record.Start(std::chrono::hours{1});
    g_now_ns += 30'600'000'000; // 30.6 s
    record.Update();
    EXPECT_EQ(Read(file), "CUSA51807 0:00:30 1700000000\n");
    // The 0.6 s left over count with the next 0.5 s.
    g_now_ns += 500'000'000;
    // 0.6 s + 0.5 s is 1.1 s, so one more whole second is written; dropping the remainder at the
    // first update would leave 0:00:30.
    record.Update();
    EXPECT_EQ(Read(file), "CUSA51807 0:00:31 1700000000\n");

    // Stopping does not wait out the interval and adds nothing itself.
    const auto before = std::chrono::steady_clock::now();
    // Timed with the real clock, since the fake one stands still.
    record.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds{5});
    EXPECT_EQ(Read(file), "CUSA51807 0:00:31 1700000000\n");
}

/// Leaves a Unix socket's file at path.
void PlaceSocket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, which leaves room for the terminating zero that strcpy writes.
    ASSERT_LT(path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Binding creates the file, and closing the descriptor does not remove it.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

// What is no file of ours at the name (each refused by the read in its own way: ENXIO, EIO,
// EINVAL, EISDIR, ENOENT) is set aside, and the session's time goes into a fresh file.
TEST(PlayTime, WhatIsNoFileAtTheNameIsSetAsideAndTheTimeCountedInAFreshOne) {
    namespace fs = std::filesystem;
    ::Test::TempDir dir;
    const auto file = dir.Path() / "play_time.txt";
    const auto socket_file = dir.Path() / "socket";
    const struct {
        const char* name;
        std::function<void()> place;
    } cases[] = {
        {"a socket", [&] { PlaceSocket(file); }},
        {"a link to a socket", [&] { fs::create_symlink(socket_file, file); }},
        {"a link to the terminal device", [&] { fs::create_symlink("/dev/tty", file); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directories(file / "inner"); }},
        {"a dangling link", [&] { fs::create_symlink(dir.Path() / "gone", file); }},
    };
    // Made once, outside the loop: the clearing there removes only the two play_time names, so the
    // link's target stays.
    PlaceSocket(socket_file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The .bad file goes too, or one left by the previous case would satisfy the last check.
        for (const char* name : {"play_time.txt", "play_time.txt.bad"}) {
            fs::remove_all(dir.Path() / name);
        }
        // A failed ASSERT in a helper only returns from that helper; this wrapper ends the test as
        // well.
        ASSERT_NO_FATAL_FAILURE(c.place());
        g_now_ns = 1'000'000'000;
        Core::PlayTimeRecord record{file, "CUSA51807", &FakeSteady, &FakeUnix};
        record.Start(std::chrono::hours{1});
        g_now_ns += 30'000'000'000;
        record.Update();
        record.Stop();
        // symlink_status does not follow links, so a link still standing at the name fails here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(Read(file), "CUSA51807 0:00:30 1700000000\n");
        // A dangling link set aside counts as present only because the link itself is looked at.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir.Path() / "play_time.txt.bad")));
    }
}

TEST(PlayTime, ThreadUpdatesEveryInterval) {
    ::Test::TempDir dir;
    const auto file = dir.Path() / "play_time.txt";
    g_now_ns = 1'000'000'000;
    Core::PlayTimeRecord record{file, "CUSA51826", &FakeSteady, &FakeUnix};
    record.Start(std::chrono::milliseconds{20});
    // Moved after Start, so the whole minute falls within the session.
    g_now_ns += 60'000'000'000;
    // Waits at most about 5 s (500 * 10 ms) for the thread's write, with no Update call from the
    // test.
    for (int i = 0; i < 500 && Read(file).find("0:01:00") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    record.Stop();
    // The clock stood still after its one step, so further intervals add nothing and the total is
    // exact.
    EXPECT_EQ(Read(file), "CUSA51826 0:01:00 1700000000\n");
}

} // namespace
