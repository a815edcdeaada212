// The online-services common library on guest threads: the id and platform tables, the mutex,
// condition and thread wrappers over the kernel's real primitives, callout contexts, and the
// registration against NIDs computed by Python's hashlib at build time.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "core/aerolib/nid.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/np/np_common.h"
#include "core/loader/symbols_resolver.h"
#include "np_common_expected_nids.h"
#include "support/bad_pages.h"

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpCommon;
namespace Kernel = Libraries::Kernel;

// The initialiser of a function-local static runs once per process, even if several threads arrive
// together, so the first caller registers the kernel and later ones find it done. The resolver is
// static too, so it outlives the call.
void EnsureKernel() {
    static const bool registered = [] {
        static Core::Loader::SymbolsResolver sym;
        Kernel::RegisterLib(&sym);
        return true;
    }();
    (void)registered;
}

/// Runs body on a guest thread of its own and waits for it.
void OnGuest(const std::function<void()>& body) {
    EnsureKernel();
    Kernel::Pthread* thread = nullptr;
    // The lambda captures nothing, so it converts to a plain entry pointer, and the body travels
    // as the thread argument by address. That address stays valid because the join below returns
    // only after the body has finished. A failed ASSERT inside a body leaves only that body; the
    // code after OnGuest still runs.
    const auto entry = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(Kernel::posix_pthread_create_name_np(&thread, nullptr, entry,
                                                   const_cast<std::function<void()>*>(&body),
                                                   nullptr),
              0);
    ASSERT_EQ(Kernel::ThreadJoin(thread, nullptr, nullptr), 0);
}

// strncpy fills the rest of the field with zeros but adds no NUL when the text takes up the whole
// field. "abc" gives three letters followed by zeros.
OrbisNpId MakeId(const char* text) {
    OrbisNpId id{};
    std::strncpy(id.handle.data, text, sizeof(id.handle.data));
    return id;
}

// Text beyond 16 bytes is cut, so a seventeenth character has to come in through term.
// "abcdefghijklmnop" with 'q' fills data and puts the q in the byte meant for the terminator.
OrbisNpOnlineId MakeOnline(const std::string& text, char term = 0) {
    OrbisNpOnlineId id{};
    std::memcpy(id.data, text.data(), std::min<std::size_t>(text.size(), 16));
    id.term = term;
    return id;
}

