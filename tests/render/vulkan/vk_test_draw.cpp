/*
 * Draws coloured triangles into an offscreen RGBA8 image and brings the pixels back to the CPU.
 * The constructor builds all the objects; a test then fills the geometry, prepares the image
 * layout, starts a rendering from the returned state, binds the pipeline, records its indexed
 * draws and reads the pixels. The layout left by one step is what the next one names as its old
 * layout, so the order matters. Preparation and read back record straight into the scheduler's
 * command buffer, while binding goes through its sink.
 */
#include "render/vulkan/vk_test_draw.h"
#include "render/vulkan/vk_test_device.h"

#include <cstring>
#include <gtest/gtest.h>

namespace Render::Vk::Test {

namespace {

// Position (location 0, vec2) to gl_Position with z 0 and w 1; colour (location 1) passed on.
constexpr u32 vertex_shader[] = {
    0x07230203, 0x00010600, 0x00070000, 0x00000016, 0x00000000, 0x00020011, 0x00000001, 0x0003000e,
    0x00000000, 0x00000001, 0x0009000f, 0x00000000, 0x00000001, 0x6e69616d, 0x00000000, 0x00000002,
    0x00000003, 0x00000004, 0x00000005, 0x00040047, 0x00000002, 0x0000001e, 0x00000000, 0x00040047,
    0x00000003, 0x0000001e, 0x00000001, 0x00040047, 0x00000005, 0x0000001e, 0x00000000, 0x00040047,
    0x00000004, 0x0000000b, 0x00000000, 0x00020013, 0x00000006, 0x00030021, 0x00000007, 0x00000006,
    0x00030016, 0x00000008, 0x00000020, 0x00040017, 0x00000009, 0x00000008, 0x00000002, 0x00040017,
    0x0000000a, 0x00000008, 0x00000004, 0x00040020, 0x0000000b, 0x00000001, 0x00000009, 0x00040020,
    0x0000000c, 0x00000001, 0x0000000a, 0x00040020, 0x0000000d, 0x00000003, 0x0000000a, 0x0004003b,
    0x0000000b, 0x00000002, 0x00000001, 0x0004003b, 0x0000000c, 0x00000003, 0x00000001, 0x0004003b,
    0x0000000d, 0x00000004, 0x00000003, 0x0004003b, 0x0000000d, 0x00000005, 0x00000003, 0x0004002b,
    0x00000008, 0x0000000e, 0x00000000, 0x0004002b, 0x00000008, 0x0000000f, 0x3f800000, 0x00050036,
    0x00000006, 0x00000001, 0x00000000, 0x00000007, 0x000200f8, 0x00000010, 0x0004003d, 0x00000009,
    0x00000011, 0x00000002, 0x00050051, 0x00000008, 0x00000012, 0x00000011, 0x00000000, 0x00050051,
    0x00000008, 0x00000013, 0x00000011, 0x00000001, 0x00070050, 0x0000000a, 0x00000014, 0x00000012,
    0x00000013, 0x0000000e, 0x0000000f, 0x0003003e, 0x00000004, 0x00000014, 0x0004003d, 0x0000000a,
    0x00000015, 0x00000003, 0x0003003e, 0x00000005, 0x00000015, 0x000100fd, 0x00010038,
};

// The interpolated colour (location 0) to colour output 0.
constexpr u32 fragment_shader[] = {
    0x07230203, 0x00010600, 0x00070000, 0x0000000c, 0x00000000, 0x00020011, 0x00000001, 0x0003000e,
    0x00000000, 0x00000001, 0x0007000f, 0x00000004, 0x00000001, 0x6e69616d, 0x00000000, 0x00000002,
    0x00000003, 0x00030010, 0x00000001, 0x00000007, 0x00040047, 0x00000002, 0x0000001e, 0x00000000,
    0x00040047, 0x00000003, 0x0000001e, 0x00000000, 0x00020013, 0x00000004, 0x00030021, 0x00000005,
    0x00000004, 0x00030016, 0x00000006, 0x00000020, 0x00040017, 0x00000007, 0x00000006, 0x00000004,
    0x00040020, 0x00000008, 0x00000001, 0x00000007, 0x00040020, 0x00000009, 0x00000003, 0x00000007,
    0x0004003b, 0x00000008, 0x00000002, 0x00000001, 0x0004003b, 0x00000009, 0x00000003, 0x00000003,
    0x00050036, 0x00000004, 0x00000001, 0x00000000, 0x00000005, 0x000200f8, 0x0000000a, 0x0004003d,
    0x00000007, 0x0000000b, 0x00000002, 0x0003003e, 0x00000003, 0x0000000b, 0x000100fd, 0x00010038,
};

// The size is in bytes, as Vulkan wants it, so callers pass sizeof of the word array. A failure is
// reported to the test and a null handle comes back.
VkShaderModule MakeModule(VkDevice device, const u32* words, std::size_t size) {
    const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                        size, words};
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(Dispatch().vkCreateShaderModule(device, &info, nullptr, &module), VK_SUCCESS);
    return module;
}

// The single level and layer that Image2D creates; the view and both layout barriers share it, so
// they cover the same texels.
constexpr VkImageSubresourceRange colour_range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

} // namespace

