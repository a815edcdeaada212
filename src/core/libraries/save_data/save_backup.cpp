// The backup worker: one request at a time, copied into "sce_backup_tmp", which then takes
// the place of "sce_backup" (the old one moved aside to "sce_backup_old" until the swap is
// done), so a crash mid-copy never leaves a half backup under the backup's name.
#include "core/libraries/save_data/save_backup.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "core/libraries/save_data/save_error.h"
#include "core/libraries/save_data/savedata_internal.h"
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Libraries::SaveData::Backup {

namespace fs = std::filesystem;

// Percent of the latest copy, written by the worker and readable without a lock. It drops to 0
// when a copy starts, reaches 100 after the last entry and keeps that value until the next backup
// or ResetForTesting.
std::atomic<s32> g_backup_progress{0};

namespace {

constexpr std::string_view kBackupDir = "sce_backup";
constexpr std::string_view kBackupTmpDir = "sce_backup_tmp";
constexpr std::string_view kBackupOldDir = "sce_backup_old";
constexpr std::string_view kRestoreDir = "sce_backup_restore";
// When event 21 arrives, the oldest one is dropped, so the list stays bounded even if nobody
// collects events.
constexpr size_t kMaxFinishedEvents = 20;

// StartThread moves it from NotStarted to Waiting, the worker switches between Waiting and
// Running, and StopThread goes through Stopping back to NotStarted.
std::atomic<WorkerStatus> g_worker_status{WorkerStatus::NotStarted};

// Guards starting and stopping the worker; taken before g_request_mutex.
std::mutex g_thread_mutex;
std::thread g_worker_thread;

// Guards the queue, the finished events and the two flags below. It is held only briefly, never
// during a copy, so callers that queue or ask do not wait for the disk.
std::mutex g_request_mutex;
std::condition_variable g_request_signal;
// The front request stays in the queue while it is copied and is popped only afterwards.
std::deque<Request> g_requests;
std::deque<Request> g_finished_events;
bool g_stop_requested = false; // under g_request_mutex
bool g_front_running = false;  // under g_request_mutex: the front request is being copied

// Held for the whole of a backup, a restore or a slot removal, so these never work on slot folders
// at the same time.
std::mutex g_backup_mutex;

std::mutex g_knob_mutex;
std::chrono::milliseconds g_pause{5000};
RenameHook g_rename_hook;
CopyHook g_copy_hook;

std::chrono::milliseconds Pause() {
    std::scoped_lock lock{g_knob_mutex};
    return g_pause;
}

// The hook is copied out and called without the knob lock, so a hook may itself call one of the
// setters without deadlock.
void NotifyCopy(const fs::path& entry) {
    CopyHook hook;
    {
        std::scoped_lock lock{g_knob_mutex};
        hook = g_copy_hook;
    }
    if (hook) {
        hook(entry);
    }
}

// An error returned by the hook is thrown just as a failing fs::rename would throw it, and the
// real rename is then skipped. With no hook, or a hook that returns no error, the rename takes
// place.
void Rename(const fs::path& from, const fs::path& to) {
    RenameHook hook;
    {
        std::scoped_lock lock{g_knob_mutex};
        hook = g_rename_hook;
    }
    if (hook) {
        if (const std::error_code ec = hook(from, to)) {
            throw fs::filesystem_error("rename", from, to, ec);
        }
    }
    fs::rename(from, to);
}

void RemoveIfPresent(const fs::path& path) {
    // symlink_status looks at the link itself, so a dangling link counts as present and is
    // removed; a plain exists would follow it and report nothing there.
    if (fs::exists(fs::symlink_status(path))) {
        fs::remove_all(path);
    }
}

/// Copies one slot folder into its backup; runs under g_backup_mutex.
void BackupFolder(const fs::path& folder) {
    // The folder can vanish between queueing and copying, for instance when RemoveSlotFolder gets
    // g_backup_mutex first. That counts as success: error code 0, progress untouched.
    if (!fs::exists(folder)) {
        return;
    }
    const fs::path tmp = folder / kBackupTmpDir;
    const fs::path old = folder / kBackupOldDir;
    const fs::path backup = MakeBackupPath(folder);
    // Leftovers of an interrupted run lie inside the slot folder, so they must go before the
    // listing below, or they would be copied into the backup as if they were save data.
    RemoveIfPresent(tmp);
    RemoveIfPresent(old);
    RemoveIfPresent(folder / kRestoreDir);

    // Listed before the temporary folder is created, so the copy cannot include itself. The list
    // also gives the total for the progress.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator{folder}) {
        // Without this test each backup would contain the one before it and grow with every save.
        if (entry.path().filename() != kBackupDir) {
            entries.push_back(entry.path());
        }
    }
    g_backup_progress.exchange(0);
    // create_directory returns false without throwing when the folder already exists; copying into
    // it could mix old files with new ones, so the backup ends here.
    if (!fs::create_directory(tmp)) {
        throw fs::filesystem_error("create_directory", tmp,
                                   std::make_error_code(std::errc::file_exists));
    }
    const s32 total = static_cast<s32>(entries.size());
    s32 copied = 0;
    for (const auto& entry : entries) {
        NotifyCopy(entry);
        CopyShareReadWrite(entry, tmp / entry.filename());
        ++copied;
        // Counts top-level entries, a subfolder being one whatever its size: three entries give
        // 33, 66 and 100. An empty slot never enters the loop, so there is no division by zero.
        g_backup_progress.exchange(copied * 100 / total);
    }
    const bool had_backup = fs::exists(backup);
    if (had_backup) {
        // A directory cannot be renamed over one that has content, so the previous backup has to
        // leave the name first.
        Rename(backup, old);
    }
    Rename(tmp, backup);
    if (had_backup) {
        fs::remove_all(old);
    }
}

// Runs until a stop is requested. The stop flag is looked at only in the two waits, so a copy
// already begun is always carried to its end or its error.
void BackupThreadBody() {
    Common::SetCurrentThreadName("VantorEmberlin:SaveData:BackupThread");
    while (true) {
        Request request;
        {
            std::unique_lock lock{g_request_mutex};
            g_request_signal.wait(lock, [] { return g_stop_requested || !g_requests.empty(); });
            if (g_stop_requested) {
                break;
            }
            // Copied rather than moved: the entry left in the queue must keep its folder, because
            // IsBackupPending compares it while the copy runs.
            request = g_requests.front();
            g_front_running = true;
        }
        WorkerStatus expected = WorkerStatus::Waiting;
        // Exchanged only if still Waiting; a plain store could overwrite the Stopping that
        // StopThread may have set in the meantime.
        g_worker_status.compare_exchange_strong(expected, WorkerStatus::Running);
        const std::string folder_text = Common::FS::PathToUTF8String(request.folder);
        LOG_INFO(Lib_SaveData, "Backing up the following directory: {}", folder_text);
        s32 error_code = 0;
        try {
            // Declared before the lock, so it is destroyed after the lock is released, and on an
            // exception too.
            const ForgetFolderSizesOnExit forget; // the backup lies inside the slot folder
            std::scoped_lock lock{g_backup_mutex};
            BackupFolder(request.folder);
        } catch (const fs::filesystem_error& e) {
            LOG_ERROR(Lib_SaveData, "Failed to backup {}: {}", folder_text, e.what());
            error_code = ORBIS_SAVE_DATA_ERROR_INTERNAL;
        } catch (const std::bad_alloc&) {
            LOG_ERROR(Lib_SaveData, "Failed to backup {}: out of memory", folder_text);
            error_code = ORBIS_SAVE_DATA_ERROR_INTERNAL;
        }
        LOG_DEBUG(Lib_SaveData, "Backing up the following directory: {} finished", folder_text);
        {
            std::scoped_lock lock{g_request_mutex};
            // Popped before the pause, so the folder stops being pending as soon as its copy is
            // over, although the status remains Running until the pause ends.
            g_requests.front().done = true;
            g_requests.pop_front();
            g_front_running = false;
            // Requests with this origin leave no event; their failure appears only in the log.
            if (request.origin != kOriginNoEvent) {
                request.done = true;
                request.error_code = error_code;
                g_finished_events.push_back(std::move(request));
                if (g_finished_events.size() > kMaxFinishedEvents) {
                    g_finished_events.pop_front();
                }
            }
        }
        // Backups never run back to back; a stop ends the pause at once, so a quit right
        // after a save does not wait for it (the requests queued meanwhile are dropped).
        const auto pause = Pause();
        {
            std::unique_lock lock{g_request_mutex};
            // The predicate ignores new requests, so the signal of NewRequest does not shorten the
            // pause. That signal is not lost: the wait at the top of the loop checks the queue
            // before sleeping.
            g_request_signal.wait_for(lock, pause, [] { return g_stop_requested; });
        }
        expected = WorkerStatus::Running;
        g_worker_status.compare_exchange_strong(expected, WorkerStatus::Waiting);
    }
}

/// Copies a file through host descriptors, streaming, and starts its write-back to the disk
/// without waiting for it: a backup is made again after every save, and waiting for the disk
/// would make each copy several times slower than the copy itself. Returns false (logged) when
/// either side does not open.
bool CopyFile(const fs::path& source, const fs::path& destination) {
    int in = -1;
    if (Common::Host::OpenReadDescriptor(source, in) != 0) {
        LOG_ERROR(Lib_SaveData, "Backup: failed to open source {}",
                  Common::FS::PathToUTF8String(source));
        return false;
    }
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        LOG_ERROR(Lib_SaveData, "Backup: failed to open destination {}",
                  Common::FS::PathToUTF8String(destination));
        return false;
    }
    int error = 0;
    bool use_range = true;
    std::vector<char> buffer;
    while (true) {
        ssize_t n;
        if (use_range) {
            // Null offsets make the kernel use and advance both descriptors' own positions, at
            // most 16 MiB a call. If a later call fails over to read and write, these go on
            // exactly where it stopped.
            n = ::copy_file_range(in, nullptr, out, nullptr, 16 << 20, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EINVAL)) {
                // These errors mean that the kernel or the file systems cannot do this kind of
                // copy, not that the data is bad, so the loop switches to the buffer for the rest
                // of the file.
                use_range = false;
                continue;
            }
        } else {
            buffer.resize(1 << 20);
            n = ::read(in, buffer.data(), buffer.size());
            // A write may take less than it was given: of 1000 bytes read, 600 may go first and
            // the remaining 400 on the next turn.
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out, buffer.data() + done, n - done);
                if (w < 0) {
                    // Retried here, since the outer loop's retry would read the next block and
                    // lose the unwritten rest of this one.
                    if (errno == EINTR) {
                        continue;
                    }
                    // Leaves only the inner loop; errno still holds the write's error, which the
                    // check below picks up.
                    n = -1;
                    break;
                }
                done += w;
            }
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
    }
    if (error == 0) {
        ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Closing can report a write error that came late. An earlier error is kept, as it is the
    // cause.
    if (::close(out) != 0 && error == 0) {
        error = errno;
    }
    ::close(in);
    if (error != 0) {
        // Thrown rather than returned, so that during a backup the exception leaves BackupFolder
        // before the swap and the previous backup keeps its name.
        throw fs::filesystem_error("copy", source, destination,
                                   std::error_code{error, std::generic_category()});
    }
    return true;
}

} // namespace

