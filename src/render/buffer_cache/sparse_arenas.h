#pragma once

#include <memory>
#include <span>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/types.h"
#include "render/buffer_cache/arena_set.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {
class Instance;
}

namespace Render {

/// The binds queued for one buffer.
struct PendingArenaBinds {
    Buffer* target = nullptr;
    boost::container::small_vector<VkSparseMemoryBind, 32> binds;
};

/// What the sparse arenas need of the device: buffers without memory, memory to bind, and the
/// bind submission. The Vulkan form is VulkanSparseBinder; tests give a fake.
class SparseBinder {
public:
    struct BindWait {
        VkSemaphore semaphore = VK_NULL_HANDLE;
        u64 value = 0;
    };

    virtual ~SparseBinder() = default;
    /// A sparse buffer over [guest_base, guest_base + size) with no memory bound.
    virtual std::unique_ptr<Buffer> CreateArena(VAddr guest_base, u64 size) = 0;
    /// Device memory of the sparse memory type; failure is fatal.
    virtual VkDeviceMemory AllocateMemory(u64 size) = 0;
    /// Submits every bind in one call (the queue's mutex is held); the next queue
    /// submission waits for the semaphore to reach the value.
    virtual BindWait Bind(std::span<const PendingArenaBinds> binds) = 0;
};

/// Sparse arenas: buffers whose guest base is a multiple of 4 GiB and whose size is whole 4 GiB
/// arena pages, given memory block by block where the GPU uses them. Memory comes from 64 MiB
/// chunks (requests of at most 16 MiB; larger ones get memory of their own) and is never given
/// back while the set lives. A request over two arena pages served by different arenas (or one
/// and none) gets one new arena of their summed size with the same memory bound again, so the
/// new arena shows exactly what the old ones did; binds wait for the next queue submission.
class SparseArenas final : public ArenaSet {
public:
    static constexpr u64 ArenaPageBits = 32;
    static constexpr u64 ArenaPageSize = u64{1} << ArenaPageBits;
    static constexpr u64 ChunkSize = 64 << 20;
    static constexpr u64 MaxCarved = 16 << 20;

    /// One run of blocks [first, end) backed by memory from memory_offset (in blocks) on.
    struct ResidentRecord {
        u64 first = 0;
        u64 end = 0;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        u64 memory_offset = 0;
    };

    SparseArenas(std::unique_ptr<SparseBinder> binder, u64 block_bits);
    ~SparseArenas() override;

    /// Null for a range over more than two arena pages (a 32-bit request never is).
    Buffer* GetArena(VAddr address, u64 size) override;
    void Back(Buffer& arena, std::span<const std::pair<u64, u64>> ranges) override;
    bool HasPendingBinds() const override { return !pending.empty(); }
    void SubmitPendingBinds(Vk::SubmitInfo& submit) override;
    bool IsSparse() const override { return true; }

    /// Whether memory backs the block.
    bool IsBacked(u64 block) const;
    const std::vector<ResidentRecord>& Resident() const { return resident; }
    const std::vector<PendingArenaBinds>& Pending() const { return pending; }
    /// After a bind call of took_ns: logs it when it took 2 ms or more; true when it did.
    bool ReportSlowBind(u64 took_ns) const;

private:
    struct Memory {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        u64 offset = 0;
    };
    /// n bytes carved from the current chunk (a new one when they do not fit) or, past 16 MiB,
    /// memory of their own.
    Memory Obtain(u64 n);
    PendingArenaBinds& PendingFor(Buffer& target);
    /// Adds the record, cutting what it overlaps, and merges records that continue each other.
    void Insert(ResidentRecord record);

    std::unique_ptr<SparseBinder> binder;
    u64 block_bits;
    std::vector<ResidentRecord> resident;
    std::vector<PendingArenaBinds> pending;
    VkDeviceMemory chunk = VK_NULL_HANDLE;
    u64 chunk_used = 0;
};

/// Binds arena memory through the device's graphics queue, which must support sparse binding.
class VulkanSparseBinder final : public SparseBinder {
public:
    /// Null (with the reason logged) when the device cannot bind sparse buffer memory, or its
    /// sparse alignment does not divide blocks of 2^block_bits bytes.
    static std::unique_ptr<VulkanSparseBinder> Create(const Vk::Instance& instance,
                                                      u64 block_bits);
    ~VulkanSparseBinder() override;

    std::unique_ptr<Buffer> CreateArena(VAddr guest_base, u64 size) override;
    VkDeviceMemory AllocateMemory(u64 size) override;
    BindWait Bind(std::span<const PendingArenaBinds> binds) override;

private:
    VulkanSparseBinder(const Vk::Instance& instance, u32 memory_type, VkSemaphore semaphore);

    const Vk::Instance& instance;
    u32 memory_type;
    VkSemaphore semaphore;
    u64 next_value = 1;
    std::vector<VkDeviceMemory> memories;
};

} // namespace Render
