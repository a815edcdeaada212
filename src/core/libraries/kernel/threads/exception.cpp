#include "core/libraries/kernel/threads/exception.h"

#include "common/assert.h"
#include "common/host/kernel_interrupt.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_entry.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/service_thread.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/libs.h"
#include "core/signals.h"
#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <ucontext.h>

namespace Libraries::Kernel {

namespace {

/// The action and exception-handler tables; handlers are never called under the mutex.
struct SignalTables {
    std::mutex mutex;
    std::array<OrbisSigaction, MaxSignal> actions{};
    std::array<u64, MaxSignal> exception_handlers{};
};

/// Constant-initialised: the guest-fault handler reads it inside the host signal handler.
constinit SignalTables g_tables{};

SignalTables& Tables() {
    return g_tables;
}

bool ValidSignal(s32 sig) {
    return sig >= 1 && sig <= MaxSignal;
}

bool IsExceptionSignal(s32 sig) {
    return sig == OrbisSigHup || sig == OrbisSigIll || sig == OrbisSigFpe ||
           sig == OrbisSigBus || sig == OrbisSigSegv || sig == OrbisSigUsr1;
}

/// Signals whose default action the kernel does not emulate: delivery reports them unhandled.
/// Those are the ones that end or stop the process, every signal from SIGHUP to SIGUSR2 but the
/// ones the default ignores; the thread signal and the real-time ones are ignored too.
bool DefaultNotHandled(s32 sig) {
    constexpr std::array ignored_by_default{OrbisSigUrg,   OrbisSigCont,  OrbisSigChld,
                                            OrbisSigIo,    OrbisSigWinch, OrbisSigInfo};
    return sig >= OrbisSigHup && sig <= OrbisSigUsr2 &&
           std::find(ignored_by_default.begin(), ignored_by_default.end(), sig) ==
               ignored_by_default.end();
}

s32 Errno(s32 error) {
    SetPosixErrno(error);
    return -1;
}

/// The first signal the thread takes: pending, not blocked, not in its sigwait set.
s32 FirstDeliverable(const ThreadSignals& s) {
    const bool waiting = s.in_sigwait.load();
    for (s32 sig = 1; sig <= MaxSignal; ++sig) {
        if (s.pending[sig - 1].load() == 0 || s.mask.Has(sig) ||
            (waiting && s.wait_set.Has(sig))) {
            continue;
        }
        return sig;
    }
    return 0;
}

bool TakePending(std::atomic<u32>& count) {
    u32 value = count.load();
    while (value != 0) {
        if (count.compare_exchange_weak(value, value - 1)) {
            return true;
        }
    }
    return false;
}

// The 0x500-byte signal context (its machine context starts at 0x40): offsets of the registers
// that delivery fills and writes back.
struct ContextSlot {
    u32 offset;
    u64 Common::Host::InterruptFrame::*reg;
};
constexpr ContextSlot ContextSlots[] = {
    {0x48, &Common::Host::InterruptFrame::rdi}, {0x50, &Common::Host::InterruptFrame::rsi},
    {0x58, &Common::Host::InterruptFrame::rdx}, {0x60, &Common::Host::InterruptFrame::rcx},
    {0x68, &Common::Host::InterruptFrame::r8},  {0x70, &Common::Host::InterruptFrame::r9},
    {0x78, &Common::Host::InterruptFrame::rax}, {0x80, &Common::Host::InterruptFrame::rbx},
    {0x88, &Common::Host::InterruptFrame::rbp}, {0x90, &Common::Host::InterruptFrame::r10},
    {0x98, &Common::Host::InterruptFrame::r11}, {0xA0, &Common::Host::InterruptFrame::r12},
    {0xA8, &Common::Host::InterruptFrame::r13}, {0xB0, &Common::Host::InterruptFrame::r14},
    {0xB8, &Common::Host::InterruptFrame::r15}, {0xE0, &Common::Host::InterruptFrame::rip},
    {0xF8, &Common::Host::InterruptFrame::rsp},
};

void BuildContext(u8* context, const Common::Host::InterruptFrame& frame) {
    for (const auto& slot : ContextSlots) {
        std::memcpy(context + slot.offset, &(frame.*slot.reg), 8);
    }
}

void WriteBackContext(const u8* context, Common::Host::InterruptFrame& frame) {
    for (const auto& slot : ContextSlots) {
        std::memcpy(&(frame.*slot.reg), context + slot.offset, 8);
    }
}

using Handler1 = void (*)(s32);
using Handler3 = void (*)(s32, OrbisSiginfo*, void*);

struct HandlerCall {
    u64 handler;
    s32 sig;
    bool siginfo;
    OrbisSiginfo* info;
    void* context;
};

u64 CallHandler(u64 raw) {
    const auto* call = reinterpret_cast<const HandlerCall*>(raw);
    if (call->siginfo) {
        reinterpret_cast<Handler3>(call->handler)(call->sig, call->info, call->context);
    } else {
        reinterpret_cast<Handler1>(call->handler)(call->sig);
    }
    return 0;
}

/// Set as the action of signals that have an exception handler.
void SceCallbackHandler(s32 sig, OrbisSiginfo*, void* context) {
    u64 handler = 0;
    {
        std::scoped_lock lock{Tables().mutex};
        handler = Tables().exception_handlers[sig - 1];
    }
    if (handler == 0) {
        // Removed while this delivery was under way: the default action, which only logs.
        LOG_DEBUG(Lib_Kernel, "called, sig: {}", sig);
        return;
    }
    reinterpret_cast<void (*)(s32, void*)>(handler)(sig, context);
}

/// Console number of a host fault signal, 0 for none.
s32 ConsoleFaultSignal(s32 host_signal) {
    switch (host_signal) {
    case SIGSEGV:
        return OrbisSigSegv;
    case SIGBUS:
        return OrbisSigBus;
    case SIGILL:
        return OrbisSigIll;
    case SIGFPE:
        return OrbisSigFpe;
    case SIGTRAP:
        return 5;
    default:
        return 0;
    }
}

/// Inside the host fault handler (async-signal-safe): a fault in guest code whose signal has an
/// action becomes a pending signal that the thread delivers through the interrupt routine, as
/// it would one sent to it. Anything else goes on to the crash path.
bool OnGuestFault(s32 host_signal, void* context, void*) {
    Pthread* thread = GetCurrentThread();
    const s32 sig = ConsoleFaultSignal(host_signal);
    if (!thread || sig == 0 || Common::Host::t_host_call_depth != 0) {
        return false;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (!IsGuestCode(static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]))) {
        return false;
    }
    const u64 handler = __atomic_load_n(&g_tables.actions[sig - 1].handler, __ATOMIC_ACQUIRE);
    if (handler <= 1 || thread->signals.mask.Has(sig)) {
        return false;
    }
    thread->signals.pending[sig - 1].fetch_add(1);
    thread->signals.delivery_requested.store(1);
    return Common::Host::RedirectToInterruptRoutine(context);
}

/// Host waits that a delivery interrupted run the thread's deliveries.
void WaitInterrupted() {
    DeliverPendingSignals(nullptr);
}

/// A request that found the target in host code stays pending; the service thread sends it
/// again every millisecond until the target took it (at most a minute), or the thread ended.
/// The chain holds a reference on the target's record from its start to its end, so the record
/// is neither reclaimed nor rebuilt for another thread while a retry can still read it.
constexpr u32 MaxRetries = 60'000;

void ArmRetry(Pthread* thread, std::shared_ptr<boost::asio::steady_timer> timer, u32 tries) {
    timer->expires_after(std::chrono::milliseconds(1));
    timer->async_wait([thread, timer, tries](const boost::system::error_code& ec) {
        thread->lock.lock();
        ThreadSignals& s = thread->signals;
        const bool alive = thread->state != 1;
        if (!ec && alive && s.delivery_requested.load() != 0 && tries < MaxRetries) {
            if (thread->host_thread != 0) {
                Common::Host::SendThreadInterrupt(thread->host_thread);
            }
            thread->lock.unlock();
            return ArmRetry(thread, timer, tries + 1);
        }
        s.retry_armed.store(false);
        // A request that came in meanwhile gets its own chain, with the same reference.
        if (!ec && alive && s.delivery_requested.load() != 0 && !s.retry_armed.exchange(true)) {
            thread->lock.unlock();
            return ArmRetry(thread, timer, tries);
        }
        thread->refcount--;
        ThreadState::Instance().TryCollect(thread); // releases the lock
    });
}

/// Called with the target's record lock held (the sender found it alive).
void StartRetry(Pthread* thread) {
    if (thread->signals.retry_armed.exchange(true)) {
        return;
    }
    thread->refcount++;
    PostToKernelService([thread] {
        ArmRetry(thread, std::make_shared<boost::asio::steady_timer>(GetKernelIoContext()), 0);
    });
}

} // namespace

