// Dirty tracking, the context-register rules and native draws.

#include "render/amdgpu/pm4_cmds.h"
#include "render/amdgpu/registers.h"
#include "support/log_capture.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

namespace Test {
namespace {

using namespace AmdGpu;

// Cases either submit packets through Run or call the register code directly, and in both ways
// they read the dirty marks from the test thread once the write is finished.
class RegsTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override {
        Start();
        if (gpu) {
            // A rasterizer with a pipe marks every block for its first record: the cases
            // start from no marks.
            gpu->dirty = {};
        }
    }
    // Fatal assertions leave only the function they are in, so after a failed submit the calling
    // test still goes on to its own checks. Sync must come before the marks are read, because the
    // packets are executed on another thread.
    void Run(const Pm4Builder& b) {
        ASSERT_TRUE(Submit(b));
        ASSERT_TRUE(Sync());
    }
    // The expected triples in the cases use this order. {1, 0, 0} is a change that the two
    // narrower counters leave out.
    std::array<u64, 3> Counters() const {
        return {gpu->dirty.changed, gpu->dirty.changed_non_ds, gpu->dirty.changed_run};
    }
};

// Calls MarkDirtyRegisters without any packet or value, so the range alone decides which counters
// rise. One call raises a counter by one at most, however long the range is: 40 registers give {1,
// 1, 1}.
TEST_P(RegsTest, ChangeCountersByRange) {
    struct Case {
        const char* name;
        u32 first;
        u32 count;
        std::array<u64, 3> want;
    };
    const Case cases[] = {
        {"shader range only", 0x2C10, 4, {0, 0, 0}},
        {"straddles the shader range", 0x2BF0, 40, {1, 1, 1}},
        {"depth bounds", 0xA008, 2, {1, 0, 0}},
        {"single depth control", 0xA200, 1, {1, 0, 0}},
        {"single mode control", 0xA205, 1, {1, 1, 0}},
        {"pixel inputs", 0xA191, 4, {1, 1, 0}},
        {"blend controls", 0xA1E0, 8, {1, 1, 0}},
        {"ordinary", 0xA300, 2, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gpu->dirty = {};
        gpu->MarkDirtyRegisters(c.first, c.count, true);
        EXPECT_EQ(Counters(), c.want);
        // Marks are kept per group of 32 registers. Both ends of the range must be marked even
        // where no counter rises, as in the shader range case.
        EXPECT_TRUE(gpu->dirty.Test(c.first / 32));
        EXPECT_TRUE(gpu->dirty.Test((c.first + c.count - 1) / 32));
    }
    gpu->dirty = {};
    gpu->MarkDirtyRegisters(0x2BF0, 40, true);
    // 0x2BF0 / 32 is 0x15F, and the last register, 0x2BF0 + 39 = 0x2C17, lies in group 0x160, so
    // one call has to mark two groups.
    EXPECT_TRUE(gpu->dirty.Test(0x15F));
    EXPECT_TRUE(gpu->dirty.Test(0x160));
    // last_reg holds the first register of the latest range, not its end at 0x2C17.
    EXPECT_EQ(gpu->dirty.last_reg, 0x2BF0u);
    gpu->dirty = {};
    // The range runs on to 0xD02F, past register 0xCFFF, whose group is 0x67F.
    gpu->MarkDirtyRegisters(0xCFF0, 0x40, true); // marking stops at the last group
    EXPECT_TRUE(gpu->dirty.Test(0xCFFF / 32));
}

// Every context write but the target masks' counts its change as the range rules say, whether
// it takes the common path or the ruled one (the index offset alone only marks its group); a
// write that changes nothing counts nothing.
TEST_P(RegsTest, ContextWritesCountChangesByTheRangeRules) {
    std::vector<u32> offsets;
    for (u32 offset = 0; offset < 0x400; ++offset) {
        // The two masks are left out as starting offsets only. Longer runs that begin just before
        // them still write them and must then count by the range rules.
        if (offset != Regs::CB_TARGET_MASK - Regs::ContextBase &&
            offset != Regs::CB_SHADER_MASK - Regs::ContextBase) {
            offsets.push_back(offset);
        }
    }
    // These offsets lie beyond the 0x400 swept above and go through the same comparison.
    offsets.insert(offsets.end(), {0x400, 0x1000, 0x2FF0});
    for (const u32 offset : offsets) {
        for (const u32 count : {1u, 2u, 3u, 9u}) {
            SCOPED_TRACE(fmt::format("offset {:#x}, {} registers", offset, count));
            const u32 first = Regs::ContextBase + offset;
            gpu->dirty = {};
            if (first == Regs::VGT_INDX_OFFSET && count == 1) {
                gpu->dirty.Set(first / 32);
            } else {
                gpu->MarkDirtyRegisters(first, count, true);
            }
            // The expected marks are built in gpu->dirty itself, so they are copied out here and
            // the marks are cleared before the real write.
            const DirtyRegisters want = gpu->dirty;

            std::vector<u32> values(count);
            for (u32 i = 0; i < count; ++i) {
                // The complement differs from the stored value whatever that is, so the first
                // write is sure to change each register of the run.
                values[i] = ~gpu->regs.reg[first + i];
            }
            gpu->dirty = {};
            gpu->ApplyContextRegs(offset, values.data(), count, nullptr);
            ASSERT_EQ(Counters(), (std::array<u64, 3>{want.changed, want.changed_non_ds,
                                                      want.changed_run}));
            ASSERT_EQ(gpu->dirty.last_reg, want.last_reg);
            ASSERT_EQ(gpu->dirty.bits, want.bits);

            gpu->dirty = {};
            // The same values are already in the registers now, so this second write must leave
            // all three counters at zero.
            gpu->ApplyContextRegs(offset, values.data(), count, nullptr);
            ASSERT_EQ(Counters(), (std::array<u64, 3>{0, 0, 0}));
        }
    }
}

TEST_P(RegsTest, MaskWritesThatKeepTheRun) {
    Run(Pm4Builder{}.SetContextReg(0x8F, {0xF}));
    EXPECT_EQ(Counters(), (std::array<u64, 3>{1, 1, 0}));
    // Target mask from 0 to 0xF for target 0 changes which targets are on: an ordinary write.
    gpu->dirty = {};
    Run(Pm4Builder{}.SetContextReg(0x8E, {0xF}));
    EXPECT_EQ(Counters(), (std::array<u64, 3>{1, 1, 1}));
    // Same targets on, other channels: keeps the run.
    gpu->dirty = {};
    Run(Pm4Builder{}.SetContextReg(0x8E, {0x3}));
    EXPECT_EQ(Counters(), (std::array<u64, 3>{1, 1, 0}));
    // The target mask is register 0xA000 + 0x8E = 0xA08E, and 0xA08E / 32 is group 0x504. The
    // group is marked although the run counter stayed at zero.
    EXPECT_TRUE(gpu->dirty.Test(0x504));
}

TEST_P(RegsTest, ColourAndDepthHints) {
    LogCapture log;
    std::vector<u32> eleven(11, 1);
    Pm4Builder b;
    // The hint is taken from the packet directly behind a write of exactly eleven values: the
    // dword after the Pm4NopHint header, here 0x77.
    b.SetRegs(Pm4Op::SetContextReg, 0x318, eleven).Raw(Pm4NopHint).Raw(0x77).Raw(0);
    Run(b);
    EXPECT_EQ(gpu->color_hints[0], 0x77u);

    std::vector<u32> twelve(12, 1);
    // Twelve values are not the hinted form, so the 0x77 left by the first submit must be replaced
    // by 0.
    Run(Pm4Builder{}.SetRegs(Pm4Op::SetContextReg, 0x318, twelve));
    EXPECT_EQ(gpu->color_hints[0], 0u);

    // Eleven values followed by another packet than the one-dword NOP: logged, hint 0.
    Pm4Builder missing;
    // The second colour target's registers start 15 after the first one's, so this write concerns
    // color_hints[1].
    missing.SetRegs(Pm4Op::SetContextReg, 0x318 + 15, eleven).Nop(2);
    Run(missing);
    EXPECT_EQ(gpu->color_hints[1], 0u);
    EXPECT_TRUE(log.Contains("NOP hint is missing in CB setup sequence"));

    // The hint would lie past the end of the buffer.
    log.Clear();
    std::vector<u32> eight(8, 1);
    Run(Pm4Builder{}.SetRegs(Pm4Op::SetContextReg, 0x10, eight));
    EXPECT_EQ(gpu->depth_hint, 0u);
    EXPECT_TRUE(log.Contains("NOP hint is missing in DB setup sequence"));
}

class NativeDrawHooks : public GpuHooks {
public:
    bool NativeDrawsInstalled() const override { return true; }
    VAddr NativeDrawRingBase() const override { return ring; }
    void OnNativeDrawMade() override { ++made; }
    // A plain value that a test sets before it submits the marker. Zero stands for having no ring.
    VAddr ring = 0;
    // Atomic because the hook can run on the command thread while the test thread holds the same
    // object.
    std::atomic<u32> made{0};
};

class NativeDrawTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override { Start({}, &hooks); }
    // Builds a type 3 header whose count field is the body length less one, with the kind from bit
    // 3 up. Hidden(1, 3) gives 0xC0021088. The body needs at least one dword, since zero would
    // wrap the count.
    static u32 Hidden(u32 kind, u32 body_dwords) {
        return (3u << 30) | ((body_dwords - 1) << 16) | (0x021u << 7) | (kind << 3);
    }
    NativeDrawHooks hooks;
};

TEST_P(NativeDrawTest, HiddenPacketsReplayIntoRegistersAndDraw) {
    Pm4Builder packets;
    // The first body dword is the register offset and the rest are consecutive values, so a body
    // of three writes two registers.
    packets.Raw(Hidden(1, 3)).Raw(0x29F).Raw(1).Raw(2); // context registers
    packets.Raw(Hidden(4, 1)).Raw(6);                    // instances
    packets.Nop(2);                                      // stepped over
    // Of the five body dwords, the fourth is the index count, which the test expects to find in
    // VGT_NUM_INDICES as 36.
    packets.Raw(Hidden(8, 5)).Raw(64).Raw(0x4000).Raw(0x12).Raw(36).Raw(0);
    const auto ring = Place(packets);
    hooks.ring = reinterpret_cast<VAddr>(ring.data());
    const VAddr record = reinterpret_cast<VAddr>(ring.data());
    // The marker carries the address of the first packet to replay, low dword first.
    ASSERT_TRUE(Submit(Pm4Builder{}.Marker(0x4E445257, {static_cast<u32>(record),
                                                        static_cast<u32>(record >> 32)})));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(hooks.made.load(), 1u);
    EXPECT_EQ(gpu->regs[Regs::VGT_DMA_INDEX_TYPE], 1u);
    EXPECT_EQ(gpu->regs[Regs::VGT_DMA_INDEX_TYPE + 1], 2u);
    EXPECT_EQ(gpu->regs[Regs::VGT_NUM_INSTANCES], 6u);
    EXPECT_EQ(gpu->regs[Regs::VGT_NUM_INDICES], 36u);
    // The register checks above hold without a rasterizer; the recorded call can be checked only
    // where there is one.
    if (rasterizer) {
        EXPECT_EQ(rasterizer->Count("Draw(true,0)"), 1u);
    }
}

TEST_P(NativeDrawTest, MarkerNamingFarPacketsIsSkipped) {
    LogCapture log;
    hooks.ring = 0; // no ring: only packets shortly before the marker are accepted
    memory.Alloc(0x10000);
    // The marker's own address is known only after it has been placed, so it is built with zeros
    // and its two address words are patched below.
    const auto span = Place(Pm4Builder{}.Marker(0x4E445257, {0, 0}));
    const VAddr named = reinterpret_cast<VAddr>(span.data()) - 0xC001;
    auto* w = const_cast<u32*>(span.data());
    w[2] = static_cast<u32>(named);
    w[3] = static_cast<u32>(named >> 32);
    // Submits the patched span itself, since the named address is measured from where this marker
    // lies.
    ASSERT_TRUE(gpu->SubmitGraphics(span, {}));
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.Contains("Native draw: marker at"));
    EXPECT_EQ(hooks.made.load(), 0u);
}

