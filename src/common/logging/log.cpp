// Formats one log line on the calling thread and hands it to the class's logger.
#include <cstdio>
#include <string>
#include <spdlog/logger.h>
#include "common/logging/line_limit.h"
#include "common/logging/log.h"
#include "common/logging/logger_table.h"
#include "common/thread.h"

namespace Common::Log {

std::atomic<u8> Filter[NumClasses]{};
std::atomic<spdlog::logger*> ClassLoggers[NumClasses]{};
std::atomic<u32> LineLimitGeneration{0};

void ResetLineLimits() noexcept {
    LineLimitGeneration.fetch_add(1, std::memory_order_relaxed);
}

namespace {
struct ClassName {
    const char* name;
    std::size_t length;
};
constexpr ClassName ClassNames[] = {
#define CLS(id, name) {name, sizeof(name) - 1},
#include "common/logging/classes.inc"
#undef CLS
    {"Count", 5},
};
static_assert(std::size(ClassNames) == NumClasses + 1);

constexpr std::string_view LevelNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                           "ERROR", "FATAL", "OFF  "};

/// The text after the last '/' or '\' of a source path.
std::string_view BaseName(const char* file) noexcept {
    std::string_view path = file ? file : "";
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// Drops the program's own thread-name prefix.
std::string_view ShownThreadName(std::string_view name) noexcept {
    if (name.starts_with(ThreadNamePrefix)) {
        name.remove_prefix(ThreadNamePrefix.size());
    }
    return name;
}
} // namespace

std::string_view GetLogClassName(u32 log_class) noexcept {
    if (log_class > NumClasses) {
        return "Unknown";
    }
    return {ClassNames[log_class].name, ClassNames[log_class].length};
}

std::string_view GetLevelName(u8 level) noexcept {
    return LevelNames[level > 6 ? 6 : level];
}

void LogMessage(Class log_class, Level level, const char* file, u32 line, const char* function,
                fmt::string_view format, fmt::format_args args) {
    const auto class_index = static_cast<u32>(log_class);
    if (class_index >= NumClasses) {
        return;
    }
    spdlog::logger* const logger = ClassLoggers[class_index].load(std::memory_order_acquire);
    const auto raw_level = static_cast<u8>(level);
    const auto spd_level = static_cast<spdlog::level::level_enum>(raw_level > 6 ? 6 : raw_level);
    // Before the log is set up (or after it is torn down) a fatal report still reaches the
    // standard error stream, so that the reason for a stop is never lost.
    const bool to_stderr = !logger && level == Level::Critical;
    if (!to_stderr && (!logger || !logger->should_log(spd_level))) {
        return;
    }
    try {
        fmt::basic_memory_buffer<char, 500> message;
        try {
            fmt::vformat_to(fmt::appender(message), format, args);
        } catch (const fmt::format_error& e) {
            // A broken format must not lose the report: keep the raw text and say why.
            message.clear();
            fmt::format_to(fmt::appender(message), "{} [bad log format: {}]",
                           std::string_view{format.data(), format.size()}, e.what());
        }

        thread_local std::string thread_name;
        GetCurrentThreadName(thread_name);
        const std::string_view shown = ShownThreadName(thread_name);
        const std::string_view level_name = GetLevelName(raw_level);
        const std::string_view class_name = GetLogClassName(class_index);
        const std::string_view text{message.data(), message.size()};

        spdlog::memory_buf_t buffer;
        if (raw_level >= static_cast<u8>(Level::Warning)) {
            fmt::format_to(fmt::appender(buffer), "{} {:<14} {:<16} {} ({}:{})", level_name,
                           class_name, shown, text, BaseName(file), line);
        } else {
            fmt::format_to(fmt::appender(buffer), "{} {:<14} {:<16} {}", level_name, class_name,
                           shown, text);
        }
        if (to_stderr) {
            buffer.push_back('\n');
            std::fwrite(buffer.data(), 1, buffer.size(), stderr);
            std::fflush(stderr);
            return;
        }
        logger->log(spdlog::source_loc{}, spd_level,
                    spdlog::string_view_t{buffer.data(), buffer.size()});
    } catch (...) {
        // Faults inside the sinks never reach the statement.
    }
}

} // namespace Common::Log
