/*
 * Keeps the process's guest descriptors as slots of one vector, where the slot's index is the
 * descriptor. Creating a handle only reserves a slot with a default record; the caller then
 * fetches that record and fills it in, as CreateStdHandles does. One mutex guards the slots and is
 * held just for each lookup or change, while callers use the records they were handed without it.
 * Freed slots become null and are reused, so the vector grows but does not shrink.
 */
#include "core/file_sys/handle_table.h"
#include "common/logging/log.h"
#include "core/file_sys/devices/logger.h"

namespace Core::FileSys {

std::string_view GetFileTypeName(FileType type) {
    switch (type) {
    case FileType::Regular:
        return "Regular";
    case FileType::Directory:
        return "Directory";
    case FileType::Device:
        return "Device";
    case FileType::Socket:
        return "Socket";
    case FileType::Epoll:
        return "Epoll";
    case FileType::Resolver:
        return "Resolver";
    case FileType::Equeue:
        return "Equeue";
    }
    return "Unknown";
}

HandleTable::HandleTable() = default;
HandleTable::~HandleTable() = default;

s32 HandleTable::CreateHandle() {
    std::scoped_lock lock{mutex};
    auto record = std::make_shared<File>();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i]) {
            files[i] = std::move(record);
            return static_cast<s32>(i);
        }
    }
    // The limit is tested only after the scan has found no free slot, so a table of MaxHandles
    // slots serves new handles again once one is deleted.
    if (files.size() >= MaxHandles) {
        return -1;
    }
    files.push_back(std::move(record));
    return static_cast<s32>(files.size() - 1);
}

void HandleTable::DeleteHandle(s32 d) {
    // Declared outside the locked block so that a last reference is released after the mutex:
    // destroying the record and what it owns then does not hold up other lookups.
    std::shared_ptr<File> released;
    {
        std::scoped_lock lock{mutex};
        if (d < 0 || static_cast<std::size_t>(d) >= files.size()) {
            LOG_ERROR(Kernel_Fs, "Deleting descriptor {} outside the table ({} slots)", d,
                      files.size());
            return;
        }
        released = std::move(files[static_cast<std::size_t>(d)]);
        files[static_cast<std::size_t>(d)] = nullptr;
    }
    // The record (and whatever it owns) goes when the last reader lets go, outside the lock.
}

std::shared_ptr<File> HandleTable::GetFile(s32 d) {
    std::scoped_lock lock{mutex};
    if (d < 0 || static_cast<std::size_t>(d) >= files.size()) {
        return nullptr;
    }
    return files[static_cast<std::size_t>(d)];
}

std::shared_ptr<File> HandleTable::FindByHostPath(const std::filesystem::path& host_path) {
    std::scoped_lock lock{mutex};
    for (const auto& record : files) {
        // Paths are compared as written, without asking the host: two spellings of one file do not
        // match.
        if (record && record->host_path == host_path) {
            return record;
        }
    }
    return nullptr;
}

std::vector<s32> HandleTable::GetSocketFds() {
    std::scoped_lock lock{mutex};
    std::vector<s32> fds;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i] && files[i]->type == FileType::Socket) {
            fds.push_back(static_cast<s32>(i));
        }
    }
    return fds;
}

void HandleTable::CreateStdHandles() {
    struct StdHandle {
        const char* name;
        const char* guest_path;
        bool is_error;
    };
    static constexpr StdHandle handles[] = {
        {"stdin", "/dev/stdin", false},
        {"stdout", "/dev/stdout", false},
        {"stderr", "/dev/stderr", true},
    };
    // CreateHandle takes the lowest free slot, so the three get 0, 1 and 2 only when the table is
    // still empty.
    for (const auto& handle : handles) {
        const s32 d = CreateHandle();
        auto record = GetFile(d);
        record->type = FileType::Device;
        record->guest_path = handle.guest_path;
        record->device = std::make_shared<Devices::Logger>(handle.name, handle.is_error);
        record->is_opened = true;
    }
}

HandleTable& GetHandleTable() {
    static HandleTable table;
    return table;
}

} // namespace Core::FileSys
