/*
 * Pins the tables that map guest surface and depth formats to Vulkan formats, and the code that
 * checks them against a device's features. Table order and size are checked at compile time,
 * lookups at run time. The capability tests need no device: they build a synthetic feature map,
 * remove or add single features, and look at the substitute chosen or the messages logged.
 */
#include <algorithm>
#include <set>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "render/vulkan/vk_instance.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

using namespace LiverpoolToVK;

// Rows must ascend strictly by data format, then by number format, so a duplicate pair fails as
// well as a misplaced one: (12, 1) before (12, 6) passes, (12, 6) twice does not. Being constexpr,
// it turns a bad edit of the table into a build error through the static_assert below.
constexpr bool SurfaceTableIsSortedAndBounded() {
    for (std::size_t i = 0; i < std::size(surface_format_table); ++i) {
        const auto& r = surface_format_table[i];
        if (r.data_format >= DataFormatCount || r.number_format >= NumberFormatCount) {
            return false;
        }
        // The first row has no predecessor to compare with.
        if (i > 0) {
            const auto& p = surface_format_table[i - 1];
            if (p.data_format > r.data_format ||
                (p.data_format == r.data_format && p.number_format >= r.number_format)) {
                return false;
            }
        }
    }
    return true;
}
// Adding or removing a row means changing this count too.
static_assert(std::size(surface_format_table) == 80);
static_assert(SurfaceTableIsSortedAndBounded());
static_assert(std::size(depth_format_table) == 6);

