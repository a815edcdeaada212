// The host passes reached through the rasterizer's draw and dispatch entries: a probe entry
// under the hash of a pixel shader assembled for the tests (it writes one colour where its
// triangle covers) is run in the draw's place once the target is in the texture cache, and the
// shader draws while the probe leaves the draw to the game; the sprites draw is drawn over what
// its pass records, and is offered to the sparks with its indirect arguments; the lighting
// dispatch notes its G-buffer as it is recorded. The switches are read once a process, so the
// program runs once for each set of them (see the test list), and each case skips without its.

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/pm4_cmds.h"
#include "render/frame_trace/frame_trace.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/host_passes/sprites_pass_doubles.h"
#include "render/vulkan/vk_rasterizer_fixture.h"
#include "render/vulkan/vk_test_images.h"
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
    const auto folder = std::filesystem::temp_directory_path() /
                        ("vantor_host_pass_trace_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Render::FrameTrace trace{folder};
    trace.SetClock([] { return s64{1000}; });
    frame_trace = &trace;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40051);
    const VAddr ps = PlaceProgram(memory, "ps_colour", SentinelHash);
    MakeMapped(4);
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
    // keeps the first draw's triangle.) A running frame trace has its entry all the same.
    ::Test::LogCapture log;
    trace.Request();
    trace.OnFlip();
    ASSERT_TRUE(trace.IsActive());
    const u64 skipped = rasterizer->SkippedDraws();
    draw();
    Finish();
    EXPECT_EQ(rasterizer->DrawsRecorded(), 1u) << "the pass took the draw";
    EXPECT_TRUE(log.Contains("Host pass 'probe' made 1 times"));
    EXPECT_EQ(trace.Text(), "=== frame 0\nD0 skipped: host pass probe 0xd2a40050\n");
    EXPECT_EQ(rasterizer->SkippedDraws(), skipped) << "a draw a pass took is not a skip";
    for (u32 i = 0; i < 3; ++i) {
        trace.OnFlip();
    }
    Destroy();
    frame_trace = nullptr;
    std::filesystem::remove_all(folder);
}

namespace Regs = AmdGpu::Regs;

constexpr u64 SpritesPixelShader = 0x24dad4be;
constexpr u64 SpritesVertexShader = 0xbbd2d927;
constexpr u64 LightingShader = 0xce1675e0;
constexpr VAddr ImagesAddress = Base + 0x200000; ///< five 64 x 8 images, 4 KiB apart
constexpr VAddr ArgsAddress = Base + 0x300000;
constexpr VAddr StoreAddress = Base + 0x310000;
constexpr u32 ImageWidth = 64;
constexpr u32 ImageHeight = 8;
constexpr u32 Green = 0xFF00FF00; // (0, 1, 0, 1) as RGBA8 bytes

bool SwitchIs(const char* name, const char* value) {
    const char* set = std::getenv(name);
    return set && std::string_view{set} == value;
}

VAddr ImageAt(u32 slot) {
    return ImagesAddress + slot * 0x1000;
}

/// The descriptor of a linear aligned 64 x 8 8_8_8_8 unorm 2-D image.
std::array<u32, 8> ImageDescriptor(VAddr address) {
    return {static_cast<u32>(address >> 8),
            static_cast<u32>(address >> 40) | 10u << 20,
            (ImageWidth - 1) | (ImageHeight - 1) << 14,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28,
            (ImageWidth - 1) << 13,
            0,
            0,
            0};
}

/// The five images' descriptors and, behind them, a 64-byte buffer's: the table the
/// five-image programs read at s[0:1]. Its address is in the command processor's memory.
VAddr PlaceFiveImageTable(::Test::FakeGuestMemory& memory) {
    std::vector<u32> table;
    for (u32 slot = 0; slot < 5; ++slot) {
        const std::array<u32, 8> t = ImageDescriptor(ImageAt(slot));
        table.insert(table.end(), t.begin(), t.end());
    }
    const u32 format = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15;
    table.insert(table.end(), {static_cast<u32>(StoreAddress),
                               static_cast<u32>(StoreAddress >> 32) | 4u << 16, 16, format});
    return reinterpret_cast<VAddr>(memory.Place(table).data());
}

