// Save memory: the module that keeps the attached slots and their cached blobs, and the
// console functions over it.
#include "core/libraries/save_data/save_memory.h"
#include "common/host/atomic_file.h"
#include "common/host/file_stream.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_copy.h"
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/save_instance.h"
#include "core/libraries/save_data/savedata.h"
#include "core/libraries/save_data/savedata_internal.h"
#include "core/libraries/system/msgdialog.h"
#include "core/libraries/system/msgdialog_ui.h"
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace Libraries::SaveData::SaveMemory {

namespace fs = std::filesystem;

// Guards the attached slots and is held during the file work on them. It is not recursive, so a
// function that locks it must not call another that does; Slot, LoadBlob and Persist expect the
// caller to hold it.
std::mutex g_mutex;

namespace {

// Ten tries have nine pauses between them: about 9 seconds at the default delay of 1000 ms before
// Persist gives up.
constexpr int kPersistTries = 10;

// One attached slot. Attaching fills in the owner, the folder and the parameters; the blob is read
// from disk at its first use.
struct SlotData {
    s32 user_id = 0;
    std::string title_id;
    fs::path folder;
    // The working copy of the parameters; changes reach param.sfo when SaveSFO is called.
    PSF sfo;
    std::vector<u8> memory_cache;
    // Tells an unread blob from an empty one: until LoadBlob sets it, memory_cache says nothing
    // about the file.
    bool loaded = false;
    // The size asked for at setup, which LoadBlob gives the cache. A write past the end grows the
    // cache but not this value.
    u64 memory_size = 0;
};

// The key is the slot number alone, so attaching number 0 for another user or title replaces the
// earlier entry together with its cache.
std::map<u32, SlotData> g_attached_slots; // under g_mutex

// Atomic because Persist reads it while a test may set it without taking g_mutex.
std::atomic<std::chrono::milliseconds::rep> g_retry_delay_ms{1000};

/// A box with one OK button over the game; waits until the player closes it (answered at once
/// while no overlay frames are drawn).
void SystemMessageBox(const std::string& text) {
    using namespace Libraries::MsgDialog;
    ShowMsgBox(MsgDialogState{MsgDialogState::UserState{ButtonType::OK, text, "", ""}}, true);
}
// Never null: SetMessageBox puts the default in place of a null pointer, so ShowMessage can call
// it unchecked.
std::atomic<MessageBoxFn> g_message_box{&SystemMessageBox};

// The reference is good while the caller holds g_mutex, since a later attach may overwrite the
// entry. An unknown slot throws a filesystem_error, the type the console functions already catch
// and turn into a status.
SlotData& Slot(u32 slot) {
    const auto it = g_attached_slots.find(slot);
    if (it == g_attached_slots.end()) {
        throw fs::filesystem_error("save memory slot not attached",
                                   std::make_error_code(std::errc::invalid_argument));
    }
    return it->second;
}

void LoadBlob(SlotData& data) {
    if (data.loaded) {
        return;
    }
    // The zero fill decides what a missing or short file means: with a memory_size of 256 and a
    // file of 100 bytes, the last 156 bytes read as zero. Of a longer file, the first memory_size
    // bytes are taken.
    data.memory_cache.assign(data.memory_size, 0);
    Common::Host::FileReadStream in{data.folder / "memory.dat"};
    if (in) {
        in.read(reinterpret_cast<char*>(data.memory_cache.data()),
                static_cast<std::streamsize>(data.memory_cache.size()));
    }
    data.loaded = true;
}

// Writes the whole blob, not just the changed part. The pauses between tries happen with g_mutex
// held, so other save-memory work waits. When the last try fails the player is told and the
// function returns normally, so callers do not learn of it; a failure to create the folder is
// thrown.
void Persist(SlotData& data) {
    const ForgetFolderSizesOnExit forget;
    fs::create_directories(data.folder);
    const fs::path path = data.folder / "memory.dat";
    const std::string_view bytes{reinterpret_cast<const char*>(data.memory_cache.data()),
                                 data.memory_cache.size()};
    int error = 0;
    for (int attempt = 0; attempt < kPersistTries; ++attempt) {
        error = Common::Host::WriteFileAtomically(path, bytes, 0644);
        if (error == 0) {
            return;
        }
        // No pause after the last try, since nothing follows it but the report.
        if (attempt + 1 < kPersistTries) {
            std::this_thread::sleep_for(std::chrono::milliseconds{g_retry_delay_ms.load()});
        }
    }
    // The blob stays cached; the next write tries the file again.
    LOG_ERROR(Lib_SaveData, "Failed to persist save memory: {} at {}", std::strerror(error),
              Common::FS::PathToUTF8String(path));
    ShowMessage(std::string{"Failed to persist save memory:\n"} + std::strerror(error) + "\nat " +
                Common::FS::PathToUTF8String(path));
}

} // namespace

// Slot 0 has no number in its name: 0 gives "sce_sdmemory", 2 gives "sce_sdmemory2". Existing
// folders are found by these names, so a change would lose sight of them.
std::string SlotDirName(u32 slot) {
    return slot == 0 ? std::string{"sce_sdmemory"} : "sce_sdmemory" + std::to_string(slot);
}

fs::path SlotFolder(s32 user_id, u32 slot, std::string_view title_id) {
    return SaveInstance::SlotFolderOf(user_id, title_id, SlotDirName(slot));
}

// Returns the size of the memory.dat found, or 0 when there is none to take over; the setup
// function treats 0 as a new slot and writes its parameters and icon. The blob is not read here,
// LoadBlob does that later.
u64 AttachSlot(s32 user_id, u32 slot, std::string_view title_id, u64 memory_size) {
    std::scoped_lock lock{g_mutex};
    SlotData data;
    data.user_id = user_id;
    data.title_id = std::string{title_id};
    data.folder = SlotFolder(user_id, slot, title_id);
    data.memory_size = memory_size;
    SaveInstance::SetupDefaultParamSFO(data.sfo, SlotDirName(slot), title_id);
    // Taken before data is moved into the map, after which data.folder can no longer be relied on.
    const fs::path folder = data.folder;
    // Attaching a slot again replaces the old entry: its cache is dropped and loaded is false
    // again, so the next use reads the file.
    auto& attached = g_attached_slots[slot] = std::move(data);
    // What a save that did not finish left behind is no part of the slot.
    SaveInstance::RemoveLeftoverTemporaries(folder);
    {
        std::error_code ec;
        // remove returns false both for a file that is not there and for one it cannot delete, so
        // the warning appears just when something was removed.
        if (fs::remove(folder / "memory.dat.tmp", ec)) {
            LOG_WARNING(Lib_SaveData, "Removed {}, left by a save that did not finish",
                        Common::FS::PathToUTF8String(folder / "memory.dat.tmp"));
        }
    }
    const fs::path sfo_path = SaveInstance::GetParamSFOPath(folder);
    if (!fs::exists(sfo_path)) {
        return 0;
    }
    // Read into a local set, so a damaged file cannot spoil the defaults already stored in the
    // attached entry.
    PSF read;
    if (!SaveInstance::OpenParamSet(read, sfo_path) || fs::exists(folder / "sce_sys" / "corrupted")) {
        // Without a backup to restore, the slot is reported as new, although its folder exists.
        if (!Backup::Restore(folder)) {
            return 0;
        }
    } else {
        attached.sfo = std::move(read);
    }
    const fs::path memory = folder / "memory.dat";
    // Parameters without a blob also count as new. An empty memory.dat gives the same answer, as
    // its size is 0.
    if (!fs::exists(memory)) {
        return 0;
    }
    return fs::file_size(memory);
}

bool IsSlotAttached(u32 slot) {
    std::scoped_lock lock{g_mutex};
    return g_attached_slots.contains(slot);
}

// Returns a copy, which the caller changes without the lock and hands back through SetParamSet.
// The file changes when SaveSFO is called, so a lasting change takes all three calls in that
// order.
PSF ParamSetOf(u32 slot) {
    std::scoped_lock lock{g_mutex};
    return Slot(slot).sfo;
}

void SetParamSet(u32 slot, PSF set) {
    std::scoped_lock lock{g_mutex};
    Slot(slot).sfo = std::move(set);
}

// Unlike Persist, this tries once and throws on failure, so the calling console function returns
// an error status.
void SaveSFO(u32 slot) {
    const ForgetFolderSizesOnExit forget;
    std::scoped_lock lock{g_mutex};
    SlotData& data = Slot(slot);
    fs::create_directories(data.folder / "sce_sys");
    const fs::path path = SaveInstance::GetParamSFOPath(data.folder);
    if (!data.sfo.Encode(path)) {
        LOG_ERROR(Lib_SaveData, "Failed to encode param.sfo");
        throw fs::filesystem_error("Failed to write param.sfo", path,
                                   std::make_error_code(std::errc::permission_denied));
    }
}

std::optional<std::vector<u8>> GetIcon(u32 slot) {
    std::scoped_lock lock{g_mutex};
    const fs::path path = Slot(slot).folder / "sce_sys" / "icon0.png";
    std::error_code ec;
    const u64 size = fs::file_size(path, ec);
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    // Missing, too large and unreadable icons all give the same empty result.
    if (ec || size > kMaxIconFileSize) {
        return std::nullopt;
    }
    Common::Host::FileReadStream in{path};
    std::vector<u8> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return std::nullopt;
    }
    return bytes;
}

