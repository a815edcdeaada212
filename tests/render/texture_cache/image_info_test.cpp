/*
 * Checks how guest descriptions of surfaces become image layouts, images and views.
 * LoadKnownSurfaces and InfoOf turn fixture files into ImageInfo inputs, Surface makes one from a
 * few numbers, and Sharp packs texture descriptor words for the tests to convert or alter. An
 * ImageInfo filled by hand has no layout until UpdateSize runs, so those tests call it before they
 * read sizes, pitches or offsets; the From functions return a laid-out result or an empty
 * optional. Texture quality, shadow map roles and cached environment switches are shared by the
 * whole process, so the tests that change them use a fixture that resets them before and after.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/tiling.h"
#include "common/env_switch.h"
#include "core/libraries/videoout/driver.h"
#include "render/presenter_requests.h"
#include "render/texture_cache/image.h"
#include "render/texture_cache/shadow_scale.h"
#include "render/texture_cache/texture_quality.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace Render {
namespace {

// The surface and level records of a tiling known-answer file (little-endian, a 96-byte
// header then 72-byte level records).
struct KnownSurface {
    std::string name;
    // InfoOf reads three bits of flags: bit 0 power-of-two sides, bit 1 block-compressed, bit 2 a
    // 3D image. A value of 6 is therefore a block-compressed volume.
    u32 tile_mode, array_mode, bits, samples, width, height, depth, pitch, layers, levels, flags;
    u64 guest_size;
    u32 micro_tiled_mips;
    // For block-compressed surfaces pitch and height count 4 x 4 blocks, not texels, so the layout
    // test scales them before comparing. Size and offset are in bytes for both kinds.
    struct Level {
        u32 pitch, height, slices, flags;
        u64 size, offset;
    };
    std::vector<Level> level;
};

// Copies the bytes out instead of casting the pointer, so an offset need not be aligned for T.
// There is no bounds check: offset + sizeof(T) must lie within bytes. The value comes out right
// only on a little-endian host, as the files are little-endian.
template <typename T>
T At(const std::vector<char>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Reads each file of the fixture directory into one record. A file with a bad header adds a test
// failure and is left out, so the caller's count check falls short too. A missing directory throws
// from directory_iterator.
std::vector<KnownSurface> LoadKnownSurfaces() {
    std::vector<KnownSurface> out;
    const auto dir = Test::FixturesDir() / "tiling" / "tka";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the first reported mismatch the same on every
    // machine.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> bytes(96);
        // A file shorter than 96 bytes fails the read, and the short circuit then skips the
        // signature comparison.
        if (!file.read(bytes.data(), 96) || std::memcmp(bytes.data(), "TKA1", 4) != 0) {
            ADD_FAILURE() << "bad header " << path;
            continue;
        }
        KnownSurface s;
        s.name = path.filename().string();
        // The header is read as 32-bit words, so h[3] is the word at byte 12 and h[14] the one at
        // byte 56. The two fields after it are fetched by byte offset instead.
        const u32* h = reinterpret_cast<const u32*>(bytes.data());
        s.tile_mode = h[3];
        s.array_mode = h[4];
        s.bits = h[6];
        s.samples = h[7];
        s.width = h[8];
        s.height = h[9];
        s.depth = h[10];
        s.pitch = h[11];
        s.layers = h[12];
        s.levels = h[13];
        s.flags = h[14];
        s.guest_size = At<u64>(bytes, 64);
        s.micro_tiled_mips = At<u32>(bytes, 88);
        // One buffer serves all level records. A whole 72-byte record is consumed each time though
        // only its first 32 bytes are used; reading less would put the next record out of step.
        std::vector<char> level(72);
        // A file that ends early stops the loop, leaving fewer entries in level than levels says.
        // Readers must bound their index by both.
        for (u32 i = 0; i < s.levels && file.read(level.data(), 72); ++i) {
            s.level.push_back({At<u32>(level, 0), At<u32>(level, 4), At<u32>(level, 8),
                               At<u32>(level, 12), At<u64>(level, 16), At<u64>(level, 24)});
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Copies the description only. The layout fields stay unset until the caller runs UpdateSize,
// whose results are then compared with the file's.
ImageInfo InfoOf(const KnownSurface& s) {
    ImageInfo info;
    info.tile_mode = s.tile_mode;
    // A tile mode without an array mode becomes 99, so the test's array mode comparison reports it
    // by surface name instead of an empty optional being read.
    info.array_mode = AmdGpu::GetArrayMode(s.tile_mode).value_or(99);
    info.num_bits = s.bits;
    info.num_samples = s.samples;
    info.width = s.width;
    info.height = s.height;
    info.depth = s.depth;
    info.pitch = s.pitch;
    info.array_layers = static_cast<u16>(s.layers);
    info.mip_levels = static_cast<u16>(s.levels);
    info.is_pow2 = (s.flags & 1) != 0;
    info.is_block = (s.flags & 2) != 0;
    info.type = (s.flags & 4) ? ImageType::Color3D : ImageType::Color2D;
    // Tile modes 8 and 31 are the linear ones; the rest count as tiled.
    info.is_tiled = s.tile_mode != 8 && s.tile_mode != 31;
    return info;
}

// Every surface of the independent address library's answers: level pitches, heights, sizes,
// offsets, the micro-tiled levels and the whole size.
TEST(ImageInfoLayout, MatchesKnownAnswers) {
    const auto surfaces = LoadKnownSurfaces();
    // Guards against a partly filled fixture directory or skipped files, with which the loop below
    // would pass while checking less. Adding or removing a fixture means changing this number.
    ASSERT_EQ(surfaces.size(), 775u);
    for (const auto& s : surfaces) {
        SCOPED_TRACE(s.name);
        ImageInfo info = InfoOf(s);
        // Asserted before the layout is worked out, because with a wrong array mode each later
        // mismatch would only be a consequence of this one.
        ASSERT_EQ(info.array_mode, s.array_mode);
        ASSERT_TRUE(info.UpdateSize());
        EXPECT_EQ(info.guest_size, s.guest_size);
        EXPECT_EQ(info.micro_tiled_mips, s.micro_tiled_mips);
        for (u32 i = 0; i < s.levels && i < s.level.size(); ++i) {
            const auto& want = s.level[i];
            const auto& got = info.mips_layout[i];
            // Converts blocks to texels with a floor of 32, which is 8 blocks. A level of 16
            // blocks is expected as 64 texels, and one of 4 blocks as max(16, 32) = 32.
            const u32 pitch = info.is_block ? std::max(want.pitch * 4, 32u) : want.pitch;
            const u32 height = info.is_block ? std::max(want.height * 4, 32u) : want.height;
            EXPECT_EQ(got.pitch, pitch) << "level " << i;
            EXPECT_EQ(got.height, height) << "level " << i;
            EXPECT_EQ(got.size, want.size) << "level " << i;
            EXPECT_EQ(got.offset, want.offset) << "level " << i;
        }
        if (HasFailure()) {
            return; // one surface's report is enough to read
        }
    }
}
// The tile mode must have an array mode, since the optional is read unchecked. Pitch starts equal
// to the width and UpdateSize pads it where the tiling needs it. Sample count, format, address and
// the block and power-of-two flags keep their defaults, so tests set those they need before
// calling UpdateSize.
ImageInfo Surface(u32 tile_mode, u32 bits, u32 width, u32 height, u16 levels, u16 layers = 1) {
    ImageInfo info;
    info.tile_mode = tile_mode;
    info.array_mode = *AmdGpu::GetArrayMode(tile_mode);
    info.num_bits = bits;
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.mip_levels = levels;
    info.array_layers = layers;
    info.is_tiled = true;
    return info;
}

TEST(ImageInfoLayout, SizesAndRefusals) {
    // A 16384 x 16384 128-bit surface covers 4 GiB: sizes never wrap at 32 bits.
    ImageInfo huge = Surface(14, 128, 16384, 16384, 1);
    huge.format = VK_FORMAT_R32G32B32A32_UINT;
    ASSERT_TRUE(huge.UpdateSize());
    // 2^14 * 2^14 texels of 2^4 bytes make 2^32, which a 32-bit size would hold as 0.
    EXPECT_EQ(huge.guest_size, u64{1} << 32);
    // A deep array past 4 GiB, likewise.
    ImageInfo deep = Surface(14, 32, 4096, 4096, 1, 128);
    ASSERT_TRUE(deep.UpdateSize());
    // 2^7 layers * 2^24 texels * 2^2 bytes = 2^33. The leading u64 keeps the test's own product
    // from wrapping.
    EXPECT_EQ(deep.guest_size, u64{128} * 4096 * 4096 * 4);

    // Levels below one macro tile are micro-tiled; level 0 never is.
    ImageInfo chain = Surface(14, 32, 64, 64, 3);
    ASSERT_TRUE(chain.UpdateSize());
    // Bit i stands for level i: levels 1 (32 x 32) and 2 (16 x 16) are set, level 0 is clear.
    EXPECT_EQ(chain.micro_tiled_mips, 0b110u);
    EXPECT_EQ(chain.mips_layout[0].pitch, 128u); // padded to the 128 x 64 macro tile

    // The alternative (Neo) tiling's macro tile for 128-bit elements is 128 x 64, not 64 x 64.
    ImageInfo alt = Surface(14, 128, 64, 32, 1);
    // Copied before alt_tile is set, so the two inputs differ in that flag alone and it accounts
    // for the different pitches.
    ImageInfo standard = alt;
    alt.alt_tile = true;
    ASSERT_TRUE(alt.UpdateSize());
    ASSERT_TRUE(standard.UpdateSize());
    EXPECT_EQ(standard.mips_layout[0].pitch, 64u);
    // The 64 x 32 surface is padded to one macro tile in both directions: 64 to 128 wide and 32 to
    // 64 high.
    EXPECT_EQ(alt.mips_layout[0].pitch, 128u);
    EXPECT_EQ(alt.mips_layout[0].height, 64u);

    ::Test::LogCapture log;
    ImageInfo bad_array = Surface(14, 32, 64, 64, 1);
    // Overwrites the valid mode that Surface looked up, so the refusal has to come from UpdateSize
    // itself.
    bad_array.array_mode = 16;
    EXPECT_FALSE(bad_array.UpdateSize());
    ImageInfo msaa16 = Surface(14, 32, 64, 64, 1);
    msaa16.num_samples = 16;
    EXPECT_FALSE(msaa16.UpdateSize());
    // The last two refusals, a linear surface with a second level and a chain of 17 levels, are
    // checked by result only; the log is searched for the messages of the first two.
    ImageInfo linear_chain = Surface(31, 32, 64, 64, 2);
    EXPECT_FALSE(linear_chain.UpdateSize());
    ImageInfo too_many = Surface(13, 32, 64, 64, 17);
    EXPECT_FALSE(too_many.UpdateSize());
    EXPECT_TRUE(log.Contains("Unknown array mode = 16"));
    EXPECT_TRUE(log.Contains("Macro-tiled surface with 16 samples"));
}

// The common block-compressed textures take a layout worked out once: it equals the general
// rule's for every side and block size it covers (the 1024 x 1024 BC1 one is 701,440 bytes,
// BC3 twice that; a 1 x 1 BC3 one takes 1,024).
TEST(ImageInfoLayout, CommonLayoutsEqualTheGeneralRule) {
    for (const u32 bits : {64u, 128u}) {
        for (u32 side = 1; side <= 1024; side *= 2) {
            SCOPED_TRACE(fmt::format("{} bits, side {}", bits, side));
            // bit_width gives the full chain down to 1 x 1: side 1 has 1 level, side 1024 has 11.
            ImageInfo common = Surface(13, bits, side, side, static_cast<u16>(std::bit_width(side)));
            common.is_block = common.is_pow2 = true;
            // Copied before either layout is worked out, so both calls start from the same input.
            // The false passed below turns the ready-made layouts off and forces the general rule.
            ImageInfo general = common;
            ASSERT_TRUE(common.UpdateSize());
            ASSERT_TRUE(general.UpdateSize(false));
            EXPECT_EQ(common.guest_size, general.guest_size);
            EXPECT_EQ(common.micro_tiled_mips, general.micro_tiled_mips);
            for (u32 i = 0; i < common.mip_levels; ++i) {
                EXPECT_EQ(common.mips_layout[i].size, general.mips_layout[i].size) << i;
                EXPECT_EQ(common.mips_layout[i].pitch, general.mips_layout[i].pitch) << i;
                EXPECT_EQ(common.mips_layout[i].height, general.mips_layout[i].height) << i;
                EXPECT_EQ(common.mips_layout[i].offset, general.mips_layout[i].offset) << i;
            }
            if (side == 1024) {
                EXPECT_EQ(common.guest_size, bits == 64 ? 701440u : 1402880u);
            }
            if (bits == 128 && side == 1) {
                EXPECT_EQ(common.guest_size, 1024u);
            }
        }
    }
}

TEST(ImageInfoTargets, DisplayBuffers) {
    struct Case {
        // The first four members are the request: a display format code, a tiling mode and the
        // extent.
        u32 format, tiling, width, height;
        bool made;
        VkFormat vk_format;
        // Expected values for rows where an image is made. Refused rows leave them zero, and the
        // loop moves on before reading them.
        u32 pitch, tile_mode, bits;
    };
    // Lies above 4 GiB, so the address does not fit in 32 bits.
    constexpr u64 Address = 0x4'0000'0000;
    const Case cases[] = {
        {0x80000000, 0, 1920, 1080, true, VK_FORMAT_R8G8B8A8_SRGB, 1920, 10, 32},
        {0x80002200, 0, 1000, 8, true, VK_FORMAT_R8G8B8A8_SRGB, 1024, 10, 32},
        {0x88000000, 1, 1000, 8, true, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1000, 8, 32},
        {0x88740000, 2, 1000, 8, true, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1024, 8, 32},
        {0xC1060000, 1, 64, 8, true, VK_FORMAT_R16G16B16A16_SFLOAT, 64, 8, 64},
        {0x12345678, 1, 64, 8, false},
        {0x80000000, 1, 0, 8, false},
        {0x80000000, 1, 64, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("format {:#x} tiling {} {}x{}", c.format, c.tiling, c.width,
                                 c.height));
        Libraries::VideoOut::BufferAttributeGroup group{};
        // The sixth value repeats the width, so where a row expects 1024 for a width of 1000 the
        // padding comes from the conversion, not from the input.
        group.attrib = {c.format, c.tiling, 0, c.width, c.height, c.width, 0, 0, 0};
        const auto info = ImageInfo::FromDisplayBuffer(group, Address);
        ASSERT_EQ(info.has_value(), c.made);
        if (!c.made) {
            continue;
        }
        EXPECT_EQ(info->format, c.vk_format);
        EXPECT_EQ(info->pitch, c.pitch);
        EXPECT_EQ(info->tile_mode, c.tile_mode);
        // Only tiling 0 yields a tiled image. Tiling 2 also gets the padded pitch of 1024 but is
        // laid out as linear, in tile mode 8.
        EXPECT_EQ(info->is_tiled, c.tiling == 0);
        EXPECT_EQ(info->num_bits, c.bits);
        // A lower bound, because tiling may pad the height as well: the tiled 1000 x 8 buffer
        // needs at least 1024 * 8 * 4 = 32,768 bytes.
        EXPECT_GE(info->guest_size, u64{c.pitch} * c.height * c.bits / 8);
    }
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.attrib = {0x80000000, 1, 0, 64, 8, 64, 0, 0, 0};
    // Address 0 is refused whatever the attributes say.
    EXPECT_FALSE(ImageInfo::FromDisplayBuffer(group, 0).has_value());
}

TEST(ImageInfoTargets, ColourAndDepthRegisters) {
    // A 1280x720 RGBA8 target (format 10, number type 0), Thin2DThin, 4 samples, fast clear
    // and compression on, no size hint.
    const u32 pitch = 1280 / 8 - 1;
    // Both registers store their value less one: pitch in units of 8 texels (159), slice in units
    // of 64 texels (14,399). No register here holds a height, so it is recovered as 14,400 * 64 /
    // 1280 = 720.
    const u32 slice = 1280 * 720 / 64 - 1;
    const u32 info_reg = (10u << 2) | (1u << 13) | (1u << 14);
    // Tile mode 14 sits in the low bits. The sample count is a power of two from bit 15 up, so 2
    // means 4 samples.
    const u32 attrib = 14u | (2u << 15);
    // The fourth word is the view: first slice 0 in the low bits and last slice 3 from bit 13,
    // hence 4 layers.
    const std::array<u32, 8> colour{0x100000, pitch, slice, 3u << 13, info_reg, attrib, 0x200,
                                    0x300};
    auto target = ImageInfo::FromColorBuffer(colour, 0, false);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(target->width, 1280u);
    EXPECT_EQ(target->height, 720u);
    EXPECT_EQ(target->num_samples, 4u);
    EXPECT_EQ(target->array_layers, 4);
    // Base registers count 256-byte units: 0x100000 becomes 0x10000000, and 0x200 and 0x300 become
    // the 0x20000 and 0x30000 checked next.
    EXPECT_EQ(target->guest_address, 0x10000000u);
    EXPECT_EQ(target->cmask_address, 0x20000u);
    EXPECT_EQ(target->fmask_address, 0x30000u);
    // 4 layers * 1280 * 720 texels * 4 samples * 4 bytes.
    EXPECT_EQ(target->guest_size, 4ull * 1280 * 720 * 4 * 4);
    // A hint sets the extent, not the registers' layout.
    target = ImageInfo::FromColorBuffer(colour, 640 | (360u << 16), false);
    // The hint packs the width in its low half and the height in its high half. Level 0 must still
    // be 720 rows high, since guest memory does not shrink with the visible extent.
    EXPECT_EQ(target->width, 640u);
    EXPECT_EQ(target->mips_layout[0].height, 720u);
    // Linear general adds the view's low bits to the address.
    auto general = colour;
    general[4] |= 1u << 7;
    general[3] = 0x40;
    EXPECT_EQ(ImageInfo::FromColorBuffer(general, 0, false)->guest_address, 0x10000040u);
    auto bad = colour;
    bad[5] = 27; // no such tile mode
    EXPECT_FALSE(ImageInfo::FromColorBuffer(bad, 0, false).has_value());
    // Starts again from the good registers so that the zero base is the only thing wrong.
    bad = colour;
    bad[0] = 0;
    EXPECT_FALSE(ImageInfo::FromColorBuffer(bad, 0, false).has_value());

    // A 32-bit float depth target with stencil, 2 slices, HTILE on, read bases.
    const u32 z_info = 3u | (4u << 20) | (1u << 29);
    // Pitch and height share one word, each in units of 8 texels less one: 127 in the low bits and
    // 63 from bit 11.
    const u32 depth_size = (1024 / 8 - 1) | ((512 / 8 - 1) << 11);
    // Words 2 and 3 are the read bases of depth and stencil, words 4 and 5 their write bases, all
    // in 256-byte units. The four differ so that picking the wrong one shows up as a wrong
    // address.
    const std::array<u32, 8> depth{z_info, 1, 0x1000, 0x2000, 0x3000, 0x4000, depth_size,
                                   1024 * 512 / 64 - 1};
    auto z = ImageInfo::FromDepthBuffer(depth, 2, 0x7000, 0, false);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->format, VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_TRUE(z->is_depth && z->has_stencil);
    EXPECT_EQ(z->guest_address, 0x100000u);
    EXPECT_EQ(z->stencil_address, 0x200000u);
    // Stencil takes one byte per texel. This value is for one slice, while guest_size below counts
    // both depth slices at 4 bytes per texel.
    EXPECT_EQ(z->stencil_size, 1024u * 512);
    // The HTILE address is passed in as a byte address and kept as it is, unlike the base
    // registers.
    EXPECT_EQ(z->htile_address, 0x7000u);
    EXPECT_EQ(z->guest_size, 2ull * 1024 * 512 * 4);
    // The last argument selects the write bases: 0x3000 * 256 = 0x300000.
    EXPECT_EQ(ImageInfo::FromDepthBuffer(depth, 2, 0x7000, 0, true)->guest_address, 0x300000u);
    auto no_format = depth;
    no_format[0] = 0; // Z format 0 without stencil has no depth format
    no_format[1] = 0;
    EXPECT_FALSE(ImageInfo::FromDepthBuffer(no_format, 1, 0, 0, false).has_value());
}

// A macro-tiled depth or colour target whose pitch holds no whole macro tile is warned of and
// kept as its registers lay it out.
TEST(ImageInfoTargets, ATargetPitchBelowItsMacroTileIsWarnedOf) {
    struct Case {
        const char* name;
        bool colour;
        u32 tile_mode;
        u32 bits;
        bool alt_tile;
        u32 pitch;
        // Used only to build the expected warning text, so it has no effect on rows that are not
        // warned of.
        u32 macro_width;
        bool warned;
    };
    // Macro tiles: Depth2DThin64 at 32 bits 256 wide; the colour 2D mode at 32 bits and at 16
    // bits 128 wide, at 16 bits in the alternative layout 256.
    constexpr u32 Depth2DThin64 = 0, Depth1DThin = 5, Colour2D = 10, Colour1D = 9;
    const Case cases[] = {
        {"depth: below the macro tile", false, Depth2DThin64, 32, false, 64, 256, true},
        {"depth: one macro tile", false, Depth2DThin64, 32, false, 256, 256, false},
        {"depth: micro-tiled", false, Depth1DThin, 32, false, 64, 256, false},
        {"colour: below the macro tile", true, Colour2D, 32, false, 64, 128, true},
        {"colour: one macro tile", true, Colour2D, 32, false, 128, 128, false},
        {"colour: micro-tiled", true, Colour1D, 32, false, 64, 128, false},
        {"colour: one standard macro tile, alternative layout", true, Colour2D, 16, true, 128, 256,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 height = 128;
        // Encodes the height for both kinds of target: with a pitch of 64, 64 * 128 / 64 - 1 =
        // 127.
        const u32 slice = c.pitch * height / 64 - 1;
        ::Test::LogCapture log;
        std::optional<ImageInfo> target;
        if (c.colour) {
            const u32 format = c.bits == 16 ? 2u : 10u; // 16 or 8_8_8_8
            const std::array<u32, 8> regs{0x1000,
                                          c.pitch / 8 - 1,
                                          slice,
                                          0,
                                          format << 2 | (c.alt_tile ? 1u << 31 : 0u),
                                          c.tile_mode,
                                          0,
                                          0};
            // The alternative layout is stated twice, in bit 31 of the info word and in the last
            // argument, and the two agree in each row.
            target = ImageInfo::FromColorBuffer(regs, 0, c.alt_tile);
        } else {
            // Z format 3 at bit 0 with the tile mode from bit 20. The stencil word is 0, so the
            // target has depth alone and 32 bits per texel.
            const std::array<u32, 8> regs{3u | c.tile_mode << 20,
                                          0,
                                          0x1000,
                                          0,
                                          0x1000,
                                          0,
                                          (c.pitch / 8 - 1) | (height / 8 - 1) << 11,
                                          slice};
            target = ImageInfo::FromDepthBuffer(regs, 1, 0, 0, false);
        }
        ASSERT_TRUE(target.has_value());
        // The pitch must come back unpadded: 64 stays 64 even where the macro tile is 256 wide.
        EXPECT_EQ(target->mips_layout[0].pitch, c.pitch);
        EXPECT_EQ(target->guest_size, u64{c.pitch} * height * c.bits / 8);
        if (c.warned) {
            // Matches the message word for word, so a change of its wording must be made here too.
            // Both register sets use base 0x1000, hence the one address 0x100000.
            EXPECT_TRUE(log.Contains(fmt::format(
                "{} target at 0x100000 (tile mode {}, {} bits, 1 samples) has a pitch of {} "
                "below its macro tile's width of {}",
                c.colour ? "Colour" : "Depth", c.tile_mode, c.bits, c.pitch, c.macro_width)));
        } else {
            // The capture lives inside the loop, so a warning from an earlier row cannot fail this
            // one.
            EXPECT_FALSE(log.Contains("below its macro tile's width"));
        }
    }
}

TEST(ImageInfoRelations, MipAndSliceOfAnother) {
    // Nine levels are the full chain of 256, which makes level 2 the 64 x 64 one.
    ImageInfo chain = Surface(13, 32, 256, 256, 9);
    chain.guest_address = 0x100000;
    ASSERT_TRUE(chain.UpdateSize());

    ImageInfo level2 = Surface(13, 32, 64, 64, 1);
    level2.guest_address = chain.guest_address + chain.mips_layout[2].offset;
    // Takes the pitch that level 2 has inside the chain, so that the separate image is laid out as
    // that level is. It has to be set before UpdateSize, which derives the size from it.
    level2.pitch = chain.mips_layout[2].pitch;
    ASSERT_TRUE(level2.UpdateSize());
    EXPECT_EQ(level2.IsMipOf(chain), 2);
    // A format of another texel size, or an address inside the level, is not it.
    ImageInfo other_format = level2;
    // Only the format changes; num_bits and the layout stay those of the match above, so the
    // format comparison alone must reject it.
    other_format.format = VK_FORMAT_R16G16B16A16_UNORM;
    EXPECT_EQ(other_format.IsMipOf(chain), -1);
    ImageInfo shifted = level2;
    shifted.guest_address += 256;
    EXPECT_EQ(shifted.IsMipOf(chain), -1);
    // Compatible formats of the same size count.
    ImageInfo srgb = level2;
    srgb.format = VK_FORMAT_B8G8R8A8_SRGB;
    EXPECT_EQ(srgb.IsMipOf(chain), 2);

    ImageInfo array = Surface(13, 32, 64, 64, 1, 6);
    array.guest_address = 0x400000;
    ASSERT_TRUE(array.UpdateSize());
    ImageInfo slice = Surface(13, 32, 64, 64, 1);
    ASSERT_TRUE(slice.UpdateSize());
    // The address depends on guest_size, so it can be set only after UpdateSize. Three slice sizes
    // past the array's start is layer 3.
    slice.guest_address = array.guest_address + 3 * slice.guest_size;
    EXPECT_EQ(slice.IsSliceOf(array, 0), 3);
    // The second argument is the mip level of the array to look in; the slice lies in level 0, not
    // level 1.
    EXPECT_EQ(slice.IsSliceOf(array, 1), -1);
    // 64 bytes further on, the address is no longer a whole number of slices from the array's
    // start.
    slice.guest_address += 64;
    EXPECT_EQ(slice.IsSliceOf(array, 0), -1);

    // Levels never laid out (size 0) and empty slices answer -1 instead of dividing by zero.
    ImageInfo unsized = Surface(13, 32, 256, 256, 9);
    // Shares the chain's address but never runs UpdateSize, so its levels have no size to divide
    // by.
    unsized.guest_address = chain.guest_address;
    EXPECT_EQ(level2.IsMipOf(unsized), -1);
    EXPECT_EQ(slice.IsSliceOf(unsized, 0), -1);
    ImageInfo empty = slice;
    empty.guest_size = 0;
    EXPECT_EQ(empty.IsSliceOf(array, 0), -1);
    ImageInfo no_layers = array;
    no_layers.array_layers = 0;
    EXPECT_EQ(slice.IsSliceOf(no_layers, 0), -1);
    EXPECT_EQ(level2.IsMipOf(no_layers), -1);
}

// Builds an image descriptor from plain values. The defaults give a valid 64 x 64 8_8_8_8 unorm 2D
// texture of one level, so a test sets only what it is about. The types used below are 9 for 2D,
// 10 for 3D, 11 for cube, 13 for a 2D array and 14 for multisampled 2D.
struct Sharp {
    u64 address = 0x10000000;
    u32 data_format = 10, number_format = 0, width = 64, height = 64, depth = 1, pitch = 64;
    u32 last_level = 0, tile_mode = 13, type = 9;
    bool pow2 = false, alt = false;

    // The address is stored in 256-byte units, so its low 8 bits are lost. Width, height, depth
    // and pitch are stored less one and must be at least 1: a 0 would wrap and spill over the
    // neighbouring fields. Other fields are not masked. The selects, base level and array range
    // stay zero, which lets tests add them with a bitwise or.
    std::array<u32, 8> Words() const {
        const u64 base = address >> 8;
        return {static_cast<u32>(base),
                static_cast<u32>((base >> 32) & 0x3f) | (data_format << 20) | (number_format << 26),
                (width - 1) | ((height - 1) << 14),
                (last_level << 16) | (tile_mode << 20) | (u32{pow2} << 25) | (type << 28),
                (depth - 1) | ((pitch - 1) << 13),
                0,
                u32{alt} << 24,
                0};
    }
    std::optional<ImageInfo> Info(TextureUse use = {}) const {
        const auto words = Words();
        return ImageInfo::FromTexture(words, use, false);
    }
};

// Resetting on both sides keeps these tests independent of their order and leaves nothing behind
// for other suites in the same process.
class TextureInfoTest : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        ResetTextureQualityForTest();
        // A value of -1 means that no quality change is requested.
        GetPresenterRequests().texture_quality = -1;
        g_sun_shadow_scale = 0.0f;
        g_spot_shadow_scale = 0.0f;
        // A claimed shadow map address outlives the lookup that set it, so without this a later
        // texture at the same address could come out scaled.
        g_sun_shadow_address = 0;
        g_spot_shadow_address = 0;
        // Switch values are cached after they are read; without clearing, a test would see the
        // environment of an earlier one.
        Common::ClearEnvSwitchCache();
    }
};

TEST_F(TextureInfoTest, DescriptorFields) {
    Sharp cube;
    cube.type = 11;
    auto info = cube.Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, ImageType::Color2D);
    // A cube has six faces per unit of depth, and depth is 1 here.
    EXPECT_EQ(info->array_layers, 6u);
    cube.pow2 = true;
    cube.depth = 3;
    // Three cubes are 18 faces, which the power-of-two flag rounds up to 32.
    EXPECT_EQ(cube.Info()->array_layers, 32u);

    Sharp msaa;
    msaa.type = 14;
    // For a multisampled type this field holds the sample count as a power of two, not a level: 2
    // means 4 samples, and the image has a single level.
    msaa.last_level = 2;
    info = msaa.Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mip_levels, 1u);
    EXPECT_EQ(info->num_samples, 4u);

    Sharp volume;
    volume.type = 10;
    volume.depth = 8;
    info = volume.Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, ImageType::Color3D);
    EXPECT_EQ(info->depth, 8u);
    // For a 3D image the depth field is a real depth and does not turn into layers.
    EXPECT_EQ(info->array_layers, 1u);

    // Levels past the 1x1 one: the full chain of the largest side (64: 7 levels) at most.
    for (const auto& [w, h, last, levels] : {std::array<u32, 4>{64, 64, 8, 7},
                                             std::array<u32, 4>{64, 64, 6, 7},
                                             std::array<u32, 4>{64, 64, 3, 4},
                                             std::array<u32, 4>{1, 200, 15, 8}}) {
        Sharp mips;
        mips.width = w;
        mips.height = h;
        // Keeps the pitch at 64 for the texture that is 1 wide.
        mips.pitch = std::max(w, 64u);
        mips.last_level = last;
        info = mips.Info();
        ASSERT_TRUE(info) << w << "x" << h;
        // The descriptor asks for last level + 1 levels, so 3 gives 4. For 1 x 200, 15 asks for
        // 16, but 200 halves down to 1 in seven steps and the count is cut to 8.
        EXPECT_EQ(info->mip_levels, levels) << w << "x" << h << ", last level " << last;
    }

    // Remapped formats: 32-bit unorm reads as uint, 11_11_10 as 10_11_11, srgb BC4 as unorm.
    Sharp r32;
    r32.data_format = 4;
    EXPECT_EQ(r32.Info()->format, VK_FORMAT_R32_UINT);
    Sharp packed;
    packed.data_format = 7;
    packed.number_format = 7;
    EXPECT_EQ(packed.Info()->format, VK_FORMAT_B10G11R11_UFLOAT_PACK32);
    Sharp bc4;
    bc4.data_format = 38;
    bc4.number_format = 9;
    info = bc4.Info();
    EXPECT_EQ(info->format, VK_FORMAT_BC4_UNORM_BLOCK);
    EXPECT_TRUE(info->is_block);
    // For block-compressed formats this counts the bits of a 4 x 4 block, not of a texel.
    EXPECT_EQ(info->num_bits, 64u);
    // Sampled as depth: the colour format of the same width becomes the depth format.
    Sharp depth;
    depth.data_format = 4;
    depth.number_format = 7;
    EXPECT_EQ(depth.Info({.is_depth = true})->format, VK_FORMAT_D32_SFLOAT);

    // The common BC1 chain through the descriptor: 701,440 bytes.
    Sharp bc1;
    bc1.data_format = 35;
    bc1.width = bc1.height = bc1.pitch = 1024;
    // Levels 0 to 10 are the full chain of 1024. Together with the square sides and the
    // power-of-two flag this gives the same input as the 64-bit, side 1024 case of the layout
    // test.
    bc1.last_level = 10;
    bc1.pow2 = true;
    info = bc1.Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->guest_size, 701'440u);
}

TEST_F(TextureInfoTest, BadDescriptorsGiveNoImage) {
    ::Test::LogCapture log;
    struct Case {
        const char* what;
        // Each descriptor starts from valid defaults and gets one fault, so a refusal can be
        // traced to it.
        Sharp sharp;
        TextureUse use;
    };
    Sharp buffer_type;
    buffer_type.type = 2; // below the image types
    Sharp tile;
    tile.tile_mode = 28;
    Sharp pair;
    pair.data_format = 4;
    pair.number_format = 1; // 32-bit snorm has no format
    Sharp samples;
    samples.type = 14;
    samples.last_level = 15; // 32,768 samples
    Sharp null;
    null.address = 0;
    Sharp colour_depth;
    // Restates the default: the descriptor is valid as a colour texture, and only the depth use
    // makes it fail.
    colour_depth.data_format = 10;
    const Case cases[] = {
        {"type below 8", buffer_type, {}},  {"tile mode 28", tile, {}},
        {"format pair", pair, {}},          {"more than 8 samples", samples, {}},
        {"address 0", null, {}},            {"8888 sampled as depth", colour_depth, {.is_depth = true}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.sharp.Info(c.use).has_value()) << c.what;
    }
    // Each refusal must be logged at least once, so that a missing texture can be traced in the
    // log.
    EXPECT_GE(log.Count("has no image"), std::size(cases));
}

// Despite the name, the format need not be block-compressed: one quality case passes format 10 to
// show that it is left alone. Pitch equals width and the tile mode is 14, not the default 13.
Sharp Block(u32 data_format, u32 width, u32 height, u32 last_level) {
    Sharp s;
    s.data_format = data_format;
    s.width = s.pitch = width;
    s.height = height;
    s.last_level = last_level;
    s.tile_mode = 14;
    return s;
}

TEST_F(TextureInfoTest, QualityDropsTopLevels) {
    struct Case {
        const char* quality;
        Sharp sharp;
        TextureUse use;
        // How many of the largest levels are left out. At low quality 4096 loses 3 and starts at
        // 512, while 1024 loses 1 and also starts at 512. A texture with a single level loses
        // none.
        u32 dropped;
    };
    const Case cases[] = {
        {"low", Block(41, 4096, 4096, 12), {}, 3},
        {"medium", Block(41, 4096, 4096, 12), {}, 1},
        {"high", Block(41, 4096, 4096, 12), {}, 0},
        {"medium", Block(35, 600, 300, 4), {}, 0},
        {"low", Block(35, 600, 300, 4), {}, 0},
        {"low", Block(39, 600, 300, 4), {}, 1},
        {"low", Block(39, 600, 300, 0), {}, 0},
        {"low", Block(41, 1024, 1024, 10), {}, 1},
        {"low", Block(41, 4096, 4096, 12), {.is_written = true}, 0},
        {"low", Block(10, 4096, 4096, 12), {}, 0}, // not block-compressed
    };
    for (const auto& c : cases) {
        ::Test::ScopedEnv quality("VANTOR_TEXTURE_QUALITY", c.quality);
        // The order matters: the variable is set first, then the switch cache is cleared, then the
        // quality reset. Otherwise the lookup could still use the previous row's setting.
        Common::ClearEnvSwitchCache();
        ResetTextureQualityForTest();
        const auto full = Block(c.sharp.data_format, c.sharp.width, c.sharp.height,
                                c.sharp.last_level);
        SCOPED_TRACE(testing::Message() << c.quality << " " << c.sharp.data_format << " "
                                        << c.sharp.width << "x" << c.sharp.height);
        const auto info = c.sharp.Info(c.use);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->skipped_mips, c.dropped);
        // With last level 12 there are 13 levels; dropping 3 leaves 10, and the width becomes 4096
        // >> 3 = 512.
        EXPECT_EQ(info->mip_levels, c.sharp.last_level + 1 - c.dropped);
        EXPECT_EQ(info->width, std::max(c.sharp.width >> c.dropped, 1u));
        if (c.dropped != 0) {
            // The image still covers the whole guest surface; its first level is the old k-th.
            ::Test::ScopedEnv high("VANTOR_TEXTURE_QUALITY", "high");
            // Repeats the reset under the inner variable, so that the same descriptor is now read
            // at full quality and can serve as the reference.
            Common::ClearEnvSwitchCache();
            ResetTextureQualityForTest();
            const auto whole = full.Info(c.use);
            EXPECT_EQ(info->guest_size, whole->guest_size);
            EXPECT_EQ(info->mips_layout[0].offset, whole->mips_layout[c.dropped].offset);
            EXPECT_EQ(info->pitch, whole->mips_layout[c.dropped].pitch);
        }
    }
}

TEST_F(TextureInfoTest, QualityRequestAppliesAfterStanding600ms) {
    ::Test::ScopedEnv quality("VANTOR_TEXTURE_QUALITY", std::nullopt);
    ::Test::ScopedEnv low("VANTOR_LOW_TEXTURES", "1");
    Common::ClearEnvSwitchCache();
    // With the quality variable unset, the low textures switch alone selects quality 1.
    EXPECT_EQ(TextureQualitySetting(), 1u);
    // A reference into the shared requests, so assigning to it is the same as the presenter asking
    // for a quality.
    auto& request = GetPresenterRequests().texture_quality;
    // No request, or one equal to the quality in force: nothing to apply.
    EXPECT_FALSE(ApplyRequestedTextureQuality(0));
    request = 1;
    EXPECT_FALSE(ApplyRequestedTextureQuality(1'000'000'000));
    // A request that changes every 0.5 s never stands long enough.
    u64 now = 2'000'000'000;
    // Times are in nanoseconds. Each pass changes the request and looks again 400 ms later; the
    // next change comes at 500 ms and starts the wait anew, so six passes over 3 s apply nothing.
    for (int i = 0; i < 6; ++i, now += 500'000'000) {
        request = i % 2 == 0 ? 3 : 0;
        EXPECT_FALSE(ApplyRequestedTextureQuality(now));
        EXPECT_FALSE(ApplyRequestedTextureQuality(now + 400'000'000));
    }
    request = 3;
    EXPECT_FALSE(ApplyRequestedTextureQuality(now));
    // One nanosecond short of 600 ms must still be refused, and exactly 600 ms accepted.
    EXPECT_FALSE(ApplyRequestedTextureQuality(now + 599'999'999));
    EXPECT_TRUE(ApplyRequestedTextureQuality(now + 600'000'000));
    EXPECT_EQ(CurrentTextureQuality(), 3u);
    // The request still holds 3, but that is now the quality in force, so it is not applied a
    // second time.
    EXPECT_FALSE(ApplyRequestedTextureQuality(now + 700'000'000));
}

TEST_F(TextureInfoTest, ShadowMapTexturesAreScaled) {
    g_sun_shadow_scale = 2.0f;
    g_spot_shadow_scale = 0.5f;
    g_sun_shadow_address = 0x20000000; // no executable loaded: the remembered address
    Sharp sun;
    sun.address = 0x20000000;
    sun.data_format = 4;
    sun.number_format = 7;
    sun.width = sun.height = sun.pitch = 2048;
    sun.tile_mode = 14;
    auto info = sun.Info({.is_depth = true});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->resolution_scale, 2.0f);
    // The host image is 2048 * 2.0 = 4096 wide.
    EXPECT_EQ(info->width, 4096u);
    EXPECT_EQ(info->guest_size, 2048u * 2048 * 4); // the guest layout stays 2048^2

    // The spot map: a 4-layer depth texture claims the role; 1-3 layers only follow it.
    Sharp three = sun;
    three.address = 0x30000000;
    three.type = 13;
    three.depth = 3;
    // Has to run before the four-layer lookup: no texture has claimed the spot role yet, so three
    // layers stay unscaled.
    EXPECT_EQ(three.Info({.is_depth = true})->resolution_scale, 1.0f);
    Sharp four = three;
    four.depth = 4;
    // This lookup has a side effect: it stores the texture's address as the spot map, which the
    // next two checks rely on. The width is 2048 * 0.5 = 1024.
    EXPECT_EQ(four.Info({.is_depth = true})->width, 1024u);
    EXPECT_EQ(g_spot_shadow_address.load(), 0x30000000u);
    // The same descriptor that gave 1.0 above is now scaled, because its address matches the
    // remembered one.
    EXPECT_EQ(three.Info({.is_depth = true})->resolution_scale, 0.5f);
    // Not sampled as depth, or a second level: not a shadow map.
    EXPECT_EQ(four.Info()->resolution_scale, 1.0f);
}

TEST(ImageViewInfo, FromTextureDescriptors) {
    // A 2D array of 6 layers read without an array declaration: one 2D layer at base array.
    Sharp array;
    array.type = 13;
    array.depth = 6;
    array.last_level = 4;
    auto words = array.Words();
    words[5] = 2 | (5u << 13); // base array 2, last array 5
    // Selects take 3 bits each and 4 to 7 mean X to W: 4 | 5 << 3 | 6 << 6 | 7 << 9 = 0x0FAC.
    words[3] |= 0x0FAC;        // selects X, Y, Z, W
    auto view = ImageViewInfo::FromTexture(words, {});
    ASSERT_TRUE(view);
    EXPECT_EQ(view->type, VK_IMAGE_VIEW_TYPE_2D);
    EXPECT_EQ(view->base_layer, 2u);
    EXPECT_EQ(view->layer_count, 1u);
    // Base level 0 to last level 4 makes five.
    EXPECT_EQ(view->level_count, 5u);
    EXPECT_EQ(view->mapping.r, VK_COMPONENT_SWIZZLE_R);
    EXPECT_EQ(view->mapping.a, VK_COMPONENT_SWIZZLE_A);
    // Declared as an array: layers 2 to 5.
    view = ImageViewInfo::FromTexture(words, {.is_array = true});
    EXPECT_EQ(view->type, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    EXPECT_EQ(view->layer_count, 4u);
    // A last array below the base array: one layer, not a wrapped count.
    words[5] = 4 | (1u << 13);
    view = ImageViewInfo::FromTexture(words, {.is_array = true});
    // 1 - 4 + 1 would be -2, a huge number when unsigned, so the count is held at one.
    EXPECT_EQ(view->base_layer, 4u);
    EXPECT_EQ(view->layer_count, 1u);

    // Base level above the last: one level.
    Sharp levels;
    levels.last_level = 1;
    words = levels.Words();
    // Sets base level 3 over last level 1.
    words[3] |= 3u << 12;
    EXPECT_EQ(ImageViewInfo::FromTexture(words, {})->level_count, 1u);

    // A storage view of an sRGB texture: unsigned-normalised, identity mapping.
    Sharp srgb;
    srgb.number_format = 9;
    words = srgb.Words();
    words[3] |= 0x0E2C; // selects X, Y, zero, W: not the identity
    view = ImageViewInfo::FromTexture(words, {.is_written = true});
    EXPECT_EQ(view->format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_TRUE(view->is_storage);
    // The descriptor asks for zero in blue, but Vulkan requires the identity mapping for storage
    // images, so blue stays blue.
    EXPECT_EQ(view->mapping.b, VK_COMPONENT_SWIZZLE_B);
    // The same words without the write use keep their sRGB format.
    EXPECT_EQ(ImageViewInfo::FromTexture(words, {})->format, VK_FORMAT_R8G8B8A8_SRGB);

    // 5_6_5 swaps the first and third selects; single-channel formats read W as X.
    Sharp rgb565;
    rgb565.data_format = 16;
    words = rgb565.Words();
    // Selects X, Y, Z and, with code 1, the constant one. The swap exchanges red and blue and
    // leaves the constant in alpha.
    words[3] |= 4 | (5u << 3) | (6u << 6) | (1u << 9);
    view = ImageViewInfo::FromTexture(words, {});
    EXPECT_EQ(view->mapping.r, VK_COMPONENT_SWIZZLE_B);
    EXPECT_EQ(view->mapping.b, VK_COMPONENT_SWIZZLE_R);
    EXPECT_EQ(view->mapping.a, VK_COMPONENT_SWIZZLE_ONE);
    Sharp r8;
    r8.data_format = 1;
    words = r8.Words();
    // Red and alpha both select W (7), which an 8-bit single-channel texture lacks, so both must
    // come out as red.
    words[3] |= 7 | (0u << 3) | (0u << 6) | (7u << 9);
    view = ImageViewInfo::FromTexture(words, {});
    EXPECT_EQ(view->mapping.r, VK_COMPONENT_SWIZZLE_R);
    EXPECT_EQ(view->mapping.a, VK_COMPONENT_SWIZZLE_R);

    // A cube: six layers, cube view.
    Sharp cube;
    cube.type = 11;
    words = cube.Words();
    // Last array 5 over base 0. Unlike the 2D array above, the cube gets all six layers without
    // being declared an array.
    words[5] = 5u << 13;
    view = ImageViewInfo::FromTexture(words, {});
    EXPECT_EQ(view->type, VK_IMAGE_VIEW_TYPE_CUBE);
    EXPECT_EQ(view->layer_count, 6u);

    ::Test::LogCapture log;
    Sharp bad;
    bad.type = 3;
    words = bad.Words();
    EXPECT_FALSE(ImageViewInfo::FromTexture(words, {}));
    EXPECT_TRUE(log.Contains("has no view"));
}

// The minimum level of detail chained to a view keeps the descriptor's fraction and never
// names a level past the ones the view is made with.
TEST(ImageViewInfo, TheMinimumLodStaysWithinTheViewsLevels) {
    // min_lod has 8 fractional bits, so 384 is 1.5. The result is capped at the view's last level,
    // base + count - 1: 2560 is 10.0 but gives 4.0 for base 2 and 3 levels. It is not raised to
    // the base level, as 512 with base 3 stays 2.0, and a count of 0 gives 0.
    struct Case {
        u32 min_lod, base_level, level_count;
        float expected;
    };
    const Case cases[] = {
        {256, 0, 4, 1.0f},  {384, 0, 4, 1.5f}, {2560, 0, 4, 3.0f},
        {2560, 2, 3, 4.0f}, {100, 0, 0, 0.0f}, {512, 3, 1, 2.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ViewMinLod(c.min_lod, c.base_level, c.level_count), c.expected)
            << c.min_lod << " " << c.base_level << " " << c.level_count;
    }
}

TEST(ImageViewInfo, FromTargets) {
    const u32 rgba8 = (10u << 2);
    // Slice start 2, last slice 5: a 2D-array view of 4 layers from layer 2.
    auto view = ImageViewInfo::FromColorBuffer(rgba8, 2 | (5u << 13));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->type, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    EXPECT_EQ(view->base_layer, 2u);
    EXPECT_EQ(view->layer_count, 4u);
    EXPECT_EQ(view->format, VK_FORMAT_R8G8B8A8_UNORM);
    // Linear general: from layer 0.
    view = ImageViewInfo::FromColorBuffer(rgba8 | (1u << 7), 2 | (5u << 13));
    EXPECT_EQ(view->base_layer, 0u);
    // The start of 2 is ignored but the last slice of 5 still counts, so layers 0 to 5 are
    // covered.
    EXPECT_EQ(view->layer_count, 6u);
    // The sRGB number type, and a last slice below the start (one layer, never 65,533).
    view = ImageViewInfo::FromColorBuffer(rgba8 | (6u << 8), 5 | (2u << 13));
    EXPECT_EQ(view->format, VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(view->layer_count, 1u);
    // A single layer gives a plain 2D view, not an array of one.
    EXPECT_EQ(view->type, VK_IMAGE_VIEW_TYPE_2D);

    view = ImageViewInfo::FromDepthBuffer(3, 1, 0, 1u << 2);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->format, VK_FORMAT_D32_SFLOAT_S8_UINT);
    // Bit 2 of the last argument is what makes this a storage view.
    EXPECT_TRUE(view->is_storage);
    // Slices 1 to 3 are three layers.
    EXPECT_EQ(ImageViewInfo::FromDepthBuffer(1, 0, 1 | (3u << 13), 0)->layer_count, 3u);
    ::Test::LogCapture log;
    // Z format 2 has no depth format, so no view is made.
    EXPECT_FALSE(ImageViewInfo::FromDepthBuffer(2, 0, 0, 0));
}

} // namespace
} // namespace Render
