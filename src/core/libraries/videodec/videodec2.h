/*
 * Declares a C-style decoder interface in which compute queues and decoders are plain 64-bit
 * values: the allocate and create calls take a pointer to receive one, and the later calls take it
 * by value. The picture info calls take no handle, only an output record. RegisterLib takes the
 * symbol resolver.
 */
#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

// The second-generation synchronous video decoder library's exports under their console names.
// Records are passed as guest addresses.
namespace Libraries::Videodec2 {

s32 sceVideodec2QueryComputeMemoryInfo(void* info);
s32 sceVideodec2AllocateComputeQueue(const void* config, const void* resource, u64* queue);
s32 sceVideodec2ReleaseComputeQueue(u64 queue);
s32 sceVideodec2QueryDecoderMemoryInfo(const void* config, void* info);
s32 sceVideodec2CreateDecoder(const void* config, const void* resource, u64* handle);
s32 sceVideodec2DeleteDecoder(u64 handle);
s32 sceVideodec2Decode(u64 handle, const void* input, void* frame_buffer, void* output);
s32 sceVideodec2Flush(u64 handle, void* frame_buffer, void* output);
s32 sceVideodec2Reset(u64 handle);
s32 sceVideodec2GetPictureInfo(const void* output, void* info);
s32 sceVideodec2GetAvcPictureInfo(const void* output, void* info);
s32 sceVideodec2GetHevcPictureInfo(const void* output, void* info);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Videodec2
