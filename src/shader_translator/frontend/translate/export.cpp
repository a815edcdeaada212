#include "shader_translator/frontend/translate/translate.h"

namespace Shader::Gcn {

// The export instructions.
void Translator::EmitExport(const GcnInst& inst) {
    switch (inst.opcode) {
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
