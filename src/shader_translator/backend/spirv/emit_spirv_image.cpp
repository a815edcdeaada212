/*
 * Turns the IR's image instructions into SPIR-V: samples, gathers, queries, storage reads and
 * writes, texel atomics and the cube face calculations. EmitImageInst is the entry; it dispatches
 * on the opcode to one emitter and records the returned id on the instruction. The sampling
 * emitters start with Sample, which joins image and sampler and adapts the coordinates, then
 * collect optional arguments in an ImageOperands and pass integer texels through ToFloatBits.
 * Reads, writes and atomics use integer coordinates and reach the image through ImagePointer. All
 * of them write into the shared EmitContext, so the order of calls is the order of the emitted
 * instructions.
 */
#include <array>
#include <string_view>
#include <boost/container/static_vector.hpp>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/emit_spirv_memory.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/inst_info.h"

namespace Shader {

// Holds for the exact value "on"; other values count as off. It is consulted while a shader is
// translated, so the answer is fixed into the emitted code: EmitSampleImplicitLod either adds the
// bias load or leaves it out.
bool DlssLodBiasEnabled() {
    return Common::GetEnvSwitch("VANTOR_DLSS_LOD_BIAS") == "on";
}

} // namespace Shader

namespace Shader::Backend::SPIRV {

namespace {

using IR::Opcode;
using Mask = spv::ImageOperandsMask;

// The view types with special handling. The two 1D types matter in several places: coordinates,
// offsets, gradients and size queries must all treat them as images with a single row, so a change
// to one of these has to be made in the others too.
constexpr u32 Color1D = 8;
constexpr u32 Color1DArray = 12;
constexpr u32 Cube = 11;
constexpr u32 Color2DMsaa = 14;

/// The image operands of one instruction: the mask and its ids in the order of their bits.
class ImageOperands {
public:
    // SPIR-V reads the ids after the mask from the lowest set bit upwards, and this method only
    // appends. Callers must therefore add in rising bit order: Bias, Lod or Grad first, then the
    // offset, then Sample or MinLod. `second` is for Grad, whose single bit takes two ids, dx and
    // dy.
    void Add(Mask bit, Id id, Id second = {}) {
        // The largest combination used here is a gradient sample with offset and minimum level: 2
        // + 1 + 1 = 4 ids, exactly the capacity.
        ASSERT(ids.size() + (second ? 2 : 1) <= ids.capacity());
        mask = mask | bit;
        ids.push_back(id.value);
        if (second) {
            ids.push_back(second.value);
        }
    }
    /// The mask word; every image instruction carries it, also with no operand (mask 0).
    Mask MaskWord() const {
        return mask;
    }
    // The span points into this object, so it is good only while the operands live and no further
    // Add follows.
    std::span<const u32> Ids() const {
        return {ids.data(), ids.size()};
    }

private:
    Mask mask = Mask::MaskNone;
    boost::container::static_vector<u32, 4> ids;
};

/// The variable holding one image: the binding itself, or for a mip array its element
/// `level` (the base level when no level is given).
Id ImagePointer(EmitContext& ctx, const ImageDefinition& image, Id level = {}) {
    if (!image.is_mip_array) {
        return image.id;
    }
    // An access chain yields a pointer to the element, so its type is a pointer to the single
    // image type, not to the array.
    const Id pointer = ctx.TypePointer(spv::StorageClass::UniformConstant, image.image_type);
    // Nothing here checks the level against the number of elements; AtMipLevel does that before it
    // passes one in.
    return ctx.OpAccessChain(pointer, image.id, std::array{level ? level : ctx.const_u32_zero});
}

// For a mip array this loads element 0. Other levels are reached through AtMipLevel, or by a Lod
// operand on the access itself.
Id LoadImage(EmitContext& ctx, const ImageDefinition& image) {
    return ctx.OpLoad(image.image_type, ImagePointer(ctx, image));
}

/// An access to element `level` of a mip array, under a check of the level, which is the
/// game's: one past the array's elements reaches no element. `body(image)` emits the access on
/// the loaded image and returns its result of `result_type`, or no id for a store; the result
/// past the end is zeros.
template <typename Body>
Id AtMipLevel(EmitContext& ctx, const ImageDefinition& image, Id level, Id result_type,
              Body&& body) {
    // The compare is unsigned, so a negative level counts as a huge one and fails too. With 5
    // elements, level 4 passes, while level 5 skips the access and gives zeros.
    const Id in_array =
        ctx.OpULessThan(ctx.U1[1], level, ctx.Constant(ctx.U32[1], u32{image.mip_elements}));
    // The block that ends in the conditional branch must be noted before the new labels are
    // opened, because the phi below names it as the predecessor of the zero result.
    const Id header_label = ctx.current_label;
    const Id access_label = ctx.ForwardLabel();
    const Id merge_label = ctx.ForwardLabel();
    // Structured control flow requires the merge instruction directly before the conditional
    // branch; nothing may be emitted between the two.
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(in_array, access_label, merge_label);
    ctx.current_label = ctx.AddLabel(access_label);
    // The element is addressed and loaded inside the guarded block, so that the out-of-range index
    // is not used on the other path.
    const Id result = body(ctx.OpLoad(image.image_type, ImagePointer(ctx, image, level)));
    // Read again after the body instead of reusing access_label: if the body opens blocks of its
    // own, the branch to the merge block comes from the last of them, and the phi must name that
    // one.
    const Id last_label = ctx.current_label;
    ctx.OpBranch(merge_label);
    ctx.current_label = ctx.AddLabel(merge_label);
    // A store gives no id, so there is nothing to merge; result_type may then be empty, as
    // EmitWrite passes it.
    if (!result) {
        return {};
    }
    // The phi has to be the first instruction of the merge block, so nothing may be emitted
    // between AddLabel and this line.
    return ctx.Phi(result_type, std::array{std::pair{result, last_label},
                                           std::pair{ctx.ConstantNull(result_type), header_label}});
}

/// Float coordinates as the declared image takes them: 1D images are 2D images sampled at
/// row 0, cubes 2D arrays whose layers count six faces per cube.
Id FloatCoordinates(EmitContext& ctx, u32 view_type, Id coords) {
    const Id f32 = ctx.F32[1];
    switch (view_type) {
    case Color1D:
        return ctx.OpCompositeConstruct(ctx.F32[2], std::array{coords, ctx.const_f32_zero});
    case Color1DArray: {
        const Id x = ctx.OpCompositeExtract(f32, coords, std::array{0u});
        const Id layer = ctx.OpCompositeExtract(f32, coords, std::array{1u});
        return ctx.OpCompositeConstruct(ctx.F32[3], std::array{x, ctx.const_f32_zero, layer});
    }
    case Cube: {
        const Id one = ctx.ConstantF32(f32, 1.0f);
        // Cube coordinates arrive one too high and are moved down here: 1.5, the middle of a face,
        // becomes 0.5.
        const Id s = ctx.OpFSub(f32, ctx.OpCompositeExtract(f32, coords, std::array{0u}), one);
        const Id t = ctx.OpFSub(f32, ctx.OpCompositeExtract(f32, coords, std::array{1u}), one);
        const Id z = ctx.OpCompositeExtract(f32, coords, std::array{2u});
        // Face indices count eight per cube, layers six: z - 2 * floor(z / 8).
        const Id cube = ctx.OpGlslFloor(f32, ctx.OpFDiv(f32, z, ctx.ConstantF32(f32, 8.0f)));
        // For example z = 11 is face 3 of cube 1: floor(11 / 8) = 1, and 11 - 2 * 1 = 9, which is
        // layer 1 * 6 + 3. For the first cube, z below 8, nothing changes.
        const Id layer = ctx.OpGlslFma(f32, cube, ctx.ConstantF32(f32, -2.0f), z);
        return ctx.OpCompositeConstruct(ctx.F32[3], std::array{s, t, layer});
    }
    default:
        return coords;
    }
}

// The integer counterpart of FloatCoordinates for reads, writes and atomics. It only inserts the
// zero row of 1D images; other view types, cubes included, pass through unchanged.
Id IntegerCoordinates(EmitContext& ctx, u32 view_type, Id coords) {
    switch (view_type) {
    case Color1D:
        return ctx.OpCompositeConstruct(ctx.U32[2], std::array{coords, ctx.const_u32_zero});
    case Color1DArray: {
        const Id x = ctx.OpCompositeExtract(ctx.U32[1], coords, std::array{0u});
        const Id layer = ctx.OpCompositeExtract(ctx.U32[1], coords, std::array{1u});
        return ctx.OpCompositeConstruct(ctx.U32[3], std::array{x, ctx.const_u32_zero, layer});
    }
    default:
        return coords;
    }
}

/// The texel offset operand: constants as ConstOffset, a computed offset as Offset where
/// the instruction allows one (gathers) and dropped with a warning elsewhere.
void AddOffset(EmitContext& ctx, ImageOperands& operands, u32 view_type,
               const IR::Value& offset, bool runtime_allowed) {
    if (offset.IsEmpty()) {
        return;
    }
    const bool one_dimensional = view_type == Color1D || view_type == Color1DArray;
    // Reinterprets the 32-bit word as signed, so 0xFFFFFFFF stands for an offset of -1. An
    // immediate of another type stops the translation.
    const auto constant = [&](const IR::Value& value) {
        if (!value.IsImmediate() || value.Type() != IR::Type::U32) {
            UNREACHABLE_MSG("Texel offset of type {}", value.Type());
        }
        return ctx.Constant(ctx.S32[1], value.U32());
    };
    if (offset.IsImmediate()) {
        Id id = constant(offset);
        if (one_dimensional) {
            // The 1D image is 2D: the offset gains a zero row.
            id = ctx.ConstantComposite(ctx.S32[2], std::array{id, ctx.Constant(ctx.S32[1], 0)});
        }
        operands.Add(Mask::ConstOffset, id);
        return;
    }
    const IR::Inst* const inst = offset.GetInst();
    const Opcode op = inst->GetOpcode();
    // A vector built from constants alone can still be a constant operand. If a single part is
    // computed, the whole offset falls through to the runtime path below.
    if ((op == Opcode::CompositeConstructU32x2 || op == Opcode::CompositeConstructU32x3) &&
        inst->AreAllArgsImmediates()) {
        boost::container::static_vector<Id, 3> parts;
        for (u32 i = 0; i < inst->NumArgs(); ++i) {
            parts.push_back(constant(inst->Arg(i)));
        }
        // The vector's width follows the number of parts, two or three.
        const Id type = ctx.S32[parts.size()];
        operands.Add(Mask::ConstOffset,
                     ctx.ConstantComposite(type, std::span<const Id>(parts.data(), parts.size())));
        return;
    }
    // Vulkan accepts a computed offset only on gathers. For other samples the texel is taken
    // without the offset, which keeps the module valid at the price of a shifted result.
    if (!runtime_allowed) {
        LOG_WARNING(Render_Vulkan, "Runtime offset provided to unsupported image sample instruction");
        return;
    }
    Id id = ctx.Def(offset);
    if (one_dimensional) {
        id = ctx.OpCompositeConstruct(ctx.U32[2], std::array{id, ctx.const_u32_zero});
    }
    ctx.AddCapability(spv::Capability::ImageGatherExtended);
    operands.Add(Mask::Offset, id);
}

// MinLod has the highest bit of the operands used here, so this must be called after AddOffset.
// SPIR-V allows it only with implicit levels or gradients; the callers keep to that and use
// ExplicitLevelInstead for samples with an explicit level.
void AddMinLod(EmitContext& ctx, ImageOperands& operands, const IR::Value& min_lod) {
    // The clamp is left out without a warning when the profile lacks support or the shader
    // information does not ask for it. ExplicitLevelInstead tests the same conditions, and the two
    // should stay in step.
    if (min_lod.IsEmpty() || !ctx.profile.supports_min_lod || !ctx.info.uses_lod_clamp) {
        return;
    }
    if (const Id id = ctx.Def(min_lod)) {
        ctx.AddCapability(spv::Capability::MinLod);
        operands.Add(Mask::MinLod, id);
    }
}

// What a sampling instruction needs: the definition, for its types and view type, the combined
// image and sampler, and the adapted coordinates. `image` is a reference to the definition, not a
// copy.
struct SampledImage {
    const ImageDefinition& image;
    Id sampled;
    Id coords;
};

// Loads image and sampler anew for each instruction. SPIR-V demands that a sampled image be
// consumed in the block that created it, so the combined id must not be kept for use in a later
// block.
SampledImage Sample(EmitContext& ctx, const IR::Value& handle, Id coords) {
    const ImageDefinition& image = ctx.Image(handle);
    const Id sampler_var = ctx.Sampler(handle);
    if (image.is_storage) {
        // A storage image has no sampled-image form.
        UNREACHABLE_MSG("Image {} is a storage image and cannot be sampled",
                        handle.U32() & 0xFFFF);
    }
    const Id loaded = LoadImage(ctx, image);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, sampler_var);
    return {image, ctx.OpSampledImage(image.sampled_type, loaded, sampler),
            FloatCoordinates(ctx, image.view_type, coords)};
}

/// Integer texels reach the program as float bit patterns.
Id ToFloatBits(EmitContext& ctx, const ImageDefinition& image, Id texel, u32 components) {
    return image.is_integer ? ctx.OpBitcast(ctx.F32[components], texel) : texel;
}

/// A depth-compare result widened to four components.
Id WidenDepth(EmitContext& ctx, const ImageDefinition& image, Id result) {
    const Id value = ToFloatBits(ctx, image, result, 1);
    return ctx.OpCompositeConstruct(
        ctx.F32[4], std::array{value, ctx.const_f32_zero, ctx.const_f32_zero, ctx.const_f32_zero});
}

/// Implicit levels need derivatives, which only fragment shaders have; elsewhere a sample takes
/// the base level (or the minimum level when one is given).
bool HasDerivatives(const EmitContext& ctx) {
    return ctx.l_stage == SwStage::Fragment;
}

// The level for a sample that cannot compute one: the minimum level when it is given, supported
// and in use, otherwise 0. It goes into the Lod operand, since MinLod may not accompany an
// explicit level.
Id ExplicitLevelInstead(EmitContext& ctx, const IR::Value& min_lod) {
    if (!min_lod.IsEmpty() && ctx.profile.supports_min_lod && ctx.info.uses_lod_clamp) {
        if (const Id id = ctx.Def(min_lod)) {
            return id;
        }
    }
    return ctx.const_f32_zero;
}

Id EmitSampleImplicitLod(EmitContext& ctx, IR::Inst* inst) {
    const SampledImage s = Sample(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    Id bias = ctx.Def(inst->Arg(2));
    const IR::Value& offset = inst->Arg(3);
    const IR::Value& min_lod = inst->Arg(4);
    // data_types is indexed by component count, so this is the image's own four-component type. It
    // may be an integer type, which is why the result still passes through ToFloatBits.
    const Id result_type = (*s.image.data_types)[4];
    ImageOperands operands;
    // Outside fragment shaders the instruction changes to the explicit form, and the bias is
    // dropped because SPIR-V permits Bias only with implicit levels.
    if (!HasDerivatives(ctx)) {
        operands.Add(Mask::Lod, ExplicitLevelInstead(ctx, min_lod));
        AddOffset(ctx, operands, s.image.view_type, offset, false);
        return ToFloatBits(ctx, s.image,
                           ctx.OpImageSampleExplicitLod(result_type, s.sampled, s.coords,
                                                        operands.MaskWord(), operands.Ids()),
                           4);
    }
    // The range takes in the view types 8 to 13 and so leaves out the multisampled type, 14.
    // Depth-compare samples go through another emitter and do not get this extra bias.
    if (s.image.view_type >= 8 && s.image.view_type <= 13 && DlssLodBiasEnabled()) {
        // The upscaler's texture bias for the draw, in the push block's jitter_y member.
        const Id pointer = ctx.OpAccessChain(
            ctx.TypePointer(spv::StorageClass::PushConstant, ctx.F32[1]), ctx.push_data,
            std::array{ctx.Constant(ctx.U32[1], static_cast<u32>(PushMember::JitterY))});
        const Id extra = ctx.OpLoad(ctx.F32[1], pointer);
        // Both biases end up in one operand: an instruction's bias of 0.5 and a loaded value of
        // -1.0 give -0.5. Without a bias of its own the instruction uses the loaded value alone.
        bias = bias ? ctx.OpFAdd(ctx.F32[1], bias, extra) : extra;
    }
    if (bias) {
        operands.Add(Mask::Bias, bias);
    }
    AddOffset(ctx, operands, s.image.view_type, offset, false);
    AddMinLod(ctx, operands, min_lod);
    return ToFloatBits(ctx, s.image,
                       ctx.OpImageSampleImplicitLod(result_type, s.sampled, s.coords,
                                                    operands.MaskWord(), operands.Ids()),
                       4);
}

Id EmitSampleExplicitLod(EmitContext& ctx, IR::Inst* inst) {
    const SampledImage s = Sample(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    ImageOperands operands;
    // An explicit-level sample always names its level.
    const Id lod = ctx.Def(inst->Arg(2));
    // The explicit form of the instruction is invalid without Lod or Grad, so a missing level
    // becomes 0 instead of leaving the operand out.
    operands.Add(Mask::Lod, lod ? lod : ctx.const_f32_zero);
    AddOffset(ctx, operands, s.image.view_type, inst->Arg(3), false);
    return ToFloatBits(ctx, s.image,
                       ctx.OpImageSampleExplicitLod((*s.image.data_types)[4], s.sampled, s.coords,
                                                    operands.MaskWord(), operands.Ids()),
                       4);
}

// Follows EmitSampleImplicitLod with a reference value added at argument 2, which moves bias,
// offset and minimum level one place on. The comparison yields a scalar, hence the one-component
// result type and the widening at the end.
Id EmitSampleDrefImplicitLod(EmitContext& ctx, IR::Inst* inst) {
    const SampledImage s = Sample(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    const Id dref = ctx.Def(inst->Arg(2));
    const Id bias = ctx.Def(inst->Arg(3));
    const IR::Value& offset = inst->Arg(4);
    const IR::Value& min_lod = inst->Arg(5);
    const Id result_type = (*s.image.data_types)[1];
    ImageOperands operands;
    if (!HasDerivatives(ctx)) {
        operands.Add(Mask::Lod, ExplicitLevelInstead(ctx, min_lod));
        AddOffset(ctx, operands, s.image.view_type, offset, false);
        return WidenDepth(ctx, s.image,
                          ctx.OpImageSampleDrefExplicitLod(result_type, s.sampled, s.coords, dref,
                                                           operands.MaskWord(), operands.Ids()));
    }
    if (bias) {
        operands.Add(Mask::Bias, bias);
    }
    AddOffset(ctx, operands, s.image.view_type, offset, false);
    AddMinLod(ctx, operands, min_lod);
    return WidenDepth(ctx, s.image,
                      ctx.OpImageSampleDrefImplicitLod(result_type, s.sampled, s.coords, dref,
                                                       operands.MaskWord(), operands.Ids()));
}

// The reference value sits at argument 2 and moves the level to 3 and the offset to 4, compared
// with 2 and 3 in EmitSampleExplicitLod.
Id EmitSampleDrefExplicitLod(EmitContext& ctx, IR::Inst* inst) {
    const SampledImage s = Sample(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    const Id dref = ctx.Def(inst->Arg(2));
    const Id lod = ctx.Def(inst->Arg(3));
    ImageOperands operands;
    operands.Add(Mask::Lod, lod ? lod : ctx.const_f32_zero);
    AddOffset(ctx, operands, s.image.view_type, inst->Arg(4), false);
    return WidenDepth(ctx, s.image,
                      ctx.OpImageSampleDrefExplicitLod((*s.image.data_types)[1], s.sampled,
                                                       s.coords, dref, operands.MaskWord(),
                                                       operands.Ids()));
}

// A gather returns one value from each of four texels, so even the depth-compare form has four
// components and needs no WidenDepth. It takes no level operand and works without derivatives in
// any stage.
Id EmitGather(EmitContext& ctx, IR::Inst* inst, bool dref) {
    const SampledImage s = Sample(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    ImageOperands operands;
    // The one caller that allows a computed offset.
    AddOffset(ctx, operands, s.image.view_type, inst->Arg(2), true);
    if (!inst->Arg(2).IsEmpty()) {
        // Gathers with offsets of either kind.
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    const Id result_type = (*s.image.data_types)[4];
    Id result{};
    if (dref) {
        result = ctx.OpImageDrefGather(result_type, s.sampled, s.coords, ctx.Def(inst->Arg(3)),
                                       operands.MaskWord(), operands.Ids());
    } else {
        const IR::ImageInstInfo flags = inst->Flags<IR::ImageInstInfo>();
        // The component to gather comes from the instruction's flags, not from an argument. The
        // compare form has no such choice and takes its reference value from argument 3.
        const Id component = ctx.Constant(ctx.U32[1], flags.gather_comp);
        result = ctx.OpImageGather(result_type, s.sampled, s.coords, component,
                                   operands.MaskWord(), operands.Ids());
    }
    return ToFloatBits(ctx, s.image, result, 4);
}

// The derivatives come from the shader itself, so this works in stages without implicit ones. One
// missing derivative is treated like two: the sample falls back to level 0.
Id EmitGradient(EmitContext& ctx, IR::Inst* inst) {
    const SampledImage s = Sample(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    Id dx = ctx.Def(inst->Arg(2));
    Id dy = ctx.Def(inst->Arg(3));
    ImageOperands operands;
    if (dx && dy) {
        // The declared image has two dimensions, so each derivative needs a second component. Zero
        // is right for it, since the coordinate along the single row never changes.
        if (s.image.view_type == Color1D || s.image.view_type == Color1DArray) {
            dx = ctx.OpCompositeConstruct(ctx.F32[2], std::array{dx, ctx.const_f32_zero});
            dy = ctx.OpCompositeConstruct(ctx.F32[2], std::array{dy, ctx.const_f32_zero});
        }
        operands.Add(Mask::Grad, dx, dy);
    } else {
        // Without both derivatives the sample is at the base level: an explicit-level sample
        // must name its level.
        operands.Add(Mask::Lod, ctx.const_f32_zero);
    }
    AddOffset(ctx, operands, s.image.view_type, inst->Arg(4), false);
    // MinLod may accompany Grad but not the Lod operand of the fallback. The test relies on dx and
    // dy still being set or empty as they were above; widening them for 1D images does not alter
    // that.
    if (dx && dy) {
        AddMinLod(ctx, operands, inst->Arg(5));
    }
    return ToFloatBits(ctx, s.image,
                       ctx.OpImageSampleExplicitLod((*s.image.data_types)[4], s.sampled, s.coords,
                                                    operands.MaskWord(), operands.Ids()),
                       4);
}

// The query returns two floats, which fill the first two components of the result; the last two
// are zero.
Id EmitQueryLod(EmitContext& ctx, IR::Inst* inst) {
    const SampledImage s = Sample(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    if (!HasDerivatives(ctx)) {
        // The level of detail needs derivatives: without them the base level is the answer.
        return ctx.ConstantNull(ctx.F32[4]);
    }
    const Id lod = ctx.OpImageQueryLod(ctx.F32[2], s.sampled, s.coords);
    const Id f32 = ctx.F32[1];
    return ctx.OpCompositeConstruct(
        ctx.F32[4], std::array{ctx.OpCompositeExtract(f32, lod, std::array{0u}),
                               ctx.OpCompositeExtract(f32, lod, std::array{1u}),
                               ctx.const_f32_zero, ctx.const_f32_zero});
}

// Builds four words: sizes in the first three and the number of levels in the last. Components
// that a view type does not have are zero.
Id EmitQueryDimensions(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ctx.Image(inst->Arg(0));
    const u32 view = image.view_type;
    if (view < 8 || view > 14) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    const Id scalar = ctx.U32[1];
    const Id loaded = LoadImage(ctx, image);
    const IR::Value& query_levels = inst->Arg(2);
    // A flag that is not known at translation time counts as a request, so the level count is
    // emitted to be on the safe side.
    const bool wants_levels = query_levels.IsImmediate() ? query_levels.U1() : true;
    const Id lod_arg = ctx.Def(inst->Arg(1));
    const Id lod = lod_arg ? lod_arg : ctx.const_u32_zero;
    // A multisampled image and a storage view have exactly one level.
    const bool one_level = view == Color2DMsaa || image.is_storage;
    const auto levels = [&] {
        if (!wants_levels) {
            return ctx.const_u32_zero;
        }
        return one_level ? ctx.const_u32_one : ctx.OpImageQueryLevels(scalar, loaded);
    };
    const auto size = [&](u32 components) {
        const Id type = ctx.U32[components];
        return one_level ? ctx.OpImageQuerySize(type, loaded)
                         : ctx.OpImageQuerySizeLod(type, loaded, lod);
    };
    const auto part = [&](Id vector, u32 index) {
        return ctx.OpCompositeExtract(scalar, vector, std::array{index});
    };
    const Id zero = ctx.const_u32_zero;
    switch (view) {
    case Color1D: {
        // The size includes the row the 1D image gained, always 1, which is skipped. For an array
        // of 64 texels and 5 layers the query gives (64, 1, 5) and the result is (64, 5, 0,
        // levels).
        const Id s = size(2);
        const Id width = part(s, 0);
        return ctx.OpCompositeConstruct(ctx.U32[4], std::array{width, zero, zero, levels()});
    }
    case Color1DArray: {
        const Id s = size(3);
        const Id width = part(s, 0);
        const Id layers = part(s, 2);
        return ctx.OpCompositeConstruct(ctx.U32[4], std::array{width, layers, zero, levels()});
    }
    case 9:
    case Color2DMsaa: {
        const Id l = levels();
        const Id s = size(2);
        return ctx.OpCompositeConstruct(ctx.U32[4], std::array{part(s, 0), part(s, 1), zero, l});
    }
    default: {
        const Id l = levels();
        // Three sizes, passed on as the image reports them. For a cube, declared as a 2D array,
        // the third counts layers, not cubes.
        const Id s = size(3);
        return ctx.OpCompositeConstruct(ctx.U32[4],
                                        std::array{part(s, 0), part(s, 1), part(s, 2), l});
    }
    }
}

/// The level of a storage access: a constant level 0 is the view's own level, no operand.
Id StorageLevel(EmitContext& ctx, const IR::Value& lod) {
    if (lod.IsImmediate() && lod.Type() == IR::Type::U32 && lod.U32() == 0) {
        return {};
    }
    return ctx.Def(lod);
}

// Storage images are read with OpImageRead and the others with OpImageFetch. The two differ in how
// they select a level and how they treat a sample number.
Id EmitRead(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ctx.Image(inst->Arg(0));
    const Id coords = IntegerCoordinates(ctx, image.view_type, ctx.Def(inst->Arg(1)));
    // Only storage images drop a constant level 0; a fetch keeps it as its Lod operand.
    const Id lod = image.is_storage ? StorageLevel(ctx, inst->Arg(2)) : ctx.Def(inst->Arg(2));
    const Id sample = ctx.Def(inst->Arg(3));
    const bool multisampled = image.view_type == Color2DMsaa;
    const Id result_type = (*image.data_types)[4];
    ImageOperands operands;
    Id texel{};
    if (image.is_storage) {
        Id array_level{}; ///< the element of the mip array read
        // A multisampled image has one level.
        if (lod && !multisampled) {
            // The extension is preferred even for a mip array: element 0 is then loaded and the
            // operand picks the level. Without the extension the level picks the array element
            // instead, and an image that is no mip array cannot serve the read.
            if (ctx.profile.supports_image_load_store_lod) {
                ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
                ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
                operands.Add(Mask::Lod, lod);
            } else if (image.is_mip_array) {
                array_level = lod;
            } else {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
        }
        if (multisampled) {
            ctx.AddCapability(spv::Capability::StorageImageMultisample);
            operands.Add(Mask::Sample, sample ? sample : ctx.const_u32_zero);
        }
        ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        // Captures the operands by reference, so it must run after the last Add. As a callable it
        // serves both the plain load and the guarded block of AtMipLevel.
        const auto read = [&](Id loaded) {
            return ctx.OpImageRead(result_type, loaded, coords, operands.MaskWord(),
                                   operands.Ids());
        };
        texel = array_level ? AtMipLevel(ctx, image, array_level, result_type, read)
                            : read(LoadImage(ctx, image));
    } else {
        const Id loaded = LoadImage(ctx, image);
        if (multisampled) {
            // Any sample number wraps into the image's samples.
            Id index = ctx.const_u32_zero;
            if (sample) {
                // Sample 5 of an image with 4 samples reads sample 1. A missing sample number
                // reads sample 0.
                index = ctx.OpUMod(ctx.U32[1], sample,
                                   ctx.OpImageQuerySamples(ctx.U32[1], loaded));
            }
            operands.Add(Mask::Sample, index);
        } else {
            if (lod) {
                operands.Add(Mask::Lod, lod);
            }
            if (sample) {
                // Only multisampled images take a sample number: the texel of the level is read.
                LOG_ERROR(Render_Recompiler, "image is not MS but ms operand is provided");
            }
        }
        texel = ctx.OpImageFetch(result_type, loaded, coords, operands.MaskWord(), operands.Ids());
    }
    return ToFloatBits(ctx, image, texel, 4);
}

// Has no result to define. The level is selected as in EmitRead: by operand where the extension
// exists, otherwise by mip array element, and not at all for multisampled images.
void EmitWrite(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ctx.Image(inst->Arg(0));
    const Id coords = IntegerCoordinates(ctx, image.view_type, ctx.Def(inst->Arg(1)));
    const Id lod = StorageLevel(ctx, inst->Arg(2));
    const Id sample = ctx.Def(inst->Arg(3));
    Id color = ctx.Def(inst->Arg(4));
    ImageOperands operands;
    Id array_level{}; ///< the element of the mip array written
    const bool multisampled = image.view_type == Color2DMsaa;
    if (lod && multisampled) {
        // A multisampled image has one level: the level operand is left out.
    } else if (lod && ctx.profile.supports_image_load_store_lod) {
        ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
        ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
        operands.Add(Mask::Lod, lod);
    } else if (lod) {
        LOG_WARNING(Render, "Fallback for ImageWrite with LOD");
        // Without the extension, a level that is not the constant 0 can only be honoured if the
        // image was declared as a mip array.
        ASSERT(image.is_mip_array);
        array_level = lod;
    }
    if (multisampled) {
        ctx.AddCapability(spv::Capability::StorageImageMultisample);
        operands.Add(Mask::Sample, sample ? sample : ctx.const_u32_zero);
    }
    if (!image.is_storage) {
        UNREACHABLE_MSG("Image {} is written but not declared for storage",
                        inst->Arg(0).U32() & 0xFFFF);
    }
    ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
    if (image.is_integer) {
        // The reverse of ToFloatBits: the colour arrives as float bit patterns and must have the
        // image's integer type before it is stored.
        color = ctx.OpBitcast((*image.data_types)[4], color);
    }
    const auto write = [&](Id loaded) {
        ctx.OpImageWrite(loaded, coords, color, operands.MaskWord(), operands.Ids());
        // The empty id tells AtMipLevel that this is a store, so it builds no phi.
        return Id{};
    };
    if (array_level) {
        AtMipLevel(ctx, image, array_level, {}, write);
    } else {
        write(LoadImage(ctx, image));
    }
}

// ---- Image atomics ----

struct TexelPointer {
    Id pointer;
    Id type; ///< the image's integer component type
};

/// A pointer to the texel for integer atomics, typed as the image's components.
TexelPointer IntegerTexel(EmitContext& ctx, const ImageDefinition& image, Id coords) {
    // Atomics need the pointee type to match the operation, and a float image offers no integer
    // pointer, so such an access stops the translation.
    if (!image.is_integer) {
        UNREACHABLE_MSG("Integer atomic on an image with float texels");
    }
    const Id type = (*image.data_types)[1];
    // Unsigned images share the pointer type kept in the context, while other integer types get
    // their own. An empty id there means that the type was not declared, which the check below
    // reports.
    const Id pointer_type = type == ctx.U32[1] ? ctx.image_u32_texel_pointer
                                               : ctx.TypePointer(spv::StorageClass::Image, type);
    if (!pointer_type) {
        UNREACHABLE_MSG("Image atomic on an image not declared for atomics");
    }
    // Takes a pointer to the image variable, not a loaded image, since the atomic works on memory.
    // For a mip array it is element 0. The last operand is the sample number, which must be 0 for
    // images that are not multisampled.
    return {ctx.OpImageTexelPointer(pointer_type, ImagePointer(ctx, image), coords,
                                    ctx.const_u32_zero),
            type};
}

/// One integer atomic on the texel; the operands and result are 32-bit words.
Id TexelAtomic(EmitContext& ctx, const ImageDefinition& image, Id coords, AtomicKind kind,
               Id value, Id comparator = {}) {
    const TexelPointer texel = IntegerTexel(ctx, image, coords);
    // The operands must have the texel's type exactly, so signed images need a cast, and the
    // result is cast back below. The test for an empty word keeps an absent comparator absent;
    // only compare-and-swap passes one.
    const auto as_texel = [&](Id word) {
        return !word || texel.type == ctx.U32[1] ? word : ctx.OpBitcast(texel.type, word);
    };
    const Id result = EmitIntegerAtomic(ctx, kind, texel.type, texel.pointer, DeviceScope(ctx),
                                        as_texel(value), as_texel(comparator));
    return texel.type == ctx.U32[1] ? result : ctx.OpBitcast(ctx.U32[1], result);
}

Id EmitFloatMinMax(EmitContext& ctx, const ImageDefinition& image, Id coords, Id value,
                   bool is_max) {
    // The native instructions need a float image and device support. Otherwise the work is done
    // with integer atomics on the float's bits, which requires integer texels, because TexelAtomic
    // rejects others.
    if (ctx.profile.supports_image_fp32_atomic_min_max && !image.is_integer) {
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        const Id pointer = ctx.OpImageTexelPointer(ctx.image_f32_texel_pointer,
                                                   ImagePointer(ctx, image), coords,
                                                   ctx.const_u32_zero);
        const Id scope = DeviceScope(ctx);
        // The zero after the scope is the memory semantics: the atomic is relaxed and orders no
        // other memory access.
        return is_max ? ctx.OpAtomicFMaxEXT(ctx.F32[1], pointer, scope, ctx.const_u32_zero, value)
                      : ctx.OpAtomicFMinEXT(ctx.F32[1], pointer, scope, ctx.const_u32_zero,
                                            value);
    }
    // FloatMinMaxBySign decides which integer atomics to use and calls back with the kind and the
    // operand bits; the callback binds them to this texel.
    return FloatMinMaxBySign(ctx, is_max, value, [&](AtomicKind kind, Id bits) {
        return TexelAtomic(ctx, image, coords, kind, bits);
    });
}

struct ImageAtomic {
    Opcode op;
    AtomicKind kind;
};
// Maps opcodes to the integer operations that need no treatment of their own. Float minimum and
// maximum are handled before the lookup, and an opcode without a row ends in the unreachable
// message.
constexpr ImageAtomic IMAGE_ATOMICS[] = {
    {Opcode::ImageAtomicIAdd32, AtomicKind::IAdd},
    {Opcode::ImageAtomicSMin32, AtomicKind::SMin},
    {Opcode::ImageAtomicUMin32, AtomicKind::UMin},
    {Opcode::ImageAtomicSMax32, AtomicKind::SMax},
    {Opcode::ImageAtomicUMax32, AtomicKind::UMax},
    {Opcode::ImageAtomicAnd32, AtomicKind::And},
    {Opcode::ImageAtomicOr32, AtomicKind::Or},
    {Opcode::ImageAtomicXor32, AtomicKind::Xor},
    {Opcode::ImageAtomicExchange32, AtomicKind::Swap},
    {Opcode::ImageAtomicCmpSwap32, AtomicKind::CmpSwap},
};

Id EmitImageAtomic(EmitContext& ctx, IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    if (op == Opcode::ImageAtomicInc32 || op == Opcode::ImageAtomicDec32) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    const ImageDefinition& image = ctx.Image(inst->Arg(0));
    const Id coords = IntegerCoordinates(ctx, image.view_type, ctx.Def(inst->Arg(1)));
    const Id value = ctx.Def(inst->Arg(2));
    if (op == Opcode::ImageAtomicFMax32 || op == Opcode::ImageAtomicFMin32) {
        return EmitFloatMinMax(ctx, image, coords, value, op == Opcode::ImageAtomicFMax32);
    }
    for (const ImageAtomic& row : IMAGE_ATOMICS) {
        if (row.op == op) {
            // Only compare-and-swap has a fourth argument to read.
            const Id comparator =
                row.kind == AtomicKind::CmpSwap ? ctx.Def(inst->Arg(3)) : Id{};
            return TexelAtomic(ctx, image, coords, row.kind, value, comparator);
        }
    }
    UNREACHABLE_MSG("Image atomic {}", IR::NameOf(op));
}

// ---- Cube faces ----

/// The value of the major axis: z on ties with either, then y over x.
Id SelectCubeResult(EmitContext& ctx, Id x, Id y, Id z, Id rx, Id ry, Id rz) {
    const Id f32 = ctx.F32[1];
    const Id b1 = ctx.U1[1];
    const Id ax = ctx.OpGlslFAbs(f32, x);
    const Id ay = ctx.OpGlslFAbs(f32, y);
    const Id az = ctx.OpGlslFAbs(f32, z);
    const Id z_major = ctx.OpLogicalAnd(b1, ctx.OpFOrdGreaterThanEqual(b1, az, ax),
                                        ctx.OpFOrdGreaterThanEqual(b1, az, ay));
    const Id y_over_x = ctx.OpFOrdGreaterThanEqual(b1, ay, ax);
    return ctx.OpSelect(f32, z_major, rz, ctx.OpSelect(f32, y_over_x, ry, rx));
}

// Emits one of four values that together locate a direction on a cube. For (-3, 1, 2) the major
// axis is x and negative, so the face is 1, S is 2, T is -1 and the major axis value is -6.
Id EmitCubeFace(EmitContext& ctx, IR::Inst* inst) {
    const Id f32 = ctx.F32[1];
    const Id b1 = ctx.U1[1];
    const Id x = ctx.Def(inst->Arg(0));
    const Id y = ctx.Def(inst->Arg(1));
    const Id z = ctx.Def(inst->Arg(2));
    // A strict compare: zero, and negative zero as well, counts as positive.
    const auto negative = [&](Id v) { return ctx.OpFOrdLessThan(b1, v, ctx.const_f32_zero); };
    const auto pick = [&](Id v, float if_negative, float otherwise) {
        return ctx.OpSelect(f32, negative(v), ctx.ConstantF32(f32, if_negative),
                            ctx.ConstantF32(f32, otherwise));
    };
    const auto neg = [&](Id v) { return ctx.OpFNegate(f32, v); };
    switch (inst->GetOpcode()) {
    case Opcode::CubeFaceIndex:
        // Only the face index has a native path; the other three values use the selects regardless
        // of the profile.
        if (ctx.profile.supports_native_cube_calc) {
            ctx.AddExtension("SPV_AMD_gcn_shader");
            return ctx.OpAmdGcnCubeFaceIndexAMD(
                f32, ctx.OpCompositeConstruct(ctx.F32[3], std::array{x, y, z}));
        }
        // Each axis owns two faces, the even one for the positive direction: 0 and 1 for x, 2 and
        // 3 for y, 4 and 5 for z.
        return SelectCubeResult(ctx, x, y, z, pick(x, 1.0f, 0.0f), pick(y, 3.0f, 2.0f),
                                pick(z, 5.0f, 4.0f));
    case Opcode::CubeFaceCoordS:
        return SelectCubeResult(ctx, x, y, z, ctx.OpSelect(f32, negative(x), z, neg(z)), x,
                                ctx.OpSelect(f32, negative(z), neg(x), x));
    case Opcode::CubeFaceCoordT:
        return SelectCubeResult(ctx, x, y, z, neg(y), ctx.OpSelect(f32, negative(y), neg(z), z),
                                neg(y));
    case Opcode::CubeFaceMajorAxis: {
        // The doubled value keeps its sign. As neither S nor T exceeds the major axis in size,
        // dividing them by its doubled magnitude gives values from -0.5 to 0.5.
        const Id two = ctx.ConstantF32(f32, 2.0f);
        return SelectCubeResult(ctx, x, y, z, ctx.OpFMul(f32, x, two), ctx.OpFMul(f32, y, two),
                                ctx.OpFMul(f32, z, two));
    }
    default:
        UNREACHABLE();
    }
}

} // namespace

// Returns true when the instruction was emitted here. False means that the opcode is none of the
// image group; nothing has been emitted or defined then, so the caller can treat it otherwise.
bool EmitImageInst(EmitContext& ctx, IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    const auto define = [inst](Id id) {
        inst->SetDefinition(id.value);
        return true;
    };
    switch (op) {
    case Opcode::ImageHandle:
    // These two have no emission of their own. The emitters take the handle directly from argument
    // 0, and a raw sample must have been replaced by a specific one before this point.
    case Opcode::ImageSampleRaw:
        UNREACHABLE_MSG("Unreachable instruction");
    case Opcode::ImageSampleImplicitLod:
        return define(EmitSampleImplicitLod(ctx, inst));
    case Opcode::ImageSampleExplicitLod:
        return define(EmitSampleExplicitLod(ctx, inst));
    case Opcode::ImageSampleDrefImplicitLod:
        return define(EmitSampleDrefImplicitLod(ctx, inst));
    case Opcode::ImageSampleDrefExplicitLod:
        return define(EmitSampleDrefExplicitLod(ctx, inst));
    case Opcode::ImageGather:
        return define(EmitGather(ctx, inst, false));
    case Opcode::ImageGatherDref:
        return define(EmitGather(ctx, inst, true));
    case Opcode::ImageQueryDimensions:
        return define(EmitQueryDimensions(ctx, inst));
    case Opcode::ImageQueryLod:
        return define(EmitQueryLod(ctx, inst));
    case Opcode::ImageGradient:
        return define(EmitGradient(ctx, inst));
    case Opcode::ImageRead:
        return define(EmitRead(ctx, inst));
    case Opcode::ImageWrite:
        EmitWrite(ctx, inst);
        return true;
    case Opcode::CubeFaceIndex:
    case Opcode::CubeFaceCoordS:
    case Opcode::CubeFaceCoordT:
    case Opcode::CubeFaceMajorAxis:
        return define(EmitCubeFace(ctx, inst));
    default:
        // Relies on the order of the opcode enumeration: the image atomics must stay contiguous,
        // with IAdd32 first and CmpSwap32 last. One placed outside these bounds would be reported
        // as not handled.
        if (op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32) {
            return define(EmitImageAtomic(ctx, inst));
        }
        return false;
    }
}

} // namespace Shader::Backend::SPIRV
