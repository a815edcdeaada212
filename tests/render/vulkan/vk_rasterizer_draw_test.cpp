// Draws from command streams recorded into the game's own colour targets: the command
// processor, the draw pipe, the pipeline, texture and buffer caches on the CPU device, the
// target read back from the texture cache's image through its write-back into guest memory.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include "common/env_switch.h"
#include "common/logging/backend.h"
#include "common/perf.h"
#include "core/debug_state.h"
#include "imgui/game_menu_mouse.h"
#include "render/fast_paths.h"
#include "render/presenter_requests.h"
#include "render/frame_trace/frame_trace.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/vk_part_bindings.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_pipeline_compiler.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/test_upscaler.h"

namespace Render::Vk {

/// The draw-recording thread's run operations on a run of records a test made.
struct RunOperationsAccess {
    static void SetRun(Rasterizer& r, const std::vector<std::vector<u8>>& records) {
        r.run.bodies.clear();
        r.run.sizes.clear();
        for (const std::vector<u8>& record : records) {
            r.run.bodies.push_back(record.data());
            r.run.sizes.push_back(static_cast<u32>(record.size()));
        }
        r.run.applied = 0;
    }
    static u32 Cursor(const Rasterizer& r) { return r.run.applied; }
    static u32 Register(const Rasterizer& r, u32 offset) { return (*r.replay_regs)[offset]; }
    /// The depth hint of the draw state the registers were brought to.
    static u32 DepthHint(const Rasterizer& r) { return r.replay_depth_hint; }
    static void CatchUpRegisters(Rasterizer& r, u32 end) { r.CatchUpRegisters(end); }
    static void ReplayRange(Rasterizer& r, u32 first, u32 end) { r.ReplayRange(first, end); }
    /// A part's binding of a record's stage records, on the calling thread's slot.
    static std::optional<PartStopReason> BindStageRecordsOnPart(Rasterizer& r, RunPart& part,
                                                                const std::vector<u8>& record) {
        DrawRecords::RecordHeader header;
        std::memcpy(&header, record.data(), sizeof(header));
        return r.BindStageRecordsOnPart(part, header, record.data(),
                                        static_cast<u32>(record.size()));
    }
    /// The draw-recording thread's handling of one record, past the map mutex.
    static void Replay(Rasterizer& r, const std::vector<u8>& record) {
        r.ReplayRecord(record.data(), static_cast<u32>(record.size()));
    }
    /// Registers whose value in the draw-recording thread's image differs from the one the
    /// command thread last sent (0 once every record was applied).
    static u32 ReplayRegistersDiffering(const Rasterizer& r) {
        u32 differing = 0;
        for (u32 i = 0; i < AmdGpu::Regs::NumRegs; ++i) {
            differing += (*r.replay_regs)[i] != r.sent_regs[i] ? 1 : 0;
        }
        return differing;
    }
    /// The next draw no run starts at writes the 10 s line.
    static void NoRunLineDue(Rasterizer& r) { r.no_run_report_ns = -20'000'000'000; }
    /// The full-size HUD armed as a resolve in upscale mode would, for a layer at `layer`.
    static void ArmHud(Rasterizer& r, u64 layer) {
        r.hud.Arm(layer, VK_FORMAT_R8G8B8A8_UNORM, 64, [](u32) { return true; });
    }
};

namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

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
        EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(want, Magenta)), 0u);
    }
}

/// The frame statistics' side of the debug state: what the renderer handed over.
struct CountingDebugState final : Core::DebugState {
    void CountDrawWork(u32 draw_count, u32 dispatch_count) override {
        draws += draw_count;
        dispatches += dispatch_count;
        ++calls;
    }
    std::atomic<u32> draws{0};
    std::atomic<u32> dispatches{0};
    std::atomic<u32> calls{0};
};

// The game reads its render target once the end-of-pipe fence after the draw has signalled:
// the fence first writes back what the GPU drew (no download asked for by anybody else), and
// runs the readback prefetch; the end of the frame runs the frame's maintenance once and hands
// the frame's draw count to the frame statistics.
TEST_F(RasterizerDrawTest, AFenceAfterADrawLeavesTheDrawnPixelsInGuestMemory) {
    static CountingDebugState counts; // outlives its installation
    Core::SetDebugState(&counts);
    struct Uninstall {
        ~Uninstall() { Core::SetDebugState(nullptr); }
    } uninstall;
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::vector<bool> want = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40011);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40012);
    constexpr VAddr Label = Base + 0xF0000;
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Start(threads);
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
        EXPECT_GE(::Test::MsUntil([&] { return rasterizer->FramesEnded() >= 1; },
                                  std::chrono::steady_clock::now(), ::Test::HangLimit),
                  0.0);
        EXPECT_EQ(rasterizer->FramesEnded(), 1u);
        EXPECT_EQ(counts.draws.exchange(0), 1u);
        EXPECT_EQ(counts.dispatches.exchange(0), 0u);
        EXPECT_EQ(counts.calls.exchange(0), 1u);
        Destroy();
    }
}

// A pixel stage that reads its colour through the page table, past its bindings: the page it
// found no memory for is made resident at a frame end (the GPU's list of such pages is read
// at the frame end after the GPU passed it), and once resident the draw reads what the CPU
// wrote there last, uploaded between barriers (no tracker sees reads through the page table).
TEST_F(RasterizerDrawTest, AStageThatReadsByAddressGetsThePagesItTouchedAndTheirNewBytes) {
    constexpr VAddr AddressTable = Base + 0x40000;
    constexpr VAddr ColourAt = Base + 0xA00000; // in a 2 MiB granule nothing else uses
    constexpr u64 ColourBlock = ColourAt >> BufferCache::BlockBits;
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40401);
    const VAddr ps = PlaceProgram(memory, "ps_address_colour", 0xD2A40402);
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Start(threads);
        PlaceVertices(triangle);
        std::memcpy(guest.bytes.data() + (AddressTable - Base), &ColourAt, 8);
        const auto put_colour = [&](u32 c) {
            const std::array<u32, 4> floats = UserColour(c);
            std::memcpy(guest.bytes.data() + (ColourAt - Base), floats.data(), 16);
        };
        const auto draw = [&] {
            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps);
            dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                         {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 8u << 1});
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 + 4 - Regs::ShBase,
                         {static_cast<u32>(AddressTable), static_cast<u32>(AddressTable >> 32), 16,
                          4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
            dcb.DrawIndexAuto(3);
            Submit(dcb);
            Sync();
        };
        const auto end_frame = [&] {
            EndFrame();
            Finish();
        };
        const auto wrong_pixels = [&](u32 c) {
            const std::vector<u32> pixels = ReadTarget();
            u32 wrong = 0;
            for (u32 i = 0; i < Size * Size; ++i) {
                wrong += pixels[i] != (covered[i] ? ColourPixel(c) : Background) ? 1 : 0;
            }
            return wrong;
        };
        put_colour(2);
        ASSERT_FALSE(rasterizer->Buffers().IsResident(ColourBlock, ColourBlock));
        draw();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        end_frame();
        draw();
        end_frame();
        EXPECT_TRUE(rasterizer->Buffers().IsResident(ColourBlock, ColourBlock));
        draw();
        EXPECT_EQ(wrong_pixels(2), 0u);

        // The CPU writes the colour after a draw that read it: its upload waits for that
        // draw's reads, the next draw's reads wait for the upload, and it reads the new one.
        draw();
        put_colour(5);
        rasterizer->InvalidateMemory(ColourAt, 16);
        const u64 epoch = runtime->barrier_epoch.load();
        draw();
        EXPECT_GE(runtime->barrier_epoch.load(), epoch + 2) << "two barriers around the upload";
        EXPECT_EQ(wrong_pixels(5), 0u);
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
        MakeMapped(threads);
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
    // The draw pipe (16 hardware threads: on, 4: off) and the scheduler's recording thread.
    const struct {
        const char* name;
        u32 threads;
        const char* record_thread;
    } threadings[] = {{"pipe, recording thread", 16, "1"},
                      {"no pipe, recording thread", 4, "1"},
                      {"pipe, no recording thread", 16, "0"},
                      {"no pipe, no recording thread", 4, "0"}};
    for (const auto& t : threadings) {
        SCOPED_TRACE(t.name);
        g_rasterizer_env = {{"VANTOR_RECORD_THREAD", t.record_thread}};
        Start(t.threads);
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

void WaitForCompiler(PipelineCompiler& compiler);

// A pixel stage first drawn with colour writes off is translated without the reads that feed
// its colour; drawn again with colour on, its new permutation reads its user data through a
// buffer the first did not have, and binds it: the second draw shows its colour. So it is when
// the translations run at once and when they finish on a compiler thread and are taken in by a
// later lookup (a draw is tried again until its translations are done).
TEST_F(RasterizerDrawTest, APixelStageFirstDrawnWithoutColourDrawsItsColourLater) {
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 6 * 256}, {10 * 256, 62 * 256}}};
    const std::vector<bool> inside = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400D1);
    const VAddr ps = PlaceProgram(memory, "ps_user_colour", 0xD2A400D2);
    for (const u32 compilers : {0u, 1u}) {
        for (const u32 threads : {16u, 4u}) {
            SCOPED_TRACE(compilers ? "on a compiler thread" : "at once");
            SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
            compiler_threads = compilers;
            Start(threads);
            ASSERT_EQ(rasterizer->Pipelines()->TranslatesOnThreads(), compilers != 0);
            PlaceVertices(triangle);
            const auto draw = [&](bool colour) {
                const u64 before = rasterizer->DrawsRecorded();
                for (u32 tries = 0; tries < 4 && rasterizer->DrawsRecorded() == before; ++tries) {
                    if (tries != 0) {
                        WaitForCompiler(rasterizer->Pipelines()->Compiler());
                    }
                    ::Test::Pm4Builder dcb;
                    SetUpDraw(dcb, vs, ps);
                    const auto user = UserColour(1);
                    dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                                 {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1,
                                  4u << 1});
                    dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                                 {user[0], user[1], user[2], user[3]});
                    dcb.SetContextReg(Regs::CB_COLOR_CONTROL - Regs::ContextBase,
                                      {(colour ? 1u << 4 : 0u) | 0xCCu << 16});
                    dcb.DrawIndexAuto(3);
                    Submit(dcb);
                    Sync();
                }
                return rasterizer->DrawsRecorded() == before + 1;
            };
            ASSERT_TRUE(draw(false)) << rasterizer->LastSkipReason();
            ASSERT_TRUE(draw(true)) << rasterizer->LastSkipReason();
            EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(inside, ColourPixel(1))), 0u);
            Destroy();
        }
    }
}

// A draw that asks for its depth surface to be copied from the read base to another write base
// (colour off, DB_RENDER_OVERRIDE forcing depth dirty and valid) copies the depth image and
// draws nothing: a later draw testing "less" against the copy passes only where the triangle
// drawn before left the cleared depth. Without the override the same draw is an ordinary one.
// A copy whose surfaces have the Z format 2, which no depth format holds, copies nothing: the
// draw is left out with the error line, and the draws after it are drawn.
TEST_F(RasterizerDrawTest, ADepthCopyDrawCopiesTheReadDepthSurfaceIntoTheWriteSurface) {
    constexpr VAddr DepthA = Base + 0x200000;
    constexpr VAddr DepthB = Base + 0x300000;
    constexpr VAddr FullScreenVertices = VertexAddress + 0x1000;
    constexpr u32 DepthWriteAlways = 1u << 1 | 1u << 2 | 7u << 4;
    constexpr u32 DepthLessNoWrite = 1u << 1 | 1u << 4;
    constexpr u32 ForceDepthDirtyValid = 1u << 27 | 1u << 29;
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 6 * 256}, {10 * 256, 62 * 256}}};
    const std::vector<bool> inside = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400C1);
    const VAddr ps = PlaceProgram(memory, "ps_user_colour", 0xD2A400C2);
    enum class Mode { Copy, NoOverride, NoDepthFormat };
    for (const u32 threads : {16u, 4u}) {
        for (const Mode mode : {Mode::Copy, Mode::NoOverride, Mode::NoDepthFormat}) {
            const bool copy = mode != Mode::NoOverride;
            SCOPED_TRACE(fmt::format("{}, {}", threads >= 8 ? "pipe" : "no pipe",
                                     mode == Mode::Copy         ? "copy"
                                     : mode == Mode::NoOverride ? "no override"
                                                                : "Z format 2"));
            ::Test::LogCapture log;
            Start(threads);
            PlaceVertices(triangle);
            PlaceShape(FullScreenVertices,
                       std::array<Vertex, 3>{{{0, 0}, {128 * 256, 0}, {0, 128 * 256}}});
            const auto depth = [](::Test::Pm4Builder& dcb, VAddr read, VAddr write,
                                  u32 format = 3) {
                dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                                  {format, 0, static_cast<u32>(read >> 8), 0,
                                   static_cast<u32>(write >> 8), 0,
                                   (Size / 8 - 1) | (Size / 8 - 1) << 11, Size * Size / 64 - 1});
            };
            const auto colour = [&](::Test::Pm4Builder& dcb, u32 c) {
                const auto user = UserColour(c);
                dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                             {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                             {user[0], user[1], user[2], user[3]});
            };
            ::Test::Pm4Builder dcb;
            // A's depth cleared to 1 by a draw over the whole target without colour, then red
            // and the triangle's depth where the triangle lies.
            SetUpTriangleDraw(dcb, vs, ps, FullScreenVertices, TargetAddress, Size);
            colour(dcb, 1);
            depth(dcb, DepthA, DepthA);
            dcb.SetContextReg(Regs::CB_COLOR_CONTROL - Regs::ContextBase, {0xCCu << 16});
            dcb.SetContextReg(Regs::DB_DEPTH_CLEAR - Regs::ContextBase, {std::bit_cast<u32>(1.0f)});
            dcb.SetContextReg(Regs::DB_RENDER_CONTROL - Regs::ContextBase, {1});
            dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {DepthWriteAlways});
            dcb.DrawIndexAuto(3);
            SetUpDraw(dcb, vs, ps);
            colour(dcb, 1);
            dcb.SetContextReg(Regs::DB_RENDER_CONTROL - Regs::ContextBase, {0});
            dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {DepthWriteAlways});
            dcb.DrawIndexAuto(3);
            // The copy from A to B: no colour.
            dcb.SetContextReg(Regs::DB_RENDER_OVERRIDE - Regs::ContextBase,
                              {copy ? ForceDepthDirtyValid : 0u});
            depth(dcb, DepthA, DepthB, mode == Mode::NoDepthFormat ? 2 : 3);
            dcb.SetContextReg(Regs::CB_COLOR_CONTROL - Regs::ContextBase, {0xCCu << 16});
            dcb.DrawIndexAuto(3);
            // Green over the whole target where B's depth is farther than the triangle's.
            dcb.SetContextReg(Regs::DB_RENDER_OVERRIDE - Regs::ContextBase, {0});
            SetUpTriangleDraw(dcb, vs, ps, FullScreenVertices, TargetAddress, Size);
            colour(dcb, 2);
            depth(dcb, DepthB, DepthB);
            dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {DepthLessNoWrite});
            dcb.DrawIndexAuto(3);
            Submit(dcb);
            Sync();
            EXPECT_EQ(rasterizer->DrawsRecorded(), copy ? 3u : 4u)
                << rasterizer->LastSkipReason();
            EXPECT_EQ(rasterizer->SkippedDraws(), copy ? 1u : 0u);
            EXPECT_EQ(log.Count("(Z format 2, 1 slices) has no image") > 0,
                      mode == Mode::NoDepthFormat);
            if (mode == Mode::Copy) {
                std::vector<u32> want(Size * Size);
                for (u32 i = 0; i < Size * Size; ++i) {
                    want[i] = ColourPixel(inside[i] ? 1 : 2);
                }
                EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
            }
            Destroy();
        }
    }
}

// Repeat draws: runs of draws that differ from the one before only in their vertex stage's
// user data (another vertex buffer), or not at all, are recorded as repeats; a state write
// that ends a run declines one. The picture equals the one drawn with repeats off.
TEST_F(RasterizerDrawTest, RepeatDrawsDrawWhatFullDrawsDraw) {
    constexpr VAddr SecondVertices = VertexAddress + 0x1000;
    const std::array<Vertex, 3> first{{{2 * 256, 2 * 256}, {30 * 256, 2 * 256}, {2 * 256, 30 * 256}}};
    const std::array<Vertex, 3> second{{{62 * 256, 34 * 256}, {62 * 256, 62 * 256}, {34 * 256, 62 * 256}}};
    const std::vector<bool> a = ReferenceCoverage(first);
    const std::vector<bool> b = ReferenceCoverage(second);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40041);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40042);
    std::vector<u32> pictures[2];
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "repeats on" : "repeats off");
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", on ? "1" : "0"}};
        Start(4); // repeats need the draws recorded where the command processor runs
        PlaceVertices(second);
        std::memcpy(guest.bytes.data() + (SecondVertices - Base),
                    guest.bytes.data() + (VertexAddress - Base), 48);
        PlaceVertices(first);
        const auto vertex_buffer = [](::Test::Pm4Builder& dcb, VAddr address) {
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                         {static_cast<u32>(address), static_cast<u32>(address >> 32) | 16u << 16});
        };
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.SetContextReg(Regs::CB_BLEND_RED - Regs::ContextBase, {0});
        dcb.DrawIndexAuto(3);
        dcb.DrawIndexAuto(3); // the same draw again
        // Another vertex buffer: its first upload needs a barrier, so this one is drawn in
        // full; back to the first, only the vertex stage's user data differs.
        vertex_buffer(dcb, SecondVertices);
        dcb.DrawIndexAuto(3);
        vertex_buffer(dcb, VertexAddress);
        dcb.DrawIndexAuto(3);
        // A state register that ends the run: the next draw is a full one, then repeats.
        dcb.SetContextReg(Regs::CB_BLEND_RED - Regs::ContextBase, {0x3F000000});
        dcb.DrawIndexAuto(3);
        dcb.DrawIndexAuto(0); // no vertices: skipped, the candidate stays
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), 6u) << rasterizer->LastSkipReason();
        const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
        EXPECT_EQ(stats.repeats, on ? 3u : 0u);
        EXPECT_EQ(stats.rebound, on ? 1u : 0u);
        EXPECT_EQ(stats.declined[18], on ? 1u : 0u) << "the new vertex buffer's barrier";
        EXPECT_EQ(stats.declined[8], on ? 1u : 0u) << "the blend constant write";
        pictures[on] = ReadTarget();
        u32 wrong = 0;
        for (u32 i = 0; i < Size * Size; ++i) {
            wrong += pictures[on][i] != (a[i] || b[i] ? Magenta : Background) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        Destroy();
    }
    EXPECT_EQ(pictures[0], pictures[1]);
}

// One repeat in 64 is drawn in full and compared: one that would have differed turns repeats
// off for the session, and every later draw is a full one.
TEST_F(RasterizerDrawTest, AVerifiedRepeatThatDiffersTurnsRepeatsOff) {
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40051);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40052);
    for (const bool inject : {false, true}) {
        SCOPED_TRACE(inject ? "a mismatch injected" : "no mismatch");
        MakeMapped(4);
        PlaceVertices(triangle);
        if (inject) {
            rasterizer->InjectRepeatMismatch();
        }
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        for (u32 i = 0; i < 70; ++i) {
            dcb.DrawIndexAuto(3);
        }
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), 70u);
        const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
        EXPECT_EQ(stats.verified, 1u);
        EXPECT_EQ(rasterizer->RepeatDrawsOff(), inject);
        // 69 attempts, the 64th drawn in full; with the mismatch none after it.
        EXPECT_EQ(stats.repeats, inject ? 63u : 68u);
        EXPECT_EQ(stats.declined[6], inject ? 6u : 0u)
            << "the verifying draw and each after it are no candidates";
        Destroy();
    }
}

// Small-object culling goes on for repeats: depth-only draws into a 1024 x 1024 float depth
// target (the rain-occlusion map) of 7 to 599 indices are left out whether they would have
// been repeats or full draws, the others are drawn, and a draw left out on the repeat path
// leaves the draw before as the candidate.
TEST_F(RasterizerDrawTest, SmallObjectsAreLeftOutOnTheRepeatPathAsOnTheFullPath) {
    constexpr VAddr DepthAddress = Base + 0x400000;
    constexpr u32 DepthLess = 1u << 1 | 1u << 4;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40091);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40092);
    // Index counts: 600 and 6 are drawn, 9 is small.
    constexpr std::array<u32, 8> Indices{600, 9, 9, 9, 600, 6, 9, 600};
    for (const char* repeats : {"1", "0"}) {
        SCOPED_TRACE(repeats[0] == '1' ? "repeats" : "no repeats");
        g_rasterizer_env = {{"VANTOR_SHADOW_CULL", "1"}, {"VANTOR_REPEAT_DRAW", repeats}};
        MakeMapped(4);
        PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        // No colour written; a 32-bit float depth target of 128 x 128 tiles, depth tested.
        dcb.SetContextReg(Regs::CB_TARGET_MASK - Regs::ContextBase, {0, 0});
        dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                          {3, 0, static_cast<u32>(DepthAddress >> 8), 0,
                           static_cast<u32>(DepthAddress >> 8), 0, 127 | 127u << 11,
                           1024 * 1024 / 64 - 1});
        dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {DepthLess});
        for (const u32 n : Indices) {
            dcb.DrawIndexAuto(n);
        }
        Submit(dcb);
        Sync();
        const bool on = repeats[0] == '1';
        EXPECT_EQ(rasterizer->DrawsRecorded(), 4u) << rasterizer->LastSkipReason();
        const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
        // On the repeat path every small draw follows a drawn one that stays the candidate.
        EXPECT_EQ(stats.culled, on ? 4u : 0u);
        EXPECT_EQ(stats.repeats, on ? 3u : 0u);
        EXPECT_EQ(rasterizer->SkippedDraws(), on ? 0u : 4u);
        Destroy();
    }
}

