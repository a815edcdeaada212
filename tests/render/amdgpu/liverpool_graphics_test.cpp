// The graphics interpreter, alone or with a renderer bound: register writes and their tracking,
// labels and memory writes, waits, nested buffers and malformed input.

#include <bit>
#include "render/amdgpu/registers.h"
#include "render/amdgpu/wake_word.h"
#include "support/log_capture.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

namespace Test {
namespace {

using namespace AmdGpu;

// Each case assembles a PM4 packet stream, submits it to the graphics queue and then checks what
// the interpreter left behind: registers, dirty marks, guest memory, raised signals or log text.
// The interpreter works on its own thread, so a result may be read only after a successful Sync,
// or through Eventually while the queue is still stalled. Run covers streams that finish by
// themselves; cases that must look at a waiting queue call Submit and Sync apart. The suite
// repeats for every renderer it is instantiated with, and Bound and HasPipe pick the expectation
// where they differ.
class GraphicsTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override {
        Start();
        if (gpu) {
            // A rasterizer with a pipe marks every block for its first record: the cases
            // start from no marks.
            gpu->dirty = {};
        }
    }
    // The assertions return from this helper only, so a failed submission marks the test as failed
    // but its body still goes on.
    void Run(const Pm4Builder& b) {
        ASSERT_TRUE(Submit(b));
        ASSERT_TRUE(Sync());
    }
    /// With a renderer a memory write's packet and its record each count.
    u64 EpochPerWrite() const { return Bound() ? 2 : 1; }
};

// Each packet's offset is relative to its own range: config offset 0x10 lands at 0x2010, and the
// second value goes to the register after it.
TEST_P(GraphicsTest, RegisterWritesLandInTheirRanges) {
    Run(Pm4Builder{}
            .SetConfigReg(0x10, {1, 2})
            .SetUconfigReg(0x24C, {77})
            .SetShReg(0x08, {0x1234})
            .SetContextReg(0x29F, {1}));
    EXPECT_EQ(gpu->regs[0x2010], 1u);
    EXPECT_EQ(gpu->regs[0x2011], 2u);
    EXPECT_EQ(gpu->regs[Regs::VGT_NUM_INDICES], 77u);
    EXPECT_EQ(gpu->regs[Regs::SPI_SHADER_PGM_LO_PS], 0x1234u);
    EXPECT_EQ(gpu->regs[Regs::VGT_DMA_INDEX_TYPE], 1u);
}

// Shader offsets from 0x200 up belong to the compute block, which is kept per queue. The shared
// register file must keep its zero there and its group must stay unmarked; a group covers 32
// registers, hence the division.
TEST_P(GraphicsTest, ShaderWritesIntoTheComputeRangeGoToTheQueueBlock) {
    Run(Pm4Builder{}.SetShReg(0x200, {5, 6, 7}));
    const auto block = gpu->ComputeRegs(0);
    EXPECT_EQ(block[0], 5u);
    EXPECT_EQ(block[2], 7u);
    EXPECT_EQ(gpu->regs[Regs::ComputeBase], 0u);
    EXPECT_FALSE(gpu->dirty.Test(Regs::ComputeBase / 32));
}

TEST_P(GraphicsTest, WritesPastTheFileOrTheComputeBlockAreRefused) {
    LogCapture log;
    Pm4Builder b;
    // Offset 0x24E is compute register 0x4E, so three values need 0x4E to 0x50, while the block
    // ends at 0x4F.
    b.SetShReg(0x24E, {1, 2, 3});                    // ends past COMPUTE_USER_DATA_15
    b.SetUconfigReg(0xFFF, {9, 9});                  // 0xCFFF + 1 is past the file
    // The block holds 0x50 = 80 registers, so 81 values from its start are one too many.
    std::vector<u32> many(81, 4);
    b.SetRegs(Pm4Op::SetShReg, 0x200, many);         // 81 compute registers
    Run(b);
    // A refused write stores nothing at all: even the leading registers that would have fitted
    // stay zero.
    EXPECT_EQ(gpu->ComputeRegs(0)[0x4E], 0u);
    EXPECT_EQ(gpu->ComputeRegs(0)[0], 0u);
    EXPECT_EQ(gpu->regs[0xCFFF], 0u);
    EXPECT_EQ(log.Count("passes the compute registers"), 2u);
    EXPECT_EQ(log.Count("passes the register file"), 1u);
}

// Storing 0 in a register that already holds 0 still marks its group, here 0x2040 / 32 = 0x102,
// but leaves the count of changed registers alone.
TEST_P(GraphicsTest, UnchangedConfigWriteMarksButDoesNotCount) {
    Run(Pm4Builder{}.SetConfigReg(0x40, {0}));
    EXPECT_TRUE(gpu->dirty.Test(0x2040 / 32));
    EXPECT_EQ(gpu->dirty.changed, 0u);
}

TEST_P(GraphicsTest, IndexBaseKeepsTheHighBitsOfTheHighHalf) {
    // Only the low byte of the packet's high half is taken: 0x34 of 0x1234 replaces the 0x00 of
    // 0xABCDEF00 and the upper 24 bits survive.
    Run(Pm4Builder{}.SetContextReg(0x1F9, {0xABCDEF00}).IndexBase(0x1000, 0x1234));
    EXPECT_EQ(gpu->regs[Regs::VGT_DMA_BASE_HI], 0xABCDEF34u);
    EXPECT_EQ(gpu->regs[Regs::VGT_DMA_BASE], 0x1000u);
}

TEST_P(GraphicsTest, ClearStateStoresTheConsoleDefaults) {
    // The 5 stored first proves that the clear also resets registers whose default is zero.
    Run(Pm4Builder{}.SetConfigReg(0x10, {5}).ClearState());
    EXPECT_EQ(gpu->regs[0x2010], 0u);
    EXPECT_EQ(gpu->regs[Regs::CB_TARGET_MASK], 0xDEADBEEFu);
    EXPECT_EQ(gpu->regs.AsFloat(Regs::PA_SC_VPORT_ZMAX_15), 1.0f);
    EXPECT_EQ(gpu->regs[Regs::PA_SC_RASTER_CONFIG], 0x2A00161Au);
    // A clear can change any register, so every group has to be marked, not just those with a
    // non-zero default.
    for (u32 g = 0; g < DirtyRegisters::NumGroups; ++g) {
        ASSERT_TRUE(gpu->dirty.Test(g)) << g;
    }
    EXPECT_EQ(gpu->dirty.last_reg, 0u);
}

TEST_P(GraphicsTest, DirectFieldStoresOfDrawPackets) {
    // These packets set registers without a SET packet, yet must go through the same tracking. The
    // index type comes last in the stream, so it is what last_reg names at the end.
    Run(Pm4Builder{}.DrawIndex2(100, 0x2000, 0x15, 36, 0x10).NumInstances(4).IndexType(1));
    EXPECT_EQ(gpu->regs[Regs::VGT_DMA_MAX_SIZE], 100u);
    EXPECT_EQ(gpu->regs[Regs::VGT_DMA_BASE], 0x2000u);
    EXPECT_EQ(gpu->regs[Regs::VGT_DMA_BASE_HI] & 0xFF, 0x15u);
    EXPECT_EQ(gpu->regs[Regs::VGT_NUM_INDICES], 36u);
    EXPECT_EQ(gpu->regs[Regs::VGT_DRAW_INITIATOR], 0x10u);
    EXPECT_EQ(gpu->regs[Regs::VGT_NUM_INSTANCES], 4u);
    EXPECT_EQ(gpu->dirty.last_reg, Regs::VGT_DMA_INDEX_TYPE);
}

TEST_P(GraphicsTest, EndOfPipeLabelsAndInterrupts) {
    const VAddr label = memory.Alloc(16);
    // The third argument selects the interrupt and the second the data. Select 1 stores the low 32
    // bits, dropping the 0x1111 above them; select 0 stores nothing. Both packets ask for an
    // interrupt, which makes two signals.
    Run(Pm4Builder{}
            .EventWriteEop(label, 1, 2, 0x1111'0000'CAFEull)
            .EventWriteEop(label + 8, 0, 1, 0x55));
    EXPECT_EQ(memory.Read32(label), 0xCAFEu);
    EXPECT_EQ(memory.Read32(label + 4), 0u); // 32-bit select writes one dword
    EXPECT_EQ(memory.Read32(label + 8), 0u); // interrupt only
    EXPECT_EQ(Signals(64), 2u);
}

TEST_P(GraphicsTest, EndOfPipeSixtyFourBitAndTimeSelects) {
    const VAddr label = memory.Alloc(32);
    // Select 2 stores all 64 bits. Selects 3 and 4 store a time, which can't be predicted, so
    // those labels are only checked for being non-zero. Interrupt select 0 keeps the signal count
    // at zero.
    Run(Pm4Builder{}
            .EventWriteEop(label, 2, 0, 0x1122334455667788ull)
            .EventWriteEop(label + 8, 3, 0, 0)
            .EventWriteEop(label + 16, 4, 0, 0));
    EXPECT_EQ(memory.Read64(label), 0x1122334455667788ull);
    EXPECT_NE(memory.Read64(label + 8), 0u);
    EXPECT_NE(memory.Read64(label + 16), 0u);
    EXPECT_EQ(Signals(64), 0u);
}

TEST_P(GraphicsTest, EndOfShaderAndWriteData) {
    const VAddr label = memory.Alloc(32);
    Run(Pm4Builder{}
            .EventWriteEos(label, 2, 0xBEEF)
            .EventWriteEos(label + 4, 1, 0x10000) // GDS copy: 0, or nothing without a renderer
            .WriteData(label + 8, {1, 2, 3}));
    EXPECT_EQ(memory.Read32(label), 0xBEEFu);
    EXPECT_EQ(memory.Read32(label + 4), 0u);
    EXPECT_EQ(memory.Read32(label + 8), 1u);
    EXPECT_EQ(memory.Read32(label + 16), 3u);
    // Three packets ran but one write is expected: WRITE_DATA moves the epoch, end-of-shader
    // labels do not.
    EXPECT_EQ(gpu->write_epoch.load(), EpochPerWrite());
}

TEST_P(GraphicsTest, WriteDataRefusals) {
    LogCapture log;
    const VAddr label = memory.Alloc(16);
    Pm4Builder b;
    b.Type3(Pm4Op::WriteData, {5u << 8, static_cast<u32>(label)}); // count 1: no address room
    // The address is valid here, so the label staying 0 shows that the destination select alone is
    // enough to refuse the write.
    b.WriteData(label, {7}, 3);                                   // unsupported destination
    b.WriteData(0x10, {7});                                        // unmapped destination
    Run(b);
    EXPECT_EQ(memory.Read32(label), 0u);
    EXPECT_TRUE(log.Contains("has no room for its address"));
    EXPECT_TRUE(log.Contains("destination select 3"));
    EXPECT_TRUE(log.Contains("unmapped address 0x10"));
}

// Without a renderer the counter is made up; with one, the query starts there.
TEST_P(GraphicsTest, ZeroPassDumpMarksItsSlotsWritten) {
    const VAddr dump = memory.Alloc(16 * 8);
    // A slot is 16 bytes and the dump fills only its first 8. This value sits in the other half of
    // slot 0 and has to survive.
    memory.Write64(dump + 8, 0x77);
    Run(Pm4Builder{}.EventWrite(0x39, 1, dump));
    for (u32 i = 0; i < 8; ++i) {
        // Bit 63 flags the slot as written; the bits below it, the count, are zero at the start of
        // a query.
        EXPECT_EQ(memory.Read64(dump + 16 * i), u64{1} << 63) << i;
    }
    EXPECT_EQ(memory.Read64(dump + 8), 0x77u);
    if (!Bound()) {
        EXPECT_EQ(gpu->OcclusionCounter(), 0x2FFFFFFu);
    }
}

TEST_P(GraphicsTest, StreamoutFlushSetsTheUpdateDoneBit) {
    Run(Pm4Builder{}.EventWrite(0x1F, 0));
    EXPECT_EQ(gpu->regs[Regs::CP_STRMOUT_CNTL] & 1, 1u);
    // The bit is set by the interpreter itself, not by a register packet, but the store is tracked
    // like any other.
    EXPECT_EQ(gpu->dirty.last_reg, Regs::CP_STRMOUT_CNTL);
}

TEST_P(GraphicsTest, DmaDataCopiesAndFillsMemory) {
    const VAddr src = memory.Alloc(64);
    const VAddr dst = memory.Alloc(64);
    memory.Write32(src, 0x11);
    memory.Write32(src + 4, 0x22);
    // Source select 0 copies from an address, while 2 repeats the given dword, so 8 bytes of fill
    // make two copies of 0xABAB. The fill starts at 16 to stay clear of the copied bytes.
    Run(Pm4Builder{}.DmaData(0, 0, src, dst, 8).DmaData(2, 3, 0xABAB, dst + 16, 8));
    EXPECT_EQ(memory.Read32(dst), 0x11u);
    EXPECT_EQ(memory.Read32(dst + 4), 0x22u);
    EXPECT_EQ(memory.Read32(dst + 16), 0xABABu);
    EXPECT_EQ(memory.Read32(dst + 20), 0xABABu);
    EXPECT_EQ(gpu->write_epoch.load(), 2 * EpochPerWrite());
}

TEST_P(GraphicsTest, CondExecReadsOnlyTheLowByte) {
    const VAddr flag = memory.Alloc(16);
    const VAddr label = memory.Alloc(16);
    memory.Write32(flag, 0x100); // low byte 0: skip the next packet
    Pm4Builder b;
    // The skip length is in dwords and covers exactly the first WRITE_DATA: header, control, two
    // address words and two values make 6. The second one must run.
    b.CondExec(flag, 6).WriteData(label, {1, 2}).WriteData(label + 8, {3});
    Run(b);
    EXPECT_EQ(memory.Read32(label), 0u);
    EXPECT_EQ(memory.Read32(label + 8), 3u);
}

TEST_P(GraphicsTest, SemaphoreSignalThenWait) {
    const VAddr sem = memory.Alloc(16);
    const VAddr label = memory.Alloc(16);
    // Two signals raise the semaphore to 2 and the wait takes one back, leaving 1. The label after
    // it shows that the wait let the queue go on.
    Run(Pm4Builder{}
            .MemSemaphore(sem, true)
            .MemSemaphore(sem, true)
            .MemSemaphore(sem, false)
            .WriteData(label, {9}));
    EXPECT_EQ(memory.Read64(sem), 1u);
    EXPECT_EQ(memory.Read32(label), 9u);
}

TEST_P(GraphicsTest, WaitRegMemYieldsUntilTheGameWrites) {
    const VAddr poll = memory.Alloc(16);
    const VAddr label = memory.Alloc(16);
    // Submit is used without Sync, which could not succeed while the queue waits. Compare function
    // 3 is "equal", and the polled word starts at 0, so the wait can't pass yet.
    ASSERT_TRUE(Submit(Pm4Builder{}.WaitRegMem(poll, 5, 0xFF, 3).WriteData(label, {1})));
    ASSERT_TRUE(Eventually([&] { return gpu->QueueWaitPoint(0) == WaitPoint::WaitRegMem; }));
    // The packet behind the wait must not have run; this has to be read before the poll word is
    // written below.
    EXPECT_EQ(memory.Read32(label), 0u);
    EXPECT_GT(gpu->suspension_count.load(), 0u);
    memory.Write32(poll, 0x105); // 0x05 == 5 under the mask
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 1u);
}

