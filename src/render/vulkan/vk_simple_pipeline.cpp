/*
 * Turns one description into a graphics pipeline, and records a one-attachment draw with a
 * pipeline of that kind. The create structures live on the stack and point at each other and at
 * the caller's arrays, so what the description refers to has to stay alive until
 * vkCreateGraphicsPipelines returns. There is no render pass object: the attachment formats go
 * into the pipeline at creation and the view is named when rendering begins, and the two must
 * agree. Viewport and scissor are dynamic state, so the caller sets them, and binds the pipeline,
 * before the draw is recorded.
 */
#include "render/vulkan/vk_simple_pipeline.h"

#include "common/assert.h"
#include "render/vulkan/vk_platform.h"

namespace Render::Vk {

VkPipeline CreateSimplePipeline(VkDevice device, const SimplePipelineDesc& desc,
                                std::string_view what) {
    // Vulkan takes blend states and formats as two arrays that must be equally long. Two empty
    // spans pass as well, which gives a pipeline without colour output.
    ASSERT(desc.blends.size() == desc.color_formats.size());
    const VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_VERTEX_BIT, desc.vertex, "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_FRAGMENT_BIT, desc.fragment, "main", desc.fragment_specialization},
    };
    const VkPipelineVertexInputStateCreateInfo no_vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // With the WITH_COUNT dynamic states Vulkan wants both counts to be zero here, which the
    // zeroed structure already holds. Otherwise the counts are fixed at one and only the
    // rectangles are set later.
    if (!desc.viewport_with_count) {
        viewport.viewportCount = viewport.scissorCount = 1;
    }
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.depthClampEnable = desc.depth_clamp;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = desc.cull_mode;
    raster.frontFace = desc.front_face;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = desc.samples;
    VkPipelineColorBlendStateCreateInfo blend_state{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend_state.attachmentCount = static_cast<u32>(desc.blends.size());
    blend_state.pAttachments = desc.blends.data();
    const VkDynamicState dynamic[2] = {
        desc.viewport_with_count ? VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT : VK_DYNAMIC_STATE_VIEWPORT,
        desc.viewport_with_count ? VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT : VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic_state{
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic_state.dynamicStateCount = 2;
    dynamic_state.pDynamicStates = dynamic;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = static_cast<u32>(desc.color_formats.size());
    rendering.pColorAttachmentFormats = desc.color_formats.data();
    rendering.depthAttachmentFormat = desc.depth_format;
    rendering.stencilAttachmentFormat = desc.stencil_format;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // renderPass stays null, so this chained structure is what tells the driver the attachment
    // formats.
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    // A pipeline with a vertex stage needs a vertex input state even when no buffer is read, hence
    // the empty one in place of null.
    info.pVertexInputState = desc.vertex_input ? desc.vertex_input : &no_vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &desc.depth_stencil;
    info.pColorBlendState = &blend_state;
    info.pDynamicState = &dynamic_state;
    info.layout = desc.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(Dispatch().vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr,
                                               &pipeline),
          what);
    return pipeline;
}

void DrawFullScreenTriangle(VkCommandBuffer cmd, VkImageView view, const VkRect2D& area) {
    auto& d = Dispatch();
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = area;
    rendering.layerCount = 1;
    // The bound pipeline must have been made with exactly one colour format, that of `view`, and
    // no depth or stencil format, since no such attachment is given here.
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    d.vkCmdBeginRendering(cmd, &rendering);
    d.vkCmdDraw(cmd, 3, 1, 0, 0);
    d.vkCmdEndRendering(cmd);
}

} // namespace Render::Vk
