// A fragment shader that must clip by itself reads the clip distances the previous stage
// passes as its last parameter inputs (one of four distances, or two when distances 4 to 7
// are passed too) and discards the fragment when any is negative (a NaN distance keeps it).
// The pipeline counts those inputs among the fragment inputs.

#include "common/assert.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/runtime_info.h"
#include <algorithm>

namespace Shader::IR {

void InjectClipDistanceAttributes(Program& program, const RuntimeInfo& runtime_info) {
    const u32 shift = runtime_info.fragment.clip_distance_shift;
    const u32 num_inputs = runtime_info.fragment.num_inputs;
    if (shift == 0 || program.info->l_stage != SwStage::Fragment) {
        return;
    }
    ASSERT_MSG(shift <= 2, "{} clip-distance attributes", shift);
    Block& first = *program.blocks.front();
    const auto prologue = std::find_if(first.begin(), first.end(), [](const Inst& inst) {
        return inst.GetOpcode() == Opcode::Prologue;
    });
    ASSERT(prologue != first.end() && std::next(prologue) != first.end());
    const auto at = std::next(prologue);
    IREmitter ir{first, at};
    for (u32 k = 0; k < shift; ++k) {
        const Attribute attribute = Attribute::Param0 + (static_cast<int>(num_inputs) -
                                                         static_cast<int>(shift - k));
        for (u32 comp = 0; comp < 4; ++comp) {
            const F32 distance = ir.GetAttribute(attribute, comp, 0);
            const U1 outside = ir.FPLessThan(distance, ir.Imm32(0.0f));
            first.PrependNewInst(at, Opcode::DiscardCond, {outside});
        }
    }
}

} // namespace Shader::IR
