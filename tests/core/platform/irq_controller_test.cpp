#include <vector>
#include <gtest/gtest.h>
#include "core/platform/irq_controller.h"

namespace {

using Platform::InterruptId;
using Platform::IrqController;
using Platform::IrqResult;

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
