// Dispatches recorded from command streams among draws, on the CPU device with synchronisation
// validation: a dispatch never runs inside a draw's rendering, the barriers it needs against
// the draws before it, the shader done on the host instead, and what each dispatch reports.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <filesystem>
#include <atomic>
#include <unistd.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "render/frame_trace/frame_trace.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_hle.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"

namespace Render::Vk {
namespace {

#ifdef PIPELINE_PROGRAMS_DIR

namespace Regs = AmdGpu::Regs;

/// A buffer of `records` elements of `stride` bytes at `address`.
std::array<u32, 4> Sharp(VAddr address, u32 stride, u32 records) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | stride << 16, records,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
}
/// A 32-byte buffer of 4-byte elements at `address`.
std::array<u32, 4> Sharp32(VAddr address) {
    return Sharp(address, 4, 8);
}

/// The pipeline cache's and the host-done shaders' view of guest memory: the command
/// processor's memory (programs, streams) and the test's 16 MiB at Base.
struct CodeAndData final : AmdGpu::GuestMemory {
    CodeAndData(::Test::FakeGuestMemory& code, GuestBytes& data) : code{code}, data{data} {}
    bool InData(VAddr address, u64 size) const {
        return address >= Base && address - Base <= data.bytes.size() &&
               size <= data.bytes.size() - (address - Base);
    }
    bool OnIsMapped(VAddr address, u64 size) override {
        return InData(address, size) || code.IsMapped(address, size);
    }
    bool OnRead(VAddr address, void* dst, u64 size) override {
        if (InData(address, size)) {
            std::memcpy(dst, data.bytes.data() + (address - Base), size);
            return true;
        }
        return code.Read(address, dst, size);
    }
    bool OnWrite(VAddr address, const void* src, u64 size) override {
        if (InData(address, size)) {
            std::memcpy(data.bytes.data() + (address - Base), src, size);
            return true;
        }
        return code.Write(address, src, size);
    }
    ::Test::FakeGuestMemory& code;
    GuestBytes& data;
};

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

    /// The scaling dispatch over Input and Output, a draw of `vs` and `ps`, and the same
    /// dispatch again. The first dispatch brings its buffers to the GPU and the draw's barrier
    /// orders them before the draw, so the second needs no barrier of its own.
    void WriteDrawBetweenDispatches(::Test::Pm4Builder& dcb, VAddr vs, VAddr ps) {
        SetUpScale(dcb, Input, Output);
        dcb.DispatchDirect(1, 1, 1);
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3);
        dcb.DispatchDirect(1, 1, 1);
    }

    void PutWords(VAddr address, std::span<const u32> words) {
        std::memcpy(guest.bytes.data() + (address - Base), words.data(), words.size_bytes());
    }
    /// The eight words at `address` once the GPU is done and guest memory has them back.
    std::array<u32, 8> ReadWords(VAddr address) {
        const std::vector<u8> bytes = ReadBytes(address, 32);
        std::array<u32, 8> words;
        std::memcpy(words.data(), bytes.data(), 32);
        return words;
    }
    /// The eight words at `output` are the scaling program's of `in`.
    void ExpectScaled(VAddr output, const std::array<u32, 8>& in) {
        const std::array<u32, 8> out = ReadWords(output);
        for (u32 n = 0; n < 8; ++n) {
            EXPECT_EQ(out[n], in[n] * 3 + 7) << "lane " << n;
        }
    }
    std::vector<u8> ReadBytes(VAddr address, u32 size) {
        Finish();
        rasterizer->Buffers().ReadMemory(address, size, false);
        const u8* at = guest.bytes.data() + (address - Base);
        return {at, at + size};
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
        WriteDrawBetweenDispatches(dcb, vs, ps);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 2u) << rasterizer->LastSkipReason();
        ExpectScaled(Output, in);
        EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, Magenta)), 0u);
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
        WriteDrawBetweenDispatches(dcb, vs, ps);
        SetUpScale(dcb, Input, VertexAddress);
        dcb.DispatchDirect(1, 1, 1);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 3u) << rasterizer->LastSkipReason();
        const Rasterizer::UnorderedCounts counts = rasterizer->UnorderedDispatchCounts();
        EXPECT_EQ(counts.dispatches, 1u) << "the last one";
        EXPECT_EQ(counts.barriers_left_out, 0u);
        ExpectScaled(VertexAddress, in);
        Destroy();
    }
}

