/*
 * Declares entry points that take the game's records by pointer and answer 0 or an error code;
 * create fills the handle record that decode, flush, reset and delete read.
 */
#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

// The first-generation synchronous video decoder library's exports under their console names.
namespace Libraries::Videodec {

s32 sceVideodecQueryResourceInfo(const void* config, void* resource_info);
s32 sceVideodecCreateDecoder(const void* config, const void* resource_info, void* handle);
s32 sceVideodecDecode(const void* handle, const void* input, const void* frame_buffer,
                      void* picture_info);
s32 sceVideodecFlush(const void* handle, const void* frame_buffer, void* picture_info);
s32 sceVideodecDeleteDecoder(const void* handle);
s32 sceVideodecReset(const void* handle);
s32 sceVideodecMapMemory();

// Call this to make the exports known to the symbol resolver.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Videodec
