#include "common/host/kernel_interrupt.h"
#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <ucontext.h>

namespace Common::Host {

namespace {

constexpr u64 RedZone = 128;

std::atomic<InterruptDecider> g_decider{nullptr};
std::atomic<void (*)()> g_redirect{nullptr};

int InterruptSignal() {
    return SIGRTMIN + 3;
}

void Handler(int, siginfo_t*, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    auto& regs = context->uc_mcontext.gregs;
    const u64 rip = static_cast<u64>(regs[REG_RIP]);
    const InterruptDecider decider = g_decider.load(std::memory_order_acquire);
    void (*redirect)() = g_redirect.load(std::memory_order_acquire);
    if (!decider || !redirect || !decider(rip)) {
        return;
    }
    // As if the interrupted code had called the routine, past its red zone.
    u64 sp = static_cast<u64>(regs[REG_RSP]) - RedZone - 8;
    *reinterpret_cast<u64*>(sp) = rip;
    regs[REG_RSP] = static_cast<greg_t>(sp);
    regs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<u64>(redirect));
}

} // namespace

bool InstallThreadInterrupt(InterruptDecider decider, void (*redirect)()) {
    static std::once_flag once;
    static bool installed = false;
    g_decider.store(decider, std::memory_order_release);
    g_redirect.store(redirect, std::memory_order_release);
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = &Handler;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        installed = sigaction(InterruptSignal(), &action, nullptr) == 0;
    });
    return installed;
}

int SendThreadInterrupt(u64 host_thread) {
    return pthread_kill(static_cast<pthread_t>(host_thread), InterruptSignal());
}

} // namespace Common::Host