TEST_P(GraphicsTest, RegisterWaitPastTheFileNeverPasses) {
    LogCapture log;
    // There is no Sync in this case because the wait never ends; the queue is left suspended when
    // the test finishes.
    ASSERT_TRUE(Submit(Pm4Builder{}.WaitRegReg(0xFFFF, 0, 0, 0)));
    ASSERT_TRUE(Eventually([&] { return log.Contains("past the register file"); }));
    // The line is written before the task suspends at its wait point.
    EXPECT_TRUE(Eventually([&] { return gpu->QueueWaitPoint(0) == WaitPoint::WaitRegMem; }));
}

TEST_P(GraphicsTest, IndirectBufferRunsNestedAndLeavesItsCounter) {
    const VAddr label = memory.Alloc(16);
    // The inner buffer is placed in guest memory because its packet refers to it by address; its
    // size is given in dwords.
    const auto inner = Place(Pm4Builder{}.IncrementDeCounter().WriteData(label, {42}));
    Run(Pm4Builder{}
            .IncrementDeCounter()
            .IndirectBuffer(reinterpret_cast<VAddr>(inner.data()), inner.size()));
    EXPECT_EQ(memory.Read32(label), 42u);
    EXPECT_EQ(gpu->sync_epoch.load(), 1u); // the nested buffer does not count
}