TEST(NpCommonIds, ComparisonsReadTheTextToItsNulAndTheTailByteByByte) {
    OrbisNpId a = MakeId("abc");
    OrbisNpId b = MakeId("abc");
    a.handle.data[5] = 'x'; // after the NUL: no part of the text
    a.handle.term = 7;      // bytes 16 to 19 take no part
    b.handle.dummy[1] = 9;
    EXPECT_EQ(sceNpCmpNpId(&a, &b), 0);
    EXPECT_EQ(sceNpCmpOnlineId(&a.handle, &b.handle), 0);

    // Starts at a value that no comparison here yields, so a call that leaves it unwritten shows
    // up.
    s32 order = 5;
    // As unsigned bytes 1 is below 255, so a sorts first and the order is -1. Read as signed, 0xFF
    // would be -1 and the result would turn round. The handles still compare equal, so only the
    // tail can decide.
    a.opt[1] = 0x01;
    b.opt[1] = 0xFF;
    EXPECT_EQ(sceNpCmpNpId(&a, &b), ORBIS_NP_ERROR_ID_MISMATCH);
    EXPECT_EQ(sceNpCmpNpIdInOrder(&a, &b, &order), 0);
    EXPECT_EQ(order, -1);
    EXPECT_EQ(sceNpCmpNpIdInOrder(&b, &a, &order), 0);
    EXPECT_EQ(order, 1);

    // The text decides before the tail, comparing unsigned bytes.
    OrbisNpId high = MakeId("ab\xE0");
    // The third byte decides: 0xE0 is 224 against 'c' at 99, giving 1. A signed reading gives -32
    // and the opposite order, and so would the tail, where a holds 1 and high holds 0.
    EXPECT_EQ(sceNpCmpNpIdInOrder(&high, &a, &order), 0);
    EXPECT_EQ(order, 1);
    OrbisNpId full = MakeId("");
    std::memset(full.handle.data, 'q', 16); // 16 characters, no NUL
    OrbisNpId full2 = full;
    // With no NUL in the text the comparison has to stop by count after 16 bytes. Running on into
    // term would find 'z' against 0 and report a mismatch.
    full2.handle.term = 'z';
    EXPECT_EQ(sceNpCmpNpId(&full, &full2), 0);

    EXPECT_EQ(sceNpCmpNpId(nullptr, &b), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    // Both ids are readable here, so the refusal comes from the missing output pointer alone.
    EXPECT_EQ(sceNpCmpNpIdInOrder(&a, &b, nullptr), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpCmpOnlineId(&a.handle, nullptr), ORBIS_NP_ERROR_INVALID_ARGUMENT);
    ::Test::BadPages bad;
    // An address that is not null but cannot be read must come back as an error code, not as a
    // fault in the caller.
    EXPECT_EQ(sceNpCmpNpId(&a, static_cast<OrbisNpId*>(bad.Get(::Test::BadPointer::Unmapped, sizeof(OrbisNpId)))), ORBIS_NP_ERROR_INVALID_ARGUMENT);
}

TEST(NpCommonIds, OnlineIdValidityAndPlatformTags) {
    struct Case {
        const char* name;
        OrbisNpOnlineId id;
        s32 valid;
    };
    // The rows sit on both sides of each limit: two characters fail and three pass, sixteen pass
    // and seventeen fail. A digit may lead but an underscore may not, although underscore and dash
    // are accepted further in.
    const Case cases[] = {
        {"two characters", MakeOnline("ab"), 0},
        {"seventeen characters", MakeOnline("abcdefghijklmnop", 'q'), 0},
        {"sixteen characters", MakeOnline("abcdefghijklmnop"), 1},
        {"leading underscore", MakeOnline("_abc"), 0},
        {"dash and underscore after a letter", MakeOnline("a-_"), 1},
        {"leading digit", MakeOnline("9ab"), 1},
        {"a dot", MakeOnline("ab.c"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sceNpIntIsValidOnlineId(&c.id), c.valid);
    }
    // Null gives 0, the same answer as a malformed id, where the comparison calls return an error
    // code.
    EXPECT_EQ(sceNpIntIsValidOnlineId(nullptr), 0);

    struct Tag {
        const char* name;
        const char* bytes;
        s32 want;
    };
    // Tags are four raw bytes, so "psp2" has no room for a NUL. In the last row the bytes are NUL,
    // 'x', '4', NUL: a zero first byte means no platform, whatever follows it.
    const Tag tags[] = {
        {"none", "\0\0\0\0", 0},       {"ps3", "ps3\0", 1}, {"psp2", "psp2", 2},
        {"ps4", "ps4\0", 3},           {"ps5", "ps5\0", ORBIS_NP_ERROR_INVALID_PLATFORM_TYPE},
        {"none with bytes", "\0x4\0", 0},
    };
    for (const auto& t : tags) {
        SCOPED_TRACE(t.name);
        OrbisNpId id = MakeId("player");
        // The tag occupies bytes 4 to 7 of opt. memcpy is needed because a string copy would stop
        // at the leading NUL of the first and last rows.
        std::memcpy(id.opt + 4, t.bytes, 4);
        EXPECT_EQ(sceNpGetPlatformType(&id), t.want);
    }
    EXPECT_EQ(sceNpGetPlatformType(nullptr), ORBIS_NP_ERROR_INVALID_ARGUMENT);

    char text[8];
    // With the buffer full of 'x', a version text written without its own NUL would run on into
    // the filler and fail the string comparison.
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(sceNpGetSdkVersion(text), 0);
    EXPECT_STREQ(text, "14.00");
}

TEST(NpCommonSync, MutexKindsAndHandleWords) {
    OnGuest([] {
        u64 recursive = 0;
        // The last argument picks the kind: 1 lets the owner lock again, 0 refuses a second lock.
        // The two locks and the try-lock below each add a level, so three unlocks are needed
        // before destroy succeeds.
        ASSERT_EQ(sceNpMutexInit(&recursive, nullptr, 1), 0);
        EXPECT_EQ(sceNpMutexLock(&recursive), 0);
        EXPECT_EQ(sceNpMutexLock(&recursive), 0);
        EXPECT_EQ(sceNpMutexTryLock(&recursive), 0);
        // The refused destroy must leave the mutex intact, since the three unlocks after it still
        // have to succeed.
        EXPECT_EQ(sceNpMutexDestroy(&recursive), static_cast<s32>(0x80020010)) << "locked";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sceNpMutexUnlock(&recursive), 0);
        }
        EXPECT_EQ(sceNpMutexDestroy(&recursive), 0);
        // Destroy leaves the marker 2 in the handle word. Lock and unlock then refuse it, whereas
        // the marker 1 used further down makes lock create a mutex.
        EXPECT_EQ(recursive, 2u);
        EXPECT_EQ(sceNpMutexUnlock(&recursive), static_cast<s32>(0x80020016));
        EXPECT_EQ(sceNpMutexLock(&recursive), static_cast<s32>(0x80020016));

        u64 checking = 0;
        // Made by the lightweight init but driven by the ordinary calls, which shows that both
        // families share one kind of handle.
        ASSERT_EQ(sceNpLwMutexInit(&checking, nullptr, 0), 0);
        EXPECT_EQ(sceNpMutexLock(&checking), 0);
        EXPECT_EQ(sceNpMutexLock(&checking), static_cast<s32>(0x8002000B)) << "EDEADLK";
        // On the same held mutex, lock reports a deadlock through a kernel code while try-lock
        // reports busy through this library's own code. Callers have to tell the two ranges apart.
        EXPECT_EQ(sceNpMutexTryLock(&checking), ORBIS_NP_COMMON_ERROR_BUSY);
        EXPECT_EQ(sceNpMutexUnlock(&checking), 0);
        EXPECT_EQ(sceNpMutexUnlock(&checking), static_cast<s32>(0x80020001)) << "not the owner";
        EXPECT_EQ(sceNpLwMutexDestroy(&checking), 0);

        // Static initialisers: unlock refuses them, destroy has nothing to do, lock makes one.
        u64 word = 0;
        EXPECT_EQ(sceNpMutexUnlock(&word), static_cast<s32>(0x80020001));
        EXPECT_EQ(sceNpMutexDestroy(&word), 0);
        u64 lazy = 1;
        EXPECT_EQ(sceNpMutexLock(&lazy), 0);
        // 0, 1 and 2 are marker words, so a live mutex handle has to be above 2.
        EXPECT_GT(lazy, 2u);
        EXPECT_EQ(sceNpMutexUnlock(&lazy), 0);
        EXPECT_EQ(sceNpMutexDestroy(&lazy), 0);

        ::Test::BadPages bad;
        EXPECT_EQ(sceNpMutexUnlock(static_cast<u64*>(bad.Get(::Test::BadPointer::Unmapped, sizeof(u64)))), static_cast<s32>(0x8002000E));
        EXPECT_EQ(sceNpMutexLock(static_cast<u64*>(bad.Get(::Test::BadPointer::Unmapped, sizeof(u64)))), static_cast<s32>(0x8002000E));
        // Init has to write the handle, so a page that can be read but not written is enough to
        // make it fail.
        EXPECT_EQ(sceNpMutexInit(static_cast<u64*>(bad.Get(::Test::BadPointer::ReadOnly, sizeof(u64))), nullptr, 0), static_cast<s32>(0x8002000E));
    });
}

