/*
 * Drives the translation of decoded instructions into IR and supplies the operand access that the
 * emitters share. TranslateBlock points the emitter at a block, walks its instructions and
 * dispatches them by category. The emitters read operands through the GetSrc family and write
 * through the SetDst family, which handle the absolute, negate, scale and clamp modifiers for
 * 32-bit, 64-bit, half and packed forms. The members ir and pc belong to the block being
 * translated, so TranslateBlock must set them before an operand helper runs. Unsupported operand
 * forms stop in UNREACHABLE, while missing opcodes mark the shader as failed.
 */
#include "shader_translator/frontend/translate/translate.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <algorithm>
#include <bit>

namespace Shader::Gcn {

namespace {

// The SDWA select that takes the whole 32-bit register, so it changes nothing.
constexpr u32 kSdwaSelDword = 6;
constexpr u16 kDppIdentityQuadPerm = 0xE4; // lanes 0, 1, 2, 3 of each quad in place

/// Bit patterns of the inline float constants FloatHalf .. FloatMinusFour, and 1/(2 pi).
constexpr u32 kInlineFloatBits[] = {0x3F000000, 0xBF000000, 0x3F800000, 0xBF800000,
                                    0x40000000, 0xC0000000, 0x40800000, 0xC0800000};
constexpr f64 kInlineFloatValues[] = {0.5, -0.5, 1.0, -1.0, 2.0, -2.0, 4.0, -4.0};
constexpr u32 kInvTwoPiBits = 0x3E22F983;

// The range test needs the eight float fields to be consecutive in OperandField and in the order
// of the two tables above, because InlineFloatIndex uses the distance from FloatHalf as the table
// index.
bool IsInlineFloat(OperandField field) {
    return field >= OperandField::FloatHalf && field <= OperandField::FloatMinusFour;
}
u32 InlineFloatIndex(OperandField field) {
    return static_cast<u32>(field) - static_cast<u32>(OperandField::FloatHalf);
}

/// The 32 bits an inline constant or literal stands for as an integer operand, if it is one.
std::optional<u32> ConstantBits(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::Zero:
        return 0u;
    case OperandField::IntPositive:
        // Positive inline integers are encoded as the value plus 128: code 129 is 1 and code 192
        // is 64.
        return operand.code - 128;
    case OperandField::IntNegative:
        // Negative ones count down from 192: code 193 gives -1, held as 0xFFFFFFFF, and code 208
        // gives -16.
        return 192 - operand.code;
    case OperandField::InvTwoPi:
        return kInvTwoPiBits;
    case OperandField::Literal:
        return operand.code;
    default:
        if (IsInlineFloat(operand.field)) {
            return kInlineFloatBits[InlineFloatIndex(operand.field)];
        }
        return std::nullopt;
    }
}

/// A half float's value.
f32 HalfToFloat(u16 bits) {
    const u32 sign = static_cast<u32>(bits >> 15) << 31;
    const u32 exponent = (bits >> 10) & 0x1F;
    const u32 mantissa = bits & 0x3FF;
    // An exponent of all ones means infinity or NaN. The mantissa is carried over, so a NaN does
    // not turn into an infinity.
    if (exponent == 0x1F) {
        return std::bit_cast<f32>(sign | 0x7F800000 | (mantissa << 13));
    }
    // Zero and subnormals have no implicit leading 1, so the mantissa is scaled directly: 0x0001
    // gives 2^-24. Negating the float also yields -0 for 0x8000.
    if (exponent == 0) {
        const f32 magnitude = static_cast<f32>(mantissa) * 0x1p-24f;
        return sign ? -magnitude : magnitude;
    }
    // 112 is the difference between the two exponent biases, 127 - 15. For 0x3C00 the exponent 15
    // becomes 127, which gives 1.0.
    return std::bit_cast<f32>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

/// The 64 bits of an integer constant: inline integers sign-extended, a literal zero-extended.
u64 IntegerBits64(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::IntNegative:
        // The subtraction is done signed so that widening copies the sign: code 193 gives
        // 0xFFFFFFFFFFFFFFFF. Going through ConstantBits would leave the high half 0.
        return static_cast<u64>(static_cast<s64>(192 - static_cast<s32>(operand.code)));
    case OperandField::Literal:
        return operand.code;
    default:
        // The optional is dereferenced without a test, so a caller must pass a constant field; the
        // GetSrc64 overloads ensure this by listing the fields in their cases.
        return *ConstantBits(operand);
    }
}

// Fields whose halves can be picked from a register. GetSrc16 and GetSrcPk take anything else as a
// constant, so VccHi, M0 or EXEC end in UnexpectedOperand there.
bool IsRegisterField(OperandField field) {
    return field == OperandField::Sgpr || field == OperandField::Vgpr ||
           field == OperandField::VccLo;
}

[[noreturn]] void UnexpectedOperand(const InstOperand& operand) {
    UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
}

} // namespace

