/*
 * Gives the host passes their common steps: finding the target and inputs of a game draw, reading
 * its constants, and turning colour and stencil registers into values for Vulkan or the pass's
 * shader. The finders work on the draw's context and report failure by a null, empty or false
 * result; those that are handed a counter also log the reason through LeftToGame. A pass calls
 * them before it records anything, so that a failure leaves the game's draw as it was. The
 * register helpers at the end share one decoding of the colour info word, so swizzle, export map
 * and number format are read from the same fields.
 */
#include "render/vulkan/host_passes/host_pass_framework.h"

#include <bit>
#include <cmath>
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/number_conversion.h"

namespace Render::Vk {

// The view is derived from the registers first and the image looked up only when that worked. The
// caller's view is written on success alone, so it keeps its old value when null is returned.
Image* HostPassImages::FindRenderTarget(const HostPassContext& context, u32 index,
                                        ImageViewInfo& view) {
    const u32 block = AmdGpu::Regs::ColorTarget(index);
    const auto view_info = ImageViewInfo::FromColorBuffer(context.regs[block + 4],
                                                          context.regs[block + 3]);
    Image* image = view_info ? FindTarget(context, index) : nullptr;
    if (!image) {
        return nullptr;
    }
    view = *view_info;
    return image;
}

} // namespace Render::Vk

