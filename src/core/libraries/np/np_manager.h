#pragma once

// The online-services manager. The system offers no online service: every local user stays
// signed out and no id is handed out. What the game gets is the console's calling contract:
// argument checks with its status codes, callback tables with their ids and limits, the queue
// of sign-in changes delivered inside the game's own callback check, and request ids that
// complete at once with the signed-out status.

#include <atomic>
#include <utility>
#include <vector>
#include "common/types.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_error.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpManager {

using NpCommon::OrbisNpId;
using NpCommon::OrbisNpOnlineId;

enum class OrbisNpState : u32 {
    Unknown = 0,
    SignedOut = 1,
    SignedIn = 2,
};

using OrbisNpStateCallback = void (*)(s32 user_id, OrbisNpState state, const OrbisNpId* np_id,
                                      void* userdata);
using OrbisNpStateCallbackA = void (*)(s32 user_id, OrbisNpState state, void* userdata);
using OrbisNpReachabilityStateCallback = void (*)(s32 user_id, s32 state, void* userdata);

/// Whether online services are on; set once by the manager's registration.
inline std::atomic<bool> g_online_enabled{false};

/// Queues a state change of a user for the game's state callbacks. Any thread; calls nothing.
void QueueStateChange(s32 user_id, OrbisNpState state);

/// Takes every queued change, oldest first (what a callback check would deliver).
std::vector<std::pair<s32, OrbisNpState>> TakeStateChanges();

/// Empties every table and the queue, and sets the SDK version and online flag (tests; the
/// registration sets both once).
void ResetForTest(u32 sdk_version, bool online);

// Sign-in state and callbacks.
s32 sceNpCheckCallback();
s32 sceNpCheckCallbackForLib();
s32 sceNpGetState(s32 user_id, OrbisNpState* state);
s32 sceNpGetNpId(s32 user_id, OrbisNpId* np_id);
s32 sceNpGetOnlineId(s32 user_id, OrbisNpOnlineId* online_id);
s32 sceNpGetAccountId(const OrbisNpOnlineId* online_id, u64* account_id);
s32 sceNpGetAccountIdA(s32 user_id, u64* account_id);
s32 sceNpGetUserIdByAccountId(u64 account_id, s32* user_id);
s32 sceNpGetUserIdByOnlineId(const OrbisNpOnlineId* online_id, s32* user_id);
s32 sceNpHasSignedUp(s32 user_id, bool* has_signed_up);
s32 sceNpGetNpReachabilityState(s32 user_id, s32* state);
s32 sceNpRegisterStateCallback(OrbisNpStateCallback callback, void* userdata);
s32 sceNpUnregisterStateCallback();
s32 sceNpRegisterStateCallbackA(OrbisNpStateCallbackA callback, void* userdata);
s32 sceNpUnregisterStateCallbackA(s32 callback_id);
s32 sceNpRegisterStateCallbackForToolkit(OrbisNpStateCallbackA callback, void* userdata);
s32 sceNpUnregisterStateCallbackForToolkit();
s32 sceNpRegisterNpReachabilityStateCallback(OrbisNpReachabilityStateCallback callback,
                                             void* userdata);
s32 sceNpUnregisterNpReachabilityStateCallback();
s32 sceNpRegisterGamePresenceCallback(void* callback, void* userdata);
s32 sceNpRegisterGamePresenceCallbackA(void* callback, void* userdata);
s32 sceNpUnregisterGamePresenceCallbackA(s32 callback_id);
s32 sceNpRegisterPlusEventCallback(void* callback, void* userdata);
s32 sceNpUnregisterPlusEventCallback();

// Requests and account queries.
s32 sceNpCreateRequest();
s32 sceNpCreateAsyncRequest(const void* param);
s32 sceNpDeleteRequest(s32 req_id);
s32 sceNpAbortRequest(s32 req_id);
s32 sceNpSetTimeout(s32 req_id, s32 retry, s32 timeout1, s32 timeout2, s32 timeout3,
                    s32 timeout4);
s32 sceNpWaitAsync(s32 req_id, s32* result);
s32 sceNpPollAsync(s32 req_id, s32* result);
s32 sceNpCheckNpAvailabilityA(s32 req_id, s32 user_id);
s32 sceNpCheckNpReachability(s32 req_id, s32 user_id);
s32 sceNpCheckPlus(s32 req_id, const void* param, void* result);
s32 sceNpGetAccountLanguageA(s32 req_id, s32 user_id, void* language);
s32 sceNpGetParentalControlInfoA(s32 req_id, s32 user_id, void* age, void* info);
s32 sceNpSetGamePresenceOnline(s32 req_id, const OrbisNpOnlineId* online_id);
s32 sceNpSetGamePresenceOnlineA(s32 req_id, s32 user_id);
s32 sceNpCheckNpAvailability(s32 req_id, const OrbisNpOnlineId* online_id, void* unused);
s32 sceNpGetAccountLanguage(s32 req_id, const OrbisNpOnlineId* online_id, void* language);
s32 sceNpGetParentalControlInfo(s32 req_id, const OrbisNpOnlineId* online_id, void* age,
                                void* info);
s32 sceNpGetAccountCountry(const OrbisNpOnlineId* online_id, void* out);
s32 sceNpGetGamePresenceStatus(const OrbisNpOnlineId* online_id, s32* status);
s32 sceNpGetAccountCountryA(s32 user_id, void* out);
s32 sceNpGetGamePresenceStatusA(s32 user_id, s32* status);
s32 sceNpIsPlusMember(s32 user_id, bool* member);
s32 sceNpNotifyPlusFeature();
s32 sceNpSetContentRestriction(const void* param);
s32 sceNpSetNpTitleId(const void* title_id, const void* secret);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpManager
