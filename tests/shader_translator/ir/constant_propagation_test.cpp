/*
 * Checks ConstantPropagation, which folds one instruction in place, and ConstantPropagationPass,
 * which applies it to a whole program. To test a result, an instruction is appended together with
 * a SetVirtualRegister that uses it, then folded, and the user's argument tells the outcome: an
 * immediate, an earlier value or still the instruction. Undefined values serve as operands that
 * are not known when folding. Discards are checked by their opcode and failing folds by the
 * message from ReportOf, and the last test follows a constant through two blocks.
 */
#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/passes/passes.h"
#include <bit>
#include <functional>
#include <gtest/gtest.h>

namespace Test::IR {
namespace {

class ConstantPropagationTest : public IrTest {
protected:
    // The emitter's initializer reads block, which works because block is declared before ir. x, y
    // and c have no constant value, so a fold involving them has to hold for any value.
    ConstantPropagationTest() : block{NewBlock()}, ir{*block, block->end()} {
        x = ir.UndefU32();
        y = ir.UndefU32();
        c = ir.UndefU1();
    }

    /// Builds op(args) with one user, folds it and returns what the user reads afterwards.
    Value Fold(Opcode op, std::initializer_list<Value> args) {
        // A fold shows in the users of an instruction, whose arguments are redirected to the
        // result, so a user must exist before the fold runs. Its register type is U32 whatever op
        // returns, as only its argument 1 is read.
        Inst* const inst = block->PrependNewInst(block->end(), op, args);
        Inst* const user = block->PrependNewInst(block->end(), Opcode::SetVirtualRegister,
                                                 {Value{VirtualReg{0, Type::U32}}, Value{inst}});
        ConstantPropagation(*block, *inst);
        last = inst;
        return user->Arg(1);
    }
    /// The folded instruction, unchanged when the result is the instruction itself.
    bool Unchanged(const Value& result) const { return result == Value{last}; }

