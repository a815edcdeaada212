// The overlay core on the CPU device with the validation layer: pictures of the texture
// manager uploaded in the frame that first draws them and freed after the GPU is done with
// them, the small-display rule, and the frame id.
#include <gtest/gtest.h>
#include <png.h>
#include <chrono>
#include <thread>
#include <vector>
#include <SDL.h>
#include <filesystem>
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_core.h"
#include "imgui/imgui_platform.h"
#include "imgui/imgui_texture.h"
#include "render/vulkan/vk_test_device.h"

namespace {

using namespace Render::Vk;

constexpr u32 Size = 64;

std::vector<u8> SolidPng(u32 width, u32 height, u32 rgba) {
    std::vector<u8> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        for (int c = 0; c < 4; ++c) {
            pixels[i + c] = static_cast<u8>(rgba >> (24 - 8 * c));
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<u8> png(size);
    png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr);
    png.resize(size);
    return png;
}

// Draws one picture over the whole display.
struct PictureLayer final : ImGui::Layer::Layer {
    void Draw() override {
        if (texture) {
            ImGui::GetForegroundDrawList()->AddImage(texture, {0, 0},
                                                     ImGui::GetIO().DisplaySize);
        }
    }
    ImTextureID texture = nullptr;
};

class ImGuiCoreTest : public Render::Vk::Test::VulkanDevice {
protected:
    void SetUp() override {
        VulkanDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        scheduler = std::make_unique<Scheduler>(*instance);
        auto& allocator = instance->GetAllocator();
        ASSERT_EQ(allocator.CreateImage(Render::Vk::Test::Image2D(VK_FORMAT_R8G8B8A8_UNORM, Size, Size,
                                                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT),
                                        {}, &target, &target_memory),
                  VK_SUCCESS);
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = target;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_R8G8B8A8_UNORM;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(Dispatch().vkCreateImageView(Device(), &view, nullptr, &target_view),
                  VK_SUCCESS);
        VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer.size = Size * Size * 4;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        AllocationInfo info{};
        ASSERT_EQ(allocator.CreateBuffer(buffer, {MemoryUsage::HostRandom}, &readback,
                                         &readback_memory, &info),
                  VK_SUCCESS);
        mapped = static_cast<const u8*>(info.mapped);
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
        ImGui::Layer::AddLayer(&layer);
    }

    void TearDown() override {
        if (scheduler) {
            ImGui::Layer::RemoveLayer(&layer);
            scheduler->Wait(scheduler->CurrentTick());
            ImGui::Core::Shutdown();
            ImGui::Layer::ApplyChanges();
            auto& allocator = instance->GetAllocator();
            Dispatch().vkDestroyImageView(Device(), target_view, nullptr);
            allocator.DestroyImage(target, target_memory);
            allocator.DestroyBuffer(readback, readback_memory);
            scheduler.reset();
        }
        VulkanDevice::TearDown();
    }

    VkDevice Device() const { return static_cast<VkDevice>(instance->GetDevice()); }

    // One overlay frame into the target, waited for; returns what NewFrame returned.
    u32 Frame(u32 width = Size, u32 height = Size) {
        const u32 id = ImGui::Core::NewFrame(false, width, height);
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        Barrier(cmd, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        ImGui::Core::Render(cmd, target_view, {width, height}, *scheduler);
        Barrier(cmd, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {Size, Size, 1};
        Dispatch().vkCmdCopyImageToBuffer(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          readback, 1, &region);
        const u64 tick = scheduler->CurrentTick();
        scheduler->Flush();
        scheduler->Wait(tick);
        EXPECT_EQ(instance->GetAllocator().Invalidate(readback_memory, 0, VK_WHOLE_SIZE),
                  VK_SUCCESS);
        return id;
    }

    void Barrier(VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to,
                 VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                 VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = src_stage;
        b.srcAccessMask = src_access;
        b.dstStageMask = dst_stage;
        b.dstAccessMask = dst_access;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = target;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &b;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    }

    u32 Pixel(u32 x, u32 y) const {
        const u8* p = mapped + (std::size_t{y} * Size + x) * 4;
        return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3];
    }

    static ImTextureID WaitForTexture(const ImGui::RefCountedTexture& picture) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (!picture.Done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
        return picture.GetTexture();
    }

    std::unique_ptr<Scheduler> scheduler;
    VkImage target = VK_NULL_HANDLE;
    MemoryAllocator::Allocation* target_memory = nullptr;
    VkImageView target_view = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE;
    MemoryAllocator::Allocation* readback_memory = nullptr;
    const u8* mapped = nullptr;
    PictureLayer layer;
};

TEST_F(ImGuiCoreTest, APictureIsDrawnInTheFrameThatFirstUsesItAndFreedAfterItsLastCopy) {
    const u32 before = ImGui::Core::PictureCount();
    {
        auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(2, 2, 0x0AC81EFF));
        layer.texture = WaitForTexture(picture);
        ASSERT_NE(layer.texture, nullptr);
        EXPECT_EQ(picture.Width(), 2u);
        EXPECT_EQ(ImGui::Core::PictureCount(), before + 1);
        EXPECT_EQ(Frame(), ImGui::Core::dockspace_host_id.load());
        EXPECT_EQ(Pixel(Size / 2, Size / 2), 0x0AC81EFFu);
        EXPECT_EQ(Pixel(0, Size - 1), 0x0AC81EFFu);
        Frame();
        EXPECT_EQ(Pixel(Size / 2, Size / 2), 0x0AC81EFFu) << "drawn again without a copy";
        layer.texture = nullptr;
    }
    // The last copy went after the GPU finished the frames that drew it; the next frames free
    // it (the first gives it the current tick, the next sees the GPU past it).
    Frame();
    Frame();
    EXPECT_EQ(ImGui::Core::PictureCount(), before);
}

TEST_F(ImGuiCoreTest, APictureDroppedBeforeItsCopyIsFreedWithoutOne) {
    const u32 before = ImGui::Core::PictureCount();
    {
        auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(4, 1, 0xFF0000FF));
        ASSERT_NE(WaitForTexture(picture), nullptr);
    }
    Frame();
    EXPECT_EQ(ImGui::Core::PictureCount(), before);
}