// A repeat declined after its pipeline lookup hands that pipeline to the full draw, which
// does not look it up again: a new vertex buffer (the stage lookup's pipeline; the buffer's
// first upload needs a barrier) and another pixel program (looked up in full; not switched
// to while descriptors are compared). The picture is the one drawn with repeats off.
TEST_F(RasterizerDrawTest, ADeclinedRepeatHandsTheFullDrawThePipelineItLookedUp) {
    constexpr VAddr SecondVertices = VertexAddress + 0x1000;
    const std::array<Vertex, 3> first{{{2 * 256, 2 * 256}, {40 * 256, 2 * 256}, {2 * 256, 40 * 256}}};
    const std::array<Vertex, 3> second{{{62 * 256, 24 * 256}, {62 * 256, 62 * 256}, {24 * 256, 62 * 256}}};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400A1);
    const VAddr magenta = PlaceProgram(memory, "ps_colour", 0xD2A400A2);
    const VAddr user_colour = PlaceProgram(memory, "ps_user_colour", 0xD2A400A3);
    struct Step {
        const char* name;
        std::function<void(::Test::Pm4Builder&)> set_up;
        u64 lookups; ///< with repeats on; off, every draw looks its pipeline up once
        bool repeated;
        s32 declined_as; ///< the repeat's reason (-1: none)
    };
    const Step steps[] = {
        {"the first draw", [](::Test::Pm4Builder&) {}, 1, false, -1},
        {"the same draw", [](::Test::Pm4Builder&) {}, 0, true, -1},
        {"another vertex buffer",
         [&](::Test::Pm4Builder& dcb) {
             dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                          {static_cast<u32>(SecondVertices),
                           static_cast<u32>(SecondVertices >> 32) | 16u << 16});
         },
         0, false, 18},
        {"another pixel program",
         [&](::Test::Pm4Builder& dcb) {
             dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                          {static_cast<u32>(user_colour >> 8),
                           static_cast<u32>(user_colour >> 40), 1, 4u << 1});
             const auto c = UserColour(2);
             dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase, {c[0], c[1], c[2], c[3]});
         },
         1, false, 16},
    };
    std::vector<u32> pictures[2];
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "repeats on" : "repeats off");
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", on ? "1" : "0"},
                            {"VANTOR_REPEAT_REBIND_ALL", "0"}};
        Start(4);
        PlaceShape(SecondVertices, second);
        PlaceVertices(first);
        PipelineCache& cache = *rasterizer->Pipelines();
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            ::Test::Pm4Builder dcb;
            if (&step == &steps[0]) {
                SetUpDraw(dcb, vs, magenta);
            }
            step.set_up(dcb);
            dcb.DrawIndexAuto(3);
            const u64 lookups = cache.GraphicsLookups();
            const Rasterizer::RepeatStats before = rasterizer->GetRepeatStats();
            Submit(dcb);
            Sync();
            const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
            EXPECT_EQ(cache.GraphicsLookups() - lookups, on ? step.lookups : 1u);
            EXPECT_EQ(stats.repeats - before.repeats, on && step.repeated ? 1u : 0u);
            if (on && step.declined_as >= 0) {
                const u32 r = static_cast<u32>(step.declined_as);
                EXPECT_EQ(stats.declined[r] - before.declined[r], 1u);
            }
        }
        EXPECT_EQ(rasterizer->DrawsRecorded(), 4u) << rasterizer->LastSkipReason();
        pictures[on] = ReadTarget();
        const std::vector<bool> a = ReferenceCoverage(first);
        const std::vector<bool> b = ReferenceCoverage(second);
        std::vector<u32> want(Size * Size);
        for (u32 i = 0; i < Size * Size; ++i) {
            want[i] = b[i] ? ColourPixel(2) : a[i] ? Magenta : Background;
        }
        EXPECT_EQ(CountWrongPixels(pictures[on], want), 0u);
        Destroy();
    }
    EXPECT_EQ(pictures[0], pictures[1]);
}

// A small draw into the reflection view is left out before the repeat attempt: it counts no
// attempt and no reason, and the draw before stays the candidate, so the run of repeats goes
// on across it (the 64th attempt drawn in full to compare, as ever). Each draw into the view
// is tested once.
TEST_F(RasterizerDrawTest, ASmallReflectionDrawIsLeftOutBeforeTheRepeatAttempt) {
    namespace C = Common::Perf::Counter;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400B1);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A400B2);
    g_rasterizer_env = {{"VANTOR_REFLECTION_CULL", "200"}};
    Start(4);
    PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    // No colour written; a float depth target of 640 x 360, depth tested: the reflection view.
    dcb.SetContextReg(Regs::CB_TARGET_MASK - Regs::ContextBase, {0, 0});
    dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                      {3, 0, static_cast<u32>((Base + 0x400000) >> 8), 0,
                       static_cast<u32>((Base + 0x400000) >> 8), 0, 79 | 44u << 11,
                       640 * 360 / 64 - 1});
    dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {1u << 1 | 1u << 4});
    constexpr u32 Pairs = 64;
    dcb.DrawIndexAuto(600); // drawn: 600 indices are not small
    for (u32 i = 0; i < Pairs; ++i) {
        dcb.DrawIndexAuto(9);   // small: left out
        dcb.DrawIndexAuto(600); // a repeat of the draw before the small one
    }
    const u64 tested = Common::Perf::SumCounter(C::ReflectionDraws);
    const u64 left_out = Common::Perf::SumCounter(C::SmallReflectionDrawsSkipped);
    Submit(dcb);
    Sync();
    EXPECT_EQ(Common::Perf::SumCounter(C::SmallReflectionDrawsSkipped) - left_out, Pairs);
    EXPECT_EQ(Common::Perf::SumCounter(C::ReflectionDraws) - tested, 2 * Pairs + 1);
    EXPECT_EQ(rasterizer->SkippedDraws(), Pairs);
    const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
    EXPECT_EQ(stats.verified, 1u);
    EXPECT_EQ(stats.repeats, Pairs - 1);
    EXPECT_EQ(std::accumulate(stats.declined.begin(), stats.declined.end(), u64{0}), 0u);
    EXPECT_EQ(rasterizer->DrawsRecorded(), Pairs + 1) << rasterizer->LastSkipReason();
    Destroy();
}

// The shadow atlas on the repeat path: a 2048 x 2048 float depth target whose clears (depth
// written, function "always") count its cascades in a frame. A repeat declined after it took a
// draw's class (here for the barrier of a new vertex buffer) hands the class to the full draw:
// each draw is classed once, so a cascade's clear moves the count on once and the atlas draws
// are counted once. Small casters from the third cascade on are left out on the repeat path
// as on the full path; a small draw of the second cascade is drawn.
TEST_F(RasterizerDrawTest, TheShadowAtlasCascadesAreCountedOncePerDrawOnTheRepeatPath) {
    namespace C = Common::Perf::Counter;
    constexpr VAddr AtlasAddress = Base + 0x800000;
    constexpr u32 Clear = 1u << 1 | 1u << 2 | 7u << 4; // depth tested and written, "always"
    constexpr u32 Less = 1u << 1 | 1u << 4;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400C1);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A400C2);
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::array<u32, 4> counters{C::FarShadowCastersSkipped, C::ShadowAtlasDraws,
                                      C::ShadowCascades, C::FarCascadeDraws};
    for (const char* repeats : {"1", "0"}) {
        const bool on = repeats[0] == '1';
        SCOPED_TRACE(on ? "repeats" : "no repeats");
        g_rasterizer_env = {{"VANTOR_SHADOW_CULL", "50"}, {"VANTOR_REPEAT_DRAW", repeats}};
        Make(4);
        // The atlas reaches past the test memory's 16 MiB, which read as zeros.
        rasterizer->PrepareRange(Base, 32 * MiB);
        rasterizer->MapMemory(Base, 32 * MiB);
        for (u32 k = 0; k < 3; ++k) {
            PlaceShape(VertexAddress + 0x1000 * k, triangle);
        }
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.SetContextReg(Regs::CB_TARGET_MASK - Regs::ContextBase, {0, 0});
        dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                          {3, 0, static_cast<u32>(AtlasAddress >> 8), 0,
                           static_cast<u32>(AtlasAddress >> 8), 0, 255 | 255u << 11,
                           2048 * 2048 / 64 - 1});
        const auto depth = [&](u32 control) {
            dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {control});
        };
        const auto vertices = [&](u32 k) {
            const VAddr at = VertexAddress + 0x1000 * k;
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                         {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16});
        };
        depth(Clear);
        dcb.DrawIndexAuto(3); // the first cascade
        vertices(1);          // a first upload: its barrier declines the repeat
        dcb.DrawIndexAuto(3); // the second cascade
        depth(Less);
        dcb.DrawIndexAuto(9); // small, but in the second cascade: drawn
        depth(Clear);
        dcb.DrawIndexAuto(3); // the third cascade
        depth(Less);
        dcb.DrawIndexAuto(600); // not small: drawn
        dcb.DrawIndexAuto(9);   // left out
        vertices(2);
        dcb.DrawIndexAuto(600); // declined for the barrier on the repeat path: drawn
        dcb.DrawIndexAuto(9);   // left out
        std::array<u64, 4> before{};
        for (u32 i = 0; i < counters.size(); ++i) {
            before[i] = Common::Perf::SumCounter(counters[i]);
        }
        Submit(dcb);
        Sync();
        const std::array<u64, 4> want{2, 8, 3, 4};
        for (u32 i = 0; i < counters.size(); ++i) {
            EXPECT_EQ(Common::Perf::SumCounter(counters[i]) - before[i], want[i])
                << "counter " << counters[i];
        }
        EXPECT_EQ(rasterizer->DrawsRecorded(), 6u) << rasterizer->LastSkipReason();
        const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
        EXPECT_EQ(stats.culled, on ? 2u : 0u);
        EXPECT_EQ(stats.declined[18], on ? 2u : 0u);
        EXPECT_EQ(rasterizer->SkippedDraws(), on ? 0u : 2u);
        Destroy();
    }
}

// A textured draw binds an image descriptor per image and sampler: the room for them is the
// draw's own, so a long run of textured draws is all drawn (the room once filled up over the
// run, and every draw after some hundred was skipped).
// Stage B's report: once 600 flips have passed since the last one (the first only opens the
// window), its time by kind of record with the records of each drawing kind a frame, the fences
// handled in order a frame, then the dispatch line. The process-wide tick totals the command
// processor samples grow by the same kinds.
TEST_F(RasterizerDrawTest, StageBReportsTheRecordsOfEachKindAFrameEverySixHundredFlips) {
    constexpr VAddr ArgumentAddress = Base + 0x30000;
    constexpr u32 PerFrame = 600;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400B1);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A400B2);
    std::atomic<u64>& flips = Common::Perf::FrameCounter();
    const u64 saved_flips = flips.load();
    flips.store(1000);
    ::Test::LogCapture log;
    Start(16);
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
    const std::array<u32, 4> arguments{3, 1, 0, 0};
    std::memcpy(guest.bytes.data() + (ArgumentAddress - Base), arguments.data(), 16);
    const VAddr label = memory.Alloc(8);
    const auto fences = [&](u32 count) {
        ::Test::Pm4Builder dcb;
        for (u32 i = 0; i < count; ++i) {
            dcb.EventWriteEop(label, 1, 0, i);
        }
        Submit(dcb);
        Sync();
    };
    fences(1); // the first record handled opens the window
    const AmdGpu::PhaseCounters before = rasterizer->ReadPhaseCounters();

    // Each blend write makes a full draw, the two draws after it repeat it.
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    u32 blend = 0;
    for (u32 i = 0; i < PerFrame; ++i) {
        blend ^= 0x3F000000;
        dcb.SetContextReg(Regs::CB_BLEND_RED - Regs::ContextBase, {blend});
        dcb.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
    }
    dcb.SetBase(ArgumentAddress);
    for (u32 i = 0; i < PerFrame; ++i) {
        dcb.DrawIndirect(0);
    }
    for (u32 i = 0; i < PerFrame; ++i) {
        dcb.DispatchDirect(1, 1, 1); // no compute program: skipped, still a dispatch record
    }
    Submit(dcb);
    Sync();
    fences(PerFrame - 1);
    EXPECT_FALSE(log.Contains("Stage B ms a frame")) << "fewer than 600 flips";
    EXPECT_EQ(rasterizer->DrawsRecorded(), 4 * PerFrame) << rasterizer->LastSkipReason();
    const u64 repeats = rasterizer->GetRepeatStats().repeats;
    EXPECT_GT(repeats, PerFrame * 3 / 2);
    // The fence that closes the window is its 600th.
    flips.store(1000 + PerFrame);
    fences(1);

    const std::vector<::Test::LogCapture::Line> lines = log.Lines();
    const auto find = [&](std::string_view text) {
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.text.find(text) != std::string::npos;
        });
        return at == lines.end() ? std::string{} : at->text;
    };
    const std::regex stage_b{
        R"(Stage B ms a frame: decode \d+\.\d\d, repeat draws \d+\.\d\d \((\d+)\), full draws )"
        R"(\d+\.\d\d \((\d+)\), runs and looking for them 0\.00, indirect draws \d+\.\d\d )"
        R"(\((\d+)\), dispatches \d+\.\d\d \((\d+)\), tasks \d+\.\d\d \((\d+)\)$)"};
    std::smatch m;
    const std::string line = find("Stage B ms a frame");
    ASSERT_TRUE(std::regex_search(line, m, stage_b)) << line;
    const auto per_frame = [](u64 n) { return fmt::format("{:.0f}", n / double{PerFrame}); };
    EXPECT_EQ(m[1], per_frame(repeats));
    EXPECT_EQ(m[2], per_frame(3 * PerFrame - repeats));
    EXPECT_EQ(m[3], "1");
    EXPECT_EQ(m[4], "1");
    EXPECT_EQ(m[5], "1") << "the 600 fences";
    const std::string in_order = find("In-order tasks: ");
    EXPECT_TRUE(std::regex_search(
        in_order, std::regex{R"(In-order tasks: 1 fences a frame, \d+\.\d\d ms a frame copying )"
                             R"(back ahead$)"}))
        << in_order;
    // One report each, in this order.
    std::vector<std::string> order;
    for (const auto& l : lines) {
        for (const char* text : {"Stage B ms a frame", "In-order tasks", "Dispatches ms a frame"}) {
            if (l.text.find(text) != std::string::npos) {
                order.push_back(text);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Stage B ms a frame", "In-order tasks",
                                               "Dispatches ms a frame"}));

    const AmdGpu::PhaseCounters after = rasterizer->ReadPhaseCounters();
    for (const StageBSlot slot : {StageBSlot::Decode, StageBSlot::RepeatDraws,
                                  StageBSlot::FullDraws, StageBSlot::IndirectDraws,
                                  StageBSlot::Dispatches, StageBSlot::Tasks}) {
        const auto i = static_cast<std::size_t>(slot);
        EXPECT_GT(after[i], before[i]) << "slot " << i;
    }
    EXPECT_EQ(after[static_cast<std::size_t>(StageBSlot::Runs)],
              before[static_cast<std::size_t>(StageBSlot::Runs)])
        << "no draw workers";

    // The host-memory import probe runs once a process, at the first report past flip 2,999.
    const bool probed_before = HostImportProbed();
    {
        ::Test::ScopedEnv probe{"VANTOR_HOST_IMPORT_PROBE", "1"};
        for (const u64 at : {2999u, 3000u, 3001u}) {
            log.Clear();
            flips.store(at);
            fences(1);
            EXPECT_EQ(log.Contains("Host import probe: "), at == 3000 && !probed_before) << at;
        }
    }
    EXPECT_TRUE(HostImportProbed());
    flips.store(saved_flips);
}

// Pipelines looked up ahead: a draw whose shaders are still being translated is dropped on the
// GPU command thread and counted, and never replayed, until its pipeline is ready; with the
// lookups on the draw thread it is replayed there (and skipped there while the translation
// runs). A draw without vertices goes without a pipeline, marked as looked up ahead, and so
// does a dispatch whose pipeline cannot be made, which the draw thread notes with its reason.
/// Keeps a one-thread compiler in a job of its own until let go: the translations lookups
/// queue wait behind it, however the threads are scheduled.
class CompilerHold {
public:
    explicit CompilerHold(PipelineCompiler& compiler) {
        compiler.Submit(
            [state = state] {
                std::unique_lock lock{state->mutex};
                state->held = true;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return !state->hold; });
            },
            true);
        std::unique_lock lock{state->mutex};
        state->changed.wait(lock, [&] { return state->held; });
    }
    ~CompilerHold() {
        {
            std::scoped_lock lock{state->mutex};
            state->hold = false;
        }
        state->changed.notify_all();
    }
    CompilerHold(const CompilerHold&) = delete;
    CompilerHold& operator=(const CompilerHold&) = delete;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool hold = true;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

/// Returns once a one-thread compiler has run every job queued before the call (lookups
/// queue theirs at the front, this one goes at the back).
void WaitForCompiler(PipelineCompiler& compiler) {
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    compiler.Submit([ran = std::move(ran)]() mutable { ran.set_value(); }, false);
    done.wait();
}

TEST_F(RasterizerDrawTest, DrawsWhosePipelineIsStillBeingMadeAheadAreDroppedAndCounted) {
    compiler_threads = 1;
    u64 hash = 0xD2A400C0;
    for (const bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "looked up ahead" : "looked up on the draw thread");
        g_rasterizer_env = {{"VANTOR_FRONT_LOOKUP", ahead ? "1" : "0"}};
        Start(16);
        ASSERT_EQ(rasterizer->FrontLookup(), ahead);
        ASSERT_TRUE(rasterizer->Pipelines()->TranslatesOnThreads());
        PipelineCompiler& compiler = rasterizer->Pipelines()->Compiler();
        // Let go before the rasterizer goes, also when an assertion ends the test.
        std::optional<CompilerHold> hold{std::in_place, compiler};
        replays.clear();
        PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
        const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", ++hash);
        const VAddr ps = PlaceProgram(memory, "ps_colour", ++hash);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
        dcb.DrawIndexAuto(0);        // no vertices: not looked up
        dcb.DispatchDirect(1, 1, 1); // no compute program: no pipeline can be made
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DroppedAhead(), ahead ? 3u : 0u);
        EXPECT_EQ(rasterizer->DrawsRecorded(), 0u);
        std::vector<Seen> seen = Replays();
        ASSERT_EQ(seen.size(), ahead ? 2u : 5u);
        for (std::size_t i = seen.size() - 2; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].looked_up_ahead, ahead) << i;
            EXPECT_FALSE(seen[i].ahead_pipeline) << i;
        }
        EXPECT_EQ(seen.back().kind, DrawRecordKind::Dispatch);
        EXPECT_EQ(rasterizer->LastSkipReason(), "no pipeline (shader translating)");

        // Once the translations go on, the same draw is drawn, with the pipeline found ahead.
        // A lookup may find one stage done and queue the next: each draw goes once the
        // compiler has done what the draws before it queued.
        hold.reset();
        u64 submitted = 0;
        while (rasterizer->DrawsRecorded() == 0 && submitted < 4) {
            WaitForCompiler(compiler);
            Submit(::Test::Pm4Builder{}.DrawIndexAuto(3));
            Sync();
            ++submitted;
        }
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        seen = Replays();
        EXPECT_EQ(seen.back().looked_up_ahead, ahead);
        EXPECT_EQ(seen.back().ahead_pipeline, ahead);
        EXPECT_EQ(seen.size() + rasterizer->DroppedAhead(), 5 + submitted)
            << "every draw is replayed or dropped";
        Destroy();
    }
}

/// What the draw thread's user-data slot of a stage holds, and what the stage's registers in
/// the replayed image give for it.
struct StageSlotSeen {
    bool user_data_from_registers;
    bool flat_from_registers;
    bool base_from_registers;
};
StageSlotSeen LookAtDrawSlot(const Shader::Info& info, const u32* regs, u32 lo) {
    const Shader::UserDataSlot& data = info.user_data[0];
    const std::span<const u32> user{regs + lo + 4, 16};
    const u64 base = (u64{regs[lo]} | u64{regs[lo + 1] & 0xFF} << 32) << 8;
    return {std::ranges::equal(data.user_data, user),
            data.flat_user_data.size() >= 16 &&
                std::equal(user.begin(), user.end(), data.flat_user_data.begin()),
            data.base_address == base};
}

