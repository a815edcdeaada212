/*
 * Wraps a C-library stream in an owning, movable object that opens, reads, writes, seeks and
 * closes one host file. Open and Adopt share the same path: BeginOpen closes the old stream and
 * records the new settings, a host call fills in the stream pointer, and FinishOpen logs if that
 * pointer is still null. A null pointer is the closed state, which the operations test first.
 * Writes are flushed at once so that ReadAt, which goes through the descriptor and bypasses the
 * stream buffer, finds the same bytes.
 */
#include "common/io_file.h"
#include "common/assert.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace Common::FS {

namespace {

/// The C-library mode text for a mode and type, or null for a mode outside the table.
const char* AccessModeText(FileAccessMode mode, FileType type) {
    const bool text = type == FileType::Text;
    switch (mode) {
    case FileAccessMode::Read:
        return text ? "r" : "rb";
    // C has no write-only mode that keeps existing contents, so Write gets the same read-and-write
    // text as ReadWrite.
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return text ? "r+" : "r+b";
    case FileAccessMode::Append:
        return text ? "a" : "ab";
    case FileAccessMode::ReadAppend:
        return text ? "a+" : "a+b";
    case FileAccessMode::Create:
        return text ? "w" : "wb";
    }
    // Reached by a number cast to the enum without a matching case, such as 6; Open and Adopt turn
    // the null into EINVAL.
    return nullptr;
}

std::string GenericMessage(int error) {
    return std::generic_category().message(error);
}

} // namespace

// The error code is dropped here, so the caller has to ask IsOpen whether the open worked.
NativeFile::NativeFile(const std::filesystem::path& path_, FileAccessMode mode_, FileType type_,
                       FileShareFlag flag) {
    Open(path_, mode_, type_, flag);
}

NativeFile::~NativeFile() {
    Close();
}

// The source is left with a null stream and no descriptor, so its destructor does not close the
// file that this object now owns.
NativeFile::NativeFile(NativeFile&& other) noexcept
    : file{std::exchange(other.file, nullptr)}, path{std::move(other.path)}, mode{other.mode},
      type{other.type}, share{other.share}, mapping{std::exchange(other.mapping, -1)} {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
    // Without this test a self-move would close the very file it is meant to keep.
    if (this != &other) {
        // The stream held so far is closed before its pointer is overwritten; otherwise it would
        // leak.
        Close();
        file = std::exchange(other.file, nullptr);
        path = std::move(other.path);
        mode = other.mode;
        type = other.type;
        share = other.share;
        mapping = std::exchange(other.mapping, -1);
    }
    return *this;
}

// Close comes first because its error message uses the old path. The new settings are recorded
// even if the open then fails, so GetPath names the file that was last attempted.
const char* NativeFile::BeginOpen(const std::filesystem::path& path_, FileAccessMode mode_,
                                  FileType type_, FileShareFlag flag) {
    Close();
    path = path_;
    mode = mode_;
    type = type_;
    share = flag;
    return AccessModeText(mode, type);
}

// The null stream, not the error number, decides whether to log. The error passes through
// unchanged so callers can return it in the same statement.
int NativeFile::FinishOpen(int error) {
    if (file == nullptr) {
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  PathToUTF8String(path), GenericMessage(error));
    }
    return error;
}

int NativeFile::Open(const std::filesystem::path& path_, FileAccessMode mode_, FileType type_,
                     FileShareFlag flag) {
    const char* mode_text = BeginOpen(path_, mode_, type_, flag);
    if (path.empty() || mode_text == nullptr) {
        return FinishOpen(EINVAL);
    }
    return FinishOpen(Host::OpenStream(path, mode_text, file));
}

// Unlike Open, this accepts an empty path, since the file is already open and the path only serves
// for messages and GetPath.
int NativeFile::Adopt(int descriptor, const std::filesystem::path& path_, FileAccessMode mode_,
                      FileType type_, FileShareFlag flag) {
    const char* mode_text = BeginOpen(path_, mode_, type_, flag);
    if (mode_text == nullptr) {
        // Ownership passed to this object with the call, so the descriptor is closed even though
        // no stream was made from it.
        Host::CloseDescriptor(descriptor);
        return FinishOpen(EINVAL);
    }
    return FinishOpen(Host::AdoptStream(descriptor, mode_text, file));
}

void NativeFile::Close() {
    if (file == nullptr) {
        mapping = -1;
        return;
    }
    // Cleared so that the message below does not show an error left over from an earlier call.
    errno = 0;
    if (std::fclose(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}",
                  PathToUTF8String(path), GenericMessage(errno));
    }
    // Done after a failed fclose as well: the stream is detached from its file either way, and
    // using or closing it again would be undefined.
    file = nullptr;
    // The descriptor belonged to the stream and is gone with it.
    mapping = -1;
}

