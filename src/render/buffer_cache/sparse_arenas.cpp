/*
 * Backs ranges of guest addresses with sparse GPU buffers and gives them memory block by block.
 * GetArena finds, creates or merges the buffer for a range, Back allocates memory for blocks that
 * have none, and both only queue their binds in the pending list. SubmitPendingBinds hands that
 * list to the binder and makes the coming submission wait for the result, so it has to run before
 * work that uses newly backed blocks is submitted. The resident list ties the steps together:
 * sorted, disjoint, half-open block ranges with the memory behind them, from which a merged arena
 * is bound again without copying data. The Vulkan binder owns the device memory and the timeline
 * semaphore that orders binds before their use.
 */
#include "render/buffer_cache/sparse_arenas.h"

#include <algorithm>
#include <bit>
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render {

// The block size given here should be the one the binder was checked against, since binding
// offsets and sizes are made by shifting block numbers by it.
SparseArenas::SparseArenas(std::unique_ptr<SparseBinder> binder_, u64 block_bits_)
    : binder{std::move(binder_)}, block_bits{block_bits_} {}

// The arenas go (through the deferred free) after the binder freed the memory: the GPU is done
// with both by then.
SparseArenas::~SparseArenas() = default;

// Returns null for an empty range, one that passes the address limit, or one that touches more
// than two arena pages. Otherwise the result covers the whole range, but its blocks may still lack
// memory until Back is called for them.
Buffer* SparseArenas::GetArena(VAddr address, u64 size) {
    // The limit is compared by subtraction because address + size could overflow. The test before
    // it keeps that subtraction from wrapping.
    if (size == 0 || address >= AddressLimit || AddressLimit - address < size) {
        return nullptr;
    }
    const u64 p0 = address >> ArenaPageBits;
    // The last byte decides the page, so a range that ends exactly on a page boundary does not
    // pull in the next page.
    const u64 p1 = (address + size - 1) >> ArenaPageBits;
    if (p1 - p0 > 1) {
        return nullptr;
    }
    Buffer* const a = Find(p0 << ArenaPageBits);
    Buffer* const b = Find(p1 << ArenaPageBits);
    // Within a single page both lookups give the same answer, so everything past the next two
    // tests deals with two neighbouring pages and two different results.
    if (a && a == b) {
        return a;
    }
    if (!a && !b) {
        const VAddr base = p0 << ArenaPageBits;
        const u64 n = (p1 - p0 + 1) << ArenaPageBits;
        return Adopt(binder->CreateArena(base, n), {}, base >> GranuleBits,
                     (base + n - 1) >> GranuleBits);
    }
    // A page served by an arena beside one served by another (or by none): an arena ends where
    // the next begins, so the two make one run.
    LOG_WARNING(Render, "Migrating arena");
    const VAddr base = a ? a->CpuAddr() : p0 << ArenaPageBits;
    // A side without an arena contributes one empty page. If only the second page has an arena, of
    // two pages, the new one starts at the first page and is three pages long.
    const u64 n = (a ? a->SizeBytes() : ArenaPageSize) + (b ? b->SizeBytes() : ArenaPageSize);
    std::unique_ptr<Buffer> made = binder->CreateArena(base, n);
    // The memory the old arenas showed is bound again at the same places.
    const u64 l = base >> block_bits;
    // Both block bounds are absolute and the upper one is exclusive, as in the resident records.
    const u64 m = (base + n) >> block_bits;
    PendingArenaBinds& entry = PendingFor(*made);
    // Finds the first record that ends after the block. Ends are exclusive, so with records 0-4
    // and 6-9 a search for block 4 gives the second one.
    auto it = std::upper_bound(resident.begin(), resident.end(), l,
                               [](u64 block, const ResidentRecord& r) { return block < r.end; });
    for (; it != resident.end() && it->first < m; ++it) {
        // A record may reach past the new arena, so it is clipped first and its memory offset
        // moves with the cut. With l = 8, a record of blocks 6-12 at memory block 20 becomes a
        // bind of 4 blocks at arena offset 0 from memory block 22.
        const u64 u = std::max(it->first, l);
        const u64 w = std::min(it->end, m);
        entry.binds.push_back({(u - l) << block_bits, (w - u) << block_bits, it->memory,
                               (u - it->first + it->memory_offset) << block_bits, 0});
    }
    std::array<Buffer*, 2> replaced{};
    std::size_t count = 0;
    for (Buffer* old : {a, b}) {
        if (old && std::find(replaced.begin(), replaced.begin() + count, old) ==
                       replaced.begin() + count) {
            replaced[count++] = old;
        }
    }
    return Adopt(std::move(made), std::span{replaced.data(), count}, base >> GranuleBits,
                 (base + n - 1) >> GranuleBits);
}

// Takes half-open ranges of absolute block numbers. They should not overlap: the resident list is
// updated only after the gaps are collected, so a block named twice would be given memory twice.
void SparseArenas::Back(Buffer& arena, std::span<const std::pair<u64, u64>> ranges) {
    // The gaps of the resident list inside the ranges.
    std::vector<std::pair<u64, u64>> gaps;
    for (const auto& [s, e] : ranges) {
        u64 at = s;
        auto it = std::upper_bound(resident.begin(), resident.end(), s,
                                   [](u64 block, const ResidentRecord& r) { return block < r.end; });
        // Walks the records that meet the range, with `at` as the first block not yet accounted
        // for. For range 0-6 and a resident record 2-4, the loop yields gap 0-2 and leaves `at` at
        // 4, and the code after it adds gap 4-6.
        for (; it != resident.end() && it->first < e; ++it) {
            if (it->first > at) {
                gaps.emplace_back(at, it->first);
            }
            at = std::max(at, it->end);
        }
        if (at < e) {
            // Joins gaps that touch across two input ranges, so they share one allocation and one
            // bind.
            if (!gaps.empty() && gaps.back().second == at) {
                gaps.back().second = e;
            } else {
                gaps.emplace_back(at, e);
            }
        }
    }
    if (gaps.empty()) {
        return;
    }
    const u64 arena_first = arena.CpuAddr() >> block_bits;
    for (const auto& [s, e] : gaps) {
        // Bind offsets are relative to the arena, and a block before its start would wrap the
        // unsigned subtraction below.
        ASSERT_MSG(s >= arena_first && e <= arena_first + (arena.SizeBytes() >> block_bits),
                   "Blocks {:#x}-{:#x} lie outside their arena", s, e);
        const u64 n = (e - s) << block_bits;
        const Memory memory = Obtain(n);
        // Records count memory in blocks while Obtain returns bytes. The shift loses nothing
        // because carved sizes are whole blocks. From here on the blocks count as backed, although
        // their bind is still only queued.
        Insert({s, e, memory.memory, memory.offset >> block_bits});
        PendingFor(arena).binds.push_back(
            {(s - arena_first) << block_bits, n, memory.memory, memory.offset, 0});
    }
}

// With nothing queued the submission gets no extra wait. The list is cleared only after Bind
// returns, because the Vulkan structures built there point into it.
void SparseArenas::SubmitPendingBinds(Vk::SubmitInfo& submit) {
    if (pending.empty()) {
        return;
    }
    const s64 start = Common::SteadyNowNs();
    const SparseBinder::BindWait wait = binder->Bind(pending);
    ReportSlowBind(static_cast<u64>(Common::SteadyNowNs() - start));
    submit.AddWait(wait.semaphore, wait.value);
    pending.clear();
}

// Tells whether memory has been assigned to the block, which becomes true in Back before the bind
// is submitted.
bool SparseArenas::IsBacked(u64 block) const {
    const auto it = std::upper_bound(resident.begin(), resident.end(), block,
                                     [](u64 b, const ResidentRecord& r) { return b < r.end; });
    return it != resident.end() && it->first <= block;
}

// Returns whether the bind was slow enough to log, from 2 ms up. The logged total counts resident
// blocks, so it leaves out the unused rest of chunks that live_bytes includes.
bool SparseArenas::ReportSlowBind(u64 took_ns) const {
    if (took_ns < 2'000'000) {
        return false;
    }
    u64 blocks = 0;
    for (const ResidentRecord& r : resident) {
        blocks += r.end - r.first;
    }
    LOG_INFO(Render, "Sparse bind took {:.1f} ms, {} MB resident in total",
             static_cast<double>(took_ns) / 1e6, (blocks << block_bits) >> 20);
    return true;
}

// Large requests get an allocation of their own at offset 0; smaller ones are carved in sequence
// from a shared chunk, which saves device allocations. This relies on MaxCarved not exceeding
// ChunkSize. live_bytes grows by the whole chunk when one is opened, not by each carve.
SparseArenas::Memory SparseArenas::Obtain(u64 n) {
    if (n > MaxCarved) {
        live_bytes += n;
        return {binder->AllocateMemory(n), 0};
    }
    if (chunk == VK_NULL_HANDLE || chunk_used + n > ChunkSize) {
        // The rest of the old chunk is never used.
        chunk = binder->AllocateMemory(ChunkSize);
        chunk_used = 0;
        live_bytes += ChunkSize;
    }
    const Memory memory{chunk, chunk_used};
    chunk_used += n;
    return memory;
}

// Keeps one entry per arena, so its binds reach Vulkan as a single array. Use the returned
// reference before asking for another target, as adding an entry may move the others. The target's
// handle is read only in Bind, so the buffer must live until then.
PendingArenaBinds& SparseArenas::PendingFor(Buffer& target) {
    for (PendingArenaBinds& entry : pending) {
        if (entry.target == &target) {
            return entry;
        }
    }
    pending.push_back({&target, {}});
    return pending.back();
}

// Rebuilds the list with the new record replacing whatever it overlaps. Putting blocks 4-6 into a
// record 0-10 at memory block 0 leaves 0-4 at 0, the new record, and 6-10 at memory block 6. One
// split adds at most two records, hence the reserve.
void SparseArenas::Insert(ResidentRecord record) {
    std::vector<ResidentRecord> out;
    out.reserve(resident.size() + 2);
    const auto add = [&](const ResidentRecord& r) {
        if (!out.empty()) {
            ResidentRecord& last = out.back();
            // Records merge only if their memory is contiguous as well as their blocks, since a
            // record describes its memory by a single starting offset.
            if (last.end == r.first && last.memory == r.memory &&
                last.memory_offset + (last.end - last.first) == r.memory_offset) {
                last.end = r.end;
                return;
            }
        }
        out.push_back(r);
    };
    bool placed = false;
    for (const ResidentRecord& r : resident) {
        if (r.end <= record.first || r.first >= record.end) {
            if (!placed && r.first >= record.end) {
                add(record);
                placed = true;
            }
            add(r);
            continue;
        }
        // Overlapped: keep the parts outside the new record (a cut start moves its memory).
        if (r.first < record.first) {
            add({r.first, record.first, r.memory, r.memory_offset});
        }
        // The new record may overlap several old ones but must go in once, after the kept head of
        // the first.
        if (!placed) {
            add(record);
            placed = true;
        }
        if (r.end > record.end) {
            add({record.end, r.end, r.memory, r.memory_offset + (record.end - r.first)});
        }
    }
    // Reached when the list was empty or every old record ends at or before the new one's start.
    if (!placed) {
        add(record);
    }
    resident = std::move(out);
}

// Returns null, after logging the reason, when the device, queue family, block size or memory
// types do not suit sparse arenas, so the caller must handle a missing binder.
std::unique_ptr<VulkanSparseBinder> VulkanSparseBinder::Create(const Vk::Instance& instance,
                                                               u64 block_bits) {
    const VkPhysicalDeviceFeatures& features = instance.GetFeatures();
    if (!features.sparseBinding || !features.sparseResidencyBuffer) {
        LOG_INFO(Render, "Guest memory is mirrored in windows: the device has no sparse buffers");
        return nullptr;
    }
    const VkPhysicalDevice physical = instance.GetPhysicalDevice();
    u32 count = 0;
    Vk::Dispatch().vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    Vk::Dispatch().vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    const u32 family = instance.GetQueueFamilyIndex();
    // Vulkan accepts vkQueueBindSparse only on a queue whose family has this flag.
    if (family >= count || !(families[family].queueFlags & VK_QUEUE_SPARSE_BINDING_BIT)) {
        LOG_INFO(Render, "Guest memory is mirrored in windows: the queue binds no sparse memory");
        return nullptr;
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
    info.size = SparseArenas::ArenaPageSize;
    info.usage = BufferUsageFlags;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Asks for the requirements from the creation info alone, so no trial buffer is made. Flags
    // and usage should match those of real arenas, as the allowed memory types depend on them.
    const VkDeviceBufferMemoryRequirements query{
        VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS, nullptr, &info};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    const VkDevice device = instance.GetDevice();
    Vk::Dispatch().vkGetDeviceBufferMemoryRequirements(device, &query, &requirements);
    const u64 alignment = std::max<u64>(requirements.memoryRequirements.alignment, 1);
    // For a sparse buffer the alignment is also the bind granularity. A power of two no larger
    // than the cache's block divides it, so every whole-block offset is valid: 64 KiB passes with
    // 16 block bits but not with 12.
    if (!std::has_single_bit(alignment) || alignment > (u64{1} << block_bits)) {
        LOG_WARNING(Render,
                    "Guest memory is mirrored in windows: the sparse block of {:#x} bytes does "
                    "not divide the cache's {:#x}",
                    alignment, u64{1} << block_bits);
        return nullptr;
    }
    const VkPhysicalDeviceMemoryProperties& memory = instance.GetMemoryProperties();
    u32 type = ~u32{0};
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        if ((requirements.memoryRequirements.memoryTypeBits >> i & 1) &&
            (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
            type = i;
            break;
        }
    }
    if (type == ~u32{0}) {
        LOG_WARNING(Render, "Guest memory is mirrored in windows: no device-local sparse memory");
        return nullptr;
    }
    // A timeline semaphore lets one object serve all binds, with a higher value for each.
    const VkSemaphoreTypeCreateInfo timeline{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                             VK_SEMAPHORE_TYPE_TIMELINE, 0};
    const VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &timeline};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    Vk::Check(Vk::Dispatch().vkCreateSemaphore(device, &semaphore_info, nullptr, &semaphore),
              "Failed to create the arena bind semaphore");
    LOG_INFO(Render, "Guest memory is mirrored in sparse arenas (memory type {})", type);
    return std::unique_ptr<VulkanSparseBinder>{new VulkanSparseBinder{instance, type, semaphore}};
}

VulkanSparseBinder::VulkanSparseBinder(const Vk::Instance& instance_, u32 memory_type_,
                                       VkSemaphore semaphore_)
    : instance{instance_}, memory_type{memory_type_}, semaphore{semaphore_} {}

// Frees everything AllocateMemory handed out, so the GPU must have finished with the arenas and
// the semaphore by now.
VulkanSparseBinder::~VulkanSparseBinder() {
    const VkDevice device = instance.GetDevice();
    for (const VkDeviceMemory memory : memories) {
        Vk::Dispatch().vkFreeMemory(device, memory, nullptr);
    }
    Vk::Dispatch().vkDestroySemaphore(device, semaphore, nullptr);
}

std::unique_ptr<Buffer> VulkanSparseBinder::CreateArena(VAddr guest_base, u64 size) {
    return std::make_unique<Buffer>(instance, guest_base, size, MemoryUsage::Sparse);
}

VkDeviceMemory VulkanSparseBinder::AllocateMemory(u64 size) {
    // Arenas have device addresses, so their memory must allow them.
    const VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, nullptr,
                                          VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags, size,
                                    memory_type};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Vk::Check(Vk::Dispatch().vkAllocateMemory(instance.GetDevice(), &info, nullptr, &memory),
              "Failed to allocate arena memory");
    // The binder keeps ownership; callers hold the bare handle and must not free it.
    memories.push_back(memory);
    return memory;
}

