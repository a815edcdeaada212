#pragma once

#include "common/types.h"
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The backup copy of a save slot: the folder "sce_backup" inside the slot folder, made by one
// worker thread from a queue of requests, oldest first, and restored on demand. The worker is
// a host thread the module owns ("VantorEmberlin:SaveData:BackupThread"): StartThread starts
// it, StopThread stops and joins it.
//
// Locks: g_request_mutex guards the request queue and the finished events; g_backup_mutex is
// held for one whole copy or restore. The two are never held together. Callers may hold the
// library's mutex and the save-memory mutex (taken before these); the worker takes neither.
namespace Libraries::SaveData {

/// Why a backup was asked for; becomes the event type the game reads.
enum OrbisSaveDataEventType : s32 {
    ORBIS_SAVE_DATA_EVENT_TYPE_UMOUNT_BACKUP = 1,
    ORBIS_SAVE_DATA_EVENT_TYPE_BACKUP = 2,
    ORBIS_SAVE_DATA_EVENT_TYPE_SAVE_DATA_MEMORY_SYNC = 3,
};

} // namespace Libraries::SaveData

namespace Libraries::SaveData::Backup {

enum class WorkerStatus : u32 {
    NotStarted = 0,
    Waiting = 1,
    Running = 2,
    Stopping = 3,
};

/// Origin of the save-memory writes' backups, which post no event.
constexpr s32 kOriginNoEvent = 1000000;

struct Request {
    bool done = false;
    s32 user_id = 0;
    std::string title_id;
    std::string dir_name;
    s32 origin = 0;
    std::filesystem::path folder;
    /// 0, or the save-data status of a copy that failed (set when the request finishes).
    s32 error_code = 0;
};

/// Percentage 0 to 100 of the current or last copy.
extern std::atomic<s32> g_backup_progress;

std::string_view StatusName(WorkerStatus status);
WorkerStatus GetStatus();

/// Starts the worker unless one runs or is stopping.
void StartThread();
/// Asks the worker to stop, lets a copy under way finish (with its event; the pause after it
/// ends at once), drops the requests queued behind it (each logged) and returns once the
/// thread has ended; at once when none runs.
void StopThread();

/// Queues a copy of the slot folder of (user id, title id, directory name). False, queueing
/// nothing, when no worker runs or a request for the same directory name is queued.
bool NewRequest(s32 user_id, std::string_view title_id, std::string_view dir_name, s32 origin);
/// Whether a request for the folder is queued or being copied.
bool IsBackupPending(const std::filesystem::path& folder);
std::filesystem::path MakeBackupPath(const std::filesystem::path& folder);
/// The oldest finished request that posts an event, removed from the queue; nothing when none.
std::optional<Request> TakeFinishedEvent();

/// Replaces every entry of the slot folder but "sce_backup" by the backup's entries. The
/// backup is copied aside first, so a failure before the swap leaves the folder as it was.
/// False when there is no folder or no backup, or when a host step fails (logged).
bool Restore(const std::filesystem::path& folder);

/// Drops the queued (not running) requests of the folder, waits for a copy or restore under
/// way and removes the folder with everything in it. Throws the host's failure as
/// std::filesystem::filesystem_error; what was removed stays removed.
void RemoveSlotFolder(const std::filesystem::path& folder);

/// Copies a file or, recursively, a folder (links are copied as files they point at). A
/// source or destination file that does not open is logged and skipped; a failure part way
/// through a file or a folder listing is thrown as std::filesystem::filesystem_error.
void CopyShareReadWrite(const std::filesystem::path& source,
                        const std::filesystem::path& destination);

// Test knobs.
/// The pause after every finished request (5 s by default).
void SetPauseForTesting(std::chrono::milliseconds pause);
/// Called before every rename of a copy's folders; a non-zero error makes the rename fail.
using RenameHook = std::function<std::error_code(const std::filesystem::path& from,
                                                 const std::filesystem::path& to)>;
void SetRenameHookForTesting(RenameHook hook);
/// Called, without a lock of the module, before each entry of a copy is copied.
using CopyHook = std::function<void(const std::filesystem::path& entry)>;
void SetCopyHookForTesting(CopyHook hook);
/// Drops every finished event and resets the progress (the worker must not run).
void ResetForTesting();

} // namespace Libraries::SaveData::Backup
