/*
 * Recognises one particular indexed mesh draw of the game and records a host mesh pass in its
 * place. RunSceneCopy drives it: it tests the registers, then resolves the colour target, input
 * image, vertex descriptor, matrix, depth target and buffers, and returns false as soon as one
 * does not fit, before the mesh pass is created or asked to draw. The helpers turn raw register
 * and descriptor words into the viewport, format mode and addresses it needs. The mesh pass and
 * the counter of refused draws live in the shared state, so they persist from draw to draw.
 */
#include <bit>
#include <limits>
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/pixel_format.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/mesh_pass.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/host_passes/scene_copy.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

namespace Regs = AmdGpu::Regs;
constexpr std::string_view Name = "scene_copy";
constexpr u64 VertexShader = 0x4ada9d63;

bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

} // namespace

// The low 32 bits are word 0 and the top 8 are the low byte of word 1; the mask drops the stride
// above them. Words 0x1000 and 0x000C0012 give base 0x12'0000'1000 and, through Stride, 12 bytes.
u64 BufferSharp::Base() const {
    return (u64{words[0]} | u64{words[1]} << 32) & 0xFF'FFFF'FFFFull;
}
u32 BufferSharp::Stride() const {
    return (words[1] >> 16) & 0x3FFF;
}
u32 BufferSharp::NumRecords() const {
    return words[2];
}
// Bits 15 to 18 of word 3, directly above the three bits of the number format. A word of 0x6F000
// holds data format 13 and number format 7.
u32 BufferSharp::DataFormat() const {
    return (words[3] >> 15) & 0xF;
}
u32 BufferSharp::RawNumberFormat() const {
    return (words[3] >> 12) & 7;
}

u32 BufferSharp::GetNumberFmt() const {
    return AmdGpu::RemapNumberFormat(RawNumberFormat(), DataFormat());
}

// The descriptor offset counts 32-bit words in both branches. The result is a local copy, so the
// offset and format changes never reach the game's own descriptor.
std::optional<BufferSharp> ReadVertexSharp(const HostPassContext& context,
                                           const Shader::Info& vs,
                                           const Shader::Gcn::FetchAttribute& attribute) {
    const std::span<const u32> user = vs.CurrentSlot().flat_user_data;
    BufferSharp sharp;
    if (attribute.table_sgpr == Shader::Gcn::FetchTableInUserData) {
        // Widening to 64 bits keeps the sum from wrapping past the check. With 16 words of user
        // data, offset 12 is the last that fits a four-word descriptor.
        if (u64{attribute.descriptor_offset} + 4 > user.size()) {
            return std::nullopt;
        }
        std::copy_n(user.begin() + attribute.descriptor_offset, 4, sharp.words.begin());
    } else {
        // The table address takes two consecutive registers, so both must lie inside the user data
        // before they are read.
        if (u64{attribute.table_sgpr} + 2 > user.size() || !context.memory) {
            return std::nullopt;
        }
        const u64 table =
            (u64{user[attribute.table_sgpr]} | u64{user[attribute.table_sgpr + 1]} << 32) &
            0xFFFF'FFFF'FFFFull;
        // Word offset times 4 gives bytes, so offset 8 reads the 16 descriptor bytes that start 32
        // bytes into the table.
        if (!context.memory->Read(table + u64{attribute.descriptor_offset} * 4,
                                  sharp.words.data(), 16)) {
            return std::nullopt;
        }
    }
    // The byte offset moves the 40-bit base (wrapping within its bits).
    const u64 base = (sharp.Base() + attribute.byte_offset) & 0xFF'FFFF'FFFFull;
    // The sum can carry into word 1: base 0x12'FFFF'FFF0 plus 0x20 becomes 0x13'0000'0010. Only
    // the low byte of word 1 is replaced, so the stride above it survives.
    sharp.words[0] = static_cast<u32>(base);
    sharp.words[1] = (sharp.words[1] & ~0xFFu) | static_cast<u32>(base >> 32);
    // A data format of 0 means the load has no override, and the descriptor's own formats stay.
    // Otherwise both fields are replaced together and the other bits of word 3 are kept.
    if (attribute.data_format != 0) {
        sharp.words[3] = (sharp.words[3] & ~(0xFu << 15)) | (u32{attribute.data_format} & 0xF) << 15;
        sharp.words[3] = (sharp.words[3] & ~(7u << 12)) | (u32{attribute.num_format} & 7) << 12;
    }
    return sharp;
}