// A draw's pixel stage writes eight words into a buffer; the dispatch after it reads them
// (ordered after the draw's writes), and after the end-of-pipe fence the game finds both the
// words the draw stored and the dispatch's results in its memory.
TEST_F(RasterizerDispatchRecordTest, WordsAPixelStageStoresReachTheDispatchAfterItAndTheGame) {
    constexpr VAddr Stored = Base + 0x40000;
    const std::array<Vertex, 3> triangle{
        {{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD15A0051);
    const VAddr ps = PlaceProgram(memory, "ps_store_user", 0xD15A0052);
    scale = PlaceProgram(memory, "cs_scale", 0xD15A0053);
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Start(threads);
        PlaceVertices(triangle);
        const VAddr label = memory.Alloc(8);
        const std::array<u32, 8> words{11, 22, 33, 44, 55, 66, 77, threads};
        const std::array<u32, 8> stale{0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF,
                                       0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
        PutWords(Stored, stale);
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        const std::array<u32, 4> colour = UserColour(5);
        const std::array<u32, 4> stored = Sharp(Stored, 0, 32);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 3 | 2u << 6, 16u << 1});
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {colour[0], colour[1], colour[2], colour[3], stored[0], stored[1], stored[2],
                      stored[3], words[0], words[1], words[2], words[3], words[4], words[5],
                      words[6], words[7]});
        dcb.DrawIndexAuto(3);
        SetUpScale(dcb, Stored, Output);
        dcb.DispatchDirect(1, 1, 1);
        dcb.EventWriteEop(label, 1, 0, 7);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DrawsRecorded(), 1u) << rasterizer->LastSkipReason();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 1u) << rasterizer->LastSkipReason();
        ASSERT_EQ(memory.Read32(label), 7u);
        EXPECT_EQ(ReadWords(Stored), words) << "the words the draw stored";
        ExpectScaled(Output, words);
        EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, ColourPixel(5))), 0u);
        Destroy();
    }
}

// A compute stage that declares more shared memory than the device has runs with it in a
// buffer, one zeroed copy a group, counted with its bytes; one that fits keeps shared memory
// and counts nothing; a buffer past 32 MiB skips the dispatch. Each group reverses the eight
// input words through its shared memory.
TEST_F(RasterizerDispatchRecordTest, SharedMemoryBeyondTheDevicesRunsFromABufferAndIsCounted) {
    namespace Counter = Common::Perf::Counter;
    const u32 device = instance->GetProperties().limits.maxComputeSharedMemorySize;
    ASSERT_LE(2 * device, 0x1FFu * 512) << "the test's larger case fits the register field";
    struct Case {
        const char* name;
        u32 lds_blocks; ///< COMPUTE_PGM_RSRC2's field, 512 bytes each
        u32 groups;
        bool in_buffer;
        const char* skip;
    };
    const Case cases[] = {
        {"the device's shared memory", device / 512, 3, false, nullptr},
        {"twice the device's", 2 * device / 512, 3, true, nullptr},
        {"a buffer past 32 MiB", 0x1FF, 129, true, "shared memory in a buffer past 32 MiB"},
    };
    scale = PlaceProgram(memory, "cs_shared_reverse", 0xD15A0061);
    const std::array<u32, 8> in{1, 2, 3, 4, 5, 6, 7, 8};
    const std::array<u32, 8> stale{9, 9, 9, 9, 9, 9, 9, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(4);
        PutWords(Input, in);
        PutWords(Output, stale);
        const u64 dispatches = Common::Perf::SumCounter(Counter::SharedMemoryDispatches);
        const u64 cleared = Common::Perf::SumCounter(Counter::SharedMemoryClearedBytes);
        ::Test::Pm4Builder dcb;
        SetUpScale(dcb, Input, Output);
        dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase,
                     {1, 8u << 1 | 1u << 7 | c.lds_blocks << 15});
        dcb.DispatchDirect(c.groups, 1, 1);
        Submit(dcb);
        Sync();
        const bool counted = c.in_buffer && !c.skip;
        EXPECT_EQ(Common::Perf::SumCounter(Counter::SharedMemoryDispatches) - dispatches,
                  counted ? 1u : 0u);
        EXPECT_EQ(Common::Perf::SumCounter(Counter::SharedMemoryClearedBytes) - cleared,
                  counted ? u64{c.groups} * c.lds_blocks * 512 : 0u);
        const std::array<u32, 8> out = ReadWords(Output);
        if (c.skip) {
            EXPECT_EQ(rasterizer->DispatchesRecorded(), 0u);
            EXPECT_EQ(rasterizer->LastSkipReason(), c.skip);
            EXPECT_EQ(out, stale);
        } else {
            ASSERT_EQ(rasterizer->DispatchesRecorded(), 1u) << rasterizer->LastSkipReason();
            for (u32 n = 0; n < 8; ++n) {
                EXPECT_EQ(out[n], in[7 - n]) << "lane " << n;
            }
        }
        Destroy();
    }
}

