#include "shader_translator/frontend/fetch_shader.h"

#include "common/assert.h"
#include "shader_translator/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::ExpandFetchShader(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
