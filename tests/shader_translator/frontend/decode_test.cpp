// Hand-built instruction words: the console's rows that no assembler here knows (16-bit
// opcodes, VOP3 raw opcodes from 512, op_sel), the control-word rewrites, the literal, SDWA
// and DPP words, and every way a word stream can be refused.

#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/instruction_text.h"
#include <gtest/gtest.h>
#include <vector>

namespace Shader::Gcn {
namespace {

// Word builders, one per encoding (fields as the hardware lays them out).
constexpr u32 Sop2(u32 op, u32 sdst, u32 ssrc0, u32 ssrc1) {
    // Fields are not masked, so an argument that is too wide runs into its neighbour or the
    // prefix. Opcode 95 gives 0xAF800000, the last SOP2 opcode; 96 would give 0xB0000000, which is
    // the SOPK prefix.
    return 0x80000000u | op << 23 | sdst << 16 | ssrc1 << 8 | ssrc0;
}
// Sop1(3, 107, kLiteral) builds 0xBEEB03FF, the raw word several tests spell out: 107 << 16 on top
// of the prefix gives 0xBEEB0000, the opcode adds 0x300 and the source 0xFF.
constexpr u32 Sop1(u32 op, u32 sdst, u32 ssrc0) {
    return 0xBE800000u | sdst << 16 | op << 8 | ssrc0;
}
// Opcode 28 gives 0xBE000000. One more would give 0xBE800000, which is already the SOP1 prefix, so
// 28 is the highest opcode this builder can express.
constexpr u32 Sopk(u32 op, u32 sdst, u32 simm16) {
    return 0xB0000000u | op << 23 | sdst << 16 | simm16;
}
constexpr u32 Sopc(u32 op, u32 ssrc0, u32 ssrc1) {
    return 0xBF000000u | op << 16 | ssrc1 << 8 | ssrc0;
}
// With `imm` set, `offset` is the offset itself. With it clear, `offset` is an operand code, so
// passing kLiteral announces one more word that holds the offset.
constexpr u32 Smrd(u32 op, u32 sdst, u32 sbase, bool imm, u32 offset) {
    return 0xC0000000u | op << 22 | sdst << 15 | sbase << 9 | u32(imm) << 8 | offset;
}
// There is no prefix constant because VOP2 is marked by a clear top bit. Opcodes 62 and 63 would
// come out as 0x7C000000 and 0x7E000000, the VOPC and VOP1 prefixes. `src0` is a nine-bit operand
// code, while `vsrc1` is a plain eight-bit register number, hence calls such as Vop2(3, 1, V(2),
// 3) for v2 and v3.
constexpr u32 Vop2(u32 op, u32 vdst, u32 src0, u32 vsrc1) {
    return op << 25 | vdst << 17 | vsrc1 << 9 | src0;
}
constexpr u32 Vop1(u32 op, u32 vdst, u32 src0) {
    return 0x7E000000u | vdst << 17 | op << 9 | src0;
}
constexpr u32 Vopc(u32 op, u32 src0, u32 vsrc1) {
    return 0x7C000000u | op << 17 | vsrc1 << 9 | src0;
}
constexpr u32 Vintrp(u32 op, u32 vdst, u32 vsrc, u32 attr, u32 chan) {
    return 0xC8000000u | vdst << 18 | op << 16 | attr << 10 | chan << 8 | vsrc;
}
// VOP3: `c` is the 10-bit raw opcode; `mid` holds bits 8..15 (abs/clamp/op_sel or the sdst).
constexpr u32 Vop3Lo(u32 c, u32 vdst, u32 mid = 0) {
    // The low nine opcode bits go to bits 17..25 and the tenth goes below them, to bit 16. For raw
    // opcode 838 the low part is 326 and the tenth bit is set, so Vop3Lo(838, 1) is 0xD28D0001.
    // Without bit 16 the same word would mean raw opcode 326.
    return 0xD0000000u | (c & 0x1FF) << 17 | ((c >> 9) & 1) << 16 | mid << 8 | vdst;
}
// All three sources are nine-bit operand codes here, so vector registers need V() in each
// position. In `neg`, bit 0 belongs to source 0, bit 1 to source 1 and bit 2 to source 2.
constexpr u32 Vop3Hi(u32 src0, u32 src1, u32 src2, u32 omod = 0, u32 neg = 0) {
    return src0 | src1 << 9 | src2 << 18 | omod << 27 | neg << 29;
}
constexpr u32 Vop3pLo(u32 op, u32 vdst, u32 mid = 0) {
    return 0xCC000000u | op << 16 | mid << 8 | vdst;
}
constexpr u32 DsLo(u32 op, u32 offset = 0) {
    return 0xD8000000u | op << 18 | offset;
}
// `last` fills bits 24..31, which is SOFFSET for the buffer encodings and the destination register
// for data share. The decoder's control value carries this word in its upper half, so bit 24 here
// is control bit 56.
constexpr u32 MemHi(u32 vaddr, u32 vdata, u32 srsrc, u32 last) {
    return vaddr | vdata << 8 | srsrc << 16 | last << 24;
}
constexpr u32 MubufLo(u32 op) {
    return 0xE0000000u | op << 18;
}
constexpr u32 MtbufLo(u32 op) {
    return 0xE8000000u | op << 16;
}
// The component mask is fixed at 0xF, all four components, which the image test reads back from
// control bits 8..11.
constexpr u32 MimgLo(u32 op) {
    return 0xF0000000u | op << 18 | 0xF << 8;
}
// `srsrc` and `ssamp` are five-bit fields lying next to each other, so a resource number above 31
// would change the sampler number.
constexpr u32 MimgHi(u32 vaddr, u32 vdata, u32 srsrc, u32 ssamp) {
    return vaddr | vdata << 8 | srsrc << 16 | ssamp << 21;
}

// Nine-bit source fields number the vector registers from 256 up; the codes below that are scalar
// registers, inline constants and the markers for extra words.
constexpr u32 V(u32 n) {
    return 256 + n;
}
// These three source codes are no operands themselves. They tell the decoder that one more word
// follows, holding a 32-bit constant, an SDWA control word or a DPP control word.
constexpr u32 kLiteral = 255;
constexpr u32 kSdwa = 249;
constexpr u32 kDpp = 250;

/// One decoded record with the decoder's report.
struct Decoded {
    GcnInst inst;
    DecodeError error;