TEST(NpCommonSync, TimedWaitRunsOutAndConditionWordsFollowTheirRules) {
    OnGuest([] {
        u64 mutex = 0;
        u64 cond = 0xAAAA; // overwritten by the init
        ASSERT_EQ(sceNpMutexInit(&mutex, nullptr, 0), 0);
        ASSERT_EQ(sceNpCondInit(&cond, nullptr, 0), 0);
        // Condition words use one marker fewer than mutex words: 0 is a static word, 1 a destroyed
        // one, and live handles lie above. A destroyed mutex reads 2 instead.
        EXPECT_GT(cond, 1u);
        ASSERT_EQ(sceNpMutexLock(&mutex), 0);
        const auto start = std::chrono::steady_clock::now();
        // The timeout counts microseconds, so 1000 is one millisecond. Nobody signals, so the wait
        // can only run out.
        EXPECT_EQ(sceNpCondTimedwait(&cond, &mutex, 1000), ORBIS_NP_COMMON_ERROR_TIMEOUT);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(1));
        // Far below the second that a count read as milliseconds would take, with room for a
        // loaded machine.
        EXPECT_LT(took, std::chrono::milliseconds(500));
        // This mutex kind refuses an unlock from a thread that does not own it, so success proves
        // the wait took the mutex again before returning the timeout.
        EXPECT_EQ(sceNpMutexUnlock(&mutex), 0) << "the wait gave the mutex back";
        EXPECT_EQ(sceNpCondSignal(&cond), 0);
        EXPECT_EQ(sceNpCondDestroy(&cond), 0);
        EXPECT_EQ(cond, 1u);
        EXPECT_EQ(sceNpCondSignal(&cond), static_cast<s32>(0x80020016));
        EXPECT_EQ(sceNpCondTimedwait(&cond, &mutex, 5), static_cast<s32>(0x80020016));
        EXPECT_EQ(sceNpCondDestroy(&cond), static_cast<s32>(0x80020016));
        u64 fresh = 0;
        // Destroying a zero word succeeds without marking it destroyed; otherwise the signal on
        // the next line would be refused as it was for cond. The last destroy then releases the
        // condition that the signal created.
        EXPECT_EQ(sceNpCondDestroy(&fresh), 0);
        EXPECT_EQ(sceNpCondSignal(&fresh), 0) << "a static word is created on first use";
        EXPECT_EQ(sceNpCondDestroy(&fresh), 0);
        EXPECT_EQ(sceNpMutexDestroy(&mutex), 0);
    });
}

