// Draws from command streams recorded into the game's own colour targets: the command
// processor, the draw pipe, the pipeline, texture and buffer caches on the CPU device, the
// target read back from the texture cache's image through its write-back into guest memory.

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/vk_rasterizer_fixture.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

/// A test program (llvm-mc output) as the console stores a shader, in the command
/// processor's memory: the jump to the header, the code, the "OrbShdr" block with its hash.
VAddr PlaceProgram(::Test::FakeGuestMemory& memory, const std::string& name, u64 hash) {
    std::ifstream in{std::string{PIPELINE_PROGRAMS_DIR} + "/" + name + ".bin", std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_FALSE(bytes.empty()) << name;
    std::vector<u32> body(bytes.size() / 4);
    std::memcpy(body.data(), bytes.data(), body.size() * 4);
    const u32 literal = static_cast<u32>(body.size() + 1) / 2;
    const u32 code_words = literal * 2 + 2;
    std::vector<u32> words(code_words + 6, 0xBF810000u); // s_endpgm
    words[0] = 0xBEEB03FF;
    words[1] = literal;
    std::copy(body.begin(), body.end(), words.begin() + 2);
    u32* block = words.data() + code_words;
    std::memcpy(block, "OrbShdr", 7);
    block[2] = (code_words * 4) << 8;
    block[3] = 0;
    std::memcpy(block + 4, &hash, 8);
    return reinterpret_cast<VAddr>(memory.Place(words).data());
}

constexpr u32 Size = 64;
constexpr VAddr TargetAddress = Base + 0x100000;
constexpr VAddr VertexAddress = Base + 0x10000;
constexpr u32 Background = 0x11111111;
constexpr u32 Magenta = 0xFFFF00FF; // (1, 0, 1, 1) as RGBA8 bytes in a little-endian word

/// Pixel coordinates in 1/256 units (the rasteriser's sub-pixel grid), y down.
struct Vertex {
    s64 x;
    s64 y;
};

/// Which pixel centres of a Size x Size target the triangle covers: edge functions in exact
/// integers with the top-left rule (a centre on an edge counts for top and left edges only).
std::vector<bool> ReferenceCoverage(std::array<Vertex, 3> v) {
    const auto edge = [](Vertex a, Vertex b, s64 px, s64 py) {
        return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
    };
    if (edge(v[0], v[1], v[2].x, v[2].y) < 0) {
        std::swap(v[1], v[2]);
    }
    std::vector<bool> covered(Size * Size);
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const s64 px = x * 256 + 128;
            const s64 py = y * 256 + 128;
            bool inside = true;
            for (u32 i = 0; i < 3; ++i) {
                const Vertex a = v[i];
                const Vertex b = v[(i + 1) % 3];
                const s64 e = edge(a, b, px, py);
                const bool top_left = (b.y == a.y && b.x > a.x) || b.y < a.y;
                inside = inside && (e > 0 || (e == 0 && top_left));
            }
            covered[y * Size + x] = inside;
        }
    }
    return covered;
}

class RasterizerDrawTest : public RasterizerTest {
public:
    void SetUp() override {
        RasterizerTest::SetUp();
        readback_linear_images = true;
        compiler_threads = 0; // a draw's first use translates its shaders at once
    }

