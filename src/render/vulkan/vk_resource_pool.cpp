/*
 * Reuses Vulkan objects once the GPU has finished with them, judged by semaphore ticks.
 * ResourcePool stamps a slot with the current tick when handing it out and offers it again after
 * the GPU reaches that tick; CommandPool keeps one command buffer per slot. DescriptorHeap tracks
 * whole pools instead: Commit hands out sets in batches, retires a full pool with its last use,
 * and resets the oldest retired one when its tick has passed. Between Hold and Release, pools in
 * use are marked NotPlayed, and Release gives them their real tick.
 */
#include "render/vulkan/vk_resource_pool.h"

#include <algorithm>
#include <fmt/format.h>
#include "common/assert.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_semaphore.h"

namespace Render::Vk {

ResourcePool::ResourcePool(Semaphore* master_semaphore_, u64 growth_step_)
    : master_semaphore{master_semaphore_}, growth_step{growth_step_} {}

ResourcePool::~ResourcePool() = default;

std::optional<u64> ResourcePool::Search(u64 gpu_tick, u64 from, u64 to) const {
    for (u64 i = from; i < to; ++i) {
        if (slot_ticks[i] <= gpu_tick) {
            return i;
        }
    }
    return std::nullopt;
}

// With slot ticks 5, 6, 7, 8, a search start of 0 and the GPU at 5, slot 0 is taken and restamped
// with the current tick, and the next search starts at 1.
u64 ResourcePool::CommitResource() {
    const u64 count = slot_ticks.size();
    std::optional<u64> found = Search(master_semaphore->KnownGpuTick(), search_start, count);
    if (!found) {
        // The known tick is tried first; only a miss pays for a refresh, after which the search
        // also wraps to the slots before search_start.
        master_semaphore->Refresh();
        const u64 gpu = master_semaphore->KnownGpuTick();
        found = Search(gpu, search_start, count);
        if (!found) {
            found = Search(gpu, 0, search_start);
        }
    }
    if (!found) {
        slot_ticks.resize(count + growth_step, 0);
        Allocate(count, count + growth_step);
        found = count;
    }
    const u64 slot = *found;
    slot_ticks[slot] = master_semaphore->CurrentTick();
    search_start = (slot + 1) % slot_ticks.size();
    return slot;
}

CommandPool::CommandPool(const Instance& instance, Semaphore* master_semaphore)
    : ResourcePool{master_semaphore, 4}, device{instance.GetDevice()} {
    // Buffers come back one at a time while others of the pool may still be executing, so each
    // must be resettable on its own.
    const VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                       VK_COMMAND_POOL_CREATE_TRANSIENT_BIT |
                                           VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                       instance.GetQueueFamilyIndex()};
    const VkResult r = Dispatch().vkCreateCommandPool(device, &info, nullptr, &pool);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create command pool: {}", ResultName(r));
    SetObjectName(device, VK_OBJECT_TYPE_COMMAND_POOL, reinterpret_cast<u64>(pool),
                  "CommandPool");
}

// Destroying the pool also frees its command buffers, so the GPU must be done with them by now.
CommandPool::~CommandPool() {
    if (pool) {
        Dispatch().vkDestroyCommandPool(device, pool, nullptr);
    }
}

// Only the new tail is filled: begin 4 and end 8 allocate four buffers into entries 4 to 7, and
// earlier handles stay as they are.
void CommandPool::Allocate(u64 begin, u64 end) {
    command_buffers.resize(end);
    const VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                           nullptr, pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                           static_cast<u32>(end - begin)};
    const VkResult r =
        Dispatch().vkAllocateCommandBuffers(device, &info, command_buffers.data() + begin);
    ASSERT(r == VK_SUCCESS);
    for (u64 i = begin; i < end; ++i) {
        SetObjectName(device, VK_OBJECT_TYPE_COMMAND_BUFFER,
                      reinterpret_cast<u64>(command_buffers[i]),
                      fmt::format("CommandPool: Command Buffer {}", i));
    }
}

VkCommandBuffer CommandPool::Commit() {
    return command_buffers[CommitResource()];
}

DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* master_semaphore_,
                               std::span<const VkDescriptorPoolSize> pool_sizes_,
                               u32 sets_per_pool_, DeferFunction defer_)
    : device{instance.GetDevice()}, master_semaphore{master_semaphore_},
      sets_per_pool{sets_per_pool_}, pool_sizes{pool_sizes_}, defer{std::move(defer_)} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    auto& d = Dispatch();
    // The current pool goes like a retired one: its sets may be in work the GPU has not
    // finished. One that never handed out a set is used by nothing.
    if (current_last_use == 0) {
        d.vkDestroyDescriptorPool(device, current_pool, nullptr);
    } else {
        retired_pools.emplace_back(current_pool, current_last_use);
    }
    // A pool the GPU has not passed yet is destroyed once it has. Waiting here for a tick that
    // was never submitted would never return. A pool still marked for lists not played (the
    // owner did not release it) is taken as used by the current tick.
    const u64 current = master_semaphore->CurrentTick();
    for (const auto& [pool, last_use] : retired_pools) {
        const u64 tick = std::min(last_use, current);
        if (master_semaphore->IsFree(tick)) {
            d.vkDestroyDescriptorPool(device, pool, nullptr);
        } else if (defer) {
            // Captured by value, since the heap may be gone when this runs.
            defer([device = device, pool = pool] {
                Dispatch().vkDestroyDescriptorPool(device, pool, nullptr);
            });
        } else {
            if (tick < current) {
                master_semaphore->Wait(tick);
            }
            d.vkDestroyDescriptorPool(device, pool, nullptr);
        }
    }
}

