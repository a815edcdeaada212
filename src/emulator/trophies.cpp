/*
 * Pairs the trophy packs of a game with its network identities and unpacks them for the local
 * users. The ID list from npbind.dat is the key: the number in a pack's file name is a position in
 * that list, and the ID found there names the output folder and the users' configuration copies.
 * ExtractTrophies does this in one pass over the trophy folder, with TrophyPackIndex as the filter
 * on file names. Missing or unusable bindings end the pass early with an empty map, while trouble
 * with one pack moves on to the next.
 */
#include "emulator/trophies.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/file_format/npbind.h"
#include "core/file_format/trp.h"
#include "core/file_sys/mount_table.h"
#include "emulator/emulator.h"

namespace Core {

namespace {

// npbind.dat holds a few bindings; a trophy pack is a few megabytes of pictures.
constexpr u64 MaxNpBindSize = 1 << 20;
// Bounds the in-memory read of a pack that has to go through a temporary copy. A pack with a host
// file is handed to the extractor by path and is not measured against it.
constexpr u64 MaxTrophyPackSize = 256ull << 20;

} // namespace

// Works on a lowered copy and strips the fixed parts in turn: "TROPHY 01.TRP" becomes "trophy 01",
// then " 01", then "01", which gives 1. "trophy.trp" leaves no digits and gives nothing.
// "trophy-1.trp" gives -1, so the caller has to check the lower bound as well.
std::optional<s32> TrophyPackIndex(std::string_view name) {
    std::string lower{name};
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest{lower};
    if (!rest.ends_with(".trp")) {
        return std::nullopt;
    }
    rest.remove_suffix(4);
    if (!rest.starts_with("trophy")) {
        return std::nullopt;
    }
    rest.remove_prefix(6);
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    // std::from_chars takes a minus sign but no plus sign, so the plus of "trophy+2.trp" has to go
    // first.
    if (!rest.empty() && rest.front() == '+') {
        rest.remove_prefix(1);
    }
    s32 index = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (ec != std::errc{}) {
        return std::nullopt;
    }
    return index;
}

TrophyIndexMap ExtractTrophies(const FileSys::MountTable& mounts, std::string_view npbind_path,
                               std::string_view trophy_folder, const TrophyFolders& folders,
                               const std::vector<s32>& user_ids) {
    TrophyIndexMap map;
    const auto npbind_bytes = mounts.ReadFile(npbind_path, MaxNpBindSize);
    NPBindFile npbind;
    if (!npbind_bytes || !npbind.Load(*npbind_bytes)) {
        LOG_WARNING(Common_Filesystem, "Failed to load npbind.dat file");
        return map;
    }
    const auto& ids = npbind.GetNpCommIds();
    if (ids.empty()) {
        LOG_WARNING(Common_Filesystem, "No NPCommIDs in npbind.dat");
        return map;
    }
    // Stored before the folder is looked at, so the process-wide list is filled even for a game
    // without a trophy directory.
    Common::ElfInfo::Instance().npcomm_ids = ids;
    if (!mounts.IsDirectory(trophy_folder)) {
        LOG_WARNING(Common_Filesystem, "Game does not contain a trophy directory");
        return map;
    }
    const auto entries = mounts.OpenDirectory(trophy_folder);
    std::error_code ec;
    for (const auto& entry : entries.value_or(std::vector<FileSys::DirectoryListingEntry>{})) {
        if (entry.is_directory) {
            continue;
        }
        const auto index = TrophyPackIndex(entry.name);
        if (!index) {
            continue;
        }
        // The sign is tested before the cast, which would turn -1 into a huge size_t. With two
        // IDs, indices 0 and 1 pass and 2 is skipped.
        if (*index < 0 || static_cast<size_t>(*index) >= ids.size()) {
            LOG_WARNING(Common_Filesystem, "Trophy index {} does not have a corresponding NPCommId",
                        *index);
            continue;
        }
        const std::string& id = ids[static_cast<size_t>(*index)];
        // A folder is named after the NPCommID only when it is plain.
        if (!IsPlainFolderName(id)) {
            LOG_WARNING(Common_Filesystem, "Trophy index {} has no usable NPCommID", *index);
            continue;
        }
        // Entered before the unpacking, so the map tells which packs have an identity, not which
        // were extracted.
        map[*index] = id;
        LOG_DEBUG(Loader, "Mapped trophy index {} to NPCommID: {}", *index, id);
        const auto out = folders.trophy_dir / id;
        // The folder's existence alone marks a pack as done. The user copies below are still
        // checked, so a user added later gets one.
        if (!std::filesystem::exists(out, ec)) {
            const std::string guest = std::string{trophy_folder} + "/" + entry.name;
            std::filesystem::path source = mounts.ResolveHostPath(guest);
            std::filesystem::path temp_copy;
            if (source.empty() || !std::filesystem::is_regular_file(source, ec)) {
                source.clear();
                if (const auto bytes = mounts.ReadFile(guest, MaxTrophyPackSize)) {
                    temp_copy = folders.temp_dir / (id + "_" + entry.name);
                    // The stream is local to this block, so it is closed and flushed before the
                    // extractor opens the file.
                    std::ofstream copy{temp_copy, std::ios::binary | std::ios::trunc};
                    copy.write(reinterpret_cast<const char*>(bytes->data()),
                               static_cast<std::streamsize>(bytes->size()));
                    if (copy) {
                        source = temp_copy;
                    }
                }
            }
            if (source.empty()) {
                LOG_ERROR(Loader, "Couldn't read trophy file {}", entry.name);
                std::filesystem::remove(temp_copy, ec);
                continue;
            }
            bool extracted = TRP::Extract(source, id, out);
            if (!extracted) {
                const auto base = mounts.ResolveHostPath(guest, 1);
                // A retry makes sense only with a different file, since the same one has just
                // failed.
                if (!base.empty() && base != source && std::filesystem::is_regular_file(base, ec)) {
                    LOG_WARNING(Loader, "Retrying trophy extraction with base game file {}",
                                Common::FS::PathToUTF8String(base));
                    extracted = TRP::Extract(base, id, out);
                }
            }
            if (!temp_copy.empty()) {
                std::filesystem::remove(temp_copy, ec);
            }
            if (!extracted) {
                LOG_ERROR(Loader, "Couldn't extract trophy file {}", entry.name);
                continue;
            }
        }
        const auto config = out / "Xml" / "TROPCONF.XML";
        for (const s32 user : user_ids) {
            const auto copy = folders.home_dir / std::to_string(user) / "trophy" / (id + ".xml");
            if (std::filesystem::exists(copy, ec)) {
                continue;
            }
            std::filesystem::create_directories(copy.parent_path(), ec);
            // Kept apart from ec, so that the logged message belongs to this copy and not to an
            // earlier call.
            std::error_code copy_ec;
            if (!std::filesystem::copy_file(config, copy, copy_ec)) {
                LOG_ERROR(Loader, "Failed to copy {} to {}: {}",
                          Common::FS::PathToUTF8String(config), Common::FS::PathToUTF8String(copy),
                          copy_ec.message());
            }
        }
    }
    if (map.empty()) {
        LOG_WARNING(Common_Filesystem, "No usable trophy files found in {}", trophy_folder);
    }
    return map;
}

} // namespace Core
