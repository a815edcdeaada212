// Shader binding: each call loads one hardware stage's program address, resource words and
// stage registers from the shader object's register record. The Update forms load the program
// and resource words but carry the context registers in NOP packets the command processor
// ignores, so the context stays as the last Set call left it.

#include <algorithm>
#include <array>
#include <initializer_list>
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/cmd_writer.h"
#include "core/libraries/gnmdriver/gnm_commands.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::PM4ItOpcode;

// Shader-register offsets (absolute) of each stage's program address and resource words.
constexpr u32 PgmLoPs = 0x2C08, Rsrc1Ps = 0x2C0A;
constexpr u32 PgmLoVs = 0x2C48, Rsrc1Vs = 0x2C4A;
constexpr u32 PgmLoGs = 0x2C88, Rsrc1Gs = 0x2C8A;
constexpr u32 PgmLoEs = 0x2CC8, Rsrc1Es = 0x2CCA;
constexpr u32 PgmLoHs = 0x2D08, Rsrc1Hs = 0x2D0A;
// Rsrc2Ls has its own name because the LS sequence also writes that register by itself. The other
// stages reach their second resource word as the register right after Rsrc1, just as the high
// address word lands right after PgmLo.
constexpr u32 PgmLoLs = 0x2D48, Rsrc1Ls = 0x2D4A, Rsrc2Ls = 0x2D4B;
constexpr u32 ComputeNumThreadX = 0x2E07, ComputePgmLo = 0x2E0C, ComputeRsrc1 = 0x2E12;
// Context registers.
constexpr u32 CbShaderMask = 0xA08F;
constexpr u32 SpiVsOutConfig = 0xA1B1;
constexpr u32 SpiPsInputEna = 0xA1B3;
constexpr u32 SpiPsInControl = 0xA1B6;
constexpr u32 SpiBarycCntl = 0xA1B8;
constexpr u32 SpiShaderPosFormat = 0xA1C3;
constexpr u32 SpiShaderZFormat = 0xA1C4;
constexpr u32 DbShaderControl = 0xA203;
constexpr u32 PaClVsOutCntl = 0xA207;
constexpr u32 VgtHosMaxTessLevel = 0xA286;
constexpr u32 VgtGsOutPrimType = 0xA29B;
constexpr u32 VgtLsHsConfig = 0xA2D6;
constexpr u32 VgtTfParam = 0xA2DB;
constexpr u32 VgtGsInstanceCnt = 0xA2E4;
constexpr u32 VgtStrmoutConfig = 0xA2E5;

/// The first body dword of a register-update NOP names the context register it carries.
constexpr u32 RegisterUpdateTag = 0xC01E0000;

// Length of each stage's sequence in dwords. It is both the smallest buffer a call accepts and the
// offset its NOP filler runs to, so packets added to a sequence have to fit inside this number.
constexpr u32 CsLength = 25, EsLength = 20, GsLength = 29, HsLength = 30, LsLength = 23,
              PsLength = 40, VsLength = 29;

/// Context writes of a Set call, or the register-update NOPs of an Update call.
class StageWriter : public CmdWriter {
public:
    StageWriter(u32* cmdbuf, bool update) : CmdWriter{cmdbuf}, update{update} {}

    // Addresses are in units of 256 bytes: address_lo goes to pgm_lo and address_hi to the
    // register after it.
    StageWriter& Program(u32 pgm_lo, u32 address_lo, u32 address_hi) {
        const u32 values[2] = {address_lo, address_hi};
        SetRegs(pgm_lo, values);
        return *this;
    }
    // One packet covers both resource words, so rsrc1_reg must be the RSRC1 offset and RSRC2 must
    // directly follow it.
    StageWriter& Resources(u32 rsrc1_reg, u32 rsrc1, u32 rsrc2) {
        const u32 values[2] = {rsrc1, rsrc2};
        SetRegs(rsrc1_reg, values);
        return *this;
    }
    // Writes values to consecutive context registers starting at reg, or only records them when
    // updating. The NOP form takes a header, a tag and n values, n + 2 dwords, the same as a PM4
    // register write of n values, so Set and Update sequences stay equally long.
    StageWriter& Context(u32 reg, std::initializer_list<u32> values) {
        const std::span<const u32> span{values.begin(), values.size()};
        if (update) {
            // The body count includes the tag: two values make a three-dword body.
            Put(Type3(PM4ItOpcode::Nop, static_cast<u32>(values.size()) + 1));
            Put(RegisterUpdateTag | (reg - ContextRegBase));
            Put(span);
        } else {
            SetRegs(reg, span);
        }
        return *this;
    }

private:
    // Affects Context() only; Program(), Resources() and direct SetReg() calls write real
    // registers in both forms.
    bool update;
};

