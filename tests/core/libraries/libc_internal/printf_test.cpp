// The guest formatting engine: compared with the host's snprintf where the two agree, and
// checked case by case where the guest library prints differently.
#include "common/types.h"
#include "core/libraries/libc_internal/printf.h"
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace Libc = Libraries::LibcInternal;

namespace {

// The returned length is kept beside the text because the two may differ: length is the engine's
// full count, while text holds only what fitted into size.
struct Result {
    std::string text;
    int length;
};

// Arguments are taken by value, so string literals decay to pointers before they pass through the
// variadic call. size must not exceed the 256 bytes of the local buffer.
template <typename... Args>
Result Guest(std::size_t size, const char* format, Args... args) {
    char buffer[256];
    // With a zeroed buffer a forgotten terminator would go unnoticed; the filler makes it show up
    // in the text.
    std::memset(buffer, '#', sizeof(buffer));
    const int length = Libc::Snprintf(buffer, size, format, args...);
    // At size 0 nothing may be written, not even a terminator, so the buffer is still filler and
    // must not be read as a string.
    return {size == 0 ? std::string{} : std::string(buffer), length};
}

template <typename... Args>
Result Host(std::size_t size, const char* format, Args... args) {
    char buffer[256];
    std::memset(buffer, '#', sizeof(buffer));
    const int length = std::snprintf(buffer, size, format, args...);
    return {size == 0 ? std::string{} : std::string(buffer), length};
}

// Keeps each allowed character with an even chance and then mixes the order, so "-+ #0" can give
// "0-#", all five or none. The order varies because a parser has to accept flags in any sequence.
std::string Flags(std::mt19937_64& rng, const char* allowed) {
    std::string flags;
    const std::size_t count = std::strlen(allowed);
    for (std::size_t i = 0; i < count; ++i) {
        if (rng() % 2 == 0) {
            flags += allowed[i];
        }
    }
    std::shuffle(flags.begin(), flags.end(), rng);
    return flags;
}

// Zero padding stops at the engine's 32 places; the host pads any width.
bool ZeroPadPastCap(const std::string& flags, unsigned width) {
    // '-' cancels zero padding, so "%-040d" is padded with spaces and stays comparable. "%040d" is
    // past the cap and "%032d" is just inside it.
    return flags.find('0') != std::string::npos && flags.find('-') == std::string::npos &&
           width > 32;
}

TEST(LibcFormat, AgreesWithTheHostOnTheCommonSubset) {
    // The fixed seed makes a failing format come up again on the next run with the same standard
    // library.
    std::mt19937_64 rng(20261219);
    const char* modifiers[] = {"", "hh", "h", "l", "ll", "z"};
    const char integer_conversions[] = "diuoxX";
    const char* texts[] = {"", "a", "hello", "twelve chars", "with space"};
    int compared = 0;
    for (int i = 0; i < 4000; ++i) {
        // Six values in ten go to integers, one to characters, one to strings and two to
        // fixed-point numbers.
        const int kind = static_cast<int>(rng() % 10);
        // Widths run from 0 to 40 to reach both sides of the 32-place cap. A width of 0 is written
        // as "0", which a parser reads as the zero flag with no width.
        const unsigned width = static_cast<unsigned>(rng() % 41);
        const bool with_width = rng() % 4 != 0;
        // The brackets make padding visible at either end, and the closing one shows that parsing
        // resumes right after the conversion.
        std::string format = "<%";
        Result guest, host;
        if (kind < 6) {
            const char conversion = integer_conversions[rng() % 6];
            const std::string modifier = modifiers[rng() % 6];
            const std::string flags = Flags(rng, "-+ #0");
            // Small and large magnitudes both.
            const u64 value = rng() >> (rng() % 64);
            // This is the value left after the modifier has cut it. For example 0x100 under "hh"
            // becomes 0, and it is this 0, not the 0x100, that decides the skip below.
            const u64 used = modifier == "hh"  ? static_cast<u8>(value)
                             : modifier == "h" ? static_cast<u16>(value)
                             : modifier.empty() ? static_cast<u32>(value)
                                                : value;
            const bool alternate = flags.find('#') != std::string::npos;
            const bool alternate_counts = conversion == 'o' || conversion == 'x' ||
                                          conversion == 'X';
            // Zero with '#' is left out because the host prints "0" for "%#x" where the guest
            // prints "0x0".
            if ((with_width && ZeroPadPastCap(flags, width)) ||
                (alternate && alternate_counts && used == 0)) {
                continue;
            }
            format += flags + (with_width ? std::to_string(width) : "") + modifier + conversion +
                      ">";
            // The full 64-bit value is passed whatever the modifier says, so each engine has to
            // narrow it itself: 0x1FF under "%hhu" prints 255.
            guest = Guest(200, format.c_str(), value);
            host = Host(200, format.c_str(), value);
        } else if (kind == 6) {
            // The range is 32 to 126, printable ASCII. A 0 here would end the captured text early.
            const int c = 32 + static_cast<int>(rng() % 95);
            format += Flags(rng, "-") + (with_width ? std::to_string(width) : "") + "c>";
            guest = Guest(200, format.c_str(), c);
            host = Host(200, format.c_str(), c);
        } else if (kind == 7) {
            const char* text = texts[rng() % 5];
            // Only '-' is drawn, since the C standard leaves '0' and '#' undefined for characters
            // and strings.
            format += Flags(rng, "-") + (with_width ? std::to_string(width) : "");
            if (rng() % 2 == 0) {
                // Precisions 0 to 13 reach from cutting everything to one past the longest text,
                // which has 12 characters.
                format += "." + std::to_string(rng() % 14);
            }
            format += "s>";
            guest = Guest(200, format.c_str(), text);
            host = Host(200, format.c_str(), text);
        } else {
            const std::string flags = Flags(rng, "-+ #0");
            const int precision = static_cast<int>(rng() % 11) - 1; // -1: none
            // Scales run from 0.001 to 1e9, which keeps the values below the guest's 2147483648
            // limit for fixed-point output.
            const double scale = std::pow(10.0, static_cast<double>(rng() % 13) - 3.0);
            double value = std::uniform_real_distribution<double>(-1.0, 1.0)(rng) * scale;
            if (std::fabs(value) >= 2147483648.0) {
                value = std::fmod(value, 2147483647.0);
            }
            const int digits = precision < 0 ? 6 : precision;
            // t is the value counted in units of its last printed digit, so a fraction of exactly
            // .5 is a rounding tie. 0.25 with one digit gives t = 2.5 and distance 0, and is
            // skipped; 0.26 gives t = 2.6 and distance 0.01, and is compared.
            const double t = std::fabs(value) * std::pow(10.0, digits);
            const double tie_distance = std::fabs(t - std::floor(t) - 0.5) / std::pow(10.0, digits);
            const bool near_tie = tie_distance <= 1e-9 * std::max(std::fabs(value), 1e-300);
            // Near a tie the last digit hangs on how each engine rounds. With '#' and precision 0
            // the host prints a bare point, as in "3.", so that pair is left out too.
            if (near_tie || (with_width && ZeroPadPastCap(flags, width)) ||
                (precision == 0 && flags.find('#') != std::string::npos)) {
                continue;
            }
            format += flags + (with_width ? std::to_string(width) : "") +
                      (precision < 0 ? "" : "." + std::to_string(precision)) +
                      (rng() % 2 == 0 ? "f>" : "F>");
            guest = Guest(200, format.c_str(), value);
            host = Host(200, format.c_str(), value);
        }
        ++compared;
        EXPECT_EQ(guest.text, host.text) << "format " << format;
        EXPECT_EQ(guest.length, host.length) << "format " << format;
        // One wrong rule would otherwise report thousands of formats; the first mismatch is enough
        // to reproduce it.
        if (HasFailure()) {
            break;
        }
    }
    // Keeps the skips above from hollowing out the test: more than 3000 of the 4000 formats must
    // really have been compared.
    EXPECT_GT(compared, 3000);
}

struct Divergence {
    std::string expected;
    Result result;
};

TEST(LibcFormat, WhereTheGuestLibraryPrintsItsOwnWay) {
    // The guest calls run while this array is built, before the loop checks anything. An
    // unsupported letter is printed as it stands and takes no argument: in "%e%.2f" the 1.0 is
    // still there for the second conversion, hence "e1.00".
    const Divergence cases[] = {
        {"101", Guest(64, "%b", 5u)},
        {"0000000000001234", Guest(64, "%p", reinterpret_cast<void*>(0x1234))},
        {"00000000000000AB", Guest(64, "%5p", reinterpret_cast<void*>(0xAB))},
        {"<>", Guest(64, "<%f>", 3e9)},
        {"<>", Guest(64, "<%f>", 2147483648.0)},
        {"2147483647.000000", Guest(64, "%f", 2147483647.0)},
        {"2 4", Guest(64, "%.0f %.0f", 2.5, 3.5)},
        {"0.2", Guest(64, "%.1f", 0.25)}, // 2.5 tenths: frac 2 is even and not 0, kept
        {"1.500000000000", Guest(64, "%.12f", 1.5)},
        {"0.000000", Guest(64, "%f", -0.0)},
        {"e1.00", Guest(64, "%e%.2f", 1.0)},
        {"n.", Guest(64, "%n.", static_cast<int*>(nullptr))},
        {"", Guest(64, "%")},
        {"ab", Guest(64, "ab%5.2l")},
        {"0x0", Guest(64, "%#x", 0u)},
        {"+", Guest(64, "%+.0d", 0)},
        {"00000000000000000000000000000042", Guest(64, "%040d", 42)},
        {"-0000000000000000000000000000042", Guest(64, "%040d", -42)},
        {"%", Guest(64, "%-5%")},
        {"nan NAN", Guest(64, "%f %F", std::nan(""), std::nan(""))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.text, c.expected);
        // No case is cut at 64 bytes, so the returned length must equal the size of the expected
        // text.
        EXPECT_EQ(c.result.length, static_cast<int>(c.expected.size())) << c.expected;
    }
}

TEST(LibcFormat, StarArgumentsOfAnyValueStayInTheWorkPlaces) {
    // A huge '*' precision or width on a number never grows the 32 places; spaces go straight
    // to the output and are only stored below size.
    const Result huge_precision = Guest(64, "%.*d", 1 << 30, 7);
    // The expected text is 31 zeros and a 7: the precision of 1 << 30 is held to 32 places.
    EXPECT_EQ(huge_precision.text, std::string(32, '0').replace(31, 1, "7"));
    const Result negative_width = Guest(64, "%*d|", -6, 42);
    // A negative '*' width means left-justified with its absolute value: 42 takes two of six
    // places and four spaces follow.
    EXPECT_EQ(negative_width.text, "42    |");
    // A negative precision acts as a very large one; the number keeps its places.
    const Result fixed = Guest(64, "%.*f", -1, -1234567890.5);
    EXPECT_EQ(fixed.text, "-1234567890.50000000000000000000");
    EXPECT_EQ(Guest(64, "%.12f", 1.5).text, "1.500000000000");
    char small[8];
    std::memset(small, '#', sizeof(small));
    // The return value counts all 100000 places although size 4 stores only three spaces and the
    // terminator.
    EXPECT_EQ(Libc::Snprintf(small, 4, "%*d", 100000, 1), 100000);
    EXPECT_STREQ(small, "   ");
    EXPECT_EQ(small[4], '#');
}

TEST(LibcFormat, SizesAndNullArguments) {
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    // The length is that of the uncut text, 6, while three characters and the terminator are
    // stored. The byte just past size must keep its filler.
    EXPECT_EQ(Libc::Snprintf(buffer, 4, "abcdef"), 6);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], '#');
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(Libc::Snprintf(buffer, 1, "abcdef"), 6);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(Libc::Snprintf(buffer, 0, "abcdef"), 6);
    EXPECT_EQ(buffer[0], '#');
    // A null buffer is accepted only together with size 0, as a way to measure; with size 10 it is
    // refused with -1.
    EXPECT_EQ(Libc::Snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(Libc::Snprintf(nullptr, 10, "abc"), -1);
    EXPECT_EQ(Libc::Snprintf(buffer, 8, nullptr), -1);
    EXPECT_EQ(Libc::Printf("%d-%s", 42, "xyz"), 6);
    EXPECT_EQ(Libc::Printf(nullptr), -1);
}

