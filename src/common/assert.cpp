/*
 * Turns a failed check into an exception or a process stop. FailAssert, FailAssertV and
 * UnreachableV look at the thread's ThrowOnAssert first: if it is set they throw, otherwise they
 * log and enter Crash. Crash lets one thread run the registered hooks while others wait, and a
 * thread-local flag catches failures raised by the stop's own steps.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include "common/assert.h"
#include "common/host/debugger.h"
#include "common/logging/backend.h"

namespace Common {

thread_local bool ThrowOnAssert = false;

namespace {

AssertFailure MakeFailure(const char* file, u32 line, std::string_view message) {
    AssertFailure failure{file, static_cast<s32>(line)};
    // Keeps at most 511 bytes of the message. The array starts zeroed, so a terminator always
    // remains.
    const std::size_t size = std::min(message.size(), failure.text.size() - 1);
    std::memcpy(failure.text.data(), message.data(), size);
    return failure;
}

std::atomic<FatalStopHook> g_remove_handlers{nullptr};
std::atomic<FatalStopHook> g_shutdown{nullptr};
std::atomic<bool> g_stopping{false};
// Not cleared when a debugger resumes, so a later Crash skips the shutdown hook.
std::atomic<bool> g_shutdown_done{false};
thread_local bool t_in_stop = false;
thread_local bool t_in_flush = false;

/// Writes out what the log holds, unless the failure came from inside that very flush.
void FlushLogOnce() {
    if (t_in_flush) {
        return;
    }
    // If flushing fails a check and comes back through Crash, this flag ends the recursion.
    t_in_flush = true;
    Log::FlushAll();
    t_in_flush = false;
}

/// Breaks into an attached debugger (returning if it resumes), else ends the process.
void BreakOrAbort() {
    if (Host::IsDebuggerAttached()) {
        std::raise(SIGTRAP);
        return;
    }
    // Restores the default action so that abort ends the process without running an installed
    // SIGABRT handler.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

} // namespace

void SetFatalStopHooks(FatalStopHook remove_handlers, FatalStopHook shutdown) {
    if (remove_handlers) {
        g_remove_handlers.store(remove_handlers);
    }
    if (shutdown) {
        g_shutdown.store(shutdown);
    }
}

void ResetFatalStopHooks() {
    g_remove_handlers.store(nullptr);
    g_shutdown.store(nullptr);
}

void Crash() {
    if (t_in_stop) {
        // A check failed inside the stop's own steps: do not run them again.
        FlushLogOnce();
        BreakOrAbort();
        return;
    }
    if (g_stopping.exchange(true)) {
        // Another thread is already stopping the process; its stop ends it. Give it time
        // to finish the shutdown step, then stop regardless.
        for (int i = 0; i < 1000 && g_stopping.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FlushLogOnce();
        BreakOrAbort();
        return;
    }

    t_in_stop = true;
    if (const auto remove_handlers = g_remove_handlers.load()) {
        remove_handlers();
    }
    // The hook is tested before the exchange, so a stop with no hook registered does not use up
    // the single run.
    if (const auto shutdown = g_shutdown.load(); shutdown && !g_shutdown_done.exchange(true)) {
        shutdown();
    }
    FlushLogOnce();
    BreakOrAbort();
    // A debugger resumed the process.
    t_in_stop = false;
    g_stopping.store(false);
}

void UnreachableCode() {
    Crash();
    throw std::runtime_error("Unreachable code");
}

void FailAssert(const char* file, u32 line, const char* function, std::string_view message) {
    if (ThrowOnAssert) {
        throw MakeFailure(file, line, message);
    }
    Log::FmtLogMessage(Log::Class::Debug, Log::Level::Critical, file, line, function, "{}",
                       message);
    Crash();
}

void FailAssertV(const char* file, u32 line, const char* function, fmt::string_view format,
                 fmt::format_args args) {
    if (ThrowOnAssert) {
        // The arguments only refer to the caller's values, so the text is formatted before the
        // throw unwinds them.
        throw MakeFailure(file, line, fmt::vformat(format, args));
    }
    Log::LogMessage(Log::Class::Debug, Log::Level::Critical, file, line, function, format, args);
    Crash();
}

void UnreachableV(const char* file, u32 line, const char* function, fmt::string_view format,
                  fmt::format_args args) {
    if (ThrowOnAssert) {
        throw MakeFailure(file, line, fmt::vformat(format, args));
    }
    Log::LogMessage(Log::Class::Debug, Log::Level::Critical, file, line, function, format, args);
    UnreachableCode();
}

} // namespace Common

void assert_fail_debug_msg(const char* msg) {
    if (Common::Log::IsEnabled(Common::Log::Class::Debug, Common::Log::Level::Critical)) {
        Common::Log::FmtLogMessage(Common::Log::Class::Debug, Common::Log::Level::Critical,
                                   __FILE__, __LINE__, "assert_fail_debug_msg",
                                   "Assertion Failed!\n{}", msg ? msg : "");
    }
    Common::Crash();
}