// Scratch registers are numbered from the count of VGPRs the shader allocates. For a fragment
// stage the constructor also records which barycentric input each starting VGPR holds.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_free_vgpr{runtime_info_.num_allocated_vgprs} {
    if (runtime_info.stage != HwStage::Fragment) {
        return;
    }
    static constexpr IR::Attribute kInputAttributes[] = {
        IR::Attribute::BaryCoordSmoothSample,    IR::Attribute::BaryCoordSmooth,
        IR::Attribute::BaryCoordSmoothCentroid,  IR::Attribute::BaryCoordPullModel,
        IR::Attribute::BaryCoordNoPerspSample,   IR::Attribute::BaryCoordNoPersp,
        IR::Attribute::BaryCoordNoPerspCentroid,
    };
    u32 vgpr = 0;
    // Enabled inputs are packed without gaps in bit order, and a disabled one takes no register.
    // With input_ena = 0b1010, entries 0 and 1 are BaryCoordSmooth and entries 2 to 4 are
    // BaryCoordPullModel.
    for (u32 bit = 0; bit < 7; ++bit) {
        if ((runtime_info.fragment.input_ena >> bit) & 1) {
            // Bit 3, the pull model, fills three registers where the other inputs fill two.
            const u32 count = bit == 3 ? 3 : 2;
            for (u32 i = 0; i < count; ++i) {
                ps_input_attribs[vgpr++] = kInputAttributes[bit];
            }
        }
    }
}

void Translator::TranslateBlock(IR::Block& block, u32 start_pc, ConditionCode cond,
                                std::span<const GcnInst> insts) {
    if (insts.empty()) {
        return;
    }
    // Inserting at the end appends, so IR already in the block stays ahead of the new code.
    ir = IR::IREmitter{block, block.end()};
    pc = start_pc;
    for (const GcnInst& inst : insts) {
        current = &inst;
        // Advanced before the instruction is translated, so emitters see the position after it,
        // which is what S_GETPC_B64 stores.
        pc += inst.length;
        // S_SWAPPC_B64 is taken as the fetch shader call and expanded in place, so it never
        // reaches the category switch.
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            ASSERT_MSG(info.stage == HwStage::Vertex || info.stage == HwStage::Export ||
                           info.stage == HwStage::Local,
                       "Fetch shader call outside a vertex stage");
            ExpandFetchShader(inst);
            continue;
        }
        TranslateInstruction(inst);
    }
    // The condition is built after the last instruction, so it sees the flags as the block leaves
    // them. F and True need no run-time test and leave the block's condition unset.
    if (cond != ConditionCode::F && cond != ConditionCode::True) {
        block.SetCond(ir.ConditionRef(ir.Condition(cond)));
    }
}

// Debug and profile instructions emit nothing. A category outside the list stops here, unlike an
// opcode that an emitter reports through LogMissingOpcode.
void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        return EmitScalarAlu(inst);
    case InstCategory::ScalarMemory:
        return EmitScalarMemory(inst);
    case InstCategory::VectorALU:
        return EmitVectorAlu(inst);
    case InstCategory::VectorMemory:
        return EmitVectorMemory(inst);
    case InstCategory::FlowControl:
        return EmitFlowControl(inst);
    case InstCategory::DataShare:
        return EmitDataShare(inst);
    case InstCategory::VectorInterpolation:
        return EmitVectorInterpolation(inst);
    case InstCategory::Export:
        return EmitExport(inst);
    case InstCategory::DebugProfile:
        return;
    default:
        UNREACHABLE();
    }
}

