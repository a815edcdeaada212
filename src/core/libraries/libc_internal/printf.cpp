/*
 * Formats printf-style text into a bounded buffer; the public entry points all end in FormatText.
 * That function parses one conversion at a time into a Conversion, takes its argument from the
 * va_list and passes both to the formatter for that kind. Numbers are built backwards in a small
 * fixed Work buffer and leave through EmitField, while strings and single characters go straight
 * to Output. Output keeps counting after the buffer is full, so the result is the length of the
 * complete text.
 */
#include "core/libraries/libc_internal/printf.h"
#include "common/types.h"
#include <algorithm>
#include <cmath>
#include <cstring>

namespace Libraries::LibcInternal {

namespace {

// Places of the work buffer of one conversion: digits, padding zeros, prefix and sign.
constexpr u32 WorkPlaces = 32;
// The largest magnitude printed in fixed point.
constexpr double MaxFixed = 2147483647.0;
// Fraction digits beyond nine are zeros; past this many the precision gains nothing more.
constexpr u32 MaxFixedPrecision = 41;
// Trailing fraction zeros leave room for nine fraction digits, the point, ten whole digits and
// the sign, so a long precision never pushes the number itself out of the places.
constexpr u32 MaxTrailingZeros = WorkPlaces - 9 - 1 - 10 - 1;
// Indexed by the precision in FormatFixed, which has been reduced to nine or less by then; a
// larger index would read past the table.
constexpr double PowersOfTen[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// The first five bits come from flag characters in the format. Upper and PrecisionGiven are set by
// the parser, from the conversion letter and from a '.'.
enum Flags : u32 {
    Left = 1 << 0,
    Plus = 1 << 1,
    Space = 1 << 2,
    Alternate = 1 << 3,
    ZeroPad = 1 << 4,
    Upper = 1 << 5,
    PrecisionGiven = 1 << 6,
};

// The destination and the running length. index may pass size; characters from there on are
// counted but not stored.
struct Output {
    char* buffer;
    u64 size;
    u64 index = 0;

    void Put(char c) {
        if (index < size) {
            buffer[index] = c;
        }
        ++index;
    }
    /// Only what fits is written, the rest is only counted: a width of billions costs no more
    /// than the buffer it fills.
    void Repeat(char c, u64 count) {
        // The index test keeps size - index from wrapping once the buffer is full. With size 10,
        // index 8 and count 5, two characters are stored and index becomes 13.
        const u64 room = index < size ? std::min(count, size - index) : 0;
        if (room != 0) {
            std::memset(buffer + index, c, room);
        }
        index += count;
    }
};

// One conversion's text, built from its least significant end.
struct Work {
    // The text is right-aligned: it occupies the last `length` places, and each push extends it
    // one place to the left.
    char places[WorkPlaces];
    u32 length = 0;

    // Returns false when all places are taken and leaves the text unchanged.
    bool Push(char c) {
        if (length == WorkPlaces) {
            return false;
        }
        places[WorkPlaces - 1 - length] = c;
        ++length;
        return true;
    }
    // The target is capped at the number of places; without the cap a larger one would loop
    // forever, since Push stops adding.
    void ZerosTo(u32 target) {
        while (length < std::min(target, WorkPlaces)) {
            Push('0');
        }
    }
    // Needs at least one place in use: with length 0 the index would be one past the end.
    char Leftmost() const { return places[WorkPlaces - length]; }
    void SetLeftmost(char c) { places[WorkPlaces - length] = c; }
};

// A width of 0 means no minimum. A precision of 0 is ambiguous by itself, so the PrecisionGiven
// flag tells an explicit zero from an absent one.
struct Conversion {
    u32 flags = 0;
    u32 width = 0;
    u32 precision = 0;
};

// Sign, then the field with its space padding (the last two steps of every numeric field).
// padding_zeros: how many of the work buffer's leftmost places are padding zeros.
void EmitField(Output& out, Work& work, const Conversion& conv, char sign, u32 padding_zeros) {
    if (sign != 0) {
        // A field whose places are all taken gives its leftmost padding zero to the sign
        // rather than losing it.
        const bool at_edge = work.length == conv.width || work.length == WorkPlaces;
        // Example: "%05d" of -42 arrives as "00042" with three padding zeros and the width already
        // reached, so the first zero becomes the sign and the result is "-0042".
        if (at_edge && padding_zeros > 0 && work.Leftmost() == '0') {
            work.SetLeftmost(sign);
        } else {
            work.Push(sign);
        }
    }
    // The right-hand padding is measured from this index, which also counts characters that were
    // not stored, so the width stays correct when the output is cut off.
    const u64 begin = out.index;
    if ((conv.flags & (Left | ZeroPad)) == 0 && work.length < conv.width) {
        out.Repeat(' ', conv.width - work.length);
    }
    for (u32 i = WorkPlaces - work.length; i < WorkPlaces; ++i) {
        out.Put(work.places[i]);
    }
    if ((conv.flags & Left) != 0 && out.index - begin < conv.width) {
        out.Repeat(' ', conv.width - (out.index - begin));
    }
}

// A minus wins over '+', and '+' over a space. Zero means no sign, which EmitField tests for.
char SignOf(bool negative, u32 flags) {
    if (negative) {
        return '-';
    }
    if ((flags & Plus) != 0) {
        return '+';
    }
    return (flags & Space) != 0 ? ' ' : 0;
}

void FormatInteger(Output& out, Conversion conv, u64 magnitude, bool negative, u32 base,
                   bool signed_conversion) {
    Work work;
    const char* digits = (conv.flags & Upper) != 0 ? "0123456789ABCDEF" : "0123456789abcdef";
    // A zero value with an explicit precision produces no digit here: "%.0d" of 0 prints nothing,
    // and "%.3d" of 0 gets its three zeros from the padding below.
    if ((conv.flags & PrecisionGiven) == 0 || magnitude != 0) {
        // The body runs at least once, so a plain zero still gets its one digit.
        do {
            work.Push(digits[magnitude % base]);
            magnitude /= base;
        } while (magnitude != 0 && work.length < WorkPlaces);
    }
    const u32 digit_count = work.length;
    if ((conv.flags & Left) == 0) {
        work.ZerosTo(conv.precision);
        if ((conv.flags & ZeroPad) != 0) {
            work.ZerosTo(conv.width);
        }
    }
    // Only zeros added as padding are counted, so that neither the prefix nor the sign can replace
    // a real digit.
    u32 padding_zeros = work.length - digit_count;
    if ((conv.flags & Alternate) != 0 && (base == 16 || base == 8)) {
        const u32 prefix = base == 16 ? 2 : 1;
        // When the digits already fill the precision or width, the prefix takes over padding zeros
        // instead of widening the field. "%#06x" of 0x2a goes from "00002a" to "002a" and then to
        // "0x002a".
        if (work.length != 0 && (work.length == conv.precision || work.length == conv.width)) {
            const u32 dropped = std::min(prefix, padding_zeros);
            work.length -= dropped;
            padding_zeros -= dropped;
        }
        if (base == 16) {
            // The letter is pushed before the '0' because the text grows to the left.
            work.Push((conv.flags & Upper) != 0 ? 'X' : 'x');
        }
        work.Push('0');
        // The leftmost zero now belongs to the prefix, so it must not be offered to EmitField as
        // padding.
        padding_zeros = 0;
    }
    EmitField(out, work, conv, signed_conversion ? SignOf(negative, conv.flags) : 0,
              padding_zeros);
}

// Splits the value into a whole part and a fraction scaled to an integer, rounds the latter, then
// pushes everything from the last digit to the first.
void FormatFixed(Output& out, Conversion conv, double value, bool upper) {
    if (std::isnan(value)) {
        // As the C library prints it; zero padding does not apply.
        Work work;
        const char* text = upper ? "NAN" : "nan";
        for (int i = 2; i >= 0; --i) {
            work.Push(text[i]);
        }
        // Clearing the flag also lets EmitField pad with spaces, which it leaves out while ZeroPad
        // is set.
        conv.flags &= ~ZeroPad;
        EmitField(out, work, conv, SignOf(std::signbit(value), conv.flags), 0);
        return;
    }
    const bool negative = value < 0;
    const double magnitude = negative ? -value : value;
    // Larger magnitudes, infinity included, produce no text, not even padding. The bound also
    // keeps the conversion to u32 below in range.
    if (!(magnitude <= MaxFixed)) {
        return;
    }
    Work work;
    u32 precision = (conv.flags & PrecisionGiven) != 0 ? conv.precision : 6;
    precision = std::min(precision, MaxFixedPrecision);
    // Digits beyond the ninth are not computed. Precision 12 pushes three zeros first, as they are
    // the rightmost, and leaves nine digits to work out.
    if (precision >= 10) {
        const u32 zeros = std::min(precision - 9, MaxTrailingZeros);
        for (u32 i = 0; i < zeros; ++i) {
            work.Push('0');
        }
        precision = 9;
    }
    u64 whole = static_cast<u32>(magnitude);
    const double rest = magnitude - static_cast<double>(whole);
    if (precision == 0) {
        // An exact half goes to the even neighbour: 2.5 prints as "2" and 3.5 as "4".
        if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) {
            ++whole;
        }
    } else {
        const u64 scale = static_cast<u64>(PowersOfTen[precision]);
        const double t = rest * PowersOfTen[precision];
        u64 frac = static_cast<u64>(t);
        const double diff = t - static_cast<double>(frac);
        // An exact half rounds up when the last digit is odd or the scaled fraction is zero, and
        // otherwise stays: 0.125 with two digits scales to 12.5 and prints as "0.12".
        if (diff > 0.5 || (diff == 0.5 && (frac == 0 || (frac & 1) != 0))) {
            ++frac;
        }
        // Rounding can carry into the whole part: 1.999 with two digits scales to 99.9, rounds to
        // 100, and becomes "2.00".
        if (frac >= scale) {
            frac = 0;
            ++whole;
        }
        u32 frac_digits = 0;
        while (frac != 0 && work.Push(static_cast<char>('0' + frac % 10))) {
            frac /= 10;
            ++frac_digits;
        }
        // Restores the zeros between the point and the first nonzero digit, which the integer form
        // has lost: 3.05 with two digits has frac 5 and needs "05".
        while (frac_digits < precision && work.Push('0')) {
            ++frac_digits;
        }
        work.Push('.');
    }
    do {
        if (!work.Push(static_cast<char>('0' + whole % 10))) {
            break;
        }
        whole /= 10;
    } while (whole != 0);
    // Remembered so that EmitField learns how many zeros are padding. "%08.2f" of -1.5 is padded
    // from "1.50" to "00001.50", and the sign takes the first zero: "-0001.50".
    const u32 before_padding = work.length;
    if ((conv.flags & (ZeroPad | Left)) == ZeroPad) {
        work.ZerosTo(conv.width);
    }
    EmitField(out, work, conv, SignOf(negative, conv.flags), work.length - before_padding);
}

void FormatString(Output& out, const Conversion& conv, const char* text) {
    if (text == nullptr) {
        text = "(null)";
    }
    // With a precision, no more than that many characters are read, so the text needs no
    // terminator within them. "%.3s" of "abcdef" prints "abc".
    const u64 length = (conv.flags & PrecisionGiven) != 0 ? strnlen(text, conv.precision)
                                                           : std::strlen(text);
    const u64 pad = conv.width > length ? conv.width - length : 0;
    if ((conv.flags & Left) == 0) {
        out.Repeat(' ', pad);
    }
    for (u64 i = 0; i < length; ++i) {
        out.Put(text[i]);
    }
    if ((conv.flags & Left) != 0) {
        out.Repeat(' ', pad);
    }
}

enum class Length { None, Char, Short, Long };

// Advances the caller's pointer past the digits. Without any digit it returns 0, so a missing
// width and a bare '.' both read as 0.
u32 ReadNumber(const char*& p) {
    u32 value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<u32>(*p - '0');
        ++p;
    }
    return value;
}

} // namespace

