/*
 * Checks how console register codes turn into Vulkan enums, sample counts and clear values. The
 * enum tests pass single codes, compare the result and, for codes without an exact match, read the
 * captured log to see whether the fallback was reported, so a capture has to exist before the
 * calls it counts. Most clear colour tests build a register word with Info, decode it through
 * Clear and compare four raw 32-bit words with what Floats packs, which makes those comparisons
 * exact to the bit.
 */
#include <bit>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

using namespace LiverpoolToVK;

TEST(LiverpoolToVK, PrimitiveTypes) {
    struct Case {
        u32 type;
        VkPrimitiveTopology topology;
    };
    const Case cases[] = {
        {1, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},
        {3, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
        {5, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN},
        {21, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN},
        {6, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
        {9, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST},
        {17, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST},
        {19, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST},
        {10, VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY},
        {13, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrimitiveType(c.type), c.topology) << c.type;
    }
    ::Test::LogCapture log;
    // A quad strip warns at every call.
    EXPECT_EQ(PrimitiveType(20), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    EXPECT_EQ(PrimitiveType(20), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    // The capture starts after the table above, so the count covers just the two quad strip calls;
    // a warning given once per process would make it 1.
    EXPECT_EQ(log.Count("Unimplemented primitive type, using TriangleStrip."), 2u);
    // Codes without a topology (a line loop, none, gaps) are errors that still draw.
    for (const u32 bad : {0u, 7u, 18u, 31u}) {
        EXPECT_EQ(PrimitiveType(bad), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    }
    // Each bad code is passed once and the message carries the code, so 18 is found a single time.
    EXPECT_EQ(log.Count("Unimplemented primitive type: 18"), 1u);
}

TEST(LiverpoolToVK, BlendStencilLogicAndPolygon) {
    // Blend factors by console code; 11 and 12 are unused.
    const int expected[] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 14, -1, -1, 10, 11, 15, 16, 17, 18, 12, 13};
    ::Test::LogCapture log;
    // The index is the console code and the entry is the numeric VkBlendFactor: code 4 expects 6,
    // VK_BLEND_FACTOR_SRC_ALPHA, and code 8 expects 4, VK_BLEND_FACTOR_DST_COLOR. Entries of -1
    // are skipped, since looking them up would log and spoil the zero count below.
    for (u32 code = 0; code < std::size(expected); ++code) {
        if (expected[code] >= 0) {
            EXPECT_EQ(BlendFactor(code), expected[code]) << code;
        }
    }
    EXPECT_EQ(log.Count("Unknown blend factor"), 0u);
    // Code 11 lies in the gap and 21 is the first one past the 21 entries; both fall back to ONE
    // and log.
    EXPECT_EQ(BlendFactor(11), VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(BlendFactor(21), VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(log.Count("Unknown blend factor"), 2u);

    EXPECT_EQ(BlendOp(1), VK_BLEND_OP_SUBTRACT);
    EXPECT_EQ(BlendOp(4), VK_BLEND_OP_REVERSE_SUBTRACT);
    EXPECT_EQ(BlendOp(2), VK_BLEND_OP_MIN);
    // Vulkan ignores the blend factors for MIN and MAX, so the predicate has to include 3 and
    // leave out 4, a subtraction.
    EXPECT_TRUE(IsMinMaxBlendOp(3));
    EXPECT_FALSE(IsMinMaxBlendOp(4));
    EXPECT_EQ(BlendOp(5), VK_BLEND_OP_ADD);
    EXPECT_TRUE(log.Contains("Unknown blend op: 5"));

    EXPECT_EQ(StencilOp(4), VK_STENCIL_OP_REPLACE);
    EXPECT_EQ(StencilOp(9), VK_STENCIL_OP_DECREMENT_AND_WRAP);
    EXPECT_EQ(StencilOp(2), VK_STENCIL_OP_REPLACE);
    EXPECT_TRUE(log.Contains("Unsupported stencil op 2, using Replace."));
    EXPECT_EQ(StencilOp(12), VK_STENCIL_OP_KEEP);
    EXPECT_TRUE(log.Contains("Unsupported bitwise stencil op 12, using Keep."));

    EXPECT_EQ(LogicOp(0xCC), VK_LOGIC_OP_COPY);
    // Seen as truth tables with source 0xCC and destination 0xAA, 0x22 is ~0xCC & 0xAA, which is
    // AND_INVERTED.
    EXPECT_EQ(LogicOp(0x22), VK_LOGIC_OP_AND_INVERTED);
    EXPECT_EQ(LogicOp(0x5A), VK_LOGIC_OP_XOR);
    EXPECT_TRUE(log.Contains("Unimplemented logic op 0x5a, using closest equivalent"));
    EXPECT_EQ(LogicOp(0x12), VK_LOGIC_OP_COPY);
    // This message prints the code in decimal, 0x12 being 18, while the one for the approximated
    // op prints hex.
    EXPECT_TRUE(log.Contains("Unknown logic op 18"));

    EXPECT_EQ(PolygonMode(1), VK_POLYGON_MODE_LINE);
    EXPECT_EQ(PolygonMode(3), VK_POLYGON_MODE_FILL);
    EXPECT_TRUE(log.Contains("Unknown polygon mode 3"));
}

TEST(LiverpoolToVK, ClampSwizzleAndSamples) {
    ::Test::LogCapture log;
    const VkSamplerAddressMode modes[] = {
        VK_SAMPLER_ADDRESS_MODE_REPEAT,          VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,   VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
    };
    for (u32 m = 0; m < 8; ++m) {
        EXPECT_EQ(ClampMode(m), modes[m]) << m;
    }
    // The eight console modes share five Vulkan modes, and three of the eight are reported as
    // approximations.
    EXPECT_EQ(log.Count("using closest equivalent."), 3u);

    // Each byte selects one output channel, with red in the lowest byte. 0x07060504 reads 4, 5, 6,
    // 7 and gives the identity; 0x01000402 below reads 2, 4, 0, 1, where 0 and 1 are the
    // constants.
    const VkComponentMapping rgba = ComponentSwizzle(0x07060504);
    EXPECT_EQ(rgba.r, VK_COMPONENT_SWIZZLE_R);
    EXPECT_EQ(rgba.g, VK_COMPONENT_SWIZZLE_G);
    EXPECT_EQ(rgba.b, VK_COMPONENT_SWIZZLE_B);
    EXPECT_EQ(rgba.a, VK_COMPONENT_SWIZZLE_A);
    const VkComponentMapping mixed = ComponentSwizzle(0x01000402);
    EXPECT_EQ(mixed.r, VK_COMPONENT_SWIZZLE_ZERO); // reserved select 2
    EXPECT_EQ(mixed.g, VK_COMPONENT_SWIZZLE_R);
    EXPECT_EQ(mixed.b, VK_COMPONENT_SWIZZLE_ZERO);
    EXPECT_EQ(mixed.a, VK_COMPONENT_SWIZZLE_ONE);
    EXPECT_TRUE(log.Contains("Unknown component select 2"));

    const VkSampleCountFlags to_four = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT |
                                       VK_SAMPLE_COUNT_4_BIT;
    // The result is the largest supported count not above the request, so 8 drops to 4. Further
    // down, 2 with just 1 and 4 supported drops to 1 instead of rising to 4, and an empty mask
    // still yields 1.
    EXPECT_EQ(RawNumSamples(8, to_four), VK_SAMPLE_COUNT_4_BIT);
    EXPECT_EQ(RawNumSamples(16, VK_SAMPLE_COUNT_1_BIT), VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(RawNumSamples(1, 0), VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(RawNumSamples(2, VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT),
              VK_SAMPLE_COUNT_1_BIT);
    // Until the end of the test a failed assertion throws, which lets the rejected counts be
    // checked without ending the process.
    TestCommon::ThrowOnAssertScope throws;
    EXPECT_THROW(RawNumSamples(3, to_four), Common::AssertFailure);
    EXPECT_THROW(RawNumSamples(0, to_four), Common::AssertFailure);
    EXPECT_THROW(RawNumSamples(32, to_four), Common::AssertFailure);
}

// Packs a colour info word without masking, so format has to stay below 64 and type below 8 or
// they spill into the next field. Info(10, 0, 2) is 0x28 | 0x1000 = 0x1028.
constexpr u32 Info(u32 format, u32 type, u32 swap) {
    return (format << 2) | (type << 8) | (swap << 11);
}

constexpr u32 One = 0x3F800000;

// A field value scaled the way the decoder scales it.
float U(u32 v, u32 k) {
    // Multiplying by the reciprocal can differ from a division in the last bit, and results are
    // compared bit for bit, so the form of this expression matters.
    return static_cast<float>(v) * (1.0f / static_cast<float>(k));
}

// Reads the union as raw words, so integer and float clears share one comparison and negative zero
// differs from zero.
std::array<u32, 4> Clear(u32 info, u32 w0, u32 w1 = 0) {
    const VkClearValue v = ColorBufferClearValue(info, w0, w1);
    return {v.color.uint32[0], v.color.uint32[1], v.color.uint32[2], v.color.uint32[3]};
}

std::array<u32, 4> Floats(float r, float g, float b, float a) {
    return {std::bit_cast<u32>(r), std::bit_cast<u32>(g), std::bit_cast<u32>(b),
            std::bit_cast<u32>(a)};
}

TEST(LiverpoolToVK, ClearColourDecodesAndSwaps) {
    struct Case {
        const char* what;
        u32 info, w0, w1;
        std::array<u32, 4> expected;
    };
    const float c80 = 128.0f * (1.0f / 255.0f);
    // In the first row the bytes of 0x80FF0000 from the lowest up are 00, 00, FF, 80, giving blue
    // 1 and alpha 128/255; swap 2 reverses the four. In the 10_11_11 row, 15 << 6 is exponent 15
    // with no mantissa, so 1.0, and 31 << 27 is the all-ones exponent of the field starting at bit
    // 22, so infinity.
    const Case cases[] = {
        {"8888 unorm, swap 0", Info(10, 0, 0), 0x80FF0000, 0, Floats(0, 0, U(255, 255), c80)},
        {"8888 unorm, reversed", Info(10, 0, 2), 0x80FF0000, 0, Floats(c80, U(255, 255), 0, 0)},
        {"8888 srgb type reads as unorm", Info(10, 6, 0), 0x000000FF, 0, Floats(U(255, 255), 0, 0, 0)},
        {"8888 snorm sign-extends", Info(10, 1, 0), 0x0000807F, 0,
         Floats(U(127, 127), -128.0f * (1.0f / 127.0f), 0, 0)},
        {"32323232 float: rgb share word 0", Info(14, 7, 0), 0x40000000, One,
         {0x40000000, 0x40000000, 0x40000000, One}},
        {"16 float half", Info(2, 7, 0), 0xBC00, 0, Floats(-1.0f, 0, 0, 0)},
        {"16 float subnormal", Info(2, 7, 0), 0x0001, 0, Floats(0x1p-24f, 0, 0, 0)},
        {"16161616 float in both words", Info(12, 7, 0), 0x3C003800, 0xC0000000,
         Floats(0.5f, 1.0f, 0, -2.0f)},
        {"8 uint: alpha select becomes red", Info(1, 4, 3), 0x12345678, 0,
         {0x12345678, 0, 0, 0}},
        {"88 uint: default alpha is integer 1", Info(3, 4, 1), 0x0000AB12, 0, {0x12, 1, 0, 0}},
        {"565 exchanges red and blue", Info(16, 0, 0), 0xF800, 0, Floats(U(31, 31), 0, 0, 0)},
        {"4444 rotates", Info(19, 0, 0), 0x000F, 0, Floats(0, 0, 0, U(15, 15))},
        {"10_10_10_2 reversed order", Info(8, 0, 0), 0x3, 0, Floats(0, 0, 0, U(3, 3))},
        {"1555 alpha from the top bit", Info(17, 0, 0), 0x801F, 0, Floats(0, 0, U(31, 31), 1.0f)},
        {"10_11_11 small floats", Info(6, 7, 0), (15u << 6) | (31u << 27), 0,
         {One, 0, 0x7F800000, 0}},
        {"2_10_10_10 unorm alpha by 3", Info(9, 0, 0), 0xC00003FF, 0, Floats(U(1023, 1023), 0, 0, U(3, 3))},
    };
    ::Test::LogCapture log;
    for (const auto& c : cases) {
        EXPECT_EQ(Clear(c.info, c.w0, c.w1), c.expected) << c.what;
    }
    // The srgb type read as unorm counts as a normal case too: a log line from any row fails here.
    EXPECT_EQ(log.Lines().size(), 0u);
}

TEST(LiverpoolToVK, ClearColourErrorsKeepDefaults) {
    ::Test::LogCapture log;
    // 16-bit uscaled is not listed: defaults (0, 0, 0, 1) through selectors 4, 0, 0, 0.
    EXPECT_EQ(Clear(Info(2, 2, 0), 0xFFFF), Floats(0, 0, 0, 0));
    EXPECT_TRUE(log.Contains("Unsupported number type Uscaled for format Format16"));
    EXPECT_EQ(Clear(Info(13, 7, 0), 0x12345678), Floats(0, 0, 0, 0));
    EXPECT_TRUE(log.Contains("Unsupported color buffer format: Format32_32_32"));
    // A format without components: a defined value, the defaults.
    EXPECT_EQ(Clear(Info(0, 0, 3), 0xFFFFFFFF, 0xFFFFFFFF), Floats(0, 0, 0, 1.0f));
    EXPECT_TRUE(log.Contains("Unsupported color buffer format: FormatInvalid"));
}

TEST(LiverpoolToVK, ClearColourReadsTheTargetsRegisters) {
    AmdGpu::RegisterFile regs;
    const u32 base = AmdGpu::Regs::ColorTarget(3);
    // The constants describe target 0, so subtracting its base leaves the field's offset, which is
    // added to the base of target 3.
    regs[base + (AmdGpu::Regs::CB_COLOR0_INFO - AmdGpu::Regs::CB_COLOR0_BASE)] = Info(11, 7, 0);
    regs[base + (AmdGpu::Regs::CB_COLOR0_CLEAR_WORD0 - AmdGpu::Regs::CB_COLOR0_BASE)] = One;
    // These are the bits of 3.0f, expected in green, which shows that the second clear word is
    // read too.
    regs[base + (AmdGpu::Regs::CB_COLOR0_CLEAR_WORD1 - AmdGpu::Regs::CB_COLOR0_BASE)] = 0x40400000;
    const VkClearValue v = ColorBufferClearValue(regs, 3);
    EXPECT_EQ(v.color.float32[0], 1.0f);
    EXPECT_EQ(v.color.float32[1], 3.0f);
    EXPECT_EQ(v.color.float32[3], 0.0f);
}

TEST(LiverpoolToVK, DepthPromotion) {
    EXPECT_EQ(PromoteFormatToDepth(VK_FORMAT_R16_UNORM), VK_FORMAT_D16_UNORM);
    EXPECT_EQ(PromoteFormatToDepth(VK_FORMAT_R32_UINT), VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(PromoteFormatToDepth(VK_FORMAT_R32_SFLOAT), VK_FORMAT_D32_SFLOAT);
    ::Test::LogCapture log;
    // Depth formats themselves and other widths come from a bad descriptor: a null image.
    EXPECT_EQ(PromoteFormatToDepth(VK_FORMAT_D32_SFLOAT), VK_FORMAT_UNDEFINED);
    // This format also takes 32 bits per texel, so total size alone does not earn a promotion.
    EXPECT_EQ(PromoteFormatToDepth(VK_FORMAT_R8G8B8A8_UNORM), VK_FORMAT_UNDEFINED);
    EXPECT_TRUE(log.Contains("Unexpected depth format D32Sfloat"));
    EXPECT_TRUE(log.Contains("Unexpected depth format R8G8B8A8Unorm"));
}

} // namespace
} // namespace Render::Vk
