// The picture manifest: replacements.txt read once, the lookup of an uploaded texture's entry
// and the pasting of its pictures.

#include <unistd.h>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stb_image.h>
#include <vulkan/vulkan_format_traits.hpp>
#include "common/env_switch.h"
#include "common/hash.h"
#include "common/logging/log.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/texture_replace/tex_replace.h"
#include "render/texture_replace/texture_replacer.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_staging_buffer_pool.h"

namespace Render::TexReplace {

namespace {

// A picture file larger than this is no button prompt.
constexpr u64 MaxPictureFile = 64ull << 20;
// Only the first 32 lookups that get as far as hashing are logged; Install sets the count back to
// 0.
constexpr u32 LoggedLookups = 32;

// The mutex is held while a table is put in place. Once `loaded` is set, Load and Find read
// `table` and `sizes` without it, so neither may be changed while textures are being looked up.
struct Manifest {
    std::mutex mutex;
    std::atomic<bool> loaded{false};
    std::vector<Entry> table;
    std::vector<u64> sizes; // width << 32 | height of each entry, for the scan before hashing
    std::atomic<u32> lookups{0};
};

Manifest& TheManifest() {
    static Manifest manifest;
    return manifest;
}

// A null text counts as on, and only a text that begins with '0' is off: "0" and "01" switch off,
// while "no" and "false" leave the switch on.
bool SwitchOn(const char* name) {
    const char* value = Common::GetEnvSwitchText(name);
    return value == nullptr || value[0] != '0';
}

// The switch is read once, on the first call; a later change of the environment has no effect.
bool Enabled() {
    static const bool on = SwitchOn("VANTOR_TEX_REPLACE");
    return on;
}

/// An unsigned 32-bit decimal token, whole.
bool ParseU32(std::string_view token, u32& out) {
    // Ten digits are enough for 4294967295, and the limit keeps the sum below far from overflowing
    // 64 bits. Leading zeros count towards it, so an eleven-character "00000000001" is refused.
    if (token.empty() || token.size() > 10) {
        return false;
    }
    u64 v = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<u32>(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967296 is refused here. `out` is written only on
    // success.
    if (v > 0xFFFFFFFFull) {
        return false;
    }
    out = static_cast<u32>(v);
    return true;
}

/// The texture key of a token: hexadecimal digits after optional blanks and "0x", up to the
/// first other character.
u64 ParseKey(std::string_view token) {
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        token.remove_prefix(2);
    }
    // Each digit shifts the key up by four bits: "0x1F" gives 1, then 1 << 4 | 15 = 31. Beyond 16
    // significant digits the first ones are shifted out at the top. A token with no leading digit
    // gives 0, not an error.
    u64 key = 0;
    for (const char c : token) {
        u32 digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u32>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u32>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u32>(c - 'A' + 10);
        } else {
            break;
        }
        key = key << 4 | digit;
    }
    return key;
}

/// A picture path that stays inside the manifest folder: relative, without "..".
bool InsideFolder(const std::filesystem::path& relative) {
    // Joining a folder with an absolute path drops the folder, so a rooted path must be refused
    // before ParseManifest joins the two.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
        relative.has_root_directory()) {
        return false;
    }
    // Whole path components are compared, so "a/../b.png" is refused while a file named "a..b.png"
    // passes.
    for (const auto& part : relative) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// The whole file, or nothing when it cannot be opened, is empty, exceeds MaxPictureFile or is read
// short. Opening at the end makes the first tellg the file's size.
std::optional<std::vector<u8>> ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary | std::ios::ate};
    if (!file) {
        return std::nullopt;
    }
    const std::streamoff size = file.tellg();
    // A failed tellg gives -1 and ends here too. The upper limit also keeps the size within the
    // `int` that ParseManifest passes to the PNG decoder.
    if (size <= 0 || static_cast<u64>(size) > MaxPictureFile) {
        return std::nullopt;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return std::nullopt;
    }
    return bytes;
}

std::filesystem::path ProgramFolder() {
    std::array<char, 4096> buffer{};
    // readlink writes no terminator, so the path is built from the returned length. On failure the
    // folder is empty, and ManifestFolder then yields a "tex_replace" relative to the working
    // directory.
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        return {};
    }
    return std::filesystem::path{std::string{buffer.data(), static_cast<std::size_t>(n)}}
        .parent_path();
}

// The caller holds the manifest's mutex. Replacing the table invalidates every Entry pointer Find
// has returned from the old one.
void Install(Manifest& m, std::vector<Entry> table) {
    m.table = std::move(table);
    m.sizes.clear();
    for (const Entry& e : m.table) {
        // A 1024x512 entry becomes 0x0000040000000200; Find packs a texture's size the same way,
        // so one comparison covers both dimensions.
        m.sizes.push_back(u64{e.texture_width} << 32 | e.texture_height);
    }
    m.lookups.store(0);
}

