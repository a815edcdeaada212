// Scenes drawn from command streams through the rasterizer on the CPU device, with the draw
// pipe and the recording thread on and off: a triangle against the device's own drawing of it,
// a quad sampling a texture one texel a pixel, from
// linear and tiled textures and through a tiled target; stencil operations against a model of
// the console's stencil unit.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>
#include <gtest/gtest.h>
#include "render/texture_cache/known_surface.h"
#include "render/texture_cache/tile_manager.h"
#include "render/amdgpu/pm4_cmds.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "shaders/rasterizer_scene_shaders.h"
#include "support/lavapipe.h"
#include "support/log_capture.h"
#include "support/tiling_reference.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

/// The draw pipe (16 hardware threads: on, 4: off) and the scheduler's recording thread.
struct Threading {
    const char* name;
    u32 threads;
    const char* record_thread;
};
constexpr Threading Threadings[] = {
    {"pipe, recording thread", 16, "1"},
    {"no pipe, recording thread", 4, "1"},
    {"pipe, no recording thread", 16, "0"},
    {"no pipe, no recording thread", 4, "0"},
};

constexpr u32 LinearAligned = 8;
constexpr u32 ThinMicro = 13;

/// The offset of texel (x, y) of a Size x Size RGBA8 surface in the tile mode.
u64 TexelOffset(u32 tile_mode, u32 x, u32 y) {
    if (tile_mode == LinearAligned) {
        return (u64{y} * Size + x) * 4;
    }
    const auto constants = MakeTilingConstants(tile_mode, 32, 1, false);
    EXPECT_TRUE(constants.has_value());
    const ::Test::TilingParams p = Render::Test::ParamsOf(*constants, 32);
    return ::Test::TiledOffset(p, x, y, 0, 0, Size, Size, false);
}

/// A Size x Size 8_8_8_8 unorm 2D texture's T#.
std::array<u32, 8> TextureDescriptor(VAddr address, u32 tile_mode) {
    return {static_cast<u32>(address >> 8),
            static_cast<u32>(address >> 40) | 10u << 20,
            (Size - 1) | (Size - 1) << 14,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | tile_mode << 20 | 9u << 28,
            (Size - 1) << 13,
            0,
            0,
            0};
}

