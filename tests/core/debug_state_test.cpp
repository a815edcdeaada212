// The debug state: pause and resume of listed threads, the guest clock over a pause, the
// frame-dump recorder's walk and snapshots, and the shader binary-info search.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include "common/logging/log.h"
#include "core/debug_state_impl.h"
#include "core/libraries/kernel/time.h"
#include "support/log_capture.h"
#include "support/pm4_builder.h"
#include "support/wait.h"

namespace {

using Core::DebugStateImpl;
using namespace std::chrono_literals;

/// Threads that list themselves and count as fast as they can until told to stop.
class Counting {
public:
    Counting(DebugStateImpl& state, int count, bool log = false) : counts(count) {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, &state, i, log] {
                state.AddCurrentThreadToGuestList();
                ready.fetch_add(1);
                while (!stop.load(std::memory_order_relaxed)) {
                    counts[i].fetch_add(1, std::memory_order_relaxed);
                    if (log) {
                        LOG_INFO(Core, "counting {}", i);
                    }
                }
                state.RemoveCurrentThreadFromGuestList();
            });
        }
        EXPECT_GE(::Test::MsUntil([&] { return ready.load() == count; }), 0.0);
    }
    ~Counting() {
        stop.store(true);
        for (auto& t : threads) {
            t.join();
        }
    }
    std::vector<u64> Counts() const {
        std::vector<u64> out;
        for (const auto& c : counts) {
            out.push_back(c.load());
        }
        return out;
    }
    bool AllMoved(const std::vector<u64>& since) const {
        const auto now = Counts();
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i] == since[i]) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::atomic<u64>> counts;
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
};

TEST(DebugStatePause, StopsEveryListedThreadUntilTheResume) {
    DebugStateImpl state;
    Counting counting{state, 8};
    const auto before_pause = std::chrono::steady_clock::now();
    state.PauseGuestThreads();
    const double pause_ms = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - before_pause)
                                .count();
    EXPECT_LT(pause_ms, 1000.0) << "the pause returns once every thread reported";
    RecordProperty("pause_ms", std::to_string(pause_ms));
    EXPECT_TRUE(state.GuestThreadsPaused());
    const auto held = counting.Counts();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counting.Counts(), held) << "no listed thread moved while paused";

    state.PauseGuestThreads(); // a pause while paused changes nothing
    state.ResumeGuestThreads();
    EXPECT_FALSE(state.GuestThreadsPaused());
    EXPECT_GE(::Test::MsUntil([&] { return counting.AllMoved(held); }), 0.0);
    state.ResumeGuestThreads(); // and a resume while running neither
}

TEST(DebugStatePause, APauseFromAListedThreadStopsTheOthersFirstAndThenItself) {
    DebugStateImpl state;
    Counting counting{state, 3};
    std::atomic<bool> returned{false};
    std::thread pauser{[&] {
        state.AddCurrentThreadToGuestList();
        state.AddCurrentThreadToGuestList(); // listed twice: one removal takes both
        state.PauseGuestThreads();
        returned.store(true);
        state.RemoveCurrentThreadFromGuestList();
    }};
    ASSERT_GE(::Test::MsUntil([&] { return state.GuestThreadsPaused(); }), 0.0);
    const auto held = counting.Counts();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counting.Counts(), held);
    EXPECT_FALSE(returned.load()) << "the caller stops too";
    // The lock is free while the caller is stopped: a thread can still list itself.
    std::thread{[&] {
        state.AddCurrentThreadToGuestList();
        state.RemoveCurrentThreadFromGuestList();
    }}.join();
    state.ResumeGuestThreads();
    EXPECT_GE(::Test::MsUntil([&] { return returned.load(); }), 0.0);
    pauser.join();
    // The pauser is gone from the list: the next pause waits for nobody but the counters.
    state.PauseGuestThreads();
    state.ResumeGuestThreads();
}