// Takes one int from the list before the engine runs and one after it. Reading on afterwards
// relies on va_list being an array type, as in the x86-64 System V ABI, so that the callee
// advances the caller's own list.
int CallVsnprintfAfterOne(char* buffer, std::size_t size, int* first, int* after,
                          const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    *first = va_arg(ap, int);
    const int length = Libc::Vsnprintf(buffer, size, format, ap);
    *after = va_arg(ap, int);
    va_end(ap);
    return length;
}

int CallVprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int length = Libc::Vprintf(format, ap);
    va_end(ap);
    return length;
}

TEST(LibcFormat, VsnprintfContinuesAndAdvancesTheCallersList) {
    char buffer[64];
    int first = 0, after = 0;
    // 1 goes to first, the format uses 2, 3.5 and "four", and 5 must be the next int left. A list
    // copied or restarted inside the engine would break one of the two ends.
    const int length = CallVsnprintfAfterOne(buffer, sizeof(buffer), &first, &after,
                                             "%d %.1f %s", 1, 2, 3.5, "four", 5);
    EXPECT_EQ(first, 1);
    EXPECT_STREQ(buffer, "2 3.5 four");
    EXPECT_EQ(length, 10);
    EXPECT_EQ(after, 5);
    // A null list is refused even though "x" needs no argument.
    EXPECT_EQ(Libc::Vsnprintf(buffer, sizeof(buffer), "x", nullptr), -1);
    // vprintf's length is not bounded by its scratch buffer.
    EXPECT_EQ(CallVprintf("%300d", 1), 300);
}

