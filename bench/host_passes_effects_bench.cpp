// The game's effect passes on the CPU device (run with LP_NUM_THREADS=8): the sprites pass
// with its power lights and sparks (four dispatches and two draws a frame) at 1280x720 against
// a copy of the 786,432-byte spark pool. The lighting dispatch's note finds the 1280x720
// G-buffer, so the lights are drawn over the whole target every frame. The fog volume of a
// 1920x1080 scene fog draw (960x540, 18 steps a pixel) against a copy of an image of its size.

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <benchmark/benchmark.h>
#include "ratio_report.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/game_textures/sprite_art.h"
#include "render/vulkan/host_passes/fog_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/host_passes/sparks_pass.h"
#include "render/vulkan/host_passes/weather_state.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "shader_translator/info.h"
#include "render/vulkan/host_passes/sprites_pass_doubles.h"

namespace {

using namespace Render;
using namespace Render::Vk;
using namespace Render::Vk::HostPasses;
namespace Regs = AmdGpu::Regs;

// The sprites pass acts only with the enhanced effects (read once per process).
const bool effects_on = (setenv("VANTOR_EFFECTS", "enhanced", 1), true);

constexpr u32 Width = 1280, Height = 720;
constexpr u32 Sprites = 1000;
constexpr u32 PerParticle = 6;

u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

Instance* Device() {
    static Instance* instance = [] {
        std::string why;
        return LoadVulkanLoader(&why) ? new Instance(WindowSystem::Headless, -1, false, false)
                                      : nullptr;
    }();
    return instance;
}

using SpritesDoubles::GuestRange;
using Memory = SpritesDoubles::RangeMemory;
using Buffers = SpritesDoubles::RangeBuffers;
using Images = SpritesDoubles::SlotImages;
using Art = SpritesDoubles::SpriteArt;

/// Shader resources from user data: `images` descriptors of eight words, then buffers.
void AddImages(Shader::Info& info, u32 images) {
    auto& flat = info.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    for (u32 i = 0; i < images; ++i) {
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        for (u16 w = 0; w < 8; ++w) {
            image.ud_offsets[w] = static_cast<u16>(flat.size() + w);
        }
        info.images.push_back(image);
        flat.insert(flat.end(), {0x1000 + i, 0, 0, 0x90000000u, 0, 0, 0, 0});
    }
}

void AddBuffer(Shader::Info& info, VAddr base, u64 bytes) {
    auto& flat = info.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    Shader::BufferResource buffer{};
    buffer.source = Shader::SharpSource::UserData;
    buffer.ud_offsets = {static_cast<u16>(flat.size()), 0, 0, 0};
    info.buffers.push_back(buffer);
    flat.insert(flat.end(), {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFF,
                             static_cast<u32>(bytes), 0x00077FAC});
}

/// The game's sprites draw over a 1280x720 float target, with a noted G-buffer.
struct SpritesDraw {
    static constexpr VAddr ViewAddress = 0x10000000;
    static constexpr VAddr ParticlesAddress = 0x10100000;
    static constexpr VAddr ListAddress = 0x10200000;
    static constexpr VAddr MaterialsAddress = 0x10300000;
    static constexpr VAddr ArgsAddress = 0x10400000;
    static constexpr VAddr VsConstants = 0x10500000;
    static constexpr VAddr PsConstants = 0x10600000;

