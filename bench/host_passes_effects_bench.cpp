// The game's effect passes on the CPU device (run with LP_NUM_THREADS=8): the sprites pass
// with its power lights and sparks (four dispatches and two draws a frame) at 1280x720 against
// a copy of the 786,432-byte spark pool. The lighting dispatch's note finds the 1280x720
// G-buffer, so the lights are drawn over the whole target every frame. The fog volume of a
// 1920x1080 scene fog draw (960x540, 18 steps a pixel) against a copy of an image of its size.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <benchmark/benchmark.h>
#include "host_pass_bench_device.h"
#include "ratio_report.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/game_textures/sprite_art.h"
#include "render/vulkan/host_passes/fog_passes.h"
#include "render/vulkan/host_passes/game_passes.h"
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
#include "support/guest_ranges.h"
#include "render/vulkan/host_passes/vertex_input_mesh.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "render/vulkan/host_passes/mesh_pass.h"
#include "common/env_switch.h"

namespace {

using namespace Render;
using namespace Render::Vk;
using namespace Render::Vk::HostPasses;
namespace Regs = AmdGpu::Regs;

// The sprites pass and the occlusion's horizon term act only with the enhanced effects, the
// rain only when the pass list names it (both read once per process).
const bool effects_on = (Common::SetEnvSwitch("VANTOR_EFFECTS", "enhanced"),
                         Common::SetEnvSwitch("VANTOR_HOST_PASSES", "rain"), true);

// Size of the sprites, full-screen and mesh colour targets. The same pair is packed into the
// extents word and halved for the viewport registers, so the images and the register state change
// together.
constexpr u32 Width = 1280, Height = 720;
// Count of particle records and of list entries. The draw arguments ask for Sprites * PerParticle
// = 6000 vertices, so all three must agree.
constexpr u32 Sprites = 1000;
constexpr u32 PerParticle = 6;

// Registers, shader constants and guest memory are all held as dwords, so floats go in by bit
// pattern and not by conversion: 1.0f becomes 0x3F800000.
u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

using SpritesDoubles::GuestRange;
using Memory = ::Test::GuestRanges;
using Buffers = SpritesDoubles::RangeBuffers;
using Images = SpritesDoubles::SlotImages;
using Art = SpritesDoubles::SpriteArt;

/// Shader resources from user data: `images` descriptors of eight words, then buffers.
void AddImages(Shader::Info& info, u32 images) {
    // Descriptors are appended to whatever the current slot already holds, so the order of the
    // AddImages and AddBuffer calls decides the word offsets.
    auto& flat = info.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    for (u32 i = 0; i < images; ++i) {
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        for (u16 w = 0; w < 8; ++w) {
            // flat.size() is read before this descriptor's words are inserted, so it is still the
            // index of its first word: image 1 of a fresh Info gets offsets 8 to 15.
            image.ud_offsets[w] = static_cast<u16>(flat.size() + w);
        }
        info.images.push_back(image);
        // The first word differs between the images of one call, but starts again at 0x1000 for
        // the next call, so two Info objects can hold equal descriptors.
        flat.insert(flat.end(), {0x1000 + i, 0, 0, 0x90000000u, 0, 0, 0, 0});
    }
}

// Appends a four-word buffer descriptor: the low 32 address bits, the next 8, the size, then a
// fixed format word. The mask keeps the rest of the second word zero, the stride among it, so the
// third word counts bytes and not records.
void AddBuffer(Shader::Info& info, VAddr base, u64 bytes) {
    auto& flat = info.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    Shader::BufferResource buffer{};
    buffer.source = Shader::SharpSource::UserData;
    // The descriptor's start is taken before its words are appended below. Swapping the two steps
    // would point it at the following descriptor.
    buffer.ud_offsets = {static_cast<u16>(flat.size()), 0, 0, 0};
    info.buffers.push_back(buffer);
    flat.insert(flat.end(), {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFF,
                             static_cast<u32>(bytes), 0x00077FAC});
}

/// The device, guest ranges and images of one game draw, and its context.
struct DeviceFrame : Bench::PassBenchDevice {
    // The context is filled with addresses of this object's own members, so an instance has to
    // stay where it was constructed; a copy or move would leave the context pointing at the old
    // one.
    DeviceFrame() {
        buffers.ranges = &ranges;
        images.shader = &ps_info;
        context.instance = Bench::PassDevice();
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
        context.max_push_constants = Bench::PassDevice()->GetProperties().limits.maxPushConstantsSize;
    }
    // The body runs before any member or the base is destroyed, so the device work and the pass
    // state are dealt with while the ranges, buffers and images they use still exist.
    ~DeviceFrame() {
        Finish();
        ReleaseState();
    }

    // Makes one guest range. The words are moved into the range first and mapped from there, so
    // the mapped storage is the one this object owns. With gpu set, a device buffer with the same
    // bytes is made too; without it, the range exists in guest memory only.
    void Add(VAddr base, std::vector<u32> words, bool gpu) {
        GuestRange& r = ranges.emplace_back();
        r.base = base;
        r.words = std::move(words);
        memory.Map(base, r.words);
        if (gpu) {
            r.buffer = std::make_unique<Buffer>(*Bench::PassDevice(), base, r.words.size() * 4,
                                                Render::MemoryUsage::HostUncached);
            std::memcpy(r.buffer->MappedData(), r.words.data(), r.words.size() * 4);
            // The sync covers the bytes just written through the mapping, so it has to follow the
            // copy.
            r.buffer->SyncMapped(0, r.words.size() * 4);
        }
    }

    Image* Make(VkFormat format, u32 width, u32 height, u16 layers = 1, u32 depth = 1) {
        ImageInfo info;
        // A depth above 1 wins over the layer count. The 16-deep lookup table becomes a 3-D image,
        // the six-layer sky a 2-D array, and everything with one of each a plain 2-D image.
        info.type = depth > 1 ? ImageType::Color3D
                    : layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
        info.format = format;
        info.width = width;
        info.height = height;
        info.depth = depth;
        info.array_layers = layers;
        // D32_SFLOAT is the one format treated as depth here, and Fill relies on this flag to
        // write one float a texel instead of four.
        info.is_depth = format == VK_FORMAT_D32_SFLOAT;
        // Distinct guest ranges: kept images are found again by them.
        info.guest_address = 0x40000000 + owned.size() * 0x4000000;
        info.guest_size = u64{width} * height * depth * layers * 16;
        Image* image = PassBenchDevice::Make(info);
        images.live.push_back(image);
        return image;
    }
    /// Every layer (or the 3-D image) of one constant value a texel of four floats, or one
    /// float for a depth image.
    void Fill(Image& image, f32 value) {
        const u64 texels = u64{image.info.width} * image.info.height * image.info.depth;
        // The data covers one layer and is uploaded again for each. A colour image must have a
        // format of four 32-bit floats, as 16 bytes are supplied for each texel; Filled takes
        // R8_UINT another way for that reason.
        const std::vector<f32> data(texels * (image.info.is_depth ? 1 : 4), value);
        for (u32 layer = 0; layer < image.info.array_layers; ++layer) {
            Upload(image, data.data(), data.size() * 4, layer);
        }
    }

