// The frame dump: on request, a list of the pictures the cache holds and a picture file for each
// one not dumped before, for making texture packs.

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>
#include <fmt/format.h>
#include "common/hash.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/vk_common.h"

namespace Render {

namespace {

// Process-wide: a picture is written at most once a run, and a CPU-written one found in an
// earlier dump folder is not written again.
struct DumpKeys {
    // Held by DumpRecentImages from the scan to its end, so two dumps never interleave their
    // checks and inserts in the sets below.
    std::mutex mutex;
    bool scanned = false;
    std::unordered_set<u64> known;   // content keys of CPU-written pictures
    // Not filled from earlier folders, so a GPU-written picture can be dumped again in a later
    // run.
    std::unordered_set<u64> gpu;     // guest addresses of GPU-written pictures
};

DumpKeys& Keys() {
    static DumpKeys keys;
    return keys;
}

/// The key an earlier dump's file name begins with (16 hexadecimal digits; parsing stops at
/// the first other character).
u64 KeyOfName(const std::string& name) {
    // Stays 0 for a name whose first character is not a hexadecimal digit.
    u64 key = 0;
    for (std::size_t i = 0; i < 16 && i < name.size(); ++i) {
        const char c = name[i];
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
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then 1 << 4 | 15 = 31.
        // Sixteen digits fill the 64 bits exactly, so no digit is shifted out.
        key = key << 4 | digit;
    }
    return key;
}

// Looks one level down, at the entries of each folder under `textures`. With the error codes, a
// directory that cannot be opened iterates as empty instead of throwing, so a first run without
// earlier dumps adds no keys.
void ScanEarlierDumps(const std::filesystem::path& textures, std::unordered_set<u64>& known) {
    std::error_code ec;
    for (const auto& folder : std::filesystem::directory_iterator{textures, ec}) {
        if (!folder.is_directory(ec)) {
            continue;
        }
        std::error_code inner;
        for (const auto& entry : std::filesystem::directory_iterator{folder.path(), inner}) {
            const std::string name = entry.path().filename().string();
            // A full key needs 16 characters. This also passes over the list.txt of each dump,
            // which has 8.
            if (name.size() > 15) {
                known.insert(KeyOfName(name));
            }
        }
    }
}

// Asked only about pictures over 256 on a side; smaller ones are kept in any format.
bool IsDumpedFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_BC2_UNORM_BLOCK:
    case VK_FORMAT_BC2_SRGB_BLOCK:
    case VK_FORMAT_BC3_UNORM_BLOCK:
    case VK_FORMAT_BC3_SRGB_BLOCK:
    case VK_FORMAT_BC7_UNORM_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
        return true;
    default:
        return false;
    }
}

} // namespace

// Hashes the bytes in guest memory, not the GPU's image, so equal content at two addresses gives
// one key. A size of 0 or above 4 GiB returns 0 before anything is allocated or read.
u64 TextureCache::GuestContentHash(const Image& image) {
    const u64 size = image.info.guest_size;
    if (size == 0 || size > (u64{1} << 32)) {
        return 0;
    }
    std::vector<u8> bytes(size);
    buffer_cache.ReadGuestBytes(image.info.guest_address, bytes.data(), size);
    return Common::ComputeHash64(bytes.data(), bytes.size());
}

void TextureCache::DumpRecentImages() {
    const std::filesystem::path textures =
        dump_root.empty() ? Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "textures"
                          : dump_root;
    char name[32]{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(name, sizeof(name), "frame_%Y%m%d_%H%M%S", &local);
    const std::filesystem::path folder = textures / name;

    DumpKeys& keys = Keys();
    std::scoped_lock keys_lock{keys.mutex};
    // Runs before this dump's folder is created, and only on the first dump; later ones rely on
    // the keys inserted in the loop below.
    if (!keys.scanned) {
        keys.scanned = true;
        ScanEarlierDumps(textures, keys.known);
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A list that cannot be opened loses its lines; the dump goes on.
    std::ofstream list{folder / "list.txt", std::ios::trunc};

    u32 listed_images = 0, multisampled = 0, targets = 0, too_big = 0, by_format = 0,
        pictures = 0, new_pictures = 0;
    std::map<std::string, u32> formats;
    for (Image* image = lru_head; image; image = image->lru_next) {
        ++listed_images;
        const ImageInfo& info = image->info;
        // The first test that matches decides where an image is counted, so the four left-out
        // counts and `pictures` add up to `listed_images`.
        if (info.num_samples > 1 || Is3D(info)) {
            ++multisampled;
            continue;
        }
        if (image->usage_marks & (Image::UsageColorTarget | Image::UsageDepthTarget)) {
            ++targets;
            continue;
        }
        if (info.width > 2048 || info.height > 2048) {
            ++too_big;
            continue;
        }
        const std::string format = vk::to_string(static_cast<vk::Format>(info.format));
        // A 256x256 picture passes in any format, while a 257x16 one must have a format from the
        // list above.
        if ((info.width > 256 || info.height > 256) && !IsDumpedFormat(info.format)) {
            ++by_format;
            ++formats[format];
            continue;
        }
        if (image->flags & Image::GpuModified) {
            // The address serves as key because guest memory need not hold what the GPU wrote. New
            // content at the same address is therefore not written again in this run.
            const u64 key = info.guest_address;
            list << fmt::format("{:016x} {}x{} {} gpu tick {} of {}\n", key, info.width,
                                info.height, format, image->last_used_tick, frame_tick);
            ++pictures;
            // Such a picture is in the list and in `pictures`, but gets no file and its address is
            // not recorded.
            if (info.width > 1024 || info.height > 1024) {
                continue;
            }
            if (keys.gpu.insert(key).second && picture_writer &&
                picture_writer(*image, key, folder, true)) {
                ++new_pictures;
            }
        } else {
            const u64 key = GuestContentHash(*image);
            list << fmt::format("{:016x} {}x{} {} tick {} of {}\n", key, info.width,
                                info.height, format, image->last_used_tick, frame_tick);
            ++pictures;
            // The insert succeeds only for a key not seen before, so images with the same bytes
            // share one file, though each has its own line in the list.
            if (keys.known.insert(key).second) {
                if (picture_writer) {
                    picture_writer(*image, key, folder, false);
                }
                ++new_pictures;
            }
        }
    }
    last_dump_folder = folder.string();
    LOG_INFO(Render_Vulkan, "Frame dump: {} of {} pictures with alpha are new, to {}",
             new_pictures, pictures, last_dump_folder);
    std::string joined;
    // The map keeps the formats in name order; each entry brings its own leading space, which
    // separates it from the colon in the message below.
    for (const auto& [format, count] : formats) {
        joined += fmt::format(" {} {}", format, count);
    }
    LOG_INFO(Render_Vulkan,
             "Frame dump: {} images in the cache's list (tick {}), left out: {} multisampled or "
             "volume, {} targets, {} too big, {} by format:{}",
             listed_images, frame_tick, multisampled, targets, too_big, by_format, joined);
}

} // namespace Render
