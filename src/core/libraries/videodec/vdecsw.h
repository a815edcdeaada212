/*
 * Declares the calls a game makes on a decoder: create, set input and output, sync both, finalize
 * or reset, delete. The handle written by sceVdecswCreateDecoder names the decoder in the later
 * calls. Results are 0 or an error code cast to s32, and record pointers are guest addresses.
 */
#pragma once

#include "common/types.h"

namespace Core::Loader {
// A forward declaration is enough, since only a pointer to it is passed.
class SymbolsResolver;
}

// The software video decoder library's exports under their console names.
namespace Libraries::Vdecsw {

s32 sceVdecswQueryComputeMemoryInfo(void* info);
s32 sceVdecswAllocateComputeQueue(const void* config, const void* resource, u64* queue);
s32 sceVdecswReleaseComputeQueue(u64 queue);
s32 sceVdecswQueryDecoderMemoryInfo(const void* config, void* info);
s32 sceVdecswCreateDecoder(const void* config, const void* resource, u64* handle);
s32 sceVdecswDeleteDecoder(u64 handle);
s32 sceVdecswResetDecoder(u64 handle);
s32 sceVdecswFinalizeDecodeSequence(u64 handle);
s32 sceVdecswSetDecodeInput(u64 handle, const void* input);
s32 sceVdecswSyncDecodeInput(u64 handle, void* input);
s32 sceVdecswTrySyncDecodeInput(u64 handle, void* input);
s32 sceVdecswSetDecodeOutput(u64 handle, const void* frame_buffer);
s32 sceVdecswSyncDecodeOutput(u64 handle, void* output);
s32 sceVdecswTrySyncDecodeOutput(u64 handle, void* output);
s32 sceVdecswGetPictureInfo(const void* output, void* info);
s32 sceVdecswGetAvcPictureInfo(const void* output, void* info);
s32 sceVdecswGetHevcPictureInfo(const void* output, void* info);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Vdecsw
