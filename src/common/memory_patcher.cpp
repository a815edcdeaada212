// Patch files are untrusted input: every number is parsed with its range checked, every write
// is kept inside the executable's image, and a patch is checked whole before any byte of it
// is written. A bad file or patch is a logged error; the others still apply.

#include "common/memory_patcher.h"
#include "common/host/safe_read.h"
#include "common/host/signals_code.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <system_error>

namespace MemoryPatcher {

u64 g_eboot_address = 0;
u64 g_eboot_size = 0;
std::string g_patch_file;
// Must be set before OnGameLoaded, which hands it to ApplyPatches. While it is empty, only patches
// without a serial list can match.
std::string g_game_serial;
std::atomic<bool> g_render_size_sites_found{false};
std::atomic<u64> g_game_data_address{0};
std::atomic<bool> g_lod_site_verified{false};
std::atomic<const u32*> g_particle_guard_counter{nullptr};

namespace {

constexpr u32 MaxWritesPerPatch = 4096;

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Commas and white space both separate, and a run of them counts as one, so "A, B" gives "A" and
// "B" and never an empty word.
std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = text.find_first_not_of(" \t\r\n,", pos);
        if (start == std::string_view::npos) {
            break;
        }
        // The last word has no separator after it; find_first_of then gives npos, which min turns
        // into the end of the text.
        const auto end = std::min(text.find_first_of(" \t\r\n,", start), text.size());
        out.emplace_back(text.substr(start, end - start));
        pos = end;
    }
    return out;
}

// Reads decimal, or hexadecimal after 0x: "0x1F" gives 31, while "010" is decimal 10. A bare "0x"
// keeps its prefix, and fails because the x is left over.
std::optional<u64> ParseUnsigned(std::string_view text) {
    text = Trim(text);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    u64 value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it can't use, so the end pointer must be compared
    // too; otherwise "12zz" would pass as 12. A value beyond 64 bits comes back as an error in ec.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// White space is skipped anywhere, even between the two digits of a byte, so "4 8 8B" gives 48 8B.
// Empty text succeeds with no bytes; callers that need some must check for that themselves.
std::optional<std::vector<u8>> ParseHexBytes(std::string_view text) {
    std::vector<u8> out;
    // Holds the first digit of a byte until its partner arrives; -1 means none is waiting.
    // Anything left here after the loop means an odd number of digits, as in "ABC", and the text
    // is refused.
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        int nibble;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<u8>(high << 4 | nibble));
            high = -1;
            if (out.size() > MaxWriteSize) {
                return std::nullopt;
            }
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return out;
}

// Copies the value as it lies in memory, so the order is little-endian because the host is: a u16
// of 0x1234 gives 34 12.
template <typename T>
std::vector<u8> LittleEndianBytes(T value) {
    std::vector<u8> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// Turns the text of a write into the bytes to store, with the type deciding their number. An f32
// of "1.5" gives 00 00 C0 3F; an empty type means plain hex bytes.
std::optional<std::vector<u8>> ParseValue(std::string_view type, std::string_view text) {
    if (type.empty() || type == "bytes") {
        return ParseHexBytes(text);
    }
    if (type == "f32" || type == "f64") {
        text = Trim(text);
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
            return std::nullopt;
        }
        return type == "f32" ? LittleEndianBytes(static_cast<float>(value))
                             : LittleEndianBytes(value);
    }
    const auto value = ParseUnsigned(text);
    if (!value) {
        return std::nullopt;
    }
    // The range is part of the condition, so a value too large for its type matches no branch and
    // reaches the final nullopt: u8 with 256 is refused, not cut down to 0.
    if (type == "u8" && *value <= 0xFF) {
        return LittleEndianBytes(static_cast<u8>(*value));
    }
    if (type == "u16" && *value <= 0xFFFF) {
        return LittleEndianBytes(static_cast<u16>(*value));
    }
    if (type == "u32" && *value <= 0xFFFFFFFF) {
        return LittleEndianBytes(static_cast<u32>(*value));
    }
    if (type == "u64") {
        return LittleEndianBytes(*value);
    }
    return std::nullopt;
}