/// RSRC1 with the modifier's fields in place of the record's (0 keeps the record's word).
constexpr u32 ApplyModifier(u32 rsrc1, u32 modifier, u32 keep_mask) {
    // The modifier replaces whole fields, it does not merge with them: rsrc1 0x3C1 with modifier
    // 0x40 and keep mask 0xFFFFFC3F gives 0x001 | 0x40 = 0x041. Because 0 means "no modifier", it
    // cannot be used to clear the fields.
    return modifier == 0 ? rsrc1 : ((rsrc1 & keep_mask) | modifier);
}

// Bits a modifier may set. The keep masks passed to ApplyModifier are their complements,
// 0xFFFFFC3F and 0xFCFFFC3F, so a change here must be made there too.
constexpr u32 CsModifierBits = 0x000003C0;
constexpr u32 VsModifierBits = 0x030003C0;

/// The checks after the size check, in order; false when the call is refused (logged).
struct RecordChecks {
    const char* null_message;
    const char* modifier_message;
    const char* address_message;
};
constexpr RecordChecks CsChecks{"Null pointer in shader registers.", "Invalid modifier mask.",
                                "Invalid shader address."};
constexpr RecordChecks StageChecks{"Null pointer passed as argument", "Invalid modifier mask",
                                   "Invalid shader address"};

// The null test has to come first because the last test reads regs[1]. The default modifier_bits
// of ~0u lets every modifier through, which suits stages that take none.
bool CheckRecord(const u32* regs, const RecordChecks& checks, u32 modifier = 0,
                 u32 modifier_bits = ~0u) {
    if (!regs) {
        LOG_ERROR(Lib_GnmDriver, "{}", checks.null_message);
        return false;
    }
    if ((modifier & ~modifier_bits) != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", checks.modifier_message);
        return false;
    }
    // regs[1] is the high address word. Callers then write a literal 0 for it, so a record's
    // program must lie below 2^40: 32 bits of address in 256-byte units.
    if (regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", checks.address_message);
        return false;
    }
    return true;
}

// A null or short buffer is refused without a log line, before the record is looked at. The record
// is read up to regs[6].
s32 SetCs(u32* cmdbuf, u32 size, const u32* regs, u32 modifier, bool with_modifier) {
    if (!cmdbuf || size < CsLength) {
        return -1;
    }
    if (!CheckRecord(regs, CsChecks, modifier, with_modifier ? CsModifierBits : ~0u)) {
        return -1;
    }
    const u32 rsrc1 = with_modifier ? ApplyModifier(regs[2], modifier, 0xFFFFFC3F) : regs[2];
    StageWriter w{cmdbuf, false};
    w.Program(ComputePgmLo, regs[0], 0).Resources(ComputeRsrc1, rsrc1, regs[3]);
    // The three thread counts go to consecutive registers, 0x2E07 to 0x2E09.
    const u32 threads[3] = {regs[4], regs[5], regs[6]};
    w.SetRegs(ComputeNumThreadX, threads);
    w.NopTo(CsLength);
    return 0;
}

