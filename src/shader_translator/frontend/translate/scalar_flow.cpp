#include "shader_translator/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    // Branches and the program's end are the control-flow graph's edges.
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_NOP:
    case Opcode::S_WAITCNT:
        return;
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
