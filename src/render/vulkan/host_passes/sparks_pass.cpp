// The sprites pass: recognition of the game's sprites draw, the objects the sparks and the
// power lights share, the guest bindings and the order of everything recorded.

#include "render/vulkan/host_passes/sparks_pass.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/host_passes/weather_state.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_simple_pipeline.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

namespace Regs = AmdGpu::Regs;

constexpr std::string_view PassName = "sparks";
// RunSparks compares this with the bound vertex shader's hash. A draw with any other hash is
// passed over without a log line.
constexpr u64 SpritesVertexShader = 0xbbd2d927;
// Vulkan wants a push constant update to name the stages of the layout's range it touches, so
// MakeLayout and the push lambda in RunSparks both use this mask. The descriptor bindings use it
// too, which lets compute, vertex and fragment shaders share one set layout.
constexpr VkShaderStageFlags AllStages =
    VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;

// Indices into the register array, counted in dwords. GameViewport reads this one and the three
// that follow it, 0xA110 to 0xA112, as X scale, X offset, Y scale and Y offset.
constexpr u32 PA_CL_VPORT_XSCALE = 0xA10F;
constexpr u32 PA_CL_CLIP_CNTL = 0xA204;
constexpr u32 PA_CL_VTE_CNTL = 0xA206;
constexpr u32 VGT_PRIMITIVE_TYPE = 0xC242;

/// The game's buffers the shaders read: vertex-shader buffer, its least size in bytes.
struct GuestSource {
    // Index into the vertex shader's buffer list. The highest one used is 14, which is why
    // RunSparks refuses a shader with fewer than 15 buffers.
    u32 buffer;
    // Compared with the size the game's descriptor gives, before any shortening of what gets
    // bound.
    u64 least;
};
// The order here fixes the shader bindings: entry i becomes guest[i] and then binding 1 + i, so
// buffer 14 is at binding 1 and buffer 5 at binding 4. The draw arguments follow at binding 5.
// Reordering the entries also means reordering the *_at fields filled in RunSparks.
constexpr GuestSource GuestSources[4] = {{14, 160}, {3, 96}, {1, 8}, {5, 52}};
// Equal to the least size of buffer 14 above, so binding this many bytes cannot reach past a
// buffer that passed the size test.
constexpr u64 ViewBytes = 160;

struct BufferRange {
    VAddr base;
    u64 size;
};

// Decodes the four descriptor words: 40 bits of base address, 14 bits of stride and a record
// count. The index is not checked here; the caller must have checked the length of the buffer
// list.
BufferRange DescribeVertexBuffer(const Shader::Info& info, u32 index) {
    const std::array<u32, 4> v = info.buffers[index].ReadSharp(info);
    const VAddr base = v[0] | (VAddr{v[1] & 0xFF} << 32);
    const u64 stride = (v[1] >> 16) & 0x3FFF;
    // A stride of zero makes the record count a count of bytes. Stride 16 with 10 records gives
    // 160 bytes, and so does stride 0 with 160 records. The 64-bit product cannot overflow, as the
    // stride has 14 bits and the count 32.
    return {base, std::max<u64>(stride, 1) * v[2]};
}

// Both sets share one numbering: bindings 6, 7 and 9 upwards are images, the others storage
// buffers. A count of 9 stops after the buffer at binding 8, a count of 12 adds three images. The
// count must not exceed the 12 entries of the array, and the writes in RunSparks must use the same
// types.
VkDescriptorSetLayout MakeSetLayout(VkDevice device, u32 count, std::string_view what) {
    std::array<VkDescriptorSetLayoutBinding, 12> bindings{};
    for (u32 i = 0; i < count; ++i) {
        const bool image = i == 6 || i == 7 || i >= 9;
        bindings[i] = {i,
                       image ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                             : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                       1, AllStages, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // With push descriptors no pool or set is allocated. The writes go straight into the command
    // buffer, so RunSparks can bind other buffers and views for each draw without waiting for an
    // older set to fall idle.
    info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    info.bindingCount = count;
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    Check(Dispatch().vkCreateDescriptorSetLayout(device, &info, nullptr, &layout),
          fmt::format("create {} set layout", what));
    return layout;
}

// Each layout has one set and one push constant range holding the whole SparksParams, so the C++
// struct must keep matching the block the shaders declare.
VkPipelineLayout MakeLayout(VkDevice device, VkDescriptorSetLayout set, std::string_view what) {
    const VkPushConstantRange range{AllStages, 0, sizeof(SparksParams)};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 1;
    info.pSetLayouts = &set;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Check(Dispatch().vkCreatePipelineLayout(device, &info, nullptr, &layout),
          fmt::format("create {} layout", what));
    return layout;
}

void MakeSparksComputePipeline(VkDevice device, VkPipeline& out, std::span<const u32> module,
                               VkPipelineLayout layout) {
    const VkShaderModule shader = CompileSPV(module, device);
    ASSERT(shader != VK_NULL_HANDLE);
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                  VK_SHADER_STAGE_COMPUTE_BIT, shader, "main", nullptr};
    info.layout = layout;
    Check(Dispatch().vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &out),
          "create sparks pipeline");
    // Vulkan lets a shader module go as soon as the pipeline has been created from it.
    Dispatch().vkDestroyShaderModule(device, shader, nullptr);
}

