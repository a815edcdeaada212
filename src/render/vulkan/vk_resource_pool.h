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
/// has passed their last use. Used by one thread at a time.
///
/// A pool's last use is the tick of the submission that carries the last command using one of
/// its sets. A set committed for the command buffer being recorded is used at the current
/// tick. A set committed for a command list that is played later (a part of a run of draws)
/// is used at whatever tick is current when the list is played, and a flush between its
/// commit and the list's play moves that tick on. So between Hold and Release every pool a set
/// comes from, the current one and any retired meanwhile, is marked as used by lists not
/// played yet, which no GPU tick passes; Release gives those pools the tick under which the
/// last of the lists was played. A pool is thus never reset while a list still to be played,
/// or a submission the GPU has not finished, uses one of its sets.
class DescriptorHeap {
public:
    /// Hands an operation to run once the GPU has passed the current tick (the scheduler's
    /// DeferDelete). Without one, the destructor waits for retired pools that were submitted.
    using DeferFunction = Common::UniqueFunction<void, Common::UniqueFunction<void>>;

    static constexpr u32 SetsPerBatch = 32;
    /// The last use of a pool whose sets are in lists not played yet.
    static constexpr u64 NotPlayed = ~u64{0};

    DescriptorHeap(const Instance& instance, Semaphore* master_semaphore,
                   std::span<const VkDescriptorPoolSize> pool_sizes, u32 sets_per_pool = 1024,
                   DeferFunction defer = {});
    /// Pools whose last use the GPU has passed go at once, the others once it has (through the
    /// defer function). Call Release first when the heap is held.
    ~DescriptorHeap();
    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    /// A fresh set of the layout, for work submitted at or after the current tick (while
    /// held: for a list played later).
    VkDescriptorSet Commit(VkDescriptorSetLayout layout);

    /// The sets committed from now on go into command lists played later.
    void Hold();
    /// The lists that took the sets committed since Hold were played, the last of them into
    /// the command buffer of `tick`.
    void Release(u64 tick);
    bool Held() const { return held; }

    std::size_t RetiredPoolCount() const { return retired_pools.size(); }
    VkDescriptorPool CurrentPool() const { return current_pool; }
    /// The last use of the current pool: 0 while no set of it was handed out.
    u64 CurrentPoolLastUse() const { return current_last_use; }
    /// The last use of the oldest retired pool (the next one to be reused), 0 without one.
    u64 OldestRetiredLastUse() const {
        return retired_pools.empty() ? 0 : retired_pools.front().second;
    }

private:
    struct Spare {
        std::array<VkDescriptorSet, SetsPerBatch> sets{};
        u32 count = 0;
    };

    void CreateDescriptorPool();
    VkResult AllocateBatch(VkDescriptorSetLayout layout, Spare& spare);
    /// The current pool handed out a set.
    VkDescriptorSet Use(VkDescriptorSet set);

    VkDevice device;
    Semaphore* master_semaphore;
    u32 sets_per_pool;
    std::span<const VkDescriptorPoolSize> pool_sizes;
    VkDescriptorPool current_pool = VK_NULL_HANDLE;
    u64 current_last_use = 0;
    bool held = false;
    /// Oldest first; their last uses never decrease along the queue.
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
