/*
 * Holds a param.sfo as an ordered list of typed key/value entries and converts it from and to
 * bytes. Opening by path or through a file object only gathers the bytes; the span overload of
 * Open checks them and replaces the list once everything was accepted. Getters look an entry up
 * and also require the matching format, while the Add methods build bytes and hand them to Put,
 * which decides between insert and update. Encode lays the list out again, relying on each value
 * fitting its reserved size, a rule that both Open and Put keep.
 */
#include "core/file_format/psf.h"
#include "common/assert.h"
#include "common/host/atomic_file.h"
#include "common/host/file_stream.h"
#include "common/logging/log.h"
#include "core/file_sys/i_file.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <unordered_set>
#include <utility>

namespace {

constexpr u32 PsfMagic = 0x46535000; // "\0PSF"
constexpr u32 PsfVersion = 0x00000101;
constexpr u32 HeaderSize = 20;
constexpr u32 EntrySize = 16;
// One tick is 100 nanoseconds.
constexpr s64 TicksPerSecond = 10'000'000;

u16 Le16(const u8* p) {
    return static_cast<u16>(p[0] | (p[1] << 8));
}
// Each byte is widened to u32 before the shift; as a promoted int, a high byte of 0x80 or more
// shifted by 24 would not fit.
u32 Le32(const u8* p) {
    return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}
// Writes in place and does not grow the vector: out must already reach past at + 1.
void Put16(std::vector<u8>& out, std::size_t at, u16 v) {
    out[at] = static_cast<u8>(v);
    out[at + 1] = static_cast<u8>(v >> 8);
}
void Put32(std::vector<u8>& out, std::size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<u8>(v >> (8 * i));
    }
}

/// Sizes the writer reserves for well-known keys.
std::optional<u32> KnownMaxSize(std::string_view key) {
    struct Known {
        std::string_view key;
        u32 size;
    };
    static constexpr Known known[] = {
        {"ACCOUNT_ID", 8},  {"CATEGORY", 4},  {"DETAIL", 1024},       {"FORMAT", 4},
        {"MAINTITLE", 128}, {"PARAMS", 1024}, {"SAVEDATA_BLOCKS", 8}, {"SAVEDATA_DIRECTORY", 32},
        {"SUBTITLE", 128},  {"TITLE_ID", 12},
    };
    for (const auto& k : known) {
        if (k.key == key) {
            return k.size;
        }
    }
    return std::nullopt;
}

// One second is 1,000,000,000 ns and so 10,000,000 ticks.
s64 ToTicks(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() /
           100;
}

} // namespace

// Created on first use and shared by the whole process; C++ makes that first initialisation
// thread-safe, but not later access to the entries.
PSF& PSF::Instance() {
    static PSF instance;
    return instance;
}

bool PSF::Open(const std::filesystem::path& path) {
    std::error_code ec;
    const auto write_time = std::filesystem::last_write_time(path, ec);
    if (ec) {
        return false;
    }
    const s64 ticks = ToTicks(std::chrono::file_clock::to_sys(write_time));
    // Rounds down to a whole second: 15,000,000 ticks become 10,000,000.
    last_write = ticks - ticks % TicksPerSecond;

    const u64 size = std::filesystem::file_size(path, ec);
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (ec || size > MaxFileSize) {
        return false;
    }
    Common::Host::FileReadStream in{path};
    std::vector<u8> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return false;
    }
    return Open(bytes);
}

// Takes its bytes from the file object and leaves last_write alone, as no modification time is
// read here.
bool PSF::OpenFromFile(Core::FileSys::IFile& file) {
    const auto bytes = Core::FileSys::ReadWholeFile(file, MaxFileSize);
    return bytes && Open(*bytes);
}

