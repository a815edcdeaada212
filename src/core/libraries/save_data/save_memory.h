#pragma once

#include "common/types.h"
#include "core/file_format/psf.h"
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Save memory: a block of bytes the game reads and writes by offset, kept per slot number in
// the folder "sce_sdmemory<N>" (N omitted for slot 0) of the save title, as "memory.dat" beside
// the usual sce_sys files. The blob is cached in memory and written whole, atomically, on every
// write and sync. All operations take g_mutex (after the library's mutex, before the backup
// module's locks); host failures are thrown as std::filesystem::filesystem_error.
namespace Libraries::SaveData::SaveMemory {

/// The largest blob end we hold; writes reaching past it are refused.
constexpr u64 kMaxMemorySize = 1_GB;

extern std::mutex g_mutex;

std::string SlotDirName(u32 slot);
std::filesystem::path SlotFolder(s32 user_id, u32 slot, std::string_view title_id);

/// Attaches the slot (replacing an earlier attachment) and returns the size of its existing
/// memory.dat, or 0.
u64 AttachSlot(s32 user_id, u32 slot, std::string_view title_id, u64 memory_size);
bool IsSlotAttached(u32 slot);
/// A copy of the attached slot's parameter set.
PSF ParamSetOf(u32 slot);
/// Replaces the attached slot's parameter set.
void SetParamSet(u32 slot, PSF set);
void SaveSFO(u32 slot);
std::optional<std::vector<u8>> GetIcon(u32 slot);
/// Writes the icon; without bytes installs the game's default icon (or removes the icon when
/// the game has none).
void SetIcon(u32 slot, std::optional<std::span<const u8>> bytes);
/// Copies up to size bytes at offset out of the blob into out; returns the count copied.
u64 ReadMemory(u32 slot, std::vector<u8>& out, u64 size, u64 offset);
/// Writes bytes at offset, lengthening the blob, persists it and queues a backup. False
/// (nothing changed) when the end passes kMaxMemorySize.
bool WriteMemory(u32 slot, std::span<const u8> bytes, u64 offset);
/// Writes the blob to memory.dat (up to 10 tries, then a message box).
void PersistMemory(u32 slot, bool lock = true);
/// Loads the blob when it is not cached yet.
void EnsureLoaded(u32 slot);

/// Shows the user a message and waits until it is closed: the system's message box by
/// default (SetMessageBox(nullptr) restores it); tests put their own in its place.
using MessageBoxFn = void (*)(const std::string& text);
void SetMessageBox(MessageBoxFn fn);
void ShowMessage(const std::string& text);

/// The pause between two tries of a failing memory.dat write (1 s by default).
void SetRetryDelayForTesting(std::chrono::milliseconds delay);
/// Detaches every slot.
void ResetForTesting();

} // namespace Libraries::SaveData::SaveMemory
