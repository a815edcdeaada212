#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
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

// The reference sends the elements of each slice, with their samples, onto the slice's own
// bytes, each element to an element of its own: a permutation of the slice (of each group of
// slices a thick mode stores together).
TEST(TilingReference, IsAPermutationOfEachSlice) {
    const auto surfaces = ::Test::LoadKnownSurfaces(false);
    u64 groups = 0;
    std::vector<bool> seen;
    for (const auto& s : surfaces) {
        if (!IsTiled(s)) {
            continue;
        }
        SCOPED_TRACE(fmt::format("{} tile mode {} bits {} samples {}", s.name, s.tile_mode,
                                 s.bits, s.samples));
        const auto constants = MakeTilingConstants(s.tile_mode, s.bits, s.samples, false);
        ASSERT_TRUE(constants.has_value());
        const ::Test::TilingParams p = ParamsOf(*constants, s.bits);
        const u64 bytes = s.bits / 8;
        for (u32 m = 0; m < s.level.size(); ++m) {
            const auto& level = s.level[m];
            const bool fallback = (level.flags & 1) != 0;
            const u64 per_slice = u64{level.pitch} * level.height * s.samples;
            if (per_slice * level.slices > (1u << 20)) {
                continue;
            }
            const u32 thickness = std::min(p.thickness, level.slices);
            for (u32 z0 = 0; z0 + thickness <= level.slices; z0 += thickness, ++groups) {
                seen.assign(per_slice * thickness, false);
                const u64 first = z0 * per_slice;
                for (u32 z = z0; z < z0 + thickness; ++z) {
                    for (u32 y = 0; y < level.height; ++y) {
                        for (u32 x = 0; x < level.pitch; ++x) {
                            for (u32 sample = 0; sample < s.samples; ++sample) {
                                const u64 at = ::Test::TiledOffset(p, x, y, z, sample, level.pitch,
                                                                   level.height, fallback);
                                const u64 element = at / bytes;
                                if (at % bytes != 0 || element < first ||
                                    element - first >= seen.size() || seen[element - first]) {
                                    FAIL() << fmt::format("level {} ({}, {}, {}) sample {} at "
                                                          "byte {:#x}: unaligned, outside its "
                                                          "slice or taken",
                                                          m, x, y, z, sample, at);
                                }
                                seen[element - first] = true;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(groups, 1000u);
}

/// The kernel's tile-mode table of the family's 32x32 pipe chip (its gfx_v7_0.c) and the enum
/// values of its register header, extracted into the build folder; none without them.
struct KernelTables {
    std::unordered_map<std::string, u32> values; // enumerator -> value
    /// Per tile mode, the fields the row states (ARRAY_MODE, MICRO_TILE_MODE_NEW, ...).
    std::map<u32, std::map<std::string, std::string>> tile_rows;

    static const KernelTables* Get() {
        static const std::optional<KernelTables> tables = []() -> std::optional<KernelTables> {
            const std::filesystem::path dir = VANTOR_GPU_REFERENCE_DIR;
            std::ifstream enums{dir / "gfx_7_2_enum.h"};
            std::ifstream driver{dir / "gfx_v7_0.c"};
            if (!enums || !driver) {
                return std::nullopt;
            }
            KernelTables t;
            const std::regex member{R"(^\s*(\w+)\s*=\s*(0x[0-9a-fA-F]+|[0-9]+),?)"};
            std::string line;
            std::smatch m;
            while (std::getline(enums, line)) {
                if (std::regex_search(line, m, member)) {
                    t.values[m[1]] = static_cast<u32>(std::stoul(m[2], nullptr, 0));
                }
            }
            std::stringstream text;
            text << driver.rdbuf();
            const std::string source = text.str();
            const auto init = source.find("static void gfx_v7_0_tiling_mode_table_init");
            const auto begin = source.find("case CHIP_HAWAII:", init);
            const auto end = source.find("case CHIP_KAVERI:", begin);
            if (init == std::string::npos || begin == std::string::npos ||
                end == std::string::npos) {
                return std::nullopt;
            }
            const std::string chip = source.substr(begin, end - begin);
            const std::regex row{R"((?:^|[^a-z])tile\[(\d+)\]\s*=\s*\(([^;]*)\);)"};
            const std::regex field{R"((ARRAY_MODE|PIPE_CONFIG|TILE_SPLIT|MICRO_TILE_MODE_NEW|SAMPLE_SPLIT)\((\w+)\))"};
            for (auto it = std::sregex_iterator(chip.begin(), chip.end(), row);
                 it != std::sregex_iterator(); ++it) {
                auto& fields = t.tile_rows[static_cast<u32>(std::stoul((*it)[1]))];
                const std::string body = (*it)[2];
                for (auto f = std::sregex_iterator(body.begin(), body.end(), field);
                     f != std::sregex_iterator(); ++f) {
                    fields[(*f)[1]] = (*f)[2];
                }
            }
            return t;
        }();
        return tables ? &*tables : nullptr;
    }
};

#define REQUIRE_KERNEL_TABLES(t)                                                                   \
    const KernelTables* t = KernelTables::Get();                                                  \
    if (!t) {                                                                                      \
        GTEST_SKIP() << "The kernel's tables are not in " << VANTOR_GPU_REFERENCE_DIR             \
                     << " (install linux-source-6.1 and build again)";                            \
    }

// The console's tile-mode table against the kernel's for the family's 32x32-pipe chip: the
// rows below describe the same modes there and agree field by field on what the kernel row
// states (array mode, micro-tile mode, sample split, tile split; the pipe configuration is the
// chip's own, 16 pipes there, 8 here). The console's table has its own rows elsewhere: 6, 7
// and 17 are partially resident 2D modes where the kernel has the plain ones, 11, 12 and 16
// split 2 samples where the kernel splits 8, 18 is a 3D partially resident thin mode, 23 and
// 24 are thick modes of other array modes, and the kernel leaves 7, 12, 17 and 23 to the
// row-size split alone.
TEST(TilingKernelTables, TileModesAgreeWhereTheKernelHasTheSameMode) {
    REQUIRE_KERNEL_TABLES(kernel);
    ASSERT_GE(kernel->tile_rows.size(), 27u);
    constexpr u32 SameModes[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 13, 14, 15, 19, 20, 21, 22, 25, 26};
    const auto value = [&](const std::string& name) -> std::optional<u32> {
        const auto it = kernel->values.find(name);
        return it == kernel->values.end() ? std::nullopt : std::optional<u32>{it->second};
    };
    for (const u32 mode : SameModes) {
        SCOPED_TRACE(fmt::format("tile mode {}", mode));
        const auto row = kernel->tile_rows.find(mode);
        ASSERT_NE(row, kernel->tile_rows.end());
        const auto& fields = row->second;
        ASSERT_TRUE(fields.contains("ARRAY_MODE"));
        EXPECT_EQ(value(fields.at("ARRAY_MODE")), AmdGpu::GetArrayMode(mode));
        if (fields.contains("MICRO_TILE_MODE_NEW")) {
            EXPECT_EQ(value(fields.at("MICRO_TILE_MODE_NEW")), AmdGpu::GetMicroTileMode(mode));
        }
        if (fields.contains("SAMPLE_SPLIT")) {
            const auto split = value(fields.at("SAMPLE_SPLIT"));
            ASSERT_TRUE(split.has_value());
            EXPECT_EQ(1u << *split, AmdGpu::GetSampleSplit(mode));
        }
        if (fields.contains("TILE_SPLIT") && fields.at("TILE_SPLIT").starts_with("ADDR_")) {
            const auto split = value(fields.at("TILE_SPLIT"));
            ASSERT_TRUE(split.has_value());
            EXPECT_EQ(64u << *split, AmdGpu::GetTileSplitHw(mode));
        }
    }
}

// The macro-tiled parameters the tiling shaders take are values the register header encodes:
// pipe configurations 10 and 12 are its two 8-pipe 32x32 ones, and banks, bank width and
// height, macro aspect and tile split are each one of its enumerators, for every tile mode,
// element size and sample count the shaders address.
TEST(TilingKernelTables, TilingParametersUseTheHeadersEncodings) {
    REQUIRE_KERNEL_TABLES(kernel);
    const auto& v = kernel->values;
    ASSERT_EQ(v.at("ADDR_SURF_P8_32x32_8x16"), 10u);
    ASSERT_EQ(v.at("ADDR_SURF_P8_32x32_16x16"), 12u);
    const auto encoded = [&](const std::string& name, u32 expected) {
        const auto it = v.find(name);
        EXPECT_TRUE(it != v.end() && it->second == expected) << name;
    };
    u32 checked = 0;
    for (u32 mode = 0; mode < AmdGpu::NumTileModes; ++mode) {
        const auto array_mode = mode == 27 || mode == 28 || mode == 29 || mode == 30
                                    ? std::nullopt
                                    : AmdGpu::GetArrayMode(mode);
        if (!array_mode || *array_mode < 4) {
            continue;
        }
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            for (const u32 samples : {1u, 2u, 4u, 8u}) {
                const auto c = MakeTilingConstants(mode, bits, samples, false);
                if (!c) {
                    continue;
                }
                SCOPED_TRACE(fmt::format("tile mode {} bits {} samples {}", mode, bits, samples));
                ++checked;
                EXPECT_TRUE(c->pipe_config == 10 || c->pipe_config == 12) << c->pipe_config;
                const auto log2 = [](u32 x) { return static_cast<u32>(std::countr_zero(x)); };
                ASSERT_TRUE(std::has_single_bit(c->num_banks));
                EXPECT_EQ(c->num_bank_bits, log2(c->num_banks));
                encoded(fmt::format("ADDR_SURF_{}_BANK", c->num_banks), log2(c->num_banks) - 1);
                encoded(fmt::format("ADDR_SURF_BANK_WIDTH_{}", c->bank_width), log2(c->bank_width));
                encoded(fmt::format("ADDR_SURF_BANK_HEIGHT_{}", c->bank_height),
                        log2(c->bank_height));
                encoded(fmt::format("ADDR_SURF_MACRO_ASPECT_{}", c->macro_aspect),
                        log2(c->macro_aspect));
                const u32 split = c->tile_split_bytes;
                encoded(split < 1024 ? fmt::format("ADDR_SURF_TILE_SPLIT_{}B", split)
                                     : fmt::format("ADDR_SURF_TILE_SPLIT_{}KB", split / 1024),
                        log2(split / 64));
            }
        }
    }
    EXPECT_GT(checked, 100u);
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