TEST(NpCommonThreads, StackAndPriorityRulesAndTheClock) {
    static std::atomic<u64> seen{0};
    // Both objects are static, so the guest lambda can use them without a capture, and body stays
    // convertible to a plain function pointer.
    static const auto body = [](void* arg) -> void* {
        seen = reinterpret_cast<u64>(arg);
        return reinterpret_cast<void*>(0x77);
    };
    OnGuest([] {
        u64 thread = 0;
        const u64 entry = reinterpret_cast<u64>(+body);
        // 0x3FFF is one byte under the smallest accepted stack, 0x4000. The priority of 0 is
        // valid, as the successful creation below shows, so the stack size alone causes this
        // error.
        EXPECT_EQ(sceNpCreateThread(&thread, entry, 1, 0, 0x3FFF, 0, nullptr),
                  static_cast<s32>(0x80020016));
        EXPECT_EQ(sceNpCreateThread(&thread, entry, 1, 100, 0x4000, 0, nullptr),
                  static_cast<s32>(0x8002002D))
            << "out of range under the round-robin policy";
        ASSERT_EQ(sceNpCreateThread(&thread, entry, 0x1234, 0, 0x4000, 0, nullptr), 0);
        u64 result = 0;
        // The join hands back what the entry returned. It also orders the check of seen after the
        // thread's store.
        EXPECT_EQ(sceNpJoinThread(thread, &result), 0);
        EXPECT_EQ(result, 0x77u);
        EXPECT_EQ(seen.load(), 0x1234u);
        ASSERT_EQ(sceNpCreateThread(&thread, entry, 5, 300, 0x10000, 1, nullptr), 0);
        EXPECT_EQ(sceNpJoinThread(thread, nullptr), 0);

        u64 a = 0, b = 0;
        EXPECT_EQ(sceNpGetSystemClockUsec(&a), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(sceNpGetSystemClockUsec(&b), 0);
        // The bounds also fix the unit. A 2 ms sleep is at least 2000 microseconds; a clock in
        // milliseconds would give about 2 and fail the first check, and one in nanoseconds at
        // least 2,000,000 and fail the second.
        EXPECT_GE(b - a, 2000u);
        EXPECT_LT(b - a, 2000000u);
    });
}

// ---- Callouts ---------------------------------------------------------------------------------

struct Recorder {
    // Handlers append on a callout worker while the test thread reads, so each access to order has
    // to hold this lock.
    std::mutex lock;
    std::vector<u64> order;
    void Add(u64 v) {
        std::scoped_lock l{lock};
        order.push_back(v);
    }
    // Returns a copy and, despite the name, removes nothing. Counts keep growing until
    // ClearRecorder, which is why some waits below expect a size that includes earlier entries.
    std::vector<u64> Take() {
        std::scoped_lock l{lock};
        return order;
    }
};
Recorder g_recorder;

void RecordHandler(u64 arg) {
    g_recorder.Add(arg);
}

// Tests the condition before the deadline, so something already true succeeds even with a limit of
// zero. The limit turns a callout that never runs into a failed assertion instead of a hang.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

const u64 kRecord = reinterpret_cast<u64>(&RecordHandler);

void ClearRecorder() {
    std::scoped_lock l{g_recorder.lock};
    g_recorder.order.clear();
}

// The callouts' clock for a test: it stands still until the test moves it, so due times do
// not depend on how long the test thread is kept off its core between two starts.
std::atomic<u64> g_fake_clock{1'000'000};
// Keeps the form of the system clock call: microseconds through the pointer, 0 for success.
s32 FakeClock(u64* usec) {
    *usec = g_fake_clock.load();
    return 0;
}

// Time is reset before the clock is installed, so each user starts at 1,000,000 whatever the
// previous test left. The destructor removes the clock even when an ASSERT leaves the body early.
struct FakeClockInUse {
    FakeClockInUse() {
        g_fake_clock = 1'000'000;
        SetCalloutClockForTesting(&FakeClock);
    }
    ~FakeClockInUse() {
        SetCalloutClockForTesting(nullptr);
    }
};

TEST(NpCallouts, DueOrderStopAndStartAgain) {
    OnGuest([] {
        const FakeClockInUse clock;
        OrbisNpCalloutContext ctx{};
        ASSERT_EQ(sceNpCalloutInitCtx(&ctx, nullptr, 0x10000, 0, 0), 0);
        EXPECT_EQ(ctx.initialised, 1);
        EXPECT_EQ(sceNpCalloutInitCtx(&ctx, nullptr, 0x10000, 0, 0),
                  ORBIS_NP_COMMON_ERROR_ALREADY_INITIALIZED);

        ClearRecorder();
        OrbisNpCallout slow{}, quick{};
        // Started in the reverse of due order: slow falls due at 1,000,300 and quick at 1,000,100.
        // Moving the clock to 1,000,300 makes both due at once, so the recorded 100, 300 comes
        // from sorting and not from start order or timing.
        ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &slow, 300, kRecord, 300), 0);
        ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &quick, 100, kRecord, 100), 0);
        g_fake_clock = 1'000'300;
        ASSERT_TRUE(WaitFor([] { return g_recorder.Take().size() == 2; },
                            std::chrono::seconds(5)));
        EXPECT_EQ(g_recorder.Take(), (std::vector<u64>{100, 300}));

        // The list in the game's record is sorted by due time; a pending callout started
        // again changes nothing.
        ClearRecorder();
        OrbisNpCallout a{}, b{}, c{};
        ASSERT_EQ(sceNpMutexLock(&ctx.mutex), 0); // the worker waits; the list stays as built
        // From a clock of 1,000,300 the due times are 61,000,300 for a, 1,040,300 for b and
        // 1,020,300 for c. Each new callout belongs at the head, giving c, b, a, and the last link
        // is 0.
        ASSERT_EQ(sceNpCalloutStartOnCtx64(&ctx, &a, 60'000'000, kRecord, 1), 0);
        ASSERT_EQ(sceNpCalloutStartOnCtx64(&ctx, &b, 40'000, kRecord, 2), 0);
        ASSERT_EQ(sceNpCalloutStartOnCtx64(&ctx, &c, 20'000, kRecord, 3), 0);
        EXPECT_EQ(ctx.pending, reinterpret_cast<u64>(&c));
        EXPECT_EQ(c.next, reinterpret_cast<u64>(&b));
        EXPECT_EQ(b.next, reinterpret_cast<u64>(&a));
        EXPECT_EQ(a.next, 0u);
        // Had the second start taken effect, a delay of 1 would have moved b to the head and 99
        // would have replaced its argument. The byte comparison catches either, as well as a
        // changed link.
        const OrbisNpCallout before = b;
        EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &b, 1, kRecord, 99),
                  ORBIS_NP_COMMON_ERROR_ALREADY_STARTED);
        EXPECT_EQ(std::memcmp(&before, &b, sizeof(before)), 0);
        EXPECT_EQ(ctx.pending, reinterpret_cast<u64>(&c));
        ASSERT_EQ(sceNpMutexUnlock(&ctx.mutex), 0);
        // Exactly b's due time, so a callout runs when the clock equals its due time and need not
        // pass it. c is already overdue, and a stays pending for the stop below.
        g_fake_clock = 1'000'300 + 40'000;
        ASSERT_TRUE(WaitFor([] { return g_recorder.Take().size() == 2; },
                            std::chrono::seconds(5)));
        EXPECT_EQ(g_recorder.Take(), (std::vector<u64>{3, 2}));

        u32 removed = 7;
        // Stop returns 0 whether or not the callout was pending; only removed tells the cases
        // apart. It starts at 7 so that an unwritten output is noticed.
        EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &b, &removed), 0);
        EXPECT_EQ(removed, 0u) << "already run";
        EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &a, &removed), 0);
        EXPECT_EQ(removed, 1u);
        EXPECT_EQ(ctx.pending, 0u);
        EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &a, nullptr), 0);

        // An idle callout may be started again.
        EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &a, 0, kRecord, 5), 0);
        ASSERT_TRUE(WaitFor([] { return g_recorder.Take().size() == 3; },
                            std::chrono::seconds(5)));
        sceNpCalloutTermCtx(&ctx);
        EXPECT_EQ(ctx.initialised, 0);
        // 2 and 1 are the words that the mutex and condition destroy calls leave behind, so Term
        // released both objects.
        EXPECT_EQ(ctx.mutex, 2u);
        EXPECT_EQ(ctx.cond, 1u);
        EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &a, &removed), ORBIS_NP_COMMON_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &a, 0, kRecord, 5),
                  ORBIS_NP_COMMON_ERROR_NOT_INITIALIZED);
        sceNpCalloutTermCtx(&ctx); // only logs

        // A worker that cannot be made leaves the context uninitialised, its objects gone.
        EXPECT_EQ(sceNpCalloutInitCtx(&ctx, nullptr, 0, 0, 0), static_cast<s32>(0x80020016));
        EXPECT_EQ(ctx.initialised, 0);
        EXPECT_EQ(ctx.mutex, 2u);
        EXPECT_EQ(ctx.cond, 1u);
    });
}

