/*
 * Turns the flat table of embedded files into a path index on first use and looks files up in it.
 * Each table entry first brings in its missing parent folders, then its name in the folder's list,
 * then a span over its embedded bytes, so no contents are copied.
 */
#include "resources/resources.h"
#include "resources/embedded_data.h"
#include <string_view>
#include <system_error>

namespace Resources {

std::span<const u8> OpenResource(const Filesystem* filesystem, const std::string& path) {
    if (filesystem != nullptr) {
        const auto it = filesystem->index.find(path);
        if (it != filesystem->index.end()) {
            if (const auto* file = std::get_if<Filesystem::File>(&it->second)) {
                return *file;
            }
        }
    }
    // A null filesystem ends here too, as does a directory, whose entry holds no file span.
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
}

} // namespace Resources

namespace EmbeddedResources {

namespace {

/// Enters the folder at path (and its parents) into the index, each listed in its parent.
Resources::Filesystem::Directory& AddDirectory(Resources::Filesystem& fs, const std::string& path) {
    // A known folder returns early, so its parent lists it once however many files it holds.
    if (auto it = fs.index.find(path); it != fs.index.end()) {
        return std::get<Resources::Filesystem::Directory>(it->second);
    }
    if (!path.empty()) {
        const auto slash = path.rfind('/');
        const std::string parent =
            slash == std::string::npos ? std::string{} : path.substr(0, slash);
        // Without a slash, npos + 1 wraps to 0 and the whole path is the name: "src" enters the
        // root's list as "src".
        AddDirectory(fs, parent).children.push_back(path.substr(slash + 1));
    }
    auto& entry = fs.index.emplace(path, Resources::Filesystem::Directory{}).first->second;
    return std::get<Resources::Filesystem::Directory>(entry);
}

Resources::Filesystem Build() {
    Resources::Filesystem fs;
    // The root exists even when the table is empty.
    AddDirectory(fs, {});
    for (std::size_t i = 0; i < Data::FileCount; ++i) {
        const auto& file = Data::Files[i];
        const std::string path = file.path;
        const auto slash = path.rfind('/');
        const std::string parent =
            slash == std::string::npos ? std::string{} : path.substr(0, slash);
        AddDirectory(fs, parent).children.push_back(path.substr(slash + 1));
        fs.index.emplace(path, Resources::Filesystem::File{file.data, file.size});
    }
    return fs;
}

} // namespace

const Resources::Filesystem* GetFilesystem() {
    static const Resources::Filesystem filesystem = Build();
    return &filesystem;
}

} // namespace EmbeddedResources