void Translator::LogMissingOpcode(const GcnInst& inst) {
    // One line per opcode and shader: a shader that fails fails once.
    if (std::ranges::find(missing_opcodes, inst.opcode) == missing_opcodes.end()) {
        missing_opcodes.push_back(inst.opcode);
        LOG_ERROR(Render_Recompiler, "Unknown opcode {} ({}, category = {})",
                  GetOpcodeName(inst.opcode), static_cast<u32>(inst.opcode),
                  GetCategoryName(inst.category));
    }
    // Set on repeats too, outside the log check. The call returns normally, so translation goes on
    // and other missing opcodes in the shader are also reported.
    info.translation_failed = true;
}

// Gives a repeated offset the same VGPR. If the first free register is 12, offset 0 gets 12,
// offset 4 gets 13, and a second request for offset 0 returns 12 again.
u32 Translator::GetScratchVgpr(u32 offset) {
    // try_emplace leaves a known offset alone, so the counter moves on for new entries only.
    const auto [it, inserted] = scratch_vgprs.try_emplace(offset, next_free_vgpr);
    if (inserted) {
        ASSERT_MSG(next_free_vgpr < IR::NumVectorRegs, "Out of VGPRs");
        ++next_free_vgpr;
    }
    return it->second;
}

// The operand helpers do not implement sub-dword selects or lane swizzles, so they call this first
// to accept just the forms that change nothing and stop on the rest.
void Translator::CheckIdentityExtras(const InstOperand& operand) {
    if (operand.sdwa_sel != kSdwaNoSel && operand.sdwa_sel != kSdwaSelDword) {
        UNREACHABLE_MSG("unhandled SDWA select {}", operand.sdwa_sel);
    }
    if (operand.dpp) {
        const DppControl& dpp = *operand.dpp;
        // Identity takes all four conditions: a quad permute, the in-place pattern, and full row
        // and bank masks so that no lane is masked out.
        if (dpp.kind != DppKind::DppQuadPerm || dpp.value != kDppIdentityQuadPerm ||
            dpp.row_mask != 0xF || dpp.bank_mask != 0xF) {
            UNREACHABLE_MSG("unhandled DPP control {:#x}", static_cast<u32>(dpp.kind) | dpp.value);
        }
    }
}

// Returns the raw 32 bits and ignores the modifiers, which are left to the callers because their
// meaning depends on the operand type.
IR::U32 Translator::GetRegister32(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::Sgpr:
        return ir.GetScalarReg(IR::ScalarReg(operand.code));
    case OperandField::Vgpr:
        return ir.GetVectorReg(IR::VectorReg(operand.code));
    case OperandField::VccLo:
        return ir.GetVccLo();
    case OperandField::VccHi:
        return ir.GetVccHi();
    case OperandField::M0:
        return ir.GetM0();
    case OperandField::ExecLo:
    case OperandField::ExecHi:
        // EXEC is kept as one flag per invocation, so its halves come from splitting the 64-bit
        // ballot: element 0 covers lanes 0 to 31 and element 1 lanes 32 to 63.
        return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.GetExec())),
                                           operand.field == OperandField::ExecLo ? 0 : 1)};
    case OperandField::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandField::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        UnexpectedOperand(operand);
    }
}

template <>
IR::U32 Translator::GetSrc<IR::U32>(const InstOperand& operand) {
    CheckIdentityExtras(operand);
    IR::U32 value;
    if (const std::optional<u32> bits = ConstantBits(operand)) {
        value = ir.Imm32(*bits);
    } else if (operand.field == OperandField::Scc) {
        value = IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    } else {
        value = GetRegister32(operand);
    }
    // The modifiers work on the float sign bit even in this integer view. Absolute value comes
    // before negation, so both together give -|x|: 0x3F800000 becomes 0xBF800000.
    if (operand.abs) {
        value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
    }
    if (operand.neg) {
        value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
    }
    return value;
}

