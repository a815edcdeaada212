// Guest paths through a mount point with both overlays, as the game's file calls resolve
// them: the input is a list of NUL-separated paths, each looked up, resolved in both modes,
// opened for reading and listed. Whatever the path, a host path it resolves to lies inside
// the base folder or one of its overlays.
#include "core/file_sys/mount_table.h"
#include "fuzz_support.h"
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Layout {
    std::filesystem::path base, mods, update;
};

const Layout& Folders() {
    static const Layout layout = [] {
        const auto root = Fuzz::WorkDir() / "games";
        Layout l{root / "game", root / "game-mods", root / "game-UPDATE"};
        const auto put = [](const std::filesystem::path& path, std::string_view text) {
            Fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        };
        put(l.base / "eboot.bin", "base");
        put(l.base / "data" / "a.txt", "base a");
        put(l.base / "data" / "deep" / "b.txt", "base b");
        put(l.mods / "data" / "a.txt", "mod a");
        put(l.mods / "data" / "m.txt", "mod only");
        put(l.update / "data" / "deep" / "b.txt", "update b");
        put(l.update / "data" / "u" / "c.txt", "update c");
        put(root / "outside.txt", "never reached");
        Core::FileSys::GetMountTable().Mount(l.base, "/app0", true);
        return l;
    }();
    return layout;
}

bool Inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string p = path.lexically_normal().string();
    const std::string r = root.lexically_normal().string();
    return p == r || (p.starts_with(r) && p[r.size()] == '/');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Layout& folders = Folders();
    auto& table = Core::FileSys::GetMountTable();
    std::string_view rest{reinterpret_cast<const char*>(data), size};
    for (int count = 0; count < 16 && !rest.empty(); ++count) {
        const std::size_t cut = rest.find('\0');
        std::string path{"/app0/"};
        path += rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);

        for (const int mode : {0, 1}) {
            const auto host = table.ResolveHostPath(path, mode);
            if (!host.empty() && !Inside(host, folders.base) && !Inside(host, folders.mods) &&
                !Inside(host, folders.update)) {
                std::abort(); // a guest path escaped the game's folders
            }
        }
        (void)table.Lookup(path, true);
        (void)table.Exists(path);
        (void)table.IsDirectory(path);
        if (auto file = table.OpenFile(path, Core::FileSys::FileAccessMode::Read)) {
            (void)file;
        }
        (void)table.ReadFile(path, 4096);
        (void)table.OpenDirectory(path);
    }
    return 0;
}