class SpritesWiringTest : public HostPassWiringTest {
public:
    /// The five images zero, but for texel (0, 0) of image 1, green; the target background.
    void FillSurfaces() {
        std::memset(guest.bytes.data() + (ImagesAddress - Base), 0, 5 * 0x1000);
        std::memcpy(guest.bytes.data() + (ImageAt(1) - Base), &Green, 4);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        const std::array<std::array<f32, 4>, 3> positions{{{-1, -1, 0.5f, 1},
                                                           {0, -1, 0.5f, 1},
                                                           {-1, 0, 0.5f, 1}}};
        std::memcpy(guest.bytes.data() + (VertexAddress - Base), positions.data(),
                    sizeof(positions));
        const std::array<u32, 4> args{3, 1, 0, 0};
        std::memcpy(guest.bytes.data() + (ArgsAddress - Base), args.data(), sizeof(args));
    }
    /// The sprites draw: the triangle through the five-image pixel stage (its colour: the sum of
    /// the images' first texels, green), indirect through the arguments or direct.
    void DrawSprites(bool indirect) {
        ::Test::Pm4Builder dcb;
        SetUpTriangleDraw(dcb, vs, ps, VertexAddress, TargetAddress, Size);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 5 | 5 << 6, 2u << 1});
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {static_cast<u32>(table), static_cast<u32>(table >> 32)});
        if (indirect) {
            dcb.SetBase(ArgsAddress);
            dcb.DrawIndirect(0);
        } else {
            dcb.DrawIndexAuto(3);
        }
        Submit(dcb);
        Sync();
    }
    void Start() {
        vs = PlaceProgram(memory, "vs_fetch_buffer", SpritesVertexShader);
        ps = PlaceProgram(memory, "ps_five_images", SpritesPixelShader);
        table = PlaceFiveImageTable(memory);
        MakeMapped(4);
        FillSurfaces();
    }

    VAddr vs = 0, ps = 0, table = 0;
};

// The sprites draw is offered to the registry and recorded whatever the answer, after what the
// pass recorded: the probe under the sprites hash clears the target, the game's triangle is
// drawn over it.
TEST_F(SpritesWiringTest, TheGameDrawsItsSpritesOverWhatTheirPassRecorded) {
    if (IsSkipped()) {
        return;
    }
    if (!SwitchIs("VANTOR_HOST_PASS_PROBE", "0x24dad4be")) {
        GTEST_SKIP() << "runs with VANTOR_HOST_PASS_PROBE=0x24dad4be";
    }
    Start();
    // The first draw caches the target (the probe finds only), the second is the probe's too.
    DrawSprites(true);
    ::Test::LogCapture log;
    DrawSprites(true);
    EXPECT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
    EXPECT_TRUE(log.Contains("Host pass 'probe' made 1 times"));
    const std::vector<u32> pixels = ReadTarget();
    EXPECT_EQ(pixels[0], Green) << std::hex << pixels[0] << ": the game's sprites come last";
    EXPECT_EQ(pixels[(Size - 1) * Size + Size - 1], Magenta)
        << std::hex << pixels[(Size - 1) * Size + Size - 1] << ": the pass's clear is kept";
}