    // Builds the record from the registers, extents and hashes as they stand at the call, so
    // everything that sets them has to come first.
    HostPassDraw Draw() const {
        return MakeHostPassDraw(context.regs, context.color_extents, ps_info.pgm_hash,
                                vs.pgm_hash);
    }

    // A deque does not move its elements when it grows at the end, so ranges that are already
    // mapped stay in place while more are added.
    std::deque<GuestRange> ranges;
    Memory memory;
    Buffers buffers;
    Images images;
    std::unique_ptr<AmdGpu::RegisterFile> regs = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 8> extents{};
    Shader::Info ps_info, vs;
    HostPassContext context;
};

/// The game's sprites draw over a 1280x720 float target, with a noted G-buffer.
struct SpritesDraw : DeviceFrame {
    // The ranges lie 1 MiB apart. The largest, the particles, takes 1000 * 96 = 96,000 bytes, so
    // none reaches the next one.
    static constexpr VAddr ViewAddress = 0x10000000;
    static constexpr VAddr ParticlesAddress = 0x10100000;
    static constexpr VAddr ListAddress = 0x10200000;
    static constexpr VAddr MaterialsAddress = 0x10300000;
    static constexpr VAddr ArgsAddress = 0x10400000;
    static constexpr VAddr VsConstants = 0x10500000;
    static constexpr VAddr PsConstants = 0x10600000;

    SpritesDraw() : scope{art} {
        // 40 words make the 160 bytes bound at vertex buffer slot 14 below.
        std::vector<u32> view(40, 0);
        view[0] = Bits(1.0f);
        view[6] = Bits(0.5f);
        view[7] = Bits(1.0f);
        view[9] = Bits(1.0f);
        for (u32 i = 36; i < 40; ++i) {
            view[i] = Bits(0.5f);
        }
        Add(ViewAddress, view, true);
        // A record is 24 words, or 96 bytes, which is the stride behind the Sprites * 96 given for
        // slot 3.
        std::vector<u32> particles(Sprites * 24, 0);
        for (u32 r = 0; r < Sprites; ++r) {
            u32* p = &particles[r * 24];
            // The positions run along a line from (-300, 500, -100) for record 0 to (299.4, 699.8,
            // 299.6) for record 999, so the sprites spread over the view instead of piling up in
            // one spot.
            p[0] = Bits(static_cast<f32>(-300.0 + 0.6 * r));
            p[1] = Bits(static_cast<f32>(500.0 + 0.2 * r));
            p[2] = Bits(static_cast<f32>(-100.0 + 0.4 * r));
            p[4] = Bits(static_cast<f32>(4 + r % 5));
            p[10] = Bits(static_cast<f32>(3 + r % 3));
            // The upper half word cycles through 0 to 7, the range of the eight material records
            // below: record 10 stores 2 << 16 = 0x20000.
            p[11] = (r % 8) << 16;
            p[12] = p[13] = p[14] = Bits(0.1f);
            p[15] = Bits(0.9f);
            p[16] = Bits(4.0f);
            p[17] = Bits(2.0f);
            p[18] = Bits(0.5f);
        }
        Add(ParticlesAddress, particles, true);
        // Entries are two words, with the first left zero and the second holding the record's
        // index. Entry 5 is words 10 and 11, holding 0 and 5, so the list keeps the particles in
        // their own order.
        std::vector<u32> list(Sprites * 2);
        for (u32 e = 0; e < Sprites; ++e) {
            list[2 * e + 1] = e;
        }
        Add(ListAddress, list, true);
        // A material is 13 words, or 52 bytes. Word 12 runs from 10 to 17, the same layers that
        // get a kind below; material 5 has 1 in word 11 and 15 in word 12.
        std::vector<u32> materials(8 * 13, 0);
        for (u32 m = 0; m < 8; ++m) {
            materials[m * 13 + 11] = m % 4;
            materials[m * 13 + 12] = 10 + m;
        }
        Add(MaterialsAddress, materials, true);
        // Four words of draw arguments: 6000 vertices, one instance, and zero for both starts. The
        // context's draw_data is set to this address further down.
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
        // All fifteen slots get a descriptor, the unused ones with address and size zero, because
        // a buffer's place in the list is its slot. Leaving one out would shift every later slot;
        // slot 14 has to begin at word 14 * 4 = 56.
        for (u32 k = 0; k < 15; ++k) {
            const VAddr base = k == 0 ? VsConstants : k == 14 ? ViewAddress : k == 3 ? ParticlesAddress
                                : k == 1 ? ListAddress : k == 5 ? MaterialsAddress : 0;
            const u64 bytes = k == 0 ? 64 : k == 14 ? 160 : k == 3 ? Sprites * 96
                             : k == 1 ? Sprites * 8 : k == 5 ? 8 * 52 : 0;
            AddBuffer(vs, base, bytes);
        }
        ps_info.pgm_hash = 0x24dad4be;
        // The five images take words 0 to 39 of the user data, and the three buffers follow at
        // words 40, 44 and 48, all on the same 128 bytes of constants.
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
        // BC3 packs a 4x4 block into 16 bytes, so one 512x512 layer is 128 * 128 * 16 = 262,144
        // bytes.
        art_image = Make(VK_FORMAT_BC3_UNORM_BLOCK, 512, 512, 18);
        // The scene 1000 units away; a grey G-buffer facing the camera.
        Upload(*depth, std::vector<f32>(std::size_t{Width} * Height, 1e-3f).data(),
               u64{Width} * Height * 4, 0);
        const std::vector<u8> grey(std::size_t{Width} * Height * 4, 128);
        std::vector<u8> up = grey;
        // Sets the third byte of each texel, the blue channel, to 255 and leaves the other three
        // at 128, the middle of the range.
        for (std::size_t i = 2; i < up.size(); i += 4) {
            up[i] = 255;
        }
        Upload(*albedo, grey.data(), grey.size(), 0);
        Upload(*normal, up.data(), up.size(), 0);
        std::array<u8, GameTextures::SpriteKindEntries> kinds{};
        // The table is indexed by k * 256 + layer. All four values of k get the same kinds, chosen
        // by layer % 4: layer 15 gives 15 % 4 = 3, hence kind 9.
        for (u32 k = 0; k < 4; ++k) {
            for (u32 layer = 10; layer < 18; ++layer) {
                kinds[k * 256 + layer] = static_cast<u8>(std::array<u32, 4>{1, 3, 4, 9}[layer % 4]);
            }
        }
        const std::vector<u8> table = GameTextures::MakeKindLayer(kinds);
        const std::vector<u8> zeros(table.size());
        // Layer 16 carries the kind table. The other seventeen are zeros of the table's length, so
        // every upload has the same size.
        for (u32 l = 0; l < 18; ++l) {
            Upload(*art_image, l == 16 ? table.data() : zeros.data(), table.size(), l);
        }
        // The art image is in none of the input slots, so its shader-read layout is set once here,
        // for both the fragment and the compute stages. The flush below follows the request so
        // that the barrier does not stay pending.
        runtime.TransitionImage(*art_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                VK_ACCESS_2_SHADER_READ_BIT);
        runtime.FlushBarriers();
        // A view takes over all of its image's usage flags unless this chained structure narrows
        // them. Here the view is held to sampling, whatever else the image was created for.
        VkImageViewUsageCreateInfo usage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
        usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.pNext = &usage;
        info.image = art_image->Handle();
        info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        info.format = VK_FORMAT_BC3_UNORM_BLOCK;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 18};
        // The view is made by hand and so belongs to this struct; the destructor has to destroy
        // it.
        Check(Dispatch().vkCreateImageView(Bench::PassDevice()->GetDevice(), &info, nullptr, &art.view),
              "create the sprite art view");

