#include "common/host/code_sync.h"
#include <atomic>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Common::Host {

namespace {

std::atomic<bool> g_registered{false};

long Membarrier(int command) {
    return syscall(__NR_membarrier, command, 0, 0);
}

} // namespace

bool PrepareCodeSync() {
    if (g_registered.load(std::memory_order_acquire)) {
        return true;
    }
    const long supported = Membarrier(MEMBARRIER_CMD_QUERY);
    if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE) == 0 ||
        Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE) != 0) {
        return false;
    }
    g_registered.store(true, std::memory_order_release);
    return true;
}

void SyncCodeOnAllCores() {
    if (g_registered.load(std::memory_order_acquire)) {
        (void)Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE);
    }
}

} // namespace Common::Host
