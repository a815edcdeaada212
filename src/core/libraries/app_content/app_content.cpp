// Add-on content. The scan takes the game's add-on folder's entries in name order, so that an
// add-on keeps its "/addcontN" path from one run to the next, and lists each one whose
// param.sfo names it additional content; a mount searches the folder again for the label's
// add-on. Game records are copied in before the lock is taken and out after it is released.

#include "core/libraries/app_content/app_content.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/file_format/psf.h"
#include "core/file_sys/backend.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/system/systemservice.h"

namespace Libraries::AppContent {

namespace {

constexpr std::size_t LabelLength = 16;
constexpr std::size_t ContentIdLabelStart = 20;

struct AddcontInfo {
    std::string label; ///< at most 16 characters
    u32 status = AddcontStatusInstalled;
};

struct State {
    std::mutex mutex;
    std::vector<AddcontInfo> addons;
    std::string title_id;
    bool initialized = false;
    u32 compiled_sdk_version = 0;
};

State& GetState() {
    static State* const state = new State; // game threads may call to the very end
    return *state;
}

/// The add-on candidates of the game's add-on folder: folders and ".zar" files, in name order.
std::vector<std::filesystem::path> Candidates(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return out;
    }
    for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end;
         it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) || it->path().extension() == ".zar") {
            out.push_back(it->path());
        }
    }
    if (ec) {
        LOG_WARNING(Lib_AppContent, "The add-on folder {} could not be listed whole: {}",
                    folder.string(), ec.message());
    }
    std::sort(out.begin(), out.end());
    return out;
}

/// The label a param.sfo gives an add-on, or nothing (with the reason logged) when it names
/// no additional content.
std::optional<std::string> LabelOf(const PSF& psf, const std::filesystem::path& where,
                                   bool log) {
    const auto category = psf.GetString("CATEGORY");
    // An add-on without a category is taken as one: the scan and the mount agree on it.
    if (category && !category->starts_with("ac")) {
        if (log) {
            LOG_WARNING(Lib_AppContent, "Additonal content {} is not additional content",
                        where.string());
        }
        return std::nullopt;
    }
    const auto content_id = psf.GetString("CONTENT_ID");
    if (!content_id) {
        if (log) {
            LOG_WARNING(Lib_AppContent, "Additonal content {} param.sfo is missing CONTENT_ID",
                        where.string());
        }
        return std::nullopt;
    }
    if (content_id->size() <= ContentIdLabelStart) {
        if (log) {
            LOG_WARNING(Lib_AppContent, "Additonal content {} param.sfo has malformed CONTENT_ID",
                        where.string());
        }
        return std::nullopt;
    }
    return std::string{content_id->substr(ContentIdLabelStart, LabelLength)};
}

std::filesystem::path AddonFolder(const std::string& title_id) {
    return EmulatorSettingsImpl::GetInstance()->GetAddonInstallDir() / title_id;
}

/// The game's label argument: at most 16 characters, or nothing when unreadable.
std::optional<std::string> ReadLabel(const OrbisNpUnifiedEntitlementLabel* label) {
    if (label == nullptr) {
        return std::nullopt;
    }
    const auto text = Core::CopyGuestString(label, LabelLength);
    if (text.status == Core::GuestStringStatus::Fault) {
        return std::nullopt;
    }
    return text.text;
}

/// The table index of the first add-on with the label (the lock held).
std::optional<std::size_t> Find(const State& s, const std::string& label) {
    for (std::size_t i = 0; i < s.addons.size(); ++i) {
        if (s.addons[i].label == label) {
            return i;
        }
    }
    return std::nullopt;
}

OrbisAppContentAddcontInfo Record(const AddcontInfo& addon) {
    OrbisAppContentAddcontInfo info{};
    std::memcpy(info.entitlement_label.data.data(), addon.label.data(), addon.label.size());
    info.status = addon.status;
    return info;
}

/// Writes the label and the status of a record, leaving its three padding bytes as they were.
bool WriteRecord(OrbisAppContentAddcontInfo* out, const AddcontInfo& addon) {
    const OrbisAppContentAddcontInfo info = Record(addon);
    return Core::CopyToGuest(out, &info, sizeof(info.entitlement_label)) &&
           Core::CopyToGuest(&out->status, &info.status, sizeof(info.status));
}

} // namespace

void ResetForTests() {
    auto& s = GetState();
    std::scoped_lock lock{s.mutex};
    s.addons.clear();
    s.title_id.clear();
    s.initialized = false;
}

