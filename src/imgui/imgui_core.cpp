// The overlay core over Dear ImGui's own context and a small Vulkan renderer: one pipeline for
// the colour format of the presented images (dynamic rendering), a pushed descriptor per
// texture change, and per-frame vertex and index buffers reused once the GPU passed their tick.

#include "imgui/imgui_core.h"
#include "common/host/atomic_file.h"
#include "common/path_util.h"
#include "imgui/imgui_fonts.h"
#include "imgui/imgui_input.h"
#include "imgui/imgui_platform.h"
#include "imgui/imgui_texture.h"

#include <SDL.h>
#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <vector>
#include <imgui.h>
#include <imgui_internal.h>
#include "common/assert.h"
#include "common/host/file_stream.h"
#include "common/logging/log.h"
#include "core/debug_state.h"
#include "core/emulator_settings.h"
#include "core/emulator_settings_file.h"
#include "imgui/ini_check.h"
#include "imgui/game_menu_mouse.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_simple_pipeline.h"
#include "shaders/imgui_shaders.h"

namespace ImGui::Core {
namespace {

using Render::Vk::Check;
using Render::Vk::Dispatch;

struct Texture {
    VkImageView view = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
};

struct FrameBuffers {
    VkBuffer vertices = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* vertex_memory = nullptr;
    void* vertex_data = nullptr;
    u64 vertex_size = 0;
    VkBuffer indices = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* index_memory = nullptr;
    void* index_data = nullptr;
    u64 index_size = 0;
    u64 tick = 0;
};

/// A picture of the texture manager: its texture record is the id that overlays draw with.
struct Picture {
    Texture texture; ///< first: the id points here
    VkImage image = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* memory = nullptr;
    VkBuffer staging = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* staging_memory = nullptr;
    u32 width = 0;
    u32 height = 0;
    u64 tick = 0; ///< the frame whose commands last used it (copy or draw)
    bool recorded = false;
};

/// The pictures between the worker, the frames and the last copy's release. The frame records
/// the copies of new pictures into its own command buffer before it draws, so a picture drawn
/// in a frame was copied in that frame or an earlier one; its staging memory and, once
/// released, the picture go when the GPU has passed the frame that last used them.
struct Pictures {
    std::mutex mutex;
    bool accepting = false;
    std::vector<Picture*> live;     ///< every picture made and not yet destroyed
    std::vector<Picture*> pending;  ///< made, copy not recorded yet
    std::vector<Picture*> released; ///< last copy gone, tick not assigned yet
    std::vector<Picture*> staged;   ///< copy recorded, staging held until its tick
    std::vector<Picture*> retiring; ///< released, destroyed once its tick is done
};

Pictures& ThePictures() {
    static Pictures* const pictures = new Pictures;
    return *pictures;
}

struct Renderer {
    const Render::Vk::Instance* instance = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkFormat pipeline_format = VK_FORMAT_UNDEFINED;
    /// Pipelines of earlier formats: a frame in flight may still use one; they go at Shutdown.
    std::vector<VkPipeline> old_pipelines;
    VkSampler sampler = VK_NULL_HANDLE;
    VkImage font_image = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* font_memory = nullptr;
    VkImageView font_view = VK_NULL_HANDLE;
    VkBuffer font_staging = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* font_staging_memory = nullptr;
    bool font_uploaded = false;
    u64 font_upload_tick = 0; ///< the tick whose commands copy the staging buffer to the image
    Texture font_texture;
    std::vector<FrameBuffers> frames;
    u32 next_frame = 0;
    std::size_t layers_logged = 0; ///< the layer count last logged
    // The figures of frames that were not repeats: their last 60 times, in s.
    std::chrono::steady_clock::time_point frame_clock{};
    std::array<float, 60> frame_times{};
    std::size_t frame_index = 0;
    float frame_sum = 0.0f;
    std::chrono::steady_clock::time_point last_time{};
    /// The fonts' build until the first frame takes it and makes the context with its atlas
    /// (Dear ImGui's allocations count into a context without a lock, so none may exist while
    /// the build runs); destroyed, it joins a build still under way.
    std::unique_ptr<Fonts::AtlasBuild> fonts;
    /// The context exists (set under g_imgui_mutex).
    bool context_made = false;
};

std::unique_ptr<Renderer> g_renderer;
/// The context's font atlas (the context does not own it); freed after the context.
std::unique_ptr<ImFontAtlas> g_atlas;

/// Serialises the event thread's and the frame's use of the context: the input hand-over at
/// the frame start, the frame end and the wants that the event thread reads. Layers draw
/// without it.
std::mutex g_imgui_mutex;
Input::Wants g_wants;
std::atomic<bool> g_events_wanted{false};
/// The window's size as its thread last noted it, width in the high half; 0 x 0 while it is
/// minimised; all ones before any note (the presented image's size then holds).
std::atomic<u64> g_window_size{~u64{0}};

Input::InputQueue& TheInput() {
    static Input::InputQueue* const input = new Input::InputQueue;
    return *input;
}

// The system cursor and the input method (their SDL calls run on the window's thread).
Platform::Platform& ThePlatform() {
    static Platform::Platform* const platform = new Platform::Platform;
    return *platform;
}

s64 SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::mutex g_format_mutex;
VkFormat g_wanted_format = VK_FORMAT_UNDEFINED;
std::atomic<u32> g_pipeline_builds{0};

void CreatePipeline(Renderer& r, VkFormat format) {
    g_pipeline_builds.fetch_add(1, std::memory_order_relaxed);
    const VkShaderModule vert = Render::Vk::CompileSPV(Render::Vk::Shaders::ImguiVertSpv, r.device);
    const VkShaderModule frag = Render::Vk::CompileSPV(Render::Vk::Shaders::ImguiFragSpv, r.device);
    ASSERT_MSG(vert && frag, "The overlay's shaders could not be made");
    const VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert),
                                                  VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(ImDrawVert, col)},
    };
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = 3;
    vertex_input.pVertexAttributeDescriptions = attributes;
    VkPipelineColorBlendAttachmentState blend = Render::Vk::WriteBlend();
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    Render::Vk::SimplePipelineDesc desc;
    desc.vertex = vert;
    desc.fragment = frag;
    desc.vertex_input = &vertex_input;
    desc.blends = std::span{&blend, 1};
    desc.color_formats = std::span{&format, 1};
    desc.layout = r.layout;
    const VkPipeline pipeline =
        Render::Vk::CreateSimplePipeline(r.device, desc, "Failed to create the overlay pipeline");
    Dispatch().vkDestroyShaderModule(r.device, vert, nullptr);
    Dispatch().vkDestroyShaderModule(r.device, frag, nullptr);
    if (r.pipeline) {
        r.old_pipelines.push_back(r.pipeline);
    }
    r.pipeline = pipeline;
    r.pipeline_format = format;
}

