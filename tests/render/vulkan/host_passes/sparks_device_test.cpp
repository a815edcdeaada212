// The sprites pass on the CPU device with synchronisation validation: three runs of a
// generated sprites draw against the NumPy spark pool (one spawn, then a move and a second
// spawn), the streaks added onto the target with its alpha kept, and the refusals of bad
// buffers.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/game_textures/sprite_art.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/host_passes/sparks_pass.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "render/vulkan/vk_test_images.h"
#include "sprites_pass_doubles.h"
#include "support/guest_ranges.h"
#include "shader_translator/info.h"
#include "common/env_switch.h"

namespace Render::Vk {
namespace {

using namespace HostPasses;
namespace Regs = AmdGpu::Regs;

// The pass acts only with the enhanced effects, a switch read once per process.
const bool effects_on =
    (setenv("VANTOR_EFFECTS", "enhanced", 1), Common::ClearEnvSwitchCache(), true);

// The indirect arguments are built from these two: 200 sprites at 6 vertices make a vertex count
// of 1200, and the vertex shader constants carry the 6 so that the sprite count can be got back by
// division.
constexpr u32 Sprites = 200;
constexpr u32 PerParticle = 6;
// Indexed by art layer modulo 4, not by material. Material 0 uses layer 10, and 10 % 4 = 2 gives
// class 4; material 1 uses layer 11 and gets class 9.
constexpr u32 Classes[4] = {1, 3, 4, 9};
constexpr f32 T0 = 1.0f;
// One frame at 60 Hz. The pool advances by the difference between the clock values of two runs, so
// the reference data holds only for this step and this number of runs.
constexpr f32 Step = 1.0f / 60.0f;

u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

using SpritesDoubles::GuestRange;
using TestMemory = ::Test::GuestRanges;
using TestBuffers = SpritesDoubles::RangeBuffers;
using TestImages = SpritesDoubles::SlotImages;
/// Sprite art whose kind layer holds the test classes: kind k, layer 10 + m has class
/// Classes[(10 + m) % 4] (FillArt writes it).
using TestArt = SpritesDoubles::SpriteArt;

// Builds one complete sprites draw in guest memory, shader descriptors, registers and images, and
// hands it to the pass through a context of raw pointers to the fixture's own members. A case
// alters the draw if it needs to, calls Run with a clock value, then copies results back with
// ReadBuffer or ReadTarget. The pass keeps its objects and notes in the state returned by
// GetState, which outlives the fixture, so TearDown releases it.
class SparksDevice : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        // Without a device there is no scheduler. SetUp stops here with nothing built, and each
        // test makes the same check first and skips with the stored reason.
        if (!scheduler) {
            return;
        }
        BuildGuest();
        BuildShaders();
        depth = &MakeImage(VK_FORMAT_D32_SFLOAT, 64, 64, 1);
        // A float target keeps the added light unquantised and unclamped, and lets the tests
        // compare the alpha for exact equality.
        target = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 64, 1);
        for (u32 i = 0; i < 4; ++i) {
            game_arrays[i] = &MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1);
        }
        // Eighteen layers, 0 to 17, because the last material, number 7, names layer 10 + 7 = 17.
        art_image = &MakeImage(VK_FORMAT_BC3_UNORM_BLOCK, 512, 512, 18);
        // A larger depth is nearer. On the scale of the lights tests, where 1e-3 is a scene 1000
        // units away, 1e-6 lies a million units away, far behind sprites at 500 to 699, so the
        // scene hides none of them.
        FillDepth(1e-6f);
        FillTarget(0.5f);
        FillArt();

        images.shader = &ps;
        // Entry i stands for image i of the pixel shader made in BuildShaders, so the five entries
        // match its five images. The scene depth has to stay first: a refusal case swaps entry 0
        // for a depth of another size.
        images.inputs = {depth, game_arrays[3], game_arrays[0], game_arrays[1], game_arrays[2]};
        images.target = target;
        (*regs)[Regs::CB_COLOR0_BASE] = 0x1f4000;
        (*regs)[Regs::CB_COLOR0_BASE + 4] = (14u << 2) | (7u << 8);
        // Width in the low half and height in the high half, both 64, in agreement with the target
        // and depth images.
        extents[0] = 64 | (64u << 16);
        (*regs)[0xA206] = 0xF;
        (*regs)[0xA10F] = Bits(32.0f);
        (*regs)[0xA110] = Bits(32.0f);
        (*regs)[0xA111] = Bits(-32.0f);
        (*regs)[0xA112] = Bits(32.0f);
        (*regs)[0xC242] = 4;

        // From here on the context and the doubles refer to members of this fixture by address, so
        // these members must stay in place until the pass state is released.
        buffers.ranges = &ranges;
        context.instance = instance;
        context.scheduler = scheduler.get();
        context.runtime = runtime.get();
        context.ps_info = &ps;
        context.vs_info = &vs;
        context.regs = regs->reg.data();
        context.color_extents = extents.data();
        context.find_color_target = &TargetImage;
        context.memory = &memory;
        context.images = &images;
        context.buffers = &buffers;
        context.draw_data = ArgsAddress;
    }

    // The order matters: the device finishes its work first, then the pass state and the art view
    // go, then the guest buffers and images, and the base class comes last because the earlier
    // steps still need the device.
    void TearDown() override {
        if (scheduler) {
            Finish();
            ReleaseState();
            // Still null if SetUp failed before the view was made.
            if (art_view) {
                Dispatch().vkDestroyImageView(instance->GetDevice(), art_view, nullptr);
            }
        }
        memory.Clear();
        ranges.clear();
        owned.clear();
        RuntimeDevice::TearDown();
    }