    SpritesDraw() : scheduler{*Device()}, runtime{*Device(), scheduler}, scope{art} {
        ranges.reserve(8);
        std::vector<u32> view(40, 0);
        view[0] = Bits(1.0f);
        view[6] = Bits(0.5f);
        view[7] = Bits(1.0f);
        view[9] = Bits(1.0f);
        for (u32 i = 36; i < 40; ++i) {
            view[i] = Bits(0.5f);
        }
        Add(ViewAddress, view, true);
        std::vector<u32> particles(Sprites * 24, 0);
        for (u32 r = 0; r < Sprites; ++r) {
            u32* p = &particles[r * 24];
            p[0] = Bits(static_cast<f32>(-300.0 + 0.6 * r));
            p[1] = Bits(static_cast<f32>(500.0 + 0.2 * r));
            p[2] = Bits(static_cast<f32>(-100.0 + 0.4 * r));
            p[4] = Bits(static_cast<f32>(4 + r % 5));
            p[10] = Bits(static_cast<f32>(3 + r % 3));
            p[11] = (r % 8) << 16;
            p[12] = p[13] = p[14] = Bits(0.1f);
            p[15] = Bits(0.9f);
            p[16] = Bits(4.0f);
            p[17] = Bits(2.0f);
            p[18] = Bits(0.5f);
        }
        Add(ParticlesAddress, particles, true);
        std::vector<u32> list(Sprites * 2);
        for (u32 e = 0; e < Sprites; ++e) {
            list[2 * e + 1] = e;
        }
        Add(ListAddress, list, true);
        std::vector<u32> materials(8 * 13, 0);
        for (u32 m = 0; m < 8; ++m) {
            materials[m * 13 + 11] = m % 4;
            materials[m * 13 + 12] = 10 + m;
        }
        Add(MaterialsAddress, materials, true);
        Add(ArgsAddress, {Sprites * PerParticle, 1, 0, 0}, true);
        std::vector<u32> vs0(16, 0);
        vs0[11] = PerParticle;
        Add(VsConstants, vs0, false);
        std::vector<u32> ps(32, 0);
        ps[9] = Bits(1.0f);
        ps[24] = Bits(1.0f);
        ps[25] = Bits(0.8f);
        ps[26] = Bits(0.6f);
        Add(PsConstants, ps, false);

        vs.pgm_hash = 0xbbd2d927;
        for (u32 k = 0; k < 15; ++k) {
            const VAddr base = k == 0 ? VsConstants : k == 14 ? ViewAddress : k == 3 ? ParticlesAddress
                                : k == 1 ? ListAddress : k == 5 ? MaterialsAddress : 0;
            const u64 bytes = k == 0 ? 64 : k == 14 ? 160 : k == 3 ? Sprites * 96
                             : k == 1 ? Sprites * 8 : k == 5 ? 8 * 52 : 0;
            AddBuffer(vs, base, bytes);
        }
        ps_info.pgm_hash = 0x24dad4be;
        AddImages(ps_info, 5);
        for (u32 i = 0; i < 3; ++i) {
            AddBuffer(ps_info, PsConstants, 128);
        }
        lighting.pgm_hash = LightingShaderHash;
        AddImages(lighting, 3);

        depth = Make(VK_FORMAT_D32_SFLOAT, Width, Height);
        target = Make(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height);
        albedo = Make(VK_FORMAT_R8G8B8A8_UNORM, Width, Height);
        normal = Make(VK_FORMAT_R8G8B8A8_UNORM, Width, Height);
        for (Image*& array : arrays) {
            array = Make(VK_FORMAT_R8G8B8A8_UNORM, 4, 4);
        }
        art_image = Make(VK_FORMAT_BC3_UNORM_BLOCK, 512, 512, 18);
        // The scene 1000 units away; a grey G-buffer facing the camera.
        Upload(*depth, std::vector<f32>(std::size_t{Width} * Height, 1e-3f).data(),
               u64{Width} * Height * 4, 0);
        const std::vector<u8> grey(std::size_t{Width} * Height * 4, 128);
        std::vector<u8> up = grey;
        for (std::size_t i = 2; i < up.size(); i += 4) {
            up[i] = 255;
        }
        Upload(*albedo, grey.data(), grey.size(), 0);
        Upload(*normal, up.data(), up.size(), 0);
        std::array<u8, GameTextures::SpriteKindEntries> kinds{};
        for (u32 k = 0; k < 4; ++k) {
            for (u32 layer = 10; layer < 18; ++layer) {
                kinds[k * 256 + layer] = static_cast<u8>(std::array<u32, 4>{1, 3, 4, 9}[layer % 4]);
            }
        }
        const std::vector<u8> table = GameTextures::MakeKindLayer(kinds);
        const std::vector<u8> zeros(table.size());
        for (u32 l = 0; l < 18; ++l) {
            Upload(*art_image, l == 16 ? table.data() : zeros.data(), table.size(), l);
        }
        runtime.TransitionImage(*art_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                VK_ACCESS_2_SHADER_READ_BIT);
        runtime.FlushBarriers();
        VkImageViewUsageCreateInfo usage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
        usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.pNext = &usage;
        info.image = art_image->Handle();
        info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        info.format = VK_FORMAT_BC3_UNORM_BLOCK;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 18};
        Check(Dispatch().vkCreateImageView(Device()->GetDevice(), &info, nullptr, &art.view),
              "create the sprite art view");

        sprites_inputs = {depth, arrays[3], arrays[0], arrays[1], arrays[2]};
        images.inputs = sprites_inputs;
        images.target = target;
        images.live = {albedo, normal};
        (*regs)[Regs::CB_COLOR0_BASE] = 0x1f4000;
        (*regs)[Regs::CB_COLOR0_BASE + 4] = (14u << 2) | (7u << 8);
        extents[0] = Width | (Height << 16);
        (*regs)[0xA206] = 0xF;
        (*regs)[0xA10F] = Bits(Width / 2.0f);
        (*regs)[0xA110] = Bits(Width / 2.0f);
        (*regs)[0xA111] = Bits(-(Height / 2.0f));
        (*regs)[0xA112] = Bits(Height / 2.0f);
        (*regs)[0xC242] = 4;
        memory.ranges = &ranges;
        buffers.ranges = &ranges;
        context.instance = Device();
        context.scheduler = &scheduler;
        context.runtime = &runtime;
        context.ps_info = &ps_info;
        context.vs_info = &vs;
        context.regs = regs->reg.data();
        context.color_extents = extents.data();
        context.find_color_target = &TargetImage;
        context.memory = &memory;
        context.images = &images;
        context.buffers = &buffers;
        context.draw_data = ArgsAddress;
        Finish();
    }
    ~SpritesDraw() {
        Finish();
        ReleaseState();
        Dispatch().vkDestroyImageView(Device()->GetDevice(), art.view, nullptr);
    }

