#pragma once

#include <vector>
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk::Test {

/// A vertex of the test pipeline: clip-space position and colour.
struct ColourVertex {
    float x, y;
    float r, g, b, a;
};

/// An RGBA8 colour target with a pipeline that draws coloured triangles into it, host buffers
/// for vertices and indices, and a read back of the pixels. For tests on the CPU device.
class DrawTarget {
public:
    DrawTarget(const Instance& instance, u32 width, u32 height);
    ~DrawTarget();
    DrawTarget(const DrawTarget&) = delete;
    DrawTarget& operator=(const DrawTarget&) = delete;

    /// Copies vertices and 32-bit indices into the host buffers (before recording draws).
    void SetGeometry(const std::vector<ColourVertex>& vertices, const std::vector<u32>& indices);
    /// Moves the target to the attachment layout (directly).
    void PrepareForDrawing(Scheduler& scheduler);
    /// A rendering that clears the target to zero.
    RenderState Rendering() const;
    /// Binds the pipeline, viewport, scissor and vertex buffer through the scheduler's sink.
    void BindPipeline(Scheduler& scheduler) const;
    VkBuffer IndexBuffer() const { return index_buffer; }
    /// Ends the rendering, copies the target into host memory, submits and waits; returns
    /// the pixels as RGBA8 words.
    std::vector<u32> ReadPixels(Scheduler& scheduler);

private:
    const Instance& instance;
    u32 width, height;
    VkImage image = VK_NULL_HANDLE;
    MemoryAllocator::Allocation* image_memory = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer vertex_buffer = VK_NULL_HANDLE, index_buffer = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE;
    MemoryAllocator::Allocation* vertex_memory = nullptr;
    MemoryAllocator::Allocation* index_memory = nullptr;
    MemoryAllocator::Allocation* readback_memory = nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

/// A quad of two triangles over pixels [x0, x1) x [y0, y1) of a width x height target.
void AddQuad(std::vector<ColourVertex>& vertices, std::vector<u32>& indices, u32 width,
             u32 height, u32 x0, u32 y0, u32 x1, u32 y1, float r, float g, float b);

} // namespace Render::Vk::Test
