/*
 * Checks how scalar instructions become IR by translating hand-encoded instruction words, one
 * short program per harness. Arithmetic tests then run the block in an EvalState and compare
 * registers, SCC and exec with expected values, while the flow and memory tests mostly inspect the
 * emitted opcodes and the text of their arguments. An unsupported opcode can either set
 * translation_failed and let translation continue, or raise an assertion. Tests that expect an
 * assertion therefore open a ThrowOnAssertScope first, so that it arrives as an exception.
 */
#include "common/throw_scope.h"
#include "gcn_encode.h"
#include "ir_eval.h"
#include "translator_harness.h"
#include <gtest/gtest.h>

namespace Shader::Gcn {
namespace {

using namespace Shader::Test;

// Operand code meaning that the value is the dword after the instruction, so the code words must
// be joined with that dword.
constexpr u32 kLiteral = 255;
// The 64-bit forms name a register pair by its low half, so this code and kExecLo also stand for
// all of VCC and EXEC.
constexpr u32 kVccLo = 106;
constexpr u32 kExecLo = 126;
// Operand code of a small integer constant: Inline(4) is 132. The encoding has room for 0 to 64
// only, since 193 starts the negative constants.
u32 Inline(u32 n) {
    return 128 + n;
}

// One row of the table: the code runs once from the given registers and SCC. Registers absent from
// sgprs_out are not compared, so a compare instruction leaves that list empty and is judged by SCC
// alone.
struct ScalarCase {
    const char* what;
    Words code;
    std::vector<std::pair<u32, u32>> sgprs_in; ///< (register, value)
    // Also the carry or borrow input of S_ADDC_U32 and S_SUBB_U32: 0xFFFFFFFF + 0 gives 0 only
    // because this is true.
    bool scc_in;
    std::vector<std::pair<u32, u32>> sgprs_out;
    // With -1 the IR may hold no SetScc at all, which is stricter than SCC keeping its value.
    int scc_out; ///< -1: not written
};

// Edge cases of counts and fields. A shift by 33 uses 33 & 31 = 1, so 5 becomes 10. A field at
// offset 28 with width 40 stops at bit 31 and yields the four bits 0xF; the signed one at offset
// 30 reads binary 10 from 0x80000000 and extends it to 0xFFFFFFFE.
TEST(ScalarAluTest, ResultsAndScc) {
    // The encoders take the destination first, then the sources: Sop2("S_ADD_U32", 2, 0, 1) is s2
    // = s0 + s1. In the two 64-bit logic rows the expected SCC equals bit 0 of the result: andn2
    // leaves 2 in the low word and expects 0, xnor leaves all ones and expects 1.
    const ScalarCase cases[] = {
        {"add carries", Sop2("S_ADD_U32", 2, 0, 1), {{0, 0xFFFFFFFF}, {1, 1}}, false, {{2, 0}}, 1},
        {"sub borrows", Sop2("S_SUB_U32", 2, 0, 1), {{0, 0}, {1, 1}}, false, {{2, 0xFFFFFFFF}}, 1},
        {"signed add overflows",
         Sop2("S_ADD_I32", 2, 0, 1),
         {{0, 0x7FFFFFFF}, {1, 1}},
         false,
         {{2, 0x80000000}},
         1},
        {"signed add wraps to zero",
         Sop2("S_ADD_I32", 2, 0, 1),
         {{0, 0xFFFFFFFF}, {1, 1}},
         true,
         {{2, 0}},
         0},
        {"add with carry in",
         Sop2("S_ADDC_U32", 2, 0, Inline(0)),
         {{0, 0xFFFFFFFF}},
         true,
         {{2, 0}},
         1},
        {"sub with borrow in",
         Sop2("S_SUBB_U32", 2, 0, Inline(0)),
         {{0, 0}},
         true,
         {{2, 0xFFFFFFFF}},
         1},
        {"min equal", Sop2("S_MIN_U32", 2, 0, 1), {{0, 7}, {1, 7}}, false, {{2, 7}}, 1},
        {"max picks the second",
         Sop2("S_MAX_I32", 2, 0, 1),
         {{0, 0xFFFFFFFF}, {1, 3}},
         true,
         {{2, 3}},
         0},
        {"shift count masked", Sop2("S_LSHL_B32", 2, 0, Inline(33)), {{0, 5}}, false, {{2, 10}}, 1},
        {"arithmetic shift",
         Sop2("S_ASHR_I32", 2, 0, Inline(4)),
         {{0, 0x80000000}},
         false,
         {{2, 0xF8000000}},
         1},
        {"64-bit shift takes a 32-bit count",
         Sop2("S_LSHL_B64", 4, 0, 2),
         {{0, 0x80000001}, {1, 0}, {2, 65}},
         false,
         {{4, 2}, {5, 1}},
         1},
        {"64-bit arithmetic shift",
         Sop2("S_ASHR_I64", 4, 0, Inline(36)),
         {{0, 0}, {1, 0x80000000}},
         false,
         {{4, 0xF8000000}, {5, 0xFFFFFFFF}},
         1},
        {"field of width 0", Sop2("S_BFE_U32", 2, 0, 1), {{0, 0xFFFF}, {1, 4}}, true, {{2, 0}}, 0},
        {"signed field",
         Sop2("S_BFE_I32", 2, 0, 1),
         {{0, 0xF0}, {1, (4 << 16) | 4}},
         false,
         {{2, 0xFFFFFFFF}},
         1},
        {"field past bit 31",
         Sop2("S_BFE_U32", 2, 0, 1),
         {{0, 0xF0000000}, {1, (40 << 16) | 28}},
         false,
         {{2, 0xF}},
         1},
        {"signed field past bit 31",
         Sop2("S_BFE_I32", 2, 0, 1),
         {{0, 0x80000000}, {1, (100 << 16) | 30}},
         false,
         {{2, 0xFFFFFFFE}},
         1},
        {"bit mask", Sop2("S_BFM_B32", 2, Inline(4), Inline(8)), {}, false, {{2, 0xF00}}, -1},
        {"andn2 64",
         Sop2("S_ANDN2_B64", 4, 0, 2),
         {{0, 3}, {1, 0xF0}, {2, 1}, {3, 0x10}},
         false,
         {{4, 2}, {5, 0xE0}},
         0},
        {"xnor 64 lane bit",
         Sop2("S_XNOR_B64", 4, 0, 2),
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
         false,
         {{4, 0xFFFFFFFF}, {5, 0xFFFFFFFF}},
         1},
        {"absolute difference",
         Sop2("S_ABSDIFF_I32", 2, 0, 1),
         {{0, 3}, {1, 10}},
         false,
         {{2, 7}},
         1},
        {"leading zeros of 0",
         Sop1("S_FLBIT_I32_B32", 2, 0),
         {{0, 0}},
         false,
         {{2, 0xFFFFFFFF}},
         -1},
        {"leading zeros of 1", Sop1("S_FLBIT_I32_B32", 2, 0), {{0, 1}}, false, {{2, 31}}, -1},
        {"leading zeros of the top bit",
         Sop1("S_FLBIT_I32_B32", 2, 0),
         {{0, 0x80000000}},
         false,
         {{2, 0}},
         -1},
        {"64-bit leading zeros",
         Sop1("S_FLBIT_I32_B64", 2, 0),
         {{0, 0}, {1, 1}},
         false,
         {{2, 31}},
         -1},
        {"bit count 64", Sop1("S_BCNT1_I32_B64", 2, 0), {{0, 0xFF}, {1, 1}}, false, {{2, 9}}, 1},
        {"first set bit", Sop1("S_FF1_I32_B32", 2, 0), {{0, 0x50}}, false, {{2, 4}}, -1},
        {"set bit", Sop1("S_BITSET1_B32", 2, Inline(33)), {{2, 0}}, false, {{2, 2}}, -1},
        {"bit reverse", Sop1("S_BREV_B32", 2, 0), {{0, 1}}, false, {{2, 0x80000000}}, -1},
        {"conditional move", Sopk("S_CMOVK_I32", 2, 0xFFFF), {{2, 5}}, true, {{2, 0xFFFFFFFF}}, -1},
        {"add immediate overflows",
         Sopk("S_ADDK_I32", 2, 1),
         {{2, 0x7FFFFFFF}},
         false,
         {{2, 0x80000000}},
         1},
        {"multiply immediate",
         Sopk("S_MULK_I32", 2, 0xFFFE),
         {{2, 3}},
         false,
         {{2, 0xFFFFFFFA}},
         -1},
        // The unsigned immediate compares take K zero-extended.
        {"unsigned compare with K", Sopk("S_CMPK_LT_U32", 2, 0x8000), {{2, 0x9000}}, true, {}, 0},
        {"unsigned compare below K", Sopk("S_CMPK_LT_U32", 2, 0x8000), {{2, 0x7FFF}}, false, {}, 1},
        {"signed compare with K",
         Sopk("S_CMPK_LT_I32", 2, 0x8000),
         {{2, 0xFFFF0000}},
         false,
         {},
         1},
        {"signed compare", Sopc("S_CMP_GT_I32", 0, 1), {{0, 1}, {1, 0xFFFFFFFF}}, false, {}, 1},
        {"unsigned compare", Sopc("S_CMP_GT_U32", 0, 1), {{0, 1}, {1, 0xFFFFFFFF}}, true, {}, 0},
        {"bit compare 64", Sopc("S_BITCMP1_B64", 0, Inline(35)), {{0, 0}, {1, 8}}, false, {}, 1},
        {"bit compare 0", Sopc("S_BITCMP0_B32", 0, Inline(1)), {{0, 2}}, true, {}, 0},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh harness and state for each row keep registers, SCC and the failure flag of one
        // case out of the next.
        TranslatorHarness h;
        h.TranslateAll(c.code);
        // An unsupported opcode only sets this flag, so without the check a row would fail later
        // with a puzzling register mismatch.
        ASSERT_FALSE(h.info.translation_failed);
        EvalState state;
        for (const auto& [reg, value] : c.sgprs_in) {
            state.sgpr[reg] = value;
        }
        state.scc = c.scc_in;
        const bool scc_before = state.scc;
        state.Run(*h.block);
        for (const auto& [reg, value] : c.sgprs_out) {
            EXPECT_EQ(state.sgpr[reg], value) << "s" << reg << "\n" << h.Text();
        }
        if (c.scc_out < 0) {
            // Looking for the instruction catches a write that happens to store the value SCC
            // already had, which the comparison below cannot see.
            EXPECT_EQ(h.Find(IR::Opcode::SetScc), nullptr);
            EXPECT_EQ(state.scc, scc_before);
        } else {
            EXPECT_EQ(state.scc, c.scc_out == 1) << h.Text();
        }
    }
}

TEST(ScalarAluTest, SaveExecKeepsTheOldMaskEvenWhenTheNewOneIsEmpty) {
    TranslatorHarness h;
    // s_and_saveexec_b64 s[0:1], s[0:1]: the source is read before the destination changes.
    h.TranslateAll(Sop1("S_AND_SAVEEXEC_B64", 0, 0));
    // The state models a single lane, so exec is one bool and s0 holds that lane's bit. Here s0 =
    // 0 and exec = 1: the new mask is 0 & 1 = 0, s0 receives the old 1, and SCC is 0 because the
    // mask is empty. Writing s0 first would make the AND read 1 and leave the lane running.
    EvalState state;
    state.exec = true;
    state.sgpr[0] = 0;
    state.Run(*h.block);
    EXPECT_EQ(state.sgpr[0], 1u);
    EXPECT_FALSE(state.exec);
    EXPECT_FALSE(state.scc);

    // Whole-quad mode on exec itself must translate to nothing, yet still count as supported.
    TranslatorHarness wqm;
    wqm.TranslateAll(Sop1("S_WQM_B64", kExecLo, kExecLo));
    EXPECT_TRUE(wqm.Ops().empty());
    EXPECT_FALSE(wqm.info.translation_failed);

    // A plain move into exec has to change the lane's activity as well: a clear VCC bit switches
    // the lane off.
    TranslatorHarness to_exec;
    to_exec.TranslateAll(Sop1("S_MOV_B64", kExecLo, kVccLo));
    EvalState exec_state;
    exec_state.vcc_lo = 0;
    exec_state.Run(*to_exec.block);
    EXPECT_FALSE(exec_state.exec);
}

// The unsupported S_QUADMASK_B64 stands between two supported instructions. The multiply comes
// after it, so finding IMul32 proves that translation did not stop at the failure.
TEST(ScalarAluTest, UnimplementedOpcodesFailTheShaderButTranslationGoesOn) {
    TranslatorHarness h;
    h.TranslateAll(Join(
        {Sop2("S_ADD_U32", 2, 0, 1), Sop1("S_QUADMASK_B64", 4, 0), Sop2("S_MUL_I32", 3, 0, 1)}));
    EXPECT_TRUE(h.info.translation_failed);
    EXPECT_NE(h.Find(IR::Opcode::IMul32), nullptr);
}

TEST(ScalarFlowTest, ProgramCounterAndMessages) {
    TranslatorHarness h;
    // The instruction sits at 0x100 and is 4 bytes long; the result is the address of the next
    // one, 0x104, with the high half in s5 zero.
    h.TranslateAll(Sop1("S_GETPC_B64", 4, 0), 0x100);
    EvalState state;
    state.Run(*h.block);
    const IR::Inst* pc = h.Find(IR::Opcode::GetPcLo);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->Arg(0).U32(), 0x104u);
    EXPECT_EQ(state.sgpr[5], 0u);