// A draw whose pipeline was looked up ahead carries, for each of its stages, the user data the
// lookup gave the stage on the GPU command thread: the draw thread's slot holds it before the
// draw is recorded, equal to what the lookup had, and the draws draw what they draw without
// the pipe. Records of draws looked up on the draw thread carry none. Each record is the
// fixed part, the hint words, the register delta and 24 + 4 x (16 + 16) bytes for each of the
// two stages, in 64-byte steps with the pipe's 8-byte header.
TEST_F(RasterizerDrawTest, StageRecordsGiveTheDrawThreadTheUserDataOfTheLookupAhead) {
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40401);
    const VAddr ps = PlaceProgram(memory, "ps_user_colour", 0xD2A40402);
    // Three triangles side by side, each from its own vertices (the vertex stage's user data)
    // in its own colour (the pixel stage's).
    constexpr u32 Draws = 3;
    std::array<std::array<Vertex, 3>, Draws> triangles;
    std::vector<u32> want(Size * Size, Background);
    for (u32 k = 0; k < Draws; ++k) {
        const s64 x = (2 + 20 * k) * 256;
        triangles[k] = {{{x, 2 * 256}, {x + 16 * 256, 2 * 256}, {x, 60 * 256}}};
        const std::vector<bool> inside = ReferenceCoverage(triangles[k]);
        for (u32 i = 0; i < Size * Size; ++i) {
            want[i] = inside[i] ? ColourPixel(k + 1) : want[i];
        }
    }
    const auto draw = [&](::Test::Pm4Builder& dcb, u32 k) {
        const VAddr vertices = VertexAddress + 48 * k;
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                     {static_cast<u32>(vertices), static_cast<u32>(vertices >> 32) | 16u << 16});
        const auto colour = UserColour(k + 1);
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {colour[0], colour[1], colour[2], colour[3]});
        dcb.DrawIndexAuto(3);
    };
    constexpr u32 StageRecordsOfADraw = 2 * (24 + 4 * (16 + 16));
    struct Case {
        const char* name;
        u32 threads;
        const char* front_lookup;
        bool stage_records;
    };
    const Case cases[] = {
        {"pipe, looked up ahead", 16, "1", true},
        {"pipe, looked up on the draw thread", 16, "0", false},
        {"no pipe", 4, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_FRONT_LOOKUP", c.front_lookup}};
        Start(c.threads);
        SettleTrafficReport();
        for (u32 k = 0; k < Draws; ++k) {
            PlaceShape(VertexAddress + 48 * k, triangles[k]);
        }
        std::atomic<u32> seen_ahead{0};
        std::atomic<u32> wrong_slots{0};
        std::atomic<const GraphicsPipeline*> last{nullptr};
        rasterizer->SetReplayProbe([&](const Rasterizer::Replayed& r) {
            if (!r.ahead) {
                return;
            }
            const auto* pipeline = static_cast<const GraphicsPipeline*>(r.ahead);
            for (const auto& [slot, lo] : {std::pair{0u, Regs::SPI_SHADER_PGM_LO_PS},
                                           std::pair{3u, Regs::SPI_SHADER_PGM_LO_VS}}) {
                const Shader::Info* info = pipeline->Stage(slot);
                const StageSlotSeen s = info ? LookAtDrawSlot(*info, r.view->regs, lo)
                                             : StageSlotSeen{};
                wrong_slots += !s.user_data_from_registers || !s.flat_from_registers ||
                               !s.base_from_registers;
            }
            ++seen_ahead;
            last = pipeline;
        });
        ::Test::Pm4Builder first;
        SetUpDraw(first, vs, ps);
        first.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                       {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
        for (u32 k = 0; k + 1 < Draws; ++k) {
            draw(first, k);
        }
        Submit(first);
        Sync();
        const AmdGpu::DrawPipeReport before = rasterizer->TakeDrawPipeReport();
        EXPECT_EQ(before.user_data_bytes, c.stage_records ? (Draws - 1) * StageRecordsOfADraw : 0);
        ::Test::Pm4Builder last_draw;
        draw(last_draw, Draws - 1);
        Submit(last_draw);
        Sync();
        const AmdGpu::DrawPipeReport report = rasterizer->TakeDrawPipeReport();
        if (c.threads >= 8) {
            EXPECT_EQ(report.records, 1u);
            EXPECT_EQ(report.task_bytes, 0u);
            EXPECT_EQ(report.user_data_bytes, c.stage_records ? StageRecordsOfADraw : 0);
            EXPECT_EQ(report.header_bytes, DrawRecords::FixedBytes + DrawRecords::HintBytes);
            const u64 body = report.header_bytes + report.register_bytes + report.user_data_bytes;
            EXPECT_EQ(report.write_pos - report.last_write_pos, (8 + body + 63) / 64 * 64);
        }
        EXPECT_EQ(rasterizer->DrawsRecorded(), Draws) << rasterizer->LastSkipReason();
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(seen_ahead.load(), c.stage_records ? Draws : 0);
        EXPECT_EQ(wrong_slots.load(), 0u);
        if (c.stage_records) {
            // The last lookup ahead's slot still holds what it gave the last draw.
            const GraphicsPipeline* pipeline = last.load();
            ASSERT_NE(pipeline, nullptr);
            for (const u32 slot : {0u, 3u}) {
                SCOPED_TRACE(slot);
                const Shader::UserDataSlot& draw_thread = pipeline->Stage(slot)->user_data[0];
                const Shader::UserDataSlot& ahead =
                    pipeline->Stage(slot)->user_data[DrawRecords::AheadUserDataSlot];
                EXPECT_TRUE(std::ranges::equal(draw_thread.user_data, ahead.user_data));
                EXPECT_EQ(draw_thread.flat_user_data, ahead.flat_user_data);
                EXPECT_EQ(draw_thread.base_address, ahead.base_address);
                EXPECT_NE(draw_thread.user_data.data(), ahead.user_data.data())
                    << "the draw thread's user data is its own copy";
            }
        }
        Destroy();
    }
}

// A dispatch whose program finds its two buffers through a table its user data points at:
// the stage record carries the flattened words the lookup ahead read from the table, the
// dispatch binds them and computes what it computes without the pipe.
TEST_F(RasterizerDrawTest, AStageRecordCarriesTheFlattenedWordsOfADispatchThroughATable) {
    const VAddr program = PlaceProgram(memory, "cs_table_scale", 0xD2A40411);
    constexpr VAddr Input = Base + 0x10000;
    constexpr VAddr Output = Base + 0x20000;
    const auto sharp = [](VAddr address) {
        return std::array<u32, 4>{static_cast<u32>(address), static_cast<u32>(address >> 32), 32,
                                  4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
    };
    std::vector<u32> table;
    for (const VAddr address : {Input, Output}) {
        const auto words = sharp(address);
        table.insert(table.end(), words.begin(), words.end());
    }
    // The program reads the table through its pointer, where the host sees it.
    const u64 at = reinterpret_cast<u64>(memory.Place(table).data());
    for (const bool with_pipe : {true, false}) {
        SCOPED_TRACE(with_pipe ? "pipe" : "no pipe");
        Start(with_pipe ? 16 : 4);
        for (u32 n = 0; n < 8; ++n) {
            const u32 value = n * 100 + (with_pipe ? 1 : 2);
            std::memcpy(guest.bytes.data() + (Input - Base) + 4 * n, &value, 4);
        }
        std::memset(guest.bytes.data() + (Output - Base), 0, 32);
        SettleTrafficReport();
        std::atomic<const ComputePipeline*> ahead{nullptr};
        std::vector<u32> flat_at_dispatch;
        rasterizer->SetReplayProbe([&](const Rasterizer::Replayed& r) {
            if (r.kind == DrawRecordKind::Dispatch && r.ahead) {
                const auto* pipeline = static_cast<const ComputePipeline*>(r.ahead);
                flat_at_dispatch = pipeline->Stage(5)->user_data[0].flat_user_data;
                ahead = pipeline;
            }
        });
        ::Test::Pm4Builder dcb;
        dcb.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                     {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
        dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase, {1, 2u << 1 | 1u << 7});
        dcb.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {8, 1, 1});
        dcb.SetShReg(Regs::COMPUTE_USER_DATA_0 - Regs::ShBase,
                     {static_cast<u32>(at), static_cast<u32>(at >> 32)});
        dcb.DispatchDirect(1, 1, 1);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 1u) << rasterizer->LastSkipReason();
        const AmdGpu::DrawPipeReport report = rasterizer->TakeDrawPipeReport();
        if (with_pipe) {
            const ComputePipeline* pipeline = ahead.load();
            ASSERT_NE(pipeline, nullptr);
            const Shader::UserDataSlot& looked_up =
                pipeline->Stage(5)->user_data[DrawRecords::AheadUserDataSlot];
            EXPECT_GT(looked_up.flat_user_data.size(), 16u) << "the table's words follow";
            EXPECT_EQ(flat_at_dispatch, looked_up.flat_user_data);
            EXPECT_EQ(report.user_data_bytes,
                      24 + 4 * (16 + looked_up.flat_user_data.size()));
        } else {
            EXPECT_EQ(ahead.load(), nullptr);
        }
        Finish();
        rasterizer->Buffers().ReadMemory(Output, 32, false);
        for (u32 n = 0; n < 8; ++n) {
            u32 result;
            std::memcpy(&result, guest.bytes.data() + (Output - Base) + 4 * n, 4);
            EXPECT_EQ(result, (n * 100 + (with_pipe ? 1 : 2)) * 3 + 7) << "lane " << n;
        }
        Destroy();
    }
}

class RasterizerStageRecordDeathTest : public RasterizerDrawTest {};

// The stage records are our own: one that names a stage its pipeline lacks, carries more than
// 16 user-data words or runs past its record is a broken invariant that ends the process.
TEST_F(RasterizerStageRecordDeathTest, AMalformedStageRecordEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40421);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40422);
    Start(16);
    PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
    std::atomic<const void*> pipeline{nullptr};
    rasterizer->SetReplayProbe([&](const Rasterizer::Replayed& r) { pipeline = r.ahead; });
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
    ASSERT_NE(pipeline.load(), nullptr) << "a vertex and a pixel stage, looked up ahead";
    struct Case {
        const char* name;
        u32 stage;
        u32 user_data_count;
        u32 words_there;
        const char* message;
    };
    const Case cases[] = {
        {"stage 5 of a graphics pipeline", 5, 4, 4 + 16, "names stage 5 of 5 with 4"},
        {"a stage the pipeline lacks", 1, 4, 4 + 16, "no such stage"},
        {"17 user-data words", 0, 17, 17 + 16, "with 17 user-data words"},
        {"past the record", 0, 16, 16 + 8, "runs past the draw record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawRecords::RecordHeader header{};
        header.kind = static_cast<u32>(DrawRecordKind::Draw);
        header.looked_up_ahead = 1;
        header.num_stage_records = 1;
        header.pipeline = reinterpret_cast<u64>(pipeline.load());
        const DrawRecords::StageRecordHeader stage{c.stage, c.user_data_count, 16, 0, vs};
        std::vector<u8> record(DrawRecords::FixedBytes + DrawRecords::HintBytes +
                               sizeof(stage) + 4 * c.words_there);
        std::memcpy(record.data(), &header, sizeof(header));
        std::memcpy(record.data() + DrawRecords::FixedBytes + DrawRecords::HintBytes, &stage,
                    sizeof(stage));
        const auto replay = [&] {
            // The suite captures the log without a console: the assertion's line goes to
            // standard error, where the death test reads it.
            Common::Log::SetCaptureSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
            RunOperationsAccess::Replay(*rasterizer, record);
        };
        EXPECT_DEATH(replay(), c.message);
    }
}

// The same stage records on a draw worker's part stop the part with "bad record" (its draw is
// handed to the draw-recording thread) and leave the thread's slots as they were; a whole
// stage record points the thread's slot at the part's own copy of its user data, with its
// flattened words and program address.
TEST_F(RasterizerDrawTest, AMalformedStageRecordStopsAPartAndAWholeOneBindsItsUserData) {
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40431);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40432);
    Start(16);
    PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
    std::atomic<const void*> ahead{nullptr};
    rasterizer->SetReplayProbe([&](const Rasterizer::Replayed& r) { ahead = r.ahead; });
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
    const auto* pipeline = static_cast<const GraphicsPipeline*>(ahead.load());
    ASSERT_NE(pipeline, nullptr) << "a vertex and a pixel stage, looked up ahead";
    u32 present = 0;
    u32 lacking = DrawRecords::GraphicsStageRecords;
    for (u32 s = 0; s < DrawRecords::GraphicsStageRecords; ++s) {
        if (pipeline->Stage(s)) {
            present = s;
        } else if (lacking == DrawRecords::GraphicsStageRecords) {
            lacking = s;
        }
    }
    ASSERT_LT(lacking, DrawRecords::GraphicsStageRecords);
    const auto record_of = [&](u32 stage, u32 user_data_count, u32 flat_count, u32 words_there) {
        DrawRecords::RecordHeader header{};
        header.kind = static_cast<u32>(DrawRecordKind::Draw);
        header.looked_up_ahead = 1;
        header.num_stage_records = 1;
        header.pipeline = reinterpret_cast<u64>(pipeline);
        const DrawRecords::StageRecordHeader fixed{stage, user_data_count, flat_count, 0,
                                                   0x123400};
        std::vector<u8> record(DrawRecords::FixedBytes + DrawRecords::HintBytes + sizeof(fixed) +
                               4 * words_there);
        std::memcpy(record.data(), &header, sizeof(header));
        u8* out = record.data() + DrawRecords::FixedBytes + DrawRecords::HintBytes;
        std::memcpy(out, &fixed, sizeof(fixed));
        for (u32 w = 0; w < words_there; ++w) {
            const u32 word = 0xA0000000 | w;
            std::memcpy(out + sizeof(fixed) + 4 * w, &word, 4);
        }
        return record;
    };
    // The test thread binds through a slot no draw thread uses here.
    constexpr u32 TestSlot = Shader::NumUserDataSlots - 1;
    Shader::SetCurrentUserDataSlot(TestSlot);
    RunPart part;
    Shader::Info& info = *const_cast<Shader::Info*>(pipeline->Stage(present));
    info.user_data[TestSlot] = {};
    struct Case {
        const char* name;
        u32 stage;
        u32 user_data_count;
        u32 words_there;
    };
    const Case cases[] = {
        {"stage 5 of a graphics pipeline", 5, 4, 4 + 16},
        {"a stage the pipeline lacks", lacking, 4, 4 + 16},
        {"17 user-data words", present, 17, 17 + 16},
        {"past the record", present, 16, 16 + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stop = RunOperationsAccess::BindStageRecordsOnPart(
            *rasterizer, part, record_of(c.stage, c.user_data_count, 16, c.words_there));
        EXPECT_EQ(stop, PartStopReason::BadRecord);
        EXPECT_TRUE(info.user_data[TestSlot].user_data.empty());
        EXPECT_EQ(info.user_data[TestSlot].base_address, 0u);
    }
    EXPECT_EQ(RunOperationsAccess::BindStageRecordsOnPart(*rasterizer, part,
                                                          record_of(present, 4, 6, 4 + 6)),
              std::nullopt);
    const Shader::UserDataSlot& bound = info.user_data[TestSlot];
    EXPECT_EQ(bound.user_data.data(), part.bindings->user_data[present].data())
        << "the part's own copy";
    EXPECT_EQ(std::vector<u32>(bound.user_data.begin(), bound.user_data.end()),
              (std::vector<u32>{0xA0000000, 0xA0000001, 0xA0000002, 0xA0000003}));
    EXPECT_EQ(bound.flat_user_data, (std::vector<u32>{0xA0000004, 0xA0000005, 0xA0000006,
                                                      0xA0000007, 0xA0000008, 0xA0000009}));
    EXPECT_EQ(bound.base_address, 0x123400u);
    info.user_data[TestSlot] = {};
    Shader::SetCurrentUserDataSlot(0);
}

TEST_F(RasterizerDrawTest, ALongRunOfTexturedDrawsIsAllDrawn) {
    constexpr VAddr TextureAddress = Base + 0x300000;
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40061);
    const VAddr ps = PlaceProgram(memory, "ps_resolve", 0xD2A40062); // reads three images
    g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
    MakeMapped(4);
    PlaceVertices(triangle);
    const std::array<u32, 8> texture = LinearTexture(TextureAddress);
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    SetTwoResourcePixelStage(dcb, ps, texture, texture);
    constexpr u32 Draws = 300;
    for (u32 i = 0; i < Draws; ++i) {
        dcb.DrawIndexAuto(3);
    }
    Submit(dcb);
    Sync();
    EXPECT_EQ(rasterizer->DrawsRecorded(), Draws) << rasterizer->LastSkipReason();
    EXPECT_EQ(rasterizer->SkippedDraws(), 0u);
    // After the first draw the pixel stage's images are the remembered set, one reuse in 64
    // bound in full and compared.
    const auto sets = rasterizer->GetTextureSetStats();
    EXPECT_EQ(sets.hits + sets.misses, Draws);
    EXPECT_GE(sets.hits, Draws - 2);
    EXPECT_EQ(sets.verified, sets.hits / 64);
    EXPECT_FALSE(rasterizer->TextureSetReuseOff());
    // The draws that bind their images in full find the two equal descriptors' image in the
    // binding memo after its first lookup.
    const auto memo = rasterizer->GetBindingMemoStats();
    EXPECT_GE(memo.hits, sets.misses + sets.verified);
    EXPECT_FALSE(rasterizer->BindingMemoOff());
}

// Draws that sample their own target (each copies the target's texel (0, 0) over a triangle):
// the second of two with no synchronising packet between them leaves the target in its layout
// without a barrier; after a flush event, and with the fast paths off, each moves it again.
// The target is in the attachment feedback-loop layout, or in the general layout on a device
// without it. The picture is the same in every case.
TEST_F(RasterizerDrawTest, ADrawThatSamplesItsOwnTargetKeepsItsLayoutUntilASynchronisingPacket) {
    constexpr u32 Marker = 0xFF336699;
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::array<u32, 8> target = LinearTexture(TargetAddress);
    struct Case {
        const char* name;
        bool fast_paths;
        bool feedback_loop_layout;
        std::array<u64, 2> kept_and_moved;
    };
    for (const Case& c : {Case{"keep", true, true, {1, 2}},
                          Case{"fast paths off", false, true, {0, 3}},
                          Case{"no feedback-loop layout", true, false, {1, 2}}}) {
        SCOPED_TRACE(c.name);
        const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400D1);
        const VAddr ps = PlaceProgram(memory, "ps_resolve", 0xD2A400D2);
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
        Render::fast_paths_enabled.store(c.fast_paths);
        mask_caps = nullptr;
        if (!c.feedback_loop_layout) {
            mask_caps = [](PipelineDeviceCaps& caps) { caps.feedback_loop_layout = false; };
        }
        Start(16);
        PlaceVertices(triangle);
        reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base))[0] = Marker;
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        SetTwoResourcePixelStage(dcb, ps, target, target);
        dcb.DrawIndexAuto(3);
        dcb.DrawIndexAuto(3);
        dcb.EventWrite(7, 4); // a flush: a synchronising packet
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), 3u) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->FeedbackDraws(), c.kept_and_moved);
        Render::fast_paths_enabled.store(true);
        const Common::SlotId id =
            rasterizer->Textures().FindImageFromRange(TargetAddress, Size * Size * 4, false);
        ASSERT_NE(id, Common::SlotId{});
        EXPECT_EQ(rasterizer->Textures().GetImage(id).backing->last_layout,
                  u32{c.feedback_loop_layout ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                                             : VK_IMAGE_LAYOUT_GENERAL});
        std::vector<u32> want = CoveredPicture(covered, Marker);
        want[0] = Marker;
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

// A draw that samples its own colour target through a pipeline that does not write it (its
// write mask for the target is 0; no register state gives one, so the key is changed) takes
// the target in the feedback layout with read access alone while shared reads are on: the
// target's state after it holds no write, so a later read needs no barrier. A pipeline that
// writes the target, or shared reads off, takes it with read and write access.
TEST_F(RasterizerDrawTest, ADrawThatSamplesItsTargetWithoutWritingItTakesItForReadingOnly) {
    constexpr u32 Marker = 0xFF336699;
    constexpr u64 Writes = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_SHADER_WRITE_BIT |
                           VK_ACCESS_2_MEMORY_WRITE_BIT;
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::array<u32, 8> target = LinearTexture(TargetAddress);
    struct Case {
        const char* name;
        bool written;      // the pipeline writes the target
        bool shared_reads;
        bool write_access; // the target's state after the draw holds a write
    };
    for (const Case& c : {Case{"not written", false, true, false},
                          Case{"written", true, true, true},
                          Case{"not written, shared reads off", false, false, true}}) {
        SCOPED_TRACE(c.name);
        const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40151);
        const VAddr ps = PlaceProgram(memory, "ps_first_of_two_images", 0xD2A40152);
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
        SetSharedReadsForTest(c.shared_reads);
        Start(16);
        if (!c.written) {
            rasterizer->Pipelines()->SetKeyAdjustForTest(
                [](GraphicsPipelineKey& key) { key.write_masks[0] = 0; });
        }
        PlaceVertices(triangle);
        reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base))[0] = Marker;
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        SetTwoResourcePixelStage(dcb, ps, target, target);
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
        SetSharedReadsForTest(std::nullopt);
        EXPECT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->FeedbackDraws(), (std::array<u64, 2>{0, 1}));
        const Common::SlotId id =
            rasterizer->Textures().FindImageFromRange(TargetAddress, Size * Size * 4, false);
        ASSERT_NE(id, Common::SlotId{});
        const Image::Backing& state = *rasterizer->Textures().GetImage(id).backing;
        EXPECT_EQ(state.last_layout, u32{VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT});
        EXPECT_EQ((state.last_access & Writes) != 0, c.write_access);
        std::vector<u32> want(Size * Size, Background);
        for (u32 p = 0; p < Size * Size; ++p) {
            want[p] = p == 0 || (c.written && covered[p]) ? Marker : Background;
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

// One draw binds a texture twice, once to sample and once for the shader to write: in either
// order of the two resources of the pixel stage, or sampled by the pixel stage (whose images
// are bound first) and written by the vertex stage, also when the pixel stage's texture set is
// the one a draw before it remembered. Every descriptor and the image agree on one layout (the
// validation layer checks it at the submission), the draw shows the texel it read and the
// texel it wrote reaches guest memory.
TEST_F(RasterizerDrawTest, AnImageADrawSamplesAndWritesHasOneLayoutForBothDescriptors) {
    constexpr VAddr TextureAddress = Base + 0x300000;
    constexpr u32 Texel = 0xFF20A040;
    constexpr u32 Red = 0xFF0000FF;
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::array<u32, 8> texture = LinearTexture(TextureAddress);
    struct Case {
        const char* first_vs; // of the first of the two draws
        const char* vs;
        const char* ps;
        u64 texture_sets_reused;
    };
    for (const Case& c : {Case{"vs_fetch_buffer", "vs_fetch_buffer", "ps_load_then_store", 0},
                          Case{"vs_fetch_buffer", "vs_fetch_buffer", "ps_store_then_load", 0},
                          Case{"vs_fetch_store", "vs_fetch_store", "ps_first_of_two_images", 0},
                          Case{"vs_fetch_buffer", "vs_fetch_store", "ps_first_of_two_images", 1}}) {
        SCOPED_TRACE(fmt::format("{} then {}, {}", c.first_vs, c.vs, c.ps));
        const VAddr first_vs = PlaceProgram(memory, c.first_vs, 0xD2A400E0);
        const VAddr vs = PlaceProgram(memory, c.vs, 0xD2A400E1);
        const VAddr ps = PlaceProgram(memory, c.ps, 0xD2A400E2);
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
        Start(16);
        PlaceVertices(triangle);
        u32* texels = reinterpret_cast<u32*>(guest.bytes.data() + (TextureAddress - Base));
        std::fill_n(texels, Size * Size, Texel);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, first_vs, ps);
        SetTwoResourcePixelStage(dcb, ps, texture, texture);
        // The vertex stage's image (when it has one) in its s[8:15], beside its vertex buffer.
        const auto vertex_stage = [&](VAddr program) {
            dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_VS - Regs::ShBase,
                         {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40), 3,
                          16u << 1});
        };
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 8 - Regs::ShBase,
                     {texture[0], texture[1], texture[2], texture[3], texture[4], texture[5],
                      texture[6], texture[7]});
        vertex_stage(first_vs);
        dcb.DrawIndexAuto(3);
        vertex_stage(vs);
        dcb.DrawIndexAuto(3);
        const u64 reused = rasterizer->GetTextureSetStats().hits;
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->GetTextureSetStats().hits - reused, c.texture_sets_reused);
        const std::vector<u32> want = CoveredPicture(covered, Texel);
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(texels[1], Red);
        EXPECT_EQ(texels[0], Texel);
        Destroy();
    }
}

// The second descriptor of a stage asks for more mip levels of the image the first one
// found: its lookup replaces that image by a larger one. The first descriptor is bound to the
// new image, which holds the texture's bytes.
TEST_F(RasterizerDrawTest, ADescriptorWhoseImageALaterLookupReplacedIsBoundToTheNewImage) {
    constexpr VAddr TextureAddress = Base + 0x300000;
    constexpr u32 Texel = 0xFF20A040;
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::array<u32, 8> one_level = LinearTexture(TextureAddress);
    const std::array<u32, 8> two_levels = LinearTexture(TextureAddress, 2);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400E3);
    const VAddr ps = PlaceProgram(memory, "ps_first_of_two_images", 0xD2A400E4);
    g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
    Start(16);
    PlaceVertices(triangle);
    std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TextureAddress - Base)),
                Size * Size + Size * Size / 4, Texel);
    DrawTextured(vs, ps, one_level, two_levels);
    EXPECT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
    const std::vector<u32> want = CoveredPicture(covered, Texel);
    EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
}

// The game copies its drawn target onto a texture's address with a DMA copy and then samples
// that texture. Neither side's pages are the GPU's in the buffer cache, but the target is an
// image the GPU drew: the copy takes the drawn bytes, and the texture at the destination takes
// them before the next draw samples it (its texel (0, 0), the target's untouched corner).
TEST_F(RasterizerDrawTest, ACopyOutOfADrawnTargetOntoATextureIsWhatTheNextDrawSamples) {
    constexpr VAddr TextureAddress = Base + 0x300000;
    constexpr u32 Marker = 0xFF336699;
    constexpr u32 Texel = 0xFF00FF00;
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::array<u32, 8> texture = LinearTexture(TextureAddress);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40131);
    const VAddr ps = PlaceProgram(memory, "ps_resolve", 0xD2A40132); // copies texel (0, 0)
    readback_linear_images = false; // guest memory never sees the target's pixels by itself
    Start(4);
    PlaceVertices(triangle);
    u32* target = reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base));
    target[0] = Marker;
    u32* texels = reinterpret_cast<u32*>(guest.bytes.data() + (TextureAddress - Base));
    std::fill_n(texels, Size * Size, Texel);
    DrawTextured(vs, ps, texture, texture);
    rasterizer->InlineData(TextureAddress, TargetAddress, Size * Size * 4, false, false);
    ::Test::Pm4Builder again;
    again.DrawIndexAuto(3);
    Submit(again);
    Sync();
    EXPECT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
    constexpr VAddr CopyAddress = Base + 0x400000;
    rasterizer->InlineData(CopyAddress, TargetAddress, Size * Size * 4, false, false);

    Finish();
    rasterizer->Buffers().ReadMemory(TextureAddress, Size * Size * 4, false);
    std::vector<u32> want = CoveredPicture(covered, Texel);
    want[0] = Marker;
    EXPECT_EQ(CountWrongPixels({texels, Size * Size}, want), 0u) << "the first copy";
    rasterizer->Buffers().ReadMemory(CopyAddress, Size * Size * 4, false);
    want = CoveredPicture(covered, Marker);
    want[0] = Marker;
    const u32* copy = reinterpret_cast<const u32*>(guest.bytes.data() + (CopyAddress - Base));
    EXPECT_EQ(CountWrongPixels({copy, Size * Size}, want), 0u) << "the second draw";
}

