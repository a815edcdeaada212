// The online-services manager: delivery of queued sign-in changes through recording callbacks,
// the callback tables, the sign-in queries and their SDK gates, the request table, a login
// taken through the real user service, and the registration against NIDs computed by Python's
// hashlib at build time.

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>
#include "common/path_util.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/system/userservice.h"
#include "core/loader/symbols_resolver.h"
#include "core/user_settings.h"
#include "np_manager_expected_nids.h"
#include "support/bad_pages.h"
#include "support/test_env.h"

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpManager;

// One callback invocation, flattened so that callbacks with different signatures share one log.
// The defaulted comparison covers every field, so comparing whole vectors checks the order, number
// and content of the calls together.
struct Call {
    std::string who;
    s32 user;
    s32 value;
    bool null_np_id;
    void* userdata;
    bool operator==(const Call&) const = default;
};
// The callbacks are plain function pointers that capture nothing, so they share this log. SetUp
// empties it, and tests that check several deliveries clear it in between.
std::vector<Call> g_calls;

void StateCb(s32 user, OrbisNpState state, const OrbisNpId* np_id, void* userdata) {
    g_calls.push_back({"state", user, static_cast<s32>(state), np_id == nullptr, userdata});
}
// N gives every instance its own address, which the slot table needs because it refuses the same
// function twice. It also puts the number in the log: SlotCb<2> records "slot2".
template <int N>
void SlotCb(s32 user, OrbisNpState state, void* userdata) {
    g_calls.push_back({"slot" + std::to_string(N), user, static_cast<s32>(state), true, userdata});
}
void ToolkitCb(s32 user, OrbisNpState state, void* userdata) {
    g_calls.push_back({"toolkit", user, static_cast<s32>(state), true, userdata});
}
// Reachability has its own numbers: a signed-out user is reported here as 0 where the state
// callbacks get 1, while signed in is 2 in both.
void ReachCb(s32 user, s32 value, void* userdata) {
    g_calls.push_back({"reach", user, value, true, userdata});
}
// A callback that calls back into the manager: delivery holds no lock while it runs.
void ReentrantCb(s32, OrbisNpState, void*) {
    // The value recorded is the result of unregistering id 1 from within the callback's own call,
    // so a test using this callback must have it registered in the first slot.
    g_calls.push_back({"reentrant", 0, sceNpUnregisterStateCallbackA(1), true, nullptr});
    QueueStateChange(9, OrbisNpState::SignedOut);
}

void* Ud(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

class NpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first argument is the SDK version that the gates compare against, the second whether
        // the manager counts as online. The reset also drops registrations, so the ids the tests
        // expect can start from 1 again.
        ResetForTest(0x08000000, false);
        g_calls.clear();
    }
    void TearDown() override { ResetForTest(0, false); }
};