    // A DecodeError tests true when it holds a failure, so a default-made one, left alone by a
    // successful decode, counts as success.
    [[nodiscard]] bool ok() const { return !error; }
};

// The cursor is taken by reference, so the caller sees how far the decoder moved it: past the
// instruction on success, and not at all on a refusal. The error is copied out at once, since
// LastError() belongs to the decoder, which the tests use again for further instructions.
Decoded DecodeAt(InstDecoder& decoder, const u32*& cursor, const u32* end) {
    Decoded out;
    const DecodeStatus status = decoder.decodeInstruction(cursor, end, out.inst);
    if (status != DecodeStatus::Ok) {
        out.error = decoder.LastError();
        EXPECT_EQ(out.error.status, status);
    }
    return out;
}

class DecodeTest : public ::testing::Test {
protected:
    /// Decodes the first instruction of `words`; `consumed` is how far the cursor moved.
    Decoded Decode(std::vector<u32> words) {
        // The words move into a member before their address is taken, so the cursor and the end
        // pointer refer to storage that outlives the decode.
        words_ = std::move(words);
        const u32* cursor = words_.data();
        Decoded result = DecodeAt(decoder_, cursor, words_.data() + words_.size());
        // The difference of two u32 pointers counts words, not bytes. The next call overwrites it,
        // so a test has to look at `consumed` before it decodes again.
        consumed = static_cast<size_t>(cursor - words_.data());
        return result;
    }
    GcnInst DecodeOk(std::vector<u32> words) {
        // A failure is reported with EXPECT rather than ASSERT, because a fatal assertion can't be
        // used in a function that returns a value. The test then goes on with whatever the record
        // holds.
        Decoded result = Decode(std::move(words));
        EXPECT_TRUE(result.ok()) << result.error.Message();
        // The record gives its length in bytes, the cursor moves in words. This check ties the two
        // together for each instruction that is decoded through here.
        EXPECT_EQ(consumed * 4, result.inst.length);
        return result.inst;
    }

