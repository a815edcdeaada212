#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/tiling.h"
#include "render/texture_cache/image.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace Render {
namespace {

// The surface and level records of a tiling known-answer file (little-endian, a 96-byte
// header then 72-byte level records).
struct KnownSurface {
    std::string name;
    u32 tile_mode, array_mode, bits, samples, width, height, depth, pitch, layers, levels, flags;
    u64 guest_size;
    u32 micro_tiled_mips;
    struct Level {
        u32 pitch, height, slices, flags;
        u64 size, offset;
    };
    std::vector<Level> level;
};

template <typename T>
T At(const std::vector<char>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

std::vector<KnownSurface> LoadKnownSurfaces() {
    std::vector<KnownSurface> out;
    const auto dir = Test::FixturesDir() / "tiling" / "tka";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> bytes(96);
        if (!file.read(bytes.data(), 96) || std::memcmp(bytes.data(), "TKA1", 4) != 0) {
            ADD_FAILURE() << "bad header " << path;
            continue;
        }
        KnownSurface s;
        s.name = path.filename().string();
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
        std::vector<char> level(72);
        for (u32 i = 0; i < s.levels && file.read(level.data(), 72); ++i) {
            s.level.push_back({At<u32>(level, 0), At<u32>(level, 4), At<u32>(level, 8),
                               At<u32>(level, 12), At<u64>(level, 16), At<u64>(level, 24)});
        }
        out.push_back(std::move(s));
    }
    return out;
}

ImageInfo InfoOf(const KnownSurface& s) {
    ImageInfo info;
    info.tile_mode = s.tile_mode;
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
    info.is_tiled = s.tile_mode != 8 && s.tile_mode != 31;
    return info;
}

// Every surface of the independent address library's answers: level pitches, heights, sizes,
// offsets, the micro-tiled levels and the whole size.
TEST(ImageInfoLayout, MatchesKnownAnswers) {
    const auto surfaces = LoadKnownSurfaces();
    ASSERT_EQ(surfaces.size(), 775u);
    for (const auto& s : surfaces) {
        SCOPED_TRACE(s.name);
        ImageInfo info = InfoOf(s);
        ASSERT_EQ(info.array_mode, s.array_mode);
        ASSERT_TRUE(info.UpdateSize());
        EXPECT_EQ(info.guest_size, s.guest_size);
        EXPECT_EQ(info.micro_tiled_mips, s.micro_tiled_mips);
        for (u32 i = 0; i < s.levels && i < s.level.size(); ++i) {
            const auto& want = s.level[i];
            const auto& got = info.mips_layout[i];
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
    EXPECT_EQ(huge.guest_size, u64{1} << 32);
    // A deep array past 4 GiB, likewise.
    ImageInfo deep = Surface(14, 32, 4096, 4096, 1, 128);
    ASSERT_TRUE(deep.UpdateSize());
    EXPECT_EQ(deep.guest_size, u64{128} * 4096 * 4096 * 4);

    // Levels below one macro tile are micro-tiled; level 0 never is.
    ImageInfo chain = Surface(14, 32, 64, 64, 3);
    ASSERT_TRUE(chain.UpdateSize());
    EXPECT_EQ(chain.micro_tiled_mips, 0b110u);
    EXPECT_EQ(chain.mips_layout[0].pitch, 128u); // padded to the 128 x 64 macro tile

    // The alternative (Neo) tiling's macro tile for 128-bit elements is 128 x 64, not 64 x 64.
    ImageInfo alt = Surface(14, 128, 64, 32, 1);
    ImageInfo standard = alt;
    alt.alt_tile = true;
    ASSERT_TRUE(alt.UpdateSize());
    ASSERT_TRUE(standard.UpdateSize());
    EXPECT_EQ(standard.mips_layout[0].pitch, 64u);
    EXPECT_EQ(alt.mips_layout[0].pitch, 128u);
    EXPECT_EQ(alt.mips_layout[0].height, 64u);

    ::Test::LogCapture log;
    ImageInfo bad_array = Surface(14, 32, 64, 64, 1);
    bad_array.array_mode = 16;
    EXPECT_FALSE(bad_array.UpdateSize());
    ImageInfo msaa16 = Surface(14, 32, 64, 64, 1);
    msaa16.num_samples = 16;
    EXPECT_FALSE(msaa16.UpdateSize());
    ImageInfo linear_chain = Surface(31, 32, 64, 64, 2);
    EXPECT_FALSE(linear_chain.UpdateSize());
    ImageInfo too_many = Surface(13, 32, 64, 64, 17);
    EXPECT_FALSE(too_many.UpdateSize());
    EXPECT_TRUE(log.Contains("Unknown array mode = 16"));
    EXPECT_TRUE(log.Contains("Macro-tiled surface with 16 samples"));
}

TEST(ImageInfoRelations, MipAndSliceOfAnother) {
    ImageInfo chain = Surface(13, 32, 256, 256, 9);
    chain.guest_address = 0x100000;
    ASSERT_TRUE(chain.UpdateSize());

    ImageInfo level2 = Surface(13, 32, 64, 64, 1);
    level2.guest_address = chain.guest_address + chain.mips_layout[2].offset;
    level2.pitch = chain.mips_layout[2].pitch;
    ASSERT_TRUE(level2.UpdateSize());
    EXPECT_EQ(level2.IsMipOf(chain), 2);
    // A format of another texel size, or an address inside the level, is not it.
    ImageInfo other_format = level2;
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
    slice.guest_address = array.guest_address + 3 * slice.guest_size;
    EXPECT_EQ(slice.IsSliceOf(array, 0), 3);
    EXPECT_EQ(slice.IsSliceOf(array, 1), -1);
    slice.guest_address += 64;
    EXPECT_EQ(slice.IsSliceOf(array, 0), -1);

    // Levels never laid out (size 0) and empty slices answer -1 instead of dividing by zero.
    ImageInfo unsized = Surface(13, 32, 256, 256, 9);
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

} // namespace
} // namespace Render
