/*
 * Draws a few coloured quads on a Vulkan device and checks what the scheduler measures about them:
 * occlusion counts, GPU busy time, timed draws and fused multi-draws. One quad table feeds both
 * the uploaded geometry and the picture computed on the CPU, so counts and pixels can be compared
 * exactly. A drawing test prepares the target, picks the recording route, opens a rendering and
 * draws; query results are read only after the pixels have come back. The work profiling tests
 * also set an environment variable whose value is cached, so each change must clear that cache.
 */
#include <cstdlib>
#include <numeric>
#include <vector>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "common/perf_counters.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "render/vulkan/vk_test_draw.h"

namespace Render::Vk {
namespace {

using Test::DrawTarget;
using Test::VulkanDevice;

// Quad edges must stay within these bounds, because Expected writes by index without a check. The
// quad ending at (32, 32) has its last pixel at 31 * 32 + 31 = 1023, the final element.
constexpr u32 Width = 32;
constexpr u32 Height = 32;

// Red goes into the lowest byte and alpha is fixed at 255, so pure blue gives 0xffff0000 and no
// drawn pixel is ever 0. Inputs must lie in 0 to 1, or one channel spills into the next.
u32 Rgba(float r, float g, float b) {
    const auto byte = [](float v) { return static_cast<u32>(v * 255.0f + 0.5f); };
    return byte(r) | byte(g) << 8 | byte(b) << 16 | 0xffu << 24;
}

struct Quad {
    u32 x0, y0, x1, y1;
    float r, g, b;
    // x1 and y1 are exclusive and must not be below x0 and y0, or the unsigned product wraps. {8,
    // 8, 24, 16} gives 16 * 8 = 128.
    u32 Pixels() const { return (x1 - x0) * (y1 - y0); }
};

// Quads that do not overlap, so every pixel has one expected colour.
const std::vector<Quad> quads{
    {0, 0, 8, 4, 1, 0, 0},      {8, 8, 24, 16, 0, 1, 0},  {0, 30, 32, 32, 0, 0, 1},
    {24, 0, 32, 8, 1, 1, 0},    {2, 18, 6, 28, 1, 0, 1},  {10, 20, 30, 26, 0, 1, 1},
};

std::vector<u32> Expected() {
    std::vector<u32> pixels(Width * Height, 0);
    for (const Quad& q : quads) {
        for (u32 y = q.y0; y < q.y1; ++y) {
            for (u32 x = q.x0; x < q.x1; ++x) {
                pixels[y * Width + x] = Rgba(q.r, q.g, q.b);
            }
        }
    }
    return pixels;
}

// The quads share one index list in table order, six indices each. DrawQuad depends on this
// layout: it starts at i * 6 and passes vertex offset 0, so indices count from the start of the
// whole vertex list.
void UploadQuads(DrawTarget& target) {
    std::vector<Test::ColourVertex> vertices;
    std::vector<u32> indices;
    for (const Quad& q : quads) {
        Test::AddQuad(vertices, indices, Width, Height, q.x0, q.y0, q.x1, q.y1, q.r, q.g, q.b);
    }
    target.SetGeometry(vertices, indices);
}

// Quad i as an indexed draw through the sink.
void DrawQuad(Scheduler& scheduler, const DrawTarget& target, u32 i) {
    // As the rasterizer records a draw: an open guest query begins first, the pipeline bound.
    scheduler.BeginPendingOcclusion();
    // Handle and index are captured by value, so the command keeps no reference to this call's
    // arguments if the recording thread runs it later.
    scheduler.Sink().Emit([buffer = target.IndexBuffer(), i](VkCommandBuffer cmd) {
        Dispatch().vkCmdBindIndexBuffer(cmd, buffer, 0, VK_INDEX_TYPE_UINT32);
        Dispatch().vkCmdDrawIndexed(cmd, 6, 1, i * 6, 0, 0);
    });
}

// A rendering that keeps what is drawn; `n` makes it differ from the others.
RenderState KeepingRendering(const DrawTarget& target, u8 n) {
    RenderState state = target.Rendering();
    // Loading instead of clearing keeps the quads of earlier renderings for the final readback.
    state.colour[0].clear_on_load = 0;
    state.reserved[0] = n;
    return state;
}

// Indices are read one by one, so they need not be consecutive in the pool. The wait flag blocks
// until a result is there, so the commands must have been submitted first; both callers read the
// pixels before this.
std::vector<u64> ReadOcclusion(VkDevice device, const Scheduler::OcclusionQueries& queries) {
    std::vector<u64> counts;
    for (const u32 index : queries.indices) {
        // A failed read leaves this impossible count, which cannot pass for a real one. The check
        // is an EXPECT because ASSERT does not compile in a function that returns a value.
        u64 count = ~0ull;
        EXPECT_EQ(Dispatch().vkGetQueryPoolResults(device, queries.pool, index, 1, sizeof(count),
                                                   &count, sizeof(count),
                                                   VK_QUERY_RESULT_64_BIT |
                                                       VK_QUERY_RESULT_WAIT_BIT),
                  VK_SUCCESS);
        counts.push_back(count);
    }
    return counts;
}

// Commands through the recorder ring (true) or straight into the command buffer (false).
class Profiling : public VulkanDevice, public ::testing::WithParamInterface<bool> {
protected:
    // The ring needs both steps: the thread enabled and direct mode cleared. The drawing tests
    // call this after PrepareForDrawing.
    void UseRoute(Scheduler& scheduler) {
        if (GetParam()) {
            scheduler.EnableRecordingThread();
            scheduler.ClearDirectMode();
        }
    }
};

TEST_P(Profiling, OcclusionCountsEqualTheFragmentsOfEachRendering) {
    DrawTarget target{*instance, Width, Height};
    UploadQuads(target);
    Scheduler scheduler{*instance};
    target.PrepareForDrawing(scheduler);
    UseRoute(scheduler);
    // An empty rendering, whose end provides reset queries for the guest query below. Without it
    // the query would meet the incomplete case of the next test.
    scheduler.BeginRendering(target.Rendering());
    scheduler.EndRendering();
    // One guest query over three renderings, one quad each.
    scheduler.BeginOcclusionQuery();
    for (u32 i = 0; i < 3; ++i) {
        // The differing number makes each pass a rendering of its own, so the single guest query
        // yields three indices.
        scheduler.BeginRendering(KeepingRendering(target, static_cast<u8>(i + 1)));
        target.BindPipeline(scheduler);
        DrawQuad(scheduler, target, i);
    }
    // The third rendering is still open, so quad 3 shows that counting stops with the query and
    // not with the rendering.
    const auto queries = scheduler.EndOcclusionQuery();
    // Outside the query: drawn, not counted.
    DrawQuad(scheduler, target, 3);
    const auto pixels = target.ReadPixels(scheduler);
    ASSERT_FALSE(queries.incomplete);
    ASSERT_EQ(queries.indices.size(), 3u);
    const auto counts = ReadOcclusion(instance->GetDevice(), queries);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(counts[i], quads[i].Pixels()) << "rendering " << i;
    }
    // Without overlap, fragments equal nonzero pixels: 32 + 128 + 64 counted and 64 uncounted make
    // 288.
    const auto drawn = static_cast<u64>(std::count_if(
        pixels.begin(), pixels.end(), [](u32 p) { return p != 0; }));
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), u64{0}) + quads[3].Pixels(), drawn);
}

