#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>

namespace Common::Host {

/// An input stream over the regular file at a path, opened through OpenReadDescriptor: the
/// open never waits, and a FIFO, a device or a folder at the name leaves the stream failed
/// (`!stream`, Error() says why), as a missing file does. For readers that parse a stream;
/// binary, seekable as a file stream is.
class FileReadStream : public std::istream {
public:
    explicit FileReadStream(const std::filesystem::path& path);
    ~FileReadStream() override;

    FileReadStream(const FileReadStream&) = delete;
    FileReadStream& operator=(const FileReadStream&) = delete;

    /// Closes the file now; the stream reads nothing more.
    void Close();

    /// 0, or the host errno of the open (ENOENT, EISDIR, EINVAL for no regular file ...).
    int Error() const noexcept { return error; }

private:
    std::unique_ptr<std::streambuf> buffer;
    int error = 0;
};

} // namespace Common::Host
