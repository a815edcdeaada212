/*
 * Translates floating-point IR instructions into SPIR-V. EmitFloatInst is the entry point: it
 * first looks the opcode up in a table of operations that map to a single instruction, and falls
 * back to a switch for those that need constants, several instructions or a choice by device
 * profile. Either way the id of the result is stored on the IR instruction as its definition. An
 * opcode handled by neither path makes it return false.
 */
#include <array>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Opcode;

// Tells which instruction set a row's number belongs to and whether the result is boolean. OpIsNan
// and OpIsInf count as Compare although they take one operand, because their result is boolean
// too.
enum class Form {
    Core,    ///< one core instruction over the operands
    Glsl,    ///< one GLSL.std.450 instruction over the operands
    Compare, ///< a core comparison with a boolean result
};

// One table row: everything needed to emit an opcode that becomes a single instruction. The
// instruction number means nothing without the form, since core and GLSL numbers overlap.
struct FloatOp {
    Opcode op;
    Form form;
    u32 instruction; ///< spv::Op or the GLSL.std.450 number
    // Selects the 64-bit float result type; Compare rows yield a boolean whatever the width.
    bool wide;
    // Forbids fusing this result with a neighbouring operation, such as a multiply with the add
    // after it, which would change the rounding.
    bool no_contraction;
};

// Turns a core opcode into the plain number a row stores; EmitFloatInst casts it back before
// emitting.
constexpr u32 Core(spv::Op op) {
    return static_cast<u32>(op);
}

// GLSL.std.450 instruction numbers.
constexpr u32 RoundEven = 2, Trunc = 3, FAbs = 4, Floor = 8, Ceil = 9, Fract = 10, Pow = 26,
              Exp2 = 29, Log2 = 30, Sqrt = 31, InverseSqrt = 32, FMin = 37, FMax = 40,
              FClamp = 43, Fma = 50, Ldexp = 53;

