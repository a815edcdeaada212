/*
 * Sets the calling thread's GS segment base, which the kernel keeps separately for each thread.
 */
#include "common/host/tls.h"
#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Common::Host {

bool SetGsBase(void* base) {
    return syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(base)) == 0;
}

} // namespace Common::Host