// On a clock that stands still, callouts started with the same delay fall due at the same
// time: the later one goes before the earlier ones, and they run in that order once the clock
// reaches them.
TEST(NpCallouts, EqualDueTimesRunTheLatestStartedFirst) {
    OnGuest([] {
        const FakeClockInUse clock;
        OrbisNpCalloutContext ctx{};
        ASSERT_EQ(sceNpCalloutInitCtx(&ctx, nullptr, 0x10000, 0, 0), 0);
        ClearRecorder();
        OrbisNpCallout first{}, second{}, third{}, later{};
        // The list becomes third, second, first, later: the three delays of 500 fall due at
        // 1,000,500 and this one at 1,000,900. Starting it first shows that equal times go ahead
        // of one another but never behind a later one.
        ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &later, 900, kRecord, 4), 0);
        ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &first, 500, kRecord, 1), 0);
        ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &second, 500, kRecord, 2), 0);
        ASSERT_EQ(sceNpCalloutStartOnCtx64(&ctx, &third, 500, kRecord, 3), 0);
        EXPECT_EQ(first.due, second.due);
        // 5 ms is ten times the 500 microsecond delay, so a worker that followed real time would
        // have run the callouts by now.
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        EXPECT_TRUE(g_recorder.Take().empty()) << "ran before the clock reached them";
        g_fake_clock = 1'000'500;
        ASSERT_TRUE(WaitFor([] { return g_recorder.Take().size() == 3; },
                            std::chrono::seconds(5)));
        EXPECT_EQ(g_recorder.Take(), (std::vector<u64>{3, 2, 1}));
        g_fake_clock = 1'000'900;
        ASSERT_TRUE(WaitFor([] { return g_recorder.Take().size() == 4; },
                            std::chrono::seconds(5)));
        sceNpCalloutTermCtx(&ctx);
    });
}

