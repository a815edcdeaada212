// Compute rings: queue visiting, the read pointer, packets split by the ring's end, dispatch
// patches and release-memory fences.

#include <optional>
#include <fmt/format.h>
#include "support/log_capture.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

namespace Test {
namespace {

using namespace AmdGpu;

// Drives compute rings end to end: apart from the ring-table case, the tests map rings, submit
// packets placed in guest memory, wait with Sync, and then look at memory, the read pointer, ring
// state, interrupts, the log or the renderer's calls. Sync has to come before those checks because
// the command thread works on its own. A ring keeps its read pointer and any partial packet
// between submissions, which the split-packet tests rely on. The three suites share this fixture
// and differ in the renderers they are instantiated with.
class RingFixture : public BoundLiverpoolFixture {
protected:
    void SetUp() override { Start(); }

    struct Ring {
        u32 vqid;
        VAddr rptr;
    };

    Ring MapRing(u32 size_dw = 0x1000, u32 pipe = 5) {
        const VAddr rptr = memory.Alloc(16);
        const auto vqid = gpu->MapComputeQueue(memory.Alloc(16), rptr, size_dw, pipe);
        EXPECT_TRUE(vqid.has_value());
        // The fallback id only lets the helper return after the failed expectation above; a fatal
        // assertion cannot be used in a function that returns a value.
        return {vqid.value_or(1), rptr};
    }
};

class ComputeTest : public RingFixture {};

/// Dispatches on the rings, seen in the recording renderer's calls or in what they wrote.
class ComputeDispatchTest : public RingFixture {};

/// What the rings hand the recording renderer.
class ComputeCallsTest : public RingFixture {};

TEST_P(ComputeTest, RingsAreVisitedInTurn) {
    const Ring r1 = MapRing();
    // Ring 2 stays empty between the two busy rings, so the visit has to pass over a queue without
    // tasks.
    const Ring r2 = MapRing();
    const Ring r3 = MapRing();
    const VAddr label = memory.Alloc(16);
    const VAddr gate = memory.Alloc(16);
    // Ring 3 waits on a label ring 1 writes after ring 3's submission was queued.
    ASSERT_TRUE(gpu->SubmitAsc(r3.vqid, Place(Pm4Builder{}.WaitRegMem(gate, 1, ~0u, 3).WriteData(
                                                  label, {3}))));
    // If the command thread stayed on ring 3 until its wait passed, it would never reach this
    // write and Sync would time out.
    ASSERT_TRUE(gpu->SubmitAsc(r1.vqid, Place(Pm4Builder{}.WriteData(gate, {1}))));
    // Queues behind ring 3's blocked task, so it can finish only after the gate opens.
    ASSERT_TRUE(gpu->SubmitAsc(r3.vqid, Place(Pm4Builder{}.WriteData(label + 4, {4}))));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 3u);
    EXPECT_EQ(memory.Read32(label + 4), 4u);
    (void)r2;
}

TEST_P(ComputeTest, ReadPointerAdvancesAndWraps) {
    const Ring ring = MapRing(0x1000);
    // Presetting the pointer in guest memory puts the ring two dwords before its end without
    // submitting 4094 dwords first; the packet below is a header and two body dwords.
    memory.Write32(ring.rptr, 0xFFE);
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, Place(Pm4Builder{}.Type3(Pm4Op::Nop, {0, 0}))));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(ring.rptr), 1u); // 0xFFE + 3 wraps to 1
}

TEST_P(ComputeTest, PacketCutByTheRingEndCompletesOnTheNextSubmission) {
    const Ring ring = MapRing();
    const VAddr label = memory.Alloc(16);
    Pm4Builder packet;
    packet.WriteData(label, {0xA, 0xB, 0xC}); // 7 dwords
    ASSERT_EQ(packet.Size(), 7u);
    const auto words = packet.Words();
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, memory.Place(std::span{words}.first(3))));
    ASSERT_TRUE(Sync());
    // Only the header, the control dword and the low address half have arrived. They are kept for
    // later, yet the read pointer already counts them as consumed.
    EXPECT_EQ(gpu->GetComputeRing(ring.vqid)->split_count, 3u);
    EXPECT_EQ(memory.Read32(ring.rptr), 3u);
    EXPECT_EQ(memory.Read32(label), 0u);
    // The remaining four dwords complete the packet: the pointer goes from 3 to 7, and the last
    // data dword, 0xC, lands at label + 8.
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, memory.Place(std::span{words}.subspan(3))));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(gpu->GetComputeRing(ring.vqid)->split_count, 0u);
    EXPECT_EQ(memory.Read32(ring.rptr), 7u);
    EXPECT_EQ(memory.Read32(label + 8), 0xCu);
}

