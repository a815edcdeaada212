/*
 * Renders blocks, instructions and the syntax list as text and writes that text to files. DumpBoth
 * drives a whole program: it numbers the blocks, then walks them with one instruction map and two
 * counters, one for instruction numbers and one for printed lines, and renders the syntax list
 * last. The order matters because syntax-list conditions are only looked up in the instruction
 * map, which the block text fills. DumpProgramText and DumpProgram both go through DumpBoth, so
 * the returned text and the written program file agree.
 */
#include "shader_translator/ir/dump.h"
#include "common/assert.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "shader_translator/profile.h"
#include "shader_translator/info.h"
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

namespace Shader::IR {

namespace {

// counter holds the last number given out, so a new instruction gets counter + 1: with counter at
// 3 the first one becomes 4. The counter moves only on a real insertion; moving it on every call
// would leave gaps in the numbering.
u64 NumberOf(const Inst* inst, InstNumbers& inst_numbers, u64& counter) {
    const auto [it, inserted] = inst_numbers.try_emplace(inst, counter + 1);
    if (inserted) {
        ++counter;
    }
    return it->second;
}

// An instruction operand can be met before its own line, for example a phi argument that comes
// round a loop. It is numbered here then, and its line later prints the same number, so numbers
// follow first mention and not definition order.
std::string ArgText(const Value& arg, InstNumbers& inst_numbers, u64& counter) {
    switch (arg.Tag()) {
    case Type::Opaque:
        return fmt::format("%{}", NumberOf(arg.GetInst(), inst_numbers, counter));
    case Type::Void:
        return "<null>";
    case Type::ScalarReg:
        return fmt::format("SGPR{}", static_cast<u32>(arg.GetScalarReg()));
    case Type::VectorReg:
        return fmt::format("VGPR{}", static_cast<u32>(arg.GetVectorReg()));
    case Type::VirtualReg: {
        const VirtualReg reg = arg.GetVirtualReg();
        return fmt::format("REG{}_{}", reg.index, reg.type);
    }
    case Type::Attribute:
        return NameOf(arg.GetAttribute());
    case Type::Patch:
        return NameOf(arg.GetPatch());
    case Type::U1:
        return fmt::format("#{}", arg.U1());
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    default:
        return "<unknown immediate type>";
    }
}

std::string BlockText(const Block* block, const BlockNumbers& block_numbers) {
    const auto it = block_numbers.find(block);
    if (it == block_numbers.end()) {
        return "$<unknown block>";
    }
    return fmt::format("${}", it->second);
}

/// A syntax-list condition: the number of its instruction, or the value itself when it is
/// not an instruction (an immediate left by folding); never numbers anything.
std::string CondText(const Value& cond, const InstNumbers& inst_numbers) {
    if (cond.IsInst()) {
        const auto it = inst_numbers.find(cond.GetInst());
        return it == inst_numbers.end() ? "%<unknown>" : fmt::format("%{}", it->second);
    }
    // Throwaway numbering that lets ArgText be reused while the caller's map stays const. A U32
    // immediate of 5 comes out as "#5".
    InstNumbers scratch;
    u64 counter = 0;
    return ArgText(cond, scratch, counter);
}

// The map is ordered by pointer, which differs from run to run, so the numbers come from walking
// program.blocks. The first block is 0.
BlockNumbers NumberBlocks(const Program& program) {
    BlockNumbers numbers;
    u64 counter = 0;
    for (const Block* block : program.blocks) {
        numbers.try_emplace(block, counter);
        ++counter;
    }
    return numbers;
}

// A file that did not open is passed over in silence; only a short write to an open file is an
// assertion.
void WriteText(const Common::FS::NativeFile& file, const std::string& text) {
    if (!file.IsOpen()) {
        return;
    }
    if (file.WriteSpan(text) != text.size()) {
        ASSERT_MSG(false, "Failed to write to file, error = {}",
                   Common::NativeErrorToString(errno));
    }
}

// counter and sequence belong to the caller and run on from block to block. The block itself may
// be missing from block_numbers, which just leaves its number out of the header, but a missing
// predecessor is an assertion.
std::string DumpBlockNumbered(const Block& block, const BlockNumbers& block_numbers,
                              InstNumbers& inst_numbers, u64& counter, u64& sequence) {
    std::string text = "Block";
    if (const auto it = block_numbers.find(&block); it != block_numbers.end()) {
        text += fmt::format(" ${}", it->second);
    }
    text += " predecessors [";
    const auto predecessors = block.ImmPredecessors();
    for (const Block* predecessor : predecessors) {
        const auto it = block_numbers.find(predecessor);
        ASSERT(it != block_numbers.end());
        text += fmt::format("${}, ", it->second);
    }
    // Cuts the ", " after the last predecessor. Without the check an empty list would lose the "
    // [" of the header instead.
    if (!predecessors.empty()) {
        text.resize(text.size() - 2);
    }
    text += "]\n";

    for (const Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        // The sequence number counts each printed line, including those of instructions without a
        // result, which take no % number here.
        text += fmt::format("[{:016x}] ", sequence++);
        const bool has_result = TypeOf(op) != Type::Void;
        if (has_result) {
            text += fmt::format("%{:<5} = {}", NumberOf(&inst, inst_numbers, counter), op);
        } else {
            // Nine spaces match the width of "%", a five-character number field and " = ", so the
            // opcodes line up in one column.
            text += fmt::format("         {}", op);
        }
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            text += fmt::format(" (flags={:#x}) ", static_cast<u32>(inst.Flags()));
        } else if (op == Opcode::ReadConstBuffer) {
            // Bit 24 is ReadConstBufferSharpSource and the shift by 48 is
            // ReadConstBufferSlotShift; the two places must change together.
            text += fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ",
                                ((inst.Flags() >> 24) & 1) != 0, inst.Flags() >> 48);
        }
        const u32 num_args = inst.NumArgs();
        for (u32 i = 0; i < num_args; ++i) {
            text += i == 0 ? " " : ", ";
            const Value arg = inst.Arg(i);
            const std::string arg_text = ArgText(arg, inst_numbers, counter);
            // A phi operand prints with the block it comes from, and the continue skips the type
            // check below.
            if (op == Opcode::Phi) {
                text += fmt::format("[ {}, {{Block {}}} ]", arg_text,
                                    BlockText(inst.PhiBlock(i), block_numbers));
                continue;
            }
            text += arg_text;
            const Type actual = arg.Type();
            const Type expected = ArgTypeOf(op, i);
            // A mismatch is written into the line and the dump goes on, so a malformed program can
            // still be read. Opaque on either side means there is no concrete type to compare.
            if (actual != Type::Opaque && expected != Type::Opaque && actual != expected) {
                text += fmt::format("<type error: {} != {}>", actual, expected);
            }
        }
        if (has_result) {
            text += fmt::format(" (uses: {})", static_cast<s32>(inst.UseCount()));
            if (!inst.Tag().IsNone()) {
                text += fmt::format(" (tag: {})", RegTagInfo(inst.Tag()));
            }
            if (op == Opcode::Phi) {
                text += fmt::format(" (scc{})", inst.Scc());
            }
        }
        text += '\n';
    }
    return text;
}

} // namespace

