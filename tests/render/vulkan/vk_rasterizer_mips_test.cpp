// Textures and storage images bound by their mip levels: a read at a level is of the
// descriptor's own range of levels, a write at a level the shader computes binds one
// descriptor per level of that range, and a write at a constant level binds that one level.
// A storage image read at a level (this device has no load or store at a level) goes through
// the same per-level descriptors, with its writes and atomics.
// Every level of the texture holds a colour of its own, so the picture (or the texels written
// back into guest memory) says which level a descriptor reached.

#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include <gtest/gtest.h>
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"
#include "support/spirv_check.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

/// The colour every texel of level `level` starts with.
constexpr u32 LevelColour(u32 level) {
    return 0xFF000000u | (level + 1) * 0x00202020u;
}

/// A linear 64 x 64 RGBA8 texture at `address` whose descriptor gives the levels [base, last].
std::array<u32, 8> LevelsTexture(VAddr address, u32 base, u32 last) {
    std::array<u32, 8> words = LinearTexture(address);
    words[3] = (words[3] & ~0xFF000u) | base << 12 | last << 16;
    return words;
}

/// The texture with 32-bit unsigned texels in place of RGBA8 ones (the same layout).
std::array<u32, 8> WordTexture(std::array<u32, 8> words) {
    words[1] = (words[1] & ~(0x3Fu << 20 | 0xFu << 26)) | 4u << 20 | 4u << 26;
    return words;
}

class RasterizerMipTest : public RasterizerDrawTest {
public:
    void SetUp() override {
        RasterizerDrawTest::SetUp();
        module_observer = [this](std::span<const u32> words) {
            std::scoped_lock lock{modules_mutex};
            modules.emplace_back(words.begin(), words.end());
        };
    }
    void TearDown() override {
        // Every module the shaders were built into passes the validator.
        std::scoped_lock lock{modules_mutex};
        for (const std::vector<u32>& words : modules) {
            EXPECT_EQ(::Test::ValidateSpirv(words), "");
        }
        RasterizerDrawTest::TearDown();
    }

    /// The layout in guest memory of the texture's seven levels (its whole chain).
    static ImageInfo Chain(VAddr address) {
        const std::optional<ImageInfo> info =
            ImageInfo::FromTexture(LevelsTexture(address, 0, 6), TextureUse{}, false);
        EXPECT_TRUE(info.has_value());
        EXPECT_EQ(info ? info->mip_levels : 0, 7u);
        return info.value_or(ImageInfo{});
    }
    /// Every texel of every level of the texture at `address` to its level's colour.
    void FillLevels(VAddr address) {
        const ImageInfo info = Chain(address);
        for (u32 level = 0; level < info.mip_levels; ++level) {
            const MipInfo& mip = info.mips_layout[level];
            std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (address - Base) + mip.offset),
                        mip.size / 4, LevelColour(level));
        }
    }
    /// The texels of the texture at `address`, as written back into guest memory, that are not
    /// their level's colour, or `written` in texels (0, 0) to (7, 7) of the levels whose bits
    /// are set in `written_levels`.
    u32 CountWrongTexels(VAddr address, u32 written_levels, u32 written) {
        Finish();
        rasterizer->Textures().ProcessDownloads();
        const ImageInfo info = Chain(address);
        u32 wrong = 0;
        for (u32 level = 0; level < info.mip_levels; ++level) {
            const MipInfo& mip = info.mips_layout[level];
            for (u32 y = 0; y < LevelExtent(Size, level); ++y) {
                for (u32 x = 0; x < LevelExtent(Size, level); ++x) {
                    u32 texel;
                    std::memcpy(&texel,
                                guest.bytes.data() + (address - Base) + mip.offset +
                                    4 * (u64{y} * mip.pitch + x),
                                4);
                    const bool in_store = ((written_levels >> level) & 1) != 0 && x < 8 && y < 8;
                    const u32 want = in_store ? written : LevelColour(level);
                    if (texel != want && wrong++ < 4) {
                        ADD_FAILURE() << "level " << level << " texel (" << x << ", " << y
                                      << ") is " << std::hex << texel << ", not " << want;
                    }
                }
            }
        }
        return wrong;
    }
    /// One 8 x 8 group of `program` with the image in user data 0 to 7, the level in user
    /// data 8, a second level in user data 9 and the colour (magenta) in user data 12 to 15.
    void DispatchStore(VAddr program, const std::array<u32, 8>& image, u32 level,
                       u32 second_level = 0) {
        ::Test::Pm4Builder dcb;
        const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
            dcb.SetShReg(reg - Regs::ShBase, values);
        };
        const u32 one = std::bit_cast<u32>(1.0f);
        sh(Regs::COMPUTE_PGM_LO, {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
        sh(Regs::COMPUTE_PGM_RSRC1, {1, 16u << 1 | 1u << 11});
        sh(Regs::COMPUTE_NUM_THREAD_X, {8, 8, 1});
        sh(Regs::COMPUTE_USER_DATA_0, {image[0], image[1], image[2], image[3], image[4], image[5],
                                       image[6], image[7], level, second_level, 0, 0, one, 0, one, one});
        dcb.DispatchDirect(1, 1, 1);
        Submit(dcb);
        Sync();
    }

    std::mutex modules_mutex;
    std::vector<std::vector<u32>> modules;
};

