// Trophy packs at start-up, from packs and an npbind.dat the test builds in a game folder.
#include "core/file_sys/mount_table.h"
#include "emulator/trophies.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

void PutBe32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
    }
}
void PutBe64(std::vector<u8>& b, size_t at, u64 v) {
    PutBe32(b, at, static_cast<u32>(v >> 32));
    PutBe32(b, at + 4, static_cast<u32>(v));
}

void Store(const fs::path& path, const std::vector<u8>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

/// A pack with one plain configuration file.
std::vector<u8> Pack(std::string_view config) {
    std::vector<u8> out(0x80);
    PutBe32(out, 0, 0xDCA24D00);
    PutBe32(out, 4, 3);
    PutBe32(out, 16, 1);
    PutBe32(out, 20, 0x40);
    std::memcpy(&out[0x40], "TROPCONF.SFM", 12);
    PutBe64(out, 0x40 + 32, out.size());
    PutBe64(out, 0x40 + 40, config.size());
    out.insert(out.end(), config.begin(), config.end());
    PutBe64(out, 8, out.size());
    return out;
}

std::vector<u8> NpBind(const std::vector<std::string>& ids) {
    std::vector<u8> bytes(0x80);
    PutBe32(bytes, 0, 0xD294A018);
    PutBe32(bytes, 4, 1);
    PutBe64(bytes, 16, 0x4B0);
    PutBe64(bytes, 24, ids.size());
    for (const auto& id : ids) {
        std::vector<u8> body(0x4B0);
        body[1] = 0x10;
        body[3] = 12;
        std::memcpy(&body[4], id.data(), 12);
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    PutBe64(bytes, 8, bytes.size());
    return bytes;
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Trophies : public ::testing::Test {
protected:
    void SetUp() override {
        Store(game / "sce_sys" / "npbind.dat", NpBind({"NPWR11111_00", "NPWR22222_00"}));
        fs::create_directories(home / "1");
        fs::create_directories(temp);
    }
    Core::TrophyIndexMap Extract() {
        Core::FileSys::MountTable mounts;
        mounts.Mount(game, "/app0", true);
        return Core::ExtractTrophies(mounts, "/app0/sce_sys/npbind.dat", "/app0/sce_sys/trophy",
                                     {out, home, temp}, {1, 2});
    }
    fs::path Trophy(const char* name) { return game / "sce_sys" / "trophy" / name; }

    ::Test::TempDir dir;
    fs::path game = dir.Path() / "CUSA51807";
    fs::path out = dir.Path() / "trophy";
    fs::path home = dir.Path() / "home";
    fs::path temp = dir.Path() / "tmp";
};

TEST_F(Trophies, PackNamesAndIndices) {
    const struct {
        const char* name;
        std::optional<s32> index;
    } cases[] = {
        {"trophy00.trp", 0}, {"TROPHY01.TRP", 1}, {"trophy.trp", {}}, {"trophyXX.trp", {}},
        {"trophy1.bin", {}}, {"cup01.trp", {}},   {"trophy-3.trp", -3},
        {"trophy99999999999.trp", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Core::TrophyPackIndex(c.name), c.index) << c.name;
    }
}

TEST_F(Trophies, UnpacksEachPackOnceAndCopiesItPerUser) {
    Store(Trophy("trophy00.trp"), Pack("<first/>"));
    Store(Trophy("TROPHY01.TRP"), Pack("<second/>"));
    Store(Trophy("trophy02.trp"), Pack("<third/>"));
    Store(Trophy("trophyXX.trp"), Pack("<never/>"));
    ::Test::LogCapture log;
    const auto map = Extract();
    EXPECT_EQ(map, (Core::TrophyIndexMap{{0, "NPWR11111_00"}, {1, "NPWR22222_00"}}));
    EXPECT_TRUE(log.Contains("Trophy index 2 does not have a corresponding NPCommId"));
    EXPECT_EQ(Read(out / "NPWR11111_00" / "Xml" / "TROPCONF.XML"), "<first/>");
    // Users 1 and 2 get their copies (user 2 has no folder yet: its folder is made).
    EXPECT_EQ(Read(home / "1" / "trophy" / "NPWR22222_00.xml"), "<second/>");
    EXPECT_EQ(Read(home / "2" / "trophy" / "NPWR11111_00.xml"), "<first/>");

    // A second start unpacks nothing again, but a lost user copy is made anew.
    std::ofstream{out / "NPWR11111_00" / "Xml" / "TROPCONF.XML"} << "<kept/>";
    fs::remove(home / "1" / "trophy" / "NPWR11111_00.xml");
    Extract();
    EXPECT_EQ(Read(out / "NPWR11111_00" / "Xml" / "TROPCONF.XML"), "<kept/>");
    EXPECT_EQ(Read(home / "1" / "trophy" / "NPWR11111_00.xml"), "<kept/>");
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(Trophies, DamagedUpdatePackIsTakenFromTheBaseGame) {
    Store(Trophy("trophy00.trp"), Pack("<base/>"));
    Store(dir.Path() / "CUSA51807-UPDATE" / "sce_sys" / "trophy" / "trophy00.trp", {1, 2, 3});
    ::Test::LogCapture log;
    EXPECT_EQ(Extract().size(), 1u);
    EXPECT_TRUE(log.Contains("Retrying trophy extraction with base game file"));
    EXPECT_EQ(Read(out / "NPWR11111_00" / "Xml" / "TROPCONF.XML"), "<base/>");
}

TEST_F(Trophies, MissingPiecesAreLoggedAndSkipped) {
    ::Test::LogCapture log;
    EXPECT_TRUE(Extract().empty());
    EXPECT_TRUE(log.Contains("Game does not contain a trophy directory"));
    Store(Trophy("trophy00.trp"), {0xDC, 0xA2});
    Extract();
    EXPECT_TRUE(log.Contains("Couldn't extract trophy file trophy00.trp"));
    fs::remove(game / "sce_sys" / "npbind.dat");
    EXPECT_TRUE(Extract().empty());
    EXPECT_TRUE(log.Contains("Failed to load npbind.dat file"));
}

} // namespace
