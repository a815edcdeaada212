#include "common/key_manager.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* KeyHex = "00112233445566778899AABBCCDDEEFF";

std::string Expected(const std::string& hex) {
    return "{\n    \"TrophyKeySet\": {\n        \"ReleaseTrophyKey\": \"" + hex + "\"\n    }\n}";
}

class KeyManagerTest : public ::testing::Test {
protected:
    fs::path KeysFile() const { return dir.Path() / "keys.json"; }
    void Write(const fs::path& path, const std::string& text) const {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void WriteKeys(const std::string& hex) const { Write(KeysFile(), Expected(hex)); }
    void WriteLegacy(const std::string& body) const { Write(dir.Path() / "config.toml", body); }

    ::Test::TempDir dir;
};

TEST_F(KeyManagerTest, MissingFileIsCreatedOwnerOnlyWithAnEmptyKey) {
    {
        KeyManager keys(dir.Path());
        EXPECT_TRUE(keys.LoadFromFile());
        EXPECT_TRUE(keys.GetTrophyKeySet().ReleaseTrophyKey.empty());
        EXPECT_EQ(Read(KeysFile()), Expected(""));
    }
    const auto perms = fs::status(KeysFile()).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Nothing but the key file is left behind by the write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator{}), 1);
}

TEST_F(KeyManagerTest, RoundTripWritesUpperCaseDigits) {
    WriteKeys("00112233445566778899aabbccddeeff");
    {
        KeyManager keys(dir.Path());
        ASSERT_TRUE(keys.LoadFromFile());
        EXPECT_EQ(keys.GetTrophyKeySet().ReleaseTrophyKey, KeyManager::HexStringToBytes(KeyHex));
        EXPECT_EQ(keys.GetTrophyKeySet().ReleaseTrophyKey.size(), 16u);
    }
    EXPECT_EQ(Read(KeysFile()), Expected(KeyHex));

    KeyManager again(dir.Path());
    ASSERT_TRUE(again.LoadFromFile());
    EXPECT_EQ(KeyManager::BytesToHexString(again.GetTrophyKeySet().ReleaseTrophyKey), KeyHex);
}

TEST_F(KeyManagerTest, LegacyKeyFillsAMissingOrEmptyKey) {
    WriteLegacy("[Keys]\nTrophyKey = \"00112233445566778899aabbccddeeff\"\n");
    {
        KeyManager keys(dir.Path());
        ASSERT_TRUE(keys.LoadFromFile());
        EXPECT_EQ(Read(KeysFile()), Expected(KeyHex));
    }
    WriteKeys("");
    KeyManager keys(dir.Path());
    ASSERT_TRUE(keys.LoadFromFile());
    // Written at once, not only at exit.
    EXPECT_EQ(Read(KeysFile()), Expected(KeyHex));
}

TEST_F(KeyManagerTest, BrokenLegacyConfigYieldsNoKey) {
    const std::string bodies[] = {
        "not toml at all [[[",
        "Keys = 5\n",
        "[Keys]\nTrophyKey = 12\n",
        "[Keys]\nTrophyKey = \"ABC\"\n",
        "[Other]\nTrophyKey = \"0011\"\n",
        // Not UTF-8 (a lone continuation byte inside a literal string).
        "'\xa7'",
        "[Keys]\nTrophyKey = '\xa7'\n",
        // Nested far past any real settings file, as arrays and as a dotted key.
        "[Keys]\nTrophyKey = \"0011\"\nx = " + std::string(10'000, '[') + std::string(10'000, ']') +
            "\n",
        "[Keys]\nTrophyKey = \"0011\"\n" + [] {
            std::string key = "a";
            for (int i = 0; i < 10'000; ++i) {
                key += ".a";
            }
            return key;
        }() + " = 1\n",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 60));
        WriteLegacy(body);
        KeyManager keys(dir.Path());
        EXPECT_FALSE(keys.MigrateFromConfigToml());
        EXPECT_TRUE(keys.GetTrophyKeySet().ReleaseTrophyKey.empty());
    }
}