// No value means "use the title's own picture", which is different from an empty span: that one
// writes an empty icon file.
void SetIcon(u32 slot, std::optional<std::span<const u8>> bytes) {
    const ForgetFolderSizesOnExit forget;
    std::scoped_lock lock{g_mutex};
    const fs::path path = Slot(slot).folder / "sce_sys" / "icon0.png";
    std::optional<std::vector<u8>> content;
    if (bytes) {
        content.emplace(bytes->begin(), bytes->end());
    } else {
        content = Core::FileSys::GetMountTable().ReadFile("/app0/sce_sys/save_data.png",
                                                          kMaxIconFileSize);
        // The title has no usable picture either, so an icon from earlier is removed and the slot
        // ends up without one.
        if (!content && fs::exists(path)) {
            fs::remove(path);
        }
    }
    if (!content) {
        return;
    }
    fs::create_directories(path.parent_path());
    const std::string_view view{reinterpret_cast<const char*>(content->data()), content->size()};
    if (const int error = Common::Host::WriteFileAtomically(path, view, 0644)) {
        throw fs::filesystem_error("write icon", path,
                                   std::error_code{error, std::generic_category()});
    }
}

void EnsureLoaded(u32 slot) {
    std::scoped_lock lock{g_mutex};
    LoadBlob(Slot(slot));
}

