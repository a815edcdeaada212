// sceSaveDataDirNameSearch: the slot folders of a user and title, filtered by a "_"/"%"
// pattern, sorted by one of five keys and copied into the game's arrays.
//
// The pattern test is the classic greedy wildcard walk: on a mismatch it returns to the last
// "%" and lets it swallow one more byte. Earlier "%"s never need revisiting, since the last
// one can absorb whatever they would have, so the walk is O(name x pattern) at worst, where
// trying every split at every "%" takes exponential time on "%%...%x" against a long name.
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/string_util.h"
#include "core/file_format/psf.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/save_data/savedata.h"
#include "core/libraries/save_data/savedata_internal.h"
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace Libraries::SaveData {

namespace fs = std::filesystem;

bool MatchDirNamePattern(std::string_view name, std::string_view pattern) {
    size_t n = 0;
    size_t p = 0;
    size_t star = std::string_view::npos; // pattern position after the last '%'
    size_t star_n = 0;                    // name position that '%' was last tried at
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '%') {
            star = ++p;
            star_n = n;
        } else if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '%') {
        ++p;
    }
    return p == pattern.size();
}

namespace {

struct SlotValues {
    PSF sfo;
    s32 blocks = 0;
    u64 free_blocks = 0;
};

s32 InvalidParameter() {
    LOG_INFO(Lib_SaveData, "called with invalid parameter");
    return ORBIS_SAVE_DATA_ERROR_PARAMETER;
}

} // namespace

