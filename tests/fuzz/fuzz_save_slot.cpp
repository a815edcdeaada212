// A save slot the game finds on disk, and the calls a game makes on it: the input gives the
// slot's param.sfo and icon0.png (and whether the damage marker is left behind), then a
// sequence of calls (one byte picks the call, the next bytes its arguments): mounts in every
// mode, parameters read and written, mount information, icons loaded and saved, directory-name
// searches, save memory set up, written and read, and unmounts with and without a backup.
// Each input starts from an empty save folder and a freshly initialised library.
#include "common/elf_info.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/save_memory.h"
#include "core/libraries/save_data/savedata.h"
#include "fuzz_support.h"
#include "fuzz_support_bytes.h"
#include <array>
#include <cstdio>
#include <string>
#include <vector>

using namespace Libraries::SaveData;

namespace {

// Turns one input into files in a save folder and then into at most 48 library calls. A single
// Fuzz::Bytes is read front to back: a layout byte, two blobs, then one byte per call followed by
// that call's arguments. Process-wide settings are made once, while the folder and the library are
// set up again for each input. The library's state outlives the entry point, so the resets at its
// end must run before the next input.
constexpr const char* Title = "CUSA51807";
constexpr s32 User = 1000;

// A fixed 1 GiB, so that the answer does not vary with the host's disk.
u64 FreeBytes() {
    return 1ull << 30;
}

// The static's initialiser runs on the first call only; later calls find it done and change
// nothing.
void Prepare() {
    static const bool once = [] {
        // Has to come before the entry point asks for the save path, since that path is deleted
        // with all it holds for each input.
        Common::FS::SetUserRoot(Fuzz::WorkDir());
        auto& info = Common::ElfInfo::Instance();
        info.initialized = true;
        info.game_serial = Title;
        info.firmware_ver = 0x05050000;
        SetFreeSpaceProbeForTesting(&FreeBytes);
        Backup::SetPauseForTesting(std::chrono::milliseconds{0});
        SaveMemory::SetRetryDelayForTesting(std::chrono::milliseconds{0});
        // An empty callback takes the message box's place, so no call waits for somebody to answer
        // it.
        SaveMemory::SetMessageBox([](const std::string&) {});
        EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(1);
        return true;
    }();
    (void)once;
}

/// A part of the input: a 16-bit length and that many bytes (what is there).
std::string TakeBlob(Fuzz::Bytes& in, size_t limit) {
    // The remainder keeps the length within 0 to limit: with a limit of 2048, a stored 5000
    // becomes 5000 % 2049 = 902.
    const size_t wanted = in.Take<u16>() % (limit + 1);
    // A length that promises more than the input still holds is cut to what is there, so the copy
    // below stays inside the input.
    const size_t n = std::min(wanted, in.Left());
    std::string blob(reinterpret_cast<const char*>(in.Rest()), n);
    // Rest does not move the read position, so the copied bytes are taken here one by one;
    // otherwise they would be read again as calls.
    for (size_t i = 0; i < n; ++i) {
        in.Take<u8>();
    }
    return blob;
}

// WriteFile creates the parent folders and replaces an old file. The length is passed along, so
// NUL bytes inside the blob are written too.
void Put(const std::filesystem::path& path, const std::string& bytes) {
    Fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

OrbisSaveDataDirName DirName(Fuzz::Bytes& in) {
    static constexpr std::array<const char*, 5> Names = {"SAVE0", "SAVE1", "sce_sdmemory", "",
                                                         "SAVE0-with-a-long-name-past-32"};
    OrbisSaveDataDirName name{};
    // A byte of 7 picks entry 7 % 5 = 2, and a used-up input picks SAVE0. snprintf keeps the name
    // within the field and terminated.
    std::snprintf(name.data, sizeof(name.data), "%s", Names[in.Take<u8>() % Names.size()]);
    return name;
}

// The mount point comes from the input, not from a mount's result, so calls also reach points
// where nothing is mounted.
OrbisSaveDataMountPoint Point(Fuzz::Bytes& in) {
    OrbisSaveDataMountPoint point{};
    std::snprintf(point.data, sizeof(point.data), "/savedata%u", in.Take<u8>() % 3);
    return point;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Prepare();
    Fuzz::Bytes in{data, size};
    const auto saves = Common::FS::GetSaveDataPath(User, Title);
    std::error_code ec;
    // With the error code, a failure to delete does not throw and end the run.
    std::filesystem::remove_all(saves, ec);

    const u8 layout = in.Take<u8>();
    // Both blobs are taken whatever the layout bits say, so changing a bit does not shift the
    // bytes that the calls are read from.
    const std::string sfo = TakeBlob(in, 4096);
    const std::string icon = TakeBlob(in, 2048);
    const auto slot = saves / "SAVE0" / "sce_sys";
    if (layout & 1) {
        Put(slot / "param.sfo", sfo);
    }
    if (layout & 2) {
        Put(slot / "icon0.png", icon);
    }
    if (layout & 4) {
        Put(slot / "corrupted", "");
    }
    if (layout & 8) {
        // Puts a folder where the icon file belongs. If bit 2 has already written the file, this
        // fails into ec and the file stays.
        std::filesystem::create_directories(slot / "icon0.png", ec);
    }
    // A save-memory slot with the same parameter file.
    if (layout & 16) {
        Put(saves / "sce_sdmemory" / "sce_sys" / "param.sfo", sfo);
        Put(saves / "sce_sdmemory" / "memory.dat", icon);
    }

    // Comes after the files are in place, so the library starts with the slot already on disk.
    sceSaveDataInitialize3(nullptr);
    // Shared by all calls of one input and not cleared between them, so bytes left by one call can
    // be what a later one passes in.
    std::vector<char> buffer(8192);
    for (int call = 0; call < 48 && !in.Empty(); ++call) {
        // Values 0 to 10 have their own case and 11 falls to the default: a byte of 23 gives 23 %
        // 12 = 11, a sync.
        switch (in.Take<u8>() % 12) {
        case 0: {
            OrbisSaveDataDirName name = DirName(in);
            OrbisSaveDataMount2 mount{};
            mount.user_id = User;
            mount.dir_name = &name;
            // A zero byte lets the input give any 64-bit block count; otherwise the count is 96 to
            // 295, for example 96 + 250 % 200 = 146.
            mount.blocks = in.Take<u8>() == 0 ? in.Take<u64>() : 96 + in.Take<u16>() % 200;
            mount.mount_mode = in.Take<u8>();
            OrbisSaveDataMountResult result{};
            sceSaveDataMount2(&mount, &result);
            break;
        }
        case 1: {
            const auto point = Point(in);
            // One byte value in four unmounts with a backup.
            if (in.Take<u8>() % 4 == 0) {
                sceSaveDataUmountWithBackup(&point);
            } else {
                sceSaveDataUmount(&point);
            }
            break;
        }
        case 2: {
            const auto point = Point(in);
            const u32 type = in.Take<u8>() % 7;
            // Stays below the buffer's size, so the room told to the library is really there; zero
            // is possible.
            const size_t room = in.Take<u16>() % buffer.size();
            size_t got = 0;
            sceSaveDataGetParam(&point, type, buffer.data(), room, &got);
            break;
        }
        case 3: {
            const auto point = Point(in);
            const u32 type = in.Take<u8>() % 7;
            OrbisSaveDataParam param{};
            // At most the size of the structure, so the copy fits; whatever a shorter blob does
            // not cover stays zero.
            const std::string text = TakeBlob(in, sizeof(param));
            std::memcpy(&param, text.data(), text.size());
            // Type 0 passes the whole structure; the other types pass a size from 0 to one less
            // than it, so reads stay inside param.
            const size_t room = type == 0 ? sizeof(param) : in.Take<u16>() % sizeof(param);
            sceSaveDataSetParam(&point, type, &param, room);
            break;
        }
        case 4: {
            const auto point = Point(in);
            OrbisSaveDataMountInfo info{};
            sceSaveDataGetMountInfo(&point, &info);
            break;
        }
        case 5: {
            const auto point = Point(in);
            OrbisSaveDataIcon record{buffer.data(), in.Take<u16>() % buffer.size(), 0, {}};
            sceSaveDataLoadIcon(&point, &record);
            break;
        }
        case 6: {
            const auto point = Point(in);
            const std::string bytes = TakeBlob(in, 2048);
            std::memcpy(buffer.data(), bytes.data(), bytes.size());
            // The third field is any 16-bit value, so it can be larger than the buffer size given
            // beside it.
            OrbisSaveDataIcon record{buffer.data(), bytes.size(), in.Take<u16>(), {}};
            sceSaveDataSaveIcon(&point, &record);
            break;
        }
        case 7: {
            OrbisSaveDataDirName pattern{};
            // One byte short of the field, so the zeroed last byte always ends the pattern.
            const std::string text = TakeBlob(in, sizeof(pattern.data) - 1);
            std::memcpy(pattern.data, text.data(), text.size());
            OrbisSaveDataDirNameSearchCond cond{};
            cond.user_id = User;
            cond.dir_name = in.Take<u8>() % 2 ? &pattern : nullptr;
            cond.key = in.Take<u8>() % 7;
            cond.order = in.Take<u8>() % 3;
            const u32 capacity = in.Take<u8>() % 5;
            // One element more than the capacity told to the library, so the pointers are not null
            // even when the capacity is 0.
            std::vector<OrbisSaveDataDirName> names(capacity + 1);
            std::vector<OrbisSaveDataParam> params(capacity + 1);
            std::vector<OrbisSaveDataSearchInfo> infos(capacity + 1);
            OrbisSaveDataDirNameSearchResult result{};
            result.dirNames = names.data();
            result.dirNamesNum = capacity;
            result.params = in.Take<u8>() % 2 ? params.data() : nullptr;
            result.infos = in.Take<u8>() % 2 ? infos.data() : nullptr;
            sceSaveDataDirNameSearch(&cond, &result);
            break;
        }
        case 8: {
            OrbisSaveDataParam param{};
            OrbisSaveDataMemorySetup2 setup{};
            setup.userId = User;
            setup.memorySize = in.Take<u16>();
            setup.iconMemorySize = in.Take<u16>() % 4096;
            setup.initParam = in.Take<u8>() % 2 ? &param : nullptr;
            setup.slotId = in.Take<u8>() % 3;
            OrbisSaveDataMemorySetupResult result{};
            sceSaveDataSetupSaveDataMemory2(&setup, &result);
            break;
        }
        case 9: {
            // The size fits the buffer, but the offset is any signed 32-bit value, negative ones
            // included.
            OrbisSaveDataMemoryData part{buffer.data(), in.Take<u16>() % buffer.size(),
                                         in.Take<s32>(), {}};
            OrbisSaveDataMemorySet2 set{};
            set.userId = User;
            set.data = &part;
            // With 0 the call still carries a data pointer, but a count that says there is nothing
            // behind it.
            set.dataNum = in.Take<u8>() % 2;
            set.slotId = in.Take<u8>() % 3;
            sceSaveDataSetSaveDataMemory2(&set);
            break;
        }
        case 10: {
            OrbisSaveDataMemoryData part{buffer.data(), in.Take<u16>() % buffer.size(),
                                         in.Take<s32>(), {}};
            OrbisSaveDataParam param{};
            // The icon gets the upper half of the buffer, 4096 bytes from 4096 on; a part longer
            // than 4096 bytes overlaps it.
            OrbisSaveDataIcon record{buffer.data() + 4096, 4096, 0, {}};
            OrbisSaveDataMemoryGet2 get{};
            get.userId = User;
            // Data, parameters and icon are each left out or asked for on their own, which gives
            // all eight combinations, the empty request among them.
            get.data = in.Take<u8>() % 2 ? &part : nullptr;
            get.param = in.Take<u8>() % 2 ? &param : nullptr;
            get.icon = in.Take<u8>() % 2 ? &record : nullptr;
            get.slotId = in.Take<u8>() % 3;
            sceSaveDataGetSaveDataMemory2(&get);
            break;
        }
        default: {
            OrbisSaveDataMemorySync sync{};
            sync.userId = User;
            sync.slotId = in.Take<u8>() % 3;
            sceSaveDataSyncSaveDataMemory(&sync);
            break;
        }
        }
    }
    // Every slot mounted by the input goes with the library's state; the backup worker ends.
    ResetForTesting();
    // Nothing above returns early, and that has to stay so: these resets keep one input's slots
    // out of the next input's run.
    SaveMemory::ResetForTesting();
    Backup::ResetForTesting();
    return 0;
}
