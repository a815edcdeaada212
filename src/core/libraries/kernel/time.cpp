/*
 * Serves the guest's clock, sleep and time-zone calls on top of the host's clocks and the CPU's
 * time-stamp counter. RegisterTime has to run first: it starts the frequency measurement, takes
 * the bases and enters the calls in the symbol table. Process time is the counter minus
 * g_tsc_base, scaled by fixed-point factors that Tsc() fills in once on first need. The sleep
 * calls meet in Sleep, and the public wrappers turn its outcome into errno values or kernel codes.
 * Guest pointers are read and written through the guest copy helpers, so a bad pointer ends as
 * EFAULT.
 */
#include "core/libraries/kernel/time.h"
#include "core/libraries/kernel/sync/semaphore.h"
#include "common/host/kernel_time.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <x86intrin.h>

namespace Libraries::Kernel {

namespace {

using Common::Host::KernelClock;

constexpr s64 NsPerSec = 1'000'000'000;

// The factors are fractions scaled by 2^64, made by Factor and applied by MulHigh, so converting
// ticks needs one multiplication and no division.
struct TscClock {
    u64 frequency = 0;
    u64 ns_factor = 0;
    u64 us_factor = 0;
    u64 ms_factor = 0;
};

// The frequency is measured over about 100 ms on a thread of its own, started by RegisterTime,
// so that start-up goes on meanwhile; the first reader waits for it (nothing before the game
// needs it). The bases are read by RegisterTime before any guest code runs.
TscClock g_tsc{};
// Publishes g_tsc: it is set after the whole record is written, and a reader that sees it true may
// use g_tsc without the mutex.
std::atomic<bool> g_tsc_ready{false};
// Guards the calibration future and the single filling of g_tsc.
std::mutex g_tsc_mutex;
// Valid from the start of the measurement until Tsc() takes the result; get() empties it, so it
// can be read once.
std::future<u64> g_tsc_calibration;
// The process-time base: the guest's process clock counts from it. Atomic: a resume after a
// debugger pause moves it forward by the paused interval while guest threads read it.
std::atomic<u64> g_tsc_base{0};
// This and the monotonic base are taken together at start-up; clock ids 16 to 19 add the monotonic
// time passed since then to the wall time held here.
s64 g_wall_base_ns = 0;
s64 g_monotonic_base_ns = 0;

// RDTSC may be reordered with its neighbours. The first fence lets earlier instructions finish,
// the second holds back later ones until the counter has been read.
inline u64 ReadTsc() {
    _mm_lfence();
    const u64 value = __rdtsc();
    _mm_lfence();
    return value;
}

// Takes the upper half of the 128-bit product, which divides by the 2^64 held in a factor. At 2
// GHz the microsecond factor is about 2^64 / 2000, so 3,000 ticks give 1, the fraction being
// dropped.
inline u64 MulHigh(u64 a, u64 b) {
    return static_cast<u64>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// Needs a frequency that is not zero and is above per_second, since otherwise the quotient does
// not fit in 64 bits. The shift by 64 is why the dividend is 128 bits wide.
u64 Factor(u64 per_second, u64 frequency) {
    return static_cast<u64>((static_cast<unsigned __int128>(per_second) << 64) / frequency);
}

s64 HostNs(KernelClock clock) {
    s64 sec = 0;
    s64 nsec = 0;
    Common::Host::ReadKernelClock(clock, &sec, &nsec);
    return sec * NsPerSec + nsec;
}

// Double-checked: once the flag is set, a call costs one acquire load. The first caller may block
// here until the measurement ends, and others arriving meanwhile queue on the mutex.
const TscClock& Tsc() {
    if (!g_tsc_ready.load(std::memory_order_acquire)) {
        std::scoped_lock lock{g_tsc_mutex};
        // A thread that waited for the lock may find the work done. Without this second look it
        // would meet the emptied future and replace the measured frequency with the fallback.
        if (!g_tsc_ready.load(std::memory_order_relaxed)) {
            TscClock clock;
            // Calling get() on a future without a state is undefined, hence the valid() test; it
            // is false when InitClocks has not run.
            clock.frequency = g_tsc_calibration.valid() ? g_tsc_calibration.get() : 0;
            // Factor divides by the frequency, so zero must not reach it. The fallback of 1 GHz
            // counts a tick as one nanosecond.
            if (clock.frequency == 0) {
                clock.frequency = 1'000'000'000;
            }
            clock.ns_factor = Factor(1'000'000'000, clock.frequency);
            clock.us_factor = Factor(1'000'000, clock.frequency);
            clock.ms_factor = Factor(1'000, clock.frequency);
            g_tsc = clock;
            g_tsc_ready.store(true, std::memory_order_release);
        }
    }
    return g_tsc;
}

void InitClocks() {
    {
        std::scoped_lock lock{g_tsc_mutex};
        // Keeps a repeated call from measuring again, whether the first result is still pending or
        // already taken. Replacing a pending async future would also block until its thread ended.
        if (!g_tsc_ready.load(std::memory_order_relaxed) && !g_tsc_calibration.valid()) {
            // The async policy forces a separate thread; a deferred task would run only inside the
            // first reader's get().
            g_tsc_calibration = std::async(std::launch::async, [] {
                Common::SetCurrentThreadName("VantorEmberlin:TscCalibration");
                return Common::EstimateRdtscFrequency();
            });
        }
    }
    // The base is in raw ticks, so it can be taken while the frequency is still unknown.
    g_tsc_base.store(ReadTsc(), std::memory_order_relaxed);
    g_wall_base_ns = HostNs(KernelClock::Realtime);
    g_monotonic_base_ns = HostNs(KernelClock::Monotonic);
}

// Division truncates toward zero, so a negative time needs a borrow to keep tv_nsec within 0 to
// 999,999,999: -1 ns first splits into 0 s and -1 ns, then becomes -1 s and 999,999,999 ns.
void SplitNs(s64 v, OrbisKernelTimespec* ts) {
    s64 sec = v / NsPerSec;
    s64 nsec = v % NsPerSec;
    if (nsec < 0) {
        nsec += NsPerSec;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = nsec;
}

/// Sleeps ns (in whole 100 ns steps); fills the remainder and says whether it ran to its end.
bool Sleep(u64 ns, OrbisKernelTimespec* remaining, bool alertable) {
    // The cap comes first because the host call takes a signed count, then the time is rounded
    // down: 250 ns becomes 200, and 99 becomes 0.
    const s64 request = static_cast<s64>(std::min<u64>(ns, INT64_MAX) / 100 * 100);
    u64 left = 0;
    // A request that rounds to nothing counts as a full sleep without calling the host.
    const bool full = request < 100 || Common::HighResolutionSleep(request, &left, alertable);
    if (full) {
        left = 0;
    } else {
        RunWaitInterruptHook(); // the signal deliveries that ended the sleep
    }
    if (remaining) {
        remaining->tv_sec = static_cast<s64>(left / NsPerSec);
        remaining->tv_nsec = static_cast<s64>(left % NsPerSec);
    }
    return full;
}

// The unsigned cast lets one comparison reject both ends: a tv_nsec of -1 becomes a huge number
// and fails like 1,000,000,000 does.
bool ValidRequest(const OrbisKernelTimespec& rqtp) {
    return rqtp.tv_sec >= 0 && static_cast<u64>(rqtp.tv_nsec) < 1'000'000'000ULL;
}

// Expects a request that passed ValidRequest, as a negative second count would turn into a huge
// one. Up to 18,446,744,072 seconds fit together with any valid nanoseconds; above that the result
// saturates instead of wrapping, and Sleep caps it further.
u64 RequestNs(const OrbisKernelTimespec& rqtp) {
    const u64 sec = static_cast<u64>(rqtp.tv_sec);
    if (sec > (UINT64_MAX - 999'999'999ULL) / 1'000'000'000ULL) {
        return UINT64_MAX;
    }
    return sec * 1'000'000'000ULL + static_cast<u64>(rqtp.tv_nsec);
}

// Keeps the outcome apart from error codes, because the two nanosleep calls report the same
// endings in different ways.
enum class SleepEnd { Full, Interrupted, BadRequest, Fault };

/// The nanosleep calls' work: the request copied in, the sleep, the remainder copied out (when
/// asked for and the sleep was cut short, or a full sleep's zero).
SleepEnd SleepRequest(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp,
                      bool alertable) {
    // The check and the sleep both use this private copy, so a guest thread changing its record
    // meanwhile cannot slip in values that were not checked.
    OrbisKernelTimespec request;
    // A null request is a bad argument (EINVAL), while a pointer that cannot be read is a fault
    // (EFAULT).
    if (rqtp == nullptr) {
        return SleepEnd::BadRequest;
    }
    if (!Core::ReadGuestRecord(rqtp, request)) {
        return SleepEnd::Fault;
    }
    if (!ValidRequest(request)) {
        return SleepEnd::BadRequest;
    }
    OrbisKernelTimespec left{};
    const bool full = Sleep(RequestNs(request), &left, alertable);
    // A failed copy-out takes precedence over an interruption: the caller gets EFAULT even if the
    // sleep was cut short.
    if (rmtp != nullptr && !Core::WriteGuestRecord(rmtp, left)) {
        return SleepEnd::Fault;
    }
    return full ? SleepEnd::Full : SleepEnd::Interrupted;
}

// Widened before multiplying, since 5,000,000 µs is 5,000,000,000 ns and no longer fits in 32
// bits. The POSIX sleeps pass alertable as true, their sceKernel counterparts false.
s32 posix_usleep(u32 microseconds) {
    if (!Sleep(static_cast<u64>(microseconds) * 1000, nullptr, true)) {
        SetPosixErrno(Common::CONSOLE_EINTR);
        return -1;
    }
    return 0;
}

s32 sceKernelClockGettime(s32 clock_id, OrbisKernelTimespec* ts) {
    return PosixResultToStatus(ClockGettime(clock_id, ts));
}

s32 sceKernelClockGetres(s32 clock_id, OrbisKernelTimespec* res) {
    return PosixResultToStatus(posix_clock_getres(clock_id, res));
}

// The inner call fails only when a copy to the guest fails, so one error code is enough. A null tp
// writes nothing and returns success.
s32 sceKernelGettimeofday(OrbisKernelTimeval* tp) {
    return posix_gettimeofday(tp, nullptr) == 0 ? ORBIS_OK : ORBIS_KERNEL_ERROR_EFAULT;
}

s32 sceKernelGettimezone(OrbisKernelTimezone* tz) {
    return posix_gettimeofday(nullptr, tz) == 0 ? ORBIS_OK : ORBIS_KERNEL_ERROR_EFAULT;
}

/// Reads a clock into a host record; 0, or -1 with the guest errno set.
s32 ReadClock(s32 clock_id, OrbisKernelTimespec* ts);

} // namespace

s32 sceKernelSettimeofday() {
    LOG_ERROR(Lib_Kernel, "(STUBBED) called");
    return ORBIS_OK;
}

s32 posix_clock_settime(s32 clock_id, const OrbisKernelTimespec*) {
    LOG_ERROR(Lib_Kernel, "(STUBBED) called, clock_id: {}", clock_id);
    return ORBIS_OK;
}

s32 ClockGettime(s32 clock_id, OrbisKernelTimespec* ts) {
    if (!ts) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    // The clock is read into a host record first, so the guest's record is not touched when the id
    // is refused or the clock fails.
    OrbisKernelTimespec now{};
    const s32 result = ReadClock(clock_id, &now);
    if (result == 0 && !Core::WriteGuestRecord(ts, now)) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    return result;
}

namespace {

// Maps console clock ids to host clocks. Ids 4, 15 and 16 to 19 are answered inside the switch;
// the others choose a KernelClock that is read after it.
s32 ReadClock(s32 clock_id, OrbisKernelTimespec* ts) {
    KernelClock clock;
    switch (clock_id) {
    case 4: {
        // The monotonic clock games read every frame: straight to the host's call.
        s64 sec = 0;
        s64 nsec = 0;
        if (!Common::Host::ReadMonotonicClock(&sec, &nsec)) {
            SetPosixErrno(Common::CONSOLE_EFAULT);
            return -1;
        }
        ts->tv_sec = sec;
        ts->tv_nsec = nsec;
        return 0;
    }
    // The same value as sceKernelGetProcessTime, split up: 1,234,567 µs gives 1 s and 234,567,000
    // ns. It has microsecond steps and follows AdvanceProcessTimeBase.
    case 15: {
        const u64 us = MulHigh(ReadTsc() - g_tsc_base.load(std::memory_order_relaxed), Tsc().us_factor);
        ts->tv_sec = static_cast<s64>(us / 1'000'000);
        ts->tv_nsec = static_cast<s64>(us % 1'000'000) * 1000;
        return 0;
    }
    case 16:
    case 17:
    case 18:
    case 19:
        // Start-up wall time plus monotonic time since then, so a later change of the host's wall
        // clock does not make these ids jump. AdvanceProcessTimeBase does not affect them.
        SplitNs(HostNs(KernelClock::Monotonic) - g_monotonic_base_ns + g_wall_base_ns, ts);
        return 0;
    case 0:
    case 9:
        clock = KernelClock::Realtime;
        break;
    case 10:
    case 13:
        clock = KernelClock::RealtimeCoarse;
        break;
    case 1:
        clock = KernelClock::ProcessUser;
        break;
    case 2:
        clock = KernelClock::ProcessSystem;
        break;
    case 14:
        clock = KernelClock::ThreadCpu;
        break;
    case 5:
    case 7:
    case 8:
    case 11:
    case 12:
        clock = KernelClock::Monotonic;
        break;
    default:
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    s64 sec = 0;
    s64 nsec = 0;
    if (!Common::Host::ReadKernelClock(clock, &sec, &nsec)) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = nsec;
    return 0;
}

} // namespace

// Ids 1, 2, 14 and 15 can be read through ClockGettime but have no resolution here and end in
// EFAULT like unknown ids.
s32 posix_clock_getres(s32 clock_id, OrbisKernelTimespec* res) {
    if (!res) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    KernelClock clock;
    switch (clock_id) {
    case 16:
    case 17:
    case 18:
    case 19:
        // These ids are computed rather than read from one host clock, so a fixed 1 ns is
        // reported.
        if (!Core::WriteGuestRecord(res, OrbisKernelTimespec{0, 1})) {
            SetPosixErrno(Common::CONSOLE_EFAULT);
            return -1;
        }
        return 0;
    case 0:
    case 9:
        clock = KernelClock::Realtime;
        break;
    case 4:
    case 5:
    case 7:
    case 8:
    case 11:
    case 12:
        clock = KernelClock::Monotonic;
        break;
    case 10:
    case 13:
        clock = KernelClock::RealtimeCoarse;
        break;
    default:
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    s64 ns = 0;
    if (!Common::Host::KernelClockResolution(clock, &ns)) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    OrbisKernelTimespec resolution{};
    // The lower bound of 1 keeps a resolution of zero from reaching the guest.
    SplitNs(std::max<s64>(ns, 1), &resolution);
    if (!Core::WriteGuestRecord(res, resolution)) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    return 0;
}

s32 posix_nanosleep(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp) {
    switch (SleepRequest(rqtp, rmtp, true)) {
    case SleepEnd::Full:
        return 0;
    case SleepEnd::Interrupted:
        SetPosixErrno(Common::CONSOLE_EINTR);
        return -1;
    case SleepEnd::BadRequest:
        SetPosixErrno(Common::CONSOLE_EINVAL);
        return -1;
    case SleepEnd::Fault:
        break;
    }
    SetPosixErrno(Common::CONSOLE_EFAULT);
    return -1;
}

// Fails in both styles at once: errno is set as in posix_nanosleep, and the matching kernel code
// is returned instead of -1.
s32 sceKernelNanosleep(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp) {
    switch (SleepRequest(rqtp, rmtp, false)) {
    case SleepEnd::Full:
        return ORBIS_OK;
    case SleepEnd::Interrupted:
        SetPosixErrno(Common::CONSOLE_EINTR);
        return ORBIS_KERNEL_ERROR_EINTR;
    case SleepEnd::BadRequest:
        SetPosixErrno(Common::CONSOLE_EINVAL);
        return ORBIS_KERNEL_ERROR_EINVAL;
    case SleepEnd::Fault:
        break;
    }
    SetPosixErrno(Common::CONSOLE_EFAULT);
    return ORBIS_KERNEL_ERROR_EFAULT;
}

// Returns the unslept time rounded up to whole seconds: 2.3 s left gives 3, and a last fraction
// gives 1, so an interrupted sleep with time left does not look complete. The largest argument,
// about 4.29e18 ns, stays below Sleep's cap.
u32 posix_sleep(u32 seconds) {
    OrbisKernelTimespec left{};
    if (!Sleep(static_cast<u64>(seconds) * 1'000'000'000ULL, &left, true)) {
        SetPosixErrno(Common::CONSOLE_EINTR);
        return static_cast<u32>(left.tv_sec + (left.tv_nsec > 0 ? 1 : 0));
    }
    return 0;
}

s32 sceKernelUsleep(u32 microseconds) {
    if (!Sleep(static_cast<u64>(microseconds) * 1000, nullptr, false)) {
        SetPosixErrno(Common::CONSOLE_EINTR);
        return ORBIS_KERNEL_ERROR_EINTR;
    }
    return ORBIS_OK;
}

s32 sceKernelSleep(u32 seconds) {
    if (!Sleep(static_cast<u64>(seconds) * 1'000'000'000ULL, nullptr, false)) {
        SetPosixErrno(Common::CONSOLE_EINTR);
        return ORBIS_KERNEL_ERROR_EINTR;
    }
    return ORBIS_OK;
}

// Either pointer may be null and is then skipped. If writing tp fails, tz is left alone and the
// call ends in EFAULT.
s32 posix_gettimeofday(OrbisKernelTimeval* tp, OrbisKernelTimezone* tz) {
    bool copied = true;
    if (tp) {
        const s64 us = HostNs(KernelClock::Realtime) / 1000;
        copied = Core::WriteGuestRecord(tp, OrbisKernelTimeval{us / 1'000'000, us % 1'000'000});
    }
    if (tz && copied) {
        const auto zone = Common::Host::LoadZoneInfo();
        copied = Core::WriteGuestRecord(
            tz, OrbisKernelTimezone{static_cast<s32>(zone.std_seconds_west / 60),
                                    zone.has_dst ? 1 : 0});
    }
    if (!copied) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    return 0;
}

// The zone record is required, while seconds and dst_seconds may be null. Outputs are written one
// after another, so a fault on a later one leaves the earlier ones filled in.
s32 sceKernelConvertLocaltimeToUtc(s64 param_1, s64, s64* seconds, OrbisKernelTimezone* timezone,
                                   s32* dst_seconds) {
    LOG_INFO(Kernel, "called");
    if (!timezone) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (posix_gettimeofday(nullptr, timezone) != 0) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // The zone is not read back from the game's record, which it may change meanwhile.
    const s64 minutes_west = Common::Host::LoadZoneInfo().std_seconds_west / 60;
    // Daylight time applies when the C library says it does at that local time.
    bool dst = false;
    // Only the daylight flag is used from this call; the UTC value is worked out below from the
    // zone's standard offset.
    Common::Host::LocalToUtc(param_1, &dst);
    // For a zone 300 minutes west with daylight time, local 1,000,000 gives 1,000,000 + 18,000 -
    // 3,600 = 1,014,400.
    const s64 utc = param_1 + minutes_west * 60 - (dst ? 3600 : 0);
    if (seconds && !Core::WriteGuestRecord(seconds, utc)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (dst_seconds && !Core::WriteGuestRecord(dst_seconds, s32{dst ? 3600 : 0})) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

s32 sceKernelConvertUtcToLocaltime(s64 time, s64* local_time, OrbisTimesec* st, u64* dst_sec) {
    const auto zone = Common::Host::LoadZoneInfo();
    // Daylight time is that of the converted instant, not of the moment of the call.
    s64 offset_then = 0;
    bool dst_then = false;
    Common::Host::ZoneOffsetAt(time, &offset_then, &dst_then);
    const s64 std_east = -zone.std_seconds_west;
    // The part of the offset beyond standard time. With 18,000 s west, std_east is -18,000; if the
    // offset at that instant is -14,400, this gives 3,600.
    const s64 dst_offset = dst_then ? offset_then - std_east : 0;
    // Only the standard offset is applied here: 1,000,000 becomes 982,000 at 18,000 s west. The
    // daylight part is reported separately, through st and dst_sec.
    if (local_time && !Core::WriteGuestRecord(local_time, time + std_east)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // The second field receives the offset counted east, so a zone to the west arrives as a
    // wrapped unsigned value: -18,000 is stored as 4,294,949,296.
    if (st && !Core::WriteGuestRecord(st, OrbisTimesec{time, static_cast<u32>(std_east),
                                                       static_cast<u32>(dst_offset)})) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (dst_sec && !Core::WriteGuestRecord(dst_sec, static_cast<u64>(dst_offset))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

// With the base at 1,000 and the counter at 2,000, adding 500 makes the process counter read 500
// instead of 1,000. The ticks must not exceed the time already counted, or the unsigned
// subtraction in the readers wraps.
void AdvanceProcessTimeBase(u64 ticks) {
    g_tsc_base.fetch_add(ticks, std::memory_order_relaxed);
}

// The raw counter without the base, so unlike the process counter it does not stand still over a
// pause.
u64 sceKernelReadTsc() {
    return ReadTsc();
}

// May wait for the calibration on the first call, as may every call that goes through Tsc().
u64 sceKernelGetTscFrequency() {
    return Tsc().frequency;
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    return Tsc().frequency;
}

u64 sceKernelGetProcessTime() {
    return MulHigh(ReadTsc() - g_tsc_base.load(std::memory_order_relaxed), Tsc().us_factor);
}

// Counts in the ticks whose rate sceKernelGetProcessTimeCounterFrequency reports. It needs no
// factor, so it does not wait for the calibration.
u64 sceKernelGetProcessTimeCounter() {
    return ReadTsc() - g_tsc_base.load(std::memory_order_relaxed);
}

void RegisterTime(Core::Loader::SymbolsResolver* sym) {
    // Comes before the exports are registered, so the bases and the pending calibration exist by
    // the time a guest can find these calls.
    InitClocks();
    static const Export Both[] = {
        LIB_NAMED("_nanosleep", posix_nanosleep),
        LIB_NAMED("nanosleep", posix_nanosleep),
        LIB_NAMED("usleep", posix_usleep),
        LIB_NAMED("sleep", posix_sleep),
        LIB_NAMED("clock_gettime", ClockGettime),
        LIB_NAMED("clock_getres", posix_clock_getres),
        LIB_NAMED("gettimeofday", posix_gettimeofday),
    };
    // The same table is entered under two library names within one module, so a guest importing
    // from either reaches the same functions.
    RegisterExports(sym, Both, "libkernel", "libkernel");
    RegisterExports(sym, Both, "libScePosix", "libkernel");
    static const Export Posix[] = {
        LIB_NAMED("settimeofday", sceKernelSettimeofday),
        LIB_NAMED("clock_settime", posix_clock_settime),
    };
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    static const Export Kernel[] = {
        LIB_FUNCTION(sceKernelSettimeofday),
        LIB_FUNCTION(sceKernelGetProcessTime),
        LIB_FUNCTION(sceKernelGetProcessTimeCounter),
        LIB_FUNCTION(sceKernelGetProcessTimeCounterFrequency),
        LIB_FUNCTION(sceKernelGetTscFrequency),
        LIB_FUNCTION(sceKernelReadTsc),
        LIB_FUNCTION(sceKernelNanosleep),
        LIB_FUNCTION(sceKernelUsleep),
        LIB_FUNCTION(sceKernelSleep),
        LIB_FUNCTION(sceKernelClockGettime),
        LIB_FUNCTION(sceKernelClockGetres),
        LIB_FUNCTION(sceKernelGettimeofday),
        LIB_FUNCTION(sceKernelGettimezone),
        LIB_FUNCTION(sceKernelConvertLocaltimeToUtc),
        LIB_FUNCTION(sceKernelConvertUtcToLocaltime),
    };
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
