/*
 * Exercises the path from a game's submission calls to the command processor: flip requests
 * patched into command buffers, draw submissions, compute ring doorbells, debugger dumps and the
 * waits that limit how far the game runs ahead. `SubmitTest` builds a GPU and a video output over
 * fake guest memory, `DoorbellTest` adds a mapped compute ring, and `DebuggerTest` adds a
 * recording debugger on top. The driver keeps its state per process, so a test that needs another
 * configuration must call `Stop` before `Start`. The GPU runs on its own thread, and results are
 * read after waiting for it.
 */
#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "common/env_switch.h"
#include "core/debug_state.h"
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"
#include "render/dlss_marks.h"
#include "support/bad_pages.h"
#include "support/fake_gpu.h"
#include "support/log_capture.h"
#include "support/pm4_builder.h"
#include "support/test_env.h"

using namespace Libraries::GnmDriver;

namespace {

// Both halves differ, so swapped or truncated address words show in the patched packets.
constexpr VAddr Label = 0x12345678'9ABCDEF0;
constexpr VAddr GameLabel = 0x0000'7F01'0000'1000;

/// A buffer of filler NOPs ending in a flip request area with the marker.
std::vector<u32> FlipBuffer(u32 marker, u32 dwords = 80, VAddr game_label = GameLabel) {
    // 0xC0001000 is a NOP header with a body of one dword, so the filler is read in pairs. The
    // part before the request must have an even length (80 - 64 = 16 here) for the command
    // processor to land on the request's header.
    std::vector<u32> words(dwords, 0xC0001000);
    // The request occupies the last `FlipRequestDwords` dwords, and the driver looks for it there.
    u32* p = words.data() + dwords - FlipRequestDwords;
    std::fill(p, p + FlipRequestDwords, 0);
    p[0] = FlipRequestHeader;
    p[1] = marker;
    // 64-bit addresses are stored as two dwords, low half first.
    p[2] = static_cast<u32>(game_label);
    p[3] = static_cast<u32>(game_label >> 32);
    p[4] = 0xCAFE;
    p[5] = 0x05; // end-of-pipe event type
    p[6] = 0x2A; // cache action
    return words;
}

TEST(FlipRequest, PatchesByMarker) {
    struct Case {
        u32 marker;
        std::vector<std::pair<u32, u32>> words; // offset in the area, value
    };
    // Written for every marker, the unknown one included: a five-dword WRITE_DATA that stores 1 at
    // the display buffer's label.
    const std::vector<std::pair<u32, u32>> display{
        {0, 0xC0033700}, {1, 0x500}, {2, 0x9ABCDEF0}, {3, 0x12345678}, {4, 1}};
    // The patched packets must fill the 64 dwords exactly, or the command processor would read on
    // from the middle of a packet. A packet is its count field plus 2 dwords long. First case: 5 +
    // (0x39 + 2) = 64. Second: 5 + (0x34 + 2) = 59, then a second five-dword write. Third and
    // fourth: 5 + (0x33 + 2) = 58, then six dwords built from the event type and cache action.
    const Case cases[] = {
        {0x68750777, {{5, 0xC0391000}, {6, 0x68750776}}},
        {0x68750778,
         {{5, 0xC0341000}, {6, 0x68750776}, {59, 0xC0033700}, {60, 0x500}, {61, 0x00001000},
          {62, 0x7F01}, {63, 0xCAFE}}},
        {0x68750780,
         {{5, 0xC0331000}, {6, 0x68750776}, {58, 0xC0044700}, {59, (0x2Au << 12) | 0x505},
          {60, 0}, {61, 0x01000000}, {62, 0}, {63, 0}}},
        {0x68750781,
         {{5, 0xC0331000}, {6, 0x68750776}, {58, 0xC0044700}, {59, (0x2Au << 12) | 0x505},
          {60, 0x00001000}, {61, 0x22007F01}, {62, 0xCAFE}, {63, 0}}},
        {0x11111111, {{5, 0x05}, {6, 0x2A}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        auto words = FlipBuffer(c.marker);
        // The check comes before the patch, as the patch overwrites the header and label words
        // that the check reads.
        ASSERT_EQ(CheckFlipRequest(words, 0), 0);
        PatchFlipRequest(words, Label);
        const u32* p = words.data() + words.size() - FlipRequestDwords;
        for (const auto& [offset, value] : display) {
            EXPECT_EQ(p[offset], value) << offset;
        }
        for (const auto& [offset, value] : c.words) {
            EXPECT_EQ(p[offset], value) << offset;
        }
        // Words before the area are the game's.
        EXPECT_EQ(words[0], 0xC0001000u);
    }
}

TEST(FlipRequest, RefusedAreas) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        u32 index;
        const char* log;
    };
    auto no_header = FlipBuffer(0x68750777);
    // Replaces the request's header with an ordinary NOP, leaving the marker and the rest intact.
    no_header[no_header.size() - FlipRequestDwords] = 0xC0001000;
    // 63 dwords is one short of a request. The misaligned case uses a marker that writes to the
    // game's label, so that address matters. Index 0xFFFFFFFF is -1, which names no display buffer
    // to flip to.
    const Case cases[] = {
        {"too short", std::vector<u32>(63, 0), 0, "cannot hold a flip request"},
        {"no header", no_header, 0, "Can't find `prepareFlip` packet"},
        {"misaligned label", FlipBuffer(0x68750778, 80, GameLabel + 2), 0,
         "Invalid flip packet"},
        {"index -1", FlipBuffer(0x68750777), 0xFFFFFFFF, "Invalid VO buffer index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        // A refusal has to give the error code and also a log line that tells the four causes
        // apart.
        EXPECT_EQ(CheckFlipRequest(c.words, c.index), ORBIS_GNM_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.Contains(c.log));
    }
}

class SubmitTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }
    // Can be called again after `Stop` to run a test under another configuration. The driver gets
    // plain pointers to the GPU and the memory, so the fixture has to keep both alive until `Stop`
    // has cleared them.
    void Start(AmdGpu::LiverpoolConfig config, bool with_rasterizer = false) {
        // Clears what an earlier test left in the driver's process-wide state, so that frame and
        // submission counts start at 0.
        ResetSubmissionState();
        AmdGpu::Liverpool::ResetLetGoCount();
        gpu = std::make_unique<AmdGpu::Liverpool>(memory, config,
                                                  Platform::IrqController::Instance());
        if (with_rasterizer) {
            rasterizer = std::make_unique<::Test::FakeRasterizer>();
            // Bound before the GPU is given to the driver, so no submission can reach it without
            // its rasterizer.
            gpu->BindRasterizer(rasterizer.get());
        }
        SetGpu(gpu.get(), &memory);
        Libraries::VideoOut::SetDriver(std::make_unique<Libraries::VideoOut::VideoOutDriver>(
            1280, 720, presenter, Libraries::VideoOut::VblankConfig{}, gpu.get(), &memory));
        // The first open yields handle 1, which the flip calls in these tests use.
        ASSERT_EQ(Libraries::VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
        const VAddr buffers[1] = {memory.Alloc(4096)};
        const Libraries::VideoOut::BufferAttribute attr{0x80000000, 0, 0, 16, 16, 16, 0, 0, 0};
        ASSERT_EQ(Libraries::VideoOut::sceVideoOutRegisterBuffers(1, 0, buffers, 1, &attr), 0);
    }
    void TearDown() override { Stop(); }
    /// In the product's order: video out stops producing, the GPU thread is joined and its
    /// interrupt handlers go, then video out lets go of the GPU's memory.
    void Stop() {
        Libraries::VideoOut::Stop();
        SetGpu(nullptr, nullptr);
        if (rasterizer) {
            // A test may have left the draw pipe held; it is released before the GPU thread is
            // joined, so that the thread has nothing left to wait for there.
            rasterizer->HoldPipe(false);
        }
        gpu.reset();
        Platform::IrqController::Instance().Reset();
        Libraries::VideoOut::Shutdown();
        // Destroyed after the GPU, which was given a plain pointer to it.
        rasterizer.reset();
        ResetSubmissionState();
    }
    /// Submits one draw buffer of the builder's words.
    s32 Submit(const ::Test::Pm4Builder& b) {
        const auto dcb = memory.Place(b.Words());
        const VAddr addr[1] = {reinterpret_cast<VAddr>(dcb.data())};
        // The driver takes sizes in bytes, while the builder counts dwords.
        const u32 size[1] = {b.Size() * 4};
        return sceGnmSubmitCommandBuffers(1, addr, size, nullptr, nullptr);
    }
    /// A frame: one buffer, then the end of frame.
    void Frame(const ::Test::Pm4Builder& b) {
        // A failed assertion in a helper leaves only the helper, so the calling test carries on
        // with the failure recorded.
        ASSERT_EQ(Submit(b), 0);
        ASSERT_EQ(sceGnmSubmitDone(), 0);
    }
    bool WaitIdle() {
        for (int i = 0; i < 5000; i++) {
            // Idle means that as many submissions have finished as were made. A GPU that waits on
            // a label never gets there, and the call gives up after 5000 polls, at least 5
            // seconds.
            if (gpu->NumGraphicsFinished() == gpu->NumGraphicsSubmitted()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return false;
    }

    ::Test::FakeGuestMemory memory;
    // Members are destroyed in reverse order, so the memory and the presenter outlive the
    // rasterizer and the GPU that use them.
    Libraries::VideoOut::NullPresenter presenter;
    std::unique_ptr<::Test::FakeRasterizer> rasterizer;
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

TEST_F(SubmitTest, WorkAfterTheGpuStoppedIsDroppedWithOneLine) {
    // The process is ending: the GPU went, the game's threads still submit.
    ::Test::Pm4Builder b;
    b.Nop(4);
    // Leaves the fixture's guest memory in place, so the submissions below still pass readable
    // buffers.
    Stop();
    {
        ::Test::LogCapture log;
        // The dropped work is answered with success, so a game that is shutting down sees no error
        // to react to.
        EXPECT_EQ(Submit(b), 0);
        EXPECT_EQ(Submit(b), 0);
        sceGnmDingDong(1, 16);
        // Three calls give one line: the two submissions and the doorbell share a single notice,
        // whose count comes from the first call.
        EXPECT_EQ(log.Count("The GPU has stopped: the game's work is dropped from here on (1 "
                            "buffers first)"),
                  1u);
        for (const auto& line : log.Lines()) {
            EXPECT_LT(line.level, Common::Log::Level::Warning) << line.text;
        }
    }
    // Gives `TearDown` a running setup to stop again.
    Start({});
}

TEST_F(SubmitTest, SizeChecksRefuseBeforeAnythingIsQueued) {
    const auto dcb = memory.Place(std::vector<u32>(4, 0xC0001000));
    const VAddr addrs[2] = {reinterpret_cast<VAddr>(dcb.data()),
                            reinterpret_cast<VAddr>(dcb.data())};
    struct Case {
        std::array<u32, 2> sizes;
        s32 expected;
        const char* log;
    };
    // 0x3FFFFD is 4194301 bytes, one above the limit. In the first case both entries are wrong and
    // entry 0 is the one reported, so the entries are checked in order. In the second, entry 0 is
    // fine and must still not be queued.
    const Case cases[] = {
        {{0, 0x3FFFFD}, ORBIS_GNM_ERROR_INVALID_ARGUMENT, "Submitting a null DCB 0"},
        {{16, 0x3FFFFD}, ORBIS_GNM_ERROR_INVALID_ARGUMENT, "dcbSizesInBytes[1] (4194301)"},
    };
    for (const Case& c : cases) {
        ::Test::LogCapture log;
        EXPECT_EQ(sceGnmSubmitCommandBuffers(2, addrs, c.sizes.data(), nullptr, nullptr),
                  c.expected);
        EXPECT_TRUE(log.Contains(c.log));
    }
    // A missing list is refused even though the count asks for one buffer.
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, nullptr, nullptr, nullptr, nullptr),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 0u);
    const u32 sizes[1] = {16};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_TRUE(WaitIdle());
    // The initial-state buffer, then the game's.
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 2u);
}

// The buffer lists are the driver call's records: each of the four (two entries long) at an
// unmapped address or cut short by the end of a mapping is refused with its line, for a
// submission and a submission with a flip; nothing is queued, and the next submission works.
TEST_F(SubmitTest, BufferListsThatCannotBeReadAreRefused) {
    const auto dcb = memory.Place(std::vector<u32>(4, 0xC0001000));
    const VAddr addrs[2] = {reinterpret_cast<VAddr>(dcb.data()),
                            reinterpret_cast<VAddr>(dcb.data())};
    const u32 sizes[2] = {16, 16};
    ::Test::BadPages pages;
    for (const bool flip : {false, true}) {
        for (int list = 0; list < 4; ++list) {
            for (const auto kind : {::Test::BadPointer::Unmapped, ::Test::BadPointer::CutShort}) {
                SCOPED_TRACE(::testing::Message() << (flip ? "flip, " : "") << "list " << list
                                                  << ", " << ::Test::BadPointerName(kind));
                // Lists 0 and 2 hold 8-byte addresses, 1 and 3 hold 4-byte sizes. Two entries
                // therefore need 16 or 8 readable bytes, and the bad pointer is made for exactly
                // that length.
                const u64 entry = list % 2 == 0 ? sizeof(VAddr) : sizeof(u32);
                const void* bad = pages.Get(kind, 2 * entry);
                // One list at a time is replaced by the bad pointer; the other three stay valid,
                // so the refusal can come from that list alone.
                const auto* dcb_addrs = list == 0 ? static_cast<const VAddr*>(bad) : addrs;
                const auto* dcb_sizes = list == 1 ? static_cast<const u32*>(bad) : sizes;
                const auto* ccb_addrs = list == 2 ? static_cast<const VAddr*>(bad) : addrs;
                const auto* ccb_sizes = list == 3 ? static_cast<const u32*>(bad) : sizes;
                ::Test::LogCapture log;
                const s32 result =
                    flip ? sceGnmSubmitAndFlipCommandBuffers(2, dcb_addrs, dcb_sizes, ccb_addrs,
                                                             ccb_sizes, 1, 0, 1, 0)
                         : sceGnmSubmitCommandBuffers(2, dcb_addrs, dcb_sizes, ccb_addrs,
                                                      ccb_sizes);
                EXPECT_EQ(result, ORBIS_GNM_ERROR_INVALID_ARGUMENT);
                EXPECT_TRUE(log.Contains("The submission's buffer lists cannot be read"));
            }
        }
    }
    // Too large a count is refused too, although the lists passed here are readable for their two
    // entries.
    EXPECT_EQ(sceGnmSubmitCommandBuffers(4097, addrs, sizes, nullptr, nullptr),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 0u);
    // The same lists serve as draw and constant buffers. A draw buffer and its constant buffer
    // count as one submission.
    EXPECT_EQ(sceGnmSubmitCommandBuffers(2, addrs, sizes, addrs, sizes), 0);
    EXPECT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_TRUE(WaitIdle());
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 3u); // the initial state, then both buffers
}

