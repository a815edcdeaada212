#pragma once

// The real-time clock library: ticks (microseconds since 0001-01-01 in the proleptic Gregorian
// calendar), the date-time record, their conversions (POSIX time, DOS date-time, Windows file
// time, local time), the current time, calendar questions, tick arithmetic and the RFC 2822 and
// RFC 3339 texts. No state of its own; local time uses the host zone's offset at the instant
// converted, as the kernel's time calls do.

#include <string>
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Rtc {

inline constexpr s32 ORBIS_RTC_ERROR_NOT_INITIALIZED = static_cast<s32>(0x80B50001);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_POINTER = static_cast<s32>(0x80B50002);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_VALUE = static_cast<s32>(0x80B50003);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_YEAR = static_cast<s32>(0x80B50008);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_MONTH = static_cast<s32>(0x80B50009);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_DAY = static_cast<s32>(0x80B5000A);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_HOUR = static_cast<s32>(0x80B5000B);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_MINUTE = static_cast<s32>(0x80B5000C);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_SECOND = static_cast<s32>(0x80B5000D);
inline constexpr s32 ORBIS_RTC_ERROR_INVALID_MICROSECOND = static_cast<s32>(0x80B5000E);
/// What the current-time reads answer for a null pointer (a positive value).
inline constexpr s32 ORBIS_RTC_NULL_CURRENT_TIME = 0x7FFEF9FE;

inline constexpr u64 TicksPerSecond = 1'000'000;
inline constexpr u64 TicksPerMinute = 60'000'000;
inline constexpr u64 TicksPerHour = 3'600'000'000;
inline constexpr u64 TicksPerDay = 86'400'000'000;
inline constexpr u64 TicksPerWeek = 604'800'000'000;
inline constexpr u64 UnixEpochTicks = 62'135'596'800'000'000;
inline constexpr u64 Win32EpochTicks = 50'491'123'200'000'000;

struct OrbisRtcTick {
    u64 tick;
};

struct OrbisRtcDateTime {
    u16 year;
    u16 month;
    u16 day;
    u16 hour;
    u16 minute;
    u16 second;
    u32 microsecond;
};
static_assert(sizeof(OrbisRtcDateTime) == 16);

// Host-side helpers (no guest memory).
/// The record of a tick; the year keeps its low 16 bits.
OrbisRtcDateTime TickToDateTime(u64 tick);
/// 0, or the code of the first field out of range.
s32 ValidateDateTime(const OrbisRtcDateTime& dt);
/// The tick of a valid record.
u64 DateTimeToTick(const OrbisRtcDateTime& dt);
/// Minutes east of UTC of the host's zone at the UTC tick (daylight time included where it
/// applies at that instant).
s32 LocalOffsetAtUtc(u64 utc_tick);
/// Minutes east of UTC of the host's zone at the local wall-clock tick.
s32 LocalOffsetAtLocal(u64 local_tick);
/// The current UTC tick; false when the host clock cannot be read.
bool CurrentTick(u64* tick);
/// The RFC 2822 text at the offset in minutes; empty when the local date is before year 1 or
/// after 9999.
std::string FormatRfc2822(u64 tick, s32 offset_minutes);
std::string FormatRfc3339(u64 tick, s32 offset_minutes);

s32 sceRtcCheckValid(const OrbisRtcDateTime* time);
s32 sceRtcCompareTick(const OrbisRtcTick* a, const OrbisRtcTick* b);
s32 sceRtcConvertLocalTimeToUtc(const OrbisRtcTick* local, OrbisRtcTick* utc);
s32 sceRtcConvertUtcToLocalTime(const OrbisRtcTick* utc, OrbisRtcTick* local);
s32 sceRtcEnd();
s32 sceRtcInit();
s32 sceRtcGetCurrentTick(OrbisRtcTick* tick);
s32 sceRtcGetCurrentNetworkTick(OrbisRtcTick* tick);
s32 sceRtcGetCurrentClock(OrbisRtcDateTime* time, s32 offset_minutes);
s32 sceRtcGetCurrentClockLocalTime(OrbisRtcDateTime* time);
s32 sceRtcGetDayOfWeek(s32 year, s32 month, s32 day);
s32 sceRtcGetDaysInMonth(s32 year, s32 month);
s32 sceRtcGetDosTime(const OrbisRtcDateTime* time, u32* dos);
s32 sceRtcGetTick(const OrbisRtcDateTime* time, OrbisRtcTick* tick);
u32 sceRtcGetTickResolution();
s32 sceRtcGetTime_t(const OrbisRtcDateTime* time, s64* posix);
s32 sceRtcGetWin32FileTime(const OrbisRtcDateTime* time, u64* file_time);
s32 sceRtcIsLeapYear(s32 year);
s32 sceRtcSetConf();
s32 sceRtcSetCurrentTick(const OrbisRtcTick* tick);
s32 sceRtcSetCurrentNetworkTick(const OrbisRtcTick* tick);
s32 sceRtcSetCurrentDebugNetworkTick(const OrbisRtcTick* tick);
s32 sceRtcSetCurrentAdNetworkTick(const OrbisRtcTick* tick);
s32 sceRtcSetDosTime(OrbisRtcDateTime* time, u32 dos);
s32 sceRtcSetTick(OrbisRtcDateTime* time, const OrbisRtcTick* tick);
s32 sceRtcSetTime_t(OrbisRtcDateTime* time, s64 posix);
s32 sceRtcSetWin32FileTime(OrbisRtcDateTime* time, s64 file_time);
s32 sceRtcTickAddDays(OrbisRtcTick* out, const OrbisRtcTick* in, s32 days);
s32 sceRtcTickAddHours(OrbisRtcTick* out, const OrbisRtcTick* in, s32 hours);
s32 sceRtcTickAddMicroseconds(OrbisRtcTick* out, const OrbisRtcTick* in, s64 microseconds);
s32 sceRtcTickAddMinutes(OrbisRtcTick* out, const OrbisRtcTick* in, s64 minutes);
s32 sceRtcTickAddMonths(OrbisRtcTick* out, const OrbisRtcTick* in, s32 months);
s32 sceRtcTickAddSeconds(OrbisRtcTick* out, const OrbisRtcTick* in, s64 seconds);
s32 sceRtcTickAddWeeks(OrbisRtcTick* out, const OrbisRtcTick* in, s32 weeks);
s32 sceRtcTickAddYears(OrbisRtcTick* out, const OrbisRtcTick* in, s32 years);

// Texts.
s32 sceRtcFormatRFC2822(char* buf, const OrbisRtcTick* tick, s32 offset_minutes);
s32 sceRtcFormatRFC2822LocalTime(char* buf, const OrbisRtcTick* tick);
s32 sceRtcFormatRFC3339(char* buf, const OrbisRtcTick* tick, s32 offset_minutes);
s32 sceRtcFormatRFC3339LocalTime(char* buf, const OrbisRtcTick* tick);
/// Reads an RFC 3339 text into a UTC tick. A field the text lacks gives that field's code; a
/// date that is not valid gives its code; the tick is written only on success.
s32 sceRtcParseRFC3339(OrbisRtcTick* tick, const char* text);
/// Reads an RFC 3339, RFC 2822 or asctime text, as its character at index 19 tells.
s32 sceRtcParseDateTime(OrbisRtcTick* tick, const char* text);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Rtc
