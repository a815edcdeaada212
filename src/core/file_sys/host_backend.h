#pragma once

#include "common/host/file.h"
#include "core/file_sys/backend.h"
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace Core::FileSys {

/// Files of a host folder. A path can never name a host file outside the folder: the mount
/// table removes "..", and links that lead out of the folder are refused.
///
/// OpenIfFile resolves a path once: the kernel opens it relative to a descriptor of the folder
/// in one walk that cannot leave it. What that walk refuses or cannot tell (links that lead
/// out, absolute links, a kernel without such opens) goes through the checked path walk that
/// the other calls use, so the answers stay the same.
///
/// Query answers from the folders it has found before: a folder found beneath the root is
/// remembered by its host path with every link resolved and by a descriptor of the folder
/// itself. A later query of a name in it looks at the name by that path, as it is now, and in
/// the folder the descriptor holds: the answer stands when both are the same entry, and
/// anything else (a folder on the way replaced by a link, removed, renamed or made again) goes
/// through the one walk, so a query resolves by the same rule as an open. The game cannot
/// make links; what is remembered is dropped on ForgetFolders and with the back end (a mount
/// change makes new back ends).
class HostFolderBackend final : public IBackend {
public:
    HostFolderBackend(std::filesystem::path root, bool read_only);
    ~HostFolderBackend() override;

    HostFolderBackend(const HostFolderBackend&) = delete;
    HostFolderBackend& operator=(const HostFolderBackend&) = delete;

    std::unique_ptr<IFile> Open(std::string_view relative, FileAccessMode mode) override;
    FileOpen OpenIfFile(std::string_view relative, FileAccessMode mode) override;
    EntryStatus Query(std::string_view relative) override;
    void ForgetFolders() override;
    bool Exists(std::string_view relative) override;
    bool IsDirectory(std::string_view relative) override;
    std::optional<std::vector<DirectoryListingEntry>>
    ListDirectory(std::string_view relative) override;
    std::optional<std::filesystem::path> GetHostPath(std::string_view relative) override;
    std::string DescribeRoot() const override;
    bool IsReadOnly() const override { return read_only; }

private:
    /// Whether a folder is beneath the root, from memory or found now; Yes fills host with its
    /// host path (no links in it), Unknown is what the one walk cannot tell (a link leading
    /// out, an access error).
    enum class FolderFound { Yes, Missing, Unknown };
    /// A folder found beneath the root: its host path then, and a descriptor of it.
    struct KnownFolder {
        std::string host;
        int descriptor = -1;
    };
    /// Finds a folder beneath the root and remembers it (Yes), unless it is remembered already.
    FolderFound FindFolder(std::string_view folder);
    /// The answer for name in a remembered folder; nullopt when only the one walk can tell.
    /// Call with folders_mutex held, shared or not.
    std::optional<EntryStatus> QueryKnown(const KnownFolder& known, std::string_view name,
                                          std::string_view relative, bool& stale) const;
    /// Forgets a remembered folder whose descriptor is the given one.
    void DropFolder(const std::string& folder, int descriptor);
    void ClearFolders();
    EntryStatus QueryBeneath(std::string_view relative);
    EntryStatus MakeStatus(const Common::Host::PathStatus& found,
                           std::string_view relative) const;

    /// Each remembered folder holds a descriptor.
    static constexpr std::size_t MaxRememberedFolders = 256;
    std::shared_mutex folders_mutex;
    std::unordered_map<std::string, KnownFolder> folders; ///< relative folder -> what was found

    std::filesystem::path root;
    std::filesystem::path canonical_root;
    bool read_only;
    int root_handle = -1;                    ///< the folder, for opens beneath it; -1 if none
    std::atomic<bool> beneath_unavailable{}; ///< the kernel has no opens beneath a folder
};

} // namespace Core::FileSys