// Workload results written where the game cannot take them: the null pointer's answer.
TEST(Workloads, ResultWordsThatCannotBeWrittenAreRefused) {
    ::Test::BadPages pages;
    // The third kind can be read but not written, which matters here because the driver stores its
    // result through the pointer.
    for (const auto kind : {::Test::BadPointer::Unmapped, ::Test::BadPointer::CutShort,
                            ::Test::BadPointer::ReadOnly}) {
        SCOPED_TRACE(::Test::BadPointerName(kind));
        EXPECT_EQ(sceGnmBeginWorkload(0, static_cast<u64*>(pages.Get(kind, sizeof(u64)))), 3);
        EXPECT_EQ(sceGnmCreateWorkloadStream("s", static_cast<u32*>(pages.Get(kind, 4))), 3);
    }
    u64 workload = 0;
    // With a writable word the call answers 0 and stores 1.
    EXPECT_EQ(sceGnmBeginWorkload(0, &workload), 0);
    EXPECT_EQ(workload, 1u);
}

TEST_F(SubmitTest, SubmitAndFlipPatchesAndSetsTheLabel) {
    auto* port = Libraries::VideoOut::GetDriver()->GetPort();
    // Refusals queue nothing and leave the game's buffer alone.
    const u32 count0_sizes[1] = {0};
    // Unlike a plain submission, for which a count of 0 is accepted, a flip needs a last buffer to
    // carry its request.
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(0, nullptr, count0_sizes, nullptr, nullptr, 1,
                                                0, 1, 0),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    const auto bad = memory.Place(FlipBuffer(0x68750778, 80, GameLabel + 1));
    const VAddr bad_addr[1] = {reinterpret_cast<VAddr>(bad.data())};
    const u32 size[1] = {80 * 4};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, bad_addr, size, nullptr, nullptr, 1, 0, 1, 0),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    // Dword 80 - 64 = 16 is where the request begins. Finding the header still there shows that
    // the refusal came before the patch.
    EXPECT_EQ(bad[80 - 64], FlipRequestHeader);
    EXPECT_EQ(Libraries::VideoOut::sceVideoOutSubmitEopFlip(2, 0, 1, 0, nullptr),
              Libraries::VideoOut::ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, bad_addr, size, nullptr, nullptr, 2, 0, 1, 0),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 0u);

    const auto good = memory.Place(FlipBuffer(0x68750777));
    const VAddr addr[1] = {reinterpret_cast<VAddr>(good.data())};
    // A full flip queue refuses the flip and the submission.
    {
        std::scoped_lock lock{port->port_mutex};
        // Sets the pending count directly to imitate a full queue, under the port's lock because
        // the video output's threads use it too.
        port->flip_status.flip_pending_num = 17;
    }
    // The full queue has an error code of its own, so a game can tell it from a bad argument and
    // try again. The buffer must stay unpatched for that second try to pass the check.
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addr, size, nullptr, nullptr, 1, 0, 1, 7),
              ORBIS_GNM_ERROR_FLIP_QUEUE_FULL);
    EXPECT_EQ(good[80 - 64], FlipRequestHeader);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 0u);
    {
        std::scoped_lock lock{port->port_mutex};
        // Empties the imitated queue, so that the same buffer can be submitted for real.
        port->flip_status.flip_pending_num = 0;
    }
    ASSERT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addr, size, nullptr, nullptr, 1, 0, 1, 7), 0);
    // The patch goes into the game's own memory: the NOP header has become a WRITE_DATA header.
    EXPECT_EQ(good[80 - 64], 0xC0033700u);
    ASSERT_TRUE(WaitIdle());
    // The GPU reached the patched WRITE_DATA and marked the display buffer as in flight.
    EXPECT_EQ(std::atomic_ref<u64>{port->buffer_labels[0]}.load(), 1u);
    // The initial state and the game's buffer; the refused attempts added nothing.
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 2u);
}

