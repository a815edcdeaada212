// Read-write locks through their registered functions, on host threads with records.
#include "common/elf_info.h"
#include "core/libraries/kernel/threads/rwlock.h"
#include "core/libraries/kernel/time.h"
#include "sync_fixture.h"
#include <ctime>

namespace Kernel = Libraries::Kernel;
using SyncTest::Fn;
using SyncTest::RealtimeIn;
using SyncTest::RecordThread;
using Ts = Kernel::OrbisKernelTimespec;

namespace {

using Op = s32 (*)(u64*);

// Each test starts with a fresh lock in rw. The function pointers are filled by member
// initialisers, so the lookups are done before SetUp makes its first call through init.
class Rwlocks : public SyncTest::SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        ASSERT_EQ(init(&rw, nullptr), 0);
    }
    void TearDown() override {
        // A destroyed handle answers 22, so a test that destroyed rw itself would fail here.
        EXPECT_EQ(destroy(&rw), 0);
        SyncFixture::TearDown();
    }

    s32 (*init)(u64*, u64*) = Fn<s32 (*)(u64*, u64*)>("pthread_rwlock_init");
    Op destroy = Fn<Op>("pthread_rwlock_destroy");
    Op rdlock = Fn<Op>("pthread_rwlock_rdlock");
    Op wrlock = Fn<Op>("pthread_rwlock_wrlock");
    Op tryrdlock = Fn<Op>("pthread_rwlock_tryrdlock");
    Op trywrlock = Fn<Op>("pthread_rwlock_trywrlock");
    Op unlock = Fn<Op>("pthread_rwlock_unlock");
    s32 (*timedwrlock)(u64*,
                       const Ts*) = Fn<s32 (*)(u64*, const Ts*)>("pthread_rwlock_timedwrlock");
    s32 (*sce_timedrdlock)(u64*, u32) = Fn<s32 (*)(u64*, u32)>("scePthreadRwlockTimedrdlock");
    u64 rw = 0;
};

} // namespace

// The stage counter steers both readers: each adds 1 once it holds the lock, 10 lets r1 go and 20
// lets r2 go.
TEST_F(Rwlocks, ReadersShareAndWritersWaitForTheLastReader) {
    std::atomic<int> stage{0};
    RecordThread r1([&] {
        ASSERT_EQ(rdlock(&rw), 0);
        stage++;
        SyncTest::WaitFor([&] { return stage.load() >= 10; });
        EXPECT_EQ(unlock(&rw), 0);
    });
    RecordThread r2([&] {
        ASSERT_EQ(tryrdlock(&rw), 0);
        stage++;
        SyncTest::WaitFor([&] { return stage.load() >= 20; });
        EXPECT_EQ(unlock(&rw), 0);
    });
    // Both increments must be in before stage is overwritten with 10, or a late one would land on
    // top of the new value.
    ASSERT_TRUE(SyncTest::WaitFor([&] { return stage.load() == 2; }));
    EXPECT_EQ(trywrlock(&rw), 16);
    const Ts past = RealtimeIn(-1);
    EXPECT_EQ(timedwrlock(&rw, &past), 60) << "read-held: a past deadline times out";
    EXPECT_EQ(sce_timedrdlock(&rw, 0), 0) << "readers still get in";
    // Gives back the main thread's own read hold from the timed call; kept, it would block the
    // writer even after r1 and r2 left.
    EXPECT_EQ(unlock(&rw), 0);

    std::atomic<bool> writing{false};
    RecordThread writer([&] {
        ASSERT_EQ(wrlock(&rw), 0);
        writing = true;
        EXPECT_EQ(unlock(&rw), 0);
    });
    stage = 10;
    r1.Join();
    // Gives the writer time to get in wrongly. r2 holds on until stage reaches 20, so a slow
    // machine cannot make the check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(writing.load()) << "one reader is left";
    EXPECT_EQ(trywrlock(&rw), 16);
    stage = 20;
    writer.Join();
    EXPECT_TRUE(writing.load());
}

