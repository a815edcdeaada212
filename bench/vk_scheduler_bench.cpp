// The scheduler's hot paths against their plain counterparts: ring records and their replay
// against a memcpy of the same bytes, Flush against a bare vkQueueSubmit, the range tracker
// against a bitmap, buffer access tracking against per-buffer bitmaps, the allocator against
// vkAllocateMemory per resource and the guest format lookup against an array index. The
// Vulkan figures run on the first device the loader offers.
#include <bitset>
#include <cstring>
#include <memory>
#include <random>
#include <vector>
#include <benchmark/benchmark.h>
#include "ratio_report.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace {

using namespace Render::Vk;

// The lambda runs on the first call only and its result is kept in the static, so the benchmarks
// that need a device share one Instance, which is never deleted. A failed loader leaves the
// pointer null for good: later calls return null without trying again, and callers must check for
// it before use.
Instance* Device() {
    static Instance* instance = [] {
        std::string why;
        return LoadVulkanLoader(&why) ? new Instance(WindowSystem::Headless, -1, false, false)
                                      : nullptr;
    }();
    return instance;
}

// An empty replay callback, so replaying a record costs only what the recorder itself spends on
// finding and calling it.
void NoOp(const void*, VkCommandBuffer*) {}

// Three u64 words make 24 bytes; both ring benchmarks copy this same payload.
struct Payload {
    u64 words[3];
};

void BM_RingRecordAndReplay(benchmark::State& state) {
    CommandRecorder recorder{nullptr};
    const Payload payload{{1, 2, 3}};
    for (auto _ : state) {
        for (int i = 0; i < 1024; ++i) {
            recorder.Write(&NoOp, payload);
        }
        // Draining inside the timed loop makes each counted item cover both the write of a record
        // and its replay.
        recorder.Drain();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
    // The 48 bytes per record are a fixed figure matching the stride of the memcpy benchmark, so
    // the two byte rates can be compared. Change both together, along with Payload.
    state.SetBytesProcessed(state.iterations() * 1024 * 48);
}
BENCHMARK(BM_RingRecordAndReplay);

void BM_MemcpyRecordBytes(benchmark::State& state) {
    std::vector<u8> ring(CommandRecorder::RingSize);
    const Payload payload{{1, 2, 3}};
    u64 position = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1024; ++i) {
            // A record never straddles the end: if the next 48 bytes do not fit, writing restarts
            // at 0. In a ring of 100 bytes, records would land at 0 and 48, and then 96 + 48 = 144
            // > 100 wraps the position.
            if (position + 48 > ring.size()) {
                position = 0;
            }
            u8* at = ring.data() + position;
            const ReplayFunction fn = &NoOp;
            std::memcpy(at, &fn, sizeof(fn));
            // The function pointer sits at offset 0 and the payload at 16 to 39, which leaves 8
            // unused bytes before the next record at 48.
            std::memcpy(at + 16, &payload, sizeof(payload));
            position += 48;
        }
        // Nothing reads the ring back, so without these two calls the compiler could drop the
        // copies and the loop would measure nothing.
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
    state.SetBytesProcessed(state.iterations() * 1024 * 48);
}
BENCHMARK(BM_MemcpyRecordBytes);

