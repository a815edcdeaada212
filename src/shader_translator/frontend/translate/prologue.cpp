#include "shader_translator/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"

namespace Shader::Gcn {

void Translator::EmitPrologue(IR::Block& entry) {
    ir = IR::IREmitter{entry, entry.begin()};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    for (u32 i = 0; i < runtime_info.num_user_data; ++i) {
        const IR::ScalarReg reg = IR::ScalarReg(0) + static_cast<int>(i);
        ir.SetScalarReg(reg, ir.GetUserData(reg));
    }
}

} // namespace Shader::Gcn