// With the port open and buffers registered the wait goes in: the label call's success is
// the number of display buffers, not 0, and was taken for a failure.
TEST_F(SubmitTest, WaitFlipDoneWritesItsPacketOnAnOpenPort) {
    u64 labels = 0;
    // The result is a count of buffers, so success is tested as greater than 0.
    ASSERT_GT(Libraries::VideoOut::sceVideoOutGetBufferLabelAddress(1, &labels), 0);
    std::vector<u32> words(7, 0xDEADBEEF);
    ASSERT_EQ(sceGnmInsertWaitFlipDone(words.data(), 7, 1, 3), 0);
    // Labels are 8 bytes each, so buffer 3's label lies 24 bytes after the first.
    const u64 label = labels + 3 * 8;
    // A WAIT_REG_MEM of seven dwords: the label's address low half first, then the reference value
    // 0, a full mask and the poll interval 10.
    EXPECT_EQ(words, (std::vector<u32>{0xC0053C00, 0x13, static_cast<u32>(label),
                                       static_cast<u32>(label >> 32), 0, 0xFFFFFFFF, 10}));
    // The command processor takes the packet: buffer 3 is not on screen, so it passes.
    ::Test::LogCapture log;
    ::Test::Pm4Builder wait;
    // Copies the words unchanged, so what the GPU runs is exactly what the driver wrote.
    for (const u32 word : words) {
        wait.Raw(word);
    }
    ASSERT_EQ(Submit(wait), 0);
    EXPECT_TRUE(WaitIdle());
    EXPECT_FALSE(log.Contains("Unimplemented"));
}

