#pragma once

#include "shader_translator/frontend/instruction.h"
#include <string>

namespace Shader::Gcn {

/// One operand as text: "v5", "s2", "vcc_lo", "-|v1|", "0x3f800000", "0.5", ...
[[nodiscard]] std::string FormatOperand(const InstOperand& operand);

/// One instruction as text for logs and dumps: the lower-case opcode name, the destinations
/// and the sources, then the modifiers and control word that the operands do not show, e.g.
/// "v_add_f32 v1, v2, -|v3| clamp" or "buffer_load_dword v1, v2, s1, s4 ctl=0x...".
[[nodiscard]] std::string FormatInstruction(const GcnInst& inst);

} // namespace Shader::Gcn
