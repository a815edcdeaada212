// The opcode numbering, format rows and name tables.

#include "shader_translator/frontend/format.h"
#include <gtest/gtest.h>

namespace Shader::Gcn {
namespace {

// Checks the lookups between an instruction's encoding, its raw opcode number, the shared Opcode
// value and its table row. The path under test is raw number to Opcode through RawToOpcode, Opcode
// back to a per-encoding index through OpcodeToIndex, and that index to a row through
// InstructionFormat. The later tests pin single rows, classes, table ends and name lookups. The
// tests share no state and may run in any order.
TEST(FormatTest, PromotedVop3RowsShareTheOpcodeNumber) {
    const Opcode vop2 = RawToOpcode(InstEncoding::VOP2, 3);
    // VOP2 opcodes reappear in the VOP3 number space shifted by 256, so 256 + 3 names the same
    // addition as VOP2 opcode 3.
    const Opcode vop3 = RawToOpcode(InstEncoding::VOP3, 259);
    EXPECT_EQ(vop2, Opcode::V_ADD_F32);
    EXPECT_EQ(vop3, Opcode::V_ADD_F32);
    EXPECT_EQ(static_cast<u32>(vop2), 416u);
    for (const InstEncoding encoding : {InstEncoding::VOP2, InstEncoding::VOP3}) {
        // The index must be recomputed for each encoding: one Opcode value sits at a different row
        // in each table, and an index from one table is meaningless in the other.
        const InstFormat row = InstructionFormat(encoding, OpcodeToIndex(encoding, vop2));
        EXPECT_EQ(row.op_class, InstClass(21));
        EXPECT_EQ(row.category, InstCategory::VectorALU);
        EXPECT_EQ(row.src_count, 2u);
        EXPECT_EQ(row.src_type, OperandType::Float32);
        EXPECT_EQ(row.dst_type, OperandType::Float32);
    }
    EXPECT_EQ(OpcodeToIndex(InstEncoding::VOP3, Opcode::V_ADD_I32), 293u);
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP2, 37).src_count, 2u);
    // Row 293 is 256 + 37, the same V_ADD_I32 as VOP2 row 37, yet it counts one source more. A row
    // therefore has to be read with the encoding the instruction was found in.
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP3, 293).src_count, 3u);

    // The same conversion carries a different class in its two tables.
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP1, 5).op_class, InstClass(39));
    // VOP1 opcodes are shifted by 384 in the VOP3 table, so row 389 stands for VOP1 opcode 5.
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP3, 384 + 5).op_class, InstClass(25));

    // Raw opcodes the VOP3 table maps onto its own numbers.
    EXPECT_EQ(static_cast<u32>(RawToOpcode(InstEncoding::VOP3, 512)), 1071u);
    // Both numbers lie 559 above the raw opcode (250 + 559 = 809, 512 + 559 = 1071), unlike raw
    // 259, which maps to the shared value 416.
    EXPECT_EQ(static_cast<u32>(RawToOpcode(InstEncoding::VOP3, 250)), 809u);
    EXPECT_EQ(OpcodeToIndex(InstEncoding::VOP3, Opcode::V_MOV_B32), 385u);
}

