// The overlay's renderer against Dear ImGui's own Vulkan back end (Debian's libimgui.a): one
// frame's draw data (the demo window, a mesh of more than 65,536 vertices drawn in pieces with
// vertex offsets, and commands clipped to a small rectangle) drawn by both on the CPU device
// must give the same picture, byte for byte.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <imgui.h>
#include "imgui/imgui_core.h"
#include "render/vulkan/vk_test_device.h"
#include "support/stock_imgui_vulkan.h"

namespace {

using namespace Render::Vk;

constexpr u32 Width = 640;
constexpr u32 Height = 480;
constexpr VkFormat Format = VK_FORMAT_R8G8B8A8_UNORM;

// The demo window, a dense mesh over the lower part of the display, and a clipped strip.
struct BusyLayer final : ImGui::Layer::Layer {
    void Draw() override {
        // The demo places itself at its first frame; from the second on it stands here.
        ImGui::SetWindowPos("Dear ImGui Demo", {10, 10});
        ImGui::SetWindowSize("Dear ImGui Demo", {420, 300});
        ImGui::ShowDemoWindow();
        ImDrawList* list = ImGui::GetForegroundDrawList();
        // 240 x 73 cells of two triangles, four vertices a cell: 70,080 vertices.
        for (int y = 0; y < 73; ++y) {
            for (int x = 0; x < 240; ++x) {
                const ImVec2 a{20.0f + x * 2.5f, 320.0f + y * 2.0f};
                const ImU32 colour = IM_COL32(x, y * 3, 255 - x, 128 + (x + y) % 128);
                list->AddRectFilled(a, {a.x + 2.0f, a.y + 1.5f}, colour);
            }
        }
        list->PushClipRect({450, 40}, {520, 90});
        list->AddRectFilled({400, 20}, {620, 120}, IM_COL32(40, 200, 90, 200));
        list->AddText({440, 50}, IM_COL32_WHITE, "clipped text that runs past its box");
        list->PopClipRect();
    }
};

class OverlayRendererMatch : public Render::Vk::Test::VulkanDevice {
protected:
    void SetUp() override {
        VulkanDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        scheduler = std::make_unique<Scheduler>(*instance);
        auto& allocator = instance->GetAllocator();
        for (Target& t : targets) {
            ASSERT_EQ(allocator.CreateImage(
                          Render::Vk::Test::Image2D(Format, Width, Height,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT),
                          {}, &t.image, &t.memory),
                      VK_SUCCESS);
            VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view.image = t.image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = Format;
            view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            ASSERT_EQ(Dispatch().vkCreateImageView(Device(), &view, nullptr, &t.view),
                      VK_SUCCESS);
            VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
            buffer.size = Width * Height * 4;
            buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            AllocationInfo info{};
            ASSERT_EQ(allocator.CreateBuffer(buffer, {MemoryUsage::HostRandom}, &t.readback,
                                             &t.readback_memory, &info),
                      VK_SUCCESS);
            t.mapped = static_cast<const u8*>(info.mapped);
        }
        ImGui::Core::Initialize(*instance, 3, Format);
        ImGui::Layer::AddLayer(&layer);
    }

    void TearDown() override {
        if (scheduler) {
            ImGui::Layer::RemoveLayer(&layer);
            scheduler->Wait(scheduler->CurrentTick());
            ImGui::Core::Shutdown();
            ImGui::Layer::ApplyChanges();
            auto& allocator = instance->GetAllocator();
            for (Target& t : targets) {
                Dispatch().vkDestroyImageView(Device(), t.view, nullptr);
                allocator.DestroyImage(t.image, t.memory);
                allocator.DestroyBuffer(t.readback, t.readback_memory);
            }
            scheduler.reset();
        }
        VulkanDevice::TearDown();
    }

    VkDevice Device() const { return static_cast<VkDevice>(instance->GetDevice()); }

    struct Target {
        VkImage image = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* memory = nullptr;
        VkImageView view = VK_NULL_HANDLE;
        VkBuffer readback = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* readback_memory = nullptr;
        const u8* mapped = nullptr;
    };

    static void Barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &b;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    }

    static void CopyOut(VkCommandBuffer cmd, const Target& t) {
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {Width, Height, 1};
        Dispatch().vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          t.readback, 1, &region);
    }

    void SubmitAndWait(const Target& t) {
        const u64 tick = scheduler->CurrentTick();
        scheduler->Flush();
        scheduler->Wait(tick);
        ASSERT_EQ(instance->GetAllocator().Invalidate(t.readback_memory, 0, VK_WHOLE_SIZE),
                  VK_SUCCESS);
    }

    std::unique_ptr<Scheduler> scheduler;
    Target targets[2];
    BusyLayer layer;
};

TEST_F(OverlayRendererMatch, SameDrawDataGivesTheStockBackEndsPicture) {
    // Ours: the second overlay frame (windows show from their second frame on; the first
    // uploads the font picture).
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_NE(ImGui::Core::NewFrame(false, Width, Height), 0u);
        cmd = scheduler->CommandBuffer();
        Barrier(cmd, targets[0].image, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        ImGui::Core::Render(cmd, targets[0].view, {Width, Height}, *scheduler);
        Barrier(cmd, targets[0].image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        CopyOut(cmd, targets[0]);
        SubmitAndWait(targets[0]);
    }

    ImDrawData* draw = ImGui::GetDrawData();
    ASSERT_NE(draw, nullptr);
    ASSERT_GT(draw->TotalVtxCount, 70'000);
    bool offset_seen = false;
    for (int l = 0; l < draw->CmdListsCount; ++l) {
        for (const ImDrawCmd& c : draw->CmdLists[l]->CmdBuffer) {
            offset_seen |= c.VtxOffset > 0;
        }
    }
    EXPECT_TRUE(offset_seen) << "the mesh did not need vertex offsets";

    // The stock back end over the same device, for a render pass into the second target, with
    // the same draw data, its font commands pointed at the stock back end's font set.
    {
        const ImTextureID our_font = ImGui::GetIO().Fonts->TexID;
        ::Test::StockImGuiVulkan stock;
        cmd = scheduler->CommandBuffer();
        ASSERT_TRUE(stock.Init(*instance, targets[1].view, Format, {Width, Height},
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, cmd));
        ::Test::StockImGuiVulkan::UseFont(draw, our_font, stock.Font());
        stock.Draw(draw, cmd);
        CopyOut(cmd, targets[1]);
        SubmitAndWait(targets[1]);
    }

    u64 differing = 0;
    u64 drawn = 0;
    u32 first_x = 0, first_y = 0;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const std::size_t at = (std::size_t{y} * Width + x) * 4;
            const u8* a = targets[0].mapped + at;
            const u8* b = targets[1].mapped + at;
            drawn += a[3] != 0;
            if (std::memcmp(a, b, 4) != 0) {
                if (differing++ == 0) {
                    first_x = x;
                    first_y = y;
                }
            }
        }
    }
    EXPECT_GT(drawn, u64{Width} * Height / 4) << "too little was drawn to compare";
    EXPECT_EQ(differing, 0u) << "first difference at " << first_x << ", " << first_y;
    // The clip rectangle held: right of it, inside the green box's area, nothing was drawn.
    const u8* outside = targets[0].mapped + (std::size_t{60} * Width + 560) * 4;
    EXPECT_EQ(outside[3], 0);
    const u8* inside = targets[0].mapped + (std::size_t{45} * Width + 455) * 4;
    EXPECT_EQ(inside[3], 200);
}

} // namespace
