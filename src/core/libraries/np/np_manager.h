#pragma once

// The online-services manager's queue of users' sign-in changes, which the manager later hands
// to the state callbacks the game registered. Only the queue and the online flag exist so far.

#include <atomic>
#include <utility>
#include <vector>
#include "common/types.h"

namespace Libraries::Np::NpManager {

enum class OrbisNpState : u32 {
    Unknown = 0,
    SignedOut = 1,
    SignedIn = 2,
};

/// Whether online services are on; set once by the manager's registration.
inline std::atomic<bool> g_online_enabled{false};

/// Queues a state change of a user for the game's state callbacks. Any thread.
void QueueStateChange(s32 user_id, OrbisNpState state);

/// Takes every queued change, oldest first.
std::vector<std::pair<s32, OrbisNpState>> TakeStateChanges();

} // namespace Libraries::Np::NpManager
