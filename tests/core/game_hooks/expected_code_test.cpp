// The code bytes the hooks compare, read by an outside disassembler: each row is the game
// instruction its comment names, so a typo in a table cannot pass as the game's code.

#include "hook_fixture.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // The error output is merged into the listing, so a complaint about bad bytes shows up as a
    // line that matches no expected instruction.
    const std::string command =
        fmt::format("echo '{}' | {} --disassemble -output-asm-variant=1 -triple=x86_64 2>&1", input,
                    VANTOR_LLVM_MC);
    std::vector<std::string> lines;
    std::FILE* pipe = popen(command.c_str(), "r");
    // An empty result cannot pass for a match, as every row expects at least one instruction.
    if (pipe == nullptr) {
        return lines;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line;
        for (const char* c = buffer; *c != 0 && *c != '\n'; ++c) {
            // Tabs count as spaces, and a space is kept only after another character, so a tab,
            // "push", a tab and "rbp" become "push rbp".
            const char ch = *c == '\t' ? ' ' : *c;
            if (ch != ' ' || (!line.empty() && line.back() != ' ')) {
                line += ch;
            }
        }
        // The listing can open with a section directive, which is not an instruction.
        if (!line.empty() && line != ".text") {
            lines.push_back(line);
        }
    }
    pclose(pipe);
    return lines;
}

std::span<const u8> RangeAt(const Core::GameHooks::HookCode& code, u64 offset) {
    // Only the exact start of a range matches, not an offset inside one. A missing range is
    // reported as a failure here, and the empty span then lets the caller go on.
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
    // The listing prints numbers in decimal and branch targets as distances from the end of the
    // branch. In the jitter row "je 6" skips a 4-byte move and the 2-byte jump, and "jmp 8" skips
    // the last two moves. Likewise 2080 is 0x820, the offset at which the jitter test looks for
    // the stored vector.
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
        {"menu input thunk",
         Core::GameUi::MenuHookCode(),
         0x27F3B0,
         {"add rdi, -1480", "jmp -860"}},
        {"menu update prologue",
         Core::GameUi::MenuHookCode(),
         0x27F060,
         {"push rbp", "mov rbp, rsp", "push r15", "push r14", "push r13", "push r12", "push rbx",
          "sub rsp, 56"}},
        {"main-menu pointer load",
         Core::GameUi::MenuHookCode(),
         0x27D8CB,
         {"lea r15, [rip + 27926318]"}},
        {"script dispatch",
         Core::GameUi::DispatchCode(),
         0x1AEB5E,
         {"movsxd rcx, dword ptr [rdi + 4*rax]", "add rcx, rdi", "jmp rcx"}},
        {"text lookup prologue",
         Core::GameUi::TextLookupCode(),
         0x535FA0,
         {"push rbp", "mov rbp, rsp", "push r15", "push r14", "push r13", "push r12", "push rbx",
          "sub rsp, 280"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Whole listings are compared, so an extra, missing or cut-off instruction at the end of a
        // range fails too.
        EXPECT_EQ(Disassemble(RangeAt(row.code, row.offset)), row.want);
    }
}
// The 32-bit displacements of the compared code reach what the hooks take them for.
TEST(ExpectedCodeTest, EachDisplacementReachesItsTarget) {
    struct Row {
        const char* name;
        u64 offset;      ///< where the range starts
        u64 end;         ///< the end of the instruction holding the displacement
        const char* tag; ///< the text before the displacement in the listing
        u64 target;
    };
    // Displacements count from the end of their instruction. For the thunk, 0x27F3BC - 860 is
    // 0x27F060; for the pointer, 0x27D8D2 + 27926318 is 0x1D1F800. The jump is the thunk's second
    // instruction, which is why the end is given apart from the start of the range.
    const Row rows[] = {
        {"the thunk's jump to the menu update", 0x27F3B0, 0x27F3BC, "jmp ", 0x27F060},
        {"the load of the main-menu pointer", 0x27D8CB, 0x27D8D2, "rip + ", 0x1D1F800},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        s64 displacement = 0;
        bool found = false;
        for (const std::string& line :
             Disassemble(RangeAt(Core::GameUi::MenuHookCode(), row.offset))) {
            if (const auto at = line.find(row.tag); at != std::string::npos) {
                // The number is read from just after the tag and ends at the first character that
                // is not a digit, such as the closing bracket of the address.
                displacement = std::strtoll(line.c_str() + at + std::strlen(row.tag), nullptr, 10);
                found = true;
            }
        }
        // Without this, a tag that is not in the listing would leave the displacement at 0 and
        // look like a wrong target.
        ASSERT_TRUE(found);
        // The sum is unsigned and wraps, so adding a negative displacement gives the lower
        // address.
        EXPECT_EQ(row.end + displacement, row.target);
    }
}
#endif

} // namespace
} // namespace Test
