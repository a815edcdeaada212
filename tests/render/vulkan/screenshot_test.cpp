// Screenshot names, request taking, pixel conversions and files that are never written over.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/inotify.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include "render/presenter_requests.h"
#include "render/vulkan/vk_screenshot.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

// Checks the screenshot path stage by stage without a device: how a name is built, how many shots
// a frame takes from the waiting requests, how pixels read back become RGBA8, and how finished
// bytes reach the disk. Each stage gets hand-made input, so no test carries a picture from one
// stage to the next. The file tests take their number from TakeScreenshotNumbers and work in a
// temporary folder named with the process id, which they clear before use and remove at the end.
TEST(ScreenshotNames, SerialKeepsLettersDigitsDashAndUnderscore) {
    EXPECT_EQ(ScreenshotSerial("AB CD.1"), "AB_CD_1");
    EXPECT_EQ(ScreenshotSerial("CUSA-51807_x"), "CUSA-51807_x");
    // Two dots and a slash, twice, make six underscores before the x, so a serial can't lead out
    // of the screenshot folder.
    EXPECT_EQ(ScreenshotSerial("../../x"), "______x");
    EXPECT_EQ(ScreenshotSerial(""), "UNKNOWN");
    ScreenshotNames names{"/shots", "CUSA51807", "20250102_030405_006", false};
    // Six digits are a minimum width: 7 is padded to 000007, while 1234567 below keeps all its
    // seven digits.
    EXPECT_EQ(names.PathFor(7).string(), "/shots/CUSA51807_20250102_030405_006_game_000007.png");
    names.with_overlays = true;
    EXPECT_EQ(names.PathFor(1234567).filename().string(),
              "CUSA51807_20250102_030405_006_hud_1234567.png");
}

TEST(ScreenshotRequests, ABurstGivesOneShotAFrameAndPendingShotsComeFirst) {
    PresenterRequests requests;
    requests.burst_countdown = 3;
    requests.screenshots = 2;
    // The pending shots and the burst share this frame: both pending shots are taken and the
    // countdown still goes from 3 to 2, so the answer is 2 and not 3. If the burst waited for
    // them, a third 1 would follow below.
    EXPECT_EQ(TakeGameScreenshotRequests(requests), 2u);
    EXPECT_EQ(TakeGameScreenshotRequests(requests), 1u);
    EXPECT_EQ(TakeGameScreenshotRequests(requests), 1u);
    EXPECT_EQ(TakeGameScreenshotRequests(requests), 0u);
    EXPECT_EQ(requests.burst_countdown.load(), 0);
}

