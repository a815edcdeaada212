// Draws whose vertices go through the geometry or the tessellation stages, from command streams
// of llvm-mc programs: the pipeline cache binds the stage combination the registers enable and
// works out each stage's ring layout, the picture is read back from guest memory and compared
// pixel by pixel with the coverage of the triangles the stages make.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/pm4_cmds.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/vk_pipeline_cache.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "support/log_capture.h"
#include "support/spirv_check.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

constexpr u32 Green = 0xFF00FF00; // (0, 1, 0, 1) as RGBA8 bytes in a little-endian word
constexpr u32 Red = 0xFF0000FF;

using Triangle = std::array<Vertex, 3>;

/// The triangle moved right by one clip-space unit (half the target).
Triangle MovedRight(Triangle t) {
    for (Vertex& v : t) {
        v.x += Size / 2 * 256;
    }
    return t;
}

class StageDrawTest : public RasterizerDrawTest {
public:
    void SetUp() override {
        RasterizerDrawTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        module_observer = [this](std::span<const u32> words) {
            std::scoped_lock lock{modules_mutex};
            modules.emplace_back(words.begin(), words.end());
        };
        Start(4);
    }

    /// The registers every draw here shares: the triangle's state with the pixel stage that
    /// passes parameter 0 on, and `vs` as the vertex-stage program.
    void SetUpDraw(::Test::Pm4Builder& dcb, VAddr vs) {
        SetUpTriangleDraw(dcb, vs, ps, VertexAddress, TargetAddress, Size);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 1u << 1});
        ctx(dcb, Regs::SPI_PS_IN_CONTROL, {1});
        ctx(dcb, Regs::SPI_PS_INPUT_CNTL_0, {0});
    }

    /// A stage's program registers (64 VGPRs) and its 16 user-data registers: the descriptor
    /// of the tessellation constants in 0-3 (when there are any), the position buffer's in 4-7,
    /// the rest zero.
    void Program(::Test::Pm4Builder& dcb, u32 pgm_lo, VAddr program,
                 VAddr vertices = VertexAddress) const {
        dcb.SetShReg(pgm_lo - Regs::ShBase, {static_cast<u32>(program >> 8),
                                             static_cast<u32>(program >> 40), 15, 16u << 1});
        std::array<u32, 16> user{};
        const u32 raw = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15;
        user[0] = static_cast<u32>(tess_constants);
        user[1] = static_cast<u32>(tess_constants >> 32);
        user[2] = 36;
        user[3] = raw;
        user[4] = static_cast<u32>(vertices);
        user[5] = static_cast<u32>(vertices >> 32) | 16u << 16;
        user[6] = 3;
        user[7] = raw;
        dcb.SetShReg(pgm_lo + 4 - Regs::ShBase,
                     {user[0], user[1], user[2], user[3], user[4], user[5], user[6], user[7],
                      user[8], user[9], user[10], user[11], user[12], user[13], user[14], user[15]});
    }

    /// The colour of pixel p for ps_param when the vertex stage passes its position (z 0.5,
    /// w 1) as parameter 0.
    static u32 PositionColourAt(u32 p) {
        const f32 half = Size / 2.0f;
        const auto unorm = [](f32 v) {
            return static_cast<u32>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
        };
        return unorm((p % Size + 0.5f) / half - 1.0f) | unorm((p / Size + 0.5f) / half - 1.0f) << 8 |
               unorm(0.5f) << 16 | 0xFFu << 24;
    }

    /// Every pixel of the target within one unorm step of `want` in each byte (the position's
    /// colour is one step from the reference either way); the first wrong ones are reported.
    void ExpectNearPicture(const std::vector<u32>& want) {
        const std::vector<u32> pixels = ReadTarget();
        u32 wrong = 0;
        for (u32 p = 0; p < Size * Size; ++p) {
            bool right = true;
            for (u32 b = 0; b < 4; ++b) {
                const s32 got = static_cast<s32>((pixels[p] >> (8 * b)) & 0xFF);
                const s32 expected = static_cast<s32>((want[p] >> (8 * b)) & 0xFF);
                right = right && std::abs(got - expected) <= 1;
            }
            if (!right && wrong++ < 4) {
                ADD_FAILURE() << "pixel (" << p % Size << ", " << p / Size << ") is " << std::hex
                              << pixels[p] << ", not " << want[p];
            }
        }
        EXPECT_EQ(wrong, 0u);
    }

    static void ctx(::Test::Pm4Builder& dcb, u32 reg, std::initializer_list<u32> values) {
        dcb.SetContextReg(reg - Regs::ContextBase, values);
    }

    /// The export, geometry and copy stages of gs_two_triangles.
    void SetUpGeometryDraw(::Test::Pm4Builder& dcb) {
        SetUpDraw(dcb, copy);
        Program(dcb, Regs::SPI_SHADER_PGM_LO_ES, es);
        Program(dcb, Regs::SPI_SHADER_PGM_LO_GS, gs);
        ctx(dcb, Regs::VGT_SHADER_STAGES_EN, {0xB0});
        ctx(dcb, Regs::VGT_GS_MODE, {3});
        ctx(dcb, Regs::VGT_GS_OUT_PRIM_TYPE, {2});
        ctx(dcb, Regs::VGT_ESGS_RING_ITEMSIZE, {8});
        ctx(dcb, Regs::VGT_GS_VERT_ITEMSIZE, {8});
        ctx(dcb, Regs::VGT_GS_MAX_VERT_OUT, {6});
        ctx(dcb, Regs::VGT_GS_INSTANCE_CNT, {0});
    }

    /// The local, hull and domain stages of a triangle patch: stride 16 for input and output
    /// control points, one patch of three, factors 1.
    void SetUpTessellationDraw(::Test::Pm4Builder& dcb, bool with_geometry) {
        SetUpDraw(dcb, with_geometry ? copy : ds);
        Program(dcb, Regs::SPI_SHADER_PGM_LO_LS, ls);
        Program(dcb, Regs::SPI_SHADER_PGM_LO_HS, hs);
        if (with_geometry) {
            Program(dcb, Regs::SPI_SHADER_PGM_LO_ES, es_domain);
            Program(dcb, Regs::SPI_SHADER_PGM_LO_GS, gs);
        } else {
            Program(dcb, Regs::SPI_SHADER_PGM_LO_VS, ds);
        }
        ctx(dcb, Regs::VGT_SHADER_STAGES_EN, {with_geometry ? 0xADu : 0x45u});
        ctx(dcb, Regs::VGT_LS_HS_CONFIG, {1 | 3u << 8 | 3u << 14});
        ctx(dcb, Regs::VGT_TF_PARAM, {1 | 3u << 5}); // triangles, integer steps
        ctx(dcb, Regs::VGT_GS_MODE, {with_geometry ? 3u : 0u});
        ctx(dcb, Regs::VGT_GS_OUT_PRIM_TYPE, {2});
        ctx(dcb, Regs::VGT_ESGS_RING_ITEMSIZE, {8});
        ctx(dcb, Regs::VGT_GS_VERT_ITEMSIZE, {8});
        ctx(dcb, Regs::VGT_GS_MAX_VERT_OUT, {6});
        dcb.SetUconfigReg(Regs::VGT_PRIMITIVE_TYPE - Regs::UconfigBase, {9}); // patches
    }

    /// Draws once; false (with the reasons) when the draw was not recorded.
    ::testing::AssertionResult Draw(::Test::Pm4Builder& dcb) {
        const u64 before = rasterizer->DrawsRecorded();
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
        if (rasterizer->DrawsRecorded() != before + 1) {
            return ::testing::AssertionFailure()
                   << rasterizer->LastSkipReason() << ": "
                   << rasterizer->Pipelines()->LastSkipReason();
        }
        return ::testing::AssertionSuccess();
    }

    /// Every pixel against the triangles' colours, later triangles over earlier ones.
    static void ExpectPicture(const std::vector<u32>& pixels,
                              const std::vector<std::pair<Triangle, u32>>& triangles) {
        std::vector<u32> want(Size * Size, Background);
        for (const auto& [triangle, colour] : triangles) {
            const std::vector<bool> covered = ReferenceCoverage(triangle);
            for (u32 i = 0; i < Size * Size; ++i) {
                want[i] = covered[i] ? colour : want[i];
            }
        }
        EXPECT_EQ(CountWrongPixels(pixels, want), 0u);
    }

    void TearDown() override {
        // Every module the stages were built into passes the validator.
        std::scoped_lock lock{modules_mutex};
        EXPECT_FALSE(modules.empty());
        for (const std::vector<u32>& words : modules) {
            EXPECT_EQ(::Test::ValidateSpirv(words), "");
        }
        RasterizerTest::TearDown();
    }

    std::mutex modules_mutex;
    std::vector<std::vector<u32>> modules;
    VAddr ps = PlaceProgram(memory, "ps_param", 0x57A6E001);
    VAddr es = PlaceProgram(memory, "es_ring", 0x57A6E002);
    VAddr gs = PlaceProgram(memory, "gs_two_triangles", 0x57A6E003);
    VAddr copy = PlaceProgram(memory, "vs_copy", 0x57A6E004);
    VAddr ls = PlaceProgram(memory, "ls_lds", 0x57A6E005);
    VAddr hs = PlaceProgram(memory, "hs_triangle", 0x57A6E006);
    VAddr ds = PlaceProgram(memory, "ds_triangle", 0x57A6E007);
    VAddr es_domain = PlaceProgram(memory, "es_domain_ring", 0x57A6E008);
    /// The tessellation constants: input and output control point strides, the places of
    /// the output control points and the patch constants.
    std::vector<u32> tess_constant_words{16, 16, 0x30, 0x30, 0, 0x60, 0, 0, 0};
    VAddr tess_constants = reinterpret_cast<VAddr>(memory.Place(tess_constant_words).data());
};

