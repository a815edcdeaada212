// A mounted slot's parameters, mount information and icon, and the backup progress. Every
// guest buffer is reached through checked copies, within the size the game gave.
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/file_format/psf.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/save_data/savedata.h"
#include "core/libraries/save_data/savedata_internal.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace {

// Serves the game's calls on a mounted save slot: reading and writing its parameters, measuring
// its blocks, moving its icon and reporting backup progress. The slot calls check under
// g_library_mutex that the library is initialised, refuse bad arguments, then find the slot by
// mount point. What they need from the slot is copied or changed while the lock is held. The calls
// that measure a folder or touch an icon file take a copy of the path and release the lock first,
// so slow host work does not hold up other calls. OrbisSaveDataParam converts between the game's
// record and the slot's PSF, and OrbisSaveDataIcon streams a file into the game's buffer.
constexpr s64 kTicksPerSecond = 10'000'000;
/// Icons are copied to the game in steps of this size, so a huge file costs no huge buffer.
constexpr size_t kIconCopyStep = 1_MB;

// Cuts the text to fit and always ends it with a NUL: ten bytes into an eight-byte field store
// seven, with the NUL at index 7. field_size must be at least 1, or the subtraction wraps around.
void CopyText(char* field, size_t field_size, std::string_view text) {
    const size_t n = std::min(text.size(), field_size - 1);
    // An empty string_view may hold a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (n != 0) {
        std::memcpy(field, text.data(), n);
    }
    field[n] = '\0';
}

// The bounded length lets a field that the game filled to its last byte, without a NUL, be read
// without running past it. The result points into the field and lives no longer than it does.
std::string_view FieldText(const char* field, size_t field_size) {
    return {field, strnlen(field, field_size)};
}

struct TextKey {
    const char* key;
    size_t max_bytes; ///< the key's size in the file, NUL included
};

// Gives a value only for the three text types. The callers dereference the result unchecked, so a
// text type added to their case labels needs an entry here too.
std::optional<TextKey> TextKeyOf(u32 type) {
    switch (type) {
    case ORBIS_SAVE_DATA_PARAM_TYPE_TITLE:
        return TextKey{"MAINTITLE", 128};
    case ORBIS_SAVE_DATA_PARAM_TYPE_SUB_TITLE:
        return TextKey{"SUBTITLE", 128};
    case ORBIS_SAVE_DATA_PARAM_TYPE_DETAIL:
        return TextKey{"DETAIL", 1024};
    default:
        return std::nullopt;
    }
}

// Indexed directly by paramType, so the order must follow the ORBIS_SAVE_DATA_PARAM_TYPE_ values.
// The callers check the range before they index it for the log line.
constexpr std::array<std::string_view, 6> kParamTypeNames{
    "ALL", "TITLE", "SUB_TITLE", "DETAIL", "USER_PARAM", "MTIME",
};

/// The not-initialised check, the mount-point read and the slot lookup the mounted-slot calls
/// share; called with g_library_mutex held.
struct SlotLookup {
    // Null whenever status holds an error; callers test this pointer and then return status.
    SaveInstance* slot = nullptr;
    s32 status = 0;
};
// An unreadable mount point gives a parameter error, while a readable one that matches no slot
// gives NOT_MOUNTED.
SlotLookup LookUpSlot(const OrbisSaveDataMountPoint* mountPoint) {
    const auto mount_point = ReadMountPoint(mountPoint);
    if (!mount_point) {
        LOG_INFO(Lib_SaveData, "called with invalid parameter");
        return {nullptr, ORBIS_SAVE_DATA_ERROR_PARAMETER};
    }
    SaveInstance* slot = FindSlotByMountPoint(*mount_point);
    if (slot == nullptr) {
        return {nullptr, ORBIS_SAVE_DATA_ERROR_NOT_MOUNTED};
    }
    return {slot, 0};
}