// Fills the slot once for each colour format, since a pipeline is tied to the format it was built
// for. Later calls with the same format return at once.
void MakeSparksDrawPipeline(VkDevice device, VkFormat format, VkPipeline& slot,
                            std::span<const u32> vertex, std::span<const u32> fragment,
                            VkPipelineLayout layout) {
    // The slot comes from operator[] on the map of formats, which inserts a null handle for a
    // format not seen before.
    if (slot != VK_NULL_HANDLE) {
        return;
    }
    auto& d = Dispatch();
    const VkShaderModule vert = CompileSPV(vertex, device);
    const VkShaderModule frag = CompileSPV(fragment, device);
    ASSERT(vert != VK_NULL_HANDLE && frag != VK_NULL_HANDLE);
    // Added onto the target; the target's alpha stays as it is.
    VkPipelineColorBlendAttachmentState blend = WriteBlend();
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    SimplePipelineDesc desc;
    desc.vertex = vert;
    desc.fragment = frag;
    desc.blends = std::span{&blend, 1};
    desc.color_formats = std::span{&format, 1};
    desc.layout = layout;
    slot = CreateSimplePipeline(device, desc, "create sparks draw pipeline");
    d.vkDestroyShaderModule(device, vert, nullptr);
    d.vkDestroyShaderModule(device, frag, nullptr);
}

// Used both for the transition of an image and for the layout named in its descriptor, so the two
// cannot disagree.
VkImageLayout SampledLayout(const Image& image) {
    return image.info.is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                               : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Compares by cross multiplication in 64 bits, so nothing is rounded. For a 1920x1080 target a
// 960x540 image passes, as 1080 * 960 and 1920 * 540 are both 1036800. An 853x480 image fails,
// with 921240 against 921600.
bool SameAspect(const Image& image, u32 width, u32 height) {
    return u64{height} * image.info.width == u64{width} * image.info.height;
}

} // namespace

// The GPU must have finished with these objects before they are destroyed. Vulkan ignores null
// handles here, so a set that was only partly created can be released too.
SparksObjects::~SparksObjects() {
    if (!device) {
        return;
    }
    auto& d = Dispatch();
    for (auto* map : {&sparks_draw, &lights_draw}) {
        for (auto& [format, pipeline] : *map) {
            d.vkDestroyPipeline(device, pipeline, nullptr);
        }
    }
    d.vkDestroyPipeline(device, sparks_compute, nullptr);
    d.vkDestroyPipeline(device, lights_compute, nullptr);
    d.vkDestroyPipelineLayout(device, sparks_layout, nullptr);
    d.vkDestroyPipelineLayout(device, lights_layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, sparks_set_layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, lights_set_layout, nullptr);
    d.vkDestroySampler(device, sampler, nullptr);
}

// Creates what does not depend on the target: buffers, layouts, sampler and compute pipelines. The
// draw pipelines need the target's format and are added by RunSparks. The buffers hold undefined
// contents until RunSparks clears or resets them.
std::unique_ptr<SparksObjects> MakeSparksObjects(const HostPassContext& context,
                                                 u64 particle_buffer_size) {
    const Instance& instance = *context.instance;
    const VkDevice device = instance.GetDevice();
    auto objects = std::make_unique<SparksObjects>();
    // Set before anything is created, because the destructor releases nothing while the device is
    // null.
    objects->device = device;
    objects->particle_buffer = std::make_unique<Buffer>(
        instance, 0, particle_buffer_size, Render::MemoryUsage::DeviceLocal, "Sparks particles");
    objects->bins_buffer = std::make_unique<Buffer>(instance, 0, BinsBufferBytes,
                                                    Render::MemoryUsage::DeviceLocal, "Power lights bins");
    objects->lights_buffer = std::make_unique<Buffer>(
        instance, 0, LightsBufferBytes, Render::MemoryUsage::DeviceLocal, "Power lights list");
    objects->live_buffer = std::make_unique<Buffer>(instance, 0, LiveBufferBytes,
                                                    Render::MemoryUsage::DeviceLocal, "Sparks drawn");
    // The sparks set's binding 8 is the list of live sparks.
    objects->sparks_set_layout = MakeSetLayout(device, 9, "sparks");
    // Binding 8 is the list of lights here, and bindings 9 to 11 are the albedo, the normals and
    // an opaque depth.
    objects->lights_set_layout = MakeSetLayout(device, 12, "power lights");
    objects->sparks_layout = MakeLayout(device, objects->sparks_set_layout, "sparks");
    objects->lights_layout = MakeLayout(device, objects->lights_set_layout, "power lights");
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Nearest filtering hands the shaders stored texels. Blending neighbouring depths at an edge
    // would give a depth that lies on neither surface.
    sampler.magFilter = sampler.minFilter = VK_FILTER_NEAREST;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxAnisotropy = 1.0f;
    Check(Dispatch().vkCreateSampler(device, &sampler, nullptr, &objects->sampler),
          "create sparks sampler");
    MakeSparksComputePipeline(device, objects->sparks_compute, Shaders::SparksCompSpv,
                              objects->sparks_layout);
    MakeSparksComputePipeline(device, objects->lights_compute, Shaders::LightsCompSpv,
                              objects->lights_layout);
    return objects;
}

