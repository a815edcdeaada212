/*
 * Turns decoded instructions into one line of text for people to read. FormatInstruction writes
 * the opcode name, then passes each used operand to FormatOperand, then adds the modifiers and the
 * encoding-specific control fields. FormatOperand wraps the bare name from BaseOperand in its
 * absolute-value and negation marks and appends the selection suffixes. Nothing is checked or
 * changed on the way: operands and codes without a name are still printed, as a number or a
 * placeholder.
 */
#include "shader_translator/frontend/instruction_text.h"
#include <fmt/format.h>

namespace Shader::Gcn {

namespace {

std::string BaseOperand(const InstOperand& operand) {
    const u32 code = operand.code;
    switch (operand.field) {
    case OperandField::Sgpr:
        return fmt::format("s{}", code);
    case OperandField::Vgpr:
        return fmt::format("v{}", code);
    case OperandField::VccLo:
        return "vcc_lo";
    case OperandField::VccHi:
        return "vcc_hi";
    case OperandField::M0:
        return "m0";
    case OperandField::ExecLo:
        return "exec_lo";
    case OperandField::ExecHi:
        return "exec_hi";
    case OperandField::Zero:
        return "0";
    case OperandField::IntPositive:
        // The code is made signed before the subtraction in both integer cases. Code 129 prints 1
        // and 192 prints 64; below, code 193 prints 192 - 193 = -1 and 208 prints -16, which
        // unsigned arithmetic would turn into huge numbers.
        return fmt::format("{}", static_cast<s32>(code) - 128);
    case OperandField::IntNegative:
        return fmt::format("{}", 192 - static_cast<s32>(code));
    case OperandField::FloatHalf:
        return "0.5";
    case OperandField::FloatMinusHalf:
        return "-0.5";
    case OperandField::FloatOne:
        return "1.0";
    case OperandField::FloatMinusOne:
        return "-1.0";
    case OperandField::FloatTwo:
        return "2.0";
    case OperandField::FloatMinusTwo:
        return "-2.0";
    case OperandField::FloatFour:
        return "4.0";
    case OperandField::FloatMinusFour:
        return "-4.0";
    case OperandField::InvTwoPi:
        return "inv2pi";
    case OperandField::Sdwa:
        return "sdwa";
    case OperandField::Dpp:
        return "dpp";
    case OperandField::VccZero:
        return "vccz";
    case OperandField::ExecZero:
        return "execz";
    case OperandField::Scc:
        return "scc";
    case OperandField::LdsDirect:
        return "lds_direct";
    case OperandField::Literal:
        // The width of 10 counts the 0x prefix, so a literal always shows eight hex digits, e.g.
        // 0x0000000a.
        return fmt::format("{:#010x}", code);
    case OperandField::Undefined:
        return "?";
    }
    // Reached by field values that are no enumerator, such as the unnamed operand code 104, which
    // prints as op104.
    return fmt::format("op{}", static_cast<u32>(operand.field));
}

// Indexed by sdwa_sel. The seven entries cover 0 to 6, and the test against kSdwaNoSel (7) in
// AppendOperandSuffixes keeps the index inside.
constexpr const char* kSdwaSelNames[] = {"BYTE_0", "BYTE_1", "BYTE_2", "BYTE_3",
                                         "WORD_0", "WORD_1", "DWORD"};

std::string_view DppKindText(DppKind kind) {
    switch (kind) {
    case DppKind::DppQuadPerm:
        return "quad_perm";
    case DppKind::DppRowShl:
        return "row_shl";
    case DppKind::DppRowShr:
        return "row_shr";
    case DppKind::DppRowRor:
        return "row_ror";
    case DppKind::DppRowMirror:
        return "row_mirror";
    case DppKind::DppRowHalfMirror:
        return "row_half_mirror";
    }
    return "dpp";
}

void AppendOperandSuffixes(std::string& out, const InstOperand& operand) {
    if (operand.op_sel) {
        out += ".h";
    }
    if (operand.sdwa_sel < kSdwaNoSel) {
        fmt::format_to(std::back_inserter(out), ":{}", kSdwaSelNames[operand.sdwa_sel]);
    }
    if (operand.sext) {
        out += ":sext";
    }
}

} // namespace

std::string FormatOperand(const InstOperand& operand) {
    std::string out = BaseOperand(operand);
    // Absolute value goes on before the sign, so an operand with both prints as -|v1|. The
    // suffixes come last and stand outside the bars, as in -|v1|.h.
    if (operand.abs) {
        out = "|" + out + "|";
    }
    if (operand.neg) {
        out = "-" + out;
    }
    AppendOperandSuffixes(out, operand);
    return out;
}

std::string FormatInstruction(const GcnInst& inst) {
    std::string out;
    const std::string_view name = GetOpcodeName(inst.opcode);
    if (name.empty()) {
        // An opcode number without a name is still shown, as opcode_ and the number.
        fmt::format_to(std::back_inserter(out), "opcode_{}", static_cast<u32>(inst.opcode));
    } else {
        for (const char c : name) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }

    bool first = true;
    // Puts a space before the first operand and a comma before each later one. The flag is read
    // again further down, so that an immediate gets the right separator when no operand was
    // printed.
    const auto append = [&](const std::string& text) {
        out += first ? " " : ", ";
        out += text;
        first = false;
    };
    // Goes by the field rather than dst_count, so a destination shows up wherever its slot is
    // filled, dst[1] included.
    for (const InstOperand& dst : inst.dst) {
        if (dst.field != OperandField::Undefined) {
            append(FormatOperand(dst));
        }
    }
    for (u32 i = 0; i < inst.src_count && i < inst.src.size(); ++i) {
        if (inst.src[i].field != OperandField::Undefined) {
            append(FormatOperand(inst.src[i]));
        }
    }

    // Output modifiers are read from the first destination only.
    const InstOperand& dst = inst.dst[0];
    if (dst.clamp) {
        out += " clamp";
    }
    // Exact comparison works because omod is set to one of these constants or to 0.0, which prints
    // nothing.
    if (dst.omod == 2.0f) {
        out += " mul:2";
    } else if (dst.omod == 4.0f) {
        out += " mul:4";
    } else if (dst.omod == 0.5f) {
        out += " div:2";
    }
    if (dst.sdwa_dst_mode < kSdwaNoDstMode) {
        fmt::format_to(std::back_inserter(out), " dst_unused:{}", dst.sdwa_dst_mode);
    }
    // Walks all source slots regardless of src_count; the number printed is the slot index,
    // counted from 0.
    for (u32 i = 0; i < inst.src.size(); ++i) {
        if (inst.src[i].neg_hi) {
            fmt::format_to(std::back_inserter(out), " neg_hi{}", i);
        }
        if (inst.src[i].op_sel_hi) {
            fmt::format_to(std::back_inserter(out), " op_sel_hi{}", i);
        }
    }
    if (const auto& dpp = inst.src[0].dpp) {
        fmt::format_to(std::back_inserter(out), " {}:{} row_mask:{:#x} bank_mask:{:#x}{}",
                       DppKindText(dpp->kind), dpp->value, dpp->row_mask, dpp->bank_mask,
                       dpp->bound_ctrl ? " bound_ctrl" : "");
    }
    switch (inst.encoding) {
    case InstEncoding::SOPK:
    case InstEncoding::SOPP:
        // A zero immediate is left out, so an instruction with the value 0 reads the same as one
        // that has no use for the field.
        if (inst.Simm16() != 0) {
            fmt::format_to(std::back_inserter(out), "{}{:#x}", first ? " " : ", ", inst.Simm16());
        }
        break;
    case InstEncoding::SMRD:
        // Bit 8 marks an offset held in the low eight bits. Unlike the immediate above, an offset
        // of 0 is printed, as 0x0.
        if (inst.control & 0x100) {
            fmt::format_to(std::back_inserter(out), "{}{:#x}", first ? " " : ", ",
                           inst.control & 0xFF);
        }
        break;
    case InstEncoding::VINTRP:
        // Bits 10 to 15 give the attribute and bits 8 and 9 its channel: a control value of 0x600
        // prints as attr1.z.
        fmt::format_to(std::back_inserter(out), ", attr{}.{}", (inst.control >> 10) & 0x3F,
                       "xyzw"[(inst.control >> 8) & 3]);
        break;
    case InstEncoding::DS:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::EXP:
        // The remaining fields (offsets, flags, formats, masks) as the decoder keeps them.
        fmt::format_to(std::back_inserter(out), " ctl={:#x}", inst.control);
        break;
    default:
        break;
    }
    return out;
}

} // namespace Shader::Gcn