/// The input word the scaling program turns into `word` (3 x 0xAAAAAAAB is 1 modulo 2^32).
constexpr u32 ScaledFrom(u32 word) {
    return (word - 7) * 0xAAAAAAABu;
}

// A draw recorded right after a dispatch is a switch between the two, and a barrier it needs
// is one right before a switch; a draw after a draw is neither. Each case follows a first
// draw of the triangle, so what it draws reads vertices already on the GPU, and its dispatch
// (the scaling program, itself a switch with the barrier its new buffers need) writes
// elsewhere or the first two vertices of a second triangle, which the draw then reads.
TEST_F(RasterizerDispatchRecordTest, ADrawRightAfterADispatchIsCountedWithTheBarrierItNeeds) {
    namespace Counter = Common::Perf::Counter;
    constexpr VAddr Arguments = Base + 0x30000;
    constexpr VAddr Scratch = Base + 0x50000;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD15A0071);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD15A0072);
    scale = PlaceProgram(memory, "cs_scale", 0xD15A0073);
    const std::array<Vertex, 3> first{
        {{2 * 256, 2 * 256}, {30 * 256, 2 * 256}, {2 * 256, 60 * 256}}};
    const std::array<Vertex, 3> second{
        {{62 * 256, 2 * 256}, {62 * 256, 60 * 256}, {2 * 256, 60 * 256}}};
    const std::vector<bool> first_covered = ReferenceCoverage(first);
    const std::vector<bool> second_covered = ReferenceCoverage(second);
    struct Case {
        const char* name;
        std::optional<VAddr> written; ///< where the dispatch before the draw writes
        bool indirect;
        u64 switches;
        u64 barriers;
        bool skipped_between = false; ///< a draw left out comes between the dispatch and it
    };
    const Case cases[] = {
        {"a draw after a draw", std::nullopt, false, 0, 0},
        {"a draw after a dispatch", Output, false, 2, 1},
        {"a draw after a dispatch and a draw left out", Output, false, 2, 1, true},
        {"a draw reading what the dispatch wrote", VertexAddress, false, 2, 2},
        {"an indirect draw after a dispatch, its arguments new", Output, true, 2, 2},
    };
    for (const Case& c : cases) {
        for (const u32 threads : {16u, 4u}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, threads >= 8 ? "pipe" : "no pipe"));
            Start(threads);
            PlaceVertices(first);
            // The words the dispatch writes: the second triangle's first two vertices.
            PlaceShape(Scratch, second);
            std::array<u32, 8> in;
            std::memcpy(in.data(), guest.bytes.data() + (Scratch - Base), 32);
            for (u32& word : in) {
                word = ScaledFrom(word);
            }
            PutWords(Input, in);
            const std::array<u32, 4> arguments{3, 1, 0, 0};
            PutWords(Arguments, arguments);
            ::Test::Pm4Builder before;
            SetUpDraw(before, vs, ps);
            before.DrawIndexAuto(3);
            Submit(before);
            Sync();
            const u64 switches = Common::Perf::SumCounter(Counter::DrawDispatchSwitches);
            const u64 barriers = Common::Perf::SumCounter(Counter::BarriersBeforeWork);
            ::Test::Pm4Builder dcb;
            if (c.written) {
                SetUpScale(dcb, Input, *c.written);
                dcb.DispatchDirect(1, 1, 1);
            }
            if (c.skipped_between) {
                dcb.SetUconfigReg(Regs::VGT_PRIMITIVE_TYPE - Regs::UconfigBase, {0});
                dcb.DrawIndexAuto(3);
                dcb.SetUconfigReg(Regs::VGT_PRIMITIVE_TYPE - Regs::UconfigBase, {4});
            }
            if (c.indirect) {
                dcb.SetBase(Arguments);
                dcb.DrawIndirect(0);
            } else {
                dcb.DrawIndexAuto(3);
            }
            Submit(dcb);
            Sync();
            ASSERT_EQ(rasterizer->DrawsRecorded(), 2u) << rasterizer->LastSkipReason();
            EXPECT_EQ(Common::Perf::SumCounter(Counter::DrawDispatchSwitches) - switches,
                      c.switches);
            EXPECT_EQ(Common::Perf::SumCounter(Counter::BarriersBeforeWork) - barriers,
                      c.barriers);
            std::vector<u32> want(Size * Size, Background);
            const bool reads_written = c.written == VertexAddress;
            for (u32 p = 0; p < want.size(); ++p) {
                if (first_covered[p] || (reads_written && second_covered[p])) {
                    want[p] = Magenta;
                }
            }
            EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
            Destroy();
        }
    }
}

