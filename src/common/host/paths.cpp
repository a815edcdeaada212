/*
 * Finds folders from the process's executable link and its environment, and reports one it cannot
 * find as an empty result.
 */
#include "common/host/paths.h"
#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace Common::Host {

std::optional<std::filesystem::path> ExecutableDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return std::nullopt;
    }
    return exe.parent_path();
}

std::filesystem::path UserDataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    // A missing or relative HOME is replaced by the password database's entry for the real user
    // id; without one the result is an empty path.
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] == '\0') {
        return {};
    }
    return std::filesystem::path(home) / ".local" / "share";
}

} // namespace Common::Host
