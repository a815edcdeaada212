// Data share: shared-memory addressing of the single and paired forms, pixel-shader scratch
// registers, the GDS flag, lane swizzles against the hardware's lane rules, the append
// counter and the lane writes.

#include "vector_test_support.h"
#include <gtest/gtest.h>

namespace Shader::Test {
namespace {

/// A DS instruction: ADDR v0, DATA0 v1 (v2:v3 for 64 bits), DATA1 v4 (v4:v5), VDST v8.
GcnInst Ds(Opcode op, u32 offset0, u32 offset1 = 0, bool gds = false) {
    // The 64-bit writes take their first datum from v2 so that the pair v2:v3 does not overlap v4,
    // where the second datum starts.
    Make make{op, InstCategory::DataShare};
    make.Src(Vgpr(0))
        .Src(Vgpr(op == Opcode::DS_WRITE_B64 || op == Opcode::DS_WRITE2_B64 ||
                          op == Opcode::DS_WRITE2ST64_B64
                      ? 2
                      : 1))
        .Src(Vgpr(4))
        .Dst(Vgpr(8));
    // Offset0 sits in bits 0 to 7, offset1 in bits 8 to 15 and the GDS flag in bit 17. Single
    // forms read the two bytes as one 16-bit offset, so Ds(op, 0, 1) addresses 0x100. Offset0 is
    // not masked and must stay below 256.
    make.Control(offset0 | (offset1 << 8) | (u64{gds} << 17));
    return make;
}

TranslatorHarness Compute() {
    return TranslatorHarness{
        [](Info& info, RuntimeInfo&, Profile&) { info.stage = HwStage::Compute; }};
}

/// The 32-bit word at a byte address of shared memory.
u32 Word(const WaveState& state, u32 address) {
    // Assembled with the lowest address in the lowest byte; bytes never written count as zero.
    u32 value = 0;
    for (u32 i = 0; i < 4; ++i) {
        const auto it = state.shared.find(address + i);
        value |= (it == state.shared.end() ? 0u : u32{it->second}) << (8 * i);
    }
    return value;
}

TEST(DataShare, PairedFormsScaleTheirOffsets) {
    struct Case {
        Opcode op;
        u32 first;
        u32 second;
    };
    // With offsets 1 and 2 on base 0x1000, the 32-bit form scales by 4 (0x1004, 0x1008), the ST64
    // form by 64 * 4 (0x1100, 0x1200) and the 64-bit form by 8 (0x1008, 0x1010).
    for (const Case& c : {Case{Opcode::DS_WRITE2_B32, 0x1004, 0x1008},
                          Case{Opcode::DS_WRITE2ST64_B32, 0x1100, 0x1200},
                          Case{Opcode::DS_WRITE2_B64, 0x1008, 0x1010}}) {
        TranslatorHarness h = Compute();
        WaveState state;
        state.SetV(0, 0x1000);
        state.SetV(1, 0x11111111);
        state.SetV(2, 0x22222222);
        state.SetV(3, 0x33333333);
        state.SetV(4, 0x44444444);
        state.SetV(5, 0x55555555);
        RunWave(h, {Ds(c.op, 1, 2)}, state);
        // The 64-bit form stores v2:v3 and v4:v5, so its first word comes from v2 where the others
        // store v1. The high halves go 4 bytes above each address.
        const bool wide = c.op == Opcode::DS_WRITE2_B64;
        EXPECT_EQ(Word(state, c.first), wide ? 0x22222222u : 0x11111111u)
            << Gcn::GetOpcodeName(c.op);
        EXPECT_EQ(Word(state, c.second), 0x44444444u) << Gcn::GetOpcodeName(c.op);
        if (wide) {
            EXPECT_EQ(Word(state, c.first + 4), 0x33333333u);
            EXPECT_EQ(Word(state, c.second + 4), 0x55555555u);
        }
    }

    // READ2_B64 with offsets 0 and 1 reads ADDR and ADDR + 8 into v8 to v11.
    TranslatorHarness h = Compute();
    WaveState state;
    state.SetV(0, 0x40);
    // Each byte has its own value, so a wrong address or byte order shows in the result.
    for (u32 i = 0; i < 16; ++i) {
        state.shared[0x40 + i] = static_cast<u8>(0xA0 + i);
    }
    RunWave(h, {Ds(Opcode::DS_READ2_B64, 0, 1)}, state);
    EXPECT_EQ(state.lanes[0].v[8], 0xA3A2A1A0u);
    EXPECT_EQ(state.lanes[0].v[9], 0xA7A6A5A4u);
    EXPECT_EQ(state.lanes[0].v[10], 0xABAAA9A8u);
    EXPECT_EQ(state.lanes[0].v[11], 0xAFAEADACu);
}

TEST(DataShare, SixteenBitAccessesAndTheGdsFlag) {
    TranslatorHarness h = Compute();
    WaveState state;
    state.SetV(0, 0x20);
    // The upper half must be dropped: the word at 0x20 + 0x10 = 0x30 becomes 0x8765, with no trace
    // of 0xABCD.
    state.SetV(1, 0xABCD8765);
    state.shared[0x22] = 0x34;
    state.shared[0x23] = 0xF2;
    RunWave(h, {Ds(Opcode::DS_WRITE_B16, 0x10), Ds(Opcode::DS_READ_U16, 0x02)}, state);
    EXPECT_EQ(Word(state, 0x30), 0x8765u);
    // The top bit of 0xF234 is set, so a sign-extending load would give 0xFFFFF234 instead.
    EXPECT_EQ(state.lanes[0].v[8], 0xF234u);

    TranslatorHarness gds = Compute();
    // Translated but not executed: the subject is only the flag that each shared-memory
    // instruction carries.
    TranslateAll(gds, {Ds(Opcode::DS_ADD_U32, 4, 0, true), Ds(Opcode::DS_READ_B32, 0, 0, true),
                       Ds(Opcode::DS_WRITE_B64, 0, 0, true)});
    u32 shared_ops = 0;
    for (const IR::Inst& inst : *gds.block) {
        const auto name = IR::NameOf(inst.GetOpcode());
        if (name.find("Shared") != std::string_view::npos) {
            EXPECT_EQ(inst.Flags(), 1u) << name;
            ++shared_ops;
        }
    }
    // Without the count, the loop would also pass if no shared instruction had been emitted.
    EXPECT_EQ(shared_ops, 3u);
}

TEST(DataShare, PixelShadersKeepSharedWordsInScratchRegisters) {
    TranslatorHarness h{[](Info& info, RuntimeInfo& runtime, Profile&) {
        info.stage = HwStage::Fragment;
        // The shader owns v0 to v19, which makes v20 the first register free to hold shared data.
        runtime.num_allocated_vgprs = 20;
    }};
    WaveState state;
    state.SetV(1, 0xCAFE);
    RunWave(h, {Ds(Opcode::DS_WRITE_B32, 0, 1), Ds(Opcode::DS_READ_B32, 0, 1)}, state);
    EXPECT_EQ(state.lanes[0].v[20], 0xCAFEu); // the first free VGPR stands for offset 0x100
    EXPECT_EQ(state.lanes[0].v[8], 0xCAFEu);
    // The word lives in a register, so no real shared-memory write may remain.
    EXPECT_EQ(h.Find(IR::Opcode::WriteSharedU32), nullptr);

    TranslatorHarness odd{
        [](Info& info, RuntimeInfo&, Profile&) { info.stage = HwStage::Fragment; }};
    // The offset bytes 4 and 1 combine to 4 + 256 = 260, and the report names that sum. The offset
    // of 256 above was accepted.
    EXPECT_NE(ReportOf([&] {
                  TranslateAll(odd, {Ds(Opcode::DS_WRITE_B32, 4, 1)});
              }).find("Unexpected shared memory offset alignment: 260"),
              std::string::npos);
}

TEST(DataShare, SwizzleIndicesFollowTheLaneRules) {
    // Bit-mask mode: ((lane & and) | or) ^ xor within 32 lanes; quad mode: two bits per lane.
    const auto expected_lane = [](u32 offset, u32 lane) {
        // Bit 15 selects the mode. In the bit-mask mode the three 5-bit masks reach only lanes 0
        // to 31, so the higher lane bits are put back unchanged.
        if ((offset & 0x8000) == 0) {
            const u32 and_mask = offset & 0x1F, or_mask = (offset >> 5) & 0x1F,
                      xor_mask = (offset >> 10) & 0x1F;
            return (((lane & and_mask) | or_mask) ^ xor_mask) | (lane & ~31u);
        }
        // Each lane of a group of four picks its source with its own two bits: 0x801B holds 3, 2,
        // 1, 0 for lanes 0 to 3 and so reverses the group.
        return (lane & ~3u) | ((offset >> (2 * (lane & 3))) & 3);
    };
    struct Case {
        u32 offset;
        IR::Opcode op;
    };
    // A full and-mask with no or-mask leaves a plain exclusive-or: 0x041F flips lane bit 0. Four
    // equal selectors become a broadcast within the quad: 0x8055 takes lane 1 for all. The rest
    // use the general shuffle, such as 0x1C1C with and 0x1C and xor 7, which sends lane 0 to lane
    // 7.
    for (const Case& c :
         {Case{0x041F, IR::Opcode::ShuffleXor}, Case{0x0C1F, IR::Opcode::ShuffleXor},
          Case{0x80E4, IR::Opcode::Shuffle}, Case{0x801B, IR::Opcode::Shuffle},
          Case{0x8055, IR::Opcode::QuadBroadcast}, Case{0x80FF, IR::Opcode::QuadBroadcast},
          Case{0x0003, IR::Opcode::Shuffle}, Case{0x0025, IR::Opcode::Shuffle},
          Case{0x1C1C, IR::Opcode::Shuffle}}) {
        TranslatorHarness h = Compute();
        WaveState state;
        for (u32 i = 0; i < EvalLanes; ++i) {
            // Every lane holds its own number plus 100, so the result shows which lane it was read
            // from.
            state.lanes[i].v[0] = 100 + i;
        }
        Make make{Opcode::DS_SWIZZLE_B32, InstCategory::DataShare};
        make.Src(Vgpr(0)).Dst(Vgpr(8)).Control(c.offset);
        RunWave(h, {make}, state);
        EXPECT_NE(h.Find(c.op), nullptr) << std::hex << c.offset << h.Text();
        for (u32 lane = 0; lane < EvalLanes; ++lane) {
            EXPECT_EQ(state.lanes[lane].v[8], 100 + expected_lane(c.offset, lane))
                << std::hex << c.offset << " lane " << lane;
        }
    }
}

TEST(DataShare, AppendCountersAndMissingForms) {
    TranslatorHarness h = Compute();
    WaveState state;
    for (auto& lane : state.lanes) {
        // Puts 0x10 in the upper half of M0, the base to which the instruction's offset of 8 is
        // added.
        lane.m0 = 0x00100000;
    }
    Make append{Opcode::DS_APPEND, InstCategory::DataShare};
    append.Dst(Vgpr(8)).Control(8);
    RunWave(h, {append}, state);
    EXPECT_EQ(state.lanes[0].v[8], 6u); // (0x10 + 8) >> 2

    TranslatorHarness min = Compute();
    TranslateAll(min, {Ds(Opcode::DS_MIN_I32, 0)});
    EXPECT_NE(min.Find(IR::Opcode::SharedAtomicSMin32), nullptr);
    EXPECT_FALSE(min.info.translation_failed);
    TranslatorHarness rtn = Compute();
    TranslateAll(rtn, {Ds(Opcode::DS_MIN_RTN_I32, 0)});
    // The returning form is refused as a whole: the failure is flagged and nothing is emitted, not
    // even the register reads.
    EXPECT_TRUE(rtn.info.translation_failed);
    EXPECT_TRUE(rtn.Ops().empty()) << rtn.Text();

    // Compare-and-swap passes value (DATA1) before compare (DATA0); RTN writes the old value.
    TranslatorHarness cmp = Compute();
    TranslateAll(cmp, {Ds(Opcode::DS_CMPST_RTN_B32, 0)});
    const IR::Inst* swap = cmp.Find(IR::Opcode::SharedAtomicCmpSwap32);
    // Stops here if there is no swap, since the following lines look through its arguments to the
    // registers they were read from.
    ASSERT_NE(swap, nullptr);
    EXPECT_EQ(swap->Arg(1).InstOrNull()->Arg(0).GetVectorReg(), IR::VectorReg{4});
    EXPECT_EQ(swap->Arg(2).InstOrNull()->Arg(0).GetVectorReg(), IR::VectorReg{1});
    EXPECT_NE(cmp.Find(IR::Opcode::SetVectorRegister), nullptr);
}

} // namespace
} // namespace Shader::Test