// With VANTOR_AB=recorder_spin each recorded dispatch busy-waits VANTOR_SPIN_US before it is
// handed on, in the variant's on windows only; draws never do. The variant is asked for once a
// process, so each case runs in a child process of its own.
TEST_F(RasterizerDispatchRecordTest, RecorderSpinWaitsAfterEachDispatchInItsOnWindowsOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr u64 SpinNs = 2'000'000;
    struct Case {
        const char* name;
        const char* variant;
        bool off_window;
        bool spins;
    };
    const Case cases[] = {
        {"no variant", nullptr, false, false},
        {"the variant, on window", "recorder_spin", false, true},
        {"the variant, off window", "recorder_spin", true, false},
        {"another variant", "main_spin", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                Common::SetEnvSwitchForTesting(
                    "VANTOR_AB",
                    c.variant ? std::optional<std::string_view>{c.variant} : std::nullopt);
                Common::SetEnvSwitchForTesting("VANTOR_SPIN_US", "2000");
                Common::Perf::AbOffWindow.store(c.off_window);
                const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD15A0081);
                const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD15A0082);
                scale = PlaceProgram(memory, "cs_scale", 0xD15A0083);
                Start(4);
                PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
                const u64 before = Common::Perf::SpinTime.load();
                ::Test::Pm4Builder dcb;
                WriteDrawBetweenDispatches(dcb, vs, ps);
                dcb.DispatchDirect(1, 1, 1);
                Submit(dcb);
                Sync();
                const u64 spun = Common::Perf::SpinTime.load() - before;
                const u64 dispatches = rasterizer->DispatchesRecorded();
                std::fprintf(stderr, "%llu dispatches, %llu ns spun\n",
                             static_cast<unsigned long long>(dispatches),
                             static_cast<unsigned long long>(spun));
                const bool right = dispatches == 3 && rasterizer->DrawsRecorded() == 1 &&
                                   (c.spins ? spun >= 3 * SpinNs : spun == 0);
                std::_Exit(right ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A dispatch of the range-copy shader is done by the host as buffer copies: nothing is
// dispatched (the shader would write other bytes), the destination holds the copied ranges,
// and the dispatch is noted as replaced with its hash. The same program under another hash
// runs as a shader.
TEST_F(RasterizerDispatchRecordTest, TheRangeCopyShaderIsDoneByTheHostAsCopies) {
    constexpr VAddr Commands = Base + 0x50000;
    constexpr VAddr Source = Base + 0x60000;
    constexpr VAddr Destination = Base + 0x70000;
    constexpr u32 Stride = 16;
    constexpr u32 DestinationBytes = 64 * Stride;
    CodeAndData both{memory, guest};
    code_memory = &both;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("vantor_dispatch_trace_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Render::FrameTrace trace{folder};
    trace.SetClock([] { return s64{1000}; });
    frame_trace = &trace;
    // {destination element, source element, elements - 1}
    const std::array<u32, 6> commands{0, 10, 0, 5, 100, 3};
    for (const u64 hash : {HleCopyShaderHash, u64{0xD15A0021}}) {
        SCOPED_TRACE(hash);
        const bool host = hash == HleCopyShaderHash;
        const VAddr program = PlaceProgram(memory, "cs_range_copy", hash);
        Start(4);
        for (u32 i = 0; i < 0x4000; ++i) {
            const u32 s = i * 2654435761u;
            const u32 d = ~i;
            std::memcpy(guest.bytes.data() + (Source - Base) + 4 * i, &s, 4);
            std::memcpy(guest.bytes.data() + (Destination - Base) + 4 * i, &d, 4);
        }
        PutWords(Commands, commands);
        const std::vector<u8> before(guest.bytes.begin() + (Destination - Base),
                                     guest.bytes.begin() + (Destination - Base) + DestinationBytes);
        trace.Request();
        trace.OnFlip();
        ASSERT_TRUE(trace.IsActive());
        ::Test::Pm4Builder dcb;
        const auto c = Sharp(Commands, 12, 2);
        const auto src = Sharp(Source, Stride, 256);
        const auto dst = Sharp(Destination, Stride, 64);
        dcb.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                     {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
        dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase, {1, 12u << 1 | 1u << 7});
        dcb.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {8, 1, 1});
        dcb.SetShReg(Regs::COMPUTE_USER_DATA_0 - Regs::ShBase,
                     {c[0], c[1], c[2], c[3], src[0], src[1], src[2], src[3], dst[0], dst[1],
                      dst[2], dst[3]});
        dcb.DispatchDirect(2, 1, 1); // one group a command
        Submit(dcb);
        Sync();
        const std::vector<u8> after = ReadBytes(Destination, DestinationBytes);
        if (host) {
            EXPECT_EQ(rasterizer->DispatchesRecorded(), 0u);
            EXPECT_EQ(rasterizer->LastSkipReason(), "replaced by HLE");
            EXPECT_EQ(trace.Text(), "=== frame 0\nC0 skipped: replaced by HLE 0xfefebf9f\n");
            std::vector<u8> want = before;
            for (u32 k = 0; k < commands.size(); k += 3) {
                std::memcpy(want.data() + commands[k] * Stride,
                            guest.bytes.data() + (Source - Base) + commands[k + 1] * Stride,
                            (commands[k + 2] + 1) * Stride);
            }
            EXPECT_EQ(after, want);
        } else {
            EXPECT_EQ(rasterizer->DispatchesRecorded(), 1u) << rasterizer->LastSkipReason();
            EXPECT_THAT(trace.Text(), testing::HasSubstr("C0 cs=0xd15a0021 groups 2x1x1"));
            u32 first;
            std::memcpy(&first, after.data(), 4);
            EXPECT_EQ(first, commands[0] + (0 * 2654435761u)) << "lane 0: commands[0] + source[0]";
        }
        trace.OnFlip();
        trace.OnFlip();
        Destroy();
    }
    std::filesystem::remove_all(folder);
}

// What each dispatch reports: a recorded one is counted (and once more right after a draw),
// timed by the GPU when the scheduler measures GPU time, and traced, an indirect one as such;
// a skipped indirect one is noted under its own tag. With the pipe the indirect ones are
// recorded by the command thread itself, after the records before them.
TEST_F(RasterizerDispatchRecordTest, EachDispatchIsCountedTimedAndTracedByItsKind) {
    namespace Counter = Common::Perf::Counter;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD15A0031);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD15A0032);
    scale = PlaceProgram(memory, "cs_scale", 0xD15A0033);
    // A program the translator refuses: no pipeline.
    const std::array<u32, 2> bad_words{0xFFFFFFFF, 0xBF810000};
    const VAddr bad = reinterpret_cast<VAddr>(memory.Place(bad_words).data());
    scheduler->MeasureGpuTime();
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        const auto folder = std::filesystem::temp_directory_path() /
                            fmt::format("vantor_dispatch_kinds_{}_{}", ::getpid(), threads);
        std::filesystem::create_directories(folder);
        Render::FrameTrace trace{folder};
        trace.SetClock([] { return s64{1000}; });
        frame_trace = &trace;
        Start(threads);
        ASSERT_EQ(rasterizer->HasDrawPipe(), threads >= 8);
        PlaceVertices({{{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}});
        const std::array<u32, 3> counts{1, 1, 1};
        PutWords(Base + 0x30010, counts);
        trace.Request();
        trace.OnFlip();
        ASSERT_TRUE(trace.IsActive());
        const u64 dispatches = Common::Perf::SumCounter(Counter::Dispatches);
        const u64 switches = Common::Perf::SumCounter(Counter::DrawDispatchSwitches);
        const u64 barriers = Common::Perf::SumCounter(Counter::BarriersBeforeWork);
        const u64 untimed = scheduler->UntimedCommands();
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, vs, ps);
        dcb.DrawIndexAuto(3);
        SetUpScale(dcb, Input, Output);
        dcb.DispatchDirect(1, 1, 1);
        dcb.SetBase(Base + 0x30000);
        dcb.DispatchIndirect(0x10);
        dcb.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                     {static_cast<u32>(bad >> 8), static_cast<u32>(bad >> 40)});
        dcb.DispatchIndirect(0x10);
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 2u) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->LastSkipReason(), "no pipeline (shader translating)");
        EXPECT_EQ(Common::Perf::SumCounter(Counter::Dispatches) - dispatches, 2u);
        EXPECT_EQ(Common::Perf::SumCounter(Counter::DrawDispatchSwitches) - switches, 1u)
            << "the first dispatch follows the draw";
        // Its new buffers need a barrier; the indirect one's arguments too, but it follows a
        // dispatch.
        EXPECT_EQ(Common::Perf::SumCounter(Counter::BarriersBeforeWork) - barriers, 1u);
        // Without work profiling every timed span counts as untimed: one a recorded dispatch
        // (and whatever the draw counts).
        EXPECT_GE(scheduler->UntimedCommands() - untimed, 2u);
        const std::string text = trace.Text();
        EXPECT_THAT(text, testing::HasSubstr("\nC1 cs=0xd15a0033 groups 1x1x1 threads 8x1x1\n"));
        EXPECT_THAT(text, testing::HasSubstr("\nCI2 cs=0xd15a0033 indirect\n"));
        EXPECT_THAT(text,
                    testing::HasSubstr("\nCI3 skipped: no pipeline (shader translating) 0x0\n"));
        trace.OnFlip();
        trace.OnFlip();
        Destroy();
        frame_trace = nullptr;
        std::filesystem::remove_all(folder);
    }
}

