#include <cstdio>
#include "common/host/debugger.h"
#include "common/logging/debugger_sink.h"
#include "common/thread.h"

namespace Common::Log {

bool DebuggerSink::Attached() {
    // Reading the process status for every line would be costly; a debugger attaching or
    // leaving is noticed within half a second.
    const s64 now = SteadyNowNs();
    if (!checked || now - checked_at > 500'000'000) {
        attached = Host::IsDebuggerAttached();
        checked_at = now;
        checked = true;
    }
    return attached;
}

void DebuggerSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!Attached()) {
        return;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stderr);
}

void DebuggerSink::flush_() {
    std::fflush(stderr);
}

} // namespace Common::Log
