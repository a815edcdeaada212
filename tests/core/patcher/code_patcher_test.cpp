#include <cstring>
#include <fstream>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <Zydis/Zydis.h>
#include "core/code_patcher.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<u8>;

Core::CodePatchStats Patch(Bytes& code) {
    return Core::PatchGuestCode(reinterpret_cast<VAddr>(code.data()), code.size());
}

struct Case {
    const char* name;
    Bytes input;
    Bytes want;
    u32 fs_to_gs;
    u32 syscalls;
};

TEST(CodePatcher, RewritesOnlyDecodedInstructions) {
    const Case cases[] = {
        {"mov rax, fs:[0]", {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0},
         {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, 1, 0},
        {"mov eax, fs:[rax]", {0x64, 0x8B, 0x00}, {0x65, 0x8B, 0x00}, 1, 0},
        {"fs store with operand-size prefix", {0x66, 0x64, 0x89, 0x08},
         {0x66, 0x65, 0x89, 0x08}, 1, 0},
        {"immediate that looks like prefixes", {0xB8, 0x64, 0x64, 0x64, 0x64},
         {0xB8, 0x64, 0x64, 0x64, 0x64}, 0, 0},
        {"gs override after fs wins", {0x64, 0x65, 0x8B, 0x00}, {0x64, 0x65, 0x8B, 0x00}, 0, 0},
        {"fs prefix without a memory operand", {0x64, 0x90}, {0x64, 0x90}, 0, 0},
        {"syscall", {0x0F, 0x05}, {0x0F, 0x0B}, 0, 1},
        {"syscall bytes inside an immediate",
         {0x48, 0xB8, 0x0F, 0x05, 0x64, 0x8B, 0, 0, 0, 0},
         {0x48, 0xB8, 0x0F, 0x05, 0x64, 0x8B, 0, 0, 0, 0}, 0, 0},
        {"mixed run keeps every length",
         {0x55, 0x64, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0, 0x0F, 0x05, 0x5D, 0xC3},
         {0x55, 0x65, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0, 0x0F, 0x0B, 0x5D, 0xC3}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes code = c.input;
        const auto stats = Patch(code);
        EXPECT_EQ(code, c.want);
        EXPECT_EQ(stats.fs_to_gs, c.fs_to_gs);
        EXPECT_EQ(stats.syscalls, c.syscalls);
    }
}

TEST(CodePatcher, RecordsOnlyTheSyscallSitesItReplaced) {
    Bytes code = {0x90, 0x0F, 0x05, 0x0F, 0x0B, 0xC3};
    Patch(code);
    const VAddr base = reinterpret_cast<VAddr>(code.data());
    EXPECT_TRUE(Core::IsPatchedSyscallSite(base + 1));
    EXPECT_FALSE(Core::IsPatchedSyscallSite(base + 3)); // the guest's own ud2
}

// Executable scratch memory for running patched bytes.
struct CodePage {
    CodePage() {
        mem = static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~CodePage() {
        munmap(mem, 4096);
    }
    template <typename Fn>
    Fn Load(const Bytes& code) {
        std::memcpy(mem, code.data(), code.size());
        Core::PatchGuestCode(reinterpret_cast<VAddr>(mem), code.size());
        return reinterpret_cast<Fn>(mem);
    }
    u8* mem;
};

TEST(CodePatcher, RawSyscallIsRefusedWithTheConsoleError) {
    // mov eax, 4 (a console write, a host stat); syscall; jnc +4; add rax, 100; ret
    const Bytes code = {0xB8, 0x04, 0, 0, 0, 0x0F, 0x05, 0x73, 0x04,
                        0x48, 0x83, 0xC0, 0x64, 0xC3};
    CodePage page;
    const auto fn = page.Load<u64 (*)()>(code);
    const u64 refused_before = Core::RefusedSyscallCount();
    ::Test::LogCapture log;
    EXPECT_EQ(fn(), 78u + 100u); // ENOSYS with the carry flag set
    EXPECT_EQ(Core::RefusedSyscallCount(), refused_before + 1);
    EXPECT_TRUE(log.Contains(fmt::format("Raw system call 4 from guest code at {:#x} refused",
                                         reinterpret_cast<u64>(page.mem) + 5)));
}

TEST(CodePatcherDeathTest, GuestUd2StillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CodePage page;
    const auto fn = page.Load<void (*)()>({0x0F, 0x05, 0x0F, 0x0B, 0xC3});
    EXPECT_DEATH(fn(), "Unhandled illegal instruction");
}

// Decodes the code and tells whether any instruction still addresses memory through fs.
bool AnyFsOperand(const u8* code, u64 size) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    u64 offset = 0;
    while (offset < size) {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(
                ZydisDecoderDecodeFull(&decoder, code + offset, size - offset, &insn, ops))) {
            ++offset;
            continue;
        }
        for (u8 i = 0; i < insn.operand_count; ++i) {
            if (ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[i].mem.segment == ZYDIS_REGISTER_FS) {
                return true;
            }
        }
        offset += insn.length;
    }
    return false;
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(CodePatcher, RealExecutableCodeLosesEveryFsAccess) {
    // The fixture's code segment is its SELF's second entry: offset 0xC00, 0x8A2F0 bytes.
    const Bytes file = ReadFile(::Test::FixturesDir() / "homebrew/quake/eboot.bin");
    ASSERT_GE(file.size(), 0xC00u + 0x8A2F0u);
    Bytes code(file.begin() + 0xC00, file.begin() + 0xC00 + 0x8A2F0);
    ASSERT_TRUE(AnyFsOperand(code.data(), code.size()));
    const Bytes original = code;

    const auto stats = Patch(code);
    EXPECT_GT(stats.fs_to_gs, 0u);
    EXPECT_FALSE(AnyFsOperand(code.data(), code.size()));
    u32 changed = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] != original[i]) {
            ++changed;
            const bool prefix = original[i] == 0x64 && code[i] == 0x65;
            const bool trap = (original[i] == 0x05 && code[i] == 0x0B);
            EXPECT_TRUE(prefix || trap) << "byte " << i;
        }
    }
    EXPECT_EQ(changed, stats.fs_to_gs + stats.syscalls);
}

TEST(CodePatcher, BuiltGuestProgramHasItsTlsAndSyscallPatched) {
    // The builder's executable: the code is the first program header's segment.
    const Bytes elf = ReadFile(PATCHER_SAMPLE_ELF);
    ASSERT_GE(elf.size(), 64u + 56u);
    u64 offset, filesz;
    std::memcpy(&offset, elf.data() + 64 + 8, 8);
    std::memcpy(&filesz, elf.data() + 64 + 32, 8);
    ASSERT_LE(offset + filesz, elf.size());
    Bytes code(elf.begin() + offset, elf.begin() + offset + filesz);
    const auto stats = Patch(code);
    EXPECT_GE(stats.fs_to_gs, 2u); // tls_value and tls_zeroed
    EXPECT_EQ(stats.syscalls, 1u);
    EXPECT_FALSE(AnyFsOperand(code.data(), code.size()));
}

} // namespace
