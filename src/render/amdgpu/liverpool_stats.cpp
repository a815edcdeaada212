/*
 * Turns the command processor's counters into a few Info log lines, then starts a fresh counting
 * period. Per-opcode arrays become lists of text and count, which are filtered, ranked and cut to
 * ten before they are logged. The draw pipe's figures come from the rasterizer at report time, not
 * from the counters. No elapsed time is measured here: the 10 s in the texts is fixed wording, so
 * the caller has to keep that spacing.
 */
#include <algorithm>
#include <vector>
#include <fmt/format.h>
#include "common/logging/log.h"
#include "render/amdgpu/liverpool_stats.h"
#include "render/amdgpu/pm4_cmds.h"
#include "render/amdgpu/rasterizer.h"

namespace AmdGpu {

namespace {

// Indexed by writer kind, the first index of label_waits and label_wait_ns. The two placeholders
// keep kinds 6 and 7 printable, so this array must stay as long as those tables.
constexpr std::array<const char*, 8> WriterNames{"end of pipe", "release mem", "eos fence",
                                                 "eos gds",     "write data",  "dma data",
                                                 "?",           "?"};

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

} // Anonymous namespace

void CpStats::Clear() {
    // The assignment below resets the whole struct from its member initializers, so a counter
    // added later is cleared without a change here. The report time has to be carried around it.
    const s64 keep = last_report_ns;
    *this = CpStats{};
    last_report_ns = keep;
}

std::string PacketReportName(u32 opcode) {
    if (const auto name = ReportName(opcode)) {
        return std::string{*name};
    }
    // An opcode without a report name still gets an entry, so 0x7a appears as "0x7a".
    return fmt::format("{:#x}", opcode);
}

// Takes the list by value because it filters and sorts it. Entries A 3, B 0 and C 7 give "C x7, A
// x3"; if every count is zero, the result is an empty string.
std::string JoinTopEntries(std::vector<ReportEntry> entries, std::size_t limit) {
    std::erase_if(entries, [](const ReportEntry& e) { return e.count == 0; });
    // Stable, so entries with equal counts keep the order in which they were added, here by
    // ascending opcode within a queue.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ReportEntry& a, const ReportEntry& b) { return a.count > b.count; });
    std::string out;
    for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
        out += fmt::format("{}{} x{}", i == 0 ? "" : ", ", entries[i].text, entries[i].count);
    }
    return out;
}

void WriteCpReport(CpStats& stats, Rasterizer* rasterizer, s64 now_ns) {
    // Hundreds of names are formatted below, so this is skipped when nothing would be printed. The
    // clearing at the end runs regardless, which keeps counts from a period with logging off out
    // of a later report.
    if (Common::Log::IsEnabled(Common::Log::Class::Render, Common::Log::Level::Info)) {
        std::vector<ReportEntry> other;
        for (u32 op = 0; op < 256; ++op) {
            other.push_back({stats.other_packets[op], PacketReportName(op)});
        }
        LOG_INFO(Render, "Graphics packets other than draws and registers over 10 s: {}",
                 JoinTopEntries(std::move(other)));

        // Both queues and the two single counters share one list and compete for the same ten
        // places. The prefixes tell apart an opcode seen on either queue.
        std::vector<ReportEntry> waits;
        for (u32 op = 0; op < 256; ++op) {
            waits.push_back({stats.gfx_drain_waits[op], "gfx " + PacketReportName(op)});
        }
        for (u32 op = 0; op < 256; ++op) {
            waits.push_back({stats.asc_drain_waits[op], "asc " + PacketReportName(op)});
        }
        waits.push_back({stats.command_drain_waits, "commands from other threads"});
        waits.push_back({stats.submit_drain_waits, "submissions done"});
        if (const auto joined = JoinTopEntries(std::move(waits)); !joined.empty()) {
            LOG_INFO(Render, "Draw pipe waits over 10 s, by what came next: {}", joined);
        }

        if (rasterizer && rasterizer->HasDrawPipe()) {
            const DrawPipeReport r = rasterizer->TakeDrawPipeReport();
            // The count runs on across reports, so 900 now and 300 last time means 600 frames. The
            // floor of 1 avoids dividing by zero; with no new frame the totals print undivided.
            const double frames =
                static_cast<double>(std::max<u64>(r.frame_count - r.last_frame_count, 1));
            // Used only to average total_lag. Waits a frame use the plain difference, so a period
            // without stalls still prints 0.0 there.
            const double stalls =
                static_cast<double>(std::max<u64>(r.stall_count - r.last_stall_count, 1));
            const auto kb = [&](u64 bytes) { return static_cast<double>(bytes) / 1024.0; };
            LOG_INFO(Render,
                     "Draw pipe: {:.0f} KB of packets a frame ({:.0f} draws and dispatches: {:.0f} "
                     "KB registers, {:.0f} KB shader user data looked up ahead, {:.0f} KB headers "
                     "and state; {:.0f} KB tasks); {:.1f} waits a frame, {:.0f} KB behind on "
                     "average, {:.0f} KB at most",
                     kb(r.write_pos - r.last_write_pos) / frames,
                     static_cast<double>(r.records) / frames, kb(r.register_bytes) / frames,
                     kb(r.user_data_bytes) / frames, kb(r.header_bytes) / frames,
                     kb(r.task_bytes) / frames,
                     static_cast<double>(r.stall_count - r.last_stall_count) / frames,
                     kb(r.total_lag) / stalls, kb(r.max_lag));
        }

        if (stats.commands_in_order != 0) {
            LOG_INFO(Render,
                     "Commands from other threads over 10 s: {} handed to the draw recording "
                     "thread in order, not waited for",
                     stats.commands_in_order);
        }
        if (stats.pending_label_waits != 0 || stats.memory_waits != 0) {
            LOG_INFO(Render,
                     "Wait-for-memory commands over 10 s: {} on labels the draw recording thread "
                     "had yet to write ({:.1f} ms), {} on memory the game writes ({:.1f} ms)",
                     stats.pending_label_waits, Ms(stats.pending_label_wait_ns),
                     stats.memory_waits, Ms(stats.memory_wait_ns));
        }
        // Being empty marks that no pair was added yet, which decides both the separator and
        // whether the line is logged.
        std::string labels;
        for (u32 kind = 0; kind < 8; ++kind) {
            for (u32 known = 0; known < 2; ++known) {
                const u32 count = stats.label_waits[kind][known];
                if (count == 0) {
                    continue;
                }
                labels += fmt::format("{}{} {} x{} ({:.1f} ms)", labels.empty() ? "" : ", ",
                                      WriterNames[kind], known ? "known value" : "value unknown",
                                      count, Ms(stats.label_wait_ns[kind][known]));
            }
        }
        if (!labels.empty()) {
            LOG_INFO(Render, "Label waits over 10 s, by what writes the label: {}", labels);
        }
    }
    stats.Clear();
    // Clear keeps the old report time, so the new one is stored separately.
    stats.last_report_ns = now_ns;
}

} // namespace AmdGpu