TEST_F(NpManagerTest, DeliveryOrderStateSlotsToolkitThenReachabilityOnce) {
    EXPECT_EQ(sceNpCheckCallback(), 0);
    ASSERT_EQ(sceNpRegisterStateCallback(&StateCb, Ud(1)), 0);
    // Slots 1 to 5 taken, then 1, 3 and 4 freed: slots 2 and 5 remain.
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<1>, Ud(11)), 1);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<2>, Ud(12)), 2);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<3>, Ud(13)), 3);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<4>, Ud(14)), 4);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<5>, Ud(15)), 5);
    // Freeing slots in the middle leaves gaps at 1, 3 and 4, so the expected list shows that
    // delivery skips empty slots and still goes in ascending order.
    for (const s32 id : {1, 3, 4}) {
        ASSERT_EQ(sceNpUnregisterStateCallbackA(id), 0);
    }
    ASSERT_EQ(sceNpRegisterStateCallbackForToolkit(&ToolkitCb, Ud(3)), 0);

    QueueStateChange(1000, OrbisNpState::SignedOut); // before the reachability registration
    ASSERT_EQ(sceNpRegisterNpReachabilityStateCallback(&ReachCb, Ud(4)), 0);
    QueueStateChange(1000, OrbisNpState::SignedOut);
    EXPECT_TRUE(g_calls.empty()) << "queueing calls nothing";
    EXPECT_EQ(sceNpCheckCallback(), 0);
    const std::vector<Call> one = {
        {"state", 1000, 1, true, Ud(1)},  {"slot2", 1000, 1, true, Ud(12)},
        {"slot5", 1000, 1, true, Ud(15)}, {"toolkit", 1000, 1, true, Ud(3)},
    };
    // Two queued entries give two runs of the four calls. Both were for user 1000, so reachability
    // is reported once rather than twice, after all the other calls: 4 + 4 + 1 = 9.
    std::vector<Call> want = one;
    want.insert(want.end(), one.begin(), one.end());
    want.push_back({"reach", 1000, 0, true, Ud(4)});
    EXPECT_EQ(g_calls, want);

    // The map remembers the user: a later entry reaches no reachability call...
    g_calls.clear();
    QueueStateChange(1000, OrbisNpState::SignedOut);
    EXPECT_EQ(sceNpCheckCallbackForLib(), 0);
    EXPECT_EQ(g_calls, one);
    // ...until the callback is registered again; a signed-in entry carries an NP id.
    g_calls.clear();
    ASSERT_EQ(sceNpUnregisterNpReachabilityStateCallback(), 0);
    ASSERT_EQ(sceNpRegisterNpReachabilityStateCallback(&ReachCb, Ud(4)), 0);
    QueueStateChange(1001, OrbisNpState::SignedIn);
    QueueStateChange(1000, OrbisNpState::SignedOut);
    EXPECT_EQ(sceNpCheckCallback(), 0);
    // Two entries with four calls each fill indices 0 to 7, and the reachability calls follow at 8
    // and 9. They come in the order of queueing, 1001 before 1000, not by ascending user id.
    ASSERT_EQ(g_calls.size(), 10u);
    EXPECT_EQ(g_calls[0], (Call{"state", 1001, 2, false, Ud(1)}));
    EXPECT_EQ(g_calls[8], (Call{"reach", 1001, 2, true, Ud(4)}));
    EXPECT_EQ(g_calls[9], (Call{"reach", 1000, 0, true, Ud(4)}));

    // Entries consumed while nothing is registered are gone.
    ResetForTest(0x08000000, false);
    g_calls.clear();
    QueueStateChange(5, OrbisNpState::SignedOut);
    // This check empties the queue although no callback hears of it. Had the entry survived, the
    // second check, made after the registration, would have called StateCb.
    EXPECT_EQ(sceNpCheckCallback(), 0);
    ASSERT_EQ(sceNpRegisterStateCallback(&StateCb, nullptr), 0);
    EXPECT_EQ(sceNpCheckCallback(), 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(NpManagerTest, CallbacksMayCallBackIntoTheManager) {
    ASSERT_EQ(sceNpRegisterStateCallbackA(&ReentrantCb, nullptr), 1);
    QueueStateChange(1, OrbisNpState::SignedOut);
    EXPECT_EQ(sceNpCheckCallback(), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].value, 0) << "the unregistration inside the callback succeeded";
    EXPECT_EQ(TakeStateChanges().size(), 1u) << "an entry queued meanwhile waits";
}