public:
    // The cases change the draw through these.
    static constexpr VAddr ViewAddress = 0x10000000;
    // The bases lie 1 MiB apart, so the ranges cannot overlap: the largest, the particles, takes
    // 200 * 96 = 19200 bytes.
    static constexpr VAddr ParticlesAddress = 0x10100000;
    static constexpr VAddr ListAddress = 0x10200000;
    static constexpr VAddr MaterialsAddress = 0x10300000;
    static constexpr VAddr ArgsAddress = 0x10400000;
    static constexpr VAddr VsConstants = 0x10500000;
    static constexpr VAddr PsConstants1 = 0x10600000;
    static constexpr VAddr PsConstants2 = 0x10700000;

    // Maps words at a guest address and, if asked, mirrors them in a device buffer. The constants
    // ranges pass false and exist as guest words alone. The returned reference stays valid when
    // more ranges are added, because a deque does not move its elements on emplace_back.
    GuestRange& AddRange(VAddr base, std::vector<u32> words, bool buffer) {
        GuestRange& r = ranges.emplace_back();
        r.base = base;
        r.words = std::move(words);
        memory.Map(base, r.words);
        if (buffer) {
            r.buffer = std::make_unique<Buffer>(*instance, base, r.words.size() * 4,
                                                Render::MemoryUsage::HostUncached);
            std::memcpy(r.buffer->MappedData(), r.words.data(), r.words.size() * 4);
            // The write went through a mapped pointer; the sync covers memory that is not host
            // coherent, where the device might otherwise read old contents.
            r.buffer->SyncMapped(0, r.words.size() * 4);
        }
        return r;
    }

    // The order of the AddRange calls fixes the index of each range: view 0, particles 1, list 2,
    // materials 3, arguments 4, vertex constants 5. The refusal cases edit ranges[5], so a new
    // range belongs at the end.
    void BuildGuest() {
        // The camera: clip = (x, z, y / 2, y); screen uv = clip / w * 0.5 + 0.5. Three words
        // before it, so the binding starts below the block.
        std::vector<u32> view(3 + 40, 0);
        // Takes an index within the camera block and skips the three leading words. SetVsBuffer
        // binds the block at ViewAddress + 12 for the same reason, so the two offsets must change
        // together.
        const auto v = [&](u32 i, f32 value) { view[3 + i] = Bits(value); };
        v(0, 1.0f);
        v(6, 0.5f);
        v(7, 1.0f);
        v(9, 1.0f);
        // The scale and the offset of the clip to uv mapping. Sprite 0 at (-300, 500, -100) has w
        // = 500, so u = -300 / 500 * 0.5 + 0.5 = 0.2 and v = -100 / 500 * 0.5 + 0.5 = 0.4.
        for (u32 i = 36; i < 40; ++i) {
            v(i, 0.5f);
        }
        AddRange(ViewAddress, view, true);
        // A record is 24 words, or 96 bytes, which is the stride behind the size bound to buffer
        // 3.
        std::vector<u32> particles(Sprites * 24, 0);
        for (u32 r = 0; r < Sprites; ++r) {
            u32* p = &particles[r * 24];
            // Spread so that the sprites stay on screen: the last one, at (297, 699, 298), lands
            // near uv (0.71, 0.71). The y value is the distance, since the camera takes w from it.
            const f32 values[] = {f32(-300.0 + 3 * r), f32(500.0 + r), f32(-100.0 + 2.0 * r)};
            for (u32 i = 0; i < 3; ++i) {
                p[i] = Bits(values[i]);
            }
            p[4] = Bits(f32(4 + r % 5));
            p[10] = Bits(f32(3 + r % 3));
            // The high half holds 0 to 7, which stays within the eight material records made
            // below.
            p[11] = (r % 8) << 16;
            p[12] = p[13] = p[14] = Bits(0.1f);
            p[15] = Bits(0.9f);
            // Two colour sets: 67 of the 200 sprites, those with r divisible by 3, get the dimmer
            // one and the other 133 the brighter one.
            const bool first = r % 3 != 0;
            p[16] = Bits(first ? 4.0f : 3.0f);
            p[17] = Bits(first ? 2.0f : 0.9f);
            p[18] = Bits(first ? 0.5f : 0.2f);
        }
        AddRange(ParticlesAddress, particles, true);
        // Entries are pairs with the particle index in the second word, in reverse order: entry 0
        // names particle 199. A shader that used the entry number as the index, or read the first
        // word, would give a pool unlike the reference.
        std::vector<u32> list(Sprites * 2);
        for (u32 e = 0; e < Sprites; ++e) {
            list[2 * e] = 0xdeadbeef;
            list[2 * e + 1] = Sprites - 1 - e;
        }
        AddRange(ListAddress, list, true);
        // A record is 13 words, or 52 bytes. Word 11 holds the kind and word 12 the layer, the
        // pair under which FillArt files a class: material 3 has kind 3 and layer 13, found at
        // entry 3 * 256 + 13 = 781, which holds class 3.
        std::vector<u32> materials(8 * 13, 0);
        for (u32 m = 0; m < 8; ++m) {
            materials[m * 13 + 11] = m % 4;
            materials[m * 13 + 12] = 10 + m;
        }
        AddRange(MaterialsAddress, materials, true);
        // The four words of a Vulkan indirect draw: 1200 vertices, one instance, both first values
        // zero.
        AddRange(ArgsAddress, {Sprites * PerParticle, 1, 0, 0}, true);
        std::vector<u32> vs0(16, 0);
        // The refusal cases overwrite this word with 0 and 65 to make the vertex count of a sprite
        // unacceptable.
        vs0[11] = PerParticle;
        AddRange(VsConstants, vs0, false);
        std::vector<u32> ps1(16, 0);
        ps1[8] = Bits(0.0f);
        ps1[9] = Bits(1.0f);
        AddRange(PsConstants1, ps1, false);
        std::vector<u32> ps2(32, 0);
        ps2[24] = Bits(1.0f);
        ps2[25] = Bits(0.8f);
        ps2[26] = Bits(0.6f);
        AddRange(PsConstants2, ps2, false);
    }

    /// A buffer descriptor of a range (stride 0: num_records bytes).
    static std::array<u32, 4> Descriptor(VAddr base, u64 bytes) {
        // The low 32 bits of the base fill word 0 and the next 8 bits word 1. The rest of word 1
        // stays zero, stride included, so word 2 counts bytes: the list gives 0x10200000, 0 and
        // 1600.
        return {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFF,
                static_cast<u32>(bytes), 0x00077FAC};
    }

    // Overwrites the four descriptor words of one vertex buffer. BuildShaders must have sized the
    // user data to 60 words before, and index must be below 15: index 14 fills words 56 to 59, the
    // last ones.
    void SetVsBuffer(u32 index, VAddr base, u64 bytes) {
        auto& flat = vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        const auto d = Descriptor(base, bytes);
        std::copy(d.begin(), d.end(), flat.begin() + 4 * index);
    }

    void BuildShaders() {
        // Run passes these same two hashes to MakeHostPassDraw, so the draw and the shader infos
        // always agree.
        vs.pgm_hash = 0xbbd2d927;
        ps.pgm_hash = 0x24dad4be;
        auto& vflat = vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        vflat.assign(4 * 15, 0);
        // Resource k reads its descriptor from words 4k to 4k + 3. That lets a case rebind a
        // buffer through the user data alone, without touching the resource list. Buffers not set
        // below keep an all-zero descriptor.
        for (u16 k = 0; k < 15; ++k) {
            Shader::BufferResource buffer{};
            buffer.source = Shader::SharpSource::UserData;
            buffer.ud_offsets = {static_cast<u16>(4 * k), 0, 0, 0};
            vs.buffers.push_back(buffer);
        }
        SetVsBuffer(0, VsConstants, 64);
        // 160 bytes are the 40 words of the camera block; the 12 bytes added to the address skip
        // the three words in front of it.
        SetVsBuffer(14, ViewAddress + 12, 160);
        SetVsBuffer(3, ParticlesAddress, Sprites * 96);
        SetVsBuffer(1, ListAddress, Sprites * 8);
        SetVsBuffer(5, MaterialsAddress, 8 * 52);

        auto& pflat = ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        // Five image descriptors of 8 words take words 0 to 39. Word 0 is a distinct non-zero
        // value for each, so that no image counts as having no address.
        for (u32 i = 0; i < 5; ++i) {
            Shader::ImageResource image{};
            image.source = Shader::SharpSource::UserData;
            for (u16 w = 0; w < 8; ++w) {
                image.ud_offsets[w] = static_cast<u16>(8 * i + w);
            }
            ps.images.push_back(image);
            pflat.insert(pflat.end(), {0x1000 + i, 0, 0, 0x90000000u, 0, 0, 0, 0});
        }
        for (u32 i = 0; i < 3; ++i) {
            Shader::BufferResource buffer{};
            buffer.source = Shader::SharpSource::UserData;
            // The size is read before the descriptor is appended, so it is the word where the
            // descriptor will start: 40, 44 and 48 for the three buffers.
            buffer.ud_offsets = {static_cast<u16>(pflat.size()), 0, 0, 0};
            ps.buffers.push_back(buffer);
            // Buffer 0 shares the range of buffer 1, so all three bindings point at mapped guest
            // memory.
            const VAddr base = i == 1 ? PsConstants1 : i == 2 ? PsConstants2 : PsConstants1;
            const auto d = Descriptor(base, i == 2 ? 128 : 64);
            pflat.insert(pflat.end(), d.begin(), d.end());
        }
    }

    // The images are held through unique_ptr, so a returned reference stays valid while the vector
    // grows. They live until TearDown, even those a test makes for a single case.
    Image& MakeImage(VkFormat format, u32 width, u32 height, u16 layers) {
        ImageInfo info = Vk::Test::MakeImageInfo(
            layers > 1 ? ImageType::Color2DArray : ImageType::Color2D, format, width, height, 1,
            1, layers);
        return *owned.emplace_back(std::make_unique<Image>(*instance, info, &views, runtime.get()));
    }

    // Records a copy of one whole layer from staging memory. The data must be tightly packed and
    // size must cover the layer in the image's format: a 512 by 512 BC3 layer is 512 * 512 =
    // 262144 bytes. The image is left in the transfer destination layout, so code that samples it
    // through a bare view has to transition it first.
    void Upload(Image& image, const void* data, u64 size, u32 layer) {
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, data, size);
        // Copies and these image barriers are not allowed inside a render pass instance, so an
        // open one is ended before they are recorded.
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime->FlushBarriers();
        // A copy into a depth image must name the depth aspect. The R32 images used as a kept
        // depth are colour images and take the other branch.
        const VkImageAspectFlags aspect =
            image.info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
        const VkBufferImageCopy region{staging.offset, 0, 0, {aspect, 0, layer, 1},
                                       {}, {image.info.width, image.info.height, 1}};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
    }

    void FillDepth(f32 value) {
        const std::vector<f32> texels(64 * 64, value);
        Upload(*depth, texels.data(), texels.size() * 4, 0);
    }
    // Black with a given alpha. Starting from zero means that whatever the tests sum up afterwards
    // was added by the pass, and 0.5 is exact in binary, so an untouched alpha compares equal.
    void FillTarget(f32 alpha) {
        std::vector<f32> texels(64 * 64 * 4, 0.0f);
        for (std::size_t i = 3; i < texels.size(); i += 4) {
            texels[i] = alpha;
        }
        Upload(*target, texels.data(), texels.size() * 4, 0);
    }
    // Files the class of a layer under all four kinds, which covers every pair the materials use.
    // The table goes into layer 16 of the array and the other layers are zero, so the table is the
    // only content the art offers.
    void FillArt() {
        std::array<u8, GameTextures::SpriteKindEntries> kinds{};
        for (u32 k = 0; k < 4; ++k) {
            for (u32 layer = 10; layer < 18; ++layer) {
                kinds[k * 256 + layer] = static_cast<u8>(Classes[layer % 4]);
            }
        }
        const std::vector<u8> layer = GameTextures::MakeKindLayer(kinds);
        const std::vector<u8> zeros(layer.size());
        for (u32 l = 0; l < 18; ++l) {
            Upload(*art_image, l == 16 ? layer.data() : zeros.data(), layer.size(), l);
        }
        // Upload leaves the array in the transfer layout. The view made below is sampled directly,
        // so the image has to be in the read layout, visible to fragment and compute shaders.
        runtime->TransitionImage(*art_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_READ_BIT);
        runtime->FlushBarriers();
        // Sampled only: a compressed format has no storage use.
        VkImageViewUsageCreateInfo usage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
        usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.pNext = &usage;
        info.image = art_image->Handle();
        info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        info.format = VK_FORMAT_BC3_UNORM_BLOCK;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 18};
        // A failed assertion returns from FillArt, not from SetUp, so SetUp runs to its end.
        // GoogleTest then skips the test body because of the fatal failure.
        ASSERT_EQ(Dispatch().vkCreateImageView(instance->GetDevice(), &info, nullptr, &art_view),
                  VK_SUCCESS);
        art.view = art_view;
    }

    // Sets the clock before the pass runs, since the pass takes its time step from it, and
    // rebuilds the draw so that register changes count. The tests expect false both for a draw the
    // pass acted on and for one it refused, so the result does not tell the two apart: look at the
    // pass state or the log.
    bool Run(f32 time) {
        g_shader_clock.store(time);
        const HostPassDraw draw =
            MakeHostPassDraw(context.regs, context.color_extents, ps.pgm_hash, vs.pgm_hash);
        return RunSparks(&context, &draw);
    }

    // Valid only after a run the pass accepted: a refused draw leaves the sparks pointer null.
    std::vector<f32> ReadParticles() { return ReadBuffer(*GetState().sparks->particle_buffer, ParticleBufferBytes); }

    // Copies a device buffer into host memory and returns it as floats. Integer words come back
    // with their bits unchanged, and callers recover them with bit_cast. The byte count should be
    // a multiple of 4.
    std::vector<f32> ReadBuffer(Buffer& buffer, u64 bytes) {
        Finish();
        Buffer host{*instance, 0, bytes, Render::MemoryUsage::HostCached};
        scheduler->EndRendering();
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        // The source side names all commands and all writes, so the helper works whichever stage
        // last wrote the buffer.
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                            VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                            VK_ACCESS_2_TRANSFER_READ_BIT);
        const VkBufferCopy region{0, 0, bytes};
        Dispatch().vkCmdCopyBuffer(cmd, buffer.Handle(), host.Handle(), 1, &region);
        RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        // The copy must have completed before the mapped memory is read, and before the local host
        // buffer is destroyed on return.
        Finish();
        // Makes the device's writes visible through the mapped pointer where the cached memory is
        // not coherent.
        host.SyncMapped(0, bytes);
        std::vector<f32> out(bytes / 4);
        std::memcpy(out.data(), host.MappedData(), bytes);
        return out;
    }

    // Returns 64 * 64 * 4 floats, four to a texel, so texel n starts at index 4n. The target stays
    // in the transfer source layout; a later upload transitions it again.
    std::vector<f32> ReadTarget() {
        const u64 size = 64 * 64 * 16;
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostCached, 0, true);
        scheduler->EndRendering();
        runtime->TransitionImage(*target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        runtime->FlushBarriers();
        const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {},
                                       {64, 64, 1}};
        Dispatch().vkCmdCopyImageToBuffer(scheduler->CommandBuffer(), target->Handle(),
                                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          staging.buffer->Handle(), 1, &region);
        Finish();
        std::vector<f32> texels(size / 4);
        std::memcpy(texels.data(), staging.mapped, size);
        // The texels have been copied out by now, so the staging block can go back to the pool.
        runtime->staging_pool.FreeDeferred(staging);
        return texels;
    }

    // Declared before the images, which are given its address, so it is destroyed after them.
    ImageViews views;
    std::vector<std::unique_ptr<Image>> owned;
    // A deque, so that references to its elements survive further AddRange calls.
    std::deque<GuestRange> ranges;
    std::unique_ptr<AmdGpu::RegisterFile> regs = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 8> extents{};
    Shader::Info ps;
    Shader::Info vs;
    TestMemory memory;
    TestBuffers buffers;
    TestImages images;
    HostPassContext context;
    TestArt art;
    // Must follow art: members are built in order and destroyed in reverse, so the provider exists
    // before it is put in place and outlasts its scope.
    GameTextures::ScopedProvider art_scope{art};
    Image* depth = nullptr;
    Image* target = nullptr;
    Image* art_image = nullptr;
    VkImageView art_view = VK_NULL_HANDLE;
    std::array<Image*, 4> game_arrays{};
};

