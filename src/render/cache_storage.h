#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
#include "common/types.h"
#include "common/unique_function.h"

// The pipeline cache's store on disk: named blobs of four kinds in one folder per game, one
// file per blob, with a pack file beside the folder that holds a copy of every blob so that a
// start reads one file; or every blob an entry of one zip archive, committed at Close and
// every 60 s (libzip writes a new archive and renames it over the old one). Every blob file ends with the XXH3-64 of its bytes; a blob whose hash
// does not match is stale and reads as missing. Writes run on the store's own thread, each
// through a temporary file renamed over the blob, so a crash never leaves a torn blob.
namespace Storage {

enum class BlobType : u32 {
    Meta = 0,  ///< per-shader records
    Spirv = 1, ///< SPIR-V modules (32-bit words)
    Key = 2,   ///< pipeline records
    Bin = 3,   ///< small records: "profile", "revision"
};

/// "meta", "spv", "key", "bin".
std::string GetBlobFileExtension(BlobType type);

/// Where the store lives and what it may use, fixed at Open.
struct StoreConfig {
    /// One zip archive named after the serial in the Cache folder instead of a folder.
    bool archived = false;
    /// The user's Cache folder; the store is the folder named after the serial in it.
    std::filesystem::path cache_root;
    std::string serial;
    /// The shader-fixes mask; a mask other than 3 gets a folder of its own.
    u32 shader_fixes_mask = 3;
    /// The folder of the executable, where "shader_cache/<serial>.pack" seeds a first start
    /// (empty: no seeding).
    std::filesystem::path executable_dir;
    /// Keeps the window responsive during a long seeding (may be empty).
    std::function<void()> pump_events;
    /// The largest cache kept at Open; a larger one starts over.
    u64 size_limit = u64{2} << 30;
};

/// The pack format: "VTPK", version 1, a count, then entries of {u32 name length, name, u64
/// size, u64 write time in 100 ns units since 1601, data}.
namespace Pack {
inline constexpr u32 Magic = 0x4B505456; // "VTPK"
inline constexpr u32 Version = 1;
inline constexpr u64 HeaderSize = 12;

struct EntryView {
    std::string_view name;
    u64 size;
    u64 write_time;
    const u8* data;
};
struct Parsed {
    bool header_valid = false;
    /// Every counted entry lies whole inside the bytes.
    bool complete = false;
    /// The entries in file order up to the first that does not fit, duplicates included.
    std::vector<EntryView> entries;
};
/// Walks a pack held in memory; nothing is read outside the bytes. Bytes after the last
/// counted entry are ignored.
Parsed Parse(std::span<const u8> bytes);
/// A write time in the pack's unit from the host's (seconds and ns since 1970), and back.
u64 ToPackTime(s64 sec, s64 nsec);
void FromPackTime(u64 time, s64& sec, s64& nsec);
} // namespace Pack

class DataBase {
public:
    /// The process's store, created closed on first use.
    static DataBase& Instance();

    DataBase();
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    /// Sets the store up, seeds a first start, starts the IO thread and preloads the folder.
    /// A folder that cannot be made or tested is logged and the store stays closed. Does
    /// nothing when already open. Called before any other thread uses the store.
    void Open(const StoreConfig& config);
    bool IsOpen() const { return open; }

    /// Reads one blob into out (empty when missing or stale; unchanged when the store is
    /// closed). Words: size / 4 words, a trailing part dropped.
    void LoadVector(BlobType type, const std::string& name, std::vector<u8>& out);
    void LoadVector(BlobType type, const std::string& name, std::vector<u32>& out);
    /// Queues a write of one blob; false when the store is closed. Any thread.
    bool WriteVector(BlobType type, const std::string& name, const std::vector<u8>& data);
    bool WriteVector(BlobType type, const std::string& name, const std::vector<u32>& data);
    /// Queues the removal of one blob (nothing when it is missing), ordered with the writes;
    /// a preloaded copy of it reads as missing from now on. Any thread after the preload.
    void Remove(BlobType type, const std::string& name);
    /// Calls back once for every sound blob of the kind, on the calling thread.
    void ForEach(BlobType type, const std::function<void(std::vector<u8>&&)>& callback);
    /// Ends the preload: a stale pack is rewritten on the IO thread; reads go to the files.
    void FinishPreload();
    /// Deletes every blob and the pack.
    void Clear();
    /// Runs every queued write, stops the IO thread and closes the store.
    void Close();
    /// Returns once every write queued so far has run.
    void WaitIdle();

    const std::filesystem::path& FolderPath() const { return folder_path; }
    const std::filesystem::path& PackPath() const { return pack_path; }

    /// The default size limit, and the bound of any one file the store reads.
    static constexpr u64 SizeLimit = u64{2} << 30;

private:
    struct Entry {
        std::string name; ///< file name with extension
        u64 size;
        u64 write_time;
        const u8* data;
    };
    using Job = Common::UniqueFunction<void>;

    void Queue(Job job);
    void IoThread(std::stop_token stop);
    struct ListedFile {
        std::string name;
        u64 size;
        u64 write_time;
    };
    /// The regular files directly in the folder, one status call each (through the folder).
    std::vector<ListedFile> ListFolder() const;
    void ReadPack(std::vector<ListedFile>&& files);
    void SeedPack(const StoreConfig& config);
    void WritePack();
    void DropPreload();
    /// The data of an intact blob (its hash checked): in the preload's bytes, or in storage when
    /// read from a file or the archive. Nothing when it is missing or damaged.
    std::optional<std::span<const u8>> FindBlob(BlobType type, const std::string& name,
                                                std::vector<u8>& storage);
    bool WriteBlob(BlobType type, const std::string& name, const void* data, u64 size);
    std::filesystem::path BlobPath(BlobType type, const std::string& name) const;
    /// Removes the temporary files an interrupted write left, and takes them off the list.
    void RemoveLeftoverTemporaries(std::vector<ListedFile>& files);

    bool LoadArchived(const std::string& entry_name, std::vector<u8>& out);
    void OpenArchive();
    void CommitArchive();

    std::jthread io_thread;
    bool archived = false;
    // The archive (zip_t) and when it was last committed; reads on the caller's thread and
    // writes on the IO thread take archive_mutex (never together with queue_mutex).
    void* archive = nullptr;
    std::chrono::steady_clock::time_point last_commit;
    std::mutex archive_mutex;
    std::filesystem::path folder_path;
    std::filesystem::path pack_path;
    std::vector<u8> pack_bytes;
    std::vector<std::unique_ptr<u8[]>> file_buffers;
    std::vector<Entry> entries;
    /// Looked up by a name put together on the stack (no key string made per read).
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index;
    bool dirty = false;
    u64 size_limit = SizeLimit;
    std::atomic<bool> open{false};

    // Guards the queue and the count of jobs queued or running; no job runs under it.
    std::mutex queue_mutex;
    std::condition_variable_any queue_cv;
    std::condition_variable idle_cv;
    std::deque<Job> queue;
    u64 pending = 0;
};

} // namespace Storage
