#pragma once

#include "common/types.h"
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Core::FileSys {
class IFile;
}

/// Format of one param.sfo entry.
enum class PSFEntryFmt : u16 {
    Binary = 0x0004,  ///< Raw bytes.
    Text = 0x0204,    ///< UTF-8 text, stored with a terminating NUL.
    Integer = 0x0404, ///< Little-endian u32.
};

/// A param.sfo parameter set in memory: entries in insertion order, each with a key, a format,
/// a maximum size and a value. Not thread-safe; copyable as a whole.
class PSF {
public:
    struct Entry {
        std::string key;
        PSFEntryFmt fmt;
        u32 max_len;
        std::vector<u8> value; ///< Text values are kept without their NUL.
    };

    PSF() = default;
    ~PSF() = default;
    PSF(const PSF&) = default;
    PSF(PSF&&) noexcept = default;
    PSF& operator=(const PSF&) = default;
    PSF& operator=(PSF&&) noexcept = default;

    /// A param.sfo is a few kilobytes; anything far larger is not one.
    static constexpr u64 MaxFileSize = 16_MB;

    /// The game's own parameter set, created empty on first use.
    static PSF& Instance();

    /// Reads and parses a host file, replacing every entry; the last-write time becomes the
    /// file's modification time, whole seconds. False when it cannot be read or parsed.
    bool Open(const std::filesystem::path& path);
    /// Parses bytes, replacing every entry. False (and the set unchanged) when they are not a
    /// valid parameter file.
    bool Open(std::span<const u8> bytes);
    /// Reads an open file whole from its start and parses it.
    bool OpenFromFile(Core::FileSys::IFile& file);

    /// Replaces the file with the set as a param.sfo, atomically (old or new, never a part),
    /// and sets the last-write time to now. False when the set cannot be encoded or the file
    /// cannot be written.
    bool Encode(const std::filesystem::path& path);
    /// The set in the param.sfo layout; nullopt when the layout cannot hold it (keys past the
    /// 16-bit key offsets, or more than MaxFileSize bytes in all).
    std::optional<std::vector<u8>> Encode() const;

    /// Value of a binary entry; nullopt when absent or stored in another format.
    std::optional<std::span<const u8>> GetBinary(std::string_view key) const;
    std::optional<std::string_view> GetString(std::string_view key) const;
    std::optional<u32> GetInteger(std::string_view key) const;

    void AddBinary(std::string_view key, std::vector<u8> value, bool update = false);
    /// Stores the value as eight little-endian bytes.
    void AddBinary(std::string_view key, u64 value, bool update = false);
    void AddString(std::string_view key, std::string_view value, bool update = false);
    void AddInteger(std::string_view key, u32 value, bool update = false);

    /// Removes the key's entry; false when there is none.
    bool Erase(std::string_view key);

    const std::vector<Entry>& GetEntries() const { return entries; }
    /// 100-ns ticks since 1970 (UTC); 0 for a set not read from or written to a file.
    s64 GetLastWrite() const { return last_write; }

private:
    const Entry* Find(std::string_view key) const;
    Entry* Find(std::string_view key);
    /// Appends or (with update) replaces; false when the key exists and update is off.
    bool Put(std::string_view key, PSFEntryFmt fmt, std::vector<u8> value, u32 stored_size,
             bool update);

    std::vector<Entry> entries;
    s64 last_write = 0;
};
