// The command processor with a renderer bound: draws and dispatches reach it, memory work goes
// through its draw pipe, and waits on labels still queued there are answered from the pending
// records.

#include <algorithm>
#include <optional>
#include <fmt/format.h>
#include "render/amdgpu/registers.h"
#include "render/amdgpu/wake_word.h"
#include "support/log_capture.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

namespace Test {
namespace {

using namespace AmdGpu;

class PipeTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override { Start(); }
    void Run(const Pm4Builder& b) {
        ASSERT_TRUE(Submit(b));
        ASSERT_TRUE(Sync());
    }
};

/// What reaches the recording renderer, and when the command processor drains its pipe.
class PipeCallsTest : public PipeTest {};

TEST_P(PipeCallsTest, DrawsReachTheRenderer) {
    const VAddr args = memory.Alloc(64);
    Run(Pm4Builder{}
            .DrawIndexAuto(3)
            .DrawIndexOffset2(10, 7, 3)
            .DrawIndex2(10, 0, 0, 3)
            .SetBase(args)
            .DrawIndirect(16, 0x10, 0x11)
            .DispatchDirect(1, 2, 3, 1)
            .DispatchDirect(1, 1, 1, 0));
    const auto calls = rasterizer->Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "Draw(false,0)");
    EXPECT_EQ(calls[1], "Draw(true,7)");
    EXPECT_EQ(calls[2], "Draw(true,0)");
    EXPECT_EQ(calls[3], fmt::format("DrawIndirect(false,{:#x},16,16,1,0x0,0x10,0x11)", args));
    EXPECT_EQ(calls[4], "DispatchDirect");
    // The disabled dispatch still stored its registers.
    EXPECT_EQ(gpu->ComputeRegs(0)[1], 1u);
    EXPECT_EQ(gpu->ComputeRegs(0)[0], 0u);
}

// An indirect dispatch stores the initiator its packet carries, as a direct one does, and is
// enabled by it; one cut short of that word keeps the last dispatch's. Each dispatch marks a
// buffer of its own on a device.
TEST_P(PipeTest, AnIndirectDispatchTakesItsOwnPacketsInitiator) {
    const VAddr args = memory.Alloc(64);
    for (u32 i = 0; i < 3; ++i) {
        memory.Write32(args + 16 + 4 * i, 1); // one group
    }
    const std::string indirect = fmt::format("DispatchIndirect({:#x},16,12)", args);
    struct Case {
        const char* name;
        u32 direct_initiator;
        std::optional<u32> initiator; ///< none: the packet ends after the offset
        bool dispatched;
        u32 stored;
    };
    const Case cases[] = {
        {"enabled after a disabled direct dispatch", 0, 1, true, 1},
        {"disabled after an enabled one", 1, 0x18, false, 0x18},
        {"cut short after an enabled one", 1, std::nullopt, true, 1},
        {"cut short after a disabled one", 0, std::nullopt, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (rasterizer) {
            rasterizer->ClearCalls();
        }
        const VAddr direct_mark = memory.Alloc(32);
        const VAddr indirect_mark = memory.Alloc(32);
        Pm4Builder b;
        if (!MarkNextDispatches(b, direct_mark)) {
            GTEST_SKIP() << "the marking program was not built";
        }
        b.DispatchDirect(1, 1, 1, c.direct_initiator).SetBase(args);
        MarkNextDispatches(b, indirect_mark);
        if (c.initiator) {
            b.DispatchIndirect(16, *c.initiator);
        } else {
            b.Type3(Pm4Op::DispatchIndirect, {16});
        }
        ASSERT_TRUE(Submit(b));
        ASSERT_TRUE(Sync());
        EXPECT_EQ(Dispatches(indirect, indirect_mark), c.dispatched ? 1u : 0u);
        EXPECT_EQ(Dispatches("DispatchDirect", direct_mark), c.direct_initiator & 1);
        EXPECT_EQ(gpu->ComputeRegs(0)[0], c.stored);
    }
}

// With the pipe held, state and draw packets queue their work and go on; the compute ring's
// submission, still pending, keeps the end of this one from draining too.
TEST_P(PipeTest, StateAndDrawPacketsDoNotDrainThePipe) {
    const VAddr label = memory.Alloc(16);
    HoldPipe();
    const u32 pending = gpu->NumPendingSubmissions();
    const u64 drains = DrainCount();
    const u64 written = Bound()->DrawPipeWritePos();
    ASSERT_TRUE(Submit(Pm4Builder{}
                           .SetContextReg(0x29F, {1})
                           .DrawIndexAuto(3)
                           .EventWriteEop(label, 1, 0, 1)));
    // A drain would stop the command thread there, with the submission pending.
    ASSERT_TRUE(Eventually(
        [&] { return gpu->NumPendingSubmissions() == pending || DrainCount() != drains; }));
    EXPECT_EQ(DrainCount(), drains);
    EXPECT_EQ(gpu->NumPendingSubmissions(), pending);
    EXPECT_GT(Bound()->DrawPipeWritePos(), written);
    EXPECT_EQ(memory.Read32(label), 0u);
    if (rasterizer) {
        EXPECT_EQ(rasterizer->Count("Draw(false,0)"), 1u);
    }
    Release();
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 1u);
}