void BM_SchedulerFlush(benchmark::State& state) {
    Instance* instance = Device();
    if (!instance) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Scheduler scheduler{*instance};
    for (auto _ : state) {
        scheduler.Flush();
    }
    // Waits for the tick before the current one, after the timed loop has ended, so the GPU's
    // completion time is not part of the flush figure.
    scheduler.Wait(scheduler.CurrentTick() - 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchedulerFlush);

void BM_BareQueueSubmit(benchmark::State& state) {
    Instance* instance = Device();
    if (!instance) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    auto& d = Dispatch();
    const VkDevice device = instance->GetDevice();
    Semaphore semaphore{*instance};
    VkCommandPool pool;
    const VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                            VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                            instance->GetQueueFamilyIndex()};
    d.vkCreateCommandPool(device, &pool_info, nullptr, &pool);
    // Several empty command buffers in turn, each waited for only before it is used again: the
    // scheduler's flush does not wait for the GPU either.
    constexpr u32 InFlight = 8;
    VkCommandBuffer cmds[InFlight];
    const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                            nullptr, pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                            InFlight};
    d.vkAllocateCommandBuffers(device, &alloc, cmds);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // Recorded once, left empty and then resubmitted as they are. They are begun without the
    // simultaneous-use flag, so Vulkan forbids submitting one again while its earlier submission
    // is still pending.
    for (const VkCommandBuffer cmd : cmds) {
        d.vkBeginCommandBuffer(cmd, &begin);
        d.vkEndCommandBuffer(cmd);
    }
    u64 value = 0;
    for (auto _ : state) {
        // The first 8 submissions use fresh buffers and need no wait. At value 8 the next buffer
        // is cmds[0], last submitted with signal value 1, and 8 - 8 + 1 = 1 is what is waited for;
        // at value 9 it is cmds[1] and value 2.
        if (value >= InFlight) {
            semaphore.Wait(value - InFlight + 1); // the submission that last used this buffer
        }
        const VkCommandBuffer cmd = cmds[value % InFlight];
        // Incremented after the buffer is picked and before the submit: a timeline semaphore must
        // be signalled with a value above its current one, so the first submission signals 1, not
        // 0.
        ++value;
        const VkSemaphore handle = semaphore.Handle();
        const VkTimelineSemaphoreSubmitInfo timeline{
            VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 0, nullptr, 1, &value};
        // The timeline structure is chained through pNext and supplies the value for the one
        // signalled semaphore. No fence is passed, because completion is followed through that
        // semaphore.
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, &timeline, 0, nullptr, nullptr,
                                  1, &cmd, 1, &handle};
        d.vkQueueSubmit(instance->GetGraphicsQueue(), 1, &submit, VK_NULL_HANDLE);
    }
    // The last signalled value covers all earlier submissions too. The wait has to precede the
    // pool's destruction, which is invalid while any of its command buffers is pending.
    semaphore.Wait(value);
    d.vkDestroyCommandPool(device, pool, nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareQueueSubmit);

// The fixed seed gives both tracker benchmarks the same 1024 half-open ranges. A range begins
// below 32 MiB and is 1 to 65536 bytes long, so its end can pass 32 MiB by up to 65535 bytes; the
// bitmap's size has to allow for that.
struct RangeOps {
    std::vector<std::pair<u64, u64>> ranges;
    RangeOps() {
        std::mt19937_64 rng{3};
        for (int i = 0; i < 1024; ++i) {
            const u64 begin = rng() % (32 << 20);
            ranges.emplace_back(begin, begin + 1 + rng() % 65536);
        }
    }
};