    // Message 3 and the wait leave no IR, so the barrier is the only operation left.
    TranslatorHarness done;
    done.TranslateAll(Join({Sopp("S_SENDMSG", 3), Sopp("S_WAITCNT"), Sopp("S_BARRIER")}));
    EXPECT_EQ(done.Ops(), std::vector<std::string>{"Barrier"});
    // The operation sits above the message number, from bit 4: with message 2, operation 2 emits a
    // vertex and operation 1 ends the primitive. Operation 3 is rejected below.
    TranslatorHarness emit;
    emit.TranslateAll(Join({Sopp("S_SENDMSG", 2 | (2 << 4)), Sopp("S_SENDMSG", 2 | (1 << 4))}));
    EXPECT_EQ(emit.Ops(), (std::vector<std::string>{"EmitVertex", "EmitPrimitive"}));

    const TestCommon::ThrowOnAssertScope throws;
    TranslatorHarness bad;
    EXPECT_THROW(bad.TranslateAll(Sopp("S_SENDMSG", 2 | (3 << 4))), Common::AssertFailure);
    TranslatorHarness sleep;
    EXPECT_THROW(sleep.TranslateAll(Sopp("S_SLEEP", 1)), Common::AssertFailure);
}

TEST(ScalarMemoryTest, LoadsReadOneDwordEach) {
    TranslatorHarness h;
    // The base operand counts register pairs, so 1 means s[2:3]. The immediate offset is in
    // dwords: the four reads go to dwords 3 to 6, and the last address appears as the unfolded sum
    // 3 + 3.
    h.TranslateAll(Smrd("S_LOAD_DWORDX4", 8, 1, true, 3));
    const auto reads = h.FindAll(IR::Opcode::ReadConst);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(Describe(reads[0]->Arg(0)), "CompositeConstructU32x2(s2, s3)");
    EXPECT_EQ(Describe(reads[0]->Arg(1)), "3");
    EXPECT_EQ(Describe(reads[3]->Arg(1)), "IAdd32(3, 3)");
    EXPECT_EQ(VectorWrites(*h.block).size(), 0u);

    // Base 2 is the descriptor in s[4:7]. An offset held in a register is in bytes, hence the
    // shift right by 2 to get a dword index.
    TranslatorHarness buffer;
    buffer.TranslateAll(Smrd("S_BUFFER_LOAD_DWORD", 8, 2, false, 10));
    const IR::Inst* read = buffer.Find(IR::Opcode::ReadConstBuffer);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(Describe(read->Arg(0)), "CompositeConstructU32x4(s4, s5, s6, s7)");
    EXPECT_EQ(Describe(read->Arg(1)), "ShiftRightLogical32(s10, 2)");

    // A literal offset is already a dword index and is not shifted: 0x1234 is 4660.
    TranslatorHarness literal;
    literal.TranslateAll(Join({Smrd("S_BUFFER_LOAD_DWORD", 8, 2, false, kLiteral), {0x1234}}));
    EXPECT_EQ(Describe(literal.Find(IR::Opcode::ReadConstBuffer)->Arg(1)), "4660");

    const TestCommon::ThrowOnAssertScope throws;
    // Sixteen dwords from s90 would reach s105. Registers are written one by one, so the 14 writes
    // to s90 to s103 are already in the block when s104 raises the assertion.
    TranslatorHarness overflow;
    EXPECT_THROW(overflow.TranslateAll(Smrd("S_BUFFER_LOAD_DWORDX16", 90, 0, true, 0)),
                 Common::AssertFailure);
    EXPECT_EQ(overflow.FindAll(IR::Opcode::SetScalarRegister).size(), 14u);
}

} // namespace
} // namespace Shader::Gcn