std::string_view StatusName(WorkerStatus status) {
    switch (status) {
    case WorkerStatus::NotStarted:
        return "NotStarted";
    case WorkerStatus::Waiting:
        return "Waiting";
    case WorkerStatus::Running:
        return "Running";
    case WorkerStatus::Stopping:
        return "Stopping";
    }
    return "Unknown";
}

WorkerStatus GetStatus() {
    return g_worker_status.load();
}

// Does nothing unless the status is NotStarted, so repeated calls are harmless. It can start the
// worker again after a StopThread.
void StartThread() {
    std::scoped_lock thread_lock{g_thread_mutex};
    if (g_worker_status.load() != WorkerStatus::NotStarted) {
        return;
    }
    LOG_DEBUG(Lib_SaveData, "Starting backup thread");
    if (g_worker_thread.joinable()) {
        // Assigning to a std::thread that is still joinable terminates the program.
        g_worker_thread.join();
    }
    {
        std::scoped_lock lock{g_request_mutex};
        g_stop_requested = false;
    }
    // Set before the thread exists: the worker expects Waiting when it takes its first request,
    // and a later store could overwrite its Running.
    g_worker_status.store(WorkerStatus::Waiting);
    g_worker_thread = std::thread{BackupThreadBody};
}

// Blocks until the worker has ended, which includes the rest of a copy under way but not its
// pause. Finished events stay available to TakeFinishedEvent.
void StopThread() {
    std::scoped_lock thread_lock{g_thread_mutex};
    const WorkerStatus status = g_worker_status.load();
    if (status == WorkerStatus::NotStarted || status == WorkerStatus::Stopping) {
        return;
    }
    LOG_DEBUG(Lib_SaveData, "Stopping backup thread");
    g_worker_status.store(WorkerStatus::Stopping);
    {
        std::scoped_lock lock{g_request_mutex};
        // Set under the mutex so that the worker cannot test the flag, miss the signal and then
        // fall asleep.
        g_stop_requested = true;
    }
    g_request_signal.notify_all();
    if (g_worker_thread.joinable()) {
        // Joined without g_request_mutex, which the worker needs to finish its request; holding it
        // here would deadlock.
        g_worker_thread.join();
    }
    {
        std::scoped_lock lock{g_request_mutex};
        // Dropped requests produce a warning but no finished event.
        for (const auto& request : g_requests) {
            LOG_WARNING(Lib_SaveData, "Backup request to {} dropped: the backup thread stopped",
                        Common::FS::PathToUTF8String(request.folder));
        }
        g_requests.clear();
        g_front_running = false;
        g_stop_requested = false;
    }
    g_worker_status.store(WorkerStatus::NotStarted);
}