// The result is at least 4 so that the remainder in BindGuestBuffer can be told to the shader in
// whole dwords. A device alignment of 1 becomes 4, while 16 or 256 stays as it is. It is also
// never zero, which the modulo there relies on.
u64 GuestBufferAlignment(u64 device_alignment) {
    return device_alignment < 5 ? 4 : device_alignment;
}

// Moves the offset down to one the device accepts and lets the shader skip the extra bytes. With
// offset 1300, size 160 and alignment 256 the remainder is 20: the binding starts at 1280, covers
// 180 bytes, and the data begins at dword 5. An empty range or a failed lookup gives no binding.
std::optional<GuestBufferBinding> BindGuestBuffer(HostPassBuffers& buffers, u64 alignment,
                                                  VAddr address, u64 size) {
    Buffer* buffer = nullptr;
    u64 offset = 0;
    if (size == 0 || !buffers.Obtain(address, size, buffer, offset) || !buffer) {
        return std::nullopt;
    }
    const u64 remainder = offset % alignment;
    return GuestBufferBinding{buffer, offset - remainder, size + remainder,
                              static_cast<u32>(remainder / 4)};
}

// Rebuilds the viewport of the game's draw from its registers. When it returns false the viewport
// argument has not been touched.
bool GameViewport(const HostPassContext& context, VkViewport& viewport) {
    const u32* regs = context.regs;
    const auto f = [&](u32 reg) { return std::bit_cast<f32>(regs[reg]); };
    // The X scale is tested as it stands in the register, even if the control bits below would
    // replace it with 1.
    if (f(PA_CL_VPORT_XSCALE) == 0.0f || (regs[PA_CL_CLIP_CNTL] & (1u << 16)) ||
        regs[VGT_PRIMITIVE_TYPE] == 0x11) {
        return false;
    }
    // The low four bits switch the scale and offset of X and Y one by one. A scale that is off
    // counts as 1 and an offset that is off as 0.
    const u32 vte = regs[PA_CL_VTE_CNTL];
    const f32 xscale = (vte & 1) ? f(0xA10F) : 1.0f;
    const f32 xoffset = (vte & 2) ? f(0xA110) : 0.0f;
    const f32 yscale = (vte & 4) ? f(0xA111) : 1.0f;
    const f32 yoffset = (vte & 8) ? f(0xA112) : 0.0f;
    // The registers give a centre and half an extent, Vulkan wants a corner and a size. X scale
    // 960 and offset 960 give x 0 and width 1920. Y scale -540 and offset 540 give y 1080 and
    // height -1080, a flipped viewport, which Vulkan allows. The depth range is fixed at 0 to 1.
    viewport = {xoffset - xscale, yoffset - yscale, 2.0f * xscale, 2.0f * yscale, 0.0f, 1.0f};
    return true;
}

// No value means full strength, and text that does not start with a number means 0, which turns
// the lights off. Text after the number is ignored: "0.5x" gives 0.5, and "1e2" gives 1 because
// the fixed format takes no exponent. A leading space or plus sign counts as unreadable.
f32 ParsePowerLightsStrength(const char* value) {
    if (!value) {
        return 1.0f;
    }
    f32 strength = 0.0f;
    const char* end = value + std::strlen(value);
    const auto [ptr, error] = std::from_chars(value, end, strength, std::chars_format::fixed);
    // The parser accepts "inf" and "nan" without an error, so they are caught by the finite test.
    // A number too large for f32 comes back as an error. A negative value passes, but RunSparks
    // wants a strength above zero.
    if (error != std::errc{} || ptr == value || !std::isfinite(strength)) {
        return 0.0f;
    }
    return strength;
}

f32 PowerLightsStrength() {
    // Read once for the whole process; changing the variable later has no effect.
    static const f32 strength =
        ParsePowerLightsStrength(Common::GetEnvSwitchText("VANTOR_POWER_LIGHTS"));
    return strength;
}

// Just the first character counts: "0" and "0.5" turn the sparks off, while an unset or empty
// value or "off" leaves them on.
bool SparksOn(const char* value) {
    return !value || value[0] != '0';
}

// A global barrier that names no buffer, so it covers the particles, lists and bins alike. The
// calls in RunSparks stay outside vkCmdBeginRendering and vkCmdEndRendering.
void RecordMemoryBarrier(VkCommandBuffer cmd, u64 src_stages, u64 src_access, u64 dst_stages,
                         u64 dst_access) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = src_stages;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stages;
    barrier.dstAccessMask = dst_access;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
}

