#pragma once

#include "common/types.h"
#include "shader_translator/frontend/format.h"
#include <array>
#include <optional>

namespace Shader::Gcn {

/// What an operand names. Each value is the first operand code of its range; codes that fall
/// in no named range (104, 105, 108..123, 125, 209..239) keep their own code as the value.
enum class OperandField : u32 {
    Sgpr = 0, ///< codes 0..103, the register number is the code
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    Zero = 128,
    IntPositive = 129, ///< 129..192: 1..64 (value = code - 128)
    IntNegative = 193, ///< 193..208: -1..-16 (value = 192 - code)
    FloatHalf = 240,
    FloatMinusHalf = 241,
    FloatOne = 242,
    FloatMinusOne = 243,
    FloatTwo = 244,
    FloatMinusTwo = 245,
    FloatFour = 246,
    FloatMinusFour = 247,
    InvTwoPi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZero = 251,
    ExecZero = 252,
    Scc = 253,
    LdsDirect = 254,
    Literal = 255, ///< the code is the literal word
    Vgpr = 256,    ///< the code is the register number
    Undefined = 0xFFFFFFFF,
};

enum class DppKind : u16 {
    DppQuadPerm = 0,
    DppRowShl = 0x101,
    DppRowShr = 0x111,
    DppRowRor = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

struct DppControl {
    DppKind kind = DppKind::DppQuadPerm;
    u16 value = 0; ///< quad permutation selector, or the shift or rotate amount
    bool bound_ctrl = false;
    u8 row_mask = 0;
    u8 bank_mask = 0;

    bool operator==(const DppControl&) const = default;
};

/// SDWA values meaning "not used".
constexpr u32 kSdwaNoDstMode = 3;
constexpr u32 kSdwaNoSel = 7;

struct InstOperand {
    OperandField field = OperandField::Undefined;
    OperandType type = OperandType::Undefined;
    bool neg = false;
    bool neg_hi = false; ///< packed: negate the high half; mixed precision: absolute value
    bool abs = false;
    bool sext = false;
    bool clamp = false; ///< destinations only
    f32 omod = 0.0f;    ///< destinations only: 2.0, 4.0 or 0.5; 0.0 means none
    bool op_sel = false;
    bool op_sel_hi = false;
    u32 sdwa_dst_mode = kSdwaNoDstMode;
    u32 sdwa_sel = kSdwaNoSel;
    std::optional<DppControl> dpp;
    u32 code = 0xFFFFFFFF; ///< register number, raw constant code or literal word
};

/// One decoded instruction.
struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    InstClass op_class = InstClass::Undefined;
    InstCategory category = InstCategory::Undefined;
    /// The encoding's remaining fields (first word in the low half), with the rewrites the
    /// decoder applies per encoding (dword counts of loads, DS and MIMG flags).
    u64 control = 0;
    u32 length = 0; ///< bytes, including a literal, SDWA or DPP word
    u32 src_count = 0;
    u32 dst_count = 0;
    std::array<InstOperand, 4> src{};
    std::array<InstOperand, 2> dst{}; ///< dst[1]: the scalar mask or carry destination

    /// Number of 32-bit words the instruction occupies.
    [[nodiscard]] u32 Words() const noexcept { return length / 4; }
    [[nodiscard]] u16 Simm16() const noexcept { return static_cast<u16>(control & 0xFFFF); }
};

// Bits of the rewritten control word.
namespace Control {
constexpr u32 SmrdDwordsShift = 9; ///< one of bits 9..13: 1, 2, 4, 8 or 16 dwords

constexpr u64 DsTwoAddresses = 1ULL << 18;
constexpr u64 DsSint32 = 1ULL << 19;
constexpr u64 DsSrc2 = 1ULL << 20;
constexpr u64 DsStride64 = 1ULL << 21;
constexpr u64 DsByte = 1ULL << 22;
constexpr u64 DsShort = 1ULL << 23;
constexpr u64 DsDword = 1ULL << 24;
constexpr u64 DsQword = 1ULL << 25;

constexpr u32 MubufDwordsShift = 56; ///< bits 56..58
constexpr u64 MubufByte = 1ULL << 59;
constexpr u64 MubufShort = 1ULL << 60;
constexpr u32 MubufComponentsShift = 61; ///< bits 61..63
constexpr u32 MtbufComponentsShift = 56; ///< bits 56..58

constexpr u64 MimgLod = 1ULL << 26;
constexpr u64 MimgBias = 1ULL << 27;
constexpr u64 MimgLodClamp = 1ULL << 28;
constexpr u64 MimgDerivatives = 1ULL << 29;
constexpr u64 MimgCoarseDerivatives = 1ULL << 30;
constexpr u64 MimgLodZero = 1ULL << 31;
constexpr u64 MimgCompare = 1ULL << 32;
constexpr u64 MimgOffset = 1ULL << 33;
} // namespace Control

} // namespace Shader::Gcn