TEST(ScreenshotConversion, EachCopiedFormatBecomesOpaqueRgba8) {
    struct Case {
        const char* name;
        VkFormat format;
        bool hdr;
        std::array<u8, 4> source;
        std::array<u8, 4> want;
    };
    // Splits a packed pixel into bytes, lowest first, as a little-endian host holds it in memory:
    // 0x3FF00000 gives 00, 00, F0, 3F.
    const auto word = [](u32 w) {
        return std::array<u8, 4>{static_cast<u8>(w), static_cast<u8>(w >> 8),
                                 static_cast<u8>(w >> 16), static_cast<u8>(w >> 24)};
    };
    // Bits 20 to 29 are red in A2R10G10B10 and blue in A2B10G10R10, so the same word in both rows
    // shows up swapped channels. Half red is 512 of 1023, which comes to 128 whether it is scaled
    // to 255 and rounded or shifted right by 2. Alpha is 0 in each source and must still come out
    // as 255.
    const Case cases[] = {
        {"rgba", VK_FORMAT_R8G8B8A8_SRGB, false, {10, 20, 30, 0}, {10, 20, 30, 255}},
        {"bgra", VK_FORMAT_B8G8R8A8_UNORM, false, {10, 20, 30, 0}, {30, 20, 10, 255}},
        {"10-bit red", VK_FORMAT_A2R10G10B10_UNORM_PACK32, false, word(0x3FF00000),
         {255, 0, 0, 255}},
        {"10-bit half red", VK_FORMAT_A2R10G10B10_UNORM_PACK32, false, word(512u << 20),
         {128, 0, 0, 255}},
        {"10-bit abgr blue", VK_FORMAT_A2B10G10R10_UNORM_PACK32, false, word(0x3FF00000),
         {0, 0, 255, 255}},
        {"PQ white", VK_FORMAT_A2R10G10B10_UNORM_PACK32, true, word(0x3FFFFFFF),
         {255, 255, 255, 255}},
        {"PQ black", VK_FORMAT_A2R10G10B10_UNORM_PACK32, true, word(0), {0, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> out;
        ASSERT_TRUE(ConvertPixelsToRgba8(c.source, 1, 1, c.format, c.hdr, out));
        EXPECT_EQ(out, (std::vector<u8>{c.want.begin(), c.want.end()}));
    }
}

TEST(ScreenshotConversion, AShortReadbackOrAnUnknownFormatGivesNothing) {
    ::Test::LogCapture log;
    std::vector<u8> out;
    const std::vector<u8> four(4);
    // Two pixels at 4 bytes each need 8 bytes and only 4 are there; converting anyway would read
    // past the end.
    EXPECT_FALSE(ConvertPixelsToRgba8(four, 2, 1, VK_FORMAT_R8G8B8A8_UNORM, false, out));
    EXPECT_TRUE(log.Contains("Screenshot readback buffer size mismatch (have 4, need 8)"));
    // Eight bytes do hold one pixel of four 16-bit channels, so only the format can be the reason
    // for this refusal.
    const std::vector<u8> eight(8);
    EXPECT_FALSE(ConvertPixelsToRgba8(eight, 1, 1, VK_FORMAT_R16G16B16A16_SFLOAT, false, out));
    EXPECT_TRUE(log.Contains("Unsupported screenshot format: R16G16B16A16Sfloat"));
}

TEST(ScreenshotFiles, ATakenNameIsNeverWrittenOverTheNextNumberIsUsed) {
    ::Test::LogCapture log;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("vantor_shots_" + std::to_string(::getpid()));
    // Process ids come round again, so a run that stopped early may have left a folder of this
    // name with files in it.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const ScreenshotNames names{folder, "SERIAL", "20250102_030405_006", false};
    const u64 number = TakeScreenshotNumbers(1);
    {
        // The stream closes at the end of this block, so the text is in the file before the writer
        // meets the taken name.
        std::ofstream existing{names.PathFor(number), std::ios::binary};
        existing << "the player's file";
    }
    const std::vector<u8> bytes{1, 2, 3};
    const auto written = WriteNewScreenshotFile(names, number, bytes);
    // An empty path means failure. The test stops here because file_size below would throw for it.
    ASSERT_FALSE(written.empty());
    EXPECT_NE(written, names.PathFor(number));
    std::ifstream kept{names.PathFor(number), std::ios::binary};
    const std::string text{std::istreambuf_iterator<char>{kept}, {}};
    EXPECT_EQ(text, "the player's file");
    EXPECT_EQ(std::filesystem::file_size(written), 3u);
    EXPECT_TRUE(log.Contains("Saved screenshot: " + written.string()));
    std::filesystem::remove_all(folder);
}

// A viewer watching the folder (or a test waiting for the file) never finds a part of a
// picture at its name: the name comes whole, by a rename, and nothing else is left behind.
TEST(ScreenshotFiles, APictureComesUnderItsNameWhole) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("vantor_shots_whole_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
    // another event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch has to be in place before the write, since inotify reports only what happens after
    // it is added.
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
    const ScreenshotNames names{folder, "SERIAL", "20250102_030405_006", true};
    const std::vector<u8> bytes(1 << 20, 0x5a);
    const auto written = WriteNewScreenshotFile(names, TakeScreenshotNumbers(1), bytes);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(std::filesystem::file_size(written), bytes.size());
    std::vector<std::string> seen;
    // The bytes are read through an inotify_event pointer, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char events[16384];
    for (ssize_t n; (n = ::read(watch, events, sizeof(events))) > 0;) {
        for (char* at = events; at < events + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Events for other names are passed over, which leaves the writer free to fill a
            // temporary file in the same folder. A len of 0 means that the event carries no name
            // to compare.
            if (event->len > 0 && written.filename() == event->name) {
                seen.push_back(event->mask & IN_MOVED_TO ? "renamed in" : "written in place");
            }
            // Records differ in size: len counts the name with its padding, so a step of the
            // struct's size alone would land inside the name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(seen, std::vector<std::string>{"renamed in"});
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{written.filename().string()});
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace Render::Vk
