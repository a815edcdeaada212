/*
 * Opens the descriptor first and then wraps it in a buffer the stream reads through, so a failed
 * open leaves a stream with no buffer.
 */
#include "common/host/file_stream.h"
#include "common/host/file.h"
#include <ext/stdio_filebuf.h>

namespace Common::Host {

FileReadStream::FileReadStream(const std::filesystem::path& path) : std::istream{nullptr} {
    int fd = -1;
    error = OpenReadDescriptor(path, fd);
    if (error == 0) {
        // The buffer owns the descriptor from here and closes it.
        buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(
            fd, std::ios::in | std::ios::binary);
        rdbuf(buffer.get());
    } else {
        setstate(std::ios::failbit);
    }
}

FileReadStream::~FileReadStream() = default;

void FileReadStream::Close() {
    // Detached first, so the stream never points at a freed buffer.
    rdbuf(nullptr);
    buffer.reset();
}

} // namespace Common::Host
