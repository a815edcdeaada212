#pragma once

#include <array>
#include <cstring>
#include <string_view>
#include <fmt/format.h>
#include "common/logging/log.h"

namespace Common {

/// Thrown instead of stopping the process when the failing thread set ThrowOnAssert.
/// Trivially destructible on purpose, so that catching it adds no cleanup of its own.
struct AssertFailure {
    const char* file;
    s32 line;
    /// The report's text as it would have been logged ("Assertion Failed!\n..."), cut to fit.
    std::array<char, 512> text{};

    [[nodiscard]] std::string_view Message() const {
        return {text.data(), strnlen(text.data(), text.size())};
    }
};

/// Per-thread request to receive AssertFailure instead of a process stop. False on every new
/// thread; only the thread itself sets or clears it.
extern thread_local bool ThrowOnAssert;

/// Steps of the fatal stop that belong to other parts of the program: removing the process's
/// fault handlers, and the emulator's shutdown (flushing logs, backups and caches). Neither
/// may create objects or take locks that a failing thread could hold. Each owner registers its
/// own: a null argument leaves that hook as it is. Both are unset at start.
using FatalStopHook = void (*)();
void SetFatalStopHooks(FatalStopHook remove_handlers, FatalStopHook shutdown);
/// Unsets both hooks (for tests).
void ResetFatalStopHooks();

/// The fatal stop: removes the fault handlers, runs the shutdown step once, flushes the log,
/// then breaks into an attached debugger or aborts the process. Returns only when a debugger
/// resumed the process. A failure during the stop itself aborts at once.
void Crash();

/// Crash, then throws std::runtime_error("Unreachable code") when a debugger resumed.
[[noreturn]] void UnreachableCode();

/// Reports a failed check (message used as it stands), then Crash. Throws AssertFailure
/// instead, without logging, when the thread set ThrowOnAssert.
void FailAssert(const char* file, u32 line, const char* function, std::string_view message);
/// The same with a format and its arguments.
void FailAssertV(const char* file, u32 line, const char* function, fmt::string_view format,
                 fmt::format_args args);
/// Reports an unreachable branch, then UnreachableCode (or throws AssertFailure, as above).
[[noreturn]] void UnreachableV(const char* file, u32 line, const char* function,
                               fmt::string_view format, fmt::format_args args);

template <typename... Args>
void FailAssertFmt(const char* file, u32 line, const char* function,
                   fmt::format_string<Args...> format, Args&&... args) {
    FailAssertV(file, line, function, format, fmt::make_format_args(args...));
}

template <typename... Args>
[[noreturn]] void UnreachableMsg(const char* file, u32 line, const char* function,
                                 fmt::format_string<Args...> format, Args&&... args) {
    UnreachableV(file, line, function, format, fmt::make_format_args(args...));
}

} // namespace Common

/// Assertion hook of the user-interface library: logs "Assertion Failed!\n" and the text (when
/// the Debug class admits fatal lines), then Crash. Ignores ThrowOnAssert.
void assert_fail_debug_msg(const char* msg);

#define ASSERT_MSG(expr, ...)                                                                      \
    do {                                                                                           \
        if (!(expr)) [[unlikely]] {                                                                \
            ::Common::FailAssertFmt(__FILE__, __LINE__, __func__,                                  \
                                    "Assertion Failed!\n" __VA_ARGS__);                            \
        }                                                                                          \
    } while (0)

#define ASSERT(expr)                                                                               \
    do {                                                                                           \
        if (!(expr)) [[unlikely]] {                                                                \
            ::Common::FailAssert(__FILE__, __LINE__, __func__, "Assertion Failed!\n");             \
        }                                                                                          \
    } while (0)

#define UNREACHABLE() ::Common::UnreachableMsg(__FILE__, __LINE__, __func__, "Unreachable code!\n")

#define UNREACHABLE_MSG(...)                                                                       \
    ::Common::UnreachableMsg(__FILE__, __LINE__, __func__, "Unreachable code!\n" __VA_ARGS__)