TEST(DebugStatePause, TheGuestClockStandsStillWhilePaused) {
    using namespace Libraries::Kernel;
    // Each counter read is bracketed by two TSC reads, so a thread switched out between the
    // reads widens the bracket instead of failing the checks; the slack covers the TSC of
    // another core when the thread moves.
    constexpr s64 Slack = 10'000;
    struct Read {
        u64 before, counter, after;
    };
    const auto read = [] {
        Read r;
        r.before = sceKernelReadTsc();
        r.counter = sceKernelGetProcessTimeCounter();
        r.after = sceKernelReadTsc();
        return r;
    };
    DebugStateImpl state;
    const Read r0 = read();
    state.PauseGuestThreads();
    const u64 paused_from = sceKernelReadTsc();
    std::this_thread::sleep_for(2s);
    const u64 during = sceKernelGetProcessTimeCounter();
    const u64 paused_to = sceKernelReadTsc();
    state.ResumeGuestThreads();
    const Read r1 = read();
    EXPECT_GT(during, r0.counter) << "a host thread sees the clock advance during the pause";
    // The time taken back lies between the narrowest and the widest span of the two reads,
    // less what the counter moved.
    const u64 moved = r1.counter - r0.counter;
    const s64 lost_at_most = static_cast<s64>(r1.after - r0.before) - static_cast<s64>(moved);
    const s64 lost_at_least = static_cast<s64>(r1.before - r0.after) - static_cast<s64>(moved);
    EXPECT_GE(lost_at_most + Slack, static_cast<s64>(paused_to - paused_from))
        << "at least the 2 s slept are taken back";
    EXPECT_LE(lost_at_least, static_cast<s64>(r1.after - r0.before) + Slack);

    state.ResumeGuestThreads(); // not paused: the clock does not move
    const Read r2 = read();
    const s64 counter_moved = static_cast<s64>(r2.counter - r1.counter);
    EXPECT_GE(counter_moved, static_cast<s64>(r2.before - r1.after) - Slack)
        << "nothing taken back";
    EXPECT_LE(counter_moved, static_cast<s64>(r2.after - r1.before) + Slack);
}

TEST(DebugStatePause, AThreadStoppedWhileItLogsDoesNotHoldUpTheResume) {
    ::Test::LogCapture log;
    DebugStateImpl state;
    Counting counting{state, 4, /*log=*/true};
    for (int round = 0; round < 20; ++round) {
        state.PauseGuestThreads();
        state.ResumeGuestThreads();
        LOG_INFO(Frontend, "Game Resumed"); // the window logs after the resume
    }
    EXPECT_EQ(log.Count("Game Resumed"), 20u);
}

constexpr VAddr DumpBase = 0x10'0000;

