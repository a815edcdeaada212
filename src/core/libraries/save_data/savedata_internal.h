#pragma once

// State shared by the save-data library's sources.

#include "common/types.h"
#include "core/libraries/save_data/save_instance.h"
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Libraries::SaveData {

/// Guards the library state, the slot table and the mounted slots' parameter sets. Taken
/// before SaveMemory's mutex and the backup module's locks; never held while a message box
/// waits for the user.
extern std::mutex g_library_mutex;

struct LibraryState {
    bool initialized = false;
    u32 firmware_version = 0;
    std::string save_title;
};
extern LibraryState g_state; // under g_library_mutex

/// The most a save icon may hold: it is a small picture, and anything larger is not one.
inline constexpr u64 kMaxIconFileSize = 16_MB;

/// The 16 mount slots; entry i, when in use, is mounted at /savedata<i>.
extern std::array<std::unique_ptr<SaveInstance>, SaveInstance::kMaxSlots> g_slot_table;

/// The not-initialised status for the firmware version (0x809F000B before any initialise).
s32 NotInitializedStatus(u32 firmware_version);

/// Reads a directory name or title id the game passed (within max_len bytes) and checks that
/// it is usable as one folder name: not empty, ".", "..", and without "/" or "\". Nothing when
/// it is not, or when the memory cannot be read.
std::optional<std::string> ReadFolderName(const void* guest, size_t max_len);
/// The title the game's own slots live under: the game's "INSTALL_DIR_SAVEDATA" when it is a
/// usable folder name, else its serial ("no_serial" without one).
std::string ChooseSaveTitle();
/// Whether the text is usable as one folder name.
bool IsUsableFolderName(std::string_view name);

/// The mounted slot with this mount point text; null when none. Under g_library_mutex.
SaveInstance* FindSlotByMountPoint(std::string_view mount_point);
/// Reads the game's mount point (within its 16 bytes); nothing when unreadable.
std::optional<std::string> ReadMountPoint(const void* guest);

/// Blocks used by the files under folder (throws the host's failure).
u64 UsedBlocks(const std::filesystem::path& folder);

/// UsedBlocks of a slot folder the game has not mounted, remembered until the library next
/// changes a slot. The search asks for every slot each time; walking them all costs more than
/// reading their param.sfo files. A mounted slot is walked each time (the game writes into it
/// through its own file calls), and so is every slot when mounted is true.
u64 RememberedUsedBlocks(const std::filesystem::path& folder, bool mounted);
/// Drops every remembered folder size. Called after anything the library does to a slot's
/// files (mount, unmount, parameters, icons, save memory, backups, restores, deletion), and at
/// initialisation and termination.
void ForgetFolderSizes();
/// Forgets the folder sizes when it goes out of scope, so a write that throws half-way still
/// leaves no stale size behind.
struct ForgetFolderSizesOnExit {
    ForgetFolderSizesOnExit() = default;
    ForgetFolderSizesOnExit(const ForgetFolderSizesOnExit&) = delete;
    ForgetFolderSizesOnExit& operator=(const ForgetFolderSizesOnExit&) = delete;
    ~ForgetFolderSizesOnExit() { ForgetFolderSizes(); }
};

} // namespace Libraries::SaveData
