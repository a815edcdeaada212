#include "common/elf_info.h"
#include "core/libraries/videoout/driver.h"
#include "known_surface.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/frame_trace/frame_trace.h"
#include "render/page_manager.h"
#include "render/presenter_requests.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/ms_blit_helper.h"
#include "render/texture_cache/texture_cache.h"
#include "render/texture_cache/texture_quality.h"
#include "render/texture_cache/tile_manager.h"
#include "render/texture_replace/texture_replacer.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_memory_allocator.h"
#include "render/vulkan/vk_scheduler_report.h"
#include "render/vulkan/vk_test_device.h"
#include "shaders/texture_quad_shaders.h"
#include "support/lavapipe.h"
#include "support/test_env.h"
#include "texture_cache_fixture.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

namespace Render::Vk {
namespace {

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

// The scheduler's memory report (logged where the device reports its budget) reads the cache's
// image figures: the game's images in MB and the images by format (the texture pools are the
// runtime's, none here).
TEST_F(TextureCacheTest, TheMemoryReportShowsTheCachesImages) {
    const Common::SlotId id = cache->FindImage(Display(1024, 1024, Base + 0x1000000));
    ASSERT_FALSE(cache->GetImage(id).IsNull());
    const auto lines = MemoryReportLines({}, cache->MemoryReportFigures());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].find("the game's images 0 MB"), std::string::npos) << lines[0];
    EXPECT_NE(lines[4], "VRAM images: ");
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