TEST_F(SparksDevice, ThreeRunsMatchTheReferencePool) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // The first run has no earlier time to step from and leaves the pool empty. The second
    // simulates one step and spawns; the third moves those sparks and spawns again. Changing the
    // count or the times makes the reference file useless.
    EXPECT_FALSE(Run(T0));
    EXPECT_FALSE(Run(T0 + Step));
    EXPECT_FALSE(Run(T0 + 2 * Step));
    EXPECT_EQ(art.updates, 3u);
    const std::vector<f32> got = ReadParticles();

    std::ifstream file(std::string{HOST_PASS_REFERENCE_DIR} + "/sparks.bin", std::ios::binary);
    ASSERT_TRUE(file);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<f32> want(bytes.size() / 4);
    std::memcpy(want.data(), bytes.data(), bytes.size());
    // Stops here on a short or missing table, which the loop below would otherwise read past its
    // end.
    ASSERT_EQ(want.size(), got.size());
    u32 live = 0, misses = 0;
    for (u32 s = 0; s < SparkCount; ++s) {
        const f32* g = &got[s * 12];
        const f32* w = &want[s * 12];
        live += w[3] > 0.0f;
        for (u32 c = 0; c < 12; ++c) {
            // Value 3 is above zero for a live spark. Live values may differ by a thousandth,
            // relative above 1 and absolute below: 500 allows 0.5, 0.2 allows 0.001. A dead slot
            // must match exactly.
            const f32 tolerance = w[3] > 0.0f ? 1e-3f * std::max(1.0f, std::abs(w[c])) : 0.0f;
            // Written as a negated comparison so that NaN counts as a miss. The counter goes up
            // for every miss but the message stops after eight: the ninth makes misses 9 and the
            // condition false.
            if (!(std::abs(g[c] - w[c]) <= tolerance) && ++misses <= 8) {
                ADD_FAILURE() << "spark " << s << " value " << c << ": " << g[c] << ", expected "
                              << w[c];
            }
        }
    }
    // Two empty pools would also match, so the reference must hold a real number of live sparks.
    EXPECT_GT(live, 10u);
    EXPECT_EQ(misses, 0u);

    // The draw's list: six vertices for each live spark, each listed once, no other.
    const std::vector<f32> listed = ReadBuffer(*GetState().sparks->live_buffer, LiveBufferBytes);
    const u32 vertices = std::bit_cast<u32>(listed[0]);
    EXPECT_EQ(vertices, 6 * live);
    EXPECT_EQ(std::bit_cast<u32>(listed[1]), 1u) << "one instance";
    std::vector<bool> seen(SparkCount, false);
    // The bound keeps a wrong vertex count from running far past the list while the checks report
    // it.
    for (u32 n = 0; n < std::min(vertices / 6, SparkCount); ++n) {
        const u32 slot = std::bit_cast<u32>(listed[4 + n]);
        // An assertion rather than an expectation, because the slot indexes two vectors on the
        // next lines.
        ASSERT_LT(slot, SparkCount);
        EXPECT_FALSE(seen[slot]) << "slot " << slot << " listed twice";
        EXPECT_GT(got[slot * 12 + 3], 0.0f) << "slot " << slot << " is dead";
        seen[slot] = true;
    }

    // The streaks are added onto the target; its alpha stays as it was.
    const std::vector<f32> texels = ReadTarget();
    f32 light = 0.0f;
    for (std::size_t i = 0; i < texels.size(); i += 4) {
        ASSERT_EQ(texels[i + 3], 0.5f) << i / 4;
        ASSERT_TRUE(std::isfinite(texels[i]) && texels[i] >= 0.0f) << i / 4;
        light += texels[i] + texels[i + 1] + texels[i + 2];
    }
    EXPECT_GT(light, 0.0f);
}

