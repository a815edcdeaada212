/*
 * Builds the machine words of an instruction from an opcode name and its fields. Each encoder ORs
 * the fixed top bits of its format, the opcode number that Raw looks up and the operand fields
 * shifted into place. Fields are not masked, so a value too wide for its field spills into the
 * neighbouring bits. Join strings the results, and any literal words, into one program.
 */
#pragma once

// Encoders of single GCN instructions for the translator tests, by opcode name.

#include "shader_translator/frontend/format.h"
#include <gtest/gtest.h>
#include <string_view>
#include <vector>

namespace Shader::Test {

// A name that is not found records a test failure and encodes opcode 0. EXPECT is used because
// gtest's ASSERT macros cannot return from a function with a result.
inline u32 Raw(Gcn::InstEncoding encoding, std::string_view name) {
    const std::optional<Gcn::Opcode> opcode = Gcn::FindOpcodeByName(name);
    EXPECT_TRUE(opcode.has_value()) << name;
    return opcode ? Gcn::OpcodeToIndex(encoding, *opcode) : 0;
}

using Words = std::vector<u32>;

/// Scalar operand codes: 0..103 SGPRs, 128 + n inline n, 255 literal (append it).
inline Words Sop2(std::string_view op, u32 sdst, u32 s0, u32 s1) {
    return {0x80000000u | Raw(Gcn::InstEncoding::SOP2, op) << 23 | sdst << 16 | s1 << 8 | s0};
}
inline Words Sop1(std::string_view op, u32 sdst, u32 s0) {
    return {0xBE800000u | sdst << 16 | Raw(Gcn::InstEncoding::SOP1, op) << 8 | s0};
}
inline Words Sopk(std::string_view op, u32 sdst, u16 k) {
    return {0xB0000000u | Raw(Gcn::InstEncoding::SOPK, op) << 23 | sdst << 16 | k};
}
inline Words Sopc(std::string_view op, u32 s0, u32 s1) {
    return {0xBF000000u | Raw(Gcn::InstEncoding::SOPC, op) << 16 | s1 << 8 | s0};
}
inline Words Sopp(std::string_view op, u16 imm = 0) {
    return {0xBF800000u | Raw(Gcn::InstEncoding::SOPP, op) << 16 | imm};
}
/// offset is a dword count with imm, else an SGPR number (or 255 and a literal).
inline Words Smrd(std::string_view op, u32 sdst, u32 sbase_pair, bool imm, u32 offset) {
    // The offset field is 8 bits wide, right below the imm bit. sbase_pair counts pairs, so a base
    // in s4 is passed as 2.
    return {0xC0000000u | Raw(Gcn::InstEncoding::SMRD, op) << 22 | sdst << 15 | sbase_pair << 9 |
            u32{imm} << 8 | offset};
}

struct BufferFields {
    u32 offset = 0;
    bool offen = false;
    bool idxen = false;
    bool glc = false;
    bool addr64 = false;
    bool lds = false;
    bool slc = false;
    u32 vaddr = 0;
    u32 vdata = 0;
    u32 srsrc = 0; ///< register quad
    // Code 128 is the inline constant 0, so by default no scalar offset is added.
    u32 soffset = 128;
    u32 dfmt = 0; ///< typed only
    u32 nfmt = 0;
};
inline Words Mubuf(std::string_view op, const BufferFields& f) {
    return {0xE0000000u | Raw(Gcn::InstEncoding::MUBUF, op) << 18 | u32{f.lds} << 16 |
                u32{f.addr64} << 15 | u32{f.glc} << 14 | u32{f.idxen} << 13 | u32{f.offen} << 12 |
                f.offset,
            f.soffset << 24 | u32{f.slc} << 22 | f.srsrc << 16 | f.vdata << 8 | f.vaddr};
}
// Shares its second word with Mubuf, but the opcode starts at bit 16, where Mubuf has lds, so
// f.lds is ignored here.
inline Words Mtbuf(std::string_view op, const BufferFields& f) {
    return {0xE8000000u | f.nfmt << 23 | f.dfmt << 19 | Raw(Gcn::InstEncoding::MTBUF, op) << 16 |
                u32{f.addr64} << 15 | u32{f.glc} << 14 | u32{f.idxen} << 13 | u32{f.offen} << 12 |
                f.offset,
            f.soffset << 24 | u32{f.slc} << 22 | f.srsrc << 16 | f.vdata << 8 | f.vaddr};
}

struct ImageFields {
    u32 dmask = 0xF;
    bool unorm = false;
    bool glc = false;
    bool da = false;
    bool r128 = false;
    u32 vaddr = 0;
    u32 vdata = 0;
    u32 srsrc = 0;
    u32 ssamp = 0;
};
inline Words Mimg(std::string_view op, const ImageFields& f) {
    return {0xF0000000u | Raw(Gcn::InstEncoding::MIMG, op) << 18 | u32{f.r128} << 15 |
                u32{f.da} << 14 | u32{f.glc} << 13 | u32{f.unorm} << 12 | f.dmask << 8,
            f.ssamp << 21 | f.srsrc << 16 | f.vdata << 8 | f.vaddr};
}

// Keeps the order of parts; a literal has to follow its instruction directly.
inline Words Join(std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

} // namespace Shader::Test
