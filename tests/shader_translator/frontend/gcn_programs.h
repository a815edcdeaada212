#pragma once

// The GCN test programs assembled at build time, and decoding helpers for them.

#include "common/types.h"
#include "shader_translator/frontend/instruction.h"
#include <string_view>
#include <vector>

namespace Shader::Test {
using Gcn::GcnInst;

/// The names of every built program ("if", "llc_if_short", ...).
std::vector<std::string> ProgramNames();
/// The words of the program name; fails the test when it is missing.
std::vector<u32> LoadProgram(std::string_view name);
/// The program's instructions; fails the test on a decode error.
std::vector<GcnInst> DecodeWords(const std::vector<u32>& words);

} // namespace Shader::Test
