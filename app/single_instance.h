// One running copy per user folder: the first start holds a lock file in the user root and
// answers later starts of the same user on an abstract Unix socket named after the user root
// ("ping", "raise"); a later start asks the running copy to come to the front and ends, or,
// when it gets no answer in time, offers to end the copy that hangs.
#pragma once

#include <filesystem>
#include <string>

namespace App {

enum class InstanceCheck {
    Go,          ///< this process holds the lock and may go on
    AnotherRuns, ///< another copy runs and was raised, or the player declined to end a hung one
    /// The user folder cannot be made or written (read-only, no permission): the player was
    /// told which folder and why, on standard error and in a box when there is a display.
    FolderNotWritable,
};
/// Takes the user folder's lock, or finds the copy that holds it. The program ends with exit
/// code 0 for AnotherRuns and 1 for FolderNotWritable.
InstanceCheck EnsureSingleInstance();

/// As the process ends: later starts are no longer answered and the lock comes free, before
/// the host has taken back the process. The serving thread is told to stop and waited for (at
/// most 2 s) until it has left the socket, which is then closed, so that its name is free at
/// once for a later start. Takes no lock and allocates nothing.
void ReleaseSingleInstance();

/// The lock file of a user root, and its socket's abstract name ("@" for the leading zero).
/// The lock file holds the holder's process id, then "socket <name>" or "no socket".
std::filesystem::path InstanceLockPath(const std::filesystem::path& user_root);
std::string InstanceSocketName(const std::filesystem::path& user_root);

} // namespace App
