/*
 * Checks which instructions the IR emitter makes for its methods. Most tests are tables of calls
 * run on one shared block: the last instruction must have the opcode chosen for the operand types,
 * bit sizes, signedness or number format, and the expected flags. Further checks cover helper
 * instructions that are inserted on the way, operands that are folded so that nothing is inserted,
 * and the bit layout of the flag words. The last two tests collect the reports for operands and
 * sizes that the emitter refuses, and check how much the block grew by then.
 */
#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace Test::IR {
namespace {

using AmdGpu::NumberFormat;

class IrEmitterTest : public IrTest {
protected:
    // The constructor prepares one value of each type used below, so a row is a single call. block
    // is declared before ir and has to stay so, since members are initialized in that order and ir
    // is made from it. The values are assigned in the body because they come from ir.
    IrEmitterTest() : block{NewBlock()}, ir{*block} {
        u32v = ir.UndefU32();
        u64v = ir.UndefU64();
        f32v = ir.UndefF32();
        u1v = ir.UndefU1();
        // The double is packed from two words rather than made by an Undef call like the other
        // basic values. The narrow types further down are likewise conversions of wider values.
        f64v = ir.PackDouble2x32(ir.CompositeConstruct(u32v, u32v));
        u32x2 = ir.CompositeConstruct(u32v, u32v);
        u32x3 = ir.CompositeConstruct(u32v, u32v, u32v);
        u32x4 = ir.CompositeConstruct(u32v, u32v, u32v, u32v);
        f32x2 = ir.CompositeConstruct(f32v, f32v);
        f32x3 = ir.CompositeConstruct(f32v, f32v, f32v);
        f32x4 = ir.CompositeConstruct(f32v, f32v, f32v, f32v);
        f16v = ir.FPConvert(16, f32v);
        u16v = ir.UConvert(16, u32v);
        u8v = ir.UConvert(8, u32v);
    }

    // A row names a call, the opcode it must end with and the exact flags. Rows that leave flags
    // out still check them, as zero. The name appears in the trace when a row fails.
    struct Choice {
        const char* name;
        std::function<void(IREmitter&)> emit;
        Opcode want;
        u64 flags = 0;
    };

    /// Each row inserts its instructions last in the block; the last one must be want.
    void ExpectChoices(const std::vector<Choice>& rows) {
        // The rows share a block that keeps growing, which does no harm because just its last
        // instruction is looked at. Helpers inserted earlier by the same call are not seen here,
        // so tests that care about them count instructions or follow operands. A call that inserts
        // nothing would leave the previous row's instruction last and be compared with that.
        for (const Choice& row : rows) {
            SCOPED_TRACE(row.name);
            row.emit(ir);
            EXPECT_EQ(block->back().GetOpcode(), row.want)
                << NameOf(block->back().GetOpcode()) << " instead of " << NameOf(row.want);
            EXPECT_EQ(block->back().Flags(), row.flags);
        }
    }

