/*
 * Translates integer, logical and conversion opcodes of the IR into SPIR-V, one IR instruction per
 * call. Opcodes that map to a single core instruction come from a constant table indexed by
 * opcode; the remaining ones go through a switch that emits a longer sequence or calls a helper.
 * The helpers append code to the context and return the id of their result, which the emitter then
 * stores as the definition of the IR instruction. Choices that depend on run-time values are made
 * with OpSelect, so both candidates are computed and no new block is opened.
 */
#include <array>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Opcode;

// Expects a 64-bit value already bitcast to two 32-bit words. SPIR-V maps lower-numbered
// components to lower-order bits, so component 0 holds bits 0 to 31.
Id Low(EmitContext& ctx, Id words) {
    return ctx.OpCompositeExtract(ctx.U32[1], words, std::array{0u});
}
// Counterpart of Low for bits 32 to 63. A bit index found in this word needs 32 added to become an
// index into the 64-bit value.
Id High(EmitContext& ctx, Id words) {
    return ctx.OpCompositeExtract(ctx.U32[1], words, std::array{1u});
}

// Index of the highest set bit of a 64-bit value, built from two 32-bit searches. The high word
// wins whenever it has a set bit: 0x100000000 gives mh = 0 and so 32. With an empty high word the
// result is the low word's, which is already 0xFFFFFFFF when the whole value is zero.
Id FindUMsb64(EmitContext& ctx, Id value) {
    const Id words = ctx.OpBitcast(ctx.U32[2], value);
    const Id mh = ctx.OpGlslFindUMsb(ctx.U32[1], High(ctx, words));
    const Id ml = ctx.OpGlslFindUMsb(ctx.U32[1], Low(ctx, words));
    // FindUMsb returns -1 for a zero word, which is 0xFFFFFFFF in the unsigned type. The test has
    // to come before 32 is added, since -1 + 32 would pass for the valid index 31.
    const Id found_high = ctx.OpINotEqual(ctx.U1[1], mh, ctx.Constant(ctx.U32[1], 0xFFFFFFFF));
    return ctx.OpSelect(ctx.U32[1], found_high, ctx.OpIAdd(ctx.U32[1], mh, ctx.Constant(ctx.U32[1], 32)),
                        ml);
}

// Index of the lowest set bit of a 64-bit value. Here the low word has priority and the high word
// counts only when the low one is zero: 0x800000000 has lo = 0 and hi = 8, so the result is 3 + 32
// = 35. Zero gives 0xFFFFFFFF, as in FindUMsb64.
Id FindILsb64(EmitContext& ctx, Id value) {
    const Id words = ctx.OpBitcast(ctx.U32[2], value);
    const Id lo = Low(ctx, words);
    const Id hi = High(ctx, words);
    const Id none = ctx.Constant(ctx.U32[1], 0xFFFFFFFF);
    // Holds the answer for the case that the low word is empty. The words themselves are compared
    // with zero, so the 32 added to a failed search of the high word is never selected.
    const Id from_high = ctx.OpSelect(
        ctx.U32[1], ctx.OpINotEqual(ctx.U1[1], hi, ctx.const_u32_zero),
        ctx.OpIAdd(ctx.U32[1], ctx.OpGlslFindILsb(ctx.U32[1], hi), ctx.Constant(ctx.U32[1], 32)),
        none);
    // Selected last so that a set bit in the low word overrides whatever the high word gave.
    return ctx.OpSelect(ctx.U32[1], ctx.OpINotEqual(ctx.U1[1], lo, ctx.const_u32_zero),
                        ctx.OpGlslFindILsb(ctx.U32[1], lo), from_high);
}

// Carries the signedness along with the direction, because the operands have the unsigned type
// either way: 0xFFFFFFFF is the smaller of itself and 1 for SMin, but the larger for UMax.
enum class MinMax { SMin, UMin, SMax, UMax };