// The export stage's ring writes become the geometry stage's inputs, and the geometry stage's
// ring writes the outputs the copy shader would export: the input triangle in green, then the
// same moved right in red.
// A second draw with the same stages and other vertices (the export stage's user data changed)
// takes the same pipeline and draws its own triangles.
TEST_F(StageDrawTest, AGeometryStageEmitsTwoTrianglesFromOne) {
    const Triangle triangle{{{2 * 256, 3 * 256}, {29 * 256, 6 * 256}, {5 * 256, 60 * 256}}};
    const Triangle second{{{12 * 256, 40 * 256}, {20 * 256, 62 * 256}, {2 * 256, 62 * 256}}};
    PlaceVertices(triangle);
    PlaceShape(VertexAddress + 0x100, second);
    ::Test::Pm4Builder dcb;
    SetUpGeometryDraw(dcb);
    ASSERT_TRUE(Draw(dcb));
    const u64 built = rasterizer->Pipelines()->PipelinesBuilt();
    ::Test::Pm4Builder next;
    SetUpGeometryDraw(next);
    Program(next, Regs::SPI_SHADER_PGM_LO_ES, es, VertexAddress + 0x100);
    ASSERT_TRUE(Draw(next));
    EXPECT_EQ(rasterizer->Pipelines()->PipelinesBuilt(), built);
    ExpectPicture(ReadTarget(), {{triangle, Green},
                                 {MovedRight(triangle), Red},
                                 {second, Green},
                                 {MovedRight(second), Red}});
}

