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
//
// Every shader of the game is decoded at load, so the per-instruction path is kept short: the
// encoding comes from one table lookup on the top bits, the record is the caller's (reset with
// wide moves, operands filled in place), and the per-encoding steps are inlined into it.

#include "shader_translator/frontend/decode.h"
#include "common/logging/log.h"
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

namespace Shader::Gcn {

namespace {

// Extracts count bits starting at lo. The count must stay below 64 for the shift to be defined,
// and the result is cut to 32 bits. Bits(0xBF81, 8, 8) is 0xBF.
constexpr u32 Bits(u64 value, u32 lo, u32 count) {
    return static_cast<u32>((value >> lo) & ((1ULL << count) - 1));
}
constexpr bool Bit(u64 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

// Indexed by the two-bit OMOD field: 1 doubles, 2 quadruples and 3 halves the result. Field value
// 0 asks for no scaling, so its 0.0f is a marker and not a factor.
constexpr std::array<f32, 4> kOutputModifiers = {0.0f, 2.0f, 4.0f, 0.5f};

// The operand setters write into a record that starts blank, field by field: building a whole
// operand and copying it in costs several times more than the decode itself.
void SetOperand(InstOperand& op, OperandField field, u32 code) {
    op.field = field;
    op.code = code;
}

/// Classification of a 9-bit source code (vector registers from 256).
void SetSource(InstOperand& op, u32 code) {
    // The last case casts the code itself, so the OperandField values of special registers and
    // constants must equal their hardware codes. Code 128, the inline zero, takes that path
    // because the positive integers start at 129. Vector registers lose their 256 bias: code 261
    // is stored as register 5.
    if (code < 104) {
        SetOperand(op, OperandField::Sgpr, code);
    } else if (code >= 129 && code <= 192) {
        SetOperand(op, OperandField::IntPositive, code);
    } else if (code >= 193 && code <= 208) {
        SetOperand(op, OperandField::IntNegative, code);
    } else if (code & 0x100) {
        SetOperand(op, OperandField::Vgpr, code - 256);
    } else {
        SetOperand(op, static_cast<OperandField>(code), code);
    }
}

/// Classification of an 8-bit scalar source code (no vector registers).
void SetScalar(InstOperand& op, u32 code) {
    // The mask keeps the code below 256, so the vector case of SetSource cannot be reached.
    SetSource(op, code & 0xFF);
}

/// Classification of a 7-bit scalar destination code.
void SetScalarDestination(InstOperand& op, u32 code) {
    // Seven bits end at 127, below the inline constants, which leaves only SGPRs and special
    // registers to tell apart.
    SetOperand(op, code < 104 ? OperandField::Sgpr : static_cast<OperandField>(code), code);
}

void SetVgpr(InstOperand& op, u32 code) {
    SetOperand(op, OperandField::Vgpr, code);
}
void SetSgpr(InstOperand& op, u32 code) {
    SetOperand(op, OperandField::Sgpr, code);
}

constexpr GcnInst kBlankInst{};

template <size_t... I>
[[gnu::always_inline]] inline void CopyChunks(unsigned char* __restrict dst,
                                              const unsigned char* __restrict src,
                                              std::index_sequence<I...>) {
    // The fold expands to one fixed-size copy per index. The two ranges must not overlap, as
    // __restrict and memcpy both demand.
    constexpr size_t kChunk = 32;
    (std::memcpy(dst + I * kChunk, src + I * kChunk, kChunk), ...);
}

/// Resets a record to its defaults with wide moves. A plain assignment of a record this size
/// becomes `rep movs`, whose start-up alone costs more than decoding a short instruction.
[[gnu::always_inline]] inline void ResetRecord(GcnInst& inst) {
    // Copying the bytes of a record is only valid for a trivially copyable type; a member with its
    // own copy logic would break the reset.
    static_assert(std::is_trivially_copyable_v<GcnInst>);
    // The size rounded down to whole 32-byte chunks. A record of 200 bytes would take 6 chunks,
    // 192 bytes, and leave 8 for the last memcpy.
    constexpr size_t kWhole = sizeof(GcnInst) / 32 * 32;
    auto* dst = reinterpret_cast<unsigned char*>(&inst);
    const auto* src = reinterpret_cast<const unsigned char*>(&kBlankInst);
    CopyChunks(dst, src, std::make_index_sequence<kWhole / 32>{});
    std::memcpy(dst + kWhole, src + kWhole, sizeof(GcnInst) - kWhole);
}

// Sampling flags of the MIMG opcodes, by raw opcode.
constexpr std::array<u64, 112> MakeMimgFlags() {
    using namespace Control;
    std::array<u64, 112> flags{};
    // Picks the flags shared by a run of neighbouring opcodes, while samples and gathers pick
    // those of the position inside a run of eight.
    constexpr u64 groups[4] = {0, MimgCompare, MimgOffset, MimgCompare | MimgOffset};
    constexpr u64 samples[8] = {
        0,       MimgLodClamp, MimgDerivatives,         MimgDerivatives | MimgLodClamp,
        MimgLod, MimgBias,     MimgBias | MimgLodClamp, MimgLodZero};
    constexpr u64 gathers[8] = {
        0, MimgLodClamp, 0, 0, MimgLod, MimgBias, MimgBias | MimgLodClamp, MimgLodZero};
    for (u32 op = 33; op < 64; ++op) {
        // Opcode 43: position 43 & 7 = 3 gives derivatives with LOD clamp, and group (43 - 32) / 8
        // = 1 adds compare.
        flags[op] = samples[op & 7] | groups[(op - 32) / 8];
    }
    for (u32 op = 64; op < 96; ++op) {
        // Raw opcodes 66, 67, 74, 75, ... have no flags at all, not even their group's.
        const u32 j = op & 7;
        // The | binds tighter than the conditional, so the group is added only on the second path.
        // Opcode 76 has j = 4 and group 1, giving LOD with compare.
        flags[op] = (j == 2 || j == 3) ? 0 : gathers[j] | groups[(op - 64) / 8];
    }
    for (u32 op = 104; op < 112; ++op) {
        // Groups are two opcodes wide here: 107 is odd, so it takes the LOD clamp, and (107 - 104)
        // / 2 = 1 adds compare.
        flags[op] = MimgCoarseDerivatives | ((op & 1) ? MimgLodClamp : 0) | groups[(op - 104) / 2];
    }
    return flags;
}
constexpr std::array<u64, 112> kMimgFlags = MakeMimgFlags();

// In the MIMG control word these bits held the encoding prefix and the register fields, which are
// kept in the operands, so they can be replaced by the flags.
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

    // On failure, neither word nor used changes, so used remains the number of words actually
    // read.
    bool Take(u32& word) {
        if (used >= available) {
            return false;
        }
        word = begin[used++];
        return true;
    }
};

namespace {

constexpr std::optional<InstEncoding> ClassifyWord(u32 w) noexcept {
    // Prefixes are tested from longest to shortest because the short ones contain the long ones.
    // 0xBF810000 is SOPP by its top nine bits, yet it would also match the SOPK and SOP2 patterns
    // further down.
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
        // The cast works only while the InstEncoding values of these encodings are their prefix
        // bits in place.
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

// Both the lookup table and EncodingSlots are built from this order, so a place found through one
// is a valid index into the other. A new encoding needs an entry here, or its prefix stays marked
// illegal.
constexpr std::array<InstEncoding, 17> kEncodingOrder = {
    InstEncoding::SOP2, InstEncoding::SOPK, InstEncoding::SOP1,   InstEncoding::SOPC,
    InstEncoding::SOPP, InstEncoding::SMRD, InstEncoding::VINTRP, InstEncoding::VOP3P,
    InstEncoding::VOP3, InstEncoding::DS,   InstEncoding::MUBUF,  InstEncoding::MTBUF,
    InstEncoding::MIMG, InstEncoding::EXP,  InstEncoding::VOP2,   InstEncoding::VOPC,
    InstEncoding::VOP1,
};

// Every encoding is told apart by the top nine bits of its first word: one table lookup per
// instruction, built from the classification above. 0 marks an illegal prefix, otherwise the
// value is one past the encoding's place in kEncodingOrder.
constexpr std::array<u8, 512> MakeEncodingTable() {
    std::array<u8, 512> table{};
    for (u32 top = 0; top < 512; ++top) {
        // The classification looks at no bit below the top nine, so the shifted index stands for
        // every word with that prefix. For 0xBF810000 the index is 0x17F, SOPP is at place 4, and
        // the entry becomes 5.
        const std::optional<InstEncoding> encoding = ClassifyWord(top << 23);
        for (u32 slot = 0; encoding && slot < kEncodingOrder.size(); ++slot) {
            if (kEncodingOrder[slot] == *encoding) {
                table[top] = static_cast<u8>(slot + 1);
            }
        }
    }
    return table;
}
constexpr std::array<u8, 512> kEncodingTable = MakeEncodingTable();

} // namespace

/// What the decoder needs of an encoding's tables, fetched once.
struct InstDecoder::EncodingSlot {
    InstEncoding encoding;
    u32 base; ///< global number of raw opcode 0 (unused for VOP3)
    std::span<const InstFormat> rows;
};

namespace {

const std::array<InstDecoder::EncodingSlot, 17>& EncodingSlots() {
    // Built on first use and alive until the program ends, which lets decoders keep a plain
    // pointer to it. The initialization of a function-local static is thread-safe.
    static const std::array<InstDecoder::EncodingSlot, 17> slots = [] {
        std::array<InstDecoder::EncodingSlot, 17> out{};
        for (size_t i = 0; i < kEncodingOrder.size(); ++i) {
            const InstEncoding encoding = kEncodingOrder[i];
            out[i] = {encoding, static_cast<u32>(RawToOpcode(encoding, 0)), FormatTable(encoding)};
        }
        return out;
    }();
    return slots;
}

} // namespace

std::optional<InstEncoding> IdentifyEncoding(u32 w) noexcept {
    const u8 slot = kEncodingTable[w >> 23];
    if (slot == 0) {
        return std::nullopt;
    }
    return kEncodingOrder[slot - 1];
}

DecodeStatus InstDecoder::decodeInstruction(const u32*& cursor, const u32* end, GcnInst& inst) {
    // decodeIntoBlank fills only the fields an encoding has, so anything left in a reused record
    // would show through.
    ResetRecord(inst);
    return decodeIntoBlank(cursor, end, inst);
}

// Decodes one instruction into a record that must already be blank. On success the cursor moves
// past the words used; on failure it stays at the start of the instruction, the record is blank
// again and error_ describes the fault.
[[gnu::always_inline]] inline DecodeStatus
InstDecoder::decodeIntoBlank(const u32*& cursor, const u32* end, GcnInst& inst) {
    inst_ = &inst;
    // Only the status is cleared on this frequent path. The remaining error fields may be stale
    // until setError rebuilds them.
    error_.status = DecodeStatus::Ok;
    word_ = 0;
    // Without the comparison, a cursor past the end would turn into a huge unsigned word count.
    Reader reader{cursor, cursor < end ? static_cast<size_t>(end - cursor) : 0};

    const auto fail = [&] {
        ResetRecord(inst);
        return error_.status;
    };
    const auto fail_truncated = [&](u32 needed) {
        // Has to come first, since setError starts from a fresh error and would wipe the two
        // counts.
        setError(DecodeStatus::Truncated);
        error_.needed = needed;
        error_.available = static_cast<u32>(reader.available);
        return fail();
    };

    u32 w = 0;
    if (!reader.Take(w)) {
        return fail_truncated(1);
    }
    // Kept so that setError can name the instruction's first word whichever step fails later.
    word_ = w;
    const u8 slot = kEncodingTable[w >> 23];
    if (slot == 0) {
        setError(DecodeStatus::IllegalEncoding);
        return fail();
    }
    // Must be set before any per-encoding step: setOpcode reads the base from it and
    // updateInstructionMeta the format rows.
    slot_ = &slots_[slot - 1];
    const InstEncoding encoding = slot_->encoding;

    bool meta_ok = true;
    if (IsWideEncoding(encoding)) {
        u32 w1 = 0;
        if (!reader.Take(w1)) {
            return fail_truncated(2);
        }
        // The first word forms the low half, so bit positions from 32 up in the 64-bit steps
        // belong to the second word.
        const u64 q = static_cast<u64>(w) | (static_cast<u64>(w1) << 32);
        switch (encoding) {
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
        // The 64-bit steps return nothing and share this one metadata call; the 32-bit ones make
        // the call themselves and return its result.
        meta_ok = updateInstructionMeta(encoding);
    } else {
        switch (encoding) {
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
        return fail();
    }

    // Runs after the metadata step, which sets the base length and source count that the extra
    // words add to.
    if (!IsWideEncoding(encoding)) {
        const Opcode op = inst.opcode;
        // These opcodes carry their literal without any operand naming code 255, so it has to be
        // appended as a source of its own.
        const bool appended_literal = op == Opcode::V_MADMK_F32 || op == Opcode::V_MADAK_F32 ||
                                      op == Opcode::S_SETREG_IMM32_B32;
        if (appended_literal) {
            u32 literal = 0;
            if (!reader.Take(literal)) {
                return fail_truncated(static_cast<u32>(reader.used) + 1);
            }
            // Looked up again for the type: the metadata step has already run and typed only the
            // sources counted by the table.
            const InstFormat format = InstructionFormat(encoding, OpcodeToIndex(encoding, op));
            InstOperand& operand = inst.src[inst.src_count];
            SetOperand(operand, OperandField::Literal, literal);
            operand.type = format.src_type;
            inst.length += 4;
            inst.src_count += 1;
        } else {
            bool has_literal = false;
            // Going over the whole array is harmless, as slots that were not filled keep their
            // blank field. For 0xBEEB03FF the source code is 0xFF, so the next word becomes
            // src[0].code and the length grows from 4 to 8.
            for (const InstOperand& operand : inst.src) {
                has_literal |= operand.field == OperandField::Literal;
            }
            if (has_literal) {
                u32 literal = 0;
                if (!reader.Take(literal)) {
                    return fail_truncated(static_cast<u32>(reader.used) + 1);
                }
                // One literal per instruction, shared by every operand that names it.
                for (InstOperand& operand : inst.src) {
                    if (operand.field == OperandField::Literal) {
                        operand.code = literal;
                    }
                }
                inst.length += 4;
            }
        }
        // Source codes 249 and 250 are only markers. The real first source sits in the low byte of
        // the extra word and replaces the marker.
        if (inst.src[0].field == OperandField::Sdwa) {
            u32 s = 0;
            if (!reader.Take(s)) {
                return fail_truncated(static_cast<u32>(reader.used) + 1);
            }
            inst.length += 4;
            decodeSdwa(s);
        } else if (inst.src[0].field == OperandField::Dpp) {
            u32 d = 0;
            if (!reader.Take(d)) {
                return fail_truncated(static_cast<u32>(reader.used) + 1);
            }
            inst.length += 4;
            if (!decodeDpp(d)) {
                return fail();
            }
        }
    }

    // Comes last, so that the special types override those filled in from the format table.
    applyTypeFixups();
    // The cursor moves only once nothing can fail any more; DecodeProgram relies on this to locate
    // a fault.
    cursor += reader.used;
    return DecodeStatus::Ok;
}

InstDecoder::InstDecoder() : slots_(EncodingSlots().data()) {}

[[gnu::always_inline]] inline void InstDecoder::setOpcode(u32 raw) {
    // The raw number is kept beside the global one because the format rows are indexed by it.
    raw_ = raw;
    inst_->opcode = static_cast<Opcode>(raw + slot_->base);
}

void InstDecoder::setError(DecodeStatus status) {
    error_ = DecodeError{};
    error_.status = status;
    error_.word = word_;
}

[[gnu::always_inline]] inline bool InstDecoder::decodeSop2(u32 w) {
    setOpcode(Bits(w, 23, 7));
    SetScalar(inst_->src[0], Bits(w, 0, 8));
    SetScalar(inst_->src[1], Bits(w, 8, 8));
    SetScalarDestination(inst_->dst[0], Bits(w, 16, 7));
    // The operands and counts are filled before the metadata call, which assigns types only to
    // destinations that are counted.
    inst_->dst_count = 1;
    return updateInstructionMeta(InstEncoding::SOP2);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeSopk(u32 w) {
    setOpcode(Bits(w, 23, 5));
    SetScalarDestination(inst_->dst[0], Bits(w, 16, 7));
    // The 16-bit immediate travels in control, not as a source operand.
    inst_->control = Bits(w, 0, 16);
    inst_->dst_count = 1;
    return updateInstructionMeta(InstEncoding::SOPK);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeSop1(u32 w) {
    setOpcode(Bits(w, 8, 8));
    SetScalar(inst_->src[0], Bits(w, 0, 8));
    SetScalarDestination(inst_->dst[0], Bits(w, 16, 7));
    inst_->dst_count = 1;
    return updateInstructionMeta(InstEncoding::SOP1);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeSopc(u32 w) {
    setOpcode(Bits(w, 16, 7));
    SetScalar(inst_->src[0], Bits(w, 0, 8));
    // The result goes to SCC, which is not an operand, so dst_count stays 0.
    SetScalar(inst_->src[1], Bits(w, 8, 8));
    return updateInstructionMeta(InstEncoding::SOPC);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeSopp(u32 w) {
    setOpcode(Bits(w, 16, 7));
    inst_->control = Bits(w, 0, 16);
    return updateInstructionMeta(InstEncoding::SOPP);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeSmrd(u32 w) {
    const u32 op = Bits(w, 22, 5);
    setOpcode(op);
    SetSgpr(inst_->src[0], Bits(w, 9, 6)); // SBASE counts register pairs
    // SDST is a 7-bit scalar destination: VCC, M0 or EXEC are named as such, not as SGPRs.
    SetScalarDestination(inst_->dst[0], Bits(w, 15, 7));
    inst_->dst_count = 1;
    u64 control = w;
    // Loads of 1, 2, 4, 8 or 16 dwords, in two runs of five opcodes. The count is stored as a
    // single set bit: opcode 11 gives size_bit 3, thus 8 dwords. Its five-bit field is cleared
    // first so that bits of the instruction word do not mix in.
    if (op <= 4 || (op >= 8 && op <= 12)) {
        const u32 size_bit = op <= 4 ? op : op - 8;
        control &= ~(0x1FULL << Control::SmrdDwordsShift);
        control |= 1ULL << (Control::SmrdDwordsShift + size_bit);
    }
    inst_->control = control;
    // With bit 8 clear, the low byte is a source code and not an immediate offset. The type is set
    // here because the metadata step leaves types that are already set alone.
    if (!Bit(w, 8)) {
        SetScalar(inst_->src[1], Bits(w, 0, 8));
        inst_->src[1].type = OperandType::Uint32;
    }
    return updateInstructionMeta(InstEncoding::SMRD);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeVintrp(u32 w) {
    setOpcode(Bits(w, 16, 2));
    SetVgpr(inst_->src[0], Bits(w, 0, 8));
    SetVgpr(inst_->dst[0], Bits(w, 18, 8));
    inst_->dst_count = 1;
    // The whole word is kept, since the attribute and channel fields have no operand of their own.
    inst_->control = w;
    return updateInstructionMeta(InstEncoding::VINTRP);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeVopc(u32 w) {
    setOpcode(Bits(w, 17, 8));
    SetSource(inst_->src[0], Bits(w, 0, 9));
    SetVgpr(inst_->src[1], Bits(w, 9, 8));
    // The implied VCC result is put in dst[1] while dst_count stays 0. An SDWA word may later
    // replace it with an explicit scalar destination.
    SetOperand(inst_->dst[1], OperandField::VccLo, 106);
    inst_->dst[1].type = OperandType::Uint64;
    return updateInstructionMeta(InstEncoding::VOPC);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeVop1(u32 w) {
    const u32 op = Bits(w, 9, 8);
    setOpcode(op);
    SetSource(inst_->src[0], Bits(w, 0, 9));
    if (op == 2) { // V_READFIRSTLANE_B32 writes a scalar register
        // The destination bits that name a vector register in other VOP1 opcodes name a scalar one
        // here, so the type is fixed before the format table can supply it.
        SetScalar(inst_->dst[0], Bits(w, 17, 8));
        inst_->dst[0].type = OperandType::Uint32;
    } else {
        SetVgpr(inst_->dst[0], Bits(w, 17, 8));
    }
    inst_->dst_count = 1;
    return updateInstructionMeta(InstEncoding::VOP1);
}

[[gnu::always_inline]] inline bool InstDecoder::decodeVop2(u32 w) {
    const u32 op = Bits(w, 25, 6);
    setOpcode(op);
    SetSource(inst_->src[0], Bits(w, 0, 9));
    SetVgpr(inst_->src[1], Bits(w, 9, 8));
    SetVgpr(inst_->dst[0], Bits(w, 17, 8));
    inst_->dst_count = 1;
    // These cases reinterpret bits that the lines above have already read as vector registers, so
    // they must come after them.
    if (op == 1) { // V_READLANE_B32: scalar lane select and scalar result
        SetScalar(inst_->src[1], Bits(w, 9, 8));
        SetScalar(inst_->dst[0], Bits(w, 17, 8));
        inst_->dst[0].type = OperandType::Uint32;
    } else if (op == 2) { // V_WRITELANE_B32: scalar lane select
        SetScalar(inst_->src[1], Bits(w, 9, 8));
    } else if (op >= 37 && op <= 42) { // the carry forms write VCC
        // The carry result joins the vector result, which stays in dst[0] and is the only one
        // dst_count covers in this encoding.
        SetOperand(inst_->dst[1], OperandField::VccLo, 106);
        inst_->dst[1].type = OperandType::Uint64;
    }
    return updateInstructionMeta(InstEncoding::VOP2);
}

[[gnu::always_inline]] inline void InstDecoder::decodeVop3p(u64 q) {
    setOpcode(Bits(q, 16, 7));
    constexpr u32 kNegHi[3] = {8, 9, 10};
    constexpr u32 kOpSel[3] = {11, 12, 13};
    // The bits for the first two sources are in the second word, while the third source's bit is
    // apart from them in the first.
    constexpr u32 kOpSelHi[3] = {59, 60, 14};
    for (u32 i = 0; i < 3; ++i) {
        InstOperand& src = inst_->src[i];
        // Three 9-bit source fields in a row, starting at bits 32, 41 and 50.
        SetSource(src, Bits(q, 32 + 9 * i, 9));
        src.neg = Bit(q, 61 + i);
        src.neg_hi = Bit(q, kNegHi[i]);
        src.op_sel = Bit(q, kOpSel[i]);
        src.op_sel_hi = Bit(q, kOpSelHi[i]);
    }
    SetVgpr(inst_->dst[0], Bits(q, 0, 8));
    inst_->dst[0].clamp = Bit(q, 15);
    inst_->control = q;
}

[[gnu::always_inline]] inline void InstDecoder::decodeVop3(u64 q) {
    // The opcode has ten bits in two places: bits 17..25 are the low nine, and bit 16 is the
    // highest.
    const u32 c = Bits(q, 17, 9) | (Bits(q, 16, 1) << 9);
    // Asks RawToOpcode instead of calling setOpcode because one base number does not fit the
    // opcodes that VOP3 takes over from VOPC, VOP2 and VOP1.
    const Opcode opcode = RawToOpcode(InstEncoding::VOP3, c);
    inst_->opcode = opcode;
    raw_ = c;
    for (u32 i = 0; i < 3; ++i) {
        SetSource(inst_->src[i], Bits(q, 32 + 9 * i, 9));
    }
    SetVgpr(inst_->dst[0], Bits(q, 0, 8));
    inst_->control = q;

    const u32 number = static_cast<u32>(opcode);
    // These opcodes use the form with a second scalar destination in bits 8..14, which in the
    // ordinary form hold the absolute-value and clamp bits among others.
    const bool vop3b = (number >= static_cast<u32>(Opcode::V_ADD_I32) &&
                        number <= static_cast<u32>(Opcode::V_SUBBREV_U32)) ||
                       opcode == Opcode::V_DIV_SCALE_F32 || opcode == Opcode::V_DIV_SCALE_F64 ||
                       opcode == Opcode::V_MAD_U64_U32 || opcode == Opcode::V_MAD_I64_I32;
    if (vop3b) {
        SetScalarDestination(inst_->dst[1], Bits(q, 8, 7));
        inst_->dst[1].type = OperandType::Uint64;
    } else if (c < 248) { // compares write a scalar mask
        // The same eight bits as dst[0], read as a scalar code. The mask goes to dst[1], where the
        // 32-bit VOPC form has its VCC.
        SetScalar(inst_->dst[1], Bits(q, 0, 8));
        inst_->dst[1].type = OperandType::Uint64;
    } else if (c == 257 || c == 386) { // V_READLANE_B32, V_READFIRSTLANE_B32
        SetScalar(inst_->dst[0], Bits(q, 0, 8));
        inst_->dst[0].type = OperandType::Uint32;
    }
    inst_->dst_count = (c >= 293 && c <= 366) ? 2 : 1;

    for (u32 i = 0; i < 3; ++i) {
        InstOperand& src = inst_->src[i];
        // Bits 8..10 belong to the scalar destination in the other form and would be misread as
        // absolute-value flags.
        if (!vop3b) {
            src.abs = Bit(q, 8 + i);
        }
        src.op_sel = Bit(q, 12 + i);
        src.neg = Bit(q, 61 + i);
    }
    if (!vop3b) {
        inst_->dst[0].clamp = Bit(q, 11);
    }
    inst_->dst[0].op_sel = Bit(q, 15);
    inst_->dst[0].omod = kOutputModifiers[Bits(q, 59, 2)];
}

[[gnu::always_inline]] inline void InstDecoder::decodeDs(u64 q) {
    const u32 op = Bits(q, 18, 8);
    setOpcode(op);
    SetVgpr(inst_->src[0], Bits(q, 32, 8));
    SetVgpr(inst_->src[1], Bits(q, 40, 8));
    SetVgpr(inst_->src[2], Bits(q, 48, 8));
    SetVgpr(inst_->dst[0], Bits(q, 56, 8));
    inst_->dst_count = 1;

    using namespace Control;
    // The access size and signedness below follow from the table's source type, so a change to a
    // DS row also changes the control flags.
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
    // The narrow accesses are picked by opcode before the type is consulted, because the type only
    // tells 32-bit from 64-bit data.
    if (op == 30 || op == 57 || op == 58) {
        flags |= DsByte;
    } else if (op == 31 || op == 59 || op == 60) {
        flags |= DsShort;
    } else if (t == OperandType::Uint32 || t == OperandType::Sint32) {
        flags |= DsDword;
    } else if (t == OperandType::Uint64 || t == OperandType::Sint64) {
        flags |= DsQword;
    }
    // The opcode byte at bits 18..25 is already stored in the record. Clearing it keeps its bits
    // from being taken for flags.
    inst_->control = (q & ~(0xFFULL << 18)) | flags;
}

[[gnu::always_inline]] inline void InstDecoder::decodeMubuf(u64 q) {
    const u32 op = Bits(q, 18, 7);
    setOpcode(op);
    SetVgpr(inst_->src[0], Bits(q, 32, 8));
    SetVgpr(inst_->src[1], Bits(q, 40, 8));
    // The field counts groups of four registers and is stored unscaled, so code 3 means the
    // resource starting at s12.
    SetSgpr(inst_->src[2], Bits(q, 48, 5));
    // For most opcodes below, the SOFFSET bits are overwritten in control, which leaves this
    // operand as the place to read it from.
    SetScalar(inst_->src[3], Bits(q, 56, 8));

    // Dword count, byte/short access and component count replace the SOFFSET bits.
    u32 dwords = 0;
    u32 components = 0;
    u64 access = 0;
    bool rewrite = true;
    if (op <= 3) {
        dwords = components = op + 1;
    } else if (op <= 7) {
        // Opcodes 0..3 and 4..7 handle one to four components each: opcode 6 gives 6 - 3 = 3.
        dwords = components = op - 3;
    } else if ((op >= 12 && op <= 15) || (op >= 28 && op <= 31)) {
        // The three-dword form comes after the four-dword one, so the count cannot be computed
        // from the opcode: 14 & 3 = 2 gives 4, and 15 & 3 = 3 gives 3.
        constexpr u32 kCounts[4] = {1, 2, 4, 3};
        dwords = components = kCounts[op & 3];
    } else if (op == 8 || op == 9 || op == 24) {
        dwords = 1;
        // Components stay 0 for byte and short accesses; the access flag describes them instead.
        access = Control::MubufByte;
    } else if (op == 10 || op == 11 || op == 25 || op == 26) {
        dwords = 1;
        access = Control::MubufShort;
    } else if (op >= 48 && op <= 64) {
        dwords = components = 1;
    } else if (op >= 80 && op <= 96) {
        dwords = components = 2;
    } else {
        // Control then remains the instruction as encoded, with SOFFSET still in its top byte.
        rewrite = false;
    }
    inst_->control = q;
    if (rewrite) {
        inst_->control = (q & ~(0xFFULL << 56)) |
                         (static_cast<u64>(dwords) << Control::MubufDwordsShift) | access |
                         (static_cast<u64>(components) << Control::MubufComponentsShift);
    }
}

[[gnu::always_inline]] inline void InstDecoder::decodeMtbuf(u64 q) {
    const u32 op = Bits(q, 16, 3);
    setOpcode(op);
    SetVgpr(inst_->src[0], Bits(q, 32, 8));
    SetVgpr(inst_->src[1], Bits(q, 40, 8));
    SetSgpr(inst_->src[2], Bits(q, 48, 5));
    SetScalar(inst_->src[3], Bits(q, 56, 8));
    // Opcodes 0..3 and 4..7 each cover one to four components, so 5 gives 2. At most 4 results,
    // which fits the three bits cleared for it.
    const u64 components = op <= 3 ? op + 1 : op - 3;
    inst_->control = (q & ~(0x7ULL << 56)) | (components << Control::MtbufComponentsShift);
}

[[gnu::always_inline]] inline void InstDecoder::decodeMimg(u64 q) {
    const u32 op = Bits(q, 18, 7);
    setOpcode(op);
    SetVgpr(inst_->src[0], Bits(q, 32, 8));
    // The image and sampler fields count groups of four registers, and the codes are stored
    // unscaled.
    SetSgpr(inst_->src[2], Bits(q, 48, 5));
    SetSgpr(inst_->src[3], Bits(q, 53, 5));
    SetVgpr(inst_->dst[0], Bits(q, 40, 8));
    // The opcode field has seven bits and can reach 127, past the 112 entries of the table.
    const u64 flags = op < kMimgFlags.size() ? kMimgFlags[op] : 0;
    inst_->control = (q & ~kMimgFlagMask) | flags;
}

[[gnu::always_inline]] inline void InstDecoder::decodeExp(u64 q) {
    // The encoding has a single opcode, so the format row is the first one.
    setOpcode(0);
    for (u32 i = 0; i < 4; ++i) {
        SetVgpr(inst_->src[i], Bits(q, 32 + 8 * i, 8));
    }
    // Target and enable bits stay at their encoded places, where ParseCopyShader reads them: bits
    // 4..9 and 0..3.
    inst_->control = q;
}

[[gnu::always_inline]] inline bool InstDecoder::updateInstructionMeta(InstEncoding encoding) {
    // The row index of every encoding's opcode is its raw opcode field, VOP3 included (its
    // promoted VOPC, VOP2 and VOP1 rows sit at their raw numbers).
    const std::span<const InstFormat> rows = slot_->rows;
    // A raw opcode past the table yields an empty row, so it fails in the same way as a gap inside
    // the table.
    const InstFormat format = raw_ < rows.size() ? rows[raw_] : InstFormat{};
    if (format.IsEmpty()) {
        // As with truncation, setError must run before the fields particular to this fault are
        // filled in.
        setError(DecodeStatus::IncompleteFormat);
        error_.opcode = inst_->opcode;
        error_.encoding = encoding;
        return false;
    }
    inst_->op_class = format.op_class;
    inst_->category = format.category;
    inst_->encoding = encoding;
    // The base length only; literal, SDWA and DPP words add 4 each afterwards.
    inst_->length = IsWideEncoding(encoding) ? 8 : 4;
    inst_->src_count = format.src_count;
    for (u32 i = 0; i < inst_->src_count && i < inst_->src.size(); ++i) {
        // A type chosen by the decoding step wins over the table's, for instance the Uint32 of an
        // SMRD offset.
        if (inst_->src[i].type == OperandType::Undefined) {
            inst_->src[i].type = format.src_type;
        }
    }
    if (inst_->dst_count == 2 && inst_->dst[1].type == OperandType::Undefined) {
        inst_->dst[1].type = OperandType::Uint64;
    }
    if ((inst_->dst_count == 1 || inst_->dst_count == 2) &&
        inst_->dst[0].type == OperandType::Undefined) {
        inst_->dst[0].type = format.dst_type;
    }
    return true;
}

void InstDecoder::decodeSdwa(u32 s) {
    const InstEncoding encoding = inst_->encoding;
    // For any other encoding the word has been read and counted in the length, but the operands
    // are left as they are.
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        LOG_WARNING(Render_Recompiler, "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }
    const OperandType src0_type = inst_->src[0].type;
    // Bit 23 tells whether the low byte names a scalar or a vector register; bit 31 does the same
    // for the second source.
    if (Bit(s, 23)) {
        SetScalar(inst_->src[0], Bits(s, 0, 8));
    } else {
        SetVgpr(inst_->src[0], Bits(s, 0, 8));
    }
    inst_->src[0].type = src0_type;
    inst_->src[0].sdwa_sel = Bits(s, 16, 3);
    inst_->src[0].sext = Bit(s, 19);
    inst_->src[0].neg = Bit(s, 20);
    inst_->src[0].abs = Bit(s, 21);
    // VOP1 has no second source: its bits 9..16 are the opcode.
    if (encoding != InstEncoding::VOP1) {
        InstOperand& src1 = inst_->src[1];
        // Unlike the first source, the second keeps the register number from the base instruction;
        // the SDWA word only changes how it is read.
        const u32 code = src1.code;
        const OperandType type = src1.type;
        if (Bit(s, 31)) {
            SetScalar(src1, code);
        } else {
            SetVgpr(src1, code);
        }
        src1.type = type;
        src1.sdwa_sel = Bits(s, 24, 3);
        src1.sext = Bit(s, 27);
        src1.neg = Bit(s, 28);
        src1.abs = Bit(s, 29);
    }
    if (encoding == InstEncoding::VOPC) {
        // When the bit is clear, the result stays in the VCC that decodeVopc set.
        if (Bit(s, 15)) {
            SetScalarDestination(inst_->dst[1], Bits(s, 8, 7));
            inst_->dst[1].type = OperandType::Uint64;
        }
        // In a compare, bits 8..15 describe the scalar destination and must not be read as the
        // selection and modifier fields below.
        return;
    }
    InstOperand& dst = inst_->dst[0];
    dst.sdwa_sel = Bits(s, 8, 3);
    dst.sdwa_dst_mode = Bits(s, 11, 2);
    dst.clamp = Bit(s, 13);
    dst.omod = kOutputModifiers[Bits(s, 14, 2)];
}

bool InstDecoder::decodeDpp(u32 d) {
    const OperandType src0_type = inst_->src[0].type;
    SetVgpr(inst_->src[0], Bits(d, 0, 8));
    inst_->src[0].type = src0_type;
    inst_->src[0].abs = Bit(d, 21);
    inst_->src[0].neg = Bit(d, 20);
    inst_->src[1].abs = Bit(d, 23);
    inst_->src[1].neg = Bit(d, 22);

    const u32 k = Bits(d, 8, 9);
    DppControl dpp;
    // The eight bits hold four two-bit selectors, lowest lane first. 0xE4 maps each lane of a quad
    // to itself.
    if (k < 0x100) {
        dpp.kind = DppKind::DppQuadPerm;
        dpp.value = static_cast<u16>(k);
    } else if (k >= 0x101 && k <= 0x10F) {
        dpp.kind = DppKind::DppRowShl;
        // The low four bits are the distance: 0x103 shifts by 3. The patterns 0x100, 0x110 and
        // 0x120, a distance of 0, match no case and end as malformed.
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
        // The caller blanks the record when this returns false, so the operand changes made above
        // do not get out.
        setError(DecodeStatus::MalformedDpp);
        error_.dpp_ctrl = k;
        return false;
    }
    dpp.bound_ctrl = Bit(d, 19);
    dpp.bank_mask = static_cast<u8>(Bits(d, 24, 4));
    dpp.row_mask = static_cast<u8>(Bits(d, 28, 4));
    inst_->src[0].dpp = dpp;
    // Logged for well-formed words, too; decoding still succeeds and the record carries the
    // control in src[0].dpp.
    LOG_ERROR(
        Render_Recompiler,
        "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
        DppKindName(dpp.kind), static_cast<u32>(dpp.kind), dpp.value, dpp.bound_ctrl, dpp.row_mask,
        dpp.bank_mask);
    return true;
}

[[gnu::always_inline]] inline void InstDecoder::applyTypeFixups() {
    switch (inst_->opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        // A format row has one type for all sources, so an opcode whose sources differ needs its
        // exception here. For V_ADDC_U32 the third source is the carry-in, a 64-bit lane mask.
        inst_->src[2].type = OperandType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst_->src[2].type = OperandType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst_->src[0].type = OperandType::Any;
        break;
    default:
        break;
    }
}

std::string DecodeError::Message() const {
    // The status decides which of the other fields mean anything: needed and available only for
    // truncation, opcode and encoding only for a missing format, dpp_ctrl only for a bad DPP word.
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
    // An instruction takes at least one word, so the word count is an upper bound and the loop
    // does not reallocate.
    out.reserve(out.size() + code.size());
    // A successful step consumes one word or more, so the loop ends. Empty code leaves out
    // unchanged and returns the default error.
    while (cursor < end) {
        GcnInst& inst = out.emplace_back(); // already blank
        if (decoder.decodeIntoBlank(cursor, end, inst) != DecodeStatus::Ok) {
            // Drops the blank record of the failed instruction; those decoded before it stay in
            // out.
            out.pop_back();
            // The cursor still points at the failed instruction's first word, so the offset counts
            // words, not bytes.
            if (fault_offset) {
                *fault_offset = static_cast<size_t>(cursor - code.data());
            }
            return decoder.LastError();
        }
    }
    return {};
}

} // namespace Shader::Gcn
