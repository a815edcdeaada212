#pragma once

// Register operands of the IR and the register tag that names what an instruction's value
// stands for.

#include "common/types.h"
#include "shader_translator/ir/type.h"
#include <fmt/format.h>

namespace Shader::IR {

/// Scalar register number, 0 to 103.
enum class ScalarReg : u32 {};
/// Vector register number, 0 to 255.
enum class VectorReg : u32 {};

inline constexpr u32 NumScalarRegs = 104;
inline constexpr u32 NumVectorRegs = 256;

/// The register moved by num; past the last register or below 0 is unreachable code.
ScalarReg operator+(ScalarReg reg, int num);
VectorReg operator+(VectorReg reg, int num);

/// A virtual register handed out by the lowering passes: its index and the type it holds.
struct VirtualReg {
    u32 index;
    Type type;

    friend bool operator==(const VirtualReg&, const VirtualReg&) = default;
};
static_assert(sizeof(VirtualReg) == 8);

/// Kinds of one register space: scalar registers at 0 to 103, vector registers at 104 to 359,
/// then the special registers; the first 365 numbers are also a block's register slots.
enum class RegKind : u32 {
    Sgpr = 0,
    Vgpr = 104,
    Scc = 360,
    Exec = 361,
    VccLo = 362,
    VccHi = 363,
    M0 = 364,
    GotoVariable = 366,
    VirtualReg = 367,
    None = 368,
};

/// Number of per-register slots a block holds (scalar, vector and the five specials).
inline constexpr u32 NumRegSlots = 365;

/// (kind, index, type): the register an instruction's value stands for.
struct RegTag {
    RegKind kind = RegKind::None;
    u32 index = 0;
    Type type = Type::Void;

    friend bool operator==(const RegTag&, const RegTag&) = default;

    [[nodiscard]] bool IsNone() const { return kind == RegKind::None; }
};
static_assert(sizeof(RegTag) == 12);

/// "SGPR{}", "VGPR{}", "SCC", "EXEC", "VCC_LO", "VCC_HI", "M0", "GOTO{}" or "REG{}_{}";
/// any other kind is unreachable code.
std::string RegTagInfo(const RegTag& tag);

} // namespace Shader::IR