u64 ReadMemory(u32 slot, std::vector<u8>& out, u64 size, u64 offset) {
    std::scoped_lock lock{g_mutex};
    SlotData& data = Slot(slot);
    LoadBlob(data);
    const u64 length = data.memory_cache.size();
    // Written so that no sum can wrap: offset <= length, then size <= length - offset.
    if (offset >= length) {
        out.clear();
        return 0;
    }
    // Reads are cut at the end of the blob: with 1000 bytes cached, a request for 200 at offset
    // 900 yields 100. The caller must use the returned count, not the size it asked for.
    const u64 n = std::min(size, length - offset);
    out.assign(data.memory_cache.begin() + static_cast<std::ptrdiff_t>(offset),
               data.memory_cache.begin() + static_cast<std::ptrdiff_t>(offset + n));
    return n;
}

// Changes the cache, writes the whole blob to disk and then asks for a backup. False means the
// range would pass kMaxMemorySize, in which case nothing was changed. A disk failure that Persist
// reports to the player still gives true.
bool WriteMemory(u32 slot, std::span<const u8> bytes, u64 offset) {
    // Copied under the lock and used after it, because the entry may be replaced as soon as
    // g_mutex is released.
    std::pair<s32, std::string> owner;
    {
        std::scoped_lock lock{g_mutex};
        SlotData& data = Slot(slot);
        // The first test keeps the subtraction in the second from wrapping below zero, so their
        // order matters.
        if (offset > kMaxMemorySize || bytes.size() > kMaxMemorySize - offset) {
            return false;
        }
        LoadBlob(data);
        const u64 end = offset + bytes.size();
        if (end > data.memory_cache.size()) {
            // The gap is filled with zeros: writing 20 bytes at offset 150 into a blob of 100
            // gives 170 bytes, of which 100 to 149 are zero.
            data.memory_cache.resize(end, 0);
        }
        if (!bytes.empty()) { // an empty span may have no storage at all
            std::memcpy(data.memory_cache.data() + offset, bytes.data(), bytes.size());
        }
        Persist(data);
        owner = {data.user_id, data.title_id};
    }
    // Refused when one for the folder is still queued: that copy will take these bytes too.
    Backup::NewRequest(owner.first, owner.second, SlotDirName(slot), Backup::kOriginNoEvent);
    return true;
}

