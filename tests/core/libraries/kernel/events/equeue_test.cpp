// Event queues through their console functions and the interface the GPU libraries use.
#include "core/libraries/kernel/equeue.h"
#include "core/file_sys/handle_table.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "../threads/sync_fixture.h"
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Kernel = Libraries::Kernel;
using Kernel::EventFilter;
using Kernel::KEvent;

namespace {

// The sce functions return 0x80020000 plus the errno number. kqueue and kevent return -1 instead
// and leave the bare number in *__Error(), so the same refusal appears below as 0x80020009 or 9,
// and as 0x80020018 or 24.
constexpr s32 Ok = 0;
constexpr s32 Enoent = static_cast<s32>(0x80020002);
constexpr s32 Ebadf = static_cast<s32>(0x80020009);
constexpr s32 Efault = static_cast<s32>(0x8002000E);
constexpr s32 Einval = static_cast<s32>(0x80020016);
constexpr s32 Etimedout = static_cast<s32>(0x8002003C);
constexpr s32 Enametoolong = static_cast<s32>(0x8002003F);

// Events store their filter as s16, so the enum has to be converted wherever a test fills in or
// looks up one.
constexpr s16 Filter(EventFilter f) {
    return static_cast<s16>(f);
}

class EventQueues : public SyncTest::SyncFixture {
protected:
    static void SetUpTestSuite() {
        SyncFixture::SetUpTestSuite();
        // Queues then never take descriptors 0 to 2, which close refuses.
        auto& table = Core::FileSys::GetHandleTable();
        // The check keeps the standard descriptors from being created twice in a table shared by
        // all tests. One test also uses descriptor 1 as an open handle that isn't a queue.
        if (!table.GetFile(0)) {
            table.CreateStdHandles();
        }
    }
    // Queues go before the base fixture is torn down. Only those made through Create are listed
    // here.
    void TearDown() override {
        for (const u64 eq : created) {
            Kernel::sceKernelDeleteEqueue(eq);
        }
        SyncFixture::TearDown();
    }
    // The queue is deleted in TearDown. Tests that delete a queue themselves call
    // sceKernelCreateEqueue directly, since descriptors are reused and a second delete could hit a
    // newer queue.
    u64 Create(const char* name = "queue") {
        u64 eq = 0;
        EXPECT_EQ(Kernel::sceKernelCreateEqueue(&eq, name), Ok);
        created.push_back(eq);
        return eq;
    }
    /// Polls once; returns the status and fills out/count.
    static s32 Poll(u64 eq, std::vector<KEvent>& out) {
        // Takes at most 8 events with a timeout of 0, so it doesn't block. out is cut to the
        // number returned, and a count that is zero or was never stored leaves it empty. A test
        // can therefore compare the whole vector without caring about unused entries.
        out.assign(8, KEvent{});
        s32 count = -1;
        u32 zero = 0;
        const s32 status = Kernel::sceKernelWaitEqueue(eq, out.data(), 8, &count, &zero);
        out.resize(count > 0 ? count : 0);
        return status;
    }
    std::vector<u64> created;
};

// A failed ASSERT inside check only leaves that function, so the remaining cases still run.
struct EdgeCase {
    const char* name;
    std::function<void(u64 eq)> check;
};

} // namespace

