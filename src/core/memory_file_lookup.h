#pragma once

#include "common/types.h"
#include <memory>
#include <optional>

namespace Core::FileSys {
class IFile;
}

namespace Core {

/// One open guest file as MapFile needs it.
struct MappableFile {
    /// The handle table's file type: 0 regular (the only kind that can be mapped).
    u32 type = 0;
    /// The open file; shares ownership with the handle table's entry so that the file stays
    /// open for the whole mapping call even when another thread closes the descriptor.
    std::shared_ptr<FileSys::IFile> file;
    /// Host descriptor of the file behind it, -1 when there is none (archive entries).
    s32 host_fd = -1;
    /// The host file was opened with write or append access.
    bool host_writable = false;
};

/// How the memory manager finds a guest file descriptor. The file system implements it over its
/// handle table (taking the table's mutex only for the lookup) and attaches it with
/// MemoryManager::SetFileLookup; until then this class answers that no descriptor is open.
class FileLookup {
public:
    virtual ~FileLookup() = default;
    virtual std::optional<MappableFile> Find(s32 fd) { return std::nullopt; }
};

} // namespace Core
