// Mutated command streams: whatever the bytes, the command processor logs and skips what it
// cannot run, never reads or writes outside the memory it was given, and never hangs: every
// task still pending after a while waits at one of its wait points.

#include <random>
#include "support/log_capture.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

namespace Test {
namespace {

using namespace AmdGpu;

// Builds valid graphics and compute streams, damages them at random and submits three rounds of
// both to a fresh command processor for each of 120 seeds, with or without a recording renderer.
// BaseStream supplies the packets, Mutate edits them in place, and SettledOrWaiting decides
// whether the processor finished or rests at a wait point. One generator, seeded per iteration,
// drives both the packet arguments and the edits, so a failing seed brings back the same edits in
// the same build. Guest memory belongs to the test and is shared by the processors made in the
// loop.
class FuzzTest : public ::testing::TestWithParam<bool> {
protected:
    Pm4Builder BaseStream(std::mt19937& rng) {
        const VAddr label = memory.Alloc(64);
        const VAddr scratch = memory.Alloc(256);
        const auto inner = memory.Place(Pm4Builder{}.WriteData(label, {1}).DrawIndexAuto(3).Words());
        Pm4Builder b;
        // The two raw dwords are a type-3 header with a count of 0 and its single body dword. The
        // wait below uses function 0, which holds for any value, so it does not block unless an
        // edit changes it.
        b.SetContextReg(0x318, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})
            .Raw(0xC0001000)
            .Raw(0x1234)
            .SetShReg(0x200, {1, 2, 3})
            .SetConfigReg(0x10, {4})
            .IndexType(1)
            .DrawIndexAuto(3)
            .DrawIndex2(10, 0, 0, 3)
            .DispatchDirect(1, 1, 1)
            .EventWriteEop(label, rng() % 5, rng() % 3, 7)
            .EventWriteEos(label + 8, 2, 9)
            .WriteData(label + 16, {1, 2})
            .DmaData(rng() % 4, rng() % 4, scratch, scratch + 64, 16)
            .MemSemaphore(scratch + 128, true)
            .MemSemaphore(scratch + 128, false)
            .CondExec(scratch, 2)
            .WaitRegMem(label, 0, 0, 0)
            .IndirectBuffer(reinterpret_cast<VAddr>(inner.data()), inner.size())
            .EventWrite(0x39, 1, scratch)
            .Marker(0x68750776, {0})
            .NamedMarker(0x6875000E, "name", 5)
            .ReleaseMem(label + 32, 1 + rng() % 5, 2, 3)
            .ClearState();
        return b;
    }

    void Mutate(Pm4Builder& b, std::mt19937& rng) {
        const u32 edits = 1 + rng() % 6;
        // The size is tested before each edit because a truncation can leave the stream empty, and
        // the remainder by zero on the next line would be undefined.
        for (u32 i = 0; i < edits && b.Size() != 0; ++i) {
            const u32 at = rng() % b.Size();
            switch (rng() % 5) {
            case 0:
                b.Corrupt(at, b.Words()[at] ^ (1u << (rng() % 32)));
                break;
            case 1:
                b.Corrupt(at, rng());
                break;
            case 2:
                b.Truncate(rng() % 8);
                break;
            case 3: // a header with a random opcode and count
                // The count goes up to 63, so the header can claim 65 dwords, often more than the
                // stream still holds.
                b.Corrupt(at, (3u << 30) | ((rng() % 64) << 16) | ((rng() % 256) << 8));
                break;
            default:
                // Adds -1, 0 or +1: a dword of 0 can wrap to 0xFFFFFFFF, and some edits change
                // nothing.
                b.Corrupt(at, b.Words()[at] + (rng() % 3) - 1);
                break;
            }
        }
    }

    bool SettledOrWaiting(Liverpool& gpu) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        while (std::chrono::steady_clock::now() < deadline) {
            if (gpu.NumPendingSubmissions() == 0) {
                return true;
            }
            // Starts true, so if the last tasks finish between the pending count above and this
            // scan, the queues look empty and the answer is still true.
            bool all_waiting = true;
            for (u32 q = 0; q < Liverpool::NumQueues && all_waiting; ++q) {
                if (gpu.QueuedTasks(q) != 0 && gpu.QueueWaitPoint(q) == WaitPoint::None) {
                    all_waiting = false;
                }
            }
            if (all_waiting) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return false;
    }

    FakeGuestMemory memory{64_MB};
    Platform::IrqController irq;
};

TEST_P(FuzzTest, MutatedStreamsAreSkippedOrWaitAtAWaitPoint) {
    const bool with_renderer = GetParam();
    LogCapture quiet; // keeps the skipped-packet lines out of the console
    for (u32 seed = 0; seed < 120; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng{seed};
        FakeRasterizer rasterizer{true};
        // Declared after the renderer, so it is destroyed first and never outlives the object it
        // is bound to. Its destructor may run with tasks still parked at a wait point.
        Liverpool gpu{memory, LiverpoolConfig{}, irq};
        if (with_renderer) {
            gpu.BindRasterizer(&rasterizer);
        }
        const auto ring = gpu.MapComputeQueue(memory.Alloc(16), memory.Alloc(16), 256, 1);
        ASSERT_TRUE(ring.has_value());
        for (u32 round = 0; round < 3; ++round) {
            Pm4Builder dcb = BaseStream(rng);
            Mutate(dcb, rng);
            Pm4Builder ccb;
            ccb.WriteConstRam(rng() % 64 * 4, {1, 2}).IncrementCeCounter().WaitOnDeCounterDiff(
                rng() % 3).DumpConstRam(0, 2, memory.Alloc(16));
            Mutate(ccb, rng);
            // The results of the submissions are ignored: a refused stream passes as well as one
            // that is skipped through.
            gpu.SubmitGraphics(memory.Place(dcb.Words()), memory.Place(ccb.Words()));
            Pm4Builder acb = BaseStream(rng);
            Mutate(acb, rng);
            gpu.SubmitAsc(*ring, memory.Place(acb.Words()));
        }
        ASSERT_TRUE(SettledOrWaiting(gpu));
    }
}

INSTANTIATE_TEST_SUITE_P(Renderer, FuzzTest, ::testing::Values(false, true));

} // namespace
} // namespace Test
