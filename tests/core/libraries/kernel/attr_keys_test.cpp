// Thread attribute objects and thread-specific keys.
#include "core/libraries/kernel/threads/pthread.h"
#include "support/log_capture.h"
#include <array>
#include <gtest/gtest.h>
#include <memory>

namespace Kernel = Libraries::Kernel;
using Kernel::PthreadAttrT;

namespace {

// Gives each test a fresh attribute object. The handle is a pointer that init fills in and destroy
// takes back, both through its address. TearDown expects destroy to succeed, so a test must leave
// attr valid.
class Attr : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Kernel::posix_pthread_attr_init(&attr), 0); }
    void TearDown() override { EXPECT_EQ(Kernel::posix_pthread_attr_destroy(&attr), 0); }
    PthreadAttrT attr = nullptr;
};

} // namespace

TEST_F(Attr, Defaults) {
    u64 size = 0;
    s32 value = 0;
    EXPECT_EQ(Kernel::posix_pthread_attr_getstacksize(&attr, &size), 0);
    EXPECT_EQ(size, 0x100000u);
    // size still holds 0x100000 from the call above, so reading 0 proves that the getter stored a
    // value. The same reuse of value makes the later checks meaningful.
    EXPECT_EQ(Kernel::posix_pthread_attr_getguardsize(&attr, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Kernel::posix_pthread_attr_getschedparam(&attr, &value), 0);
    EXPECT_EQ(value, 700);
    EXPECT_EQ(Kernel::posix_pthread_attr_getschedpolicy(&attr, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(Kernel::posix_pthread_attr_getinheritsched(&attr, &value), 0);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(Kernel::posix_pthread_attr_getscope(&attr, &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(Kernel::posix_pthread_attr_getdetachstate(&attr, &value), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(Attr, LimitsAndInvalidArguments) {
    // 0x4000 is the smallest stack size accepted, and one byte less is refused. These functions
    // return the error number itself: 22 for most bad values, 45 for the refused inherit, policy
    // and priority settings.
    EXPECT_EQ(Kernel::posix_pthread_attr_setstacksize(&attr, 0x3FFF), 22);
    EXPECT_EQ(Kernel::posix_pthread_attr_setstacksize(&attr, 0x4000), 0);
    EXPECT_EQ(Kernel::posix_pthread_attr_setinheritsched(&attr, 1), 45);
    EXPECT_EQ(Kernel::posix_pthread_attr_setdetachstate(&attr, 2), 22);
    EXPECT_EQ(Kernel::posix_pthread_attr_setscope(&attr, 0), 22);
    EXPECT_EQ(Kernel::posix_pthread_attr_setschedpolicy(&attr, 4), 45);
    // The size alone would pass, being above the minimum, so the refusal comes from the null stack
    // address.
    EXPECT_EQ(Kernel::posix_pthread_attr_setstack(&attr, nullptr, 0x10000), 22);
    EXPECT_EQ(Kernel::posix_pthread_attr_setschedparam(&attr, nullptr), 45);

    const s32 low = 100;
    EXPECT_EQ(Kernel::posix_pthread_attr_setschedparam(&attr, &low), 45) << "FIFO range";
    // Changing the policy also replaces the priority, which goes from 700 to 900. The check on
    // priorities depends on the policy in force: 100 is refused under policy 1 and accepted under
    // policy 2, so set the policy first.
    ASSERT_EQ(Kernel::posix_pthread_attr_setschedpolicy(&attr, 2), 0);
    s32 prio = 0;
    Kernel::posix_pthread_attr_getschedparam(&attr, &prio);
    EXPECT_EQ(prio, 900);
    EXPECT_EQ(Kernel::posix_pthread_attr_setschedparam(&attr, &low), 0) << "no check for other";

    // Two different nulls are covered: a valid address holding a null handle, and no address at
    // all. Both give 22.
    PthreadAttrT null_handle = nullptr;
    u64 size = 0;
    EXPECT_EQ(Kernel::posix_pthread_attr_getstacksize(&null_handle, &size), 22);
    EXPECT_EQ(Kernel::posix_pthread_attr_getstacksize(nullptr, &size), 22);
    EXPECT_EQ(Kernel::posix_pthread_attr_destroy(&null_handle), 22);
}

TEST_F(Attr, AffinitySet) {
    // A size past the 16-byte mask is refused and writes nothing; a size within it writes at
    // most the mask.
    std::array<u8, 24> buffer{};
    auto* as_set = reinterpret_cast<Kernel::Cpuset*>(buffer.data());
    EXPECT_EQ(Kernel::posix_pthread_attr_getaffinity_np(&attr, buffer.size(), as_set), 22);
    EXPECT_EQ(buffer, (std::array<u8, 24>{}));
    EXPECT_EQ(Kernel::posix_pthread_attr_setaffinity_np(&attr, buffer.size(), as_set), 22);
    EXPECT_EQ(Kernel::posix_pthread_attr_getaffinity_np(&attr, 16, as_set), 0);
    // The first 16 bytes are the mask, all ones because no set was stored. The last 8 are still
    // zero, which shows that the getter stopped at the size it was given.
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], i < 16 ? 0xFF : 0) << "no set: every processor, byte " << i;
    }
    // This form takes a plain 64-bit mask, which lands in the first word of the set: 0x5 selects
    // processors 0 and 2, and bits[1] stays 0.
    ASSERT_EQ(Kernel::scePthreadAttrSetaffinity(&attr, 0x5), 0);
    u64 mask = 0;
    EXPECT_EQ(Kernel::scePthreadAttrGetaffinity(&attr, &mask), 0);
    EXPECT_EQ(mask, 0x5u);
    Kernel::Cpuset set{};
    EXPECT_EQ(Kernel::posix_pthread_attr_getaffinity_np(&attr, sizeof(set), &set), 0);
    EXPECT_EQ(set.bits[0], 0x5u);
    EXPECT_EQ(set.bits[1], 0u);
    // A size of 0 releases the set again.
    EXPECT_EQ(Kernel::posix_pthread_attr_setaffinity_np(&attr, 0, &set), 0);
    EXPECT_EQ(Kernel::scePthreadAttrGetaffinity(&attr, &mask), 0);
    EXPECT_EQ(mask, ~0ULL);
    PthreadAttrT null_handle = nullptr;
    // The sce form reports the same error as 0x80020016, whose low byte 0x16 is 22. The cast lets
    // it compare with the unsigned literal.
    EXPECT_EQ(static_cast<u32>(Kernel::scePthreadAttrGetaffinity(&null_handle, &mask)),
              0x80020016u);
}

TEST(AttrCopy, EachOwnerKeepsItsAffinitySet) {
    Kernel::Cpuset mine{{1, 0}};
    Kernel::PthreadAttr dst = Kernel::DefaultPthreadAttr();
    dst.cpuset = &mine;
    dst.cpusetsize = sizeof(mine);
    Kernel::Cpuset theirs{{2, 0}};
    Kernel::PthreadAttr src = Kernel::DefaultPthreadAttr();
    src.prio = 321;
    src.cpuset = &theirs;
    src.cpusetsize = sizeof(theirs);
    // Copying the cpuset pointer too would leave two attributes sharing one set. The changed
    // priority shows that other fields are copied, while dst still points to its own set.
    Kernel::CopyAttrWithoutAffinity(dst, src);
    EXPECT_EQ(dst.prio, 321);
    EXPECT_EQ(dst.cpuset, &mine);
}

namespace {

// Keys act on the calling thread's record; a plain record stands in for a guest thread.
class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        record = std::make_unique<Kernel::Pthread>();
        Kernel::SetCurrentThread(record.get());
    }
    // The order matters. Stored values are cleaned up while the record is still current and the
    // keys still exist, then the keys are freed. The current-thread pointer is cleared last,
    // before the fixture destroys the record it points to.
    void TearDown() override {
        Kernel::_thread_cleanupspecific();
        for (const u32 key : created) {
            // The result is ignored because a test may have deleted the key already.
            Kernel::posix_pthread_key_delete(key);
        }
        Kernel::SetCurrentThread(nullptr);
    }
    u32 Create(void (*destructor)(const void*) = nullptr) {
        // ~0u is no valid key, so a create call that stores nothing can't be mistaken for key 0.
        u32 key = ~0u;
        EXPECT_EQ(Kernel::posix_pthread_key_create(&key, destructor), 0);
        created.push_back(key);
        return key;
    }
    std::unique_ptr<Kernel::Pthread> record;
    std::vector<u32> created;
};

// Destructors are plain function pointers and can't capture anything, so they report through
// globals. A test that counts calls must set the counter to 0 first.
int g_destructor_calls = 0;
u32 g_reset_key = 0;

void CountingDestructor(const void*) {
    ++g_destructor_calls;
}

void ResettingDestructor(const void* value) {
    ++g_destructor_calls;
    // Storing the value again during cleanup leaves the key with data after its destructor has
    // run, which forces another pass.
    Kernel::posix_pthread_setspecific(g_reset_key, value);
}

} // namespace

TEST_F(Keys, AllKeysInOrderThenEagain) {
    for (u32 i = 0; i < Kernel::PthreadKeysMax; ++i) {
        // Expecting key i on step i needs an empty key table at the start. A key left behind by
        // another test would break it, hence the record of created keys in the fixture.
        ASSERT_EQ(Create(), i);
    }
    u32 key = 0;
    EXPECT_EQ(Kernel::posix_pthread_key_create(&key, nullptr), 35);
}

TEST_F(Keys, OutOfRangeDeletedAndStaleValues) {
    EXPECT_EQ(Kernel::posix_pthread_getspecific(256), nullptr);
    EXPECT_EQ(Kernel::posix_pthread_setspecific(256, this), 22);
    EXPECT_EQ(Kernel::posix_pthread_key_delete(256), 22);

    const u32 key = Create();
    EXPECT_EQ(Kernel::posix_pthread_getspecific(key), nullptr);
    ASSERT_EQ(Kernel::posix_pthread_setspecific(key, this), 0);
    EXPECT_EQ(Kernel::posix_pthread_getspecific(key), this);
    EXPECT_EQ(record->specific_data_count, 1);

    ASSERT_EQ(Kernel::posix_pthread_key_delete(key), 0);
    EXPECT_EQ(Kernel::posix_pthread_key_delete(key), 22);
    EXPECT_EQ(Kernel::posix_pthread_setspecific(key, this), 22);
    // The key has already been deleted. Clearing the list keeps its number from being listed twice
    // when the next Create returns the same one.
    created.clear();
    EXPECT_EQ(Create(), key) << "the lowest free key comes back";
    // The first value was never set back to null, so a new key with the same number must not bring
    // it up again.
    EXPECT_EQ(Kernel::posix_pthread_getspecific(key), nullptr) << "the old value is stale";
}

TEST_F(Keys, DestructorsRunAtExitForLiveValuesOnly) {
    g_destructor_calls = 0;
    const u32 live = Create(&CountingDestructor);
    const u32 doomed = Create(&CountingDestructor);
    Kernel::posix_pthread_setspecific(live, this);
    Kernel::posix_pthread_setspecific(doomed, this);
    // Both keys hold a value, and one is deleted before cleanup runs. Only the live key's
    // destructor is called, so the count is 1 and not 2.
    Kernel::posix_pthread_key_delete(doomed);
    Kernel::_thread_cleanupspecific();
    EXPECT_EQ(g_destructor_calls, 1) << "a deleted key's value is dropped without destructor";
    // Cleanup also drops the thread's value table, not just the values in it.
    EXPECT_EQ(record->specific, nullptr);
}

TEST_F(Keys, DestructorThatStoresAgainRunsFourTimesThenWarns) {
    g_destructor_calls = 0;
    // The global must be set before cleanup starts, since the destructor reads it to know which
    // key to fill again.
    g_reset_key = Create(&ResettingDestructor);
    Kernel::posix_pthread_setspecific(g_reset_key, this);
    ::Test::LogCapture log;
    Kernel::_thread_cleanupspecific();
    // Each pass calls the destructor once and finds the value stored again. After the fourth pass
    // cleanup gives up and logs the leftover data, so a destructor like this can't keep a thread
    // from exiting.
    EXPECT_EQ(g_destructor_calls, 4);
    EXPECT_TRUE(log.Contains("Thread has exited with leftover thread-specific data"));
}