// Two-operand building block for the min/max opcodes, and for Tri and Med when the device lacks
// the three-operand instructions.
Id MinMaxOf(EmitContext& ctx, MinMax kind, Id a, Id b) {
    switch (kind) {
    case MinMax::SMin:
        return ctx.OpGlslSMin(ctx.U32[1], a, b);
    case MinMax::UMin:
        return ctx.OpGlslUMin(ctx.U32[1], a, b);
    case MinMax::SMax:
        return ctx.OpGlslSMax(ctx.U32[1], a, b);
    case MinMax::UMax:
        return ctx.OpGlslUMax(ctx.U32[1], a, b);
    }
    UNREACHABLE_MSG("min/max kind {}", static_cast<u32>(kind));
}

// Minimum or maximum of three values. With the AMD trinary extension it is one instruction;
// otherwise two nested two-operand ones, whose grouping does not matter because integer min and
// max are associative.
Id Tri(EmitContext& ctx, MinMax kind, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        switch (kind) {
        case MinMax::SMin:
            return ctx.OpAmdTrinarySMin3AMD(ctx.U32[1], a, b, c);
        case MinMax::UMin:
            return ctx.OpAmdTrinaryUMin3AMD(ctx.U32[1], a, b, c);
        case MinMax::SMax:
            return ctx.OpAmdTrinarySMax3AMD(ctx.U32[1], a, b, c);
        case MinMax::UMax:
            return ctx.OpAmdTrinaryUMax3AMD(ctx.U32[1], a, b, c);
        }
    }
    return MinMaxOf(ctx, kind, a, MinMaxOf(ctx, kind, b, c));
}

// Median of three values. Without the extension it is max(min(a, b), min(max(a, b), c)), which
// limits c to the range spanned by a and b. For a = 5, b = 1, c = 3: h = 5, u = 3, l = 1, result
// 3. With c = 9, u becomes 5 and so does the result; with c = 0, u is 0 and l = 1 wins.
Id Med(EmitContext& ctx, bool is_signed, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return is_signed ? ctx.OpAmdTrinarySMid3AMD(ctx.U32[1], a, b, c)
                         : ctx.OpAmdTrinaryUMid3AMD(ctx.U32[1], a, b, c);
    }
    const MinMax min = is_signed ? MinMax::SMin : MinMax::UMin;
    const MinMax max = is_signed ? MinMax::SMax : MinMax::UMax;
    const Id h = MinMaxOf(ctx, max, a, b);
    const Id u = MinMaxOf(ctx, min, h, c);
    const Id l = MinMaxOf(ctx, min, a, b);
    return MinMaxOf(ctx, max, l, u);
}