// Reads regs[0] to regs[6]. Two address words and two resource words take 4 dwords each and the
// three context packets 3 each, 17 in all; filler brings that to 29.
s32 WriteGs(u32* cmdbuf, u32 size, const u32* regs, bool update) {
    if (!cmdbuf || size < GsLength) {
        return -1;
    }
    if (!CheckRecord(regs, StageChecks)) {
        return -1;
    }
    StageWriter w{cmdbuf, update};
    w.Program(PgmLoGs, regs[0], 0).Resources(Rsrc1Gs, regs[2], regs[3]);
    w.Context(VgtStrmoutConfig, {regs[4]})
        .Context(VgtGsOutPrimType, {regs[5]})
        .Context(VgtGsInstanceCnt, {regs[6]});
    w.NopTo(GsLength);
    return 0;
}

s32 WriteHs(u32* cmdbuf, u32 size, const u32* regs, u32 ls_hs_config, bool update) {
    // The Update form also fits a 29-dword reservation: its filler then ends one dword early.
    const u32 min_size = update ? HsLength - 1 : HsLength;
    if (!cmdbuf || size < min_size) {
        return -1;
    }
    if (!CheckRecord(regs, StageChecks)) {
        return -1;
    }
    StageWriter w{cmdbuf, update};
    w.Program(PgmLoHs, regs[0], 0).Resources(Rsrc1Hs, regs[2], regs[3]);
    // regs[5] and regs[6] fill two neighbouring registers, so they share a packet, while regs[4]
    // goes out after them. ls_hs_config comes from the caller, not from the record.
    w.Context(VgtHosMaxTessLevel, {regs[5], regs[6]})
        .Context(VgtTfParam, {regs[4]})
        .Context(VgtLsHsConfig, {ls_hs_config});
    // An Update call with size 29 is filled to 29 and one with size 100 to 30. A Set call has
    // already been refused below 30, so it always ends at 30.
    w.NopTo(std::min(size, HsLength));
    return 0;
}

// This stage writes no context registers, so there is no update flag and the record is read only
// up to regs[3].
s32 WriteEsLike(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    if (!cmdbuf || size < EsLength) {
        return -1;
    }
    if (!CheckRecord(regs, StageChecks, modifier, VsModifierBits)) {
        return -1;
    }
    StageWriter w{cmdbuf, false};
    w.Program(PgmLoEs, regs[0], 0)
        .Resources(Rsrc1Es, ApplyModifier(regs[2], modifier, 0xFCFFFC3F), regs[3]);
    w.NopTo(EsLength);
    return 0;
}

/// The pixel-stage sequence with the record's program address or an explicit one.
void WritePs(u32* cmdbuf, const u32* regs, u32 address_lo, u32 address_hi, bool update) {
    StageWriter w{cmdbuf, update};
    w.Program(PgmLoPs, address_lo, address_hi).Resources(Rsrc1Ps, regs[2], regs[3]);
    // Needs all twelve record words. The first two packets carry two values each, for 0xA1C4 and
    // 0xA1C5, then 0xA1B3 and 0xA1B4.
    w.Context(SpiShaderZFormat, {regs[4], regs[5]})
        .Context(SpiPsInputEna, {regs[6], regs[7]})
        .Context(SpiPsInControl, {regs[8]})
        .Context(SpiBarycCntl, {regs[9]})
        .Context(DbShaderControl, {regs[10]})
        .Context(CbShaderMask, {regs[11]});
    w.NopTo(PsLength);
}

/// No pixel shader: the program address 0, and depth-shader control 0.
void WriteNoPs(u32* cmdbuf, bool update, bool sets_mask) {
    StageWriter w{cmdbuf, update};
    // The resource words are left as they were. In the update form the depth control is carried in
    // a NOP, so only the program address really changes here.
    w.Program(PgmLoPs, 0, 0).Context(DbShaderControl, {0});
    if (sets_mask) {
        // A real register write in both forms.
        w.SetReg(CbShaderMask, 0xF);
    }
    w.NopTo(PsLength);
}