/// The lighting dispatch's shader: `count` images from user data word 0 on, 8 words each,
/// each with a non-zero base unless listed in `no_address`.
Shader::Info LightingShader(u32 count, u32 no_address = ~0u, u32 written = ~0u) {
    // The defaults of no_address and written are ~0u, an index the loop never reaches, so by
    // default every image has an address and none is written. LightingShader(3, 1) gives first
    // words 0x2000, 0 and 0x2002.
    Shader::Info cs;
    cs.pgm_hash = LightingShaderHash;
    auto& flat = cs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    for (u32 i = 0; i < count; ++i) {
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        for (u16 w = 0; w < 8; ++w) {
            image.ud_offsets[w] = static_cast<u16>(8 * i + w);
        }
        image.is_written = i == written;
        cs.images.push_back(image);
        flat.insert(flat.end(), {i == no_address ? 0u : 0x2000 + i, 0, 0, 0x90000000u, 0, 0, 0, 0});
    }
    return cs;
}

TEST_F(SparksDevice, TheLightingDispatchNotesItsGBufferOrSaysWhyNot) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    Image& albedo = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1);
    Image& normal = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1);
    Image& gloss = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1);
    Image& gdepth = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 64, 1);
    TestImages note_images;
    // One object shared by all cases, so each case has to set the flag itself before it calls the
    // function.
    PowerLightsGBuffer& gbuffer = GetState().gbuffer;
    struct Case {
        const char* what;
        Shader::Info cs;
        std::array<Image*, 8> inputs;
        const char* line; ///< nullptr: noted
        bool extra;
    };
    // Input order: depth, base colour, normals, an entry left null, gloss. The remaining entries
    // are null as well.
    const std::array<Image*, 8> all{&gdepth, &albedo, &normal, nullptr, &gloss};
    // The first three cases are refused with a log line. A missing normals image is refused too,
    // but with no line expected. A missing gloss image still gives a note, just without the extra
    // pair of depth and gloss.
    const Case cases[] = {
        {"two images", LightingShader(2), all, "Power lights: no G-buffer (quality or images, 2 images)", false},
        {"no base colour address", LightingShader(3, 1), all, "(no address, 3 images)", false},
        {"written normals", LightingShader(3, ~0u, 2), all, "(written, 3 images)", false},
        {"no normals image", LightingShader(3), {&gdepth, &albedo, nullptr}, nullptr, false},
        {"three images", LightingShader(3), all, nullptr, false},
        {"the mirror's two as well", LightingShader(5), all, nullptr, true},
        {"no gloss image", LightingShader(5), {&gdepth, &albedo, &normal, nullptr, nullptr}, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        note_images.shader = &c.cs;
        note_images.inputs = c.inputs;
        // Set beforehand so that a refusal has to clear the flag; a call that did nothing would
        // fail the check.
        gbuffer.available = true;
        // Counted as a difference, because the log gathers lines across the cases.
        const u64 before = c.line ? log->Count(c.line) : 0;
        NotePowerLightsTargets(c.cs, note_images);
        // A case with neither a log line nor a normals image must still end up without a note.
        const bool noted = c.inputs[2] != nullptr && !c.line;
        EXPECT_EQ(gbuffer.available, noted);
        if (c.line) {
            EXPECT_EQ(log->Count(c.line), before + 1);
        }
        if (noted) {
            EXPECT_EQ(gbuffer.albedo.serial, albedo.serial);
            EXPECT_EQ(gbuffer.normal.serial, normal.serial);
            EXPECT_EQ(gbuffer.extra, c.extra);
            if (c.extra) {
                EXPECT_EQ(gbuffer.depth.serial, gdepth.serial);
                EXPECT_EQ(gbuffer.gloss.serial, gloss.serial);
            }
        }
    }
    // Three reason lines a process: the fourth reason is counted, not logged.
    const std::string prefix = "Power lights: no G-buffer";
    // The three refused cases above have used up the allowance. As it belongs to the process, a
    // refusal caused by another test that ran earlier would take one of the three and upset these
    // counts.
    const u64 lines = log->Count(prefix);
    NotePowerLightsTargets(cases[0].cs, note_images);
    EXPECT_EQ(log->Count(prefix), lines);
    EXPECT_EQ(lines, 3u);
}