    Block* block;
    IREmitter ir;
    Value x, y, c;
    // Set by Fold. In Unchanged(Fold(...)) the argument is evaluated first, so last already names
    // the new instruction; after another Fold it names that one.
    Inst* last = nullptr;
};

Value V(u32 v) {
    return Value{v};
}
Value V64(u64 v) {
    return Value{v};
}
Value B(bool v) {
    return Value{v};
}

TEST_F(ConstantPropagationTest, ImmediateOperationsFoldLikeTheirCppExpressions) {
    struct Case {
        const char* name;
        Opcode op;
        std::vector<Value> args;
        Value want;
    };
    const u64 all_ones = ~u64{0};
    // The wanted values follow unsigned C++ arithmetic: 3 - 5 gives 0xFFFFFFFE, and 0x10000 *
    // 0x10001 keeps only 0x10000. Shift counts count modulo 32. Extracts take value, offset and
    // count: bits 8 to 15 of 0xDEADBEEF are 0xBE, and the field 0xF taken from 0xF0 has its top
    // bit set, so the signed extract gives 0xFFFFFFFF. Whole-word fields are an edge case because
    // a C++ shift by the full width is undefined, so a mask made as (1 << count) - 1 cannot serve
    // them.
    const std::vector<Case> cases = {
        {"isub wraps", Opcode::ISub32, {V(3), V(5)}, V(3u - 5u)},
        {"iadd wraps", Opcode::IAdd32, {V(0xFFFFFFFF), V(2)}, V(0xFFFFFFFFu + 2u)},
        {"imul wraps", Opcode::IMul32, {V(0x10000), V(0x10001)}, V(0x10000u * 0x10001u)},
        {"udiv", Opcode::UDiv32, {V(7), V(2)}, V(7u / 2u)},
        {"umod", Opcode::UMod32, {V(7), V(4)}, V(7u % 4u)},
        {"shl by 33 is by 1", Opcode::ShiftLeftLogical32, {V(1), V(33)}, V(1u << (33 % 32))},
        {"sra sign fills",
         Opcode::ShiftRightArithmetic32,
         {V(0x80000000), V(31)},
         V(static_cast<u32>(static_cast<s32>(0x80000000u) >> 31))},
        {"shr zero fills",
         Opcode::ShiftRightLogical32,
         {V(0x80000000), V(31)},
         V(0x80000000u >> 31)},
        {"and", Opcode::BitwiseAnd32, {V(0xF0F0), V(0xFF00)}, V(0xF0F0u & 0xFF00u)},
        {"or", Opcode::BitwiseOr32, {V(0xF0F0), V(0x0F00)}, V(0xF0F0u | 0x0F00u)},
        {"xor", Opcode::BitwiseXor32, {V(0xF0F0), V(0xFF00)}, V(0xF0F0u ^ 0xFF00u)},
        {"and 64",
         Opcode::BitwiseAnd64,
         {V64(all_ones), V64(0x1234'0000'5678)},
         V64(all_ones & 0x1234'0000'5678)},
        {"or 64", Opcode::BitwiseOr64, {V64(u64{1} << 40), V64(1)}, V64((u64{1} << 40) | 1)},
        {"not", Opcode::BitwiseNot32, {V(0x0F)}, V(~0x0Fu)},
        {"reverse", Opcode::BitReverse32, {V(1)}, V(0x80000000u)},
        {"bitcount", Opcode::BitCount32, {V(0xF00F)}, V(static_cast<u32>(std::popcount(0xF00Fu)))},
        {"bitcount 64", Opcode::BitCount64, {V64(all_ones)}, V(64)},
        {"umin", Opcode::UMin32, {V(0xFFFFFFFF), V(3)}, V(3)},
        {"umax", Opcode::UMax32, {V(0xFFFFFFFF), V(3)}, V(0xFFFFFFFF)},
        {"neg +0", Opcode::FPNeg32, {Value{0.0f}}, Value{std::bit_cast<f32>(0x80000000u)}},
        {"neg nan keeps payload",
         Opcode::FPNeg32,
         {Value{std::bit_cast<f32>(0x7FC00001u)}},
         Value{std::bit_cast<f32>(0xFFC00001u)}},
        {"u32 to f32 rounds to even",
         Opcode::ConvertF32U32,
         {V(0xFFFFFFFF)},
         Value{static_cast<f32>(0xFFFFFFFFu)}},
        {"ubfe whole word", Opcode::BitFieldUExtract, {V(0xDEADBEEF), V(0), V(32)}, V(0xDEADBEEF)},
        {"ubfe empty", Opcode::BitFieldUExtract, {V(0xDEADBEEF), V(32), V(0)}, V(0)},
        {"ubfe field",
         Opcode::BitFieldUExtract,
         {V(0xDEADBEEF), V(8), V(8)},
         V((0xDEADBEEFu >> 8) & 0xFF)},
        {"sbfe sign extends",
         Opcode::BitFieldSExtract,
         {V(0xF0), V(4), V(4)},
         V(static_cast<u32>(static_cast<s32>(0xF0u << 24) >> 28))},
        {"bfi", Opcode::BitFieldInsert32, {V(0), V(0xFF), V(4), V(4)}, V(0xF0)},
        {"bfi whole word",
         Opcode::BitFieldInsert32,
         {V(0x12345678), V(0xCAFEF00D), V(0), V(32)},
         V(0xCAFEF00D)},
        {"bfi top bits",
         Opcode::BitFieldInsert32,
         {V(0x0000FFFF), V(0xABCD), V(16), V(16)},
         V(0xABCDFFFF)},
        {"bfi 64 whole",
         Opcode::BitFieldInsert64,
         {V64(1), V64(all_ones), V(0), V(64)},
         V64(all_ones)},
        {"bfi 64 high",
         Opcode::BitFieldInsert64,
         {V64(0), V64(0xF), V(60), V(4)},
         V64(u64{0xF} << 60)},
        {"slt signed", Opcode::SLessThan32, {V(0xFFFFFFFF), V(0)}, B(-1 < 0)},
        {"ult unsigned", Opcode::ULessThan32, {V(0xFFFFFFFF), V(0)}, B(0xFFFFFFFFu < 0u)},
        {"sge 64", Opcode::SGreaterThanEqual64, {V64(all_ones), V64(1)}, B(-1 >= 1)},
        {"ugt 64", Opcode::UGreaterThan64, {V64(all_ones), V64(1)}, B(all_ones > 1)},
        {"ieq 32 reads low word", Opcode::IEqual32, {V(5), V(5)}, B(true)},
        {"ine 64", Opcode::INotEqual64, {V64(u64{1} << 32), V64(0)}, B(true)},
        {"sle",
         Opcode::SLessThanEqual32,
         {V(0x80000000), V(0x7FFFFFFF)},
         B(INT32_MIN <= INT32_MAX)},
        {"ule 64", Opcode::ULessThanEqual64, {V64(2), V64(2)}, B(true)},
        {"sgt", Opcode::SGreaterThan32, {V(1), V(0xFFFFFFFF)}, B(1 > -1)},
        {"uge", Opcode::UGreaterThanEqual32, {V(1), V(0xFFFFFFFF)}, B(1u >= 0xFFFFFFFFu)},
        {"bitcast u32 of f32", Opcode::BitCastU32F32, {Value{1.5f}}, V(std::bit_cast<u32>(1.5f))},
        {"bitcast f32 of u32",
         Opcode::BitCastF32U32,
         {V(0x3F800000)},
         Value{std::bit_cast<f32>(0x3F800000u)}},
        {"not true", Opcode::LogicalNot, {B(true)}, B(false)},
        {"or true", Opcode::LogicalOr, {B(false), B(true)}, B(true)},
        {"and", Opcode::LogicalAnd, {B(true), B(false)}, B(false)},
        {"inverse ballot of all lanes", Opcode::InverseBallot, {V64(all_ones)}, B(true)},
        {"inverse ballot of none", Opcode::InverseBallot, {V64(0)}, B(false)},
        {"select true", Opcode::SelectF32, {B(true), Value{1.0f}, Value{2.0f}}, Value{1.0f}},
        {"select false", Opcode::SelectU32, {B(false), V(1), V(2)}, V(2)},
    };
    // Fold takes an initializer_list, which cannot be made from the vector in test.args, so its
    // steps are repeated here.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Inst* const inst = block->PrependNewInst(block->end(), test.op, test.args);
        Inst* const user = block->PrependNewInst(block->end(), Opcode::SetVirtualRegister,
                                                 {Value{VirtualReg{0, Type::U32}}, Value{inst}});
        ConstantPropagation(*block, *inst);
        EXPECT_EQ(user->Arg(1), test.want)
            << "got tag " << NameOf(user->Arg(1).Tag()) << " want " << NameOf(test.want.Tag());
        EXPECT_EQ(inst->GetOpcode(), Opcode::Void);
    }
}

TEST_F(ConstantPropagationTest, ImmediatesThatStay) {
    // Mask 5 holds lanes 0 and 2 only, so the answer differs between lanes and no single constant
    // fits.
    EXPECT_TRUE(Unchanged(Fold(Opcode::InverseBallot, {V64(5)})));
    // Zero is neutral only on the right of a subtraction; 0 - x is the negation of x.
    EXPECT_TRUE(Unchanged(Fold(Opcode::ISub32, {V(0), x})));
    // With an unknown dividend the division by 0 simply stays in the program, while 7 / 0 with two
    // immediates is reported as a failure.
    EXPECT_TRUE(Unchanged(Fold(Opcode::UDiv32, {x, V(0)})));
    // From here to SelectU64 the operands that matter are immediates and the results could be
    // computed, yet the instructions stay, so immediate operands alone do not promise a fold.
    EXPECT_TRUE(Unchanged(Fold(Opcode::SDiv32, {V(8), V(2)})));
    EXPECT_TRUE(Unchanged(Fold(Opcode::IAdd64, {V64(1), V64(2)})));
    EXPECT_TRUE(Unchanged(Fold(Opcode::FPAdd32, {Value{1.0f}, Value{2.0f}})));
    EXPECT_TRUE(Unchanged(Fold(Opcode::SelectU64, {B(true), V64(1), V64(2)})));
    // This select yields the negation of c, so it cannot be replaced by c as it can with the arms
    // the other way round.
    EXPECT_TRUE(Unchanged(Fold(Opcode::SelectU1, {c, B(false), B(true)})));
}

TEST_F(ConstantPropagationTest, Identities) {
    // With x and c unknown, the constant operand decides: a neutral one gives back the other
    // operand, and an absorbing one (0 for IMul32, true for LogicalOr, false for LogicalAnd) is
    // itself the result.
    EXPECT_EQ(Fold(Opcode::ISub32, {x, V(0)}), x);
    EXPECT_EQ(Fold(Opcode::IMul32, {x, V(1)}), x);
    EXPECT_EQ(Fold(Opcode::IMul32, {V(0), x}), V(0));
    EXPECT_EQ(Fold(Opcode::IAdd32, {x, V(0)}), x);
    EXPECT_EQ(Fold(Opcode::LogicalOr, {c, B(true)}), B(true));
    EXPECT_EQ(Fold(Opcode::LogicalOr, {c, B(false)}), c);
    EXPECT_EQ(Fold(Opcode::LogicalAnd, {B(false), c}), B(false));
    EXPECT_EQ(Fold(Opcode::LogicalAnd, {c, B(true)}), c);
    EXPECT_EQ(Fold(Opcode::SelectU1, {c, B(true), B(false)}), c);
}

TEST_F(ConstantPropagationTest, AssociationMovesImmediatesRightAndCombinesChains) {
    // The sum cannot be computed, yet its operands are swapped in place. With the immediate on the
    // right, a later addition finds it in argument 1.
    EXPECT_TRUE(Unchanged(Fold(Opcode::IAdd32, {V(5), x})));
    EXPECT_EQ(last->Arg(0), x);
    EXPECT_EQ(last->Arg(1), V(5));

    Inst* const inner = block->PrependNewInst(block->end(), Opcode::IAdd32, {x, V(3)});
    // (x + 3) + 4 becomes x + 7: the outer addition is rewritten to read x directly. The inner one
    // may have other users, as it does here in the folds that follow, so it must keep its
    // operands.
    EXPECT_TRUE(Unchanged(Fold(Opcode::IAdd32, {Value{inner}, V(4)})));
    EXPECT_EQ(last->Arg(0), x);
    EXPECT_EQ(last->Arg(1), V(7));
    EXPECT_EQ(inner->Arg(1), V(3)); // the inner addition stays
    // 3 + 0xFFFFFFFD wraps to 0, and x + 0 is x in the same call.
    EXPECT_EQ(Fold(Opcode::IAdd32, {Value{inner}, V(0xFFFFFFFD)}), x);
    // Immediate on the left of a chain.
    EXPECT_TRUE(Unchanged(Fold(Opcode::IAdd32, {V(10), Value{inner}})));
    // One call does both steps: the immediate moves to the right, then 10 and 3 combine.
    EXPECT_EQ(last->Arg(0), x);
    EXPECT_EQ(last->Arg(1), V(13));

    Inst* const mul = block->PrependNewInst(block->end(), Opcode::IMul32, {x, V(3)});
    EXPECT_TRUE(Unchanged(Fold(Opcode::IMul32, {Value{mul}, V(5)})));
    EXPECT_EQ(last->Arg(1), V(15));
}

TEST_F(ConstantPropagationTest, InversePairsCancel) {
    const Value pair = ir.CompositeConstruct(x, y);
    Inst* const packed = block->PrependNewInst(block->end(), Opcode::PackUint2x32, {pair});
    EXPECT_EQ(Fold(Opcode::UnpackUint2x32, {Value{packed}}), pair);
    Inst* const ballot = block->PrependNewInst(block->end(), Opcode::Ballot, {c});
    EXPECT_EQ(Fold(Opcode::InverseBallot, {Value{ballot}}), c);
    Inst* const not_c = block->PrependNewInst(block->end(), Opcode::LogicalNot, {c});
    EXPECT_EQ(Fold(Opcode::LogicalNot, {Value{not_c}}), c);
    Inst* const cast = block->PrependNewInst(block->end(), Opcode::BitCastF32U32, {x});
    EXPECT_EQ(Fold(Opcode::BitCastU32F32, {Value{cast}}), x);
    Inst* const half = block->PrependNewInst(block->end(), Opcode::PackHalf2x16,
                                             {ir.CompositeConstruct(ir.UndefF32(), ir.UndefF32())});
    // Packing to half floats rounds, and the fold skips that: the user gets the vector as it was
    // before packing.
    EXPECT_EQ(Fold(Opcode::UnpackHalf2x16, {Value{half}}), half->Arg(0));
    Inst* const unpack = block->PrependNewInst(block->end(), Opcode::UnpackSint2_10_10_10, {x});
    // Here the unpack comes first. The four fields cover all 2 + 10 + 10 + 10 = 32 bits, so
    // packing them again gives exactly x.
    EXPECT_EQ(Fold(Opcode::PackSint2_10_10_10, {Value{unpack}}), x);

    // An immediate 64-bit value unpacks into a new construction before the instruction.
    const Value vector = Fold(Opcode::UnpackUint2x32, {V64((u64{1} << 32) + 2)});
    ASSERT_TRUE(vector.IsInst());
    const Inst* const construct = vector.GetInst();
    EXPECT_EQ(construct->GetOpcode(), Opcode::CompositeConstructU32x2);
    // The low dword becomes component 0: 2^32 + 2 splits into 2 and 1.
    EXPECT_EQ(construct->Arg(0), V(2));
    EXPECT_EQ(construct->Arg(1), V(1));
    // The construction has to stand before the instruction it replaces, so that it is defined
    // ahead of the users that follow.
    EXPECT_EQ(construct->next, static_cast<const InstListNode*>(last));
}

TEST_F(ConstantPropagationTest, CompositesLookThroughConstructionAndInsertion) {
    const Value a = ir.UndefU32();
    const Value b = ir.UndefU32();
    const Value cc = ir.UndefU32();
    const Value d = ir.UndefU32();
    const Value e = ir.UndefU32();
    const Value vec = ir.CompositeConstruct(a, b, cc, d);
    const Value inserted = ir.CompositeInsert(vec, e, 1);
    // The insertion did not touch index 2, so the search goes on to the construction behind it;
    // index 1 ends at the inserted e.
    EXPECT_EQ(Fold(Opcode::CompositeExtractU32x4, {inserted, V(2)}), cc);
    EXPECT_EQ(Fold(Opcode::CompositeExtractU32x4, {inserted, V(1)}), e);
    // x may turn out to be 2 when the shader runs, so an extraction of component 2 cannot look
    // past this insertion.
    Inst* const dynamic =
        block->PrependNewInst(block->end(), Opcode::CompositeInsertU32x4, {vec, e, x});
    EXPECT_TRUE(Unchanged(Fold(Opcode::CompositeExtractU32x4, {Value{dynamic}, V(2)})));

    const Value pair = ir.CompositeConstruct(a, b);
    const Value other = ir.CompositeConstruct(b, a);
    const Value lo = ir.CompositeExtract(pair, 0);
    const Value hi = ir.CompositeExtract(pair, 1);
    // Rebuilding a vector from its own components gives the vector back only if component i comes
    // from index i and all of them come from the same vector. The next two checks break one
    // condition each.
    EXPECT_EQ(Fold(Opcode::CompositeConstructU32x2, {lo, hi}), pair);
    EXPECT_TRUE(Unchanged(Fold(Opcode::CompositeConstructU32x2, {hi, lo})));
    EXPECT_TRUE(
        Unchanged(Fold(Opcode::CompositeConstructU32x2, {lo, ir.CompositeExtract(other, 1)})));
}

TEST_F(ConstantPropagationTest, DiscardsWithImmediateConditions) {
    // DiscardCond has no result for a user to read, so the outcome is taken from the opcode, which
    // is changed in place.
    Inst* const always = block->PrependNewInst(block->end(), Opcode::DiscardCond, {B(true)});
    ConstantPropagation(*block, *always);
    EXPECT_EQ(always->GetOpcode(), Opcode::Discard);
    Inst* const never = block->PrependNewInst(block->end(), Opcode::DiscardCond, {B(false)});
    ConstantPropagation(*block, *never);
    EXPECT_EQ(never->GetOpcode(), Opcode::Void);
    Inst* const dynamic = block->PrependNewInst(block->end(), Opcode::DiscardCond, {c});
    ConstantPropagation(*block, *dynamic);
    EXPECT_EQ(dynamic->GetOpcode(), Opcode::DiscardCond);
}

TEST_F(ConstantPropagationTest, Reports) {
    struct Case {
        const char* want;
        Opcode op;
        std::vector<Value> args;
    };
    // Three of the bit fields end past the width: 16 + 17 and 1 + 32 are 33 of 32 bits, and 64 + 1
    // is 65 of 64. The signed extract fails on count 0, which leaves no sign bit to extend,
    // whereas the unsigned one folds an empty field to 0. The last two cases pass a U32 where the
    // opcode wants a U1.
    const Case cases[] = {
        {"Assertion Failed!\nFolding UDiv32 with divisor 0", Opcode::UDiv32, {V(7), V(0)}},
        {"Assertion Failed!\nFolding UMod32 with modulo 0", Opcode::UMod32, {V(7), V(0)}},
        {"Unreachable code!\nUndefined result in BitFieldUExtract(1, 16, 17)",
         Opcode::BitFieldUExtract,
         {V(1), V(16), V(17)}},
        {"Unreachable code!\nUndefined result in BitFieldSExtract(-1, 4, 0)",
         Opcode::BitFieldSExtract,
         {V(0xFFFFFFFF), V(4), V(0)}},
        {"Unreachable code!\nUndefined result in BitFieldInsert32(0, 1, 1, 32)",
         Opcode::BitFieldInsert32,
         {V(0), V(1), V(1), V(32)}},
        {"Unreachable code!\nUndefined result in BitFieldInsert64(0, 1, 64, 1)",
         Opcode::BitFieldInsert64,
         {V64(0), V64(1), V(64), V(1)}},
        {"Assertion Failed!\nIncompatible types U1 and U32", Opcode::LogicalNot, {V(1)}},
        {"Assertion Failed!\nIncompatible types U1 and U32", Opcode::DiscardCond, {V(1)}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.want);
        Inst* const inst = block->PrependNewInst(block->end(), test.op, test.args);
        EXPECT_EQ(ReportOf([&] { ConstantPropagation(*block, *inst); }), test.want);
    }
}

TEST_F(ConstantPropagationTest, SweepCascadesInReversePostOrder) {
    Block* const next = NewBlock();
    block->AddBranch(next);
    // 2 + 3 = 5 has to be folded before 5 * 4 = 20 can be, so a single sweep reaches 20 only by
    // visiting definitions ahead of their uses.
    const U32 sum = ir.IAdd(ir.Imm32(2u), ir.Imm32(3u));
    IREmitter later{*next, next->end()};
    const U32 product = later.IMul(sum, later.Imm32(4u));
    Inst* const phi = next->PrependNewInst(next->begin(), Opcode::Phi);
    phi->AddPhiOperand(block, product);
    later.SetVirtualRegister(VirtualReg{1, Type::U32}, Value{phi});
    // The sweep relies on the computed block order, so this has to come after the branch is added
    // and before the pass.
    ComputePostOrder();
    ConstantPropagationPass(program);
    EXPECT_EQ(phi->Arg(0), V(20)); // a phi operand gets the folded value
    EXPECT_EQ(phi->GetOpcode(), Opcode::Phi);
}

} // namespace
} // namespace Test::IR