void BM_RangeTracker(benchmark::State& state) {
    static const RangeOps ops;
    RangeTracker tracker;
    u64 stamp = 1;
    u64 hits = 0;
    for (auto _ : state) {
        // A new stamp for each pass takes the place of clearing the tracker, the step for which
        // the bitmap version pays with a reset.
        ++stamp;
        for (std::size_t i = 0; i < ops.ranges.size(); ++i) {
            const auto [b, e] = ops.ranges[i];
            // Odd entries add and even ones query, so a pass makes 512 of each, interleaved, and
            // queries run against a tracker that is still filling.
            if (i % 2) {
                tracker.Add(b, e, stamp);
            } else {
                hits += tracker.Overlaps(b, e, stamp);
            }
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * ops.ranges.size());
}
BENCHMARK(BM_RangeTracker);

// The plain alternative: a bitmap of units, cleared for every epoch.
void BM_BitmapTracker(benchmark::State& state) {
    static const RangeOps ops;
    // One bit per 256-byte unit, with room for ranges that run past 32 MiB: 131329 bits, while the
    // highest unit reachable is 131327. It lives on the heap because it takes about 16 KiB.
    auto bits = std::make_unique<std::bitset<((32 << 20) + 65536) / 256 + 1>>();
    u64 hits = 0;
    for (auto _ : state) {
        bits->reset();
        for (std::size_t i = 0; i < ops.ranges.size(); ++i) {
            const auto [b, e] = ops.ranges[i];
            bool any = false;
            // The end is exclusive, hence e - 1. The range 300 to 600 touches units 1 and 2,
            // whereas 300 to 512 touches only unit 1, since 511 >> 8 is 1.
            for (u64 u = b >> 8; u <= (e - 1) >> 8; ++u) {
                if (i % 2) {
                    bits->set(u);
                } else {
                    any |= bits->test(u);
                }
            }
            // For an entry that adds, any stays false and contributes nothing, so only queries are
            // counted.
            hits += any;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * ops.ranges.size());
}
BENCHMARK(BM_BitmapTracker);

// A frame's worth of tracked buffer accesses: 16 buffers, each range tested against the
// epoch's accesses as a caller does before recording, then tracked; the same draws repeat
// their bindings, and every 64th access ends the epoch.
struct AccessOps {
    // Bounds where an access begins, not where it ends: one can run up to 65535 bytes past Span.
    // Both the buffers and the bitmaps are therefore made 65536 bytes larger.
    static constexpr u64 Span = 4 << 20;
    struct Op {
        u32 buffer;
        u64 begin, size;
        bool write;
    };
    std::vector<Op> ops;
    AccessOps() {
        std::mt19937_64 rng{5};
        for (int i = 0; i < 1024; ++i) {
            const u64 begin = rng() % Span;
            // The braces evaluate their elements from left to right, so the random draws are taken
            // in a fixed order and the list is reproducible. About one access in four is a write.
            ops.push_back({static_cast<u32>(rng() % 16), begin, 1 + rng() % 65536, rng() % 4 == 0});
            // Half the accesses repeat an earlier binding.
            if (i % 2 && i > 8) {
                // The modulus leaves out the entry just appended, so a copy comes from an older
                // one. Odd i from 9 to 1023 add 508 copies, which brings the list to 1532 entries.
                ops.push_back(ops[rng() % (ops.size() - 1)]);
            }
        }
    }
};

void BM_TrackBufferAccess(benchmark::State& state) {
    Instance* instance = Device();
    if (!instance) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    static const AccessOps access;
    // The runtime refers to the scheduler, so it is declared after it. Locals are destroyed in
    // reverse: buffers first, then the runtime, then the scheduler.
    Scheduler scheduler{*instance};
    Runtime runtime{*instance, scheduler};
    std::vector<std::unique_ptr<Render::Buffer>> buffers;
    for (int i = 0; i < 16; ++i) {
        buffers.push_back(std::make_unique<Render::Buffer>(*instance, 0, AccessOps::Span + 65536,
                                                           Render::MemoryUsage::DeviceLocal));
    }
    u64 hazards = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < access.ops.size(); ++i) {
            const auto& op = access.ops[i];
            auto& buffer = *buffers[op.buffer];
            // The hazard test comes before the tracking call; the other way round, an access would
            // be checked against itself.
            hazards += op.write ? runtime.WriteHazard(buffer, op.begin, op.size)
                                : runtime.ReadHazard(buffer, op.begin, op.size);
            runtime.TrackBufferAccess(buffer, op.begin, op.size,
                                      VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT,
                                      VK_ACCESS_2_SHADER_READ_BIT |
                                          (op.write ? VK_ACCESS_2_SHADER_WRITE_BIT : 0),
                                      false);
            // With 1532 entries the epoch ends 23 times per pass, and the last 60 accesses carry
            // over into the next pass. The bitset version uses the same condition to keep its
            // epochs equal.
            if (i % 64 == 63) {
                // What a flush does to the epoch, without recording the barrier.
                ++runtime.barrier_epoch;
                runtime.memory_barrier.srcStageMask = 0;
                runtime.memory_barrier.srcAccessMask = 0;
            }
        }
    }
    benchmark::DoNotOptimize(hazards);
    state.SetItemsProcessed(state.iterations() * access.ops.size());
}
BENCHMARK(BM_TrackBufferAccess);

// The plain alternative: read and write bitmaps of units per buffer, cleared at every epoch.
void BM_BitsetAccessTest(benchmark::State& state) {
    static const AccessOps access;
    using Bits = std::bitset<(AccessOps::Span + 65536) / 256 + 1>;
    std::vector<std::unique_ptr<Bits>> reads, writes;
    for (int i = 0; i < 16; ++i) {
        reads.push_back(std::make_unique<Bits>());
        writes.push_back(std::make_unique<Bits>());
    }
    u64 hazards = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < access.ops.size(); ++i) {
            const auto& op = access.ops[i];
            auto& r = *reads[op.buffer];
            auto& w = *writes[op.buffer];
            // First and last unit touched, both inclusive: begin 250 with size 10 ends at byte 259
            // and gives units 0 and 1. The size must be at least 1, or the subtraction would step
            // back before begin.
            const u64 u0 = op.begin >> 8, u1 = (op.begin + op.size - 1) >> 8;
            bool hazard = false;
            for (u64 u = u0; u <= u1; ++u) {
                // A read conflicts with earlier writes, a write with earlier reads as well. Units
                // are coarse: a write to bytes 0 to 9 and a read of bytes 100 to 109 share unit 0
                // and count as a hazard.
                hazard |= w.test(u) || (op.write && r.test(u));
            }
            for (u64 u = u0; u <= u1; ++u) {
                // The read bit is set for writes too, matching the access mask of the runtime
                // benchmark, which always includes shader read.
                r.set(u);
                if (op.write) {
                    w.set(u);
                }
            }
            hazards += hazard;
            if (i % 64 == 63) {
                // Clears all 32 bitmaps, including those of buffers the epoch never touched; this
                // cost belongs to the comparison.
                for (int b = 0; b < 16; ++b) {
                    reads[b]->reset();
                    writes[b]->reset();
                }
            }
        }
    }
    benchmark::DoNotOptimize(hazards);
    state.SetItemsProcessed(state.iterations() * access.ops.size());
}
BENCHMARK(BM_BitsetAccessTest);