    size_t consumed = 0;

private:
    InstDecoder decoder_;
    std::vector<u32> words_;
};

TEST_F(DecodeTest, ScalarLiteralIsReadOnceAndShared) {
    // 0xEB in the second byte is 0x80 of the prefix plus 107, the code of vcc_hi. The third word
    // belongs to no operand, and a length of 8 shows that it was left alone.
    const GcnInst mov = DecodeOk({0xBEEB03FF, 0xCAFEF00D, 0xFFFFFFFF});
    EXPECT_EQ(mov.opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(mov.dst[0].field, OperandField::VccHi);
    EXPECT_EQ(mov.dst[0].code, 107u);
    EXPECT_EQ(mov.src[0].field, OperandField::Literal);
    EXPECT_EQ(mov.src[0].code, 0xCAFEF00Du);
    EXPECT_EQ(mov.length, 8u);

    // Both sources ask for a literal, but the stream holds just one. Reading a second one would
    // take the trailing 0 into source 1 and make the length 12.
    const GcnInst add = DecodeOk({Sop2(0, 3, kLiteral, kLiteral), 0x12345678, 0});
    EXPECT_EQ(add.opcode, Opcode::S_ADD_U32);
    EXPECT_EQ(add.length, 8u);
    EXPECT_EQ(add.src[0].code, 0x12345678u);
    EXPECT_EQ(add.src[1].code, 0x12345678u);
}

TEST_F(DecodeTest, AppendedLiteralBecomesAnExtraSource) {
    // No source code announces this constant; the opcode alone implies it. It is placed after the
    // two encoded sources, so a consumer finds it in src[2], typed like the operation.
    const GcnInst madmk = DecodeOk({Vop2(32, 1, V(2), 3), 0x41000000});
    EXPECT_EQ(madmk.opcode, Opcode::V_MADMK_F32);
    EXPECT_EQ(madmk.src_count, 3u);
    EXPECT_EQ(madmk.src[2].field, OperandField::Literal);
    EXPECT_EQ(madmk.src[2].type, OperandType::Float32);
    EXPECT_EQ(madmk.src[2].code, 0x41000000u);
    EXPECT_EQ(madmk.length, 8u);

    // The 16-bit field and the appended word stay apart: 0xF801 is read through Simm16(), while
    // the constant to be written is source 0 and the sole source counted.
    const GcnInst setreg = DecodeOk({Sopk(21, 0, 0xF801), 0x12345678});
    EXPECT_EQ(setreg.opcode, Opcode::S_SETREG_IMM32_B32);
    EXPECT_EQ(setreg.src_count, 1u);
    EXPECT_EQ(setreg.src[0].code, 0x12345678u);
    EXPECT_EQ(setreg.Simm16(), 0xF801u);
}

TEST_F(DecodeTest, SmrdControlTellsTheDwordCount) {
    const GcnInst load = DecodeOk({Smrd(2, 8, 2, true, 4)});
    EXPECT_EQ(load.opcode, Opcode::S_LOAD_DWORDX4);
    // Control bits 9..13 hold the number of dwords, not what the instruction word has there. The
    // raw word carries sbase from bit 9 up, which is 2 in this case, whereas the rewritten field
    // must read 4.
    EXPECT_EQ((load.control >> 9) & 0x1F, 1u << 2);
    EXPECT_EQ(load.control & 0xFF, 4u);
    EXPECT_EQ(load.src[0].code, 2u);
    // An immediate offset gets no operand. It stays in the low eight bits of control, and src[1]
    // remains undefined, so a consumer has to handle both places.
    EXPECT_EQ(load.src[1].field, OperandField::Undefined);

    const GcnInst buffer = DecodeOk({Smrd(8, 8, 2, false, kLiteral), 0x1000});
    EXPECT_EQ(buffer.opcode, Opcode::S_BUFFER_LOAD_DWORD);
    EXPECT_EQ(buffer.src[1].field, OperandField::Literal);
    EXPECT_EQ(buffer.src[1].type, OperandType::Uint32);
    EXPECT_EQ(buffer.src[1].code, 0x1000u);
    EXPECT_EQ((buffer.control >> 9) & 0x1F, 1u);
    EXPECT_EQ(buffer.length, 8u);

    // Sixteen dwords is the largest count and needs the fifth bit of the field, which is why the
    // mask is 0x1F.
    const GcnInst x16 = DecodeOk({Smrd(12, 16, 4, true, 0)});
    EXPECT_EQ((x16.control >> 9) & 0x1F, 1u << 4);
}

TEST_F(DecodeTest, Vop3FormsAndModifiers) {
    // The tenth opcode bit (bit 16) reaches the console's own three-operand rows.
    const GcnInst lshl_add = DecodeOk({Vop3Lo(838, 1), Vop3Hi(V(2), V(3), V(4))});
    EXPECT_EQ(lshl_add.opcode, Opcode::V_LSHL_ADD_U32);
    // The opcode enumeration is shared by the encodings, and VOP3 rows start at 559 in it: raw 838
    // becomes 1397, just as raw 512 becomes 1071 in the refusal test.
    EXPECT_EQ(static_cast<u32>(lshl_add.opcode), 1397u);
    EXPECT_EQ(lshl_add.src_count, 3u);
    EXPECT_EQ(lshl_add.src[2].type, OperandType::Uint32);

    // VOP3b: bits 8..14 are the scalar carry destination, never abs or clamp.
    const GcnInst add = DecodeOk({Vop3Lo(293, 1, 0x7F), Vop3Hi(V(2), V(3), 0, 1, 0b001)});
    EXPECT_EQ(add.opcode, Opcode::V_ADD_I32);
    EXPECT_EQ(add.dst[1].field, static_cast<OperandField>(127));
    EXPECT_EQ(add.dst[1].type, OperandType::Uint64);
    EXPECT_FALSE(add.src[0].abs || add.src[1].abs || add.src[2].abs || add.dst[0].clamp);
    EXPECT_TRUE(add.src[0].neg);
    EXPECT_EQ(add.dst[0].omod, 2.0f);
    EXPECT_EQ(add.dst_count, 2u);
    EXPECT_EQ(add.src_count, 3u);

    const GcnInst mad64 = DecodeOk({Vop3Lo(374, 2, 12), Vop3Hi(V(4), V(5), V(6))});
    EXPECT_EQ(mad64.opcode, Opcode::V_MAD_U64_U32);
    EXPECT_EQ(mad64.dst[1].field, OperandField::Sgpr);
    EXPECT_EQ(mad64.dst[1].code, 12u);
    // dst[1] is filled although the count is 1, unlike the carry add above with its count of 2.
    // Code that needs the scalar destination must look at dst[1] itself and not trust dst_count.
    EXPECT_EQ(mad64.dst_count, 1u);
    EXPECT_EQ(mad64.src[2].type, OperandType::Uint64);

    const GcnInst mad_i64 = DecodeOk({Vop3Lo(375, 2, 12), Vop3Hi(V(4), V(5), V(6))});
    EXPECT_EQ(mad_i64.src[2].type, OperandType::Sint64);

    // Compare in VOP3 form: the mask goes to a scalar pair from bits 0..7.
    const GcnInst cmp = DecodeOk({Vop3Lo(1, 20, 0b011), Vop3Hi(V(2), V(3), 0)});
    EXPECT_EQ(cmp.opcode, Opcode::V_CMP_LT_F32);
    EXPECT_EQ(cmp.dst[1].field, OperandField::Sgpr);
    EXPECT_EQ(cmp.dst[1].code, 20u);
    EXPECT_TRUE(cmp.src[0].abs && cmp.src[1].abs);

    // The destination field has its usual place but names a scalar register, s7. The opcode, not
    // the encoding, decides which register file it means.
    const GcnInst readlane = DecodeOk({Vop3Lo(257, 7), Vop3Hi(V(2), 3, 0)});
    EXPECT_EQ(readlane.opcode, Opcode::V_READLANE_B32);
    EXPECT_EQ(readlane.dst[0].field, OperandField::Sgpr);
    EXPECT_EQ(readlane.dst[0].type, OperandType::Uint32);
}

TEST_F(DecodeTest, SixteenBitRowsAndOpSel) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        Opcode opcode;
        u32 src_count;
        OperandType src_type;
        OperandType dst_type;
    };
    // VOP3 repeats the VOP2 opcodes from 256 up, so 256 + 52 is v_subrev_f16. That opcode and
    // v_ldexp_f16 decode in this long form, while opcodes 52 and 59 in the VOP2 encoding are
    // refused, as the refusal test checks.
    const Case cases[] = {
        {"v_add_f16 vop2",
         {Vop2(50, 1, V(2), 3)},
         Opcode::V_ADD_F16,
         2,
         OperandType::Float16,
         OperandType::Float16},
        {"v_rcp_f16 vop1",
         {Vop1(84, 1, V(2))},
         Opcode::V_RCP_F16,
         1,
         OperandType::Float16,
         OperandType::Float16},
        {"v_cmp_lt_i16 vopc",
         {Vopc(137, V(2), 3)},
         Opcode::V_CMP_LT_I16,
         2,
         OperandType::Sint16,
         OperandType::Sint16},
        {"v_add_nc_u16 vop3",
         {Vop3Lo(771, 1), Vop3Hi(V(2), V(3), 0)},
         Opcode::V_ADD_NC_U16,
         2,
         OperandType::Uint16,
         OperandType::Uint16},
        {"v_mad_i16 vop3",
         {Vop3Lo(862, 1), Vop3Hi(V(2), V(3), V(4))},
         Opcode::V_MAD_I16,
         3,
         OperandType::Sint16,
         OperandType::Sint16},
        {"v_subrev_f16 vop3",
         {Vop3Lo(256 + 52, 1), Vop3Hi(V(2), V(3), 0)},
         Opcode::V_SUBREV_F16,
         2,
         OperandType::Float16,
         OperandType::Float16},
        {"v_ldexp_f16 vop3",
         {Vop3Lo(256 + 59, 1), Vop3Hi(V(2), V(3), 0)},
         Opcode::V_LDEXP_F16,
         2,
         OperandType::Float16,
         OperandType::Float16},
        {"v_pk_ashrrev_i16",
         {Vop3pLo(6, 1), Vop3Hi(V(2), V(3), 0)},
         Opcode::V_PK_ASHRREV_I16,
         2,
         OperandType::Sint16,
         OperandType::Uint16},
        {"v_mad_mixhi_f16",
         {Vop3pLo(34, 1), Vop3Hi(V(2), V(3), V(4))},
         Opcode::V_MAD_MIXHI_F16,
         3,
         OperandType::Float32,
         OperandType::Float32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GcnInst inst = DecodeOk(c.words);
        EXPECT_EQ(inst.opcode, c.opcode);
        EXPECT_EQ(inst.category, InstCategory::VectorALU);
        EXPECT_EQ(inst.src_count, c.src_count);
        EXPECT_EQ(inst.src[0].type, c.src_type);
        // Compares and packed math leave dst_count at 0, so only the row has the type.
        const u32 index = OpcodeToIndex(inst.encoding, inst.opcode);
        EXPECT_EQ(InstructionFormat(inst.encoding, index).dst_type, c.dst_type);
        EXPECT_EQ(inst.dst[0].type, inst.dst_count ? c.dst_type : OperandType::Undefined);
    }

    // op_sel of V_MAD_F16: bits 12..14 select the sources' high halves, bit 15 the result's.
    const GcnInst mad = DecodeOk({Vop3Lo(833, 1, 0b10100000), Vop3Hi(V(2), V(3), V(4))});
    EXPECT_EQ(mad.opcode, Opcode::V_MAD_F16);
    EXPECT_FALSE(mad.src[0].op_sel);
    EXPECT_TRUE(mad.src[1].op_sel);
    EXPECT_FALSE(mad.src[2].op_sel);
    EXPECT_TRUE(mad.dst[0].op_sel);

    // VOP3P keeps op_sel_hi of source 2 in bit 14 and clamp in bit 15.
    const GcnInst pk = DecodeOk({Vop3pLo(14, 1, 0b11000000), Vop3Hi(V(2), V(3), V(4)) | 1u << 27});
    EXPECT_EQ(pk.opcode, Opcode::V_PK_FMA_F16);
    EXPECT_TRUE(pk.src[2].op_sel_hi);
    EXPECT_TRUE(pk.src[0].op_sel_hi);
    EXPECT_FALSE(pk.src[1].op_sel_hi);
    EXPECT_TRUE(pk.dst[0].clamp);
}

TEST_F(DecodeTest, VectorDestinationsOfThe32BitForms) {
    // The compare has no destination field; vcc is implied and written to dst[1] as a 64-bit mask.
    // dst[0] stays undefined and the count 0, so a consumer going by dst_count would miss the
    // result.
    const GcnInst cmp = DecodeOk({Vopc(2, V(2), 3)});
    EXPECT_EQ(cmp.dst[1].field, OperandField::VccLo);
    EXPECT_EQ(cmp.dst[1].type, OperandType::Uint64);
    EXPECT_EQ(cmp.dst[0].field, OperandField::Undefined);
    EXPECT_EQ(cmp.dst_count, 0u);

    // Vcc is both the carry-out, in dst[1], and the carry-in, which appears as a 64-bit third
    // source that has no field in the instruction word.
    const GcnInst carry = DecodeOk({Vop2(40, 1, V(2), 3)});
    EXPECT_EQ(carry.opcode, Opcode::V_ADDC_U32);
    EXPECT_EQ(carry.dst[1].field, OperandField::VccLo);
    EXPECT_EQ(carry.src[2].type, OperandType::Uint64);

    const GcnInst first_lane = DecodeOk({Vop1(2, 9, V(2))});
    EXPECT_EQ(first_lane.dst[0].field, OperandField::Sgpr);
    EXPECT_EQ(first_lane.dst[0].code, 9u);
    EXPECT_EQ(first_lane.dst[0].type, OperandType::Uint32);

    const GcnInst interp = DecodeOk({Vintrp(1, 5, 6, 3, 2)});
    EXPECT_EQ(interp.opcode, Opcode::V_INTERP_P2_F32);
    EXPECT_EQ(interp.dst[0].code, 5u);
    EXPECT_EQ(interp.src[0].code, 6u);
    EXPECT_EQ((interp.control >> 10) & 0x3F, 3u);
}

TEST_F(DecodeTest, DataShareControlFlags) {
    using namespace Control;
    struct Case {
        const char* name;
        u32 op;
        u64 flags;
    };
    // The expected flags must match exactly, not just be present. v_min-like float rows such as
    // ds_min_f32 carry none, so a zero is a valid answer and does not mean that the opcode is
    // unknown.
    const Case cases[] = {
        {"ds_read_u8", 58, DsByte},
        {"ds_read_i16", 59, DsShort | DsSint32},
        {"ds_write2_b32", 14, DsTwoAddresses | DsDword},
        {"ds_read2st64_b64", 120, DsStride64 | DsQword},
        {"ds_max_rtn_i32", 38, DsSint32 | DsDword},
        {"ds_add_src2_u64", 192, DsSrc2 | DsQword},
        {"ds_min_f32", 18, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GcnInst inst = DecodeOk({DsLo(c.op, 0x1234), MemHi(1, 2, 3, 4)});
        // Bits 18..25 are where the instruction word has its opcode; in control they hold the
        // flags instead. The 16-bit offset below them and the whole second word above bit 32 must
        // come through unchanged.
        EXPECT_EQ(inst.control & (0xFFULL << 18), c.flags);
        EXPECT_EQ(inst.control & 0xFFFF, 0x1234u);
        EXPECT_EQ(inst.control >> 32, MemHi(1, 2, 3, 4));
    }
}

TEST_F(DecodeTest, BufferControlCounts) {
    struct Case {
        const char* name;
        u32 lo;
        u32 dwords, components;
        bool byte, half;
    };
    // Byte and short accesses count one dword but zero components, so their size has to be taken
    // from the two flags. For the atomics both counts cover the data operand: cmpswap_x2 expects
    // 2.
    const Case cases[] = {
        {"buffer_load_format_xyz", MubufLo(2), 3, 3, false, false},
        {"buffer_store_format_xy", MubufLo(5), 2, 2, false, false},
        {"buffer_store_dwordx3", MubufLo(31), 3, 3, false, false},
        {"buffer_load_dwordx4", MubufLo(14), 4, 4, false, false},
        {"buffer_load_sbyte", MubufLo(9), 1, 0, true, false},
        {"buffer_store_short", MubufLo(26), 1, 0, false, true},
        {"buffer_atomic_umax", MubufLo(56), 1, 1, false, false},
        {"buffer_atomic_cmpswap_x2", MubufLo(81), 2, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x80 in the last byte is operand code 128, the inline constant zero. The counts
        // overwrite parts of that same byte in control, so src[3] must be made from the SOFFSET
        // value as encoded, and the check on Zero below proves it.
        const GcnInst inst = DecodeOk({c.lo, MemHi(1, 2, 2, 0x80)});
        EXPECT_EQ((inst.control >> 56) & 7, c.dwords);
        EXPECT_EQ((inst.control >> 61) & 7, c.components);
        EXPECT_EQ(((inst.control & Control::MubufByte) != 0), c.byte);
        EXPECT_EQ(((inst.control & Control::MubufShort) != 0), c.half);
        EXPECT_EQ(inst.src[2].code, 2u);
        EXPECT_EQ(inst.src[3].field, OperandField::Zero); // SOFFSET keeps its operand
    }
    // Typed buffers rewrite bits 56..58 alone. With SOFFSET at 0xFF and three dwords the byte
    // becomes 0xFB: the low three bits read 3 and the five above them remain 0x1F.
    const GcnInst tbuffer = DecodeOk({MtbufLo(6), MemHi(1, 2, 2, 0xFF)});
    EXPECT_EQ(tbuffer.opcode, Opcode::TBUFFER_STORE_FORMAT_XYZ);
    EXPECT_EQ((tbuffer.control >> 56) & 7, 3u);
    EXPECT_EQ(tbuffer.control >> 59, 0x1Fu); // the rest of SOFFSET stays
}

TEST_F(DecodeTest, ImageSamplingFlags) {
    using namespace Control;
    struct Case {
        const char* name;
        u32 op;
        u64 flags;
    };
    const Case cases[] = {
        {"image_sample", 32, 0},
        {"image_sample_d_cl", 35, MimgDerivatives | MimgLodClamp},
        {"image_sample_c_lz_o", 63, MimgCompare | MimgOffset | MimgLodZero},
        {"image_gather4_c_b_cl", 78, MimgCompare | MimgBias | MimgLodClamp},
        {"image_gather4_c_o", 88, MimgCompare | MimgOffset},
        {"image_sample_cd", 104, MimgCoarseDerivatives},
        {"image_get_lod", 96, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GcnInst inst = DecodeOk({MimgLo(c.op), MimgHi(1, 2, 3, 4)});
        // The mask covers bits 26..57, and nothing but flags may be found there. The instruction
        // word has its encoding prefix from bit 26 up, so the 0 expected for image_sample also
        // shows that the prefix was cleared.
        EXPECT_EQ(inst.control & (((1ULL << 32) - 1) << 26), c.flags);
        EXPECT_EQ((inst.control >> 8) & 0xF, 0xFu);
        EXPECT_EQ(inst.dst[0].code, 2u);
        EXPECT_EQ(inst.src[2].code, 3u);
        EXPECT_EQ(inst.src[3].code, 4u);
        // Source slots go by role and are not packed: the resource is src[2] and the sampler
        // src[3] even though src[1] is empty.
        EXPECT_EQ(inst.src[1].field, OperandField::Undefined);
    }
    EXPECT_EQ(DecodeOk({MimgLo(72), MimgHi(1, 2, 3, 4)}).src[0].type, OperandType::Any);
}

TEST_F(DecodeTest, SdwaAndDppWords) {
    // SDWA with bit 23 clear: source 0 is a vector register.
    const GcnInst sdwa = DecodeOk({Vop2(3, 1, kSdwa, 3), 0x22152014});
    EXPECT_EQ(sdwa.length, 8u);
    EXPECT_EQ(sdwa.src[0].field, OperandField::Vgpr);
    EXPECT_EQ(sdwa.src[0].code, 0x14u);
    EXPECT_EQ(sdwa.src[0].sdwa_sel, 5u);
    EXPECT_TRUE(sdwa.src[0].neg);
    EXPECT_TRUE(sdwa.src[1].abs);
    EXPECT_EQ(sdwa.src[1].sdwa_sel, 2u);
    EXPECT_EQ(sdwa.dst[0].sdwa_sel, 0u);
    EXPECT_EQ(sdwa.dst[0].sdwa_dst_mode, 0u);
    EXPECT_TRUE(sdwa.dst[0].clamp);

    // SDWA outside the vector encodings: the word is consumed and otherwise ignored.
    const GcnInst stray = DecodeOk({Sop2(0, 1, kSdwa, 2), 0x12345678});
    EXPECT_EQ(stray.length, 8u);
    EXPECT_EQ(stray.src[0].field, OperandField::Sdwa);

    struct DppCase {
        u32 ctrl;
        DppKind kind;
        u16 value;
    };
    // Values up to 0xFF are a quad permutation and are kept whole. For the row shifts and rotation
    // the low four bits are the amount, so 0x11F is a right shift by 15 and 0x127 a rotation by 7.
    // The two mirror kinds have no amount and report 0.
    const DppCase dpp_cases[] = {
        {0x1B, DppKind::DppQuadPerm, 0x1B}, {0x101, DppKind::DppRowShl, 1},
        {0x11F, DppKind::DppRowShr, 15},    {0x127, DppKind::DppRowRor, 7},
        {0x140, DppKind::DppRowMirror, 0},  {0x141, DppKind::DppRowHalfMirror, 0},
    };
    for (const DppCase& c : dpp_cases) {
        SCOPED_TRACE(c.ctrl);
        // From the top: row mask 0xA, bank mask 0x5, bit 19 for bound_ctrl, the nine-bit control
        // from bit 8, and v7 as the real source 0 that replaces the marker code.
        const u32 word = 0xA5000000u | 1u << 19 | c.ctrl << 8 | 7;
        const GcnInst inst = DecodeOk({Vop1(1, 1, kDpp), word});
        // This check must be fatal, because the lines after it reach through `dpp`, which may be
        // empty.
        ASSERT_TRUE(inst.src[0].dpp);
        EXPECT_EQ(inst.src[0].dpp->kind, c.kind);
        EXPECT_EQ(inst.src[0].dpp->value, c.value);
        EXPECT_EQ(inst.src[0].dpp->row_mask, 0xAu);
        EXPECT_EQ(inst.src[0].dpp->bank_mask, 0x5u);
        EXPECT_TRUE(inst.src[0].dpp->bound_ctrl);
        EXPECT_EQ(inst.src[0].code, 7u);
    }
    // 0x130 lies between the rotations, which end at 0x12F, and the mirrors at 0x140. The second
    // word had to be read to find that out, yet the cursor must still be at the first one.
    const Decoded malformed = Decode({Vop1(1, 1, kDpp), 0x130u << 8});
    EXPECT_EQ(malformed.error.status, DecodeStatus::MalformedDpp);
    EXPECT_EQ(malformed.error.Message(), "malformed dpp_ctrl: 0x130");
    EXPECT_EQ(consumed, 0u);
}

TEST_F(DecodeTest, RefusesIllegalWordsEmptyRowsAndOpcodesPastTheTable) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        DecodeStatus status;
    };
    // Encodings of two words are given a second word of 0, so that the refusal comes from the
    // missing row and not from a short stream. The "raw" entries probe the upper end of the opcode
    // fields, such as 1023 for ten bits and 127 for seven, where an unchecked table index would
    // run too far.
    const Case cases[] = {
        {"all ones", {0xFFFFFFFF, 0}, DecodeStatus::IllegalEncoding},
        {"0xd4 prefix", {0xD4000000, 0}, DecodeStatus::IllegalEncoding},
        {"0xfc prefix", {0xFC000000, 0}, DecodeStatus::IllegalEncoding},
        {"s_setvskip", {Sopc(16, 1, 2)}, DecodeStatus::IncompleteFormat},
        {"s_cbranch_join", {Sop1(50, 0, 4)}, DecodeStatus::IncompleteFormat},
        {"v_subrev_f16 vop2", {Vop2(52, 1, V(2), 3)}, DecodeStatus::IncompleteFormat},
        {"v_cmp_lt_u16", {Vopc(169, V(2), 3)}, DecodeStatus::IncompleteFormat},
        {"v_nop vop3", {Vop3Lo(384, 0), 0}, DecodeStatus::IncompleteFormat},
        {"v_cvt_f32_ubyte0 vop3", {Vop3Lo(384 + 17, 0), 0}, DecodeStatus::IncompleteFormat},
        {"ds_nop", {DsLo(20), 0}, DecodeStatus::IncompleteFormat},
        {"buffer_wbinvl1", {MubufLo(113), 0}, DecodeStatus::IncompleteFormat},
        {"image_sample_c_cd", {MimgLo(106), 0}, DecodeStatus::IncompleteFormat},
        {"unnamed sop2 12", {Sop2(12, 0, 1, 2)}, DecodeStatus::IncompleteFormat},
        {"vop3 raw 512", {Vop3Lo(512, 0), 0}, DecodeStatus::IncompleteFormat},
        {"v_ldexp_f16 vop2 past the table", {Vop2(59, 1, V(2), 3)}, DecodeStatus::IncompleteFormat},
        {"vintrp raw 3", {Vintrp(3, 0, 0, 0, 0)}, DecodeStatus::IncompleteFormat},
        {"sop2 raw 95", {Sop2(95, 0, 1, 2)}, DecodeStatus::IncompleteFormat},
        {"sopk raw 28", {Sopk(28, 0, 0)}, DecodeStatus::IncompleteFormat},
        {"sop1 raw 255", {Sop1(255, 0, 0)}, DecodeStatus::IncompleteFormat},
        {"vop3 raw 1023", {Vop3Lo(1023, 0), 0}, DecodeStatus::IncompleteFormat},
        {"vop3p raw 127", {Vop3pLo(127, 0), 0}, DecodeStatus::IncompleteFormat},
        {"mubuf raw 127", {MubufLo(127), 0}, DecodeStatus::IncompleteFormat},
        {"mimg raw 127", {MimgLo(127), 0}, DecodeStatus::IncompleteFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded result = Decode(c.words);
        EXPECT_EQ(result.error.status, c.status);
        EXPECT_EQ(result.error.word, c.words[0]);
        EXPECT_EQ(consumed, 0u);
    }
    const Decoded vop3 = Decode({Vop3Lo(512, 0), 0});
    EXPECT_EQ(static_cast<u32>(vop3.error.opcode), 1071u);
    EXPECT_EQ(vop3.error.Message(),
              "Instruction format table incomplete for opcode  (1071, encoding = 0xd0000000)");
    EXPECT_EQ(Decode({0xFFFFFFFF}).error.Message(), "illegal encoding: 0xffffffff");
}

TEST_F(DecodeTest, TruncatedInstructionsReadNothingPastTheEnd) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        u32 needed;
    };
    // `needed` counts the words from the start of the instruction, including the first, and not
    // just those that are lacking. An empty span therefore needs 1, and a lone first word that
    // calls for a second needs 2.
    const Case cases[] = {
        {"empty span", {}, 1},
        {"second word of a vop3", {Vop3Lo(321, 1)}, 2},
        {"second word of an export", {0xF800000F}, 2},
        {"scalar literal", {0xBEEB03FF}, 2},
        {"appended literal of v_madak_f32", {Vop2(33, 1, V(2), 3)}, 2},
        {"sdwa word", {Vop1(1, 1, kSdwa)}, 2},
        {"dpp word", {Vop1(1, 1, kDpp)}, 2},
        {"smrd literal offset", {Smrd(8, 8, 2, false, kLiteral)}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The words sit in a larger buffer whose next word must not be read.
        std::vector<u32> buffer = c.words;
        // The extra word is added before the address is taken, since push_back may move the
        // storage. It also gives the empty case a real buffer, with the cursor equal to the end.
        buffer.push_back(0x12345678);
        const u32* cursor = buffer.data();
        InstDecoder decoder;
        const Decoded result = DecodeAt(decoder, cursor, buffer.data() + c.words.size());
        EXPECT_EQ(result.error.status, DecodeStatus::Truncated);
        EXPECT_EQ(result.error.needed, c.needed);
        EXPECT_EQ(result.error.available, c.words.size());
        EXPECT_EQ(cursor, buffer.data());
    }
}

TEST(DecodeRobustnessTest, ArbitraryWordsNeverReadPastTheEnd) {
    // Pseudo-random words with every encoding prefix; each position is decoded with the span
    // ending right there, so any read past the end shows up under the address sanitizer.
    struct Prefix {
        u32 value, mask;
    };
    // A mask marks the bits that are forced; the others stay random. Wide entries can still turn
    // into narrower encodings: 0x80000000 with mask 0xC0000000 fixes two bits, so a random word
    // may become SOP1 or SOPK. The last prefix is one that the decoder refuses.
    constexpr Prefix kPrefixes[] = {
        {0x00000000, 0x80000000}, {0x7C000000, 0xFE000000}, {0x7E000000, 0xFE000000},
        {0x80000000, 0xC0000000}, {0xB0000000, 0xF0000000}, {0xBE800000, 0xFF800000},
        {0xBF000000, 0xFF800000}, {0xBF800000, 0xFF800000}, {0xC0000000, 0xF8000000},
        {0xC8000000, 0xFC000000}, {0xCC000000, 0xFC000000}, {0xD0000000, 0xFC000000},
        {0xD8000000, 0xFC000000}, {0xE0000000, 0xFC000000}, {0xE8000000, 0xFC000000},
        {0xF0000000, 0xFC000000}, {0xF8000000, 0xFC000000}, {0xFC000000, 0xFC000000},
    };
    // The fixed start value makes each run produce the same words, so a failing round can be
    // repeated. Unsigned overflow simply wraps, and the upper half is returned because the low
    // bits of such a generator repeat after short periods.
    u64 state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<u32>(state >> 32);
    };
    InstDecoder decoder;
    for (u32 round = 0; round < 50000; ++round) {
        const u32 count = 1 + next() % 3;
        // The vector is made anew in each round with just the words of that round, so its end is
        // also the end of the span given to the decoder.
        std::vector<u32> words(count);
        for (u32& word : words) {
            word = next();
        }
        const Prefix prefix = kPrefixes[next() % std::size(kPrefixes)];
        // With the prefix 0xD0000000 and mask 0xFC000000, a random 0x12345678 is first cut to
        // 0x02345678 and then becomes 0xD2345678.
        words[0] = prefix.value | (words[0] & ~prefix.mask);
        const u32* cursor = words.data();
        const Decoded result = DecodeAt(decoder, cursor, words.data() + count);
        if (result.ok()) {
            ASSERT_EQ(static_cast<size_t>(cursor - words.data()) * 4, result.inst.length);
            ASSERT_LE(result.inst.length, count * 4);
            ASSERT_LE(result.inst.src_count, 4u);
        } else {
            ASSERT_EQ(cursor, words.data());
        }
    }
}

TEST(DecodeProgramTest, DecodesUntilTheEndAndReportsTheFaultOffset) {
    const std::vector<u32> program = {
        0xBEEB03FF,          0x3F800000,               // s_mov_b32 vcc_hi, literal
        Vop3Lo(321, 1),      Vop3Hi(V(2), V(3), V(4)), // v_mad_f32
        0xBF810000,                                    // s_endpgm: decoding does not stop here
        Vop2(3, 1, V(2), 3),                           // v_add_f32
    };
    std::vector<GcnInst> insts;
    // 99 is a mark that no fault in these short programs could produce, so finding it again after
    // the first run shows that success leaves the offset untouched.
    size_t fault = 99;
    EXPECT_FALSE(DecodeProgram(program, insts, &fault));
    ASSERT_EQ(insts.size(), 4u);
    EXPECT_EQ(insts[2].opcode, Opcode::S_ENDPGM);
    EXPECT_EQ(insts[3].opcode, Opcode::V_ADD_F32);
    EXPECT_EQ(fault, 99u);

    std::vector<u32> broken = program;
    broken.push_back(Vop3Lo(321, 1)); // truncated final instruction
    // The list is emptied so that the 4 expected below counts the instructions of the second run
    // alone.
    insts.clear();
    const DecodeError error = DecodeProgram(broken, insts, &fault);
    EXPECT_EQ(error.status, DecodeStatus::Truncated);
    // The offset counts words and points to the start of the failing instruction: the six good
    // words put it at 6. The four instructions decoded before the fault stay in the list.
    EXPECT_EQ(fault, program.size());
    EXPECT_EQ(insts.size(), 4u);
}

// A field added to InstOperand has to be added here as well, or the test of the reused record
// would not notice a value left over in it.
bool SameOperand(const InstOperand& a, const InstOperand& b) {
    return a.field == b.field && a.type == b.type && a.neg == b.neg && a.neg_hi == b.neg_hi &&
           a.abs == b.abs && a.sext == b.sext && a.clamp == b.clamp && a.omod == b.omod &&
           a.op_sel == b.op_sel && a.op_sel_hi == b.op_sel_hi &&
           a.sdwa_dst_mode == b.sdwa_dst_mode && a.sdwa_sel == b.sdwa_sel && a.dpp == b.dpp &&
           a.code == b.code;
}

void ExpectSameRecord(const GcnInst& a, const GcnInst& b) {
    EXPECT_EQ(a.opcode, b.opcode);
    EXPECT_EQ(a.encoding, b.encoding);
    EXPECT_EQ(a.op_class, b.op_class);
    EXPECT_EQ(a.category, b.category);
    EXPECT_EQ(a.control, b.control);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.src_count, b.src_count);
    EXPECT_EQ(a.dst_count, b.dst_count);
    // The loops run over the whole operand arrays and not just the counted slots, since leftovers
    // in an unused slot are what the reuse test is looking for.
    for (size_t i = 0; i < a.src.size(); ++i) {
        EXPECT_TRUE(SameOperand(a.src[i], b.src[i])) << "src " << i;
    }
    for (size_t i = 0; i < a.dst.size(); ++i) {
        EXPECT_TRUE(SameOperand(a.dst[i], b.dst[i])) << "dst " << i;
    }
}

TEST(DecodeRecordTest, AReusedRecordHoldsNothingOfTheInstructionBefore) {
    // Each instruction is decoded into one record that still holds the one before (every
    // modifier kind set in turn), and into a fresh record; both must be the same.
    const std::vector<std::vector<u32>> program = {
        {Vop1(1, 1, kDpp), 0xA5F81B07},                              // DPP with every mask bit
        {Sop2(0, 1, 2, 3)},                                          // no modifiers at all
        {Vop3Lo(256 + 3, 1, 0b1010), Vop3Hi(V(2), 193, 0, 1, 0b10)}, // abs, neg, clamp, omod
        {Vopc(2, 240, 3)},
        {Vop2(3, 1, kSdwa, 3), 0x22152014}, // SDWA selects and modes
        {Vop3pLo(15, 1, 0xFF00), 0xF8000000u | V(2) | V(3) << 9 | V(4) << 18}, // packed
        {0xBF810000},                                                          // s_endpgm
        {0xFFFFFFFF},                                                          // refused
        {MimgLo(32), MimgHi(1, 2, 3, 4)},
    };
    InstDecoder decoder;
    GcnInst reused;
    for (size_t i = 0; i < program.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<u32>& words = program[i];
        const u32* cursor = words.data();
        const DecodeStatus reused_status =
            decoder.decodeInstruction(cursor, words.data() + words.size(), reused);
        // A successful decode has moved the cursor, so it goes back to the first word for the
        // second decode. That one also uses a new decoder, so state carried over inside the shared
        // decoder would show up as a difference too.
        cursor = words.data();
        GcnInst fresh;
        const DecodeStatus fresh_status =
            InstDecoder{}.decodeInstruction(cursor, words.data() + words.size(), fresh);
        EXPECT_EQ(reused_status, fresh_status);
        if (fresh_status != DecodeStatus::Ok) {
            ExpectSameRecord(reused, GcnInst{}); // a refused instruction leaves a blank record
        }
        ExpectSameRecord(reused, fresh);
    }
}

TEST(InstructionTextTest, NamesOperandsAndModifiers) {
    InstDecoder decoder;
    struct Case {
        std::vector<u32> words;
        const char* text;
    };
    // In the modifier case, 0b1010 is abs on source 1 plus clamp, and 193 is the inline constant
    // -1. With neg 0b10 this prints as -|-1|, the negation outside the absolute value. Code 240 is
    // the inline 0.5, and the load prints the first register of its destination and base alone.
    const Case cases[] = {
        {{0xBEEB03FF, 0x12345678}, "s_mov_b32 vcc_hi, 0x12345678"},
        {{Vop2(3, 1, V(2), 3)}, "v_add_f32 v1, v2, v3"},
        {{Vop3Lo(256 + 3, 1, 0b1010), Vop3Hi(V(2), 193, 0, 1, 0b10)},
         "v_add_f32 v1, v2, -|-1| clamp mul:2"},
        {{Vopc(2, 240, 3)}, "v_cmp_eq_f32 vcc_lo, 0.5, v3"},
        {{0xBF810000}, "s_endpgm"},
        {{0xBF8C0070}, "s_waitcnt 0x70"},
        {{Smrd(2, 8, 2, true, 4)}, "s_load_dwordx4 s8, s2, 0x4"},
    };
    for (const Case& c : cases) {
        const u32* cursor = c.words.data();
        const Decoded result = DecodeAt(decoder, cursor, c.words.data() + c.words.size());
        ASSERT_TRUE(result.ok()) << result.error.Message();
        EXPECT_EQ(FormatInstruction(result.inst), c.text);
    }
}

} // namespace
} // namespace Shader::Gcn
