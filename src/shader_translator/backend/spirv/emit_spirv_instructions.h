#pragma once

#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

class EmitContext;

/// Emits an integer, logical or conversion instruction (IAdd32 to ConvertS32S16) and records
/// its result; false for any other opcode.
bool EmitIntegerInst(EmitContext& ctx, IR::Inst* inst);

} // namespace Shader::Backend::SPIRV