// A DMA copy of more than a mebibyte of memory the GPU never wrote, its ends off the texels,
// onto a texture a draw already sampled: the copy lands in guest memory (over the copy pool)
// and the next draw samples the copied texels, not the image's old ones.
TEST_F(RasterizerDrawTest, ALargeCpuCopyOntoASampledTextureIsWhatTheNextDrawSamples) {
    constexpr VAddr TextureAddress = Base + 0x300000;
    constexpr VAddr Source = Base + 0x500000;
    constexpr u32 Before = 0xFF00FF00;
    constexpr u32 Copied = 0xFF2040A0;
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::array<u32, 8> texture = LinearTexture(TextureAddress);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40361);
    const VAddr ps = PlaceProgram(memory, "ps_resolve", 0xD2A40362); // copies texel (0, 0)
    Start(16);
    PlaceVertices(triangle);
    std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TextureAddress - Base)), Size * Size,
                Before);
    std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (Source - Base)), Size * Size, Copied);
    DrawTextured(vs, ps, texture, texture);
    EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, Before)), 0u)
        << "the first draw";

    rasterizer->InlineData(TextureAddress - 3, Source - 3, MiB + 7, false, false);
    const u32* texels = reinterpret_cast<const u32*>(guest.bytes.data() + (TextureAddress - Base));
    ASSERT_EQ(texels[0], Copied);
    ::Test::Pm4Builder again;
    again.DrawIndexAuto(3);
    Submit(again);
    Sync();
    EXPECT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
    EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, Copied)), 0u)
        << "the second draw";
}

// A depth target that the draw also samples is not a feedback loop: the depth is read in a
// read-only depth layout by both the descriptor and the attachment. A depth-stencil target a
// stencil-only draw left in the stencil-attachment layout is sampled there without a barrier,
// so the two draws share one rendering (two without the fast paths).
TEST_F(RasterizerDrawTest, ADepthTargetTheDrawSamplesIsReadInADepthReadOnlyLayout) {
    constexpr VAddr DepthAddress = Base + 0x200000;
    constexpr VAddr StencilAddress = Base + 0x210000;
    constexpr u32 Always = 7;
    constexpr u32 StencilTested = 1u << 0 | 1u << 1 | Always << 4 | Always << 8 | Always << 20;
    constexpr u32 DepthTested = 1u << 1 | Always << 4;
    const std::array<u32, 8> depth_texture{static_cast<u32>(DepthAddress >> 8),
                                           static_cast<u32>(DepthAddress >> 40) | 4u << 20 |
                                               7u << 26,
                                           (Size - 1) | (Size - 1) << 14,
                                           4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28,
                                           (Size - 1) << 13,
                                           0,
                                           0,
                                           0};
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 6 * 256}, {10 * 256, 62 * 256}}};
    struct Case {
        const char* name;
        u32 stencil_info;
        u32 first_control;
        bool fast_paths;
        std::optional<u64> renderings;
    };
    for (const Case& c : {Case{"depth only", 0, DepthTested, true, std::nullopt},
                          Case{"depth and stencil", 1, StencilTested, true, 1},
                          Case{"depth and stencil, fast paths off", 1, StencilTested, false, 2}}) {
        SCOPED_TRACE(c.name);
        const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400F1);
        const VAddr colour = PlaceProgram(memory, "ps_colour", 0xD2A400F2);
        const VAddr sampling = PlaceProgram(memory, "ps_first_of_two_images", 0xD2A400F3);
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
        Render::fast_paths_enabled.store(c.fast_paths);
        Start(16);
        PlaceVertices(triangle);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, colour);
        dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                          {3, c.stencil_info, static_cast<u32>(DepthAddress >> 8),
                           static_cast<u32>(StencilAddress >> 8),
                           static_cast<u32>(DepthAddress >> 8),
                           static_cast<u32>(StencilAddress >> 8),
                           (Size / 8 - 1) | (Size / 8 - 1) << 11, Size * Size / 64 - 1});
        dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {c.first_control});
        dcb.DrawIndexAuto(3);
        SetTwoResourcePixelStage(dcb, sampling, depth_texture, depth_texture);
        dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {DepthTested});
        dcb.DrawIndexAuto(3);
        const u64 renderings = scheduler->RenderingCount();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->FeedbackDraws(), (std::array<u64, 2>{0, 0}));
        if (c.renderings) {
            EXPECT_EQ(scheduler->RenderingCount() - renderings, *c.renderings);
        }
        Render::fast_paths_enabled.store(true);
        Destroy();
    }
}

// A texture lookup of the draw asks for more mip levels of the draw's own colour target and
// replaces its image: the target is found again (the larger image), drawn into as a target
// the draw samples, and the picture is the texel it read.
TEST_F(RasterizerDrawTest, ATargetATextureLookupReplacedIsFoundAgainAndDrawnInto) {
    constexpr u32 Marker = 0xFF336699;
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const std::array<u32, 8> texture = LinearTexture(TargetAddress, 2);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400F4);
    const VAddr ps = PlaceProgram(memory, "ps_first_of_two_images", 0xD2A400F5);
    g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
    Start(16);
    PlaceVertices(triangle);
    reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base))[0] = Marker;
    DrawTextured(vs, ps, texture, texture);
    EXPECT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
    EXPECT_EQ(rasterizer->FeedbackDraws(), (std::array<u64, 2>{0, 1}));
    std::vector<u32> want = CoveredPicture(covered, Marker);
    want[0] = Marker;
    EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
}

// While the full-size HUD is armed and the game is in its menu or its clock stopped, render
// states are built in full for every draw (the HUD may begin at any draw into the layer);
// with the HUD armed alone, or paused without it, identical draws reuse the first one's.
TEST_F(RasterizerDrawTest, RenderStatesAreNotReusedWhileTheHudIsArmedInPause) {
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    struct Case {
        const char* name;
        bool armed;
        bool menu;
        bool clock_stopped;
        u64 reused;
    };
    for (const Case& c : {Case{"armed", true, false, false, 3},
                          Case{"armed in the menu", true, true, false, 0},
                          Case{"armed, clock stopped", true, false, true, 0},
                          Case{"paused, not armed", false, true, true, 3}}) {
        SCOPED_TRACE(c.name);
        const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40141);
        const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40142);
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
        Start(16);
        PlaceVertices(triangle);
        if (c.armed) {
            RunOperationsAccess::ArmHud(*rasterizer, Base + 0x800000); // not this target
        }
        ImGui::GameMenuMouse::menuMode.store(c.menu);
        ImGui::GameMenuMouse::clockStopped.store(c.clock_stopped);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        for (u32 i = 0; i < 4; ++i) {
            dcb.DrawIndexAuto(3);
        }
        Submit(dcb);
        Sync();
        ImGui::GameMenuMouse::menuMode.store(false);
        ImGui::GameMenuMouse::clockStopped.store(false);
        EXPECT_EQ(rasterizer->DrawsRecorded(), 4u) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->GetRenderStateMemoStats().hits, c.reused);
        EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(ReferenceCoverage(triangle), Magenta)),
                  0u);
        Destroy();
    }
}

// The same for the depth target: the second draw samples two mip levels of its one-level
// depth target, and the lookup replaces the depth image (copied between a depth and a colour
// image of two levels). The depth target is found again (the larger image, holding the first
// draw's depth) and the second draw's depth test keeps what the first draw drew in front of it.
// The surface is micro-tiled (Depth1DThin): a 64 x 64 one in a macro-tiled mode would have
// registers no driver writes (pitch and height padded to a 256 x 128 macro tile, not 64 x 64),
// and half its pixels would lie past the 16 KiB the registers give it.
TEST_F(RasterizerDrawTest, ADepthTargetATextureLookupReplacedIsFoundAgainAndTestedAgainst) {
    constexpr VAddr DepthAddress = Base + 0x200000;
    constexpr VAddr CoverAddress = VertexAddress + 0x100;
    constexpr u32 Always = 7, Less = 1;
    constexpr u32 Depth1DThin = 5;
    constexpr u32 Red = 0xFF0000FF; // the far depth, 1.0, read as red
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::array<Vertex, 3> cover{{{0, 0}, {128 * 256, 0}, {0, 128 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    // Two mip levels of a 32-bit float surface at the depth buffer's address, in its tiling.
    const std::array<u32, 8> depth_texture{static_cast<u32>(DepthAddress >> 8),
                                           static_cast<u32>(DepthAddress >> 40) | 4u << 20 |
                                               7u << 26,
                                           (Size - 1) | (Size - 1) << 14,
                                           4 | 5 << 3 | 6 << 6 | 7 << 9 | 1u << 16 |
                                               Depth1DThin << 20 |
                                               9u << 28,
                                           (Size - 1) << 13,
                                           0,
                                           0,
                                           0};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400F6);
    const VAddr colour = PlaceProgram(memory, "ps_colour", 0xD2A400F7);
    const VAddr sampling = PlaceProgram(memory, "ps_first_of_two_images", 0xD2A400F8);
    g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
    Start(16);
    PlaceVertices(triangle);
    PlaceShape(CoverAddress, cover);
    // Far depth over both levels (16 and 4 KiB).
    std::fill_n(reinterpret_cast<f32*>(guest.bytes.data() + (DepthAddress - Base)),
                Size * Size + Size * Size / 4, 1.0f);
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, colour);
    dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                      {3 | Depth1DThin << 20, 0, static_cast<u32>(DepthAddress >> 8), 0,
                       static_cast<u32>(DepthAddress >> 8), 0,
                       (Size / 8 - 1) | (Size / 8 - 1) << 11, Size * Size / 64 - 1});
    // The triangle at depth 0.75, written.
    dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {1u << 1 | 1u << 2 | Always << 4});
    dcb.DrawIndexAuto(3);
    // All of the target behind it, tested and not written, with the depth as its texture.
    dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                 {static_cast<u32>(CoverAddress), static_cast<u32>(CoverAddress >> 32) | 16u << 16,
                  3, 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
    SetTwoResourcePixelStage(dcb, sampling, depth_texture, depth_texture);
    dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {1u << 1 | Less << 4});
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
    EXPECT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
    // The depth target drawn into is the larger image.
    const Common::SlotId found =
        rasterizer->Textures().FindImageFromRange(DepthAddress, Size * Size * 4, false);
    ASSERT_NE(found, Common::SlotId{});
    EXPECT_TRUE(rasterizer->Textures().GetImage(found).info.is_depth);
    EXPECT_EQ(rasterizer->Textures().GetImage(found).info.mip_levels, 2u);
    // Where the first draw drew, the second one's depth test fails: the depth it kept is the
    // first draw's. (Without the depth target the second draw would cover it.) Everywhere else
    // the far depth lets it draw the texel it read.
    std::vector<u32> want(Size * Size);
    for (u32 p = 0; p < Size * Size; ++p) {
        want[p] = covered[p] ? Magenta : Red;
    }
    EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
}

// A texture set that differs from its full binding at a verification turns reuse off for the
// session, and so does a remembered image binding that differs from its full lookup; the draws
// go on being drawn.
TEST_F(RasterizerDrawTest, AVerifiedTextureSetOrImageBindingThatDiffersTurnsItsReuseOff) {
    for (const bool binding_memo : {false, true}) {
        SCOPED_TRACE(binding_memo ? "image binding" : "texture set");
        constexpr VAddr TextureAddress = Base + 0x300000;
        const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
        const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400C1);
        const VAddr ps = PlaceProgram(memory, "ps_resolve", 0xD2A400C2);
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
        MakeMapped(4);
        PlaceVertices(triangle);
        const std::array<u32, 8> texture = LinearTexture(TextureAddress);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        SetTwoResourcePixelStage(dcb, ps, texture, texture);
        for (u32 i = 0; i < 100; ++i) {
            dcb.DrawIndexAuto(3);
        }
        // Once texture sets are off every draw binds its images in full, through the memo.
        rasterizer->InjectTextureSetMismatch();
        if (binding_memo) {
            rasterizer->InjectBindingMemoMismatch();
        }
        ::Test::LogCapture log;
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), 100u) << rasterizer->LastSkipReason();
        EXPECT_TRUE(rasterizer->TextureSetReuseOff());
        const auto sets = rasterizer->GetTextureSetStats();
        EXPECT_EQ(sets.hits, 64u);
        EXPECT_EQ(sets.verified, 1u);
        EXPECT_EQ(log.Count("a reused texture set of shader"), 1u);
        const auto memo = rasterizer->GetBindingMemoStats();
        EXPECT_EQ(rasterizer->BindingMemoOff(), binding_memo);
        EXPECT_EQ(memo.verified, binding_memo ? 1u : memo.hits / 64);
        EXPECT_EQ(log.Count("a remembered image binding differed"), binding_memo ? 1u : 0u);
        Destroy();
    }
}

/// A generated frame of 4,000 draws of eight overlapping triangles in eight colours, with the
/// colour (the pixel stage's user data), the triangle (the vertex stage's V#) or a state
/// register changing between some of them, and the picture a CPU painter's model of the draws
/// gives.
struct FrameOfDraws {
    static constexpr u32 Draws = 4000;
    static constexpr u32 Shapes = 8;
    static VAddr ShapeAddress(u32 k) { return VertexAddress + 64 * k; }
    /// For each colour c, at AddressTable + 16c the address of its four floats at
    /// ColourTable + 16c.
    static constexpr VAddr AddressTable = Base + 0x40000;
    static constexpr VAddr ColourTable = AddressTable + 0x80;

    /// `before_draw(dcb, i)` may add packets before draw i. With `by_address`, every 50th draw
    /// is preceded by one more of its triangle, drawn by a pixel stage that reads its colour
    /// through an address: the stage binds the device-address table and the fault buffer
    /// besides its buffer (it marks there the pages it found no memory for).
    explicit FrameOfDraws(RasterizerDrawTest& t,
                          const std::function<void(::Test::Pm4Builder&, u32)>& before_draw = {},
                          bool by_address = false) {
        const VAddr vs = PlaceProgram(t.memory, "vs_fetch_buffer", 0xD2A40081);
        const VAddr ps = PlaceProgram(t.memory, "ps_user_colour", 0xD2A40082);
        const VAddr address_ps = PlaceProgram(t.memory, "ps_address_colour", 0xD2A40083);
        std::array<std::vector<bool>, Shapes> coverage;
        for (u32 k = 0; k < Shapes; ++k) {
            shapes[k] = GridTriangle(k);
            coverage[k] = ReferenceCoverage(shapes[k]);
        }
        t.SetUpDraw(dcb, vs, ps);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
        want.assign(Size * Size, Background);
        std::mt19937 random{7};
        u32 colour = 1;
        u32 shape = 0;
        u32 blend = 0;
        const auto set_colour = [&] {
            const auto c = UserColour(colour);
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase, {c[0], c[1], c[2], c[3]});
        };
        const auto set_shape = [&] {
            const VAddr at = ShapeAddress(shape);
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                         {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16});
        };
        set_colour();
        set_shape();
        for (u32 i = 0; i < Draws; ++i) {
            const u32 r = random() % 16;
            if (r < 4) {
                colour = random() % 8;
                set_colour();
            } else if (r < 7) {
                shape = random() % Shapes;
                set_shape();
            } else if (r == 7) {
                blend ^= 0x3F000000;
                dcb.SetContextReg(Regs::CB_BLEND_RED - Regs::ContextBase, {blend});
            }
            if (before_draw) {
                before_draw(dcb, i);
            }
            if (by_address && i % 50 == 25) {
                const u32 c = (i / 50) % 8;
                const VAddr entry = AddressTable + 16 * c;
                dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                             {static_cast<u32>(address_ps >> 8),
                              static_cast<u32>(address_ps >> 40), 1, 8u << 1});
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 + 4 - Regs::ShBase,
                             {static_cast<u32>(entry), static_cast<u32>(entry >> 32), 16,
                              4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
                dcb.DrawIndexAuto(3);
                for (u32 p = 0; p < Size * Size; ++p) {
                    want[p] = coverage[shape][p] ? ColourPixel(c) : want[p];
                }
                dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                             {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
                ++draws;
            }
            dcb.DrawIndexAuto(3);
            for (u32 p = 0; p < Size * Size; ++p) {
                want[p] = coverage[shape][p] ? ColourPixel(colour) : want[p];
            }
        }
    }

    /// After Make: the target cleared, every triangle at its address and the first where the
    /// stream's first V# points.
    void Place(RasterizerDrawTest& t) const {
        t.rasterizer->PrepareRange(Base, 16 * MiB);
        t.rasterizer->MapMemory(Base, 16 * MiB);
        std::fill_n(reinterpret_cast<u32*>(t.guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        for (u32 k = 0; k < Shapes; ++k) {
            t.PlaceVertices(shapes[k]);
            std::memmove(t.guest.bytes.data() + (ShapeAddress(k) - Base),
                         t.guest.bytes.data() + (VertexAddress - Base), 48);
        }
        t.PlaceVertices(shapes[0]);
        for (u32 c = 0; c < 8; ++c) {
            const u64 colour_at = ColourTable + 16 * c;
            std::memcpy(t.guest.bytes.data() + (AddressTable - Base) + 16 * c, &colour_at, 8);
            const std::array<u32, 4> floats = UserColour(c);
            std::memcpy(t.guest.bytes.data() + (colour_at - Base), floats.data(), 16);
        }
    }

    /// Make, Place, and the stream drawn once the draw-recording thread has it whole.
    void Draw(RasterizerDrawTest& t) const {
        t.Make(16);
        Place(t);
        t.HoldReplayUntilPublished();
        t.Submit(dcb);
        t.Sync();
    }

    /// All the frame's draws.
    u32 draws = Draws;
    ::Test::Pm4Builder dcb;
    std::array<std::array<Vertex, 3>, Shapes> shapes;
    std::vector<u32> want;
};

// The generated frame: the same picture with repeats on and off, with the
// draw pipe and without, with buffer windows and unordered dispatches off, with 0, 1, 4 and 7
// draw workers (and 4 with the run's pass never taken over or begun again, or with every
// resource of a stage that changed bound again), with repeats finding their pipeline by a full
// lookup or comparing descriptors before binding, timed, and the one a CPU painter's model of
// the draws gives; no shortcut's check against its full path differs. The same, with 0, 1, 4
// and 7 draw workers, for the frame with draws that read memory by address between the others:
// the draw-recording thread binds their fault buffer, which each may write, and orders each
// with the draws before and after (the device's synchronisation checks stay silent); each ends
// the run look-ahead that meets it.
TEST_F(RasterizerDrawTest, AFrameOfFourThousandDrawsIsTheSameWithAndWithoutRepeats) {
    const FrameOfDraws plain_frame{*this};
    const FrameOfDraws by_address_frame{*this, {}, true};
    constexpr u32 Draws = FrameOfDraws::Draws;
    struct Variant {
        const char* name;
        u32 threads;
        const char* repeats;
        bool fast_paths;
        const char* lookup_ahead = "1";
        const char* workers = "0";
        const char* windows_and_unordered = "1";
        const char* parallel_reports = "1";
        const char* timing = "0";
        /// Taking over and beginning again the run's render pass after a hand-back.
        const char* pass_switches = "1";
        /// Parts, and repeats that bind stage by stage, bind again only the resources of a
        /// changed stage whose words changed.
        const char* resource_rebind = "1";
        /// Repeats bind only their changed stages again.
        const char* partial = "1";
        /// Repeats whose user data changed ask only whether the changed stages still fit.
        const char* stage_lookup = "1";
        /// Repeats bind changed stages again without comparing their descriptors first.
        const char* rebind_all = "1";
        /// The frame with draws that read memory by address.
        bool by_address = false;
    };
    for (const Variant& v :
         {Variant{"no pipe, repeats", 4, "1", true}, Variant{"no pipe, no repeats", 4, "0", true},
          Variant{"pipe, repeats", 16, "1", true}, Variant{"pipe, no repeats", 16, "0", true},
          Variant{"pipe, repeats timed", 16, "1", true, "1", "0", "1", "1", "1"},
          Variant{"pipe, repeats binding all stages again, timed", 16, "1", true, "1", "0", "1",
                  "1", "1", "1", "1", "0"},
          Variant{"no pipe, repeats binding the whole of a changed stage", 4, "1", true, "1",
                  "0", "1", "1", "0", "1", "0"},
          Variant{"no pipe, repeats looking pipelines up in full", 4, "1", true, "1", "0", "1",
                  "1", "0", "1", "1", "1", "0"},
          Variant{"no pipe, repeats comparing descriptors first, timed", 4, "1", true, "1", "0",
                  "1", "1", "1", "1", "1", "1", "1", "0"},
          Variant{"pipe, fast paths off", 16, "1", false},
          Variant{"pipe, pipelines looked up on the draw thread", 16, "1", true, "0"},
          Variant{"pipe, buffer windows and unordered dispatches off", 16, "1", true, "1", "0",
                  "0"},
          Variant{"one draw worker", 16, "1", true, "1", "1"},
          Variant{"four draw workers", 16, "1", true, "1", "4"},
          Variant{"four draw workers, reads reported piece by piece", 16, "1", true, "1", "4",
                  "1", "0"},
          Variant{"seven draw workers", 16, "1", true, "1", "7"},
          Variant{"four draw workers, the run's pass never taken over or begun again", 16, "1",
                  true, "1", "4", "1", "1", "0", "0"},
          Variant{"four draw workers, all of a changed stage's resources bound again", 16, "1",
                  true, "1", "4", "1", "1", "0", "1", "0"},
          Variant{.name = "draws by address, no draw workers", .threads = 16, .repeats = "1",
                  .fast_paths = true, .by_address = true},
          Variant{.name = "draws by address, one draw worker", .threads = 16, .repeats = "1",
                  .fast_paths = true, .workers = "1", .by_address = true},
          Variant{.name = "draws by address, four draw workers", .threads = 16, .repeats = "1",
                  .fast_paths = true, .workers = "4", .by_address = true},
          Variant{.name = "draws by address, seven draw workers", .threads = 16, .repeats = "1",
                  .fast_paths = true, .workers = "7", .by_address = true}}) {
        SCOPED_TRACE(v.name);
        const FrameOfDraws& frame = v.by_address ? by_address_frame : plain_frame;
        const std::vector<u32>& want = frame.want;
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", v.repeats},
                            {"VANTOR_FRONT_LOOKUP", v.lookup_ahead},
                            {"VANTOR_DRAW_WORKERS", v.workers},
                            {"VANTOR_BUFFER_WINDOWS", v.windows_and_unordered},
                            {"VANTOR_UNORDERED_DISPATCH", v.windows_and_unordered},
                            {"VANTOR_PARALLEL_REPORTS", v.parallel_reports},
                            {"VANTOR_REPEAT_TIMING", v.timing},
                            {"VANTOR_ADOPT_DEPTH_PASS", v.pass_switches},
                            {"VANTOR_RESUME_PASS", v.pass_switches},
                            {"VANTOR_RESOURCE_REBIND", v.resource_rebind},
                            {"VANTOR_REPEAT_PARTIAL", v.partial},
                            {"VANTOR_REPEAT_LOOKUP", v.stage_lookup},
                            {"VANTOR_REPEAT_REBIND_ALL", v.rebind_all},
                            {"VANTOR_MIN_RUN", "16"}};
        Render::fast_paths_enabled.store(v.fast_paths);
        ::Test::LogCapture log;
        Make(v.threads);
        frame.Place(*this);
        Submit(frame.dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), frame.draws) << rasterizer->LastSkipReason();
        const bool ahead = v.threads >= 8 && v.lookup_ahead[0] == '1';
        EXPECT_EQ(rasterizer->FrontLookup(), ahead);
        EXPECT_EQ(rasterizer->LookupsAhead(), ahead ? frame.draws : 0u);
        // Repeats need the pipeline in hand: looked up by the drawing thread or ahead.
        if ((v.threads < 8 || ahead) && v.repeats[0] == '1' && v.fast_paths) {
            EXPECT_GT(rasterizer->GetRepeatStats().repeats, Draws / 2);
            const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
            const bool rebind_all = v.rebind_all[0] == '1';
            if (rebind_all) {
                // Stages bound again by a repeat here, or by a draw worker's part.
                EXPECT_GT(stats.rebound + rasterizer->GetDrawWorkerStats().rebound_on_parts,
                          Draws / 8);
            } else {
                // The frame changes no texture: the descriptors compare equal, and a repeat
                // binds again the buffers whose words changed, nothing else.
                EXPECT_EQ(stats.rebound, 0u);
                EXPECT_GT(stats.buffers_only, Draws / 8);
                EXPECT_EQ(stats.declined[19], 0u);
            }
            EXPECT_FALSE(rasterizer->RepeatDrawsOff());
            // Without workers, the repeats that bind again do so stage by stage, the shape's
            // stage only when the colour's changed and the other way round.
            const bool partial = v.partial[0] == '1' && rebind_all;
            if (v.workers[0] == '0') {
                EXPECT_EQ(stats.partial > stats.rebound / 2, partial);
                EXPECT_EQ(stats.stages_kept > 0, partial);
                EXPECT_EQ(stats.partial_verified, stats.partial / 64);
            }
            EXPECT_FALSE(rasterizer->PartialRebindingOff());
            // Where no pipeline is looked up ahead, a repeat whose user data changed finds its
            // pipeline by the stage lookup, one in 64 also looked up in full.
            EXPECT_EQ(stats.stage_lookups > Draws / 4,
                      !ahead && v.workers[0] == '0' && v.stage_lookup[0] == '1');
            EXPECT_EQ(stats.stage_lookups_verified, stats.stage_lookups / 64);
            EXPECT_FALSE(rasterizer->StageLookupsOff());
        } else {
            EXPECT_EQ(rasterizer->GetRepeatStats().repeats, 0u);
        }
        // Every full draw after the first goes into the rendering of the one before: its
        // attachments are the remembered ones, one in 64 of them built again and compared.
        const Rasterizer::RenderStateMemoStats memo = rasterizer->GetRenderStateMemoStats();
        const u64 full = frame.draws - rasterizer->GetRepeatStats().repeats;
        EXPECT_EQ(memo.hits + memo.misses, full);
        if (v.fast_paths) {
            EXPECT_GT(memo.hits, full * 9 / 10);
            EXPECT_EQ(memo.verified, memo.hits / 64);
        } else {
            EXPECT_EQ(memo.hits, 0u);
        }
        EXPECT_FALSE(rasterizer->RenderStateReuseOff());
        // Timed: each repeat and each full draw once, and the repeats' steps.
        const RepeatTiming& timing = rasterizer->GetRepeatTiming();
        const u64 timed = v.timing[0] == '1' ? 1 : 0;
        const u64 repeats = rasterizer->GetRepeatStats().repeats;
        EXPECT_EQ(timing.At(RepeatTiming::RepeatDraws).count, timed * repeats);
        EXPECT_EQ(timing.At(RepeatTiming::FullDraws).count, timed * (frame.draws - repeats));
        EXPECT_EQ(timing.At(RepeatTiming::Record).count, timed * repeats);
        EXPECT_GE(timing.At(RepeatTiming::Lookup).count, timed * repeats);
        // The sub-steps: the offsets of every repeat, the prologue and checks of every repeat
        // that bound its stages again, the vertex buffer's binding of every full draw and of
        // every repeat that bound again; no draw writes a buffer.
        const u64 rebound = rasterizer->GetRepeatStats().rebound;
        const u64 partial = rasterizer->GetRepeatStats().partial;
        EXPECT_GE(timing.At(RepeatTiming::OffsetsStages).count, timed * repeats);
        EXPECT_GE(timing.At(RepeatTiming::RebindPrologue).count, timed * rebound);
        EXPECT_GE(timing.At(RepeatTiming::RebindChecks).count, timed * rebound);
        // Each repeat that bound again did so in full or stage by stage (and its stages' parts:
        // signatures, buffers, textures, or only what changed).
        EXPECT_EQ(timing.At(RepeatTiming::RebindPrologue).count,
                  timing.At(RepeatTiming::RebindAllStages).count + timed * partial);
        EXPECT_GE(timing.At(RepeatTiming::RebindSignatures).count, timed * partial);
        EXPECT_EQ(timing.At(RepeatTiming::RebindSignatures).count,
                  timing.At(RepeatTiming::RebindTextures).count +
                      timing.At(RepeatTiming::RebindChangedResources).count +
                      timed * rasterizer->GetRepeatStats().stages_equal);
        EXPECT_EQ(timing.At(RepeatTiming::RebindBuffers).count,
                  timing.At(RepeatTiming::RebindTextures).count);
        EXPECT_GE(timing.At(RepeatTiming::BufferRead).count,
                  timed * (frame.draws - repeats + rebound - partial));
        EXPECT_EQ(timing.At(RepeatTiming::BufferWritten).count, 0u);
        const u32 workers = static_cast<u32>(std::atoi(v.workers));
        EXPECT_EQ(rasterizer->DrawWorkerCount(), workers);
        if (workers != 0) {
            // Runs start between the blend changes; the parts bind the colour and shape
            // changes themselves, and their reads reach the barrier trackers, all at once or
            // piece by piece.
            const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
            EXPECT_GT(runs.runs, 0u);
            EXPECT_EQ(runs.no_run[static_cast<u32>(NoRunReason::Started)], runs.runs);
            EXPECT_GT(runs.draws_by_parts, Draws / 4);
            EXPECT_GT(runs.lists_handed, 0u);
            EXPECT_GT(runs.rebound_on_parts, Draws / 16);
            // Most of those bound only the changed stage again, in its positions.
            EXPECT_GT(runs.stages_rebound_on_parts, runs.rebound_on_parts / 2);
            EXPECT_GT(runs.buffers_rebound_on_parts, 0u);
            const bool at_once = v.parallel_reports[0] == '1';
            EXPECT_EQ(runs.reads_reported_at_once > 0, at_once);
            EXPECT_EQ(runs.reads_reported_by_pieces > 0, !at_once);
            std::string stops;
            for (u32 r = 0; r < NumPartStopReasons; ++r) {
                if (runs.stops[r] + runs.handed_back[r] != 0) {
                    stops += fmt::format("{} {}+{}; ", PartStopReasonNames[r], runs.stops[r],
                                         runs.handed_back[r]);
                }
            }
            EXPECT_EQ(runs.stops[static_cast<u32>(PartStopReason::Rebinds)], 0u) << stops;
            // The by-address draws are never in a run: each ends the look-ahead that meets it.
            EXPECT_EQ(runs.no_run[static_cast<u32>(NoRunReason::EndsOtherPipeline)] > 0,
                      v.by_address);
        }
        Render::fast_paths_enabled.store(true);
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(log.Count("differed"), 0u) << "no shortcut disagreed with its full path";
        // The by-address stage is translated to read through the device-address table.
        EXPECT_EQ(log.Count("Enabling DMA for shader 0xd2a40083"), v.by_address ? 1u : 0u);
        Destroy();
    }
}

