#pragma once

// Add-on content: the game's add-ons (folders or .zar archives with their own param.sfo in the
// game's add-on folder) listed once at sceAppContentInitialize, in name order, and mounted at
// "/addcontN"; the game's user-defined parameters; the temporary-data mount point and fixed
// free-space figures. One mutex guards the add-on table, its count, the flag and the title id.

#include <array>
#include <filesystem>
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::AppContent {

inline constexpr s32 ORBIS_APP_CONTENT_ERROR_PARAMETER = static_cast<s32>(0x80D90002);
inline constexpr s32 ORBIS_APP_CONTENT_ERROR_BUSY = static_cast<s32>(0x80D90003);
inline constexpr s32 ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED = static_cast<s32>(0x80D90005);
inline constexpr s32 ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT = static_cast<s32>(0x80D90007);

inline constexpr std::size_t MaxAddons = 2500;
inline constexpr u32 AddcontStatusInstalled = 4;

struct OrbisNpUnifiedEntitlementLabel {
    std::array<char, 17> data;
};

struct OrbisAppContentAddcontInfo {
    OrbisNpUnifiedEntitlementLabel entitlement_label;
    std::array<u8, 3> padding;
    u32 status;
};
static_assert(sizeof(OrbisAppContentAddcontInfo) == 24);

struct OrbisAppContentMountPoint {
    std::array<char, 16> data;
};

s32 sceAppContentInitialize(const void* init_param, void* boot_param);
s32 sceAppContentGetAddcontInfoList(u32 service_label, OrbisAppContentAddcontInfo* list,
                                    u32 list_num, u32* hit_num);
s32 sceAppContentGetAddcontInfo(u32 service_label, const OrbisNpUnifiedEntitlementLabel* label,
                                OrbisAppContentAddcontInfo* info);
s32 sceAppContentGetEntitlementKey(u32 service_label, const OrbisNpUnifiedEntitlementLabel* label,
                                   u8* key);
s32 sceAppContentAddcontMount(u32 service_label, const OrbisNpUnifiedEntitlementLabel* label,
                              OrbisAppContentMountPoint* mount_point);
s32 sceAppContentAppParamGetInt(u32 param_id, s32* value);
s32 sceAppContentTemporaryDataMount2(u32 option, OrbisAppContentMountPoint* mount_point);
/// Both free-space queries report 1 GiB (in KB).
s32 sceAppContentDownloadDataGetAvailableSpaceKb(const void* mount_point, u64* space_kb);
s32 sceAppContentTemporaryDataGetAvailableSpaceKb(const void* mount_point, u64* space_kb);

/// Back to the start (tests): an empty table, the flag clear.
void ResetForTests();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AppContent
