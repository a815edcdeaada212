#include "core/memory_handle_table_lookup.h"

#include "common/io_file.h"
#include "core/file_sys/handle_table.h"

namespace Core {

std::optional<MappableFile> HandleTableFileLookup::Find(s32 fd) {
    // The table hands out a strong reference to the record; the aliasing pointer below keeps
    // the record, and so its open file, alive for as long as the mapping call holds it.
    const std::shared_ptr<FileSys::File> record = FileSys::GetHandleTable().GetFile(fd);
    if (!record) {
        return std::nullopt;
    }
    MappableFile found;
    found.type = static_cast<u32>(record->type.load());
    if (!record->file) {
        return found;
    }
    found.file = std::shared_ptr<FileSys::IFile>(record, record->file.get());
    if (auto* native = found.file->GetNativeFile()) {
        found.host_fd = native->GetFileMapping();
        const u32 mode = static_cast<u32>(native->GetAccessMode());
        found.host_writable = (mode & static_cast<u32>(Common::FS::FileAccessMode::Write)) != 0 ||
                              (mode & static_cast<u32>(Common::FS::FileAccessMode::Append)) != 0;
    }
    return found;
}

} // namespace Core