TEST_P(Profiling, AQueryBegunInsideTheFirstRenderingFindsNoResetQuery) {
    DrawTarget target{*instance, Width, Height};
    UploadQuads(target);
    Scheduler scheduler{*instance};
    target.PrepareForDrawing(scheduler);
    UseRoute(scheduler);
    scheduler.BeginRendering(target.Rendering());
    target.BindPipeline(scheduler);
    scheduler.BeginOcclusionQuery(); // queries are reset outside renderings only
    DrawQuad(scheduler, target, 0);
    // An incomplete result without indices is distinct from a query that counted zero fragments.
    const auto first = scheduler.EndOcclusionQuery();
    EXPECT_TRUE(first.incomplete);
    EXPECT_TRUE(first.indices.empty());
    // The rendering's end filled the window: the next query is counted.
    scheduler.BeginRendering(KeepingRendering(target, 1));
    target.BindPipeline(scheduler);
    scheduler.BeginOcclusionQuery();
    DrawQuad(scheduler, target, 1);
    const auto second = scheduler.EndOcclusionQuery();
    target.ReadPixels(scheduler);
    EXPECT_FALSE(second.incomplete);
    ASSERT_EQ(second.indices.size(), 1u);
    EXPECT_EQ(ReadOcclusion(instance->GetDevice(), second)[0], quads[1].Pixels());
}