// A quad of two triangles over the whole target samples a texture by its T# and S# (point
// filtering, wrap), one texel a pixel: the target holds the texture's bytes. The texture is
// linear or tiled (the texture cache detiles its guest bytes on upload); or the quad is first
// drawn into a tiled target, which the next quad samples by a tiled T# at its address: the
// texture cache's image of the target, not the guest bytes under it.
TEST_F(RasterizerDrawTest, AQuadSampledOneTexelAPixelHoldsTheTexturesBytes) {
    constexpr VAddr TextureAddress = Base + 0x300000;
    constexpr VAddr TiledTargetAddress = Base + 0x400000;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40101);
    const VAddr ps = PlaceProgram(memory, "ps_sample", 0xD2A40102);
    constexpr s64 Edge = Size * 256;
    const std::array<Vertex, 6> quad{
        {{0, 0}, {Edge, 0}, {0, Edge}, {Edge, 0}, {Edge, Edge}, {0, Edge}}};
    std::vector<u32> texels(Size * Size);
    std::mt19937 random{11};
    for (u32& texel : texels) {
        texel = static_cast<u32>(random());
    }
    struct Case {
        const char* name;
        u32 texture_tiling;
        bool through_tiled_target;
    };
    for (const Case& c : {Case{"linear texture", LinearAligned, false},
                          Case{"tiled texture", ThinMicro, false},
                          Case{"through a tiled target", LinearAligned, true}}) {
        for (const Threading& t : Threadings) {
            SCOPED_TRACE(std::string{c.name} + ", " + t.name);
            g_rasterizer_env = {{"VANTOR_RECORD_THREAD", t.record_thread}};
            Start(t.threads);
            PlaceShape(VertexAddress, quad);
            for (u32 y = 0; y < Size; ++y) {
                for (u32 x = 0; x < Size; ++x) {
                    std::memcpy(guest.bytes.data() + (TextureAddress - Base) +
                                    TexelOffset(c.texture_tiling, x, y),
                                &texels[y * Size + x], 4);
                }
            }
            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps);
            // 16 VGPRs, 24 SGPRs, 12 of them user data: the T# and the S# (all zero).
            dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                         {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 3 | 2u << 6,
                          12u << 1});
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 6 - Regs::ShBase, {6});
            // One interpolated input: the vertex stage's parameter 0.
            dcb.SetContextReg(Regs::SPI_PS_IN_CONTROL - Regs::ContextBase, {1});
            dcb.SetContextReg(Regs::SPI_PS_INPUT_CNTL_0 - Regs::ContextBase, {0});
            const auto draw = [&](VAddr texture, u32 texture_tiling, VAddr target,
                                  u32 target_tiling) {
                const std::array<u32, 8> image = TextureDescriptor(texture, texture_tiling);
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                             {image[0], image[1], image[2], image[3], image[4], image[5],
                              image[6], image[7], 0, 0, 0, 0});
                dcb.SetContextReg(Regs::CB_COLOR0_BASE - Regs::ContextBase,
                                  {static_cast<u32>(target >> 8)});
                dcb.SetContextReg(Regs::CB_COLOR0_ATTRIB - Regs::ContextBase, {target_tiling});
                dcb.DrawIndexAuto(6);
            };
            if (c.through_tiled_target) {
                draw(TextureAddress, c.texture_tiling, TiledTargetAddress, ThinMicro);
                draw(TiledTargetAddress, ThinMicro, TargetAddress, LinearAligned);
            } else {
                draw(TextureAddress, c.texture_tiling, TargetAddress, LinearAligned);
            }
            Submit(dcb);
            Sync();
            ASSERT_EQ(rasterizer->DrawsRecorded(), c.through_tiled_target ? 2u : 1u)
                << rasterizer->LastSkipReason() << ": "
                << rasterizer->Pipelines()->LastSkipReason();
            EXPECT_EQ(CountWrongPixels(ReadTarget(), texels), 0u);
            Destroy();
        }
    }
}

// A triangle whose vertex stage fetches its positions by vertex index covers the pixels the
// device itself covers when it draws the same triangle with its own two shaders (no pipeline
// code of ours on that side), and those the CPU's edge functions with the top-left rule give.
// Its edges run through pixel centres on a row, a column and a diagonal, where the rule decides.
TEST_F(RasterizerDrawTest, ATriangleCoversThePixelsTheDeviceAloneCoversForIt) {
    ::Test::Lavapipe* device = ::Test::Lavapipe::Get();
    ASSERT_NE(device, nullptr) << ::Test::Lavapipe::Unavailable();
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40131);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40132);
    const std::array<std::array<Vertex, 3>, 3> triangles{{
        {{{8 * 256, 2688}, {56 * 256, 2688}, {7744, 58 * 256}}},
        {{{20 * 256 + 128, 4 * 256}, {60 * 256, 40 * 256}, {20 * 256 + 128, 60 * 256}}},
        {{{2 * 256 + 128, 2 * 256 + 128}, {61 * 256 + 128, 61 * 256 + 128}, {3 * 256, 50 * 256 + 77}}},
    }};
    for (const auto& triangle : triangles) {
        std::array<f32, 12> positions{};
        for (u32 i = 0; i < 3; ++i) {
            positions[4 * i] = static_cast<f32>(triangle[i].x) / 256.0f / (Size / 2.0f) - 1.0f;
            positions[4 * i + 1] = static_cast<f32>(triangle[i].y) / 256.0f / (Size / 2.0f) - 1.0f;
            positions[4 * i + 2] = 0.5f;
            positions[4 * i + 3] = 1.0f;
        }
        ::Test::Lavapipe::Draw draw;
        draw.vertex = Shaders::TriangleVertSpv;
        draw.fragment = Shaders::TriangleFragSpv;
        draw.width = draw.height = Size;
        draw.vertex_buffers.push_back(
            {{reinterpret_cast<const u8*>(positions.data()), sizeof(positions)}, 16, {{}}});
        const auto alone = device->RunDraw(draw);
        ASSERT_TRUE(alone.ok) << alone.messages;
        ASSERT_EQ(alone.output.size(), u64{Size} * Size * 4);
        const std::vector<bool> edges = ReferenceCoverage(triangle);
        std::vector<u32> want(Size * Size);
        for (u32 p = 0; p < Size * Size; ++p) {
            u32 pixel;
            std::memcpy(&pixel, alone.output.data() + 4 * p, 4);
            EXPECT_EQ(pixel != 0, edges[p]) << "the device and the edge functions differ at ("
                                            << p % Size << ", " << p / Size << ")";
            want[p] = pixel != 0 ? pixel : Background;
        }
        for (const Threading& t : Threadings) {
            SCOPED_TRACE(t.name);
            g_rasterizer_env = {{"VANTOR_RECORD_THREAD", t.record_thread}};
            Start(t.threads);
            PlaceVertices(triangle);
            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps);
            dcb.DrawIndexAuto(3);
            Submit(dcb);
            Sync();
            ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
            EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
            Destroy();
        }
    }
}