// An empty result means the call may go on; otherwise the value is the status to return, which
// depends on the firmware version.
std::optional<s32> CheckInitialized() {
    if (!g_state.initialized) {
        LOG_INFO(Lib_SaveData, "called without initialize");
        return NotInitializedStatus(g_state.firmware_version);
    }
    return std::nullopt;
}

s32 InvalidParameter() {
    LOG_INFO(Lib_SaveData, "called with invalid parameter");
    return ORBIS_SAVE_DATA_ERROR_PARAMETER;
}

} // namespace

// Missing keys get defaults, and a missing title becomes "Unknown" here, whereas asking
// sceSaveDataGetParam for the title alone gives an empty string.
void OrbisSaveDataParam::FillFromParamSet(const PSF& sfo) {
    // The record may come in uninitialised, as in sceSaveDataGetParam, and is copied to the game
    // whole, so bytes that no field below sets must be zero and not leftover stack contents.
    std::memset(this, 0, sizeof(*this));
    CopyText(title, sizeof(title), sfo.GetString("MAINTITLE").value_or("Unknown"));
    CopyText(subTitle, sizeof(subTitle), sfo.GetString("SUBTITLE").value_or(""));
    CopyText(detail, sizeof(detail), sfo.GetString("DETAIL").value_or(""));
    userParam = sfo.GetInteger("SAVEDATA_LIST_PARAM").value_or(0);
    // Ticks become whole seconds and the fraction is dropped: 25,000,000 ticks give 2.
    mtime = sfo.GetLastWrite() / kTicksPerSecond;
}

// mtime is not stored: a time the game passes in the full record has no effect on the set.
void OrbisSaveDataParam::StoreIntoParamSet(PSF& sfo) const {
    sfo.AddString("MAINTITLE", FieldText(title, sizeof(title)), true);
    sfo.AddString("SUBTITLE", FieldText(subTitle, sizeof(subTitle)), true);
    sfo.AddString("DETAIL", FieldText(detail, sizeof(detail)), true);
    sfo.AddInteger("SAVEDATA_LIST_PARAM", userParam, true);
}

