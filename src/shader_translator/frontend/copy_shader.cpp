/*
 * Works out which ring offset feeds which export by following a copy shader's scalar constants,
 * loads and exports in program order. Scalar instructions fill a small register model, a dword
 * load records the ring offset held by its vector register, and an export pairs the recorded
 * offsets with its target and component. A load therefore has to come before the export that uses
 * its register. Opcodes outside this set are passed over.
 */
#include "shader_translator/frontend/copy_shader.h"

#include "common/assert.h"
#include "shader_translator/frontend/decode.h"
#include <array>

namespace Shader::Gcn {

namespace {

constexpr u32 kCopyShaderFirstWord = 0xBEEB03FF; // s_mov_b32 vcc_hi, #imm
constexpr u32 kMaxRingVgprs = 64;
constexpr u32 kFirstPositionTarget = 12;
constexpr u32 kLastPositionTarget = 15;
constexpr u32 kFirstParamTarget = 32;

/// The integer of an operand that must be an inline positive constant.
u32 PositiveInline(const InstOperand& operand) {
    ASSERT(operand.field == OperandField::IntPositive);
    // Codes 129..192 stand for 1..64.
    return operand.code - 128;
}

/// The 32-bit value an S_MOV_B32 source stands for: inline integers by value, a literal as
/// itself.
s32 MoveValue(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::Zero:
        return 0;
    case OperandField::IntPositive:
        return static_cast<s32>(operand.code - 128);
    case OperandField::IntNegative:
        // Codes 193..208 stand for -1..-16: code 200 gives 192 - 200 = -8.
        return 192 - static_cast<s32>(operand.code);
    default:
        return static_cast<s32>(operand.code);
    }
}

} // namespace

CopyShaderLayout ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code.front() == kCopyShaderFirstWord,
               "First instruction is not s_mov_b32 vcc_hi, #imm");
    std::vector<GcnInst> insts;
    const DecodeError error = DecodeProgram(code, insts);
    ASSERT_MSG(!error, "Copy shader: {}", error.Message());

    std::array<s32, 256> sgprs;
    // -1 marks a register with no known value, here and in offsets below.
    sgprs.fill(-1);
    std::array<s32, kMaxRingVgprs> offsets;
    offsets.fill(-1);
    CopyShaderLayout layout;
    u32 last_target = kFirstPositionTarget;
    const auto scalar_dst = [&](const GcnInst& inst) -> s32& {
        ASSERT(inst.dst[0].code < sgprs.size());
        return sgprs[inst.dst[0].code];
    };
    for (const GcnInst& inst : insts) {
        switch (inst.opcode) {
        case Opcode::S_LSHL_B32:
            scalar_dst(inst) =
                static_cast<s32>(PositiveInline(inst.src[0]) << (PositiveInline(inst.src[1]) % 32));
            break;
        case Opcode::S_BFM_B32: {
            const u32 width = PositiveInline(inst.src[0]) % 32;
            const u32 offset = PositiveInline(inst.src[1]) % 32;
            // Width 4 and offset 8 give 0xF << 8 = 0xF00.
            scalar_dst(inst) = static_cast<s32>(((1u << width) - 1) << offset);
            break;
        }
        case Opcode::S_MOVK_I32:
            scalar_dst(inst) = static_cast<s16>(inst.Simm16());
            break;
        case Opcode::S_ADDK_I32: {
            s32& value = scalar_dst(inst);
            // Added as unsigned so that an overflow wraps, which signed addition would leave
            // undefined.
            value = static_cast<s32>(
                static_cast<u32>(value) +
                static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.Simm16()))));
            break;
        }
        case Opcode::S_MOV_B32:
            scalar_dst(inst) = MoveValue(inst.src[0]);
            break;
        case Opcode::BUFFER_LOAD_DWORD: {
            const u32 vgpr = inst.src[1].code;
            ASSERT_MSG(vgpr < kMaxRingVgprs, "offsets array for geometry shaders is too short");
            // The low 12 bits are the immediate offset; a scalar offset, when present, must
            // already be known and is added to it.
            s32 offset = static_cast<s32>(inst.control & 0xFFF);
            const InstOperand& soffset = inst.src[3];
            if (soffset.field != OperandField::Zero) {
                ASSERT(soffset.code < sgprs.size() && sgprs[soffset.code] != -1);
                offset += sgprs[soffset.code];
            }
            offsets[vgpr] = offset;
            ++layout.load_count;
            break;
        }
        case Opcode::EXP: {
            const u32 target = static_cast<u32>((inst.control >> 4) & 0x3F);
            const u32 enable = static_cast<u32>(inst.control & 0xF);
            for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
                if (!(enable & (1u << i))) {
                    continue;
                }
                const u32 vgpr = inst.src[i].code;
                // Registers that no load has filled do not come from the ring and leave no entry.
                if (vgpr < kMaxRingVgprs && offsets[vgpr] != -1) {
                    layout.ring_map[offsets[vgpr]] = {target, i};
                }
            }
            last_target = std::max(last_target, target);
            break;
        }
        default:
            break;
        }
    }
    if (last_target < kFirstPositionTarget || last_target > kLastPositionTarget) {
        // Parameter targets start at 32, so a highest target of 34 means 34 - 31 = 3 parameters.
        layout.param_count = last_target - (kFirstParamTarget - 1);
    }
    if (layout.ring_map.size() >= 2) {
        const auto first = layout.ring_map.begin();
        // The map is sorted by offset, so its first two keys are the smallest: 0 and 1024 give
        // 1024 >> 6 = 16.
        layout.vertex_stride = static_cast<u32>(std::next(first)->first - first->first) >> 6;
    }
    return layout;
}

} // namespace Shader::Gcn
