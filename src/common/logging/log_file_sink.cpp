#include "common/logging/log_file_sink.h"

namespace Common::Log {

LogFileSink::LogFileSink(u64 size_limit_) : size_limit(size_limit_) {}

LogFileSink::~LogFileSink() {
    std::scoped_lock lock{mutex_};
    startup_file.close();
    run_file.close();
}

void LogFileSink::OpenStartupFile(const std::filesystem::path& path) {
    std::scoped_lock lock{mutex_};
    startup_open = false;
    startup_file.open(path.string(), false);
    startup_open = true;
}

void LogFileSink::OpenRunFile(const std::filesystem::path& path, bool truncate) {
    std::scoped_lock lock{mutex_};
    run_open = false;
    run_file.open(path.string(), truncate);
    run_open = true;
    bytes_written = 0;
}

void LogFileSink::SetSizeLimit(u64 limit) {
    std::scoped_lock lock{mutex_};
    size_limit = limit;
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (!run_open) {
        if (startup_open) {
            startup_file.write(formatted);
        }
        return;
    }
    if (bytes_written < size_limit || msg.level == spdlog::level::critical) {
        run_file.write(formatted);
        bytes_written += formatted.size();
    }
}

void LogFileSink::flush_() {
    if (startup_open) {
        startup_file.flush();
    }
    if (run_open) {
        run_file.flush();
    }
}

} // namespace Common::Log
