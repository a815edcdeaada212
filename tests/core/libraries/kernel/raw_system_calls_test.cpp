// The raw system calls the kernel answers, made as guest code built with its own C library
// makes them: a `syscall` instruction in code the patcher rewrote, the result in rax and the
// error in the carry flag.
#include "common/console_errno.h"
#include "core/code_patcher.h"
#include "core/libraries/kernel/file_fixture.h"
#include "core/libraries/kernel/raw_system_calls.h"
#include "core/memory.h"
#include "support/bad_pages.h"
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>
#include <xbyak/xbyak.h>

namespace {

using Core::FileSys::OrbisKernelIovec;

// rax holds the result when carry is clear, and the error number itself, not -1, when carry is
// set.
struct RawResult {
    u64 rax;
    bool carry;
};

/// `syscall` with the number and six arguments, in patched code: (const u64 in[8], u64 out[2]).
/// in[7] lies on the stack above a return address slot, where an indirect call's sixth
/// argument is.
class RawCaller : Xbyak::CodeGenerator {
public:
    RawCaller() : Xbyak::CodeGenerator(4096, Block()) {
        using namespace Xbyak::util;
        push(rbx);
        // The out pointer moves to rbx because rsi is about to carry an argument, and a called
        // function preserves rbx under System V.
        mov(rbx, rsi);
        push(qword[rdi + 56]);
        // After this push rsp points at the zero and rsp + 8 at in[7], as a called function finds
        // its return address and first stack argument.
        push(0);
        mov(rax, ptr[rdi]);
        mov(rsi, ptr[rdi + 16]);
        mov(rdx, ptr[rdi + 24]);
        // The fourth argument goes in r10, not in rcx as for a function call, because the
        // `syscall` instruction itself overwrites rcx.
        mov(r10, ptr[rdi + 32]);
        mov(r8, ptr[rdi + 40]);
        mov(r9, ptr[rdi + 48]);
        // rdi is the base of the loads above, so its own value comes last.
        mov(rdi, ptr[rdi + 8]);
        syscall();
        // The two pushed slots are dropped with lea because add would overwrite the carry flag
        // that setc reads below.
        lea(rsp, ptr[rsp + 16]);
        // rax is stored before setc overwrites its low byte, and mov leaves the flags alone. The
        // movzx then clears the rest, so out[1] is exactly 0 or 1.
        mov(ptr[rbx], rax);
        setc(al);
        movzx(eax, al);
        mov(ptr[rbx + 8], rax);
        pop(rbx);
        ret();
        // Patching comes last, when the code is complete and getSize() covers all of it.
        Core::PatchGuestCode(reinterpret_cast<VAddr>(getCode()), getSize());
    }

    // The order of in[] has to match the offsets in the generated code: the number at 0, a0 to a5
    // at 8 to 48, stacked at 56. Arguments left out go in as 0.
    RawResult operator()(u64 number, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0,
                         u64 a5 = 0, u64 stacked = 0) const {
        const u64 in[8] = {number, a0, a1, a2, a3, a4, a5, stacked};
        u64 out[2] = {};
        getCode<void (*)(const u64*, u64*)>()(in, out);
        return {out[0], out[1] != 0};
    }

private:
    // Static because it supplies the base class's buffer before the object exists. The page is
    // written by the generator and then run, hence the write and execute rights together.
    static u8* Block() {
        return static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
};

constexpr u64 SysIndirect = 0;
constexpr u64 SysExit = 1;
constexpr u64 SysRead = 3;
constexpr u64 SysOpen = 5;
constexpr u64 SysClose = 6;
constexpr u64 SysReadv = 120;
constexpr u64 SysWritev = 121;
constexpr u64 SysIndirect64 = 198;
constexpr u64 SysMmap = 477;
constexpr u64 SysLseek = 478;
constexpr u64 SysSbrk = 69;

// GoogleTest builds a new fixture object for each test, so each test has its own patched
// RawCaller, while the answers are registered once for the suite.
class RawSystemCalls : public ::Test::KernelFileTest {
protected:
    // This hides the base class's function of the same name and GoogleTest calls just this one, so
    // the base's setup is called by hand.
    static void SetUpTestSuite() {
        KernelFileTest::SetUpTestSuite();
        Libraries::Kernel::RegisterRawSystemCalls();
    }
    /// The vector call (readv or writev) refuses bad vectors and counts on fd; good is a valid
    /// vector of two elements. A call that writes the elements also refuses a read-only one.
    void ExpectBadVectorsRefused(u64 number, s32 fd, const OrbisKernelIovec* good,
                                 bool writes_elements) {
        ::Test::BadPages pages;
        const OrbisKernelIovec unmapped[] = {{pages.Get(::Test::BadPointer::Unmapped, 16), 16}};
        const OrbisKernelIovec read_only[] = {{pages.Get(::Test::BadPointer::ReadOnly, 16), 16}};
        const u64 file = static_cast<u64>(fd);
        const u64 vector = reinterpret_cast<u64>(good);
        struct Row {
            const char* name;
            u64 fd;
            u64 iov;
            u64 count;
            u64 error;
        };
        // Each row spoils one argument and keeps the others valid, so the expected error can come
        // from that argument alone. 0x80000000 is negative when read as a 32-bit int, so a check
        // against an upper limit alone would let it pass. Descriptor 77 has to be one that no test
        // has open.
        std::vector<Row> refused = {
            {"unmapped vector", file,
             reinterpret_cast<u64>(pages.Get(::Test::BadPointer::Unmapped, 16)), 1,
             Common::CONSOLE_EFAULT},
            {"vector cut short", file,
             reinterpret_cast<u64>(pages.Get(::Test::BadPointer::CutShort, 32)), 2,
             Common::CONSOLE_EFAULT},
            {"unmapped element", file, reinterpret_cast<u64>(unmapped), 1, Common::CONSOLE_EFAULT},
            {"count past the limit", file, vector, 1025, Common::CONSOLE_EINVAL},
            {"count with the top bit", file, vector, 0x80000000u, Common::CONSOLE_EINVAL},
            {"closed descriptor", 77, vector, 2, Common::CONSOLE_EBADF},
        };
        // readv stores into the elements, so a read-only one has to fail. writev just loads from
        // them, and for it the same vector would be valid.
        if (writes_elements) {
            refused.push_back({"read-only element", file, reinterpret_cast<u64>(read_only), 1,
                               Common::CONSOLE_EFAULT});
        }
        for (const auto& r : refused) {
            SCOPED_TRACE(r.name);
            const RawResult result = call(number, r.fd, r.iov, r.count);
            EXPECT_TRUE(result.carry);
            EXPECT_EQ(result.rax, r.error);
        }
    }

