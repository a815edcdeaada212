// Screenshots: the game's display image as the game drew it ("game"), or the presented image
// with the overlays ("hud"). A frame records a GPU copy into a host-readable buffer; a
// scheduler's pending-operations thread, once the GPU passed that work, converts the pixels to
// RGBA8 and writes PNG files into the screenshots folder. An existing file is never written
// over: a name that is taken moves on to the next number.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render {
class Buffer;
struct PresenterRequests;
} // namespace Render

namespace Render::Vk {

class Instance;

/// How one taking's files are named: "{serial}_{stamp}_{kind}_{number:06}.png" in `folder`.
struct ScreenshotNames {
    std::filesystem::path folder;
    std::string serial; ///< only letters, digits, '-' and '_'; "UNKNOWN" when empty
    std::string stamp;  ///< local time "%Y%m%d_%H%M%S_mmm"
    bool with_overlays = false;

    std::filesystem::path PathFor(u64 number) const;
};

/// The serial as it goes into a file name.
std::string ScreenshotSerial(std::string_view serial);
/// The process-wide sequence number: `count` consecutive values, the first returned.
u64 TakeScreenshotNumbers(u64 count);

/// The game screenshots the next prepared frame takes: the pending requests, at least one while
/// a burst is running (which then has one frame less to go).
u32 TakeGameScreenshotRequests(PresenterRequests& requests);

/// One taking: its files, its readback buffer and what the copied bytes are.
struct PendingScreenshot {
    /// Names in the user's screenshots folder (made when missing), for the game's serial, now.
    PendingScreenshot(const Instance& instance, bool with_overlays, u32 count, u32 width,
                      u32 height, VkFormat format, bool hdr);
    /// Names as given (tests).
    PendingScreenshot(const Instance& instance, ScreenshotNames names, u32 count, u32 width,
                      u32 height, VkFormat format, bool hdr);
    ~PendingScreenshot();

    /// Records into `cmd` the copy of the whole image (in `layout`, left there again) into the
    /// readback buffer, with the barrier that makes the bytes visible to the host.
    void RecordCopy(VkCommandBuffer cmd, VkImage image, VkImageLayout layout) const;

    ScreenshotNames names;
    std::vector<u64> numbers;
    std::unique_ptr<Buffer> readback;
    u32 width = 0;
    u32 height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    bool hdr = false;
};

/// `width` x `height` pixels of `format` (tightly packed) as RGBA8 with alpha 255; false (with
/// a log line) for a short source or a format without a conversion.
bool ConvertPixelsToRgba8(std::span<const u8> source, u32 width, u32 height, VkFormat format,
                          bool hdr, std::vector<u8>& out);
/// The record's readback (made visible to the host first) as RGBA8.
bool ConvertReadbackToRgba8(const PendingScreenshot& shot, std::vector<u8>& out);

/// Writes the bytes into a file that did not exist: the path of `number`, else of the next
/// free number. The path written, or empty (logged) when none could be.
std::filesystem::path WriteNewScreenshotFile(const ScreenshotNames& names, u64 number,
                                             std::span<const u8> bytes);

/// Converts, encodes once and writes every file of the record; logs each result. Runs on a
/// scheduler's pending-operations thread.
void SavePendingScreenshot(PendingScreenshot& shot);

} // namespace Render::Vk
