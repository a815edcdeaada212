#pragma once

#include "common/types.h"
#include <array>
#include <mutex>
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
/// the sum of its mchunks. The same object is the PlayGo library's state, so it also carries
/// that library's own fields; the parser never touches them.
class PlaygoFile {
public:
    static constexpr std::size_t HeaderSize = 256;
    static constexpr std::size_t MaxChunks = 65535;

    /// The install speed last set (0, 1 or 2). Guarded by speed_lock.
    u32 install_speed = 1;
    /// Steady-clock milliseconds at the last change of the install speed. Guarded by speed_lock.
    s64 speed_set_time_ms = 0;
    u64 language_mask = 0;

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

public:
    std::mutex speed_lock;
};
