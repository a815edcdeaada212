// Provisional log back end: writes lines to standard error until the sink chain exists.
#include <cstdio>
#include "common/logging/log.h"

namespace Common::Log {

std::atomic<u8> Filter[NumClasses]{};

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
constexpr std::string_view LevelNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                           "ERROR", "FATAL", "OFF  "};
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
    try {
        const auto message = fmt::vformat(format, args);
        std::fprintf(stderr, "%s %-14s %s\n", GetLevelName(static_cast<u8>(level)).data(),
                     GetLogClassName(static_cast<u32>(log_class)).data(), message.c_str());
    } catch (...) {
    }
}

} // namespace Common::Log
