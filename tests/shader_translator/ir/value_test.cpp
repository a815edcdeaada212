/*
 * Checks the value layer of the IR: how types, attributes and patches print, when two values are
 * equal and what they hash to, which types the typed wrappers accept, and where register
 * arithmetic stops. Broken rules are observed through ReportOf, which returns the text of the
 * failed check, or a fixed "no report" text when the code ran through.
 */
#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include <bit>
#include <gtest/gtest.h>

namespace Test::IR {
namespace {

TEST(IrTypeNames, MasksPrintTheirBitsInOrder) {
    struct Case {
        u32 mask;
        const char* want;
    };
    // A type is a bit mask whose set bits print from the lowest up: 0x600 has bits 9 and 10 and
    // gives U32|U64. An empty mask prints Void.
    constexpr Case cases[] = {
        {0, "Void"},         {0x600, "U32|U64"},  {0x4000001, "Opaque|StringLiteral"},
        {0xF8000200, "U32"}, // bits above 26 add nothing
        {0x1000, "F32"},     {0x8, "VirtualReg"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameOf(static_cast<Type>(c.mask)), c.want) << c.mask;
        EXPECT_EQ(fmt::format("{}", static_cast<Type>(c.mask)), c.want);
    }
}

TEST(IrTypeNames, AttributesAndPatches) {
    // A number without a name still prints, with the number in the text.
    EXPECT_EQ(NameOf(static_cast<Attribute>(10)), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(static_cast<Attribute>(101)), "<reserved attribute 101>");
    EXPECT_EQ(NameOf(Attribute::IsHelperInvocation), "IsHelperInvocation");
    EXPECT_EQ(NameOf(Attribute::RenderTarget0), "RenderTarget0");
    // Runs of attributes count up from their first member: Param31 is 63, so Param0 is 32.
    EXPECT_EQ(NameOf(static_cast<Attribute>(7)), "RenderTarget7");
    EXPECT_EQ(NameOf(static_cast<Attribute>(13)), "Position1");
    EXPECT_EQ(NameOf(static_cast<Attribute>(63)), "Param31");
    EXPECT_EQ(NameOf(Attribute::ClipDistance), "ClipDistance");
    EXPECT_EQ(NameOf(Attribute::BaseInstance), "BaseInstance");
    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
    EXPECT_EQ(NameOf(static_cast<Patch>(6)), "Component0");
    EXPECT_EQ(NameOf(static_cast<Patch>(9)), "Component3");
}

TEST(IrValue, EqualityAndHashReadOnlyTheSignificantBytes) {
    // The same bits under a different type are a different value.
    EXPECT_NE(Value{u32{5}}, Value{std::bit_cast<f32>(u32{5})});
    EXPECT_EQ(Value{u32{5}}, Value{u32{5}});
    EXPECT_EQ(Value{u32{5}}.Hash(), Value{u32{5}}.Hash());
    // Floats compare by their bits, unlike with the C++ operator: 0.0 and -0.0 differ, and a NaN
    // equals itself.
    EXPECT_NE(Value{0.0f}, Value{-0.0f});
    const f32 nan = std::bit_cast<f32>(0x7FC00001u);
    EXPECT_EQ(Value{nan}, Value{nan});
    EXPECT_EQ(Value{"abc"}, Value{"abc"});
    EXPECT_EQ(Value{""}, Value{""});
    EXPECT_NE(Value{"abc"}, Value{"abd"});
    EXPECT_EQ(Value{}, Value{});

    // The mixing formula with K = 0x9E3779B9 over tag and payload.
    const u64 k = 0x9E3779B9;
    const u64 t = static_cast<u32>(Type::U32);
    // The tag is mixed in first and the payload second. With U32 as 0x200, h0 is 0x200 ^ (0x200000
    // + 0x20 + K) = 0x9E577BD9. The next sum no longer fits 32 bits, so the arithmetic has to be
    // done in u64.
    const u64 h0 = t ^ ((t << 12) + (t >> 4) + k);
    const u64 v = 7;
    EXPECT_EQ(Value{u32{7}}.Hash(), v ^ (h0 + (v << 12) + (v >> 4) + k));
    const u64 tv = 0;
    // An empty value has tag 0 and no payload step, so its hash is K itself.
    EXPECT_EQ(Value{}.Hash(), tv ^ ((tv << 12) + (tv >> 4) + k));
}

TEST_F(IrTest, InstructionValuesCompareByIdentity) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const U32 a = ir.IAdd(ir.Imm32(1u), ir.Imm32(2u));
    // Same opcode and operands as a, yet a separate instruction, so the two values must differ.
    const U32 b = ir.IAdd(ir.Imm32(1u), ir.Imm32(2u));
    EXPECT_EQ(Value{a}, Value{a.GetInst()});
    EXPECT_NE(Value{a}, Value{b});
    EXPECT_EQ(Value{a}.Hash(), reinterpret_cast<uptr>(a.GetInst()));
}

TEST_F(IrTest, TypedWrappersCheckTheResolvedType) {
    Block* const block = NewBlock();
    Inst* const phi = block->PrependNewInst(block->end(), Opcode::Phi);
    // A phi carries its result type in its flags, and the wrapper's check has to look there.
    phi->SetFlags(u64{static_cast<u32>(Type::U32)});
    EXPECT_EQ(ReportOf([&] { U32 ok{Value{phi}}; }), "<no report>");
    EXPECT_EQ(ReportOf([&] { U32U64 ok{Value{u64{1}}}; }), "<no report>");
    EXPECT_EQ(ReportOf([&] { U32 bad{Value{1.0f}}; }),
              "Assertion Failed!\nIncompatible types U32 and F32");
    EXPECT_EQ(ReportOf([&] { U32 bad{Value{}}; }),
              "Assertion Failed!\nIncompatible types U32 and Void");
    Inst* const handle =
        block->PrependNewInst(block->end(), Opcode::ImageHandle, {Value{}, Value{}});
    EXPECT_EQ(ReportOf([&] { U32 bad{Value{handle}}; }),
              "Assertion Failed!\nIncompatible types U32 and Opaque");
}

TEST(IrValue, InvalidTagsAreReported) {
    const Value vreg{VirtualReg{3, Type::U32}};
    const Value patch{Patch::TessellationLodTop};
    // These tags support neither hashing nor comparison, so even comparing a value with itself is
    // reported.
    EXPECT_EQ(ReportOf([&] { (void)vreg.Hash(); }), "Unreachable code!\nInvalid type VirtualReg");
    EXPECT_EQ(ReportOf([&] { (void)(vreg == vreg); }),
              "Unreachable code!\nInvalid type VirtualReg");
    EXPECT_EQ(ReportOf([&] { (void)patch.Hash(); }), "Unreachable code!\nInvalid type Patch");
    EXPECT_EQ(ReportOf([&] { (void)(patch == patch); }), "Unreachable code!\nInvalid type Patch");
    // String literals can be compared, as tested above, but not hashed.
    EXPECT_EQ(ReportOf([] { (void)Value{"text"}.Hash(); }),
              "Unreachable code!\nInvalid type StringLiteral");
}

TEST(IrRegisters, ArithmeticStaysInsideTheRegisterFile) {
    // Register 103 is the last scalar register: 100 + 3 works and 100 + 4 is reported.
    EXPECT_EQ(static_cast<u32>(static_cast<ScalarReg>(100) + 3), 103u);
    EXPECT_EQ(ReportOf([] { (void)(static_cast<ScalarReg>(100) + 4); }),
              "Unreachable code!\nOverflow on register arithmetic");
    EXPECT_EQ(ReportOf([] { (void)(static_cast<VectorReg>(1) + -2); }),
              "Unreachable code!\nUnderflow on register arithmetic");
    EXPECT_EQ(ReportOf([] { (void)(Attribute::Param31 + 1); }),
              "Unreachable code!\nOverflow on register arithmetic");
    EXPECT_EQ(Attribute::Param0 + 31, Attribute::Param31);
}

} // namespace
} // namespace Test::IR
