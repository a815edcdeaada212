// Delete, backup, backup check, restore and the finished backups' events.
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/file_format/psf.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/savedata.h"
#include "core/libraries/save_data/savedata_internal.h"
#include <cstring>

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace {

// Logs and yields the status in one expression, so a caller can return it directly.
s32 InvalidParameter() {
    LOG_INFO(Lib_SaveData, "called with invalid parameter");
    return ORBIS_SAVE_DATA_ERROR_PARAMETER;
}

/// The slot a backup call names, read from the game's record; status set when refused.
struct SlotTarget {
    s32 user_id = 0;
    std::string title_id;
    std::string dir_name;
    // Built from the three values above it, and meaningful only when status is 0.
    fs::path folder;
    // Has to be tested before the other fields are used, since a refusal can leave them partly
    // filled.
    s32 status = 0;
};

/// Reads (user id, title id or the save title, directory name) from the three leading
/// fields the backup records share; with g_library_mutex held.
SlotTarget ReadTarget(const void* guest_record, bool use_title) {
    // Mirrors the first 24 bytes of the delete and backup records: user id at 0, title id at 8,
    // directory name at 16. The pointers still refer to the game's memory and are read through the
    // copying helpers below.
    struct Head {
        s32 user_id;
        s32 pad;
        const OrbisSaveDataTitleId* title_id;
        const OrbisSaveDataDirName* dir_name;
    } head{};
    SlotTarget target;
    if (guest_record == nullptr || !Core::CopyFromGuest(&head, guest_record, sizeof(head)) ||
        head.dir_name == nullptr) {
        target.status = InvalidParameter();
        return target;
    }
    target.user_id = head.user_id;
    // Read for the log alone, so the name shows up there even when the check that follows refuses
    // it.
    const auto dir_text = Core::CopyGuestString(head.dir_name, kDirNameBytes);
    LOG_DEBUG(Lib_SaveData, "called dirName: {}", dir_text.text);
    // A name such as ".." or "a/b" ends here; accepted, it would make the slot folder point
    // outside the title's own directory.
    const auto dir_name = ReadFolderName(head.dir_name, kDirNameBytes);
    if (!dir_name) {
        target.status = ORBIS_SAVE_DATA_ERROR_PARAMETER;
        return target;
    }
    target.dir_name = *dir_name;
    // The running game's own title is the default, kept when the caller ignores title ids or the
    // record's pointer is null.
    target.title_id = g_state.save_title;
    if (use_title && head.title_id != nullptr) {
        const auto title = ReadFolderName(head.title_id, kTitleIdBytes);
        if (!title) {
            target.status = ORBIS_SAVE_DATA_ERROR_PARAMETER;
            return target;
        }
        target.title_id = *title;
    }
    target.folder = SaveInstance::SlotFolderOf(target.user_id, target.title_id, target.dir_name);
    return target;
}

// An empty result means go on. Callers test whether a status is present, not its value, and hold
// g_library_mutex because g_state is read here.
std::optional<s32> CheckInitialized() {
    if (!g_state.initialized) {
        LOG_INFO(Lib_SaveData, "called without initialize");
        return NotInitializedStatus(g_state.firmware_version);
    }
    return std::nullopt;
}

// Needs g_library_mutex for the slot table. Paths compare by their text and not on disk, so the
// folder has to be composed the way SaveInstance::SlotFolderOf does it.
bool FolderIsMounted(const fs::path& folder) {
    for (const auto& slot : g_slot_table) {
        if (slot && slot->GetSavePath() == folder) {
            return true;
        }
    }
    return false;
}

} // namespace