// Failures are recorded with EXPECT because the fatal ASSERT macros return from the function and
// cannot be used in a constructor. Construction therefore goes on after a failure, with the
// handles still at their null defaults.
DrawTarget::DrawTarget(const Instance& instance_, u32 width_, u32 height_)
    : instance{instance_}, width{width_}, height{height_} {
    auto& d = Dispatch();
    auto& allocator = instance.GetAllocator();
    const VkDevice device = instance.GetDevice();
    // Attachment usage is for the draws, transfer source for the copy in ReadPixels. Validation
    // reports either use if its flag is absent.
    const auto image_info =
        Image2D(VK_FORMAT_R8G8B8A8_UNORM, width, height,
                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    EXPECT_EQ(allocator.CreateImage(image_info, {}, &image, &image_memory), VK_SUCCESS);
    const VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                          nullptr,
                                          0,
                                          image,
                                          VK_IMAGE_VIEW_TYPE_2D,
                                          image_info.format,
                                          {},
                                          colour_range};
    EXPECT_EQ(d.vkCreateImageView(device, &view_info, nullptr, &view), VK_SUCCESS);
    const auto make_buffer = [&](VkDeviceSize size, VkBufferUsageFlags usage, MemoryUsage kind,
                                 VkBuffer* buffer, MemoryAllocator::Allocation** memory) {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                      usage};
        EXPECT_EQ(allocator.CreateBuffer(info, {kind}, buffer, memory), VK_SUCCESS);
    };
    // Both geometry buffers have a fixed 64 KiB, the limit that SetGeometry asserts. With 24-byte
    // vertices that is 2730 vertices, or 682 quads from AddQuad; the 16384 indices would last for
    // 2730 quads, so vertices run out first.
    make_buffer(64 * 1024, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, MemoryUsage::HostSequential,
                &vertex_buffer, &vertex_memory);
    make_buffer(64 * 1024, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, MemoryUsage::HostSequential,
                &index_buffer, &index_memory);
    // Four bytes a pixel, tightly packed: a 64 x 32 target needs 8192 bytes. Widening the first
    // factor makes the whole product 64-bit.
    make_buffer(u64{width} * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUsage::HostRandom,
                &readback, &readback_memory);

    // The layout is empty because the shaders take only vertex inputs and no descriptors or push
    // constants.
    const VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    EXPECT_EQ(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), VK_SUCCESS);
    const VkShaderModule vs = MakeModule(device, vertex_shader, sizeof(vertex_shader));
    const VkShaderModule fs = MakeModule(device, fragment_shader, sizeof(fragment_shader));
    const VkPipelineShaderStageCreateInfo stages[] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_VERTEX_BIT, vs, "main"},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main"},
    };
    const VkVertexInputBindingDescription binding{0, sizeof(ColourVertex),
                                                  VK_VERTEX_INPUT_RATE_VERTEX};
    // Locations 0 and 1 match the inputs of the vertex shader. The colour starts at byte 8, after
    // the two position floats, so a change to ColourVertex has to be repeated here.
    const VkVertexInputAttributeDescription attributes[] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
        {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8},
    };
    const VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0, 1, &binding, 2,
        attributes};
    const VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr, 0,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    // The pointers are null because viewport and scissor are dynamic state, yet the counts must
    // still be 1. BindPipeline supplies the values.
    const VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, nullptr, 1,
        nullptr};
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding of a test's triangles makes no difference to what is drawn.
    raster.cullMode = VK_CULL_MODE_NONE;
    // A zeroed line width would be invalid even though no lines are drawn: without the wideLines
    // feature it must be exactly 1.
    raster.lineWidth = 1.0f;
    const VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO, nullptr, 0,
        VK_SAMPLE_COUNT_1_BIT};
    VkPipelineColorBlendAttachmentState blend{};
    // Zero initialisation leaves blending off, so a later triangle overwrites an earlier one. The
    // mask has to be set, as a zero mask would write no channel at all.
    blend.colorWriteMask = 0xf;
    const VkPipelineColorBlendStateCreateInfo blending{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO, nullptr, 0, VK_FALSE,
        VK_LOGIC_OP_COPY, 1, &blend};
    const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    const VkPipelineDynamicStateCreateInfo dynamic_info{
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 2, dynamic};
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    // Chained into the pipeline in place of a render pass, for dynamic rendering. The format must
    // equal that of the view given to the rendering, which is the image's own format.
    const VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
                                                  nullptr, 0, 1, &format};
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic_info;
    info.layout = layout;
    EXPECT_EQ(d.vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
              VK_SUCCESS);
    // A pipeline does not need its shader modules once it has been created.
    d.vkDestroyShaderModule(device, vs, nullptr);
    d.vkDestroyShaderModule(device, fs, nullptr);
}

