#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};

struct OrbisKernelTimeval {
    s64 tv_sec;
    s64 tv_usec;
};

struct OrbisKernelTimezone {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};

struct OrbisTimesec {
    s64 t;
    u32 west_sec;
    u32 dst_sec;
};

/// Reads a console clock id into ts: 0, or -1 with the guest errno set (14 for a null
/// pointer or an id the console does not answer).
s32 ClockGettime(s32 clock_id, OrbisKernelTimespec* ts);
/// Requests to set a clock: logged, nothing is changed.
s32 sceKernelSettimeofday();
s32 posix_clock_settime(s32 clock_id, const OrbisKernelTimespec* ts);
s32 posix_clock_getres(s32 clock_id, OrbisKernelTimespec* res);
s32 posix_nanosleep(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp);
s32 sceKernelNanosleep(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp);
u32 posix_sleep(u32 seconds);
s32 sceKernelUsleep(u32 microseconds);
s32 sceKernelSleep(u32 seconds);
s32 posix_gettimeofday(OrbisKernelTimeval* tp, OrbisKernelTimezone* tz);
s32 sceKernelConvertLocaltimeToUtc(s64 param_1, s64 param_2, s64* seconds,
                                   OrbisKernelTimezone* timezone, s32* dst_seconds);
s32 sceKernelConvertUtcToLocaltime(s64 time, s64* local_time, OrbisTimesec* st, u64* dst_sec);

u64 sceKernelReadTsc();
u64 sceKernelGetTscFrequency();
u64 sceKernelGetProcessTime();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();

/// Moves the process-time base forward by ticks of the time-stamp counter, so the guest's
/// process clock (and every time counted from the same base) stands still over an interval
/// the game was paused.
void AdvanceProcessTimeBase(u64 ticks);

/// Measures the TSC, takes the clock bases and registers the time calls.
void RegisterTime(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