std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        LOG_ERROR(Loader, "Patch file {} can't be read: {}", path.string(), ec.message());
        return std::nullopt;
    }
    // Checked before the string is allocated, so the size of a file on disk can't drive the
    // allocation past the limit.
    if (size > MaxPatchFileSize) {
        LOG_ERROR(Loader, "Patch file {} is too large ({} bytes)", path.string(), size);
        return std::nullopt;
    }
    std::ifstream file{path, std::ios::binary};
    std::string text(size, '\0');
    // A file that shrank after its size was taken gives a short read, which sets the fail bit and
    // is reported instead of returning text padded with zeros.
    if (!file.read(text.data(), static_cast<std::streamsize>(size))) {
        LOG_ERROR(Loader, "Patch file {} can't be read", path.string());
        return std::nullopt;
    }
    return text;
}

bool SerialMatches(const Patch& patch, std::string_view serial) {
    // An empty list means the patch suits every game. Otherwise one serial must be equal to the
    // game's, letter case included.
    return patch.serials.empty() ||
           std::find(patch.serials.begin(), patch.serials.end(), serial) != patch.serials.end();
}

// A file name from the index must name a file inside the patch folder.
bool IsPlainRelativeName(std::string_view name) {
    // A NUL inside the name would end it early once it is passed on as a C string, so the path
    // opened would not be the path checked.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::filesystem::path path{std::string{name}};
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
        return false;
    }
    // Compared part by part, so a name such as "a..b.xml" is accepted while "mods/../x.xml" is
    // refused, even though the latter would resolve inside the folder.
    for (const auto& part : path) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// The folder is the player's, and anything may have been put there: the files read are
// bounded as each file's size is.
std::vector<std::filesystem::path> KeepFirstFiles(std::vector<std::filesystem::path> files,
                                                  const std::filesystem::path& folder) {
    if (files.size() > MaxPatchFiles) {
        LOG_ERROR(Loader, "The patch folder {} names {} files; only the first {} are read",
                  folder.string(), files.size(), MaxPatchFiles);
        files.resize(MaxPatchFiles);
    }
    return files;
}

std::vector<std::filesystem::path> FolderPatchFiles(const std::filesystem::path& folder,
                                                    std::vector<IndexEntry>& entries) {
    std::vector<std::filesystem::path> files;
    const auto index_path = folder / PatchIndexName;
    std::error_code ec;
    // Once an index exists it alone decides what is read. If it can't be read or parsed, the
    // result is empty; the folder is not scanned instead, since that would bring in files the
    // index may have turned off.
    if (std::filesystem::exists(index_path, ec)) {
        if (const auto text = ReadSmallFile(index_path)) {
            std::string error;
            if (auto parsed = ParsePatchIndex(*text, error)) {
                entries = std::move(*parsed);
                for (const auto& entry : entries) {
                    if (entry.enabled) {
                        files.push_back(folder / entry.file);
                    }
                }
                return KeepFirstFiles(std::move(files), folder);
            }
            LOG_ERROR(Loader, "Patch index {} is malformed: {}", index_path.string(), error);
        }
        return files;
    }
    for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".xml") {
            files.push_back(it->path());
        }
    }
    // Directory iteration has no fixed order. Sorting makes the order in which patches are applied
    // repeatable, and also settles which files remain when KeepFirstFiles cuts the list.
    std::sort(files.begin(), files.end());
    return KeepFirstFiles(std::move(files), folder);
}

} // namespace

bool WriteCode(u64 address, const void* src, u64 size) {
    if (!Common::Host::WriteCodeBytes(address, src, size)) {
        LOG_ERROR(Loader, "Render size: can't write the game's code at {:#x}", address);
        return false;
    }
    return true;
}