TEST_P(ComputeTest, SplitPacketLongerThanTheNextSubmissionIsDropped) {
    LogCapture log;
    const Ring ring = MapRing();
    Pm4Builder packet;
    packet.WriteData(memory.Alloc(64), {1, 2, 3, 4, 5, 6});
    const auto words = packet.Words();
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, memory.Place(std::span{words}.first(2))));
    // The packet has 10 dwords and both submissions together bring only 4. The kept part must be
    // thrown away, or the next packet would be joined to a stale beginning.
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, memory.Place(std::span{words}.subspan(2, 2))));
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.Contains("more than two submissions"));
    EXPECT_EQ(gpu->GetComputeRing(ring.vqid)->split_count, 0u);
}

TEST_P(ComputeTest, ReleaseMemWritesAndRaisesThePipeInterrupt) {
    const Ring ring = MapRing(0x1000, 5);
    const VAddr label = memory.Alloc(16);
    // The two halves differ, 0x99 above and 7 below, so a write of only 32 bits would be noticed.
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, Place(Pm4Builder{}.ReleaseMem(label, 2, 2, 0x99ull << 32 | 7))));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read64(label), 0x99ull << 32 | 7);
    // The signal arrives under the number of the pipe the ring was mapped on; 5 is one of the ids
    // the fixture registers a counter for.
    EXPECT_EQ(Signals(5), 1u);
}

// The dispatch's own counts are none: it runs once only with the counts the DMA brings.
TEST_P(ComputeDispatchTest, DmaIntoALaterDispatchBecomesAnIndirectDispatch) {
    const Ring ring = MapRing();
    const VAddr counts = memory.Alloc(16);
    for (u32 i = 0; i < 3; ++i) {
        memory.Write32(counts + 4 * i, 1);
    }
    const VAddr mark = memory.Alloc(32);
    // The DMA's destination is the group counts of the dispatch after it, in the same span.
    Pm4Builder b;
    // Comes before the offsets are taken, because on a device it may add packets to the stream.
    if (!MarkNextDispatches(b, mark)) {
        GTEST_SKIP() << "the marking program was not built";
    }
    const u32 dma_at = b.Size();
    // The destination stays 0 for now: the address of the dispatch is known only once the stream
    // has been placed.
    b.DmaData(0, 0, counts, 0, 12);
    const u32 dispatch_at = b.Size();
    b.DispatchDirect(0, 0, 0, 1);
    const auto span = Place(b);
    const VAddr dispatch = reinterpret_cast<VAddr>(span.data()) + dispatch_at * 4;
    auto* words = const_cast<u32*>(span.data());
    // Dwords 4 and 5 of the DMA packet are the destination's low and high halves; adding 4 bytes
    // skips the dispatch header and points at the group counts. This must happen before
    // submission, after which the command thread may read the span.
    words[dma_at + 4] = static_cast<u32>(dispatch + 4);
    words[dma_at + 5] = static_cast<u32>((dispatch + 4) >> 32);
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, span));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(Dispatches(fmt::format("DispatchIndirect({:#x},0,12)", counts), mark), 1u);
    // Neither the copy nor the original dispatch with zero counts may reach the renderer beside
    // the indirect one.
    if (rasterizer) {
        EXPECT_EQ(rasterizer->Count("InlineData"), 0u);
        EXPECT_EQ(rasterizer->Count("DispatchDirect"), 0u);
    }
}

