/*
 * Takes a picture of a Vulkan image in two halves and saves it as PNG files. Building a
 * PendingScreenshot fixes the names, claims the numbers and allocates the readback buffer, and
 * RecordCopy then puts the copy into a command buffer. SavePendingScreenshot is the second half
 * and must not run before the GPU has finished that copy; it converts the pixels, encodes them and
 * writes one file for each claimed number. Both halves draw on one process-wide sequence, the
 * second when a file name turns out to be taken.
 */
#include "render/vulkan/vk_screenshot.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <mutex>
#include <fmt/format.h>
#include <stb_image_write.h>
#include "common/elf_info.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "render/buffer_cache/buffer.h"
#include "render/presenter_requests.h"
#include "render/vulkan/vk_instance.h"

namespace Render::Vk {

namespace {

// Starts at 0 in each process, so numbers repeat between runs. The time stamp in the name and the
// rename that refuses to replace keep the files apart.
std::atomic<u64> g_sequence{0};

// Seconds and milliseconds come from the same clock reading, so they cannot straddle a second
// boundary. The milliseconds are padded to three digits (42 becomes 042), which keeps names in
// time order when sorted.
std::string LocalStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &local);
    return fmt::format("{}_{:03}", text, millis);
}

ScreenshotNames NamesForNow(bool with_overlays) {
    ScreenshotNames names;
    names.folder = Common::FS::GetUserPath(Common::FS::PathType::ScreenshotsDir);
    std::error_code ec;
    // The error_code overload keeps a failure from throwing. The code is not looked at here.
    std::filesystem::create_directories(names.folder, ec);
    // Before a game's parameters are read (no game yet) the serial is unknown.
    const auto& game = Common::ElfInfo::Instance();
    names.serial = ScreenshotSerial(game.initialized ? game.GameSerial() : std::string_view{});
    names.stamp = LocalStamp();
    names.with_overlays = with_overlays;
    return names;
}

std::unique_ptr<Buffer> MakeReadback(const Instance& instance, u32 width, u32 height) {
    // Widened to 64 bits before multiplying. The floor of 4 bytes covers a zero width or height,
    // as Vulkan does not allow a buffer of size 0.
    const u64 size = std::max<u64>(u64{width} * height * 4, 4);
    return std::make_unique<Buffer>(instance, 0, size, Render::MemoryUsage::HostCached);
}

/// round(v * 255 / 1023), halves up.
constexpr std::array<u8, 1024> TenToEight = [] {
    std::array<u8, 1024> t{};
    for (u32 v = 0; v < 1024; ++v) {
        // Adding half the divisor before the integer division rounds to nearest: 2 gives 2043 /
        // 2046 = 0, 3 gives 2553 / 2046 = 1, and 1023 gives 255.
        t[v] = static_cast<u8>((v * 255 * 2 + 1023) / (1023 * 2));
    }
    return t;
}();

// The PQ curve (SMPTE ST 2084) from a 10-bit code to nits: 0 gives 0 and 1023 gives 10000. The
// table is built on the first call, which C++ guards against concurrent callers, and spares two
// pow calls per channel of each pixel.
const std::array<float, 1024>& PqTable() {
    static const std::array<float, 1024> table = [] {
        std::array<float, 1024> t{};
        for (u32 v = 0; v < 1024; ++v) {
            const double n = std::min(v / 1023.0, 1.0);
            const double e = std::pow(n, 0.012683313);
            // Code 0 makes the difference negative, and pow of a negative base with a fractional
            // exponent is NaN, hence the clamp to 0.
            const double l = std::pow(std::max(e - 0.8359375, 0.0) /
                                          std::max(18.8515625 - 18.6875 * e, 0.000001),
                                      6.277395);
            t[v] = static_cast<float>(10000.0 * l);
        }
        return t;
    }();
    return table;
}

