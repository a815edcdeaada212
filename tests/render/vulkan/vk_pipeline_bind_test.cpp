/*
 * Checks which push commands resource binding issues and which repeats it leaves out, without
 * needing a GPU. The fixture swaps two entries of the global dispatch table for functions that
 * write each call to a shared list as text. A test binds, changes one input or invalidates the
 * state, binds again and compares the list. What was pushed last is remembered through the
 * fixture's state, so the order of binds within a test matters. One separate test pins down the
 * bytes of the layout cache key.
 */
#include <array>
#include <cstring>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/perf_counters.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_pipeline_common.h"

namespace Render::Vk {
namespace {

// Global because the Vulkan entry points have no user pointer through which to reach the fixture;
// SetUp empties it for each test.
std::vector<std::string> calls;

VKAPI_ATTR void VKAPI_CALL PushConstants(VkCommandBuffer, VkPipelineLayout layout,
                                         VkShaderStageFlags stages, u32 offset, u32 size,
                                         const void* data) {
    // Only the first word of the block is logged, so tests tell blocks apart by push[0].
    u32 first = 0;
    std::memcpy(&first, data, sizeof(first));
    calls.push_back(fmt::format("constants {:#x} stages {:#x} {}+{} first {}",
                                reinterpret_cast<u64>(layout), stages, offset, size, first));
}
// Logs how many writes there are but not what they hold; a changed descriptor shows up as an extra
// line.
VKAPI_ATTR void VKAPI_CALL PushDescriptors(VkCommandBuffer, VkPipelineBindPoint bind_point,
                                           VkPipelineLayout layout, u32 set, u32 count,
                                           const VkWriteDescriptorSet*) {
    calls.push_back(fmt::format("descriptors point {} layout {:#x} set {} writes {}",
                                static_cast<u32>(bind_point), reinterpret_cast<u64>(layout), set,
                                count));
}

// Binds through a direct sink with the two push commands recorded as text.
class BindResources : public ::testing::Test {
protected:
    void SetUp() override {
        saved = d;
        d.vkCmdPushConstants = &PushConstants;
        d.vkCmdPushDescriptorSetKHR = &PushDescriptors;
        calls.clear();
        // The handles in this fixture are made-up numbers that the recording functions only print
        // or ignore.
        buffer_info = {reinterpret_cast<VkBuffer>(0x100), 0, 256};
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_info;
    }
    // The table is shared by the whole process, so later tests would call the recorders if it were
    // not restored.
    void TearDown() override { d = saved; }

    // An empty list of writes leaves only the constants to push. The last argument switches the
    // skipping of unchanged descriptors.
    void Bind(bool compute, std::span<VkWriteDescriptorSet> writes, bool skip = true) {
        BindPipelineResources(state, sink, nullptr, VK_NULL_HANDLE, compute, true, layout,
                              VK_NULL_HANDLE, writes, push.data(), skip);
    }
    void BindOne(bool compute = false, bool skip = true) {
        Bind(compute, std::span{&write, 1}, skip);
    }
    // The counter runs on across tests, so compare differences, not absolute values.
    static u64 Skipped() {
        return Common::Perf::SumCounter(Common::Perf::Counter::DescriptorSetsSkipped);
    }

