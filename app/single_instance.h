// One running copy per user folder: the first start holds a lock file in the user root and
// answers later starts on a Unix socket beside it ("ping", "raise"); a later start asks the
// running copy to come to the front and ends, or, when it gets no answer in time, offers to
// end the copy that hangs.
#pragma once

#include <filesystem>

namespace App {

/// True when this process may go on (it now holds the lock); false when it should end with
/// exit code 0 (another copy runs and was raised, or the player declined to end a hung one).
bool EnsureSingleInstance();

/// The lock file and the socket of a user root.
std::filesystem::path InstanceLockPath(const std::filesystem::path& user_root);
std::filesystem::path InstanceSocketPath(const std::filesystem::path& user_root);

} // namespace App
