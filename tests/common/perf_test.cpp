// Counters, zones and thread records of the frame profiler.
#include <atomic>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "common/perf_counters.h"
#include "common/thread.h"

namespace {

using namespace Common::Perf;

// A snapshot holds what was counted since the one before it, so most tests here call this once and
// drop the result, to clear what earlier tests in the same process left behind.
Snapshot Take() {
    Snapshot s;
    TakeSnapshot(s);
    return s;
}

// The expected numbers need the discarded snapshot first: counters belong to the whole process,
// not to one test.
TEST(PerfCounters, SnapshotsCarryIncreasesOnlyAndKeepEndedThreadsCounts) {
    (void)Take();
    EXPECT_EQ(Take(), Snapshot{}) << "nothing recorded: all zero";

    std::thread{[] {
        ThreadCounters& block = CurrentThreadCounters();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&block) % 64, 0u);
        EXPECT_EQ(&block, &CurrentThreadCounters()) << "one block per thread";
        block.Add(Counter::Draws);
        block.Add(Counter::UploadedBytes, 4096);
        block.Add(CounterCount - 1, 7); // a spare slot: never collected
    }}.join();
    // The ended thread counted 1 draw and this thread adds 2, so the next snapshot has to show 3.
    // A thread's counts must outlive it until they are collected.
    CurrentThreadCounters().Add(Counter::Draws, 2);
    // Zones of one kind add up: 1500 + 500 ns gives 2000 ns over 2 calls. The second call passes
    // no amount, so the amount stays at 64.
    RecordZone(ZoneKind::BufferUpload, 1500, 64);
    RecordZone(ZoneKind::BufferUpload, 500);

    const Snapshot first = Take();
    // A snapshot is one flat array. The start of a section plus the counter or zone kind gives the
    // index of a value.
    EXPECT_EQ(first[SnapshotCounters + Counter::Draws], 3u);
    EXPECT_EQ(first[SnapshotCounters + Counter::UploadedBytes], 4096u);
    EXPECT_EQ(first[SnapshotCounters + Counter::FarCascadeDrawsKept], 0u);
    const u32 upload = static_cast<u32>(ZoneKind::BufferUpload);
    EXPECT_EQ(first[SnapshotZoneNs + upload], 2000u);
    EXPECT_EQ(first[SnapshotZoneCalls + upload], 2u);
    EXPECT_EQ(first[SnapshotZoneAmount + upload], 64u);
    // Summing the whole array catches a value that lands in a slot not checked above. The sum is
    // 6165; the spare slot's 7 would make it 6172.
    u64 total = 0;
    for (const u64 v : first) {
        total += v;
    }
    EXPECT_EQ(total, 3u + 4096 + 2000 + 2 + 64) << "the spare slot never shows";

    EXPECT_EQ(Take(), Snapshot{}) << "the ended thread's count stays in the sums only";
    // This sum is not cleared by snapshots. It is compared with >= because other tests in the
    // process may have counted draws too.
    EXPECT_EQ(SumCounter(Counter::Draws) >= 3, true);
}

TEST(PerfCounters, ThreadsOneAfterAnotherReuseOneBlockAndLoseNoCount) {
    (void)Take();
    const auto count_once = [] {
        std::thread{[] { CurrentThreadCounters().Add(Counter::Draws); }}.join();
    };
    count_once();
    // The number of blocks is read after one thread has come and gone, so that a block made for
    // that first thread is already included and the 50 threads after it must add none.
    const std::size_t blocks = CounterBlockCount();
    for (int i = 0; i < 50; ++i) {
        count_once();
    }
    EXPECT_EQ(CounterBlockCount(), blocks) << "an ended thread's block is counted on again";
    // One draw from the first thread and 50 from the loop. Reusing a block must not wipe a count
    // that no snapshot has collected yet.
    EXPECT_EQ(Take()[SnapshotCounters + Counter::Draws], 51u);
}

