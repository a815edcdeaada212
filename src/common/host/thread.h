#pragma once

#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "common/types.h"

// Host calls behind the thread utilities in common/thread.h.
namespace Common::Host {

/// The host keeps at most this many bytes of a thread's name.
inline constexpr std::size_t MaxHostThreadName = 15;

/// Sets the host's name of a thread, cut to MaxHostThreadName bytes (at a UTF-8 boundary).
void SetHostThreadName(std::thread::native_handle_type thread, std::string_view name);
/// The host's name of the calling thread; false when it cannot be read.
bool GetCurrentHostThreadName(std::string& out);

/// Raises the calling thread's scheduling priority a little; false when the host refused.
bool RaiseCurrentThreadPriority();
/// Lowers the calling thread's scheduling priority a little (background work); false when
/// the host refused.
bool LowerCurrentThreadPriority();

/// Restricts the calling thread to the given logical processors; false when refused or empty.
bool SetCurrentThreadAffinity(std::span<const u32> cpus);
/// The logical processor the calling thread runs on, or -1.
int CurrentProcessor();

/// The logical processors this process may run on, ascending.
std::vector<u32> ProcessProcessors();

/// One logical processor and its speed class as the host reports it (higher is faster).
struct ProcessorClass {
    u32 id;
    u32 efficiency_class;
};
/// Speed classes of the process's processors: the hybrid core and small-core lists when the
/// host has them, else the per-processor capacity, else one class for all.
std::vector<ProcessorClass> ReadProcessorClasses();

/// Hardware-thread sibling groups of the process's processors, one per physical core,
/// ordered by their lowest processor; each group ascending.
std::vector<std::vector<u32>> ReadCoreSiblings();

/// Parses a host processor list such as "0-3,8,10-11"; malformed parts are skipped.
std::vector<u32> ParseProcessorList(std::string_view text);

/// Monotonic clock in ns.
s64 MonotonicNs();
/// Sleeps until the monotonic deadline. A signal ends an alertable sleep early (false);
/// otherwise the sleep resumes until the deadline.
bool SleepUntil(s64 deadline_ns, bool alertable);

} // namespace Common::Host