bool SignalDeliveryRequested(const Pthread* thread) {
    return thread && thread->signals.delivery_requested.load(std::memory_order_relaxed) != 0;
}

void ScheduleSignalDelivery(Pthread* thread) {
    if (!thread || FirstDeliverable(thread->signals) == 0) {
        return;
    }
    thread->signals.delivery_requested.store(1);
    if (thread == GetCurrentThread()) {
        DeliverPendingSignals(nullptr);
        return;
    }
    // A thread in host code takes the request when it next waits alertably; its signal
    // semaphore ends such a wait.
    if (thread->signals.in_sigsuspend.load()) {
        thread->sig_sema.release();
    }
    if (thread->host_thread != 0) {
        const int error = Common::Host::SendThreadInterrupt(thread->host_thread);
        ASSERT_MSG(error == 0, "Failed to queue a signal delivery: {}", error);
        StartRetry(thread);
    }
}

bool DispatchSignal(Pthread* thread, s32 sig, OrbisSiginfo* info, u8* context,
                    Common::Host::InterruptFrame* frame) {
    if (!ValidSignal(sig) || thread->signals.mask.Has(sig)) {
        return false;
    }
    OrbisSigaction action{};
    {
        std::scoped_lock lock{Tables().mutex};
        action = Tables().actions[sig - 1];
        if (action.handler > 1 && (action.flags & OrbisSaResetHand)) {
            Tables().actions[sig - 1] = {};
        }
    }
    if (action.handler == 0) {
        if (DefaultNotHandled(sig)) {
            return false;
        }
        LOG_DEBUG(Lib_Kernel, "called, sig: {}", sig);
        return true;
    }
    if (action.handler == 1) {
        LOG_DEBUG(Lib_Kernel, "called, sig: {}", sig);
        return true;
    }
    ThreadSignals& s = thread->signals;
    const SigSet kept = s.mask.Load();
    SigSet during = kept;
    for (size_t i = 0; i < 4; ++i) {
        during.bits[i] |= action.mask.bits[i];
    }
    if (!(action.flags & OrbisSaNoDefer)) {
        during.Add(sig);
    }
    s.mask.Store(during);
    HandlerCall call{action.handler, sig, (action.flags & OrbisSaSigInfo) != 0, info, context};
    {
        // Host frames below: a nested interrupt does not send the thread away from them.
        Common::Host::HostCallScope host_frames;
        OrbisStack& alt = s.altstack;
        if ((action.flags & OrbisSaOnStack) && (alt.flags & (OrbisSsOnStack | OrbisSsDisable)) == 0 &&
            alt.size != 0) {
            alt.flags |= OrbisSsOnStack;
            u64 saved_rsp = 0;
            void* top = reinterpret_cast<void*>((alt.addr + alt.size) & ~u64{15});
            Core::VantorGuestThreadEnter(reinterpret_cast<u64>(&CallHandler),
                                         reinterpret_cast<u64>(&call), top, &saved_rsp);
            alt.flags &= ~OrbisSsOnStack;
        } else {
            CallHandler(reinterpret_cast<u64>(&call));
        }
    }
    if (context && frame) {
        WriteBackContext(context, *frame);
    }
    s.mask.Store(kept);
    if (s.in_sigsuspend.load()) {
        s.interrupted.store(true);
        thread->sig_sema.release();
    }
    return true;
}