// Other packets, and the end of the last submission, drain the pipe before they go on: with
// the pipe held the command thread stops there, before it queues the label after them.
TEST_P(PipeTest, OtherPacketsDrainFirst) {
    struct Case {
        const char* name;
        Pm4Builder packet; ///< between the gate and the label; empty: the end of the submission
    };
    Case cases[] = {
        {"COND_EXEC", Pm4Builder{}.CondExec(memory.Alloc(16), 0)},
        {"REWIND", Pm4Builder{}.Rewind(true)},
        {"the end of the submission", Pm4Builder{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VAddr open = memory.Alloc(16);
        const VAddr label = memory.Alloc(16);
        Pm4Builder b;
        b.WaitRegMem(open, 1, ~0u, 3);
        for (const u32 word : c.packet.Words()) {
            b.Raw(word);
        }
        b.EventWriteEop(label, 1, 0, 1);
        ASSERT_TRUE(Submit(b));
        // The waiting submission keeps the batch open until the hold is in the pipe.
        ASSERT_TRUE(Eventually([&] { return gpu->QueueWaitPoint(0) == WaitPoint::WaitRegMem; }));
        HoldPipeOnly();
        ASSERT_TRUE(Eventually([&] { return gpu->NumPendingCommands() == 0; }));
        const u64 drains = DrainCount();
        const u64 written = Bound()->DrawPipeWritePos();
        memory.Write32(open, 1);
        ASSERT_TRUE(Eventually([&] { return DrainCount() > drains; }));
        EXPECT_EQ(DrainCount() - drains, 1u);
        EXPECT_EQ(gpu->NumPendingSubmissions(), 1u);
        const bool at_end = c.packet.Words().empty();
        EXPECT_EQ(Bound()->DrawPipeWritePos() > written, at_end);
        Release();
        ASSERT_TRUE(Sync());
        EXPECT_EQ(memory.Read32(label), 1u);
    }
}

// The renderer records an indirect dispatch at once: on either kind of ring the pipe is drained
// before it, so what was queued there goes first.
TEST_P(PipeCallsTest, AnIndirectDispatchWaitsForThePipeToDrain) {
    const VAddr args = memory.Alloc(64);
    const VAddr written = memory.Alloc(16);
    const auto vqid = gpu->MapComputeQueue(memory.Alloc(16), memory.Alloc(16), 0x1000, 5);
    ASSERT_TRUE(vqid.has_value());
    for (const bool compute : {false, true}) {
        SCOPED_TRACE(compute ? "compute ring" : "graphics ring");
        rasterizer->ClearCalls();
        rasterizer->HoldPipe(true);
        const u32 before = rasterizer->DrainCount();
        Pm4Builder b;
        b.WriteData(written, {compute ? 2u : 1u});
        if (compute) {
            b.DispatchIndirectAsc(args);
            ASSERT_TRUE(gpu->SubmitAsc(*vqid, Place(b)));
        } else {
            b.SetBase(args).DispatchIndirect(16);
            ASSERT_TRUE(Submit(b));
        }
        ASSERT_TRUE(Eventually([&] { return rasterizer->DrainCount() > before; }));
        EXPECT_EQ(rasterizer->Count("DispatchIndirect"), 0u);
        rasterizer->HoldPipe(false);
        ASSERT_TRUE(Sync());
        EXPECT_EQ(memory.Read32(written), compute ? 2u : 1u);
        EXPECT_EQ(rasterizer->Count("DispatchIndirect"), 1u);
    }
}

TEST_P(PipeTest, QueuedLabelWithKnownValueAnswersTheWait) {
    const VAddr label = memory.Alloc(16);
    const VAddr after = memory.Alloc(16);
    HoldPipe();
    const u32 pending = gpu->NumPendingSubmissions();
    ASSERT_TRUE(Submit(Pm4Builder{}
                           .EventWriteEop(label, 1, 0, 1)
                           .WaitRegMem(label, 1, 0xFFFFFFFF, 3)
                           .WriteData(after, {5})));
    // The submission finished while the label write is held.
    ASSERT_TRUE(Eventually([&] { return gpu->NumPendingSubmissions() == pending; }));
    EXPECT_EQ(memory.Read32(label), 0u);
    ASSERT_EQ(gpu->PendingLabels().size(), 2u); // the label, then the WRITE_DATA
    Release();
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 1u);
    EXPECT_EQ(memory.Read32(after), 5u);
}

TEST_P(PipeTest, QueuedLabelWithUnknownValueWaitsForThePipe) {
    const VAddr label = memory.Alloc(16);
    HoldPipe();
    const u32 pending = gpu->NumPendingSubmissions();
    ASSERT_TRUE(Submit(Pm4Builder{}
                           .EventWriteEop(label, 3, 0, 0) // the time: value unknown
                           .WaitRegMem(label, 0, 0xFFFFFFFF, 4)));
    ASSERT_TRUE(Eventually([&] { return gpu->QueueWaitPoint(0) == WaitPoint::WaitRegMem; }));
    EXPECT_EQ(gpu->NumPendingSubmissions(), pending + 1);
    Release();
    ASSERT_TRUE(Sync());
    EXPECT_NE(memory.Read64(label), 0u);
}

TEST_P(PipeTest, SixtyFourBitNotingMakesTwoRecords) {
    const VAddr label = memory.Alloc(16);
    HoldPipe();
    const u32 submissions = gpu->NumPendingSubmissions();
    ASSERT_TRUE(Submit(Pm4Builder{}.EventWriteEop(label, 2, 0, 0x0000000200000001ull)));
    ASSERT_TRUE(Eventually([&] { return gpu->NumPendingSubmissions() == submissions; }));
    const auto pending = gpu->PendingLabels();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].address, label);
    EXPECT_EQ(pending[0].value, 1u);
    EXPECT_EQ(pending[1].address, label + 4);
    EXPECT_EQ(pending[1].value, 2u);
    Release();
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read64(label), 0x0000000200000001ull);
    EXPECT_EQ(Signals(64), 0u);
}

