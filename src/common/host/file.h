#pragma once

#include "common/types.h"
#include <cstdio>
#include <filesystem>
#include <string>

// Host calls behind Common::FS::NativeFile. Every function returns 0 or the host errno.
namespace Common::Host {

/// Opens a stream with a C-library mode text; the descriptor is close-on-exec. A folder is
/// refused with EISDIR.
int OpenStream(const std::filesystem::path& path, const char* mode, std::FILE*& out);
/// The descriptor under a stream.
int StreamDescriptor(std::FILE* file) noexcept;
/// Length of the open file (from the descriptor, not the path).
int StreamSize(std::FILE* file, u64& size) noexcept;
int TruncateStream(std::FILE* file, u64 size) noexcept;
int SeekStream(std::FILE* file, s64 offset, int whence) noexcept;
s64 TellStream(std::FILE* file) noexcept;
/// Writes everything buffered for the file through to the storage device.
int SyncStream(std::FILE* file) noexcept;

/// The host's text for an errno (strerror_r).
std::string ErrnoText(int code);

} // namespace Common::Host