TEST_F(SparksDevice, PowerLightsMatchTheReferenceSetAndLightTheGBuffer) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // The scene 1000 units away, a flat G-buffer facing the camera: grey, normals (0, 0, 1).
    FillDepth(1e-3f);
    Image& albedo = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1);
    Image& normal = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1);
    const std::vector<u8> grey(64 * 64 * 4, 128);
    // Texels of (128, 128, 255): mapped from 0..1 to -1..1, 128 becomes about 0.004 and 255
    // becomes 1, which is a normal along z.
    std::vector<u8> up(64 * 64 * 4, 128);
    for (std::size_t i = 2; i < up.size(); i += 4) {
        up[i] = 255;
    }
    Upload(albedo, grey.data(), grey.size(), 0);
    Upload(normal, up.data(), up.size(), 0);
    TestImages note_images;
    const Shader::Info cs = LightingShader(3);
    note_images.shader = &cs;
    // With three images the note needs base colour and normals only, so the depth entry may be
    // null.
    note_images.inputs = {nullptr, &albedo, &normal};
    NotePowerLightsTargets(cs, note_images);
    ASSERT_TRUE(GetState().gbuffer.available);
    // The note was made through another image double than the one the draw uses, so the noted
    // images are listed as live in the draw's double too.
    images.live = {&albedo, &normal};

    // The first run simulates no time step: the sparks add nothing, the lights all there is.
    EXPECT_FALSE(Run(T0));
    // The note is used up by the draw. A test that wants lights from a second run has to note the
    // G-buffer again.
    EXPECT_FALSE(GetState().gbuffer.available) << "lights drawn once a note";
    SparksObjects& objects = *GetState().sparks;
    const std::vector<f32> list = ReadBuffer(*objects.lights_buffer, LightsBufferBytes);
    const std::vector<f32> bins = ReadBuffer(*objects.bins_buffer, BinsBufferBytes);
    EXPECT_TRUE(std::all_of(bins.begin(), bins.end(), [](f32 v) { return v == 0.0f; }))
        << "every bin emptied";

    std::ifstream file(std::string{HOST_PASS_REFERENCE_DIR} + "/lights.bin", std::ios::binary);
    ASSERT_TRUE(file);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    u32 want_count = 0;
    // The file is a u32 count followed by 8 floats a light, so the floats start at byte 4.
    std::memcpy(&want_count, bytes.data(), 4);
    std::vector<f32> want((bytes.size() - 4) / 4);
    std::memcpy(want.data(), bytes.data() + 4, want.size() * 4);
    // In the pass's buffer the draw arguments fill words 0 to 3, the count is word 4 and the
    // lights start at word 8.
    const u32 count = std::bit_cast<u32>(list[4]);
    ASSERT_GT(want_count, 0u);
    ASSERT_EQ(count, want_count);
    EXPECT_EQ(std::bit_cast<u32>(list[0]), 3u) << "one full-screen triangle";
    EXPECT_EQ(std::bit_cast<u32>(list[1]), 1u);
    // The lights in any order: each reference light once.
    std::vector<bool> taken(count, false);
    // Each reference light claims the first unclaimed light whose 8 values all agree within a
    // thousandth. The counts are equal and a light can be claimed once, so finding all of them
    // also rules out extras.
    for (u32 l = 0; l < want_count; ++l) {
        const f32* w = &want[l * 8];
        bool found = false;
        for (u32 g = 0; g < count && !found; ++g) {
            const f32* got = &list[8 + g * 8];
            bool same = !taken[g];
            for (u32 c = 0; c < 8 && same; ++c) {
                same = std::abs(got[c] - w[c]) <= 1e-3f * std::max(1.0f, std::abs(w[c]));
            }
            if (same) {
                taken[g] = found = true;
            }
        }
        EXPECT_TRUE(found) << "light " << l << " at " << w[0] << " " << w[1] << " " << w[2];
    }

    // Added onto the target where the G-buffer is lit; alpha as it was, at most 8 a channel.
    const std::vector<f32> texels = ReadTarget();
    f32 light = 0.0f;
    for (std::size_t i = 0; i < texels.size(); i += 4) {
        ASSERT_EQ(texels[i + 3], 0.5f) << i / 4;
        for (u32 c = 0; c < 3; ++c) {
            ASSERT_TRUE(texels[i + c] >= 0.0f && texels[i + c] <= 8.0f) << i / 4;
            light += texels[i + c];
        }
    }
    EXPECT_GT(light, 0.0f);
}

