// The raw system calls the kernel answers, made as guest code built with its own C library
// makes them: a `syscall` instruction in code the patcher rewrote, the result in rax and the
// error in the carry flag.
#include "common/console_errno.h"
#include "core/code_patcher.h"
#include "core/libraries/kernel/file_fixture.h"
#include "core/libraries/kernel/raw_system_calls.h"
#include "core/memory.h"
#include "support/bad_pages.h"
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <xbyak/xbyak.h>

namespace {

using Core::FileSys::OrbisKernelIovec;

struct RawResult {
    u64 rax;
    bool carry;
};

/// `syscall` with the number and six arguments, in patched code: (const u64 in[7], u64 out[2]).
class RawCaller : Xbyak::CodeGenerator {
public:
    RawCaller() : Xbyak::CodeGenerator(4096, Block()) {
        using namespace Xbyak::util;
        push(rbx);
        mov(rbx, rsi);
        mov(rax, ptr[rdi]);
        mov(rsi, ptr[rdi + 16]);
        mov(rdx, ptr[rdi + 24]);
        mov(r10, ptr[rdi + 32]);
        mov(r8, ptr[rdi + 40]);
        mov(r9, ptr[rdi + 48]);
        mov(rdi, ptr[rdi + 8]);
        syscall();
        mov(ptr[rbx], rax);
        setc(al);
        movzx(eax, al);
        mov(ptr[rbx + 8], rax);
        pop(rbx);
        ret();
        Core::PatchGuestCode(reinterpret_cast<VAddr>(getCode()), getSize());
    }

    RawResult operator()(u64 number, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0,
                         u64 a5 = 0) const {
        const u64 in[7] = {number, a0, a1, a2, a3, a4, a5};
        u64 out[2] = {};
        getCode<void (*)(const u64*, u64*)>()(in, out);
        return {out[0], out[1] != 0};
    }

private:
    static u8* Block() {
        return static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
};

constexpr u64 Writev = 121;
constexpr u64 Mmap = 477;
constexpr u64 Sbrk = 69;

class RawSystemCalls : public ::Test::KernelFileTest {
protected:
    static void SetUpTestSuite() {
        KernelFileTest::SetUpTestSuite();
        Libraries::Kernel::RegisterRawSystemCalls();
    }
    RawCaller call;
};

TEST_F(RawSystemCalls, WritevWritesThroughTheFileTableAndRefusesBadVectors) {
    const auto host = WriteData("out.txt", "");
    const s32 fd = Open("/data/out.txt", 0x2);
    const OrbisKernelIovec iov[] = {{const_cast<char*>("Quake "), 6},
                                    {const_cast<char*>("v1.09\n"), 6}};
    Errno() = 1234;
    // The upper halves of the int arguments are not the call's.
    const RawResult written =
        call(Writev, 0xFFFFFFFF00000000ULL | static_cast<u32>(fd), reinterpret_cast<u64>(iov),
             0xABCD000000000002ULL);
    EXPECT_FALSE(written.carry);
    EXPECT_EQ(written.rax, 12u);

    ::Test::BadPages pages;
    const OrbisKernelIovec bad_element[] = {
        {pages.Get(::Test::BadPointer::Unmapped, 16), 16}};
    const struct {
        const char* name;
        u64 fd;
        u64 iov;
        u64 count;
        u64 error;
    } refused[] = {
        {"unmapped vector", static_cast<u64>(fd),
         reinterpret_cast<u64>(pages.Get(::Test::BadPointer::Unmapped, 16)), 1,
         Common::CONSOLE_EFAULT},
        {"vector cut short", static_cast<u64>(fd),
         reinterpret_cast<u64>(pages.Get(::Test::BadPointer::CutShort, 32)), 2,
         Common::CONSOLE_EFAULT},
        {"unmapped element", static_cast<u64>(fd), reinterpret_cast<u64>(bad_element), 1,
         Common::CONSOLE_EFAULT},
        {"count past the limit", static_cast<u64>(fd), reinterpret_cast<u64>(iov), 1025,
         Common::CONSOLE_EINVAL},
        {"count with the top bit", static_cast<u64>(fd), reinterpret_cast<u64>(iov),
         0x80000000u, Common::CONSOLE_EINVAL},
        {"closed descriptor", 77, reinterpret_cast<u64>(iov), 2, Common::CONSOLE_EBADF},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const RawResult result = call(Writev, r.fd, r.iov, r.count);
        EXPECT_TRUE(result.carry);
        EXPECT_EQ(result.rax, r.error);
    }
    EXPECT_EQ(Errno(), 1234) << "a raw call leaves the library's errno alone";
    Close(fd);
    EXPECT_EQ(ReadHost(host), "Quake v1.09\n");
}

TEST_F(RawSystemCalls, MmapMapsThroughTheMemoryManagerAndSbrkStaysRefused) {
    constexpr u64 ReadWrite = 3, Private = 0x2, Anonymous = 0x1000, Fixed = 0x10;
    const u64 no_file = ~u64{0};
    const RawResult mapped = call(Mmap, 0, 1, ReadWrite, Private | Anonymous, no_file, 0);
    ASSERT_FALSE(mapped.carry) << "errno " << mapped.rax;
    auto* memory = Core::GetMemoryManager();
    const auto& space = memory->GetAddressSpace();
    // Flexible memory, where the memory manager places it.
    EXPECT_GE(mapped.rax, space.system_managed_base);
    EXPECT_LT(mapped.rax, space.system_managed_base + space.system_managed_size);
    // One 16 KiB page, writable.
    auto* bytes = reinterpret_cast<volatile u8*>(mapped.rax);
    bytes[0] = 1;
    bytes[0x3FFF] = 2;
    EXPECT_EQ(bytes[0] + bytes[0x3FFF], 3);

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
        const RawResult result = call(Mmap, r.addr, r.len, ReadWrite, r.flags, r.fd, 0);
        EXPECT_TRUE(result.carry);
        EXPECT_EQ(result.rax, r.error);
    }

    // The console has no program break: sbrk is refused, and the game's allocator then maps.
    const u64 refused_before = Core::RefusedSyscallCount();
    const RawResult sbrk = call(Sbrk, 0);
    EXPECT_TRUE(sbrk.carry);
    EXPECT_EQ(sbrk.rax, 78u);
    EXPECT_EQ(Core::RefusedSyscallCount(), refused_before + 1);
}

} // namespace
