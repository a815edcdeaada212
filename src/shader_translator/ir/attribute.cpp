/*
 * Turns attribute and patch numbers into text and steps from one parameter attribute to another.
 * Naming works on the raw number: numbered ranges are formatted with their offset, system values
 * and tessellation levels come from tables, and a number without a name still yields a text.
 */
#include "shader_translator/ir/attribute.h"
#include "common/assert.h"
#include <array>
#include <string_view>

namespace Shader::IR {

namespace {

// Indexed by attribute number minus 64, so the order must follow the enum: InstanceId is 70 and
// sits at index 6.
constexpr std::array<std::string_view, 36> NamedSystemValues{
    "ClipDistance",
    "CullDistance",
    "RenderTargetIndex",
    "ViewportIndex",
    "VertexId",
    "PrimitiveId",
    "InstanceId",
    "IsFrontFace",
    "SampleIndex",
    "GlobalInvocationId",
    "WorkgroupId",
    "WorkgroupIndex",
    "LocalInvocationId",
    "LocalInvocationIndex",
    "FragCoord",
    "BaryCoordNoPersp",
    "BaryCoordNoPerspCentroid",
    "BaryCoordNoPerspSample",
    "BaryCoordSmooth",
    "BaryCoordSmoothCentroid",
    "BaryCoordSmoothSample",
    "BaryCoordPullModel",
    "InvocationId",
    "PatchVertices",
    "TessellationEvaluationPointU",
    "TessellationEvaluationPointV",
    "PackedHullInvocationInfo",
    "OffChipLdsBase",
    "TessFactorsBufferBase",
    "PointSize",
    "StencilRef",
    "SampleMask",
    "PackedAncillary",
    "SubgroupLtMask",
    "BaseVertex",
    "BaseInstance",
};
static_assert(NamedSystemValues.size() == 100 - 64);

constexpr std::array<std::string_view, 6> PatchNames{
    "TessellationLodLeft",   "TessellationLodTop",       "TessellationLodRight",
    "TessellationLodBottom", "TessellationLodInteriorU", "TessellationLodInteriorV",
};

} // namespace

Attribute operator+(Attribute attr, int num) {
    // Signed arithmetic keeps a sum below zero negative, so it is caught as underflow instead of
    // wrapping to a huge value. Param30 plus 2 gives 64, one past Param31, and is refused.
    const s64 result = static_cast<s64>(attr) + num;
    if (result > static_cast<s64>(Attribute::Param31)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < static_cast<s64>(Attribute::Param0)) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<Attribute>(result);
}

std::string NameOf(Attribute attr) {
    const u64 value = static_cast<u64>(attr);
    if (value <= 7) {
        return fmt::format("RenderTarget{}", value);
    }
    if (value == 8) {
        return "Depth";
    }
    if (value == 9) {
        return "Null";
    }
    if (value >= 12 && value <= 15) {
        return fmt::format("Position{}", value - 12);
    }
    if (value >= 32 && value <= 63) {
        return fmt::format("Param{}", value - 32);
    }
    if (value >= 64 && value < 100) {
        return std::string{NamedSystemValues[value - 64]};
    }
    if (value == 100) {
        return "IsHelperInvocation";
    }
    // Reached by the gaps 10, 11 and 16 to 31 and by values above 100; only the low 32 bits are
    // printed, as a signed number.
    return fmt::format("<reserved attribute {}>", static_cast<s32>(static_cast<u32>(value)));
}

std::string NameOf(Patch patch) {
    const u64 value = static_cast<u64>(patch);
    if (value < PatchNames.size()) {
        return std::string{PatchNames[value]};
    }
    // Numbering restarts at 0 after the six named levels, so patch value 9 is Component3.
    return fmt::format("Component{}", static_cast<u32>(value - PatchNames.size()));
}

} // namespace Shader::IR
