// The online-services manager: every user signed out, callback tables kept as the console keeps
// them, queued sign-in changes delivered on the game thread that asks, and a table of request
// ids whose questions complete at once. Guest callbacks are called with no lock held.

#include "core/libraries/np/np_manager.h"

#include <array>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>
#include "common/assert.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/lib_rows.h"
#include "core/user_settings.h"

namespace Libraries::Np::NpManager {

namespace {

// Returned for bad arguments and also when guest memory cannot be read or written, so a caller
// cannot tell a null pointer from an unmapped one by the code.
constexpr s32 Inv = ORBIS_NP_ERROR_INVALID_ARGUMENT;
// The handlers differ on this id: some refuse it outright, others only from a certain SDK version
// on.
constexpr s32 UserAny = -1;

// One queued sign-in change, held by value so that it can leave the queue before the callbacks
// run.
struct StateChange {
    s32 user_id;
    OrbisNpState state;
    OrbisNpId np_id;
    // When false, the state callback gets a null id pointer instead of the zeroed np_id.
    bool has_np_id;
};

// A single registration. A null func means nothing is registered, and the register and unregister
// calls test that instead of a separate flag.
template <typename F>
struct Callback {
    F func = nullptr;
    void* userdata = nullptr;
};

// An entry of the eight-slot table of state callbacks. Its id is not stored, because it is the
// slot's index plus one.
struct SlotA {
    OrbisNpStateCallbackA func = nullptr;
    void* userdata = nullptr;
    bool in_use = false;
};

// Unlike SlotA, this stores its id, which comes from a running counter and has no tie to the
// slot's position.
struct PresenceSlot {
    s32 id = 0;
    void* func = nullptr;
    void* userdata = nullptr;
    bool in_use = false;
};

// A request goes from Created to Completed when a question names it, or to Aborted by an abort,
// and returns to Free only on deletion. Free has to stay the default state, since deletion just
// assigns an empty Request.
struct Request {
    enum State : s32 { Free = 0, Created = 1, Aborted = 2, Completed = 3 };
    s32 state = Free;
    bool async = false;
    s32 result = 0;
};

// An id is this base plus the index in the request table, so the 32 possible entries have ids
// 0x20000001 to 0x20000020.
constexpr s32 FirstRequestId = 0x20000001;
constexpr std::size_t MaxRequests = 32;

// The manager's state. Lock order: the delivery takes the queue lock and the state-callback
// lock together (std::scoped_lock); no other path holds two of these locks.
struct Manager {
    // Stays 0 until RegisterLib stores the game's value, and 0 selects the behaviour for older
    // SDKs in each version check. It is atomic because the queries read it without a lock.
    std::atomic<u32> sdk_version{0};

    std::mutex queue_lock;
    std::deque<StateChange> queue;
    std::atomic<bool> queued{false}; // !queue.empty(), written under queue_lock

    std::mutex callback_lock;
    Callback<OrbisNpStateCallback> state;
    std::array<SlotA, 8> slots{};
    Callback<OrbisNpStateCallbackA> toolkit;
    Callback<OrbisNpReachabilityStateCallback> reachability;
    // The value last reported for each user. A user with no entry gets the next change reported
    // whatever its value, which is why registering and unregistering the callback both clear the
    // map.
    std::map<s32, s32> last_reachability;

    std::mutex presence_lock;
    Callback<void*> presence;
    std::array<PresenceSlot, 8> presence_slots{};
    s32 next_presence_id = 0;
    Callback<void*> plus_event;