/// Float to 32-bit integer as the GPU converts: out-of-range values saturate and NaN gives 0
/// (the plain SPIR-V conversion leaves both undefined).
Id SaturatingFloatToInt(EmitContext& ctx, Id value, bool source_f64, bool is_signed) {
    // Comparisons, clamp and constants must all have the type of the source value, so the type is
    // chosen once here and used by the constant lambda as well.
    const Id type = source_f64 ? ctx.F64[1] : ctx.F32[1];
    const auto constant = [&](double v) {
        return source_f64 ? ctx.ConstantF64(type, v) : ctx.ConstantF32(type, static_cast<float>(v));
    };
    // The largest value of the source type that still converts exactly below the limit.
    const double lowest = is_signed ? -2147483648.0 : 0.0;
    // The first value above the integer range, a power of two and therefore exact in both float
    // types. The integer maximum itself has no F32 form: below 2^31 F32 values are 128 apart, so
    // the next lower one is 2147483520, and below 2^32 they are 256 apart, which gives 4294967040.
    const double limit = is_signed ? 2147483648.0 : 4294967296.0;
    const double highest_exact =
        source_f64 ? (is_signed ? 2147483647.0 : 4294967295.0)
                   : (is_signed ? 2147483520.0 : 4294967040.0);
    // Brings the operand into the range where the conversion is defined. The conversion is
    // executed even when a later select discards its result, so it must not see an out-of-range
    // number.
    const Id clamped = ctx.OpGlslFClamp(type, value, constant(lowest), constant(highest_exact));
    const Id converted = is_signed ? ctx.OpConvertFToS(ctx.U32[1], clamped)
                                   : ctx.OpConvertFToU(ctx.U32[1], clamped);
    const Id top = ctx.Constant(ctx.U32[1], is_signed ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    // Compares the original value, as the clamped one can no longer reach the limit. An F32 input
    // of 3e9 to signed is clamped to 2147483520, and this select replaces that by 0x7FFFFFFF.
    const Id saturated = ctx.OpSelect(
        ctx.U32[1], ctx.OpFOrdGreaterThanEqual(ctx.U1[1], value, constant(limit)), top, converted);
    const Id bottom = ctx.Constant(ctx.U32[1], is_signed ? 0x80000000u : 0u);
    // The low end is exact in both types, so the same constant serves as clamp bound and as
    // threshold. For unsigned targets negative inputs end up as 0.
    const Id low_saturated = ctx.OpSelect(
        ctx.U32[1], ctx.OpFOrdLessThanEqual(ctx.U1[1], value, constant(lowest)), bottom,
        saturated);
    // Must be the outermost select. Ordered comparisons are false for NaN, so neither saturation
    // above catches it, and FClamp does not define which value a NaN turns into.
    return ctx.OpSelect(ctx.U32[1], ctx.OpIsNan(ctx.U1[1], value), ctx.const_u32_zero,
                        low_saturated);
}

/// The opcodes that are one core instruction over their operands, in order.
enum class Result { Width, U32, U1, U64 };
// One row of the table: the instruction and the rule for its result type. The operands need no
// description, since the IR arguments are passed on unchanged.
struct SimpleOp {
    Opcode op;
    spv::Op instruction;
    Result result; ///< Width: U32 or U64 as the opcode's own width
};
// Row order is free, as rows are found through their opcode. A 64-bit opcode marked Width must
// also be listed in the wide switch of EmitIntegerInst, or its result would be typed U32.
// Comparisons are marked U1 whatever their operand width and need no such entry. Exclusive or on
// booleans uses OpLogicalNotEqual, because the bitwise instructions do not accept the boolean
// type.
constexpr SimpleOp SIMPLE_OPS[] = {
    {Opcode::IAdd32, spv::Op::OpIAdd, Result::Width},
    {Opcode::IAdd64, spv::Op::OpIAdd, Result::Width},
    {Opcode::ISub32, spv::Op::OpISub, Result::Width},
    {Opcode::ISub64, spv::Op::OpISub, Result::Width},
    {Opcode::IMul32, spv::Op::OpIMul, Result::Width},
    {Opcode::IMul64, spv::Op::OpIMul, Result::Width},
    {Opcode::SDiv32, spv::Op::OpSDiv, Result::U32},
    {Opcode::UDiv32, spv::Op::OpUDiv, Result::U32},
    {Opcode::UMod32, spv::Op::OpUMod, Result::U32},
    {Opcode::INeg32, spv::Op::OpSNegate, Result::Width},
    {Opcode::INeg64, spv::Op::OpSNegate, Result::Width},
    {Opcode::ShiftLeftLogical32, spv::Op::OpShiftLeftLogical, Result::Width},
    {Opcode::ShiftLeftLogical64, spv::Op::OpShiftLeftLogical, Result::Width},
    {Opcode::ShiftRightLogical32, spv::Op::OpShiftRightLogical, Result::Width},
    {Opcode::ShiftRightLogical64, spv::Op::OpShiftRightLogical, Result::Width},
    {Opcode::ShiftRightArithmetic32, spv::Op::OpShiftRightArithmetic, Result::Width},
    {Opcode::ShiftRightArithmetic64, spv::Op::OpShiftRightArithmetic, Result::Width},
    {Opcode::BitwiseAnd32, spv::Op::OpBitwiseAnd, Result::Width},
    {Opcode::BitwiseAnd64, spv::Op::OpBitwiseAnd, Result::Width},
    {Opcode::BitwiseOr32, spv::Op::OpBitwiseOr, Result::Width},
    {Opcode::BitwiseOr64, spv::Op::OpBitwiseOr, Result::Width},
    {Opcode::BitwiseXor32, spv::Op::OpBitwiseXor, Result::Width},
    {Opcode::BitwiseXor64, spv::Op::OpBitwiseXor, Result::Width},
    {Opcode::BitFieldInsert32, spv::Op::OpBitFieldInsert, Result::Width},
    {Opcode::BitFieldSExtract, spv::Op::OpBitFieldSExtract, Result::U32},
    {Opcode::BitFieldUExtract, spv::Op::OpBitFieldUExtract, Result::U32},
    {Opcode::BitReverse32, spv::Op::OpBitReverse, Result::U32},
    {Opcode::BitCount32, spv::Op::OpBitCount, Result::U32},
    {Opcode::BitwiseNot32, spv::Op::OpNot, Result::Width},
    {Opcode::BitwiseNot64, spv::Op::OpNot, Result::Width},
    {Opcode::SLessThan32, spv::Op::OpSLessThan, Result::U1},
    {Opcode::SLessThan64, spv::Op::OpSLessThan, Result::U1},
    {Opcode::ULessThan32, spv::Op::OpULessThan, Result::U1},
    {Opcode::ULessThan64, spv::Op::OpULessThan, Result::U1},
    {Opcode::IEqual32, spv::Op::OpIEqual, Result::U1},
    {Opcode::IEqual64, spv::Op::OpIEqual, Result::U1},
    {Opcode::SLessThanEqual32, spv::Op::OpSLessThanEqual, Result::U1},
    {Opcode::SLessThanEqual64, spv::Op::OpSLessThanEqual, Result::U1},
    {Opcode::ULessThanEqual32, spv::Op::OpULessThanEqual, Result::U1},
    {Opcode::ULessThanEqual64, spv::Op::OpULessThanEqual, Result::U1},
    {Opcode::SGreaterThan32, spv::Op::OpSGreaterThan, Result::U1},
    {Opcode::SGreaterThan64, spv::Op::OpSGreaterThan, Result::U1},
    {Opcode::UGreaterThan32, spv::Op::OpUGreaterThan, Result::U1},
    {Opcode::UGreaterThan64, spv::Op::OpUGreaterThan, Result::U1},
    {Opcode::INotEqual32, spv::Op::OpINotEqual, Result::U1},
    {Opcode::INotEqual64, spv::Op::OpINotEqual, Result::U1},
    {Opcode::SGreaterThanEqual32, spv::Op::OpSGreaterThanEqual, Result::U1},
    {Opcode::SGreaterThanEqual64, spv::Op::OpSGreaterThanEqual, Result::U1},
    {Opcode::UGreaterThanEqual32, spv::Op::OpUGreaterThanEqual, Result::U1},
    {Opcode::UGreaterThanEqual64, spv::Op::OpUGreaterThanEqual, Result::U1},
    {Opcode::LogicalOr, spv::Op::OpLogicalOr, Result::U1},
    {Opcode::LogicalAnd, spv::Op::OpLogicalAnd, Result::U1},
    {Opcode::LogicalXor, spv::Op::OpLogicalNotEqual, Result::U1},
    {Opcode::LogicalNot, spv::Op::OpLogicalNot, Result::U1},
    {Opcode::ConvertU32U16, spv::Op::OpUConvert, Result::U32},
    {Opcode::ConvertU32U8, spv::Op::OpUConvert, Result::U32},
    {Opcode::ConvertU64U32, spv::Op::OpUConvert, Result::U64},
    {Opcode::ConvertS32S8, spv::Op::OpSConvert, Result::U32},
    {Opcode::ConvertS32S16, spv::Op::OpSConvert, Result::U32},
};

/// SIMPLE_OPS indexed by opcode (a null instruction for the others).
constexpr auto SIMPLE_BY_OPCODE = [] {
    // Value initialisation leaves the instruction of unlisted opcodes at zero, which is OpNop.
    // FindSimple relies on that to recognise an empty entry.
    std::array<SimpleOp, IR::NumOpcodes> table{};
    for (const SimpleOp& row : SIMPLE_OPS) {
        // Evaluated at compile time, so an opcode outside the array would stop the build instead
        // of writing past its end. If an opcode were listed twice, the later row would win.
        table[static_cast<std::size_t>(row.op)] = row;
    }
    return table;
}();

// Null means that the opcode has no single-instruction form and the caller must go on to its
// switch. Otherwise the pointer refers to the constant table and stays valid for the whole
// program.
const SimpleOp* FindSimple(Opcode op) {
    const auto index = static_cast<std::size_t>(op);
    if (index >= SIMPLE_BY_OPCODE.size() || SIMPLE_BY_OPCODE[index].instruction == spv::Op::OpNop) {
        return nullptr;
    }
    return &SIMPLE_BY_OPCODE[index];
}

} // namespace