TEST_F(NpManagerTest, CallbackTablesIdsAndLimits) {
    EXPECT_EQ(sceNpRegisterStateCallback(nullptr, nullptr), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpUnregisterStateCallback(), ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED);
    ASSERT_EQ(sceNpRegisterStateCallback(&StateCb, nullptr), 0);
    EXPECT_EQ(sceNpRegisterStateCallback(&StateCb, Ud(2)),
              ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED);

    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<1>, Ud(1)), 1);
    // The duplicate test looks at the function and not at the userdata, so SlotCb<1> with another
    // pointer is still refused. The refusal uses up no id, since the next registration gets 2.
    EXPECT_EQ(sceNpRegisterStateCallbackA(&SlotCb<1>, Ud(2)),
              ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<2>, nullptr), 2);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<3>, nullptr), 3);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<4>, nullptr), 4);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<5>, nullptr), 5);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<6>, nullptr), 6);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<7>, nullptr), 7);
    ASSERT_EQ(sceNpRegisterStateCallbackA(&SlotCb<8>, nullptr), 8);
    // The eight slots all hold other functions, so this refusal is about space and not about a
    // duplicate.
    EXPECT_EQ(sceNpRegisterStateCallbackA(&SlotCb<9>, nullptr), ORBIS_NP_ERROR_CALLBACK_MAX);
    EXPECT_EQ(sceNpUnregisterStateCallbackA(3), 0);
    EXPECT_EQ(sceNpRegisterStateCallbackA(&SlotCb<9>, nullptr), 3);
    // Ids outside 1 to 8 are invalid arguments, whereas an id in range whose slot is empty, such
    // as 3 after its removal, is reported as not registered.
    EXPECT_EQ(sceNpUnregisterStateCallbackA(0), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpUnregisterStateCallbackA(9), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpUnregisterStateCallbackA(3), 0);
    EXPECT_EQ(sceNpUnregisterStateCallbackA(3), ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED);

    EXPECT_EQ(sceNpUnregisterStateCallbackForToolkit(), ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED);
    EXPECT_EQ(sceNpRegisterStateCallbackForToolkit(nullptr, nullptr), 0);
    EXPECT_EQ(sceNpRegisterStateCallbackForToolkit(&ToolkitCb, nullptr), 0) << "replaces";
    EXPECT_EQ(sceNpUnregisterStateCallbackForToolkit(), 0);

    EXPECT_EQ(sceNpRegisterNpReachabilityStateCallback(nullptr, nullptr),
              ORBIS_NP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpUnregisterNpReachabilityStateCallback(), ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED);
    ASSERT_EQ(sceNpRegisterNpReachabilityStateCallback(&ReachCb, nullptr), 0);
    EXPECT_EQ(sceNpRegisterNpReachabilityStateCallback(&ReachCb, nullptr),
              ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED);

    // Presence A ids keep counting across unregistrations; at most 8 at once.
    int f = 0;
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(nullptr, nullptr), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    // A non-null address is enough here, as the test never delivers a presence event. The same
    // address may be registered repeatedly, which the state callback slots refuse.
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(&f, nullptr), 1);
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(&f, nullptr), 2);
    EXPECT_EQ(sceNpUnregisterGamePresenceCallbackA(1), 0);
    EXPECT_EQ(sceNpUnregisterGamePresenceCallbackA(1), ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED);
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(&f, nullptr), 3);
    // Ids 2 and 3 are still registered, so the six registrations 4 to 9 bring the total to 8 and
    // the next one is refused.
    for (s32 id = 4; id <= 9; ++id) {
        EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(&f, nullptr), id);
    }
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(&f, nullptr), ORBIS_NP_ERROR_CALLBACK_MAX);
    EXPECT_EQ(sceNpRegisterGamePresenceCallback(nullptr, nullptr), 0);

    EXPECT_EQ(sceNpRegisterPlusEventCallback(nullptr, nullptr), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpRegisterPlusEventCallback(&f, nullptr), 0);
    EXPECT_EQ(sceNpRegisterPlusEventCallback(&f, nullptr),
              ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED);
    EXPECT_EQ(sceNpUnregisterPlusEventCallback(), 0);
    EXPECT_EQ(sceNpUnregisterPlusEventCallback(), ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED);
}

// Puts one known user, Ada with id 1000, into the real user manager. That manager and the user
// service's event queue outlive a single test, so TearDown has to empty them again.
class NpManagerUsers : public NpManagerTest {
protected:
    void SetUp() override {
        NpManagerTest::SetUp();
        Common::FS::SetUserRoot(root.Path());
        Users users;
        User user;
        user.user_id = 1000;
        user.user_name = "Ada";
        users.user.push_back(user);
        Manager().SetUsers(std::move(users));
        // Pop yields a false value once the queue is empty. A leftover event would be the first
        // one read by the login test, which expects its own login there.
        while (Libraries::UserService::GetEventQueue().Pop()) {
        }
    }
    void TearDown() override {
        Manager().SetUsers({});
        while (Libraries::UserService::GetEventQueue().Pop()) {
        }
        NpManagerTest::TearDown();
    }
    static UserManager& Manager() { return UserSettingsImpl::GetInstance()->GetUserManager(); }
    ::Test::TempDir root;
};

