#pragma once

#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"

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