TEST_P(PipeTest, FenceWritesCountAsGuestWrites) {
    const VAddr label = memory.Alloc(16);
    Run(Pm4Builder{}.EventWriteEos(label, 2, 3).WriteData(label + 4, {4}));
    EXPECT_EQ(memory.Read32(label), 3u);
    EXPECT_EQ(memory.Read32(label + 4), 4u);
    EXPECT_EQ(GuestWrites(), 2u);
    EXPECT_EQ(gpu->write_epoch.load(), 2u); // the packet and the queued write
}

TEST_P(PipeTest, QueuedWritesAreLabelWritesForTheCaches) {
    // WRITE_DATA and RELEASE_MEM records clear the GPU-modified state, count as guest writes
    // and bump the wake word, like every other label write.
    const VAddr label = memory.Alloc(16);
    const auto vqid = gpu->MapComputeQueue(memory.Alloc(16), memory.Alloc(16), 64, 1);
    ASSERT_TRUE(vqid);
    const u32 word = GetMemoryWakeWord().Load();
    Run(Pm4Builder{}.WriteData(label, {1, 2}));
    ASSERT_TRUE(gpu->SubmitAsc(*vqid, Place(Pm4Builder{}.ReleaseMem(label + 8, 1, 0, 3))));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 1u);
    EXPECT_EQ(memory.Read32(label + 4), 2u);
    EXPECT_EQ(memory.Read32(label + 8), 3u);
    EXPECT_EQ(GuestWrites(), 2u);
    EXPECT_GE(GetMemoryWakeWord().Load() - word, 2u);
    if (!rasterizer) {
        return;
    }
    EXPECT_EQ(rasterizer->Count(fmt::format("ClearGpuModified({:#x},8)", label)), 1u);
    EXPECT_EQ(rasterizer->Count(fmt::format("ClearGpuModified({:#x},4)", label + 8)), 1u);
    // The caches are told before each write, so the GPU's bytes around it are read back first.
    const auto calls = rasterizer->Calls();
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(at(fmt::format("PrepareGuestWrite({:#x},8)", label)),
              at(fmt::format("ClearGpuModified({:#x},8)", label)));
    EXPECT_LT(at(fmt::format("PrepareGuestWrite({:#x},4)", label + 8)),
              at(fmt::format("ClearGpuModified({:#x},4)", label + 8)));
}

