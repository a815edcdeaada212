#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"

namespace Test {

/// Empty when the words pass libSPIRV-Tools' validator for Vulkan 1.3 (scalar block layout
/// allowed); otherwise its report followed by the module's disassembly.
std::string ValidateSpirv(std::span<const u32> words);

/// The module's disassembly (one instruction a line, ids as numbers), or the
/// disassembler's report when the words do not parse.
std::string DisassembleSpirv(std::span<const u32> words);

/// The words of a module written in SPIR-V assembly; a report of the assembler fails the
/// calling test and gives no words.
std::vector<u32> AssembleSpirv(std::string_view text);

} // namespace Test
