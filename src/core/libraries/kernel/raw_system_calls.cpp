// System calls that guest code makes itself, with its own C library's `syscall` instruction
// rather than through libkernel: the code patcher traps them, and the calls answered here run
// the same code as the library's functions. Every other number stays refused.

#include "core/libraries/kernel/raw_system_calls.h"
#include "core/code_patcher.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/memory.h"

namespace Libraries::Kernel {

namespace {

// The console kernel's call numbers.
constexpr u64 SysWritev = 121;
constexpr u64 SysMmap = 477;

// A raw call reports through its result only: the guest errno of libkernel's callers stays.
class KeptErrno {
public:
    KeptErrno() : saved{*__Error()} {}
    ~KeptErrno() { *__Error() = saved; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

    /// The error the library function just set.
    u64 Error() const { return static_cast<u64>(static_cast<u32>(*__Error())); }

private:
    s32 saved;
};

// writev(int fd, const struct iovec* iov, u_int iovcnt): a count past the library's limit
// (a large one reads as negative) is EINVAL; the vector and every element are copied in
// through the checked copies (EFAULT).
Core::RawSyscallResult Writev(const Core::RawSyscallArgs& args) {
    KeptErrno kept;
    const s64 written = _writev(static_cast<s32>(args.arg[0]),
                                reinterpret_cast<const OrbisKernelIovec*>(args.arg[1]),
                                static_cast<s32>(args.arg[2]));
    if (written < 0) {
        return {kept.Error(), true};
    }
    return {static_cast<u64>(written), false};
}

// mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset): the memory
// manager checks the range, the budget and the descriptor.
Core::RawSyscallResult Mmap(const Core::RawSyscallArgs& args) {
    KeptErrno kept;
    void* const mapped =
        posix_mmap(reinterpret_cast<void*>(args.arg[0]), args.arg[1],
                   static_cast<s32>(args.arg[2]), static_cast<s32>(args.arg[3]),
                   static_cast<s32>(args.arg[4]), static_cast<s64>(args.arg[5]));
    if (mapped == reinterpret_cast<void*>(~u64{0})) {
        return {kept.Error(), true};
    }
    return {reinterpret_cast<u64>(mapped), false};
}

} // namespace

void RegisterRawSystemCalls() {
    Core::SetRawSyscallAnswer(SysWritev, &Writev);
    Core::SetRawSyscallAnswer(SysMmap, &Mmap);
}

} // namespace Libraries::Kernel
