// libSceSaveData: initialise and terminate, mounting and unmounting, and the registration.
// What works: slots, parameters, icons, search, save memory, delete, backups and their events
// (the other sources of this folder). What only pretends: the 66 stubs of the export list
// (cloud, USB, accounts, debugging), which log and answer success.
#include "core/libraries/save_data/savedata.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/file_format/psf.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/libs.h"
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/savedata_internal.h"
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Libraries::SaveData {

namespace fs = std::filesystem;

// Guards g_state and g_slot_table. The mutex is not recursive, so helpers that lock it themselves
// (IsInitialized, IsFolderMounted) must not be called while it is held, whereas
// FindSlotByMountPoint and saveDataMount rely on the caller holding it. The backup thread is
// started and stopped only after the lock is released.
std::mutex g_library_mutex;
LibraryState g_state;
// A null entry is a free slot. An instance sits at the index it was constructed with, which is why
// Umount can clear its entry through GetSlotNum().
std::array<std::unique_ptr<SaveInstance>, SaveInstance::kMaxSlots> g_slot_table;

namespace {

// Null means the real volume is asked. It is atomic because the setter does not take
// g_library_mutex.
std::atomic<FreeSpaceProbe> g_free_space_probe{nullptr};

// May be called again while initialised: the title and firmware version are chosen afresh, and
// slots already mounted stay in the table.
s32 CommonInitialize() {
    LOG_DEBUG(Lib_SaveData, "called");
    ForgetFolderSizes();
    {
        std::scoped_lock lock{g_library_mutex};
        const auto& info = Common::ElfInfo::Instance();
        g_state.initialized = true;
        g_state.save_title = ChooseSaveTitle();
        // Zero stands for an unknown firmware and compares as older than every threshold below.
        // With 0, corruption is ignored on mount, mount_status is left alone, the pending-backup
        // check is skipped and terminate unmounts slots instead of refusing.
        g_state.firmware_version = info.initialized ? info.FirmwareVer() : 0;
    }
    Backup::StartThread();
    return 0;
}

// One shape for the arguments of all three mounts. dir_name is still the game's pointer here;
// saveDataMount copies and checks the text.
struct MountRequest {
    s32 user_id;
    const OrbisSaveDataDirName* dir_name;
    u64 blocks;
    u32 mode;
};

// Turns a host failure during mounting into a status for the game. The code illegal_byte_sequence
// is the marker for corrupt save data; whatever is neither that nor a full disk becomes INTERNAL.
s32 MapMountError(const fs::filesystem_error& e) {
    if (e.code() == std::errc::illegal_byte_sequence) {
        LOG_ERROR(Lib_SaveData, "Corrupted save data");
        return ORBIS_SAVE_DATA_ERROR_BROKEN;
    }
    if (e.code() == std::errc::no_space_on_device) {
        return ORBIS_SAVE_DATA_ERROR_NO_SPACE;
    }
    LOG_ERROR(Lib_SaveData, "Failed to mount save data: {}", e.what());
    return ORBIS_SAVE_DATA_ERROR_INTERNAL;
}

/// Free bytes on the volume of the "Saves" folder, creating the folder first.
std::optional<u64> FreeSpace() {
    // Loaded once into a local, so the pointer tested is the pointer called even if the probe is
    // replaced meanwhile.
    if (const FreeSpaceProbe probe = g_free_space_probe.load()) {
        return probe();
    }
    std::error_code ec;
    const fs::path& saves = Common::FS::GetUserPath(Common::FS::PathType::SavesDir);
    // The query below needs an existing path. Only ec is examined, because create_directories also
    // returns false when the folder is already there.
    fs::create_directories(saves, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto space = fs::space(saves, ec);
    if (ec) {
        return std::nullopt;
    }
    return space.available;
}

/// The common body of the three mounts; called with g_library_mutex held. The result record
/// is a host copy, written back by the caller.
s32 saveDataMount(const MountRequest& request, std::string_view title_id,
                  OrbisSaveDataMountResult& result) {
    if (request.user_id < 0) {
        return ORBIS_SAVE_DATA_ERROR_INVALID_USER;
    }
    if (request.dir_name == nullptr) {
        LOG_INFO(Lib_SaveData, "called without dirName");
        return ORBIS_SAVE_DATA_ERROR_PARAMETER;
    }
    // Copied once into host memory, so the name that is checked is the same one that later builds
    // the path, whatever the game writes to its buffer in between.
    const auto dir_name = ReadFolderName(request.dir_name, kDirNameBytes);
    if (!dir_name || !IsUsableFolderName(title_id)) {
        return ORBIS_SAVE_DATA_ERROR_PARAMETER;
    }
    const u32 fw = g_state.firmware_version;
    const fs::path folder = SaveInstance::SlotFolderOf(request.user_id, title_id, *dir_name);
    // A folder whose backup is still pending is refused, so the game does not change files that
    // are yet to be copied. The check is skipped when the firmware is unknown.
    if (fw != 0 && Backup::IsBackupPending(folder)) {
        return ORBIS_SAVE_DATA_ERROR_BACKUP_BUSY;
    }
    const bool create = (request.mode & ORBIS_SAVE_DATA_MOUNT_MODE_CREATE) != 0;
    // With the create bit the slot must be new, so create-if-missing adds nothing to it.
    const bool create_if_missing = !create &&
                                   (request.mode & ORBIS_SAVE_DATA_MOUNT_MODE_CREATE_IF_MISSING) &&
                                   fw >= 0x04500000;
    const bool ignore_corrupt =
        (request.mode & ORBIS_SAVE_DATA_MOUNT_MODE_IGNORE_CORRUPTION) || fw < 0x01600000;

    // One walk finds both a clash and the lowest free entry. It must not stop at the first free
    // entry, since the same directory may be mounted further on; BUSY therefore takes precedence
    // over MOUNT_FULL. The comparison uses the directory name alone.
    std::optional<u32> free_entry;
    for (u32 i = 0; i < SaveInstance::kMaxSlots; ++i) {
        const auto& slot = g_slot_table[i];
        if (slot && slot->GetDirName() == *dir_name) {
            return ORBIS_SAVE_DATA_ERROR_BUSY;
        }
        if (!slot && !free_entry) {
            free_entry = i;
        }
    }
    if (!free_entry) {
        return ORBIS_SAVE_DATA_ERROR_MOUNT_FULL;
    }
    // Owned locally until the last step, so each early return below destroys the instance and
    // leaves the table entry free.
    auto instance = std::make_unique<SaveInstance>(*free_entry, request.user_id,
                                                   std::string{title_id}, *dir_name,
                                                   static_cast<s32>(request.blocks));
    bool created = false;
    if (create || create_if_missing) {
        // Plain create demands a new slot. Create-if-missing falls through for an existing one and
        // mounts it without the block and space checks.
        if (create && instance->Exists()) {
            return ORBIS_SAVE_DATA_ERROR_EXISTS;
        }
        if (!instance->Exists()) {
            // A count out of range is only logged and the mount goes on; the space needed is
            // worked out from the instance's own GetMaxBlocks().
            if (request.blocks < static_cast<u64>(SaveInstance::kMinBlocks) ||
                request.blocks > static_cast<u64>(SaveInstance::kMaxBlocks)) {
                LOG_INFO(Lib_SaveData, "called with invalid block size");
            }
            const auto available = FreeSpace();
            if (!available) {
                LOG_ERROR(Lib_SaveData, "The free space of the save folder cannot be read");
                return ORBIS_SAVE_DATA_ERROR_INTERNAL;
            }
            // Widened to 64 bits before multiplying, so a large block count cannot overflow.
            const u64 needed = static_cast<u64>(instance->GetMaxBlocks()) * kSaveBlockBytes;
            if (*available < needed) {
                // Tells the game how many blocks are lacking: if 100 blocks are needed and 60 are
                // free, it reports 40. The comparison above keeps the unsigned subtraction from
                // wrapping.
                result.required_blocks = (needed - *available) / kSaveBlockBytes;
                return ORBIS_SAVE_DATA_ERROR_NO_SPACE;
            }
            // Set only where the slot was absent, because after SetupAndMount the difference can
            // no longer be seen.
            created = true;
        }
    } else if (!instance->Exists()) {
        return ORBIS_SAVE_DATA_ERROR_NOT_FOUND;
    }
    try {
        instance->SetupAndMount(request.mode & ORBIS_SAVE_DATA_MOUNT_MODE_READ_ONLY,
                                request.mode & ORBIS_SAVE_DATA_MOUNT_MODE_COPY_ICON,
                                ignore_corrupt, false);
    } catch (const fs::filesystem_error& e) {
        return MapMountError(e);
    }
    // Cleared first and filled with at most kMountPointBytes - 1 characters, so the text stays
    // terminated. MountWithResult reads it back as a C string when it undoes a mount.
    std::memset(result.mount_point.data, 0, sizeof(result.mount_point.data));
    const std::string& mount_point = instance->GetMountPoint();
    std::memcpy(result.mount_point.data, mount_point.data(),
                std::min<size_t>(mount_point.size(), kMountPointBytes - 1));
    // Older firmware leaves mount_status as the game's record had it. CREATED is reported only for
    // create-if-missing; a plain create that made the slot reports 0.
    if (fw >= 0x04500000) {
        result.mount_status = (create_if_missing && created) ? ORBIS_SAVE_DATA_MOUNT_STATUS_CREATED
                                                             : 0;
    }
    // The mount becomes visible to the other calls only here, after everything that can fail has
    // succeeded.
    g_slot_table[*free_entry] = std::move(instance);
    return 0;
}

/// Runs a mount with the game's result record copied in and back out.
s32 MountWithResult(const MountRequest& request, std::optional<std::string_view> title_id,
                    OrbisSaveDataMountResult* guest_result) {
    OrbisSaveDataMountResult result;
    if (!Core::ReadGuestRecord(guest_result, result)) {
        LOG_INFO(Lib_SaveData, "called with invalid parameter");
        return ORBIS_SAVE_DATA_ERROR_PARAMETER;
    }
    std::scoped_lock lock{g_library_mutex};
    // Copied under the lock, because g_state.save_title may be replaced by another initialise.
    const std::string title{title_id.value_or(g_state.save_title)};
    const s32 status = saveDataMount(request, title, result);
    // NO_SPACE goes on to the write-back although it is a failure, since required_blocks has to
    // reach the game. Other failures leave the game's record untouched.
    if (status != 0 && status != ORBIS_SAVE_DATA_ERROR_NO_SPACE) {
        return status;
    }
    if (!Core::WriteGuestRecord(guest_result, result)) {
        if (status == 0) {
            // The game cannot learn the mount point: the mount is undone.
            for (auto& slot : g_slot_table) {
                if (slot && slot->GetMountPoint() ==
                                std::string_view{result.mount_point.data}) {
                    try {
                        // Unmounted before the entry is cleared. If this throws, the slot stays in
                        // the table; the game gets PARAMETER either way.
                        slot->Umount();
                    } catch (const fs::filesystem_error& e) {
                        LOG_ERROR(Lib_SaveData, "Failed to undo a mount: {}", e.what());
                        return ORBIS_SAVE_DATA_ERROR_PARAMETER;
                    }
                    slot.reset();
                }
            }
        }
        return ORBIS_SAVE_DATA_ERROR_PARAMETER;
    }
    return status;
}

// Works in two stages: the slot is unmounted and freed under the lock, then the backup is queued
// after the lock is released. Only the copied strings in backup cross that border, as the instance
// is gone by then.
s32 Umount(const OrbisSaveDataMountPoint* mountPoint, bool call_backup) {
    struct BackupTarget {
        s32 user_id;
        std::string title_id;
        std::string dir_name;
    };
    std::optional<BackupTarget> backup;
    {
        std::scoped_lock lock{g_library_mutex};
        // Checked before the argument, so a null mount point on an uninitialised library answers
        // with the not-initialised status.
        if (!g_state.initialized) {
            LOG_INFO(Lib_SaveData, "called without initialize");
            return NotInitializedStatus(g_state.firmware_version);
        }
        if (mountPoint == nullptr) {
            LOG_INFO(Lib_SaveData, "called with invalid parameter");
            return ORBIS_SAVE_DATA_ERROR_PARAMETER;
        }
        const auto mount_point = ReadMountPoint(mountPoint);
        if (!mount_point) {
            LOG_INFO(Lib_SaveData, "called with invalid parameter");
            return ORBIS_SAVE_DATA_ERROR_PARAMETER;
        }
        LOG_DEBUG(Lib_SaveData, "Umount mountPoint:{}", *mount_point);
        // The pointer belongs to the table and is good only while the lock is held and the entry
        // is not reset.
        SaveInstance* instance = FindSlotByMountPoint(*mount_point);
        if (instance == nullptr) {
            return ORBIS_SAVE_DATA_ERROR_NOT_FOUND;
        }
        try {
            instance->Umount();
        } catch (const fs::filesystem_error& e) {
            // The slot stays mounted so that the game may try again.
            LOG_ERROR(Lib_SaveData, "Failed to unmount {}: {}", *mount_point, e.what());
            return ORBIS_SAVE_DATA_ERROR_INTERNAL;
        }
        if (call_backup) {
            // Must be filled before the reset below destroys the instance these values come from.
            backup = BackupTarget{instance->GetUserId(), instance->GetTitleId(),
                                  instance->GetDirName()};
        }
        g_slot_table[instance->GetSlotNum()].reset();
    }
    if (backup) {
        // The slot is already free at this point, so a backup asked for here does not alter the
        // result: the unmount still answers 0.
        Backup::StartThread();
        Backup::NewRequest(backup->user_id, backup->title_id, backup->dir_name,
                           ORBIS_SAVE_DATA_EVENT_TYPE_UMOUNT_BACKUP);
    }
    return 0;
}

} // namespace

// Tries the parameter set's INSTALL_DIR_SAVEDATA, then the game's serial, then the fixed
// "no_serial". Whatever is returned passes IsUsableFolderName; a value such as "../X" is logged
// and skipped because of its slash.
std::string ChooseSaveTitle() {
    if (const auto dir = PSF::Instance().GetString("INSTALL_DIR_SAVEDATA")) {
        if (IsUsableFolderName(*dir)) {
            return std::string{*dir};
        }
        LOG_WARNING(Lib_SaveData, "INSTALL_DIR_SAVEDATA \"{}\" is no folder name; ignored", *dir);
    }
    const auto& info = Common::ElfInfo::Instance();
    const std::string serial = info.initialized ? std::string{info.GameSerial()} : std::string{};
    return IsUsableFolderName(serial) ? serial : std::string{"no_serial"};
}

// The status depends on the firmware: 0x01700000 gives INTERNAL, 0x02000000 the V2 code, and
// 0x02500000 or later the current one. Terminate keeps firmware_version, so calls after it still
// answer for the right firmware.
s32 NotInitializedStatus(u32 firmware_version) {
    if (firmware_version < 0x02000000) {
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    if (firmware_version < 0x02500000) {
        return ORBIS_SAVE_DATA_ERROR_NOT_INITIALIZED_V2;
    }
    return ORBIS_SAVE_DATA_ERROR_NOT_INITIALIZED;
}

// Accepts just one path component, so joining it to a parent folder cannot lead elsewhere. Both
// separators are refused on every host, and so is an embedded NUL, at which a C string would be
// cut short. Names like "a..b" pass.
bool IsUsableFolderName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Gives nullopt for null, for unreadable memory and for text that is no folder name; callers need
// no further check before building a path.
std::optional<std::string> ReadFolderName(const void* guest, size_t max_len) {
    if (guest == nullptr) {
        return std::nullopt;
    }
    auto text = Core::CopyGuestString(guest, max_len);
    if (text.status == Core::GuestStringStatus::Fault || !IsUsableFolderName(text.text)) {
        return std::nullopt;
    }
    return std::move(text.text);
}

// Needs a non-null pointer, which Umount checks beforehand. The text is not vetted as a name,
// because it is only compared with the mount points in the table.
std::optional<std::string> ReadMountPoint(const void* guest) {
    auto text = Core::CopyGuestString(guest, kMountPointBytes);
    if (text.status == Core::GuestStringStatus::Fault) {
        return std::nullopt;
    }
    return std::move(text.text);
}

// Call with g_library_mutex held, and use the result only while it stays held.
SaveInstance* FindSlotByMountPoint(std::string_view mount_point) {
    for (const auto& slot : g_slot_table) {
        if (slot && slot->GetMountPoint() == mount_point) {
            return slot.get();
        }
    }
    return nullptr;
}

// Whole blocks only: a folder of two and a half blocks counts as 2.
u64 UsedBlocks(const fs::path& folder) {
    return Common::FS::GetFolderSize(folder) / kSaveBlockBytes;
}

namespace {

// Each change bumps the generation; a size is good only for the generation read before its
// walk began, so a walk that overlapped a change is never served again.
std::atomic<u64> g_folder_size_generation{0};
struct RememberedSize {
    u64 generation;
    u64 blocks;
};
// Guards g_folder_sizes only and is held for map access, never during a folder walk, so a slow
// walk does not hold up lookups of other folders.
std::mutex g_folder_size_mutex;
std::unordered_map<std::string, RememberedSize> g_folder_sizes;
constexpr size_t kMaxRememberedSizes = 4096;

} // namespace

// Makes every remembered size stale at once without touching the map or its mutex. Stale entries
// remain until they are overwritten or pruned.
void ForgetFolderSizes() {
    g_folder_size_generation.fetch_add(1, std::memory_order_acq_rel);
}

// A mounted folder is walked each time, since its files may change without a call that bumps the
// generation.
u64 RememberedUsedBlocks(const fs::path& folder, bool mounted) {
    if (mounted) {
        return UsedBlocks(folder);
    }
    // Must be read before the walk. Example: 7 is read, a change bumps it to 8 during the walk,
    // and the size is stored under 7; the next lookup compares 7 with 8 and walks again.
    const u64 generation = g_folder_size_generation.load(std::memory_order_acquire);
    std::string key = folder.native();
    {
        std::scoped_lock lock{g_folder_size_mutex};
        if (const auto it = g_folder_sizes.find(key);
            it != g_folder_sizes.end() && it->second.generation == generation) {
            return it->second.blocks;
        }
    }
    // Runs unlocked, so two threads may measure the same folder; the later insert wins. An older
    // generation stored last only costs another walk.
    const u64 blocks = UsedBlocks(folder);
    std::scoped_lock lock{g_folder_size_mutex};
    // Keeps the map at 4096 entries or fewer. Entries of other generations go first; if it is
    // still full because all are current, everything is dropped, which costs new walks but no
    // wrong answer.
    if (g_folder_sizes.size() >= kMaxRememberedSizes) {
        std::erase_if(g_folder_sizes,
                      [generation](const auto& entry) { return entry.second.generation != generation; });
        if (g_folder_sizes.size() >= kMaxRememberedSizes) {
            g_folder_sizes.clear();
        }
    }
    g_folder_sizes.insert_or_assign(std::move(key), RememberedSize{generation, blocks});
    return blocks;
}

bool IsInitialized() {
    std::scoped_lock lock{g_library_mutex};
    return g_state.initialized;
}

// Compares whole paths by their text, so the folder must be spelled as GetSavePath() gives it.
// Takes the library's mutex itself.
bool IsFolderMounted(const fs::path& folder) {
    std::scoped_lock lock{g_library_mutex};
    for (const auto& slot : g_slot_table) {
        if (slot && slot->GetSavePath() == folder) {
            return true;
        }
    }
    return false;
}

// Passing null brings back the query of the real volume.
void SetFreeSpaceProbeForTesting(FreeSpaceProbe probe) {
    g_free_space_probe.store(probe);
}

// The backup thread is stopped before the lock is taken, in keeping with terminate. The slots are
// dropped without an explicit Umount call.
void ResetForTesting() {
    Backup::StopThread();
    ForgetFolderSizes();
    std::scoped_lock lock{g_library_mutex};
    for (auto& slot : g_slot_table) {
        slot.reset();
    }
    g_state = LibraryState{};
}

s32 sceSaveDataInitialize(void*) {
    return CommonInitialize();
}

s32 sceSaveDataInitialize2(void*) {
    return CommonInitialize();
}

s32 sceSaveDataInitialize3(void*) {
    return CommonInitialize();
}

s32 sceSaveDataTerminate() {
    LOG_DEBUG(Lib_SaveData, "called");
    // Declared first so that its destructor runs last on every return path, after the unmounts and
    // the end of the backup thread.
    const ForgetFolderSizesOnExit forget;
    s32 status = 0;
    {
        std::scoped_lock lock{g_library_mutex};
        if (!g_state.initialized) {
            return NotInitializedStatus(g_state.firmware_version);
        }
        for (auto& slot : g_slot_table) {
            if (!slot) {
                continue;
            }
            // From 0x04000000 on, one mounted slot makes terminate refuse. Nothing has been
            // unmounted by then and the library stays initialised, so the game can unmount and
            // call again.
            if (g_state.firmware_version >= 0x04000000) {
                return ORBIS_SAVE_DATA_ERROR_BUSY;
            }
            try {
                slot->Umount();
                slot.reset();
            } catch (const fs::filesystem_error& e) {
                // The slot stays mounted (a later unmount may succeed); the rest go on.
                LOG_ERROR(Lib_SaveData, "Failed to unmount {} at terminate: {}",
                          slot->GetMountPoint(), e.what());
                // The failure is remembered but does not stop the shutdown: the library still ends
                // uninitialised. As Umount needs an initialised library and initialise keeps the
                // table, a slot left here can be unmounted after the next initialise.
                status = ORBIS_SAVE_DATA_ERROR_INTERNAL;
            }
        }
        g_state.initialized = false;
    }
    // Outside the library's lock: a copy under way ends first, with its pause.
    Backup::StopThread();
    return status;
}

s32 sceSaveDataClearProgress() {
    {
        std::scoped_lock lock{g_library_mutex};
        if (!g_state.initialized) {
            LOG_INFO(Lib_SaveData, "called without initialize");
            return NotInitializedStatus(g_state.firmware_version);
        }
    }
    LOG_DEBUG(Lib_SaveData, "called");
    // An atomic write, made without the library's mutex; the previous value is not needed.
    Backup::g_backup_progress.exchange(0);
    return 0;
}

namespace {

/// The not-initialised and missing-argument checks the three mounts share.
std::optional<s32> CheckMountCall(bool have_arguments) {
    std::scoped_lock lock{g_library_mutex};
    if (!g_state.initialized) {
        LOG_INFO(Lib_SaveData, "called without initialize");
        return NotInitializedStatus(g_state.firmware_version);
    }
    if (!have_arguments) {
        LOG_INFO(Lib_SaveData, "called with invalid parameter");
        return ORBIS_SAVE_DATA_ERROR_PARAMETER;
    }
    return std::nullopt;
}

} // namespace

s32 sceSaveDataMount(const OrbisSaveDataMount* mount, OrbisSaveDataMountResult* mount_result) {
    OrbisSaveDataMount record{};
    // After this one copy the game's record is not read again. record.dir_name is still a game
    // pointer, whose text is checked in saveDataMount.
    const bool readable = mount != nullptr && Core::ReadGuestRecord(mount, record);
    if (const auto status =
            CheckMountCall(readable && record.dir_name != nullptr && mount_result != nullptr)) {
        return *status;
    }
    LOG_DEBUG(Lib_SaveData, "called dirName: {}, mode: {:0b}, blocks: {}",
              Core::CopyGuestString(record.dir_name, kDirNameBytes).text, record.mount_mode,
              record.blocks);
    return MountWithResult({record.user_id, record.dir_name, record.blocks, record.mount_mode},
                           std::nullopt, mount_result);
}

// Differs from sceSaveDataMount only in the layout of the record; both feed the same MountRequest.
s32 sceSaveDataMount2(const OrbisSaveDataMount2* mount, OrbisSaveDataMountResult* mount_result) {
    OrbisSaveDataMount2 record{};
    const bool readable = mount != nullptr && Core::ReadGuestRecord(mount, record);
    if (const auto status =
            CheckMountCall(readable && record.dir_name != nullptr && mount_result != nullptr)) {
        return *status;
    }
    LOG_DEBUG(Lib_SaveData, "called dirName: {}, mode: {:0b}, blocks: {}",
              Core::CopyGuestString(record.dir_name, kDirNameBytes).text, record.mount_mode,
              record.blocks);
    return MountWithResult({record.user_id, record.dir_name, record.blocks, record.mount_mode},
                           std::nullopt, mount_result);
}

// Mounts a slot of another title the game names, read-only. No create bit is set, so the block
// count of 0 is never examined and a missing slot answers NOT_FOUND.
s32 sceSaveDataTransferringMount(const OrbisSaveDataTransferringMount* mount,
                                 OrbisSaveDataMountResult* mount_result) {
    LOG_DEBUG(Lib_SaveData, "called");
    OrbisSaveDataTransferringMount record{};
    const bool readable = mount != nullptr && Core::ReadGuestRecord(mount, record);
    if (const auto status = CheckMountCall(readable && record.title_id != nullptr &&
                                           record.dir_name != nullptr && mount_result != nullptr)) {
        return *status;
    }
    const auto title = Core::CopyGuestString(record.title_id, kTitleIdBytes);
    if (title.status == Core::GuestStringStatus::Fault || !IsUsableFolderName(title.text)) {
        return ORBIS_SAVE_DATA_ERROR_PARAMETER;
    }
    LOG_DEBUG(Lib_SaveData, "called titleId: {}, dirName: {}", title.text,
              Core::CopyGuestString(record.dir_name, kDirNameBytes).text);
    // The request borrows title.text as a view, so the local title must live until this call
    // returns.
    return MountWithResult(
        {record.user_id, record.dir_name, 0, ORBIS_SAVE_DATA_MOUNT_MODE_READ_ONLY}, title.text,
        mount_result);
}

s32 sceSaveDataUmount(const OrbisSaveDataMountPoint* mountPoint) {
    LOG_DEBUG(Lib_SaveData, "called");
    return Umount(mountPoint, false);
}

s32 sceSaveDataUmountWithBackup(const OrbisSaveDataMountPoint* mountPoint) {
    LOG_DEBUG(Lib_SaveData, "called");
    return Umount(mountPoint, true);
}

// The export list is included twice. In this pass the rows of real functions expand to nothing and
// the stub rows produce the stubs, which have to exist before the table below refers to them.
#define LIB_ROW(...)
#define LIB_STUB_ROW(...) LIB_STUB(Lib_SaveData, __VA_ARGS__)
#include "core/libraries/save_data/savedata_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW

void RegisterEntries(Core::Loader::SymbolsResolver* sym) {
    // Second pass: real and stub rows alike become table entries, so a function added to the list
    // is registered without a change here.
    static const Export Exports[] = {
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#define LIB_STUB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#include "core/libraries/save_data/savedata_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW
    };
    // Adding or removing a row in the export list stops the build until this count is changed too,
    // which catches a row lost by accident.
    static_assert(std::size(Exports) == 95);
    RegisterExports(sym, Exports, "libSceSaveData", "libSceSaveData");
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    RegisterEntries(sym);
}

} // namespace Libraries::SaveData
