#pragma once

#include "common/types.h"
#include "core/file_format/psf.h"
#include <filesystem>
#include <string>
#include <string_view>

namespace Libraries::SaveData {

/// One save slot of one user and title: a host folder with "sce_sys/param.sfo", an optional
/// "sce_sys/icon0.png" and, while mounted for writing, the marker "sce_sys/corrupted". While
/// mounted it is the console path "/savedata<slot>". Failures of the host are thrown as
/// std::filesystem::filesystem_error, whose error condition tells a damaged slot
/// (illegal_byte_sequence) from a full disk (no_space_on_device) and the rest.
/// No lock of its own: the library's mutex guards it.
class SaveInstance {
public:
    static constexpr u32 kMaxSlots = 16;
    static constexpr s32 kMinBlocks = 96;
    static constexpr s32 kMaxBlocks = 32768;

    SaveInstance(u32 slot_num, s32 user_id, std::string title_id, std::string dir_name,
                 s32 max_blocks);
    /// Unmounts a slot that is still mounted; a failure is logged.
    ~SaveInstance();
    SaveInstance(const SaveInstance&) = delete;
    SaveInstance& operator=(const SaveInstance&) = delete;

    /// Creates the slot when it does not exist, guards it with the marker (restoring the
    /// backup of a slot found damaged) and mounts it.
    void SetupAndMount(bool read_only = false, bool copy_icon = false, bool ignore_corrupt = false,
                       bool dont_restore_backup = false);
    /// Writes the parameter set back, removes the marker and unmounts. On a failure the slot
    /// stays mounted, so the unmount can be tried again.
    void Umount();

    static std::filesystem::path SlotFolderOf(s32 user_id, std::string_view title_id,
                                              std::string_view dir_name);
    static std::filesystem::path GetParamSFOPath(const std::filesystem::path& folder);
    /// Fills an empty set with a new slot's defaults (title in the console language).
    static void SetupDefaultParamSFO(PSF& param_sfo, std::string_view dir_name,
                                     std::string_view title_id);
    /// The slot's size in blocks: "SAVEDATA_BLOCKS"'s first four bytes as a signed
    /// little-endian number, clamped to kMinBlocks..kMaxBlocks; kMaxBlocks when the key is
    /// absent or shorter than 8 bytes.
    static s32 ReadBlockCount(const PSF& param_sfo);
    /// Reads a slot's param.sfo and drops the save keys stored in a format they never have
    /// (a damaged or hostile file), so later changes of them cannot clash. False when the
    /// file cannot be read.
    static bool OpenParamSet(PSF& param_sfo, const std::filesystem::path& path);
    /// Removes the temporary files a save left in folder's sce_sys when the process ended
    /// before it renamed them (param.sfo.tmp, icon0.png.tmp): they are no part of the slot.
    static void RemoveLeftoverTemporaries(const std::filesystem::path& folder);
    /// The default title for a console language (id 1 for ids without an entry).
    static std::string_view DefaultTitle(s32 language);

    std::filesystem::path IconFileOf() const;

    u32 GetSlotNum() const { return slot_num; }
    s32 GetUserId() const { return user_id; }
    const std::string& GetTitleId() const { return title_id; }
    const std::string& GetDirName() const { return dir_name; }
    const std::filesystem::path& GetSavePath() const { return save_path; }
    const std::string& GetMountPoint() const { return mount_point; }
    s32 GetMaxBlocks() const { return max_blocks; }
    bool Exists() const { return exists; }
    bool Mounted() const { return mounted; }
    bool ReadOnly() const { return read_only; }
    PSF& GetParamSFO() { return param_sfo; }
    const PSF& GetParamSFO() const { return param_sfo; }

private:
    u32 slot_num;
    s32 user_id;
    std::string title_id;
    std::string dir_name;
    std::filesystem::path save_path;
    std::filesystem::path param_sfo_path;
    std::filesystem::path corrupt_file_path;
    PSF param_sfo;
    std::string mount_point;
    s32 max_blocks;
    bool exists = false;
    bool mounted = false;
    bool read_only = false;
    /// The slot's param.sfo could not be read: the set holds defaults, and the unmount must
    /// not write them over the file.
    bool param_unreadable = false;
};

} // namespace Libraries::SaveData
