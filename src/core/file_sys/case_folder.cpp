// A miss by exact name lists the folders of the path part by part, each listing kept folded by
// lower-case key, so a second miss in the same folder is a hash lookup.
#include "core/file_sys/case_folder.h"
#include "common/logging/log.h"
#include "common/string_util.h"
#include <algorithm>
#include <mutex>
#include <utility>

namespace Core::FileSys {

std::optional<std::string> CaseFolder::Resolve(IBackend& backend, std::string_view relative) {
    std::string resolved;
    std::string_view rest = relative;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        auto name = Match(backend, resolved, part);
        if (!name) {
            return std::nullopt;
        }
        if (!resolved.empty()) {
            resolved += '/';
        }
        resolved += *name;
    }
    if (resolved == relative) {
        return std::nullopt;
    }
    return resolved;
}

std::optional<std::string> CaseFolder::Match(IBackend& backend, const std::string& folder,
                                             std::string_view part) {
    const std::string key = Common::ToLower(part);
    // The exact name when the folder has it, else the first in byte order.
    const auto pick = [&](Group& group) {
        const bool exact =
            std::find(group.names.begin(), group.names.end(), part) != group.names.end();
        return exact ? std::string{part} : group.names.front();
    };
    // A look under the shared lock, and the store (of a listing, or of the one report of an
    // ambiguous name) under the exclusive one. When the look found the folder kept, nothing
    // was listed: should the table be cleared before the store, the look is made again.
    std::unique_lock<std::shared_mutex> lock;
    decltype(folders)::iterator found;
    for (;;) {
        bool kept = false;
        {
            std::shared_lock look{mutex};
            if (const auto seen = folders.find(folder); seen != folders.end()) {
                kept = true;
                const auto group = seen->second.find(key);
                if (group == seen->second.end()) {
                    return std::nullopt;
                }
                Group& names = group->second;
                std::string name = pick(names);
                if (names.names.size() == 1 || names.reported || name == part) {
                    return name;
                }
            }
        }
        // Listed outside the lock; a listing another thread kept meanwhile is the same one.
        Folder listed;
        if (!kept) {
            const auto listing = backend.ListDirectory(folder);
            if (!listing) {
                return std::nullopt;
            }
            for (const auto& entry : *listing) {
                listed[Common::ToLower(entry.name)].names.push_back(entry.name);
            }
            for (auto& [folded, group] : listed) {
                std::sort(group.names.begin(), group.names.end());
            }
        }
        if (between_look_and_store) {
            between_look_and_store();
        }
        lock = std::unique_lock{mutex};
        found = folders.find(folder);
        if (found != folders.end()) {
            break;
        }
        if (!kept) {
            if (folders.size() >= MaxKeptFolders) {
                folders.clear();
            }
            found = folders.emplace(folder, std::move(listed)).first;
            break;
        }
        lock.unlock();
    }
    const auto group = found->second.find(key);
    if (group == found->second.end()) {
        return std::nullopt;
    }
    Group& names = group->second;
    std::string name = pick(names);
    if (names.names.size() > 1 && name != part && !names.reported) {
        names.reported = true;
        LOG_WARNING(Common_Filesystem,
                    "{}: {} names in \"{}\" differ only in letter case from {}; {} is used",
                    backend.DescribeRoot(), names.names.size(), folder, part, name);
    }
    return name;
}

void CaseFolder::Forget() {
    std::scoped_lock lock{mutex};
    folders.clear();
}

void CaseFolder::SetBetweenLookAndStoreForTests(std::function<void()> hook) {
    between_look_and_store = std::move(hook);
}

} // namespace Core::FileSys