// With the sparks entry: a direct sprites draw has no arguments for the sparks (they stop
// without a report after the art update); the indirect one hands them its arguments' address,
// and they go on to look at the draw (this one has no depth image: "draw not as expected").
// The game's draw is recorded both times.
TEST_F(SpritesWiringTest, TheIndirectSpritesDrawHandsTheSparksItsArguments) {
    if (IsSkipped()) {
        return;
    }
    if (!SwitchIs("VANTOR_HOST_PASSES", "sprites") || !SwitchIs("VANTOR_EFFECTS", "enhanced")) {
        GTEST_SKIP() << "runs with VANTOR_HOST_PASSES=sprites and VANTOR_EFFECTS=enhanced";
    }
    // The art the game's draw samples in place of its image 2: an image of the slots' kind.
    ImageViews art_views;
    Image art_image{*instance,
                    Vk::Test::MakeImageInfo(ImageType::Color2D, VK_FORMAT_R8G8B8A8_UNORM,
                                            ImageWidth, ImageHeight),
                    &art_views, runtime.get()};
    runtime->TransitionImage(art_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                             VK_ACCESS_2_SHADER_READ_BIT);
    runtime->FlushBarriers();
    Finish();
    ImageViewInfo art_view;
    art_view.format = VK_FORMAT_R8G8B8A8_UNORM;
    SpritesDoubles::SpriteArt art;
    art.view = art_image.FindView(art_view).Handle();
    GameTextures::ScopedProvider installed{art};
    Start();
    DrawSprites(true); // caches the target and the images
    DrawSprites(false);
    ASSERT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
    const u32 updates = art.updates;
    EXPECT_GE(updates, 1u) << "the art is brought up to date at every sprites draw";
    {
        ::Test::LogCapture log;
        DrawSprites(false);
        EXPECT_FALSE(log.Contains("Host pass sparks: left to the game"));
        EXPECT_EQ(art.updates, updates + 1);
    }
    ::Test::LogCapture log;
    DrawSprites(true);
    EXPECT_TRUE(log.Contains("Host pass sparks: left to the game, draw not as expected"));
    EXPECT_EQ(art.updates, updates + 2);
    EXPECT_EQ(rasterizer->DrawsRecorded(), 4u);
    Destroy(); // before the art goes
}

// The lighting dispatch notes its G-buffer (slots 1 and 2, then 4 and 0 for the mirror) as the
// rasterizer reaches it, before it is recorded; a dispatch of another shader notes nothing. The
// state is read by the replay probe, on the thread that records.
TEST_F(SpritesWiringTest, TheLightingDispatchNotesItsGBufferAsItIsReached) {
    if (IsSkipped()) {
        return;
    }
    if (!SwitchIs("VANTOR_EFFECTS", "enhanced")) {
        GTEST_SKIP() << "runs with VANTOR_EFFECTS=enhanced";
    }
    const VAddr lighting = PlaceProgram(memory, "cs_five_images", LightingShader);
    const VAddr other = PlaceProgram(memory, "cs_five_images", 0xD2A40071);
    table = PlaceFiveImageTable(memory);
    MakeMapped(4);
    FillSurfaces();
    struct Noted {
        bool available = false;
        bool extra = false;
        std::array<VAddr, 4> addresses{}; ///< albedo, normal, gloss, depth
    };
    std::vector<Noted> seen;
    std::mutex seen_lock;
    rasterizer->SetReplayProbe([&](const Rasterizer::Replayed&) {
        const HostPasses::PowerLightsGBuffer& g = HostPasses::GetState().gbuffer;
        std::scoped_lock lock{seen_lock};
        seen.push_back({g.available,
                        g.extra,
                        {g.albedo.address, g.normal.address, g.gloss.address, g.depth.address}});
    });
    ::Test::Pm4Builder dcb;
    const auto dispatch = [&](VAddr program) {
        dcb.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                     {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
        dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase, {5 | 5 << 6, 2u << 1});
        dcb.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {1, 1, 1});
        dcb.SetShReg(Regs::COMPUTE_USER_DATA_0 - Regs::ShBase,
                     {static_cast<u32>(table), static_cast<u32>(table >> 32)});
        dcb.DispatchDirect(1, 1, 1);
    };
    dispatch(other);
    dispatch(lighting);
    dispatch(other);
    Submit(dcb);
    Sync();
    EXPECT_EQ(rasterizer->DispatchesRecorded(), 3u) << rasterizer->LastSkipReason();
    std::scoped_lock lock{seen_lock};
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].available);
    EXPECT_FALSE(seen[1].available) << "another shader's dispatch notes nothing";
    EXPECT_TRUE(seen[2].available) << "noted at the lighting dispatch";
    EXPECT_TRUE(seen[2].extra);
    EXPECT_EQ(seen[2].addresses, (std::array<VAddr, 4>{ImageAt(1), ImageAt(2), ImageAt(4),
                                                       ImageAt(0)}));
}