void CreateFontImage(Renderer& r) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // One byte a pixel: the atlas is coverage only, read as white with that alpha.
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    const u64 size = static_cast<u64>(width) * static_cast<u64>(height);
    auto& allocator = r.instance->GetAllocator();
    VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R8_UNORM;
    image.extent = {static_cast<u32>(width), static_cast<u32>(height), 1};
    image.mipLevels = image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Check(allocator.CreateImage(image, {}, &r.font_image, &r.font_memory),
          "Failed to create the overlay font image");
    Render::Vk::SetObjectName(r.device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(r.font_image),
                              "Overlay font");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = r.font_image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = image.format;
    view.components = {VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ONE,
                       VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_R};
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(Dispatch().vkCreateImageView(r.device, &view, nullptr, &r.font_view),
          "Failed to create the overlay font view");
    VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    buffer.size = size;
    buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    Render::Vk::AllocationInfo info{};
    Check(allocator.CreateBuffer(buffer, {Render::Vk::MemoryUsage::HostSequential},
                                 &r.font_staging, &r.font_staging_memory, &info),
          "Failed to create the overlay font upload buffer");
    ASSERT_MSG(info.mapped, "The overlay font upload buffer is not mapped");
    std::memcpy(info.mapped, pixels, size);
    Check(allocator.Flush(r.font_staging_memory, 0, VK_WHOLE_SIZE),
          "Failed to flush the overlay font upload");
    // The atlas's picture lives in the upload buffer now; nothing reads the atlas's pixels again.
    ImGui::GetIO().Fonts->ClearTexData();
    r.font_texture = {r.font_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    ImGui::GetIO().Fonts->SetTexID(&r.font_texture);
}

void UploadFont(Renderer& r, VkCommandBuffer cmd) {
    const auto& io = ImGui::GetIO();
    const u32 width = static_cast<u32>(io.Fonts->TexWidth);
    const u32 height = static_cast<u32>(io.Fonts->TexHeight);
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = r.font_image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    Dispatch().vkCmdCopyBufferToImage(cmd, r.font_staging, r.font_image,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    r.font_uploaded = true;
}

void DestroyFrameBuffers(Renderer& r, FrameBuffers& f) {
    auto& allocator = r.instance->GetAllocator();
    if (f.vertices) {
        allocator.DestroyBuffer(f.vertices, f.vertex_memory);
    }
    if (f.indices) {
        allocator.DestroyBuffer(f.indices, f.index_memory);
    }
    f = {};
}

// Grows a host-visible buffer to at least `size` bytes (rounded up, so growth is rare).
void Reserve(Renderer& r, VkBuffer& buffer, Render::Vk::MemoryAllocator::Allocation*& memory,
             void*& data, u64& capacity, u64 size, VkBufferUsageFlags usage) {
    if (capacity >= size) {
        return;
    }
    auto& allocator = r.instance->GetAllocator();
    if (buffer) {
        allocator.DestroyBuffer(buffer, memory);
    }
    capacity = std::max<u64>(64 * 1024, std::bit_ceil(size));
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = capacity;
    info.usage = usage;
    Render::Vk::AllocationInfo allocation{};
    Check(allocator.CreateBuffer(info, {Render::Vk::MemoryUsage::HostSequential}, &buffer, &memory,
                                 &allocation),
          "Failed to create an overlay vertex buffer");
    ASSERT_MSG(allocation.mapped, "An overlay vertex buffer is not mapped");
    data = allocation.mapped;
}

void SetupState(Renderer& r, VkCommandBuffer cmd, const ImDrawData& draw, FrameBuffers& f,
                VkExtent2D extent) {
    auto& d = Dispatch();
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline);
    const VkDeviceSize offset = 0;
    d.vkCmdBindVertexBuffers(cmd, 0, 1, &f.vertices, &offset);
    d.vkCmdBindIndexBuffer(cmd, f.indices, 0,
                           sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent.width),
                              static_cast<float>(extent.height), 0.0f, 1.0f};
    d.vkCmdSetViewport(cmd, 0, 1, &viewport);
    float transform[4];
    transform[0] = 2.0f / draw.DisplaySize.x;
    transform[1] = 2.0f / draw.DisplaySize.y;
    transform[2] = -1.0f - draw.DisplayPos.x * transform[0];
    transform[3] = -1.0f - draw.DisplayPos.y * transform[1];
    d.vkCmdPushConstants(cmd, r.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(transform),
                         transform);
}

