#pragma once

#include <fmt/format.h>
#include "common/logging/log.h"

namespace Common {

/// Thrown instead of stopping the process when the failing thread set ThrowOnAssert.
struct AssertFailure {
    const char* file;
    s32 line;
};

/// Per-thread request to receive AssertFailure instead of a process stop.
extern thread_local bool ThrowOnAssert;

/// Logs the report at the fatal level in class Debug and stops the process (or throws).
[[noreturn]] void AssertFailed(const char* file, u32 line, const char* function,
                               fmt::string_view format, fmt::format_args args);

template <typename... Args>
[[noreturn]] void FmtAssertFailed(const char* file, u32 line, const char* function,
                                  fmt::format_string<Args...> format, Args&&... args) {
    AssertFailed(file, line, function, format, fmt::make_format_args(args...));
}

} // namespace Common

#define ASSERT_MSG(expr, ...)                                                                      \
    do {                                                                                           \
        if (!(expr)) [[unlikely]] {                                                                \
            ::Common::FmtAssertFailed(__FILE__, __LINE__, __func__,                                \
                                      "Assertion Failed!\n" __VA_ARGS__);                          \
        }                                                                                          \
    } while (0)

#define ASSERT(expr)                                                                               \
    do {                                                                                           \
        if (!(expr)) [[unlikely]] {                                                                \
            ::Common::FmtAssertFailed(__FILE__, __LINE__, __func__, "Assertion Failed!\n");        \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    ::Common::FmtAssertFailed(__FILE__, __LINE__, __func__, "Unreachable code!\n")

#define UNREACHABLE_MSG(...)                                                                       \
    ::Common::FmtAssertFailed(__FILE__, __LINE__, __func__, "Unreachable code!\n" __VA_ARGS__)