TEST_P(NativeDrawTest, ComputeWritesThatDoNotFitAndNegativeOffsetsAreRefused) {
    LogCapture log;
    std::vector<u32> values(10, 3);
    Pm4Builder packets;
    // Eleven body dwords are the offset and ten values, for registers 0x24A to 0x253.
    packets.Raw(Hidden(0, 11)).Raw(0x24A);
    for (u32 v : values) {
        packets.Raw(v);
    }
    packets.Raw(Hidden(1, 2)).Raw(0xFFFF).Raw(5);
    // A draw after the two refused packets shows that each is stepped over and the replay goes on.
    packets.Raw(Hidden(8, 5)).Raw(0).Raw(0).Raw(0).Raw(3).Raw(0);
    const auto ring = Place(packets);
    hooks.ring = reinterpret_cast<VAddr>(ring.data());
    const VAddr record = hooks.ring;
    ASSERT_TRUE(Submit(Pm4Builder{}.Marker(0x4E445257, {static_cast<u32>(record),
                                                        static_cast<u32>(record >> 32)})));
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.Contains("compute registers at 0x24a do not fit"));
    EXPECT_TRUE(log.Contains("negative context register offset"));
    // Offset 0x24A is index 0x4A here. Its value is still 0, so the write was dropped whole and
    // not cut to the part that fits.
    EXPECT_EQ(gpu->ComputeRegs(0)[0x4A], 0u);
    EXPECT_EQ(hooks.made.load(), 1u);
}