constexpr u64 RainShader = 0x9215a6e8;
constexpr u64 SceneFogShader = 0xf3ce73fa;
constexpr u64 SceneFogVertexShader = 0x36d2821f;
constexpr u64 CameraMotionShader = 0x2bb2320e;
constexpr VAddr DepthAddress = Base + 0x400000;   ///< the scene depth, Size x Size Z32
constexpr VAddr RainMapAddress = Base + 0x410000; ///< the rain map, Size x Size Z32
constexpr VAddr SkyAddress = Base + 0x420000;     ///< a 4 x 4 RGBA8 cube
constexpr VAddr ShaftsAddress = Base + 0x430000;  ///< an RGBA8 image the draws read
constexpr VAddr ScratchAddress = Base + 0x440000; ///< the rain draw's own target
constexpr VAddr ConstantsAddress = Base + 0x500000; ///< the rain draw's four buffers, 4 KiB apart
constexpr VAddr ScreenAddress = Base + 0x20000;   ///< two rectangles over the target
constexpr VAddr CornerAddress = Base + 0x21000;   ///< a triangle over the top left 16 x 16
constexpr u32 Corner = 16;

/// An image descriptor: data and number format, tile index, type (9 2-D, 13 cube), layers.
std::array<u32, 8> Texture(VAddr address, u32 data_format, u32 number_format, u32 tile,
                           u32 size, u32 type = 9, u32 layers = 1) {
    return {static_cast<u32>(address >> 8),
            static_cast<u32>(address >> 40) | data_format << 20 | number_format << 26,
            (size - 1) | (size - 1) << 14,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | tile << 20 | type << 28,
            (layers - 1) | (size - 1) << 13,
            (layers - 1) << 13,
            0,
            0};
}

/// The game's rain steps through the rasterizer's draw entry: the scene's draws leave the
/// depth and the rain map in the texture cache as depth images, the rain draw reads them with
/// its four constant buffers, the scene fog draw (the sky a cube) is left to the game for its
/// push constants, and the camera motion draw finds the rain drawn first.
class RainWiringTest : public HostPassWiringTest {
public:
    static constexpr u32 Magenta = 0xFFFF00FF;

    void Start() {
        scene_vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40081);
        fog_vs = PlaceProgram(memory, "vs_fetch_buffer", SceneFogVertexShader);
        colour_ps = PlaceProgram(memory, "ps_colour", 0xD2A40082);
        rain_ps = PlaceProgram(memory, "ps_three_images_four_buffers", RainShader);
        fog_ps = PlaceProgram(memory, "ps_two_images_cube", SceneFogShader);
        motion_ps = PlaceProgram(memory, "ps_colour", CameraMotionShader);
        MakeMapped(4);

        // The left rectangle's surface lies 50 units away, the right one's a million.
        std::vector<std::array<f32, 4>> screen;
        for (const auto& [x0, x1, z] : {std::tuple{-1.0f, 0.0f, 0.02f}, {0.0f, 1.0f, 1e-6f}}) {
            screen.insert(screen.end(), {{x0, -1, z, 1}, {x1, -1, z, 1}, {x0, 1, z, 1},
                                         {x1, -1, z, 1}, {x1, 1, z, 1}, {x0, 1, z, 1}});
        }
        Put(ScreenAddress, screen.data(), screen.size() * 16);
        const f32 c = -1.0f + 2.0f * Corner / Size;
        const std::array<std::array<f32, 4>, 3> corner{{{-1, -1, 0.5f, 1},
                                                        {c, -1, 0.5f, 1},
                                                        {-1, c, 0.5f, 1}}};
        Put(CornerAddress, corner.data(), sizeof(corner));
        // The sky's texels (0.5, 0.6, 0.7, 1) on every face, whatever its layout.
        std::fill_n(reinterpret_cast<u32*>(Bytes(SkyAddress)), 0x10000 / 4, 0xFFB39980u);
        std::memset(Bytes(ShaftsAddress), 0, Size * Size * 4);

