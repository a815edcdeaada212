/*
 * Keeps log lines in memory while a capture lives. The constructor hooks a sink into the logger,
 * starting the log quietly first if nothing has; the queries then read copies of what the sink
 * gathered, and the destructor unhooks it. The sink's mutex guards the line list, since logging
 * threads and the test may reach it at once.
 */
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include "common/logging/backend.h"
#include "common/logging/line_limit.h"
#include "support/log_capture.h"

namespace Test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> Snapshot() {
        std::scoped_lock lock{mutex_};
        return lines;
    }
    void Clear() {
        std::scoped_lock lock{mutex_};
        lines.clear();
    }

protected:
    // base_sink calls this with mutex_ already held, so locking here would deadlock. The payload
    // is only a view, hence the copy.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.push_back({static_cast<Common::Log::Level>(msg.level),
                         std::string{msg.payload.data(), msg.payload.size()}});
    }
    void flush_() override {}

private:
    std::vector<Line> lines;
};

LogCapture::LogCapture() : sink(std::make_shared<Sink>()) {
    if (!Common::Log::IsInitialized()) {
        Common::Log::Config quiet;
        quiet.type = "none";
        Common::Log::Initialize("", quiet);
    }
    Common::Log::SetCaptureSink(sink);
    // What earlier cases of the process logged must not hold back this one's limited lines.
    Common::Log::ResetLineLimits();
}

LogCapture::~LogCapture() {
    Common::Log::SetCaptureSink(nullptr);
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
    return sink->Snapshot();
}

std::size_t LogCapture::Count(std::string_view text) const {
    std::size_t count = 0;
    for (const auto& line : sink->Snapshot()) {
        if (line.text.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

void LogCapture::Clear() {
    sink->Clear();
}

} // namespace Test