        // The order is that of the pixel shader's slots and not of the arrays: depth is slot 0,
        // arrays[3] comes next in slot 1, and arrays[0] to arrays[2] fill slots 2 to 4.
        sprites_inputs = {depth, arrays[3], arrays[0], arrays[1], arrays[2]};
        images.inputs = sprites_inputs;
        images.target = target;
        (*regs)[Regs::CB_COLOR0_BASE] = 0x1f4000;
        (*regs)[Regs::CB_COLOR0_BASE + 4] = (14u << 2) | (7u << 8);
        // The width goes in the low half word and the height in the high one: 1280 and 720 give
        // 0x02D00500.
        extents[0] = Width | (Height << 16);
        (*regs)[0xA206] = 0xF;
        (*regs)[0xA10F] = Bits(Width / 2.0f);
        (*regs)[0xA110] = Bits(Width / 2.0f);
        (*regs)[0xA111] = Bits(-(Height / 2.0f));
        (*regs)[0xA112] = Bits(Height / 2.0f);
        (*regs)[0xC242] = 4;
        context.draw_data = ArgsAddress;
        Finish();
    }
    // Both calls run here although the base destructor makes them again: the art view may only be
    // destroyed once neither device work nor pass state uses it. They must therefore bear being
    // called twice in a row.
    ~SpritesDraw() {
        Finish();
        ReleaseState();
        Dispatch().vkDestroyImageView(Bench::PassDevice()->GetDevice(), art.view, nullptr);
    }

    /// One frame: the lighting dispatch's note (without it, no power lights), then the sprites
    /// draw at the next effect time.
    bool Frame(bool note = true) {
        // The lighting dispatch reads the G-buffer at its slots 1 and 2.
        images.shader = &lighting;
        // The image lookup answers for whichever shader and inputs are set at the moment, so the
        // lighting shader's pair goes in for the note, and the sprites' pair is put back before
        // the draw.
        images.inputs = {nullptr, albedo, normal};
        if (note) {
            NotePowerLightsTargets(lighting, images);
        }
        images.shader = &ps_info;
        images.inputs = sprites_inputs;
        // The clock has to move for the effect to advance. It starts at 1 second, so the thirty
        // frames run before timing take it to 1.5, and the timed frames go on from there.
        time += 1.0f / 60.0f;
        g_shader_clock.store(time);
        const HostPassDraw draw = Draw();
        RunSparks(&context, &draw);
        Finish();
        // Success is judged by the spark state being there after the call, as RunSparks' own
        // result is not looked at.
        return GetState().sparks != nullptr;
    }

    // Declared before scope because members are built in this order and scope is constructed from
    // art. Destruction runs the other way, so the provider goes before the art it refers to.
    Art art;
    GameTextures::ScopedProvider scope;
    std::array<Image*, 8> sprites_inputs{};
    Shader::Info lighting;
    Image* depth = nullptr;
    Image* target = nullptr;
    Image* albedo = nullptr;
    Image* normal = nullptr;
    std::array<Image*, 4> arrays{};
    Image* art_image = nullptr;
    f32 time = 1.0f;
};

// The baseline for both sparks benchmarks: one buffer copy of the pool's size and a Finish in each
// iteration. The SpritesDraw is here for its scheduler; the buffers are declared after it and so
// are freed before it.
void BM_CopySparkPool(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    SpritesDraw draw;
    Buffer from{*Bench::PassDevice(), 0, ParticleBufferBytes, Render::MemoryUsage::DeviceLocal};
    Buffer to{*Bench::PassDevice(), 0, ParticleBufferBytes, Render::MemoryUsage::DeviceLocal};
    const VkBufferCopy region{0, 0, ParticleBufferBytes};
    for (auto _ : state) {
        // A copy may not be recorded inside a render pass, so any open rendering is ended before
        // the command buffer is fetched.
        draw.scheduler.EndRendering();
        const VkCommandBuffer cmd = draw.scheduler.CommandBuffer();
        // Each iteration writes the same destination, so the barrier orders this copy after the
        // write of the one before.
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_COPY_BIT,
                            VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
        Dispatch().vkCmdCopyBuffer(cmd, from.Handle(), to.Handle(), 1, &region);
        draw.Finish();
    }
}
// UseRealTime measures wall time, which takes in the work done on the device's own threads, and
// adds the "/real_time" suffix to the name. The rows in main look the benchmark up by that full
// name.
BENCHMARK(BM_CopySparkPool)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Frames of the sprites pass, with or without the lighting dispatch's note; a few first, for
/// the pool to fill with sparks.
void RunSpritesFrames(benchmark::State& state, bool lights) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    SpritesDraw draw;
    // Thirty frames are half a second of effect time. They also keep first-use work out of the
    // timing, and any of them that finds no spark state ends the benchmark before it measures
    // anything.
    for (u32 i = 0; i < 30; ++i) {
        if (!draw.Frame(lights)) {
            state.SkipWithError("the sprites pass left the draw");
            return;
        }
    }
    for (auto _ : state) {
        draw.Frame(lights);
    }
}

