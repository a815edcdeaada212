#pragma once

// Text dumps of a program and its syntax list, for people reading them. Instructions are
// numbered %N+1 on from the N block numbers as the dump meets them; the bracketed identifier
// of each line is the instruction's sequence number within the dump, so two dumps of the same
// program are equal.

#include "shader_translator/ir/program.h"
#include <map>
#include <string>
#include <string_view>

namespace Shader {
struct Info;
struct Profile;
}

namespace Shader::IR {

using BlockNumbers = std::map<const Block*, u64>;
using InstNumbers = std::map<const Inst*, u64>;

/// Writes "{stage}_{hash:#018x}.{prefix}irprogram.txt" and "....{prefix}asl.txt" into the
/// shaders folder's "dumps" when the profile's dump_shaders switch is on; nothing otherwise.
void DumpProgram(const Program& program, const Info& info, const Profile& profile,
                 std::string_view prefix = {});

/// Writes text as "{stage}_{hash:#018x}.{suffix}" into the shaders folder's "dumps",
/// creating the folder; a write error is an assertion.
void WriteDumpFile(const Info& info, std::string_view suffix, const std::string& text);

/// The whole program text as DumpProgram writes it.
std::string DumpProgramText(const Program& program);

/// One block: its header line and one line per instruction. counter continues the
/// instruction numbering.
std::string DumpBlock(const Block& block, const BlockNumbers& block_numbers,
                      InstNumbers& inst_numbers, u64& counter);

/// One line of the syntax-list dump. A block without a number prints as unknown, and a
/// condition that is not a numbered instruction prints as its value.
std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& block_numbers,
                        const InstNumbers& inst_numbers);

} // namespace Shader::IR
