// The texture replacer inside the texture cache on the CPU device: the pack scan with its name,
// size and force rules, pictures uploaded in place or through scaled backings (read back
// byte-equal to the files' levels), the dumps Pillow reads back, and the manifest's pictures
// pasted after an upload.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>
#include "common/hash.h"
#include "render/texture_replace/tex_replace.h"
#include "render/texture_replace/texture_replacer.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "../texture_cache/texture_cache_fixture.h"

namespace Render::Vk {
namespace {

namespace fs = std::filesystem;
using Render::TextureReplacer;
namespace TexReplace = Render::TexReplace;

// Sizes are passed as `8 * GiB`, so the constant has to be 64 bits wide: in 32 bits the products
// from 4 GiB up would wrap to 0 or to a smaller size.
constexpr u64 GiB = 1ull << 30;

// Describes a tiled guest texture. `bits` counts one texel, or one 4x4 block for the BC formats,
// which is how `is_block` is derived: 64 (BC1) and 128 (BC3, BC7) are blocks, 32 (RGBA8) is not.
// `UpdateSize` has to come after the other fields, since the `guest_size` it works out from them
// is what `KeyOf` later hashes.
ImageInfo Texture(VAddr address, u32 width, u32 height, u16 levels, VkFormat format, u32 bits,
                  u16 layers = 1) {
    ImageInfo info;
    info.format = format;
    info.width = info.pitch = width;
    info.height = height;
    info.mip_levels = levels;
    info.array_layers = layers;
    info.tile_mode = 13;
    info.array_mode = 2;
    info.is_tiled = true;
    info.num_bits = bits;
    info.is_block = bits == 64 || bits == 128;
    info.guest_address = address;
    info.UpdateSize();
    return info;
}

/// Guest addresses whose bytes differ from one another (the fixture's pattern repeats every
/// 1 MiB apart from a step every 512 bytes).
constexpr VAddr Spot(u32 n) {
    // Neighbouring spots lie 1 MiB + 512 bytes apart: Spot(0) is Base + 0x100200 and Spot(1) is
    // Base + 0x200400. The extra 0x200 shifts each one against the 1 MiB pattern, which gives the
    // textures different keys. A texture bigger than the gap would run into the next spot.
    return Base + 0x100000 * (n + 1) + 0x200 * (n + 1);
}

// A file that can't be opened yields an empty vector instead of an error, so callers check the
// size before they read at fixed offsets.
std::vector<u8> FileBytes(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

// Each test gets two temporary roots, one for the program's own pack and one for the user's pack
// and the dumps. The usual order is to describe textures, name picture files after their keys,
// call `Remake` so that the new cache scans the folders, and then upload.
class TextureReplacerTest : public TextureCacheTest {
protected:
    // The base fixture can skip the test, but a skip only returns from its own SetUp. Without the
    // check the code below would go on to build a cache on a device that was never set up.
    void SetUp() override {
        TextureCacheTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The manifest state belongs to the `TexReplace` namespace, not to the cache, so it would
        // carry over from one test to the next. It starts with a callback that does nothing and a
        // table that is present but empty, meaning no entry can match.
        TexReplace::ResetStateForTest([](u64, u64) {});
        TexReplace::SetTableForTest(std::vector<TexReplace::Entry>{});
        Remake();
    }
    // Passing `std::nullopt` takes the test's table away altogether, where an empty vector would
    // leave a table without entries in force for whatever runs next in the process.
    void TearDown() override {
        TexReplace::ResetStateForTest();
        TexReplace::SetTableForTest(std::nullopt);
        TextureCacheTest::TearDown();
    }

    /// A cache whose replacer scans this test's folders, on a device of `device_bytes`.
    void Remake(u64 device_bytes = 8 * GiB, GuestVisitor visit_guest = {}) {
        // The old cache goes first, and only after `Finish`, because recorded GPU work may still
        // use its images. It also must not share the buffers and page tracking with its successor.
        // On the first call from SetUp there is nothing to release.
        if (cache) {
            Finish();
            cache.reset();
        }
        // The folders are scanned while the cache is being built, so pictures and environment
        // variables must be in place before this point. A file added later goes unseen until the
        // next `Remake`.
        TextureReplacerOptions options;
        options.program_dir = program.Path();
        options.engine_dir = engine.Path();
        options.device_local_bytes = device_bytes;
        // Quality and memory use are callbacks reading the fixture's members at the time of the
        // call. A test can therefore change `quality` or `usage` after `Remake` and have the same
        // cache act on the new value.
        options.texture_quality = [this] { return quality; };
        options.device_local_usage = [this] { return usage; };
        options.visit_guest = std::move(visit_guest);
        cache = std::make_unique<TextureCache>(*instance, *scheduler, *runtime, *buffers, *pages,
                                               readback, std::move(options));
    }
    // The replacer lives inside the current cache, so a reference kept across `Remake` dangles.
    // Fetch it again after each one.
    TextureReplacer& Replacer() { return cache->Replacer(); }

    // The user's pack sits under the engine folder and the program's own under the program folder.
    // Both are scanned, and the `xbox` folder inside the program's pack is counted separately.
    fs::path UserPack() const { return engine.Path() / "textures" / "replace"; }
    fs::path OwnPack() const { return program.Path() / "tex_replace" / "dds"; }
    /// Copies a test picture into a pack folder under a name.
    static void Put(const fs::path& folder, const std::string& picture, const std::string& name) {
        // The folder is created on demand, and a name that is already taken is overwritten, so the
        // last picture put under a name is the one the scan reads.
        fs::create_directories(folder);
        fs::copy_file(fs::path{VANTOR_PICTURES_DIR} / picture, folder / name,
                      fs::copy_options::overwrite_existing);
    }
    // Hashes the guest bytes as they are now, over `guest_size` bytes from the texture's address.
    // A test that alters guest memory must do so before asking for the key, or the file name won't
    // match what the upload hashes.
    u64 KeyOf(const ImageInfo& info) const {
        return Common::ComputeHash64(guest.bytes.data() + (info.guest_address - Base),
                                     info.guest_size);
    }
    // Pads the key to 16 lower-case hex digits: 0xa1 gives "00000000000000a1.dds". `rest` replaces
    // the extension too, so a size or format suffix has to bring its own ".dds", and a dump's base
    // name can leave it out.
    static std::string Name(u64 key, const std::string& rest = ".dds") {
        return fmt::format("{:016x}{}", key, rest);
    }
    /// The levels a picture file holds after its header.
    static std::vector<u8> FileLevels(const std::string& picture, u32 format, u32 width,
                                      u32 height, u32 levels) {
        // The levels start at byte 148: 4 bytes of magic, the 124-byte DDS header and the 20-byte
        // DX10 header. They lie one after another without padding, largest first, the same packing
        // `ReadBacking` produces, so the two vectors compare directly.
        const std::vector<u8> bytes = FileBytes(fs::path{VANTOR_PICTURES_DIR} / picture);
        u64 total = 0;
        for (u32 i = 0; i < levels; ++i) {
            total += MipLevelSize(format, width, height, i);
        }
        EXPECT_GE(bytes.size(), 148 + total);
        // EXPECT_GE records a failure but doesn't return, so the end is clamped to the bytes that
        // follow the header and the copy can't run past the vector.
        return {bytes.begin() + 148, bytes.begin() + 148 + std::min<u64>(total, bytes.size() - 148)};
    }
    /// Every level of a backing, tightly packed, read back through the GPU.
    std::vector<u8> ReadBacking(Image::Backing& b, u32 format, u32 width, u32 height,
                                u32 levels) {
        // One copy region a level, each starting where the previous level ends. A 128x128 BC1
        // backing of 8 levels takes 8192 + 2048 + 512 + 128 + 32 + 8 + 8 + 8 = 10936 bytes; the
        // last levels don't shrink further because a block is the smallest unit. The zero row
        // length means tightly packed rows.
        std::vector<VkBufferImageCopy> regions;
        u64 total = 0;
        for (u32 i = 0; i < levels; ++i) {
            VkBufferImageCopy r{};
            r.bufferOffset = total;
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
            r.imageExtent = {LevelExtent(width, i), LevelExtent(height, i), 1};
            regions.push_back(r);
            total += MipLevelSize(format, width, height, i);
        }
        Render::Buffer out{*instance, 0, total, Render::MemoryUsage::HostCached, "read back"};
        // Copies aren't allowed inside a render pass instance, so rendering ends first. Barriers
        // the runtime has queued are then recorded, so that the backing's tracked state matches
        // the command buffer before the barrier below builds on it.
        scheduler->EndRendering();
        runtime->FlushBarriers();
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        // The barrier is written by hand because the function takes a backing and not an image: a
        // scaled backing can be read as well as the original. Its source half comes from the
        // stage, access and layout last tracked for this backing.
        const VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
                                            nullptr,
                                            b.last_stage,
                                            b.last_access,
                                            VK_PIPELINE_STAGE_2_COPY_BIT,
                                            VK_ACCESS_2_TRANSFER_READ_BIT,
                                            static_cast<VkImageLayout>(b.last_layout),
                                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            b.image.image,
                                            {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1}};
        const VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 0,
                                          nullptr, 0, nullptr, 1, &barrier};
        Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
        Dispatch().vkCmdCopyImageToBuffer(cmd, b.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          out.Handle(), static_cast<u32>(regions.size()),
                                          regions.data());
        // The tracked state has to follow the manual barrier. Otherwise the cache's next
        // transition would start from a layout the image has left. The per-subresource states are
        // dropped because one state now covers the levels just read.
        b.last_stage = VK_PIPELINE_STAGE_2_COPY_BIT;
        b.last_access = VK_ACCESS_2_TRANSFER_READ_BIT;
        b.last_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        b.subresource_states.clear();
        // The copy must have run on the GPU, and the mapped range must be synchronised, before the
        // CPU reads it. The vector returned is a copy, since `out` is destroyed on return.
        Finish();
        out.SyncMapped(0, total);
        return {out.MappedData(), out.MappedData() + total};
    }
    /// Applies pictures the reader has read until the image shows its scaled backing.
    bool WaitForScaled(Image& image) {
        // The pictures come from a reader thread, so this polls with a deadline of 10 seconds. A
        // scaled backing that merely exists isn't enough: the image must also be showing it, which
        // is what the pointer comparison tests.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (std::chrono::steady_clock::now() < deadline) {
            cache->ApplyReadyPictures();
            if (image.scaled_backing && image.backing == image.scaled_backing.get()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return false;
    }
    // Finds or creates the image and marks it as changed by the CPU, so that `RefreshImage`
    // uploads it again even if no guest write was seen. Replacement happens within that refresh.
    // The reference returned belongs to the cache and ends with it.
    Image& Upload(const ImageInfo& info) {
        Image& image = cache->GetImage(cache->FindImage(info));
        image.flags |= Image::CpuModified;
        cache->RefreshImage(image);
        return image;
    }

    ::Test::TempDir program;
    ::Test::TempDir engine;
    // 3 is the top quality, at which pictures of another size are applied; `usage` is the number
    // of video memory bytes reported as in use. Together they let pictures through unless a test
    // changes them.
    u8 quality = 3;
    u64 usage = 0;
};

// With larger pictures left out, six entries remain: a1, a3, b1, b2, b3 and cc2070fa955f1b8e. Key
// a2 makes the seventh. b1 lies in both packs but counts once, and the two pictures in the `xbox`
// folder (b3, b4) are counted by `XboxEntries` instead.
TEST_F(TextureReplacerTest, TheScanReadsNamesSizesFoldersAndTheForceRules) {
    // Neither of these two names becomes an entry: one has its extension in capitals, the other a
    // key of 4 digits instead of 16.
    Put(UserPack(), "bc7_64.dds", "0123456789abcdef.DDS");
    Put(UserPack(), "bc7_64.dds", "a1b2.dds");
    Put(UserPack(), "bc7_64.dds", Name(0xa1, "_0x256.dds"));
    // The 2048x2048 picture for a 1024x1024 texture is the one that depends on video memory. The
    // 1024x2048 picture below is of another size too, but it stays in the pack even at 4 GiB.
    Put(UserPack(), "rgba8_2048.dds", Name(0xa2, "_1024x1024_R8G8B8A8Unorm.dds"));
    Put(UserPack(), "rgba8_1024x2048.dds", Name(0xa3, "_1024x1024.dds"));
    // Neither of these has a usable header. Each is reported by name in the log and left out of
    // the count, and the scan carries on with the remaining files.
    Put(UserPack(), "short.dds", Name(0xa4));
    Put(UserPack(), "dxt1_code.dds", Name(0xa5));
    Put(OwnPack(), "bc7_64.dds", Name(0xb1));
    Put(UserPack(), "bc1_64.dds", Name(0xb1));
    Put(UserPack(), "bc1_64.dds", Name(0xb2, "_kbm.dds"));
    Put(OwnPack(), "bc7_64.dds", Name(0xb3));
    Put(OwnPack() / "xbox", "bc1_64.dds", Name(0xb3));
    Put(OwnPack() / "xbox", "bc1_64.dds", Name(0xb4));
    Put(UserPack(), "bc1_128.dds", Name(0xcc2070fa955f1b8e));

    struct Case {
        const char* pack; // VANTOR_TEXTURE_PACK, null: unset
        u64 device_bytes;
        std::size_t entries;
        bool left_out;
    };
    // Unset and empty behave alike and go by video memory: 5 GiB is enough, 4 GiB is not. "1"
    // keeps the larger picture even at 4 GiB, and "0" drops it even at 8 GiB.
    for (const Case c : {Case{nullptr, 4 * GiB, 6, true}, Case{"", 4 * GiB, 6, true},
                         Case{nullptr, 5 * GiB, 7, false}, Case{"1", 4 * GiB, 7, false},
                         Case{"0", 8 * GiB, 6, true}}) {
        SCOPED_TRACE(fmt::format("{} {} GiB", c.pack ? c.pack : "unset", c.device_bytes / GiB));
        ::Test::ScopedEnv env{"VANTOR_TEXTURE_PACK",
                              c.pack ? std::optional<std::string>{c.pack} : std::nullopt};
        ::Test::LogCapture log;
        // The variable and the log capture are set up before this call because the scan, together
        // with its log lines, happens inside it.
        Remake(c.device_bytes);
        EXPECT_EQ(Replacer().Entries(), c.entries);
        EXPECT_EQ(Replacer().XboxEntries(), 2u);
        EXPECT_EQ(log.Contains("1 larger texture replacements left out (under 5 GB of video "
                               "memory, or turned off)"),
                  c.left_out);
        // The pictures of another size are a2 and a3, hence 2. When a2 is left out only a3
        // remains, hence 1.
        EXPECT_TRUE(log.Contains(fmt::format("{} texture replacements in {} ({} of another size)",
                                             c.entries, UserPack().string(),
                                             c.left_out ? 1 : 2)));
        EXPECT_TRUE(log.Contains(
            "Texture replacement 00000000000000a4.dds isn't a .dds file with a DX10 header"));
        EXPECT_TRUE(log.Contains(
            "Texture replacement 00000000000000a5.dds isn't a .dds file with a DX10 header"));
    }
    ::Test::ScopedEnv env{"VANTOR_TEXTURE_PACK", std::nullopt};
    // At 4 GiB with the variable unset, a2 is absent for the lookups below, while a3 with its
    // 1024x2048 picture must still be found.
    Remake(4 * GiB);
    TextureReplacer& r = Replacer();
    EXPECT_EQ(r.Find(0x0123456789abcdef), nullptr);
    ASSERT_NE(r.Find(0xa1), nullptr);
    EXPECT_EQ(r.Find(0xa1)->texture_width, 64u) << "0x256 names no size";
    ASSERT_NE(r.Find(0xa3), nullptr);
    EXPECT_EQ(r.Find(0xa3)->texture_height, 1024u);
    EXPECT_EQ(r.Find(0xa3)->picture_height, 2048u);
    // The user's picture wins over the program's own and is device-specific only when marked.
    ASSERT_NE(r.Find(0xb1), nullptr);
    EXPECT_EQ(r.Find(0xb1)->path.parent_path(), UserPack());
    EXPECT_FALSE(r.Find(0xb1)->device_specific);
    // Device-specific pictures follow the last input device; the xbox folder only stands in.
    struct DeviceCase {
        u8 device;
        u64 key;
        const char* folder; // of the picture found; null: none
    };
    const std::string own = OwnPack().string(), xbox = (OwnPack() / "xbox").string(),
                      user = UserPack().string();
    // b2 is marked `_kbm` and answers to device 0 only. b3, unmarked but in the program's pack,
    // comes from there for device 0, from `xbox` for device 2, and not at all for device 1. b4
    // exists only in `xbox`, with nothing to stand in for, so it isn't found even for device 2. b1
    // is the user's unmarked picture and ignores the device.
    for (const DeviceCase d : {DeviceCase{0, 0xb2, user.c_str()}, DeviceCase{1, 0xb2, nullptr},
                               DeviceCase{2, 0xb2, nullptr}, DeviceCase{0, 0xb3, own.c_str()},
                               DeviceCase{1, 0xb3, nullptr}, DeviceCase{2, 0xb3, xbox.c_str()},
                               DeviceCase{0, 0xb4, nullptr}, DeviceCase{2, 0xb4, nullptr},
                               DeviceCase{1, 0xb1, user.c_str()}}) {
        SCOPED_TRACE(fmt::format("device {} key {:x}", d.device, d.key));
        TexReplace::NoteInputDevice(d.device);
        const auto* e = r.Find(d.key);
        EXPECT_EQ(e != nullptr, d.folder != nullptr);
        if (e && d.folder) {
            EXPECT_EQ(e->path.parent_path().string(), d.folder);
        }
    }
    TexReplace::NoteInputDevice(0);
    // This key has no file of its own. Only while spraying is on does the lookup lead to the
    // picture stored under cc2070fa955f1b8e. The flag is global, so it is switched off again
    // afterwards.
    EXPECT_EQ(r.Find(0x54ef48c24738b708), nullptr);
    TexReplace::SetSpraying(true);
    ASSERT_NE(r.Find(0x54ef48c24738b708), nullptr);
    EXPECT_EQ(r.Find(0x54ef48c24738b708)->path.filename(), Name(0xcc2070fa955f1b8e));
    TexReplace::SetSpraying(false);

    // Candidates: what some picture's size and format names, and the 128 x 128 BC3 icons.
    struct CandidateCase {
        const char* what;
        ImageInfo info;
        bool candidate;
    };
    ImageInfo multisampled = Display(64, 64, Base);
    multisampled.num_samples = 4;
    // A BC7 sRGB texture fits the 64x64 BC7 pictures because the two formats share a layout; BC1
    // sRGB has no such partner here. The 128x128 BC3 icon is a candidate without any picture in
    // the pack, but neither a 64x64 BC3 texture nor a layered icon is.
    for (const CandidateCase& c :
         {CandidateCase{"BC7 sRGB 64", Texture(Base, 64, 64, 1, VK_FORMAT_BC7_SRGB_BLOCK, 128), true},
          CandidateCase{"BC7 64 of 2 layers",
                        Texture(Base, 64, 64, 1, VK_FORMAT_BC7_UNORM_BLOCK, 128, 2), false},
          CandidateCase{"BC1 sRGB 64", Texture(Base, 64, 64, 1, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 64), false},
          CandidateCase{"BC1 64", Texture(Base, 64, 64, 7, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64), true},
          CandidateCase{"BC3 icon", Texture(Base, 128, 128, 1, VK_FORMAT_BC3_SRGB_BLOCK, 128), true},
          CandidateCase{"BC3 64", Texture(Base, 64, 64, 1, VK_FORMAT_BC3_SRGB_BLOCK, 128), false},
          CandidateCase{"BC3 icon of 2 layers",
                        Texture(Base, 128, 128, 1, VK_FORMAT_BC3_UNORM_BLOCK, 128, 2), false},
          CandidateCase{"multisampled", multisampled, false}}) {
        SCOPED_TRACE(c.what);
        // The image is built straight from its description and never uploaded: the candidate check
        // goes by size, format, layers and samples, before any key is known.
        const Image image{*instance, c.info};
        EXPECT_EQ(r.IsCandidate(image), c.candidate);
    }
}

TEST_F(TextureReplacerTest, PicturesOfTheTexturesSizeReplaceItInPlace) {
    const ImageInfo bc7 = Texture(Spot(0), 64, 64, 7, VK_FORMAT_BC7_SRGB_BLOCK, 128);
    const ImageInfo rgba = Texture(Spot(1), 64, 64, 4, VK_FORMAT_R8G8B8A8_UNORM, 32);
    const ImageInfo short_rgba = Texture(Spot(2), 64, 64, 4, VK_FORMAT_R8G8B8A8_UNORM, 32);
    const ImageInfo bc1_srgb = Texture(Spot(3), 64, 64, 7, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 64);
    // The keys are taken from guest memory first, the files named after them, and only then is the
    // cache remade to scan them. The picture here is BC7 UNORM for a BC7 sRGB texture.
    Put(UserPack(), "bc7_64.dds", Name(KeyOf(bc7), "_64x64_Bc7UnormBlock.dds"));
    Put(UserPack(), "rgba8_64_9mips.dds", Name(KeyOf(rgba)));
    Put(UserPack(), "rgba8_64_short.dds", Name(KeyOf(short_rgba)));
    Put(UserPack(), "bc1_64.dds", Name(KeyOf(bc1_srgb)));
    Remake();
    ::Test::LogCapture log;

    // BC7 sRGB takes a BC7 picture (the formats differ in bit 0 only): every level in place.
    Image& a = Upload(bc7);
    // The comparison reads `backing`, the image the game itself samples, and not a scaled one: a
    // picture of the texture's own size overwrites the uploaded levels.
    EXPECT_EQ(ReadBacking(*a.backing, bc7.format, 64, 64, 7),
              FileLevels("bc7_64.dds", bc7.format, 64, 64, 7));
    EXPECT_EQ(log.Count(fmt::format("Replaced texture {:016x} with", KeyOf(bc7))), 1u);
    // The entry keeps its bytes: the next upload replaces the texture again, without a line.
    Upload(bc7);
    EXPECT_EQ(log.Count(fmt::format("Replaced texture {:016x} with", KeyOf(bc7))), 1u);

    // A header of 9 levels (7 in the file) for a texture of 4: the texture's 4 levels.
    Image& b = Upload(rgba);
    EXPECT_EQ(ReadBacking(*b.backing, rgba.format, 64, 64, 4),
              FileLevels("rgba8_64_9mips.dds", rgba.format, 64, 64, 4));

    // Too few bytes for the levels: the game's data, and the entry fails for the run.
    Image& c = Upload(short_rgba);
    EXPECT_TRUE(log.Contains(fmt::format("Texture replacement {} is too short for its mips",
                                         Name(KeyOf(short_rgba)))));
    // A failed entry stays in the table, so `Find` still returns it. The flag is what keeps it
    // from being tried again.
    EXPECT_TRUE(Replacer().Find(KeyOf(short_rgba))->failed);
    EXPECT_NE(ReadBacking(*c.backing, rgba.format, 64, 64, 1),
              FileLevels("rgba8_64_short.dds", rgba.format, 64, 64, 1));

    // BC1 sRGB (72) and BC1 (71) differ in more than bit 0: no candidate, and refused when
    // asked.
    Image& d = Upload(bc1_srgb);
    // The numbers 72 and 71 look adjacent, but 72 ^ 71 is 15, whereas BC7's 99 ^ 98 is 1. The
    // direct call to `TryReplace` shows that the format is checked there as well and doesn't rest
    // on the candidate test alone.
    EXPECT_FALSE(Replacer().IsCandidate(d));
    EXPECT_FALSE(Replacer().TryReplace(d, KeyOf(bc1_srgb)));
    EXPECT_TRUE(log.Contains(fmt::format("Texture replacement {} is 64x64 DXGI 71, the texture "
                                         "64x64 Bc1RgbaSrgbBlock (DXGI 72)",
                                         Name(KeyOf(bc1_srgb)))));
}

// The key read in place: pieces in address order, null ones hashed as zeros; a visitor that
// refuses the range leaves the key to the copy.
TEST_F(TextureReplacerTest, TheKeyReadInPlaceIsTheKeyOfTheCopiedBytes) {
    // The 16384 bytes arrive in three pieces: 0 to 4096 from memory, 4096 to 9096 as a null piece,
    // and 9096 to 16384 from memory again. The hash has to run on across the cuts as if the range
    // were contiguous.
    const ImageInfo info = Texture(Spot(0), 64, 64, 1, VK_FORMAT_R8G8B8A8_UNORM, 32);
    ASSERT_EQ(info.guest_size, 64u * 64 * 4);
    constexpr u64 Hole = 4096, HoleSize = 5000;
    bool refuse = false;
    Remake(8 * GiB, [&](u64 address, u64 size, GuestPiece piece, void* context) {
        if (refuse) {
            return false;
        }
        const u8* bytes = guest.bytes.data() + (address - Base);
        piece(context, bytes, Hole);
        piece(context, nullptr, HoleSize);
        piece(context, bytes + Hole + HoleSize, size - Hole - HoleSize);
        return true;
    });
    Image& image = cache->GetImage(cache->FindImage(info));
    std::vector<u8> bytes(guest.bytes.begin() + static_cast<std::ptrdiff_t>(info.guest_address - Base),
                          guest.bytes.begin() +
                              static_cast<std::ptrdiff_t>(info.guest_address - Base + info.guest_size));
    // The expected key comes from a copy with the hole zeroed, since guest memory itself still
    // holds its pattern there. That makes this key differ from `KeyOf(info)`, so the two
    // expectations can't both pass by way of the same path.
    std::fill_n(bytes.begin() + Hole, HoleSize, u8{0});
    EXPECT_EQ(Replacer().ContentHash(image), Common::ComputeHash64(bytes.data(), bytes.size()));
    refuse = true;
    // With the visitor refusing, the bytes are copied from guest memory, where there is no hole,
    // and the key is the plain one that file names use.
    EXPECT_EQ(Replacer().ContentHash(image), KeyOf(info));
}

// Being one bit apart is necessary unless the numbers are equal, but it isn't sufficient: 10 and
// 11 differ in bit 0 only, yet one holds floats and the other normalised integers. 87 and 91 are
// BGRA8 and its sRGB form, but 12 apart in their bits, so they don't match either. 0 means no
// format and doesn't match even itself.
TEST(TextureReplacerFormats, OnlySameLayoutPairsOneBitApartMatch) {
    struct Case {
        u32 texture, picture;
        bool same;
    };
    for (const Case c : {Case{99, 98, true}, Case{98, 99, true}, Case{28, 29, true},
                         Case{74, 75, true}, Case{60, 61, true}, Case{70, 71, true},
                         Case{76, 77, true}, Case{71, 71, true}, Case{72, 71, false},
                         Case{77, 78, false}, Case{87, 91, false}, Case{10, 11, false},
                         Case{72, 73, false}, Case{78, 79, false}, Case{80, 81, false},
                         Case{84, 85, false}, Case{86, 87, false}, Case{96, 97, false},
                         Case{0, 1, false}, Case{0, 0, false}}) {
        EXPECT_EQ(SameLayoutDxgi(c.texture, c.picture), c.same) << c.texture << " " << c.picture;
    }
    // BC1 without alpha shares number 71 with the RGBA form. A depth format has no number here,
    // although the dump code does write D32 textures, as R32 float.
    EXPECT_EQ(ToDxgiFormat(VK_FORMAT_BC1_RGB_UNORM_BLOCK), 71u);
    EXPECT_EQ(ToDxgiFormat(VK_FORMAT_B8G8R8A8_SRGB), 91u);
    EXPECT_EQ(ToDxgiFormat(VK_FORMAT_D32_SFLOAT), 0u);
    // Sizes count whole blocks. 64x64 BC1 is 16 x 16 blocks of 8 bytes, and its level 6, a single
    // texel, still takes one block. RGBA8 at 64x16 has a level 5 of 2x1 texels, as a side never
    // drops below 1. ASTC 8x5 needs 2 blocks across and 4 down for 16x16, because 16 / 5 rounds
    // up.
    EXPECT_EQ(MipLevelSize(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64, 64, 0), 2048u);
    EXPECT_EQ(MipLevelSize(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64, 64, 6), 8u);
    EXPECT_EQ(MipLevelSize(VK_FORMAT_R8G8B8A8_UNORM, 64, 16, 5), 8u);
    EXPECT_EQ(MipLevelSize(VK_FORMAT_ASTC_8x5_UNORM_BLOCK, 16, 16, 0), 16u * 2 * 4);
    EXPECT_EQ(MipLevelSize(VK_FORMAT_UNDEFINED, 16, 16, 0), 0u);
    EXPECT_EQ(FormatName(VK_FORMAT_BC7_UNORM_BLOCK), "Bc7UnormBlock");
    // Leading blanks and a 0x prefix are skipped, and reading stops at the first character that
    // isn't a hex digit: 'g' here, the underscore two lines below. A name that starts with no
    // digit gives 0, which stands for no key.
    EXPECT_EQ(KeyOfFileName(" 0x12g"), 0x12u);
    EXPECT_EQ(KeyOfFileName("readme_for_users.txt"), 0u);
    EXPECT_EQ(KeyOfFileName("0123456789abcdef_64x64_R8G8B8A8Unorm.png"), 0x0123456789abcdefu);
}

TEST_F(TextureReplacerTest, PicturesOfOtherSizesGoThroughTheReaderIntoScaledBackings) {
    const VAddr address = Spot(0);
    const ImageInfo bc1 = Texture(address, 64, 64, 7, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64);
    const u64 first = KeyOf(bc1);
    // The name says 64x64 while the picture is 128x128, and this difference sends it through the
    // reader thread instead of replacing the texture in place.
    Put(UserPack(), "bc1_128.dds", Name(first, "_64x64.dds"));
    // The same address with other bytes: a 4x picture whose header names 14 levels.
    std::vector<u8> other_bytes(bc1.guest_size, 0x5A);
    // The original bytes are saved so that the first key can be brought back at the end. The
    // second key is hashed from a local buffer, which lets its file be scanned by the same
    // `Remake` while guest memory still holds the first bytes.
    std::vector<u8> first_bytes(guest.bytes.begin() + (address - Base),
                                guest.bytes.begin() + (address - Base) + bc1.guest_size);
    const u64 second = Common::ComputeHash64(other_bytes.data(), other_bytes.size());
    Put(UserPack(), "bc1_256_14mips.dds", Name(second, "_64x64.dds"));
    Remake();
    ::Test::LogCapture log;

    Image& image = Upload(bc1);
    // Until the reader delivers, the image shows the game's data and remembers in `pending_key`
    // which picture it waits for. Applying the picture sets it back to 0.
    EXPECT_EQ(image.pending_key, first);
    ASSERT_TRUE(WaitForScaled(image));
    EXPECT_EQ(image.pending_key, 0u);
    EXPECT_EQ(image.scaled_backing->key, first);
    // The offset is the base-2 logarithm of the scale: 128 / 64 = 2 gives 1. The backing therefore
    // has one level more than the texture, 8 instead of 7, reaching down to 1x1 again.
    EXPECT_EQ(image.scaled_backing->level_offset, 1);
    EXPECT_EQ(ReadBacking(*image.scaled_backing, bc1.format, 128, 128, 8),
              FileLevels("bc1_128.dds", bc1.format, 128, 128, 8));
    EXPECT_TRUE(log.Contains(fmt::format("Replaced texture {:016x} 64x64 with {} at 128x128 (8 "
                                         "levels, 2x)",
                                         first, Name(first, "_64x64.dds"))));
    EXPECT_EQ(Replacer().PicturesLoaded(), 1u);

    // The same bytes uploaded again show the scaled backing at once, without a read.
    image.flags |= Image::CpuModified;
    cache->RefreshImage(image);
    EXPECT_EQ(image.backing, image.scaled_backing.get());
    EXPECT_EQ(image.pending_key, 0u);

    // New bytes: the old backing goes past the GPU, the new picture gets the full chain of
    // its side (9 levels, not the header's 14).
    std::memcpy(guest.bytes.data() + (address - Base), other_bytes.data(), other_bytes.size());
    image.flags |= Image::CpuModified;
    cache->RefreshImage(image);
    EXPECT_EQ(image.pending_key, second);
    ASSERT_TRUE(WaitForScaled(image));
    EXPECT_EQ(image.scaled_backing->key, second);
    EXPECT_EQ(image.scaled_backing->level_count, 9u);
    EXPECT_EQ(ReadBacking(*image.scaled_backing, bc1.format, 256, 256, 9),
              FileLevels("bc1_256_14mips.dds", bc1.format, 256, 256, 9));
    EXPECT_TRUE(log.Contains("(9 levels, 4x)"));

    // A picture read for bytes the texture no longer holds is dropped.
    std::memcpy(guest.bytes.data() + (address - Base), first_bytes.data(), first_bytes.size());
    image.flags |= Image::CpuModified;
    cache->RefreshImage(image);
    // The first picture is awaited once more because its backing was given up when the second took
    // its place; an image keeps one scaled backing at a time.
    EXPECT_EQ(image.pending_key, first);
    // A made-up result, refused first because it carries the second key while the image waits for
    // the first, then because its serial belongs to another image. Neither refusal may clear
    // `pending_key`, or the genuine picture arriving afterwards would be turned away too.
    TextureReplacer::LoadedPicture stale{0, image.serial, second, 16,
                                         std::make_shared<std::vector<u8>>(16)};
    EXPECT_FALSE(Replacer().ApplyReady(image, stale));
    stale.key = first;
    stale.image_serial = image.serial + 1;
    EXPECT_FALSE(Replacer().ApplyReady(image, stale));
    EXPECT_EQ(image.pending_key, first);
    ASSERT_TRUE(WaitForScaled(image));
    EXPECT_EQ(image.scaled_backing->key, first);
    Finish();
    scheduler->RunCompletedOperations();
}

TEST_F(TextureReplacerTest, ScaledPicturesFollowTheScaleRulesQualityAndBudget) {
    struct Case {
        const char* picture;
        const char* error; // null: applied
    };
    // The texture is 64x64 in each case. 8x8 is exactly 1/8 and still allowed; 256x128 is 4x by
    // 2x; 512 is 8x a side, past the limit of 4x; the last two have an acceptable scale but fail
    // on their bytes or their format.
    const Case cases[] = {
        {"bc1_8.dds", nullptr},
        {"bc1_256x128.dds", "not the same power of two larger or smaller on both sides"},
        {"bc1_512.dds", "scaled more than 1/8x to 4x a side, or over 16384"},
        {"bc1_128_short.dds", "too short for its mips"},
        {"bc7_128.dds", "not the texture's format"},
    };
    std::vector<ImageInfo> infos;
    for (u32 i = 0; i < std::size(cases); ++i) {
        infos.push_back(Texture(Spot(i), 64, 64, 7,
                                VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64));
        Put(UserPack(), cases[i].picture, Name(KeyOf(infos.back()), "_64x64.dds"));
    }
    Remake();
    ::Test::LogCapture log;
    for (u32 i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].picture);
        Image& image = Upload(infos[i]);
        const u64 key = KeyOf(infos[i]);
        ASSERT_NE(Replacer().Find(key), nullptr);
        // Called directly, so the verdict comes back at once and doesn't depend on when the reader
        // thread gets to the picture.
        EXPECT_EQ(Replacer().TryReplaceScaled(image, key), cases[i].error == nullptr);
        if (cases[i].error) {
            EXPECT_TRUE(log.Contains(fmt::format(
                "Texture replacement {} ({}x{} DXGI {}) for 64x64 Bc1RgbaUnormBlock: {}",
                Name(key, "_64x64.dds"), Replacer().Find(key)->picture_width,
                Replacer().Find(key)->picture_height, Replacer().Find(key)->format,
                cases[i].error)));
            EXPECT_TRUE(Replacer().Find(key)->failed);
        } else {
            // An 8x8 picture gets its own full chain of 8, 4, 2 and 1, thus 4 levels where the
            // texture has 7.
            EXPECT_TRUE(log.Contains("(4 levels, 1/8x)"));
        }
    }

