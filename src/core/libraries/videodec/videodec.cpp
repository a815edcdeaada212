// The first-generation synchronous video decoder library: H.264 decoded on the calling game
// thread, at most one NV12 picture per decode or flush call, described in the game's
// picture-information record (no block in the frame buffer). Deletion and reset log
// "(STUBBED) called" as the console's library does, yet work; mapping memory only pretends.
// Access units are copied into a padded host buffer of the decoder before FFmpeg reads them;
// every record and the frame buffer are reached through checked copies.

#include "core/libraries/videodec/videodec.h"
#include "common/logging/log.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/sync_decoder.h"
#include "core/libraries/videodec/videodec_error.h"
#include <array>

extern "C" {
#include <libavutil/frame.h>
}

namespace Libraries::Videodec {

namespace {

// Turns the game's calls into work on decoder objects kept in one handle table. Creation opens a
// codec, stores its decoder in the table and writes the table's value into the game's handle
// record; decode, flush, reset and delete read that value back to reach the decoder. A decode
// clears the picture count, copies the access unit into the core's buffer, lets the core decode it
// and has Deliver copy the picture out and fill in the record. Flush takes the same path without
// an access unit.
constexpr auto Log = Common::Log::Class::Lib_Videodec;

/// One decoder of the library: the codec and its conversion context, and the host buffer its
/// access units are read into.
class VideodecDecoder {
public:
    explicit VideodecDecoder(CodecPtr codec) : core{std::move(codec), Log, true, false} {}

    u32 Decode(u64 input, u64 frame_buffer, u64 picture_info);
    u32 Flush(u64 frame_buffer, u64 picture_info);
    void Reset() { core.Reset(); }

private:
    // Turns the core's outcome into the library's status. Callers must have set the u32 at 0x08 of
    // the picture information to 0 first, because the paths without a picture return without
    // touching that record.
    u32 Deliver(SyncDecoder::Outcome outcome, const FramePtr& picture, u64 buffer_address,
                u64 buffer_size, u64 picture_info);