        // The camera's rays and position, the rain map's scale and offset (it lies away from
        // every drop: all open), the rain's strength and ripples.
        std::vector<u32> b0(32), b1(48), b2(7), b3(51);
        const std::pair<u32, f32> rays[] = {{28, 1.0f}, {29, -1.0f}, {30, 0.3f}, {16, 0.0f},
                                            {17, 2.0f}, {18, 0.0f},  {20, 0.0f}, {21, 0.0f},
                                            {22, -0.6f}, {31, 0.0f}, {27, 1.0f}};
        for (const auto& [i, v] : rays) {
            b0[i] = std::bit_cast<u32>(v);
        }
        b1[44] = b1[45] = std::bit_cast<u32>(2.0f);
        b2[5] = std::bit_cast<u32>(0.2f);
        b2[6] = std::bit_cast<u32>(0.5f);
        b3[48] = std::bit_cast<u32>(10.0f);
        b3[49] = std::bit_cast<u32>(20.0f);
        b3[50] = std::bit_cast<u32>(300.0f);
        std::vector<u32> rain_table;
        for (const auto& t : {Texture(ShaftsAddress, 10, 0, 8, Size),
                              Texture(DepthAddress, 4, 7, 0, Size),
                              Texture(RainMapAddress, 4, 7, 0, Size)}) {
            rain_table.insert(rain_table.end(), t.begin(), t.end());
        }
        u32 slot = 0;
        for (const std::vector<u32>* b : {&b0, &b1, &b2, &b3}) {
            const VAddr at = ConstantsAddress + 0x1000 * slot++;
            Put(at, b->data(), b->size() * 4);
            const u32 format = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15;
            rain_table.insert(rain_table.end(), {static_cast<u32>(at), static_cast<u32>(at >> 32),
                                                 static_cast<u32>(b->size() * 4), format});
        }
        rain_inputs = reinterpret_cast<VAddr>(memory.Place(rain_table).data());
        std::vector<u32> fog_table;
        for (const auto& t : {Texture(DepthAddress, 4, 7, 0, Size),
                              Texture(ShaftsAddress, 10, 0, 8, Size),
                              Texture(SkyAddress, 10, 0, 8, 4, 13, 6)}) {
            fog_table.insert(fog_table.end(), t.begin(), t.end());
        }
        fog_inputs = reinterpret_cast<VAddr>(memory.Place(fog_table).data());
        std::fill_n(reinterpret_cast<u32*>(Bytes(TargetAddress)), Size * Size, Background);
    }

    /// The scene into the target and its depth, the rain map; then the rain draw, the scene
    /// fog draw (left out when asked) and the camera motion draw, each of the three a small
    /// triangle in the corner.
    void DrawFrame(bool scene_fog) {
        namespace R = AmdGpu::Regs;
        ::Test::Pm4Builder dcb;
        const auto ctx = [&](u32 reg, std::initializer_list<u32> values) {
            dcb.SetContextReg(reg - R::ContextBase, values);
        };
        const auto vertices = [&](VAddr at, u32 count) {
            dcb.SetShReg(R::SPI_SHADER_USER_DATA_VS_0 + 4 - R::ShBase,
                         {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16, count,
                          4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
        };
        const auto depth = [&](VAddr at) {
            const u32 base = static_cast<u32>(at >> 8);
            ctx(R::DB_Z_INFO, {at ? 3u : 0u, 0, base, 0, base, 0,
                               (Size / 8 - 1) | (Size / 8 - 1) << 11, Size * Size / 64 - 1});
            ctx(R::DB_DEPTH_CONTROL, {at ? 1u << 1 | 1u << 2 | 7u << 4 : 0u});
        };
        // The target's registers with the size hint the console's driver puts after them.
        const auto colour = [&](VAddr at) {
            ctx(R::CB_COLOR0_BASE, {static_cast<u32>(at >> 8), Size / 8 - 1,
                                    Size * Size / 64 - 1, 0, 10u << 2, 8, 0, 0, 0, 0, 0});
            dcb.Raw(AmdGpu::Pm4NopHint).Raw(Size | Size << 16);
        };
        const auto pixel = [&](VAddr program, VAddr table) {
            dcb.SetShReg(R::SPI_SHADER_PGM_LO_PS - R::ShBase,
                         {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40),
                          table ? 5 | 5 << 6 : 1u, table ? 2u << 1 : 0u});
            if (table) {
                dcb.SetShReg(R::SPI_SHADER_USER_DATA_PS_0 - R::ShBase,
                             {static_cast<u32>(table), static_cast<u32>(table >> 32)});
            }
        };
        SetUpTriangleDraw(dcb, scene_vs, colour_ps, ScreenAddress, TargetAddress, Size);
        // Depth as the position's z: the viewport's z scale 1, its offset 0.
        ctx(R::PA_CL_VPORT_XSCALE + 4, {std::bit_cast<u32>(1.0f), 0});
        colour(TargetAddress);
        vertices(ScreenAddress, 12);
        depth(DepthAddress);
        dcb.DrawIndexAuto(12);
        depth(RainMapAddress);
        dcb.DrawIndexAuto(12);
        depth(0);

        vertices(CornerAddress, 3);
        colour(ScratchAddress);
        pixel(rain_ps, rain_inputs);
        dcb.DrawIndexAuto(3);
        colour(TargetAddress);
        if (scene_fog) {
            dcb.SetShReg(R::SPI_SHADER_PGM_LO_VS - R::ShBase,
                         {static_cast<u32>(fog_vs >> 8), static_cast<u32>(fog_vs >> 40), 1,
                          8u << 1});
            pixel(fog_ps, fog_inputs);
            dcb.DrawIndexAuto(3);
        }
        pixel(motion_ps, 0);
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
    }

    u8* Bytes(VAddr at) { return guest.bytes.data() + (at - Base); }
    void Put(VAddr at, const void* data, std::size_t size) { std::memcpy(Bytes(at), data, size); }

    VAddr scene_vs = 0, fog_vs = 0, colour_ps = 0, rain_ps = 0, fog_ps = 0, motion_ps = 0;
    VAddr rain_inputs = 0, fog_inputs = 0;
};