// Returns true only if the request was queued; the copy itself happens later on the worker, and
// its outcome is reported through TakeFinishedEvent unless the origin asks for no event.
bool NewRequest(s32 user_id, std::string_view title_id, std::string_view dir_name, s32 origin) {
    const fs::path folder = Common::FS::GetSaveDataPath(user_id, title_id) / dir_name;
    const WorkerStatus status = g_worker_status.load();
    if (status != WorkerStatus::Waiting && status != WorkerStatus::Running) {
        LOG_ERROR(Lib_SaveData, "Called backup while status is {}. Backup request to {} ignored",
                  StatusName(status), Common::FS::PathToUTF8String(folder));
        return false;
    }
    {
        std::scoped_lock lock{g_request_mutex};
        // The status was read without this lock, so a stop may have begun since then.
        if (g_stop_requested) {
            return false;
        }
        const bool queued = std::ranges::any_of(
            g_requests, [&](const Request& r) { return r.dir_name == dir_name; });
        if (queued) {
            return false;
        }
        Request request;
        request.user_id = user_id;
        request.title_id = std::string{title_id};
        request.dir_name = std::string{dir_name};
        request.origin = origin;
        request.folder = folder;
        g_requests.push_back(std::move(request));
    }
    g_request_signal.notify_one();
    return true;
}

