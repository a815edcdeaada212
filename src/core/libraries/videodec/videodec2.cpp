// The second-generation synchronous video decoder library: H.264 and HEVC decoded on the
// calling game thread, at most one NV12 picture per decode or flush call, each followed in the
// frame buffer by its information block. The compute-queue calls answer fixed values. Access
// units are copied into a padded host buffer of the decoder before FFmpeg reads them; every
// record and the frame buffer are reached through checked copies.

#include "core/libraries/videodec/videodec2.h"
#include "common/logging/log.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/sync_decoder.h"
#include "core/libraries/videodec/videodec2_error.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace Libraries::Videodec2 {

namespace {

using namespace Libraries::Videodec;

// Maps bare u64 handles to decoder objects in a table and runs each decode or flush through the
// same stages. The exports check the handle, the pointers and the record sizes; the decoder's
// method then copies the records, clears the counts and calls the core. Deliver places the picture
// in the frame buffer and only afterwards sets the counts and describes the picture in the output
// record. The compute-queue and picture-information calls go to shared helpers, which receive this
// library's error codes as arguments.
constexpr auto Log = Common::Log::Class::Lib_Vdec2;

// Lets the shared compute-queue helpers log and fail in this library's terms. The values are
// matched by position, so their order must follow that of ComputeQueueCodes.
const ComputeQueueCodes ComputeCodes{
    Log,
    ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS,
    ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE,
    ORBIS_VIDEODEC2_ERROR_INVALID_COMPUTE_CONFIG,
    ORBIS_VIDEODEC2_ERROR_INVALID_COMPUTE_PIPE_ID,
    ORBIS_VIDEODEC2_ERROR_INVALID_COMPUTE_QUEUE_ID,
    ORBIS_VIDEODEC2_ERROR_INVALID_MEMORY_POINTER,
};

/// One decoder of the library: the codec and its conversion context, and the host buffer its
/// access units are read into.
class Videodec2Decoder {
public:
    explicit Videodec2Decoder(CodecPtr codec) : core{std::move(codec), Log, false, true} {}

    u32 Decode(u64 input, u64 frame_buffer, u64 output);
    u32 Flush(u64 frame_buffer, u64 output);
    void Reset() { core.Reset(); }

private:
    // Takes the frame buffer record's address as well as the values read from it: the address is
    // needed to set the written flag, while the buffer's address and size come from the copy made
    // before decoding.
    u32 Deliver(SyncDecoder::Outcome outcome, const FramePtr& picture, u64 frame_buffer,
                u64 buffer_address, u64 buffer_size, u64 output, u64 output_size);

