// A mounted slot's parameters, mount information and icon.
#include "save_data_fixture.h"
#include <array>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utime.h>

namespace SaveDataTest {
namespace {

namespace fs = std::filesystem;

// Mounts one slot at /savedata0 and reads or changes its parameters, mount information and icon
// through that mount point. Each test first builds the slot's host folder, then calls MountSlot,
// then compares the answers with the files on disk. Parameter changes live in memory while the
// slot is mounted and reach param.sfo at Umount, so file checks come after it. Tests that loop
// over cases unmount at the end of every round, since the next round rebuilds the same folder and
// expects the same mount point.
class SaveParam : public SaveDataFixture {
protected:
    void SetUp() override {
        // GoogleTest calls only this override, so the base set-up has to be run by hand.
        SaveDataFixture::SetUp();
        Init();
    }
    /// Mounts an existing slot read-write at /savedata0.
    void MountSlot(u32 mode = 0x02) {
        // ASSERT_EQ returns from the enclosing function, so this helper has to stay void.
        ASSERT_EQ(Mount("SAVE0", mode).status, 0);
    }
    OrbisSaveDataMountPoint point{"/savedata0"};
};

TEST_F(SaveParam, ReadsEachTypeWithinTheBuffer) {
    const fs::path slot = SlotFolder("SAVE0");
    fs::create_directories(slot / "sce_sys");
    PSF sfo;
    // 200 characters are longer than any buffer used below, and MAINTITLE is left out on purpose
    // to show what a missing text gives.
    sfo.AddString("SUBTITLE", std::string(200, 's'));
    sfo.AddInteger("SAVEDATA_LIST_PARAM", 0x1234);
    ASSERT_TRUE(sfo.Encode(slot / "sce_sys" / "param.sfo"));
    // Last written at 12:00:00.7: reported as 12:00:00.
    const std::time_t noon = 1'700'000'000;
    const struct timespec times[2] = {{noon, 700'000'000}, {noon, 700'000'000}};
    // Has to follow Encode, which would set a fresh time. The two entries are access and
    // modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (slot / "sce_sys" / "param.sfo").c_str(), times, 0), 0);
    MountSlot();

    OrbisSaveDataParam all{};
    size_t got = 0;
    ASSERT_EQ(sceSaveDataGetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_ALL, &all, sizeof(all), &got),
              0);
    EXPECT_EQ(got, 1328u);
    EXPECT_STREQ(all.title, "Unknown");
    // The field holds 128 bytes, so the 200 characters are cut to 127 and a NUL.
    EXPECT_EQ(std::strlen(all.subTitle), 127u);
    EXPECT_EQ(all.userParam, 0x1234u);
    EXPECT_EQ(all.mtime, noon);

    std::array<char, 20> text;
    text.fill('x');
    // The array has 20 bytes but the call is told 16: 15 characters and the NUL are written, the
    // size returned counts that NUL, and byte 16 keeps its 'x'.
    ASSERT_EQ(sceSaveDataGetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_SUB_TITLE, text.data(), 16,
                                  &got),
              0);
    EXPECT_EQ(got, 16u);
    EXPECT_EQ(std::string(text.data()), std::string(15, 's'));
    EXPECT_EQ(text[16], 'x');
    ASSERT_EQ(sceSaveDataGetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_TITLE, text.data(), 16, &got),
              0);
    // Asked for alone, a missing title is an empty text, just the NUL; only the full structure
    // fills in "Unknown".
    EXPECT_EQ(got, 1u);
    s64 mtime = 0;
    ASSERT_EQ(sceSaveDataGetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_MTIME, &mtime, 8, nullptr), 0);
    EXPECT_EQ(mtime, noon);

    struct Case {
        const char* name;
        u32 type;
        size_t size;
    };
    // The sizes are one byte short of what each type needs (1328, 4 and 8), or 0 for a text, which
    // leaves no room for the NUL. Type 6 has a plausible size, so it is refused for the type
    // alone.
    const Case refused[] = {
        {"ALL short", ORBIS_SAVE_DATA_PARAM_TYPE_ALL, 1327},
        {"text of size 0", ORBIS_SAVE_DATA_PARAM_TYPE_TITLE, 0},
        {"USER_PARAM short", ORBIS_SAVE_DATA_PARAM_TYPE_USER_PARAM, 3},
        {"MTIME short", ORBIS_SAVE_DATA_PARAM_TYPE_MTIME, 7},
        {"type 6", 6, 8},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::array<u8, 1328> buf{};
        EXPECT_EQ(sceSaveDataGetParam(&point, c.type, buf.data(), c.size, &got),
                  ORBIS_SAVE_DATA_ERROR_PARAMETER);
    }
    OrbisSaveDataMountPoint other{"/savedata1"};
    EXPECT_EQ(sceSaveDataGetParam(&other, 1, text.data(), text.size(), &got),
              ORBIS_SAVE_DATA_ERROR_NOT_MOUNTED);
}