template <>
IR::F32 Translator::GetSrc<IR::F32>(const InstOperand& operand) {
    CheckIdentityExtras(operand);
    IR::F32 value;
    if (IsInlineFloat(operand.field)) {
        value = ir.Imm32(static_cast<f32>(kInlineFloatValues[InlineFloatIndex(operand.field)]));
    } else if (const std::optional<u32> bits = ConstantBits(operand)) {
        // Other constants are reinterpreted, not converted: inline integer 1 becomes the float
        // with bits 0x00000001, not 1.0.
        value = ir.Imm32(std::bit_cast<f32>(*bits));
    } else if (operand.field == OperandField::Scc) {
        UNREACHABLE();
    } else {
        value = ir.BitCastF32U32(GetRegister32(operand));
    }
    if (operand.abs) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// For Half::Float the result is a full f32, matching what GetRegisterHalf returns for registers;
// narrowing back to 16 bits is left to the store helpers.
IR::U32F32 Translator::GetHalfConstant(const InstOperand& operand, Half form) {
    const std::optional<u32> bits = ConstantBits(operand);
    if (!bits) {
        UnexpectedOperand(operand);
    }
    if (form != Half::Float) {
        return ir.Imm32(*bits);
    }
    if (IsInlineFloat(operand.field)) {
        return ir.Imm32(static_cast<f32>(kInlineFloatValues[InlineFloatIndex(operand.field)]));
    }
    if (operand.field == OperandField::InvTwoPi) {
        return ir.Imm32(0.15915494f);
    }
    if (operand.field == OperandField::Literal) {
        // A 16-bit operation reads its half from the literal's low 16 bits.
        return ir.Imm32(HalfToFloat(static_cast<u16>(*bits & 0xFFFF)));
    }
    return ir.Imm32(std::bit_cast<f32>(*bits));
}

// high picks bits 16 to 31. Float halves are unpacked to f32, and integer halves are widened to 32
// bits: 0xFFFF reads as -1 for Half::Signed and as 65535 for the unsigned form.
IR::U32F32 Translator::GetRegisterHalf(const InstOperand& operand, Half form, bool high) {
    const IR::U32 reg = GetRegister32(operand);
    if (form == Half::Float) {
        return IR::F32{
            ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Float, reg), high ? 1 : 0)};
    }
    return ir.BitFieldExtract(reg, ir.Imm32(high ? 16u : 0u), ir.Imm32(16u), form == Half::Signed);
}

IR::U32F32 Translator::GetSrc16(const InstOperand& operand, Half form) {
    CheckIdentityExtras(operand);
    // op_sel picks the half of a register operand; the constant path does not look at it.
    IR::U32F32 value = IsRegisterField(operand.field)
                           ? GetRegisterHalf(operand, form, operand.op_sel)
                           : GetHalfConstant(operand, form);
    if (form == Half::Float) {
        if (operand.abs) {
            value = ir.FPAbs(IR::F32{value});
        }
        if (operand.neg) {
            value = ir.FPNeg(IR::F32{value});
        }
        return value;
    }
    if (operand.abs) {
        value = ir.BitwiseAnd(IR::U32{value}, ir.Imm32(0x7FFFFFFFu));
    }
    if (operand.neg) {
        value = ir.BitwiseXor(IR::U32{value}, ir.Imm32(0x80000000u));
    }
    return value;
}

