/*
 * Wraps the Linux calls for thread names, niceness, processor affinity, processor topology and
 * monotonic sleeping. The topology readers start from the affinity mask in ProcessProcessors and
 * match it with lists from sysfs, which ParseProcessorList turns into numbers. A sysfs file that
 * cannot be read counts as an empty list or a capacity of 0, so these readers degrade instead of
 * failing. MonotonicNs and SleepUntil use the same clock, so a deadline can be a reading of the
 * first plus a duration.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include "common/host/thread.h"

namespace Common::Host {

namespace {

/// Cuts name to at most max bytes without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view name, std::size_t max) {
    if (name.size() <= max) {
        return name;
    }
    std::size_t end = max;
    // name[end] is the first byte cut off. While it is a continuation byte (10xxxxxx) the cut
    // would split a character, so it moves back: 14 ASCII letters and a two-byte letter with max
    // 15 are cut to 14 bytes.
    while (end > 0 && (static_cast<u8>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return name.substr(0, end);
}

bool ReadTextFile(const char* path, std::string& out) {
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    out = text.str();
    return true;
}

std::vector<u32> ReadProcessorListFile(const std::string& path) {
    std::string text;
    if (!ReadTextFile(path.c_str(), text)) {
        return {};
    }
    return ParseProcessorList(text);
}

bool Contains(const std::vector<u32>& sorted, u32 cpu) {
    // The binary search needs an ascending list; callers sort theirs or pass the one from
    // ProcessProcessors.
    return std::binary_search(sorted.begin(), sorted.end(), cpu);
}

} // namespace

void SetHostThreadName(std::thread::native_handle_type thread, std::string_view name) {
    const std::string cut{CutUtf8(name, MaxHostThreadName)};
    // The call rejects a longer name outright instead of shortening it, hence the cut beforehand.
    pthread_setname_np(thread, cut.c_str());
}

bool GetCurrentHostThreadName(std::string& out) {
    // The kernel writes at most 16 bytes, the terminator included.
    char buffer[16]{};
    if (prctl(PR_GET_NAME, buffer, 0, 0, 0) != 0) {
        return false;
    }
    buffer[sizeof(buffer) - 1] = '\0';
    out.assign(buffer);
    return true;
}

bool RaiseCurrentThreadPriority() {
    // Two steps above the thread's current niceness, like "highest" among normal priorities.
    const auto tid = static_cast<id_t>(gettid());
    // -1 is also a valid niceness, so only errno, cleared first, tells it from a failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) {
        return false;
    }
    // A lower niceness means a higher priority: 0 becomes -2, and -19 stops at -20. The kernel
    // normally refuses this to a thread without the privilege or resource limit for it.
    return setpriority(PRIO_PROCESS, tid, std::max(current - 2, -20)) == 0;
}

bool LowerCurrentThreadPriority() {
    // One step below normal: a little nicer than the thread is now.
    const auto tid = static_cast<id_t>(gettid());
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) {
        return false;
    }
    // Moves the other way: 0 becomes 2, and 18 stops at 19.
    return setpriority(PRIO_PROCESS, tid, std::min(current + 2, 19)) == 0;
}

bool SetCurrentThreadAffinity(std::span<const u32> cpus) {
    if (cpus.empty()) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const u32 cpu : cpus) {
        // CPU_SET holds numbers below CPU_SETSIZE only; larger ones are dropped, and the call
        // fails if none remains.
        if (cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &set);
        }
    }
    if (CPU_COUNT(&set) == 0) {
        return false;
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

int CurrentProcessor() {
    return sched_getcpu();
}

std::vector<u32> ProcessProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<u32> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return cpus;
    }
    // Counting upwards makes the result ascending, which Contains relies on.
    for (u32 cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

std::vector<ProcessorClass> ReadProcessorClasses() {
    const std::vector<u32> cpus = ProcessProcessors();
    std::vector<ProcessorClass> classes;
    classes.reserve(cpus.size());

    // Hybrid x86 processors list their big and small cores as two processor kinds.
    std::vector<u32> big = ReadProcessorListFile("/sys/devices/cpu_core/cpus");
    std::vector<u32> small = ReadProcessorListFile("/sys/devices/cpu_atom/cpus");
    // Both lists must be present; with just one there is nothing to compare, and the capacities
    // decide.
    if (!big.empty() && !small.empty()) {
        std::sort(big.begin(), big.end());
        for (const u32 cpu : cpus) {
            // A processor missing from the big list gets class 0, whether or not the small list
            // names it.
            classes.push_back({cpu, Contains(big, cpu) ? 1u : 0u});
        }
        return classes;
    }

    // Elsewhere the scheduler's capacity per processor tells the classes apart.
    for (const u32 cpu : cpus) {
        std::string text;
        const std::string path =
            "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity";
        // Stays 0 when the file is missing, so on a host without capacities all processors share
        // one class.
        u32 capacity = 0;
        if (ReadTextFile(path.c_str(), text)) {
            std::from_chars(text.data(), text.data() + text.size(), capacity);
        }
        classes.push_back({cpu, capacity});
    }
    return classes;
}

std::vector<std::vector<u32>> ReadCoreSiblings() {
    const std::vector<u32> cpus = ProcessProcessors();
    std::set<std::vector<u32>> groups;
    for (const u32 cpu : cpus) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        std::vector<u32> siblings = ReadProcessorListFile(base + "/topology/thread_siblings_list");
        // Siblings outside the affinity mask are removed before the groups are compared, so a core
        // with one usable thread yields a group of one.
        std::erase_if(siblings, [&](u32 sibling) { return !Contains(cpus, sibling); });
        std::sort(siblings.begin(), siblings.end());
        if (!siblings.empty()) {
            // Each sibling reports the same group, and the set keeps one copy: processors 0 and 4
            // both list "0,4" and give a single {0, 4}. The sort above makes equal groups compare
            // equal.
            groups.insert(std::move(siblings));
        }
    }
    // std::set orders the groups lexicographically, that is by their lowest processor.
    return {groups.begin(), groups.end()};
}

// Takes one comma-separated part at a time: "0-3,8" gives 0, 1, 2, 3, 8. Order and duplicates stay
// as in the text, so a caller that needs a sorted list sorts it.
std::vector<u32> ParseProcessorList(std::string_view text) {
    std::vector<u32> cpus;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Files in sysfs end with a newline, which would otherwise make the last part malformed.
        while (!part.empty() && (part.back() == '\n' || part.back() == ' ')) {
            part.remove_suffix(1);
        }
        u32 first = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), first);
        if (ec != std::errc{} || part.empty()) {
            continue;
        }
        u32 last = first;
        if (end != part.data() + part.size()) {
            if (*end != '-') {
                continue;
            }
            const auto [end2, ec2] = std::from_chars(end + 1, part.data() + part.size(), last);
            // Drops a part with a missing or reversed end or trailing characters, such as "4-",
            // "7-3" or "1-2x".
            if (ec2 != std::errc{} || end2 != part.data() + part.size() || last < first) {
                continue;
            }
        }
        // Bounds the range so a corrupt list cannot make a huge vector.
        last = std::min<u32>(last, first + 4096);
        for (u32 cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

s64 MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<s64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool SleepUntil(s64 deadline_ns, bool alertable) {
    timespec deadline{};
    deadline.tv_sec = deadline_ns / 1'000'000'000;
    // 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
    deadline.tv_nsec = deadline_ns % 1'000'000'000;
    for (;;) {
        // The deadline is absolute, so going back to sleep after a signal does not lengthen the
        // wait, and one already past returns at once. The error comes as the return value, not in
        // errno.
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (result == 0) {
            return true;
        }
        if (result != EINTR || alertable) {
            return false;
        }
    }
}

} // namespace Common::Host
