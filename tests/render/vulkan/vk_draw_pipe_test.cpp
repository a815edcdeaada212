#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/vk_draw_pipe.h"
#include "support/wait.h"

namespace Render::Vk {
namespace {

/// A reader that records each body's first word and size, checks the body's fill, and can be
/// held back by the test.
struct Reader {
    std::atomic<bool> hold{false};
    std::atomic<u32> idle_calls{0};
    std::mutex mutex;
    std::vector<std::pair<u32, u32>> seen; // {sequence, body size}
    std::atomic<u32> bad_bodies{0};
    DrawPipe* pipe = nullptr;
    /// Sequence number whose handler consumes the records up to resume_to.
    u32 resume_at = ~0u;
    u64 resume_to = 0;

    static void Handle(void* context, const u8* body, u32 size) {
        auto* self = static_cast<Reader*>(context);
        while (self->hold.load()) {
            std::this_thread::yield();
        }
        u32 sequence;
        std::memcpy(&sequence, body, 4);
        for (u32 i = 4; i < size; ++i) {
            if (body[i] != static_cast<u8>(sequence + i)) {
                self->bad_bodies.fetch_add(1);
                break;
            }
        }
        {
            std::scoped_lock lock{self->mutex};
            self->seen.emplace_back(sequence, size);
        }
        if (sequence == self->resume_at) {
            self->pipe->SetResumePosition(self->resume_to);
        }
    }
    static void Idle(void* context) {
        static_cast<Reader*>(context)->idle_calls.fetch_add(1);
    }
    std::vector<std::pair<u32, u32>> Seen() {
        std::scoped_lock lock{mutex};
        return seen;
    }
    std::size_t Count() {
        std::scoped_lock lock{mutex};
        return seen.size();
    }
};

class DrawPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        pipe = std::make_unique<DrawPipe>(&Reader::Handle, &Reader::Idle, &reader);
        reader.pipe = pipe.get();
    }
    /// Writes one record whose body is the sequence number and a fill derived from it.
    void Write(u32 sequence, u32 size) {
        u8* body = pipe->Reserve(size);
        std::memcpy(body, &sequence, 4);
        for (u32 i = 4; i < size; ++i) {
            body[i] = static_cast<u8>(sequence + i);
        }
        pipe->Commit(size);
    }
    bool Drained() {
        return pipe->ReadPosition() == pipe->PublishedPosition();
    }

    Reader reader;
    std::unique_ptr<DrawPipe> pipe;
};

TEST_F(DrawPipeTest, RecordsArriveInOrderWholeAcrossSeveralLaps) {
    // Sizes from tiny to 1 MiB, about 3.5 laps in all, so records end near every lap boundary.
    std::vector<u32> sizes;
    u64 total = 0;
    for (u32 i = 0; total < 3 * DrawPipe::RingSize + DrawPipe::RingSize / 2; ++i) {
        const u32 size = 4 + (i * 7919u) % (1u << 20);
        sizes.push_back(size);
        total += size;
    }
    for (u32 i = 0; i < sizes.size(); ++i) {
        Write(i, sizes[i]);
    }
    ASSERT_TRUE(pipe->WaitDrained() || Drained());
    const auto seen = reader.Seen();
    ASSERT_EQ(seen.size(), sizes.size());
    for (u32 i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(seen[i].first, i);
        ASSERT_EQ(seen[i].second, sizes[i]);
    }
    EXPECT_EQ(reader.bad_bodies.load(), 0u);
    EXPECT_GT(pipe->WritePosition(), 3 * DrawPipe::RingSize);
    EXPECT_EQ(pipe->GetStats().records_written, sizes.size());
}

TEST_F(DrawPipeTest, ARecordEndingAtTheLapEndFitsAndOnePastItMovesToTheNextLap) {
    // 15 records of 1 MiB (header included) and one short of the last MiB: the lap is full.
    constexpr u32 Body = (1u << 20) - DrawPipe::HeaderSize;
    for (u32 i = 0; i < 15; ++i) {
        Write(i, Body);
    }
    Write(15, Body);
    EXPECT_EQ(pipe->WritePosition(), DrawPipe::RingSize) << "no wrap marker for an exact fit";
    // Now offset 64 into the second lap, then a record that does not fit the rest of it.
    Write(16, 56);
    for (u32 i = 17; i < 32; ++i) {
        Write(i, Body);
    }
    EXPECT_EQ(pipe->WritePosition(), DrawPipe::RingSize + 64 + 15 * (1u << 20));
    Write(32, Body);
    EXPECT_EQ(pipe->WritePosition(), 2 * DrawPipe::RingSize + (1u << 20))
        << "the record that would cross the lap end starts the next lap";
    pipe->WaitDrained();
    const auto seen = reader.Seen();
    ASSERT_EQ(seen.size(), 33u);
    for (u32 i = 0; i < 33; ++i) {
        EXPECT_EQ(seen[i].first, i);
    }
    EXPECT_EQ(reader.bad_bodies.load(), 0u);
}

