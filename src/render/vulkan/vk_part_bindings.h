#pragma once

// What a part of a run of draws binds by itself (vk_rasterizer_runs.cpp and the part-side
// image binding, vk_rasterizer_part_images.cpp).

#include <array>
#include <utility>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_draw_record.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_resource_signature.h"

namespace Render::Vk {

struct PartBindings {
    std::vector<VkWriteDescriptorSet> writes;
    u32 write_count = 0;
    std::array<VkDescriptorBufferInfo, Rasterizer::Bindings::MaxBufferInfos> buffer_infos{};
    u32 buffer_info_count = 0;
    std::array<VkDescriptorImageInfo, MaxPartImageInfos> image_infos{};
    u32 image_info_count = 0;
    PushData push{};
    /// The part's dynamic-state record: its pieces' commands start from nothing bound.
    DynamicState dynamic{};
    BufferCache::WorkerStreamSlice slice;
    /// Guest ranges the part bound in their arena, which the draw-recording thread uploads
    /// before it plays the part's pieces; and whether vertex and index ranges may be such.
    std::vector<BufferCache::UploadRequest> syncs;
    bool defer_mesh = true;
    /// The vertex input the current piece last set (a device that sets it dynamically); the
    /// dynamic-state record's flag says when it is not known.
    VertexInputPayload input{};
    u32 instances = 0; ///< of the last draw that bound its vertex buffers
    /// A binding of the last draw went by its windows: the next draw binds anew.
    bool huge = false;
    /// The draw as the buffer windows of a huge read binding see it.
    Rasterizer::DrawInfo draw{};
    Rasterizer::BufferWindowStats window_stats{};
    BufferWindows windows;
    /// The draw's registers as the rasterizer's draw code reads them on this thread.
    RegisterView view{};
    /// The user data of the draw's stage records, 16 words for each pipeline slot, which the
    /// stages' slots of this thread point at; `stage_records`: the draw carried some.
    std::array<std::array<u32, DrawRecords::MaxStageUserData>, DrawRecords::GraphicsStageRecords>
        user_data{};
    bool stage_records = false;
    /// The bindings of the last draw stand while the stages' registers are these.
    bool bound = false;
    std::array<std::array<u32, 20>, 6> stages{};
    u64 state_changes = 0;
    /// The pipeline the bindings are of.
    const GraphicsPipeline* pipeline = nullptr;
    /// Where each stage of the pipeline (by its position in the pipeline's stage list) was
    /// bound in full, and the signature it was bound by: a stage whose registers changed binds
    /// again only what its signature says changed, in these positions.
    struct StageBinding {
        bool present = false;
        u32 hardware_stage = 0; ///< its block of shader registers
        u32 first_write = 0;    ///< its first buffer's descriptor write and binding number
        u32 first_binding = 0;
        u32 first_buffer = 0;   ///< its first buffer's index among the draw's buffers
        u32 image_write = 0;    ///< its first image's or sampler's
        u32 image_binding = 0;
        u32 image_writes = 0;   ///< its image and sampler writes
        ResourceSignature signature;
    };
    std::array<StageBinding, 5> stage_bindings{};
    ResourceSignature signature_now;
    /// The texture-set key of the stage being bound.
    std::vector<u32> set_key;

    /// The next descriptor write, blank.
    VkWriteDescriptorSet& NextWrite() {
        if (writes.size() <= write_count) {
            writes.resize(write_count + 1, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
        }
        VkWriteDescriptorSet& write = writes[write_count++];
        write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        return write;
    }
};

} // namespace Render::Vk
