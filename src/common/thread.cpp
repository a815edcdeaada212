/*
 * Gives threads full-length names beside the host's short ones, places them on cores, times sleeps
 * and measures the time-stamp counter. A name lives in a record shared by the thread's own slot
 * and a process-wide registry, through which other threads rename or list it. Where both locks are
 * held, the registry's is taken before the record's; the reverse order could deadlock. Core
 * placement runs from host readings cached on first use, through selection functions that depend
 * only on their arguments, to an affinity call on the current thread.
 */
#include "common/env_switch.h"
#include "common/host/thread.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <x86intrin.h>

namespace Common {

namespace {

constexpr std::size_t MaxFiberName = 31;

/// The full name of a named thread. The owner thread and renames from other threads both
/// write it, so it has its own lock.
struct NameRecord {
    std::mutex mutex;
    std::string name;
    int tid = 0; // the host thread id, fixed at registration
};

/// Named threads by host handle, for renames from other threads. Never destroyed: threads
/// may end after static destruction began.
struct NameRegistry {
    std::mutex mutex;
    std::map<std::thread::native_handle_type, std::shared_ptr<NameRecord>> records;
};

NameRegistry& Registry() {
    static NameRegistry* registry = new NameRegistry;
    return *registry;
}

/// The calling thread's record; registered on first naming, removed when the thread ends.
struct ThreadNameSlot {
    std::shared_ptr<NameRecord> record;
    std::thread::native_handle_type handle{};

    // The host may reuse a finished thread's handle, so a stale entry would send renames to the
    // wrong record. A thread that was never named has nothing to erase.
    ~ThreadNameSlot() {
        if (record) {
            auto& registry = Registry();
            std::scoped_lock lock{registry.mutex};
            registry.records.erase(handle);
        }
    }