    // Within the device's extent and layers but past its bytes a resource: never created.
    VkImageFormatProperties limits{};
    ASSERT_EQ(Dispatch().vkGetPhysicalDeviceImageFormatProperties(
                  instance->GetPhysicalDevice(), VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
                  VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0, &limits),
              VK_SUCCESS);
    const u32 side = std::min<u32>(limits.maxExtent.width, limits.maxExtent.height);
    const u64 layer_bytes = u64{side} * side * 4;
    const u64 layers = limits.maxResourceSize / layer_bytes + 1;
    ASSERT_LE(layers, limits.maxArrayLayers) << "the CPU device's bytes a resource fit its layers";
    ImageInfo heavy;
    heavy.format = VK_FORMAT_R8G8B8A8_UNORM;
    heavy.width = heavy.height = heavy.pitch = side;
    heavy.array_layers = static_cast<u16>(layers);
    heavy.num_bits = 32;
    heavy.guest_address = Base;
    heavy.UpdateSize();
    log->Clear();
    EXPECT_EQ(cache->FindImage(heavy), cache->NullImageId());
    EXPECT_TRUE(log->Contains("bytes a resource"));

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
    ++sync_points; // the buffer cache's stream copies are remembered until the next one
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


// Each tiling shader, on the CPU device, detiles random surfaces exactly as the reference
// reads them: one surface of every tile mode, element size and sample count of the known
// answers (up to 1 MiB each), mip chains and micro-tiled levels among them.
TEST_F(TextureCacheTest, TilingShadersDetileAsTheReferenceReads) {
    std::map<std::tuple<u32, u32, u32>, ::Test::KnownSurface> chosen;
    for (auto& s : ::Test::LoadKnownSurfaces(false)) {
        if (s.tile_mode != 8 && s.tile_mode != 31 && s.guest_size <= MiB) {
            chosen.try_emplace({s.tile_mode, s.bits, s.samples}, std::move(s));
        }
    }
    ASSERT_GT(chosen.size(), 100u);
    TileManager tiles{*instance, *scheduler, *runtime};
    std::mt19937 random{35};
    for (const auto& [key, s] : chosen) {
        SCOPED_TRACE(fmt::format("{} tile mode {} bits {} samples {}", s.name, s.tile_mode,
                                 s.bits, s.samples));
        const ImageInfo info = Render::Test::InfoOf(s);
        ASSERT_EQ(info.guest_size, s.guest_size);
        Render::Buffer tiled{*instance, 0, info.guest_size, Render::MemoryUsage::HostUncached,
                             "tiled"};
        std::vector<u8> bytes(info.guest_size);
        for (auto& b : bytes) {
            b = static_cast<u8>(random());
        }
        std::memcpy(tiled.MappedData(), bytes.data(), bytes.size());
        tiled.SyncMapped(0, bytes.size());
        const auto linear = tiles.DetileImage(tiled, 0, info);
        ASSERT_TRUE(linear.has_value());
        const std::vector<u8> detiled =
            BufferBytes(*linear->buffer, linear->offset, info.guest_size);
        const u8* got = detiled.data();

        const auto constants = MakeTilingConstants(s.tile_mode, s.bits, s.samples, false);
        const ::Test::TilingParams p = Render::Test::ParamsOf(*constants, s.bits);
        const u32 bytes_per = s.bits / 8;
        u64 index = 0;
        u64 mismatches = 0;
        for (u32 m = 0; m < s.level.size(); ++m) {
            const auto& level = s.level[m];
            const bool fallback = (level.flags & 1) != 0;
            for (u32 sample = 0; sample < s.samples; ++sample) {
                for (u32 z = 0; z < level.slices; ++z) {
                    for (u32 y = 0; y < level.height; ++y) {
                        for (u32 x = 0; x < level.pitch; ++x, ++index) {
                            const u64 from =
                                level.offset + ::Test::TiledOffset(p, x, y, z, sample,
                                                                  level.pitch, level.height,
                                                                  fallback);
                            if (std::memcmp(got + index * bytes_per, bytes.data() + from,
                                            bytes_per) != 0 &&
                                mismatches++ == 0) {
                                ADD_FAILURE() << fmt::format("level {} ({}, {}, {}) sample {}",
                                                             m, x, y, z, sample);
                            }
                        }
                    }
                }
            }
        }
        ASSERT_EQ(mismatches, 0u);
    }
}

// Elements the detiler cannot read come out as zeros, whatever the staging memory held: those
// of a macro-tiled depth surface whose pitch is below its macro tile (half of its addresses lie
// past the slice its registers give), and all of a level of no rows.
TEST_F(TextureCacheTest, ElementsTheDetilerCannotReadAreZeros) {
    constexpr u32 Side = 64;
    constexpr u32 Depth2DThin64 = 0; // a 256 x 128 macro tile at 32 bits
    const std::array<u32, 8> regs{3 | Depth2DThin64 << 20,
                                  0,
                                  static_cast<u32>(Base >> 8),
                                  0,
                                  static_cast<u32>(Base >> 8),
                                  0,
                                  (Side / 8 - 1) | (Side / 8 - 1) << 11,
                                  Side * Side / 64 - 1};
    const auto depth = ImageInfo::FromDepthBuffer(regs, 1, 0, 0, false);
    ASSERT_TRUE(depth.has_value());
    ASSERT_EQ(depth->guest_size, u64{Side} * Side * 4);
    ImageInfo no_rows = *depth;
    no_rows.mips_layout[0].height = 0;
    struct Case {
        const char* name;
        ImageInfo info;
    };
    const Case cases[] = {{"pitch below the macro tile", *depth}, {"a level of no rows", no_rows}};
    const auto constants = MakeTilingConstants(Depth2DThin64, 32, 1, false);
    ASSERT_TRUE(constants.has_value());
    const ::Test::TilingParams p = Render::Test::ParamsOf(*constants, 32);
    TileManager tiles{*instance, *scheduler, *runtime};
    std::mt19937 random{37};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 size = c.info.guest_size;
        std::vector<u8> bytes(size);
        for (auto& b : bytes) {
            b = static_cast<u8>(random() | 1); // never a zero byte
        }
        Render::Buffer tiled{*instance, 0, size, Render::MemoryUsage::HostUncached, "tiled"};
        std::memcpy(tiled.MappedData(), bytes.data(), size);
        tiled.SyncMapped(0, size);
        // The staging memory the detiler writes into holds a pattern first.
        const StagingAllocation earlier =
            runtime->staging_pool.Request(size, Render::MemoryUsage::DeviceLocal, 256, false, true);
        ASSERT_NE(earlier.buffer, nullptr);
        runtime->FillBuffer(*earlier.buffer, 0, earlier.buffer->SizeBytes(), 0xA5A5A5A5);
        const auto linear = tiles.DetileImage(tiled, 0, c.info);
        ASSERT_TRUE(linear.has_value());
        ASSERT_EQ(linear->buffer, earlier.buffer) << "not detiled over the pattern";
        const std::vector<u8> detiled = BufferBytes(*linear->buffer, linear->offset, size);
        const u8* got = detiled.data();
        const bool rows = c.info.mips_layout[0].height != 0;
        u32 read = 0, mismatches = 0;
        for (u32 y = 0; y < Side; ++y) {
            for (u32 x = 0; x < Side; ++x) {
                const u64 from =
                    rows ? ::Test::TiledOffset(p, x, y, 0, 0, Side, Side, false) : size;
                u32 want = 0;
                if (from + 4 <= size) {
                    std::memcpy(&want, bytes.data() + from, 4);
                    ++read;
                }
                u32 have;
                std::memcpy(&have, got + (u64{y} * Side + x) * 4, 4);
                if (have != want && mismatches++ == 0) {
                    ADD_FAILURE() << fmt::format("({}, {}) is {:#x}, not {:#x}", x, y, have, want);
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
        if (rows) {
            EXPECT_GT(read, 0u);
            EXPECT_LT(read, Side * Side) << "every element lies within the slice";
        }
    }
}

// Tiling undoes detiling: random tiled bytes detiled into an image and tiled back through
// TileImage give the same bytes at every element of every level inside the image, for one
// single-sampled surface of each tile mode and element size of the fixtures.
TEST_F(TextureCacheTest, TilingThroughTileImageUndoesDetiling) {
    const auto format_of = [](u32 bits) {
        switch (bits) {
        case 8: return VK_FORMAT_R8_UINT;
        case 16: return VK_FORMAT_R16_UINT;
        case 32: return VK_FORMAT_R32_UINT;
        case 64: return VK_FORMAT_R32G32_UINT;
        case 128: return VK_FORMAT_R32G32B32A32_UINT;
        default: return VK_FORMAT_UNDEFINED;
        }
    };
    std::map<std::pair<u32, u32>, ::Test::KnownSurface> chosen;
    for (auto& s : ::Test::LoadKnownSurfaces(false)) {
        if (s.tile_mode != 8 && s.tile_mode != 31 && s.samples == 1 && !s.IsBlock() &&
            s.guest_size <= 256 * 1024 && format_of(s.bits) != VK_FORMAT_UNDEFINED) {
            chosen.try_emplace({s.tile_mode, s.bits}, std::move(s));
        }
    }
    ASSERT_GT(chosen.size(), 40u);
    TileManager tiles{*instance, *scheduler, *runtime};
    std::mt19937 random{36};
    for (const auto& [key, s] : chosen) {
        SCOPED_TRACE(fmt::format("{} tile mode {} bits {}", s.name, s.tile_mode, s.bits));
        ImageInfo info = Render::Test::InfoOf(s);
        info.format = format_of(s.bits);
        Image image{*instance, info};
        ASSERT_FALSE(image.IsNull());
        std::vector<u8> bytes(info.guest_size);
        for (auto& b : bytes) {
            b = static_cast<u8>(random());
        }
        Render::Buffer tiled{*instance, 0, info.guest_size, Render::MemoryUsage::HostUncached,
                             "tiled"};
        std::memcpy(tiled.MappedData(), bytes.data(), bytes.size());
        tiled.SyncMapped(0, bytes.size());
        const auto linear = tiles.DetileImage(tiled, 0, info);
        ASSERT_TRUE(linear.has_value());
        std::vector<VkBufferImageCopy> regions;
        for (u32 m = 0; m < info.mip_levels; ++m) {
            const MipInfo& mip = info.mips_layout[m];
            VkBufferImageCopy r{};
            r.bufferOffset = mip.offset;
            r.bufferRowLength = mip.pitch;
            r.bufferImageHeight = mip.height;
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, m, 0, LayerCount(info)};
            r.imageExtent = {LevelExtent(info.width, m), LevelExtent(info.height, m),
                             LevelDepth(info, m)};
            regions.push_back(r);
        }
        std::vector<VkBufferImageCopy> upload = regions;
        for (auto& r : upload) {
            r.bufferOffset += linear->offset;
        }
        runtime->CopyBufferToImage(image, *linear->buffer, upload);
        Render::Buffer back{*instance, 0, info.guest_size, Render::MemoryUsage::HostCached,
                            "tiled back"};
        tiles.TileImage(image, regions, back, 0);
        Finish();
        back.SyncMapped(0, info.guest_size);
        const u8* got = back.MappedData();

        const auto constants = MakeTilingConstants(s.tile_mode, s.bits, 1, true);
        const ::Test::TilingParams p = Render::Test::ParamsOf(*constants, s.bits);
        const u32 bytes_per = s.bits / 8;
        u64 mismatches = 0;
        for (u32 m = 0; m < s.level.size(); ++m) {
            const auto& level = s.level[m];
            // Slices past the image's own (a thick mode's padding) are not in the image.
            const u32 width = LevelExtent(info.width, m), height = LevelExtent(info.height, m);
            const u32 slices = std::min(level.slices,
                                        Is3D(info) ? LevelDepth(info, m) : LayerCount(info));
            for (u32 z = 0; z < slices; ++z) {
                for (u32 y = 0; y < height; ++y) {
                    for (u32 x = 0; x < width; ++x) {
                        const u64 at = level.offset +
                                       ::Test::TiledOffset(p, x, y, z, 0, level.pitch,
                                                           level.height, (level.flags & 1) != 0);
                        if (std::memcmp(got + at, bytes.data() + at, bytes_per) != 0 &&
                            mismatches++ == 0) {
                            ADD_FAILURE() << fmt::format("level {} ({}, {}, {})", m, x, y, z);
                        }
                    }
                }
            }
        }
        ASSERT_EQ(mismatches, 0u);
    }
}

// A 4096x4096 32-bit tiled surface (64 MiB; more thread groups than one row of a dispatch
// holds): detiling gives the reference's texel at every element, and tiling the image back
// through TileImage gives every guest byte again.
TEST_F(TextureCacheTest, AFullSizeTiledSurfaceDetilesAsTheReferenceAndTilesBack) {
    constexpr u32 Side = 4096;
    const ImageInfo info = Display(Side, Side, Base, 0);
    ASSERT_TRUE(info.is_tiled);
    ASSERT_EQ(info.guest_size, u64{Side} * Side * 4);
    ASSERT_EQ(info.mips_layout[0].pitch, Side);
    const u64 size = info.guest_size;
    std::vector<u8> bytes(size);
    std::mt19937 random{4096};
    for (u64 i = 0; i < size; i += 4) {
        const u32 word = static_cast<u32>(random());
        std::memcpy(bytes.data() + i, &word, 4);
    }
    TileManager tiles{*instance, *scheduler, *runtime};
    Render::Buffer tiled{*instance, 0, size, Render::MemoryUsage::HostUncached, "tiled"};
    std::memcpy(tiled.MappedData(), bytes.data(), size);
    tiled.SyncMapped(0, size);
    const auto linear = tiles.DetileImage(tiled, 0, info);
    ASSERT_TRUE(linear.has_value());
    {
        const std::vector<u8> detiled = BufferBytes(*linear->buffer, linear->offset, size);
        const u8* got = detiled.data();
        const auto constants = MakeTilingConstants(info.tile_mode, 32, 1, false);
        ASSERT_TRUE(constants.has_value());
        const ::Test::TilingParams p = Render::Test::ParamsOf(*constants, 32);
        u64 mismatches = 0;
        for (u32 y = 0; y < Side; ++y) {
            for (u32 x = 0; x < Side; ++x) {
                const u64 from = ::Test::TiledOffset(p, x, y, 0, 0, Side, Side, false);
                if (std::memcmp(got + (u64{y} * Side + x) * 4, bytes.data() + from, 4) != 0 &&
                    mismatches++ == 0) {
                    ADD_FAILURE() << fmt::format("({}, {})", x, y);
                }
            }
        }
        ASSERT_EQ(mismatches, 0u);
    }
    Image image{*instance, info};
    ASSERT_FALSE(image.IsNull());
    VkBufferImageCopy region{};
    region.bufferRowLength = Side;
    region.bufferImageHeight = Side;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {Side, Side, 1};
    VkBufferImageCopy upload = region;
    upload.bufferOffset = linear->offset;
    runtime->CopyBufferToImage(image, *linear->buffer, {&upload, 1});
    Render::Buffer back{*instance, 0, size, Render::MemoryUsage::HostCached, "tiled back"};
    tiles.TileImage(image, {&region, 1}, back, 0);
    Finish();
    back.SyncMapped(0, size);
    EXPECT_EQ(std::memcmp(back.MappedData(), bytes.data(), size), 0);
}

// A tiled display buffer is detiled on its way into the image: its pixels are the guest
// bytes read at the reference's addresses.
TEST_F(TextureCacheTest, ATiledDisplayBufferIsDetiledIntoItsImage) {
    const VAddr address = Base + 0x400000;
    const ImageInfo info = Display(256, 128, address, 0);
    ASSERT_TRUE(info.is_tiled);
    const Common::SlotId id = cache->FindImage(info);
    Image& image = cache->GetImage(id);
    cache->RefreshImage(image);
    const auto constants = MakeTilingConstants(info.tile_mode, 32, 1, false);
    const ::Test::TilingParams p = Render::Test::ParamsOf(*constants, 32);
    std::vector<u8> want;
    for (u32 y = 0; y < 128; ++y) {
        for (u32 x = 0; x < 256; ++x) {
            const u8* texel = guest.bytes.data() + (address - Base) +
                              ::Test::TiledOffset(p, x, y, 0, 0, info.mips_layout[0].pitch,
                                                  info.mips_layout[0].height, false);
            want.insert(want.end(), texel, texel + 4);
        }
    }
    EXPECT_EQ(Pixels(image), want);
}

// The blit helper handed to the runtime draws a colour image into a 4-sample backing and back
// (one sample a pixel kept), and a colour image into 4-sample depth, without the base's line.
TEST_F(TextureCacheTest, TheBlitHelperDrawsBetweenSampleCounts) {
    // The caches keep the runtime they were made with: they go first.
    Finish();
    cache.reset();
    buffers.reset();
    UseBlitHelper(std::make_unique<MsBlitHelper>(*instance, *scheduler));
    Image image{*instance, Display(32, 16, Base + 0x300000), nullptr, runtime.get()};
    ASSERT_FALSE(image.IsNull());
    const u64 size = 32 * 16 * 4;
    Render::Buffer pattern{*instance, 0, size, Render::MemoryUsage::HostUncached, "pattern"};
    for (u64 i = 0; i < size; ++i) {
        pattern.MappedData()[i] = static_cast<u8>(i * 29 + 3);
    }
    pattern.SyncMapped(0, size);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {32, 16, 1};
    runtime->CopyBufferToImage(image, pattern, {&region, 1});
    const std::vector<u8> before = Pixels(image);
    runtime->SetBackingSamples(image, 4, true);
    ASSERT_EQ(image.backing->num_samples, 4u);
    runtime->SetBackingSamples(image, 1, true);
    ASSERT_EQ(image.backing->num_samples, 1u);
    EXPECT_EQ(Pixels(image), before);

    ImageInfo depth_info;
    depth_info.format = VK_FORMAT_D32_SFLOAT;
    depth_info.is_depth = true;
    depth_info.width = 32;
    depth_info.height = 16;
    depth_info.num_samples = 4;
    Image depth{*instance, depth_info};
    ASSERT_FALSE(depth.IsNull());
    runtime->CopyColorAndDepth(image, depth);
    Finish();
    EXPECT_FALSE(log->Contains("No blit helper draws here"));
}

TEST_F(TextureCacheTest, SamplerAnisotropyBiasAndBorder) {
    // Bilinear filters (1), linear mips (2): trilinear.
    constexpr u32 Trilinear = (1u << 20) | (1u << 22) | (2u << 26);
    // Anisotropic bilinear filters (3) with the 16x ratio (4).
    constexpr u32 Anisotropic = (3u << 20) | (3u << 22) | (1u << 26);
    struct Case {
        std::array<u32, 4> words;
        bool compare;
        u8 quality;
        bool anisotropy;
        f32 max_anisotropy;
        VkSamplerMipmapMode mips;
    };
    const f32 limit = std::min(instance->GetProperties().limits.maxSamplerAnisotropy, 16.0f);
    const Case cases[] = {
        {{0, 0, Trilinear, 0}, false, 3, true, limit, VK_SAMPLER_MIPMAP_MODE_LINEAR},
        {{0, 0, Trilinear, 0}, true, 3, false, 1.0f, VK_SAMPLER_MIPMAP_MODE_LINEAR},
        {{0, 0, (1u << 20) | (1u << 22), 0}, false, 3, false, 1.0f,
         VK_SAMPLER_MIPMAP_MODE_NEAREST},
        {{4u << 9, 0, Anisotropic, 0}, false, 2, true, limit, VK_SAMPLER_MIPMAP_MODE_NEAREST},
        {{4u << 9, 0, Anisotropic, 0}, false, 1, true, std::min(limit, 4.0f),
         VK_SAMPLER_MIPMAP_MODE_NEAREST},
        {{4u << 9, 0, Anisotropic, 0}, false, 0, true, std::min(limit, 2.0f),
         VK_SAMPLER_MIPMAP_MODE_NEAREST},
        // Codes no sampler has: ratio 7 is taken as 16x, mip filter 3 as point.
        {{7u << 9, 0, Anisotropic | (3u << 26), 0}, false, 2, true, limit,
         VK_SAMPLER_MIPMAP_MODE_NEAREST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{:#x} {:#x} compare {} quality {}", c.words[0], c.words[2],
                                 c.compare, c.quality));
        const SamplerInfo info = MakeSamplerInfo(*instance, c.words, c.compare, c.quality, {});
        EXPECT_EQ(info.create.anisotropyEnable == VK_TRUE, c.anisotropy);
        EXPECT_EQ(info.create.maxAnisotropy, c.max_anisotropy);
        EXPECT_EQ(info.create.mipmapMode, c.mips);
    }
    // A bias field of 0x3F00 is -256 in 14 bits: -1.0.
    const std::array<u32, 4> biased{0, 0, 0x3F00, 0};
    EXPECT_EQ(MakeSamplerInfo(*instance, biased, false, 2, {}).create.mipLodBias, -1.0f);
    // Border type 3 takes the table's colour, or opaque black when it cannot be read.
    const std::array<u32, 4> table{0, 0, 0, (3u << 30) | 2};
    const SamplerInfo custom = MakeSamplerInfo(*instance, table, false, 2,
                                               std::array<f32, 4>{0.25f, 0.5f, 0.75f, 1.0f});
    if (instance->Flags().custom_border_color) {
        EXPECT_TRUE(custom.custom_border);
        EXPECT_EQ(custom.border.customBorderColor.float32[1], 0.5f);
    }
    EXPECT_EQ(MakeSamplerInfo(*instance, table, false, 2, {}).create.borderColor,
              VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK);
}

TEST_F(TextureCacheTest, SamplersAreSharedByKeyAndTablesApart) {
    const std::array<u32, 4> words{0, 0, (1u << 20) | (1u << 22), 0};
    EXPECT_FALSE(cache->FindSamplerOnWorker(words, 0, false).has_value());
    const VkSampler plain = cache->GetSampler(words, 0, false);
    EXPECT_EQ(cache->GetSampler(words, 0, false), plain);
    EXPECT_NE(cache->GetSampler(words, 0, true), plain);
    cache->AdvanceFrameTick(); // the front entries go stale; the map still answers
    EXPECT_EQ(cache->FindSamplerOnWorker(words, 0, false), plain);
    EXPECT_EQ(cache->GetSampler(words, 0, false), plain);
    EXPECT_EQ(cache->SamplerCount(), 2u);

    // Two border-colour tables with different colours give two samplers.
    const std::array<f32, 4> red{1, 0, 0, 1}, blue{0, 0, 1, 1};
    std::memcpy(guest.bytes.data() + 0x1000, red.data(), 16);
    std::memcpy(guest.bytes.data() + 0x2000, blue.data(), 16);
    const std::array<u32, 4> table{0, 0, 0, 3u << 30};
    const VkSampler first = cache->GetSampler(table, (Base + 0x1000) >> 8, false);
    const VkSampler second = cache->GetSampler(table, (Base + 0x2000) >> 8, false);
    EXPECT_NE(first, second);
    EXPECT_EQ(cache->GetSampler(table, (Base + 0x1000) >> 8, false), first);
    // A worker finds a table's sampler only for the table it was made with.
    EXPECT_EQ(cache->FindSamplerOnWorker(table, (Base + 0x1000) >> 8, false), first);
    EXPECT_FALSE(cache->FindSamplerOnWorker(table, (Base + 0x2000) >> 8, false).has_value());
}

/// A Thin1DThin texture of 4-byte texels at the address.
ImageInfo Texture(VAddr address, u32 width, u32 height, u16 levels, u16 layers,
                  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM, u32 bits = 32) {
    ImageInfo info;
    info.format = format;
    info.width = info.height = info.pitch = width;
    info.height = height;
    info.mip_levels = levels;
    info.array_layers = layers;
    info.tile_mode = 13;
    info.array_mode = 2;
    info.is_tiled = true;
    info.num_bits = bits;
    info.guest_address = address;
    info.UpdateSize();
    return info;
}

TEST_F(TextureCacheTest, OverlapsResolveToLevelsLayersOrReplacements) {
    // A level and a layer of a cached image are found as such, written into the view.
    const VAddr chain_address = Base + 0x1000000;
    const ImageInfo chain = Texture(chain_address, 1024, 1024, 11, 1);
    const Common::SlotId chain_id = cache->FindImage(chain);
    ImageBinding level1{Texture(chain_address + chain.mips_layout[1].offset, 512, 512, 1, 1),
                        {}, BindingType::Texture};
    EXPECT_EQ(cache->FindImage(level1), chain_id);
    EXPECT_EQ(level1.view_info.base_level, 1);

    const VAddr array_address = Base + 0x2000000;
    const ImageInfo array = Texture(array_address, 256, 256, 1, 6);
    const Common::SlotId array_id = cache->FindImage(array);
    ImageBinding layer3{Texture(array_address + 3 * (array.guest_size / 6), 256, 256, 1, 1), {},
                        BindingType::Texture};
    EXPECT_EQ(cache->FindImage(layer3), array_id);
    EXPECT_EQ(layer3.view_info.base_layer, 3);

    // At the same address: a smaller request of a view-compatible format gets the cached
    // image; a block-compressed one of the same shape in blocks replaces it.
    ImageInfo smaller = array;
    smaller.array_layers = 2;
    smaller.UpdateSize();
    smaller.format = VK_FORMAT_R8G8B8A8_SRGB;
    EXPECT_EQ(cache->FindImage(smaller), array_id);

    const VAddr block_address = Base + 0x3000000;
    const ImageInfo wide = Texture(block_address, 64, 64, 1, 1, VK_FORMAT_R32G32_UINT, 64);
    const u64 wide_serial = cache->GetImage(cache->FindImage(wide)).serial;
    ImageInfo bc1 = Texture(block_address, 256, 256, 1, 1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64);
    bc1.is_block = true;
    bc1.UpdateSize();
    const Image& replaced = cache->GetImage(cache->FindImage(bc1));
    EXPECT_NE(replaced.serial, wide_serial);
    EXPECT_EQ(replaced.info.format, VK_FORMAT_BC1_RGBA_UNORM_BLOCK);

    // More of the same surface (more layers) replaces it; something larger that no rule
    // relates is reported, and the request gets an image of its own.
    const u64 array_serial = cache->GetImage(array_id).serial;
    const Image& more = cache->GetImage(cache->FindImage(Texture(array_address, 256, 256, 1, 8)));
    EXPECT_NE(more.serial, array_serial);
    EXPECT_EQ(more.info.array_layers, 8);
    const u64 more_serial = more.serial;
    ImageInfo padded = Texture(array_address, 256, 256, 1, 8);
    padded.guest_size += 0x10000; // same levels and layers, larger: nothing explains it
    log->Clear();
    const Image& fresh = cache->GetImage(cache->FindImage(padded));
    EXPECT_NE(fresh.serial, more_serial);
    EXPECT_TRUE(log->Contains("Unresolvable image overlap"));
}

// At one address a cached depth image meets colour and depth requests: by the binding it is
// kept, or a new image is made that takes its contents (not guest memory's) and the cached one
// goes.
TEST_F(TextureCacheTest, DepthOverlapsKeepOrMergeTheCachedImageByTheBinding) {
    constexpr u32 Side = 64;
    constexpr u64 Bytes = u64{Side} * Side * 4;
    const auto surface = [](VAddr address, VkFormat format, u16 levels, bool depth,
                            bool stencil) {
        ImageInfo info = Texture(address, Side, Side, levels, 1, format, 32);
        info.is_depth = depth;
        info.has_stencil = stencil;
        info.UpdateSize();
        return info;
    };
    // Level 0 of an image through a buffer, in the aspect its format has.
    const auto transfer = [&](Image& image, Render::Buffer& buffer, bool to_image) {
        const VkImageAspectFlags aspect =
            image.info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
        VkBufferImageCopy region{};
        region.imageSubresource = {aspect, 0, 0, 1};
        region.imageExtent = {Side, Side, 1};
        if (to_image) {
            runtime->CopyBufferToImage(image, buffer, {&region, 1});
        } else {
            runtime->CopyImageToBuffer(image, buffer, {&region, 1});
        }
    };
    struct Case {
        const char* name;
        VkFormat format;
        u16 levels;
        bool depth;
        bool stencil;
        BindingType type;
        bool merged;
    };
    const Case cases[] = {
        {"colour over it as a texture", VK_FORMAT_R32_SFLOAT, 1, false, false,
         BindingType::Texture, false},
        {"colour over it as storage", VK_FORMAT_R32_SFLOAT, 1, false, false, BindingType::Storage,
         true},
        {"depth of more levels as storage", VK_FORMAT_D32_SFLOAT, 2, true, false,
         BindingType::Storage, true},
        {"depth with stencil as a depth target", VK_FORMAT_D32_SFLOAT_S8_UINT, 1, true, true,
         BindingType::DepthTarget, true},
    };
    VAddr address = Base + 0x1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        address += 0x100000;
        // The cached depth image holds 0.25 everywhere, which guest memory does not.
        const Common::SlotId cached =
            cache->FindImage(surface(address, VK_FORMAT_D32_SFLOAT, 1, true, false));
        Render::Buffer values{*instance, 0, Bytes, Render::MemoryUsage::HostUncached, "values"};
        const float quarter = 0.25f;
        for (u64 i = 0; i < Bytes; i += 4) {
            std::memcpy(values.MappedData() + i, &quarter, 4);
        }
        values.SyncMapped(0, Bytes);
        transfer(cache->GetImage(cached), values, true);
        const u64 registered = cache->RegisteredImages();

        ImageBinding request{surface(address, c.format, c.levels, c.depth, c.stencil), {},
                             c.type};
        const Common::SlotId found = cache->FindImage(request);
        EXPECT_EQ(cache->RegisteredImages(), registered) << "never one image more";
        if (!c.merged) {
            EXPECT_EQ(found, cached);
            continue;
        }
        ASSERT_NE(found, cached);
        Image& image = cache->GetImage(found);
        EXPECT_EQ(image.info.mip_levels, c.levels);
        EXPECT_EQ(image.flags & Image::CpuModifiedMask, 0u) << "its contents are the cached ones";
        // Room for the 5 bytes a texel the copies count for a depth and stencil format.
        Render::Buffer readback{*instance, 0, 2 * Bytes, Render::MemoryUsage::HostCached,
                                "readback"};
        transfer(image, readback, false);
        Finish();
        readback.SyncMapped(0, Bytes);
        float first = 0, last = 0;
        std::memcpy(&first, readback.MappedData(), 4);
        std::memcpy(&last, readback.MappedData() + Bytes - 4, 4);
        EXPECT_EQ(first, quarter);
        EXPECT_EQ(last, quarter);
    }
    Finish();
}

TEST_F(TextureCacheTest, TargetsListTheirMetadataOnce) {
    ImageBinding target{Display(64, 64, Base + 0x900000), {}, BindingType::RenderTarget};
    target.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    target.info.cmask_address = Base + 0x980000;
    const Common::SlotId id = cache->FindImage(target);
    EXPECT_FALSE(cache->HasImageAt(Base + 0x980000, 0));
    cache->FindRenderTarget(id, target);
    EXPECT_TRUE(cache->HasImageAt(Base + 0x980000, 0));
    EXPECT_TRUE(cache->HasImageAt(Base + 0x980000, 33)); // layer bits wrap at 32
    cache->ClearMetaBits(Base + 0x980000, 1u << 1);
    EXPECT_FALSE(cache->HasImageAt(Base + 0x980000, 1));
    // A later use of the same target keeps the mask as the rasterizer left it.
    cache->FindRenderTarget(id, target);
    EXPECT_FALSE(cache->HasImageAt(Base + 0x980000, 1));
    EXPECT_FALSE(cache->HasImageAt(Base + 0x980100, 0)); // nothing listed there
    EXPECT_EQ(cache->GetImage(id).info.cmask_address, Base + 0x980000);
}

// What the GPU wrote into a linear storage image, and into a tiled colour target of 8 pixels'
// width, reaches guest memory in the surface's own layout; a wide tiled target is not written
// back.
TEST_F(TextureWriteBackTest, GpuWrittenImagesReachGuestMemory) {
    const VAddr linear_address = Base + 0x500000;
    ImageBinding storage{Display(64, 16, linear_address), {}, BindingType::Storage};
    storage.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    storage.view_info.is_storage = true;
    const Common::SlotId linear_id = cache->FindImage(storage);
    cache->FindTexture(linear_id, storage);
    const std::vector<u8> linear_pattern = Fill(cache->GetImage(linear_id));

    const VAddr tiled_address = Base + 0x600000;
    ImageBinding target{Display(8, 8, tiled_address, 0), {}, BindingType::RenderTarget};
    target.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    const Common::SlotId tiled_id = cache->FindImage(target);
    cache->FindRenderTarget(tiled_id, target);
    const std::vector<u8> tiled_pattern = Fill(cache->GetImage(tiled_id));

    ImageBinding wide{Display(256, 8, Base + 0x700000, 0), {}, BindingType::RenderTarget};
    wide.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    cache->FindRenderTarget(cache->FindImage(wide), wide);
    EXPECT_EQ(cache->PendingDownloads(), 2u);

    cache->ProcessDownloads();
    EXPECT_EQ(cache->PendingDownloads(), 0u);
    EXPECT_EQ(GuestRows(linear_address, 64, 16, 64), linear_pattern);
    const ImageInfo& tiled = cache->GetImage(tiled_id).info;
    const auto constants = MakeTilingConstants(tiled.tile_mode, 32, 1, false);
    const ::Test::TilingParams p = Render::Test::ParamsOf(*constants, 32);
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            const u64 at = ::Test::TiledOffset(p, x, y, 0, 0, tiled.mips_layout[0].pitch,
                                               tiled.mips_layout[0].height, false);
            ASSERT_EQ(std::memcmp(guest.bytes.data() + (tiled_address - Base) + at,
                                  tiled_pattern.data() + (y * 8 + x) * 4, 4),
                      0)
                << x << ", " << y;
        }
    }
    EXPECT_TRUE(cache->GetImage(tiled_id).flags & Image::GpuModified);
}

