#pragma once

#include "common/types.h"
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Core::FileSys {

/// Reader of ".zar" game archives.
///
/// Layout (all integers big-endian). The last 144 bytes are the footer: six sections as
/// (u64 offset, u64 size) - compressed data, offset records, name table, file tree, meta
/// directory, meta data - then the SHA-256 of the whole archive with this hash field zeroed,
/// the u64 total archive size, a u32 version and a u32 magic. The files' bytes form one
/// stream cut into 64 KiB blocks, each compressed with zstd (a block whose stored size is
/// exactly 64 KiB is kept uncompressed). Each offset record covers 16 blocks: the u64 archive
/// offset of its first block and 16 u16 values of (stored size - 1). The name table holds
/// length-prefixed names. The file tree is an array of 16-byte nodes, the root first: a u32
/// whose top bit marks a file and whose low 31 bits are the name's offset in the name table,
/// then for a file u32 offset-low, u32 size-low, u16 size-high, u16 offset-high (position in
/// the stream), and for a directory u32 first-child index, u32 child count, u32 reserved.
///
/// Every offset and size read from the archive is checked against the file when it is
/// opened, so lookups and reads never leave the archive. Host reads of the game's threads run
/// on the archive's own IO thread; the program's own threads, which may wait, read the host
/// file themselves (positional reads, so nothing is shared) and skip the round trip.
/// Decompressed blocks are kept in a small cache whose buffers are reused. Thread-safe.
class ZArchiveReader {
public:
    static constexpr u64 BlockSize = 64 * 1024;
    static constexpr u32 InvalidNode = 0xFFFFFFFF;

    struct DirEntry {
        std::string name;
        bool is_directory;
        u64 size;
    };

    /// Opens and checks an archive; null (with a logged reason, also given in error when
    /// that is set) when it cannot be read.
    static std::shared_ptr<ZArchiveReader> Open(const std::filesystem::path& path,
                                                std::string* error = nullptr);

    ~ZArchiveReader();
    ZArchiveReader(const ZArchiveReader&) = delete;
    ZArchiveReader& operator=(const ZArchiveReader&) = delete;

    /// Node of a '/'-separated path relative to the root ("" is the root), or InvalidNode.
    /// Names compare without regard to ASCII case.
    u32 Lookup(std::string_view relative_path) const;
    bool IsFile(u32 node) const;
    bool IsDirectory(u32 node) const;
    /// Size of a file node, 0 for anything else.
    u64 GetFileSize(u32 node) const;
    /// Entries of a directory node, in archive order; nullopt for anything else.
    std::optional<std::vector<DirEntry>> ListDirectory(u32 node) const;

    /// Reads up to size bytes of a file node from offset; the count read (short at the end of
    /// the file), or -1 when the node is not a file or the archive data is damaged.
    s64 ReadFile(u32 node, u64 offset, void* buffer, u64 size);

    /// Number of blocks of the data stream.
    u64 GetBlockCount() const { return block_count; }
    /// Where a block of the data stream is stored: archive offset and stored size (BlockSize
    /// for a block kept uncompressed); nullopt past the last block. For tools and benchmarks.
    std::optional<std::pair<u64, u64>> GetStoredBlock(u64 index) const;
    /// Position of a file node's first byte in the data stream; 0 for anything else.
    u64 GetFileStreamOffset(u32 node) const { return IsFile(node) ? nodes[node].offset : 0; }

    /// Recomputes the archive's SHA-256 and compares it with the footer.
    bool VerifyIntegrity();

    const std::filesystem::path& GetPath() const { return path; }
    /// Last-write time of the archive file as seconds and nanoseconds since 1970.
    s64 GetMTimeSec() const { return mtime_sec; }
    s64 GetMTimeNsec() const { return mtime_nsec; }

private:
    struct Node {
        u32 name_offset; // 0x7FFFFFFF for the root
        bool is_file;
        u64 offset; // file: stream offset; directory: first child
        u64 size;   // file: size; directory: child count
    };

    ZArchiveReader() = default;
    bool Load();
    /// Logs why the archive cannot be used and keeps the reason for Open.
    bool Refuse(std::string why);
    std::string_view NodeName(const Node& node) const;
    /// Reads count bytes at offset of the archive through the IO thread.
    bool ReadHost(u64 offset, void* buffer, u64 count);
    /// Archive offset (relative to the data section) and stored size of a block.
    std::pair<u64, u64> BlockExtent(u64 index) const;
    /// Reads on the calling thread.
    bool ReadHostHere(u64 offset, void* buffer, u64 count);
    /// Leaves new bytes as they are: a block buffer is written whole by its decoder, so
    /// zeroing 64 KiB first would only cost a cold read its time.
    template <typename T>
    struct UnfilledAllocator : std::allocator<T> {
        template <typename U>
        struct rebind {
            using other = UnfilledAllocator<U>;
        };
        template <typename U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <typename U, typename... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    using Block = std::vector<u8, UnfilledAllocator<u8>>;

    std::shared_ptr<const Block> FindCached(u64 index);
    /// Decompresses a stored block into `out` (BlockSize bytes of room); false when damaged.
    bool Decompress(u64 index, const u8* stored, u64 size, u8* out, u64& produced);
    /// Decompresses a stored block and keeps it in the cache; null when damaged.
    std::shared_ptr<const Block> DecodeBlock(u64 index, const u8* stored, u64 size);
    /// A block buffer from the ones the cache let go, or a new one.
    std::shared_ptr<Block> TakeBuffer();
    void IoThread();

    std::filesystem::path path;
    std::string load_error;
    u64 archive_size = 0;
    u64 data_offset = 0;
    u64 data_size = 0;
    std::vector<u8> offset_records;
    std::vector<u8> name_table;
    std::vector<Node> nodes;
    u64 block_count = 0;
    s64 mtime_sec = 0;
    s64 mtime_nsec = 0;

    // Host file: positional reads only, from any thread.
    int descriptor = -1;
    std::thread io_thread;
    std::mutex io_mutex;
    std::condition_variable io_cv;
    std::deque<std::function<void()>> io_queue;
    bool io_stop = false;

    // Most recently used decompressed blocks, newest first.
    static constexpr std::size_t CacheBlocks = 16;
    static constexpr std::size_t SpareBuffers = 4;
    std::mutex cache_mutex;
    std::list<std::pair<u64, std::shared_ptr<Block>>> cache;
    /// Buffers of evicted blocks that nobody held any more, for the next decompressions.
    std::vector<std::shared_ptr<Block>> spare;
};

} // namespace Core::FileSys
