/*
 * Converts symbol names to 64-bit NID values and 11-character texts, and reads such texts back.
 * NidOfName first tries ParseFuncName, which takes the value straight from the name, and otherwise
 * hashes the name with ComputeNidValue; either value then goes through EncodeNid. DecodeNid
 * reverses EncodeNid but yields the value, not the name, as the hash is one-way. The only state
 * kept between calls is one digest context per thread.
 */
#include "core/aerolib/nid.h"
#include <array>
#include <openssl/evp.h>

namespace Core::AeroLib {

namespace {

// A character's position is its digit value. DigitValue spells out the same order, so the two must
// change together.
constexpr std::string_view Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

constexpr std::array<u8, 16> NidSuffix = {0x51, 0x8D, 0x64, 0xA6, 0x35, 0xDE, 0xD8, 0xC1,
                                          0xE6, 0xB0, 0x39, 0xB1, 0xC3, 0xE5, 0x52, 0x30};

constexpr int DigitValue(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '-') {
        return 63;
    }
    return -1;
}

constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

u64 ComputeNidValue(std::string_view name) {
    // One context per thread: registration and lookups may run on several threads.
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    std::array<u8, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Initialising again discards the previous digest's state, which lets the thread reuse its
    // context.
    EVP_DigestInit_ex(context.ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(context.ctx, name.data(), name.size());
    EVP_DigestUpdate(context.ctx, NidSuffix.data(), NidSuffix.size());
    EVP_DigestFinal_ex(context.ctx, digest.data(), &length);
    u64 value = 0;
    // Starts at byte 7 so that byte 0 ends up lowest: digest bytes 01 02 .. 08 give
    // 0x0807060504030201.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | digest[i];
    }
    return value;
}

std::string EncodeNid(u64 value) {
    // 64 bits as eleven 6-bit digits: the value is shifted left by two so that the last digit
    // carries the lowest four bits followed by two zero bits, as base64 of eight bytes does.
    std::string out(NidLength, 'A');
    for (std::size_t i = 0; i < NidLength; ++i) {
        const int shift = 58 - static_cast<int>(i) * 6;
        // The shift runs from 58 down to 4, then -2 for the last digit. Value 1 gives ten 'A's and
        // then 1 << 2 = 4, 'E'.
        const u64 digit = shift >= 0 ? (value >> shift) & 0x3F : (value << -shift) & 0x3F;
        out[i] = Alphabet[digit];
    }
    return out;
}

std::optional<u64> DecodeNid(std::string_view nid) {
    if (nid.size() != NidLength) {
        return std::nullopt;
    }
    // One table read per character.
    static constexpr auto Digits = [] {
        std::array<s8, 256> table{};
        for (int c = 0; c < 256; ++c) {
            table[c] = static_cast<s8>(DigitValue(static_cast<char>(c)));
        }
        return table;
    }();
    u64 value = 0;
    for (std::size_t i = 0; i < NidLength; ++i) {
        // The cast keeps characters above 0x7F from becoming negative indexes where char is
        // signed.
        const int digit = Digits[static_cast<u8>(nid[i])];
        if (digit < 0) {
            return std::nullopt;
        }
        if (i + 1 < NidLength) {
            value = (value << 6) | static_cast<u64>(digit);
        } else {
            // Ten digits hold 60 bits, so the last adds four. Its two low bits must be zero, or
            // several texts would decode to one value.
            if ((digit & 3) != 0) {
                return std::nullopt;
            }
            value = (value << 4) | static_cast<u64>(digit >> 2);
        }
    }
    return value;
}

std::optional<u64> ParseFuncName(std::string_view name) {
    constexpr std::string_view Prefix = "Func_";
    // Exactly 16 digits fill the 64 bits, so the shifts below lose nothing.
    if (name.size() != Prefix.size() + 16 || !name.starts_with(Prefix)) {
        return std::nullopt;
    }
    u64 value = 0;
    for (const char c : name.substr(Prefix.size())) {
        const int digit = HexValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<u64>(digit);
    }
    return value;
}

std::string NidOfName(std::string_view name) {
    // A "Func_" name of another length or with a non-hex digit is hashed like any other.
    if (const auto value = ParseFuncName(name)) {
        return EncodeNid(*value);
    }
    return EncodeNid(ComputeNidValue(name));
}

std::optional<u16> DecodeBase64Id(std::string_view text) {
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    u32 value = 0;
    for (const char c : text) {
        const int digit = DigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = (value << 6) | static_cast<u32>(digit);
    }
    // Three digits reach 18 bits: "P--" is 65535 and passes, "QAA" is 65536 and is refused.
    if (value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<u16>(value);
}

} // namespace Core::AeroLib