template <>
IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand& operand) {
    CheckIdentityExtras(operand);
    IR::U64 value;
    switch (operand.field) {
    case OperandField::Sgpr:
    case OperandField::Vgpr:
    case OperandField::VccLo:
        value = ir.PackUint2x32(GetRegisterPair(operand));
        break;
    case OperandField::ExecLo:
        // The ballot is already the 64-bit mask, so EXEC needs no register pair.
        value = ir.Ballot(ir.GetExec());
        break;
    case OperandField::Zero:
    case OperandField::IntPositive:
    case OperandField::IntNegative:
    case OperandField::Literal:
        value = ir.Imm64(IntegerBits64(operand));
        break;
    default:
        if (!IsInlineFloat(operand.field)) {
            UnexpectedOperand(operand);
        }
        // A 64-bit operand reads an inline float as a double, so 1.0 is 0x3FF0000000000000 and not
        // the 32-bit pattern in kInlineFloatBits.
        value = ir.Imm64(std::bit_cast<u64>(kInlineFloatValues[InlineFloatIndex(operand.field)]));
        break;
    }
    // The sign of a double is bit 63, so only the high half is edited and the low half is packed
    // back as it was. A high half of 0x3FF00000 with neg becomes 0xBFF00000.
    if (operand.abs || operand.neg) {
        const IR::Value halves = ir.UnpackUint2x32(value);
        IR::U32 high{ir.CompositeExtract(halves, 1)};
        if (operand.abs) {
            high = IR::U32{ir.BitwiseAnd(high, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.neg) {
            high = IR::U32{ir.BitwiseXor(high, ir.Imm32(0x80000000u))};
        }
        value = ir.PackUint2x32(ir.CompositeConstruct(ir.CompositeExtract(halves, 0), high));
    }
    return value;
}

template <>
IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand& operand) {
    CheckIdentityExtras(operand);
    IR::F64 value;
    switch (operand.field) {
    case OperandField::Sgpr:
    case OperandField::Vgpr:
    case OperandField::VccLo:
        value = ir.PackDouble2x32(GetRegisterPair(operand));
        break;
    case OperandField::Zero:
    case OperandField::IntPositive:
    case OperandField::IntNegative:
        // The integer's 64 bits are taken as a double without conversion, as in the 32-bit float
        // reader.
        value = ir.Imm64(std::bit_cast<f64>(IntegerBits64(operand)));
        break;
    case OperandField::Literal:
        // A double literal is its high half; the low half is 0.
        value = ir.Imm64(std::bit_cast<f64>(u64{operand.code} << 32));
        break;
    default:
        if (!IsInlineFloat(operand.field)) {
            UnexpectedOperand(operand);
        }
        value = ir.Imm64(kInlineFloatValues[InlineFloatIndex(operand.field)]);
        break;
    }
    if (operand.abs) {
        value = IR::F64{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F64{ir.FPNeg(value)};
    }
    return value;
}

IR::Value Translator::GetScalarQuad(IR::ScalarReg base) {
    return ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1),
                                 ir.GetScalarReg(base + 2), ir.GetScalarReg(base + 3));
}

// Reads two consecutive registers, low word first. EXEC has no case because GetSrc64 takes it from
// the ballot instead.
IR::Value Translator::GetRegisterPair(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::Sgpr: {
        const IR::ScalarReg reg{operand.code};
        return ir.CompositeConstruct(ir.GetScalarReg(reg), ir.GetScalarReg(reg + 1));
    }
    case OperandField::Vgpr: {
        const IR::VectorReg reg{operand.code};
        return ir.CompositeConstruct(ir.GetVectorReg(reg), ir.GetVectorReg(reg + 1));
    }
    case OperandField::VccLo:
        return ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi());
    default:
        UnexpectedOperand(operand);
    }
}

// Returns the two lanes of a packed operand. op_sel picks the source half for the low lane and
// op_sel_hi the one for the high lane, so op_sel set with op_sel_hi clear swaps the halves of a
// register.
std::pair<IR::U32F32, IR::U32F32> Translator::GetSrcPk(const InstOperand& operand, Half form) {
    CheckIdentityExtras(operand);
    IR::U32F32 low;
    IR::U32F32 high;
    if (IsRegisterField(operand.field)) {
        low = GetRegisterHalf(operand, form, operand.op_sel);
        high = GetRegisterHalf(operand, form, operand.op_sel_hi);
    } else {
        const IR::U32F32 zero =
            form == Half::Float ? IR::U32F32{ir.Imm32(0.0f)} : IR::U32F32{ir.Imm32(0u)};
        const IR::U32F32 constant = GetHalfConstant(operand, form);
        low = operand.op_sel ? zero : constant;
        high = operand.op_sel_hi ? zero : constant;
    }
    const auto negate = [&](const IR::U32F32& value) -> IR::U32F32 {
        if (form == Half::Float) {
            return ir.FPNeg(IR::F32{value});
        }
        return ir.INeg(IR::U32{value});
    };
    // neg and neg_hi act on their own lane. Integer lanes are negated arithmetically, not by
    // flipping a sign bit, so 1 becomes -1.
    if (operand.neg) {
        low = negate(low);
    }
    if (operand.neg_hi) {
        high = negate(high);
    }
    return {low, high};
}

