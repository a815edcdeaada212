/*
 * Names the statuses that the save-data functions hand back to the game as negative s32 values,
 * and the size of a save block. Each value is cast because its unsigned 32-bit pattern does not
 * fit an s32 literal.
 */
#pragma once

#include "common/types.h"

namespace Libraries::SaveData {

// Status codes of the save-data library.
constexpr s32 ORBIS_SAVE_DATA_ERROR_PARAMETER = static_cast<s32>(0x809F0000);
constexpr s32 ORBIS_SAVE_DATA_ERROR_NOT_INITIALIZED = static_cast<s32>(0x809F0001);
constexpr s32 ORBIS_SAVE_DATA_ERROR_NOT_INITIALIZED_V2 = static_cast<s32>(0x80960002);
constexpr s32 ORBIS_SAVE_DATA_ERROR_BUSY = static_cast<s32>(0x809F0003);
constexpr s32 ORBIS_SAVE_DATA_ERROR_NOT_MOUNTED = static_cast<s32>(0x809F0004);
constexpr s32 ORBIS_SAVE_DATA_ERROR_EXISTS = static_cast<s32>(0x809F0007);
constexpr s32 ORBIS_SAVE_DATA_ERROR_NOT_FOUND = static_cast<s32>(0x809F0008);
constexpr s32 ORBIS_SAVE_DATA_ERROR_NO_SPACE = static_cast<s32>(0x809F000A);
// The save-memory functions answer this when a std::filesystem::filesystem_error reaches them.
constexpr s32 ORBIS_SAVE_DATA_ERROR_INTERNAL = static_cast<s32>(0x809F000B);
constexpr s32 ORBIS_SAVE_DATA_ERROR_MOUNT_FULL = static_cast<s32>(0x809F000C);
constexpr s32 ORBIS_SAVE_DATA_ERROR_READ_ONLY = static_cast<s32>(0x809F000D);
constexpr s32 ORBIS_SAVE_DATA_ERROR_BROKEN = static_cast<s32>(0x809F000F);
constexpr s32 ORBIS_SAVE_DATA_ERROR_INVALID_USER = static_cast<s32>(0x809F0011);
// The answer of the save-memory get, set and sync functions for a slot that no setup call has
// attached.
constexpr s32 ORBIS_SAVE_DATA_ERROR_MEMORY_NOT_READY = static_cast<s32>(0x809F0012);
constexpr s32 ORBIS_SAVE_DATA_ERROR_BACKUP_BUSY = static_cast<s32>(0x809F0013);

/// Bytes in one save block.
constexpr u64 kSaveBlockBytes = 32768;

} // namespace Libraries::SaveData