// Threads count and close zones while another takes snapshots, and end while it does: every
// count arrives in exactly one snapshot, none is lost at a thread's end or taken twice.
TEST(PerfCounters, CountsMadeWhileSnapshotsAreTakenArriveOnce) {
    constexpr int Threads = 4;
    constexpr u64 Rounds = 20'000;
    (void)Take();
    // Each worker lowers this after its last count, and the main thread takes snapshots for as
    // long as it is above zero.
    std::atomic<int> running{Threads};
    // Halfway, each thread waits for a snapshot, so at least one is taken while counts are
    // being made however the threads are scheduled.
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&] {
            ThreadCounters& block = CurrentThreadCounters();
            for (u64 round = 0; round < Rounds; ++round) {
                if (round == Rounds / 2) {
                    // This wait cannot hang: a waiting worker has not lowered the running count,
                    // so the main thread keeps taking snapshots and soon stores a number above
                    // zero.
                    while (taken.load() == 0) {
                        std::this_thread::yield();
                    }
                }
                block.Add(Counter::Draws);
                block.Add(Counter::UploadedBytes, 3);
                RecordZone(ZoneKind::BufferUpload, 2, 1);
            }
            running.fetch_sub(1);
        });
    }
    const u32 upload = static_cast<u32>(ZoneKind::BufferUpload);
    u64 draws = 0, bytes = 0, zone_ns = 0, zone_calls = 0, zone_amount = 0;
    // Adds one snapshot to the totals. As a snapshot holds increases only, the plain sum over all
    // of them must equal what the workers counted.
    const auto add = [&](const Snapshot& s) {
        draws += s[SnapshotCounters + Counter::Draws];
        bytes += s[SnapshotCounters + Counter::UploadedBytes];
        zone_ns += s[SnapshotZoneNs + upload];
        zone_calls += s[SnapshotZoneCalls + upload];
        zone_amount += s[SnapshotZoneAmount + upload];
    };
    int snapshots = 0;
    while (running.load() > 0) {
        add(Take());
        // Stored after the snapshot is complete, so a worker that sees it knows that its first
        // half was counted while a snapshot was really taken.
        taken.store(++snapshots);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Collects what was counted after the loop's last snapshot. It has to follow the joins, or the
    // totals could fall short.
    add(Take());
    EXPECT_GT(snapshots, 0);
    // 4 threads times 20,000 rounds is 80,000 draws. A lost count makes the total smaller, one
    // taken twice makes it larger.
    EXPECT_EQ(draws, Threads * Rounds);
    EXPECT_EQ(bytes, 3 * Threads * Rounds);
    EXPECT_EQ(zone_ns, 2 * Threads * Rounds);
    EXPECT_EQ(zone_calls, Threads * Rounds);
    EXPECT_EQ(zone_amount, Threads * Rounds);
}

TEST(PerfCounters, ScopedZoneRecordsWhenClosedUnlessCancelled) {
    (void)Take();
    {
        // The inner braces matter: the zone is recorded when it is destroyed, which must happen
        // before the snapshot below.
        ScopedZone zone{ZoneKind::TextureUpload};
        zone.SetAmount(1 << 20);
    }
    {
        ScopedZone cancelled{ZoneKind::TextureUpload, 99};
        // Had this zone been recorded as well, the checks below would see 2 calls and an amount 99
        // too high.
        cancelled.Cancel();
    }
    const Snapshot s = Take();
    const u32 kind = static_cast<u32>(ZoneKind::TextureUpload);
    EXPECT_EQ(s[SnapshotZoneCalls + kind], 1u);
    EXPECT_EQ(s[SnapshotZoneAmount + kind], 1u << 20);
    // The duration is real time, so only its being above zero can be checked.
    EXPECT_GT(s[SnapshotZoneNs + kind], 0u);
}

TEST(PerfCounters, FaultAndReadbackZonesGoToTheThreadsRecordCutAtTheFiberMark) {
    (void)TakeThreadTimes();
    // Runs one zone on a new thread and waits for its end, so the times are read after the thread
    // has gone. With the fiber name set, the thread's full name is "Game:Worker@@fiber"; the
    // record must keep only the part before the mark.
    const auto run = [](const char* name, ZoneKind kind, u64 ns) {
        std::thread{[=] {
            Common::SetCurrentThreadName(name);
            Common::SetCurrentFiberName("fiber");
            RecordZone(kind, ns);
            RecordZone(ZoneKind::GpuWait, 1); // not a per-thread kind
        }}.join();
    };
    run("Game:Worker", ZoneKind::PageFaults, 300);
    run("Game:Worker", ZoneKind::ReadbackWait, 200);
    run("Game:Loader", ZoneKind::PageFaults, 100);

    std::vector<ThreadTimes> times = TakeThreadTimes();
    ASSERT_EQ(times.size(), 3u) << "one record per thread, in creation order";
    EXPECT_EQ(times[0].name, "Game:Worker");
    EXPECT_EQ(times[0].fault_ns, 300u);
    EXPECT_EQ(times[1].name, "Game:Worker") << "two threads, one name: two parts";
    EXPECT_EQ(times[1].readback_ns, 200u);
    EXPECT_EQ(times[2].name, "Game:Loader");
    EXPECT_TRUE(TakeThreadTimes().empty()) << "taking clears the times";
}

TEST(PerfCounters, PreparedThreadsCountWithoutRegistering) {
    // A new thread is used because the test's own thread may already have a block from earlier
    // tests, which would hide a block being created late.
    std::thread{[] {
        PrepareCurrentThread();
        const std::size_t blocks = CounterBlockCount();
        CurrentThreadCounters().Add(Counter::WriteFaults);
        RecordZone(ZoneKind::PageFaults, 10);
        // The count was read after the preparation, so a counter or zone that still registered
        // something on first use would raise it.
        EXPECT_EQ(CounterBlockCount(), blocks);
    }}.join();
    (void)TakeThreadTimes();
}

} // namespace
