#include "common/host/kernel_interrupt.h"
#include "common/host/vector_state.h"
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <ucontext.h>

extern "C" {
/// Bytes the trampoline's xsave needs (the standard form for the features XCR0 enables), or 0
/// when the processor or the host lacks xsave (the trampoline then keeps the legacy state with
/// fxsave). Set before the handler is installed.
u64 vantor_interrupt_xsave_size = 0;
void VantorInterruptTrampoline();
void VantorInterruptTrampolineEnd();
u64* VantorInterruptDispatch(u64* resume_slot);
}

namespace Common::Host {

namespace {

std::atomic<InterruptDecider> g_decider{nullptr};
std::atomic<void (*)()> g_routine{nullptr};
std::atomic<InterruptFrameRoutine> g_frame_routine{nullptr};

/// Saved general registers below the resume slot, then the slot itself.
constexpr size_t SavedRegisters = 16;
/// From the start of the saved block to the interrupted stack pointer: the registers, the
/// resume slot and the 128-byte red zone the trampoline stepped over.
constexpr u64 FrameToStack = (SavedRegisters + 1) * 8 + 128;

/// Where the interrupted thread resumes, from the handler to the trampoline. The signal frame
/// may lie on the interrupted stack just below its red zone, so the handler writes nothing
/// there: the kernel restores the interrupted state from that frame.
thread_local u64 t_resume_rip = 0;

int InterruptSignal() {
    return SIGRTMIN + 3;
}

void Handler(int, siginfo_t*, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    auto& regs = context->uc_mcontext.gregs;
    const u64 rip = static_cast<u64>(regs[REG_RIP]);
    const u64 trampoline = reinterpret_cast<u64>(&VantorInterruptTrampoline);
    const u64 trampoline_end = reinterpret_cast<u64>(&VantorInterruptTrampolineEnd);
    if (rip >= trampoline && rip < trampoline_end) {
        return; // already on its way to the routine
    }
    if (t_host_call_depth != 0) {
        return; // host frames below the interrupted guest code: wait for them to return
    }
    const InterruptDecider decider = g_decider.load(std::memory_order_acquire);
    if (!decider ||
        (!g_routine.load(std::memory_order_acquire) &&
         !g_frame_routine.load(std::memory_order_acquire)) ||
        !decider(rip)) {
        return;
    }
    t_resume_rip = rip;
    regs[REG_RIP] = static_cast<greg_t>(trampoline);
}

} // namespace

namespace {

bool InstallHandler() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        vantor_interrupt_xsave_size = XsaveAreaSize();
        struct sigaction action {};
        action.sa_sigaction = &Handler;
        // On the alternate stack where the thread has one: the frame then stays off a guest
        // stack that may be nearly full.
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        installed = sigaction(InterruptSignal(), &action, nullptr) == 0;
    });
    return installed;
}

} // namespace

bool InstallThreadInterrupt(InterruptDecider decider, void (*routine)()) {
    g_decider.store(decider, std::memory_order_release);
    g_frame_routine.store(nullptr, std::memory_order_release);
    g_routine.store(routine, std::memory_order_release);
    return InstallHandler();
}

bool InstallThreadInterrupt(InterruptDecider decider, InterruptFrameRoutine routine) {
    g_decider.store(decider, std::memory_order_release);
    g_routine.store(nullptr, std::memory_order_release);
    g_frame_routine.store(routine, std::memory_order_release);
    return InstallHandler();
}

bool RedirectToInterruptRoutine(void* raw) {
    if (!g_frame_routine.load(std::memory_order_acquire)) {
        return false;
    }
    auto& regs = static_cast<ucontext_t*>(raw)->uc_mcontext.gregs;
    t_resume_rip = static_cast<u64>(regs[REG_RIP]);
    regs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<u64>(&VantorInterruptTrampoline));
    return true;
}

int SendThreadInterrupt(u64 host_thread) {
    return pthread_kill(static_cast<pthread_t>(host_thread), InterruptSignal());
}

} // namespace Common::Host

/// Called by the trampoline with the whole state saved: puts the resume address into the
/// trampoline's return slot and runs the owner's routine. Returns where the trampoline pops the
/// saved registers from.
extern "C" u64* VantorInterruptDispatch(u64* resume_slot) {
    using namespace Common::Host;
    *resume_slot = t_resume_rip;
    u64* saved = resume_slot - SavedRegisters;
    if (const InterruptFrameRoutine routine = g_frame_routine.load(std::memory_order_acquire)) {
        InterruptFrame frame{};
        std::memcpy(&frame, saved, (SavedRegisters + 1) * 8);
        const u64 old_rsp = reinterpret_cast<u64>(saved) + FrameToStack;
        frame.rsp = old_rsp;
        routine(frame);
        u64* target = saved;
        if (frame.rsp != old_rsp) {
            // The block moves below the new stack pointer's red zone. It may not land on the
            // frames of this call, which lie below the old block.
            const u64 moved = (frame.rsp - FrameToStack);
            const u64 here = reinterpret_cast<u64>(__builtin_frame_address(0));
            if (moved >= reinterpret_cast<u64>(saved) || moved + FrameToStack + 65536 < here) {
                target = reinterpret_cast<u64*>(moved);
            } else {
                frame.rsp = old_rsp; // refused: the thread resumes on its own stack
            }
        }
        std::memmove(target, &frame, (SavedRegisters + 1) * 8);
        return target;
    }
    if (void (*routine)() = g_routine.load(std::memory_order_acquire)) {
        routine();
    }
    return saved;
}
