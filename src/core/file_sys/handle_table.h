#pragma once

#include "common/types.h"
#include "core/file_sys/i_file.h"
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Core::Devices {
class BaseDevice;
}
namespace Core::Directories {
class BaseDirectory;
}
namespace Libraries::Net {
class Socket;
class Epoll;
class Resolver;
} // namespace Libraries::Net
namespace Libraries::Kernel {
class EventQueue;
}

namespace Core::FileSys {

/// What a guest descriptor stands for.
enum class FileType : u32 {
    Regular = 0,
    Directory = 1,
    Device = 2,
    Socket = 3,
    Epoll = 4,
    Resolver = 5,
    Equeue = 6,
};

/// "Regular", "Directory", ... for the seven types, "Unknown" for anything else.
std::string_view GetFileTypeName(FileType type);

/// One guest descriptor. The descriptor mutex serialises reads, writes, seeks, close and
/// rename of the open file; the table hands out strong references so a close on another
/// thread cannot free the record under a reader.
struct File {
    std::atomic_bool is_opened{false};
    std::atomic<FileType> type{FileType::Regular};
    std::filesystem::path host_path;
    std::string guest_path;
    std::unique_ptr<IFile> file;
    std::mutex mutex;
    /// The file's size as a positional read last learnt it from the host (guarded by mutex;
    /// NoKnownSize until then and after a write or truncation through this descriptor). It
    /// bounds what a read tells the renderer it writes, so a read need not ask the host each
    /// time; a read that reaches it asks again, so a file grown meanwhile is read whole.
    static constexpr u64 NoKnownSize = ~u64{0};
    u64 known_size = NoKnownSize;
    std::shared_ptr<Directories::BaseDirectory> directory;
    std::shared_ptr<Devices::BaseDevice> device;
    std::shared_ptr<Libraries::Net::Socket> socket;
    std::shared_ptr<Libraries::Net::Epoll> epoll;
    std::shared_ptr<Libraries::Net::Resolver> resolver;
    /// The event queue of an Equeue descriptor (guarded by mutex); closing the descriptor
    /// closes the queue.
    std::shared_ptr<Libraries::Kernel::EventQueue> equeue;
};

/// The process-wide table of guest descriptors shared by files, directories, devices,
/// sockets, epolls, resolvers and event queues. A descriptor is an index into the table;
/// every operation takes the table's mutex.
class HandleTable {
public:
    HandleTable();
    ~HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    /// The most descriptors open at once, as the console's process limit.
    static constexpr std::size_t MaxHandles = 0x10000;

    /// A fresh, cleared record in the lowest free slot (or a new slot at the end); -1 when
    /// MaxHandles descriptors are open (the caller answers EMFILE).
    s32 CreateHandle();
    /// Drops the table's reference to the record and frees the slot for reuse. A descriptor
    /// outside the table is logged and ignored.
    void DeleteHandle(s32 d);
    /// The record of a descriptor, or null for a negative, out-of-range or free one.
    std::shared_ptr<File> GetFile(s32 d);
    /// The record in the lowest slot whose host path equals the argument, or null.
    std::shared_ptr<File> FindByHostPath(const std::filesystem::path& host_path);
    /// Descriptors whose type is Socket, in ascending order.
    std::vector<s32> GetSocketFds();
    /// Descriptors 0, 1 and 2: the logger devices "stdin", "stdout" and "stderr".
    void CreateStdHandles();

private:
    std::vector<std::shared_ptr<File>> files;
    std::mutex mutex;
};

/// The process-wide descriptor table, created empty on first use.
HandleTable& GetHandleTable();

} // namespace Core::FileSys
