/*
 * Finds the assembled programs in GCN_PROGRAMS_DIR, loads one by name as 32-bit words and decodes
 * words into instructions. Problems are recorded as test failures and the functions still return.
 */
#include "gcn_programs.h"

#include "shader_translator/frontend/decode.h"
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace Shader::Test {

std::vector<std::string> ProgramNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator{GCN_PROGRAMS_DIR}) {
        if (entry.path().extension() == ".bin") {
            names.push_back(entry.path().stem().string());
        }
    }
    // Directory iteration has no defined order, so sorting keeps the list the same between runs.
    std::ranges::sort(names);
    return names;
}

std::vector<u32> LoadProgram(std::string_view name) {
    const std::filesystem::path path =
        std::filesystem::path{GCN_PROGRAMS_DIR} / (std::string{name} + ".bin");
    std::ifstream file{path, std::ios::binary};
    EXPECT_TRUE(file) << path;
    const std::string bytes{std::istreambuf_iterator<char>{file}, {}};
    EXPECT_EQ(bytes.size() % 4, 0u) << path;
    // A missing file gives an empty vector, and a trailing partial word is dropped by the
    // division.
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::vector<GcnInst> DecodeWords(const std::vector<u32>& words) {
    std::vector<GcnInst> insts;
    std::size_t offset = 0;
    // offset is there for the failure message.
    const Gcn::DecodeError error = Gcn::DecodeProgram(words, insts, &offset);
    EXPECT_FALSE(error) << error.Message() << " at word " << offset;
    return insts;
}

} // namespace Shader::Test