TEST_F(SubmitTest, EveryFrameStartsWithTheInitialState) {
    // A count of 0 queues the initial state alone, once per frame.
    const VAddr addrs[1] = {0};
    const u32 sizes[1] = {4};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(0, addrs, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 1u);
    // Adds one submission, not two: the initial state was already queued for this frame.
    EXPECT_EQ(Submit(::Test::Pm4Builder{}.SetContextReg(0x2F9, {0x77})), 0);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 2u);
    ASSERT_TRUE(WaitIdle());
    // The game's write came after the initial state's.
    EXPECT_EQ(gpu->regs[0xA2F9], 0x77u);
    // This register was not touched by the game, so it shows that the initial state did run.
    EXPECT_EQ(gpu->regs[0xA206], 0x43Fu);
    // Ends the frame, after which the next submission queues the initial state again.
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(FramesSubmitted(), 1u);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(0, addrs, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 3u);
    ASSERT_TRUE(WaitIdle());
    // The new frame's initial state has replaced the game's 0x77, so register values do not carry
    // over between frames.
    EXPECT_EQ(gpu->regs[0xA2F9], 0x2Du);
}

TEST_F(SubmitTest, SizeLimitIsInclusive) {
    const VAddr big = memory.Alloc(0x3FFFFC);
    const VAddr addrs[1] = {big};
    // 0x3FFFFC is the largest size accepted; the next byte up is refused below.
    const u32 ok[1] = {0x3FFFFC};
    ::Test::LogCapture log;
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, ok, nullptr, nullptr), 0);
    const u32 bad[1] = {0x3FFFFD};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, bad, nullptr, nullptr),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("dcbSizesInBytes[0] (4194301)"));
    // Spans outside mapped memory are logged by the command processor, not queued, and the
    // submission answers the refusal.
    const VAddr unmapped[1] = {0x1000};
    // The size is within the limit here, so the refusal comes from the address alone.
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, unmapped, ok, nullptr, nullptr),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    // The initial state and the one large buffer; neither refused call is counted.
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 2u);
}

/// A compute ring of 8 slots of 8 dwords; slot i writes i + 1 to label i.
class DoorbellTest : public SubmitTest {
protected:
    // Eight slots of eight dwords make a ring of 64 dwords. `Written` names a slot with one digit,
    // so there can be at most ten.
    static constexpr u32 Slots = 8;
    static constexpr u32 SlotDwords = 8;
    void SetUp() override {
        SubmitTest::SetUp();
        labels = memory.Alloc(Slots * 4);
        ring = memory.Alloc(Slots * SlotDwords * 4);
        read_ptr = memory.Alloc(4);
        // A value other than 0, so that the check after mapping can show that mapping resets the
        // read pointer.
        memory.Write32(read_ptr, 0xFFFF);
        for (u32 i = 0; i < Slots; i++) {
            ::Test::Pm4Builder slot;
            // Five dwords of WRITE_DATA and three of NOP fill a slot exactly, so a doorbell at a
            // multiple of 8 ends on a packet boundary.
            slot.WriteData(labels + i * 4, {i + 1}).Nop(2);
            ASSERT_EQ(slot.Size(), SlotDwords);
            for (u32 k = 0; k < SlotDwords; k++) {
                memory.Write32(ring + (i * SlotDwords + k) * 4, slot.Words()[k]);
            }
        }
        vqid = sceGnmMapComputeQueue(0, 0, ring, Slots * SlotDwords, read_ptr);
        ASSERT_GE(vqid, 1);
        EXPECT_EQ(memory.Read32(read_ptr), 0u);
    }
    /// The slots whose labels were written since the last call, in slot order.
    std::string Written() {
        // Waits until the queued work is done; otherwise a label still to be written would be
        // missing here and turn up in the next call.
        for (int i = 0; i < 5000 && gpu->NumPendingSubmissions() != 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        std::string out;
        for (u32 i = 0; i < Slots; i++) {
            if (memory.Read32(labels + i * 4) == i + 1) {
                out += static_cast<char>('0' + i);
                // Clears the label so that the next call reports new writes alone. The values
                // start at 1, so 0 always means "not written".
                memory.Write32(labels + i * 4, 0);
            }
        }
        return out;
    }
    VAddr labels = 0, ring = 0, read_ptr = 0;
    s32 vqid = 0;
};

/// The debugger's side: what it asks, and what the driver hands it.
struct RecordingDebugState : Core::DebugState {
    struct Dump {
        Core::QueueDumpKind kind;
        u32 number;
        u32 position;
        std::vector<u32> dwords;
        VAddr address;
    };
    bool pause_requested = false;
    s32 frames_left = 0;
    int pauses = 0;
    std::vector<Dump> dumps;