TEST_P(PipeTest, EndOfShaderGdsCopyReadsTheGds) {
    const VAddr label = memory.Alloc(16);
    if (rasterizer) {
        rasterizer->gds_value = 0x600D; // the recording renderer keeps no GDS
    }
    Run(Pm4Builder{}
            .DmaData(2, 1, 0x600D, 0x40, 4) // fill the GDS
            .EventWriteEos(label, 1, (1u << 16) | 0x40));
    EXPECT_EQ(memory.Read32(label), 0x600Du);
    if (rasterizer) {
        EXPECT_EQ(rasterizer->Count("ReadGds(0x40)"), 1u);
    }
}

TEST_P(PipeCallsTest, DmaDataGoesThroughThePipe) {
    const VAddr src = memory.Alloc(64);
    const VAddr dst = memory.Alloc(64);
    Run(Pm4Builder{}
            .DmaData(1, 3, 0x20, dst, 8)    // GDS to memory
            .DmaData(2, 1, 0x5, 0x100, 16)  // fill the GDS
            .DmaData(2, 0, 0x7, dst, 8)     // fill memory
            .DmaData(0, 0, src, dst, 4)     // copy
            .DmaData(2, 1, 0x5, 0xFFF8, 16) // GDS fill past the GDS
    );
    const auto calls = rasterizer->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], fmt::format("InlineData({:#x},0x20,8,false,true)", dst));
    EXPECT_EQ(calls[1], "FillGds(0x100,16,0x5)");
    EXPECT_EQ(calls[2], fmt::format("FillBuffer({:#x},8,0x7,false)", dst));
    EXPECT_EQ(calls[3], fmt::format("InlineData({:#x},{:#x},4,false,false)", dst, src));
    EXPECT_EQ(gpu->write_epoch.load(), 10u); // packet and record each add one
}

TEST_P(PipeTest, OrderedCommandsRunOnThePipeInOrder) {
    std::vector<int> order;
    std::mutex m;
    HoldPipe();
    gpu->SendOrderedCommand([&] {
        std::scoped_lock lock{m};
        order.push_back(1);
    });
    ASSERT_TRUE(Eventually([&] { return gpu->NumPendingCommands() == 0; }));
    {
        std::scoped_lock lock{m};
        EXPECT_TRUE(order.empty()); // queued behind the held pipe, not waited for
    }
    Release();
    ASSERT_TRUE(Sync());
    std::scoped_lock lock{m};
    EXPECT_EQ(order, std::vector<int>{1});
}

TEST_P(PipeCallsTest, UnbindingWaitsForTheCommandBeingHandedToThePipe) {
    // The command runs on the pipe thread while the GPU thread is still inside the hand-over;
    // its waiter unbinds the renderer at once, as a renderer being destroyed does.
    rasterizer->linger_after_enqueue = std::chrono::milliseconds{100};
    std::atomic<bool> ran{false};
    gpu->SendOrderedCommand([&] {
        ran.store(true);
        ran.notify_all();
    });
    ran.wait(false);
    gpu->BindRasterizer(nullptr);
    // Whatever the hand-over does with the renderer is done before the unbinding returns.
    EXPECT_EQ(rasterizer->task_bytes.load(), 104u);
    ASSERT_TRUE(Sync());
}

TEST_P(PipeCallsTest, GuestMarkersNeedTheSwitch) {
    Run(Pm4Builder{}.NamedMarker(0x68750001, "pass").NamedMarker(0x68750002, ""));
    EXPECT_EQ(rasterizer->Count("Marker"), 0u);
}

TEST_P(PipeCallsTest, EndOfFrameRunsOnThePipeAfterSubmitDone) {
    Run(Pm4Builder{}.DrawIndexAuto(3));
    gpu->SubmitDone();
    ASSERT_TRUE(Eventually([&] { return rasterizer->Count("EndOfFrame") == 1; }));
}

class FrameEndTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override { Start(); }
};