// True from queueing until the copy ends, the time spent waiting behind other requests included.
// Paths are compared as written, so the folder must be spelled as NewRequest builds it.
bool IsBackupPending(const fs::path& folder) {
    std::scoped_lock lock{g_request_mutex};
    const auto it = std::ranges::find_if(g_requests,
                                         [&](const Request& r) { return r.folder == folder; });
    return it != g_requests.end() && !it->done;
}

fs::path MakeBackupPath(const fs::path& folder) {
    return folder / kBackupDir;
}

// Hands out each event once, oldest first, failed backups included with their error_code; an empty
// list gives nullopt.
std::optional<Request> TakeFinishedEvent() {
    std::scoped_lock lock{g_request_mutex};
    if (g_finished_events.empty()) {
        return std::nullopt;
    }
    Request event = std::move(g_finished_events.front());
    g_finished_events.pop_front();
    return event;
}

// Works on the caller's thread and first waits for any backup under way. Returns false if the slot
// folder or its backup is missing, or if a file system step fails.
bool Restore(const fs::path& folder) {
    const std::string folder_text = Common::FS::PathToUTF8String(folder);
    LOG_INFO(Lib_SaveData, "Restoring backup for {}", folder_text);
    const ForgetFolderSizesOnExit forget;
    std::scoped_lock lock{g_backup_mutex};
    const fs::path backup = MakeBackupPath(folder);
    const fs::path staging = folder / kRestoreDir;
    try {
        if (!fs::exists(folder) || !fs::is_directory(backup)) {
            return false;
        }
        // The copy is made aside first: until it is whole, the slot is not touched.
        RemoveIfPresent(staging);
        fs::copy(backup, staging, fs::copy_options::recursive);
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to restore {}: {}", folder_text, e.what());
        std::error_code ignored;
        // The error_code form does not throw, so a failed cleanup cannot escape from this handler.
        fs::remove_all(staging, ignored);
        return false;
    }
    try {
        // Collected first, because removing entries while a directory iterator runs leaves it
        // unspecified what the iterator still returns.
        std::vector<fs::path> doomed;
        for (const auto& entry : fs::directory_iterator{folder}) {
            const auto name = entry.path().filename();
            if (name != kBackupDir && name != kRestoreDir) {
                doomed.push_back(entry.path());
            }
        }
        for (const auto& path : doomed) {
            fs::remove_all(path);
        }
        for (const auto& entry : fs::directory_iterator{staging}) {
            // Staging lies inside the slot folder, so the entries are moved by name instead of
            // being copied a second time.
            fs::rename(entry.path(), folder / entry.path().filename());
        }
        fs::remove_all(staging);
    } catch (const fs::filesystem_error& e) {
        // The staged copy stays beside the backup; the backup itself is untouched.
        LOG_ERROR(Lib_SaveData, "Failed to restore {}: {}", folder_text, e.what());
        return false;
    }
    return true;
}

