// GCN instruction decoding.
//
// An instruction is one or two 32-bit words whose fixed high bits name the encoding, followed
// by at most one extra word: a 32-bit literal constant (when a source of a 32-bit encoding names
// operand code 255, or for the three opcodes that always carry one), an SDWA word (source code
// 249) or a DPP word (source code 250). 64-bit encodings never take an extra word. The decoder
// extracts the operand fields per encoding, completes the record from the format tables and
// folds the fields that the translators need of the rest into one 64-bit control word.
//
// The words come from game memory: every read is checked against the end of the span, and
// every fault is returned to the caller rather than reported as a broken invariant.

#include "shader_translator/frontend/decode.h"
#include "common/logging/log.h"
#include <array>

namespace Shader::Gcn {

namespace {

constexpr u32 Bits(u64 value, u32 lo, u32 count) {
    return static_cast<u32>((value >> lo) & ((1ULL << count) - 1));
}
constexpr bool Bit(u64 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

constexpr std::array<f32, 4> kOutputModifiers = {0.0f, 2.0f, 4.0f, 0.5f};

InstOperand MakeOperand(OperandField field, u32 code, OperandType type = OperandType::Undefined) {
    InstOperand op;
    op.field = field;
    op.code = code;
    op.type = type;
    return op;
}

/// Classification of a 9-bit source code (vector registers from 256).
InstOperand SourceOperand(u32 code) {
    if (code < 104) {
        return MakeOperand(OperandField::Sgpr, code);
    }
    if (code >= 129 && code <= 192) {
        return MakeOperand(OperandField::IntPositive, code);
    }
    if (code >= 193 && code <= 208) {
        return MakeOperand(OperandField::IntNegative, code);
    }
    if (code & 0x100) {
        return MakeOperand(OperandField::Vgpr, code - 256);
    }
    return MakeOperand(static_cast<OperandField>(code), code);
}

/// Classification of an 8-bit scalar source code (no vector registers).
InstOperand ScalarOperand(u32 code) {
    return SourceOperand(code & 0xFF);
}

/// Classification of a 7-bit scalar destination code.
InstOperand ScalarDestination(u32 code) {
    if (code < 104) {
        return MakeOperand(OperandField::Sgpr, code);
    }
    return MakeOperand(static_cast<OperandField>(code), code);
}

InstOperand Vgpr(u32 code) {
    return MakeOperand(OperandField::Vgpr, code);
}
InstOperand Sgpr(u32 code) {
    return MakeOperand(OperandField::Sgpr, code);
}

// Sampling flags of the MIMG opcodes, by raw opcode.
constexpr std::array<u64, 112> MakeMimgFlags() {
    using namespace Control;
    std::array<u64, 112> flags{};
    constexpr u64 groups[4] = {0, MimgCompare, MimgOffset, MimgCompare | MimgOffset};
    constexpr u64 samples[8] = {
        0,       MimgLodClamp, MimgDerivatives,         MimgDerivatives | MimgLodClamp,
        MimgLod, MimgBias,     MimgBias | MimgLodClamp, MimgLodZero};
    constexpr u64 gathers[8] = {
        0, MimgLodClamp, 0, 0, MimgLod, MimgBias, MimgBias | MimgLodClamp, MimgLodZero};
    for (u32 op = 33; op < 64; ++op) {
        flags[op] = samples[op & 7] | groups[(op - 32) / 8];
    }
    for (u32 op = 64; op < 96; ++op) {
        // Raw opcodes 66, 67, 74, 75, ... have no flags at all, not even their group's.
        const u32 j = op & 7;
        flags[op] = (j == 2 || j == 3) ? 0 : gathers[j] | groups[(op - 64) / 8];
    }
    for (u32 op = 104; op < 112; ++op) {
        flags[op] = MimgCoarseDerivatives | ((op & 1) ? MimgLodClamp : 0) | groups[(op - 104) / 2];
    }
    return flags;
}
constexpr std::array<u64, 112> kMimgFlags = MakeMimgFlags();

constexpr u64 kMimgFlagMask = ((1ULL << 32) - 1) << 26; // bits 26..57

std::string_view DppKindName(DppKind kind) {
    return kind == DppKind::DppQuadPerm ? "DppQuadPerm" : "";
}

} // namespace

/// Bounded view of the words of one instruction.
struct InstDecoder::Reader {
    const u32* begin;
    size_t available;
    size_t used = 0;

