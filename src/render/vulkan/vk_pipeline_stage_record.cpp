#include "render/vulkan/vk_pipeline_stage_record.h"

#include "common/env_switch.h"
#include "render/vulkan/vk_record_io.h"
#include "shader_translator/ir/srt_walker.h"
#include <fmt/format.h>

namespace Render::Vk {

namespace {

// A field added to one of these must be added to the record too (and the revision changes).
static_assert(sizeof(Shader::Info) == 7424, "Shader::Info changed: update the stage record");
static_assert(sizeof(Shader::RuntimeInfo) == 432, "RuntimeInfo changed: update the stage record");
static_assert(std::is_trivially_copyable_v<Shader::RuntimeInfo>);
static_assert(sizeof(Shader::BufferSpecialization) == 32);
static_assert(sizeof(Shader::ImageSpecialization) == 20);
static_assert(sizeof(Shader::AttributeSpecialization) == 12);

/// Bounds of the lists a record may hold.
constexpr u64 MaxAttributes = 32;
constexpr u64 MaxSpecialized = 128;
constexpr u64 MaxFlatWords = 0x10000;
constexpr u64 MaxCopyEntries = 4096;
constexpr u64 MaxCopyShaderWords = 0x10000;

bool IsBool(u8 value) {
    return value <= 1;
}

// The resource records' enumerations, checked on reading.
bool Valid(const Shader::BufferResource& b) {
    return static_cast<u8>(b.source) <= 2 && static_cast<u8>(b.buffer_type) <= 6 &&
           static_cast<u8>(b.address_mode) <= 7;
}
bool Valid(const Shader::ImageResource& i) {
    return static_cast<u8>(i.source) <= 2 && static_cast<u16>(i.mip_kind) <= 2 &&
           static_cast<u8>(i.view) <= 7;
}
bool Valid(const Shader::SamplerResource& s) {
    return static_cast<u8>(s.source) <= 2 && static_cast<u8>(s.modifier) <= 7;
}

bool ValidOutputs(const std::array<Shader::VsOutputMap, 4>& outputs) {
    for (const Shader::VsOutputMap& map : outputs) {
        for (const Shader::VsOutput output : map) {
            if (static_cast<u8>(output) > static_cast<u8>(Shader::VsOutput::ClipDist0) + 7) {
                return false;
            }
        }
    }
    return true;
}

template <typename T, typename List>
bool GetList(RecordReader& r, List& out, u64 max) {
    u64 count = 0;
    if (!r.GetCount(count, std::min<u64>(max, out.max_size()), sizeof(T))) {
        return false;
    }
    out.resize(count);
    for (T& value : out) {
        if (!r.Get(value)) {
            return false;
        }
    }
    return true;
}

template <typename List>
void PutList(RecordWriter& w, const List& list) {
    w.Put(static_cast<u64>(list.size()));
    for (const auto& value : list) {
        w.Put(value);
    }
}

void PutBuffer(RecordWriter& w, const Shader::BufferSpecialization& b) {
    w.Put(b.stride);
    w.Put(static_cast<u8>(b.formatted));
    w.Put(static_cast<u8>(b.swizzle_enable));
    w.Put(b.data_format);
    w.Put(b.number_format);
    w.Put(b.index_stride);
    w.Put(b.element_size);
    w.Put(b.selects);
    w.Put(b.conversion);
}
constexpr std::size_t BufferSpecBytes = 4 + 2 + 4 * 4 + 4 + 4;

bool GetBuffer(RecordReader& r, Shader::BufferSpecialization& b) {
    u8 formatted = 0;
    u8 swizzle = 0;
    if (!r.Get(b.stride) || !r.Get(formatted) || !r.Get(swizzle) || !IsBool(formatted) ||
        !IsBool(swizzle) || !r.Get(b.data_format) || !r.Get(b.number_format) ||
        !r.Get(b.index_stride) || !r.Get(b.element_size) || !r.Get(b.selects) ||
        !r.Get(b.conversion)) {
        return false;
    }
    b.formatted = formatted != 0;
    b.swizzle_enable = swizzle != 0;
    return true;
}

void PutInfo(RecordWriter& w, const Shader::Info& info) {
    PutList(w, info.buffers);
    PutList(w, info.images);
    PutList(w, info.samplers);
    PutList(w, info.fmask_size_sources);
    w.Put(info.fetch_shader_sgpr);
    w.Put(info.extra_shared_memory_size);
    w.Put(info.pgm_hash);
    w.Put(info.tess_consts_buffer);
    w.Put(info.tess_consts_ptr_sgpr);
    w.Put(static_cast<u32>(info.stage));
    w.Put(static_cast<u32>(info.l_stage));
    w.Put(info.mrt_mask);
    w.Put(static_cast<u8>(info.has_fetch_shader));
    w.Put(static_cast<u64>(info.vs_inputs.size()));
    for (const Shader::VertexInput& input : info.vs_inputs) {
        w.Put(input.data_format);
        w.Put(input.num_format);
        w.Put(static_cast<u8>(input.instance_rate));
    }
    w.Put(static_cast<u8>(info.translation_failed));
    w.Put(info.flat_buffer_size);
    w.Put(info.live_descriptors);
    w.Put(info.dynamic_format_loads);
    w.Put(info.dynamic_format_stores);
    w.Put(static_cast<u64>(info.gs_copy_data.attr_map.size()));
    for (const auto& [offset, target] : info.gs_copy_data.attr_map) {
        w.Put(offset);
        w.Put(target.first);
        w.Put(target.second);
    }
    w.Put(info.gs_copy_data.num_attrs);
    w.Put(info.gs_copy_data.output_vertices);
    w.Put(info.gs_copy_data.num_comps);
    w.Put(info.gs_output_attribute_count);
    w.Put(info.interpolation);
    w.Put(info.loads);
    w.Put(info.stores);
    w.Put(info.patch_mask);
    w.Put(info.shared_types);
    w.Put(info.readconst_types);
    for (const u8 flag :
         {info.stores_tess_factors_outer, info.stores_tess_factors_inner, info.has_discard,
          info.has_image_write, info.has_image_gather, info.has_image_query, info.uses_lod_clamp,
          info.uses_image_float_min_max, info.uses_buffer_float_min_max,
          info.uses_buffer_int64_atomics, info.uses_shared_int64_atomics, info.uses_fp16,
          info.uses_fp64, info.uses_pack_10_11_11, info.uses_unpack_10_11_11, info.uses_lane_id,
          info.uses_quad_broadcast, info.uses_shuffle, info.uses_group_ballot, info.uses_clock,
          info.uses_bitwise_xor, info.uses_flat_user_data, info.uses_dma}) {
        w.Put(flag);
    }
}

bool GetInfo(RecordReader& r, Shader::Info& info) {
    u32 stage = 0;
    u32 l_stage = 0;
    u8 has_fetch = 0;
    u8 failed = 0;
    if (!GetList<Shader::BufferResource>(r, info.buffers, 40) ||
        !GetList<Shader::ImageResource>(r, info.images, 64) ||
        !GetList<Shader::SamplerResource>(r, info.samplers, 16) ||
        !GetList<u16>(r, info.fmask_size_sources, 8)) {
        return false;
    }
    for (const auto& b : info.buffers) {
        if (!Valid(b)) {
            return false;
        }
    }
    for (const auto& i : info.images) {
        if (!Valid(i)) {
            return false;
        }
    }
    for (const auto& s : info.samplers) {
        if (!Valid(s)) {
            return false;
        }
    }
    if (!r.Get(info.fetch_shader_sgpr) || !r.Get(info.extra_shared_memory_size) ||
        !r.Get(info.pgm_hash) || !r.Get(info.tess_consts_buffer) ||
        !r.Get(info.tess_consts_ptr_sgpr) || !r.Get(stage) || !r.Get(l_stage) || stage > 6 ||
        l_stage > 5 || !r.Get(info.mrt_mask) || !r.Get(has_fetch) || !IsBool(has_fetch)) {
        return false;
    }
    info.stage = static_cast<Shader::HwStage>(stage);
    info.l_stage = static_cast<Shader::SwStage>(l_stage);
    info.has_fetch_shader = has_fetch != 0;
    u64 inputs = 0;
    if (!r.GetCount(inputs, MaxAttributes, 3)) {
        return false;
    }
    info.vs_inputs.resize(inputs);
    for (Shader::VertexInput& input : info.vs_inputs) {
        u8 instance = 0;
        if (!r.Get(input.data_format) || !r.Get(input.num_format) || !r.Get(instance) ||
            !IsBool(instance)) {
            return false;
        }
        input.instance_rate = instance != 0;
    }
    u64 copies = 0;
    if (!r.Get(failed) || !IsBool(failed) || !r.Get(info.flat_buffer_size) ||
        info.flat_buffer_size < 16 || info.flat_buffer_size > MaxFlatWords ||
        !r.Get(info.live_descriptors) || !r.Get(info.dynamic_format_loads) ||
        !r.Get(info.dynamic_format_stores) || !r.GetCount(copies, MaxCopyEntries, 12)) {
        return false;
    }
    info.translation_failed = failed != 0;
    for (u64 i = 0; i < copies; ++i) {
        u32 offset = 0;
        std::pair<u32, u32> target;
        if (!r.Get(offset) || !r.Get(target.first) || !r.Get(target.second)) {
            return false;
        }
        info.gs_copy_data.attr_map[offset] = target;
    }
    if (!r.Get(info.gs_copy_data.num_attrs) || !r.Get(info.gs_copy_data.output_vertices) ||
        !r.Get(info.gs_copy_data.num_comps) || !r.Get(info.gs_output_attribute_count) ||
        !r.Get(info.interpolation) || !r.Get(info.loads) || !r.Get(info.stores) ||
        !r.Get(info.patch_mask) || !r.Get(info.shared_types) || !r.Get(info.readconst_types)) {
        return false;
    }
    for (u8* flag :
         {&info.stores_tess_factors_outer, &info.stores_tess_factors_inner, &info.has_discard,
          &info.has_image_write, &info.has_image_gather, &info.has_image_query,
          &info.uses_lod_clamp, &info.uses_image_float_min_max, &info.uses_buffer_float_min_max,
          &info.uses_buffer_int64_atomics, &info.uses_shared_int64_atomics, &info.uses_fp16,
          &info.uses_fp64, &info.uses_pack_10_11_11, &info.uses_unpack_10_11_11,
          &info.uses_lane_id, &info.uses_quad_broadcast, &info.uses_shuffle,
          &info.uses_group_ballot, &info.uses_clock, &info.uses_bitwise_xor,
          &info.uses_flat_user_data, &info.uses_dma}) {
        if (!r.Get(*flag)) {
            return false;
        }
    }
    return true;
}

/// A walker is kept as its description, never as code: a stage whose walker has none (code
/// from elsewhere) is not recorded.
bool WalkerRecordable(const Shader::Info& info) {
    return info.srt_walker == nullptr ? info.srt_walker_size == 0
                                      : !info.srt_walker_desc.empty();
}

void PutWalker(RecordWriter& w, const Shader::Info& info) {
    w.PutList(std::span<const u32>{info.srt_walker_desc});
}

/// The description, checked, and its walker made again for this Info's flat buffer.
bool GetWalker(RecordReader& r, Shader::Info& info) {
    std::vector<u32> desc;
    if (!r.GetWords(desc, Shader::IR::MaxSrtWalkerDescWords)) {
        return false;
    }
    return desc.empty() || Shader::IR::InstallSrtWalker(info, std::move(desc));
}

} // namespace

std::optional<std::vector<u8>> MakeStageRecord(u64 stage_key, u64 permutation,
                                               const Shader::StageSpecialization& specialization,
                                               Shader::Backend::Bindings bindings_out,
                                               const Shader::Info& info) {
    const std::span<const u32> copy_shader = specialization.runtime.geometry.copy_shader;
    if (!WalkerRecordable(info) || copy_shader.size() > MaxCopyShaderWords) {
        return std::nullopt;
    }
    RecordWriter w;
    w.bytes.reserve(4096);
    w.Put(StageRecordVersion);
    w.Put(StageLayoutVersion);
    w.Put(stage_key);
    w.Put(permutation);
    w.Put(specialization.bindings);
    w.Put(bindings_out);
    Shader::RuntimeInfo runtime = specialization.runtime;
    runtime.geometry.copy_shader = {};
    w.Put(runtime);
    // The copy shader's words in place of its address (empty but for geometry stages).
    w.PutList(copy_shader);
    const std::string set = specialization.present.to_string();
    w.Put(static_cast<u64>(set.size()));
    w.PutBytes(set.data(), set.size());
    if (specialization.fetch_shader && specialization.fetch_shader->code_size != 0) {
        const Shader::Gcn::FetchShaderData& fetch = *specialization.fetch_shader;
        w.Put(u64{sizeof(Shader::Gcn::FetchShaderData)});
        w.Put(fetch.code_size);
        w.Put(fetch.base_vertex_sgpr);
        w.Put(fetch.base_instance_sgpr);
        PutList(w, fetch.attributes);
    } else {
        w.Put(u64{0});
    }
    PutList(w, specialization.attributes);
    w.Put(static_cast<u64>(specialization.buffers.size()));
    for (const Shader::BufferSpecialization& b : specialization.buffers) {
        PutBuffer(w, b);
    }
    PutList(w, specialization.images);
    PutList(w, specialization.fmasks);
    PutList(w, specialization.samplers);
    PutInfo(w, info);
    const std::vector<u32>& flat = info.CurrentSlot().flat_user_data;
    w.PutList(std::span<const u32>{flat});
    // The walker block: no code; then the walker's description.
    w.Put(u64{0});
    w.Put(u64{0});
    w.Put(u64{0});
    PutWalker(w, info);
    return std::move(w.bytes);
}

std::optional<StageRecord> ParseStageRecord(std::span<const u8> bytes) {
    RecordReader r{bytes};
    u32 version = 0;
    u32 layout = 0;
    StageRecord record;
    Shader::StageSpecialization& specialization = record.specialization;
    if (!r.Get(version) || version != StageRecordVersion || !r.Get(layout) ||
        layout != StageLayoutVersion || !r.Get(record.stage_key) || !r.Get(record.permutation) ||
        !r.Get(specialization.bindings) || !r.Get(record.bindings_out) ||
        !r.Get(specialization.runtime)) {
        return std::nullopt;
    }
    Shader::RuntimeInfo& runtime = specialization.runtime;
    runtime.geometry.copy_shader = {};
    if (!r.GetWords(record.copy_shader, MaxCopyShaderWords) ||
        (runtime.stage != Shader::HwStage::Geometry && !record.copy_shader.empty()) ||
        static_cast<u32>(runtime.l_stage) > 5 || static_cast<u32>(runtime.stage) > 6 ||
        !ValidOutputs(runtime.vertex.outputs) || !ValidOutputs(runtime.geometry.outputs) ||
        runtime.vertex.num_outputs > 4 || runtime.fragment.num_inputs > 32 ||
        runtime.fragment.clip_distance_shift > 2) {
        return std::nullopt;
    }
    u64 set_length = 0;
    std::string set(128, '0');
    if (!r.Get(set_length) || set_length != set.size() || !r.GetBytes(set.data(), set.size()) ||
        set.find_first_not_of("01") != std::string::npos) {
        return std::nullopt;
    }
    specialization.present = std::bitset<128>{set};
    u64 fetch_tag = 0;
    if (!r.Get(fetch_tag)) {
        return std::nullopt;
    }
    if (fetch_tag != 0) {
        Shader::Gcn::FetchShaderData fetch;
        if (fetch_tag != sizeof(Shader::Gcn::FetchShaderData) || !r.Get(fetch.code_size) ||
            fetch.code_size == 0 || !r.Get(fetch.base_vertex_sgpr) ||
            !r.Get(fetch.base_instance_sgpr) ||
            !GetList<Shader::Gcn::FetchAttribute>(r, fetch.attributes, MaxAttributes)) {
            return std::nullopt;
        }
        specialization.fetch_shader = std::move(fetch);
    }
    u64 buffers = 0;
    if (!GetList<Shader::AttributeSpecialization>(r, specialization.attributes, MaxAttributes) ||
        !r.GetCount(buffers, MaxSpecialized, BufferSpecBytes)) {
        return std::nullopt;
    }
    specialization.buffers.resize(buffers);
    for (Shader::BufferSpecialization& b : specialization.buffers) {
        if (!GetBuffer(r, b)) {
            return std::nullopt;
        }
    }
    if (!GetList<Shader::ImageSpecialization>(r, specialization.images, MaxSpecialized) ||
        !GetList<Shader::FmaskSpecialization>(r, specialization.fmasks, MaxSpecialized) ||
        !GetList<u8>(r, specialization.samplers, MaxSpecialized)) {
        return std::nullopt;
    }
    for (const Shader::ImageSpecialization& image : specialization.images) {
        if (!IsBool(image.is_integer) || !IsBool(image.is_storage) || !IsBool(image.is_srgb)) {
            return std::nullopt;
        }
    }
    record.info = std::make_unique<Shader::Info>();
    Shader::Info& info = *record.info;
    std::vector<u32> flat;
    u64 code_address = 0;
    u64 code_size = 0;
    u64 need = 0;
    if (!GetInfo(r, info) || !r.GetWords(flat, MaxFlatWords) || !r.Get(code_address) ||
        !r.Get(code_size) || !r.Get(need) || code_size != 0 ||
        flat.size() < static_cast<u32>(need) || !GetWalker(r, info)) {
        return std::nullopt;
    }
    for (Shader::UserDataSlot& slot : info.user_data) {
        slot.flat_user_data = flat;
    }
    return record;
}

std::optional<std::vector<u8>> WriteShaderInfo(const Shader::Info& info) {
    if (!WalkerRecordable(info)) {
        return std::nullopt;
    }
    RecordWriter w;
    w.Put(StageLayoutVersion);
    PutInfo(w, info);
    PutWalker(w, info);
    return std::move(w.bytes);
}

bool ReadShaderInfo(std::span<const u8> bytes, Shader::Info& info) {
    RecordReader r{bytes};
    u32 layout = 0;
    return r.Get(layout) && layout == StageLayoutVersion && GetInfo(r, info) &&
           GetWalker(r, info);
}

std::string SpirvBlobName(u64 program_hash, u64 permutation) {
    static const bool smoke_per_pixel = Common::IsEnvSwitchOn("VANTOR_SMOKE_PER_PIXEL", true);
    static const bool position_guard = Common::IsEnvSwitchOn("VANTOR_POSITION_GUARD", true);
    const bool pp = smoke_per_pixel && (program_hash == 0xf123a9f || program_hash == 0xa60c442f);
    const bool pg = position_guard && program_hash == 0xdd6806a1;
    return fmt::format("{:#018x}_{}{}{}", program_hash, permutation, pp ? "_pp" : "",
                       pg ? "_pg" : "");
}

std::string SpirvMarkName(const std::string& spirv_blob) {
    return spirv_blob + "_mark";
}

} // namespace Render::Vk
