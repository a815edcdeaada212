// The emit context's resources: shared memory, buffers, images and samplers.
#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include "common/assert.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Declares one workgroup variable for each element width the program uses. With a single width it
// is a plain array; with more, the variables are blocks laid over the same memory.
void EmitContext::DefineSharedMemory() {
    const u32 types = info.shared_types;
    const u32 count = static_cast<u32>(std::popcount(
        types & static_cast<u32>(IR::Type::U16 | IR::Type::U32 | IR::Type::U64)));
    if (count == 0) {
        return;
    }
    // Only the compute stage has workgroup memory here, so shared types reported by another stage
    // mean that something went wrong earlier in the translation.
    ASSERT_MSG(stage == HwStage::Compute, "Shared memory in the {} stage",
               std::string{ShortNameOf(stage)});
    // Views of one memory through elements of several widths need the explicit layout; a
    // module without it would be invalid, so the shader fails here instead.
    ASSERT_MSG(count == 1 || profile.supports_workgroup_explicit_layout,
               "Shared memory accessed with {} element widths needs explicit workgroup layout",
               count);
    // The wave scratch alone when the shader's own shared memory lives in a storage buffer.
    const u64 size = info.WorkgroupMemoryBytes(runtime_info.compute.shared_memory_size);
    const auto declare = [&](IR::Type type, Id element, u32 element_size, std::string_view name,
                             Id& var, Id& element_ptr, Id& whole_ptr, u32& elements) {
        if ((types & static_cast<u32>(type)) == 0) {
            return;
        }
        // A shader that touches shared memory without declaring any gets one element.
        elements = static_cast<u32>(std::max<u64>((size + element_size - 1) / element_size, 1));
        const Id array = TypeArray(element, Constant(U32[1], elements));
        Id var_type = array;
        // The explicit layout works on decorated blocks, so the array is wrapped in a struct with
        // an offset and a stride. An access through the variable then needs a leading member index
        // 0, which the plain array does not take.
        if (count > 1) {
            var_type = TypeStructFresh(std::array{array});
            Decorate(var_type, spv::Decoration::Block);
            MemberDecorate(var_type, 0, spv::Decoration::Offset, 0);
            Decorate(array, spv::Decoration::ArrayStride, element_size);
        }
        whole_ptr = TypePointer(spv::StorageClass::Workgroup, var_type);
        element_ptr = TypePointer(spv::StorageClass::Workgroup, element);
        var = Variable(whole_ptr, spv::StorageClass::Workgroup);
        Name(var, name);
        // The variables cover the same bytes. Without this decoration a driver may assume that a
        // write through one width leaves the values read through another unchanged.
        if (count > 1) {
            Decorate(var, spv::Decoration::Aliased);
        }
        // Newer SPIR-V wants global variables of all storage classes in the entry point's list,
        // not just inputs and outputs.
        interfaces.push_back(var);
    };
    declare(IR::Type::U16, U16, 2, "shared_mem_u16", shared_mem_u16, shared_u16_ptr,
            shared_mem_u16_ptr, shared_u16_elements);
    declare(IR::Type::U32, U32[1], 4, "shared_mem_u32", shared_mem_u32, shared_u32_ptr,
            shared_mem_u32_ptr, shared_u32_elements);
    declare(IR::Type::U64, U64, 8, "shared_mem_u64", shared_mem_u64, shared_u64_ptr,
            shared_mem_u64_ptr, shared_u64_elements);
}