// Pass false when the thread already holds g_mutex, as locking it twice would hang or worse. The
// cache is written as it stands, so the blob must have been loaded before; for an unread slot an
// empty file would take the place of memory.dat.
void PersistMemory(u32 slot, bool lock) {
    if (!lock) {
        Persist(Slot(slot));
        return;
    }
    std::scoped_lock guard{g_mutex};
    Persist(Slot(slot));
}

void SetMessageBox(MessageBoxFn fn) {
    // A null pointer brings the default box back.
    g_message_box.store(fn != nullptr ? fn : &SystemMessageBox);
}

void ShowMessage(const std::string& text) {
    g_message_box.load()(text);
}

void SetRetryDelayForTesting(std::chrono::milliseconds delay) {
    g_retry_delay_ms.store(delay.count());
}

void ResetForTesting() {
    // Forgets the attached slots without writing them; the files on disk stay as they are.
    std::scoped_lock lock{g_mutex};
    g_attached_slots.clear();
}

} // namespace Libraries::SaveData::SaveMemory

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace {

// What a call needs from the library's shared state, copied under the library mutex so that the
// rest of the call runs without it.
struct MemoryCallState {
    u32 firmware_version = 0;
    std::string save_title;
};

/// The checks every save-memory call starts with; the status when refused.
std::optional<s32> CheckMemoryCall(const void* record, MemoryCallState& state) {
    std::scoped_lock lock{g_library_mutex};
    // Comes before the null check, so a library that is not initialized reports that even when the
    // record is null too.
    if (!g_state.initialized) {
        LOG_INFO(Lib_SaveData, "called without initialize");
        return NotInitializedStatus(g_state.firmware_version);
    }
    if (record == nullptr) {
        LOG_INFO(Lib_SaveData, "called with invalid parameter");
        return ORBIS_SAVE_DATA_ERROR_PARAMETER;
    }
    state.firmware_version = g_state.firmware_version;
    state.save_title = g_state.save_title;
    return std::nullopt;
}

s32 InvalidParameter() {
    LOG_INFO(Lib_SaveData, "called with invalid parameter");
    return ORBIS_SAVE_DATA_ERROR_PARAMETER;
}

s32 NotReady() {
    LOG_INFO(Lib_SaveData, "called without save memory initialized");
    return ORBIS_SAVE_DATA_ERROR_MEMORY_NOT_READY;
}

/// Copies the bytes of the game's icon record in; nothing for a null buffer.
std::optional<std::optional<std::vector<u8>>> ReadIconBytes(const OrbisSaveDataIcon& icon) {
    // Two levels of optional keep two answers apart. An empty outer one means the record is
    // invalid and the call must be refused; a filled outer one around an empty inner one means the
    // game gave no picture, and SetIcon then uses the title's own.
    if (icon.buf == nullptr) {
        return std::optional<std::vector<u8>>{};
    }
    // bufSize comes from the game, so it is limited before it decides the size of an allocation.
    if (icon.bufSize > kMaxIconFileSize) {
        return std::nullopt;
    }
    std::vector<u8> bytes(icon.bufSize);
    if (!Core::CopyFromGuest(bytes.data(), icon.buf, bytes.size())) {
        return std::nullopt;
    }
    // The inner type is spelled out so that the bytes land in the inner optional and the outer one
    // counts as filled.
    return std::optional<std::vector<u8>>{std::move(bytes)};
}

} // namespace

