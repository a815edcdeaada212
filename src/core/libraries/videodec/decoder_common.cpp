/*
 * Carries data between the game's memory and FFmpeg for the video-decoder libraries.
 * ReadAccessUnit brings compressed bytes into a padded host buffer for a decoder made by
 * OpenDecoder; PlacePicture then writes the decoded picture and its information block back, and
 * CopyPictureInfo later fetches that block through the output record. Game addresses arrive as
 * plain integers and are accessed through checked copies, so a bad one ends in a status code. The
 * compute-queue calls stand apart and only check records and fill in answers. The one piece of
 * state kept here is the test counter for failing opens.
 */
#include "core/libraries/videodec/decoder_common.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/videodec/nv12_frame.h"
#include <algorithm>
#include <array>
#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Libraries::Videodec {

namespace {

// Works for any non-zero alignment, not just powers of two: 1080 aligned to 16 is 1095 / 16 = 68,
// times 16 = 1088. The sum must not overflow.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

/// Access units are read in steps of this size, so a bad page is found before the rest of a
/// large unit is touched.
constexpr u64 ReadStep = 1ull << 20;

std::atomic<int> failing_opens{0};

constexpr auto Error = Common::Log::Level::Error;

} // namespace

// FFmpeg wants the address of the pointer so that it can null it. Here that is the local
// parameter, which is enough because the unique_ptr is already giving its pointer up.
void CodecDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