void DescriptorHeap::Hold() {
    held = true;
}

void DescriptorHeap::Release(u64 tick) {
    held = false;
    if (current_last_use == NotPlayed) {
        current_last_use = tick;
    }
    // The pools marked since Hold are the newest ones.
    for (auto it = retired_pools.rbegin(); it != retired_pools.rend() && it->second == NotPlayed;
         ++it) {
        // Retired ticks 5, 8, NotPlayed, NotPlayed become 5, 8, 12, 12 for a tick of 12; the walk
        // stops at the 8.
        it->second = tick;
    }
}

// Each set Commit returns passes through here, which keeps current_last_use at the newest use; a
// hold overrides it with NotPlayed until Release.
VkDescriptorSet DescriptorHeap::Use(VkDescriptorSet set) {
    current_last_use = held ? NotPlayed : std::max(current_last_use, master_semaphore->CurrentTick());
    return set;
}

// The flags do not allow freeing single sets: sets come back only when their whole pool is reset
// or destroyed.
void DescriptorHeap::CreateDescriptorPool() {
    const VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                          nullptr,
                                          VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT,
                                          sets_per_pool,
                                          static_cast<u32>(pool_sizes.size()),
                                          pool_sizes.data()};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    const VkResult r = Dispatch().vkCreateDescriptorPool(device, &info, nullptr, &pool);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create descriptor pool: {}", ResultName(r));
    current_pool = pool;
}

// Failure leaves the count at 0, so no stale handle is handed out. The pool must have room for at
// least SetsPerBatch sets, or even a fresh one fails.
VkResult DescriptorHeap::AllocateBatch(VkDescriptorSetLayout layout, Spare& spare) {
    std::array<VkDescriptorSetLayout, SetsPerBatch> layouts;
    layouts.fill(layout);
    const VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                           nullptr, current_pool, SetsPerBatch, layouts.data()};
    const VkResult r = Dispatch().vkAllocateDescriptorSets(device, &info, spare.sets.data());
    spare.count = r == VK_SUCCESS ? SetsPerBatch : 0;
    return r;
}

// Serves a spare set of the layout if one is left, else allocates a batch, else changes pool and
// tries once more.
VkDescriptorSet DescriptorHeap::Commit(VkDescriptorSetLayout layout) {
    auto& spare = spare_sets[layout];
    if (spare.count > 0) {
        return Use(spare.sets[--spare.count]);
    }
    const VkResult r = AllocateBatch(layout, spare);
    if (r == VK_SUCCESS) {
        return Use(spare.sets[--spare.count]);
    }
    ASSERT_MSG(r == VK_ERROR_OUT_OF_POOL_MEMORY || r == VK_ERROR_FRAGMENTED_POOL,
               "Unexpected error during descriptor set allocation: {}", ResultName(r));
    // Full: retired with its last use. Sets of the current batch that were never handed out
    // count as used with it.
    const u64 last_use = current_last_use == NotPlayed
                             ? NotPlayed
                             : std::max(current_last_use, master_semaphore->CurrentTick());
    retired_pools.emplace_back(current_pool, last_use);
    // The front is the oldest pool, or the one just retired if no other was waiting. While it is
    // still busy, younger ones are not checked and a new pool is created.
    const auto [oldest, tick] = retired_pools.front();
    if (tick == NotPlayed || master_semaphore->KnownGpuTick() < tick) {
        CreateDescriptorPool();
    } else {
        current_pool = oldest;
        retired_pools.pop_front();
        // Takes back every set of the pool at once, so it may only run after the GPU has passed
        // the pool's last use.
        const VkResult reset = Dispatch().vkResetDescriptorPool(device, current_pool, 0);
        ASSERT_MSG(reset == VK_SUCCESS, "Unexpected error resetting descriptor pool: {}",
                   ResultName(reset));
    }
    // Zero means that no set was handed out yet, which the destructor relies on.
    current_last_use = 0;
    // Every spare set belongs to the retired pool: none is handed out any more.
    spare_sets.clear();
    // Clearing the map destroyed the entry that spare refers to, so the layout is looked up again.
    auto& fresh = spare_sets[layout];
    const VkResult again = AllocateBatch(layout, fresh);
    ASSERT_MSG(again == VK_SUCCESS, "Unexpected error during descriptor set allocation {}",
               ResultName(again));
    return Use(fresh.sets[--fresh.count]);
}

} // namespace Render::Vk
