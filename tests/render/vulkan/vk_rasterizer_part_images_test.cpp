// Runs of textured draws recorded in parts by the draw workers: the parts bind each draw's
// image and sampler themselves from what the draw-recording thread left ready (the stage's
// remembered texture set, or each image from the texture cache's binding memo), and hand a
// draw back when an image or sampler is not ready. The picture is the same as the CPU's model
// of the draws with and without workers.

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/vulkan/vk_draw_pipe.h"
#include "render/vulkan/vk_draw_worker.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

constexpr u32 Textures = 4;
constexpr VAddr TextureBase = Base + 0x300000;
constexpr u64 TextureBytes = u64{Size} * Size * 4;
constexpr VAddr ShapeBase = Base + 0x20000;

/// Each texture in a 256 KiB page of its own: an image made on a page makes the texture cache's
/// memos of every image on it stale. Texture 3 starts 256 bytes into its first 4 KiB page.
VAddr TextureAddress(u32 t) {
    return TextureBase + t * 0x40000 + (t == 3 ? 0x100 : 0);
}

/// Samplers that sample texel centres alike (point filtering): wrapping, or clamping with a
/// largest level of detail of 1 + n/256 (each n another sampler).
constexpr std::array<u32, 4> WrapSampler{0, 0, 0, 0};
std::array<u32, 4> ClampSampler(u32 n) {
    return {2 | 2 << 3 | 2 << 6, (0x100 + n) << 12, 0, 0};
}