TEST_P(GraphicsTest, IndirectBufferLoopEndsAtTheDepthLimit) {
    LogCapture log;
    // The buffer holds one 4-dword packet that calls the buffer itself. Its address must be known
    // before the packet is built, so the memory is allocated first and the words copied in after.
    const VAddr self = memory.Alloc(64);
    Pm4Builder b;
    b.IndirectBuffer(self, 4);
    std::memcpy(reinterpret_cast<void*>(self), b.Words().data(), 16);
    ASSERT_TRUE(gpu->SubmitGraphics({reinterpret_cast<const u32*>(self), 4}, {}));
    // A successful Sync is half of the test: the loop ended instead of holding the queue forever.
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.Contains("nests too deep"));
}

// Buffer d of a chain is nested d deep (the submitted one is 0) and writes label word d
// before calling the next: every level within the limit runs, the one past it is a logged
// skip and the rest of the chain goes on.
TEST_P(GraphicsTest, NestingOneDeeperThanTheLimitIsALoggedSkip) {
    LogCapture log;
    // Depths run from 0 to MaxNestingDepth, one more buffer than may run, and each has its own
    // label word.
    constexpr u32 Levels = Liverpool::MaxNestingDepth + 1;
    const VAddr label = memory.Alloc(4 * Levels);
    std::span<const u32> next;
    // Built from the innermost buffer outwards, since each needs the address of the next. The test
    // comes before the decrement, so depth takes Levels - 1 down to 1; depth 0 is the submitted
    // buffer below.
    for (u32 depth = Levels; depth-- > 1;) {
        Pm4Builder b;
        b.WriteData(label + 4 * depth, {depth + 100});
        if (!next.empty()) {
            b.IndirectBuffer(reinterpret_cast<VAddr>(next.data()), next.size());
        }
        next = Place(b);
    }
    Run(Pm4Builder{}
            .WriteData(label, {100})
            .IndirectBuffer(reinterpret_cast<VAddr>(next.data()), next.size())
            .WriteData(label, {200}));
    // Word 0 is left out because the submitted buffer overwrites its 100 with 200 after the chain;
    // it is checked at the end.
    for (u32 depth = 1; depth < Liverpool::MaxNestingDepth; ++depth) {
        EXPECT_EQ(memory.Read32(label + 4 * depth), depth + 100) << depth;
    }
    EXPECT_EQ(memory.Read32(label + 4 * Liverpool::MaxNestingDepth), 0u);
    EXPECT_EQ(log.Count("nests too deep"), 1u);
    EXPECT_EQ(memory.Read32(label), 200u); // the submitted buffer went on after the chain
}