// Declares one view of a buffer, with elements of one type. It reads the binding counter but does
// not advance it, so several calls for one buffer give views of the same descriptor; the caller
// moves the counter on afterwards.
BufferView EmitContext::DeclareStorageBuffer(bool written, bool coherent, u32 shift,
                                             BufferType type, Id element) {
    const Id array = TypeRuntimeArray(element);
    Id block{};
    // Asking for a runtime array of the same element can give back an id that already has its
    // stride, and decorating it twice is invalid. The block made for that array is looked up and
    // reused, so the decorations are written once for each element type.
    for (const auto& [decorated, its_block] : decorated_array_types) {
        if (decorated == array) {
            block = its_block;
        }
    }
    if (!block) {
        // The shift is the base-two logarithm of the element size: 2 gives a stride of 4 bytes, 0
        // gives 1.
        Decorate(array, spv::Decoration::ArrayStride, 1u << shift);
        block = TypeStructFresh(std::array{array});
        Decorate(block, spv::Decoration::Block);
        MemberName(block, 0, "data");
        MemberDecorate(block, 0, spv::Decoration::Offset, 0);
        decorated_array_types.emplace_back(array, block);
    }
    const Id pointer = TypePointer(spv::StorageClass::StorageBuffer, block);
    const Id element_pointer = TypePointer(spv::StorageClass::StorageBuffer, element);
    const Id var = Variable(pointer, spv::StorageClass::StorageBuffer);
    Decorate(var, spv::Decoration::Binding, bindings.next_binding);
    Decorate(var, spv::Decoration::DescriptorSet, 0);
    // Coherent matters only for a buffer the shader writes, so a read-only one is marked
    // NonWritable and its coherence is ignored.
    if (!written) {
        Decorate(var, spv::Decoration::NonWritable);
    } else if (coherent) {
        Decorate(var, spv::Decoration::Coherent);
    }
    // The names serve only to make the module readable; binding and access do not depend on them.
    switch (type) {
    case BufferType::Flatbuf:
        Name(var, "srt_flatbuf");
        break;
    case BufferType::BdaPagetable:
        Name(var, "bda_pagetable");
        break;
    case BufferType::FaultBuffer:
        Name(var, "fault_buffer");
        break;
    case BufferType::GdsBuffer:
        Name(var, "gds_buffer");
        break;
    case BufferType::SharedMemory:
        Name(var, "ssbo_shmem");
        break;
    case BufferType::ClipPlanes:
        Name(var, "clip_planes");
        break;
    default:
        Name(var, fmt::format("ssbo_{}", bindings.next_buffer));
        break;
    }
    interfaces.push_back(var);
    return {var, element_pointer};
}

void EmitContext::DefineBuffers() {
    // Past the push block's offsets a buffer's offset would be read from outside the block.
    ASSERT_MSG(bindings.next_buffer + info.buffers.size() <= MaxPipelineBuffers,
               "{} buffers after the {} of the stages before, a pipeline holds {}",
               info.buffers.size(), bindings.next_buffer, MaxPipelineBuffers);
    for (const BufferResource& resource : info.buffers) {
        // Shared memory kept in a storage buffer, and buffers whose descriptor asks for
        // coherent access (word 3 bits 27 to 29 equal to 3), see writes as they happen.
        const bool coherent = resource.buffer_type == BufferType::SharedMemory ||
                              ((resource.ReadSharp(info)[3] >> 27) & 7) == 3;
        // Counts the buffers of this stage, whereas the binding numbers below run on through all
        // stages of the pipeline. The two are equal only when no earlier stage has buffers.
        const u32 index = static_cast<u32>(buffers.size());
        switch (resource.buffer_type) {
        case BufferType::Flatbuf:
            srt_flatbuf_index = index;
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = index;
            break;
        case BufferType::FaultBuffer:
            fault_buffer_index = index;
            break;
        default:
            break;
        }
        BufferDefinition& def = buffers.emplace_back();
        // This is the buffer's number in the pipeline, which LoadBufferOffsets uses to find its
        // offset. It is not the descriptor binding, which also counts images and samplers and
        // comes from next_binding.
        def.binding = bindings.next_buffer++;
        def.buffer_type = resource.buffer_type;
        const auto uses = [&](IR::Type type) {
            return (resource.used_types & static_cast<u32>(type)) != 0;
        };
        const bool written = resource.is_written != 0;
        // Each type the program uses gets a view of its own, and all of them share one binding. A
        // buffer read as both U32 and F32 has two variables with the same stride but different
        // element types; views that are not used keep null ids.
        if (uses(IR::Type::U64)) {
            def.u64_view = DeclareStorageBuffer(written, coherent, 3, def.buffer_type, U64);
        }
        if (uses(IR::Type::U32)) {
            def.u32_view = DeclareStorageBuffer(written, coherent, 2, def.buffer_type, U32[1]);
        }
        if (uses(IR::Type::F32)) {
            def.f32_view = DeclareStorageBuffer(written, coherent, 2, def.buffer_type, F32[1]);
        }
        if (uses(IR::Type::U16)) {
            def.u16_view = DeclareStorageBuffer(written, coherent, 1, def.buffer_type, U16);
        }
        if (uses(IR::Type::U8)) {
            def.u8_view = DeclareStorageBuffer(written, coherent, 0, def.buffer_type, U8);
        }
        // Advances once per resource, after all its views, even if no view was declared. The
        // numbering thus follows the resource list alone.
        ++bindings.next_binding;
    }
}

