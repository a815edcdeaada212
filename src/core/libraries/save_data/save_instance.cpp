// A save slot's host side. The marker "sce_sys/corrupted" exists while a writable mount has
// not ended with an unmount; finding it at the next mount means the process stopped with the
// slot open, and the slot is put back to its backup when it has one.
#include "core/libraries/save_data/save_instance.h"
#include "common/assert.h"
#include "common/host/atomic_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/savedata_internal.h"
#include <algorithm>
#include <array>
#include <fcntl.h>
#include <unistd.h>

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace {

struct DefaultTitleRow {
    s32 language;
    std::string_view text;
};
// Ids 11 and 18 have no row, so from id 12 on the index and the id differ and rows are found by
// searching. DefaultTitle falls back to the row at index 1, so the "Saved Data" row must stay
// second.
constexpr std::array<DefaultTitleRow, 18> kDefaultSaveTitles{{
    {0, "セーブデータ"},
    {1, "Saved Data"},
    {2, "Données sauvegardées"},
    {3, "Datos guardados"},
    {4, "Gespeicherte Daten"},
    {5, "Dati salvati"},
    {6, "Opgeslagen data"},
    {7, "Dados guardados"},
    {8, "Сохраненные данные"},
    {9, "저장 데이터"},
    {10, "保存数据"},
    {12, "Tallennetut tiedot"},
    {13, "Sparade data"},
    {14, "Gemte data"},
    {15, "Lagrede data"},
    {16, "Zapisane dane"},
    {17, "Dados salvos"},
    {19, "Kayıtlı Veriler"},
}};

/// The formats the save keys are written in.
struct KeyFormat {
    std::string_view key;
    PSFEntryFmt fmt;
};
// Must agree with the formats SetupDefaultParamSFO writes: OpenParamSet erases an entry whose
// format differs from its row, so a wrong row would discard good values at the next load.
constexpr std::array<KeyFormat, 8> kSaveKeyFormats{{
    {"ACCOUNT_ID", PSFEntryFmt::Binary},
    {"MAINTITLE", PSFEntryFmt::Text},
    {"SUBTITLE", PSFEntryFmt::Text},
    {"DETAIL", PSFEntryFmt::Text},
    {"SAVEDATA_DIRECTORY", PSFEntryFmt::Text},
    {"SAVEDATA_LIST_PARAM", PSFEntryFmt::Integer},
    {"TITLE_ID", PSFEntryFmt::Text},
    {"SAVEDATA_BLOCKS", PSFEntryFmt::Binary},
}};

// For failures that arrive without an errno, such as a false from PSF::Encode; the condition given
// here is what callers can test in the exception's code.
[[noreturn]] void Throw(const char* what, const fs::path& path, std::errc condition) {
    throw fs::filesystem_error(what, path, std::make_error_code(condition));
}

/// Creates or truncates an empty file.
void TouchFile(const fs::path& path) {
    // An existing marker is truncated, not refused, so a slot mounted although it was marked can
    // be marked again. The file's existence is the whole message; nothing is written into it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw fs::filesystem_error("create", path, std::error_code{errno, std::generic_category()});
    }
    ::close(fd);
}

} // namespace

// Works out the paths and looks for param.sfo; nothing is created or mounted before SetupAndMount.
// The size is clamped, so a request for 10 blocks becomes 96 and one for 40000 becomes 32768. Slot
// 3 gets the mount point "/savedata3".
SaveInstance::SaveInstance(u32 slot_num_, s32 user_id_, std::string title_id_,
                           std::string dir_name_, s32 max_blocks_)
    : slot_num{slot_num_}, user_id{user_id_}, title_id{std::move(title_id_)},
      dir_name{std::move(dir_name_)} {
    ASSERT_MSG(slot_num < kMaxSlots, "Invalid slot number: {}", slot_num);
    max_blocks = std::clamp(max_blocks_, kMinBlocks, kMaxBlocks);
    save_path = SlotFolderOf(user_id, title_id, dir_name);
    param_sfo_path = GetParamSFOPath(save_path);
    corrupt_file_path = save_path / "sce_sys" / "corrupted";
    mount_point = "/savedata" + std::to_string(slot_num);
    std::error_code ec;
    // With the error_code overload a host failure does not throw here; the slot then counts as
    // absent. SetupAndMount asks again.
    exists = fs::exists(param_sfo_path, ec);
}

SaveInstance::~SaveInstance() {
    if (!mounted) {
        return;
    }
    // Umount throws when the host refuses a step, and an exception that leaves a destructor ends
    // the process.
    try {
        Umount();
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to unmount {} at its end: {}", mount_point, e.what());
    }
}

fs::path SaveInstance::SlotFolderOf(s32 user_id, std::string_view title_id,
                                    std::string_view dir_name) {
    return Common::FS::GetSaveDataPath(user_id, title_id) / dir_name;
}

