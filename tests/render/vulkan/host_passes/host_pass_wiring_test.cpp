// The host passes reached through the rasterizer's draw entry: a probe entry under the hash
// of a pixel shader assembled for the tests (it writes one colour where its triangle covers)
// is run in the draw's place once the target is in the texture cache, and the shader draws
// while the probe leaves the draw to the game. The probe's hash comes from the process's
// VANTOR_HOST_PASS_PROBE (read once), so this program runs on its own with that switch set.

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/vk_rasterizer_fixture.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

#ifdef PIPELINE_PROGRAMS_DIR

constexpr u32 Size = 64;
constexpr VAddr TargetAddress = Base + 0x100000;
constexpr VAddr VertexAddress = Base + 0x10000;
constexpr u32 Background = 0x11111111;
constexpr u32 Magenta = 0xFFFF00FF; // what both the shader and the probe write
constexpr u64 SentinelHash = 0xD2A40050;

class HostPassWiringTest : public RasterizerTest {
public:
    void SetUp() override {
        RasterizerTest::SetUp();
        readback_linear_images = true;
        compiler_threads = 0;
    }

    std::vector<u32> ReadTarget() {
        Finish();
        rasterizer->Textures().ProcessDownloads();
        std::vector<u32> pixels(Size * Size);
        std::memcpy(pixels.data(), guest.bytes.data() + (TargetAddress - Base), Size * Size * 4);
        return pixels;
    }
};

TEST_F(HostPassWiringTest, TheProbeTakesTheDrawOnceItsTargetIsCachedAndTheShaderDrawsBefore) {
    if (IsSkipped()) {
        return;
    }
    const char* probe = std::getenv("VANTOR_HOST_PASS_PROBE");
    if (!probe || std::strtoull(probe, nullptr, 16) != SentinelHash) {
        GTEST_SKIP() << "runs with VANTOR_HOST_PASS_PROBE=0xd2a40050";
    }
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40051);
    const VAddr ps = PlaceProgram(memory, "ps_colour", SentinelHash);
    Make(4);
    rasterizer->PrepareRange(Base, 16 * MiB);
    rasterizer->MapMemory(Base, 16 * MiB);
    std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)), Size * Size,
                Background);
    // A triangle over the left part of the target only.
    const std::array<std::array<f32, 4>, 3> positions{{{-1, -1, 0.5f, 1},
                                                       {0, -1, 0.5f, 1},
                                                       {-1, 0, 0.5f, 1}}};
    std::memcpy(guest.bytes.data() + (VertexAddress - Base), positions.data(),
                sizeof(positions));
    const auto draw = [&] {
        ::Test::Pm4Builder dcb;
        SetUpTriangleDraw(dcb, vs, ps, VertexAddress, TargetAddress, Size);
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
    };

    // The first draw: the target is not cached yet, the probe (find only) leaves the draw to
    // the shader, which colours the triangle alone.
    draw();
    ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
    std::vector<u32> pixels = ReadTarget();
    const u32 corner = pixels[(Size - 1) * Size + Size - 1];
    EXPECT_EQ(pixels[0], Magenta);
    EXPECT_EQ(corner, Background) << "the shader covers only its triangle";

    // The second draw: the probe finds the target and stands in for the draw, which is not
    // recorded. (It clears the cached image; a pass schedules no write-back, so guest memory
    // keeps the first draw's triangle.)
    ::Test::LogCapture log;
    draw();
    Finish();
    EXPECT_EQ(rasterizer->DrawsRecorded(), 1u) << "the pass took the draw";
    EXPECT_TRUE(log.Contains("Host pass 'probe' made 1 times"));
}

#endif

} // namespace
} // namespace Render::Vk
