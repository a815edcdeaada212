/*
 * Steps scalar and vector registers by a signed distance and renders register tags as text; both
 * operators share one range-checked helper and differ only in the register count they pass.
 */
#include "shader_translator/ir/reg.h"
#include "common/assert.h"

namespace Shader::IR {

namespace {

template <typename Reg>
Reg Offset(Reg reg, int num, u32 count) {
    // Widened to signed 64 bits so a negative sum stays negative: register 2 moved by -3 gives -1,
    // caught below, instead of wrapping to a huge u32.
    const s64 result = static_cast<s64>(reg) + num;
    if (result >= static_cast<s64>(count)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<Reg>(result);
}

} // namespace

ScalarReg operator+(ScalarReg reg, int num) {
    return Offset(reg, num, NumScalarRegs);
}

VectorReg operator+(VectorReg reg, int num) {
    return Offset(reg, num, NumVectorRegs);
}

std::string RegTagInfo(const RegTag& tag) {
    switch (tag.kind) {
    case RegKind::Sgpr:
        return fmt::format("SGPR{}", tag.index);
    case RegKind::Vgpr:
        return fmt::format("VGPR{}", tag.index);
    case RegKind::Scc:
        return "SCC";
    case RegKind::Exec:
        return "EXEC";
    case RegKind::VccLo:
        return "VCC_LO";
    case RegKind::VccHi:
        return "VCC_HI";
    case RegKind::M0:
        return "M0";
    case RegKind::GotoVariable:
        return fmt::format("GOTO{}", tag.index);
    case RegKind::VirtualReg:
        return fmt::format("REG{}_{}", tag.index, tag.type);
    // RegKind::None ends here too, so a tag that may be empty needs an IsNone check first.
    default:
        UNREACHABLE();
    }
}

} // namespace Shader::IR
