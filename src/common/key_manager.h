#pragma once

#include "common/types.h"
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The keys the user supplies, kept in keys.json in the engine folder. Loaded on the start-up
/// thread before the game starts and only read afterwards. The file is written back only
/// after a successful load or a real change of a key; a file that cannot be understood is
/// moved aside to keys.json.bad and never overwritten. Keys are never logged.
class KeyManager {
public:
    struct TrophyKeySet {
        /// 16 bytes when usable; empty when no key is known.
        std::vector<u8> ReleaseTrophyKey;
    };

    /// The process-wide instance, created on the first call (under one mutex) and kept alive
    /// until exit, when the last reference writes keys.json once more.
    static std::shared_ptr<KeyManager> GetInstance();

    /// A store over keys.json and config.toml in folder (the engine folder by default).
    KeyManager();
    explicit KeyManager(std::filesystem::path folder);
    ~KeyManager();

    KeyManager(const KeyManager&) = delete;
    KeyManager& operator=(const KeyManager&) = delete;

    /// Loads keys.json, creating it (from the legacy config.toml when that holds a key) when
    /// it is missing. False when the file could not be read or understood.
    bool LoadFromFile();
    /// Writes keys.json from the current keys, atomically and with owner-only permissions.
    void SaveToFile();
    /// Takes the trophy key from the legacy config.toml; true when it found a non-empty one.
    /// A legacy file that cannot be read or is no TOML document is kept aside as
    /// "config.toml.bad", so that it is not read again at every start.
    bool MigrateFromConfigToml();

    /// Bytes of a hexadecimal text (either case). Throws std::runtime_error "Invalid hex
    /// string length" or "Invalid hex character".
    static std::vector<u8> HexStringToBytes(std::string_view text);
    /// Upper-case hexadecimal text of bytes.
    static std::string BytesToHexString(std::span<const u8> bytes);

    const TrophyKeySet& GetTrophyKeySet() const noexcept { return trophy_keys; }
    /// Replaces the release trophy key; the file is then written at exit.
    void SetReleaseTrophyKey(std::vector<u8> key);

    std::filesystem::path KeyFilePath() const;
    std::filesystem::path LegacyConfigPath() const;

private:
    /// Renames a file that could not be understood (keys.json, or the legacy config.toml) to
    /// a free ".bad" name beside it; `what` names it in the log.
    void KeepMalformedFileAside(const std::filesystem::path& path, std::string_view what);

    std::filesystem::path folder;
    TrophyKeySet trophy_keys;
    bool loaded = false;
    bool changed = false;
};
