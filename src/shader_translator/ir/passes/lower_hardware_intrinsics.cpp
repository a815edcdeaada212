// Lowers the console operations the host has no instruction for: the floating-point class
// test, the lane-relative masked bit count and reads of the pixel shader's packed ancillary
// register.

#include "common/assert.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <vector>

namespace Shader::IR {

namespace {

// Class mask bits of FPCmpClass32.
constexpr u32 SignalingNan = 1u << 0;
constexpr u32 QuietNan = 1u << 1;
constexpr u32 NegativeInfinity = 1u << 2;
constexpr u32 PositiveInfinity = 1u << 9;
constexpr u32 ClassBits = 0x3FF;
constexpr u32 NanBits = SignalingNan | QuietNan;
constexpr u32 InfinityBits = NegativeInfinity | PositiveInfinity;
constexpr u32 FiniteBits = 0x1F8;

/// The bit patterns of one class: those b with (b AND mask) - low < count (unsigned).
struct ClassRange {
    u32 mask;
    u32 low;
    u32 count;
};
constexpr ClassRange ClassRanges[10] = {
    {0x7FFFFFFF, 0x7F800001, 0x003FFFFF}, // signaling NaN: quiet bit clear, mantissa not 0
    {0x7FFFFFFF, 0x7FC00000, 0x00400000}, // quiet NaN
    {0xFFFFFFFF, 0xFF800000, 1},          // negative infinity
    {0xFFFFFFFF, 0x80800000, 0x7F000000}, // negative normal
    {0xFFFFFFFF, 0x80000001, 0x007FFFFF}, // negative denormal
    {0xFFFFFFFF, 0x80000000, 1},          // negative zero
    {0xFFFFFFFF, 0x00000000, 1},          // positive zero
    {0xFFFFFFFF, 0x00000001, 0x007FFFFF}, // positive denormal
    {0xFFFFFFFF, 0x00800000, 0x7F000000}, // positive normal
    {0xFFFFFFFF, 0x7F800000, 1},          // positive infinity
};

U1 ClassTest(IREmitter& ir, const U32& bits, const ClassRange& range) {
    const U32 masked =
        range.mask == 0xFFFFFFFF ? bits : U32{ir.BitwiseAnd(bits, ir.Imm32(range.mask))};
    if (range.count == 1) {
        return ir.IEqual(masked, ir.Imm32(range.low));
    }
    return ir.ILessThan(ir.ISub(masked, ir.Imm32(range.low)), ir.Imm32(range.count), false);
}

void LowerCmpClass(Block& block, Inst& inst) {
    const Value mask_value = inst.Arg(1);
    ASSERT_MSG(mask_value.IsImmediate(), "Unable to resolve compare operation");
    const u32 mask = mask_value.U32() & ClassBits;
    // The three common masks keep their short forms.
    if (mask == NanBits) {
        inst.SetArg(1, Value{});
        inst.ReplaceOpcode(Opcode::FPIsNan32);
        return;
    }
    if (mask == InfinityBits) {
        inst.SetArg(1, Value{});
        inst.ReplaceOpcode(Opcode::FPIsInf32);
        return;
    }
    const F32 x{inst.Arg(0)};
    IREmitter ir{block, inst};
    if (mask == FiniteBits) {
        const U1 is_inf = ir.FPIsInf(x);
        const U1 is_nan = ir.FPIsNan(x);
        inst.ReplaceUsesWith(ir.LogicalNot(ir.LogicalOr(is_nan, is_inf)));
        return;
    }
    // Any other mask: one exact test per accepted class, on the bit pattern.
    U1 result = ir.Imm1(false);
    if (mask != 0) {
        const U32 bits = ir.BitCastU32F32(x);
        bool first = true;
        for (u32 bit = 0; bit < 10; ++bit) {
            if ((mask & (1u << bit)) == 0) {
                continue;
            }
            const U1 test = ClassTest(ir, bits, ClassRanges[bit]);
            result = first ? test : ir.LogicalOr(result, test);
            first = false;
        }
    }
    inst.ReplaceUsesWith(result);
}

void LowerMaskedBitCount(Block& block, Inst& inst) {
    const U32 value{inst.Arg(0)};
    const U32 addend{inst.Arg(1)};
    const bool high = inst.Arg(2).U1();
    IREmitter ir{block, inst};
    const U32 lanes_below = ir.GetAttributeU32(Attribute::SubgroupLtMask, high ? 1u : 0u);
    const U32 count = ir.BitCount(ir.BitwiseAnd(value, lanes_below));
    inst.ReplaceUsesWith(ir.IAdd(count, addend));
}

bool IsAncillaryRead(const Inst& inst) {
    return inst.GetOpcode() == Opcode::GetAttributeU32 && inst.Arg(0).Tag() == Type::Attribute &&
           inst.Arg(0).GetAttribute() == Attribute::PackedAncillary;
}

/// Serves a bit-field extract of the ancillary register from the system value it holds.
void LowerAncillaryExtract(Inst& extract) {
    const u32 offset = extract.Arg(1).U32();
    const u32 count = extract.Arg(2).U32();
    const u32 end = offset + count;
    Block& block = *extract.GetParent();
    IREmitter ir{block, extract};
    const auto serve = [&](Attribute attribute, u32 field_offset, u32 field_bits) {
        const U32 field = ir.GetAttributeU32(attribute, 0u);
        if (offset == field_offset && count == field_bits) {
            extract.ReplaceUsesWith(field);
        } else {
            extract.ReplaceUsesWith(
                ir.BitFieldExtract(field, ir.Imm32(offset - field_offset), ir.Imm32(count)));
        }
    };
    if (offset >= 8 && end <= 12) {
        serve(Attribute::SampleIndex, 8, 4);
    } else if (offset >= 16 && end <= 27) {
        serve(Attribute::RenderTargetIndex, 16, 11);
    } else {
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}", offset,
                        count);
    }
}

void LowerPackedAncillary(Block& block, Inst& read) {
    std::vector<Inst*> extracts;
    for (const Use& use : read.Uses()) {
        Inst* const user = use.user;
        if (user->GetOpcode() == Opcode::BitFieldUExtract && use.operand == 0 &&
            user->Arg(1).IsImmediate() && user->Arg(2).IsImmediate()) {
            extracts.push_back(user);
        }
    }
    for (Inst* const extract : extracts) {
        LowerAncillaryExtract(*extract);
    }
    if (!read.HasUses()) {
        read.Invalidate();
        return;
    }
    // Any other use reads the whole register: rebuild the fields that are served.
    IREmitter ir{block, read};
    const U32 sample = ir.GetAttributeU32(Attribute::SampleIndex, 0u);
    const U32 layer = ir.GetAttributeU32(Attribute::RenderTargetIndex, 0u);
    const U32 sample_field{ir.ShiftLeftLogical(sample, ir.Imm32(8u))};
    const U32 layer_field{ir.ShiftLeftLogical(layer, ir.Imm32(16u))};
    read.ReplaceUsesWith(ir.BitwiseOr(sample_field, layer_field));
}

} // namespace

void LowerHardwareIntrinsics(Program& program) {
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            ++it;
            switch (inst.GetOpcode()) {
            case Opcode::FPCmpClass32:
                LowerCmpClass(*block, inst);
                break;
            case Opcode::MaskedBitCount32:
                LowerMaskedBitCount(*block, inst);
                break;
            case Opcode::GetAttributeU32:
                if (IsAncillaryRead(inst)) {
                    LowerPackedAncillary(*block, inst);
                }
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::IR