// The water entry's kept opaque depth is the lights' binding 11 only at the draw depth's size:
// a kept depth of that size that lies in front of every pixel (0.5, the scene 1e-3) leaves
// every pixel unlit; one of another size is not used, and the lights are those of the draw's
// own depth. The kept flag is taken either way.
TEST_F(SparksDevice, AKeptOpaqueDepthOfAnotherSizeIsNotUsed) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    FillDepth(1e-3f);
    Image& albedo = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1);
    Image& normal = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1);
    const std::vector<u8> grey(64 * 64 * 4, 128);
    std::vector<u8> up(64 * 64 * 4, 128);
    for (std::size_t i = 2; i < up.size(); i += 4) {
        up[i] = 255;
    }
    Upload(albedo, grey.data(), grey.size(), 0);
    Upload(normal, up.data(), up.size(), 0);
    images.live = {&albedo, &normal};
    const Shader::Info cs = LightingShader(3);
    TestImages note_images;
    note_images.shader = &cs;
    note_images.inputs = {nullptr, &albedo, &normal};

    // Lights alone, onto a fresh target (the pool is empty: nothing is simulated at one time).
    const auto lights = [&](Image* kept_image) {
        // Each call starts from a black target so that the sums can be compared, and notes the
        // G-buffer anew because the previous run used up the note.
        FillTarget(0.5f);
        NotePowerLightsTargets(cs, note_images);
        KeptOpaqueDepth& kept = GetState().kept_opaque_depth;
        // Cleared first, so that the call without an image runs with no kept depth.
        kept.kept = false;
        if (kept_image) {
            // Depth 0.5 is nearer than the scene's 1e-3. The vector follows the image's own size,
            // as Upload copies a full layer.
            const std::vector<f32> in_front(u64{kept_image->info.width} * kept_image->info.height,
                                            0.5f);
            Upload(*kept_image, in_front.data(), in_front.size() * 4, 0);
            runtime->TransitionImage(*kept_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                     VK_ACCESS_2_SHADER_READ_BIT);
            runtime->FlushBarriers();
            ImageViewInfo info;
            info.format = kept_image->info.format;
            kept.view = kept_image->FindView(info).Handle(); // the image's own: not released here
            kept.width = kept_image->info.width;
            kept.height = kept_image->info.height;
            kept.kept = true;
        }
        // All calls use the same clock value, so no step is simulated and no sparks add to the
        // sum.
        EXPECT_FALSE(Run(T0));
        EXPECT_FALSE(kept.kept) << "the copy is taken at every lights draw";
        // Drops the handle once the run is over, so the shared state does not keep a view that
        // dies with the fixture's images.
        kept.view = VK_NULL_HANDLE;
        const std::vector<f32> texels = ReadTarget();
        f64 light = 0.0;
        for (std::size_t i = 0; i < texels.size(); i += 4) {
            light += texels[i] + texels[i + 1] + texels[i + 2];
        }
        return light;
    };
    const f64 own = lights(nullptr);
    // With no light to begin with, the two comparisons below would hold without proving anything.
    ASSERT_GT(own, 0.0);
    EXPECT_EQ(lights(&MakeImage(VK_FORMAT_R32_SFLOAT, 64, 64, 1)), 0.0)
        << "a water surface in front of every pixel: nothing lit";
    // Compared with a small relative margin, as the lights may be listed in any order and float
    // sums depend on it.
    EXPECT_NEAR(lights(&MakeImage(VK_FORMAT_R32_SFLOAT, 32, 32, 1)), own, 1e-4 * own)
        << "another size: the draw's own depth";
}