// Every offset and length in the file is checked before use. Entries are collected in a separate
// list, so a rejected file leaves the current set as it was.
bool PSF::Open(std::span<const u8> bytes) {
    if (bytes.size() < HeaderSize || Le32(bytes.data()) != PsfMagic) {
        return false;
    }
    // Offsets are widened to u64 so that adding two 32-bit file values cannot wrap around and pass
    // the range checks.
    const u64 key_table = Le32(&bytes[8]);
    const u64 data_table = Le32(&bytes[12]);
    const u64 count = Le32(&bytes[16]);
    // Compares the count with the entries that fit behind the header: a 100-byte file has room for
    // (100 - 20) / 16 = 5. The key table must also start after the last entry.
    if (count > (bytes.size() - HeaderSize) / EntrySize || key_table > bytes.size() ||
        data_table > bytes.size() || key_table < HeaderSize + count * EntrySize) {
        return false;
    }

    std::vector<Entry> parsed;
    parsed.reserve(count);
    // The views point into bytes, which outlives this set, so no key is copied for the duplicate
    // check.
    std::unordered_set<std::string_view> keys;
    // The values' reserved areas lie one after another in the data table, so together they
    // fit in it; this also bounds what Encode() writes for the set.
    u64 reserved = 0;
    for (u64 i = 0; i < count; ++i) {
        const u8* raw = &bytes[HeaderSize + i * EntrySize];
        const u64 key_at = key_table + Le16(raw);
        const u16 fmt = Le16(raw + 2);
        const u64 len = Le32(raw + 4);
        const u64 max_len = Le32(raw + 8);
        const u64 data_at = data_table + Le32(raw + 12);
        if (key_at >= bytes.size() || data_at > bytes.size() || len > bytes.size() - data_at ||
            len > max_len) {
            return false;
        }
        const auto* key_begin = reinterpret_cast<const char*>(&bytes[key_at]);
        // The search stops at the end of the buffer, so a key without a terminating NUL is
        // rejected instead of being read beyond it.
        const auto* key_end =
            static_cast<const char*>(std::memchr(key_begin, 0, bytes.size() - key_at));
        if (key_end == nullptr) {
            return false;
        }
        reserved += max_len;
        // With 100 bytes after data_table, two values reserving 60 each fail at the second one,
        // where the sum reaches 120.
        if (reserved > bytes.size() - data_table) {
            return false;
        }
        // A key found twice makes lookups ambiguous and the formats of the two may differ.
        if (!keys.emplace(key_begin, static_cast<std::size_t>(key_end - key_begin)).second) {
            LOG_ERROR(Core, "PSF: key {} appears twice", std::string_view(key_begin, key_end));
            return false;
        }
        Entry entry{std::string(key_begin, key_end),
                    static_cast<PSFEntryFmt>(fmt),
                    static_cast<u32>(max_len),
                    {}};
        const u8* value = &bytes[data_at];
        switch (entry.fmt) {
        case PSFEntryFmt::Binary:
            entry.value.assign(value, value + len);
            break;
        case PSFEntryFmt::Text: {
            // Up to the terminating NUL, which the stored length counts.
            const auto* nul = static_cast<const u8*>(std::memchr(value, 0, len));
            entry.value.assign(value, nul ? nul : value + len);
            break;
        }
        case PSFEntryFmt::Integer:
            // GetInteger reads four bytes without looking at the size, so any other length has to
            // be refused here.
            if (len != 4) {
                return false;
            }
            entry.value.assign(value, value + 4);
            break;
        default:
            LOG_ERROR(Core, "PSF: entry {} has unknown format {:#x}", entry.key, fmt);
            return false;
        }
        parsed.push_back(std::move(entry));
    }
    entries = std::move(parsed);
    return true;
}