// Unpacks the byte offsets of the guest buffers from the push constants. It emits loads, so it
// runs inside a function body, after DefineBuffers has filled the definitions and push_data
// exists. On a device that needs no offsets the ids stay null.
void EmitContext::LoadBufferOffsets() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    const Id push_u32 = TypePointer(spv::StorageClass::PushConstant, U32[1]);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        BufferDefinition& def = buffers[i];
        // The internal buffers get no offset, yet they still use up a number, so the bytes set
        // aside for them are simply not read.
        if (def.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 b = def.binding;
        // Each offset is one byte, with 4 to a word and 16 to a vec4 member. Buffer 22 is in the
        // second member (22 / 16 = 1), word 1 (22 / 4 = 5, 5 % 4 = 1), at bit 16 (22 % 4 = 2). An
        // offset can therefore not exceed 255.
        const u32 member = static_cast<u32>(PushMember::BufOffsets0) + b / 16;
        const Id word = OpLoad(
            U32[1], OpAccessChain(push_u32, push_data,
                                  std::array{Constant(U32[1], member),
                                             Constant(U32[1], (b / 4) % 4)}));
        def.offset = OpBitFieldUExtract(U32[1], word, Constant(U32[1], 8 * (b % 4)),
                                        Constant(U32[1], 8));
        Name(def.offset, fmt::format("buf{}_off", b));
        // The definitions and the resources are matched by position, which holds because
        // DefineBuffers adds exactly one definition for each resource, in order.
        const u32 used = info.buffers[i].used_types;
        // The views are indexed by element, so the byte offset is turned into element units: 24
        // bytes are 12 words, 6 dwords or 3 qwords. A remainder would be lost, so the offset has
        // to be a multiple of the element size. Byte accesses use def.offset itself.
        const auto shifted = [&](u32 shift, std::string_view unit) {
            const Id id = OpShiftRightLogical(U32[1], def.offset, Constant(U32[1], shift));
            Name(id, fmt::format("buf{}_{}_off", b, unit));
            return id;
        };
        if (used & static_cast<u32>(IR::Type::U16)) {
            def.offset_words = shifted(1, "word");
        }
        if (used & static_cast<u32>(IR::Type::U32 | IR::Type::F32)) {
            def.offset_dwords = shifted(2, "dword");
        }
        if (used & static_cast<u32>(IR::Type::U64)) {
            def.offset_qwords = shifted(3, "qword");
        }
    }
}

// ---- Images and samplers ----

