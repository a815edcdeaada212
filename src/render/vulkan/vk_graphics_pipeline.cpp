/*
 * Builds a Vulkan graphics pipeline from a key of guest register state and up to one shader module
 * per stage slot. The constructor records the stages, creates the descriptor layouts and gathers
 * every decision that depends on the draw into a CompileRequest, which Compile then turns into a
 * pipeline, either on the spot or as a compiler job. What the constructor derives from the draw is
 * also written to SerializationSupport, and a preloaded pipeline reads it back from there in place
 * of deriving it. Compile publishes its result through the atomic pipeline handle or the
 * build_failed flag. At draw time GetVertexInputs supplies vertex buffers and formats, using the
 * same format and stride rules as the static vertex input.
 */
#include "render/vulkan/vk_graphics_pipeline.h"

#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/amdgpu/log_limited.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_shader_variant.h"
#include "render/vulkan/vk_shader_util.h"
#include "shader_translator/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_translator/backend/spirv/emit_spirv_primitive_expansion.h"
#include "shader_translator/info.h"
#include <atomic>

namespace Render::Vk {

using namespace LiverpoolToVK;

namespace {

// Indices into the per-stage arrays (infos, runtime infos, modules, StageBits). All of them are
// read with the same slot number, so the order here has to match the order in which the caller
// fills its spans.
constexpr std::size_t FragmentSlot = 0;
constexpr std::size_t TessControlSlot = 1;
constexpr std::size_t TessEvalSlot = 2;
constexpr std::size_t VertexSlot = 3;
constexpr std::size_t GeometrySlot = 4;

// Guest primitive types that Vulkan has no topology for. They are drawn as patches of 3 and 4
// control points, which host-built tessellation shaders expand.
constexpr u32 RectList = 17;
constexpr u32 QuadList = 19;

// A switch is on unless its value begins with "0": an unset or empty variable means on, and "0" or
// "0x" means off.
bool SwitchOn(const char* name) {
    return !Common::GetEnvSwitch(name).value_or("").starts_with("0");
}

// The environment is read once, at the first call, and the answer is kept for the rest of the run,
// so changing the variable later has no effect.
bool SmokePerPixel() {
    static const bool on = SwitchOn("VANTOR_SMOKE_PER_PIXEL");
    return on;
}

bool DepthOnlyAllowed() {
    static const bool on = SwitchOn("VANTOR_DEPTH_ONLY");
    return on;
}

/// Logs for the first `limit` calls of one site.
bool FirstTimes(std::atomic<u32>& count, u32 limit) {
    // fetch_add returns the count before this call, so with a limit of 4 the calls that see 0, 1,
    // 2 and 3 log and the fifth, which sees 4, does not. Relaxed order is enough because the
    // counter guards no other data.
    return count.fetch_add(1, std::memory_order_relaxed) < limit;
}

/// Why the shadow pass's pixel shader must stay, or null when it does nothing visible.
const char* DepthOnlyKeepReason(const Shader::Info& ps, const GraphicsPipelineKey& key) {
    // A discard changes which pixels reach the depth buffer, so the shader matters even when it
    // writes no colour.
    if (ps.has_discard != 0) {
        return "discard";
    }
    // Side effects in memory count as visible output: image writes, direct memory access, and any
    // single buffer or image marked as written.
    bool writes = ps.has_image_write != 0 || ps.uses_dma != 0;
    for (const Shader::BufferResource& buffer : ps.buffers) {
        writes |= buffer.is_written != 0;
    }
    for (const Shader::ImageResource& image : ps.images) {
        writes |= image.is_written != 0;
    }
    if (writes) {
        return "memory writes";
    }
    // These exports replace or narrow what fixed-function depth, stencil and coverage would
    // produce, so dropping the shader would change the depth buffer.
    if (ps.Stores(Shader::IR::Attribute::Depth) || ps.Stores(Shader::IR::Attribute::StencilRef) ||
        ps.Stores(Shader::IR::Attribute::SampleMask)) {
        return "depth/stencil/coverage export";
    }
    // An attachment counts as written only when both its write mask is non-zero and its bit in
    // mrt_mask is set. With write_masks[0] = 0xF and mrt_mask = 0b10, attachment 0 does not keep
    // the shader.
    for (u32 i = 0; i < key.num_color_attachments && i < 8; ++i) {
        if (key.write_masks[i] != 0 && ((key.mrt_mask >> i) & 1) != 0) {
            return "colour written";
        }
    }
    return nullptr;
}

/// The vertex buffer's surface format as a vertex input reads it.
VkFormat VertexFormat(u32 word3) {
    // Bits 15 to 18 hold the data format and bits 12 to 14 the number format. The pair is mapped
    // before the lookup, and the result can be VK_FORMAT_UNDEFINED, which callers have to handle.
    const FormatPair pair = MapVertexFormat((word3 >> 15) & 0xF, (word3 >> 12) & 7);
    return SurfaceFormat(pair.data_format, pair.number_format);
}

// Puts the format named by the fetch attribute in place of the descriptor's own, leaving the other
// bits of the word alone. A data format of 0 means the attribute names none. For example data
// format 13 with number format 7 sets bits 12 to 18 to 0x6F000.
u32 AttributeWord3(const Shader::Gcn::FetchAttribute& attribute, u32 word3) {
    if (attribute.data_format != 0) {
        word3 = (word3 & ~(0xFu << 15)) | (u32{attribute.data_format} & 0xF) << 15;
        word3 = (word3 & ~(7u << 12)) | (u32{attribute.num_format} & 7) << 12;
    }
    return word3;
}

/// The attribute's instancing: 0 per vertex, 1 step rate 0, 2 step rate 1, from the index
/// register the load uses (the instance index VGPRs follow the vertex index).
u32 InstancingKind(const Shader::Info& vs, std::size_t attribute) {
    // An attribute that has no entry in vs_inputs counts as per vertex.
    if (attribute < vs.vs_inputs.size() && vs.vs_inputs[attribute].instance_rate) {
        return 1;
    }
    return 0;
}

} // namespace

// Takes the outputs of the last stage before rasterization. The slots are tried from the latest
// stage to the earliest, so a geometry shader hides the tessellation evaluation shader, which in
// turn hides the vertex shader. With none of the three present the result is empty.
Shader::StageOutputs
OutputsBeforeRaster(std::span<const Shader::Info* const, Pipeline::StageCount> stages,
                    const Shader::Profile& profile) {
    for (const std::size_t slot : {GeometrySlot, TessEvalSlot, VertexSlot}) {
        if (stages[slot] != nullptr) {
            return stages[slot]->OutputsToPixelStage(profile);
        }
    }
    return {};
}

// Submitting or running the compile comes last, because Compile reads members such as key, caps
// and pipeline_layout that must be final by then. For a new pipeline, support is an output that
// receives what a later preload needs; for a preloaded one it is the input, and the vertex input,
// sample state and helper shaders are taken from it unchanged.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_,
                                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                   VkPipelineCache pipeline_cache_,
                                   PipelineLayoutCache& layout_cache_,
                                   const PipelineDeviceCaps& caps_, const GraphicsPipelineKey& key_,
                                   std::span<const Shader::Info* const, StageCount> infos,
                                   std::span<const Shader::RuntimeInfo, StageCount> runtime_infos,
                                   const Shader::Gcn::FetchShaderData* fetch_shader_,
                                   std::span<const VkShaderModule, StageCount> modules,
                                   SerializationSupport& support, bool is_preloaded_,
                                   PipelineCompiler* compiler)
    : Pipeline{instance_,       scheduler_,    desc_heap_,           profile_,
               pipeline_cache_, layout_cache_, /*is_compute=*/false, is_preloaded_},
      caps{caps_}, key{key_} {
    for (std::size_t i = 0; i < StageCount; ++i) {
        // Only the pointer is kept, so each stage's Info has to outlive this pipeline.
        // GetVertexInputs still reads the vertex stage's one on later draws.
        stages[i] = infos[i];
    }
    outputs_to_pixel_stage = OutputsBeforeRaster(stages, profile_);
    if (fetch_shader_ != nullptr) {
        // The fetch shader is copied, unlike the stage infos, so the caller's object may go away
        // after construction.
        fetch_shader = *fetch_shader_;
        has_fetch_shader = true;
    }

    constexpr const auto& stage_bits = Pipeline::StageBits;
    BindingList bindings;
    // One counter and one list serve all stages, visited in slot order. The binding numbers
    // therefore depend on which stages are present and on this order, and the modules must have
    // been translated with the same numbering.
    u32 binding = 0;
    for (std::size_t i = 0; i < StageCount; ++i) {
        if (stages[i] != nullptr) {
            AppendStageBindings(*stages[i], stage_bits[i], binding, bindings);
        }
    }
    // The comparison is strict: with a device limit of 32, a pipeline of 31 descriptors uses push
    // descriptors and one of 32 does not. The flag given to UseLayouts has to agree with this
    // member.
    uses_push_descriptors = DescriptorCount(std::span<const VkDescriptorSetLayoutBinding>{
                                bindings.data(), bindings.size()}) < caps.max_push_descriptors;
    UseLayouts(std::span<const VkDescriptorSetLayoutBinding>{bindings.data(), bindings.size()},
               uses_push_descriptors ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0,
               GraphicsPushStages);

    CompileRequest request;
    request.debug_name = DebugName();
    const Shader::Info* const ps = stages[FragmentSlot];
    const Shader::RuntimeInfo& fs_runtime = runtime_infos[FragmentSlot];

    if (!is_preloaded) {
        // With dynamic vertex input the formats, strides and rates are set while recording, so the
        // static lists stay as they are and only a device without that feature needs them baked
        // in.
        if (!caps.dynamic_vertex_input && has_fetch_shader && !fetch_shader.attributes.empty() &&
            stages[VertexSlot] != nullptr) {
            BuildVertexInput(*stages[VertexSlot], runtime_infos[VertexSlot], support);
        }
        // Colour, depth and stencil share the one rasterization sample count, so only counts that
        // the device supports for all three are offered.
        const VkSampleCountFlags supported =
            caps.color_sample_counts & caps.depth_sample_counts & caps.stencil_sample_counts;
        support.samples = RawNumSamples(key.num_samples, supported);
        support.sample_shading = (fs_runtime.fragment.input_ena & 0x11) != 0;
    }
    // Read from support in both cases: just computed above for a new pipeline, or restored for a
    // preloaded one.
    request.samples = support.samples;
    request.sample_shading = support.sample_shading;

    // This override touches the request and not support, so the stored data keeps the value
    // derived from the draw and the switch can be turned either way on a later run without stale
    // records.
    if (ps != nullptr && SmokePerPixel() &&
        (ps->pgm_hash == 0xA60C442F || ps->pgm_hash == 0x0F123A9F)) {
        static std::atomic<u32> logged{0};
        if (FirstTimes(logged, 4)) {
            LOG_INFO(Render_Vulkan,
                     "Smoke shading: pixel shader {:#x} shaded once a pixel, not once a sample "
                     "({} samples, sample shading was {})",
                     ps->pgm_hash, static_cast<u32>(request.samples),
                     request.sample_shading ? "on" : "off");
        }
        // Cleared only after the log line above has read it, since that message reports the value
        // from before.
        request.sample_shading = false;
    }

    for (std::size_t i = 0; i < StageCount; ++i) {
        if (stages[i] != nullptr) {
            request.modules[i] = modules[i];
        }
    }

    // For this one shader the fragment stage is dropped when DepthOnlyKeepReason finds no visible
    // effect. A non-zero clip_distance_shift rules it out from the start. The reason is looked up
    // before the switch is consulted, so a kept shader is logged even when the feature is turned
    // off.
    if (ps != nullptr && fs_runtime.fragment.clip_distance_shift == 0 &&
        ps->pgm_hash == 0x1318DDD4) {
        if (const char* reason = DepthOnlyKeepReason(*ps, key)) {
            static std::atomic<u32> logged{0};
            if (FirstTimes(logged, 2)) {
                LOG_INFO(Render_Vulkan, "Depth only: shadow pixel shader {:#x} kept: {}",
                         ps->pgm_hash, reason);
            }
        } else if (DepthOnlyAllowed()) {
            // Vulkan allows a graphics pipeline without a fragment stage, and depth and stencil
            // tests and writes still happen. No discard shader takes the empty place, because that
            // one is only requested when the draw has no pixel stage at all.
            request.modules[FragmentSlot] = VK_NULL_HANDLE;
            fragment_left_out = true;
            static std::atomic<u32> logged{0};
            if (FirstTimes(logged, 4)) {
                LOG_INFO(Render_Vulkan, "Depth only: pixel shader {:#x} does nothing, left out",
                         ps->pgm_hash);
            }
        }
    }

    const u32 primitive = key.PrimitiveType();
    // Rectangles and quads need a tessellation stage to be expanded. A guest tessellation control
    // shader, when present, already supplies one, so nothing is built then.
    if ((primitive == RectList || primitive == QuadList) && stages[TessControlSlot] == nullptr) {
        if (!is_preloaded) {
            support.tess_control = Shader::Backend::SPIRV::BuildPrimitiveExpansionShader(
                primitive == QuadList
                    ? Shader::Backend::SPIRV::PrimitiveExpansionKind::QuadListControl
                    : Shader::Backend::SPIRV::PrimitiveExpansionKind::RectListControl,
                fs_runtime.fragment);
        }
        request.tess_control = support.tess_control;
        // Vulkan requires control and evaluation stages to come as a pair. Where the guest has no
        // evaluation shader a passthrough one completes it.
        if (stages[TessEvalSlot] == nullptr) {
            if (!is_preloaded) {
                support.tess_eval = Shader::Backend::SPIRV::BuildPrimitiveExpansionShader(
                    Shader::Backend::SPIRV::PrimitiveExpansionKind::PassthroughEvaluation,
                    fs_runtime.fragment);
            }
            request.tess_eval = support.tess_eval;
        }
    }

    if (ps == nullptr) {
        // Without a pixel stage no fragment runtime information was made for the draw: the
        // outputs of the stage before say whether it clips through attributes, and how many.
        // Attribute k, at location k, carries distances 4k to 4k + 3; those the stage does not
        // write (user clip planes name none in the output slots) are 0 there, so all are
        // tested.
        if (!is_preloaded && outputs_to_pixel_stage.clip_distances != 0) {
            std::array<Shader::VsOutputMap, 2> groups{};
            // Two attributes of four distances each cover eight clip distances. For k = 1 and c =
            // 2 the slot is ClipDist0 + 4 * 1 + 2, that is distance 6.
            const u32 attributes = std::min<u32>(outputs_to_pixel_stage.clip_distances, 2);
            for (u32 k = 0; k < attributes; ++k) {
                for (u32 c = 0; c < 4; ++c) {
                    groups[k][c] = static_cast<Shader::VsOutput>(
                        static_cast<u32>(Shader::VsOutput::ClipDist0) + 4 * k + c);
                }
            }
            support.discard_fragment = Shader::Backend::SPIRV::BuildDiscardFragmentShader(
                std::span{groups}.first(attributes));
        }
        // Stays empty when nothing clips through attributes, and Compile then adds no fragment
        // stage.
        request.discard_fragment = support.discard_fragment;
    }

    // These lists are empty when the vertex input is dynamic or the draw fetches no vertices,
    // unless a preloaded record brings entries.
    request.attributes = support.attributes;
    request.bindings = support.bindings;
    request.divisors = support.divisors;

    if (compiler != nullptr) {
        // The job owns its request, since the local one ends with this constructor, but it holds a
        // bare pointer to the pipeline. The object must therefore not move or be destroyed while
        // the job can still run.
        compile_job =
            compiler->Submit([this, request = std::move(request)] { Compile(request); }, false);
    } else {
        Compile(request);
    }
}