TEST_F(NpManagerUsers, SignInQueriesAndTheirSdkGates) {
    struct Gate {
        u32 sdk;
        s32 np_id;
        s32 state_result;
        s32 reach_result;
    };
    // The middle row separates the two gates: at 0x08500000 the reachability query already refuses
    // user -1, while the state query goes on answering and refuses only in the 0x09000000 row.
    const Gate gates[] = {
        {0x03000000, ORBIS_NP_ERROR_USER_NOT_FOUND, 0, 0},
        {0x08500000, ORBIS_NP_ERROR_USER_NOT_FOUND, 0, ORBIS_NP_ERROR_INVALID_ARGUMENT},
        {0x09000000, ORBIS_NP_ERROR_INVALID_ARGUMENT, ORBIS_NP_ERROR_INVALID_ARGUMENT,
         ORBIS_NP_ERROR_INVALID_ARGUMENT},
    };
    for (const auto& g : gates) {
        SCOPED_TRACE(g.sdk);
        ResetForTest(g.sdk, false);
        OrbisNpId id{};
        OrbisNpOnlineId online{};
        EXPECT_EQ(sceNpGetNpId(-1, &id), g.np_id);
        // In the first two rows a null output still gives the user error, so the user is checked
        // before the pointer. For the known user 1000 below, null is reported ahead of being
        // signed out.
        EXPECT_EQ(sceNpGetNpId(-1, nullptr), g.np_id);
        EXPECT_EQ(sceNpGetOnlineId(-1, &online), g.np_id);
        // Preset to a value that success does not produce, so the comparison shows both that
        // success writes SignedOut and that a refused call leaves the output alone.
        OrbisNpState state = OrbisNpState::Unknown;
        EXPECT_EQ(sceNpGetState(-1, &state), g.state_result);
        EXPECT_EQ(state, g.state_result == 0 ? OrbisNpState::SignedOut : OrbisNpState::Unknown);
        s32 reach = 7;
        EXPECT_EQ(sceNpGetNpReachabilityState(-1, &reach), g.reach_result);
        EXPECT_EQ(reach, g.reach_result == 0 ? 0 : 7);
    }
    OrbisNpId id{};
    EXPECT_EQ(sceNpGetNpId(1000, &id), ORBIS_NP_ERROR_SIGNED_OUT);
    EXPECT_EQ(sceNpGetNpId(1000, nullptr), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    bool signed_up = true;
    EXPECT_EQ(sceNpHasSignedUp(1000, &signed_up), 0);
    EXPECT_FALSE(signed_up);
    // Set back to true, so that the check after the next call proves the output is cleared even
    // when the user is unknown and the call fails.
    signed_up = true;
    EXPECT_EQ(sceNpHasSignedUp(4242, &signed_up), ORBIS_NP_ERROR_USER_NOT_FOUND);
    EXPECT_FALSE(signed_up);
    u64 account = 9;
    EXPECT_EQ(sceNpGetAccountIdA(1000, &account), ORBIS_NP_ERROR_SIGNED_OUT);
    EXPECT_EQ(account, 0u);
    EXPECT_EQ(sceNpGetUserIdByAccountId(0, reinterpret_cast<s32*>(&account)),
              ORBIS_NP_ERROR_INVALID_ARGUMENT);
    u8 out[16]{};
    EXPECT_EQ(sceNpGetAccountCountryA(1000, out), ORBIS_NP_ERROR_SIGNED_OUT);
    EXPECT_EQ(sceNpGetAccountCountryA(4242, out), ORBIS_NP_ERROR_USER_NOT_FOUND);
    bool member = true;
    EXPECT_EQ(sceNpIsPlusMember(-1, &member), 0);
    EXPECT_FALSE(member);
    ::Test::BadPages bad;
    // Four bytes that can be read but not written. The call has to notice this before it stores
    // the state, and return an error instead of crashing.
    auto* ro = static_cast<OrbisNpState*>(bad.Get(::Test::BadPointer::ReadOnly, 4));
    EXPECT_EQ(sceNpGetState(1000, ro), ORBIS_NP_ERROR_INVALID_ARGUMENT) << "no fault";
}

TEST_F(NpManagerUsers, ALoginTakenOfflineReachesTheNextCheckAsOneSignedOutEntry) {
    ASSERT_EQ(sceNpRegisterStateCallback(&StateCb, nullptr), 0);
    Libraries::UserService::OrbisUserServiceEvent event{};
    // The login goes through the real user manager, and its event is read back before the check.
    // With the manager offline, this one login ends as a single SignedOut entry, recorded as 1.
    Manager().LoginUser(&Manager().GetUsers().user[0], 1);
    ASSERT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event), 0);
    EXPECT_EQ(sceNpCheckCallback(), 0);
    EXPECT_EQ(g_calls, (std::vector<Call>{{"state", 1000, 1, true, nullptr}}));

    g_calls.clear();
    // The reset switches the manager to online and also drops the registration. StateCb has to be
    // registered again, or the empty log at the end would prove nothing.
    ResetForTest(0x08000000, true);
    ASSERT_EQ(sceNpRegisterStateCallback(&StateCb, nullptr), 0);
    Manager().LogoutUser(&Manager().GetUsers().user[0]);
    ASSERT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event), 0);
    EXPECT_EQ(sceNpCheckCallback(), 0);
    EXPECT_TRUE(g_calls.empty()) << "online, user events queue nothing";
}

