#include <atomic>
#include <random>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/range_tracker.h"

namespace Render::Vk {
namespace {

TEST(RangeTracker, EdgesOfUnitsPartsStampsAndRows) {
    RangeTracker t;
    t.Add(10, 10, 1);
    EXPECT_FALSE(t.Overlaps(0, 1 << 20, 1));
    EXPECT_FALSE(t.Overlaps(5, 5, 1));
    t.Add(0, 100, 1);
    EXPECT_TRUE(t.Overlaps(200, 300, 1)); // same 256-byte unit, no shared byte
    EXPECT_FALSE(t.Overlaps(256, 300, 1));
    EXPECT_FALSE(t.Overlaps(0, 100, 2)); // another stamp never overlaps
    t.Add(3 << 20, 4 << 20, 1);          // a whole 1 MiB part
    EXPECT_TRUE(t.Overlaps((3 << 20) + 12345, (3 << 20) + 12346, 1));
    EXPECT_FALSE(t.Overlaps((4 << 20), (5 << 20), 1));
    const u64 row = 1ull << 32;
    t.Add(row - 300, row + 10, 2); // across a 4 GiB row
    EXPECT_TRUE(t.Overlaps(row - 1, row, 2));
    EXPECT_TRUE(t.Overlaps(row + 255, row + 256, 2));
    EXPECT_FALSE(t.Overlaps(row + 256, row + 1000, 2));
    EXPECT_FALSE(t.Overlaps(0, 100, 2)); // the first stamp's entries are stale now
    EXPECT_FALSE(t.Overlaps(10 * row, 11 * row, 2)); // beyond everything added
}

// Random ranges of every size around a row boundary against a set of units per stamp.
TEST(RangeTracker, AgreesWithAUnitBitmap) {
    constexpr u64 Base = (1ull << 32) - (160ull << 20);
    constexpr u64 Span = 320ull << 20;
    std::mt19937_64 rng{7};
    RangeTracker t;
    std::vector<bool> oracle(Span >> 8);
    const auto random_range = [&](u64& begin, u64& end) {
        static constexpr u64 sizes[] = {1, 300, 20000, 1 << 20, 5 << 20, 70 << 20, 200 << 20};
        const u64 size = 1 + rng() % sizes[rng() % std::size(sizes)];
        // Half of the ranges crowd into a few words near the row boundary.
        const u64 window = rng() % 2 ? Span - size : std::min<u64>(Span - size, 1 << 16);
        begin = (rng() % 2 ? Base : Base + (160ull << 20) - (1 << 15)) + rng() % window;
        begin = std::min(begin, Base + Span - size);
        end = begin + size;
    };
    for (u64 stamp = 1; stamp <= 40; ++stamp) {
        std::fill(oracle.begin(), oracle.end(), false);
        for (int op = 0; op < 60; ++op) {
            u64 begin, end;
            random_range(begin, end);
            if (rng() % 3 == 0) {
                t.Add(begin, end, stamp);
                for (u64 u = (begin - Base) >> 8; u <= (end - 1 - Base) >> 8; ++u) {
                    oracle[u] = true;
                }
                continue;
            }
            bool expected = false;
            for (u64 u = (begin - Base) >> 8; u <= (end - 1 - Base) >> 8 && !expected; ++u) {
                expected = oracle[u];
            }
            ASSERT_EQ(t.Overlaps(begin, end, stamp), expected)
                << std::hex << begin << "-" << end << " stamp " << stamp;
        }
    }
}

// A tracker sized for its buffer takes adds on one thread while others test it (the draw
// workers read the arena trackers the recording thread fills).
TEST(RangeTracker, ASizedTrackerTakesAddsWhileOtherThreadsTestIt) {
    constexpr u64 Size = 3ull << 30; // past one 64 MiB block and across rows' parts
    RangeTracker t{Size};
    // The stamp whose adds are all done, and the stamp being added (a later stamp hides the
    // earlier ones, so a finished stamp is checked only while the next has not begun).
    std::atomic<u64> published{0};
    std::atomic<u64> begun{0};
    std::atomic<bool> stop{false};
    std::atomic<u64> misses{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937_64 rng{100u + r};
            while (!stop.load()) {
                const u64 stamp = published.load(std::memory_order_acquire);
                const u64 begin = rng() % (Size - (1 << 20));
                (void)t.Overlaps(begin, begin + 1 + rng() % (1 << 20), stamp + 1);
                const bool seen = t.Overlaps(Size - 4096, Size - 4000, stamp);
                std::atomic_thread_fence(std::memory_order_acquire);
                if (stamp != 0 && !seen && begun.load(std::memory_order_relaxed) == stamp) {
                    ++misses;
                }
            }
        });
    }
    std::mt19937_64 rng{9};
    for (u64 stamp = 1; stamp <= 300; ++stamp) {
        begun.store(stamp, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (int i = 0; i < 50; ++i) {
            const u64 begin = rng() % (Size - (64 << 20));
            t.Add(begin, begin + 1 + rng() % (64 << 20), stamp);
        }
        t.Add(Size - 4096, Size - 4000, stamp);
        published.store(stamp, std::memory_order_release);
    }
    stop = true;
    readers.clear();
    EXPECT_EQ(misses.load(), 0u);
    EXPECT_TRUE(t.Overlaps(Size - 4096, Size - 4095, 300));
}

} // namespace
} // namespace Render::Vk