TEST_P(Profiling, CommandBufferTimestampsAddToTheGpuBusyTotal) {
    DrawTarget target{*instance, Width, Height};
    UploadQuads(target);
    Scheduler scheduler{*instance};
    scheduler.MeasureGpuTime();
    ASSERT_TRUE(scheduler.HasGpuTiming());
    // The counter is not tied to this scheduler and may already hold time from earlier tests, so
    // only its growth is checked.
    const u64 busy_before = Common::Perf::SumCounter(Common::Perf::Counter::GpuBusyNs);
    target.PrepareForDrawing(scheduler);
    UseRoute(scheduler);
    for (int frame = 0; frame < 3; ++frame) {
        scheduler.BeginRendering(target.Rendering());
        target.BindPipeline(scheduler);
        for (u32 i = 0; i < quads.size(); ++i) {
            DrawQuad(scheduler, target, i);
        }
        // With each frame finished on the GPU, a later submission can read its timestamps.
        scheduler.Wait(scheduler.CurrentTick());
    }
    // Each submission reads the pairs of the command buffers the GPU has finished.
    scheduler.Flush();
    // Draining completes what is still queued in the ring before this thread reads the counter.
    if (scheduler.Recorder()) {
        scheduler.Recorder()->Drain();
    }
    EXPECT_GT(Common::Perf::SumCounter(Common::Perf::Counter::GpuBusyNs), busy_before);
}

TEST_P(Profiling, FrameSpansTakeSlotsOnlyWithTiming) {
    Scheduler untimed{*instance};
    EXPECT_EQ(untimed.BeginFrameTimestamp(untimed.CommandBuffer()), Scheduler::NoFrameSlot);
    Scheduler scheduler{*instance};
    scheduler.MeasureGpuTime();
    UseRoute(scheduler);
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    // Both spans are open at once and take slots from 0 upwards; they may overlap without nesting,
    // as the first one ends first.
    const u32 a = scheduler.BeginFrameTimestamp(cmd);
    const u32 b = scheduler.BeginFrameTimestamp(cmd);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    scheduler.EndFrameTimestamp(cmd, a, 0);
    scheduler.EndFrameTimestamp(cmd, b, 1);
    scheduler.EndFrameTimestamp(cmd, b, 2);                      // no such kind: nothing
    scheduler.EndFrameTimestamp(cmd, Scheduler::NoFrameSlot, 0); // nothing
    scheduler.Wait(scheduler.CurrentTick());
    scheduler.Flush();
}