    /// Every register of a draw of the position-fetching vertex stage and the one-colour
    /// pixel stage into a Size x Size linear RGBA8 target at TargetAddress.
    void SetUpDraw(::Test::Pm4Builder& dcb, VAddr vs, VAddr ps) {
        const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
            dcb.SetShReg(reg - Regs::ShBase, values);
        };
        const auto ctx = [&](u32 reg, std::initializer_list<u32> values) {
            dcb.SetContextReg(reg - Regs::ContextBase, values);
        };
        sh(Regs::SPI_SHADER_PGM_LO_VS,
           {static_cast<u32>(vs >> 8), static_cast<u32>(vs >> 40), 1, 8u << 1});
        sh(Regs::SPI_SHADER_PGM_LO_PS, {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 0});
        const std::array<u32, 4> v{static_cast<u32>(VertexAddress),
                                   static_cast<u32>(VertexAddress >> 32) | 16u << 16, 3,
                                   4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
        sh(Regs::SPI_SHADER_USER_DATA_VS_0 + 4, {v[0], v[1], v[2], v[3]});
        ctx(Regs::SPI_PS_INPUT_ENA, {1u << 1, 1u << 1});
        ctx(Regs::SPI_PS_IN_CONTROL, {0});
        ctx(Regs::SPI_SHADER_COL_FORMAT, {9});
        ctx(Regs::CB_COLOR_CONTROL, {1u << 4 | 0xCCu << 16});
        ctx(Regs::CB_TARGET_MASK, {0xF, 0xF});
        ctx(Regs::DB_DEPTH_CONTROL, {0});
        ctx(Regs::PA_SU_SC_MODE_CNTL, {0});
        ctx(Regs::PA_CL_CLIP_CNTL, {1u << 19});
        ctx(Regs::PA_CL_VTE_CNTL, {0x43F});
        const f32 half = Size / 2.0f;
        ctx(Regs::PA_CL_VPORT_XSCALE,
            {std::bit_cast<u32>(half), std::bit_cast<u32>(half), std::bit_cast<u32>(half),
             std::bit_cast<u32>(half), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)});
        const u32 br = Size | Size << 16;
        ctx(Regs::PA_SC_SCREEN_SCISSOR_TL, {0, br});
        ctx(Regs::PA_SC_WINDOW_OFFSET, {0});
        ctx(Regs::PA_SC_WINDOW_SCISSOR_TL, {1u << 31, br});
        ctx(Regs::PA_SC_GENERIC_SCISSOR_TL, {1u << 31, br});
        // Linear aligned 8_8_8_8 unorm.
        ctx(Regs::CB_COLOR0_BASE, {static_cast<u32>(TargetAddress >> 8), Size / 8 - 1,
                                   Size * Size / 64 - 1, 0, 10u << 2, 8});
        dcb.SetUconfigReg(Regs::VGT_PRIMITIVE_TYPE - Regs::UconfigBase, {4});
    }

    void PlaceVertices(const std::array<Vertex, 3>& pixels) {
        for (u32 i = 0; i < 3; ++i) {
            const std::array<f32, 4> position{
                static_cast<f32>(pixels[i].x) / 256.0f / (Size / 2.0f) - 1.0f,
                static_cast<f32>(pixels[i].y) / 256.0f / (Size / 2.0f) - 1.0f, 0.5f, 1.0f};
            std::memcpy(guest.bytes.data() + (VertexAddress - Base) + 16 * i, position.data(), 16);
        }
    }

    /// The target's pixels after the draws, as written back into guest memory.
    std::vector<u32> ReadTarget() {
        Finish();
        rasterizer->Textures().ProcessDownloads();
        std::vector<u32> pixels(Size * Size);
        std::memcpy(pixels.data(), guest.bytes.data() + (TargetAddress - Base), Size * Size * 4);
        return pixels;
    }
};

