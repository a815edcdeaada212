#pragma once

// The texture cache on the CPU device over a buffer cache and page manager of the test's own,
// with guest memory the test owns.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "core/libraries/videoout/driver.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/page_manager.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/vk_test_device.h"

namespace Render::Vk {

constexpr u64 MiB = 1 << 20;
constexpr VAddr Base = 0x10'0000'0000; // 64 GiB

/// Guest memory of the test's own over [Base, Base + size), with a count of the bytes read.
struct GuestBytes {
    explicit GuestBytes(u64 size) : bytes(size) {
        for (u64 i = 0; i < size; ++i) {
            bytes[i] = static_cast<u8>(i * 7 + (i >> 9));
        }
    }
    // Copies under the mutex: write-backs write from the scheduler's thread.
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        std::scoped_lock lock{self->mutex};
        std::memcpy(dst, self->bytes.data() + (address - Base), size);
        self->read_bytes += size;
    }
    static bool Write(void* context, VAddr address, const u8* src, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        std::scoped_lock lock{self->mutex};
        std::memcpy(self->bytes.data() + (address - Base), src, size);
        return true;
    }
    u64 TakeReadBytes() {
        std::scoped_lock lock{mutex};
        return std::exchange(read_bytes, 0);
    }
    std::vector<u8> bytes;
    std::mutex mutex;
    u64 read_bytes = 0;
};

/// A texture cache over a buffer cache and page manager whose protections go nowhere (each
/// one is counted), on the CPU device with synchronisation validation.
class TextureCacheTest : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        pages = std::make_unique<PageManager>(
            nullptr,
            [this](VAddr address, u64 size, bool, bool w, bool) {
                std::scoped_lock lock{protect_mutex};
                protections.push_back({address, size, w});
            },
            false);
        pages->EnsureRegions(Base, 64 * MiB);
        BufferCache::Options options;
        options.readbacks_mode = 2;
        options.arena_budget = 1ull << 30;
        options.guest = {&GuestBytes::Read, &GuestBytes::Write, &guest, &copies};
        options.sources.flips = &flips;
        options.sources.sync_points = &sync_points;
        buffers = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, options);
        buffers->MapMemory(Base, 64 * MiB);
        cache = std::make_unique<TextureCache>(*instance, *scheduler, *runtime, *buffers, *pages,
                                               readback);
        guest.TakeReadBytes();
    }
    void TearDown() override {
        if (buffers) {
            Finish();
            cache.reset();
            buffers.reset();
        }
        pages.reset();
        RuntimeDevice::TearDown();
    }

    static ImageInfo Display(u32 width, u32 height, VAddr address, u32 tiling = 1,
                             u32 format = 0x80000000) {
        Libraries::VideoOut::BufferAttributeGroup group{};
        group.attrib.pixel_format = format;
        group.attrib.tiling_mode = tiling;
        group.attrib.width = width;
        group.attrib.height = height;
        auto info = ImageInfo::FromDisplayBuffer(group, address);
        EXPECT_TRUE(info.has_value());
        return info.value_or(ImageInfo{});
    }

    /// Level 0, layer 0 of the image as tightly packed rows of 4-byte texels.
    std::vector<u8> Pixels(Image& image) {
        const u64 size = u64{image.info.width} * image.info.height * 4;
        Render::Buffer readback{*instance, 0, size, Render::MemoryUsage::HostCached, "readback"};
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {image.info.width, image.info.height, 1};
        runtime->CopyImageToBuffer(image, readback, {&region, 1});
        Finish();
        readback.SyncMapped(0, size);
        return {readback.MappedData(), readback.MappedData() + size};
    }

    /// The guest rows of a linear surface of `pitch` texels, tightly packed.
    std::vector<u8> GuestRows(VAddr address, u32 width, u32 height, u32 pitch) const {
        std::vector<u8> rows;
        for (u32 y = 0; y < height; ++y) {
            const u8* row = guest.bytes.data() + (address - Base) + u64{y} * pitch * 4;
            rows.insert(rows.end(), row, row + u64{width} * 4);
        }
        return rows;
    }

    std::size_t Protections() {
        std::scoped_lock lock{protect_mutex};
        return protections.size();
    }

    struct Protection {
        VAddr address;
        u64 size;
        bool write;
    };
    bool readback = false; // the readback of linear images
    GuestBytes guest{64 * MiB};
    std::mutex protect_mutex;
    std::vector<Protection> protections;
    CopyPool copies{0};
    std::atomic<u64> flips{0};
    std::atomic<u64> sync_points{0};
    std::unique_ptr<PageManager> pages;
    std::unique_ptr<BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

/// Fills level 0 of a linear RGBA8 image with a byte pattern through the GPU; `finish` submits
/// and waits for the copy before the pattern's buffer goes. Returns the pattern.
template <typename Wait>
std::vector<u8> FillPattern(const Instance& instance, Runtime& runtime, Image& image,
                            Wait&& finish) {
    const u64 size = u64{image.info.width} * image.info.height * 4;
    Render::Buffer pattern{instance, 0, size, Render::MemoryUsage::HostUncached, "pattern"};
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; ++i) {
        bytes[i] = static_cast<u8>(i * 13 + 5);
    }
    std::memcpy(pattern.MappedData(), bytes.data(), size);
    pattern.SyncMapped(0, size);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image.info.width, image.info.height, 1};
    runtime.CopyBufferToImage(image, pattern, {&region, 1});
    finish();
    return bytes;
}

class TextureWriteBackTest : public TextureCacheTest {
protected:
    void SetUp() override {
        readback = true;
        TextureCacheTest::SetUp();
    }
    /// Fills level 0 of the image with a pattern through the GPU; returns its bytes.
    std::vector<u8> Fill(Image& image) {
        return FillPattern(*instance, *runtime, image, [this] { Finish(); });
    }
};

class TextureCollectionTest : public TextureWriteBackTest {
protected:
    /// A GPU-written image (its guest bytes older than what the GPU holds).
    Common::SlotId GpuWritten(VAddr address, u32 tiling, u32 width = 64) {
        const Common::SlotId id = cache->FindImage(Display(width, 16, address, tiling));
        Image& image = cache->GetImage(id);
        image.flags = (image.flags & ~Image::CpuModifiedMask) | Image::GpuModified;
        return id;
    }
    bool IsCached(Common::SlotId id, u64 serial) {
        return cache->Images().IsValid(id) && cache->GetImage(id).serial == serial &&
               (cache->GetImage(id).flags & Image::Registered);
    }
};

} // namespace Render::Vk