// Here op_sel_hi decides the width: when set, a register holds a half float and op_sel picks which
// half; when clear, the whole register is one 32-bit float.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    CheckIdentityExtras(operand);
    IR::F32 value;
    if (IsRegisterField(operand.field)) {
        const IR::U32 reg = GetRegister32(operand);
        value = operand.op_sel_hi
                    ? IR::F32{ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Float, reg),
                                                  operand.op_sel ? 1 : 0)}
                    : ir.BitCastF32U32(reg);
    } else if (operand.field == OperandField::VccHi || operand.field == OperandField::M0 ||
               operand.field == OperandField::Scc) {
        UNREACHABLE();
    } else if (ConstantBits(operand)) {
        // The copy drops both flags so that GetSrc does not apply them. neg is applied at the end
        // of this function, and a second negation would cancel it.
        InstOperand plain = operand;
        plain.abs = plain.neg = false;
        value = GetSrc<IR::F32>(plain);
    } else {
        UnexpectedOperand(operand);
    }
    // Mixed precision keeps its absolute-value flag where packed forms negate the high half.
    if (operand.neg_hi) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Scaling runs before clamping: 0.75 with omod 2 becomes 1.5 and then 1.0, while the reverse order
// would leave 1.5. An omod of 0 means no scaling. Integer values pass through untouched, so SetDst
// can call this for either type.
IR::U32F32 Translator::ApplyOutputModifiers(const InstOperand& operand, IR::U32F32 value) {
    if (value.Type() != IR::Type::F32) {
        return value;
    }
    if (operand.omod != 0.0f) {
        value = ir.FPMul(IR::F32{value}, ir.Imm32(operand.omod));
    }
    if (operand.clamp) {
        value = ir.FPSaturate(IR::F32{value});
    }
    return value;
}

void Translator::SetDst(const InstOperand& operand, const IR::U32F32& result) {
    CheckIdentityExtras(operand);
    const IR::U32F32 value = ApplyOutputModifiers(operand, result);
    // VCC and M0 are written as U32, so a float result is reinterpreted bit for bit first. SGPR
    // and VGPR writes pass the value on with its own type.
    const auto bits = [&] {
        return value.Type() == IR::Type::F32 ? ir.BitCastU32F32(IR::F32{value}) : IR::U32{value};
    };
    switch (operand.field) {
    case OperandField::Sgpr:
        return ir.SetScalarReg(IR::ScalarReg(operand.code), value);
    case OperandField::Vgpr:
        return ir.SetVectorReg(IR::VectorReg(operand.code), value);
    case OperandField::VccLo:
        return ir.SetVccLo(bits());
    case OperandField::VccHi:
        return ir.SetVccHi(bits());
    case OperandField::M0:
        return ir.SetM0(bits());
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
}

// Writes one half of a register and keeps the other, which is why the old register value is read
// before the store.
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& result, Half form) {
    IR::U32 half;
    if (result.Type() == IR::Type::F32) {
        // Scale and clamp work on the f32, and the narrowing to half comes last; the 16 bits are
        // then widened to U32 for the insert below.
        const IR::F32 value{ApplyOutputModifiers(operand, result)};
        half = IR::U32{ir.UConvert(32, ir.BitCastU16F16(IR::F16{ir.FPConvert(16, value)}))};
    } else if (result.Type() == IR::Type::U32) {
        half = IR::U32{result};
        if (operand.clamp) {
            // Saturates to the 16-bit range of the form: 40000 becomes 32767 for Half::Signed, and
            // 70000 becomes 65535 for the unsigned form.
            half = form == Half::Signed ? ir.SClamp(half, ir.Imm32(-32768), ir.Imm32(32767))
                                        : ir.UMin(half, ir.Imm32(0xFFFFu));
        }
    } else {
        UNREACHABLE();
    }
    if (operand.field != OperandField::Sgpr && operand.field != OperandField::Vgpr) {
        UnexpectedOperand(operand);
    }
    const IR::U32 old = GetRegister32(operand);
    // With old 0x11112222 and half 0xABCD, op_sel gives 0xABCD2222 and its absence 0x1111ABCD. The
    // insert takes 16 bits, so the upper bits of a widened negative value are dropped.
    const IR::U32 merged{
        ir.BitFieldInsert(old, half, ir.Imm32(operand.op_sel ? 16u : 0u), ir.Imm32(16u))};
    // omod and clamp have been dealt with above; the copy clears them so that SetDst stores the
    // merged bits as they are.
    InstOperand plain = operand;
    plain.omod = 0.0f;
    plain.clamp = false;
    SetDst(plain, merged);
}