// Adding 15 and clearing the low four bits rounds up to a multiple of 16: 100 becomes 112, and 112
// stays 112.
constexpr u64 AlignUp16(u64 v) {
    return (v + 15) & ~u64{15};
}

} // namespace

std::filesystem::path ManifestFolder() {
    const char* dir = Common::GetEnvSwitchText("VANTOR_TEX_REPLACE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    return ProgramFolder() / "tex_replace";
}

// A picture line holds key, texture width, texture height, x, y, file and optionally "noflip". A
// line that fails a check is logged and skipped, so one bad line does not cost the others. Lines
// before the first section header count as keyboard and mouse.
std::vector<Entry> ParseManifest(const std::filesystem::path& manifest,
                                 const std::filesystem::path& folder) {
    std::vector<Entry> table;
    std::ifstream file{manifest};
    if (!file) {
        LOG_WARNING(Render_Vulkan, "TexReplace: no manifest at {} - nothing replaced",
                    manifest.string());
        return table;
    }
    std::array<u32, 2> counts{};
    u32 section = 0;
    std::string line;
    for (u32 n = 1; std::getline(file, line); ++n) {
        // Everything from the first '#' on is dropped and the rest is split at blanks, so a
        // picture's file name can contain neither.
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words{line};
        std::vector<std::string> tokens;
        for (std::string t; words >> t;) {
            tokens.push_back(std::move(t));
        }
        if (tokens.empty()) {
            continue;
        }
        // A header only switches the list that later lines add to; an unknown one leaves the
        // current section as it was.
        if (tokens[0].front() == '[') {
            if (tokens[0] == "[kbm]") {
                section = 0;
            } else if (tokens[0] == "[xbox]") {
                section = 1;
            } else {
                LOG_WARNING(Render_Vulkan, "TexReplace: line {}: unknown section {}", n,
                            tokens[0]);
            }
            continue;
        }
        u32 tw, th, x, y;
        // The count is tested first, so tokens 1 to 5 exist wherever they are read below.
        if (tokens.size() < 6 || !ParseU32(tokens[1], tw) || !ParseU32(tokens[2], th) ||
            !ParseU32(tokens[3], x) || !ParseU32(tokens[4], y)) {
            LOG_WARNING(Render_Vulkan, "TexReplace: line {} not understood", n);
            continue;
        }
        const bool noflip = tokens.size() >= 7 && tokens[6] == "noflip";
        const u64 key = ParseKey(tokens[0]);
        const std::filesystem::path relative{tokens[5]};
        if (!InsideFolder(relative)) {
            LOG_WARNING(Render_Vulkan, "TexReplace: line {}: {} lies outside the manifest folder",
                        n, tokens[5]);
            continue;
        }
        const auto bytes = ReadFile(folder / relative);
        int w = 0, h = 0, channels = 0;
        // This reads only the picture's dimensions from its header, without decoding the pixels.
        if (!bytes || !stbi_info_from_memory(bytes->data(), static_cast<int>(bytes->size()), &w,
                                             &h, &channels)) {
            LOG_WARNING(Render_Vulkan, "TexReplace: line {}: cannot read {} as PNG", n,
                        tokens[5]);
            continue;
        }
        // The size is known before decoding: a picture that cannot fit is never decoded.
        if (w <= 0 || h <= 0 || u64{x} + static_cast<u64>(w) > tw ||
            u64{y} + static_cast<u64>(h) > th) {
            // The sums are made in 64 bits: in 32 bits an x of 4294967295 plus a width of 2 would
            // wrap to 1 and pass as inside.
            LOG_WARNING(Render_Vulkan,
                        "TexReplace: line {}: {} is {}x{} at {},{} - outside the {}x{} texture", n,
                        tokens[5], w, h, x, y, tw, th);
            continue;
        }
        // The last argument asks for four channels whatever the file holds, so the result is
        // always width * height * 4 bytes. `channels` receives the file's own count.
        stbi_uc* pixels = stbi_load_from_memory(bytes->data(), static_cast<int>(bytes->size()),
                                                &w, &h, &channels, 4);
        if (pixels == nullptr) {
            LOG_WARNING(Render_Vulkan, "TexReplace: line {}: cannot read {} as PNG", n,
                        tokens[5]);
            continue;
        }
        Picture picture;
        picture.x = static_cast<s32>(x);
        picture.width = static_cast<u32>(w);
        picture.height = static_cast<u32>(h);
        const u64 row = u64{picture.width} * 4;
        picture.rgba.resize(row * picture.height);
        if (noflip) {
            picture.y = static_cast<s32>(y);
            std::memcpy(picture.rgba.data(), pixels, picture.rgba.size());
        } else {
            // Without "noflip", y counts from the bottom edge and the rows are stored in reverse.
            // With a texture height of 1024, a picture height of 64 and y = 100, the picture
            // starts at row 1024 - 64 - 100 = 860, and its row 0 comes from source row 63. The
            // bounds check above keeps the subtraction from going below zero.
            picture.y = static_cast<s32>(th - picture.height - y);
            for (u32 r = 0; r < picture.height; ++r) {
                std::memcpy(picture.rgba.data() + r * row,
                            pixels + (picture.height - 1 - r) * row, row);
            }
        }
        stbi_image_free(pixels);
        // Lines with the same key and texture size share one entry, so a texture can take several
        // pictures for each device. The same key with another size makes an entry of its own.
        auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) {
            return e.key == key && e.texture_width == tw && e.texture_height == th;
        });
        if (it == table.end()) {
            table.push_back({key, tw, th, {}, {}});
            // push_back may move the table's storage, so the iterator is taken anew.
            it = table.end() - 1;
        }
        (section == 0 ? it->kbm_pictures : it->xbox_pictures).push_back(std::move(picture));
        ++counts[section];
    }
    LOG_INFO(Render_Vulkan,
             "TexReplace: {} keyboard / mouse and {} Xbox pictures for {} textures from {}",
             counts[0], counts[1], table.size(), manifest.string());
    return table;
}

