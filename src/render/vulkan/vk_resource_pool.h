#pragma once

#include <array>
#include <optional>
#include <deque>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>
#include "common/types.h"
#include "common/unique_function.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

class Instance;
class Semaphore;

/// Numbered slots, each stamped with the tick of its last use; a slot is reused once the GPU
/// has passed that tick, and the pool grows by a fixed step when none is free.
class ResourcePool {
public:
    explicit ResourcePool(Semaphore* master_semaphore, u64 growth_step);
    virtual ~ResourcePool();
    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    std::size_t SlotCount() const { return slot_ticks.size(); }

protected:
    /// A slot whose previous use is complete, now stamped with the current tick.
    u64 CommitResource();
    /// Creates the resources of slots [begin, end).
    virtual void Allocate(u64 begin, u64 end) = 0;

private:
    std::optional<u64> Search(u64 gpu_tick, u64 from, u64 to) const;

    Semaphore* master_semaphore;
    u64 growth_step;
    u64 search_start = 0;
    std::vector<u64> slot_ticks;
};

/// Primary command buffers of the scheduler's queue family, reused by tick.
class CommandPool final : public ResourcePool {
public:
    CommandPool(const Instance& instance, Semaphore* master_semaphore);
    ~CommandPool() override;

    /// A command buffer whose previous submission the GPU has finished.
    VkCommandBuffer Commit();

protected:
    void Allocate(u64 begin, u64 end) override;

private:
    VkDevice device;
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> command_buffers;
};

/// Descriptor sets from pools that are retired when full and reset for reuse once the GPU
/// has passed them. Used by one thread at a time.
class DescriptorHeap {
public:
    /// Hands an operation to run once the GPU has passed the current tick (the scheduler's
    /// DeferDelete). Without one, the destructor waits for retired pools that were submitted.
    using DeferFunction = Common::UniqueFunction<void, Common::UniqueFunction<void>>;

    static constexpr u32 SetsPerBatch = 32;

    DescriptorHeap(const Instance& instance, Semaphore* master_semaphore,
                   std::span<const VkDescriptorPoolSize> pool_sizes, u32 sets_per_pool = 1024,
                   DeferFunction defer = {});
    ~DescriptorHeap();
    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    /// A fresh set of the layout, for work submitted at or after the current tick.
    VkDescriptorSet Commit(VkDescriptorSetLayout layout);

    std::size_t RetiredPoolCount() const { return retired_pools.size(); }
    VkDescriptorPool CurrentPool() const { return current_pool; }

private:
    struct Spare {
        std::array<VkDescriptorSet, SetsPerBatch> sets{};
        u32 count = 0;
    };

    void CreateDescriptorPool();
    VkResult AllocateBatch(VkDescriptorSetLayout layout, Spare& spare);

    VkDevice device;
    Semaphore* master_semaphore;
    u32 sets_per_pool;
    std::span<const VkDescriptorPoolSize> pool_sizes;
    VkDescriptorPool current_pool = VK_NULL_HANDLE;
    std::deque<std::pair<VkDescriptorPool, u64>> retired_pools;
    std::unordered_map<VkDescriptorSetLayout, Spare> spare_sets;
    DeferFunction defer;
};

/// The pool sizes of the pipeline cache's heap and of every draw worker's.
inline constexpr VkDescriptorPoolSize DefaultDescriptorPoolSizes[] = {
    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 512},
    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8192},
    {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 8192},
    {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},
    {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},
};

} // namespace Render::Vk
