#pragma once

// A texture cache for the host passes' device tests, over guest memory, a buffer cache and a
// page manager of the test's own: a pass's target can be the cache's image of colour target
// 0, as the CPU wrote it.

#include <atomic>
#include <memory>
#include <span>
#include <gtest/gtest.h>
#include "render/amdgpu/registers.h"
#include "render/texture_cache/texture_cache_fixture.h"

namespace Render::Vk::HostPassTest {

class GuestCache {
public:
    GuestCache(const Instance& instance, Scheduler& scheduler_, Runtime& runtime_)
        : scheduler{scheduler_}, runtime{runtime_} {
        pages = std::make_unique<PageManager>(
            nullptr, [](VAddr, u64, bool, bool, bool) {}, false);
        pages->EnsureRegions(Base, 64 * MiB);
        BufferCache::Options options;
        options.readbacks_mode = 2;
        options.arena_budget = 1ull << 30;
        options.guest = {&GuestBytes::Read, &GuestBytes::Write, &guest, &copies};
        options.sources.flips = &flips;
        options.sources.sync_points = &sync_points;
        buffers = std::make_unique<BufferCache>(instance, scheduler, runtime, *pages, options);
        buffers->MapMemory(Base, 64 * MiB);
        cache = std::make_unique<TextureCache>(instance, scheduler, runtime, *buffers, *pages,
                                               false);
    }
    /// Waits for the work recorded so far before the cache goes.
    ~GuestCache() {
        runtime.FlushBarriers();
        scheduler.Wait(scheduler.CurrentTick());
        cache.reset();
        buffers.reset();
        pages.reset();
    }
    GuestCache(const GuestCache&) = delete;
    GuestCache& operator=(const GuestCache&) = delete;

    /// Colour target 0 as a linear 8_8_8_8 unorm surface at the address (written into the
    /// registers and extents), and the cache's image of it.
    Image& Target(u32* regs, u32& extent, VAddr address, u32 width, u32 height) {
        const u32 cb = AmdGpu::Regs::CB_COLOR0_BASE;
        regs[cb] = static_cast<u32>(address >> 8);
        regs[cb + 1] = width / 8 - 1;
        regs[cb + 2] = width * height / 64 - 1;
        regs[cb + 4] = 10u << 2;
        regs[cb + 5] = 8; // linear aligned
        extent = width | (height << 16);
        const auto info =
            ImageInfo::FromColorBuffer(std::span<const u32, 8>{regs + cb, 8}, extent, false);
        EXPECT_TRUE(info.has_value());
        return cache->GetImage(cache->FindImage(info.value_or(ImageInfo{})));
    }

    /// The depth target as a 32-bit float depth buffer at the address (written into the
    /// registers), every texel `value` in guest memory, the cache's image of it and its view.
    Image& Depth(u32* regs, VAddr address, u32 width, u32 height, f32 value,
                 ImageViewInfo& view) {
        namespace Regs = AmdGpu::Regs;
        // Every word of the surface holds the value, and the 1D tiled mode keeps every address
        // inside the slice, so no layout question arises (a macro-tiled mode spreads a surface
        // narrower than its macro tile over banks past the slice).
        const u32 padded_height = (height + 7) / 8 * 8;
        for (u64 i = 0; i < u64{width} * padded_height; ++i) {
            std::memcpy(guest.bytes.data() + (address - Base) + 4 * i, &value, 4);
        }
        regs[Regs::DB_Z_INFO] = 3 | (5u << 20); // tile mode 5: 1D tiled, 8x8 micro tiles
        regs[Regs::DB_STENCIL_INFO] = 0;
        regs[Regs::DB_Z_READ_BASE] = regs[Regs::DB_Z_WRITE_BASE] =
            static_cast<u32>(address >> 8);
        regs[Regs::DB_DEPTH_SIZE] = (width / 8 - 1) | ((padded_height / 8 - 1) << 11);
        regs[Regs::DB_Z_INFO + 7] = width * padded_height / 64 - 1;
        regs[Regs::DB_DEPTH_VIEW] = 0;
        const auto info = ImageInfo::FromDepthBuffer(
            std::span<const u32, 8>{regs + Regs::DB_Z_INFO, 8}, 1, 0, width | (height << 16),
            false);
        const auto view_info = ImageViewInfo::FromDepthBuffer(
            regs[Regs::DB_Z_INFO], regs[Regs::DB_STENCIL_INFO], 0, regs[Regs::DB_DEPTH_CONTROL]);
        EXPECT_TRUE(info.has_value() && view_info.has_value());
        ImageBinding binding{info.value_or(ImageInfo{}), view_info.value_or(ImageViewInfo{}),
                             BindingType::DepthTarget};
        Image& image = cache->GetImage(cache->FindImage(binding));
        view = binding.view_info;
        return image;
    }

    /// The 4-byte word the CPU wrote at the address.
    u32 Word(VAddr address) const {
        u32 word = 0;
        std::memcpy(&word, guest.bytes.data() + (address - Base), 4);
        return word;
    }

    Scheduler& scheduler;
    Runtime& runtime;
    GuestBytes guest{64 * MiB};
    CopyPool copies{0};
    std::atomic<u64> flips{0};
    std::atomic<u64> sync_points{0};
    std::unique_ptr<PageManager> pages;
    std::unique_ptr<BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

} // namespace Render::Vk::HostPassTest