void PushTexture(Renderer& r, VkCommandBuffer cmd, const Texture& texture) {
    const VkDescriptorImageInfo image{r.sampler, texture.view, texture.layout};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    Dispatch().vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layout, 0, 1,
                                         &write);
}

void FreeStaging(const Render::Vk::Instance& instance, Picture& p) {
    if (p.staging) {
        instance.GetAllocator().DestroyBuffer(p.staging, p.staging_memory);
        p.staging = VK_NULL_HANDLE;
        p.staging_memory = nullptr;
    }
}

void DestroyPicture(const Render::Vk::Instance& instance, Picture* p) {
    FreeStaging(instance, *p);
    const VkDevice device = static_cast<VkDevice>(instance.GetDevice());
    if (p->texture.view) {
        Dispatch().vkDestroyImageView(device, p->texture.view, nullptr);
    }
    if (p->image) {
        instance.GetAllocator().DestroyImage(p->image, p->memory);
    }
    delete p;
}

// The texture manager's worker: the image, its view and the staging copy of the pixels. The
// frame records the copy. Null (logged) when the device refuses any of it.
ImTextureID UploadPicture(const DecodedImage& image) {
    const Renderer* r = g_renderer.get();
    if (!r || image.width == 0 || image.height == 0 ||
        image.rgba.size() != u64{image.width} * image.height * 4) {
        return nullptr;
    }
    const u32 limit = r->instance->GetProperties().limits.maxImageDimension2D;
    if (image.width > limit || image.height > limit) {
        LOG_WARNING(ImGui, "An overlay picture of {}x{} is larger than the device's {}",
                    image.width, image.height, limit);
        return nullptr;
    }
    auto& allocator = r->instance->GetAllocator();
    auto* p = new Picture;
    p->width = image.width;
    p->height = image.height;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {image.width, image.height, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkResult result = allocator.CreateImage(info, {}, &p->image, &p->memory);
    if (result == VK_SUCCESS) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = p->image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        result = Dispatch().vkCreateImageView(r->device, &view, nullptr, &p->texture.view);
    }
    if (result == VK_SUCCESS) {
        VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer.size = image.rgba.size();
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        Render::Vk::AllocationInfo mapped{};
        result = allocator.CreateBuffer(buffer, {Render::Vk::MemoryUsage::HostSequential},
                                        &p->staging, &p->staging_memory, &mapped);
        if (result == VK_SUCCESS && !mapped.mapped) {
            result = VK_ERROR_MEMORY_MAP_FAILED;
        }
        if (result == VK_SUCCESS) {
            std::memcpy(mapped.mapped, image.rgba.data(), image.rgba.size());
            result = allocator.Flush(p->staging_memory, 0, VK_WHOLE_SIZE);
        }
    }
    if (result != VK_SUCCESS) {
        CheckVkResult(result);
        DestroyPicture(*r->instance, p);
        return nullptr;
    }
    auto& pictures = ThePictures();
    std::scoped_lock lock{pictures.mutex};
    if (!pictures.accepting) {
        DestroyPicture(*r->instance, p);
        return nullptr;
    }
    pictures.live.push_back(p);
    pictures.pending.push_back(p);
    return &p->texture;
}

// The last copy of a picture is gone (any thread). An id the core no longer knows (made before
// a shutdown) is ignored.
void ReleasePicture(ImTextureID id) {
    auto& pictures = ThePictures();
    std::scoped_lock lock{pictures.mutex};
    auto* p = reinterpret_cast<Picture*>(id);
    if (std::find(pictures.live.begin(), pictures.live.end(), p) != pictures.live.end()) {
        pictures.released.push_back(p);
    }
}

