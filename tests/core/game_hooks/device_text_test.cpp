// Device texts: the scan of the game's text files, the variants, the search in the game's
// loaded text and the writes when the device changes.

#include "core/file_sys/mount_table.h"
#include "core/game_hooks/device_text.h"
#include "core/game_ui.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace Test {
namespace {

namespace DeviceText = Core::DeviceText;

// The glyph takes three bytes, and the padding counts in the tests are in bytes: "Press " plus the
// glyph is 9.
const std::string Glyph = "\xEF\x82\x89";

/// A text file: each key and text zero-terminated, after a leading zero.
std::vector<u8> TextFile(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The leading zero is what lets the first key count, since the scan accepts a key only after a
    // zero byte. Later keys get theirs from the end of the text before them.
    std::vector<u8> bytes{0};
    for (const auto& [key, text] : entries) {
        bytes.insert(bytes.end(), key.begin(), key.end());
        bytes.push_back(0);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    return bytes;
}

std::vector<DeviceText::Record> Scan(const std::vector<u8>& base,
                                     const std::vector<u8>& overlay = {}) {
    std::vector<DeviceText::Record> records;
    DeviceText::ScanTexts(base, overlay, records);
    return records;
}

TEST(DeviceTextScanTest, OnlyWellFormedKeysWithDifferingVariantsMakeRecords) {
    const std::string long_key = "u_" + std::string(119, 'a'); // 121 characters
    const std::string max_key = "u_" + std::string(118, 'b');  // 120
    const auto records = Scan(TextFile({
        {"u_plain", "Jump"},                       // no variant differs
        {"u_touch", "Press the Touch Pad Button"}, // Xbox differs
        {long_key, "the Touch Pad Button"},        // too long a key
        {max_key, "the Touch Pad Button"},         // just long enough
        {"u_bad-key", "Touch Pad Button"},         // not a key character
    }));
    std::vector<std::string> keys;
    for (const auto& record : records) {
        keys.push_back(record.key);
    }
    // Records keep the order of the file, and 120 characters is the longest key accepted. The key
    // u_plain is well formed, but its text is the same for every device, so it makes no record.
    EXPECT_EQ(keys, (std::vector<std::string>{"u_touch", max_key}));
    // The game's text is 26 bytes. The glyph replaces "the Touch Pad Button", article included,
    // which leaves 9 bytes, and 17 spaces fill it up to 26 again.
    EXPECT_EQ(records[0].xbox, "Press " + Glyph + std::string(26 - 9, ' '));
    EXPECT_EQ(records[0].kbm, records[0].ps) << "no overlay";

    // A key not preceded by a zero byte is none.
    std::vector<u8> glued = TextFile({{"u_touch", "Touch Pad Button"}});
    // Byte 0 is the leading zero, so the key now follows an 'x' and is not taken, although its
    // text has an Xbox variant.
    glued[0] = 'x';
    EXPECT_TRUE(Scan(glued).empty());
}

TEST(DeviceTextScanTest, XboxTextsAreBuiltInOrDerivedAndFitTheGamesLength) {
    struct Case {
        const char* name;
        std::string key, ps, want;
    };
    // The first two rows depend on the key: their texts do not come from replacing words in the
    // game's text. The last two have a key without a built-in text, so the touch pad phrase is
    // replaced wherever it occurs, together with "the" and "with both thumbs" where present. In
    // the last row 36 bytes shrink to 3 + 4 + 3 = 10, and 26 spaces follow.
    const Case cases[] = {
        {"built in, padded", "u_stencil_sideways", "Tilt the controller",
         "Get Ready" + std::string(10, ' ')},
        {"built in, cut before a glyph", "u_protip_ftp_12", "Press and hold X", "Press and hold  "},
        {"both thumbs first", "u_other", "Press the Touch Pad Button with both thumbs",
         "Press " + Glyph + std::string(43 - 9, ' ')},
        {"twice", "u_other", "Touch Pad Button or Touch Pad Button",
         Glyph + " or " + Glyph + std::string(36 - 10, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xbox = DeviceText::XboxText(c.key, c.ps);
        EXPECT_EQ(xbox, c.want);
        // The variants are written over the loaded text in place, so one of another length would
        // leave old bytes behind or run past the end.
        EXPECT_EQ(xbox.size(), c.ps.size());
    }
}

TEST(DeviceTextScanTest, AnOverlayOfTheSameSizeGivesTheKeyboardTexts) {
    // Both menu texts are 13 bytes, "Press ESC" being padded with four spaces, so every key and
    // text lies at the same offset in the two files.
    const auto base = TextFile({{"u_menu", "Press OPTIONS"}, {"u_keep", "Same text"}});
    const auto overlay = TextFile({{"u_menu", "Press ESC    "}, {"u_keep", "Same text"}});
    const auto records = Scan(base, overlay);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kbm, "Press ESC    ");
    // Without the padding the overlay is four bytes shorter and is not used. "Press OPTIONS" has
    // no Xbox variant either, so nothing is left to record.
    const auto other_size = TextFile({{"u_menu", "Press ESC"}, {"u_keep", "Same text"}});
    EXPECT_TRUE(Scan(base, other_size).empty());
}

class DeviceTextTest : public ::testing::Test {
protected:
    // The records and the current device outlive a fixture, so they are reset both before and
    // after each test.
    DeviceTextTest() { DeviceText::ResetForTesting(); }
    ~DeviceTextTest() override { DeviceText::ResetForTesting(); }

    static void WriteFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    /// The game's text as loaded: an entry per key whose word at +8 points to key and text.
    void LoadGameText(const std::vector<std::pair<std::string, std::string>>& entries) {
        for (const auto& [key, text] : entries) {
            // A deque keeps its elements in place as it grows, which the raw addresses stored in
            // the entries and in by_hash rely on. In a vector, a short string held inside its
            // object would move.
            auto& storage = strings.emplace_back(key + '\0' + text + '\0');
            auto& entry = this->entries.emplace_back();
            entry.fill(0);
            const u64 address = reinterpret_cast<uintptr_t>(storage.data());
            std::memcpy(entry.data() + 8, &address, 8);
            by_hash[Core::GameUi::TextHash(key)] = entry.data();
        }
    }

    // Skips the key and its zero: for "u_menu", 6 characters long, the text starts at byte 7.
    // Reading stops at the next zero.
    std::string GameText(std::size_t i, std::size_t key_length) const {
        return std::string(strings[i].c_str() + key_length + 1);
    }

    DeviceText::Lookup Lookup() {
        // A hash that was not loaded gives null, which is how a text missing from the game's
        // memory looks to the search.
        return [this](u64 hash) -> const u8* {
            auto it = by_hash.find(hash);
            return it != by_hash.end() ? it->second : nullptr;
        };
    }

    TempDir temp;
    LogCapture log;
    std::deque<std::string> strings;
    std::deque<std::array<u8, 32>> entries;
    std::map<u64, const u8*> by_hash;
};

TEST_F(DeviceTextTest, TheFilesAreReadFromTheGameAndItsModsOverlay) {
    const auto game = temp.Path() / "Game";
    WriteFile(game / "art/cache/lang_english_text.xpps",
              TextFile({{"u_menu", "Press OPTIONS"}, {"u_touch", "Touch Pad Button"}}));
    WriteFile(temp.Path() / "Game-mods/art/cache/lang_english_text.xpps",
              TextFile({{"u_menu", "Press ESC    "}, {"u_touch", "Touch Pad Button"}}));
    WriteFile(game / "art/cache/lang_english_text_p.xpps", TextFile({{"u_p", "Touch Pad Button"}}));
    Core::FileSys::MountTable mounts;
    // Only the game's own directory is mounted. The Game-mods directory beside it is picked up
    // through this mount, as the keyboard text of the first record shows.
    mounts.Mount(game, "/app0", true);
    DeviceText::Load(mounts);
    const auto records = DeviceText::Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kbm, "Press ESC    ");
    // The overlay has this text unchanged, so keyboard and game text agree; the record exists for
    // its Xbox variant alone.
    EXPECT_EQ(records[1].kbm, records[1].ps);
    EXPECT_EQ(records[2].key, "u_p");
    EXPECT_TRUE(log.Contains("Device text: 3 strings differ by device"));
}

TEST_F(DeviceTextTest, TheDevicesVariantIsWrittenWhenTheDeviceChanges) {
    const auto game = temp.Path() / "Game";
    WriteFile(game / "art/cache/lang_english_text.xpps",
              TextFile({{"u_menu", "Press OPTIONS"}, {"u_gone", "Touch Pad Button"}}));
    WriteFile(temp.Path() / "Game-mods/art/cache/lang_english_text.xpps",
              TextFile({{"u_menu", "Press ESC    "}, {"u_gone", "Touch Pad Button"}}));
    Core::FileSys::MountTable mounts;
    mounts.Mount(game, "/app0", true);
    DeviceText::Load(mounts);
    // The game holds the keyboard texts (the overlay's file is what it loaded).
    LoadGameText({{"u_menu", "Press ESC    "}});
    // The search must come after the load, which supplies the keys, and before the ticks, which
    // are given only a device number. The key u_gone is in the files but not in the loaded text,
    // hence 1 of 2.
    DeviceText::Find(Lookup());
    EXPECT_TRUE(log.Contains("Device text: 1 of 2 strings found in the loaded text"));

    // Device 0 takes the keyboard text, 1 the game's own and 2 the Xbox text. The loaded text is
    // already the keyboard's, so this tick has nothing to write.
    DeviceText::Tick(0);
    EXPECT_FALSE(log.Contains("strings now for device")) << "still the keyboard";
    DeviceText::Tick(1);
    EXPECT_EQ(GameText(0, 6), "Press OPTIONS");
    DeviceText::Tick(1);
    EXPECT_EQ(log.Count("strings now for device 1"), 1u);
    DeviceText::Tick(0);
    EXPECT_EQ(GameText(0, 6), "Press ESC    ");
    DeviceText::Tick(2);
    EXPECT_EQ(GameText(0, 6), "Press OPTIONS") << "no Xbox words: the game's text";

    // The game put another text there: it is left alone from now on.
    std::memcpy(strings[0].data() + 7, "Reloaded!!!!!", 13);
    // The device does change here, from 2 to 0, but the text in memory is none of the record's
    // variants, so it is not overwritten and the logged count is 0.
    DeviceText::Tick(0);
    EXPECT_EQ(GameText(0, 6), "Reloaded!!!!!");
    EXPECT_TRUE(log.Contains("Device text: 0 strings now for device 0"));
}

} // namespace
} // namespace Test