s32 sceAppContentInitialize(const void*, void*) {
    auto& s = GetState();
    std::string title_id;
    {
        std::scoped_lock lock{s.mutex};
        if (s.compiled_sdk_version >= 0x1500000 && s.initialized) {
            LOG_ERROR(Lib_AppContent, "Already initialized");
            return ORBIS_APP_CONTENT_ERROR_BUSY;
        }
        LOG_WARNING(Lib_AppContent, "(DUMMY) called");
        const auto id = PSF::Instance().GetString("TITLE_ID");
        if (!id) {
            // The start-up refuses such a game; a library call still never ends the process.
            LOG_ERROR(Lib_AppContent, "Failed to get TITLE_ID");
            return ORBIS_APP_CONTENT_ERROR_PARAMETER;
        }
        s.initialized = true;
        s.title_id = std::string{*id};
        title_id = s.title_id;
    }
    // The scan reads files without the lock; what it finds is appended under it.
    std::vector<AddcontInfo> found;
    for (const auto& entry : Candidates(AddonFolder(title_id))) {
        const auto backend = Core::FileSys::MakeBackend(entry, true);
        if (!backend) {
            LOG_WARNING(Lib_AppContent, "Additional content {} cannot be opened", entry.string());
            continue;
        }
        const auto file = backend->Open("sce_sys/param.sfo", Core::FileSys::FileAccessMode::Read);
        if (!file) {
            LOG_WARNING(Lib_AppContent, "Additional content {} has no param.sfo", entry.string());
            continue;
        }
        PSF psf;
        if (!psf.OpenFromFile(*file)) {
            LOG_WARNING(Lib_AppContent, "Additional content {} has an invalid param.sfo",
                        entry.string());
            continue;
        }
        if (auto label = LabelOf(psf, entry, true)) {
            LOG_INFO(Lib_AppContent, "Entitlement {} found", *label);
            found.push_back({std::move(*label)});
        }
    }
    std::size_t listed = 0;
    {
        std::scoped_lock lock{s.mutex};
        for (auto& addon : found) {
            if (s.addons.size() == MaxAddons) {
                LOG_WARNING(Lib_AppContent, "More than {} add-ons: entitlement {} is not listed",
                            MaxAddons, addon.label);
                continue;
            }
            s.addons.push_back(std::move(addon));
        }
        listed = s.addons.size();
    }
    if (listed > 0) {
        Libraries::SystemService::OrbisSystemServiceEvent event{};
        event.event_type = Libraries::SystemService::ORBIS_SYSTEM_SERVICE_EVENT_ENTITLEMENT_UPDATE;
        Libraries::SystemService::AddSystemServiceEvent(event);
    }
    return 0;
}

s32 sceAppContentGetAddcontInfoList(u32, OrbisAppContentAddcontInfo* list, u32 list_num,
                                    u32* hit_num) {
    LOG_INFO(Lib_AppContent, "called");
    auto& s = GetState();
    std::vector<AddcontInfo> copy;
    {
        std::scoped_lock lock{s.mutex};
        copy = s.addons;
    }
    if (list != nullptr && list_num != 0) {
        const u32 n = std::min<u32>(static_cast<u32>(copy.size()), list_num);
        for (u32 i = 0; i < n; ++i) {
            if (!WriteRecord(list + i, copy[i])) {
                return ORBIS_APP_CONTENT_ERROR_PARAMETER;
            }
        }
        if (hit_num != nullptr && !Core::WriteGuestRecord(hit_num, n)) {
            return ORBIS_APP_CONTENT_ERROR_PARAMETER;
        }
        return 0;
    }
    if (hit_num == nullptr ||
        !Core::WriteGuestRecord(hit_num, static_cast<u32>(copy.size()))) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    return 0;
}

s32 sceAppContentGetAddcontInfo(u32, const OrbisNpUnifiedEntitlementLabel* label,
                                OrbisAppContentAddcontInfo* info) {
    LOG_INFO(Lib_AppContent, "called");
    const auto wanted = ReadLabel(label);
    if (!wanted || info == nullptr) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    AddcontInfo addon;
    {
        auto& s = GetState();
        std::scoped_lock lock{s.mutex};
        const auto index = Find(s, *wanted);
        if (!index) {
            return ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT;
        }
        addon = s.addons[*index];
    }
    LOG_INFO(Lib_AppContent, "found DLC {}", *wanted);
    return WriteRecord(info, addon) ? 0 : ORBIS_APP_CONTENT_ERROR_PARAMETER;
}

s32 sceAppContentGetEntitlementKey(u32, const OrbisNpUnifiedEntitlementLabel* label, u8* key) {
    LOG_INFO(Lib_AppContent, "called");
    const auto wanted = ReadLabel(label);
    if (!wanted || key == nullptr) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    {
        auto& s = GetState();
        std::scoped_lock lock{s.mutex};
        if (!Find(s, *wanted)) {
            return ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT;
        }
    }
    static constexpr u8 Zero[16] = {};
    return Core::CopyToGuest(key, Zero, sizeof(Zero)) ? 0 : ORBIS_APP_CONTENT_ERROR_PARAMETER;
}

