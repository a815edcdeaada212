// Native draws with several game threads drawing at once through both caves and the ring,
// while the command processor's thread checks draws and a report takes the counts: every
// capture, check and made call is counted once (also run under ThreadSanitizer).

#include "common/env_switch.h"
#include "common/perf_counters.h"
#include "core/game_hooks/native_draws.h"
#include "support/fake_instanced_draw.h"
#include "support/log_capture.h"
#include "support/pm4_builder.h"
#include "support/test_env.h"
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>

namespace Test {
namespace {

using namespace Core::NativeDraws;

u8* g_ring = nullptr;

struct Totals {
    u64 captured = 0;
    u64 decoded = 0;
    u64 dropped = 0;
    u64 made = 0;
};

// Sums what every report logged.
Totals SumReports(const LogCapture& log) {
    Totals totals;
    for (const auto& line : log.Lines()) {
        unsigned long long a = 0, b = 0, c = 0;
        if (const char* at = std::strstr(line.text.c_str(), "Native draws (10 s): ")) {
            if (std::sscanf(at,
                            "Native draws (10 s): %llu instanced draws captured; of %llu indexed "
                            "draws decoded",
                            &a, &b) == 2) {
                totals.captured += a;
                totals.decoded += b;
                if (const char* dropped = std::strstr(at, " captures dropped unmatched")) {
                    const char* start = dropped;
                    while (start > at && start[-1] != ' ') {
                        --start;
                    }
                    std::sscanf(start, "%llu", &c);
                    totals.dropped += c;
                }
            } else if (std::sscanf(at, "Native draws (10 s): %llu made into markers", &a) == 1) {
                totals.made += a;
            }
        }
    }
    return totals;
}

TEST(NativeDrawsRaceTest, DrawsOnManyThreadsChecksAndReportsAreEachCountedOnce) {
    ResetForTesting();
    LogCapture log;
    void* ring = mmap(nullptr, RingSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(ring, MAP_FAILED);
    g_ring = static_cast<u8*>(ring);
    SetRingMapperForTesting([] { return reinterpret_cast<VAddr>(g_ring); });
    {
        SyntheticImage image;
        PlaceFakeInstancedDraw(image);
        ScopedEnv stage("VANTOR_NATIVE_DRAWS", "3");
        ScopedEnv check("VANTOR_NATIVE_DRAWS_CHECK", "1");
        Common::ClearEnvSwitchCache();
        Install(image.Base(), image.Size());
        ASSERT_TRUE(Step4cOn() && CheckOn());

        Pm4Builder packets;
        packets.SetShReg(0x48, {0x11, 0x22});
        packets.SetContextReg(0x18, {1, 2});
        packets.NumInstances(3);
        packets.DrawIndex2(64, 0x12345600, 0x8, 36);
        const u64 draw_offset = 4 * (4 + 4 + 2);

        constexpr int Threads = 4;
        constexpr int Draws = 1500;
        constexpr int Checks = 4000;
        std::atomic<int> drawing{Threads};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&] {
                DrawWriter writer;
                writer.words = packets.Words();
                DrawCall call(writer);
                std::vector<u32> buffer(0x400);
                for (int i = 0; i < Draws; ++i) {
                    call.SetBuffer(reinterpret_cast<u8*>(buffer.data()), buffer.size() * 4);
                    call.Run(image, 3);
                }
                drawing.fetch_sub(1);
            });
        }
        // The command processor meets the draws in the ring windows, some before their
        // capture is made, some after.
        std::thread gpu([&] {
            const u64 index = DrawCall::IndexAddress;
            const u64 vs = u64{0x11} << 8 | u64{0x22} << 40;
            const u64 ps = u64{0xA1} << 8 | u64{0xA2} << 40;
            for (int i = 0; i < Checks; ++i) {
                const u64 window = reinterpret_cast<uintptr_t>(g_ring) +
                                   u64(i % Threads) * WindowSize;
                const u64 call = u64(i / Threads) % Draws;
                CheckDraw(window + 256 * call + draw_offset, index, DrawCall::IndexCount, 3, vs,
                          ps);
            }
        });
        std::thread reporter([&] {
            while (drawing.load() != 0) {
                Report();
                std::this_thread::yield();
            }
        });
        for (auto& thread : threads) {
            thread.join();
        }
        gpu.join();
        reporter.join();
        Report();

        const Totals totals = SumReports(log);
        EXPECT_EQ(totals.captured, u64{Threads} * Draws);
        EXPECT_EQ(totals.made, u64{Threads} * Draws);
        EXPECT_EQ(totals.decoded, u64{Checks});
        EXPECT_EQ(totals.dropped, 0u);
        EXPECT_EQ(log.Count("Native draws: ring of 96 MB at"), 1u) << "mapped once";
        ResetForTesting();
    }
    munmap(g_ring, RingSize);
    g_ring = nullptr;
}

} // namespace
} // namespace Test