// Submits the binds as one batch and returns the semaphore value that marks their completion. The
// infos point into the caller's vectors, which must stay unchanged until the queue call returns.
SparseBinder::BindWait VulkanSparseBinder::Bind(std::span<const PendingArenaBinds> binds) {
    std::vector<VkSparseBufferMemoryBindInfo> infos;
    infos.reserve(binds.size());
    for (const PendingArenaBinds& entry : binds) {
        // An entry can be empty, for instance after a merge of arenas with no resident blocks, and
        // Vulkan requires a bind count above zero. The batch is submitted even if no entry
        // remains, so the returned value is still signalled.
        if (!entry.binds.empty()) {
            infos.push_back({entry.target->Handle(), static_cast<u32>(entry.binds.size()),
                             entry.binds.data()});
        }
    }
    // Each signal must exceed the semaphore's current value, which starts at 0, so values are
    // never reused.
    const u64 value = next_value++;
    const VkTimelineSemaphoreSubmitInfo timeline{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                                 nullptr, 0, nullptr, 1, &value};
    VkBindSparseInfo bind{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO, &timeline};
    bind.bufferBindCount = static_cast<u32>(infos.size());
    bind.pBufferBinds = infos.data();
    bind.signalSemaphoreCount = 1;
    bind.pSignalSemaphores = &semaphore;
    const VkResult r = Vk::Dispatch().vkQueueBindSparse(
        static_cast<VkQueue>(instance.GetGraphicsQueue()), 1, &bind, VK_NULL_HANDLE);
    // Handled ahead of the general check so that a lost device gets its own report first.
    if (r == VK_ERROR_DEVICE_LOST) {
        Vk::ReportDeviceLost();
        UNREACHABLE_MSG("Device lost during submit");
    }
    Vk::Check(r, "Failed to bind arena memory");
    return {semaphore, value};
}

} // namespace Render