TEST(FormatTest, RowsFollowTheNameSuffixesAndTheExceptions) {
    struct Case {
        const char* name;
        InstEncoding encoding;
        Opcode opcode;
        InstCategory category;
        u32 src_count;
        OperandType src, dst;
    };
    using C = InstCategory;
    using T = OperandType;
    // With two type suffixes the first gives the destination and the second the source:
    // V_CVT_F16_F32 reads Float32 and writes Float16. Other rows depart from their suffix, such as
    // V_QSAD_U8 with Uint32 on both sides.
    const Case cases[] = {
        {"bcnt1", InstEncoding::SOP1, Opcode::S_BCNT1_I32_B64, C::ScalarALU, 1, T::Uint64,
         T::Sint32},
        {"getpc", InstEncoding::SOP1, Opcode::S_GETPC_B64, C::FlowControl, 0, T::Uint64, T::Uint64},
        {"waitcnt", InstEncoding::SOPP, Opcode::S_WAITCNT, C::FlowControl, 0, T::Any, T::Any},
        {"ttracedata", InstEncoding::SOPP, Opcode::S_TTRACEDATA, C::DebugProfile, 0, T::Any,
         T::Any},
        {"memtime", InstEncoding::SMRD, Opcode::S_MEMTIME, C::ScalarMemory, 0, T::Any, T::Uint64},
        {"buffer load", InstEncoding::SMRD, Opcode::S_BUFFER_LOAD_DWORDX4, C::ScalarMemory, 1,
         T::Float32, T::Float32},
        {"cvt_f16_f32", InstEncoding::VOP1, Opcode::V_CVT_F16_F32, C::VectorALU, 1, T::Float32,
         T::Float16},
        {"mov_fed", InstEncoding::VOP1, Opcode::V_MOV_FED_B32, C::Undefined, 1, T::Uint32,
         T::Uint32},
        {"qsad", InstEncoding::VOP3, Opcode::V_QSAD_U8, C::Undefined, 3, T::Uint32, T::Uint32},
        {"mul_lo_u32", InstEncoding::VOP3, Opcode::V_MUL_LO_U32, C::VectorALU, 2, T::Uint32,
         T::Uint32},
        {"ds_read_i16", InstEncoding::DS, Opcode::DS_READ_I16, C::DataShare, 3, T::Sint32,
         T::Sint32},
        {"atomic x2", InstEncoding::MUBUF, Opcode::BUFFER_ATOMIC_SMAX_X2, C::VectorMemory, 4,
         T::Uint64, T::Uint32},
        {"image_atomic_smin", InstEncoding::MIMG, Opcode::IMAGE_ATOMIC_SMIN, C::VectorMemory, 4,
         T::Sint32, T::Sint32},
        {"gather", InstEncoding::MIMG, Opcode::IMAGE_GATHER4_LZ, C::VectorMemory, 4, T::Uint32,
         T::Float32},
        {"exp", InstEncoding::EXP, Opcode::EXP, C::Export, 4, T::Float32, T::Any},
        {"pk_fma", InstEncoding::VOP3P, Opcode::V_PK_FMA_F16, C::VectorALU, 3, T::Float16,
         T::Float16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InstFormat row = InstructionFormat(c.encoding, OpcodeToIndex(c.encoding, c.opcode));
        EXPECT_EQ(row.category, c.category);
        EXPECT_EQ(row.src_count, c.src_count);
        EXPECT_EQ(row.src_type, c.src);
        EXPECT_EQ(row.dst_type, c.dst);
        // One destination is expected even where nothing is written, as for S_WAITCNT with its
        // type Any.
        EXPECT_EQ(row.dst_count, 1u);
        // V_MOV_FED_B32 and V_QSAD_U8 have an Undefined category but must still carry a class, so
        // the two fields cannot stand in for each other.
        EXPECT_NE(row.op_class, InstClass::Undefined);
    }
}

TEST(FormatTest, ClassesOfTheTellingGroups) {
    struct Case {
        InstEncoding encoding;
        Opcode opcode;
        u32 op_class;
    };
    using E = InstEncoding;
    // A class can span encodings, as 1 does for SOP2 and SOPK, while one encoding can split into
    // several, as DS does into 59, 60 and 61.
    const Case cases[] = {
        {E::SOP2, Opcode::S_ADDC_U32, 1},
        {E::SOPK, Opcode::S_MULK_I32, 1},
        {E::SOP2, Opcode::S_XNOR_B64, 7},
        {E::VOP3, Opcode::V_FMA_F32, 21},
        {E::VOP2, Opcode::V_MADAK_F32, 21},
        {E::VOPC, Opcode::V_CMPX_NLT_F32, 27},
        {E::VOP3, Opcode::V_CMP_CLASS_F64, 32},
        {E::SOPP, Opcode::S_CBRANCH_EXECZ, 43},
        {E::SMRD, Opcode::S_LOAD_DWORDX8, 50},
        {E::MIMG, Opcode::IMAGE_GATHER4_C_LZ_O, 56},
        {E::DS, Opcode::DS_READ2ST64_B64, 59},
        {E::DS, Opcode::DS_WRITE_B16, 60},
        {E::DS, Opcode::DS_WRXCHG_RTN_B32, 61},
        {E::VINTRP, Opcode::V_INTERP_MOV_F32, 77},
        {E::EXP, Opcode::EXP, 78},
        {E::SOPP, Opcode::S_DECPERFLEVEL, 79},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetOpcodeName(c.opcode));
        const InstFormat row = InstructionFormat(c.encoding, OpcodeToIndex(c.encoding, c.opcode));
        EXPECT_EQ(row.op_class, InstClass(c.op_class));
    }
}