// The stride must at least cover the element: 8 bytes for the 16-bit modes, 12 for three floats,
// where it must also be a multiple of 4. So 13 / 7 with stride 16 gives mode 1, and with stride 14
// gives none.
std::optional<u32> MeshFormatMode(u32 data_format, u32 number_format, u32 stride) {
    if (data_format == 12 && number_format == 4 && stride >= 8) {
        return 0;
    }
    if (data_format == 13 && number_format == 7 && stride >= 12 && stride % 4 == 0) {
        return 1;
    }
    if (data_format == 12 && number_format == 5 && stride >= 8) {
        return 2;
    }
    return std::nullopt;
}

// Each scale and offset has its own enable bit; a disabled one counts as scale 1 or offset 0,
// which leaves that axis unchanged.
MeshViewport MeshViewportOf(const u32* regs, bool depth_range_unrestricted) {
    const u32 vte = regs[Regs::PA_CL_VTE_CNTL];
    const auto reg = [&](u32 offset) { return std::bit_cast<f32>(regs[offset]); };
    const f32 zoffset = Bit(vte, 5) ? reg(Regs::PA_CL_VPORT_ZOFFSET) : 0.0f;
    const f32 zscale = Bit(vte, 4) ? reg(Regs::PA_CL_VPORT_ZSCALE) : 1.0f;
    // Bit 19 selects a clip space whose near plane is at 0 instead of -1. With offset 0.5 and
    // scale 0.5 the range is 0.5 to 1 when it is set and 0 to 1 when it is clear.
    f32 min_depth = Bit(regs[Regs::PA_CL_CLIP_CNTL], 19) ? zoffset : zoffset - zscale;
    f32 max_depth = zoffset + zscale;
    // Vulkan accepts viewport depths outside 0 to 1 only with the unrestricted depth range
    // extension.
    if (!depth_range_unrestricted) {
        min_depth = std::max(min_depth, 0.0f);
        max_depth = std::min(max_depth, 1.0f);
    }
    const f32 xoffset = Bit(vte, 1) ? reg(Regs::PA_CL_VPORT_XOFFSET) : 0.0f;
    const f32 yoffset = Bit(vte, 3) ? reg(Regs::PA_CL_VPORT_YOFFSET) : 0.0f;
    const f32 xscale = Bit(vte, 0) ? reg(Regs::PA_CL_VPORT_XSCALE) : 1.0f;
    const f32 yscale = Bit(vte, 2) ? reg(Regs::PA_CL_VPORT_YSCALE) : 1.0f;
    // The registers give a centre and half extents, Vulkan wants a corner and a full size. Offset
    // 960 and scale 960 give x 0 and width 1920; offset 540 and scale -540 give y 1080 and height
    // -1080, a vertical flip.
    return {{xoffset - xscale, yoffset - yscale, 2.0f * xscale, 2.0f * yscale, min_depth,
             max_depth}};
}

std::string CullText(u32 cull_mode) {
    if ((cull_mode & 3) == 0) {
        return "None";
    }
    std::string text = "{";
    if (cull_mode & 1) {
        text += " Front |";
    }
    if (cull_mode & 2) {
        text += " Back |";
    }
    // At least one flag was appended, as the zero case returned above, so the last character is a
    // "|" that becomes the closing brace: "{ Front |" turns into "{ Front }".
    text.back() = '}';
    return text;
}

bool PlainIndexedMeshDraw(const HostPassContext& context, const HostPassDraw& draw) {
    const u32* regs = context.regs;
    const u32 cb1 = Regs::ColorTarget(1);
    const u32 depth_control = regs[Regs::DB_DEPTH_CONTROL];
    // Stencil counts as used only if it is enabled, has an address and has a valid format; the
    // enable bit alone does not refuse the draw.
    const bool stencil_in_use = Bit(depth_control, 0) && regs[Regs::DB_STENCIL_READ_BASE] != 0 &&
                                Bit(regs[Regs::DB_STENCIL_INFO], 0);
    // A second colour target is ignored if its base or its format field is zero, so leftover
    // values in one of them do not refuse the draw. An instance count of 0 is accepted like 1.
    return context.is_indexed && draw.vs_hash == VertexShader && draw.target_key != 0 &&
           (regs[cb1] == 0 || ((regs[cb1 + 4] >> 2) & 0x1F) == 0) &&
           regs[Regs::VGT_NUM_INSTANCES] <= 1 && regs[Regs::VGT_PRIMITIVE_TYPE] == 4 &&
           regs[Regs::DB_Z_READ_BASE] != 0 && (regs[Regs::DB_Z_INFO] & 3) != 0 &&
           !stencil_in_use && !Bit(regs[Regs::CB_BLEND0_CONTROL], 30) &&
           (regs[Regs::CB_TARGET_MASK] & 0xF) == 0xF &&
           !(std::bit_cast<f32>(regs[Regs::PA_CL_VPORT_XSCALE]) == 0.0f) &&
           !Bit(regs[Regs::PA_CL_CLIP_CNTL], 16);
}