TEST(DebugStateDump, TheQueueWalkListsDrawAndDispatchPacketsOnce) {
    DebugStateImpl state;
    state.RequestFrameDumps(1);
    ASSERT_EQ(state.FramesLeftToDump(), 1);
    ::Test::Pm4Builder dcb;
    dcb.DrawIndexAuto(3);                 // word 0
    dcb.Raw(0x80000000);                  // type-2 filler, word 3
    dcb.DispatchDirect(1, 1, 1);          // word 4
    dcb.Nop(2);
    const u32 after_nop = dcb.Size();
    dcb.DrawIndexOffset2(3, 0, 3);
    state.PushQueueDump(Core::QueueDumpKind::DrawEngine, 2, 1, dcb.Words(), DumpBase);
    EXPECT_EQ(state.WaitingRegDumps(), 3u);
    EXPECT_EQ(state.WaitingDescription(DumpBase), "#0 h(1048576) queue dcb 2 1");
    EXPECT_EQ(state.WaitingDescription(DumpBase + 4 * 4), "#0 h(1048592) queue dcb 2 1");
    EXPECT_EQ(state.WaitingDescription(DumpBase + 4 * after_nop),
              fmt::format("#0 h({}) queue dcb 2 1", DumpBase + 4 * after_nop));

    // A later dump with a packet at a waiting address keeps the first record and text; a
    // kind past the known three has no name; a packet running past the copy's end is cut.
    ::Test::Pm4Builder other;
    other.DrawIndexAuto(3);
    other.Raw(::Test::Type3Header(0x2D, 200));
    state.PushQueueDump(static_cast<Core::QueueDumpKind>(3), 5, 0, other.Words(), DumpBase);
    EXPECT_EQ(state.WaitingRegDumps(), 4u) << "the cut packet's header lies in the copy";
    EXPECT_EQ(state.WaitingDescription(DumpBase), "#0 h(1048576) queue dcb 2 1");
    state.PushQueueDump(static_cast<Core::QueueDumpKind>(3), 5, 0, other.Words(), 0x20'0000);
    EXPECT_EQ(state.WaitingDescription(0x20'0000), "#0 h(2097152) queue  5 0");
    const auto frames = state.FrameDumps();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].queues.size(), 3u);

    state.OnFrameSubmitted();
    EXPECT_EQ(state.FramesLeftToDump(), 0);
    state.PushQueueDump(Core::QueueDumpKind::DrawEngine, 0, 0, dcb.Words(), 0x30'0000);
    EXPECT_EQ(state.FrameDumps()[0].queues.size(), 3u) << "no frame is dumped: nothing kept";
}

/// Shader programs in host memory, 256-byte aligned as program addresses are.
struct Programs {
    static constexpr std::size_t Size = 0x20000;
    u8* memory;
    Programs() {
        memory = static_cast<u8*>(mmap(nullptr, Size + 4096, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(memory + Size, 4096, PROT_NONE); // an unreadable page after them
    }
    ~Programs() { munmap(memory, Size + 4096); }
    VAddr At(std::size_t offset) const { return reinterpret_cast<VAddr>(memory + offset); }
    void Block(std::size_t offset, u32 length, u64 hash) {
        std::memcpy(memory + offset, "OrbShdr", 7);
        std::memcpy(memory + offset + 8, &length, 4);
        std::memcpy(memory + offset + 16, &hash, 8);
    }
    void Word(std::size_t offset, u32 value) { std::memcpy(memory + offset, &value, 4); }
};

TEST(DebugStateDump, SearchBinaryInfoFindsTheBlockWithinReadableMemoryOnly) {
    Programs p;
    // The header names the block: k = 3 puts it at 4 x (2k + 2) = 32.
    p.Word(0, 0xBEEB03FF);
    p.Word(4, 3);
    p.Block(32, 0x1000, 0xAB);
    auto info = Core::SearchBinaryInfo(p.At(0));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->offset, 32u);
    EXPECT_EQ(info->hash, 0xABu);

    // A header whose position holds no block, and one whose k points at unmapped memory:
    // the scan finds the block.
    p.Word(0x1000, 0xBEEB03FF);
    p.Word(0x1004, 1);
    p.Block(0x1100, 0x800, 0xCD);
    info = Core::SearchBinaryInfo(p.At(0x1000));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->offset, 0x100u);
    p.Word(0x1004, 0x7FFFFFFF);
    info = Core::SearchBinaryInfo(p.At(0x1000));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hash, 0xCDu);

    // The last offset compared is 0xFFFC; a block past it is not found.
    p.Block(0x2000 + 0xFFFC, 0, 1);
    info = Core::SearchBinaryInfo(p.At(0x2000));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->offset, 0xFFFCu);
    std::memset(p.memory + 0x2000 + 0xFFFC, 0, 7);
    p.Block(0x2000 + 0x10000, 0, 1);
    EXPECT_FALSE(Core::SearchBinaryInfo(p.At(0x2000)));

    // Code right before the unreadable page: the search stops there.
    EXPECT_FALSE(Core::SearchBinaryInfo(p.At(Programs::Size - 256)));
}

