#pragma once

#include "common/types.h"
#include <cstdio>
#include <filesystem>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>

namespace Common::FS {

/// How a file is opened; the C-library mode text of each is in io_file.cpp.
enum class FileAccessMode : u32 {
    Read = 1,       ///< "rb": read an existing file.
    Write = 2,      ///< "r+b": write an existing file without truncating it.
    ReadWrite = 3,  ///< "r+b": read and write an existing file.
    Append = 4,     ///< "ab": append, creating the file if missing.
    ReadAppend = 5, ///< "a+b": read and append, creating the file if missing.
    Create = 8,     ///< "wb": create the file, or truncate an existing one, for writing.
};

enum class FileType : u32 {
    Binary = 0,
    Text = 1,
};

/// What other openers may do while the file is open. The host has no mandatory share modes,
/// so the flag is recorded and otherwise has no effect here.
enum class FileShareFlag : u32 {
    Default = 0,
    ShareRead = 1,
    ShareWrite = 2,
    ShareReadWrite = 3,
    Exclusive = 4,
};

enum class SeekOrigin : u32 {
    Begin = 0,
    Current = 1,
    End = 2,
};

/// A host file opened through a C-library stream. No lock of its own: an owner that shares
/// one file between threads guards it itself. Failures are logged under Common.Filesystem and
/// reported through the results; transfers return short counts on host I/O errors.
class NativeFile {
public:
    NativeFile() = default;
    NativeFile(const std::filesystem::path& path, FileAccessMode mode,
               FileType type = FileType::Binary, FileShareFlag flag = FileShareFlag::ShareRead);
    ~NativeFile();

    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;
    NativeFile(NativeFile&& other) noexcept;
    NativeFile& operator=(NativeFile&& other) noexcept;

    /// Closes any open file, then opens path. Returns 0 or the host errno of the failure
    /// (EINVAL for an empty path or an unknown mode); the object is closed after a failure.
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::Binary, FileShareFlag flag = FileShareFlag::ShareRead);
    /// Closes any open file, then takes over `descriptor`, a host descriptor of `path` opened
    /// to match `mode` (this object closes it from now on, also when this fails). Returns 0 or
    /// the host errno of the failure, as Open does.
    int Adopt(int descriptor, const std::filesystem::path& path, FileAccessMode mode,
              FileType type = FileType::Binary, FileShareFlag flag = FileShareFlag::ShareRead);
    void Close();

    [[nodiscard]] bool IsOpen() const noexcept { return file != nullptr; }

    bool Flush() const;
    /// Cuts or extends the file to size bytes.
    bool SetSize(u64 size) const;
    /// Length of the open file in bytes (buffered writes included); 0 when closed or on error.
    [[nodiscard]] u64 GetSize() const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::Begin) const;
    /// Stream position, 0 when closed.
    [[nodiscard]] s64 Tell() const;

    /// The host handle the memory manager maps the file through: the file's POSIX descriptor,
    /// valid until Close. -1 when no file is open.
    int GetFileMapping();

    const std::filesystem::path& GetPath() const noexcept { return path; }
    FileAccessMode GetAccessMode() const noexcept { return mode; }
    FileType GetType() const noexcept { return type; }

    /// Reads up to count elements; returns the number of whole elements read (short at the
    /// end of the file or on a host error, which is logged).
    template <typename T>
    size_t ReadRaw(void* data, size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>, "Data type must be trivially copyable.");
        return ReadBytes(data, sizeof(T), count);
    }

    /// Reads up to size bytes at offset from the descriptor itself, leaving the stream
    /// position and its buffer alone (writes are flushed as they are made, so the descriptor
    /// holds every byte). `done` is what was read, short at the end of the file. Returns 0 or
    /// the host errno: EBADF when closed, EFAULT when the host kernel could not store a byte
    /// (a page the process cannot write; `done` counts the bytes before it). The host kernel
    /// stores the bytes, so a bad destination is reported, never faulted on.
    int ReadAt(u64 offset, void* data, u64 size, u64& done) const;

    /// Reads one object; success is a result of 1.
    template <typename T>
    size_t ReadObject(T& object) const {
        static_assert(std::is_trivially_copyable_v<T>, "Data type must be trivially copyable.");
        return ReadBytes(&object, sizeof(T), 1);
    }

    /// Writes count elements and flushes; returns the number written (0 when the flush fails,
    /// as the bytes may then not have reached the file).
    template <typename T>
    size_t WriteRaw(const void* data, size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>, "Data type must be trivially copyable.");
        return WriteBytes(data, sizeof(T), count);
    }

    template <typename T>
    size_t WriteSpan(std::span<const T> data) const {
        static_assert(std::is_trivially_copyable_v<T>, "Data type must be trivially copyable.");
        return WriteBytes(data.data(), sizeof(T), data.size());
    }

    /// WriteSpan over any contiguous range (a string, a vector, an array).
    template <std::ranges::contiguous_range Range>
    size_t WriteSpan(const Range& data) const {
        using T = std::ranges::range_value_t<Range>;
        static_assert(std::is_trivially_copyable_v<T>, "Data type must be trivially copyable.");
        return WriteBytes(std::ranges::data(data), sizeof(T), std::ranges::size(data));
    }

private:
    /// Closes, records what is opened and returns its C-library mode text (null if none).
    const char* BeginOpen(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                          FileShareFlag flag);
    /// Logs a failed open; returns the error.
    int FinishOpen(int error);
    size_t ReadBytes(void* data, size_t size, size_t count) const;
    size_t WriteBytes(const void* data, size_t size, size_t count) const;

    std::FILE* file = nullptr;
    std::filesystem::path path;
    FileAccessMode mode{};
    FileType type{};
    FileShareFlag share{};
    int mapping = -1;
};

} // namespace Common::FS

namespace Common {

/// The host's text for an error number (errno), e.g. "No such file or directory".
std::string NativeErrorToString(int code);
/// NativeErrorToString of the calling thread's errno.
std::string GetLastErrorMsg();

} // namespace Common