void BM_SparksAndLights(benchmark::State& state) {
    RunSpritesFrames(state, true);
}
BENCHMARK(BM_SparksAndLights)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sparks alone (two dispatches and one draw): no G-buffer noted, no lights.
void BM_Sparks(benchmark::State& state) {
    // Counts on the destructor of the previous draw releasing the pass state; a G-buffer note left
    // by an earlier benchmark would bring the lights back into this measurement.
    RunSpritesFrames(state, false);
}
BENCHMARK(BM_Sparks)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The fog volume's draw: a 1024x1024 shadow map noted with its matrix, the 1920x1080 scene
/// depth at 1000 to 5000 units, the camera known (fog on).
struct VolumeDraw {
    // The scene is twice 960x540 in both directions, the size of the images copied in
    // BM_CopyVolumeSize.
    static constexpr u32 FogWidth = 1920, FogHeight = 1080;

    VolumeDraw() {
        shadow = sprites.Make(VK_FORMAT_D32_SFLOAT, 1024, 1024);
        depth = sprites.Make(VK_FORMAT_D32_SFLOAT, FogWidth, FogHeight);
        target = sprites.Make(VK_FORMAT_R32G32B32A32_SFLOAT, FogWidth, FogHeight);
        sprites.Upload(*shadow, std::vector<f32>(1024 * 1024, 0.5f).data(), 1024 * 1024 * 4, 0);
        std::vector<f32> depths(std::size_t{FogWidth} * FogHeight);
        for (std::size_t i = 0; i < depths.size(); ++i) {
            // Depth is stored as one over the distance. The distance climbs from 1000 to 5000 and
            // starts again every 4001 texels; as the width is 1920, each row begins at another
            // distance, the second at 1000 + 1920 = 2920 units.
            depths[i] = 1.0f / (1000.0f + static_cast<f32>(i % 4001));
        }
        sprites.Upload(*depth, depths.data(), depths.size() * 4, 0);
        ImageViewInfo view;
        view.format = VK_FORMAT_D32_SFLOAT;
        shadow_view = shadow->FindView(view).Handle();
        depth_view = depth->FindView(view).Handle();
        // The sprites member has been constructed by now, and its destructor releases the state
        // again, so these settings last as long as this object.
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
        // The note is written afresh on each call, so the timed loop covers keeping the shadow map
        // as well as drawing the volume.
        VolumetricShadow& noted = GetState().volumetric_shadow;
        const std::optional<KeptImage> map = KeepImage(*shadow, shadow_view);
        // Without a kept map nothing is drawn, and the function returns before Finish.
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

    // Owns the device objects and all images made through it; the pointers and view handles below
    // only borrow from it.
    SpritesDraw sprites;
    Image* shadow = nullptr;
    Image* depth = nullptr;
    Image* target = nullptr;
    VkImageView shadow_view = VK_NULL_HANDLE;
    VkImageView depth_view = VK_NULL_HANDLE;
    std::array<u32, 11> rays{};
};

void BM_CopyVolumeSize(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    // Here too the SpritesDraw only supplies the device frame. The copy moves 960 * 540 * 8 =
    // 4,147,200 bytes a time.
    SpritesDraw draw;
    Image& from = *draw.Make(VK_FORMAT_R16G16B16A16_SFLOAT, 960, 540);
    Image& to = *draw.Make(VK_FORMAT_R16G16B16A16_SFLOAT, 960, 540);
    Bench::CopyImageRows(state, draw, from, to);
}
BENCHMARK(BM_CopyVolumeSize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FogVolume(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    VolumeDraw draw;
    // One untimed frame checks that a volume is drawn at all and takes the cost of first use out
    // of the loop.
    if (!draw.Frame()) {
        state.SkipWithError("no volume drawn");
        return;
    }
    for (auto _ : state) {
        draw.Frame();
    }
}
BENCHMARK(BM_FogVolume)->Unit(benchmark::kMillisecond)->UseRealTime();


// The full-screen passes: each draws a 1280x720 RGBA32F target (the reflection buffers' inputs
// at the sizes the passes take: the half buffer from a frame of twice the size, the quarter
// buffer from a half buffer of twice the size), with constants like their device tests'.

constexpr VAddr TriangleAddress = 0x7000000;
// Base of the constant buffers. Reads places each one a further 64 KiB up.
constexpr VAddr ConstantsAddress = 0x8000000;

/// A full-screen game draw: the full-screen triangle in the vertex shader's buffer 0, the
/// pixel shader's images by slot, its constant buffers and inline samplers.
struct PassDraw : DeviceFrame {
    // Sets up what the full-screen passes share: the triangle, the two shader hashes and the
    // target. The hashes and swap, which goes in at bit 11 of the second colour register written
    // below, are what differ between passes; images and constants follow through Reads.
    PassDraw(u64 ps_hash, u64 vs_hash, u32 swap) {
        std::vector<u32> triangle(32, 0);
        // Pairs of word index and value, four words a corner. The positions (3, -1), (-1, 3) and
        // (-1, -1) cover the whole -1 to 1 square with one triangle. The coordinates from word 16
        // on, (2, 1), (0, -1) and (0, 1), make u = (x + 1) / 2 and v = (1 - y) / 2, so the corner
        // (1, 1) gets (1, 0).
        const std::pair<u32, f32> corners[] = {{0, 3},  {1, -1}, {4, -1},  {5, 3},
                                               {8, -1}, {9, -1}, {16, 2},  {17, 1},
                                               {20, 0}, {21, -1}, {24, 0}, {25, 1}};
        for (const auto& [i, v] : corners) {
            triangle[i] = Bits(v);
        }
        Add(TriangleAddress, triangle, false);
        AddBuffer(vs, TriangleAddress, 128);
        ps_info.pgm_hash = ps_hash;
        vs.pgm_hash = vs_hash;
        target = Make(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height);
        images.target = target;
        (*regs)[Regs::CB_COLOR0_BASE] = 0x1f4000;
        (*regs)[Regs::CB_COLOR0_BASE + 4] = (14u << 2) | (7u << 8) | (swap << 11);
        extents[0] = Width | (Height << 16);
    }

    /// The pixel shader reads these images by slot, then these constant buffers.
    void Reads(Shader::Info& info, const std::vector<Image*>& inputs,
               const std::vector<std::vector<u32>>& constants) {
        // Images before buffers, so the constant buffers' descriptors start at word 8 *
        // inputs.size() of a fresh Info.
        AddImages(info, static_cast<u32>(inputs.size()));
        for (std::size_t i = 0; i < constants.size(); ++i) {
            // The count of ranges gives each buffer an address of its own. The triangle is range
            // 0, so the first constant buffer is at 0x8010000 and the next at 0x8020000; a buffer
            // may be at most 64 KiB long.
            const VAddr base = ConstantsAddress + (ranges.size() << 16);
            Add(base, constants[i], false);
            AddBuffer(info, base, constants[i].size() * 4);
        }
    }
    void Reads(const std::vector<Image*>& inputs, const std::vector<std::vector<u32>>& constants) {
        // This form also installs the images as the current inputs, which the one taking an Info
        // leaves to its caller. There are eight slots, so no more than eight images may be passed;
        // slots past the last one keep what they held.
        Reads(ps_info, inputs, constants);
        std::copy(inputs.begin(), inputs.end(), images.inputs.begin());
    }
    // Appends a sampler whose words are given inline and not read from user data. Samplers are
    // numbered in the order of the calls.
    void Sampler(u32 word0, u32 word2) {
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {word0, 0, word2, 0};
        ps_info.samplers.push_back(sampler);
    }
    Image* Filled(VkFormat format, u32 width, u32 height, f32 value, u16 layers = 1,
                  u32 depth = 1) {
        Image* image = Make(format, width, height, layers, depth);
        // Integer bytes need their own path, as Fill writes floats. The value is cut to a whole
        // byte, so 32.0f is stored as 32, and only layer 0 is filled.
        if (format == VK_FORMAT_R8_UINT) {
            const std::vector<u8> bytes(std::size_t{width} * height, static_cast<u8>(value));
            Upload(*image, bytes.data(), bytes.size(), 0);
        } else {
            Fill(*image, value);
        }
        return image;
    }

    Image* target = nullptr;
};

// Turns floats into constant words and pads them with zeros up to size. A size below the number of
// values never cuts them, so the default of 0 means just the values.
std::vector<u32> Words(std::initializer_list<f32> values, std::size_t size = 0) {
    std::vector<u32> words;
    for (const f32 v : values) {
        words.push_back(Bits(v));
    }
    words.resize(std::max(size, words.size()), 0);
    return words;
}

void RunPass(benchmark::State& state, HostPassFn run, PassDraw& draw) {
    // The draw record is taken here, once for the whole run, so the images, constants and samplers
    // must all be in place before RunPass is called.
    Bench::RunPassRows(state, run, draw.context, draw.Draw(), draw);
}

constexpr u32 Clamped = 0x12;

void BM_CopyTarget(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    // No pass runs here, so the hashes are zero. The copy has the target's own size and format,
    // 1280 * 720 * 16 = 14,745,600 bytes, and is the baseline for the full-screen passes.
    PassDraw draw{0, 0, 0};
    Bench::CopyImageRows(state, draw, *draw.Make(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height),
                         *draw.target);
}
BENCHMARK(BM_CopyTarget)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rain's three steps a frame: the rain draw's note, the scene fog draw's (which lets the
// rain note its target), then the streaks drawn at camera motion over a scene a million
// units away.
void BM_Rain(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0x9215a6e8, 0, 0};
    Image* depth = draw.Filled(VK_FORMAT_D32_SFLOAT, Width, Height, 1e-6f);
    Image* map = draw.Filled(VK_FORMAT_D32_SFLOAT, 512, 512, 0.5f);
    // Six layers make this a 2-D array, one layer for each side of a sky cube.
    Image* sky = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 0.6f, 6);
    std::vector<u32> b0(32, 0);
    const std::pair<u32, f32> rays[] = {{28, 1.0f}, {29, -1.0f}, {30, 0.3f}, {17, 2.0f},
                                        {22, -0.6f}, {27, 1.0f}};
    for (const auto& [i, v] : rays) {
        b0[i] = Bits(v);
    }
    std::vector<u32> b1(48, 0);
    b1[44] = b1[45] = Bits(2.0f); // the rain map lies away from every drop: all open
    std::vector<u32> b3(51, 0);
    b3[48] = Bits(10.0f);
    b3[49] = Bits(20.0f);
    b3[50] = Bits(300.0f);
    // The null image keeps slot 0 occupied, so the depth and the rain map land in slots 1 and 2.
    draw.Reads({nullptr, depth, map}, {b0, b1, Words({0, 0, 0, 0, 0, 0.2f, 0.5f}), b3});
    // Copied out because the frame below swaps the inputs between the two shaders and has to
    // restore these each time.
    const std::array<Image*, 8> rain_inputs = draw.images.inputs;
    Shader::Info fog;
    // The fog shader gets descriptors in an Info of its own and no constants. This form of Reads
    // does not touch the current inputs, hence the separate list that follows.
    draw.Reads(fog, {depth, nullptr, sky}, {});
    const std::array<Image*, 8> fog_inputs{depth, nullptr, sky};
    // One record serves all three steps. It is made from the rain shader's hash and does not
    // change when the context is switched to the fog shader.
    const HostPassDraw record = draw.Draw();
    // The order matters: the map is noted with the rain shader's info and images in place, the
    // target with the fog's, and only then can the streaks be drawn from both notes. Shader info,
    // lookup shader and inputs are switched together, as they have to describe the same draw.
    const auto frame = [&] {
        draw.context.ps_info = &draw.ps_info;
        draw.images.shader = &draw.ps_info;
        draw.images.inputs = rain_inputs;
        NoteRainMap(&draw.context, &record);
        draw.context.ps_info = &fog;
        draw.images.shader = &fog;
        draw.images.inputs = fog_inputs;
        NoteRainTarget(&draw.context, &record);
        DrawRain(&draw.context, &record);
        draw.Finish();
    };
    frame();
    // The pipeline exists only once a frame has got as far as creating it, so this tells a real
    // rain draw from steps that returned early.
    if (!GetState().rain_pass.pipeline.IsCreated()) {
        state.SkipWithError("no rain drawn");
        return;
    }
    for (auto _ : state) {
        frame();
    }
}
BENCHMARK(BM_Rain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tonemap(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0x46335d73, 0, 1};
    Image* distortion = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 0.0f);
    Image* hdr = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 0.7f);
    Image* bloom = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 0.05f);
    // One layer and a depth of 16 make a 16x16x16 colour table.
    Image* lut = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 16, 0.5f, 1, 16);
    Image* noise = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 1.0f);
    // The pairs 15/16 and 0.5/16 are a scale and offset for a table 16 texels wide: 0 maps to
    // 0.03125, the centre of the first texel, and 1 to 0.96875, the centre of the last.
    const std::vector<u32> c = Words({1.5f, 0.18f, 1.2f, 0.9f, 0.8f, 1.1f, 0.1f, 0.05f, 0.25f, 0,
                                      0, 0, 15.0f / 16, 0.5f / 16, 15.0f / 16, 0.5f / 16, 1.0f,
                                      1.0f, 0.5f, 0.8f});
    std::vector<u32> b1(48, 0);
    b1[46] = b1[47] = Bits(1.0f);
    // The table is passed twice because it fills both slot 3 and slot 4; the noise has to come out
    // in slot 5.
    draw.Reads({distortion, hdr, bloom, lut, lut, noise}, {c, b1});
    RunPass(state, &RunTonemap, draw);
}
BENCHMARK(BM_Tonemap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinearDepth(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0xc5589edb, 0xe7376f3c, 0};
    Image* depth = draw.Filled(VK_FORMAT_D32_SFLOAT, Width, Height, 0.5f);
    // The last two constants are a quarter of a pixel in each direction, with the sign turned for
    // y.
    draw.Reads({depth}, {Words({0.2f, 3.0f, 0.25f / Width, -0.25f / Height})});
    draw.Sampler(Clamped, 0);
    RunPass(state, &RunLinearDepth, draw);
}
BENCHMARK(BM_LinearDepth)->Unit(benchmark::kMillisecond)->UseRealTime();