void DeliverPendingSignals(Common::Host::InterruptFrame* frame) {
    Pthread* thread = GetCurrentThread();
    if (!thread) {
        return;
    }
    ThreadSignals& s = thread->signals;
    s.delivery_requested.store(0);
    while (const s32 sig = FirstDeliverable(s)) {
        if (!TakePending(s.pending[sig - 1])) {
            continue;
        }
        OrbisSiginfo info{};
        info.signo = sig;
        info.code = OrbisSiLwp;
        info.addr = frame ? frame->rip : 0;
        alignas(16) u8 context[SignalContextSize + 8]{};
        if (frame) {
            BuildContext(context + 0, *frame);
            // Behind the guest bytes: where the host context lives, for the write-back.
            const u64 address = reinterpret_cast<u64>(frame);
            std::memcpy(context + SignalContextSize, &address, 8);
        }
        if (!DispatchSignal(thread, sig, &info, context, frame)) {
            LOG_ERROR(Lib_Kernel, "Signal {} has no action that handles it", sig);
        }
    }
}

void GuestInterruptRoutine(Common::Host::InterruptFrame& frame) {
    if (SignalDeliveryRequested(GetCurrentThread())) {
        DeliverPendingSignals(&frame);
    }
    CheckAsyncCancel();
}

s32 posix_sigaction(s32 sig, const OrbisSigaction* act, OrbisSigaction* oact) {
    if (!ValidSignal(sig) || sig == OrbisSigKill || sig == OrbisSigStop || sig == OrbisSigThr) {
        return Errno(Common::CONSOLE_EINVAL);
    }
    // The records are copied in before the table's lock and out after it.
    OrbisSigaction next{};
    if (act && !Core::ReadGuestRecord(act, next)) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    OrbisSigaction previous{};
    {
        std::scoped_lock lock{Tables().mutex};
        previous = Tables().actions[sig - 1];
    }
    if (oact && !Core::WriteGuestRecord(oact, previous)) {
        return Errno(Common::CONSOLE_EFAULT); // nothing changed
    }
    if (act) {
        std::scoped_lock lock{Tables().mutex};
        Tables().actions[sig - 1] = next;
    }
    return 0;
}