// The frame's picture work, before its rendering begins: the copies of new pictures, and the
// staging memory and released pictures whose frames the GPU has finished.
void RecordPictures(Renderer& r, VkCommandBuffer cmd, Render::Vk::Scheduler& scheduler) {
    auto& pictures = ThePictures();
    std::scoped_lock lock{pictures.mutex};
    const u64 now = scheduler.CurrentTick();
    const u64 done = scheduler.GpuTick();
    const auto forget = [&](Picture* p) {
        std::erase(pictures.live, p);
        std::erase(pictures.staged, p);
        DestroyPicture(*r.instance, p);
    };
    for (Picture* p : pictures.released) {
        if (!p->recorded) {
            // Never copied, so never drawn.
            std::erase(pictures.pending, p);
            forget(p);
        } else {
            p->tick = now;
            pictures.retiring.push_back(p);
        }
    }
    pictures.released.clear();
    std::erase_if(pictures.retiring, [&](Picture* p) {
        if (p->tick > done) {
            return false;
        }
        forget(p);
        return true;
    });
    std::erase_if(pictures.staged, [&](Picture* p) {
        if (p->tick > done) {
            return false;
        }
        FreeStaging(*r.instance, *p);
        return true;
    });
    if (pictures.pending.empty()) {
        return;
    }
    std::vector<VkImageMemoryBarrier2> barriers(pictures.pending.size());
    for (std::size_t i = 0; i < barriers.size(); ++i) {
        auto& b = barriers[i];
        b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
        b.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        b.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = pictures.pending[i]->image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
    dependency.pImageMemoryBarriers = barriers.data();
    Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    for (Picture* p : pictures.pending) {
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {p->width, p->height, 1};
        Dispatch().vkCmdCopyBufferToImage(cmd, p->staging, p->image,
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        p->recorded = true;
        p->tick = now;
        pictures.staged.push_back(p);
    }
    for (auto& b : barriers) {
        b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        b.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    pictures.pending.clear();
}

// Shutdown, with the GPU idle: every picture goes; ids still held are ignored from now on.
void DestroyAllPictures(const Render::Vk::Instance& instance) {
    auto& pictures = ThePictures();
    std::scoped_lock lock{pictures.mutex};
    pictures.accepting = false;
    for (Picture* p : pictures.live) {
        DestroyPicture(instance, p);
    }
    pictures.live.clear();
    pictures.pending.clear();
    pictures.released.clear();
    pictures.staged.clear();
    pictures.retiring.clear();
}

} // namespace

namespace {
// The system clipboard for the overlay's text fields: the last text SDL handed over is kept
// until the next one is asked for or the context goes.
char* g_clipboard_text = nullptr;

const char* GetClipboardText(void*) {
    SDL_free(g_clipboard_text);
    g_clipboard_text = SDL_GetClipboardText();
    return g_clipboard_text;
}
void SetClipboardText(void*, const char* text) {
    SDL_SetClipboardText(text);
}
std::filesystem::path SettingsPath() {
    return Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "imgui.ini";
}

/// Keeps a settings file the overlay could not take whole beside it as "imgui.ini.bad" (or
/// a free numbered name), so that the next start does not meet it again.
void SetSettingsAside(const std::filesystem::path& path) {
    if (const auto aside = SettingsFile::SetAside(path)) {
        LOG_WARNING(ImGui, "Kept the overlay settings as {}", Common::FS::PathToUTF8String(*aside));
    } else {
        LOG_WARNING(ImGui, "{} could not be set aside", Common::FS::PathToUTF8String(path));
    }
}

// Before the first frame. A file over MaxIniBytes is not read; one with entries Dear
// ImGui cannot take safely is read without them. Either is set aside, and the next save writes
// what the overlay holds.
void LoadSettings() {
    const auto path = SettingsPath();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        return;
    }
    if (size > MaxIniBytes) {
        LOG_WARNING(ImGui, "{} is {} bytes, over {}: ignored", Common::FS::PathToUTF8String(path),
                    size, MaxIniBytes);
        SetSettingsAside(path);
        return;
    }
    Common::Host::FileReadStream file{path};
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!file.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        LOG_WARNING(ImGui, "{} could not be read: ignored", Common::FS::PathToUTF8String(path));
        return;
    }
    file.Close();
    const IniCheck check = CheckIniText(text);
    if (check.dropped > 0) {
        LOG_WARNING(ImGui, "{}: {} left out, the first because {}",
                    Common::FS::PathToUTF8String(path),
                    check.dropped == 1 ? std::string{"1 entry or line"}
                                       : fmt::format("{} entries or lines", check.dropped),
                    check.first_problem);
        SetSettingsAside(path);
    }
    ImGui::LoadIniSettingsFromMemory(check.text.data(), check.text.size());
}

/// The header lines of the settings entries of the windows and tables made this session.
/// With the context current, after Dear ImGui wrote its settings (which gives each of them an
/// entry).
std::vector<std::string> SessionSettingsHeaders() {
    ImGuiContext& g = *GImGui;
    std::vector<std::string> headers;
    for (ImGuiWindow* window : g.Windows) {
        if ((window->Flags & ImGuiWindowFlags_NoSavedSettings) == 0 &&
            window->SettingsOffset != -1) {
            headers.push_back(
                fmt::format("[Window][{}]",
                            g.SettingsWindows.ptr_from_offset(window->SettingsOffset)->GetName()));
        }
    }
    for (int i = 0; i < g.Tables.GetMapSize(); ++i) {
        if (const ImGuiTable* table = g.Tables.TryGetMapData(i);
            table != nullptr && table->SettingsOffset != -1) {
            const ImGuiTableSettings* s = g.SettingsTables.ptr_from_offset(table->SettingsOffset);
            headers.push_back(fmt::format("[Table][0x{:08X},{}]", s->ID, s->ColumnsCount));
        }
    }
    return headers;
}

/// Dear ImGui's settings text and the header lines of this session's entries in it.
struct Settings {
    std::string text;
    std::vector<std::string> session;
};

// With the context current.
Settings TakeSettings() {
    std::size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    ImGui::GetIO().WantSaveIniSettings = false;
    return {std::string(text, size), SessionSettingsHeaders()};
}

/// How many entries the last save left out, for the log.
std::atomic<std::size_t> g_settings_left_out{0};

// Writes the settings bounded as the next start's check takes them (the entries read from the
// file and the overlay's own together can pass its caps); the context is not needed.
void WriteSettings(const Settings& settings) {
    const IniCheck bound = BoundIniText(settings.text, settings.session);
    if (g_settings_left_out.exchange(bound.dropped) != bound.dropped && bound.dropped > 0) {
        LOG_INFO(ImGui, "The overlay settings leave {} out of imgui.ini, the first because {}",
                 bound.dropped == 1 ? std::string{"1 entry"}
                                    : fmt::format("{} entries", bound.dropped),
                 bound.first_problem);
    }
    const auto path = SettingsPath();
    if (const int error = Common::Host::WriteFileAtomically(path, bound.text, 0644); error != 0) {
        LOG_WARNING(ImGui, "{} could not be written: {}", Common::FS::PathToUTF8String(path),
                    std::strerror(error));
    }
}

} // namespace

