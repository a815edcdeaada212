#include "shader_translator/frontend/translate/translate.h"

namespace Shader::Gcn {

// The vector ALU instructions.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    switch (inst.opcode) {
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
