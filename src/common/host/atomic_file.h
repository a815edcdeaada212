#pragma once

#include <filesystem>
#include <string_view>

namespace Common::Host {

/// Replaces target with content so that readers see either the old or the new file, never a
/// part: the bytes go to "<target>.tmp", given the permission bits, which is synced and then
/// renamed over target. A file system that cannot keep the bits (it answers the mode change
/// with ENOSYS, EPERM or ENOTSUP) gets the file all the same, said once. Whatever else stands at the temporary name (a FIFO, a link, a folder)
/// is removed, never waited on or followed; a target that is no regular file is kept as
/// "<target>.bad" (or a free numbered name) with a warning, and the write goes on. Returns 0
/// or the host errno; created (optional) tells whether the temporary file could be made at all.
int WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                        unsigned permissions = 0600, bool* created = nullptr);

/// Points of an atomic write at which a test may stop the process.
enum class AtomicWriteStage {
    TempOpened,  ///< the temporary file exists and is empty
    HalfWritten, ///< half of the content is in the temporary file
    Written,     ///< the whole content is written, not yet synced
    Synced,      ///< synced, not yet renamed over the target
    Renamed,     ///< the target holds the new content
    /// Ahead of each try to open the temporary file, so before TempOpened: what was no regular
    /// file at its name is cleared, the open comes next. (Listed last, so that the stages above
    /// keep their numbers.)
    TempCleared,
};
using AtomicWriteHook = void (*)(AtomicWriteStage stage, const std::filesystem::path& target);
/// Installs a hook called at every stage of every atomic write (nullptr removes it).
void SetAtomicWriteHookForTesting(AtomicWriteHook hook);
/// Makes the mode change of every temporary file fail with `error` as a file system that keeps
/// no modes answers (0: the real call again), and lets its notice be logged once more.
void SetModeChangeErrorForTesting(int error);

} // namespace Common::Host
