#include "common/host/process_end.h"

#include <atomic>
#include <cstddef>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Common::Host {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool HelperAllowed = false; // the sanitizers' runtime cannot follow a shared-memory child
#else
constexpr bool HelperAllowed = true;
#endif

/// The helper's stack: it runs beside the ending thread, in the same memory.
alignas(64) std::byte g_helper_stack[64 * 1024];
pid_t g_process = 0;
/// Set by the helper once it holds no descriptor of the process's any more.
std::atomic<int> g_helper_ready{0};
/// Taken by the first thread that ends the process: the helper has one stack.
std::atomic<bool> g_helper_made{false};

/// How long the ending thread waits for the helper to let go of the descriptors.
constexpr long ReadyWaitNs = 200'000'000;
constexpr long PollStepNs = 100'000;

void Sleep(long ns) {
    const timespec step{0, ns};
    ::syscall(SYS_nanosleep, &step, nullptr);
}

/// The helper: system calls only (it runs on the ending thread's thread-local state).
int HoldMemoryToTheEnd(void*) {
    // Its copies of the process's descriptors go first: the lock, the pipes a launcher reads
    // to their end and the sockets are the process's alone.
    ::syscall(SYS_close_range, 0u, ~0u, 0u);
    g_helper_ready.store(1, std::memory_order_release);
    // Then it waits for every thread of the process to have ended.
    const long pidfd = ::syscall(SYS_pidfd_open, g_process, 0u);
    if (pidfd >= 0) {
        pollfd ended{static_cast<int>(pidfd), POLLIN, 0};
        while (::syscall(SYS_poll, &ended, 1ul, -1l) != 1) {
        }
    } else {
        // An older host: the process has ended once its child is handed on.
        while (::syscall(SYS_getppid) == g_process) {
            Sleep(1'000'000);
        }
    }
    ::syscall(SYS_exit, 0);
    return 0;
}

} // namespace

void EndProcessLeavingTeardown(int status) {
    // A second thread ending the process at the same time ends it with the same status
    // (EndProcess's), without a helper of its own.
    if (HelperAllowed && !g_helper_made.exchange(true)) {
        // No handler of the process runs in the helper: it is made with every signal blocked.
        sigset_t all;
        sigfillset(&all);
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, _NSIG / 8);
        g_process = ::getpid();
        const int helper = ::clone(&HoldMemoryToTheEnd, g_helper_stack + sizeof(g_helper_stack),
                                   CLONE_VM | CLONE_UNTRACED, nullptr);
        for (long waited = 0; helper > 0 && waited < ReadyWaitNs &&
                              g_helper_ready.load(std::memory_order_acquire) == 0;
             waited += PollStepNs) {
            Sleep(PollStepNs);
        }
    }
    ::_exit(status);
}

} // namespace Common::Host