CodecPtr OpenDecoder(bool h264, s64 width, s64 height) {
    const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    ASSERT_MSG(codec != nullptr, "FFmpeg has no {} decoder", h264 ? "H.264" : "HEVC");
    CodecPtr context{avcodec_alloc_context3(codec)};
    ASSERT_MSG(context != nullptr, "Could not allocate a decoder context");
    // Only a usable size is passed on: a zero or negative one would make the open fail.
    if (width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX) {
        context->width = static_cast<int>(width);
        context->height = static_cast<int>(height);
    }
    // The load keeps ordinary opens from counting down. The value fetch_sub returns settles a
    // race: with a count of 1, two threads may both pass the load, but one gets 1 and fails while
    // the other gets 0 and opens normally. The count may end up below zero, which the load treats
    // as none left.
    const bool fail_for_test = failing_opens.load(std::memory_order_relaxed) > 0 &&
                               failing_opens.fetch_sub(1, std::memory_order_relaxed) > 0;
    if (fail_for_test || avcodec_open2(context.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    return context;
}

void FailDecoderOpensForTest(int count) {
    failing_opens.store(count, std::memory_order_relaxed);
}

AccessUnitRead ReadAccessUnit(u64 address, u64 size, std::vector<u8>& buffer) {
    // Checked before the resize, so a size given by the game cannot ask for more than 64 MiB plus
    // padding. Exactly 64 MiB is accepted.
    if (size > MaxAccessUnitSize) {
        return AccessUnitRead::TooLarge;
    }
    // Catches a range that wraps around the address space: 0xFFFFFFFFFFFFF000 + 0x2000 gives
    // 0x1000, which is below the address. A size of 0 passes and yields padding alone.
    if (address + size < address) {
        return AccessUnitRead::BadPointer;
    }
    buffer.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    for (u64 done = 0; done < size;) {
        // A unit of 2.5 MiB is read as 1, 1 and 0.5 MiB. If a step fails, the buffer is left
        // partly filled and its contents must not be used.
        const u64 step = std::min(ReadStep, size - done);
        if (!Core::CopyFromGuest(buffer.data() + done,
                                 reinterpret_cast<const void*>(address + done), step)) {
            return AccessUnitRead::BadPointer;
        }
        done += step;
    }
    // The resize zeroes only elements it adds. A buffer reused from a longer unit would still hold
    // old bytes here, so the padding is cleared explicitly.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end(), u8{0});
    return AccessUnitRead::Ok;
}

u64 MaxFrameBufferSize(s32 width, s32 height, u32 level, u64 pitch_alignment) {
    s64 w = width;
    s64 h = height;
    // One unusable dimension replaces both: 1280 x 0 at level 120 becomes 1920 x 1080.
    if (w <= 0 || h <= 0) {
        w = level >= 150 ? 3840 : 1920;
        h = level >= 150 ? 2160 : 1080;
    }
    const u64 pitch = AlignUp(static_cast<u64>(w), pitch_alignment);
    const u64 aligned_height = AlignUp(static_cast<u64>(h), 16);
    // NV12 has a full luma plane and a chroma plane half its size, hence 3 / 2. For 1920 x 1080
    // with a pitch alignment of 256: 2048 * 1088 * 3 / 2 = 3342336, already a multiple of 256,
    // plus 16384 = 3358720.
    return AlignUp(pitch * aligned_height * 3 / 2, 256) + 16384;
}

u32 QueryComputeMemoryInfo(u64 info, const ComputeQueueCodes& codes) {
    LOG_GENERIC(codes.log_class, Common::Log::Level::Info, "called");
    u64 size = 0;
    if (info == 0 || !ReadRecordSize(info, size)) {
        LOG_GENERIC(codes.log_class, Error, "Invalid arguments");
        return codes.invalid_arguments;
    }
    // The record is exactly its size word and the two 8-byte fields written below, so no other
    // size is accepted.
    if (size != 24) {
        LOG_GENERIC(codes.log_class, Error, "Invalid struct size");
        return codes.invalid_struct_size;
    }
    if (!PutField<u64>(info, 0x08, 16777216) || !PutField<u64>(info, 0x10, 0)) {
        LOG_GENERIC(codes.log_class, Error, "Invalid arguments");
        return codes.invalid_arguments;
    }
    return 0;
}

// Creates no queue: it checks both records and hands the memory pointer from the resource record
// back as the queue. The order of the checks decides the status, so a wrong size is reported
// before a bad pipe id.
u32 AllocateComputeQueue(u64 config, u64 resource, u64 queue, const ComputeQueueCodes& codes) {
    LOG_GENERIC(codes.log_class, Common::Log::Level::Warning, "called");
    GuestRecord<16> c;
    GuestRecord<24> r;
    u64 config_size = 0;
    u64 resource_size = 0;
    if (config == 0 || resource == 0 || queue == 0 || !ReadRecordSize(config, config_size) ||
        !ReadRecordSize(resource, resource_size)) {
        LOG_GENERIC(codes.log_class, Error, "Invalid arguments");
        return codes.invalid_arguments;
    }
    if (config_size != 16 || resource_size != 24) {
        LOG_GENERIC(codes.log_class, Error, "Invalid struct size");
        return codes.invalid_struct_size;
    }
    // Both records are copied whole, so the field checks below run on host copies that the game
    // cannot change meanwhile.
    if (!ReadRecord(config, 16, c) || !ReadRecord(resource, 24, r)) {
        LOG_GENERIC(codes.log_class, Error, "Invalid arguments");
        return codes.invalid_arguments;
    }
    // The three bytes from 0x0D to 0x0F must be zero. The checks after this one accept pipe ids 0
    // to 4 and queue ids 0 to 7.
    if (c.Get<u8>(0x0D) != 0 || c.Get<u16>(0x0E) != 0) {
        LOG_GENERIC(codes.log_class, Error, "Invalid compute config");
        return codes.invalid_config;
    }
    if (c.Get<u16>(0x08) >= 5) {
        LOG_GENERIC(codes.log_class, Error, "Invalid compute pipe id");
        return codes.invalid_pipe_id;
    }
    if (c.Get<u16>(0x0A) >= 8) {
        LOG_GENERIC(codes.log_class, Error, "Invalid compute queue id");
        return codes.invalid_queue_id;
    }
    const u64 memory = r.Get<u64>(0x10);
    if (memory == 0) {
        LOG_GENERIC(codes.log_class, Error, "Invalid memory pointer");
        return codes.invalid_memory_pointer;
    }
    if (!PutField<u64>(queue, 0, memory)) {
        LOG_GENERIC(codes.log_class, Error, "Invalid arguments");
        return codes.invalid_arguments;
    }
    return 0;
}

Placement PlacePicture(u64 address, u64 size, const AVFrame& picture, PictureBlockForm form,
                       Common::Log::Class log_class) {
    const u64 block_size = PictureBlockSize(form.h264);
    const Nv12Layout layout = LayoutOf(static_cast<u64>(picture.width),
                                       static_cast<u64>(picture.height));
    // The first test protects the subtraction in the second: a size of 100 less a 120-byte block
    // would wrap to a huge value and pass.
    if (size < block_size || size - block_size < layout.picture_size) {
        LOG_GENERIC(log_class, Error,
                    "Frame buffer of {:#x} bytes cannot take a {}x{} picture of {:#x} bytes and "
                    "its {}-byte information block",
                    size, layout.width, layout.height, layout.picture_size, block_size);
        return Placement::TooSmall;
    }
    u8* const destination = reinterpret_cast<u8*>(address);
    // The copy is given the size without the block, which keeps the block's room out of the
    // picture's reach.
    if (!CopyNV12Frame(destination, size - block_size, picture, &Core::CopyToGuest)) {
        return Placement::BadPointer;
    }
    // Sized for the larger HEVC block; for H.264 only the first 120 bytes are written out.
    // Whatever is not put below goes out as zero, including the first 8 bytes, which
    // CopyPictureInfo skips.
    std::array<u8, 184> block{};
    // The type of the value decides how many bytes are stored, so the casts at the calls are part
    // of the layout. Offsets are not checked.
    const auto put = [&block](std::size_t offset, auto value) {
        std::memcpy(block.data() + offset, &value, sizeof(value));
    };
    put(0x08, u8{1});
    put(0x10, s64{picture.pts});
    put(0x18, s64{picture.pkt_dts});
    // FFmpeg carries this value from input to output through its frame reordering, so it belongs
    // to this picture and not to the packet sent last.
    put(0x20, static_cast<u64>(picture.reordered_opaque));
    if (!form.h264 && form.hevc_has_sizes) {
        put(0x28, static_cast<u32>(layout.width));
        put(0x2C, static_cast<u32>(layout.height));
    }
    // The crops are the padding on the right and at the bottom; the other two are 0. If a
    // 1920x1080 picture had a pitch of 2048 and an aligned height of 1088, the four values would
    // be 0, 128, 0, 8.
    const std::size_t crops = form.h264 ? 0x38 : 0xA8;
    put(crops + 0x0, u32{0});
    put(crops + 0x4, static_cast<u32>(layout.pitch - layout.width));
    put(crops + 0x8, u32{0});
    put(crops + 0xC, static_cast<u32>(layout.aligned_height - layout.height));
    // Written last, so on BadPointer the picture may already be in the frame buffer without its
    // block.
    if (!Core::CopyToGuest(destination + layout.picture_size, block.data(), block_size)) {
        return Placement::BadPointer;
    }
    return Placement::Ok;
}

u32 CopyPictureInfo(u64 output, u64 info, u64 count_offset, u32 invalid_arguments,
                    u32 invalid_struct_size, Common::Log::Class log_class) {
    GuestRecord<56> out;
    u64 output_size = 0;
    if (output == 0 || !ReadRecordSize(output, output_size)) {
        LOG_GENERIC(log_class, Error, "Invalid arguments");
        return invalid_arguments;
    }
    // Clearing bit 3 lets exactly two sizes through: 48 stays 48 and 56 becomes 48, while 40
    // becomes 32 and is refused.
    if ((output_size & ~u64{8}) != 48) {
        LOG_GENERIC(log_class, Error, "Invalid struct size");
        return invalid_struct_size;
    }
    if (!ReadRecord(output, output_size, out)) {
        LOG_GENERIC(log_class, Error, "Invalid arguments");
        return invalid_arguments;
    }
    // The library writes 0 or 1 here; any other non-zero count stands for one block.
    if (out.Get<u8>(count_offset) == 0) {
        // No block to copy counts as success, and so does a null info below. The game's
        // information record stays untouched in both cases.
        LOG_GENERIC(log_class, Error, "No picture info available");
        return 0;
    }
    u64 info_size = 0;
    if (info == 0) {
        return 0;
    }
    if (!ReadRecordSize(info, info_size)) {
        LOG_GENERIC(log_class, Error, "Invalid arguments");
        return invalid_arguments;
    }
    // Any codec value other than the HEVC one selects the 120-byte H.264 block.
    const u64 block_size = PictureBlockSize(out.Get<u32>(0x0C) != HevcCodecValue);
    const u64 count = std::min(info_size, block_size);
    // Nothing would remain after the size word, and count - 8 would wrap for a smaller count. A
    // 64-byte record goes on and receives 56 bytes.
    if (count <= 8) {
        return 0;
    }
    // The block follows the picture directly, as PlacePicture lays it out, so these two fields
    // have to add up to the end of the picture.
    const u64 block = out.Get<u64>(0x20) + out.Get<u64>(0x28);
    std::array<u8, 184> bytes{};
    // Both ends are game memory, so the bytes pass through a host array with each side checked.
    // Starting at offset 8 preserves the size word the game set in its record.
    if (!Core::CopyFromGuest(bytes.data(), reinterpret_cast<const void*>(block + 8), count - 8) ||
        !Core::CopyToGuest(reinterpret_cast<void*>(info + 8), bytes.data(), count - 8)) {
        LOG_GENERIC(log_class, Error, "Invalid arguments");
        return invalid_arguments;
    }
    return 0;
}

} // namespace Libraries::Videodec
