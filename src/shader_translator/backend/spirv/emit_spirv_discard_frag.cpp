/*
 * Builds a SPIR-V fragment shader whose only effect is to demote fragments lying outside a clip
 * plane. The constructor scans the output maps and fills clip_planes; EmitDiscardShader then
 * writes the whole module from that list, and Assemble yields the words. EmitDiscardShader must
 * run once, between construction and Assemble. With no clip distance found, the shader has no
 * inputs and just returns.
 */
#include <map>
#include <set>
#include <fmt/format.h>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_discard_frag.h"

namespace Shader::Backend::SPIRV {

using Shader::Spirv::Id;

// vec4_id and zero are built from f32_id, so f32_id must stay declared before them in the class.
DiscardShaderContext::DiscardShaderContext(std::span<const VsOutputMap> groups)
    : Module(0x00010500), void_id{TypeVoid()}, bool_id{TypeBool()}, f32_id{TypeFloat(32)},
      vec4_id{TypeVector(f32_id, 4)}, zero{ConstantF32(f32_id, 0.0f)} {
    for (u32 g = 0; g < std::min<std::size_t>(groups.size(), 3); ++g) {
        for (u32 c = 0; c < 4; ++c) {
            const auto code = static_cast<u32>(groups[g][c]);
            if (code >= static_cast<u32>(VsOutput::ClipDist0) && code <= 22) {
                clip_planes.emplace_back(static_cast<u8>(c), static_cast<u8>(g));
            }
        }
    }
}

void DiscardShaderContext::EmitDiscardShader() {
    std::set<u8> locations;
    for (const auto& [component, group] : clip_planes) {
        locations.insert(group);
    }
    ASSERT_MSG(locations.size() <= 2, "more than 2 clip planes locations");
    AddCapability(spv::Capability::Shader);
    AddExtension("SPV_EXT_demote_to_helper_invocation");
    AddCapability(spv::Capability::DemoteToHelperInvocation);
    SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    main = Function(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
    // The vertex stage passes its clip distances as one attribute at Location 0 (and a second
    // group after it), so the k-th group is read at Location k, not at its group number.
    const Id pointer = TypePointer(spv::StorageClass::Input, vec4_id);
    // Sized by the assertion above: at most two distinct groups may hold clip distances.
    std::array<Id, 2> inputs{};
    std::map<u8, u32> position;
    u32 k = 0;
    // The set iterates in ascending order, so clip distances in groups 1 and 2 land at Locations 0
    // and 1.
    for (const u8 group : locations) {
        inputs[k] = Variable(pointer, spv::StorageClass::Input);
        Decorate(inputs[k], spv::Decoration::Location, k);
        Name(inputs[k], fmt::format("ccdist{}_in", k));
        position[group] = k++;
    }
    AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", std::span<const Id>(inputs.data(), k));
    AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    AddLabel();
    std::map<u8, Id> loaded;
    for (const auto& [group, at] : position) {
        loaded[group] = OpLoad(vec4_id, inputs[at]);
        Name(loaded[group], fmt::format("ccdist{}", at));
    }
    for (const auto& [component, group] : clip_planes) {
        const Id plane = OpCompositeExtract(f32_id, loaded[group], std::array{u32{component}});
        Name(plane, fmt::format("plane{}", component + 4 * group));
        // An ordered comparison is false for NaN, so a NaN distance keeps the fragment.
        const Id below = OpFOrdLessThan(bool_id, plane, zero);
        const Id then = ForwardLabel();
        const Id merge = ForwardLabel();
        OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
        OpBranchConditional(below, then, merge);
        AddLabel(then);
        OpDemoteToHelperInvocation();
        // Demotion does not end the block, so it still needs its own branch.
        OpBranch(merge);
        AddLabel(merge);
    }
    OpReturn();
    FunctionEnd();
}

std::vector<u32> BuildDiscardFragmentShader(std::span<const VsOutputMap> groups) {
    DiscardShaderContext ctx{groups};
    ctx.EmitDiscardShader();
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