// The job calls Compile on this object, so it is cancelled here, while the members it reads still
// exist.
GraphicsPipeline::~GraphicsPipeline() {
    if (compile_job) {
        compile_job->Cancel();
    }
}

// Bakes the vertex input into support for devices that cannot set it dynamically. Attribute i
// takes location i and binding i, so each attribute has a binding of its own even when several
// read the same guest buffer. The lists are cleared first, as support may arrive with earlier
// contents.
void GraphicsPipeline::BuildVertexInput(const Shader::Info& vs,
                                        const Shader::RuntimeInfo& vs_runtime,
                                        SerializationSupport& support) const {
    support.attributes.clear();
    support.bindings.clear();
    support.divisors.clear();
    for (std::size_t i = 0; i < fetch_shader.attributes.size(); ++i) {
        const Shader::Gcn::FetchAttribute& attribute = fetch_shader.attributes[i];
        // The key builder refuses a draw with more attributes than the lists hold.
        ASSERT_MSG(i < MaxVertexAttributes,
                   "Vertex attribute binding count exceeded limit: {} >= {}", i,
                   MaxVertexAttributes);
        const std::array<u32, 4> v = Shader::ReadFetchDescriptor(vs, attribute);
        const u32 word3 = AttributeWord3(attribute, v[3]);
        const VkFormat format = VertexFormat(word3);
        // The format is fixed into the pipeline here, so an unknown one cannot be skipped later.
        // GetVertexInputs reports the same case to its caller instead.
        ASSERT_MSG(format != VK_FORMAT_UNDEFINED, "Unknown data_format={} and num_format={}",
                   (word3 >> 15) & 0xF, (word3 >> 12) & 7);
        const u32 index = static_cast<u32>(i);
        // The attribute offset is 0 because GetVertexInputs adds the attribute's byte offset to
        // the buffer address. Setting it here too would apply it twice.
        support.attributes.push_back({index, index, format, 0});
        // The stride is the 14-bit field in bits 16 to 29 of the second descriptor word, so it can
        // be at most 16383 bytes.
        const u32 stride = (v[1] >> 16) & 0x3FFF;
        const u32 kind = InstancingKind(vs, i);
        support.bindings.push_back(
            {index, stride,
             kind != 0 ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
        // Only instance-rate bindings get a divisor entry. A vertex-rate binding has none, and
        // with no entries at all Compile leaves the divisor structure out of the chain.
        if (kind != 0) {
            const u32 divisor = kind == 1   ? vs_runtime.vertex.step_rate_0
                                : kind == 2 ? vs_runtime.vertex.step_rate_1
                                            : 1;
            support.divisors.push_back({index, divisor});
        }
    }
}

// Appends the draw's vertex attributes, bindings and guest buffers to the caller's lists, entry i
// of each belonging to attribute i. The descriptors are read again on every call, so new buffer
// addresses and strides are picked up without a new pipeline. Returns false when some format is
// unknown, though the lists are still filled completely; a draw without vertex fetches adds
// nothing and returns true.
bool GraphicsPipeline::GetVertexInputs(
    boost::container::static_vector<VkVertexInputAttributeDescription2EXT, MaxVertexAttributes>&
        attributes,
    boost::container::static_vector<VkVertexInputBindingDescription2EXT, MaxVertexAttributes>&
        bindings,
    boost::container::static_vector<GuestVertexBuffer, MaxVertexAttributes>& buffers,
    u32 step_rate_0, u32 step_rate_1) const {
    const Shader::Info* vs = stages[VertexSlot];
    if (!has_fetch_shader || fetch_shader.attributes.empty() || vs == nullptr) {
        return true;
    }
    bool formats_known = true;
    // Capped at the fixed capacity of the lists, so attributes beyond it would be left out and not
    // overflow them.
    const std::size_t count = std::min(fetch_shader.attributes.size(), MaxVertexAttributes);
    for (std::size_t i = 0; i < count; ++i) {
        const Shader::Gcn::FetchAttribute& attribute = fetch_shader.attributes[i];
        const std::array<u32, 4> v = Shader::ReadFetchDescriptor(*vs, attribute);
        const u32 word3 = AttributeWord3(attribute, v[3]);
        const u32 index = static_cast<u32>(i);
        VkVertexInputAttributeDescription2EXT& a = attributes.emplace_back();
        a = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT};
        a.location = index;
        a.binding = index;
        a.format = VertexFormat(word3);
        // Keeps going after an unknown format, so one bad attribute makes the result false without
        // shortening the lists.
        formats_known = formats_known && a.format != VK_FORMAT_UNDEFINED;
        const u32 kind = InstancingKind(*vs, i);
        VkVertexInputBindingDescription2EXT& b = bindings.emplace_back();
        b = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT};
        b.binding = index;
        b.stride = (v[1] >> 16) & 0x3FFF;
        b.inputRate = kind != 0 ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX;
        // The step rates come from the draw's registers, passed in by the caller, and not from
        // those seen when the pipeline was built. A vertex-rate binding carries the neutral
        // divisor 1.
        b.divisor = kind == 1 ? step_rate_0 : kind == 2 ? step_rate_1 : 1;
        // The address is 40 bits wide: all of v[0] and the low byte of v[1], with the mask
        // removing the stride and the bits above. For v[0] = 0x1000 and v[1] = 0x00100002 the base
        // is 0x200001000 and the stride is 16.
        const u64 base = (u64{v[0]} | u64{v[1]} << 32) & 0xFF'FFFF'FFFFull;
        buffers.push_back({base + attribute.byte_offset, v[2], word3});
    }
    return formats_known;
}

