// The audio-decoder library: contexts with a worker each, instances, batches built by the
// job builders and decoded on the worker. MP3, AAC and ATRAC9 decode; the types without a
// decoder cannot be created (INVALID_PARAMETER). Error dumps, finalisation, instance switching
// and extension, module unregistration, error texts and ATRAC9 configuration parsing only
// pretend ("(STUBBED) called"). Out-pointers and the batch are reached through checked copies:
// a null or unwritable out-pointer is INVALID_PARAMETER and changes nothing.

#include "core/libraries/ajm/ajm.h"
#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/ajm/ajm_batch.h"
#include "core/libraries/ajm/ajm_context.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_mp3.h"
#include "core/libraries/lib_rows.h"
#include <algorithm>
#include <new>
#include <vector>

namespace Libraries::Ajm {

namespace {

// The name serves the log line of sceAjmInstanceCreate only. An unknown type gives an empty text
// here and is still passed on, so InstanceCreate decides whether it is accepted.
const char* CodecName(u32 type) {
    switch (type) {
    case 0:
        return "Mp3Dec";
    case 1:
        return "At9Dec";
    case 2:
        return "M4aacDec";
    case 23:
        return "Max";
    default:
        return "";
    }
}

// The job builders take guest pointers as plain integers; this and Pointer convert at the boundary
// without touching the memory behind them.
u64 Address(const void* p) {
    return reinterpret_cast<u64>(p);
}
void* Pointer(u64 address) {
    return reinterpret_cast<void*>(address);
}

/// Whether a 32-bit out-pointer can take a value (probed with 0 before any state changes).
bool Writable(u32* out) {
    // The probe really writes: after it succeeds the caller's value is 0, and it stays 0 if the
    // call then fails without storing an id.
    const u32 zero = 0;
    return out != nullptr && Core::CopyToGuest(out, &zero, sizeof(zero));
}

} // namespace

s32 sceAjmBatchCancel(u32 context, u32 batch_id) {
    LOG_INFO(Lib_Ajm, "called context_id = {} batch_id = {}", context, batch_id);
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    return ctx->BatchCancel(batch_id);
}

void* sceAjmBatchJobControlBufferRa(void* buffer, u32 instance, u64 flags, void* input_control,
                                    u64 input_control_size, void* output_control,
                                    u64 output_control_size, void* return_address) {
    // The caller is guest code, which can't handle a C++ exception, so running out of memory in
    // the builder becomes a null result. The other job builders below do the same.
    try {
        return Pointer(AjmBatchJobControlBufferRa(
            Address(buffer), instance, flags, Address(input_control), input_control_size,
            Address(output_control), output_control_size, Address(return_address)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* sceAjmBatchJobInlineBuffer(void* buffer, const void* data, u64 size, const void** out) {
    try {
        return Pointer(AjmBatchJobInlineBuffer(Address(buffer), Address(data), size, Address(out)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* sceAjmBatchJobRunBufferRa(void* buffer, u32 instance, u64 flags, void* input, u64 input_size,
                                void* output, u64 output_size, void* output_control,
                                u64 output_control_size, void* return_address) {
    try {
        return Pointer(AjmBatchJobRunBufferRa(
            Address(buffer), instance, flags, Address(input), input_size, Address(output),
            output_size, Address(output_control), output_control_size, Address(return_address)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* sceAjmBatchJobRunSplitBufferRa(void* buffer, u32 instance, u64 flags, const void* input_list,
                                     u64 input_count, const void* output_list, u64 output_count,
                                     void* output_control, u64 output_control_size,
                                     void* return_address) {
    try {
        // Both lists go on as an address and an element count, where the plain run job passes one
        // buffer and its size in bytes.
        return Pointer(AjmBatchJobRunSplitBufferRa(
            Address(buffer), instance, flags, Address(input_list), input_count,
            Address(output_list), output_count, Address(output_control), output_control_size,
            Address(return_address)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

s32 sceAjmBatchStartBuffer(u32 context, const void* batch, u32 size, s32 priority, void* error,
                           u32* batch_id) {
    (void)priority;
    (void)error;
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    // Checked before the batch starts: otherwise a batch could be running whose id the caller
    // never received. The context comes first, so a bad context together with a bad pointer
    // reports INVALID_CONTEXT.
    if (!Writable(batch_id)) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    try {
        u32 id = 0;
        const s32 status = ctx->BatchStartBuffer(Address(batch), size, id);
        // The id is handed out only for a batch that started; on an error the caller keeps the 0
        // from the probe.
        if (status == 0) {
            (void)Core::WriteGuestRecord(batch_id, id);
        }
        return status;
    } catch (const std::bad_alloc&) {
        LOG_ERROR(Lib_Ajm, "out of memory for a batch of {:#x} bytes", size);
        return ORBIS_AJM_ERROR_OUT_OF_BATCHES;
    }
}

s32 sceAjmBatchWait(u32 context, u32 batch_id, u32 timeout, void* error) {
    (void)error;
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    return ctx->BatchWait(batch_id, timeout);
}

s32 sceAjmDecMp3ParseFrame(const void* frame, u32 size, s32 parse_ofl, void* info) {
    // An MPEG audio frame header takes four bytes, so anything shorter can't be parsed.
    if (frame == nullptr || info == nullptr || size < 4) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    // The largest Layer III frame is 1,441 bytes: copy no more than the frame can use, and
    // only what can be read (a frame may end a mapping; the parser reads only what it got).
    std::vector<u8> bytes(std::min<u32>(size, 2048));
    // Shrinks the buffer to what was read: for a size of 5000 it starts at 2048 bytes, and if only
    // the first 1000 are readable the parser is given 1000.
    bytes.resize(Common::Host::ReadMemorySafely(bytes.data(), frame, bytes.size()));
    AjmMp3FrameInfo parsed;
    const s32 status = ParseMp3Header(bytes.data(), bytes.size(), parse_ofl != 0, parsed);
    if (status != 0) {
        return status;
    }
    // The result is built in a local and copied out only after a successful parse, so a rejected
    // header leaves the caller's info as it was.
    if (!Core::CopyToGuest(info, &parsed, sizeof(parsed))) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    return 0;
}

s32 sceAjmInitialize(s64 reserved, u32* context) {
    LOG_INFO(Lib_Ajm, "called reserved = {}", reserved);
    // The order matters: a nonzero reserved value ends the test before the probe, so the caller's
    // context word is not overwritten.
    if (reserved != 0 || !Writable(context)) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    try {
        u32 id = 0;
        // Unlike the batch and instance calls, the id is written back whatever the status; it is 0
        // unless CreateContext set it.
        const s32 status = CreateContext(id);
        (void)Core::WriteGuestRecord(context, id);
        return status;
    } catch (const std::exception& e) {
        // The handler takes every standard exception, not just a failed allocation, so none of
        // them reaches the guest from context creation.
        LOG_ERROR(Lib_Ajm, "context not created: {}", e.what());
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
}

s32 sceAjmInstanceCodecType(u32 instance) {
    // The codec type sits in bits 14 to 18 of the instance handle: 0x8003 gives 2 and 0x5C001
    // gives 23. The mask keeps the result within 0 to 31. Nothing is looked up, so the answer
    // doesn't depend on the instance existing.
    return static_cast<s32>((instance >> 14) & 0x1F);
}

s32 sceAjmInstanceCreate(u32 context, u32 codec_type, u64 flags, u32* instance) {
    LOG_INFO(Lib_Ajm, "called context = {}, codec_type = {}, flags = {:#x}", context,
             CodecName(codec_type), flags);
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    // Probed before creation, so that no instance is made whose handle can't be given back to the
    // caller.
    if (!Writable(instance)) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    try {
        u32 id = 0;
        const s32 status = ctx->InstanceCreate(codec_type, flags, id);
        if (status == 0) {
            (void)Core::WriteGuestRecord(instance, id);
            LOG_INFO(Lib_Ajm, "instance = {}", id);
        }
        return status;
    } catch (const std::bad_alloc&) {
        // Running out of host memory is reported as having no instance left, an error of the
        // library's own, just as a batch start reports OUT_OF_BATCHES.
        return ORBIS_AJM_ERROR_OUT_OF_INSTANCES;
    }
}

s32 sceAjmInstanceDestroy(u32 context, u32 instance) {
    LOG_INFO(Lib_Ajm, "called context = {}, instance = {}", context, instance);
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    return ctx->InstanceDestroy(instance);
}

// Reports success and keeps no record of the memory; sceAjmMemoryUnregister therefore has nothing
// to undo.
s32 sceAjmMemoryRegister() {
    return 0;
}

s32 sceAjmMemoryUnregister() {
    return 0;
}

s32 sceAjmModuleRegister(u32 context, u32 codec_type, s64 reserved) {
    LOG_INFO(Lib_Ajm, "called context = {}, codec_type = {}", context, codec_type);
    // Tested before the context, so a nonzero reserved value gives INVALID_PARAMETER even when the
    // context is bad too.
    if (reserved != 0) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    return ctx->RegisterCodec(codec_type);
}

// The export list is included twice with different row macros. This pass drops the ordinary rows,
// whose functions are written out above, and expands only the stub rows, so that the stubs exist
// before RegisterLib names them.
#define LIB_ROW(...)
#define LIB_STUB_ROW(...) LIB_STUB(Lib_Ajm, __VA_ARGS__)
#include "core/libraries/ajm/ajm_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // In the second pass both kinds of row expand to a table entry. A function added to the list
    // is thus registered without a change here, but an ordinary row needs its function defined by
    // hand.
    static const Export Exports[] = {
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#define LIB_STUB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#include "core/libraries/ajm/ajm_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW
    };
    RegisterExports(sym, Exports, "libSceAjm", "libSceAjm");
}

} // namespace Libraries::Ajm