/// Signals that signal() installs without OrbisSaRestart; the game reads and writes it.
SigSet _sigintr{};

u64 posix_signal(s32 sig, u64 handler) {
    if (!ValidSignal(sig) || sig == OrbisSigKill || sig == OrbisSigStop || sig == OrbisSigThr) {
        Errno(Common::CONSOLE_EINVAL);
        return ~u64{0};
    }
    std::scoped_lock lock{Tables().mutex};
    const u64 previous = Tables().actions[sig - 1].handler;
    Tables().actions[sig - 1] = {handler, _sigintr.Has(sig) ? 0 : OrbisSaRestart, {}, 0};
    return previous;
}

namespace {

/// Writes a signal set for the game: 0, or -1 with EFAULT when it cannot be written.
s32 WriteSet(SigSet* guest, const SigSet& set) {
    return Core::WriteGuestRecord(guest, set) ? 0 : Errno(Common::CONSOLE_EFAULT);
}

} // namespace

s32 posix_sigemptyset(SigSet* set) {
    if (!set) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    return WriteSet(set, SigSet{});
}

s32 posix_sigfillset(SigSet* set) {
    if (!set) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    SigSet full{};
    full.bits.fill(~0u);
    return WriteSet(set, full);
}

namespace {

/// sigaddset and sigdelset: the game's set read, changed and written back.
template <bool Add>
s32 ChangeSet(SigSet* guest, s32 sig) {
    SigSet set{};
    if (!guest || !Core::ReadGuestRecord(guest, set)) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    if (!ValidSignal(sig)) {
        return Errno(Common::CONSOLE_EINVAL);
    }
    if constexpr (Add) {
        set.Add(sig);
    } else {
        set.Remove(sig);
    }
    return WriteSet(guest, set);
}

} // namespace

s32 posix_sigaddset(SigSet* set, s32 sig) {
    return ChangeSet<true>(set, sig);
}

s32 posix_sigdelset(SigSet* set, s32 sig) {
    return ChangeSet<false>(set, sig);
}

s32 posix_sigismember(const SigSet* guest, s32 sig) {
    SigSet set{};
    if (!guest || !Core::ReadGuestRecord(guest, set)) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    if (!ValidSignal(sig)) {
        return Errno(Common::CONSOLE_EINVAL);
    }
    return set.Has(sig) ? 1 : 0;
}

s32 posix_sigprocmask(s32 how, const SigSet* set, SigSet* oset) {
    Pthread* self = GetCurrentThread();
    if (!self) {
        return Common::CONSOLE_EINVAL;
    }
    SigSet mask = self->signals.mask.Load();
    SigSet change{};
    if (set && !Core::ReadGuestRecord(set, change)) {
        return Common::CONSOLE_EFAULT;
    }
    if (oset && !Core::WriteGuestRecord(oset, mask)) {
        return Common::CONSOLE_EFAULT;
    }
    if (!set) {
        return 0;
    }
    switch (how) {
    case 1:
        for (size_t i = 0; i < 4; ++i) {
            mask.bits[i] |= change.bits[i];
        }
        break;
    case 2:
        for (size_t i = 0; i < 4; ++i) {
            mask.bits[i] &= ~change.bits[i];
        }
        break;
    case 3:
        mask = change;
        break;
    default:
        return Common::CONSOLE_EINVAL;
    }
    self->signals.mask.Store(mask);
    // Every signal the new mask lets through is delivered now.
    ScheduleSignalDelivery(self);
    return 0;
}

