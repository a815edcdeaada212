// The per-thread CPU text of the frame report, from /proc: each thread's user and system time
// (/proc/self/task/*/stat), the whole machine's idle time (/proc/stat). A thread's share is its
// CPU time over the wall time since the previous call, in percent of one core; threads of one
// name are added into one entry. Runs only on the report thread.

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <unordered_map>
#include <fmt/format.h>
#include <unistd.h>
#include "common/perf.h"
#include "common/perf_cpu.h"
#include "common/thread.h"

namespace Common::Perf {

namespace {

std::string ReadSmallFile(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        return text;
    }
    char buffer[1024];
    std::size_t got;
    while (text.size() < 1 << 20 && (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

/// The next unsigned number of text from pos on (spaces skipped); 0 when none is there.
u64 NextNumber(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    u64 value = 0;
    bool any = false;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<u64>(text[pos] - '0');
        ++pos;
        any = true;
    }
    if (!any) {
        // Not a number: step over the field.
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\n') {
            ++pos;
        }
    }
    return any ? value : 0;
}

} // namespace

u64 ParseTaskStatTicks(std::string_view stat) {
    // "tid (comm) state ppid ..." with utime and stime the 14th and 15th fields; comm may hold
    // spaces and parentheses, so fields are counted from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return 0;
    }
    std::size_t pos = close + 1;
    u64 fields[13]{};
    for (u64& field : fields) { // state (not a number) ... stime: fields 3 to 15
        field = NextNumber(stat, pos);
    }
    return fields[11] + fields[12];
}

CpuTicks ParseProcStat(std::string_view stat) {
    CpuTicks ticks;
    std::size_t line = 0;
    while (line < stat.size()) {
        const std::size_t end = std::min(stat.find('\n', line), stat.size());
        const std::string_view text = stat.substr(line, end - line);
        if (text.starts_with("cpu ")) {
            std::size_t pos = 3;
            for (int field = 0; field < 10; ++field) {
                const u64 value = NextNumber(text, pos);
                ticks.total += value;
                if (field == 3 || field == 4) { // idle, iowait
                    ticks.idle += value;
                }
            }
        } else if (text.starts_with("cpu")) {
            ++ticks.processors;
        }
        line = end + 1;
    }
    return ticks;
}

std::string CpuUsage::Report(double seconds) {
    const s64 now = NowNs();
    const double wall_ns = previous_time != 0 && now > previous_time
                               ? static_cast<double>(now - previous_time)
                               : 0.0;
    previous_time = now;
    (void)seconds; // the wall time is measured here; the caller's figure is only its estimate

    const CpuTicks machine = ParseProcStat(ReadSmallFile("/proc/stat"));
    double busy = 0.0;
    if (previous_machine.total != 0 && machine.total > previous_machine.total &&
        machine.idle >= previous_machine.idle) {
        busy = (1.0 - static_cast<double>(machine.idle - previous_machine.idle) /
                          static_cast<double>(machine.total - previous_machine.total)) *
               100.0;
    }
    previous_machine = machine;

    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return {};
    }
    std::unordered_map<int, std::string> names;
    for (auto& [tid, name] : NamedThreads()) {
        names.emplace(tid, std::move(name));
    }
    const double ns_per_tick = 1e9 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
    std::unordered_map<int, u64> current;
    std::map<std::string, double> by_name;
    double total = 0.0;
    while (const dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        const std::string base = fmt::format("/proc/self/task/{}/", tid);
        const std::string stat = ReadSmallFile(base + "stat");
        if (stat.empty()) {
            continue; // ended before its read
        }
        const u64 ticks = ParseTaskStatTicks(stat);
        current[tid] = ticks;
        const auto before = previous_threads.find(tid);
        const u64 used =
            before != previous_threads.end() && ticks >= before->second ? ticks - before->second : 0;
        const double share =
            wall_ns > 0.0 ? static_cast<double>(used) * ns_per_tick / wall_ns * 100.0 : 0.0;
        std::string name;
        if (const auto named = names.find(tid); named != names.end() && !named->second.empty()) {
            name = named->second;
        } else {
            name = ReadSmallFile(base + "comm");
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
                name.pop_back();
            }
            if (name.empty()) {
                name = "?";
            }
        }
        by_name[name] += share;
        total += share;
    }
    closedir(dir);
    previous_threads = std::move(current);

    std::vector<std::pair<std::string, double>> order{by_name.begin(), by_name.end()};
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = fmt::format("{:.0f}% of a core in all ({} hardware threads, whole PC "
                                   "{:.0f}% busy):",
                                   total, std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)), busy);
    for (std::size_t i = 0; i < std::min<std::size_t>(order.size(), 16); ++i) {
        fmt::format_to(std::back_inserter(text), " {} {:.0f}%,", order[i].first, order[i].second);
    }
    return text;
}

std::string ReportProcessCpu(double seconds) {
    static CpuUsage usage; // the report thread's alone
    return usage.Report(seconds);
}

} // namespace Common::Perf