TEST_P(NativeDrawTest, AZeroFilledBufferGetsOneLineAndTheRestOfItIsSkipped) {
    LogCapture log;
    const VAddr label = memory.Alloc(16);
    Pm4Builder zeros;
    // The top two bits of a PM4 header give its type, so each zero dword reads as a type 0 packet.
    for (u32 i = 0; i < 0x8000; ++i) {
        zeros.Raw(0);
    }
    zeros.WriteData(label, {1}); // behind the malformed stretch: not reached
    for (u32 round = 0; round < 2; ++round) {
        ASSERT_TRUE(Submit(zeros));
    }
    ASSERT_TRUE(Submit(Pm4Builder{}.WriteData(label + 4, {2}))); // the next buffer runs
    ASSERT_TRUE(Sync());
    // Two submits may log one line each, where a line per dword would give 0x8000 for each buffer.
    EXPECT_LE(log.Count("PM4 type 0 at"), 2u);
    EXPECT_LE(log.Count("Unimplemented PM4 type 0"), 2u);
    EXPECT_EQ(memory.Read32(label), 0u);
    EXPECT_EQ(memory.Read32(label + 4), 2u);
}

INSTANTIATE_TEST_SUITE_P(Bound, RegsTest, ::testing::ValuesIn(RenderersLike(Renderer::None)),
                         RendererName);
INSTANTIATE_TEST_SUITE_P(Bound, NativeDrawTest,
                         ::testing::ValuesIn(RenderersLike(Renderer::RecordingNoPipe)),
                         RendererName);

} // namespace
} // namespace Test