TEST(DebugStateDump, SnapshotsRecordTheEnabledStagesOnceAtWaitingPackets) {
    constexpr std::array<u32, 5> Blocks{0x2C08, 0x2C48, 0x2C88, 0x2CC8, 0x2D08};
    constexpr std::array<const char*, 5> Names{"fs", "vs", "gs", "es", "hs"};
    Programs p;
    for (u32 s = 0; s < 5; ++s) {
        p.Block(0x1000 * s, 0x1000 + s * 0x400, 0x100 + s);
    }
    struct Case {
        u32 enable;
        std::array<bool, 5> recorded;
    };
    constexpr Case Cases[] = {
        {0, {true, true, false, false, false}},
        {1u << 5, {true, true, true, false, false}},
        {1u << 3, {true, true, false, true, false}},
        {1u << 4, {true, true, false, true, false}},
        {1u << 2, {true, true, false, false, true}},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.enable);
        DebugStateImpl state;
        state.RequestFrameDumps(1);
        ::Test::Pm4Builder dcb;
        dcb.DrawIndexAuto(3);
        state.PushQueueDump(Core::QueueDumpKind::DrawEngine, 0, 0, dcb.Words(), DumpBase);
        std::vector<u32> regs(DebugStateImpl::NumRegisters);
        for (u32 s = 0; s < 5; ++s) {
            const VAddr code = p.At(0x1000 * s);
            regs[Blocks[s]] = static_cast<u32>(code >> 8);
            regs[Blocks[s] + 1] = static_cast<u32>(code >> 40);
            regs[Blocks[s] + 2] = 0x5000 + s;
        }
        regs[0xA2D5] = c.enable;
        state.PushRegsDump(DumpBase, DumpBase + 4, regs); // not waiting: nothing
        EXPECT_TRUE(state.FrameDumps()[0].regs.empty());
        state.PushRegsDump(DumpBase, DumpBase, regs);
        EXPECT_EQ(state.WaitingRegDumps(), 0u);
        regs[0xA2D5] = 0x3F;
        state.PushRegsDump(DumpBase, DumpBase, regs); // its wait ended: nothing more
        const auto frames = state.FrameDumps();
        ASSERT_EQ(frames[0].regs.size(), 1u);
        const auto& dump = frames[0].regs.at(0);
        EXPECT_EQ(dump.registers[0xA2D5], c.enable);
        for (u32 s = 0; s < 5; ++s) {
            SCOPED_TRACE(Names[s]);
            const auto& stage = dump.stages[s];
            if (!c.recorded[s]) {
                EXPECT_TRUE(stage.name.empty());
                continue;
            }
            EXPECT_EQ(stage.name, fmt::format("{}_{:#018x}", Names[s], 0x100 + s));
            EXPECT_EQ(stage.registers[2], 0x5000 + s);
            // The length word's bits above 8, low two bits cleared: s = 0 gives 16 bytes.
            EXPECT_EQ(stage.code.size(), ((0x1000u + s * 0x400) >> 8) & ~3u);
            EXPECT_EQ(std::memcmp(stage.code.data(), "OrbShdr", 7), 0);
        }
    }
}

TEST(DebugStateDump, ComputeSnapshotsAndMissingBlocks) {
    Programs p;
    p.Block(0, 0x300, 0x77); // a length word below 1024: no code bytes
    DebugStateImpl state;
    state.RequestFrameDumps(1);
    ::Test::Pm4Builder acb;
    acb.DispatchDirect(1, 1, 1);
    acb.DispatchDirect(2, 1, 1);
    state.PushQueueDump(Core::QueueDumpKind::Compute, 0, 0, acb.Words(), DumpBase);
    std::array<u32, 80> cs{};
    cs[0xC] = static_cast<u32>(p.At(0) >> 8);
    cs[0xD] = static_cast<u32>(p.At(0) >> 40);
    state.PushRegsDumpCompute(DumpBase, DumpBase, cs);
    // A program without a block: recorded without its code and one warning; the process goes
    // on.
    ::Test::LogCapture log;
    cs[0xC] = static_cast<u32>(p.At(0x8000) >> 8);
    state.PushRegsDumpCompute(DumpBase, DumpBase + 4 * (acb.Size() / 2), cs);
    const std::string warning =
        fmt::format("shader binary info not found at {:#x} (1 times)", p.At(0x8000));
    EXPECT_EQ(log.Count(warning), 1u);
    EXPECT_EQ(log.Count("shader binary info not found"), 1u);
    const auto frames = state.FrameDumps();
    ASSERT_EQ(frames[0].regs.size(), 2u);
    const auto& found = frames[0].regs.at(0);
    EXPECT_TRUE(found.compute);
    EXPECT_EQ(found.compute_stage.name, "cs_0x0000000000000077");
    EXPECT_TRUE(found.compute_stage.code.empty());
    EXPECT_EQ(found.registers[0x2E0C], static_cast<u32>(p.At(0) >> 8));
    EXPECT_TRUE(frames[0].regs.at(4 * (acb.Size() / 2)).compute_stage.name.empty());
}

TEST(DebugState, CollectsShadersAndKeepsTheFrameRate) {
    DebugStateImpl state;
    EXPECT_FLOAT_EQ(state.FrameRate(), 1.0f / 60.0f) << "before the first ImGui frame";
    state.SetFrameRate(59.5f, 0.0168f);
    EXPECT_FLOAT_EQ(state.FrameRate(), 59.5f);
    const std::vector<u32> spirv{1, 2, 3}, code{4, 5};
    state.CollectShader("vs_0x0000000000000001_0", 1, 0x1234, spirv, code, {}, false);
    const auto shaders = state.CollectedShaders();
    ASSERT_EQ(shaders.size(), 1u);
    EXPECT_EQ(shaders[0].spirv, spirv);
    EXPECT_EQ(shaders[0].guest_code, code);
    EXPECT_TRUE(shaders[0].patched_spirv.empty());
}

} // namespace