TEST_F(DrawPipeTest, AFourMegabyteRecordFits) {
    Write(1, DrawPipe::MaxRecordSize - DrawPipe::HeaderSize);
    pipe->WaitDrained();
    ASSERT_EQ(reader.Count(), 1u);
    EXPECT_EQ(pipe->WritePosition(), DrawPipe::MaxRecordSize);
}

TEST(DrawPipeDeathTest, ARecordPastFourMegabytesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto oversized = [] {
        Reader reader;
        DrawPipe pipe{&Reader::Handle, nullptr, &reader};
        pipe.Reserve(DrawPipe::MaxRecordSize - DrawPipe::HeaderSize + 1);
    };
    EXPECT_DEATH(oversized(), "Draw pipe record of 4194368 bytes");
}

TEST_F(DrawPipeTest, DrainWaitsOnlyWhenSomethingIsPending) {
    EXPECT_FALSE(pipe->WaitDrained());
    EXPECT_EQ(pipe->GetStats().stall_count, 0u);
    EXPECT_EQ(pipe->GetStats().lag_total, 0u);
    EXPECT_EQ(pipe->DrainRequests(), 1u); // counted though it did not wait

    reader.hold = true;
    Write(0, 100);
    Write(1, 100);
    std::atomic<bool> waited{false};
    std::atomic<bool> returned{false};
    std::jthread drainer{[&] {
        waited = pipe->WaitDrained();
        returned = true;
    }};
    // The drainer counts its stall before it sleeps: from then on it must not return while the
    // reader is held.
    const double stalled = ::Test::MsUntil([&] { return pipe->GetStats().stall_count == 1; });
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(reader.Count(), 0u);
    reader.hold = false;
    ASSERT_GE(stalled, 0.0) << "the drain never waited";
    if (::Test::MsUntil([&] { return returned.load(); }) < 0.0) {
        ADD_FAILURE() << "the drain did not return once the reader went on";
        std::abort(); // the drainer would hang the join
    }
    drainer.join();
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(reader.Count(), 2u);
    EXPECT_EQ(pipe->DrainRequests(), 2u);
    const DrawPipe::Stats stats = pipe->GetStats();
    EXPECT_EQ(stats.stall_count, 1u);
    EXPECT_GE(stats.lag_total, 64u);
    EXPECT_LE(stats.lag_total, 256u);
    EXPECT_EQ(stats.lag_max, stats.lag_total);
}

TEST_F(DrawPipeTest, AHandlerThatConsumesRecordsAheadResumesPastThem) {
    reader.hold = true;
    Write(0, 50); // 64 bytes each
    Write(1, 50);
    Write(2, 50);
    Write(3, 50);
    // The handler of record 0 takes records 1 and 2 as its own.
    reader.resume_at = 0;
    reader.resume_to = 3 * 64;
    // A drain waiter whose target (after record 2) lies between the two positions is woken.
    std::atomic<bool> woke{false};
    std::jthread drainer{[&] {
        while (pipe->ReadPosition() < 3 * 64) {
            std::this_thread::yield();
        }
        woke = true;
    }};
    reader.hold = false;
    pipe->WaitDrained();
    drainer.join();
    EXPECT_TRUE(woke.load());
    const auto seen = reader.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 0u);
    EXPECT_EQ(seen[1].first, 3u);
}

TEST_F(DrawPipeTest, AnIdleReaderSleepsAndTheNextCommitWakesIt) {
    ASSERT_GE(::Test::MsUntil([&] { return pipe->ReaderSleeping(); }), 0.0);
    EXPECT_GE(reader.idle_calls.load(), 1u);
    Write(7, 16);
    ASSERT_GE(::Test::MsUntil([&] { return reader.Count() == 1; }), 0.0);
    // It goes back to sleep once the ring is empty again.
    ASSERT_GE(::Test::MsUntil([&] { return pipe->ReaderSleeping(); }), 0.0);
}

TEST_F(DrawPipeTest, DestroyingThePipeHandlesEveryPendingRecordFirst) {
    reader.hold = true;
    for (u32 i = 0; i < 100; ++i) {
        Write(i, 200);
    }
    std::jthread release{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        reader.hold = false;
    }};
    pipe.reset();
    EXPECT_EQ(reader.Count(), 100u);
}

TEST_F(DrawPipeTest, AWriterThatFillsTheRingWaitsForTheReader) {
    // Three laps of records while the reader is slow: the writer must wait, never overwrite.
    reader.hold = true;
    std::jthread release{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{30});
        reader.hold = false;
    }};
    constexpr u32 Body = (1u << 20) - 100;
    for (u32 i = 0; i < 48; ++i) {
        Write(i, Body);
    }
    pipe->WaitDrained();
    const auto seen = reader.Seen();
    ASSERT_EQ(seen.size(), 48u);
    EXPECT_EQ(reader.bad_bodies.load(), 0u);
}

} // namespace
} // namespace Render::Vk
