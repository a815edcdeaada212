#include <cstring>
#include <mutex>
#include <vector>
#include <gtest/gtest.h>
#include "core/libraries/videoout/driver.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/page_manager.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/vk_test_device.h"

namespace Render::Vk {
namespace {

constexpr u64 MiB = 1 << 20;
constexpr VAddr Base = 0x10'0000'0000; // 64 GiB

/// Guest memory of the test's own over [Base, Base + size), with a count of the bytes read.
struct GuestBytes {
    explicit GuestBytes(u64 size) : bytes(size) {
        for (u64 i = 0; i < size; ++i) {
            bytes[i] = static_cast<u8>(i * 7 + (i >> 9));
        }
    }
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        std::memcpy(dst, self->bytes.data() + (address - Base), size);
        std::scoped_lock lock{self->mutex};
        self->read_bytes += size;
    }
    static void Write(void* context, VAddr address, const u8* src, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        std::memcpy(self->bytes.data() + (address - Base), src, size);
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
        buffers = std::make_unique<BufferCache>(
            *instance, *scheduler, *runtime, *pages, 2, 1ull << 30,
            BufferCache::GuestAccess{&GuestBytes::Read, &GuestBytes::Write, &guest, &copies});
        cache = std::make_unique<TextureCache>(*instance, *scheduler, *runtime, *buffers, *pages);
        guest.TakeReadBytes();
    }
    void TearDown() override {
        if (cache) {
            Finish();
            cache.reset();
            buffers.reset();
            pages.reset();
        }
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
    GuestBytes guest{64 * MiB};
    std::mutex protect_mutex;
    std::vector<Protection> protections;
    CopyPool copies{0};
    std::unique_ptr<PageManager> pages;
    std::unique_ptr<BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

TEST_F(TextureCacheTest, ALinearDisplayBufferIsUploadedOnceAndFoundAgain) {
    // 1000 wide: the linear rows are padded to 1008 texels in guest memory.
    const ImageInfo info = Display(1000, 40, Base + 0x10000);
    ASSERT_EQ(info.mips_layout[0].pitch, 1008u);
    const Common::SlotId id = cache->FindImage(info);
    ASSERT_NE(id, cache->NullImageId());
    Image& image = cache->GetImage(id);
    EXPECT_TRUE(image.flags & Image::Registered);
    EXPECT_EQ(image.serial, g_image_serial.load());
    cache->TrackImage(id);
    cache->RefreshImage(image);
    EXPECT_EQ(image.flags & Image::CpuModifiedMask, 0u);
    EXPECT_EQ(Pixels(image), GuestRows(info.guest_address, 1000, 40, 1008));

    // Clean and watched: found again, nothing read.
    guest.TakeReadBytes();
    EXPECT_EQ(cache->FindImage(info), id);
    cache->RefreshImage(image);
    EXPECT_EQ(guest.TakeReadBytes(), 0u);
}

TEST_F(TextureCacheTest, ExactMatchesFormatsAndSmallerImages) {
    const ImageInfo info = Display(256, 64, Base + 0x40000);
    const Common::SlotId first = cache->FindImage(info);

    // A view-compatible format is served by the cached image unless the format must match.
    ImageInfo unorm = info;
    unorm.format = VK_FORMAT_R8G8B8A8_UNORM;
    EXPECT_EQ(cache->FindImage(unorm), first);
    const Common::SlotId exact = cache->FindImage(unorm, true);
    EXPECT_NE(exact, first);
    EXPECT_TRUE(cache->GetImage(first).flags & Image::Registered);
    // Both are listed now; the later one wins an exact match.
    EXPECT_EQ(cache->FindImage(info), exact);

    // A request for more layers than the cached image holds replaces it.
    ImageInfo layered = unorm;
    layered.array_layers = 2;
    layered.UpdateSize();
    layered.guest_size = info.guest_size; // the same bytes, asked as two layers
    const u64 exact_serial = cache->GetImage(exact).serial;
    const Image& bigger = cache->GetImage(cache->FindImage(layered));
    EXPECT_NE(bigger.serial, exact_serial);
    EXPECT_EQ(bigger.info.array_layers, 2);
    EXPECT_EQ(cache->RegisteredImages(), 2u);
}

TEST_F(TextureCacheTest, SurfacesNoImageCanHoldGetTheNullImage) {
    ImageInfo far = Display(64, 64, Base);
    far.guest_address = TextureCache::AddressLimit - 256; // runs past 1 TiB
    EXPECT_EQ(cache->FindImage(far), cache->NullImageId());

    ImageInfo huge = Display(64, 64, Base);
    huge.width = 1u << 20; // past every device's largest 2D image
    EXPECT_EQ(cache->FindImage(huge), cache->NullImageId());

    Image& null = cache->GetImage(cache->NullImageId());
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.serial, 0u);
    cache->RefreshImage(null); // nothing to upload, nothing recorded
    EXPECT_EQ(null.FindView(ImageViewInfo{}).Handle(), VkImageView{VK_NULL_HANDLE});
    EXPECT_EQ(&null.FindView(ImageViewInfo{}), &null.FindView(ImageViewInfo{}));
}

TEST_F(TextureCacheTest, OverlapQueriesReportEachImageOnceAndPagesCountTheirImages) {
    constexpr u64 Page = u64{1} << TextureCache::PageBits;
    // 256 bytes before a page boundary, 64 rows of 256 bytes: the image spans two pages.
    const VAddr straddling = Base + Page - 256;
    const Common::SlotId a = cache->FindImage(Display(64, 64, straddling));
    const Common::SlotId b = cache->FindImage(Display(64, 1, Base + 3 * Page));
    const u64 page = straddling >> TextureCache::PageBits;
    EXPECT_EQ(cache->ImagesInPage(page), 1u);
    EXPECT_EQ(cache->ImagesInPage(page + 1), 1u);
    const u64 stamp = cache->PageStamp(page + 1);
    EXPECT_GT(stamp, 0u);

    TextureCache::ImageIds ids;
    cache->CollectOverlaps(Base + Page, Base + 4 * Page, ids);
    EXPECT_EQ(ids, (TextureCache::ImageIds{a, b}));
    ids.clear();
    cache->CollectOverlaps(straddling - 0x1000, Base + 2 * Page, ids);
    EXPECT_EQ(ids, (TextureCache::ImageIds{a}));

    cache->UnmapMemory(Base + Page, Page);
    EXPECT_EQ(cache->ImagesInPage(page), 0u);
    EXPECT_EQ(cache->ImagesInPage(page + 1), 0u);
    EXPECT_GT(cache->PageStamp(page + 1), stamp);
    EXPECT_EQ(cache->RegisteredImages(), 1u);
}

TEST_F(TextureCacheTest, CpuWritesMarkImagesAndNeighbouringWritesShrinkTheWatch) {
    // 64 x 32 texels of 4 bytes = 8 KiB, starting in the middle of a 4 KiB page.
    const VAddr address = Base + 0x100800;
    const Common::SlotId id = cache->FindImage(Display(64, 32, address));
    Image& image = cache->GetImage(id);
    cache->TrackImage(id);
    cache->RefreshImage(image);
    ASSERT_EQ(image.tracked_begin, address);
    ASSERT_EQ(image.tracked_end, address + 0x2000);

    // 4 bytes just before the image: that page stops being watched, the image stays clean.
    cache->InvalidateMemory(address - 4, 4);
    EXPECT_EQ(image.tracked_begin, Base + 0x101000);
    EXPECT_EQ(image.flags & Image::CpuModifiedMask, 0u);

    // 4 bytes just after it: its last page goes too; the whole page between stays watched.
    cache->InvalidateMemory(address + 0x2000, 4);
    EXPECT_EQ(image.tracked_begin, Base + 0x101000);
    EXPECT_EQ(image.tracked_end, Base + 0x102000);
    EXPECT_EQ(image.flags & Image::CpuModifiedMask, 0u);

    // A small image inside a written page but outside the written bytes may have changed.
    const VAddr small_address = Base + 0x104400;
    const Common::SlotId small_id = cache->FindImage(Display(16, 4, small_address));
    Image& small = cache->GetImage(small_id);
    cache->TrackImage(small_id);
    cache->RefreshImage(small);
    cache->InvalidateMemory(Base + 0x104000, 4);
    EXPECT_EQ(small.tracked_begin, 0u);
    EXPECT_EQ(small.flags & Image::CpuModifiedMask, Image::MaybeCpuModified);
    // Its bytes did not change: the hash says so and nothing is uploaded.
    guest.TakeReadBytes();
    cache->RefreshImage(small);
    EXPECT_EQ(small.flags & Image::CpuModifiedMask, 0u);
    EXPECT_EQ(guest.TakeReadBytes(), 8u * 4 * 4); // the hashed texels only

    // A write into the bytes marks it, and the next use uploads the new bytes.
    cache->TrackImage(id);
    guest.bytes[address - Base + 4] ^= 0xff;
    cache->InvalidateMemory(address + 4, 1);
    EXPECT_TRUE(image.flags & Image::CpuModified);
    EXPECT_EQ(image.tracked_begin, 0u);
    buffers->InvalidateMemory(address + 4, 1);
    cache->RefreshImage(image);
    EXPECT_EQ(Pixels(image), GuestRows(address, 64, 32, 64));
}

TEST_F(TextureCacheTest, ViewsAreMadeOncePerDescription) {
    const Common::SlotId id = cache->FindImage(Display(32, 32, Base + 0x200000));
    Image& image = cache->GetImage(id);
    ImageViewInfo view;
    view.format = VK_FORMAT_R8G8B8A8_SRGB;
    ImageView& first = image.FindView(view);
    EXPECT_NE(first.Handle(), VkImageView{VK_NULL_HANDLE});
    EXPECT_EQ(&image.FindView(view), &first);
    EXPECT_EQ(image.FindViewOnWorker(view), &first);
    view.mapping.r = VK_COMPONENT_SWIZZLE_B;
    EXPECT_NE(&image.FindView(view), &first);
    EXPECT_EQ(image.backing->view_ids.size(), 2u);

    // A 3D view of a 2D image is never asked of the device.
    view.type = VK_IMAGE_VIEW_TYPE_3D;
    EXPECT_EQ(image.FindView(view).Handle(), VkImageView{VK_NULL_HANDLE});
    cache->FreeImage(id); // its views go once the GPU is past them
}

} // namespace
} // namespace Render::Vk