    Block* block;
    IREmitter ir;
    Value u1v, u8v, u16v, u32v, u64v, f16v, f32v, f64v;
    Value u32x2, u32x3, u32x4, f32x2, f32x3, f32x4;
};

TEST_F(IrEmitterTest, RegistersConditionsAndSelects) {
    // The difference in block size shows helper instructions, which the opcode of the last
    // instruction cannot show.
    const auto count_after = [&](auto&& emit) {
        const u64 before = block->size();
        emit();
        return block->size() - before;
    };
    // Registers hold U32, so writing a float takes two instructions, a bit cast and the register
    // write. The vector register write below gets a U32 and needs one. 103 and 255 are the highest
    // indices accepted; ReportTexts checks that 104 and 256 are refused.
    EXPECT_EQ(count_after([&] { ir.SetScalarReg(ScalarReg{103}, F32{f32v}); }), 2u);
    EXPECT_EQ(block->back().GetOpcode(), Opcode::SetScalarRegister);
    EXPECT_EQ(block->back().Arg(1).GetInst()->GetOpcode(), Opcode::BitCastU32F32);
    EXPECT_EQ(count_after([&] { ir.SetVectorReg(VectorReg{255}, U32{u32v}); }), 1u);
    EXPECT_EQ(block->back().Arg(1), u32v);

    // The constant conditions come back as immediates, so nothing is inserted and the value can be
    // read at once.
    EXPECT_EQ(count_after([&] { EXPECT_FALSE(ir.Condition(ConditionCode::F).U1()); }), 0u);
    EXPECT_EQ(count_after([&] { EXPECT_TRUE(ir.Condition(ConditionCode::True).U1()); }), 0u);
    // VccNz takes five instructions: the reads of the two halves, the composite, the pack and the
    // inverse ballot. VccZ adds a negation as the sixth.
    EXPECT_EQ(count_after([&] { ir.Condition(ConditionCode::VccZ); }), 6u);
    EXPECT_EQ(count_after([&] { ir.Condition(ConditionCode::VccNz); }), 5u);
    EXPECT_EQ(block->back().GetOpcode(), Opcode::InverseBallot);
    // The composite takes the low half first.
    const Inst* const pack = block->back().Arg(0).GetInst();
    // The operands are followed backwards from the ballot through the pack to the composite.
    // Swapped halves would give the same count and the same opcodes, so the order has to be
    // checked separately.
    const Inst* const composite = pack->Arg(0).GetInst();
    EXPECT_EQ(composite->Arg(0).GetInst()->GetOpcode(), Opcode::GetVccLo);
    EXPECT_EQ(composite->Arg(1).GetInst()->GetOpcode(), Opcode::GetVccHi);

    // The zero forms of the scc and exec conditions end in a negation, while the non-zero forms
    // are the register read itself. Select has a single name for four types, and the type of its
    // two values picks the opcode. A type outside these, such as U16, is refused, as ReportTexts
    // shows.
    ExpectChoices({
        {"condition scc z", [&](auto& e) { e.Condition(ConditionCode::SccZ); }, Opcode::LogicalNot},
        {"condition scc nz", [&](auto& e) { e.Condition(ConditionCode::SccNz); }, Opcode::GetScc},
        {"condition exec z", [&](auto& e) { e.Condition(ConditionCode::ExecZ); },
         Opcode::LogicalNot},
        {"condition exec nz", [&](auto& e) { e.Condition(ConditionCode::ExecNz); },
         Opcode::GetExec},
        {"select u1", [&](auto& e) { e.Select(U1{u1v}, u1v, u1v); }, Opcode::SelectU1},
        {"select u32", [&](auto& e) { e.Select(U1{u1v}, u32v, u32v); }, Opcode::SelectU32},
        {"select f32", [&](auto& e) { e.Select(U1{u1v}, f32v, f32v); }, Opcode::SelectF32},
        {"select u64", [&](auto& e) { e.Select(U1{u1v}, u64v, u64v); }, Opcode::SelectU64},
        {"user data", [&](auto& e) { e.GetUserData(ScalarReg{5}); }, Opcode::GetUserData},
        {"sgpr", [&](auto& e) { e.GetScalarReg(ScalarReg{103}); }, Opcode::GetScalarRegister},
        {"vgpr", [&](auto& e) { e.GetVectorReg(VectorReg{255}); }, Opcode::GetVectorRegister},
        {"goto", [&](auto& e) { e.GetGotoVariable(3); }, Opcode::GetGotoVariable},
        {"attribute", [&](auto& e) { e.GetAttribute(Attribute::Param0, 1, 0); },
         Opcode::GetAttribute},
        {"set attribute", [&](auto& e) { e.SetAttribute(Attribute::Position0, F32{f32v}, 2); },
         Opcode::SetAttribute},
        {"patch", [&](auto& e) { e.GetPatch(Patch::TessellationLodTop); }, Opcode::GetPatch},
        {"pc", [&](auto& e) { e.GetPcLo(e.Imm32(8u)); }, Opcode::GetPcLo},
        {"bitcast", [&](auto& e) { e.BitCastF16U16(U16{u16v}); }, Opcode::BitCastF16U16},
    });
}

TEST_F(IrEmitterTest, MemoryAtomicsAndLanes) {
    const U32 addr{u32v};
    // The instruction flags are a packed word read through raw. index_enable is bit 0 and
    // inst_offset starts at bit 2, so the offset 16 gives 16 << 2 = 0x40, and together they make
    // 0x41. The rows below compare against such words, so moving a field changes them.
    BufferInstInfo info{};
    info.index_enable = 1;
    info.inst_offset = 16;
    EXPECT_EQ(info.raw, 0x41u);
    // glc and slc take the two bits 14 and 15, which together give 0xC000.
    BufferInstInfo coherent{};
    coherent.glc = 1;
    coherent.slc = 1;
    EXPECT_EQ(coherent.raw, 0xC000u);
    // The format fields lie from bit 16 up: is_format is bit 16, data_format starts at bit 17 and
    // number_format at bit 21. The example gives 1 + (4 << 1) + (7 << 5) = 0x1 + 0x8 + 0xE0 = 0xE9
    // in that byte. The mask keeps the comparison to these eight bits.
    BufferInstInfo typed{};
    typed.is_format = 1;
    typed.data_format = 4;
    typed.number_format = 7;
    EXPECT_EQ(typed.raw & 0xFF0000u, 0xE90000u);

    // Three flags give three bits, 0, 3 and 5, which make 0x29. The gather example below shares
    // just is_depth with this one, and 0x881 shares just bit 0 with 0x29, so is_depth is the
    // lowest bit.
    ImageInstInfo sample_c_lz_o{};
    sample_c_lz_o.is_depth = 1;
    sample_c_lz_o.force_level0 = 1;
    sample_c_lz_o.has_offset = 1;
    EXPECT_EQ(sample_c_lz_o.raw & 0xFFFF, 0x29u);
    ImageInstInfo gather4_c{};
    gather4_c.is_depth = 1;
    // A component of 2 sets a single bit of its field, so three fields give the three bits of
    // 0x881.
    gather4_c.gather_comp = 2;
    gather4_c.is_gather = 1;
    EXPECT_EQ(gather4_c.raw & 0xFFFF, 0x881u);

    // The append carries the exec mask as its second operand, and the emitter reads that mask
    // itself. The caller passes an address alone and gets two instructions.
    const u64 before = block->size();
    ir.DataAppend(addr);
    EXPECT_EQ(block->size() - before, 2u);
    EXPECT_EQ(block->back().Arg(1).GetInst()->GetOpcode(), Opcode::GetExec);

    // For shared memory the width comes from a bit size or from the type of the data, and the
    // flags are 1 when the last argument asks for gds and 0 when it is false or left out. Minimum
    // and maximum take signedness as an argument, since U32 and U64 do not carry it. For buffers
    // the number of dwords picks the x2, x3 or x4 form, and the info word must arrive unchanged as
    // the flags: 0x41, 0xC000 or the raw value of typed.
    ExpectChoices({
        {"load shared 64 gds", [&](auto& e) { e.LoadShared(64, addr, true); },
         Opcode::LoadSharedU64, 1},
        {"load shared 32", [&](auto& e) { e.LoadShared(32, addr, false); }, Opcode::LoadSharedU32},
        {"load shared 16", [&](auto& e) { e.LoadShared(16, addr); }, Opcode::LoadSharedU16},
        {"write shared 64", [&](auto& e) { e.WriteShared(64, u64v, addr, true); },
         Opcode::WriteSharedU64, 1},
        {"iadd 32", [&](auto& e) { e.SharedAtomicIAdd(addr, U32{u32v}); },
         Opcode::SharedAtomicIAdd32},
        {"iadd 64", [&](auto& e) { e.SharedAtomicIAdd(addr, U64{u64v}); },
         Opcode::SharedAtomicIAdd64},
        {"isub 64", [&](auto& e) { e.SharedAtomicISub(addr, U64{u64v}); },
         Opcode::SharedAtomicISub64},
        {"umin 64", [&](auto& e) { e.SharedAtomicIMin(addr, U64{u64v}, false); },
         Opcode::SharedAtomicUMin64},
        {"smin 64", [&](auto& e) { e.SharedAtomicIMin(addr, U64{u64v}, true); },
         Opcode::SharedAtomicSMin64},
        {"umax 32", [&](auto& e) { e.SharedAtomicIMax(addr, U32{u32v}, false); },
         Opcode::SharedAtomicUMax32},
        {"smax 64 gds", [&](auto& e) { e.SharedAtomicIMax(addr, U64{u64v}, true, true); },
         Opcode::SharedAtomicSMax64, 1},
        {"and", [&](auto& e) { e.SharedAtomicAnd(addr, U32{u32v}); }, Opcode::SharedAtomicAnd32},
        {"or 64", [&](auto& e) { e.SharedAtomicOr(addr, U64{u64v}); }, Opcode::SharedAtomicOr64},
        {"xor", [&](auto& e) { e.SharedAtomicXor(addr, U32{u32v}); }, Opcode::SharedAtomicXor32},
        {"cmpswap 64", [&](auto& e) { e.SharedAtomicCmpSwap(addr, U64{u64v}, U64{u64v}); },
         Opcode::SharedAtomicCmpSwap64},
        {"cmpswap 32", [&](auto& e) { e.SharedAtomicCmpSwap(addr, U32{u32v}, U32{u32v}); },
         Opcode::SharedAtomicCmpSwap32},
        {"inc", [&](auto& e) { e.SharedAtomicInc(addr); }, Opcode::SharedAtomicInc32},
        {"dec gds", [&](auto& e) { e.SharedAtomicDec(addr, true); }, Opcode::SharedAtomicDec32, 1},
        {"read const", [&](auto& e) { e.ReadConst(u32x2, addr); }, Opcode::ReadConst},
        {"read const buffer", [&](auto& e) { e.ReadConstBuffer(u32x4, addr); },
         Opcode::ReadConstBuffer},
        {"load u8", [&](auto& e) { e.LoadBufferU8(u32x4, u32x3, info); }, Opcode::LoadBufferU8,
         0x41},
        {"load u32x3", [&](auto& e) { e.LoadBufferU32(3, u32x4, u32x3, info); },
         Opcode::LoadBufferU32x3, 0x41},
        {"load f32x4", [&](auto& e) { e.LoadBufferF32(4, u32x4, u32x3, typed); },
         Opcode::LoadBufferF32x4, typed.raw},
        {"load format", [&](auto& e) { e.LoadBufferFormat(u32x4, u32x3, typed); },
         Opcode::LoadBufferFormatF32, typed.raw},
        {"store u32x2", [&](auto& e) { e.StoreBufferU32(2, u32x4, u32x3, u32x2, coherent); },
         Opcode::StoreBufferU32x2, 0xC000},
        {"store f32", [&](auto& e) { e.StoreBufferF32(1, u32x4, u32x3, f32v, info); },
         Opcode::StoreBufferF32, 0x41},
        {"store u64", [&](auto& e) { e.StoreBufferU64(u32x4, u32x3, U64{u64v}, info); },
         Opcode::StoreBufferU64, 0x41},
        {"atomic iadd 64", [&](auto& e) { e.BufferAtomicIAdd(u32x4, u32x3, u64v, info); },
         Opcode::BufferAtomicIAdd64, 0x41},
        {"atomic umax 32", [&](auto& e) { e.BufferAtomicIMax(u32x4, u32x3, u32v, false, info); },
         Opcode::BufferAtomicUMax32, 0x41},
        {"atomic smin 64", [&](auto& e) { e.BufferAtomicIMin(u32x4, u32x3, u64v, true, info); },
         Opcode::BufferAtomicSMin64, 0x41},
        {"atomic umin 32", [&](auto& e) { e.BufferAtomicIMin(u32x4, u32x3, u32v, false, info); },
         Opcode::BufferAtomicUMin32, 0x41},
        {"atomic smax 64", [&](auto& e) { e.BufferAtomicIMax(u32x4, u32x3, u64v, true, info); },
         Opcode::BufferAtomicSMax64, 0x41},
        {"atomic cmpswap", [&](auto& e) { e.BufferAtomicCmpSwap(u32x4, u32x3, u32v, u32v, info); },
         Opcode::BufferAtomicCmpSwap32, 0x41},
        {"atomic inc", [&](auto& e) { e.BufferAtomicInc(u32x4, u32x3, u32v, info); },
         Opcode::BufferAtomicInc32, 0x41},
        {"consume", [&](auto& e) { e.DataConsume(addr); }, Opcode::DataConsume},
        {"lane id", [&](auto& e) { e.LaneId(); }, Opcode::LaneId},
        {"quad", [&](auto& e) { e.QuadBroadcast(addr, addr); }, Opcode::QuadBroadcast},
        {"write lane", [&](auto& e) { e.WriteLane(addr, addr, addr); }, Opcode::WriteLane},
        {"ballot", [&](auto& e) { e.Ballot(U1{u1v}); }, Opcode::Ballot},
        {"find lsb", [&](auto& e) { e.BallotFindLsb(U64{u64v}); }, Opcode::BallotFindLsb},
        {"sample raw",
         [&](auto& e) { e.ImageSampleRaw(u32x4, f32x4, f32x4, f32x4, f32x4, f32v, sample_c_lz_o); },
         Opcode::ImageSampleRaw, sample_c_lz_o.raw},
    });
}

TEST_F(IrEmitterTest, CompositesPackingAndFloats) {
    // Two pairs make the nested type U32x2x2 or F32x2x2, not a vector of four. Shuffle indices
    // count through both vectors, 0 to 3 for the first and 4 to 7 for the second, so 0, 5, 2, 7
    // takes elements 0 and 2 from the first and 1 and 3 from the second. Packing is chosen by
    // number format, and the opcode's name can differ from the format's, as with Float giving
    // PackHalf2x16. The exponent of a 64-bit frexp is still U32.
    ExpectChoices({
        {"construct u32x2x2", [&](auto& e) { e.CompositeConstruct(u32x2, u32x2); },
         Opcode::CompositeConstructU32x2x2},
        {"construct f32x2x2", [&](auto& e) { e.CompositeConstruct(f32x2, f32x2); },
         Opcode::CompositeConstructF32x2x2},
        {"construct list of 3",
         [&](auto& e) {
             // The list form counts its elements, so three floats have to give the same opcode
             // family as three separate arguments. The list must be from 2 to 4 long; lengths 1
             // and 5 are refused in ReportTexts.
             const Value list[] = {f32v, f32v, f32v};
             e.CompositeConstruct(list);
         },
         Opcode::CompositeConstructF32x3},
        {"extract u32x3[2]", [&](auto& e) { e.CompositeExtract(u32x3, 2); },
         Opcode::CompositeExtractU32x3},
        {"extract f32x4[3]", [&](auto& e) { e.CompositeExtract(f32x4, 3); },
         Opcode::CompositeExtractF32x4},
        {"insert f32x2", [&](auto& e) { e.CompositeInsert(f32x2, f32v, 1); },
         Opcode::CompositeInsertF32x2},
        {"shuffle f32x4", [&](auto& e) { e.CompositeShuffle(f32x4, f32x4, 0, 5, 2, 7); },
         Opcode::CompositeShuffleF32x4},
        {"shuffle u32x4", [&](auto& e) { e.CompositeShuffle(u32x4, u32x4, 0, 1, 2, 3); },
         Opcode::CompositeShuffleU32x4},
        {"pack half", [&](auto& e) { e.Pack2x16(NumberFormat::Float, f32x2); },
         Opcode::PackHalf2x16},
        {"unpack snorm 2x16", [&](auto& e) { e.Unpack2x16(NumberFormat::Snorm, U32{u32v}); },
         Opcode::UnpackSnorm2x16},
        {"pack uint 4x8", [&](auto& e) { e.Pack4x8(NumberFormat::Uint, f32x4); },
         Opcode::PackUint4x8},
        {"unpack sint 4x8", [&](auto& e) { e.Unpack4x8(NumberFormat::Sint, U32{u32v}); },
         Opcode::UnpackSint4x8},
        {"pack 10_11_11", [&](auto& e) { e.Pack10_11_11(NumberFormat::Float, f32x3); },
         Opcode::PackUfloat10_11_11},
        {"unpack unorm 2_10_10_10",
         [&](auto& e) { e.Unpack2_10_10_10(NumberFormat::Unorm, U32{u32v}); },
         Opcode::UnpackUnorm2_10_10_10},
        {"pack double", [&](auto& e) { e.PackDouble2x32(u32x2); }, Opcode::PackDouble2x32},
        {"fadd 64", [&](auto& e) { e.FPAdd(F64{f64v}, F64{f64v}); }, Opcode::FPAdd64},
        {"fsub 32", [&](auto& e) { e.FPSub(F32{f32v}, F32{f32v}); }, Opcode::FPSub32},
        {"fmul 64", [&](auto& e) { e.FPMul(F64{f64v}, F64{f64v}); }, Opcode::FPMul64},
        {"fdiv 32", [&](auto& e) { e.FPDiv(F32{f32v}, F32{f32v}); }, Opcode::FPDiv32},
        {"fma 64", [&](auto& e) { e.FPFma(F64{f64v}, F64{f64v}, F64{f64v}); }, Opcode::FPFma64},
        {"clamp 32", [&](auto& e) { e.FPClamp(F32{f32v}, F32{f32v}, F32{f32v}); },
         Opcode::FPClamp32},
        {"abs 64", [&](auto& e) { e.FPAbs(F64{f64v}); }, Opcode::FPAbs64},
        {"frexp exp 64", [&](auto& e) { EXPECT_EQ(e.FPFrexpExp(F64{f64v}).Type(), Type::U32); },
         Opcode::FPFrexpExp64},
        {"fract 32", [&](auto& e) { e.FPFract(F32{f32v}); }, Opcode::FPFract32},
        {"ldexp", [&](auto& e) { e.FPLdexp(F32{f32v}, U32{u32v}); }, Opcode::FPLdexp},
    });
}

TEST_F(IrEmitterTest, ComparesAndLogic) {
    // The typed operand accepts either float width, so one loop can pass both through the same
    // method pointer.
    const F32F64 a32{f32v};
    const F32F64 a64{f64v};
    using E = IREmitter;
    using Compare = U1 (E::*)(const F32F64&, const F32F64&, bool);
    // first is the 32-bit ordered opcode of the comparison. The three others of the group are
    // reached from it by adding to the opcode number, as the loop does.
    struct Row {
        Compare method;
        Opcode first;
    };
    const Row rows[] = {
        {&E::FPEqual, Opcode::FPOrdEqual32},
        {&E::FPNotEqual, Opcode::FPOrdNotEqual32},
        {&E::FPLessThan, Opcode::FPOrdLessThan32},
        {&E::FPGreaterThan, Opcode::FPOrdGreaterThan32},
        {&E::FPLessThanEqual, Opcode::FPOrdLessThanEqual32},
        {&E::FPGreaterThanEqual, Opcode::FPOrdGreaterThanEqual32},
    };
    for (const Row& row : rows) {
        for (const bool wide : {false, true}) {
            for (const bool ordered : {true, false}) {
                (ir.*row.method)(wide ? a64 : a32, wide ? a64 : a32, ordered);
                // Each group is laid out as ordered 32, ordered 64, unordered 32, unordered 64. A
                // wide unordered FPLessThan is thus FPOrdLessThan32 plus 1 plus 2, the fourth of
                // its group. Reordering the opcode table breaks this sum, and the name checks
                // below then tell a wrong table from a wrong emitter.
                const Opcode want = row.first + ((wide ? 1u : 0u) + (ordered ? 0u : 2u));
                EXPECT_EQ(block->back().GetOpcode(), want) << NameOf(want);
                // The name says what the opcode does.
                const std::string_view name = NameOf(want);
                // Finding the prefix at position 0 means that the name starts with it.
                EXPECT_EQ(name.find(ordered ? "FPOrd" : "FPUnord"), 0u);
                EXPECT_TRUE(name.ends_with(wide ? "64" : "32"));
            }
        }
    }
    using IntCompare = U1 (E::*)(const U32U64&, const U32U64&, bool);
    // Integer comparisons repeat the scheme with signedness in place of ordering. Equality is not
    // among them because it does not depend on the sign; it has rows of its own in the table
    // further down.
    struct IntRow {
        IntCompare method;
        Opcode first;
    };
    const IntRow int_rows[] = {
        {&E::ILessThan, Opcode::SLessThan32},
        {&E::ILessThanEqual, Opcode::SLessThanEqual32},
        {&E::IGreaterThan, Opcode::SGreaterThan32},
        {&E::IGreaterThanEqual, Opcode::SGreaterThanEqual32},
    };
    for (const IntRow& row : int_rows) {
        for (const bool wide : {false, true}) {
            for (const bool is_signed : {true, false}) {
                const U32U64 v = wide ? U32U64{u64v} : U32U64{u32v};
                (ir.*row.method)(v, v, is_signed);
                // The group order is signed 32, signed 64, unsigned 32, unsigned 64. IGreaterThan
                // on unsigned U32 is therefore SGreaterThan32 plus 2.
                const Opcode want = row.first + ((wide ? 1u : 0u) + (is_signed ? 0u : 2u));
                EXPECT_EQ(block->back().GetOpcode(), want) << NameOf(want);
                // The first letter of the name confirms that the sum has not landed in another
                // group: S for signed, U for unsigned.
                EXPECT_EQ(NameOf(want)[0], is_signed ? 'S' : 'U');
            }
        }
    }
    // Tests such as IEqual and FPIsNan pick the opcode by width alone. FPMax must also keep the
    // width in its result type, so two doubles give F64. The class test has to stay the last row,
    // because the lines after the table look at its operands.
    ExpectChoices({
        {"iequal 64", [&](auto& e) { e.IEqual(U64{u64v}, U64{u64v}); }, Opcode::IEqual64},
        {"inotequal 32", [&](auto& e) { e.INotEqual(U32{u32v}, U32{u32v}); }, Opcode::INotEqual32},
        {"isnan 64", [&](auto& e) { e.FPIsNan(a64); }, Opcode::FPIsNan64},
        {"isinf 32", [&](auto& e) { e.FPIsInf(a32); }, Opcode::FPIsInf32},
        {"max 64", [&](auto& e) { EXPECT_EQ(e.FPMax(a64, a64).Type(), Type::F64); },
         Opcode::FPMax64},
        {"min 32", [&](auto& e) { e.FPMin(a32, a32); }, Opcode::FPMin32},
        {"medtri", [&](auto& e) { e.FPMedTri(F32{f32v}, F32{f32v}, F32{f32v}); },
         Opcode::FPMedTri32},
        {"or", [&](auto& e) { e.LogicalOr(U1{u1v}, U1{u1v}); }, Opcode::LogicalOr},
        {"and", [&](auto& e) { e.LogicalAnd(U1{u1v}, U1{u1v}); }, Opcode::LogicalAnd},
        {"xor", [&](auto& e) { e.LogicalXor(U1{u1v}, U1{u1v}); }, Opcode::LogicalXor},
        {"cmp class", [&](auto& e) { e.FPCmpClass32(F32{f32v}, U32{u32v}); }, Opcode::FPCmpClass32},
    });
    // The value comes first and the class mask second. The opcode check could not notice the two
    // being swapped.
    EXPECT_EQ(block->back().Arg(0), f32v);
    EXPECT_EQ(block->back().Arg(1), u32v);
}

TEST_F(IrEmitterTest, IntegersAndConversions) {
    const U32 a{u32v};
    const U64 w{u64v};
    // Signedness is an argument or part of the method name, never of the operand type: SConvert
    // reads the same U8 and U16 values as UConvert but gives the S opcodes. Shifts take a U32
    // amount even for a U64 base, and so do the offset and count of a 64-bit insert. BitCount of a
    // U64 returns U32. For conversions from integers the destination size comes first and the
    // source size second, so 64, 32 means from 32 bits to 64.
    ExpectChoices({
        {"iadd 64", [&](auto& e) { EXPECT_EQ(e.IAdd(w, w).Type(), Type::U64); }, Opcode::IAdd64},
        {"isub 32", [&](auto& e) { e.ISub(a, a); }, Opcode::ISub32},
        {"imul 64", [&](auto& e) { e.IMul(w, w); }, Opcode::IMul64},
        {"smulhi", [&](auto& e) { e.IMulHi(a, a, true); }, Opcode::SMulHi},
        {"umulhi", [&](auto& e) { e.IMulHi(a, a, false); }, Opcode::UMulHi},
        {"sdiv", [&](auto& e) { e.IDiv(a, a, true); }, Opcode::SDiv32},
        {"umod", [&](auto& e) { e.IMod(a, a, false); }, Opcode::UMod32},
        {"smod", [&](auto& e) { e.IMod(a, a, true); }, Opcode::SMod32},
        {"ineg 64", [&](auto& e) { e.INeg(w); }, Opcode::INeg64},
        {"sra 64", [&](auto& e) { e.ShiftRightArithmetic(w, a); }, Opcode::ShiftRightArithmetic64},
        {"shl 32", [&](auto& e) { e.ShiftLeftLogical(a, a); }, Opcode::ShiftLeftLogical32},
        {"shr 64", [&](auto& e) { e.ShiftRightLogical(w, e.Imm32(3u)); },
         Opcode::ShiftRightLogical64},
        {"and 64", [&](auto& e) { e.BitwiseAnd(w, w); }, Opcode::BitwiseAnd64},
        {"or 32", [&](auto& e) { e.BitwiseOr(a, a); }, Opcode::BitwiseOr32},
        {"xor 64", [&](auto& e) { e.BitwiseXor(w, w); }, Opcode::BitwiseXor64},
        {"bfi 64", [&](auto& e) { e.BitFieldInsert(w, w, a, a); }, Opcode::BitFieldInsert64},
        {"bfe signed", [&](auto& e) { e.BitFieldExtract(a, a, a, true); },
         Opcode::BitFieldSExtract},
        {"bfe unsigned", [&](auto& e) { e.BitFieldExtract(a, a, a, false); },
         Opcode::BitFieldUExtract},
        {"bitcount 64", [&](auto& e) { EXPECT_EQ(e.BitCount(w).Type(), Type::U32); },
         Opcode::BitCount64},
        {"not 64", [&](auto& e) { e.BitwiseNot(w); }, Opcode::BitwiseNot64},
        {"umsb 64", [&](auto& e) { e.FindUMsb(w); }, Opcode::FindUMsb64},
        {"ilsb 32", [&](auto& e) { e.FindILsb(a); }, Opcode::FindILsb32},
        {"masked bit count", [&](auto& e) { e.MaskedBitCount(a, a, false); },
         Opcode::MaskedBitCount32},
        {"sclamp", [&](auto& e) { e.SClamp(a, a, a); }, Opcode::SClamp32},
        {"umedtri", [&](auto& e) { e.UMedTri(a, a, a); }, Opcode::UMedTri32},
        {"f to s 64", [&](auto& e) { e.ConvertFToS(32, F32F64{f64v}); }, Opcode::ConvertS32F64},
        {"f to u", [&](auto& e) { e.ConvertFToU(32, F32F64{f32v}); }, Opcode::ConvertU32F32},
        {"s to f 64", [&](auto& e) { e.ConvertSToF(64, 32, a); }, Opcode::ConvertF64S32},
        {"u to f 16", [&](auto& e) { e.ConvertUToF(32, 16, u16v); }, Opcode::ConvertF32U16},
        {"u to f 64", [&](auto& e) { e.ConvertUToF(64, 32, a); }, Opcode::ConvertF64U32},
        {"u32 to 16", [&](auto& e) { e.UConvert(16, a); }, Opcode::ConvertU16U32},
        {"u16 to 32", [&](auto& e) { e.UConvert(32, u16v); }, Opcode::ConvertU32U16},
        {"u8 to 32", [&](auto& e) { e.UConvert(32, u8v); }, Opcode::ConvertU32U8},
        {"u32 to 64", [&](auto& e) { e.UConvert(64, a); }, Opcode::ConvertU64U32},
        {"s8 to 32", [&](auto& e) { e.SConvert(32, u8v); }, Opcode::ConvertS32S8},
        {"s16 to 32", [&](auto& e) { e.SConvert(32, u16v); }, Opcode::ConvertS32S16},
        {"f32 to 16", [&](auto& e) { e.FPConvert(16, f32v); }, Opcode::ConvertF16F32},
        {"f16 to 32", [&](auto& e) { e.FPConvert(32, f16v); }, Opcode::ConvertF32F16},
        {"f64 to 32", [&](auto& e) { e.FPConvert(32, f64v); }, Opcode::ConvertF32F64},
        {"f32 to 64", [&](auto& e) { e.FPConvert(64, f32v); }, Opcode::ConvertF64F32},
        {"cube", [&](auto& e) { e.CubeFaceCoordT(F32{f32v}, F32{f32v}, F32{f32v}); },
         Opcode::CubeFaceCoordT},
        {"memtime", [&](auto& e) { EXPECT_EQ(e.Memtime().Type(), Type::U64); }, Opcode::Memtime},
        {"emit vertex", [&](auto& e) { e.EmitVertex(); }, Opcode::EmitVertex},
    });
    // Reading argument 0 of an instruction without arguments gives an empty value and no report.
    const Value bit = block->back().Arg(0); // EmitVertex has none
    EXPECT_TRUE(bit.IsEmpty());
    ir.MaskedBitCount(a, a, true);
    // The third operand of the masked count is the choice of half, kept as an immediate U1. The
    // lowering pass reads it later to pick the mask element.
    EXPECT_TRUE(block->back().Arg(2).U1());

    // A shift by the immediate 0 is the base itself.
    const u64 before = block->size();
    // The result must be the very value passed in, in both widths, and not a new instruction that
    // is merely equal to it. The Value wrapper is there so that the two sides have the same type
    // for the comparison.
    EXPECT_EQ(Value{ir.ShiftLeftLogical(w, ir.Imm32(0u))}, u64v);
    EXPECT_EQ(Value{ir.ShiftRightArithmetic(a, ir.Imm32(0u))}, u32v);
    EXPECT_EQ(block->size(), before);
}

// Every report the emitter makes, with the block unchanged by the failing call (except the
// result check, which runs after the insertion).
TEST_F(IrEmitterTest, ReportTexts) {
    const U32 a{u32v};
    // inserted says how far the block may grow although the call is refused. It is 0 unless a row
    // says otherwise, which means that operands have to be checked before anything is inserted.
    struct Case {
        const char* want; // a text that starts the report
        std::function<void()> call;
        u64 inserted = 0;
    };
    // The numbers in the "Invalid type" texts are the types as bits: U32 is 512, F32 is 4096, F64
    // is 8192 and U32x2 is 16384. With one bit per type, an operand can accept a set such as
    // U32|U64, which the "Incompatible types" texts print. Some limits depend on direction or
    // sign: ConvertFToS takes a double but ConvertFToU does not, and a 16-bit source works for
    // ConvertUToF to 32 bits but not for ConvertSToF. Two rows expect one inserted instruction,
    // for a wrong result type and for a wrong number of arguments.
    const Case cases[] = {
        {"Unreachable code!\nMismatching types F32 and U32",
         [&] { ir.Select(U1{u1v}, f32v, u32v); }},
        {"Unreachable code!\nInvalid type U16", [&] { ir.Select(U1{u1v}, u16v, u16v); }},
        {"Unreachable code!\n", [&] { ir.Condition(static_cast<ConditionCode>(8)); }},
        {"Assertion Failed!\n", [&] { ir.SetScalarReg(ScalarReg{104}, a); }},
        {"Assertion Failed!\n", [&] { ir.GetScalarReg(ScalarReg{104}); }},
        {"Assertion Failed!\n", [&] { ir.SetVectorReg(VectorReg{256}, a); }},
        {"Assertion Failed!\n", [&] { ir.GetVectorReg(VectorReg{256}); }},
        {"Assertion Failed!\nIncompatible types U32 and F32",
         [&] { ir.Inst<U32>(Opcode::FPAbs32, f32v); }, 1},
        {"Unreachable code!\nInvalid bit size 8", [&] { ir.LoadShared(8, a); }},
        // The typed operand refuses a float before the method sees it.
        {"Assertion Failed!\nIncompatible types U32|U64 and F32",
         [&] { ir.SharedAtomicIAdd(a, U32U64{f32v}); }},
        {"Unreachable code!\nInvalid number of dwords 0",
         [&] { ir.LoadBufferU32(0, u32x4, u32x3, {}); }},
        {"Unreachable code!\nInvalid number of dwords 5",
         [&] { ir.StoreBufferF32(5, u32x4, u32x3, f32v, {}); }},
        {"Unreachable code!\nInvalid type = 4096, functionName = ",
         [&] { ir.BufferAtomicIAdd(u32x4, u32x3, f32v, {}); }},
        {"Unreachable code!\nMismatching types U32 and F32",
         [&] { ir.CompositeConstruct(u32v, f32v); }},
        {"Unreachable code!\nMismatching types U32, U32, and F32",
         [&] { ir.CompositeConstruct(u32v, u32v, f32v); }},
        {"Unreachable code!\nMismatching types F32, F32, F32, and U32",
         [&] { ir.CompositeConstruct(f32v, f32v, f32v, u32v); }},
        {"Unreachable code!\nInvalid type = 16384, functionName = ",
         [&] { ir.CompositeConstruct(u32x2, u32x2, u32x2); }},
        {"Unreachable code!\nComposite construct with 5 elements, only 2-4 are supported",
         [&] {
             // Five elements is one more than the largest vector, and the length is reported
             // before anything is built.
             const Value list[] = {u32v, u32v, u32v, u32v, u32v};
             ir.CompositeConstruct(list);
         }},
        {"Unreachable code!\nComposite construct with 1 elements, only 2-4 are supported",
         [&] {
             // A single element is refused as well; it is not handed back as a scalar.
             const Value list[] = {u32v};
             ir.CompositeConstruct(list);
         }},
        {"Unreachable code!\nOut of bounds element 3", [&] { ir.CompositeExtract(u32x3, 3); }},
        {"Unreachable code!\nInvalid type = 512, functionName = ",
         [&] { ir.CompositeExtract(u32v, 0); }},
        {"Unreachable code!\nOne or more out of bounds elements 0, 8, 2, 3",
         [&] { ir.CompositeShuffle(f32x4, f32x4, 0, 8, 2, 3); }},
        {"Unreachable code!\nMismatching types F32x4 and U32x4",
         [&] { ir.CompositeShuffle(f32x4, u32x4, 0, 1, 2, 3); }},
        {"Unreachable code!\nUnsupported 2x16 number format: Uscaled",
         [&] { ir.Pack2x16(NumberFormat::Uscaled, f32x2); }},
        {"Unreachable code!\nUnsupported 4x8 number format: Float",
         [&] { ir.Pack4x8(NumberFormat::Float, f32x4); }},
        {"Unreachable code!\nUnsupported 10_11_11 number format: Unorm",
         [&] { ir.Unpack10_11_11(NumberFormat::Unorm, a); }},
        {"Unreachable code!\nUnsupported 2_10_10_10 number format: SnormNz",
         [&] { ir.Pack2_10_10_10(NumberFormat::SnormNz, f32x4); }},
        {"Unreachable code!\nInvalid type = 8192, functionName = ",
         [&] { ir.FPSub(F64{f64v}, F64{f64v}); }},
        {"Unreachable code!\nMismatching types F32, F32, and F64",
         [&] { ir.FPFma(F32{f32v}, F32{f32v}, F64{f64v}); }},
        // The typed operand refuses an integer before the method's own dispatch.
        {"Assertion Failed!\nIncompatible types F32|F64 and U32", [&] { ir.FPAbs(a); }},
        {"Unreachable code!\nMismatching types F32 and F64",
         [&] { ir.FPLessThan(F32{f32v}, F64{f64v}); }},
        {"Unreachable code!\nMismatching types U32 and U64", [&] { ir.IAdd(a, U64{u64v}); }},
        {"Unreachable code!\nMismatching types U64 and U32",
         [&] { ir.BitFieldInsert(U64{u64v}, a, a, a); }},
        {"Unreachable code!\nMismatching types U32 and U64",
         [&] { ir.IGreaterThanEqual(a, U64{u64v}, true); }},
        {"Unreachable code!\nInvalid destination bitsize 64",
         [&] { ir.ConvertFToS(64, F32{f32v}); }},
        {"Unreachable code!\nInvalid type = 8192, functionName = ",
         [&] { ir.ConvertFToU(32, F64{f64v}); }},
        {"Unreachable code!\nInvalid destination bitsize 64",
         [&] { ir.ConvertFToU(64, F64{f64v}); }},
        {"Unreachable code!\nInvalid bit size combination dst=64 src=16",
         [&] { ir.ConvertUToF(64, 16, u16v); }},
        {"Unreachable code!\nInvalid bit size combination dst=32 src=16",
         [&] { ir.ConvertSToF(32, 16, u16v); }},
        {"Unreachable code!\nConversion from U32 to 32 bits", [&] { ir.UConvert(32, a); }},
        {"Unreachable code!\nConversion from U64 to 32 bits", [&] { ir.UConvert(32, u64v); }},
        {"Unreachable code!\nConversion from U16 to 8 bits", [&] { ir.UConvert(8, u16v); }},
        {"Unreachable code!\nConversion from U16 to 12 bits", [&] { ir.UConvert(12, u16v); }},
        {"Unreachable code!\nSigned Conversion from U16 to 64 bits",
         [&] { ir.SConvert(64, u16v); }},
        {"Unreachable code!\nConversion from F64 to 16 bits", [&] { ir.FPConvert(16, f64v); }},
        {"Unreachable code!\nConversion from F32 to 32 bits", [&] { ir.FPConvert(32, f32v); }},
        {"Unreachable code!\nInvalid number of arguments 1 in IAdd32",
         [&] { ir.Inst(Opcode::IAdd32, a); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Rows share the block, and some leave an instruction behind, so growth is measured per
        // row.
        const u64 before = block->size();
        const std::string report = ReportOf(c.call);
        // Only the start is compared, because the "Invalid type" reports go on with a function
        // name and a line number that change with the emitter's source. A row whose text ends
        // after the first line checks just the kind of report. The full text is printed on a
        // mismatch.
        EXPECT_EQ(report.substr(0, std::string_view{c.want}.size()), c.want) << report;
        // This holds the refused calls to their promise: a block must not keep half of a refused
        // operation, apart from the one instruction that the two marked rows allow.
        EXPECT_EQ(block->size() - before, c.inserted);
    }
}

TEST_F(IrEmitterTest, InvalidTypeNamesTheCallerAndItsLine) {
    // FPSub exists for 32 bits only, so a pair of doubles reaches its type check and produces the
    // report with a function name.
    const std::string report = ReportOf([&] { ir.FPSub(F64{f64v}, F64{f64v}); });
    EXPECT_NE(report.find("Invalid type = 8192"), std::string::npos) << report;
    // The name has to be that of the emitter method that refused the type, not of a shared helper
    // that prints the report.
    EXPECT_NE(report.find("Shader::IR::IREmitter::FPSub"), std::string::npos) << report;
    // The line number itself is left open, since edits to the emitter move it.
    EXPECT_NE(report.find(", line = "), std::string::npos) << report;
}

} // namespace
} // namespace Test::IR