TEST_F(ImGuiCoreTest, TheOverlaysSettingsAreWrittenToTheEngineFolderAtShutdown) {
    const auto ini = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "imgui.ini";
    std::error_code ec;
    std::filesystem::remove(ini, ec);
    Frame();
    scheduler->Wait(scheduler->CurrentTick());
    ImGui::Core::Shutdown();
    EXPECT_TRUE(std::filesystem::is_regular_file(ini)) << ini;
}

TEST_F(ImGuiCoreTest, ASmallDisplayDrawsNoLayerAndClearsTheTarget) {
    auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(1, 1, 0x102030FF));
    layer.texture = WaitForTexture(picture);
    ASSERT_NE(layer.texture, nullptr);
    EXPECT_EQ(Frame(15, Size), 0u);
    EXPECT_EQ(Pixel(4, 4), 0u) << "cleared to transparent black, no layer drawn";
    EXPECT_NE(Frame(16, 16), 0u);
    EXPECT_EQ(Pixel(4, 4), 0x102030FFu);
    layer.texture = nullptr;
}

TEST_F(ImGuiCoreTest, AColourFormatChangeDrawsIntoTheNewFormat) {
    ImGui::Core::SetColorFormat(VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(ImGui::Core::ColorFormat(), VK_FORMAT_B8G8R8A8_UNORM);
    ImGui::Core::SetColorFormat(VK_FORMAT_R8G8B8A8_UNORM);
    auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(1, 1, 0x405060FF));
    layer.texture = WaitForTexture(picture);
    Frame();
    EXPECT_EQ(Pixel(1, 1), 0x405060FFu);
    layer.texture = nullptr;
}

// A focused window with a button, as a system dialog draws it.
struct DialogLayer final : ImGui::Layer::Layer {
    void Draw() override {
        ImGui::SetNextWindowPos({4, 4});
        ImGui::SetNextWindowSize({40, 40});
        if (!focused) {
            ImGui::SetNextWindowFocus();
            focused = true;
        }
        ImGui::Begin("Dialog", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::Button("OK");
        ImGui::End();
    }
    bool focused = false;
};

TEST_F(ImGuiCoreTest, EventsAreTakenWhileADialogHasTheFocus) {
    SDL_Event down{};
    down.type = SDL_KEYDOWN;
    down.key.keysym.scancode = SDL_SCANCODE_RETURN;
    SDL_Event up = down;
    up.type = SDL_KEYUP;
    Frame();
    EXPECT_FALSE(ImGui::Core::ProcessEvent(down)) << "no overlay window";
    DialogLayer dialog;
    ImGui::Layer::AddLayer(&dialog);
    for (int i = 0; i < 3; ++i) {
        Frame();
    }
    EXPECT_TRUE(ImGui::Core::ProcessEvent(down));
    EXPECT_FALSE(ImGui::Core::ProcessEvent(up)) << "a release is never taken";
    ImGui::Core::AcquireGamepadInputCapture();
    EXPECT_FALSE(ImGui::Core::ProcessEvent(down)) << "the settings window reads keys itself";
    ImGui::Core::ReleaseGamepadInputCapture();
    ImGui::Layer::RemoveLayer(&dialog);
    Frame();
    Frame();
    EXPECT_FALSE(ImGui::Core::ProcessEvent(down)) << "the dialog closed";
}

// The calls the overlay posts for the window's thread, counted (no window here to run them).
int g_posted = 0;
void CountPost(ImGui::Platform::MainThreadCall) {
    ++g_posted;
}

TEST_F(ImGuiCoreTest, TheCursorRuleFollowsTheSettingsAndMenuModeAndPostsOnlyChanges) {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    const s32 timeout = settings->GetCursorHideTimeout();
    settings->SetCursorHideTimeout(0); // a resting mouse hides the cursor at once
    ImGui::Platform::SetMainThreadPoster(&CountPost);
    g_posted = 0;
    Frame();
    EXPECT_EQ(g_posted, 1) << "the first frame sets the cursor";
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 20;
    motion.motion.y = 30;
    ImGui::Core::ProcessEvent(motion);
    Frame();
    Frame();
    EXPECT_EQ(g_posted, 1) << "still hidden: nothing new to post";
    ImGui::GameMenuMouse::menuMode = true;
    Frame();
    EXPECT_EQ(g_posted, 2) << "menu mode shows it";
    Frame();
    EXPECT_EQ(g_posted, 2);
    ImGui::GameMenuMouse::menuMode = false;
    Frame();
    EXPECT_EQ(g_posted, 3) << "hidden again with menu mode off";
    ImGui::Platform::SetMainThreadPoster(nullptr);
    settings->SetCursorHideTimeout(timeout);
}

} // namespace