    RawCaller call;
};

TEST_F(RawSystemCalls, FilesOpenReadSeekAndCloseThroughTheFileTable) {
    WriteData("in.txt", "0123456789");
    // Outside every mount, and a climb out of one: the host's own files stay out of reach.
    WriteHost(temp.Path() / "secret.txt", "host");
    const std::string in = "/data/in.txt";
    const std::string climb = "/data/../secret.txt";
    const std::string host_path = (temp.Path() / "secret.txt").string();
    const auto text = [](const std::string& path) { return reinterpret_cast<u64>(path.c_str()); };
    ::Test::BadPages pages;
    const u64 unmapped = reinterpret_cast<u64>(pages.Get(::Test::BadPointer::Unmapped, 16));
    const u64 read_only = reinterpret_cast<u64>(pages.Get(::Test::BadPointer::ReadOnly, 16));
    char bytes[16] = {};
    const u64 into = reinterpret_cast<u64>(bytes);
    // A marker value: a raw call that stored its error or a 0 in the library's errno would change
    // it before the check at the end.
    Errno() = 1234;

    const RawResult opened = call(SysOpen, text(in), 0, 0);
    ASSERT_FALSE(opened.carry) << "errno " << opened.rax;
    const u64 fd = 0xFFFFFFFF00000000ULL | opened.rax; // the upper half is not the call's

    // The rows depend on their order because they share one file offset. The first read moves it
    // to 4 and the seek to 7, so a read of 16 bytes gets the 3 left of 10. Seeking -2 from the end
    // gives 8, which leaves two bytes, so the reads into bad memory cannot pass as a 0 at the end
    // of the file. The first close has to precede the rows that expect EBADF for fd.
    const struct {
        const char* name;
        u64 number;
        u64 a0, a1, a2;
        bool failed;
        u64 value; // the result, or the error
        const char* read = nullptr;
    } rows[] = {
        {"read", SysRead, fd, into, 4, false, 4, "0123"},
        {"seek", SysLseek, fd, 7, 0, false, 7},
        {"read after the seek", SysRead, fd, into, 16, false, 3, "789"},
        {"seek from the end", SysLseek, fd, static_cast<u64>(-2), 2, false, 8},
        {"seek with a bad whence", SysLseek, fd, 0, 9, true, Common::CONSOLE_EINVAL},
        {"read into unmapped memory", SysRead, fd, unmapped, 8, true, Common::CONSOLE_EFAULT},
        {"read into read-only memory", SysRead, fd, read_only, 8, true, Common::CONSOLE_EFAULT},
        {"read of a closed descriptor", SysRead, 77, into, 4, true, Common::CONSOLE_EBADF},
        {"open of an unmapped path", SysOpen, unmapped, 0, 0, true, Common::CONSOLE_EFAULT},
        {"open of a missing file", SysOpen, text("/data/none.txt"), 0, 0, true,
         Common::CONSOLE_ENOENT},
        {"open of a host path", SysOpen, text(host_path), 0, 0, true, Common::CONSOLE_ENOENT},
        {"open climbing out of a mount", SysOpen, text(climb), 0, 0, true, Common::CONSOLE_ENOENT},
        {"close", SysClose, fd, 0, 0, false, 0},
        {"close again", SysClose, fd, 0, 0, true, Common::CONSOLE_EBADF},
        {"seek of the closed descriptor", SysLseek, fd, 0, 0, true, Common::CONSOLE_EBADF},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Clearing removes the bytes of earlier rows and ends the string: after the 3-byte read
        // the buffer holds "789" followed by zeros.
        std::memset(bytes, 0, sizeof(bytes));
        const RawResult result = call(r.number, r.a0, r.a1, r.a2);
        EXPECT_EQ(result.carry, r.failed);
        EXPECT_EQ(result.rax, r.value);
        if (r.read != nullptr) {
            EXPECT_STREQ(bytes, r.read);
        }
    }
    EXPECT_EQ(Errno(), 1234) << "a raw call leaves the library's errno alone";
}

TEST_F(RawSystemCalls, TheIndirectCallsTakeTheNumberFromTheFirstArgument) {
    WriteData("in.txt", "abcdef");
    const std::string in = "/data/in.txt";
    for (const u64 indirect : {SysIndirect, SysIndirect64}) {
        SCOPED_TRACE(indirect);
        const RawResult opened = call(indirect, SysOpen, reinterpret_cast<u64>(in.c_str()), 0, 0);
        ASSERT_FALSE(opened.carry) << "errno " << opened.rax;
        EXPECT_EQ(call(indirect, SysLseek, opened.rax, 4, 0).rax, 4u);
        EXPECT_FALSE(call(indirect, SysClose, opened.rax).carry);
    }
    // All six arguments one register on, the sixth from the caller's stack.
    static Core::RawSyscallArgs seen;
    constexpr u64 Probe = 1000;
    // The answer records into a static, so the lambda needs no capture. Its 42 without failure has
    // to come back as rax 42 with carry clear.
    Core::SetRawSyscallAnswer(Probe, [](const Core::RawSyscallArgs& args) {
        seen = args;
        return Core::RawSyscallResult{42, false};
    });
    // Probe takes the first register, 11 to 15 fill the other five, and 16 has none left, so it
    // travels in the stacked slot above the return address slot.
    const RawResult probed = call(SysIndirect64, Probe, 11, 12, 13, 14, 15, 16);
    Core::SetRawSyscallAnswer(Probe, nullptr);
    EXPECT_FALSE(probed.carry);
    EXPECT_EQ(probed.rax, 42u);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(seen.arg[i], 11u + i) << "argument " << i;
    }
    const u64 refused_before = Core::RefusedSyscallCount();
    // An indirect call that names the indirect call is refused with the same 78 as sbrk, and each
    // of the two refusals raises the counter by exactly one.
    const RawResult nested = call(SysIndirect, SysIndirect, SysSbrk);
    EXPECT_TRUE(nested.carry);
    EXPECT_EQ(nested.rax, 78u);
    EXPECT_EQ(call(SysIndirect, SysSbrk, 0).rax, 78u);
    EXPECT_EQ(Core::RefusedSyscallCount(), refused_before + 2);
}

TEST_F(RawSystemCalls, ExitEndsTheProcessWithItsStatusDirectlyAndIndirectly) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
    // status is taken as an int: 0xFFFFFFFF00000005 gives 5.
    EXPECT_EXIT(call(SysExit, 0xFFFFFFFF00000005ULL), ::testing::ExitedWithCode(5), "");
    EXPECT_EXIT(call(SysIndirect, SysExit, 9), ::testing::ExitedWithCode(9), "");
}