INSTANTIATE_TEST_SUITE_P(Routes, Profiling, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Recorder" : "Direct"; });

class WorkProfiling : public VulkanDevice {
protected:
    // Runs even after a failed ASSERT, so the setting does not leak into later tests.
    void TearDown() override {
        unsetenv("VANTOR_GPU_PROFILE");
        Common::ClearEnvSwitchCache();
        VulkanDevice::TearDown();
    }
    // Call this before creating the scheduler that should see the value; without the cache clear,
    // an earlier reading would still apply.
    static void SetProfile(const char* value) {
        setenv("VANTOR_GPU_PROFILE", value, 1);
        Common::ClearEnvSwitchCache();
    }
};

TEST_F(WorkProfiling, OnlyTheFirstCharacterOneOrTwoTurnsItOn) {
    const struct {
        const char* value;
        bool on;
        const char* line;
    } cases[] = {
        {"0", false, nullptr},
        {"3", false, nullptr},
        {"", false, nullptr},
        {"1yes", true, "GPU work profiling: on (VANTOR_GPU_PROFILE); it slows the GPU"},
        {"2", true, "GPU work profiling: one frame in 500 (VANTOR_GPU_PROFILE=2)"},
    };
    // The log is cleared for each value, so a line from the previous case cannot satisfy this one.
    // "1yes" is on through its first character, while "3" stays off.
    for (const auto& c : cases) {
        SetProfile(c.value);
        log->Clear();
        Scheduler scheduler{*instance};
        scheduler.MeasureGpuTime();
        EXPECT_EQ(scheduler.IsWorkProfiling(), c.on) << "'" << c.value << "'";
        if (c.line) {
            EXPECT_TRUE(log->Contains(c.line)) << c.value;
        }
    }
}

TEST_F(WorkProfiling, DrawsAreTimedOrCountedUntimed) {
    DrawTarget target{*instance, Width, Height};
    UploadQuads(target);
    const auto draw_timed = [&](Scheduler& scheduler) {
        scheduler.BeginRendering(target.Rendering());
        target.BindPipeline(scheduler);
        for (u32 i = 0; i < quads.size(); ++i) {
            scheduler.BeginGpuTimestamp();
            DrawQuad(scheduler, target, i);
            scheduler.EndGpuTimestamp(2, 0x1234 + i);
        }
        scheduler.EndGpuTimestamp(2, 1); // no open span: nothing written
    };
    {
        Scheduler scheduler{*instance};
        scheduler.MeasureGpuTime();
        target.PrepareForDrawing(scheduler);
        draw_timed(scheduler);
        // Timing alone does not time draws: the six are counted as untimed, and the unmatched end
        // adds no seventh.
        EXPECT_EQ(scheduler.UntimedCommands(), quads.size());
        scheduler.Wait(scheduler.CurrentTick());
    }
    SetProfile("1");
    Scheduler scheduler{*instance};
    scheduler.MeasureGpuTime();
    ASSERT_TRUE(scheduler.IsWorkProfiling());
    scheduler.Flush(); // the session opened before timing was set up has no slot
    scheduler.EnableRecordingThread();
    for (int frame = 0; frame < 3; ++frame) {
        target.PrepareForDrawing(scheduler);
        // Repeated each frame after the preparation, so the draws use the ring whatever mode the
        // earlier steps left behind.
        scheduler.ClearDirectMode();
        draw_timed(scheduler);
        EXPECT_EQ(target.ReadPixels(scheduler), Expected());
    }
    EXPECT_EQ(scheduler.UntimedCommands(), 0u);
}

TEST_F(VulkanDevice, FusedAndUnfusedMultiDrawFramesArePixelEqual) {
    if (instance->GetMaxMultiDrawCount() < 2) {
        GTEST_SKIP() << "the device has no multi-draw";
    }
    DrawTarget target{*instance, Width, Height};
    UploadQuads(target);
    const auto frame = [&](bool fuse, CommandRecorder::Stats* stats) {
        Scheduler scheduler{*instance};
        target.PrepareForDrawing(scheduler);
        scheduler.EnableRecordingThread();
        if (!fuse) {
            // Zero turns fusing off, and has to be set before the first draw is recorded.
            scheduler.Recorder()->SetDrawsPerMultiDraw(0);
        }
        scheduler.ClearDirectMode();
        scheduler.BeginRendering(target.Rendering());
        target.BindPipeline(scheduler);
        auto* recorder = scheduler.Recorder();
        // The result is dropped on purpose: it resets the counts, so the later reading covers this
        // loop's draws.
        recorder->TakeStats();
        for (u32 i = 0; i < quads.size(); ++i) {
            // Rebinding the same index buffer keeps a run going.
            recorder->BindIndexBuffer({target.IndexBuffer(), 0, VK_INDEX_TYPE_UINT32});
            recorder->DrawIndexed({6, 1, i * 6, 0, 0});
        }
        recorder->Drain();
        // Before the submission's report takes them.
        *stats = recorder->TakeStats();
        return target.ReadPixels(scheduler);
    };
    CommandRecorder::Stats fused_stats, unfused_stats;
    const auto fused = frame(true, &fused_stats);
    const auto unfused = frame(false, &unfused_stats);
    EXPECT_GT(fused_stats.draws_fused, 0u);
    EXPECT_EQ(unfused_stats.draws_fused, 0u);
    EXPECT_EQ(fused, unfused);
    // Comparing the two frames alone would pass if both were wrong in the same way.
    EXPECT_EQ(fused, Expected());
}

} // namespace
} // namespace Render::Vk