// Translates one attachment's blend control word. Bits 0 to 4 hold the source factor, 5 to 7 the
// function and 8 to 12 the destination factor; 16 to 28 hold the same three for alpha, bit 29
// makes alpha separate and bit 30 enables blending. For example 0x40000504 enables source factor
// 4, function 0 and destination factor 5, and alpha reuses them.
VkPipelineColorBlendAttachmentState
GraphicsPipeline::BlendAttachment(const GraphicsPipelineKey& key, u32 i, bool dynamic_write_mask) {
    const u32 w = key.blend_controls[i];
    VkBlendFactor src = BlendFactor(w & 0x1F);
    VkBlendFactor dst = BlendFactor((w >> 8) & 0x1F);
    const u32 color_func = (w >> 5) & 7;
    const VkBlendOp op = BlendOp(color_func);
    VkBlendFactor alpha_src = src;
    VkBlendFactor alpha_dst = dst;
    VkBlendOp alpha_op = op;
    u32 alpha_func = color_func;
    // Without the separate flag alpha follows colour in both factors and function, so whatever
    // lies in the alpha bits of the word is ignored.
    if (((w >> 29) & 1) != 0) {
        alpha_src = BlendFactor((w >> 16) & 0x1F);
        alpha_dst = BlendFactor((w >> 24) & 0x1F);
        alpha_func = (w >> 21) & 7;
        alpha_op = BlendOp(alpha_func);
    }
    // Vulkan ignores the blend factors for min and max, so factors of one and zero have to be
    // rewritten as an addition. Max of source * 1 and destination * 0 is the source itself, giving
    // ADD with ONE and ZERO; the min of the same pair is 0, giving ADD with ZERO and ZERO. This
    // holds for alpha that is not negative.
    bool alpha_minmax = IsMinMaxBlendOp(alpha_func);
    if (alpha_minmax) {
        const bool is_max = alpha_func == 3;
        if (alpha_src == VK_BLEND_FACTOR_ONE && alpha_dst == VK_BLEND_FACTOR_ZERO) {
            alpha_op = VK_BLEND_OP_ADD;
            alpha_src = is_max ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ZERO;
            alpha_dst = VK_BLEND_FACTOR_ZERO;
            // The operation is now a plain addition, so the warning below about ignored factors no
            // longer applies to it.
            alpha_minmax = false;
        } else if (alpha_src == VK_BLEND_FACTOR_ZERO && alpha_dst == VK_BLEND_FACTOR_ONE) {
            alpha_op = VK_BLEND_OP_ADD;
            alpha_src = VK_BLEND_FACTOR_ZERO;
            alpha_dst = is_max ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ZERO;
            alpha_minmax = false;
        }
    }
    // Bit 17 of the colour buffer info marks an attachment whose min/max scaling is emulated by
    // squaring the shader's output. Its colour factors therefore become ONE further down, and the
    // unsupported-factor warning is skipped for colour.
    const bool scaled_minmax = ((key.color_buffers[i].info >> 17) & 1) != 0;
    const bool color_factor_not_one = src != VK_BLEND_FACTOR_ONE || dst != VK_BLEND_FACTOR_ONE;
    const bool alpha_factor_not_one =
        alpha_src != VK_BLEND_FACTOR_ONE || alpha_dst != VK_BLEND_FACTOR_ONE;
    if ((IsMinMaxBlendOp(color_func) && color_factor_not_one && !scaled_minmax) ||
        (alpha_minmax && alpha_factor_not_one)) {
        LOG_WARNING(Render_Vulkan,
                    "Unimplemented use of min/max blend op with blend factor not equal to one.");
    }
    VkPipelineColorBlendAttachmentState state{};
    state.blendEnable = ((w >> 30) & 1) != 0 ? VK_TRUE : VK_FALSE;
    // With a dynamic write mask this value is ignored by the driver, so a constant 0xF stands in
    // its place.
    state.colorWriteMask = dynamic_write_mask ? 0xF : key.write_masks[i];
    if (scaled_minmax) {
        LOG_WARNING(Render_Vulkan,
                    "Emulating scaled min/max blend with squared shader output on attachment {}",
                    i);
    }
    // The shader mask has four bits per attachment, alpha being the highest: for attachment 2 that
    // is bit 11.
    const bool alpha_written = ((key.cb_shader_mask >> (4 * i + 3)) & 1) != 0;
    // A shader that exports no alpha leaves the source alpha undefined in Vulkan, so it is treated
    // as 1: SRC_ALPHA becomes ONE and ONE_MINUS_SRC_ALPHA becomes ZERO. Only the colour factors go
    // through this; the alpha factors stay as converted.
    const auto fix = [&](VkBlendFactor factor) {
        if (!alpha_written && factor == VK_BLEND_FACTOR_SRC_ALPHA) {
            return VK_BLEND_FACTOR_ONE;
        }
        if (!alpha_written && factor == VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA) {
            return VK_BLEND_FACTOR_ZERO;
        }
        return factor;
    };
    VkBlendFactor color_src = scaled_minmax ? VK_BLEND_FACTOR_ONE : src;
    VkBlendFactor color_dst = scaled_minmax ? VK_BLEND_FACTOR_ONE : dst;
    // The missing-alpha fix looks at the converted factors and wins over the min/max one.
    if (fix(src) != src) {
        color_src = fix(src);
    }
    if (fix(dst) != dst) {
        color_dst = fix(dst);
    }
    state.srcColorBlendFactor = color_src;
    state.dstColorBlendFactor = color_dst;
    state.colorBlendOp = op;
    state.srcAlphaBlendFactor = alpha_src;
    state.dstAlphaBlendFactor = alpha_dst;
    state.alphaBlendOp = alpha_op;
    return state;
}