// Thread groups the device cannot run (and the console neither): none on an axis, more on an
// axis or in all than the device's limits. Each such dispatch is skipped with its reason and
// no pipeline is made for it; the same program with its own group size runs afterwards.
TEST_F(RasterizerDispatchRecordTest, AThreadGroupOverTheDevicesLimitsIsSkippedWithItsReason) {
    scale = PlaceProgram(memory, "cs_scale", 0xD15A0051);
    const std::array<u32, 8> in{1, 2, 3, 4, 5, 6, 7, 8};
    Start(16);
    PutWords(Input, in);
    for (const auto& [x, y, z] : {std::array<u32, 3>{8, 0, 1}, std::array<u32, 3>{8, 257, 1},
                                  std::array<u32, 3>{32, 32, 2}}) {
        SCOPED_TRACE(fmt::format("{}x{}x{}", x, y, z));
        ::Test::Pm4Builder dcb;
        SetUpScale(dcb, Input, Output);
        dcb.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {x, y, z});
        dcb.DispatchDirect(1, 1, 1);
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DispatchesRecorded(), 0u);
        EXPECT_EQ(rasterizer->LastSkipReason(), "no pipeline (shader translating)");
        EXPECT_EQ(rasterizer->Pipelines()->LastSkipReason(),
                  fmt::format("a thread group of {}x{}x{} threads, over the device's limits", x,
                              y, z));
    }
    ::Test::Pm4Builder dcb;
    SetUpScale(dcb, Input, Output);
    dcb.DispatchDirect(1, 1, 1);
    Submit(dcb);
    Sync();
    ASSERT_EQ(rasterizer->DispatchesRecorded(), 1u) << rasterizer->LastSkipReason();
    ExpectScaled(Output, in);
}

