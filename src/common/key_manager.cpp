/*
 * Holds one key in memory, loads it from a JSON file, takes it from an older TOML settings file
 * when the JSON has none, and writes it back as hexadecimal text. LoadFromFile drives this: a
 * missing file is created, a readable one is parsed, and a malformed one is moved aside. Two flags
 * decide whether the destructor saves: loaded is set by a successful load, changed by a new key
 * that has not been written yet. Error texts are shortened before they are printed, so that file
 * contents do not end up in the output. Only the creation of the shared instance is locked; access
 * to the key is not.
 */
#include "common/key_manager.h"
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/text_checks.h"
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <toml.hpp>

namespace fs = std::filesystem;

namespace {

constexpr const char* KeyFileName = "keys.json";
constexpr const char* LegacyConfigName = "config.toml";

/// An error text fit for the log. The JSON parser quotes the last text it read, which may be
/// part of a key, so that part is cut off.
std::string SafeErrorText(const std::exception& e) {
    // Everything from the marker on is dropped, and a message without the marker is kept whole.
    std::string text = e.what();
    if (const auto quote = text.find("; last read:"); quote != std::string::npos) {
        text.erase(quote);
    }
    return text;
}

/// The first line of a configuration parser's error: the lines after it quote the file.
std::string FirstLine(const std::exception& e) {
    std::string text = e.what();
    if (const auto end = text.find('\n'); end != std::string::npos) {
        text.erase(end);
    }
    return text;
}

/// Raised for a keys.json whose content cannot be understood (as opposed to one that cannot
/// be read).
struct MalformedKeyFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

// The instance is created on first use under the lock, so two threads cannot both make one.
// Nothing is read from disk here; that takes a call to LoadFromFile.
std::shared_ptr<KeyManager> KeyManager::GetInstance() {
    static std::mutex mutex;
    static std::shared_ptr<KeyManager> instance;
    std::scoped_lock lock{mutex};
    if (!instance) {
        instance = std::make_shared<KeyManager>();
    }
    return instance;
}

KeyManager::KeyManager() : KeyManager(Common::FS::GetUserPath(Common::FS::PathType::EngineDir)) {}

KeyManager::KeyManager(fs::path folder_) : folder{std::move(folder_)} {}

// After a failed load with no key set, both flags are false and nothing is written, so an existing
// file that could not be read is not replaced by an empty key.
KeyManager::~KeyManager() {
    if (loaded || changed) {
        SaveToFile();
    }
}

fs::path KeyManager::KeyFilePath() const {
    return folder / KeyFileName;
}

fs::path KeyManager::LegacyConfigPath() const {
    return folder / LegacyConfigName;
}

// Setting the key it already has does not count as a change. The new key reaches the disk with the
// next SaveToFile, at the latest the one in the destructor.
void KeyManager::SetReleaseTrophyKey(std::vector<u8> key) {
    if (key != trophy_keys.ReleaseTrophyKey) {
        trophy_keys.ReleaseTrophyKey = std::move(key);
        changed = true;
    }
}

bool KeyManager::LoadFromFile() {
    const fs::path path = KeyFilePath();
    try {
        std::error_code ec;
        const bool exists = fs::exists(path, ec);
        // An error here means it is unknown whether the file exists. Treating that as missing
        // would lead to writing a new file over it, so the load fails instead.
        if (ec) {
            throw std::system_error(ec);
        }
        if (!exists) {
            trophy_keys.ReleaseTrophyKey.clear();
            // The result does not matter here: with or without a migrated key, the file is created
            // next, and an empty key is saved as an empty string.
            MigrateFromConfigToml();
            loaded = true;
            SaveToFile();
            return true;
        }

        std::string text;
        // A file that exists but cannot be read stays where it is, and the key in memory and both
        // flags keep their values.
        if (const int error = Common::Host::ReadRegularFile(path, text); error != 0) {
            LOG_ERROR(KeyManager, "Could not open key file: {} ({})",
                      Common::FS::PathToUTF8String(path), Common::Host::ErrnoText(error));
            return false;
        }

        // Parsed into a local first, so a document that fails halfway does not leave a partial key
        // behind.
        std::vector<u8> key;
        try {
            // The depth is checked on the raw text, before the parser gets to build the nested
            // document.
            if (Common::JsonNestingDepth(text) > Common::MaxDocumentNesting) {
                throw std::runtime_error(
                    fmt::format("nested deeper than {} levels", Common::MaxDocumentNesting));
            }
            const auto document = nlohmann::json::parse(text);
            // A document without the set counts as having no key, which lets the migration below
            // run. A set that lacks the key entry, or holds something other than a string, throws
            // and makes the file malformed.
            if (document.is_object() && document.contains("TrophyKeySet")) {
                const auto& set = document.at("TrophyKeySet");
                key = HexStringToBytes(set.at("ReleaseTrophyKey").get<std::string>());
            }
        } catch (const std::exception& e) {
            // Turning any parsing error into this type lets the outer handlers tell bad content,
            // which is moved aside, from failures of the host, which leave the file alone.
            throw MalformedKeyFile(SafeErrorText(e));
        }
        trophy_keys.ReleaseTrophyKey = std::move(key);
        loaded = true;
        // The older file is consulted only when the JSON gave no key, so it cannot override a
        // stored one. Saving at once means the next start finds the key in the JSON.
        if (trophy_keys.ReleaseTrophyKey.empty() && MigrateFromConfigToml()) {
            SaveToFile();
        }
        return true;
    } catch (const MalformedKeyFile& e) {
        // This handler has to come before the general one, which would also catch this type and
        // skip moving the file.
        LOG_ERROR(KeyManager, "Error loading keys, using defaults: {}", e.what());
        trophy_keys.ReleaseTrophyKey.clear();
        loaded = false;
        KeepMalformedFileAside(KeyFilePath(), "key file");
        return false;
    } catch (const std::exception& e) {
        LOG_ERROR(KeyManager, "Error loading keys, using defaults: {}", SafeErrorText(e));
        trophy_keys.ReleaseTrophyKey.clear();
        loaded = false;
        return false;
    }
}

// The second parameter only names the file in the messages. No failure is passed on, so the
// callers continue in the same way whether or not the move worked.
void KeyManager::KeepMalformedFileAside(const fs::path& path, std::string_view what) {
    // Earlier copies stay: the next free numbered name is taken.
    fs::path aside;
    if (const int error = Common::Host::SetAsideAsBad(path, aside); error == EEXIST) {
        LOG_ERROR(KeyManager, "Left the unreadable {} in place: {}", what,
                  Common::FS::PathToUTF8String(path));
        return;
    } else if (error != 0) {
        LOG_ERROR(KeyManager, "Could not move the unreadable {} to {}: {}", what,
                  Common::FS::PathToUTF8String(aside), Common::Host::ErrnoText(error));
        return;
    }
    LOG_WARNING(KeyManager, "Kept the unreadable {} as {}", what,
                Common::FS::PathToUTF8String(aside));
}

// Exceptions end here because the destructor calls this, and one escaping from a destructor would
// terminate the process. On any failure changed keeps its value, so a pending key is tried again
// at the next save.
void KeyManager::SaveToFile() {
    const fs::path path = KeyFilePath();
    try {
        nlohmann::json document;
        // The nested objects are created by the indexing. A key of bytes 0x0A 0xFF is stored as
        // "0AFF" under ReleaseTrophyKey inside TrophyKeySet.
        document["TrophyKeySet"]["ReleaseTrophyKey"] =
            BytesToHexString(trophy_keys.ReleaseTrophyKey);
        const std::string text = document.dump(4);

        std::error_code ec;
        // The error is not looked at: if the folder is missing after this, the write below fails
        // and is logged.
        fs::create_directories(folder, ec);
        bool created = false;
        // Mode 0600 lets only the file's owner read or write the key. The separate created flag
        // tells a file that could not be opened from one whose writing failed.
        const int error = Common::Host::WriteFileAtomically(path, text, 0600, &created);
        if (!created) {
            LOG_ERROR(KeyManager, "Could not open key file for writing: {}",
                      Common::FS::PathToUTF8String(path));
            return;
        }
        if (error != 0) {
            LOG_ERROR(KeyManager, "Failed to write keys to: {} ({})",
                      Common::FS::PathToUTF8String(path), Common::NativeErrorToString(error));
            return;
        }
        changed = false;
    } catch (const std::exception& e) {
        LOG_ERROR(KeyManager, "Error saving keys: {}", SafeErrorText(e));
    }
}

// Works in two stages with different outcomes. If the file cannot be read or parsed, it is moved
// aside; if it parses but holds no usable key, it stays in place. True means a key was taken over,
// and saving it is left to the caller.
bool KeyManager::MigrateFromConfigToml() {
    const fs::path path = LegacyConfigPath();
    toml::value data;
    try {
        if (!fs::exists(path)) {
            return false;
        }
        std::string document;
        if (Common::Host::ReadRegularFile(path, document) != 0) {
            throw std::runtime_error("the file cannot be read");
        }
        if (const auto refused = Common::CheckTomlText(document)) {
            throw std::runtime_error(*refused);
        }
        // Parses the text that was just checked instead of opening the file again; the path is
        // passed only as the name for error messages.
        std::istringstream in{document};
        data = toml::parse(in, path.string());
    } catch (const std::exception& e) {
        fmt::print("Got exception trying to load config file. Exception: {}\n", FirstLine(e));
        // Unreadable or no document at all: nothing in it can ever be taken, so it is not
        // read again at the next start.
        KeepMalformedFileAside(path, "legacy settings file");
        return false;
    }
    try {
        if (!data.is_table() || !data.contains("Keys")) {
            return false;
        }
        // A wrong type here or at the string below throws, as does bad hexadecimal text, and the
        // handler at the end reports it as no key found.
        const auto& keys = data.at("Keys").as_table();
        const auto found = keys.find("TrophyKey");
        if (found == keys.end()) {
            return false;
        }
        const std::string& text = found->second.as_string().str;
        // An empty entry counts as no key, so the caller does not rewrite the JSON for nothing.
        if (text.empty()) {
            return false;
        }
        SetReleaseTrophyKey(HexStringToBytes(text));
        return true;
    } catch (const std::exception& e) {
        fmt::print("Got exception trying to load config file. Exception: {}\n", FirstLine(e));
        return false;
    }
}

// Takes two digits per byte in either letter case: "A5" gives 10 << 4 | 5, which is 0xA5. Empty
// text gives an empty vector, while an odd length or any other character, including spaces,
// throws. Callers therefore need a handler around it.
std::vector<u8> KeyManager::HexStringToBytes(std::string_view text) {
    if (text.size() % 2 != 0) {
        throw std::runtime_error("Invalid hex string length");
    }
    const auto digit = [](char c) -> u8 {
        if (c >= '0' && c <= '9') {
            return static_cast<u8>(c - '0');
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<u8>(c - 'A' + 10);
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<u8>(c - 'a' + 10);
        }
        throw std::runtime_error("Invalid hex character");
    };
    std::vector<u8> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<u8>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    return bytes;
}

// The inverse of HexStringToBytes, with uppercase digits and no separators: 0xA5 gives 'A' from
// the high four bits and '5' from the low four.
std::string KeyManager::BytesToHexString(std::span<const u8> bytes) {
    constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const u8 byte : bytes) {
        text.push_back(Digits[byte >> 4]);
        text.push_back(Digits[byte & 0xF]);
    }
    return text;
}