// Needs buf and bufSize filled in beforehand. It copies as much of the file as fits, through a
// host-side chunk, and returns 0 even when the file is larger than the buffer.
s32 OrbisSaveDataIcon::ReadIconFile(const fs::path& path) {
    int fd = -1;
    if (const int error = Common::Host::OpenReadDescriptor(path, fd); error != 0) {
        LOG_ERROR(Lib_SaveData, "Failed to load icon: {}: {}", Common::FS::PathToUTF8String(path),
                  std::strerror(error));
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        LOG_ERROR(Lib_SaveData, "Failed to load icon: {}", std::strerror(errno));
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    // The file's full size, not the copied count, so the game can tell that its buffer was too
    // small: a 3 MB file with a 2 MB buffer copies 2 MB and reports 3 MB.
    dataSize = static_cast<size_t>(st.st_size);
    const size_t wanted = std::min(dataSize, bufSize);
    // An empty file or a zero bufSize makes this chunk empty; the loop is then skipped and the
    // call succeeds with only dataSize set.
    std::vector<u8> chunk(std::min(wanted, kIconCopyStep));
    size_t done = 0;
    s32 status = 0;
    while (done < wanted) {
        const size_t step = std::min(wanted - done, chunk.size());
        // The offset is given explicitly, so a read that returns fewer bytes than asked is simply
        // continued from done.
        const ssize_t n = ::pread(fd, chunk.data(), step, static_cast<off_t>(done));
        // A read interrupted by a signal has moved nothing, so the same range is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero here means the file ended before the size fstat reported, for instance because it
        // was shortened meanwhile. Without this case the loop would never finish.
        if (n <= 0) {
            LOG_ERROR(Lib_SaveData, "Failed to load icon: {} read short",
                      Common::FS::PathToUTF8String(path));
            status = ORBIS_SAVE_DATA_ERROR_INTERNAL;
            break;
        }
        // Copies the n bytes actually read, not step, since the rest of the chunk may be stale.
        if (!Core::CopyToGuest(static_cast<u8*>(buf) + done, chunk.data(), static_cast<u64>(n))) {
            LOG_ERROR(Lib_SaveData, "Failed to load icon: the game's buffer is not writable");
            status = ORBIS_SAVE_DATA_ERROR_INTERNAL;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return status;
}

// Builds the answer in a host buffer under the lock and copies it to the game after unlocking. The
// PSF belongs to the slot, so it is not touched once the lock is gone.
s32 sceSaveDataGetParam(const OrbisSaveDataMountPoint* mountPoint, u32 paramType, void* paramBuf,
                        size_t paramBufSize, size_t* gotSize) {
    std::unique_lock lock{g_library_mutex};
    if (const auto status = CheckInitialized()) {
        return *status;
    }
    if (paramType > ORBIS_SAVE_DATA_PARAM_TYPE_MTIME || paramBuf == nullptr ||
        mountPoint == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called: paramType = {}", kParamTypeNames[paramType]);
    const auto [slot, status] = LookUpSlot(mountPoint);
    if (slot == nullptr) {
        return status;
    }
    const PSF& sfo = slot->GetParamSFO();
    std::vector<u8> out;
    switch (paramType) {
    case ORBIS_SAVE_DATA_PARAM_TYPE_ALL: {
        // The full record needs its exact size, while the numeric types below accept a larger
        // buffer.
        if (paramBufSize != sizeof(OrbisSaveDataParam)) {
            return InvalidParameter();
        }
        OrbisSaveDataParam param;
        param.FillFromParamSet(sfo);
        out.assign(reinterpret_cast<const u8*>(&param),
                   reinterpret_cast<const u8*>(&param) + sizeof(param));
        break;
    }
    case ORBIS_SAVE_DATA_PARAM_TYPE_TITLE:
    case ORBIS_SAVE_DATA_PARAM_TYPE_SUB_TITLE:
    case ORBIS_SAVE_DATA_PARAM_TYPE_DETAIL: {
        if (paramBufSize == 0) {
            return InvalidParameter();
        }
        const std::string_view text = sfo.GetString(TextKeyOf(paramType)->key).value_or("");
        // The zero size was refused above, so the subtraction cannot wrap. With a five-byte
        // buffer, "Hello" comes out as "Hell" plus the NUL.
        const size_t n = std::min(text.size(), paramBufSize - 1);
        out.assign(text.begin(), text.begin() + n);
        out.push_back(0);
        break;
    }
    case ORBIS_SAVE_DATA_PARAM_TYPE_USER_PARAM: {
        if (paramBufSize < sizeof(u32)) {
            return InvalidParameter();
        }
        const u32 value = sfo.GetInteger("SAVEDATA_LIST_PARAM").value_or(0);
        out.resize(sizeof(value));
        std::memcpy(out.data(), &value, sizeof(value));
        break;
    }
    case ORBIS_SAVE_DATA_PARAM_TYPE_MTIME: {
        if (paramBufSize < sizeof(s64)) {
            return InvalidParameter();
        }
        const s64 value = sfo.GetLastWrite() / kTicksPerSecond;
        out.resize(sizeof(value));
        std::memcpy(out.data(), &value, sizeof(value));
        break;
    }
    }
    lock.unlock();
    // For text this counts the NUL, so "Hell" reports 5. gotSize is optional and skipped when
    // null.
    const u64 got = out.size();
    if (!Core::CopyToGuest(paramBuf, out.data(), out.size()) ||
        (gotSize != nullptr && !Core::WriteGuestRecord(gotSize, got))) {
        return InvalidParameter();
    }
    return 0;
}

s32 sceSaveDataSetParam(const OrbisSaveDataMountPoint* mountPoint, u32 paramType,
                        const void* paramBuf, size_t paramBufSize) {
    std::scoped_lock lock{g_library_mutex};
    if (const auto status = CheckInitialized()) {
        return *status;
    }
    // MTIME is refused here, unlike in sceSaveDataGetParam: the modification time can be read but
    // not set.
    if (paramType >= ORBIS_SAVE_DATA_PARAM_TYPE_MTIME || paramBuf == nullptr ||
        mountPoint == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called: paramType = {}", kParamTypeNames[paramType]);
    const auto [slot, status] = LookUpSlot(mountPoint);
    if (slot == nullptr) {
        return status;
    }
    PSF& sfo = slot->GetParamSFO();
    switch (paramType) {
    case ORBIS_SAVE_DATA_PARAM_TYPE_ALL: {
        OrbisSaveDataParam param;
        // The size is compared first, so nothing is read from the game unless it matches the
        // record exactly.
        if (paramBufSize != sizeof(param) || !Core::CopyFromGuest(&param, paramBuf, sizeof(param))) {
            return InvalidParameter();
        }
        param.StoreIntoParamSet(sfo);
        break;
    }
    case ORBIS_SAVE_DATA_PARAM_TYPE_TITLE:
    case ORBIS_SAVE_DATA_PARAM_TYPE_SUB_TITLE:
    case ORBIS_SAVE_DATA_PARAM_TYPE_DETAIL: {
        const TextKey key = *TextKeyOf(paramType);
        if (paramBufSize == 0) {
            return InvalidParameter();
        }
        // The text ends at its NUL, the buffer's end or the key's size, whichever comes first.
        auto text = Core::CopyGuestString(paramBuf, std::min(paramBufSize, key.max_bytes - 1));
        // Only a fault is refused; text that reached the limit without a NUL is stored as far as
        // it was read. For a title that is at most 127 bytes, leaving room for the NUL in the
        // key's 128.
        if (text.status == Core::GuestStringStatus::Fault) {
            return InvalidParameter();
        }
        sfo.AddString(key.key, text.text, true);
        break;
    }
    case ORBIS_SAVE_DATA_PARAM_TYPE_USER_PARAM: {
        u32 value = 0;
        if (paramBufSize < sizeof(value) || !Core::CopyFromGuest(&value, paramBuf, sizeof(value))) {
            return InvalidParameter();
        }
        sfo.AddInteger("SAVEDATA_LIST_PARAM", value, true);
        break;
    }
    }
    return 0;
}

s32 sceSaveDataGetMountInfo(const OrbisSaveDataMountPoint* mountPoint,
                            OrbisSaveDataMountInfo* info) {
    std::unique_lock lock{g_library_mutex};
    if (const auto status = CheckInitialized()) {
        return *status;
    }
    if (mountPoint == nullptr || info == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    const auto [slot, status] = LookUpSlot(mountPoint);
    if (slot == nullptr) {
        return status;
    }
    // A copy of the path, since the slot may be unmounted by another thread once the lock is
    // released.
    const fs::path folder = slot->GetSavePath();
    const u64 blocks = static_cast<u64>(static_cast<s64>(slot->GetMaxBlocks()));
    lock.unlock();
    u64 used = 0;
    try {
        // Measuring the folder can throw; the exception is turned into a status here so that it
        // does not escape into the game.
        used = UsedBlocks(folder);
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to measure {}: {}", Common::FS::PathToUTF8String(folder),
                  e.what());
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    // A slot holding more than its size has no free blocks, not a wrapped-around count.
    const u64 out[2] = {blocks, used < blocks ? blocks - used : 0};
    // Writes exactly two u64 values, total then free, so their order must match the start of
    // OrbisSaveDataMountInfo. With 100 blocks, 30 used gives 70 free and 120 used gives 0.
    if (!Core::CopyToGuest(info, out, sizeof(out))) {
        return InvalidParameter();
    }
    return 0;
}

s32 sceSaveDataGetProgress(float* progress) {
    {
        std::scoped_lock lock{g_library_mutex};
        if (const auto status = CheckInitialized()) {
            return *status;
        }
    }
    if (progress == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    // The counter is a percentage and the game gets a fraction: 50 becomes 0.5. It is read with
    // load(), outside the library lock.
    const float value = static_cast<float>(Backup::g_backup_progress.load()) / 100.0f;
    if (!Core::WriteGuestRecord(progress, value)) {
        return InvalidParameter();
    }
    return 0;
}

s32 sceSaveDataLoadIcon(const OrbisSaveDataMountPoint* mountPoint, OrbisSaveDataIcon* icon) {
    std::unique_lock lock{g_library_mutex};
    if (const auto status = CheckInitialized()) {
        return *status;
    }
    // Works on a host copy of the game's record, so the buffer pointer checked here is the one
    // used later, even if the game changes its record meanwhile.
    OrbisSaveDataIcon record{};
    if (mountPoint == nullptr || icon == nullptr || !Core::ReadGuestRecord(icon, record) ||
        record.buf == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    const auto [slot, status] = LookUpSlot(mountPoint);
    if (slot == nullptr) {
        return status;
    }
    const fs::path icon_path = slot->IconFileOf();
    lock.unlock();
    std::error_code ec;
    // The error_code form does not throw, and a failed look-up returns false, so it is also
    // reported as not found.
    if (!fs::exists(icon_path, ec)) {
        return ORBIS_SAVE_DATA_ERROR_NOT_FOUND;
    }
    const s32 result = record.ReadIconFile(icon_path);
    if (result != 0) {
        return result; // a failed load leaves the game's record as it was
    }
    // Only dataSize goes back; the game's buffer pointer and buffer size are left alone.
    if (!Core::WriteGuestRecord(&icon->dataSize, record.dataSize)) {
        return InvalidParameter();
    }
    return 0;
}

s32 sceSaveDataSaveIcon(const OrbisSaveDataMountPoint* mountPoint, const OrbisSaveDataIcon* icon) {
    std::unique_lock lock{g_library_mutex};
    if (const auto status = CheckInitialized()) {
        return *status;
    }
    OrbisSaveDataIcon record{};
    if (mountPoint == nullptr || icon == nullptr || !Core::ReadGuestRecord(icon, record) ||
        record.buf == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    const auto [slot, status] = LookUpSlot(mountPoint);
    if (slot == nullptr) {
        return status;
    }
    // Checked while the lock still protects the slot, and before any icon bytes are fetched from
    // the game.
    if (slot->ReadOnly()) {
        return ORBIS_SAVE_DATA_ERROR_READ_ONLY;
    }
    const fs::path icon_path = slot->IconFileOf();
    lock.unlock();
    // The sizes are the game's: bounded before anything is allocated for them.
    const size_t size = std::min(record.dataSize, record.bufSize);
    // The smaller of the two sizes counts: a dataSize of 5000 with a bufSize of 4096 saves 4096
    // bytes.
    if (size > kMaxIconFileSize) {
        return InvalidParameter();
    }
    std::string bytes(size, '\0');
    if (!Core::CopyFromGuest(bytes.data(), record.buf, size)) {
        return InvalidParameter();
    }
    // Replaced whole: a crash leaves the old icon or the new one.
    const ForgetFolderSizesOnExit forget;
    // The forget object is declared before the write and so is destroyed after it, on success and
    // failure alike.
    if (const int error = Common::Host::WriteFileAtomically(icon_path, bytes, 0644)) {
        LOG_ERROR(Lib_SaveData, "Failed to load icon: {}: {}",
                  Common::FS::PathToUTF8String(icon_path), std::strerror(error));
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    return 0;
}

} // namespace Libraries::SaveData