s32 sceAppContentAddcontMount(u32, const OrbisNpUnifiedEntitlementLabel* label,
                              OrbisAppContentMountPoint* mount_point) {
    LOG_INFO(Lib_AppContent, "called");
    const auto wanted = ReadLabel(label);
    if (!wanted || mount_point == nullptr) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    std::size_t index = 0;
    std::string title_id;
    {
        auto& s = GetState();
        std::scoped_lock lock{s.mutex};
        const auto found = Find(s, *wanted);
        if (!found) {
            return ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED;
        }
        index = *found;
        title_id = s.title_id;
    }
    const std::string path = fmt::format("/addcont{}", index);
    auto& mounts = Core::FileSys::GetMountTable();
    for (const auto& entry : Candidates(AddonFolder(title_id))) {
        mounts.Mount(entry, path, true);
        PSF psf;
        const auto file =
            mounts.OpenFile(path + "/sce_sys/param.sfo", Core::FileSys::FileAccessMode::Read);
        if (file && psf.OpenFromFile(*file) && LabelOf(psf, entry, false) == *wanted) {
            OrbisAppContentMountPoint out{};
            std::memcpy(out.data.data(), path.c_str(), std::min(path.size(), out.data.size() - 1));
            return Core::WriteGuestRecord(mount_point, out) ? 0
                                                            : ORBIS_APP_CONTENT_ERROR_PARAMETER;
        }
        mounts.Unmount(path);
    }
    // The add-on went away after the scan listed it.
    LOG_ERROR(Lib_AppContent, "Folder for loaded entitlement label {} doesn't exist.", *wanted);
    return ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED;
}

s32 sceAppContentAppParamGetInt(u32 param_id, s32* value) {
    if (value == nullptr) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    s32 answer = 0;
    if (param_id == 0) {
        answer = 3;
    } else if (param_id <= 4) {
        answer = static_cast<s32>(
            PSF::Instance().GetInteger(fmt::format("USER_DEFINED_PARAM_{}", param_id)).value_or(0));
    } else {
        LOG_ERROR(Lib_AppContent, " paramId = {} paramId is not valid", param_id);
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    return Core::WriteGuestRecord(value, answer) ? 0 : ORBIS_APP_CONTENT_ERROR_PARAMETER;
}

s32 sceAppContentTemporaryDataMount2(u32 option, OrbisAppContentMountPoint* mount_point) {
    if (mount_point == nullptr) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    static constexpr char Temp[] = "/temp0";
    if (!Core::CopyToGuest(mount_point, Temp, sizeof(Temp))) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    LOG_INFO(Lib_AppContent, "sceAppContentTemporaryDataMount2: option = {}, mountPoint = {}",
             option, Temp);
    return 0;
}

s32 sceAppContentDownloadDataGetAvailableSpaceKb(const void*, u64* space_kb) {
    LOG_ERROR(Lib_AppContent, "(STUBBED) called");
    if (space_kb == nullptr) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    return Core::WriteGuestRecord(space_kb, u64{1024 * 1024}) ? 0
                                                              : ORBIS_APP_CONTENT_ERROR_PARAMETER;
}

s32 sceAppContentTemporaryDataGetAvailableSpaceKb(const void* mount_point, u64* space_kb) {
    return sceAppContentDownloadDataGetAvailableSpaceKb(mount_point, space_kb);
}

namespace {

#define LIB_ROW(...)
#define LIB_AGAIN_ROW(...)
#define LIB_STUB_ROW(name, library) LIB_PLACEHOLDER(Lib_AppContent, name)
#include "core/libraries/app_content/app_content_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_AGAIN_ROW
#undef LIB_ROW

} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    s32 version = 0;
    ASSERT_MSG(Libraries::Kernel::GetCompiledSdkVersion(&version) == 0, "Failed to get SDK version");
    {
        auto& s = GetState();
        std::scoped_lock lock{s.mutex};
        s.compiled_sdk_version = static_cast<u32>(version);
    }
    static const FamilyExport Util[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_AGAIN_ROW(name, library)
#define LIB_STUB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#include "core/libraries/app_content/app_content_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_AGAIN_ROW
#undef LIB_ROW
    };
    // The main library's functions belong to the utility module, the companions' to their own.
    const std::span<const FamilyExport> rows{Util};
    RegisterFamily(sym, rows.first(31), "libSceAppContentUtil");
    RegisterFamily(sym, rows.subspan(31), "libSceAppContent");
}

} // namespace Libraries::AppContent