bool Load() {
    if (!Enabled()) {
        return false;
    }
    Manifest& m = TheManifest();
    // Once loaded, callers pass without the lock; the acquire pairs with the release below, which
    // makes the finished table and sizes visible to them. Threads that arrive during the parse
    // wait on the mutex, and the second check keeps them from parsing again.
    if (!m.loaded.load(std::memory_order_acquire)) {
        std::scoped_lock lock{m.mutex};
        if (!m.loaded.load(std::memory_order_relaxed)) {
            const std::filesystem::path folder = ManifestFolder();
            Install(m, ParseManifest(folder / "replacements.txt", folder));
            // This is set even when the manifest is absent or empty, so the file is tried once and
            // not at each upload.
            m.loaded.store(true, std::memory_order_release);
        }
    }
    return !m.table.empty();
}

// No lookup may run meanwhile, since Find reads the table without the lock. Without a table
// `loaded` goes back to false, which makes the next Load parse the file.
void SetTableForTest(std::optional<std::vector<Entry>> table) {
    Manifest& m = TheManifest();
    std::scoped_lock lock{m.mutex};
    Install(m, table ? std::move(*table) : std::vector<Entry>{});
    m.loaded.store(table.has_value(), std::memory_order_release);
}

// Takes no lock and does not load: Load must have returned before the manifest's entries can be
// found. The result points into the table and holds until the next Install.
const Entry* Find(const TextureDesc& t, const GuestReader& read_guest) {
    if (t.type != 9 || t.mip_levels != 1 || t.layers != 1 || t.samples != 1 ||
        t.bits_per_texel != 32 || t.block_compressed) {
        return nullptr;
    }
    Manifest& m = TheManifest();
    const u64 size = u64{t.width} << 32 | t.height;
    bool any = false;
    // Hashing reads all of the texture's guest bytes, so this scan first rules out textures whose
    // size no entry has.
    for (const u64 s : m.sizes) {
        any |= s == size;
    }
    // NoteReplaced takes a 32-bit size, so larger ranges are turned away before they are hashed.
    if (!any || t.guest_address == 0 || t.guest_size == 0 || t.guest_size > 0xFFFFFFFFull) {
        return nullptr;
    }
    const u64 key = HashGuestBytes(read_guest, t.guest_address, t.guest_size);
    const Entry* found = nullptr;
    for (const Entry& e : m.table) {
        // The size is compared again because the scan only showed that some entry has it, not that
        // the entry with this key does.
        if (e.key == key && e.texture_width == t.width && e.texture_height == t.height) {
            found = &e;
            break;
        }
    }
    // A match is noted even if it has no pictures for the current device: a later switch to the
    // other device must still upload this texture again.
    if (found) {
        NoteReplaced(t.guest_address, static_cast<u32>(t.guest_size));
    }
    // fetch_add returns the count before the addition, so 0 to 31 are logged. Lookups without a
    // match are logged too, with the key in the hexadecimal form that ParseKey reads.
    if (m.lookups.fetch_add(1, std::memory_order_relaxed) < LoggedLookups) {
        LOG_INFO(Render_Vulkan,
                 "TexReplace: {}x{} texture at {:#x} ({} bytes, vk format {}) key {:016x}: {}",
                 t.width, t.height, t.guest_address, t.guest_size, t.vk_format, key,
                 found ? fmt::format("{} + {} pictures", found->kbm_pictures.size(),
                                     found->xbox_pictures.size())
                       : std::string{"no match"});
    }
    return found;
}