// Goes from quiet checks to reported refusals, then preparation, then recording. Every path
// returns false, even after the sparks and lights have been recorded, so the result does not tell
// whether anything was drawn.
bool RunSparks(HostPassContext* context_ptr, const HostPassDraw* draw_ptr) {
    const HostPassContext& context = *context_ptr;
    const HostPassDraw& draw = *draw_ptr;
    State& state = GetState();
    // Steps that leave the draw without a report.
    if (EnhancedEffects() != 1) {
        return false;
    }
    std::array<VkImageView, 4> art_views{};
    GameTextures::SpriteArrays arrays{};
    // Slot 1 comes last, so arrays[3] is slot 1 and arrays[0] is slot 2. UpdateSprites receives
    // the arrays in this order.
    const u32 art_slots[4] = {2, 3, 4, 1};
    for (u32 i = 0; i < 4; ++i) {
        arrays[i] = FindInputImage(context, art_slots[i], art_views[i]);
        if (!arrays[i]) {
            return false;
        }
    }
    // Without a device (the tests of recognition) there is nothing to update or record.
    const bool has_device = context.instance && context.scheduler && context.runtime;
    if (has_device) {
        GameTextures::UpdateSprites(*context.instance, *context.scheduler, *context.runtime,
                                    arrays);
    }
    static const bool sparks_on = SparksOn(Common::GetEnvSwitchText("VANTOR_SPARKS"));
    const f32 strength = PowerLightsStrength();
    const VkImageView art = GameTextures::SpriteArtView();
    const bool lights_wanted = strength > 0.0f && state.gbuffer.available;
    // One noting by NotePowerLightsTargets serves at most one sprites draw. The flag is read into
    // lights_wanted first and then dropped, even if a check below refuses the draw, so stale
    // G-buffer images are not used by a later one.
    state.gbuffer.available = false;
    if (art == VK_NULL_HANDLE || (!lights_wanted && !sparks_on)) {
        return false;
    }
    const Shader::Info* vs = context.vs_info;
    const Shader::Info* ps = context.ps_info;
    // draw_data is the guest address of the draw's arguments, bound further down as the fifth
    // guest buffer, so a draw without it cannot be served.
    if (context.draw_data == 0 || !vs || !ps || vs->pgm_hash != SpritesVertexShader ||
        !context.buffers) {
        return false;
    }

    // Reported refusals.
    u32* counter = &state.sparks_left_to_game;
    // The callback may be absent; the target is then null and the draw is refused below.
    Image* target = context.find_color_target ? context.find_color_target(context, 0) : nullptr;
    VkImageView depth_view = VK_NULL_HANDLE;
    Image* depth = FindInputImage(context, 0, depth_view);
    VkViewport game_viewport{};
    // Depth must have exactly the target's size, whereas the G-buffer images tested later need no
    // more than its aspect.
    if (!target || !depth || !depth->info.is_depth || depth->info.width != target->info.width ||
        depth->info.height != target->info.height || target->info.num_samples != 1 ||
        !GameViewport(context, game_viewport)) {
        LeftToGame(counter, PassName, "draw not as expected");
        return false;
    }
    std::array<u32, 2> depth_constants{};
    std::array<u32, 3> sun{};
    u32 per_particle = 0;
    // The length test comes first because DescribeVertexBuffer indexes up to entry 14 unchecked.
    // The constants are fetched as raw dwords; depth and sun are turned into floats when the
    // parameters are filled, and the vertices per sprite stay an integer.
    if (vs->buffers.size() < 15 || !ReadConstants(context, *ps, 1, 8, depth_constants) ||
        !ReadConstants(context, *ps, 2, 24, sun) ||
        !ReadConstants(context, *vs, 0, 11, std::span<u32>{&per_particle, 1})) {
        LeftToGame(counter, PassName, "draw not as expected");
        return false;
    }
    const BufferRange view_range = DescribeVertexBuffer(*vs, 14);
    // This count goes to the shaders as per_particle, so zero or an absurd value is stopped here.
    // The range of buffer 14 is there for the message alone.
    if (per_particle < 1 || per_particle > 64) {
        LeftToGame(counter, PassName, "buffer {} of {} bytes, {} vertices a sprite", 14,
                   view_range.size, per_particle);
        return false;
    }
    // Recognition ends here. Everything below needs a real device, scheduler and runtime.
    if (!has_device) {
        return false;
    }
    const u64 alignment =
        GuestBufferAlignment(context.instance->GetProperties().limits.minStorageBufferOffsetAlignment);
    const u64 most = context.instance->GetProperties().limits.maxStorageBufferRange;
    std::array<GuestBufferBinding, 5> guest{};
    for (u32 i = 0; i < 4; ++i) {
        const GuestSource& source = GuestSources[i];
        const BufferRange range = DescribeVertexBuffer(*vs, source.buffer);
        // The camera block is read only as far as its 160 bytes.
        const u64 size = source.buffer == 14 ? ViewBytes : range.size;
        std::optional<GuestBufferBinding> binding;
        // BindGuestBuffer can lengthen the range by up to alignment - 1 bytes, so a whole
        // alignment is kept in reserve under the device's limit. With 160 bytes and an alignment
        // of 256 the range is at most 415.
        if (range.base != 0 && range.size >= source.least && size + alignment <= most) {
            binding = BindGuestBuffer(*context.buffers, alignment, range.base, size);
        }
        if (!binding) {
            LeftToGame(counter, PassName, "buffer {} of {} bytes, {} vertices a sprite",
                       source.buffer, range.size, per_particle);
            return false;
        }
        guest[i] = *binding;
    }
    // Four dwords of 4 bytes each, the game's own draw arguments. They are read by the shaders and
    // not used for an indirect draw.
    const std::optional<GuestBufferBinding> args =
        BindGuestBuffer(*context.buffers, alignment, context.draw_data, 16);
    if (!args) {
        LeftToGame(counter, PassName, "draw not as expected");
        return false;
    }
    guest[4] = *args;

    // Preparation.
    if (!state.sparks) {
        state.sparks = MakeSparksObjects(context, ParticleBufferBytes);
    }
    SparksObjects& objects = *state.sparks;
    const VkDevice device = context.instance->GetDevice();
    const auto target_view = ColorTargetView(context, draw, *target, PassName, counter, true);
    // This is the last refusal. Time, base and seed are advanced below it, so they move only for a
    // draw that is then recorded.
    if (!target_view) {
        return false;
    }
    const VkFormat format = target_view->format;
    // Both pipelines are prepared for this format even if the lights or the sparks turn out to be
    // off.
    MakeSparksDrawPipeline(device, format, objects.sparks_draw[format], Shaders::SparksVertSpv,
                           Shaders::SparksFragSpv, objects.sparks_layout);
    MakeSparksDrawPipeline(device, format, objects.lights_draw[format], Shaders::FullscreenVertSpv,
                           Shaders::LightsFragSpv, objects.lights_layout);
    const u32 width = target->info.width;
    const u32 height = target->info.height;
    PassInput albedo{}, normal{};
    bool lights_on = false;
    // The images were noted during an earlier draw and may be gone by now. A missing image, a
    // depth image or another aspect turns off the lights alone; the sparks still go on.
    if (lights_wanted) {
        albedo.image = FindKept(context, state.gbuffer.albedo, &albedo.view);
        normal.image = FindKept(context, state.gbuffer.normal, &normal.view);
        lights_on = albedo.image && normal.image && !albedo.image->info.is_depth &&
                    !normal.image->info.is_depth && SameAspect(*albedo.image, width, height) &&
                    SameAspect(*normal.image, width, height);
    }

    // Relaxed order is enough, as this one number is read and no other data depends on it.
    const f32 time = g_shader_clock.load(std::memory_order_relaxed);
    const f32 last_time = objects.last_time;
    SparksParams params{};
    params.time = time;
    // The step is zero when there is no earlier time or the clock has gone back, and is capped so
    // that a pause does not fling the sparks away. From 10.0 to 10.016 it is about 0.016, from 10
    // to 12 it is 0.05, from 10 to 3 it is 0.
    params.dt = (time < last_time || last_time < 0.0f) ? 0.0f : std::min(0.05f, time - last_time);
    params.mode = 0;
    params.base = objects.base;
    params.view_at = guest[0].first_dword;
    params.particles_at = guest[1].first_dword;
    params.list_at = guest[2].first_dword;
    params.materials_at = guest[3].first_dword;
    params.args_at = guest[4].first_dword;
    params.per_particle = per_particle;
    params.seed = objects.seed;
    params.export_map = ExportMap(context.regs[Regs::ColorTarget(0) + 4]);
    params.depth_bias = std::bit_cast<f32>(depth_constants[0]);
    params.depth_scale = std::bit_cast<f32>(depth_constants[1]);
    params.target[0] = static_cast<f32>(width);
    params.target[1] = static_cast<f32>(height);
    params.sun[0] = std::bit_cast<f32>(sun[0]);
    params.sun[1] = std::bit_cast<f32>(sun[1]);
    params.sun[2] = std::bit_cast<f32>(sun[2]);
    // The fourth component is not part of the sun: it carries the strength of the power lights.
    params.sun[3] = strength;
    // From here on compare with the local last_time, which still holds the previous draw's value.
    objects.last_time = time;
    // The parameters above already hold the old base and seed, so these new values are for the
    // next draw. The base moves on by 1024 and wraps at SparkCount, which keeps it a valid index
    // into the pool.
    objects.base = (objects.base + 1024) % SparkCount;
    // One step of a linear congruential generator, so each recorded draw hands the shaders a new
    // seed.
    objects.seed = objects.seed * 1664525u + 1013904223u;
    LogOnce(&state.sparks_log_once, PassName, draw, format, params.export_map,
            fmt::format(", {} vertices a sprite, depth {} {}, viewport {} {} {}x{}", per_particle,
                        params.depth_bias, params.depth_scale, game_viewport.x, game_viewport.y,
                        game_viewport.width, game_viewport.height));

    // Recording.
    Scheduler& scheduler = *context.scheduler;
    Runtime& runtime = *context.runtime;
    // Dispatches, buffer updates and image transitions are not allowed inside a rendering
    // instance, so the game's must be closed first.
    scheduler.EndRendering();
    // Drawn onto, not over: what the CPU wrote into the target is brought up first.
    if (context.texture_cache && (target->flags & Image::CpuModifiedMask)) {
        context.texture_cache->RefreshImage(*target);
    }
    // Both the compute shaders and the fragment shaders have depth in their set, hence the two
    // stages.
    runtime.TransitionImage(*depth, SampledLayout(*depth),
                            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                            VK_ACCESS_2_SHADER_READ_BIT);
    if (lights_on) {
        for (Image* image : {albedo.image, normal.image}) {
            runtime.TransitionImage(*image, SampledLayout(*image),
                                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                    VK_ACCESS_2_SHADER_READ_BIT);
        }
    }
    // Read access is needed besides write because additive blending and the LOAD operation both
    // read the target.
    runtime.TransitionImage(*target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // The transitions requested above have to be in the command buffer before the raw commands
    // that follow.
    runtime.FlushBarriers();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    auto& d = Dispatch();

    constexpr u64 ShaderStages = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    constexpr u64 ShaderAccess = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
    // Done once in the life of the objects. The live buffer is cleared too because it holds
    // indirect arguments: were it drawn before a simulation step, zeros would draw nothing. The
    // lights buffer is left out, as its head is reset each time before use.
    if (!objects.cleared) {
        objects.cleared = true;
        d.vkCmdFillBuffer(cmd, objects.particle_buffer->Handle(), 0, ParticleBufferBytes, 0);
        d.vkCmdFillBuffer(cmd, objects.bins_buffer->Handle(), 0, BinsBufferBytes, 0);
        d.vkCmdFillBuffer(cmd, objects.live_buffer->Handle(), 0, LiveBufferBytes, 0);
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            ShaderStages | VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
                            ShaderAccess | VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT);
    }

    // Entries 0 to 5 and 8 sit at their binding number. Entry 6 is the bins, which take binding 0
    // in the lights set, and entry 9 is the live list, which takes binding 8 in the sparks set.
    // Entry 7 stays empty because binding 7 is an image.
    std::array<VkDescriptorBufferInfo, 10> buffer_infos{};
    buffer_infos[0] = {objects.particle_buffer->Handle(), 0, ParticleBufferBytes};
    for (u32 i = 0; i < 5; ++i) {
        buffer_infos[1 + i] = {guest[i].buffer->Handle(), guest[i].offset, guest[i].range};
    }
    buffer_infos[6] = {objects.bins_buffer->Handle(), 0, BinsBufferBytes};
    buffer_infos[8] = {objects.lights_buffer->Handle(), 0, LightsBufferBytes};
    buffer_infos[9] = {objects.live_buffer->Handle(), 0, LiveBufferBytes};
    std::array<VkDescriptorImageInfo, 12> image_infos{};
    image_infos[6] = {objects.sampler, depth_view, SampledLayout(*depth)};
    image_infos[7] = {objects.sampler, art, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // The writes keep pointers into buffer_infos and image_infos, so both arrays must stay in
    // place until the last push. That also lets image entries 9 to 11 be filled in later.
    std::array<VkWriteDescriptorSet, 12> sparks_writes{};
    std::array<VkWriteDescriptorSet, 12> lights_writes{};
    // The destination set stays null, since push descriptors ignore it.
    const auto buffer_write = [](u32 binding, const VkDescriptorBufferInfo* info) {
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = info;
        return w;
    };
    const auto image_write = [](u32 binding, const VkDescriptorImageInfo* info) {
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = info;
        return w;
    };
    for (u32 i = 0; i < 6; ++i) {
        sparks_writes[i] = buffer_write(i, &buffer_infos[i]);
        // The two sets differ at binding 0: the sparks see the particle pool there, the lights see
        // their bins.
        lights_writes[i] = buffer_write(i, &buffer_infos[i == 0 ? 6 : i]);
    }
    for (u32 i = 6; i < 8; ++i) {
        sparks_writes[i] = image_write(i, &image_infos[i]);
        lights_writes[i] = image_write(i, &image_infos[i]);
    }
    sparks_writes[8] = buffer_write(8, &buffer_infos[9]);

    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = target->FindView(*target_view).Handle();
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Loading keeps the game's picture, onto which both draws add. The lights and the sparks use
    // this same description one after the other.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {width, height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    const VkRect2D scissor{{0, 0}, {width, height}};
    // Sends the whole parameter block with a new mode. It captures params by reference, so the
    // mode stays changed until the next push.
    const auto push = [&](VkPipelineLayout layout, u32 mode) {
        params.mode = mode;
        d.vkCmdPushConstants(cmd, layout, AllStages, 0, sizeof(params), &params);
    };

    if (lights_on) {
        image_infos[9] = {objects.sampler, albedo.view, SampledLayout(*albedo.image)};
        image_infos[10] = {objects.sampler, normal.view, SampledLayout(*normal.image)};
        KeptOpaqueDepth& kept = state.kept_opaque_depth;
        // The exchange uses up the kept depth even when its size does not fit, so it cannot serve
        // a later draw. If it cannot be used, binding 11 falls back to the draw's own depth.
        const bool use_kept = std::exchange(kept.kept, false) && kept.view != VK_NULL_HANDLE &&
                              kept.width == depth->info.width &&
                              kept.height == depth->info.height;
        image_infos[11] = use_kept
                              ? VkDescriptorImageInfo{objects.sampler, kept.view,
                                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}
                              : image_infos[6];
        lights_writes[8] = buffer_write(8, &buffer_infos[8]);
        for (u32 i = 9; i < 12; ++i) {
            lights_writes[i] = image_write(i, &image_infos[i]);
        }
        // An earlier draw may still be reading the list as indirect arguments or in its shaders,
        // so that has to finish before the list is overwritten.
        RecordMemoryBarrier(cmd,
                            VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT |
                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                            VK_ACCESS_2_SHADER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_TRANSFER_BIT |
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT | ShaderAccess);
        // The first four dwords are the indirect draw's arguments: no vertices, one instance,
        // first vertex and first instance zero. Unless the compute steps raise the vertex count,
        // the lights draw nothing.
        const u32 reset[8] = {0, 1, 0, 0, 0, 0, 0, 0};
        d.vkCmdUpdateBuffer(cmd, objects.lights_buffer->Handle(), 0, sizeof(reset), reset);
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, ShaderAccess);
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, objects.lights_compute);
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, objects.lights_layout, 0,
                                    12, lights_writes.data());
        push(objects.lights_layout, 0);
        d.vkCmdDispatch(cmd, 128, 1, 1);
        constexpr u64 AfterLights = VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT |
                                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        constexpr u64 AfterLightsAccess = VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | ShaderAccess;
        // Dispatches may overlap on the GPU, so without this barrier the mode 1 dispatch could
        // read what the mode 0 dispatch has not yet written.
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                            VK_ACCESS_2_SHADER_WRITE_BIT, AfterLights, AfterLightsAccess);
        push(objects.lights_layout, 1);
        d.vkCmdDispatch(cmd, 16, 1, 1);
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                            VK_ACCESS_2_SHADER_WRITE_BIT, AfterLights, AfterLightsAccess);
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, objects.lights_draw[format]);
        // The lights cover the whole target with an upright viewport; the game's viewport is used
        // for the sparks alone.
        const VkViewport whole{0.0f, 0.0f, static_cast<f32>(width), static_cast<f32>(height),
                               0.0f, 1.0f};
        d.vkCmdSetViewport(cmd, 0, 1, &whole);
        d.vkCmdSetScissor(cmd, 0, 1, &scissor);
        // Descriptors belong to a bind point, so those pushed for compute have to be pushed again
        // for graphics.
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, objects.lights_layout,
                                    0, 12, lights_writes.data());
        push(objects.lights_layout, 1);
        d.vkCmdBeginRendering(cmd, &rendering);
        d.vkCmdDrawIndirect(cmd, objects.lights_buffer->Handle(), 0, 1, 16);
        d.vkCmdEndRendering(cmd);
        // The sparks blend onto the same target in a second rendering and must see the light
        // already added.
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    }
    // Several draws at one clock value simulate once; the later ones draw the live list as it
    // stands. If the clock has gone back the step still runs, with a dt of zero.
    if (sparks_on && time != last_time) {
        // The live list starts empty (the last draw has read it); both dispatches fill it.
        RecordMemoryBarrier(cmd,
                            VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
                            0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        // Zero vertices and one instance, so the draw below stays empty if no spark is alive.
        const u32 no_sparks[4] = {0, 1, 0, 0};
        d.vkCmdUpdateBuffer(cmd, objects.live_buffer->Handle(), 0, sizeof(no_sparks), no_sparks);
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, objects.sparks_compute);
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, objects.sparks_layout, 0,
                                    9, sparks_writes.data());
        constexpr u64 Simulation = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        // Makes the reset above visible to the simulation, together with the shader writes of
        // earlier draws.
        RecordMemoryBarrier(cmd, Simulation | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                            VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, ShaderAccess);
        push(objects.sparks_layout, 0);
        d.vkCmdDispatch(cmd, 256, 1, 1);
        // The second dispatch works on the same pool and the same live list as the first, so it
        // has to wait for the first one's writes.
        RecordMemoryBarrier(cmd, Simulation, VK_ACCESS_2_SHADER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, ShaderAccess);
        push(objects.sparks_layout, 1);
        d.vkCmdDispatch(cmd, 16, 1, 1);
        // The draw takes its vertex count from the live list and its vertex shader reads the
        // simulated data, hence both stages.
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                            VK_ACCESS_2_SHADER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
                            VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT);
    }
    if (sparks_on) {
        // Six vertices for each spark the last simulation step left alive, not for the whole
        // pool: the dead ones would draw nothing.
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, objects.sparks_draw[format]);
        // Sparks are placed with the game's own viewport so that they line up with its sprites,
        // even where that viewport is flipped or smaller than the target.
        d.vkCmdSetViewport(cmd, 0, 1, &game_viewport);
        d.vkCmdSetScissor(cmd, 0, 1, &scissor);
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, objects.sparks_layout,
                                    0, 9, sparks_writes.data());
        // Needed even after a simulation, which leaves the mode at 1. If the simulation was
        // skipped, this is the first push for the sparks layout.
        push(objects.sparks_layout, 0);
        d.vkCmdBeginRendering(cmd, &rendering);
        d.vkCmdDrawIndirect(cmd, objects.live_buffer->Handle(), 0, 1, 16);
        d.vkCmdEndRendering(cmd);
    }

    // The commands above set pipelines, viewport and scissor without the scheduler's knowledge.
    // Its remembered state has to be dropped, or the game's next draw could run with the viewport
    // of this pass.
    scheduler.GetDynamicState().Invalidate();
    // The guest buffers were bound without the runtime's help, so their reads are reported to it
    // now. Stream buffers are left out.
    for (const GuestBufferBinding& binding : guest) {
        if (!context.buffers->IsStream(*binding.buffer)) {
            runtime.TrackBufferAccess(*binding.buffer, binding.offset, binding.range,
                                      VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                      VK_ACCESS_2_SHADER_READ_BIT, true);
        }
    }
    // Clears the low four flag bits and marks the image as changed by the GPU, so that the light
    // added here counts as its newest contents.
    target->flags = (target->flags & ~0xFu) | Image::GpuModified;
    return false;
}

