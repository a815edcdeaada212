#pragma once

#include "common/types.h"
#include <array>
#include <span>
#include <vector>

/// One chunk of a game's playgo-chunk.dat.
struct PlaygoChunk {
    u64 total_size;
};

/// The parsed playgo-chunk.dat (little-endian): a 256-byte header (magic "plgo", versions,
/// image, chunk, mchunk and scenario counts, the u32 file size at 16, then the offset and
/// size of each table from 0xC0), the chunk attributes (32 bytes each: flags, mchunk count
/// at 14, language mask, offset of the chunk's mchunk ids in the id table, label offset),
/// the u16 mchunk ids and the mchunk attributes (u64 offset, u64 size). A chunk's size is
/// the sum of its mchunks. The PlayGo library extends this object with its own fields.
class PlaygoFile {
public:
    static constexpr std::size_t HeaderSize = 256;
    static constexpr std::size_t MaxChunks = 65535;

    /// Parses a chunk file. With 256 bytes or more it first stores the header, whatever
    /// the outcome; the chunk list changes only when the whole file is accepted.
    bool Load(std::span<const u8> bytes);

    const std::vector<PlaygoChunk>& GetChunks() const { return chunks; }
    const std::array<u8, HeaderSize>& GetHeader() const { return header; }
    /// True when the stored header names a chunk file (its file-size field is not zero).
    bool HasChunkFile() const;

protected:
    std::vector<PlaygoChunk> chunks;
    std::array<u8, HeaderSize> header{};
};