// Every draw samples one of four textures one texel a pixel over one of eight triangles. A
// first stream (drawn by the draw-recording thread alone: too short for a run) binds each
// texture once; then a long stream of draws that change texture and triangle runs in parts:
// - by the same pixel stage: each part's stage finds its remembered texture set;
// - by another pixel stage: no set of that stage is remembered, the parts find each image by
//   itself in the binding memo;
// - after a CPU write to one texture: its set and its image are not ready, the parts hand its
//   draws back ("texture lookup") and count the lookup given up as "image state"; the draw-
//   recording thread uploads the new texels and draws them;
// - with samplers the first stream never made (each draw that clamps another one): their
//   draws are handed back ("new sampler") while the images are all known;
// - with null T#s (no address) in some draws: the parts bind the null image, which samples as
//   zero, as the draw-recording thread does;
// - after a quad drawn into texture 1 as a colour target: its image is left in the target's
//   layout, the parts hand its draws back ("texture lookup", the lookup given up as "layout")
//   and the draw-recording thread samples what the quad drew;
// - after a CPU write into the bytes just before texture 3, in its first 4 KiB page: the image
//   stays clean but stops watching that page; the parts sample it as it is, and once their
//   pieces are played it is watched whole again, as after the draw-recording thread's own.
//   Otherwise a later write into its first bytes would go unseen.
TEST_F(RasterizerDrawTest, TexturedRunsInPartsDrawWhatTheDrawRecordingThreadDraws) {
    constexpr u32 Shapes = 8;
    constexpr u32 Draws = 600;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40201);
    const VAddr first_ps = PlaceProgram(memory, "ps_sample", 0xD2A40202);
    const VAddr other_ps = PlaceProgram(memory, "ps_sample", 0xD2A40203);
    std::array<std::array<Vertex, 3>, Shapes> shapes;
    std::array<std::vector<bool>, Shapes> coverage;
    for (u32 k = 0; k < Shapes; ++k) {
        shapes[k] = GridTriangle(k);
        coverage[k] = ReferenceCoverage(shapes[k]);
    }
    std::array<std::vector<u32>, Textures> texels;
    std::mt19937 random{23};
    for (std::vector<u32>& texture : texels) {
        texture.resize(Size * Size);
        for (u32& texel : texture) {
            texel = static_cast<u32>(random()) | 0xFF000000u;
        }
    }
    std::vector<u32> rewritten = texels[2];
    for (u32& texel : rewritten) {
        texel ^= 0x00FFFFFFu;
    }
    const std::vector<u32> magenta(Size * Size, Magenta);
    const VAddr colour_ps = PlaceProgram(memory, "ps_colour", 0xD2A40204);
    constexpr VAddr QuadAddress = Base + 0x30000;
    constexpr s64 Edge = Size * 256;
    const std::array<Vertex, 6> quad{
        {{0, 0}, {Edge, 0}, {0, Edge}, {Edge, 0}, {Edge, Edge}, {0, Edge}}};

    struct Case {
        const char* name;
        const char* workers;
        bool other_stage = false;   ///< the long stream's pixel stage is not the first one's
        bool cpu_write = false;     ///< texture 2 is written by the CPU between the streams
        bool new_sampler = false;   ///< a third of the long stream's draws clamp, each its own way
        bool page_image = false;    ///< an image is made beside texture 1 between the streams
        bool null_texture = false;  ///< a quarter of the long stream's draws sample a null T#
        bool drawn_into = false;    ///< texture 1 is drawn into between the streams
        bool write_beside = false;  ///< the bytes before texture 3 are written between them
    };
    for (const Case& c : {Case{"remembered sets", "4"}, Case{"remembered sets, no workers", "0"},
                          Case{"remembered sets, one worker", "1"},
                          Case{"remembered sets, seven workers", "7"},
                          Case{"images one by one", "4", true},
                          Case{"a CPU write", "4", false, true},
                          Case{"a CPU write, no workers", "0", false, true},
                          Case{"a new sampler", "4", false, false, true},
                          Case{"an image made on a texture's page", "4", false, false, false,
                               true},
                          Case{"null textures", "4", false, false, false, false, true},
                          Case{"null textures, no workers", "0", false, false, false, false,
                               true},
                          Case{"a texture drawn into", "4", false, false, false, false, false,
                               true},
                          Case{"a texture drawn into, no workers", "0", false, false, false, false,
                               false, true},
                          Case{"a write beside a texture", "4", false, false, false, false, false,
                               false, true},
                          Case{"a write beside a texture, no workers", "0", false, false, false,
                               false, false, false, true}}) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", c.workers}, {"VANTOR_MIN_RUN", "16"}};
        ::Test::LogCapture log;
        Start(16);
        for (u32 t = 0; t < Textures; ++t) {
            std::memcpy(guest.bytes.data() + (TextureAddress(t) - Base), texels[t].data(),
                        TextureBytes);
        }
        for (u32 k = 0; k < Shapes; ++k) {
            PlaceShape(ShapeBase + 64 * k, shapes[k]);
        }
        std::vector<u32> want(Size * Size, Background);
        const auto stream = [&](VAddr ps, u32 draws, bool first) {
            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps);
            dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                         {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 3 | 2u << 6,
                          12u << 1});
            dcb.SetContextReg(Regs::SPI_PS_IN_CONTROL - Regs::ContextBase, {1});
            dcb.SetContextReg(Regs::SPI_PS_INPUT_CNTL_0 - Regs::ContextBase, {0});
            std::mt19937 choose{first ? 3u : 5u};
            for (u32 i = 0; i < draws; ++i) {
                // The first stream draws texture i; the long one starts with texture 0.
                const u32 t = first ? i % Textures : (i == 0 ? 0 : choose() % Textures);
                const u32 shape = choose() % Shapes;
                const bool clamp = c.new_sampler && !first && i > 0 && choose() % 3 == 0;
                // No address: the null image, which samples as zero.
                const bool null = c.null_texture && !first && i > 0 && choose() % 4 == 0;
                const std::array<u32, 8> image =
                    null ? std::array<u32, 8>{} : LinearTexture(TextureAddress(t));
                const std::array<u32, 4> sampler = clamp ? ClampSampler(i) : WrapSampler;
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                             {image[0], image[1], image[2], image[3], image[4], image[5],
                              image[6], image[7], sampler[0], sampler[1], sampler[2],
                              sampler[3]});
                const VAddr at = ShapeBase + 64 * shape;
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                             {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16});
                dcb.DrawIndexAuto(3);
                const std::vector<u32>& source = t == 2 && c.cpu_write && !first ? rewritten
                                                 : t == 1 && c.drawn_into && !first ? magenta
                                                                                    : texels[t];
                for (u32 p = 0; p < Size * Size; ++p) {
                    want[p] = coverage[shape][p] ? (null ? 0u : source[p]) : want[p];
                }
            }
            return dcb;
        };
        ::Test::Pm4Builder warm_up = stream(first_ps, Textures, true);
        Submit(warm_up);
        Sync();
        if (c.cpu_write) {
            std::memcpy(guest.bytes.data() + (TextureAddress(2) - Base), rewritten.data(),
                        TextureBytes);
            rasterizer->InvalidateMemory(TextureAddress(2), TextureBytes);
        }
        if (c.write_beside) {
            rasterizer->InvalidateMemory(TextureAddress(3) - 0x100, 0x100);
        }
        if (c.page_image) {
            // In texture 1's 256 KiB page, past its bytes: the page's mark is newer than the
            // remembered set and the binding memo's entry of texture 1.
            MakeSmallImage(TextureAddress(1) + TextureBytes);
        }
        if (c.drawn_into) {
            // A quad (six vertices: the V# holds six records) over the whole of texture 1 as
            // a colour target: its image is left in the target's layout, which a part does
            // not bind it in.
            PlaceShape(QuadAddress, quad);
            ::Test::Pm4Builder into;
            SetUpTriangleDraw(into, vs, colour_ps, QuadAddress, TextureAddress(1), Size);
            into.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 6 - Regs::ShBase, {6});
            into.DrawIndexAuto(6);
            Submit(into);
            Sync();
        }
        TakeLookupsGivenUp();
        ::Test::Pm4Builder dcb = stream(c.other_stage ? other_ps : first_ps, Draws, false);
        // The draw-recording thread replays the long stream once it is published whole, so
        // that runs take its draws from the second on: the parts, not that thread, meet each
        // texture and sampler first.
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        const std::array<u64, NumLookupsGivenUp> given_up = TakeLookupsGivenUp();
        EXPECT_EQ(rasterizer->DrawsRecorded(), Textures + Draws + (c.drawn_into ? 1 : 0))
            << rasterizer->LastSkipReason();

        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        std::string stops;
        for (u32 r = 0; r < NumPartStopReasons; ++r) {
            if (runs.stops[r] + runs.handed_back[r] != 0) {
                stops += fmt::format("{} {}+{}; ", PartStopReasonNames[r], runs.stops[r],
                                     runs.handed_back[r]);
            }
        }
        const auto stopped = [&](PartStopReason reason) {
            const u32 r = static_cast<u32>(reason);
            return runs.stops[r] + runs.handed_back[r];
        };
        if (c.workers[0] == '0') {
            EXPECT_EQ(runs.runs, 0u);
        } else {
            EXPECT_GT(runs.runs, 0u);
            EXPECT_GT(runs.draws_by_parts, Draws / 4) << stops;
            EXPECT_EQ(stopped(PartStopReason::TextureSet), 0u) << stops;
            EXPECT_EQ(stopped(PartStopReason::NoRoomImageInfos), 0u) << stops;
            EXPECT_EQ(stopped(PartStopReason::BadRecord), 0u) << stops;
            if (c.other_stage) {
                EXPECT_GT(runs.images_looked_up_on_parts, Draws / 8) << stops;
            } else {
                EXPECT_GT(runs.texture_sets_on_parts, Draws / 8) << stops;
            }
            if (c.cpu_write || c.page_image || c.drawn_into) {
                EXPECT_GT(stopped(PartStopReason::TextureLookup), 0u) << stops;
                const LookupGivenUp why = c.cpu_write    ? LookupGivenUp::ImageState
                                          : c.drawn_into ? LookupGivenUp::Layout
                                                         : LookupGivenUp::NoLookup;
                // Every such stop gave one lookup up, for that reason alone (a piece dropped
                // with its run's rest counts no stop).
                EXPECT_GE(given_up[static_cast<u32>(why)], stopped(PartStopReason::TextureLookup))
                    << stops;
                std::array<u64, NumLookupsGivenUp> others = given_up;
                others[static_cast<u32>(why)] = 0;
                EXPECT_EQ(others, (std::array<u64, NumLookupsGivenUp>{}));
            } else {
                EXPECT_EQ(stopped(PartStopReason::TextureLookup), 0u) << stops;
                EXPECT_EQ(given_up, (std::array<u64, NumLookupsGivenUp>{}));
            }
            EXPECT_EQ(stopped(PartStopReason::NewSampler) > 0, c.new_sampler) << stops;
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(log.Count("differed"), 0u) << "no shortcut disagreed with its full path";
        if (c.write_beside) {
            const Common::SlotId id =
                rasterizer->Textures().FindImageFromRange(TextureAddress(3), TextureBytes, false);
            ASSERT_NE(id, Common::SlotId{});
            const Image& image = rasterizer->Textures().GetImage(id);
            EXPECT_EQ(image.tracked_begin, TextureAddress(3));
            EXPECT_EQ(image.tracked_end, TextureAddress(3) + TextureBytes);
        }
        Destroy();
    }
}

// A stage's image and sampler infos fit beside those in use up to 512 together, and not one
// more: the part stops with "no room (image infos)" before it would write past its array.
TEST(PartImageRoomTest, AStageFitsUpTo512ImageInfosInAll) {
    struct Case {
        u32 in_use;
        u32 adding;
        bool fits;
    };
    for (const Case& c : {Case{0, 512, true}, Case{0, 513, false}, Case{500, 12, true},
                          Case{500, 13, false}, Case{512, 0, true}, Case{512, 1, false},
                          Case{~0u, 2, false}}) {
        EXPECT_EQ(PartImageInfosFit(c.in_use, c.adding), c.fits) << c.in_use << " + " << c.adding;
    }
}

#endif

} // namespace
} // namespace Render::Vk