// Works out all sizes first, then fills one buffer. Entries keep their list order, and keys and
// values are placed by two running offsets. Returns nothing when the keys or the whole set are too
// large.
std::optional<std::vector<u8>> PSF::Encode() const {
    // Header, entry table, NUL-terminated keys padded to 4 bytes, then each value padded to
    // its maximum size.
    u64 keys_size = 0;
    u64 data_size = 0;
    for (const auto& entry : entries) {
        // Key offsets are 16-bit: every key must start below 64 KiB into the key table.
        if (keys_size > 0xFFFF) {
            LOG_ERROR(Core, "PSF: keys do not fit the 64 KiB key table");
            return std::nullopt;
        }
        // The extra byte is the key's NUL.
        keys_size += entry.key.size() + 1;
        data_size += entry.max_len;
    }
    // Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
    keys_size = (keys_size + 3) & ~u64{3};
    const u64 key_table = HeaderSize + entries.size() * EntrySize;
    const u64 data_table = key_table + keys_size;
    if (data_table + data_size > MaxFileSize) {
        LOG_ERROR(Core, "PSF: the set would take {} bytes, more than a param.sfo may",
                  data_table + data_size);
        return std::nullopt;
    }
    // The vector starts zeroed, which supplies the keys' NULs, the texts' terminators and all
    // padding; the code below writes none of them itself.
    std::vector<u8> out(data_table + data_size);

    Put32(out, 0, PsfMagic);
    Put32(out, 4, PsfVersion);
    Put32(out, 8, static_cast<u32>(key_table));
    Put32(out, 12, static_cast<u32>(data_table));
    Put32(out, 16, static_cast<u32>(entries.size()));
    std::size_t key_at = 0;
    std::size_t data_at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const std::size_t raw = HeaderSize + i * EntrySize;
        // A text that fills its whole reserved size (read from a file that stored it without
        // a NUL) is written the same way, so the stored length never exceeds the reserved size.
        const u32 len = std::min<u32>(static_cast<u32>(entry.value.size()) +
                                          (entry.fmt == PSFEntryFmt::Text ? 1 : 0),
                                      entry.max_len);
        // The cast loses nothing, since the first loop refused any key starting beyond 0xFFFF.
        Put16(out, raw, static_cast<u16>(key_at));
        Put16(out, raw + 2, static_cast<u16>(entry.fmt));
        Put32(out, raw + 4, len);
        Put32(out, raw + 8, entry.max_len);
        Put32(out, raw + 12, static_cast<u32>(data_at));
        std::memcpy(&out[key_table + key_at], entry.key.data(), entry.key.size());
        if (!entry.value.empty()) {
            // Copies the whole value and depends on it being no longer than max_len; a longer one
            // would run into the next value's area.
            std::memcpy(&out[data_table + data_at], entry.value.data(), entry.value.size());
        }
        key_at += entry.key.size() + 1;
        // Advances by the reserved size, not the stored length, which matches the sum in
        // data_size.
        data_at += entry.max_len;
    }
    return out;
}

bool PSF::Encode(const std::filesystem::path& path) {
    const auto bytes = Encode();
    if (!bytes) {
        return false;
    }
    // Written through a synced temporary renamed over the file, so a crash leaves the old set
    // or the new one, never a torn file.
    const std::string_view content{reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    if (Common::Host::WriteFileAtomically(path, content, 0644) != 0) {
        return false;
    }
    last_write = ToTicks(std::chrono::system_clock::now());
    return true;
}

// Linear search. The pointer goes into the entries vector, so adding or erasing an entry or
// opening another set can invalidate it.
const PSF::Entry* PSF::Find(std::string_view key) const {
    for (const auto& entry : entries) {
        if (entry.key == key) {
            return &entry;
        }
    }
    return nullptr;
}

PSF::Entry* PSF::Find(std::string_view key) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is allowed because this object is not const here.
    return const_cast<Entry*>(std::as_const(*this).Find(key));
}

