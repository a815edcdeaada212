#include "core/file_format/npbind.h"
#include "common/logging/log.h"

namespace {

constexpr u32 NpBindMagic = 0xD294A018;
constexpr std::size_t HeaderFields = 32; // magic, version, file size, entry size, entry count
constexpr std::size_t IdLength = 12;

u32 Be32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}
u64 Be64(const u8* p) {
    return (u64{Be32(p)} << 32) | Be32(p + 4);
}

bool IsUpper(u8 c) {
    return c >= 'A' && c <= 'Z';
}
bool IsDigit(u8 c) {
    return c >= '0' && c <= '9';
}

/// An NPCommID starts at p (and is not part of a longer word).
bool IsNpCommIdAt(const u8* p) {
    for (int i = 0; i < 4; ++i) {
        if (!IsUpper(p[i])) {
            return false;
        }
    }
    for (int i = 4; i < 9; ++i) {
        if (!IsDigit(p[i])) {
            return false;
        }
    }
    return p[9] == '_' && IsDigit(p[10]) && IsDigit(p[11]);
}

} // namespace

bool NPBindFile::Load(std::span<const u8> bytes) {
    if (bytes.size() < HeaderFields || Be32(bytes.data()) != NpBindMagic) {
        return false;
    }
    const u64 entry_count = Be64(&bytes[24]);
    std::vector<std::string> ids;
    // Each binding's body carries its NPCommID as a field of its own; the bytes around it
    // are field headers, so a match must not continue a longer run of letters or digits.
    for (std::size_t at = HeaderFields; at + IdLength <= bytes.size(); ++at) {
        const bool starts_word = at == 0 || !(IsUpper(bytes[at - 1]) || IsDigit(bytes[at - 1]));
        const bool ends_word = at + IdLength == bytes.size() ||
                               !(IsUpper(bytes[at + IdLength]) || IsDigit(bytes[at + IdLength]));
        if (starts_word && ends_word && IsNpCommIdAt(&bytes[at])) {
            ids.emplace_back(reinterpret_cast<const char*>(&bytes[at]), IdLength);
            at += IdLength - 1;
            if (ids.size() == entry_count) {
                break;
            }
        }
    }
    np_comm_ids = std::move(ids);
    return true;
}
