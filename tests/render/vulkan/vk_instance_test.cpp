/*
 * Tests the Vulkan instance on a real device: what it enabled and logged, the feature and format
 * answers it gives, its memory allocator and the probe for importing host memory. Expected values
 * that vary between devices are read from the instance's flags or asked of Vulkan directly, so the
 * cases adapt to the driver. The allocator cases compare statistics taken before and after, and
 * use the table of memory blocks to see which block an allocation landed in. Cases that look for
 * new log lines clear the log first.
 */
#include <cstring>
#include <sys/mman.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_host_import.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_test_device.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

using Test::VulkanDevice;

TEST_F(VulkanDevice, MadeWithQueuesRequiredExtensionsAndBudget) {
    // Puts the text of each line with a VUID into the test output, so a failure says which rule
    // was broken and not merely that one was.
    if (ValidationMessageCount() != 0) {
        for (const auto& line : log->Lines()) {
            if (line.text.find("VUID") != std::string::npos) {
                ADD_FAILURE() << line.text;
            }
        }
    }
    ASSERT_TRUE(instance->GetDevice());
    EXPECT_TRUE(instance->GetGraphicsQueue());
    EXPECT_TRUE(log->Contains("GPU_Vendor: "));
    EXPECT_TRUE(log->Contains("GPU_Vulkan_Version: 1.3"));
    EXPECT_TRUE(log->Contains("Enabling extension: VK_KHR_swapchain"));
    EXPECT_TRUE(log->Contains("Enabling extension: VK_EXT_robustness2"));
    EXPECT_TRUE(log->Contains("Enabled instance layers: VK_LAYER_KHRONOS_validation"));
    // One queue may serve for both graphics and presenting; the log line has to agree with the
    // handles.
    const bool shared = instance->GetPresentQueue() == instance->GetGraphicsQueue();
    EXPECT_TRUE(log->Contains(shared ? "Present queue: shared" : "Present queue: separate"));
    const auto& enabled = instance->GetEnabledExtensions();
    // The swapchain extension must be first in the list, not merely in it.
    EXPECT_EQ(enabled.front(), "VK_KHR_swapchain");
    EXPECT_GT(instance->GetVramBudget(), 0u);
    // Zero is accepted as it stands; a count above zero may be at most 256.
    if (instance->GetMaxMultiDrawCount() > 0) {
        EXPECT_LE(instance->GetMaxMultiDrawCount(), 256u);
    }
    if (instance->Flags().memory_budget) {
        EXPECT_TRUE(log->Contains("VRAM at start, device made: "));
    }
}

// Restart for lists and for patch lists is what the device's list-restart features say, not
// merely whether the extension was enabled.
TEST_F(VulkanDevice, PrimitiveRestartFollowsTheListRestartFeatures) {
    VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT restart{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRIMITIVE_TOPOLOGY_LIST_RESTART_FEATURES_EXT};
    // The restart structure hangs from the query's pNext chain, so the call below fills both. Its
    // fields are only read after that call.
    VkPhysicalDeviceFeatures2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &restart};
    Dispatch().vkGetPhysicalDeviceFeatures2(instance->GetPhysicalDevice(), &query);
    const bool enabled = instance->Flags().list_restart;
    // Both parts are needed: a device may offer the extension without one of the two features, and
    // a feature is of no use if the extension was not enabled.
    EXPECT_EQ(instance->HasListRestart(), enabled && restart.primitiveTopologyListRestart);
    EXPECT_EQ(instance->HasPatchListRestart(),
              enabled && restart.primitiveTopologyPatchListRestart);
}