// Order does not matter here, as the rows are re-indexed by opcode below. An opcode belongs here
// only if its IR arguments can be passed on unchanged and in order. For example, FPAdd64 becomes
// one OpFAdd with a 64-bit result and NoContraction.
constexpr FloatOp FLOAT_OPS[] = {
    {Opcode::FPAbs32, Form::Glsl, FAbs, false, false},
    {Opcode::FPAbs64, Form::Glsl, FAbs, true, false},
    {Opcode::FPAdd32, Form::Core, Core(spv::Op::OpFAdd), false, true},
    {Opcode::FPAdd64, Form::Core, Core(spv::Op::OpFAdd), true, true},
    {Opcode::FPSub32, Form::Core, Core(spv::Op::OpFSub), false, true},
    {Opcode::FPFma32, Form::Glsl, Fma, false, true},
    {Opcode::FPFma64, Form::Glsl, Fma, true, true},
    {Opcode::FPMax32, Form::Glsl, FMax, false, false},
    {Opcode::FPMax64, Form::Glsl, FMax, true, false},
    {Opcode::FPMin32, Form::Glsl, FMin, false, false},
    {Opcode::FPMin64, Form::Glsl, FMin, true, false},
    {Opcode::FPMul32, Form::Core, Core(spv::Op::OpFMul), false, true},
    {Opcode::FPMul64, Form::Core, Core(spv::Op::OpFMul), true, true},
    {Opcode::FPDiv32, Form::Core, Core(spv::Op::OpFDiv), false, true},
    {Opcode::FPDiv64, Form::Core, Core(spv::Op::OpFDiv), true, true},
    {Opcode::FPNeg32, Form::Core, Core(spv::Op::OpFNegate), false, false},
    {Opcode::FPNeg64, Form::Core, Core(spv::Op::OpFNegate), true, false},
    {Opcode::FPRecipSqrt32, Form::Glsl, InverseSqrt, false, false},
    {Opcode::FPRecipSqrt64, Form::Glsl, InverseSqrt, true, false},
    {Opcode::FPSqrt, Form::Glsl, Sqrt, false, false},
    {Opcode::FPExp2, Form::Glsl, Exp2, false, false},
    {Opcode::FPPow, Form::Glsl, Pow, false, false},
    {Opcode::FPLdexp, Form::Glsl, Ldexp, false, false},
    {Opcode::FPLog2, Form::Glsl, Log2, false, false},
    {Opcode::FPClamp32, Form::Glsl, FClamp, false, false},
    {Opcode::FPClamp64, Form::Glsl, FClamp, true, false},
    {Opcode::FPRoundEven32, Form::Glsl, RoundEven, false, false},
    {Opcode::FPRoundEven64, Form::Glsl, RoundEven, true, false},
    {Opcode::FPFloor32, Form::Glsl, Floor, false, false},
    {Opcode::FPFloor64, Form::Glsl, Floor, true, false},
    {Opcode::FPCeil32, Form::Glsl, Ceil, false, false},
    {Opcode::FPCeil64, Form::Glsl, Ceil, true, false},
    {Opcode::FPTrunc32, Form::Glsl, Trunc, false, false},
    {Opcode::FPTrunc64, Form::Glsl, Trunc, true, false},
    {Opcode::FPFract32, Form::Glsl, Fract, false, false},
    {Opcode::FPFract64, Form::Glsl, Fract, true, false},
    {Opcode::FPOrdEqual32, Form::Compare, Core(spv::Op::OpFOrdEqual), false, false},
    {Opcode::FPOrdEqual64, Form::Compare, Core(spv::Op::OpFOrdEqual), true, false},
    {Opcode::FPUnordEqual32, Form::Compare, Core(spv::Op::OpFUnordEqual), false, false},
    {Opcode::FPUnordEqual64, Form::Compare, Core(spv::Op::OpFUnordEqual), true, false},
    {Opcode::FPOrdNotEqual32, Form::Compare, Core(spv::Op::OpFOrdNotEqual), false, false},
    {Opcode::FPOrdNotEqual64, Form::Compare, Core(spv::Op::OpFOrdNotEqual), true, false},
    {Opcode::FPUnordNotEqual32, Form::Compare, Core(spv::Op::OpFUnordNotEqual), false, false},
    {Opcode::FPUnordNotEqual64, Form::Compare, Core(spv::Op::OpFUnordNotEqual), true, false},
    {Opcode::FPOrdLessThan32, Form::Compare, Core(spv::Op::OpFOrdLessThan), false, false},
    {Opcode::FPOrdLessThan64, Form::Compare, Core(spv::Op::OpFOrdLessThan), true, false},
    {Opcode::FPUnordLessThan32, Form::Compare, Core(spv::Op::OpFUnordLessThan), false, false},
    {Opcode::FPUnordLessThan64, Form::Compare, Core(spv::Op::OpFUnordLessThan), true, false},
    {Opcode::FPOrdGreaterThan32, Form::Compare, Core(spv::Op::OpFOrdGreaterThan), false, false},
    {Opcode::FPOrdGreaterThan64, Form::Compare, Core(spv::Op::OpFOrdGreaterThan), true, false},
    {Opcode::FPUnordGreaterThan32, Form::Compare, Core(spv::Op::OpFUnordGreaterThan), false,
     false},
    {Opcode::FPUnordGreaterThan64, Form::Compare, Core(spv::Op::OpFUnordGreaterThan), true,
     false},
    {Opcode::FPOrdLessThanEqual32, Form::Compare, Core(spv::Op::OpFOrdLessThanEqual), false,
     false},
    {Opcode::FPOrdLessThanEqual64, Form::Compare, Core(spv::Op::OpFOrdLessThanEqual), true,
     false},
    {Opcode::FPUnordLessThanEqual32, Form::Compare, Core(spv::Op::OpFUnordLessThanEqual), false,
     false},
    {Opcode::FPUnordLessThanEqual64, Form::Compare, Core(spv::Op::OpFUnordLessThanEqual), true,
     false},
    {Opcode::FPOrdGreaterThanEqual32, Form::Compare, Core(spv::Op::OpFOrdGreaterThanEqual), false,
     false},
    {Opcode::FPOrdGreaterThanEqual64, Form::Compare, Core(spv::Op::OpFOrdGreaterThanEqual), true,
     false},
    {Opcode::FPUnordGreaterThanEqual32, Form::Compare, Core(spv::Op::OpFUnordGreaterThanEqual),
     false, false},
    {Opcode::FPUnordGreaterThanEqual64, Form::Compare, Core(spv::Op::OpFUnordGreaterThanEqual),
     true, false},
    {Opcode::FPIsNan32, Form::Compare, Core(spv::Op::OpIsNan), false, false},
    {Opcode::FPIsNan64, Form::Compare, Core(spv::Op::OpIsNan), true, false},
    {Opcode::FPIsInf32, Form::Compare, Core(spv::Op::OpIsInf), false, false},
    {Opcode::FPIsInf64, Form::Compare, Core(spv::Op::OpIsInf), true, false},
};

