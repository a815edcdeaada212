#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "core/platform/irq_controller.h"

namespace {

using Platform::InterruptId;
using Platform::IrqController;
using Platform::IrqResult;

// Waits at most 10 s for the call; a call that never returns ends the test program with a
// failure (its thread cannot be joined).
template <typename T>
void ExpectReturns(std::future<T>& call, const char* what) {
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within 10 s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

TEST(IrqController, OneShotHandlersRunOnePerSignal) {
    IrqController irq;
    std::vector<int> order;
    irq.RegisterOnce(InterruptId::Flip, [&](InterruptId) { order.push_back(1); });
    irq.RegisterOnce(InterruptId::Flip, [&](InterruptId) { order.push_back(2); });
    irq.Signal(InterruptId::Flip);
    EXPECT_EQ(order, std::vector<int>{1});
    irq.Signal(InterruptId::Flip);
    irq.Signal(InterruptId::Flip);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(IrqController, PersistentHandlersPerOwnerReplaceAndUnregister) {
    IrqController irq;
    int a = 0;
    int b = 0;
    irq.Register(InterruptId::Idle, [&](InterruptId) { ++a; }, 1);
    irq.Register(InterruptId::Idle, [&](InterruptId) { a += 10; }, 1); // replaces
    irq.Register(InterruptId::Idle, [&](InterruptId) { ++b; }, 2);
    irq.Signal(InterruptId::Idle);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 1);
    irq.Unregister(InterruptId::Idle, 1);
    irq.Unregister(InterruptId::Idle, 99); // nobody: nothing happens
    irq.Signal(InterruptId::Idle);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 2);
}

// Handlers run outside the lock of the lists: one that registers and unregisters handlers of
// its own interrupt ends (it deadlocked when handlers ran under that lock).
TEST(IrqController, HandlersMayChangeTheirOwnInterruptsHandlers) {
    IrqController irq;
    int later = 0;
    int again = 0;
    irq.Register(
        InterruptId::Flip,
        [&](InterruptId) {
            irq.Register(InterruptId::Flip, [&](InterruptId) { ++later; }, 2);
            irq.RegisterOnce(InterruptId::Flip, [&](InterruptId) { ++again; });
            irq.Unregister(InterruptId::Flip, 1);
        },
        1);
    auto signalled = std::async(std::launch::async, [&] { irq.Signal(InterruptId::Flip); });
    ExpectReturns(signalled, "the signal");
    EXPECT_EQ(later, 0) << "a handler registered during a signal waits for the next one";
    irq.Signal(InterruptId::Flip);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(again, 1);
}

// Once Unregister returns, the removed handler is not running: a signal in progress on another
// thread is waited for.
TEST(IrqController, UnregisterWaitsForARunningHandler) {
    IrqController irq;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    irq.Register(
        InterruptId::Idle,
        [&](InterruptId) {
            inside = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            finished = true;
        },
        1);
    std::thread signaller([&] { irq.Signal(InterruptId::Idle); });
    while (!inside) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto removed = std::async(std::launch::async, [&] {
        irq.Unregister(InterruptId::Idle, 1);
        return finished.load();
    });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release = true;
    ExpectReturns(removed, "Unregister");
    EXPECT_TRUE(removed.get());
    signaller.join();
}

TEST(IrqController, NumbersAboveSixtyFourAreRefused) {
    IrqController irq;
    const auto bad = static_cast<InterruptId>(65);
    EXPECT_EQ(irq.Register(bad, [](InterruptId) {}, 0), IrqResult::InvalidId);
    EXPECT_EQ(irq.RegisterOnce(bad, [](InterruptId) {}), IrqResult::InvalidId);
    EXPECT_EQ(irq.Unregister(bad, 0), IrqResult::InvalidId);
    EXPECT_EQ(irq.Signal(bad), IrqResult::InvalidId);
    EXPECT_EQ(irq.Signal(InterruptId::EndOfPipe), IrqResult::Ok); // nobody registered
}

} // namespace
