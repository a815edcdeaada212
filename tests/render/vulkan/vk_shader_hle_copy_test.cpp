// The range-copy shader's dispatch done as buffer copies through the buffer cache, on the CPU
// device with synchronisation validation, against a CPU model of the shader.

#include "render/amdgpu/guest_memory.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/buffer_cache/copy_pool.h"
#include "render/page_manager.h"
#include "render/vulkan/vk_shader_hle.h"
#include "render/vulkan/vk_test_device.h"
#include "shader_translator/info.h"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace Render::Vk {
namespace {

// The three ranges stay apart inside the 8 MiB of guest bytes: commands at the start, source
// elements from 1 to 3 MiB, destination elements from 4 to 6 MiB.
constexpr u64 MiB = 1 << 20;
constexpr VAddr Base = 0x10'0000'0000;
constexpr VAddr Commands = Base;
constexpr VAddr Source = Base + 1 * MiB;
constexpr VAddr Destination = Base + 4 * MiB;
constexpr u32 Stride = 16;

/// Guest memory of the test's own over [Base, Base + size), for the cache and the planner.
struct GuestBytes final : AmdGpu::GuestMemory {
    explicit GuestBytes(u64 size) : bytes(size) {
        // The multiplier is odd, so each aligned offset here gets a different word and a copy from
        // the wrong element shows up in a comparison. The size must be a multiple of 4, or the
        // last word would run past the end.
        for (u64 i = 0; i < size; i += 4) {
            const u32 word = static_cast<u32>(i * 2654435761u);
            std::memcpy(bytes.data() + i, &word, 4);
        }
    }
    // Raw access for the cache, with the object passed as context. Unlike OnRead, neither callback
    // checks bounds, so the addresses must lie inside the range.
    static void ReadFor(void* context, VAddr address, u8* dst, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        std::memcpy(dst, self->bytes.data() + (address - Base), size);
    }
    static bool WriteFor(void* context, VAddr address, const u8* src, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        std::memcpy(self->bytes.data() + (address - Base), src, size);
        return true;
    }
    bool Inside(VAddr address, u64 size) const {
        return address >= Base && address + size <= Base + bytes.size();
    }
    bool OnIsMapped(VAddr address, u64 size) override { return Inside(address, size); }
    bool OnRead(VAddr address, void* dst, u64 size) override {
        if (!Inside(address, size)) {
            return false;
        }
        std::memcpy(dst, bytes.data() + (address - Base), size);
        return true;
    }
    // Writes through this interface are refused; after construction the bytes change through
    // WriteFor and PutCommands.
    bool OnWrite(VAddr, const void*, u64) override { return false; }

    std::vector<u8> bytes;
};

// Packs a buffer descriptor, with the high address bits and the stride sharing the second word.
// Source with stride 16 gives 0x00100000, then 0x00100010. Address bits from 48 up would spill
// into the stride.
std::array<u32, 4> Sharp(VAddr address, u32 stride, u32 records) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | stride << 16, records,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
}