    bool PauseAtSubmitRequested() const override { return pause_requested; }
    void PauseGuestThreads() override {
        ++pauses;
        // The request is used up by one pause; left set, it would pause the next submission again.
        pause_requested = false;
    }
    s32 FramesLeftToDump() const override { return frames_left; }
    void PushQueueDump(Core::QueueDumpKind kind, u32 number, u32 position,
                       std::vector<u32> dwords, VAddr address) override {
        dumps.push_back({kind, number, position, std::move(dwords), address});
    }
    // Called at the end of a frame, so the number of frames to dump falls per frame and not per
    // submission.
    void OnFrameSubmitted() override { --frames_left; }

    /// "kind:number:position" of each dump since the last call.
    std::string Taken() {
        std::string out;
        for (const auto& d : dumps) {
            out += fmt::format("{}{}:{}:{}", out.empty() ? "" : " ", static_cast<int>(d.kind),
                               d.number, d.position);
        }
        // Emptied at each call, so a check sees only what has arrived since the one before.
        dumps.clear();
        return out;
    }
};

class DebuggerTest : public DoorbellTest {
protected:
    void SetUp() override {
        DoorbellTest::SetUp();
        // Set after the base fixture has mapped its ring, so setup does not reach the debugger.
        Core::SetDebugState(&debug);
    }
    void TearDown() override {
        // Detached first, because the driver holds a plain pointer to a member of this fixture.
        Core::SetDebugState(nullptr);
        DoorbellTest::TearDown();
    }
    /// One submission of count draw buffers (each with its constant buffer).
    void SubmitPairs(u32 count) {
        std::vector<VAddr> dcbs, ccbs;
        std::vector<u32> sizes;
        for (u32 i = 0; i < count; i++) {
            dcbs.push_back(reinterpret_cast<VAddr>(dcb.data()));
            ccbs.push_back(reinterpret_cast<VAddr>(ccb.data()));
            // One size list serves both buffer lists, since the two buffers have the same length.
            sizes.push_back(static_cast<u32>(dcb.size_bytes()));
        }
        ASSERT_EQ(sceGnmSubmitCommandBuffers(count, dcbs.data(), sizes.data(), ccbs.data(),
                                             sizes.data()),
                  0);
    }
    RecordingDebugState debug;
    // Can be initialised in place: the base class, and with it the guest memory, is constructed
    // before these members.
    std::span<const u32> dcb = memory.Place(::Test::Pm4Builder{}.Nop(3).Words());
    std::span<const u32> ccb = memory.Place(::Test::Pm4Builder{}.Nop(3).Words());
};

TEST_F(DebuggerTest, PausesAtASubmissionAndDumpsTheFramesItAsksFor) {
    debug.pause_requested = true;
    SubmitPairs(1);
    EXPECT_EQ(debug.pauses, 1);
    EXPECT_EQ(debug.Taken(), "") << "no dump asked for";

    // While dumping, a pause waits; each buffer's pair is dumped, numbered within the frame.
    debug.pause_requested = true;
    // With frames left to dump the pause request must wait, so the count of pauses stays at 1
    // below.
    debug.frames_left = 2;
    SubmitPairs(2);
    EXPECT_EQ(debug.pauses, 1);
    ASSERT_EQ(debug.dumps.size(), 4u);
    EXPECT_EQ(debug.dumps[0].dwords, std::vector<u32>(dcb.begin(), dcb.end()));
    EXPECT_EQ(debug.dumps[0].address, reinterpret_cast<VAddr>(dcb.data()));
    EXPECT_EQ(debug.dumps[1].address, reinterpret_cast<VAddr>(ccb.data()));
    // Kind 0 is the draw buffer and 1 its constant buffer. The middle number counts submissions
    // within the frame, the last is the buffer's place in its submission.
    EXPECT_EQ(debug.Taken(), "0:0:0 1:0:0 0:0:1 1:0:1");
    SubmitPairs(1);
    SubmitPairs(1);
    // Two further submissions in the same frame are numbered 1 and 2, each with a single pair at
    // position 0.
    EXPECT_EQ(debug.Taken(), "0:1:0 1:1:0 0:2:0 1:2:0");
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(debug.frames_left, 1);
    SubmitPairs(1); // a new frame numbers from 0
    EXPECT_EQ(debug.Taken(), "0:0:0 1:0:0");

    // A doorbell's words, or the indirect buffer they start with, under the queue's id.
    sceGnmDingDong(static_cast<u32>(vqid), 16);
    // The doorbell at 16 covers the first two slots, which are dumped as one block of 16 dwords
    // from the ring's start. Kind 2 is a compute queue.
    ASSERT_EQ(debug.dumps.size(), 1u);
    EXPECT_EQ(debug.dumps[0].address, ring);
    EXPECT_EQ(debug.dumps[0].dwords.size(), 16u);
    EXPECT_EQ(debug.Taken(), fmt::format("2:0:{}", vqid));
    ::Test::Pm4Builder slot;
    slot.IndirectBuffer(reinterpret_cast<VAddr>(dcb.data()), static_cast<u32>(dcb.size()));
    // Pads to a full slot: the NOP header takes one dword, hence the extra 1 subtracted from the
    // body.
    slot.Nop(SlotDwords - slot.Size() - 1);
    ASSERT_EQ(slot.Size(), SlotDwords);
    for (u32 k = 0; k < SlotDwords; k++) {
        // Overwrites slot 2, dwords 16 to 23, which the next doorbell at 24 hands over.
        memory.Write32(ring + (2 * SlotDwords + k) * 4, slot.Words()[k]);
    }
    sceGnmDingDong(static_cast<u32>(vqid), 24);
    ASSERT_EQ(debug.dumps.size(), 1u);
    // The slot starts with an indirect buffer packet, so the dump shows the buffer it points to
    // and not the ring's own words.
    EXPECT_EQ(debug.dumps[0].address, reinterpret_cast<VAddr>(dcb.data()));
    EXPECT_EQ(debug.dumps[0].dwords, std::vector<u32>(dcb.begin(), dcb.end()));
    EXPECT_EQ(debug.Taken(), fmt::format("2:1:{}", vqid));

    // The second frame ends and the count reaches 0, so the submission after it is not dumped.
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    SubmitPairs(1);
    EXPECT_EQ(debug.Taken(), "") << "the frames asked for are done";
}

TEST_F(SubmitTest, EachSubmittedFlipMarksAFrameStartForTheUpscaler) {
    struct Markers : Render::Vk::Dlss::LatencyMarkers {
        int frames = 0;
        void MarkFrameStart() override { ++frames; }
    } markers;
    // Process-wide and pointing at a local object, so it has to be cleared before the test
    // returns.
    Render::Vk::Dlss::SetLatencyMarkers(&markers);
    const auto flip = memory.Place(FlipBuffer(0x68750777));
    const VAddr addr[1] = {reinterpret_cast<VAddr>(flip.data())};
    const u32 size[1] = {80 * 4};
    // Index 0xFFFFFFFF makes the flip request invalid, so the submission is refused before a frame
    // is marked.
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addr, size, nullptr, nullptr, 1, 0xFFFFFFFF,
                                                1, 0),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Submit(::Test::Pm4Builder{}.Nop()), 0);
    EXPECT_EQ(markers.frames, 0) << "a refused flip or a plain submission starts no frame";
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addr, size, nullptr, nullptr, 1, 0, 1, 0), 0);
    EXPECT_EQ(markers.frames, 1);
    Render::Vk::Dlss::SetLatencyMarkers(nullptr);
}

