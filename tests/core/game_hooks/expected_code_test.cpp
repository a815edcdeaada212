// The code bytes the hooks compare, read by an outside disassembler: each row is the game
// instruction its comment names, so a typo in a table cannot pass as the game's code.

#include "hook_fixture.h"
#include <cstdio>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Test {
namespace {

#ifdef VANTOR_LLVM_MC
// The disassembler's Intel-syntax lines for the bytes, blanks squeezed to one space.
std::vector<std::string> Disassemble(std::span<const u8> bytes) {
    std::string input;
    for (const u8 byte : bytes) {
        input += fmt::format("0x{:02X} ", byte);
    }
    const std::string command =
        fmt::format("echo '{}' | {} --disassemble -output-asm-variant=1 -triple=x86_64 2>&1", input,
                    VANTOR_LLVM_MC);
    std::vector<std::string> lines;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return lines;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line;
        for (const char* c = buffer; *c != 0 && *c != '\n'; ++c) {
            const char ch = *c == '\t' ? ' ' : *c;
            if (ch != ' ' || (!line.empty() && line.back() != ' ')) {
                line += ch;
            }
        }
        if (!line.empty() && line != ".text") {
            lines.push_back(line);
        }
    }
    pclose(pipe);
    return lines;
}

std::span<const u8> RangeAt(const Core::GameHooks::HookCode& code, u64 offset) {
    for (const auto& range : code.ranges) {
        if (range.offset == offset) {
            return range.bytes;
        }
    }
    ADD_FAILURE() << "no range at " << std::hex << offset;
    return {};
}

TEST(ExpectedCodeTest, EachRowIsTheInstructionItNames) {
    struct Row {
        const char* name;
        const Core::GameHooks::HookCode& code;
        u64 offset;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"camera store",
         Core::MouseAim::CameraHookCode(),
         0x14EBC5,
         {"vmovups xmmword ptr [rsp + 256], xmm0", "vmovups xmmword ptr [r13 + 816], xmm0",
          "vmovdqu xmmword ptr [r13 + 832], xmm1"}},
        {"jitter offset choice",
         Core::DlssJitter::HookCode(),
         0x472994,
         {"cmp dword ptr [rdx + 8], 1", "je 6", "vmovaps xmm1, xmm2", "jmp 8", "vmovaps xmm1, xmm0",
          "vmovaps xmm0, xmm2"}},
        {"jitter phase vector",
         Core::DlssJitter::HookCode(),
         0x472252,
         {"vmovdqu xmmword ptr [rbp - 2080], xmm0"}},
        {"motion getter roll",
         Core::PadMotion::HookCode(),
         0x24DEE0,
         {"mov rdi, qword ptr [rdi + 40]", "test rdi, rdi"}},
        {"motion getter heading reset",
         Core::PadMotion::HookCode(),
         0x24E0A0,
         {"mov rdi, qword ptr [rdi + 40]", "test rdi, rdi"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Disassemble(RangeAt(row.code, row.offset)), row.want);
    }
}
#endif

} // namespace
} // namespace Test