// With every pass and the enhanced effects: the scene fog is left to the game for its push
// constants, and still lets the rain note its target; the camera motion draw then blends the
// rain into it beyond the near surface only. Without the scene fog draw no rain falls.
TEST_F(RainWiringTest, TheSceneFogIsLeftToTheGameWhileTheRainStepsStillDraw) {
    if (IsSkipped()) {
        return;
    }
    if (!SwitchIs("VANTOR_HOST_PASSES", "all") || !SwitchIs("VANTOR_EFFECTS", "enhanced")) {
        GTEST_SKIP() << "runs with VANTOR_HOST_PASSES=all and VANTOR_EFFECTS=enhanced";
    }
    for (const bool scene_fog : {true, false}) {
        SCOPED_TRACE(scene_fog ? "all three steps" : "no scene fog draw");
        ::Test::LogCapture log;
        Start();
        DrawFrame(scene_fog);
        ASSERT_EQ(rasterizer->DrawsRecorded(), scene_fog ? 5u : 4u)
            << rasterizer->LastSkipReason();
        EXPECT_TRUE(log.Contains("Rain: strength 1.5 (ripples 0.2 0.5)") || !scene_fog);
        EXPECT_EQ(log.Contains("Host pass scene_fog: left to the game, push constants 128 "
                               "bytes, 160 needed"),
                  scene_fog);
        const std::vector<u32> pixels = ReadTarget();
        u32 streaked = 0;
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const u32 p = pixels[y * Size + x];
                if (x < Size / 2) {
                    // The corner is the three small draws' own.
                    if (x >= Corner || y >= Corner) {
                        ASSERT_EQ(p, Magenta) << x << ", " << y << ": nothing within 130 units";
                    }
                    continue;
                }
                ASSERT_EQ(p >> 24, 0xFFu) << "alpha is never written";
                streaked += ((p >> 8) & 0xFF) != 0;
            }
        }
        if (scene_fog) {
            EXPECT_GT(streaked, 0u) << "the rain was drawn";
            EXPECT_LT(streaked, Size * Size / 2);
        } else {
            EXPECT_EQ(streaked, 0u);
        }
        Destroy();
    }
}

#endif

} // namespace
} // namespace Render::Vk
