#pragma once

#include "common/logging/types.h"
#include "common/types.h"
#include "core/guest_copy.h"
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
struct AVCodecContext;
struct AVPacket;
}

// What the three video-decoder libraries share besides the picture copy: the decoder context,
// access units read out of the game's memory into padded host buffers, the frame-buffer size
// queries, handle tables and field access to the game's records.
namespace Libraries::Videodec {

struct CodecDeleter {
    void operator()(AVCodecContext* context) const;
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

/// Opens FFmpeg's H.264 or HEVC decoder with the configured maximum size as a hint (a
/// non-positive size is left unset). None when the decoder cannot be opened; the context is
/// freed then. A decoder missing from FFmpeg or a failed allocation is a broken invariant.
CodecPtr OpenDecoder(bool h264, s64 width, s64 height);

/// For tests: the next count opens fail as a failed avcodec_open2 does (FFmpeg gives no way to
/// make its decoders refuse to open).
void FailDecoderOpensForTest(int count);

/// The largest access unit a decoder takes.
constexpr u64 MaxAccessUnitSize = 64ull << 20;

enum class AccessUnitRead {
    Ok,
    BadPointer, ///< some byte of the access unit cannot be read
    TooLarge,   ///< above MaxAccessUnitSize
};

/// Copies an access unit out of the game's memory into buffer, followed by FFmpeg's zero
/// padding (the bitstream reader reads a little past the end). The buffer's size becomes
/// size + padding.
AccessUnitRead ReadAccessUnit(u64 address, u64 size, std::vector<u8>& buffer);

/// The frame-buffer size a decoder of this configuration needs: a non-positive width or
/// height gives 3840 x 2160 at level 150 and above, 1920 x 1080 below; the width aligned up
/// to pitch_alignment, the height to 16; the NV12 picture aligned up to 256 plus 16 KiB.
u64 MaxFrameBufferSize(s32 width, s32 height, u32 level, u64 pitch_alignment);

/// Decoders named by 64-bit handles: generation << 32 | slot. A handle of a deleted decoder
/// (or one never made) finds nothing; 0 is never a handle. Thread-safe; the lock is held only
/// for the lookup, and a caller keeps its decoder alive by the reference it got.
template <typename T>
class HandleTable {
public:
    u64 Insert(std::shared_ptr<T> object) {
        std::scoped_lock lock{mutex};
        std::size_t slot = 0;
        while (slot < slots.size() && slots[slot].object) {
            ++slot;
        }
        if (slot == slots.size()) {
            slots.emplace_back();
        }
        Slot& s = slots[slot];
        s.generation = s.generation + 1 == 0 ? 1 : s.generation + 1;
        s.object = std::move(object);
        return u64{s.generation} << 32 | slot;
    }

    std::shared_ptr<T> Find(u64 handle) const {
        std::scoped_lock lock{mutex};
        const Slot* s = Lookup(handle);
        return s != nullptr ? s->object : nullptr;
    }

    /// Takes the decoder out of the table; none when the handle names nothing.
    std::shared_ptr<T> Erase(u64 handle) {
        std::scoped_lock lock{mutex};
        Slot* s = const_cast<Slot*>(Lookup(handle));
        return s != nullptr ? std::move(s->object) : nullptr;
    }

private:
    struct Slot {
        u32 generation = 0;
        std::shared_ptr<T> object;
    };

    const Slot* Lookup(u64 handle) const {
        const u64 slot = handle & 0xFFFFFFFFu;
        if (slot >= slots.size() || !slots[slot].object ||
            slots[slot].generation != static_cast<u32>(handle >> 32)) {
            return nullptr;
        }
        return &slots[slot];
    }

    mutable std::mutex mutex;
    std::vector<Slot> slots;
};

/// Reads a field of a game's record; false when it cannot be read.
template <typename T>
[[nodiscard]] bool GetField(u64 record, u64 offset, T& value) {
    return Core::CopyFromGuest(&value, reinterpret_cast<const void*>(record + offset),
                               sizeof(T));
}

/// Writes a field of a game's record; false when it cannot be written.
template <typename T>
[[nodiscard]] bool PutField(u64 record, u64 offset, T value) {
    return Core::CopyToGuest(reinterpret_cast<void*>(record + offset), &value, sizeof(T));
}

/// A game's record copied in whole: its size word first, then size bytes when the size is
/// one the call takes (checked by the caller through Size()).
template <std::size_t Capacity>
struct GuestRecord {
    u8 bytes[Capacity] = {};
    u64 size = 0;

    template <typename T>
    T Get(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof(T));
        return value;
    }
};

/// Reads the size word of a record; false when it cannot be read.
[[nodiscard]] inline bool ReadRecordSize(u64 record, u64& size) {
    return GetField(record, 0, size);
}

/// Copies a record of a size already checked to be at most Capacity.
template <std::size_t Capacity>
[[nodiscard]] bool ReadRecord(u64 record, u64 size, GuestRecord<Capacity>& out) {
    if (size > Capacity) {
        return false;
    }
    out.size = size;
    return Core::CopyFromGuest(out.bytes, reinterpret_cast<const void*>(record), size);
}

} // namespace Libraries::Videodec

extern "C" {
struct AVFrame;
}

namespace Libraries::Videodec {

/// The compute-queue calls of the libraries that have them answer fixed values; only their
/// status codes and log class differ.
struct ComputeQueueCodes {
    Common::Log::Class log_class;
    u32 invalid_arguments;
    u32 invalid_struct_size;
    u32 invalid_config;
    u32 invalid_pipe_id;
    u32 invalid_queue_id;
    u32 invalid_memory_pointer;
};
u32 QueryComputeMemoryInfo(u64 info, const ComputeQueueCodes& codes);
u32 AllocateComputeQueue(u64 config, u64 resource, u64 queue, const ComputeQueueCodes& codes);

/// Where the picture-information block of a delivered picture sits and how it is laid out.
struct PictureBlockForm {
    bool h264;           ///< 120 bytes with the crops at 0x38; HEVC: 184 bytes, crops at 0xA8
    bool hevc_has_sizes; ///< the HEVC block carries the picture's width and height at 0x28
};
/// The codec value an output record carries for an HEVC picture (H.264 pictures carry 1).
constexpr u32 HevcCodecValue = 0xEE049;

constexpr u64 PictureBlockSize(bool h264) {
    return h264 ? 120 : 184;
}

enum class Placement {
    Ok,
    TooSmall,   ///< the frame buffer cannot take picture and block: nothing written
    BadPointer, ///< some byte of the frame buffer cannot be written
};

/// Copies an NV12 picture into the game's frame buffer and writes its information block right
/// after it. A frame buffer too small is logged with the sizes under log_class.
Placement PlacePicture(u64 address, u64 size, const AVFrame& picture, PictureBlockForm form,
                       Common::Log::Class log_class);

/// The picture-information calls: copies the block of the picture an output record describes
/// into the game's information record, from offset 8 on, min(record size, block size) - 8
/// bytes. count_offset: the output record's picture-information count byte.
u32 CopyPictureInfo(u64 output, u64 info, u64 count_offset, u32 invalid_arguments,
                    u32 invalid_struct_size, Common::Log::Class log_class);

} // namespace Libraries::Videodec
