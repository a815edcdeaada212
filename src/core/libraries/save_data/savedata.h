/*
 * Lays down the records a game passes to the save-data calls, and declares those calls together
 * with a few hooks for tests and the save-memory code. The records sit in the game's memory, so
 * their field offsets are a binary contract and the asserts stop the build when one moves. A game
 * initialises first and mounts a slot. It then names that slot by the returned mount point text in
 * the parameter, icon and unmount calls. Deletion, backup, backup check and restore name a slot by
 * user and directory instead, and refuse one that is mounted. A backup runs apart from the call
 * that asks for it, and its outcome is collected through sceSaveDataGetEventResult.
 */
#pragma once

#include "common/types.h"
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/save_error.h"
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Used here only by reference, so the declaration is enough; a source that opens a parameter set
// includes core/file_format/psf.h itself.
class PSF;

namespace Core::Loader {
class SymbolsResolver;
}

// libSceSaveData: the game's save slots as host folders, mounted under /savedata0 to
// /savedata15, with their parameters, icons, directory search, save memory and backups.
namespace Libraries::SaveData {

using OrbisUserServiceUserId = s32;
using OrbisSaveDataBlocks = u64;

// Serves both as the field size and as the limit when a name is read from the game. A finished
// backup's event keeps at most 31 characters, leaving the last byte for the NUL.
constexpr size_t kDirNameBytes = 32;
constexpr size_t kTitleIdBytes = 32;
// The longest mount point, "/savedata15", takes 11 characters and a NUL, 12 bytes in all, so it
// fits.
constexpr size_t kMountPointBytes = 16;

// Ten bytes hold nine characters and a NUL; the padding brings the record to 16.
struct OrbisSaveDataTitleId {
    char data[10];
    char padding[6];
};

// Nothing in the type guarantees a NUL within the 32 bytes, so code that reads a name has to pass
// the bound along.
struct OrbisSaveDataDirName {
    char data[kDirNameBytes];
};

struct OrbisSaveDataMountPoint {
    char data[kMountPointBytes];
};

// Each value is a single bit, so modes combine: read-write with create is 0x02 | 0x04 = 0x06. The
// mount records hold the mode as a plain u32 because such a sum is no enumerator of its own.
enum OrbisSaveDataMountMode : u32 {
    ORBIS_SAVE_DATA_MOUNT_MODE_READ_ONLY = 0x01,
    ORBIS_SAVE_DATA_MOUNT_MODE_READ_WRITE = 0x02,
    ORBIS_SAVE_DATA_MOUNT_MODE_CREATE = 0x04,
    ORBIS_SAVE_DATA_MOUNT_MODE_IGNORE_CORRUPTION = 0x08,
    ORBIS_SAVE_DATA_MOUNT_MODE_COPY_ICON = 0x10,
    ORBIS_SAVE_DATA_MOUNT_MODE_CREATE_IF_MISSING = 0x20,
};

constexpr u32 ORBIS_SAVE_DATA_MOUNT_STATUS_CREATED = 1;

// Carries the same request as OrbisSaveDataMount2 in a wider layout: the directory name is at 16
// instead of 8 and the mode at 40 instead of 24. A pointer to one must therefore not be read as
// the other.
struct OrbisSaveDataMount {
    s32 user_id;
    u8 reserved0[12];
    const OrbisSaveDataDirName* dir_name;
    u64 reserved1;
    OrbisSaveDataBlocks blocks;
    u32 mount_mode;
    u8 reserved2[36];
};
// The 4-byte user id and 12 reserved bytes put the pointer at 16; two 8-byte fields later blocks
// is at 32, and the mode follows at 40.
static_assert(offsetof(OrbisSaveDataMount, dir_name) == 16);
static_assert(offsetof(OrbisSaveDataMount, blocks) == 32);
static_assert(offsetof(OrbisSaveDataMount, mount_mode) == 40);

struct OrbisSaveDataMount2 {
    s32 user_id;
    s32 unk1;
    const OrbisSaveDataDirName* dir_name;
    OrbisSaveDataBlocks blocks;
    u32 mount_mode;
    u8 reserved[32];
    s32 unk2;
};
static_assert(offsetof(OrbisSaveDataMount2, dir_name) == 8);
static_assert(offsetof(OrbisSaveDataMount2, blocks) == 16);
static_assert(offsetof(OrbisSaveDataMount2, mount_mode) == 24);

// Unlike the two other mount requests this one names a title, and it has neither a size nor a
// mode.
struct OrbisSaveDataTransferringMount {
    s32 user_id;
    s32 unk1;
    const OrbisSaveDataTitleId* title_id;
    const OrbisSaveDataDirName* dir_name;
};
static_assert(offsetof(OrbisSaveDataTransferringMount, dir_name) == 16);

// Filled in for the game, which hands mount_point back to later calls as the key to the slot.
struct OrbisSaveDataMountResult {
    OrbisSaveDataMountPoint mount_point;
    OrbisSaveDataBlocks required_blocks;
    u32 unused;
    u32 mount_status;
    u8 reserved[28];
    s32 unk1;
};
static_assert(offsetof(OrbisSaveDataMountResult, required_blocks) == 16);
static_assert(offsetof(OrbisSaveDataMountResult, mount_status) == 28);

/// The save-parameter record the game reads and writes.
struct OrbisSaveDataParam {
    char title[128];
    char subTitle[128];
    char detail[1024];
    u32 userParam;
    // An unnamed 32-bit field that holds the gap after userParam open: 1280 + 4 + 4 puts mtime at
    // 1288, on its 8-byte boundary.
    s32 : 32;
    s64 mtime;
    u8 reserved[32];