namespace {

DataFormat DataFormatOf(const std::array<u32, 8>& sharp) {
    return static_cast<DataFormat>((sharp[1] >> 20) & 0x3F);
}

NumberFormat NumberFormatOf(const std::array<u32, 8>& sharp) {
    return static_cast<NumberFormat>((sharp[1] >> 26) & 0xF);
}

/// How an image of a texture type is declared.
struct ImageShape {
    spv::Dim dim;
    bool arrayed;
    bool multisampled;
    // The texture type the bound view must have. It differs from the descriptor's type when the
    // shader treats an arrayed texture as a single image.
    u32 view_type;
};

ImageShape ShapeOf(u32 type, bool is_array) {
    switch (type) {
    // One-dimensional textures are declared with two dimensions, just like type 9, but the view
    // type keeps the difference.
    case 8:
    case 9:
        return {spv::Dim::Dim2D, false, false, type};
    case 10:
        return {spv::Dim::Dim3D, false, false, type};
    // A cube is declared as a 2D array, so its faces are reached as layers.
    case 11:
        return {spv::Dim::Dim2D, true, false, type};
    // An arrayed texture read by a shader that expects no array is bound as its plain counterpart,
    // four codes lower: 12 becomes 8 and 13 becomes 9.
    case 12:
    case 13:
        return is_array ? ImageShape{spv::Dim::Dim2D, true, false, type}
                        : ImageShape{spv::Dim::Dim2D, false, false, type - 4};
    case 14:
        return {spv::Dim::Dim2D, false, true, type};
    // The multisampled array has a form only for a shader that takes it as a single image, bound
    // as type 14. Used as an array, it goes on to the report below.
    case 15:
        if (!is_array) {
            return {spv::Dim::Dim2D, false, true, 14};
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid texture type {}", TextureTypeName(type));
}

/// Storage formats outside the base set need their own capability.
bool NeedsExtendedFormats(spv::ImageFormat format) {
    using F = spv::ImageFormat;
    switch (format) {
    case F::Unknown:
    case F::Rgba32f:
    case F::Rgba16f:
    case F::R32f:
    case F::Rgba8:
    case F::Rgba8Snorm:
    case F::Rgba32i:
    case F::Rgba16i:
    case F::Rgba8i:
    case F::R32i:
    case F::Rgba32ui:
    case F::Rgba16ui:
    case F::Rgba8ui:
    case F::R32ui:
        return false;
    // R8, Rg32ui and R11fG11fB10f are among those that arrive here. A format added later asks for
    // the capability unless it is listed above.
    default:
        return true;
    }
}

} // namespace

std::string_view TextureTypeName(u32 type) {
    constexpr std::array<std::string_view, 16> names{
        "Invalid", "Unknown", "Unknown",      "Unknown", "Unknown",      "Unknown",
        "Unknown", "Unknown", "Color1D",      "Color2D", "Color3D",      "Cube",
        "Color1DArray", "Color2DArray", "Color2DMsaa", "Color2DMsaaArray"};
    return type < names.size() ? names[type] : std::string_view{"Unknown"};
}

NumberFormat EffectiveNumberFormat(const std::array<u32, 8>& sharp) {
    return EffectiveNumberFormat(DataFormatOf(sharp), NumberFormatOf(sharp));
}

// Reduces a descriptor's number format to the kind of value the shader declares. Image and vertex
// attribute types both come from this result, so a change here alters declared types in both.
NumberFormat EffectiveNumberFormat(DataFormat data, NumberFormat number) {
    switch (number) {
    case NumberFormat::Unorm:
        // Vulkan has no normalized formats with 32-bit components, so these are handled as the
        // unsigned integers they are stored as.
        switch (data) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberFormat::Uint;
        default:
            return NumberFormat::Unorm;
        }
    case NumberFormat::Uscaled:
    case NumberFormat::Uint:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::Sint:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        // There is no 8-bit float format, so such data is taken as unsigned integers.
        return data == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        // These block formats have no sRGB variant in Vulkan, so the data is read without the
        // conversion.
        return data == DataFormat::FormatBc4 || data == DataFormat::FormatBc5 ||
                       data == DataFormat::FormatBc6
                   ? NumberFormat::Unorm
                   : NumberFormat::Srgb;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return number;
    }
}

// Float is the default because normalized and sRGB values also reach the shader as floats. The
// type pointer refers to this context's own members, so the result must not outlive the context.
ComponentFamily EmitContext::FamilyOf(NumberFormat effective) const {
    switch (effective) {
    case NumberFormat::Sint:
        return {&S32, input_s32, output_s32, true};
    case NumberFormat::Uint:
        return {&U32, input_u32, output_u32, true};
    default:
        return {&F32, input_f32, output_f32, false};
    }
}

namespace {

/// The declared format of a storage image of the descriptor's formats; Unknown when there is
/// none.
spv::ImageFormat KnownStorageFormat(const std::array<u32, 8>& sharp) {
    using F = spv::ImageFormat;
    const DataFormat data = DataFormatOf(sharp);
    // This is the descriptor's raw number format, not the effective one, which is why the lists
    // below name Unorm, Uscaled and Uint side by side.
    const NumberFormat number = NumberFormatOf(sharp);
    const auto is = [number](std::initializer_list<NumberFormat> formats) {
        return std::find(formats.begin(), formats.end(), number) != formats.end();
    };
    constexpr auto Unorm = NumberFormat::Unorm;
    constexpr auto Snorm = NumberFormat::Snorm;
    constexpr auto Uscaled = NumberFormat::Uscaled;
    constexpr auto Sscaled = NumberFormat::Sscaled;
    constexpr auto Uint = NumberFormat::Uint;
    constexpr auto Sint = NumberFormat::Sint;
    constexpr auto SnormNz = NumberFormat::SnormNz;
    constexpr auto Float = NumberFormat::Float;
    constexpr auto Ubnorm = NumberFormat::Ubnorm;
    switch (data) {
    case DataFormat::Format8:
        if (is({Unorm, Ubnorm})) {
            return F::R8;
        }
        break;
    case DataFormat::Format16:
        if (is({Float})) {
            return F::R16f;
        }
        if (is({Uscaled, Uint})) {
            return F::R16ui;
        }
        break;
    case DataFormat::Format8_8:
        if (is({Unorm, Ubnorm})) {
            return F::Rg8;
        }
        break;
    case DataFormat::Format32:
        // The 32-bit Unorm counts as unsigned here to match EffectiveNumberFormat. The image's
        // component type comes from that function, and SPIR-V wants it to agree with the declared
        // format.
        if (is({Unorm, Uscaled, Uint})) {
            return F::R32ui;
        }
        if (is({Sscaled, Sint, SnormNz})) {
            return F::R32i;
        }
        if (is({Float})) {
            return F::R32f;
        }
        break;
    case DataFormat::Format16_16:
        if (is({Snorm})) {
            return F::Rg16Snorm;
        }
        if (is({Float})) {
            return F::Rg16f;
        }
        break;
    // Both component orders share one declared format, so the format alone does not tell them
    // apart.
    case DataFormat::Format10_11_11:
    case DataFormat::Format11_11_10:
        if (is({Float})) {
            return F::R11fG11fB10f;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (is({Uscaled, Uint})) {
            return F::Rgba8ui;
        }
        if (is({Unorm, Ubnorm})) {
            return F::Rgba8;
        }
        break;
    case DataFormat::Format32_32:
        if (is({Float})) {
            return F::Rg32f;
        }
        if (is({Unorm, Uscaled, Uint})) {
            return F::Rg32ui;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (is({Float})) {
            return F::Rgba16f;
        }
        if (is({Unorm, Ubnorm})) {
            return F::Rgba16;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (is({Unorm, Uscaled, Uint})) {
            return F::Rgba32ui;
        }
        if (is({Float})) {
            return F::Rgba32f;
        }
        break;
    default:
        break;
    }
    return F::Unknown;
}

} // namespace

// For images that cannot do without a declared format. A descriptor with no match is reported as
// an error instead of returning Unknown, so an image that may stay formatless should not be passed
// here.
spv::ImageFormat GetFormat(const std::array<u32, 8>& sharp) {
    if (const spv::ImageFormat format = KnownStorageFormat(sharp);
        format != spv::ImageFormat::Unknown) {
        return format;
    }
    // The report names the format family: the two orders of a packed layout print alike.
    const DataFormat data = DataFormatOf(sharp);
    DataFormat named = data;
    switch (data) {
    case DataFormat::Format11_11_10:
        named = DataFormat::Format10_11_11;
        break;
    case DataFormat::Format5_5_5_1:
        named = DataFormat::Format1_5_5_5;
        break;
    case DataFormat::Format10_10_10_2:
        named = DataFormat::Format2_10_10_10;
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}", named,
                    EffectiveNumberFormat(sharp));
}

// Adds one definition for each image resource, in the order of the list. Image() relies on that
// order, as the handles carry positions in it.
void EmitContext::DefineImages() {
    bool any_atomic = false;
    for (ImageResource& resource : info.images) {
        const std::array<u32, 8> sharp = resource.ReadSharp(info);
        ImageDefinition def{};
        // A 32-bit float image that float minimum or maximum reach without the device's float
        // image atomics holds its floats as unsigned words: the atomics work on the bits, and
        // reads and writes move float bit patterns as on every integer image.
        const bool as_uint = resource.needs_r32_uint_view != 0 &&
                             DataFormatOf(sharp) == DataFormat::Format32 &&
                             EffectiveNumberFormat(sharp) == NumberFormat::Float;
        // The request is replaced by the decision, so that code emitted later for this image sees
        // 1 only if the image really was declared with unsigned words.
        resource.needs_r32_uint_view = as_uint ? 1 : 0;
        const ComponentFamily family =
            FamilyOf(as_uint ? NumberFormat::Uint : EffectiveNumberFormat(sharp));
        def.data_types = family.types;
        def.is_integer = family.is_integer;
        const Id component = (*def.data_types)[1];
        spv::ImageFormat format = spv::ImageFormat::Unknown;
        if (as_uint) {
            format = spv::ImageFormat::R32ui;
        } else if (resource.is_atomic) {
            // Image atomics need a declared format, so a descriptor without one fails here. The
            // float images held as words were settled in the branch before and get R32ui.
            format = GetFormat(sharp);
        } else if (resource.is_storage_read && !profile.supports_storage_read_without_format) {
            // The device reads storage images only through a declared format: one with no
            // declared form fails the shader, as for an atomic image, rather than reading an
            // image of unknown format the device cannot read.
            format = GetFormat(sharp);
        }
        if (NeedsExtendedFormats(format)) {
            AddCapability(spv::Capability::StorageImageExtendedFormats);
        }
        // The texture type is in the top four bits of word 3, so a word beginning with hex D gives
        // type 13.
        const ImageShape shape = ShapeOf(sharp[3] >> 28, resource.is_array != 0);
        def.is_storage = resource.is_written != 0;
        def.view_type = shape.view_type;
        if (def.is_storage && shape.multisampled) {
            AddCapability(spv::Capability::StorageImageMultisample);
        }
        // The sixth argument tells SPIR-V how the image is used: 1 for sampling, 2 for storage. It
        // follows from the image being written, and sampled_type below has to follow the same
        // choice.
        def.image_type = TypeImage(component, shape.dim, 0, shape.arrayed, shape.multisampled,
                                   def.is_storage ? 2 : 1, format);
        Id binding_type = def.image_type;
        u32 elements = 1;
        // A storage image view reaches a single mip level, so a level known only at run time is
        // selected by indexing an array of views. Base 2 and last level 5 give 4 elements, where
        // element 0 is level 2.
        if (resource.mip_kind == MipKind::Runtime) {
            // One image per level from the base to the last; a descriptor whose last level lies
            // below its base still binds one image.
            const u32 base = (sharp[3] >> 12) & 0xF;
            const u32 last = (sharp[3] >> 16) & 0xF;
            elements = last >= base ? last - base + 1 : 1;
            binding_type = TypeArray(def.image_type, Constant(U32[1], elements));
            def.is_mip_array = 1;
            def.mip_elements = static_cast<u16>(elements);
        }
        def.id = Variable(TypePointer(spv::StorageClass::UniformConstant, binding_type),
                          spv::StorageClass::UniformConstant);
        Decorate(def.id, spv::Decoration::Binding, bindings.next_binding);
        Decorate(def.id, spv::Decoration::DescriptorSet, 0);
        Name(def.id, fmt::format("{}_img{}", ShortNameOf(stage), images.size()));
        // The variable itself is decorated with the first number only, but the counter moves on by
        // the number of levels. The descriptor layout has to count in the same way, or all later
        // bindings shift.
        bindings.next_binding += elements;
        // A sampled image has to be combined with a sampler before use, hence the combined type. A
        // storage image is accessed directly, so its component type is kept instead.
        def.sampled_type = def.is_storage ? component : TypeSampledImage(def.image_type);
        images.push_back(def);
        interfaces.push_back(def.id);
        any_atomic |= resource.is_atomic != 0;
    }
    // Atomics reach a texel through a pointer of the Image storage class. The two pointer types
    // are the same for all images, so they are made once, after the loop, and only if some image
    // needs them.
    if (any_atomic) {
        image_u32_texel_pointer = TypePointer(spv::StorageClass::Image, U32[1]);
        image_f32_texel_pointer = TypePointer(spv::StorageClass::Image, F32[1]);
    }
}

// Samplers are declared apart from the images, so one sampler can serve several of them. Their
// bindings continue from wherever the counter stands, which makes the order of the Define calls
// part of the layout.
void EmitContext::DefineSamplers() {
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        const Id var = Variable(sampler_pointer_type, spv::StorageClass::UniformConstant);
        Decorate(var, spv::Decoration::Binding, bindings.next_binding++);
        Decorate(var, spv::Decoration::DescriptorSet, 0);
        Name(var, fmt::format("{}_samp{}", ShortNameOf(stage), i));
        samplers.push_back(var);
        interfaces.push_back(var);
    }
}

// A handle packs two positions: the image in the low 16 bits and the sampler in the high 16. Hex
// 00020005 means image 5 with sampler 2. It has to be an immediate because the variable is chosen
// during translation, not when the shader runs.
ImageDefinition& EmitContext::Image(const IR::Value& handle) {
    if (!handle.IsImmediate() || handle.Type() != IR::Type::U32) {
        UNREACHABLE_MSG("Image handle of type {}", handle.Type());
    }
    const u32 index = handle.U32() & 0xFFFF;
    if (index >= images.size()) {
        UNREACHABLE_MSG("Image {} has no definition", index);
    }
    // A reference into the list, so it should be taken only after DefineImages has added the last
    // image.
    return images[index];
}

Id EmitContext::Sampler(const IR::Value& handle) {
    if (!handle.IsImmediate() || handle.Type() != IR::Type::U32) {
        UNREACHABLE_MSG("Image handle of type {}", handle.Type());
    }
    // Takes the upper half of the same handle that Image() reads. A handle for an access without a
    // sampler should not be passed here, since a zero upper half simply selects sampler 0 if there
    // is one.
    const u32 index = handle.U32() >> 16;
    if (index >= samplers.size()) {
        UNREACHABLE_MSG("Sampler {} has no definition", index);
    }
    return samplers[index];
}

} // namespace Shader::Backend::SPIRV
