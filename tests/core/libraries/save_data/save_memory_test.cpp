// Save memory: set-up, reads and writes of the blob, parameters and icon, sync, and the
// failures that must not lose data.
#include "core/libraries/save_data/save_memory.h"
#include "save_data_fixture.h"
#include "support/failing_writes.h"
#include "support/log_capture.h"
#include <atomic>
#include <cstring>

namespace SaveDataTest {
namespace {

namespace fs = std::filesystem;

// Counts the boxes the library asked for. SetUp resets it, so a test sees only its own.
std::atomic<int> g_boxes{0};
void CountBox(const std::string&) {
    ++g_boxes;
}

// Runs the guest calls of save memory against real folders. Setup, Write and Read each fill one
// guest record for user 1000 and return what the call gave, so tests can look at the blob through
// Read and at the disk through Folder.
class SaveMemoryCalls : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
        g_boxes = 0;
        // Registered anew for each test, because the test of failed writes replaces it with null.
        SaveMemory::SetMessageBox(&CountBox);
        Init(0x05050000);
    }
    // Slot 0 has no number in its folder name, while slot 3 lives in sce_sdmemory3.
    fs::path Folder(u32 slot = 0) const {
        return SlotFolder(slot == 0 ? "sce_sdmemory" : "sce_sdmemory" + std::to_string(slot));
    }
    s32 Setup(u64 size, u32 slot = 0, u64* existed = nullptr,
              const OrbisSaveDataParam* param = nullptr) {
        OrbisSaveDataMemorySetup2 setup{};
        setup.userId = 1000;
        setup.memorySize = size;
        setup.slotId = slot;
        setup.initParam = param;
        OrbisSaveDataMemorySetupResult result{};
        // A value the library would not report by chance, so a test can see whether the result
        // record was written or left alone.
        result.existedMemorySize = 12345;
        const s32 status = sceSaveDataSetupSaveDataMemory2(&setup, &result);
        if (existed != nullptr) {
            *existed = result.existedMemorySize;
        }
        return status;
    }
    s32 Write(std::string_view bytes, s64 offset, u32 slot = 0) {
        // The same record type serves reads and writes, so its buffer is not const. The cast is
        // needed although a write only takes bytes from it.
        OrbisSaveDataMemoryData data{const_cast<char*>(bytes.data()), bytes.size(), offset, {}};
        OrbisSaveDataMemorySet2 set{};
        set.userId = 1000;
        set.data = &data;
        set.dataNum = 1;
        set.slotId = slot;
        return sceSaveDataSetSaveDataMemory2(&set);
    }
    std::string Read(size_t size, s64 offset, u32 slot = 0, s32* status = nullptr) {
        // The buffer starts full of question marks, so bytes the call did not copy can be told
        // from the zeros of an empty blob.
        std::string out(size, '?');
        OrbisSaveDataMemoryData data{out.data(), size, offset, {}};
        OrbisSaveDataMemoryGet2 get{};
        get.userId = 1000;
        get.data = &data;
        get.slotId = slot;
        const s32 s = sceSaveDataGetSaveDataMemory2(&get);
        if (status != nullptr) {
            *status = s;
        }
        return out;
    }
};

TEST_F(SaveMemoryCalls, ANewSlotHasDefaultsAndReadsAsZeros) {
    u64 existed = 1;
    ASSERT_EQ(Setup(1000, 0, &existed), 0);
    EXPECT_EQ(existed, 0u);
    PSF sfo;
    ASSERT_TRUE(sfo.Open(Folder() / "sce_sys" / "param.sfo"));
    EXPECT_EQ(sfo.GetString("SAVEDATA_DIRECTORY"), "sce_sdmemory");
    EXPECT_EQ(sfo.GetString("MAINTITLE"), "Saved Data");
    // Set-up writes the parameters but not the blob. The zeros read below come from memory, and
    // the file first appears with a write or a sync.
    EXPECT_FALSE(fs::exists(Folder() / "memory.dat"));
    EXPECT_EQ(Read(1000, 0), std::string(1000, '\0'));
    ASSERT_EQ(Setup(10, 3), 0);
    EXPECT_TRUE(fs::exists(Folder(3) / "sce_sys" / "param.sfo"));
}