/// What a test run in a child process hands the parent: the target's pixels, then the buffer
/// reads the run threads reported (DrawFrameInChild reads both).
void WriteFrameForParent(const char* path, const std::vector<u32>& pixels, u64 reads = 0) {
    std::ofstream file{path, std::ios::binary};
    file.write(reinterpret_cast<const char*>(pixels.data()), pixels.size() * 4);
    file.write(reinterpret_cast<const char*>(&reads), sizeof(reads));
}

// The frame drawn by four draw workers in one process, which the test below starts once for
// each A/B variant and half: the run machinery reads its variant once per process. Writes
// the target's pixels to VANTOR_TEST_FRAME_OUT; without it there is nothing to do.
TEST_F(RasterizerDrawTest, FrameOfDrawsInOneAbHalf) {
    const char* out = std::getenv("VANTOR_TEST_FRAME_OUT");
    if (out == nullptr) {
        GTEST_SKIP() << "run by AFrameOfFourThousandDrawsIsTheSameInEitherHalfOfEachRunToggle";
    }
    const char* ab = std::getenv("VANTOR_AB");
    const char* half = std::getenv("VANTOR_TEST_AB_HALF");
    const std::string variant = ab != nullptr ? ab : "";
    const bool off_half = half != nullptr && std::string_view{half} == "off";
    const FrameOfDraws frame{*this};
    const char* workers = std::getenv("VANTOR_TEST_WORKERS");
    g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", workers != nullptr ? workers : "4"},
                        {"VANTOR_MIN_RUN", "16"}};
    Common::Perf::AbOffWindow.store(off_half);
    ::Test::LogCapture log;
    frame.Draw(*this);
    EXPECT_EQ(rasterizer->DrawsRecorded(), FrameOfDraws::Draws) << rasterizer->LastSkipReason();
    const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
    if (variant == "draw_workers" && off_half) {
        EXPECT_EQ(runs.runs, 0u);
        EXPECT_GT(runs.no_run[static_cast<u32>(NoRunReason::WorkersOff)], 0u);
    } else if (variant == "fast_paths" && off_half) {
        EXPECT_EQ(runs.runs, 0u);
        EXPECT_EQ(rasterizer->GetRepeatStats().repeats, 0u);
    } else {
        EXPECT_GT(runs.draws_by_parts, FrameOfDraws::Draws / 4);
        // Stage B reports the pieces' reads itself only in the off half of its variant.
        const bool at_once = !(variant == "stageb_batch" && off_half);
        EXPECT_EQ(runs.reads_reported_at_once > 0, at_once);
        EXPECT_EQ(runs.reads_reported_by_pieces > 0, !at_once);
    }
    const std::vector<u32> pixels = ReadTarget();
    const u64 reads = runs.reads_reported_at_once;
    EXPECT_EQ(log.Count("differed"), 0u);
    Destroy();
    Common::Perf::AbOffWindow.store(false);
    WriteFrameForParent(out, pixels, reads);
}

/// What FrameOfDrawsInOneAbHalf drew: the target's pixels (none when the child failed) and the
/// buffer reads the run threads reported.
struct FrameFromChild {
    std::vector<u32> pixels;
    u64 reads = 0;
};

/// Runs the test `test` of this suite (FrameOfDrawsInOneAbHalf unless named) in a child
/// process with `env` added to this one's environment (VANTOR_AB and the test's own variables
/// taken out first).
FrameFromChild DrawFrameInChild(const std::vector<std::string>& env,
                                std::string_view test = "FrameOfDrawsInOneAbHalf") {
    const ::Test::TempDir temp;
    const std::string pixels_path = (temp.Path() / "frame").string();
    std::vector<std::string> strings{"VANTOR_TEST_FRAME_OUT=" + pixels_path};
    strings.insert(strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry{*e};
        if (!entry.starts_with("VANTOR_AB=") && !entry.starts_with("VANTOR_TEST_") &&
            !entry.starts_with("VANTOR_ACCESS_MERGE=") && !entry.starts_with("VANTOR_SYNC_DEDUPE=")) {
            envp.push_back(*e);
        }
    }
    for (std::string& s : strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = fmt::format("--gtest_filter=RasterizerDrawTest.{}", test);
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        ADD_FAILURE() << "no child process";
        return {};
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child failed (status " << status << ")";
        return {};
    }
    std::ifstream in{pixels_path, std::ios::binary};
    FrameFromChild frame{std::vector<u32>(Size * Size)};
    in.read(reinterpret_cast<char*>(frame.pixels.data()), frame.pixels.size() * 4);
    in.read(reinterpret_cast<char*>(&frame.reads), sizeof(frame.reads));
    if (!in) {
        ADD_FAILURE() << "the child wrote no picture";
        return {};
    }
    return frame;
}

// The frame with four draw workers, each A/B toggle of the run machinery selected in turn
// (one set of pieces for every run, the register image caught up over every draw of a run,
// no depth target made writable among them): in the off half of each toggle that is on by
// default, in both halves of piece sorting, of
// the part cap (with seven workers) and of those that a switch turns on (access merging,
// upload deduplication), the same bytes as with no variant selected, which are the painter's
// model's; with runs off no run starts. Pieces go unsorted (more buffer reads
// reported) exactly in the off half of piece sorting.
TEST_F(RasterizerDrawTest, AFrameOfFourThousandDrawsIsTheSameInEitherHalfOfEachRunToggle) {
    const FrameOfDraws frame{*this};
    const FrameFromChild plain_frame = DrawFrameInChild({});
    const std::vector<u32>& plain = plain_frame.pixels;
    ASSERT_EQ(plain.size(), frame.want.size());
    EXPECT_EQ(CountWrongPixels(plain, frame.want), 0u);
    struct Toggle {
        const char* variant;
        const char* half;
        const char* switch_on = nullptr;
    };
    for (const Toggle& t : {Toggle{"prefix_chain", "off"}, Toggle{"piece_sets", "off"},
                            Toggle{"run_regs_copy", "off"}, Toggle{"run_depth_writable", "off"},
                            Toggle{"piece_sort", "on"},
                            Toggle{"piece_sort", "off"},
                            Toggle{"stageb_batch", "off"}, Toggle{"fault_keep_run", "off"},
                            Toggle{"defer_mesh", "off"}, Toggle{"worker_indirect", "off"},
                            Toggle{"fast_paths", "off"}, Toggle{"draw_workers", "off"},
                            Toggle{"more_workers", "on", "VANTOR_TEST_WORKERS=7"},
                            Toggle{"more_workers", "off", "VANTOR_TEST_WORKERS=7"},
                            Toggle{"access_merge", "on", "VANTOR_ACCESS_MERGE=1"},
                            Toggle{"access_merge", "off", "VANTOR_ACCESS_MERGE=1"},
                            Toggle{"sync_dedupe", "on", "VANTOR_SYNC_DEDUPE=1"},
                            Toggle{"sync_dedupe", "off", "VANTOR_SYNC_DEDUPE=1"}}) {
        SCOPED_TRACE(fmt::format("{}, {} half", t.variant, t.half));
        std::vector<std::string> env{fmt::format("VANTOR_AB={}", t.variant),
                                     fmt::format("VANTOR_TEST_AB_HALF={}", t.half)};
        if (t.switch_on != nullptr) {
            env.emplace_back(t.switch_on);
        }
        const FrameFromChild drawn = DrawFrameInChild(env);
        ASSERT_EQ(drawn.pixels.size(), plain.size());
        EXPECT_EQ(std::memcmp(drawn.pixels.data(), plain.data(), plain.size() * 4), 0)
            << CountWrongPixels(drawn.pixels, plain) << " pixels differ";
        // Unsorted pieces keep each draw's read of a buffer: more reads reach the trackers.
        if (std::string_view{t.variant} == "piece_sort") {
            EXPECT_EQ(drawn.reads > plain_frame.reads, std::string_view{t.half} == "off")
                << drawn.reads << " reads, " << plain_frame.reads << " sorted";
        }
    }
}

// The vertex-shader discard diagnostic in one process (VANTOR_DIAG_DISCARD_VS is read once a
// process): an indirect draw of the second triangle, then a direct draw of the first under the
// same registers. Writes the target's pixels to VANTOR_TEST_FRAME_OUT; without it there is
// nothing to do.
TEST_F(RasterizerDrawTest, DiscardDiagnosticInOneProcess) {
    const char* out = std::getenv("VANTOR_TEST_FRAME_OUT");
    if (out == nullptr) {
        GTEST_SKIP() << "run by TheDiscardDiagnosticLeavesOutTheIndirectDrawsOfItsVertexShader";
    }
    const char* half = std::getenv("VANTOR_TEST_AB_HALF");
    Common::Perf::AbOffWindow.store(half != nullptr && std::string_view{half} == "off");
    constexpr VAddr ArgumentAddress = Base + 0x30000;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400F1);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A400F2);
    Start(4);
    PlaceShape(VertexAddress, std::array<Vertex, 6>{{{2 * 256, 2 * 256},
                                                     {30 * 256, 2 * 256},
                                                     {2 * 256, 30 * 256},
                                                     {62 * 256, 62 * 256},
                                                     {34 * 256, 62 * 256},
                                                     {62 * 256, 34 * 256}}});
    const std::array<u32, 4> arguments{3, 1, 3, 0}; // vertices 3 to 5
    std::memcpy(guest.bytes.data() + (ArgumentAddress - Base), arguments.data(), 16);
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                 {static_cast<u32>(VertexAddress),
                  static_cast<u32>(VertexAddress >> 32) | 16u << 16, 6,
                  4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
    dcb.SetBase(ArgumentAddress);
    dcb.DrawIndirect(0);
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
    EXPECT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
    const std::vector<u32> pixels = ReadTarget();
    Destroy();
    Common::Perf::AbOffWindow.store(false);
    WriteFrameForParent(out, pixels);
}

// The indirect draws of the vertex shader VANTOR_DIAG_DISCARD_VS names rasterize nothing, and
// the draw after one draws as usual; with VANTOR_AB=vs_only only in the off half.
TEST_F(RasterizerDrawTest, TheDiscardDiagnosticLeavesOutTheIndirectDrawsOfItsVertexShader) {
    const std::vector<bool> first =
        ReferenceCoverage({{{2 * 256, 2 * 256}, {30 * 256, 2 * 256}, {2 * 256, 30 * 256}}});
    const std::vector<bool> second =
        ReferenceCoverage({{{62 * 256, 62 * 256}, {34 * 256, 62 * 256}, {62 * 256, 34 * 256}}});
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool second_drawn;
    };
    const std::string discard = "VANTOR_DIAG_DISCARD_VS=0xd2a400f1";
    const Case cases[] = {
        {"its vertex shader", {discard}, false},
        {"another vertex shader", {"VANTOR_DIAG_DISCARD_VS=d2a400f2"}, true},
        {"vs_only, on half", {discard, "VANTOR_AB=vs_only", "VANTOR_TEST_AB_HALF=on"}, true},
        {"vs_only, off half", {discard, "VANTOR_AB=vs_only", "VANTOR_TEST_AB_HALF=off"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameFromChild frame = DrawFrameInChild(c.env, "DiscardDiagnosticInOneProcess");
        if (frame.pixels.empty()) {
            continue;
        }
        std::vector<u32> want(Size * Size);
        for (u32 p = 0; p < Size * Size; ++p) {
            want[p] = first[p] || (c.second_drawn && second[p]) ? Magenta : Background;
        }
        EXPECT_EQ(CountWrongPixels(frame.pixels, want), 0u);
    }
}

/// The draws of the dynamic-state memo's test: the triangle red twice, then narrowed to the
/// left half by the scissor and blue twice. Each pair's second draw comes under unchanged
/// registers.
void AddMemoDraws(::Test::Pm4Builder& dcb, VAddr ps) {
    for (const u32 c : {1u, 4u}) {
        const std::array<u32, 4> colour = UserColour(c);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {colour[0], colour[1], colour[2], colour[3]});
        const u32 right = c == 1 ? Size : Size / 2;
        dcb.SetContextReg(Regs::PA_SC_GENERIC_SCISSOR_TL - Regs::ContextBase,
                          {1u << 31, right | Size << 16});
        dcb.DrawIndexAuto(3);
        dcb.DrawIndexAuto(3);
    }
}

// The draws of AddMemoDraws with and without the draw pipe in one process
// (VANTOR_DYNAMIC_STATE_MEMO is read once a process), then one more draw after 450 flips: the
// fast-path line gives the share of draws that kept the dynamic state of the draw before.
// Writes the target's pixels to VANTOR_TEST_FRAME_OUT; without it there is nothing to do.
TEST_F(RasterizerDrawTest, DynamicStateMemoInOneProcess) {
    const char* out = std::getenv("VANTOR_TEST_FRAME_OUT");
    if (out == nullptr) {
        GTEST_SKIP() << "run by DrawsUnderUnchangedRegistersKeepTheDynamicStateOfTheDrawBefore";
    }
    const bool memo = Common::IsEnvSwitchOn("VANTOR_DYNAMIC_STATE_MEMO", true);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40161);
    const VAddr ps = PlaceProgram(memory, "ps_user_colour", 0xD2A40162);
    std::atomic<u64>& flips = Common::Perf::FrameCounter();
    g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
    std::vector<u32> pixels;
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        // The first draw ends a report window at once.
        flips.store(1000);
        ::Test::LogCapture log;
        Start(threads);
        PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        AddMemoDraws(dcb, ps);
        Submit(dcb);
        Sync();
        flips.store(1450);
        ::Test::Pm4Builder last;
        last.DrawIndexAuto(3);
        Submit(last);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), 5u) << rasterizer->LastSkipReason();
        // The first draw's line, then the last four draws': with the memo the two pairs'
        // second draws and the last one kept the state.
        std::vector<std::string> shares;
        for (const ::Test::LogCapture::Line& line : log.Lines()) {
            const std::size_t at = line.text.find("dynamic state for ");
            if (at != std::string::npos) {
                shares.push_back(line.text.substr(at));
            }
        }
        EXPECT_EQ(shares, (std::vector<std::string>{
                              "dynamic state for 0.0% of draws",
                              fmt::format("dynamic state for {}% of draws", memo ? "75.0" : "0.0")}));
        const std::vector<u32> drawn = ReadTarget();
        if (!pixels.empty()) {
            EXPECT_EQ(CountWrongPixels(drawn, pixels), 0u) << "the pipe drew other pixels";
        }
        pixels = drawn;
        Destroy();
    }
    WriteFrameForParent(out, pixels);
}

