#include "core/file_format/psf.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

void PutLe32(std::vector<u8>& bytes, std::size_t at, u32 value) {
    std::memcpy(&bytes[at], &value, sizeof(value));
}

// A text value may fill its whole reserved size with no terminating NUL. Reading and
// writing such a file must give back the same bytes, and the written file must read again.
TEST(PsfEncodeTest, TextFillingItsReservedSizeSurvivesARoundTrip) {
    PSF source;
    source.AddString("TITLE_ID", "CUSA51807"); // reserved size 12
    source.AddInteger("APP_TYPE", 1);
    std::vector<u8> bytes = source.Encode().value();

    // Entry 0: make its stored length the reserved size and fill the value without a NUL.
    constexpr std::size_t Entry0 = 20;
    u32 data_table = 0;
    u32 data_offset = 0;
    std::memcpy(&data_table, &bytes[12], 4);
    std::memcpy(&data_offset, &bytes[Entry0 + 12], 4);
    PutLe32(bytes, Entry0 + 4, 12);
    std::memcpy(&bytes[data_table + data_offset], "CUSA51807XYZ", 12);

    PSF psf;
    ASSERT_TRUE(psf.Open(std::span<const u8>{bytes}));
    EXPECT_EQ(psf.GetString("TITLE_ID"), "CUSA51807XYZ");
    EXPECT_EQ(psf.Encode(), bytes);

    PSF again;
    ASSERT_TRUE(again.Open(std::span<const u8>{psf.Encode().value()}));
    EXPECT_EQ(again.GetString("TITLE_ID"), "CUSA51807XYZ");
    EXPECT_EQ(again.GetInteger("APP_TYPE"), 1u);
}

} // namespace
