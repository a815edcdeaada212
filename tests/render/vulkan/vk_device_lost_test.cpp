/*
 * Tests what is logged after a lost device: the text of checkpoint markers, the history of address
 * bindings, and the reporter that puts them together with queue checkpoints and fault data. The
 * first two are tested directly. The reporter tests swap two entries of the dispatch table for
 * fakes, whose answers come from globals the tests set before calling Report, and then read the
 * captured log. Each reporter reports once, so a test that needs a second report makes a second
 * reporter.
 */
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/vulkan/vk_device_lost.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

// One millisecond in the units of the binding events' times: an event at now - 2 * Ms is printed
// as "2 ms ago".
constexpr u64 Ms = 1000000;

TEST(Checkpoints, MarkerTextWithTheRingDetails) {
    SetCheckpointSource(2);
    // The last two arguments each pack two 32-bit halves. 0xabc00001234 splits into 0xabc and
    // 0x1234, printed as "0x1234 ps 0xabc", and the last one into 3 vertices and 1 instance.
    const u64 marker = MakeCheckpoint(2, 17, 0xabc00001234, (3ull << 32) | 1);
    // Put back at once, so that markers made later on this thread do not carry source 2.
    SetCheckpointSource(0);
    // The sequence number depends on how many checkpoints the process made before, so it is read
    // from the marker instead of being fixed. Above it, bits 48 to 55 hold the kind and bits 56 to
    // 63 the source.
    const u64 seq = marker & CheckpointSequenceMask;
    EXPECT_EQ(marker >> 56, 2u);
    EXPECT_EQ((marker >> 48) & 0xff, 2u);
    EXPECT_EQ(FormatCheckpoint(marker),
              fmt::format("#{} draw on draw recorder, command buffer 17, 0x1234 ps 0xabc, 3 "
                          "vertices x 1 instances",
                          seq));
    // A slot reused by a newer checkpoint gives only the marker's own text.
    EXPECT_EQ(FormatCheckpoint(marker + CheckpointRingSize),
              fmt::format("#{} draw on draw recorder", seq + CheckpointRingSize));
    // A kind without a name, and source 0, are both printed as "?".
    EXPECT_EQ(FormatCheckpoint((9ull << 48) | 5), "#5 ? on ?");
}

TEST(AddressBindings, RecentEventsNewestFirstThenTheWholeRun) {
    AddressBindingHistory history;
    const u64 now = 1000 * Ms;
    history.Add({0x10000, 0x1000, 0xb1, VK_OBJECT_TYPE_BUFFER, true, now - 5 * Ms}, "vertices");
    history.Add({0x10000, 0x1000, 0xb1, VK_OBJECT_TYPE_BUFFER, false, now - 2 * Ms}, "");
    // The address lies 0x800 into the range, which the session line shows. That line also still
    // gives the name "vertices", although the later event, the release, came with an empty one.
    EXPECT_EQ(history.BindingText(0x10800, now),
              "; FREED from Buffer 0xb1 at 0x10000+0x1000 2 ms ago"
              "; BOUND to Buffer 0xb1 at 0x10000+0x1000 5 ms ago"
              "; session: last FREED from Buffer 0xb1 'vertices' at 0x10000+0x1000 (+0x800) 2 "
              "ms ago");
    // The end of a range is exclusive: 0x10000+0x1000 is the first address outside it.
    EXPECT_EQ(history.BindingText(0x11000, now),
              "; no object bound there in the last 32768 events"
              "; never bound to any object this session");
    // Seven objects over one address: three recent events, six session lines.
    for (u64 i = 0; i < 7; ++i) {
        // The times rise with i, so 0xc6 is the newest at 4 ms ago and 0xc0 the oldest at 10 ms.
        history.Add({0x40000, 0x100, 0xc0 + i, VK_OBJECT_TYPE_IMAGE, true, now - (10 - i) * Ms},
                    "");
    }
    const std::string text = history.BindingText(0x40010, now);
    // Each entry begins with one semicolon, so 3 recent events and 6 session lines give 9. The
    // object left out is the oldest, 0xc0.
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 9);
    EXPECT_NE(text.find("session: last BOUND to Image 0xc6"), std::string::npos);
    EXPECT_EQ(text.find("0xc0 "), std::string::npos);
}

// Fake device-level entry points the CPU device does not offer.
std::vector<VkCheckpointDataNV> fake_checkpoints;
// Follows Vulkan's two-call pattern: without a data pointer it gives the number of entries,
// otherwise count is the room on entry and the number copied on return. The queue is ignored, so
// all queues report the same checkpoints.
VKAPI_ATTR void VKAPI_CALL FakeCheckpoints(VkQueue, u32* count, VkCheckpointDataNV* data) {
    if (!data) {
        *count = static_cast<u32>(fake_checkpoints.size());
        return;
    }
    *count = std::min<u32>(*count, static_cast<u32>(fake_checkpoints.size()));
    std::copy_n(fake_checkpoints.begin(), *count, data);
}

bool fault_fails = false;
VKAPI_ATTR VkResult VKAPI_CALL FakeFault(VkDevice, VkDeviceFaultCountsEXT* counts,
                                         VkDeviceFaultInfoEXT* info) {
    if (fault_fails) {
        return VK_ERROR_DEVICE_LOST;
    }
    // The first call announces one address and one vendor entry; the second fills element 0 of
    // both arrays, which the caller must have provided by then.
    if (!info) {
        counts->addressInfoCount = 1;
        counts->vendorInfoCount = 1;
        return VK_SUCCESS;
    }
    std::strcpy(info->description, "page fault");
    info->pAddressInfos[0] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0x20010, 0x10};
    std::strcpy(info->pVendorInfos[0].description, "vendor");
    info->pVendorInfos[0].vendorFaultCode = 0x33;
    info->pVendorInfos[0].vendorFaultData = 0x44;
    return VK_SUCCESS;
}

