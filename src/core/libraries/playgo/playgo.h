#pragma once

// PlayGo: the game is always fully installed. Every chunk its own playgo-chunk.dat defines is
// present at locus 3, progress is complete, the to-do list empty and the estimated time zero.
// The state lives from scePlayGoInitialize to scePlayGoTerminate, under one mutex.

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::PlayGo {

inline constexpr s32 ORBIS_PLAYGO_ERROR_BAD_VALUE = static_cast<s32>(0x80B20004);
inline constexpr s32 ORBIS_PLAYGO_ERROR_NOT_INITIALIZED = static_cast<s32>(0x80B20005);
inline constexpr s32 ORBIS_PLAYGO_ERROR_ALREADY_INITIALIZED = static_cast<s32>(0x80B20006);
inline constexpr s32 ORBIS_PLAYGO_ERROR_BAD_HANDLE = static_cast<s32>(0x80B20009);
inline constexpr s32 ORBIS_PLAYGO_ERROR_BAD_POINTER = static_cast<s32>(0x80B2000A);
inline constexpr s32 ORBIS_PLAYGO_ERROR_BAD_SIZE = static_cast<s32>(0x80B2000B);
inline constexpr s32 ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID = static_cast<s32>(0x80B2000C);
inline constexpr s32 ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO = static_cast<s32>(0x80B2000E);
inline constexpr s32 ORBIS_PLAYGO_ERROR_BAD_LOCUS = static_cast<s32>(0x80B20010);

inline constexpr u32 PlaygoHandle = 1;
inline constexpr u32 MinBufferSize = 0x200000;

struct OrbisPlayGoInitParams {
    u64 buf_addr;
    u32 buf_size;
    u32 reserved;
};

struct OrbisPlayGoProgress {
    u64 progress_size;
    u64 total_size;
};

/// The steady clock in milliseconds (tests put their own in; null restores the host's).
using SteadyClockMs = s64 (*)();
void SetSteadyClockForTests(SteadyClockMs clock);

/// The language mask of a system language: only bit (31 - L) mod 32, sign-extended from 32
/// bits, for L below 48; else 0.
u64 LanguageMask(s32 language);

s32 scePlayGoInitialize(const OrbisPlayGoInitParams* params);
s32 scePlayGoTerminate();
s32 scePlayGoOpen(u32* handle, const void* params);
s32 scePlayGoClose(u32 handle);
s32 scePlayGoGetChunkId(u32 handle, u16* ids, u32 entries, u32* count);
s32 scePlayGoGetEta(u32 handle, const u16* ids, u32 entries, s64* eta);
s32 scePlayGoGetInstallSpeed(u32 handle, u32* speed);
s32 scePlayGoGetLanguageMask(u32 handle, u64* mask);
s32 scePlayGoGetLocus(u32 handle, const u16* ids, u32 entries, u8* loci);
s32 scePlayGoGetProgress(u32 handle, const u16* ids, u32 entries, OrbisPlayGoProgress* progress);
s32 scePlayGoGetToDoList(u32 handle, void* list, u32 entries, u32* count);
s32 scePlayGoPrefetch(u32 handle, const u16* ids, u32 entries, u8 lowest_locus);
s32 scePlayGoSetInstallSpeed(u32 handle, u32 speed);
s32 scePlayGoSetLanguageMask(u32 handle, u64 mask);
s32 scePlayGoSetToDoList(u32 handle, const void* list, u32 entries);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::PlayGo
