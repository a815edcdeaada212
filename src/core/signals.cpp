// The process's one fault dispatcher. Faults arrive as POSIX signals on the faulting thread,
// on its alternate stack (so nothing is written below a guest stack pointer). Access
// violations go to the registered handlers in priority order (the page manager learns of
// writes to protected guest pages this way); illegal instructions go to theirs (the code
// patcher answers the system calls it replaced). A fault nobody takes is offered to the guest,
// then reported (call stack and "crash.dmp" text report written from the handler; the log line
// and the crash hook on the reporting thread) and handed to the default action. Handlers never
// log, allocate or lock: what they want logged goes through Defer.

#include "common/host/signals.h"
#include "common/assert.h"
#include "common/host/backtrace.h"
#include "common/host/futex.h"
#include "common/host/safe_read.h"
#include "common/host/thread.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "common/thread.h"
#include "core/module_ranges.h"
#include "core/signals.h"
#include <algorithm>
#include <chrono>
#include <climits>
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
    case FaultKind::Arithmetic:
        return "arithmetic fault";
    }
    return "fault";
}

/// A line built on the stack without the heap and without fmt: fault reports run inside the
/// signal handler, where the heap, the log and any lock may be what broke.
class RawLine {
public:
    RawLine& Text(const char* text) {
        while (*text != '\0' && size < sizeof(buffer)) {
            buffer[size++] = *text++;
        }
        return *this;
    }
    /// value in hexadecimal with a "0x" prefix, or zero-padded to width digits without it.
    RawLine& Hex(u64 value, u32 width = 0) {
        char digits[16];
        u32 count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        if (width == 0) {
            Text("0x");
        }
        for (u32 i = count; i < width; ++i) {
            Text("0");
        }
        while (count > 0 && size < sizeof(buffer)) {
            buffer[size++] = digits[--count];
        }
        return *this;
    }
    RawLine& Dec(s64 value) {
        char digits[20];
        u32 count = 0;
        u64 magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            Text("-");
        }
        while (count > 0 && size < sizeof(buffer)) {
            buffer[size++] = digits[--count];
        }
        return *this;
    }
    void WriteTo(int fd) const { Common::Host::WriteToFd(fd, buffer, size); }

private:
    char buffer[256];
    std::size_t size = 0;
};

void WriteReport(int fd, const FaultInfo& fault) {
    const u64 rip = Common::Host::GetContextReg(fault.context, ContextReg::Rip);
    RawLine{}
        .Text("Unhandled ")
        .Text(KindName(fault.kind))
        .Text(" (signal ")
        .Dec(fault.signal)
        .Text(", code ")
        .Dec(fault.code)
        .Text(") at ")
        .Hex(rip)
        .Text(", address ")
        .Hex(reinterpret_cast<u64>(fault.address))
        .Text("\n")
        .WriteTo(fd);
    const u64 eboot = MemoryPatcher::g_eboot_address;
    const u64 eboot_size = MemoryPatcher::g_eboot_size;
    char module[ModuleRangeNameSize];
    u64 offset = 0;
    if (eboot != 0 && rip >= eboot && rip - eboot < eboot_size) {
        RawLine{}
            .Text("In the game's executable at offset ")
            .Hex(rip - eboot)
            .Text("\n")
            .WriteTo(fd);
    } else if (FindModuleRange(rip, module, offset)) {
        RawLine{}
            .Text("In the game's module ")
            .Text(module)
            .Text(" at offset ")
            .Hex(offset)
            .Text("\n")
            .WriteTo(fd);
    }
    static constexpr const char* Names[] = {
        "   rax", "   rbx", "   rcx", "   rdx", "   rsi", "   rdi", "   rbp", "   rsp", "    r8",
        "    r9", "   r10", "   r11", "   r12", "   r13", "   r14", "   r15", "   rip", "rflags"};
    for (u32 i = 0; i < static_cast<u32>(ContextReg::Count); i += 4) {
        RawLine line;
        for (u32 j = i; j < std::min(i + 4, static_cast<u32>(ContextReg::Count)); ++j) {
            line.Text(Names[j])
                .Text(" ")
                .Hex(Common::Host::GetContextReg(fault.context, static_cast<ContextReg>(j)), 16)
                .Text(j % 4 == 3 ? "\n" : "  ");
        }
        line.WriteTo(fd);
    }
    static constexpr char CallStack[] = "\nCall stack:\n";
    Common::Host::WriteToFd(fd, CallStack, sizeof(CallStack) - 1);
    Common::Host::WriteBacktrace(fd);
}