TEST_F(RawSystemCalls, WritevWritesThroughTheFileTableAndRefusesBadVectors) {
    const auto host = WriteData("out.txt", "");
    const s32 fd = Open("/data/out.txt", 0x2);
    const OrbisKernelIovec iov[] = {{const_cast<char*>("Quake "), 6},
                                    {const_cast<char*>("v1.09\n"), 6}};
    Errno() = 1234;
    // The upper halves of the int arguments are not the call's.
    const RawResult written = call(SysWritev, 0xFFFFFFFF00000000ULL | static_cast<u32>(fd),
                                   reinterpret_cast<u64>(iov), 0xABCD000000000002ULL);
    EXPECT_FALSE(written.carry);
    EXPECT_EQ(written.rax, 12u);

    ExpectBadVectorsRefused(SysWritev, fd, iov, false);
    EXPECT_EQ(Errno(), 1234) << "a raw call leaves the library's errno alone";
    Close(fd);
    // The exact match shows that the elements went out in order and that the refused calls above
    // added nothing to the file.
    EXPECT_EQ(ReadHost(host), "Quake v1.09\n");
}

TEST_F(RawSystemCalls, ReadvFillsTheElementsInOrderAndRefusesBadVectors) {
    WriteData("pak0.pak", "PACK0123456789");
    const s32 fd = Open("/data/pak0.pak");
    char head[4] = {};
    char tail[16] = {};
    const OrbisKernelIovec iov[] = {{head, sizeof(head)}, {tail, sizeof(tail)}};
    Errno() = 1234;
    // The upper halves of the int arguments are not the call's.
    const RawResult got = call(SysReadv, 0xFFFFFFFF00000000ULL | static_cast<u32>(fd),
                               reinterpret_cast<u64>(iov), 0xABCD000000000002ULL);
    EXPECT_FALSE(got.carry);
    // The 14 bytes split into 4 for head and 10 for tail, so the call ends short of the 20 bytes
    // offered.
    EXPECT_EQ(got.rax, 14u);
    EXPECT_EQ(std::string(head, 4), "PACK");
    EXPECT_EQ(std::string(tail, 10), "0123456789");
    EXPECT_EQ(call(SysReadv, static_cast<u64>(fd), reinterpret_cast<u64>(iov), 2).rax, 0u)
        << "at the end";
    // The rewind gives the bad vectors a file with data left. At its end a read has nothing to
    // store and could return 0 without touching an element.
    ASSERT_EQ(call(SysLseek, static_cast<u64>(fd), 0, 0).rax, 0u);

    ExpectBadVectorsRefused(SysReadv, fd, iov, true);
    EXPECT_EQ(Errno(), 1234) << "a raw call leaves the library's errno alone";
    Close(fd);
}