// Both allocation benchmarks create this same 64 KiB buffer, so they differ in how memory is
// obtained, not in what is created.
constexpr VkBufferCreateInfo BenchBuffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 65536,
                                         VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                             VK_BUFFER_USAGE_TRANSFER_DST_BIT};

void BM_AllocatorBuffer(benchmark::State& state) {
    Instance* instance = Device();
    if (!instance) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    auto& allocator = instance->GetAllocator();
    for (auto _ : state) {
        VkBuffer buffer;
        MemoryAllocator::Allocation* allocation;
        allocator.CreateBuffer(BenchBuffer, {MemoryUsage::DeviceLocal}, &buffer, &allocation);
        // Each buffer is released before the next is made, so this loop holds one allocation at a
        // time and measures a create and destroy pair, not a growing heap.
        allocator.DestroyBuffer(buffer, allocation);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocatorBuffer);

void BM_AllocateMemoryPerBuffer(benchmark::State& state) {
    Instance* instance = Device();
    if (!instance) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    auto& d = Dispatch();
    const VkDevice device = instance->GetDevice();
    // Looked up once, outside the timed loop, so the search does not count against the per-buffer
    // allocation.
    const auto type = instance->GetAllocator().FindMemoryType(~0u, MemoryUsage::DeviceLocal);
    for (auto _ : state) {
        VkBuffer buffer;
        d.vkCreateBuffer(device, &BenchBuffer, nullptr, &buffer);
        VkMemoryRequirements req;
        d.vkGetBufferMemoryRequirements(device, buffer, &req);
        // Uses the size the driver reports, which may be larger than the 65536 bytes requested.
        const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                        type.value_or(0)};
        VkDeviceMemory memory;
        d.vkAllocateMemory(device, &info, nullptr, &memory);
        d.vkBindBufferMemory(device, buffer, memory, 0);
        // The buffer goes before its memory, so it never outlives what it is bound to.
        d.vkDestroyBuffer(device, buffer, nullptr);
        d.vkFreeMemory(device, memory, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateMemoryPerBuffer);

void BM_SurfaceFormatLookup(benchmark::State& state) {
    u32 i = 0;
    for (auto _ : state) {
        // The low 6 bits of i form the first argument and the next 4 bits the second, walking 64 x
        // 16 = 1024 combinations; i = 130 gives 2 and 2. When i wraps at 2^32, a multiple of 1024,
        // the sequence continues unbroken.
        benchmark::DoNotOptimize(LiverpoolToVK::SurfaceFormat(i & 63, (i >> 6) & 15));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SurfaceFormatLookup);

void BM_ArrayIndex(benchmark::State& state) {
    // As many entries as the lookup benchmark has argument combinations, so both cycle through
    // 1024 positions.
    static std::array<VkFormat, 1024> table{};
    u32 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table[i & 1023]);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArrayIndex);

} // namespace

int main(int argc, char** argv) {
    // Each pair names the measured path first and its plain counterpart second. The strings are
    // the names under which BENCHMARK registers the functions, so a renamed benchmark has to be
    // renamed here as well.
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_RingRecordAndReplay", "BM_MemcpyRecordBytes"},
                                 {"BM_SchedulerFlush", "BM_BareQueueSubmit"},
                                 {"BM_RangeTracker", "BM_BitmapTracker"},
                                 {"BM_TrackBufferAccess", "BM_BitsetAccessTest"},
                                 {"BM_AllocatorBuffer", "BM_AllocateMemoryPerBuffer"},
                                 {"BM_SurfaceFormatLookup", "BM_ArrayIndex"}});
}
