/*
 * Checks how host errno values become the console's numbers and how a console errno is packed into
 * a status code and back. The first two tests cover the translation, over pairs with a known
 * answer and then over numbers the console lacks. The last covers the packing, mostly at compile
 * time, so a wrong code there stops the build.
 */
#include "common/console_errno.h"
#include <cerrno>
#include <gtest/gtest.h>

namespace {

TEST(ConsoleErrno, HostNumbersBecomeTheConsoleOnes) {
    struct Case {
        int host;
        s32 console;
    };
    // The numbers that differ between the two numberings, and a few that agree.
    constexpr Case cases[] = {
        {0, 0},          {EPERM, 1},        {ENOENT, 2},           {EINVAL, 22},
        {ERANGE, 34},    {EAGAIN, 35},      {EDEADLK, 11},         {ENAMETOOLONG, 63},
        {ENOLCK, 77},    {ENOSYS, 78},      {ENOTEMPTY, 66},       {ELOOP, 62},
        {ENOMSG, 83},    {EIDRM, 82},       {EOVERFLOW, 84},       {EILSEQ, 86},
        {ENOTSOCK, 38},  {EOPNOTSUPP, 45},  {EADDRINUSE, 48},      {ECONNRESET, 54},
        {ENOBUFS, 55},   {ETIMEDOUT, 60},   {ECONNREFUSED, 61},    {EHOSTUNREACH, 65},
        {EALREADY, 37},  {EINPROGRESS, 36}, {ESTALE, 70},          {EDQUOT, 69},
        {ECANCELED, 85}, {EOWNERDEAD, 96},  {ENOTRECOVERABLE, 95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(Common::HostErrnoToConsole(c.host), c.console);
    }
}

TEST(ConsoleErrno, HostOnlyNumbersNeverPassThrough) {
    // ENODATA (61 here) would read as ECONNREFUSED on the console.
    EXPECT_FALSE(Common::TryHostErrnoToConsole(ENODATA).has_value());
    // The optional form reports the missing counterpart, while the plain form falls back to EIO.
    EXPECT_EQ(Common::HostErrnoToConsole(ENODATA), Common::CONSOLE_EIO);
    EXPECT_EQ(Common::HostErrnoToConsole(-1), Common::CONSOLE_EIO);
}

TEST(ConsoleErrno, StatusCodesCarryTheErrno) {
    static_assert(Common::ErrnoToStatus(0) == 0);
    // The errno fills the low digits of 0x80020000: 22 is 0x16 and gives 0x80020016, 35 is 0x23.
    // Zero stays plain zero, without that base.
    static_assert(static_cast<u32>(Common::ErrnoToStatus(Common::CONSOLE_EINVAL)) == 0x80020016u);
    static_assert(static_cast<u32>(Common::ErrnoToStatus(Common::CONSOLE_EAGAIN)) == 0x80020023u);
    static_assert(Common::StatusToErrno(static_cast<s32>(0x8002003Cu)) ==
                  Common::CONSOLE_ETIMEDOUT);
    EXPECT_EQ(static_cast<u32>(Common::HostErrnoToStatus(ETIMEDOUT)), 0x8002003Cu);
    EXPECT_EQ(Common::HostErrnoToStatus(0), 0);
}

} // namespace