// The dispatch table outlives a single test, so the real entry points are saved before the fakes
// go in and put back in TearDown, which also runs after a failed assertion. SetUp resets the
// fakes' globals too, since an earlier test may have changed them.
class DeviceLost : public ::testing::Test {
protected:
    void SetUp() override {
        saved_checkpoints = Dispatch().vkGetQueueCheckpointDataNV;
        saved_fault = Dispatch().vkGetDeviceFaultInfoEXT;
        Dispatch().vkGetQueueCheckpointDataNV = &FakeCheckpoints;
        Dispatch().vkGetDeviceFaultInfoEXT = &FakeFault;
        fault_fails = false;
        fake_checkpoints.clear();
    }
    void TearDown() override {
        Dispatch().vkGetQueueCheckpointDataNV = saved_checkpoints;
        Dispatch().vkGetDeviceFaultInfoEXT = saved_fault;
    }
    PFN_vkGetQueueCheckpointDataNV saved_checkpoints{};
    PFN_vkGetDeviceFaultInfoEXT saved_fault{};
    ::Test::LogCapture log;
};

TEST_F(DeviceLost, OnlyTheFirstCallReportsAndOnlyWithADevice) {
    DeviceLostReporter reporter;
    reporter.Report(); // no device yet: nothing, and the next call may still report
    EXPECT_FALSE(log.Contains("Device lost"));
    // An empty target still counts as a device. Its flags are all off, so the report is the
    // headline alone, even though both fakes are installed.
    reporter.SetTarget({});
    reporter.Report();
    reporter.Report();
    EXPECT_EQ(log.Count("Device lost. Last checkpoint made: #"), 1u);
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(DeviceLost, QueueCheckpointsAndTheFollowingOnes) {
    // Checkpoints 0..30 past a reached one: only the 24 after it are listed.
    const u64 reached = MakeCheckpoint(7, 1, 0, 0);
    for (int i = 0; i < 30; ++i) {
        MakeCheckpoint(4, 1, i, 0);
    }
    VkCheckpointDataNV entry{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV};
    entry.stage = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    // The marker is carried in the pointer's own bits and never dereferenced; its kind and source
    // sit in the top 16 bits, so pointers must be 64 bits wide.
    entry.pCheckpointMarker = reinterpret_cast<void*>(reached);
    fake_checkpoints = {entry};
    DeviceLostReporter reporter;
    const auto graphics = reinterpret_cast<VkQueue>(1);
    // The queue handles are made-up values that only need to differ from each other. The fourth
    // field turns the queue checkpoints on.
    reporter.SetTarget({VK_NULL_HANDLE, graphics, reinterpret_cast<VkQueue>(2), true});
    reporter.Report();
    EXPECT_TRUE(log.Contains(fmt::format("Device lost: graphics queue reached {} at BottomOfPipe",
                                         FormatCheckpoint(reached))));
    EXPECT_TRUE(log.Contains("Device lost: present queue reached"));
    EXPECT_EQ(log.Count("Device lost: then #"), 48u); // 24 for each queue
    EXPECT_TRUE(log.Contains(fmt::format("then #{} dispatch", (reached & CheckpointSequenceMask) + 24)));
    // Checkpoint 25 after the reached one does exist, as 30 were made, so its absence shows the
    // limit and not the end of the data.
    EXPECT_FALSE(log.Contains(fmt::format("then #{} dispatch", (reached & CheckpointSequenceMask) + 25)));

    log.Clear();
    fake_checkpoints.clear();
    DeviceLostReporter shared;
    // With one handle for both roles, the queue is reported once, as the graphics queue.
    shared.SetTarget({VK_NULL_HANDLE, graphics, graphics, true});
    shared.Report();
    EXPECT_EQ(log.Count("Device lost: graphics queue reports no checkpoint"), 1u);
    EXPECT_FALSE(log.Contains("present queue"));
}

TEST_F(DeviceLost, FaultReportWithAddressesBindingsAndVendorCodes) {
    DeviceLostReporter reporter;
    reporter.SetTarget({VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, false, true, true});
    // The describer gets the raw fault address, and its text comes before the binding history in
    // the same log line.
    reporter.SetDescriber([](u64 address) { return fmt::format("arena +{:#x}", address); });
    reporter.Report();
    EXPECT_TRUE(log.Contains("Device fault: page fault"));
    EXPECT_TRUE(log.Contains("Device fault: address 0x20010 (+-0x10), ReadInvalid: arena "
                             "+0x20010; no object bound there in the last 32768 events; never "
                             "bound to any object this session"));
    EXPECT_TRUE(log.Contains("Device fault: vendor (code 0x33, data 0x44)"));

    log.Clear();
    fault_fails = true;
    DeviceLostReporter failing;
    failing.SetTarget({VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, false, true, false});
    failing.Report();
    EXPECT_TRUE(log.Contains("Device fault: no information"));
    // The headline and the "no information" line: a failed query adds no address or vendor lines.
    EXPECT_EQ(log.Lines().size(), 2u);
}

} // namespace
} // namespace Render::Vk