TEST(SubmitSpin, WaitsTheAskedMicrosecondsOnTheClockItIsGiven) {
    // Unset and non-numeric text fall back to 3. Leading spaces, a sign and trailing text after
    // the number are accepted, so "12us" reads as 12.
    const struct {
        std::optional<std::string> text;
        s64 us;
    } settings[] = {{std::nullopt, 3}, {"5", 5}, {" -2", -2}, {"12us", 12}, {"none", 3}};
    for (const auto& c : settings) {
        ::Test::ScopedEnv env("VANTOR_SPIN_US", c.text);
        // The value is cached once read, so without this the earlier setting would be returned
        // again.
        Common::ClearEnvSwitchCache();
        EXPECT_EQ(SpinMicroseconds(), c.us) << c.text.value_or("(unset)");
    }
    // Drops the last test value, since the variable itself is restored when its scope ends.
    Common::ClearEnvSwitchCache();
    // A clock that moves 700 ns at every reading.
    static s64 clock_ns;
    static u32 readings;
    // Uses static variables instead of captures, so it stays a plain callable without state of its
    // own.
    const auto clock = [] {
        ++readings;
        return clock_ns += 700;
    };
    // The first reading is the start time. For 3 us the later ones give 700, 1400, 2100, 2800 and
    // 3500 ns; 3500 is the first at or above 3000, so there are six readings. 1 us ends at 1400
    // after three. With 0 or a negative value only the start is read and nothing has elapsed.
    const struct {
        s64 us;
        u64 elapsed;
        u32 readings;
    } spins[] = {{3, 3500, 6}, {1, 1400, 3}, {0, 0, 1}, {-2, 0, 1}};
    for (const auto& c : spins) {
        SCOPED_TRACE(c.us);
        clock_ns = 0;
        readings = 0;
        EXPECT_EQ(SpinFor(c.us, clock), c.elapsed);
        EXPECT_EQ(readings, c.readings);
    }
}

TEST(Registration, SdkVersionIsZeroWhenTheKernelCannotTell) {
    // Stores a plausible version and still reports an error, so the test shows that the status
    // decides and the stored value is ignored.
    const auto fails = [](s32* version) {
        *version = 0x4508101;
        return static_cast<s32>(0x80020016);
    };
    const auto answers = [](s32* version) {
        *version = 0x4508101;
        return 0;
    };
    EXPECT_EQ(ReadCompiledSdkVersion(fails), 0u);
    EXPECT_EQ(ReadCompiledSdkVersion(answers), 0x4508101u);
}

TEST(CopyBuffers, ReservedOnlyWhenTheCommandProcessorCopies) {
    ::Test::FakeGuestMemory memory;
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        AmdGpu::LiverpoolConfig config;
        config.copy_gpu_buffers = copy;
        AmdGpu::Liverpool gpu{memory, config, Platform::IrqController::Instance()};
        ReserveCopyBuffers(gpu, copy);
        const u32 want = copy ? CopyReserveDwords : 0;
        // The two calls ask about the two copy buffers, selected by the flag; both get the same
        // reserve.
        EXPECT_EQ(gpu.CopyCapacity(false), want);
        EXPECT_EQ(gpu.CopyCapacity(true), want);
        if (!copy) {
            continue;
        }
        // Reserving again adds nothing; copies fill the reserved room.
        ReserveCopyBuffers(gpu, copy);
        // Eight dwords, a header and a body of seven, so the fill position after the submission is
        // 8.
        const auto words = memory.Place(::Test::Pm4Builder{}.Nop(7).Words());
        ASSERT_TRUE(gpu.SubmitGraphics(words, {}));
        EXPECT_EQ(gpu.CopyFillOffset(false), words.size());
        // Still the size of one reserve: neither the second call nor the copy made the buffer
        // grow.
        EXPECT_EQ(gpu.CopyCapacity(false), CopyReserveDwords);
    }
}