// Returns true once the host pass has been recorded, and false when the draw is to be left to the
// game. Most refusals also go through LeftToGame with the reason.
bool RunSceneCopy(HostPassContext* context, const HostPassDraw* draw) {
    if (!context->instance || !context->scheduler || !context->runtime) {
        return false;
    }
    State& state = GetState();
    State::Pass& pass = state.scene_copy;
    u32* counter = &pass.left_to_game;
    if (!PlainIndexedMeshDraw(*context, *draw)) {
        LeftToGame(counter, Name, "not the plain indexed mesh draw (vs {:#x})", draw->vs_hash);
        return false;
    }
    const u32* regs = context->regs;
    const Instance& instance = *context->instance;
    const MeshViewport viewport =
        MeshViewportOf(regs, instance.Flags().depth_range_unrestricted);

    Image* target = context->find_color_target ? context->find_color_target(*context, 0) : nullptr;
    // The host pass draws at the size of the game's draw, so a target image of another size is
    // refused.
    if (!target || target->info.width != draw->width || target->info.height != draw->height) {
        return false;
    }
    VkImageView input_view = VK_NULL_HANDLE;
    Image* input = FindInputImage(*context, 0, input_view);
    // An image cannot be sampled while it is also the colour attachment being written, so an input
    // equal to the target is refused.
    if (!input || input == target) {
        LeftToGame(counter, Name, "input {} {}", 0, input ? "is the target" : "not found");
        return false;
    }
    if (context->vertex_attribute_count != 1 || !context->vertex_attributes) {
        LeftToGame(counter, Name, "{} vertex attributes", u64{context->vertex_attribute_count});
        return false;
    }
    const Shader::Info& vs = *context->vs_info;
    const auto sharp = ReadVertexSharp(*context, vs, context->vertex_attributes[0]);
    if (!sharp) {
        LeftToGame(counter, Name, "vertex descriptor not read");
        return false;
    }
    const u32 data_format = sharp->DataFormat();
    const u32 number_format = sharp->GetNumberFmt();
    const u32 stride = sharp->Stride();
    // Reports print the data format as the buffer unit reads it.
    const u32 shown_format = AmdGpu::RemapDataFormat(data_format);
    const bool per_instance = !vs.vs_inputs.empty() && vs.vs_inputs[0].instance_rate;
    const auto mode = MeshFormatMode(data_format, number_format, stride);
    // An attribute that advances per instance is refused even if its format is known. The check
    // uses the raw data format; the remapped one serves only the messages.
    if (!mode || per_instance) {
        LeftToGame(counter, Name, "vertex format {} / {}, stride {}", shown_format,
                   number_format, stride);
        return false;
    }
    std::array<u32, 16> matrix{};
    if (!ReadConstants(*context, vs, 0, 44, matrix)) {
        LeftToGame(counter, Name, "matrix not read");
        return false;
    }
    ImageViewInfo depth_view{};
    Image* depth =
        context->images ? context->images->FindDepthTarget(*context, depth_view) : nullptr;
    if (!depth || !depth->info.is_depth) {
        LeftToGame(counter, Name, "depth target not found");
        return false;
    }

    // Index and vertex ranges in 64 bits; the buffer cache serves at most 4 GiB at once and
    // the vertex binding at most the device's storage-buffer range.
    const u32 index_size = (regs[Regs::VGT_DMA_INDEX_TYPE] & 3) == 0 ? 2 : 4;
    // The high register supplies address bits 32 to 39, and bit 0 is cleared. The first index is
    // applied here in bytes: index offset 6 with 16-bit indices adds 12.
    const u64 index_address = ((u64{regs[Regs::VGT_DMA_BASE_HI] & 0xFF} << 32) |
                               (regs[Regs::VGT_DMA_BASE] & ~1u)) +
                              u64{context->index_offset} * index_size;
    const u64 index_bytes = u64{regs[Regs::VGT_NUM_INDICES]} * index_size;
    const u32 records = sharp->NumRecords();
    // Keeps the unsigned subtraction below from wrapping and ensures that at least one record is
    // left to bind.
    if (context->vertex_offset >= records) {
        LeftToGame(counter, Name, "vertex offset {} of {} records", context->vertex_offset,
                   records);
        return false;
    }
    const u64 vertex_address = sharp->Base() + u64{context->vertex_offset} * stride;
    const u64 vertex_bytes = u64{records - context->vertex_offset} * stride;
    const VkPhysicalDeviceLimits& limits = instance.GetProperties().limits;
    // The lower bound of 1 keeps the modulo below from dividing by zero.
    const u64 alignment = std::max<u64>(limits.minStorageBufferOffsetAlignment, 1);
    MeshBuffers buffers;
    u64 vertex_offset = 0;
    // The alignment is added in advance because the binding may grow by up to alignment - 1 bytes
    // when its start is rounded down below.
    if (index_bytes == 0 || index_bytes > std::numeric_limits<u32>::max() ||
        vertex_bytes + alignment > limits.maxStorageBufferRange || !context->buffers ||
        !context->buffers->Obtain(index_address, index_bytes, buffers.index_buffer,
                                  buffers.index_buffer_offset) ||
        !context->buffers->Obtain(vertex_address, vertex_bytes, buffers.vertex_buffer,
                                  vertex_offset)) {
        LeftToGame(counter, Name, "buffers of {} and {} bytes not served", index_bytes,
                   vertex_bytes);
        return false;
    }
    // A storage-buffer offset must be a multiple of the alignment, so the start is rounded down
    // and the rest handed to the shader in push[16]. Offset 1000 with alignment 64 binds at 960,
    // with remainder 40 and a range 40 bytes longer.
    const u64 remainder = vertex_offset % alignment;
    buffers.index_bytes = index_bytes;
    // 0 and 1 are the values of VK_INDEX_TYPE_UINT16 and VK_INDEX_TYPE_UINT32.
    buffers.index_type = index_size == 2 ? 0 : 1;
    buffers.vertex_binding_offset = vertex_offset - remainder;
    buffers.vertex_range = vertex_bytes + remainder;

    // Words 0 to 15 carry the matrix as raw bits and 16 to 19 the vertex fetch and export
    // parameters; the rest stay zero.
    std::array<u32, 32> push{};
    std::copy(matrix.begin(), matrix.end(), push.begin());
    const u32 cb0 = Regs::ColorTarget(0);
    const u32 map = ExportMap(regs[cb0 + 4]);
    push[16] = static_cast<u32>(remainder);
    push[17] = stride;
    push[18] = map;
    push[19] = *mode;

    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    const u32 depth_control = regs[Regs::DB_DEPTH_CONTROL];
    const u32 mode_control = regs[Regs::PA_SU_SC_MODE_CNTL];
    MeshPipelineKey key;
    key.color_format = target_view->format;
    key.depth_format = depth->info.format;
    key.depth_test = Bit(depth_control, 1);
    // Vulkan writes no depth while the depth test is off, so folding the test into the write bit
    // keeps equivalent states on one key.
    key.depth_write = Bit(depth_control, 1) && Bit(depth_control, 2);
    key.depth_compare = (depth_control >> 4) & 7;
    key.cull_mode = mode_control & 3;
    key.front_face = (mode_control >> 2) & 1;
    // The register bit disables clamping, so it is inverted for the key.
    key.depth_clamp = !Bit(regs[Regs::DB_RENDER_OVERRIDE], 16);
    const VkViewport& v = viewport.viewport;
    LogOnce(&pass.log_once, Name, *draw, target->info.format, map,
            fmt::format(", {} indices, vertex format {}/{} stride {}, depth {} test {} write {} "
                        "compare {}, cull {}, viewport {} {} {}x{} depth {}-{}",
                        regs[Regs::VGT_NUM_INDICES], shown_format, number_format,
                        stride, FormatName(depth->info.format), key.depth_test != 0,
                        key.depth_write != 0,
                        vk::to_string(static_cast<vk::CompareOp>(key.depth_compare)),
                        CullText(key.cull_mode), v.x, v.y, v.width, v.height, v.minDepth,
                        v.maxDepth));
    // Made at the first draw that passed every check: a refused draw creates nothing.
    if (!state.mesh_pass) {
        state.mesh_pass = std::make_unique<MeshPass>(*context);
    }
    // The pipeline is looked up by the state gathered in the key, so the key must hold everything
    // that varies between accepted draws and is fixed in the pipeline.
    const VkPipeline pipeline = state.mesh_pass->Get(instance.GetDevice(), key,
                                                     Shaders::MeshPassVertSpv,
                                                     Shaders::SceneCopyFragSpv);
    state.mesh_pass->Draw(*context, *input, input_view, *target, *target_view, *depth,
                          depth_view, pipeline, viewport.viewport, buffers,
                          regs[Regs::VGT_NUM_INDICES], push);
    return true;
}

} // namespace Render::Vk::HostPasses
