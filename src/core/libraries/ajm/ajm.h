/*
 * Declares the C-style calls that run audio decoding in batches, plus RegisterLib, which takes the
 * loader's symbol resolver. Handles tie the calls together: sceAjmInitialize has a context
 * out-parameter, which module registration, instance creation and destruction, and the batch
 * start, wait and cancel calls take back. sceAjmInstanceCreate likewise has an instance
 * out-parameter for the run and control job calls, and sceAjmBatchStartBuffer a batch id for
 * waiting and cancelling.
 */
#pragma once

#include "common/types.h"

namespace Core::Loader {
// A forward declaration is enough here because RegisterLib takes the resolver by pointer; code
// that uses its members needs the full definition.
class SymbolsResolver;
}

// The audio-decoder library's exports under their console names.
namespace Libraries::Ajm {

s32 sceAjmBatchCancel(u32 context, u32 batch_id);
s32 sceAjmBatchErrorDump();
void* sceAjmBatchJobControlBufferRa(void* buffer, u32 instance, u64 flags, void* input_control,
                                    u64 input_control_size, void* output_control,
                                    u64 output_control_size, void* return_address);
void* sceAjmBatchJobInlineBuffer(void* buffer, const void* data, u64 size, const void** out);
void* sceAjmBatchJobRunBufferRa(void* buffer, u32 instance, u64 flags, void* input, u64 input_size,
                                void* output, u64 output_size, void* output_control,
                                u64 output_control_size, void* return_address);
// Input and output are passed as lists with element counts, where the plain run job takes one
// buffer and its size for each.
void* sceAjmBatchJobRunSplitBufferRa(void* buffer, u32 instance, u64 flags, const void* input_list,
                                     u64 input_count, const void* output_list, u64 output_count,
                                     void* output_control, u64 output_control_size,
                                     void* return_address);
s32 sceAjmBatchStartBuffer(u32 context, const void* batch, u32 size, s32 priority, void* error,
                           u32* batch_id);
s32 sceAjmBatchWait(u32 context, u32 batch_id, u32 timeout, void* error);
s32 sceAjmDecAt9ParseConfigData();
s32 sceAjmDecMp3ParseFrame(const void* frame, u32 size, s32 parse_ofl, void* info);
s32 sceAjmFinalize();
s32 sceAjmInitialize(s64 reserved, u32* context);
s32 sceAjmInstanceCodecType(u32 instance);
s32 sceAjmInstanceCreate(u32 context, u32 codec_type, u64 flags, u32* instance);
s32 sceAjmInstanceDestroy(u32 context, u32 instance);
s32 sceAjmInstanceExtend();
s32 sceAjmInstanceSwitch();
s32 sceAjmMemoryRegister();
s32 sceAjmMemoryUnregister();
s32 sceAjmModuleRegister(u32 context, u32 codec_type, s64 reserved);
s32 sceAjmModuleUnregister();
s32 sceAjmStrError();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Ajm