// Runs RunShaderHle against a real buffer cache. The cache is given pointers to guest, copies and
// the two counters, so these are declared ahead of it and outlive it.
class ShaderHleCopy : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        pages = std::make_unique<PageManager>(
            nullptr, [](VAddr, u64, bool, bool, bool) {}, false);
        pages->EnsureRegions(Base, 16 * MiB);
        BufferCache::Options options;
        options.readbacks_mode = 2;
        options.arena_budget = 1ull << 30;
        options.guest = {&GuestBytes::ReadFor, &GuestBytes::WriteFor, &guest, &copies};
        options.sources.flips = &flips;
        options.sources.sync_points = &sync_points;
        cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, options);
        // Descriptor i sits at user data word 4 * i: commands at 0, source at 4, destination at 8,
        // the places SetSharps fills.
        for (u32 i = 0; i < 3; ++i) {
            Shader::BufferResource buffer{};
            buffer.source = Shader::SharpSource::UserData;
            buffer.ud_offsets = {static_cast<u16>(4 * i), 0, 0, 0};
            info.buffers.push_back(buffer);
        }
        info.pgm_hash = HleCopyShaderHash;
    }
    void TearDown() override {
        // Null when SetUp was skipped. Otherwise GPU work is finished first, then the cache goes
        // before the page manager it was built with.
        if (cache) {
            Finish();
            cache.reset();
            pages.reset();
        }
        RuntimeDevice::TearDown();
    }

    void SetSharps(u32 command_stride, u32 src_stride, u32 dst_stride) {
        flat.assign(16, 0);
        const auto put = [&](u32 at, std::array<u32, 4> v) {
            std::copy(v.begin(), v.end(), flat.begin() + at);
        };
        // Record counts follow the stride so that the byte size stays about the same: 768 command
        // bytes are 64 records at stride 12 and 96 at stride 8. The max() keeps a zero stride from
        // dividing by zero.
        put(0, Sharp(Commands, command_stride, 64 * 12 / std::max(command_stride, 1u)));
        put(4, Sharp(Source, src_stride, (2 * MiB) / std::max(src_stride, 1u)));
        put(8, Sharp(Destination, dst_stride, (2 * MiB) / std::max(dst_stride, 1u)));
        // The span points into flat, so it is set again after each refill.
        info.CurrentSlot().user_data = std::span<const u32>{flat.data(), 16};
        info.CurrentSlot().flat_user_data = flat;
    }

    void PutCommands(std::span<const std::array<u32, 3>> commands) {
        // Goes straight into the guest bytes without telling the cache, so call it before the run
        // that reads the commands.
        std::memcpy(guest.bytes.data() + (Commands - Base), commands.data(), commands.size_bytes());
    }

    /// The bytes the GPU copy of [address, address + size) holds.
    std::vector<u8> GpuBytes(VAddr address, u32 size) {
        BufferCache::ObtainResult result;
        cache->ObtainBuffer(result, address, size, false, false, false);
        Render::Buffer readback{*instance, 0, size, Render::MemoryUsage::HostCached, "readback"};
        // The obtained range can start at an offset within the cache's buffer, while the readback
        // starts at 0.
        const VkBufferCopy region{result.offset, 0, size};
        runtime->CopyBuffer(*result.buffer, readback, {&region, 1});
        // The copy has to complete before the mapped bytes are synced, and the sync has to precede
        // reading them.
        Finish();
        readback.SyncMapped(0, size);
        return {readback.MappedData(), readback.MappedData() + size};
    }

    GuestBytes guest{8 * MiB};
    CopyPool copies{0};
    std::atomic<u64> flips{0};
    std::atomic<u64> sync_points{0};
    std::unique_ptr<PageManager> pages;
    std::unique_ptr<BufferCache> cache;
    Shader::Info info;
    std::vector<u32> flat;
    HleCopyPlan plan;
};

TEST_F(ShaderHleCopy, CopiesEqualWhatTheShaderWouldWrite) {
    SetSharps(12, Stride, Stride);
    // {destination element, source element, elements - 1}, close enough for one batch.
    const std::array<std::array<u32, 3>, 3> commands{{{0, 10, 0}, {5, 100, 3}, {20, 1, 1}}};
    PutCommands(commands);
    const std::vector<u8> before(guest.bytes.begin() + (Destination - Base),
                                 guest.bytes.begin() + (Destination - Base) + 64 * Stride);
    ASSERT_TRUE(RunShaderHle(info, 3, *cache, *runtime, guest, plan));
    EXPECT_EQ(plan.batches.size(), 1u);

    // The CPU model: {5, 100, 3} copies 4 elements, 64 bytes, from source byte 1600 to destination
    // byte 80. Elements no command names keep their old bytes, so a stray write fails the
    // comparison too.
    std::vector<u8> expected = before;
    for (const auto& [dst, src, count] : commands) {
        std::memcpy(expected.data() + dst * Stride,
                    guest.bytes.data() + (Source - Base) + src * Stride, (count + 1) * Stride);
    }
    EXPECT_EQ(GpuBytes(Destination, 64 * Stride), expected);
}

TEST_F(ShaderHleCopy, OtherShadersAndBrokenLayoutsRunAsDispatches) {
    SetSharps(12, Stride, Stride);
    // A valid one-element copy, so each refusal below comes from the one thing changed before it.
    const std::array<std::array<u32, 3>, 1> commands{{{0, 0, 0}}};
    PutCommands(commands);
    info.pgm_hash = 0x1234;
    EXPECT_FALSE(RunShaderHle(info, 1, *cache, *runtime, guest, plan));
    info.pgm_hash = HleCopyShaderHash;
    SetSharps(12, Stride, 8); // strides differ
    EXPECT_FALSE(RunShaderHle(info, 1, *cache, *runtime, guest, plan));
    SetSharps(8, Stride, Stride); // not the command layout
    EXPECT_FALSE(RunShaderHle(info, 1, *cache, *runtime, guest, plan));
    SetSharps(12, Stride, Stride);
    EXPECT_FALSE(RunShaderHle(info, 65, *cache, *runtime, guest, plan)); // past the list
    // No commands: nothing copied, the dispatch done.
    EXPECT_TRUE(RunShaderHle(info, 0, *cache, *runtime, guest, plan));
}

} // namespace
} // namespace Render::Vk