// On a ring too the initiator after the argument address is the dispatch's own. Each dispatch
// marks a buffer of its own on a device.
TEST_P(ComputeDispatchTest, AnIndirectDispatchTakesItsOwnPacketsInitiator) {
    const Ring ring = MapRing();
    const VAddr counts = memory.Alloc(16);
    for (u32 i = 0; i < 3; ++i) {
        memory.Write32(counts + 4 * i, 1); // one group
    }
    const std::string indirect = fmt::format("DispatchIndirect({:#x},0,12)", counts);
    struct Case {
        const char* name;
        u32 direct_initiator;
        std::optional<u32> initiator; ///< none: the packet ends after the address
        bool dispatched;
        u32 stored;
    };
    // Bit 0 of the initiator enables a dispatch, so 0x18 is disabled. In the last row the indirect
    // packet brings no initiator, and the 1 left by the direct dispatch applies.
    const Case cases[] = {
        {"enabled after a disabled direct dispatch", 0, 1, true, 1},
        {"disabled after an enabled one", 1, 0x18, false, 0x18},
        {"cut short after an enabled one", 1, std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (rasterizer) {
            // The rows share one renderer, so calls recorded for an earlier row would be counted
            // again.
            rasterizer->ClearCalls();
        }
        const VAddr direct_mark = memory.Alloc(32);
        const VAddr indirect_mark = memory.Alloc(32);
        Pm4Builder b;
        if (!MarkNextDispatches(b, direct_mark)) {
            GTEST_SKIP() << "the marking program was not built";
        }
        b.DispatchDirect(1, 1, 1, c.direct_initiator);
        MarkNextDispatches(b, indirect_mark);
        if (c.initiator) {
            b.DispatchIndirectAsc(counts, *c.initiator);
        } else {
            b.Type3(Pm4Op::DispatchIndirect,
                    {static_cast<u32>(counts), static_cast<u32>(counts >> 32)});
        }
        ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, Place(b)));
        ASSERT_TRUE(Sync());
        EXPECT_EQ(Dispatches(indirect, indirect_mark), c.dispatched ? 1u : 0u);
        EXPECT_EQ(Dispatches("DispatchDirect", direct_mark), c.direct_initiator & 1);
        // Register 0 holds the last initiator given: the indirect packet's own, or the direct
        // dispatch's when the packet was cut short.
        EXPECT_EQ(gpu->ComputeRegs(ring.vqid)[0], c.stored);
    }
}

TEST_P(ComputeCallsTest, SixteenByteDmaIsNotAPatch) {
    const Ring ring = MapRing();
    const VAddr counts = memory.Alloc(16);
    Pm4Builder b;
    b.DmaData(0, 0, counts, 0, 16).DispatchDirect(1, 1, 1, 1);
    const auto span = Place(b);
    // The DMA packet is 7 dwords long, so the dispatch begins 28 bytes into the span.
    const VAddr dispatch = reinterpret_cast<VAddr>(span.data()) + 7 * 4;
    auto* words = const_cast<u32*>(span.data());
    words[4] = static_cast<u32>(dispatch + 4);
    words[5] = static_cast<u32>((dispatch + 4) >> 32);
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, span));
    ASSERT_TRUE(Sync());
    // Sixteen bytes would cover the initiator as well as the three counts, so this stays an
    // ordinary copy followed by a direct dispatch, unlike the 12-byte case.
    EXPECT_EQ(rasterizer->Count("InlineData"), 1u);
    EXPECT_EQ(rasterizer->Count("DispatchDirect"), 1u);
}

TEST_P(ComputeTest, SetQueueRegIsLogged) {
    LogCapture log;
    const Ring ring = MapRing();
    // The logged values come from the packet: 0x10 from the low half and 3 from the bits above it,
    // whatever ring carries it.
    ASSERT_TRUE(gpu->SubmitAsc(ring.vqid, Place(Pm4Builder{}.Type3(Pm4Op::SetQueueReg, {0x00030010}))));
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.Contains("Encountered compute SetQueueReg: vqid = 3, reg_offset = 0x10"));
}

TEST_P(ComputeTest, TheRingTableReportsWhenFull) {
    std::vector<u32> ids;
    for (u32 i = 0; i < 56; ++i) {
        // The addresses are mere placeholders, since nothing is submitted to these rings.
        const auto id = gpu->MapComputeQueue(0x1000, 0x2000, 64, 0);
        ASSERT_TRUE(id.has_value());
        ids.push_back(*id);
    }
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids.back(), 56u);
    EXPECT_FALSE(gpu->MapComputeQueue(0x1000, 0x2000, 64, 0).has_value());
    EXPECT_TRUE(gpu->UnmapComputeQueue(7));
    // Id 7 is the only free one, so the table has to hand it out again. Ids start at 1.
    EXPECT_EQ(gpu->MapComputeQueue(0x1000, 0x2000, 64, 0), 7u);
}

INSTANTIATE_TEST_SUITE_P(Bound, ComputeTest, ::testing::ValuesIn(RenderersLike(Renderer::None)),
                         RendererName);
// In the device program this suite runs only with the draw pipe, while ComputeTest above also runs
// without it.
INSTANTIATE_TEST_SUITE_P(Bound, ComputeDispatchTest,
                         ::testing::ValuesIn(RenderersLike(Renderer::Recording)), RendererName);
INSTANTIATE_TEST_SUITE_P(Bound, ComputeCallsTest,
                         ::testing::ValuesIn(UnitOnly(Renderer::Recording)), RendererName);
// In the device program UnitOnly returns an empty list, and googletest would report a suite
// without instances as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ComputeCallsTest);

} // namespace
} // namespace Test
