/*
 * Records a compute pass that gathers the bitmap's set bits into a readback slot, and later hands
 * the pages listed there to the buffer cache. Each recorded parse leaves its scheduler tick in
 * slot_ticks, where 0 means the slot holds nothing to apply. Once the GPU has passed that tick,
 * the slot is read, its list is checked and merged into ranges, and the tick is reset. The slots
 * are used in turn, so a new parse waits for an old one only when the ring has come round to a
 * slot still in use.
 */
#include "render/buffer_cache/fault_manager.h"

#include <algorithm>
#include <cstring>
#include "common/assert.h"
#include "common/logging/log.h"
#include "render/buffer_cache/buffer.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "shaders/fault_manager_shaders.h"

namespace Render {

FaultManager::FaultManager(const Vk::Instance& instance_, Vk::Scheduler& scheduler_,
                           BufferCache& cache, u32 page_bits_, u64 page_count_)
    : instance{instance_}, scheduler{scheduler_}, buffer_cache{cache}, page_bits{page_bits_},
      page_size{u64{1} << page_bits_}, page_count{page_count_},
      fault_buffer_size{page_count_ / 8} {
    // The bitmap is parsed in 32-bit words, so the pages have to fill whole words; 2^20 pages take
    // 32768 words, or 128 KiB.
    ASSERT_MSG(page_count % 32 == 0 && page_count != 0, "Fault bitmap of {} pages", page_count);
    fault_buffer = std::make_unique<Buffer>(instance, 0, fault_buffer_size,
                                            MemoryUsage::DeviceLocal, "Fault Buffer");
    download_buffer = std::make_unique<Buffer>(instance, 0, SlotCount * SlotBytes,
                                               MemoryUsage::HostCached, "Fault Download Buffer");
    ASSERT_MSG(download_buffer->MappedSize() != 0, "The fault download buffer is not mapped");

    const VkDevice device = instance.GetDevice();
    auto& d = Vk::Dispatch();
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Push descriptors go straight into the command buffer, so no pool or set has to be kept while
    // the slot's offset changes from parse to parse.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    Vk::Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &descriptor_set_layout),
              "Failed to create the fault parser's descriptor set layout");

    const VkShaderModule module = Vk::CompileSPV(Vk::Shaders::FaultBufferParserCompSpv, device);
    ASSERT_MSG(module, "Failed to create the fault parser's shader module");
    Vk::SetObjectName(device, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(module),
                      "Fault Buffer Parser");

    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &descriptor_set_layout;
    Vk::Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout),
              "Failed to create the fault parser's pipeline layout");

    const u32 constants[2] = {page_bits, MaxPageFaults};
    // Constant 0 takes the four bytes at offset 0 (page_bits), constant 1 those at offset 4
    // (MaxPageFaults).
    const VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
    const VkSpecializationInfo specialization{2, entries, sizeof(constants), constants};
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                  nullptr,
                  0,
                  VK_SHADER_STAGE_COMPUTE_BIT,
                  module,
                  "main",
                  &specialization};
    info.layout = pipeline_layout;
    const VkResult result =
        d.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // A finished pipeline no longer needs its module, so the module goes before the result is
    // checked.
    d.vkDestroyShaderModule(device, module, nullptr);
    Vk::Check(result, "Failed to create the fault parser's pipeline");
    Vk::SetObjectName(device, VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<u64>(pipeline),
                      "Fault Buffer Parser Pipeline");

    // The bitmap starts clear: the parser's clearing is otherwise its only reset. (Through the
    // upload command buffer, which runs ahead of the session's main one.)
    const VkCommandBuffer cmd = scheduler.UploadCommandBuffer();
    d.vkCmdFillBuffer(cmd, fault_buffer->Handle(), 0, VK_WHOLE_SIZE, 0);
    VkBufferMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = fault_buffer->Handle();
    barrier.size = VK_WHOLE_SIZE;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.bufferMemoryBarrierCount = 1;
    dep.pBufferMemoryBarriers = &barrier;
    d.vkCmdPipelineBarrier2(cmd, &dep);
}

