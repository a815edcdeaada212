#pragma once

#include "common/types.h"
#include <array>
#include <atomic>

namespace Core::Loader {
class SymbolsResolver;
}
namespace Common::Host {
struct InterruptFrame;
}

// Guest signals: the process-wide action and exception-handler tables, per-thread masks and
// pending counts, and delivery. A send raises the target's pending count and asks the target
// to deliver; the target runs the action on its own thread, either at once (guest code is
// interrupted through the thread interrupt and resumes with the registers the handler left in
// the context) or, from host code, when it next waits alertably (sigsuspend, sigwait, the
// kernel's interruptible waits). Guest handlers never run inside the host signal handler.
namespace Libraries::Kernel {

struct Pthread;

inline constexpr s32 MaxSignal = 128;

/// 128 signals, signal s at bit (s - 1) % 32 of word (s - 1) / 32.
struct SigSet {
    std::array<u32, 4> bits{};
    bool Has(s32 sig) const {
        return (bits[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
    }
    void Add(s32 sig) {
        bits[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
    }
    void Remove(s32 sig) {
        bits[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32));
    }
};
static_assert(sizeof(SigSet) == 16);

struct OrbisSigaction {
    u64 handler; ///< 0 default, 1 ignore, else a guest function
    s32 flags;
    SigSet mask;
    u32 reserved;
};
static_assert(sizeof(OrbisSigaction) == 32);

struct OrbisStack {
    u64 addr;
    u64 size;
    s32 flags;
    u32 reserved;
};
static_assert(sizeof(OrbisStack) == 24);

inline constexpr s32 OrbisSaOnStack = 0x1;
inline constexpr s32 OrbisSaRestart = 0x2;
inline constexpr s32 OrbisSaResetHand = 0x4;
inline constexpr s32 OrbisSaNoDefer = 0x10;
inline constexpr s32 OrbisSaSigInfo = 0x40;
inline constexpr s32 OrbisSsOnStack = 0x1;
inline constexpr s32 OrbisSsDisable = 0x4;
inline constexpr s32 OrbisSigHup = 1;
inline constexpr s32 OrbisSigIll = 4;
inline constexpr s32 OrbisSigFpe = 8;
inline constexpr s32 OrbisSigKill = 9;
inline constexpr s32 OrbisSigBus = 10;
inline constexpr s32 OrbisSigSegv = 11;
inline constexpr s32 OrbisSigUrg = 16;
inline constexpr s32 OrbisSigStop = 17;
inline constexpr s32 OrbisSigCont = 19;
inline constexpr s32 OrbisSigChld = 20;
inline constexpr s32 OrbisSigIo = 23;
inline constexpr s32 OrbisSigWinch = 28;
inline constexpr s32 OrbisSigInfo = 29;
inline constexpr s32 OrbisSigUsr1 = 30;
inline constexpr s32 OrbisSigUsr2 = 31;
inline constexpr s32 OrbisSigThr = 32;
/// Signal-information code of a signal sent to one thread (as pthread_kill sends it).
inline constexpr s32 OrbisSiLwp = 0x10007;

/// A signal set its owner changes while other threads read it: each word is atomic, so a reader
/// sees every word either before or after a change (a whole set is not read at one instant).
struct AtomicSigSet {
    std::array<std::atomic<u32>, 4> bits{};
    bool Has(s32 sig) const {
        return (bits[(sig - 1) / 32].load(std::memory_order_relaxed) >> ((sig - 1) % 32)) & 1;
    }
    SigSet Load() const {
        SigSet set;
        for (size_t i = 0; i < 4; ++i) {
            set.bits[i] = bits[i].load(std::memory_order_relaxed);
        }
        return set;
    }
    void Store(const SigSet& set) {
        for (size_t i = 0; i < 4; ++i) {
            bits[i].store(set.bits[i], std::memory_order_relaxed);
        }
    }
};

/// Signal state of one guest thread (a field of its record). The mask, the wait set and the
/// flags are changed by the thread itself; pending counts by anyone, atomically. The mask and
/// the wait set are also read by senders (pthread_kill, the delivery retry) and by the fault
/// handler on the thread itself, hence atomic words.
struct ThreadSignals {
    AtomicSigSet mask;
    std::array<std::atomic<u32>, MaxSignal> pending{};
    std::atomic<bool> in_sigwait{false};
    AtomicSigSet wait_set;
    std::atomic<bool> in_sigsuspend{false};
    std::atomic<bool> interrupted{false};
    OrbisStack altstack{};
    /// Set by a sender, cleared by the thread when it ran its deliveries.
    std::atomic<u32> delivery_requested{0};
    /// The service thread is re-sending the request.
    std::atomic<bool> retry_armed{false};
};

/// The 80-byte signal information passed to three-argument handlers.
struct OrbisSiginfo {
    s32 signo;
    s32 reserved0;
    s32 code;
    s32 reserved1;
    u64 reserved2;
    u64 addr;
    u8 rest[48];
};
static_assert(sizeof(OrbisSiginfo) == 80);

inline constexpr size_t SignalContextSize = 0x500;

/// Asks the thread to deliver its first deliverable pending signal (none: nothing is sent).
void ScheduleSignalDelivery(Pthread* thread);
/// Runs the calling thread's deliverable pending signals; frame is the interrupted guest state
/// (null from host code). One call delivers every signal that is deliverable.
void DeliverPendingSignals(Common::Host::InterruptFrame* frame);
/// Runs the action of sig on the calling thread; false when the signal is not handled (the
/// default action of a signal that stops the program, or blocked).
bool DispatchSignal(Pthread* thread, s32 sig, OrbisSiginfo* info, u8* context,
                    Common::Host::InterruptFrame* frame);
/// The thread-interrupt routine of guest threads: deliveries, then a due cancellation.
void GuestInterruptRoutine(Common::Host::InterruptFrame& frame);
/// Makes the calling guest thread's interruptible host waits run its deliveries.
void InstallSignalWaitHook();
/// True when the calling thread has a delivery or cancellation to run (inside the host signal
/// handler; async-signal-safe).
bool SignalDeliveryRequested(const Pthread* thread);

s32 posix_sigaction(s32 sig, const OrbisSigaction* act, OrbisSigaction* oact);
u64 posix_signal(s32 sig, u64 handler);
s32 posix_sigemptyset(SigSet* set);
s32 posix_sigfillset(SigSet* set);
s32 posix_sigaddset(SigSet* set, s32 sig);
s32 posix_sigdelset(SigSet* set, s32 sig);
s32 posix_sigismember(const SigSet* set, s32 sig);
s32 posix_sigprocmask(s32 how, const SigSet* set, SigSet* oset);
s32 posix_pthread_kill(Pthread* thread, s32 sig);
s32 posix_raise(s32 sig);
s32 posix_sigaltstack(const OrbisStack* ss, OrbisStack* oss);
s32 posix_sigsuspend(const SigSet* mask);
s32 posix_sigwait(const SigSet* set, s32* sig);
s32 posix_sigpending(SigSet* set);
s32 sceKernelInstallExceptionHandler(s32 sig, u64 handler);
s32 sceKernelRemoveExceptionHandler(s32 sig);
s32 sceKernelRaiseException(Pthread* thread, s32 sig);
s32 sceKernelDebugRaiseException(u32 error, u64 options);
s32 sceKernelDebugRaiseExceptionOnReleaseMode(u32 error, u64 options);

/// The action record of a signal (tests).
OrbisSigaction GetSignalAction(s32 sig);

void RegisterSignalFunctions(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