TEST_F(VulkanDevice, AllocatorPlacesBuffersApartAndKeepsTheBlockTable) {
    auto& allocator = instance->GetAllocator();
    const auto before = allocator.GetStatistics();
    struct Made {
        VkBuffer buffer;
        MemoryAllocator::Allocation* allocation;
        AllocationInfo info;
    };
    // Keeps every allocation alive through all three rounds, so that later ones have to find room
    // beside the earlier ones.
    std::vector<Made> made;
    // A mix of tiny, odd, medium and large sizes, so that small buffers are placed between others.
    // Seven sizes over three rounds make 21 buffers.
    const VkDeviceSize sizes[] = {256, 4096, 100000, 1 << 20, 20 << 20, 3, 65536};
    for (int round = 0; round < 3; ++round) {
        for (const VkDeviceSize size : sizes) {
            const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
            Made m{};
            ASSERT_EQ(allocator.CreateBuffer(info, {MemoryUsage::HostSequential}, &m.buffer,
                                             &m.allocation, &m.info),
                      VK_SUCCESS);
            ASSERT_NE(m.info.mapped, nullptr);
            // Each round fills its buffers with its own number, 1, 2 or 3, for the overlap check
            // below.
            std::memset(m.info.mapped, round + 1, size);
            EXPECT_EQ(allocator.Flush(m.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
            // The table is keyed by the memory handle as an integer, so buffers sharing a block
            // find the same record.
            const auto record = MemoryBlockUse::Get().Find(reinterpret_cast<u64>(m.info.memory));
            ASSERT_TRUE(record);
            // Over half a block: a block of its own.
            if (size > MemoryAllocator::BlockSize / 2) {
                EXPECT_LT(record->size, MemoryAllocator::BlockSize);
            } else {
                EXPECT_EQ(record->size, MemoryAllocator::BlockSize);
            }
            made.push_back(m);
        }
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        for (std::size_t j = i + 1; j < made.size(); ++j) {
            const auto& a = made[i].info;
            const auto& b = made[j].info;
            if (a.memory == b.memory) {
                // Offsets only compare within one memory block. Ranges may touch: 0 to 256 and 256
                // to 4352 are apart, since the end is not part of the range.
                EXPECT_TRUE(a.offset + a.size <= b.offset || b.offset + b.size <= a.offset);
            }
        }
        // What was written stays: nobody else's buffer overlapped it.
        const u8 expected = static_cast<u8>(i / std::size(sizes) + 1);
        const auto* bytes = static_cast<const u8*>(made[i].info.mapped);
        EXPECT_EQ(bytes[0], expected);
        // The first and last bytes are enough to notice a neighbour, since when two ranges
        // overlap, one of them begins inside the other.
        EXPECT_EQ(bytes[made[i].info.size - 1], expected);
    }
    const auto during = allocator.GetStatistics();
    EXPECT_EQ(during.allocation_count, before.allocation_count + made.size());
    for (const auto& m : made) {
        allocator.DestroyBuffer(m.buffer, m.allocation);
    }
    const auto after = allocator.GetStatistics();
    EXPECT_EQ(after.allocation_count, before.allocation_count);
    EXPECT_EQ(after.allocation_bytes, before.allocation_bytes);
    EXPECT_LE(after.block_count, before.block_count + 1); // one empty block kept for reuse
}

TEST_F(VulkanDevice, AllocatorImagesAndBudgetFailure) {
    auto& allocator = instance->GetAllocator();
    const auto info = Vk::Test::Image2D(VK_FORMAT_R8G8B8A8_UNORM, 64, 64,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    EXPECT_TRUE(allocator.FindMemoryTypeForImage(info, MemoryUsage::DeviceLocal));
    VkImage image = VK_NULL_HANDLE;
    MemoryAllocator::Allocation* allocation = nullptr;
    // The second setting asks for memory of the image's own, which is why the offset must be 0
    // below.
    ASSERT_EQ(allocator.CreateImage(info, {MemoryUsage::DeviceLocal, true}, &image, &allocation),
              VK_SUCCESS);
    // Taken before the image is destroyed, because the memory handle is needed afterwards to show
    // that its block has left the table, and the memory type for the request below.
    const auto image_info = allocator.GetAllocationInfo(allocation);
    EXPECT_EQ(image_info.offset, 0u); // dedicated
    allocator.DestroyImage(image, allocation);
    EXPECT_FALSE(MemoryBlockUse::Get().Find(reinterpret_cast<u64>(image_info.memory)));

    // More than a heap's budget is a result, not a crash.
    const u32 heap = allocator.MemoryProperties().memoryTypes[image_info.memory_type].heapIndex;
    // Asks for 4096 bytes more than the heap's budget. The type mask has a single bit set, so the
    // allocator cannot satisfy the request from another memory type.
    const VkMemoryRequirements huge{allocator.HeapBudget(heap) + 4096, 256,
                                    1u << image_info.memory_type};
    EXPECT_EQ(allocator.AllocateMemory(huge, {MemoryUsage::DeviceLocal}, false, &allocation),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

TEST_F(VulkanDevice, AllocatorPoolsKeepTheirOwnBlocks) {
    auto& allocator = instance->GetAllocator();
    const auto info =
        Vk::Test::Image2D(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 256, 256, VK_IMAGE_USAGE_SAMPLED_BIT);
    const auto type = allocator.FindMemoryTypeForImage(info, MemoryUsage::DeviceLocal);
    ASSERT_TRUE(type);
    // Blocks of 16 MiB. A 256x256 BC1 image is 64 * 64 blocks of 8 bytes, 32 KiB, so five of them
    // fit in one pool block with plenty of room.
    MemoryPool* pool = allocator.CreatePool(*type, 16 << 20, true);
    ASSERT_NE(pool, nullptr);
    const auto before = allocator.GetStatistics();
    std::vector<std::pair<VkImage, MemoryAllocator::Allocation*>> images(5);
    for (auto& [image, allocation] : images) {
        AllocationCreateInfo alloc;
        // Only the pool is set; the other fields keep their defaults.
        alloc.pool = pool;
        ASSERT_EQ(allocator.CreateImage(info, alloc, &image, &allocation), VK_SUCCESS);
    }
    const auto stats = allocator.GetPoolStatistics(pool);
    EXPECT_EQ(stats.block_count, 1u);
    EXPECT_EQ(stats.block_bytes, 16u << 20);
    EXPECT_EQ(stats.allocation_count, 5u);
    // A request larger than the pool's blocks fails as a result.
    const VkMemoryRequirements huge{32 << 20, 256, 1u << *type};
    MemoryAllocator::Allocation* none = nullptr;
    EXPECT_EQ(allocator.AllocateMemory(huge, {MemoryUsage::DeviceLocal, false, pool}, false,
                                       &none),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // The images are given back before their pool is destroyed, so the pool is empty by then and
    // its block can go with it.
    for (auto& [image, allocation] : images) {
        allocator.DestroyImage(image, allocation);
    }
    EXPECT_EQ(allocator.GetPoolStatistics(pool).allocation_count, 0u);
    allocator.DestroyPool(pool);
    const auto after = allocator.GetStatistics();
    // Unlike the general allocator, which may keep an empty block, a destroyed pool must leave no
    // block behind.
    EXPECT_EQ(after.block_count, before.block_count);
    EXPECT_EQ(after.allocation_count, before.allocation_count);
}

TEST_F(VulkanDevice, FormatCapabilitiesFromTheDevice) {
    EXPECT_TRUE(log->Contains("Block Texel View support: "));
    const auto rgba = instance->GetFormatFeatureFlags(VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_TRUE(rgba & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT);
    EXPECT_TRUE(rgba & VK_FORMAT_FEATURE_2_VERTEX_BUFFER_BIT); // buffer features count
    constexpr auto dsa = VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT;
    const VkFormat depth = instance->GetSupportedFormat(VK_FORMAT_D16_UNORM_S8_UINT, dsa);
    // Two answers are good: a format the device can use as a depth attachment, or the requested
    // format itself, handed back unchanged when nothing better is found.
    EXPECT_TRUE((instance->GetFormatFeatureFlags(depth) & dsa) != 0 ||
                depth == VK_FORMAT_D16_UNORM_S8_UINT);
}

TEST_F(VulkanDevice, HostImportProbeOverAMappedRange) {
    constexpr std::size_t Size = 4 << 20;
    void* mapped = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const u64 start = reinterpret_cast<u64>(mapped);
    // The first range starts 0x100 bytes into a page on purpose, as imports need aligned pointers
    // and the probe has to widen it. The second has no address or size, standing for a range that
    // is not known yet.
    const HostImportRange ranges[] = {{"mapped", start + 0x100, 0x1000}, {"arena", 0, 0}};
    log->Clear();
    ProbeHostImportRanges(*instance, ranges);
    // The probe is done with the pages here. The checks below use the address only as a number to
    // look for in the log.
    munmap(mapped, Size);
    // Without the extension the probe has just one thing to say, and the remaining checks do not
    // apply.
    if (!instance->Flags().external_memory_host) {
        EXPECT_TRUE(log->Contains("Host import probe: VK_EXT_external_memory_host not supported"));
        return;
    }
    EXPECT_TRUE(log->Contains("Host import probe: pointers aligned to "));
    // The log must show the address as it was asked for, not the page start it was rounded to.
    EXPECT_TRUE(log->Contains(fmt::format("Host import probe: mapped at {:#x}, HostAllocationEXT: ",
                                          start + 0x100)));
    EXPECT_TRUE(log->Contains("Host import probe: mapped at"));
    EXPECT_TRUE(log->Contains("HostMappedForeignMemoryEXT: "));
    EXPECT_TRUE(log->Contains("Host import probe: arena: not known yet"));
    // Two pages from 0x100 past a page start: 8 KiB, shown as 0 MB, with a buffer bound.
    EXPECT_TRUE(log->Contains("HostAllocationEXT: imported 0 MB as type"));
    EXPECT_TRUE(log->Contains(", buffer bound, freed in "));
}

} // namespace
} // namespace Render::Vk
