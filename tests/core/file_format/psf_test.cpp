/*
 * Checks the param.sfo reader and writer against each other and against real files. Fixture files
 * are read and encoded back, and sets built in memory are written, reopened and compared entry by
 * entry. Damaged images are made by changing single bytes of an encoded set, and a refused one
 * must leave the entries already in the object untouched. The last test goes past the limits of
 * the layout, where encoding has to fail without leaving a file.
 */
#include "core/file_format/psf.h"
#include "support/test_env.h"
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace {

struct FixtureCase {
    const char* file;
    const char* title_id;
    const char* content_id;
};

TEST(PsfTest, ReadsTheFixtureParameterFiles) {
    const FixtureCase cases[] = {
        {"homebrew/quake/sce_sys/param.sfo", "BREW01996", "IV0000-BREW01996_00-QUAKEWORLD000000"},
        {"zar/param.sfo", "CUSA51807", "IV0000-CUSA51807_00-QUAKEWORLD000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        PSF psf;
        // The path is relative to the fixtures folder.
        ASSERT_TRUE(psf.Open(::Test::FixturesDir() / c.file));
        EXPECT_EQ(psf.GetString("TITLE_ID"), c.title_id);
        EXPECT_EQ(psf.GetString("CONTENT_ID"), c.content_id);
        EXPECT_EQ(psf.GetString("APP_VER"), "1.00");
        EXPECT_EQ(psf.GetString("CATEGORY"), "gd");
        // Getters return an optional that is empty for a missing key and also for a key of another
        // type, so a caller cannot mistake text for a number.
        EXPECT_TRUE(psf.GetInteger("APP_TYPE").has_value());
        EXPECT_FALSE(psf.GetInteger("TITLE_ID").has_value()); // a text entry
        EXPECT_FALSE(psf.GetString("NO_SUCH_KEY").has_value());
        EXPECT_GT(psf.GetLastWrite(), 0);
        EXPECT_EQ(psf.GetLastWrite() % 10'000'000, 0);
    }
}

TEST(PsfTest, FixtureEncodesBackToTheSameBytes) {
    const auto path = ::Test::FixturesDir() / "zar" / "param.sfo";
    PSF psf;
    ASSERT_TRUE(psf.Open(path));
    std::ifstream in(path, std::ios::binary);
    const std::vector<u8> original{std::istreambuf_iterator<char>(in), {}};
    // Equal bytes mean that the entry order, the reserved lengths and the filling between values
    // all survive reading, not just the values.
    EXPECT_EQ(psf.Encode(), original);
}

TEST(PsfTest, EncodeAndReadKeepEveryEntry) {
    PSF psf;
    psf.AddString("TITLE_ID", "CUSA51807");
    psf.AddString("MAINTITLE", "");
    psf.AddString("ODD_TEXT", "abc");
    // The top bit is set, so a detour through a signed type would show.
    psf.AddInteger("SAVEDATA_LIST_PARAM", 0xDEADBEEF);
    psf.AddBinary("ACCOUNT_ID", u64{0x0102030405060708});
    // Zeros in the middle must not end a binary value as they would a text.
    psf.AddBinary("PARAMS", std::vector<u8>{1, 0, 2, 0, 3});
    // Longer than the size normally reserved for the key: the whole value must survive.
    psf.AddString("CATEGORY", "longer than four");

    ::Test::TempDir temp;
    const auto path = temp.Path() / "param.sfo";
    ASSERT_TRUE(psf.Encode(path));
    // Writing to a path also sets the last write time of the set that was written.
    EXPECT_GT(psf.GetLastWrite(), 0);

    PSF read;
    ASSERT_TRUE(read.Open(path));
    // Has to be an assertion that stops the test, because the loop indexes both lists by the same
    // i.
    ASSERT_EQ(read.GetEntries().size(), psf.GetEntries().size());
    for (std::size_t i = 0; i < psf.GetEntries().size(); ++i) {
        const auto& want = psf.GetEntries()[i];
        const auto& got = read.GetEntries()[i];
        SCOPED_TRACE(want.key);
        EXPECT_EQ(got.key, want.key);
        EXPECT_EQ(got.fmt, want.fmt);
        EXPECT_EQ(got.max_len, want.max_len);
        EXPECT_EQ(got.value, want.value);
    }
    // "CUSA51807" takes 10 bytes with its terminator, but 12 are reserved for it.
    EXPECT_EQ(read.GetEntries()[0].max_len, 12u);
    EXPECT_EQ(read.GetString("CATEGORY"), "longer than four");
    EXPECT_EQ(read.GetInteger("SAVEDATA_LIST_PARAM"), 0xDEADBEEFu);
    const auto account = read.GetBinary("ACCOUNT_ID");
    ASSERT_TRUE(account.has_value());
    // The integer was stored as its bytes in memory, lowest first, hence 8 down to 1.
    EXPECT_EQ(std::vector<u8>(account->begin(), account->end()),
              (std::vector<u8>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(PsfTest, UpdateFlagDecidesWhetherAPresentKeyChanges) {
    PSF psf;
    psf.AddString("SUBTITLE", "first");
    // With false as the last argument a present key keeps its value and the call changes nothing.
    psf.AddString("SUBTITLE", "second", false);
    EXPECT_EQ(psf.GetString("SUBTITLE"), "first");
    psf.AddString("SUBTITLE", "third", true);
    EXPECT_EQ(psf.GetString("SUBTITLE"), "third");
    psf.AddInteger("N", 1);
    psf.AddInteger("N", 2, true);
    EXPECT_EQ(psf.GetInteger("N"), 2u);
    // Updating replaces the value in the existing entry: five calls for two keys leave two
    // entries.
    EXPECT_EQ(psf.GetEntries().size(), 2u);
}

// Damaged files are refused and leave the set as it was.
TEST(PsfTest, DamagedFilesAreRefused) {
    PSF good;
    good.AddString("TITLE_ID", "CUSA51807");
    good.AddInteger("APP_TYPE", 1);
    // Two entries of 16 bytes follow the 20-byte header, the text at 20 and the integer at 36. All
    // fields are little endian.
    const std::vector<u8> bytes = good.Encode().value();
    // Entry 0 lies at 20: key offset (2), format (2), length (4), max length (4), data (4).
    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> damage;
    };
    // Most cases set a high byte to make a field far too large: b[18] turns the count 2 into
    // 0xFF0002, and b[31] turns the reserved length 12 into 0xFF00000C. A length of 13 is only one
    // more than the 12 reserved. The duplicate key is made by pointing the second entry at the key
    // name of the first.
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"bad magic", [](auto& b) { b[1] = 'X'; }},
        {"entry count beyond the file", [](auto& b) { b[18] = 0xFF; }},
        {"key table beyond the file", [](auto& b) { b[10] = 0x7F; }},
        {"data table beyond the file", [](auto& b) { b[14] = 0x7F; }},
        {"key offset beyond the file", [](auto& b) { b[21] = 0x7F; }},
        {"length beyond the file", [](auto& b) { b[26] = 0x7F; }},
        {"length above max length", [](auto& b) { b[24] = 13; }},
        {"data offset beyond the file", [](auto& b) { b[34] = 0x7F; }},
        {"integer of 3 bytes", [](auto& b) { b[36 + 4] = 3; }},
        {"unknown format", [](auto& b) { b[23] = 0x09; }},
        {"truncated", [](auto& b) { b.resize(b.size() - 8); }},
        // Encoding the set would otherwise reserve 4 GiB for one value.
        {"max length past the data table", [](auto& b) { b[31] = 0xFF; }},
        // Both entries name "TITLE_ID" (a text and an integer).
        {"duplicate key", [](auto& b) { b[36] = b[20], b[37] = b[21]; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = bytes;
        c.damage(damaged);
        PSF psf;
        // An entry that was there before: a failed open must neither clear the set nor leave half
        // of the damaged one in it.
        psf.AddString("KEEP", "me");
        EXPECT_FALSE(psf.Open(damaged));
        ASSERT_EQ(psf.GetEntries().size(), 1u);
        EXPECT_EQ(psf.GetString("KEEP"), "me");
    }
    PSF psf;
    // The undamaged bytes do open, so each refusal above is due to its damage.
    EXPECT_TRUE(psf.Open(bytes));
    ::Test::TempDir temp;
    EXPECT_FALSE(psf.Open(temp.Path() / "missing.sfo"));
}

// Key offsets are 16-bit: a set whose keys pass 64 KiB cannot be written, nor can one larger
// than a param.sfo may be.
TEST(PsfTest, EncodeRefusesWhatTheLayoutCannotHold) {
    PSF many_keys;
    for (int i = 0; i < 2000; ++i) {
        // Each key has 39 characters, 40 bytes with its terminator, as the number is padded to
        // four digits. 2000 keys need 80,000 bytes, more than the 65,536 a 16-bit offset can
        // reach.
        many_keys.AddInteger(fmt::format("KEY_{:04}_{}", i, std::string(30, 'K')), i);
    }
    EXPECT_FALSE(many_keys.Encode().has_value());
    ::Test::TempDir temp;
    EXPECT_FALSE(many_keys.Encode(temp.Path() / "param.sfo"));
    // A refused set must not leave an empty or partial file.
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "param.sfo"));

    PSF huge;
    // The value alone is as large as a whole file may be, so the header and tables push it over.
    huge.AddBinary("BLOB", std::vector<u8>(PSF::MaxFileSize));
    EXPECT_FALSE(huge.Encode().has_value());

    // Just below the key limit still round-trips.
    PSF fits;
    // 1500 x 40 = 60,000 bytes.
    for (int i = 0; i < 1500; ++i) {
        fits.AddInteger(fmt::format("KEY_{:04}_{}", i, std::string(30, 'K')), i);
    }
    const auto bytes = fits.Encode();
    ASSERT_TRUE(bytes.has_value());
    PSF again;
    ASSERT_TRUE(again.Open(*bytes));
    // The last key added starts at 1499 x 40 = 59,960. That is above 32,767, so the offset has to
    // be read as unsigned.
    EXPECT_EQ(again.GetInteger(fmt::format("KEY_1499_{}", std::string(30, 'K'))), 1499u);
}

} // namespace
