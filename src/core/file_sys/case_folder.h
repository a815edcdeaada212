#pragma once

#include "core/file_sys/backend.h"
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Core::FileSys {

/// Matches the parts of a path that a back end does not have by their exact names to the
/// entries whose names differ only in ASCII letter case, so that a game whose files were dumped
/// in another case than its code asks for finds them. A part that exists by its exact name keeps it; among several entries
/// that differ only in case the one first in byte order is taken (upper case sorts before lower
/// case), every time, and that choice is logged once. Folder listings are read on a miss only
/// and kept, so this suits read-only back ends. Thread-safe.
class CaseFolder {
public:
    /// The back end's spelling of relative (a normalised path, "" the root) when it differs
    /// from relative and every part exists; nullopt otherwise.
    std::optional<std::string> Resolve(IBackend& backend, std::string_view relative);
    /// Drops the kept listings (after the folders changed).
    void Forget();
    /// Runs hook in every lookup between its look at the kept listings and its store, with no
    /// lock held (empty: none). Set it before any lookup runs.
    void SetBetweenLookAndStoreForTests(std::function<void()> hook);

private:
    /// The names of one folder that fold to one lower-case key, in byte order.
    struct Group {
        std::vector<std::string> names;
        bool reported = false;
    };
    using Folder = std::unordered_map<std::string, Group>;

    /// The name part takes in the folder, or nullopt when none matches.
    std::optional<std::string> Match(IBackend& backend, const std::string& folder,
                                     std::string_view part);

    static constexpr std::size_t MaxKeptFolders = 4096;
    std::shared_mutex mutex;
    std::unordered_map<std::string, Folder> folders; ///< relative folder -> its names by key
    std::function<void()> between_look_and_store;
};

} // namespace Core::FileSys