// The GPU must have finished with these objects; ReadPixels waits for that, a test that skips it
// has to wait itself. The view goes before its image, and the instance must outlive the target
// because only a reference is held.
DrawTarget::~DrawTarget() {
    auto& d = Dispatch();
    auto& allocator = instance.GetAllocator();
    const VkDevice device = instance.GetDevice();
    d.vkDestroyPipeline(device, pipeline, nullptr);
    d.vkDestroyPipelineLayout(device, layout, nullptr);
    d.vkDestroyImageView(device, view, nullptr);
    allocator.DestroyImage(image, image_memory);
    allocator.DestroyBuffer(vertex_buffer, vertex_memory);
    allocator.DestroyBuffer(index_buffer, index_memory);
    allocator.DestroyBuffer(readback, readback_memory);
}

// Each call writes from the start of the buffers and so replaces the earlier geometry. Draws read
// the buffers when they execute, so new data must not be written while earlier draws are still
// pending.
void DrawTarget::SetGeometry(const std::vector<ColourVertex>& vertices,
                             const std::vector<u32>& indices) {
    auto& allocator = instance.GetAllocator();
    // A failed ASSERT leaves this function only, before anything is copied; the calling test goes
    // on with the old contents.
    ASSERT_LE(vertices.size() * sizeof(ColourVertex), 64u * 1024);
    ASSERT_LE(indices.size() * sizeof(u32), 64u * 1024);
    std::memcpy(allocator.GetAllocationInfo(vertex_memory).mapped, vertices.data(),
                vertices.size() * sizeof(ColourVertex));
    std::memcpy(allocator.GetAllocationInfo(index_memory).mapped, indices.data(),
                indices.size() * sizeof(u32));
    // Makes the CPU writes visible to the device where the mapped memory is not host coherent.
    allocator.Flush(vertex_memory, 0, VK_WHOLE_SIZE);
    allocator.Flush(index_memory, 0, VK_WHOLE_SIZE);
}

// The old layout is given as undefined, which drops the image's contents; that is fine because the
// rendering clears it anyway. It also allows a second round after ReadPixels, which leaves the
// image in the transfer source layout. The source stage is none, so the barrier waits for no
// earlier use of the image.
void DrawTarget::PrepareForDrawing(Scheduler& scheduler) {
    const VkImageMemoryBarrier2 barrier{
        VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_NONE, 0,
        VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
        VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, colour_range};
    const VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 0, nullptr, 0,
                               nullptr, 1, &barrier};
    Dispatch().vkCmdPipelineBarrier2(scheduler.CommandBuffer(), &dep);
}

// Only describes the rendering and records nothing. The layout named here is the one
// PrepareForDrawing establishes, so that call has to come first. Width and height are narrowed to
// 16 bits, so a target may be at most 65535 pixels a side.
RenderState DrawTarget::Rendering() const {
    RenderState state{};
    state.colour[0] = {reinterpret_cast<u64>(view), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       {0, 0, 0, 0}, 1};
    state.colour_count = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.layers = 1;
    return state;
}