// The game's next sceGnmSubmitDone can come while the frame end it asked for already runs (on
// the pipe, or on the command thread itself without one), before the command thread is back
// from queueing that frame end: it ends one more frame. The frame end holds until the game has
// made it, and the command thread comes back only once the frame end has run.
TEST_P(FrameEndTest, ASubmitDoneMadeWhileTheFrameEndRunsEndsOneMoreFrame) {
    rasterizer->wait_after_enqueue = true;
    // 1: the first frame end is running; 2: the game made its next sceGnmSubmitDone.
    std::atomic<int> stage{0};
    rasterizer->on_end_of_frame = [&stage] {
        int expected = 0;
        if (!stage.compare_exchange_strong(expected, 1)) {
            return;
        }
        while (stage.load() == 1) {
            std::this_thread::yield();
        }
    };
    gpu->SubmitDone();
    const bool running = Eventually([&] { return stage.load() == 1; });
    gpu->SubmitDone();
    stage.store(2);
    ASSERT_TRUE(running);
    EXPECT_TRUE(Eventually([&] { return rasterizer->Count("EndOfFrame") == 2; },
                           std::chrono::milliseconds{10000}))
        << "the second sceGnmSubmitDone was lost";
    ASSERT_TRUE(Sync());
    EXPECT_EQ(rasterizer->Count("EndOfFrame"), 2u);
}

class MarkerTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override {
        LiverpoolConfig config;
        config.guest_markers = true;
        Start(config);
    }
};

TEST_P(MarkerTest, GuestMarkersAndTheColourAfterTheName) {
    ASSERT_TRUE(Submit(Pm4Builder{}
                           .NamedMarker(0x68750001, "shadow pass")
                           .NamedMarker(0x6875000E, "hit", 0xFF00FF00)
                           .NamedMarker(0x68750002, "")));
    ASSERT_TRUE(Sync());
    const auto calls = rasterizer->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "MarkerBegin(shadow pass,true)");
    EXPECT_EQ(calls[1], "MarkerInsert(hit,0xff00ff00,true)");
    EXPECT_EQ(calls[2], "MarkerEnd(true)");
}

class PrefetchTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override {
        Start();
        rasterizer->can_prefetch = true;
    }
};

TEST_P(PrefetchTest, OnePrefetchPerProgramAndUserData) {
    Pm4Builder b;
    b.SetShReg(0x20C, {0x1000, 0})
        .DispatchDirect(1, 1, 1)
        .DispatchDirect(1, 1, 1)
        .SetShReg(0x24E, {1, 2, 3}) // passes the block: ignored by the look-ahead
        .DispatchDirect(1, 1, 1)
        .SetShReg(0x240, {9})
        .DispatchDirect(1, 1, 1);
    ASSERT_TRUE(Submit(b));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(rasterizer->Count("PrefetchCompute(0x1000)"), 2u);
}

// A buffer without a dispatch is not walked; one with a single dispatch, wherever it lies among
// the first few dozen dwords (the look-ahead reads the buffer in blocks), is.
TEST_P(PrefetchTest, ADispatchAnywhereInTheBufferIsFound) {
    for (u32 nops = 0; nops < 40; ++nops) {
        SCOPED_TRACE(nops);
        rasterizer->ClearCalls();
        Pm4Builder b;
        b.SetShReg(0x20C, {0x1000 + nops, 0});
        for (u32 i = 0; i < nops; ++i) {
            b.Raw(0x80000000); // a one-dword filler
        }
        b.DispatchDirect(1, 1, 1);
        ASSERT_TRUE(Submit(b));
        ASSERT_TRUE(Sync());
        EXPECT_EQ(rasterizer->Count(fmt::format("PrefetchCompute({:#x})", 0x1000 + nops)), 1u);
    }
    rasterizer->ClearCalls();
    Pm4Builder draws;
    draws.SetShReg(0x20C, {0x2000, 0}).DrawIndexAuto(3).DrawIndexAuto(3);
    ASSERT_TRUE(Submit(draws));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(rasterizer->Count("PrefetchCompute(0x2000)"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bound, PipeTest, ::testing::ValuesIn(RenderersLike(Renderer::Recording)),
                         RendererName);
INSTANTIATE_TEST_SUITE_P(Bound, PipeCallsTest, ::testing::ValuesIn(UnitOnly(Renderer::Recording)),
                         RendererName);
INSTANTIATE_TEST_SUITE_P(Bound, FrameEndTest, ::testing::ValuesIn([] {
                             std::vector<Renderer> renderers = UnitOnly(Renderer::Recording);
                             for (const Renderer r : UnitOnly(Renderer::RecordingNoPipe)) {
                                 renderers.push_back(r);
                             }
                             return renderers;
                         }()),
                         RendererName);
INSTANTIATE_TEST_SUITE_P(Bound, MarkerTest, ::testing::ValuesIn(UnitOnly(Renderer::Recording)),
                         RendererName);
INSTANTIATE_TEST_SUITE_P(Bound, PrefetchTest,
                         ::testing::ValuesIn(UnitOnly(Renderer::RecordingNoPipe)), RendererName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PipeCallsTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FrameEndTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MarkerTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PrefetchTest);

} // namespace
} // namespace Test
