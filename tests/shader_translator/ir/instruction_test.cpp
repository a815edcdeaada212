/*
 * Checks the instruction object itself and the opcode table behind it. The first tests change
 * operands by setting, clearing, replacing and adding to phis, and after these changes compare the
 * use lists and counts kept on the operands' side. Others provoke the reports for bad indices,
 * opcodes and kinds of instruction. The last ones pin down numbers, names, types, argument counts
 * and side effects of opcodes, which other code relies on by position.
 */
#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include <gtest/gtest.h>
#include <vector>

namespace Test::IR {
namespace {

std::vector<std::pair<const Inst*, u32>> UsesOf(const Inst& inst) {
    std::vector<std::pair<const Inst*, u32>> uses;
    for (const Use& use : inst.Uses()) {
        uses.emplace_back(use.user, use.operand);
    }
    // The counter and the list are kept side by side, so they are compared whenever a list is
    // read.
    EXPECT_EQ(uses.size(), inst.UseCount());
    return uses;
}

class IrInstTest : public IrTest {
protected:
    // Members are initialized in the order of their declaration, so block has to stay declared
    // before ir, which dereferences it.
    IrInstTest() : block{NewBlock()}, ir{*block} {}

    Inst* Add(const Value& a, const Value& b) {
        // This inserts directly, without the emitter, so immediates and instructions can be mixed
        // freely as operands.
        return block->PrependNewInst(block->end(), Opcode::IAdd32, {a, b});
    }
    // Each call makes a new instruction without operands, so its use count starts at zero and
    // changes only through the test.
    Value Undef() { return ir.UndefU32(); }