TEST_F(KeyManagerTest, MalformedFileIsKeptAsideAndNeverOverwritten) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not json", "{\"TrophyKeySet\": {\"ReleaseTrophyKey\": \"C0FFEE0011"},
        {"odd length", Expected("001")},
        {"bad digit", Expected("00G1")},
        {"wrong type", "{\"TrophyKeySet\": {\"ReleaseTrophyKey\": 5}}"},
        {"set without key", "{\"TrophyKeySet\": {}}"},
        {"nested too deep", "{\"TrophyKeySet\": {\"ReleaseTrophyKey\": \"C0FFEE0011\"}, \"x\": " +
                                std::string(100'000, '[') + std::string(100'000, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.Path() / "keys.json.bad");
        Write(KeysFile(), c.text);
        ::Test::LogCapture log;
        {
            KeyManager keys(dir.Path());
            EXPECT_FALSE(keys.LoadFromFile());
            EXPECT_TRUE(keys.GetTrophyKeySet().ReleaseTrophyKey.empty());
        }
        EXPECT_TRUE(log.Contains("Error loading keys, using defaults: "));
        // The parser quotes what it read last; none of the key may reach the log.
        EXPECT_FALSE(log.Contains("C0FFEE"));
        EXPECT_EQ(Read(dir.Path() / "keys.json.bad"), c.text);
        EXPECT_FALSE(fs::exists(KeysFile()));
    }
}

TEST_F(KeyManagerTest, EarlierMalformedCopyIsNotReplaced) {
    Write(dir.Path() / "keys.json.bad", "first");
    Write(KeysFile(), "second");
    KeyManager keys(dir.Path());
    EXPECT_FALSE(keys.LoadFromFile());
    EXPECT_EQ(Read(dir.Path() / "keys.json.bad"), "first");
    EXPECT_EQ(Read(dir.Path() / "keys.json.bad.1"), "second");
}

TEST_F(KeyManagerTest, DocumentsWithoutTheKeySetLoadAnEmptyKey) {
    for (const char* text : {"[1, 2]", "{\"Other\": 1}"}) {
        SCOPED_TRACE(text);
        Write(KeysFile(), text);
        KeyManager keys(dir.Path());
        EXPECT_TRUE(keys.LoadFromFile());
        EXPECT_TRUE(keys.GetTrophyKeySet().ReleaseTrophyKey.empty());
    }
}

TEST_F(KeyManagerTest, UnloadedStoreWritesOnlyAfterARealChange) {
    WriteKeys(KeyHex);
    { KeyManager untouched(dir.Path()); }
    EXPECT_EQ(Read(KeysFile()), Expected(KeyHex));

    {
        KeyManager keys(dir.Path());
        keys.SetReleaseTrophyKey(KeyManager::HexStringToBytes("A0B1"));
    }
    EXPECT_EQ(Read(KeysFile()), Expected("A0B1"));
}

TEST_F(KeyManagerTest, UnreadableFileIsLeftAlone) {
    fs::create_directory(KeysFile()); // exists, but cannot be read as a file
    {
        KeyManager keys(dir.Path());
        EXPECT_FALSE(keys.LoadFromFile());
    }
    EXPECT_TRUE(fs::is_directory(KeysFile()));
    EXPECT_FALSE(fs::exists(dir.Path() / "keys.json.bad"));
}

TEST(KeyManagerHex, RejectsOddLengthAndNonDigits) {
    EXPECT_TRUE(KeyManager::HexStringToBytes("").empty());
    EXPECT_EQ(KeyManager::HexStringToBytes("0aFf"), (std::vector<u8>{0x0A, 0xFF}));
    try {
        (void)KeyManager::HexStringToBytes("abc");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid hex string length");
    }
    try {
        (void)KeyManager::HexStringToBytes("0G");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid hex character");
    }
}

} // namespace