    decltype(Dispatch())& d = Dispatch();
    std::remove_reference_t<decltype(Dispatch())> saved;
    DynamicState state;
    CommandSink sink{};
    VkPipelineLayout layout = reinterpret_cast<VkPipelineLayout>(0x10);
    std::array<u32, 16> push{7};
    VkDescriptorBufferInfo buffer_info{};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
};

TEST_F(BindResources, EqualConstantsArePushedOncePerCommandBuffer) {
    Bind(false, {});
    Bind(false, {});
    // One line for two binds: 16 words make 64 bytes at offset 0, and 0x1f is the mask of all
    // graphics stages, against 0x20 for compute.
    EXPECT_EQ(calls, (std::vector<std::string>{"constants 0x10 stages 0x1f 0+64 first 7"}));
    // Compute keeps a memo of its own.
    Bind(true, {});
    EXPECT_EQ(calls.back(), "constants 0x10 stages 0x20 0+64 first 7");
    push[0] = 8;
    Bind(false, {});
    EXPECT_EQ(calls.back(), "constants 0x10 stages 0x1f 0+64 first 8");
    EXPECT_EQ(calls.size(), 3u);
    // A new command buffer sets every dirty bit: the same block is pushed again.
    state.Invalidate();
    Bind(false, {});
    EXPECT_EQ(calls.size(), 4u);
}

TEST_F(BindResources, UnchangedGraphicsDescriptorsAreSkipped) {
    BindOne();
    const u64 skipped = Skipped();
    BindOne();
    EXPECT_EQ(calls, (std::vector<std::string>{"constants 0x10 stages 0x1f 0+64 first 7",
                                               "descriptors point 0 layout 0x10 set 0 writes 1"}));
    EXPECT_EQ(Skipped(), skipped + 1);

    // Another buffer offset, another layout, or a new command buffer: pushed again.
    buffer_info.offset = 64;
    // The write still points at the same buffer_info, so the change is found only because the
    // comparison looks behind the pointer.
    BindOne();
    EXPECT_EQ(calls.size(), 3u);
    layout = reinterpret_cast<VkPipelineLayout>(0x20);
    BindOne();
    // Every layout of a bind point declares the same constant range: only descriptors.
    EXPECT_EQ(calls.size(), 4u);
    state.Invalidate();
    BindOne();
    // Two more lines this time, since the constants have to be pushed again along with the
    // descriptors.
    EXPECT_EQ(calls.size(), 6u);
}

TEST_F(BindResources, ComputeAndSwitchedOffSkipAlwaysPush) {
    BindOne(true);
    BindOne(true);
    BindOne(false, false);
    BindOne(false, false);
    std::size_t descriptor_pushes = 0;
    for (const auto& c : calls) {
        // Adds one for each descriptor line and passes over the constants.
        descriptor_pushes += c.starts_with("descriptors");
    }
    // Two compute binds, which do not skip, and two graphics binds with skipping off.
    EXPECT_EQ(descriptor_pushes, 4u);
}

TEST_F(BindResources, SignatureCoversEveryDescriptorOfAWrite) {
    std::array<VkDescriptorImageInfo, 2> images{};
    images[0].imageView = reinterpret_cast<VkImageView>(0x1);
    images[1].imageView = reinterpret_cast<VkImageView>(0x2);
    VkWriteDescriptorSet image_write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    image_write.dstBinding = 3;
    image_write.descriptorCount = 2;
    image_write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    image_write.pImageInfo = images.data();
    std::array writes{write, image_write};
    Bind(false, writes);
    Bind(false, writes);
    // One line of constants and one of descriptors from the first bind, none from the second.
    EXPECT_EQ(calls.size(), 2u);
    // Neither the count nor the pointer of the write changes, so a signature that stopped at the
    // first image would miss this.
    images[1].imageLayout = VK_IMAGE_LAYOUT_GENERAL; // the second image's layout only
    Bind(false, writes);
    EXPECT_EQ(calls.size(), 3u);
}

// A draw worker's list holds the push-constant command; replaying it pushes the same block.
TEST_F(BindResources, WorkerListRecordsTheConstants) {
    CommandList list;
    // While a list is current, the bind is recorded into it and does not reach the dispatch table.
    CommandList::Current() = &list;
    push[0] = 42;
    Bind(false, {});
    // Reset before the replay, so that the commands go to the dispatch table and not back into a
    // list.
    CommandList::Current() = nullptr;
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(list.RecordCount(), 1u);
    // The list is closed before it is executed.
    list.Close();
    VkCommandBuffer target = VK_NULL_HANDLE;
    CommandList* payload = &list;
    CommandList::Execute(&payload, &target);
    EXPECT_EQ(calls, (std::vector<std::string>{"constants 0x10 stages 0x1f 0+64 first 42"}));
}

TEST(PipelineLayoutKey, HoldsEveryFieldOfEveryBinding) {
    const VkDescriptorSetLayoutBinding base{2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                            VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    const std::string key = PipelineLayoutCache::MakeKey(std::span{&base, 1}, 1, 0x20);
    // Six words of four bytes: the layout flags and push stages come first, then four words per
    // binding.
    ASSERT_EQ(key.size(), 24u);
    std::array<u32, 6> words{};
    std::memcpy(words.data(), key.data(), key.size());
    // In order: flags 1, push stages 0x20, then binding 2, its type, its count of 1 and its
    // stages.
    EXPECT_EQ(words, (std::array<u32, 6>{1, 0x20, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                         VK_SHADER_STAGE_COMPUTE_BIT}));
    // Immutable samplers are not part of the key.
    const VkSampler sampler = reinterpret_cast<VkSampler>(0x5);
    VkDescriptorSetLayoutBinding with_sampler = base;
    with_sampler.pImmutableSamplers = &sampler;
    // Bindings that differ only in their sampler pointer map to the same key.
    EXPECT_EQ(PipelineLayoutCache::MakeKey(std::span{&with_sampler, 1}, 1, 0x20), key);
}

} // namespace
} // namespace Render::Vk
