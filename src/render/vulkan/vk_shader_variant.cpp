/*
 * Builds the record that decides whether an existing translation of a shader can serve a new
 * lookup, and compares two such records. The StageSpecialization constructor walks the resource
 * lists of the shader's info, reduces the bound descriptors to the values a translation depends
 * on, and marks the descriptors it found in one run of bits: buffers, then images, then fmasks.
 * Valid walks buffers and images in the same order, so both sides must number the bits alike.
 * Descriptors that differ only in fields left out of the record, such as a buffer's address, share
 * a translation.
 */
#include "render/vulkan/vk_shader_variant.h"

#include "render/amdgpu/pixel_format.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/passes/passes.h"
#include <algorithm>
#include <cstring>
#include <utility>

namespace Shader {

namespace {

// This helper and its siblings name their fields one by one. A field added to a runtime structure
// stays out of the comparison until it is listed, and lookups that differ only in it would then
// share a translation.
bool SameVertex(const VertexRuntimeInfo& a, const VertexRuntimeInfo& b) {
    return a.step_rate_0 == b.step_rate_0 && a.step_rate_1 == b.step_rate_1 &&
           a.base_vertex_ud_offset == b.base_vertex_ud_offset &&
           a.base_instance_ud_offset == b.base_instance_ud_offset &&
           a.tess_emulated_primitive == b.tess_emulated_primitive &&
           a.convert_depth_range == b.convert_depth_range &&
           a.convert_to_clip_space == b.convert_to_clip_space &&
           a.local_output_stride == b.local_output_stride &&
           a.clip_plane_mask == b.clip_plane_mask && a.num_outputs == b.num_outputs &&
           a.outputs == b.outputs;
}

bool SameHull(const HullRuntimeInfo& a, const HullRuntimeInfo& b) {
    return a.input_control_points == b.input_control_points && a.thread_count == b.thread_count &&
           a.tess_type == b.tess_type && a.offchip_lds_enable == b.offchip_lds_enable &&
           a.input_stride == b.input_stride &&
           a.output_control_point_stride == b.output_control_point_stride &&
           a.output_base == b.output_base;
}

bool SameTessEval(const TessEvalRuntimeInfo& a, const TessEvalRuntimeInfo& b) {
    return a.tess_type == b.tess_type && a.topology == b.topology &&
           a.partitioning == b.partitioning && a.control_point_stride == b.control_point_stride;
}

// The copy shaders' sizes are compared before their words because this form of std::equal reads as
// many words from b as a holds.
bool SameGeometry(const GeometryRuntimeInfo& a, const GeometryRuntimeInfo& b) {
    return a.invocations == b.invocations && a.max_output_vertices == b.max_output_vertices &&
           a.input_primitive == b.input_primitive && a.output_primitive == b.output_primitive &&
           a.input_vertex_size == b.input_vertex_size && a.vert_itemsize == b.vert_itemsize &&
           a.outputs == b.outputs && a.copy_shader.size() == b.copy_shader.size() &&
           // The cache keeps one copy of equal copy shaders: the same words are the same copy.
           (a.copy_shader.data() == b.copy_shader.data() ||
            std::equal(a.copy_shader.begin(), a.copy_shader.end(), b.copy_shader.begin()));
}

bool SameInput(const FragmentInput& a, const FragmentInput& b) {
    return a.param_index == b.param_index && a.is_default == b.is_default &&
           a.is_flat == b.is_flat && a.default_value == b.default_value;
}

bool SameFragment(const FragmentRuntimeInfo& a, const FragmentRuntimeInfo& b) {
    if (a.input_ena != b.input_ena || a.input_addr != b.input_addr ||
        a.num_inputs != b.num_inputs || a.z_export_format != b.z_export_format ||
        a.num_samples != b.num_samples || a.depth_export_mask != b.depth_export_mask ||
        a.front_face_as_int != b.front_face_as_int ||
        a.dual_source_blending != b.dual_source_blending ||
        a.clip_distance_shift != b.clip_distance_shift ||
        a.unwritten_params != b.unwritten_params) {
        return false;
    }
    // The counts are known to be equal here, so a's serves both sides; the clamp keeps the loop
    // inside the array. Slots past the count are ignored, so leftovers there do not cause a new
    // translation.
    const u32 inputs = std::min<u32>(a.num_inputs, static_cast<u32>(a.inputs.size()));
    for (u32 i = 0; i < inputs; ++i) {
        if (!SameInput(a.inputs[i], b.inputs[i])) {
            return false;
        }
    }
    // The colour targets on the bits the graphics key holds: the info word's low 18 bits and
    // the four selects.
    constexpr u64 mask = 0xFFFFFFFF0003FFFFull;
    for (std::size_t i = 0; i < a.color_buffers.size(); ++i) {
        // Info words 0x00040001 and 0x00000001 count as equal, since bit 18 is the first one
        // masked out.
        if ((a.color_buffers[i] & mask) != (b.color_buffers[i] & mask)) {
            return false;
        }
    }
    return true;
}

bool SameCompute(const ComputeRuntimeInfo& a, const ComputeRuntimeInfo& b) {
    return a.shared_memory_size == b.shared_memory_size && a.workgroup_size == b.workgroup_size &&
           a.tgid_enable == b.tgid_enable;
}

constexpr bool Is32BitChannels(u32 format) {
    return format == 4 || format == 11 || format == 13 || format == 14;
}

} // namespace

bool RuntimeInfoEqual(const RuntimeInfo& a, const RuntimeInfo& b) {
    if (a.l_stage != b.l_stage || a.stage != b.stage || a.fp_denorm_mode32 != b.fp_denorm_mode32 ||
        a.fp_denorm_mode16_64 != b.fp_denorm_mode16_64 || a.fp_round_mode32 != b.fp_round_mode32 ||
        a.fp_round_mode16_64 != b.fp_round_mode16_64 || a.num_user_data != b.num_user_data ||
        a.vgpr_comp_cnt != b.vgpr_comp_cnt || a.num_allocated_vgprs != b.num_allocated_vgprs) {
        return false;
    }
    // Both records have the same l_stage and stage at this point, so a's values select the part to
    // compare for both. The software stage's part comes first, and the hardware stage's part
    // decides the result.
    switch (a.l_stage) {
    case SwStage::TessellationControl:
        if (!SameHull(a.hull, b.hull)) {
            return false;
        }
        break;
    case SwStage::TessellationEval:
        if (!SameTessEval(a.tess_eval, b.tess_eval)) {
            return false;
        }
        break;
    case SwStage::Vertex:
        if (!SameVertex(a.vertex, b.vertex)) {
            return false;
        }
        break;
    default:
        break;
    }
    switch (a.stage) {
    case HwStage::Fragment:
        return SameFragment(a.fragment, b.fragment);
    case HwStage::Vertex:
        return SameVertex(a.vertex, b.vertex);
    case HwStage::Geometry:
        return SameGeometry(a.geometry, b.geometry);
    case HwStage::Export:
        return a.es_info.vertex_data_size == b.es_info.vertex_data_size;
    case HwStage::Local:
        return a.vertex.local_output_stride == b.vertex.local_output_stride;
    case HwStage::Compute:
        return SameCompute(a.compute, b.compute);
    // Nothing is left to compare for this stage: the hull part was compared in the first switch
    // when l_stage is TessellationControl.
    case HwStage::Hull:
        return true;
    }
    return true;
}

// Each select takes three bits, starting at bit 0. Low bits 0xFAC decode to 4, 5, 6, 7; data
// format 1 turns that into 4, 5, 6, 4, format 7 into 6, 5, 4, 7 and format 8 into 7, 6, 5, 4.
std::array<u8, 4> DescriptorSelects(u32 word3, u32 data_format) {
    std::array<u8, 4> s{};
    for (u32 i = 0; i < 4; ++i) {
        s[i] = static_cast<u8>((word3 >> (3 * i)) & 7);
    }
    if (data_format == 1 || data_format == 2 || data_format == 4) {
        std::ranges::replace(s, u8{7}, u8{4});
    } else if (data_format == 7) {
        std::swap(s[0], s[2]);
    } else if (data_format == 8) {
        std::ranges::reverse(s);
    }
    return s;
}

// Takes the raw formats of the descriptor, before any remapping. Buffer descriptors have a 3-bit
// number format, so cases 9 and 10 can only be reached from images, whose field has four bits.
u32 NumberConversionOf(u32 number_format, u32 data_format, bool image) {
    switch (number_format) {
    case 0:
        return Is32BitChannels(data_format) ? 6 : 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 10:
        return image ? 3 : 0;
    case 6:
        if (data_format == 1 || data_format == 3 || data_format == 10) {
            return 4;
        }
        if (data_format == 2 || data_format == 5 || data_format == 12) {
            return 5;
        }
        return 0xFF;
    case 9:
        return image && data_format == 40 ? 7 : 0;
    default:
        return 0;
    }
}

// Stride and the two flags always count. The format fields count only for a formatted buffer, and
// the index stride and element size only for a swizzled one, so values that have no effect do not
// force a new translation.
bool BufferSpecialization::Matches(const BufferSpecialization& o) const {
    if (stride != o.stride || formatted != o.formatted || swizzle_enable != o.swizzle_enable) {
        return false;
    }
    if (formatted && (data_format != o.data_format || number_format != o.number_format ||
                      selects != o.selects || conversion != o.conversion)) {
        return false;
    }
    return !swizzle_enable || (index_stride == o.index_stride && element_size == o.element_size);
}

std::array<u32, 4> ReadFetchDescriptor(const Info& info, const Gcn::FetchAttribute& attribute) {
    std::array<u32, 4> words{};
    if (attribute.table_sgpr == Gcn::FetchTableInUserData) {
        for (u32 i = 0; i < 4; ++i) {
            words[i] = Gcn::UserDataWord(info, attribute.descriptor_offset + i);
        }
        return words;
    }
    // The descriptor offset counts 32-bit words, hence the factor 4: offset 8 reads the 16 bytes
    // that start 32 bytes into the table.
    const u64 table = Gcn::UserDataAddress(info, attribute.table_sgpr);
    Gcn::ReadGuestMemory(table + u64{attribute.descriptor_offset} * 4, words.data(), 16);
    return words;
}

// Each resource adds one entry to its list even when its descriptor is empty. Valid pairs entries
// by index, so skipping an empty one would shift all later pairs.
StageSpecialization::StageSpecialization(const Info& info_, const RuntimeInfo& runtime_,
                                         Backend::Bindings bindings_)
    : info{&info_}, runtime{runtime_}, bindings{bindings_} {
    const std::span<const u32> flat = info_.CurrentSlot().flat_user_data;
    // The tessellation constants set the control points' layout the translation is made for:
    // two layouts are two translations.
    if ((runtime.l_stage == SwStage::TessellationControl ||
         runtime.l_stage == SwStage::TessellationEval) &&
        info_.tess_consts_buffer >= 0) {
        // Works on the member copy, so the caller's runtime information stays as it was and
        // RuntimeInfoEqual later sees the adjusted layout.
        IR::ApplyTessConstants(info_, runtime);
    }
    if (runtime.l_stage == SwStage::Vertex && info_.has_fetch_shader) {
        Gcn::FetchShaderData data;
        if (Gcn::ParseFetchShader(info_, data)) {
            for (const Gcn::FetchAttribute& attribute : data.attributes) {
                const std::array<u32, 4> v = ReadFetchDescriptor(info_, attribute);
                u32 word3 = v[3];
                // A format given by the fetch shader replaces the descriptor's own: bits 15 to 18
                // take the data format and bits 12 to 14 the number format. The selects in the low
                // 12 bits still come from the descriptor.
                if (attribute.data_format != 0) {
                    word3 = (word3 & ~(0xFu << 15)) | (u32{attribute.data_format} & 0xF) << 15;
                    word3 = (word3 & ~(7u << 12)) | (u32{attribute.num_format} & 7) << 12;
                }
                AttributeSpecialization& entry = attributes.emplace_back();
                // A descriptor with zero records leaves the default entry in place, so the
                // following attributes keep their index.
                if (v[2] == 0) {
                    continue;
                }
                const u32 data_format = (word3 >> 15) & 0xF;
                const u32 number_format = (word3 >> 12) & 7;
                // The instancing kind is not part of the record; step rates come with the
                // runtime information, which the equality compares too.
                const u32 fixed = AmdGpu::RemapNumberFormat(number_format, data_format);
                // The remapped formats 4 and 5 become the unsigned and signed integer classes; all
                // others are read as float. Formats of the same class can therefore share a
                // translation if their selects agree too.
                entry.number_class = fixed == 4 ? 2 : fixed == 5 ? 1 : 0;
                entry.selects = DescriptorSelects(word3, data_format);
            }
            fetch_shader = std::move(data);
        }
    }
    // Runs on through the buffer, image and fmask loops without a reset, and advances for empty
    // descriptors too. Samplers have no bits.
    std::size_t bit = 0;
    for (const BufferResource& buffer : info_.buffers) {
        const std::array<u32, 4> v = buffer.ReadSharp(info_);
        BufferSpecialization& entry = buffers.emplace_back();
        // Without a descriptor the entry keeps its defaults, formatted being false, so it can
        // never match a later lookup that does find one here.
        if (v[2] != 0 || v[3] != 0) {
            present.set(bit);
            entry.stride = (v[1] >> 16) & 0x3FFF;
            // Every buffer counts as formatted: a format the translation read from the
            // descriptor must match, whichever kind of access used it.
            entry.formatted = true;
            entry.swizzle_enable = ((v[1] >> 31) & 1) != 0;
            const u32 data_format = (v[3] >> 15) & 0xF;
            const u32 number_format = (v[3] >> 12) & 7;
            entry.data_format = AmdGpu::RemapDataFormat(data_format);
            entry.number_format = AmdGpu::RemapNumberFormat(number_format, data_format);
            entry.selects = DescriptorSelects(v[3], data_format);
            // Computed from the raw formats, while the two stored formats are remapped: the
            // conversion records what the remapping would hide.
            entry.conversion = NumberConversionOf(number_format, data_format, false);
            if (entry.swizzle_enable) {
                entry.index_stride = (v[3] >> 21) & 3;
                entry.element_size = (v[3] >> 19) & 3;
            }
        }
        ++bit;
    }
    for (const ImageResource& image : info_.images) {
        const std::array<u32, 8> t = image.ReadSharp(info_);
        ImageSpecialization& entry = images.emplace_back();
        const u64 low = u64{t[0]} | u64{t[1]} << 32;
        // The low 38 bits of the first two words hold the image's address, and an address of zero
        // means nothing is bound.
        if ((low & ((u64{1} << 38) - 1)) != 0 && bit < present.size()) {
            present.set(bit);
            u32 type = t[3] >> 28;
            // A resource not declared as an array drops the array form of the type. A descriptor
            // of type 13 is recorded as 9, so it shares the translation of one that is type 9
            // already.
            if (image.is_array == 0) {
                type = type == 12 ? 8 : type == 13 ? 9 : type == 15 ? 14 : type;
            }
            entry.type = type;
            const u32 data_format = (t[1] >> 20) & 0x3F;
            const u32 number_format = (t[1] >> 26) & 0xF;
            const u32 fixed = AmdGpu::RemapImageNumberFormat(number_format, data_format);
            entry.is_integer = fixed == 4 || fixed == 5;
            entry.is_storage = image.is_written;
            // Selects are recorded for written images only and the sRGB flag for read ones only;
            // the other field keeps its default. Read images that differ just in their selects
            // therefore compare equal.
            if (image.is_written != 0) {
                entry.selects = DescriptorSelects(t[3], data_format);
            } else {
                entry.is_srgb = number_format == 9 && data_format != 38 && data_format != 39 &&
                                data_format != 40;
            }
            entry.conversion = NumberConversionOf(number_format, data_format, true);
            // Only a mip level chosen at run time makes the count matter; otherwise it stays 1 and
            // the mip range causes no new translation. Base 2 and last 5 give 4 levels, and a last
            // level below the base gives 1.
            if (image.mip_kind == MipKind::Runtime) {
                const u32 base = (t[3] >> 12) & 0xF;
                const u32 last = (t[3] >> 16) & 0xF;
                entry.mip_count = last >= base ? last - base + 1 : 1;
            }
        }
        ++bit;
    }
    for (const u16 offset : info_.fmask_size_sources) {
        FmaskSpecialization& entry = fmasks.emplace_back();
        std::array<u32, 4> words{};
        for (u32 i = 0; i < 4; ++i) {
            // Words past the end of the flattened user data read as zero, so a descriptor that is
            // cut off before its address counts as not bound.
            words[i] = offset + i < flat.size() ? flat[offset + i] : 0;
        }
        const u64 low = u64{words[0]} | u64{words[1]} << 32;
        if ((low & ((u64{1} << 38) - 1)) != 0 && bit < present.size()) {
            present.set(bit);
            // Width and height are kept as the raw 14-bit fields of word 2, which is enough to
            // tell two sizes apart.
            entry.width = words[2] & 0x3FFF;
            entry.height = (words[2] >> 14) & 0x3FFF;
        }
        ++bit;
    }
    for (const SamplerResource& sampler : info_.samplers) {
        const std::array<u32, 4> s = sampler.ReadSharp(flat);
        u8 byte = 0;
        if (s[0] != 0 || s[1] != 0 || s[2] != 0 || s[3] != 0) {
            // Only bits 15 and 20 of the first word are kept, as bits 0 and 1: 0x108000 gives 3.
            // Samplers that differ in other settings, such as filtering, compare equal.
            byte = static_cast<u8>(((s[0] >> 15) & 1) | ((s[0] >> 20) & 1) << 1);
        }
        samplers.push_back(byte);
    }
}

// Not symmetric: this is the record of an existing translation and b the new lookup, whose present
// bits decide which buffers and images are compared. Swapping the two can change the answer.
bool StageSpecialization::Valid(const StageSpecialization& b) const {
    if (info == nullptr) {
        return false;
    }
    // Unlike buffers, attributes are compared even when the new lookup found no descriptor, so an
    // empty one matches only an entry with the same default values.
    if (attributes.size() != b.attributes.size() ||
        !std::equal(attributes.begin(), attributes.end(), b.attributes.begin())) {
        return false;
    }
    if (!RuntimeInfoEqual(runtime, b.runtime)) {
        return false;
    }
    if (fetch_shader.has_value() != b.fetch_shader.has_value()) {
        return false;
    }
    if (fetch_shader) {
        const auto& fa = fetch_shader->attributes;
        const auto& fb = b.fetch_shader->attributes;
        // The empty test keeps memcmp from being handed a null pointer, which is undefined even
        // for a length of zero.
        if (fa.size() != fb.size() ||
            (!fa.empty() && std::memcmp(fa.data(), fb.data(), fa.size() * sizeof(fa[0])) != 0) ||
            fetch_shader->base_vertex_sgpr != b.fetch_shader->base_vertex_sgpr ||
            fetch_shader->base_instance_sgpr != b.fetch_shader->base_instance_sgpr) {
            return false;
        }
    }
    if (fmasks.size() != b.fmasks.size() ||
        !std::equal(fmasks.begin(), fmasks.end(), b.fmasks.begin())) {
        return false;
    }
    // With no buffers, images or samplers the starting binding numbers are not compared, so
    // lookups that differ only there share a translation.
    if (buffers.empty() && images.empty() && samplers.empty()) {
        return true;
    }
    if (bindings.next_binding != b.bindings.next_binding ||
        bindings.next_buffer != b.bindings.next_buffer) {
        return false;
    }
    // The loops below index both records with the same i, so the sizes must agree first.
    if (buffers.size() != b.buffers.size() || images.size() != b.images.size()) {
        return false;
    }
    std::size_t bit = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i, ++bit) {
        // A buffer missing from the new lookup is accepted whatever this record holds: a
        // translation made for stride 16 still serves when nothing is bound. In the opposite case
        // Matches fails on the formatted flag.
        if (b.present.test(bit) && !buffers[i].Matches(b.buffers[i])) {
            return false;
        }
    }
    // The bit index continues from the last buffer. It is checked against the bitset's size first
    // because test throws when out of range.
    for (std::size_t i = 0; i < images.size(); ++i, ++bit) {
        if (bit < b.present.size() && b.present.test(bit) && !(images[i] == b.images[i])) {
            return false;
        }
    }
    return samplers.size() == b.samplers.size() &&
           std::equal(samplers.begin(), samplers.end(), b.samplers.begin());
}

} // namespace Shader
