#pragma once

#include "common/types.h"
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Common::Host {
struct FaultInfo;
}

namespace Core {

/// Called on the faulting thread with the interrupted register context (read and changed
/// through Common::Host::GetContextReg/SetContextReg) and the faulting data address. Returns
/// true when the fault is resolved: the thread then resumes at the faulting instruction with
/// the context as the handler left it.
using AccessViolationHandler = bool (*)(void* context, void* fault_address);
/// Called for an illegal instruction with the interrupted context; true when handled (the
/// handler moves the instruction pointer past the instruction it answered).
using IllegalInstructionHandler = bool (*)(void* context);
/// Last chance for a fault nobody handled: the kernel library turns guest faults into guest
/// signals through it. Returns true when the guest dealt with the fault.
using GuestFaultHandler = bool (*)(s32 host_signal, void* context, void* fault_address);

/// Work a fault handler leaves for later (a log line, a report): runs on the dispatcher's
/// reporting thread with the three values the handler gave.
using DeferredWork = void (*)(u64 a, u64 b, u64 c);

/// The process-wide owner of the host fault handler. Created on first use by Instance(); its
/// constructor installs the handler and the terminate hook, its destructor (at process exit)
/// removes them. Handlers are plain functions kept in priority order; registration is rare and
/// may happen while other threads fault.
class SignalDispatch {
public:
    static SignalDispatch& Instance();

    /// The priority of the checked guest copies' fix-up (Common::Host::FixUpGuardedCopy), which
    /// the dispatcher registers itself: after every other access-violation handler.
    static constexpr u32 GuardedCopyPriority = 0xFFFF'0000;

    SignalDispatch(const SignalDispatch&) = delete;
    SignalDispatch& operator=(const SignalDispatch&) = delete;

    /// Handlers run in ascending priority. A priority that is taken keeps its first handler;
    /// the later registration is ignored and false returned.
    bool RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority);
    bool RegisterIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority);
    void SetGuestFaultHandler(GuestFaultHandler handler);
    /// Runs once when a fault is about to end the process (the start-up flushes the log,
    /// backups and caches through it).
    void SetCrashHook(void (*hook)());

    /// The fault that ended the process, as the crash hook sees it (kind name, instruction
    /// address, faulting address); kind is null before any crash.
    struct CrashInfo {
        const char* kind = nullptr;
        u64 rip = 0;
        u64 address = 0;
    };
    [[nodiscard]] static CrashInfo LastCrash();
    /// Where the crash report is written ("crash.dmp" in the working folder by default).
    void SetCrashReportPath(std::string path);

    /// Removes the host fault handler. When the host refuses, logs "Failed to remove exception
    /// handler." and ends the process at once with code 1.
    void RemoveHandlers();

    /// For Common::SetFatalStopHooks: removes the handlers of the dispatcher when one exists,
    /// and creates nothing. The dispatcher registers it itself when it is created; a caller that
    /// sets the fatal stop's hooks later passes it again.
    static void FatalStopHook();

    /// Every thread that may run guest code calls this once at its start.
    static bool EnsureAltStack();

    /// From inside a fault handler: queues work (logging most of all) for the reporting
    /// thread, without allocating or locking. False when the queue is full (the work is
    /// dropped). Needs the dispatcher (Instance) to exist.
    static bool Defer(DeferredWork work, u64 a, u64 b, u64 c = 0);
    /// Waits, at most limit_ns, until the reporting thread has run the work deferred before the
    /// call (the shutdown, before the log's last flush); false when some is still left. On the
    /// reporting thread itself it does not wait: the item running there counts as run.
    static bool WaitDeferredRun(s64 limit_ns);

    /// Ends the process for an invalid argument to a C run-time function: logs the exit with
    /// the calling thread's name and exits with code 3.
    [[noreturn]] static void InvalidParameter();

    // Dispatch entry points, also called by tests.
    bool DispatchAccessViolation(void* context, void* fault_address) const;
    bool DispatchIllegalInstruction(void* context) const;

private:
    SignalDispatch();
    ~SignalDispatch();

    template <typename Handler>
    struct Entry {
        u32 priority;
        Handler handler;
    };
    // Published tables are never changed; a registration publishes a new copy and keeps the
    // old one alive, so a fault handler never reads freed memory and never takes a lock.
    template <typename Handler>
    struct Table {
        std::atomic<const std::vector<Entry<Handler>>*> current{nullptr};
        std::vector<std::unique_ptr<const std::vector<Entry<Handler>>>> versions;
    };
    template <typename Handler>
    bool Register(Table<Handler>& table, Handler handler, u32 priority);

    std::mutex register_mutex;
    Table<AccessViolationHandler> access_handlers;
    Table<IllegalInstructionHandler> illegal_handlers;
    std::atomic<GuestFaultHandler> guest_handler{nullptr};
    std::atomic<void (*)()> crash_hook{nullptr};
    std::array<char, 1024> crash_report_path{"crash.dmp"};
    bool installed = false;
    /// Runs what handlers defer; started with the dispatcher, stopped at its destruction.
    std::thread reporter;

    static bool OnFault(const Common::Host::FaultInfo& fault);
    void WriteCrashReport(const Common::Host::FaultInfo& fault) const;
};

/// Logs how the process ends.
void ReportExit(std::string_view reason);

/// Waits without a time limit for another process to end, after writing "Waiting for process
/// {pid} to exit..." to the standard error stream; returns at once when it cannot be watched.
void WaitForPid(s32 pid);

} // namespace Core