TEST(NpCallouts, TermRunsWhatIsDueAndDropsTheRest) {
    OnGuest([] {
        // The worker may run the due callout before Term is called, or Term may find it still
        // pending. Repeating the round gives both orders a chance, and each must record exactly 1.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            ClearRecorder();
            OrbisNpCalloutContext ctx{};
            ASSERT_EQ(sceNpCalloutInitCtx(&ctx, nullptr, 0x10000, 0, 0), 0);
            OrbisNpCallout now{}, later{};
            ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &later, 60'000'000, kRecord, 2), 0);
            ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &now, 0, kRecord, 1), 0);
            sceNpCalloutTermCtx(&ctx);
            // There is no polling here: once Term has returned, the due handler must have
            // finished, and the one a minute away must not have run.
            EXPECT_EQ(g_recorder.Take(), (std::vector<u64>{1}));
            EXPECT_EQ(ctx.initialised, 0);
        }
    });
}

OrbisNpCalloutContext g_self_ctx;
std::atomic<bool> g_self_returned{false};

void TermFromHandler(u64) {
    // This runs on the worker that Term is ending, so Term cannot wait for that thread to finish.
    // The flag is set only after the call returns, which makes it the proof that there was no
    // deadlock.
    sceNpCalloutTermCtx(&g_self_ctx);
    g_self_returned = true;
}