TEST_F(SaveMemoryCalls, TheBlobKeepsItsFileAndGrowsOnlyForward) {
    MakeSlot(Folder(), "memory");
    WriteFile(Folder() / "memory.dat", std::string(600, 'f'));
    u64 existed = 0;
    ASSERT_EQ(Setup(1000, 0, &existed), 0);
    EXPECT_EQ(existed, 600u);
    // The 600 bytes of the file are kept and the blob is filled up with 400 zeros to the size
    // asked for.
    EXPECT_EQ(Read(1000, 0), std::string(600, 'f') + std::string(400, '\0'));
    // 200 bytes at 900: the blob and the file grow to 1,100 bytes.
    ASSERT_EQ(Write(std::string(200, 'w'), 900), 0);
    EXPECT_EQ(fs::file_size(Folder() / "memory.dat"), 1100u);
    // The read covers 900 to 1,200 but the blob ends at 1,100, so 200 bytes are copied and the
    // last 100 places of the buffer keep their question marks.
    const std::string tail = Read(300, 900);
    EXPECT_EQ(tail.substr(0, 200), std::string(200, 'w'));
    EXPECT_EQ(tail.substr(200), std::string(100, '?'));
    // Reads past the end copy nothing.
    EXPECT_EQ(Read(10, 1100), std::string(10, '?'));
    EXPECT_EQ(Read(10, 5000), std::string(10, '?'));
    // A write of no bytes is a success that changes nothing.
    ASSERT_EQ(Write({}, 900), 0);
    EXPECT_EQ(fs::file_size(Folder() / "memory.dat"), 1100u);
    EXPECT_EQ(Read(200, 900), std::string(200, 'w'));
}

TEST_F(SaveMemoryCalls, SeveralRecordsAreWrittenInOrder) {
    ASSERT_EQ(Setup(30), 0);
    const std::string a(10, 'a'), b(10, 'b'), c(10, 'c');
    // The ranges are 0 to 10, 5 to 15 and 20 to 30. The second overwrites the last five bytes of
    // the first, which shows the order, and the gap from 15 to 20 stays zero.
    OrbisSaveDataMemoryData data[3] = {{const_cast<char*>(a.data()), 10, 0, {}},
                                       {const_cast<char*>(b.data()), 10, 5, {}},
                                       {const_cast<char*>(c.data()), 10, 20, {}}};
    OrbisSaveDataMemorySet2 set{};
    set.userId = 1000;
    set.data = data;
    set.dataNum = 3;
    ASSERT_EQ(sceSaveDataSetSaveDataMemory2(&set), 0);
    EXPECT_EQ(ReadFile(Folder() / "memory.dat"),
              std::string(5, 'a') + std::string(10, 'b') + std::string(5, '\0') + c);
    // dataNum 0 writes the first record.
    set.dataNum = 0;
    data[0].offset = 25;
    ASSERT_EQ(sceSaveDataSetSaveDataMemory2(&set), 0);
    // Ten bytes at offset 25 end at 35, so the file grows by five. Were all three records skipped,
    // it would have stayed at 30.
    EXPECT_EQ(fs::file_size(Folder() / "memory.dat"), 35u);
}

