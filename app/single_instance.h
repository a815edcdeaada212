// One running copy per user folder: the first start holds a lock file in the user root and
// answers later starts of the same user on an abstract Unix socket named after the user root
// ("ping", "raise"); a later start asks the running copy to come to the front and ends, or,
// when it gets no answer in time, offers to end the copy that hangs.
#pragma once

#include <filesystem>
#include <string>

namespace App {

/// True when this process may go on (it now holds the lock); false when it should end with
/// exit code 0 (another copy runs and was raised, or the player declined to end a hung one).
bool EnsureSingleInstance();

/// The lock file of a user root, and its socket's abstract name ("@" for the leading zero).
/// The lock file holds the holder's process id, then "socket <name>" or "no socket".
std::filesystem::path InstanceLockPath(const std::filesystem::path& user_root);
std::string InstanceSocketName(const std::filesystem::path& user_root);

} // namespace App