TEST(TextureCollection, ThresholdsAndSlotPressure) {
    // Without a reported budget the cleanup threshold is 0 (the sweep runs every frame).
    const CollectionThresholds none = CollectionThresholds::From(8ull << 30, false, 32768);
    EXPECT_EQ(none.cleanup, 0u);
    EXPECT_EQ(none.pressured, 0x60000000u);
    EXPECT_EQ(none.critical, 0xC0000000u);
    EXPECT_FALSE(none.budget_known);
    EXPECT_EQ(none.sampler_cleanup, 24576u);
    EXPECT_EQ(none.sampler_pressured, 28672u);
    EXPECT_EQ(none.sampler_critical, 30720u);
    const CollectionThresholds known = CollectionThresholds::From(1000, true, 1024);
    EXPECT_EQ(known.cleanup, 600u);
    EXPECT_EQ(known.pressured, 750u);
    EXPECT_EQ(known.critical, 880u);
    EXPECT_TRUE(known.budget_known);
    EXPECT_EQ(known.sampler_cleanup, 768u);

    struct Case {
        u64 images, views;
        std::optional<u64> age, frees;
    };
    const Case cases[] = {
        {16383, 0, {}, {}},   {16384, 0, 600, 64},   {0, 16384, 600, 64},
        {32767, 0, 600, 64},  {32768, 0, 60, 512},   {100, 65535, 60, 512},
    };
    for (const Case& c : cases) {
        const auto sweep = TextureCache::SlotPressure(c.images, c.views);
        ASSERT_EQ(sweep.has_value(), c.age.has_value()) << c.images << " " << c.views;
        if (sweep) {
            EXPECT_EQ(sweep->age, *c.age) << c.images << " " << c.views;
            EXPECT_EQ(sweep->frees, *c.frees) << c.images << " " << c.views;
        }
    }
}

