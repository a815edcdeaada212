#pragma once

#include <vector>
#include "common/types.h"
#include "shader_translator/backend/bindings.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"

namespace Shader {

/// True when the switch VANTOR_DLSS_LOD_BIAS is exactly "on": fragment shaders then add the
/// upscaler's texture bias to their implicit-level samples. Read once per process.
bool DlssLodBiasEnabled();

} // namespace Shader

namespace Shader::Backend::SPIRV {

class EmitContext;

/// Translates one finished IR program into the words of one SPIR-V module. Failures are
/// assertion reports (an AssertFailure on threads that asked for one); no partial module is
/// ever returned.
std::vector<u32> BuildModule(const Profile& profile, const RuntimeInfo& runtime_info,
                             IR::Program& program, Bindings& bindings);

/// Emits one instruction into the open block and records its result id.
void EmitInst(EmitContext& ctx, IR::Inst* inst);

/// Fills the deferred phis' values and predecessor labels once every instruction has its id.
void PatchPhiNodes(IR::Program& program, EmitContext& ctx);

} // namespace Shader::Backend::SPIRV