TEST_F(RasterizerDrawTest, ATriangleFromTheCommandStreamCoversThePixelsTheTopLeftRuleGives) {
    // A horizontal top edge through a row of pixel centres, so the rule decides that row.
    const std::array<Vertex, 3> triangle{{{8 * 256, 2688}, {56 * 256, 2688}, {7744, 58 * 256}}};
    const std::vector<bool> want = ReferenceCoverage(triangle);
    u32 covered = 0;
    for (const bool c : want) {
        covered += c ? 1 : 0;
    }
    ASSERT_GT(covered, 900u);
    struct Case {
        const char* name;
        u32 threads;
        const char* record_thread;
    };
    const Case cases[] = {
        {"pipe, recording thread", 16, "1"},
        {"no pipe, recording thread", 4, "1"},
        {"pipe, no recording thread", 16, "0"},
        {"no pipe, no recording thread", 4, "0"},
    };
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40001);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40002);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_RECORD_THREAD", c.record_thread}};
        if (rasterizer) {
            Finish();
            rasterizer.reset();
            Finish();
        }
        Make(c.threads);
        ASSERT_EQ(rasterizer->HasDrawPipe(), c.threads >= 8);
        rasterizer->PrepareRange(Base, 16 * MiB);
        rasterizer->MapMemory(Base, 16 * MiB);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        PlaceVertices(triangle);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u)
            << rasterizer->LastSkipReason() << ": " << rasterizer->Pipelines()->LastSkipReason();
        const std::vector<u32> pixels = ReadTarget();
        u32 wrong = 0;
        for (u32 i = 0; i < Size * Size; ++i) {
            const u32 expected = want[i] ? Magenta : Background;
            if (pixels[i] != expected && wrong++ < 8) {
                ADD_FAILURE() << "pixel (" << i % Size << ", " << i / Size << ") is " << std::hex
                              << pixels[i] << ", not " << expected;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// The game reads its render target once the end-of-pipe fence after the draw has signalled:
// the fence first writes back what the GPU drew (no download asked for by anybody else), and
// runs the readback prefetch; the end of the frame runs the frame's maintenance once.
TEST_F(RasterizerDrawTest, AFenceAfterADrawLeavesTheDrawnPixelsInGuestMemory) {
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::vector<bool> want = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40011);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40012);
    constexpr VAddr Label = Base + 0xF0000;
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Make(threads);
        rasterizer->PrepareRange(Base, 16 * MiB);
        rasterizer->MapMemory(Base, 16 * MiB);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        PlaceVertices(triangle);
        const auto before = rasterizer->ReadbackPrefetchCalls();
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3);
        dcb.EventWriteEop(Label, 1, 0, 7);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->ReadbackPrefetchCalls().first, before.first + 1);
        EXPECT_EQ(rasterizer->FramesEnded(), 0u);
        u32 wrong = 0;
        for (u32 i = 0; i < Size * Size; ++i) {
            u32 pixel;
            std::memcpy(&pixel, guest.bytes.data() + (TargetAddress - Base) + 4 * i, 4);
            wrong += pixel != (want[i] ? Magenta : Background) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        // The frame's end comes with the batch after the game said its frame was submitted.
        gpu->SubmitDone();
        ::Test::Pm4Builder nop;
        nop.Nop();
        Submit(nop);
        Sync();
        // The frame ends after the batch is counted done: waited for, not read at once.
        EXPECT_GE(::Test::MsUntil([&] { return rasterizer->FramesEnded() >= 1; }), 0.0);
        EXPECT_EQ(rasterizer->FramesEnded(), 1u);
        Destroy();
    }
}

// A dispatch that writes a storage image: the texture cache's image of the T#, in the general
// layout, written back into guest memory where the game reads it.
TEST_F(RasterizerDrawTest, ADispatchWritesItsStorageImageWhereTheGameReadsIt) {
    constexpr VAddr ImageAddress = Base + 0x200000;
    constexpr u32 Width = 64;
    constexpr u32 Height = 8;
    const VAddr program = PlaceProgram(memory, "cs_image_store", 0xD2A40021);
    // Linear aligned 8_8_8_8 unorm, 2D, selects X Y Z W.
    const std::array<u32, 8> image{static_cast<u32>(ImageAddress >> 8),
                                   static_cast<u32>(ImageAddress >> 40) | 10u << 20,
                                   (Width - 1) | (Height - 1) << 14,
                                   4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28,
                                   (Width - 1) << 13,
                                   0,
                                   0,
                                   0};
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Make(threads);
        rasterizer->PrepareRange(Base, 16 * MiB);
        rasterizer->MapMemory(Base, 16 * MiB);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (ImageAddress - Base)),
                    Width * Height, Background);
        ::Test::Pm4Builder dcb;
        const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
            dcb.SetShReg(reg - Regs::ShBase, values);
        };
        sh(Regs::COMPUTE_PGM_LO, {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
        sh(Regs::COMPUTE_PGM_RSRC1, {1, 8u << 1 | 1u << 11});
        sh(Regs::COMPUTE_NUM_THREAD_X, {8, 8, 1});
        sh(Regs::COMPUTE_USER_DATA_0,
           {image[0], image[1], image[2], image[3], image[4], image[5], image[6], image[7]});
        dcb.DispatchDirect(1, 1, 1);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 1u) << rasterizer->LastSkipReason();
        Finish();
        rasterizer->Textures().ProcessDownloads();
        u32 wrong = 0;
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 0; x < Width; ++x) {
                u32 texel;
                std::memcpy(&texel, guest.bytes.data() + (ImageAddress - Base) + 4 * (y * Width + x),
                            4);
                const u32 want = x < 8 ? (4 * x) | (4 * y) << 8 | 0xFFFF0000u : Background;
                if (texel != want && wrong++ < 4) {
                    ADD_FAILURE() << "texel (" << x << ", " << y << ") is " << std::hex << texel
                                  << ", not " << want;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
        Destroy();
    }
}