// Without a budget every frame looks at up to 10 images not used for 16 frames: CPU-backed
// ones go, GPU-only ones stay unless the memory is pressured, and then only linear ones go,
// written back first.
TEST_F(TextureCollectionTest, OldImagesGoAndGpuOnlyOnesStayUnlessPressured) {
    ASSERT_FALSE(cache->Thresholds().budget_known);
    ASSERT_EQ(cache->Thresholds().cleanup, 0u);
    cache->SetFrameTickForTest(100);
    const Common::SlotId plain = cache->FindImage(Display(64, 16, Base + 0x100000));
    const Common::SlotId linear = GpuWritten(Base + 0x200000, 1);
    const Common::SlotId tiled = GpuWritten(Base + 0x300000, 0);
    ASSERT_EQ(cache->GetImage(linear).info.tile_mode, 8u);
    ASSERT_NE(cache->GetImage(tiled).info.tile_mode, 8u);
    const u64 s_plain = cache->GetImage(plain).serial, s_linear = cache->GetImage(linear).serial,
              s_tiled = cache->GetImage(tiled).serial;
    const std::vector<u8> pattern = Fill(cache->GetImage(linear));

    // Used 15 frames ago: still young.
    cache->SetFrameTickForTest(115);
    cache->RunGarbageCollector();
    EXPECT_TRUE(IsCached(plain, s_plain));
    EXPECT_EQ(cache->FrameTick(), 116u);

    cache->RunGarbageCollector();
    EXPECT_FALSE(IsCached(plain, s_plain));
    EXPECT_TRUE(IsCached(linear, s_linear));
    EXPECT_TRUE(IsCached(tiled, s_tiled));
    EXPECT_EQ(cache->RegisteredImages(), 2u);

    // Pressured (age 80 without a budget): the linear GPU-only image is written back, then
    // released; the tiled one stays whatever the pressure.
    CollectionThresholds t = cache->Thresholds();
    t.pressured = 0;
    t.critical = 0;
    cache->SetThresholdsForTest(t);
    cache->SetFrameTickForTest(179);
    cache->RunGarbageCollector();
    EXPECT_TRUE(IsCached(linear, s_linear));
    cache->RunGarbageCollector();
    EXPECT_FALSE(IsCached(linear, s_linear));
    EXPECT_TRUE(IsCached(tiled, s_tiled));
    ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
    EXPECT_EQ(GuestRows(Base + 0x200000, 64, 16, 64), pattern);
    for (int i = 0; i < 3; ++i) {
        cache->RunGarbageCollector();
    }
    EXPECT_TRUE(IsCached(tiled, s_tiled));
}

// Without the memory-budget extension the estimate is refreshed every 16 frames from the
// allocator: the bytes in its blocks of the device-local heaps, and budget taken from it since
// the cache was made counted as used. The sweeps decide on that figure.
TEST_F(TextureCollectionTest, WithoutTheBudgetExtensionTheAllocatorsFiguresDriveTheSweeps) {
    if (instance->Flags().memory_budget) {
        GTEST_SKIP() << "the device reports its memory budget";
    }
    Vk::MemoryAllocator& allocator = instance->GetAllocator();
    const auto& heaps = instance->GetDeviceLocalHeaps();
    ASSERT_FALSE(heaps.empty());
    const auto used = [&] {
        const std::vector<VkDeviceSize> use = allocator.HeapUse();
        u64 sum = 0;
        for (const u32 heap : heaps) {
            sum += use[heap];
        }
        return sum;
    };
    std::vector<VkDeviceSize> budgets;
    for (u32 i = 0; i < allocator.MemoryProperties().memoryHeapCount; ++i) {
        budgets.push_back(allocator.HeapBudget(i));
    }
    const std::vector<VkDeviceSize> start = budgets;
    const u32 heap = heaps.front();
    constexpr u64 Taken = 256 * MiB;
    ASSERT_GT(budgets[heap], used() + 2 * Taken) << "room to take some away";
    // The device's heap is small: pressure from 128 MiB over what is in use now.
    CollectionThresholds t = cache->Thresholds();
    t.pressured = used() + Taken / 2;
    t.critical = ~u64{0};
    cache->SetThresholdsForTest(t);

    const Common::SlotId linear = GpuWritten(Base + 0x200000, 1);
    const u64 s_linear = cache->GetImage(linear).serial;
    const std::vector<u8> pattern = Fill(cache->GetImage(linear));
    const u64 registered = cache->VideoMemoryInUse();
    cache->SetFrameTickForTest(95);
    cache->RunGarbageCollector(); // not a 16th frame: the registrations' figure stays
    EXPECT_EQ(cache->VideoMemoryInUse(), registered);
    cache->RunGarbageCollector(); // frame 96
    EXPECT_EQ(cache->VideoMemoryInUse(), used());
    ASSERT_LT(cache->VideoMemoryInUse(), cache->Thresholds().pressured);
    EXPECT_TRUE(IsCached(linear, s_linear)) << "not pressured: a GPU-only image stays";

    // Budget taken away counts as used: pressured, so the linear GPU-only image is written
    // back and released.
    budgets[heap] -= Taken;
    allocator.SetHeapBudgets(budgets);
    cache->SetFrameTickForTest(112);
    const u64 before = used();
    cache->RunGarbageCollector();
    EXPECT_GE(cache->VideoMemoryInUse(), before + Taken - 64 * MiB) << "less what was freed";
    EXPECT_FALSE(IsCached(linear, s_linear));
    allocator.SetHeapBudgets(start);
    ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
    EXPECT_EQ(GuestRows(Base + 0x200000, 64, 16, 64), pattern);
    cache->SetFrameTickForTest(128);
    cache->RunGarbageCollector();
    EXPECT_EQ(cache->VideoMemoryInUse(), used()) << "the budget given back";
}

// An image the allocator refuses (its heap held to what it uses, so no block more is given):
// the images not used in the last two frames are freed at once and the image is tried once
// more; with none to free the lookup gets the null image.
TEST_F(TextureCollectionTest, ARefusedAllocationFreesUnusedImagesAndTriesOnceMore) {
    Finish();
    DeferredFree::Get().Drain();
    cache->SetFrameTickForTest(100);
    // 1024 x 1024 colour targets get memory of their own.
    const Common::SlotId old_id = cache->FindImage(Display(1024, 1024, Base + 0x400000));
    ASSERT_FALSE(cache->GetImage(old_id).IsNull());
    const u64 old_serial = cache->GetImage(old_id).serial;
    Finish();

    MemoryAllocator& allocator = instance->GetAllocator();
    const std::vector<VkDeviceSize> used = allocator.HeapUse();
    std::vector<VkDeviceSize> budgets;
    for (u32 heap = 0; heap < used.size(); ++heap) {
        budgets.push_back(allocator.HeapBudget(heap));
    }
    struct Restore {
        MemoryAllocator& allocator;
        std::vector<VkDeviceSize> budgets;
        ~Restore() { allocator.SetHeapBudgets(budgets); }
    } restore{allocator, budgets};
    allocator.SetHeapBudgets(used);

    // Used in this frame: nothing can go, the lookup gets the null image.
    log->Clear();
    const Common::SlotId refused = cache->FindImage(Display(1024, 1024, Base + 0x800000));
    EXPECT_TRUE(cache->GetImage(refused).IsNull());
    EXPECT_TRUE(log->Contains("An image allocation was refused: 0 unused images freed"));
    EXPECT_TRUE(IsCached(old_id, old_serial));

    // Three frames on, the old image goes and its memory makes room for the new one.
    cache->SetFrameTickForTest(103);
    log->Clear();
    const Common::SlotId made = cache->FindImage(Display(1024, 1024, Base + 0x800000));
    EXPECT_FALSE(cache->GetImage(made).IsNull());
    EXPECT_FALSE(IsCached(old_id, old_serial));
    EXPECT_TRUE(log->Contains("An image allocation was refused: 1 unused images freed"));
    EXPECT_TRUE(log->Contains("made after freeing unused images"));
}