// Spreads the rows over an array indexed by opcode at compile time, so a lookup is one access
// instead of a search. Slots without a row stay zeroed, and if two rows named the same opcode the
// later one would win.
constexpr auto FLOAT_BY_OPCODE = [] {
    std::array<FloatOp, IR::NumOpcodes> table{};
    for (const FloatOp& row : FLOAT_OPS) {
        table[static_cast<std::size_t>(row.op)] = row;
    }
    return table;
}();

// Returns the row for an opcode, or null if it has none. Instruction 0 marks an empty slot, which
// works because no row uses that number. The pointer refers to the constant table and stays valid
// for the whole run.
const FloatOp* FindFloat(Opcode op) {
    const auto index = static_cast<std::size_t>(op);
    if (index >= FLOAT_BY_OPCODE.size() || FLOAT_BY_OPCODE[index].instruction == 0) {
        return nullptr;
    }
    return &FLOAT_BY_OPCODE[index];
}

enum class Tri { Min, Max, Med };

// Emits the minimum, maximum or median of three 32-bit floats, with one AMD instruction if the
// profile supports it and otherwise with two-operand GLSL minimums and maximums.
Id Trinary(EmitContext& ctx, Tri kind, Id a, Id b, Id c) {
    const Id f32 = ctx.F32[1];
    if (ctx.profile.supports_trinary_minmax) {
        switch (kind) {
        case Tri::Min:
            return ctx.OpAmdTrinaryFMin3AMD(f32, a, b, c);
        case Tri::Max:
            return ctx.OpAmdTrinaryFMax3AMD(f32, a, b, c);
        case Tri::Med:
            return ctx.OpAmdTrinaryFMid3AMD(f32, a, b, c);
        }
    }
    switch (kind) {
    case Tri::Min:
        return ctx.OpGlslFMin(f32, a, ctx.OpGlslFMin(f32, b, c));
    case Tri::Max:
        return ctx.OpGlslFMax(f32, a, ctx.OpGlslFMax(f32, b, c));
    // The median is max(min(a, b), min(max(a, b), c)). With a = 5, b = 1, c = 3: h = 5, u = 3, l =
    // 1, giving 3. With c = 9, u becomes 5 and the result is 5; with c = 0, u is 0 and l lifts the
    // result to 1.
    case Tri::Med: {
        const Id h = ctx.OpGlslFMax(f32, a, b);
        const Id u = ctx.OpGlslFMin(f32, h, c);
        const Id l = ctx.OpGlslFMin(f32, a, b);
        return ctx.OpGlslFMax(f32, l, u);
    }
    }
    // Both switches return for every Tri value, so only a value outside the enum gets here.
    UNREACHABLE_MSG("Trinary kind {}", static_cast<u32>(kind));
}

// The constant must have the same width as the operand it is combined with, hence the flag here
// and in Zero.
Id One(EmitContext& ctx, bool wide) {
    return wide ? ctx.ConstantF64(ctx.F64[1], 1.0) : ctx.ConstantF32(ctx.F32[1], 1.0f);
}
Id Zero(EmitContext& ctx, bool wide) {
    return wide ? ctx.ConstantF64(ctx.F64[1], 0.0) : ctx.const_f32_zero;
}

} // namespace