// The occlusion with the horizon term (the scene fog's camera rays known): 64 taps a pixel.
void BM_Occlusion(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0xa43fe5bd, 0x3f94c5dc, 0};
    Image* normals = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 0.5f);
    Image* depth = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 400.0f);
    // Fourteen leading values, padded with zeros to 227 words. The kernel then fills words 24 to
    // 215 and the last eleven values words 216 to 226.
    std::vector<u32> c = Words({0, 0, 0.25f / Width, 0, 120.0f, 80.0f, 0.3f, 2.0f, 1.0f, 5000.0f,
                                0.5f, 0.002f, 0.8f, 0.1f},
                               227);
    // The kernel: 64 offsets within 0.01 of the pixel, then 64 heights.
    u32 seed = 51;
    // The generator wraps modulo 2^32 from a fixed seed, so every run has the same kernel. The top
    // 24 bits over 2^24 give an exact float from 0 to just under 1. Words 24 to 151 are 64 pairs
    // scaled to within 0.01 either side of zero; words 152 to 215 are the 64 heights, left as they
    // are.
    for (u32 i = 24; i < 216; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const f32 r = static_cast<f32>(seed >> 8) / 16777216.0f;
        c[i] = Bits(i < 152 ? (r - 0.5f) * 0.02f : r);
    }
    // Three rows of three values with a zero between rows. The last row has no padding, which is
    // why the block ends at 216 + 11 = 227 words.
    const f32 rest[] = {0.6f, 0.1f, 0.2f, 0, -0.1f, 0.7f, 0.3f, 0, 0.2f, -0.3f, 0.9f};
    for (u32 i = 0; i < std::size(rest); ++i) {
        c[216 + i] = Bits(rest[i]);
    }
    draw.Reads({normals, depth}, {c});
    draw.Sampler(Clamped, 0);
    // The horizon term needs the camera rays, which in the game come from the scene fog, so they
    // are put in the shared state before the pass runs. The final true marks them as known.
    GetState().fog_camera_rays = {{1.0f, 0.0f, 0.0f}, {0.0f, 0.6f, 0.0f}, {0.0f, 0.0f, 1.0f},
                                  true};
    RunPass(state, &RunAmbientOcclusion, draw);
}
BENCHMARK(BM_Occlusion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OcclusionBlur(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0x4b2aa69c, 0, 0};
    Image* depth = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 30.0f);
    Image* occlusion = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 0.5f);
    std::vector<u32> c(21, 0);
    // Words 16 and 18 are one and three texels in x, while 17 and 19, their y parts, are zero.
    const f32 steps[] = {1.0f / Width, 0.0f, 3.0f / Width, 0.0f, 4.0f};
    for (u32 i = 0; i < 5; ++i) {
        c[16 + i] = Bits(steps[i]);
    }
    draw.Reads({depth, occlusion}, {c});
    draw.Sampler(Clamped, 0);
    RunPass(state, &RunAoBlur, draw);
}
BENCHMARK(BM_OcclusionBlur)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsrHalf(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0, 0, 1};
    // The inputs are 2560x1440 for a 1280x720 target, so four input texels stand behind each
    // pixel, while the baseline still copies an image of the target's size.
    Image* depth = draw.Filled(VK_FORMAT_D32_SFLOAT, 2 * Width, 2 * Height, 0.5f);
    Image* stencil = draw.Filled(VK_FORMAT_R8_UINT, 2 * Width, 2 * Height, 32.0f);
    Image* frame = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, 2 * Width, 2 * Height, 1.5f);
    draw.Reads({depth, stencil, frame}, {Words({0.01f, 2.0f})});
    RunPass(state, &RunSsrHalf, draw);
}
BENCHMARK(BM_SsrHalf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsrQuarter(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0, 0, 1};
    Image* half = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, 2 * Width, 2 * Height, -0.5f);
    draw.Reads({half}, {Words({0.01f, 2.0f, 0, 0, 1.6875f})});
    RunPass(state, &RunSsrQuarter, draw);
}
BENCHMARK(BM_SsrQuarter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsrFill(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0, 0, 1};
    Image* quarter = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 0.005f);
    Image* traced = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 0.05f);
    std::vector<u32> c(15, 0);
    c[14] = Bits(1.0f);
    draw.Reads({quarter, traced}, {c});
    RunPass(state, &RunSsrFill, draw);
}
BENCHMARK(BM_SsrFill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsrBlur(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0, 0, 1};
    Image* source = draw.Filled(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height, 0.5f);
    std::vector<u32> c(20, 0);
    // One texel of the source in x, 1/1280.
    c[18] = Bits(1.0f / Width);
    draw.Reads({source}, {c});
    draw.Sampler(Clamped, 0);
    RunPass(state, &RunSsrBlur, draw);
}
BENCHMARK(BM_SsrBlur)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CameraMotion(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    PassDraw draw{0x2bb2320e, 0, 0};
    Image* depth = draw.Filled(VK_FORMAT_D32_SFLOAT, Width, Height, 0.5f);
    draw.Reads({depth}, {Words({1.01f, 0.02f, 0.05f, 0.003f, -0.01f, 0.98f, 0.04f, -0.002f, 0.0f,
                                0.0f, 0.1f, 0.95f})});
    draw.Sampler(0, 0);
    RunPass(state, &RunCameraMotion, draw);
}
BENCHMARK(BM_CameraMotion)->Unit(benchmark::kMillisecond)->UseRealTime();