TEST_F(SaveParam, ChangesStayInMemoryUntilTheUnmount) {
    MakeSlot(SlotFolder("SAVE0"), "before");
    // Mounted read-only on purpose: parameters can still be set, because the calls change only the
    // copy in memory.
    MountSlot(0x01);
    const char title[] = "after";
    ASSERT_EQ(sceSaveDataSetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_TITLE, title, sizeof(title)),
              0);
    const u32 user_param = 99;
    ASSERT_EQ(sceSaveDataSetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_USER_PARAM, &user_param, 4), 0);
    // Eight bytes is the right size for this type, so the refusal shows that the time cannot be
    // set at all.
    EXPECT_EQ(sceSaveDataSetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_MTIME, &user_param, 8),
              ORBIS_SAVE_DATA_ERROR_PARAMETER);
    EXPECT_EQ(sceSaveDataSetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_USER_PARAM, &user_param, 3),
              ORBIS_SAVE_DATA_ERROR_PARAMETER);
    // A text without its NUL is read only as far as the buffer goes.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(sceSaveDataSetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_DETAIL, unterminated, 3), 0);

    std::array<char, 128> text{};
    size_t got = 0;
    ASSERT_EQ(sceSaveDataGetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_TITLE, text.data(),
                                  text.size(), &got),
              0);
    EXPECT_STREQ(text.data(), "after");
    PSF on_disk;
    // Read while the slot is still mounted, before the unmount writes the new title.
    ASSERT_TRUE(on_disk.Open(SlotFolder("SAVE0") / "sce_sys" / "param.sfo"));
    EXPECT_EQ(on_disk.GetString("MAINTITLE"), "before");

    // A read-only mount writes its parameters back too.
    ASSERT_EQ(Umount("/savedata0"), 0);
    MountSlot();
    OrbisSaveDataParam all{};
    ASSERT_EQ(sceSaveDataGetParam(&point, 0, &all, sizeof(all), &got), 0);
    EXPECT_STREQ(all.title, "after");
    EXPECT_STREQ(all.detail, "abc");
    EXPECT_EQ(all.userParam, 99u);
}

TEST_F(SaveParam, MountInfoCountsEveryFileAndNeverGoesNegative) {
    MakeSlot(SlotFolder("SAVE0"), "t", 0, 100);
    MountSlot();
    const fs::path slot = SlotFolder("SAVE0");
    const u64 sfo_size = fs::file_size(slot / "sce_sys" / "param.sfo");
    // Together with param.sfo this makes 65,537 bytes, which is two blocks of 32,768 and one byte.
    // The odd byte does not count as a block, so 100 - 2 = 98 are free. If param.sfo were left
    // out, the total would fall below two blocks and 99 would be reported.
    WriteFile(slot / "sce_backup" / "big", std::string(65537 - sfo_size, 'b'));
    OrbisSaveDataMountInfo info{};
    std::memset(info.reserved, 0xAB, sizeof(info.reserved));
    ASSERT_EQ(sceSaveDataGetMountInfo(&point, &info), 0);
    EXPECT_EQ(info.blocks, 100u);
    EXPECT_EQ(info.freeBlocks, 98u);
    // The call fills in its own fields and leaves the reserved bytes as the game set them.
    EXPECT_EQ(info.reserved[31], 0xAB);
    // Two hundred blocks in a slot of 100: the unsigned subtraction would wrap, so the result has
    // to stop at 0.
    WriteFile(slot / "huge", std::string(200 * 32768, 'h'));
    ASSERT_EQ(sceSaveDataGetMountInfo(&point, &info), 0);
    EXPECT_EQ(info.freeBlocks, 0u);
}

