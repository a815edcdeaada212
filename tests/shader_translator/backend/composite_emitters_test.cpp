/*
 * Runs vector pack, unpack, construct, shuffle, insert and extract instructions of the shader IR
 * on the CPU Vulkan device and compares the words they store. The pack and unpack tests go through
 * one helper that loads a vector from buffer 0, applies the instruction and stores the result in
 * buffer 1; the last test lays out its own instructions. Call order is program order, so an
 * operand has to be created before the instruction that uses it. Bad component indices are checked
 * by building alone, since the report comes before there is a module to run.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <gtest/gtest.h>
#include "compute_program.h"

namespace Test::IR {
namespace {

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}
float Float(u32 bits) {
    return std::bit_cast<float>(bits);
}

/// One instruction over vectors loaded from the input buffer; its result's words stored.
class CompositeEmitterTest : public ComputeProgramTest {
protected:
    Inst* Op(Opcode op, std::span<const Value> args) {
        // Inserting before end() appends, so instructions land in the block in the order of the
        // calls.
        return block->PrependNewInst(block->end(), op, args);
    }
    Inst* Op(Opcode op, std::initializer_list<Value> args) {
        return block->PrependNewInst(block->end(), op, args);
    }

    /// The words of op applied to a vector of `in_words` input words (a U32 when 1 word, a
    /// float vector when `float_in`), returning `out_words` words.
    std::vector<u32> Apply(Opcode op, std::span<const u32> input, bool float_in, bool float_out,
                           u32 out_words) {
        // Starting from an empty block and no buffers lets one test call Apply repeatedly: the
        // input is buffer 0 and the output buffer 1 each time.
        Reset();
        info.uses_pack_10_11_11 = 1;
        info.uses_unpack_10_11_11 = 1;
        const u32 in = AddBuffer(Type::U32 | Type::F32, false);
        const u32 out = AddBuffer(Type::U32 | Type::F32, true);
        const u32 n = static_cast<u32>(input.size());
        Value operand;
        if (n == 1) {
            operand = Value{Op(float_in ? Opcode::LoadBufferF32 : Opcode::LoadBufferU32,
                               {Value{in}, Value{0u}})};
        } else {
            // Two to four words are loaded as a float vector whatever float_in says. The index n -
            // 2 relies on that range, so the input must hold 1 to 4 words.
            static constexpr Opcode loads[] = {Opcode::LoadBufferF32x2, Opcode::LoadBufferF32x3,
                                               Opcode::LoadBufferF32x4};
            operand = Value{Op(loads[n - 2], {Value{in}, Value{0u}})};
        }
        const Value result{Op(op, {operand})};
        if (out_words == 1) {
            Op(float_out ? Opcode::StoreBufferF32 : Opcode::StoreBufferU32,
               {Value{out}, Value{0u}, result});
        } else {
            static constexpr Opcode stores[] = {Opcode::StoreBufferF32x2,
                                                Opcode::StoreBufferF32x3,
                                                Opcode::StoreBufferF32x4};
            // float_out matters for a single word only; wider results are stored as float vectors
            // of 2 to 4 words.
            Op(stores[out_words - 2], {Value{out}, Value{0u}, result});
        }
        return Run(input, out_words);
    }
};

TEST_F(CompositeEmitterTest, IntegerPacksKeepLowBitsAndUnpacksExtend) {
    // Integer bits in float vectors: no number conversion in either direction.
    const std::vector<u32> two{0x10000 | 0x1234, 0xFFFF8765};
    // The low half of each word is kept, the first at the bottom: 0x11234 leaves 0x1234 and
    // 0xFFFF8765 leaves 0x8765. Signed and unsigned packs agree because the upper bits are dropped
    // without clamping.
    EXPECT_EQ(Apply(Opcode::PackUint2x16, two, true, false, 1), std::vector<u32>{0x87651234});
    EXPECT_EQ(Apply(Opcode::PackSint2x16, two, true, false, 1), std::vector<u32>{0x87651234});
    const std::vector<u32> word{0x7F0180};
    // Bytes come out lowest first: 0x80, 0x01, 0x7F, 0x00. Only 0x80 has its sign bit set, so it
    // alone differs between the signed and the unsigned form.
    EXPECT_EQ(Apply(Opcode::UnpackSint4x8, word, false, true, 4),
              (std::vector<u32>{0xFFFFFF80, 0x01, 0x7F, 0}));
    EXPECT_EQ(Apply(Opcode::UnpackUint4x8, word, false, true, 4),
              (std::vector<u32>{0x80, 0x01, 0x7F, 0}));
    // Values too wide for their field are cut, not clamped: 1024 + 5 leaves 5, where a clamp would
    // give 1023.
    const std::vector<u32> four{1023, 1024 + 5, 0xFFFFFFFF, 2};
    EXPECT_EQ(Apply(Opcode::PackUint2_10_10_10, four, true, false, 1),
              std::vector<u32>{(2u << 30) | (0x3FFu << 20) | (5u << 10) | 1023});
}

TEST_F(CompositeEmitterTest, NormalisedTenBitPacks) {
    // 0.5 * 1023 = 511.5 rounds to 512, 1.5 clamps to 1023, -0.2 clamps to 0, and 0.7 * 3 = 2.1
    // rounds to 2 in the two-bit field.
    const std::vector<u32> in{Bits(0.5f), Bits(1.5f), Bits(-0.2f), Bits(0.7f)};
    EXPECT_EQ(Apply(Opcode::PackUnorm2_10_10_10, in, true, false, 1),
              std::vector<u32>{512u | (1023u << 10) | (0u << 20) | (2u << 30)});
    // The most negative field reads as -1.0 like every signed normalised format; the top
    // field of 2 is -2 before the clamp.
    const std::vector<u32> packed{512u | (511u << 10) | (1u << 20) | (2u << 30)};
    // As a signed ten-bit field 512 is -512, and -512 / 511 is slightly below -1.0, so an exact
    // -1.0 proves the clamp.
    const auto snorm = Apply(Opcode::UnpackSnorm2_10_10_10, packed, false, true, 4);
    ASSERT_EQ(snorm.size(), 4u);
    EXPECT_EQ(Float(snorm[0]), -1.0f);
    EXPECT_EQ(Float(snorm[1]), 1.0f);
    EXPECT_FLOAT_EQ(Float(snorm[2]), 1.0f / 511.0f);
    EXPECT_EQ(Float(snorm[3]), -1.0f);
    const auto unorm = Apply(Opcode::UnpackUnorm2_10_10_10, packed, false, true, 4);
    ASSERT_EQ(unorm.size(), 4u);
    EXPECT_FLOAT_EQ(Float(unorm[0]), 512.0f / 1023.0f);
    EXPECT_FLOAT_EQ(Float(unorm[3]), 2.0f / 3.0f);
}

TEST_F(CompositeEmitterTest, SmallFloatPacks) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x;
        u32 uf11;
    };
    // The 11-bit field has 5 exponent bits above 6 mantissa bits, so 1.0 is 15 << 6 = 0x3C0 and
    // 65024, the largest finite value, is (30 << 6) | 63 = 0x7BF. Negative numbers become 0, too
    // large ones infinity, and NaN keeps a nonzero mantissa. 1.99999 rounds its mantissa up to 64,
    // which carries into the exponent: 16 << 6 = 0x400. 2^-20 is the smallest denormal.
    const Case cases[] = {
        {1.0f, 0x3C0},      {65024.0f, 0x7BF}, {std::ldexp(1.0f, -14), 0x040},
        {0.0f, 0},          {-0.0f, 0},        {-1.0f, 0},
        {inf, 0x7C0},       {nan, 0x7C1},      {1.99999f, 0x400},
        {std::ldexp(1.0f, -20), 0x001},        {1e10f, 0x7C0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const std::vector<u32> in{Bits(c.x), Bits(1.0f), Bits(1.0f)};
        const auto got = Apply(Opcode::PackUfloat10_11_11, in, true, false, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0] & 0x7FF, c.uf11);
        EXPECT_EQ(got[0] >> 22, 0x1E0u); // 1.0 in the 10-bit field
    }
    const std::vector<u32> packed{0x3C0u | (0x001u << 11) | (0x3E1u << 22)};
    const auto got = Apply(Opcode::UnpackUfloat10_11_11, packed, false, true, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(Float(got[0]), 1.0f);
    EXPECT_EQ(Float(got[1]), std::ldexp(1.0f, -20));
    EXPECT_TRUE(std::isnan(Float(got[2]))); // exponent 31, mantissa 1
}

TEST_F(CompositeEmitterTest, ConstructsShufflesAndInserts) {
    const u32 in = AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32, true);
    // With the input below, a is {10, 11} and b is {12, 13}. The shuffle counts components across
    // both, so index 3 is b's second, 13.
    Inst* const a = Op(Opcode::LoadBufferU32x2, {Value{in}, Value{0u}});
    Inst* const b = Op(Opcode::LoadBufferU32x2, {Value{in}, Value{2u}});
    // (b.1, a.0), then all-immediate and mixed constructs.
    Op(Opcode::StoreBufferU32x2, {Value{out}, Value{0u},
                                  Value{Op(Opcode::CompositeShuffleU32x2, {Value{a}, Value{b}, Value{3u}, Value{0u}})}});
    Op(Opcode::StoreBufferU32x4, {Value{out}, Value{2u},
                                  Value{Op(Opcode::CompositeConstructU32x2x2, {Value{a}, Value{b}})}});
    Inst* const constant = Op(Opcode::CompositeConstructU32x3, {Value{7u}, Value{8u}, Value{9u}});
    // Replaces component 2 of {7, 8, 9} with a's second component, 11, giving the last three
    // output words 7, 8, 11.
    Op(Opcode::StoreBufferU32x3, {Value{out}, Value{6u},
                                  Value{Op(Opcode::CompositeInsertU32x3, {Value{constant}, Value{Op(Opcode::CompositeExtractU32x2, {Value{a}, Value{1u}})}, Value{2u}})}});
    const std::vector<u32> input{10, 11, 12, 13};
    const auto got = Run(input, 9);
    EXPECT_EQ(got, (std::vector<u32>{13, 10, 10, 11, 12, 13, 7, 8, 11}));
    // The immediate vector is a module constant.
    EXPECT_NE(::Test::DisassembleSpirv(Build()).find("OpConstantComposite"), std::string::npos);
    Reset();
    AddBuffer(Type::U32, false);
    // Valid indices of a two-component vector are 0 and 1, so 2 is the first one past the end.
    Op(Opcode::CompositeExtractU32x2, {Value{Op(Opcode::UndefU32x2, {})}, Value{2u}});
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Unreachable code!\nComponent 2 of a 2-component operation");
    // An index that is no U32 immediate is reported as no component number.
    Reset();
    AddBuffer(Type::U32, false);
    Op(Opcode::CompositeExtractU32x2, {Value{Op(Opcode::UndefU32x2, {})}, Value{1.0f}});
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Unreachable code!\nComponent 4294967295 of a 2-component operation");
}

} // namespace
} // namespace Test::IR