TEST(NpCallouts, TermFromItsOwnHandlerEndsTheWorkerWithoutAHang) {
    OnGuest([] {
        g_self_ctx = {};
        ASSERT_EQ(sceNpCalloutInitCtx(&g_self_ctx, nullptr, 0x10000, 0, 0), 0);
        OrbisNpCallout callout{};
        ASSERT_EQ(sceNpCalloutStartOnCtx(&g_self_ctx, &callout, 0,
                                         reinterpret_cast<u64>(&TermFromHandler), 0),
                  0);
        ASSERT_TRUE(WaitFor([] { return g_self_returned.load(); }, std::chrono::seconds(5)));
        ASSERT_TRUE(WaitFor([] { return g_self_ctx.initialised == 0; }, std::chrono::seconds(5)))
            << "the worker clears up its context as it leaves";
        // The handles may reach their destroyed words after initialised drops to 0, so they are
        // polled separately. The context must not be set up again until this teardown is complete.
        EXPECT_TRUE(WaitFor([] { return g_self_ctx.mutex == 2 && g_self_ctx.cond == 1; },
                            std::chrono::seconds(5)));
        // The context can be made again.
        ASSERT_EQ(sceNpCalloutInitCtx(&g_self_ctx, nullptr, 0x10000, 0, 0), 0);
        sceNpCalloutTermCtx(&g_self_ctx);
    });
}