// Both lanes are supplied, so the whole register is replaced and, unlike in SetDst16, no old value
// is read.
void Translator::SetDstPk(const InstOperand& operand, const IR::U32F32& low, const IR::U32F32& high,
                          Half form) {
    IR::U32 packed;
    if (form == Half::Float) {
        IR::F32 lo{low};
        IR::F32 hi{high};
        if (operand.clamp) {
            lo = IR::F32{ir.FPSaturate(lo)};
            hi = IR::F32{ir.FPSaturate(hi)};
        }
        packed = ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(lo, hi));
    } else {
        IR::U32 lo{low};
        IR::U32 hi{high};
        if (operand.clamp) {
            const auto clamp = [&](const IR::U32& v) {
                return form == Half::Signed ? ir.SClamp(v, ir.Imm32(-32768), ir.Imm32(32767))
                                            : ir.UMin(v, ir.Imm32(0xFFFFu));
            };
            lo = clamp(lo);
            hi = clamp(hi);
        }
        // The insert overwrites bits 16 to 31 of lo, so sign bits widened into them disappear: lo
        // 0xFFFFFFFF and hi 2 pack to 0x0002FFFF.
        packed = IR::U32{ir.BitFieldInsert(lo, hi, ir.Imm32(16u), ir.Imm32(16u))};
    }
    InstOperand plain = operand;
    plain.omod = 0.0f;
    plain.clamp = false;
    SetDst(plain, packed);
}

void Translator::SetDst64(const InstOperand& operand, const U64F64& result) {
    CheckIdentityExtras(operand);
    IR::Value value = result;
    const bool is_float = result.Type() == IR::Type::F64;
    if (is_float) {
        // Modifiers are applied to the double before it is split into words, scale first and clamp
        // second as in ApplyOutputModifiers. Integer results skip them.
        IR::F64 f{result};
        if (operand.omod != 0.0f) {
            f = IR::F64{ir.FPMul(f, ir.Imm64(static_cast<f64>(operand.omod)))};
        }
        if (operand.clamp) {
            f = IR::F64{ir.FPSaturate(f)};
        }
        value = f;
    }
    // EXEC holds one flag per invocation, so the mask is reduced to this invocation's bit. A
    // double cannot serve as a lane mask and is rejected.
    if (operand.field == OperandField::ExecLo) {
        if (is_float) {
            UnexpectedOperand(operand);
        }
        return ir.SetExec(ir.InverseBallot(IR::U64{value}));
    }
    // Both words are extracted before either register is written, so the order of the two writes
    // below does not affect the stored value.
    const IR::Value halves =
        is_float ? ir.UnpackDouble2x32(IR::F64{value}) : ir.UnpackUint2x32(IR::U64{value});
    const IR::U32 low{ir.CompositeExtract(halves, 0)};
    const IR::U32 high{ir.CompositeExtract(halves, 1)};
    switch (operand.field) {
    case OperandField::Sgpr:
        ir.SetScalarReg(IR::ScalarReg(operand.code) + 1, high);
        return ir.SetScalarReg(IR::ScalarReg(operand.code), low);
    case OperandField::Vgpr:
        ir.SetVectorReg(IR::VectorReg(operand.code) + 1, high);
        return ir.SetVectorReg(IR::VectorReg(operand.code), low);
    case OperandField::VccLo:
        ir.SetVccLo(low);
        return ir.SetVccHi(high);
    default:
        UnexpectedOperand(operand);
    }
}

} // namespace Shader::Gcn
