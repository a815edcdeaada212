/*
 * Draws ImGui draw data with the library's stock Vulkan back end into one colour view. Init builds
 * the pass, the framebuffer and the descriptor pool, then starts the back end and records its font
 * upload, and Draw records a pass with what Init left in the members. The stock back end works in
 * the same ImGui context as the program's own renderer, so Init swaps the context's renderer name
 * and font id around the stock calls. Handles go straight into members, which lets the destructor
 * clear up after an Init that stopped half way.
 */
#include "support/stock_imgui_vulkan.h"

#include <backends/imgui_impl_vulkan.h>
#include <cstring>
#include "imgui/imgui_core.h"
#include "render/vulkan/vk_instance.h"

namespace Test {

StockImGuiVulkan::~StockImGuiVulkan() {
    // The back end goes first, as it holds a descriptor set from the pool and a pipeline made for
    // the pass. The null checks below cover an Init that failed before making the later objects.
    if (started) {
        // Shutting down also frees the font upload's buffer and clears the renderer's name.
        ImGui_ImplVulkan_Shutdown();
        ImGui::GetIO().BackendRendererName = our_name;
    }
    auto& d = Render::Vk::Dispatch();
    if (framebuffer != VK_NULL_HANDLE) {
        d.vkDestroyFramebuffer(device, framebuffer, nullptr);
    }
    if (pass != VK_NULL_HANDLE) {
        d.vkDestroyRenderPass(device, pass, nullptr);
    }
    if (pool != VK_NULL_HANDLE) {
        d.vkDestroyDescriptorPool(device, pool, nullptr);
    }
}

bool StockImGuiVulkan::Init(Render::Vk::Instance& instance, VkImageView view, VkFormat format,
                            VkExtent2D extent_, VkImageLayout final_layout, VkCommandBuffer cmd) {
    // Kept before anything is made, since the destructor needs it to destroy even a partly built
    // set.
    device = static_cast<VkDevice>(instance.GetDevice());
    extent = extent_;
    auto& d = Render::Vk::Dispatch();

    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The clear discards the old contents, so the view may arrive in any layout.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = final_layout;
    const VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    // Takes the place of the implicit dependency at the end of a pass, which makes no later stage
    // wait. Without it a copy recorded after the pass could read the view before the colour writes
    // land.
    const VkSubpassDependency before_copy{0,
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
    // With any other final layout the pass carries no dependency of its own, and waiting for its
    // writes is up to the caller.
    if (final_layout == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL) {
        pass_info.dependencyCount = 1;
        pass_info.pDependencies = &before_copy;
    }
    if (d.vkCreateRenderPass(device, &pass_info, nullptr, &pass) != VK_SUCCESS) {
        return false;
    }
    VkFramebufferCreateInfo fb_info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb_info.renderPass = pass;
    fb_info.attachmentCount = 1;
    fb_info.pAttachments = &view;
    fb_info.width = extent.width;
    fb_info.height = extent.height;
    fb_info.layers = 1;
    if (d.vkCreateFramebuffer(device, &fb_info, nullptr, &framebuffer) != VK_SUCCESS) {
        return false;
    }
    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // The back end may free its font's set singly, which Vulkan allows only for pools made with
    // this flag.
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = 4;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    if (d.vkCreateDescriptorPool(device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
        return false;
    }

    ImGui_ImplVulkan_InitInfo init{};
    init.Instance = static_cast<VkInstance>(instance.GetInstance());
    init.PhysicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    init.Device = device;
    init.QueueFamily = instance.GetQueueFamilyIndex();
    init.Queue = static_cast<VkQueue>(instance.GetGraphicsQueue());
    init.DescriptorPool = pool;
    // The back end asks for at least 2 here and an image count no smaller. It keeps a ring of
    // ImageCount vertex and index buffers, so with 3 the fourth recorded draw uses the first one's
    // buffers again.
    init.MinImageCount = 2;
    init.ImageCount = 3;
    init.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    // Started as in a context with no renderer of its own (it names itself); ours keeps its name.
    ImGuiIO& io = ImGui::GetIO();
    our_name = io.BackendRendererName;
    io.BackendRendererName = nullptr;
    started = ImGui_ImplVulkan_Init(&init, pass);
    // Put back before the result is looked at, so a failed start leaves the name as it was too.
    io.BackendRendererName = our_name;
    if (!started) {
        return false;
    }
    // The stock upload writes its own descriptor set into the atlas as the font id, so ours is
    // held here and set again after it.
    const ImTextureID our_font = io.Fonts->TexID;
    // The overlay core gives its atlas's pixels up once they are in its font image. The stock
    // back end uploads from them, so they are built again as the core built them.
    if (io.Fonts->TexPixelsAlpha8 == nullptr && io.Fonts->TexPixelsRGBA32 == nullptr) {
        const auto again =
            ImGui::Core::StartFonts(instance.GetProperties().limits.maxImageDimension2D)->Take();
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        again.atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
        // The glyph coordinates in the context's atlas fit only a picture of the same size, so a
        // rebuild that came out different cannot be used.
        if (width != io.Fonts->TexWidth || height != io.Fonts->TexHeight) {
            return false;
        }
        const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        // The context's atlas will free these pixels with ImGui's allocator, so they must come
        // from it and cannot be borrowed from the rebuilt atlas. One byte a pixel is enough: ImGui
        // widens alpha to RGBA when the back end asks.
        io.Fonts->TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(size));
        std::memcpy(io.Fonts->TexPixelsAlpha8, pixels, size);
    }
    if (!ImGui_ImplVulkan_CreateFontsTexture(cmd)) {
        return false;
    }
    // Read before the next line, while the atlas still names the back end's picture.
    font = io.Fonts->TexID;
    io.Fonts->SetTexID(our_font);
    return true;
}

void StockImGuiVulkan::Draw(ImDrawData* draw, VkCommandBuffer cmd) const {
    // All zero, so the view starts as transparent black.
    const VkClearValue clear{};
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, extent};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    auto& d = Render::Vk::Dispatch();
    d.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(draw, cmd);
    d.vkCmdEndRenderPass(cmd);
}

// The stock back end takes a command's texture id for a descriptor set, so commands naming our
// font have to be pointed at Font() before Draw. The draw data is changed in place, and commands
// with other textures stay as they are.
void StockImGuiVulkan::UseFont(ImDrawData* draw, ImTextureID from, ImTextureID to) {
    for (int l = 0; l < draw->CmdListsCount; ++l) {
        for (ImDrawCmd& c : draw->CmdLists[l]->CmdBuffer) {
            if (c.TextureId == from) {
                c.TextureId = to;
            }
        }
    }
}

} // namespace Test
