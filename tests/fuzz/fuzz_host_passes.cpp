// Every run function of the host passes (and the lighting dispatch's note) on a draw of
// random registers, descriptors, constants, pipeline key and image shapes, with guest memory
// and images served by doubles: each must answer true or false without a crash. Without a
// device (the fuzzer) every draw must be refused before any recording; on a device
// (HostPassFuzz::RunRandomDraw with one) the images are real and a draw that passes its
// checks is recorded, now and then over the game's full-screen triangle and a target of the
// draw's size so that passes get that far.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>
#include <vulkan/vulkan_format_traits.hpp>
#include "fuzz_support_bytes.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/host_passes/sparks_pass.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "shader_translator/info.h"
#include "common/env_switch.h"

namespace {

using namespace Render;
using namespace Render::Vk;
namespace Regs = AmdGpu::Regs;

constexpr VAddr MemoryBase = 0x10000;

// The enhanced effects unless the run says otherwise: most of the game's effect passes act
// only with them (the switch is read once per process).
const bool effects_switch = (Common::SetEnvSwitchDefault("VANTOR_EFFECTS", "enhanced"), true);

/// 4 KiB of fuzz bytes at MemoryBase; every other address is unmapped.
class FuzzMemory final : public AmdGpu::GuestMemory {
public:
    std::array<u8, 4096> bytes{};

protected:
    bool OnIsMapped(VAddr addr, u64 size) override {
        return addr >= MemoryBase && size <= bytes.size() && addr - MemoryBase <= bytes.size() - size;
    }
    bool OnRead(VAddr addr, void* dst, u64 size) override {
        if (!OnIsMapped(addr, size)) {
            return false;
        }
        std::memcpy(dst, bytes.data() + (addr - MemoryBase), size);
        return true;
    }
    bool OnWrite(VAddr, const void*, u64) override { return false; }
};

/// Image records without Vulkan objects: only their descriptions are read before a pass
/// draws, and with no device no pass draws.
struct FakeImage {
    alignas(Image) std::array<std::byte, sizeof(Image)> storage{};
    Image& Get() { return *reinterpret_cast<Image*>(storage.data()); }
};

class FuzzImages final : public HostPassImages {
public:
    const Shader::Info* ps = nullptr;
    std::array<Image*, 8> inputs{};
    Image* target = nullptr;
    bool real = false; ///< the images are the device's: views are made
    Image* FindTexture(const std::array<u32, 8>&, const Shader::ImageResource& resource,
                       VkImageView& view) override {
        const auto slot = static_cast<std::size_t>(&resource - ps->images.data());
        Image* image = slot < inputs.size() ? inputs[slot] : nullptr;
        if (!real) {
            view = image ? reinterpret_cast<VkImageView>(image) : VK_NULL_HANDLE;
            return image;
        }
        view = VK_NULL_HANDLE;
        if (image) {
            // Depth is sampled through a view of its depth alone, as the texture cache does.
            ImageViewInfo info;
            info.format = image->info.is_depth ? VK_FORMAT_D32_SFLOAT : image->info.format;
            view = image->FindView(info).Handle();
        }
        return image;
    }
    Image* FindTarget(const HostPassContext&, u32 index) override {
        return index == 0 ? target : nullptr;
    }
    Image* FindDepthTarget(const HostPassContext&, ImageViewInfo& view) override {
        view = {};
        return nullptr;
    }
    Image* FindRenderTarget(const HostPassContext&, u32, ImageViewInfo&) override {
        return nullptr;
    }
};

constexpr std::array<VkFormat, 8> Formats{
    VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_D32_SFLOAT,
    VK_FORMAT_D32_SFLOAT_S8_UINT,  VK_FORMAT_R16G16_SFLOAT,      VK_FORMAT_R8G8B8A8_UINT,
    VK_FORMAT_R16_SFLOAT,          VK_FORMAT_B8G8R8A8_UNORM};

/// Buffers for any range of the fuzzed memory: a stand-in that is never bound without a
/// device, the device's copy of the memory on one.
class FuzzBuffers final : public HostPassBuffers {
public:
    bool Obtain(VAddr address, u64 size, Buffer*& buffer, u64& offset) override {
        if (address < MemoryBase || size == 0 || size > 4096 || address - MemoryBase > 4096 - size) {
            return false;
        }
        buffer = real ? real.get() : reinterpret_cast<Buffer*>(&storage);
        offset = address - MemoryBase;
        return true;
    }
    bool IsStream(const Buffer&) const override { return false; }
    std::unique_ptr<Buffer> real;

private:
    alignas(16) std::array<std::byte, 64> storage{};
};

/// Waves and sprite art that "exist", so that the water and sprites passes go on to their
/// checks.
class FuzzTextures final : public GameTextures::Provider {
public:
    void StartWaves() override {}
    void EnsureWaves(const Instance&, Scheduler&, Runtime&) override {}
    VkImageView WavesView() const override { return reinterpret_cast<VkImageView>(std::uintptr_t{0x5000}); }
    void UpdateSprites(const Instance&, Scheduler&, Runtime&,
                       const GameTextures::SpriteArrays&) override {}
    VkImageView SpriteArtView() const override { return reinterpret_cast<VkImageView>(std::uintptr_t{0x5000}); }
    void Release() override {}
};

/// The program's textures on a device: none made, so the passes that need them decline.
class NoTextures final : public GameTextures::Provider {
public:
    void StartWaves() override {}
    void EnsureWaves(const Instance&, Scheduler&, Runtime&) override {}
    VkImageView WavesView() const override { return VK_NULL_HANDLE; }
    void UpdateSprites(const Instance&, Scheduler&, Runtime&,
                       const GameTextures::SpriteArrays&) override {}
    VkImageView SpriteArtView() const override { return VK_NULL_HANDLE; }
    void Release() override {}
};

/// The lighting dispatch's note, with the pixel shader's resources standing in for the
/// dispatch's.
bool NoteLightingDispatch(HostPassContext* context, const HostPassDraw*) {
    HostPasses::NotePowerLightsTargets(*context->ps_info, *context->images);
    return false;
}

const auto& RunFunctions() {
    static const std::array<HostPassFn, 40> functions{
        &HostPasses::RunFill,          &HostPasses::RunBloomBright,
        &HostPasses::RunBloomCombine,  &HostPasses::RunMotionPrep,
        &HostPasses::RunMotionTileMax, &HostPasses::RunMotionGather,
        &HostPasses::RunMotionComposite, &HostPasses::RunSunShafts,
        &HostPasses::RunAaEdges,       &HostPasses::RunAaWeights,
        &HostPasses::RunAaBlend,       &HostPasses::RunCopyScaled,
        &HostPasses::RunBloomAdd,      &HostPasses::RunPostBlur,
        &HostPasses::RunHalfFar,       &HostPasses::RunFinalCopy,
        &HostPasses::RunBloomBlur,     &HostPasses::RunDepthHaze,
        &HostPasses::RunDepthCopy,     &HostPasses::RunTonemap,
        &HostPasses::NoteRainMap,      &HostPasses::NoteRainTarget,
        &HostPasses::DrawRain,         &HostPasses::NoteVolumetricShadow,
        &HostPasses::RunQuarterFog,    &HostPasses::RunSceneFog,
        &HostPasses::RunLinearDepth,   &HostPasses::RunAmbientOcclusion,
        &HostPasses::RunAoBlur,        &HostPasses::RunSsrHalf,
        &HostPasses::RunSsrQuarter,    &HostPasses::RunSsrFill,
        &HostPasses::RunSsrBlur,       &HostPasses::RunSsrTrace,
        &HostPasses::RunSsrMirror,     &HostPasses::CopyOpaqueDepth,
        &HostPasses::RunCameraMotion,  &HostPasses::RunSceneCopy,
        &HostPasses::RunSparks,        &NoteLightingDispatch};
    return functions;
}

} // namespace