u8 EncodeSdr(float nits) {
    const float x = std::max(nits, 0.0f) / 100.0f;
    const float y = std::clamp(2.0f * x / (1.0f + x), 0.0f, 1.0f);
    const float encoded = y <= 0.0031308f ? 12.92f * y : 1.055f * std::pow(y, 0.41666666f) - 0.055f;
    if (encoded > 1.0f) {
        return 255;
    }
    return static_cast<u8>(255.0f * std::max(encoded, 0.0f) + 0.5f);
}

// Output callback for stb_image_write; context is the byte vector given along with it. It appends,
// so the encoder may deliver the file in one piece or several.
void WriteSink(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<u8>*>(context);
    const auto* bytes = static_cast<const u8*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

} // namespace

std::filesystem::path ScreenshotNames::PathFor(u64 number) const {
    return folder / fmt::format("{}_{}_{}_{:06}.png", serial, stamp,
                                with_overlays ? "hud" : "game", number);
}

std::string ScreenshotSerial(std::string_view serial) {
    if (serial.empty()) {
        return "UNKNOWN";
    }
    std::string out{serial};
    for (char& c : out) {
        // The ASCII ranges are spelled out, so the locale has no say. Separators and dots become
        // '_' too, which keeps the serial a single path component: "A/B.1" turns into "A_B_1".
        // Replacement goes byte by byte, so a multi-byte character yields several underscores.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) {
            c = '_';
        }
    }
    return out;
}

u64 TakeScreenshotNumbers(u64 count) {
    // fetch_add returns the value before the addition, so concurrent callers get blocks that do
    // not overlap.
    return g_sequence.fetch_add(count);
}

u32 TakeGameScreenshotRequests(PresenterRequests& requests) {
    // Reading and zeroing are one step, so a request added at the same moment is counted either
    // now or next time, not lost.
    u32 count = requests.screenshots.exchange(0);
    s32 burst = requests.burst_countdown.load();
    while (burst > 0) {
        // A failed exchange reloads burst and the loop tests it again, so the countdown is not
        // taken below 0. The burst raises the count to at least 1 and adds nothing to explicit
        // requests: 3 requests during a burst give 3 files, none gives 1.
        if (requests.burst_countdown.compare_exchange_weak(burst, burst - 1)) {
            count = std::max(count, 1u);
            break;
        }
    }
    return count;
}

// The names are made here, so the stamp tells when the screenshot was taken, not when its file is
// written.
PendingScreenshot::PendingScreenshot(const Instance& instance, bool with_overlays, u32 count,
                                     u32 width, u32 height, VkFormat format, bool hdr)
    : PendingScreenshot(instance, NamesForNow(with_overlays), count, width, height, format,
                        hdr) {}

PendingScreenshot::PendingScreenshot(const Instance& instance, ScreenshotNames names_,
                                     u32 count, u32 width_, u32 height_, VkFormat format_,
                                     bool hdr_)
    : names{std::move(names_)}, readback{MakeReadback(instance, width_, height_)},
      width{width_}, height{height_}, format{format_}, hdr{hdr_} {
    // Claimed as one block so that the files of one taking get consecutive numbers. A count of 0
    // leaves the list empty, and saving then does nothing.
    const u64 first = TakeScreenshotNumbers(count);
    for (u32 i = 0; i < count; ++i) {
        numbers.push_back(first + i);
    }
}

// Defined here because the header only forward-declares Buffer, and unique_ptr needs the complete
// type to delete it.
PendingScreenshot::~PendingScreenshot() = default;