TEST_P(GraphicsTest, FlipMarkerRaisesTheFlipInterrupt) {
    Run(Pm4Builder{}.Marker(0x68750776, {0}).Marker(0x68750003, {0}).Nop(1));
    EXPECT_EQ(Signals(8), 1u);
}

// The words form a whole packet including its header, and the message is a part of the log text it
// must cause.
struct BadCase {
    const char* name;
    std::vector<u32> words;
    const char* message;
};

// A good WRITE_DATA follows each bad packet and stores that packet's length, so it lands only if
// exactly the right number of dwords was skipped. Header 0x00010010, for one, has count 1, meaning
// two body dwords and three in all.
TEST_P(GraphicsTest, MalformedPacketsAreLoggedAndSkipped) {
    const VAddr label = memory.Alloc(16);
    const std::vector<BadCase> cases = {
        {"type 0", {0x00010010, 1, 2}, "Unimplemented PM4 type 0, base reg: 16, size: 2"},
        {"type 1", {0x40000000, 0}, "Wrong PM4 type 1"},
        {"unknown opcode", {Type3Header(0xEE, 2), 0, 0}, "Unknown PM4 type 3 opcode 0xee"},
        {"short draw", {Type3Header(Pm4Op::DrawIndex2, 1), 0}, "too short"},
        {"bad set base", {Type3Header(Pm4Op::SetBase, 3), 2, 0, 0}, "base index 2"},
        {"eop select", {Type3Header(Pm4Op::EventWriteEop, 5), 0, 0, 5u << 29, 0, 0},
         "data select 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case keeps an earlier case's message from satisfying this one.
        LogCapture log;
        Pm4Builder b;
        for (u32 w : c.words) {
            b.Raw(w);
        }
        // All cases share the label, so neighbouring cases need different lengths; otherwise a
        // value left by the previous case would pass. The lengths now run 3, 2, 3, 2, 4, 6.
        b.WriteData(label, {static_cast<u32>(c.words.size())});
        Run(b);
        EXPECT_TRUE(log.Contains(c.message));
        EXPECT_EQ(memory.Read32(label), c.words.size()); // the buffer went on after it
    }
}

TEST_P(GraphicsTest, PacketPastTheEndEndsTheBuffer) {
    LogCapture log;
    Pm4Builder b;
    // Header and six body dwords make 7; cutting the last one leaves 6, so the packet claims one
    // dword more than the buffer has.
    b.Type3(Pm4Op::Nop, {0, 0, 0, 0, 0, 0}).Truncate(1); // count 5 in a buffer of 6 dwords
    Run(b);
    EXPECT_TRUE(log.Contains("Packet dword count=7, remaining submission dwords=6"));
}

TEST_P(GraphicsTest, SpansOutsideGuestMemoryAreRefused) {
    LogCapture log;
    // This array lies in the test program's own memory, not in guest memory, so the call itself
    // must fail and queue nothing.
    static const u32 outside[4] = {};
    EXPECT_FALSE(gpu->SubmitGraphics({outside, 4}, {}));
    EXPECT_TRUE(log.Contains("is not in mapped memory"));
    EXPECT_EQ(gpu->NumPendingSubmissions(), 0u);
}

TEST_P(GraphicsTest, ConstantEngineRunsToItsEndWithAnEmptyDrawBuffer) {
    const VAddr label = memory.Alloc(16);
    const auto ccb = Place(Pm4Builder{}.WriteConstRam(0, {0x5151}).DumpConstRam(0, 1, label));
    const VAddr dcb = memory.Alloc(4);
    // The draw span is empty but still points at mapped memory. With no draw packets to drive it,
    // the constant buffer must nevertheless run to its last packet.
    ASSERT_TRUE(gpu->SubmitGraphics({reinterpret_cast<const u32*>(dcb), 0}, ccb));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 0x5151u);
}