std::string DumpBlock(const Block& block, const BlockNumbers& block_numbers,
                      InstNumbers& inst_numbers, u64& counter) {
    // The sequence restarts at 0 on each call, while the % numbering continues through the
    // caller's map and counter.
    u64 sequence = 0;
    return DumpBlockNumbered(block, block_numbers, inst_numbers, counter, sequence);
}

std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& block_numbers,
                        const InstNumbers& inst_numbers) {
    using NodeType = AbstractSyntaxNode::Type;
    const auto block = [&](const Block* b) { return BlockText(b, block_numbers); };
    const auto cond = [&](const Value& c) { return CondText(c, inst_numbers); };
    // Each case reads only the member of data that belongs to its node type; a type without a case
    // is unreachable.
    switch (node.type) {
    case NodeType::Block:
        return fmt::format("Block: {}", block(node.data.block));
    case NodeType::If:
        return fmt::format("If: cond = {}, body = {}, merge = {}", cond(node.data.if_node.cond),
                           block(node.data.if_node.body), block(node.data.if_node.merge));
    case NodeType::EndIf:
        return fmt::format("EndIf: merge = {}", block(node.data.end_if.merge));
    case NodeType::Loop:
        return fmt::format("Loop: body = {}, continue = {}, merge = {}", block(node.data.loop.body),
                           block(node.data.loop.continue_block), block(node.data.loop.merge));
    case NodeType::Repeat:
        return fmt::format("Repeat: cond = {}, header = {}, merge = {}",
                           cond(node.data.repeat.cond), block(node.data.repeat.loop_header),
                           block(node.data.repeat.merge));
    case NodeType::Break:
        return fmt::format("Break: cond = {}, merge = {}, skip = {}",
                           cond(node.data.break_node.cond), block(node.data.break_node.merge),
                           block(node.data.break_node.skip));
    case NodeType::Return:
        return "Return";
    case NodeType::Unreachable:
        return "Unreachable";
    default:
        UNREACHABLE();
    }
}

namespace {

struct ProgramText {
    std::string program;
    std::string syntax_list;
};

ProgramText DumpBoth(const Program& program) {
    const BlockNumbers block_numbers = NumberBlocks(program);
    InstNumbers inst_numbers;
    // Starting at the block count keeps block and instruction numbers apart: three blocks are $0
    // to $2 and the first instruction is %4.
    u64 counter = program.blocks.size();
    u64 sequence = 0;
    ProgramText text;
    for (const Block* block : program.blocks) {
        text.program +=
            DumpBlockNumbered(*block, block_numbers, inst_numbers, counter, sequence) + "\n";
    }
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        text.syntax_list += DumpASLNode(node, block_numbers, inst_numbers) + "\n";
    }
    return text;
}

} // namespace

std::string DumpProgramText(const Program& program) {
    return DumpBoth(program).program;
}

void WriteDumpFile(const Info& info, std::string_view suffix, const std::string& text) {
    const std::filesystem::path dir =
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    if (!std::filesystem::exists(dir)) {
        std::filesystem::create_directories(dir);
    }
    using namespace Common::FS;
    // The width of 18 counts the "0x", which leaves 16 zero-padded hex digits: 0x1234 becomes
    // 0x0000000000001234.
    NativeFile file{dir / fmt::format("{}_{:#018x}.{}", ShortNameOf(info.stage), info.pgm_hash,
                                      suffix),
                    FileAccessMode::Create, FileType::Text, FileShareFlag::ShareRead};
    WriteText(file, text);
}

void DumpProgram(const Program& program, const Info& info, const Profile& profile,
                 std::string_view prefix) {
    // Tested before DumpBoth, so a disabled dump costs no formatting work.
    if (!profile.dump_shaders) {
        return;
    }
    const ProgramText text = DumpBoth(program);
    WriteDumpFile(info, fmt::format("{}irprogram.txt", prefix), text.program);
    WriteDumpFile(info, fmt::format("{}asl.txt", prefix), text.syntax_list);
}

} // namespace Shader::IR
