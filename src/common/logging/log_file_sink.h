#pragma once

#include "common/types.h"
#include <filesystem>
#include <mutex>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace Common::Log {

/// Writes lines to the start-up log until the run's log is opened, then to the run's log only,
/// which is capped at a size limit that fatal lines may pass.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogFileSink(u64 size_limit);
    ~LogFileSink() override;

    /// Opens the start-up log for appending. Throws spdlog::spdlog_ex when it cannot.
    void OpenStartupFile(const std::filesystem::path& path);
    /// Opens the run's log (truncated or appended) and restarts the byte count. Throws
    /// spdlog::spdlog_ex when it cannot; lines then keep going to the start-up log.
    void OpenRunFile(const std::filesystem::path& path, bool truncate);

    void SetSizeLimit(u64 limit);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    spdlog::details::file_helper startup_file;
    spdlog::details::file_helper run_file;
    u64 size_limit;
    u64 bytes_written = 0;
    bool startup_open = false;
    bool run_open = false;
};

} // namespace Common::Log
