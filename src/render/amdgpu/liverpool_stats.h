#pragma once

// Counters of the command processor's 10-second reports. Written by the GPU thread only.

#include <array>
#include <string>
#include "common/types.h"

namespace AmdGpu {

class Rasterizer;

struct CpStats {
    std::array<u32, 256> gfx_drain_waits{};
    std::array<u32, 256> asc_drain_waits{};
    u32 command_drain_waits = 0;
    u32 commands_in_order = 0;
    u32 submit_drain_waits = 0;
    u32 pending_label_waits = 0;
    u64 pending_label_wait_ns = 0;
    u32 memory_waits = 0;
    u64 memory_wait_ns = 0;
    /// Per writer kind, [0] value unknown and [1] known value.
    std::array<std::array<u32, 2>, 8> label_waits{};
    std::array<std::array<u64, 2>, 8> label_wait_ns{};
    std::array<u32, 256> other_packets{};
    s64 last_report_ns = 0;

    /// Zeroes every counter; the report time stays.
    void Clear();
};

/// Statistics of the compute look-ahead.
struct PrefetchStats {
    u64 total_ns = 0;
    u64 scans = 0;
    s64 last_report_ns = 0;
};

/// "{}{} x{}" entries, highest count first, the first ten joined with ", ".
struct ReportEntry {
    u64 count;
    std::string text;
};
std::string JoinTopEntries(std::vector<ReportEntry> entries, std::size_t limit = 10);

/// Writes the report lines (class Render, INFO) and clears the counters; rasterizer may be null.
void WriteCpReport(CpStats& stats, Rasterizer* rasterizer, s64 now_ns);

/// The name of a packet in reports: the opcode's name, or "{:#x}" of the opcode.
std::string PacketReportName(u32 opcode);

} // namespace AmdGpu
