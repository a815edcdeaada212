#pragma once

#include "common/types.h"
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Resources {

/// A read-only file system over the files built into the program. Its byte spans point
/// into the program's own data and stay valid for the life of the process.
class Filesystem {
public:
    struct Directory {
        std::vector<std::string> children;
    };
    using File = std::span<const u8>;
    using Entry = std::variant<Directory, File>;

    /// Paths use '/', have no leading or trailing '/' and match as exact byte strings; the
    /// root is the empty path.
    std::map<std::string, Entry, std::less<>> index;
};

/// The bytes of the file at path. Throws std::system_error (no_such_file_or_directory,
/// with the path as its message) for a missing path or a directory.
std::span<const u8> OpenResource(const Filesystem* filesystem, const std::string& path);

} // namespace Resources

namespace EmbeddedResources {

/// The built-in file system, built on the first call (thread-safe); later calls return the
/// same handle.
const Resources::Filesystem* GetFilesystem();

} // namespace EmbeddedResources
