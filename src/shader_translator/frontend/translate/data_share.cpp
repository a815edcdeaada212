#include "shader_translator/frontend/translate/translate.h"

namespace Shader::Gcn {

// The data-share instructions.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