/// Write watchers on the 4 KiB page at the address (none: the page has no tables).
u32 Watchers(const PageManager& pages, VAddr address) {
    const auto page = pages.Page(address);
    return page ? page->write_watchers : ~0u;
}

// The collection's write-back of a released image waits for the GPU on another thread. Until
// it runs its own watcher keeps the image's pages protected; a CPU write meanwhile drops the
// watcher of the page it wrote (the page would fault for ever otherwise: no image is left to
// let go of it) and the late write-back leaves that page's newer bytes alone.
TEST_F(TextureCollectionTest, AQueuedWriteBackWatchesItsPagesAndSkipsPagesWrittenSince) {
    constexpr VAddr Address = Base + 0x400000;
    constexpr u64 Size = 256 * 16 * 4; // four pages
    const Common::SlotId id = GpuWritten(Address, 1, 256);
    ASSERT_EQ(cache->GetImage(id).info.guest_size, Size);
    cache->TrackImage(id);
    const std::vector<u8> pattern = Fill(cache->GetImage(id));
    const std::vector<u8> before = GuestRows(Address, 256, 16, 256);
    CollectionThresholds t = cache->Thresholds();
    t.pressured = t.critical = 0;
    cache->SetThresholdsForTest(t);
    cache->SetFrameTickForTest(200);
    for (int i = 0; i < 2 && cache->IsImageLive(id); ++i) {
        cache->RunGarbageCollector();
    }
    ASSERT_FALSE(cache->IsImageLive(id));
    ASSERT_EQ(cache->PendingWriteBacks(), 1u);
    for (u64 page = 0; page < 4; ++page) {
        EXPECT_EQ(Watchers(*pages, Address + page * 4096), 1u) << page;
    }
    EXPECT_EQ(GuestRows(Address, 256, 16, 256), before); // not written yet

    // Invalidation ahead of the game's writes (which have not happened) keeps the pages.
    cache->InvalidateMemoryAhead(Address + 2 * 4096, 2 * 4096);
    EXPECT_EQ(Watchers(*pages, Address + 2 * 4096), 1u);
    EXPECT_EQ(Watchers(*pages, Address + 3 * 4096), 1u);

    // The game writes into the second page: its fault comes first.
    const std::vector<u8> written(16, 0xEE);
    cache->InvalidateFaultedMemory(Address + 4096 + 32, written.size());
    GuestBytes::Write(&guest, Address + 4096 + 32, written.data(), written.size());
    EXPECT_EQ(Watchers(*pages, Address + 4096), 0u);
    EXPECT_EQ(Watchers(*pages, Address), 1u);
    EXPECT_EQ(Watchers(*pages, Address + 2 * 4096), 1u);

    ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
    EXPECT_EQ(cache->PendingWriteBacks(), 0u);
    const std::vector<u8> after = GuestRows(Address, 256, 16, 256);
    for (u64 page = 0; page < 4; ++page) {
        const auto& expected = page == 1 ? before : pattern;
        const std::vector<u8> got(after.begin() + page * 4096, after.begin() + (page + 1) * 4096);
        std::vector<u8> want(expected.begin() + page * 4096,
                             expected.begin() + (page + 1) * 4096);
        if (page == 1) {
            std::copy(written.begin(), written.end(), want.begin() + 32);
        }
        EXPECT_EQ(got, want) << "page " << page;
        EXPECT_EQ(Watchers(*pages, Address + page * 4096), 0u) << page;
    }
}

// Pages a write-back shares with other data keep its bytes there: a host write (named exactly)
// beside them leaves out only its own bytes and the page stays watched; a game thread's fault
// there copies the write-back's part of the page first, so what the game then writes over that
// part unseen stays and the rest goes back. An image that stopped watching such a page while
// it was live hands its copy to its write-back.
TEST_F(TextureCollectionTest, AWriteBackKeepsItsBytesOnPagesItSharesWithOtherData) {
    constexpr u64 Size = 256 * 16 * 4;
    // 16 KiB from the middle of a page: five pages, the first and last shared.
    constexpr VAddr First = Base + 0x400800, Second = Base + 0x500800;
    const std::size_t free_copies = cache->FreeEdgeCopies();
    std::vector<u8> expected(guest.bytes.begin(), guest.bytes.end());
    const auto put = [&](VAddr at, const std::vector<u8>& bytes) {
        std::copy(bytes.begin(), bytes.end(), expected.begin() + (at - Base));
    };
    for (const VAddr address : {First, Second}) {
        const Common::SlotId id = GpuWritten(address, 1, 256);
        ASSERT_EQ(cache->GetImage(id).info.guest_size, Size);
        cache->TrackImage(id);
        put(address, Fill(cache->GetImage(id)));
    }
    // While the second is live, a game thread's write just before it faults: the image stops
    // watching that page, copying its part of it.
    const std::vector<u8> neighbour(16, 0xA5), over(8, 0x5A);
    cache->InvalidateFaultedMemory(Second - 16, 16);
    EXPECT_EQ(cache->FreeEdgeCopies(), free_copies - 1);
    GuestBytes::Write(&guest, Second - 16, neighbour.data(), neighbour.size());
    put(Second - 16, neighbour);

    CollectionThresholds t = cache->Thresholds();
    t.pressured = t.critical = 0;
    cache->SetThresholdsForTest(t);
    cache->SetFrameTickForTest(200);
    for (int i = 0; i < 3 && cache->PendingWriteBacks() < 2; ++i) {
        cache->RunGarbageCollector();
    }
    ASSERT_EQ(cache->PendingWriteBacks(), 2u);
    // The second's shared first page is merged, not watched.
    EXPECT_EQ(Watchers(*pages, Second), 0u);
    EXPECT_EQ(Watchers(*pages, Second + 4096), 1u);

    // The host writes 16 bytes just before the first (a file read): only those are left out.
    cache->InvalidateMemory(First - 16, 16);
    GuestBytes::Write(&guest, First - 16, neighbour.data(), neighbour.size());
    put(First - 16, neighbour);
    EXPECT_EQ(Watchers(*pages, First), 1u);
    // ... and 8 bytes over the first's own bytes on an inner page: the rest of it goes back.
    cache->InvalidateMemory(First + 0x1800, 8);
    GuestBytes::Write(&guest, First + 0x1800, over.data(), over.size());
    put(First + 0x1800, over);
    EXPECT_EQ(Watchers(*pages, First + 0x1800), 1u);
    // A game thread faults writing just after the first, then writes over its last bytes.
    const VAddr end = First + Size;
    cache->InvalidateFaultedMemory(end + 8, 8);
    EXPECT_EQ(Watchers(*pages, end), 0u);
    for (const VAddr at : {end + 8, end - 16}) {
        GuestBytes::Write(&guest, at, over.data(), over.size());
        put(at, over);
    }
    // And over the second's first bytes, on the page it no longer watched.
    GuestBytes::Write(&guest, Second + 4, over.data(), over.size());
    put(Second + 4, over);

    ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
    for (const VAddr address : {First, Second}) {
        const u64 from = (address & ~u64{4095}) - Base - 4096;
        const u64 to = ((address + Size + 4095) & ~u64{4095}) - Base + 4096;
        for (u64 i = from; i < to; ++i) {
            ASSERT_EQ(guest.bytes[i], expected[i]) << std::hex << Base + i;
        }
        for (u64 page = 0; page < 5; ++page) {
            EXPECT_EQ(Watchers(*pages, address + page * 4096), 0u) << page;
        }
    }
    EXPECT_EQ(cache->FreeEdgeCopies(), free_copies);
}

// A GPU-written image that stopped watching a page it shares with other data does not write
// its bytes there over those the game changed since (the page no longer faults); it writes
// the rest, and once the page is watched again its copy is given back.
TEST_F(TextureWriteBackTest, ADownloadLeavesWhatTheGameChangedOnAPageNoLongerWatched) {
    const VAddr address = Base + 0x500800; // 4 KiB over two pages
    ImageBinding storage{Display(64, 16, address), {}, BindingType::Storage};
    storage.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    storage.view_info.is_storage = true;
    const Common::SlotId id = cache->FindImage(storage);
    cache->FindTexture(id, storage);
    Image& image = cache->GetImage(id);
    std::vector<u8> expected = Fill(image);
    ASSERT_EQ(image.tracked_begin, address);
    const std::size_t free_copies = cache->FreeEdgeCopies();

    cache->InvalidateFaultedMemory(address - 8, 8);
    EXPECT_EQ(image.tracked_begin, Base + 0x501000);
    EXPECT_EQ(image.flags & Image::CpuModifiedMask, 0u);
    EXPECT_EQ(cache->FreeEdgeCopies(), free_copies - 1);
    const std::vector<u8> game(4, 0x5A);
    for (const VAddr at : {address - 8, address + 16}) {
        GuestBytes::Write(&guest, at, game.data(), game.size());
    }
    std::copy(game.begin(), game.end(), expected.begin() + 16);
    cache->ProcessDownloads();
    EXPECT_EQ(GuestRows(address, 64, 16, 64), expected);
    EXPECT_EQ(std::vector<u8>(guest.bytes.begin() + (address - 8 - Base),
                              guest.bytes.begin() + (address - 4 - Base)),
              game);

    cache->TrackImage(id);
    EXPECT_EQ(cache->FreeEdgeCopies(), free_copies);
}

// Images made over a write-back's range before it lands read the older guest bytes: they are
// loaded again once it has. One the GPU has drawn into since holds newer bytes than the
// write-back and keeps them.
TEST_F(TextureCollectionTest, ALandingWriteBackReloadsImagesMadeSinceButNotGpuWrittenOnes) {
    constexpr VAddr Address = Base + 0x700000; // four pages
    const Common::SlotId released = GpuWritten(Address, 1, 256);
    Fill(cache->GetImage(released));
    CollectionThresholds t = cache->Thresholds();
    t.pressured = t.critical = 0;
    cache->SetThresholdsForTest(t);
    cache->SetFrameTickForTest(200);
    for (int i = 0; i < 2 && cache->IsImageLive(released); ++i) {
        cache->RunGarbageCollector();
    }
    ASSERT_FALSE(cache->IsImageLive(released));
    ASSERT_EQ(cache->PendingWriteBacks(), 1u);

    // One page each: the first read from guest memory, the third drawn into by the GPU.
    const Common::SlotId read = cache->FindImage(Display(64, 16, Address));
    cache->GetImage(read).flags &= ~Image::CpuModifiedMask;
    const Common::SlotId drawn = GpuWritten(Address + 2 * 4096, 1);
    ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
    EXPECT_NE(cache->GetImage(read).flags & Image::CpuModifiedMask, 0u);
    EXPECT_EQ(cache->GetImage(drawn).flags & Image::CpuModifiedMask, 0u);
    EXPECT_NE(cache->GetImage(drawn).flags & Image::GpuModified, 0u);
}