// The scene copy of a 10,000-triangle mesh (a 100 x 50 grid of quads over the whole target,
// three floats a vertex, 32-bit indices) against the same mesh drawn through vertex input with
// the same pipeline state and fragment shader.

constexpr VAddr MeshConstants = 0x9000000;
// The mesh ranges are 1 MiB apart as well: the indices take 30,000 * 4 = 120,000 bytes and the
// vertices 5151 * 12 = 61,812.
constexpr VAddr MeshIndices = 0x9100000;
constexpr VAddr MeshVertices = 0x9200000;
// Quads in each direction, so there is one more vertex than this along either side.
constexpr u32 Columns = 100, Rows = 50;

struct MeshDraw : DeviceFrame {
    MeshDraw() {
        ps_info.pgm_hash = 0xa310f0fe;
        vs.pgm_hash = 0x4ada9d63;
        auto& r = *regs;
        r[Regs::VGT_PRIMITIVE_TYPE] = 4;
        r[Regs::VGT_NUM_INSTANCES] = 1;
        r[Regs::DB_Z_READ_BASE] = 0x4000;
        r[Regs::DB_Z_INFO] = 3;
        r[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (3u << 4); // less or equal, written
        r[Regs::CB_TARGET_MASK] = 0xF;
        r[Regs::PA_CL_VTE_CNTL] = 0x3F;
        // Scale and offset in turn for x, y and z, the order of the six registers from
        // PA_CL_VPORT_XSCALE on. Depth comes out as 0.5 z + 0.5, which the viewport of
        // BM_MeshThroughVertexInput has to match.
        const f32 viewport[] = {Width / 2.0f, Width / 2.0f, Height / 2.0f, Height / 2.0f, 0.5f,
                                0.5f};
        for (u32 i = 0; i < 6; ++i) {
            r[Regs::PA_CL_VPORT_XSCALE + i] = Bits(viewport[i]);
        }
        r[Regs::PA_CL_CLIP_CNTL] = 1u << 19;
        r[Regs::VGT_DMA_INDEX_TYPE] = 1;
        r[Regs::VGT_DMA_BASE] = static_cast<u32>(MeshIndices);
        r[Regs::CB_COLOR0_BASE] = 0x1f4000;
        r[Regs::CB_COLOR0_BASE + 4] = (14u << 2) | (7u << 8) | (1u << 11);
        extents[0] = Width | (Height << 16);

        // Both loops include their end, giving 51 * 101 = 5151 vertices from -1 to 1 in x and y.
        // The height stays within 0.1 of zero.
        for (u32 y = 0; y <= Rows; ++y) {
            for (u32 x = 0; x <= Columns; ++x) {
                const f32 px = 2.0f * static_cast<f32>(x) / Columns - 1.0f;
                const f32 py = 2.0f * static_cast<f32>(y) / Rows - 1.0f;
                positions.insert(positions.end(), {px, py, 0.1f * px * py});
            }
        }
        for (u32 y = 0; y < Rows; ++y) {
            for (u32 x = 0; x < Columns; ++x) {
                // A row has Columns + 1 vertices. For x = 3 and y = 2, a is 2 * 101 + 3 = 205, b
                // 206, c 306 and d 307; the triangles (205, 206, 307) and (205, 307, 306) share
                // the diagonal and turn the same way.
                const u32 a = y * (Columns + 1) + x;
                const u32 b = a + 1, c = a + Columns + 1, d = c + 1;
                indices.insert(indices.end(), {a, b, d, a, d, c});
            }
        }
        // Set once the list is complete: 5000 quads of six indices make 30,000.
        r[Regs::VGT_NUM_INDICES] = static_cast<u32>(indices.size());
        Add(MeshIndices, indices, true);
        std::vector<u32> words(positions.size());
        std::memcpy(words.data(), positions.data(), words.size() * 4);
        Add(MeshVertices, words, true);
        // The matrix at dwords 44-59 of the vertex shader's constants: depth 0.5 z + 0.25.
        matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0.25f, 1};
        // The matrix fills the last 16 of 60 words, so its 64 bytes end exactly at the 240 bytes
        // given in the descriptor below.
        std::vector<u32> constants(60, 0);
        std::memcpy(constants.data() + 44, matrix.data(), 64);
        Add(MeshConstants, constants, false);
        const u32 records = static_cast<u32>(positions.size() / 3);
        // Two descriptors are assigned in one go, replacing anything in the slot: the constants in
        // words 0 to 3 and the vertices in words 4 to 7. The second has a stride of 12 bytes at
        // bit 16, so its third word counts the 5151 records and not bytes.
        vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data = {
            static_cast<u32>(MeshConstants), 0, 240, 0x00077FAC,
            static_cast<u32>(MeshVertices), 12u << 16, records, (13u << 15) | (7u << 12)};
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        vs.buffers.push_back(buffer);
        attribute.table_sgpr = Shader::Gcn::FetchTableInUserData;
        // Word 4 is where the vertex descriptor begins in the user data above. Its three
        // components are the three floats of a position, the 12 bytes of the stride.
        attribute.descriptor_offset = 4;
        attribute.component_count = 3;
        context.vertex_attributes = &attribute;
        context.vertex_attribute_count = 1;
        context.is_indexed = true;

        AddImages(ps_info, 1);
        picture = Make(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height);
        Fill(*picture, 0.5f);
        target = Make(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height);
        depth = Make(VK_FORMAT_D32_SFLOAT, Width, Height);
        // The mesh's own depths lie between 0.6 and 0.65, nearer than this 1.0, so the first draw
        // passes. The timed loops do not fill it again; less or equal lets later draws of the same
        // mesh pass against their own depths.
        Fill(*depth, 1.0f);
        images.inputs[0] = picture;
        images.target = target;
        images.depth_target = depth;
    }