// A draw under the registers of the draw before keeps that draw's dynamic state; one after a
// register write (here the scissor) computes it anew, so the blue draws stay in the left half.
// Without VANTOR_DYNAMIC_STATE_MEMO every draw computes it, and the pixels are the same.
TEST_F(RasterizerDrawTest, DrawsUnderUnchangedRegistersKeepTheDynamicStateOfTheDrawBefore) {
    const std::vector<bool> covered =
        ReferenceCoverage({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
    std::vector<u32> want(Size * Size, Background);
    for (u32 p = 0; p < Size * Size; ++p) {
        if (covered[p]) {
            want[p] = ColourPixel(p % Size < Size / 2 ? 4 : 1);
        }
    }
    const FrameFromChild kept = DrawFrameInChild({}, "DynamicStateMemoInOneProcess");
    const FrameFromChild computed =
        DrawFrameInChild({"VANTOR_DYNAMIC_STATE_MEMO=0"}, "DynamicStateMemoInOneProcess");
    ASSERT_EQ(kept.pixels.size(), want.size());
    ASSERT_EQ(computed.pixels.size(), want.size());
    EXPECT_EQ(CountWrongPixels(kept.pixels, want), 0u);
    EXPECT_EQ(std::memcmp(kept.pixels.data(), computed.pixels.data(), want.size() * 4), 0);
}

// With GPU work profiling each draw is a timed span labelled with its kind (2 direct, 3
// indirect) and its pixel shader.
TEST_F(RasterizerDrawTest, ProfiledDrawsAreTimedUnderTheirKindAndPixelShader) {
    setenv("VANTOR_GPU_PROFILE", "1", 1);
    Common::ClearEnvSwitchCache();
    scheduler->MeasureGpuTime();
    unsetenv("VANTOR_GPU_PROFILE");
    Common::ClearEnvSwitchCache();
    if (!scheduler->IsWorkProfiling()) {
        GTEST_SKIP() << "the device has no timestamps";
    }
    scheduler->Flush(); // the command buffer begun before timing was set up has no slot
    constexpr VAddr ArgumentAddress = Base + 0x30000;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40111);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40112);
    g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
    Start(4);
    PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
    const std::array<u32, 4> arguments{3, 1, 0, 0};
    std::memcpy(guest.bytes.data() + (ArgumentAddress - Base), arguments.data(), 16);
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    dcb.DrawIndexAuto(3);
    dcb.SetBase(ArgumentAddress);
    dcb.DrawIndirect(0);
    Submit(dcb);
    Sync();
    ASSERT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
    std::vector<std::pair<u8, u64>> labels;
    for (const SpanLabel& label : scheduler->PendingSpanLabels()) {
        labels.emplace_back(label.kind, label.value);
    }
    EXPECT_EQ(labels, (std::vector<std::pair<u8, u64>>{{2, 0xD2A40112}, {3, 0xD2A40112}}));
    Finish();
}

// Each way a draw ends is counted in the recording thread's counters, and a skip's note names
// the shader the skip is about: the vertex shader of a small draw into the rain-occlusion map
// or of a small caster into a far shadow cascade, the pixel shader whose resources the draw
// cannot bind.
TEST_F(RasterizerDrawTest, SkippedDrawsAreCountedByWhyAndNameTheirShader) {
    namespace C = Common::Perf::Counter;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("vantor_rast_skips_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Render::FrameTrace trace{folder};
    trace.SetClock([] { return s64{1000}; });
    frame_trace = &trace;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40101);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40102);
    const VAddr store_ps = PlaceProgram(memory, "ps_load_then_store", 0xD2A40103);
    // Small casters are left out from the first cascade on.
    g_rasterizer_env = {{"VANTOR_SHADOW_CULL", "50"},
                        {"VANTOR_REFLECTION_CULL", "200"},
                        {"VANTOR_SHADOW_CULL_CASCADE", "0"}};
    Start(4);
    // The shadow atlas (2048 x 2048) lies past the test's bytes: mapped, it reads as zeros.
    constexpr VAddr Atlas = Base + 16 * MiB;
    rasterizer->PrepareRange(Atlas, 16 * MiB);
    rasterizer->MapMemory(Atlas, 16 * MiB);
    PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
    /// A float depth target of the given tiles, tested with "less" (or `control`), and no
    /// colour written.
    const auto depth_only = [](::Test::Pm4Builder& dcb, u32 pitch_tiles, u32 height_tiles,
                               VAddr address = Base + 0x800000, u32 control = 1u << 1 | 1u << 4) {
        const auto ctx = [&](u32 reg, std::initializer_list<u32> values) {
            dcb.SetContextReg(reg - Regs::ContextBase, values);
        };
        ctx(Regs::CB_COLOR_CONTROL, {0});
        ctx(Regs::DB_Z_INFO, {3});
        ctx(Regs::DB_Z_READ_BASE, {static_cast<u32>(address >> 8)});
        ctx(Regs::DB_DEPTH_SIZE, {pitch_tiles | height_tiles << 11});
        ctx(Regs::DB_DEPTH_CONTROL, {control});
    };
    /// The atlas's first cascade cleared by a draw of its own (depth written, "always"), then
    /// the atlas tested with "less".
    const auto far_cascade = [&](::Test::Pm4Builder& dcb) {
        ::Test::Pm4Builder clear;
        SetUpDraw(clear, vs, ps);
        depth_only(clear, 255, 255, Atlas, 1u << 1 | 1u << 2 | 7u << 4);
        clear.DrawIndexAuto(3);
        Submit(clear);
        Sync();
        depth_only(dcb, 255, 255, Atlas);
    };
    /// A pixel stage that writes the image it draws into.
    const auto store_into_target = [&](::Test::Pm4Builder& dcb) {
        dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase, {0});
        SetTwoResourcePixelStage(dcb, store_ps, LinearTexture(Base + 0x300000),
                                 LinearTexture(TargetAddress));
    };
    struct Case {
        const char* name;
        std::function<void(::Test::Pm4Builder&)> set_up;
        u32 indices;
        std::optional<u32> counter;
        const char* note; ///< the trace's line of the skip; none for a drawn draw
    };
    const Case cases[] = {
        {"drawn", [](::Test::Pm4Builder&) {}, 3, C::Draws, nullptr},
        {"no vertices", [](::Test::Pm4Builder&) {}, 0, C::EmptyDraws, "skipped: no vertices 0x0"},
        {"a small reflection draw", [&](::Test::Pm4Builder& dcb) { depth_only(dcb, 79, 44); }, 30,
         C::SmallReflectionDrawsSkipped, "skipped: small object in the reflection view 0x0"},
        {"a small rain-map draw", [&](::Test::Pm4Builder& dcb) { depth_only(dcb, 127, 127); }, 30,
         C::SmallRainDrawsSkipped,
         "skipped: small object in the rain occlusion map 0xd2a40101"},
        {"a small far shadow caster", far_cascade, 30, C::FarShadowCastersSkipped,
         "skipped: small far shadow caster 0xd2a40101"},
        {"resources the draw cannot bind", store_into_target, 3, std::nullopt,
         "skipped: an image both written by a shader and drawn into 0xd2a40103"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.Request();
        trace.OnFlip();
        ASSERT_TRUE(trace.IsActive());
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        c.set_up(dcb);
        const u64 draws = Common::Perf::SumCounter(C::Draws);
        const u64 before = c.counter ? Common::Perf::SumCounter(*c.counter) : 0;
        const u64 recorded = rasterizer->DrawsRecorded();
        dcb.DrawIndexAuto(c.indices);
        Submit(dcb);
        Sync();
        if (c.counter) {
            EXPECT_EQ(Common::Perf::SumCounter(*c.counter), before + 1);
        }
        EXPECT_EQ(Common::Perf::SumCounter(C::Draws) - draws, c.note ? 0u : 1u)
            << "only recorded draws count as draws";
        EXPECT_EQ(rasterizer->DrawsRecorded() - recorded, c.note ? 0u : 1u);
        if (c.note) {
            EXPECT_NE(trace.Text().find(c.note), std::string::npos) << trace.Text();
        }
        for (u32 i = 0; i < 3; ++i) {
            trace.OnFlip();
        }
    }
    Destroy();
    frame_trace = nullptr;
    std::filesystem::remove_all(folder);
}

// Within the frame, now and then one draw changes the depth state and the next changes it
// back. With the run's enables and the function "always" a part hands that draw back as
// "depth always"; with other enables (depth or stencil) as "depth enables", whatever the
// function. A draw that asks for a depth clear never joins a run: the look-ahead ends before
// it. Nothing else stops a part, and the picture (there is no depth target) is the painter's
// model's.
TEST_F(RasterizerDrawTest, DrawsThatChangeTheDepthStateAreHandedBackByTheirReason) {
    constexpr u32 FunctionAlways = 7u << 4;
    constexpr u32 DepthTestAndWrite = 1u << 1 | 1u << 2;
    struct Case {
        const char* name;
        u32 depth_control;
        u32 render_control;
        std::optional<PartStopReason> reason;
    };
    for (const Case& c :
         {Case{"same enables, function always", FunctionAlways, 0, PartStopReason::DepthAlways},
          Case{"other depth enables", DepthTestAndWrite, 0, PartStopReason::DepthEnables},
          Case{"other depth enables, function always", DepthTestAndWrite | FunctionAlways, 0,
               PartStopReason::DepthEnables},
          Case{"stencil enabled", 1, 0, PartStopReason::DepthEnables},
          Case{"other enables, depth clear", DepthTestAndWrite | FunctionAlways, 1,
               std::nullopt}}) {
        SCOPED_TRACE(c.name);
        const FrameOfDraws frame{*this, [&](::Test::Pm4Builder& dcb, u32 i) {
                                     if (i % 200 == 100 || i % 200 == 101) {
                                         const bool changed = i % 200 == 100;
                                         dcb.SetContextReg(
                                             Regs::DB_DEPTH_CONTROL - Regs::ContextBase,
                                             {changed ? c.depth_control : 0u});
                                         dcb.SetContextReg(
                                             Regs::DB_RENDER_CONTROL - Regs::ContextBase,
                                             {changed ? c.render_control : 0u});
                                     }
                                 }};
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", "16"}};
        frame.Draw(*this);
        EXPECT_EQ(rasterizer->DrawsRecorded(), FrameOfDraws::Draws)
            << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        EXPECT_GT(runs.draws_by_parts, FrameOfDraws::Draws / 4);
        std::string stops;
        for (u32 r = 0; r < NumPartStopReasons; ++r) {
            if (runs.stops[r] + runs.handed_back[r] != 0) {
                stops += fmt::format("{} {}+{}; ", PartStopReasonNames[r], runs.stops[r],
                                     runs.handed_back[r]);
            }
        }
        const u32 expected = c.reason ? static_cast<u32>(*c.reason) : NumPartStopReasons;
        if (c.reason) {
            EXPECT_GT(runs.handed_back[expected], 0u) << stops;
        }
        for (u32 r = 0; r < NumPartStopReasons; ++r) {
            if (r != expected) {
                EXPECT_EQ(runs.stops[r] + runs.handed_back[r], 0u) << stops;
            }
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), frame.want), 0u);
        Destroy();
    }
}

// A depth target the frame's draws only test (read-only for them, with the image layouts that
// reads share turned off), and every 100th draw writes it as well. A part hands such a draw
// back as "depth enables"; the runs after that begin by making the depth target writable, and
// their parts then take the writing draws too, so fewer are handed back. With
// VANTOR_RUN_DEPTH_WRITABLE=0 no run does. Every draw passes its test: the picture is the
// painter's model's either way.
TEST_F(RasterizerDrawTest, RunsAfterADepthEnablesStopMakeTheirReadOnlyDepthTargetWritable) {
    constexpr VAddr DepthAddress = Base + 0x200000;
    constexpr u32 Tested = 1u << 1 | 6u << 4; // depth test, greater or equal
    constexpr u32 Written = Tested | 1u << 2;
    const FrameOfDraws frame{*this, [&](::Test::Pm4Builder& dcb, u32 i) {
                                 if (i == 0) {
                                     dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                                                       {3, 0, static_cast<u32>(DepthAddress >> 8),
                                                        0, static_cast<u32>(DepthAddress >> 8), 0,
                                                        (Size / 8 - 1) | (Size / 8 - 1) << 11,
                                                        Size * Size / 64 - 1});
                                 }
                                 if (i % 100 == 0 || i % 100 == 50 || i % 100 == 51) {
                                     dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase,
                                                       {i % 100 == 50 ? Written : Tested});
                                 }
                             }};
    SetSharedReadsForTest(false);
    u64 handed_back_without = 0;
    for (const char* writable : {"0", "1"}) {
        SCOPED_TRACE(fmt::format("VANTOR_RUN_DEPTH_WRITABLE={}", writable));
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"},
                            {"VANTOR_MIN_RUN", "16"},
                            {"VANTOR_RUN_DEPTH_WRITABLE", writable}};
        frame.Draw(*this);
        EXPECT_EQ(rasterizer->DrawsRecorded(), FrameOfDraws::Draws)
            << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        EXPECT_GT(runs.draws_by_parts, FrameOfDraws::Draws / 4);
        const u32 enables = static_cast<u32>(PartStopReason::DepthEnables);
        const u64 handed_back = runs.handed_back[enables] + runs.stops[enables];
        if (writable[0] == '0') {
            EXPECT_EQ(runs.passes_writable_at_start, 0u);
            EXPECT_GT(handed_back, 0u);
            handed_back_without = handed_back;
        } else {
            EXPECT_GT(runs.passes_writable_at_start, 0u);
            EXPECT_LT(handed_back, handed_back_without);
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), frame.want), 0u);
        Destroy();
    }
    SetSharedReadsForTest(std::nullopt);
}

// The 10 s lines count every draw no run started at by why, the runs that started and how the
// look-aheads ended: over a frame and one more draw, after which the next line was due, their
// counts add up to the rasterizer's own.
TEST_F(RasterizerDrawTest, TheTenSecondLinesCountTheRunsStartedAndHowTheLookAheadsEnded) {
    const FrameOfDraws frame{*this};
    g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", "16"}};
    ::Test::LogCapture log;
    frame.Draw(*this);
    RunOperationsAccess::NoRunLineDue(*rasterizer);
    ::Test::Pm4Builder one_more;
    one_more.DrawIndexAuto(3);
    Submit(one_more);
    Sync();
    constexpr std::string_view Start = "Draw workers: draws by why no run started there (10 s): ";
    std::array<u64, NumNoRunReasons> logged{};
    for (const ::Test::LogCapture::Line& line : log.Lines()) {
        const std::size_t at = line.text.find(Start);
        if (at == std::string::npos) {
            continue;
        }
        std::string_view text = std::string_view{line.text}.substr(at + Start.size());
        while (!text.empty()) {
            const std::size_t comma = text.find(", ");
            const std::string_view entry = text.substr(0, comma);
            const std::size_t space = entry.rfind(' ');
            ASSERT_NE(space, std::string_view::npos) << line.text;
            const auto name = std::find(NoRunReasonNames.begin(), NoRunReasonNames.end(),
                                        entry.substr(0, space));
            ASSERT_NE(name, NoRunReasonNames.end()) << line.text;
            logged[name - NoRunReasonNames.begin()] +=
                std::stoull(std::string{entry.substr(space + 1)});
            text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 2);
        }
    }
    const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
    EXPECT_GT(runs.no_run[static_cast<u32>(NoRunReason::Started)], 0u);
    EXPECT_GT(runs.no_run[static_cast<u32>(NoRunReason::EndsStateChanged)], 0u);
    for (u32 r = 0; r < NumNoRunReasons; ++r) {
        EXPECT_EQ(logged[r], runs.no_run[r]) << NoRunReasonNames[r];
    }
    Destroy();
}

// The run report follows runs only: a frame in which no run starts writes none, however many
// frames passed, and the same frame with runs writes one. Under VANTOR_AB a change of half is
// reported at the first run after it, before the period's frames are up, opening with the half
// that ended; the runs after it in the same half write nothing more.
TEST_F(RasterizerDrawTest, TheRunReportIsWrittenAtARunOnceItsPeriodOrItsAbHalfEnded) {
    const FrameOfDraws frame{*this};
    std::atomic<u64>& flips = Common::Perf::FrameCounter();
    const u64 flips_before = flips.load();
    constexpr std::string_view RunLine = " runs a frame in ";
    const std::string opening = "Draw workers: the lines below are of the A/B test's ";
    ::Test::LogCapture log;
    flips.store(10'000);
    for (const char* min_run : {"4096", "16"}) {
        SCOPED_TRACE(fmt::format("VANTOR_MIN_RUN={}", min_run));
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", min_run}};
        log.Clear();
        frame.Draw(*this);
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        if (min_run[0] == '4') { // longer than any stretch of the frame
            EXPECT_EQ(runs.runs, 0u);
            EXPECT_GT(runs.no_run[static_cast<u32>(NoRunReason::TooShort)], 0u);
            EXPECT_EQ(log.Count(RunLine), 0u);
        } else {
            EXPECT_GT(runs.runs, 1u);
            EXPECT_EQ(log.Count(RunLine), 1u);
        }
        EXPECT_EQ(log.Count(opening), 0u);
        Destroy();
    }

    g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"},
                        {"VANTOR_MIN_RUN", "16"},
                        {"VANTOR_AB", "no_such_variant"}};
    flips.store(100);
    log.Clear();
    frame.Draw(*this);
    EXPECT_GT(rasterizer->GetDrawWorkerStats().runs, 1u);
    EXPECT_EQ(log.Count(RunLine), 0u) << "100 frames in one half";
    for (const bool off : {true, false}) {
        SCOPED_TRACE(off ? "into the off half" : "back to the on half");
        Common::Perf::AbOffWindow.store(off);
        log.Clear();
        const u64 runs_before = rasterizer->GetDrawWorkerStats().runs;
        HoldReplayUntilPublished();
        Submit(frame.dcb);
        Sync();
        EXPECT_GT(rasterizer->GetDrawWorkerStats().runs, runs_before + 1);
        EXPECT_EQ(log.Count(RunLine), 1u);
        EXPECT_EQ(log.Count(opening), 1u);
        EXPECT_EQ(log.Count(opening + (off ? "on" : "off") + " half"), 1u);
    }
    Destroy();
    Common::Perf::AbOffWindow.store(false);
    flips.store(flips_before);
}

// The draw-recording thread's register cursor over a run of ten draw records, each writing its
// number plus one into one register (and 100 plus it into its depth hint): catching up to 0
// changes nothing, replaying from 5 to 5 only brings the registers and the draw state to
// draw 5 (record 4's) and draws nothing, and catching up behind the cursor leaves it where it
// is.
TEST_F(RasterizerDrawTest, TheRegisterCursorMovesOnlyOverTheRecordsAskedFor) {
    constexpr u32 Register = Regs::CB_BLEND_RED;
    std::vector<std::vector<u8>> records;
    for (u32 k = 0; k < 10; ++k) {
        DrawRecords::RecordHeader header{};
        header.kind = static_cast<u32>(DrawRecordKind::Draw);
        header.num_blocks = 1;
        const std::array<u32, 3> delta{Register / 32, 1u << (Register % 32), k + 1};
        std::vector<u8> record(DrawRecords::FixedBytes + DrawRecords::HintBytes + sizeof(delta));
        std::memcpy(record.data(), &header, sizeof(header));
        const u32 depth_hint = 100 + k;
        std::memcpy(record.data() + DrawRecords::FixedBytes + 32, &depth_hint, 4);
        std::memcpy(record.data() + DrawRecords::FixedBytes + DrawRecords::HintBytes,
                    delta.data(), sizeof(delta));
        records.push_back(std::move(record));
    }
    Make(16); // with the draw pipe, whose reader keeps the cursor
    Rasterizer& r = *rasterizer;
    RunOperationsAccess::SetRun(r, records);
    const u32 before = RunOperationsAccess::Register(r, Register);
    const auto stage_b_draws = [&] { return r.GetDrawWorkerStats().draws_by_stage_b; };

    const u32 hint_before = RunOperationsAccess::DepthHint(r);

    RunOperationsAccess::CatchUpRegisters(r, 0);
    EXPECT_EQ(RunOperationsAccess::Cursor(r), 0u);
    EXPECT_EQ(RunOperationsAccess::Register(r, Register), before);
    EXPECT_EQ(RunOperationsAccess::DepthHint(r), hint_before);

    RunOperationsAccess::ReplayRange(r, 5, 5);
    EXPECT_EQ(RunOperationsAccess::Cursor(r), 5u);
    EXPECT_EQ(RunOperationsAccess::Register(r, Register), 5u) << "records 0 to 4 applied";
    EXPECT_EQ(RunOperationsAccess::DepthHint(r), 104u) << "record 4's draw state";
    EXPECT_EQ(stage_b_draws(), 0u);

    RunOperationsAccess::CatchUpRegisters(r, 3);
    EXPECT_EQ(RunOperationsAccess::Cursor(r), 5u);
    EXPECT_EQ(RunOperationsAccess::Register(r, Register), 5u);
    Destroy();
}