    SyncDecoder core;
};

// A table of this library's own, separate from the first-generation one and built on first use.
HandleTable<Videodec2Decoder>& Decoders() {
    static HandleTable<Videodec2Decoder> table;
    return table;
}

s32 Status(u32 code) {
    return static_cast<s32>(code);
}

s32 Fail(u32 code, const char* text) {
    LOG_ERROR(Lib_Vdec2, "{}", text);
    return Status(code);
}

u64 Address(const void* p) {
    return reinterpret_cast<u64>(p);
}

/// The picture count bytes of the output and the frame buffer's written flag, cleared at the
/// start of every decode and flush. False when a record cannot be written.
bool ClearCounts(u64 frame_buffer, u64 output) {
    // Deliver sets these same three bytes to 1 once a picture is in place, so a call that ends
    // without one leaves them at 0.
    return PutField<u8>(output, 0x08, 0) && PutField<u8>(output, 0x0A, 0) &&
           PutField<u8>(frame_buffer, 0x18, 0);
}

u32 Videodec2Decoder::Deliver(SyncDecoder::Outcome outcome, const FramePtr& picture,
                              u64 frame_buffer, u64 buffer_address, u64 buffer_size, u64 output,
                              u64 output_size) {
    // Succeeds without a picture; the game learns of it from the cleared counts.
    if (outcome == SyncDecoder::Outcome::NoPicture) {
        return 0;
    }
    if (outcome == SyncDecoder::Outcome::Failed) {
        return ORBIS_VIDEODEC2_ERROR_DECODE_FAILED;
    }
    const bool h264 = core.IsH264();
    // Must succeed before any flag is set. Whatever the reason for a refusal, the game gets the
    // decode error and the counts stay at 0.
    if (PlacePicture(buffer_address, buffer_size, *picture, {h264, false}, Log) !=
        Placement::Ok) {
        return ORBIS_VIDEODEC2_ERROR_DECODE_FAILED;
    }
    const Nv12Layout layout = LayoutOf(static_cast<u64>(picture->width),
                                       static_cast<u64>(picture->height));
    // Narrowed to 32 bits and later stored as a u64 at 0x28, which leaves the upper four bytes
    // there zero.
    const u32 picture_size = static_cast<u32>(layout.picture_size);
    // The stores run in order and stop at the first that fails, so the flags and some fields may
    // already be set when the error is returned. The value at 0x0C is 1 for H.264, the same value
    // that sceVideodec2CreateDecoder looks for in the configuration.
    bool written = PutField<u8>(frame_buffer, 0x18, 1) && PutField<u8>(output, 0x08, 1) &&
                   PutField<u8>(output, 0x09, 0) && PutField<u8>(output, 0x0A, 1) &&
                   PutField<u32>(output, 0x0C, h264 ? 1 : HevcCodecValue) &&
                   PutField<u32>(output, 0x10, static_cast<u32>(layout.aligned_width)) &&
                   PutField<u32>(output, 0x14, static_cast<u32>(layout.pitch)) &&
                   PutField<u32>(output, 0x18, static_cast<u32>(layout.aligned_height)) &&
                   PutField<u64>(output, 0x20, buffer_address) &&
                   PutField<u64>(output, 0x28, picture_size);
    // Offsets 0x30 to 0x37 exist only in the 56-byte form of the output; in a 48-byte record these
    // two stores would land in whatever follows it.
    if (written && output_size == 56) {
        written = PutField<u32>(output, 0x30, 0) &&
                  PutField<u32>(output, 0x34, static_cast<u32>(layout.pitch));
    }
    return written ? 0 : ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS;
}

u32 Videodec2Decoder::Decode(u64 input, u64 frame_buffer, u64 output) {
    GuestRecord<48> in;
    GuestRecord<32> fb;
    u64 output_size = 0;
    // The counts are cleared last, once the records have been read, and before the access unit is
    // looked at, so a bad unit still leaves the game with counts of 0.
    if (!ReadRecord(input, 48, in) || !ReadRecord(frame_buffer, 32, fb) ||
        !ReadRecordSize(output, output_size) || !ClearCounts(frame_buffer, output)) {
        LOG_ERROR(Lib_Vdec2, "Invalid arguments");
        return ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS;
    }
    const u64 unit_address = in.Get<u64>(0x08);
    // The upper half of the field is ignored: 0x200000010 means 16 bytes, and 0x200000000 counts
    // as empty.
    const u64 unit_size = in.Get<u64>(0x10) & 0xFFFFFFFFu;
    if (unit_address == 0) {
        LOG_ERROR(Lib_Vdec2, "ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER");
        return ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER;
    }
    if (unit_size == 0) {
        LOG_ERROR(Lib_Vdec2, "ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE");
        return ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE;
    }
    // Fills the buffer that core.Decode works from. Nothing has reached the codec yet, so these
    // error returns leave its state as it was.
    switch (ReadAccessUnit(unit_address, unit_size, core.Buffer())) {
    case AccessUnitRead::Ok:
        break;
    case AccessUnitRead::TooLarge:
        LOG_ERROR(Lib_Vdec2, "ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE ({:#x} bytes)", unit_size);
        return ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE;
    case AccessUnitRead::BadPointer:
        LOG_ERROR(Lib_Vdec2, "ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER ({:#x}, {:#x} bytes)",
                  unit_address, unit_size);
        return ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER;
    }
    const SyncDecoder::AccessUnit unit{unit_size, in.Get<s64>(0x18), in.Get<s64>(0x20),
                                       in.Get<u64>(0x28)};
    FramePtr picture;
    const auto outcome = core.Decode(unit, picture);
    return Deliver(outcome, picture, frame_buffer, fb.Get<u64>(0x08), fb.Get<u64>(0x10), output,
                   output_size);
}

u32 Videodec2Decoder::Flush(u64 frame_buffer, u64 output) {
    GuestRecord<32> fb;
    u64 output_size = 0;
    // The output's size is read here as well, because Deliver needs it to choose between the short
    // and the long form of the record.
    if (!ReadRecord(frame_buffer, 32, fb) || !ReadRecordSize(output, output_size) ||
        !ClearCounts(frame_buffer, output)) {
        LOG_ERROR(Lib_Vdec2, "Invalid arguments");
        return ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS;
    }
    FramePtr picture;
    const auto outcome = core.Flush(picture);
    return Deliver(outcome, picture, frame_buffer, fb.Get<u64>(0x08), fb.Get<u64>(0x10), output,
                   output_size);
}

// The u32 counterpart of Fail, for the checks below, whose callers compare the result with 0
// before converting it.
u32 Refuse(u32 code, const char* text) {
    LOG_ERROR(Lib_Vdec2, "{}", text);
    return code;
}

/// The frame buffer's size word: a record of another size is refused.
u32 CheckFrameBufferSize(u64 frame_buffer) {
    u64 size = 0;
    if (!ReadRecordSize(frame_buffer, size)) {
        return Refuse(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // A readable record of the wrong size gets a different code from one that cannot be read.
    return size == 32 ? 0 : Refuse(ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
}

/// A frame buffer at address 0 is refused before anything is decoded (it would be written
/// through).
u32 CheckFrameBufferAddress(u64 frame_buffer) {
    u64 address = 0;
    if (!GetField(frame_buffer, 0x08, address) || address == 0) {
        return Refuse(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return 0;
}

} // namespace

s32 sceVideodec2QueryComputeMemoryInfo(void* info) {
    return Status(QueryComputeMemoryInfo(Address(info), ComputeCodes));
}

s32 sceVideodec2AllocateComputeQueue(const void* config, const void* resource, u64* queue) {
    return Status(AllocateComputeQueue(Address(config), Address(resource), Address(queue),
                                       ComputeCodes));
}

s32 sceVideodec2ReleaseComputeQueue(u64 queue) {
    (void)queue;
    // Any queue value is accepted, 0 included, and nothing is released.
    LOG_INFO(Lib_Vdec2, "called");
    return 0;
}

s32 sceVideodec2QueryDecoderMemoryInfo(const void* config, void* info) {
    LOG_INFO(Lib_Vdec2, "called");
    GuestRecord<72> c;
    u64 config_size = 0;
    u64 info_size = 0;
    if (config == nullptr || info == nullptr || !ReadRecordSize(Address(config), config_size) ||
        !ReadRecordSize(Address(info), info_size)) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    if (config_size != 72 || info_size != 72) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    if (!ReadRecord(Address(config), 72, c)) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // The fields at 0x18 and 0x1C are the same two that sceVideodec2CreateDecoder passes to
    // OpenDecoder.
    const u64 frame_size =
        MaxFrameBufferSize(c.Get<s32>(0x18), c.Get<s32>(0x1C), c.Get<u32>(0x14), 64);
    u8 record[0x44] = {};
    // Eight u64 values fill offsets 0x00 to 0x3F, with the frame size last at 0x38, and the
    // alignment follows at 0x40. The copy is 0x44 bytes long, so the last four of the record's 72
    // bytes keep what the game had there.
    const u64 fields[] = {72, 16777216, 0, 16777216, 0, 16777216, 0, frame_size};
    std::memcpy(record, fields, sizeof(fields));
    const u32 alignment = 256;
    std::memcpy(record + 0x40, &alignment, sizeof(alignment));
    if (!Core::CopyToGuest(info, record, sizeof(record))) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return 0;
}

s32 sceVideodec2CreateDecoder(const void* config, const void* resource, u64* handle) {
    LOG_INFO(Lib_Vdec2, "called");
    GuestRecord<72> c;
    u64 config_size = 0;
    u64 resource_size = 0;
    if (config == nullptr || resource == nullptr || handle == nullptr ||
        !ReadRecordSize(Address(config), config_size) ||
        !ReadRecordSize(Address(resource), resource_size)) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    if (config_size != 72 || resource_size != 72) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    if (!ReadRecord(Address(config), 72, c)) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // Only the value 1 selects H.264; any other value opens the HEVC decoder.
    const bool h264 = c.Get<u32>(0x0C) == 1;
    CodecPtr codec = OpenDecoder(h264, c.Get<s32>(0x18), c.Get<s32>(0x1C));
    if (!codec) {
        LOG_ERROR(Lib_Vdec2, "Could not open the {} decoder", h264 ? "H.264" : "HEVC");
        return Status(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS);
    }
    const u64 value = Decoders().Insert(std::make_shared<Videodec2Decoder>(std::move(codec)));
    // The game gets the bare value, not a record. If it cannot be written, the decoder is erased
    // again, as nobody would hold a handle to delete it with.
    if (!Core::CopyToGuest(handle, &value, sizeof(value))) {
        Decoders().Erase(value);
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return 0;
}

s32 sceVideodec2DeleteDecoder(u64 handle) {
    LOG_INFO(Lib_Vdec2, "called");
    // Erase fails for a value that is not in the table, so deleting the same handle twice gives an
    // error the second time.
    if (handle == 0 || !Decoders().Erase(handle)) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_DECODER_INSTANCE, "Invalid arguments");
    }
    return 0;
}

s32 sceVideodec2Decode(u64 handle, const void* input, void* frame_buffer, void* output) {
    // The handle is tested before the pointers: a call with a bad handle and null records reports
    // the handle.
    const auto decoder = handle != 0 ? Decoders().Find(handle) : nullptr;
    if (!decoder) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_DECODER_INSTANCE, "Invalid decoder instance");
    }
    if (input == nullptr || frame_buffer == nullptr || output == nullptr) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    u64 input_size = 0;
    if (!ReadRecordSize(Address(input), input_size)) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    if (input_size != 48) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    if (const u32 status = CheckFrameBufferSize(Address(frame_buffer)); status != 0) {
        return Status(status);
    }
    // Comes after the size check, so the address field is read only from a record known to be 32
    // bytes long.
    if (const u32 status = CheckFrameBufferAddress(Address(frame_buffer)); status != 0) {
        return Status(status);
    }
    return Status(decoder->Decode(Address(input), Address(frame_buffer), Address(output)));
}

s32 sceVideodec2Flush(u64 handle, void* frame_buffer, void* output) {
    LOG_INFO(Lib_Vdec2, "called");
    const auto decoder = handle != 0 ? Decoders().Find(handle) : nullptr;
    if (!decoder) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_DECODER_INSTANCE, "Invalid decoder instance");
    }
    if (frame_buffer == nullptr || output == nullptr) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    u64 output_size = 0;
    if (!ReadRecordSize(Address(output), output_size)) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // Tested ahead of the output's size, although that word has already been read; both failures
    // give the same code but log separately.
    if (const u32 status = CheckFrameBufferSize(Address(frame_buffer)); status != 0) {
        return Status(status);
    }
    // Clearing bit 3 lets both forms of the output through: 48 stays 48 and 56 becomes 48. Other
    // sizes fail, as 40 becomes 32 and 64 stays 64.
    if ((output_size & ~u64{8}) != 48) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    if (const u32 status = CheckFrameBufferAddress(Address(frame_buffer)); status != 0) {
        return Status(status);
    }
    return Status(decoder->Flush(Address(frame_buffer), Address(output)));
}

