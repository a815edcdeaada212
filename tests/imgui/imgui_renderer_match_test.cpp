// The overlay's renderer against Dear ImGui's own Vulkan back end (Debian's libimgui.a): one
// frame's draw data (the demo window, a mesh of more than 65,536 vertices drawn in pieces with
// vertex offsets, and commands clipped to a small rectangle) drawn by both on the CPU device
// must give the same picture, byte for byte.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <imgui.h>
#include <backends/imgui_impl_vulkan.h>
#include "imgui/imgui_core.h"
#include "render/vulkan/vk_test_device.h"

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

    // The stock back end over the same device, for a render pass into the second target.
    ImGuiIO& io = ImGui::GetIO();
    const ImTextureID our_font = io.Fonts->TexID;
    const char* const our_name = io.BackendRendererName;
    VkAttachmentDescription attachment{};
    attachment.format = Format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    const VkSubpassDependency after{0,
                                    VK_SUBPASS_EXTERNAL,
                                    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                    VK_PIPELINE_STAGE_TRANSFER_BIT,
                                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                    VK_ACCESS_TRANSFER_READ_BIT,
                                    0};
    VkRenderPassCreateInfo pass_info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    pass_info.dependencyCount = 1;
    pass_info.pDependencies = &after;
    VkRenderPass pass = VK_NULL_HANDLE;
    ASSERT_EQ(Dispatch().vkCreateRenderPass(Device(), &pass_info, nullptr, &pass), VK_SUCCESS);
    VkFramebufferCreateInfo fb_info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb_info.renderPass = pass;
    fb_info.attachmentCount = 1;
    fb_info.pAttachments = &targets[1].view;
    fb_info.width = Width;
    fb_info.height = Height;
    fb_info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(Dispatch().vkCreateFramebuffer(Device(), &fb_info, nullptr, &framebuffer),
              VK_SUCCESS);
    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = 4;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(Dispatch().vkCreateDescriptorPool(Device(), &pool_info, nullptr, &pool),
              VK_SUCCESS);

    ImGui_ImplVulkan_InitInfo init{};
    init.Instance = static_cast<VkInstance>(instance->GetInstance());
    init.PhysicalDevice = static_cast<VkPhysicalDevice>(instance->GetPhysicalDevice());
    init.Device = Device();
    init.QueueFamily = instance->GetQueueFamilyIndex();
    init.Queue = static_cast<VkQueue>(instance->GetGraphicsQueue());
    init.DescriptorPool = pool;
    init.MinImageCount = 2;
    init.ImageCount = 3;
    init.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    io.BackendRendererName = nullptr;
    ASSERT_TRUE(ImGui_ImplVulkan_Init(&init, pass));
    cmd = scheduler->CommandBuffer();
    ASSERT_TRUE(ImGui_ImplVulkan_CreateFontsTexture(cmd));
    const ImTextureID stock_font = io.Fonts->TexID;
    // The same draw data, its font commands pointed at the stock back end's font set.
    for (int l = 0; l < draw->CmdListsCount; ++l) {
        for (ImDrawCmd& c : draw->CmdLists[l]->CmdBuffer) {
            if (c.TextureId == our_font) {
                c.TextureId = stock_font;
            }
        }
    }
    const VkClearValue clear{};
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, {Width, Height}};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    Dispatch().vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(draw, cmd);
    Dispatch().vkCmdEndRenderPass(cmd);
    CopyOut(cmd, targets[1]);
    SubmitAndWait(targets[1]);
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    ImGui_ImplVulkan_Shutdown();
    io.Fonts->SetTexID(our_font);
    io.BackendRendererName = our_name;
    Dispatch().vkDestroyFramebuffer(Device(), framebuffer, nullptr);
    Dispatch().vkDestroyRenderPass(Device(), pass, nullptr);
    Dispatch().vkDestroyDescriptorPool(Device(), pool, nullptr);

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
