// Dispatches recorded from command streams among draws, on the CPU device with synchronisation
// validation: a dispatch never runs inside a draw's rendering, the barriers it needs against
// the draws before it, the shader done on the host instead, and what each dispatch reports.

#include <array>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"

namespace Render::Vk {
namespace {

#ifdef PIPELINE_PROGRAMS_DIR

namespace Regs = AmdGpu::Regs;

/// A 32-byte buffer of 4-byte elements at `address`.
std::array<u32, 4> Sharp32(VAddr address) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | 4u << 16, 8,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
}

class RasterizerDispatchRecordTest : public RasterizerDrawTest {
public:
    static constexpr VAddr Input = Base + 0x10000 + 0x1000;
    static constexpr VAddr Output = Base + 0x20000;

    /// The scaling program (lane n of 8: out[n] = in[n] * 3 + 7) over `input` and `output`.
    void SetUpScale(::Test::Pm4Builder& dcb, VAddr input, VAddr output) {
        const auto in = Sharp32(input);
        const auto out = Sharp32(output);
        dcb.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                     {static_cast<u32>(scale >> 8), static_cast<u32>(scale >> 40)});
        dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase, {1, 8u << 1 | 1u << 7});
        dcb.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {8, 1, 1});
        dcb.SetShReg(Regs::COMPUTE_USER_DATA_0 - Regs::ShBase,
                     {in[0], in[1], in[2], in[3], out[0], out[1], out[2], out[3]});
    }

    void PutWords(VAddr address, std::span<const u32> words) {
        std::memcpy(guest.bytes.data() + (address - Base), words.data(), words.size_bytes());
    }
    /// The eight words at `address` once the GPU is done and guest memory has them back.
    std::array<u32, 8> ReadWords(VAddr address) {
        Finish();
        rasterizer->Buffers().ReadMemory(address, 32, false);
        std::array<u32, 8> words;
        std::memcpy(words.data(), guest.bytes.data() + (address - Base), 32);
        return words;
    }

    VAddr scale = 0;
};

// A dispatch right after a draw, its buffers already on the GPU and ordered before the draw:
// no barrier ends the rendering for it, yet the dispatch is recorded outside it (the
// validation layer reports a dispatch inside a rendering), and computes what it should.
TEST_F(RasterizerDispatchRecordTest, ADispatchAfterADrawIsRecordedOutsideTheDrawsRendering) {
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD15A0001);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD15A0002);
    scale = PlaceProgram(memory, "cs_scale", 0xD15A0003);
    const std::array<Vertex, 3> triangle{
        {{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Start(threads);
        PlaceVertices(triangle);
        const std::array<u32, 8> in{1, 2, 3, 4, 5, 6, 7, threads};
        PutWords(Input, in);
        ::Test::Pm4Builder dcb;
        // The first dispatch brings its buffers to the GPU; the draw's barrier orders them
        // before the draw, so the second needs none.
        SetUpScale(dcb, Input, Output);
        dcb.DispatchDirect(1, 1, 1);
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3);
        dcb.DispatchDirect(1, 1, 1);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 2u) << rasterizer->LastSkipReason();
        const std::array<u32, 8> out = ReadWords(Output);
        for (u32 n = 0; n < 8; ++n) {
            EXPECT_EQ(out[n], in[n] * 3 + 7) << "lane " << n;
        }
        std::vector<u32> want(Size * Size);
        for (u32 i = 0; i < want.size(); ++i) {
            want[i] = covered[i] ? Magenta : Background;
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

// A draw reads its vertices; two tiny dispatches follow it with nothing but register writes
// between them, so the second runs unordered with the first. It writes over the vertices the
// draw read in the same barrier epoch and is ordered after the draw all the same
// (synchronisation validation reports the write after the read without the barrier).
TEST_F(RasterizerDispatchRecordTest, AnUnorderedDispatchIsOrderedAfterTheDrawBeforeIt) {
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD15A0011);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD15A0012);
    scale = PlaceProgram(memory, "cs_scale", 0xD15A0013);
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Start(threads);
        PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
        const std::array<u32, 8> in{1, 2, 3, 4, 5, 6, 7, 8};
        PutWords(Input, in);
        ::Test::Pm4Builder dcb;
        // The first dispatch's buffers on the GPU first, ordered before the draw by its barrier.
        SetUpScale(dcb, Input, Output);
        dcb.DispatchDirect(1, 1, 1);
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3);
        dcb.DispatchDirect(1, 1, 1);
        SetUpScale(dcb, Input, VertexAddress);
        dcb.DispatchDirect(1, 1, 1);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 3u) << rasterizer->LastSkipReason();
        const Rasterizer::UnorderedCounts counts = rasterizer->UnorderedDispatchCounts();
        EXPECT_EQ(counts.dispatches, 1u) << "the last one";
        EXPECT_EQ(counts.barriers_left_out, 0u);
        const std::array<u32, 8> out = ReadWords(VertexAddress);
        for (u32 n = 0; n < 8; ++n) {
            EXPECT_EQ(out[n], in[n] * 3 + 7) << "lane " << n;
        }
        Destroy();
    }
}

#endif

} // namespace
} // namespace Render::Vk