// Returns true once the instruction is emitted and its definition set. On false nothing has been
// emitted and the instruction is left as it was.
bool EmitFloatInst(EmitContext& ctx, IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    // Resolves an operand only when called, so opcodes that are not handled here never have theirs
    // looked up.
    const auto arg = [&](u32 i) { return ctx.Def(inst->Arg(i)); };
    if (const FloatOp* row = FindFloat(op)) {
        // The form is tested before the width, so a 64-bit comparison still gets the boolean type.
        const Id type = row->form == Form::Compare ? ctx.U1[1]
                        : row->wide                ? ctx.TypeId(IR::Type::F64)
                                                   : ctx.F32[1];
        // Three slots cover the widest rows, the fused multiply-add and the clamp; a row whose
        // opcode takes more arguments would need a larger array.
        std::array<u32, 3> operands{};
        const u32 count = inst->NumArgs();
        for (u32 i = 0; i < count; ++i) {
            operands[i] = arg(i).value;
        }
        const std::span<const u32> words(operands.data(), count);
        // The form decides how the number is read: 31 is the square root in the GLSL set but an
        // unrelated instruction in the core set.
        const Id id = row->form == Form::Glsl
                          ? ctx.ExtInst(type, Shader::Spirv::ExtSet::Glsl, row->instruction, words)
                          : ctx.Emit(static_cast<spv::Op>(row->instruction), type, words, true);
        if (row->no_contraction) {
            ctx.Decorate(id, spv::Decoration::NoContraction);
        }
        inst->SetDefinition(id.value);
        return true;
    }
    // From here on are the opcodes without a row; each case that breaks must have set id for the
    // shared ending.
    Id id{};
    switch (op) {
    case Opcode::FPMinTri32:
        id = Trinary(ctx, Tri::Min, arg(0), arg(1), arg(2));
        break;
    case Opcode::FPMaxTri32:
        id = Trinary(ctx, Tri::Max, arg(0), arg(1), arg(2));
        break;
    case Opcode::FPMedTri32:
        id = Trinary(ctx, Tri::Med, arg(0), arg(1), arg(2));
        break;
    // The reciprocal is a division of one by the operand, so 4 gives 0.25.
    case Opcode::FPRecip32:
    case Opcode::FPRecip64: {
        const bool wide = op == Opcode::FPRecip64;
        id = ctx.OpFDiv(wide ? ctx.TypeId(IR::Type::F64) : ctx.F32[1], One(ctx, wide), arg(0));
        break;
    }
    // The GLSL sine takes radians while the operand counts whole turns, hence the scaling: 0.25
    // becomes a quarter circle and gives 1.
    case Opcode::FPSin:
        id = ctx.OpGlslSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.const_two_pi, arg(0)));
        break;
    // Scaled like the sine: an operand of 0.5 is half a circle and gives -1.
    case Opcode::FPCos:
        id = ctx.OpGlslCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.const_two_pi, arg(0)));
        break;
    // Clamps to the range 0 to 1: -0.5 gives 0 and 1.5 gives 1.
    case Opcode::FPSaturate32:
    case Opcode::FPSaturate64: {
        const bool wide = op == Opcode::FPSaturate64;
        id = ctx.OpGlslFClamp(wide ? ctx.TypeId(IR::Type::F64) : ctx.F32[1], arg(0),
                              Zero(ctx, wide), One(ctx, wide));
        break;
    }
    // Frexp returns a structure with the significand as member 0 and the exponent as member 1. For
    // 8.0 these are 0.5 and 4, as 0.5 * 2^4 = 8.
    case Opcode::FPFrexpSig32:
        id = ctx.OpCompositeExtract(ctx.F32[1], ctx.OpGlslFrexpStruct(ctx.frexp_result_f32, arg(0)),
                                    std::array{0u});
        break;
    case Opcode::FPFrexpSig64:
        id = ctx.OpCompositeExtract(ctx.TypeId(IR::Type::F64),
                                    ctx.OpGlslFrexpStruct(ctx.frexp_result_f64, arg(0)),
                                    std::array{0u});
        break;
    case Opcode::FPFrexpExp32:
    case Opcode::FPFrexpExp64: {
        const Id result = op == Opcode::FPFrexpExp32 ? ctx.frexp_result_f32 : ctx.frexp_result_f64;
        // Without a declared result structure there is no type to give the Frexp instruction, so
        // this stops before emitting one.
        if (!result) {
            UNREACHABLE_MSG("{} in a shader without 64-bit floats", IR::NameOf(op));
        }
        // The exponent comes out signed but the definition is unsigned, so the bits are
        // reinterpreted, not converted: 0.25 is 0.5 * 2^-1, and its exponent -1 becomes
        // 0xFFFFFFFF.
        id = ctx.OpBitcast(ctx.U32[1],
                           ctx.OpCompositeExtract(ctx.S32[1], ctx.OpGlslFrexpStruct(result, arg(0)),
                                                  std::array{1u}));
        break;
    }
    case Opcode::FPCmpClass32:
        UNREACHABLE_MSG("");
    // Leaves before the shared ending, so no empty id is recorded as a definition.
    default:
        return false;
    }
    inst->SetDefinition(id.value);
    return true;
}

} // namespace Shader::Backend::SPIRV