// Offsets are in dwords and name the end of the newly written words. The driver remembers the last
// offset, so the cases depend on each other and their order must be kept.
TEST_F(DoorbellTest, OffsetsQueueTheWordsSinceTheLastDoorbell) {
    struct Case {
        u32 vqid_offset; // added to the mapped vqid; 100 names vqid 0
        u32 offset;
        const char* written;
        const char* log;
    };
    // The wrap worked through: after 48, a doorbell at 8 is lower than the last, so dwords 48 to
    // 63 (slots 6 and 7) are queued and then 0 to 7 (slot 0). `Written` lists slots by number,
    // hence "067". The next doorbell at 0 means the ring's end, so slots 1 to 7 run.
    const Case cases[] = {
        {0, 0, "", nullptr},             // the first doorbell at 0: nothing
        {0, 16, "01", nullptr},          // slots 0 and 1
        {0, 16, "", nullptr},            // the same offset again
        {0, 48, "2345", nullptr},        //
        {0, 8, "067", nullptr},          // wrapped: the tail, then the head
        {0, 0, "1234567", nullptr},      // 0 after a non-zero offset: to the end
        {0, 72, "", "past the ring"},    // past the ring: refused
        {1, 8, "", "not mapped"},        // an unmapped vqid
        {57, 8, "", "not mapped"},       // above the compute queues
        {100, 8, "", nullptr},           // vqid 0 is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        ::Test::LogCapture log;
        const u32 id = c.vqid_offset == 100 ? 0 : static_cast<u32>(vqid) + c.vqid_offset;
        // 57 is passed as the id itself and not added to the mapped one, as the table holds ids 1
        // to 56.
        sceGnmDingDong(c.vqid_offset == 57 ? 57 : id, c.offset);
        EXPECT_EQ(Written(), c.written);
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log));
        }
    }
}

TEST_F(DoorbellTest, MappingChecksAndSlotReuse) {
    struct Case {
        u32 pipe, queue;
        VAddr base;
        u32 size;
        VAddr read_ptr;
        s32 want;
    };
    const VAddr rp = read_ptr;
    // One argument is wrong per case, each with its own error code. 0x180 is not a multiple of
    // 256, 48 is not a power of two, and `rp + 2` is not aligned to 4 bytes.
    const Case cases[] = {
        {7, 0, ring, 64, rp, ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID},
        {0, 8, ring, 64, rp, ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID},
        {0, 0, 0x180, 64, rp, ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR},
        {0, 0, ring, 0, rp, ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE},
        {0, 0, ring, 48, rp, ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE},
        {0, 0, ring, 64, rp + 2, ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(sceGnmMapComputeQueue(c.pipe, c.queue, c.base, c.size, c.read_ptr), c.want);
    }
    // A ring base of 0x100 is accepted (its doorbells are refused: not mapped memory).
    const s32 low = sceGnmMapComputeQueueWithPriority(0, 0, 0x100, 64, rp, 3);
    // The same pipe and queue numbers are given as for the fixture's ring, yet the mapping gets
    // the next free id.
    ASSERT_EQ(low, vqid + 1);
    {
        ::Test::LogCapture log;
        sceGnmDingDong(static_cast<u32>(low), 8);
        EXPECT_TRUE(log.Contains("is not in mapped memory"));
    }
    // Unmapping frees the slot for the next mapping; bad ids are refused once and for all.
    EXPECT_EQ(sceGnmUnmapComputeQueue(static_cast<u32>(low)), 0);
    // Id 0 and 57 lie outside the table; `low` was valid until the unmapping just above, so a
    // second one is refused.
    for (const u32 bad : {0u, 57u, static_cast<u32>(low)}) {
        EXPECT_EQ(sceGnmUnmapComputeQueue(bad), ORBIS_GNM_ERROR_INVALID_ARGUMENT) << bad;
    }
    // The fixture's ring still works and starts from offset 0: the mappings around it did not
    // disturb it.
    sceGnmDingDong(static_cast<u32>(vqid), 16);
    EXPECT_EQ(Written(), "01");
    // Remapping our ring's slot starts its doorbells at 0 again.
    EXPECT_EQ(sceGnmUnmapComputeQueue(static_cast<u32>(vqid)), 0);
    ASSERT_EQ(sceGnmMapComputeQueue(0, 0, ring, 64, rp), vqid);
    // Had the old offset of 16 been kept, 8 would count as a wrap and run slots 2 to 7 first. Only
    // slot 0 runs, so the position was reset.
    sceGnmDingDong(static_cast<u32>(vqid), 8);
    EXPECT_EQ(Written(), "0");
    // The table holds 56 queues.
    s32 last = 0;
    // The lowest free id is handed out each time, so the ids run on without gaps up to 56.
    for (s32 i = vqid + 1; i <= 56; i++) {
        last = sceGnmMapComputeQueue(0, 0, ring, 64, rp);
        ASSERT_EQ(last, i);
    }
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, ring, 64, rp),
              ORBIS_GNM_ERROR_COMPUTEQUEUE_NO_FREE_QUEUE);
}

