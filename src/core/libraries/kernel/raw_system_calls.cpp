// System calls that guest code makes itself, with its own C library's `syscall` instruction
// rather than through libkernel: the code patcher traps them, and the calls answered here run
// the same code as the library's functions. Every other number stays refused.

#include "core/libraries/kernel/raw_system_calls.h"
#include "core/code_patcher.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/memory.h"
#include "core/libraries/kernel/process.h"

namespace Libraries::Kernel {

namespace {

// The console kernel's call numbers.
constexpr u64 SysExit = 1;
constexpr u64 SysRead = 3;
constexpr u64 SysOpen = 5;
constexpr u64 SysClose = 6;
constexpr u64 SysReadv = 120;
constexpr u64 SysWritev = 121;
constexpr u64 SysMmap = 477;
constexpr u64 SysLseek = 478;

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

// A library call's result: -1 is the error the call set, anything else the value.
Core::RawSyscallResult FromLibrary(s64 result, const KeptErrno& kept) {
    if (result < 0) {
        return {kept.Error(), true};
    }
    return {static_cast<u64>(result), false};
}

// exit(int status): ends the game as the library's exit does, through the shutdown step.
Core::RawSyscallResult Exit(const Core::RawSyscallArgs& args) {
    posix_exit(static_cast<s32>(args.arg[0]));
}

// open(const char* path, int flags, int mode): the path is copied in checked (EFAULT) and
// resolved through the mount table, as the library's open does: only the game's own folders.
Core::RawSyscallResult Open(const Core::RawSyscallArgs& args) {
    KeptErrno kept;
    return FromLibrary(Kernel::open(reinterpret_cast<const char*>(args.arg[0]),
                                    static_cast<s32>(args.arg[1]), static_cast<u16>(args.arg[2])),
                       kept);
}

// read(int fd, void* buf, size_t nbytes): into guest memory through the checked copies.
Core::RawSyscallResult Read(const Core::RawSyscallArgs& args) {
    KeptErrno kept;
    return FromLibrary(Kernel::read(static_cast<s32>(args.arg[0]),
                                    reinterpret_cast<void*>(args.arg[1]), args.arg[2]),
                       kept);
}

// lseek(int fd, off_t offset, int whence).
Core::RawSyscallResult Lseek(const Core::RawSyscallArgs& args) {
    KeptErrno kept;
    return FromLibrary(Kernel::lseek(static_cast<s32>(args.arg[0]), static_cast<s64>(args.arg[1]),
                                     static_cast<s32>(args.arg[2])),
                       kept);
}

// close(int fd).
Core::RawSyscallResult Close(const Core::RawSyscallArgs& args) {
    KeptErrno kept;
    return FromLibrary(Kernel::close(static_cast<s32>(args.arg[0])), kept);
}

// readv and writev(int fd, const struct iovec* iov, u_int iovcnt) through the library's
// function: a count past the library's limit (a large one reads as negative) is EINVAL; the
// vector is copied in and every element filled or read through the checked copies (EFAULT).
template <s64 (*Transfer)(s32, const OrbisKernelIovec*, s32)>
Core::RawSyscallResult VectorTransfer(const Core::RawSyscallArgs& args) {
    KeptErrno kept;
    return FromLibrary(Transfer(static_cast<s32>(args.arg[0]),
                                reinterpret_cast<const OrbisKernelIovec*>(args.arg[1]),
                                static_cast<s32>(args.arg[2])),
                       kept);
}

// mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset): the memory
// manager checks the range, the budget and the descriptor.
Core::RawSyscallResult Mmap(const Core::RawSyscallArgs& args) {
    KeptErrno kept;
    void* const mapped = posix_mmap(reinterpret_cast<void*>(args.arg[0]), args.arg[1],
                                    static_cast<s32>(args.arg[2]), static_cast<s32>(args.arg[3]),
                                    static_cast<s32>(args.arg[4]), static_cast<s64>(args.arg[5]));
    if (mapped == reinterpret_cast<void*>(~u64{0})) {
        return {kept.Error(), true};
    }
    return {reinterpret_cast<u64>(mapped), false};
}

} // namespace

void RegisterRawSystemCalls() {
    Core::SetRawSyscallAnswer(SysExit, &Exit);
    Core::SetRawSyscallAnswer(SysRead, &Read);
    Core::SetRawSyscallAnswer(SysOpen, &Open);
    Core::SetRawSyscallAnswer(SysClose, &Close);
    Core::SetRawSyscallAnswer(SysReadv, &VectorTransfer<&_readv>);
    Core::SetRawSyscallAnswer(SysWritev, &VectorTransfer<&_writev>);
    Core::SetRawSyscallAnswer(SysMmap, &Mmap);
    Core::SetRawSyscallAnswer(SysLseek, &Lseek);
}

} // namespace Libraries::Kernel
