#pragma once

// The draw tests' common ground: a Size x Size linear RGBA8 target in the test memory, the
// triangle draw's registers, a CPU rasteriser of the triangles and the target read back from
// the texture cache's image through its write-back into guest memory.

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/vk_draw_pipe.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/vk_rasterizer_fixture.h"

namespace Render::Vk {
namespace {

#ifdef PIPELINE_PROGRAMS_DIR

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
inline std::vector<bool> ReferenceCoverage(std::array<Vertex, 3> v, u32 size = Size) {
    const auto edge = [](Vertex a, Vertex b, s64 px, s64 py) {
        return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
    };
    if (edge(v[0], v[1], v[2].x, v[2].y) < 0) {
        std::swap(v[1], v[2]);
    }
    std::vector<bool> covered(size * size);
    for (u32 y = 0; y < size; ++y) {
        for (u32 x = 0; x < size; ++x) {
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
            covered[y * size + x] = inside;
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
        SetUpTriangleDraw(dcb, vs, ps, VertexAddress, TargetAddress, Size);
    }

    void PlaceVertices(const std::array<Vertex, 3>& pixels) { PlaceShape(VertexAddress, pixels); }

    /// One triangle drawn by `vs` and the texturing pixel stage `ps` with its two resources,
    /// submitted and waited for.
    void DrawTextured(VAddr vs, VAddr ps, const std::array<u32, 8>& first,
                      const std::array<u32, 8>& second);

    /// The target's pixels after the draws, as written back into guest memory.
    std::vector<u32> ReadTarget() {
        Finish();
        rasterizer->Textures().ProcessDownloads();
        std::vector<u32> pixels(Size * Size);
        std::memcpy(pixels.data(), guest.bytes.data() + (TargetAddress - Base), Size * Size * 4);
        return pixels;
    }

    /// The draw-recording thread waits, before the records that follow, until the stream
    /// submitted next is in its pipe whole: a stream is replayed once it is all there, so how
    /// runs form does not depend on how far the command thread runs ahead of it.
    void HoldReplayUntilPublished() {
        DrawPipe* const pipe = rasterizer->Pipe();
        if (!pipe) {
            return;
        }
        const u64 drains = pipe->DrainWaits();
        rasterizer->EnqueueToDrawPipe(
            [](void* context, const u8* payload, u32, u32) {
                u64 drains_before;
                std::memcpy(&drains_before, payload, sizeof(drains_before));
                WaitUntilPublishedWhole(*static_cast<const DrawPipe*>(context), drains_before);
            },
            pipe, &drains, sizeof(drains), 0);
    }

    /// In a task of the draw pipe, on the draw-recording thread: returns once nothing more is
    /// published before the task returns. The command processor, at the end of a submission,
    /// waits for the pipe to drain (a drain wait past `drains_before`, the count before the
    /// task was queued); a ring without room for the largest record stops it too. A task run
    /// in place (tasks not in the pipe's order) returns at once.
    static void WaitUntilPublishedWhole(const DrawPipe& pipe, u64 drains_before) {
        if (!AmdGpu::OnDrawRecorderThread) {
            return;
        }
        const auto stopped = [&] {
            return pipe.DrainWaits() != drains_before ||
                   pipe.PublishedPosition() - pipe.ReadPosition() >
                       DrawPipe::RingSize - DrawPipe::MaxRecordSize;
        };
        if (::Test::MsUntil(stopped, std::chrono::steady_clock::now(), ::Test::HangLimit) < 0) {
            ADD_FAILURE() << "the command processor never waited for the draw pipe";
        }
    }

    /// The command processor's first report of its 10 s window takes the pipe's traffic
    /// counters at its first packet: after a packet of nothing, they count from 0.
    void SettleTrafficReport() {
        Submit(::Test::Pm4Builder{}.Nop(1));
        Sync();
        rasterizer->TakeDrawPipeReport();
    }

    /// Make, then the caches take the whole of the test memory and the target is cleared to
    /// the background.
    void Start(u32 threads) {
        MakeMapped(threads);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
    }

    /// Vertices in pixel coordinates (1/256 units) into guest memory at `address`, 16 bytes a
    /// vertex, as the vertex stage fetches them.
    void PlaceShape(VAddr address, std::span<const Vertex> pixels) {
        for (u32 i = 0; i < pixels.size(); ++i) {
            const std::array<f32, 4> position{
                static_cast<f32>(pixels[i].x) / 256.0f / (Size / 2.0f) - 1.0f,
                static_cast<f32>(pixels[i].y) / 256.0f / (Size / 2.0f) - 1.0f, 0.5f, 1.0f};
            std::memcpy(guest.bytes.data() + (address - Base) + 16 * i, position.data(), 16);
        }
    }
};

/// Triangle k of eight that overlap over the target, in four columns and two rows.
inline std::array<Vertex, 3> GridTriangle(u32 k) {
    const s64 x = (k % 4) * 12 + 2;
    const s64 y = (k / 4) * 20 + 2;
    return {{{x * 256, y * 256}, {(x + 26) * 256, (y + 4) * 256}, {(x + 6) * 256, (y + 34) * 256}}};
}

/// The pixel stage's user data for colour c of eight (bit 0 red, 1 green, 2 blue), and the
/// target pixel it gives.
inline std::array<u32, 4> UserColour(u32 c) {
    return {std::bit_cast<u32>(c & 1 ? 1.0f : 0.0f), std::bit_cast<u32>(c & 2 ? 1.0f : 0.0f),
            std::bit_cast<u32>(c & 4 ? 1.0f : 0.0f), std::bit_cast<u32>(1.0f)};
}
inline u32 ColourPixel(u32 c) {
    return (c & 1 ? 0xFFu : 0) | (c & 2 ? 0xFF00u : 0) | (c & 4 ? 0xFF0000u : 0) | 0xFF000000u;
}

/// A linear 64 x 64 RGBA8 texture at `address` with `levels` mip levels, as a T#.
inline std::array<u32, 8> LinearTexture(VAddr address, u32 levels = 1) {
    return {static_cast<u32>(address >> 8),
            static_cast<u32>(address >> 40) | 10u << 20,
            (Size - 1) | (Size - 1) << 14,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | (levels - 1) << 16 | 8u << 20 | 9u << 28,
            (Size - 1) << 13,
            0,
            0,
            0};
}

/// The texturing pixel stage at `ps` with two 8-dword resources in its user data 0 to 15 (what
/// it samples and what it writes or samples second; often one image twice).
inline void SetTwoResourcePixelStage(::Test::Pm4Builder& dcb, VAddr ps,
                                     const std::array<u32, 8>& first,
                                     const std::array<u32, 8>& second) {
    dcb.SetShReg(AmdGpu::Regs::SPI_SHADER_PGM_LO_PS - AmdGpu::Regs::ShBase,
                 {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 3 | 2u << 6, 16u << 1});
    dcb.SetShReg(AmdGpu::Regs::SPI_SHADER_USER_DATA_PS_0 - AmdGpu::Regs::ShBase,
                 {first[0], first[1], first[2], first[3], first[4], first[5], first[6], first[7],
                  second[0], second[1], second[2], second[3], second[4], second[5], second[6],
                  second[7]});
}

inline void RasterizerDrawTest::DrawTextured(VAddr vs, VAddr ps, const std::array<u32, 8>& first,
                                             const std::array<u32, 8>& second) {
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    SetTwoResourcePixelStage(dcb, ps, first, second);
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
}

/// The picture a draw covering `covered` in `inside` leaves on the background.
inline std::vector<u32> CoveredPicture(const std::vector<bool>& covered, u32 inside) {
    std::vector<u32> picture(covered.size(), Background);
    for (u32 p = 0; p < covered.size(); ++p) {
        picture[p] = covered[p] ? inside : Background;
    }
    return picture;
}

/// The pixels that differ from the wanted picture; the first few are reported.
inline u32 CountWrongPixels(std::span<const u32> pixels, std::span<const u32> want,
                            u32 width = Size) {
    u32 wrong = 0;
    for (u32 p = 0; p < want.size(); ++p) {
        if (pixels[p] != want[p] && wrong++ < 4) {
            ADD_FAILURE() << "pixel (" << p % width << ", " << p / width << ") is " << std::hex
                          << pixels[p] << ", not " << want[p];
        }
    }
    return wrong;
}

#endif

} // namespace
} // namespace Render::Vk