// The copy shader is read when a geometry draw first names it, not at each draw; rewritten in
// place (another program, another hash at the same address) it is read again and the geometry
// stage translated for it: red and green of its parameter trade places.
TEST_F(StageDrawTest, TheCopyShaderIsReadOnceUntilItChangesInPlace) {
    const Triangle triangle{{{2 * 256, 3 * 256}, {29 * 256, 6 * 256}, {5 * 256, 60 * 256}}};
    PlaceVertices(triangle);
    PipelineCache& cache = *rasterizer->Pipelines();
    for (int draw = 0; draw < 3; ++draw) {
        ::Test::Pm4Builder dcb;
        SetUpGeometryDraw(dcb);
        ASSERT_TRUE(Draw(dcb));
    }
    EXPECT_EQ(cache.CopyShaderReads(), 1u);
    EXPECT_EQ(cache.PermutationCount(0x57A6E003), 1u);
    ExpectPicture(ReadTarget(), {{triangle, Green}, {MovedRight(triangle), Red}});

    // The swapped program has as many words: it is written over the first, header included.
    const VAddr swapped = PlaceProgram(memory, "vs_copy_swapped", 0x57A6E00A);
    const u32 literal = reinterpret_cast<const u32*>(swapped)[1];
    ASSERT_EQ(literal, reinterpret_cast<const u32*>(copy)[1]);
    std::memcpy(reinterpret_cast<void*>(copy), reinterpret_cast<const void*>(swapped),
                (literal * 2 + 2 + 6) * 4);
    for (int draw = 0; draw < 2; ++draw) {
        ::Test::Pm4Builder dcb;
        SetUpGeometryDraw(dcb);
        ASSERT_TRUE(Draw(dcb));
    }
    EXPECT_EQ(cache.CopyShaderReads(), 2u);
    EXPECT_EQ(cache.PermutationCount(0x57A6E003), 2u);
    ExpectPicture(ReadTarget(), {{triangle, Red}, {MovedRight(triangle), Green}});
}

// What the device cannot draw, or guest state the stages cannot be set up from, drops the draw
// with its reason; the two refusals the device gives are logged once each.
TEST_F(StageDrawTest, GeometryDrawsThatCannotBeSetUpAreDroppedWithTheirReason) {
    const Triangle triangle{{{2 * 256, 3 * 256}, {29 * 256, 6 * 256}, {5 * 256, 60 * 256}}};
    PlaceVertices(triangle);
    struct Case {
        const char* name;
        u32 reg;
        u32 value;
        const char* reason;
        const char* logged;
    };
    const Case cases[] = {
        {"geometry instancing", Regs::VGT_GS_INSTANCE_CNT, 2u << 2 | 1, "geometry instancing",
         "Geometry shader features unsupported, skipping"},
        {"on-chip geometry", Regs::VGT_GS_MODE, 3 | 1u << 21, "on-chip geometry",
         "Geometry shader features unsupported, skipping"},
        {"no copy shader", Regs::SPI_SHADER_PGM_LO_VS, 0, "copy shader", nullptr},
        {"no output vertices", Regs::VGT_GS_MAX_VERT_OUT, 0, "writes no vertices", nullptr},
        {"no export stage", Regs::SPI_SHADER_PGM_LO_ES, 0, "need a stage that is off", nullptr},
    };
    ::Test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::Pm4Builder dcb;
        SetUpGeometryDraw(dcb);
        if (c.reg >= Regs::ContextBase && c.reg < Regs::ContextBase + 0x1000) {
            ctx(dcb, c.reg, {c.value});
        } else {
            dcb.SetShReg(c.reg - Regs::ShBase, {c.value, 0});
        }
        const ::testing::AssertionResult drawn = Draw(dcb);
        ASSERT_FALSE(drawn);
        EXPECT_NE(std::string{drawn.message()}.find(c.reason), std::string::npos)
            << drawn.message();
        if (c.logged != nullptr) {
            EXPECT_EQ(log.Count(c.logged), 1u);
        }
    }
    // The state put right, the same stages draw.
    ::Test::Pm4Builder dcb;
    SetUpGeometryDraw(dcb);
    ASSERT_TRUE(Draw(dcb));
    ExpectPicture(ReadTarget(), {{triangle, Green}, {MovedRight(triangle), Red}});
}