std::unique_ptr<Fonts::AtlasBuild> StartFonts(u32 image_limit) {
    const u32 limit = std::max<u32>(image_limit, 512);
    return std::make_unique<Fonts::AtlasBuild>(
        EmulatorSettingsImpl::GetInstance()->GetConsoleLanguage(), limit, limit,
        Common::FS::GetUserPath(Common::FS::PathType::FontsDir) / "bahnschrift.ttf");
}

namespace {

/// Takes the fonts (waiting for the rest of their build) and makes the context over their
/// atlas, with the window settings of imgui.ini and the font image to upload. The thread that
/// draws the frames, before the first frame's use of the context. No other thread uses the
/// context before `context_made` is set, so it is made without g_imgui_mutex.
void MakeContext(Renderer& r) {
    Fonts::AtlasBuild::Built built = r.fonts->Take();
    r.fonts.reset();
    g_atlas = std::move(built.atlas);
    ImGui::CreateContext(g_atlas.get());
    auto& io = ImGui::GetIO();
    // The window settings are read here and written by the core (whole or not at all) when
    // Dear ImGui asks and in Shutdown, never by Dear ImGui itself; the log path lives as long
    // as the process.
    static std::string log_path;
    log_path = Common::FS::PathToUTF8String(
        Common::FS::GetUserPath(Common::FS::PathType::LogDir) / "imgui_log.txt");
    io.IniFilename = nullptr;
    io.LogFilename = log_path.c_str();
    LoadSettings();
    io.BackendRendererName = "vantor_vulkan";
    io.BackendPlatformName = "vantor_sdl";
    io.GetClipboardTextFn = &GetClipboardText;
    io.SetClipboardTextFn = &SetClipboardText;
    ThePlatform().InstallHook(io);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.DisplaySize = {1.0f, 1.0f};
    ImGui::StyleColorsDark();
    ImGui::GetStyle().WindowRounding = 6.0f;
    io.FontDefault = built.font_default;
    overlay_font = built.added.overlay;
    io.FontGlobalScale = 0.5f;
    CreateFontImage(r);
    std::scoped_lock lock{g_imgui_mutex};
    r.context_made = true;
}

} // namespace

void Initialize(const Render::Vk::Instance& instance, u32 image_count, VkFormat color_format,
                std::unique_ptr<Fonts::AtlasBuild> fonts) {
    ASSERT_MSG(!g_renderer, "The overlay core is initialised twice");
    IMGUI_CHECKVERSION();
    // Fonts given are taken by the first frame, so that their build runs on meanwhile; none
    // given, they are built now and the context made before this returns. Fonts started for
    // another device's limit are built again (AddFonts' atlas depends on it).
    const bool given = fonts != nullptr;
    const u32 image_limit = instance.GetProperties().limits.maxImageDimension2D;
    const u32 limit = std::max<u32>(image_limit, 512);
    if (!fonts || !fonts->BuiltFor(limit, limit)) {
        fonts.reset();
        fonts = StartFonts(image_limit);
    }
    show_fps.store(EmulatorSettingsImpl::GetInstance()->GetShowFpsCounter(),
                   std::memory_order_relaxed);

    auto r = std::make_unique<Renderer>();
    r->instance = &instance;
    r->device = static_cast<VkDevice>(instance.GetDevice());
    r->format = color_format;
    r->fonts = std::move(fonts);
    {
        std::scoped_lock lock{g_format_mutex};
        g_wanted_format = color_format;
    }
    auto& d = Dispatch();
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                               VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    Check(d.vkCreateDescriptorSetLayout(r->device, &set_info, nullptr, &r->set_layout),
          "Failed to create the overlay descriptor set layout");
    const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &r->set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    Check(d.vkCreatePipelineLayout(r->device, &layout_info, nullptr, &r->layout),
          "Failed to create the overlay pipeline layout");
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxLod = 1000.0f;
    sampler.maxAnisotropy = 1.0f;
    Check(d.vkCreateSampler(r->device, &sampler, nullptr, &r->sampler),
          "Failed to create the overlay sampler");
    CreatePipeline(*r, color_format);
    // One set of buffers more than images: the oldest is free by the time it comes round.
    r->frames.resize(std::max<u32>(image_count, 1) + 1);
    r->last_time = {};
    dockspace_host_id.store(ImHashStr(DisplayWindowName), std::memory_order_release);
    g_renderer = std::move(r);
    {
        std::scoped_lock lock{ThePictures().mutex};
        ThePictures().accepting = true;
    }
    SetTextureUploader(&UploadPicture, &ReleasePicture);
    TheInput().Reset();
    // Posted by the thread that starts the core: a post that meets a lost display ends the
    // process from the posting thread, which must not be the frames' one (the shutdown joins it).
    ThePlatform().PostStart();
    {
        std::scoped_lock lock{g_imgui_mutex};
        g_wants = {};
    }
    g_events_wanted.store(true, std::memory_order_release);
    Layer::SetFramesDrawn(true);
    if (!given) {
        MakeContext(*g_renderer);
    }
}