// Copies in all the records of the game first and touches the slot afterwards, so a bad pointer
// among them is refused before anything is attached or written.
s32 sceSaveDataSetupSaveDataMemory2(const OrbisSaveDataMemorySetup2* setupParam,
                                    OrbisSaveDataMemorySetupResult* result) {
    MemoryCallState state;
    if (const auto status = CheckMemoryCall(setupParam, state)) {
        return *status;
    }
    LOG_DEBUG(Lib_SaveData, "called");
    OrbisSaveDataMemorySetup2 setup{};
    if (!Core::ReadGuestRecord(setupParam, setup)) {
        return InvalidParameter();
    }
    const bool v45 = state.firmware_version >= 0x04500000;
    // The slot number counts from version 0x05000001 on; 0x05000000 and lower use slot 0 whatever
    // the record holds. The get, set and sync functions repeat this rule and must keep to it, or
    // they would look for another slot than the one attached here.
    const u32 slot = state.firmware_version >= 0x05000001 ? setup.slotId : 0;
    std::optional<OrbisSaveDataParam> init_param;
    std::optional<OrbisSaveDataIcon> init_icon;
    if (v45 && setup.initParam != nullptr) {
        init_param.emplace();
        if (!Core::ReadGuestRecord(setup.initParam, *init_param)) {
            return InvalidParameter();
        }
    }
    if (v45 && setup.initIcon != nullptr) {
        init_icon.emplace();
        if (!Core::ReadGuestRecord(setup.initIcon, *init_icon)) {
            return InvalidParameter();
        }
    }
    std::optional<std::vector<u8>> icon_bytes;
    if (init_icon) {
        auto bytes = ReadIconBytes(*init_icon);
        if (!bytes) {
            return InvalidParameter();
        }
        icon_bytes = std::move(*bytes);
    }
    try {
        const fs::path folder = SaveMemory::SlotFolder(setup.userId, slot, state.save_title);
        // While the folder is mounted as an ordinary save, attaching it would give the same files
        // two writers.
        if (IsFolderMounted(folder)) {
            return ORBIS_SAVE_DATA_ERROR_BUSY;
        }
        const u64 existed =
            SaveMemory::AttachSlot(setup.userId, slot, state.save_title, setup.memorySize);
        // The initial parameters and icon are for a new slot; one that already has a blob keeps
        // its own, and initParam and initIcon have no effect on it.
        if (existed == 0) {
            if (init_param) {
                PSF sfo = SaveMemory::ParamSetOf(slot);
                init_param->StoreIntoParamSet(sfo);
                SaveMemory::SetParamSet(slot, std::move(sfo));
            }
            SaveMemory::SaveSFO(slot);
            if (icon_bytes) {
                SaveMemory::SetIcon(slot, std::span<const u8>{*icon_bytes});
            } else {
                // Reached both without an icon record and with a record whose buffer is null.
                SaveMemory::SetIcon(slot, std::nullopt);
            }
        }
        // Writes the one field, leaving the rest of the game's record alone. By now the slot is
        // attached and stays so even if this write is refused.
        if (result != nullptr && v45 && !Core::WriteGuestRecord(&result->existedMemorySize, existed)) {
            return InvalidParameter();
        }
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to create/load save memory: {}", e.what());
        SaveMemory::ShowMessage(std::string{"Failed to create or load save memory:\n"} + e.what());
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    return 0;
}

s32 sceSaveDataSetupSaveDataMemory(OrbisUserServiceUserId userId, size_t memorySize,
                                   const OrbisSaveDataParam* param) {
    LOG_DEBUG(Lib_SaveData, "called: userId = {}, memorySize = {}", userId, memorySize);
    OrbisSaveDataMemorySetup2 setup{};
    setup.userId = userId;
    setup.memorySize = memorySize;
    OrbisSaveDataMemorySetupResult result{};
    const s32 status = sceSaveDataSetupSaveDataMemory2(&setup, &result);
    // The parameters go through the set function after a successful setup, so they are applied to
    // an existing slot as well, unlike initParam in the newer call.
    if (status != 0 || param == nullptr) {
        return status;
    }
    OrbisSaveDataMemorySet2 set{};
    set.userId = userId;
    set.param = param;
    return sceSaveDataSetSaveDataMemory2(&set);
}

s32 sceSaveDataGetSaveDataMemory2(const OrbisSaveDataMemoryGet2* getParam) {
    MemoryCallState state;
    if (const auto status = CheckMemoryCall(getParam, state)) {
        return *status;
    }
    OrbisSaveDataMemoryGet2 get{};
    if (!Core::ReadGuestRecord(getParam, get)) {
        return InvalidParameter();
    }
    const u32 slot = state.firmware_version >= 0x05000001 ? get.slotId : 0;
    if (!SaveMemory::IsSlotAttached(slot)) {
        return NotReady();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    try {
        // Data, parameters and icon are each optional, and a null pointer skips its part. They are
        // handled in this order, so when a later one is refused, the earlier ones have already
        // been delivered.
        if (get.data != nullptr) {
            OrbisSaveDataMemoryData data{};
            if (!Core::ReadGuestRecord(get.data, data)) {
                return InvalidParameter();
            }
            std::vector<u8> bytes;
            // A negative offset turns into a huge unsigned one, which lies past the end of the
            // blob and yields no bytes. The game's buffer beyond the bytes read is left as it was,
            // and the call still succeeds.
            SaveMemory::ReadMemory(slot, bytes, data.bufSize, static_cast<u64>(data.offset));
            if (!Core::CopyToGuest(data.buf, bytes.data(), bytes.size())) {
                return InvalidParameter();
            }
        }
        if (get.param != nullptr) {
            OrbisSaveDataParam param;
            param.FillFromParamSet(SaveMemory::ParamSetOf(slot));
            if (!Core::WriteGuestRecord(get.param, param)) {
                return InvalidParameter();
            }
        }
        if (get.icon != nullptr) {
            OrbisSaveDataIcon icon{};
            if (!Core::ReadGuestRecord(get.icon, icon)) {
                return InvalidParameter();
            }
            const auto bytes = SaveMemory::GetIcon(slot);
            if (bytes) {
                // An icon larger than the buffer is cut, and dataSize tells the bytes delivered:
                // 5000 bytes into a buffer of 4096 reports 4096. Without an icon neither field is
                // touched and the status is still 0.
                const size_t n = std::min(bytes->size(), icon.bufSize);
                if (!Core::CopyToGuest(icon.buf, bytes->data(), n) ||
                    !Core::WriteGuestRecord(&get.icon->dataSize, n)) {
                    return InvalidParameter();
                }
            }
        }
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to read save memory: {}", e.what());
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    return 0;
}

s32 sceSaveDataGetSaveDataMemory(OrbisUserServiceUserId userId, void* buf, size_t bufSize,
                                 s64 offset) {
    LOG_DEBUG(Lib_SaveData, "Redirecting to sceSaveDataGetSaveDataMemory2");
    OrbisSaveDataMemoryData data{};
    data.buf = buf;
    data.bufSize = bufSize;
    data.offset = offset;
    OrbisSaveDataMemoryGet2 get{};
    get.userId = userId;
    // The record lives on this stack frame, which is enough because the call below is done with it
    // when it returns.
    get.data = &data;
    return sceSaveDataGetSaveDataMemory2(&get);
}

s32 sceSaveDataSetSaveDataMemory2(const OrbisSaveDataMemorySet2* setParam) {
    MemoryCallState state;
    if (const auto status = CheckMemoryCall(setParam, state)) {
        return *status;
    }
    OrbisSaveDataMemorySet2 set{};
    if (!Core::ReadGuestRecord(setParam, set)) {
        return InvalidParameter();
    }
    const bool v5 = state.firmware_version >= 0x05000001;
    const u32 slot = v5 ? set.slotId : 0;
    if (!SaveMemory::IsSlotAttached(slot)) {
        return NotReady();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    try {
        if (set.data != nullptr) {
            // A dataNum of 0 is taken as one record, and versions below 0x05000001 have one record
            // whatever dataNum says.
            const u32 count = v5 ? std::max<u32>(set.dataNum, 1) : 1;
            // The records are applied one after the other, each with its own write to disk. When
            // the third is refused, the first two stay written.
            for (u32 i = 0; i < count; ++i) {
                OrbisSaveDataMemoryData data{};
                if (!Core::ReadGuestRecord(set.data + i, data)) {
                    return InvalidParameter();
                }
                const u64 offset = static_cast<u64>(data.offset);
                // The limit WriteMemory applies is checked here too, because the buffer below is
                // allocated first. Testing bufSize before the subtraction keeps it from wrapping,
                // and a negative offset, huge once unsigned, is refused.
                if (data.bufSize > SaveMemory::kMaxMemorySize ||
                    offset > SaveMemory::kMaxMemorySize - data.bufSize) {
                    return InvalidParameter();
                }
                std::vector<u8> bytes(data.bufSize);
                if (!Core::CopyFromGuest(bytes.data(), data.buf, bytes.size())) {
                    return InvalidParameter();
                }
                if (!SaveMemory::WriteMemory(slot, bytes, offset)) {
                    return InvalidParameter();
                }
            }
        }
        if (set.param != nullptr) {
            OrbisSaveDataParam param;
            if (!Core::ReadGuestRecord(set.param, param)) {
                return InvalidParameter();
            }
            // Starts from the slot's present set, so keys that StoreIntoParamSet does not write
            // keep their values.
            PSF sfo = SaveMemory::ParamSetOf(slot);
            param.StoreIntoParamSet(sfo);
            SaveMemory::SetParamSet(slot, std::move(sfo));
            SaveMemory::SaveSFO(slot);
        }
        if (set.icon != nullptr) {
            OrbisSaveDataIcon icon{};
            if (!Core::ReadGuestRecord(set.icon, icon)) {
                return InvalidParameter();
            }
            auto bytes = ReadIconBytes(icon);
            if (!bytes) {
                return InvalidParameter();
            }
            // An empty inner optional stands for a null picture buffer: the slot's icon is then
            // replaced by the title's, or removed if the title has none.
            if (*bytes) {
                SaveMemory::SetIcon(slot, std::span<const u8>{**bytes});
            } else {
                SaveMemory::SetIcon(slot, std::nullopt);
            }
        }
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to write save memory: {}", e.what());
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    return 0;
}

s32 sceSaveDataSetSaveDataMemory(OrbisUserServiceUserId userId, void* buf, size_t bufSize,
                                 s64 offset) {
    LOG_DEBUG(Lib_SaveData, "Redirecting to sceSaveDataSetSaveDataMemory2");
    OrbisSaveDataMemoryData data{};
    data.buf = buf;
    data.bufSize = bufSize;
    data.offset = offset;
    OrbisSaveDataMemorySet2 set{};
    set.userId = userId;
    set.data = &data;
    return sceSaveDataSetSaveDataMemory2(&set);
}

s32 sceSaveDataSyncSaveDataMemory(const OrbisSaveDataMemorySync* syncParam) {
    MemoryCallState state;
    if (const auto status = CheckMemoryCall(syncParam, state)) {
        return *status;
    }
    OrbisSaveDataMemorySync sync{};
    if (!Core::ReadGuestRecord(syncParam, sync)) {
        return InvalidParameter();
    }
    const u32 slot = state.firmware_version >= 0x05000001 ? sync.slotId : 0;
    if (!SaveMemory::IsSlotAttached(slot)) {
        return NotReady();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    try {
        // Must come before PersistMemory, which writes the cache without loading it: for a slot
        // not used since it was attached, the sync would otherwise overwrite memory.dat with
        // nothing.
        SaveMemory::EnsureLoaded(slot);
        SaveMemory::PersistMemory(slot, true);
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to sync save memory: {}", e.what());
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }
    // Asked for after the blob is on disk, so the copy holds the synced bytes. This origin makes
    // the finished copy post an event for the game, unlike the silent backups WriteMemory
    // requests.
    Backup::NewRequest(sync.userId, state.save_title, SaveMemory::SlotDirName(slot),
                       ORBIS_SAVE_DATA_EVENT_TYPE_SAVE_DATA_MEMORY_SYNC);
    return 0;
}

} // namespace Libraries::SaveData