// Lists the state that is set while recording and so is not part of the pipeline. Each state named
// here has to be set before a draw with this pipeline. At most 22 entries are possible (18 fixed,
// 2 for depth bounds, 1 for the write mask and 1 for vertex input), which fits the capacity of 24.
boost::container::static_vector<VkDynamicState, 24>
GraphicsPipeline::DynamicStates(const PipelineDeviceCaps& caps, std::size_t vertex_bindings) {
    boost::container::static_vector<VkDynamicState, 24> states{
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,  VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,      VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,   VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,    VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,  VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_OP,           VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,           VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
        VK_DYNAMIC_STATE_LINE_WIDTH,           VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    };
    if (caps.depth_bounds) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE);
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS);
    }
    if (caps.dynamic_state_3 && caps.dynamic_color_write_mask) {
        states.push_back(VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT);
    }
    if (caps.dynamic_vertex_input) {
        // Full dynamic vertex input already covers the strides, so the stride alone is dynamic
        // only without it, and only when the pipeline has bindings.
        states.push_back(VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
    } else if (vertex_bindings != 0) {
        states.push_back(VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE);
    }
    return states;
}

// Creates the Vulkan pipeline from the request, key and caps. It can run on a compiler thread
// while others look at this object, so the outcome is published only through atomics: the new
// handle, or build_failed. The create structures point at one another and at local arrays, all of
// which have to stay alive until vkCreateGraphicsPipelines returns.
void GraphicsPipeline::Compile(const CompileRequest& request) {
    const VkDevice device = instance.GetDevice();
    auto& d = Dispatch();
    std::vector<VkShaderModule> host_modules;
    // Modules built here from SPIR-V words belong to this call and are noted for destruction after
    // the create. Those handed in through request.modules are not destroyed here.
    const auto host_module = [&](const std::vector<u32>& words) {
        const VkShaderModule module = CompileSPV(words, device);
        host_modules.push_back(module);
        return module;
    };

    // One structure is shared by all stages through pNext. It is chained only when the device can
    // control the subgroup size and reaches 64 invocations.
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO};
    subgroup.requiredSubgroupSize = 64;
    const bool require_subgroup = caps.max_subgroup_size >= 64 && caps.subgroup_size_control;
    boost::container::static_vector<VkPipelineShaderStageCreateInfo, 5> stages_info;
    const auto add_stage = [&](VkShaderStageFlagBits stage, VkShaderModule module) {
        // A null module means the stage is absent, which lets the calls below pass every slot
        // without testing it first.
        if (module == VK_NULL_HANDLE) {
            return;
        }
        VkPipelineShaderStageCreateInfo& s = stages_info.emplace_back();
        s = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        s.pNext = require_subgroup ? &subgroup : nullptr;
        s.stage = stage;
        s.module = module;
        s.pName = "main";
    };
    add_stage(VK_SHADER_STAGE_VERTEX_BIT, request.modules[VertexSlot]);
    add_stage(VK_SHADER_STAGE_GEOMETRY_BIT, request.modules[GeometrySlot]);
    // The draw's own module wins over host-built words, and empty words give a null module and so
    // no stage. The evaluation and fragment stages below follow the same rule.
    add_stage(
        VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
        request.modules[TessControlSlot] != VK_NULL_HANDLE
            ? request.modules[TessControlSlot]
            : (request.tess_control.empty() ? VK_NULL_HANDLE : host_module(request.tess_control)));
    add_stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
              request.modules[TessEvalSlot] != VK_NULL_HANDLE
                  ? request.modules[TessEvalSlot]
                  : (request.tess_eval.empty() ? VK_NULL_HANDLE : host_module(request.tess_eval)));
    add_stage(VK_SHADER_STAGE_FRAGMENT_BIT,
              request.modules[FragmentSlot] != VK_NULL_HANDLE
                  ? request.modules[FragmentSlot]
                  : (request.discard_fragment.empty() ? VK_NULL_HANDLE
                                                      : host_module(request.discard_fragment)));

    VkPipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT};
    divisor_state.vertexBindingDivisorCount = static_cast<u32>(request.divisors.size());
    divisor_state.pVertexBindingDivisors = request.divisors.data();
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.pNext = request.divisors.empty() ? nullptr : &divisor_state;
    vertex_input.vertexBindingDescriptionCount = static_cast<u32>(request.bindings.size());
    vertex_input.pVertexBindingDescriptions = request.bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<u32>(request.attributes.size());
    vertex_input.pVertexAttributeDescriptions = request.attributes.data();

    const u32 primitive = key.PrimitiveType();
    VkPipelineInputAssemblyStateCreateInfo input_assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    input_assembly.topology = PrimitiveType(primitive);
    VkPipelineTessellationStateCreateInfo tessellation{
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    // A rectangle is a patch of 3 points and a quad one of 4. For other primitives the key's count
    // is raised to at least 1, as Vulkan does not accept a patch of zero points; the value matters
    // only when tessellation stages are present.
    tessellation.patchControlPoints = primitive == RectList ? 3
                                      : primitive == QuadList
                                          ? 4
                                          : std::max(1u, key.patch_control_points);

    VkPipelineViewportDepthClipControlCreateInfoEXT clip_control{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
    clip_control.negativeOneToOne = key.ClipSpaceZeroToOne() ? VK_FALSE : VK_TRUE;
    // Viewport and scissor counts stay 0 here, as both are given with the dynamic states that
    // carry their count.
    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.pNext = caps.depth_clip_control ? &clip_control : nullptr;

    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // Without the depth-clip extension, turning clamping on also turns clipping off in Vulkan.
    // When the key wants both and the device cannot set them apart, clamping is given up so that
    // clipping stays.
    raster.depthClampEnable =
        key.DepthClamp() && (!key.DepthClipEnable() || caps.depth_clip_enable) ? VK_TRUE : VK_FALSE;
    raster.polygonMode = PolygonMode(key.PolygonMode());
    raster.lineWidth = 1.0f;
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT};
    provoking.provokingVertexMode = key.ProvokingVertexLast()
                                        ? VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT
                                        : VK_PROVOKING_VERTEX_MODE_FIRST_VERTEX_EXT;
    VkPipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_DEPTH_CLIP_STATE_CREATE_INFO_EXT};
    depth_clip.depthClipEnable = key.DepthClipEnable() ? VK_TRUE : VK_FALSE;
    // Points at the pNext field that the next optional structure goes into. With both features the
    // chain is raster, provoking, depth_clip; with only the second, depth_clip hangs directly on
    // raster.
    const void** raster_next = &raster.pNext;
    if (caps.provoking_vertex) {
        *raster_next = &provoking;
        raster_next = &provoking.pNext;
    }
    if (caps.depth_clip_enable) {
        *raster_next = &depth_clip;
    }

    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = request.samples;
    multisample.sampleShadingEnable = request.sample_shading ? VK_TRUE : VK_FALSE;

    // Every depth and stencil value comes from dynamic state; a zeroed state also serves a
    // device whose depth bounds are not dynamic.
    VkPipelineDepthStencilStateCreateInfo depth_stencil{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};

    const u32 num_colors = std::min<u32>(key.num_color_attachments, 8);
    // Zero-initialized, and an attachment without a usable format keeps its place in the arrays,
    // so shader output i still meets attachment i.
    std::array<VkFormat, 8> color_formats{};
    std::array<VkSampleCountFlagBits, 8> color_samples{};
    std::array<VkPipelineColorBlendAttachmentState, 8> blends{};
    const bool dynamic_write_mask = caps.dynamic_state_3 && caps.dynamic_color_write_mask;
    for (u32 i = 0; i < num_colors; ++i) {
        const u32 info = key.color_buffers[i].info;
        const VkFormat format = SurfaceFormat(info & 0x1F, (info >> 6) & 0xF);
        color_formats[i] =
            format == VK_FORMAT_UNDEFINED
                ? format
                : instance.GetSupportedFormat(format, VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT);
        // A format the device cannot draw into, nor a substitute: the texture cache makes no
        // image of it to draw into, and the attachment has no format (it takes no writes).
        if (color_formats[i] != VK_FORMAT_UNDEFINED &&
            (instance.GetFormatFeatureFlags(color_formats[i]) &
             VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT) == 0) {
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(static_cast<vk::Format>(color_formats[i])));
            color_formats[i] = VK_FORMAT_UNDEFINED;
        }
        // A stored count of 0 is read as a single sample.
        color_samples[i] =
            RawNumSamples(std::max<u32>(1, key.color_samples[i]), caps.color_sample_counts);
        blends[i] = BlendAttachment(key, i, dynamic_write_mask);
    }
    // Depth and stencil share one combined format. It is looked up when either is present, and
    // below each aspect names it only if the key has that aspect.
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    if (key.DepthFormat() != 0 || key.StencilFormat() != 0) {
        const VkFormat format = DepthFormat(key.DepthFormat(), key.StencilFormat());
        depth_format = format == VK_FORMAT_UNDEFINED
                           ? format
                           : instance.GetSupportedFormat(
                                 format, VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT);
    }
    VkAttachmentSampleCountInfoAMD sample_counts{
        VK_STRUCTURE_TYPE_ATTACHMENT_SAMPLE_COUNT_INFO_AMD};
    sample_counts.colorAttachmentCount = num_colors;
    sample_counts.pColorAttachmentSamples = color_samples.data();
    sample_counts.depthStencilAttachmentSamples = RawNumSamples(
        std::max<u32>(1, key.depth_samples), caps.depth_sample_counts & caps.stencil_sample_counts);
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    // Separate sample counts per attachment are chained only on devices with mixed samples;
    // elsewhere the multisample state's count holds for all.
    rendering.pNext = caps.MixedSamples() ? &sample_counts : nullptr;
    rendering.colorAttachmentCount = num_colors;
    rendering.pColorAttachmentFormats = color_formats.data();
    rendering.depthAttachmentFormat = key.DepthFormat() != 0 ? depth_format : VK_FORMAT_UNDEFINED;
    rendering.stencilAttachmentFormat =
        key.StencilFormat() != 0 ? depth_format : VK_FORMAT_UNDEFINED;

    VkPipelineColorBlendStateCreateInfo blend{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // The logic operation is on only when the device has the feature and the key's value is not
    // 0xCC.
    blend.logicOpEnable = caps.logic_op && key.logic_op != 0xCC ? VK_TRUE : VK_FALSE;
    blend.logicOp = LogicOp(key.logic_op);
    blend.attachmentCount = num_colors;
    blend.pAttachments = blends.data();
    blend.blendConstants[0] = blend.blendConstants[1] = blend.blendConstants[2] =
        blend.blendConstants[3] = 1.0f;

    // No bindings, as with dynamic vertex input or a draw without fetches, also means no dynamic
    // stride state.
    const auto dynamic_states = DynamicStates(caps, request.bindings.size());
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = static_cast<u32>(dynamic_states.size());
    dynamic.pDynamicStates = dynamic_states.data();

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = static_cast<u32>(stages_info.size());
    info.pStages = stages_info.data();
    // Vulkan permits a null vertex input state when the whole of it is dynamic.
    info.pVertexInputState = caps.dynamic_vertex_input ? nullptr : &vertex_input;
    info.pInputAssemblyState = &input_assembly;
    info.pTessellationState = &tessellation;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_stencil;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = pipeline_layout;
    info.basePipelineIndex = -1;
    // A colour target the draw also samples is in the attachment feedback-loop layout, which
    // the pipeline must be made for; without the per-draw state every pipeline is.
    if (caps.feedback_loop_layout && !caps.feedback_loop_per_draw) {
        info.flags |= VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
    }

    const s64 start = Common::SteadyNowNs();
    VkPipeline made = VK_NULL_HANDLE;
    const VkResult result =
        d.vkCreateGraphicsPipelines(device, pipeline_cache, 1, &info, nullptr, &made);
    // Vulkan no longer needs the modules once the create call has returned, so they are released
    // here, before the result is looked at, on success and failure alike.
    for (const VkShaderModule module : host_modules) {
        d.vkDestroyShaderModule(device, module, nullptr);
    }
    if (result != VK_SUCCESS) {
        // Stored modules that a driver refuses are no reason to end the game: the pipeline has
        // no handle, its draws are skipped, and the cache can make it again from fresh ones.
        LOG_ERROR(Render_Vulkan, "Failed to create graphics pipeline {}: {}", request.debug_name,
                  ResultName(result));
        // Stored with release order, so a thread that sees the flag with an acquire load also sees
        // the work done before it. The pipeline handle is left as it was.
        build_failed.store(true, std::memory_order_release);
        return;
    }
    LogPipelineCreation("graphics", request.debug_name, start);
    SetObjectName(device, VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<u64>(made),
                  fmt::format("Graphics Pipeline {}", request.debug_name));
    // The handle is swapped in only after it is complete and named. A handle from an earlier
    // Compile of this object is destroyed at once, so no submitted work may still be using it.
    if (const VkPipeline old = pipeline.exchange(made, std::memory_order_acq_rel)) {
        d.vkDestroyPipeline(device, old, nullptr);
    }
}

} // namespace Render::Vk