std::optional<std::span<const u8>> PSF::GetBinary(std::string_view key) const {
    const Entry* entry = Find(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    // A file may hold a well-known key in another format: that is no binary value.
    if (entry->fmt != PSFEntryFmt::Binary) {
        return std::nullopt;
    }
    // A view of the entry's own bytes, valid only until that entry is changed or the list is
    // modified.
    return std::span<const u8>{entry->value};
}

std::optional<std::string_view> PSF::GetString(std::string_view key) const {
    const Entry* entry = Find(key);
    if (entry == nullptr || entry->fmt != PSFEntryFmt::Text) {
        return std::nullopt;
    }
    // The view has no NUL behind it, because Open cuts it off and AddString does not store it; do
    // not pass data() on as a C string.
    return std::string_view{reinterpret_cast<const char*>(entry->value.data()),
                            entry->value.size()};
}

std::optional<u32> PSF::GetInteger(std::string_view key) const {
    const Entry* entry = Find(key);
    if (entry == nullptr || entry->fmt != PSFEntryFmt::Integer) {
        return std::nullopt;
    }
    return Le32(entry->value.data());
}

// Inserts or updates one entry. False means only that the key exists and update was not set; the
// entry is then unchanged. stored_size counts a text's NUL, which value itself lacks.
bool PSF::Put(std::string_view key, PSFEntryFmt fmt, std::vector<u8> value, u32 stored_size,
              bool update) {
    // The reserved size never falls below what the value needs, so an encoded file always
    // holds the whole value.
    const u32 max_len = std::max(KnownMaxSize(key).value_or(stored_size), stored_size);
    if (Entry* entry = Find(key)) {
        // Tested before update is considered, so a call with another format trips the assertion
        // even if it would not have changed anything.
        ASSERT_MSG(entry->fmt == fmt, "PSF: key {} changes its format", key);
        if (!update) {
            return false;
        }
        entry->value = std::move(value);
        // An update can raise the reserved size but not lower it: a 5-byte value put into a
        // 1024-byte entry still takes 1024 bytes in the file.
        entry->max_len = std::max(entry->max_len, max_len);
        return true;
    }
    entries.push_back({std::string{key}, fmt, max_len, std::move(value)});
    return true;
}

bool PSF::Erase(std::string_view key) {
    const auto it = std::ranges::find_if(entries, [&](const Entry& e) { return e.key == key; });
    if (it == entries.end()) {
        return false;
    }
    // The remaining entries keep their order, and with it their order in the encoded file.
    entries.erase(it);
    return true;
}

void PSF::AddBinary(std::string_view key, std::vector<u8> value, bool update) {
    // Read before the vector is moved into Put; afterwards its size could no longer be relied on.
    const u32 size = static_cast<u32>(value.size());
    if (!Put(key, PSFEntryFmt::Binary, std::move(value), size, update)) {
        LOG_ERROR(Core, "PSF: Tried to add binary key that already exists: {}", key);
    }
}

// Stores the number as eight bytes, lowest first, whatever the host's byte order, and passes them
// to the vector overload. The entry is Binary, so it is read back with GetBinary, not GetInteger.
void PSF::AddBinary(std::string_view key, u64 value, bool update) {
    std::vector<u8> bytes(8);
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<u8>(value >> (8 * i));
    }
    AddBinary(key, std::move(bytes), update);
}

void PSF::AddString(std::string_view key, std::string_view value, bool update) {
    std::vector<u8> bytes(value.begin(), value.end());
    // The added 1 reserves room for the NUL that Encode counts in the stored length: "abc" is kept
    // as three bytes with at least four reserved.
    if (!Put(key, PSFEntryFmt::Text, std::move(bytes), static_cast<u32>(value.size() + 1),
             update)) {
        LOG_ERROR(Core, "PSF: Tried to add string key that already exists: {}", key);
    }
}

void PSF::AddInteger(std::string_view key, u32 value, bool update) {
    std::vector<u8> bytes(4);
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, the order in which GetInteger puts the number together again.
        bytes[i] = static_cast<u8>(value >> (8 * i));
    }
    if (!Put(key, PSFEntryFmt::Integer, std::move(bytes), 4, update)) {
        LOG_ERROR(Core, "PSF: Tried to add integer key that already exists: {}", key);
    }
}