// ---- Requests ------------------------------------------------------------------------------------

struct AsyncParam {
    // Creation expects 24 here, the 8 bytes of this field plus the 16 that follow; a size of 32 is
    // refused.
    u64 size;
    u8 rest[16];
};

s32 NewAsync() {
    const AsyncParam p{24, {}};
    return sceNpCreateAsyncRequest(&p);
}

TEST_F(NpManagerTest, RequestIdsReuseAndLimit) {
    EXPECT_EQ(sceNpCreateRequest(), 0x20000001);
    EXPECT_EQ(sceNpCreateRequest(), 0x20000002);
    EXPECT_EQ(sceNpDeleteRequest(0x20000001), 0);
    EXPECT_EQ(sceNpCreateRequest(), 0x20000001);
    // Two requests are live at this point, so indices 2 to 31 fill the table to 32. The last id is
    // 0x20000001 + 31 = 0x20000020.
    for (int i = 2; i < 32; ++i) {
        EXPECT_EQ(sceNpCreateRequest(), 0x20000001 + i);
    }
    EXPECT_EQ(sceNpCreateRequest(), ORBIS_NP_ERROR_REQUEST_MAX);
    EXPECT_EQ(NewAsync(), ORBIS_NP_ERROR_REQUEST_MAX);
    EXPECT_EQ(sceNpDeleteRequest(0x20000010), 0);
    EXPECT_EQ(sceNpCreateRequest(), 0x20000010);
    const AsyncParam wrong{32, {}};
    // An entry is freed first, so the two refusals below come from the bad parameter and not from
    // a full table.
    EXPECT_EQ(sceNpDeleteRequest(0x20000010), 0);
    EXPECT_EQ(sceNpCreateAsyncRequest(&wrong), ORBIS_NP_ERROR_INVALID_SIZE);
    EXPECT_EQ(sceNpCreateAsyncRequest(nullptr), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpCreateRequest(), 0x20000010) << "the refused creations made nothing";
    // The table is full again here, so these ids fail because they lie outside it: 0x20000000 is
    // one below the first id and 0x20000021 one past the last.
    for (const s32 id : {0, -5, 0x20000000, 0x20000021}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(sceNpDeleteRequest(id), ORBIS_NP_ERROR_REQUEST_NOT_FOUND);
    }
}

