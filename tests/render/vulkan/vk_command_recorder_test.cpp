/*
 * Tests how Vulkan commands are written as records into a ring or a command list and replayed
 * later on a recording thread. Fake functions put into the Dispatch() table, and the Mark record,
 * log what the replay does as text or numbers, which the tests compare with the expected order.
 * The logs are globals without a lock, so a test reads them after Drain or after the recorder is
 * gone. Replaced table entries must stay in place until the last replay and are then put back, as
 * other tests share the table.
 */
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "common/perf.h"
#include "common/throw_scope.h"
#include "render/vulkan/vk_command_recorder.h"
#include "support/test_env.h"

namespace Render::Vk {
namespace {

// What the fake replays and the fake driver calls saw, in order (written on the recording
// thread, read after Drain).
std::vector<std::string> calls;

// Replay function for test records: logs the u64 at the start of the payload and ignores whatever
// follows. This lets it serve payloads of 8 bytes as well as much larger ones.
void Mark(const void* payload, VkCommandBuffer*) {
    u64 value;
    std::memcpy(&value, payload, sizeof(value));
    calls.push_back(fmt::format("mark {}", value));
}

// Payload that brings a record with its header to exactly MaxRecordSize. The value comes first
// because Mark reads it from there.
struct Big {
    u64 value;
    u8 rest[CommandRecorder::MaxRecordSize - CommandRecorder::HeaderSize - 8];
};

TEST(CommandRecorder, RecordsFillTheRingEndExactlyOrWrapBehindPadding) {
    calls.clear();
    // On the heap, as about 2 MiB is too much for a stack frame. The one object is changed and
    // reused between writes, so the expected log also shows that Write copies the payload.
    auto big = std::make_unique<Big>();
    {
        CommandRecorder recorder{nullptr};
        for (u64 i = 0; i < 4; ++i) {
            big->value = i;
            recorder.Write(&Mark, *big);
        }
        // Four records of 2 MiB end exactly at the ring's end: no padding.
        EXPECT_EQ(recorder.WritePosition(), CommandRecorder::RingSize);
        // Positions keep counting up across laps instead of restarting at 0, so this record sits
        // at the ring's start but ends at RingSize + 32.
        const u64 small = 7;
        recorder.Write(&Mark, small);
        EXPECT_EQ(recorder.WritePosition(), CommandRecorder::RingSize + 32);
        // 2 MiB no longer fit before the end: the rest becomes padding, the record goes to 0.
        for (u64 i = 4; i < 7; ++i) {
            big->value = i;
            recorder.Write(&Mark, *big);
        }
        EXPECT_EQ(recorder.WritePosition(), CommandRecorder::RingSize + 32 + 3 * 0x200000);
        // The second lap has used 32 bytes and three times 2 MiB, leaving 2 MiB - 32. This record
        // therefore starts at 2 * RingSize, and the position also grows by the skipped rest.
        big->value = 9;
        recorder.Write(&Mark, *big);
        EXPECT_EQ(recorder.WritePosition(), 2 * CommandRecorder::RingSize + 0x200000);
        recorder.Write(&Mark, small);
        recorder.Drain();
        // Four big, one small, three big, one big and one small record make ten; the padding is
        // not counted.
        EXPECT_EQ(recorder.TakeStats().records, 10u);
        recorder.Write(&Mark, u64{8}); // pending when the recorder goes: still replayed
    }
    // Compared outside the recorder's scope, because the last mark was never drained and is
    // replayed only as the recorder is destroyed.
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

// Written records reach the consumer once 4 KiB are pending; with the A/B variant
// "publish_big", 16 KiB in the windows the variant runs in and 4 KiB in the others.
TEST(CommandRecorder, RecordsArePublishedByTheThresholdOfTheAbHalf) {
    // The flag is process-wide state, so its value is kept and put back after the loop.
    const bool saved_window = Common::Perf::AbOffWindow.load();
    struct Case {
        const char* variant;
        bool off_window;
        u64 threshold;
    };
    for (const Case c : {Case{nullptr, false, 0x1000}, Case{nullptr, true, 0x1000},
                         Case{"publish_big", false, 0x4000}, Case{"publish_big", true, 0x1000},
                         Case{"other", false, 0x1000}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.variant ? c.variant : "no variant",
                                 c.off_window ? "off window" : "on window"));
        ::Test::ScopedEnv ab{"VANTOR_AB", c.variant ? std::optional<std::string>{c.variant}
                                                    : std::nullopt};
        // The environment variable and the flag are both in place before the recorder is built, so
        // the same setting holds for its whole life. A new recorder for each case also starts
        // again at position 0.
        Common::Perf::AbOffWindow.store(c.off_window);
        CommandRecorder recorder{nullptr};
        calls.clear();
        // 32 bytes a record.
        while (recorder.WritePosition() + 32 < c.threshold) {
            // Stops one record short of the threshold: for 0x1000 after 127 records, at position
            // 4064. Nothing may be published yet; the write after the loop reaches 4096 and
            // publishes all 128 at once. For 0x4000 it takes 512 records.
            recorder.Write(&Mark, u64{1});
        }
        EXPECT_EQ(recorder.PublishedPosition(), 0u);
        recorder.Write(&Mark, u64{2});
        EXPECT_EQ(recorder.PublishedPosition(), c.threshold);
        recorder.Drain();
        EXPECT_EQ(calls.size(), c.threshold / 32);
    }
    Common::Perf::AbOffWindow.store(saved_window);
}

// Handles in these tests are small integers cast to pointers, so the log can print them back as
// numbers.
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
// Logs the shared arguments first, then one group per draw with first index, index count and
// vertex offset. " override" would appear if a common vertex offset were passed in place of the
// offsets in the draws. The entries are read as a packed array, which matches the stride of 12
// that the tests expect: three 32-bit fields.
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

// Swaps the three functions that index draws can be replayed through for logging fakes. Each test
// keeps its recorder local to its body, so the recorder is destroyed, and its last records
// replayed, before TearDown puts the real pointers back.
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
    // The first index is fixed at 0, so a first index other than 0 in a logged multi draw comes
    // from the distance between bind offsets.
    static void Draw(CommandRecorder& r, u32 count, s32 vertex_offset = 0, u32 instances = 1) {
        r.DrawIndexed({count, instances, 0, vertex_offset, 0});
    }
    std::tuple<PFN_vkCmdBindIndexBuffer, PFN_vkCmdDrawIndexed, PFN_vkCmdDrawMultiIndexedEXT> saved;
};

// A run is a chain of index buffer binds and draws that can share one call. The bind offsets turn
// into first indices relative to the run's first bind: (256 - 0) / 4 = 64 for the second draw. The
// records here take well under 4 KiB, so they stay pending until Drain publishes them together.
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
    // After the multi draw comes "bind 1 256 32", the last bind of the run. It leaves the command
    // buffer with the index buffer binding that the records as written would have left, which a
    // later draw without its own bind depends on.
    const std::vector<std::string> expected = {
        "bind 1 0 32", "multi x2 i1 f0 s12 (0 3 0) (64 6 5)", "bind 1 256 32", "mark 1",
        "bind 1 0 32", "draw 3 1 0 0 0",  "mark 2",          "bind 1 256 32",
        "draw 3 1 0 0 0", "bind 1 0 32",  "draw 3 1 0 0 0",  "draw 4 2 0 0 0"};
    EXPECT_EQ(calls, expected);
    const auto stats = recorder.TakeStats();
    EXPECT_EQ(stats.draws_fused, 2u);
    EXPECT_EQ(stats.multi_draw_calls, 1u);
    EXPECT_EQ(stats.run_end[0], 2u); // the two marks
    // The other two ends are the bind at a lower offset and the draw with two instances. The last
    // run stops because the records do, and is not counted.
    EXPECT_EQ(stats.run_end[1], 1u);
    EXPECT_EQ(stats.run_end[2], 1u);
    // Both marks use the same replay function, so they share one entry, with a count of 2.
    ASSERT_EQ(stats.breakers.size(), 1u);
    EXPECT_EQ(stats.breakers[0].after, 2u);
    // Counts records as written, binds and marks included, not the calls made on replay.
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
    // With 16-bit indices an offset of 2 bytes is 2 / 2 = 1 index, hence (1 3 0). The third draw
    // has no bind of its own and relies on "bind 1 2 16" being issued after the multi draw.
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

namespace Render::Vk {
namespace {

// A command list stores records in chunks of ChunkSize that are added as needed, and the ring
// refers to the whole list with one record. The payload sizes are picked to hit the chunk's edges;
// they fit 32 bytes taken besides each payload.
TEST(CommandList, ChunksFillToTheEndAndRecordsReplayInOrderThroughTheRing) {
    calls.clear();
    CommandList list;
    // Begin reserves room for a record and returns its payload, which the caller fills. Only the
    // first 8 bytes are written, as Mark reads no more.
    const auto mark = [&list](u64 value, u32 payload) {
        void* p = list.Begin(&Mark, payload);
        std::memcpy(p, &value, sizeof(value));
    };
    // Exactly the rest of the first chunk: no end marker fits and none is needed.
    mark(1, CommandList::ChunkSize / 2 - 32);
    // Two records of ChunkSize / 2 - 32 + 32 bytes fill the chunk completely, so replay must find
    // the end of a chunk without a marker behind its last record.
    mark(2, CommandList::ChunkSize / 2 - 32);
    EXPECT_EQ(list.ChunkCount(), 1u);
    // 16 bytes left after this one: the next record opens a chunk without a marker.
    mark(3, CommandList::ChunkSize - 48);
    EXPECT_EQ(list.ChunkCount(), 2u);
    mark(4, 8);
    EXPECT_EQ(list.ChunkCount(), 3u);
    mark(5, CommandList::ChunkSize - 32); // the largest payload
    {
        TestCommon::ThrowOnAssertScope scope;
        // One byte above the largest payload must fail at once, since a record cannot span two
        // chunks. The failed call adds neither a chunk nor a record, as the later counts and log
        // show.
        EXPECT_THROW(list.Begin(&Mark, CommandList::ChunkSize - 31), Common::AssertFailure);
    }
    {
        CommandRecorder recorder{nullptr};
        recorder.Write(&Mark, u64{0});
        recorder.RecordList(&list);
        recorder.Write(&Mark, u64{6});
        // Makes the records visible to the recording thread while the list is still open, so the
        // replay can reach the list before it is complete.
        recorder.Publish();
        // Has to come before Drain: the replay would otherwise wait for the list while this thread
        // waits for the replay.
        list.Close(); // the replay waits for it
        recorder.Drain();
    }
    // Waits until the list has been replayed, because clearing it earlier would pull records from
    // under the recording thread.
    list.WaitAndReset();
    EXPECT_EQ(calls, (std::vector<std::string>{"mark 0", "mark 1", "mark 2", "mark 3", "mark 4",
                                               "mark 5", "mark 6"}));
    EXPECT_EQ(list.RecordCount(), 0u);
    EXPECT_EQ(list.ChunkCount(), 4u); // kept for reuse
    list.Reopen();
    list.Close();
    // A list that is never handed to a recorder has to be discarded, so that the wait for its
    // replay in WaitAndRelease can end.
    list.Discard(); // records without discard functions: only marks the list replayed
    list.WaitAndRelease();
    EXPECT_EQ(list.ChunkCount(), 0u);
}

std::vector<u32> barrier_images;
VKAPI_ATTR void VKAPI_CALL FakeBarrier(VkCommandBuffer, const VkDependencyInfo* info) {
    // Logs the count and then one mip level per image; the tests use the mip level as the image's
    // number.
    barrier_images.push_back(info->imageMemoryBarrierCount);
    for (u32 i = 0; i < info->imageMemoryBarrierCount; ++i) {
        barrier_images.push_back(info->pImageMemoryBarriers[i].subresourceRange.baseMipLevel);
    }
}

// The caller's image array is only pointed to by the dependency info, so a record needs its own
// copy. Small arrays are kept in the record and larger ones in a heap block that must be freed
// whether the record is replayed or discarded.
TEST(CommandSink, BarriersKeepTheirImagesThroughListsAndTheRing) {
    const auto saved = Dispatch().vkCmdPipelineBarrier2;
    Dispatch().vkCmdPipelineBarrier2 = &FakeBarrier;
    barrier_images.clear();
    std::vector<VkImageMemoryBarrier2> images(5, {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2});
    for (u32 i = 0; i < 5; ++i) {
        images[i].subresourceRange.baseMipLevel = i;
    }
    const auto info = [&](u32 count) {
        return VkDependencyInfo{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 0, nullptr, 0,
                                nullptr, count, images.data()};
    };
    {
        CommandRecorder recorder{nullptr};
        const CommandSink sink{&recorder};
        sink.PipelineBarrier2(info(5)); // heap block, freed after the replay
        sink.PipelineBarrier2(info(2)); // inline
        recorder.Drain();
        CommandList list;
        // With a current list set, the sink writes into that list even though it holds a recorder.
        CommandList::Current() = &list;
        sink.PipelineBarrier2(info(5)); // discarded: its block is freed unreplayed
        // Cleared before the list goes away; a later sink call would otherwise write into a closed
        // list, and after its destruction into a dead one.
        CommandList::Current() = nullptr;
        list.Close();
        list.Discard();
        list.WaitAndRelease();
        TestCommon::ThrowOnAssertScope scope;
        const VkBufferMemoryBarrier2 buffer{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
        VkDependencyInfo with_buffer = info(0);
        with_buffer.bufferMemoryBarrierCount = 1;
        with_buffer.pBufferMemoryBarriers = &buffer;
        // The recorded form carries image barriers, so a dependency info with a buffer barrier is
        // refused rather than losing it silently.
        EXPECT_THROW(sink.PipelineBarrier2(with_buffer), Common::AssertFailure);
    }
    Dispatch().vkCmdPipelineBarrier2 = saved;
    // Two replays are logged: five images numbered 0 to 4, then two numbered 0 and 1. The
    // discarded barrier leaves no trace.
    EXPECT_EQ(barrier_images, (std::vector<u32>{5, 0, 1, 2, 3, 4, 2, 0, 1}));
}

std::vector<std::string> descriptor_calls;
// Reads the second buffer info of each write, so it needs a descriptorCount of at least 2. That
// entry shows whether the nested array was copied along with the write.
VKAPI_ATTR void VKAPI_CALL FakeUpdate(VkDevice, u32 count, const VkWriteDescriptorSet* writes,
                                      u32, const VkCopyDescriptorSet*) {
    for (u32 i = 0; i < count; ++i) {
        descriptor_calls.push_back(fmt::format("update set {} range {}",
                                               reinterpret_cast<u64>(writes[i].dstSet),
                                               writes[i].pBufferInfo[1].range));
    }
}
VKAPI_ATTR void VKAPI_CALL FakeBindSets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                        u32 first, u32, const VkDescriptorSet* sets, u32,
                                        const u32*) {
    descriptor_calls.push_back(
        fmt::format("bind {} at {}", reinterpret_cast<u64>(sets[0]), first));
}
VKAPI_ATTR void VKAPI_CALL FakePush(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                    u32 set, u32 count, const VkWriteDescriptorSet* writes) {
    descriptor_calls.push_back(fmt::format("push {} writes at {} range {}", count, set,
                                           writes[0].pBufferInfo[1].range));
}

// Descriptor writes point to arrays owned by the caller, so recording them takes a deep copy. With
// a descriptor set given, the replay updates that set and binds it; with a null set it pushes the
// writes straight into the command buffer.
TEST(CommandSink, DescriptorWritesAreCopiedAndReplayedAsUpdatesOrPushes) {
    auto& d = Dispatch();
    const auto saved = std::make_tuple(d.vkUpdateDescriptorSets, d.vkCmdBindDescriptorSets,
                                       d.vkCmdPushDescriptorSetKHR);
    d.vkUpdateDescriptorSets = &FakeUpdate;
    d.vkCmdBindDescriptorSets = &FakeBindSets;
    d.vkCmdPushDescriptorSetKHR = &FakePush;
    descriptor_calls.clear();
    {
        CommandRecorder recorder{nullptr};
        const CommandSink sink{&recorder};
        std::vector<VkDescriptorBufferInfo> infos{{VK_NULL_HANDLE, 0, 16}, {VK_NULL_HANDLE, 0, 32}};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.descriptorCount = 2;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = infos.data();
        // The value 0x77 is logged as 119. The write itself leaves dstSet null, so the logged set
        // shows that it is filled in on the way.
        const auto set = reinterpret_cast<VkDescriptorSet>(0x77);
        sink.PushDescriptorSet(VK_NULL_HANDLE, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE,
                               set, {&write, 1});
        RecordDescriptorWrites(sink, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 2,
                               {&write, 1}, VK_NULL_HANDLE, VK_NULL_HANDLE);
        infos[1].range = 999; // the caller's arrays may change at once
        recorder.Drain();
        const VkPhysicalDeviceFeatures2 chained{};
        // A pNext chain is not copied, so such a write must fail instead of being replayed without
        // its extension data.
        write.pNext = &chained;
        TestCommon::ThrowOnAssertScope scope;
        EXPECT_THROW(RecordDescriptorWrites(sink, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE,
                                            0, {&write, 1}, VK_NULL_HANDLE, VK_NULL_HANDLE),
                     Common::AssertFailure);
    }
    d.vkUpdateDescriptorSets = std::get<0>(saved);
    d.vkCmdBindDescriptorSets = std::get<1>(saved);
    d.vkCmdPushDescriptorSetKHR = std::get<2>(saved);
    EXPECT_EQ(descriptor_calls, (std::vector<std::string>{"update set 119 range 32",
                                                          "bind 119 at 0",
                                                          "push 1 writes at 2 range 32"}));
}


namespace CommandKinds {

// Log of the fakes in this namespace, kept apart from the logs above. The fakes print each
// argument in order, so two swapped fields of the same type show up in the text.
std::vector<std::string> seen;
u64 Handle(const void* handle) {
    return reinterpret_cast<u64>(handle);
}
VKAPI_ATTR void VKAPI_CALL Draw(VkCommandBuffer, u32 v, u32 i, u32 fv, u32 fi) {
    seen.push_back(fmt::format("draw {} {} {} {}", v, i, fv, fi));
}
VKAPI_ATTR void VKAPI_CALL DrawIndexed(VkCommandBuffer, u32 n, u32 i, u32 f, s32 o, u32 fi) {
    seen.push_back(fmt::format("draw indexed {} {} {} {} {}", n, i, f, o, fi));
}
VKAPI_ATTR void VKAPI_CALL IndexedCount(VkCommandBuffer, VkBuffer b, VkDeviceSize o, VkBuffer cb,
                                        VkDeviceSize co, u32 max, u32 stride) {
    seen.push_back(fmt::format("indexed count {} {} {} {} {} {}", Handle(b), o, Handle(cb), co,
                               max, stride));
}
VKAPI_ATTR void VKAPI_CALL Count(VkCommandBuffer, VkBuffer b, VkDeviceSize o, VkBuffer cb,
                                 VkDeviceSize co, u32 max, u32 stride) {
    seen.push_back(
        fmt::format("count {} {} {} {} {} {}", Handle(b), o, Handle(cb), co, max, stride));
}
VKAPI_ATTR void VKAPI_CALL IndexedIndirect(VkCommandBuffer, VkBuffer b, VkDeviceSize o, u32 n,
                                           u32 stride) {
    seen.push_back(fmt::format("indexed indirect {} {} {} {}", Handle(b), o, n, stride));
}
VKAPI_ATTR void VKAPI_CALL Indirect(VkCommandBuffer, VkBuffer b, VkDeviceSize o, u32 n, u32 stride) {
    seen.push_back(fmt::format("indirect {} {} {} {}", Handle(b), o, n, stride));
}
VKAPI_ATTR void VKAPI_CALL DispatchGroups(VkCommandBuffer, u32 x, u32 y, u32 z) {
    seen.push_back(fmt::format("dispatch {} {} {}", x, y, z));
}
VKAPI_ATTR void VKAPI_CALL DispatchIndirect(VkCommandBuffer, VkBuffer b, VkDeviceSize o) {
    seen.push_back(fmt::format("dispatch indirect {} {}", Handle(b), o));
}
VKAPI_ATTR void VKAPI_CALL BindIndex(VkCommandBuffer, VkBuffer b, VkDeviceSize o, VkIndexType t) {
    seen.push_back(fmt::format("bind index {} {} {}", Handle(b), o, static_cast<u32>(t)));
}
VKAPI_ATTR void VKAPI_CALL BindPipeline(VkCommandBuffer, VkPipelineBindPoint point, VkPipeline p) {
    seen.push_back(fmt::format("bind pipeline {} {}", static_cast<u32>(point), Handle(p)));
}
// Logs the last binding and the last attribute, which shows that both arrays arrived up to their
// full count. Both counts must be at least 1, or the index nb - 1 would wrap.
VKAPI_ATTR void VKAPI_CALL VertexInput(VkCommandBuffer, u32 nb,
                                       const VkVertexInputBindingDescription2EXT* b, u32 na,
                                       const VkVertexInputAttributeDescription2EXT* a) {
    seen.push_back(fmt::format("vertex input {} (stride {}) {} (offset of last {})", nb,
                               b[nb - 1].stride, na, a[na - 1].offset));
}
VKAPI_ATTR void VKAPI_CALL Buffers(VkCommandBuffer, u32 first, u32 n, const VkBuffer* b,
                                   const VkDeviceSize* o) {
    seen.push_back(fmt::format("buffers {} {} last {} at {}", first, n, Handle(b[n - 1]), o[n - 1]));
}
VKAPI_ATTR void VKAPI_CALL Buffers2(VkCommandBuffer, u32 first, u32 n, const VkBuffer* b,
                                    const VkDeviceSize* o, const VkDeviceSize* s,
                                    const VkDeviceSize* st) {
    // Sizes and strides are optional in Vulkan and may be null; they are then logged as 0.
    seen.push_back(fmt::format("buffers2 {} {} last {} at {} size {} stride {}", first, n,
                               Handle(b[n - 1]), o[n - 1], s ? s[n - 1] : 0, st ? st[n - 1] : 0));
}

} // namespace CommandKinds

// Runs each kind of command record through the ring, some also through a command list, and then
// three of them through each target of a sink. A new kind needs a fake, a table entry and a case
// here.
TEST(CommandRecords, EachKindTakesItsRingBytesAndReplaysItsFieldsInOrder) {
    using namespace CommandKinds;
    auto& d = Render::Vk::Dispatch();
    // Copies the whole table, so one assignment at the end undoes all the replacements.
    const auto saved = d;
    d.vkCmdDraw = &CommandKinds::Draw;
    d.vkCmdDrawIndexed = &DrawIndexed;
    d.vkCmdDrawIndexedIndirectCount = &IndexedCount;
    d.vkCmdDrawIndirectCount = &Count;
    d.vkCmdDrawIndexedIndirect = &IndexedIndirect;
    d.vkCmdDrawIndirect = &Indirect;
    d.vkCmdDispatch = &CommandKinds::DispatchGroups;
    d.vkCmdDispatchIndirect = &DispatchIndirect;
    d.vkCmdBindIndexBuffer = &BindIndex;
    d.vkCmdBindPipeline = &BindPipeline;
    d.vkCmdSetVertexInputEXT = &VertexInput;
    d.vkCmdBindVertexBuffers = &Buffers;
    d.vkCmdBindVertexBuffers2 = &Buffers2;
    seen.clear();

    const auto buffer = [](u64 v) { return reinterpret_cast<VkBuffer>(v); };
    VertexInputPayload input{};
    input.binding_count = 3;
    // Just the last used entries get values, as the fakes log no others: index 2 of 3 bindings and
    // index 31 of 32 attributes.
    input.bindings[2].stride = 48;
    input.attribute_count = 32;
    input.attributes[31].offset = 12;
    BindVertexBuffersPayload buffers{};
    buffers.first_binding = 1;
    buffers.buffer_count = buffers.offset_count = 32;
    buffers.buffers[31] = buffer(0xB);
    buffers.offsets[31] = 256;
    BindVertexBuffers2Payload buffers2{};
    buffers2.buffer_count = buffers2.offset_count = buffers2.size_count = buffers2.stride_count = 2;
    buffers2.buffers[1] = buffer(0xC);
    buffers2.offsets[1] = 64;
    buffers2.sizes[1] = 1024;
    buffers2.stride_count = 2;
    buffers2.strides[1] = 16;

    struct Case {
        // Bytes the write position must advance by. The small cases fit a 16-byte header plus
        // payload, rounded up to 16: four 32-bit fields take 32 bytes, five take 16 + 20 = 36 and
        // so 48. The last case takes 1088 bytes for just two buffers, so the size follows the
        // payload type and not the counts in it.
        u64 ring_bytes;
        std::function<void(CommandRecorder&)> write;
        // Text the fake must log, with handles in decimal: 0xB appears as 11. Enum values are
        // printed as numbers too, so the 16-bit index type is 0 and the compute bind point is 1.
        const char* replayed;
    };
    const Case cases[] = {
        {48, [](CommandRecorder& r) { r.DrawIndexed({3, 1, 6, -2, 7}); },
         "draw indexed 3 1 6 -2 7"},
        {32, [](CommandRecorder& r) { r.Draw({4, 2, 1, 9}); }, "draw 4 2 1 9"},
        {64, [&](CommandRecorder& r) { r.DrawIndexedIndirectCount({buffer(1), 16, buffer(2), 8, 5, 20}); },
         "indexed count 1 16 2 8 5 20"},
        {64, [&](CommandRecorder& r) { r.DrawIndirectCount({buffer(3), 0, buffer(4), 4, 6, 16}); },
         "count 3 0 4 4 6 16"},
        {48, [&](CommandRecorder& r) { r.DrawIndexedIndirect({buffer(5), 40, 1, 20}); },
         "indexed indirect 5 40 1 20"},
        {48, [&](CommandRecorder& r) { r.DrawIndirect({buffer(6), 32, 2, 16}); },
         "indirect 6 32 2 16"},
        {32, [](CommandRecorder& r) { r.DispatchGroups({4, 5, 6}); }, "dispatch 4 5 6"},
        {32, [&](CommandRecorder& r) { r.DispatchIndirect({buffer(7), 12}); },
         "dispatch indirect 7 12"},
        {48, [&](CommandRecorder& r) { r.BindIndexBuffer({buffer(8), 96, VK_INDEX_TYPE_UINT16}); },
         "bind index 8 96 0"},
        {32,
         [](CommandRecorder& r) {
             r.BindPipeline({VK_PIPELINE_BIND_POINT_COMPUTE, reinterpret_cast<VkPipeline>(9)});
         },
         "bind pipeline 1 9"},
        {2080, [&](CommandRecorder& r) { r.SetVertexInput(input); },
         "vertex input 3 (stride 48) 32 (offset of last 12)"},
        {560, [&](CommandRecorder& r) { r.BindVertexBuffers(buffers); },
         "buffers 1 32 last 11 at 256"},
        {1088, [&](CommandRecorder& r) { r.BindVertexBuffers2(buffers2); },
         "buffers2 0 2 last 12 at 64 size 1024 stride 16"},
    };
    std::vector<std::string> expected;
    {
        CommandRecorder recorder{nullptr};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.replayed);
            // The cases together take 4176 bytes, far from the ring's end, so no padding gets into
            // the difference.
            const u64 before = recorder.WritePosition();
            c.write(recorder);
            EXPECT_EQ(recorder.WritePosition() - before, c.ring_bytes);
            expected.push_back(c.replayed);
        }
        // The list-backed kinds replay the same from a command list.
        CommandList list;
        list.SetVertexInput(input);
        list.BindVertexBuffers(buffers);
        list.BindVertexBuffers2(buffers2);
        list.Close();
        recorder.RecordList(&list);
        recorder.Drain();
        // The list is destroyed before the recorder, so its replay has to be finished and its
        // chunks released here.
        list.WaitAndRelease();
    }
    // Picks the last three cases by position: vertex input, vertex buffers and vertex buffers with
    // sizes and strides. A case inserted before them shifts these indices.
    for (u32 i = 10; i < 13; ++i) {
        expected.push_back(cases[i].replayed);
    }
    EXPECT_EQ(seen, expected);