void RemoveSlotFolder(const fs::path& folder) {
    {
        std::scoped_lock lock{g_request_mutex};
        // The worker marks and pops the front entry after its copy. Taking that entry away here
        // would make it pop another request, or pop from an empty queue.
        const bool skip_front = g_front_running;
        std::deque<Request> kept;
        for (size_t i = 0; i < g_requests.size(); ++i) {
            if ((i == 0 && skip_front) || g_requests[i].folder != folder) {
                kept.push_back(std::move(g_requests[i]));
            }
        }
        g_requests = std::move(kept);
    }
    // Waits for a copy of the folder under way: it must not re-create sce_backup afterwards.
    const ForgetFolderSizesOnExit forget;
    // The request lock is already released, so others can queue and ask while this waits for the
    // copy.
    std::scoped_lock lock{g_backup_mutex};
    if (fs::exists(fs::symlink_status(folder))) {
        fs::remove_all(folder);
    }
}

// Copies a folder with all it contains, or a single file. A link to a directory is not treated as
// a directory, so links cannot lead the recursion round in a circle.
void CopyShareReadWrite(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    const auto status = fs::symlink_status(source, ec);
    if (!ec && fs::is_directory(status)) {
        fs::create_directories(destination, ec);
        for (const auto& entry : fs::directory_iterator{source}) {
            CopyShareReadWrite(entry.path(), destination / entry.path().filename());
        }
        return;
    }
    CopyFile(source, destination);
}

// Applies from the next time the worker reads the pause; one already begun keeps its length.
void SetPauseForTesting(std::chrono::milliseconds pause) {
    std::scoped_lock lock{g_knob_mutex};
    g_pause = pause;
}

void SetRenameHookForTesting(RenameHook hook) {
    std::scoped_lock lock{g_knob_mutex};
    g_rename_hook = std::move(hook);
}

void SetCopyHookForTesting(CopyHook hook) {
    std::scoped_lock lock{g_knob_mutex};
    g_copy_hook = std::move(hook);
}

// Clears the events and the progress only; the queue, the worker, the pause and the hooks stay as
// they are.
void ResetForTesting() {
    std::scoped_lock lock{g_request_mutex};
    g_finished_events.clear();
    g_backup_progress.store(0);
}

} // namespace Libraries::SaveData::Backup
