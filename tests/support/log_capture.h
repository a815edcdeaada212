#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "common/logging/types.h"

namespace Test {

/// Collects every log line written while it lives, as the whole formatted line (level, class,
/// thread, message and, from warnings up, the source position). When the log is not set up
/// yet it starts it without a log file and without console output. One capture at a time.
/// Starting one starts the rate limits of repeated lines afresh, so a case sees its own lines
/// whatever ran before it in the process.
class LogCapture {
public:
    struct Line {
        Common::Log::Level level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const;
    /// How many captured lines contain text.
    std::size_t Count(std::string_view text) const;
    bool Contains(std::string_view text) const { return Count(text) != 0; }
    void Clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink;
};

} // namespace Test