    // A sink sends them into the thread's list, else the ring, else the command buffer.
    seen.clear();
    const auto through = [&](const CommandSink& sink) {
        sink.Draw({4, 2, 1, 9});
        sink.DispatchGroups({4, 5, 6});
        sink.BindVertexBuffers(buffers);
    };
    // An empty sink calls the table at once, here with a null command buffer that the fakes
    // ignore. These three lines are therefore logged before the recorder below exists.
    through(CommandSink{});
    {
        CommandRecorder recorder{nullptr};
        through(CommandSink{&recorder});
        CommandList list;
        CommandList::Current() = &list;
        through(CommandSink{&recorder});
        CommandList::Current() = nullptr;
        // Three records in the list prove that the last pass did not go into the ring, which the
        // log alone could not tell, as the text is the same.
        EXPECT_EQ(list.RecordCount(), 3u);
        list.Close();
        recorder.RecordList(&list);
        recorder.Drain();
        list.WaitAndRelease();
    }
    const std::vector<std::string> three{"draw 4 2 1 9", "dispatch 4 5 6",
                                         "buffers 1 32 last 11 at 256"};
    std::vector<std::string> thrice;
    for (int i = 0; i < 3; ++i) {
        thrice.insert(thrice.end(), three.begin(), three.end());
    }
    EXPECT_EQ(seen, thrice);
    // Comes after both recorders are gone, so no replay can reach the real functions with the
    // invented handles.
    d = saved;
}

} // namespace
} // namespace Render::Vk
