#pragma once

#include <atomic>
#include "common/logging/line_limit.h"
#include "common/logging/log.h"

// Logs the first 16 occurrences of a call site, then every 1000th: bad command data repeats
// every frame and must not flood the log. Common::Log::ResetLineLimits starts the counts afresh.
#define LOG_LIMITED(log_macro, log_class, ...)                                                     \
    do {                                                                                           \
        static std::atomic<u64> log_limited_site{0};                                               \
        const u32 log_limited_n = ::Common::Log::CountLimitedLine(log_limited_site);               \
        if (log_limited_n < 16 || log_limited_n % 1000 == 0) {                                     \
            log_macro(log_class, __VA_ARGS__);                                                     \
        }                                                                                          \
    } while (0)

#define LOG_BAD_PACKET(...) LOG_LIMITED(LOG_ERROR, Render, __VA_ARGS__)