// The descriptor table stops at its limit: the next queue is refused with EMFILE, and a closed
// descriptor can be had again.
TEST_F(EventQueues, DescriptorTableStopsAtItsLimit) {
    std::vector<s32> made;
    s32 fd = 0;
    // The size check keeps the loop finite even if the table had no limit: it ends after
    // MaxHandles + 1 queues at the latest. Otherwise the first negative descriptor ends it.
    while (made.size() <= Core::FileSys::HandleTable::MaxHandles &&
           (fd = Kernel::kqueue()) >= 0) {
        made.push_back(fd);
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(*Kernel::__Error(), 24);
    u64 eq = 0;
    // The sce form meets the same full table: 0x18 is 24, the number kqueue has just left in
    // *__Error().
    EXPECT_EQ(Kernel::sceKernelCreateEqueue(&eq, "full"), static_cast<s32>(0x80020018));
    // back() needs a list that isn't empty, so this check has to stop the test.
    ASSERT_FALSE(made.empty());
    ASSERT_EQ(Kernel::close(made.back()), 0);
    // The new descriptor takes the closed one's place in the list, so the final loop closes each
    // queue once. Without that loop the shared table would stay full for the tests that follow.
    made.back() = Kernel::kqueue();
    EXPECT_GE(made.back(), 0);
    for (const s32 each : made) {
        Kernel::close(each);
    }
}

TEST_F(EventQueues, EdgeCases) {
    const EdgeCase cases[] = {
        {"names of 32 bytes are accepted, of 33 refused",
         [](u64) {
             // This case makes its own queues and ignores the one it is given. The length limit
             // counts the characters without the terminating zero.
             u64 eq = 0;
             const std::string name32(32, 'q');
             const std::string name33(33, 'q');
             ASSERT_EQ(Kernel::sceKernelCreateEqueue(&eq, name32.c_str()), Ok);
             EXPECT_EQ(Kernel::GetEqueue(static_cast<s32>(eq))->Name(), name32);
             EXPECT_EQ(Kernel::sceKernelDeleteEqueue(eq), Ok);
             EXPECT_EQ(Kernel::sceKernelCreateEqueue(&eq, name33.c_str()), Enametoolong);
             EXPECT_EQ(Kernel::sceKernelCreateEqueue(nullptr, "x"), Einval);
             EXPECT_EQ(Kernel::sceKernelCreateEqueue(&eq, nullptr), Einval);
         }},
        {"a level user event is returned by every wait until deleted",
         [](u64 eq) {
             std::vector<KEvent> out;
             ASSERT_EQ(Kernel::sceKernelAddUserEvent(eq, -5), Ok);
             // An event that is registered but not yet triggered isn't returned, so the wait times
             // out.
             EXPECT_EQ(Poll(eq, out), Etimedout);
             ASSERT_EQ(Kernel::sceKernelTriggerUserEvent(eq, -5, 0x77), Ok);
             for (int i = 0; i < 3; ++i) {
                 ASSERT_EQ(Poll(eq, out), Ok);
                 ASSERT_EQ(out.size(), 1u);
                 // The id is an s32 widened to 64 bits: -5 becomes 0xFFFFFFFFFFFFFFFB, which is
                 // the complement of 4.
                 EXPECT_EQ(out[0].ident, ~u64{4}); // -5 sign-extended
                 EXPECT_EQ(out[0].udata, 0x77u);
             }
             EXPECT_EQ(Kernel::sceKernelDeleteUserEvent(eq, -5), Ok);
             EXPECT_EQ(Poll(eq, out), Etimedout);
             EXPECT_EQ(Kernel::sceKernelDeleteUserEvent(eq, -5), Enoent);
             EXPECT_EQ(Kernel::sceKernelTriggerUserEvent(eq, -5, 0), Enoent);
         }},
        {"among many events the triggered ones come in registration order, a few at a time",
         [](u64 eq) {
             std::vector<KEvent> out;
             for (s32 id = 0; id < 3000; ++id) {
                 // Odd ids are edge events and even ids level events, registered from 0 to 2999.
                 // Later checks rely on both the parity and this order.
                 ASSERT_EQ(id % 2 ? Kernel::sceKernelAddUserEventEdge(eq, id)
                                  : Kernel::sceKernelAddUserEvent(eq, id),
                           Ok);
             }
             // Triggered out of order: 2999 (edge), 10 (level), 1501 (edge), 7 (edge), 4 (level);
             // 7 is deleted before the wait and added again, after everything else.
             for (const s32 id : {2999, 10, 1501, 7, 4}) {
                 // udata is 100 + id, so each returned event can be matched to its trigger: 1501
                 // carries 1601.
                 ASSERT_EQ(Kernel::sceKernelTriggerUserEvent(eq, id, 100 + id), Ok);
             }
             // Deleting 7 drops its pending trigger and its place in the order. Added again, it
             // comes after 2999 in the results.
             ASSERT_EQ(Kernel::sceKernelDeleteUserEvent(eq, 7), Ok);
             ASSERT_EQ(Kernel::sceKernelAddUserEventEdge(eq, 7), Ok);
             ASSERT_EQ(Kernel::sceKernelTriggerUserEvent(eq, 7, 7), Ok);
             const auto idents = [&] {
                 std::vector<u64> ids;
                 for (const KEvent& ev : out) {
                     ids.push_back(ev.ident);
                 }
                 return ids;
             };
             // There is room for two events while five are triggered. The first two in
             // registration order are 4 and 10; both are level events and stay triggered, so the
             // next poll returns them again along with the three edge events.
             out.assign(2, KEvent{});
             s32 count = 0;
             u32 zero = 0;
             ASSERT_EQ(Kernel::sceKernelWaitEqueue(eq, out.data(), 2, &count, &zero), Ok);
             ASSERT_EQ(count, 2);
             EXPECT_EQ(idents(), (std::vector<u64>{4, 10}));
             ASSERT_EQ(Poll(eq, out), Ok);
             EXPECT_EQ(idents(), (std::vector<u64>{4, 10, 1501, 2999, 7}));
             EXPECT_EQ(out[2].udata, 1601u);
             ASSERT_EQ(Poll(eq, out), Ok);
             EXPECT_EQ(idents(), (std::vector<u64>{4, 10})) << "only the level events stay";
             ASSERT_EQ(Kernel::sceKernelDeleteUserEvent(eq, 4), Ok);
             ASSERT_EQ(Poll(eq, out), Ok);
             EXPECT_EQ(idents(), (std::vector<u64>{10}));
         }},
        {"an edge user event is returned once per trigger, with the last udata",
         [](u64 eq) {
             std::vector<KEvent> out;
             ASSERT_EQ(Kernel::sceKernelAddUserEventEdge(eq, 3), Ok);
             ASSERT_EQ(Kernel::sceKernelTriggerUserEvent(eq, 3, 1), Ok);
             // The second trigger arrives before a wait. The two aren't queued separately: one
             // event comes back, carrying the later udata.
             ASSERT_EQ(Kernel::sceKernelTriggerUserEvent(eq, 3, 2), Ok);
             ASSERT_EQ(Poll(eq, out), Ok);
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(out[0].udata, 2u);
             EXPECT_EQ(out[0].flags, Kernel::EV_CLEAR);
             EXPECT_EQ(Poll(eq, out), Etimedout);
             EXPECT_TRUE(out.empty());
         }},
        {"kevent with nevents 0 applies its changes without waiting; Read is skipped",
         [](u64 eq) {
             const s32 kq = static_cast<s32>(eq);
             // Entries are applied in order, so the add has to precede the trigger. Read and User
             // share ident 9 because an event is identified by ident and filter together; skipping
             // one leaves the other alone.
             const KEvent changes[] = {
                 {9, Filter(EventFilter::Read), Kernel::EV_ADD, 0, 0, 0},
                 {9, Filter(EventFilter::User), Kernel::EV_ADD | Kernel::EV_CLEAR, 0, 0, 0},
                 {9, Filter(EventFilter::User), 0, Kernel::NOTE_TRIGGER, 0, 0x99},
             };
             // The last change triggers the event, yet the result is 0 since there is no room to
             // return it. It stays pending for the call with room for one.
             EXPECT_EQ(Kernel::kevent(kq, changes, 3, nullptr, 0, nullptr), 0);
             const auto queue = Kernel::GetEqueue(kq);
             EXPECT_FALSE(queue->Peek(9, Filter(EventFilter::Read)));
             const auto user = queue->Peek(9, Filter(EventFilter::User));
             ASSERT_TRUE(user);
             EXPECT_TRUE(user->triggered);
             EXPECT_EQ(user->event.udata, 0x99u);
             KEvent got{};
             // A zero timeout makes this call a poll. Passing a null timeout, as other tests do,
             // waits without a limit.
             const Kernel::OrbisKernelTimespec zero{0, 0};
             EXPECT_EQ(Kernel::kevent(kq, nullptr, 0, &got, 1, &zero), 1);
             EXPECT_EQ(got.udata, 0x99u);
             // A trigger of a missing id and a delete of a missing event fail with ENOENT.
             const KEvent missing{10, Filter(EventFilter::User), Kernel::EV_DELETE, 0, 0, 0};
             EXPECT_EQ(Kernel::kevent(kq, &missing, 1, nullptr, 0, nullptr), -1);
             EXPECT_EQ(*Kernel::__Error(), 2);
         }},
        {"video-out data packs argument, a counter held at 15 and time-stamp bits",
         [](u64 eq) {
             const auto queue = Kernel::GetEqueue(static_cast<s32>(eq));
             for (const u64 ident : {u64{6}, u64{0xFE}}) {
                 Kernel::EqueueEvent event;
                 event.event = {ident, Filter(EventFilter::VideoOut), Kernel::EV_ADD, 0, 0, 0};
                 ASSERT_TRUE(queue->AddEvent(event));
             }
             // Trigger data holds the ident in the low 16 bits and the argument above them, so
             // this is argument 5 for ident 6.
             const u64 flip = (u64{5} << 16) + 6;
             // Peek shows the stored event without consuming it, so the counter can be read
             // between triggers. The cast makes the shifts below work on an unsigned value.
             auto data = [&] {
                 return static_cast<u64>(queue->Peek(6, Filter(EventFilter::VideoOut))->event.data);
             };
             for (int i = 0; i < 3; ++i) {
                 ASSERT_TRUE(queue->TriggerEvent(6, Filter(EventFilter::VideoOut), flip));
             }
             EXPECT_EQ(data() >> 16, 5u);
             // Bits 12 to 15 count the triggers since the last wait: three triggers give 3. The
             // low 12 bits, the time-stamp part in the case name, aren't compared.
             EXPECT_EQ((data() >> 12) & 0xF, 3u);
             // 3 + 20 would be 23, more than four bits can hold. The counter stops at 15 and
             // doesn't spill into the argument at bit 16.
             for (int i = 0; i < 20; ++i) {
                 queue->TriggerEvent(6, Filter(EventFilter::VideoOut), flip);
             }
             EXPECT_EQ((data() >> 12) & 0xF, 15u);
             // Trigger data of another ident, and 0, leave data alone.
             const u64 before = data();
             queue->TriggerEvent(6, Filter(EventFilter::VideoOut), (u64{1} << 16) + 7);
             queue->TriggerEvent(6, Filter(EventFilter::VideoOut), 0);
             EXPECT_EQ(data(), before);
             // The data names the right ident, but for 0xFE it is still not stored. The event does
             // become triggered, which is why the poll below returns two.
             queue->TriggerEvent(0xFE, Filter(EventFilter::VideoOut), (u64{5} << 16) + 0xFE);
             EXPECT_EQ(queue->Peek(0xFE, Filter(EventFilter::VideoOut))->event.data, 0);
             std::vector<KEvent> out;
             ASSERT_EQ(Poll(eq, out), Ok);
             EXPECT_EQ(out.size(), 2u);
             EXPECT_EQ(data(), 0u); // the wait cleared it; the counter starts again
             // The count starts from the cleared data, so the first trigger after a wait gives 1.
             queue->TriggerEvent(6, Filter(EventFilter::VideoOut), flip);
             EXPECT_EQ((data() >> 12) & 0xF, 1u);
         }},
        {"re-adding an event changes only its interval and udata",
         [](u64 eq) {
             const auto queue = Kernel::GetEqueue(static_cast<s32>(eq));
             Kernel::EqueueEvent first;
             first.event = {0x40, Filter(EventFilter::GraphicsCore), Kernel::EV_ADD, 0, 0, 1};
             ASSERT_TRUE(queue->AddEvent(first));
             // Triggering first gives the event a state and data of 0x40 that the second add could
             // overwrite.
             queue->TriggerEvent(0x40, Filter(EventFilter::GraphicsCore), 0x40);
             Kernel::EqueueEvent again;
             again.event = {0x40, Filter(EventFilter::GraphicsCore), Kernel::EV_ADD, 0, 123, 2};
             ASSERT_TRUE(queue->AddEvent(again));
             const auto got = queue->Peek(0x40, Filter(EventFilter::GraphicsCore));
             EXPECT_TRUE(got->triggered);
             // The second add carries 123 in its data field, but the triggered data stays 0x40.
             // Only udata is seen to change, from 1 to 2.
             EXPECT_EQ(got->event.data, 0x40);
             EXPECT_EQ(got->event.udata, 2u);
             // Both adds passed EV_ADD alone; the stored event has EV_CLEAR in its place.
             EXPECT_EQ(got->event.flags, Kernel::EV_CLEAR);
         }},
    };
    // Each case gets a new queue, so events left over from one can't show up in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(Create());
    }
}

