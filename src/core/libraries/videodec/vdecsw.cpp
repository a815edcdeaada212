// The software video decoder library: H.264 and HEVC decoded on a worker thread per decoder.
// The game queues access units (each copied out at once into a padded host buffer), hands over
// one frame buffer at a time and collects completions and NV12 pictures with blocking or
// non-blocking syncs. The compute-queue calls answer fixed values; no GPU work is done.
// Decoders are named by checked handles; every record and the frame buffer are reached
// through checked copies.

#include "core/libraries/videodec/vdecsw.h"
#include "common/logging/log.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/vdecsw_decoder.h"
#include "core/libraries/videodec/vdecsw_error.h"

namespace Libraries::Vdecsw {

namespace {

using namespace Libraries::Videodec;

constexpr auto Log = Common::Log::Class::Lib_Vdecsw;

// The compute-queue helpers come from the shared decoder code and take the error codes to answer
// with as a parameter. The entries are positional, so their order must match the fields of
// ComputeQueueCodes.
const ComputeQueueCodes ComputeCodes{
    Log,
    ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS,
    ORBIS_VDECSW_ERROR_INVALID_STRUCT_SIZE,
    ORBIS_VDECSW_ERROR_INVALID_COMPUTE_CONFIG,
    ORBIS_VDECSW_ERROR_INVALID_COMPUTE_PIPE_ID,
    ORBIS_VDECSW_ERROR_INVALID_COMPUTE_QUEUE_ID,
    ORBIS_VDECSW_ERROR_INVALID_MEMORY_POINTER,
};

// Built on first use, which C++ makes safe when several threads arrive together. All exports share
// this one table.
HandleTable<VdecswDecoder>& Decoders() {
    static HandleTable<VdecswDecoder> table;
    return table;
}

// The codes are unsigned while the exports return s32; the cast keeps the bit pattern.
s32 Status(u32 code) {
    return static_cast<s32>(code);
}

s32 Fail(u32 code, const char* text) {
    LOG_ERROR(Lib_Vdecsw, "{}", text);
    return Status(code);
}

u64 Address(const void* p) {
    return reinterpret_cast<u64>(p);
}

/// The decoder a per-decoder call names; none (logged) for 0 or a handle of no live decoder.
std::shared_ptr<VdecswDecoder> Find(u64 handle) {
    // The shared pointer returned keeps the decoder alive for the whole call, even when another
    // thread deletes the handle meanwhile.
    auto decoder = handle != 0 ? Decoders().Find(handle) : nullptr;
    if (!decoder) {
        LOG_ERROR(Lib_Vdecsw, "Invalid decoder instance");
    }
    return decoder;
}

/// The per-decoder calls that take a record: the decoder, then the record's pointer and,
/// where given, its size. status is 0 when the call may go on.
std::shared_ptr<VdecswDecoder> CheckRecordCall(u64 handle, const void* record, u64 size,
                                               s32& status) {
    // The handle is tested before the record, so a call with both wrong reports the decoder
    // instance.
    auto decoder = Find(handle);
    if (!decoder) {
        status = Status(ORBIS_VDECSW_ERROR_INVALID_DECODER_INSTANCE);
        return nullptr;
    }
    u64 record_size = 0;
    // A size of 0 means the record is tested for null only and its size field is not read; the
    // decoder's own methods then meet an unreadable record.
    if (record == nullptr || (size != 0 && !ReadRecordSize(Address(record), record_size))) {
        status = Fail(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
        return nullptr;
    }
    // The size must match exactly: SetDecodeInput passes 48, so a record that says 40 or 56 is
    // refused.
    if (size != 0 && record_size != size) {
        status = Fail(ORBIS_VDECSW_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
        return nullptr;
    }
    status = 0;
    return decoder;
}

} // namespace

s32 sceVdecswQueryComputeMemoryInfo(void* info) {
    return Status(QueryComputeMemoryInfo(Address(info), ComputeCodes));
}

s32 sceVdecswAllocateComputeQueue(const void* config, const void* resource, u64* queue) {
    return Status(AllocateComputeQueue(Address(config), Address(resource), Address(queue),
                                       ComputeCodes));
}

// Accepts any queue value and keeps no state, so releasing twice answers 0 both times.
s32 sceVdecswReleaseComputeQueue(u64 queue) {
    (void)queue;
    LOG_INFO(Lib_Vdecsw, "called");
    return 0;
}

s32 sceVdecswQueryDecoderMemoryInfo(const void* config, void* info) {
    LOG_INFO(Lib_Vdecsw, "called");
    u64 config_size = 0;
    u64 info_size = 0;
    // Null pointers are ruled out first, then both size fields are read; the sizes are judged only
    // when both could be read.
    if (config == nullptr || info == nullptr || !ReadRecordSize(Address(config), config_size) ||
        !ReadRecordSize(Address(info), info_size)) {
        return Fail(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    if ((config_size != 72 && config_size != 80) || info_size != 72) {
        return Fail(ORBIS_VDECSW_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    // The configuration's fields end at 0x20.
    GuestRecord<0x20> c;
    if (!ReadRecord(Address(config), 0x20, c)) {
        return Fail(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // The fields at 0x18 and 0x1C are the ones sceVdecswCreateDecoder hands to OpenDecoder, so
    // both calls must read them from the same place.
    const u64 frame_size =
        MaxFrameBufferSize(c.Get<s32>(0x18), c.Get<s32>(0x1C), c.Get<u32>(0x14), 64);
    // Eight 64-bit fields fill 0x00 to 0x3F and the 32-bit alignment follows at 0x40, ending at
    // 0x44. The game's record is 72 bytes long; its last four bytes are left untouched because
    // only these 0x44 are copied.
    u8 record[0x44] = {};
    const u64 fields[] = {72, 16777216, 0, 16777216, 0, 16777216, 0, frame_size};
    std::memcpy(record, fields, sizeof(fields));
    const u32 alignment = 256;
    std::memcpy(record + 0x40, &alignment, sizeof(alignment));
    if (!Core::CopyToGuest(info, record, sizeof(record))) {
        return Fail(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return 0;
}

// Checks the pointers and sizes, opens the codec, enters the decoder in the table and writes its
// handle last. The worker thread is already running when the handle reaches the game.
s32 sceVdecswCreateDecoder(const void* config, const void* resource, u64* handle) {
    LOG_INFO(Lib_Vdecsw, "called");
    u64 config_size = 0;
    u64 resource_size = 0;
    if (config == nullptr || resource == nullptr || handle == nullptr ||
        !ReadRecordSize(Address(config), config_size) ||
        !ReadRecordSize(Address(resource), resource_size)) {
        return Fail(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    if ((config_size != 72 && config_size != 80) || resource_size != 72) {
        return Fail(ORBIS_VDECSW_ERROR_INVALID_STRUCT_SIZE, "Invalid struct size");
    }
    // The configuration's fields end at 0x20.
    GuestRecord<0x20> c;
    if (!ReadRecord(Address(config), 0x20, c)) {
        return Fail(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    // Only the value 1 selects H.264; any other value opens HEVC and is not refused here.
    const bool avc = c.Get<u32>(0x0C) == 1;
    CodecPtr codec = OpenDecoder(avc, c.Get<s32>(0x18), c.Get<s32>(0x1C));
    if (!codec) {
        LOG_ERROR(Lib_Vdecsw, "Could not open the {} decoder", avc ? "H.264" : "HEVC");
        return Status(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS);
    }
    const u64 value = Decoders().Insert(std::make_shared<VdecswDecoder>(std::move(codec), avc));
    if (!Core::CopyToGuest(handle, &value, sizeof(value))) {
        // The game never received this handle and could not delete the decoder, so it is taken out
        // of the table again. Letting go of the last reference joins its worker.
        if (auto decoder = Decoders().Erase(value)) {
            decoder->RequestStop();
        }
        return Fail(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS, "Invalid arguments");
    }
    return 0;
}

s32 sceVdecswDeleteDecoder(u64 handle) {
    LOG_INFO(Lib_Vdecsw, "called");
    // Erasing comes first, so that no new call can find the decoder while it is being stopped. A
    // second delete of the same handle finds nothing and answers with the instance error.
    auto decoder = handle != 0 ? Decoders().Erase(handle) : nullptr;
    if (!decoder) {
        return Fail(ORBIS_VDECSW_ERROR_INVALID_DECODER_INSTANCE, "Invalid arguments");
    }
    // Game threads still inside a call on it are woken and return; the last reference
    // joins the worker and frees the decoder.
    decoder->RequestStop();
    return 0;
}

s32 sceVdecswResetDecoder(u64 handle) {
    LOG_INFO(Lib_Vdecsw, "called");
    const auto decoder = Find(handle);
    // Returns once the reset is queued; the worker carries it out after the requests queued before
    // it.
    return decoder ? Status(decoder->Reset())
                   : Status(ORBIS_VDECSW_ERROR_INVALID_DECODER_INSTANCE);
}

s32 sceVdecswFinalizeDecodeSequence(u64 handle) {
    LOG_INFO(Lib_Vdecsw, "called");
    const auto decoder = Find(handle);
    // Also only queues. The game learns that the sequence has ended from the end flag of an output
    // sync.
    return decoder ? Status(decoder->FinalizeDecodeSequence())
                   : Status(ORBIS_VDECSW_ERROR_INVALID_DECODER_INSTANCE);
}

s32 sceVdecswSetDecodeInput(u64 handle, const void* input) {
    s32 status = 0;
    // 48 bytes cover the record up to and including the user value at 0x28. The decoder copies the
    // record again, so this test only settles its size field.
    const auto decoder = CheckRecordCall(handle, input, 48, status);
    return decoder ? Status(decoder->SetDecodeInput(Address(input))) : status;
}

s32 sceVdecswSyncDecodeInput(u64 handle, void* input) {
    s32 status = 0;
    // Size 0: the input record's size field is not checked here, and a bad address shows when the
    // result is written.
    const auto decoder = CheckRecordCall(handle, input, 0, status);
    return decoder ? Status(decoder->SyncDecodeInput(Address(input))) : status;
}

s32 sceVdecswTrySyncDecodeInput(u64 handle, void* input) {
    s32 status = 0;
    const auto decoder = CheckRecordCall(handle, input, 0, status);
    return decoder ? Status(decoder->TrySyncDecodeInput(Address(input))) : status;
}

s32 sceVdecswSetDecodeOutput(u64 handle, const void* frame_buffer) {
    s32 status = 0;
    // The record is three 64-bit fields, 24 bytes: its size, the buffer's address and the buffer's
    // size.
    const auto decoder = CheckRecordCall(handle, frame_buffer, 24, status);
    return decoder ? Status(decoder->SetDecodeOutput(Address(frame_buffer))) : status;
}

s32 sceVdecswSyncDecodeOutput(u64 handle, void* output) {
    s32 status = 0;
    // The size is left to the decoder, which reads it while clearing the record and fills extra
    // fields for the longer form.
    const auto decoder = CheckRecordCall(handle, output, 0, status);
    return decoder ? Status(decoder->SyncDecodeOutput(Address(output))) : status;
}

s32 sceVdecswTrySyncDecodeOutput(u64 handle, void* output) {
    s32 status = 0;
    const auto decoder = CheckRecordCall(handle, output, 0, status);
    return decoder ? Status(decoder->TrySyncDecodeOutput(Address(output))) : status;
}

s32 sceVdecswGetPictureInfo(const void* output, void* info) {
    return Status(CopyPictureInfo(Address(output), Address(info), 0x0B,
                                  ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS,
                                  ORBIS_VDECSW_ERROR_INVALID_STRUCT_SIZE, Log));
}

s32 sceVdecswGetAvcPictureInfo(const void* output, void* info) {
    // Both codec-specific names share one path; neither checks which codec produced the output
    // record.
    return sceVdecswGetPictureInfo(output, info);
}

s32 sceVdecswGetHevcPictureInfo(const void* output, void* info) {
    return sceVdecswGetPictureInfo(output, info);
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // The macro turns each row of the included list into one table entry, so an export is added in
    // that list and not here.
    static const Export Exports[] = {
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#include "core/libraries/videodec/vdecsw_exports.inc"
#undef LIB_ROW
    };
    RegisterExports(sym, Exports, "libSceVdecsw", "libSceVdecsw");
}

} // namespace Libraries::Vdecsw
