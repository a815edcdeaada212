// The process's own descriptors: how many it may hold, and what a held folder still is.
#pragma once

#include "common/types.h"
#include <functional>

namespace Common::Host {

/// The soft and hard limits on the process's open descriptors (RLIMIT_NOFILE).
struct DescriptorLimit {
    u64 soft = 0;
    u64 hard = 0;
};

/// The limits now; 0 and the host errno when they cannot be read.
int ReadDescriptorLimit(DescriptorLimit& out) noexcept;
/// Raises the soft limit to the hard one (a limit without end is taken as the kernel's
/// largest table, /proc/sys/fs/nr_open). `out` holds the limits after the call, raised or not;
/// 0 or the host errno of the failure.
int RaiseDescriptorLimit(DescriptorLimit& out) noexcept;
/// Sets the soft limit (at most the hard one): tests and benchmarks that play a process with a
/// low limit. 0 or the host errno.
int SetSoftDescriptorLimitForTesting(u64 soft) noexcept;
/// Advances whenever the program changes its limits (the two calls above): what is drawn from
/// the limits is kept, and read again only when this moved, not at every use.
u64 DescriptorLimitChanges() noexcept;

/// Whether a host errno says the process (EMFILE) or the system (ENFILE) has no descriptor
/// left for another open.
bool IsDescriptorShortage(int error) noexcept;

/// Keeps one descriptor of the process aside (it names "/" and reads nothing), so that the
/// program's own files can still be read and written when a game holds every other one. Taken
/// once, as the start has set the descriptor limit; taking it again is a no-op. 0 or the host
/// errno.
int KeepDescriptorReserve() noexcept;
/// Runs `attempt`, which opens, uses and closes its descriptors and returns 0 or the host
/// errno. When it fails for want of a descriptor the reserve is given up, the attempt is run
/// once more in its place and the reserve is taken back; attempts that need it wait for each
/// other. Without a reserve (never taken, or lost to another open) the first answer stands.
int WithDescriptorReserve(const std::function<int()>& attempt);

/// Whether the folder an open descriptor (O_PATH will do) names has been removed: it is no
/// longer in any folder, though the descriptor still holds it.
int IsRemovedFolder(int descriptor, bool& removed) noexcept;

} // namespace Common::Host