    SyncDecoder core;
};

// The function-local static is built on first use, a step the language guards against several
// threads arriving together.
HandleTable<VideodecDecoder>& Decoders() {
    static HandleTable<VideodecDecoder> table;
    return table;
}

// The codes are u32 while the exports return s32; the cast keeps the bit pattern, so a code with
// its top bit set reaches the game as a negative number.
s32 Status(u32 code) {
    return static_cast<s32>(code);
}

s32 Fail(u32 code, const char* text) {
    LOG_ERROR(Lib_Videodec, "{}", text);
    return Status(code);
}

u64 Address(const void* p) {
    return reinterpret_cast<u64>(p);
}

u32 VideodecDecoder::Deliver(SyncDecoder::Outcome outcome, const FramePtr& picture,
                             u64 buffer_address, u64 buffer_size, u64 picture_info) {
    // No picture is a success: the count already cleared by the caller tells the game that nothing
    // was delivered.
    if (outcome == SyncDecoder::Outcome::NoPicture) {
        return 0;
    }
    if (outcome == SyncDecoder::Outcome::Failed) {
        return ORBIS_VIDEODEC_ERROR_DECODE_FAILED;
    }
    const Nv12Layout layout = LayoutOf(static_cast<u64>(picture->width),
                                       static_cast<u64>(picture->height));
    // Tested before the copy, so a buffer that is too short does not receive part of a picture.
    if (buffer_size < layout.picture_size) {
        LOG_ERROR(Lib_Videodec,
                  "Frame buffer of {:#x} bytes cannot take a {}x{} picture of {:#x} bytes",
                  buffer_size, layout.width, layout.height, layout.picture_size);
        return ORBIS_VIDEODEC_ERROR_DECODE_FAILED;
    }
    // The picture is written before the record, so a count of 1 is not reported for a picture that
    // failed to copy.
    if (!CopyNV12Frame(reinterpret_cast<u8*>(buffer_address), buffer_size, *picture,
                       &Core::CopyToGuest)) {
        LOG_ERROR(Lib_Videodec, "Frame buffer at {:#x} cannot be written", buffer_address);
        return ORBIS_VIDEODEC_ERROR_DECODE_FAILED;
    }
    // Holds offsets 0x08 to 0x53 of the game's record, 76 bytes; the size word in front of them is
    // not rewritten.
    std::array<u8, 0x54 - 0x08> record{};
    // Takes offsets as they are in the game's record and shifts them by the 8 bytes left out: 0x44
    // lands at index 0x3C. The argument's type decides how many bytes are stored, hence the
    // explicit casts and the u32{0} forms below.
    const auto put = [&record](std::size_t offset, auto value) {
        std::memcpy(record.data() + offset - 0x08, &value, sizeof(value));
    };
    put(0x08, u64{1});
    put(0x10, static_cast<u32>(layout.aligned_width));
    put(0x14, static_cast<u32>(layout.pitch));
    put(0x18, static_cast<u32>(layout.aligned_height));
    put(0x1C, u32{0});
    put(0x20, s64{picture->pts});
    put(0x28, static_cast<u64>(picture->reordered_opaque));
    put(0x44, u32{0});
    // This and the value at 0x50 are the padding beside and below the visible picture: 1080 lines
    // with an aligned height of 1088 give 8 at 0x50.
    put(0x48, static_cast<u32>(layout.pitch - layout.width));
    put(0x4C, u32{0});
    put(0x50, static_cast<u32>(layout.aligned_height - layout.height));
    // Only the listed fields are the library's: the record is written in its three runs.
    const u8 primaries = static_cast<u8>(picture->color_primaries);
    // The runs are 0x08 to 0x2F, the single byte 0x3E, and 0x44 to 0x53. Copying the array whole
    // would zero the game's bytes in the gaps. The chain stops at the first failed write, so
    // earlier runs may already be in place when the error is returned.
    const bool written =
        Core::CopyToGuest(reinterpret_cast<void*>(picture_info + 0x08), record.data(), 0x28) &&
        PutField<u8>(picture_info, 0x3E, primaries) &&
        Core::CopyToGuest(reinterpret_cast<void*>(picture_info + 0x44),
                          record.data() + 0x44 - 0x08, 0x10);
    return written ? 0 : ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS;
}

u32 VideodecDecoder::Decode(u64 input, u64 frame_buffer, u64 picture_info) {
    GuestRecord<48> in;
    GuestRecord<24> fb;
    if (!ReadRecord(input, 48, in) || !ReadRecord(frame_buffer, 24, fb) ||
        !PutField<u32>(picture_info, 0x08, 0)) {
        LOG_ERROR(Lib_Videodec, "Invalid arguments");
        return ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS;
    }
    const u64 unit_address = in.Get<u64>(0x08);
    // Only the low 32 bits count as the size: 0x100000400 is read as 0x400, and 0x100000000 as 0,
    // which is rejected below.
    const u64 unit_size = in.Get<u64>(0x10) & 0xFFFFFFFFu;
    if (unit_address == 0) {
        return ORBIS_VIDEODEC_ERROR_ACCESS_UNIT_POINTER;
    }
    if (unit_size == 0) {
        return ORBIS_VIDEODEC_ERROR_ACCESS_UNIT_SIZE;
    }
    // Must come before core.Decode: the AccessUnit built below carries the size but no address, so
    // the core depends on its buffer having been filled here. An oversized unit and unreadable
    // memory get different codes.
    switch (ReadAccessUnit(unit_address, unit_size, core.Buffer())) {
    case AccessUnitRead::Ok:
        break;
    case AccessUnitRead::TooLarge:
        LOG_ERROR(Lib_Videodec, "Access unit of {:#x} bytes is too large", unit_size);
        return ORBIS_VIDEODEC_ERROR_ACCESS_UNIT_SIZE;
    case AccessUnitRead::BadPointer:
        LOG_ERROR(Lib_Videodec, "Access unit at {:#x} ({:#x} bytes) cannot be read",
                  unit_address, unit_size);
        return ORBIS_VIDEODEC_ERROR_ACCESS_UNIT_POINTER;
    }
    const SyncDecoder::AccessUnit unit{unit_size, in.Get<s64>(0x18), in.Get<s64>(0x20),
                                       in.Get<u64>(0x28)};
    FramePtr picture;
    const auto outcome = core.Decode(unit, picture);
    return Deliver(outcome, picture, fb.Get<u64>(0x08), fb.Get<u64>(0x10), picture_info);
}

// The picture comes from what the core still holds, so no input record is needed. When the core
// has nothing left, the call returns 0 and the count stays at 0.
u32 VideodecDecoder::Flush(u64 frame_buffer, u64 picture_info) {
    GuestRecord<24> fb;
    if (!ReadRecord(frame_buffer, 24, fb) || !PutField<u32>(picture_info, 0x08, 0)) {
        LOG_ERROR(Lib_Videodec, "Invalid arguments");
        return ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS;
    }
    FramePtr picture;
    const auto outcome = core.Flush(picture);
    return Deliver(outcome, picture, fb.Get<u64>(0x08), fb.Get<u64>(0x10), picture_info);
}

/// Reads the decoder handle out of the game's handle record; 0 when it cannot be read.
u64 HandleOf(const void* record) {
    u64 handle = 0;
    // Callers treat 0 as no handle and do not look it up. Offset 0x08 is where
    // sceVideodecCreateDecoder stores the value.
    return GetField(Address(record), 0x08, handle) ? handle : 0;
}

} // namespace

LIB_STUB(Lib_Videodec, sceVideodecMapMemory)

s32 sceVideodecQueryResourceInfo(const void* config, void* resource_info) {
    LOG_INFO(Lib_Videodec, "called");
    GuestRecord<40> c;
    u64 config_size = 0;
    u64 info_size = 0;
    // Both size words are read before the configuration is copied as a whole, so a record of the
    // wrong size gets its own error code.
    if (config == nullptr || resource_info == nullptr ||
        !ReadRecordSize(Address(config), config_size) ||
        !ReadRecordSize(Address(resource_info), info_size)) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    if (config_size != 40 || info_size != 56) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    if (!ReadRecord(Address(config), 40, c)) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    const u64 frame_size =
        MaxFrameBufferSize(c.Get<s32>(0x14), c.Get<s32>(0x18), c.Get<u32>(0x10), 256);
    const s64 references = c.Get<s32>(0x1C);
    // A positive value gets two frames more, so 4 gives 6; zero or a negative value falls back to
    // 10.
    const u64 count = references > 0 ? static_cast<u64>(references) + 2 : 10;
    u8 record[0x34] = {};
    // Six u64 values fill offsets 0x00 to 0x2F, and the alignment follows at 0x30. With 6 frames
    // of 3145728 bytes, the value at 0x18 is 18874368 + 8388608 = 27262976. The last four of the
    // record's 56 bytes are not written.
    const u64 fields[] = {56, 16777216, 0, count * frame_size + 8388608, 0, frame_size};
    std::memcpy(record, fields, sizeof(fields));
    const u32 alignment = 256;
    std::memcpy(record + 0x30, &alignment, sizeof(alignment));
    if (!Core::CopyToGuest(resource_info, record, sizeof(record))) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return 0;
}

s32 sceVideodecCreateDecoder(const void* config, const void* resource_info, void* handle) {
    LOG_INFO(Lib_Videodec, "called");
    GuestRecord<40> c;
    u64 config_size = 0;
    u64 info_size = 0;
    if (config == nullptr || resource_info == nullptr || handle == nullptr ||
        !ReadRecordSize(Address(config), config_size) ||
        !ReadRecordSize(Address(resource_info), info_size)) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    if (config_size != 40 || info_size != 56) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    if (!ReadRecord(Address(config), 40, c)) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // Opened before anything enters the table, so a failure here leaves no handle to take back.
    CodecPtr codec = OpenDecoder(true, c.Get<s32>(0x14), c.Get<s32>(0x18));
    if (!codec) {
        LOG_ERROR(Lib_Videodec, "Could not open the H.264 decoder");
        return Status(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS);
    }
    const u64 value = Decoders().Insert(std::make_shared<VideodecDecoder>(std::move(codec)));
    // The 24-byte handle record: its own size, which sceVideodecDecode later checks, the table's
    // value at 0x08 and 1 at 0x10.
    const u64 record[] = {24, value, 1};
    if (!Core::CopyToGuest(handle, record, sizeof(record))) {
        // The game did not receive the handle and could not delete the decoder, so it is taken out
        // of the table again.
        Decoders().Erase(value);
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return 0;
}

s32 sceVideodecDecode(const void* handle, const void* input, const void* frame_buffer,
                      void* picture_info) {
    u64 handle_size = 0;
    u64 buffer_size = 0;
    u64 buffer_address = 0;
    if (handle == nullptr || input == nullptr || frame_buffer == nullptr ||
        picture_info == nullptr || !ReadRecordSize(Address(handle), handle_size) ||
        !ReadRecordSize(Address(frame_buffer), buffer_size)) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // Sizes are tested first, then the handle, then the buffer address; when several are wrong,
    // the game gets the code of the first in that order.
    if (handle_size != 24 || buffer_size != 24) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    const u64 value = HandleOf(handle);
    const auto decoder = value != 0 ? Decoders().Find(value) : nullptr;
    if (!decoder) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_DECODER_HANDLE, "Invalid decoder handle");
    }
    // Address 0 would be written through.
    if (!GetField(Address(frame_buffer), 0x08, buffer_address) || buffer_address == 0) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return Status(decoder->Decode(Address(input), Address(frame_buffer), Address(picture_info)));
}

