// The frame trace's entries of draws and dispatches: a line naming the shaders and the state,
// then one line per bound buffer, image and sampler (the calling thread's binding
// description), and a short line for each one left out. Nothing here runs without a trace.

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <fmt/format.h>
#include <vulkan/vulkan.hpp>
#include "render/amdgpu/pixel_format.h"
#include "render/amdgpu/registers.h"
#include "render/frame_trace/frame_trace.h"
#include "render/texture_cache/texture_cache.h"
#include "render/texture_replace/texture_replacer.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_rasterizer.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

// Register fields can hold values that have no name. Those give an empty string instead of a read
// past the table.
std::string_view NameAt(std::span<const std::string_view> names, u32 index) {
    return index < names.size() ? names[index] : std::string_view{};
}

// Indexed by a three-bit field, so 6 and 7 come out empty.
constexpr std::array<std::string_view, 6> ColourModes{
    "Disable", "Normal", "EliminateFastClear", "Resolve", "Err", "FmaskDecompress"};

// The position in the table is the register value, so the empty entries must stay: without them
// RectList would no longer be 17. The table is local, but the returned view refers to a string
// literal and outlives it.
std::string_view PrimitiveName(u32 type) {
    constexpr std::array<std::string_view, 22> Names{
        "None",          "PointList",     "LineList",       "LineStrip",      "TriangleList",
        "TriangleFan",   "TriangleStrip", "",               "",               "PatchPrimitive",
        "AdjLineList",   "AdjLineStrip",  "AdjTriangleList", "AdjTriangleStrip", "",
        "",              "",              "RectList",       "LineLoop",       "QuadList",
        "QuadStrip",     "Polygon"};
    return NameAt(Names, type);
}

// The fields are five bits wide and can reach 31; 11, 12 and anything above 20 give an empty name.
std::string_view BlendFactorName(u32 factor) {
    constexpr std::array<std::string_view, 21> Names{
        "Zero",          "One",           "SrcColor",          "OneMinusSrcColor",
        "SrcAlpha",      "OneMinusSrcAlpha", "DstAlpha",       "OneMinusDstAlpha",
        "DstColor",      "OneMinusDstColor", "SrcAlphaSaturate", "",
        "",              "ConstantColor", "OneMinusConstantColor", "Src1Color",
        "InvSrc1Color",  "Src1Alpha",     "InvSrc1Alpha",      "ConstantAlpha",
        "OneMinusConstantAlpha"};
    return NameAt(Names, factor);
}

std::string_view BlendFunctionName(u32 function) {
    constexpr std::array<std::string_view, 5> Names{"Add", "Subtract", "Min", "Max",
                                                     "ReverseSubtract"};
    return NameAt(Names, function);
}

// Masks the value itself, so a caller may pass the register shifted down with higher bits still
// set.
std::string_view DepthFunctionName(u32 function) {
    constexpr std::array<std::string_view, 8> Names{"Never",   "Less",     "Equal",
                                                     "LessEqual", "Greater", "NotEqual",
                                                     "GreaterEqual", "Always"};
    return NameAt(Names, function & 7);
}

// There is no default case, so that a compiler with switch warnings can point out a type added
// later. A value outside the enumeration gives an empty name.
std::string_view ImageTypeName(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Invalid: return "Invalid";
    case AmdGpu::ImageType::Color1D: return "Color1D";
    case AmdGpu::ImageType::Color2D: return "Color2D";
    case AmdGpu::ImageType::Color3D: return "Color3D";
    case AmdGpu::ImageType::Cube: return "Cube";
    case AmdGpu::ImageType::Color1DArray: return "Color1DArray";
    case AmdGpu::ImageType::Color2DArray: return "Color2DArray";
    case AmdGpu::ImageType::Color2DMsaa: return "Color2DMsaa";
    case AmdGpu::ImageType::Color2DMsaaArray: return "Color2DMsaaArray";
    }
    return {};
}

// TraceBuffer indexes this table and the next directly, without NameAt, so they have to cover each
// value that the remapping functions return.
constexpr std::array<std::string_view, 16> BufferDataFormats{
    "FormatInvalid",   "Format8",         "Format16",          "Format8_8",
    "Format32",        "Format16_16",     "Format10_11_11",    "Format11_11_10",
    "Format10_10_10_2", "Format2_10_10_10", "Format8_8_8_8",   "Format32_32",
    "Format16_16_16_16", "Format32_32_32", "Format32_32_32_32", ""};
constexpr std::array<std::string_view, 8> BufferNumberFormats{
    "Unorm", "Snorm", "Uscaled", "Sscaled", "Uint", "Sint", "SnormNz", "Float"};

} // namespace