// An occlusion query around a triangle, as the game makes one: a zero-pass dump begins it
// and a second one at the same address ends it. The guest reads a count at once, with bit 63
// set in every render backend's slot: the first time one that says visible (nothing was
// measured there yet), one query later the samples the triangle covered, as the CPU's edge
// functions count them. The query's reset, begin and end are recorded with the draw, in one
// command buffer.
TEST_F(RasterizerDrawTest, AnOcclusionQueryCountsTheTrianglesSamplesOneQueryLate) {
    constexpr u64 Written = u64{1} << 63;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40141);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40142);
    const std::array<Vertex, 3> triangle{{{8 * 256, 4 * 256}, {56 * 256, 20 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const u64 samples = static_cast<u64>(std::count(covered.begin(), covered.end(), true));
    const u32 backends = 8;
    for (const Threading& t : Threadings) {
        SCOPED_TRACE(t.name);
        g_rasterizer_env = {{"VANTOR_RECORD_THREAD", t.record_thread}};
        Start(t.threads);
        PlaceVertices(triangle);
        // Fresh slots each time (results are kept by address for the process), in the command
        // processor's memory and mapped for the renderer.
        const VAddr address = memory.Alloc(16 * backends);
        rasterizer->MapMemory(address, 16 * backends);
        const auto query = [&](bool with_draw) {
            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps);
            dcb.EventWrite(AmdGpu::EventPixelPipeStatDump, AmdGpu::EventIndexZpassDone, address);
            if (with_draw) {
                dcb.DrawIndexAuto(3);
            }
            dcb.EventWrite(AmdGpu::EventPixelPipeStatDump, AmdGpu::EventIndexZpassDone, address);
            Submit(dcb);
            Sync();
        };
        query(true);
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        const auto at = [&](u32 backend) { return memory.Read64(address + 16 * backend); };
        EXPECT_EQ(at(0), Written | 1) << "nothing measured at the address yet: visible";
        for (u32 b = 1; b < backends; ++b) {
            EXPECT_EQ(at(b), Written) << "backend " << b;
        }
        // The count arrives once the GPU has passed the query's end.
        Finish();
        ASSERT_GE(::Test::MsUntil([&] { return FindOcclusionResult(address).has_value(); }), 0.0);
        EXPECT_EQ(FindOcclusionResult(address), std::optional<u64>{samples});
        query(false);
        EXPECT_EQ(at(0), Written | samples);
        EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, Magenta)), 0u);
        Destroy();
    }
}

