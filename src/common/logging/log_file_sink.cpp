/*
 * Sends a formatted log line to the start-up stream while no run stream is open, and to the run
 * stream alone afterwards. Opening a log closes the stream it replaces, so each role holds at most
 * one. The methods that open, close or resize lock mutex_ themselves; spdlog's base_sink already
 * holds it when it calls sink_it_ and flush_, so locking there again would deadlock.
 */
#include "common/logging/log_file_sink.h"
#include "common/host/file.h"
#include <fcntl.h>
#include <system_error>

namespace Common::Log {

namespace {

void Close(std::FILE*& file) {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

/// The log file at path as a buffered stream, opened as the program's own file.
int OpenLog(const std::filesystem::path& path, bool truncate, std::FILE*& out,
            std::filesystem::path& aside) {
    // Cleared first, so when OpenOwnFile fails the stream stays null, which sink_it_ reads as not
    // open.
    out = nullptr;
    aside.clear();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    int fd = -1;
    const int flags = O_WRONLY | O_APPEND | (truncate ? O_TRUNC : 0);
    if (const int error = Common::Host::OpenOwnFile(path, flags, 0644, fd, aside); error != 0) {
        return error;
    }
    return Common::Host::AdoptStream(fd, "a", out);
}

} // namespace

LogFileSink::LogFileSink(u64 size_limit_) : size_limit(size_limit_) {}

LogFileSink::~LogFileSink() {
    std::scoped_lock lock{mutex_};
    Close(startup_file);
    Close(run_file);
}

int LogFileSink::OpenStartupFile(const std::filesystem::path& path,
                                 std::filesystem::path& aside) {
    std::scoped_lock lock{mutex_};
    Close(startup_file);
    return OpenLog(path, false, startup_file, aside);
}

int LogFileSink::OpenRunFile(const std::filesystem::path& path, bool truncate,
                             std::filesystem::path& aside) {
    std::scoped_lock lock{mutex_};
    Close(run_file);
    // The limit counts bytes written since this open: an appended file's old contents don't use it
    // up.
    bytes_written = 0;
    return OpenLog(path, truncate, run_file, aside);
}

void LogFileSink::SetSizeLimit(u64 limit) {
    std::scoped_lock lock{mutex_};
    size_limit = limit;
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (run_file == nullptr) {
        if (startup_file != nullptr) {
            std::fwrite(formatted.data(), 1, formatted.size(), startup_file);
        }
        return;
    }
    // Tested before the write, so lines are never cut: with a limit of 100 and 90 written, a
    // 30-byte line still goes in, making 120, and later non-critical ones are dropped.
    if (bytes_written < size_limit || msg.level == spdlog::level::critical) {
        std::fwrite(formatted.data(), 1, formatted.size(), run_file);
        bytes_written += formatted.size();
    }
}

void LogFileSink::flush_() {
    if (startup_file != nullptr) {
        std::fflush(startup_file);
    }
    if (run_file != nullptr) {
        std::fflush(run_file);
    }
}

} // namespace Common::Log