FaultManager::~FaultManager() {
    // The objects go once the GPU has finished the last parse (the scheduler drops operations
    // still queued when it goes, so they are not deferred to it).
    if (last_tick != 0) {
        // This wait covers the two buffers as well, which their unique_ptrs release after this
        // body.
        scheduler.Wait(last_tick);
    }
    const VkDevice device = instance.GetDevice();
    auto& d = Vk::Dispatch();
    d.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    d.vkDestroyPipeline(device, pipeline, nullptr);
    d.vkDestroyDescriptorSetLayout(device, descriptor_set_layout, nullptr);
}

void FaultManager::ProcessFaultBuffer() {
    ApplyCompletedSlots();
    const u32 s = current_slot;
    // A tick still set after the pass above means the GPU was busy with this slot. Its list has to
    // be applied before the fill below wipes it, or those faults would be lost.
    if (slot_ticks[s] != 0) {
        scheduler.Wait(slot_ticks[s]);
        ApplySlot(s);
    }

    // Vulkan allows neither a buffer fill nor a dispatch inside a rendering pass.
    scheduler.EndRendering();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    auto& d = Vk::Dispatch();
    const VkBuffer download = download_buffer->Handle();
    const VkBuffer faults = fault_buffer->Handle();
    const u64 slot_offset = u64{s} * SlotBytes;

    // The slot starts empty: cleared by the GPU, so the host never writes the mapping.
    d.vkCmdFillBuffer(cmd, download, slot_offset, SlotBytes, 0);
    // The first barrier makes bits set by earlier shaders visible to the parser. The second orders
    // the slot's fill before the parser's writes, which the zeros could otherwise overwrite.
    VkBufferMemoryBarrier2 before[2]{};
    before[0] = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    before[0].srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    before[0].srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT;
    before[0].dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    before[0].dstAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
    before[0].srcQueueFamilyIndex = before[0].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    before[0].buffer = faults;
    before[0].size = VK_WHOLE_SIZE;
    before[1] = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    before[1].srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    before[1].srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    before[1].dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    before[1].dstAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
    before[1].srcQueueFamilyIndex = before[1].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    before[1].buffer = download;
    before[1].offset = slot_offset;
    before[1].size = SlotBytes;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.bufferMemoryBarrierCount = 2;
    dep.pBufferMemoryBarriers = before;
    d.vkCmdPipelineBarrier2(cmd, &dep);

    auto& state = scheduler.GetDynamicState();
    // The dynamic state remembers the bound compute pipeline, so a bind made here has to be noted
    // there, or a later dispatch could skip a bind it needs.
    if (state.bound_compute_pipeline != pipeline ||
        (state.dirty & Vk::DynamicState::ComputePipelineStale) != 0) {
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        state.bound_compute_pipeline = pipeline;
        state.dirty &= ~u32{Vk::DynamicState::ComputePipelineStale};
    }
    // The slot's offset sits in the descriptor, so the shader's list starts at the beginning of
    // its binding whichever slot is in use.
    const VkDescriptorBufferInfo infos[2] = {{faults, 0, fault_buffer_size},
                                             {download, slot_offset, SlotBytes}};
    VkWriteDescriptorSet writes[2]{};
    for (u32 i = 0; i < 2; ++i) {
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 2,
                                writes);
    // For 2^20 pages this is 32768 words in 512 groups.
    d.vkCmdDispatch(cmd, DispatchGroups(), 1, 1);

    // Later shaders set bits again; the host reads the slot once the GPU is done.
    VkBufferMemoryBarrier2 after[2]{};
    after[0] = before[0];
    after[0].srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    after[0].srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT;
    after[0].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    after[0].dstAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
    after[1] = before[1];
    after[1].srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    after[1].srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT;
    // Waiting for the tick alone does not make shader writes visible to the host; this barrier
    // does.
    after[1].dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    after[1].dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    dep.pBufferMemoryBarriers = after;
    d.vkCmdPipelineBarrier2(cmd, &dep);

    slot_ticks[s] = scheduler.CurrentTick();
    last_tick = slot_ticks[s];
    current_slot = (s + 1) % SlotCount;
}