bool IsInitialized() {
    return g_renderer != nullptr;
}

void Shutdown() {
    if (!g_renderer) {
        return;
    }
    auto& r = *g_renderer;
    auto& d = Dispatch();
    auto& allocator = r.instance->GetAllocator();
    // No upload may run while the pictures go: the worker is joined first.
    SetTextureUploader(nullptr, nullptr);
    StopTextureWorker();
    DestroyAllPictures(*r.instance);
    for (auto& f : r.frames) {
        DestroyFrameBuffers(r, f);
    }
    for (VkPipeline p : r.old_pipelines) {
        d.vkDestroyPipeline(r.device, p, nullptr);
    }
    d.vkDestroyPipeline(r.device, r.pipeline, nullptr);
    d.vkDestroyImageView(r.device, r.font_view, nullptr);
    allocator.DestroyImage(r.font_image, r.font_memory);
    allocator.DestroyBuffer(r.font_staging, r.font_staging_memory);
    d.vkDestroySampler(r.device, r.sampler, nullptr);
    d.vkDestroyPipelineLayout(r.device, r.layout, nullptr);
    d.vkDestroyDescriptorSetLayout(r.device, r.set_layout, nullptr);
    Layer::SetFramesDrawn(false);
    g_events_wanted.store(false, std::memory_order_release);
    const bool context_made = r.context_made;
    // A build no frame took is joined here; its atlas goes with it.
    auto fonts = std::move(r.fonts);
    g_renderer.reset();
    fonts.reset();
    std::scoped_lock lock{g_imgui_mutex};
    g_wants = {};
    if (!context_made) {
        // No frame was drawn: imgui.ini was not read, and stays as it is.
        return;
    }
    WriteSettings(TakeSettings());
    ThePlatform().Uninstall(ImGui::GetIO());
    ImGui::DestroyContext();
    // A shutdown between a frame's start and its end leaves the atlas locked.
    g_atlas->Locked = false;
    g_atlas.reset();
    SDL_free(g_clipboard_text);
    g_clipboard_text = nullptr;
}

u32 NewFrame(bool reused, u32 display_width, u32 display_height) {
    ASSERT_MSG(g_renderer, "An overlay frame before the overlay core exists");
    if (!g_renderer->context_made) {
        MakeContext(*g_renderer);
    }
    auto& layers = Layer::ApplyChanges();
    if (layers.size() != g_renderer->layers_logged) {
        g_renderer->layers_logged = layers.size();
        LOG_INFO(ImGui, "Overlay frames draw {} layers", layers.size());
    }
    auto& io = ImGui::GetIO();
    const auto now = std::chrono::steady_clock::now();
    // The first frame steps 1/60 s, as does a clock that did not move.
    const bool first = g_renderer->last_time == std::chrono::steady_clock::time_point{};
    const float delta =
        first ? 0.0f : std::chrono::duration<float>(now - g_renderer->last_time).count();
    if (!reused || io.DeltaTime <= 0.0f) {
        io.DeltaTime = delta > 0.0f ? delta : 1.0f / 60.0f;
        g_renderer->last_time = now;
    }
    if (g_window_size.load(std::memory_order_acquire) == 0) {
        // Minimised: nothing of the overlay shows.
        display_width = display_height = 0;
    }
    io.DisplaySize = {static_cast<float>(display_width), static_cast<float>(display_height)};
    Platform::CursorSettings cursor;
    {
        const auto settings = EmulatorSettingsImpl::GetInstance();
        cursor.state = settings->GetCursorState();
        cursor.hide_timeout_s = settings->GetCursorHideTimeout();
    }
    {
        std::scoped_lock lock{g_imgui_mutex};
        ThePlatform().NewFrame(SteadyNowNs(), cursor,
                               GameMenuMouse::menuMode.load(std::memory_order_relaxed), io);
        TheInput().Apply(io);
        ImGui::NewFrame();
    }
    // The developer overlay's figures, of frames that are not repeats: the last frame's time
    // and 60 / the sum of the last 60 (a repeat counts in neither).
    if (!reused) {
        auto& r = *g_renderer;
        const bool first_figure = r.frame_clock == std::chrono::steady_clock::time_point{};
        const float frame_time =
            first_figure ? 0.0f : std::chrono::duration<float>(now - r.frame_clock).count();
        const float step = frame_time > 0.0f ? frame_time : 1.0f / 60.0f;
        r.frame_clock = now;
        r.frame_sum += step - r.frame_times[r.frame_index];
        r.frame_times[r.frame_index] = step;
        r.frame_index = (r.frame_index + 1) % r.frame_times.size();
        ::Core::GetDebugState().SetFrameRate(
            r.frame_sum > 0.0f ? static_cast<float>(r.frame_times.size()) / r.frame_sum
                               : std::numeric_limits<float>::max(),
            step);
    }
    if (display_width < 16 || display_height < 16) {
        return 0;
    }
    for (Layer::Layer* layer : layers) {
        layer->Draw();
    }
    return dockspace_host_id.load(std::memory_order_relaxed);
}

