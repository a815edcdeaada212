/*
 * Turns one scalar ALU instruction into IR operations. EmitScalarAlu builds a set of small lambdas
 * over the instruction's operands, then picks a path by encoding: SOPK forms with an inline 16-bit
 * constant first, SOPC compares next, and the remaining opcodes in one large switch. Operands are
 * read through GetSrc and GetSrc64 and results stored through SetDst and SetDst64, with the
 * condition flag SCC updated beside them. Sources have to be read before the destination is
 * written, because an instruction may name the same register for both. Opcodes without a case end
 * in LogMissingOpcode, which marks the shader as failed.
 */
#include "shader_translator/frontend/translate/translate.h"

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

// Selects the operation logic64 builds. The N2 names invert the second operand before the
// operation, while Nand, Nor and Xnor invert the result after it.
enum class Logic64 { And, AndN2, Nand, Or, OrN2, Nor, Xor, Xnor };

} // namespace

// Cases that call neither set_scc nor a helper using it, such as moves, multiplies and bit-field
// masks, leave the previous SCC value in place for later instructions.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    const InstOperand& s0 = inst.src[0];
    const InstOperand& s1 = inst.src[1];
    const InstOperand& dst = inst.dst[0];
    const auto u32_imm = [&](u32 value) { return ir.Imm32(value); };
    // Gives the top bit as 0 or 1 for the overflow tests: 0x80000000 gives 1 and 0x7FFFFFFF gives
    // 0.
    const auto sign = [&](const IR::U32& value) {
        return IR::U32{ir.ShiftRightLogical(value, u32_imm(31))};
    };
    const auto nonzero = [&](const IR::U32& value) { return ir.INotEqual(value, u32_imm(0)); };
    const auto set_scc = [&](const IR::U1& value) { ir.SetScc(value); };

    // Writes D and sets SCC to D != 0.
    const auto result32 = [&](const IR::U32& value) {
        SetDst(dst, value);
        set_scc(nonzero(value));
    };
    const auto logic64 = [&](Logic64 op) {
        IR::U64 a = GetSrc64(s0);
        IR::U64 b = GetSrc64(s1);
        if (op == Logic64::AndN2 || op == Logic64::OrN2) {
            b = IR::U64{ir.BitwiseNot(b)};
        }
        IR::U64 result;
        switch (op) {
        case Logic64::And:
        case Logic64::AndN2:
        case Logic64::Nand:
            result = IR::U64{ir.BitwiseAnd(a, b)};
            break;
        case Logic64::Or:
        case Logic64::OrN2:
        case Logic64::Nor:
            result = IR::U64{ir.BitwiseOr(a, b)};
            break;
        case Logic64::Xor:
        case Logic64::Xnor:
            result = IR::U64{ir.BitwiseXor(a, b)};
            break;
        }
        if (op == Logic64::Nand || op == Logic64::Nor || op == Logic64::Xnor) {
            result = IR::U64{ir.BitwiseNot(result)};
        }
        // SCC takes the current invocation's own bit of the result here, unlike result32 and
        // shift64, which test the whole value against zero. With a result of 0b0100, the
        // invocation in lane 2 gets true and the one in lane 0 gets false.
        set_scc(ir.InverseBallot(result));
        SetDst64(dst, result);
    };
    // 64-bit shifts take their count as a 32-bit value, masked to 0..63.
    const auto shift64 = [&](bool arithmetic) {
        const IR::U64 base = GetSrc64(s0);
        const IR::U32 count{ir.BitwiseAnd(GetSrc(s1), u32_imm(63))};
        const IR::U64 result{arithmetic ? ir.ShiftRightArithmetic(base, count)
                                        : ir.ShiftLeftLogical(base, count)};
        SetDst64(dst, result);
        set_scc(ir.INotEqual(result, ir.Imm64(u64{0})));
    };
    // kind is the distance from the EQ opcode of a compare group, so the six opcodes must be
    // consecutive in the enum, in the order of the cases below. Signedness matters for the four
    // ordered relations; equality ignores it.
    const auto relation = [&](const IR::U32& a, const IR::U32& b, u32 kind, bool is_signed) {
        switch (kind) {
        case 0:
            return ir.IEqual(a, b);
        case 1:
            return ir.INotEqual(a, b);
        case 2:
            return ir.IGreaterThan(a, b, is_signed);
        case 3:
            return ir.IGreaterThanEqual(a, b, is_signed);
        case 4:
            return ir.ILessThan(a, b, is_signed);
        case 5:
            return ir.ILessThanEqual(a, b, is_signed);
        default:
            UNREACHABLE();
        }
    };

    // In SOPK forms the destination doubles as the first operand, so the compares and the
    // arithmetic below read dst.
    if (inst.encoding == InstEncoding::SOPK) {
        const u16 k16 = inst.Simm16();
        // Widening through s16 and s32 copies bit 15 upward: 0xFFFE becomes 0xFFFFFFFE, which is
        // -2.
        const IR::U32 k_signed = u32_imm(static_cast<u32>(static_cast<s32>(static_cast<s16>(k16))));
        const u32 op = static_cast<u32>(inst.opcode);
        const u32 cmp_signed = static_cast<u32>(Opcode::S_CMPK_EQ_I32);
        const u32 cmp_unsigned = static_cast<u32>(Opcode::S_CMPK_EQ_U32);
        if (op >= cmp_signed && op < cmp_signed + 6) {
            return set_scc(relation(GetSrc(dst), k_signed, op - cmp_signed, true));
        }
        if (op >= cmp_unsigned && op < cmp_unsigned + 6) {
            // The unsigned compares take K zero-extended.
            return set_scc(relation(GetSrc(dst), u32_imm(k16), op - cmp_unsigned, false));
        }
        switch (inst.opcode) {
        case Opcode::S_MOVK_I32:
            return SetDst(dst, k_signed);
        case Opcode::S_CMOVK_I32:
            // The register is written in either case, so the old value has to be one arm of the
            // Select: with SCC false it is stored back unchanged.
            return SetDst(dst, IR::U32{ir.Select(ir.GetScc(), k_signed, GetSrc(dst))});
        case Opcode::S_ADDK_I32: {
            const IR::U32 old = GetSrc(dst);
            const IR::U32 sum{ir.IAdd(old, k_signed)};
            SetDst(dst, sum);
            // Signed overflow needs two operands of equal sign and a sum of the other sign:
            // 0x7FFFFFFF + 1 gives 0x80000000, with signs 0, 0 and 1, so SCC is true. old was read
            // before SetDst, so the test still uses the value from before the write.
            return set_scc(ir.LogicalAnd(ir.IEqual(sign(old), sign(k_signed)),
                                         ir.INotEqual(sign(old), sign(sum))));
        }
        case Opcode::S_MULK_I32:
            return SetDst(dst, IR::U32{ir.IMul(GetSrc(dst), k_signed)});
        default:
            return LogMissingOpcode(inst);
        }
    }

    // SOPC instructions produce nothing but SCC, so no path in this block writes a destination.
    if (inst.encoding == InstEncoding::SOPC) {
        const u32 op = static_cast<u32>(inst.opcode);
        const u32 cmp_signed = static_cast<u32>(Opcode::S_CMP_EQ_I32);
        const u32 cmp_unsigned = static_cast<u32>(Opcode::S_CMP_EQ_U32);
        if (op >= cmp_signed && op < cmp_signed + 6) {
            return set_scc(relation(GetSrc(s0), GetSrc(s1), op - cmp_signed, true));
        }
        if (op >= cmp_unsigned && op < cmp_unsigned + 6) {
            return set_scc(relation(GetSrc(s0), GetSrc(s1), op - cmp_unsigned, false));
        }
        switch (inst.opcode) {
        case Opcode::S_BITCMP0_B32:
        case Opcode::S_BITCMP1_B32: {
            // Masking keeps the shift count below the operand width; an index of 35 tests bit 3.
            const IR::U32 index{ir.BitwiseAnd(GetSrc(s1), u32_imm(31))};
            const IR::U32 bit{ir.BitwiseAnd(ir.ShiftRightLogical(GetSrc(s0), index), u32_imm(1))};
            // The comparison with the opcode converts to the bit value wanted, 1 for S_BITCMP1_B32
            // and 0 for S_BITCMP0_B32. With a first operand of 8 and index 3 the bit is 1, so the
            // former sets SCC and the latter clears it.
            return set_scc(ir.IEqual(bit, u32_imm(inst.opcode == Opcode::S_BITCMP1_B32)));
        }
        case Opcode::S_BITCMP0_B64:
        case Opcode::S_BITCMP1_B64: {
            const IR::U32 index{ir.BitwiseAnd(GetSrc(s1), u32_imm(63))};
            // Shifting the chosen bit down to position 0 puts it in the low half, whichever half
            // it started in.
            const IR::U64 shifted{ir.ShiftRightLogical(GetSrc64(s0), index)};
            // The low half of the masked value (the IR has no 64-to-32 conversion).
            const IR::U32 bit{ir.CompositeExtract(
                ir.UnpackUint2x32(IR::U64{ir.BitwiseAnd(shifted, ir.Imm64(u64{1}))}), 0)};
            return set_scc(ir.IEqual(bit, u32_imm(inst.opcode == Opcode::S_BITCMP1_B64)));
        }
        default:
            return LogMissingOpcode(inst);
        }
    }

    switch (inst.opcode) {
    // Two sources.
    case Opcode::S_ADD_U32: {
        const IR::U32 a = GetSrc(s0);
        const IR::U32 sum{ir.IAdd(a, GetSrc(s1))};
        SetDst(dst, sum);
        // An unsigned sum that wraps is smaller than either operand, so this is the carry out:
        // 0xFFFFFFFF + 2 gives 1, and 1 < 0xFFFFFFFF sets SCC.
        return set_scc(ir.ILessThan(sum, a, false));
    }
    case Opcode::S_SUB_U32: {
        const IR::U32 a = GetSrc(s0);
        const IR::U32 b = GetSrc(s1);
        SetDst(dst, IR::U32{ir.ISub(a, b)});
        // The borrow comes from the operands, not the difference: 3 - 5 wraps to 0xFFFFFFFE, and 5
        // > 3 sets SCC.
        return set_scc(ir.IGreaterThan(b, a, false));
    }
    case Opcode::S_ADD_I32:
    case Opcode::S_SUB_I32: {
        const bool add = inst.opcode == Opcode::S_ADD_I32;
        const IR::U32 a = GetSrc(s0);
        const IR::U32 b = GetSrc(s1);
        const IR::U32 result{add ? ir.IAdd(a, b) : ir.ISub(a, b)};
        SetDst(dst, result);
        // Addition can overflow when the signs match, subtraction when they differ. 0x80000000 - 1
        // gives 0x7FFFFFFF: the operand signs 1 and 0 differ and the result's sign is not that of
        // a, so SCC is true.
        const IR::U1 operands = add ? ir.IEqual(sign(a), sign(b)) : ir.INotEqual(sign(a), sign(b));
        return set_scc(ir.LogicalAnd(operands, ir.INotEqual(sign(a), sign(result))));
    }
    case Opcode::S_ADDC_U32: {
        // The incoming carry is the SCC left by an earlier instruction, so it must be read before
        // set_scc replaces it below.
        const IR::U32 carry{ir.Select(ir.GetScc(), u32_imm(1), u32_imm(0))};
        const IR::U32 a = GetSrc(s0);
        const IR::U32 partial{ir.IAdd(a, GetSrc(s1))};
        const IR::U32 sum{ir.IAdd(partial, carry)};
        SetDst(dst, sum);
        // Either addition may wrap, so both are tested. With a = 0xFFFFFFFF, b = 0 and carry 1,
        // partial stays 0xFFFFFFFF and is not below a, but sum becomes 0, which is below partial,
        // so a carry goes out.
        return set_scc(
            ir.LogicalOr(ir.ILessThan(partial, a, false), ir.ILessThan(sum, partial, false)));
    }
    case Opcode::S_SUBB_U32: {
        const IR::U32 borrow{ir.Select(ir.GetScc(), u32_imm(1), u32_imm(0))};
        const IR::U32 a = GetSrc(s0);
        const IR::U32 b = GetSrc(s1);
        const IR::U32 partial{ir.ISub(a, b)};
        SetDst(dst, IR::U32{ir.ISub(partial, borrow)});
        // The second test catches a borrow taken from a zero difference: 5 - 5 with borrow 1 has
        // partial 0, and 1 > 0 sets SCC while the destination wraps to 0xFFFFFFFF.
        return set_scc(
            ir.LogicalOr(ir.IGreaterThan(b, a, false), ir.IGreaterThan(borrow, partial, false)));
    }
    case Opcode::S_MIN_I32:
    case Opcode::S_MIN_U32:
    case Opcode::S_MAX_I32:
    case Opcode::S_MAX_U32: {
        const IR::U32 a = GetSrc(s0);
        const IR::U32 b = GetSrc(s1);
        IR::U32 result;
        switch (inst.opcode) {
        case Opcode::S_MIN_I32:
            result = ir.SMin(a, b);
            break;
        case Opcode::S_MIN_U32:
            result = ir.UMin(a, b);
            break;
        case Opcode::S_MAX_I32:
            result = ir.SMax(a, b);
            break;
        default:
            result = ir.UMax(a, b);
            break;
        }
        SetDst(dst, result);
        return set_scc(ir.IEqual(result, a));
    }
    case Opcode::S_CSELECT_B32:
        return SetDst(dst, IR::U32{ir.Select(ir.GetScc(), GetSrc(s0), GetSrc(s1))});
    case Opcode::S_CSELECT_B64:
        return SetDst64(dst, IR::U64{ir.Select(ir.GetScc(), GetSrc64(s0), GetSrc64(s1))});
    case Opcode::S_AND_B32:
        return result32(IR::U32{ir.BitwiseAnd(GetSrc(s0), GetSrc(s1))});
    case Opcode::S_ANDN2_B32:
        return result32(IR::U32{ir.BitwiseAnd(GetSrc(s0), ir.BitwiseNot(GetSrc(s1)))});
    case Opcode::S_NAND_B32:
        return result32(IR::U32{ir.BitwiseNot(ir.BitwiseAnd(GetSrc(s0), GetSrc(s1)))});
    case Opcode::S_OR_B32:
        return result32(IR::U32{ir.BitwiseOr(GetSrc(s0), GetSrc(s1))});
    case Opcode::S_XOR_B32:
        return result32(IR::U32{ir.BitwiseXor(GetSrc(s0), GetSrc(s1))});
    case Opcode::S_AND_B64:
        return logic64(Logic64::And);
    case Opcode::S_ANDN2_B64:
        return logic64(Logic64::AndN2);
    case Opcode::S_NAND_B64:
        return logic64(Logic64::Nand);
    case Opcode::S_OR_B64:
        return logic64(Logic64::Or);
    case Opcode::S_ORN2_B64:
        return logic64(Logic64::OrN2);
    case Opcode::S_NOR_B64:
        return logic64(Logic64::Nor);
    case Opcode::S_XOR_B64:
        return logic64(Logic64::Xor);
    case Opcode::S_XNOR_B64:
        return logic64(Logic64::Xnor);
    case Opcode::S_LSHL_B32:
    case Opcode::S_LSHR_B32:
    case Opcode::S_ASHR_I32: {
        const IR::U32 base = GetSrc(s0);
        // The low five bits alone count, so a count of 33 shifts by 1.
        const IR::U32 count{ir.BitwiseAnd(GetSrc(s1), u32_imm(31))};
        const IR::U32 result{inst.opcode == Opcode::S_LSHL_B32 ? ir.ShiftLeftLogical(base, count)
                             : inst.opcode == Opcode::S_LSHR_B32
                                 ? ir.ShiftRightLogical(base, count)
                                 : ir.ShiftRightArithmetic(base, count)};
        return result32(result);
    }
    case Opcode::S_LSHL_B64:
        return shift64(false);
    case Opcode::S_ASHR_I64:
        return shift64(true);
    case Opcode::S_BFM_B32: {
        // Both fields are five bits, so width tops out at 31 and the 1 << width below stays inside
        // the word. Width 4 and offset 8 give (1 << 4) - 1 = 15, then 15 << 8 = 0xF00; width 0
        // gives an empty mask.
        const IR::U32 width{ir.BitwiseAnd(GetSrc(s0), u32_imm(31))};
        const IR::U32 offset{ir.BitwiseAnd(GetSrc(s1), u32_imm(31))};
        const IR::U32 mask{ir.ISub(ir.ShiftLeftLogical(u32_imm(1), width), u32_imm(1))};
        return SetDst(dst, IR::U32{ir.ShiftLeftLogical(mask, offset)});
    }
    case Opcode::S_MUL_I32:
        return SetDst(dst, IR::U32{ir.IMul(GetSrc(s0), GetSrc(s1))});
    case Opcode::S_BFE_U32:
    case Opcode::S_BFE_I32: {
        // The second operand packs the field position: offset in bits 0 to 4, width in bits 16 to
        // 22. 0x00100018 asks for offset 24 and width 16, and UMin cuts the width to 32 - 24 = 8.
        const IR::U32 field = GetSrc(s1);
        const IR::U32 offset{ir.BitwiseAnd(field, u32_imm(31))};
        // The 7-bit width may reach past bit 31: the field then ends there.
        const IR::U32 width = ir.UMin(ir.BitFieldExtract(field, u32_imm(16), u32_imm(7), false),
                                      IR::U32{ir.ISub(u32_imm(32), offset)});
        // The last argument asks for sign extension, so a 4-bit field 0b1000 reads as -8 with
        // S_BFE_I32 and as 8 with S_BFE_U32.
        return result32(
            ir.BitFieldExtract(GetSrc(s0), offset, width, inst.opcode == Opcode::S_BFE_I32));
    }
    case Opcode::S_ABSDIFF_I32:
        return result32(ir.IAbs(IR::U32{ir.ISub(GetSrc(s0), GetSrc(s1))}));

    // One source.
    case Opcode::S_MOV_B32:
        return SetDst(dst, GetSrc(s0));
    case Opcode::S_MOV_B64:
        return SetDst64(dst, GetSrc64(s0));
    case Opcode::S_NOT_B32:
        return result32(IR::U32{ir.BitwiseNot(GetSrc(s0))});
    case Opcode::S_NOT_B64: {
        const IR::U64 result{ir.BitwiseNot(GetSrc64(s0))};
        // Follows the same per-lane SCC rule as logic64: this invocation's bit of the inverted
        // mask.
        set_scc(ir.InverseBallot(result));
        return SetDst64(dst, result);
    }
    case Opcode::S_WQM_B64:
        return;
    case Opcode::S_BREV_B32:
        return SetDst(dst, ir.BitReverse(GetSrc(s0)));
    case Opcode::S_BCNT1_I32_B32:
        // result32 tests the count, so SCC ends up true when the source has at least one bit set.
        return result32(ir.BitCount(GetSrc(s0)));
    case Opcode::S_BCNT1_I32_B64:
        return result32(ir.BitCount(GetSrc64(s0)));
    case Opcode::S_FF1_I32_B32:
        return SetDst(dst, ir.FindILsb(GetSrc(s0)));
    case Opcode::S_FF1_I32_B64:
        return SetDst(dst, ir.BallotFindLsb(GetSrc64(s0)));
    case Opcode::S_FLBIT_I32_B32: {
        const IR::U32 value = GetSrc(s0);
        // FindUMsb numbers bits from the low end, so 31 minus it counts the leading zeros:
        // 0x00010000 has its top bit at 16 and gives 15. Zero has no top bit, so the Select below
        // gives 0xFFFFFFFF for it.
        const IR::U32 leading{ir.ISub(u32_imm(31), ir.FindUMsb(value))};
        return SetDst(dst, IR::U32{ir.Select(nonzero(value), leading, u32_imm(0xFFFFFFFF))});
    }
    case Opcode::S_FLBIT_I32_B64: {
        const IR::U64 value = GetSrc64(s0);
        // The same count over 64 bits: a value of 1 gives 63 - 0 = 63.
        const IR::U32 leading{ir.ISub(u32_imm(63), ir.FindUMsb(value))};
        return SetDst(dst, IR::U32{ir.Select(ir.INotEqual(value, ir.Imm64(u64{0})), leading,
                                             u32_imm(0xFFFFFFFF))});
    }
    case Opcode::S_BITSET0_B32:
    case Opcode::S_BITSET1_B32: {
        const IR::U32 index = ir.BitFieldExtract(GetSrc(s0), u32_imm(0), u32_imm(5), false);
        const IR::U32 bit = u32_imm(inst.opcode == Opcode::S_BITSET1_B32);
        // A single bit of dst changes, so the old value is read and merged: dst 0xF0 with index 0
        // and bit 1 becomes 0xF1.
        return SetDst(dst, IR::U32{ir.BitFieldInsert(GetSrc(dst), bit, index, u32_imm(1))});
    }
    case Opcode::S_BITSET0_B64:
    case Opcode::S_BITSET1_B64: {
        const IR::U32 index{ir.BitwiseAnd(GetSrc(s0), u32_imm(63))};
        const IR::U64 bit = ir.Imm64(u64{inst.opcode == Opcode::S_BITSET1_B64});
        return SetDst64(dst, IR::U64{ir.BitFieldInsert(GetSrc64(dst), bit, index, u32_imm(1))});
    }
    case Opcode::S_AND_SAVEEXEC_B64:
    case Opcode::S_ORN2_SAVEEXEC_B64: {
        // EXEC and the source are read before the destination is written.
        const IR::U64 mask = ir.Ballot(ir.GetExec());
        const IR::U64 source = GetSrc64(s0);
        SetDst64(dst, mask);
        // With EXEC 0b1100 and source 0b0110, the AND form leaves 0b0100, so lanes can only be
        // switched off. The ORN2 form can switch lanes on: within those four lanes, ~0b1100 |
        // 0b0110 is 0b0111.
        const IR::U64 next{inst.opcode == Opcode::S_AND_SAVEEXEC_B64
                               ? ir.BitwiseAnd(mask, source)
                               : ir.BitwiseOr(ir.BitwiseNot(mask), source)};
        // The new mask is turned back into this invocation's flag, and EXEC and SCC both receive
        // that one value.
        const IR::U1 lane = ir.InverseBallot(next);
        ir.SetExec(lane);
        return set_scc(lane);
    }
    case Opcode::S_ABS_I32:
        return result32(ir.IAbs(GetSrc(s0)));
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
