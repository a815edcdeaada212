/*
 * Maps guest paths onto stacks of back ends and answers lookups, opens and listings from them.
 * Mount builds a stack in order of priority: mods, then an update, then the base. Each later call
 * normalises its guest path, picks the mount with the longest matching prefix and asks the layers
 * in that order with the path relative to the mount. The mutex guards only the list of mounts; a
 * resolved match holds a shared reference, so its layers outlive an unmount in the middle of a
 * call. Where a layer has a case folder, a missed name is tried again in the layer's own spelling.
 */
#include "core/file_sys/mount_table.h"
#include "common/logging/log.h"
#include "core/file_sys/case_folder.h"
#include "core/file_sys/folder_memory.h"
#include <algorithm>
#include <unordered_set>

namespace Core::FileSys {

// Read both when mounting and at each lookup. Setting it hides an update layer already mounted;
// clearing it brings that layer back, but not one that Mount skipped while it was set.
bool g_ignore_game_patch = false;

namespace {

// ResolveHostPath and Lookup compare this with the guest path as passed in, before it is
// normalised, so 255 characters is the longest that gets a host path. Opens, listings and
// existence checks do not apply it.
constexpr std::size_t MaxResolvablePath = 256;

/// The path of p without trailing separators, so that its file name is the last part.
std::filesystem::path StripTrailingSeparators(std::filesystem::path p) {
    // A trailing separator makes the file name empty: "/games/X/" becomes "/games/X". The root is
    // its own parent, so without the last test the loop would not end there.
    while (!p.has_filename() && p.has_parent_path() && p != p.root_path()) {
        p = p.parent_path();
    }
    return p;
}

bool LayerInUse(const MountLayer& layer) {
    return !(layer.kind == LayerKind::Update && g_ignore_game_patch);
}

// The layer's spelling of a path it lacks by its exact name, where names match regardless of
// letter case; nullopt elsewhere and when no spelling exists.
std::optional<std::string> OtherCase(const MountLayer& layer, std::string_view relative) {
    if (!layer.case_folder) {
        return std::nullopt;
    }
    return layer.case_folder->Resolve(*layer.backend, relative);
}

// The layer's answer for the exact path, else for its other spelling when the answer was a
// miss (found tells).
template <typename Ask, typename Found>
auto AskLayer(const MountLayer& layer, const std::string& relative, Ask&& ask, Found&& found) {
    // The exact spelling goes first, so the case folder is consulted only after a miss. When both
    // spellings miss, the second answer is returned. The view passed to ask may point into a local
    // string, so an answer must not keep it.
    auto answer = ask(std::string_view{relative});
    if (!found(answer)) {
        if (const auto other = OtherCase(layer, relative)) {
            answer = ask(std::string_view{*other});
        }
    }
    return answer;
}

// Whether a layer in use says yes of the path, in its exact spelling or its other one.
template <typename Ask>
bool AnyLayerSays(const MountPoint& mount, const std::string& relative, Ask&& ask) {
    // Stops at the first layer that says yes, so the layers below it are not asked.
    return std::any_of(mount.layers.begin(), mount.layers.end(), [&](const MountLayer& layer) {
        return LayerInUse(layer) &&
               AskLayer(
                   layer, relative,
                   [&](std::string_view spelling) { return ask(*layer.backend, spelling); },
                   [](bool yes) { return yes; });
    });
}

} // namespace

std::optional<std::string> NormalizeGuestPath(std::string_view guest_path) {
    // A host call that takes a C string would end the path at the null character and so name
    // another file than the one checked here.
    if (guest_path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    while (!guest_path.empty()) {
        const auto slash = guest_path.find('/');
        const auto part = guest_path.substr(0, slash);
        guest_path =
            slash == std::string_view::npos ? std::string_view{} : guest_path.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        // A ".." with nothing left to remove is dropped, so a path cannot climb above the root:
        // "/app0/../../x" gives "/x", and "/app0//a/./b/../c" gives "/app0/a/c". Back ends rely on
        // this to receive relative paths without "..".
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? std::string{"/"} : out;
}

// Builds the sibling path that holds an overlay: "/games/X/" and "/games/X.zar" with "-mods" both
// give "/games/X-mods". The separators must go first, or the suffix would become a name inside the
// game folder.
std::filesystem::path MakeOverlayPath(const std::filesystem::path& game_path,
                                      std::string_view suffix) {
    auto path = StripTrailingSeparators(game_path);
    if (path.extension() == ".zar") {
        path.replace_extension();
    }
    path += std::string{suffix};
    return path;
}

// Reverses MakeOverlayPath: "/games/X-patch" and "/games/X-patch.zar" both give "/games/X". The
// result carries no archive extension, so FindGameSource is what tells whether the base is a
// folder or an archive.
std::optional<std::filesystem::path> GetOverlayBasePath(const std::filesystem::path& game_root) {
    auto path = StripTrailingSeparators(game_root);
    if (path.extension() == ".zar") {
        path.replace_extension();
    }
    const std::string name = path.filename().string();
    for (const std::string_view suffix : {"-UPDATE", "-patch", "-mods"}) {
        // A name that is nothing but the suffix has no base name left, so it does not count as an
        // overlay.
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            return path.parent_path() / name.substr(0, name.size() - suffix.size());
        }
    }
    return std::nullopt;
}

// A folder wins over an archive of the same name. The error_code overloads turn an unreadable path
// into "not found" instead of an exception.
std::optional<std::filesystem::path> FindGameSource(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return path;
    }
    if (path.extension() == ".zar" && std::filesystem::is_regular_file(path, ec)) {
        return path;
    }
    auto archive = StripTrailingSeparators(path);
    // The extension is appended, not replaced, so a dot in the name survives: "X.v2" leads to
    // "X.v2.zar".
    archive += ".zar";
    if (std::filesystem::is_regular_file(archive, ec)) {
        return archive;
    }
    return std::nullopt;
}

// One FolderMemory is handed to each back end that Mount makes, which lets
// GiveBackFolderDescriptors reach the remembered folders of all of them at once.
MountTable::MountTable() : folders{std::make_shared<FolderMemory>()} {}

MountTable::~MountTable() = default;

void MountTable::Mount(const std::filesystem::path& host_path, std::string_view guest_path,
                       bool read_only) {
    auto mount = std::make_shared<MountPoint>();
    mount->host_path = host_path;
    mount->guest_path = NormalizeGuestPath(guest_path).value_or("/");
    mount->read_only = read_only;

    const bool game_mount = mount->guest_path == "/app0" || mount->guest_path == "/hostapp";
    // Each layer gets a CaseFolder of its own, since the spellings it resolves belong to that
    // layer's back end. Null, for writable or other mounts, means names must match exactly as far
    // as this table is concerned.
    const auto case_folder = [&]() -> std::shared_ptr<CaseFolder> {
        return game_mount && read_only ? std::make_shared<CaseFolder>() : nullptr;
    };
    if (game_mount) {
        const auto add_overlay = [&](LayerKind kind, std::string_view suffix) {
            const auto source = FindGameSource(MakeOverlayPath(host_path, suffix));
            if (!source) {
                return false;
            }
            auto backend = MakeBackend(*source, read_only, folders);
            if (!backend) {
                return false;
            }
            LOG_INFO(Common_Filesystem, "Overlay {} over {}", source->string(), mount->guest_path);
            mount->layers.push_back({kind, std::move(backend), case_folder()});
            return true;
        };
        add_overlay(LayerKind::Mods, "-mods");
        // "-patch" is tried only when "-UPDATE" yields no layer, so a mount has at most one update
        // layer.
        if (!g_ignore_game_patch && !add_overlay(LayerKind::Update, "-UPDATE")) {
            add_overlay(LayerKind::Update, "-patch");
        }
    }
    // The base goes in last: it has the lowest priority, and other methods find it with
    // layers.back(). If it cannot be opened the mount is still added, perhaps with no layers at
    // all, so users of back() must check for an empty list and for the kind.
    if (auto base = MakeBackend(host_path, read_only, folders)) {
        mount->layers.push_back({LayerKind::Base, std::move(base), case_folder()});
    } else {
        LOG_ERROR(Common_Filesystem, "Cannot mount {} on {}: not a folder or readable archive",
                  host_path.string(), mount->guest_path);
    }

    // The lock is taken only now, so the disk work of opening the sources does not hold up lookups
    // in other threads.
    std::scoped_lock lock{mutex};
    mounts.push_back(std::move(mount));
}

void MountTable::Unmount(std::string_view guest_path) {
    const auto normal = NormalizeGuestPath(guest_path);
    std::scoped_lock lock{mutex};
    // Removes every mount at exactly this path, not those beneath it. A path that cannot be
    // normalised matches nothing.
    std::erase_if(mounts, [&](const auto& m) { return normal && m->guest_path == *normal; });
}

void MountTable::UnmountAll() {
    std::scoped_lock lock{mutex};
    mounts.clear();
}

std::optional<MountTable::Match> MountTable::Resolve(std::string_view guest_path) const {
    const auto path = NormalizeGuestPath(guest_path);
    if (!path) {
        return std::nullopt;
    }
    std::scoped_lock lock{mutex};
    const MountPoint* best = nullptr;
    std::shared_ptr<const MountPoint> best_ref;
    for (const auto& mount : mounts) {
        const std::string& prefix = mount->guest_path;
        // The prefix must end at a separator: "/app0" covers "/app0/a" but not "/app01". Indexing
        // at prefix.size() stays in range because the equal case was tested before it, so the path
        // is longer here.
        const bool matches = prefix == "/" || *path == prefix ||
                             (path->starts_with(prefix) && (*path)[prefix.size()] == '/');
        // The longest prefix wins, so a mount beneath another one hides that part of it. With
        // equal prefixes the one mounted first stays chosen.
        if (matches && (best == nullptr || prefix.size() > best->guest_path.size())) {
            best = mount.get();
            best_ref = mount;
        }
    }
    if (!best_ref) {
        return std::nullopt;
    }
    // On "/app0", "/app0/a/b" gives "a/b" and "/app0" itself gives an empty string, which stands
    // for the root of each layer.
    std::string relative =
        best->guest_path == "/" ? path->substr(1) : path->substr(best->guest_path.size());
    if (!relative.empty() && relative.front() == '/') {
        relative.erase(0, 1);
    }
    return Match{std::move(best_ref), std::move(relative)};
}

std::shared_ptr<const MountPoint> MountTable::FindMount(std::string_view guest_path) const {
    auto match = Resolve(guest_path);
    return match ? match->mount : nullptr;
}

std::filesystem::path MountTable::ResolveHostPath(std::string_view guest_path, bool* is_read_only,
                                                  int mode) const {
    if (guest_path.size() >= MaxResolvablePath) {
        return {};
    }
    const auto match = Resolve(guest_path);
    if (!match || match->mount->layers.empty()) {
        return {};
    }
    if (is_read_only) {
        *is_read_only = match->mount->read_only;
    }
    const auto& layers = match->mount->layers;
    // Overlays are searched only for mode 0; any other mode leads to the base, even for a file
    // that an overlay also holds.
    if (mode == 0) {
        for (const auto& layer : layers) {
            if (layer.kind == LayerKind::Base || !LayerInUse(layer)) {
                continue;
            }
            // A path that the layer has but cannot give a host path for counts as a miss, so the
            // search moves on to the next layer.
            const auto host = AskLayer(
                layer, match->relative,
                [&](std::string_view relative) -> std::optional<std::filesystem::path> {
                    if (!layer.backend->Exists(relative)) {
                        return std::nullopt;
                    }
                    return layer.backend->GetHostPath(relative);
                },
                [](const auto& found) { return found.has_value(); });
            if (host) {
                return *host;
            }
        }
    }
    const auto& base = layers.back();
    if (base.kind != LayerKind::Base) {
        return {};
    }
    // A path the base has in another spelling leads there; any other stays as asked.
    if (base.case_folder && !base.backend->Exists(match->relative)) {
        if (const auto other = OtherCase(base, match->relative)) {
            return base.backend->GetHostPath(*other).value_or(std::filesystem::path{});
        }
    }
    return base.backend->GetHostPath(match->relative).value_or(std::filesystem::path{});
}

// Gathers in one pass what would otherwise take separate existence, folder, stat and host path
// calls. A folder in any layer in use sets is_directory, the stat comes from the first layer with
// a file, and the host path from the first layer that can name one.
PathLookup MountTable::Lookup(std::string_view guest_path, bool host_path_when_missing) const {
    PathLookup out;
    auto match = Resolve(guest_path);
    if (!match) {
        return out;
    }
    const auto& layers = match->mount->layers;
    const bool resolvable = guest_path.size() < MaxResolvablePath && !layers.empty();
    bool host_chosen = false;
    const auto choose_host = [&](IBackend& backend, const EntryStatus& status,
                                 std::string_view relative) {
        // The path found by the query is preferred, which saves resolving it again. Without any
        // host path this returns false and leaves out untouched, so that a lower layer can still
        // supply one.
        auto host = status.host_path ? status.host_path : backend.GetHostPath(relative);
        if (!host) {
            return false;
        }
        out.host_path = std::move(*host);
        out.has_host_time = status.has_host_time;
        out.host_time_sec = status.host_time_sec;
        out.host_time_nsec = status.host_time_nsec;
        return true;
    };
    bool file_seen = false;
    for (const auto& layer : layers) {
        if (!LayerInUse(layer)) {
            continue;
        }
        std::string_view relative = match->relative;
        EntryStatus status = layer.backend->Query(relative);
        std::optional<std::string> other;
        if (status.kind == EntryKind::Missing && (other = OtherCase(layer, match->relative))) {
            status = layer.backend->Query(*other);
            // The other spelling is adopted only on a hit, so a miss in both keeps the name as the
            // guest asked for it. relative may view into other, which therefore lives for the
            // whole pass of the loop.
            if (status.kind != EntryKind::Missing) {
                relative = *other;
            }
        }
        const bool base = layer.kind == LayerKind::Base && &layer == &layers.back();
        if (status.kind == EntryKind::Missing) {
            // The base lacks the path, but a host path is still formed beneath it in two cases: an
            // overlay has the entry without a host path of its own, or the caller wants to know
            // where a missing file would go.
            if (base && resolvable && !host_chosen && (out.exists || host_path_when_missing)) {
                choose_host(*layer.backend, status, relative);
                host_chosen = true;
            }
            continue;
        }
        out.exists = true;
        if (status.kind == EntryKind::Directory) {
            out.is_directory = true;
        } else if (!file_seen) {
            file_seen = true;
            out.has_file_stat = status.has_stat;
            out.file_stat = status.stat;
        }
        if (resolvable && !host_chosen && (layer.kind != LayerKind::Base || base)) {
            host_chosen = choose_host(*layer.backend, status, relative) || base;
        }
    }
    out.mount = std::move(match->mount);
    return out;
}

// Opens a file only when exactly one layer is in use, so no order between layers has to be
// settled. Refusals made before the open leave host_error at 0. An update layer switched off does
// not count as a second layer.
std::unique_ptr<IFile> MountTable::OpenSingleLayerFile(std::string_view guest_path,
                                                       FileAccessMode mode, int* host_error) const {
    if (host_error) {
        *host_error = 0;
    }
    const auto match = Resolve(guest_path);
    if (!match || mode == FileAccessMode::Create ||
        (mode != FileAccessMode::Read && match->mount->read_only)) {
        return nullptr;
    }
    const MountLayer* only = nullptr;
    for (const auto& layer : match->mount->layers) {
        if (LayerInUse(layer)) {
            if (only) {
                return nullptr;
            }
            only = &layer;
        }
    }
    if (!only) {
        return nullptr;
    }
    auto opened = AskLayer(
        *only, match->relative,
        [&](std::string_view relative) { return only->backend->OpenIfFile(relative, mode); },
        [](const IBackend::FileOpen& found) { return found.found; });
    if (host_error) {
        *host_error = opened.file ? 0 : opened.error;
    }
    // A member is not moved implicitly on return, and a unique_ptr cannot be copied, so the move
    // must be written out.
    return std::move(opened.file);
}

bool MountTable::GiveBackFolderDescriptors() const {
    return folders->Shed();
}

void MountTable::NoteFoldersChanged(std::string_view guest_path) const {
    if (const auto match = Resolve(guest_path)) {
        // Layers not in use are told as well, because an update layer can come back into use and
        // would then answer from old folders or spellings.
        for (const auto& layer : match->mount->layers) {
            layer.backend->ForgetFolders();
            if (layer.case_folder) {
                layer.case_folder->Forget();
            }
        }
    }
}

std::unique_ptr<IFile> MountTable::OpenFile(std::string_view guest_path, FileAccessMode mode,
                                            int* host_error) const {
    if (host_error) {
        *host_error = 0;
    }
    const auto match = Resolve(guest_path);
    if (!match || match->mount->layers.empty()) {
        return nullptr;
    }
    if (mode != FileAccessMode::Read && match->mount->read_only) {
        return nullptr;
    }
    const auto log_open = [&](const IBackend& backend) {
        if (guest_path.ends_with("core_common.sprig.xpps")) {
            LOG_INFO(Common_Filesystem, "Opening {} from backend root {}", guest_path,
                     backend.DescribeRoot());
        }
    };
    const auto& layers = match->mount->layers;
    // New files go to the base alone; a mount whose base could not be opened has nowhere to create
    // them.
    if (mode == FileAccessMode::Create) {
        const auto& base = layers.back();
        if (base.kind != LayerKind::Base) {
            return nullptr;
        }
        auto file = base.backend->Open(match->relative, mode);
        if (file) {
            log_open(*base.backend);
        }
        return file;
    }
    for (const auto& layer : layers) {
        if (!LayerInUse(layer)) {
            continue;
        }
        auto opened = AskLayer(
            layer, match->relative,
            [&](std::string_view relative) { return layer.backend->OpenIfFile(relative, mode); },
            [](const IBackend::FileOpen& found) { return found.found; });
        // The first layer that has the path decides, even when its open fails: the failure is
        // reported rather than hidden by a lower layer's copy. On a writable mount this also means
        // that writing to an existing file opens the overlay's copy if there is one.
        if (!opened.found) {
            continue;
        }
        if (opened.file) {
            log_open(*layer.backend);
        } else if (host_error) {
            *host_error = opened.error;
        }
        return std::move(opened.file);
    }
    return nullptr;
}

std::optional<std::vector<u8>> MountTable::ReadFile(std::string_view guest_path,
                                                    u64 max_size) const {
    auto file = OpenFile(guest_path, FileAccessMode::Read);
    if (!file) {
        return std::nullopt;
    }
    // A file that does not open returns quietly above, while one that opens but cannot be read
    // whole is logged; the caller gets nullopt for both.
    auto bytes = ReadWholeFile(*file, max_size);
    if (!bytes) {
        LOG_ERROR(Common_Filesystem, "{} cannot be read whole ({} bytes claimed, at most {})",
                  guest_path, file->GetSize(), max_size);
    }
    return bytes;
}

bool MountTable::Exists(std::string_view guest_path) const {
    const auto match = Resolve(guest_path);
    return match && AnyLayerSays(*match->mount, match->relative,
                                 [](IBackend& backend, std::string_view relative) {
                                     return backend.Exists(relative);
                                 });
}

bool MountTable::IsDirectory(std::string_view guest_path) const {
    const auto match = Resolve(guest_path);
    return match && AnyLayerSays(*match->mount, match->relative,
                                 [](IBackend& backend, std::string_view relative) {
                                     return backend.IsDirectory(relative);
                                 });
}

std::optional<std::vector<DirectoryListingEntry>>
MountTable::OpenDirectory(std::string_view guest_path) const {
    const auto match = Resolve(guest_path);
    if (!match) {
        return std::nullopt;
    }
    bool any = false;
    std::vector<DirectoryListingEntry> entries;
    std::unordered_set<std::string> seen;
    for (const auto& layer : match->mount->layers) {
        if (!LayerInUse(layer)) {
            continue;
        }
        const auto listing = AskLayer(
            layer, match->relative,
            [&](std::string_view relative) { return layer.backend->ListDirectory(relative); },
            [](const auto& found) { return found.has_value(); });
        if (!listing) {
            continue;
        }
        any = true;
        for (const auto& entry : *listing) {
            // The first layer to list a name supplies its entry, so a mod's entry hides the
            // base's. Names are compared exactly: "A.bin" in one layer and "a.bin" in another are
            // both listed.
            if (seen.insert(entry.name).second) {
                entries.push_back(entry);
            }
        }
    }
    // Tells a folder that no layer has from one that exists but is empty, which returns an empty
    // list.
    if (!any) {
        return std::nullopt;
    }
    return entries;
}

MountTable& GetMountTable() {
    // Built on the first call; the language guarantees that threads arriving together still
    // construct it once.
    static MountTable table;
    return table;
}

} // namespace Core::FileSys
