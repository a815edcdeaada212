// Decodes every instruction that an independent assembler (llvm-mc) produced for the opcode
// names of our tables and compares the result with the assembler's own text: the opcode name,
// the length and the operand fields (registers, constants, literals, modifiers and the control
// bits the text shows). Rows our tables leave empty must be refused.
//
// The corpus is built at build time by make_gcn_corpus.py; each line holds the target, the
// instruction words and llvm-mc's text.

#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/format.h"
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace Shader::Gcn {
namespace {

// Turns each corpus line into an expected decoding and compares it with what the decoder makes of
// the same words. LoadCorpus reads the lines, and CheckLine takes them one at a time: it maps the
// mnemonic to an Opcode, decodes the words, then splits the printed text into operands and
// modifiers. SlotsFor says where each printed operand belongs in the record, ParseOperand turns
// its text into expected fields, and CheckOperand and CheckModifiers do the comparing. One
// InstDecoder serves the whole corpus, so its last error is read straight after each decode.
struct CorpusLine {
    std::string target;
    std::vector<u32> words;
    std::string text;
};

std::vector<CorpusLine> LoadCorpus() {
    std::vector<CorpusLine> lines;
    // If the file cannot be opened, the loop reads nothing and the result is empty, which the test
    // reports as a missing corpus.
    std::ifstream in(GCN_CORPUS_PATH);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        CorpusLine entry;
        std::string words;
        std::getline(fields, entry.target, '\t');
        std::getline(fields, words, '\t');
        // Without a tab as delimiter this takes the whole rest of the line, so the text must stay
        // the last column.
        std::getline(fields, entry.text);
        std::istringstream word_stream(words);
        std::string word;
        while (word_stream >> word) {
            // The words are hexadecimal without needing a prefix. A word that does not start with
            // a number throws here, outside the per-line try block of the test, and so ends the
            // whole test.
            entry.words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        lines.push_back(std::move(entry));
    }
    return lines;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

/// Our name for llvm-mc's mnemonic (suffixes of the form removed, other spellings mapped).
std::string OurName(std::string mnemonic) {
    static const std::regex suffix("_(e32|e64|sdwa|dpp)$");
    // The suffix is matched in lower case, so it has to be removed before the name is raised:
    // v_add_f32_e64 becomes V_ADD_F32.
    mnemonic = Upper(std::regex_replace(mnemonic, suffix, ""));
    if (FindOpcodeByName(mnemonic)) {
        return mnemonic;
    }
    static const std::pair<const char*, const char*> kSpellings[] = {
        {"_NE_", "_LG_"}, {"_T_", "_TRU_"}, {"V_FMA_MIX", "V_MAD_MIX"}, {"_PK_U16_U8", "_U8"}};
    // Each spelling is tried on the original mnemonic, one replacement at a time, and counts only
    // if the result is in our tables. V_FMA_MIXHI_F16 becomes V_MAD_MIXHI_F16 in this way.
    for (const auto& [from, to] : kSpellings) {
        const size_t at = mnemonic.find(from);
        if (at != std::string::npos) {
            std::string alias = mnemonic;
            alias.replace(at, std::string(from).size(), to);
            if (FindOpcodeByName(alias)) {
                return alias;
            }
        }
    }
    // A name that no spelling fits comes back unchanged, so that CheckLine can fail with the name
    // in its message.
    return mnemonic;
}

/// Splits "a, b(c, d), e f:g" at top-level ", " into operands and trailing modifier words.
void SplitOperands(const std::string& rest, std::vector<std::string>& operands,
                   std::vector<std::string>& modifiers) {
    std::vector<std::string> pieces;
    std::string current;
    int depth = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // Adds one at an opening bracket and subtracts one at a closing one. A comma inside
        // hwreg(...) or [1,0] is then seen at depth 1 or more and does not split.
        depth += (c == '(' || c == '[') - (c == ')' || c == ']');
        if (depth == 0 && c == ',' && i + 1 < rest.size() && rest[i + 1] == ' ') {
            pieces.push_back(current);
            current.clear();
            // Steps over the space after the comma, so the next operand does not start with a
            // blank that the anchored patterns in ParseOperand would reject.
            ++i;
            continue;
        }
        current += c;
    }
    if (!current.empty()) {
        pieces.push_back(current);
    }
    if (pieces.empty()) {
        // An instruction without operands leaves both output vectors as they were, so the caller
        // has to pass empty ones.
        return;
    }
    // The last piece is the last operand followed by space-separated modifiers.
    std::istringstream last(pieces.back());
    pieces.pop_back();
    std::string word;
    std::vector<std::string> words;
    while (last >> word) {
        words.push_back(word);
    }
    static const std::regex keyword(
        "^(clamp|offen|idxen|glc|slc|tfe|lds|gds|done|vm|compr|unorm|da|r128|lwe|addr64|"
        "row_mirror|row_half_mirror)$");
    size_t first_modifier = 0;
    static const std::regex key_value("^[a-z][a-z_0-9]*:.*");
    // The first word of the last piece is an operand unless it reads as a modifier. A new flag
    // word must be added to the keyword pattern, or it is taken for an operand when it stands
    // first and ParseOperand has to make sense of it.
    if (!words.empty() && !std::regex_match(words[0], key_value) &&
        !std::regex_match(words[0], keyword)) {
        first_modifier = 1;
    }
    operands = pieces;
    if (first_modifier == 1) {
        operands.push_back(words[0]);
    }
    modifiers.assign(words.begin() + first_modifier, words.end());
}

struct ExpectedOperand {
    bool skip = false;
    OperandField field = OperandField::Undefined;
    // The register number, the source-field number of an inline constant, or the 32 bits of a
    // literal, depending on the field.
    u32 code = 0;
    bool neg = false;
    bool abs = false;
    bool sext = false;
    bool is_literal_or_imm = false;
    u32 value = 0; ///< plain number as printed
};

// Builds the expected operand from its printed form. Wrappers are peeled from the outside in, so
// the order of the steps matters: -|v3| first gives neg, then abs, and leaves v3 for the register
// patterns.
std::optional<ExpectedOperand> ParseOperand(std::string text) {
    ExpectedOperand op;
    static const std::regex number("^-?(0x[0-9a-f]+|[0-9]+)$");
    // A minus sign is a modifier only when no number follows. In -v3 it is removed and sets neg;
    // in -7 or -4.0 it stays, because those are constants with codes of their own.
    if (text.size() > 1 && text[0] == '-' && !std::regex_match(text, number) &&
        text.substr(0, 2) != "-0" && !std::isdigit(static_cast<unsigned char>(text[1]))) {
        op.neg = true;
        text = text.substr(1);
    }
    if (text.size() > 2 && text.front() == '|' && text.back() == '|') {
        op.abs = true;
        text = text.substr(1, text.size() - 2);
    }
    if (text.rfind("sext(", 0) == 0 && text.back() == ')') {
        op.sext = true;
        // The prefix has 5 characters and the closing bracket 1, hence the 6: sext(v1) has 8
        // characters and leaves the 2 of v1.
        text = text.substr(5, text.size() - 6);
    }
    static const std::regex reg("^([sv])(\\d+)$");
    static const std::regex range("^([sv])\\[(\\d+):(\\d+)\\]$");
    std::smatch m;
    if (std::regex_match(text, m, reg) || std::regex_match(text, m, range)) {
        op.field = m[1] == "v" ? OperandField::Vgpr : OperandField::Sgpr;
        // For a range only the first register is kept, so s[4:7] gives 4 and its width is not
        // compared. Vector registers are numbered from 0 as well, with the field telling them
        // apart.
        op.code = static_cast<u32>(std::stoul(m[2]));
        return op;
    }
    static const std::map<std::string, std::pair<OperandField, u32>> kNamed = {
        {"vcc", {OperandField::VccLo, 106}},
        {"vcc_lo", {OperandField::VccLo, 106}},
        {"vcc_hi", {OperandField::VccHi, 107}},
        {"exec", {OperandField::ExecLo, 126}},
        {"exec_lo", {OperandField::ExecLo, 126}},
        {"exec_hi", {OperandField::ExecHi, 127}},
        {"m0", {OperandField::M0, 124}},
        {"scc", {OperandField::Scc, 253}},
        {"vccz", {OperandField::VccZero, 251}},
        {"execz", {OperandField::ExecZero, 252}},
        {"0.5", {OperandField::FloatHalf, 240}},
        {"-0.5", {OperandField::FloatMinusHalf, 241}},
        {"1.0", {OperandField::FloatOne, 242}},
        {"-1.0", {OperandField::FloatMinusOne, 243}},
        {"2.0", {OperandField::FloatTwo, 244}},
        {"-2.0", {OperandField::FloatMinusTwo, 245}},
        {"4.0", {OperandField::FloatFour, 246}},
        {"-4.0", {OperandField::FloatMinusFour, 247}},
        // Interpolation parameter selectors of V_INTERP_MOV_F32, held in the source field.
        {"p10", {OperandField::Vgpr, 0}},
        {"p20", {OperandField::Vgpr, 1}},
        {"p0", {OperandField::Vgpr, 2}},
    };
    if (const auto it = kNamed.find(text); it != kNamed.end()) {
        op.field = it->second.first;
        op.code = it->second.second;
        return op;
    }
    if (text == "off" || text.rfind("hwreg(", 0) == 0 || text.rfind("attr", 0) == 0) {
        // These operands have no register or constant to compare, but they must still parse, since
        // each printed operand uses up one slot.
        op.skip = true;
        return op;
    }
    if (std::regex_match(text, number)) {
        const bool negative = text[0] == '-';
        // The 64-bit type keeps 0xffffffff a large positive number, which is a literal, apart from
        // -1, which is an inline constant. Base 0 accepts both decimal and 0x forms.
        const s64 value = std::stoll(negative ? text.substr(1) : text, nullptr, 0);
        const s64 signed_value = negative ? -value : value;
        op.is_literal_or_imm = true;
        op.value = static_cast<u32>(signed_value);
        if (signed_value == 0) {
            op.field = OperandField::Zero;
            op.code = 128;
        } else if (signed_value >= 1 && signed_value <= 64) {
            op.field = OperandField::IntPositive;
            // Inline integers 1 to 64 take the codes 129 to 192.
            op.code = static_cast<u32>(128 + signed_value);
        } else if (signed_value >= -16 && signed_value <= -1) {
            op.field = OperandField::IntNegative;
            // Subtracting a negative number counts upwards from 192: -1 gives 193 and -16 gives
            // 208.
            op.code = static_cast<u32>(192 - signed_value);
        } else {
            op.field = OperandField::Literal;
            op.code = static_cast<u32>(signed_value);
        }
        return op;
    }
    return std::nullopt;
}

// Where each printed operand lands in the decoded record.
enum class Slot { D0, D1, S0, S1, S2, S3, Imm16, SmrdBase, SmrdOffset, Quad2, Quad3, Skip };

// Lists the slots in the order the assembler prints the operands, not in record order. The list
// may be longer than the printed operands, since trailing slots go unused, but a shorter one fails
// in CheckLine.
std::vector<Slot> SlotsFor(const GcnInst& inst, const std::string& name, size_t count) {
    using enum Slot;
    const std::string n = name;
    const auto has = [&](const char* part) { return n.find(part) != std::string::npos; };
    switch (inst.encoding) {
    case InstEncoding::SOP2:
        return {D0, S0, S1};
    case InstEncoding::SOPK:
        if (n == "S_SETREG_B32") {
            // The hwreg(...) operand is printed first and not compared; the register after it is
            // expected in dst[0], although the instruction reads it.
            return {Skip, D0};
        }
        if (n == "S_SETREG_IMM32_B32") {
            return {Skip, S0};
        }
        return {D0, Imm16};
    case InstEncoding::SOP1:
        // With a single operand the text alone does not tell a source from a destination. These
        // names print a source; others, such as S_GETPC_B64, print their destination.
        if (count == 1 && (n == "S_SETPC_B64" || n == "S_RFE_B64" || n == "S_CBRANCH_JOIN")) {
            return {S0};
        }
        return {D0, S0};
    case InstEncoding::SOPC:
        return {S0, S1};
    case InstEncoding::SOPP:
        return {Imm16};
    case InstEncoding::SMRD:
        return {D0, SmrdBase, SmrdOffset};
    case InstEncoding::VINTRP:
        return {D0, S0, Skip};
    case InstEncoding::VOPC:
        // The result of a compare is kept in dst[1], so dst[0] is not looked at.
        return {D1, S0, S1};
    case InstEncoding::VOP1:
        return {D0, S0};
    case InstEncoding::VOP2:
        if (n == "V_MADMK_F32") {
            // The assembler prints the constant between the two sources, while the record holds it
            // in src[2]. V_MADAK_F32 prints it last, so its order is the plain one.
            return {D0, S0, S2, S1};
        }
        if (n == "V_MADAK_F32") {
            return {D0, S0, S1, S2};
        }
        if (inst.dst[1].field != OperandField::Undefined) {
            // A carry-out is printed right after the destination. The closing Skip takes a printed
            // carry-in, which is neither compared nor counted as a source.
            return {D0, D1, S0, S1, Skip};
        }
        return {D0, S0, S1, Skip};
    case InstEncoding::VOP3:
        // Opcode values below 413 are the compares, whose result is in dst[1] also in this
        // encoding. The VOP2 values start there: raw opcode 3 is 416.
        if (static_cast<u32>(inst.opcode) < 413) {
            return {D1, S0, S1};
        }
        if (inst.dst[1].field != OperandField::Undefined) {
            return {D0, D1, S0, S1, S2};
        }
        return {D0, S0, S1, S2};
    case InstEncoding::VOP3P:
        return {D0, S0, S1, S2};
    case InstEncoding::DS:
        if (has("APPEND") || has("CONSUME")) {
            return {D0};
        }
        if (has("RTN") || has("READ") || has("SWIZZLE") || has("ORDERED_COUNT")) {
            // Forms that return a value print the destination first; the others start with their
            // sources.
            return {D0, S0, S1, S2};
        }
        return {S0, S1, S2};
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
        // The data register is printed before the address, but the record holds the address in
        // src[0] and the data in src[1].
        return {S1, S0, Quad2, S3};
    case InstEncoding::MIMG:
        return {D0, S0, Quad2, Quad3};
    case InstEncoding::EXP:
        return {S0, S1, S2, S3};
    }
    return {};
}

std::vector<u32> ParseList(const std::string& text) {
    // "[1,0,1]" -> {1, 0, 1}
    std::vector<u32> values;
    for (const char c : text) {
        if (c == '0' || c == '1') {
            values.push_back(static_cast<u32>(c - '0'));
        }
    }
    return values;
}

/// A printed number in decimal or hexadecimal; an absent field counts as 0.
u32 Num(const std::string& text) {
    return text.empty() ? 0 : static_cast<u32>(std::stoul(text, nullptr, 0));
}

u32 SdwaSel(const std::string& text) {
    static const std::map<std::string, u32> kSel = {{"BYTE_0", 0}, {"BYTE_1", 1}, {"BYTE_2", 2},
                                                    {"BYTE_3", 3}, {"WORD_0", 4}, {"WORD_1", 5},
                                                    {"DWORD", 6}};
    // An unknown selector throws, which the test turns into a failure for that line.
    return kSel.at(text);
}

/// Checks the trailing modifier words against the record.
void CheckModifiers(const GcnInst& inst, const std::string& name,
                    const std::vector<std::string>& modifiers, size_t source_count) {
    std::map<std::string, std::string> mods;
    for (const std::string& word : modifiers) {
        const size_t colon = word.find(':');
        // Without a colon the whole word becomes the key, with an empty value; offset:16 gives the
        // key offset with the value 16.
        mods[word.substr(0, colon)] = colon == std::string::npos ? "" : word.substr(colon + 1);
    }
    // Presence has to be asked with this lambda. Reading mods[key] inserts an empty entry for a
    // missing key, after which the key would count as present.
    const auto has = [&](const char* key) { return mods.count(key) != 0; };
    const u64 control = inst.control;
    switch (inst.encoding) {
    case InstEncoding::VOP3:
    case InstEncoding::VOP3P:
    case InstEncoding::VOP1:
    case InstEncoding::VOP2: {
        // A VOP3 form with a second destination is left out of the clamp check, except for the
        // compares below 413, where dst[1] is the only destination.
        if (inst.encoding != InstEncoding::VOP3 || inst.dst[1].field == OperandField::Undefined ||
            static_cast<u32>(inst.opcode) < 413) {
            EXPECT_EQ(inst.dst[0].clamp, has("clamp")) << "clamp";
        }
        // No output modifier is expected as 0, not as a factor of 1. The division is kept as its
        // factor, so div:2 is 0.5.
        f32 omod = 0.0f;
        if (mods["mul"] == "2") {
            omod = 2.0f;
        } else if (mods["mul"] == "4") {
            omod = 4.0f;
        } else if (mods["div"] == "2") {
            omod = 0.5f;
        }
        if (inst.encoding != InstEncoding::VOP3P) {
            EXPECT_EQ(inst.dst[0].omod, omod) << "omod";
        }
        break;
    }
    default:
        break;
    }
    if (inst.encoding == InstEncoding::VOP3P) {
        const bool mix = name.find("MIX") != std::string::npos;
        const auto check_list = [&](const char* key, auto member, u32 absent) {
            // A list missing from the text stands for its default, so it is filled with the absent
            // value for as many sources as were printed.
            const std::vector<u32> values =
                has(key) ? ParseList(mods[key]) : std::vector<u32>(source_count, absent);
            for (size_t i = 0; i < values.size(); ++i) {
                EXPECT_EQ(inst.src[i].*member, values[i] != 0) << key << " of source " << i;
            }
        };
        check_list("op_sel", &InstOperand::op_sel, 0);
        // The default differs by kind: without a printed list, packed instructions have this flag
        // set on their sources, and mixed-precision ones have it clear.
        check_list("op_sel_hi", &InstOperand::op_sel_hi, mix ? 0 : 1);
        // Mixed precision spells negation and absolute value on the operands instead.
        if (!mix) {
            check_list("neg_lo", &InstOperand::neg, 0);
            check_list("neg_hi", &InstOperand::neg_hi, 0);
        }
    }
    if (has("dst_sel")) {
        EXPECT_EQ(inst.dst[0].sdwa_sel, SdwaSel(mods["dst_sel"]));
    }
    if (has("dst_unused")) {
        static const std::map<std::string, u32> kUnused = {
            {"UNUSED_PAD", 0}, {"UNUSED_SEXT", 1}, {"UNUSED_PRESERVE", 2}};
        EXPECT_EQ(inst.dst[0].sdwa_dst_mode, kUnused.at(mods["dst_unused"]));
    }
    if (has("src0_sel")) {
        EXPECT_EQ(inst.src[0].sdwa_sel, SdwaSel(mods["src0_sel"]));
    }
    if (has("src1_sel")) {
        EXPECT_EQ(inst.src[1].sdwa_sel, SdwaSel(mods["src1_sel"]));
    }
    if (inst.src[0].dpp) {
        const DppControl& dpp = *inst.src[0].dpp;
        if (has("quad_perm")) {
            std::vector<u32> lanes;
            for (const char c : mods["quad_perm"]) {
                if (c >= '0' && c <= '3') {
                    lanes.push_back(static_cast<u32>(c - '0'));
                }
            }
            ASSERT_EQ(lanes.size(), 4u);
            EXPECT_EQ(dpp.kind, DppKind::DppQuadPerm);
            // Lane 0 takes the lowest two bits: [3,2,1,0] gives 3 + 8 + 16 + 0 = 27.
            EXPECT_EQ(dpp.value, lanes[0] | lanes[1] << 2 | lanes[2] << 4 | lanes[3] << 6);
        }
        const std::pair<const char*, DppKind> kRows[] = {{"row_shl", DppKind::DppRowShl},
                                                         {"row_shr", DppKind::DppRowShr},
                                                         {"row_ror", DppKind::DppRowRor}};
        for (const auto& [key, kind] : kRows) {
            if (has(key)) {
                EXPECT_EQ(dpp.kind, kind);
                EXPECT_EQ(dpp.value, Num(mods[key]));
            }
        }
        if (has("row_mirror")) {
            EXPECT_EQ(dpp.kind, DppKind::DppRowMirror);
        }
        if (has("row_half_mirror")) {
            EXPECT_EQ(dpp.kind, DppKind::DppRowHalfMirror);
        }
        EXPECT_EQ(dpp.row_mask, Num(mods["row_mask"]));
        EXPECT_EQ(dpp.bank_mask, Num(mods["bank_mask"]));
        // Only the presence of the word counts; the value printed after its colon is not read.
        EXPECT_EQ(dpp.bound_ctrl, has("bound_ctrl"));
    }
    switch (inst.encoding) {
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
        // The offset fills bits 0 to 11 and the flags follow from bit 12. A missing offset is
        // expected as 0, so a stray bit in the field is noticed.
        EXPECT_EQ(control & 0xFFF, has("offset") ? Num(mods["offset"]) : 0) << "offset";
        EXPECT_EQ((control >> 12) & 1, has("offen") ? 1u : 0u) << "offen";
        EXPECT_EQ((control >> 13) & 1, has("idxen") ? 1u : 0u) << "idxen";
        EXPECT_EQ((control >> 14) & 1, has("glc") ? 1u : 0u) << "glc";
        break;
    case InstEncoding::DS:
        if (has("offset") && std::isdigit(static_cast<unsigned char>(mods["offset"][0]))) {
            EXPECT_EQ(control & 0xFFFF, Num(mods["offset"])); // not the swizzle(...) forms
        }
        if (has("offset0")) {
            EXPECT_EQ(control & 0xFF, Num(mods["offset0"]));
            // The two-offset forms split the same 16 bits into bytes: offset0:2 offset1:3 is
            // 0x302.
            EXPECT_EQ((control >> 8) & 0xFF, Num(mods["offset1"]));
        }
        EXPECT_EQ((control >> 17) & 1, has("gds") ? 1u : 0u) << "gds";
        break;
    case InstEncoding::MIMG:
        // With no dmask in the text, Num turns the empty string into 0, and the field has to be 0
        // too.
        EXPECT_EQ((control >> 8) & 0xF, Num(mods["dmask"])) << "dmask";
        EXPECT_EQ((control >> 12) & 1, has("unorm") ? 1u : 0u) << "unorm";
        EXPECT_EQ((control >> 13) & 1, has("glc") ? 1u : 0u) << "glc";
        break;
    case InstEncoding::EXP:
        EXPECT_EQ((control >> 11) & 1, has("done") ? 1u : 0u) << "done";
        EXPECT_EQ((control >> 12) & 1, has("vm") ? 1u : 0u) << "vm";
        EXPECT_EQ((control >> 10) & 1, has("compr") ? 1u : 0u) << "compr";
        break;
    default:
        break;
    }
}

void CheckOperand(const GcnInst& inst, Slot slot, const ExpectedOperand& want,
                  const std::string& text) {
    SCOPED_TRACE("operand " + text);
    if (want.skip || slot == Slot::Skip) {
        return;
    }
    // Destinations pass false for modifiers, since their clamp and other output flags are printed
    // as trailing words and checked in CheckModifiers.
    const auto check = [&](const InstOperand& got, bool modifiers) {
        EXPECT_EQ(got.field, want.field);
        EXPECT_EQ(got.code, want.code);
        const bool packed = inst.encoding == InstEncoding::VOP3P;
        const bool mix = packed && GetOpcodeName(inst.opcode).find("MIX") != std::string_view::npos;
        // Packed sources spell their negation in neg_lo/neg_hi, checked with the modifiers;
        // mixed-precision sources keep their absolute-value flag in neg_hi.
        if (modifiers && (!packed || mix)) {
            EXPECT_EQ(got.neg, want.neg);
            EXPECT_EQ(mix ? got.neg_hi : got.abs, want.abs);
            EXPECT_EQ(got.sext, want.sext);
        }
    };
    switch (slot) {
    case Slot::D0:
        check(inst.dst[0], false);
        break;
    case Slot::D1:
        check(inst.dst[1], false);
        break;
    case Slot::S0:
    case Slot::S1:
    case Slot::S2:
    case Slot::S3:
        // Relies on S0 to S3 standing next to each other in the enum, in source order.
        check(inst.src[static_cast<u32>(slot) - static_cast<u32>(Slot::S0)], true);
        break;
    case Slot::Imm16:
        if (want.is_literal_or_imm) {
            // The mask lets signed and unsigned spellings agree: -4 is parsed as 0xFFFFFFFC and
            // compared as 0xFFFC.
            EXPECT_EQ(inst.Simm16(), want.value & 0xFFFF);
        }
        break;
    case Slot::SmrdBase:
        EXPECT_EQ(inst.src[0].field, OperandField::Sgpr);
        // The base field counts register pairs, so a printed s[4:5] is expected as code 2.
        EXPECT_EQ(inst.src[0].code, want.code / 2);
        break;
    case Slot::SmrdOffset:
        // Bit 8 of the control marks an offset held in the instruction itself, in the low 8 bits,
        // with no src[1]. With the bit clear a number must be a literal, even a small one such as
        // 5 that ParseOperand files as an inline constant.
        if (want.is_literal_or_imm && (inst.control & 0x100)) {
            EXPECT_EQ(inst.control & 0xFF, want.value);
            EXPECT_EQ(inst.src[1].field, OperandField::Undefined);
        } else if (want.is_literal_or_imm) {
            EXPECT_EQ(inst.src[1].field, OperandField::Literal);
            EXPECT_EQ(inst.src[1].code, want.value);
        } else {
            check(inst.src[1], false);
        }
        break;
    case Slot::Quad2:
    case Slot::Quad3: {
        const InstOperand& got = inst.src[slot == Slot::Quad2 ? 2 : 3];
        EXPECT_EQ(got.field, OperandField::Sgpr);
        // Resource and sampler fields count groups of four registers, so s[8:11] is expected as
        // code 2.
        EXPECT_EQ(got.code, want.code / 4);
        break;
    }
    case Slot::Skip:
        break;
    }
}

/// The first word for our tables: gfx900 numbers the 32-bit vector opcodes differently, so
/// its SDWA and DPP forms get our opcode for the same name.
u32 WithOurOpcode(u32 word, InstEncoding encoding, Opcode opcode) {
    const u32 raw = OpcodeToIndex(encoding, opcode);
    switch (encoding) {
    case InstEncoding::VOP1:
        // The old opcode bits must be cleared before the new ones are put in, or the two numbers
        // would mix. The field is 8 bits wide at bit 9 here, 6 bits at bit 25 for VOP2 and 8 bits
        // at bit 17 for VOPC.
        return (word & ~(0xFFu << 9)) | raw << 9;
    case InstEncoding::VOP2:
        return (word & ~(0x3Fu << 25)) | raw << 25;
    case InstEncoding::VOPC:
        return (word & ~(0xFFu << 17)) | raw << 17;
    default:
        return word;
    }
}

void CheckLine(InstDecoder& decoder, const CorpusLine& line);

TEST(GcnCorpus, DecodesWhatTheAssemblerEncodes) {
    const std::vector<CorpusLine> corpus = LoadCorpus();
    ASSERT_FALSE(corpus.empty()) << "no corpus at " << GCN_CORPUS_PATH;

    InstDecoder decoder;
    for (const CorpusLine& line : corpus) {
        SCOPED_TRACE(line.target + ": " + line.text);
        // A fatal assertion in CheckLine only leaves that function, and an exception from the text
        // helpers is caught here, so one bad line does not stop the rest of the corpus.
        try {
            CheckLine(decoder, line);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unreadable corpus text: " << e.what();
        }
    }
}

// Checks one line from mnemonic to modifiers. It returns void because the fatal ASSERT macros need
// that, and each of them guards the steps below it, such as reading an optional.
void CheckLine(InstDecoder& decoder, const CorpusLine& line) {
    {
        const size_t space = line.text.find(' ');
        const std::string mnemonic = line.text.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.text.substr(space + 1);
        const std::string name = OurName(mnemonic);
        const std::optional<Opcode> want_opcode = FindOpcodeByName(name);
        ASSERT_TRUE(want_opcode) << "no opcode named " << name;

        // A copy, because the first word may be rewritten below while the corpus stays constant.
        std::vector<u32> words = line.words;
        const std::optional<InstEncoding> encoding = IdentifyEncoding(words[0]);
        ASSERT_TRUE(encoding);
        if (line.target == "gfx900") {
            words[0] = WithOurOpcode(words[0], *encoding, *want_opcode);
        }

        const u32* cursor = words.data();
        GcnInst inst;
        const DecodeStatus status =
            decoder.decodeInstruction(cursor, words.data() + words.size(), inst);
        const DecodeError& error = decoder.LastError();
        // The row is looked up from the assembler's name and not from the decoded record, so a
        // wrongly decoded opcode cannot choose its own expectation.
        const InstFormat row = InstructionFormat(*encoding, OpcodeToIndex(*encoding, *want_opcode));
        if (row.IsEmpty()) {
            EXPECT_EQ(status, DecodeStatus::IncompleteFormat);
            EXPECT_EQ(error.opcode, *want_opcode);
            EXPECT_EQ(cursor, words.data()) << "a refused instruction must not move the cursor";
            return;
        }
        ASSERT_EQ(status, DecodeStatus::Ok) << error.Message();
        EXPECT_EQ(GetOpcodeName(inst.opcode), name);
        EXPECT_EQ(inst.length, words.size() * 4);
        EXPECT_EQ(cursor, words.data() + words.size());

        if (inst.encoding == InstEncoding::EXP) {
            // The target is followed by a space and no comma, so SplitOperands would otherwise
            // join it to the first source.
            rest = rest.substr(rest.find(' ') + 1); // the export target
        }
        std::vector<std::string> operands, modifiers;
        SplitOperands(rest, operands, modifiers);
        if (inst.encoding == InstEncoding::SOPP && !operands.empty() &&
            operands[0].find('(') != std::string::npos) {
            operands.clear(); // s_waitcnt vmcnt(..), s_sendmsg sendmsg(..)
        }
        const std::vector<Slot> slots = SlotsFor(inst, name, operands.size());
        ASSERT_LE(operands.size(), slots.size());
        for (size_t i = 0; i < operands.size(); ++i) {
            const std::optional<ExpectedOperand> want = ParseOperand(operands[i]);
            ASSERT_TRUE(want) << "unparsed operand " << operands[i];
            CheckOperand(inst, slots[i], *want, operands[i]);
        }
        size_t source_count = 0;
        size_t printed_sources = 0;
        for (size_t i = 0; i < slots.size(); ++i) {
            // Uses the enum order: S0 to S3 have to stay adjacent, with no other slot between
            // them.
            const bool source = slots[i] >= Slot::S0 && slots[i] <= Slot::S3;
            source_count += source && slots[i] != Slot::S3;
            // Only slots with a printed operand count here, so an unused S2 at the end of a VOP3
            // list adds nothing.
            printed_sources += source && i < operands.size();
        }
        switch (inst.encoding) {
        case InstEncoding::SOP2:
        case InstEncoding::SOPK:
        case InstEncoding::SOP1:
        case InstEncoding::SOPC:
        case InstEncoding::VOP1:
        case InstEncoding::VOP2:
        case InstEncoding::VOPC:
        case InstEncoding::VOP3:
        case InstEncoding::VOP3P:
        case InstEncoding::VINTRP:
            // Every source the assembler prints, and no more, counts for the translators.
            // The VOP3 rows of the three carry-out-only adds also count their unused third
            // source field, as the carry-in forms beside them do.
            if (inst.encoding == InstEncoding::VOP3 &&
                (inst.opcode == Opcode::V_ADD_I32 || inst.opcode == Opcode::V_SUB_I32 ||
                 inst.opcode == Opcode::V_SUBREV_I32)) {
                EXPECT_EQ(inst.src_count, 3u);
            } else {
                EXPECT_EQ(inst.src_count, printed_sources) << "source count";
            }
            break;
        default:
            break;
        }
        // The slot list may hold more sources than were printed. For a packed instruction with a
        // destination and two sources, the slots give 3 and the operands give 3 - 1 = 2, so lists
        // of 2 are expected.
        CheckModifiers(inst, name, modifiers,
                       std::min(source_count, operands.size() > 0 ? operands.size() - 1 : 0));
    }
}

} // namespace
} // namespace Shader::Gcn