// The local stage's writes to the local data share become the hull stage's input control
// points, its copies the domain stage's output control points and its patch constants the
// colour: the patch is drawn as the triangle it is, in red.
TEST_F(StageDrawTest, ATessellatedPatchIsDrawnAsItsTriangle) {
    const Triangle triangle{{{3 * 256, 2 * 256}, {61 * 256, 9 * 256}, {20 * 256, 59 * 256}}};
    PlaceVertices(triangle);
    ::Test::Pm4Builder dcb;
    SetUpTessellationDraw(dcb, false);
    ASSERT_TRUE(Draw(dcb));
    ExpectPicture(ReadTarget(), {{triangle, Red}});
}

// The control points' layout comes from the tessellation constants: constants of another
// stride make the hull and domain stages translate again, and each layout draws its patch.
TEST_F(StageDrawTest, AnotherControlPointLayoutIsAnotherTranslation) {
    const Triangle triangle{{{3 * 256, 2 * 256}, {61 * 256, 9 * 256}, {20 * 256, 59 * 256}}};
    const Triangle second{{{40 * 256, 4 * 256}, {62 * 256, 40 * 256}, {34 * 256, 30 * 256}}};
    PlaceVertices(triangle);
    PlaceShape(VertexAddress + 0x100, second);
    ::Test::Pm4Builder dcb;
    SetUpTessellationDraw(dcb, false);
    ASSERT_TRUE(Draw(dcb));
    PipelineCache& cache = *rasterizer->Pipelines();
    EXPECT_EQ(cache.PermutationCount(0x57A6E006), 1u);
    EXPECT_EQ(cache.PermutationCount(0x57A6E007), 1u);
    // 32 bytes a control point: the output control points at 0x60, the patch constants at 0xC0.
    const std::vector<u32> wide{32, 32, 0x60, 0x60, 0, 0xC0, 0, 0, 0};
    tess_constants = reinterpret_cast<VAddr>(memory.Place(wide).data());
    ::Test::Pm4Builder next;
    SetUpTessellationDraw(next, false);
    Program(next, Regs::SPI_SHADER_PGM_LO_LS, ls, VertexAddress + 0x100);
    ASSERT_TRUE(Draw(next));
    EXPECT_EQ(cache.PermutationCount(0x57A6E006), 2u);
    EXPECT_EQ(cache.PermutationCount(0x57A6E007), 2u);
    ExpectPicture(ReadTarget(), {{triangle, Red}, {second, Red}});
}

// Tessellation feeding a geometry stage: the domain stage writes the export ring, the geometry
// stage takes the tessellator's triangles and emits each twice, the second moved right with
// red and green swapped.
TEST_F(StageDrawTest, ATessellatedPatchFeedsTheGeometryStage) {
    const Triangle triangle{{{2 * 256, 3 * 256}, {29 * 256, 6 * 256}, {5 * 256, 60 * 256}}};
    PlaceVertices(triangle);
    ::Test::Pm4Builder dcb;
    SetUpTessellationDraw(dcb, true);
    ASSERT_TRUE(Draw(dcb));
    ExpectPicture(ReadTarget(), {{triangle, Red}, {MovedRight(triangle), Green}});
}

// Tessellation state the stages cannot be set up from drops the draw with its reason; the
// same stages draw once it is put right.
TEST_F(StageDrawTest, TessellationDrawsThatCannotBeSetUpAreDroppedWithTheirReason) {
    const Triangle triangle{{{3 * 256, 2 * 256}, {61 * 256, 9 * 256}, {20 * 256, 59 * 256}}};
    PlaceVertices(triangle);
    // A hull stage of its own: the failed translation of unreadable constants is remembered.
    const VAddr unreadable_hs = PlaceProgram(memory, "hs_triangle", 0x57A6E009);
    struct Case {
        const char* name;
        bool with_geometry;
        std::function<void(::Test::Pm4Builder&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"points from the tessellator into the geometry stage", true,
         [&](::Test::Pm4Builder& dcb) { ctx(dcb, Regs::VGT_TF_PARAM, {1 | 5u << 5}); },
         "topology 5 cannot feed a geometry stage"},
        {"no hull stage", false,
         [&](::Test::Pm4Builder& dcb) {
             dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_HS - Regs::ShBase, {0, 0});
         },
         "need a stage that is off"},
        {"unreadable tessellation constants", false,
         [&](::Test::Pm4Builder& dcb) {
             const u64 nowhere = 0x7F00'0000'0000;
             Program(dcb, Regs::SPI_SHADER_PGM_LO_HS, unreadable_hs);
             dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_HS + 4 - Regs::ShBase,
                          {static_cast<u32>(nowhere), static_cast<u32>(nowhere >> 32)});
         },
         "unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::Pm4Builder dcb;
        SetUpTessellationDraw(dcb, c.with_geometry);
        c.change(dcb);
        const ::testing::AssertionResult drawn = Draw(dcb);
        ASSERT_FALSE(drawn);
        EXPECT_NE(std::string{drawn.message()}.find(c.reason), std::string::npos)
            << drawn.message();
    }
    ::Test::Pm4Builder dcb;
    SetUpTessellationDraw(dcb, false);
    ASSERT_TRUE(Draw(dcb));
    ExpectPicture(ReadTarget(), {{triangle, Red}});
}