void Render(VkCommandBuffer cmd, VkImageView view, VkExtent2D extent,
            Render::Vk::Scheduler& scheduler, const VkClearColorValue& clear) {
    ASSERT_MSG(g_renderer, "An overlay frame before the overlay core exists");
    std::optional<Settings> settings;
    {
        std::scoped_lock lock{g_imgui_mutex};
        ImGui::Render();
        g_wants = Input::ReadWants(dockspace_host_id.load(std::memory_order_relaxed));
        ThePlatform().EndFrame(ImGui::GetIO());
        if (ImGui::GetIO().WantSaveIniSettings) {
            settings = TakeSettings();
        }
    }
    if (settings && !settings->text.empty()) {
        WriteSettings(*settings);
    }
    RenderDrawData(ImGui::GetDrawData(), cmd, view, extent, scheduler, clear);
}

void RenderDrawData(const ImDrawData* draw, VkCommandBuffer cmd, VkImageView view,
                    VkExtent2D extent, Render::Vk::Scheduler& scheduler,
                    const VkClearColorValue& clear) {
    ASSERT_MSG(g_renderer, "An overlay frame before the overlay core exists");
    auto& r = *g_renderer;
    auto& d = Dispatch();
    {
        std::scoped_lock lock{g_format_mutex};
        if (g_wanted_format != r.pipeline_format) {
            CreatePipeline(r, g_wanted_format);
        }
    }
    if (!r.font_uploaded && r.font_image) {
        UploadFont(r, cmd);
        r.font_upload_tick = scheduler.CurrentTick();
    } else if (r.font_staging &&
               scheduler.GetMasterSemaphore().IsFree(r.font_upload_tick)) {
        // The copy is done: its source goes (as large as the atlas, for the whole run otherwise).
        r.instance->GetAllocator().DestroyBuffer(r.font_staging, r.font_staging_memory);
        r.font_staging = VK_NULL_HANDLE;
        r.font_staging_memory = nullptr;
    }
    RecordPictures(r, cmd, scheduler);

    FrameBuffers& f = r.frames[r.next_frame];
    r.next_frame = (r.next_frame + 1) % static_cast<u32>(r.frames.size());
    // A display or target without area draws nothing (and begins no rendering at all).
    if (extent.width == 0 || extent.height == 0) {
        return;
    }
    const bool has_data = draw && draw->TotalVtxCount > 0 &&
                          draw->DisplaySize.x * draw->FramebufferScale.x > 0.0f &&
                          draw->DisplaySize.y * draw->FramebufferScale.y > 0.0f;
    if (has_data) {
        if (f.tick) {
            scheduler.Wait(f.tick);
        }
        const u64 vertex_bytes = static_cast<u64>(draw->TotalVtxCount) * sizeof(ImDrawVert);
        const u64 index_bytes = static_cast<u64>(draw->TotalIdxCount) * sizeof(ImDrawIdx);
        Reserve(r, f.vertices, f.vertex_memory, f.vertex_data, f.vertex_size, vertex_bytes,
                VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        Reserve(r, f.indices, f.index_memory, f.index_data, f.index_size,
                std::max<u64>(index_bytes, 4), VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
        auto* vtx = static_cast<ImDrawVert*>(f.vertex_data);
        auto* idx = static_cast<ImDrawIdx*>(f.index_data);
        for (int i = 0; i < draw->CmdListsCount; ++i) {
            const ImDrawList* list = draw->CmdLists[i];
            std::memcpy(vtx, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
            std::memcpy(idx, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
            vtx += list->VtxBuffer.Size;
            idx += list->IdxBuffer.Size;
        }
        auto& allocator = r.instance->GetAllocator();
        Check(allocator.Flush(f.vertex_memory, 0, VK_WHOLE_SIZE), "Failed to flush overlay data");
        Check(allocator.Flush(f.index_memory, 0, VK_WHOLE_SIZE), "Failed to flush overlay data");
        f.tick = scheduler.CurrentTick();
    }

    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.clearValue.color = clear;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, extent};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    d.vkCmdBeginRendering(cmd, &rendering);
    if (has_data) {
        SetupState(r, cmd, *draw, f, extent);
        const ImVec2 clip_off = draw->DisplayPos;
        const ImVec2 clip_scale = draw->FramebufferScale;
        const Texture* bound = nullptr;
        u32 global_vtx = 0;
        u32 global_idx = 0;
        for (int i = 0; i < draw->CmdListsCount; ++i) {
            const ImDrawList* list = draw->CmdLists[i];
            for (int c = 0; c < list->CmdBuffer.Size; ++c) {
                const ImDrawCmd& command = list->CmdBuffer[c];
                if (command.UserCallback) {
                    if (command.UserCallback == ImDrawCallback_ResetRenderState) {
                        SetupState(r, cmd, *draw, f, extent);
                        bound = nullptr;
                    } else {
                        command.UserCallback(list, &command);
                    }
                    continue;
                }
                const float x0 = std::max((command.ClipRect.x - clip_off.x) * clip_scale.x, 0.0f);
                const float y0 = std::max((command.ClipRect.y - clip_off.y) * clip_scale.y, 0.0f);
                const float x1 = std::min((command.ClipRect.z - clip_off.x) * clip_scale.x,
                                          static_cast<float>(extent.width));
                const float y1 = std::min((command.ClipRect.w - clip_off.y) * clip_scale.y,
                                          static_cast<float>(extent.height));
                if (x1 <= x0 || y1 <= y0) {
                    continue;
                }
                const auto* texture = static_cast<const Texture*>(command.GetTexID());
                if (!texture) {
                    continue;
                }
                if (texture != bound) {
                    PushTexture(r, cmd, *texture);
                    bound = texture;
                }
                const VkRect2D scissor{{static_cast<s32>(x0), static_cast<s32>(y0)},
                                       {static_cast<u32>(x1 - x0), static_cast<u32>(y1 - y0)}};
                d.vkCmdSetScissor(cmd, 0, 1, &scissor);
                d.vkCmdDrawIndexed(cmd, command.ElemCount, 1, command.IdxOffset + global_idx,
                                   static_cast<s32>(command.VtxOffset + global_vtx), 0);
            }
            global_idx += list->IdxBuffer.Size;
            global_vtx += list->VtxBuffer.Size;
        }
    }
    d.vkCmdEndRendering(cmd);
}

void SetColorFormat(VkFormat format) {
    std::scoped_lock lock{g_format_mutex};
    g_wanted_format = format;
}

VkFormat ColorFormat() {
    std::scoped_lock lock{g_format_mutex};
    return g_wanted_format;
}

void* AddTexture(VkImageView view, VkImageLayout layout) {
    return new Texture{view, layout};
}

void RemoveTexture(void* texture) {
    delete static_cast<Texture*>(texture);
}

void SaveSettings() {
    Settings settings;
    {
        std::scoped_lock lock{g_imgui_mutex};
        if (!g_renderer || !g_renderer->context_made) {
            return;
        }
        settings = TakeSettings();
    }
    WriteSettings(settings);
}

void NoteWindowSize(s32 width, s32 height) {
    const u64 w = static_cast<u32>(std::max(width, 0));
    const u64 h = static_cast<u32>(std::max(height, 0));
    g_window_size.store(w << 32 | h, std::memory_order_release);
}

bool ProcessEvent(const SDL_Event& event) {
    if (!g_events_wanted.load(std::memory_order_acquire)) {
        return false;
    }
    TheInput().Process(event);
    if (event.type == SDL_MOUSEMOTION) {
        ThePlatform().Idle().NoteMotion(
            static_cast<float>(event.motion.x), static_cast<float>(event.motion.y),
            SteadyNowNs(), EmulatorSettingsImpl::GetInstance()->GetCursorState());
    } else if (event.type == SDL_WINDOWEVENT && (event.window.event == SDL_WINDOWEVENT_ENTER ||
                                                 event.window.event == SDL_WINDOWEVENT_LEAVE)) {
        ThePlatform().Idle().NoteEnterOrLeave(SteadyNowNs());
    }
    Input::Wants wants;
    {
        std::scoped_lock lock{g_imgui_mutex};
        wants = g_wants;
    }
    return Input::Consumes(event, wants, gamepad_capture_count.load(std::memory_order_acquire));
}

bool KeyPressed(s32 sdl_keycode) {
    return TheInput().KeyPressed(static_cast<SDL_Keycode>(sdl_keycode));
}

bool KeyFirstPressed(s32 sdl_keycode) {
    return TheInput().KeyFirstPressed(static_cast<SDL_Keycode>(sdl_keycode));
}

bool PadPressed(s32 sdl_button) {
    return TheInput().PadPressed(static_cast<SDL_GameControllerButton>(sdl_button));
}

u32 PictureCount() {
    std::scoped_lock lock{ThePictures().mutex};
    return static_cast<u32>(ThePictures().live.size());
}

u32 StagedPictureCount() {
    std::scoped_lock lock{ThePictures().mutex};
    return static_cast<u32>(ThePictures().staged.size());
}

bool FontAtlasStaged() {
    return g_renderer && g_renderer->font_staging != VK_NULL_HANDLE;
}

u32 PipelineBuilds() {
    return g_pipeline_builds.load(std::memory_order_relaxed);
}

void CheckVkResult(VkResult result) {
    if (result != VK_SUCCESS) {
        LOG_ERROR(ImGui, "Vulkan error {}", Render::Vk::ResultName(result));
    }
}

} // namespace ImGui::Core
