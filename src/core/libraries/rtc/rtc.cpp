// The clock library's calendar, conversions, current time and tick arithmetic. Every record
// and tick the game passes is copied in and out through checked copies; a bad pointer is
// answered as a null one.

#include "core/libraries/rtc/rtc.h"

#include <algorithm>
#include <limits>
#include "common/host/kernel_time.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/kernel/time.h"

namespace Libraries::Rtc {

namespace {

// Indexed by month - 1 and holding the common-year lengths; DaysIn supplies the 29 for a leap
// February.
constexpr u32 MonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeap(s64 year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

/// The 32-bit year rule: divisibility by 100 and 400 on the low 16 bits read as signed.
bool IsLeap32(s32 year) {
    // Agrees with IsLeap up to year 32767 and can part from it above. Year 65636 divides by 4 but
    // not by 100, so IsLeap says leap; its low 16 bits are 100, which divides by 100 and not by
    // 400, so this rule says common.
    const s16 low = static_cast<s16>(year);
    return year % 4 == 0 && (low % 100 != 0 || low % 400 == 0);
}

// The month must already be 1 to 12, since it indexes MonthDays unchecked. The caller passes the
// leap answer in, which lets each entry point choose between IsLeap and IsLeap32.
u32 DaysIn(s64 year, u32 month, bool leap) {
    return month == 2 && leap ? 29 : MonthDays[month - 1];
}

/// Days from 1970-01-01 to a proleptic Gregorian date (any year).
s64 DaysFromCivil(s64 y, u32 m, u32 d) {
    // Years are counted from March here, so January and February belong to the year before and the
    // leap day falls at the end.
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are shifted first to round down: y =
    // -1 gives era -1 and leaves yoe at 399, inside 0 to 399.
    const s64 era = (y >= 0 ? y : y - 399) / 400;
    const s64 yoe = y - era * 400;
    // Day of the March-based year: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
    const s64 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const s64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 Gregorian years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
    // For 1970-01-01: y = 1969, era 4, yoe 369, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

/// Days since 0001-01-01 of 1970-01-01.
constexpr s64 UnixEpochDays = 719162;

template <typename T>
bool Read(const T* guest, T& out) {
    return guest != nullptr && Core::ReadGuestRecord(guest, out);
}

// Turns the outcome of the copy into the library's return code, so an entry point can end with it
// directly.
template <typename T>
s32 Write(T* guest, const T& value) {
    return guest != nullptr && Core::WriteGuestRecord(guest, value) ? 0
                                                                     : ORBIS_RTC_ERROR_INVALID_POINTER;
}

u32 SdkVersion() {
    s32 version = 0;
    // A failed query counts as version 0, which sends the version-dependent calls down their older
    // branch.
    if (Libraries::Kernel::GetCompiledSdkVersion(&version) != 0) {
        return 0;
    }
    return static_cast<u32>(version);
}

/// Seconds since 1970 of a tick, rounded down, held within what the host's calls take.
s64 PosixSeconds(u64 tick) {
    // The 128-bit type keeps the difference exact both for ticks before 1970, where it is
    // negative, and for the largest 64-bit ticks.
    const __int128 micros = static_cast<__int128>(tick) - UnixEpochTicks;
    __int128 seconds = micros / 1'000'000;
    // Division rounds toward zero, so a negative remainder needs one second less: one microsecond
    // before 1970 gives quotient 0, remainder -1 and the result -1.
    if (micros % 1'000'000 < 0) {
        --seconds;
    }
    constexpr s64 Limit = s64{1} << 55;
    return static_cast<s64>(std::clamp<__int128>(seconds, -Limit, Limit));
}

// Shared by the fixed-length additions. The sum is modulo 2^64, so a negative amount cast to u64
// subtracts, and no range is checked. The input is copied before the write, so out and in may be
// the same record.
s32 AddTicks(OrbisRtcTick* out, const OrbisRtcTick* in, u64 amount) {
    OrbisRtcTick t;
    if (out == nullptr || !Read(in, t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    return Write(out, OrbisRtcTick{t.tick + amount});
}

s32 SetClock(const OrbisRtcTick* tick, s32 clock_id) {
    LOG_INFO(Lib_Rtc, "called");
    OrbisRtcTick t;
    if (!Read(tick, t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    // The epoch itself is refused too; the first tick accepted is one microsecond after
    // 1970-01-01. This also keeps the subtraction below from wrapping.
    if (t.tick <= UnixEpochTicks) {
        return ORBIS_RTC_ERROR_INVALID_VALUE;
    }
    if (clock_id < 0) {
        Libraries::Kernel::sceKernelSettimeofday();
    } else {
        // Whole seconds and the remainder in nanoseconds: 1,500,000 microseconds past the epoch
        // become 1 second and 500,000,000 nanoseconds.
        const s64 micros = static_cast<s64>(t.tick - UnixEpochTicks);
        const Libraries::Kernel::OrbisKernelTimespec ts{micros / 1'000'000,
                                                       (micros % 1'000'000) * 1000};
        Libraries::Kernel::posix_clock_settime(clock_id, &ts);
    }
    return 0;
}

} // namespace

OrbisRtcDateTime TickToDateTime(u64 tick) {
    const s64 days = static_cast<s64>(tick / TicksPerDay);
    const u64 rest = tick % TicksPerDay;
    // Civil date from days since 1970 (exact for every day a 64-bit tick reaches).
    const s64 z = days - UnixEpochDays + 719468;
    // No rounding fix is needed as in DaysFromCivil: days is never negative, so z is at least 306.
    const s64 era = z / 146097;
    const s64 doe = z - era * 146097;
    // Takes the leap days out of the day count before dividing by 365, so that the last day of a
    // 4, 100 or 400 year cycle does not spill into the next year.
    const s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. Tick 0 traces as z = 306, era 0, yoe 0, doy 306, mp 10, then
    // day 1, month 1 and year 1: 0001-01-01.
    const s64 mp = (5 * doy + 2) / 153;
    const u32 day = static_cast<u32>(doy - (153 * mp + 2) / 5 + 1);
    const u32 month = static_cast<u32>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they get the next calendar year's
    // number.
    const s64 year = yoe + era * 400 + (month <= 2);
    OrbisRtcDateTime dt{};
    // Ticks reach far past year 65535, and such years wrap: 65536 is stored as 0. Callers that
    // need a real date check the range afterwards.
    dt.year = static_cast<u16>(year);
    dt.month = static_cast<u16>(month);
    dt.day = static_cast<u16>(day);
    dt.hour = static_cast<u16>(rest / TicksPerHour);
    dt.minute = static_cast<u16>(rest % TicksPerHour / TicksPerMinute);
    dt.second = static_cast<u16>(rest % TicksPerMinute / TicksPerSecond);
    dt.microsecond = static_cast<u32>(rest % TicksPerSecond);
    return dt;
}

// Checks run from year down to microsecond and the first failure decides the code. The month has
// to pass before the day is looked at, because DaysIn uses it as a table index.
s32 ValidateDateTime(const OrbisRtcDateTime& dt) {
    if (dt.year < 1 || dt.year > 9999) {
        return ORBIS_RTC_ERROR_INVALID_YEAR;
    }
    if (dt.month < 1 || dt.month > 12) {
        return ORBIS_RTC_ERROR_INVALID_MONTH;
    }
    if (dt.day < 1 || dt.day > DaysIn(dt.year, dt.month, IsLeap(dt.year))) {
        return ORBIS_RTC_ERROR_INVALID_DAY;
    }
    if (dt.hour > 23) {
        return ORBIS_RTC_ERROR_INVALID_HOUR;
    }
    if (dt.minute > 59) {
        return ORBIS_RTC_ERROR_INVALID_MINUTE;
    }
    // Second 60 is refused, so a leap second cannot be expressed.
    if (dt.second > 59) {
        return ORBIS_RTC_ERROR_INVALID_SECOND;
    }
    if (dt.microsecond > 999'999) {
        return ORBIS_RTC_ERROR_INVALID_MICROSECOND;
    }
    return 0;
}

// Checks nothing itself; callers validate the record or build it from a tick first. Adding
// UnixEpochDays moves the day count's origin to 0001-01-01, so that date at midnight is tick 0 and
// 1970-01-01 00:00:01 is UnixEpochTicks + 1,000,000.
u64 DateTimeToTick(const OrbisRtcDateTime& dt) {
    const u64 days = static_cast<u64>(DaysFromCivil(dt.year, dt.month, dt.day) + UnixEpochDays);
    return days * TicksPerDay + dt.hour * TicksPerHour + dt.minute * TicksPerMinute +
           dt.second * TicksPerSecond + dt.microsecond;
}

s32 LocalOffsetAtUtc(u64 utc_tick) {
    s64 east = 0;
    bool dst = false;
    Common::Host::ZoneOffsetAt(PosixSeconds(utc_tick), &east, &dst);
    // The host's offset is in seconds; any part below a whole minute is dropped.
    return static_cast<s32>(east / 60);
}

s32 LocalOffsetAtLocal(u64 local_tick) {
    const s64 local = PosixSeconds(local_tick);
    bool dst = false;
    const s64 utc = Common::Host::LocalToUtc(local, &dst);
    // -1 marks a failure but is also the second just before 1970. When the local time is itself -1
    // the answer is taken as real, giving offset 0.
    if (utc == -1 && local != -1) {
        // No answer from the host for that wall-clock time: the offset of the same instant.
        return LocalOffsetAtUtc(local_tick);
    }
    // Local minus UTC is positive east of Greenwich: local 3600 against UTC 0 gives 60 minutes.
    return static_cast<s32>((local - utc) / 60);
}

// The output is left alone when the clock cannot be read, so callers have to test the result
// before using it.
bool CurrentTick(u64* tick) {
    s64 sec = 0;
    s64 nsec = 0;
    if (!Common::Host::ReadKernelClock(Common::Host::KernelClock::Realtime, &sec, &nsec)) {
        return false;
    }
    *tick = static_cast<u64>(sec) * TicksPerSecond + static_cast<u64>(nsec) / 1000 +
            UnixEpochTicks;
    return true;
}

s32 sceRtcCheckValid(const OrbisRtcDateTime* time) {
    OrbisRtcDateTime dt;
    if (!Read(time, dt)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    return ValidateDateTime(dt);
}

// Not a three-way comparison: 1 when the first tick is earlier or equal, 0 when it is later.
// Errors are negative, so they stay distinct from both answers.
s32 sceRtcCompareTick(const OrbisRtcTick* a, const OrbisRtcTick* b) {
    OrbisRtcTick x;
    OrbisRtcTick y;
    if (!Read(a, x) || !Read(b, y)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    return x.tick <= y.tick ? 1 : 0;
}

s32 sceRtcConvertLocalTimeToUtc(const OrbisRtcTick* local, OrbisRtcTick* utc) {
    OrbisRtcTick t;
    if (!Read(local, t) || utc == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    // The offset is looked up for the wall-clock time, not for a UTC instant. It may be negative;
    // the cast and the wrapping product then make the subtraction add, so -300 moves the tick 300
    // minutes later.
    const s64 offset = LocalOffsetAtLocal(t.tick);
    return Write(utc, OrbisRtcTick{t.tick - static_cast<u64>(offset) * TicksPerMinute});
}

s32 sceRtcConvertUtcToLocalTime(const OrbisRtcTick* utc, OrbisRtcTick* local) {
    OrbisRtcTick t;
    if (!Read(utc, t) || local == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    const s64 offset = LocalOffsetAtUtc(t.tick);
    return Write(local, OrbisRtcTick{t.tick + static_cast<u64>(offset) * TicksPerMinute});
}

s32 sceRtcEnd() {
    return 0;
}

s32 sceRtcInit() {
    return 0;
}

// A null pointer answers a positive value here, so a caller testing only for negative codes does
// not see it as an error.
s32 sceRtcGetCurrentTick(OrbisRtcTick* tick) {
    if (tick == nullptr) {
        return ORBIS_RTC_NULL_CURRENT_TIME;
    }
    u64 now = 0;
    if (CurrentTick(&now)) {
        return Write(tick, OrbisRtcTick{now});
    }
    return 0;
}

// Reads the same realtime clock as sceRtcGetCurrentTick, but answers null and an unreadable clock
// with negative codes.
s32 sceRtcGetCurrentNetworkTick(OrbisRtcTick* tick) {
    if (tick == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    u64 now = 0;
    if (!CurrentTick(&now)) {
        return ORBIS_RTC_ERROR_NOT_INITIALIZED;
    }
    return Write(tick, OrbisRtcTick{now});
}

s32 sceRtcGetCurrentClock(OrbisRtcDateTime* time, s32 offset_minutes) {
    if (time == nullptr) {
        return ORBIS_RTC_NULL_CURRENT_TIME;
    }
    u64 now = 0;
    if (!CurrentTick(&now)) {
        return ORBIS_RTC_ERROR_NOT_INITIALIZED;
    }
    // The offset is widened with its sign before the unsigned product, so -60 takes one hour off
    // the current tick.
    const u64 shifted = now + static_cast<u64>(static_cast<s64>(offset_minutes)) * TicksPerMinute;
    return Write(time, TickToDateTime(shifted));
}

s32 sceRtcGetCurrentClockLocalTime(OrbisRtcDateTime* time) {
    if (time == nullptr) {
        return ORBIS_RTC_NULL_CURRENT_TIME;
    }
    u64 now = 0;
    if (!CurrentTick(&now)) {
        return ORBIS_RTC_ERROR_NOT_INITIALIZED; // nothing written
    }
    // The offset is the one in force at this very instant, so daylight time is reflected.
    const s64 offset = LocalOffsetAtUtc(now);
    return Write(time, TickToDateTime(now + static_cast<u64>(offset) * TicksPerMinute));
}

s32 sceRtcGetDayOfWeek(s32 year, s32 month, s32 day) {
    // Programs built with a newer SDK get the 9999 limit; for the others any positive year passes.
    if (SdkVersion() > 0x02FFFFFF) {
        if (year < 1 || year > 9999) {
            return ORBIS_RTC_ERROR_INVALID_YEAR;
        }
    } else if (year <= 0) {
        return ORBIS_RTC_ERROR_INVALID_YEAR;
    }
    if (month < 1 || month > 12) {
        return ORBIS_RTC_ERROR_INVALID_MONTH;
    }
    if (day <= 0 || static_cast<u32>(day) > DaysIn(year, month, IsLeap32(year))) {
        return ORBIS_RTC_ERROR_INVALID_DAY;
    }
    // Years above 32767 are read through their low 16 bits as signed: 65537 counts as year 1 and
    // 32768 as -32768, which DaysFromCivil accepts.
    const s64 y = year > 32767 ? static_cast<s16>(year) : year;
    const s64 days = DaysFromCivil(y, static_cast<u32>(month), static_cast<u32>(day));
    // 0 is Sunday; day 0, 1970-01-01, was a Thursday and gives 4. The second modulo keeps earlier
    // dates in range: day -5 gives -1, then 6, a Saturday.
    return static_cast<s32>(((days + 4) % 7 + 7) % 7);
}

// Has no upper year limit and does not depend on the SDK version. February of 1900 gives 28, of
// 2000 gives 29.
s32 sceRtcGetDaysInMonth(s32 year, s32 month) {
    if (year <= 0) {
        return ORBIS_RTC_ERROR_INVALID_YEAR;
    }
    if (month < 1 || month > 12) {
        return ORBIS_RTC_ERROR_INVALID_MONTH;
    }
    return static_cast<s32>(DaysIn(year, month, IsLeap32(year)));
}

s32 sceRtcGetDosTime(const OrbisRtcDateTime* time, u32* dos) {
    OrbisRtcDateTime dt;
    if (!Read(time, dt) || dos == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    // Validation first guarantees that the day, month and time fit their bit fields below without
    // spilling into a neighbour.
    if (const s32 invalid = ValidateDateTime(dt)) {
        return invalid;
    }
    // Seconds are kept in steps of two, so an odd second is lost. The year has seven bits counted
    // from 1980: 2024-03-15 12:30:45 packs year 44, month 3, day 15, hour 12, minute 30 and second
    // value 22.
    const u32 value = (dt.second / 2u) | (u32{dt.minute} << 5) | (u32{dt.hour} << 11) |
                      (u32{dt.day} << 16) | (u32{dt.month} << 21) |
                      ((static_cast<u32>(dt.year - 1980) & 0x7F) << 25);
    return Write(dos, value);
}

s32 sceRtcGetTick(const OrbisRtcDateTime* time, OrbisRtcTick* tick) {
    OrbisRtcDateTime dt;
    if (!Read(time, dt) || tick == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    if (const s32 invalid = ValidateDateTime(dt)) {
        return invalid;
    }
    return Write(tick, OrbisRtcTick{DateTimeToTick(dt)});
}

u32 sceRtcGetTickResolution() {
    return 1'000'000;
}

s32 sceRtcGetTime_t(const OrbisRtcDateTime* time, s64* posix) {
    OrbisRtcDateTime dt;
    if (!Read(time, dt) || posix == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    if (const s32 invalid = ValidateDateTime(dt)) {
        return invalid;
    }
    const u64 tick = DateTimeToTick(dt);
    // Dates before 1970 answer 0 rather than a negative time, and the microseconds are dropped.
    const s64 value = tick < UnixEpochTicks ? 0 : static_cast<s64>((tick - UnixEpochTicks) / 1'000'000);
    return Write(posix, value);
}

s32 sceRtcGetWin32FileTime(const OrbisRtcDateTime* time, u64* file_time) {
    OrbisRtcDateTime dt;
    if (!Read(time, dt) || file_time == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    if (const s32 invalid = ValidateDateTime(dt)) {
        return invalid;
    }
    const u64 tick = DateTimeToTick(dt);
    // File time counts 100-nanosecond units from 1601, hence ten per microsecond; earlier dates
    // answer 0.
    return Write(file_time, tick < Win32EpochTicks ? u64{0} : (tick - Win32EpochTicks) * 10);
}

s32 sceRtcIsLeapYear(s32 year) {
    if (year <= 0) {
        return ORBIS_RTC_ERROR_INVALID_YEAR;
    }
    return IsLeap32(year) ? 1 : 0;
}

s32 sceRtcSetConf() {
    LOG_INFO(Lib_Rtc, "called");
    Libraries::Kernel::sceKernelSettimeofday();
    return 0;
}

// The negative clock id selects the sceKernelSettimeofday path in SetClock; the network variants
// below pass real ids to posix_clock_settime.
s32 sceRtcSetCurrentTick(const OrbisRtcTick* tick) {
    return SetClock(tick, -1);
}

s32 sceRtcSetCurrentNetworkTick(const OrbisRtcTick* tick) {
    return SetClock(tick, 16);
}

s32 sceRtcSetCurrentDebugNetworkTick(const OrbisRtcTick* tick) {
    return SetClock(tick, 17);
}

s32 sceRtcSetCurrentAdNetworkTick(const OrbisRtcTick* tick) {
    return SetClock(tick, 18);
}

// Unpacks without validating, so the record may be no real date: 0 gives month 0 and day 0 of
// 1980, which sceRtcCheckValid refuses with the month code.
s32 sceRtcSetDosTime(OrbisRtcDateTime* time, u32 dos) {
    if (time == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    OrbisRtcDateTime dt{};
    dt.second = static_cast<u16>((dos & 0x1F) * 2);
    dt.minute = static_cast<u16>((dos >> 5) & 0x3F);
    dt.hour = static_cast<u16>((dos >> 11) & 0x1F);
    dt.day = static_cast<u16>((dos >> 16) & 0x1F);
    dt.month = static_cast<u16>((dos >> 21) & 0x0F);
    dt.year = static_cast<u16>(1980 + (dos >> 25));
    return Write(time, dt);
}

s32 sceRtcSetTick(OrbisRtcDateTime* time, const OrbisRtcTick* tick) {
    OrbisRtcTick t;
    if (time == nullptr || !Read(tick, t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    return Write(time, TickToDateTime(t.tick));
}

s32 sceRtcSetTime_t(OrbisRtcDateTime* time, s64 posix) {
    if (time == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    // Newer programs have negative times refused. For older ones the low 32 bits are read as
    // unsigned, so -1 becomes 4294967295, a moment in 2106.
    if (SdkVersion() > 0x02FFFFFF) {
        if (posix < 0) {
            return ORBIS_RTC_ERROR_INVALID_VALUE;
        }
    } else {
        posix = static_cast<u32>(posix);
    }
    return Write(time, TickToDateTime(static_cast<u64>(posix) * TicksPerSecond + UnixEpochTicks));
}

s32 sceRtcSetWin32FileTime(OrbisRtcDateTime* time, s64 file_time) {
    if (time == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    // Divided while still signed, so a negative file time counts back from 1601: -10 lands one
    // microsecond before it. Units below a microsecond are dropped.
    return Write(time, TickToDateTime(static_cast<u64>(file_time / 10) + Win32EpochTicks));
}

// The s64 step extends the sign, and the product and sum wrap modulo 2^64, so -1 day subtracts
// exactly 86,400,000,000 ticks.
s32 sceRtcTickAddDays(OrbisRtcTick* out, const OrbisRtcTick* in, s32 days) {
    return AddTicks(out, in, static_cast<u64>(static_cast<s64>(days)) * TicksPerDay);
}

s32 sceRtcTickAddHours(OrbisRtcTick* out, const OrbisRtcTick* in, s32 hours) {
    return AddTicks(out, in, static_cast<u64>(static_cast<s64>(hours)) * TicksPerHour);
}

s32 sceRtcTickAddMicroseconds(OrbisRtcTick* out, const OrbisRtcTick* in, s64 microseconds) {
    return AddTicks(out, in, static_cast<u64>(microseconds));
}

s32 sceRtcTickAddMinutes(OrbisRtcTick* out, const OrbisRtcTick* in, s64 minutes) {
    return AddTicks(out, in, static_cast<u64>(minutes) * TicksPerMinute);
}

s32 sceRtcTickAddSeconds(OrbisRtcTick* out, const OrbisRtcTick* in, s64 seconds) {
    return AddTicks(out, in, static_cast<u64>(seconds) * TicksPerSecond);
}

s32 sceRtcTickAddWeeks(OrbisRtcTick* out, const OrbisRtcTick* in, s32 weeks) {
    return AddTicks(out, in, static_cast<u64>(static_cast<s64>(weeks)) * TicksPerWeek);
}

s32 sceRtcTickAddMonths(OrbisRtcTick* out, const OrbisRtcTick* in, s32 months) {
    OrbisRtcTick t;
    if (out == nullptr || !Read(in, t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    // Zero returns the tick as it came, skipping the year check that any other count goes through.
    if (months == 0) {
        return Write(out, t);
    }
    OrbisRtcDateTime dt = TickToDateTime(t.tick);
    // Both parts carry the sign of months: -14 splits into q = -1 and r = -2.
    const s32 q = months / 12;
    const s32 r = months - 12 * q;
    s32 year = dt.year + q;
    s32 month = dt.month + r;
    // One carry is enough because r lies between -11 and 11. January 2024 minus 14 months gives
    // year 2023 and month -1, which becomes month 11 of 2022.
    if (month < 1 || month > 12) {
        month += months > 0 ? -12 : 12;
        year += months > 0 ? 1 : -1;
    }
    dt.year = static_cast<u16>(year);
    dt.month = static_cast<u16>(month);
    const u32 length = DaysIn(dt.year, dt.month, IsLeap32(dt.year));
    // The day is pulled back to the target month's end: 31 January plus one month gives 28 or 29
    // February.
    dt.day = static_cast<u16>(std::min<u32>(dt.day, length));
    if (dt.year < 1 || dt.year > 9999) {
        return ORBIS_RTC_ERROR_INVALID_YEAR;
    }
    return Write(out, OrbisRtcTick{DateTimeToTick(dt)});
}

s32 sceRtcTickAddYears(OrbisRtcTick* out, const OrbisRtcTick* in, s32 years) {
    OrbisRtcTick t;
    if (out == nullptr || !Read(in, t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    if (years == 0) {
        return Write(out, t);
    }
    OrbisRtcDateTime dt = TickToDateTime(t.tick);
    dt.year = static_cast<u16>(dt.year + years);
    if (dt.year < 1 || dt.year > 9999) {
        return ORBIS_RTC_ERROR_INVALID_YEAR;
    }
    // Unlike the month addition, the day is not pulled back: 29 February 2024 plus 1 year is
    // refused, plus 4 years is accepted.
    if (dt.day > DaysIn(dt.year, dt.month, IsLeap(dt.year))) {
        return ORBIS_RTC_ERROR_INVALID_DAY;
    }
    return Write(out, OrbisRtcTick{DateTimeToTick(dt)});
}

} // namespace Libraries::Rtc
