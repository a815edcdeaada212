/*
 * Catches the processor's fault signals for the whole process and passes each one to a single
 * replaceable callback. A fault enters OnFaultSignal, which packs the signal's details into a
 * FaultInfo and asks the callback; a refusal goes on to the action saved in g_previous when the
 * handler was installed. The handler runs on an alternate stack, which each thread has to set up
 * for itself through EnsureAltStack or UseAltStack. The callback can read and change the
 * interrupted registers through the context functions. Waiting for another process to end and
 * reading the thread's name stand apart from this.
 */
#include "common/host/signals.h"
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace Common::Host {

namespace {

// The position of a signal here is also its slot in g_previous, so both are walked with the same
// index.
constexpr std::array<int, 6> FaultSignals = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGSYS, SIGFPE};

// Atomic because a fault on one thread may read it while another thread replaces it.
std::atomic<FaultHandler> g_handler{nullptr};
struct sigaction g_previous[FaultSignals.size()];
// A plain flag with no lock: installing and removing must not run at the same time.
bool g_installed = false;

int SignalSlot(int signal) {
    for (std::size_t i = 0; i < FaultSignals.size(); ++i) {
        if (FaultSignals[i] == signal) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

FaultKind KindOf(int signal) {
    switch (signal) {
    case SIGILL:
        return FaultKind::IllegalInstruction;
    case SIGTRAP:
        return FaultKind::Breakpoint;
    case SIGSYS:
        return FaultKind::BadSystemCall;
    case SIGFPE:
        return FaultKind::Arithmetic;
    default:
        // SIGSEGV and SIGBUS both end up here.
        return FaultKind::AccessViolation;
    }
}

// Hands a fault we did not take to whatever was there before us. A fault the processor raised
// comes back by itself once the old action is in place and the instruction runs again; a signal
// sent in software is sent again.
void ForwardUnhandled(int signal, siginfo_t* info, void* context) {
    // The slot is valid because OnFaultSignal is registered for the signals in FaultSignals and no
    // others.
    const int slot = SignalSlot(signal);
    const struct sigaction& previous = g_previous[slot];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // An earlier SIG_IGN is handled like SIG_DFL from here on, so an unhandled fault ends in the
    // default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // A breakpoint or a refused system call leaves the instruction pointer past its instruction,
    // so returning would not raise it again; these two are raised by hand although their si_code
    // is above 0.
    const bool from_processor = info->si_code > 0 && signal != SIGTRAP && signal != SIGSYS;
    if (!from_processor) {
        // The signal is blocked while its handler runs, so this one stays pending and strikes when
        // the handler returns.
        raise(signal);
    }
}

void OnFaultSignal(int signal, siginfo_t* info, void* context) {
    // The interrupted code may be between a failed call and its look at errno, so the handler must
    // leave the value as it found it.
    const int saved_errno = errno;
    const FaultInfo fault{
        .kind = KindOf(signal),
        .signal = signal,
        .code = info->si_code,
        .address = info->si_addr,
        .context = context,
    };
    const FaultHandler handler = g_handler.load(std::memory_order_acquire);
    if (handler == nullptr || !handler(fault)) {
        ForwardUnhandled(signal, info, context);
    }
    errno = saved_errno;
}

// The alternate stack of one thread, freed when the thread ends.
struct AltStack {
    void* base = nullptr;
    std::size_t size = 0;

    ~AltStack() {
        if (base == nullptr) {
            return;
        }
        // Disabled before the unmapping, so that the kernel never has a signal stack on record
        // whose memory is gone.
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        munmap(base, size);
    }
};

thread_local AltStack t_alt_stack;

constexpr std::size_t AltStackSize = 128 * 1024;

// The table follows the order of ContextReg: Rip is enumerator 16 and picks entry 16, REG_RIP. A
// change to the enum needs the same change here; Count has no entry.
constexpr int RegIndex(ContextReg reg) {
    constexpr int map[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI,
                           REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                           REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
    return map[static_cast<u32>(reg)];
}

} // namespace

bool InstallFaultHandler(FaultHandler handler) {
    // Stored before the signals are taken over, so the first fault to arrive already finds its
    // callback. A later call while installed only swaps the callback and keeps g_previous, which
    // would otherwise record OnFaultSignal as its own predecessor.
    g_handler.store(handler, std::memory_order_release);
    if (g_installed) {
        return true;
    }
    struct sigaction action {};
    action.sa_sigaction = OnFaultSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < FaultSignals.size(); ++i) {
        if (sigaction(FaultSignals[i], &action, &g_previous[i]) != 0) {
            // Signal i was refused, so the ones before it get their old actions back and no
            // partial installation remains.
            for (std::size_t j = 0; j < i; ++j) {
                sigaction(FaultSignals[j], &g_previous[j], nullptr);
            }
            return false;
        }
    }
    g_installed = true;
    return true;
}

bool RemoveFaultHandler() {
    if (!g_installed) {
        return true;
    }
    bool ok = true;
    for (std::size_t i = 0; i < FaultSignals.size(); ++i) {
        // A refusal is remembered but does not stop the loop, so the remaining signals are still
        // put back.
        ok &= sigaction(FaultSignals[i], &g_previous[i], nullptr) == 0;
    }
    g_installed = false;
    // Cleared last: a fault during the loop can still reach the callback.
    g_handler.store(nullptr, std::memory_order_release);
    return ok;
}

namespace {

std::size_t HostPageSize() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool InstallAltStack(void* stack) {
    stack_t set{};
    set.ss_sp = stack;
    set.ss_size = AltStackSize;
    return sigaltstack(&set, nullptr) == 0;
}

} // namespace

void* MapAltStack() {
    // One guard page below the stack catches an overflow of the handler itself.
    const std::size_t page = HostPageSize();
    void* base = mmap(nullptr, AltStackSize + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    // The stack grows down from the high end towards this page. With 4096-byte pages the mapping
    // has 135168 bytes and the caller gets base + 4096.
    mprotect(base, page, PROT_NONE);
    return static_cast<u8*>(base) + page;
}

void UnmapAltStack(void* stack) {
    if (stack != nullptr) {
        const std::size_t page = HostPageSize();
        munmap(static_cast<u8*>(stack) - page, AltStackSize + page);
    }
}

bool UseAltStack(void* stack) {
    return stack != nullptr && InstallAltStack(stack);
}

bool EnsureAltStack() {
    stack_t current{};
    // A smaller stack set up by someone else does not count and is replaced; one from UseAltStack
    // has exactly AltStackSize bytes and is kept.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= AltStackSize) {
        return true;
    }
    void* stack = MapAltStack();
    if (stack == nullptr) {
        return false;
    }
    if (!InstallAltStack(stack)) {
        UnmapAltStack(stack);
        return false;
    }
    // The thread's earlier stack goes only now, when the kernel already uses the new one.
    if (t_alt_stack.base != nullptr) {
        munmap(t_alt_stack.base, t_alt_stack.size);
    }
    const std::size_t page = HostPageSize();
    // Records the whole mapping with its guard page, since ~AltStack unmaps from base.
    t_alt_stack.base = static_cast<u8*>(stack) - page;
    t_alt_stack.size = AltStackSize + page;
    return true;
}

u64 GetContextReg(const void* context, ContextReg reg) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    return static_cast<u64>(uc->uc_mcontext.gregs[RegIndex(reg)]);
}

void SetContextReg(void* context, ContextReg reg, u64 value) {
    auto* uc = static_cast<ucontext_t*>(context);
    uc->uc_mcontext.gregs[RegIndex(reg)] = static_cast<greg_t>(value);
}

bool IsWriteFault(const void* context) {
    // Bit 1 of the page-fault error code the processor pushed: the access was a write.
    const auto* uc = static_cast<const ucontext_t*>(context);
    return (uc->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
}

void CurrentThreadName(char* out, u64 size) {
    if (size == 0) {
        return;
    }
    // glibc refuses a buffer of fewer than 16 bytes, which also gives the empty text.
    if (pthread_getname_np(pthread_self(), out, size) != 0) {
        out[0] = '\0';
    }
}

bool WaitForProcessExit(s32 pid, void (*on_wait_start)(s32 pid)) {
    // To kill, zero and negative ids mean process groups, not one process.
    if (pid <= 0) {
        return false;
    }
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        // A process that has already ended (not yet reaped by its parent) needs no wait.
        pollfd waiter{.fd = static_cast<int>(fd), .events = POLLIN, .revents = 0};
        // The descriptor becomes readable when the process ends, so 0 means it still runs. Only
        // then is on_wait_start called, once, before the wait without a time limit.
        if (poll(&waiter, 1, 0) == 0) {
            on_wait_start(pid);
            while (poll(&waiter, 1, -1) < 0 && errno == EINTR) {
            }
        }
        close(static_cast<int>(fd));
        return true;
    }
    if (errno != ENOSYS) {
        return false;
    }
    // Hosts without process descriptors: poll for the process every 100 ms.
    if (kill(pid, 0) != 0) {
        return false;
    }
    on_wait_start(pid);
    while (kill(pid, 0) == 0) {
        usleep(100 * 1000);
    }
    return true;
}

} // namespace Common::Host