// A write-back still pending when its range is unmapped, or when the cache goes, writes
// nothing and leaves no watcher behind.
TEST_F(TextureCollectionTest, UnmappingOrClosingDropsPendingWriteBacks) {
    CollectionThresholds t = cache->Thresholds();
    t.pressured = t.critical = 0;
    cache->SetThresholdsForTest(t);
    const VAddr unmapped = Base + 0x500000, closed = Base + 0x600000;
    for (const VAddr address : {unmapped, closed}) {
        const Common::SlotId id = GpuWritten(address, 1, 256);
        Fill(cache->GetImage(id));
    }
    const std::vector<u8> before = GuestRows(unmapped, 256, 32, 256);
    cache->SetFrameTickForTest(200);
    for (int i = 0; i < 3 && cache->PendingWriteBacks() < 2; ++i) {
        cache->RunGarbageCollector();
    }
    ASSERT_EQ(cache->PendingWriteBacks(), 2u);
    cache->UnmapMemory(unmapped, 0x100000);
    EXPECT_EQ(Watchers(*pages, unmapped), 0u);
    EXPECT_EQ(Watchers(*pages, closed), 1u);
    ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
    EXPECT_EQ(GuestRows(unmapped, 256, 16, 256),
              std::vector<u8>(before.begin(), before.begin() + 256 * 16 * 4));

    const Common::SlotId again = GpuWritten(closed, 1, 256);
    cache->SetFrameTickForTest(400);
    for (int i = 0; i < 3 && cache->PendingWriteBacks() < 1; ++i) {
        cache->RunGarbageCollector();
    }
    ASSERT_FALSE(cache->IsImageLive(again));
    ASSERT_EQ(cache->PendingWriteBacks(), 1u);
    cache.reset();
    EXPECT_EQ(Watchers(*pages, closed), 0u);
    Finish();
}

// A sweep takes at most its limit of images a frame, counting the ones it keeps.
TEST_F(TextureCollectionTest, ASweepTakesAtMostItsLimitAFrame) {
    std::vector<std::pair<Common::SlotId, u64>> old;
    for (u32 i = 0; i < 14; ++i) {
        const Common::SlotId id = cache->FindImage(Display(64, 16, Base + 0x100000 * (i + 1)));
        old.emplace_back(id, cache->GetImage(id).serial);
    }
    // The first run (tick 0, threshold 0) sees them all as old.
    cache->RunGarbageCollector();
    u32 left = 0;
    for (const auto& [id, serial] : old) {
        left += IsCached(id, serial);
    }
    EXPECT_EQ(left, 4u);
    // The next runs' threshold is still 0 and the survivors were last used at tick 0.
    cache->RunGarbageCollector();
    EXPECT_EQ(cache->RegisteredImages(), 0u);
}

// Old samplers go once their count passes the cleanup count; their Vulkan samplers are
// destroyed after the GPU has passed the frame, and a later use makes a new one.
/// The samplers the device destroys while it is installed, in order.
class DestroyedSamplers {
public:
    DestroyedSamplers() : real{Dispatch().vkDestroySampler} {
        current = this;
        Dispatch().vkDestroySampler = &Destroy;
    }
    ~DestroyedSamplers() {
        Dispatch().vkDestroySampler = real;
        current = nullptr;
    }
    std::vector<VkSampler> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(handles, {});
    }

private:
    static void VKAPI_CALL Destroy(VkDevice device, VkSampler sampler,
                                   const VkAllocationCallbacks* allocator) {
        {
            std::scoped_lock lock{current->mutex};
            current->handles.push_back(sampler);
        }
        current->real(device, sampler, allocator);
    }
    static inline DestroyedSamplers* current = nullptr;
    PFN_vkDestroySampler real;
    std::mutex mutex;
    std::vector<VkSampler> handles;
};

// Samplers past the cleanup count go oldest first, each destroyed only once the GPU has passed
// the work recorded before the collection (which may still use it).
TEST_F(TextureCollectionTest, OldSamplersGoPastTheCleanupCount) {
    CollectionThresholds t = cache->Thresholds();
    t.sampler_cleanup = 3;
    t.sampler_pressured = 100;
    t.sampler_critical = 100;
    cache->SetThresholdsForTest(t);
    std::array<u32, 4> words{0, 0, 0, 0};
    std::vector<VkSampler> old;
    for (u32 i = 0; i < 4; ++i) {
        words[1] = i << 20; // another LOD bias each
        const VkSampler sampler = cache->GetSampler(words, 0, false);
        if (i != 0) {
            old.push_back(sampler);
        }
    }
    cache->SetFrameTickForTest(10);
    words[1] = 0;
    cache->GetSampler(words, 0, false); // used recently: stays
    ASSERT_EQ(cache->SamplerCount(), 4u);
    DestroyedSamplers destroyed;
    cache->SetFrameTickForTest(20);
    cache->RunGarbageCollector(); // threshold 4: the three older ones go
    EXPECT_EQ(cache->SamplerCount(), 1u);
    scheduler->RunCompletedOperations();
    EXPECT_TRUE(destroyed.Take().empty()) << "destroyed while the GPU may still use them";
    words[1] = 1u << 20;
    EXPECT_NE(cache->GetSampler(words, 0, false), VkSampler{VK_NULL_HANDLE});
    EXPECT_EQ(cache->SamplerCount(), 2u);
    Finish();
    scheduler->RunCompletedOperations();
    EXPECT_EQ(destroyed.Take(), old);
}

// A new texture quality, once it has stood for 600 ms, makes block-compressed textures again
// and keeps what the GPU wrote; even with nothing to make again it moves the pool and makes
// every remembered binding stale.
TEST_F(TextureCollectionTest, AQualityChangeMakesBlockTexturesAgain) {
    ResetTextureQualityForTest();
    u64 now = 1'000'000'000;
    cache->SetClockForTest([&now] { return now; });
    cache->SetFrameTickForTest(1000); // nothing old enough for the sweeps
    ImageInfo bc = Texture(Base + 0x1000000, 256, 256, 3, 1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64);
    bc.is_block = true;
    bc.UpdateSize();
    const Common::SlotId block = cache->FindImage(bc);
    const u64 s_block = cache->GetImage(block).serial;
    const Common::SlotId plain = cache->FindImage(Display(64, 16, Base + 0x100000));
    const u64 s_plain = cache->GetImage(plain).serial;

    const u8 applied = CurrentTextureQuality();
    GetPresenterRequests().texture_quality = applied == 0 ? 1 : 0;
    const u32 pool = g_image_pool_selector.load();
    const u64 floor = cache->BindingFloor();
    cache->RunGarbageCollector();
    now += 599'000'000; // not yet
    cache->RunGarbageCollector();
    EXPECT_TRUE(IsCached(block, s_block));
    log->Clear();
    now += 2'000'000;
    cache->RunGarbageCollector();
    EXPECT_FALSE(IsCached(block, s_block));
    EXPECT_TRUE(IsCached(plain, s_plain));
    EXPECT_EQ(g_image_pool_selector.load(), pool + 1);
    EXPECT_GT(cache->BindingFloor(), floor);
    EXPECT_EQ(cache->BindingFloor(), cache->ChangeGeneration());
    EXPECT_TRUE(log->Contains("textures to be made again (0 of them GPU copied); kept: 1 not "
                              "block-compressed"));
    EXPECT_GE(g_shader_clock.load(), 0.6f);
    GetPresenterRequests().texture_quality = -1;
    ResetTextureQualityForTest();
}

// A remembered binding is reused while no page of its range changed, adopting newer
// generations made elsewhere; once its image goes it is stale.
TEST_F(TextureCollectionTest, RememberedBindingsLastUntilTheirPagesChange) {
    ImageBinding binding{Display(64, 16, Base + 0x100000), {}, BindingType::Texture};
    const Common::SlotId id = cache->FindImage(binding);
    RememberedBinding& entry = cache->RememberedBindingAt(0x1234);
    ImageBinding out;
    EXPECT_FALSE(cache->ReuseBinding(entry, out)); // empty
    cache->Remember(entry, 7, id, binding);
    EXPECT_TRUE(cache->ReuseBinding(entry, out));
    EXPECT_EQ(out.info.guest_address, binding.info.guest_address);
    EXPECT_EQ(cache->ReuseBinding(entry), &entry.binding); // the same, without the copy
    EXPECT_EQ(cache->BindingRevalidations(), 0u);

    cache->FindImage(Display(64, 16, Base + 0x800000)); // another page: generation moves
    ASSERT_GT(cache->ChangeGeneration(), entry.generation);
    EXPECT_TRUE(cache->ReuseBinding(entry, out));
    EXPECT_EQ(entry.generation, cache->ChangeGeneration());
    EXPECT_EQ(cache->BindingRevalidations(), 1u);

    cache->FreeImage(id);
    EXPECT_FALSE(cache->ReuseBinding(entry, out));
    EXPECT_EQ(cache->ReuseBinding(entry), nullptr);
}

// A released image's write-back and the buffer cache's readback of GPU-written buffer bytes
// over one of its pages, in either order: the buffer's page holds the buffer's bytes, the
// image's other pages the image's.
TEST_F(TextureCollectionTest, AReadbackAndAPendingWriteBackKeepEachOthersPages) {
    CollectionThresholds t = cache->Thresholds();
    t.pressured = t.critical = 0;
    cache->SetThresholdsForTest(t);
    for (const bool write_back_first : {false, true}) {
        SCOPED_TRACE(write_back_first ? "write-back first" : "readback first");
        const VAddr address = Base + (write_back_first ? 0xA00000 : 0xB00000);
        const VAddr page3 = address + 3 * 4096;
        const Common::SlotId id = GpuWritten(address, 1, 256); // four pages
        const std::vector<u8> pattern = Fill(cache->GetImage(id));
        BufferCache::ObtainResult out;
        buffers->ObtainBuffer(out, page3, 4096, true, false, true);
        runtime->FillBuffer(*out.buffer, out.offset, 4096, 0xA5A5A5A5);
        Finish();
        ASSERT_TRUE(buffers->IsRangeGpuModified(page3, 4096));
        cache->SetFrameTickForTest(cache->FrameTick() + 200);
        for (int i = 0; i < 2 && cache->IsImageLive(id); ++i) {
            cache->RunGarbageCollector();
        }
        ASSERT_EQ(cache->PendingWriteBacks(), 1u);
        if (write_back_first) {
            ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
            EXPECT_TRUE(buffers->IsRangeGpuModified(page3, 4096)) << "the buffer's bytes stay";
        }
        buffers->ReadMemory(page3, 4096, false);
        ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
        const std::vector<u8> after = GuestRows(address, 256, 16, 256);
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + 3 * 4096, after.begin()));
        EXPECT_EQ(std::vector<u8>(after.begin() + 3 * 4096, after.end()),
                  std::vector<u8>(4096, 0xA5));
        for (u64 page = 0; page < 3; ++page) {
            EXPECT_EQ(Watchers(*pages, address + page * 4096), 0u) << page;
        }
    }
}