// A dispatch of four groups of 64 lanes, each lane storing a function of its thread id into a
// buffer; an end-of-pipe label after it. Once the label has landed, the guest's read of the
// buffer (the read fault's readback of the GPU-written pages) gives the CPU's values.
TEST_F(RasterizerDrawTest, FourGroupsOf64LanesStoreWhatTheCpuComputes) {
    constexpr VAddr OutputAddress = Base + 0x3C0000;
    const VAddr label_address = memory.Alloc(8);
    constexpr u32 Groups = 4;
    constexpr u32 Lanes = 64;
    constexpr u32 Bytes = Groups * Lanes * 4;
    const VAddr program = PlaceProgram(memory, "cs_global_id", 0xD2A40151);
    for (const Threading& t : Threadings) {
        SCOPED_TRACE(t.name);
        g_rasterizer_env = {{"VANTOR_RECORD_THREAD", t.record_thread}};
        Start(t.threads);
        std::fill_n(guest.bytes.data() + (OutputAddress - Base), Bytes, u8{0xEE});
        memory.Write64(label_address, 0);
        ::Test::Pm4Builder dcb;
        dcb.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                     {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
        // 8 VGPRs; four user-data words and the group's x.
        dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase, {1, 4u << 1 | 1u << 7});
        dcb.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {Lanes, 1, 1});
        dcb.SetShReg(Regs::COMPUTE_USER_DATA_0 - Regs::ShBase,
                     {static_cast<u32>(OutputAddress), static_cast<u32>(OutputAddress >> 32),
                      Bytes, 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
        dcb.DispatchDirect(Groups, 1, 1);
        dcb.EventWriteEop(label_address, 1, 0, 7);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 1u) << rasterizer->LastSkipReason();
        ASSERT_GE(::Test::MsUntil([&] { return memory.Read32(label_address) == 7; }), 0.0);
        rasterizer->Buffers().ReadMemory(OutputAddress, Bytes, false);
        u32 wrong = 0;
        for (u32 id = 0; id < Groups * Lanes; ++id) {
            u32 value;
            std::memcpy(&value, guest.bytes.data() + (OutputAddress - Base) + 4 * id, 4);
            if (value != id * 3 + 7 && wrong++ < 4) {
                ADD_FAILURE() << "thread " << id << " stored " << value;
            }
        }
        EXPECT_EQ(wrong, 0u);
        Destroy();
    }
}

/// One face's stencil registers: DB_DEPTH_CONTROL's function, DB_STENCIL_CONTROL's fail and
/// pass operations (the depth-fail one stays keep: depth tests are off), DB_STENCILREFMASK's
/// four bytes.
struct StencilFace {
    u32 func;
    u32 fail;
    u32 zpass;
    u32 test;
    u32 mask;
    u32 write;
    u32 op_value;

    u32 RefMask() const { return test | mask << 8 | write << 16 | op_value << 24; }
};

/// The console's stencil unit on one stored value, depth test off: the test (test value
/// against the stored value, both under the compare mask), the operation of its outcome, the
/// written bits. Adds and subtracts go by one (the cases keep the operation value at one).
u8 ConsoleStencil(const StencilFace& f, u8 stored) {
    const u32 ref = f.test & f.mask;
    const u32 s = stored & f.mask;
    const bool pass = std::array<bool, 8>{false,    ref < s,  ref == s, ref <= s,
                                          ref > s,  ref != s, ref >= s, true}[f.func];
    const u32 op = pass ? f.zpass : f.fail;
    u32 value = stored;
    switch (op) {
    case 0: value = stored; break;
    case 1: value = 0; break;
    case 2: value = 0xFF; break;
    case 3: value = f.test; break;
    case 4: value = f.op_value; break;
    case 5: value = std::min<u32>(stored + 1, 0xFF); break;
    case 6: value = stored == 0 ? 0 : stored - 1; break;
    case 7: value = ~stored & 0xFF; break;
    case 8: value = (stored + 1) & 0xFF; break;
    case 9: value = (stored - 1) & 0xFF; break;
    default: ADD_FAILURE() << "operation " << op << " is not modelled";
    }
    return static_cast<u8>((stored & ~f.write) | (value & f.write));
}