// The command buffer must be outside a rendering scope, and the image needs transfer-source usage
// and at least width x height texels in its first mip level.
void PendingScreenshot::RecordCopy(VkCommandBuffer cmd, VkImage image,
                                   VkImageLayout layout) const {
    auto& d = Dispatch();
    VkImageMemoryBarrier2 to_source{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    // The image's last use is not known here, so the barrier waits for all earlier commands and
    // makes any of their writes available.
    to_source.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    to_source.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    to_source.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_source.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    to_source.oldLayout = layout;
    to_source.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    to_source.srcQueueFamilyIndex = to_source.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_source.image = image;
    // Every layer changes layout although just layer 0 is copied, so the layers of this mip level
    // stay in one common layout.
    to_source.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &to_source;
    d.vkCmdPipelineBarrier2(cmd, &dependency);
    // The zero row length and image height left by the initializer mean tightly packed rows, which
    // the pixel conversion relies on.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    d.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->Handle(),
                             1, &region);
    // The image goes back to where its user expects it; the bytes become visible to the host.
    VkImageMemoryBarrier2 back = to_source;
    back.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    // The copy only read the image, so there are no writes to make available; ordering and the
    // layout change are enough.
    back.srcAccessMask = VK_ACCESS_2_NONE;
    back.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    back.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    back.newLayout = layout;
    VkBufferMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = readback->Handle();
    to_host.size = VK_WHOLE_SIZE;
    VkDependencyInfo after{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    after.imageMemoryBarrierCount = 1;
    after.pImageMemoryBarriers = &back;
    after.bufferMemoryBarrierCount = 1;
    after.pBufferMemoryBarriers = &to_host;
    d.vkCmdPipelineBarrier2(cmd, &after);
}

bool ConvertPixelsToRgba8(std::span<const u8> source, u32 width, u32 height, VkFormat format,
                          bool hdr, std::vector<u8>& out) {
    const u64 need = u64{width} * height * 4;
    // A longer source is fine, since the readback buffer can exceed the pixel data. Both refusals
    // come before out is touched, so it keeps its old contents on failure.
    if (source.size() < need) {
        LOG_ERROR(Render_Vulkan, "Screenshot readback buffer size mismatch (have {}, need {})",
                  source.size(), need);
        return false;
    }
    const u64 pixels = u64{width} * height;
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unsupported screenshot format: {}",
                    vk::to_string(static_cast<vk::Format>(format)));
        return false;
    }
    out.assign(need, 0);
    const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    const bool ten = format == VK_FORMAT_A2R10G10B10_UNORM_PACK32 ||
                     format == VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    // Mixing a reference with a temporary makes the result a temporary copy, which the reference
    // keeps alive until the function ends. The zero table is a placeholder: pq is read only for
    // 10-bit HDR pixels. HDR with an 8-bit format takes the plain byte path.
    const auto& pq = hdr && ten ? PqTable() : std::array<float, 1024>{};
    for (u64 p = 0; p < pixels; ++p) {
        const u8* s = source.data() + 4 * p;
        u8* o = out.data() + 4 * p;
        if (!ten) {
            o[0] = bgra ? s[2] : s[0];
            o[1] = s[1];
            o[2] = bgra ? s[0] : s[2];
        } else {
            // Assembled from bytes, so the source needs no alignment. In A2R10G10B10 red sits in
            // bits 20 to 29 and blue in the lowest ten: 0x3FF00000 is full red there but full blue
            // in A2B10G10R10, hence the swap below. The two alpha bits are dropped.
            const u32 word = u32{s[0]} | u32{s[1]} << 8 | u32{s[2]} << 16 | u32{s[3]} << 24;
            u32 r = (word >> 20) & 0x3FF;
            const u32 g = (word >> 10) & 0x3FF;
            u32 b = word & 0x3FF;
            if (format == VK_FORMAT_A2B10G10R10_UNORM_PACK32) {
                std::swap(r, b);
            }
            if (!hdr) {
                o[0] = TenToEight[r];
                o[1] = TenToEight[g];
                o[2] = TenToEight[b];
            } else {
                const float r2 = pq[r];
                const float g2 = pq[g];
                const float b2 = pq[b];
                // BT.2020 to BT.709 primaries. This holds for linear light only, so it comes after
                // the PQ table and before the SDR encoding. Each row sums to about 1, which keeps
                // greys grey; a saturated BT.2020 green gives negative red, which EncodeSdr clips.
                o[0] = EncodeSdr(1.6605f * r2 - 0.5876f * g2 - 0.0728f * b2);
                o[1] = EncodeSdr(-0.1246f * r2 + 1.1329f * g2 - 0.0083f * b2);
                o[2] = EncodeSdr(-0.0182f * r2 - 0.1006f * g2 + 1.1187f * b2);
            }
        }
        o[3] = 255;
    }
    return true;
}

