#pragma once

#include "common/logging/log.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include <system_error>

namespace Libraries::Kernel {

/// The sce* twin of a POSIX-named body that returns an errno number: the same arguments, the
/// result as a kernel status. Register `&SceOf<posix_body>::Call`.
template <auto Func>
struct SceOf;

template <typename... Args, s32 (*Func)(Args...)>
struct SceOf<Func> {
    static s32 Call(Args... args) { return ErrnoToStatus(Func(args...)); }
};

} // namespace Libraries::Kernel

namespace Libraries::Kernel {

/// The sce* twin of a POSIX-named body that sets the guest errno and returns -1: the result as
/// the kernel status of that errno. Register `&SceOfPosix<posix_body>::Call`.
template <auto Func>
struct SceOfPosix;

template <typename... Args, s32 (*Func)(Args...)>
struct SceOfPosix<Func> {
    static s32 Call(Args... args) { return PosixResultToStatus(Func(args...)); }
};

} // namespace Libraries::Kernel

namespace Libraries::Kernel {

/// Runs body; a host lock error (std::system_error) is logged with what and its console errno
/// handed to on_error, whose result is returned instead. No exception leaves.
template <typename Body, typename OnError>
s32 CatchHostLockErrors(const char* what, Body body, OnError on_error) {
    try {
        return body();
    } catch (const std::system_error& e) {
        LOG_ERROR(Kernel_Pthread, "{}: host lock error {}", what, e.what());
        return on_error(NativeToPosixErrno(e.code().value()));
    }
}

} // namespace Libraries::Kernel