namespace HostPassFuzz {

/// The device the random draws are recorded on.
struct Device {
    const Instance* instance = nullptr;
    Scheduler* scheduler = nullptr;
    Runtime* runtime = nullptr;
    ImageViews* views = nullptr;
    u64 drawn = 0; ///< draws a pass recorded
};

/// One random draw from the input; without a device, true fails (aborts): there is nothing to
/// draw with. On a device the work is waited for before the images go.
void RunRandomDraw(const uint8_t* data, size_t size, Device* device) {
    static FuzzTextures textures;
    static NoTextures no_textures;
    const GameTextures::ScopedProvider provider{device ? static_cast<GameTextures::Provider&>(
                                                             no_textures)
                                                       : textures};
    Fuzz::Bytes in{data, size};
    const HostPassFn run = RunFunctions()[in.Take<u8>() % RunFunctions().size()];

    auto regs = std::make_unique<AmdGpu::RegisterFile>();
    // The registers the passes read, from the fuzz input.
    constexpr std::array<u32, 27> Read{
        Regs::DB_RENDER_CONTROL,   Regs::DB_DEPTH_VIEW,        Regs::DB_Z_INFO,
        Regs::DB_STENCIL_INFO,     Regs::DB_Z_READ_BASE,       Regs::DB_STENCIL_READ_BASE,
        Regs::DB_STENCIL_CONTROL,  Regs::DB_STENCILREFMASK,    Regs::DB_DEPTH_CONTROL,
        Regs::CB_COLOR_CONTROL,    Regs::PA_CL_CLIP_CNTL,      Regs::PA_SU_SC_MODE_CNTL,
        Regs::PA_CL_VS_OUT_CNTL,   Regs::CB_BLEND0_CONTROL,    Regs::CB_COLOR0_BASE,
        Regs::CB_COLOR0_BASE + 3,  Regs::CB_COLOR0_BASE + 4,   Regs::CB_COLOR0_CMASK,
        Regs::ColorTarget(1),      Regs::ColorTarget(1) + 4,   Regs::ColorTarget(2),
        Regs::ColorTarget(2) + 4,  Regs::VGT_PRIMITIVE_TYPE,   Regs::VGT_NUM_INDICES,
        Regs::VGT_NUM_INSTANCES,   Regs::DB_HTILE_DATA_BASE,   Regs::VGT_INDX_OFFSET};
    for (const u32 r : Read) {
        (*regs)[r] = in.Take<u32>();
    }
    std::array<u32, 8> extents{};
    extents[0] = in.Take<u16>() | (u32{in.Take<u16>()} << 16);
    extents[1] = extents[0];

    // Shaders: up to 5 images, 2 buffers, 3 samplers, every word of their user data fuzzed.
    Shader::Info ps, vs;
    ps.pgm_hash = in.Take<u64>();
    const u8 vs_pick = in.Take<u8>();
    vs.pgm_hash = vs_pick & 1 ? 0xfd2a358b : vs_pick & 2 ? 0xbbd2d927 : in.Take<u64>();
    const u32 images = in.Take<u8>() % 6;
    for (u32 i = 0; i < images; ++i) {
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        for (u16 w = 0; w < 8; ++w) {
            image.ud_offsets[w] = static_cast<u16>((8 * i + w) % 80);
        }
        ps.images.push_back(image);
    }
    for (Shader::Info* info : {&ps, &vs}) {
        const u32 buffers = in.Take<u8>() % (info == &vs ? 17 : 4);
        for (u32 i = 0; i < buffers; ++i) {
            Shader::BufferResource buffer{};
            buffer.source = Shader::SharpSource::UserData;
            buffer.ud_offsets = {static_cast<u16>(in.Take<u8>() % 80), 0, 0, 0};
            info->buffers.push_back(buffer);
        }
        std::vector<u32> words(in.Take<u8>() % 81);
        for (u32& w : words) {
            // Buffer bases point into the fuzzed memory now and then.
            w = in.Take<u8>() & 1 ? static_cast<u32>(MemoryBase + in.Take<u16>() % 4096)
                                  : in.Take<u32>();
        }
        info->user_data[Shader::CurrentUserDataSlot()].flat_user_data = std::move(words);
    }
    const u32 samplers = in.Take<u8>() % 4;
    for (u32 i = 0; i < samplers; ++i) {
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {in.Take<u32>(), in.Take<u32>(), in.Take<u32>(), in.Take<u32>()};
        sampler.tested_word_offset = Shader::NoTestedWord;
        ps.samplers.push_back(sampler);
    }

    FuzzMemory memory;
    for (u8& b : memory.bytes) {
        if (in.Empty()) {
            break;
        }
        b = in.Take<u8>();
    }

    // Images: the target and up to five inputs of fuzzed shapes, some the target itself.
    std::array<FakeImage, 6> fakes{};
    for (FakeImage& fake : fakes) {
        ImageInfo& info = fake.Get().info;
        info.format = Formats[in.Take<u8>() % Formats.size()];
        info.is_depth = info.format == VK_FORMAT_D32_SFLOAT ||
                        info.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
        info.width = in.Take<u16>() % 2048;
        info.height = in.Take<u16>() % 2048;
        info.num_samples = 1u << (in.Take<u8>() % 3);
        info.mip_levels = 1 + in.Take<u8>() % 2;
        info.array_layers = 1 + in.Take<u8>() % 2;
        info.type = in.Take<u8>() & 1 ? ImageType::Color2D : ImageType::Color3D;
    }
    std::array<Image*, 6> shapes{};
    for (u32 i = 0; i < shapes.size(); ++i) {
        shapes[i] = &fakes[i].Get();
    }
    // On a device: images of these shapes as the device makes them (2D, at most 64 texels a
    // side, several samples only for one level and layer), colour target 0 in the format its
    // registers give, as the texture cache would find it; one the device refuses is not found.
    std::array<std::unique_ptr<Image>, 6> real{};
    bool full_screen = false;
    if (device) {
        full_screen = in.Take<u8>() & 1;
        const u32 cb0 = Regs::ColorTarget(0);
        const auto view = ImageViewInfo::FromColorBuffer((*regs)[cb0 + 4], (*regs)[cb0 + 3]);
        const auto integer = [](VkFormat format) {
            const std::string_view numeric =
                vk::componentNumericFormat(static_cast<vk::Format>(format), 0);
            return numeric == "UINT" || numeric == "SINT";
        };
        if (full_screen && (!view || integer(view->format))) {
            // A colour format the passes draw into (8_8_8_8 unorm, 16_16_16_16 or
            // 32_32_32_32 float), the fuzzed component swap kept.
            constexpr std::array<u32, 3> Drawable{10u << 2, 12u << 2 | 7u << 8, 14u << 2 | 7u << 8};
            (*regs)[cb0 + 4] = Drawable[in.Take<u8>() % Drawable.size()] |
                               ((*regs)[cb0 + 4] & (3u << 11));
        }
        for (u32 i = 0; i < real.size(); ++i) {
            const ImageInfo& shape = fakes[i].Get().info;
            ImageInfo info;
            info.type = ImageType::Color2D;
            info.format = shape.format;
            info.is_depth = shape.is_depth;
            info.width = 1 + shape.width % 64;
            info.height = 1 + shape.height % 64;
            info.mip_levels = std::max(info.width, info.height) > 1 ? shape.mip_levels : 1;
            info.array_layers = shape.array_layers;
            info.num_samples =
                info.mip_levels == 1 && info.array_layers == 1 ? shape.num_samples : 1;
            if (i == 0) {
                if (const auto view = ImageViewInfo::FromColorBuffer((*regs)[cb0 + 4],
                                                                     (*regs)[cb0 + 3])) {
                    info.format = view->format;
                    info.is_depth = false;
                }
            } else if (full_screen && real[0]) {
                // Inputs mostly of the target's size or half of it, single images.
                const u32 w = real[0]->info.width, h = real[0]->info.height;
                info.array_layers = 1;
                info.num_samples = 1;
                switch (in.Take<u8>() % 4) {
                case 0:
                case 1:
                    info.width = w, info.height = h;
                    break;
                case 2:
                    info.width = std::max(w / 2, 1u), info.height = std::max(h / 2, 1u);
                    info.mip_levels = 1;
                    break;
                default:
                    break;
                }
                if (std::max(info.width, info.height) == 1) {
                    info.mip_levels = 1;
                }
            }
            real[i] = std::make_unique<Image>(*device->instance, info, device->views,
                                              device->runtime);
            shapes[i] = real[i]->IsNull() ? nullptr : real[i].get();
        }
    }
    FuzzImages doubles;
    doubles.ps = &ps;
    doubles.real = device != nullptr;
    doubles.target = in.Take<u8>() & 1 || full_screen ? shapes[0] : nullptr;
    for (u32 i = 0; i < 5; ++i) {
        const u8 pick = in.Take<u8>() % 8;
        // A draw meant to get far has inputs other than its target.
        doubles.inputs[i] = full_screen ? shapes[1 + pick % 5] : pick < 6 ? shapes[pick] : nullptr;
    }
    if (full_screen && doubles.target) {
        // The game's full-screen triangle in the vertex shader's first buffer, at the start of
        // the memory, and a bound target of the draw's size.
        constexpr std::array<std::pair<u32, float>, 12> Triangle{{
            {0, 3.0f}, {1, -1.0f}, {4, -1.0f}, {5, 3.0f}, {8, -1.0f}, {9, -1.0f},
            {16, 2.0f}, {17, 1.0f}, {20, 0.0f}, {21, -1.0f}, {24, 0.0f}, {25, 1.0f},
        }};
        std::memset(memory.bytes.data(), 0, 128);
        for (const auto& [index, value] : Triangle) {
            std::memcpy(memory.bytes.data() + 4 * index, &value, 4);
        }
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        buffer.ud_offsets = {0, 0, 0, 0};
        vs.buffers.insert(vs.buffers.begin(), buffer);
        auto& words = vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        words.resize(std::max<std::size_t>(words.size(), 4));
        words[0] = static_cast<u32>(MemoryBase);
        words[1] = 0;
        words[2] = 128;
        words[3] = 0x00077FAC;
        // Five images in the pixel shader, each descriptor a 2D image with a base.
        while (ps.images.size() < 5) {
            Shader::ImageResource image{};
            image.source = Shader::SharpSource::UserData;
            const u16 first = static_cast<u16>(8 * ps.images.size());
            for (u16 w = 0; w < 8; ++w) {
                image.ud_offsets[w] = static_cast<u16>(first + w);
            }
            ps.images.push_back(image);
        }
        auto& ps_words = ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        ps_words.resize(std::max<std::size_t>(ps_words.size(), 40));
        for (u32 i = 0; i < 5; ++i) {
            ps_words[8 * i] |= 0x100;
            ps_words[8 * i + 3] = (ps_words[8 * i + 3] & 0x0FFFFFFFu) | 0x90000000u; // 2D
        }
        // Constants in the memory after the triangle, and samplers clamped to the edge.
        Shader::BufferResource constants{};
        constants.source = Shader::SharpSource::UserData;
        constants.ud_offsets = {40, 0, 0, 0};
        ps.buffers.insert(ps.buffers.begin(), constants);
        ps_words.resize(std::max<std::size_t>(ps_words.size(), 44));
        ps_words[40] = static_cast<u32>(MemoryBase + 128);
        ps_words[41] = 0;
        ps_words[42] = static_cast<u32>(memory.bytes.size() - 128);
        ps_words[43] = 0x00077FAC;
        for (Shader::SamplerResource& sampler : ps.samplers) {
            sampler.inline_words[0] = (sampler.inline_words[0] & ~0x1FFu) | 0x12u;
        }
        const ImageInfo& t = doubles.target->info;
        extents[0] = extents[1] = t.width | (t.height << 16);
        if ((*regs)[Regs::CB_COLOR0_BASE] == 0) {
            (*regs)[Regs::CB_COLOR0_BASE] = 0x1000;
        }
    }

    GraphicsPipelineKey key{};
    key.Clear();
    key.num_color_attachments = in.Take<u8>() % 3;
    key.mrt_mask = in.Take<u8>();
    key.logic_op = in.Take<u8>() & 1 ? 0xCC : in.Take<u8>();
    key.raster = in.Take<u32>();
    key.write_masks[0] = in.Take<u8>();
    key.color_samples[0] = in.Take<u8>() % 3;

    HostPassContext context{};
    context.ps_info = &ps;
    context.vs_info = &vs;
    context.regs = regs->reg.data();
    context.color_extents = extents.data();
    context.find_color_target = &TargetImage;
    context.memory = &memory;
    context.images = &doubles;
    FuzzBuffers buffers;
    if (device) {
        buffers.real = std::make_unique<Buffer>(*device->instance, MemoryBase,
                                                memory.bytes.size() + 64,
                                                Render::MemoryUsage::HostUncached);
        std::memcpy(buffers.real->MappedData(), memory.bytes.data(), memory.bytes.size());
        buffers.real->SyncMapped(0, memory.bytes.size());
        context.instance = device->instance;
        context.scheduler = device->scheduler;
        context.runtime = device->runtime;
    }
    context.buffers = &buffers;
    context.draw_data = in.Take<u8>() & 1 ? MemoryBase + in.Take<u16>() % 4096 : in.Take<u32>();
    context.max_push_constants = in.Take<u8>() & 1 ? 128 : in.Take<u8>();
    if (device) {
        // The device's own limit, as the rasterizer gives it, for a draw meant to get far.
        const u32 limit = device->instance->GetProperties().limits.maxPushConstantsSize;
        context.max_push_constants =
            full_screen ? limit : std::min(context.max_push_constants, limit);
    }
    context.pipeline_key = in.Take<u8>() & 1 ? &key : nullptr;
    context.is_indexed = in.Take<u8>() & 1;
    context.vertex_offset = (*regs)[Regs::VGT_INDX_OFFSET];
    context.resolve_target_key = in.Take<u64>();
    context.dlss_upscaling = in.Take<u8>() & 1;
    const HostPassDraw draw = MakeHostPassDraw(context.regs, context.color_extents, ps.pgm_hash,
                                               vs.pgm_hash);
    const bool drew = run(&context, &draw);
    if (!device) {
        // No device: whatever the draw, the pass must refuse it before it records anything.
        if (drew) {
            std::abort();
        }
        return;
    }
    device->drawn += drew;
    // The images and the buffer go with this draw: its work first.
    device->runtime->FlushBarriers();
    device->scheduler->Wait(device->scheduler->CurrentTick());
}

} // namespace HostPassFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HostPassFuzz::RunRandomDraw(data, size, nullptr);
    return 0;
}