// Draws that keep every binding of the draw before them, blended additively so that each
// pixel counts the draws that covered it: recorded in parts by the draw workers and by the
// draw-recording thread alone, every draw lands exactly once. In a second stream every ninth
// draw's vertex V# claims far more records than mapped memory holds: a part cannot bind it,
// hands the draw back to the draw-recording thread (which binds the mapped part) and goes on
// with a new piece; still every draw lands once. When each of those draws ends the render pass
// first (and begins it again for itself), the run's pass is begun again for the next piece,
// its target still in the run's layout; with that turned off the run is given up there and
// the draw-recording thread records the rest.
TEST_F(RasterizerDrawTest, ALongRunOfDrawsRecordedInPartsDrawsEachDrawOnce) {
    constexpr u32 Draws = 160;
    constexpr u32 Triangles = 4;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40091);
    const VAddr ps = PlaceProgram(memory, "ps_user_colour", 0xD2A40092);
    std::array<std::array<Vertex, 3>, Triangles> shapes;
    std::array<std::vector<bool>, Triangles> coverage;
    for (u32 t = 0; t < Triangles; ++t) {
        const s64 x = (t % 2) * 30 + 2;
        const s64 y = (t / 2) * 30 + 2;
        shapes[t] = {{{x * 256, y * 256}, {(x + 26) * 256, (y + 3) * 256}, {(x + 4) * 256, (y + 27) * 256}}};
        coverage[t] = ReferenceCoverage(shapes[t]);
    }
    constexpr VAddr WideVertexAddress = Base + 16 * MiB - 0x1000;
    std::vector<u32> want(Size * Size, Background);
    u32 probe = 0x5A00;
    const auto stream = [&](bool wide_records) {
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
        const auto set_records = [&](VAddr at, u32 records) {
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                         {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16, records,
                          4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
        };
        set_records(VertexAddress, 3 * Triangles);
        // Red adds one step of 1/255 per covering draw: source and destination factors one.
        dcb.SetContextReg(Regs::CB_BLEND0_CONTROL - Regs::ContextBase, {1u << 30 | 1u | 1u << 8});
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {std::bit_cast<u32>(1.0f / 255.0f), 0, 0, 0});
        want.assign(Size * Size, Background);
        for (u32 i = 0; i < Draws; ++i) {
            if (wide_records && i % 9 == 5) {
                // 256 MiB of records from a copy of the vertices 4 KiB before the end of
                // mapped memory.
                set_records(WideVertexAddress, 1u << 24);
            } else if (wide_records && i % 9 == 6) {
                set_records(VertexAddress, 3 * Triangles);
            }
            if (i == 10) {
                // A register no stage reads, written once inside the run's first part (a
                // new value for each stream: the command processor keeps its registers).
                dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_LS + 4 - Regs::ShBase, {++probe});
            }
            // Otherwise only the vertex count changes: the first 1 to 4 triangles.
            const u32 drawn = 1 + (i * 7) % Triangles;
            dcb.DrawIndexAuto(3 * drawn);
            for (u32 t = 0; t < drawn; ++t) {
                for (u32 p = 0; p < Size * Size; ++p) {
                    want[p] += coverage[t][p] ? 1u : 0u;
                }
            }
        }
        return dcb;
    };
    struct Variant {
        const char* name;
        u32 threads;
        const char* workers;
        bool wide_records = false;
        bool end_pass = false;
        const char* resume_pass = "1";
    };
    for (const Variant& v :
         {Variant{"no pipe", 4, "0"}, Variant{"pipe alone", 16, "0"},
          Variant{"one worker", 16, "1"}, Variant{"four workers", 16, "4"},
          Variant{"seven workers", 16, "7"},
          Variant{"four workers, draws handed back", 16, "4", true},
          Variant{"four workers, draws handed back end the pass", 16, "4", true, true},
          Variant{"four workers, the pass not begun again", 16, "4", true, true, "0"},
          Variant{"pipe alone, the same draws", 16, "0", true}}) {
        ::Test::Pm4Builder dcb = stream(v.wide_records);
        SCOPED_TRACE(v.name);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", v.workers},
                            {"VANTOR_MIN_RUN", "16"},
                            {"VANTOR_RESUME_PASS", v.resume_pass}};
        Make(v.threads);
        if (v.end_pass) {
            // On the draw-recording thread, before each wide draw is recorded.
            rasterizer->SetReplayProbe([this](const Rasterizer::Replayed& r) {
                if (r.view->regs[Regs::SPI_SHADER_USER_DATA_VS_0 + 6] == 1u << 24) {
                    scheduler->EndRendering();
                }
            });
        }
        rasterizer->PrepareRange(Base, 16 * MiB);
        rasterizer->MapMemory(Base, 16 * MiB);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        for (u32 t = 0; t < Triangles; ++t) {
            for (u32 k = 0; k < 3; ++k) {
                const std::array<f32, 4> position{
                    static_cast<f32>(shapes[t][k].x) / 256.0f / (Size / 2.0f) - 1.0f,
                    static_cast<f32>(shapes[t][k].y) / 256.0f / (Size / 2.0f) - 1.0f, 0.5f, 1.0f};
                for (const VAddr at : {VertexAddress, WideVertexAddress}) {
                    std::memcpy(guest.bytes.data() + (at - Base) + 16 * (3 * t + k),
                                position.data(), 16);
                }
            }
        }
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), Draws) << rasterizer->LastSkipReason();
        if (v.threads >= 8) {
            // After the runs the image holds what was sent, the register written in the first
            // part among it.
            EXPECT_EQ(RunOperationsAccess::ReplayRegistersDiffering(*rasterizer), 0u);
        }
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        if (v.workers[0] != '0' && v.wide_records) {
            // Each wide draw inside a part is handed back and recorded by the draw-recording
            // thread; one at a part's last draw ends its part there.
            const u32 huge = static_cast<u32>(PartStopReason::HugeBuffer);
            EXPECT_GE(runs.runs, 1u);
            EXPECT_GT(runs.hand_backs, 0u);
            EXPECT_EQ(runs.handed_back[huge], runs.hand_backs);
            EXPECT_EQ(runs.stops[huge] + runs.stops_last_draw + runs.stops_no_piece_left,
                      runs.parts_stopped);
            EXPECT_EQ(runs.broken_by_memory + runs.broken_by_images, 0u);
            EXPECT_GE(runs.draws_by_stage_b, runs.hand_backs);
            EXPECT_GE(runs.stage_b_draws_by_stop[huge], runs.hand_backs);
            // The pass begun again after a hand-back flushes the barriers: the reads of the
            // pieces played after it, reported at once in the epoch before, are reported
            // again piece by piece.
            EXPECT_GT(runs.reads_reported_at_once, 0u);
            if (v.end_pass && v.resume_pass[0] == '1') {
                EXPECT_GT(runs.pieces_reported, 0u);
            }
            if (!v.end_pass) {
                EXPECT_EQ(runs.broken_by_pass_end, 0u);
                EXPECT_GE(runs.draws_by_parts, Draws / 2);
            } else if (v.resume_pass[0] == '1') {
                EXPECT_EQ(runs.broken_by_pass_end, 0u);
                EXPECT_GE(runs.passes_resumed, runs.hand_backs);
                EXPECT_GE(runs.draws_by_parts, Draws / 2);
            } else {
                // The first hand-back of a run gives the rest of the run up.
                EXPECT_EQ(runs.passes_resumed, 0u);
                EXPECT_GT(runs.broken_by_pass_end, 0u);
                EXPECT_LE(runs.broken_by_pass_end, runs.runs);
                EXPECT_EQ(runs.pass_breaks_by_stop[huge], runs.broken_by_pass_end);
            }
        } else if (v.workers[0] != '0') {
            // The stream is written before the first draw's shaders are translated: one run
            // takes every draw after it, none of them stops a part.
            EXPECT_GE(runs.runs, 1u);
            EXPECT_EQ(runs.parts_stopped, 0u);
            EXPECT_EQ(runs.hand_backs, 0u);
            EXPECT_EQ(runs.draws_by_stage_b, 0u);
            EXPECT_GE(runs.draws_by_parts, Draws / 2);
        } else {
            EXPECT_EQ(runs.runs, 0u);
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

// One reuse of a remembered render state in 64 is built in full and compared: one that would
// have differed turns the memo off for the session, and every later draw builds its own.
TEST_F(RasterizerDrawTest, AVerifiedRenderStateThatDiffersTurnsReuseOff) {
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::vector<bool> want = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400A1);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A400A2);
    g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
    Start(16);
    PlaceVertices(triangle);
    rasterizer->InjectRenderStateMismatch();
    ::Test::LogCapture log;
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    for (u32 i = 0; i < 200; ++i) {
        dcb.DrawIndexAuto(3);
    }
    Submit(dcb);
    Sync();
    EXPECT_EQ(rasterizer->DrawsRecorded(), 200u) << rasterizer->LastSkipReason();
    EXPECT_TRUE(rasterizer->RenderStateReuseOff());
    const Rasterizer::RenderStateMemoStats memo = rasterizer->GetRenderStateMemoStats();
    EXPECT_EQ(memo.hits, 64u) << "reused until the 64th reuse, built in full from then on";
    EXPECT_EQ(memo.verified, 1u);
    EXPECT_EQ(memo.misses, 200u - 64u);
    EXPECT_EQ(log.Count("a reused render state differed from the one made in full"), 1u);
    const std::vector<u32> pixels = ReadTarget();
    u32 wrong = 0;
    for (u32 i = 0; i < Size * Size; ++i) {
        wrong += pixels[i] != (want[i] ? Magenta : Background) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
}

// A depth-stencil target that one draw writes only the stencil of is in the layout with a
// read-only depth and a stencil attachment; a next draw that tests only the depth keeps it
// there, so the three draws below share one rendering. Without the fast paths the middle
// draw moves it to the read-only layout and back, and each draw begins its own rendering.
TEST_F(RasterizerDrawTest, ADepthTargetOnlyTheStencilWritesKeepsItsLayoutForDepthOnlyDraws) {
    constexpr VAddr DepthAddress = Base + 0x200000;
    constexpr VAddr StencilAddress = Base + 0x210000;
    constexpr u32 Always = 7;
    constexpr u32 StencilTested = 1u << 0 | 1u << 1 | Always << 4 | Always << 8 | Always << 20;
    constexpr u32 DepthTested = 1u << 1 | Always << 4;
    const std::array<Vertex, 3> triangle{{{2 * 256, 2 * 256}, {62 * 256, 6 * 256}, {10 * 256, 62 * 256}}};
    const std::vector<bool> want = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A400B1);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A400B2);
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast paths" : "no fast paths");
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
        Render::fast_paths_enabled.store(fast);
        Start(16);
        PlaceVertices(triangle);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                          {3, 1, static_cast<u32>(DepthAddress >> 8),
                           static_cast<u32>(StencilAddress >> 8),
                           static_cast<u32>(DepthAddress >> 8),
                           static_cast<u32>(StencilAddress >> 8),
                           (Size / 8 - 1) | (Size / 8 - 1) << 11, Size * Size / 64 - 1});
        for (const u32 control : {StencilTested, DepthTested, StencilTested}) {
            dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {control});
            dcb.DrawIndexAuto(3);
        }
        const u64 renderings = scheduler->RenderingCount();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), 3u) << rasterizer->LastSkipReason();
        EXPECT_EQ(scheduler->RenderingCount() - renderings, fast ? 1u : 3u);
        Render::fast_paths_enabled.store(true);
        const std::vector<u32> pixels = ReadTarget();
        u32 wrong = 0;
        for (u32 i = 0; i < Size * Size; ++i) {
            wrong += pixels[i] != (want[i] ? Magenta : Background) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        Destroy();
    }
}

// A frame trace while it runs: an entry for each draw (its shaders, clip state, target and
// bound buffer), for each draw left out and for each dispatch (its image); nothing once the
// trace has ended.
TEST_F(RasterizerDrawTest, AFrameTraceHasAnEntryForEachDrawSkipAndDispatch) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("vantor_rast_trace_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Render::FrameTrace trace{folder};
    trace.SetClock([] { return s64{1000}; });
    frame_trace = &trace;
    constexpr VAddr ImageAddress = Base + 0x200000;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40071);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40072);
    const VAddr cs = PlaceProgram(memory, "cs_image_store", 0xD2A40073);
    const VAddr store = PlaceProgram(memory, "cs_store_format", 0xD2A40074);
    constexpr VAddr StoreAddress = Base + 0x300000;
    const std::array<u32, 8> image{static_cast<u32>(ImageAddress >> 8),
                                   static_cast<u32>(ImageAddress >> 40) | 10u << 20,
                                   63 | 7 << 14,
                                   4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28,
                                   63 << 13,
                                   0,
                                   0,
                                   0};
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        MakeMapped(threads);
        PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
        trace.Request();
        trace.OnFlip();
        ASSERT_TRUE(trace.IsActive());
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3);
        dcb.DrawIndexAuto(0);
        const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
            dcb.SetShReg(reg - Regs::ShBase, values);
        };
        sh(Regs::COMPUTE_PGM_LO, {static_cast<u32>(cs >> 8), static_cast<u32>(cs >> 40)});
        sh(Regs::COMPUTE_PGM_RSRC1, {1, 8u << 1 | 1u << 11});
        sh(Regs::COMPUTE_NUM_THREAD_X, {8, 8, 1});
        sh(Regs::COMPUTE_USER_DATA_0,
           {image[0], image[1], image[2], image[3], image[4], image[5], image[6], image[7]});
        dcb.DispatchDirect(1, 1, 1);
        // A buffer written through its descriptor's format (64 records of four floats).
        sh(Regs::COMPUTE_PGM_LO, {static_cast<u32>(store >> 8), static_cast<u32>(store >> 40)});
        sh(Regs::COMPUTE_PGM_RSRC1, {1, 4u << 1 | 1u << 11});
        sh(Regs::COMPUTE_USER_DATA_0,
           {static_cast<u32>(StoreAddress), static_cast<u32>(StoreAddress >> 32) | 16u << 16, 64,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | 7 << 12 | 14 << 15});
        dcb.DispatchDirect(1, 1, 1);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        // The vertex buffer as its V# says (3 records of 16 bytes, read without its format);
        // the target and the storage image as the texture cache made them; the formatted
        // buffer with its format.
        EXPECT_EQ(trace.Text(),
                  "=== frame 0\n"
                  "D0 vs=0xd2a40071 gs=0x0 ps=0xd2a40072 prim=TriangleList count=3 inst=1 "
                  "color_mode=Normal\n"
                  "  clip ucp 0x0 disable 0 near off 0 far off 0 space ZeroToW | depth clip true "
                  "clamp true\n"
                  "  rt0 0x1000100000 64x64x1 layers 1 mips 1 R8G8B8A8Unorm Color2D view mip 0 "
                  "layer 0 | blend off color Zero*Add Zero  alpha Zero*Add Zero  | write mask 0xf\n"
                  "    0xd2a40071 buffer read 0x1000010000 size 48 stride 16\n"
                  "D1 skipped: no vertices 0x0\n"
                  "C2 cs=0xd2a40073 groups 1x1x1 threads 8x8x1\n"
                  "    0xd2a40073 image0 write 0x1000200000 64x8x1 layers 1 mips 1 R8G8B8A8Unorm "
                  "Color2D view mip 0+1 layer 0+1\n"
                  "C3 cs=0xd2a40074 groups 1x1x1 threads 8x8x1\n"
                  "    0xd2a40074 buffer write 0x1000300000 size 1024 stride 16 format "
                  "Format32_32_32_32/Float\n");
        for (u32 i = 0; i < 3; ++i) {
            trace.OnFlip();
        }
        EXPECT_FALSE(trace.IsActive());
        const std::string written = trace.Text();
        ::Test::Pm4Builder after;
        after.DrawIndexAuto(3);
        Submit(after);
        Sync();
        EXPECT_EQ(trace.Text(), written) << "no entries once the trace has ended";
        Destroy();
    }
    frame_trace = nullptr;
    std::filesystem::remove_all(folder);
}

// The game's resolve handed to an upscaler and its HUD drawn at the output size. The scene is
// drawn at 64 x 64 with the scene depth, motion vectors are drawn, then the resolve draw (its
// pixel stage the game's resolve shader, reading both) and two HUD draws into the resolve
// target: the depth reset before the HUD, and a triangle.
// A vertex buffer of 64 MiB or more that the vertex stage only reads is bound by the parts
// the draw reads: its descriptor then ends at the last of them, well inside the device's
// largest storage range (128 MiB here) even for a larger buffer, and only those parts are
// uploaded. Without windows such a buffer is bound by its first 128 MiB.
TEST_F(RasterizerDrawTest, AHugeReadOnlyVertexBufferIsBoundByThePartsTheDrawReads) {
    using Stats = Rasterizer::BufferWindowStats;
    constexpr VAddr IndexAddress = Base + 0x20000;
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 8 * 256}, {20 * 256, 60 * 256}}};
    const std::vector<bool> want = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40091);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40092);
    struct Case {
        const char* name;
        const char* windows;
        u64 bytes;       ///< the vertex buffer's size
        u32 primitive;   ///< VGT_PRIMITIVE_TYPE
        bool indexed;
        u64 bound;       ///< bindings bound by their windows
        u64 window_bytes;
        u64 not_applicable;
        bool cut;        ///< bound by its first 128 MiB
    };
    const Case cases[] = {
        {"200 MiB, windows", "1", 200 * MiB, 4, false, 1, 48, 0, false},
        {"200 MiB, 16-bit indices", "1", 200 * MiB, 4, true, 1, 48, 0, false},
        {"200 MiB, windows off", "0", 200 * MiB, 4, false, 0, 0, 1, true},
        {"200 MiB, a triangle strip", "1", 200 * MiB, 6, false, 1, 48, 0, false},
        {"200 MiB, a triangle fan", "1", 200 * MiB, 5, false, 0, 0, 1, true},
        {"exactly 64 MiB", "1", 64 * MiB, 4, false, 1, 48, 0, false},
        {"just under 64 MiB", "1", 64 * MiB - 16, 4, false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_BUFFER_WINDOWS", c.windows}};
        Make();
        rasterizer->PrepareRange(Base, 256 * MiB);
        rasterizer->MapMemory(Base, 256 * MiB);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        PlaceVertices(triangle);
        const std::array<u16, 3> indices{0, 1, 2};
        std::memcpy(guest.bytes.data() + (IndexAddress - Base), indices.data(), 6);
        ::Test::LogCapture log;
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 6 - Regs::ShBase,
                     {static_cast<u32>(c.bytes / 16)});
        dcb.SetUconfigReg(Regs::VGT_PRIMITIVE_TYPE - Regs::UconfigBase, {c.primitive});
        if (c.indexed) {
            dcb.IndexType(0);
            dcb.DrawIndex2(3, static_cast<u32>(IndexAddress), static_cast<u32>(IndexAddress >> 32),
                           3);
        } else {
            dcb.DrawIndexAuto(3);
        }
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u)
            << rasterizer->LastSkipReason() << ": " << rasterizer->Pipelines()->LastSkipReason();
        const std::vector<u32> pixels = ReadTarget();
        u32 wrong = 0;
        for (u32 i = 0; i < Size * Size; ++i) {
            wrong += pixels[i] != (want[i] ? Magenta : Background) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        const auto& counts = rasterizer->GetBufferWindowStats().counts;
        EXPECT_EQ(counts[Stats::Bound], c.bound);
        EXPECT_EQ(counts[Stats::Ranges], c.bound);
        EXPECT_EQ(counts[Stats::Bytes], c.window_bytes);
        EXPECT_EQ(counts[Stats::NotApplicable], c.not_applicable);
        EXPECT_EQ(counts[Stats::NotBounded] + counts[Stats::NotBoundable] +
                      counts[Stats::GpuWritten] + counts[Stats::OutsideBuffer],
                  0u);
        EXPECT_EQ(log.Contains("is bound by its first"), c.cut);
        Destroy();
    }
}

std::atomic<u32> largest_index_count{0};
PFN_vkCmdDrawIndexed real_draw_indexed = nullptr;
/// Keeps the largest index count asked for; the device draws at most 3 of them, so that a
/// runaway count costs no device time.
void VKAPI_CALL CountingDrawIndexed(VkCommandBuffer cmd, u32 index_count, u32 instance_count,
                                    u32 first_index, s32 vertex_offset, u32 first_instance) {
    u32 seen = largest_index_count.load();
    while (index_count > seen && !largest_index_count.compare_exchange_weak(seen, index_count)) {
    }
    real_draw_indexed(cmd, std::min(index_count, 3u), instance_count, first_index, vertex_offset,
                      first_instance);
}

// The game's index registers may name indices past the end of mapped memory, or none in it:
// a direct draw draws the indices in mapped memory, and one without any is skipped with its
// reason and a limited line; the draw after it draws. Indices over a mapping larger than the
// largest buffer window, or in a window the arenas' budget leaves no room for, get no buffer:
// that draw is skipped too, not drawn from the null buffer (a runaway count of 805,306,371
// indices took seconds of device time).
TEST_F(RasterizerDrawTest, IndicesOutsideMappedMemoryAreNeitherBoundNorDrawn) {
    constexpr VAddr MappedEnd = Base + 16 * MiB;
    const std::array<Vertex, 3> triangle{
        {{4 * 256, 4 * 256}, {60 * 256, 8 * 256}, {20 * 256, 60 * 256}}};
    const std::vector<u32> want = CoveredPicture(ReferenceCoverage(triangle), Magenta);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A401A1);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A401A2);
    real_draw_indexed = Dispatch().vkCmdDrawIndexed;
    struct Restore {
        ~Restore() { Dispatch().vkCmdDrawIndexed = real_draw_indexed; }
    } restore;
    struct Case {
        const char* name;
        VAddr indices;
        u32 type; ///< VGT_DMA_INDEX_TYPE: 0 16-bit, 1 32-bit
        u32 count;
        u32 drawn; ///< the largest count the device is asked to draw; 0: the draw is skipped
        u64 mapped_past;     ///< memory mapped past MappedEnd (reads as zeros)
        u64 budget;          ///< of the buffer arenas; 0: the device's
        const char* skipped; ///< the skip's reason and its line
        const char* line;
    };
    constexpr const char* Unmapped = "index buffer outside mapped memory";
    constexpr const char* UnmappedLine = "is not in mapped memory: the draw is skipped";
    constexpr const char* NoBuffer = "index buffer in no GPU buffer";
    const Case cases[] = {
        {"16-bit, runaway count past the end", MappedEnd - 6, 0, 0x3FFFFFFF, 3, 0, 0, "", ""},
        {"32-bit, runaway count past the end", MappedEnd - 12, 1, 0x3FFFFFFF, 3, 0, 0, "", ""},
        {"16-bit, count within mapped memory", MappedEnd - 6, 0, 3, 3, 0, 0, "", ""},
        {"in no mapped memory", MappedEnd + 4 * MiB, 0, 3, 0, 0, 0, Unmapped, UnmappedLine},
        {"32-bit, runaway count over a mapping past the largest window", MappedEnd - 12, 1,
         0x30000003, 0, 3ull << 30, 0, NoBuffer,
         "(805306371 indices) is in no GPU buffer: the draw is skipped"},
        // The window of the first 64 MiB takes the whole budget.
        {"in a window past the arenas' budget", Base + 64 * MiB + 0x100, 0, 3, 0, 64 * MiB,
         64 * MiB, NoBuffer, "(3 indices) is in no GPU buffer: the draw is skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        arena_budget = c.budget;
        Start(16);
        if (c.mapped_past != 0) {
            rasterizer->MapMemory(MappedEnd, c.mapped_past);
        }
        PlaceVertices(triangle);
        if (c.indices < MappedEnd) {
            u8* at = guest.bytes.data() + (c.indices - Base);
            if (c.type == 0) {
                const std::array<u16, 3> indices{0, 1, 2};
                std::memcpy(at, indices.data(), sizeof(indices));
            } else {
                const std::array<u32, 3> indices{0, 1, 2};
                std::memcpy(at, indices.data(), sizeof(indices));
            }
        }
        largest_index_count = 0;
        Dispatch().vkCmdDrawIndexed = &CountingDrawIndexed;
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.IndexType(c.type);
        dcb.DrawIndex2(c.count, static_cast<u32>(c.indices), static_cast<u32>(c.indices >> 32),
                       c.count);
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
        Finish();
        Dispatch().vkCmdDrawIndexed = real_draw_indexed;
        EXPECT_EQ(largest_index_count.load(), c.drawn);
        EXPECT_EQ(rasterizer->DrawsRecorded(), c.drawn != 0 ? 2u : 1u)
            << rasterizer->LastSkipReason();
        if (c.drawn == 0) {
            EXPECT_EQ(rasterizer->LastSkipReason(), c.skipped);
            EXPECT_EQ(log.Count(c.line), 1u);
        }
        EXPECT_EQ(log.Contains("in mapped memory: 3 drawn"), c.count > c.drawn && c.drawn != 0);
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

// A colour target of a format the device cannot draw into, with no substitute (2_10_10_10
// signed integers on the CPU device): the texture cache makes no image of it, and the
// pipeline's attachment has no format rather than one the device refuses; the draw into the
// usual target after it draws.
TEST_F(RasterizerDrawTest, AColourTargetOfAFormatTheDeviceCannotDrawIntoMakesAValidPipeline) {
    constexpr VkFormat Unrenderable = VK_FORMAT_A2B10G10R10_SINT_PACK32;
    if ((instance->GetFormatFeatureFlags(Unrenderable) &
         VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT) != 0) {
        GTEST_SKIP() << "the device draws into 2_10_10_10 signed integers";
    }
    const std::array<Vertex, 3> triangle{
        {{4 * 256, 4 * 256}, {60 * 256, 8 * 256}, {20 * 256, 60 * 256}}};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A401A5);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A401A6);
    ::Test::LogCapture log;
    Start(16);
    PlaceVertices(triangle);
    ::Test::Pm4Builder dcb;
    SetUpDraw(dcb, vs, ps);
    dcb.SetContextReg(Regs::CB_COLOR0_INFO - Regs::ContextBase, {9u << 2 | 5u << 8});
    dcb.DrawIndexAuto(3);
    dcb.SetContextReg(Regs::CB_COLOR0_INFO - Regs::ContextBase, {10u << 2});
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
    EXPECT_TRUE(log.Contains("color buffer format A2B10G10R10SintPack32 does not support "
                             "COLOR_ATTACHMENT_BIT"));
    // The layer warns that the pixel stage's values for the attachment of no format are
    // undefined, as they are (the console's colour unit drops them too). Anything else it
    // says fails the test.
    for (const auto& line : log.Lines()) {
        if (line.text.find("InterfaceTypeMismatch") != std::string::npos &&
            line.text.find("of type `VK_FORMAT_UNDEFINED`") != std::string::npos) {
            ++messages_before;
        } else if (line.text.find("Validation") != std::string::npos) {
            ADD_FAILURE() << line.text;
        }
    }
    EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(ReferenceCoverage(triangle), Magenta)),
              0u);
    Destroy();
}