s32 posix_pthread_kill(Pthread* thread, s32 sig) {
    if (!ValidSignal(sig)) {
        return Common::CONSOLE_EINVAL;
    }
    Pthread* self = GetCurrentThread();
    if (thread != self) {
        // Dead or unknown threads are refused before anything about them is read. The lock
        // is held until the request is out, so the host thread cannot end under the send.
        if (const s32 error = ThreadState::Instance().FindThread(thread, false)) {
            return error == Common::CONSOLE_EINVAL ? error : Common::CONSOLE_ESRCH;
        }
    } else if (!thread) {
        return Common::CONSOLE_ESRCH;
    }
    LOG_INFO(Lib_Kernel, "Raising signal {} on thread '{}'", sig, thread->name);
    thread->signals.pending[sig - 1].fetch_add(1);
    if (thread->signals.in_sigwait.load()) {
        thread->sig_sema.release();
    }
    const bool unblocked = !thread->signals.mask.Has(sig);
    if (thread != self) {
        if (unblocked) {
            ScheduleSignalDelivery(thread);
        }
        thread->lock.unlock();
    } else if (unblocked) {
        ScheduleSignalDelivery(thread); // runs the handler here, without the lock
    }
    return 0;
}

s32 posix_raise(s32 sig) {
    return posix_pthread_kill(GetCurrentThread(), sig);
}

s32 posix_sigaltstack(const OrbisStack* ss, OrbisStack* oss) {
    Pthread* self = GetCurrentThread();
    if (!self) {
        return Errno(Common::CONSOLE_EINVAL);
    }
    OrbisStack& alt = self->signals.altstack;
    OrbisStack next{};
    if (ss && !Core::ReadGuestRecord(ss, next)) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    if (oss && !Core::WriteGuestRecord(oss, alt)) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    if (!ss) {
        return 0;
    }
    if (next.flags & ~(OrbisSsOnStack | OrbisSsDisable)) {
        return Errno(Common::CONSOLE_EINVAL);
    }
    if ((next.flags & OrbisSsOnStack) && !(alt.flags & OrbisSsOnStack)) {
        return Errno(Common::CONSOLE_EINVAL);
    }
    if (!(next.flags & OrbisSsDisable) && next.size < 2048) {
        return Errno(Common::CONSOLE_ENOMEM);
    }
    alt = next;
    if (!(next.flags & OrbisSsDisable)) {
        alt.flags &= ~OrbisSsOnStack;
    }
    return 0;
}

s32 posix_sigsuspend(const SigSet* mask) {
    Pthread* self = GetCurrentThread();
    if (!mask || !self) {
        return Errno(mask ? Common::CONSOLE_EINVAL : Common::CONSOLE_EFAULT);
    }
    SigSet wait_mask{};
    if (!Core::ReadGuestRecord(mask, wait_mask)) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    ThreadSignals& s = self->signals;
    const SigSet kept = s.mask.Load();
    s.interrupted.store(false);
    s.in_sigsuspend.store(true);
    s.mask.Store(wait_mask);
    // Signals the new mask unblocks are delivered as the wait begins.
    DeliverPendingSignals(nullptr);
    while (!s.interrupted.load()) {
        self->sig_sema.acquire();
        DeliverPendingSignals(nullptr);
    }
    s.in_sigsuspend.store(false);
    s.mask.Store(kept);
    return Errno(Common::CONSOLE_EINTR);
}

s32 posix_sigwait(const SigSet* set, s32* sig) {
    Pthread* self = GetCurrentThread();
    if (!set || !sig || !self) {
        return Common::CONSOLE_EINVAL;
    }
    SigSet wanted{};
    if (!Core::ReadGuestRecord(set, wanted)) {
        return Common::CONSOLE_EFAULT;
    }
    ThreadSignals& s = self->signals;
    s.wait_set.Store(wanted);
    s.in_sigwait.store(true);
    for (;;) {
        for (s32 n = 1; n <= MaxSignal; ++n) {
            if (wanted.Has(n) && TakePending(s.pending[n - 1])) {
                s.in_sigwait.store(false);
                s.wait_set.Store({});
                // The signal is taken; a word the game cannot take loses only the number.
                return Core::WriteGuestRecord(sig, n) ? 0 : Common::CONSOLE_EFAULT;
            }
        }
        self->sig_sema.acquire();
        DeliverPendingSignals(nullptr);
    }
}