bool ConvertReadbackToRgba8(const PendingScreenshot& shot, std::vector<u8>& out) {
    // Host-cached memory need not be coherent: what the GPU wrote is fetched first.
    shot.readback->SyncMapped(0, shot.readback->SizeBytes());
    return ConvertPixelsToRgba8({shot.readback->MappedData(), shot.readback->MappedSize()},
                                shot.width, shot.height, shot.format, shot.hdr, out);
}

std::filesystem::path WriteNewScreenshotFile(const ScreenshotNames& names, u64 number,
                                             std::span<const u8> bytes) {
    // The picture is written whole under a name of its own first and then given its number's
    // name, so the folder never shows a part of one (a viewer, or a crash mid-write). A taken
    // name is never written over: the next number is tried, a bounded number of times.
    const std::filesystem::path first = names.PathFor(number);
    // The temporary file lies in the target folder because a rename cannot cross file systems.
    // Process id and number keep it apart from those of other processes and other files of this
    // one.
    const std::filesystem::path part =
        first.parent_path() / fmt::format(".shot_{}_{}.part", ::getpid(), number);
    int fd = -1;
    std::filesystem::path aside;
    const auto fail = [&](const std::filesystem::path& path, int error) {
        LOG_ERROR(Render_Vulkan, "Failed saving screenshot to {}: {}", path.string(),
                  Common::Host::ErrnoText(error));
        ::unlink(part.c_str());
        return std::filesystem::path{};
    };
    if (const int error = Common::Host::OpenOwnFile(part, O_WRONLY | O_TRUNC, 0644, fd, aside);
        error != 0) {
        return fail(first, error);
    }
    const int write_error = Common::Host::WriteAll(
        fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    // close comes first in the condition so that it runs even after a failed write. Its own
    // failure counts as well, since some file systems report a write error only then.
    if (::close(fd) != 0 || write_error != 0) {
        return fail(first, write_error != 0 ? write_error : errno);
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::filesystem::path path = names.PathFor(number);
        const int error = Common::Host::RenameNoReplace(part, path);
        if (error == EEXIST) {
            // The replacement comes from the shared sequence, not from number + 1, which may
            // belong to another file of the same taking: with 7 and 8 claimed and 7 taken on disk,
            // this file moves to 9 or later and 8 stays reserved.
            number = TakeScreenshotNumbers(1);
            continue;
        }
        if (error != 0) {
            return fail(path, error);
        }
        LOG_INFO(Render_Vulkan, "Saved screenshot: {}", path.string());
        return path;
    }
    LOG_ERROR(Render_Vulkan, "Failed saving screenshot to {}: every name is taken",
              names.PathFor(number).string());
    ::unlink(part.c_str());
    return {};
}

void SavePendingScreenshot(PendingScreenshot& shot) {
    if (shot.numbers.empty()) {
        return;
    }
    std::vector<u8> pixels;
    if (!ConvertReadbackToRgba8(shot, pixels)) {
        return;
    }
    std::vector<u8> png;
    if (!stbi_write_png_to_func(&WriteSink, &png, static_cast<int>(shot.width),
                                static_cast<int>(shot.height), 4, pixels.data(),
                                static_cast<int>(shot.width * 4)) ||
        png.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed saving screenshot to {}",
                  shot.names.PathFor(shot.numbers[0]).string());
        return;
    }
    // Every file of the taking holds the one encoding. The on-screen notice joins here once
    // the overlays' notifications exist.
    for (const u64 number : shot.numbers) {
        // The result is not needed: failures are logged inside, and one failed file does not stop
        // the rest.
        WriteNewScreenshotFile(shot.names, number, png);
    }
}

} // namespace Render::Vk