    /// Zeroes the record and fills it from a slot's parameter set.
    void FillFromParamSet(const PSF& sfo);
    /// Stores the texts (each up to its NUL within its field) and userParam into the set.
    void StoreIntoParamSet(PSF& sfo) const;
};
// The texts take 128 + 128 + 1024 = 1280 bytes, the numbers and the gap 16, and the reserved tail
// 32, which makes 1328.
static_assert(sizeof(OrbisSaveDataParam) == 1328);
static_assert(offsetof(OrbisSaveDataParam, userParam) == 1280);
static_assert(offsetof(OrbisSaveDataParam, mtime) == 1288);

struct OrbisSaveDataIcon {
    // Points into the game's memory even when the record itself has been copied to the host.
    void* buf;
    size_t bufSize;
    // May exceed bufSize: a 10000-byte file read into a 4096-byte buffer delivers 4096 bytes and
    // reports 10000.
    size_t dataSize;
    u8 reserved[32];

    /// Loads a host icon file into the game's buffer (at most bufSize bytes) and sets
    /// dataSize to the file's size. 0, or 0x809F000B when the file cannot be read or the
    /// buffer cannot be written.
    s32 ReadIconFile(const std::filesystem::path& path);
};
static_assert(sizeof(OrbisSaveDataIcon) == 56);

// The parameter calls take this selector as a plain u32, so a game can pass a number outside the
// list.
enum OrbisSaveDataParamType : u32 {
    ORBIS_SAVE_DATA_PARAM_TYPE_ALL = 0,
    ORBIS_SAVE_DATA_PARAM_TYPE_TITLE = 1,
    ORBIS_SAVE_DATA_PARAM_TYPE_SUB_TITLE = 2,
    ORBIS_SAVE_DATA_PARAM_TYPE_DETAIL = 3,
    ORBIS_SAVE_DATA_PARAM_TYPE_USER_PARAM = 4,
    ORBIS_SAVE_DATA_PARAM_TYPE_MTIME = 5,
};

struct OrbisSaveDataMountInfo {
    OrbisSaveDataBlocks blocks;
    OrbisSaveDataBlocks freeBlocks;
    u8 reserved[32];
};

// The values are not contiguous, as 4 is absent; a table indexed by the key or a simple range test
// has to allow for that.
enum OrbisSaveDataSortKey : u32 {
    ORBIS_SAVE_DATA_SORT_KEY_DIRNAME = 0,
    ORBIS_SAVE_DATA_SORT_KEY_USER_PARAM = 1,
    ORBIS_SAVE_DATA_SORT_KEY_BLOCKS = 2,
    ORBIS_SAVE_DATA_SORT_KEY_MTIME = 3,
    ORBIS_SAVE_DATA_SORT_KEY_FREE_BLOCKS = 5,
};

enum OrbisSaveDataSortOrder : u32 {
    ORBIS_SAVE_DATA_SORT_ORDER_ASCENDING = 0,
    ORBIS_SAVE_DATA_SORT_ORDER_DESCENDING = 1,
};

// dir_name may hold a "_"/"%" pattern for MatchDirNamePattern here, whereas in the delete and
// backup records it has to be a plain folder name.
struct OrbisSaveDataDirNameSearchCond {
    s32 user_id;
    s32 unk1;
    const OrbisSaveDataTitleId* title_id;
    const OrbisSaveDataDirName* dir_name;
    u32 key;
    u32 order;
    u8 reserved[32];
};
static_assert(offsetof(OrbisSaveDataDirNameSearchCond, key) == 24);

struct OrbisSaveDataSearchInfo {
    u64 blocks;
    u64 freeBlocks;
    u8 reserved[32];
};
static_assert(sizeof(OrbisSaveDataSearchInfo) == 48);

struct OrbisSaveDataDirNameSearchResult {
    u32 hitNum;
    s32 : 32;
    OrbisSaveDataDirName* dirNames;
    u32 dirNamesNum;
    u32 setNum;
    OrbisSaveDataParam* params;
    OrbisSaveDataSearchInfo* infos;
    u8 reserved[12];
    s32 : 32;
};
// The two leading 4-byte slots and a pointer make 16; the two counts and another pointer then
// bring infos to 32.
static_assert(offsetof(OrbisSaveDataDirNameSearchResult, dirNamesNum) == 16);
static_assert(offsetof(OrbisSaveDataDirNameSearchResult, infos) == 32);

// The first 24 bytes (user id, gap, title id, directory name) match those of the backup records.
// One helper reads them all through a single structure, so these fields can only move together.
struct OrbisSaveDataDelete {
    s32 userId;
    s32 : 32;
    const OrbisSaveDataTitleId* titleId;
    const OrbisSaveDataDirName* dirName;
    u32 unused;
    u8 reserved[32];
    s32 : 32;
};
static_assert(offsetof(OrbisSaveDataDelete, dirName) == 16);

// Backup and restore read just the leading 24 bytes, so param has no effect on either.
struct OrbisSaveDataBackup {
    s32 userId;
    s32 : 32;
    const OrbisSaveDataTitleId* titleId;
    const OrbisSaveDataDirName* dirName;
    const void* param;
    u8 reserved[32];
};
using OrbisSaveDataRestoreBackupData = OrbisSaveDataBackup;

// param and icon are outputs and both optional: a null pointer skips that part of the answer.
struct OrbisSaveDataCheckBackupData {
    s32 userId;
    s32 : 32;
    const OrbisSaveDataTitleId* titleId;
    const OrbisSaveDataDirName* dirName;
    OrbisSaveDataParam* param;
    OrbisSaveDataIcon* icon;
    u8 reserved[32];
};
static_assert(offsetof(OrbisSaveDataCheckBackupData, icon) == 32);

// The game receives 64 of the 104 bytes: 16 of numbers and padding, 16 of title id and 32 of
// directory name. The reserved tail is never written.
struct OrbisSaveDataEvent {
    s32 type;
    s32 errorCode;
    s32 userId;
    u8 padding[4];
    char titleId[16];
    char dirName[32];
    u8 reserved[40];
};
static_assert(offsetof(OrbisSaveDataEvent, titleId) == 16);
static_assert(offsetof(OrbisSaveDataEvent, dirName) == 32);

// Left incomplete because sceSaveDataGetEventResult ignores the pointer.
struct OrbisSaveDataEventParam;

// Save memory.
struct OrbisSaveDataMemoryData {
    void* buf;
    size_t bufSize;
    // Signed, while bufSize is unsigned: comparing or adding the two directly turns a negative
    // offset into a huge positive number.
    s64 offset;
    u8 reserved[40];
};
static_assert(sizeof(OrbisSaveDataMemoryData) == 64);

struct OrbisSaveDataMemoryGet2 {
    s32 userId;
    u8 padding[4];
    OrbisSaveDataMemoryData* data;
    OrbisSaveDataParam* param;
    OrbisSaveDataIcon* icon;
    u32 slotId;
    u8 reserved[28];
};
static_assert(offsetof(OrbisSaveDataMemoryGet2, slotId) == 32);

// dataNum comes before slotId, so the slot id is at 36 here but at 32 in OrbisSaveDataMemoryGet2.
struct OrbisSaveDataMemorySet2 {
    s32 userId;
    u8 padding[4];
    const OrbisSaveDataMemoryData* data;
    const OrbisSaveDataParam* param;
    const OrbisSaveDataIcon* icon;
    u32 dataNum;
    u32 slotId;
    u8 reserved[24];
};
static_assert(offsetof(OrbisSaveDataMemorySet2, dataNum) == 32);
static_assert(offsetof(OrbisSaveDataMemorySet2, slotId) == 36);

// option comes first, which puts userId at 4 instead of at the start as in the other save-memory
// records.
struct OrbisSaveDataMemorySetup2 {
    u32 option;
    s32 userId;
    size_t memorySize;
    size_t iconMemorySize;
    const OrbisSaveDataParam* initParam;
    const OrbisSaveDataIcon* initIcon;
    u32 slotId;
    u8 reserved[20];
};
static_assert(offsetof(OrbisSaveDataMemorySetup2, initParam) == 24);
static_assert(offsetof(OrbisSaveDataMemorySetup2, slotId) == 40);

struct OrbisSaveDataMemorySetupResult {
    size_t existedMemorySize;
    u8 reserved[16];
};

// slotId follows userId directly, with no gap, because no pointer here needs aligning.
struct OrbisSaveDataMemorySync {
    s32 userId;
    u32 slotId;
    u8 reserved[24];
};

// Library state, for the save-memory code and the tests.
bool IsInitialized();
/// Whether any mounted slot's folder is this one.
bool IsFolderMounted(const std::filesystem::path& folder);
/// Test seam: the free bytes on the "Saves" volume (the host's answer when unset).
using FreeSpaceProbe = u64 (*)();
// The probe is a plain function pointer, so a test can pass a free function or a lambda without
// captures, and any state it needs has to be static.
void SetFreeSpaceProbeForTesting(FreeSpaceProbe probe);
/// Unmounts every slot and clears the library state, for tests.
void ResetForTesting();

/// The iterative "_"/"%" pattern test of the directory search (both lower-cased already).
bool MatchDirNamePattern(std::string_view name, std::string_view pattern);

// Console functions.
s32 sceSaveDataInitialize(void* init);
s32 sceSaveDataInitialize2(void* init);
s32 sceSaveDataInitialize3(void* init);
s32 sceSaveDataTerminate();
s32 sceSaveDataClearProgress();
s32 sceSaveDataMount(const OrbisSaveDataMount* mount,
                                  OrbisSaveDataMountResult* mount_result);
s32 sceSaveDataMount2(const OrbisSaveDataMount2* mount,
                                   OrbisSaveDataMountResult* mount_result);
s32 sceSaveDataTransferringMount(const OrbisSaveDataTransferringMount* mount,
                                              OrbisSaveDataMountResult* mount_result);
s32 sceSaveDataUmount(const OrbisSaveDataMountPoint* mountPoint);
s32 sceSaveDataUmountWithBackup(const OrbisSaveDataMountPoint* mountPoint);
s32 sceSaveDataGetParam(const OrbisSaveDataMountPoint* mountPoint, u32 paramType,
                                     void* paramBuf, size_t paramBufSize, size_t* gotSize);
s32 sceSaveDataSetParam(const OrbisSaveDataMountPoint* mountPoint, u32 paramType,
                                     const void* paramBuf, size_t paramBufSize);
s32 sceSaveDataGetMountInfo(const OrbisSaveDataMountPoint* mountPoint,
                                         OrbisSaveDataMountInfo* info);
s32 sceSaveDataGetProgress(float* progress);
s32 sceSaveDataLoadIcon(const OrbisSaveDataMountPoint* mountPoint,
                                     OrbisSaveDataIcon* icon);
s32 sceSaveDataSaveIcon(const OrbisSaveDataMountPoint* mountPoint,
                                     const OrbisSaveDataIcon* icon);
s32 sceSaveDataDirNameSearch(const OrbisSaveDataDirNameSearchCond* cond,
                                          OrbisSaveDataDirNameSearchResult* result);
s32 sceSaveDataDelete(const OrbisSaveDataDelete* del);
// Answers 0 once the request has been handed over, before any outcome is known; only the event
// tells whether the copy worked.
s32 sceSaveDataBackup(const OrbisSaveDataBackup* backup);
s32 sceSaveDataCheckBackupData(const OrbisSaveDataCheckBackupData* check);
s32 sceSaveDataRestoreBackupData(const OrbisSaveDataRestoreBackupData* restore);
// Reports one finished backup per call, or not-found when none is waiting, so a game can poll it.
s32 sceSaveDataGetEventResult(const OrbisSaveDataEventParam* eventParam,
                                           OrbisSaveDataEvent* event);
s32 sceSaveDataSetupSaveDataMemory(OrbisUserServiceUserId userId, size_t memorySize,
                                                const OrbisSaveDataParam* param);
s32 sceSaveDataSetupSaveDataMemory2(const OrbisSaveDataMemorySetup2* setupParam,
                                                 OrbisSaveDataMemorySetupResult* result);
s32 sceSaveDataGetSaveDataMemory(OrbisUserServiceUserId userId, void* buf,
                                              size_t bufSize, s64 offset);
s32 sceSaveDataGetSaveDataMemory2(const OrbisSaveDataMemoryGet2* getParam);
s32 sceSaveDataSetSaveDataMemory(OrbisUserServiceUserId userId, void* buf,
                                              size_t bufSize, s64 offset);
s32 sceSaveDataSetSaveDataMemory2(const OrbisSaveDataMemorySet2* setParam);
s32 sceSaveDataSyncSaveDataMemory(const OrbisSaveDataMemorySync* syncParam);

/// Adds the library's 95 functions, stubs included.
void RegisterEntries(Core::Loader::SymbolsResolver* sym);
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::SaveData