int FormatText(char* buffer, std::size_t size, const char* format, va_list ap) {
    // A null buffer gets size 0, which turns off both the character stores and the final
    // terminator.
    Output out{buffer, buffer != nullptr ? size : 0};
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out.Put(*p++);
            continue;
        }
        ++p;
        Conversion conv;
        // Flags may come in any order and may repeat. A leading '0' is consumed here, so it is
        // never taken as part of the width.
        for (;; ++p) {
            if (*p == '-') {
                conv.flags |= Left;
            } else if (*p == '+') {
                conv.flags |= Plus;
            } else if (*p == ' ') {
                conv.flags |= Space;
            } else if (*p == '#') {
                conv.flags |= Alternate;
            } else if (*p == '0') {
                conv.flags |= ZeroPad;
            } else {
                break;
            }
        }
        if (*p == '*') {
            const int width = va_arg(ap, int);
            if (width < 0) {
                conv.flags |= Left;
                // Negated as unsigned because the smallest int has no positive counterpart. An
                // argument of -8 means left-aligned with width 8.
                conv.width = 0u - static_cast<u32>(width);
            } else {
                conv.width = static_cast<u32>(width);
            }
            ++p;
        } else {
            conv.width = ReadNumber(p);
        }
        if (*p == '.') {
            conv.flags |= PrecisionGiven;
            ++p;
            if (*p == '*') {
                conv.precision = static_cast<u32>(va_arg(ap, int));
                ++p;
            } else {
                conv.precision = ReadNumber(p);
            }
        }
        Length length = Length::None;
        if (*p == 'h') {
            ++p;
            length = Length::Short;
            if (*p == 'h') {
                ++p;
                length = Length::Char;
            }
        } else if (*p == 'l') {
            // One 'l' and two mean the same here: the full 64-bit argument is kept.
            ++p;
            length = Length::Long;
            if (*p == 'l') {
                ++p;
            }
        } else if (*p == 'j' || *p == 'z' || *p == 't') {
            ++p;
            length = Length::Long;
        }
        const char conversion = *p;
        // A format that ends inside a conversion stops without printing it, so "50%" gives "50".
        if (conversion == '\0') {
            break;
        }
        ++p;
        // Takes a whole 64-bit argument and then narrows it to the length modifier, so stray upper
        // bits are dropped: "%hhu" of 300 prints 44. Each call consumes one argument.
        const auto unsigned_arg = [&]() -> u64 {
            const u64 raw = va_arg(ap, u64);
            switch (length) {
            case Length::Char:
                return static_cast<u8>(raw);
            case Length::Short:
                return static_cast<u16>(raw);
            case Length::None:
                return static_cast<u32>(raw);
            case Length::Long:
                break;
            }
            return raw;
        };
        switch (conversion) {
        case 'd':
        case 'i': {
            const u64 raw = va_arg(ap, u64);
            s64 value = static_cast<s64>(raw);
            if (length == Length::Char) {
                value = static_cast<s8>(raw);
            } else if (length == Length::Short) {
                value = static_cast<s16>(raw);
            } else if (length == Length::None) {
                value = static_cast<s32>(raw);
            }
            // The subtraction is done on unsigned values, so the most negative s64 also gets its
            // correct magnitude.
            const u64 magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
            conv.flags &= ~Alternate;
            FormatInteger(out, conv, magnitude, value < 0, 10, true);
            break;
        }
        case 'u':
            conv.flags &= ~Alternate;
            FormatInteger(out, conv, unsigned_arg(), false, 10, false);
            break;
        case 'o':
            FormatInteger(out, conv, unsigned_arg(), false, 8, false);
            break;
        case 'x':
            FormatInteger(out, conv, unsigned_arg(), false, 16, false);
            break;
        case 'X':
            conv.flags |= Upper;
            FormatInteger(out, conv, unsigned_arg(), false, 16, false);
            break;
        case 'b':
            conv.flags &= ~Alternate;
            FormatInteger(out, conv, unsigned_arg(), false, 2, false);
            break;
        case 'p':
            // Replaces any width in the format: 0x1234 prints as "0000000000001234", in upper case
            // and without a prefix.
            conv.width = 16;
            conv.flags |= ZeroPad | Upper;
            FormatInteger(out, conv, reinterpret_cast<u64>(va_arg(ap, void*)), false, 16, false);
            break;
        case 'c': {
            const char c = static_cast<char>(va_arg(ap, int));
            // The character itself takes one column of the width. A zero character is stored and
            // counted like any other.
            const u64 pad = conv.width > 1 ? conv.width - 1 : 0;
            if ((conv.flags & Left) == 0) {
                out.Repeat(' ', pad);
            }
            out.Put(c);
            if ((conv.flags & Left) != 0) {
                out.Repeat(' ', pad);
            }
            break;
        }
        case 's':
            FormatString(out, conv, va_arg(ap, const char*));
            break;
        case 'f':
        case 'F':
            FormatFixed(out, conv, va_arg(ap, double), conversion == 'F');
            break;
        default:
            // '%' and every conversion this engine lacks (e, g, a, n...) print their letter and
            // take no argument; %n stores nothing.
            out.Put(conversion);
            break;
        }
    }
    // The terminator overwrites the last stored character when the text is too long: "abcdef" with
    // size 4 leaves "abc" and still returns 6.
    if (out.size != 0) {
        out.buffer[std::min<u64>(out.index, out.size - 1)] = '\0';
    }
    return static_cast<int>(out.index);
}

int Vsnprintf(char* buffer, std::size_t size, const char* format, va_list ap) {
    if (format == nullptr || ap == nullptr) {
        return -1;
    }
    // A null buffer is accepted only with size 0, which lets a caller measure the text before
    // allocating.
    if (size != 0 && buffer == nullptr) {
        return -1;
    }
    return FormatText(size != 0 ? buffer : nullptr, size, format, ap);
}

int Snprintf(char* buffer, std::size_t size, const char* format, ...) {
    if (format == nullptr || (size != 0 && buffer == nullptr)) {
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    const int length = FormatText(size != 0 ? buffer : nullptr, size, format, ap);
    va_end(ap);
    return length;
}

int Printf(const char* format, ...) {
    if (format == nullptr) {
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    // Nothing is stored, but the conversions still run so that the returned length is right.
    const int length = FormatText(nullptr, 0, format, ap);
    va_end(ap);
    return length;
}

int Vprintf(const char* format, va_list ap) {
    if (format == nullptr || ap == nullptr) {
        return -1;
    }
    // Holds only the start of a long text, but the returned length still covers all of it.
    char scratch[256];
    return FormatText(scratch, sizeof(scratch), format, ap);
}

} // namespace Libraries::LibcInternal