s32 sceSaveDataDirNameSearch(const OrbisSaveDataDirNameSearchCond* cond,
                             OrbisSaveDataDirNameSearchResult* result) {
    u32 fw = 0;
    std::string save_title;
    std::vector<fs::path> mounted; // walked each time: the game writes into them
    {
        std::scoped_lock lock{g_library_mutex};
        if (!g_state.initialized) {
            LOG_INFO(Lib_SaveData, "called without initialize");
            return NotInitializedStatus(g_state.firmware_version);
        }
        fw = g_state.firmware_version;
        save_title = g_state.save_title;
        for (const auto& slot : g_slot_table) {
            if (slot) {
                mounted.push_back(slot->GetSavePath());
            }
        }
    }
    OrbisSaveDataDirNameSearchCond c{};
    OrbisSaveDataDirNameSearchResult r{};
    if (cond == nullptr || result == nullptr || !Core::CopyFromGuest(&c, cond, 32) ||
        !Core::ReadGuestRecord(result, r) || c.key > 5 || c.order > 1) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");

    std::string title = save_title;
    if (c.title_id != nullptr) {
        const auto text = ReadFolderName(c.title_id, kTitleIdBytes);
        if (!text) {
            return InvalidParameter();
        }
        title = *text;
    }
    std::string pattern;
    if (c.dir_name != nullptr) {
        const auto text = Core::CopyGuestString(c.dir_name, kDirNameBytes);
        if (text.status == Core::GuestStringStatus::Fault) {
            return InvalidParameter();
        }
        pattern = Common::ToLower(text.text);
    }

    const bool newer = fw >= 0x01700000;
    const fs::path title_folder = Common::FS::GetSaveDataPath(c.user_id, title);
    const bool needs_free_blocks = c.key == ORBIS_SAVE_DATA_SORT_KEY_FREE_BLOCKS ||
                                   (fw >= 0x02500000 && r.infos != nullptr && r.dirNamesNum > 0);
    std::vector<std::string> names;
    std::unordered_map<std::string, SlotValues> values;
    try {
        std::error_code ec;
        if (fs::exists(title_folder, ec)) {
            for (const auto& entry : fs::directory_iterator{title_folder}) {
                std::error_code entry_ec;
                if (!entry.is_directory(entry_ec) || entry_ec) {
                    continue;
                }
                std::string name = Common::FS::PathToUTF8String(entry.path().filename());
                if (name.starts_with("sce_") ||
                    (!pattern.empty() && !MatchDirNamePattern(Common::ToLower(name), pattern))) {
                    continue;
                }
                names.push_back(std::move(name));
            }
        }
        // Every remaining slot is read once, before sorting, so no comparison touches the host.
        std::vector<std::string> readable;
        for (auto& name : names) {
            const fs::path folder = title_folder / name;
            SlotValues v;
            const fs::path sfo_path = SaveInstance::GetParamSFOPath(folder);
            if (!SaveInstance::OpenParamSet(v.sfo, sfo_path)) {
                // A folder without a param.sfo is no slot; one whose file cannot be read is
                // passed over with a line. (Testing for the file only after a failed read
                // spares every slot a look-up.)
                std::error_code exists_ec;
                if (!fs::exists(sfo_path, exists_ec)) {
                    continue;
                }
                LOG_ERROR(Lib_SaveData, "Failed to read SFO: {}",
                          Common::FS::PathToUTF8String(sfo_path));
                continue;
            }
            // The used blocks show only through the free blocks: their sort key and the
            // information array. Without either the walk of the folder is spared.
            const u64 used =
                needs_free_blocks
                    ? RememberedUsedBlocks(folder, std::ranges::find(mounted, folder) !=
                                                       mounted.end())
                    : 0;
            const s32 blocks = SaveInstance::ReadBlockCount(v.sfo);
            const u64 total = static_cast<u64>(blocks);
            v.blocks = blocks;
            v.free_blocks = used < total ? total - used : 0;
            values.emplace(name, std::move(v));
            readable.push_back(std::move(name));
        }
        names = std::move(readable);
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to list {}: {}",
                  Common::FS::PathToUTF8String(title_folder), e.what());
        return ORBIS_SAVE_DATA_ERROR_INTERNAL;
    }

    const auto by = [&](auto key) {
        std::ranges::stable_sort(names, [&](const std::string& a, const std::string& b) {
            return key(values.at(a)) < key(values.at(b));
        });
    };
    switch (c.key) {
    case ORBIS_SAVE_DATA_SORT_KEY_DIRNAME:
        std::ranges::stable_sort(names, [](const std::string& a, const std::string& b) {
            // Unsigned bytes, a prefix first: what std::string's compare does with char_traits.
            return std::string_view{a} < std::string_view{b};
        });
        break;
    case ORBIS_SAVE_DATA_SORT_KEY_USER_PARAM:
        by([](const SlotValues& v) {
            return static_cast<s32>(v.sfo.GetInteger("SAVEDATA_LIST_PARAM").value_or(0));
        });
        break;
    case ORBIS_SAVE_DATA_SORT_KEY_BLOCKS:
        by([](const SlotValues& v) { return v.blocks; });
        break;
    case ORBIS_SAVE_DATA_SORT_KEY_MTIME:
        by([](const SlotValues& v) { return v.sfo.GetLastWrite(); });
        break;
    case ORBIS_SAVE_DATA_SORT_KEY_FREE_BLOCKS:
        by([](const SlotValues& v) { return v.free_blocks; });
        break;
    default:
        break;
    }
    if (c.order == ORBIS_SAVE_DATA_SORT_ORDER_DESCENDING) {
        std::ranges::reverse(names);
    }

    const u32 hits = static_cast<u32>(names.size());
    const u32 copied = std::min(hits, r.dirNamesNum);
    if (copied > 0 && r.dirNames == nullptr) {
        return InvalidParameter();
    }
    // Each array is read, filled and written back whole: one checked copy per array, and the
    // bytes the search does not write stay as the game left them.
    if (copied > 0) {
        std::vector<OrbisSaveDataDirName> dir_names(copied);
        if (!Core::CopyFromGuest(dir_names.data(), r.dirNames, copied * sizeof(dir_names[0]))) {
            return InvalidParameter();
        }
        std::vector<OrbisSaveDataParam> params;
        std::vector<OrbisSaveDataSearchInfo> infos;
        const bool fill_params = newer && r.params != nullptr;
        const bool fill_infos = fw >= 0x02500000 && r.infos != nullptr;
        if (fill_params) {
            params.resize(copied);
        }
        if (fill_infos) {
            infos.resize(copied);
            if (!Core::CopyFromGuest(infos.data(), r.infos, copied * sizeof(infos[0]))) {
                return InvalidParameter();
            }
        }
        for (u32 i = 0; i < copied; ++i) {
            const std::string& name = names[i];
            const size_t n = std::min<size_t>(name.size(), kDirNameBytes - 1);
            std::memcpy(dir_names[i].data, name.data(), n);
            dir_names[i].data[n] = '\0';
            const SlotValues& v = values.at(name);
            if (fill_params) {
                params[i].FillFromParamSet(v.sfo);
            }
            if (fill_infos) {
                infos[i].blocks = static_cast<u64>(static_cast<s64>(v.blocks));
                infos[i].freeBlocks = v.free_blocks;
            }
        }
        if (!Core::CopyToGuest(r.dirNames, dir_names.data(), copied * sizeof(dir_names[0])) ||
            (fill_params &&
             !Core::CopyToGuest(r.params, params.data(), copied * sizeof(params[0]))) ||
            (fill_infos && !Core::CopyToGuest(r.infos, infos.data(), copied * sizeof(infos[0])))) {
            return InvalidParameter();
        }
    }
    if (newer) {
        if (!Core::WriteGuestRecord(&result->hitNum, hits) ||
            !Core::WriteGuestRecord(&result->setNum, copied)) {
            return InvalidParameter();
        }
    } else if (!Core::WriteGuestRecord(&result->hitNum, copied)) {
        return InvalidParameter();
    }
    return 0;
}

} // namespace Libraries::SaveData
