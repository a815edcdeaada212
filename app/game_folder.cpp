#include "app/game_folder.h"

#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/file_format/psf.h"
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace App {

namespace {

constexpr std::array SupportedTitleIds{"CUSA51807", "CUSA51826"};
// A remembered path is one line; anything longer is no path.
constexpr std::streamsize MaxGamePathFileSize = 4096;

std::optional<std::vector<char>> ReadSmallFile(const std::filesystem::path& path,
                                               std::uintmax_t max_size) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > max_size) {
        return std::nullopt;
    }
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        return std::nullopt;
    }
    std::vector<char> bytes(size);
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    if (file.gcount() != static_cast<std::streamsize>(size)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::filesystem::path> FromGamePathFile(const std::filesystem::path& file) {
    const auto bytes = ReadSmallFile(file, MaxGamePathFileSize);
    if (!bytes) {
        return std::nullopt;
    }
    std::string text{bytes->begin(), bytes->end()};
    const auto end = text.find_first_of("\r\n");
    text = text.substr(0, end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    if (text.empty() || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return ResolveGameFolder(std::filesystem::path{text});
}

} // namespace

std::optional<std::string> GetGameFolderTitleId(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / "eboot.bin", ec)) {
        return std::nullopt;
    }
    const auto bytes = ReadSmallFile(folder / "sce_sys" / "param.sfo", PSF::MaxFileSize);
    if (!bytes) {
        return std::nullopt;
    }
    for (const std::string_view id : SupportedTitleIds) {
        if (std::search(bytes->begin(), bytes->end(), id.begin(), id.end()) != bytes->end()) {
            return std::string{id};
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> ResolveGameFolder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.empty()) {
        return std::nullopt;
    }
    if (path.filename() == "eboot.bin" && std::filesystem::is_regular_file(path, ec)) {
        return ResolveGameFolder(path.parent_path());
    }
    if (path.extension() == ".zar" && std::filesystem::is_regular_file(path, ec)) {
        return path;
    }
    if (!std::filesystem::is_directory(path, ec)) {
        return std::nullopt;
    }
    if (GetGameFolderTitleId(path)) {
        return path;
    }
    std::optional<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator{path, ec}) {
        if (entry.is_directory(ec) && GetGameFolderTitleId(entry.path())) {
            if (found) {
                return std::nullopt; // more than one: the player must choose
            }
            found = entry.path();
        }
    }
    return found;
}

std::string DescribeGameFolderProblem(const std::filesystem::path& path) {
    std::error_code ec;
    const std::string shown = Common::FS::PathToUTF8String(path);
    if (path.empty()) {
        return "No path was given";
    }
    if (!std::filesystem::exists(path, ec)) {
        return "Nothing exists at " + shown;
    }
    if (path.filename() == "eboot.bin" && std::filesystem::is_regular_file(path, ec)) {
        return DescribeGameFolderProblem(path.parent_path());
    }
    if (!std::filesystem::is_directory(path, ec)) {
        return "Not a folder, an eboot.bin or a .zar archive: " + shown;
    }
    if (!std::filesystem::is_regular_file(path / "eboot.bin", ec)) {
        // A parent folder: the game is looked for one level down.
        std::size_t games = 0;
        for (const auto& entry : std::filesystem::directory_iterator{path, ec}) {
            games += entry.is_directory(ec) && GetGameFolderTitleId(entry.path()) ? 1 : 0;
        }
        return games > 1 ? "More than one folder inside " + shown + " holds a supported game"
                         : "No eboot.bin in " + shown + ", nor a supported game in a folder "
                           "directly inside it";
    }
    if (!std::filesystem::is_directory(path / "sce_sys", ec)) {
        return "No sce_sys folder in " + shown;
    }
    const auto sfo = path / "sce_sys" / "param.sfo";
    if (!std::filesystem::is_regular_file(sfo, ec)) {
        return "No param.sfo in " + Common::FS::PathToUTF8String(path / "sce_sys");
    }
    if (!ReadSmallFile(sfo, PSF::MaxFileSize)) {
        return "Cannot read " + Common::FS::PathToUTF8String(sfo);
    }
    return Common::FS::PathToUTF8String(sfo) + " names no supported title ID (CUSA51807 or "
                                               "CUSA51826)";
}

std::optional<std::filesystem::path> PickGameFolder() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        if (auto folder = FromGamePathFile(program.parent_path() / "game_path.txt")) {
            return folder;
        }
    }
    const auto engine = Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "Engine";
    return FromGamePathFile(engine / "game_path.txt");
}

} // namespace App