TEST_F(NpManagerTest, RequestLifeCycleAsATable) {
    // Each case builds a request, runs steps and checks each step's status.
    enum Op { Check, Reach, Abort, Wait, Poll };
    struct Step {
        Op op;
        s32 want;
        s32 want_result; // for Wait and Poll returning 0
    };
    struct Case {
        const char* name;
        bool async;
        std::vector<Step> steps;
    };
    const s32 SO = ORBIS_NP_ERROR_SIGNED_OUT;
    const s32 INV = ORBIS_NP_ERROR_INVALID_ARGUMENT;
    const s32 NAR = ORBIS_NP_ERROR_NO_ASYNC_RESULT;
    const s32 AB = ORBIS_NP_ERROR_ABORTED;
    // The rows show that a request completes once. A synchronous one returns its outcome directly
    // and has no async result; an asynchronous one returns 0 and keeps the outcome, which Wait and
    // Poll can read repeatedly. Another operation on a completed request returns INV at once, and
    // for an asynchronous one INV also replaces the stored result. An abort makes a later Check
    // answer AB, but once the request is completed INV wins.
    const Case cases[] = {
        {"sync completes signed out", false, {{Check, SO, 0}, {Wait, NAR, 0}}},
        {"async completes with 0, result signed out", true,
         {{Wait, NAR, 0}, {Check, 0, 0}, {Wait, 0, SO}, {Poll, 0, SO}}},
        {"completed again", true, {{Check, 0, 0}, {Reach, INV, 0}, {Poll, 0, INV}}},
        {"aborted before completion", true,
         {{Abort, 0, 0}, {Poll, 0, 0}, {Check, AB, 0}, {Poll, 0, AB}}},
        {"abort of a completed request", false, {{Check, SO, 0}, {Abort, 0, 0}, {Reach, INV, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const s32 id = c.async ? NewAsync() : sceNpCreateRequest();
        ASSERT_GE(id, 0x20000001);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            s32 result = 0x1234;
            s32 got = 0;
            switch (s.op) {
            case Check:
                got = sceNpCheckNpAvailabilityA(id, 1000);
                break;
            case Reach:
                got = sceNpCheckNpReachability(id, 1000);
                break;
            case Abort:
                got = sceNpAbortRequest(id);
                break;
            case Wait:
                got = sceNpWaitAsync(id, &result);
                break;
            case Poll:
                got = sceNpPollAsync(id, &result);
                break;
            }
            EXPECT_EQ(got, s.want);
            // Where Wait or Poll returns NAR there is no result to compare, so the third number in
            // those rows is only filler.
            if ((s.op == Wait || s.op == Poll) && got == 0) {
                EXPECT_EQ(result, s.want_result);
            }
        }
        EXPECT_EQ(sceNpDeleteRequest(id), 0);
    }
}

TEST_F(NpManagerTest, ArgumentChecksComeBeforeTheLookup) {
    const s32 live = sceNpCreateRequest();
    struct Timeout {
        s32 retry, t1, t2, t3, t4, want;
    };
    // The rows sit around a minimum: 1000000 passes while 999999 and 500 do not, and -1 passes as
    // well. All five zero is refused, yet retry 1 with zero timeouts gets as far as the lookup in
    // the call after the loop.
    const Timeout timeouts[] = {
        {0, 0, 0, 0, 0, ORBIS_NP_ERROR_INVALID_ARGUMENT},
        {0, 1000000, 0, 0, 0, 0},
        {0, 0, 500, 0, 0, ORBIS_NP_ERROR_INVALID_ARGUMENT},
        {0, 999999, 0, 0, 0, ORBIS_NP_ERROR_INVALID_ARGUMENT},
        {0, -1, 0, 0, 0, 0},
        {-1, 1000000, 0, 0, 0, ORBIS_NP_ERROR_INVALID_ARGUMENT},
        {3, 0, 0, 0, 10000000, 0},
    };
    for (const auto& t : timeouts) {
        SCOPED_TRACE(testing::Message() << t.retry << " " << t.t1 << " " << t.t2);
        EXPECT_EQ(sceNpSetTimeout(live, t.retry, t.t1, t.t2, t.t3, t.t4), t.want);
    }
    EXPECT_EQ(sceNpSetTimeout(0x20000005, 1, 0, 0, 0, 0), ORBIS_NP_ERROR_REQUEST_NOT_FOUND);
    EXPECT_EQ(sceNpCheckNpAvailabilityA(0, 1000), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpCheckNpAvailabilityA(live, -1), ORBIS_NP_ERROR_INVALID_ARGUMENT);

    struct PlusParam {
        u64 size;
        s32 user;
        u8 pad[4];
        u64 features;
        u8 reserved[32];
    } plus{56, 1000, {}, 4, {}};
    u8 result[8]{};
    EXPECT_EQ(sceNpCheckPlus(0x20000009, &plus, result), ORBIS_NP_ERROR_INVALID_ARGUMENT)
        << "features 4, before the lookup";
    // One fault is repaired at a time. With features 1, the nonzero reserved byte alone still
    // causes the refusal; once that is cleared, the id that was never created finally shows as not
    // found.
    plus.features = 1;
    plus.reserved[7] = 1;
    EXPECT_EQ(sceNpCheckPlus(0x20000009, &plus, result), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    plus.reserved[7] = 0;
    EXPECT_EQ(sceNpCheckPlus(0x20000009, &plus, result), ORBIS_NP_ERROR_REQUEST_NOT_FOUND);
    plus.size = 48;
    EXPECT_EQ(sceNpCheckPlus(live, &plus, result), ORBIS_NP_ERROR_INVALID_SIZE);

    struct Restriction {
        u64 size;
        s8 default_value;
        u8 pad[3];
        s32 count;
        u64 entries;
    };
    u8 entries[4]{};
    Restriction r{24, 0, {}, 256, reinterpret_cast<u64>(entries)};
    EXPECT_EQ(sceNpSetContentRestriction(&r), 0);
    r.count = 257;
    EXPECT_EQ(sceNpSetContentRestriction(&r), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    // A count of 0 needs no entries, so address 0 is accepted with it. In the record after this
    // one the negative default is therefore the sole reason for the refusal.
    r = {24, 0, {}, 0, 0};
    EXPECT_EQ(sceNpSetContentRestriction(&r), 0);
    r = {24, -1, {}, 0, 0};
    EXPECT_EQ(sceNpSetContentRestriction(&r), ORBIS_NP_ERROR_INVALID_ARGUMENT);

    OrbisNpOnlineId online{};
    EXPECT_EQ(sceNpSetGamePresenceOnline(live, &online), 0);
    EXPECT_EQ(sceNpSetGamePresenceOnline(live + 1, &online), ORBIS_NP_ERROR_REQUEST_NOT_FOUND);
    // A request that was already completed would answer invalid argument, so signed out proves it
    // was still open until this call.
    EXPECT_EQ(sceNpCheckNpAvailabilityA(live, 1000), ORBIS_NP_ERROR_SIGNED_OUT)
        << "the presence update left the request as it was";
    // The request is completed by now, yet the answer is about the unknown online id, so the user
    // lookup comes before the test for completion.
    EXPECT_EQ(sceNpCheckNpAvailability(live, &online, nullptr), ORBIS_NP_ERROR_USER_NOT_FOUND);
    s32 status = 5;
    EXPECT_EQ(sceNpGetGamePresenceStatus(&online, &status), 0);
    EXPECT_EQ(status, 0);

    ::Test::BadPages bad;
    EXPECT_EQ(sceNpCreateAsyncRequest(bad.Get(::Test::BadPointer::Unmapped, 24)),
              ORBIS_NP_ERROR_INVALID_ARGUMENT);
    void* cut = bad.Get(::Test::BadPointer::CutShort, 56);
    const u64 size = 56; // the size field is readable, the rest of the record is not
    // The correct size is stored so that the size check passes and the refusal comes from the
    // unreadable remainder. A wrong size would give ORBIS_NP_ERROR_INVALID_SIZE instead.
    std::memcpy(cut, &size, sizeof(size));
    EXPECT_EQ(sceNpCheckPlus(live, cut, result), ORBIS_NP_ERROR_INVALID_ARGUMENT);
}

// ---- Registration --------------------------------------------------------------------------------

TEST(NpManagerRegistration, RowsUnderThreeLibrariesWithCompatNamesShared) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    ResetForTest(0, false);
    const auto& records = sym.GetSymbols();
    // Must stop the test on a mismatch, since the loop uses one index for both tables. That
    // pairing also means the rows have to be registered in the expected order.
    ASSERT_EQ(records.size(), std::size(ExpectedEntries));
    std::map<std::string, u64> address_of;
    std::map<std::string, int> per_library;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ExpectedEntries[i].name);
        EXPECT_EQ(records[i].nid, ExpectedEntries[i].nid);
        EXPECT_EQ(records[i].library, ExpectedEntries[i].library);
        EXPECT_EQ(records[i].module, "libSceNpManager");
        EXPECT_EQ(records[i].library_version, 1);
        EXPECT_NE(records[i].address, 0u);
        ++per_library[records[i].library];
        // emplace keeps the first address seen for a name. A name that turns up again under
        // another library must lead to that same function.
        const auto [it, fresh] = address_of.emplace(ExpectedEntries[i].name, records[i].address);
        if (!fresh) {
            EXPECT_EQ(it->second, records[i].address);
        }
    }
    EXPECT_EQ(per_library["libSceNpManager"], 48);
    EXPECT_EQ(per_library["libSceNpManagerForToolkit"], 3);
    EXPECT_EQ(per_library["libSceNpManagerCompat"], 7);
    EXPECT_EQ(address_of["sceNpGetAccountCountry"], address_of["sceNpGetAccountDateOfBirth"]);
    EXPECT_EQ(address_of["sceNpGetAccountCountryA"], address_of["sceNpGetAccountDateOfBirthA"]);
    std::set<u64> distinct;
    for (const auto& [name, address] : address_of) {
        distinct.insert(address);
    }
    // The two pairs above are the only names that share a function, hence two fewer addresses than
    // names. One more shared function would lower the count and fail here.
    EXPECT_EQ(distinct.size(), address_of.size() - 2);
}

} // namespace