// Several pixel-stage inputs may name one vertex-stage output (interpolants of one parameter).
// The pixel stage reads parameter 0, the vertex position, as its colour: with two or nine
// inputs all naming output 0, with mixed offsets, and through the rectangle-list expansion,
// every module validates, the layer stays silent and each draw shows the position's colour.
TEST_F(StageDrawTest, PixelInputsNamingOneVertexOutput) {
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0x57A6E00B);
    constexpr u32 RectList = 17;
    struct Case {
        const char* name;
        std::vector<u32> offsets;
        u32 primitive;
        Triangle triangle; // a rectangle's three corners for a rect list
    };
    const Case cases[] = {
        {"two at offset 0", {0, 0}, 4,
         {{{2 * 256, 2 * 256}, {30 * 256, 2 * 256}, {2 * 256, 30 * 256}}}},
        {"nine at offset 0", std::vector<u32>(9, 0), 4,
         {{{34 * 256, 2 * 256}, {62 * 256, 2 * 256}, {62 * 256, 30 * 256}}}},
        {"mixed offsets", {0, 1, 0, 1, 0, 0, 1}, 4,
         {{{2 * 256, 34 * 256}, {30 * 256, 62 * 256}, {2 * 256, 62 * 256}}}},
        {"nine at offset 0, a rect list", std::vector<u32>(9, 0), RectList,
         {{{36 * 256, 36 * 256}, {60 * 256, 36 * 256}, {60 * 256, 60 * 256}}}},
    };
    // All vertices are in place before the first draw reads them.
    for (u32 k = 0; k < std::size(cases); ++k) {
        PlaceShape(VertexAddress + 0x100 * k, cases[k].triangle);
    }
    std::vector<bool> covered(Size * Size);
    for (u32 k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const VAddr vertices = VertexAddress + 0x100 * k;
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs);
        Program(dcb, Regs::SPI_SHADER_PGM_LO_VS, vs, vertices);
        ctx(dcb, Regs::SPI_PS_IN_CONTROL, {static_cast<u32>(c.offsets.size())});
        for (u32 i = 0; i < c.offsets.size(); ++i) {
            ctx(dcb, Regs::SPI_PS_INPUT_CNTL_0 + i, {c.offsets[i]});
        }
        dcb.SetUconfigReg(Regs::VGT_PRIMITIVE_TYPE - Regs::UconfigBase, {c.primitive});
        ASSERT_TRUE(Draw(dcb));
        std::vector<bool> shape = ReferenceCoverage(c.triangle);
        if (c.primitive == RectList) {
            const Vertex fourth{c.triangle[0].x, c.triangle[2].y};
            const std::vector<bool> rest =
                ReferenceCoverage({c.triangle[0], c.triangle[2], fourth});
            for (u32 p = 0; p < shape.size(); ++p) {
                shape[p] = shape[p] || rest[p];
            }
        }
        for (u32 p = 0; p < shape.size(); ++p) {
            covered[p] = covered[p] || shape[p];
        }
    }
    // The colour of the position at a pixel centre, one unorm step either way.
    const auto unorm = [](f32 v) {
        return static_cast<s32>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    const std::vector<u32> pixels = ReadTarget();
    u32 wrong = 0;
    for (u32 p = 0; p < Size * Size; ++p) {
        const f32 half = Size / 2.0f;
        const std::array<s32, 4> want{unorm((p % Size + 0.5f) / half - 1.0f),
                                      unorm((p / Size + 0.5f) / half - 1.0f), unorm(0.5f), 255};
        bool right = pixels[p] == Background;
        if (covered[p]) {
            right = true;
            for (u32 c = 0; c < 4; ++c) {
                const s32 got = static_cast<s32>((pixels[p] >> (8 * c)) & 0xFF);
                right = right && std::abs(got - want[c]) <= 1;
            }
        }
        if (!right && wrong++ < 4) {
            ADD_FAILURE() << "pixel (" << p % Size << ", " << p / Size << ") is " << std::hex
                          << pixels[p]
                          << (covered[p] ? ", not the position's colour" : ", not the background");
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// A pixel-stage input may name a parameter the vertex stage does not write: it reads its
// register's default value (DEFAULT_VAL), flat or interpolated, through the rectangle-list
// expansion and behind a geometry stage as well, and the layer stays silent (no input without
// an output before it). The same pixel stage drawn with a vertex stage that writes the
// parameter reads it, before and after, each pairing with its own translation.
TEST_F(StageDrawTest, PixelInputsNamingAnUnwrittenParameter) {
    const VAddr writes_one = PlaceProgram(memory, "vs_fetch_buffer", 0x57A6E00B);
    const VAddr writes_zero = PlaceProgram(memory, "vs_fetch_param0", 0x57A6E00C);
    const VAddr flat_ps = PlaceProgram(memory, "ps_param_flat", 0x57A6E00D);
    constexpr u32 RectList = 17;
    constexpr u32 Flat = 1u << 10;
    constexpr u32 PositionColour = 1; // not a constant: the position's colour
    struct Case {
        const char* name;
        VAddr vs; ///< 0: the geometry stages, whose copy shader writes parameter 0 only
        std::vector<u32> cntl;
        u32 primitive;
        bool flat;
        Triangle triangle; // a rectangle's three corners for a rect list
        u32 colour;
    };
    const auto at = [](s64 x, s64 y) { return Vertex{x * 256, y * 256}; };
    // clang-format off
    const Case cases[] = {
        {"unwritten, default 0", writes_zero, {1}, 4, false, {{at(2, 2), at(14, 2), at(2, 14)}}, 0},
        {"unwritten, default 3", writes_zero, {1 | 3u << 8}, 4, false,
         {{at(18, 2), at(30, 2), at(30, 14)}}, 0xFFFFFFFF},
        {"unwritten, a rect list", writes_zero, {1}, RectList, false,
         {{at(34, 2), at(46, 2), at(46, 14)}}, 0},
        {"unwritten, beside a written one", writes_zero, {1, 0}, 4, false,
         {{at(50, 2), at(62, 2), at(50, 14)}}, 0},
        {"written", writes_one, {1}, 4, false, {{at(2, 18), at(14, 18), at(2, 30)}},
         PositionColour},
        {"unwritten, flat, default 1", writes_zero, {1 | Flat | 1u << 8}, 4, true,
         {{at(18, 18), at(30, 18), at(30, 30)}}, 0xFF000000},
        {"unwritten again", writes_zero, {1}, 4, false, {{at(34, 18), at(46, 18), at(34, 30)}}, 0},
        {"written again", writes_one, {1, 0}, 4, false, {{at(50, 18), at(62, 18), at(50, 30)}},
         PositionColour},
        {"unwritten behind a geometry stage", 0, {1}, 4, false,
         {{at(2, 34), at(14, 34), at(2, 46)}}, 0},
    };
    // clang-format on
    for (u32 k = 0; k < std::size(cases); ++k) {
        PlaceShape(VertexAddress + 0x100 * k, cases[k].triangle);
    }
    std::vector<u32> want(Size * Size, Background);
    const auto cover = [&](const Triangle& triangle, u32 colour) {
        const std::vector<bool> shape = ReferenceCoverage(triangle);
        for (u32 p = 0; p < shape.size(); ++p) {
            if (!shape[p]) {
                continue;
            }
            want[p] = colour == PositionColour ? PositionColourAt(p) : colour;
        }
    };
    for (u32 k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const VAddr vertices = VertexAddress + 0x100 * k;
        ::Test::Pm4Builder dcb;
        if (c.vs == 0) {
            SetUpGeometryDraw(dcb);
            Program(dcb, Regs::SPI_SHADER_PGM_LO_ES, es, vertices);
        } else {
            SetUpDraw(dcb, c.vs);
            Program(dcb, Regs::SPI_SHADER_PGM_LO_VS, c.vs, vertices);
        }
        if (c.flat) {
            dcb.SetShReg(
                Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                {static_cast<u32>(flat_ps >> 8), static_cast<u32>(flat_ps >> 40), 1, 1u << 1});
        }
        ctx(dcb, Regs::SPI_PS_IN_CONTROL, {static_cast<u32>(c.cntl.size())});
        for (u32 i = 0; i < c.cntl.size(); ++i) {
            ctx(dcb, Regs::SPI_PS_INPUT_CNTL_0 + i, {c.cntl[i]});
        }
        dcb.SetUconfigReg(Regs::VGT_PRIMITIVE_TYPE - Regs::UconfigBase, {c.primitive});
        ASSERT_TRUE(Draw(dcb));
        cover(c.triangle, c.colour);
        if (c.primitive == RectList) {
            cover({c.triangle[0], c.triangle[2], Vertex{c.triangle[0].x, c.triangle[2].y}},
                  c.colour);
        }
        if (c.vs == 0) {
            cover(MovedRight(c.triangle), c.colour);
        }
    }
    ExpectNearPicture(want);
}

// The pixel stage is bound before the vertex stage whose parameters decide its translation: a
// vertex program (or a geometry stage's copy shader) not translated yet is judged by the
// parameters its code exports, one already bound by what it handed over, so each pairing
// translates the pixel stage once, the first draw of new stages included.
TEST_F(StageDrawTest, APixelStageIsTranslatedOncePerWrittenParameters) {
    const VAddr writes_zero = PlaceProgram(memory, "vs_fetch_param0", 0x57A6E00C);
    const VAddr writes_one = PlaceProgram(memory, "vs_fetch_buffer", 0x57A6E00B);
    const VAddr writes_zero_too = PlaceProgram(memory, "vs_fetch_param0", 0x57A6E00E);
    PlaceVertices(Triangle{{{2 * 256, 2 * 256}, {14 * 256, 2 * 256}, {2 * 256, 14 * 256}}});
    struct Step {
        const char* name;
        VAddr vs; ///< 0: the geometry stages, whose copy shader writes parameter 0 only
        std::size_t permutations; ///< of the pixel stage after the draw
    };
    const Step steps[] = {
        {"new geometry stages not writing it", 0, 1},
        {"a new program not writing it", writes_zero, 1},
        {"a new program writing it", writes_one, 2},
        {"the first again", writes_zero, 2},
        {"another new program not writing it", writes_zero_too, 2},
    };
    PipelineCache& cache = *rasterizer->Pipelines();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ::Test::Pm4Builder dcb;
        if (step.vs == 0) {
            SetUpGeometryDraw(dcb);
        } else {
            SetUpDraw(dcb, step.vs);
            Program(dcb, Regs::SPI_SHADER_PGM_LO_VS, step.vs);
            ctx(dcb, Regs::VGT_SHADER_STAGES_EN, {0});
            ctx(dcb, Regs::VGT_GS_MODE, {0});
        }
        ctx(dcb, Regs::SPI_PS_INPUT_CNTL_0, {1});
        ASSERT_TRUE(Draw(dcb));
        EXPECT_EQ(cache.PermutationCount(0x57A6E001), step.permutations);
    }
}

// On a device that takes clip distances as an attribute, the vertex stage passes them at
// location 0 only when it writes them, and the pixel stage reads them there exactly then, as an
// input after its own: with the registers asking for clip distances that the vertex program
// does not export nothing is clipped and the pixel stage's input reads the parameter; with the
// program exporting them the left half (negative x) is clipped and the input still reads the
// parameter, not the distances. The layer stays silent.
TEST_F(StageDrawTest, ClipDistancesPassedAsAnAttribute) {
    adjust_profile = [](Shader::Profile& profile) { profile.needs_clip_distance_attribute = true; };
    Start(4);
    const VAddr no_clip = PlaceProgram(memory, "vs_fetch_buffer", 0x57A6E00B);
    const VAddr clips = PlaceProgram(memory, "vs_fetch_clip", 0x57A6E00F);
    const Triangle top{{{16 * 256, 2 * 256}, {48 * 256, 2 * 256}, {16 * 256, 30 * 256}}};
    const Triangle bottom{{{16 * 256, 34 * 256}, {48 * 256, 34 * 256}, {16 * 256, 62 * 256}}};
    PlaceShape(VertexAddress, top);
    PlaceShape(VertexAddress + 0x100, bottom);
    constexpr u32 ClipDistances0To3 = 0xF | 1u << 22;
    std::vector<u32> want(Size * Size, Background);
    const auto cover = [&](const Triangle& triangle, bool clipped) {
        const std::vector<bool> shape = ReferenceCoverage(triangle);
        for (u32 p = 0; p < shape.size(); ++p) {
            if (shape[p] && !(clipped && p % Size < Size / 2)) {
                want[p] = PositionColourAt(p);
            }
        }
    };
    const struct {
        VAddr vs;
        VAddr vertices;
        const Triangle& triangle;
        bool clipped;
    } draws[] = {{no_clip, VertexAddress, top, false}, {clips, VertexAddress + 0x100, bottom, true}};
    for (const auto& draw : draws) {
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, draw.vs);
        Program(dcb, Regs::SPI_SHADER_PGM_LO_VS, draw.vs, draw.vertices);
        ctx(dcb, Regs::PA_CL_VS_OUT_CNTL, {ClipDistances0To3});
        ASSERT_TRUE(Draw(dcb));
        cover(draw.triangle, draw.clipped);
    }
    ExpectNearPicture(want);
}

// Clip distances 4 to 7 come in a second attribute, at location 1, and the parameters two
// locations up: a vertex program exporting six distances, whose sixth (its x) alone clips, has
// the left half of its triangle discarded while the pixel stage's input still reads the
// parameter.
TEST_F(StageDrawTest, SixClipDistancesPassedAsTwoAttributes) {
    adjust_profile = [](Shader::Profile& profile) { profile.needs_clip_distance_attribute = true; };
    Start(4);
    const VAddr six = PlaceProgram(memory, "vs_fetch_six_clip", 0x57A6E010);
    const Triangle triangle{{{8 * 256, 4 * 256}, {60 * 256, 8 * 256}, {12 * 256, 60 * 256}}};
    PlaceShape(VertexAddress, triangle);
    constexpr u32 ClipDistances0To5 = 0x3F | 1u << 22 | 1u << 23;
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, six);
    Program(dcb, Regs::SPI_SHADER_PGM_LO_VS, six);
    ctx(dcb, Regs::PA_CL_VS_OUT_CNTL, {ClipDistances0To5});
    ASSERT_TRUE(Draw(dcb));
    std::vector<u32> want(Size * Size, Background);
    const std::vector<bool> shape = ReferenceCoverage(triangle);
    for (u32 p = 0; p < shape.size(); ++p) {
        if (shape[p] && p % Size >= Size / 2) {
            want[p] = PositionColourAt(p);
        }
    }
    ExpectNearPicture(want);
}

