// Every kernel entry that copies a record or buffer through a game pointer, handed an unmapped
// page, a record cut short by the end of a mapping and (for outputs) a read-only page: the
// console's EFAULT, the process alive, and a second call on the same descriptor or queue works
// (no lock left held).
#include "common/host/safe_read.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/aio.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_services.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/kernel/threads/exception.h"
#include "core/libraries/kernel/time.h"
#include "core/signals.h"
#include "file_fixture.h"
#include "support/bad_pages.h"
#include "threads/sync_fixture.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <vector>

namespace Kernel = Libraries::Kernel;
using Kernel::KEvent;
using Kernel::OrbisKernelTimespec;
using Test::BadPointer;

namespace {

// The inner cast makes the status a negative 32-bit number before it is widened: 0x8002000E
// becomes -2147352562. The calls answer s32 and are widened to s64 the same way, so the two
// compare equal; widened without the cast the constant would be 2147614734 and match none of them.
constexpr s64 Efault = static_cast<s32>(0x8002000E);
constexpr s32 PosixEfault = 14;

// One call under test with the pointer left open. The main loop runs call first with a bad pointer
// and then with a good buffer, and picks the expected answer in a set order: error_number first,
// then posix, and the status 0x8002000E when neither is set. Rows are filled by position, so the
// order of these members matters to every initializer below.
struct Row {
    const char* name;
    // Also tells the page helper where to put a record that is cut short by the end of a mapping,
    // so it has to be the number of bytes the entry really touches.
    u64 size;    ///< bytes of the record or buffer the pointer names
    bool output; ///< the call writes through it: a read-only page is refused too
    bool posix;  ///< -1 with errno 14; else the status 0x8002000E
    // Runs once with a bad and once with a good pointer for each kind of bad page, so it must
    // leave the shared objects as it found them: a lock taken is given back, an object made is
    // destroyed. It may read through the pointer only after the call reported success.
    std::function<s64(void*)> call;
    // Copied to the front of a zeroed 1024-byte buffer, so a shorter or empty input means the rest
    // reads as zero. It must not be longer than that buffer.
    std::vector<u8> good_input{}; ///< what a good pointer's record holds for an input
    // When unset, an answer of 0 or above passes, which covers both plain success and the byte
    // counts of the read and write calls. When set, the answer must match exactly, as for a wait
    // that is meant to time out.
    std::optional<s64> good_result{}; ///< what a good call answers, when not success
    bool error_number = false; ///< answers the error number 14 itself (the pthread calls)
};

// Cast for the same sign reason as Efault. The low byte 0x3C is 60, the bare number that the
// condition wait rows expect for the same outcome.
constexpr s64 Timedout = static_cast<s32>(0x8002003C);

using CreateSemaFn = s32 (*)(s32*, const char*, u32, s32, s32, const void*);
using WaitSemaFn = s32 (*)(s32, s32, u32*);
using CancelSemaFn = s32 (*)(s32, s32, s32*);
using DeleteSemaFn = s32 (*)(s32);
using CreateFlagFn = s32 (*)(void**, const char*, u32, u64, const void*);
using WaitFlagFn = s32 (*)(void*, u64, u32, u64*, u32*);
using PollFlagFn = s32 (*)(void*, u64, u32, u64*);
using CancelFlagFn = s32 (*)(void*, u64, s32*);
using DeleteFlagFn = s32 (*)(void*);
constexpr u32 WaitOr = 0x02;
using InitFn = s32 (*)(void**, const void*);
using HandleFn = s32 (*)(void**);
using TimedFn = s32 (*)(void**, const OrbisKernelTimespec*);
// Gives pthread_getschedparam one signature for the two rows that use it, one with a bad policy
// pointer and one with a bad parameter pointer.
inline auto SchedFn(const char* name) {
    return SyncTest::Fn<s32 (*)(Kernel::Pthread*, s32*, s32*)>(name);
}

// Takes a snapshot of the object's raw bytes at the moment of the call; T must be trivially
// copyable. Given a handle variable such as attr it copies the handle value, not the variable's
// address, so the object has to be initialised before the row that uses it is built.
template <typename T>
std::vector<u8> Bytes(const T& record) {
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

// Adds to the file fixture what the pointer tests need: the installed fault dispatcher, a current
// thread for the calls that work on one, and a supply of bad pages. Both tests that build objects
// by handle and those that only read records share it.
class GuestPointers : public Test::KernelFileTest {
protected:
    // The order counts: the dispatcher must exist before GuardedCopyReady is asked, and the
    // symbols must be registered before a test looks a function up by name.
    void SetUp() override {
        KernelFileTest::SetUp();
        // As in the game: the dispatcher is installed, so the copies take the plain fast path.
        Core::SignalDispatch::Instance();
        ASSERT_TRUE(Common::Host::GuardedCopyReady());
        SyncTest::Symbols(); // the clocks are set up with the registration
        // The scheduling and affinity rows also name this same object explicitly as the thread to
        // ask about.
        Kernel::SetCurrentThread(&self);
    }
    // The current thread is cleared before the fixture goes away, because it points at the member
    // self and would dangle once the fixture is destroyed.
    void TearDown() override {
        Kernel::SetCurrentThread(nullptr);
        KernelFileTest::TearDown();
    }

    Kernel::Pthread self;
    ::Test::BadPages pages;
};

// Builds one set of shared kernel objects, then a table of calls that use them, then runs the
// table. After a refused call the same call with a good buffer must work on the same object, which
// is how a lock left held would show. The objects are destroyed at the end, and those calls must
// succeed too. Most rows capture locals by reference, so the table is usable only inside this
// function.
TEST_F(GuestPointers, EveryEntryGivesEfaultAndStaysUsable) {
    // 256 bytes are enough for the sceKernelRead row, which moves the position. It runs for three
    // kinds of bad pointer, and the good 64-byte reads in between leave the refused ones at 0, 64
    // and 128, so there are still bytes to store each time and the end of the file does not hide
    // the bad pointer.
    WriteData("file", std::string(256, 'x'));
    // The twelve names alone come to 374 bytes (ten of 31 characters and two of 32), so the
    // listing is longer than the 64 bytes which the directory _readv row asks for.
    for (int i = 0; i < 12; ++i) {
        WriteData("list/entry_with_a_rather_long_name_" + std::to_string(i), "y");
    }
    // Opened with 2, for reading and writing, as the read, write and asynchronous rows share this
    // one descriptor.
    const s32 file = Open("/data/file", 2);
    const s32 dir = Open("/data/list");
    u64 eq = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&eq, "pointers"), 0);
    // Event 7 is the one the sceKernelWaitEqueue rows trigger just before they wait, so that the
    // wait has a record to hand over.
    ASSERT_EQ(Kernel::sceKernelAddUserEvent(eq, 7), 0);
    // The kevent rows get a queue of their own. Event 9 is added to it but not triggered, so the
    // timeout row finds nothing pending and ends on its zero time limit.
    const s32 kq = Kernel::kqueue();
    ASSERT_GE(kq, 0);
    // Good memory for the side of a call that is not under test: events, vector elements, I/O
    // buffers. Several rows write here, so no row may count on what it holds.
    std::array<u8, 64> scratch{};
    s32 count = 0;
    const u32 no_wait = 0;
    const OrbisKernelTimespec no_time{0, 0};

    const auto create_sema = SyncTest::Fn<CreateSemaFn>("sceKernelCreateSema");
    const auto wait_sema = SyncTest::Fn<WaitSemaFn>("sceKernelWaitSema");
    const auto create_flag = SyncTest::Fn<CreateFlagFn>("sceKernelCreateEventFlag");
    const auto wait_flag = SyncTest::Fn<WaitFlagFn>("sceKernelWaitEventFlag");
    s32 sema = -1; // count 0: every wait takes the long way
    ASSERT_EQ(create_sema(&sema, "pointers", 0, 0, 4, nullptr), 0);
    void* flag = nullptr; // bit 0 set, bit 1 clear
    // The pattern 1 serves both kinds of row. A wait for bit value 1 is met at once and gets as
    // far as writing its result; a wait for bit value 2 is not met and has to read its timeout.
    ASSERT_EQ(create_flag(&flag, "pointers", 0, 1, nullptr), 0);
    // Ids from the good calls of the first row. That row is an output, so it meets three kinds of
    // bad pointer, each followed by one good call: three ids are expected at the end.
    std::vector<s32> made_semas;
    void* mutex = nullptr;
    void* cond = nullptr;
    void* rwlock = nullptr;
    void* psem = nullptr; // no units: every wait reads its deadline
    ASSERT_EQ(SyncTest::Fn<InitFn>("pthread_mutex_init")(&mutex, nullptr), 0);
    ASSERT_EQ(SyncTest::Fn<InitFn>("pthread_cond_init")(&cond, nullptr), 0);
    ASSERT_EQ(SyncTest::Fn<InitFn>("pthread_rwlock_init")(&rwlock, nullptr), 0);
    ASSERT_EQ(SyncTest::Fn<s32 (*)(void**, s32, u32)>("sem_init")(&psem, 0, 0), 0);
    void* attr = nullptr; // the default attributes: first-in-first-out, priority 700
    // The record behind attr is shared by all the attribute rows, and their inputs are copies of
    // this handle. It must therefore exist before the table is built and stay alive until the
    // table has run.
    ASSERT_EQ(SyncTest::Fn<HandleFn>("pthread_attr_init")(&attr), 0);
    const auto mutex_lock = SyncTest::Fn<HandleFn>("pthread_mutex_lock");
    const auto mutex_unlock = SyncTest::Fn<HandleFn>("pthread_mutex_unlock");
    const auto rwlock_unlock = SyncTest::Fn<HandleFn>("pthread_rwlock_unlock");
    // A timed lock that took its lock gives it back, so the next row finds it free.
    const auto timed_lock = [&](const char* name, void** handle, HandleFn unlock) {
        // Captures by copy because name, handle and unlock are parameters of the outer lambda and
        // are gone when the row runs. The handle is the address of the shared word, so the copy
        // still reaches the same lock.
        return [=](void* p) {
            const s32 ret = SyncTest::Fn<TimedFn>(name)(
                handle, static_cast<const OrbisKernelTimespec*>(p));
            // The lock is free when the row runs, so the good call takes it even with a deadline
            // of zero. It also means that the 14 expected for a bad deadline must come although no
            // waiting would be needed.
            if (ret == 0) {
                unlock(handle);
            }
            return static_cast<s64>(ret);
        };
    };

