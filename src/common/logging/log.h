#pragma once

#include "common/logging/types.h"
#include <atomic>
#include <fmt/format.h>
#include <string_view>

namespace Common::Log {

/// Minimum level per class. Read at every call site with a relaxed load before anything is
/// formatted; written only by the level assignment during set-up.
extern std::atomic<u8> Filter[NumClasses];

[[nodiscard]] inline bool IsEnabled(Class log_class, Level level) noexcept {
    return Filter[static_cast<u8>(log_class)].load(std::memory_order_relaxed) <=
           static_cast<u8>(level);
}

/// Formats and writes one line. Never throws to the caller.
void LogMessage(Class log_class, Level level, const char* file, u32 line, const char* function,
                fmt::string_view format, fmt::format_args args);

template <typename... Args>
void FmtLogMessage(Class log_class, Level level, const char* file, u32 line, const char* function,
                   fmt::format_string<Args...> format, Args&&... args) {
    LogMessage(log_class, level, file, line, function, format, fmt::make_format_args(args...));
}

/// Name of a class number: the table entry for 0..108 ("Count" for 108), "Unknown" above.
std::string_view GetLogClassName(u32 log_class) noexcept;

/// Printed five-character name of a level ("INFO ", "FATAL", ...); above Off prints "OFF  ".
std::string_view GetLevelName(u8 level) noexcept;

} // namespace Common::Log

#define LOG_GENERIC(log_class, log_level, ...)                                                     \
    do {                                                                                           \
        if (::Common::Log::IsEnabled(log_class, log_level)) {                                      \
            ::Common::Log::FmtLogMessage(log_class, log_level, __FILE__, __LINE__, __func__,       \
                                         __VA_ARGS__);                                             \
        }                                                                                          \
    } while (0)

#define LOG_TRACE(log_class, ...)                                                                  \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...)                                                                  \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...)                                                                   \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...)                                                                \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Warning, __VA_ARGS__)
#define LOG_ERROR(log_class, ...)                                                                  \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Error, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...)                                                               \
    LOG_GENERIC(::Common::Log::Class::log_class, ::Common::Log::Level::Critical, __VA_ARGS__)