// Tries the table first, then the switch. The two paths set the definition separately: the table
// path returns at once, while the switch cases leave their result in id for the common end. An
// opcode known to neither returns false with nothing emitted and no definition set.
bool EmitIntegerInst(EmitContext& ctx, IR::Inst* inst) {
    const auto arg = [&](u32 i) { return ctx.Def(inst->Arg(i)); };
    // From here on the name u32 is this type id and hides the integer type, which is why the code
    // below writes ::u32 for the latter.
    const Id u32 = ctx.U32[1];
    const Id u64 = ctx.U64;
    const Id u1 = ctx.U1[1];
    const bool wide = [&] {
        switch (inst->GetOpcode()) {
        case Opcode::IAdd64:
        case Opcode::ISub64:
        case Opcode::IMul64:
        case Opcode::INeg64:
        case Opcode::ShiftLeftLogical64:
        case Opcode::ShiftRightLogical64:
        case Opcode::ShiftRightArithmetic64:
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitFieldInsert64:
        case Opcode::BitwiseNot64:
            return true;
        default:
            return false;
        }
    }();
    const Id t = wide ? u64 : u32;
    if (const SimpleOp* simple = FindSimple(inst->GetOpcode())) {
        // Room for four operands, the most that a listed instruction takes: BitFieldInsert32 has
        // base, insert, offset and count. A new row with more arguments needs a larger array, as
        // the loop does not check the bound.
        std::array<::u32, 4> operands{};
        const ::u32 count = inst->NumArgs();
        for (::u32 i = 0; i < count; ++i) {
            operands[i] = arg(i).value;
        }
        // The rule Width takes the type chosen from the opcode above; the other three name a fixed
        // type that is independent of the operands.
        const Id type = simple->result == Result::Width ? t
                        : simple->result == Result::U32 ? u32
                        : simple->result == Result::U1  ? u1
                                                        : u64;
        inst->SetDefinition(
            ctx.Emit(simple->instruction, type, std::span(operands.data(), count), true).value);
        return true;
    }
    Id id{};
    switch (inst->GetOpcode()) {
    // The extended multiplication returns a pair with the low word in member 0 and the high word
    // in member 1. Signed operands matter for the high word: -1 times 1 gives 0xFFFFFFFF here, but
    // 0 if multiplied as unsigned.
    case Opcode::SMulHi: {
        const Id sa = ctx.OpBitcast(ctx.S32[1], arg(0));
        const Id sb = ctx.OpBitcast(ctx.S32[1], arg(1));
        const Id p = ctx.OpSMulExtended(ctx.full_result_i32x2, sa, sb);
        id = ctx.OpBitcast(u32, ctx.OpCompositeExtract(ctx.S32[1], p, std::array{1u}));
        break;
    }
    case Opcode::UMulHi:
        id = ctx.OpCompositeExtract(
            u32, ctx.OpUMulExtended(ctx.full_result_u32x2, arg(0), arg(1)), std::array{1u});
        break;
    case Opcode::SMod32: {
        // The remainder takes the divisor's sign. Written out from the truncating remainder
        // on signed operands: OpSMod on the unsigned 32-bit type is not read as signed by
        // every driver.
        const Id s32 = ctx.S32[1];
        const Id a = ctx.OpBitcast(s32, arg(0));
        const Id b = ctx.OpBitcast(s32, arg(1));
        const Id rem = ctx.OpSRem(s32, a, b);
        const Id zero = ctx.Constant(s32, 0);
        // The top bit of the exclusive or is set exactly when remainder and divisor have different
        // signs. For -7 and 3 the truncating remainder is -1, so 3 is added and the result is 2.
        const Id signs_differ = ctx.OpSLessThan(ctx.U1[1], ctx.OpBitwiseXor(s32, rem, b), zero);
        // A zero remainder must stay as it is. For 6 and -3, rem is 0 and the sign test alone
        // would be true, which would turn the result into -3.
        const Id adjust = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpINotEqual(ctx.U1[1], rem, zero),
                                           signs_differ);
        id = ctx.OpBitcast(u32, ctx.OpSelect(s32, adjust, ctx.OpIAdd(s32, rem, b), rem));
        break;
    }
    case Opcode::IAbs32:
        id = ctx.OpGlslSAbs(u32, arg(0));
        break;
    case Opcode::BitFieldInsert64: {
        // The bit-field instructions are 32-bit only on the device: masks instead.
        const Id count = arg(3);
        const Id offset = arg(2);
        const Id all = ctx.Constant64(u64, ~::u64{0});
        // A shift by the full width is undefined in SPIR-V, so a count of 64 or more selects the
        // all-ones constant. Smaller counts use (1 << count) - 1: 4 gives 0xF, and 0 gives an
        // empty mask that leaves the base unchanged.
        const Id ones = ctx.OpSelect(
            u64, ctx.OpUGreaterThanEqual(ctx.U1[1], count, ctx.Constant(u32, 64)), all,
            ctx.OpISub(u64, ctx.OpShiftLeftLogical(u64, ctx.const_u64_one, count),
                       ctx.const_u64_one));
        const Id mask = ctx.OpShiftLeftLogical(u64, ones, offset);
        const Id kept = ctx.OpBitwiseAnd(u64, arg(0), ctx.OpNot(u64, mask));
        // Masking after the shift drops the bits of the insert value above count. With offset 8
        // and count 4 the mask is 0xF00, so an insert value of 0x1A contributes 0xA00.
        const Id inserted = ctx.OpBitwiseAnd(u64, ctx.OpShiftLeftLogical(u64, arg(1), offset), mask);
        id = ctx.OpBitwiseOr(u64, kept, inserted);
        break;
    }
    // Counts each 32-bit word on its own and adds the two, so the result is a U32 from 0 to 64.
    case Opcode::BitCount64: {
        const Id words = ctx.OpBitcast(ctx.U32[2], arg(0));
        id = ctx.OpIAdd(u32, ctx.OpBitCount(u32, Low(ctx, words)),
                        ctx.OpBitCount(u32, High(ctx, words)));
        break;
    }
    // Listed separately so that it is reported as an error here and not handed on as an opcode of
    // another family.
    case Opcode::MaskedBitCount32:
        UNREACHABLE_MSG("Unreachable instruction");
    case Opcode::FindSMsb32:
        id = ctx.OpGlslFindSMsb(u32, arg(0));
        break;
    case Opcode::FindUMsb32:
        id = ctx.OpGlslFindUMsb(u32, arg(0));
        break;
    case Opcode::FindUMsb64:
        id = FindUMsb64(ctx, arg(0));
        break;
    case Opcode::FindILsb32:
        id = ctx.OpGlslFindILsb(u32, arg(0));
        break;
    case Opcode::FindILsb64:
        id = FindILsb64(ctx, arg(0));
        break;
    case Opcode::SMin32:
        id = MinMaxOf(ctx, MinMax::SMin, arg(0), arg(1));
        break;
    case Opcode::UMin32:
        id = MinMaxOf(ctx, MinMax::UMin, arg(0), arg(1));
        break;
    case Opcode::SMax32:
        id = MinMaxOf(ctx, MinMax::SMax, arg(0), arg(1));
        break;
    case Opcode::UMax32:
        id = MinMaxOf(ctx, MinMax::UMax, arg(0), arg(1));
        break;
    case Opcode::SMinTri32:
        id = Tri(ctx, MinMax::SMin, arg(0), arg(1), arg(2));
        break;
    case Opcode::UMinTri32:
        id = Tri(ctx, MinMax::UMin, arg(0), arg(1), arg(2));
        break;
    case Opcode::SMaxTri32:
        id = Tri(ctx, MinMax::SMax, arg(0), arg(1), arg(2));
        break;
    case Opcode::UMaxTri32:
        id = Tri(ctx, MinMax::UMax, arg(0), arg(1), arg(2));
        break;
    case Opcode::SMedTri32:
        id = Med(ctx, true, arg(0), arg(1), arg(2));
        break;
    case Opcode::UMedTri32:
        id = Med(ctx, false, arg(0), arg(1), arg(2));
        break;
    case Opcode::SClamp32:
        id = ctx.OpGlslSClamp(u32, arg(0), arg(1), arg(2));
        break;
    case Opcode::UClamp32:
        id = ctx.OpGlslUClamp(u32, arg(0), arg(1), arg(2));
        break;
    // The two flags are source_f64 and is_signed, in that order.
    case Opcode::ConvertS32F32:
        id = SaturatingFloatToInt(ctx, arg(0), false, true);
        break;
    case Opcode::ConvertS32F64:
        id = SaturatingFloatToInt(ctx, arg(0), true, true);
        break;
    case Opcode::ConvertU32F32:
        id = SaturatingFloatToInt(ctx, arg(0), false, false);
        break;
    case Opcode::ConvertF16F32:
        id = ctx.OpFConvert(ctx.TypeId(IR::Type::F16), arg(0));
        break;
    // One case serves both sources, because OpFConvert reads the source width from the operand's
    // own type and only the result type is given.
    case Opcode::ConvertF32F16:
    case Opcode::ConvertF32F64:
        id = ctx.OpFConvert(ctx.F32[1], arg(0));
        break;
    case Opcode::ConvertF64F32:
        id = ctx.OpFConvert(ctx.TypeId(IR::Type::F64), arg(0));
        break;
    case Opcode::ConvertF32S32:
        id = ctx.OpConvertSToF(ctx.F32[1], arg(0));
        break;
    case Opcode::ConvertF32U32:
        id = ctx.OpConvertUToF(ctx.F32[1], arg(0));
        break;
    case Opcode::ConvertF64S32:
        id = ctx.OpConvertSToF(ctx.TypeId(IR::Type::F64), arg(0));
        break;
    case Opcode::ConvertF64U32:
        id = ctx.OpConvertUToF(ctx.TypeId(IR::Type::F64), arg(0));
        break;
    // Zero-extended to 32 bits before the conversion. The value is unchanged by that, and the
    // whole range up to 65535 is exact in F32.
    case Opcode::ConvertF32U16:
        id = ctx.OpConvertUToF(ctx.F32[1], ctx.OpUConvert(u32, arg(0)));
        break;
    // Narrowing keeps the low bits and does not saturate: 0x12345 becomes 0x2345.
    case Opcode::ConvertU16U32:
        id = ctx.OpUConvert(ctx.U16, arg(0));
        break;
    case Opcode::ConvertU8U32:
        id = ctx.OpUConvert(ctx.U8, arg(0));
        break;
    default:
        return false;
    }
    inst->SetDefinition(id.value);
    return true;
}

} // namespace Shader::Backend::SPIRV