s32 sceSaveDataDelete(const OrbisSaveDataDelete* del) {
    std::scoped_lock lock{g_library_mutex};
    if (const auto status = CheckInitialized()) {
        return *status;
    }
    // The record's title id is not read: a game deletes only its own slots.
    const SlotTarget target = ReadTarget(del, false);
    if (target.status != 0) {
        return target.status;
    }
    // The mutex stays held from this test through the removal, so no slot can enter the table in
    // between.
    for (const auto& slot : g_slot_table) {
        if (slot && slot->GetDirName() == target.dir_name) {
            return ORBIS_SAVE_DATA_ERROR_BUSY;
        }
    }
    try {
        // Drops the folder's queued backups and waits out a copy under way, which would
        // otherwise re-create sce_backup in the deleted slot.
        Backup::RemoveSlotFolder(target.folder);
    } catch (const fs::filesystem_error& e) {
        // A host file error becomes a status here, so that it does not unwind into the game's
        // code.
        LOG_ERROR(Lib_SaveData, "Failed to delete save data: {}", e.what());
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    return 0;
}

s32 sceSaveDataBackup(const OrbisSaveDataBackup* backup) {
    // Declared outside the locked block because the request is made after the mutex is released;
    // its strings are copies, so they stay valid without the lock.
    SlotTarget target;
    {
        std::scoped_lock lock{g_library_mutex};
        if (const auto status = CheckInitialized()) {
            return *status;
        }
        target = ReadTarget(backup, true);
        if (target.status != 0) {
            return target.status;
        }
        // A mounted slot can still be written by the game, so copying it now could catch
        // half-finished files. User, title and directory must all match: the same directory name
        // under another title does not block the request.
        for (const auto& slot : g_slot_table) {
            if (slot && slot->GetUserId() == target.user_id &&
                slot->GetTitleId() == target.title_id && slot->GetDirName() == target.dir_name) {
                return ORBIS_SAVE_DATA_ERROR_BUSY;
            }
        }
    }
    // A request refused (no worker, or one for the directory already queued) still answers 0.
    Backup::NewRequest(target.user_id, target.title_id, target.dir_name,
                       ORBIS_SAVE_DATA_EVENT_TYPE_BACKUP);
    return 0;
}

s32 sceSaveDataCheckBackupData(const OrbisSaveDataCheckBackupData* check) {
    std::unique_lock lock{g_library_mutex};
    if (const auto status = CheckInitialized()) {
        return *status;
    }
    // The whole record is needed for param and icon; ReadTarget reads the leading part again for
    // the names.
    OrbisSaveDataCheckBackupData record{};
    if (check == nullptr || !Core::ReadGuestRecord(check, record)) {
        return InvalidParameter();
    }
    const SlotTarget target = ReadTarget(check, true);
    if (target.status != 0) {
        return target.status;
    }
    LOG_DEBUG(Lib_SaveData, "called with titleId={}", target.title_id);
    if (FolderIsMounted(target.folder)) {
        return ORBIS_SAVE_DATA_ERROR_BUSY;
    }
    // The file work below needs only the local record and target, so other library calls need not
    // wait for it.
    lock.unlock();
    // Answered with a status of its own, so the game can tell a copy still to finish from a slot
    // that is mounted.
    if (Backup::IsBackupPending(target.folder)) {
        return ORBIS_SAVE_DATA_ERROR_BACKUP_BUSY;
    }
    const fs::path backup = Backup::MakeBackupPath(target.folder);
    std::error_code ec;
    // A missing backup leaves ec clear and ends as not-found; ec is set when the host could not
    // tell, for instance when access is denied, and that ends as an internal error.
    const bool has_backup = fs::exists(backup, ec);
    if (ec) {
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    if (!has_backup) {
        return ORBIS_SAVE_DATA_ERROR_NOT_FOUND;
    }
    if (record.param != nullptr) {
        PSF sfo;
        if (!SaveInstance::OpenParamSet(sfo, SaveInstance::GetParamSFOPath(backup))) {
            LOG_ERROR(Lib_SaveData, "Failed to read SFO at {}",
                      Common::FS::PathToUTF8String(backup));
            return ORBIS_SAVE_DATA_ERROR_INTERNAL;
        }
        // Needs no initialiser, as FillFromParamSet zeroes the record first; the reserved bytes
        // therefore reach the game as zeros.
        OrbisSaveDataParam param;
        param.FillFromParamSet(sfo);
        if (!Core::WriteGuestRecord(record.param, param)) {
            return InvalidParameter();
        }
    }
    // The parameters have already been delivered by now, so a failing icon returns an error with
    // param filled in.
    if (record.icon != nullptr) {
        const fs::path icon_path = backup / "sce_sys" / "icon0.png";
        // A backup without an icon is no failure: the call still returns 0 and the game's dataSize
        // keeps its old value.
        if (fs::exists(icon_path, ec)) {
            OrbisSaveDataIcon icon{};
            if (!Core::ReadGuestRecord(record.icon, icon)) {
                return InvalidParameter();
            }
            if (icon.ReadIconFile(icon_path) != 0) {
                return ORBIS_SAVE_DATA_ERROR_INTERNAL;
            }
            // Only the size is copied back, because ReadIconFile has put the picture straight into
            // the game's buffer.
            if (!Core::WriteGuestRecord(&record.icon->dataSize, icon.dataSize)) {
                return InvalidParameter();
            }
        }
    }
    return 0;
}

s32 sceSaveDataRestoreBackupData(const OrbisSaveDataRestoreBackupData* restore) {
    // Held throughout: no mount of the folder may begin while it is being replaced.
    std::scoped_lock lock{g_library_mutex};
    if (const auto status = CheckInitialized()) {
        return *status;
    }
    const SlotTarget target = ReadTarget(restore, true);
    if (target.status != 0) {
        return target.status;
    }
    if (FolderIsMounted(target.folder)) {
        return ORBIS_SAVE_DATA_ERROR_BUSY;
    }
    // Asked while the library mutex is held, which fits the lock order: that mutex comes before
    // the backup module's locks.
    if (Backup::IsBackupPending(target.folder)) {
        return ORBIS_SAVE_DATA_ERROR_BACKUP_BUSY;
    }
    std::error_code ec;
    const bool has_backup = fs::exists(Backup::MakeBackupPath(target.folder), ec);
    if (ec) {
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    if (!has_backup) {
        return ORBIS_SAVE_DATA_ERROR_NOT_FOUND;
    }
    return Backup::Restore(target.folder) ? 0 : ORBIS_SAVE_DATA_ERROR_INTERNAL;
}

// The mutex covers only the initialised test; the finished events belong to the backup module.
s32 sceSaveDataGetEventResult(const OrbisSaveDataEventParam*, OrbisSaveDataEvent* event) {
    {
        std::scoped_lock lock{g_library_mutex};
        if (const auto status = CheckInitialized()) {
            return *status;
        }
    }
    if (event == nullptr) {
        return InvalidParameter();
    }
    // Starts from the game's own bytes, so padding and whatever lies behind the new NULs go back
    // unchanged. Reading first also means an unreadable pointer returns before an event is taken.
    OrbisSaveDataEvent out{};
    if (!Core::CopyFromGuest(&out, event, 64)) {
        return InvalidParameter();
    }
    const auto finished = Backup::TakeFinishedEvent();
    if (!finished) {
        return ORBIS_SAVE_DATA_ERROR_NOT_FOUND;
    }
    out.type = finished->origin;
    out.errorCode = finished->error_code;
    out.userId = finished->user_id;
    // Nine characters and the NUL fill the ten bytes of a title id: a nine-character title is kept
    // whole, and a twelve-character one loses its last three.
    const size_t title_len = std::min<size_t>(finished->title_id.size(), 9);
    std::memcpy(out.titleId, finished->title_id.data(), title_len);
    out.titleId[title_len] = '\0';
    // At most 31 characters, so the NUL lands at index 31 at the latest, the last byte of dirName
    // and of the 64 that are copied out.
    const size_t dir_len = std::min<size_t>(finished->dir_name.size(), 31);
    std::memcpy(out.dirName, finished->dir_name.data(), dir_len);
    out.dirName[dir_len] = '\0';
    // Only the first 64 bytes are the game's to receive.
    if (!Core::CopyToGuest(event, &out, 64)) {
        return InvalidParameter();
    }
    return 0;
}

} // namespace Libraries::SaveData
