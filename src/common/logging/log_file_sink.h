#pragma once

#include "common/types.h"
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <spdlog/sinks/base_sink.h>

namespace Common::Log {

/// Writes lines to the start-up log until the run's log is opened, then to the run's log only,
/// which is capped at a size limit that fatal lines may pass.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogFileSink(u64 size_limit);
    ~LogFileSink() override;

    /// Opens the start-up log for appending, its folder made when missing. The log is only
    /// ever the program's own regular file (Common::Host::OpenOwnFile): whatever else stands at
    /// the name is set aside, and `aside` names where. Returns 0 or the host errno; lines then
    /// go to the console only.
    int OpenStartupFile(const std::filesystem::path& path, std::filesystem::path& aside);
    /// Opens the run's log (truncated or appended) as the start-up log is opened and restarts
    /// the byte count. Returns 0 or the host errno; lines then keep going to the start-up log.
    int OpenRunFile(const std::filesystem::path& path, bool truncate,
                    std::filesystem::path& aside);

    void SetSizeLimit(u64 limit);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::FILE* startup_file = nullptr;
    std::FILE* run_file = nullptr;
    u64 size_limit;
    u64 bytes_written = 0;
};

} // namespace Common::Log
