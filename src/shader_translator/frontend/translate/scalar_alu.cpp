#include "shader_translator/frontend/translate/translate.h"

namespace Shader::Gcn {

// The scalar ALU instructions.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    switch (inst.opcode) {
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