// With pipelines looked up ahead, the GPU command thread works out the bounds of a vertex
// stage's buffers when it first sees the vertex shader: once for each shader, never with
// buffer windows off.
TEST_F(RasterizerDrawTest, AVertexShadersBufferBoundsAreWorkedOutAheadOncePerShader) {
    const VAddr vs_a = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40131);
    const VAddr vs_b = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40132);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40133);
    for (const bool windows : {true, false}) {
        SCOPED_TRACE(windows ? "windows" : "windows off");
        g_rasterizer_env = {{"VANTOR_BUFFER_WINDOWS", windows ? "1" : "0"}};
        Start(16);
        ASSERT_TRUE(rasterizer->FrontLookup());
        PlaceVertices({{{4 * 256, 4 * 256}, {60 * 256, 8 * 256}, {20 * 256, 60 * 256}}});
        const auto two_draws = [&](VAddr vs) {
            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps);
            dcb.DrawIndexAuto(3);
            dcb.DrawIndexAuto(3);
            Submit(dcb);
            Sync();
        };
        const std::size_t per_shader = windows ? 1 : 0;
        two_draws(vs_a);
        EXPECT_EQ(rasterizer->VertexShadersNoted(), per_shader);
        two_draws(vs_b);
        EXPECT_EQ(rasterizer->VertexShadersNoted(), 2 * per_shader);
        two_draws(vs_a);
        EXPECT_EQ(rasterizer->VertexShadersNoted(), 2 * per_shader);
        EXPECT_EQ(rasterizer->LookupsAhead(), 6u);
        EXPECT_EQ(rasterizer->DrawsRecorded(), 6u) << rasterizer->LastSkipReason();
        Destroy();
    }
}

std::atomic<u32> graphics_binds{0};
std::atomic<u32> vertex_inputs_set{0};
PFN_vkCmdBindPipeline real_bind_pipeline = nullptr;
PFN_vkCmdSetVertexInputEXT real_set_vertex_input = nullptr;
void VKAPI_CALL CountingBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point,
                                     VkPipeline pipeline) {
    graphics_binds += point == VK_PIPELINE_BIND_POINT_GRAPHICS ? 1 : 0;
    real_bind_pipeline(cmd, point, pipeline);
}
void VKAPI_CALL CountingSetVertexInput(VkCommandBuffer cmd, u32 binding_count,
                                       const VkVertexInputBindingDescription2EXT* bindings,
                                       u32 attribute_count,
                                       const VkVertexInputAttributeDescription2EXT* attributes) {
    ++vertex_inputs_set;
    real_set_vertex_input(cmd, binding_count, bindings, attribute_count, attributes);
}

// Full draws bind their pipeline only when another one is bound and set the vertex input
// only when its descriptions change; in a new command buffer both are recorded again.
TEST_F(RasterizerDrawTest, FullDrawsBindThePipelineAndSetTheVertexInputOnlyWhenTheyChange) {
    const std::array<Vertex, 3> triangle{{{4 * 256, 4 * 256}, {60 * 256, 8 * 256}, {20 * 256, 60 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40141);
    const VAddr ps_a = PlaceProgram(memory, "ps_colour", 0xD2A40142);
    const VAddr ps_b = PlaceProgram(memory, "ps_colour", 0xD2A40143);
    real_bind_pipeline = Dispatch().vkCmdBindPipeline;
    real_set_vertex_input = Dispatch().vkCmdSetVertexInputEXT;
    struct Restore {
        ~Restore() {
            Dispatch().vkCmdBindPipeline = real_bind_pipeline;
            Dispatch().vkCmdSetVertexInputEXT = real_set_vertex_input;
        }
    } restore;
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        g_rasterizer_env = {{"VANTOR_REPEAT_DRAW", "0"}};
        Start(threads);
        PlaceVertices(triangle);
        const bool dynamic_input = rasterizer->Pipelines()->Caps().dynamic_vertex_input;
        Dispatch().vkCmdBindPipeline = &CountingBindPipeline;
        if (dynamic_input) {
            Dispatch().vkCmdSetVertexInputEXT = &CountingSetVertexInput;
        }
        graphics_binds = 0;
        vertex_inputs_set = 0;
        const auto draws = [&](std::initializer_list<VAddr> pixel_stages) {
            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps_a);
            for (const VAddr ps : pixel_stages) {
                dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                             {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 0});
                dcb.DrawIndexAuto(3);
            }
            Submit(dcb);
            Sync();
        };
        draws({ps_a, ps_a, ps_b, ps_b, ps_a});
        Finish();
        EXPECT_EQ(graphics_binds.load(), 3u) << "a, b, a";
        EXPECT_EQ(vertex_inputs_set.load(), dynamic_input ? 1u : 0u);
        // The submission started a new command buffer, which knows neither.
        draws({ps_a});
        Finish();
        EXPECT_EQ(graphics_binds.load(), 4u);
        EXPECT_EQ(vertex_inputs_set.load(), dynamic_input ? 2u : 0u);
        EXPECT_EQ(rasterizer->DrawsRecorded(), 6u) << rasterizer->LastSkipReason();
        Dispatch().vkCmdBindPipeline = real_bind_pipeline;
        Dispatch().vkCmdSetVertexInputEXT = real_set_vertex_input;
        EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, Magenta)), 0u);
        Destroy();
    }
}

class UpscaledResolveTest : public RasterizerDrawTest {
public:
    static constexpr u32 Out = 2 * Size;
    static constexpr VAddr ColourAddress = Base + 0x300000;
    static constexpr VAddr MotionAddress = Base + 0x400000;
    static constexpr VAddr LayerAddress = TargetAddress;

    void TearDown() override {
        if (gpu) {
            Destroy();
            Finish();
        }
        DlssUpscale::Release();
        SetUpscalerModule(nullptr);
        ResetUpscalerState();
        for (auto& [buffer, memory] : buffers) {
            instance->GetAllocator().DestroyBuffer(buffer, memory);
        }
        RasterizerDrawTest::TearDown();
    }

    /// An upscaler in effect at twice the render size (the presenter's part: the output size).
    DlssUpscale& StartUpscaler() {
        SetUpscalerModule(&blit);
        UpscalerState& state = GetUpscalerState();
        state.running = true;
        state.enabled = true;
        state.dlss_ready = true;
        DlssUpscale* up = DlssUpscale::Get(*instance);
        up->SetOutputSize(Out, Out, Size, Size);
        return *up;
    }

    /// MakeMapped, and the caches take the scene depth's range too.
    void MakeWithSceneDepth(u32 threads) {
        MakeMapped(threads);
        rasterizer->PrepareRange(Rasterizer::SceneDepthAddress, MiB);
        rasterizer->MapMemory(Rasterizer::SceneDepthAddress, MiB);
    }

    void SubmitFrame(VAddr vs, VAddr ps, VAddr resolve, VAddr depth_only) {
        ::Test::Pm4Builder dcb;
        AddUpscaledFrame(dcb, {vs, ps, resolve, depth_only},
                         {VertexAddress, ColourAddress, MotionAddress, LayerAddress, Size});
        Submit(dcb);
        Sync();
    }

    /// The RGBA8 pixels of an image the upscaler owns, read back in its layout.
    std::vector<u32> ReadImage(VkImage image, VkImageLayout layout, u32 width, u32 height) {
        Finish();
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = u64{width} * height * 4;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* memory = nullptr;
        AllocationInfo mapped{};
        Check(instance->GetAllocator().CreateBuffer(info, {MemoryUsage::HostRandom}, &buffer,
                                                    &memory, &mapped),
              "buffer");
        buffers.emplace_back(buffer, memory);
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        const auto barrier = [&](VkImageLayout from, VkImageLayout to) {
            VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
            b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            b.srcAccessMask = b.dstAccessMask =
                VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            b.oldLayout = from;
            b.newLayout = to;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
            dep.imageMemoryBarrierCount = 1;
            dep.pImageMemoryBarriers = &b;
            Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
        };
        barrier(layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        Dispatch().vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer,
                                          1, &region);
        barrier(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout);
        Finish();
        std::vector<u32> pixels(u64{width} * height);
        std::memcpy(pixels.data(), mapped.mapped, pixels.size() * 4);
        return pixels;
    }

    ::Test::BlitUpscaler blit;
    std::vector<std::pair<VkBuffer, MemoryAllocator::Allocation*>> buffers;
};

TEST_F(UpscaledResolveTest, TheUpscalerTakesTheResolveAndTheHudIsDrawnAtOutputSizeForTheComposite) {
    const std::array<Vertex, 3> triangle{{{8 * 256, 2688}, {56 * 256, 2688}, {7744, 58 * 256}}};
    const std::array<Vertex, 3> scaled{{{16 * 256, 2 * 2688}, {112 * 256, 2 * 2688},
                                        {2 * 7744, 116 * 256}}};
    const std::vector<bool> hud_coverage = ReferenceCoverage(scaled, Out);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40041);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40042);
    const VAddr resolve = PlaceProgram(memory, "ps_resolve", Rasterizer::ResolveShaderHash);
    const VAddr depth_only = PlaceProgram(memory, "ps_depth_only", 0xD2A40043);
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        DlssUpscale& up = StartUpscaler();
        MakeWithSceneDepth(threads);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (ColourAddress - Base)),
                    Size * Size, Background);
        PlaceVertices(triangle);
        SubmitFrame(vs, ps, resolve, depth_only);

        const auto& stats = rasterizer->GetResolveStats();
        EXPECT_EQ(stats.frames, 1u);
        EXPECT_EQ(stats.without_inputs, 0u);
        EXPECT_EQ(stats.evaluated, 1u);
        EXPECT_EQ(blit.evaluations.exchange(0), 1u);
        EXPECT_EQ(rasterizer->DrawsRecorded(), 4u)
            << "scene, motion vectors and the two HUD draws; the resolve is the upscaler's";
        EXPECT_TRUE(rasterizer->Hud().Active());
        EXPECT_EQ(rasterizer->Hud().HudDraws(), 2u);
        EXPECT_EQ(GetUpscaleExchange().layer_address.load(), LayerAddress);
        EXPECT_EQ(GetUpscaleExchange().render_width.load(), Size);
        EXPECT_TRUE(GetUpscaleExchange().resolve_ran.load());
        EXPECT_TRUE(log->Contains("DLSS: 1 frames (1 by DLSS, 0 of them before SMAA, 0 without "
                                  "inputs) at 64x64, upscaled"));
        EXPECT_TRUE(log->Contains("full-size HUD ended at a shadow pass 0 / without its marker 0"));

        // What frame preparation takes: the upscaled scene, and the full-size HUD.
        ASSERT_TRUE(up.output_ready.load());
        const DlssUpscale::CompositeInputs in = up.TakeCompositeInputs(VK_NULL_HANDLE, 0.0f);
        ASSERT_EQ(in.hud_color, up.HudColorImage()) << "the HUD drawn this frame";
        ASSERT_EQ(up.HudExtent().width, Out);
        const std::vector<u32> hud =
            ReadImage(up.HudColorImage(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, Out, Out);
        u32 wrong = 0;
        for (u32 i = 0; i < Out * Out; ++i) {
            const u32 want = hud_coverage[i] ? Magenta : 0u;
            if (hud[i] != want && wrong++ < 8) {
                ADD_FAILURE() << "HUD pixel (" << i % Out << ", " << i / Out << ") is " << std::hex
                              << hud[i] << ", not " << want;
            }
        }
        EXPECT_EQ(wrong, 0u);
        // The scene at the output size: inside and outside the triangle, away from its edges.
        const std::vector<u32> scene =
            ReadImage(up.OutputImage(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, Out, Out);
        EXPECT_EQ(scene[60 * Out + 64], Magenta);
        EXPECT_EQ(scene[4 * Out + 4], Background);
        Destroy();
        DlssUpscale::Release();
        ResetUpscalerState();
    }
}

// The upscaler's layer keeps alpha: while the upscaled picture stands in for the game's
// anti-aliased one, a draw into the layer whose pipeline writes only RGB writes alpha too.
TEST_F(UpscaledResolveTest, AnRgbDrawIntoTheUpscaledLayerWritesAlphaToo) {
    constexpr VAddr CornerVertices = Base + 0x20000;
    const std::array<Vertex, 3> triangle{{{8 * 256, 2688}, {56 * 256, 2688}, {7744, 58 * 256}}};
    const std::array<Vertex, 3> corner{{{0, 0}, {6 * 256, 0}, {0, 6 * 256}}};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40121);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40122);
    const VAddr resolve = PlaceProgram(memory, "ps_resolve", Rasterizer::ResolveShaderHash);
    const VAddr depth_only = PlaceProgram(memory, "ps_depth_only", 0xD2A40123);
    DlssUpscale& up = StartUpscaler();
    MakeWithSceneDepth(4);
    PlaceVertices(triangle);
    PlaceShape(CornerVertices, corner);
    ::Test::Pm4Builder dcb;
    AddUpscaledFrame(dcb, {vs, ps, resolve, depth_only},
                     {VertexAddress, ColourAddress, MotionAddress, LayerAddress, Size});
    dcb.SetContextReg(Regs::CB_TARGET_MASK - Regs::ContextBase, {7, 7});
    dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                 {static_cast<u32>(CornerVertices),
                  static_cast<u32>(CornerVertices >> 32) | 16u << 16, 3,
                  4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
    EXPECT_EQ(rasterizer->Hud().HudDraws(), 3u);
    const std::vector<u32> hud =
        ReadImage(up.HudColorImage(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, Out, Out);
    EXPECT_EQ(hud[2 * Out + 2], Magenta) << std::hex << hud[2 * Out + 2];
    EXPECT_EQ(hud[Out * Out - 1], 0u);
}

// Every resolve publishes its target's address, also one that finds no inputs because its
// target has no image; the render size then stays the last target's.
TEST_F(UpscaledResolveTest, EveryResolvePublishesItsTargetsAddressAlsoWithoutInputs) {
    constexpr VAddr OtherLayer = Base + 0x700000;
    const std::array<Vertex, 3> triangle{{{8 * 256, 2688}, {56 * 256, 2688}, {7744, 58 * 256}}};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40151);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40152);
    const VAddr resolve = PlaceProgram(memory, "ps_resolve", Rasterizer::ResolveShaderHash);
    const VAddr depth_only = PlaceProgram(memory, "ps_depth_only", 0xD2A40153);
    StartUpscaler();
    MakeWithSceneDepth(4);
    PlaceVertices(triangle);
    SubmitFrame(vs, ps, resolve, depth_only);
    const UpscaleExchange& exchange = GetUpscaleExchange();
    ASSERT_EQ(exchange.layer_address.load(), LayerAddress);
    // The resolve again, into a target of no colour format.
    ::Test::Pm4Builder dcb;
    dcb.SetContextReg(Regs::CB_COLOR0_BASE - Regs::ContextBase,
                      {static_cast<u32>(OtherLayer >> 8), Size / 8 - 1, Size * Size / 64 - 1, 0,
                       0, 8});
    dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                 {static_cast<u32>(resolve >> 8), static_cast<u32>(resolve >> 40), 3 | 2u << 6,
                  16u << 1});
    dcb.DrawIndexAuto(3);
    Submit(dcb);
    Sync();
    const auto& stats = rasterizer->GetResolveStats();
    EXPECT_EQ(stats.frames, 2u);
    EXPECT_EQ(stats.without_inputs, 1u);
    EXPECT_EQ(exchange.layer_address.load(), OtherLayer);
    EXPECT_EQ(exchange.render_width.load(), Size);
    EXPECT_EQ(exchange.render_height.load(), Size);
}

namespace {
std::atomic<u32> hook_phase_count{~0u};
void RecordPhaseCount(u32 count) {
    hook_phase_count = count;
}
} // namespace

// The game's jitter pass before the resolve: the upscaler gets the frame's sub-pixel offset from
// its constants (the phase alone without the camera hook, the Halton point of the index with
// it), the hook its sequence length, frame generation the evaluated frame's inputs, and the
// dump switch the two inputs as files named by frame, phase and offset.
TEST_F(UpscaledResolveTest, TheJitterPassGivesTheOffsetAndTheFrameIsTaggedAndDumped) {
    const std::array<Vertex, 3> triangle{{{8 * 256, 2688}, {56 * 256, 2688}, {7744, 58 * 256}}};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40061);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40062);
    const VAddr resolve = PlaceProgram(memory, "ps_resolve", Rasterizer::ResolveShaderHash);
    const VAddr depth_only = PlaceProgram(memory, "ps_depth_only", 0xD2A40063);
    const VAddr jitter = PlaceProgram(memory, "ps_jitter_constants", Rasterizer::JitterShaderHash);
    constexpr VAddr ConstantsAddress = Base + 0x500000;
    constexpr VAddr JitterTarget = Base + 0x600000;
    const std::filesystem::path dumps =
        std::filesystem::temp_directory_path() / ("resolve_dumps_" + std::to_string(getpid()));
    std::filesystem::remove_all(dumps);
    std::filesystem::create_directories(dumps);

    struct Case {
        const char* name;
        bool hook;
        float want_x, want_y;
        u32 want_phase_count;
    };
    // Phase 2 (float 12 = 2.0) and index 5.5 / 1024: point 6 of the sequence with the hook.
    for (const Case c : {Case{"no hook", false, 0.25f, 0.25f, ~0u},
                         Case{"hook", true, -0.125f, static_cast<float>(2.0 / 9.0 - 0.5), 32u}}) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_DLSS_DUMP", dumps.string()}};
        GetPresenterRequests().upscaler_dump = c.hook ? 0 : 2;
        hook_phase_count = ~0u;
        DlssUpscale& up = StartUpscaler();
        UpscaleExchange& exchange = GetUpscaleExchange();
        exchange.display_extent = u64{Out} << 32 | Out;
        if (c.hook) {
            exchange.set_jitter_phase_count = &RecordPhaseCount;
            exchange.jitter_hook_installed = [] { return true; };
        }
        MakeWithSceneDepth(16);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (ColourAddress - Base)),
                    Size * Size, Background);
        // The frame's pass (phase 2) after another one of phase 1, which it must not repeat:
        // each draw of the pass is probed.
        std::array<float, 16> constants{};
        constants[12] = 1.0f;
        std::memcpy(guest.bytes.data() + (ConstantsAddress + 0x100 - Base), constants.data(), 64);
        constants[12] = 2.0f;
        constants[15] = 5.5f / 1024.0f;
        std::memcpy(guest.bytes.data() + (ConstantsAddress - Base), constants.data(), 64);
        PlaceVertices(triangle);

        ::Test::Pm4Builder pass;
        SetUpTriangleDraw(pass, vs, jitter, VertexAddress, JitterTarget, Size);
        namespace Regs = AmdGpu::Regs;
        pass.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                      {static_cast<u32>(jitter >> 8), static_cast<u32>(jitter >> 40), 1, 4u << 1});
        for (const VAddr at : {ConstantsAddress + 0x100, ConstantsAddress}) {
            pass.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                          {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16, 4,
                           4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
            pass.DrawIndexAuto(3);
        }
        Submit(pass);
        SubmitFrame(vs, ps, resolve, depth_only);

        const auto& stats = rasterizer->GetResolveStats();
        ASSERT_EQ(stats.evaluated, 1u) << rasterizer->LastSkipReason();
        EXPECT_EQ(stats.phase_frames[2], 1u);
        EXPECT_EQ(stats.halton_frames, c.hook ? 1u : 0u);
        EXPECT_FLOAT_EQ(blit.last_jitter_x, c.want_x);
        EXPECT_NEAR(blit.last_jitter_y, c.want_y, 1e-6);
        EXPECT_EQ(hook_phase_count.load(), c.want_phase_count);
        // Upscaled: the output is the picture without the HUD; FSR 3 is not active.
        EXPECT_EQ(blit.dlss_tags.exchange(0), 1u);
        EXPECT_EQ(blit.fsr3_tags.load(), 0u);
        EXPECT_EQ(blit.tagged_hudless, up.OutputImage());
        EXPECT_NE(blit.tagged_depth, VK_NULL_HANDLE);
        EXPECT_NE(blit.tagged_motion, VK_NULL_HANDLE);
        EXPECT_EQ(GetPresenterRequests().upscaler_dump.load(), c.hook ? 0 : 1);
        Finish();
        scheduler->RunCompletedOperations();
        Destroy();
        DlssUpscale::Release();
        ResetUpscalerState();
    }
    // The first run's frame, the first of two asked for (the hook run asked none): the scene
    // colour (pre-AA input on) and the motion vectors, 64 x 64 x 4 bytes each.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
        names.push_back(entry.path().filename().string());
        EXPECT_EQ(entry.file_size(), u64{Size} * Size * 4) << names.back();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"color_098_p2_0.2500_0.2500.raw",
                                               "motion_098_p2_0.2500_0.2500.raw"}));
    std::ifstream colour{dumps / "color_098_p2_0.2500_0.2500.raw", std::ios::binary};
    u32 corner = 0;
    colour.read(reinterpret_cast<char*>(&corner), 4);
    EXPECT_EQ(corner, Background);
    std::filesystem::remove_all(dumps);
    g_rasterizer_env.clear();
}

TEST_F(UpscaledResolveTest, WithoutAnUpscalerInEffectTheGamesResolveIsDrawn) {
    const std::array<Vertex, 3> triangle{{{8 * 256, 2688}, {56 * 256, 2688}, {7744, 58 * 256}}};
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40051);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD2A40052);
    const VAddr resolve = PlaceProgram(memory, "ps_resolve", Rasterizer::ResolveShaderHash);
    const VAddr depth_only = PlaceProgram(memory, "ps_depth_only", 0xD2A40053);
    MakeWithSceneDepth(16);
    PlaceVertices(triangle);
    SubmitFrame(vs, ps, resolve, depth_only);
    EXPECT_EQ(rasterizer->DrawsRecorded(), 5u) << rasterizer->LastSkipReason();
    EXPECT_EQ(rasterizer->GetResolveStats().frames, 0u);
    EXPECT_FALSE(rasterizer->Hud().Armed());
    EXPECT_EQ(blit.evaluations.load(), 0u);
}

#endif

} // namespace
} // namespace Render::Vk