s32 sceVideodecFlush(const void* handle, const void* frame_buffer, void* picture_info) {
    LOG_INFO(Lib_Videodec, "called");
    u64 buffer_size = 0;
    u64 info_size = 0;
    u64 buffer_address = 0;
    // The size words tested here are those of the frame buffer and the picture information. A
    // handle record that cannot be read comes back from HandleOf as 0 and is reported as an
    // invalid handle.
    if (handle == nullptr || frame_buffer == nullptr || picture_info == nullptr ||
        !ReadRecordSize(Address(frame_buffer), buffer_size) ||
        !ReadRecordSize(Address(picture_info), info_size)) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    if (buffer_size != 24 || info_size != 112) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    const u64 value = HandleOf(handle);
    const auto decoder = value != 0 ? Decoders().Find(value) : nullptr;
    if (!decoder) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_DECODER_HANDLE, "Invalid decoder handle");
    }
    // Refused before the core is flushed, since a picture it handed over would have nowhere to go.
    if (!GetField(Address(frame_buffer), 0x08, buffer_address) || buffer_address == 0) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return Status(decoder->Flush(Address(frame_buffer), Address(picture_info)));
}

s32 sceVideodecDeleteDecoder(const void* handle) {
    LOG_INFO(Lib_Videodec, "(STUBBED) called");
    if (handle == nullptr) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // The record keeps the old handle; a second delete finds nothing instead of freeing twice.
    const u64 value = HandleOf(handle);
    // Erase answers false for a value the table does not hold, so an unreadable record, a zero and
    // a stale handle share one error.
    if (value == 0 || !Decoders().Erase(value)) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_DECODER_HANDLE, "Invalid decoder handle");
    }
    return 0;
}

s32 sceVideodecReset(const void* handle) {
    LOG_INFO(Lib_Videodec, "(STUBBED) called");
    if (handle == nullptr) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    const u64 value = HandleOf(handle);
    const auto decoder = value != 0 ? Decoders().Find(value) : nullptr;
    if (!decoder) {
        return Fail(ORBIS_VIDEODEC_ERROR_INVALID_DECODER_HANDLE, "Invalid decoder handle");
    }
    // The decoder stays in the table, so the same handle can be used for further decoding.
    decoder->Reset();
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Rows of the .inc file become table entries. Both row macros expand to the same entry here,
    // so a stub row is exported like any other.
    static const Export Exports[] = {
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#define LIB_STUB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#include "core/libraries/videodec/videodec_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW
    };
    RegisterExports(sym, Exports, "libSceVideodec", "libSceVideodec");
}

} // namespace Libraries::Videodec
