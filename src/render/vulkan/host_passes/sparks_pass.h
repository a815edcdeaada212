#pragma once

// The sprites pass: before the game draws its sprites, the sprite art is brought up to date,
// the bright sprites light the scene around them (power lights) and a pool of GPU particles
// spawned from the sprites is moved and drawn as streaks (sparks). The game's draw follows in
// every case.

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include "common/types.h"
#include "render/vulkan/host_passes/host_pass_context.h"

namespace Render {
class Buffer;
}

namespace Render::Vk::HostPasses {

/// The push constants of the four sparks and lights shaders (their block `Params`).
struct SparksParams {
    f32 time;
    f32 dt;
    u32 mode;
    u32 base;
    u32 view_at;
    u32 particles_at;
    u32 list_at;
    u32 materials_at;
    u32 args_at;
    u32 per_particle;
    u32 seed;
    u32 export_map;
    f32 depth_bias;
    f32 depth_scale;
    f32 target[2];
    f32 sun[4];
};
static_assert(sizeof(SparksParams) == 80);

inline constexpr u32 SparkCount = 16384;
inline constexpr u64 ParticleBufferBytes = u64{SparkCount} * 48;
inline constexpr u64 BinsBufferBytes = 1024 * 56;
inline constexpr u64 LightsBufferBytes = 2080;
/// The sparks the simulation left alive: the indirect draw (six vertices each), then their
/// slots.
inline constexpr u64 LiveBufferBytes = 16 + u64{SparkCount} * 4;

/// The pass's objects, made on the first draw that is recognised; kept until the renderer
/// releases the passes' state.
struct SparksObjects {
    VkDevice device = VK_NULL_HANDLE;
    std::unique_ptr<Buffer> particle_buffer;
    VkDescriptorSetLayout sparks_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout sparks_layout = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkPipeline sparks_compute = VK_NULL_HANDLE;
    std::unordered_map<VkFormat, VkPipeline> sparks_draw;
    std::unique_ptr<Buffer> bins_buffer;
    std::unique_ptr<Buffer> lights_buffer;
    VkDescriptorSetLayout lights_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout lights_layout = VK_NULL_HANDLE;
    VkPipeline lights_compute = VK_NULL_HANDLE;
    std::unordered_map<VkFormat, VkPipeline> lights_draw;
    std::unique_ptr<Buffer> live_buffer; ///< binding 8 of the sparks set; the draw's arguments
    f32 last_time = -1.0f;
    u32 base = 0;
    u32 seed = 1;
    bool cleared = false;

    SparksObjects() = default;
    ~SparksObjects();
    SparksObjects(const SparksObjects&) = delete;
    SparksObjects& operator=(const SparksObjects&) = delete;
};

std::unique_ptr<SparksObjects> MakeSparksObjects(const HostPassContext& context,
                                                 u64 particle_buffer_size);

/// A guest range bound as a storage buffer: the buffer, the offset aligned down, the range
/// grown by what the alignment took, and the first dword of the data in the range.
struct GuestBufferBinding {
    Buffer* buffer = nullptr;
    u64 offset = 0;
    u64 range = 0;
    u32 first_dword = 0;
};
/// The storage-buffer offset alignment for guest bindings: the device's, or 4 below 5.
u64 GuestBufferAlignment(u64 device_alignment);
/// None when no buffer serves the range.
std::optional<GuestBufferBinding> BindGuestBuffer(HostPassBuffers& buffers, u64 alignment,
                                                  VAddr address, u64 size);

/// The game's viewport 0 from the draw's registers; false without one (no scale, clipping
/// off, a rectangle list).
bool GameViewport(const HostPassContext& context, VkViewport& viewport);

/// The power lights' strength from VANTOR_POWER_LIGHTS, read once: the leading decimal
/// number, 1.0 when unset; 0 for a text without one (or one not finite).
f32 PowerLightsStrength();
f32 ParsePowerLightsStrength(const char* value);
/// Whether VANTOR_SPARKS leaves the sparks on: off only when it begins with "0".
bool SparksOn(const char* value);

/// One vkCmdPipelineBarrier2 with a single global memory barrier.
void RecordMemoryBarrier(VkCommandBuffer cmd, u64 src_stages, u64 src_access, u64 dst_stages,
                         u64 dst_access);

/// The sprites draw (pixel shader 0x24dad4be); records its work first, always false.
bool RunSparks(HostPassContext* context, const HostPassDraw* draw);

/// The lighting dispatch (compute shader 0xce1675e0): notes its G-buffer images for the next
/// sprites draw and the mirror reflections.
void NotePowerLightsTargets(const Shader::Info& info, HostPassImages& images);

} // namespace Render::Vk::HostPasses