TEST(FormatTables, RowsTheRendererReliesOn) {
    struct Case {
        u32 data, number;
        VkFormat format;
        VkFormatFeatureFlags2 required;
    };
    // Two rows may share a Vulkan format and still ask for different features, as 12,6 and 12,1
    // do. The last case is a row that exists and maps to UNDEFINED, unlike the pairs further down
    // that have no row.
    const Case cases[] = {
        {12, 6, VK_FORMAT_R16G16B16A16_SNORM, FeatureSet::Fetch},
        {12, 1, VK_FORMAT_R16G16B16A16_SNORM, FeatureSet::Full},
        {6, 7, VK_FORMAT_B10G11R11_UFLOAT_PACK32, FeatureSet::Full},
        {40, 0, VK_FORMAT_BC6H_UFLOAT_BLOCK, FeatureSet::Sample},
        {40, 1, VK_FORMAT_BC6H_SFLOAT_BLOCK, FeatureSet::Sample},
        {16, 0, VK_FORMAT_R5G6B5_UNORM_PACK16, FeatureSet::Packed},
        {13, 7, VK_FORMAT_R32G32B32_SFLOAT, FeatureSet::Fetch},
        {10, 9, VK_FORMAT_R8G8B8A8_SRGB, FeatureSet::Colour},
        {0, 13, VK_FORMAT_UNDEFINED, FeatureSet::Sample},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data << "," << c.number);
        const auto* row = std::find_if(std::begin(surface_format_table),
                                       std::end(surface_format_table), [&](const auto& r) {
                                           return r.data_format == c.data &&
                                                  r.number_format == c.number;
                                       });
        // An ASSERT, because the lines below dereference the row and the end iterator must not be.
        ASSERT_NE(row, std::end(surface_format_table));
        EXPECT_EQ(row->vk_format, c.format);
        EXPECT_EQ(row->required, c.required);
        // The lookup function has to agree with the row found by the linear search.
        EXPECT_EQ(SurfaceFormat(c.data, c.number), c.format);
    }
    // Pairs without a row, and guest values outside the array, are UNDEFINED.
    ::Test::LogCapture log;
    EXPECT_EQ(SurfaceFormat(1, 7), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(SurfaceFormat(4, 0), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(SurfaceFormat(64, 0), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(SurfaceFormat(0xffffffff, 0xffffffff), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(SurfaceFormat(10, 16), VK_FORMAT_UNDEFINED);
    // Five lookups give UNDEFINED but three messages are expected, so the result alone does not
    // imply a message.
    EXPECT_EQ(log.Count("Unknown surface format"), 3u);
}

TEST(FormatTables, DepthLookedUpByZAndStencil) {
    EXPECT_EQ(DepthFormat(0, 1), VK_FORMAT_D32_SFLOAT_S8_UINT);
    // Looked up before the log capture exists, so it plays no part in the count of two below.
    EXPECT_EQ(DepthFormat(0, 0), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(DepthFormat(1, 1), VK_FORMAT_D16_UNORM_S8_UINT);
    EXPECT_EQ(DepthFormat(3, 0), VK_FORMAT_D32_SFLOAT);
    ::Test::LogCapture log;
    // Z format 2 has no row: never the row at its position (which would be D16_UNORM_S8_UINT).
    EXPECT_EQ(DepthFormat(2, 0), VK_FORMAT_UNDEFINED);
    // Z format 3 has a row with stencil 0, but a stencil value of 7 matches none: both parts of
    // the key count.
    EXPECT_EQ(DepthFormat(3, 7), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(log.Count("Unknown depth format"), 2u);
}

constexpr VkFormatFeatureFlags2 DSA = VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT;
constexpr VkFormatFeatureFlags2 Sampled = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT;

// Gives the formats of both tables, and four named ones, the same optimal-tiling features, leaving
// linear and buffer features at zero. A format that occurs in several rows is simply written again
// with the same value. Tests then edit single entries, so a difference in outcome comes from that
// edit.
FormatPropertiesMap AllFormats(VkFormatFeatureFlags2 features) {
    FormatPropertiesMap map;
    const auto put = [&](VkFormat f) {
        VkFormatProperties3 p{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
        p.optimalTilingFeatures = features;
        map[f] = p;
    };
    for (const auto& r : surface_format_table) {
        put(r.vk_format);
    }
    for (const auto& r : depth_format_table) {
        put(r.vk_format);
    }
    for (const VkFormat f : {VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_FORMAT_B8G8R8A8_UNORM,
                             VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_D24_UNORM_S8_UINT}) {
        put(f);
    }
    return map;
}

TEST(FormatCapabilities, SubstitutesOnlyFromTheFallbackRows) {
    auto map = AllFormats(Sampled);
    // Replaces the sampled bit rather than adding to it, making this the one format in the map
    // that can be a depth attachment.
    map[VK_FORMAT_D32_SFLOAT_S8_UINT].optimalTilingFeatures = DSA;
    // Buffer features count too, linear ones do not.
    map[VK_FORMAT_R8_UNORM].bufferFeatures = VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT;
    map[VK_FORMAT_R8G8_UNORM].linearTilingFeatures = VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT;
    struct Case {
        VkFormat requested;
        VkFormatFeatureFlags2 required;
        VkFormat expected;
    };
    // R8_SRGB with storage becomes R8_UNORM, whose buffer features hold the bit, while R8G8_SRGB
    // stays because R8G8_UNORM has it in linear tiling alone. When no substitute has the feature,
    // as with R8_SRGB as a colour attachment, the requested format comes back unchanged. Requiring
    // nothing also returns the request.
    const Case cases[] = {
        {VK_FORMAT_D16_UNORM_S8_UINT, DSA, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {VK_FORMAT_R8_SRGB, VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT, VK_FORMAT_R8_UNORM},
        {VK_FORMAT_R8G8_SRGB, VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT, VK_FORMAT_R8G8_SRGB},
        {VK_FORMAT_R8_SRGB, VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT, VK_FORMAT_R8_SRGB},
        {VK_FORMAT_B8G8R8A8_UNORM, DSA, VK_FORMAT_B8G8R8A8_UNORM},
        {VK_FORMAT_R8_SRGB, 0, VK_FORMAT_R8_SRGB},
        {VK_FORMAT_UNDEFINED, DSA, VK_FORMAT_UNDEFINED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseSupportedFormat(map, c.requested, c.required), c.expected)
            << vk::to_string(static_cast<vk::Format>(c.requested));
    }
    // With the substitute's depth feature gone too, the caller gets its own request back instead
    // of a format that would not work either.
    map[VK_FORMAT_D32_SFLOAT_S8_UINT].optimalTilingFeatures = 0;
    EXPECT_EQ(ChooseSupportedFormat(map, VK_FORMAT_D16_UNORM_S8_UINT, DSA),
              VK_FORMAT_D16_UNORM_S8_UINT);
    // Makes a failed assertion throw for the length of this scope, so the test can catch it and
    // read its message.
    TestCommon::ThrowOnAssertScope scope;
    try {
        (void)FormatFeatures(map, VK_FORMAT_R64_SFLOAT);
        // Reached when the query for a format absent from the map returns normally.
        ADD_FAILURE() << "no assertion";
    } catch (const Common::AssertFailure& failure) {
        EXPECT_NE(failure.Message().find("Properties of format R64Sfloat have not"),
                  std::string::npos)
            << failure.Message();
    }
}

TEST(FormatCapabilities, ReportsEachRowAgainstItsOwnFeatures) {
    // Starts from a device with the full and depth feature sets, so the edits below are the sole
    // source of reports.
    auto map = AllFormats(FeatureSet::Full | FeatureSet::Depth);
    // Without storage images the shared SNORM format fails its full row, not its fetch row.
    map[VK_FORMAT_R16G16B16A16_SNORM].optimalTilingFeatures &=
        ~VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT;
    map[VK_FORMAT_D32_SFLOAT_S8_UINT].optimalTilingFeatures = 0;
    // UNDEFINED loses its features as well, yet must add no report: the count below leaves no room
    // for one.
    map[VK_FORMAT_UNDEFINED].optimalTilingFeatures = 0;
    ::Test::LogCapture log;
    ReportUnsupportedFormats(map);
    EXPECT_TRUE(log.Contains("Surface format data_format=12, number_format=1 is not fully "
                             "supported (vk_format=R16G16B16A16Snorm, missing "
                             "features={ StorageImage })"));
    EXPECT_FALSE(log.Contains("data_format=12, number_format=6"));
    // Reports go by row, not by format: two depth rows use this format, so one missing format
    // gives two lines.
    EXPECT_EQ(log.Count("vk_format=D32SfloatS8Uint"), 2u);
    // One surface row, 12,1, plus the two depth rows.
    EXPECT_EQ(log.Count("is not fully supported"), 3u);
    // The rows are a closer look (Info); the warning is one line saying how many.
    std::vector<std::string> warnings;
    for (const auto& line : log.Lines()) {
        if (line.level >= Common::Log::Level::Warning) {
            warnings.push_back(line.text);
        }
    }
    // The totals in the warning leave out rows mapped to UNDEFINED, such as 0,13, so the surface
    // total is lower than the table's 80 rows.
    const auto with_format = [](const auto& table) {
        return std::count_if(std::begin(table), std::end(table),
                             [](const auto& row) { return row.vk_format != VK_FORMAT_UNDEFINED; });
    };
    // An ASSERT, since warnings[0] is read next. Errors are collected too, so one of those would
    // also break the count.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(fmt::format(
                  "The device lacks features of 1 of {} surface formats and 2 of {} depth formats",
                  with_format(surface_format_table), with_format(depth_format_table))),
              std::string::npos)
        << warnings[0];
}

} // namespace
} // namespace Render::Vk