TEST(LibcFormat, TwentyArgumentsThroughAVariadicPointer) {
    using SnprintfFunc = int (*)(char*, std::size_t, const char*, ...);
    // Calling through this pointer type requires Snprintf to be a genuine C variadic function with
    // exactly this signature.
    const SnprintfFunc guest = &Libc::Snprintf;
    // Ten integers and ten doubles overrun the argument registers of the x86-64 System V ABI:
    // three integer registers remain after the fixed parameters, and there are eight for doubles.
    // The rest come from the stack, where both kinds are interleaved.
    const char* format = "%d %.2f %d %.2f %lld %.2f %d %.2f %d %.2f %d %.2f %d %.2f %d %.2f "
                         "%d %.2f %d %.2f";
    char expected[256], actual[256];
    const int host_length =
        std::snprintf(expected, sizeof(expected), format, 1, 1.25, 2, 2.5, -3ll, 3.75, 4, 4.5,
                      5, 5.25, 6, 6.5, 7, 7.75, 8, 8.5, 9, 9.25, 10, 10.5);
    const int length = guest(actual, sizeof(actual), format, 1, 1.25, 2, 2.5, -3ll, 3.75, 4,
                             4.5, 5, 5.25, 6, 6.5, 7, 7.75, 8, 8.5, 9, 9.25, 10, 10.5);
    EXPECT_STREQ(actual, expected);
    EXPECT_EQ(length, host_length);
}

} // namespace