TEST_F(SaveMemoryCalls, HugeOffsetsAndSizesAreRefusedWithoutTouchingTheBlob) {
    ASSERT_EQ(Setup(100), 0);
    ASSERT_EQ(Write("keep", 0), 0);
    struct Case {
        const char* name;
        u64 size;
        s64 offset;
    };
    // As an unsigned number -2 lies just below the top of the 64-bit range, so adding the size 4
    // would wrap round to 2 and look valid. In the second case the end is kMaxMemorySize + 8,
    // although the offset alone is in range.
    const Case cases[] = {
        {"offset near the top", 4, -2},
        {"end past the ceiling", 16, static_cast<s64>(SaveMemory::kMaxMemorySize) - 8},
        {"size past the ceiling", SaveMemory::kMaxMemorySize + 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char byte = 'x';
        // Only one byte stands behind the record, so the sizes must be refused before anything is
        // copied.
        OrbisSaveDataMemoryData data{&byte, c.size, c.offset, {}};
        OrbisSaveDataMemorySet2 set{};
        set.data = &data;
        EXPECT_EQ(sceSaveDataSetSaveDataMemory2(&set), ORBIS_SAVE_DATA_ERROR_PARAMETER);
        s32 status = -1;
        // A read at the same offset is no error, unlike the write.
        Read(4, c.offset, 0, &status);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(Read(4, 0), "keep");
    // The first write put the whole blob of 100 bytes on disk, not just its four, and the refused
    // writes have not changed that.
    EXPECT_EQ(fs::file_size(Folder() / "memory.dat"), 100u);
}

TEST_F(SaveMemoryCalls, AFileThatCannotBeWrittenKeepsTheBytesAndTellsTheUser) {
    ASSERT_EQ(Setup(16), 0);
    {
        // Writes fail only while this object lives. It goes away with the block, so the sync
        // further down can succeed.
        const ::Test::FailingAtomicWrites failing;
        ::Test::LogCapture log;
        // The call still reports success to the game, because the bytes are in the blob. The
        // failure goes to the log and to the user's box instead.
        EXPECT_EQ(Write("lost?", 0), 0);
        EXPECT_TRUE(log.Contains("Failed to persist save memory"));
        EXPECT_EQ(g_boxes.load(), 1);
        EXPECT_EQ(Read(5, 0), "lost?");
        // The system's own box answers at once while no overlay frames are drawn, logging the
        // message it would have shown: one more line with the text.
        SaveMemory::SetMessageBox(nullptr);
        EXPECT_EQ(Write("again", 0), 0);
        // The first write logged one line and its box went to CountBox. The second logged its own
        // line and the system box added another, which makes three.
        EXPECT_EQ(log.Count("Failed to persist save memory"), 3u);
    }
    OrbisSaveDataMemorySync sync{1000, 0, {}};
    ASSERT_EQ(sceSaveDataSyncSaveDataMemory(&sync), 0);
    // The sync writes what the blob holds now, so the bytes of the second failed write reach the
    // disk.
    EXPECT_EQ(ReadFile(Folder() / "memory.dat").substr(0, 5), "again");
}

TEST_F(SaveMemoryCalls, ParametersIconAndTheCallsRefusals) {
    OrbisSaveDataParam init{};
    std::strcpy(init.title, "first");
    ASSERT_EQ(Setup(8, 0, nullptr, &init), 0);
    OrbisSaveDataParam param{};
    std::strcpy(param.title, "second");
    param.userParam = 4;
    // The icon bytes are no real picture; they are stored and returned as they are.
    const std::string png(50, 'p');
    OrbisSaveDataIcon icon{const_cast<char*>(png.data()), png.size(), png.size(), {}};
    OrbisSaveDataMemorySet2 set{};
    set.param = &param;
    set.icon = &icon;
    // The record names neither a user nor data. The parameters and the icon are written all the
    // same.
    ASSERT_EQ(sceSaveDataSetSaveDataMemory2(&set), 0);
    PSF sfo;
    ASSERT_TRUE(sfo.Open(Folder() / "sce_sys" / "param.sfo"));
    EXPECT_EQ(sfo.GetString("MAINTITLE"), "second");

    std::string icon_out(20, '?');
    OrbisSaveDataIcon read_icon{icon_out.data(), icon_out.size(), 0, {}};
    OrbisSaveDataParam read_param{};
    OrbisSaveDataMemoryGet2 get{};
    get.param = &read_param;
    get.icon = &read_icon;
    ASSERT_EQ(sceSaveDataGetSaveDataMemory2(&get), 0);
    EXPECT_STREQ(read_param.title, "second");
    EXPECT_EQ(read_param.userParam, 4u);
    // The buffer holds 20 of the icon's 50 bytes, so the copy is cut to fit and dataSize reports
    // the bytes delivered, not the size of the icon.
    EXPECT_EQ(read_icon.dataSize, 20u);
    EXPECT_EQ(icon_out, std::string(20, 'p'));

    get.slotId = 7;
    // Slot 7 was never set up, so both the read and the sync are refused instead of creating it.
    EXPECT_EQ(sceSaveDataGetSaveDataMemory2(&get), ORBIS_SAVE_DATA_ERROR_MEMORY_NOT_READY);
    OrbisSaveDataMemorySync sync{1000, 7, {}};
    EXPECT_EQ(sceSaveDataSyncSaveDataMemory(&sync), ORBIS_SAVE_DATA_ERROR_MEMORY_NOT_READY);
    EXPECT_EQ(sceSaveDataGetSaveDataMemory2(nullptr), ORBIS_SAVE_DATA_ERROR_PARAMETER);

    // Set-up refused while the folder is mounted as a slot.
    ASSERT_EQ(Mount("sce_sdmemory", 0x02).status, 0);
    EXPECT_EQ(Setup(8), ORBIS_SAVE_DATA_ERROR_BUSY);
}

TEST_F(SaveMemoryCalls, OlderFirmwaresUseSlotZeroAndIgnoreTheInitialRecords) {
    // SetUp has already initialised the library for the newer firmware, so it is ended before
    // being started again under the older one.
    ASSERT_EQ(sceSaveDataTerminate(), 0);
    Init(0x04000000);
    OrbisSaveDataParam init{};
    std::strcpy(init.title, "ignored");
    u64 existed = 0;
    ASSERT_EQ(Setup(8, 3, &existed, &init), 0);
    EXPECT_EQ(existed, 12345u); // the result record is left alone
    // The call asked for slot 3, but the folder that gets its parameters is that of slot 0.
    EXPECT_FALSE(fs::exists(Folder(3)));
    PSF sfo;
    ASSERT_TRUE(sfo.Open(Folder() / "sce_sys" / "param.sfo"));
    EXPECT_EQ(sfo.GetString("MAINTITLE"), "Saved Data");
}

} // namespace
} // namespace SaveDataTest
