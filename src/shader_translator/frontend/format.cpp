/*
 * Maps between the raw opcode fields of each encoding and the one global opcode number space, and
 * looks up format rows and printed names. The encoding lookups go through FindEncoding, which
 * picks the row of kEncodings that holds an encoding's name, its first global number and its
 * format table. VOP3 needs its own arithmetic in RawToOpcode and OpcodeToIndex, because part of
 * its raw space stands for VOPC, VOP2 and VOP1 opcodes that keep their global numbers. All tables
 * are constants, so the functions share no mutable state.
 */
#include "shader_translator/frontend/format.h"
#include "common/assert.h"
#include <array>
#include <span>

namespace Shader::Gcn {

namespace {

#include "gcn_formats.inc"

struct OpcodeName {
    Opcode opcode;
    std::string_view name;
};

// Expanded from the same list that defines the Opcode enumerators, with each name turned into a
// string, so a printed name is spelled exactly like its enumerator.
constexpr OpcodeName kOpcodeNames[] = {
#define GCN_OPCODE(name, number) {Opcode::name, #name},
#include "gcn_opcodes.inc"
#undef GCN_OPCODE
};

// Indexed by the numeric value of InstCategory, so the order here must follow the enumerators 0 to
// 9.
constexpr std::array<std::string_view, 10> kCategoryNames = {
    "Undefined",   "ScalarALU", "ScalarMemory",        "VectorALU", "VectorMemory",
    "FlowControl", "DataShare", "VectorInterpolation", "Export",    "DebugProfile",
};

struct EncodingInfo {
    InstEncoding encoding;
    std::string_view name;
    // Global number of the encoding's raw opcode 0; raw opcode 3 of SOPK, for instance, is 45 + 3
    // = 48.
    u32 base;
    std::span<const InstFormat> table;
};

// FindEncoding addresses these rows by fixed position. A new or moved row has to be matched in its
// switch and in EncodingTableInOrder.
constexpr std::array<EncodingInfo, 17> kEncodings = {{
    {InstEncoding::SOP2, "SOP2", 0, kFormatSOP2},
    {InstEncoding::SOPK, "SOPK", 45, kFormatSOPK},
    {InstEncoding::SOP1, "SOP1", 67, kFormatSOP1},
    {InstEncoding::SOPC, "SOPC", 121, kFormatSOPC},
    {InstEncoding::SOPP, "SOPP", 138, kFormatSOPP},
    {InstEncoding::VOPC, "VOPC", 165, kFormatVOPC},
    {InstEncoding::VOP2, "VOP2", 413, kFormatVOP2},
    {InstEncoding::VOP1, "VOP1", 473, kFormatVOP1},
    {InstEncoding::VOP3, "VOP3", 559, kFormatVOP3},
    {InstEncoding::VINTRP, "VINTRP", 1583, kFormatVINTRP},
    {InstEncoding::SMRD, "SMRD", 1586, kFormatSMRD},
    {InstEncoding::DS, "DS", 1618, kFormatDS},
    {InstEncoding::MUBUF, "MUBUF", 1874, kFormatMUBUF},
    {InstEncoding::MTBUF, "MTBUF", 1988, kFormatMTBUF},
    {InstEncoding::MIMG, "MIMG", 1996, kFormatMIMG},
    {InstEncoding::EXP, "EXP", 2108, kFormatEXP},
    {InstEncoding::VOP3P, "VOP3P", 2109, kFormatVOP3P},
}};

// The VOP3 raw opcode space holds the VOPC, VOP2 and VOP1 opcodes at these offsets.
constexpr u32 kVop3VopcEnd = 248;
// The End values are exclusive. Raw codes between the ranges (248..255, 316..383) and from 470 up
// are opcodes of VOP3 itself.
constexpr u32 kVop3Vop2Begin = 256;
constexpr u32 kVop3Vop2End = 316;
constexpr u32 kVop3Vop1Begin = 384;
constexpr u32 kVop3Vop1End = 470;

// Gives nullptr for a value that is no enumerator, which the callers must test before they use the
// row.
const EncodingInfo* FindEncoding(InstEncoding encoding) noexcept {
    // Called for every decoded instruction: a switch rather than a search.
    switch (encoding) {
    case InstEncoding::SOP2:
        return &kEncodings[0];
    case InstEncoding::SOPK:
        return &kEncodings[1];
    case InstEncoding::SOP1:
        return &kEncodings[2];
    case InstEncoding::SOPC:
        return &kEncodings[3];
    case InstEncoding::SOPP:
        return &kEncodings[4];
    case InstEncoding::VOPC:
        return &kEncodings[5];
    case InstEncoding::VOP2:
        return &kEncodings[6];
    case InstEncoding::VOP1:
        return &kEncodings[7];
    case InstEncoding::VOP3:
        return &kEncodings[8];
    case InstEncoding::VINTRP:
        return &kEncodings[9];
    case InstEncoding::SMRD:
        return &kEncodings[10];
    case InstEncoding::DS:
        return &kEncodings[11];
    case InstEncoding::MUBUF:
        return &kEncodings[12];
    case InstEncoding::MTBUF:
        return &kEncodings[13];
    case InstEncoding::MIMG:
        return &kEncodings[14];
    case InstEncoding::EXP:
        return &kEncodings[15];
    case InstEncoding::VOP3P:
        return &kEncodings[16];
    }
    return nullptr;
}

// Compares the table with the positions the switch above relies on, so that a reordered row stops
// the build instead of giving one encoding the name, base and formats of another.
constexpr bool EncodingTableInOrder() {
    constexpr InstEncoding order[] = {InstEncoding::SOP2,   InstEncoding::SOPK,  InstEncoding::SOP1,
                                      InstEncoding::SOPC,   InstEncoding::SOPP,  InstEncoding::VOPC,
                                      InstEncoding::VOP2,   InstEncoding::VOP1,  InstEncoding::VOP3,
                                      InstEncoding::VINTRP, InstEncoding::SMRD,  InstEncoding::DS,
                                      InstEncoding::MUBUF,  InstEncoding::MTBUF, InstEncoding::MIMG,
                                      InstEncoding::EXP,    InstEncoding::VOP3P};
    for (size_t i = 0; i < kEncodings.size(); ++i) {
        if (kEncodings[i].encoding != order[i]) {
            return false;
        }
    }
    return true;
}
static_assert(EncodingTableInOrder());

} // namespace

u32 FormatTableSize(InstEncoding encoding) noexcept {
    const EncodingInfo* info = FindEncoding(encoding);
    return info ? static_cast<u32>(info->table.size()) : 0;
}

std::span<const InstFormat> FormatTable(InstEncoding encoding) noexcept {
    const EncodingInfo* info = FindEncoding(encoding);
    return info ? info->table : std::span<const InstFormat>{};
}

InstFormat InstructionFormat(InstEncoding encoding, u32 index) {
    const EncodingInfo* info = FindEncoding(encoding);
    if (!info) {
        UNREACHABLE();
    }
    // Gives a default row, for which IsEmpty() is true, so an opcode beyond the table looks the
    // same as one the table leaves empty.
    if (index >= info->table.size()) {
        return {};
    }
    return info->table[index];
}

// For VOP3 each shared range is shifted onto the numbers of the 32-bit form. Raw 256 becomes 256 +
// 157 = 413, the first VOP2 number, and raw 384 becomes 384 + 89 = 473, the first VOP1 number.
Opcode RawToOpcode(InstEncoding encoding, u32 raw) noexcept {
    if (encoding == InstEncoding::VOP3) {
        if (raw < kVop3VopcEnd) {
            return static_cast<Opcode>(raw + 165);
        }
        if (raw >= kVop3Vop2Begin && raw < kVop3Vop2End) {
            return static_cast<Opcode>(raw + 157);
        }
        if (raw >= kVop3Vop1Begin && raw < kVop3Vop1End) {
            return static_cast<Opcode>(raw + 89);
        }
        return static_cast<Opcode>(raw + 559);
    }
    const EncodingInfo* info = FindEncoding(encoding);
    return static_cast<Opcode>(raw + (info ? info->base : 0));
}

// Inverse of RawToOpcode: for VOP3 number 413 gives row 256 again, so the VOP3 table is indexed by
// the full raw opcode and has its own rows for the shared opcodes.
u32 OpcodeToIndex(InstEncoding encoding, Opcode opcode) noexcept {
    const u32 number = static_cast<u32>(opcode);
    if (encoding == InstEncoding::VOP3) {
        if (number >= 165 && number < 413) {
            return number - 165;
        }
        if (number >= 413 && number < 473) {
            return number - 157;
        }
        if (number >= 473 && number < 559) {
            return number - 89;
        }
        // A number below 165 wraps around to a huge unsigned index here, which InstructionFormat
        // answers with an empty row.
        return number - 559;
    }
    const EncodingInfo* info = FindEncoding(encoding);
    return info ? number - info->base : number;
}

std::string_view GetOpcodeName(Opcode opcode) noexcept {
    // Only used when a message or a listing is produced: a linear search is enough.
    for (const OpcodeName& entry : kOpcodeNames) {
        if (entry.opcode == opcode) {
            return entry.name;
        }
    }
    return {};
}

std::optional<Opcode> FindOpcodeByName(std::string_view name) noexcept {
    // The comparison is case-sensitive, so the lower-case names that FormatInstruction prints are
    // not found.
    for (const OpcodeName& entry : kOpcodeNames) {
        if (entry.name == name) {
            return entry.opcode;
        }
    }
    return std::nullopt;
}

std::string_view GetCategoryName(InstCategory category) noexcept {
    const auto index = static_cast<u32>(category);
    return index < kCategoryNames.size() ? kCategoryNames[index] : std::string_view{};
}

std::string_view GetEncodingName(InstEncoding encoding) noexcept {
    const EncodingInfo* info = FindEncoding(encoding);
    return info ? info->name : std::string_view{};
}

} // namespace Shader::Gcn