    // Must run on the thread being named: the id, the handle and the slot itself all belong to the
    // caller.
    NameRecord& Get() {
        if (!record) {
            record = std::make_shared<NameRecord>();
            record->tid = static_cast<int>(gettid());
            handle = pthread_self();
            auto& registry = Registry();
            std::scoped_lock lock{registry.mutex};
            registry.records[handle] = record;
        }
        return *record;
    }
};

/// What the host keeps of a name: the text after the program's prefix, which alone fills the
/// host's 15 bytes (a name that is only the prefix is kept whole).
std::string_view HostNameOf(std::string_view name) {
    if (name.starts_with(ThreadNamePrefix) && name.size() > ThreadNamePrefix.size()) {
        name.remove_prefix(ThreadNamePrefix.size());
    }
    return name;
}

thread_local ThreadNameSlot t_name_slot;
thread_local std::string t_fiber_name;
thread_local bool t_game_thread = false;

} // namespace

void SetCurrentThreadName(std::string_view name) {
    SetCurrentThreadName(name, HostNameOf(name));
}

void SetCurrentThreadName(std::string_view name, std::string_view host_name) {
    // The full name decides this, not the host name. The flag is thread-local, so a rename from
    // another thread leaves it unchanged.
    t_game_thread = !name.starts_with(ThreadNamePrefix);
    NameRecord& record = t_name_slot.Get();
    {
        std::scoped_lock lock{record.mutex};
        record.name.assign(name);
    }
    Host::SetHostThreadName(pthread_self(), host_name);
}

bool IsGameThread() noexcept {
    return t_game_thread;
}

void SetThreadName(std::thread::native_handle_type thread, std::string_view name) {
    // The caller's own thread takes the full naming path, which can register it and updates the
    // game flag; for another thread only an existing record is changed.
    if (pthread_equal(thread, pthread_self())) {
        SetCurrentThreadName(name);
        return;
    }
    std::shared_ptr<NameRecord> record;
    {
        auto& registry = Registry();
        std::scoped_lock lock{registry.mutex};
        if (const auto it = registry.records.find(thread); it != registry.records.end()) {
            // The shared pointer keeps the record alive if its thread ends once the registry lock
            // is released.
            record = it->second;
        }
    }
    if (record) {
        std::scoped_lock lock{record->mutex};
        record->name.assign(name);
    }
    Host::SetHostThreadName(thread, HostNameOf(name));
}

void SetCurrentFiberName(std::string_view name) {
    t_fiber_name.assign(name.substr(0, std::min(name.size(), MaxFiberName)));
}

void GetCurrentThreadName(std::string& out) {
    // Looks at the slot without Get(), so asking for a name does not register an unnamed thread.
    // The lock is needed because another thread may be renaming this one.
    if (NameRecord* record = t_name_slot.record.get()) {
        std::scoped_lock lock{record->mutex};
        if (!record->name.empty()) {
            out.assign(record->name);
            if (!t_fiber_name.empty()) {
                out.append("@@");
                out.append(t_fiber_name);
            }
            return;
        }
    }
    if (!Host::GetCurrentHostThreadName(out)) {
        out.assign("<unknown name>");
    }
}

std::vector<std::pair<int, std::string>> NamedThreads() {
    std::vector<std::pair<int, std::string>> named;
    auto& registry = Registry();
    // Held for the whole walk, so threads registering or ending wait until the list is complete. A
    // thread caught between registration and its first assignment is listed with an empty name.
    std::scoped_lock lock{registry.mutex};
    named.reserve(registry.records.size());
    for (const auto& [handle, record] : registry.records) {
        std::scoped_lock record_lock{record->mutex};
        named.emplace_back(record->tid, record->name);
    }
    return named;
}

std::string GetCurrentThreadName() {
    std::string name;
    GetCurrentThreadName(name);
    return name;
}

bool SetCurrentThreadHighPriority() {
    // Latency-critical threads (audio, presentation) get a raised host priority.
    if (Host::RaiseCurrentThreadPriority()) {
        static std::once_flag raised;
        std::call_once(
            raised, [] { LOG_INFO(Common, "Raising the priority of latency-critical threads"); });
        return true;
    }
    // Copied at once, since the logging below may overwrite errno before it is formatted.
    const int error = errno;
    static std::once_flag refused;
    std::call_once(refused, [error] {
        LOG_INFO(Common,
                 "The latency-critical threads (audio output, the GPU's command processor) run "
                 "at normal priority: the host refused a raised one for {} ({}); a user may "
                 "raise priorities only as far as the nice limit allows (ulimit -e, set in "
                 "/etc/security/limits.conf)",
                 GetCurrentThreadName(), std::strerror(error));
    });
    return false;
}

// With classes 0, 1 and 2, the first pass finds high 2 and low 0, and the second lifts low to 1,
// so class 0 lands in neither list. With a single class, hybrid stays false and every processor
// counts as performance.
CpuSetInfo BuildCpuSetInfo(std::span<const CpuClassEntry> entries) {
    CpuSetInfo info;
    if (entries.empty()) {
        return info;
    }
    u32 high = entries.front().efficiency_class;
    u32 low = high;
    for (const auto& entry : entries) {
        high = std::max(high, entry.efficiency_class);
        low = std::min(low, entry.efficiency_class);
    }
    info.hybrid = high != low;
    // The efficiency class is the fastest one below the performance class.
    for (const auto& entry : entries) {
        if (entry.efficiency_class < high && entry.efficiency_class > low) {
            low = entry.efficiency_class;
        }
    }
    for (const auto& entry : entries) {
        if (entry.efficiency_class == high) {
            info.performance_ids.push_back(entry.id);
            // Bounds the map at 4096 entries; a larger id is still listed in performance_ids. Id 5
            // on an empty map grows it to 6 entries, with 0 to 4 left at zero.
            if (entry.id < 4096) {
                if (info.performance_map.size() <= entry.id) {
                    info.performance_map.resize(entry.id + 1, 0);
                }
                info.performance_map[entry.id] = 1;
            }
        } else if (entry.efficiency_class == low) {
            info.efficiency_ids.push_back(entry.id);
        }
    }
    return info;
}

const CpuSetInfo& ReadCpuSets() {
    static const CpuSetInfo info = [] {
        std::vector<CpuClassEntry> entries;
        for (const auto& host : Host::ReadProcessorClasses()) {
            entries.push_back({host.id, host.efficiency_class});
        }
        return BuildCpuSetInfo(entries);
    }();
    return info;
}

namespace {
// False also covers the cases where nothing was attempted: a non-hybrid processor or an empty
// list.
bool PinTo(const std::vector<u32>& ids) {
    const auto& info = ReadCpuSets();
    if (!info.hybrid || ids.empty()) {
        return false;
    }
    return Host::SetCurrentThreadAffinity(ids);
}
} // namespace

bool PinCurrentThreadToPerformanceCores() {
    return PinTo(ReadCpuSets().performance_ids);
}

bool PinCurrentThreadToEfficiencyCores() {
    return PinTo(ReadCpuSets().efficiency_ids);
}

bool IsCurrentProcessorPerformanceCore() {
    const auto& info = ReadCpuSets();
    if (!info.hybrid) {
        return true;
    }
    const int cpu = Host::CurrentProcessor();
    // The map ends at the highest performance id it holds, so slower processors can lie past its
    // end: with performance ids 0 to 7, processor 12 is outside and gives false.
    if (cpu < 0 || static_cast<std::size_t>(cpu) >= info.performance_map.size()) {
        return false;
    }
    return info.performance_map[cpu] != 0;
}

bool HasFewCores(const char* few_cores_env, u32 hardware_threads) {
    if (few_cores_env && *few_cores_env) {
        return few_cores_env[0] != '0';
    }
    // hardware_concurrency() returns 0 when the count is unknown, which therefore does not count
    // as few.
    return hardware_threads >= 1 && hardware_threads <= 8;
}

bool HasFewCores() {
    return HasFewCores(GetEnvSwitchText("VANTOR_FEW_CORES"), std::thread::hardware_concurrency());
}

const std::vector<PhysicalCore>& ListPhysicalCores() {
    static const std::vector<PhysicalCore> cores = [] {
        std::vector<PhysicalCore> list;
        for (auto& siblings : Host::ReadCoreSiblings()) {
            // Single-threaded cores are dropped, so a position in this list is not a core number,
            // and without such siblings SpreadCurrentThread places nothing.
            if (siblings.size() > 1) {
                list.push_back({std::move(siblings)});
            }
        }
        return list;
    }();
    return cores;
}

std::optional<std::size_t> PickSpreadCore(u32 index, std::size_t core_count) {
    // Also keeps the modulo below from dividing by zero. With 4 cores, indexes 0, 1, 2 and 3 give
    // 1, 2, 3 and 1 again.
    if (core_count < 2) {
        return std::nullopt;
    }
    return 1 + index % (core_count - 1);
}

void SpreadCurrentThread(u32 index) {
    if (const char* env = GetEnvSwitchText("VANTOR_SPREAD_CORES"); env && env[0] == '0') {
        return;
    }
    // Decided once per process, whereas the switch above is read on every call.
    static const bool few_cores = HasFewCores();
    if (!few_cores || ReadCpuSets().hybrid) {
        return;
    }
    const auto& cores = ListPhysicalCores();
    if (const auto pick = PickSpreadCore(index, cores.size())) {
        // The host has no soft "ideal processor"; the thread is kept on that core's hardware
        // threads instead.
        Host::SetCurrentThreadAffinity(cores[*pick].threads);
    }
}

s64 SteadyNowNs() {
    return Host::MonotonicNs();
}

bool HighResolutionSleep(s64 duration_ns, u64* remaining_ns, bool alertable) {
    const s64 start = Host::MonotonicNs();
    bool completed = true;
    // A shorter or negative duration skips the sleep and still reports completion.
    if (duration_ns >= 100) {
        completed = Host::SleepUntil(start + duration_ns, alertable);
    }
    if (remaining_ns) {
        // Measured from the clock rather than from the sleep's result, so it is right after an
        // early wake too; an oversleep is clamped to 0.
        const s64 left = duration_ns - (Host::MonotonicNs() - start);
        *remaining_ns = left > 0 ? static_cast<u64>(left) : 0;
    }
    return completed;
}

void PacingTimer::Sleep() {
    const s64 t0 = SteadyNowNs();
    if (debt > 0) {
        HighResolutionSleep(debt);
    }
    const s64 t1 = SteadyNowNs();
    last_wake = t1;
    // Subtracts the time really spent: a debt of 5 ms that sleeps 5.2 ms becomes -0.2 ms. Without
    // a positive debt there is no sleep, but last_wake still moves on.
    debt -= t1 - t0;
}

namespace {
u64 ReadTsc() {
    // rdtsc does not wait for earlier instructions; the fences keep surrounding work from drifting
    // across the read.
    _mm_lfence();
    const u64 value = __rdtsc();
    _mm_lfence();
    return value;
}
} // namespace

// For 299,998,000 ticks in 100,000,000 ns, the quotient 2 and remainder 99,998,000 give
// 2,999,980,000 Hz, rounded to 3,000,000,000. An empty interval yields 0.
u64 TscFrequencyFromSample(u64 ticks, u64 elapsed_ns) {
    if (elapsed_ns == 0) {
        return 0;
    }
    constexpr u64 NsPerSecond = 1'000'000'000;
    const u64 quotient = ticks / elapsed_ns;
    const u64 remainder = ticks % elapsed_ns;
    // remainder < elapsed_ns, so the product stays in 64 bits for any sample below ~18 s.
    const u64 hz = quotient * NsPerSecond + remainder * NsPerSecond / elapsed_ns;
    constexpr u64 Step = 100'000;
    return (hz + Step / 2) / Step * Step;
}

u64 EstimateRdtscFrequency() {
    // A discarded trial run of the same calls, so first-use costs fall outside the sample.
    ReadTsc();
    HighResolutionSleep(1'000'000);
    ReadTsc();
    const s64 s0 = Host::MonotonicNs();
    const u64 k0 = ReadTsc();
    HighResolutionSleep(100'000'000);
    // Clock before counter, as at the start, so the gap between the two reads largely cancels out.
    // Using measured time keeps an oversleep from skewing the result.
    const s64 s1 = Host::MonotonicNs();
    const u64 k1 = ReadTsc();
    return TscFrequencyFromSample(k1 - k0, static_cast<u64>(s1 - s0));
}

std::string ToHexString(u64 value, u32 width) {
    // width counts bytes: 0x1f with width 4 gives "0000001f".
    return fmt::format("{:0{}x}", value, static_cast<std::size_t>(width) * 2);
}

} // namespace Common
