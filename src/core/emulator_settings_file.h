#pragma once

// File handling shared by config.json and users.json: bounded reads, atomic replacement and
// setting a malformed file aside so that it is neither lost nor read again.

#include "common/host/atomic_file.h"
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
/// library's parse_error, whose message names the line and column, or std::runtime_error for
/// a value nested deeper than Common::MaxDocumentNesting.
nlohmann::json ParseFirstValue(const std::string& text);

/// What a save merges into: the object the file holds now, or an empty object when the file
/// is missing, unreadable or malformed, or holds another kind of JSON value (with a warning
/// naming the file).
nlohmann::json ReadObjectForMerge(const std::filesystem::path& path);

/// Points of an atomic write at which a test may stop the process.
using SaveStage = Common::Host::AtomicWriteStage;
using FaultHook = Common::Host::AtomicWriteHook;
/// Installs a hook called at every stage of every atomic write (nullptr removes it).
inline void SetFaultHookForTesting(FaultHook hook) {
    Common::Host::SetAtomicWriteHookForTesting(hook);
}

/// Replaces path with text through a synced temporary file renamed over it (the host's atomic
/// writer). Returns the reason on failure; path is then untouched. A target without write
/// permission is refused like one that cannot be opened.
std::optional<std::string> WriteAtomic(const std::filesystem::path& path, std::string_view text);

/// The text a save writes for value: two-space indented, or compact when the indented form
/// would be larger than the reader takes. Nothing when even the compact form is too large;
/// why then says so, and the caller keeps the file it has.
std::optional<std::string> TextWithinLimit(const nlohmann::json& value, std::string& why);

/// Renames a malformed file to "<name>.bad" (or "<name>.bad.1" ... when taken). Returns the
/// new path, or nothing when the rename failed.
std::optional<std::filesystem::path> SetAside(const std::filesystem::path& path);

} // namespace SettingsFile
