#include "shader_translator/frontend/translate/translate.h"

namespace Shader::Gcn {

// The vector memory instructions.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
