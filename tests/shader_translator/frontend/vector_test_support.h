#pragma once

// Hand-made instructions for the vector translators' tests, in the shapes the decoder gives
// them, and a run of translated instructions on the lane evaluator.

#include "../ir/ir_fixture.h"
#include "common/assert.h"
#include "lane_evaluator.h"
#include "translator_harness.h"
#include <bit>
#include <initializer_list>
#include <string>
#include <vector>

namespace Shader::Test {

using Gcn::GcnInst;
using Gcn::InstCategory;
using Gcn::InstOperand;
using Gcn::Opcode;
using Gcn::OperandField;

inline InstOperand Lit(u32 value) {
    return Operand(OperandField::Literal, value);
}
inline InstOperand LitF(f32 value) {
    return Lit(std::bit_cast<u32>(value));
}
inline InstOperand Vcc() {
    return Operand(OperandField::VccLo, 106);
}

/// An instruction built operand by operand.
class Make {
public:
    explicit Make(Opcode op, InstCategory category = InstCategory::VectorALU) {
        inst.opcode = op;
        inst.category = category;
        inst.length = 4;
    }
    Make& Src(const InstOperand& operand) {
        inst.src[inst.src_count++] = operand;
        return *this;
    }
    Make& Dst(const InstOperand& operand) {
        inst.dst[0] = operand;
        inst.dst_count = std::max(inst.dst_count, 1u);
        return *this;
    }
    /// The scalar mask destination of compares and of the VOP2 carry forms (one destination
    /// counted, as decoded).
    Make& Mask(const InstOperand& operand) {
        inst.dst[1] = operand;
        return *this;
    }
    /// The second destination of the VOP3b forms.
    Make& Vop3b(const InstOperand& operand) {
        inst.dst[1] = operand;
        inst.dst_count = 2;
        return *this;
    }
    Make& Control(u64 control) {
        inst.control = control;
        return *this;
    }
    Make& Clamp() {
        inst.dst[0].clamp = true;
        return *this;
    }
    operator GcnInst() const { return inst; }

    GcnInst inst{};
};

using ::Test::IR::ReportOf;

/// Translates the instructions into the harness's block.
inline void TranslateAll(TranslatorHarness& h, const std::vector<GcnInst>& insts) {
    h.translator.TranslateBlock(*h.block, 0, Gcn::ConditionCode::True, insts);
}

/// Translates the instructions and runs them on state.
inline void RunWave(TranslatorHarness& h, const std::vector<GcnInst>& insts, WaveState& state) {
    TranslateAll(h, insts);
    Evaluate(*h.block, state);
}

inline u32 FBits(f32 value) {
    return std::bit_cast<u32>(value);
}

} // namespace Shader::Test
