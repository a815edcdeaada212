#pragma once

#include "common/types.h"
#include <optional>
#include <span>
#include <string_view>

namespace Shader::Gcn {

/// The encoding of an instruction; each value is the fixed high bits of its first word.
enum class InstEncoding : u32 {
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    SMRD = 0xC0000000,
    VINTRP = 0xC8000000,
    VOP3P = 0xCC000000,
    VOP3 = 0xD0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
    VOP2 = 0x00000000,
    VOPC = 0x7C000000,
    VOP1 = 0x7E000000,
};

/// Which translator handles an instruction.
enum class InstCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

/// A finer grouping than the category, carried in every format row (0 on empty rows).
enum class InstClass : u32 {
    Undefined = 0,
#define GCN_CLASS(name, number) name = number,
#include "gcn_classes.inc"
#undef GCN_CLASS
};

/// Number type of an operand.
enum class OperandType : u32 {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
};

/// One number space for the opcodes of all encodings: the raw opcode plus the encoding's base.
/// The VOP3 forms of VOPC, VOP2 and VOP1 opcodes share the numbers of their 32-bit forms.
enum class Opcode : u32 {
#define GCN_OPCODE(name, number) name = number,
#include "gcn_opcodes.inc"
#undef GCN_OPCODE
};

/// One row of an encoding's format table. A row whose src_type or dst_type is Undefined is
/// empty: the opcode is not accepted.
struct InstFormat {
    InstClass op_class = InstClass::Undefined;
    InstCategory category = InstCategory::Undefined;
    u32 src_count = 0;
    u32 dst_count = 0;
    OperandType src_type = OperandType::Undefined;
    OperandType dst_type = OperandType::Undefined;

    [[nodiscard]] constexpr bool IsEmpty() const noexcept {
        return src_type == OperandType::Undefined || dst_type == OperandType::Undefined;
    }
};

/// Number of rows of an encoding's format table (0 for an unknown encoding).
[[nodiscard]] u32 FormatTableSize(InstEncoding encoding) noexcept;

/// The rows of an encoding's format table (empty for an unknown encoding).
[[nodiscard]] std::span<const InstFormat> FormatTable(InstEncoding encoding) noexcept;

/// Row `index` of the encoding's table. An index past the table's end gives an empty row; an
/// unknown encoding is a broken invariant (the decoder only produces the known ones).
[[nodiscard]] InstFormat InstructionFormat(InstEncoding encoding, u32 index);

/// Global opcode of a raw opcode field (for VOP3 the 10-bit raw opcode).
[[nodiscard]] Opcode RawToOpcode(InstEncoding encoding, u32 raw) noexcept;

/// Row index of a global opcode in its encoding's table; an unknown encoding leaves the number
/// unchanged.
[[nodiscard]] u32 OpcodeToIndex(InstEncoding encoding, Opcode opcode) noexcept;

/// Name of an opcode ("V_ADD_F32"), or an empty name when the number has none.
[[nodiscard]] std::string_view GetOpcodeName(Opcode opcode) noexcept;

/// The opcode of a name (exact, upper case), if the tables have it.
[[nodiscard]] std::optional<Opcode> FindOpcodeByName(std::string_view name) noexcept;

/// Printed name of a category; an empty name above DebugProfile.
[[nodiscard]] std::string_view GetCategoryName(InstCategory category) noexcept;

/// Name of an encoding ("VOP3"), or an empty name.
[[nodiscard]] std::string_view GetEncodingName(InstEncoding encoding) noexcept;

/// Whether the encoding's instructions take two words (one otherwise).
[[nodiscard]] constexpr bool IsWideEncoding(InstEncoding encoding) noexcept {
    switch (encoding) {
    case InstEncoding::VOP3P:
    case InstEncoding::VOP3:
    case InstEncoding::DS:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::EXP:
        return true;
    default:
        return false;
    }
}

} // namespace Shader::Gcn