bool NativeFile::Flush() const {
    if (file == nullptr) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to flush the file at path={}, ec_message={}",
                  PathToUTF8String(path), GenericMessage(errno));
        return false;
    }
    return true;
}

bool NativeFile::SetSize(u64 size) const {
    if (file == nullptr) {
        return false;
    }
    const int error = Host::TruncateStream(file, size);
    if (error != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUTF8String(path), size, GenericMessage(error));
        return false;
    }
    return true;
}

// A result of 0 can mean an empty file, a closed one or an error; only the error is logged.
u64 NativeFile::GetSize() const {
    if (file == nullptr) {
        return 0;
    }
    // Buffered bytes count as part of the file: push them out before asking.
    std::fflush(file);
    u64 size = 0;
    const int error = Host::StreamSize(file, size);
    if (error != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(path), std::system_category().message(error));
        return 0;
    }
    return size;
}

bool NativeFile::Seek(s64 offset, SeekOrigin origin) const {
    if (file == nullptr) {
        return false;
    }
    int whence = SEEK_SET;
    switch (origin) {
    case SeekOrigin::Begin:
        whence = SEEK_SET;
        break;
    case SeekOrigin::Current:
        whence = SEEK_CUR;
        break;
    case SeekOrigin::End:
        whence = SEEK_END;
        break;
    // Only a number cast to SeekOrigin gets here.
    default:
        UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
    }
    const int error = Host::SeekStream(file, offset, whence);
    if (error != 0) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUTF8String(path), offset, static_cast<u32>(origin), GenericMessage(error));
        return false;
    }
    return true;
}

s64 NativeFile::Tell() const {
    if (file == nullptr) {
        return 0;
    }
    errno = 0;
    return Host::TellStream(file);
}

// Asks for the descriptor once and keeps it until Close or a move resets it to -1. The stream
// still owns it, so the caller must not close it.
int NativeFile::GetFileMapping() {
    if (file == nullptr) {
        return -1;
    }
    if (mapping < 0) {
        mapping = Host::StreamDescriptor(file);
    }
    return mapping;
}

int NativeFile::ReadAt(u64 offset, void* data, u64 size, u64& done) const {
    // Set before the closed check, so done holds a defined count on the EBADF path too.
    done = 0;
    if (file == nullptr) {
        return EBADF;
    }
    // Asks for the descriptor directly because GetFileMapping may store it in the object and so
    // cannot be called from a const method.
    return Host::ReadAt(Host::StreamDescriptor(file), offset, data, size, done);
}

// Counts whole elements: with 4-byte elements and 18 bytes left, a request for 10 returns 4,
// though the stream has also consumed the last 2 bytes. Zero sizes return early, and the end of
// the file is not logged as an error.
size_t NativeFile::ReadBytes(void* data, size_t size, size_t count) const {
    if (file == nullptr || size == 0 || count == 0) {
        return 0;
    }
    errno = 0;
    const size_t read = std::fread(data, size, count, file);
    if (std::ferror(file)) {
        // Saved first, as clearing the stream state and logging may change errno.
        const int error = errno;
        // The error flag is sticky; left set, it would make the next successful read look like a
        // failure.
        std::clearerr(file);
        LOG_ERROR(Common_Filesystem, "Failed to read file, error = {}",
                  Common::NativeErrorToString(error));
    }
    return read;
}

// A short fwrite and a failed flush are handled apart: the first returns the number of elements
// accepted, the second returns 0, because buffered bytes may not have reached the file.
size_t NativeFile::WriteBytes(const void* data, size_t size, size_t count) const {
    if (file == nullptr || size == 0 || count == 0) {
        return 0;
    }
    errno = 0;
    const size_t written = std::fwrite(data, size, count, file);
    if (std::ferror(file)) {
        const int error = errno;
        std::clearerr(file);
        LOG_ERROR(Common_Filesystem, "Failed to write to file, error = {}",
                  Common::NativeErrorToString(error));
    }
    // Runs after a failed fwrite as well, since the elements accepted before the error may still
    // sit in the buffer.
    if (std::fflush(file) != 0) {
        const int error = errno;
        std::clearerr(file);
        LOG_ERROR(Common_Filesystem, "Failed to write to file, error = {}",
                  Common::NativeErrorToString(error));
        return 0;
    }
    return written;
}

} // namespace Common::FS

namespace Common {

std::string NativeErrorToString(int code) {
    return Host::ErrnoText(code);
}

// Call it directly after the failing function, before anything else can change errno.
std::string GetLastErrorMsg() {
    return NativeErrorToString(errno);
}

} // namespace Common
