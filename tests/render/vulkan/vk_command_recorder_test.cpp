#include <mutex>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/vulkan/vk_command_recorder.h"

namespace Render::Vk {
namespace {

// What the fake replays and the fake driver calls saw, in order (written on the recording
// thread, read after Drain).
std::vector<std::string> calls;

void Mark(const void* payload, VkCommandBuffer*) {
    u64 value;
    std::memcpy(&value, payload, sizeof(value));
    calls.push_back(fmt::format("mark {}", value));
}

struct Big {
    u64 value;
    u8 rest[CommandRecorder::MaxRecordSize - CommandRecorder::HeaderSize - 8];
};

TEST(CommandRecorder, RecordsFillTheRingEndExactlyOrWrapBehindPadding) {
    calls.clear();
    auto big = std::make_unique<Big>();
    {
        CommandRecorder recorder{nullptr};
        for (u64 i = 0; i < 4; ++i) {
            big->value = i;
            recorder.Write(&Mark, *big);
        }
        // Four records of 2 MiB end exactly at the ring's end: no padding.
        EXPECT_EQ(recorder.WritePosition(), CommandRecorder::RingSize);
        const u64 small = 7;
        recorder.Write(&Mark, small);
        EXPECT_EQ(recorder.WritePosition(), CommandRecorder::RingSize + 32);
        // 2 MiB no longer fit before the end: the rest becomes padding, the record goes to 0.
        for (u64 i = 4; i < 7; ++i) {
            big->value = i;
            recorder.Write(&Mark, *big);
        }
        EXPECT_EQ(recorder.WritePosition(), CommandRecorder::RingSize + 32 + 3 * 0x200000);
        big->value = 9;
        recorder.Write(&Mark, *big);
        EXPECT_EQ(recorder.WritePosition(), 2 * CommandRecorder::RingSize + 0x200000);
        recorder.Write(&Mark, small);
        recorder.Drain();
        EXPECT_EQ(recorder.TakeStats().records, 10u);
        recorder.Write(&Mark, u64{8}); // pending when the recorder goes: still replayed
    }
    const std::vector<std::string> expected = {"mark 0", "mark 1", "mark 2", "mark 3",
                                               "mark 7", "mark 4", "mark 5", "mark 6",
                                               "mark 9", "mark 7", "mark 8"};
    EXPECT_EQ(calls, expected);
}

TEST(CommandRecorder, DrainWithNothingWrittenIsNoStall) {
    CommandRecorder recorder{nullptr};
    recorder.Drain();
    EXPECT_EQ(recorder.TakeStats().stalls, 0u);
}

VKAPI_ATTR void VKAPI_CALL FakeBind(VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                    VkIndexType type) {
    calls.push_back(fmt::format("bind {} {} {}", reinterpret_cast<u64>(buffer), offset,
                                type == VK_INDEX_TYPE_UINT32 ? 32 : 16));
}
VKAPI_ATTR void VKAPI_CALL FakeDraw(VkCommandBuffer, u32 count, u32 instances, u32 first,
                                    s32 vertex_offset, u32 first_instance) {
    calls.push_back(
        fmt::format("draw {} {} {} {} {}", count, instances, first, vertex_offset, first_instance));
}
VKAPI_ATTR void VKAPI_CALL FakeMultiDraw(VkCommandBuffer, u32 count,
                                         const VkMultiDrawIndexedInfoEXT* draws, u32 instances,
                                         u32 first_instance, u32 stride, const s32* offset) {
    std::string text = fmt::format("multi x{} i{} f{} s{}{}", count, instances, first_instance,
                                   stride, offset ? " override" : "");
    for (u32 i = 0; i < count; ++i) {
        text += fmt::format(" ({} {} {})", draws[i].firstIndex, draws[i].indexCount,
                            draws[i].vertexOffset);
    }
    calls.push_back(text);
}

class Fusion : public ::testing::Test {
protected:
    void SetUp() override {
        auto& d = Dispatch();
        saved = {d.vkCmdBindIndexBuffer, d.vkCmdDrawIndexed, d.vkCmdDrawMultiIndexedEXT};
        d.vkCmdBindIndexBuffer = &FakeBind;
        d.vkCmdDrawIndexed = &FakeDraw;
        d.vkCmdDrawMultiIndexedEXT = &FakeMultiDraw;
        calls.clear();
    }
    void TearDown() override {
        auto& d = Dispatch();
        d.vkCmdBindIndexBuffer = std::get<0>(saved);
        d.vkCmdDrawIndexed = std::get<1>(saved);
        d.vkCmdDrawMultiIndexedEXT = std::get<2>(saved);
    }
    static void Bind(CommandRecorder& r, u64 buffer, VkDeviceSize offset,
                     VkIndexType type = VK_INDEX_TYPE_UINT32) {
        r.BindIndexBuffer({reinterpret_cast<VkBuffer>(buffer), offset, type});
    }
    static void Draw(CommandRecorder& r, u32 count, s32 vertex_offset = 0, u32 instances = 1) {
        r.DrawIndexed({count, instances, 0, vertex_offset, 0});
    }
    std::tuple<PFN_vkCmdBindIndexBuffer, PFN_vkCmdDrawIndexed, PFN_vkCmdDrawMultiIndexedEXT> saved;
};

TEST_F(Fusion, RunsOfBindsAndDrawsBecomeOneMultiDraw) {
    CommandRecorder recorder{nullptr};
    recorder.SetDrawsPerMultiDraw(256);
    Bind(recorder, 1, 0);
    Draw(recorder, 3);
    Bind(recorder, 1, 256);
    Draw(recorder, 6, 5);
    recorder.Write(&Mark, u64{1}); // ends the run
    Bind(recorder, 1, 0);          // a run of one draw is replayed as written
    Draw(recorder, 3);
    recorder.Write(&Mark, u64{2});
    Bind(recorder, 1, 256); // a bind below the first ends the run
    Draw(recorder, 3);
    Bind(recorder, 1, 0);
    Draw(recorder, 3);
    Draw(recorder, 4, 0, 2); // other instance count ends the run after one draw
    recorder.Drain();
    const std::vector<std::string> expected = {
        "bind 1 0 32", "multi x2 i1 f0 s12 (0 3 0) (64 6 5)", "bind 1 256 32", "mark 1",
        "bind 1 0 32", "draw 3 1 0 0 0",  "mark 2",          "bind 1 256 32",
        "draw 3 1 0 0 0", "bind 1 0 32",  "draw 3 1 0 0 0",  "draw 4 2 0 0 0"};
    EXPECT_EQ(calls, expected);
    const auto stats = recorder.TakeStats();
    EXPECT_EQ(stats.draws_fused, 2u);
    EXPECT_EQ(stats.multi_draw_calls, 1u);
    EXPECT_EQ(stats.run_end[0], 2u); // the two marks
    EXPECT_EQ(stats.run_end[1], 1u);
    EXPECT_EQ(stats.run_end[2], 1u);
    ASSERT_EQ(stats.breakers.size(), 1u);
    EXPECT_EQ(stats.breakers[0].after, 2u);
    EXPECT_EQ(stats.records, 13u);
}

TEST_F(Fusion, OffsetsOffTheIndexSizeAndFusingOffReplayAsWritten) {
    CommandRecorder recorder{nullptr};
    recorder.SetDrawsPerMultiDraw(2);
    Bind(recorder, 1, 0, VK_INDEX_TYPE_UINT16);
    Draw(recorder, 3);
    Bind(recorder, 1, 2, VK_INDEX_TYPE_UINT16); // 16-bit: one index further
    Draw(recorder, 3);
    Draw(recorder, 3); // over the limit of two: a new run (of one) starts with no bind
    recorder.Drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"bind 1 0 16", "multi x2 i1 f0 s12 (0 3 0) (1 3 0)",
                                               "bind 1 2 16", "draw 3 1 0 0 0"}));
    calls.clear();
    Bind(recorder, 1, 0);
    Draw(recorder, 3);
    Bind(recorder, 1, 2); // not a multiple of 4 bytes away
    Draw(recorder, 3);
    recorder.SetDrawsPerMultiDraw(0);
    recorder.Drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"bind 1 0 32", "draw 3 1 0 0 0", "bind 1 2 32",
                                               "draw 3 1 0 0 0"}));
}

} // namespace
} // namespace Render::Vk
