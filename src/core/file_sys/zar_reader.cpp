/*
 * Opens a ".zar" archive, checks its tables once, and then serves path lookups, directory listings
 * and file reads from it. Open runs Load, which copies the offset records, names and nodes into
 * memory and refuses any archive whose ranges do not hold; after that these tables never change,
 * so lookups read them without a lock. ReadFile maps a file range to 64 KiB stream blocks, takes
 * them from the cache or reads and decodes them, and copies out the wanted part. The state that
 * changes later is the block cache with its spare buffers, under cache_mutex, and the IO thread
 * with its queue, under io_mutex. VerifyIntegrity stands apart and hashes the whole archive.
 */
#include "core/file_sys/zar_reader.h"
#include "common/alignment.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <openssl/evp.h>
#include <zstd.h>

namespace Core::FileSys {

namespace {

constexpr u32 FooterMagic = 0x169F52D6;
constexpr u32 FooterVersion = 0x61BF3A01;
constexpr u64 SectionCount = 6;
constexpr u64 HashSize = 32;
// 6 * 16 + 32 + 8 + 4 + 4 = 144 bytes, with the hash field starting at byte 96. The fields after
// the hash are read by their distance from the footer's end.
constexpr u64 FooterSize = SectionCount * 16 + HashSize + 8 + 4 + 4;
constexpr u64 HashOffsetInFooter = SectionCount * 16;
constexpr u64 BlocksPerRecord = 16;
// 8 + 16 * 2 = 40 bytes for each record of 16 blocks.
constexpr u64 OffsetRecordSize = 8 + BlocksPerRecord * 2;
constexpr u64 NodeSize = 16;
constexpr u32 RootNameOffset = 0x7FFFFFFF;
constexpr const char* IoThreadName = "VantorEmberlin:ZArchiveIO";

// The values index the footer's section list, so their order is part of the format. Sections 4 and
// 5 have no name here: Load checks their bounds but does not read them.
enum Section : u64 {
    CompressedData = 0,
    OffsetRecords = 1,
    NameTable = 2,
    FileTree = 3,
};

u16 Be16(const u8* p) {
    return static_cast<u16>((p[0] << 8) | p[1]);
}
u32 Be32(const u8* p) {
    // Each byte is widened to u32 before the shift; as a promoted int, a first byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}
u64 Be64(const u8* p) {
    return (u64{Be32(p)} << 32) | Be32(p + 4);
}

// The size comparison must come first, because std::equal is given no end for b. Only A to Z are
// folded; other bytes, such as those of UTF-8 letters, must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

// The constructor is private, hence new instead of make_shared. When Load fails, dropping the
// reader runs the destructor, which closes a descriptor that Load had already opened.
std::shared_ptr<ZArchiveReader> ZArchiveReader::Open(const std::filesystem::path& path,
                                                     std::string* error) {
    std::shared_ptr<ZArchiveReader> reader{new ZArchiveReader()};
    reader->path = path;
    if (!reader->Load()) {
        if (error != nullptr) {
            *error = reader->load_error;
        }
        return nullptr;
    }
    return reader;
}

// Returns false so that Load can end with "return Refuse(...)". The reason is logged before it is
// moved into load_error, since the move leaves it unspecified.
bool ZArchiveReader::Refuse(std::string why) {
    LOG_ERROR(Common_Filesystem, "Archive {} {}", path.string(), why);
    load_error = std::move(why);
    return false;
}

// The order matters: stop is set under the mutex so that the IO thread cannot miss it between
// testing its condition and going to sleep, and the join comes before the descriptor is closed
// because jobs still in the queue read from it.
ZArchiveReader::~ZArchiveReader() {
    if (io_thread.joinable()) {
        {
            std::scoped_lock lock{io_mutex};
            io_stop = true;
        }
        io_cv.notify_all();
        io_thread.join();
    }
    Common::Host::CloseDescriptor(descriptor);
}

// Fills the tables step by step, each check relying on the earlier ones. On failure the reader is
// left half filled and must be dropped, as Open does.
bool ZArchiveReader::Load() {
    std::error_code ec;
    archive_size = std::filesystem::file_size(path, ec);
    if (ec) {
        return Refuse("cannot be read: " + ec.message());
    }
    // A write time that cannot be read is no reason to refuse the archive; both time fields then
    // stay 0.
    const auto write_time = std::filesystem::last_write_time(path, ec);
    if (!ec) {
        const auto since_epoch = std::chrono::file_clock::to_sys(write_time).time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        // For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
        mtime_sec = ns / 1'000'000'000;
        mtime_nsec = ns % 1'000'000'000;
    }
    // The size test also guards the subtraction below: with fewer than 144 bytes, footer_offset
    // would wrap to a huge value.
    if (Common::Host::OpenReadDescriptor(path, descriptor) != 0 || archive_size < FooterSize) {
        return Refuse(fmt::format("is not readable or too small ({} bytes)", archive_size));
    }

    const auto fail = [&](std::string_view why) { return Refuse(fmt::format("is damaged: {}", why)); };
    auto read_at = [&](u64 offset, void* out, u64 count) {
        return ReadHostHere(offset, out, count);
    };

    std::array<u8, FooterSize> footer;
    const u64 footer_offset = archive_size - FooterSize;
    if (!read_at(footer_offset, footer.data(), FooterSize)) {
        return fail("footer cannot be read");
    }
    if (Be32(&footer[FooterSize - 4]) != FooterMagic) {
        return fail("bad magic");
    }
    if (Be32(&footer[FooterSize - 8]) != FooterVersion) {
        return fail("unknown version");
    }
    if (Be64(&footer[FooterSize - 16]) != archive_size) {
        return fail("size in the footer differs from the file's size (truncated?)");
    }

    std::array<std::pair<u64, u64>, SectionCount> sections;
    for (u64 i = 0; i < SectionCount; ++i) {
        const u64 offset = Be64(&footer[i * 16]);
        const u64 size = Be64(&footer[i * 16 + 8]);
        // The sum is checked for overflow first, as a wrapped end could look small enough to pass.
        // A section may end exactly where the footer starts, but not inside it.
        const auto end = Common::CheckedAdd(offset, size);
        if (!end || *end > footer_offset) {
            return fail("a section lies outside the archive");
        }
        sections[i] = {offset, size};
    }
    data_offset = sections[CompressedData].first;
    data_size = sections[CompressedData].second;

    // Sections are bounded by the archive size checked above, so these allocations are too.
    const auto load_section = [&](Section s, std::vector<u8>& out) {
        out.resize(sections[s].second);
        return read_at(sections[s].first, out.data(), out.size());
    };
    std::vector<u8> tree;
    if (!load_section(OffsetRecords, offset_records) || !load_section(NameTable, name_table) ||
        !load_section(FileTree, tree)) {
        return fail("a section cannot be read");
    }
    // An empty table passes here; it is enough for an archive whose files are all empty, because
    // block_count is then 0.
    if (offset_records.size() % OffsetRecordSize != 0) {
        return fail("offset records have a partial entry");
    }
    // At least one node is required because Lookup starts at nodes[0] without a bounds check.
    if (tree.empty() || tree.size() % NodeSize != 0) {
        return fail("file tree is empty or has a partial node");
    }

    const u64 node_count = tree.size() / NodeSize;
    nodes.resize(node_count);
    std::vector<bool> has_parent(node_count, false);
    u64 stream_end = 0;
    for (u64 i = 0; i < node_count; ++i) {
        const u8* raw = &tree[i * NodeSize];
        const u32 name_word = Be32(raw);
        Node& node = nodes[i];
        node.is_file = (name_word & 0x80000000u) != 0;
        node.name_offset = name_word & 0x7FFFFFFFu;
        if (node.is_file) {
            // Offsets and sizes are 48 bits wide, split into a high u16 and a low u32: high 0x0001
            // and low 0x00000010 give 0x100000010.
            node.offset = (u64{Be16(raw + 14)} << 32) | Be32(raw + 4);
            node.size = (u64{Be16(raw + 12)} << 32) | Be32(raw + 8);
            const auto end = Common::CheckedAdd(node.offset, node.size);
            if (!end) {
                return fail("file extent overflows");
            }
            // The furthest end of any file decides how many blocks the stream must have.
            stream_end = std::max(stream_end, *end);
        } else {
            node.offset = Be32(raw + 4);
            node.size = Be32(raw + 8);
            // Children always follow their parent, which also rules out cycles.
            if (node.size != 0 && (node.offset <= i || node.offset > node_count ||
                                   node.size > node_count - node.offset)) {
                return fail("directory children out of range");
            }
            // Each node has one parent: folders sharing children would make the archive hold
            // exponentially many paths and a recursive walk never end.
            for (u64 child = node.offset; child < node.offset + node.size; ++child) {
                if (has_parent[child]) {
                    return fail("folders share children");
                }
                has_parent[child] = true;
            }
        }
        if (i == 0) {
            if (node.is_file) {
                return fail("root is not a directory");
            }
        } else if (node.name_offset == RootNameOffset || NodeName(node).empty()) {
            return fail("a node has no valid name");
        }
    }

    // Rounds up: a stream of 65,536 bytes needs 1 block, one of 65,537 needs 2, and an empty one
    // needs 0.
    block_count = (stream_end + BlockSize - 1) / BlockSize;
    if (block_count > (offset_records.size() / OffsetRecordSize) * BlocksPerRecord) {
        return fail("files extend past the offset records");
    }
    // The blocks the files need lie one after another inside the compressed data section:
    // each record starts where the previous one ended, so block extents only ascend.
    u64 expected_start = 0;
    for (u64 record = 0; record * BlocksPerRecord < block_count; ++record) {
        const u8* raw = &offset_records[record * OffsetRecordSize];
        u64 offset = Be64(raw);
        if (record != 0 && offset != expected_start) {
            return fail("offset records do not follow one another");
        }
        // The last record may be partly used: with 20 blocks, record 0 covers 16 and record 1
        // covers 4, and its other 12 entries are ignored.
        const u64 blocks = std::min<u64>(BlocksPerRecord, block_count - record * BlocksPerRecord);
        for (u64 b = 0; b < blocks; ++b) {
            // Stored sizes are kept minus one, so that 65,536 fits a u16 as 0xFFFF and no block
            // can have size 0.
            const auto next = Common::CheckedAdd(offset, u64{Be16(raw + 8 + b * 2)} + 1);
            if (!next) {
                return fail("a block extent overflows");
            }
            offset = *next;
        }
        // One test at the record's end covers all its blocks, since offsets only grow within a
        // record and a wrap has already been refused.
        if (offset > data_size) {
            return fail("a block lies outside the compressed data");
        }
        expected_start = offset;
    }
    return true;
}

// The view points into name_table and lives only as long as the reader. A first byte with its top
// bit set means a two-byte length, low 7 bits first: 0x85 0x02 gives 5 + (2 << 7) = 261.
std::string_view ZArchiveReader::NodeName(const Node& node) const {
    const u64 at = node.name_offset;
    if (node.name_offset == RootNameOffset || at >= name_table.size()) {
        return {};
    }
    u64 length = name_table[at];
    u64 start = at + 1;
    if (length & 0x80) {
        if (at + 1 >= name_table.size()) {
            return {};
        }
        length = (length & 0x7F) | (u64{name_table[at + 1]} << 7);
        start = at + 2;
    }
    // start is at most the table's size on both paths above, so this subtraction cannot wrap.
    if (length > name_table.size() - start) {
        return {};
    }
    return {reinterpret_cast<const char*>(name_table.data() + start), length};
}

// Walks down from the root one part at a time, scanning the children in archive order; of names
// that differ only in letter case, the first one wins. Leading, doubled and trailing slashes are
// ignored, while "." and ".." are compared like ordinary names.
u32 ZArchiveReader::Lookup(std::string_view relative_path) const {
    u32 current = 0;
    while (!relative_path.empty()) {
        const auto slash = relative_path.find('/');
        const auto part = relative_path.substr(0, slash);
        relative_path =
            slash == std::string_view::npos ? std::string_view{} : relative_path.substr(slash + 1);
        if (part.empty()) {
            continue;
        }
        const Node& dir = nodes[current];
        if (dir.is_file) {
            return InvalidNode;
        }
        u32 found = InvalidNode;
        for (u64 child = dir.offset; child < dir.offset + dir.size; ++child) {
            if (EqualsNoCase(NodeName(nodes[child]), part)) {
                found = static_cast<u32>(child);
                break;
            }
        }
        if (found == InvalidNode) {
            return InvalidNode;
        }
        current = found;
    }
    return current;
}

// The bounds check lets callers pass a Lookup result straight in: InvalidNode simply gives false
// here and in IsDirectory.
bool ZArchiveReader::IsFile(u32 node) const {
    return node < nodes.size() && nodes[node].is_file;
}

bool ZArchiveReader::IsDirectory(u32 node) const {
    return node < nodes.size() && !nodes[node].is_file;
}

u64 ZArchiveReader::GetFileSize(u32 node) const {
    return IsFile(node) ? nodes[node].size : 0;
}

std::optional<std::vector<ZArchiveReader::DirEntry>> ZArchiveReader::ListDirectory(u32 node) const {
    if (!IsDirectory(node)) {
        return std::nullopt;
    }
    std::vector<DirEntry> entries;
    const Node& dir = nodes[node];
    for (u64 child = dir.offset; child < dir.offset + dir.size; ++child) {
        const Node& entry = nodes[child];
        entries.push_back(
            {std::string{NodeName(entry)}, !entry.is_file, entry.is_file ? entry.size : 0});
    }
    return entries;
}

bool ZArchiveReader::ReadHostHere(u64 offset, void* buffer, u64 count) {
    u64 done = 0;
    // A read that ends early counts as a failure, so callers never go on with a partly filled
    // buffer.
    return Common::Host::ReadAt(descriptor, offset, buffer, count, done) == 0 && done == count;
}

bool ZArchiveReader::ReadHost(u64 offset, void* buffer, u64 count) {
    // A game thread hands the host read to the IO thread (its own signals and priorities stay
    // out of host I/O); the program's threads read themselves and save the round trip.
    if (!Common::IsGameThread()) {
        return ReadHostHere(offset, buffer, count);
    }
    // The queued job refers to this local task and to the caller's buffer, so the function has to
    // wait for the result before it returns.
    std::packaged_task<bool()> task(
        [this, offset, buffer, count] { return ReadHostHere(offset, buffer, count); });
    auto done = task.get_future();
    {
        // One lock covers both the start of the thread and the queueing, so two game threads that
        // arrive together cannot start it twice.
        std::scoped_lock lock{io_mutex};
        if (!io_thread.joinable()) {
            // Started on first use: archives that only the program's threads read need none.
            io_thread = std::thread([this] { IoThread(); });
        }
        io_queue.emplace_back([&task] { task(); });
    }
    io_cv.notify_one();
    return done.get();
}

// Runs jobs one at a time in the order they were queued. It leaves only when the queue is empty,
// so a stop request still lets waiting jobs finish.
void ZArchiveReader::IoThread() {
    Common::SetCurrentThreadName(IoThreadName);
    std::unique_lock lock{io_mutex};
    while (true) {
        io_cv.wait(lock, [this] { return io_stop || !io_queue.empty(); });
        if (io_queue.empty()) {
            return;
        }
        auto job = std::move(io_queue.front());
        io_queue.pop_front();
        // Unlocked during the job, so that other threads can queue reads while the host read is
        // under way.
        lock.unlock();
        job();
        lock.lock();
    }
}

// The caller must keep index below block_count; nothing is checked here. Index 18 is entry 2 of
// record 1: its offset is the record's offset plus the stored sizes of entries 0 and 1.
std::pair<u64, u64> ZArchiveReader::BlockExtent(u64 index) const {
    const u8* record = &offset_records[(index / BlocksPerRecord) * OffsetRecordSize];
    u64 offset = Be64(record);
    for (u64 b = 0; b < index % BlocksPerRecord; ++b) {
        offset += u64{Be16(record + 8 + b * 2)} + 1;
    }
    return {offset, u64{Be16(record + 8 + (index % BlocksPerRecord) * 2)} + 1};
}

std::optional<std::pair<u64, u64>> ZArchiveReader::GetStoredBlock(u64 index) const {
    if (index >= block_count) {
        return std::nullopt;
    }
    const auto [offset, size] = BlockExtent(index);
    // BlockExtent counts from the start of the data section; adding data_offset makes this a
    // position in the archive.
    return std::pair{data_offset + offset, size};
}

std::shared_ptr<const ZArchiveReader::Block> ZArchiveReader::FindCached(u64 index) {
    std::scoped_lock lock{cache_mutex};
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->first == index) {
            // Moves the entry to the front, which keeps the list in order of use for eviction.
            // Splicing leaves the iterator valid, and the shared pointer returned keeps the block
            // alive even if it is evicted later.
            cache.splice(cache.begin(), cache, it);
            return it->second;
        }
    }
    return nullptr;
}

std::shared_ptr<ZArchiveReader::Block> ZArchiveReader::TakeBuffer() {
    {
        std::scoped_lock lock{cache_mutex};
        if (!spare.empty()) {
            auto buffer = std::move(spare.back());
            spare.pop_back();
            // DecodeBlock may have shrunk this buffer to a short block's length, so its full size
            // is restored before a decoder writes to it.
            buffer->resize(BlockSize);
            return buffer;
        }
    }
    return std::make_shared<Block>(BlockSize);
}

bool ZArchiveReader::Decompress(u64 index, const u8* stored, u64 size, u8* out, u64& produced) {
    // A stored size of exactly 64 KiB marks a block kept raw, so it must not reach zstd. Any other
    // block is decompressed with BlockSize as the limit, and one that would grow beyond that is an
    // error.
    if (size == BlockSize) {
        std::memcpy(out, stored, BlockSize);
        produced = BlockSize;
        return true;
    }
    // One decompression context per thread, reused across blocks.
    struct ContextDeleter {
        void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
    };
    // If creation fails, the pointer stays null for this thread, and every later compressed block
    // on it fails as well.
    thread_local std::unique_ptr<ZSTD_DCtx, ContextDeleter> context{ZSTD_createDCtx()};
    if (!context) {
        return false;
    }
    const std::size_t result = ZSTD_decompressDCtx(context.get(), out, BlockSize, stored, size);
    if (ZSTD_isError(result)) {
        LOG_ERROR(Common_Filesystem, "Archive {}: block {} does not decompress: {}", path.string(),
                  index, ZSTD_getErrorName(result));
        return false;
    }
    produced = result;
    return true;
}

std::shared_ptr<const ZArchiveReader::Block> ZArchiveReader::DecodeBlock(u64 index,
                                                                         const u8* stored,
                                                                         u64 size) {
    auto block = TakeBuffer();
    u64 produced = 0;
    if (!Decompress(index, stored, size, block->data(), produced)) {
        return nullptr;
    }
    // The length is set before the block enters the cache, so readers can tell from size() how
    // many bytes are valid. Decoding happens outside the lock; two threads that miss the same
    // block may both decode and insert it.
    block->resize(produced);
    std::scoped_lock lock{cache_mutex};
    cache.emplace_front(index, block);
    if (cache.size() > CacheBlocks) {
        // A buffer that no reader holds any more serves the next block.
        if (cache.back().second.use_count() == 1 && spare.size() < SpareBuffers) {
            spare.push_back(std::move(cache.back().second));
        }
        cache.pop_back();
    }
    return block;
}

// Returns -1 for any failure, even if part of the buffer has been filled by then. Example: a file
// at stream offset 60,000, read from 10,000 for 100,000 bytes, starts at position 70,000 and
// touches blocks 1 and 2. Block 1 gives 61,072 bytes from its byte 4,464 on, block 2 the other
// 38,928.
s64 ZArchiveReader::ReadFile(u32 node, u64 offset, void* buffer, u64 size) {
    if (!IsFile(node)) {
        return -1;
    }
    const Node& file = nodes[node];
    if (offset >= file.size) {
        return 0;
    }
    size = std::min(size, file.size - offset);
    if (size == 0) {
        return 0;
    }
    u8* out = static_cast<u8*>(buffer);
    const u64 first = (file.offset + offset) / BlockSize;
    const u64 last = (file.offset + offset + size - 1) / BlockSize;
    // Load() checked that every block up to the end of the last file lies inside the data,
    // in ascending order.
    constexpr u64 BatchBlocks = 32;
    // A file the cache can hold whole goes through it even in whole blocks, so reading it again
    // is a copy.
    const bool fits_cache =
        file.size == 0 ||
        (file.offset + file.size - 1) / BlockSize - file.offset / BlockSize < CacheBlocks;
    // The stored bytes of a batch, kept per thread so that their pages stay faulted in.
    thread_local std::vector<u8> stored;
    u64 position = file.offset + offset;
    for (u64 batch = first; batch <= last; batch += BatchBlocks) {
        const u64 batch_end = std::min(last + 1, batch + BatchBlocks);
        // Blocks lie one after another in the archive: the missing ones of a batch come in
        // with one host read.
        std::vector<std::shared_ptr<const Block>> blocks(batch_end - batch);
        // Starts as an empty range, so missing_first stays at batch_end when every block is
        // cached. The references in blocks also keep cached blocks alive while decoding the others
        // evicts entries: a batch of 32 is larger than the cache.
        u64 missing_first = batch_end;
        u64 missing_last = batch;
        for (u64 index = batch; index < batch_end; ++index) {
            blocks[index - batch] = FindCached(index);
            if (!blocks[index - batch]) {
                missing_first = std::min(missing_first, index);
                missing_last = index;
            }
        }
        u64 stored_base = 0;
        if (missing_first < batch_end) {
            // The read spans from the first to the last missing block, including cached ones
            // between them: if 3 and 7 are missing, the bytes of 3 to 7 are read at once.
            stored_base = BlockExtent(missing_first).first;
            const auto [last_offset, last_size] = BlockExtent(missing_last);
            // Load() made the extents ascend inside the data; check again before sizing.
            if (last_offset < stored_base || last_offset + last_size > data_size) {
                LOG_ERROR(Common_Filesystem, "Archive {}: blocks {} to {} lie out of order",
                          path.string(), missing_first, missing_last);
                return -1;
            }
            stored.resize(last_offset + last_size - stored_base);
            // stored belongs to the calling thread, so its pointer is taken here; the IO thread
            // receives only the pointer and fills the caller's buffer.
            if (!ReadHost(data_offset + stored_base, stored.data(), stored.size())) {
                LOG_ERROR(Common_Filesystem, "Archive {}: blocks {} to {} cannot be read",
                          path.string(), missing_first, missing_last);
                return -1;
            }
        }
        for (u64 index = batch; index < batch_end; ++index) {
            auto& block = blocks[index - batch];
            if (!block) {
                const auto [block_offset, block_size] = BlockExtent(index);
                if (block_offset < stored_base ||
                    block_offset - stored_base + block_size > stored.size()) {
                    LOG_ERROR(Common_Filesystem, "Archive {}: block {} lies outside its batch",
                              path.string(), index);
                    return -1;
                }
                const u8* stored_block = stored.data() + (block_offset - stored_base);
                // Needs a start on a block boundary and at least a whole block still to read; the
                // partial first and last blocks take the cached path below.
                if (!fits_cache && position % BlockSize == 0 &&
                    size - (position - file.offset - offset) >= BlockSize) {
                    // The whole block of a file larger than the cache is wanted: straight into
                    // the caller's buffer, uncached (it would only push out what others use).
                    u64 produced = 0;
                    if (!Decompress(index, stored_block, block_size, out, produced)) {
                        return -1;
                    }
                    // out moves on by a full block, so a shorter one would leave a gap of
                    // unwritten bytes in the caller's buffer.
                    if (produced != BlockSize) {
                        LOG_ERROR(Common_Filesystem, "Archive {}: block {} is short ({} bytes)",
                                  path.string(), index, produced);
                        return -1;
                    }
                    out += BlockSize;
                    position += BlockSize;
                    continue;
                }
                block = DecodeBlock(index, stored_block, block_size);
            }
            const u64 in_block = position % BlockSize;
            const u64 chunk =
                std::min<u64>(size - (position - file.offset - offset), BlockSize - in_block);
            // A decoded block may be shorter than 64 KiB; that is accepted as long as it holds the
            // bytes wanted from it.
            if (!block || block->size() < in_block + chunk) {
                if (block) {
                    LOG_ERROR(Common_Filesystem, "Archive {}: block {} is short ({} bytes)",
                              path.string(), index, block->size());
                }
                return -1;
            }
            std::memcpy(out, block->data() + in_block, chunk);
            out += chunk;
            position += chunk;
        }
    }
    // The limit is 4 * 32 * 64 KiB / 8 = 1 MiB, half of what a full batch of uncompressed blocks
    // needs.
    if (stored.capacity() > 4 * BatchBlocks * BlockSize / 8) {
        stored = {}; // a large batch is not kept for good
    }
    return static_cast<s64>(size);
}

// Load checks only the structure; this reads every byte, in pieces of 1 MiB, so its cost grows
// with the archive's size.
bool ZArchiveReader::VerifyIntegrity() {
    std::array<u8, HashSize> expected;
    const u64 hash_offset = archive_size - FooterSize + HashOffsetInFooter;
    if (!ReadHost(hash_offset, expected.data(), HashSize)) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    std::vector<u8> chunk(1_MB);
    bool ok = true;
    for (u64 at = 0; at < archive_size && ok;) {
        const u64 count = std::min<u64>(chunk.size(), archive_size - at);
        ok = ReadHost(at, chunk.data(), count);
        // The hash is computed with its own field zeroed.
        for (u64 i = 0; i < count; ++i) {
            // Tested byte by byte because the hash field can straddle two pieces. In an archive of
            // 1,048,596 bytes it starts at 1,048,548, so 28 of its bytes are cleared in the first
            // piece and 4 in the second.
            if (at + i >= hash_offset && at + i < hash_offset + HashSize) {
                chunk[i] = 0;
            }
        }
        // A failed read leaves ok false, so the piece is not hashed and the loop ends; the context
        // is still freed below.
        ok = ok && EVP_DigestUpdate(ctx, chunk.data(), count) == 1;
        at += count;
    }
    std::array<u8, HashSize> actual{};
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, actual.data(), &length) == 1 && length == HashSize;
    EVP_MD_CTX_free(ctx);
    return ok && actual == expected;
}

} // namespace Core::FileSys