// Stencil operations the graphics API lacks (ones, the test value, the operation value, under
// compare and write masks) and the back face's own state, each drawn over a target whose
// stencil holds two values in two regions: every pixel's stencil equals what the console's
// unit would store. The stencil is read back by one draw per value the model expects, each
// passing where the stencil equals its value and writing that value into the colour's red.
TEST_F(RasterizerDrawTest, StencilOperationsStoreWhatTheConsolesStencilUnitStores) {
    constexpr VAddr DepthAddress = Base + 0x200000;
    constexpr VAddr StencilAddress = Base + 0x210000;
    constexpr VAddr FullAddress = VertexAddress + 0x100;
    constexpr VAddr HalfAddress = VertexAddress + 0x200;
    constexpr VAddr CaseAddress = VertexAddress + 0x300;
    constexpr u32 Less = 1, Equal = 2, NotEqual = 5, Always = 7;
    constexpr u32 Keep = 0, Zero = 1, Ones = 2, ReplaceTest = 3, ReplaceOp = 4, SubClamp = 6,
                  Invert = 7, AddWrap = 8;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40111);
    const VAddr ps = PlaceProgram(memory, "ps_user_colour", 0xD2A40112);
    // The whole target, its top-left half, and the case's triangle across both (clockwise on
    // the screen; reversed, counter-clockwise: the front with FACE 0).
    const std::array<Vertex, 3> full{{{0, 0}, {2 * Size * 256, 0}, {0, 2 * Size * 256}}};
    const std::array<Vertex, 3> half{{{0, 0}, {Size * 256, 0}, {0, Size * 256}}};
    const std::array<Vertex, 3> clockwise{{{8 * 256, 20 * 256}, {60 * 256, 30 * 256}, {30 * 256, 60 * 256}}};
    const std::array<Vertex, 3> counter{{clockwise[0], clockwise[2], clockwise[1]}};
    const std::vector<bool> in_half = ReferenceCoverage(half);
    const std::vector<bool> in_case = ReferenceCoverage(clockwise);
    struct Case {
        const char* name;
        u8 outside; ///< the stencil outside the half
        u8 inside;  ///< and in it
        StencilFace front;
        std::optional<StencilFace> back;
        bool front_facing;
    };
    const Case cases[] = {
        {"equal, the operation value one above the test value", 0x10, 0x20,
         {Equal, Keep, ReplaceOp, 0x10, 0xFF, 0xFF, 0x11}, {}, false},
        {"always, ones", 0x10, 0x20, {Always, Keep, Ones, 0, 0xFF, 0xFF, 0}, {}, false},
        {"less under a compare mask, the operation value in the written bits", 0x47, 0x27,
         {Less, Zero, ReplaceOp, 0x35, 0xF0, 0x0F, 0x0A}, {}, false},
        {"not equal, the failing value one above the test value", 0x10, 0x20,
         {NotEqual, ReplaceOp, Invert, 0x10, 0xFF, 0xFF, 0x11}, {}, false},
        {"always, add and wrap", 0xFF, 0x20, {Always, Keep, AddWrap, 0, 0xFF, 0xFF, 1}, {}, false},
        {"always, subtract and clamp", 0x00, 0x20, {Always, Keep, SubClamp, 0, 0xFF, 0xFF, 1}, {},
         false},
        {"a back face with its own state", 0x10, 0x20,
         {Always, Keep, ReplaceTest, 0x33, 0xFF, 0xFF, 0},
         StencilFace{Always, Keep, Ones, 0x44, 0xFF, 0x0F, 0}, false},
        {"a front face with a back state", 0x10, 0x20,
         {Always, Keep, ReplaceTest, 0x33, 0xFF, 0xFF, 0},
         StencilFace{Always, Keep, Ones, 0x44, 0xFF, 0x0F, 0}, true},
    };
    const auto background = [] {
        const f32 v = static_cast<f32>(Background & 0xFF) / 255.0f;
        return std::array<u32, 4>{std::bit_cast<u32>(v), std::bit_cast<u32>(v),
                                  std::bit_cast<u32>(v), std::bit_cast<u32>(v)};
    }();
    for (const Case& c : cases) {
        for (const Threading& t : Threadings) {
            SCOPED_TRACE(std::string{c.name} + ", " + t.name);
            g_rasterizer_env = {{"VANTOR_RECORD_THREAD", t.record_thread}};
            Start(t.threads);
            PlaceShape(FullAddress, full);
            PlaceShape(HalfAddress, half);
            PlaceShape(CaseAddress, c.front_facing ? counter : clockwise);
            const StencilFace& drawn = c.back && !c.front_facing ? *c.back : c.front;
            std::vector<u8> stencil(Size * Size);
            for (u32 p = 0; p < Size * Size; ++p) {
                const u8 before = in_half[p] ? c.inside : c.outside;
                stencil[p] = in_case[p] ? ConsoleStencil(drawn, before) : before;
            }
            const std::set<u8> values(stencil.begin(), stencil.end());

            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps);
            dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                         {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
            dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                              {3, 1, static_cast<u32>(DepthAddress >> 8),
                               static_cast<u32>(StencilAddress >> 8),
                               static_cast<u32>(DepthAddress >> 8),
                               static_cast<u32>(StencilAddress >> 8),
                               (Size / 8 - 1) | (Size / 8 - 1) << 11, Size * Size / 64 - 1});
            const auto draw = [&](VAddr shape, const StencilFace& front,
                                  const std::optional<StencilFace>& back,
                                  const std::array<u32, 4>& colour) {
                const StencilFace& b = back.value_or(front);
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                             {static_cast<u32>(shape), static_cast<u32>(shape >> 32) | 16u << 16});
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                             {colour[0], colour[1], colour[2], colour[3]});
                dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase,
                                  {1u | (back ? 1u << 7 : 0u) | front.func << 8 | b.func << 20});
                dcb.SetContextReg(Regs::DB_STENCIL_CONTROL - Regs::ContextBase,
                                  {front.fail | front.zpass << 4 | b.fail << 12 | b.zpass << 16,
                                   front.RefMask(), b.RefMask()});
                dcb.DrawIndexAuto(3);
            };
            const auto fill = [](u8 value) {
                return StencilFace{Always, Keep, ReplaceTest, value, 0xFF, 0xFF, 0};
            };
            draw(FullAddress, fill(c.outside), {}, background);
            draw(HalfAddress, fill(c.inside), {}, background);
            draw(CaseAddress, c.front, c.back, background);
            for (const u8 v : values) {
                const std::array<u32, 4> colour{std::bit_cast<u32>(v / 255.0f),
                                                std::bit_cast<u32>(1.0f), 0,
                                                std::bit_cast<u32>(1.0f)};
                draw(FullAddress, {Equal, Keep, Keep, v, 0xFF, 0, 0}, {}, colour);
            }
            Submit(dcb);
            Sync();
            ASSERT_EQ(rasterizer->DrawsRecorded(), 3u + values.size())
                << rasterizer->LastSkipReason();
            std::vector<u32> want(Size * Size);
            for (u32 p = 0; p < Size * Size; ++p) {
                want[p] = stencil[p] | 0xFF00u | 0xFF000000u;
            }
            EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
            Destroy();
        }
    }
}

