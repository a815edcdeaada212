// The menu probe: its menu gates and probed region, and on the CPU device (synchronisation
// validation) the copy of a colour-target picture handed to the analysis once the GPU is done,
// on every second eligible frame and never while one is in flight.

#include <cstring>
#include <gtest/gtest.h>
#include "common/perf_counters.h"
#include "render/live_settings.h"
#include "render/vulkan/menu_probe.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_test_device.h"
#include "support/wait.h"

namespace Render::Vk {
namespace {

// The gates are checked by table, with a case for each reason to refuse and cases on both sides of
// the flip limit.
TEST(MenuProbeGates, WantedInMenuModeAndWithinTwoFlipsOfAMenuDraw) {
    struct Case {
        const char* name;
        MenuProbeFlags flags;
        bool want;
    };
    // The last two numbers are the draw marker and the flip count. A marker of 10 at flip 9 is the
    // state right after a draw, because NoteDraw stores the frame count plus one. Flip 12 is two
    // past the marker and passes, flip 13 is refused. A marker of 0 stands for no draw, so 0 and 0
    // is refused although the distance is zero.
    const Case cases[] = {
        {"menu draw this flip", {true, false, false, true, 10, 9}, true},
        {"two flips after", {true, false, false, true, 10, 12}, true},
        {"three flips after", {true, false, false, true, 10, 13}, false},
        {"no menu draw seen", {true, false, false, true, 0, 0}, false},
        {"not wanted", {false, false, false, true, 10, 10}, false},
        {"not in menu mode", {true, false, false, false, 10, 10}, false},
        {"follows a running clock", {true, false, true, true, 10, 10}, false},
        {"follows a stopped clock", {true, true, true, true, 10, 10}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MenuProbeAllowed(c.flags), c.want) << c.name;
    }
}

// Only the menu backdrop's vertex shader marks the menu as seen, in the frame after the
// current one; the probe's gate and the settings window read that one mark.
TEST(MenuProbeGates, TheBackdropsDrawMarksTheMenuSeenInTheNextFrame) {
    auto& frames = Common::Perf::FrameCounter();
    // The frame counter and the menu mark are global to the process, so the old count is saved
    // here and put back at the end, and the mark goes back to 0.
    const u64 frames_before = frames.load();
    LiveSettings::menu_seen_frame.store(0);
    // Other hashes, zero included, must leave the mark at 0.
    MenuProbe::NoteDraw(0xb94242a8);
    MenuProbe::NoteDraw(0);
    EXPECT_EQ(LiveSettings::menu_seen_frame.load(), 0u);
    frames.store(40);
    MenuProbe::NoteDraw(MenuProbe::MenuBackdropShaderHash);
    EXPECT_EQ(LiveSettings::menu_seen_frame.load(), 41u);
    frames.store(43);
    // The flags take both globals as they stand: 43 is two past the mark of 41, the last flip at
    // which the gate still opens.
    const MenuProbeFlags flags = CurrentMenuProbeFlags();
    EXPECT_EQ(flags.draw_marker, 41u);
    EXPECT_EQ(flags.flip_count, 43u);
    LiveSettings::menu_seen_frame.store(0);
    frames.store(frames_before);
}

TEST(MenuProbeGates, TheRegionIsTheReferenceScreenScaledToTheImage) {
    // The scale is the image size over a 1920x1080 reference: 3840 / 1920 and 2160 / 1080 both
    // give 2.
    const auto big = MenuProbeRegion(VK_FORMAT_B8G8R8A8_UNORM, 3840, 2160);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->width, 3840u);
    EXPECT_EQ(big->height, 2160u);
    EXPECT_FALSE(big->rgba);
    EXPECT_EQ(big->sx, 2.0f);
    EXPECT_EQ(big->sy, 2.0f);
    // The region carries the channel order, so the sRGB variant counts as rgba while the BGRA
    // format above does not. A 10-bit format or a zero width gives no region at all.
    EXPECT_TRUE(MenuProbeRegion(VK_FORMAT_R8G8B8A8_SRGB, 64, 36)->rgba);
    EXPECT_FALSE(MenuProbeRegion(VK_FORMAT_A2R10G10B10_UNORM_PACK32, 64, 36).has_value());
    EXPECT_FALSE(MenuProbeRegion(VK_FORMAT_R8G8B8A8_UNORM, 0, 36).has_value());
}

// Fixture that collects what the probe hands to its analyser and owns the images and buffers the
// tests draw from.
class MenuProbeOnDevice : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        // The callback captures this fixture, so TearDown has to remove it before the object goes.
        // It copies the pixels so that a test can compare them after the call has returned.
        Render::MenuProbe::SetAnalyser([this](std::span<const u8> pixels, u32 w, u32 h, u32 stride,
                                             bool rgba, float sx, float) {
            std::scoped_lock lock{seen_lock};
            seen.push_back({std::vector<u8>(pixels.begin(), pixels.end()), w, h, stride, rgba, sx});
        });
    }
    // The order matters: the GPU finishes, the probe's pending copy is handed over, the probe
    // releases its resources, and only then do the images go that its copies read from.
    void TearDown() override {
        if (!IsSkipped()) {
            Finish();
            ASSERT_GE(::Test::MsUntil([&] { return !probe.InFlight(); }), 0.0);
            probe.Release();
            for (auto& [image, memory] : images) {
                instance->GetAllocator().DestroyImage(image, memory);
            }
            for (auto& [buffer, memory] : buffers) {
                instance->GetAllocator().DestroyBuffer(buffer, memory);
            }
        }
        // Stands outside the skip check because SetUp installs the analyser even when the device
        // test is skipped.
        Render::MenuProbe::SetAnalyser({});
        RuntimeDevice::TearDown();
    }
    void Barrier(VkImage image, VkImageLayout from, VkImageLayout to) {
        Render::Vk::Test::ColorBarrier(scheduler->CommandBuffer(), image, from, to);
    }
    /// A colour target holding bytes 0, 1, 2 ... in colour-attachment layout.
    RawProbeImage Target(u32 w, u32 h) {
        VkImage image;
        MemoryAllocator::Allocation* memory;
        // The image is a transfer destination for the fill below and a transfer source for the
        // probe's copy.
        const VkImageCreateInfo info = Render::Vk::Test::Image2D(
            VK_FORMAT_R8G8B8A8_UNORM, w, h,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        Check(instance->GetAllocator().CreateImage(info, {}, &image, &memory), "image");
        images.emplace_back(image, memory);
        VkBufferCreateInfo binfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        binfo.size = u64{w} * h * 4;
        binfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VkBuffer buffer;
        MemoryAllocator::Allocation* bmem;
        AllocationInfo mapped{};
        Check(instance->GetAllocator().CreateBuffer(binfo, {MemoryUsage::HostRandom}, &buffer,
                                                    &bmem, &mapped),
              "buffer");
        // The copy is only recorded here, so the staging buffer has to live until the GPU has run
        // it; TearDown destroys it.
        buffers.emplace_back(buffer, bmem);
        auto* bytes = static_cast<u8*>(mapped.mapped);
        // Byte i is i * 7 + w modulo 256, so a width of 48 starts 48, 55, 62. The width in the
        // formula makes pictures of different widths differ from their first byte.
        for (u64 i = 0; i < binfo.size; ++i) {
            bytes[i] = static_cast<u8>(i * 7 + w);
        }
        // Coming from the undefined layout drops the old contents, which is fine because the copy
        // covers the whole image.
        Barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), buffer, image,
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        Barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        return {image, VK_FORMAT_R8G8B8A8_UNORM, w, h};
    }
    std::size_t Seen() {
        std::scoped_lock lock{seen_lock};
        return seen.size();
    }

    struct Picture {
        std::vector<u8> pixels;
        u32 width, height, stride;
        bool rgba;
        float sx;
    };
    MenuProbeReadback probe;
    // Marker and flip count are equal, so the gates pass on each call and only the every-second
    // rule and the in-flight state decide.
    const MenuProbeFlags menu{true, false, false, true, 5, 5};
    std::mutex seen_lock;
    std::vector<Picture> seen;
    std::vector<std::pair<VkImage, MemoryAllocator::Allocation*>> images;
    std::vector<std::pair<VkBuffer, MemoryAllocator::Allocation*>> buffers;
};

