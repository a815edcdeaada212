// Behaviour that environment switches decide once per process. CTest runs this program once
// with the switches unset and once with VANTOR_COMMANDS_IN_ORDER=0 and VANTOR_OCCLUSION=0; each
// test expects what the value in its own environment asks for.

#include <cstdlib>
#include "tests/render/amdgpu/liverpool_fixture.h"

namespace Test {
namespace {

using namespace AmdGpu;

bool SwitchIsOff(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '0';
}

class SwitchTest : public LiverpoolFixture {
protected:
    void SetUp() override { Start(true); }
};

TEST_F(SwitchTest, CommandsFromOtherThreads) {
    const bool in_order = !SwitchIsOff("VANTOR_COMMANDS_IN_ORDER");
    std::atomic<int> ran_on_gpu{-1};
    gpu->SendOrderedCommand([&] { ran_on_gpu = gpu->IsGpuThread() ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return ran_on_gpu.load() != -1; }));
    ASSERT_TRUE(Sync());
    // In order: the command runs on the draw-recording thread behind the recorded draws.
    // Otherwise the GPU thread drains the pipe and runs it itself.
    EXPECT_EQ(ran_on_gpu.load(), in_order ? 0 : 1);
}

TEST_F(SwitchTest, FlipPointRaisesTheFlip) {
    const bool in_order = !SwitchIsOff("VANTOR_COMMANDS_IN_ORDER");
    std::atomic<int> raised_on_gpu{-1};
    irq.Register(Platform::InterruptId::Flip,
                 [&](Platform::InterruptId) { raised_on_gpu = gpu->IsGpuThread() ? 1 : 0; }, 2);
    ASSERT_TRUE(Submit(Pm4Builder{}.Marker(0x68750776, {0})));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(raised_on_gpu.load(), in_order ? 0 : 1);
}

TEST_F(SwitchTest, ZeroPassDumpWithARenderer) {
    const bool occlusion = !SwitchIsOff("VANTOR_OCCLUSION");
    const VAddr dump = memory.Alloc(16 * 8);
    ASSERT_TRUE(Submit(Pm4Builder{}.EventWrite(0x39, 1, dump)));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(rasterizer->Count("OcclusionEvent"), occlusion ? 1u : 0u);
    EXPECT_EQ(memory.Read64(dump), occlusion ? 0u : u64{1} << 63);
}

} // namespace
} // namespace Test
