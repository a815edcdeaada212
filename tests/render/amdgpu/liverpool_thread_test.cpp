// The command thread's own behaviour: copy buffers, the video-out label wait, reports and
// commands from other threads.

#include "support/log_capture.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

namespace Test {
namespace {

using namespace AmdGpu;

class CopyBufferTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override {
        LiverpoolConfig config;
        config.copy_gpu_buffers = true;
        Start(config);
    }
    /// A buffer of about dwords dwords of NOPs that ends with a label write.
    Pm4Builder Big(u32 dwords, VAddr label, u32 value) {
        Pm4Builder b;
        while (b.Size() + 0x4001 + 5 < dwords) {
            b.Nop(0x4000);
        }
        b.WriteData(label, {value});
        return b;
    }
};

TEST_P(CopyBufferTest, AParkedFrameKeepsItsWordsWhenTheNextFrameIsCopied) {
    const VAddr gate = memory.Alloc(16);
    const VAddr label = memory.Alloc(16);
    // Frame 1 parks at a wait; the frame end comes while it waits, and frame 2, of the same
    // shape, is copied before frame 1 reads its next packet.
    const Pm4Builder frame1 = Pm4Builder{}.WaitRegMem(gate, 1, ~0u, 3).WriteData(label, {111});
    const Pm4Builder frame2 = Pm4Builder{}.Nop(6).WriteData(label + 4, {222});
    ASSERT_EQ(frame1.Size(), frame2.Size());
    ASSERT_TRUE(Submit(frame1));
    ASSERT_TRUE(Eventually([&] { return gpu->QueueWaitPoint(0) == WaitPoint::WaitRegMem; }));
    gpu->SubmitDone();
    ASSERT_TRUE(Submit(frame2));
    memory.Write32(gate, 1);
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 111u);
    EXPECT_EQ(memory.Read32(label + 4), 222u);

    // Once both have finished, the next frame end gives the first chunk back.
    gpu->SubmitDone();
    const Pm4Builder frame3 = Pm4Builder{}.WriteData(label + 8, {333});
    ASSERT_TRUE(Submit(frame3));
    EXPECT_EQ(gpu->CopyFillOffset(false), frame3.Size());
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label + 8), 333u);
}

TEST_P(CopyBufferTest, BuffersPastTheChunkGoToAnotherOne) {
    const VAddr label = memory.Alloc(16);
    ASSERT_TRUE(Submit(Big(0x60000, label, 1)));
    ASSERT_TRUE(Submit(Big(0x60000, label + 4, 2))); // does not fit behind the first
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(label), 1u);
    EXPECT_EQ(memory.Read32(label + 4), 2u);
}

class FakePort : public VideoOutLabelPort {
public:
    explicit FakePort(VAddr labels_) : labels{labels_} {}
    bool IsBufferLabel(VAddr address) const override {
        return address >= labels && address <= labels + 15 * 8;
    }
    void WaitLabelChange(std::chrono::microseconds timeout) override {
        ++waits;
        std::this_thread::sleep_for(timeout);
    }
    VAddr labels;
    std::atomic<u32> waits{0};
};

class PortWaitTest : public BoundLiverpoolFixture {
protected:
    void SetUp() override { Start(); }
};

TEST_P(PortWaitTest, BlockingLabelWaitStillRunsPriorityCommands) {
    const VAddr labels = memory.Alloc(16 * 8);
    const VAddr after = memory.Alloc(16);
    FakePort port{labels};
    gpu->SetVideoOutPort(&port);
    ASSERT_TRUE(Submit(Pm4Builder{}.WaitRegMem(labels + 8, 1, ~0u, 3).WriteData(after, {7})));
    ASSERT_TRUE(Eventually([&] { return port.waits.load() > 0; }));
    EXPECT_TRUE(gpu->port_label_wait.load());
    // The flip that releases the label comes as a priority command to the waiting thread.
    gpu->SendPriorityCommand([&] { memory.Write32(labels + 8, 1); });
    ASSERT_TRUE(Sync());
    EXPECT_EQ(memory.Read32(after), 7u);
    EXPECT_FALSE(gpu->port_label_wait.load());
    gpu->SetVideoOutPort(nullptr);
}

TEST_P(PortWaitTest, StopWhileSleepingEndsTheThread) {
    ASSERT_TRUE(Submit(Pm4Builder{}.Nop(1)));
    ASSERT_TRUE(Sync());
    const auto start = std::chrono::steady_clock::now();
    gpu->StopProcessing();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
}

TEST(CpReport, LabelWaitAndTopTenLines) {
    LogCapture log;
    CpStats stats;
    stats.label_waits[0][0] = 3;
    stats.label_wait_ns[0][0] = 1'500'000;
    stats.pending_label_waits = 3;
    stats.pending_label_wait_ns = 1'500'000;
    for (u32 op = 0x20; op < 0x2C; ++op) {
        stats.other_packets[op] = op; // twelve kinds
    }
    stats.gfx_drain_waits[0x22] = 2;
    WriteCpReport(stats, nullptr, 1);
    EXPECT_TRUE(log.Contains("Label waits over 10 s, by what writes the label: end of pipe value "
                             "unknown x3 (1.5 ms)"));
    EXPECT_TRUE(log.Contains("Wait-for-memory commands over 10 s: 3 on labels the draw recording "
                             "thread had yet to write (1.5 ms), 0 on memory the game writes "
                             "(0.0 ms)"));
    EXPECT_TRUE(log.Contains("Draw pipe waits over 10 s, by what came next: gfx CondExec x2"));
    bool found = false;
    for (const auto& line : log.Lines()) {
        const auto at = line.text.find("Graphics packets other than draws and registers over 10 s: ");
        if (at == std::string::npos) {
            continue;
        }
        found = true;
        const std::string list = line.text.substr(at);
        EXPECT_NE(list.find("0x2b x43, IndexType x42, 0x29 x41"), std::string::npos) << list;
        EXPECT_EQ(list.find("RegRmw"), std::string::npos); // 11th and 12th are left out
        EXPECT_EQ(list.find("SetPredication"), std::string::npos);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(stats.label_waits[0][0], 0u); // cleared
}

INSTANTIATE_TEST_SUITE_P(Bound, CopyBufferTest,
                         ::testing::ValuesIn(RenderersLike(Renderer::None)), RendererName);
INSTANTIATE_TEST_SUITE_P(Bound, PortWaitTest, ::testing::ValuesIn(RenderersLike(Renderer::None)),
                         RendererName);

} // namespace
} // namespace Test
