#include "core/code_patcher.h"
#include "core/signals.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <Zydis/Zydis.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <vector>
#include <xbyak/xbyak.h>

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
        {"mov rax, fs:[0]",
         {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0},
         {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0},
         1,
         0},
        {"mov eax, fs:[rax]", {0x64, 0x8B, 0x00}, {0x65, 0x8B, 0x00}, 1, 0},
        {"fs store with operand-size prefix",
         {0x66, 0x64, 0x89, 0x08},
         {0x66, 0x65, 0x89, 0x08},
         1,
         0},
        {"immediate that looks like prefixes",
         {0xB8, 0x64, 0x64, 0x64, 0x64},
         {0xB8, 0x64, 0x64, 0x64, 0x64},
         0,
         0},
        {"gs override after fs wins", {0x64, 0x65, 0x8B, 0x00}, {0x64, 0x65, 0x8B, 0x00}, 0, 0},
        {"fs prefix without a memory operand", {0x64, 0x90}, {0x64, 0x90}, 0, 0},
        {"syscall", {0x0F, 0x05}, {0x0F, 0x0B}, 0, 1},
        {"syscall bytes inside an immediate",
         {0x48, 0xB8, 0x0F, 0x05, 0x64, 0x8B, 0, 0, 0, 0},
         {0x48, 0xB8, 0x0F, 0x05, 0x64, 0x8B, 0, 0, 0, 0},
         0,
         0},
        {"mixed run keeps every length",
         {0x55, 0x64, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0, 0x0F, 0x05, 0x5D, 0xC3},
         {0x55, 0x65, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0, 0x0F, 0x0B, 0x5D, 0xC3},
         1,
         1},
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
    ~CodePage() { munmap(mem, 4096); }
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
    const Bytes code = {0xB8, 0x04, 0, 0, 0, 0x0F, 0x05, 0x73, 0x04, 0x48, 0x83, 0xC0, 0x64, 0xC3};
    CodePage page;
    const auto fn = page.Load<u64 (*)()>(code);
    const u64 refused_before = Core::RefusedSyscallCount();
    ::Test::LogCapture log;
    EXPECT_EQ(fn(), 78u + 100u); // ENOSYS with the carry flag set
    EXPECT_EQ(Core::RefusedSyscallCount(), refused_before + 1);
    // The fault handler leaves the line to the dispatcher's thread.
    const std::string line = fmt::format("Raw system call 4 from guest code at {:#x} refused",
                                         reinterpret_cast<u64>(page.mem) + 5);
    for (int i = 0; i < 1000 && !log.Contains(line); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(log.Contains(line));

    // A game retrying the call is answered every time but logged once per number.
    EXPECT_EQ(fn(), 78u + 100u);
    EXPECT_EQ(fn(), 78u + 100u);
    EXPECT_EQ(Core::RefusedSyscallCount(), refused_before + 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log.Count(line), 1u);

    // A site that keeps retrying is named once more, when its refusals reach the bound.
    const std::string retried =
        fmt::format("Raw system call 4 from guest code at {:#x} was refused {} times",
                    reinterpret_cast<u64>(page.mem) + 5, Core::RefusalRetryBound);
    for (u64 i = 3; i < Core::RefusalRetryBound + 10; ++i) {
        ASSERT_EQ(fn(), 78u + 100u);
    }
    for (int i = 0; i < 1000 && !log.Contains(retried); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(log.Count(retried), 1u);
}

// What guest code around an answered call sees: every general register, the flags, the vector
// registers (upper halves included) and its red zone, loaded before the call and read back
// after it. The state lies in the same block as the code, reached rip-relative.
struct CallState {
    u64 gpr_in[16]; ///< by register number: rax, rcx, rdx, rbx, rsp (unused), rbp, rsi, rdi, r8..
    u64 gpr_out[16];
    u64 flags_in;
    u64 flags_out;
    u64 red_in[16];
    u64 red_out[16];
    u64 host_rsp;
    alignas(32) u8 ymm_in[16][32];
    alignas(32) u8 ymm_out[16][32];
};

class CallAroundAnswer : public Xbyak::CodeGenerator {
public:
    static constexpr u64 Size = 0x4000;
    static constexpr u64 StateAt = 0x2000;

    explicit CallAroundAnswer(u8* block)
        : Xbyak::CodeGenerator(StateAt, block),
          state{reinterpret_cast<CallState*>(block + StateAt)} {
        using namespace Xbyak;
        const auto field = [&](const void* at) { return ptr[rip + at]; };
        for (const auto& reg : {rbx, rbp, r12, r13, r14, r15}) {
            push(reg);
        }
        mov(field(&state->host_rsp), rsp);
        push(qword[rip + &state->flags_in]);
        popf();
        for (int i = 0; i < 16; ++i) {
            mov(rcx, field(&state->red_in[i]));
            mov(qword[rsp - 8 * (i + 1)], rcx);
            vmovdqu(Ymm(i), yword[rip + &state->ymm_in[i]]);
        }
        for (int i = 15; i >= 0; --i) {
            if (i != 4) {
                mov(Reg64(i), field(&state->gpr_in[i]));
            }
        }
        syscall();
        L(after);
        for (int i = 0; i < 16; ++i) {
            mov(field(&state->gpr_out[i]), Reg64(i));
        }
        for (int i = 0; i < 16; ++i) {
            mov(rcx, qword[rsp - 8 * (i + 1)]);
            mov(field(&state->red_out[i]), rcx);
            vmovdqu(yword[rip + &state->ymm_out[i]], Ymm(i));
        }
        pushf();
        pop(qword[rip + &state->flags_out]);
        cld(); // the host's code wants the direction flag clear
        mov(rsp, field(&state->host_rsp));
        for (const auto& reg : {r15, r14, r13, r12, rbp, rbx}) {
            pop(reg);
        }
        vzeroupper();
        ret();
        Core::PatchGuestCode(reinterpret_cast<VAddr>(block), getSize());
    }

    u64 After() const { return reinterpret_cast<u64>(after.getAddress()); }

    CallState* state;
    Xbyak::Label after;
};

Core::RawSyscallArgs g_seen_args{};
Core::RawSyscallResult g_answer_result{};

Core::RawSyscallResult RecordingAnswer(const Core::RawSyscallArgs& args) {
    g_seen_args = args;
    // Host code may change every register a call may change, the vector ones whole.
    asm volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0\n\t"
                 "vmovdqa %%ymm0, %%ymm8\n\t"
                 "vmovdqa %%ymm0, %%ymm15\n\t"
                 "vzeroall\n\t"
                 "mov $-1, %%rdi\n\tmov $-1, %%rsi\n\tmov $-1, %%rdx\n\tmov $-1, %%rcx\n\t"
                 "mov $-1, %%r8\n\tmov $-1, %%r9\n\tmov $-1, %%r10\n\tmov $-1, %%r11\n\t"
                 "xor %%eax, %%eax\n\tstd\n\tcld"
                 :
                 :
                 : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1",
                   "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                   "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
    return g_answer_result;
}

TEST(CodePatcher, AnAnsweredCallChangesOnlyWhatTheConsolesCallChanges) {
    constexpr u64 Number = 1000;
    u8* const block = static_cast<u8*>(mmap(nullptr, CallAroundAnswer::Size,
                                            PROT_READ | PROT_WRITE | PROT_EXEC,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(block, MAP_FAILED);
    CallAroundAnswer code{block};
    CallState& state = *code.state;
    for (u64 i = 0; i < 16; ++i) {
        state.gpr_in[i] = 0x1111111111111111ULL * (i + 1) ^ 0xA5;
        state.red_in[i] = 0xFEED000000000000ULL + i;
        for (u64 b = 0; b < 32; ++b) {
            state.ymm_in[i][b] = static_cast<u8>(i * 32 + b + 1);
        }
    }
    state.gpr_in[0] = Number;
    // Carry, parity, adjust, zero, sign, direction and overflow all set before the call.
    constexpr u64 CarryFlag = 0x1;
    state.flags_in = 0x202 | CarryFlag | 0x4 | 0x10 | 0x40 | 0x80 | 0x400 | 0x800;
    enum : int { Rax = 0, Rcx = 1, Rdx = 2, Rsp = 4, Rsi = 6, Rdi = 7, R8 = 8, R9, R10, R11 };
    const auto run = reinterpret_cast<void (*)()>(block);
    const u64 refused_before = Core::RefusedSyscallCount();

    const struct {
        const char* name;
        Core::RawSyscallResult result;
    } cases[] = {
        {"success", {0x123456789ABCDEF0ULL, false}},
        {"failure", {14, true}},
    };
    Core::SetRawSyscallAnswer(Number, &RecordingAnswer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_answer_result = c.result;
        g_seen_args = {};
        run();
        const u64 want_args[6] = {state.gpr_in[Rdi], state.gpr_in[Rsi], state.gpr_in[Rdx],
                                  state.gpr_in[R10], state.gpr_in[R8],  state.gpr_in[R9]};
        EXPECT_EQ(std::memcmp(g_seen_args.arg, want_args, sizeof(want_args)), 0);
        EXPECT_EQ(state.gpr_out[Rax], c.result.value);
        EXPECT_EQ(state.gpr_out[Rcx], code.After()) << "rcx: the address after the call";
        for (int i = 0; i < 16; ++i) {
            if (i != Rax && i != Rcx && i != R11 && i != Rsp) {
                EXPECT_EQ(state.gpr_out[i], state.gpr_in[i]) << "register " << i;
            }
        }
        EXPECT_EQ(state.gpr_out[Rsp], state.host_rsp) << "the stack pointer";
        const u64 want_flags = c.result.failed ? state.flags_in : state.flags_in & ~CarryFlag;
        EXPECT_EQ(state.flags_out & 0xFD5, want_flags & 0xFD5);
        EXPECT_EQ(std::memcmp(state.red_out, state.red_in, sizeof(state.red_in)), 0)
            << "the red zone";
        EXPECT_EQ(std::memcmp(state.ymm_out, state.ymm_in, sizeof(state.ymm_in)), 0)
            << "the vector registers";
    }
    EXPECT_EQ(Core::RefusedSyscallCount(), refused_before) << "answered, not refused";

    // Taken back, the number is refused again.
    Core::SetRawSyscallAnswer(Number, nullptr);
    run();
    EXPECT_EQ(state.gpr_out[Rax], 78u);
    EXPECT_EQ(state.flags_out & CarryFlag, CarryFlag);
    EXPECT_EQ(Core::RefusedSyscallCount(), refused_before + 1);
    munmap(block, CallAroundAnswer::Size);
}

TEST(CodePatcherDeathTest, GuestUd2StillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The crash report goes to a temporary folder, not the build folder. The dying child runs
    // this body again and finds the parent's folder through the environment.
    constexpr const char* ReportDirEnv = "VANTOR_TEST_UD2_REPORT_DIR";
    std::optional<::Test::TempDir> report_dir;
    std::optional<::Test::ScopedEnv> report_env;
    if (std::getenv(ReportDirEnv) == nullptr) {
        report_dir.emplace();
        report_env.emplace(ReportDirEnv, report_dir->Path().string());
    }
    const auto report = std::filesystem::path{std::getenv(ReportDirEnv)} / "crash.dmp";
    Core::SignalDispatch::Instance().SetCrashReportPath(report.string());

    CodePage page;
    // mov eax, 20 (not an exit call, which would end the process its own way); syscall; ud2
    const auto fn = page.Load<void (*)()>({0xB8, 0x14, 0, 0, 0, 0x0F, 0x05, 0x0F, 0x0B, 0xC3});
    EXPECT_DEATH(fn(), "Unhandled illegal instruction");
    EXPECT_TRUE(std::filesystem::exists(report));
    Core::SignalDispatch::Instance().SetCrashReportPath("crash.dmp");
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
            if (ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                ops[i].mem.segment == ZYDIS_REGISTER_FS) {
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

// The fixture's code segment is its SELF's second entry: offset 0xC00, 0x8A2F0 bytes, at
// virtual address 0, with its EH frame header at 0x8819C and the entry, DT_INIT and DT_FINI
// at 0x5F360, 0x6AB73 and 0x5F409.
Bytes FixtureCode() {
    const Bytes file = ReadFile(::Test::FixturesDir() / "homebrew/quake/eboot.bin");
    if (file.size() < 0xC00u + 0x8A2F0u) {
        return {};
    }
    return Bytes(file.begin() + 0xC00, file.begin() + 0xC00 + 0x8A2F0);
}

Core::CodeHints FixtureHints(const Bytes& code) {
    const VAddr base = reinterpret_cast<VAddr>(code.data());
    return {base + 0x8819C, {base + 0x5F360, base + 0x6AB73, base + 0x5F409}};
}

// Checks that every changed byte is a rewritten fs prefix or the second byte of a trap.
void ExpectOnlyRewrites(const Bytes& original, const Bytes& code,
                        const Core::CodePatchStats& stats) {
    u32 changed = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] != original[i]) {
            ++changed;
            const bool prefix = original[i] == 0x64 && code[i] == 0x65;
            const bool trap = original[i] == 0x05 && code[i] == 0x0B;
            EXPECT_TRUE(prefix || trap) << "byte " << i;
        }
    }
    EXPECT_EQ(changed, stats.fs_to_gs + stats.syscalls);
}

TEST(CodePatcher, RealExecutableCodeLosesEveryFsAccess) {
    Bytes code = FixtureCode();
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(AnyFsOperand(code.data(), code.size()));
    const Bytes original = code;
    const auto stats = Patch(code);
    EXPECT_GT(stats.fs_to_gs, 0u);
    EXPECT_FALSE(AnyFsOperand(code.data(), code.size()));
    ExpectOnlyRewrites(original, code, stats);
}

TEST(CodePatcher, UnwindTableOfTheRealExecutable) {
    const Bytes code = FixtureCode();
    ASSERT_FALSE(code.empty());
    const VAddr base = reinterpret_cast<VAddr>(code.data());
    const auto ranges = Core::FindUnwindCodeRanges(code, base, base + 0x8819C);
    ASSERT_EQ(ranges.size(), 1065u);
    EXPECT_EQ(ranges.front().begin, base + 0x20);
    EXPECT_EQ(ranges.back().end, base + 0x5F35C);

    struct Corruption {
        const char* name;
        u64 offset;
        u8 value;
    };
    const Corruption corruptions[] = {
        {"version", 0x8819C, 2},
        {"table encoding", 0x8819F, 0x03},
        {"row count beyond the segment", 0x881A7, 0x7F},
    };
    for (const auto& c : corruptions) {
        SCOPED_TRACE(c.name);
        Bytes bad = code;
        bad[c.offset] = c.value;
        EXPECT_TRUE(Core::FindUnwindCodeRanges(bad, base, base + 0x8819C).empty());
    }
    EXPECT_TRUE(Core::FindUnwindCodeRanges(code, base, base + code.size() - 2).empty());
    EXPECT_TRUE(Core::FindUnwindCodeRanges(code, base, base - 16).empty());
}

TEST(CodePatcher, HintsKeepTheRealExecutablesDataIntact) {
    Bytes code = FixtureCode();
    ASSERT_FALSE(code.empty());
    Bytes swept = code;
    const auto linear = Patch(swept);
    const Bytes original = code;
    const auto hinted =
        Core::PatchGuestCode(reinterpret_cast<VAddr>(code.data()), code.size(), FixtureHints(code));
    ExpectOnlyRewrites(original, code, hinted);
    // The system call wrappers lie outside the unwind table's functions and are still found.
    EXPECT_EQ(hinted.syscalls, linear.syscalls);
    EXPECT_GT(hinted.fs_to_gs, 0u);
    EXPECT_LT(hinted.fs_to_gs, linear.fs_to_gs);
    // Read-only data and the unwind tables after the code are left alone.
    EXPECT_TRUE(std::equal(code.begin() + 0x6B000, code.end(), original.begin() + 0x6B000));
    EXPECT_FALSE(AnyFsOperand(code.data(), 0x5F35C));
}

TEST(CodePatcher, BuiltGuestProgramWithHints) {
    // The builder's executable: the code is the first program header's segment, at virtual
    // address 0; GNU_EH_FRAME is the fourth.
    const Bytes elf = ReadFile(PATCHER_SAMPLE_ELF);
    ASSERT_GE(elf.size(), 64u + 4 * 56u);
    const auto field = [&](u64 at) {
        u64 value;
        std::memcpy(&value, elf.data() + at, 8);
        return value;
    };
    const u64 offset = field(64 + 8), filesz = field(64 + 32);
    const u64 entry = field(24), eh_frame_hdr = field(64 + 3 * 56 + 16);
    ASSERT_LE(offset + filesz, elf.size());
    Bytes code(elf.begin() + offset, elf.begin() + offset + filesz);
    const Bytes decoy = {0x90, 0x64, 0x8B, 0x00, 0x0F, 0x05, 0x90, 0xC3, 0x5A, 0xA5};
    const auto decoy_at = std::search(code.begin(), code.end(), decoy.begin(), decoy.end());
    ASSERT_NE(decoy_at, code.end());
    const auto decoy_offset = decoy_at - code.begin();

    const VAddr base = reinterpret_cast<VAddr>(code.data());
    const auto stats =
        Core::PatchGuestCode(base, code.size(), {base + eh_frame_hdr, {base + entry}});
    EXPECT_EQ(stats.fs_to_gs, 2u); // the thread pointer loads for tls_value and tls_zeroed
    EXPECT_EQ(stats.syscalls, 2u); // the inline one and the stub without unwind information
    // The decoy, and the linker's tables ahead of the code, stay as they are.
    EXPECT_TRUE(std::equal(decoy.begin(), decoy.end(), code.begin() + decoy_offset));
}

} // namespace
