#include <map>
#include <random>
#include <tuple>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/amdgpu/tiling.h"
#include "render/texture_cache/image.h"
#include "render/texture_cache/tile_manager.h"
#include "known_surface.h"
#include "support/spirv_check.h"
#include "support/tiling_reference.h"

namespace Render {
namespace {

using Render::Test::InfoOf;
using Render::Test::ParamsOf;

bool IsTiled(const ::Test::KnownSurface& s) {
    return s.tile_mode != 8 && s.tile_mode != 31;
}

// The reference, with the tile manager's parameter tables, gives the independent address
// library's offsets for every listed element and its hash over every element of a level; the
// macro-tile parameters match the ones it used, field by field.
TEST(TilingReference, GivesTheKnownAnswers) {
    const auto surfaces = ::Test::LoadKnownSurfaces(true);
    ASSERT_EQ(surfaces.size(), 775u);
    for (const auto& s : surfaces) {
        if (!IsTiled(s)) {
            continue;
        }
        SCOPED_TRACE(fmt::format("{} tile mode {} bits {} samples {}", s.name, s.tile_mode,
                                 s.bits, s.samples));
        const auto constants = MakeTilingConstants(s.tile_mode, s.bits, s.samples, false);
        ASSERT_TRUE(constants.has_value());
        const ::Test::TilingParams p = ParamsOf(*constants, s.bits);
        for (u32 m = 0; m < s.level.size(); ++m) {
            const auto& level = s.level[m];
            const bool fallback = (level.flags & 1) != 0;
            EXPECT_EQ(fallback, ((s.micro_tiled_mips >> m) & 1) != 0);
            if (level.macro_tile_mode != 0xFFFFFFFF && !fallback) {
                EXPECT_EQ(level.bank_width, p.bank_width);
                EXPECT_EQ(level.bank_height, p.bank_height);
                EXPECT_EQ(level.num_banks, p.num_banks);
                EXPECT_EQ(level.macro_aspect, p.macro_aspect);
                EXPECT_EQ(level.tile_split_bytes, p.tile_split_bytes);
                EXPECT_EQ(level.pipe_config, p.pipe_config);
            }
            const u64 elements = u64{level.pitch} * level.height * level.slices * s.samples;
            if (elements > (1u << 20)) {
                continue; // the listed elements check it
            }
            u64 hash = ::Test::FnvBasis;
            for (u32 z = 0; z < level.slices; ++z) {
                for (u32 y = 0; y < level.height; ++y) {
                    for (u32 x = 0; x < level.pitch; ++x) {
                        for (u32 sample = 0; sample < s.samples; ++sample) {
                            hash = ::Test::FnvAdd(hash, ::Test::TiledOffset(p, x, y, z, sample,
                                                                        level.pitch,
                                                                        level.height, fallback) +
                                                          level.offset);
                        }
                    }
                }
            }
            EXPECT_EQ(hash, level.hash) << "level " << m;
        }
        for (const auto& c : s.coords) {
            const auto& level = s.level[c.level];
            const u64 got = level.offset + ::Test::TiledOffset(p, c.x, c.y, c.slice, c.sample,
                                                             level.pitch, level.height,
                                                             (level.flags & 1) != 0);
            ASSERT_EQ(got, c.offset) << fmt::format("level {} ({}, {}, {}) sample {}", c.level,
                                                     c.x, c.y, c.slice, c.sample);
        }
        if (HasFailure()) {
            return; // one surface's report is enough to read
        }
    }
}


TEST(TilingShaders, TheTwelveModulesAreValid) {
    for (const u32 bits : {8u, 16u, 32u, 64u, 96u, 128u}) {
        for (const bool macro : {false, true}) {
            SCOPED_TRACE(fmt::format("{} bits, {}", bits, macro ? "macro" : "micro"));
            const auto words = TilingModule(bits, macro);
            ASSERT_FALSE(words.empty());
            EXPECT_EQ(::Test::ValidateSpirv(words), "");
        }
    }
    EXPECT_TRUE(TilingModule(24, false).empty());
    EXPECT_FALSE(MakeTilingConstants(14, 24, 1, false).has_value());
    EXPECT_FALSE(MakeTilingConstants(8, 32, 1, false).has_value()); // linear: nothing to tile
    EXPECT_FALSE(MakeTilingConstants(27, 32, 1, false).has_value());
}

TEST(TilingShaders, ParameterBlocksCountElementsOfTheKeptLevels) {
    // A 2048x2048 BC1 texture of 12 levels in Thin1DThin: levels in blocks.
    ImageInfo info;
    info.tile_mode = 13;
    info.array_mode = 2;
    info.num_bits = 64;
    info.is_block = true;
    info.is_tiled = true;
    info.width = info.height = info.pitch = 2048;
    info.mip_levels = 12;
    ASSERT_TRUE(info.UpdateSize());
    const TilingInfo t = MakeTilingInfo(info);
    EXPECT_EQ(t.num_mips, 12u);
    EXPECT_EQ(t.mips[0].pitch, 512u);
    EXPECT_EQ(t.mips[11].pitch, 8u); // a one-block level is stored 8 blocks wide
    EXPECT_EQ(u64{t.element_count} * 8, info.guest_size);
}
} // namespace
} // namespace Render