// One malformed patch or write rejects the whole file, with the reason in error, so a caller never
// receives part of a file. Unknown attributes are ignored.
std::optional<std::vector<Patch>> ParsePatchXml(std::string_view text, std::string& error) {
    pugi::xml_document doc;
    const auto result = doc.load_buffer(text.data(), text.size());
    if (!result) {
        error = fmt::format("XML error at byte {}: {}", result.offset, result.description());
        return std::nullopt;
    }
    const auto root = doc.child("Patches");
    if (!root) {
        error = "no <Patches> element";
        return std::nullopt;
    }
    const auto root_serials = SplitWords(root.attribute("Serial").as_string());
    std::vector<Patch> patches;
    for (const auto node : root.children("Patch")) {
        Patch patch;
        patch.name = node.attribute("Name").as_string();
        if (patch.name.empty()) {
            error = fmt::format("patch {} has no name", patches.size() + 1);
            return std::nullopt;
        }
        const auto serial = node.attribute("Serial");
        // A patch's own Serial replaces the root's list and is not added to it. An attribute that
        // is present but empty therefore clears the list, and the patch then matches every game.
        patch.serials = serial ? SplitWords(serial.as_string()) : root_serials;
        patch.enabled = node.attribute("Enabled").as_bool(true);
        for (const auto write_node : node.children("Write")) {
            if (patch.writes.size() >= MaxWritesPerPatch) {
                error = fmt::format("patch '{}' has more than {} writes", patch.name,
                                    MaxWritesPerPatch);
                return std::nullopt;
            }
            PatchWrite write;
            const auto offset = ParseUnsigned(write_node.attribute("Offset").as_string());
            const std::string_view type = write_node.attribute("Type").as_string();
            auto bytes = ParseValue(type, write_node.attribute("Value").as_string());
            // A missing attribute reads as empty text, which fails for Offset. An empty Value with
            // the bytes type parses successfully to nothing, hence the separate test for an empty
            // result.
            if (!offset || !bytes || bytes->empty()) {
                error = fmt::format("patch '{}': write {} has a bad offset, type or value",
                                    patch.name, patch.writes.size() + 1);
                return std::nullopt;
            }
            write.offset = *offset;
            write.bytes = std::move(*bytes);
            // Expect is hex bytes whatever the Type, and must be as long as what is written: a u32
            // write needs four bytes, such as "01 00 00 00". Without the attribute, expected stays
            // empty and ApplyPatches makes no comparison.
            if (const auto expect = write_node.attribute("Expect")) {
                auto expected = ParseHexBytes(expect.as_string());
                if (!expected || expected->size() != write.bytes.size()) {
                    error = fmt::format("patch '{}': write {} expects {} bytes but writes {}",
                                        patch.name, patch.writes.size() + 1,
                                        expected ? expected->size() : 0, write.bytes.size());
                    return std::nullopt;
                }
                write.expected = std::move(*expected);
            }
            patch.writes.push_back(std::move(write));
        }
        patches.push_back(std::move(patch));
    }
    return patches;
}

std::optional<std::vector<Patch>> LoadPatchFile(const std::filesystem::path& path) {
    const auto text = ReadSmallFile(path);
    if (!text) {
        return std::nullopt;
    }
    std::string error;
    auto patches = ParsePatchXml(*text, error);
    if (!patches) {
        LOG_ERROR(Loader, "Patch file {} is malformed: {}", path.string(), error);
    }
    return patches;
}

