// Every run function of the host passes (and the lighting dispatch's note) on a draw of
// random registers, descriptors, constants, pipeline key and image shapes, with guest memory and images served by doubles
// and no device: each must answer true or false without a crash, and since no device is
// there to draw with, every draw must be refused before any recording.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include "fuzz_support_bytes.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/host_passes/sparks_pass.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "shader_translator/info.h"

namespace {

using namespace Render;
using namespace Render::Vk;
namespace Regs = AmdGpu::Regs;

constexpr VAddr MemoryBase = 0x10000;

// The enhanced effects unless the run says otherwise: most of the game's effect passes act
// only with them (the switch is read once per process).
const bool effects_switch = (setenv("VANTOR_EFFECTS", "enhanced", 0), true);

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
    Image* FindTexture(const std::array<u32, 8>&, const Shader::ImageResource& resource,
                       VkImageView& view) override {
        const auto slot = static_cast<std::size_t>(&resource - ps->images.data());
        Image* image = slot < inputs.size() ? inputs[slot] : nullptr;
        view = image ? reinterpret_cast<VkImageView>(image) : VK_NULL_HANDLE;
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

/// Buffers for any range of the fuzzed memory (never bound: no pass records without a
/// device).
class FuzzBuffers final : public HostPassBuffers {
public:
    bool Obtain(VAddr address, u64 size, Buffer*& buffer, u64& offset) override {
        if (address < MemoryBase || size == 0 || size > 4096 || address - MemoryBase > 4096 - size) {
            return false;
        }
        buffer = reinterpret_cast<Buffer*>(&storage);
        offset = address - MemoryBase;
        return true;
    }
    bool IsStream(const Buffer&) const override { return false; }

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzTextures textures;
    static const GameTextures::ScopedProvider provider{textures};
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
    FuzzImages doubles;
    doubles.ps = &ps;
    doubles.target = in.Take<u8>() & 1 ? &fakes[0].Get() : nullptr;
    for (u32 i = 0; i < 5; ++i) {
        const u8 pick = in.Take<u8>() % 8;
        doubles.inputs[i] = pick < 6 ? &fakes[pick].Get() : nullptr;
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
    context.buffers = &buffers;
    context.draw_data = in.Take<u8>() & 1 ? MemoryBase + in.Take<u16>() % 4096 : in.Take<u32>();
    context.max_push_constants = in.Take<u8>() & 1 ? 128 : in.Take<u8>();
    context.pipeline_key = in.Take<u8>() & 1 ? &key : nullptr;
    context.is_indexed = in.Take<u8>() & 1;
    context.vertex_offset = (*regs)[Regs::VGT_INDX_OFFSET];
    context.resolve_target_key = in.Take<u64>();
    context.dlss_upscaling = in.Take<u8>() & 1;
    const HostPassDraw draw = MakeHostPassDraw(context.regs, context.color_extents, ps.pgm_hash,
                                               vs.pgm_hash);
    // No device: whatever the draw, the pass must refuse it before it records anything.
    if (run(&context, &draw)) {
        std::abort();
    }
    return 0;
}