// A tessellation evaluation stage drawn as the hardware vertex stage clips by the user clip
// planes through the attributes too, not the built-in distances the device does not take:
// plane 5 (x >= 0) passes in the second attribute and cuts the patch's left half away.
TEST_F(StageDrawTest, AnEvaluationStageClipsByUserPlanesThroughTheAttributes) {
    adjust_profile = [](Shader::Profile& profile) { profile.needs_clip_distance_attribute = true; };
    Start(4);
    const Triangle triangle{{{3 * 256, 2 * 256}, {61 * 256, 9 * 256}, {20 * 256, 59 * 256}}};
    PlaceVertices(triangle);
    ::Test::Pm4Builder dcb;
    SetUpTessellationDraw(dcb, false);
    ctx(dcb, Regs::PA_CL_CLIP_CNTL, {1u << 5});
    ctx(dcb, Regs::PA_CL_UCP_0_X + 5 * 4, {std::bit_cast<u32>(1.0f), 0, 0, 0});
    ASSERT_TRUE(Draw(dcb));
    std::vector<u32> want(Size * Size, Background);
    const std::vector<bool> shape = ReferenceCoverage(triangle);
    for (u32 p = 0; p < shape.size(); ++p) {
        if (shape[p] && p % Size >= Size / 2) {
            want[p] = Red;
        }
    }
    ExpectNearPicture(want);
    std::scoped_lock lock{modules_mutex};
    for (const std::vector<u32>& words : modules) {
        EXPECT_EQ(::Test::DisassembleSpirv(words).find("%clip_distances = OpVariable"),
                  std::string::npos);
    }
}

