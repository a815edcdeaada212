#pragma once

#include "common/types.h"
#include <filesystem>
#include <span>
#include <string_view>

/// Trophy packs (".trp"): a big-endian header (magic 0xDCA24D00, version, u64 file size,
/// u32 entry count, u32 entry size, flags, a digest and a key index; 64 bytes) followed by
/// 64-byte entries (32-byte NUL-padded name, u64 offset, u64 length, u32 flags). Pictures
/// (".PNG") are unpacked into "Icons"; the configuration files are unpacked into "Xml" as
/// ".XML": ".SFM" ones as they are, ".ESFM" ones decrypted with AES-128-CBC, whose key is the
/// NPCommID (zero-padded to 16 bytes) encrypted with the trophy key, and whose IV is the
/// first 16 bytes of the entry. Every offset and length is checked against the pack.
class TRP {
public:
    /// Unpacks with the release trophy key of the key store.
    static bool Extract(const std::filesystem::path& trophy_path, std::string_view np_comm_id,
                        const std::filesystem::path& output_folder);
    /// Unpacks with the given 16-byte trophy key (empty: encrypted files cannot be read).
    static bool Extract(const std::filesystem::path& trophy_path, std::string_view np_comm_id,
                        const std::filesystem::path& output_folder, std::span<const u8> trophy_key);
};