    // Below the top quality a picture of another size is read but never applied; over the
    // budget it is left out with one warning.
    const ImageInfo low = Texture(Spot(10), 64, 64, 7, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64);
    const ImageInfo full = Texture(Spot(11), 64, 64, 7, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64);
    Put(UserPack(), "bc1_32768.dds", Name(KeyOf(low), "_64x64.dds"));
    Put(UserPack(), "bc1_8.dds", Name(KeyOf(low), "_64x64.dds"));
    Put(UserPack(), "bc1_8.dds", Name(KeyOf(full), "_64x64.dds"));
    Remake(8 * GiB);
    // Changed after the cache was built, which works because quality is asked for through the
    // callback.
    quality = 2;
    Image& a = Upload(low);
    EXPECT_EQ(a.pending_key, KeyOf(low));
    std::vector<TextureReplacer::LoadedPicture> read;
    // The loop collects from the reader itself instead of going through `ApplyReadyPictures`, so
    // that the picture can be handed to `ApplyReady` here and its refusal seen. The count limits
    // the wait if nothing ever arrives.
    for (int i = 0; i < 20000 && read.empty(); ++i) {
        read = Replacer().CollectReady();
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    ASSERT_EQ(read.size(), 1u);
    EXPECT_FALSE(Replacer().ApplyReady(a, read[0]));
    EXPECT_FALSE(a.scaled_backing);
    quality = 3;
    // Reports 85% of the 8 GiB device as used. The 8x8 picture is tiny, so it is the reported
    // usage that puts it over the budget and not its own size.
    usage = 8 * GiB / 100 * 85;
    Image& b = Upload(full);
    read.clear();
    for (int i = 0; i < 20000 && read.empty(); ++i) {
        read = Replacer().CollectReady();
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    ASSERT_EQ(read.size(), 1u);
    EXPECT_FALSE(Replacer().ApplyReady(b, read[0]));
    EXPECT_EQ(log.Count("Texture pack: video memory is nearly full, the rest is left out"), 1u);
    Finish();
    scheduler->RunCompletedOperations();
}

TEST_F(TextureReplacerTest, TheReaderHandsOutAtMost8MiBAFrame) {
    // Nine 1 MiB-and-more BC7 pictures of 1024 x 1024 for 512 x 512 textures.
    std::vector<ImageInfo> infos;
    for (u32 i = 0; i < 9; ++i) {
        // A 512x512 BC7 texture takes 256 KiB, which fits within the distance between spots, so
        // the nine textures don't overlap and each has its own key.
        infos.push_back(Texture(Spot(4 * i), 512, 512, 1,
                                VK_FORMAT_BC7_UNORM_BLOCK, 128));
    }
    // One 1024 x 1024 BC7 picture (1 MiB of level 0 and its chain) copied under each key.
    const fs::path big = engine.Path() / "bc7_1024.dds";
    {
        std::vector<u8> bytes = FileBytes(fs::path{VANTOR_PICTURES_DIR} / "bc7_128.dds");
        // Bytes 12 to 19 of a DDS file hold height and width as little-endian words, both set to
        // 0x400 = 1024. The length is given explicitly because the literal contains zero bytes.
        std::memcpy(bytes.data() + 12, "\x00\x04\x00\x00\x00\x04\x00\x00", 8);
        // 1398128 is the full BC7 chain of 1024x1024, 11 levels from 1048576 bytes down to three
        // of 16 each. The filler content doesn't matter, as only sizes are compared.
        bytes.resize(148 + 1398128, 0x33);
        // The stream is a temporary, so it is flushed and closed at the end of the statement,
        // before the file is copied into the pack.
        std::ofstream{big, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    fs::create_directories(UserPack());
    for (const ImageInfo& info : infos) {
        fs::copy_file(big, UserPack() / Name(KeyOf(info), "_512x512.dds"));
    }
    Remake();
    for (const ImageInfo& info : infos) {
        Upload(info);
    }
    std::vector<u64> per_frame;
    u64 total = 0;
    for (int i = 0; i < 10000 && total < 9; ++i) {
        // The longer first wait gives the reader time to have several pictures ready, so that the
        // limit, and not the speed of reading, decides how many come out of a call.
        std::this_thread::sleep_for(std::chrono::milliseconds{i == 0 ? 300 : 1});
        const auto pictures = Replacer().CollectReady();
        u64 bytes = 0;
        for (const auto& p : pictures) {
            bytes += p.size;
        }
        if (!pictures.empty()) {
            per_frame.push_back(bytes);
            total += pictures.size();
        }
    }
    EXPECT_EQ(total, 9u);
    for (const u64 bytes : per_frame) {
        // Five pictures make 6990640 bytes; a sixth would bring 8388768, just 160 over 8 MiB. At
        // most five fit into one call, which is why nine need at least two.
        EXPECT_LE(bytes, 8ull << 20);
    }
    EXPECT_GE(per_frame.size(), 2u);
}

TEST_F(TextureReplacerTest, DumpsWriteDdsAndPngFilesPillowReads) {
    ::Test::ScopedEnv env{"VANTOR_DUMP_TEXTURES", "1"};
    const fs::path dump = engine.Path() / "textures" / "dump";
    fs::create_directories(dump);
    // Both files must exist before `Remake`, which counts what the dump folder already holds. The
    // second name has no key in it and is counted all the same.
    std::ofstream{dump / "0123456789abcdef_64x64_R8G8B8A8Unorm.png"} << "";
    std::ofstream{dump / "readme_for_users.txt"} << "";
    ::Test::LogCapture log;
    Remake();
    TextureReplacer& r = Replacer();
    EXPECT_TRUE(log.Contains(fmt::format("Dumping textures to {} (2 dumped before)", dump.string())));
    const ImageInfo bc7 = Texture(Spot(0), 64, 64, 7, VK_FORMAT_BC7_UNORM_BLOCK, 128);
    // Valid BC7 blocks (mode 6, whatever follows), which every decoder reads alike.
    for (u64 i = 0; i < bc7.guest_size; i += 16) {
        guest.bytes[bc7.guest_address - Base + i] = 0x40;
    }
    const ImageInfo rgba = Texture(Spot(1), 32, 16, 1, VK_FORMAT_R8G8B8A8_UNORM, 32);
    for (const ImageInfo& info : {bc7, rgba}) {
        Image& image = cache->GetImage(cache->FindImage(info));
        // The mark has to be set before the refresh, because the refresh is the step that hands
        // the texture to the dump code.
        image.usage_marks |= Image::UsageSampled;
        image.flags |= Image::CpuModified;
        cache->RefreshImage(image); // a candidate while dumping: dumped after its upload
    }
    EXPECT_EQ(r.DumpCount(), 2u);
    // `DumpCount` already rises when a dump is accepted, while the file is written later on
    // another thread. Only after this wait may the files be looked for.
    r.WaitForDumps();
    EXPECT_EQ(r.DumpBytesInFlight(), 0u);
    const fs::path bc7_file = dump / Name(KeyOf(bc7), "_64x64_Bc7UnormBlock");
    const fs::path rgba_file = dump / Name(KeyOf(rgba), "_32x16_R8G8B8A8Unorm");
    ASSERT_TRUE(fs::exists(bc7_file.string() + ".dds"));
    ASSERT_TRUE(fs::exists(rgba_file.string() + ".dds"));
    const std::vector<u8> dds = FileBytes(bc7_file.string() + ".dds");
    ASSERT_GE(dds.size(), 148u);
    u32 mips = 0, caps = 0, dxgi = 0;
    // Offsets count from the start of the file, including the 4 magic bytes: level count at 28,
    // caps at 108, and the DXGI number as the first field of the DX10 header at 128. The caps
    // value combines the DDS flags for complex, texture and mipmap.
    std::memcpy(&mips, dds.data() + 28, 4);
    std::memcpy(&caps, dds.data() + 108, 4);
    std::memcpy(&dxgi, dds.data() + 128, 4);
    EXPECT_EQ(mips, 7u);
    EXPECT_EQ(caps, 0x401008u);
    EXPECT_EQ(dxgi, 98u);
    u64 levels = 0;
    for (u32 i = 0; i < 7; ++i) {
        levels += MipLevelSize(VK_FORMAT_BC7_UNORM_BLOCK, 64, 64, i);
    }
    // For 64x64 BC7 the levels add up to 4096 + 1024 + 256 + 64 + 3 x 16 = 5488 bytes, so the file
    // is 5636 bytes long with its header.
    EXPECT_EQ(dds.size(), 148 + levels);
    // Pillow reads both files; the BC7 .png (blitted by the GPU) matches its decode of the .dds.
    const bool blit_bc7 = (instance->GetFormatFeatureFlags(VK_FORMAT_BC7_UNORM_BLOCK) &
                           VK_FORMAT_FEATURE_2_BLIT_SRC_BIT) != 0;
    EXPECT_TRUE(blit_bc7) << "lavapipe blits from BC formats";
    // Probing for the module first keeps a machine without Pillow from looking like one with wrong
    // dumps. The script gets the path without extension, as it compares the .dds with the .png of
    // the same name.
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0) {
        for (const fs::path& file : {bc7_file, rgba_file}) {
            const std::string command = fmt::format("/usr/bin/python3 {} '{}'", VANTOR_DUMP_CHECK,
                                                    file.string());
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
    } else {
        ADD_FAILURE() << "Pillow (python3-pil) is not installed";
    }

    // Each key once; per address at most 32 dumps below 1024 a side, 2 from 1024.
    Image& small = cache->GetImage(cache->FindImage(rgba));
    r.NoteForDump(small, KeyOf(rgba));
    EXPECT_EQ(r.DumpCount(), 2u);
    // Forty new keys for the address of the 32x16 texture. Its upload above already used one of
    // the 32 places, so 31 are accepted.
    for (u64 k = 1; k <= 40; ++k) {
        r.NoteForDump(small, k << 32);
    }
    EXPECT_EQ(r.DumpCount(), 2u + 31u);
    const ImageInfo wide = Texture(Spot(2), 1024, 16, 1, VK_FORMAT_R8G8B8A8_UNORM, 32);
    Image& wide_image = cache->GetImage(cache->FindImage(wide));
    wide_image.usage_marks |= Image::UsageSampled;
    // One side of 1024 is enough for the stricter limit, even with a height of 16: of five keys
    // two are accepted.
    for (u64 k = 1; k <= 5; ++k) {
        r.NoteForDump(wide_image, k << 40);
    }
    EXPECT_EQ(r.DumpCount(), 2u + 31u + 2u);
    // The count is set to the overall limit by hand, so a new key must be turned down by that
    // limit and leave the count unchanged.
    r.SetDumpCountForTest(TextureReplacer::MaxDumps);
    r.NoteForDump(small, 0x77);
    EXPECT_EQ(r.DumpCount(), TextureReplacer::MaxDumps);
    r.WaitForDumps();

    // A depth texture: only the .dds, as R32 float, one level.
    ImageInfo depth_info = Texture(Spot(3), 32, 32, 1, VK_FORMAT_D32_SFLOAT, 32);
    // The description from `Texture` is tiled, so the fields that say so are changed by hand to
    // make it a linear depth image.
    depth_info.is_depth = true;
    depth_info.is_tiled = false;
    depth_info.tile_mode = 8;
    Image& depth = cache->GetImage(cache->FindImage(depth_info));
    const fs::path trace = engine.Path() / "trace";
    EXPECT_TRUE(r.DumpImageLayers(depth, 0xd0, trace));
    // Six layers of 64 x 64: one dump a layer, numbered from the number shifted by 16.
    const ImageInfo layered = Texture(Spot(4), 64, 64, 1, VK_FORMAT_R8G8B8A8_UNORM, 32, 6);
    Image& layers = cache->GetImage(cache->FindImage(layered));
    EXPECT_TRUE(r.DumpImageLayers(layers, 0xab, trace));
    // With 1 GiB less a little in flight a trace dump that does not fit is refused.
    r.AddDumpBytesInFlightForTest(static_cast<s64>(TextureReplacer::TraceDumpLimit - 100));
    EXPECT_FALSE(r.DumpImageLayers(small, 0xee, trace));
    r.AddDumpBytesInFlightForTest(-static_cast<s64>(TextureReplacer::TraceDumpLimit - 100));
    r.WaitForDumps();
    EXPECT_TRUE(fs::exists(trace / "00000000000000d0_32x32_R32Sfloat.dds"));
    EXPECT_FALSE(fs::exists(trace / "00000000000000d0_32x32_R32Sfloat.png"));
    const std::vector<u8> depth_dds = FileBytes(trace / "00000000000000d0_32x32_R32Sfloat.dds");
    ASSERT_GE(depth_dds.size(), 148u);
    // The depth image is written with number 41, R32 float, although `ToDxgiFormat` has none for
    // D32.
    std::memcpy(&dxgi, depth_dds.data() + 128, 4);
    std::memcpy(&mips, depth_dds.data() + 28, 4);
    EXPECT_EQ(dxgi, 41u);
    EXPECT_EQ(mips, 1u);
    for (u32 i = 0; i < 6; ++i) {
        // The layer index takes the low 16 bits, so layers of 0xab are named 0xab0000 to 0xab0005
        // and can't clash with another dump number.
        const std::string name = fmt::format("{:016x}_64x64_R8G8B8A8Unorm", (u64{0xab} << 16) | i);
        EXPECT_TRUE(fs::exists(trace / (name + ".dds"))) << name;
        EXPECT_TRUE(fs::exists(trace / (name + ".png"))) << name;
    }
    EXPECT_FALSE(fs::exists(trace / (Name(0xee) + "_32x16_R8G8B8A8Unorm.dds")));
}

TEST_F(TextureReplacerTest, PromptIconsAreCollectedWhileDumpingIsOff) {
    const ImageInfo icon = Texture(Spot(0), 128, 128, 1, VK_FORMAT_BC3_UNORM_BLOCK, 128);
    const ImageInfo other = Texture(Spot(1), 64, 64, 1, VK_FORMAT_BC3_UNORM_BLOCK, 128);
    // `Upload` is enough here: unlike the dump tests, this one neither sets the dump variable nor
    // marks the image as sampled, and the icon is collected regardless.
    Image& a = Upload(icon);
    Upload(other);
    Replacer().WaitForDumps();
    const fs::path prompts = engine.Path() / "textures" / "prompts";
    const fs::path file = prompts / Name(KeyOf(icon), "_128x128_Bc3UnormBlock.dds");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(std::distance(fs::directory_iterator{prompts}, fs::directory_iterator{}), 2)
        << "the icon's .dds and .png, nothing of the other texture";
    // Once a key; no more once 600 keys are known.
    Replacer().NoteForDump(a, KeyOf(icon));
    Replacer().AddPromptKeysForTest(600);
    // 0x1234 is a key not seen before, so the limit on known keys, and not the check for repeats,
    // has to stop this one.
    Replacer().NoteForDump(a, 0x1234);
    Replacer().WaitForDumps();
    EXPECT_EQ(std::distance(fs::directory_iterator{prompts}, fs::directory_iterator{}), 2);
}

TEST_F(TextureReplacerTest, TheDumpWriterIsDrainedWhenTheCacheGoes) {
    ::Test::ScopedEnv env{"VANTOR_DUMP_TEXTURES", "1"};
    Remake();
    std::vector<fs::path> files;
    for (u32 i = 0; i < 24; ++i) {
        const ImageInfo info = Texture(Spot(i), 64, 64, 1,
                                       VK_FORMAT_R8G8B8A8_UNORM, 32);
        Image& image = cache->GetImage(cache->FindImage(info));
        image.usage_marks |= Image::UsageSampled;
        image.flags |= Image::CpuModified;
        cache->RefreshImage(image);
    }
    EXPECT_EQ(Replacer().DumpCount(), 24u);
    // The cache goes once the GPU is done (as its owner makes sure), while the scheduler's
    // thread may still be handing the finished read-backs over: each is written or released,
    // and nothing outlives the writer.
    runtime->FlushBarriers();
    // Waiting for the current tick completes the read-backs recorded for the 24 dumps. There is
    // deliberately no `WaitForDumps` before the cache goes, as that would leave the destructor
    // nothing to drain.
    scheduler->Wait(scheduler->CurrentTick());
    cache.reset();
    Finish();
    // Operations still queued in the scheduler run here, after the cache is gone, so they must not
    // depend on it any more.
    scheduler->RunCompletedOperations();
}

TEST_F(TextureReplacerTest, ManifestPicturesArePastedForTheLastInputDevice) {
    // The manifest stores its pixels as R, G, B, A. Running both channel orders shows that red and
    // blue are exchanged when the image holds B first.
    for (const VkFormat format : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM}) {
        SCOPED_TRACE(format);
        ImageInfo info;
        info.format = format;
        info.width = info.pitch = 64;
        info.height = 32;
        info.tile_mode = 8;
        info.array_mode = 1;
        info.guest_address = Base + 0x100000;
        ASSERT_TRUE(info.UpdateSize());
        const u64 key = KeyOf(info);
        TexReplace::Entry entry{key, 64, 32, {}, {}};
        // Two pixels (R, G, B, A) at (4, 2) for the keyboard, one at (10, 5) for an Xbox pad.
        entry.kbm_pictures.push_back({4, 2, 2, 1, {10, 20, 30, 40, 50, 60, 70, 80}});
        entry.xbox_pictures.push_back({10, 5, 1, 1, {1, 2, 3, 4}});
        // The table is in place before the image is created and refreshed, since the match against
        // size and key happens during an upload.
        TexReplace::SetTableForTest(std::vector<TexReplace::Entry>{entry});
        Image& image = cache->GetImage(cache->FindImage(info));
        // Goes by the format the image ended up with, not the one asked for, so the comparison
        // still holds if the host image uses another channel order.
        const bool bgra = image.info.format == VK_FORMAT_B8G8R8A8_UNORM ||
                          image.info.format == VK_FORMAT_B8G8R8A8_SRGB;
        // Reads one pixel from the tightly packed rows and returns it as R, G, B, A. For (4, 2)
        // the offset is (2 x 64 + 4) x 4 = 528 bytes.
        const auto at = [&](const std::vector<u8>& pixels, u32 x, u32 y) {
            std::array<u8, 4> p{};
            std::memcpy(p.data(), pixels.data() + (u64{y} * 64 + x) * 4, 4);
            if (bgra) {
                std::swap(p[0], p[2]);
            }
            return p;
        };
        // The same image is refreshed for each device in turn, so an upload must also remove what
        // was pasted for the previous one. PlayStation has no pictures in the entry and has to
        // show the game's pixels at all three places.
        for (const u8 device : {TexReplace::KeyboardMouse, TexReplace::PlayStation,
                                TexReplace::Xbox}) {
            SCOPED_TRACE(device);
            TexReplace::NoteInputDevice(device);
            image.flags |= Image::CpuModified;
            cache->RefreshImage(image);
            const std::vector<u8> pixels = Pixels(image);
            const std::vector<u8> rows = GuestRows(info.guest_address, 64, 32, 64);
            const bool kbm = device == TexReplace::KeyboardMouse;
            const bool xbox = device == TexReplace::Xbox;
            EXPECT_EQ(at(pixels, 4, 2) == (std::array<u8, 4>{10, 20, 30, 40}), kbm);
            EXPECT_EQ(at(pixels, 5, 2) == (std::array<u8, 4>{50, 60, 70, 80}), kbm);
            EXPECT_EQ(at(pixels, 10, 5) == (std::array<u8, 4>{1, 2, 3, 4}), xbox);
            // Everything else is the game's.
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + 64 * 4, rows.begin()));
        }
        TexReplace::NoteInputDevice(TexReplace::KeyboardMouse);
        // The return value is the number of textures noted as matching an entry. The state is
        // reset below so that the second format starts from none and gets 1 again.
        EXPECT_EQ(TexReplace::RequestReupload(), 1u) << "the matched texture is noted";
        TexReplace::WaitForReuploadsForTest();
        TexReplace::ResetStateForTest([](u64, u64) {});
    }
}

// The manifest's pictures are 4-byte colour texels: a 32-bit texture of the manifest's size and
// key whose image is held in a wider host format, or as depth, keeps what was uploaded.
TEST_F(TextureReplacerTest, ManifestPicturesLeaveImagesOfOtherTexelsAlone) {
    struct Case {
        VkFormat format;
        bool depth;
    };
    for (const Case c : {Case{VK_FORMAT_R16G16B16A16_SFLOAT, false},
                         Case{VK_FORMAT_D32_SFLOAT, true}}) {
        SCOPED_TRACE(c.format);
        ImageInfo info;
        info.format = c.format;
        info.is_depth = c.depth;
        info.width = info.pitch = 64;
        info.height = 32;
        info.tile_mode = 8;
        info.array_mode = 1;
        // Each case gets its own address, so the second doesn't find the image the first one
        // created.
        info.guest_address = Base + 0x100000 * (c.depth ? 2 : 1);
        ASSERT_TRUE(info.UpdateSize());
        ASSERT_EQ(info.num_bits, 32u);
        if (c.depth) {
            // Depth within [0, 1]: any other bits need not survive an upload.
            const float half = 0.5f;
            for (u64 i = 0; i < info.guest_size; i += 4) {
                std::memcpy(guest.bytes.data() + (info.guest_address - Base) + i, &half, 4);
            }
        }
        // The size goes by the host texel: 8 bytes for the 16-bit float format, 16384 in all, and
        // 4 for D32, 8192 in all. A depth image can only be copied through its depth aspect.
        const auto contents = [&](Image& image) {
            const u64 size = u64{64} * 32 *
                             vk::blockSize(static_cast<vk::Format>(image.info.format));
            Render::Buffer readback{*instance, 0, size, Render::MemoryUsage::HostCached,
                                    "readback"};
            VkBufferImageCopy region{};
            region.imageSubresource = {c.depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                               : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT},
                                       0, 0, 1};
            region.imageExtent = {64, 32, 1};
            runtime->CopyImageToBuffer(image, readback, {&region, 1});
            Finish();
            readback.SyncMapped(0, size);
            return std::vector<u8>(readback.MappedData(), readback.MappedData() + size);
        };
        // The reference is uploaded with an empty table, so it is certain to hold no pasted
        // picture. It is compared as read back, because the host format need not have the guest's
        // byte layout.
        TexReplace::SetTableForTest(std::vector<TexReplace::Entry>{});
        Image& image = Upload(info);
        ASSERT_FALSE(image.IsNull());
        const std::vector<u8> uploaded = contents(image);

        TexReplace::Entry entry{KeyOf(info), 64, 32, {}, {}};
        entry.kbm_pictures.push_back({4, 2, 2, 1, {10, 20, 30, 40, 50, 60, 70, 80}});
        TexReplace::SetTableForTest(std::vector<TexReplace::Entry>{entry});
        TexReplace::NoteInputDevice(TexReplace::KeyboardMouse);
        ::Test::LogCapture log;
        image.flags |= Image::CpuModified;
        cache->RefreshImage(image);
        // The log line shows that the entry matched, with one keyboard picture and none for Xbox.
        // Without this check the comparison below would also pass if size or key simply hadn't
        // fitted.
        EXPECT_TRUE(log.Contains(": 1 + 0 pictures")) << "the texture matches its entry";
        EXPECT_TRUE(contents(image) == uploaded);
        // Waits before the reset, so that no reupload is still running when the shared state is
        // replaced for the next case.
        TexReplace::WaitForReuploadsForTest();
        TexReplace::ResetStateForTest([](u64, u64) {});
    }
}

} // namespace
} // namespace Render::Vk