// A dispatch binds its pipeline only when the command buffer has another one bound or its
// binding is not known: commands recorded directly since may have bound their own.
TEST_F(RasterizerDispatchRecordTest, ADispatchBindsItsPipelineOnlyWhenAnotherMayBeBound) {
    static std::atomic<u32> compute_binds{0};
    static PFN_vkCmdBindPipeline bind = nullptr;
    bind = Dispatch().vkCmdBindPipeline;
    Dispatch().vkCmdBindPipeline = [](VkCommandBuffer cmd, VkPipelineBindPoint point,
                                      VkPipeline pipeline) {
        compute_binds += point == VK_PIPELINE_BIND_POINT_COMPUTE ? 1 : 0;
        bind(cmd, point, pipeline);
    };
    struct Restore {
        ~Restore() { Dispatch().vkCmdBindPipeline = bind; }
    } restore;
    scale = PlaceProgram(memory, "cs_scale", 0xD15A0041);
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Start(threads);
        ::Test::Pm4Builder dcb;
        SetUpScale(dcb, Input, Output);
        for (u32 i = 0; i < 3; ++i) {
            dcb.DispatchDirect(1, 1, 1);
        }
        Submit(dcb);
        Sync();
        ::Test::Pm4Builder more;
        more.DispatchDirect(1, 1, 1);
        Submit(more);
        Sync();
        // Something records directly, then the same dispatch again.
        (void)scheduler->CommandBuffer();
        Submit(more);
        Sync();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 5u) << rasterizer->LastSkipReason();
        Destroy();
        EXPECT_EQ(compute_binds.exchange(0), 2u) << "once, and again after the direct commands";
    }
}