s32 sceVideodec2Reset(u64 handle) {
    LOG_INFO(Lib_Vdec2, "called");
    const auto decoder = handle != 0 ? Decoders().Find(handle) : nullptr;
    if (!decoder) {
        return Fail(ORBIS_VIDEODEC2_ERROR_INVALID_DECODER_INSTANCE, "Invalid decoder instance");
    }
    // Acts on the decoder in place; its handle stays valid.
    decoder->Reset();
    return 0;
}

s32 sceVideodec2GetPictureInfo(const void* output, void* info) {
    // 0x0A is the offset of the output's second count byte, which ClearCounts zeroes and Deliver
    // sets to 1. The two codes let the shared routine fail in this library's terms.
    return Status(CopyPictureInfo(Address(output), Address(info), 0x0A,
                                  ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS,
                                  ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE, Log));
}

s32 sceVideodec2GetAvcPictureInfo(const void* output, void* info) {
    // The codec makes no difference here: this and the HEVC call share one path.
    return sceVideodec2GetPictureInfo(output, info);
}

s32 sceVideodec2GetHevcPictureInfo(const void* output, void* info) {
    return sceVideodec2GetPictureInfo(output, info);
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // The macro is defined just for this expansion of the .inc rows and removed afterwards, so the
    // name can be given another meaning elsewhere.
    static const Export Exports[] = {
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#include "core/libraries/videodec/videodec2_exports.inc"
#undef LIB_ROW
    };
    RegisterExports(sym, Exports, "libSceVideodec2", "libSceVideodec2");
}

} // namespace Libraries::Videodec2
