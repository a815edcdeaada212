// Data-format names, tiling look-ups and the PM4 helpers.

#include <gtest/gtest.h>
#include "render/amdgpu/pixel_format.h"
#include "render/amdgpu/pm4_cmds.h"
#include "render/amdgpu/tiling.h"
#include "support/log_capture.h"

namespace {

using namespace AmdGpu;

// Calls the format, tiling and packet helpers with fixed inputs and compares their answers, with
// no command processor, guest memory or renderer involved. The remap and wait tests are tables
// whose rows carry their own expected results; the others are single checks. Inputs outside the
// known ranges matter as much as valid ones: they must give a placeholder name, an empty string or
// an empty optional.
TEST(DataFormat, NamesAndUnknownValues) {
    EXPECT_EQ(NameOf(DataFormat::FormatBc7), "FormatBc7");
    EXPECT_EQ(NameOf(DataFormat::Format5_6_5), "Format5_6_5");
    EXPECT_EQ(NameOf(static_cast<DataFormat>(15)), "Unknown");
    EXPECT_EQ(NameOf(static_cast<DataFormat>(63)), "Unknown");
    EXPECT_EQ(fmt::format("{}", NumberFormat::SnormNz), "SnormNz");
    EXPECT_EQ(fmt::format("{}", static_cast<NumberFormat>(8)), "Unknown");
}

// Buffers and vertex fetches share the remap; images add their own rows on top, which a
// buffer's format must never take.
TEST(FormatRemap, BufferRowsAndTheImageOnlyRows) {
    struct Case {
        const char* name;
        u32 data, number;
        u32 buffer_data, buffer_number;
        u32 image_data, image_number;
    };
    // Buffer and image answers differ in just three rows: 5_5_5_1 (18 against 17), Srgb of Bc5 (9
    // against 0) and Ubnorm (10 against 0).
    constexpr Case cases[] = {
        {"11_11_10 reads as 10_11_11", 7, 1, 6, 1, 6, 1},
        {"10_10_10_2 reads as 2_10_10_10", 8, 1, 9, 1, 9, 1},
        {"5_5_5_1 only as an image", 18, 0, 18, 0, 17, 0},
        {"Unorm of 32-bit components is Uint", 13, 0, 13, 4, 13, 4},
        {"Unorm of 8_8_8_8 stays", 10, 0, 10, 0, 10, 0},
        {"Uscaled is Uint", 10, 2, 10, 4, 10, 4},
        {"Sscaled is Sint", 10, 3, 10, 5, 10, 5},
        {"SnormNz is Sint", 10, 6, 10, 5, 10, 5},
        {"Float of 8 is Uint, by the raw format", 1, 7, 1, 4, 1, 4},
        {"Float of 11_11_10 stays", 7, 7, 6, 7, 6, 7},
        {"Srgb of Bc5 is Unorm only as an image", 39, 9, 39, 9, 39, 0},
        {"Srgb of Bc7 stays", 41, 9, 41, 9, 41, 9},
        {"Ubnorm is Unorm only as an image", 10, 10, 10, 10, 10, 0},
        {"an unknown number format stays", 10, 8, 10, 8, 10, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RemapDataFormat(c.data), c.buffer_data);
        // The number remap takes the raw data format, not the remapped one: number 7 becomes 4
        // with data 1 but stays 7 with data 7.
        EXPECT_EQ(RemapNumberFormat(c.number, c.data), c.buffer_number);
        EXPECT_EQ(RemapImageDataFormat(c.data), c.image_data);
        EXPECT_EQ(RemapImageNumberFormat(c.number, c.data), c.image_number);
    }
}

TEST(Tiling, SplitsAndMacroTileModes) {
    EXPECT_EQ(GetTileSplitBytes(14, 4, 1, 32), 512u);
    EXPECT_EQ(GetTileSplitBytes(2, 4, 2, 32), 256u);
    EXPECT_EQ(GetTileSplitBytes(2, 4, 2, 128), 256u);
    // The 8 by 8 elements of a micro tile take 64 * 32 / 8 = 256 bytes, two doublings above the 64
    // bytes that answer 0 below, hence 2.
    EXPECT_EQ(CalculateMacrotileMode(10, 32, 1), 2u);
    EXPECT_EQ(CalculateMacrotileMode(16, 64, 4), 12u);
    // Four-bit elements give a 32-byte split, which counts as 64.
    EXPECT_EQ(CalculateMacrotileMode(10, 4, 1), 0u);
}

TEST(Tiling, InvalidInputsAreAnsweredWithNothing) {
    ::Test::LogCapture log;
    EXPECT_FALSE(CalculateMacrotileMode(8, 32, 1).has_value());
    EXPECT_TRUE(log.Contains("Tile mode not macro tiled"));
    EXPECT_FALSE(GetArrayMode(28).has_value());
    EXPECT_FALSE(GetArrayMode(32).has_value());
    EXPECT_TRUE(log.Contains("Unknown tile mode = 28"));
    EXPECT_FALSE(GetMicroTileThickness(16).has_value());
    EXPECT_TRUE(log.Contains("Unknown array mode = 16"));
    // Mode 10 itself is accepted above; here the third argument 3, and then the element size 0,
    // are refused.
    EXPECT_FALSE(CalculateMacrotileMode(10, 32, 3).has_value());
    EXPECT_FALSE(CalculateMacrotileMode(10, 0, 1).has_value());
    // An empty optional never equals 0u, so this also proves that mode 31 has a real answer.
    EXPECT_EQ(GetArrayMode(31), 0u);
}

TEST(Pm4, WaitFunctions) {
    struct Case {
        u32 function, value, mask, reference;
        bool want;
    };
    // In the 0x105 row the mask leaves 5, so 5 <= 5 holds where the whole value would fail. The
    // last row holds only in an unsigned comparison, as 0x80000000 would be negative if signed.
    constexpr Case cases[] = {
        {0, 1, 0, 9, true},        {1, 4, ~0u, 5, true},   {1, 5, ~0u, 5, false},
        {2, 0x105, 0xFF, 5, true}, {3, 7, 0xF, 7, true},   {4, 7, ~0u, 7, false},
        {5, 5, ~0u, 5, true},      {6, 5, ~0u, 5, false}, {6, 0x80000000, ~0u, 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EvaluateWait(c.function, c.value, c.mask, c.reference), c.want)
            << c.function << " " << c.value;
    }
    // An unknown function gives no answer rather than false, so a caller can tell it from a wait
    // that is not met yet.
    EXPECT_FALSE(EvaluateWait(7, 0, 0, 0).has_value());
}

TEST(Pm4, NamesOfOpcodesAndEvents) {
    EXPECT_EQ(ReportName(0x47), "EventWriteEop");
    EXPECT_FALSE(ReportName(0x81).has_value());
    EXPECT_EQ(OpcodeName(0x81), "WriteConstRam");
    EXPECT_EQ(EventTypeName(0x39), "PixelPipeStatDump");
    EXPECT_EQ(EventTypeName(0x09), "");
    EXPECT_EQ(EventIndexName(9), "");
    const auto header = PM4Type3Header::Make(PM4ItOpcode::SetShReg, 3);
    // The count is one less than the body length: 3 means four body dwords, five with the header.
    EXPECT_EQ(header.NumWords(), 5u);
    EXPECT_EQ(header.Opcode(), PM4ItOpcode::SetShReg);
}

} // namespace