s32 posix_sigpending(SigSet* set) {
    Pthread* self = GetCurrentThread();
    if (!set) {
        return Errno(Common::CONSOLE_EFAULT);
    }
    SigSet pending{};
    for (s32 n = 1; self && n <= MaxSignal; ++n) {
        if (self->signals.pending[n - 1].load() != 0) {
            pending.Add(n);
        }
    }
    return WriteSet(set, pending);
}

s32 sceKernelInstallExceptionHandler(s32 sig, u64 handler) {
    if (!IsExceptionSignal(sig)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    std::scoped_lock lock{Tables().mutex};
    if (Tables().exception_handlers[sig - 1] != 0) {
        return ErrnoToStatus(Common::CONSOLE_EAGAIN);
    }
    Tables().exception_handlers[sig - 1] = handler;
    LOG_INFO(Lib_Kernel, "Installing signal handler for {}", sig);
    Tables().actions[sig - 1] = {reinterpret_cast<u64>(&SceCallbackHandler),
                                 OrbisSaSigInfo | OrbisSaRestart, {}, 0};
    return ORBIS_OK;
}

s32 sceKernelRemoveExceptionHandler(s32 sig) {
    if (!IsExceptionSignal(sig)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    std::scoped_lock lock{Tables().mutex};
    Tables().exception_handlers[sig - 1] = 0;
    Tables().actions[sig - 1] = {};
    return ORBIS_OK;
}

s32 sceKernelRaiseException(Pthread* thread, s32 sig) {
    if (sig != OrbisSigUsr1) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const s32 error = posix_pthread_kill(thread, sig);
    return error == 0 ? ORBIS_OK : ErrnoToStatus(error);
}

s32 sceKernelDebugRaiseException(u32 error, u64 options) {
    if (options != 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    UNREACHABLE_MSG("error {:#x}", error);
}

s32 sceKernelDebugRaiseExceptionOnReleaseMode(u32 error, u64 options) {
    return sceKernelDebugRaiseException(error, options);
}

OrbisSigaction GetSignalAction(s32 sig) {
    std::scoped_lock lock{Tables().mutex};
    return ValidSignal(sig) ? Tables().actions[sig - 1] : OrbisSigaction{};
}

void InstallSignalWaitHook() {
    SetWaitInterruptHook(&WaitInterrupted);
}

void RegisterSignalFunctions(Core::Loader::SymbolsResolver* sym) {
    Core::SignalDispatch::Instance().SetGuestFaultHandler(&OnGuestFault);
    static const Export Common[] = {
        LIB_NAMED("sigaction", posix_sigaction),
        LIB_NAMED("signal", posix_signal),
        LIB_NAMED("sigemptyset", posix_sigemptyset),
        LIB_NAMED("sigfillset", posix_sigfillset),
        LIB_NAMED("sigaddset", posix_sigaddset),
        LIB_NAMED("sigdelset", posix_sigdelset),
        LIB_NAMED("sigismember", posix_sigismember),
        LIB_NAMED("sigprocmask", posix_sigprocmask),
        LIB_NAMED("pthread_kill", posix_pthread_kill),
        LIB_NAMED("sigaltstack", posix_sigaltstack),
    };
    for (const char* library : {"libkernel", "libkernel_psmkit", "libScePosix"}) {
        RegisterExports(sym, Common, library, "libkernel");
    }
    static const Export Posix[] = {
        LIB_NAMED("pthread_sigmask", posix_sigprocmask),
        LIB_NAMED("sigpending", posix_sigpending),
        LIB_NAMED("raise", posix_raise),
    };
    RegisterExports(sym, Posix, "libkernel", "libkernel");
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    static const Export KernelOnly[] = {
        LIB_NAMED("sigsuspend", posix_sigsuspend),
        LIB_NAMED("sigwait", posix_sigwait),
        LIB_FUNCTION(sceKernelDebugRaiseException),
        LIB_FUNCTION(sceKernelDebugRaiseExceptionOnReleaseMode),
        LIB_OBJECT(_sigintr),
    };
    RegisterExports(sym, KernelOnly, "libkernel", "libkernel");
    static const Export Exceptions[] = {
        LIB_FUNCTION(sceKernelInstallExceptionHandler),
        LIB_FUNCTION(sceKernelRemoveExceptionHandler),
    };
    RegisterExports(sym, Exceptions, "libkernel", "libkernel");
    RegisterExports(sym, Exceptions, "libkernel_unity", "libkernel");
    static const Export Unity[] = {LIB_FUNCTION(sceKernelRaiseException)};
    RegisterExports(sym, Unity, "libkernel_unity", "libkernel");
}

} // namespace Libraries::Kernel
