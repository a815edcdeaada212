#pragma once

#include "common/types.h"
#include <mutex>
#include <spdlog/sinks/base_sink.h>

namespace Common::Log {

/// Console output for a debugging session: lines go to standard error while a debugger is
/// attached to the process and are discarded otherwise.
class DebuggerSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool Attached();

    bool attached = false;
    s64 checked_at = 0;
    bool checked = false;
};

} // namespace Common::Log
