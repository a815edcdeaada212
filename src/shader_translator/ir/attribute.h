#pragma once

// Attribute and patch operands of the IR, with their text names.

#include "common/types.h"
#include <fmt/format.h>
#include <string>

namespace Shader::IR {

enum class Attribute : u64 {
    RenderTarget0 = 0, // RenderTarget1 to RenderTarget7 follow
    RenderTarget7 = 7,
    Depth = 8,
    Null = 9,
    Position0 = 12, // Position1 to Position3 follow
    Position3 = 15,
    Param0 = 32, // Param1 to Param31 follow
    Param31 = 63,
    ClipDistance = 64,
    CullDistance = 65,
    RenderTargetIndex = 66,
    ViewportIndex = 67,
    VertexId = 68,
    PrimitiveId = 69,
    InstanceId = 70,
    IsFrontFace = 71,
    SampleIndex = 72,
    GlobalInvocationId = 73,
    WorkgroupId = 74,
    WorkgroupIndex = 75,
    LocalInvocationId = 76,
    LocalInvocationIndex = 77,
    FragCoord = 78,
    BaryCoordNoPersp = 79,
    BaryCoordNoPerspCentroid = 80,
    BaryCoordNoPerspSample = 81,
    BaryCoordSmooth = 82,
    BaryCoordSmoothCentroid = 83,
    BaryCoordSmoothSample = 84,
    BaryCoordPullModel = 85,
    InvocationId = 86,
    PatchVertices = 87,
    TessellationEvaluationPointU = 88,
    TessellationEvaluationPointV = 89,
    PackedHullInvocationInfo = 90,
    OffChipLdsBase = 91,
    TessFactorsBufferBase = 92,
    PointSize = 93,
    StencilRef = 94,
    SampleMask = 95,
    PackedAncillary = 96,
    SubgroupLtMask = 97,
    BaseVertex = 98,
    BaseInstance = 99,
    IsHelperInvocation = 100,
    Max,
};

enum class Patch : u64 {
    TessellationLodLeft = 0,
    TessellationLodTop = 1,
    TessellationLodRight = 2,
    TessellationLodBottom = 3,
    TessellationLodInteriorU = 4,
    TessellationLodInteriorV = 5,
    Component0 = 6, ///< generic per-patch components follow
};

constexpr bool IsParam(Attribute attr) {
    return attr >= Attribute::Param0 && attr <= Attribute::Param31;
}
constexpr bool IsPosition(Attribute attr) {
    return attr >= Attribute::Position0 && attr <= Attribute::Position3;
}
constexpr bool IsMrt(Attribute attr) {
    return attr <= Attribute::RenderTarget7;
}

/// A parameter attribute moved by num; past Param31 (or below Param0) is unreachable code.
Attribute operator+(Attribute attr, int num);

/// The attribute's name; "<reserved attribute {}>" for a value without one.
std::string NameOf(Attribute attr);
/// The patch value's name; "Component{}" for the generic components.
std::string NameOf(Patch patch);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Attribute> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Attribute attr, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(attr), ctx);
    }
};

template <>
struct fmt::formatter<Shader::IR::Patch> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Patch patch, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(patch), ctx);
    }
};