TEST_F(EventQueues, BadArgumentsAreRefused) {
    const u64 eq = Create();
    const s32 kq = static_cast<s32>(eq);
    KEvent ev{};
    // 7 is a marker. A null event array is refused with the count untouched, whereas asking for
    // zero events stores 0 before failing.
    s32 out = 7;
    // A handle that is not a queue: an unknown number, and a descriptor of another kind.
    EXPECT_EQ(Kernel::sceKernelWaitEqueue(0x7FFF, &ev, 1, &out, nullptr), Ebadf);
    EXPECT_EQ(Kernel::sceKernelWaitEqueue(1, &ev, 1, &out, nullptr), Ebadf);
    EXPECT_EQ(Kernel::sceKernelAddUserEvent(0x7FFF, 1), Ebadf);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(0x7FFF), Ebadf);
    EXPECT_EQ(Kernel::kevent(0x7FFF, nullptr, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(*Kernel::__Error(), 9);
    // The high half of the 64-bit handle is ignored.
    EXPECT_EQ(Kernel::sceKernelAddUserEvent(eq | (u64{0xABCD} << 32), 1), Ok);

    EXPECT_EQ(Kernel::sceKernelWaitEqueue(eq, nullptr, 1, &out, nullptr), Efault);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(Kernel::sceKernelWaitEqueue(eq, &ev, 1, nullptr, nullptr), Efault);
    EXPECT_EQ(Kernel::sceKernelWaitEqueue(eq, &ev, 0, &out, nullptr), Einval);
    EXPECT_EQ(out, 0);

    struct KeventCase {
        const KEvent* changes;
        s32 nchanges;
        KEvent* events;
        s32 nevents;
        Kernel::OrbisKernelTimespec timeout;
        s32 err;
    };
    // A negative count gives 22, a positive count with a null array 14, and a negative second or
    // nanosecond 22. Every row must fail before waiting, because no event has been triggered that
    // could end a wait.
    const KeventCase kcases[] = {
        {nullptr, -1, nullptr, 0, {0, 0}, 22},
        {nullptr, 0, &ev, -1, {0, 0}, 22},
        {nullptr, 1, nullptr, 0, {0, 0}, 14},
        {nullptr, 0, nullptr, 1, {0, 0}, 14},
        {nullptr, 0, &ev, 1, {-1, 0}, 22},
        {nullptr, 0, &ev, 1, {0, -1}, 22},
    };
    for (const auto& c : kcases) {
        EXPECT_EQ(Kernel::kevent(kq, c.changes, c.nchanges, c.events, c.nevents, &c.timeout), -1);
        EXPECT_EQ(*Kernel::__Error(), c.err);
    }
    // The accessors accept null and return 0, which can't be told apart from an event whose field
    // is 0.
    EXPECT_EQ(Kernel::sceKernelGetEventUserData(nullptr), 0u);
    EXPECT_EQ(Kernel::sceKernelGetEventId(nullptr), 0u);
    EXPECT_EQ(Kernel::sceKernelGetEventFilter(nullptr), 0);
    EXPECT_EQ(Kernel::sceKernelGetEventData(nullptr), 0);
    const KEvent full{1, Filter(EventFilter::Timer), 0, 0, 3, 4};
    // Filters are negative numbers, so the accessor has to keep the sign: Timer reads back as -7.
    EXPECT_EQ(Kernel::sceKernelGetEventFilter(&full), -7);
    EXPECT_EQ(Kernel::sceKernelGetEventData(&full), 3);
}

TEST_F(EventQueues, KqueueIsRegisteredAndNamedAfterItsDescriptor) {
    // The function is looked up by its export name and library, so this also fails if it was never
    // registered. Calling Kernel::kqueue directly wouldn't show that.
    auto* kq = SyncTest::Fn<s32 (*)()>("kqueue", "libScePosix");
    ASSERT_NE(kq, nullptr);
    const s32 handle = kq();
    const auto queue = Kernel::GetEqueue(handle);
    ASSERT_TRUE(queue);
    // A queue made this way has no name argument, so descriptor 5, for example, gives "kqueue5".
    EXPECT_EQ(queue->Name(), "kqueue" + std::to_string(handle));
    EXPECT_EQ(Kernel::close(handle), 0);
    // The test still holds the queue object, but closing took it out of the descriptor table, so
    // the lookup finds nothing.
    EXPECT_FALSE(Kernel::GetEqueue(handle));
}

TEST_F(EventQueues, DeleteAndCloseWakeEveryWaiter) {
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "sceKernelDeleteEqueue");
        u64 eq = 0;
        ASSERT_EQ(Kernel::sceKernelCreateEqueue(&eq, "waited"), Ok);
        // Keeping this reference lets the test count waiters and call the queue after its
        // descriptor is gone.
        const auto queue = Kernel::GetEqueue(static_cast<s32>(eq));
        // The event isn't triggered while the threads wait, so only closing or deleting the queue
        // can wake them.
        ASSERT_EQ(Kernel::sceKernelAddUserEvent(eq, 1), Ok);
        std::atomic<s32> results[4];
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) {
            results[i] = 0x1234;
            // i is captured by value because the loop changes it while earlier threads are
            // running. Even threads wait through the sce call and odd ones through kevent, so both
            // paths are woken both ways.
            waiters.emplace_back([&, i] {
                if (i % 2 == 0) {
                    KEvent ev{};
                    s32 out = -1;
                    results[i] = Kernel::sceKernelWaitEqueue(eq, &ev, 1, &out, nullptr);
                } else {
                    KEvent ev{};
                    const s32 n =
                        Kernel::kevent(static_cast<s32>(eq), nullptr, 0, &ev, 1, nullptr);
                    // The error number is read on the waiting thread, straight after its own call,
                    // and not after the join.
                    results[i] = n == -1 ? *Kernel::__Error() : n;
                }
            });
        }
        // Closing before all four are waiting would test calls on a closed descriptor instead of
        // waking sleepers, though both end in the same error.
        ASSERT_TRUE(SyncTest::WaitFor([&] { return queue->Waiters() == 4; }));
        if (by_close) {
            ASSERT_EQ(Kernel::close(static_cast<s32>(eq)), 0);
        } else {
            ASSERT_EQ(Kernel::sceKernelDeleteEqueue(eq), Ok);
        }
        for (auto& t : waiters) {
            t.join();
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(results[i].load(), i % 2 == 0 ? Ebadf : 9) << i;
        }
        // A late trigger through a kept reference touches only the closed queue.
        EXPECT_FALSE(queue->TriggerEvent(1, Filter(EventFilter::User), 0));
        EXPECT_EQ(Kernel::sceKernelDeleteEqueue(eq), Ebadf);
    }
}