fs::path SaveInstance::GetParamSFOPath(const fs::path& folder) {
    return folder / "sce_sys" / "param.sfo";
}

fs::path SaveInstance::IconFileOf() const {
    return save_path / "sce_sys" / "icon0.png";
}

std::string_view SaveInstance::DefaultTitle(s32 language) {
    for (const auto& row : kDefaultSaveTitles) {
        if (row.language == language) {
            return row.text;
        }
    }
    return kDefaultSaveTitles[1].text;
}

void SaveInstance::SetupDefaultParamSFO(PSF& param_sfo, std::string_view dir_name,
                                        std::string_view title_id) {
    const s32 language = EmulatorSettingsImpl::GetInstance()->GetConsoleLanguage();
    param_sfo.AddBinary("ACCOUNT_ID", std::vector<u8>(8, 0), true);
    param_sfo.AddString("MAINTITLE", DefaultTitle(language), true);
    param_sfo.AddString("SUBTITLE", "", true);
    param_sfo.AddString("DETAIL", "", true);
    param_sfo.AddString("SAVEDATA_DIRECTORY", dir_name, true);
    param_sfo.AddInteger("SAVEDATA_LIST_PARAM", 0, true);
    param_sfo.AddString("TITLE_ID", title_id, true);
    // Zero is a placeholder that ReadBlockCount would raise to 96, so SetupAndMount replaces it
    // with the real size when it creates a slot.
    param_sfo.AddBinary("SAVEDATA_BLOCKS", std::vector<u8>(8, 0), true);
}

s32 SaveInstance::ReadBlockCount(const PSF& param_sfo) {
    const auto value = param_sfo.GetBinary("SAVEDATA_BLOCKS");
    if (!value || value->size() < 8) {
        return kMaxBlocks;
    }
    u32 low = 0;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte comes first: 00 10 00 00 gives 0x1000, which is 4096 blocks. FF FF FF FF
        // becomes -1 after the cast to s32 and is clamped to 96.
        low |= u32{(*value)[i]} << (8 * i);
    }
    // The file is the slot's own and may say anything: a size outside the console's range
    // would turn into a wrapped-around block count for the game.
    return std::clamp(static_cast<s32>(low), kMinBlocks, kMaxBlocks);
}

bool SaveInstance::OpenParamSet(PSF& param_sfo, const fs::path& path) {
    if (!param_sfo.Open(path)) {
        return false;
    }
    for (const KeyFormat& row : kSaveKeyFormats) {
        const std::string_view key = row.key;
        const PSFEntryFmt fmt = row.fmt;
        // Fetched anew for each key, because an Erase in an earlier turn changes the entries and
        // would leave an older iterator dangling.
        const auto& entries = param_sfo.GetEntries();
        const auto it =
            std::ranges::find_if(entries, [&](const PSF::Entry& e) { return e.key == key; });
        // A missing key is accepted; a key in the wrong format is erased from the set in memory,
        // and the file itself is not touched here.
        if (it != entries.end() && it->fmt != fmt) {
            LOG_WARNING(Lib_SaveData, "{}: {} has format {:#x}, dropped",
                        Common::FS::PathToUTF8String(path), key, static_cast<u16>(it->fmt));
            param_sfo.Erase(key);
        }
    }
    return true;
}

void SaveInstance::RemoveLeftoverTemporaries(const fs::path& folder) {
    for (const char* name : {"param.sfo.tmp", "icon0.png.tmp"}) {
        const fs::path path = folder / "sce_sys" / name;
        std::error_code ec;
        // symlink_status does not follow links, so a link or a folder with this name is left
        // alone. A file that cannot be removed is passed over in silence and does not stop the
        // mount.
        if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::remove(path, ec)) {
            LOG_WARNING(Lib_SaveData, "Removed {}, left by a save that did not finish",
                        Common::FS::PathToUTF8String(path));
        }
    }
}

