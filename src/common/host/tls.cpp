#include "common/host/tls.h"
#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Common::Host {

bool SetGsBase(void* base) {
    return syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(base)) == 0;
}

void* GetGsBase() {
    unsigned long base = 0;
    if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) != 0) {
        return nullptr;
    }
    return reinterpret_cast<void*>(base);
}

} // namespace Common::Host