bool PlacePictures(Vk::Runtime& runtime, Image& image, const Entry& entry) {
    // The device is read once, so all pictures of this call belong to the same one. PlayStation
    // has no list, which leaves the game's own picture in place.
    const u8 device = LastInputDevice();
    const std::vector<Picture>* list = device == KeyboardMouse ? &entry.kbm_pictures
                                       : device == Xbox        ? &entry.xbox_pictures
                                                               : nullptr;
    if (list == nullptr || list->empty()) {
        return false;
    }
    // Pictures are 4-byte RGBA texels: only an uncompressed colour format of 4 bytes a texel
    // takes them as they are (a promoted format would read past the staging memory).
    const auto format = static_cast<vk::Format>(image.info.format);
    const auto extent = vk::blockExtent(format);
    if (image.IsNull() || vk::blockSize(format) != 4 || extent[0] != 1 || extent[1] != 1 ||
        image.info.is_depth || image.info.is_block ||
        (image.aspect_mask & VK_IMAGE_ASPECT_COLOR_BIT) == 0) {
        return false;
    }
    u64 total = 0;
    for (const Picture& p : *list) {
        // Each picture starts at a multiple of 16 bytes: a 5x5 one has 100 bytes and takes 112.
        // The loop below must advance by the same rounding, or the pictures would not fill exactly
        // the range requested here.
        total += AlignUp16(u64{4} * p.width * p.height);
    }
    const Vk::StagingAllocation staging =
        runtime.staging_pool.Request(total, MemoryUsage::HostUncached, 16);
    if (!staging.buffer || !staging.mapped) {
        return false;
    }
    const u32 f = image.info.format;
    // The pictures are stored as RGBA, so for the BGRA formats red and blue change places: bytes
    // 10 20 30 255 are written as 30 20 10 255.
    const bool swap = f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SNORM ||
                      f == VK_FORMAT_B8G8R8A8_UINT || f == VK_FORMAT_B8G8R8A8_SRGB;
    boost::container::small_vector<VkBufferImageCopy, 8> regions;
    u64 offset = 0;
    for (const Picture& p : *list) {
        // `mapped` already points at this allocation, while the copy region counts from the start
        // of the buffer and therefore adds `staging.offset`.
        u8* dst = staging.mapped + offset;
        const u64 bytes = u64{4} * p.width * p.height;
        if (swap) {
            for (u64 i = 0; i < bytes; i += 4) {
                dst[i] = p.rgba[i + 2];
                dst[i + 1] = p.rgba[i + 1];
                dst[i + 2] = p.rgba[i];
                dst[i + 3] = p.rgba[i + 3];
            }
        } else {
            std::memcpy(dst, p.rgba.data(), bytes);
        }
        // Row length and image height stay 0, which in Vulkan means tightly packed rows, as the
        // pictures are stored.
        VkBufferImageCopy region{};
        region.bufferOffset = staging.offset + offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageOffset = {p.x, p.y, 0};
        region.imageExtent = {p.width, p.height, 1};
        regions.push_back(region);
        offset += AlignUp16(bytes);
    }
    if (!staging.buffer->IsCoherent()) {
        staging.buffer->SyncMapped(staging.offset, total);
    }
    // One copy may not write a texel twice: overlapping pictures go one copy each, in order.
    bool overlap = false;
    for (std::size_t i = 0; i < regions.size() && !overlap; ++i) {
        for (std::size_t j = i + 1; j < regions.size() && !overlap; ++j) {
            const auto& a = regions[i];
            const auto& b = regions[j];
            // Two rectangles overlap when each starts before the other ends on both axes. Touching
            // edges do not count: x = 0 with width 64 and x = 64 gives 64 < 64, which is false.
            // The signed 64-bit widths keep the sums from being computed as unsigned.
            overlap = a.imageOffset.x < b.imageOffset.x + static_cast<s64>(b.imageExtent.width) &&
                      b.imageOffset.x < a.imageOffset.x + static_cast<s64>(a.imageExtent.width) &&
                      a.imageOffset.y < b.imageOffset.y + static_cast<s64>(b.imageExtent.height) &&
                      b.imageOffset.y < a.imageOffset.y + static_cast<s64>(a.imageExtent.height);
        }
    }
    if (overlap) {
        // The list's order is kept, so where pictures overlap, the one later in the manifest is
        // meant to stay on top.
        for (const auto& region : regions) {
            runtime.CopyBufferToImage(image, *staging.buffer, {&region, 1});
        }
    } else {
        runtime.CopyBufferToImage(image, *staging.buffer, {regions.data(), regions.size()});
    }
    return true;
}

} // namespace Render::TexReplace
