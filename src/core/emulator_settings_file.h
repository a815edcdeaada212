#pragma once

// File handling shared by config.json and users.json: bounded reads, atomic replacement and
// setting a malformed file aside so that it is neither lost nor read again.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace SettingsFile {

/// Settings files above this size are refused as malformed.
inline constexpr std::size_t MaxFileSize = 16u << 20;

struct ReadResult {
    enum class Status {
        Ok,
        Missing,    ///< the path does not exist
        Unreadable, ///< it exists but cannot be opened or read (or is not a regular file)
        TooLarge,   ///< larger than MaxFileSize
    };
    Status status = Status::Missing;
    std::string text;
    std::string error; ///< the host's reason when not Ok
};

/// Reads the whole file. A failure to ask whether it exists counts as Unreadable.
ReadResult ReadText(const std::filesystem::path& path);

/// Parses one JSON value from the start of text; text after it is ignored. Throws the JSON
/// library's parse_error, whose message names the line and column.
nlohmann::json ParseFirstValue(const std::string& text);

/// Points of an atomic write at which a test may stop the process.
enum class SaveStage {
    TempOpened,  ///< the temporary file exists and is empty
    HalfWritten, ///< half of the text is in the temporary file
    Written,     ///< the whole text is written, not yet synced
    Synced,      ///< synced, not yet renamed over the target
    Renamed,     ///< the target holds the new text
};
using FaultHook = void (*)(SaveStage stage);
/// Installs a hook called at every stage of every atomic write (nullptr removes it).
void SetFaultHookForTesting(FaultHook hook);

/// Replaces path with text: writes "<path>.tmp", checks the stream, syncs it to the device
/// and renames it over path. Returns the reason on failure; path is then untouched. A target
/// without write permission is refused like one that cannot be opened.
std::optional<std::string> WriteAtomic(const std::filesystem::path& path, std::string_view text);

/// Renames a malformed file to "<name>.bad" (or "<name>.bad.1" ... when taken). Returns the
/// new path, or nothing when the rename failed.
std::optional<std::filesystem::path> SetAside(const std::filesystem::path& path);

} // namespace SettingsFile