// The text gathers here while a draw's or dispatch's resources are bound, and DescribeDraw or
// TraceDispatch then appends it to the entry. Both steps must run on the same thread, as each
// thread has its own string.
std::string& Rasterizer::TraceBindings() {
    thread_local std::string description;
    return description;
}

// A trace given in the configuration takes precedence over the global one.
FrameTrace& Rasterizer::Trace() const {
    return config.frame_trace ? *config.frame_trace : GetFrameTrace();
}

// Appends to `out` without a line break, so callers can put text before and after it on the same
// line. The sample count is shown only from 2 up.
void Rasterizer::DescribeImage(std::string& out, const Image& image) {
    const ImageInfo& info = image.info;
    const std::string format = vk::to_string(static_cast<vk::Format>(info.format));
    fmt::format_to(std::back_inserter(out), "{:#x} {}x{}x{} layers {} mips {} {} {}{}{}",
                   info.guest_address, info.width, info.height, info.depth, LayerCount(info),
                   info.mip_levels, format, ImageTypeName(info.type), info.is_depth ? " depth" : "",
                   info.num_samples >= 2 ? fmt::format(" msaa{}", info.num_samples) : "");
}

// `base` and `size` are the caller's values; only the stride and the format are read from the
// descriptor.
void Rasterizer::TraceBuffer(const Shader::Info& info, const std::array<u32, 4>& sharp,
                             VAddr base, u64 size, bool written, bool formatted) {
    std::string& out = TraceBindings();
    // Bits 16 to 29 of the second word: 0x00100000 gives a stride of 16 bytes.
    const u32 stride = (sharp[1] >> 16) & 0x3FFF;
    fmt::format_to(std::back_inserter(out), "\n    {:#x} buffer {} {:#x} size {} stride {}",
                   info.pgm_hash, written ? "write" : "read", base, size, stride);
    if (formatted) {
        const u32 raw_data = (sharp[3] >> 15) & 0xF;
        const u32 data = AmdGpu::RemapDataFormat(raw_data);
        // The number format is remapped together with the raw data format, so the value before
        // remapping must be passed, not `data`.
        const u32 number = AmdGpu::RemapNumberFormat((sharp[3] >> 12) & 7, raw_data);
        fmt::format_to(std::back_inserter(out), " format {}/{}", BufferDataFormats[data],
                       BufferNumberFormats[number]);
    }
    // A small constant buffer of the pixel stage: its values.
    if (!written && size >= 16 && size <= 1024 && info.stage == Shader::HwStage::Fragment &&
        base + size <= (u64{1} << 40)) {
        std::array<u32, 256> words{};
        // Only whole words are shown: a size of 18 reads 16 bytes and prints four values.
        const u64 bytes = size & ~u64{3};
        // If the memory cannot be read, the entry just has no values.
        if (ReadGuestMemory(base, words.data(), bytes)) {
            out += "\n      =";
            for (u32 i = 0; i < bytes / 4; ++i) {
                // A bar starts each group of four, so the constants read as vectors. Every word is
                // printed as a float, so integer constants look like odd or tiny numbers.
                fmt::format_to(std::back_inserter(out), "{}{:.6g}", i % 4 == 0 ? " |" : " ",
                               std::bit_cast<f32>(words[i]));
            }
        }
    }
}

void Rasterizer::TraceImage(const Shader::Info& info, u32 index, const Image* image,
                            const ImageViewInfo* view, bool storage) {
    std::string& out = TraceBindings();
    // A descriptor without an image still gets its line, so the image indices in the trace have no
    // unexplained gaps.
    if (!image || !view) {
        fmt::format_to(std::back_inserter(out), "\n    {:#x} image{} NULL (no address or invalid T#)",
                       info.pgm_hash, index);
        return;
    }
    fmt::format_to(std::back_inserter(out), "\n    {:#x} image{} {} ", info.pgm_hash, index,
                   storage ? "write" : "read");
    DescribeImage(out, *image);
    // Both ranges are written as first+count: "mip 2+3" means levels 2, 3 and 4.
    fmt::format_to(std::back_inserter(out), " view mip {}+{} layer {}+{}", view->base_level,
                   view->level_count, view->base_layer, view->layer_count);
}

// Saves the contents of a bound image as a picture, for images that have been used as a colour or
// depth target and for image 1 of one particular shader.
void Rasterizer::DumpBoundImage(const Shader::Info& info, u32 index, Image& image) {
    constexpr u64 SpritesShader = 0x24DAD4BE;
    const bool target =
        (image.usage_marks & (Image::UsageColorTarget | Image::UsageDepthTarget)) != 0;
    if (!target && !(info.pgm_hash == SpritesShader && index == 1)) {
        return;
    }
    // Asked only after the test above, so an image that is not eligible never takes a dump number.
    if (const std::optional<u64> number = Trace().TakeImageDump(image.info.guest_address)) {
        const bool saved =
            texture_cache->Replacer().DumpImageLayers(image, *number, Trace().PicturesFolder());
        // The picture of the one shader's image is saved too but does not count as a target.
        if (saved && target) {
            Trace().CountSavedTarget();
        }
    }
}

