/*
 * Checks a bounded queue of log records: order is kept while its ring grows, storage follows the
 * backlog and not the bound, and a push into a full queue waits until a record is taken. A pop
 * with a wait of 0 ms serves as a poll, and returns false once the queue is empty.
 */
#include "common/logging/record_queue.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using Common::Log::RecordQueue;
using namespace std::chrono_literals;

TEST(RecordQueue, KeepsOrderWhileGrowingAcrossTheWrap) {
    RecordQueue<std::string> queue{1000};
    EXPECT_EQ(queue.AllocatedSlots(), 0u); // nothing before the first record
    std::string out;
    // Records are numbered in push order, so a lost, doubled or swapped one shows at the next pop.
    // The difference of the two is the backlog.
    int next_in = 0, next_out = 0;
    // Leave the head mid-ring before each growth, so growth has to unwrap.
    for (const int backlog : {10, 60, 100, 300, 1000}) {
        // Tops the backlog up: the first round pushes 10 and pops 5, the second pushes 55 to reach
        // 60.
        while (next_in - next_out < backlog) {
            queue.Push(std::to_string(next_in++));
        }
        for (int i = 0; i < backlog / 2; ++i) {
            ASSERT_TRUE(queue.PopFor(out, 0ms));
            ASSERT_EQ(out, std::to_string(next_out++));
        }
    }
    while (queue.PopFor(out, 0ms)) {
        ASSERT_EQ(out, std::to_string(next_out++));
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(queue.AllocatedSlots(), 1000u); // never past the bound
}

TEST(RecordQueue, SmallBacklogAllocatesLittle) {
    RecordQueue<std::string> queue{32768};
    std::string out;
    for (int i = 0; i < 10000; ++i) {
        queue.Push("line");
        ASSERT_TRUE(queue.PopFor(out, 0ms));
    }
    // The backlog never exceeds one record, so 10,000 pushes must not grow the ring.
    EXPECT_EQ(queue.AllocatedSlots(), RecordQueue<std::string>::InitialSlots);
}

TEST(RecordQueue, FullQueueMakesThePusherWait) {
    RecordQueue<int> queue{2};
    queue.Push(1);
    queue.Push(2);
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        queue.Push(3);
        pushed = true;
    });
    // Gives the pusher time to reach the full queue; checked at once, the flag could be false only
    // because the thread had not started.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed);
    int out = 0;
    ASSERT_TRUE(queue.PopFor(out, 0ms));
    EXPECT_EQ(out, 1);
    pusher.join();
    EXPECT_TRUE(pushed);
    for (const int want : {2, 3}) {
        ASSERT_TRUE(queue.PopFor(out, 5s));
        EXPECT_EQ(out, want);
    }
    EXPECT_FALSE(queue.PopFor(out, 1ms));
}

} // namespace