// Unlike the other stages, a null record is a valid request here and unbinds the pixel shader.
// That is why CheckRecord, which refuses null, is not used. sdk350 matters only in that null case.
s32 Ps(u32* cmdbuf, u32 size, const u32* regs, bool update, bool sdk350) {
    if (!cmdbuf || size < PsLength) {
        return -1;
    }
    if (!regs) {
        WriteNoPs(cmdbuf, update, sdk350);
        return 0;
    }
    if (regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address.");
        return -1;
    }
    WritePs(cmdbuf, regs, regs[0], 0, update);
    return 0;
}

// rsrc1 is a parameter because the caller may have applied a modifier; regs[2] is not read here.
// The context words are sent in the order regs[6], regs[4], regs[5].
void WriteVs(u32* cmdbuf, const u32* regs, u32 address_lo, u32 address_hi, u32 rsrc1,
             bool update) {
    StageWriter w{cmdbuf, update};
    w.Program(PgmLoVs, address_lo, address_hi).Resources(Rsrc1Vs, rsrc1, regs[3]);
    w.Context(PaClVsOutCntl, {regs[6]})
        .Context(SpiVsOutConfig, {regs[4]})
        .Context(SpiShaderPosFormat, {regs[5]});
    w.NopTo(VsLength);
}

s32 Vs(u32* cmdbuf, u32 size, const u32* regs, u32 modifier, bool update) {
    if (!cmdbuf || size < VsLength) {
        return -1;
    }
    if (!CheckRecord(regs, StageChecks, modifier, VsModifierBits)) {
        return -1;
    }
    WriteVs(cmdbuf, regs, regs[0], 0, ApplyModifier(regs[2], modifier, 0xFCFFFC3F), update);
    return 0;
}

// The embedded programs. Each blob: code, the "OrbShdr" information block, the register
// values. The register records the binding calls use follow the blobs.
alignas(256) constexpr std::array<u32, 29> PixelShader0 = {
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000,
    0xBF810000, 0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D,
    0x72044B7B, 0x0000000F, 0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000,
    0x00000004, 0x00000002, 0x00000002, 0x00000000, 0x00000000, 0x00000010, 0x0000000F,
    0x0000000C};
// The 256-byte alignment is required: ProgramAddress drops the low 8 bits, so a less aligned blob
// would be bound at an earlier address.
alignas(256) constexpr std::array<u32, 27> PixelShader1 = {
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F,
    0x07726468, 0x00001841, 0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F,
    0x0FE000F2, 0x00000000, 0x00002000, 0x00000000, 0x00000000, 0x00000002, 0x00000002,
    0x00000002, 0x00000000, 0x00000000, 0x00000010, 0x00000003, 0x0000000C};
alignas(256) constexpr std::array<u32, 32> VertexShader0 = {
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1,
    0x7E020B01, 0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F,
    0x03030303, 0xBF810000, 0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F,
    0x9B2DA5CF, 0xFF7C5B7D, 0x00000017, 0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004,
    0x00000000, 0x00000004, 0x00000000, 0x00000007};

struct EmbeddedRecord {
    // Same layout as a caller's record, but words 0 and 1 stay 0 because the address is held in
    // program.
    std::array<u32, 12> regs;
    u64 program; ///< blob address / 256
};

u64 ProgramAddress(const void* blob) {
    return reinterpret_cast<u64>(blob) >> 8;
}

const std::array<EmbeddedRecord, 2>& PixelRecords() {
    // Built on the first call, since a blob's address cannot be converted to an integer in a
    // constant expression.
    static const std::array<EmbeddedRecord, 2> records{{
        {{0, 0, 0x000C0000, 0x00000004, 0, 4, 2, 2, 0, 0, 0x10, 0xF},
         ProgramAddress(PixelShader0.data())},
        {{0, 0, 0x00002000, 0x00000000, 0, 2, 2, 2, 0, 0, 0x10, 0x3},
         ProgramAddress(PixelShader1.data())},
    }};
    return records;
}

