/*
 * Translates flow-control instructions and scalar memory loads into IR. EmitFlowControl has little
 * to emit, since branching is carried by the block structure; what remains is mainly the program
 * counter, barriers and geometry shader messages. EmitScalarMemory decodes a dword offset and an
 * SGPR base, then emits one read per destination register, through either an address pair or a
 * four-register buffer descriptor. An unknown flow opcode stops in UNREACHABLE_MSG, whereas an
 * unknown memory opcode goes to LogMissingOpcode.
 */
#include "shader_translator/frontend/translate/translate.h"

#include "common/assert.h"
#include "common/logging/log.h"

namespace Shader::Gcn {

namespace {

constexpr u32 kSendMsgGs = 2;
constexpr u32 kSendMsgGsDone = 3;
constexpr u32 kGsOpNop = 0;
constexpr u32 kGsOpCut = 1;
constexpr u32 kGsOpEmit = 2;

// Both describe inst.control. Bit 8 marks the low byte as an immediate dword offset; without it, a
// low byte of 255 means the offset is the literal held in src[1].
constexpr u32 kSmrdImmediate = 1u << 8;
constexpr u32 kSmrdLiteralOffset = 255;

} // namespace

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64: {
        const IR::ScalarReg reg{inst.dst[0].code};
        // TranslateBlock has already moved pc past this instruction, so the value belongs to the
        // next one.
        ir.SetScalarReg(reg, ir.GetPcLo(ir.Imm32(pc)));
        ir.SetScalarReg(reg + 1, ir.Imm32(0u));
        return;
    }
    // Branches, waits and the program's end are already the control-flow graph's blocks.
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_WAITCNT:
        return;
    case Opcode::S_BARRIER:
        return ir.Barrier();
    case Opcode::S_SETPRIO:
        LOG_WARNING(Render_Vulkan, "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING(Render_Vulkan, "S_TRAP instruction!");
        return;
    case Opcode::S_SENDMSG: {
        // The message sits in bits 0 to 3 and the operation in bits 4 and 5: 0x22 is message 2
        // with operation 2 and emits a vertex, while 0x12 ends the primitive.
        const u32 message = inst.Simm16() & 0xF;
        const u32 operation = (inst.Simm16() >> 4) & 3;
        if (message == kSendMsgGsDone || (message == kSendMsgGs && operation == kGsOpNop)) {
            return;
        }
        if (message == kSendMsgGs && operation == kGsOpCut) {
            return ir.EmitPrimitive();
        }
        if (message == kSendMsgGs && operation == kGsOpEmit) {
            return ir.EmitVertex();
        }
        UNREACHABLE_MSG("S_SENDMSG message {} operation {}", message, operation);
    }
    default:
        UNREACHABLE_MSG("{}", GetOpcodeName(inst.opcode));
    }
}

void Translator::EmitScalarMemory(const GcnInst& inst) {
    const auto dword_offset = [&]() -> IR::U32 {
        const u32 offset = static_cast<u32>(inst.control & 0xFF);
        if (inst.control & kSmrdImmediate) {
            return ir.Imm32(offset);
        }
        if (offset == kSmrdLiteralOffset) {
            return ir.Imm32(inst.src[1].code);
        }
        // A register offset counts bytes, while the reads index dwords: 20 becomes 5.
        return IR::U32{ir.ShiftRightLogical(ir.GetScalarReg(IR::ScalarReg(offset)), ir.Imm32(2u))};
    };
    const auto load = [&](u32 count, bool from_buffer) {
        // The encoded base counts register pairs, so code 3 names s6 and s7.
        const IR::ScalarReg base = IR::ScalarReg(inst.src[0].code * 2);
        // Base and offset are read once, ahead of the loop. A load may overwrite the registers
        // that hold them, and the later dwords must still use the old values.
        const IR::U32 offset = dword_offset();
        IR::Value source;
        if (from_buffer) {
            source = GetScalarQuad(base);
        } else {
            source = ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1));
        }
        const IR::ScalarReg dst{inst.dst[0].code};
        for (u32 i = 0; i < count; ++i) {
            const IR::U32 index = i == 0 ? offset : IR::U32{ir.IAdd(offset, ir.Imm32(i))};
            const IR::U32 value =
                from_buffer ? ir.ReadConstBuffer(source, index) : ir.ReadConst(source, index);
            ir.SetScalarReg(dst + static_cast<int>(i), value);
        }
    };
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return load(1, false);
    case Opcode::S_LOAD_DWORDX2:
        return load(2, false);
    case Opcode::S_LOAD_DWORDX4:
        return load(4, false);
    case Opcode::S_LOAD_DWORDX8:
        return load(8, false);
    case Opcode::S_LOAD_DWORDX16:
        return load(16, false);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return load(1, true);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return load(2, true);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return load(4, true);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return load(8, true);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return load(16, true);
    case Opcode::S_MEMTIME:
        return SetDst64(inst.dst[0], ir.Memtime());
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
