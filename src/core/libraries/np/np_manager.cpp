#include "core/libraries/np/np_manager.h"
#include <mutex>

namespace Libraries::Np::NpManager {

namespace {
std::mutex g_state_mutex;
std::vector<std::pair<s32, OrbisNpState>> g_state_changes;
} // namespace

void QueueStateChange(s32 user_id, OrbisNpState state) {
    std::scoped_lock lock{g_state_mutex};
    g_state_changes.emplace_back(user_id, state);
}

std::vector<std::pair<s32, OrbisNpState>> TakeStateChanges() {
    std::scoped_lock lock{g_state_mutex};
    return std::exchange(g_state_changes, {});
}

} // namespace Libraries::Np::NpManager