TEST_F(SaveParam, BlockCountsOutsideTheConsolesRangeAreClamped) {
    struct Case {
        const char* name;
        u64 stored;
        u64 blocks;
    };
    // Only the lower 32 bits count, read as a signed number. 0x80000000 and 0xFFFFFFFF are
    // therefore negative and rise to the minimum of 96, like 0; 1,000,000 drops to the maximum of
    // 32768; and 0xFFFFFFFF00000100 leaves 0x100, which is 256.
    const Case cases[] = {
        {"sign bit", 0x80000000, 96},
        {"all ones", 0xFFFFFFFF, 96},
        {"nothing", 0, 96},
        {"past the largest", 1'000'000, 32768},
        {"upper half only", 0xFFFFFFFF'00000100, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSlot(SlotFolder("SAVE0"), "t", 0, c.stored);
        MountSlot();
        OrbisSaveDataMountInfo info{};
        ASSERT_EQ(sceSaveDataGetMountInfo(&point, &info), 0);
        EXPECT_EQ(info.blocks, c.blocks);
        EXPECT_LE(info.freeBlocks, c.blocks);
        ASSERT_EQ(Umount("/savedata0"), 0);
    }
}

TEST_F(SaveParam, ADamagedSlotReportsTheDefaultSizeAndKeepsItsFile) {
    const fs::path sfo = SlotFolder("SAVE0") / "sce_sys" / "param.sfo";
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"empty", [&] { WriteFile(sfo, ""); }},
        {"cut short",
         [&] {
             const std::string whole = ReadFile(sfo);
             WriteFile(sfo, whole.substr(0, whole.size() / 2));
         }},
        {"over 16 MiB", [&] { WriteFile(sfo, std::string((16 << 20) + 1, 's')); }},
        {"a directory",
         [&] {
             // The file must go first, as a directory cannot take its name. The inner folder keeps
             // a plain remove from clearing it.
             fs::remove(sfo);
             fs::create_directories(sfo / "inside");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left, including the directory standing in place of
        // param.sfo.
        fs::remove_all(SlotFolder("SAVE0"));
        MakeSlot(SlotFolder("SAVE0"), "t", 0, 100);
        c.damage();
        const bool is_file = fs::is_regular_file(sfo);
        const std::string before = is_file ? ReadFile(sfo) : "";
        MountSlot();
        OrbisSaveDataMountInfo info{};
        ASSERT_EQ(sceSaveDataGetMountInfo(&point, &info), 0);
        EXPECT_EQ(info.blocks, 32768u);
        // The bound is loose because the damaged file itself takes space: just over 16 MiB is 512
        // blocks, which leaves 32,256.
        EXPECT_GT(info.freeBlocks, 32000u);
        ASSERT_EQ(Umount("/savedata0"), 0);
        EXPECT_EQ(fs::is_regular_file(sfo), is_file);
        if (is_file) {
            // Comparing inside EXPECT_TRUE keeps a failure from printing up to 16 MiB of file
            // content.
            EXPECT_TRUE(ReadFile(sfo) == before) << "the damaged file was written over";
        }
    }
}

TEST_F(SaveParam, IconsAreCopiedWithinTheGivenSizes) {
    MakeSlot(SlotFolder("SAVE0"), "t");
    MountSlot();
    std::vector<char> buf(4096, 'n');
    OrbisSaveDataIcon icon{buf.data(), 10, 0, {}};
    EXPECT_EQ(sceSaveDataLoadIcon(&point, &icon), ORBIS_SAVE_DATA_ERROR_NOT_FOUND);
    WriteFile(SlotFolder("SAVE0") / "sce_sys" / "icon0.png", std::string(3000, 'p'));
    // The buffer is given as 10 bytes: only those are filled, while dataSize reports the full
    // 3000, so a game can tell that its buffer was too small.
    ASSERT_EQ(sceSaveDataLoadIcon(&point, &icon), 0);
    EXPECT_EQ(icon.dataSize, 3000u);
    EXPECT_EQ(std::string(buf.data(), 11), std::string(10, 'p') + "n");

    OrbisSaveDataIcon save{buf.data(), 4096, 5000, {}};
    // The smaller of the two sizes wins: dataSize says 5000 but the buffer has 4096, so 4096 bytes
    // are written.
    ASSERT_EQ(sceSaveDataSaveIcon(&point, &save), 0);
    EXPECT_EQ(fs::file_size(SlotFolder("SAVE0") / "sce_sys" / "icon0.png"), 4096u);
    // Sizes past any icon are refused before anything is read or written.
    OrbisSaveDataIcon oversized{buf.data(), 17_MB, 17_MB, {}};
    EXPECT_EQ(sceSaveDataSaveIcon(&point, &oversized), ORBIS_SAVE_DATA_ERROR_PARAMETER);
    EXPECT_EQ(fs::file_size(SlotFolder("SAVE0") / "sce_sys" / "icon0.png"), 4096u);

    // A buffer the game cannot be written to is refused, not a fault.
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    OrbisSaveDataIcon read_only{page, 4096, 0, {}};
    EXPECT_EQ(sceSaveDataLoadIcon(&point, &read_only), ORBIS_SAVE_DATA_ERROR_INTERNAL);
    ::munmap(page, 4096);

    // An icon that cannot be read leaves the game's size as it was.
    fs::remove(SlotFolder("SAVE0") / "sce_sys" / "icon0.png");
    // With a directory of that name the icon exists but cannot be read, which is an internal error
    // and not "not found".
    fs::create_directories(SlotFolder("SAVE0") / "sce_sys" / "icon0.png");
    OrbisSaveDataIcon unreadable{buf.data(), 4096, 77, {}};
    EXPECT_EQ(sceSaveDataLoadIcon(&point, &unreadable), ORBIS_SAVE_DATA_ERROR_INTERNAL);
    EXPECT_EQ(unreadable.dataSize, 77u);
    fs::remove(SlotFolder("SAVE0") / "sce_sys" / "icon0.png");

    ASSERT_EQ(Umount("/savedata0"), 0);
    MountSlot(0x01);
    EXPECT_EQ(sceSaveDataSaveIcon(&point, &save), ORBIS_SAVE_DATA_ERROR_READ_ONLY);
    OrbisSaveDataIcon no_buffer{nullptr, 10, 0, {}};
    // The icon is gone by now, yet the answer is a parameter error, so the buffer is checked
    // before the file is looked up.
    EXPECT_EQ(sceSaveDataLoadIcon(&point, &no_buffer), ORBIS_SAVE_DATA_ERROR_PARAMETER);
}

TEST_F(SaveParam, AHostileParameterFileCannotStopTheProcess) {
    // Every save key in a format it never has.
    const fs::path slot = SlotFolder("SAVE0");
    fs::create_directories(slot / "sce_sys");
    PSF sfo;
    sfo.AddInteger("MAINTITLE", 1);
    sfo.AddString("SAVEDATA_LIST_PARAM", "x");
    sfo.AddString("SAVEDATA_BLOCKS", "short");
    sfo.AddString("KEEP", "kept");
    ASSERT_TRUE(sfo.Encode(slot / "sce_sys" / "param.sfo"));
    MountSlot();
    OrbisSaveDataParam all{};
    size_t got = 0;
    // Each value is set over an entry of the wrong format, which has to be replaced and not
    // trusted for its type.
    EXPECT_EQ(sceSaveDataSetParam(&point, 0, &all, sizeof(all)), 0);
    const u32 value = 3;
    EXPECT_EQ(sceSaveDataSetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_USER_PARAM, &value, 4), 0);
    EXPECT_EQ(sceSaveDataGetParam(&point, 0, &all, sizeof(all), &got), 0);
    OrbisSaveDataMountInfo info{};
    ASSERT_EQ(sceSaveDataGetMountInfo(&point, &info), 0);
    // A block count in the wrong format is treated like an unreadable file and gives the largest
    // size.
    EXPECT_EQ(info.blocks, 32768u);
    ASSERT_EQ(Umount("/savedata0"), 0);
    PSF read;
    ASSERT_TRUE(read.Open(slot / "sce_sys" / "param.sfo"));
    // Keys the module does not use survive the rewrite, and the list parameter, stored as text
    // before, is now an integer.
    EXPECT_EQ(read.GetString("KEEP"), "kept");
    EXPECT_EQ(read.GetInteger("SAVEDATA_LIST_PARAM"), 3u);
}

} // namespace
} // namespace SaveDataTest