// Remembers the albedo (slot 1) and the normals (slot 2) that a draw reads, for the next RunSparks
// to light with. It has to run before the sprites draw.
void NotePowerLightsTargets(const Shader::Info& info, HostPassImages& images) {
    State& state = GetState();
    PowerLightsGBuffer& gbuffer = state.gbuffer;
    // Dropped first, so a noting that fails does not leave the images of an earlier one in force.
    gbuffer.available = false;
    const std::size_t count = info.images.size();
    // The image of a slot, kept by serial and guest range: its view is taken afresh at use.
    const auto note = [&](u32 slot, KeptImage& noted) -> const char* {
        const Shader::ImageResource& resource = info.images[slot];
        const std::array<u32, 8> words = resource.ReadSharp(info);
        // The low 38 bits of the first two words are tested just for being zero, which means that
        // no image is bound.
        const u64 base = (words[0] | (u64{words[1]} << 32)) & ((u64{1} << 38) - 1);
        if (base == 0) {
            return "no address";
        }
        if (resource.is_written) {
            return "written";
        }
        // Emptied before the lookup, so a failure there leaves no older image behind. The two
        // refusals above leave the old entry as it was, and the available and extra flags keep it
        // from being used.
        noted = {};
        VkImageView view = VK_NULL_HANDLE;
        const Image* image = images.FindTexture(words, resource, view);
        const std::optional<KeptImage> kept =
            image && view != VK_NULL_HANDLE ? KeepImage(*image, view) : std::nullopt;
        if (!kept) {
            return "no image";
        }
        noted = *kept;
        return nullptr;
    };
    const char* reason = nullptr;
    // At least three images are needed because the notes below index slots 1 and 2 unchecked.
    if (EnhancedEffects() != 1 || count < 3) {
        reason = "quality or images";
    } else if (!(reason = note(1, gbuffer.albedo))) {
        reason = note(2, gbuffer.normal);
    }
    if (!reason) {
        gbuffer.available = true;
        // The extra images are optional. If one of them fails, the lights stay available and only
        // this flag remains false.
        gbuffer.extra = false;
        // The mirror wants the gloss (slot 4) and the G-buffer depth (slot 0) as well.
        if (count > 4 && !info.images[4].is_written && !note(4, gbuffer.gloss) &&
            !info.images[0].is_written) {
            gbuffer.extra = !note(0, gbuffer.depth);
        }
        return;
    }
    // The counter is raised after the comparison, so the values 0, 1 and 2 pass and at most three
    // reasons are logged. It also counts while the log level hides the message.
    if (state.lights_note_reasons++ <= 2 &&
        Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "Power lights: no G-buffer ({}, {} images)", reason, count);
    }
}

} // namespace Render::Vk::HostPasses