TEST_F(EventQueues, ReusedDescriptorNeverSeesTheOldQueue) {
    u64 first = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&first, "old"), Ok);
    const auto old = Kernel::GetEqueue(static_cast<s32>(first));
    ASSERT_EQ(Kernel::sceKernelAddUserEvent(first, 5), Ok);
    ASSERT_EQ(Kernel::sceKernelDeleteEqueue(first), Ok);
    const u64 second = Create("new");
    // The rest of the test means something only if the number was reused, so a different
    // descriptor stops it here.
    ASSERT_EQ(second, first); // the lowest free descriptor comes back
    const auto fresh = Kernel::GetEqueue(static_cast<s32>(second));
    // old keeps the first queue alive, so the new one can't sit at the same address and look equal
    // by chance.
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(old->IsClosed());
    EXPECT_EQ(fresh->Name(), "new");
    // Event 5 was registered on the deleted queue. The new queue has the same descriptor but none
    // of its events.
    EXPECT_EQ(Kernel::sceKernelTriggerUserEvent(second, 5, 0), Enoent);
}

TEST_F(EventQueues, GraphicsInterruptsReachAWaiter) {
    const u64 eq = Create();
    const auto queue = Kernel::GetEqueue(static_cast<s32>(eq));
    Kernel::EqueueEvent event;
    event.event = {0x41, Filter(EventFilter::GraphicsCore), Kernel::EV_ADD, 0, 0, 0xAB};
    ASSERT_TRUE(queue->AddEvent(event));
    std::thread producer([&] {
        // Triggering only once a waiter is counted makes sure that a sleeping wait is woken, and
        // not that an earlier trigger is found.
        ASSERT_TRUE(SyncTest::WaitFor([&] { return queue->Waiters() == 1; }));
        EXPECT_TRUE(queue->TriggerEvent(0x41, Filter(EventFilter::GraphicsCore), 0x41));
    });
    KEvent ev{};
    s32 out = 0;
    EXPECT_EQ(Kernel::sceKernelWaitEqueue(eq, &ev, 1, &out, nullptr), Ok);
    producer.join();
    EXPECT_EQ(out, 1);
    // data comes from the trigger, while udata is the value given at registration. A triggered
    // user event differs: its trigger supplies udata.
    EXPECT_EQ(ev.data, 0x41);
    EXPECT_EQ(ev.udata, 0xABu);
    EXPECT_TRUE(queue->RemoveEvent(0x41, Filter(EventFilter::GraphicsCore)));
    EXPECT_FALSE(queue->RemoveEvent(0x41, Filter(EventFilter::GraphicsCore)));
}

TEST_F(EventQueues, LongKeventTimeoutDoesNotWrap) {
    // 4295 s is 4,295,000,000 µs: modulo 2^32 it would be about 28 ms.
    const u64 eq = Create();
    const s32 kq = static_cast<s32>(eq);
    ASSERT_EQ(Kernel::sceKernelAddUserEventEdge(eq, 1), Ok);
    // -2 is neither an error return nor a count of events, so it shows that the wait hasn't
    // returned yet.
    std::atomic<s32> result{-2};
    std::thread waiter([&] {
        KEvent ev{};
        const Kernel::OrbisKernelTimespec timeout{4295, 0};
        result = Kernel::kevent(kq, nullptr, 0, &ev, 1, &timeout);
    });
    // The sleep is long enough for a wrapped timeout to have run out, so an unchanged result means
    // that the full time is in force.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(result.load(), -2);
    // The trigger ends the wait with one event, so the test doesn't have to sit through the
    // timeout.
    ASSERT_EQ(Kernel::sceKernelTriggerUserEvent(eq, 1, 0), Ok);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}
