// The process's one fault dispatcher. Faults arrive as POSIX signals on the faulting thread,
// on its alternate stack (so nothing is written below a guest stack pointer). Access
// violations go to the registered handlers in priority order (the page manager learns of
// writes to protected guest pages this way); illegal instructions go to theirs (the code
// patcher answers the system calls it replaced). A fault nobody takes is offered to the guest,
// then reported (log, call stack, "crash.dmp" text report) and handed to the default action.

#include "common/host/signals.h"
#include "common/assert.h"
#include "common/host/backtrace.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "core/signals.h"
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fmt/format.h>

namespace Core {

namespace {

using Common::Host::ContextReg;
using Common::Host::FaultInfo;
using Common::Host::FaultKind;

const char* KindName(FaultKind kind) {
    switch (kind) {
    case FaultKind::AccessViolation:
        return "access violation";
    case FaultKind::IllegalInstruction:
        return "illegal instruction";
    case FaultKind::Breakpoint:
        return "breakpoint";
    case FaultKind::BadSystemCall:
        return "bad system call";
    }
    return "fault";
}

// Writes without the heap: fault reports run where the heap may be broken.
void WriteAll(int fd, const char* data, std::size_t size) {
    Common::Host::WriteToFd(fd, data, size);
}

template <typename... Args>
void WriteFormatted(int fd, fmt::format_string<Args...> format, Args&&... args) {
    char buffer[512];
    const auto result =
        fmt::format_to_n(buffer, sizeof(buffer), format, std::forward<Args>(args)...);
    WriteAll(fd, buffer, std::min(result.size, sizeof(buffer)));
}

void WriteReport(int fd, const FaultInfo& fault) {
    const u64 rip = Common::Host::GetContextReg(fault.context, ContextReg::Rip);
    WriteFormatted(fd, "Unhandled {} (signal {}, code {}) at {:#x}, address {}\n",
                   KindName(fault.kind), fault.signal, fault.code, rip, fault.address);
    const u64 eboot = MemoryPatcher::g_eboot_address;
    const u64 eboot_size = MemoryPatcher::g_eboot_size;
    if (eboot != 0 && rip >= eboot && rip - eboot < eboot_size) {
        WriteFormatted(fd, "In the game's executable at offset {:#x}\n", rip - eboot);
    }
    static constexpr const char* Names[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi",
                                            "rbp", "rsp", "r8",  "r9",  "r10", "r11",
                                            "r12", "r13", "r14", "r15", "rip", "rflags"};
    for (u32 i = 0; i < static_cast<u32>(ContextReg::Count); ++i) {
        WriteFormatted(fd, "{:>6} {:016x}{}", Names[i],
                       Common::Host::GetContextReg(fault.context, static_cast<ContextReg>(i)),
                       i % 4 == 3 ? "\n" : "  ");
    }
    WriteAll(fd, "\nCall stack:\n", 13);
    Common::Host::WriteBacktrace(fd);
}

std::atomic<SignalDispatch*> g_dispatch{nullptr};

void OnTerminate() {
    ReportExit("std::terminate was called");
    // Reported already: the abort that follows goes straight to the default action.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// abort() from anywhere else (a failed check in a library, a corrupt heap). The heap and the
// log may be what broke, so the line goes out with a plain write; when the handler returns,
// abort ends the process with the default action.
void OnAbortSignal(int) {
    static constexpr char Line[] = "The process ends: the abort signal\n";
    Common::Host::WriteToFd(Common::Host::StderrFd, Line, sizeof(Line) - 1);
}

} // namespace

SignalDispatch& SignalDispatch::Instance() {
    static SignalDispatch instance;
    return instance;
}

SignalDispatch::SignalDispatch() {
    Common::Host::PrepareBacktrace();
    EnsureAltStack();
    installed = Common::Host::InstallFaultHandler(&SignalDispatch::OnFault);
    ASSERT_MSG(installed, "Failed to register exception handler.");
    // A pure virtual call ends in std::terminate; the C run-time's reports of invalid
    // arguments come to InvalidParameter from the functions that check them.
    std::set_terminate(OnTerminate);
    std::signal(SIGABRT, OnAbortSignal);
    g_dispatch.store(this, std::memory_order_release);
    Common::SetFatalStopHooks(&SignalDispatch::FatalStopHook, nullptr);
}

void SignalDispatch::FatalStopHook() {
    if (SignalDispatch* dispatch = g_dispatch.load(std::memory_order_acquire)) {
        dispatch->RemoveHandlers();
    }
}

SignalDispatch::~SignalDispatch() {
    g_dispatch.store(nullptr, std::memory_order_release);
    std::signal(SIGABRT, SIG_DFL);
    if (installed) {
        Common::Host::RemoveFaultHandler();
    }
}

template <typename Handler>
bool SignalDispatch::Register(Table<Handler>& table, Handler handler, u32 priority) {
    std::scoped_lock lock{register_mutex};
    const auto* current = table.current.load(std::memory_order_acquire);
    auto next = std::make_unique<std::vector<Entry<Handler>>>();
    if (current != nullptr) {
        *next = *current;
    }
    const auto at = std::lower_bound(next->begin(), next->end(), priority,
                                     [](const auto& e, u32 p) { return e.priority < p; });
    if (at != next->end() && at->priority == priority) {
        return false;
    }
    next->insert(at, Entry<Handler>{priority, handler});
    table.current.store(next.get(), std::memory_order_release);
    table.versions.push_back(std::move(next));
    return true;
}

bool SignalDispatch::RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    const bool added = Register(access_handlers, handler, priority);
    if (!added) {
        LOG_WARNING(Core, "Access violation handler priority {} is taken; registration ignored",
                    priority);
    }
    return added;
}

bool SignalDispatch::RegisterIllegalInstructionHandler(IllegalInstructionHandler handler,
                                                       u32 priority) {
    const bool added = Register(illegal_handlers, handler, priority);
    if (!added) {
        LOG_WARNING(Core, "Illegal instruction handler priority {} is taken; registration ignored",
                    priority);
    }
    return added;
}

void SignalDispatch::SetGuestFaultHandler(GuestFaultHandler handler) {
    guest_handler.store(handler, std::memory_order_release);
}

void SignalDispatch::SetCrashHook(void (*hook)()) {
    crash_hook.store(hook, std::memory_order_release);
}

void SignalDispatch::SetCrashReportPath(std::string path) {
    std::scoped_lock lock{register_mutex};
    const std::size_t length = std::min(path.size(), crash_report_path.size() - 1);
    std::memcpy(crash_report_path.data(), path.data(), length);
    crash_report_path[length] = '\0';
}

void SignalDispatch::RemoveHandlers() {
    if (!installed) {
        return;
    }
    if (!Common::Host::RemoveFaultHandler()) {
        LOG_CRITICAL(Core, "Failed to remove exception handler.");
        std::quick_exit(1);
    }
    installed = false;
}

bool SignalDispatch::EnsureAltStack() {
    const bool ok = Common::Host::EnsureAltStack();
    if (!ok) {
        LOG_ERROR(Core, "Could not give thread an alternate signal stack");
    }
    return ok;
}

void SignalDispatch::InvalidParameter() {
    char name[64];
    Common::Host::CurrentThreadName(name, sizeof(name));
    ReportExit(fmt::format("an invalid parameter to a C runtime function (thread {})", name));
    std::quick_exit(3);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    const auto* table = access_handlers.current.load(std::memory_order_acquire);
    if (table == nullptr) {
        return false;
    }
    for (const auto& entry : *table) {
        if (entry.handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

bool SignalDispatch::DispatchIllegalInstruction(void* context) const {
    const auto* table = illegal_handlers.current.load(std::memory_order_acquire);
    if (table == nullptr) {
        return false;
    }
    for (const auto& entry : *table) {
        if (entry.handler(context)) {
            return true;
        }
    }
    return false;
}

bool SignalDispatch::OnFault(const FaultInfo& fault) {
    SignalDispatch& self = Instance();
    switch (fault.kind) {
    case FaultKind::AccessViolation:
        if (self.DispatchAccessViolation(fault.context, fault.address)) {
            return true;
        }
        break;
    case FaultKind::IllegalInstruction:
        if (self.DispatchIllegalInstruction(fault.context)) {
            return true;
        }
        break;
    default:
        break;
    }
    if (const GuestFaultHandler guest = self.guest_handler.load(std::memory_order_acquire);
        guest != nullptr && guest(fault.signal, fault.context, fault.address)) {
        return true;
    }

    // Nobody took it: the process ends here. Report once, even when several threads fault.
    static std::atomic_flag reported;
    if (!reported.test_and_set()) {
        self.WriteCrashReport(fault);
        LOG_CRITICAL(Core, "Unhandled {} at {:#x}, address {}", KindName(fault.kind),
                     Common::Host::GetContextReg(fault.context, ContextReg::Rip), fault.address);
        ReportExit(fmt::format("an unhandled {}", KindName(fault.kind)));
        if (const auto hook = self.crash_hook.load(std::memory_order_acquire)) {
            hook();
        }
    }
    return false;
}

void SignalDispatch::WriteCrashReport(const FaultInfo& fault) const {
    WriteReport(Common::Host::StderrFd, fault);
    if (crash_report_path[0] == '\0') {
        return;
    }
    const s32 fd = Common::Host::CreateReportFile(crash_report_path.data());
    if (fd >= 0) {
        WriteReport(fd, fault);
        Common::Host::CloseFd(fd);
    }
}

void ReportExit(std::string_view reason) {
    LOG_CRITICAL(Core, "The process ends: {}", reason);
}

void WaitForPid(s32 pid) {
    Common::Host::WaitForProcessExit(pid, [](s32 id) {
        const std::string line = fmt::format("Waiting for process {} to exit...\n", id);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}

} // namespace Core
