#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include "common/types.h"

// The pieces of the frame report's per-thread CPU text (perf.h's ReportProcessCpu).
namespace Common::Perf {

/// utime + stime (clock ticks) of a /proc/<pid>/task/<tid>/stat line; 0 for an odd line.
u64 ParseTaskStatTicks(std::string_view stat);

/// The machine-wide "cpu" line of /proc/stat: all ticks, idle ticks (idle and iowait), and the
/// number of per-processor lines.
struct CpuTicks {
    u64 total = 0;
    u64 idle = 0;
    u32 processors = 0;
};
CpuTicks ParseProcStat(std::string_view stat);

/// The readings between two reports: one per report thread.
class CpuUsage {
public:
    /// The CPU text since the previous call; the first call takes the first readings (shares
    /// 0). Empty when the process's thread list cannot be read.
    std::string Report(double seconds);

private:
    s64 previous_time = 0;
    CpuTicks previous_machine;
    std::unordered_map<int, u64> previous_threads;
};

} // namespace Common::Perf