void Rasterizer::TraceSampler(const Shader::Info& info, const std::array<u32, 4>& s, bool depth) {
    // Level limits are unsigned with eight fraction bits: 0x180 is 384 / 256 = 1.5.
    const auto lod = [](u32 value) { return static_cast<f32>(value) / 256.0f; };
    // Sign-extends a 14-bit field: shifting left by 18 puts its sign bit at the top, and the
    // arithmetic shift back copies it down. 0x3F00 becomes -256, printed as a bias of -1.00.
    const s32 bias = static_cast<s32>((s[2] & 0x3FFF) << 18) >> 18;
    fmt::format_to(std::back_inserter(TraceBindings()),
                   "\n    {:#x} sampler clamp {} {} {} border {} ptr {} compare {} depth {} "
                   "filter {}/{} mip {} lod {:.2f}-{:.2f} bias {:.2f}",
                   info.pgm_hash, s[0] & 7, (s[0] >> 3) & 7, (s[0] >> 6) & 7, s[3] >> 30,
                   s[3] & 0xFFF, (s[0] >> 12) & 7, depth, (s[2] >> 20) & 3, (s[2] >> 22) & 3,
                   (s[2] >> 26) & 3, lod(s[1] & 0xFFF), lod((s[1] >> 12) & 0xFFF),
                   static_cast<f32>(bias) / 256.0f);
}

// Builds the whole entry in one string and appends it with a single call, so its lines stay
// together. It reads the registers and targets of the current draw, so it has to run while they
// still describe that draw.
void Rasterizer::DescribeDraw(const GraphicsPipeline& pipeline, std::string_view tag, u32 count) {
    FrameTrace& trace = Trace();
    if (!trace.IsActive()) {
        return;
    }
    const u32* regs = View().regs;
    const u32 n = trace.NextEntry();
    // A stage the pipeline does not have is shown as hash 0.
    const auto hash = [&](u32 slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        return info ? info->pgm_hash : 0;
    };
    const u32 clip = regs[Regs::PA_CL_CLIP_CNTL];
    const GraphicsPipelineKey& key = pipeline.Key();
    // An instance count of 0 in the register is shown as 1.
    std::string line = fmt::format(
        "{}{} vs={:#x} gs={:#x} ps={:#x} prim={} count={} inst={} color_mode={}", tag, n, hash(3),
        hash(4), hash(0), PrimitiveName(regs[Regs::VGT_PRIMITIVE_TYPE]), count,
        std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1),
        NameAt(ColourModes, (regs[Regs::CB_COLOR_CONTROL] >> 4) & 7));
    fmt::format_to(std::back_inserter(line),
                   "\n  clip ucp {:#x} disable {} near off {} far off {} space {} | depth clip {} "
                   "clamp {}",
                   clip & 0x3F, (clip >> 16) & 1, (clip >> 26) & 1, (clip >> 27) & 1,
                   (clip >> 19) & 1 ? "ZeroToW" : "MinusWToW", key.DepthClipEnable(),
                   key.DepthClamp());
    // Each enabled plane has four consecutive float registers, so plane 2 starts 8 registers after
    // the first.
    for (u32 plane = 0; plane < 6; ++plane) {
        if ((clip >> plane) & 1) {
            const u32* p = regs + Regs::PA_CL_UCP_0_X + 4 * plane;
            fmt::format_to(std::back_inserter(line), " plane{} ({:.3f} {:.3f} {:.3f} {:.3f})",
                           plane, std::bit_cast<f32>(p[0]), std::bit_cast<f32>(p[1]),
                           std::bit_cast<f32>(p[2]), std::bit_cast<f32>(p[3]));
        }
    }
    // Goes up to the highest target in the mask, gaps included: mask 0b101 has width 3 and visits
    // slots 0 to 2. The limit of 8 keeps the loop off record 8, which is the depth target.
    const u32 colour_slots = static_cast<u32>(std::bit_width(key.mrt_mask));
    for (u32 slot = 0; slot < std::min<u32>(colour_slots, 8); ++slot) {
        const TargetRecord& record = targets[slot];
        // A record can be empty or name an image that has since been removed, so liveness is
        // tested before the image is accessed.
        if (record.id == Common::SlotId{} || !texture_cache->IsImageLive(record.id)) {
            continue;
        }
        const Image& image = texture_cache->TouchImage(record.id);
        fmt::format_to(std::back_inserter(line), "\n  rt{} ", slot);
        DescribeImage(line, image);
        const u32 blend = regs[Regs::CB_BLEND0_CONTROL + slot];
        // The colour fields are in the low half of the register and the alpha fields in the same
        // order 16 bits higher. For example 0x40000504 has bit 30 set, source 4, function 0 and
        // destination 5, and prints "blend on color SrcAlpha*Add OneMinusSrcAlpha". The write mask
        // has four bits per target: 0xF0F gives 0xF for slot 2 and 0 for slot 1.
        fmt::format_to(std::back_inserter(line),
                       " view mip {} layer {} | blend {} color {}*{} {} {} alpha {}*{} {} {} | "
                       "write mask {:#x}",
                       record.binding.view_info.base_level, record.binding.view_info.base_layer,
                       (blend >> 30) & 1 ? "on" : "off", BlendFactorName(blend & 0x1F),
                       BlendFunctionName((blend >> 5) & 7), BlendFactorName((blend >> 8) & 0x1F),
                       (blend >> 29) & 1 ? "separate" : "", BlendFactorName((blend >> 16) & 0x1F),
                       BlendFunctionName((blend >> 21) & 7),
                       BlendFactorName((blend >> 24) & 0x1F), "",
                       (regs[Regs::CB_TARGET_MASK] >> (4 * slot)) & 0xF);
    }
    const TargetRecord& depth = targets[8];
    if (depth.id != Common::SlotId{} && texture_cache->IsImageLive(depth.id)) {
        const u32 control = regs[Regs::DB_DEPTH_CONTROL];
        line += "\n  depth ";
        DescribeImage(line, texture_cache->TouchImage(depth.id));
        // With a register value of 0x36, bits 1 and 2 give test 1 and write 1, and 0x36 >> 4 = 3
        // gives LessEqual.
        fmt::format_to(std::back_inserter(line), " | test {} write {} func {}", (control >> 1) & 1,
                       (control >> 2) & 1, DepthFunctionName(control >> 4));
    }
    std::string& bindings_text = TraceBindings();
    // Asked again because the trace may have ended while the entry was being built. The binding
    // text is cleared in both cases, so it cannot turn up under the next draw.
    if (trace.IsActive()) {
        line += bindings_text;
        trace.AppendLine(line);
    }
    bindings_text.clear();
}