    // The vertices, indices and matrix are kept after the guest ranges are filled because
    // BM_MeshThroughVertexInput uploads the same data from here.
    std::vector<f32> positions;
    std::vector<u32> indices;
    std::array<f32, 16> matrix{};
    Shader::Gcn::FetchAttribute attribute{};
    Image* picture = nullptr;
    Image* target = nullptr;
    Image* depth = nullptr;
};

void BM_SceneCopy(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    MeshDraw draw;
    Bench::RunPassRows(state, &RunSceneCopy, draw.context, draw.Draw(), draw);
}
BENCHMARK(BM_SceneCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeshThroughVertexInput(benchmark::State& state) {
    if (!Bench::HaveDevice(state)) {
        return;
    }
    MeshDraw draw;
    // These fields repeat the state MeshDraw sets through registers: the same target formats, and
    // depth tested with less or equal and written. If one side changes, the two benchmarks no
    // longer measure the same work.
    MeshPipelineKey key;
    key.color_format = VK_FORMAT_R32G32B32A32_SFLOAT;
    key.depth_format = VK_FORMAT_D32_SFLOAT;
    key.depth_test = 1;
    key.depth_write = 1;
    key.depth_compare = VK_COMPARE_OP_LESS_OR_EQUAL;
    key.depth_clamp = 1;
    HostPassTest::VertexInputMesh mesh{*Bench::PassDevice(), key};
    Buffer positions{*Bench::PassDevice(), 0, draw.positions.size() * 4, Render::MemoryUsage::DeviceLocal};
    Buffer indices{*Bench::PassDevice(), 0, draw.indices.size() * 4, Render::MemoryUsage::DeviceLocal};
    {
        // One staging buffer holds the positions followed by the indices. The inner scope frees it
        // right after Finish; the recorded copies read from it, so it must not go earlier.
        Buffer staging{*Bench::PassDevice(), 0, (draw.positions.size() + draw.indices.size()) * 4,
                       Render::MemoryUsage::HostUncached};
        std::memcpy(staging.MappedData(), draw.positions.data(), draw.positions.size() * 4);
        std::memcpy(staging.MappedData() + draw.positions.size() * 4, draw.indices.data(),
                    draw.indices.size() * 4);
        staging.SyncMapped(0, staging.SizeBytes());
        draw.scheduler.EndRendering();
        const VkBufferCopy to_positions{0, 0, draw.positions.size() * 4};
        // The source offset skips the positions, 61,812 bytes, and the 120,000 bytes of indices go
        // to the start of their own buffer.
        const VkBufferCopy to_indices{draw.positions.size() * 4, 0, draw.indices.size() * 4};
        const VkCommandBuffer cmd = draw.scheduler.CommandBuffer();
        Dispatch().vkCmdCopyBuffer(cmd, staging.Handle(), positions.Handle(), 1, &to_positions);
        Dispatch().vkCmdCopyBuffer(cmd, staging.Handle(), indices.Handle(), 1, &to_indices);
        // Makes both copies visible to the vertex input stage, which reads the positions as
        // attributes and the other buffer as indices.
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT,
                            VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_2_INDEX_READ_BIT);
        draw.Finish();
    }
    std::array<u32, 32> push{};
    // The matrix takes the first 16 push words, the same values the scene copy gets through its
    // constant buffer.
    std::memcpy(push.data(), draw.matrix.data(), 64);
    push[18] = 0x03000102;
    // The depth range 0.5 to 1.0 turns z into 0.5 z + 0.5, the same as the z scale and offset in
    // MeshDraw's registers.
    const VkViewport viewport{0.0f, 0.0f, f32{Width}, f32{Height}, 0.5f, 1.0f};
    for (auto _ : state) {
        mesh.Draw(draw.scheduler, draw.runtime, *draw.picture, *draw.target, *draw.depth,
                  viewport, positions, indices, VK_INDEX_TYPE_UINT32,
                  static_cast<u32>(draw.indices.size()), push);
        draw.Finish();
    }
}
BENCHMARK(BM_MeshThroughVertexInput)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The final 0 keeps a thread count already set in the environment. The call comes before any
    // benchmark asks for the device, since the CPU driver reads the variable when it starts up.
    setenv("LP_NUM_THREADS", "8", 0);
    // Each row names a benchmark, the baseline it is set against and a number for the pair. The
    // names must equal the registered ones with their "/real_time" suffix, so renaming a benchmark
    // or dropping UseRealTime means changing its rows here.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_SparksAndLights/real_time", "BM_CopySparkPool/real_time", 50},
         {"BM_Sparks/real_time", "BM_CopySparkPool/real_time", 50},
         {"BM_FogVolume/real_time", "BM_CopyVolumeSize/real_time", 400},
         {"BM_Rain/real_time", "BM_CopyTarget/real_time", 400},
         {"BM_Tonemap/real_time", "BM_CopyTarget/real_time", 40},
         {"BM_LinearDepth/real_time", "BM_CopyTarget/real_time", 40},
         {"BM_Occlusion/real_time", "BM_CopyTarget/real_time", 400},
         {"BM_OcclusionBlur/real_time", "BM_CopyTarget/real_time", 400},
         {"BM_SsrHalf/real_time", "BM_CopyTarget/real_time", 400},
         {"BM_SsrQuarter/real_time", "BM_CopyTarget/real_time", 40},
         {"BM_SsrFill/real_time", "BM_CopyTarget/real_time", 400},
         {"BM_SsrBlur/real_time", "BM_CopyTarget/real_time", 400},
         {"BM_CameraMotion/real_time", "BM_CopyTarget/real_time", 40},
         {"BM_SceneCopy/real_time", "BM_MeshThroughVertexInput/real_time", 2}});
}