// An existing slot is checked for damage and, if need be, restored; a missing one is created with
// defaults. Both ways then meet at the marker, the block count and the mount. mounted is set last,
// so a throw on the way leaves the instance unmounted.
void SaveInstance::SetupAndMount(bool read_only_, bool copy_icon, bool ignore_corrupt,
                                 bool dont_restore_backup) {
    const ForgetFolderSizesOnExit forget;
    if (mounted) {
        UNREACHABLE_MSG("Save instance is already mounted");
    }
    RemoveLeftoverTemporaries(save_path);
    param_unreadable = false;
    std::error_code ec;
    if (fs::exists(param_sfo_path, ec)) {
        exists = true;
        const char* damage = nullptr;
        fs::path damaged_path;
        // ignore_corrupt turns off the marker check alone; a param.sfo that cannot be read still
        // counts as damage. When the marker is found, the file has not been read yet, which is why
        // the branch without a backup opens it below.
        if (!ignore_corrupt && fs::exists(corrupt_file_path, ec)) {
            damage = "Corrupted save data";
            damaged_path = corrupt_file_path;
        } else if (!OpenParamSet(param_sfo, param_sfo_path)) {
            damage = "Failed to read param.sfo";
            damaged_path = param_sfo_path;
        }
        if (damage != nullptr) {
            if (dont_restore_backup) {
                Throw(damage, damaged_path, std::errc::illegal_byte_sequence);
            }
            if (Backup::Restore(save_path)) {
                // Starts over on the restored files. The last argument is true, so a slot that is
                // still damaged after the restore throws instead of being restored again without
                // end.
                SetupAndMount(read_only_, copy_icon, ignore_corrupt, true);
                return;
            }
            // No backup: the slot is mounted as it is. Its parameters are read when the file
            // allows; otherwise defaults stand in and the unmount leaves the file alone.
            LOG_WARNING(Lib_SaveData, "{} ({}) has no backup; mounting it as it is", damage,
                        Common::FS::PathToUTF8String(damaged_path));
            param_sfo = PSF{};
            if (!OpenParamSet(param_sfo, param_sfo_path)) {
                // Emptied again, so that nothing a failed read may have left mixes with the
                // defaults.
                param_sfo = PSF{};
                SetupDefaultParamSFO(param_sfo, dir_name, title_id);
                // The size is unknown: the largest a slot can have, so the game still saves.
                param_sfo.AddBinary("SAVEDATA_BLOCKS", static_cast<u64>(kMaxBlocks), true);
                param_unreadable = true;
            }
        }
    } else {
        exists = false;
        fs::create_directories(save_path / "sce_sys");
        param_sfo = PSF{};
        SetupDefaultParamSFO(param_sfo, dir_name, title_id);
        // Replaces the zero size from the defaults, so ReadBlockCount below finds the size the
        // constructor was given.
        param_sfo.AddBinary("SAVEDATA_BLOCKS", static_cast<u64>(max_blocks), true);
        if (!param_sfo.Encode(param_sfo_path)) {
            Throw("Failed to write param.sfo", param_sfo_path, std::errc::permission_denied);
        }
        if (copy_icon) {
            const auto icon = Core::FileSys::GetMountTable().ReadFile(
                "/app0/sce_sys/save_data.png", kMaxIconFileSize);
            // A title without this picture, or with one the read refuses, gets a slot without an
            // icon; that is no error.
            if (icon) {
                const fs::path icon_path = IconFileOf();
                const std::string_view bytes{reinterpret_cast<const char*>(icon->data()),
                                             icon->size()};
                if (const int error = Common::Host::WriteFileAtomically(icon_path, bytes, 0644)) {
                    throw fs::filesystem_error("write icon", icon_path,
                                               std::error_code{error, std::generic_category()});
                }
            }
        }
        exists = true;
    }

    // The marker goes to disk before the mount, so it is there when the game can first write to
    // the slot. A read-only mount leaves no half-written data and needs none.
    if (!ignore_corrupt && !read_only_) {
        TouchFile(corrupt_file_path);
    }

    // The stored size wins over the constructor's argument: a slot created with 200 blocks and
    // opened with 500 still has 200.
    max_blocks = ReadBlockCount(param_sfo);

    auto& mounts = Core::FileSys::GetMountTable();
    // The comparison limits this to a mount at exactly this path; one found for a parent folder is
    // kept.
    if (const auto stale = mounts.FindMount(mount_point);
        stale != nullptr && stale->guest_path == mount_point) {
        LOG_WARNING(Lib_SaveData, "{} was still mounted from {}; unmounting it first",
                    mount_point, Common::FS::PathToUTF8String(stale->host_path));
        mounts.Unmount(mount_point);
    }
    mounts.Mount(save_path, mount_point, read_only_);
    read_only = read_only_;
    mounted = true;
}

// The order matters: parameters first, then the marker, then the mount. A throw from the first two
// leaves mounted true, so a second call repeats them. Were the marker removed first, a failed
// parameter write would go unnoticed at the next mount.
void SaveInstance::Umount() {
    if (!mounted) {
        UNREACHABLE_MSG("Save instance is not mounted");
    }
    const ForgetFolderSizesOnExit forget;
    if (!param_unreadable && !param_sfo.Encode(param_sfo_path)) {
        Throw("Failed to write param.sfo", param_sfo_path, std::errc::permission_denied);
    }
    std::error_code ec;
    if (fs::exists(corrupt_file_path, ec)) {
        // The throwing overload is used on purpose of the retry: a marker left behind would make
        // the next mount put an older backup over a good slot.
        fs::remove(corrupt_file_path);
    }
    Core::FileSys::GetMountTable().Unmount(mount_point);
    mounted = false;
    // Emptied so that a later mount of the same instance starts without the old parameters.
    param_sfo = PSF{};
}

} // namespace Libraries::SaveData
