#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/memory_block_use.h"
#include "support/wait.h"

namespace Render {
namespace {

using namespace std::chrono_literals;

/// Polls until pred holds, up to the hang limit.
template <typename Pred>
bool WaitUntil(Pred pred) {
    return ::Test::MsUntil(pred) >= 0;
}

/// Long enough for the worker to look at its queue many times (it polls every 4 ms).
void LetTheWorkerLook() {
    std::this_thread::sleep_for(60ms);
}

/// A deferred free of its own, with a clock, a current tick and a GPU tick the test moves.
/// Each entry stands on a device-memory block of its own in the block-use table, so the
/// block's bytes in use show whether the entry was freed.
class DeferredFreeWorker : public ::testing::Test {
protected:
    static constexpr u64 EntrySize = 3 << 20;
    static constexpr u64 FirstBlock = 0xdf00'0000;

    void SetUp() override {
        queue = std::make_unique<DeferredFree>([this] { return now.load(); });
    }
    void TearDown() override {
        queue.reset();
        for (const u64 block : blocks) {
            MemoryBlockUse::Get().Remove(block);
        }
    }

    void InstallQueries() {
        queue->SetTickQueries(
            [this] {
                ++current_tick_calls;
                return current_tick.load();
            },
            [this](u64 tick) {
                std::scoped_lock lock{asked_mutex};
                asked_gates.push_back(tick);
                return tick <= gpu_tick.load();
            });
    }

    /// Pushes one entry; returns its index.
    std::size_t Push() {
        const u64 block = FirstBlock + blocks.size() * 0x1000;
        blocks.push_back(block);
        MemoryBlockUse::Get().Set(block, 64 << 20, true);
        AddMemoryBlockUse(block, EntrySize);
        queue->Push({.size = EntrySize, .memory = reinterpret_cast<VkDeviceMemory>(block)});
        return blocks.size() - 1;
    }

    bool Freed(std::size_t index) const {
        return MemoryBlockUse::Get().Find(blocks[index])->in_use == 0;
    }

    std::vector<u64> AskedGates() {
        std::scoped_lock lock{asked_mutex};
        return asked_gates;
    }

    std::atomic<s64> now{1'000'000};
    std::atomic<u64> current_tick{1};
    std::atomic<u64> gpu_tick{0};
    std::atomic<u32> current_tick_calls{0};
    std::mutex asked_mutex;
    std::vector<u64> asked_gates;
    std::vector<u64> blocks;
    std::unique_ptr<DeferredFree> queue;
};

TEST_F(DeferredFreeWorker, WithoutTickQueriesAFreeIsDoneAtOnce) {
    const auto first = Push();
    EXPECT_TRUE(WaitUntil([&] { return queue->PendingCount() == 0; }));
    EXPECT_TRUE(Freed(first));
    EXPECT_EQ(queue->PendingBytes(), 0u);

    // A scheduler's queries hold a free back; once it removes them the worker lets it go.
    InstallQueries();
    const auto second = Push();
    LetTheWorkerLook();
    EXPECT_EQ(queue->PendingCount(), 1u);
    EXPECT_EQ(queue->PendingBytes(), EntrySize);
    EXPECT_FALSE(Freed(second));
    queue->SetTickQueries({}, {});
    EXPECT_TRUE(WaitUntil([&] { return queue->PendingCount() == 0; }));
    EXPECT_TRUE(Freed(second));
}

TEST_F(DeferredFreeWorker, AFreeWaitsTwoFramesThenForTheTickCurrentAtThatMoment) {
    InstallQueries();
    current_tick = 3;
    gpu_tick = 3;
    const auto entry = Push();
    queue->AdvanceFrame();
    LetTheWorkerLook();
    EXPECT_FALSE(Freed(entry)) << "freed one frame after its push";
    EXPECT_EQ(current_tick_calls.load(), 0u) << "a gate chosen before the free was eligible";

    current_tick = 7;
    queue->AdvanceFrame();
    ASSERT_TRUE(WaitUntil([&] { return current_tick_calls.load() > 0; }));
    gpu_tick = 6;
    LetTheWorkerLook();
    EXPECT_FALSE(Freed(entry)) << "freed before the GPU reached the gate";
    gpu_tick = 7;
    EXPECT_TRUE(WaitUntil([&] { return queue->PendingCount() == 0; }));
    EXPECT_TRUE(Freed(entry));
    for (const u64 gate : AskedGates()) {
        EXPECT_EQ(gate, 7u);
    }
}

TEST_F(DeferredFreeWorker, TwoSecondsWithoutAPresentMakeAFreeEligible) {
    InstallQueries();
    gpu_tick = 100;
    const auto entry = Push();
    now += DeferredFree::NsBeforeGate - 1;
    LetTheWorkerLook();
    EXPECT_FALSE(Freed(entry));
    EXPECT_EQ(current_tick_calls.load(), 0u);
    now += 1;
    EXPECT_TRUE(WaitUntil([&] { return Freed(entry); }));
}

TEST_F(DeferredFreeWorker, FreesOfOneFrameShareOneGateAndGoTogether) {
    InstallQueries();
    current_tick = 9;
    const std::size_t first = Push();
    Push();
    Push();
    queue->AdvanceFrame();
    queue->AdvanceFrame();
    // Pushed in a later frame: not eligible when the gate is chosen.
    const std::size_t later = Push();
    ASSERT_TRUE(WaitUntil([&] { return current_tick_calls.load() > 0; }));
    current_tick = 12;
    LetTheWorkerLook();
    EXPECT_EQ(current_tick_calls.load(), 1u) << "one tick query covers the frame's frees";
    EXPECT_EQ(queue->PendingCount(), 4u);

    gpu_tick = 9;
    EXPECT_TRUE(WaitUntil([&] { return queue->PendingCount() == 1; }));
    for (std::size_t i = first; i < later; ++i) {
        EXPECT_TRUE(Freed(i));
    }
    LetTheWorkerLook();
    EXPECT_FALSE(Freed(later));
    EXPECT_EQ(queue->PendingBytes(), EntrySize);

    queue->AdvanceFrame();
    queue->AdvanceFrame();
    ASSERT_TRUE(WaitUntil([&] { return current_tick_calls.load() > 1; }));
    gpu_tick = 12;
    EXPECT_TRUE(WaitUntil([&] { return Freed(later); }));
    for (const u64 gate : AskedGates()) {
        EXPECT_TRUE(gate == 9 || gate == 12) << gate;
    }
}

TEST_F(DeferredFreeWorker, DrainFreesEverythingWhateverItsGateAndGatingGoesOn) {
    queue->Drain(); // nothing queued: returns at once
    InstallQueries();
    Push();
    Push();
    queue->AdvanceFrame();
    queue->AdvanceFrame();
    ASSERT_TRUE(WaitUntil([&] { return current_tick_calls.load() > 0; }));
    Push(); // no gate yet
    queue->Drain();
    EXPECT_EQ(queue->PendingCount(), 0u);
    EXPECT_EQ(queue->PendingBytes(), 0u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(Freed(i)) << i;
    }

    const auto after = Push();
    LetTheWorkerLook();
    EXPECT_FALSE(Freed(after)) << "the drain outlived its call";
    // Destroying the queue drains it too.
    queue.reset();
    EXPECT_TRUE(Freed(after));
}

} // namespace
} // namespace Render