std::optional<std::vector<IndexEntry>> ParsePatchIndex(std::string_view text, std::string& error) {
    // With exceptions turned off, a syntax error yields a discarded value, which the next test
    // catches.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    // The order matters: contains must succeed before the constant json is indexed, because
    // indexing a missing key there is not allowed.
    if (json.is_discarded() || !json.is_object() || !json.contains("files") ||
        !json["files"].is_array()) {
        error = "expected an object with a \"files\" array";
        return std::nullopt;
    }
    std::vector<IndexEntry> entries;
    for (const auto& row : json["files"]) {
        if (!row.is_object() || !row.contains("file") || !row["file"].is_string()) {
            error = fmt::format("entry {} has no \"file\" text", entries.size() + 1);
            return std::nullopt;
        }
        IndexEntry entry;
        entry.file = row["file"].get<std::string>();
        // A name that leaves the folder costs only its own entry, while an entry without a "file"
        // text rejects the entire index.
        if (!IsPlainRelativeName(entry.file)) {
            LOG_ERROR(Loader, "Patch index names '{}', which is outside the patch folder",
                      entry.file);
            continue;
        }
        // A value of the wrong type is ignored and the entry keeps its default.
        if (const auto it = row.find("enabled"); it != row.end() && it->is_boolean()) {
            entry.enabled = it->get<bool>();
        }
        if (const auto it = row.find("disabled_patches"); it != row.end() && it->is_array()) {
            for (const auto& name : *it) {
                if (name.is_string()) {
                    entry.disabled_patches.push_back(name.get<std::string>());
                }
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Takes the patches in order, and each goes through the same stages: enabled, serial, bounds,
// expected bytes, then writing. Failing a stage skips that patch alone. The result counts patches
// written in full, including one that has no writes at all.
u32 ApplyPatches(const std::vector<Patch>& patches, std::string_view serial, u64 base, u64 size) {
    u32 applied = 0;
    for (const auto& patch : patches) {
        if (!patch.enabled) {
            LOG_INFO(Loader, "Patch '{}' is turned off; left out", patch.name);
            continue;
        }
        if (!SerialMatches(patch, serial)) {
            std::string serials;
            for (const auto& one : patch.serials) {
                serials += (serials.empty() ? "" : " ") + one;
            }
            LOG_INFO(Loader, "Patch '{}' is for {}, not {}; left out", patch.name, serials,
                     serial);
            continue;
        }
        const auto* bad =
            std::find_if(patch.writes.data(), patch.writes.data() + patch.writes.size(),
                         [size](const PatchWrite& w) {
                             const u64 span = std::max(w.bytes.size(), w.expected.size());
                             // Written as a subtraction because offset + span could wrap around
                             // for a huge offset. The first test ensures that size - offset can't
                             // wrap either. With size 0x1000 and offset 0xFFE, two bytes fit and a
                             // span of 4 is refused.
                             return w.offset > size || span > size - w.offset;
                         });
        if (bad != patch.writes.data() + patch.writes.size()) {
            LOG_ERROR(Loader,
                      "Patch '{}': write of {} bytes at offset {:#x} lies outside the game's "
                      "image ({:#x} bytes); patch skipped",
                      patch.name, bad->bytes.size(), bad->offset, size);
            continue;
        }
        // Must follow the bounds test, as it reads the image directly. It runs before any write of
        // this patch but after earlier patches are in place, so Expect has to describe the code as
        // those patches left it.
        const bool matches =
            std::all_of(patch.writes.begin(), patch.writes.end(), [base](const PatchWrite& w) {
                return w.expected.empty() ||
                       std::memcmp(reinterpret_cast<const void*>(base + w.offset),
                                   w.expected.data(), w.expected.size()) == 0;
            });
        if (!matches) {
            LOG_ERROR(Loader,
                      "Patch '{}': the game's code differs from what it expects; patch "
                      "skipped",
                      patch.name);
            continue;
        }
        // A patch is all or nothing: what each write replaces is kept, and when a write
        // fails the earlier ones are undone, last first (writes may overlap).
        std::vector<std::vector<u8>> replaced;
        replaced.reserve(patch.writes.size());
        std::size_t done = 0;
        for (; done < patch.writes.size(); ++done) {
            const auto& write = patch.writes[done];
            // Read just before its own write, so where writes overlap it holds what the earlier
            // write left there. If write 0 turns 11 into AA and write 1 turns AA into BB, undoing
            // 1 and then 0 gives back 11; the other order would leave AA.
            std::vector<u8> previous(write.bytes.size());
            const u64 address = base + write.offset;
            if (Common::Host::ReadMemorySafely(previous.data(),
                                               reinterpret_cast<const void*>(address),
                                               previous.size()) != previous.size() ||
                !WriteCode(address, write.bytes.data(), write.bytes.size())) {
                break;
            }
            // Added only after the write succeeded, so replaced holds exactly done items and its
            // indexes match those of patch.writes.
            replaced.push_back(std::move(previous));
        }
        if (done == patch.writes.size()) {
            LOG_INFO(Loader, "Patch '{}' applied ({} writes)", patch.name, patch.writes.size());
            ++applied;
            continue;
        }
        bool restored = true;
        // The decrement happens inside the test, so an unsigned index can run down to 0: with done
        // at 3 it visits 2, 1, 0, and with done at 0 it visits nothing.
        for (std::size_t i = done; i-- > 0;) {
            // The &= still makes the call after an earlier failure, so as many writes as possible
            // are put back.
            restored &= WriteCode(base + patch.writes[i].offset, replaced[i].data(),
                                  replaced[i].size());
        }
        if (restored) {
            LOG_ERROR(Loader, "Patch '{}': write {} of {} failed; the earlier writes were undone",
                      patch.name, done + 1, patch.writes.size());
        } else {
            LOG_ERROR(Loader,
                      "Patch '{}': write {} of {} failed and the earlier writes could not all "
                      "be undone; the patch is partly applied",
                      patch.name, done + 1, patch.writes.size());
        }
    }
    return applied;
}

u32 OnGameLoaded(u64 base, u64 size, const std::filesystem::path& patch_folder,
                 bool scan_patch_folder) {
    // Recorded before any return, so the image's place is known even when no patch is found or
    // applied.
    g_eboot_address = base;
    g_eboot_size = size;

    std::vector<std::filesystem::path> files;
    std::vector<IndexEntry> entries;
    // A file named explicitly replaces the folder scan. entries then stays empty, so the index's
    // disabled_patches have no effect on that file.
    if (!g_patch_file.empty()) {
        std::filesystem::path path{g_patch_file};
        std::error_code ec;
        // A relative name is tried against the working directory first, and against the patch
        // folder only when nothing is there.
        if (path.is_relative() && !std::filesystem::exists(path, ec)) {
            path = patch_folder / path;
        }
        if (!std::filesystem::exists(path, ec)) {
            LOG_ERROR(Loader, "The patch file {} given with --patch is not there{}", g_patch_file,
                      path.string() == g_patch_file
                          ? std::string{}
                          : fmt::format(" (nor in the patches folder {})", patch_folder.string()));
            return 0;
        }
        files.push_back(path);
    } else if (scan_patch_folder) {
        files = FolderPatchFiles(patch_folder, entries);
    }

    u32 applied = 0;
    for (const auto& file : files) {
        auto patches = LoadPatchFile(file);
        if (!patches) {
            continue;
        }
        // Built with the same join as in FolderPatchFiles, so the paths compare equal. Files from
        // a plain folder scan have no entry and keep the settings in their XML.
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
            return patch_folder / e.file == file;
        });
        if (entry != entries.end()) {
            for (auto& patch : *patches) {
                const auto& off = entry->disabled_patches;
                if (std::find(off.begin(), off.end(), patch.name) != off.end()) {
                    // The index can only turn a patch off; one that its XML disables stays
                    // disabled.
                    patch.enabled = false;
                }
            }
        }
        applied += ApplyPatches(*patches, g_game_serial, base, size);
    }
    return applied;
}

u32 OnGameLoaded(u64 base, u64 size, bool scan_patch_folder) {
    return OnGameLoaded(base, size, Common::FS::GetUserPath(Common::FS::PathType::PatchesDir),
                        scan_patch_folder);
}

namespace {
std::atomic<decltype(RenderSizeHooks::write_render_size)> g_write_render_size{nullptr};
std::atomic<decltype(RenderSizeHooks::set_dlss_mode)> g_set_dlss_mode{nullptr};
std::atomic<decltype(RenderSizeHooks::refit)> g_refit{nullptr};
// The width last passed to RefitDlssRenderSize. Zero stands for none yet, which works because that
// function turns a width of zero away.
std::atomic<u32> g_last_refit_width{0};

bool SitesFound() {
    return g_render_size_sites_found.load(std::memory_order_acquire);
}
} // namespace

// The hooks are stored one by one, so a thread calling in meanwhile may find a new one beside an
// old one. Storing null turns that hook off.
void SetRenderSizeHooks(const RenderSizeHooks& hooks) {
    g_write_render_size.store(hooks.write_render_size, std::memory_order_release);
    g_set_dlss_mode.store(hooks.set_dlss_mode, std::memory_order_release);
    g_refit.store(hooks.refit, std::memory_order_release);
}

bool WriteDlssRenderSize(float scale, bool remember) {
    // Loaded once into a local, so the pointer tested for null is the one called, even if
    // SetRenderSizeHooks runs in between.
    const auto write = g_write_render_size.load(std::memory_order_acquire);
    return SitesFound() && write != nullptr && write(scale, remember);
}

bool SetDlssModeLive(std::string_view mode) {
    const auto set_mode = g_set_dlss_mode.load(std::memory_order_acquire);
    return SitesFound() && set_mode != nullptr && set_mode(mode);
}

void RefitDlssRenderSize(u32 output_width) {
    // The exchange stores the width and returns the previous one in a single step, so of several
    // threads reporting the same new width only one goes on. Widths 1920, 1920, 2560 pass this
    // test twice, and going back to 1920 passes it again.
    if (output_width == 0 ||
        g_last_refit_width.exchange(output_width, std::memory_order_relaxed) == output_width) {
        return;
    }
    const auto refit = g_refit.load(std::memory_order_acquire);
    if (SitesFound() && refit != nullptr) {
        refit(output_width);
    }
}

} // namespace MemoryPatcher
