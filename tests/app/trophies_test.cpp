// Trophy packs at start-up, from packs and an npbind.dat the test builds in a game folder.
#include "core/file_sys/mount_table.h"
#include "emulator/trophies.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/trophy_pack_builder.h"
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using ::Test::NpBind;
using ::Test::TrophyPack;

void Store(const fs::path& path, const std::vector<u8>& bytes) {
    ::Test::StoreFile(path, bytes);
}

std::string Read(const fs::path& path) {
    return ::Test::ReadWholeFile(path);
}

class Trophies : public ::testing::Test {
protected:
    void SetUp() override {
        // Two IDs give the valid trophy indices 0 and 1. Only user 1 gets a home folder, which
        // leaves user 2's to be made by the extraction.
        Store(game / "sce_sys" / "npbind.dat", NpBind({"NPWR11111_00", "NPWR22222_00"}));
        fs::create_directories(home / "1");
        fs::create_directories(temp);
    }
    // The mount table is built anew on each call, so what a second call finds from the first is
    // what lies on disk.
    Core::TrophyIndexMap Extract() {
        Core::FileSys::MountTable mounts;
        mounts.Mount(game, "/app0", true);
        return Core::ExtractTrophies(mounts, "/app0/sce_sys/npbind.dat", "/app0/sce_sys/trophy",
                                     {out, home, temp}, {1, 2});
    }
    fs::path Trophy(const char* name) { return game / "sce_sys" / "trophy" / name; }

    ::Test::TempDir dir;
    // These paths are built from dir, and members are initialised in declaration order, so dir
    // must stay declared above them.
    fs::path game = dir.Path() / "CUSA51807";
    fs::path out = dir.Path() / "trophy";
    fs::path home = dir.Path() / "home";
    fs::path temp = dir.Path() / "tmp";
};

// Prefix and extension match in either case, and the text between must be a whole number that fits
// s32. A sign is accepted, so trophy-3.trp gives -3, while 99999999999 exceeds 2147483647 and
// gives no index.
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
    Store(Trophy("trophy00.trp"), TrophyPack("<first/>"));
    Store(Trophy("TROPHY01.TRP"), TrophyPack("<second/>"));
    Store(Trophy("trophy02.trp"), TrophyPack("<third/>"));
    // This name yields no index, so the pack is left out of the map, whereas trophy02.trp yields
    // index 2 and fails only for want of a third ID.
    Store(Trophy("trophyXX.trp"), TrophyPack("<never/>"));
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
    // The marker differs from the pack's "<first/>", so finding it afterwards proves that the pack
    // was not unpacked again and that the new user copy came from the output folder.
    fs::remove(home / "1" / "trophy" / "NPWR11111_00.xml");
    Extract();
    EXPECT_EQ(Read(out / "NPWR11111_00" / "Xml" / "TROPCONF.XML"), "<kept/>");
    EXPECT_EQ(Read(home / "1" / "trophy" / "NPWR11111_00.xml"), "<kept/>");
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(Trophies, DamagedUpdatePackIsTakenFromTheBaseGame) {
    Store(Trophy("trophy00.trp"), TrophyPack("<base/>"));
    // The update folder sits beside the game folder and shares its name plus "-UPDATE". Its three
    // bytes are no valid pack.
    Store(dir.Path() / "CUSA51807-UPDATE" / "sce_sys" / "trophy" / "trophy00.trp", {1, 2, 3});
    ::Test::LogCapture log;
    EXPECT_EQ(Extract().size(), 1u);
    // The log line shows that the update's pack was tried first; the "<base/>" text alone would
    // also appear if the update were ignored.
    EXPECT_TRUE(log.Contains("Retrying trophy extraction with base game file"));
    EXPECT_EQ(Read(out / "NPWR11111_00" / "Xml" / "TROPCONF.XML"), "<base/>");
}

TEST_F(Trophies, MissingPiecesAreLoggedAndSkipped) {
    ::Test::LogCapture log;
    EXPECT_TRUE(Extract().empty());
    EXPECT_TRUE(log.Contains("Game does not contain a trophy directory"));
    // Storing the pack also creates the trophy directory, which moves the run past the first
    // failure to a pack too short to read.
    Store(Trophy("trophy00.trp"), {0xDC, 0xA2});
    Extract();
    EXPECT_TRUE(log.Contains("Couldn't extract trophy file trophy00.trp"));
    // One capture spans all three runs, so each step has to look for a message of its own.
    fs::remove(game / "sce_sys" / "npbind.dat");
    EXPECT_TRUE(Extract().empty());
    EXPECT_TRUE(log.Contains("Failed to load npbind.dat file"));
}

} // namespace