TEST(NpCallouts, ACycleInThePendingListIsRefusedNotWalkedForever) {
    OnGuest([] {
        OrbisNpCalloutContext ctx{};
        ASSERT_EQ(sceNpCalloutInitCtx(&ctx, nullptr, 0x10000, 0, 0), 0);
        OrbisNpCallout a{}, b{}, c{};
        // Holding the context's mutex keeps the worker off the list while it loops. The link is
        // mended before the unlock below.
        ASSERT_EQ(sceNpMutexLock(&ctx.mutex), 0);
        ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &a, 50'000'000, kRecord, 1), 0);
        ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &b, 60'000'000, kRecord, 2), 0);
        b.next = reinterpret_cast<u64>(&a); // the game's records loop
        // c falls due after both a and b, so the search for its place never meets a later entry
        // and would go a, b, a, b without end. The start has to notice this and give an error.
        EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &c, 70'000'000, kRecord, 3),
                  ORBIS_NP_ERROR_INVALID_ARGUMENT);
        u32 removed = 7;
        // c was never linked in, so this search goes round the loop too. It must end, and reports
        // success with nothing removed.
        EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &c, &removed), 0);
        EXPECT_EQ(removed, 0u);
        b.next = 0;
        ASSERT_EQ(sceNpMutexUnlock(&ctx.mutex), 0);
        ::Test::BadPages bad;
        EXPECT_EQ(sceNpCalloutStartOnCtx(static_cast<OrbisNpCalloutContext*>(bad.Get(::Test::BadPointer::Unmapped, sizeof(OrbisNpCalloutContext))), &c, 0, kRecord, 0),
                  ORBIS_NP_ERROR_INVALID_ARGUMENT);
        sceNpCalloutTermCtx(&ctx);
    });
}

// ---- Registration -----------------------------------------------------------------------------

TEST(NpCommonRegistration, FiftyFiveRowsCompatFirstAndTheLightweightCallsShared) {
    // A resolver of its own, not the kernel's, so the list holds only what this RegisterLib call
    // adds.
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    // These assertions stop the test on a wrong count, which keeps the index in the loop valid for
    // both tables.
    ASSERT_EQ(records.size(), std::size(ExpectedEntries));
    ASSERT_EQ(records.size(), 55u);
    std::map<std::string, u64> address_of;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ExpectedEntries[i].name);
        EXPECT_EQ(records[i].nid, ExpectedEntries[i].nid);
        EXPECT_EQ(records[i].library, ExpectedEntries[i].library);
        EXPECT_EQ(records[i].module, "libSceNpCommon");
        EXPECT_EQ(records[i].library_version, 1);
        EXPECT_EQ(records[i].type, Core::Loader::SymbolType::Function);
        // A name can occur under both libraries. emplace keeps the address from its first row, and
        // a repeat has to resolve to that same function.
        const auto [it, fresh] = address_of.emplace(ExpectedEntries[i].name, records[i].address);
        if (!fresh) {
            EXPECT_EQ(it->second, records[i].address);
        }
    }
    // Rows 0 and 27 are where the two library groups begin: 27 compat rows and 28 others make the
    // 55.
    EXPECT_EQ(std::string(ExpectedEntries[0].library), "libSceNpCommonCompat");
    EXPECT_EQ(std::string(ExpectedEntries[27].library), "libSceNpCommon");
    EXPECT_EQ(address_of["sceNpLwMutexLock"], address_of["sceNpMutexLock"]);
    EXPECT_EQ(address_of["sceNpLwMutexUnlock"], address_of["sceNpMutexUnlock"]);
    EXPECT_EQ(address_of["sceNpLwMutexTryLock"], address_of["sceNpMutexTryLock"]);
    EXPECT_NE(address_of["sceNpLwMutexInit"], address_of["sceNpMutexInit"]);
    std::set<u64> distinct;
    for (const auto& [name, address] : address_of) {
        distinct.insert(address);
    }
    // 28 names less the three lightweight calls that share a function leave 25 addresses. Any
    // further sharing, or a lost one, changes this count.
    EXPECT_EQ(distinct.size(), 28u - 3u);
}

} // namespace
