#pragma once

#include "common/types.h"
#include <ctime>

// Host clocks and time-zone data behind the kernel's time calls.
namespace Common::Host {

enum class KernelClock {
    Realtime,
    RealtimeCoarse,
    Monotonic,
    ProcessUser,
    ProcessSystem,
    ThreadCpu,
};

/// The clock's time as whole seconds and nanoseconds; false when the host refuses.
bool ReadKernelClock(KernelClock clock, s64* sec, s64* nsec);
/// The monotonic clock, read with the host's own call in the caller (no dispatch on a clock
/// kind: this is the one games read every frame); false when the host refuses.
inline bool ReadMonotonicClock(s64* sec, s64* nsec) noexcept {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return false;
    }
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
    return true;
}
/// The clock's resolution in ns; false when the host refuses.
bool KernelClockResolution(KernelClock clock, s64* nsec);

/// The host's zone: seconds west of UTC for standard time and whether it has daylight time.
struct ZoneInfo {
    s64 std_seconds_west;
    bool has_dst;
};
/// Loads the time-zone data (TZ) once and returns it.
ZoneInfo LoadZoneInfo();
/// Offset east of UTC in s at the UTC time, and whether daylight time applies there.
void ZoneOffsetAt(s64 utc, s64* offset_east, bool* dst);
/// The UTC time of a local wall-clock time (seconds since 1970 counted in local time), and
/// whether daylight time applies there, by the C library's own conversion.
s64 LocalToUtc(s64 local, bool* dst);

} // namespace Common::Host