TEST_F(Rwlocks, WriteSideRules) {
    ASSERT_EQ(wrlock(&rw), 0);
    // The blocking calls answer 11 because the caller would be waiting for itself; the try call
    // never waits and answers 16, as for any busy lock.
    EXPECT_EQ(wrlock(&rw), 11) << "the writer asking again";
    EXPECT_EQ(rdlock(&rw), 11);
    EXPECT_EQ(tryrdlock(&rw), 16);
    // One past the largest valid nanosecond value, 999'999'999.
    const Ts bad{0, 1'000'000'000};
    // These calls need a second thread, since the main thread is the writer and would get the
    // answers for asking again. The scePthread function returns 0x80020000 plus the plain number:
    // 60 is 0x3C, giving 0x8002003C.
    RecordThread([&] {
        EXPECT_EQ(static_cast<u32>(sce_timedrdlock(&rw, 0)), 0x8002003Cu) << "write-held";
        EXPECT_EQ(timedwrlock(&rw, &bad), 22) << "checked once the lock is busy";
        EXPECT_EQ(unlock(&rw), 1) << "not the writer";
    }).Join();

    // A waiting reader and writer both get in once the writer leaves.
    std::atomic<int> done{0};
    RecordThread reader([&] {
        EXPECT_EQ(rdlock(&rw), 0);
        EXPECT_EQ(unlock(&rw), 0);
        done++;
    });
    RecordThread far_writer([&] {
        // So many seconds do not fit in 64 bits once turned into nanoseconds; a wrapped value
        // could look like a past deadline and end the wait with 60.
        const Ts far{INT64_MAX / 2, 0};
        EXPECT_EQ(timedwrlock(&rw, &far), 0) << "a far deadline waits";
        EXPECT_EQ(unlock(&rw), 0);
        done++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(unlock(&rw), 0);
    reader.Join();
    far_writer.Join();
    EXPECT_EQ(done.load(), 2);

    EXPECT_EQ(unlock(&rw), 1) << "held by nobody";
    // Succeeds only if the refused unlock just before left the lock's state alone.
    EXPECT_EQ(trywrlock(&rw), 0) << "the reader count never went below zero";
    EXPECT_EQ(unlock(&rw), 0);
}

TEST_F(Rwlocks, AReadHoldOnOneLockDoesNotUnlockAnother) {
    u64 other = 0;
    ASSERT_EQ(init(&other, nullptr), 0);
    std::atomic<bool> held{false}, release{false};
    RecordThread reader([&] {
        ASSERT_EQ(rdlock(&rw), 0);
        held = true;
        SyncTest::WaitFor([&] { return release.load(); });
        EXPECT_EQ(unlock(&rw), 0) << "the real reader keeps its hold";
    });
    RecordThread([&] {
        ASSERT_EQ(rdlock(&other), 0);
        // Without this wait rw might still be free, and unlock would return 1 because nobody holds
        // it, which says nothing about holds on another lock.
        ASSERT_TRUE(SyncTest::WaitFor([&] { return held.load(); }));
        EXPECT_EQ(unlock(&rw), 1) << "holds a read lock, but on the other lock";
        EXPECT_EQ(unlock(&other), 0);
        EXPECT_EQ(unlock(&other), 1) << "its one hold is gone";
    }).Join();
    release = true;
    reader.Join();
    EXPECT_EQ(trywrlock(&other), 0) << "the other lock is free again";
    EXPECT_EQ(unlock(&other), 0);
    EXPECT_EQ(trywrlock(&rw), 0);
    EXPECT_EQ(unlock(&rw), 0);
    EXPECT_EQ(destroy(&other), 0);
}

TEST_F(Rwlocks, HandlesAndAttributes) {
    u64 fresh = Kernel::RwlockStatic;
    EXPECT_EQ(unlock(&fresh), 22);
    EXPECT_EQ(fresh, 0u) << "unlock creates nothing";
    // The handle is 0 here, so this first lock call creates the record and stores its handle in
    // fresh.
    EXPECT_EQ(rdlock(&fresh), 0);
    EXPECT_NE(Kernel::FindRwlock(reinterpret_cast<void*>(fresh)), nullptr);
    EXPECT_EQ(unlock(&fresh), 0);
    EXPECT_EQ(destroy(&fresh), 0);
    EXPECT_EQ(fresh, Kernel::RwlockDestroyed);
    // Unlike 0, the destroyed mark makes the lock calls fail instead of creating a new lock.
    for (Op op : {rdlock, wrlock, tryrdlock, trywrlock, unlock, destroy}) {
        EXPECT_EQ(op(&fresh), 22);
    }
    // A readable address that names no lock, so it must be refused and not used as a record.
    u64 bogus = reinterpret_cast<u64>(&fresh);
    EXPECT_EQ(rdlock(&bogus), 22);
    EXPECT_EQ(static_cast<u32>(Fn<Op>("scePthreadRwlockRdlock")(&bogus)), 0x80020016u);

    u64 attr = 0;
    ASSERT_EQ(Fn<Op>("pthread_rwlockattr_init")(&attr), 0);
    const auto settype = Fn<s32 (*)(u64*, s32)>("pthread_rwlockattr_settype_np");
    const auto gettype = Fn<s32 (*)(u64*, s32*)>("pthread_rwlockattr_gettype_np");
    s32 type = -1;
    // The refused type must not be stored: the read back still gives 0, and type starts at -1 so
    // that a missing write would show.
    EXPECT_EQ(settype(&attr, 3), 22);
    ASSERT_EQ(gettype(&attr, &type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(settype(&attr, 2), 0);
    ASSERT_EQ(gettype(&attr, &type), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(Fn<s32 (*)(u64*, s32)>("pthread_rwlockattr_setpshared")(&attr, 1), 22);

    // Attribute type 3 is refused only for games built with the newer SDK.
    Kernel::FindRwlockAttr(reinterpret_cast<void*>(attr))->type = 3;
    auto& info = Common::ElfInfo::Instance();
    // The version is shared by the whole process, so it is put back after the loop.
    const u32 saved = info.sdk_ver;
    struct Case {
        u32 sdk;
        s32 result;
    };
    // The settype call refuses 3, which is why the type was written straight into the record; only
    // init's own check is left to judge it.
    for (const Case c : {Case{0x4000000, 0}, Case{0x4500000, 22}}) {
        SCOPED_TRACE(c.sdk);
        info.sdk_ver = c.sdk;
        Core::Loader::SymbolsResolver sym;
        // Registration is repeated after each version change, although init keeps the pointer the
        // fixture looked up.
        Kernel::RegisterRwlock(&sym);
        u64 lock = 0;
        EXPECT_EQ(init(&lock, &attr), c.result);
        if (c.result == 0) {
            EXPECT_EQ(destroy(&lock), 0);
        } else {
            // A refused init leaves the handle as it was, so there is nothing to destroy.
            EXPECT_EQ(lock, 0u);
        }
    }
    info.sdk_ver = saved;
    Core::Loader::SymbolsResolver sym;
    Kernel::RegisterRwlock(&sym);
    EXPECT_EQ(Fn<Op>("pthread_rwlockattr_destroy")(&attr), 0);
    EXPECT_EQ(Fn<Op>("pthread_rwlockattr_destroy")(&attr), 22);
}
