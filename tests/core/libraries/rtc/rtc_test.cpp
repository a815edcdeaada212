// The clock library against references Python computed at build time (datetime, zipfile's DOS
// encoding, email.utils' RFC 2822 texts), the host zone's offsets against glibc under several
// TZ settings, the calendar and arithmetic edge cases, and the texts read back.

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <optional>
#include <string>
#include <gtest/gtest.h>
#include "common/elf_info.h"
#include "core/libraries/rtc/rtc.h"
#include "core/loader/symbols_resolver.h"
#include "rtc_reference.h"
#include "support/bad_pages.h"
#include "support/test_env.h"

namespace {

using namespace Libraries::Rtc;

// Checks the clock library by sending dates to ticks, other time formats and texts and back again,
// with the tick, microseconds counted from 0001-01-01, as the common form. Small helpers build
// dates and ticks, and expected values come from a reference table, fixed constants or the host's
// C library. Two pieces of process-wide state steer some results, the SDK version and the TZ
// variable, so tests change them inside scoped objects. Outputs are often preset to a marker
// value, which shows whether a failing call left them alone.
OrbisRtcDateTime Record(const RtcReference& r) {
    return {static_cast<u16>(r.year),   static_cast<u16>(r.month),  static_cast<u16>(r.day),
            static_cast<u16>(r.hour),   static_cast<u16>(r.minute), static_cast<u16>(r.second),
            static_cast<u32>(r.microsecond)};
}

// Nothing is validated, so impossible dates such as month 13 can be built on purpose. Omitted time
// fields mean midnight.
OrbisRtcDateTime Date(u16 y, u16 m, u16 d, u16 h = 0, u16 mi = 0, u16 s = 0, u32 us = 0) {
    return {y, m, d, h, mi, s, us};
}

// A date the library refuses fails the test through EXPECT but does not stop it; the tick returned
// is then 0, the same as for 0001-01-01.
u64 TickOf(const OrbisRtcDateTime& dt) {
    OrbisRtcTick t{};
    EXPECT_EQ(sceRtcGetTick(&dt, &t), 0);
    return t.tick;
}

// Comparing bytes is enough because six 16-bit fields followed by a 32-bit one leave no padding.
bool Same(const OrbisRtcDateTime& a, const OrbisRtcDateTime& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

/// Sets the game's compiled SDK version for the life of the object.
struct ScopedSdk {
    // The destructor writes 0 rather than the former value, so these scopes are used one after
    // another, not nested.
    explicit ScopedSdk(u32 version) { Common::ElfInfo::Instance().sdk_ver = version; }
    ~ScopedSdk() { Common::ElfInfo::Instance().sdk_ver = 0; }
};

TEST(RtcConversions, AgreeWithPythonsCalendar) {
    for (const auto& r : RtcReferences) {
        SCOPED_TRACE(r.rfc3339[0]);
        const OrbisRtcDateTime dt = Record(r);
        OrbisRtcTick tick{};
        ASSERT_EQ(sceRtcGetTick(&dt, &tick), 0);
        EXPECT_EQ(tick.tick, r.tick);
        OrbisRtcDateTime back{};
        ASSERT_EQ(sceRtcSetTick(&back, &tick), 0);
        EXPECT_TRUE(Same(back, dt));
        // The presets -7 and 7 make an output that was not written stand out from a real result.
        s64 posix = -7;
        ASSERT_EQ(sceRtcGetTime_t(&dt, &posix), 0);
        EXPECT_EQ(posix, r.posix);
        u64 file_time = 7;
        ASSERT_EQ(sceRtcGetWin32FileTime(&dt, &file_time), 0);
        EXPECT_EQ(file_time, r.file_time);
        // A reference with dos 0 skips the DOS round trip; that format begins in 1980.
        if (r.dos != 0) {
            u32 dos = 0;
            ASSERT_EQ(sceRtcGetDosTime(&dt, &dos), 0);
            EXPECT_EQ(dos, r.dos);
            OrbisRtcDateTime from_dos{};
            ASSERT_EQ(sceRtcSetDosTime(&from_dos, dos), 0);
            // DOS time stores seconds in steps of two and has no fraction, so 59 comes back as 58
            // and the microseconds as 0.
            EXPECT_EQ(from_dos.second, r.second & ~1);
            EXPECT_EQ(from_dos.microsecond, 0u);
        }
        EXPECT_EQ(sceRtcGetDayOfWeek(r.year, r.month, r.day), r.weekday);
        for (std::size_t i = 0; i < std::size(RtcOffsets); ++i) {
            char text[40];
            // The filler shows up in the comparison if the formatter leaves out the terminating
            // zero.
            std::memset(text, '#', sizeof(text));
            ASSERT_EQ(sceRtcFormatRFC2822(text, &tick, RtcOffsets[i]), 0);
            EXPECT_STREQ(text, r.rfc2822[i]);
            ASSERT_EQ(sceRtcFormatRFC3339(text, &tick, RtcOffsets[i]), 0);
            EXPECT_STREQ(text, r.rfc3339[i]);
            // Read back: the tick to hundredths of a second, whatever the offset.
            OrbisRtcTick parsed{};
            ASSERT_EQ(sceRtcParseRFC3339(&parsed, text), 0);
            // The text holds two decimals, so the remainder below 10,000 microseconds is lost: a
            // fraction of 123,456 comes back as 120,000.
            EXPECT_EQ(parsed.tick, r.tick - r.tick % 10'000);
            // This parses the reference text because the buffer now holds the RFC 3339 form. RFC
            // 2822 has no fraction, so the tick is cut to the whole second.
            ASSERT_EQ(sceRtcParseDateTime(&parsed, r.rfc2822[i]), 0);
            EXPECT_EQ(parsed.tick, r.tick - r.tick % 1'000'000);
        }
    }
}

TEST(RtcConversions, RangeEndsAndSetters) {
    EXPECT_EQ(TickOf(Date(1, 1, 1)), 0u);
    EXPECT_EQ(TickOf(Date(9999, 12, 31, 23, 59, 59, 999999)), 315'537'897'599'999'999u);
    // Monday counts as 1; the last supported day is a Friday, 5.
    EXPECT_EQ(sceRtcGetDayOfWeek(1, 1, 1), 1);
    EXPECT_EQ(sceRtcGetDayOfWeek(9999, 12, 31), 5);
    char text[40];
    const OrbisRtcTick zero{0};
    ASSERT_EQ(sceRtcFormatRFC2822(text, &zero, 0), 0);
    // The year is printed without leading zeros, so year 1 takes one digit in both formats.
    EXPECT_STREQ(text, "Mon, 01 Jan 1 00:00:00 +0000");
    ASSERT_EQ(sceRtcFormatRFC3339(text, &zero, 0), 0);
    EXPECT_STREQ(text, "1-01-01T00:00:00.00Z");
    // Past 9999 the RFC 2822 text is not written, the RFC 3339 one is.
    const OrbisRtcTick last{315'537'897'599'999'999u};
    std::strcpy(text, "untouched");
    // One minute of offset carries 9999-12-31 23:59:59 into year 10000. The call still returns 0,
    // so the buffer alone tells that nothing was written.
    EXPECT_EQ(sceRtcFormatRFC2822(text, &last, 1), 0);
    EXPECT_STREQ(text, "untouched");
    // An offset of -1 minute would go below tick 0; this too returns 0 and leaves the buffer as it
    // was.
    EXPECT_EQ(sceRtcFormatRFC2822(text, &zero, -1), 0);
    EXPECT_STREQ(text, "untouched");
    ASSERT_EQ(sceRtcFormatRFC3339(text, &last, 1), 0);
    EXPECT_STREQ(text, "10000-01-01T00:00:59.99+00:01");

    OrbisRtcDateTime dt{};
    // The DOS fields are unpacked without validation: all zero bits mean year 1980 + 0 with month
    // 0 and day 0, which sceRtcCheckValid would refuse.
    ASSERT_EQ(sceRtcSetDosTime(&dt, 0), 0);
    EXPECT_TRUE(Same(dt, Date(1980, 0, 0)));
    u32 dos = 0;
    // The DOS year is seven bits counted from 1980. For 1979 the difference -1 wraps to 127, which
    // reads back as 1980 + 127 = 2107.
    const auto y1979 = Date(1979, 1, 1);
    ASSERT_EQ(sceRtcGetDosTime(&y1979, &dos), 0);
    ASSERT_EQ(sceRtcSetDosTime(&dt, dos), 0);
    EXPECT_EQ(dt.year, 2107);
    // Windows file time counts from 1601-01-01, so 0 is exactly that midnight.
    ASSERT_EQ(sceRtcSetWin32FileTime(&dt, 0), 0);
    EXPECT_TRUE(Same(dt, Date(1601, 1, 1)));
    {
        ScopedSdk sdk{0x03000000};
        // From SDK 0x03000000 on, a negative time is refused.
        EXPECT_EQ(sceRtcSetTime_t(&dt, -1), ORBIS_RTC_ERROR_INVALID_VALUE);
    }
    {
        ScopedSdk sdk{0x02FFFFFF};
        // Below that SDK version -1 is taken as an unsigned 32-bit count: 4,294,967,295 seconds
        // after 1970 is 2106-02-07 06:28:15.
        ASSERT_EQ(sceRtcSetTime_t(&dt, -1), 0);
        EXPECT_TRUE(Same(dt, Date(2106, 2, 7, 6, 28, 15)));
        // The same version limit governs the year check: older games get a weekday for year 10000,
        // newer ones an error.
        EXPECT_EQ(sceRtcGetDayOfWeek(10000, 1, 1), 6);
    }
    {
        ScopedSdk sdk{0x03000000};
        EXPECT_EQ(sceRtcGetDayOfWeek(10000, 1, 1), ORBIS_RTC_ERROR_INVALID_YEAR);
    }
}

TEST(RtcCalendar, ValidationLeapYearsAndMonthLengths) {
    struct Case {
        OrbisRtcDateTime dt;
        s32 code;
    };
    // Fields are checked from the year down and the first bad one decides the code: year 0 with
    // month 13 reports the year. 1900 has no 29 February, being divisible by 100 but not by 400,
    // while 2000 has one.
    const Case cases[] = {
        {Date(2024, 2, 29), 0},
        {Date(2000, 2, 29), 0},
        {Date(2023, 2, 29), ORBIS_RTC_ERROR_INVALID_DAY},
        {Date(1900, 2, 29), ORBIS_RTC_ERROR_INVALID_DAY},
        {Date(0, 1, 1), ORBIS_RTC_ERROR_INVALID_YEAR},
        {Date(10000, 1, 1), ORBIS_RTC_ERROR_INVALID_YEAR},
        {Date(0, 13, 1), ORBIS_RTC_ERROR_INVALID_YEAR},
        {Date(2024, 13, 1), ORBIS_RTC_ERROR_INVALID_MONTH},
        {Date(2024, 4, 0), ORBIS_RTC_ERROR_INVALID_DAY},
        {Date(2024, 1, 1, 24), ORBIS_RTC_ERROR_INVALID_HOUR},
        {Date(2024, 1, 1, 0, 60), ORBIS_RTC_ERROR_INVALID_MINUTE},
        {Date(2024, 1, 1, 0, 0, 60), ORBIS_RTC_ERROR_INVALID_SECOND},
        {Date(2024, 1, 1, 0, 0, 0, 1'000'000), ORBIS_RTC_ERROR_INVALID_MICROSECOND},
        {Date(2024, 1, 1, 23, 59, 59, 999'999), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dt.year << "-" << c.dt.month << "-" << c.dt.day);
        EXPECT_EQ(sceRtcCheckValid(&c.dt), c.code);
        OrbisRtcTick t{42};
        EXPECT_EQ(sceRtcGetTick(&c.dt, &t), c.code);
        // Both sides are booleans, so this demands that the tick keeps its 42 exactly when an
        // error is expected. It works because no valid date in the table has tick 42.
        EXPECT_EQ(t.tick == 42, c.code != 0) << "written only on success";
    }
    struct Year {
        s32 year;
        // Holds 1 or 0 for a valid year and the error code for a year below 1.
        s32 leap;
    };
    for (const Year y : {Year{1900, 0}, Year{2000, 1}, Year{2024, 1}, Year{2023, 0},
                         Year{0, ORBIS_RTC_ERROR_INVALID_YEAR}, Year{-4, ORBIS_RTC_ERROR_INVALID_YEAR}}) {
        EXPECT_EQ(sceRtcIsLeapYear(y.year), y.leap) << y.year;
    }
    EXPECT_EQ(sceRtcGetDaysInMonth(2000, 2), 29);
    EXPECT_EQ(sceRtcGetDaysInMonth(1900, 2), 28);
    // This call has no upper limit of 9999, unlike sceRtcCheckValid; 12000 is divisible by 400 and
    // so is a leap year.
    EXPECT_EQ(sceRtcGetDaysInMonth(12000, 2), 29);
    EXPECT_EQ(sceRtcGetDaysInMonth(0, 2), ORBIS_RTC_ERROR_INVALID_YEAR);
    EXPECT_EQ(sceRtcGetDaysInMonth(2024, 13), ORBIS_RTC_ERROR_INVALID_MONTH);
    EXPECT_EQ(sceRtcGetDayOfWeek(2000, 2, 29), 2);
    EXPECT_EQ(sceRtcGetDayOfWeek(2023, 2, 29), ORBIS_RTC_ERROR_INVALID_DAY);
    const OrbisRtcTick a{5};
    const OrbisRtcTick b{6};
    // The result is not a three-way order: 1 means the first tick is not later than the second, 0
    // that it is later.
    EXPECT_EQ(sceRtcCompareTick(&a, &a), 1);
    EXPECT_EQ(sceRtcCompareTick(&a, &b), 1);
    EXPECT_EQ(sceRtcCompareTick(&b, &a), 0);
    EXPECT_EQ(sceRtcCompareTick(&a, nullptr), ORBIS_RTC_ERROR_INVALID_POINTER);
}

TEST(RtcArithmetic, MonthsYearsAndFixedUnits) {
    struct Case {
        OrbisRtcDateTime from;
        s32 months;
        // Empty when the result would leave the supported years; the loop then expects
        // INVALID_YEAR and an untouched output.
        std::optional<OrbisRtcDateTime> to;
    };
    // The day is cut to the target month's length and the time of day is kept: 31 January 2024
    // plus one month is 29 February. Counts carry across years both ways: January 2024 minus 13
    // months is December 2022.
    const Case months[] = {
        {Date(2024, 1, 31, 7, 8, 9, 10), 1, Date(2024, 2, 29, 7, 8, 9, 10)},
        {Date(2023, 1, 31), 1, Date(2023, 2, 28)},
        {Date(2024, 3, 31), -1, Date(2024, 2, 29)},
        {Date(2024, 1, 15), -13, Date(2022, 12, 15)},
        {Date(2024, 5, 31), 25, Date(2026, 6, 30)},
        {Date(2024, 12, 15), 1, Date(2025, 1, 15)},
        {Date(9999, 12, 1), 1, std::nullopt},
        {Date(2024, 6, 6, 6), 0, Date(2024, 6, 6, 6)},
    };
    for (const auto& c : months) {
        SCOPED_TRACE(testing::Message() << c.from.year << "-" << c.from.month << " + " << c.months);
        const OrbisRtcTick in{TickOf(c.from)};
        OrbisRtcTick out{12345};
        if (c.to) {
            ASSERT_EQ(sceRtcTickAddMonths(&out, &in, c.months), 0);
            EXPECT_EQ(out.tick, TickOf(*c.to));
        } else {
            EXPECT_EQ(sceRtcTickAddMonths(&out, &in, c.months), ORBIS_RTC_ERROR_INVALID_YEAR);
            EXPECT_EQ(out.tick, 12345u);
        }
    }
    const OrbisRtcTick leap{TickOf(Date(2024, 2, 29))};
    OrbisRtcTick out{1};
    // Adding years does not shorten the day as adding months does: 29 February 2025 does not
    // exist, so the call fails and the output keeps its 1.
    EXPECT_EQ(sceRtcTickAddYears(&out, &leap, 1), ORBIS_RTC_ERROR_INVALID_DAY);
    EXPECT_EQ(out.tick, 1u);
    ASSERT_EQ(sceRtcTickAddYears(&out, &leap, 4), 0);
    EXPECT_EQ(out.tick, TickOf(Date(2028, 2, 29)));
    const OrbisRtcTick zero{0};
    ASSERT_EQ(sceRtcTickAddDays(&out, &zero, -1), 0);
    // Ticks are unsigned and the fixed units do no range check, so a day before 0 wraps to 2^64 -
    // 86,400,000,000.
    EXPECT_EQ(out.tick, 18'446'743'987'309'551'616u);
    OrbisRtcTick same{1000};
    // Input and output may be the same tick: 1,000 + 2 * 1,000,000 = 2,001,000.
    ASSERT_EQ(sceRtcTickAddSeconds(&same, &same, 2), 0);
    EXPECT_EQ(same.tick, 2'001'000u);
    ASSERT_EQ(sceRtcTickAddWeeks(&same, &same, -1), 0);
    // A week is longer than this tick, so the expected value wraps in unsigned arithmetic just as
    // the library's does.
    EXPECT_EQ(same.tick, 2'001'000u - TicksPerWeek);
    EXPECT_EQ(sceRtcTickAddHours(nullptr, &same, 1), ORBIS_RTC_ERROR_INVALID_POINTER);
}

TEST(RtcClock, CurrentTimeNullsAndSetRequests) {
    // The current-time calls have their own code for a null pointer, while the network tick uses
    // the general INVALID_POINTER.
    EXPECT_EQ(sceRtcGetCurrentTick(nullptr), ORBIS_RTC_NULL_CURRENT_TIME);
    EXPECT_EQ(sceRtcGetCurrentClock(nullptr, 0), ORBIS_RTC_NULL_CURRENT_TIME);
    EXPECT_EQ(sceRtcGetCurrentClockLocalTime(nullptr), ORBIS_RTC_NULL_CURRENT_TIME);
    EXPECT_EQ(sceRtcGetCurrentNetworkTick(nullptr), ORBIS_RTC_ERROR_INVALID_POINTER);
    OrbisRtcTick before{};
    OrbisRtcTick after{};
    ASSERT_EQ(sceRtcGetCurrentTick(&before), 0);
    ASSERT_EQ(sceRtcGetCurrentNetworkTick(&after), 0);
    const u64 host = static_cast<u64>(std::time(nullptr)) * TicksPerSecond + UnixEpochTicks;
    EXPECT_LE(before.tick, after.tick);
    // The smaller tick is taken from the larger, since an unsigned difference the other way would
    // wrap to a huge value. Five seconds allow for time_t's whole seconds and a slow run.
    EXPECT_LT(host > after.tick ? host - after.tick : after.tick - host, 5 * TicksPerSecond);
    EXPECT_EQ(sceRtcGetTickResolution(), 1'000'000u);

    // The lower limit is exclusive: the Unix epoch itself is refused, one microsecond later is
    // accepted.
    const OrbisRtcTick epoch{UnixEpochTicks};
    const OrbisRtcTick later{UnixEpochTicks + 1};
    EXPECT_EQ(sceRtcSetCurrentTick(&epoch), ORBIS_RTC_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceRtcSetCurrentTick(&later), 0);
    EXPECT_EQ(sceRtcSetCurrentNetworkTick(nullptr), ORBIS_RTC_ERROR_INVALID_POINTER);
    EXPECT_EQ(sceRtcSetCurrentAdNetworkTick(&later), 0);
    OrbisRtcTick now{};
    ASSERT_EQ(sceRtcGetCurrentTick(&now), 0);
    // An accepted request changes nothing. Had the tick just after 1970 been applied, now would
    // lie far below after.
    EXPECT_GE(now.tick, after.tick) << "the clock is not set";

    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("tick", true, [&](::Test::BadPointer kind) {
        // Each kind of bad address is passed as an output, and the library must return an error
        // instead of faulting. The input of the second call is valid, so the error can come only
        // from the output.
        auto* bad = static_cast<OrbisRtcTick*>(pages.Get(kind, sizeof(OrbisRtcTick)));
        EXPECT_EQ(sceRtcGetCurrentNetworkTick(bad), ORBIS_RTC_ERROR_INVALID_POINTER);
        EXPECT_EQ(sceRtcTickAddDays(bad, &now, 1), ORBIS_RTC_ERROR_INVALID_POINTER);
    });
}

/// glibc's offset east of UTC in minutes at a UTC tick, under the current TZ.
s32 GlibcOffset(u64 utc_tick) {
    // The subtraction is unsigned, so the tick must not lie before 1970; the callers pass dates in
    // 2026.
    const time_t t = static_cast<time_t>((utc_tick - UnixEpochTicks) / TicksPerSecond);
    tm local{};
    localtime_r(&t, &local);
    return static_cast<s32>(local.tm_gmtoff / 60);
}

TEST(RtcLocalTime, OffsetOfTheConvertedInstantUnderSeveralZones) {
    const u64 january = TickOf(Date(2026, 1, 15, 12));
    const u64 july = TickOf(Date(2026, 7, 15, 12));
    // Offsets are minutes east of UTC. New York differs between the two dates because of daylight
    // saving, and Kolkata covers an offset that is not a whole hour.
    struct Zone {
        const char* tz;
        s32 january;
        s32 july;
    };
    for (const Zone z : {Zone{"UTC", 0, 0}, Zone{"Asia/Kolkata", 330, 330},
                         Zone{"America/New_York", -300, -240}}) {
        SCOPED_TRACE(z.tz);
        ::Test::ScopedEnv env{"TZ", z.tz};
        // localtime_r need not look at a changed TZ by itself, so the zone is reloaded after
        // setting the variable.
        tzset();
        for (const auto& [utc, expected] : {std::pair{january, z.january}, std::pair{july, z.july}}) {
            // If the host lacks the zone's data, glibc falls back to UTC and this line fails too,
            // which separates a host problem from one in the library.
            EXPECT_EQ(GlibcOffset(utc), expected) << "the host has the zone data";
            OrbisRtcTick in{utc};
            OrbisRtcTick local{};
            ASSERT_EQ(sceRtcConvertUtcToLocalTime(&in, &local), 0);
            // West of Greenwich the unsigned difference wraps, so it is cast to signed: -300
            // minutes must give -18,000,000,000 microseconds.
            EXPECT_EQ(static_cast<s64>(local.tick - utc), s64{expected} * 60'000'000);
            OrbisRtcTick back{};
            ASSERT_EQ(sceRtcConvertLocalTimeToUtc(&local, &back), 0);
            EXPECT_EQ(back.tick, utc);
            char text[40];
            // The local-time formatter takes the UTC tick and finds the offset itself, so it must
            // match the plain formatter given that offset.
            ASSERT_EQ(sceRtcFormatRFC3339LocalTime(text, &in), 0);
            char expected_text[40];
            ASSERT_EQ(sceRtcFormatRFC3339(expected_text, &in, expected), 0);
            EXPECT_STREQ(text, expected_text);
        }
    }
    // By now the last ScopedEnv is gone; without another reload the C library would keep New
    // York's rules for later tests.
    tzset();
}

TEST(RtcTexts, ReadingForms) {
    const u64 utc = TickOf(Date(2026, 12, 17, 10, 5, 9));
    struct Case {
        const char* text;
        bool date_time; ///< sceRtcParseDateTime rather than sceRtcParseRFC3339
        s32 status;
        u64 tick;
    };
    // An offset is subtracted to reach UTC: 15:35:09.12+05:30 is 10:05:09 plus 120,000
    // microseconds, and -00:30 adds half an hour. The RFC 3339 parser takes a missing zone as UTC,
    // while sceRtcParseDateTime refuses the same text. Separators may vary, and the weekday name
    // is not checked.
    const Case cases[] = {
        {"2026-12-17T15:35:09.12+05:30", false, 0, utc + 120'000},
        {"2026-12-17T10:05:09Z", false, 0, utc},
        {"2026-12-17T10:05:09", false, 0, utc},
        {"2026/12/17 10.05.09Z", false, 0, utc},
        {"Thu, 17 Dec 2026 15:35:09 +0530", true, 0, utc},
        {"Thu Dec 17 10:05:09 2026", true, 0, utc},
        {"Xyz, 17 Dec 2026 10:05:09 GMT", true, 0, utc},
        {"2026-12-17T10:05:09.00-00:30", true, 0, utc + 30 * TicksPerMinute},
        {"Thu, 17 dec 2026 10:05:09 +0000", true, 0, TickOf(Date(2026, 1, 17, 10, 5, 9))},
        // Too short or broken: the missing or bad field's code, the tick untouched.
        {"2026-12-17T10:05:09", true, ORBIS_RTC_ERROR_INVALID_YEAR, 7},
        {"2026-", false, ORBIS_RTC_ERROR_INVALID_MONTH, 7},
        {"2026-1", false, ORBIS_RTC_ERROR_INVALID_DAY, 7},
        {"2026-13-17T10:05:09Z", false, ORBIS_RTC_ERROR_INVALID_MONTH, 7},
        {"2026-02-30T10:05:09Z", false, ORBIS_RTC_ERROR_INVALID_DAY, 7},
        {"2026-12-17T10:05:xxZ", false, ORBIS_RTC_ERROR_INVALID_SECOND, 7},
        {"", false, ORBIS_RTC_ERROR_INVALID_YEAR, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The 7 matches the tick given in the failing rows, so the last check also proves that a
        // refused text writes nothing.
        OrbisRtcTick t{7};
        EXPECT_EQ(c.date_time ? sceRtcParseDateTime(&t, c.text) : sceRtcParseRFC3339(&t, c.text),
                  c.status);
        EXPECT_EQ(t.tick, c.tick);
    }
    OrbisRtcTick t{};
    EXPECT_EQ(sceRtcParseRFC3339(nullptr, "x"), ORBIS_RTC_ERROR_INVALID_POINTER);
    EXPECT_EQ(sceRtcParseDateTime(&t, nullptr), ORBIS_RTC_ERROR_INVALID_POINTER);
    EXPECT_EQ(sceRtcFormatRFC3339(nullptr, nullptr, 0), ORBIS_RTC_ERROR_INVALID_POINTER);
    // A text that runs into an unreadable page is read up to it and no further.
    ::Test::BadPages pages;
    char* edge = static_cast<char*>(pages.Get(::Test::BadPointer::CutShort, 16));
    // Only these eight bytes are written, without a terminator, so the parser reaches the
    // unreadable part while looking for the day and must report the pointer.
    std::memcpy(edge, "2026-12-", 8);
    EXPECT_EQ(sceRtcParseRFC3339(&t, edge), ORBIS_RTC_ERROR_INVALID_POINTER);
    // Fractions are hundredths, two digits always.
    struct Fraction {
        u32 micro;
        const char* text;
    };
    // Fractions are cut, not rounded: 9,999 microseconds print as .00 and 999,999 as .99, so the
    // seconds field does not carry.
    for (const Fraction f : {Fraction{0, ".00Z"}, Fraction{123, ".00Z"}, Fraction{9'999, ".00Z"},
                             Fraction{50'000, ".05Z"}, Fraction{123'456, ".12Z"},
                             Fraction{999'999, ".99Z"}}) {
        const OrbisRtcTick tick{utc + f.micro};
        char text[40];
        ASSERT_EQ(sceRtcFormatRFC3339(text, &tick, 0), 0);
        // Skips the 19 characters of 2026-12-17T10:05:09 and compares just the fraction and zone.
        EXPECT_STREQ(text + 19, f.text);
    }
}

TEST(RtcRegistration, FortySevenNidsInTheConsolesOrder) {
    constexpr const char* Nids[] = {
        "lPEBYdVX0XQ", "fNaZ4DbzHAE", "8Yr143yEnRo", "M1TvFst-jrM", "8SljQx6pDP8", "eiuobaF-hK4",
        "AxHBk3eat04", "WJ3rqFwymew", "DwuHIlLGW8I", "lja0nNPWojg", "tOZ6fwwHZOA", "LN3Zcb72Q0c",
        "8lfvnRMqwEM", "ZPD1YOKI+Kw", "Ot1DE3gif84", "zO9UL3qIINQ", "HWxHOdbM-Pg", "18B2NS1y9UU",
        "CyIK-i4XdgQ", "3O7Ln8AqJ1o", "E7AR4o7Ny7E", "8w-H19ip48I", "jMNwqYr4R-k", "BtqmpTRXHgk",
        "jfRO0uTjtzA", "LlodCMDbk3o", "Ug8pCwQvh0c", "NxEI1KByvCI", "99bMGglFW3I", "fFLgmNUpChg",
        "sV2tK+yOhBU", "VLDUPKmw5L8", "qhDBtIo+auw", "d4fHLCGmY80", "aYPCd1cChyg", "ueega6v3GUw",
        "bDEVVP4bTjQ", "n5JiAJXsbcs", "NR1J0N7L2xY", "MDc5cd8HfCA", "XPIiw58C+GM", "mn-tf4QiFzk",
        "CL6y9q-XbuQ", "07O525HgICs", "AqVMssr52Rc", "gI4t194c2W8", "-5y2uJ62qS8",
    };
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    // The loop and the fixed positions 44, 40 and 22 below rely on this count, so a mismatch stops
    // the test here.
    ASSERT_EQ(records.size(), std::size(Nids));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].nid, Nids[i]) << i;
        EXPECT_EQ(records[i].library, "libSceRtc");
        EXPECT_EQ(records[i].module, "libSceRtc");
    }
    EXPECT_EQ(records[44].address, records[40].address) << "ticks and microseconds are one";
    // Calling through the registered address shows that entry 22 leads to the function returning
    // the tick resolution, which a comparison of names alone would not.
    const auto resolution = reinterpret_cast<u64 (*)()>(records[22].address);
    EXPECT_EQ(resolution(), 1'000'000u);
}

} // namespace
