// The guest clocks, sleeps and time-zone conversions.
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/time.h"
#include "core/loader/symbols_resolver.h"
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace Kernel = Libraries::Kernel;
using Kernel::OrbisKernelTimespec;

namespace {

// The zone is read once per process, so it is fixed before any test runs: one hour east of UTC
// with European summer time.
const bool zone_set = [] {
    // POSIX zone strings count their offset westward, so CET-1 means one hour ahead of UTC. Summer
    // time runs from the last Sunday of March, at the default 02:00 local time, to the last Sunday
    // of October at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return true;
}();

class KernelTime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The resolver is static so that whatever registration stores in it stays valid after this
        // function returns and through every test of the suite.
        static Core::Loader::SymbolsResolver sym;
        Kernel::RegisterTime(&sym);
    }
};

// The LL literal forces 64-bit arithmetic. Present-day realtime values come to about 1.7e18 ns,
// well below the s64 limit of about 9.2e18.
s64 Ns(const timespec& ts) {
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

s64 Ns(const OrbisKernelTimespec& ts) {
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TEST_F(KernelTime, ClockIdsAnswerLikeTheHostClocks) {
    struct Case {
        s32 id;
        clockid_t host;
        s64 slack_ns;
    };
    // Ids 16 and 19 get twice the slack of the others. Id 14 is compared with the calling thread's
    // CPU time, so the guest and host readings must stay on one thread.
    const Case cases[] = {
        {0, CLOCK_REALTIME, 50'000'000},           {9, CLOCK_REALTIME, 50'000'000},
        {10, CLOCK_REALTIME_COARSE, 50'000'000},   {13, CLOCK_REALTIME_COARSE, 50'000'000},
        {4, CLOCK_MONOTONIC, 50'000'000},          {12, CLOCK_MONOTONIC, 50'000'000},
        {16, CLOCK_REALTIME, 100'000'000},         {19, CLOCK_REALTIME, 100'000'000},
        {14, CLOCK_THREAD_CPUTIME_ID, 50'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        timespec before{}, after{};
        // Starting at -1 makes a call that reports success without writing the result fail the
        // range check on tv_nsec.
        OrbisKernelTimespec ts{-1, -1};
        // The two host readings bracket the guest one, so however long the call takes, its result
        // must lie between them, give or take the slack.
        clock_gettime(c.host, &before);
        ASSERT_EQ(Kernel::ClockGettime(c.id, &ts), 0);
        clock_gettime(c.host, &after);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1'000'000'000);
        EXPECT_GE(Ns(ts), Ns(before) - c.slack_ns);
        EXPECT_LE(Ns(ts), Ns(after) + c.slack_ns);
    }
    // Process CPU times: user and system parts.
    OrbisKernelTimespec user{}, sys{};
    ASSERT_EQ(Kernel::ClockGettime(1, &user), 0);
    ASSERT_EQ(Kernel::ClockGettime(2, &sys), 0);
    rusage usage{};
    // Host usage is read after both guest values. CPU time only grows, so it is an upper bound;
    // whole seconds are compared, which leaves the microsecond part out.
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LE(user.tv_sec, usage.ru_utime.tv_sec);
    EXPECT_LE(sys.tv_sec, usage.ru_stime.tv_sec);
}

TEST_F(KernelTime, UnsupportedClocksAndNullPointersGiveEfault) {
    OrbisKernelTimespec ts{};
    // The error slot is cleared before each call, so the 14 found afterwards comes from that call
    // and not from the previous id.
    for (const s32 id : {3, 6, 20, -1}) {
        SCOPED_TRACE(id);
        *Kernel::__Error() = 0;
        EXPECT_EQ(Kernel::ClockGettime(id, &ts), -1);
        EXPECT_EQ(*Kernel::__Error(), 14);
    }
    *Kernel::__Error() = 0;
    EXPECT_EQ(Kernel::ClockGettime(0, nullptr), -1);
    EXPECT_EQ(*Kernel::__Error(), 14);
}

TEST_F(KernelTime, ClockResolutions) {
    OrbisKernelTimespec res{};
    ASSERT_EQ(Kernel::posix_clock_getres(4, &res), 0);
    EXPECT_EQ(res.tv_sec, 0);
    EXPECT_GE(res.tv_nsec, 1);
    ASSERT_EQ(Kernel::posix_clock_getres(16, &res), 0);
    EXPECT_EQ(Ns(res), 1);
    *Kernel::__Error() = 0;
    // Id 15 has no resolution to report, although ClockGettime accepts the same id in the process
    // time test.
    EXPECT_EQ(Kernel::posix_clock_getres(15, &res), -1);
    EXPECT_EQ(*Kernel::__Error(), 14);
}

TEST_F(KernelTime, ProcessTimeCountsFromRegistration) {
    EXPECT_GE(Kernel::sceKernelGetTscFrequency(), 1'000'000u);
    EXPECT_EQ(Kernel::sceKernelGetTscFrequency(),
              Kernel::sceKernelGetProcessTimeCounterFrequency());
    const u64 t0 = Kernel::sceKernelGetProcessTime();
    const s64 start = SteadyNs();
    timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
    const u64 t1 = Kernel::sceKernelGetProcessTime();
    const s64 elapsed_us = (SteadyNs() - start) / 1000;
    // Process time counts microseconds. The tolerance is a tenth of the measured time plus 2 ms: a
    // 50 ms pause gives 50000 * 0.1 + 2000 = 7000 us either way.
    EXPECT_NEAR(static_cast<double>(t1 - t0), static_cast<double>(elapsed_us),
                elapsed_us * 0.1 + 2000);
    // The process counter must stay below the raw one, because it counts from a later starting
    // point.
    EXPECT_GT(Kernel::sceKernelReadTsc(), Kernel::sceKernelGetProcessTimeCounter());

    OrbisKernelTimespec tsc{};
    ASSERT_EQ(Kernel::ClockGettime(15, &tsc), 0);
    // Clock 15 must follow process time rather than the raw counter; dividing by 1000 brings its
    // nanoseconds to the same unit, with 5 ms allowed between the two reads.
    EXPECT_NEAR(static_cast<double>(Ns(tsc) / 1000),
                static_cast<double>(Kernel::sceKernelGetProcessTime()), 5000);
}

TEST_F(KernelTime, SleepRequestsAreCheckedAndWaitedInFull) {
    // One nanosecond count just past the largest valid value, 999'999'999, and one negative value
    // in each field.
    const OrbisKernelTimespec bad[] = {{0, 1'000'000'000}, {-1, 0}, {0, -1}};
    for (const auto& request : bad) {
        *Kernel::__Error() = 0;
        EXPECT_EQ(Kernel::posix_nanosleep(&request, nullptr), -1);
        EXPECT_EQ(*Kernel::__Error(), 22);
        // The two entry points report the same failure differently: posix_nanosleep returns -1 and
        // sets error 22, while this one returns the code itself, whose low byte 0x16 is 22.
        EXPECT_EQ(static_cast<u32>(Kernel::sceKernelNanosleep(&request, nullptr)), 0x80020016u);
    }
    EXPECT_EQ(Kernel::posix_nanosleep(nullptr, nullptr), -1);

    const OrbisKernelTimespec request{0, 20'000'000};
    // Nonzero values show that a completed sleep really writes a zero remainder.
    OrbisKernelTimespec left{9, 9};
    s64 start = SteadyNs();
    EXPECT_EQ(Kernel::posix_nanosleep(&request, &left), 0);
    // Only the lower bound is checked, as a busy host may wake the thread late.
    EXPECT_GE(SteadyNs() - start, 20'000'000);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_nsec, 0);

    start = SteadyNs();
    EXPECT_EQ(Kernel::sceKernelUsleep(15'000), 0);
    EXPECT_GE(SteadyNs() - start, 15'000'000);
    start = SteadyNs();
    EXPECT_EQ(Kernel::sceKernelNanosleep(&request, nullptr), 0);
    EXPECT_GE(SteadyNs() - start, 20'000'000);
    // Below the timer's 100 ns step the sleep returns at once.
    const OrbisKernelTimespec tiny{0, 50};
    EXPECT_EQ(Kernel::posix_nanosleep(&tiny, nullptr), 0);
}

TEST_F(KernelTime, TimeOfDayAndZone) {
    Kernel::OrbisKernelTimeval tv{};
    Kernel::OrbisKernelTimezone tz{};
    // The bounds come from the same fine clock: time() reads a coarse one, which may still
    // show the second before.
    const auto seconds_now = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    const time_t before = seconds_now();
    EXPECT_EQ(Kernel::posix_gettimeofday(&tv, &tz), 0);
    EXPECT_GE(tv.tv_sec, before);
    EXPECT_LE(tv.tv_sec, seconds_now());
    EXPECT_LT(tv.tv_usec, 1'000'000);
    // The field counts minutes west of UTC, so a zone one hour east gives -60. Both zone values
    // are expected whatever the season of the run.
    EXPECT_EQ(tz.tz_minuteswest, -60);
    EXPECT_EQ(tz.tz_dsttime, 1);
}

TEST_F(KernelTime, LocalTimeToUtcMatchesTheCLibrary) {
    // A winter and a summer local time; each is converted by mktime for reference.
    for (const int month : {0, 6}) {
        SCOPED_TRACE(month);
        tm local{};
        local.tm_year = 2024 - 1900;
        local.tm_mon = month;
        local.tm_mday = 15;
        local.tm_hour = 12;
        // With -1 mktime decides from the zone rules whether summer time applies.
        local.tm_isdst = -1;
        // mktime normalises the structure it is given and fills in tm_isdst, so it works on a
        // copy.
        tm copy = local;
        const time_t expected_utc = mktime(&copy);
        tm as_utc = local;
        // timegm reads the same wall-clock fields as if they were UTC, which gives local time as a
        // count of seconds. For noon on 15 July it lies 7200 s above the expected UTC, for January
        // 3600 s.
        const s64 local_seconds = timegm(&as_utc);

        s64 utc = 0;
        s32 dst = -1;
        Kernel::OrbisKernelTimezone tz{};
        ASSERT_EQ(Kernel::sceKernelConvertLocaltimeToUtc(local_seconds, 0, &utc, &tz, &dst), 0);
        EXPECT_EQ(utc, expected_utc);
        // The daylight part is returned separately in seconds, while tz_minuteswest keeps the
        // standard offset in both months.
        EXPECT_EQ(dst, month == 6 ? 3600 : 0);
        EXPECT_EQ(tz.tz_minuteswest, -60);
    }
    EXPECT_EQ(
        static_cast<u32>(Kernel::sceKernelConvertLocaltimeToUtc(0, 0, nullptr, nullptr, nullptr)),
        0x80020016u);
}

// Local time uses the standard offset; the daylight offset is that of the converted instant
// (whatever the date of the run), including either side of a change.
TEST_F(KernelTime, UtcToLocalUsesTheStandardOffset) {
    struct Case {
        const char* name;
        s64 utc;
        u64 dst;
    };
    const Case cases[] = {
        {"winter", 1'700'000'000, 0},             // 2023-11-14
        {"summer", 1'720'000'000, 3600},          // 2024-07-03
        {"last second of winter time", 1'711'846'799, 0},    // 2024-03-31 00:59:59 UTC
        {"first second of summer time", 1'711'846'800, 3600}, // 2024-03-31 01:00:00 UTC
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s64 local = 0;
        Kernel::OrbisTimesec st{};
        // Starts at 1, which no case expects, so an unwritten result is noticed.
        u64 dst = 1;
        ASSERT_EQ(Kernel::sceKernelConvertUtcToLocaltime(c.utc, &local, &st, &dst), 0);
        // In summer too only the standard hour is added: 1'720'000'000 gives 1'720'003'600, and
        // the wall clock is reached by adding the 3600 in dst.
        EXPECT_EQ(local, c.utc + 3600);
        EXPECT_EQ(st.t, c.utc);
        // Despite its name the field holds a positive 3600 for a zone east of UTC, the opposite
        // sign to tz_minuteswest.
        EXPECT_EQ(st.west_sec, 3600u);
        EXPECT_EQ(dst, c.dst);
        EXPECT_EQ(st.dst_sec, static_cast<u32>(c.dst));
    }
}