void DrawTarget::BindPipeline(Scheduler& scheduler) const {
    // The handles and sizes are captured by value, so the command does not depend on this object's
    // address when the sink runs it. The index buffer is not bound here; the test binds it from
    // IndexBuffer().
    scheduler.Sink().Emit([pipeline = pipeline, buffer = vertex_buffer, w = width,
                           h = height](VkCommandBuffer cmd) {
        auto& d = Dispatch();
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // With a positive height, clip-space y of -1 is the top row, which is the direction
        // AddQuad assumes.
        const VkViewport vp{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
        d.vkCmdSetViewport(cmd, 0, 1, &vp);
        const VkRect2D scissor{{0, 0}, {w, h}};
        d.vkCmdSetScissor(cmd, 0, 1, &scissor);
        const VkDeviceSize offset = 0;
        d.vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offset);
    });
}

std::vector<u32> DrawTarget::ReadPixels(Scheduler& scheduler) {
    // An image copy is not allowed inside a rendering, so it is closed before anything is recorded
    // here.
    scheduler.EndRendering();
    auto& d = Dispatch();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    // Waits for the colour writes of the draws and moves the image to the layout the copy reads
    // from. It stays there, so PrepareForDrawing is needed before drawing again.
    const VkImageMemoryBarrier2 to_source{
        VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2, nullptr,
        VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
        VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, colour_range};
    const VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 0, nullptr, 0,
                               nullptr, 1, &to_source};
    d.vkCmdPipelineBarrier2(cmd, &dep);
    // Zero row length and image height mean tightly packed rows, which matches the size of the
    // read back buffer and the index y * width + x into the result.
    const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0},
                                   {width, height, 1}};
    d.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1,
                             &region);
    // Waiting for the submission alone does not make the copy's writes available to the CPU; this
    // barrier to the host stage does.
    const VkMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr,
                                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT};
    const VkDependencyInfo host_dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 1, &to_host};
    d.vkCmdPipelineBarrier2(cmd, &host_dep);
    scheduler.Wait(scheduler.CurrentTick());
    auto& allocator = instance.GetAllocator();
    // The counterpart of the flush in SetGeometry: drops stale cached data before the CPU reads,
    // and must follow the wait.
    allocator.Invalidate(readback_memory, 0, VK_WHOLE_SIZE);
    // One word per pixel in memory byte order, so on a little-endian machine red is the lowest
    // byte and opaque red reads 0xFF0000FF.
    std::vector<u32> pixels(u64{width} * height);
    std::memcpy(pixels.data(), allocator.GetAllocationInfo(readback_memory).mapped,
                pixels.size() * 4);
    return pixels;
}

void AddQuad(std::vector<ColourVertex>& vertices, std::vector<u32>& indices, u32 width,
             u32 height, u32 x0, u32 y0, u32 x1, u32 y1, float r, float g, float b) {
    // Maps a pixel edge, not a pixel centre, to clip space: with width 64, x 0 gives -1, 16 gives
    // -0.5 and 64 gives 1. Centres lie half a pixel inside the edges, which is why x1 and y1 are
    // exclusive.
    const auto cx = [&](u32 x) { return 2.0f * static_cast<float>(x) / width - 1.0f; };
    const auto cy = [&](u32 y) { return 2.0f * static_cast<float>(y) / height - 1.0f; };
    // Indices continue from the vertices already in the list, so several quads can share one draw.
    // With four vertices present the new indices are 4, 5, 6, 4, 6, 7. Later quads lie over
    // earlier ones.
    const u32 base = static_cast<u32>(vertices.size());
    vertices.push_back({cx(x0), cy(y0), r, g, b, 1});
    vertices.push_back({cx(x1), cy(y0), r, g, b, 1});
    vertices.push_back({cx(x1), cy(y1), r, g, b, 1});
    vertices.push_back({cx(x0), cy(y1), r, g, b, 1});
    for (const u32 i : {0u, 1u, 2u, 0u, 2u, 3u}) {
        indices.push_back(base + i);
    }
}

} // namespace Render::Vk::Test