// Without a pixel stage the host's discard stage cuts by the clip distances the vertex stage
// passes, read where the attributes carry them: a sixth distance exported in the second clip
// vector, and a user clip plane, which no output slot names. An occlusion query counts the
// samples left: those of the triangle's right half.
TEST_F(StageDrawTest, WithoutAPixelStageTheDiscardStageReadsBothAttributes) {
    adjust_profile = [](Shader::Profile& profile) { profile.needs_clip_distance_attribute = true; };
    Start(4);
    const VAddr six = PlaceProgram(memory, "vs_fetch_six_clip", 0x57A6E010);
    const VAddr plain = PlaceProgram(memory, "vs_fetch_buffer", 0x57A6E00B);
    const Triangle triangle{{{8 * 256, 4 * 256}, {60 * 256, 8 * 256}, {12 * 256, 60 * 256}}};
    PlaceShape(VertexAddress, triangle);
    const std::vector<bool> shape = ReferenceCoverage(triangle);
    u64 right_half = 0;
    for (u32 p = 0; p < shape.size(); ++p) {
        right_half += shape[p] && p % Size >= Size / 2 ? 1 : 0;
    }
    const struct {
        const char* what;
        VAddr vs;
        u32 vs_out_cntl;
        u32 clip_cntl;
    } cases[] = {
        {"six exported distances", six, 0x3F | 1u << 22 | 1u << 23, 0},
        {"user clip plane 5", plain, 0, 1u << 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const VAddr address = memory.Alloc(16 * 8);
        rasterizer->MapMemory(address, 16 * 8);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, c.vs);
        Program(dcb, Regs::SPI_SHADER_PGM_LO_VS, c.vs);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase, {0, 0});
        ctx(dcb, Regs::PA_CL_VS_OUT_CNTL, {c.vs_out_cntl});
        ctx(dcb, Regs::PA_CL_CLIP_CNTL, {c.clip_cntl});
        ctx(dcb, Regs::PA_CL_UCP_0_X + 5 * 4, {std::bit_cast<u32>(1.0f), 0, 0, 0});
        dcb.EventWrite(AmdGpu::EventPixelPipeStatDump, AmdGpu::EventIndexZpassDone, address);
        ASSERT_TRUE(Draw(dcb));
        ::Test::Pm4Builder end;
        end.EventWrite(AmdGpu::EventPixelPipeStatDump, AmdGpu::EventIndexZpassDone, address);
        Submit(end);
        Sync();
        Finish();
        ASSERT_GE(::Test::MsUntil([&] { return FindOcclusionResult(address).has_value(); }), 0.0);
        EXPECT_EQ(FindOcclusionResult(address), std::optional<u64>{right_half});
    }
}

#endif

} // namespace
} // namespace Render::Vk
