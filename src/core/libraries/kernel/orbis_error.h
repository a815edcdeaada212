/*
 * Defines the status codes that the kernel calls return and the function that builds them, by
 * passing console errno numbers through one conversion so that constants and computed statuses
 * agree.
 */
#pragma once

#include "common/console_errno.h"
#include "common/types.h"

// Kernel status codes: 0, or 0x80020000 plus the console errno.
namespace Libraries::Kernel {

inline constexpr s32 ORBIS_OK = 0;
// The codes are built from the console's errno numbers, not the host's, because errno values
// differ between systems: EAGAIN is 11 on Linux and 35 on FreeBSD. An errno of 22 becomes
// 0x80020016, which is negative as an s32.
inline constexpr s32 ORBIS_KERNEL_ERROR_ESRCH = Common::ErrnoToStatus(Common::CONSOLE_ESRCH);
inline constexpr s32 ORBIS_KERNEL_ERROR_EINTR = Common::ErrnoToStatus(Common::CONSOLE_EINTR);
inline constexpr s32 ORBIS_KERNEL_ERROR_ENOMEM = Common::ErrnoToStatus(Common::CONSOLE_ENOMEM);
inline constexpr s32 ORBIS_KERNEL_ERROR_EFAULT = Common::ErrnoToStatus(Common::CONSOLE_EFAULT);
inline constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = Common::ErrnoToStatus(Common::CONSOLE_EINVAL);
inline constexpr s32 ORBIS_KERNEL_ERROR_EAGAIN = Common::ErrnoToStatus(Common::CONSOLE_EAGAIN);
inline constexpr s32 ORBIS_KERNEL_ERROR_ENOTSUP = Common::ErrnoToStatus(Common::CONSOLE_ENOTSUP);
inline constexpr s32 ORBIS_KERNEL_ERROR_ETIMEDOUT =
    Common::ErrnoToStatus(Common::CONSOLE_ETIMEDOUT);
inline constexpr s32 ORBIS_KERNEL_ERROR_EPERM = Common::ErrnoToStatus(Common::CONSOLE_EPERM);
inline constexpr s32 ORBIS_KERNEL_ERROR_EACCES = Common::ErrnoToStatus(Common::CONSOLE_EACCES);
inline constexpr s32 ORBIS_KERNEL_ERROR_EBUSY = Common::ErrnoToStatus(Common::CONSOLE_EBUSY);
inline constexpr s32 ORBIS_KERNEL_ERROR_ENAMETOOLONG =
    Common::ErrnoToStatus(Common::CONSOLE_ENAMETOOLONG);
inline constexpr s32 ORBIS_KERNEL_ERROR_ECANCELED =
    Common::ErrnoToStatus(Common::CONSOLE_ECANCELED);

/// The kernel status for an errno number (convention of the sce* twins of pthread calls).
[[nodiscard]] constexpr s32 ErrnoToStatus(s32 error) noexcept {
    // Being constexpr, it also serves to define status constants at compile time, as process.cpp
    // does for codes without a name here.
    return Common::ErrnoToStatus(error);
}

} // namespace Libraries::Kernel
