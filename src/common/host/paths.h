#pragma once

#include <filesystem>
#include <optional>

// Host folders the user-folder table starts from.
namespace Common::Host {

/// The folder that holds the running executable, if the host can tell.
std::optional<std::filesystem::path> ExecutableDir();

/// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else
/// ~/.local/share. Empty when neither can be found.
std::filesystem::path UserDataHome();

} // namespace Common::Host