    bool Take(u32& word) {
        if (used >= available) {
            return false;
        }
        word = begin[used++];
        return true;
    }
};

std::optional<InstEncoding> IdentifyEncoding(u32 w) noexcept {
    switch (w & 0xFF800000) {
    case 0xBE800000:
        return InstEncoding::SOP1;
    case 0xBF000000:
        return InstEncoding::SOPC;
    case 0xBF800000:
        return InstEncoding::SOPP;
    default:
        break;
    }
    switch (w & 0xFE000000) {
    case 0x7C000000:
        return InstEncoding::VOPC;
    case 0x7E000000:
        return InstEncoding::VOP1;
    default:
        break;
    }
    switch (w & 0xFC000000) {
    case 0xC8000000:
    case 0xCC000000:
    case 0xD0000000:
    case 0xD8000000:
    case 0xE0000000:
    case 0xE8000000:
    case 0xF0000000:
    case 0xF8000000:
        return static_cast<InstEncoding>(w & 0xFC000000);
    default:
        break;
    }
    if ((w & 0xF8000000) == 0xC0000000) {
        return InstEncoding::SMRD;
    }
    if ((w & 0xF0000000) == 0xB0000000) {
        return InstEncoding::SOPK;
    }
    if ((w & 0xC0000000) == 0x80000000) {
        return InstEncoding::SOP2;
    }
    if ((w & 0x80000000) == 0) {
        return InstEncoding::VOP2;
    }
    return std::nullopt;
}

DecodeResult InstDecoder::decodeInstruction(const u32*& cursor, const u32* end) {
    inst_ = GcnInst{};
    error_ = DecodeError{};
    Reader reader{cursor, cursor < end ? static_cast<size_t>(end - cursor) : 0};

    const auto fail_truncated = [&](u32 needed) {
        error_.status = DecodeStatus::Truncated;
        error_.needed = needed;
        error_.available = static_cast<u32>(reader.available);
        return DecodeResult{GcnInst{}, error_};
    };

    u32 w = 0;
    if (!reader.Take(w)) {
        return fail_truncated(1);
    }
    error_.word = w;
    const std::optional<InstEncoding> encoding = IdentifyEncoding(w);
    if (!encoding) {
        error_.status = DecodeStatus::IllegalEncoding;
        return DecodeResult{GcnInst{}, error_};
    }

    bool meta_ok = true;
    if (IsWideEncoding(*encoding)) {
        u32 w1 = 0;
        if (!reader.Take(w1)) {
            return fail_truncated(2);
        }
        const u64 q = static_cast<u64>(w) | (static_cast<u64>(w1) << 32);
        switch (*encoding) {
        case InstEncoding::VOP3P:
            decodeVop3p(q);
            break;
        case InstEncoding::VOP3:
            decodeVop3(q);
            break;
        case InstEncoding::DS:
            decodeDs(q);
            break;
        case InstEncoding::MUBUF:
            decodeMubuf(q);
            break;
        case InstEncoding::MTBUF:
            decodeMtbuf(q);
            break;
        case InstEncoding::MIMG:
            decodeMimg(q);
            break;
        default:
            decodeExp(q);
            break;
        }
        meta_ok = updateInstructionMeta(*encoding);
    } else {
        switch (*encoding) {
        case InstEncoding::SOP2:
            meta_ok = decodeSop2(w);
            break;
        case InstEncoding::SOPK:
            meta_ok = decodeSopk(w);
            break;
        case InstEncoding::SOP1:
            meta_ok = decodeSop1(w);
            break;
        case InstEncoding::SOPC:
            meta_ok = decodeSopc(w);
            break;
        case InstEncoding::SOPP:
            meta_ok = decodeSopp(w);
            break;
        case InstEncoding::SMRD:
            meta_ok = decodeSmrd(w);
            break;
        case InstEncoding::VINTRP:
            meta_ok = decodeVintrp(w);
            break;
        case InstEncoding::VOPC:
            meta_ok = decodeVopc(w);
            break;
        case InstEncoding::VOP1:
            meta_ok = decodeVop1(w);
            break;
        default:
            meta_ok = decodeVop2(w);
            break;
        }
    }
    if (!meta_ok) {
        return DecodeResult{GcnInst{}, error_};
    }

    if (!IsWideEncoding(*encoding)) {
        const Opcode op = inst_.opcode;
        const bool appended_literal = op == Opcode::V_MADMK_F32 || op == Opcode::V_MADAK_F32 ||
                                      op == Opcode::S_SETREG_IMM32_B32;
        if (appended_literal) {
            u32 literal = 0;
            if (!reader.Take(literal)) {
                return fail_truncated(static_cast<u32>(reader.used) + 1);
            }
            const InstFormat format = InstructionFormat(*encoding, OpcodeToIndex(*encoding, op));
            InstOperand& operand = inst_.src[inst_.src_count];
            operand = MakeOperand(OperandField::Literal, literal, format.src_type);
            inst_.length += 4;
            inst_.src_count += 1;
        } else {
            bool has_literal = false;
            for (const InstOperand& operand : inst_.src) {
                has_literal |= operand.field == OperandField::Literal;
            }
            if (has_literal) {
                u32 literal = 0;
                if (!reader.Take(literal)) {
                    return fail_truncated(static_cast<u32>(reader.used) + 1);
                }
                // One literal per instruction, shared by every operand that names it.
                for (InstOperand& operand : inst_.src) {
                    if (operand.field == OperandField::Literal) {
                        operand.code = literal;
                    }
                }
                inst_.length += 4;
            }
        }
        if (inst_.src[0].field == OperandField::Sdwa) {
            u32 s = 0;
            if (!reader.Take(s)) {
                return fail_truncated(static_cast<u32>(reader.used) + 1);
            }
            inst_.length += 4;
            decodeSdwa(s);
        } else if (inst_.src[0].field == OperandField::Dpp) {
            u32 d = 0;
            if (!reader.Take(d)) {
                return fail_truncated(static_cast<u32>(reader.used) + 1);
            }
            inst_.length += 4;
            if (!decodeDpp(d)) {
                return DecodeResult{GcnInst{}, error_};
            }
        }
    }

    applyTypeFixups();
    cursor += reader.used;
    return DecodeResult{inst_, error_};
}

bool InstDecoder::decodeSop2(u32 w) {
    inst_.opcode = RawToOpcode(InstEncoding::SOP2, Bits(w, 23, 7));
    inst_.src[0] = ScalarOperand(Bits(w, 0, 8));
    inst_.src[1] = ScalarOperand(Bits(w, 8, 8));
    inst_.dst[0] = ScalarDestination(Bits(w, 16, 7));
    inst_.dst_count = 1;
    return updateInstructionMeta(InstEncoding::SOP2);
}

bool InstDecoder::decodeSopk(u32 w) {
    inst_.opcode = RawToOpcode(InstEncoding::SOPK, Bits(w, 23, 5));
    inst_.dst[0] = ScalarDestination(Bits(w, 16, 7));
    inst_.control = Bits(w, 0, 16);
    inst_.dst_count = 1;
    return updateInstructionMeta(InstEncoding::SOPK);
}

bool InstDecoder::decodeSop1(u32 w) {
    inst_.opcode = RawToOpcode(InstEncoding::SOP1, Bits(w, 8, 8));
    inst_.src[0] = ScalarOperand(Bits(w, 0, 8));
    inst_.dst[0] = ScalarDestination(Bits(w, 16, 7));
    inst_.dst_count = 1;
    return updateInstructionMeta(InstEncoding::SOP1);
}

bool InstDecoder::decodeSopc(u32 w) {
    inst_.opcode = RawToOpcode(InstEncoding::SOPC, Bits(w, 16, 7));
    inst_.src[0] = ScalarOperand(Bits(w, 0, 8));
    inst_.src[1] = ScalarOperand(Bits(w, 8, 8));
    return updateInstructionMeta(InstEncoding::SOPC);
}

bool InstDecoder::decodeSopp(u32 w) {
    inst_.opcode = RawToOpcode(InstEncoding::SOPP, Bits(w, 16, 7));
    inst_.control = Bits(w, 0, 16);
    return updateInstructionMeta(InstEncoding::SOPP);
}

bool InstDecoder::decodeSmrd(u32 w) {
    const u32 op = Bits(w, 22, 5);
    inst_.opcode = RawToOpcode(InstEncoding::SMRD, op);
    inst_.src[0] = Sgpr(Bits(w, 9, 6)); // SBASE counts register pairs
    // SDST is a 7-bit scalar destination: VCC, M0 or EXEC are named as such, not as SGPRs.
    inst_.dst[0] = ScalarDestination(Bits(w, 15, 7));
    inst_.dst_count = 1;
    u64 control = w;
    if (op <= 4 || (op >= 8 && op <= 12)) {
        const u32 size_bit = op <= 4 ? op : op - 8;
        control &= ~(0x1FULL << Control::SmrdDwordsShift);
        control |= 1ULL << (Control::SmrdDwordsShift + size_bit);
    }
    inst_.control = control;
    if (!Bit(w, 8)) {
        inst_.src[1] = ScalarOperand(Bits(w, 0, 8));
        inst_.src[1].type = OperandType::Uint32;
    }
    return updateInstructionMeta(InstEncoding::SMRD);
}

bool InstDecoder::decodeVintrp(u32 w) {
    inst_.opcode = RawToOpcode(InstEncoding::VINTRP, Bits(w, 16, 2));
    inst_.src[0] = Vgpr(Bits(w, 0, 8));
    inst_.dst[0] = Vgpr(Bits(w, 18, 8));
    inst_.dst_count = 1;
    inst_.control = w;
    return updateInstructionMeta(InstEncoding::VINTRP);
}

bool InstDecoder::decodeVopc(u32 w) {
    inst_.opcode = RawToOpcode(InstEncoding::VOPC, Bits(w, 17, 8));
    inst_.src[0] = SourceOperand(Bits(w, 0, 9));
    inst_.src[1] = Vgpr(Bits(w, 9, 8));
    inst_.dst[1] = MakeOperand(OperandField::VccLo, 106, OperandType::Uint64);
    return updateInstructionMeta(InstEncoding::VOPC);
}

bool InstDecoder::decodeVop1(u32 w) {
    const u32 op = Bits(w, 9, 8);
    inst_.opcode = RawToOpcode(InstEncoding::VOP1, op);
    inst_.src[0] = SourceOperand(Bits(w, 0, 9));
    if (op == 2) { // V_READFIRSTLANE_B32 writes a scalar register
        inst_.dst[0] = ScalarOperand(Bits(w, 17, 8));
        inst_.dst[0].type = OperandType::Uint32;
    } else {
        inst_.dst[0] = Vgpr(Bits(w, 17, 8));
    }
    inst_.dst_count = 1;
    return updateInstructionMeta(InstEncoding::VOP1);
}

bool InstDecoder::decodeVop2(u32 w) {
    const u32 op = Bits(w, 25, 6);
    inst_.opcode = RawToOpcode(InstEncoding::VOP2, op);
    inst_.src[0] = SourceOperand(Bits(w, 0, 9));
    inst_.src[1] = Vgpr(Bits(w, 9, 8));
    inst_.dst[0] = Vgpr(Bits(w, 17, 8));
    inst_.dst_count = 1;
    if (op == 1) { // V_READLANE_B32: scalar lane select and scalar result
        inst_.src[1] = ScalarOperand(Bits(w, 9, 8));
        inst_.dst[0] = ScalarOperand(Bits(w, 17, 8));
        inst_.dst[0].type = OperandType::Uint32;
    } else if (op == 2) { // V_WRITELANE_B32: scalar lane select
        inst_.src[1] = ScalarOperand(Bits(w, 9, 8));
    } else if (op >= 37 && op <= 42) { // the carry forms write VCC
        inst_.dst[1] = MakeOperand(OperandField::VccLo, 106, OperandType::Uint64);
    }
    return updateInstructionMeta(InstEncoding::VOP2);
}

void InstDecoder::decodeVop3p(u64 q) {
    inst_.opcode = RawToOpcode(InstEncoding::VOP3P, Bits(q, 16, 7));
    constexpr u32 kNegHi[3] = {8, 9, 10};
    constexpr u32 kOpSel[3] = {11, 12, 13};
    constexpr u32 kOpSelHi[3] = {59, 60, 14};
    for (u32 i = 0; i < 3; ++i) {
        InstOperand& src = inst_.src[i];
        src = SourceOperand(Bits(q, 32 + 9 * i, 9));
        src.neg = Bit(q, 61 + i);
        src.neg_hi = Bit(q, kNegHi[i]);
        src.op_sel = Bit(q, kOpSel[i]);
        src.op_sel_hi = Bit(q, kOpSelHi[i]);
    }
    inst_.dst[0] = Vgpr(Bits(q, 0, 8));
    inst_.dst[0].clamp = Bit(q, 15);
    inst_.control = q;
}

void InstDecoder::decodeVop3(u64 q) {
    const u32 c = Bits(q, 17, 9) | (Bits(q, 16, 1) << 9);
    const Opcode opcode = RawToOpcode(InstEncoding::VOP3, c);
    inst_.opcode = opcode;
    for (u32 i = 0; i < 3; ++i) {
        inst_.src[i] = SourceOperand(Bits(q, 32 + 9 * i, 9));
    }
    inst_.dst[0] = Vgpr(Bits(q, 0, 8));
    inst_.control = q;

    const u32 number = static_cast<u32>(opcode);
    const bool vop3b = (number >= static_cast<u32>(Opcode::V_ADD_I32) &&
                        number <= static_cast<u32>(Opcode::V_SUBBREV_U32)) ||
                       opcode == Opcode::V_DIV_SCALE_F32 || opcode == Opcode::V_DIV_SCALE_F64 ||
                       opcode == Opcode::V_MAD_U64_U32 || opcode == Opcode::V_MAD_I64_I32;
    if (vop3b) {
        inst_.dst[1] = ScalarDestination(Bits(q, 8, 7));
        inst_.dst[1].type = OperandType::Uint64;
    } else if (c < 248) { // compares write a scalar mask
        inst_.dst[1] = ScalarOperand(Bits(q, 0, 8));
        inst_.dst[1].type = OperandType::Uint64;
    } else if (c == 257 || c == 386) { // V_READLANE_B32, V_READFIRSTLANE_B32
        inst_.dst[0] = ScalarOperand(Bits(q, 0, 8));
        inst_.dst[0].type = OperandType::Uint32;
    }
    inst_.dst_count = (c >= 293 && c <= 366) ? 2 : 1;

    for (u32 i = 0; i < 3; ++i) {
        InstOperand& src = inst_.src[i];
        if (!vop3b) {
            src.abs = Bit(q, 8 + i);
        }
        src.op_sel = Bit(q, 12 + i);
        src.neg = Bit(q, 61 + i);
    }
    if (!vop3b) {
        inst_.dst[0].clamp = Bit(q, 11);
    }
    inst_.dst[0].op_sel = Bit(q, 15);
    inst_.dst[0].omod = kOutputModifiers[Bits(q, 59, 2)];
}

void InstDecoder::decodeDs(u64 q) {
    const u32 op = Bits(q, 18, 8);
    inst_.opcode = RawToOpcode(InstEncoding::DS, op);
    inst_.src[0] = Vgpr(Bits(q, 32, 8));
    inst_.src[1] = Vgpr(Bits(q, 40, 8));
    inst_.src[2] = Vgpr(Bits(q, 48, 8));
    inst_.dst[0] = Vgpr(Bits(q, 56, 8));
    inst_.dst_count = 1;

    using namespace Control;
    const OperandType t = InstructionFormat(InstEncoding::DS, op).src_type;
    u64 flags = 0;
    switch (op) {
    case 14:
    case 46:
    case 55:
    case 78:
    case 110:
    case 119:
        flags |= DsTwoAddresses;
        break;
    case 15:
    case 47:
    case 56:
    case 79:
    case 111:
    case 120:
        flags |= DsStride64;
        break;
    default:
        break;
    }
    if (t == OperandType::Sint32) {
        flags |= DsSint32;
    }
    if (op >= 128 && op <= 211) {
        flags |= DsSrc2;
    }
    if (op == 30 || op == 57 || op == 58) {
        flags |= DsByte;
    } else if (op == 31 || op == 59 || op == 60) {
        flags |= DsShort;
    } else if (t == OperandType::Uint32 || t == OperandType::Sint32) {
        flags |= DsDword;
    } else if (t == OperandType::Uint64 || t == OperandType::Sint64) {
        flags |= DsQword;
    }
    inst_.control = (q & ~(0xFFULL << 18)) | flags;
}

void InstDecoder::decodeMubuf(u64 q) {
    const u32 op = Bits(q, 18, 7);
    inst_.opcode = RawToOpcode(InstEncoding::MUBUF, op);
    inst_.src[0] = Vgpr(Bits(q, 32, 8));
    inst_.src[1] = Vgpr(Bits(q, 40, 8));
    inst_.src[2] = Sgpr(Bits(q, 48, 5));
    inst_.src[3] = ScalarOperand(Bits(q, 56, 8));

    // Dword count, byte/short access and component count replace the SOFFSET bits.
    u32 dwords = 0;
    u32 components = 0;
    u64 access = 0;
    bool rewrite = true;
    if (op <= 3) {
        dwords = components = op + 1;
    } else if (op <= 7) {
        dwords = components = op - 3;
    } else if ((op >= 12 && op <= 15) || (op >= 28 && op <= 31)) {
        constexpr u32 kCounts[4] = {1, 2, 4, 3};
        dwords = components = kCounts[op & 3];
    } else if (op == 8 || op == 9 || op == 24) {
        dwords = 1;
        access = Control::MubufByte;
    } else if (op == 10 || op == 11 || op == 25 || op == 26) {
        dwords = 1;
        access = Control::MubufShort;
    } else if (op >= 48 && op <= 64) {
        dwords = components = 1;
    } else if (op >= 80 && op <= 96) {
        dwords = components = 2;
    } else {
        rewrite = false;
    }
    inst_.control = q;
    if (rewrite) {
        inst_.control = (q & ~(0xFFULL << 56)) |
                        (static_cast<u64>(dwords) << Control::MubufDwordsShift) | access |
                        (static_cast<u64>(components) << Control::MubufComponentsShift);
    }
}

void InstDecoder::decodeMtbuf(u64 q) {
    const u32 op = Bits(q, 16, 3);
    inst_.opcode = RawToOpcode(InstEncoding::MTBUF, op);
    inst_.src[0] = Vgpr(Bits(q, 32, 8));
    inst_.src[1] = Vgpr(Bits(q, 40, 8));
    inst_.src[2] = Sgpr(Bits(q, 48, 5));
    inst_.src[3] = ScalarOperand(Bits(q, 56, 8));
    const u64 components = op <= 3 ? op + 1 : op - 3;
    inst_.control = (q & ~(0x7ULL << 56)) | (components << Control::MtbufComponentsShift);
}

void InstDecoder::decodeMimg(u64 q) {
    const u32 op = Bits(q, 18, 7);
    inst_.opcode = RawToOpcode(InstEncoding::MIMG, op);
    inst_.src[0] = Vgpr(Bits(q, 32, 8));
    inst_.src[2] = Sgpr(Bits(q, 48, 5));
    inst_.src[3] = Sgpr(Bits(q, 53, 5));
    inst_.dst[0] = Vgpr(Bits(q, 40, 8));
    const u64 flags = op < kMimgFlags.size() ? kMimgFlags[op] : 0;
    inst_.control = (q & ~kMimgFlagMask) | flags;
}

void InstDecoder::decodeExp(u64 q) {
    inst_.opcode = Opcode::EXP;
    for (u32 i = 0; i < 4; ++i) {
        inst_.src[i] = Vgpr(Bits(q, 32 + 8 * i, 8));
    }
    inst_.control = q;
}

bool InstDecoder::updateInstructionMeta(InstEncoding encoding) {
    const u32 index = OpcodeToIndex(encoding, inst_.opcode);
    const InstFormat format = InstructionFormat(encoding, index);
    if (format.IsEmpty()) {
        error_.status = DecodeStatus::IncompleteFormat;
        error_.opcode = inst_.opcode;
        error_.encoding = encoding;
        return false;
    }
    inst_.op_class = format.op_class;
    inst_.category = format.category;
    inst_.encoding = encoding;
    inst_.length = IsWideEncoding(encoding) ? 8 : 4;
    inst_.src_count = format.src_count;
    for (u32 i = 0; i < inst_.src_count && i < inst_.src.size(); ++i) {
        if (inst_.src[i].type == OperandType::Undefined) {
            inst_.src[i].type = format.src_type;
        }
    }
    if (inst_.dst_count == 2 && inst_.dst[1].type == OperandType::Undefined) {
        inst_.dst[1].type = OperandType::Uint64;
    }
    if ((inst_.dst_count == 1 || inst_.dst_count == 2) &&
        inst_.dst[0].type == OperandType::Undefined) {
        inst_.dst[0].type = format.dst_type;
    }
    return true;
}

void InstDecoder::decodeSdwa(u32 s) {
    const InstEncoding encoding = inst_.encoding;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        LOG_WARNING(Render_Recompiler, "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }
    const OperandType src0_type = inst_.src[0].type;
    inst_.src[0] = Bit(s, 23) ? ScalarOperand(Bits(s, 0, 8)) : Vgpr(Bits(s, 0, 8));
    inst_.src[0].type = src0_type;
    inst_.src[0].sdwa_sel = Bits(s, 16, 3);
    inst_.src[0].sext = Bit(s, 19);
    inst_.src[0].neg = Bit(s, 20);
    inst_.src[0].abs = Bit(s, 21);
    // VOP1 has no second source: its bits 9..16 are the opcode.
    if (encoding != InstEncoding::VOP1) {
        InstOperand& src1 = inst_.src[1];
        const u32 code = src1.code;
        const OperandType type = src1.type;
        src1 = Bit(s, 31) ? ScalarOperand(code) : Vgpr(code);
        src1.type = type;
        src1.sdwa_sel = Bits(s, 24, 3);
        src1.sext = Bit(s, 27);
        src1.neg = Bit(s, 28);
        src1.abs = Bit(s, 29);
    }
    if (encoding == InstEncoding::VOPC) {
        if (Bit(s, 15)) {
            inst_.dst[1] = ScalarDestination(Bits(s, 8, 7));
            inst_.dst[1].type = OperandType::Uint64;
        }
        return;
    }
    InstOperand& dst = inst_.dst[0];
    dst.sdwa_sel = Bits(s, 8, 3);
    dst.sdwa_dst_mode = Bits(s, 11, 2);
    dst.clamp = Bit(s, 13);
    dst.omod = kOutputModifiers[Bits(s, 14, 2)];
}

bool InstDecoder::decodeDpp(u32 d) {
    const OperandType src0_type = inst_.src[0].type;
    inst_.src[0] = Vgpr(Bits(d, 0, 8));
    inst_.src[0].type = src0_type;
    inst_.src[0].abs = Bit(d, 21);
    inst_.src[0].neg = Bit(d, 20);
    inst_.src[1].abs = Bit(d, 23);
    inst_.src[1].neg = Bit(d, 22);

    const u32 k = Bits(d, 8, 9);
    DppControl dpp;
    if (k < 0x100) {
        dpp.kind = DppKind::DppQuadPerm;
        dpp.value = static_cast<u16>(k);
    } else if (k >= 0x101 && k <= 0x10F) {
        dpp.kind = DppKind::DppRowShl;
        dpp.value = static_cast<u16>(k & 0xF);
    } else if (k >= 0x111 && k <= 0x11F) {
        dpp.kind = DppKind::DppRowShr;
        dpp.value = static_cast<u16>(k & 0xF);
    } else if (k >= 0x121 && k <= 0x12F) {
        dpp.kind = DppKind::DppRowRor;
        dpp.value = static_cast<u16>(k & 0xF);
    } else if (k == 0x140) {
        dpp.kind = DppKind::DppRowMirror;
    } else if (k == 0x141) {
        dpp.kind = DppKind::DppRowHalfMirror;
    } else {
        error_.status = DecodeStatus::MalformedDpp;
        error_.dpp_ctrl = k;
        return false;
    }
    dpp.bound_ctrl = Bit(d, 19);
    dpp.bank_mask = static_cast<u8>(Bits(d, 24, 4));
    dpp.row_mask = static_cast<u8>(Bits(d, 28, 4));
    inst_.src[0].dpp = dpp;
    LOG_ERROR(
        Render_Recompiler,
        "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
        DppKindName(dpp.kind), static_cast<u32>(dpp.kind), dpp.value, dpp.bound_ctrl, dpp.row_mask,
        dpp.bank_mask);
    return true;
}

void InstDecoder::applyTypeFixups() {
    switch (inst_.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst_.src[2].type = OperandType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst_.src[2].type = OperandType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst_.src[0].type = OperandType::Any;
        break;
    default:
        break;
    }
}

std::string DecodeError::Message() const {
    switch (status) {
    case DecodeStatus::Ok:
        return "no error";
    case DecodeStatus::Truncated:
        return fmt::format("truncated instruction: {:#x} needs {} words, {} left", word, needed,
                           available);
    case DecodeStatus::IllegalEncoding:
        return fmt::format("illegal encoding: {:#x}", word);
    case DecodeStatus::IncompleteFormat:
        return fmt::format(
            "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
            GetOpcodeName(opcode), static_cast<u32>(opcode), static_cast<u32>(encoding));
    case DecodeStatus::MalformedDpp:
        return fmt::format("malformed dpp_ctrl: {:#x}", dpp_ctrl);
    }
    return "unknown decode error";
}

DecodeError DecodeProgram(std::span<const u32> code, std::vector<GcnInst>& out,
                          size_t* fault_offset) {
    InstDecoder decoder;
    const u32* cursor = code.data();
    const u32* const end = code.data() + code.size();
    out.reserve(out.size() + code.size());
    while (cursor < end) {
        DecodeResult result = decoder.decodeInstruction(cursor, end);
        if (!result.ok()) {
            if (fault_offset) {
                *fault_offset = static_cast<size_t>(cursor - code.data());
            }
            return result.error;
        }
        out.push_back(result.inst);
    }
    return {};
}

} // namespace Shader::Gcn