    std::mutex request_lock;
    // Grows on demand and reuses Free entries instead of erasing them, because erasing would shift
    // the index that each live id stands for.
    std::vector<Request> requests;
    // Equals the number of entries that are not Free. CreateRequest and sceNpDeleteRequest must
    // keep it in step, as the limit is checked against it and not against the vector's size.
    s32 live_requests = 0;
};

Manager& State() {
    static Manager* manager = new Manager(); // lives to the end of the process
    return *manager;
}

u32 Sdk() {
    return State().sdk_version.load(std::memory_order_relaxed);
}

// Within the manager this only changes the wording of log lines. The queries answer signed out
// whether it is true or false.
bool Online() {
    return g_online_enabled.load(std::memory_order_relaxed);
}

bool UserInList(s32 user_id) {
    for (const auto& user : UserSettingsImpl::GetInstance()->GetUserManager().GetUsers().user) {
        if (user.user_id == user_id) {
            return true;
        }
    }
    return false;
}

// Copies a value out to guest memory. The handlers turn false into Inv, so an unwritable pointer
// fails the call instead of faulting.
template <typename T>
bool Write(T* out, const T& value) {
    return Core::WriteGuestRecord(out, value);
}

// Drains the whole queue and runs the registered callbacks on the calling thread. Under the locks
// it copies the changes and the registrations, then works from the copies, so a callback may
// register, unregister or ask for another delivery without a deadlock. A change queued by a
// callback lands in the emptied queue and waits for the next check.
void Deliver() {
    auto& m = State();
    // The usual case, nothing queued, takes no lock: a change queued meanwhile is delivered by
    // the next check, as it would be had the locks been taken a moment earlier.
    if (!m.queued.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<StateChange> moved;
    Callback<OrbisNpStateCallback> state;
    std::array<SlotA, 8> slots;
    Callback<OrbisNpStateCallbackA> toolkit;
    Callback<OrbisNpReachabilityStateCallback> reachability;
    std::vector<std::pair<s32, s32>> changes;
    {
        std::scoped_lock lock{m.queue_lock, m.callback_lock};
        // Another thread may have drained the queue between the flag test and the locks, so
        // emptiness is tested again here.
        if (m.queue.empty()) {
            return;
        }
        moved.assign(std::make_move_iterator(m.queue.begin()),
                     std::make_move_iterator(m.queue.end()));
        m.queue.clear();
        m.queued.store(false, std::memory_order_release);
        state = m.state;
        slots = m.slots;
        toolkit = m.toolkit;
        reachability = m.reachability;
        // Values are worked out only while a callback is registered, so changes delivered without
        // one leave no trace in last_reachability.
        if (reachability.func != nullptr) {
            for (const auto& entry : moved) {
                // Repeats are dropped per user. For a user with no entry yet, SignedIn, SignedIn,
                // SignedOut yields 2, a skipped repeat, then 0, so the callback runs twice. A
                // first SignedOut is reported too, since there is no entry to match it.
                const s32 value = entry.state == OrbisNpState::SignedIn ? 2 : 0;
                const auto it = m.last_reachability.find(entry.user_id);
                if (it != m.last_reachability.end() && it->second == value) {
                    continue;
                }
                m.last_reachability[entry.user_id] = value;
                changes.emplace_back(entry.user_id, value);
            }
        }
    }
    // No lock held: the callbacks may call back into the manager.
    for (const auto& entry : moved) {
        // For each change the order is the plain callback, the slots by ascending index, then the
        // toolkit callback. The id pointer refers to the local copy and is valid only during the
        // call.
        if (state.func != nullptr) {
            state.func(entry.user_id, entry.state, entry.has_np_id ? &entry.np_id : nullptr,
                       state.userdata);
        }
        for (const auto& slot : slots) {
            if (slot.in_use && slot.func != nullptr) {
                slot.func(entry.user_id, entry.state, slot.userdata);
            }
        }
        if (toolkit.func != nullptr) {
            toolkit.func(entry.user_id, entry.state, toolkit.userdata);
        }
    }
    // Runs after the state callbacks of the whole batch. The list is filled only when func was
    // set, so func needs no null test here.
    for (const auto& [user_id, value] : changes) {
        reachability.func(user_id, value, reachability.userdata);
    }
}

/// A live request's entry (the request lock held), or null.
Request* FindRequest(s32 req_id) {
    auto& m = State();
    // Tested before the subtraction, so that a negative or small id can neither overflow nor turn
    // into a huge index.
    if (req_id < FirstRequestId) {
        return nullptr;
    }
    const auto index = static_cast<std::size_t>(req_id - FirstRequestId);
    if (index >= m.requests.size() || m.requests[index].state == Request::Free) {
        return nullptr;
    }
    // The pointer is good only while the lock is held, since a later create may grow the vector
    // and move its entries.
    return &m.requests[index];
}

/// Runs fn(request) on the live request's entry with the request lock held; REQUEST_NOT_FOUND
/// when there is none.
template <typename F>
s32 WithRequest(s32 req_id, F&& fn) {
    // The mutex is not recursive, so fn must not call CreateRequest or anything else that takes
    // the request lock. It should also leave guest memory alone, as CollectResult does.
    std::scoped_lock lock{State().request_lock};
    Request* request = FindRequest(req_id);
    if (request == nullptr) {
        return ORBIS_NP_ERROR_REQUEST_NOT_FOUND;
    }
    return fn(*request);
}

// Takes the lowest Free entry, or appends one. With ids 0x20000001 to 0x20000003 live, deleting
// 0x20000002 makes the next create return 0x20000002 again.
s32 CreateRequest(bool async) {
    auto& m = State();
    std::scoped_lock lock{m.request_lock};
    // Passing this test means that either a Free entry exists or the vector has fewer than 32
    // entries, so the table cannot outgrow MaxRequests.
    if (m.live_requests >= static_cast<s32>(MaxRequests)) {
        return ORBIS_NP_ERROR_REQUEST_MAX;
    }
    std::size_t index = 0;
    while (index < m.requests.size() && m.requests[index].state != Request::Free) {
        ++index;
    }
    if (index == m.requests.size()) {
        m.requests.emplace_back();
    }
    // Overwrites the whole entry, so no result or async flag of an earlier request with the same
    // id survives.
    m.requests[index] = {Request::Created, async, 0};
    ++m.live_requests;
    return FirstRequestId + static_cast<s32>(index);
}

/// The completion step of the questions that name a request.
s32 Complete(s32 req_id) {
    // Id 0 is a bad argument, while any other id without a live entry gives REQUEST_NOT_FOUND.
    if (req_id == 0) {
        return Inv;
    }
    return WithRequest(req_id, [](Request& request) {
        // A request answers one question. For an async one the first call returns 0 and stores
        // SIGNED_OUT for later collection, while a synchronous one returns SIGNED_OUT directly.
        // Asking again returns Inv and also replaces the stored result with it.
        switch (request.state) {
        case Request::Completed:
            request.result = Inv;
            return Inv;
        case Request::Aborted:
            request.result = ORBIS_NP_ERROR_ABORTED;
            return ORBIS_NP_ERROR_ABORTED;
        default:
            request.state = Request::Completed;
            request.result = ORBIS_NP_ERROR_SIGNED_OUT;
            return request.async ? 0 : ORBIS_NP_ERROR_SIGNED_OUT;
        }
    });
}

// Serves both the wait and the poll. The return value tells whether a result was there, and the
// question's own outcome goes to *result. Collecting does not free the request, so it can be
// repeated until sceNpDeleteRequest.
s32 CollectResult(s32 req_id, s32* result) {
    if (result == nullptr) {
        return Inv;
    }
    s32 value = 0;
    // The result is written to the guest after the lock is let go.
    const s32 status = WithRequest(req_id, [&value](const Request& request) {
        // A synchronous request has nothing to collect, since its question already returned the
        // outcome. An async one still in Created has not been asked anything yet.
        if (!request.async || request.state == Request::Created) {
            return ORBIS_NP_ERROR_NO_ASYNC_RESULT;
        }
        value = request.result;
        return 0;
    });
    if (status != 0) {
        return status;
    }
    if (!Write(result, value)) {
        return Inv;
    }
    LOG_WARNING(Lib_NpManager, "called req_id = {:#x}, returning result = {:#x}", req_id,
                static_cast<u32>(value));
    return 0;
}

/// The size field at the start of a parameter record; false when it cannot be read.
bool ReadSize(const void* param, u64& size) {
    return Core::ReadGuestRecord(static_cast<const u64*>(param), size);
}

// Needs a live request but leaves its state alone, so the same request can still be used for a
// question afterwards.
s32 PresenceOnline(s32 req_id) {
    return WithRequest(req_id, [req_id](Request&) {
        LOG_DEBUG(Lib_NpManager, "(STUBBED) called req_id = {:#x}", req_id);
        return 0;
    });
}

} // namespace

// Only queues the change. Callbacks run later, on the thread that calls one of the two check
// functions.
void QueueStateChange(s32 user_id, OrbisNpState state) {
    auto& m = State();
    std::scoped_lock lock{m.queue_lock};
    m.queue.push_back({user_id, state, OrbisNpId{}, state == OrbisNpState::SignedIn});
    // Set under the queue lock after the push, so that the flag and the queue agree for whoever
    // holds the lock.
    m.queued.store(true, std::memory_order_release);
}

// Empties the queue without running callbacks and without touching last_reachability, so the
// changes taken here are never delivered.
std::vector<std::pair<s32, OrbisNpState>> TakeStateChanges() {
    auto& m = State();
    std::scoped_lock lock{m.queue_lock};
    std::vector<std::pair<s32, OrbisNpState>> out;
    for (const auto& entry : m.queue) {
        out.emplace_back(entry.user_id, entry.state);
    }
    m.queue.clear();
    m.queued.store(false, std::memory_order_release);
    return out;
}

// Puts the registrations, queue and requests back to their starting state, with the given SDK
// version and online flag. Presence ids start again from 1 and request ids from 0x20000001.
void ResetForTest(u32 sdk_version, bool online) {
    auto& m = State();
    std::scoped_lock lock{m.queue_lock, m.callback_lock};
    std::scoped_lock other{m.presence_lock};
    std::scoped_lock requests{m.request_lock};
    m.sdk_version = sdk_version;
    g_online_enabled = online;
    m.queue.clear();
    m.queued.store(false, std::memory_order_release);
    m.state = {};
    m.slots = {};
    m.toolkit = {};
    m.reachability = {};
    m.last_reachability.clear();
    m.presence = {};
    m.presence_slots = {};
    m.next_presence_id = 0;
    m.plus_event = {};
    m.requests.clear();
    m.live_requests = 0;
}

// ---- Callback check and sign-in queries --------------------------------------------------------

s32 sceNpCheckCallback() {
    LOG_DEBUG(Lib_NpManager, "called");
    Deliver();
    return 0;
}

// Drains the same queue as sceNpCheckCallback, so whichever of the two is called first delivers
// the pending changes.
s32 sceNpCheckCallbackForLib() {
    LOG_DEBUG(Lib_NpManager, "(STUBBED) called");
    Deliver();
    return 0;
}

s32 sceNpGetState(s32 user_id, OrbisNpState* state) {
    if (state == nullptr) {
        return Inv;
    }
    // From 0x09000000 on, user -1 is refused before anything is written. Below that it gets
    // SignedOut like any other user.
    if (user_id == UserAny && Sdk() >= 0x09000000) {
        return Inv;
    }
    if (!Write(state, OrbisNpState::SignedOut)) {
        return Inv;
    }
    LOG_DEBUG(Lib_NpManager, "user_id={} state={}", user_id,
              Online() ? "SignedOut" : "online service disabled,SignedOut");
    return 0;
}

s32 sceNpGetNpId(s32 user_id, OrbisNpId* np_id) {
    LOG_DEBUG(Lib_NpManager, "user_id {}", user_id);
    // The user id is judged before the pointer, so on an older SDK -1 with a null pointer gives
    // USER_NOT_FOUND and not Inv.
    if (user_id == UserAny) {
        return Sdk() < 0x09000000 ? ORBIS_NP_ERROR_USER_NOT_FOUND : Inv;
    }
    if (np_id == nullptr) {
        return Inv;
    }
    LOG_WARNING(Lib_NpManager, "sceNpGetNpId: SIGNED_OUT (user_id={} online_enabled={} signed_in={})",
                user_id, Online(), false);
    return ORBIS_NP_ERROR_SIGNED_OUT;
}

s32 sceNpGetOnlineId(s32 user_id, OrbisNpOnlineId* online_id) {
    LOG_DEBUG(Lib_NpManager, "user_id {}", user_id);
    if (user_id == UserAny) {
        return Sdk() < 0x09000000 ? ORBIS_NP_ERROR_USER_NOT_FOUND : Inv;
    }
    if (online_id == nullptr) {
        LOG_ERROR(Lib_NpManager, "invalid argument: online_id is null");
        return Inv;
    }
    LOG_INFO(Lib_NpManager,
             "sceNpGetOnlineId: SIGNED_OUT (user_id={} online_enabled={} signed_in={})", user_id,
             Online(), false);
    return ORBIS_NP_ERROR_SIGNED_OUT;
}

s32 sceNpGetAccountId(const OrbisNpOnlineId* online_id, u64* account_id) {
    LOG_DEBUG(Lib_NpManager, "called");
    if (online_id == nullptr || account_id == nullptr) {
        return Inv;
    }
    // The zero is written although the call goes on to fail, so the game finds 0 and not stale
    // data. If the write itself fails, Inv takes the place of USER_NOT_FOUND.
    if (!Write(account_id, u64{0})) {
        return Inv;
    }
    return ORBIS_NP_ERROR_USER_NOT_FOUND;
}

s32 sceNpGetAccountIdA(s32 user_id, u64* account_id) {
    LOG_DEBUG(Lib_NpManager, "user_id {}", user_id);
    if (user_id == UserAny || account_id == nullptr) {
        return Inv;
    }
    if (!Write(account_id, u64{0})) {
        return Inv;
    }
    return ORBIS_NP_ERROR_SIGNED_OUT;
}

s32 sceNpGetUserIdByAccountId(u64 account_id, s32* user_id) {
    if (account_id == 0 || user_id == nullptr) {
        LOG_ERROR(Lib_NpManager, "invalid argument: account_id={}", account_id);
        return Inv;
    }
    return ORBIS_NP_ERROR_SIGNED_OUT;
}

s32 sceNpGetUserIdByOnlineId(const OrbisNpOnlineId* online_id, s32* user_id) {
    if (online_id == nullptr || user_id == nullptr) {
        LOG_ERROR(Lib_NpManager, "invalid argument");
        return Inv;
    }
    return ORBIS_NP_ERROR_SIGNED_OUT;
}

s32 sceNpHasSignedUp(s32 user_id, bool* has_signed_up) {
    LOG_DEBUG(Lib_NpManager, "called");
    // false is stored before the user id is checked, so the output is set even when the call then
    // returns Inv or USER_NOT_FOUND.
    if (has_signed_up == nullptr || !Write(has_signed_up, false)) {
        return Inv;
    }
    if (user_id == UserAny && Sdk() >= 0x09000000) {
        return Inv;
    }
    return UserInList(user_id) ? 0 : ORBIS_NP_ERROR_USER_NOT_FOUND;
}

s32 sceNpGetNpReachabilityState(s32 user_id, s32* state) {
    if (state == nullptr) {
        return Inv;
    }
    // The limit here is 0x04000000, lower than in sceNpGetState. An SDK value of 0x05000000 is
    // refused for user -1 here but accepted there.
    if (user_id == UserAny && Sdk() >= 0x04000000) {
        return Inv;
    }
    return Write(state, s32{0}) ? 0 : Inv;
}

// ---- Callback registration ---------------------------------------------------------------------

s32 sceNpRegisterStateCallback(OrbisNpStateCallback callback, void* userdata) {
    if (callback == nullptr) {
        return Inv;
    }
    auto& m = State();
    std::scoped_lock lock{m.callback_lock};
    // There is one place for this callback, so a second registration fails until the first is
    // removed, even with the same function.
    if (m.state.func != nullptr) {
        return ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED;
    }
    LOG_INFO(Lib_NpManager, "called, userdata = {}", fmt::ptr(userdata));
    m.state = {callback, userdata};
    return 0;
}

s32 sceNpUnregisterStateCallback() {
    auto& m = State();
    std::scoped_lock lock{m.callback_lock};
    if (m.state.func == nullptr) {
        return ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED;
    }
    m.state = {};
    return 0;
}

// Returns an id from 1 to 8 on success, not 0. Duplicates are found by function alone, so the same
// function with other userdata is refused.
s32 sceNpRegisterStateCallbackA(OrbisNpStateCallbackA callback, void* userdata) {
    LOG_INFO(Lib_NpManager, "called, userdata = {}", fmt::ptr(userdata));
    if (callback == nullptr) {
        return Inv;
    }
    auto& m = State();
    std::scoped_lock lock{m.callback_lock};
    for (const auto& slot : m.slots) {
        if (slot.in_use && slot.func == callback) {
            return ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED;
        }
    }
    for (std::size_t i = 0; i < m.slots.size(); ++i) {
        // The lowest free slot wins: with ids 1, 2 and 3 taken, removing 2 makes the next
        // registration return 2 again.
        if (!m.slots[i].in_use) {
            m.slots[i] = {callback, userdata, true};
            return static_cast<s32>(i + 1);
        }
    }
    return ORBIS_NP_ERROR_CALLBACK_MAX;
}

s32 sceNpUnregisterStateCallbackA(s32 callback_id) {
    LOG_INFO(Lib_NpManager, "called, callback_id = {}", callback_id);
    // This range check is what keeps the index callback_id - 1 within the eight slots.
    if (callback_id < 1 || callback_id > 8) {
        return Inv;
    }
    auto& m = State();
    std::scoped_lock lock{m.callback_lock};
    auto& slot = m.slots[callback_id - 1];
    if (!slot.in_use) {
        return ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED;
    }
    slot = {};
    return 0;
}

s32 sceNpRegisterStateCallbackForToolkit(OrbisNpStateCallbackA callback, void* userdata) {
    LOG_ERROR(Lib_NpManager, "(STUBBED) called");
    auto& m = State();
    std::scoped_lock lock{m.callback_lock};
    // Replaces an earlier registration without an error. A null callback is accepted and leaves
    // nothing registered, so a later unregister reports NOT_REGISTERED.
    m.toolkit = {callback, userdata};
    return 0;
}

s32 sceNpUnregisterStateCallbackForToolkit() {
    auto& m = State();
    std::scoped_lock lock{m.callback_lock};
    if (m.toolkit.func == nullptr) {
        return ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED;
    }
    m.toolkit = {};
    return 0;
}

s32 sceNpRegisterNpReachabilityStateCallback(OrbisNpReachabilityStateCallback callback,
                                             void* userdata) {
    if (callback == nullptr) {
        LOG_ERROR(Lib_NpManager, "callback is nullptr");
        return Inv;
    }
    auto& m = State();
    std::scoped_lock lock{m.callback_lock};
    if (m.reachability.func != nullptr) {
        LOG_ERROR(Lib_NpManager, "callback already registered, cannot register multiple");
        return ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED;
    }
    LOG_INFO(Lib_NpManager, "called");
    m.reachability = {callback, userdata};
    // Forgets what an earlier callback was told, so the new one hears each user's first change
    // even if the value is the same.
    m.last_reachability.clear();
    return 0;
}

s32 sceNpUnregisterNpReachabilityStateCallback() {
    auto& m = State();
    std::scoped_lock lock{m.callback_lock};
    if (m.reachability.func == nullptr) {
        LOG_ERROR(Lib_NpManager, "callback not registered");
        return ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED;
    }
    m.reachability = {};
    m.last_reachability.clear();
    return 0;
}

s32 sceNpRegisterGamePresenceCallback(void* callback, void* userdata) {
    auto& m = State();
    std::scoped_lock lock{m.presence_lock};
    m.presence = {callback, userdata};
    return 0;
}

s32 sceNpRegisterGamePresenceCallbackA(void* callback, void* userdata) {
    if (callback == nullptr) {
        return Inv;
    }
    auto& m = State();
    std::scoped_lock lock{m.presence_lock};
    for (auto& slot : m.presence_slots) {
        if (!slot.in_use) {
            // The counter goes up before use, so the first id is 1. Ids are not reused when a slot
            // is freed: after 1 and 2, removing 1 and registering again gives 3.
            slot = {++m.next_presence_id, callback, userdata, true};
            return slot.id;
        }
    }
    return ORBIS_NP_ERROR_CALLBACK_MAX;
}

s32 sceNpUnregisterGamePresenceCallbackA(s32 callback_id) {
    auto& m = State();
    std::scoped_lock lock{m.presence_lock};
    for (auto& slot : m.presence_slots) {
        // in_use is tested as well because free slots hold id 0, which a callback_id of 0 would
        // otherwise match.
        if (slot.in_use && slot.id == callback_id) {
            slot = {};
            return 0;
        }
    }
    return ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED;
}

s32 sceNpRegisterPlusEventCallback(void* callback, void* userdata) {
    if (callback == nullptr) {
        return Inv;
    }
    auto& m = State();
    std::scoped_lock lock{m.presence_lock};
    if (m.plus_event.func != nullptr) {
        return ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED;
    }
    m.plus_event = {callback, userdata};
    return 0;
}

s32 sceNpUnregisterPlusEventCallback() {
    auto& m = State();
    std::scoped_lock lock{m.presence_lock};
    if (m.plus_event.func == nullptr) {
        return ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED;
    }
    m.plus_event.func = nullptr; // the userdata stays
    return 0;
}

// ---- Requests ------------------------------------------------------------------------------------

s32 sceNpCreateRequest() {
    LOG_DEBUG(Lib_NpManager, "called");
    return CreateRequest(false);
}

s32 sceNpCreateAsyncRequest(const void* param) {
    LOG_DEBUG(Lib_NpManager, "called");
    u64 size = 0;
    if (param == nullptr || !ReadSize(param, size)) {
        return Inv;
    }
    // The caller must set the size field to exactly 24. A wrong size has its own code, apart from
    // Inv for an unreadable record.
    if (size != 24) {
        return ORBIS_NP_ERROR_INVALID_SIZE;
    }
    return CreateRequest(true);
}

s32 sceNpDeleteRequest(s32 req_id) {
    LOG_DEBUG(Lib_NpManager, "called req_id = {:#x}", req_id);
    return WithRequest(req_id, [](Request& request) {
        // The empty Request has state Free, which ends the id's life at once in whatever state it
        // was. The count goes down under the same lock.
        request = {};
        --State().live_requests;
        return 0;
    });
}

s32 sceNpAbortRequest(s32 req_id) {
    LOG_DEBUG(Lib_NpManager, "called req_id = {:#x}", req_id);
    return WithRequest(req_id, [](Request& request) {
        // A completed request keeps its result, and the call still returns 0. An aborted one makes
        // the next question return ABORTED.
        if (request.state != Request::Completed) {
            request.state = Request::Aborted;
        }
        return 0;
    });
}

s32 sceNpSetTimeout(s32 req_id, s32 retry, s32 timeout1, s32 timeout2, s32 timeout3,
                    s32 timeout4) {
    LOG_DEBUG(Lib_NpManager, "called req_id = {:#x}", req_id);
    const auto short_window = [](s32 t, s32 limit) { return t >= 1 && t <= limit; };
    // Values from 1 up to the limit are refused as too short: 500000 fails for timeout1 and
    // 1000000 passes. 0 passes too, unless retry and all four timeouts are 0. These checks come
    // before the lookup, so bad values give Inv even for an unknown request.
    if (req_id <= 0 || retry < 0 || short_window(timeout1, 999999) ||
        short_window(timeout2, 9999999) || short_window(timeout3, 9999999) ||
        short_window(timeout4, 9999999) ||
        (retry == 0 && timeout1 == 0 && timeout2 == 0 && timeout3 == 0 && timeout4 == 0)) {
        return Inv;
    }
    return WithRequest(req_id, [](Request&) { return 0; });
}

// Does not block. Questions complete within their own call, so either the result is already there
// or NO_ASYNC_RESULT comes back.
s32 sceNpWaitAsync(s32 req_id, s32* result) {
    return CollectResult(req_id, result);
}

s32 sceNpPollAsync(s32 req_id, s32* result) {
    return CollectResult(req_id, result);
}

// ---- Questions that complete a request -----------------------------------------------------------

s32 sceNpCheckNpAvailabilityA(s32 req_id, s32 user_id) {
    if (user_id == UserAny) {
        LOG_ERROR(Lib_NpManager, "invalid user_id {}", user_id);
        return Inv;
    }
    return Complete(req_id);
}

s32 sceNpCheckNpReachability(s32 req_id, s32 user_id) {
    if (user_id == UserAny) {
        return Inv;
    }
    return Complete(req_id);
}

s32 sceNpCheckPlus(s32 req_id, const void* param, void* result) {
    if (req_id == 0 || param == nullptr || result == nullptr) {
        return Inv;
    }
    // The pad keeps features at offset 16, and the sizes 8 + 4 + 4 + 8 + 32 add up to the 56 that
    // the size field must hold.
    struct PlusParam {
        u64 size;
        s32 user_id;
        u8 pad[4];
        u64 features;
        u8 reserved[32];
    };
    static_assert(sizeof(PlusParam) == 56);
    // The size is read and compared first, so the full 56 bytes are read only from a record that
    // claims that length.
    u64 size = 0;
    if (!ReadSize(param, size)) {
        return Inv;
    }
    if (size != sizeof(PlusParam)) {
        return ORBIS_NP_ERROR_INVALID_SIZE;
    }
    PlusParam p{};
    if (!Core::ReadGuestRecord(static_cast<const PlusParam*>(param), p)) {
        return Inv;
    }
    if (p.user_id == UserAny || p.features < 1 || p.features > 3) {
        return Inv;
    }
    // A single nonzero reserved byte fails the call before the request is touched, so the request
    // can still be used for a corrected call.
    for (const u8 byte : p.reserved) {
        if (byte != 0) {
            return Inv;
        }
    }
    return Complete(req_id);
}

s32 sceNpGetAccountLanguageA(s32 req_id, s32 user_id, void* language) {
    if (user_id == UserAny || language == nullptr) {
        return Inv;
    }
    return Complete(req_id);
}

s32 sceNpGetParentalControlInfoA(s32 req_id, s32 user_id, void* age, void* info) {
    if (user_id == UserAny || age == nullptr || info == nullptr) {
        return Inv;
    }
    return Complete(req_id);
}

s32 sceNpSetGamePresenceOnline(s32 req_id, const OrbisNpOnlineId* online_id) {
    if (req_id == 0 || online_id == nullptr) {
        return Inv;
    }
    return PresenceOnline(req_id);
}

s32 sceNpSetGamePresenceOnlineA(s32 req_id, s32 user_id) {
    if (user_id == UserAny || req_id == 0) {
        return Inv;
    }
    return PresenceOnline(req_id);
}

// ---- Questions by online id and by local user ----------------------------------------------------

s32 sceNpCheckNpAvailability(s32, const OrbisNpOnlineId* online_id, void*) {
    // The request id is ignored: this form neither looks up nor completes a request, unlike
    // sceNpCheckNpAvailabilityA.
    return online_id == nullptr ? Inv : ORBIS_NP_ERROR_USER_NOT_FOUND;
}

s32 sceNpGetAccountLanguage(s32, const OrbisNpOnlineId* online_id, void* language) {
    return online_id == nullptr || language == nullptr ? Inv : ORBIS_NP_ERROR_USER_NOT_FOUND;
}

s32 sceNpGetParentalControlInfo(s32, const OrbisNpOnlineId* online_id, void* age, void* info) {
    return online_id == nullptr || age == nullptr || info == nullptr
               ? Inv
               : ORBIS_NP_ERROR_USER_NOT_FOUND;
}

s32 sceNpGetAccountCountry(const OrbisNpOnlineId* online_id, void* out) {
    return online_id == nullptr || out == nullptr ? Inv : ORBIS_NP_ERROR_USER_NOT_FOUND;
}

s32 sceNpGetGamePresenceStatus(const OrbisNpOnlineId* online_id, s32* status) {
    if (online_id == nullptr || status == nullptr) {
        return Inv;
    }
    return Write(status, s32{0}) ? 0 : Inv;
}

s32 sceNpGetAccountCountryA(s32 user_id, void* out) {
    if (user_id == UserAny || out == nullptr) {
        return Inv;
    }
    // A user in the local list is known but signed out, and an id outside the list is not found.
    return UserInList(user_id) ? ORBIS_NP_ERROR_SIGNED_OUT : ORBIS_NP_ERROR_USER_NOT_FOUND;
}

s32 sceNpGetGamePresenceStatusA(s32 user_id, s32* status) {
    if (user_id == UserAny || status == nullptr) {
        return Inv;
    }
    return Write(status, s32{0}) ? 0 : Inv;
}

s32 sceNpIsPlusMember(s32 user_id, bool* member) {
    if (member == nullptr || !Write(member, false)) {
        return Inv;
    }
    LOG_DEBUG(Lib_NpManager, "user_id {} not a Plus member", user_id);
    return 0;
}

s32 sceNpNotifyPlusFeature() {
    LOG_DEBUG(Lib_NpManager, "called");
    return 0;
}

s32 sceNpSetContentRestriction(const void* param) {
    LOG_ERROR(Lib_NpManager, "(STUBBED) called");
    // The layout is 8 + 1 + 3 + 4 + 8 = 24 bytes, with entries, a guest address, at offset 16.
    struct Restriction {
        u64 size;
        s8 default_value;
        u8 pad[3];
        s32 count;
        u64 entries;
    };
    static_assert(sizeof(Restriction) == 24);
    u64 size = 0;
    if (param == nullptr || !ReadSize(param, size)) {
        return Inv;
    }
    if (size != sizeof(Restriction)) {
        return ORBIS_NP_ERROR_INVALID_SIZE;
    }
    Restriction r{};
    if (!Core::ReadGuestRecord(static_cast<const Restriction*>(param), r)) {
        return Inv;
    }
    // A count of 0 may come with entries 0, a count from 1 to 256 needs a nonzero entries, and 257
    // is refused. The entries themselves are not read.
    if (r.default_value < 0 || r.count > 256 || (r.count > 0 && r.entries == 0)) {
        return Inv;
    }
    return 0;
}

s32 sceNpSetNpTitleId(const void* title_id, const void* secret) {
    if (title_id == nullptr || secret == nullptr) {
        LOG_ERROR(Lib_NpManager, "called with invalid arguments");
        return Inv;
    }
    // The title id record is 12 characters and a NUL; read no further than its record.
    const auto text = Core::CopyGuestString(title_id, 16);
    LOG_ERROR(Lib_NpManager, "(STUBBED) called, title_id = {}", text.text);
    return 0;
}

// ---- Registration --------------------------------------------------------------------------------

namespace {

// Functions registered under two names share one implementation.
constexpr auto& sceNpGetAccountDateOfBirth = sceNpGetAccountCountry;
constexpr auto& sceNpGetAccountDateOfBirthA = sceNpGetAccountCountryA;

} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    s32 sdk = 0;
    ASSERT_MSG(Kernel::GetCompiledSdkVersion(&sdk) == 0, "Failed to get compiled SDK version.");
    // Stored before the exports are registered, so that the first guest call already sees the
    // right version in its checks.
    State().sdk_version = static_cast<u32>(sdk);
    g_online_enabled = EmulatorSettingsImpl::GetInstance()->IsOnlineServiceAvailable();

    // The included file supplies the body of the array. Both kinds of row expand to the same
    // LIB_FAMILY_EXPORT entry, and both macros must be defined before the include.
    static const FamilyExport Exports[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_AGAIN_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#include "core/libraries/np/np_manager_exports.inc"
#undef LIB_AGAIN_ROW
#undef LIB_ROW
    };
    RegisterFamily(sym, Exports, "libSceNpManager");
}

} // namespace Libraries::Np::NpManager