TEST_F(RawSystemCalls, MmapMapsThroughTheMemoryManagerAndSbrkStaysRefused) {
    constexpr u64 ReadWrite = 3, Private = 0x2, Anonymous = 0x1000, Fixed = 0x10;
    const u64 no_file = ~u64{0};
    // A length of 1 has to be rounded up to a whole page for the writes below to work. ~0 becomes
    // descriptor -1 when narrowed to an int.
    const RawResult mapped = call(SysMmap, 0, 1, ReadWrite, Private | Anonymous, no_file, 0);
    ASSERT_FALSE(mapped.carry) << "errno " << mapped.rax;
    auto* memory = Core::GetMemoryManager();
    const auto& space = memory->GetAddressSpace();
    // Flexible memory, where the memory manager places it.
    EXPECT_GE(mapped.rax, space.system_managed_base);
    EXPECT_LT(mapped.rax, space.system_managed_base + space.system_managed_size);
    // One 16 KiB page, writable.
    auto* bytes = reinterpret_cast<volatile u8*>(mapped.rax);
    bytes[0] = 1;
    // 0x3FFF is 16383, the last byte of the 16 KiB page, so this write also reaches beyond the
    // first 4 KiB host page.
    bytes[0x3FFF] = 2;
    EXPECT_EQ(bytes[0] + bytes[0x3FFF], 3);

    // 0x10001 is not a multiple of the 0x4000 page size. ~0 - 0x1000 is 0xFFFFFFFFFFFFEFFF, and
    // adding 0x3FFF to round it up wraps to 0x2FFE, so a rounded length would look like 0. The
    // last row leaves out Anonymous, which is what makes its descriptor 77 matter.
    const struct {
        const char* name;
        u64 addr;
        u64 len;
        u64 flags;
        u64 fd;
        u64 error;
    } refused[] = {
        {"length 0", 0, 0, Private | Anonymous, no_file, Common::CONSOLE_EINVAL},
        {"misaligned fixed address", 0x10001, 0x4000, Private | Anonymous | Fixed, no_file,
         Common::CONSOLE_EINVAL},
        {"length past the address space", 0, ~u64{0} - 0x1000, Private | Anonymous, no_file,
         Common::CONSOLE_EINVAL},
        {"file not open", 0, 0x4000, Private, 77, Common::CONSOLE_EBADF},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const RawResult result = call(SysMmap, r.addr, r.len, ReadWrite, r.flags, r.fd, 0);
        EXPECT_TRUE(result.carry);
        EXPECT_EQ(result.rax, r.error);
    }

    // The console has no program break: sbrk is refused, and the game's allocator then maps.
    const u64 refused_before = Core::RefusedSyscallCount();
    const RawResult sbrk = call(SysSbrk, 0);
    EXPECT_TRUE(sbrk.carry);
    EXPECT_EQ(sbrk.rax, 78u);
    EXPECT_EQ(Core::RefusedSyscallCount(), refused_before + 1);
}

} // namespace