    Block* block;
    IREmitter ir;
};

TEST_F(IrInstTest, UseListsFollowEveryOperandChange) {
    const Value a = Undef();
    const Value b = Undef();
    Inst* const u = Add(a, b);
    using Uses = std::vector<std::pair<const Inst*, u32>>;
    EXPECT_EQ(UsesOf(*a.GetInst()), (Uses{{u, 0}}));
    EXPECT_EQ(UsesOf(*b.GetInst()), (Uses{{u, 1}}));

    // Moving argument 0 from a to b.
    u->SetArg(0, b);
    // Moving the operand has to unlink the use from the old value as well as link it to the new
    // one.
    EXPECT_EQ(a.GetInst()->UseCount(), 0u);
    EXPECT_EQ(UsesOf(*b.GetInst()), (Uses{{u, 0}, {u, 1}})); // newest first

    // Setting the value it already holds keeps the count.
    u->SetArg(0, b);
    EXPECT_EQ(b.GetInst()->UseCount(), 2u);

    // Clearing drops both uses of b, although they come from the same user, and leaves the
    // argument slots empty.
    u->ClearArgs();
    EXPECT_EQ(b.GetInst()->UseCount(), 0u);
    EXPECT_TRUE(u->Arg(0).IsEmpty());
    EXPECT_TRUE(u->Arg(1).IsEmpty());
}

TEST_F(IrInstTest, ReplaceUsesWithRedirectsAndLeavesAVoidInPlace) {
    const Value a = Undef();
    Inst* const unused = Add(a, a);
    // Nothing uses this add, but the call still turns it into a Void and releases its own two uses
    // of a. It stays linked in the block.
    unused->ReplaceUsesWith(Value{u32{1}});
    EXPECT_EQ(unused->GetOpcode(), Opcode::Void);
    EXPECT_EQ(a.GetInst()->UseCount(), 0u);
    EXPECT_TRUE(unused->IsLinked());

    Inst* const d = Add(a, Value{u32{2}});
    Inst* const user1 = Add(Value{d}, Value{d});
    Inst* const phi = block->PrependNewInst(block->end(), Opcode::Phi);
    phi->AddPhiOperand(block, Value{d});
    // The replacement is itself an operand of d. Its use by d goes away while the three uses of d
    // move over to it, two from user1 and one from the phi.
    d->ReplaceUsesWith(a);
    EXPECT_EQ(d->UseCount(), 0u);
    EXPECT_EQ(d->GetOpcode(), Opcode::Void);
    EXPECT_EQ(user1->Arg(0), a);
    EXPECT_EQ(user1->Arg(1), a);
    EXPECT_EQ(phi->Arg(0), a);
    EXPECT_EQ(phi->PhiBlock(0), block);
    EXPECT_EQ(a.GetInst()->UseCount(), 3u);
    // The five are a, unused, d, user1 and phi: instructions turned into Void still count towards
    // the size.
    EXPECT_EQ(block->size(), 5u);
}

TEST_F(IrInstTest, PhisGrowBeyondTheirInlineRoomInOrder) {
    Inst* const phi = block->PrependNewInst(block->end(), Opcode::Phi);
    std::vector<Value> values;
    for (int i = 0; i < 5; ++i) {
        values.push_back(Undef());
        // The same block is given as predecessor each time, and the operands are still kept apart
        // as five entries.
        phi->AddPhiOperand(block, values.back());
    }
    ASSERT_EQ(phi->NumArgs(), 5u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(phi->Arg(i), values[i]);
        const auto want = std::pair<const Inst*, u32>{phi, i};
        // Growing must carry the use entries along: each value has to name this phi with the
        // operand's final index.
        EXPECT_EQ(UsesOf(*values[i].GetInst()).front(), want);
    }
    // Invalidating a phi has to release the uses of every operand, including those beyond the
    // inline room.
    phi->Invalidate();
    EXPECT_EQ(phi->GetOpcode(), Opcode::Void);
    for (const Value& v : values) {
        EXPECT_EQ(v.GetInst()->UseCount(), 0u);
    }
}

TEST_F(IrInstTest, BrokenInvariantsAreReported) {
    Inst* const add = Add(Value{u32{1}}, Value{u32{2}});
    Inst* const phi = block->PrependNewInst(block->end(), Opcode::Phi);
    Inst* orphan = nullptr;
    struct Case {
        const char* want;
        // The calls are stored and run one by one under ReportOf. They share add and phi, so none
        // of them may leave these changed.
        std::function<void()> call;
    };
    // IAdd32 takes two arguments, so index 2 is the first one refused for writing. The phi has no
    // operands yet, so even index 0 is out of bounds. Memtime is opcode 416 and the last valid
    // one, which makes 417 the first invalid number.
    const Case cases[] = {
        {"Unreachable code!\nOut of bounds argument index 2 in opcode IAdd32",
         [&] { add->SetArg(2, Value{u32{0}}); }},
        {"Unreachable code!\nOut of bounds argument index 6 in opcode IAdd32",
         [&] { (void)add->Arg(6); }},
        {"Unreachable code!\nOut of bounds argument index 0 in phi instruction",
         [&] { (void)phi->PhiBlock(0); }},
        {"Unreachable code!\nOut of bounds argument index 0 in phi instruction",
         [&] { (void)phi->Arg(0); }},
        {"Unreachable code!\nIAdd32 is not a Phi instruction", [&] { (void)add->PhiBlock(0); }},
        {"Unreachable code!\nTesting for all arguments are immediates on phi instruction",
         [&] { (void)phi->AreAllArgsImmediates(); }},
        {"Unreachable code!\nCannot transition into Phi", [&] { add->ReplaceOpcode(Opcode::Phi); }},
        {"Assertion Failed!\nInvalid opcode 417",
         [&] { add->ReplaceOpcode(static_cast<Opcode>(417)); }},
        {"Assertion Failed!\nInvalid opcode 1000",
         [&] { block->PrependNewInst(block->end(), static_cast<Opcode>(1000)); }},
        {"Assertion Failed!\n",
         [&] {
             // This instruction is in no block, so asking for its parent fails the assertion,
             // which has no text of its own.
             Inst local{Opcode::Void, 0, nullptr};
             orphan = &local;
             (void)orphan->GetParent();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(ReportOf(c.call), c.want);
    }
    // The refused opcode changes above must leave the instruction as it was.
    EXPECT_EQ(add->GetOpcode(), Opcode::IAdd32);
}

TEST_F(IrInstTest, AllArgsImmediatesCountsOnlyTheTablesArguments) {
    // A register operand counts as an immediate here, because it is not the result of an
    // instruction.
    Inst* const add = Add(Value{u32{1}}, Value{ScalarReg{}});
    EXPECT_TRUE(add->AreAllArgsImmediates());
    add->SetArg(1, Undef());
    EXPECT_FALSE(add->AreAllArgsImmediates());
}

TEST(IrOpcodes, SideEffectsByOpcode) {
    // The answer depends on the opcode alone, so an instruction without a block or operands is
    // enough.
    const auto effect = [](Opcode op) { return Inst{op, 0, nullptr}.MayHaveSideEffects(); };
    for (const Opcode op : {Opcode::SetScalarRegister, Opcode::LoadBufferU32, Opcode::DataAppend,
                            Opcode::Memtime, Opcode::SetVirtualRegister, Opcode::GetAttribute,
                            Opcode::Void, Opcode::Phi, Opcode::ImageRead}) {
        EXPECT_FALSE(effect(op)) << NameOf(op);
    }
    for (const Opcode op :
         {Opcode::ConditionRef, Opcode::StoreBufferFormatF32, Opcode::ImageAtomicCmpSwap32,
          Opcode::SetPatch, Opcode::DebugPrint, Opcode::EmitPrimitive, Opcode::WriteSharedU16,
          Opcode::SharedAtomicCmpSwap64, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32,
          Opcode::ImageWrite, Opcode::SetAttribute, Opcode::SetTcsGenericAttribute}) {
        EXPECT_TRUE(effect(op)) << NameOf(op);
    }
    u32 count = 0;
    // The lists above take samples; this total of 89 notices an opcode that gains or loses the
    // property elsewhere. One gain and one loss would cancel out, which is where the named samples
    // help.
    for (u32 n = 0; n < NumOpcodes; ++n) {
        count += effect(static_cast<Opcode>(n)) ? 1 : 0;
    }
    // 2-7, 10-14, 18-44, 57, 59, 61, 97-129, 383-397.
    EXPECT_EQ(count, 6u + 5u + 27u + 3u + 33u + 15u);
}

TEST(IrOpcodes, TableRowsAgreeWithTheNumbering) {
    struct Case {
        Opcode op;
        u32 number;
        const char* name;
        Type result;
        u32 args;
    };
    // Numbers are written out by hand, so a row inserted in or removed from the table shifts the
    // later ones and fails here. Phi and GetVirtualRegister are Opaque because their type varies
    // by instruction, and Phi has 0 arguments because its operands are added one at a time.
    const Case cases[] = {
        {Opcode::Phi, 0, "Phi", Type::Opaque, 0},
        {Opcode::DebugPrint, 7, "DebugPrint", Type::Void, 5},
        {Opcode::GetVirtualRegister, 50, "GetVirtualRegister", Type::Opaque, 1},
        {Opcode::ReadTcsGenericOuputAttribute, 62, "ReadTcsGenericOuputAttribute", Type::F32, 3},
        {Opcode::UndefU64, 84, "UndefU64", Type::U64, 0},
        {Opcode::BufferAtomicCmpSwap32, 128, "BufferAtomicCmpSwap32", Type::U32, 4},
        {Opcode::CompositeShuffleU32x4, 142, "CompositeShuffleU32x4", Type::U32x4, 6},
        {Opcode::UnpackSint2_10_10_10, 195, "UnpackSint2_10_10_10", Type::F32x4, 1},
        {Opcode::FPFrexpExp64, 244, "FPFrexpExp64", Type::U32, 1},
        {Opcode::FPCmpClass32, 273, "FPCmpClass32", Type::U1, 2},
        {Opcode::UClamp32, 327, "UClamp32", Type::U32, 3},
        {Opcode::ConvertS32S16, 370, "ConvertS32S16", Type::U32, 1},
        {Opcode::ImageSampleRaw, 372, "ImageSampleRaw", Type::F32x4, 6},
        {Opcode::WriteLane, 409, "WriteLane", Type::U32, 3},
        {Opcode::Memtime, 416, "Memtime", Type::U64, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<u32>(c.op), c.number);
        EXPECT_EQ(NameOf(c.op), c.name);
        EXPECT_EQ(fmt::format("{}", c.op), c.name);
        EXPECT_EQ(TypeOf(c.op), c.result) << c.name;
        EXPECT_EQ(NumArgsOf(c.op), c.args) << c.name;
    }
}

} // namespace
} // namespace Test::IR