TEST_F(SparksDevice, BadBuffersAreLeftToTheGame) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    struct Case {
        const char* what;
        // Makes a single change to the draw, which is otherwise valid, so the refusal can come
        // from that change alone.
        std::function<void(SparksDevice&)> change;
        std::string line;
    };
    // The values sit close to valid ones. 95 bytes is one short of a 96-byte particle, and the
    // materials case keeps a full 52-byte record but has a zero base. In the two vertex cases the
    // line names buffer 14 at its correct 160 bytes; the vertex count is what gets refused. The
    // arguments address lies in no mapped range.
    const Case cases[] = {
        {"no vertices a sprite",
         [](SparksDevice& t) { t.ranges[5].words[11] = 0; },
         "buffer 14 of 160 bytes, 0 vertices a sprite"},
        {"65 vertices a sprite",
         [](SparksDevice& t) { t.ranges[5].words[11] = 65; },
         "buffer 14 of 160 bytes, 65 vertices a sprite"},
        {"short particles",
         [](SparksDevice& t) { t.SetVsBuffer(3, ParticlesAddress, 95); },
         "buffer 3 of 95 bytes, 6 vertices a sprite"},
        {"a list past any buffer",
         [](SparksDevice& t) { t.SetVsBuffer(1, ListAddress, u64{0xFFFFFFFF}); },
         "buffer 1 of 4294967295 bytes, 6 vertices a sprite"},
        {"no materials",
         [](SparksDevice& t) { t.SetVsBuffer(5, 0, 52); },
         "buffer 5 of 52 bytes, 6 vertices a sprite"},
        {"no arguments",
         [](SparksDevice& t) { t.context.draw_data = 0x7FFF0000; },
         "draw not as expected"},
        {"a depth of another size",
         [](SparksDevice& t) { t.images.inputs[0] = &t.MakeImage(VK_FORMAT_D32_SFLOAT, 32, 32, 1); },
         "draw not as expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a fresh copy of the draw.
        SparksDevice& t = *this;
        // These four copies cover what the cases change. A case that alters anything else needs
        // its own copy here, or the change leaks into the cases after it.
        const auto saved_vs = vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        const auto saved_words = ranges[5].words;
        const auto saved_inputs = images.inputs;
        const VAddr saved_args = context.draw_data;
        c.change(t);
        const u64 before = log->Count(c.line);
        EXPECT_FALSE(Run(T0));
        // Exactly one new line a case, also for the last two, which share the same text.
        EXPECT_EQ(log->Count(c.line), before + 1);
        vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data = saved_vs;
        ranges[5].words = saved_words;
        images.inputs = saved_inputs;
        context.draw_data = saved_args;
    }
    // Holds only if the checks come before any object is made, and if earlier tests in the process
    // released their state in TearDown.
    EXPECT_EQ(GetState().sparks, nullptr) << "nothing made for a refused draw";
}

} // namespace
} // namespace Render::Vk