    void Add(VAddr base, std::vector<u32> words, bool gpu) {
        GuestRange& r = ranges.emplace_back();
        r.base = base;
        r.words = std::move(words);
        if (gpu) {
            r.buffer = std::make_unique<Buffer>(*Device(), base, r.words.size() * 4,
                                                Render::MemoryUsage::HostUncached);
            std::memcpy(r.buffer->MappedData(), r.words.data(), r.words.size() * 4);
            r.buffer->SyncMapped(0, r.words.size() * 4);
        }
    }

    Image* Make(VkFormat format, u32 width, u32 height, u16 layers = 1) {
        ImageInfo info;
        info.type = layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
        info.format = format;
        info.width = width;
        info.height = height;
        info.array_layers = layers;
        info.is_depth = format == VK_FORMAT_D32_SFLOAT;
        return owned.emplace_back(std::make_unique<Image>(*Device(), info, &views, &runtime))
            .get();
    }

    void Upload(Image& image, const void* data, u64 size, u32 layer) {
        const StagingAllocation staging =
            runtime.staging_pool.Request(size, Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, data, size);
        scheduler.EndRendering();
        runtime.TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime.FlushBarriers();
        const VkImageAspectFlags aspect =
            image.info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
        const VkBufferImageCopy region{staging.offset, 0, 0, {aspect, 0, layer, 1},
                                       {}, {image.info.width, image.info.height, 1}};
        Dispatch().vkCmdCopyBufferToImage(scheduler.CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
        Finish();
    }

    /// One frame: the lighting dispatch's note (without it, no power lights), then the sprites
    /// draw at the next effect time.
    bool Frame(bool note = true) {
        // The lighting dispatch reads the G-buffer at its slots 1 and 2.
        images.shader = &lighting;
        images.inputs = {nullptr, albedo, normal};
        if (note) {
            NotePowerLightsTargets(lighting, images);
        }
        images.shader = &ps_info;
        images.inputs = sprites_inputs;
        time += 1.0f / 60.0f;
        g_shader_clock.store(time);
        const HostPassDraw draw =
            MakeHostPassDraw(context.regs, context.color_extents, ps_info.pgm_hash, vs.pgm_hash);
        RunSparks(&context, &draw);
        Finish();
        return GetState().sparks != nullptr;
    }

    void Finish() {
        runtime.FlushBarriers();
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.Wait(tick);
    }

    Scheduler scheduler;
    Runtime runtime;
    Art art;
    GameTextures::ScopedProvider scope;
    std::vector<GuestRange> ranges;
    Memory memory;
    Buffers buffers;
    Images images;
    std::array<Image*, 5> sprites_inputs{};
    ImageViews views;
    std::vector<std::unique_ptr<Image>> owned;
    std::unique_ptr<AmdGpu::RegisterFile> regs = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 8> extents{};
    Shader::Info ps_info, vs, lighting;
    HostPassContext context;
    Image* depth = nullptr;
    Image* target = nullptr;
    Image* albedo = nullptr;
    Image* normal = nullptr;
    std::array<Image*, 4> arrays{};
    Image* art_image = nullptr;
    f32 time = 1.0f;
};

void BM_CopySparkPool(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    SpritesDraw draw;
    Buffer from{*Device(), 0, ParticleBufferBytes, Render::MemoryUsage::DeviceLocal};
    Buffer to{*Device(), 0, ParticleBufferBytes, Render::MemoryUsage::DeviceLocal};
    const VkBufferCopy region{0, 0, ParticleBufferBytes};
    for (auto _ : state) {
        draw.scheduler.EndRendering();
        const VkCommandBuffer cmd = draw.scheduler.CommandBuffer();
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_COPY_BIT,
                            VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
        Dispatch().vkCmdCopyBuffer(cmd, from.Handle(), to.Handle(), 1, &region);
        draw.Finish();
    }
}
BENCHMARK(BM_CopySparkPool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SparksAndLights(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    SpritesDraw draw;
    // A few frames first: the pool fills with sparks.
    for (u32 i = 0; i < 30; ++i) {
        if (!draw.Frame()) {
            state.SkipWithError("the sprites pass left the draw");
            return;
        }
    }
    for (auto _ : state) {
        draw.Frame();
    }
}
BENCHMARK(BM_SparksAndLights)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sparks alone (two dispatches and one draw): no G-buffer noted, no lights.
void BM_Sparks(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    SpritesDraw draw;
    for (u32 i = 0; i < 30; ++i) {
        if (!draw.Frame(false)) {
            state.SkipWithError("the sprites pass left the draw");
            return;
        }
    }
    for (auto _ : state) {
        draw.Frame(false);
    }
}
BENCHMARK(BM_Sparks)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The fog volume's draw: a 1024x1024 shadow map noted with its matrix, the 1920x1080 scene
/// depth at 1000 to 5000 units, the camera known (fog on).
struct VolumeDraw {
    static constexpr u32 FogWidth = 1920, FogHeight = 1080;

    VolumeDraw() {
        shadow = sprites.Make(VK_FORMAT_D32_SFLOAT, 1024, 1024);
        depth = sprites.Make(VK_FORMAT_D32_SFLOAT, FogWidth, FogHeight);
        target = sprites.Make(VK_FORMAT_R32G32B32A32_SFLOAT, FogWidth, FogHeight);
        sprites.Upload(*shadow, std::vector<f32>(1024 * 1024, 0.5f).data(), 1024 * 1024 * 4, 0);
        std::vector<f32> depths(std::size_t{FogWidth} * FogHeight);
        for (std::size_t i = 0; i < depths.size(); ++i) {
            depths[i] = 1.0f / (1000.0f + static_cast<f32>(i % 4001));
        }
        sprites.Upload(*depth, depths.data(), depths.size() * 4, 0);
        sprites.images.live.push_back(shadow);
        ImageViewInfo view;
        view.format = VK_FORMAT_D32_SFLOAT;
        shadow_view = shadow->FindView(view).Handle();
        depth_view = depth->FindView(view).Handle();
        WeatherState& weather = GetState().weather;
        weather.camera = {1000.0f, -2000.0f, 300.0f};
        weather.camera_known = true;
        weather.strength = 0.4f;
        const f32 ray_values[11] = {0.9f, 0, 0, 0, 0, 0.5f, 0, 0, 0.2f, 1.0f, 0.1f};
        for (u32 i = 0; i < 11; ++i) {
            rays[i] = Bits(ray_values[i]);
        }
    }

    /// The note of the shadow map, then the volume.
    bool Frame() {
        VolumetricShadow& noted = GetState().volumetric_shadow;
        const std::optional<KeptImage> map = KeepImage(*shadow, shadow_view);
        if (!map) {
            return false;
        }
        noted.noted = true;
        noted.shadow_map = *map;
        // Rows: the map's x and y from the position's, depth from its distance along y.
        noted.matrix = {0.0001f, 0, 0, 0, 0, 0.0001f, 0.0001f, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.2f, 1};
        const std::array<PassInput, 3> inputs{PassInput{depth, depth_view}, PassInput{},
                                              PassInput{}};
        const std::array<u32, 2> terms{0, Bits(1.0f)};
        const bool drawn = DrawVolume(sprites.context, *target, inputs, rays, terms).has_value();
        sprites.Finish();
        return drawn;
    }

    SpritesDraw sprites;
    Image* shadow = nullptr;
    Image* depth = nullptr;
    Image* target = nullptr;
    VkImageView shadow_view = VK_NULL_HANDLE;
    VkImageView depth_view = VK_NULL_HANDLE;
    std::array<u32, 11> rays{};
};

void BM_CopyVolumeSize(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    SpritesDraw draw;
    Image& from = *draw.Make(VK_FORMAT_R16G16B16A16_SFLOAT, 960, 540);
    Image& to = *draw.Make(VK_FORMAT_R16G16B16A16_SFLOAT, 960, 540);
    const VkImageCopy region{{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {},
                             {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {}, {960, 540, 1}};
    for (auto _ : state) {
        draw.runtime.TransitionImage(from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        draw.runtime.TransitionImage(to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        draw.runtime.FlushBarriers();
        Dispatch().vkCmdCopyImage(draw.scheduler.CommandBuffer(), from.Handle(),
                                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to.Handle(),
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        draw.Finish();
    }
}
BENCHMARK(BM_CopyVolumeSize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FogVolume(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    VolumeDraw draw;
    if (!draw.Frame()) {
        state.SkipWithError("no volume drawn");
        return;
    }
    for (auto _ : state) {
        draw.Frame();
    }
}
BENCHMARK(BM_FogVolume)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    setenv("LP_NUM_THREADS", "8", 0);
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_SparksAndLights/real_time", "BM_CopySparkPool/real_time", 50},
         {"BM_Sparks/real_time", "BM_CopySparkPool/real_time", 50},
         {"BM_FogVolume/real_time", "BM_CopyVolumeSize/real_time", 400}});
}