// A draw whose vertex stage takes 16 attributes from 16 vertex buffers and reads 32 buffers,
// and whose pixel stage reads 32 more, binds 80 buffers: each stage within what the device
// allows, but 64 buffers have no room in the 40 buffer offsets a pipeline's push block holds
// (the second stage's code would read them from past its end). Its pipeline is never made: the
// draw is skipped with that reason, and the draw after it, which binds one buffer, draws its
// triangle.
TEST_F(RasterizerDrawTest, ADrawWhoseStagesBindEightyBuffersIsSkippedAndTheNextDraws) {
    constexpr VAddr QuadAddress = Base + 0x50000;
    constexpr VAddr AttributeAddress = Base + 0x500000;
    constexpr VAddr StorageAddress = Base + 0x600000;
    constexpr u32 FloatXyzw = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7 << 12 | 14 << 15;
    // The translator reads the fetch shader and the descriptor tables in the command
    // processor's memory.
    Shader::Gcn::SetTranslatorGuestMemory(&memory);
    struct Unset {
        ~Unset() { Shader::Gcn::SetTranslatorGuestMemory(nullptr); }
    } unset;
    const VAddr wide_vs = PlaceProgram(memory, "vs_32_buffers_16_attributes", 0xD2A401A1);
    const VAddr wide_ps = PlaceProgram(memory, "ps_32_buffers", 0xD2A401A2);
    const VAddr fetch = PlaceRawProgram(memory, "fetch_16_attributes");
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A401A3);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A401A4);
    // Attribute 0 is the quad's position; the others lie 4 KiB apart, each a range of its own.
    std::vector<u32> attributes;
    for (u32 k = 0; k < 16; ++k) {
        const VAddr at = k == 0 ? QuadAddress : AttributeAddress + k * 0x1000;
        attributes.insert(attributes.end(), {static_cast<u32>(at),
                                             static_cast<u32>(at >> 32) | 16u << 16, 6,
                                             FloatXyzw});
    }
    const auto storage_table = [&](u32 first) {
        std::vector<u32> table;
        for (u32 i = 0; i < 32; ++i) {
            const VAddr at = StorageAddress + (first + i) * 0x100;
            table.insert(table.end(), {static_cast<u32>(at), static_cast<u32>(at >> 32), 16,
                                       FloatXyzw});
        }
        return reinterpret_cast<VAddr>(memory.Place(table).data());
    };
    const VAddr attribute_table = reinterpret_cast<VAddr>(memory.Place(attributes).data());
    const VAddr vs_table = storage_table(0);
    const VAddr ps_table = storage_table(32);
    constexpr s64 Edge = Size * 256;
    const std::array<Vertex, 6> quad{
        {{0, 0}, {Edge, 0}, {0, Edge}, {Edge, 0}, {Edge, Edge}, {0, Edge}}};
    const std::array<Vertex, 3> triangle{{{8 * 256, 4 * 256}, {56 * 256, 20 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::vector<u32> want = CoveredPicture(covered, Magenta);
    const auto address = [](VAddr a) {
        return std::array<u32, 2>{static_cast<u32>(a), static_cast<u32>(a >> 32)};
    };
    for (const Threading& t : Threadings) {
        SCOPED_TRACE(t.name);
        g_rasterizer_env = {{"VANTOR_RECORD_THREAD", t.record_thread}};
        ::Test::LogCapture log;
        Start(t.threads);
        PlaceShape(QuadAddress, quad);
        PlaceVertices(triangle);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, wide_vs, wide_ps);
        // 72 VGPRs for the attributes; six user-data words: the fetch shader, the attribute
        // table and the buffer table. The pixel stage: two, its buffer table.
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_VS - Regs::ShBase,
                     {static_cast<u32>(wide_vs >> 8), static_cast<u32>(wide_vs >> 40),
                      17 | 2u << 6, 6u << 1});
        const auto [f0, f1] = address(fetch);
        const auto [a0, a1] = address(attribute_table);
        const auto [v0, v1] = address(vs_table);
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 - Regs::ShBase, {f0, f1, a0, a1, v0, v1});
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(wide_ps >> 8), static_cast<u32>(wide_ps >> 40), 1, 2u << 1});
        const auto [p0, p1] = address(ps_table);
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase, {p0, p1});
        dcb.DrawIndexAuto(6);
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->SkippedDraws(), 1u);
        EXPECT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        EXPECT_EQ(log.Count("buffers after the 32 of the stages before, a pipeline holds 40"), 1u)
            << rasterizer->LastSkipReason() << "; " << rasterizer->Pipelines()->LastSkipReason();
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

#endif

} // namespace
} // namespace Render::Vk