// A texture read at a level reads that level of the descriptor's own range: level 0 is its
// base level. A descriptor whose last level lies below its base, or whose base lies past the
// levels the image has, is bound as the image's last level, never as a range the image lacks.
TEST_F(RasterizerMipTest, AReadAtALevelReadsThatLevelOfTheDescriptorsRange) {
    struct Case {
        const char* name;
        u32 base;
        u32 last;
        u32 level; ///< the level the shader reads
        u32 want;  ///< the level of the image it reads
    };
    constexpr Case cases[] = {
        {"level 0 of the whole chain", 0, 6, 0, 0},
        {"level 2 of the whole chain", 0, 6, 2, 2},
        {"level 0 from base 1", 1, 2, 0, 1},
        {"level 1 from base 1", 1, 2, 1, 2},
        {"a last level below the base", 2, 1, 0, 1},
        {"a base past the chain", 9, 9, 0, 6},
    };
    const std::array<Vertex, 3> triangle{
        {{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    const std::vector<bool> covered = ReferenceCoverage(triangle);
    const VAddr vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40401);
    const VAddr ps = PlaceProgram(memory, "ps_load_level", 0xD2A40402);
    Start(16);
    PlaceVertices(triangle);
    u32 draws = 0;
    for (u32 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each texture in a 256 KiB page of its own.
        const VAddr address = Base + 0x300000 + VAddr{i} * 0x40000;
        FillLevels(address);
        DrawTextured(vs, ps, LevelsTexture(address, c.base, c.last), {c.level});
        EXPECT_EQ(rasterizer->DrawsRecorded(), ++draws) << rasterizer->LastSkipReason();
        EXPECT_EQ(CountWrongPixels(ReadTarget(), CoveredPicture(covered, LevelColour(c.want))),
                  0u);
    }
}

// A write at a level the shader computes binds a descriptor for each level of the
// descriptor's range, and the level picks one of them; a write at a constant level binds that
// level of the range alone. Only the level written changes, and only where the group wrote.
// A computed level on a range that wraps has no descriptor to pick: the dispatch is skipped.
TEST_F(RasterizerMipTest, AWriteAtALevelWritesThatLevelOfTheDescriptorsRangeAlone) {
    struct Case {
        const char* name;
        const char* program;
        u32 base;
        u32 last;
        u32 level;                ///< the level the shader computes (the constant: 1)
        std::optional<u32> want;  ///< the level of the image written
        const char* skipped = nullptr; ///< the reason the dispatch is skipped for
    };
    const Case cases[] = {
        {"computed: level 1 of three", "cs_store_level", 0, 2, 1, 1},
        {"computed: level 0 of three", "cs_store_level", 0, 2, 0, 0},
        {"computed: level 1 from base 1", "cs_store_level", 1, 3, 1, 2},
        {"computed: the last of four", "cs_store_level", 2, 5, 3, 5},
        {"computed: a last level below the base", "cs_store_level", 2, 1, 0, std::nullopt,
         "a mip range whose last level is below its base"},
        {"computed: past the range", "cs_store_level", 0, 2, 3, std::nullopt},
        {"computed: far past the range", "cs_store_level", 0, 2, 1000, std::nullopt},
        {"constant: level 1 past the range", "cs_store_level_one", 1, 1, 1, std::nullopt},
        {"no level: the base of three", "cs_store_colour", 1, 3, 0, 1},
        {"constant: level 1 of three", "cs_store_level_one", 0, 2, 1, 1},
        {"constant: level 1 from base 2", "cs_store_level_one", 2, 4, 1, 3},
    };
    Start(16);
    u32 dispatches = 0;
    for (u32 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const VAddr program = PlaceProgram(memory, c.program, 0xD2A40410 + i);
        const VAddr address = Base + 0x300000 + VAddr{i} * 0x40000;
        FillLevels(address);
        DispatchStore(program, LevelsTexture(address, c.base, c.last), c.level);
        dispatches += c.skipped ? 0 : 1;
        EXPECT_EQ(rasterizer->DispatchesRecorded(), dispatches) << rasterizer->LastSkipReason();
        if (c.skipped) {
            EXPECT_EQ(rasterizer->LastSkipReason(), c.skipped);
        }
        EXPECT_EQ(CountWrongTexels(address, c.want ? 1u << *c.want : 0u, Magenta), 0u);
    }
}

// Each level's descriptor is remembered apart in the binding memo: a second write through the
// same descriptor, at another level, finds each level where the first binding left it.
TEST_F(RasterizerMipTest, WritesAtTwoLevelsThroughOneDescriptorWriteBoth) {
    constexpr VAddr Address = Base + 0x300000;
    const VAddr program = PlaceProgram(memory, "cs_store_level", 0xD2A40430);
    Start(16);
    FillLevels(Address);
    const std::array<u32, 8> texture = LevelsTexture(Address, 0, 2);
    DispatchStore(program, texture, 2);
    DispatchStore(program, texture, 0);
    EXPECT_EQ(rasterizer->DispatchesRecorded(), 2u) << rasterizer->LastSkipReason();
    EXPECT_EQ(CountWrongTexels(Address, 1u << 0 | 1u << 2, Magenta), 0u);
}

// A storage image read at a level reads that level of the descriptor's range, whether the
// level is computed or constant and whether the write beside it is at a level or has none (the
// base level). A level past the range reads zeros.
TEST_F(RasterizerMipTest, AReadAtALevelOfAWrittenImageReadsThatLevelOfTheDescriptorsRange) {
    struct Case {
        const char* name;
        const char* program;
        u32 base;
        u32 last;
        u32 read;                  ///< the level the shader reads (user data 8)
        u32 write;                 ///< the level it writes at, where it gives one (user data 9)
        std::optional<u32> source; ///< the level of the image read, none: zeros
        u32 target;                ///< the level of the image written
    };
    const Case cases[] = {
        {"computed read and write: 2 into 0", "cs_copy_level", 0, 2, 2, 0, 2, 0},
        {"computed read and write from base 1: 2 into 1", "cs_copy_level", 1, 3, 2, 1, 3, 2},
        {"computed read past the range", "cs_copy_level", 0, 2, 3, 1, std::nullopt, 1},
        {"computed read far past the range", "cs_copy_level", 0, 2, 0xFFFFFFFF, 0,
         std::nullopt, 0},
        {"computed read, a write with no level", "cs_copy_level_to_base", 0, 2, 2, 0, 2, 0},
        {"computed read from base 1, a write with no level", "cs_copy_level_to_base", 1, 3, 2, 0,
         3, 1},
        {"computed read past the range, a write with no level", "cs_copy_level_to_base", 0, 2,
         5, 0, std::nullopt, 0},
        {"constant read, a write with no level", "cs_copy_level_one_to_base", 0, 2, 1, 0, 1, 0},
        {"constant read past a range of one", "cs_copy_level_one_to_base", 2, 2, 1, 0,
         std::nullopt, 2},
    };
    Start(16);
    u32 dispatches = 0;
    for (u32 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const VAddr program = PlaceProgram(memory, c.program, 0xD2A40440 + i);
        const VAddr address = Base + 0x300000 + VAddr{i} * 0x40000;
        FillLevels(address);
        DispatchStore(program, LevelsTexture(address, c.base, c.last), c.read, c.write);
        EXPECT_EQ(rasterizer->DispatchesRecorded(), ++dispatches)
            << rasterizer->LastSkipReason() << ": " << rasterizer->Pipelines()->LastSkipReason();
        EXPECT_EQ(CountWrongTexels(address, 1u << c.target, c.source ? LevelColour(*c.source) : 0),
                  0u);
    }
}

// An atomic, which takes no level, on an image the shader also reads at a level reaches the
// base level of the descriptor's range: the first of its per-level descriptors.
TEST_F(RasterizerMipTest, AnAtomicBesideAReadAtALevelReachesTheBaseLevel) {
    constexpr VAddr Address = Base + 0x300000;
    const VAddr program = PlaceProgram(memory, "cs_swap_level_to_base", 0xD2A40460);
    Start(16);
    FillLevels(Address);
    DispatchStore(program, WordTexture(LevelsTexture(Address, 1, 3)), 1);
    EXPECT_EQ(rasterizer->DispatchesRecorded(), 1u)
        << rasterizer->LastSkipReason() << ": " << rasterizer->Pipelines()->LastSkipReason();
    EXPECT_EQ(CountWrongTexels(Address, 1u << 1, LevelColour(2)), 0u);
}

#endif

} // namespace
} // namespace Render::Vk