// Indirect work whose arguments the GPU cannot read as the packet says: arguments past mapped
// memory or past every buffer, or several draws whose records lie at a stride the graphics
// API's indirect draw does not take. Each is skipped with its reason, the draw after it draws.
// One draw at any stride, and several at the draw's own stride, are drawn.
TEST_F(RasterizerDispatchRecordTest, IndirectArgumentsTheGpuCannotReadAreSkippedWithTheirReason) {
    constexpr VAddr Arguments = Base + 0x30000;
    constexpr VAddr Unmapped = Base + 32 * MiB;
    constexpr VAddr GuestSpaceEnd = VAddr{1} << 40;
    constexpr u8 DrawIndirectMulti = 0x2C;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD15A0061);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD15A0062);
    scale = PlaceProgram(memory, "cs_scale", 0xD15A0063);
    const std::array<Vertex, 3> triangle{
        {{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    // Two draws of the triangle 16 bytes apart, then one 24 bytes after the first; group
    // counts of one.
    const std::array<u32, 16> arguments{3, 1, 0, 0, 3, 1, 0, 0, 0, 0, 3, 1, 0, 0, 1, 1};
    struct Case {
        const char* name;
        std::function<void(::Test::Pm4Builder&)> write;
        const char* reason; ///< none: drawn
    };
    const Case cases[] = {
        {"an indirect draw past mapped memory",
         [](::Test::Pm4Builder& dcb) { dcb.SetBase(Unmapped).DrawIndirect(0); },
         "indirect draw arguments outside mapped memory"},
        {"an indirect draw whose arguments end past mapped memory",
         [](::Test::Pm4Builder& dcb) { dcb.SetBase(Base + 16 * MiB - 8).DrawIndirect(0); },
         "indirect draw arguments outside mapped memory"},
        {"an indirect draw whose arguments no buffer holds",
         [this](::Test::Pm4Builder& dcb) {
             // Mapped across the end of the space the buffer cache keeps.
             rasterizer->MapMemory(GuestSpaceEnd - 4096, 8192);
             dcb.SetBase(GuestSpaceEnd - 8).DrawIndirect(0);
         },
         "indirect draw arguments without a buffer"},
        {"two draws 24 bytes apart",
         [](::Test::Pm4Builder& dcb) {
             dcb.SetBase(Arguments).Type3(DrawIndirectMulti, {0, 0, 0, 2, 24});
         },
         "an indirect stride the draw cannot take"},
        {"one draw at a stride of 24",
         [](::Test::Pm4Builder& dcb) {
             dcb.SetBase(Arguments).Type3(DrawIndirectMulti, {0, 0, 0, 1, 24});
         },
         nullptr},
        {"two draws 16 bytes apart",
         [](::Test::Pm4Builder& dcb) {
             dcb.SetBase(Arguments).Type3(DrawIndirectMulti, {0, 0, 0, 2, 16});
         },
         nullptr},
        {"an indirect dispatch past mapped memory",
         [this](::Test::Pm4Builder& dcb) {
             SetUpScale(dcb, Input, Output);
             dcb.SetBase(Unmapped).DispatchIndirect(0);
         },
         "indirect dispatch arguments outside mapped memory"},
        {"an indirect dispatch whose arguments no buffer holds",
         [this](::Test::Pm4Builder& dcb) {
             // Mapped across the end of the space the buffer cache keeps.
             rasterizer->MapMemory(GuestSpaceEnd - 4096, 8192);
             SetUpScale(dcb, Input, Output);
             dcb.SetBase(GuestSpaceEnd - 8).DispatchIndirect(0);
         },
         "indirect dispatch arguments without a buffer"},
    };
    for (const u32 threads : {16u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, threads >= 8 ? "pipe" : "no pipe"));
            Start(threads);
            PlaceVertices(triangle);
            PutWords(Arguments, arguments);
            ::Test::Pm4Builder dcb;
            SetUpDraw(dcb, vs, ps);
            c.write(dcb);
            SetUpDraw(dcb, vs, ps);
            dcb.DrawIndexAuto(3);
            Submit(dcb);
            Sync();
            EXPECT_EQ(rasterizer->SkippedDraws(), c.reason ? 1u : 0u)
                << rasterizer->LastSkipReason();
            if (c.reason) {
                EXPECT_EQ(rasterizer->LastSkipReason(), c.reason);
            }
            EXPECT_EQ(rasterizer->DrawsRecorded(), c.reason ? 1u : 2u);
            EXPECT_EQ(rasterizer->DispatchesRecorded(), 0u);
            const std::vector<bool> covered = ReferenceCoverage(triangle);
            EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, Magenta)), 0u);
            Destroy();
        }
    }
}