// Game threads map and unmap compute rings while the GPU goes away: the entries see the
// command processor or nothing, never one being freed (the driver's lock orders them).
TEST_F(SubmitTest, ComputeQueueMappingRacesTheShutdownSafely) {
    const VAddr ring = memory.Alloc(256 * 4);
    const VAddr read_ptr = memory.Alloc(4);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> gone{false};
        std::atomic<int> mapped{0};
        const auto game = [&] {
            // The counter advances only in passes that see `gone` set, so both threads keep
            // calling for a while after the GPU has been taken away.
            for (int after = 0; after < 8;) {
                const s32 vqid = sceGnmMapComputeQueue(0, 0, ring, 256, read_ptr);
                // Once the GPU is gone the mapping fails with a negative code, which must not be
                // passed on as an id.
                if (vqid > 0) {
                    mapped.fetch_add(1);
                    sceGnmUnmapComputeQueue(static_cast<u32>(vqid));
                }
                if (gone.load()) {
                    ++after;
                }
            }
        };
        ::Test::LogCapture log;
        std::thread first{game};
        std::thread second{game};
        // Makes sure that mappings are under way before the shutdown, so that the two really
        // overlap.
        while (mapped.load() < 4) {
            std::this_thread::yield();
        }
        Stop();
        gone.store(true);
        first.join();
        second.join();
        // Without a GPU, mapping answers as if the table were full and unmapping as if the id were
        // wrong, so a game sees errors it already has to handle.
        EXPECT_EQ(sceGnmMapComputeQueue(0, 0, ring, 256, read_ptr),
                  ORBIS_GNM_ERROR_COMPUTEQUEUE_NO_FREE_QUEUE);
        EXPECT_EQ(sceGnmUnmapComputeQueue(1), ORBIS_GNM_ERROR_INVALID_ARGUMENT);
        // Sets up the next round and, after the last, leaves a running GPU for `TearDown`.
        Start({});
    }
}

TEST_F(SubmitTest, FrameEndWithWorkPendingHoldsSubmissionsUntilIdle) {
    const VAddr label = memory.Alloc(4);
    // The GPU stops at this packet until the label equals 1, so the frame ends with work still
    // pending.
    Frame(::Test::Pm4Builder{}.WaitRegMem(label, 1, 0xFFFFFFFF, 3));
    // Only the idle interrupt lifts the lock, and the GPU waits for the label.
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    // A short wait shows that time alone does not lift the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    memory.Write32(label, 1);
    // The lock is lifted from the GPU's side shortly after the label is written, so the state is
    // polled.
    for (int i = 0; i < 5000 && sceGnmAreSubmitsAllowed() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    EXPECT_EQ(Submit(::Test::Pm4Builder{}.Nop()), 0);
}

TEST_F(SubmitTest, FramesInFlightWaitForTheFramesBeyondTheLimit) {
    // `SetUp` has already started a GPU with the default configuration, and it must go before
    // another is started.
    Stop();
    AmdGpu::LiverpoolConfig config;
    config.frames_in_flight = 2;
    Start(config, true);
    // Frames finish on the GPU thread but retire only once the draw pipe reaches them.
    rasterizer->HoldPipe(true);
    for (int i = 0; i < 5; i++) {
        Frame(::Test::Pm4Builder{}.Nop());
    }
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(gpu->NumFramesRetired(), 0u);
    {
        // The pipe never moves: after 500 ms without progress the game is let go, having
        // waited for the third frame.
        ::Test::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        // Five frames have ended and two may be in flight, so this submission needs frame 5 - 2 =
        // 3 to retire. It returns success after the wait has been given up.
        EXPECT_EQ(Submit(::Test::Pm4Builder{}.Nop()), 0);
        // 450 ms leaves some slack below the 500 ms limit for timer differences.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{450});
        EXPECT_TRUE(log.Contains("(frame 3 wanted, 0 retired), the graphics queue not progressing"));
    }
    // Ends the sixth frame, so the submission on the thread below has to wait for frame 6 - 2 = 4.
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    std::atomic<bool> submitted{false};
    std::thread game{[&] {
        ::Test::LogCapture log;
        EXPECT_EQ(Submit(::Test::Pm4Builder{}.Nop()), 0);
        EXPECT_FALSE(log.Contains("let go"));
        submitted = true;
    }};
    // Long enough to see the thread blocked, yet far below the 500 ms after which it would be let
    // go.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(submitted.load());
    // The held frames now retire, and the waiting submission goes on because of that and not
    // through a timeout.
    rasterizer->HoldPipe(false);
    game.join();
    EXPECT_GE(gpu->NumFramesRetired(), 4u);
}

TEST_F(SubmitTest, AGpuWaitingOnTheGameLetsTheGameGo) {
    Stop();
    AmdGpu::LiverpoolConfig config;
    // Two frames have ended when the third submission comes, so it needs frame 2 - 1 = 1, the very
    // one that waits for the label.
    config.frames_in_flight = 1;
    Start(config);
    const VAddr label = memory.Alloc(4);
    Frame(::Test::Pm4Builder{}.WaitRegMem(label, 1, 0xFFFFFFFF, 3));
    Frame(::Test::Pm4Builder{}.Nop());
    ::Test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Submit(::Test::Pm4Builder{}.Nop()), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The GPU waits for a label that the blocked game would have to write, so the wait is cut
    // short after tens of milliseconds. The upper bound is wide, to allow for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds{45});
    EXPECT_LT(waited, std::chrono::milliseconds{5000});
    EXPECT_TRUE(log.Contains("waiting on a condition"));
    // Releases the GPU, so that the queued work can finish before the fixture is torn down.
    memory.Write32(label, 1);
    EXPECT_TRUE(WaitIdle());
}

TEST_F(SubmitTest, TheIdleLockLetsTheGameGoWhenTheGpuWaitsOnIt) {
    // Limit 0: the frame end locks submissions until idle, but the GPU waits for a label the
    // game would write only after its next submission.
    const VAddr label = memory.Alloc(4);
    Frame(::Test::Pm4Builder{}.WaitRegMem(label, 1, 0xFFFFFFFF, 3));
    ASSERT_EQ(sceGnmAreSubmitsAllowed(), 0);
    ::Test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // Blocks on the idle lock, is let go, and is then queued as usual with a result of 0.
    EXPECT_EQ(Submit(::Test::Pm4Builder{}.Nop()), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds{45});
    EXPECT_LT(waited, std::chrono::milliseconds{5000});
    EXPECT_TRUE(log.Contains("Submission wait: guest let go"));
    EXPECT_TRUE(log.Contains("waiting on a condition"));
    // Plays the game's part after its submission went through: the label is written and the GPU
    // runs to the end.
    memory.Write32(label, 1);
    EXPECT_TRUE(WaitIdle());
}

} // namespace
