#include "shader_translator/frontend/translate/translate.h"

namespace Shader::Gcn {

// The vector interpolation instructions.
void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    switch (inst.opcode) {
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