/// How long a faulting thread waits for the reporting thread to log the fault and run the
/// crash hook before it ends the process anyway (the log or the heap may be stuck).
constexpr s64 CrashReportWaitNs = 5'000'000'000;

/// Work fault handlers leave for the reporting thread: a bounded queue that handlers fill
/// without locks or allocation (several may post at once, one thread takes). Every field
/// starts at zero, so the queue is ready before any constructor runs.
class DeferredQueue {
public:
    struct Item {
        DeferredWork work;
        u64 a, b, c;
    };

    /// Async-signal-safe; false when the queue is full.
    bool Post(const Item& item) {
        u64 pos = enqueue.load(std::memory_order_relaxed);
        Cell* cell;
        while (true) {
            cell = &cells[pos % Size];
            const s64 diff = static_cast<s64>(Sequence(*cell, pos % Size) - pos);
            if (diff == 0) {
                if (enqueue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    break;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = enqueue.load(std::memory_order_relaxed);
            }
        }
        cell->item = item;
        SetSequence(*cell, pos % Size, pos + 1);
        posted.fetch_add(1, std::memory_order_release);
        Common::Host::FutexWake(posted, 1);
        return true;
    }

    /// The reporting thread only.
    bool Take(Item& out) {
        Cell& cell = cells[dequeue % Size];
        if (Sequence(cell, dequeue % Size) != dequeue + 1) {
            return false;
        }
        out = cell.item;
        SetSequence(cell, dequeue % Size, dequeue + Size);
        ++dequeue;
        return true;
    }

    /// Positions handed out so far (a post under way included).
    [[nodiscard]] u64 Posted() const { return enqueue.load(std::memory_order_acquire); }

    std::atomic<u32> posted{0};
    /// Items the reporting thread has run (the low bits of their count), woken at each.
    std::atomic<u32> ran{0};

private:
    static constexpr u64 Size = 64;
    // A cell's sequence number, stored as its distance from the cell's index (0 at start:
    // cell i is free for position i).
    struct Cell {
        std::atomic<u64> sequence{0};
        Item item{};
    };
    static u64 Sequence(const Cell& cell, u64 index) {
        return cell.sequence.load(std::memory_order_acquire) + index;
    }
    static void SetSequence(Cell& cell, u64 index, u64 value) {
        cell.sequence.store(value - index, std::memory_order_release);
    }

    Cell cells[Size]{};
    std::atomic<u64> enqueue{0};
    u64 dequeue = 0;
};

constinit DeferredQueue g_deferred;
std::atomic<u32> g_crash_reported{0};
// Written on the reporting thread before the crash hook runs, read by the hook.
SignalDispatch::CrashInfo g_last_crash;
std::atomic<bool> g_reporter_stop{false};
// Set on the reporting thread: the item it runs is its own, never waited for.
thread_local bool t_reporting_thread = false;

void ReportCrash(u64 kind, u64 rip, u64 address) {
    const char* name = KindName(static_cast<FaultKind>(kind));
    LOG_CRITICAL(Core, "Unhandled {} at {:#x}, address {:#x}", name, rip, address);
    char module[ModuleRangeNameSize];
    u64 offset = 0;
    if (FindModuleRange(rip, module, offset)) {
        LOG_CRITICAL(Core, "The fault lies in {}+{:#x}", module, offset);
    }
    ReportExit(fmt::format("an unhandled {}", name));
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
// The checked guest copies' fix-up. Last of the access-violation handlers, so a fault in a
// copy on a page the renderer watches lifts the watch and retries first.
bool FixUpGuardedCopy(void* context, void*) {
    return Common::Host::FixUpGuardedCopy(context);
}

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
    reporter = std::thread([] {
        Common::SetCurrentThreadName("VantorEmberlin:FaultReport");
        t_reporting_thread = true;
        while (true) {
            const u32 seen = g_deferred.posted.load(std::memory_order_acquire);
            DeferredQueue::Item item;
            while (g_deferred.Take(item)) {
                item.work(item.a, item.b, item.c);
                g_deferred.ran.fetch_add(1, std::memory_order_release);
                Common::Host::FutexWake(g_deferred.ran, INT32_MAX);
            }
            if (g_reporter_stop.load(std::memory_order_acquire)) {
                return;
            }
            Common::Host::FutexWait(g_deferred.posted, seen);
        }
    });
    installed = Common::Host::InstallFaultHandler(&SignalDispatch::OnFault);
    ASSERT_MSG(installed, "Failed to register exception handler.");
    // From here on a fault in a checked guest copy ends as a short count, not a crash.
    Register(access_handlers, &FixUpGuardedCopy, GuardedCopyPriority);
    Common::Host::SetGuardedCopyReady(installed);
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
    g_reporter_stop.store(true, std::memory_order_release);
    g_deferred.posted.fetch_add(1, std::memory_order_release);
    Common::Host::FutexWake(g_deferred.posted, 1);
    reporter.join();
    g_dispatch.store(nullptr, std::memory_order_release);
    std::signal(SIGABRT, SIG_DFL);
    Common::Host::SetGuardedCopyReady(false);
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

SignalDispatch::CrashInfo SignalDispatch::LastCrash() {
    return g_last_crash;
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
    Common::Host::SetGuardedCopyReady(false);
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
    // Only plain writes happen in the handler; the log line and the crash hook run on the
    // reporting thread while this one waits a bounded time, so a fault inside the heap or the
    // logger still ends the process.
    static std::atomic_flag reported;
    if (!reported.test_and_set()) {
        self.WriteCrashReport(fault);
        const bool posted = g_deferred.Post({
            .work =
                [](u64 kind, u64 rip, u64 address) {
                    g_last_crash = {KindName(static_cast<FaultKind>(kind)), rip, address};
                    ReportCrash(kind, rip, address);
                    if (SignalDispatch* dispatch = g_dispatch.load(std::memory_order_acquire)) {
                        if (const auto hook =
                                dispatch->crash_hook.load(std::memory_order_acquire)) {
                            hook();
                        }
                    }
                    g_crash_reported.store(1, std::memory_order_release);
                    Common::Host::FutexWake(g_crash_reported, INT32_MAX);
                },
            .a = static_cast<u64>(fault.kind),
            .b = Common::Host::GetContextReg(fault.context, ContextReg::Rip),
            .c = reinterpret_cast<u64>(fault.address),
        });
        if (!posted) {
            return false;
        }
    }
    // Every faulting thread waits for the report, so none ends the process before it is out.
    const auto start = std::chrono::steady_clock::now();
    while (g_crash_reported.load(std::memory_order_acquire) == 0) {
        const s64 left = CrashReportWaitNs - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count();
        if (Common::Host::FutexWaitFor(g_crash_reported, 0, left) ==
            Common::Host::FutexResult::TimedOut) {
            break;
        }
    }
    return false;
}

bool SignalDispatch::Defer(DeferredWork work, u64 a, u64 b, u64 c) {
    return g_deferred.Post({.work = work, .a = a, .b = b, .c = c});
}

bool SignalDispatch::WaitDeferredRun(s64 limit_ns) {
    // Items run in the order of their positions: the count of those run reaches the count
    // handed out now once every earlier item has run.
    const u32 target = static_cast<u32>(g_deferred.Posted());
    if (t_reporting_thread) {
        // Inside an item (the crash hook's shutdown): the earlier ones have run, the running
        // one counts as run, and a later one cannot run before this returns.
        const u32 ran = g_deferred.ran.load(std::memory_order_acquire);
        return static_cast<s32>(ran + 1 - target) >= 0;
    }
    const s64 deadline = Common::Host::MonotonicNs() + limit_ns;
    while (true) {
        const u32 ran = g_deferred.ran.load(std::memory_order_acquire);
        if (static_cast<s32>(ran - target) >= 0) {
            return true;
        }
        const s64 left = deadline - Common::Host::MonotonicNs();
        if (left <= 0) {
            return false;
        }
        Common::Host::FutexWaitFor(g_deferred.ran, ran, left);
    }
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
