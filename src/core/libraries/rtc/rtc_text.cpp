// The clock library's texts: RFC 2822 and RFC 3339 writing, and reading RFC 3339, RFC 2822
// and asctime texts by fixed field positions (the separators are never looked at), and the
// library's registration.

#include "core/libraries/rtc/rtc.h"

#include <limits>
#include <optional>
#include <fmt/format.h>
#include <string_view>
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/libs.h"

namespace Libraries::Rtc {

namespace {

/// The longest text the readers look at; their fields all lie within the first 32 bytes.
constexpr u64 MaxParsedText = 256;

// Sunday comes first to match the weekday number that Split computes.
constexpr const char* DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Used both for writing and by MonthByName for reading, so a change of spelling or case alters
// which texts are recognised.
constexpr const char* MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LocalDate {
    // Wider than the record's 16-bit year, since a 64-bit tick can reach years in the hundreds of
    // thousands.
    s64 year;
    // Counted from 1, so the name table is indexed with month - 1.
    u32 month;
    u32 day;
    u32 hour;
    u32 minute;
    u32 second;
    u32 microsecond;
    // 0 for Sunday to 6 for Saturday.
    u32 weekday;
};

/// The calendar date of a day count since 0001-01-01 (no 16-bit cut of the year).
LocalDate Split(u64 local) {
    // The argument is a tick already shifted into the zone to be shown; the split itself knows
    // nothing of offsets.
    const s64 days = static_cast<s64>(local / TicksPerDay);
    const u64 rest = local % TicksPerDay;
    // Rebases the count to 0000-03-01, so that leap days end the March-based year. The smallest
    // value is 306, so the divisions below need no care for negatives.
    const s64 z = days - 719162 + 719468;
    const s64 era = z / 146097;
    const s64 doe = z - era * 146097;
    // Removes the accumulated leap days before dividing. For 1970-01-01, doe is 135080 and (135080
    // - 92 + 3 - 0) / 365 gives 369.
    const s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March as 0. Continuing that date, doy is 306 and mp is 10, so the month is
    // January, and the year is 369 + 1600 + 1 = 1970.
    const s64 mp = (5 * doy + 2) / 153;
    LocalDate d{};
    d.day = static_cast<u32>(doy - (153 * mp + 2) / 5 + 1);
    d.month = static_cast<u32>(mp < 10 ? mp + 3 : mp - 9);
    d.year = yoe + era * 400 + (d.month <= 2);
    d.hour = static_cast<u32>(rest / TicksPerHour);
    d.minute = static_cast<u32>(rest % TicksPerHour / TicksPerMinute);
    d.second = static_cast<u32>(rest % TicksPerMinute / TicksPerSecond);
    d.microsecond = static_cast<u32>(rest % TicksPerSecond);
    d.weekday = static_cast<u32>((days + 1) % 7); // 0001-01-01 was a Monday
    return d;
}

// Writes the offset as the two standards want it: -330 gives -0530 for RFC 2822 and -05:30 for RFC
// 3339, while zero becomes +0000 or Z.
std::string Zone(s32 offset, bool rfc3339) {
    if (offset == 0) {
        return rfc3339 ? "Z" : "+0000";
    }
    // Widened before negating because the smallest s32 has no positive counterpart in 32 bits.
    const u32 magnitude = offset < 0 ? static_cast<u32>(-static_cast<s64>(offset)) : offset;
    return fmt::format("{}{:02}{}{:02}", offset < 0 ? '-' : '+', magnitude / 60,
                       rfc3339 ? ":" : "", magnitude % 60);
}

// The extra byte carries the terminating null. The buffer's size is not passed in, so the game
// must provide enough room: an RFC 2822 text with a four-digit year and a two-digit zone hour
// takes 32 bytes.
s32 WriteText(char* buf, const std::string& text) {
    return Core::CopyToGuest(buf, text.c_str(), text.size() + 1) ? 0
                                                                 : ORBIS_RTC_ERROR_INVALID_POINTER;
}

/// The tick a formatter shows: the game's, or the current one for a null pointer.
bool TickToShow(const OrbisRtcTick* tick, u64* out) {
    // False can therefore mean an unreadable clock as well as a bad pointer; the formatters answer
    // both with the invalid-pointer code.
    if (tick == nullptr) {
        return CurrentTick(out);
    }
    OrbisRtcTick t;
    if (!Core::ReadGuestRecord(tick, t)) {
        return false;
    }
    *out = t.tick;
    return true;
}

/// A number read from a fixed slice of the text: blanks, one sign, digits. Nothing when the
/// slice holds no digit.
std::optional<s64> Field(std::string_view text, std::size_t start, std::size_t width) {
    // Has to come before substr, which throws when the start lies past the end. A slice cut short
    // by the end of the text is still read.
    if (start >= text.size()) {
        return std::nullopt;
    }
    std::string_view slice = text.substr(start, width);
    std::size_t i = 0;
    while (i < slice.size() && (slice[i] == ' ' || slice[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < slice.size() && (slice[i] == '+' || slice[i] == '-')) {
        negative = slice[i] == '-';
        ++i;
    }
    // At least one digit is required, but reading stops quietly at the first other character, so a
    // slice "7:" gives 7.
    if (i >= slice.size() || slice[i] < '0' || slice[i] > '9') {
        return std::nullopt;
    }
    s64 value = 0;
    for (; i < slice.size() && slice[i] >= '0' && slice[i] <= '9'; ++i) {
        value = value * 10 + (slice[i] - '0');
    }
    // A negative date field is not refused here. Cut to 16 bits in ReadFields it becomes a large
    // number, -5 turning into 65531, which ValidateDateTime then rejects.
    return negative ? -value : value;
}

// The match is exact, including case. An unknown name or one cut off by the end of the text counts
// as January, so the forms that use names do not report a missing month.
u16 MonthByName(std::string_view text, std::size_t start) {
    if (start + 3 > text.size()) {
        return 1;
    }
    const std::string_view name = text.substr(start, 3);
    for (u16 m = 0; m < 12; ++m) {
        if (name == MonthNames[m]) {
            return m + 1;
        }
    }
    return 1;
}

/// Field positions of one form (start index, width 2 unless said otherwise).
struct Layout {
    // Zero-based indices. Initialisers list them in this order, so {12, 8, 5, 17, 20, 23, true}
    // puts the year at 12, the month name at 8 and the day at 5.
    std::size_t year, month, day, hour, minute, second;
    bool month_by_name;
};

/// Reads the date fields of a form into a record; 0, or the code of the missing field.
s32 ReadFields(std::string_view text, const Layout& at, OrbisRtcDateTime& dt) {
    // Fields are read from year down to second, and the first one missing decides the code. The
    // record may be partly filled by then, so callers have to drop it on a nonzero result. Ranges
    // are left to Finish.
    const auto year = Field(text, at.year, 4);
    if (!year) {
        return ORBIS_RTC_ERROR_INVALID_YEAR;
    }
    dt.year = static_cast<u16>(*year);
    if (at.month_by_name) {
        dt.month = MonthByName(text, at.month);
    } else if (const auto month = Field(text, at.month, 2)) {
        dt.month = static_cast<u16>(*month);
    } else {
        return ORBIS_RTC_ERROR_INVALID_MONTH;
    }
    // Pairs each remaining position with its destination and its code; the order of the rows is
    // the order in which missing fields are reported.
    const struct {
        std::size_t at;
        u16* field;
        s32 missing;
    } rest[] = {{at.day, &dt.day, ORBIS_RTC_ERROR_INVALID_DAY},
                {at.hour, &dt.hour, ORBIS_RTC_ERROR_INVALID_HOUR},
                {at.minute, &dt.minute, ORBIS_RTC_ERROR_INVALID_MINUTE},
                {at.second, &dt.second, ORBIS_RTC_ERROR_INVALID_SECOND}};
    for (const auto& f : rest) {
        const auto value = Field(text, f.at, 2);
        if (!value) {
            return f.missing;
        }
        *f.field = static_cast<u16>(*value);
    }
    return 0;
}

/// The zone offset in minutes given by a sign at `sign` and hours and minutes after it; 0
/// when there is no sign there (UTC) or no digits after it.
s64 ZoneAt(std::string_view text, std::size_t sign, std::size_t hours, std::size_t minutes) {
    if (sign >= text.size() || (text[sign] != '+' && text[sign] != '-')) {
        return 0;
    }
    const auto h = Field(text, hours, 2);
    const auto m = Field(text, minutes, 2);
    if (!h || !m) {
        return 0;
    }
    // The sign is applied to the whole sum, so the minutes follow the hours: +05:30 gives 330 and
    // -05:30 gives -330.
    const s64 offset = *h * 60 + *m;
    return text[sign] == '-' ? -offset : offset;
}

/// Validates the record, turns it into a tick, moves it from the text's zone to UTC and writes
/// it; the tick is untouched on a refusal.
s32 Finish(OrbisRtcTick* tick, const OrbisRtcDateTime& dt, s64 offset_minutes) {
    if (const s32 invalid = ValidateDateTime(dt)) {
        return invalid;
    }
    // A zone east of UTC is ahead of it, so its offset is taken away: 00:30 on 1 January 2024 at
    // +01:00 becomes 23:30 UTC on 31 December 2023. A negative offset wraps and adds.
    const u64 utc = DateTimeToTick(dt) - static_cast<u64>(offset_minutes) * TicksPerMinute;
    return Core::WriteGuestRecord(tick, OrbisRtcTick{utc}) ? 0 : ORBIS_RTC_ERROR_INVALID_POINTER;
}

s32 ParseRfc3339Text(OrbisRtcTick* tick, std::string_view text) {
    OrbisRtcDateTime dt{};
    // The positions follow the form 2024-03-15T12:30:45, whose seconds end at index 18, which
    // leaves index 19 for a fraction or the zone.
    if (const s32 missing = ReadFields(text, {0, 5, 8, 11, 14, 17, false}, dt)) {
        return missing;
    }
    std::size_t zone = 19;
    if (text.size() > 19 && text[19] == '.') {
        // Two fraction digits, as FormatRfc3339 writes them, count hundredths: .25 gives 250,000
        // microseconds, and the zone is then expected at 22 instead of 19.
        const auto hundredths = Field(text, 20, 2);
        if (!hundredths) {
            return ORBIS_RTC_ERROR_INVALID_MICROSECOND;
        }
        dt.microsecond = static_cast<u32>(*hundredths * 10'000);
        zone = 22;
    }
    // Minutes start four characters after the sign, past two hour digits and a colon. A Z, or a
    // text that ends here, gives offset 0.
    return Finish(tick, dt, ZoneAt(text, zone, zone + 1, zone + 4));
}

/// The game's text, or nothing for a null or unreadable one.
std::optional<std::string> CopyText(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    auto copy = Core::CopyGuestString(text, MaxParsedText);
    // Only a fault is refused; with any other status the copied text goes on to the field readers,
    // which report what it lacks.
    if (copy.status == Core::GuestStringStatus::Fault) {
        return std::nullopt;
    }
    return std::move(copy.text);
}

} // namespace

std::string FormatRfc2822(u64 tick, s32 offset_minutes) {
    // Computed in 128 bits so that a shift outside the tick range is noticed instead of wrapping:
    // tick 0 at -60 minutes is negative and gives the empty text.
    const __int128 local = static_cast<__int128>(tick) +
                           static_cast<__int128>(offset_minutes) * TicksPerMinute;
    if (local < 0 || local > std::numeric_limits<u64>::max()) {
        return {};
    }
    const LocalDate d = Split(static_cast<u64>(local));
    if (d.year > 9999) {
        return {};
    }
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}", DayNames[d.weekday], d.day,
                       MonthNames[d.month - 1], d.year, d.hour, d.minute, d.second,
                       Zone(offset_minutes, false));
}

std::string FormatRfc3339(u64 tick, s32 offset_minutes) {
    // Here the shift wraps modulo 2^64 and no year is refused, so unlike the RFC 2822 text this
    // one is never empty.
    const u64 local = tick + static_cast<u64>(static_cast<s64>(offset_minutes)) * TicksPerMinute;
    const LocalDate d = Split(local);
    // The fraction has two digits and is cut, not rounded: 259,999 microseconds print as 25.
    // Parsing the text back therefore loses anything finer than a hundredth of a second.
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:02}{}", d.year, d.month, d.day, d.hour,
                       d.minute, d.second, d.microsecond / 10'000, Zone(offset_minutes, true));
}

s32 sceRtcFormatRFC2822(char* buf, const OrbisRtcTick* tick, s32 offset_minutes) {
    u64 t = 0;
    if (buf == nullptr || !TickToShow(tick, &t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    const std::string text = FormatRfc2822(t, offset_minutes);
    // A date that cannot be shown still answers 0, and the game's buffer is left untouched.
    return text.empty() ? 0 : WriteText(buf, text);
}

s32 sceRtcFormatRFC2822LocalTime(char* buf, const OrbisRtcTick* tick) {
    u64 t = 0;
    if (buf == nullptr || !TickToShow(tick, &t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    // The offset is that of the shown tick, not of the present moment, so a summer date gets its
    // daylight offset even in winter where the zone has one.
    const std::string text = FormatRfc2822(t, LocalOffsetAtUtc(t));
    return text.empty() ? 0 : WriteText(buf, text);
}

s32 sceRtcFormatRFC3339(char* buf, const OrbisRtcTick* tick, s32 offset_minutes) {
    u64 t = 0;
    if (buf == nullptr || !TickToShow(tick, &t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    return WriteText(buf, FormatRfc3339(t, offset_minutes));
}

// Like its RFC 2822 counterpart, but with no empty text to allow for, so success here means the
// buffer was written.
s32 sceRtcFormatRFC3339LocalTime(char* buf, const OrbisRtcTick* tick) {
    u64 t = 0;
    if (buf == nullptr || !TickToShow(tick, &t)) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    return WriteText(buf, FormatRfc3339(t, LocalOffsetAtUtc(t)));
}

s32 sceRtcParseRFC3339(OrbisRtcTick* tick, const char* text) {
    if (tick == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    // The text is copied once and all parsing works on that copy, so later changes to the game's
    // memory cannot affect the fields.
    const auto copy = CopyText(text);
    if (!copy) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    return ParseRfc3339Text(tick, *copy);
}

s32 sceRtcParseDateTime(OrbisRtcTick* tick, const char* text) {
    if (tick == nullptr) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    const auto copy = CopyText(text);
    if (!copy) {
        return ORBIS_RTC_ERROR_INVALID_POINTER;
    }
    const std::string_view t = *copy;
    // Index 19 tells the forms apart: in RFC 3339 it follows the seconds, in RFC 2822 it is the
    // colon after the hour, in asctime the blank before the year. Texts of 19 characters or fewer
    // yield the null character and take the asctime path, where the missing year is reported. An
    // RFC 3339 text without a zone is thus refused here, though sceRtcParseRFC3339 reads it as
    // UTC.
    const char form = t.size() > 19 ? t[19] : '\0';
    if (form == '+' || form == '-' || form == '.' || form == 'Z') {
        return ParseRfc3339Text(tick, t);
    }
    OrbisRtcDateTime dt{};
    // Positions follow the form "Fri, 15 Mar 2024 12:30:45 +0000", with a two-digit day. The zone
    // has no colon, so its minutes start three characters after the sign. The weekday name is not
    // checked against the date.
    if (form == ':') {
        if (const s32 missing = ReadFields(t, {12, 8, 5, 17, 20, 23, true}, dt)) {
            return missing;
        }
        return Finish(tick, dt, ZoneAt(t, 26, 27, 29));
    }
    // Positions follow "Fri Mar 15 12:30:45 2024". A one-digit day padded with a blank works
    // because Field skips leading blanks.
    if (const s32 missing = ReadFields(t, {20, 4, 8, 11, 14, 17, true}, dt)) {
        return missing;
    }
    // This form names no zone, so its time is taken as UTC.
    return Finish(tick, dt, 0);
}

// Some exported names share one function: the ad, debug and raw network ticks all read through
// sceRtcGetCurrentNetworkTick, the Precise RFC 3339 names use the ordinary formatters, and adding
// ticks is adding microseconds because a tick is one microsecond. Changing one of those functions
// changes each name bound to it.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Exports[] = {
        LIB_FUNCTION(sceRtcCheckValid),
        LIB_FUNCTION(sceRtcCompareTick),
        LIB_FUNCTION(sceRtcConvertLocalTimeToUtc),
        LIB_FUNCTION(sceRtcConvertUtcToLocalTime),
        LIB_FUNCTION(sceRtcEnd),
        LIB_FUNCTION(sceRtcFormatRFC2822),
        LIB_FUNCTION(sceRtcFormatRFC2822LocalTime),
        LIB_FUNCTION(sceRtcFormatRFC3339),
        LIB_FUNCTION(sceRtcFormatRFC3339LocalTime),
        LIB_NAMED("sceRtcFormatRFC3339Precise", sceRtcFormatRFC3339),
        LIB_NAMED("sceRtcFormatRFC3339PreciseLocalTime", sceRtcFormatRFC3339LocalTime),
        LIB_NAMED("sceRtcGetCurrentAdNetworkTick", sceRtcGetCurrentNetworkTick),
        LIB_FUNCTION(sceRtcGetCurrentClock),
        LIB_FUNCTION(sceRtcGetCurrentClockLocalTime),
        LIB_NAMED("sceRtcGetCurrentDebugNetworkTick", sceRtcGetCurrentNetworkTick),
        LIB_FUNCTION(sceRtcGetCurrentNetworkTick),
        LIB_NAMED("sceRtcGetCurrentRawNetworkTick", sceRtcGetCurrentNetworkTick),
        LIB_FUNCTION(sceRtcGetCurrentTick),
        LIB_FUNCTION(sceRtcGetDayOfWeek),
        LIB_FUNCTION(sceRtcGetDaysInMonth),
        LIB_FUNCTION(sceRtcGetDosTime),
        LIB_FUNCTION(sceRtcGetTick),
        LIB_FUNCTION(sceRtcGetTickResolution),
        LIB_FUNCTION(sceRtcGetTime_t),
        LIB_FUNCTION(sceRtcGetWin32FileTime),
        LIB_FUNCTION(sceRtcInit),
        LIB_FUNCTION(sceRtcIsLeapYear),
        LIB_FUNCTION(sceRtcParseDateTime),
        LIB_FUNCTION(sceRtcParseRFC3339),
        LIB_FUNCTION(sceRtcSetConf),
        LIB_FUNCTION(sceRtcSetCurrentAdNetworkTick),
        LIB_FUNCTION(sceRtcSetCurrentDebugNetworkTick),
        LIB_FUNCTION(sceRtcSetCurrentNetworkTick),
        LIB_FUNCTION(sceRtcSetCurrentTick),
        LIB_FUNCTION(sceRtcSetDosTime),
        LIB_FUNCTION(sceRtcSetTick),
        LIB_FUNCTION(sceRtcSetTime_t),
        LIB_FUNCTION(sceRtcSetWin32FileTime),
        LIB_FUNCTION(sceRtcTickAddDays),
        LIB_FUNCTION(sceRtcTickAddHours),
        LIB_FUNCTION(sceRtcTickAddMicroseconds),
        LIB_FUNCTION(sceRtcTickAddMinutes),
        LIB_FUNCTION(sceRtcTickAddMonths),
        LIB_FUNCTION(sceRtcTickAddSeconds),
        LIB_NAMED("sceRtcTickAddTicks", sceRtcTickAddMicroseconds),
        LIB_FUNCTION(sceRtcTickAddWeeks),
        LIB_FUNCTION(sceRtcTickAddYears),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libSceRtc", "libSceRtc");
}

} // namespace Libraries::Rtc