// Fast clears: a target with CMASK starts out cleared, so its first draw loads the clear
// colour; an eliminate-fast-clear draw writes the clear colour only into layers the CMASK says
// are cleared, which a fill of the CMASK makes them.
TEST_F(RasterizerDrawTest, ACmaskFillThenAnEliminateFastClearDrawLeavesEveryPixelTheClearColour) {
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40031);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40032);
    constexpr VAddr Cmask = Base + 0x180000;
    constexpr u32 Green = 0xFF00FF00; // (0, 1, 0, 1) as RGBA8 bytes
    const auto count = [&](auto want) {
        const std::vector<u32> pixels = ReadTarget();
        u32 wrong = 0;
        for (u32 i = 0; i < Size * Size; ++i) {
            wrong += pixels[i] != want(i) ? 1 : 0;
        }
        return wrong;
    };
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Make(threads);
        rasterizer->PrepareRange(Base, 16 * MiB);
        rasterizer->MapMemory(Base, 16 * MiB);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        PlaceVertices(triangle);
        const auto fast_clear_target = [&](::Test::Pm4Builder& dcb, u32 mode) {
            SetUpDraw(dcb, vs, ps);
            dcb.SetContextReg(Regs::CB_COLOR0_INFO - Regs::ContextBase, {10u << 2 | 1u << 13});
            dcb.SetContextReg(Regs::CB_COLOR0_CMASK - Regs::ContextBase,
                              {static_cast<u32>(Cmask >> 8)});
            dcb.SetContextReg(Regs::CB_COLOR0_CLEAR_WORD0 - Regs::ContextBase, {Green, 0});
            dcb.SetContextReg(Regs::CB_COLOR_CONTROL - Regs::ContextBase, {mode << 4 | 0xCCu << 16});
            dcb.DrawIndexAuto(3);
        };
        ::Test::Pm4Builder first;
        fast_clear_target(first, 1);
        Submit(first);
        Sync();
        const auto drawn = [&](u32 i) { return covered[i] ? Magenta : Green; };
        EXPECT_EQ(count(drawn), 0u) << "the first draw loads the clear colour";

        ::Test::Pm4Builder eliminate;
        fast_clear_target(eliminate, 2);
        Submit(eliminate);
        Sync();
        EXPECT_EQ(count(drawn), 0u) << "the layer was not cleared since: nothing changes";

        rasterizer->FillBuffer(Cmask, 256, 0, false);
        ::Test::Pm4Builder again;
        fast_clear_target(again, 2);
        Submit(again);
        Sync();
        EXPECT_EQ(count([](u32) { return Green; }), 0u);
        EXPECT_EQ(rasterizer->DrawsRecorded(), 1u) << "eliminations draw nothing";
        Destroy();
    }
}

#endif

} // namespace
} // namespace Render::Vk