TEST(FormatTest, EmptyRowsAndTableEnds) {
    EXPECT_TRUE(InstructionFormat(InstEncoding::SOP2, 12).IsEmpty());
    EXPECT_TRUE(InstructionFormat(InstEncoding::SOPK, 20).IsEmpty()); // S_GETREG_REGRD_B32
    // An empty row can still be read; its class is Undefined.
    EXPECT_EQ(InstructionFormat(InstEncoding::SOPK, 20).op_class, InstClass::Undefined);
    EXPECT_TRUE(InstructionFormat(InstEncoding::VOP3, 512).IsEmpty());
    EXPECT_FALSE(InstructionFormat(InstEncoding::MIMG, 104).IsEmpty());
    EXPECT_TRUE(InstructionFormat(InstEncoding::MIMG, 105).IsEmpty());
    // Past the last row: V_LDEXP_F16 has a name but no VOP2 row.
    EXPECT_EQ(FormatTableSize(InstEncoding::VOP2), 59u);
    // The size is one past the last index, so 59 is the first index out of range and must give an
    // empty row.
    EXPECT_TRUE(InstructionFormat(InstEncoding::VOP2, 59).IsEmpty());
    EXPECT_TRUE(InstructionFormat(InstEncoding::VINTRP, 3).IsEmpty());
    EXPECT_TRUE(InstructionFormat(InstEncoding::VOP3, 883).IsEmpty());
    EXPECT_FALSE(InstructionFormat(InstEncoding::VOP3, 882).IsEmpty()); // V_OR3_B32
}

TEST(FormatTest, Names) {
    EXPECT_EQ(GetOpcodeName(static_cast<Opcode>(2143)), "V_MAD_MIXHI_F16");
    EXPECT_EQ(GetOpcodeName(static_cast<Opcode>(12)), "");
    // This is the value RawToOpcode gives for VOP3 opcode 512, whose row is empty too: a converted
    // number need not have a name.
    EXPECT_EQ(GetOpcodeName(static_cast<Opcode>(1071)), "");
    EXPECT_EQ(GetOpcodeName(Opcode::V_CMP_LT_F32), "V_CMP_LT_F32");
    EXPECT_EQ(FindOpcodeByName("DS_READ_B128"), Opcode::DS_READ_B128);
    // An unknown name gives an empty result, which the corpus test relies on when it tries other
    // spellings such as V_MAD_MIX for V_FMA_MIX.
    EXPECT_FALSE(FindOpcodeByName("V_FMA_MIX_F32"));
    EXPECT_EQ(GetCategoryName(InstCategory::VectorInterpolation), "VectorInterpolation");
    EXPECT_EQ(GetCategoryName(static_cast<InstCategory>(10)), "");
    EXPECT_EQ(GetEncodingName(InstEncoding::VOP3P), "VOP3P");
}

} // namespace
} // namespace Shader::Gcn