TEST_P(GraphicsTest, ConstantEnginePacesAgainstTheDrawEngine) {
    const VAddr label = memory.Alloc(16);
    // The CE waits while DE - CE >= 2; the DE only goes on once the CE has counted.
    Pm4Builder ccb;
    ccb.WaitOnDeCounterDiff(1).IncrementCeCounter().WaitOnDeCounterDiff(2).WriteConstRam(
        0, {7}).DumpConstRam(0, 1, label).IncrementCeCounter();
    Pm4Builder dcb;
    dcb.IncrementDeCounter().IncrementDeCounter().WaitOnCeCounter();
    ASSERT_TRUE(Submit(dcb, ccb));
    // Sync succeeds only if neither engine stays stuck on the other's counter. The dump lies
    // behind both constant-engine waits, so the 7 shows that they passed.
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 7u);
}

TEST_P(GraphicsTest, ConstantRamBoundsAndZeroDifference) {
    LogCapture log;
    const VAddr label = memory.Alloc(16);
    Pm4Builder ccb;
    // The RAM is 48 KiB. The write starts 4 bytes before its end with 8 bytes, and the dump starts
    // right at the end, so both are refused. A difference of 0 would hold the engine forever, as
    // the unsigned difference is always at least 0; it has to be logged and passed over.
    ccb.WriteConstRam(48 * 1024 - 4, {1, 2}).WaitOnDeCounterDiff(0).DumpConstRam(48 * 1024, 1,
                                                                                  label);
    const VAddr dcb = memory.Alloc(4);
    ASSERT_TRUE(gpu->SubmitGraphics({reinterpret_cast<const u32*>(dcb), 0}, Place(ccb)));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(log.Count("passes the constant RAM"), 2u);
    EXPECT_TRUE(log.Contains("can never pass"));
}