    // Each initializer gives name, size, output, posix and call, then optionally the good input,
    // the good answer and error_number. Inputs made with Bytes are fixed here, while objects
    // captured by reference are read when the row runs. In a call with several pointers one is the
    // pointer under test and the others are good or null, so a refusal can be put down to that
    // one.
    std::vector<Row> rows{
        {"sceKernelCreateSema id", sizeof(s32), true, false,
         [&](void* p) {
             const s32 ret = create_sema(static_cast<s32*>(p), "made", 0, 0, 1, nullptr);
             // The id can be read back through p only after success; after a refusal p may be
             // unmapped.
             if (ret == 0) {
                 made_semas.push_back(*static_cast<s32*>(p));
             }
             return static_cast<s64>(ret);
         }},
        {"sceKernelWaitSema timeout", sizeof(u32), false, false,
         [&](void* p) { return static_cast<s64>(wait_sema(sema, 1, static_cast<u32*>(p))); },
         Bytes(no_wait), Timedout},
        {"sceKernelCancelSema waiters", sizeof(s32), true, false,
         [&](void* p) {
             // The 0 passed here keeps the count at 0, so that waits on this semaphore go on
             // running into their timeout.
             return static_cast<s64>(SyncTest::Fn<CancelSemaFn>("sceKernelCancelSema")(
                 sema, 0, static_cast<s32*>(p)));
         }},
        {"sceKernelWaitEventFlag result", sizeof(u64), true, false,
         [&](void* p) {
             // The timeout is null, so this wait has no limit. It returns because the bit it asks
             // for is set from the start and no row clears it.
             return static_cast<s64>(
                 wait_flag(flag, 1, WaitOr, static_cast<u64*>(p), nullptr));
         }},
        {"sceKernelWaitEventFlag timeout", sizeof(u32), false, false,
         [&](void* p) {
             // Bit value 2 is never set in this test, so with a good zero timeout the wait ends
             // with Timedout.
             return static_cast<s64>(wait_flag(flag, 2, WaitOr, nullptr, static_cast<u32*>(p)));
         },
         Bytes(no_wait), Timedout},
        {"sceKernelPollEventFlag result", sizeof(u64), true, false,
         [&](void* p) {
             return static_cast<s64>(SyncTest::Fn<PollFlagFn>("sceKernelPollEventFlag")(
                 flag, 1, WaitOr, static_cast<u64*>(p)));
         }},
        {"pthread_mutex_timedlock",
         sizeof(OrbisKernelTimespec),
         false,
         false,
         timed_lock("pthread_mutex_timedlock", &mutex, mutex_unlock),
         Bytes(no_time),
         {},
         true},
        {"pthread_rwlock_timedrdlock",
         sizeof(OrbisKernelTimespec),
         false,
         false,
         timed_lock("pthread_rwlock_timedrdlock", &rwlock, rwlock_unlock),
         Bytes(no_time),
         {},
         true},
        {"pthread_rwlock_timedwrlock",
         sizeof(OrbisKernelTimespec),
         false,
         false,
         timed_lock("pthread_rwlock_timedwrlock", &rwlock, rwlock_unlock),
         Bytes(no_time),
         {},
         true},
        {"pthread_cond_timedwait", sizeof(OrbisKernelTimespec), false, false,
         [&](void* p) {
             // The wait needs the mutex held on entry and hands it back held, both when it times
             // out and when the deadline is refused. That is why the unlock below does not depend
             // on the result; without it the next mutex row would find the lock taken.
             mutex_lock(&mutex);
             const s32 ret =
                 SyncTest::Fn<s32 (*)(void**, void**, const OrbisKernelTimespec*)>(
                     "pthread_cond_timedwait")(&cond, &mutex,
                                               static_cast<const OrbisKernelTimespec*>(p));
             mutex_unlock(&mutex);
             return static_cast<s64>(ret);
         },
         Bytes(no_time), 60, true},
        {"sem_timedwait", sizeof(OrbisKernelTimespec), false, true,
         [&](void* p) {
             return static_cast<s64>(SyncTest::Fn<TimedFn>("sem_timedwait")(
                 &psem, static_cast<const OrbisKernelTimespec*>(p)));
         },
         Bytes(no_time), -1},
        {"pthread_getschedparam policy",
         sizeof(s32),
         true,
         false,
         [&](void* p) {
             // The priority goes to a good local, so only the policy pointer can be at fault. The
             // next row swaps the two.
             s32 prio = 0;
             return static_cast<s64>(SchedFn("pthread_getschedparam")(
                 &self, static_cast<s32*>(p), &prio));
         },
         {},
         {},
         true},
        {"pthread_getschedparam param",
         sizeof(s32),
         true,
         false,
         [&](void* p) {
             s32 policy = 0;
             return static_cast<s64>(SchedFn("pthread_getschedparam")(
                 &self, &policy, static_cast<s32*>(p)));
         },
         {},
         {},
         true},
        {"pthread_setschedparam param",
         sizeof(s32),
         false,
         false,
         [&](void* p) {
             using Fn = s32 (*)(Kernel::Pthread*, s32, const s32*);
             return static_cast<s64>(SyncTest::Fn<Fn>("pthread_setschedparam")(
                 &self, 1, static_cast<const s32*>(p)));
         },
         Bytes(s32{700}),
         {},
         true},
        {"scePthreadGetprio", sizeof(s32), true, false,
         [&](void* p) {
             using Fn = s32 (*)(Kernel::Pthread*, s32*);
             return static_cast<s64>(
                 SyncTest::Fn<Fn>("scePthreadGetprio")(&self, static_cast<s32*>(p)));
         }},
        {"scePthreadGetaffinity", sizeof(u64), true, false,
         [&](void* p) {
             using Fn = s32 (*)(Kernel::Pthread*, u64*);
             return static_cast<s64>(
                 SyncTest::Fn<Fn>("scePthreadGetaffinity")(&self, static_cast<u64*>(p)));
         }},
        {"gettimeofday time", sizeof(Kernel::OrbisKernelTimeval), true, true,
         [&](void* p) {
             return static_cast<s64>(Kernel::posix_gettimeofday(
                 static_cast<Kernel::OrbisKernelTimeval*>(p), nullptr));
         }},
        {"sceKernelGettimeofday", sizeof(Kernel::OrbisKernelTimeval), true, false,
         [&](void* p) {
             using Fn = s32 (*)(Kernel::OrbisKernelTimeval*);
             return static_cast<s64>(SyncTest::Fn<Fn>("sceKernelGettimeofday")(
                 static_cast<Kernel::OrbisKernelTimeval*>(p)));
         }},
        {"sceKernelGettimezone", sizeof(Kernel::OrbisKernelTimezone), true, false,
         [&](void* p) {
             using Fn = s32 (*)(Kernel::OrbisKernelTimezone*);
             return static_cast<s64>(SyncTest::Fn<Fn>("sceKernelGettimezone")(
                 static_cast<Kernel::OrbisKernelTimezone*>(p)));
         }},
        {"sceKernelCancelEventFlag count", sizeof(s32), true, false,
         [&](void* p) {
             // Passes the pattern 1 again, which leaves the flag as the wait and poll rows need
             // it: bit value 1 set, bit value 2 clear.
             return static_cast<s64>(SyncTest::Fn<CancelFlagFn>("sceKernelCancelEventFlag")(
                 flag, 1, static_cast<s32*>(p)));
         }},
        {"sceKernelRead", 64, true, false,
         [&](void* p) { return Kernel::sceKernelRead(file, p, 64); }},
        {"sceKernelPread", 64, true, false,
         [&](void* p) { return Kernel::sceKernelPread(file, p, 64, 0); }},
        {"sceKernelWrite", 64, false, false,
         [&](void* p) { return Kernel::sceKernelWrite(file, p, 64); }},
        {"write to a device", 64, false, true, [&](void* p) { return Kernel::write(1, p, 64); }},
        {"_readv array", 2 * sizeof(Kernel::OrbisKernelIovec), false, true,
         [&](void* p) {
             // Here the array of elements is the bad memory, not the buffers it names. The good
             // array splits scratch into two halves of 32 bytes.
             return Kernel::_readv(file, static_cast<Kernel::OrbisKernelIovec*>(p), 2);
         },
         Bytes(std::array<Kernel::OrbisKernelIovec, 2>{
             {{scratch.data(), 32}, {scratch.data() + 32, 32}}})},
        {"_readv element", 64, true, true,
         [&](void* p) {
             // The first element is good and the second is under test, so the fault is met after 8
             // bytes could already have been stored. The call must still answer -1 and not a short
             // count.
             const Kernel::OrbisKernelIovec iov[2]{{scratch.data(), 8}, {p, 64}};
             // Earlier rows have read and written through this descriptor. Without going back to
             // the start the read could meet the end of the file and return 0 without touching p.
             Kernel::lseek(file, 0, 0);
             return Kernel::_readv(file, iov, 2);
         }},
        {"_readv of a directory", 64, true, true,
         [&](void* p) {
             const Kernel::OrbisKernelIovec iov{p, 64};
             // The good call before this one has consumed entries. Rewinding makes sure there are
             // some left to store, so that the bad pointer is really used.
             Kernel::lseek(dir, 0, 0);
             return Kernel::_readv(dir, &iov, 1);
         }},
        {"sceKernelStat", sizeof(Kernel::OrbisKernelStat), true, false,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::sceKernelStat("/data/file", static_cast<Kernel::OrbisKernelStat*>(p)));
         }},
        {"sceKernelFstat", sizeof(Kernel::OrbisKernelStat), true, false,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::sceKernelFstat(file, static_cast<Kernel::OrbisKernelStat*>(p)));
         }},
        {"sceKernelGetdents", 512, true, false,
         [&](void* p) {
             // Rewound for the same reason as in the directory _readv row: an exhausted listing
             // would give 0 and not reach the pointer.
             Kernel::lseek(dir, 0, 0);
             return Kernel::sceKernelGetdents(dir, p, 512);
         }},
        {"sceKernelWaitEqueue events", sizeof(KEvent), true, false,
         [&](void* p) {
             // The wait has a zero timeout, so an event must already be pending. Otherwise it
             // would end with nothing to copy into p and the bad pointer would go unnoticed.
             Kernel::sceKernelTriggerUserEvent(eq, 7, 0);
             return static_cast<s64>(
                 Kernel::sceKernelWaitEqueue(eq, static_cast<KEvent*>(p), 1, &count, &no_wait));
         }},
        {"sceKernelWaitEqueue count", sizeof(s32), true, false,
         [&](void* p) {
             Kernel::sceKernelTriggerUserEvent(eq, 7, 0);
             // The event record goes to scratch, so the count is the only output that can fail.
             auto* events = reinterpret_cast<KEvent*>(scratch.data());
             return static_cast<s64>(
                 Kernel::sceKernelWaitEqueue(eq, events, 1, static_cast<s32*>(p), &no_wait));
         }},
        {"sceKernelWaitEqueue timeout", sizeof(u32), false, false,
         [&](void* p) {
             // An event is ready here as well, so a bad timeout pointer must be refused even
             // though no waiting is needed, and the good call returns the event and not a timeout.
             Kernel::sceKernelTriggerUserEvent(eq, 7, 0);
             auto* events = reinterpret_cast<KEvent*>(scratch.data());
             return static_cast<s64>(Kernel::sceKernelWaitEqueue(eq, events, 1, &count,
                                                                 static_cast<const u32*>(p)));
         },
         Bytes(no_wait)},
        {"kevent change list", sizeof(KEvent), false, true,
         [&](void* p) {
             // With room for no events the call applies the change and returns without waiting,
             // even though its time limit is null. Adding event 9 again in a later round is
             // accepted.
             return static_cast<s64>(
                 Kernel::kevent(kq, static_cast<KEvent*>(p), 1, nullptr, 0, nullptr));
         },
         Bytes(KEvent{9, static_cast<s16>(Kernel::EventFilter::User), Kernel::EV_ADD, 0, 0, 0})},
        {"kevent timeout", sizeof(OrbisKernelTimespec), false, true,
         [&](void* p) {
             auto* events = reinterpret_cast<KEvent*>(scratch.data());
             return static_cast<s64>(Kernel::kevent(
                 kq, nullptr, 0, events, 1, static_cast<const OrbisKernelTimespec*>(p)));
         },
         Bytes(no_time)},
        {"sceKernelAddHRTimerEvent", sizeof(OrbisKernelTimespec), false, false,
         [&](void* p) {
             // The good record asks for five seconds. The rows that wait on this queue come
             // earlier in the table, so the timer cannot disturb them; it goes away with the
             // queue.
             return static_cast<s64>(Kernel::sceKernelAddHRTimerEvent(
                 eq, 3, static_cast<const OrbisKernelTimespec*>(p), 0));
         },
         Bytes(OrbisKernelTimespec{5, 0})},
        {"clock_gettime", sizeof(OrbisKernelTimespec), true, true,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::ClockGettime(0, static_cast<OrbisKernelTimespec*>(p)));
         }},
        {"sceKernelClockGettime", sizeof(OrbisKernelTimespec), true, false,
         [&](void* p) {
             using Fn = s32 (*)(s32, OrbisKernelTimespec*);
             return static_cast<s64>(SyncTest::Fn<Fn>("sceKernelClockGettime")(
                 4, static_cast<OrbisKernelTimespec*>(p)));
         }},
        {"sceKernelNanosleep request", sizeof(OrbisKernelTimespec), false, false,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::sceKernelNanosleep(static_cast<OrbisKernelTimespec*>(p), nullptr));
         },
         Bytes(no_time)},
        {"sceKernelNanosleep remainder", sizeof(OrbisKernelTimespec), true, false,
         [&](void* p) {
             // A sleep of zero time runs to its end, yet a bad remainder pointer must still be
             // refused. So the remainder has to be written on success too, not just after an
             // interruption.
             return static_cast<s64>(
                 Kernel::sceKernelNanosleep(&no_time, static_cast<OrbisKernelTimespec*>(p)));
         }},
        {"pthread_attr_setschedparam param",
         sizeof(s32),
         false,
         false,
         [&](void* p) {
             using Fn = s32 (*)(void**, const s32*);
             return static_cast<s64>(
                 SyncTest::Fn<Fn>("pthread_attr_setschedparam")(&attr, static_cast<const s32*>(p)));
         },
         Bytes(s32{700}),
         {},
         true},
        {"pthread_attr_getschedpolicy attribute handle",
         sizeof(void*),
         false,
         false,
         [&](void* p) {
             // In the attribute handle rows p stands for the game's variable that holds the
             // handle. The fault is in reading that word, before any attribute record is reached;
             // the good input holds the handle of the shared attr.
             s32 policy = 0;
             using Fn = s32 (*)(void* const*, s32*);
             return static_cast<s64>(SyncTest::Fn<Fn>("pthread_attr_getschedpolicy")(
                 static_cast<void* const*>(p), &policy));
         },
         Bytes(attr),
         {},
         true},
        {"scePthreadAttrGetaffinity attribute handle", sizeof(void*), false, false,
         [&](void* p) {
             u64 mask = 0;
             using Fn = s32 (*)(void* const*, u64*);
             return static_cast<s64>(SyncTest::Fn<Fn>("scePthreadAttrGetaffinity")(
                 static_cast<void* const*>(p), &mask));
         },
         Bytes(attr)},
        {"scePthreadAttrGetaffinity mask", sizeof(u64), true, false,
         [&](void* p) {
             using Fn = s32 (*)(void**, u64*);
             return static_cast<s64>(
                 SyncTest::Fn<Fn>("scePthreadAttrGetaffinity")(&attr, static_cast<u64*>(p)));
         }},
        {"pthread_setcancelstate old state",
         sizeof(s32),
         true,
         false,
         [&](void* p) {
             using Fn = s32 (*)(s32, s32*);
             return static_cast<s64>(
                 SyncTest::Fn<Fn>("pthread_setcancelstate")(0, static_cast<s32*>(p)));
         },
         {},
         {},
         true},
        {"pthread_setcanceltype old type",
         sizeof(s32),
         true,
         false,
         [&](void* p) {
             using Fn = s32 (*)(s32, s32*);
             return static_cast<s64>(
                 SyncTest::Fn<Fn>("pthread_setcanceltype")(0, static_cast<s32*>(p)));
         },
         {},
         {},
         true},
    };
    // The POSIX semaphores' handle word (read by every entry) and their result words.
    using SemWordFn = s32 (*)(void**);
    // The table's semaphore keeps no unit between rows: a post's unit is taken again, and a
    // wait is given one first (taken back when the wait refused the handle).
    const auto sem_post = SyncTest::Fn<SemWordFn>("sem_post");
    const auto sem_trywait = SyncTest::Fn<SemWordFn>("sem_trywait");
    for (const std::string_view name : {"sem_wait", "sem_trywait", "sem_post", "scePthreadSemPost"}) {
        // The names are string literals, so data() is terminated and can be used as a C string.
        const auto use = SyncTest::Fn<SemWordFn>(name.data());
        // Both spellings are tested because ends_with minds the case: sem_post and
        // scePthreadSemPost.
        const bool post = name.ends_with("Post") || name.ends_with("post");
        const bool wait = name == "sem_wait";
        // Names that begin with sce answer a status and the others -1 with errno 14. sem_trywait
        // is expected to give -1 with a good handle as well, because the semaphore has no unit at
        // that point.
        rows.push_back({name.data(), sizeof(void*), false, !name.starts_with("sce"),
                        [=, &psem](void* p) {
                            // On an empty semaphore sem_wait with a good handle would block for
                            // good, so a unit is put in first through the real handle.
                            if (wait) {
                                sem_post(&psem);
                            }
                            const s32 ret = use(static_cast<void**>(p));
                            // Brings the count back to 0. A post that worked goes 0, 1, 0; a
                            // refused wait goes 0, 1 from the post above, then 0. In both cases a
                            // unit is there to take, so this sem_trywait does not fail and leaves
                            // the errno that the main loop checks alone.
                            if ((post && ret == 0) || (wait && ret != 0)) {
                                sem_trywait(&psem);
                            }
                            return static_cast<s64>(ret);
                        },
                        Bytes(psem),
                        name == "sem_trywait" ? std::optional<s64>{-1} : std::nullopt});
    }
    rows.push_back({"sem_getvalue handle", sizeof(void*), false, true,
                    [](void* p) {
                        s32 value = -1;
                        return static_cast<s64>(SyncTest::Fn<s32 (*)(void**, s32*)>(
                            "sem_getvalue")(static_cast<void**>(p), &value));
                    },
                    Bytes(psem)});
    rows.push_back({"sem_getvalue value", sizeof(s32), true, true, [&psem](void* p) {
                        return static_cast<s64>(SyncTest::Fn<s32 (*)(void**, s32*)>(
                            "sem_getvalue")(&psem, static_cast<s32*>(p)));
                    }});
    // The semaphore is empty and the time is 0, so even with a good handle the answer is -1.
    rows.push_back({"sem_reltimedwait_np handle", sizeof(void*), false, true,
                    [](void* p) {
                        return static_cast<s64>(SyncTest::Fn<s32 (*)(void**, u32)>(
                            "sem_reltimedwait_np")(static_cast<void**>(p), 0));
                    },
                    Bytes(psem), -1});
    // A semaphore whose handle cannot be written is not kept; the good call's is destroyed.
    rows.push_back({"sem_init handle", sizeof(void*), true, true, [](void* p) {
                        auto* word = static_cast<void**>(p);
                        const s32 ret =
                            SyncTest::Fn<s32 (*)(void**, s32, u32)>("sem_init")(word, 0, 1);
                        // Destroys the semaphore through the same word it was created in, so
                        // repeated good calls do not pile up objects.
                        if (ret == 0) {
                            SyncTest::Fn<SemWordFn>("sem_destroy")(word);
                        }
                        return static_cast<s64>(ret);
                    }});
    // The time conversions' result words, and the clock resolution.
    using ToUtcFn = s32 (*)(s64, s64, s64*, Kernel::OrbisKernelTimezone*, s32*);
    using ToLocalFn = s32 (*)(s64, s64*, Kernel::OrbisTimesec*, u64*);
    const auto to_utc = SyncTest::Fn<ToUtcFn>("sceKernelConvertLocaltimeToUtc");
    const auto to_local = SyncTest::Fn<ToLocalFn>("sceKernelConvertUtcToLocaltime");
    // The conversion rows share one fixed time and differ in which result word is under test; the
    // other words are good locals.
    rows.push_back({"sceKernelConvertLocaltimeToUtc seconds", sizeof(s64), true, false,
                    [to_utc](void* p) {
                        Kernel::OrbisKernelTimezone zone{};
                        s32 dst = 0;
                        return static_cast<s64>(
                            to_utc(1'700'000'000, 0, static_cast<s64*>(p), &zone, &dst));
                    }});
    rows.push_back({"sceKernelConvertLocaltimeToUtc daylight seconds", sizeof(s32), true, false,
                    [to_utc](void* p) {
                        Kernel::OrbisKernelTimezone zone{};
                        s64 utc = 0;
                        return static_cast<s64>(
                            to_utc(1'700'000'000, 0, &utc, &zone, static_cast<s32*>(p)));
                    }});
    rows.push_back({"sceKernelConvertUtcToLocaltime local time", sizeof(s64), true, false,
                    [to_local](void* p) {
                        // The results that are not under test are null, and the good call must
                        // succeed all the same, so this entry has to treat a null result pointer
                        // as not wanted.
                        return static_cast<s64>(
                            to_local(1'700'000'000, static_cast<s64*>(p), nullptr, nullptr));
                    }});
    rows.push_back({"sceKernelConvertUtcToLocaltime record", sizeof(Kernel::OrbisTimesec), true,
                    false, [to_local](void* p) {
                        return static_cast<s64>(to_local(
                            1'700'000'000, nullptr, static_cast<Kernel::OrbisTimesec*>(p), nullptr));
                    }});
    rows.push_back({"sceKernelConvertUtcToLocaltime daylight seconds", sizeof(u64), true, false,
                    [to_local](void* p) {
                        return static_cast<s64>(
                            to_local(1'700'000'000, nullptr, nullptr, static_cast<u64*>(p)));
                    }});
    for (const s32 clock : {4, 16}) { // a host clock's resolution, and a fixed one
        rows.push_back({clock == 4 ? "clock_getres monotonic" : "clock_getres process",
                        sizeof(OrbisKernelTimespec), true, true, [clock](void* p) {
                            return static_cast<s64>(Kernel::posix_clock_getres(
                                clock, static_cast<OrbisKernelTimespec*>(p)));
                        }});
    }
    // Asynchronous I/O: the request list, the ids and states written back.
    Kernel::OrbisKernelAioRWRequest aio_request{0, 16, scratch.data(), nullptr, file, 0};
    using AioSubmitFn = s32 (*)(const Kernel::OrbisKernelAioRWRequest*, s32, s32, s32*);
    using AioOneFn = s32 (*)(s32, s32*);
    using AioManyFn = s32 (*)(const s32*, s32, s32*);
    for (const char* name : {"sceKernelAioSubmitReadCommands", "sceKernelAioSubmitWriteCommandsMultiple"}) {
        const auto submit = SyncTest::Fn<AioSubmitFn>(name);
        // Every submit entry gets two rows under the same name: this one reads the request list
        // through p, the next one writes the new id through it.
        rows.push_back({name, sizeof(aio_request), false, false,
                        [submit](void* p) {
                            s32 id = 0;
                            return static_cast<s64>(submit(
                                static_cast<const Kernel::OrbisKernelAioRWRequest*>(p), 1, 0, &id));
                        },
                        Bytes(aio_request)});
        // The request is captured by copy, so the row submits the values set above. The list is
        // good here and the id word is under test.
        rows.push_back({name, sizeof(s32), true, false, [submit, aio_request](void* p) {
                            return static_cast<s64>(submit(&aio_request, 1, 0, static_cast<s32*>(p)));
                        }});
    }
    for (const char* name : {"sceKernelAioPollRequest", "sceKernelAioCancelRequest",
                             "sceKernelAioDeleteRequest", "sceKernelAioWaitRequest"}) {
        const bool wait = std::string_view{name}.ends_with("WaitRequest");
        const auto one = SyncTest::Fn<AioOneFn>(name);
        // The same symbol is looked up with two signatures, since the wait entry takes a time
        // limit as a third argument. The flag wait decides which pointer is called; the other one
        // must not be, as its signature does not fit.
        const auto wait_one = SyncTest::Fn<s32 (*)(s32, s32*, const u32*)>(name);
        rows.push_back({name, sizeof(s32), true, false, [=](void* p) {
                            const u32 no_time = 0;
                            // The id goes by value, so the state word is the only pointer that can
                            // fail. The wait gets a limit of zero so that it cannot hang.
                            return static_cast<s64>(wait ? wait_one(1, static_cast<s32*>(p), &no_time)
                                                         : one(1, static_cast<s32*>(p)));
                        }});
    }
    const std::array<s32, 2> aio_ids{1, 2};
    for (const char* name : {"sceKernelAioPollRequests", "sceKernelAioCancelRequests",
                             "sceKernelAioDeleteRequests"}) {
        const auto many = SyncTest::Fn<AioManyFn>(name);
        // As with submit there are two rows per name: the list of ids as input first, then the
        // array of states as output. Both are two words long, so a cut can fall inside the array.
        rows.push_back({name, sizeof(aio_ids), false, false,
                        [many](void* p) {
                            std::array<s32, 2> states{};
                            return static_cast<s64>(
                                many(static_cast<const s32*>(p), 2, states.data()));
                        },
                        Bytes(aio_ids)});
        rows.push_back({name, 2 * sizeof(s32), true, false, [many, aio_ids](void* p) {
                            return static_cast<s64>(many(aio_ids.data(), 2, static_cast<s32*>(p)));
                        }});
    }
    rows.push_back({"sceKernelAioWaitRequests ids", sizeof(aio_ids), false, false,
                    [](void* p) {
                        std::array<s32, 2> states{};
                        const u32 no_time = 0;
                        return static_cast<s64>(
                            SyncTest::Fn<s32 (*)(const s32*, s32, s32*, s32, const u32*)>(
                                "sceKernelAioWaitRequests")(static_cast<const s32*>(p), 2,
                                                            states.data(), 1, &no_time));
                    },
                    Bytes(aio_ids)});
    // The system queries' result records.
    const auto out_row = [&rows](const char* name, u64 size, std::function<s64(void*)> call,
                                 bool posix = false, std::optional<s64> good = {}) {
        // Fixes what the plain output rows have in common: the pointer is written, the good buffer
        // starts as zeroes and error_number stays false. It captures the vector itself and not an
        // element, so growth of the table does no harm.
        rows.push_back({name, size, true, posix, std::move(call), {}, good});
    };
    out_row("sceKernelGetAllowedSdkVersionOnSystem", sizeof(u32), [](void* p) {
        return static_cast<s64>(SyncTest::Fn<s32 (*)(u32*)>(
            "sceKernelGetAllowedSdkVersionOnSystem")(static_cast<u32*>(p)));
    });
    out_row("sceKernelGetSystemSwVersion", 40, [](void* p) {
        return static_cast<s64>(
            SyncTest::Fn<s32 (*)(void*)>("sceKernelGetSystemSwVersion")(p));
    });
    out_row("get_authinfo", 136, [](void* p) {
        return static_cast<s64>(SyncTest::Fn<s32 (*)(s32, void*)>("get_authinfo")(0, p));
    }, true);
    out_row("sceKernelGetAppInfo", 72, [](void* p) {
        return static_cast<s64>(SyncTest::Fn<s32 (*)(s32, void*)>("sceKernelGetAppInfo")(
            Kernel::GameProcessId, p));
    });
    // The record to look up is good memory here and the result word is bad. The row after it turns
    // this round.
    out_row("sceKernelTitleWorkaroundIsEnabled result", sizeof(s32), [&scratch](void* p) {
        return static_cast<s64>(SyncTest::Fn<s32 (*)(const void*, u32, s32*)>(
            "sceKernelTitleWorkaroundIsEnabled")(scratch.data(), 3, static_cast<s32*>(p)));
    });
    rows.push_back({"sceKernelTitleWorkaroundIsEnabled record", 16, false, false, [](void* p) {
                        s32 on = 0;
                        return static_cast<s64>(SyncTest::Fn<s32 (*)(const void*, u32, s32*)>(
                            "sceKernelTitleWorkaroundIsEnabled")(p, 3, &on));
                    }});
    out_row("sceKernelGetCompiledSdkVersion", sizeof(s32), [](void* p) {
        return static_cast<s64>(SyncTest::Fn<s32 (*)(s32*)>("sceKernelGetCompiledSdkVersion")(
            static_cast<s32*>(p)));
    });
    // The handle array is good and has room for four, which leaves the count as the pointer under
    // test.
    out_row("sceKernelGetModuleList count", sizeof(u64), [](void* p) {
        s32 handles[4]{};
        return static_cast<s64>(SyncTest::Fn<s32 (*)(s32*, u64, u64*)>("sceKernelGetModuleList")(
            handles, 4, static_cast<u64*>(p)));
    });
    // The address 0 is expected to be refused with 0x80020016 even with a good record. A bad
    // record must give EFAULT instead, so the record has to be written before the address is
    // judged.
    out_row("sceKernelGetModuleInfoFromAddr cleared record", sizeof(Kernel::OrbisModuleInfoEx), [](void* p) {
        return static_cast<s64>(SyncTest::Fn<s32 (*)(u64, s32, void*)>(
            "sceKernelGetModuleInfoFromAddr")(0, 3, p));
    }, false, static_cast<s32>(0x80020016));
    // Records whose size word is read first: a good one of size 0 is refused as invalid.
    for (const char* name : {"sceKernelGetModuleInfoForUnwind", "sceKernelGetModuleInfo",
                             "sceKernelGetModuleInfoInternal"}) {
        const bool unwind = std::string_view{name}.ends_with("Unwind");
        // One symbol under two signatures: the unwind entry takes an address and flags before the
        // record, the other two a handle. The flag unwind selects the pointer that fits the name.
        const auto by_address = SyncTest::Fn<s32 (*)(u64, s32, void*)>(name);
        const auto by_handle = SyncTest::Fn<s32 (*)(s32, void*)>(name);
        // The size is that of the leading size word alone. The good buffer is all zeroes, so that
        // word reads as 0 and the call is refused, but with a different status from the one for a
        // bad pointer.
        rows.push_back({name, sizeof(u64), false, false,
                        [=](void* p) {
                            return static_cast<s64>(unwind ? by_address(0, 0, p) : by_handle(0, p));
                        },
                        {}, static_cast<s32>(0x80020016)});
    }
    // Signals: the actions, masks, sets and alternate stack.
    const Kernel::OrbisSigaction no_action{};
    rows.push_back({"sigaction new action", sizeof(no_action), false, true,
                    [](void* p) {
                        return static_cast<s64>(SyncTest::Fn<s32 (*)(s32, const void*, void*)>(
                            "sigaction")(30, p, nullptr));
                    },
                    Bytes(no_action)});
    out_row("sigaction old action", sizeof(no_action), [](void* p) {
        return static_cast<s64>(
            SyncTest::Fn<s32 (*)(s32, const void*, void*)>("sigaction")(30, nullptr, p));
    }, true);
    const Kernel::SigSet no_signals{};
    using MaskFn = s32 (*)(s32, const void*, void*);
    // The mask calls answer the number 14 itself, unlike sigaction above, which gives -1 and sets
    // errno; hence error_number here and posix there. The good set is empty, so the good call adds
    // no signal to the mask.
    rows.push_back({"sigprocmask set", sizeof(no_signals), false, false,
                    [](void* p) {
                        return static_cast<s64>(SyncTest::Fn<MaskFn>("sigprocmask")(1, p, nullptr));
                    },
                    Bytes(no_signals), {}, true});
    rows.push_back({"sigprocmask old set", sizeof(no_signals), true, false,
                    [](void* p) {
                        return static_cast<s64>(SyncTest::Fn<MaskFn>("sigprocmask")(1, nullptr, p));
                    },
                    {}, {}, true});
    // The lambda copies the name pointer, which refers to a literal, so it stays valid after the
    // loop variable is gone.
    for (const char* name : {"sigemptyset", "sigfillset", "sigpending"}) {
        out_row(name, sizeof(no_signals), [name](void* p) {
            return static_cast<s64>(SyncTest::Fn<s32 (*)(void*)>(name)(p));
        }, true);
    }
    // Marked as output although the set is read first: on a read-only page the read succeeds and
    // the write back is what must be refused.
    for (const char* name : {"sigaddset", "sigdelset"}) { // read, then written back
        out_row(name, sizeof(no_signals), [name](void* p) {
            return static_cast<s64>(SyncTest::Fn<s32 (*)(void*, s32)>(name)(p, 30));
        }, true);
    }
    // Only reads the set, so it is marked as input and is not tried with a read-only page, where
    // it would rightly succeed.
    rows.push_back({"sigismember", sizeof(no_signals), false, true, [](void* p) {
                        return static_cast<s64>(
                            SyncTest::Fn<s32 (*)(const void*, s32)>("sigismember")(p, 30));
                    }});
    // A stack marked as disabled, so that the good call does not leave the test thread with an
    // alternate stack inside a local buffer.
    const Kernel::OrbisStack disabled{0, 0, Kernel::OrbisSsDisable, 0};
    rows.push_back({"sigaltstack new stack", sizeof(disabled), false, true,
                    [](void* p) {
                        return static_cast<s64>(
                            SyncTest::Fn<s32 (*)(const void*, void*)>("sigaltstack")(p, nullptr));
                    },
                    Bytes(disabled)});
    out_row("sigaltstack old stack", sizeof(disabled), [](void* p) {
        return static_cast<s64>(
            SyncTest::Fn<s32 (*)(const void*, void*)>("sigaltstack")(nullptr, p));
    }, true);
    // select's sets (read for the first descriptors, written whole) and time limit.
    using SelectFn = s32 (*)(s32, void*, void*, void*, const void*);
    // One row per set, with the other two null. The 64 descriptors need 8 bytes of the set, but
    // the row covers 128, because the whole set is written back.
    for (int set = 0; set < 3; ++set) {
        out_row(set == 0 ? "select read set" : set == 1 ? "select write set" : "select error set",
                128, [set](void* p) {
                    return static_cast<s64>(SyncTest::Fn<SelectFn>("select")(
                        64, set == 0 ? p : nullptr, set == 1 ? p : nullptr,
                        set == 2 ? p : nullptr, nullptr));
                }, true);
    }
    const Kernel::OrbisKernelTimeval no_timeval{0, 0};
    // A zero limit, so with no descriptors to watch the good call returns at once.
    rows.push_back({"select time limit", sizeof(no_timeval), false, true,
                    [](void* p) {
                        return static_cast<s64>(
                            SyncTest::Fn<SelectFn>("select")(0, nullptr, nullptr, nullptr, p));
                    },
                    Bytes(no_timeval)});
    rows.push_back({"pthread_key_create key", sizeof(u32), true, false,
                    [](void* p) {
                        const s32 ret = SyncTest::Fn<s32 (*)(u32*, void*)>("pthread_key_create")(
                            static_cast<u32*>(p), nullptr);
                        // Keys are a limited resource of the process, so each good call gives its
                        // key back. The key can be read through p only after success.
                        if (ret == 0) {
                            Kernel::posix_pthread_key_delete(*static_cast<u32*>(p));
                        }
                        return static_cast<s64>(ret);
                    },
                    {}, {}, true});
    out_row("sceKernelUuidCreate", 16, [](void* p) {
        return static_cast<s64>(SyncTest::Fn<s32 (*)(void*)>("sceKernelUuidCreate")(p));
    });
    // Static, so the lambda below can use it without a capture.
    static const char loopback[] = "127.0.0.1";
    out_row("inet_pton address", 4, [](void* p) {
        return static_cast<s64>(
            SyncTest::Fn<s32 (*)(s32, const char*, void*)>("inet_pton", "libScePosix")(2, loopback, p));
    }, true);
    using NtopFn = const char* (*)(s32, const void*, char*, u32);
    rows.push_back({"inet_ntop address", 4, false, true,
                    [](void* p) {
                        char text[16]{};
                        // This function answers a pointer, null on failure. It is turned into 0 or
                        // -1 so that the row can be judged like the other POSIX rows, with errno
                        // 14 checked by the main loop.
                        return SyncTest::Fn<NtopFn>("inet_ntop", "libScePosix")(2, p, text, sizeof(text))
                                   ? s64{0}
                                   : s64{-1};
                    },
                    std::vector<u8>{127, 0, 0, 1}});
    out_row("inet_ntop text", 16, [](void* p) {
        static const u8 address[4] = {127, 0, 0, 1};
        return SyncTest::Fn<NtopFn>("inet_ntop", "libScePosix")(2, address, static_cast<char*>(p), 16)
                   ? s64{0}
                   : s64{-1};
    }, true);
    // The mutexes', conditions' and read-write locks' handle words (the errno number 14).
    const auto word_row = [&rows](const char* name, void** handle,
                                  std::function<s32(void**)> use, std::optional<s64> good = {}) {
        // Copies the handle's value when the row is added, so the object must be initialised by
        // then. The good call thus reaches the same object through another word than the test's
        // own variable.
        rows.push_back({name, sizeof(void*), false, false,
                        [use](void* p) { return static_cast<s64>(use(static_cast<void**>(p))); },
                        Bytes(*handle), good, true});
    };
    // Wraps a lock call so that a lock it took is released again through the same word. A refused
    // call took nothing, so nothing is released and its error is passed on.
    const auto locked_then = [](HandleFn take, HandleFn give) {
        return [take, give](void** h) {
            const s32 ret = take(h);
            if (ret == 0) {
                give(h);
            }
            return ret;
        };
    };
    word_row("pthread_mutex_lock", &mutex, locked_then(mutex_lock, mutex_unlock));
    word_row("pthread_mutex_trylock", &mutex,
             locked_then(SyncTest::Fn<HandleFn>("pthread_mutex_trylock"), mutex_unlock));
    word_row("pthread_mutex_unlock", &mutex, [&mutex, mutex_lock, mutex_unlock](void** h) {
        // Unlocking needs a held lock, so it is taken through the good word first. If the word
        // under test is refused the lock is still held and is released through the good word;
        // otherwise the next lock row would be stuck.
        mutex_lock(&mutex);
        const s32 ret = mutex_unlock(h);
        if (ret != 0) {
            mutex_unlock(&mutex);
        }
        return ret;
    });
    // The counterpart of the earlier pthread_mutex_timedlock row: now the deadline is good and the
    // handle word is under test.
    word_row("pthread_mutex_timedlock handle", &mutex, [mutex_unlock](void** h) {
        const OrbisKernelTimespec none{0, 0};
        const s32 ret = SyncTest::Fn<TimedFn>("pthread_mutex_timedlock")(h, &none);
        if (ret == 0) {
            mutex_unlock(h);
        }
        return ret;
    });
    word_row("pthread_cond_signal", &cond, SyncTest::Fn<HandleFn>("pthread_cond_signal"));
    word_row("pthread_cond_broadcast", &cond, SyncTest::Fn<HandleFn>("pthread_cond_broadcast"));
    word_row("pthread_cond_timedwait mutex", &mutex,
             [&mutex, &cond, mutex_lock, mutex_unlock](void** h) {
                 // Only the wait sees the word under test. Locking and unlocking go through the
                 // good word, so the mutex is free again whether the wait was refused or timed out
                 // with 60.
                 const OrbisKernelTimespec none{0, 0};
                 mutex_lock(&mutex);
                 const s32 ret =
                     SyncTest::Fn<s32 (*)(void**, void**, const OrbisKernelTimespec*)>(
                         "pthread_cond_timedwait")(&cond, h, &none);
                 mutex_unlock(&mutex);
                 return ret;
             },
             60);
    word_row("pthread_rwlock_rdlock", &rwlock,
             locked_then(SyncTest::Fn<HandleFn>("pthread_rwlock_rdlock"), rwlock_unlock));
    word_row("pthread_rwlock_wrlock", &rwlock,
             locked_then(SyncTest::Fn<HandleFn>("pthread_rwlock_wrlock"), rwlock_unlock));
    word_row("pthread_rwlock_tryrdlock", &rwlock,
             locked_then(SyncTest::Fn<HandleFn>("pthread_rwlock_tryrdlock"), rwlock_unlock));
    // Needs a held lock for the same reason as the mutex unlock row: it is read-locked through the
    // good word, and released there when the word under test was refused.
    word_row("pthread_rwlock_unlock", &rwlock, [&rwlock, rwlock_unlock](void** h) {
        SyncTest::Fn<HandleFn>("pthread_rwlock_rdlock")(&rwlock);
        const s32 ret = rwlock_unlock(h);
        if (ret != 0) {
            rwlock_unlock(&rwlock);
        }
        return ret;
    });
    // A new object whose handle word cannot be written is not kept; the good one is destroyed.
    for (const auto& [init, destroy] : {std::pair{"pthread_mutex_init", "pthread_mutex_destroy"},
                                        std::pair{"pthread_cond_init", "pthread_cond_destroy"},
                                        std::pair{"pthread_rwlock_init", "pthread_rwlock_destroy"},
                                        std::pair{"pthread_mutexattr_init", "pthread_mutexattr_destroy"},
                                        std::pair{"pthread_condattr_init", "pthread_condattr_destroy"},
                                        std::pair{"pthread_rwlockattr_init",
                                                  "pthread_rwlockattr_destroy"}}) {
        // Names that end in attr_init, such as pthread_mutexattr_init, take just the handle word;
        // pthread_mutex_init and its like take an attribute pointer too, given as null. The
        // function is looked up with both signatures and this flag picks the right one.
        const bool with_attr = !std::string_view{init}.ends_with("attr_init");
        const auto make = SyncTest::Fn<InitFn>(init);
        const auto make_plain = SyncTest::Fn<HandleFn>(init);
        const auto unmake = SyncTest::Fn<HandleFn>(destroy);
        rows.push_back({init, sizeof(void*), true, false,
                        [=](void* p) {
                            auto* word = static_cast<void**>(p);
                            const s32 ret = with_attr ? make(word, nullptr) : make_plain(word);
                            if (ret == 0) {
                                unmake(word);
                            }
                            return static_cast<s64>(ret);
                        },
                        {}, {}, true});
    }
    // The attribute objects' handle words and getters' results.
    void* mattr = nullptr;
    void* cattr = nullptr;
    void* rwattr = nullptr;
    // These three attribute objects serve the getter rows below, which capture the addresses of
    // the variables. They are destroyed after the table has run.
    ASSERT_EQ(SyncTest::Fn<HandleFn>("pthread_mutexattr_init")(&mattr), 0);
    ASSERT_EQ(SyncTest::Fn<HandleFn>("pthread_condattr_init")(&cattr), 0);
    ASSERT_EQ(SyncTest::Fn<HandleFn>("pthread_rwlockattr_init")(&rwattr), 0);
    using AttrOutFn = s32 (*)(void**, s32*);
    for (const auto& [name, handle] : {std::pair{"pthread_mutexattr_gettype", &mattr},
                                       std::pair{"pthread_mutexattr_getprotocol", &mattr},
                                       std::pair{"pthread_mutexattr_getpshared", &mattr},
                                       std::pair{"pthread_condattr_getclock", &cattr},
                                       std::pair{"pthread_condattr_getpshared", &cattr},
                                       std::pair{"pthread_rwlockattr_getpshared", &rwattr},
                                       std::pair{"pthread_rwlockattr_gettype_np", &rwattr}}) {
        const auto get = SyncTest::Fn<AttrOutFn>(name);
        // Two rows per getter. This one hands it a good handle and a bad result word, the next a
        // bad handle word and a good result.
        rows.push_back({name, sizeof(s32), true, false,
                        [get, handle](void* p) {
                            return static_cast<s64>(get(handle, static_cast<s32*>(p)));
                        },
                        {}, {}, true});
        rows.push_back({name, sizeof(void*), false, false, // the handle word
                        [get](void* p) {
                            s32 out = 0;
                            return static_cast<s64>(get(static_cast<void**>(p), &out));
                        },
                        Bytes(*handle), {}, true});
    }
    // The attribute's handle word is what may be bad, while the new mutex's own word is a good
    // local. A mutex that did get made is destroyed at once.
    word_row("pthread_mutex_init attribute", &mattr, [](void** a) {
        void* made = nullptr;
        const s32 ret = SyncTest::Fn<InitFn>("pthread_mutex_init")(&made, a);
        if (ret == 0) {
            SyncTest::Fn<HandleFn>("pthread_mutex_destroy")(&made);
        }
        return ret;
    });
    out_row("sceKernelCreateEqueue queue", sizeof(u64), [](void* p) {
        const s32 ret = Kernel::sceKernelCreateEqueue(static_cast<u64*>(p), "made");
        // The queue made by a good call is deleted again, and that must work, which shows that the
        // id written through p is a real one.
        if (ret == 0) {
            EXPECT_EQ(Kernel::sceKernelDeleteEqueue(*static_cast<u64*>(p)), 0);
        }
        return static_cast<s64>(ret);
    });
    // Every attribute getter's result word; the stack pair each half alone.
    using AttrGetFn = s32 (*)(void**, void*);
    // Each size is that of the getter's result. It has to be right, since a record cut short is
    // placed so that the end of the mapping falls inside it.
    const std::pair<const char*, u64> attr_getters[]{
        {"pthread_attr_getdetachstate", sizeof(s32)},  {"pthread_attr_getguardsize", sizeof(u64)},
        {"pthread_attr_getinheritsched", sizeof(s32)}, {"pthread_attr_getschedparam", sizeof(s32)},
        {"pthread_attr_getschedpolicy", sizeof(s32)},  {"pthread_attr_getscope", sizeof(s32)},
        {"pthread_attr_getstackaddr", sizeof(void*)},  {"pthread_attr_getstacksize", sizeof(u64)},
    };
    for (const auto& [name, size] : attr_getters) {
        const auto get = SyncTest::Fn<AttrGetFn>(name);
        rows.push_back({name,
                        size,
                        true,
                        false,
                        [&attr, get](void* p) { return static_cast<s64>(get(&attr, p)); },
                        {},
                        {},
                        true});
    }
    // Every entry that reads the attribute handle word, handed a bad word.
    using WordFn = s32 (*)(void**);
    // Each of these functions passes good values and leaves only the handle word to fail. The good
    // calls do change the shared attr, so later rows must not expect default attributes.
    const std::pair<const char*, std::function<s32(void**)>> attr_users[]{
        {"pthread_attr_setdetachstate",
         [](void** h) {
             return SyncTest::Fn<s32 (*)(void**, s32)>("pthread_attr_setdetachstate")(h, 0);
         }},
        {"pthread_attr_setguardsize",
         [](void** h) {
             return SyncTest::Fn<s32 (*)(void**, u64)>("pthread_attr_setguardsize")(h, 0);
         }},
        {"pthread_attr_setinheritsched",
         [](void** h) {
             return SyncTest::Fn<s32 (*)(void**, s32)>("pthread_attr_setinheritsched")(
                 h, Kernel::PthreadInheritSched);
         }},
        {"pthread_attr_setschedpolicy",
         [](void** h) {
             return SyncTest::Fn<s32 (*)(void**, s32)>("pthread_attr_setschedpolicy")(h, 1);
         }},
        {"pthread_attr_setstack",
         [&scratch](void** h) {
             // No thread is started with attr in this test, so scratch is not used as a stack and
             // may be smaller than the size given.
             return SyncTest::Fn<s32 (*)(void**, void*, u64)>("pthread_attr_setstack")(
                 h, scratch.data(), 0x4000);
         }},
        {"pthread_attr_setstackaddr",
         [&scratch](void** h) {
             return SyncTest::Fn<s32 (*)(void**, void*)>("pthread_attr_setstackaddr")(
                 h, scratch.data());
         }},
        {"pthread_attr_setstacksize",
         [](void** h) {
             return SyncTest::Fn<s32 (*)(void**, u64)>("pthread_attr_setstacksize")(h, 0x10000);
         }},
        {"pthread_attr_setcreatesuspend_np",
         [](void** h) { return SyncTest::Fn<WordFn>("pthread_attr_setcreatesuspend_np")(h); }},
        {"pthread_attr_getaffinity_np",
         [](void** h) {
             u64 mask = 0;
             return SyncTest::Fn<s32 (*)(void**, u64, u64*)>("pthread_attr_getaffinity_np")(
                 h, sizeof(mask), &mask);
         }},
        {"pthread_attr_setaffinity_np",
         [](void** h) {
             // A size of 0 with a null mask must be accepted when the handle is good, so an answer
             // of 14 can only be about the handle word.
             return SyncTest::Fn<s32 (*)(void**, u64, const void*)>("pthread_attr_setaffinity_np")(
                 h, 0, nullptr);
         }},
    };
    for (const auto& [name, use] : attr_users) {
        rows.push_back({name,
                        sizeof(void*),
                        false,
                        false,
                        [use](void* p) { return static_cast<s64>(use(static_cast<void**>(p))); },
                        Bytes(attr),
                        {},
                        true});
    }
    // A new attribute record whose handle cannot be written is not kept.
    rows.push_back({"pthread_attr_init handle",
                    sizeof(void*),
                    true,
                    false,
                    [](void* p) {
                        // The word is read again only if the init succeeded. The new record is
                        // then destroyed, so nothing is left over from the good calls.
                        auto* word = static_cast<void**>(p);
                        const s32 ret = SyncTest::Fn<WordFn>("pthread_attr_init")(word);
                        if (ret == 0) {
                            SyncTest::Fn<WordFn>("pthread_attr_destroy")(word);
                        }
                        return static_cast<s64>(ret);
                    },
                    {},
                    {},
                    true});
    using GetStackFn = s32 (*)(void**, void**, u64*);
    const auto get_stack = SyncTest::Fn<GetStackFn>("pthread_attr_getstack");
    rows.push_back({"pthread_attr_getstack address",
                    sizeof(void*),
                    true,
                    false,
                    [&attr, get_stack](void* p) {
                        // One half of the pair goes to a good local and the other through p. The
                        // next row does it the other way round, so both writes are checked.
                        u64 size = 0;
                        return static_cast<s64>(get_stack(&attr, static_cast<void**>(p), &size));
                    },
                    {},
                    {},
                    true});
    rows.push_back({"pthread_attr_getstack size",
                    sizeof(u64),
                    true,
                    false,
                    [&attr, get_stack](void* p) {
                        void* addr = nullptr;
                        return static_cast<s64>(get_stack(&attr, &addr, static_cast<u64*>(p)));
                    },
                    {},
                    {},
                    true});

    // For every row the helper goes through the kinds of bad pointer, the read-only page only
    // where the row is an output. The bad and the good call alternate, so each refusal is followed
    // directly by a proof that the object still works.
    for (const Row& row : rows) {
        ::Test::ForEachBadPointer(row.name, row.output, [&](BadPointer kind) {
            // Cleared so that a 14 left by an earlier call cannot pass for one set by this row.
            Errno() = 0;
            const s64 result = row.call(pages.Get(kind, row.size));
            // The order of the branches matters: rows that answer the number itself have posix
            // false as well, and would otherwise be compared with the status.
            if (row.error_number) {
                EXPECT_EQ(result, PosixEfault);
            } else if (row.posix) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(Errno(), PosixEfault);
            } else {
                EXPECT_EQ(result, Efault);
            }
            // The same call with a good pointer: nothing was left locked or broken.
            alignas(16) std::array<u8, 1024> good{};
            // The buffer is new and zeroed for each kind, so what an earlier call wrote does not
            // leak into this one. It is aligned to 16 because the rows cast it to typed records.
            std::copy(row.good_input.begin(), row.good_input.end(), good.begin());
            // An expected answer may itself be negative, as for a timeout, so it must be tried
            // before the general test for 0 or above.
            if (row.good_result) {
                EXPECT_EQ(row.call(good.data()), *row.good_result);
            } else {
                EXPECT_GE(row.call(good.data()), 0) << "errno " << Errno();
            }
        });
    }
    // An id the game never learnt was given back: only the good calls' semaphores are left.
    EXPECT_EQ(made_semas.size(), 3u);
    for (const s32 id : made_semas) {
        EXPECT_EQ(SyncTest::Fn<DeleteSemaFn>("sceKernelDeleteSema")(id), 0);
    }
    // These answers are part of the test. Destroying a mutex or lock that is still held is refused
    // by pthread rules, so a 0 here shows that the refused calls left nothing locked.
    EXPECT_EQ(SyncTest::Fn<DeleteSemaFn>("sceKernelDeleteSema")(sema), 0);
    EXPECT_EQ(SyncTest::Fn<DeleteFlagFn>("sceKernelDeleteEventFlag")(flag), 0);
    EXPECT_EQ(SyncTest::Fn<HandleFn>("pthread_mutex_destroy")(&mutex), 0);
    EXPECT_EQ(SyncTest::Fn<HandleFn>("pthread_cond_destroy")(&cond), 0);
    EXPECT_EQ(SyncTest::Fn<HandleFn>("pthread_rwlock_destroy")(&rwlock), 0);
    EXPECT_EQ(SyncTest::Fn<HandleFn>("sem_destroy")(&psem), 0);
    EXPECT_EQ(SyncTest::Fn<HandleFn>("pthread_attr_destroy")(&attr), 0);
    EXPECT_EQ(SyncTest::Fn<HandleFn>("pthread_mutexattr_destroy")(&mattr), 0);
    EXPECT_EQ(SyncTest::Fn<HandleFn>("pthread_condattr_destroy")(&cattr), 0);
    EXPECT_EQ(SyncTest::Fn<HandleFn>("pthread_rwlockattr_destroy")(&rwattr), 0);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(eq), 0);
    Close(kq);
    Close(dir);
    Close(file);
}

// The page which LiftsWatch may open; null makes it decline every fault. It is global because the
// handler is a plain function that gets no test state, and atomic because it is read while a fault
// is being handled.
std::atomic<u8*> g_watched_page{nullptr};
std::atomic<int> g_watch_faults{0};
// Stands in for the renderer's page watch (which runs before the copies' fix-up): gives its one
// page back for writing on the first fault there.
bool LiftsWatch(void*, void* address) {
    // The page is a half-open range: its first byte belongs to it, the byte one page later does
    // not. Any other address is declined with false, so that the handlers after this one get their
    // turn.
    u8* page = g_watched_page.load();
    auto* at = static_cast<u8*>(address);
    if (page == nullptr || at < page || at >= page + ::Test::BadPages::Page) {
        return false;
    }
    // Counted before the page is opened. Once it is writable the store is tried again and
    // succeeds, so one watched page gives exactly one fault per read.
    g_watch_faults.fetch_add(1);
    mprotect(page, ::Test::BadPages::Page, PROT_READ | PROT_WRITE);
    return true;
}

// A positional read of a host file stores into the game's buffer from the host kernel; a page
// it cannot store into is read again through the checked copy. A watched page is written
// through its handler, also when the rest spans more than one staging piece; a bad one fails
// the read with EFAULT rather than faulting in host code; the position never moves.
TEST_F(GuestPointers, PositionalReadsThroughWatchedAndBadPages) {
    // Static, so that repeating the test in one process does not register the handler twice. The
    // handler stays registered afterwards and is harmless then, because the page pointer is null
    // outside the read.
    static const bool registered =
        Core::SignalDispatch::Instance().RegisterAccessViolationHandler(&LiftsWatch, 62);
    ASSERT_TRUE(registered);
    constexpr u64 Page = ::Test::BadPages::Page;
    constexpr u64 Big = (8ULL << 20) + 3 * Page; // the rest after page 1 spans two pieces
    // Off a page boundary by 3 bytes, so the pages of the file and those of the buffer do not line
    // up.
    constexpr u64 Offset = Page + 3;
    // The longest read ends at Offset + Big, which is Big + Page + 3. The two extra pages cover
    // that, so a good read is always filled completely.
    std::string bytes(Big + 2 * Page, '\0');
    for (u64 i = 0; i < bytes.size(); ++i) {
        // The first term repeats every 256 bytes, and the second shifts it by one for each
        // 4096-byte block: byte 0 is 0 and byte 4096 is 1. Data stored a block too early or too
        // late therefore shows up in the comparison.
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    }
    WriteData("big.bin", bytes);
    const s32 fd = Open("/data/big.bin");
    // Puts the position at a value that no positional read would leave behind by chance; it is
    // checked after each case.
    ASSERT_EQ(Kernel::lseek(fd, 5, 0), 5);

    constexpr u64 None = ~0ULL;
    struct Case {
        const char* name;
        u64 size;
        u64 bad_page; ///< the page of the buffer that loses access, or None
        int prot;     ///< what that page keeps
        bool watched;
        bool fails;
    };
    // The watched last page and the read-only last page have the same protection. They differ in
    // whether the handler is armed for the page, and that alone decides between a complete read
    // and EFAULT.
    const Case cases[] = {
        {"every page writable", Big, None, 0, false, false},
        {"watched page near the start", Big, 1, PROT_READ, true, false},
        {"watched last page", Big, Big / Page - 1, PROT_READ, true, false},
        {"watched first page", 3 * Page, 0, PROT_READ, true, false},
        {"unmapped page in the middle", 3 * Page, 1, PROT_NONE, false, true},
        {"read-only last page", Big, Big / Page - 1, PROT_READ, false, true},
        {"unmapped first page", 2 * Page, 0, PROT_NONE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mapping for each case, so that no page keeps the protection or the data of the
        // case before.
        void* mapping =
            mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        auto* buffer = static_cast<u8*>(mapping);
        u8* bad = c.bad_page != None ? buffer + c.bad_page * Page : nullptr;
        if (bad != nullptr) {
            ASSERT_EQ(mprotect(bad, Page, c.prot), 0);
        }
        g_watch_faults.store(0);
        // Armed just for the read and disarmed right after it, so that a fault anywhere else in
        // the test is not taken for the watched one.
        g_watched_page.store(c.watched ? bad : nullptr);
        const s64 result = Kernel::sceKernelPread(fd, buffer, c.size, Offset);
        g_watched_page.store(nullptr);
        if (c.fails) {
            EXPECT_EQ(result, Efault);
        } else {
            // Stops here on a short read, since comparing the whole buffer makes sense only when
            // all of it was filled.
            ASSERT_EQ(result, static_cast<s64>(c.size));
            EXPECT_EQ(std::memcmp(buffer, bytes.data() + Offset, c.size), 0);
            EXPECT_EQ(g_watch_faults.load(), c.watched ? 1 : 0);
        }
        // Moves by 0 from the current position, which just reports it; it must still be 5 after
        // failed reads as well.
        EXPECT_EQ(Kernel::lseek(fd, 0, 1), 5) << "the position stays";
        munmap(mapping, c.size);
    }
    // The descriptor still reads where it stood.
    EXPECT_EQ(Read(fd, 4), bytes.substr(5, 4));
    Close(fd);
}

// Three pages: two good ones, then one the copy cannot use (no access for reads, read-only for
// writes). Copies that run into it from the good pages, through each part of the copy routine.
TEST(GuardedCopy, StopsAtTheFirstBadByteOfALongerCopy) {
    // These tests do not use the fixture, so they install the dispatcher themselves before asking
    // whether the guarded copy is ready.
    Core::SignalDispatch::Instance();
    ASSERT_TRUE(Common::Host::GuardedCopyReady());
    constexpr u64 Page = ::Test::BadPages::Page;
    struct Case {
        const char* name;
        u64 start; ///< offset of the guest side in the mapping
        u64 size;
    };
    // The bad page begins at 2 * Page, so the bytes that can be copied are 2 * Page - start: 37 of
    // 100, 11 of 16 and 3 of 5. 37 is four words and 5 bytes, so the fifth word straddles the
    // edge; 11 is one word and 3 bytes, so the second does. The first case asks for more than the
    // mapping holds and must stop at the edge.
    const Case cases[]{
        {"string copy over two pages", 40, 3 * Page},
        {"word loop, a word across the edge", 2 * Page - 37, 100},
        {"a 16-byte record, its second word bad", 2 * Page - 11, 16},
        {"byte loop", 2 * Page - 3, 5},
    };
    for (const bool write : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string{c.name} + (write ? ", write" : ", read"));
            void* mapping = mmap(nullptr, 3 * Page, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(mapping, MAP_FAILED);
            auto* guest = static_cast<u8*>(mapping);
            for (u64 i = 0; i < 3 * Page; ++i) {
                // The guest and host patterns differ in step and start, so bytes that were not
                // copied do not look as if they had been.
                guest[i] = static_cast<u8>(i * 7 + 1);
            }
            // For a write the page stays readable, so it is the store and not a load that is
            // refused.
            ASSERT_EQ(mprotect(guest + 2 * Page, Page, write ? PROT_READ : PROT_NONE), 0);
            std::vector<u8> host(c.size);
            for (u64 i = 0; i < c.size; ++i) {
                host[i] = static_cast<u8>(i * 13 + 5);
            }
            // The read direction overwrites host, so the write direction takes its data from this
            // separate copy, which also serves as the expected result.
            const std::vector<u8> source = host;
            u8* at = guest + c.start;
            const u64 good = 2 * Page - c.start;

            // Answers the number of bytes copied, which must be exact to the byte even when the
            // edge cuts through a word.
            const u64 copied = write ? Common::Host::CopyGuarded(at, source.data(), c.size)
                                     : Common::Host::CopyGuarded(host.data(), at, c.size);
            EXPECT_EQ(copied, good);
            for (u64 i = 0; i < good; ++i) {
                const u8 expected = write ? source[i] : static_cast<u8>((c.start + i) * 7 + 1);
                ASSERT_EQ(write ? at[i] : host[i], expected) << "byte " << i;
            }
            // This pair answers yes or no: a copy that could be done only in part counts as
            // failed.
            EXPECT_FALSE(write ? Core::CopyToGuest(at, source.data(), c.size)
                               : Core::CopyFromGuest(host.data(), at, c.size));
            // The same copy short of the bad page succeeds.
            EXPECT_TRUE(write ? Core::CopyToGuest(at, source.data(), good)
                              : Core::CopyFromGuest(host.data(), at, good));
            munmap(mapping, 3 * Page);
        }
    }
}

// The one-load read of an eight-byte guest word: a word on a good page, one that ends at the
// last good byte, one that runs into the bad page, one on it and a null pointer. A refused word
// leaves the output as it was.
TEST(GuardedCopy, WordReadsStopAtTheBadPage) {
    Core::SignalDispatch::Instance();
    ASSERT_TRUE(Common::Host::GuardedCopyReady());
    ::Test::BadPages pages;
    // Steps back one page from the unmapped page. This relies on the helper keeping a readable and
    // writable page directly in front of it.
    auto* good = static_cast<u8*>(pages.Get(BadPointer::Unmapped, 8)) - ::Test::BadPages::Page;
    for (u64 i = 0; i < ::Test::BadPages::Page; ++i) {
        good[i] = static_cast<u8>(i);
    }
    // The distances are measured from the edge. Eight bytes before it the word just fits; three
    // bytes before it 3 bytes are good and 5 are not, so the whole word must be refused.
    const struct {
        const char* name;
        const void* at;
        bool readable;
    } cases[] = {
        {"aligned", good + 64, true},
        {"ending at the edge", good + ::Test::BadPages::Page - 8, true},
        {"running into the bad page", good + ::Test::BadPages::Page - 3, false},
        {"on the bad page", good + ::Test::BadPages::Page, false},
        {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker value, so that a refused read which still wrote something, even a zero, is
        // noticed.
        u64 word = 0x5A5A;
        ASSERT_EQ(Core::ReadGuestWord(c.at, word), c.readable);
        if (c.readable) {
            u64 expected = 0;
            std::memcpy(&expected, c.at, sizeof(expected));
            EXPECT_EQ(word, expected);
        } else {
            EXPECT_EQ(word, 0x5A5Au);
        }
    }
}

// Guest strings read through the plain copy: a name that ends at the last readable byte, one
// that runs into the bad page after several steps, and one whose terminator lies before it in
// the step that reaches it.
TEST(GuardedCopy, GuestStringsStopAtTheBadPage) {
    Core::SignalDispatch::Instance();
    ASSERT_TRUE(Common::Host::GuardedCopyReady());
    constexpr u64 Page = ::Test::BadPages::Page;
    void* mapping =
        mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* guest = static_cast<char*>(mapping);
    // The good page is filled without a terminator, so each case below places its own.
    std::memset(guest, 'a', Page);
    ASSERT_EQ(mprotect(guest + Page, Page, PROT_NONE), 0);
    // The limit of 4096 is well above the longest string here, so a read ends at a terminator or
    // at the bad page and not at the limit.
    const auto read = [&](u64 start) { return Core::CopyGuestString(guest + start, 4096); };

    guest[Page - 1] = '\0';
    // Seven bytes are left before the edge, six letters and the terminator. Reading ahead may
    // touch the bad page, but the string is complete without it.
    auto ends_at_edge = read(Page - 7);
    EXPECT_EQ(ends_at_edge.status, Core::GuestStringStatus::Ok);
    EXPECT_EQ(ends_at_edge.text, "aaaaaa");
    // The terminator is taken away again, so that the next read really runs into the bad page.
    guest[Page - 1] = 'a';
    const auto runs_on = read(Page - 1000);
    EXPECT_EQ(runs_on.status, Core::GuestStringStatus::Fault);
    // The text read before the fault is kept: all 1000 bytes up to the edge.
    EXPECT_EQ(runs_on.text, std::string(1000, 'a'));
    // From Page - 700 to this terminator are 695 letters. Four more bytes follow it before the
    // edge, so a fault met in the same step lies behind the end of the string and must not count.
    guest[Page - 5] = '\0';
    const auto ends_before = read(Page - 700);
    EXPECT_EQ(ends_before.status, Core::GuestStringStatus::Ok);
    EXPECT_EQ(ends_before.text, std::string(695, 'a'));
    munmap(mapping, 2 * Page);
}

// Separate from the state of the page watch above, because this handler sits on the other side of
// the copy's own handler and the two must not answer for each other.
std::atomic<u8*> g_later_page{nullptr};
std::atomic<int> g_later_calls{0};
// A handler after the copies' fix-up: opens its one page for writing.
bool OpensLaterPage(void*, void* address) {
    u8* page = g_later_page.load();
    auto* at = static_cast<u8*>(address);
    if (page == nullptr || at < page || at >= page + ::Test::BadPages::Page) {
        return false;
    }
    // The count tells the test which faults came this far; opening the page then lets the faulting
    // store be repeated with success.
    g_later_calls.fetch_add(1);
    mprotect(page, ::Test::BadPages::Page, PROT_READ | PROT_WRITE);
    return true;
}

// The fix-up takes only faults inside the copy routine: a fault in other code goes on to the
// handlers after it, and a fault in the copy never reaches them.
TEST(GuardedCopy, FaultsOutsideTheCopyReachTheLaterHandlers) {
    // One above the copy's own priority. Lower numbers run first, so this handler sees only what
    // the copy's handler declined. Static for the same reason as the other registration: once per
    // process.
    static const bool registered = Core::SignalDispatch::Instance().RegisterAccessViolationHandler(
        &OpensLaterPage, Core::SignalDispatch::GuardedCopyPriority + 1);
    ASSERT_TRUE(registered);
    constexpr u64 Page = ::Test::BadPages::Page;
    void* mapping = mmap(nullptr, Page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* page = static_cast<u8*>(mapping);
    g_later_page.store(page);

    const u32 value = 0x1234'5678;
    // The refusal and the count of 0 belong together. Had the fault reached the later handler, the
    // page would have been opened and the write would have succeeded.
    EXPECT_FALSE(Core::WriteGuestRecord(reinterpret_cast<u32*>(page + 8), value));
    EXPECT_EQ(g_later_calls.load(), 0);

    *reinterpret_cast<volatile u32*>(page + 8) = value;
    // The plain store above faults outside the copy routine, so it goes on to the later handler,
    // which opens the page, and the store is then repeated. It is volatile so that the compiler
    // keeps it as a real access.
    EXPECT_EQ(g_later_calls.load(), 1);
    // The page is writable now. Offset 16 is used so that the value stored at offset 8 is still
    // there for the read below.
    EXPECT_TRUE(Core::WriteGuestRecord(reinterpret_cast<u32*>(page + 16), value));
    u32 back = 0;
    EXPECT_TRUE(Core::ReadGuestRecord(reinterpret_cast<const u32*>(page + 8), back));
    EXPECT_EQ(back, value);

    // Disarmed before the page is unmapped, so the handler cannot act on an address that may later
    // belong to something else.
    g_later_page.store(nullptr);
    munmap(mapping, Page);
}

// Destroying through a handle word the game cannot clear: 14 (or -1 and errno 14), and the
// record stays usable; through a word it cannot read: the same.
TEST_F(GuestPointers, DestroyKeepsARecordItsWordCannotLose) {
    using WordFn = s32 (*)(void**);
    // One pair of init and destroy calls, with a check that uses the object. Only the semaphore
    // answers -1 with errno; the others answer 14 themselves.
    struct Case {
        const char* init;
        const char* destroy;
        s32 efault; ///< what destroy answers for a bad word
        std::function<bool(void**)> works;
    };
    const Case cases[]{
        {"pthread_attr_init", "pthread_attr_destroy", PosixEfault,
         [](void** handle) {
             // Starts at -1, so the 0 that is checked must have been written by the getter.
             s32 detached = -1;
             return SyncTest::Fn<s32 (*)(void**, s32*)>("pthread_attr_getdetachstate")(
                        handle, &detached) == 0 &&
                    detached == 0;
         }},
        {"sem_init", "sem_destroy", -1,
         [](void** handle) {
             // A post followed by a trywait leaves the count where it was, at 0.
             return SyncTest::Fn<WordFn>("sem_post")(handle) == 0 &&
                    SyncTest::Fn<WordFn>("sem_trywait")(handle) == 0;
         }},
        {"pthread_mutex_init", "pthread_mutex_destroy", PosixEfault,
         [](void** handle) {
             return SyncTest::Fn<WordFn>("pthread_mutex_lock")(handle) == 0 &&
                    SyncTest::Fn<WordFn>("pthread_mutex_unlock")(handle) == 0;
         }},
        {"pthread_cond_init", "pthread_cond_destroy", PosixEfault,
         [](void** handle) { return SyncTest::Fn<WordFn>("pthread_cond_signal")(handle) == 0; }},
        {"pthread_rwlock_init", "pthread_rwlock_destroy", PosixEfault,
         [](void** handle) {
             return SyncTest::Fn<WordFn>("pthread_rwlock_rdlock")(handle) == 0 &&
                    SyncTest::Fn<WordFn>("pthread_rwlock_unlock")(handle) == 0;
         }},
        {"pthread_mutexattr_init", "pthread_mutexattr_destroy", PosixEfault,
         [](void** handle) {
             s32 type = 0;
             return SyncTest::Fn<s32 (*)(void**, s32*)>("pthread_mutexattr_gettype")(handle,
                                                                                     &type) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destroy);
        // Three signatures lie behind one name field: sem_init takes a sharing flag and a count,
        // the attribute inits take the word alone, and the rest take an attribute pointer, given
        // as null.
        const auto init = [&](void** word) {
            const std::string_view name{c.init};
            if (name == "sem_init") {
                return SyncTest::Fn<s32 (*)(void**, s32, u32)>(c.init)(word, 0, 0);
            }
            return name.ends_with("attr_init")
                       ? SyncTest::Fn<WordFn>(c.init)(word)
                       : SyncTest::Fn<s32 (*)(void**, const void*)>(c.init)(word, nullptr);
        };
        const auto destroy = SyncTest::Fn<WordFn>(c.destroy);
        // The handle word gets a page of its own, because protection works on whole pages and
        // making it read-only must not hit anything else.
        void* page = mmap(nullptr, ::Test::BadPages::Page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        auto* word = static_cast<void**>(page);
        // The word has to be filled while the page is still writable; only then is it made
        // read-only.
        ASSERT_EQ(init(word), 0);
        ASSERT_EQ(mprotect(page, ::Test::BadPages::Page, PROT_READ), 0);
        Errno() = 0;
        // The word can be read, so the record is found, but it cannot be cleared. The call must
        // give up before it has destroyed anything.
        EXPECT_EQ(destroy(word), c.efault);
        if (c.efault == -1) {
            EXPECT_EQ(Errno(), PosixEfault);
        }
        // A writable copy of the handle is the way to reach the record after the refusal, both to
        // try it out and to destroy it in the end.
        void* handle = *word;
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(c.works(&handle));
        EXPECT_EQ(destroy(&handle), 0);
        // Destroying through the copy changed the copy, while the word on the read-only page still
        // holds the old handle, so the two must differ.
        EXPECT_NE(handle, *word) << "the word was not changed";
        // No handle can be fetched from an unmapped word, and the answer is the same as for a word
        // that cannot be cleared.
        EXPECT_EQ(destroy(static_cast<void**>(pages.Get(BadPointer::Unmapped, sizeof(void*)))),
                  c.efault);
        munmap(page, ::Test::BadPages::Page);
    }
}

// The event accessors answer 0 for a record they cannot read (their line says so), and the
// field for a good one.
TEST_F(GuestPointers, EventAccessorsReadOnlyWhatTheyCan) {
    // The id, data and user data have different values, so an accessor that returns a neighbouring
    // field is noticed.
    const KEvent event{7, static_cast<s16>(Kernel::EventFilter::User), 0, 0, 0x55, 0x66};
    struct Case {
        const char* name;
        std::function<s64(const KEvent*)> get;
        s64 field;
    };
    const Case cases[]{
        {"sceKernelGetEventId", [](const KEvent* e) { return s64(Kernel::sceKernelGetEventId(e)); }, 7},
        {"sceKernelGetEventFilter",
         [](const KEvent* e) { return s64(Kernel::sceKernelGetEventFilter(e)); },
         static_cast<s16>(Kernel::EventFilter::User)},
        {"sceKernelGetEventData", [](const KEvent* e) { return Kernel::sceKernelGetEventData(e); },
         0x55},
        {"sceKernelGetEventUserData",
         [](const KEvent* e) { return s64(Kernel::sceKernelGetEventUserData(e)); }, 0x66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(&event), c.field);
        // The accessors only read, so a read-only page would be a good one for them and is left
        // out.
        for (const auto kind : {BadPointer::Unmapped, BadPointer::CutShort}) {
            EXPECT_EQ(c.get(static_cast<const KEvent*>(pages.Get(kind, sizeof(KEvent)))), 0);
        }
    }
}

// A timed wait that runs out writes 0 back as the time left (never a value wrapped below 0, as
// the time spent is a little longer than asked); written to a read-only page it is EFAULT, and
// the next wait works.
TEST_F(GuestPointers, TimedOutWaitWritesZeroLeft) {
    s32 sema = -1;
    ASSERT_EQ(SyncTest::Fn<CreateSemaFn>("sceKernelCreateSema")(&sema, "left", 0, 0, 1, nullptr),
              0);
    void* flag = nullptr;
    ASSERT_EQ(SyncTest::Fn<CreateFlagFn>("sceKernelCreateEventFlag")(&flag, "left", 0, 0, nullptr),
              0);
    const auto wait_sema = SyncTest::Fn<WaitSemaFn>("sceKernelWaitSema");
    const auto wait_flag = SyncTest::Fn<WaitFlagFn>("sceKernelWaitEventFlag");
    // Neither wait can be met: the semaphore has count 0 and the flag no bit set. Both therefore
    // run for their full time.
    const std::array<std::pair<const char*, std::function<s32(u32*)>>, 2> waits{{
        {"sceKernelWaitSema", [&](u32* left) { return wait_sema(sema, 1, left); }},
        {"sceKernelWaitEventFlag",
         [&](u32* left) { return wait_flag(flag, 1, WaitOr, nullptr, left); }},
    }};
    for (const auto& [name, wait] : waits) {
        SCOPED_TRACE(name);
        u32 left = 1500;
        // The time word is both input and output: the wait reads 1500 from it and must replace
        // that with what is left. The time really spent may be a little more than 1500, and a
        // plain unsigned subtraction would then wrap to a huge value in place of 0.
        EXPECT_EQ(wait(&left), Timedout);
        EXPECT_EQ(left, 0u);

        void* page = mmap(nullptr, ::Test::BadPages::Page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        *static_cast<u32*>(page) = 1500;
        // The time was stored while the page was writable. From here on it can be read, so the
        // wait starts normally and meets the protection only when it writes the rest back.
        ASSERT_EQ(mprotect(page, ::Test::BadPages::Page, PROT_READ), 0);
        // The failed write back takes precedence over the timeout, so the answer is EFAULT and the
        // word keeps its 1500.
        EXPECT_EQ(wait(static_cast<u32*>(page)), Efault);
        EXPECT_EQ(*static_cast<u32*>(page), 1500u);
        munmap(page, ::Test::BadPages::Page);

        // A second ordinary wait on the same object shows that the failed write back left it
        // unlocked and in order.
        left = 1000;
        EXPECT_EQ(wait(&left), Timedout);
        EXPECT_EQ(left, 0u);
    }
    EXPECT_EQ(SyncTest::Fn<DeleteSemaFn>("sceKernelDeleteSema")(sema), 0);
    EXPECT_EQ(SyncTest::Fn<DeleteFlagFn>("sceKernelDeleteEventFlag")(flag), 0);
}

} // namespace
