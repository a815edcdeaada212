#pragma once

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
