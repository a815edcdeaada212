/*
 * Maps the KernelClock kinds to host clocks and converts between UTC and local time through the C
 * library. The user and system shares of processor time come from getrusage, as they have no clock
 * id of their own here. The zone functions go through LoadZoneInfo first, whose single tzset fills
 * the library's zone data.
 */
#include "common/host/kernel_time.h"
#include <ctime>
#include <mutex>
#include <sys/resource.h>

namespace Common::Host {

namespace {

bool FromTimeval(const timeval& tv, s64* sec, s64* nsec) {
    *sec = tv.tv_sec;
    *nsec = static_cast<s64>(tv.tv_usec) * 1000;
    return true;
}

clockid_t ClockId(KernelClock clock) {
    switch (clock) {
    case KernelClock::Realtime:
        return CLOCK_REALTIME;
    case KernelClock::RealtimeCoarse:
        return CLOCK_REALTIME_COARSE;
    case KernelClock::Monotonic:
        return CLOCK_MONOTONIC;
    case KernelClock::ThreadCpu:
        return CLOCK_THREAD_CPUTIME_ID;
    // ProcessUser and ProcessSystem get here only from KernelClockResolution; ReadKernelClock
    // handles both before it asks for an id.
    default:
        return CLOCK_PROCESS_CPUTIME_ID;
    }
}

} // namespace

bool ReadKernelClock(KernelClock clock, s64* sec, s64* nsec) {
    if (clock == KernelClock::ProcessUser || clock == KernelClock::ProcessSystem) {
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) != 0) {
            return false;
        }
        return FromTimeval(clock == KernelClock::ProcessUser ? usage.ru_utime : usage.ru_stime, sec,
                           nsec);
    }
    timespec ts{};
    if (clock_gettime(ClockId(clock), &ts) != 0) {
        return false;
    }
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
    return true;
}

bool KernelClockResolution(KernelClock clock, s64* nsec) {
    timespec ts{};
    if (clock_getres(ClockId(clock), &ts) != 0) {
        return false;
    }
    *nsec = ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
    return true;
}

ZoneInfo LoadZoneInfo() {
    static std::once_flag once;
    static ZoneInfo info{};
    std::call_once(once, [] {
        tzset();
        info.std_seconds_west = timezone;
        info.has_dst = daylight != 0;
    });
    return info;
}

void ZoneOffsetAt(s64 utc, s64* offset_east, bool* dst) {
    // POSIX does not require localtime_r to load the zone itself.
    LoadZoneInfo();
    const time_t t = static_cast<time_t>(utc);
    tm local{};
    // Fails when the year does not fit in tm_year; standard time is then reported, its sign turned
    // from west to east.
    if (localtime_r(&t, &local) == nullptr) {
        *offset_east = -LoadZoneInfo().std_seconds_west;
        *dst = false;
        return;
    }
    *offset_east = local.tm_gmtoff;
    *dst = local.tm_isdst > 0;
}

s64 LocalToUtc(s64 local, bool* dst) {
    LoadZoneInfo();
    const time_t t = static_cast<time_t>(local);
    tm broken{};
    gmtime_r(&t, &broken);
    // gmtime_r only split the wall-clock count into fields; -1 makes mktime work out whether
    // daylight time applies. In a zone one hour east, local 7200 is 02:00 and gives 3600.
    broken.tm_isdst = -1;
    const time_t utc = mktime(&broken);
    *dst = broken.tm_isdst > 0;
    return static_cast<s64>(utc);
}

} // namespace Common::Host