// Every 300 frames the collection gives back device-local blocks that are mostly free and hold
// only old block-compressed textures, smallest use first, taking blocks while their use stays
// under 64 MiB (the first always); nothing below 128 MiB free inside blocks or for textures
// used lately. The block table's records of the images' blocks are set by the test.
TEST_F(TextureCollectionTest, CompactionGivesBackMostlyFreeBlocksOfOldTextures) {
    CollectionThresholds t = cache->Thresholds();
    t.cleanup = t.pressured = t.critical = ~u64{0}; // no memory sweep
    cache->SetThresholdsForTest(t);
    // Two 32 MiB textures, each in a block of its own.
    std::array<Common::SlotId, 2> ids;
    std::array<u64, 2> blocks;
    for (u32 i = 0; i < 2; ++i) {
        ImageInfo bc = Texture(Base + i * 32 * MiB, 8192, 8192, 1, 1,
                               VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64);
        bc.is_block = true;
        bc.UpdateSize();
        ASSERT_EQ(bc.guest_size, 32 * MiB);
        ids[i] = cache->FindImage(bc);
        const Image& image = cache->GetImage(ids[i]);
        ASSERT_EQ(image.backings.size(), 1u);
        ASSERT_NE(image.backings[0].image.allocation, nullptr);
        blocks[i] = reinterpret_cast<u64>(
            instance->GetAllocator().GetAllocationInfo(image.backings[0].image.allocation).memory);
    }
    ASSERT_NE(blocks[0], blocks[1]);
    const auto live = [&](u32 i) { return IsCached(ids[i], cache->GetImage(ids[i]).serial); };
    MemoryBlockUse& table = MemoryBlockUse::Get();
    const auto set = [&](u32 i, u64 size, u64 used) {
        table.Set(blocks[i], size, true);
        table.Add(blocks[i], static_cast<s64>(used));
    };

    // Too little free inside the blocks: nothing (unless other blocks of the process already
    // hold enough free).
    u64 other_free = 0;
    for (const auto& [memory, record] : table.Snapshot()) {
        if (memory != blocks[0] && memory != blocks[1] && record.device_local &&
            record.size >= 8 * MiB && static_cast<s64>(record.size) > record.in_use) {
            other_free += record.size - static_cast<u64>(std::max<s64>(record.in_use, 0));
        }
    }
    if (other_free + 64 * MiB < 128 * MiB) {
        set(0, 64 * MiB, 32 * MiB);
        set(1, 64 * MiB, 32 * MiB);
        log->Clear();
        cache->SetFrameTickForTest(3600);
        cache->RunGarbageCollector();
        EXPECT_TRUE(live(0) && live(1));
        EXPECT_FALSE(log->Contains("VRAM compaction"));
    }

    // 192 MiB free in these two; 32 + 32 MiB in use passes the cap: only the first block goes.
    set(0, 128 * MiB, 32 * MiB);
    set(1, 128 * MiB, 32 * MiB);
    cache->SetFrameTickForTest(3900);
    cache->RunGarbageCollector();
    EXPECT_NE(live(0), live(1));
    // The free figure counts every block of the process (earlier tests' too).
    EXPECT_TRUE(log->Contains("MB free inside blocks; 1 textures (32 MB) made again elsewhere "
                              "to give back 1 blocks"));
    const u32 kept = live(0) ? 0 : 1;

    // 300 frames on, the other block goes; one used lately would have stayed.
    log->Clear();
    set(kept, 128 * MiB, 32 * MiB);
    cache->SetFrameTickForTest(4199);
    cache->RunGarbageCollector();
    EXPECT_TRUE(live(kept)) << "not 300 frames yet";
    cache->TouchImage(ids[kept]); // used at 4200
    cache->RunGarbageCollector();
    EXPECT_TRUE(live(kept)) << "used lately";
    cache->SetFrameTickForTest(3600 + 4200);
    cache->RunGarbageCollector();
    EXPECT_FALSE(live(kept));
    EXPECT_TRUE(log->Contains("give back 1 blocks"));
    Finish();
}

// While a frame trace runs, the images the cache refreshes leave one picture each in the
// trace's folder: a GPU-written one numbered by its guest address (at most 1024 a side), an
// uploaded one by its texture key.
TEST_F(TextureCollectionTest, TracedFramesGetOnePictureOfEachImage) {
    ::Test::TempDir root;
    FrameTrace trace{root.Path()};
    trace.SetClock([] { return s64{77}; });
    cache->SetFrameTrace(&trace);
    const VAddr drawn_at = Base + 0x400000, wide_at = Base + 0x500000, read_at = Base + 0x700000;
    const Common::SlotId drawn = GpuWritten(drawn_at, 1);
    const Common::SlotId wide = GpuWritten(wide_at, 1, 2048);
    const Common::SlotId read = cache->FindImage(Display(64, 16, read_at));
    for (const Common::SlotId id : {drawn, wide, read}) {
        cache->GetImage(id).usage_marks |= Image::UsageSampled;
    }
    Fill(cache->GetImage(drawn));
    cache->RefreshImage(cache->GetImage(drawn)); // no trace yet
    trace.Request();
    trace.OnFlip();
    for (int round = 0; round < 2; ++round) {
        for (const Common::SlotId id : {drawn, wide, read}) {
            Image& image = cache->GetImage(id);
            if (id == read) {
                image.flags |= Image::CpuModified;
            }
            cache->RefreshImage(image);
        }
    }
    cache->Replacer().WaitForDumps();
    const u64 key = cache->Replacer().ContentHash(cache->GetImage(read));
    std::set<std::string> stems;
    if (std::filesystem::exists(trace.PicturesFolder())) {
        for (const auto& entry : std::filesystem::directory_iterator(trace.PicturesFolder())) {
            stems.insert(entry.path().stem().string());
        }
    }
    EXPECT_EQ(stems, (std::set<std::string>{fmt::format("{:016x}_64x16_R8G8B8A8Srgb", drawn_at),
                                            fmt::format("{:016x}_64x16_R8G8B8A8Srgb", key)}));
    cache->SetFrameTrace(nullptr);
}

// A texel read of memory an image starts at brings the image's GPU contents into the buffer
// (not those of an image the CPU changed since); a read of a depth target's HTILE reads as
// cleared.
TEST_F(TextureCollectionTest, TexelReadsTakeTheImagesGpuContentsAndHtileReadsAsCleared) {
    constexpr u64 Size = 512 * 16 * 4;
    const VAddr address = Base + 0x400000;
    const Common::SlotId id = GpuWritten(address, 1, 512);
    ASSERT_EQ(cache->GetImage(id).info.guest_size, Size);
    const std::vector<u8> pattern = Fill(cache->GetImage(id));
    const std::vector<u8> guest_bytes(guest.bytes.begin() + (address - Base),
                                      guest.bytes.begin() + (address - Base) + Size);
    ASSERT_NE(guest_bytes, pattern);
    EXPECT_TRUE(cache->HasImageOrMetadata(address, 0));
    EXPECT_TRUE(cache->HasImageOrMetadata(address + 4096, 16));
    EXPECT_FALSE(cache->HasImageOrMetadata(address + 4096, 0)) << "none starts there";
    EXPECT_FALSE(cache->HasImageOrMetadata(address + Size, 4096));
    // A draw worker leaves a texel read of an image's start to the arena path (which brings
    // the image in); one of no bytes, or one inside the image, it takes itself.
    EXPECT_FALSE(buffers->ObtainTexelBufferOnWorker(address, 16));
    EXPECT_TRUE(buffers->ObtainTexelBufferOnWorker(address, 0));
    EXPECT_TRUE(buffers->ObtainTexelBufferOnWorker(address + 256, 16));

    BufferCache::ObtainResult out;
    buffers->ObtainBuffer(out, address, Size, false, true, false);
    ASSERT_NE(out.buffer, &buffers->Stream());
    EXPECT_EQ(BufferBytes(*out.buffer, out.offset, Size), pattern);

    // The CPU wrote over the image since: the guest bytes are the newer ones.
    cache->InvalidateMemory(address, Size);
    buffers->InvalidateMemory(address, Size);
    buffers->ObtainBuffer(out, address, Size, false, true, false);
    EXPECT_EQ(BufferBytes(*out.buffer, out.offset, Size), guest_bytes);

    ImageInfo depth = Texture(Base + 0x800000, 64, 64, 1, 1, VK_FORMAT_D32_SFLOAT, 32);
    depth.is_depth = true;
    depth.UpdateSize();
    ImageBinding target{depth, {}, BindingType::DepthTarget};
    target.view_info.format = VK_FORMAT_D32_SFLOAT;
    target.info.htile_address = Base + 0x900000;
    cache->FindDepthTarget(cache->FindImage(target), target);
    ASSERT_TRUE(cache->LookupMetadata(Base + 0x900000).first);
    EXPECT_TRUE(cache->HasImageOrMetadata(Base + 0x900000, 0));
    for (const u64 size : {u64{0}, u64{64}}) {
        EXPECT_FALSE(buffers->ObtainTexelBufferOnWorker(Base + 0x900000, size)) << size;
    }
    buffers->ObtainBuffer(out, Base + 0x900000, 64 << 10, false, true, false);
    std::vector<u8> cleared(64 << 10);
    for (std::size_t i = 0; i < cleared.size(); i += 4) {
        cleared[i] = 0x0F;
    }
    EXPECT_EQ(BufferBytes(*out.buffer, out.offset, 64 << 10), cleared);
}

// Deleting an image drops its metadata entries and a write-back it was waiting for; the
// write-back a released image queued outlives the deletion and the reuse of its slot.
TEST_F(TextureCollectionTest, DeletionDropsMetadataAndPendingWriteBacks) {
    ImageBinding target{Display(64, 16, Base + 0x900000), {}, BindingType::RenderTarget};
    target.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    target.info.cmask_address = Base + 0x980000;
    const Common::SlotId id = cache->FindImage(target);
    cache->FindRenderTarget(id, target);
    ASSERT_TRUE(cache->HasImageAt(Base + 0x980000, 0));
    ASSERT_EQ(cache->PendingDownloads(), 1u);
    cache->FreeImage(id);
    EXPECT_FALSE(cache->HasImageAt(Base + 0x980000, 0));
    EXPECT_EQ(cache->PendingDownloads(), 0u);

    CollectionThresholds t = cache->Thresholds();
    t.pressured = t.critical = 0;
    cache->SetThresholdsForTest(t);
    const VAddr address = Base + 0xC00000;
    const Common::SlotId released = GpuWritten(address, 1, 256);
    const std::vector<u8> pattern = Fill(cache->GetImage(released));
    cache->SetFrameTickForTest(200);
    for (int i = 0; i < 2 && cache->IsImageLive(released); ++i) {
        cache->RunGarbageCollector();
    }
    ASSERT_EQ(cache->PendingWriteBacks(), 1u);
    // A new image in the freed slot, over other memory, made and deleted meanwhile.
    const Common::SlotId other = cache->FindImage(Display(64, 16, Base + 0xD00000));
    cache->FreeImage(other);
    EXPECT_EQ(cache->PendingWriteBacks(), 1u);
    ASSERT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{10}));
    EXPECT_EQ(GuestRows(address, 256, 16, 256), pattern);
    EXPECT_EQ(Watchers(*pages, address), 0u);
}