void FaultManager::ApplyCompletedSlots() {
    // Oldest first, so the log reads in the order the frames ran.
    for (u32 i = 0; i < SlotCount; ++i) {
        // current_slot is the next to be overwritten and so the oldest: from 3 the order is 3 to
        // 7, then 0 to 2.
        const u32 s = (current_slot + i) % SlotCount;
        if (slot_ticks[s] != 0 && scheduler.GetMasterSemaphore().IsFree(slot_ticks[s])) {
            ApplySlot(s);
        }
    }
}

// Only to be called once the GPU has passed the slot's tick, as the list may be incomplete before
// that.
void FaultManager::ApplySlot(u32 slot) {
    const u64 offset = u64{slot} * SlotBytes;
    download_buffer->SyncMapped(offset, SlotBytes);
    const std::span<const u8> bytes{download_buffer->MappedData() + offset, SlotBytes};
    for (const auto& [begin, end] : MergeFaultList(bytes, page_size, page_count)) {
        buffer_cache.RepairBdaEntries(begin, end);
        // Made resident and uploaded whatever its size: a small range served by a stream
        // copy would stay uncached and fault again every frame.
        buffer_cache.UploadRange(begin, end - begin);
    }
    // Marks the slot empty, so that its faults are not applied a second time.
    slot_ticks[slot] = 0;
}

// The slot is read as 8-byte entries: entry 0 begins with the 32-bit count, the addresses follow
// from entry 1. With 16 KiB pages, 0x8000, 0x4000, 0x8000 and 0x10000 become [0x4000, 0xC000) and
// [0x10000, 0x14000).
std::vector<std::pair<VAddr, VAddr>> FaultManager::MergeFaultList(std::span<const u8> slot,
                                                                  u64 page_size,
                                                                  u64 page_count) {
    std::vector<std::pair<VAddr, VAddr>> ranges;
    // A shorter slot has no room for the count, and size / 8 - 1 below would wrap to a huge
    // number.
    if (slot.size() < 8) {
        return ranges;
    }
    u32 count = 0;
    std::memcpy(&count, slot.data(), sizeof(count));
    // An 8 KiB slot has 1024 entries and so room for 1023 addresses; a larger count is cut to
    // that, which keeps the reads inside the slot.
    const u64 room = std::min<u64>(MaxPageFaults - 1, slot.size() / 8 - 1);
    const u64 n = std::min<u64>(count, room);
    const u64 limit = page_count * page_size;
    std::vector<VAddr> pages;
    pages.reserve(n);
    for (u64 i = 1; i <= n; ++i) {
        VAddr address = 0;
        std::memcpy(&address, slot.data() + i * 8, sizeof(address));
        if (address % page_size != 0 || address >= limit) {
            LOG_WARNING(Render_Vulkan, "Fault list entry {} is not a page of the bitmap: {:#x}",
                        i, address);
            continue;
        }
        LOG_INFO(Render_Vulkan, "Accessed non-GPU cached memory at {:#x}", address);
        pages.push_back(address);
    }
    std::sort(pages.begin(), pages.end());
    for (const VAddr page : pages) {
        // As the pages are sorted, only the last range can touch the next page. An end equal to
        // the page means a neighbour, a greater one a repeat.
        if (!ranges.empty() && ranges.back().second >= page) {
            ranges.back().second = std::max(ranges.back().second, page + page_size);
        } else {
            ranges.emplace_back(page, page + page_size);
        }
    }
    return ranges;
}

} // namespace Render
