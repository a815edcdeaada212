#pragma once

#include "common/types.h"
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Naming, priority and core placement of the program's threads, precise sleeps and the
// time-stamp-counter frequency. Every operation acts on the calling thread unless it takes a
// thread handle.
namespace Common {

/// Prefix of every thread the program starts itself; the log prints names without it.
inline constexpr std::string_view ThreadNamePrefix = "VantorEmberlin:";

/// Names the calling thread for the log (full text, kept per thread) and for the host, which
/// keeps only 15 bytes: it is given the name without the program's prefix, so the program's
/// threads tell apart in the host's tools. Guest threads call this from their start routine.
void SetCurrentThreadName(std::string_view name);
/// The same with a host name of its own (cut to 15 bytes), for a thread whose name tells its
/// kind apart from its fellows only past the 15 bytes.
void SetCurrentThreadName(std::string_view name, std::string_view host_name);

/// Renames another thread (or the calling one). The log of that thread shows the new name
/// when the thread was named through SetCurrentThreadName; the host name is set in any case.
void SetThreadName(std::thread::native_handle_type thread, std::string_view name);

/// Marks the guest fiber the calling thread runs now (empty: none). While one runs, the
/// thread's name reads "<thread>@@<fiber>". Fiber names are cut to 31 characters.
void SetCurrentFiberName(std::string_view name);

/// Whether the calling thread is one of the game's: named through SetCurrentThreadName with a
/// name outside the program's prefix (guest threads name themselves so). Threads the program
/// starts, and threads never named, are not.
bool IsGameThread() noexcept;

/// Host thread id and full name of every living thread named through SetCurrentThreadName
/// (the host keeps only 15 bytes of a name).
std::vector<std::pair<int, std::string>> NamedThreads();

/// The calling thread's name: the name set above (with the running fiber), else the host's
/// name of the thread, else "<unknown name>".
std::string GetCurrentThreadName();
/// The same, written into out (its capacity is reused; for the log's hot path).
void GetCurrentThreadName(std::string& out);

/// Raises the calling thread's priority for time-critical work; false when the host refused
/// (an ordinary user without a nice limit that allows it), which the log says once a process.
bool SetCurrentThreadHighPriority();

/// The processor's performance and efficiency classes, read once per process.
struct CpuSetInfo {
    std::vector<u32> performance_ids; ///< logical processors of the fastest class
    std::vector<u32> efficiency_ids;  ///< logical processors of the next slower class
    bool hybrid = false;
    std::vector<u8> performance_map; ///< indexed by logical processor: 1 in the fastest class
};

/// One logical processor and its efficiency class (higher is faster).
struct CpuClassEntry {
    u32 id;
    u32 efficiency_class;
};

/// Builds the class picture from the processor list: the highest class is "performance", the
/// highest class below it "efficiency"; processors of further classes are in neither list.
CpuSetInfo BuildCpuSetInfo(std::span<const CpuClassEntry> entries);

/// The process's class picture (made on first use).
const CpuSetInfo& ReadCpuSets();

/// Restricts the calling thread to the performance (efficiency) processors of a hybrid
/// processor. Returns true when the thread's placement was changed.
bool PinCurrentThreadToPerformanceCores();
bool PinCurrentThreadToEfficiencyCores();

/// Whether the calling thread runs on a performance processor now (true when not hybrid).
bool IsCurrentProcessorPerformanceCore();

/// Few hardware threads: VANTOR_FEW_CORES decides when set and not empty (true unless it
/// starts with '0'); otherwise 1 to 8 hardware threads.
bool HasFewCores();
/// The rule above for a given switch text (null when unset) and hardware-thread count.
bool HasFewCores(const char* few_cores_env, u32 hardware_threads);

/// One physical core that runs several hardware threads: its logical processors.
struct PhysicalCore {
    std::vector<u32> threads; ///< ascending; the first is the core's lowest processor
};

/// The physical cores with more than one hardware thread (made on first use).
const std::vector<PhysicalCore>& ListPhysicalCores();

/// Which listed core a thread of the given role goes to: 1 + index modulo (count - 1), so no
/// thread is sent to the first core; nothing with fewer than 2 cores.
std::optional<std::size_t> PickSpreadCore(u32 index, std::size_t core_count);

/// On small, non-hybrid processors, places a busy thread (its role index) on its own
/// physical core. VANTOR_SPREAD_CORES starting with '0' turns this off.
void SpreadCurrentThread(u32 index);

/// Sleeps for duration_ns on the monotonic clock. remaining_ns, when given, receives what was
/// not slept. An alertable sleep ends early when a signal interrupts it. Returns true when the
/// full sleep ended normally. Durations below 100 ns return at once.
bool HighResolutionSleep(s64 duration_ns, u64* remaining_ns = nullptr, bool alertable = false);

/// Steady-clock time in ns.
s64 SteadyNowNs();

/// Drift-free pacing of a periodic thread. Each cycle the owner adds interval minus the time
/// since last_wake to debt, then calls Sleep; an oversleep leaves a negative debt that
/// shortens the next cycle.
struct PacingTimer {
    s64 interval = 0;
    s64 debt = 0;
    s64 last_wake = 0;

    explicit PacingTimer(s64 interval_ns) : interval(interval_ns) {}
    void Sleep();
};

/// Measures the time-stamp-counter frequency in Hz over about 100 ms.
u64 EstimateRdtscFrequency();
/// ticks over ns, rounded to the nearest 100 kHz (halves upward), without 64-bit overflow.
u64 TscFrequencyFromSample(u64 ticks, u64 elapsed_ns);

/// value as lower-case hexadecimal, zero-padded to 2 * width digits (longer values whole).
std::string ToHexString(u64 value, u32 width);

} // namespace Common