// A skipped draw or dispatch takes an entry number like any other, so the numbering shows where it
// would have been. Bindings gathered before the skip are dropped, as they belong to no entry.
void Rasterizer::TraceSkipped(std::string_view tag, std::string_view reason, u64 shader_hash) {
    FrameTrace& trace = Trace();
    if (!trace.IsActive()) {
        return;
    }
    const u32 n = trace.NextEntry();
    trace.AppendLine(fmt::format("{}{} skipped: {} {:#x}", tag, n, reason, shader_hash));
    TraceBindings().clear();
}

void Rasterizer::TraceHostPass(std::string_view name, u64 ps_hash) {
    // TraceSkipped makes the same test, but testing here first avoids formatting the text when no
    // trace runs.
    if (Trace().IsActive()) {
        TraceSkipped("D", fmt::format("host pass {}", name), ps_hash);
    }
}

void Rasterizer::TraceDispatch(const Shader::Info& info, const std::array<u32, 3>& groups,
                               bool indirect) {
    FrameTrace& trace = Trace();
    std::string& bindings_text = TraceBindings();
    if (!trace.IsActive()) {
        // Text left from a trace that has just ended must not appear in the first dispatch of the
        // next one.
        bindings_text.clear();
        return;
    }
    const u32* compute = View().compute;
    const u32 n = trace.NextEntry();
    if (indirect) {
        // The `groups` argument is not printed for an indirect dispatch; the tag CI sets such
        // entries apart from the C entries below.
        trace.AppendLine(fmt::format("CI{} cs={:#x} indirect{}", n, info.pgm_hash, bindings_text));
    } else {
        // `compute` starts at ComputeBase, so the register numbers are made relative to it. The
        // three thread counts are in consecutive registers.
        trace.AppendLine(fmt::format(
            "C{} cs={:#x} groups {}x{}x{} threads {}x{}x{}{}", n, info.pgm_hash, groups[0],
            groups[1], groups[2], compute[Regs::COMPUTE_NUM_THREAD_X - Regs::ComputeBase],
            compute[Regs::COMPUTE_NUM_THREAD_X + 1 - Regs::ComputeBase],
            compute[Regs::COMPUTE_NUM_THREAD_X + 2 - Regs::ComputeBase], bindings_text));
    }
    bindings_text.clear();
}

} // namespace Render::Vk
