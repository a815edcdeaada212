// Compute dispatches that only copy or clear a surface through formatted buffer views, done
// as image operations instead: the shader would work on the buffer cache's copy of the
// image's bytes, while the texture cache's image is what later draws sample. Three shapes, in
// this order:
// - an image copy: 64 lanes a group, one formatted buffer read and one written, each exactly
//   the guest surface of an image (one 256-byte block a group) of equal layout;
// - a metadata clear: the dispatch writes metadata surfaces (CMASK, FMASK, HTILE) the targets
//   named and reads none;
// - an image clear: 64 lanes a group, a 16-byte constant read and a formatted buffer written
//   that is exactly a colour image's surface (128 elements a group), cleared to the constant.
// The work is then recorded here and the dispatch itself is not.

#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_runtime.h"
#include "shader_translator/info.h"
#include <array>
#include <cstring>

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

/// What the shortcuts read of one buffer resource and its descriptor.
struct BufferShape {
    bool guest = false;
    bool formatted = false;
    bool written = false;
    VAddr address = 0;
    u64 size = 0; // max(stride, 1) x records, without wrapping
    u32 data_format = 0;
};

// GCC 12 stops with an internal error in its peephole pass on this function when it is built
// for the thread sanitizer; the pass is left out here.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-peephole2")))
#endif
BufferShape ShapeOf(const Shader::Info& info, const Shader::BufferResource& buffer) {
    const std::array<u32, 4> sharp = buffer.ReadSharp(info);
    BufferShape shape;
    shape.guest = buffer.buffer_type == Shader::BufferType::Guest;
    shape.formatted = buffer.format_may_vary != 0;
    shape.written = buffer.is_written != 0;
    shape.address = (sharp[0] | (u64{sharp[1]} << 32)) & ((u64{1} << 40) - 1);
    shape.size = std::max<u64>((sharp[1] >> 16) & 0x3FFF, 1) * sharp[2];
    shape.data_format = (sharp[3] >> 15) & 0xF;
    // The two 32-bit packed formats the buffer units read the other way round.
    if (shape.data_format == 7) {
        shape.data_format = 6;
    } else if (shape.data_format == 8) {
        shape.data_format = 9;
    }
    return shape;
}

/// Bits per element of a buffer's data format; 0 for the invalid ones.
u32 BufferElementBits(u32 data_format) {
    constexpr std::array<u32, 16> Bits{0,  8,  16, 16, 32, 32, 32,  32,
                                       32, 32, 32, 64, 64, 96, 128, 0};
    return Bits[data_format & 0xF];
}

constexpr std::string_view ImageCopyPhrase = "done as an image copy";
constexpr std::string_view MetaClearPhrase = "done as a metadata clear";
constexpr std::string_view ImageClearPhrase = "done as an image clear";

} // namespace

std::optional<std::string_view> Rasterizer::DispatchShortcut(const Shader::Info& info,
                                                             bool indirect) {
    const u32* compute = View().compute;
    const u32 threads_x = compute[Regs::COMPUTE_NUM_THREAD_X - Regs::ComputeBase] & 0xFFFF;
    const u32 groups_x = compute[Regs::COMPUTE_DIM_X - Regs::ComputeBase];
    // The copy and the clear cover what the groups would: the registers hold the group count
    // of direct dispatches only (the GPU reads an indirect one's).
    const bool two_buffers =
        !indirect && threads_x == 64 && info.buffers.size() == 2 && info.images.empty();
    std::array<BufferShape, 2> shapes{};
    if (two_buffers) {
        shapes = {ShapeOf(info, info.buffers[0]), ShapeOf(info, info.buffers[1])};
    }
    const bool guest_pair = two_buffers && shapes[0].guest && shapes[1].guest;

    if (guest_pair && shapes[0].formatted && shapes[1].formatted &&
        shapes[0].written != shapes[1].written && shapes[0].size == shapes[1].size &&
        (shapes[0].size >> 8) == groups_x) {
        const Common::SlotId first =
            texture_cache->FindImageFromRange(shapes[0].address, shapes[0].size, true);
        const Common::SlotId second =
            texture_cache->FindImageFromRange(shapes[1].address, shapes[1].size, false);
        // Copying an image onto itself is no copy the device makes.
        if (first.index != Common::SlotId::Invalid && second.index != Common::SlotId::Invalid &&
            first != second) {
            Image& a = texture_cache->TouchImage(first);
            Image& b = texture_cache->TouchImage(second);
            Image& src = shapes[0].written ? b : a;
            Image& dst = shapes[0].written ? a : b;
            // The runtime copies from single-sample images only.
            if (a.info.guest_size == b.info.guest_size && a.info.guest_size == shapes[0].size &&
                a.info.pitch == b.info.pitch && a.info.num_bits == b.info.num_bits && !a.IsNull() &&
                !b.IsNull() && src.info.num_samples == 1) {
                runtime.CopyColorAndDepth(src, dst);
                return ImageCopyPhrase;
            }
        }
    }

    // A dispatch that reads a metadata surface works on its contents: no clear. Leaving the
    // dispatch out is only sound when metadata is all it writes.
    bool reads_meta = false;
    bool writes_meta = false;
    bool writes_other = info.has_image_write != 0;
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type == Shader::BufferType::GdsBuffer) {
            writes_other = writes_other || buffer.is_written != 0;
            continue;
        }
        const BufferShape shape = ShapeOf(info, buffer);
        if (!shape.guest) {
            continue;
        }
        const bool meta = texture_cache->LookupMetadata(shape.address).first;
        if (!shape.written) {
            reads_meta = reads_meta || meta;
        } else if (meta) {
            writes_meta = true;
        } else {
            writes_other = true;
        }
    }
    if (!reads_meta && writes_meta && !writes_other && info.uses_bitwise_xor == 0) {
        bool cleared = false;
        for (const Shader::BufferResource& buffer : info.buffers) {
            const BufferShape shape = ShapeOf(info, buffer);
            if (shape.guest && shape.written) {
                cleared = texture_cache->MarkMetaCleared(shape.address) || cleared;
            }
        }
        if (cleared) {
            return MetaClearPhrase;
        }
    }

    const u32 bits = BufferElementBits(shapes[1].data_format);
    if (guest_pair && !shapes[0].formatted && !shapes[0].written && shapes[1].formatted &&
        shapes[1].written && shapes[0].size == 16 && bits != 0 &&
        shapes[1].size == u64{bits / 8} * groups_x * 128) {
        const Common::SlotId id =
            texture_cache->FindImageFromRange(shapes[1].address, shapes[1].size, false);
        if (id.index == Common::SlotId::Invalid) {
            return std::nullopt;
        }
        Image& image = texture_cache->TouchImage(id);
        if (image.info.guest_size != shapes[1].size || image.info.num_bits != bits ||
            image.info.is_depth || image.IsNull()) {
            return std::nullopt;
        }
        // The clear value is read here only while guest memory holds its newest bytes; one a
        // shader wrote is left to the dispatch, which reads it on the GPU.
        std::array<u32, 4> words{};
        if (buffer_cache->IsRegionGpuModified(shapes[0].address, 16) ||
            !ReadGuestMemory(shapes[0].address, words.data(), sizeof(words))) {
            return std::nullopt;
        }
        VkClearColorValue colour;
        std::memcpy(colour.uint32, words.data(), sizeof(words));
        runtime.ClearColorImage(
            image, {0, 0, image.info.mip_levels, static_cast<u16>(LayerCount(image.info))}, colour);
        return ImageClearPhrase;
    }
    return std::nullopt;
}

} // namespace Render::Vk
