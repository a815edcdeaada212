// Creating and joining (or detaching) many guest threads neither leaks memory nor mappings.
#include "core/libraries/kernel/threads/pthread.h"
#include "maps_probe.h"
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace Kernel = Libraries::Kernel;

namespace {

u64 ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    u64 size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

int SoakCount() {
    const char* text = std::getenv("VANTOR_KERNEL_SOAK_THREADS");
    return text ? std::atoi(text) : 400;
}

void* Nothing(void* arg) {
    return arg;
}

/// Runs on a guest thread so that the records it creates are those of a guest creator.
void* CreateAndJoin(void* arg) {
    const int count = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i < count; ++i) {
        Kernel::Pthread* thread = nullptr;
        if (Kernel::posix_pthread_create_name_np(&thread, nullptr, &Nothing, nullptr, nullptr) !=
            0) {
            return reinterpret_cast<void*>(1);
        }
        if (Kernel::ThreadJoin(thread, nullptr, nullptr) != 0) {
            return reinterpret_cast<void*>(2);
        }
    }
    return nullptr;
}

void* RunFromGuest(int count) {
    Kernel::Pthread* driver = nullptr;
    EXPECT_EQ(Kernel::posix_pthread_create_name_np(&driver, nullptr, &CreateAndJoin,
                                                   reinterpret_cast<void*>(intptr_t{count}),
                                                   nullptr),
              0);
    void* value = nullptr;
    EXPECT_EQ(Kernel::ThreadJoin(driver, &value, nullptr), 0);
    return value;
}

} // namespace

TEST(GuestThreadSoak, CreateAndJoinKeepsMemoryAndMappingsFlat) {
    const int count = SoakCount();
    // Warm-up fills the record and stack caches.
    ASSERT_EQ(RunFromGuest(200), nullptr);
    const std::size_t maps_before = ::Test::MapsLineCount();
    const u64 resident_before = ResidentBytes();
    const s32 records_before = Kernel::ThreadState::Instance().TotalThreads();

    ASSERT_EQ(RunFromGuest(count), nullptr);
    // Threads created by host code are reclaimed as well.
    for (int i = 0; i < count / 4; ++i) {
        Kernel::Pthread* thread = nullptr;
        ASSERT_EQ(
            Kernel::posix_pthread_create_name_np(&thread, nullptr, &Nothing, nullptr, nullptr), 0);
        ASSERT_EQ(Kernel::ThreadJoin(thread, nullptr, nullptr), 0);
    }

    EXPECT_LE(::Test::MapsLineCount(), maps_before + 16);
    EXPECT_LE(ResidentBytes(), resident_before + 32_MB);
    EXPECT_LE(Kernel::ThreadState::Instance().TotalThreads(), records_before + 8);
    EXPECT_LE(Kernel::ThreadState::Instance().CachedRecords(), Kernel::MaxCachedThreads);
}

/// Counts its call and wakes the waiter.
void* CountEnd(void* arg) {
    auto* ended = static_cast<std::atomic<u32>*>(arg);
    ended->fetch_add(1);
    ended->notify_all();
    return nullptr;
}

/// Makes count detached threads one after another, each after the last one's routine ended.
void RunDetached(int count) {
    std::atomic<u32> ended{0};
    for (int i = 0; i < count; ++i) {
        Kernel::Pthread* thread = nullptr;
        ASSERT_EQ(
            Kernel::posix_pthread_create_name_np(&thread, nullptr, &CountEnd, &ended, nullptr), 0);
        ASSERT_EQ(Kernel::ThreadDetach(thread), 0);
        for (u32 seen = ended.load(); seen != static_cast<u32>(i + 1); seen = ended.load()) {
            ended.wait(seen);
        }
    }
}

TEST(GuestThreadSoak, DetachedThreadsAreJoinedBeforeTheirRecordsGoAgain) {
    // No one joins a detached thread: its host thread is joined when its record is collected,
    // or each one's host stack stays mapped (two lines: the stack and its guard).
    RunDetached(64);
    const std::size_t maps_before = ::Test::MapsLineCount();
    RunDetached(64);
    EXPECT_LE(::Test::MapsLineCount(), maps_before + 16);
}

TEST(GuestThreadSoak, PrimaryTlsBlocksGoBackToGuestMemory) {
    // Threads created by host code get their TLS block from guest memory; once collected the
    // block is unmapped there (a heap release of it would abort the process).
    std::vector<void*> blocks;
    for (int i = 0; i < 2 * static_cast<int>(Kernel::CollectThreshold); ++i) {
        Kernel::Pthread* thread = nullptr;
        ASSERT_EQ(
            Kernel::posix_pthread_create_name_np(&thread, nullptr, &Nothing, nullptr, nullptr), 0);
        ASSERT_TRUE(thread->tcb_primary);
        blocks.push_back(thread->tls_block);
        ASSERT_EQ(Kernel::ThreadJoin(thread, nullptr, nullptr), 0);
    }
    // Collected blocks were unmapped, so later threads were given the same guest pages again.
    std::sort(blocks.begin(), blocks.end());
    const auto distinct = std::unique(blocks.begin(), blocks.end()) - blocks.begin();
    EXPECT_LT(distinct, static_cast<std::ptrdiff_t>(2 * Kernel::CollectThreshold));
}