// A binding whose bytes the stream buffer has no room for (the user data, the clip planes, a
// dispatch's shared memory) skips its draw or dispatch with its reason: nothing of it is
// drawn or stored, and the draw after it draws alone, with and without the draw pipe.
TEST_F(RasterizerDispatchRecordTest, ABindingTheStreamBufferHasNoRoomForSkipsItsWorkOnly) {
    constexpr VAddr OtherVertices = Base + 0x40000;
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD15A00B1);
    const VAddr ps = PlaceProgram(memory, "ps_colour", 0xD15A00B2);
    const VAddr user_ps = PlaceProgram(memory, "ps_user_colour", 0xD15A00B3);
    scale = PlaceProgram(memory, "cs_shared_reverse", 0xD15A00B4);
    const std::array<Vertex, 3> triangle{
        {{2 * 256, 2 * 256}, {62 * 256, 2 * 256}, {32 * 256, 62 * 256}}};
    // The skipped draws cover the whole target: a pixel of theirs shows outside the triangle.
    const std::array<Vertex, 3> covering{
        {{-64 * 256, -64 * 256}, {192 * 256, -64 * 256}, {-64 * 256, 192 * 256}}};
    const u32 device = instance->GetProperties().limits.maxComputeSharedMemorySize;
    struct Case {
        const char* name;
        Shader::BufferType refused;
        std::function<void(::Test::Pm4Builder&)> write;
        const char* reason;
    };
    const Case cases[] = {
        {"the user data", Shader::BufferType::Flatbuf,
         [&](::Test::Pm4Builder& dcb) {
             SetUpTriangleDraw(dcb, vs, user_ps, OtherVertices, TargetAddress, Size);
             const std::array<u32, 4> user = UserColour(2);
             dcb.SetShReg(
                 Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                 {static_cast<u32>(user_ps >> 8), static_cast<u32>(user_ps >> 40), 1, 4u << 1});
             dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                          {user[0], user[1], user[2], user[3]});
             dcb.DrawIndexAuto(3);
         },
         "no stream space for the user data"},
        {"the clip planes", Shader::BufferType::ClipPlanes,
         [&](::Test::Pm4Builder& dcb) {
             SetUpTriangleDraw(dcb, vs, ps, OtherVertices, TargetAddress, Size);
             // Plane 0 enabled; its zero plane keeps every vertex.
             dcb.SetContextReg(Regs::PA_CL_CLIP_CNTL - Regs::ContextBase, {1u << 19 | 1});
             dcb.DrawIndexAuto(3);
         },
         "no stream space for the clip planes"},
        {"shared memory in a buffer", Shader::BufferType::SharedMemory,
         [&](::Test::Pm4Builder& dcb) {
             SetUpScale(dcb, Input, Output);
             dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase,
                          {1, 8u << 1 | 1u << 7 | (2 * device / 512) << 15});
             dcb.DispatchDirect(3, 1, 1);
         },
         "no stream space for shared memory"},
    };
    const std::array<u32, 8> stale{9, 9, 9, 9, 9, 9, 9, 9};
    for (const u32 threads : {16u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, threads >= 8 ? "pipe" : "no pipe"));
            Start(threads);
            PlaceVertices(triangle);
            PlaceShape(OtherVertices, covering);
            PutWords(Input, std::array<u32, 8>{1, 2, 3, 4, 5, 6, 7, 8});
            PutWords(Output, stale);
            // The first reservation for the case's kind of binding is refused; any later one,
            // the next draw's too, is made.
            std::atomic<u32> refused{0};
            rasterizer->SetStreamReserveFailForTest([&](Shader::BufferType type, u64) {
                return type == c.refused && refused.fetch_add(1) == 0;
            });
            ::Test::Pm4Builder dcb;
            c.write(dcb);
            SetUpDraw(dcb, vs, ps);
            dcb.DrawIndexAuto(3);
            Submit(dcb);
            Sync();
            EXPECT_GE(refused.load(), 1u) << "the binding reserved no stream space";
            EXPECT_EQ(rasterizer->SkippedDraws(), 1u) << rasterizer->LastSkipReason();
            EXPECT_EQ(rasterizer->LastSkipReason(), c.reason);
            EXPECT_EQ(rasterizer->DrawsRecorded(), 1u);
            EXPECT_EQ(rasterizer->DispatchesRecorded(), 0u);
            EXPECT_EQ(ReadWords(Output), stale) << "the skipped dispatch stored nothing";
            const std::vector<bool> covered = ReferenceCoverage(triangle);
            EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, Magenta)), 0u);
            rasterizer->SetStreamReserveFailForTest({});
            Destroy();
        }
    }
}

#endif

} // namespace
} // namespace Render::Vk
