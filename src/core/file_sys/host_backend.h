#pragma once

#include "common/host/file.h"
#include "core/file_sys/backend.h"
#include "core/file_sys/folder_memory.h"
#include "core/file_sys/host_file.h"
#include <atomic>
#include <memory>
#include <optional>
#include <string>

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
/// remembered by a descriptor of the folder itself (in the mount table's FolderMemory, shared
/// by all its back ends), and a later query of a name in it looks at the name in that folder,
/// one status call. A name that is a link goes through the one walk, and so does a folder that
/// has been removed (it holds no names, and a folder of its name may have been made again), so a
/// query resolves by the same rule as an open and never follows a link out of the root. A
/// folder the host renames while the game runs keeps answering for its names until it is
/// forgotten; the game's own changes (it cannot make links) forget what they touch
/// (ForgetFolders), and the back end forgets its folders when it goes (a mount change makes new
/// back ends).
///
/// Opens that find the process out of descriptors give back the remembered folders' ones and
/// try once more; what still fails reports the host errno (IBackend::FileOpen::error).
class HostFolderBackend final : public IBackend {
public:
    /// folders: the memory of the mount table's back ends; null for one of its own.
    HostFolderBackend(std::filesystem::path root, bool read_only,
                      std::shared_ptr<FolderMemory> folders = nullptr);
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
    /// Whether a folder is beneath the root, found now (and remembered: Yes); Unknown is what
    /// the one walk cannot tell (a link leading out, an access error, no descriptor left).
    enum class FolderFound { Yes, Missing, Unknown };
    FolderFound FindFolder(std::string_view folder);
    /// The answer for name in a remembered folder; nullopt when only the one walk can tell,
    /// with stale set when the folder itself is gone.
    std::optional<EntryStatus> QueryKnown(int folder, std::string_view name,
                                          std::string_view relative, bool& stale) const;
    EntryStatus QueryBeneath(std::string_view relative);
    /// OpenIfFile through the checked path walk.
    FileOpen OpenCheckedIfFile(std::string_view relative, FileAccessMode mode);
    /// Open through the checked path walk; error: the host errno when the open failed.
    std::unique_ptr<HostFile> OpenByPath(std::string_view relative, FileAccessMode mode,
                                         int& error);
    EntryStatus MakeStatus(const Common::Host::PathStatus& found,
                           std::string_view relative) const;

    std::shared_ptr<FolderMemory> folders;
    u64 owner; ///< this back end's part of folders
    std::filesystem::path root;
    std::filesystem::path canonical_root;
    bool read_only;
    int root_handle = -1;                    ///< the folder, for opens beneath it; -1 if none
    std::atomic<bool> beneath_unavailable{}; ///< the kernel has no opens beneath a folder
};

} // namespace Core::FileSys