const EmbeddedRecord& VertexRecord() {
    // Seven words are given, as many as WriteVs needs; the other five are zero.
    static const EmbeddedRecord record{{0, 0, 0x000C0000, 0x00000004, 0, 4, 0},
                                       ProgramAddress(VertexShader0.data())};
    return record;
}

} // namespace

// The span views static storage and covers the whole blob, including the information block and
// register values after the code. Any value other than the two pixel ones yields the vertex blob.
std::span<const u32> EmbeddedShaderBlob(EmbeddedShader shader) {
    switch (shader) {
    case EmbeddedShader::Pixel0:
        return PixelShader0;
    case EmbeddedShader::Pixel1:
        return PixelShader1;
    default:
        return VertexShader0;
    }
}

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* regs) {
    return SetCs(cmdbuf, size, regs, 0, false);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    return SetCs(cmdbuf, size, regs, modifier, true);
}

s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    return WriteEsLike(cmdbuf, size, regs, modifier);
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* regs) {
    return WriteGs(cmdbuf, size, regs, false);
}

s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* regs) {
    return WriteGs(cmdbuf, size, regs, true);
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* regs, u32 ls_hs_config) {
    return WriteHs(cmdbuf, size, regs, ls_hs_config, false);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* regs, u32 ls_hs_config) {
    return WriteHs(cmdbuf, size, regs, ls_hs_config, true);
}

// The bits cleared depend on the modifier. With RSRC1 0x030C0000, modifier 0x40 gives 0x030C0040,
// while 0x01000040 gives 0x010C0040. The ES and VS calls would turn the first case into
// 0x000C0040.
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    if (!cmdbuf || size < LsLength) {
        return -1;
    }
    if (!CheckRecord(regs, StageChecks, modifier, VsModifierBits)) {
        return -1;
    }
    // A modifier within the compute-style bits keeps RSRC1's bits 24 and 25.
    const u32 keep = (modifier & ~CsModifierBits) == 0 ? 0xFFFFFC3F : 0xFCFFFC3F;
    StageWriter w{cmdbuf, false};
    w.Program(PgmLoLs, regs[0], 0);
    // RSRC2 is sent alone first, then again with RSRC1 in the next packet, both times with the
    // same value.
    w.SetReg(Rsrc2Ls, regs[3]);
    w.Resources(Rsrc1Ls, ApplyModifier(regs[2], modifier, keep), regs[3]);
    w.NopTo(LsLength);
    return 0;
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* regs) {
    return Ps(cmdbuf, size, regs, false, false);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* regs) {
    return Ps(cmdbuf, size, regs, false, true);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* regs) {
    return Ps(cmdbuf, size, regs, true, false);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* regs) {
    return Ps(cmdbuf, size, regs, true, true);
}

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    return Vs(cmdbuf, size, regs, modifier, false);
}

s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    return Vs(cmdbuf, size, regs, modifier, true);
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id) {
    // The id is tested before the buffer, so an unknown id returns its own error code even when
    // cmdbuf is null. The test also keeps the array index below in range.
    if (shader_id >= 2) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_UNKNOWN_EMBEDDED_SHADER;
    }
    if (!cmdbuf || size < PsLength) {
        return -1;
    }
    const EmbeddedRecord& record = PixelRecords()[shader_id];
    // The blob's address may need the high word, which caller records must leave 0. For example,
    // 0x7F1234567800 becomes 0x7F12345678, split into low 0x12345678 and high 0x7F.
    WritePs(cmdbuf, record.regs.data(), static_cast<u32>(record.program),
            static_cast<u32>(record.program >> 32), false);
    return 0;
}

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier) {
    // Only id 0 exists for the vertex stage.
    if (shader_id != 0) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_UNKNOWN_EMBEDDED_SHADER;
    }
    if (!cmdbuf || size < VsLength) {
        return -1;
    }
    const EmbeddedRecord& record = VertexRecord();
    WriteVs(cmdbuf, record.regs.data(), static_cast<u32>(record.program),
            static_cast<u32>(record.program >> 32), record.regs[2], false);
    return 0;
}

} // namespace Libraries::GnmDriver