// The frame dump lists the pictures of the cache's list (targets, oversized and unusual large
// formats left out) and writes each picture once a run.
TEST_F(TextureCollectionTest, AFrameDumpListsPicturesAndWritesEachOnce) {
    ::Test::TempDir root;
    cache->SetFrameDumpRootForTest(root.Path());
    std::vector<u64> written;
    cache->SetPictureWriter([&written](const Image&, u64 key, const std::filesystem::path&, bool) {
        written.push_back(key);
        return true;
    });
    cache->SetFrameTickForTest(1000);
    cache->FindImage(Display(200, 100, Base + 0x100000));
    const Common::SlotId gpu = GpuWritten(Base + 0x400000, 0);
    ImageInfo wide_float = Texture(Base + 0x800000, 300, 300, 1, 1,
                                   VK_FORMAT_R16G16B16A16_SFLOAT, 64);
    cache->FindImage(wide_float);
    ImageInfo small_float = Texture(Base + 0xC00000, 200, 200, 1, 1,
                                    VK_FORMAT_R16G16B16A16_SFLOAT, 64);
    cache->FindImage(small_float);
    ImageBinding target{Display(64, 16, Base + 0x1000000), {}, BindingType::RenderTarget};
    target.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    cache->FindRenderTarget(cache->FindImage(target), target);
    ImageInfo huge = Texture(Base + 0x1400000, 2049, 16, 1, 1);
    cache->FindImage(huge);

    g_frame_dump_request |= 1;
    g_frame_dump_request |= 1; // two requests, one dump
    log->Clear();
    cache->RunGarbageCollector();
    EXPECT_EQ(g_frame_dump_request.load(), 0);
    ASSERT_FALSE(cache->LastFrameDumpFolder().empty());
    std::ifstream list{std::filesystem::path{cache->LastFrameDumpFolder()} / "list.txt"};
    std::vector<std::string> lines;
    for (std::string line; std::getline(list, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" 200x100 R8G8B8A8Srgb tick 1000 of 1000")) << lines[0];
    EXPECT_EQ(lines[1], fmt::format("{:016x} 64x16 R8G8B8A8Srgb gpu tick 1000 of 1000",
                                    cache->GetImage(gpu).info.guest_address));
    EXPECT_TRUE(lines[2].ends_with(" 200x200 R16G16B16A16Sfloat tick 1000 of 1000"))
        << lines[2];
    EXPECT_EQ(written.size(), 3u);
    EXPECT_TRUE(log->Contains("Frame dump: 3 of 3 pictures with alpha are new"));
    EXPECT_TRUE(log->Contains("left out: 0 multisampled or volume, 1 targets, 1 too big, 1 by "
                              "format: R16G16B16A16Sfloat 1"));

    // A second dump in the same run lists them again and writes nothing new.
    g_frame_dump_request |= 1;
    cache->RunGarbageCollector();
    EXPECT_EQ(written.size(), 3u);
}

// For the game's own serials the tile manager makes its ten common detiling pipelines while
// it starts (on a thread); the first detile takes them over rather than making its surface's
// pipeline again. For others it starts with none.
TEST_F(TextureCacheTest, TheTileManagerWarmsUpForTheGamesSerials) {
    Common::ElfInfo& game = Common::ElfInfo::Instance();
    const bool was_initialized = game.initialized;
    const std::string was_serial = game.game_serial;
    game.initialized = true;
    std::optional<ImageInfo> warmed_surface; // tile mode 13, 32 bits: one of the ten
    for (const auto& s : ::Test::LoadKnownSurfaces(false)) {
        if (s.tile_mode == 13 && s.bits == 32 && s.samples == 1 && s.guest_size <= MiB) {
            warmed_surface = Render::Test::InfoOf(s);
            break;
        }
    }
    ASSERT_TRUE(warmed_surface.has_value());
    Render::Buffer tiled{*instance, 0, warmed_surface->guest_size,
                         Render::MemoryUsage::HostUncached, "tiled"};
    for (const char* serial : {"CUSA51807", "CUSA51826", "CUSA00001"}) {
        game.game_serial = serial;
        log->Clear();
        TileManager tiles{*instance, *scheduler, *runtime};
        const bool warm = TileManager::WarmsUpFor(serial);
        const auto linear = tiles.DetileImage(tiled, 0, *warmed_surface);
        ASSERT_TRUE(linear.has_value()) << serial;
        // The dispatch is done before its pipeline goes with the manager.
        BufferBytes(*linear->buffer, linear->offset, 4);
        EXPECT_EQ(tiles.PipelineCount(), warm ? 10u : 1u) << serial;
        EXPECT_EQ(log->Count("Creating tiling pipeline"), warm ? 10u : 1u) << serial;
        EXPECT_EQ(log->Contains("Prewarmed 10 Vantor Emberlin detiler pipelines"), warm) << serial;
    }
    game.game_serial = was_serial;
    game.initialized = was_initialized;
}

/// BC1 decoded on the CPU: 4x4 blocks of two RGB565 end points and 2-bit indices.
std::vector<u8> DecodeBc1(std::span<const u8> blocks, u32 width, u32 height) {
    std::vector<u8> pixels(u64{width} * height * 4);
    const auto expand = [](u32 c, u32 bits) { return (c << (8 - bits)) | (c >> (2 * bits - 8)); };
    for (u32 by = 0; by < height / 4; ++by) {
        for (u32 bx = 0; bx < width / 4; ++bx) {
            const u8* b = blocks.data() + (u64{by} * (width / 4) + bx) * 8;
            const u32 c0 = b[0] | (b[1] << 8), c1 = b[2] | (b[3] << 8);
            std::array<std::array<u32, 4>, 4> palette{};
            for (u32 i = 0; i < 2; ++i) {
                const u32 c = i ? c1 : c0;
                palette[i] = {expand(c >> 11, 5), expand((c >> 5) & 63, 6), expand(c & 31, 5), 255};
            }
            for (u32 k = 0; k < 3; ++k) {
                palette[2][k] = c0 > c1 ? (2 * palette[0][k] + palette[1][k] + 1) / 3
                                        : (palette[0][k] + palette[1][k] + 1) / 2;
                palette[3][k] = c0 > c1 ? (palette[0][k] + 2 * palette[1][k] + 1) / 3 : 0;
            }
            palette[2][3] = 255;
            palette[3][3] = c0 > c1 ? 255 : 0;
            const u32 indices = b[4] | (b[5] << 8) | (b[6] << 16) | (u32{b[7]} << 24);
            for (u32 t = 0; t < 16; ++t) {
                const auto& c = palette[(indices >> (2 * t)) & 3];
                u8* out = pixels.data() + ((u64{by} * 4 + t / 4) * width + bx * 4 + t % 4) * 4;
                for (u32 k = 0; k < 4; ++k) {
                    out[k] = static_cast<u8>(c[k]);
                }
            }
        }
    }
    return pixels;
}

// A quad sampling a tiled RGBA8 and a tiled BC1 texture. The cache detiles the guest bytes into
// its image; lavapipe's own sampling of what the image holds equals its sampling of the
// original linear bytes (no cache code on that side), and both equal the pixels worked out on
// the CPU (BC1's interpolated colours within one step).
TEST_F(TextureCacheTest, AQuadSamplesTexturesAsTheirLinearBytes) {
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
    struct Case {
        const char* name;
        VkFormat format;
        u32 bits;
        bool block;
    };
    constexpr u32 Side = 16;
    std::mt19937 random{7};
    for (const Case c : {Case{"RGBA8", VK_FORMAT_R8G8B8A8_UNORM, 32, false},
                         Case{"BC1", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64, true}}) {
        SCOPED_TRACE(c.name);
        const VAddr address = Base + (c.block ? 0xC00000 : 0xB00000);
        ImageInfo info = Texture(address, Side, Side, 1, 1, c.format, c.bits);
        info.is_block = c.block;
        ASSERT_TRUE(info.UpdateSize());
        const u32 element_side = c.block ? Side / 4 : Side;
        const u32 element_bytes = c.bits / 8;
        std::vector<u8> linear(u64{element_side} * element_side * element_bytes);
        for (u8& byte : linear) {
            byte = static_cast<u8>(random());
        }
        // Into guest memory in the surface's tiled layout, by the CPU reference.
        const auto constants = MakeTilingConstants(info.tile_mode, c.bits, 1, false);
        ASSERT_TRUE(constants.has_value());
        const ::Test::TilingParams p = Render::Test::ParamsOf(*constants, c.bits);
        const TilingInfo tiling = MakeTilingInfo(info);
        for (u32 y = 0; y < element_side; ++y) {
            for (u32 x = 0; x < element_side; ++x) {
                const u64 at = ::Test::TiledOffset(p, x, y, 0, 0, tiling.mips[0].pitch,
                                                   tiling.mips[0].height, false);
                std::memcpy(guest.bytes.data() + (address - Base) + at,
                            linear.data() + (u64{y} * element_side + x) * element_bytes,
                            element_bytes);
            }
        }
        ImageBinding binding{info, {}, BindingType::Texture};
        binding.view_info.format = c.format;
        const Common::SlotId id = cache->FindImage(binding);
        ASSERT_NE(id, cache->NullImageId());
        cache->FindTexture(id, binding);
        Image& image = cache->GetImage(id);
        Render::Buffer readback{*instance, 0, linear.size(), Render::MemoryUsage::HostCached,
                                "readback"};
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {Side, Side, 1};
        runtime->CopyImageToBuffer(image, readback, {&region, 1});
        Finish();
        readback.SyncMapped(0, linear.size());
        const std::vector<u8> held(readback.MappedData(), readback.MappedData() + linear.size());

        const auto sample = [&](std::span<const u8> bytes) {
            ::Test::Lavapipe::Draw draw;
            draw.vertex = Shaders::QuadVertSpv;
            draw.fragment = Shaders::QuadSampleFragSpv;
            draw.width = draw.height = Side;
            ::Test::Lavapipe::Image picture;
            picture.format = static_cast<u32>(c.format);
            picture.width = picture.height = Side;
            picture.texel_size = c.block ? 1 : 4; // BC1's 128 bytes fit the 256 allotted
            picture.data = bytes;
            draw.images.push_back(picture);
            draw.samplers.push_back({});
            const auto result = gpu->RunDraw(draw);
            EXPECT_TRUE(result.ok) << result.messages;
            return result.output;
        };
        const std::vector<u8> through_cache = sample(held);
        const std::vector<u8> reference = sample(linear);
        ASSERT_EQ(reference.size(), u64{Side} * Side * 4);
        EXPECT_EQ(through_cache, reference);
        const std::vector<u8> cpu = c.block ? DecodeBc1(linear, Side, Side) : linear;
        for (std::size_t i = 0; i < cpu.size(); ++i) {
            ASSERT_LE(std::abs(int{reference[i]} - int{cpu[i]}), c.block ? 1 : 0)
                << "pixel " << i / 4 << " channel " << i % 4;
        }
    }
}

} // namespace
} // namespace Render::Vk