namespace Render::Vk::HostPasses {

namespace {

/// Components per colour FORMAT code.
constexpr std::array<u8, 32> FormatComponents{0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4, 0,
                                              3, 4, 4, 4, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Selectors 4 to 7 name the components and 0 stands for an absent one. ExportMap subtracts 4 to
// get a component index, so the four values must stay consecutive.
constexpr u8 R = 4, G = 5, B = 6, A = 7;
/// Selectors by COMP_SWAP and number of components (R, G, B, A).
constexpr std::array<std::array<std::array<u8, 4>, 4>, 4> Swizzles{{
    {{{R, 0, 0, 0}, {R, G, 0, 0}, {R, G, B, 0}, {R, G, B, A}}},
    {{{G, 0, 0, 0}, {R, A, 0, 0}, {R, G, A, 0}, {B, G, R, A}}},
    {{{B, 0, 0, 0}, {G, R, 0, 0}, {B, G, R, 0}, {A, B, G, R}}},
    {{{A, 0, 0, 0}, {A, R, 0, 0}, {A, G, R, 0}, {A, R, G, B}}},
}};

// Bits 2-6 of the info word give the format and bits 11-12 the component swap. Format 10 has four
// components, so with swap 1 it takes Swizzles[1][3], which is B, G, R, A.
std::array<u8, 4> SwizzleOfInfo(u32 info) {
    const u32 format = (info >> 2) & 0x1F;
    const u32 swap = (info >> 11) & 3;
    const u32 n = FormatComponents[format];
    // Without this return, n - 1 would wrap around and index far outside the table.
    if (n == 0) {
        return {0, 0, 0, 0};
    }
    std::array<u8, 4> s = Swizzles[swap][n - 1];
    switch (format) {
    // For one component the table gives A under swap 3; in these formats that single component is
    // taken as R instead.
    case 1:
    case 2:
    case 4:
        for (u8& c : s) {
            c = c == A ? R : c;
        }
        break;
    // The first and third selectors trade places, so R, G, B, 0 becomes B, G, R, 0.
    case 7:
    case 16:
    case 17:
        std::swap(s[0], s[2]);
        break;
    // The order is reversed: R, G, B, A becomes A, B, G, R.
    case 8:
        s = {s[3], s[2], s[1], s[0]};
        break;
    // The selectors rotate by one place: R, G, B, A becomes G, B, A, R.
    case 19:
        s = {s[1], s[2], s[3], s[0]};
        break;
    default:
        break;
    }
    return s;
}

struct BufferRange {
    VAddr base;
    u64 size;
};

/// The base and byte size of a buffer descriptor; the size is a 64-bit product.
BufferRange DescribeBuffer(const std::array<u32, 4>& v) {
    // The base has 40 bits, the upper 8 from the second word. A stride of 0 counts as 1, so the
    // third word is then the size in bytes; with stride 16 and a count of 8 the size is 128.
    const VAddr base = v[0] | (VAddr{v[1] & 0xFF} << 32);
    const u64 stride = (v[1] >> 16) & 0x3FFF;
    return {base, std::max<u64>(stride, 1) * v[2]};
}

} // namespace

// Goes by the end of the Vulkan-Hpp name: R8G8B8A8Uint and R8G8B8A8Sscaled match, R8G8B8A8Unorm
// and R16G16B16A16Sfloat do not.
bool IsIntegerFormat(VkFormat format) {
    const std::string name = vk::to_string(static_cast<vk::Format>(format));
    return name.ends_with("int") || name.ends_with("scaled");
}

std::string FormatName(VkFormat format) {
    return vk::to_string(static_cast<vk::Format>(format));
}

// Looks up the pixel shader's image resource of this slot. The view is cleared first and again on
// a failed lookup, so a null result always comes with a null view.
Image* FindInputImage(const HostPassContext& context, u32 slot, VkImageView& view) {
    view = VK_NULL_HANDLE;
    const Shader::Info* info = context.ps_info;
    if (!info || slot >= info->images.size() || !context.images) {
        return nullptr;
    }
    const Shader::ImageResource& resource = info->images[slot];
    const std::array<u32, 8> words = resource.ReadSharp(*info);
    // Only the low 38 bits of the first two words form the base: all of word 0 and the low 6 bits
    // of word 1. A zero base is an empty descriptor, and a resource the shader writes cannot serve
    // as a sampled input.
    const u64 base = (words[0] | (u64{words[1]} << 32)) & ((u64{1} << 38) - 1);
    if (base == 0 || resource.is_written) {
        return nullptr;
    }
    Image* image = context.images->FindTexture(words, resource, view);
    if (!image || view == VK_NULL_HANDLE) {
        view = VK_NULL_HANDLE;
        return nullptr;
    }
    return image;
}

// Unlike FindTargetAndInputs, this does not run InputProblem, so the caller has to check formats
// and sample counts itself. On false the array may be partly filled.
bool FindFourInputs(const HostPassContext& context, const Image& target,
                    std::array<PassInput, 4>& inputs, std::string_view pass, u32* counter) {
    for (u32 slot = 0; slot < inputs.size(); ++slot) {
        inputs[slot].image = FindInputImage(context, slot, inputs[slot].view);
        if (!inputs[slot].image || inputs[slot].image == &target) {
            LeftToGame(counter, pass, "input {} {}", slot,
                       inputs[slot].image ? "is the target" : "not found");
            return false;
        }
    }
    return true;
}

// False also when the context has no instance. The caller owns the noted flag, which limits the
// message to the first time filtering is found wanting.
bool FiltersLinearly(const HostPassContext& context, const Image& image, std::string_view pass,
                     bool& noted) {
    const bool linear = context.instance &&
                        (context.instance->GetFormatFeatureFlags(image.info.format) &
                         VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
    if (!linear && !noted) {
        noted = true;
        LOG_INFO(Render_Vulkan, "Host pass {}: {} has no linear filtering, sampled by nearest",
                 pass, FormatName(image.info.format));
    }
    return linear;
}

// The push-constant limit is tested first because it needs no lookup. The span's length sets how
// many slots are read, from slot 0 up, and its contents are complete only when a target is
// returned.
Image* FindTargetAndInputs(const HostPassContext& context, const HostPassDraw& draw,
                           std::string_view pass, u32* counter, u32 push_size,
                           std::span<PassInput> inputs) {
    if (context.max_push_constants < push_size) {
        LeftToGame(counter, pass, "push constants {} bytes, {} needed",
                   context.max_push_constants, push_size);
        return nullptr;
    }
    Image* target = FindFullScreenTarget(context, draw, pass, counter);
    if (!target) {
        return nullptr;
    }
    for (u32 slot = 0; slot < inputs.size(); ++slot) {
        inputs[slot].image = FindInputImage(context, slot, inputs[slot].view);
        if (!inputs[slot].image || inputs[slot].image == target) {
            LeftToGame(counter, pass, "input {} {}", slot,
                       inputs[slot].image ? "is the target" : "not found");
            return nullptr;
        }
        if (const auto problem = InputProblem(*inputs[slot].image)) {
            LeftToGame(counter, pass, "input {} {}", slot, *problem);
            return nullptr;
        }
    }
    return target;
}

// There are three outcomes: true with the target untouched when the draw uses no stencil, true
// with the target filled in when the pass can reproduce it, and false when the draw must stay with
// the game. A caller tells the first two apart by what it put in the target beforehand.
bool FindStencilTarget(const HostPassContext& context, const u32* regs, std::string_view pass,
                       u32* counter, StencilTarget& target) {
    namespace Regs = AmdGpu::Regs;
    const u32 control = regs[Regs::DB_DEPTH_CONTROL];
    if ((control & 1) == 0 || regs[Regs::DB_STENCIL_READ_BASE] == 0 ||
        (regs[Regs::DB_STENCIL_INFO] & 1) == 0) {
        return true;
    }
    const u32 ops = regs[Regs::DB_STENCIL_CONTROL];
    // The three operations take four bits each and the mask word one byte per value. A mask word
    // of 0x02FFFF01 gives test 1, compare mask 0xFF, write mask 0xFF and operation value 2.
    const u32 fail = ops & 0xF, zpass = (ops >> 4) & 0xF, zfail = (ops >> 8) & 0xF;
    const u32 refmask = regs[Regs::DB_STENCILREFMASK];
    const u32 test = refmask & 0xFF, mask = (refmask >> 8) & 0xFF;
    const u32 write = (refmask >> 16) & 0xFF, op_value = refmask >> 24;
    const u32 func = (control >> 8) & 7;
    // Operation 3 uses the test value and operation 4 the operation value, while compare function
    // 7 always passes and needs no reference.
    const bool test_used = func != 7 || fail == 3 || zpass == 3 || zfail == 3;
    const bool op_used = fail == 4 || zpass == 4 || zfail == 4;
    const u32 back = (control >> 7) & 1;
    const u32 depth = (control >> 1) & 1;
    const u32 clear = (regs[Regs::DB_RENDER_CONTROL] >> 1) & 1;
    const bool read_only = ((regs[Regs::DB_DEPTH_VIEW] >> 25) & 1) != 0;
    // Vulkan has one reference per face for both the comparison and the replace operation, so a
    // draw that needs two different values is refused. So are depth tests, back-face stencil,
    // stencil clears and read-only stencil, none of which StencilState is given here.
    if (clear || depth || back || read_only || (test_used && op_used && op_value != test)) {
        LeftToGame(counter, pass,
                   "stencil: func {} test {:#x} mask {:#x} write {:#x} op {:#x}, ops {}/{}/{}, "
                   "back {}, depth {}, clear {}",
                   func, test, mask, write, op_value, fail, zpass, zfail, back, depth, clear);
        return false;
    }
    // A 24-bit depth format has no host format.
    if ((regs[Regs::DB_Z_INFO] & 3) == 2) {
        LeftToGame(counter, pass, "depth format 2");
        return false;
    }
    ImageViewInfo view{};
    Image* image = context.images ? context.images->FindDepthTarget(context, view) : nullptr;
    const VkFormat format = image ? image->info.format : VK_FORMAT_UNDEFINED;
    // Only formats with a stencil part will do; an undefined format stands for a missing image, so
    // this test covers that case as well.
    if (format != VK_FORMAT_D16_UNORM_S8_UINT && format != VK_FORMAT_D24_UNORM_S8_UINT &&
        format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
        LeftToGame(counter, pass, "stencil target not found");
        return false;
    }
    StencilState state{};
    state.format = static_cast<u32>(image->info.format);
    state.fail_op = static_cast<u32>(LiverpoolToVK::StencilOp(fail));
    state.pass_op = static_cast<u32>(LiverpoolToVK::StencilOp(zpass));
    state.depth_fail_op = static_cast<u32>(LiverpoolToVK::StencilOp(zfail));
    // Stored without translation, because the register's compare codes 0 to 7 have the same order
    // as VkCompareOp, from never to always.
    state.compare_op = func;
    state.compare_mask = mask;
    state.write_mask = write;
    // With function 7, pass operation 4, test 0 and operation value 0x10, only the latter is used
    // and the reference becomes 0x10. When both are used they are equal by now.
    state.reference = op_used ? op_value : test;
    target.stencil = state;
    target.image = image;
    target.view = view;
    return true;
}

// An empty result means the image can be sampled as a plain 2D float or normalised texture. The
// text is written to follow "input N" in the caller's log line.
std::optional<std::string> InputProblem(const Image& image) {
    const vk::Format format = static_cast<vk::Format>(image.info.format);
    const std::string name = vk::to_string(format);
    if (image.info.num_samples > 1) {
        return fmt::format("{} with {} samples", name, image.info.num_samples);
    }
    if (image.info.type != ImageType::Color2D || LayerCount(image.info) != 1) {
        return fmt::format("{} not a 2D image", name);
    }
    if (IsIntegerFormat(image.info.format)) {
        return fmt::format("{} an integer format", name);
    }
    return std::nullopt;
}

std::optional<ImageViewInfo> ColorTargetView(const HostPassContext& context,
                                             const HostPassDraw& draw, const Image& target,
                                             std::string_view pass, u32* counter, bool blends) {
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    const auto view = ImageViewInfo::FromColorBuffer(context.regs[cb0 + 4], context.regs[cb0 + 3]);
    // The features are asked of the view's format, not the image's, since the attachment is
    // written through the view. Blending is demanded only of passes that blend.
    const VkFormatFeatureFlags2 needed =
        VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT |
        (blends ? VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BLEND_BIT : 0);
    // The view must be tested first, as the later terms dereference it.
    const bool usable = view && !IsIntegerFormat(view->format) && target.info.num_samples == 1 &&
                        !target.info.is_depth &&
                        (target.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) &&
                        context.instance &&
                        (context.instance->GetFormatFeatureFlags(view->format) & needed) == needed;
    if (!usable) {
        LeftToGame(counter, pass, "target {} (draw {}x{})",
                   FormatName(view ? view->format : target.info.format), draw.width,
                   draw.height);
        return std::nullopt;
    }
    return view;
}

// Offsets count 32-bit words, not bytes: first 0 with six words needs a buffer of at least 24
// bytes. The whole range must fit in the descriptor's size before memory is touched, so a short
// buffer fails instead of giving a partial read.
bool ReadConstants(const HostPassContext& context, const Shader::Info& info, u32 buffer,
                   u32 first, std::span<u32> out) {
    if (buffer >= info.buffers.size() || !context.memory) {
        return false;
    }
    const BufferRange range = DescribeBuffer(info.buffers[buffer].ReadSharp(info));
    const u64 end = (u64{first} + out.size()) * 4;
    if (range.base == 0 || end > range.size) {
        return false;
    }
    return context.memory->Read(range.base + u64{first} * 4, out.data(), out.size_bytes());
}

bool ReadConstant(const HostPassContext& context, const Shader::Info& info, u32 index, u32& out) {
    return ReadConstants(context, info, 0, index, std::span<u32>{&out, 1});
}

std::array<u32, 4> ReadSamplerSharp(const Shader::SamplerResource& sampler,
                                    const Shader::Info& info) {
    return sampler.ReadSharp(info.CurrentSlot().flat_user_data);
}

// Searches the vertex shader's buffers for the one holding the known triangle and returns its
// guest address. A buffer that is too small, unreadable or different is passed over, not treated
// as a failure.
std::optional<VAddr> FindFullScreenTriangle(const HostPassContext& context) {
    const Shader::Info* info = context.vs_info;
    if (!info || !context.memory) {
        return std::nullopt;
    }
    // Pairs of float index and value. Indices 0 to 9 are the corners (3, -1), (-1, 3) and (-1,
    // -1), which cover the whole clip square; 16 to 25 are their texture coordinates (2, 1), (0,
    // -1) and (0, 1). The coordinates thus run from 0 to 1 across the visible part, with v falling
    // as y rises.
    constexpr std::array<std::pair<u32, float>, 12> Expected{{
        {0, 3.0f}, {1, -1.0f}, {4, -1.0f}, {5, 3.0f}, {8, -1.0f}, {9, -1.0f},
        {16, 2.0f}, {17, 1.0f}, {20, 0.0f}, {21, -1.0f}, {24, 0.0f}, {25, 1.0f},
    }};
    for (const Shader::BufferResource& resource : info->buffers) {
        const BufferRange range = DescribeBuffer(resource.ReadSharp(*info));
        if (range.base == 0 || range.size < 128) {
            continue;
        }
        // The highest index compared is 25, so 26 floats (104 bytes) are enough of the 128
        // required above.
        std::array<float, 26> f{};
        if (!context.memory->Read(range.base, f.data(), sizeof(f))) {
            continue;
        }
        const bool match = std::all_of(Expected.begin(), Expected.end(), [&](const auto& e) {
            return f[e.first] == e.second; // a NaN never matches
        });
        if (match) {
            return range.base;
        }
    }
    return std::nullopt;
}

// The draw must cover the target exactly, in size and in geometry, because a pass replaces it with
// a triangle over every pixel. A zero draw width is refused even if the target's width were zero
// too.
Image* FindFullScreenTarget(const HostPassContext& context, const HostPassDraw& draw,
                            std::string_view pass, u32* counter) {
    Image* target = context.find_color_target ? context.find_color_target(context, 0) : nullptr;
    if (target && draw.width != 0 && target->info.width == draw.width &&
        target->info.height == draw.height) {
        if (FindFullScreenTriangle(context)) {
            return target;
        }
        LeftToGame(counter, pass, "not the full-screen triangle");
        return nullptr;
    }
    const std::string size =
        target ? fmt::format("{}x{}", target->info.width, target->info.height) : "not found";
    LeftToGame(counter, pass, "target {} (draw {}x{})", size, draw.width, draw.height);
    return nullptr;
}

// Expects a pointer to the start of one target's register block, whose word 4 is the info word.
void TargetSwizzle(const u32* cb_regs, std::array<u8, 4>& out) {
    out = SwizzleOfInfo(cb_regs[4]);
}

// Byte i names the component for channel i. The swizzle B, G, R, A gives 2, 1, 0, 3, hence
// 0x03000102. An absent component keeps its own index, so a lone R gives the identity 0x03020100.
u32 ExportMap(u32 cb_color_info) {
    const std::array<u8, 4> s = SwizzleOfInfo(cb_color_info);
    u32 map = 0;
    for (u32 i = 0; i < 4; ++i) {
        const u32 component = s[i] >= 4 ? s[i] - 4u : i;
        map |= component << (8 * i);
    }
    return map;
}

namespace {
bool Has32BitChannels(u32 format) {
    return format == 4 || format == 11 || format == 13 || format == 14;
}
} // namespace

// Type 0 with 32-bit channels and type 2 become 4, and type 3 becomes 5. TargetNumberConversion
// names the conversion for these same cases, so a change to them here has to be made there as
// well.
u32 TargetNumberFormat(const u32* cb_regs) {
    const u32 info = cb_regs[4];
    const u32 d = (info >> 2) & 0x1F;
    u32 n = (info >> 8) & 7;
    n = n == 6 ? 9 : n;
    if ((n == 0 && Has32BitChannels(d)) || n == 2 || (n == 7 && d == 1)) {
        return 4;
    }
    return n == 3 ? 5 : n;
}

u32 TargetNumberConversion(const u32* cb_regs) {
    const u32 info = cb_regs[4];
    const u32 d = (info >> 2) & 0x1F;
    const u32 n = (info >> 8) & 7;
    // Vulkan has no normalised format with 32-bit channels, so the shader has to convert the value
    // itself.
    if (n == 0 && Has32BitChannels(d)) {
        return static_cast<u32>(AmdGpu::NumberConversion::Uint32ToUnit);
    }
    if (n == 2) {
        return static_cast<u32>(AmdGpu::NumberConversion::UintToFloat);
    }
    return n == 3 ? static_cast<u32>(AmdGpu::NumberConversion::SintToFloat) : 0;
}

// Despite the name, up to two lines are logged for each counter, which the caller keeps between
// draws.
void LogOnce(u32* counter, std::string_view pass, const HostPassDraw& draw, VkFormat target_format,
             u32 export_map, std::string_view suffix) {
    if (*counter >= 2) {
        return;
    }
    // Counted before the log level is checked, so runs with the level disabled use up the two
    // lines as well.
    ++*counter;
    if (Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
        Common::Log::FmtLogMessage(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info,
                                   __FILE__, __LINE__, "LogOnce",
                                   "Host pass {}: {}x{} {}, export map {:#010x}{}", pass,
                                   draw.width, draw.height, FormatName(target_format),
                                   export_map, suffix);
    }
}

} // namespace Render::Vk::HostPasses