TEST_P(GraphicsTest, FirstFinishedSubmissionWritesAReport) {
    LogCapture log;
    // The report counts packets by opcode, so the two events share one entry.
    Run(Pm4Builder{}.EventWrite(0x04, 0).EventWrite(0x04, 0).ClearState());
    EXPECT_TRUE(log.Contains(
        "Graphics packets other than draws and registers over 10 s: EventWrite x2, ClearState x1"));
}

// With a pipe an ordered command runs on it, behind the draws before it.
TEST_P(GraphicsTest, CommandsRunOnTheGpuThreadOrThePipe) {
    std::atomic<bool> on_gpu{false};
    std::atomic<bool> ran{false};
    // The command captures locals by reference, so the test must see it run before leaving. It
    // stores on_gpu ahead of ran, which makes on_gpu final once ran reads true.
    gpu->SendOrderedCommand([&] {
        on_gpu = gpu->IsGpuThread();
        ran = true;
    });
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_EQ(on_gpu.load(), !HasPipe());
    EXPECT_FALSE(gpu->IsGpuThread());
    ASSERT_TRUE(Eventually([&] { return Signals(9) >= 1; })); // idle raised on the GPU thread
}

TEST_P(GraphicsTest, LabelWritesWakeTheWakeWordWaiter) {
    const VAddr label = memory.Alloc(16);
    auto& word = GetMemoryWakeWord();
    // Loaded before the waiter starts: Wait returns once the word differs from this value, so a
    // change in between can't be missed.
    const u32 seen = word.Load();
    std::atomic<bool> woke{false};
    std::jthread waiter{[&] {
        word.Wait(seen);
        woke = true;
    }};
    // Without this the label could be written before the thread sleeps, and the case would pass
    // without any wake-up having happened.
    ASSERT_TRUE(Eventually([&] { return word.HasWaiters(); }));
    Run(Pm4Builder{}.EventWriteEop(label, 1, 0, 1));
    ASSERT_TRUE(Eventually([&] { return woke.load(); }));
    EXPECT_NE(word.Load(), seen);
}

INSTANTIATE_TEST_SUITE_P(Bound, GraphicsTest, ::testing::ValuesIn(RenderersLike(Renderer::None)),
                         RendererName);

} // namespace
} // namespace Test