namespace Shader::Test {
namespace {

TEST(DataShareDump, PairedWriteAndRegisterOverflow) {
    TranslatorHarness h = Compute();
    TranslateAll(h, {Ds(Opcode::DS_WRITE2_B32, 1, 2)});
    // The whole text is compared, so the order counts as well: ADDR is read anew for each half,
    // offsets 1 and 2 appear as 4 and 8, and the write from v1 comes before the one from v4.
    EXPECT_EQ(::Test::IR::Strip(h.Text()), "Block $0 predecessors []\n"
                                           "%2     = GetVectorRegister VGPR0 (uses: 1)\n"
                                           "%3     = IAdd32 %2, #4 (uses: 1)\n"
                                           "%4     = GetVectorRegister VGPR1 (uses: 1)\n"
                                           "         WriteSharedU32 %3, %4\n"
                                           "%5     = GetVectorRegister VGPR0 (uses: 1)\n"
                                           "%6     = IAdd32 %5, #8 (uses: 1)\n"
                                           "%7     = GetVectorRegister VGPR4 (uses: 1)\n"
                                           "         WriteSharedU32 %6, %7\n");
    // The second register of a 64-bit datum or the last of four destinations past v255.
    Make write{Opcode::DS_WRITE_B64, InstCategory::DataShare};
    // The datum would need v255 and v256, and the register file ends at v255.
    write.Src(Vgpr(0)).Src(Vgpr(255)).Src(Vgpr(4)).Dst(Vgpr(8));
    TranslatorHarness wide = Compute();
    EXPECT_NE(
        ReportOf([&] { TranslateAll(wide, {write}); }).find("Overflow on register arithmetic"),
        std::string::npos);
    Make read{Opcode::DS_READ2_B64, InstCategory::DataShare};
    // Four destinations from v253 on end at v256, so it is the last one that overflows. The
    // control word gives offsets 0 and 1.
    read.Src(Vgpr(0)).Src(Vgpr(1)).Src(Vgpr(2)).Dst(Vgpr(253)).Control(0x0100);
    TranslatorHarness four = Compute();
    EXPECT_NE(ReportOf([&] { TranslateAll(four, {read}); }).find("Overflow on register arithmetic"),
              std::string::npos);
}

} // namespace
} // namespace Shader::Test
