#include <gtest/gtest.h>
#include <array>
#include <chrono>
#include <thread>
#include <vector>
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/video_out.h"
#include "render/amdgpu/liverpool.h"
#include "support/fake_gpu.h"
#include "support/log_capture.h"

using namespace Libraries::GnmDriver;

namespace {

constexpr VAddr Label = 0x12345678'9ABCDEF0;
constexpr VAddr GameLabel = 0x0000'7F01'0000'1000;

/// A buffer of filler NOPs ending in a flip request area with the marker.
std::vector<u32> FlipBuffer(u32 marker, u32 dwords = 80, VAddr game_label = GameLabel) {
    std::vector<u32> words(dwords, 0xC0001000);
    u32* p = words.data() + dwords - FlipRequestDwords;
    std::fill(p, p + FlipRequestDwords, 0);
    p[0] = FlipRequestHeader;
    p[1] = marker;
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
    const std::vector<std::pair<u32, u32>> display{
        {0, 0xC0033700}, {1, 0x500}, {2, 0x9ABCDEF0}, {3, 0x12345678}, {4, 1}};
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
    no_header[no_header.size() - FlipRequestDwords] = 0xC0001000;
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
        EXPECT_EQ(CheckFlipRequest(c.words, c.index), ORBIS_GNM_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.Contains(c.log));
    }
}

class SubmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpu = std::make_unique<AmdGpu::Liverpool>(memory, AmdGpu::LiverpoolConfig{});
        SetGpu(gpu.get(), &memory);
        Libraries::VideoOut::SetDriver(std::make_unique<Libraries::VideoOut::VideoOutDriver>(
            1280, 720, presenter, Libraries::VideoOut::VblankConfig{}, gpu.get(), &memory));
        ASSERT_EQ(Libraries::VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
        const VAddr buffers[1] = {memory.Alloc(4096)};
        const Libraries::VideoOut::BufferAttribute attr{0x80000000, 0, 0, 16, 16, 16, 0, 0, 0};
        ASSERT_EQ(Libraries::VideoOut::sceVideoOutRegisterBuffers(1, 0, buffers, 1, &attr), 0);
    }
    void TearDown() override {
        Libraries::VideoOut::Shutdown();
        SetGpu(nullptr, nullptr);
        gpu.reset();
        Platform::IrqController::Instance().Reset();
    }
    bool WaitIdle() {
        for (int i = 0; i < 5000; i++) {
            if (gpu->NumGraphicsFinished() == gpu->NumGraphicsSubmitted()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return false;
    }

    ::Test::FakeGuestMemory memory;
    Libraries::VideoOut::NullPresenter presenter;
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

TEST_F(SubmitTest, SizeChecksRefuseBeforeAnythingIsQueued) {
    const auto dcb = memory.Place(std::vector<u32>(4, 0xC0001000));
    const VAddr addrs[2] = {reinterpret_cast<VAddr>(dcb.data()),
                            reinterpret_cast<VAddr>(dcb.data())};
    struct Case {
        std::array<u32, 2> sizes;
        s32 expected;
        const char* log;
    };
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
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, nullptr, nullptr, nullptr, nullptr),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 0u);
    const u32 sizes[1] = {16};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_TRUE(WaitIdle());
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 1u);
}

TEST_F(SubmitTest, SubmitAndFlipPatchesAndSetsTheLabel) {
    auto* port = Libraries::VideoOut::GetDriver()->GetPort();
    // Refusals queue nothing and leave the game's buffer alone.
    const u32 count0_sizes[1] = {0};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(0, nullptr, count0_sizes, nullptr, nullptr, 1,
                                                0, 1, 0),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
    const auto bad = memory.Place(FlipBuffer(0x68750778, 80, GameLabel + 1));
    const VAddr bad_addr[1] = {reinterpret_cast<VAddr>(bad.data())};
    const u32 size[1] = {80 * 4};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, bad_addr, size, nullptr, nullptr, 1, 0, 1, 0),
              ORBIS_GNM_ERROR_INVALID_ARGUMENT);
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
        port->flip_status.flip_pending_num = 17;
    }
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addr, size, nullptr, nullptr, 1, 0, 1, 7),
              ORBIS_GNM_ERROR_FLIP_QUEUE_FULL);
    EXPECT_EQ(good[80 - 64], FlipRequestHeader);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 0u);
    {
        std::scoped_lock lock{port->port_mutex};
        port->flip_status.flip_pending_num = 0;
    }
    ASSERT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addr, size, nullptr, nullptr, 1, 0, 1, 7), 0);
    EXPECT_EQ(good[80 - 64], 0xC0033700u);
    ASSERT_TRUE(WaitIdle());
    // The GPU reached the patched WRITE_DATA and marked the display buffer as in flight.
    EXPECT_EQ(std::atomic_ref<u64>{port->buffer_labels[0]}.load(), 1u);
    EXPECT_EQ(gpu->NumGraphicsSubmitted(), 1u);
}

} // namespace