TEST_F(MenuProbeOnDevice, EverySecondEligibleFrameIsProbedAndNoneWhileOneIsInFlight) {
    const RawProbeImage target = Target(48, 27);
    probe.Request(*instance, *scheduler, target, menu); // the first of two: skipped
    EXPECT_FALSE(probe.InFlight());
    probe.Request(*instance, *scheduler, target, menu);
    EXPECT_TRUE(probe.InFlight());
    // In flight: the gates' calls are counted, nothing is copied or queued.
    probe.Request(*instance, *scheduler, target, menu);
    probe.Request(*instance, *scheduler, target, menu);
    EXPECT_EQ(probe.Calls(), 4u);
    Finish();
    // Waits for the flag as well as the picture, since a request made while the probe is still in
    // flight would only be counted.
    ASSERT_GE(::Test::MsUntil([&] { return Seen() == 1 && !probe.InFlight(); }), 0.0);
    std::vector<u8> want(48 * 27 * 4);
    for (std::size_t i = 0; i < want.size(); ++i) {
        want[i] = static_cast<u8>(i * 7 + 48);
    }
    {
        std::scoped_lock lock{seen_lock};
        EXPECT_EQ(seen[0].pixels, want);
        EXPECT_EQ(seen[0].width, 48u);
        // The stride is in pixels, 48, not in bytes, which would be 192.
        EXPECT_EQ(seen[0].stride, 48u);
        EXPECT_TRUE(seen[0].rgba);
        EXPECT_FLOAT_EQ(seen[0].sx, 48.0f / 1920.0f);
    }
    // A new size: a new buffer before the next copy.
    const RawProbeImage larger = Target(64, 36);
    // Four calls have been counted, so this pair again goes skip, then copy.
    probe.Request(*instance, *scheduler, larger, menu);
    probe.Request(*instance, *scheduler, larger, menu);
    Finish();
    ASSERT_GE(::Test::MsUntil([&] { return Seen() == 2 && !probe.InFlight(); }), 0.0);
    std::scoped_lock lock{seen_lock};
    EXPECT_EQ(seen[1].width, 64u);
    EXPECT_EQ(seen[1].pixels.size(), 64u * 36 * 4);
    // Byte 4 is 4 * 7 + 64 = 92.
    EXPECT_EQ(seen[1].pixels[4], static_cast<u8>(4 * 7 + 64));
}

TEST_F(MenuProbeOnDevice, OutsideAMenuOrInAnotherFormatNothingIsProbed) {
    const RawProbeImage target = Target(32, 18);
    MenuProbeFlags outside = menu;
    outside.menu_mode = false;
    for (int i = 0; i < 4; ++i) {
        probe.Request(*instance, *scheduler, target, outside);
    }
    // Calls refused by the menu gate are not even counted; four counted ones would have been
    // enough for a copy.
    EXPECT_EQ(probe.Calls(), 0u);
    RawProbeImage ten_bit = target;
    ten_bit.format = VK_FORMAT_A2R10G10B10_UNORM_PACK32;
    // Asked twice because a single request would be skipped anyway and prove nothing about the
    // format.
    probe.Request(*instance, *scheduler, ten_bit, menu);
    probe.Request(*instance, *scheduler, ten_bit, menu);
    EXPECT_FALSE(probe.InFlight());
    Finish();
    EXPECT_EQ(Seen(), 0u);
}

} // namespace
} // namespace Render::Vk
