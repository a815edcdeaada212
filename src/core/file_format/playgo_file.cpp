/*
 * Turns the bytes of a chunk file into one total size per chunk. Load stores the header, checks
 * the tables against the buffer, then follows each chunk's id list into the mchunk attributes and
 * adds up the sizes. HasChunkFile looks only at the stored header, so it can be asked whatever
 * Load returned.
 */
#include "core/file_format/playgo_file.h"
#include <algorithm>
#include <cstring>

namespace {

constexpr u32 PlaygoMagic = 0x6F676C70; // "plgo"
constexpr std::size_t ChunkAttrSize = 32;
constexpr std::size_t MchunkAttrSize = 16;
constexpr std::size_t ChunkAttrsField = 0xC0;
constexpr std::size_t ChunkMchunksField = 0xC8;
constexpr std::size_t MchunkAttrsField = 0xD8;

// Copies with memcpy because fields may be unaligned; the bytes are taken in host order, so a
// little-endian host is assumed.
template <typename T>
T Le(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

struct Table {
    u64 offset;
    u64 size;
};

} // namespace

bool PlaygoFile::HasChunkFile() const {
    return Le<u32>(&header[16]) != 0;
}

bool PlaygoFile::Load(std::span<const u8> bytes) {
    if (bytes.size() < HeaderSize) {
        return false;
    }
    std::copy_n(bytes.begin(), HeaderSize, header.begin());
    const u8* h = bytes.data();
    if (Le<u32>(h) != PlaygoMagic) {
        return false;
    }
    const u64 chunk_count = Le<u16>(h + 0x0A);
    const u64 mchunk_count = Le<u16>(h + 0x0C);
    if (chunk_count > MaxChunks) {
        return false;
    }
    const auto table = [&](std::size_t field) {
        return Table{Le<u32>(h + field), Le<u32>(h + field + 4)};
    };
    const Table chunk_attrs = table(ChunkAttrsField);
    const Table chunk_mchunks = table(ChunkMchunksField);
    const Table mchunk_attrs = table(MchunkAttrsField);
    for (const Table& t : {chunk_attrs, chunk_mchunks, mchunk_attrs}) {
        if (t.offset > bytes.size() || t.size > bytes.size() - t.offset) {
            return false;
        }
    }
    // Three chunks need at least 96 bytes of attributes; without this check the loop could read
    // past the table.
    if (chunk_attrs.size < chunk_count * ChunkAttrSize ||
        mchunk_attrs.size < mchunk_count * MchunkAttrSize) {
        return false;
    }

    std::vector<PlaygoChunk> parsed;
    parsed.reserve(chunk_count);
    for (u64 i = 0; i < chunk_count; ++i) {
        const u8* attr = h + chunk_attrs.offset + i * ChunkAttrSize;
        const u64 count = Le<u16>(attr + 14);
        const u64 ids_at = Le<u32>(attr + 24);
        // ids_at is a byte offset into the id table, and four ids take 8 bytes from there.
        if (ids_at > chunk_mchunks.size || count * 2 > chunk_mchunks.size - ids_at) {
            return false;
        }
        u64 total = 0;
        for (u64 m = 0; m < count; ++m) {
            const u64 id = Le<u16>(h + chunk_mchunks.offset + ids_at + m * 2);
            // The id indexes the attribute table, whose size was checked for mchunk_count entries
            // only.
            if (id >= mchunk_count) {
                return false;
            }
            const u64 size = Le<u64>(h + mchunk_attrs.offset + id * MchunkAttrSize + 8);
            // Sizes come from the file as full 64-bit numbers, so their sum could wrap to a small
            // total.
            if (__builtin_add_overflow(total, size, &total)) {
                return false;
            }
        }
        parsed.push_back({total});
    }
    chunks = std::move(parsed);
    return true;
}
