#pragma once

// The six graphics hardware stages' register blocks, as the draw paths compare and copy them.

#include <array>
#include "common/types.h"
#include "render/amdgpu/registers.h"
#include "shader_translator/runtime_info.h"

namespace Render::Vk {

/// The first register of each hardware stage's 20 (program address, resource words, user
/// data): ps, vs, gs, es, hs, ls.
inline constexpr std::array<u32, 6> StageBlocks{
    AmdGpu::Regs::SPI_SHADER_PGM_LO_PS, AmdGpu::Regs::SPI_SHADER_PGM_LO_VS,
    AmdGpu::Regs::SPI_SHADER_PGM_LO_GS, AmdGpu::Regs::SPI_SHADER_PGM_LO_ES,
    AmdGpu::Regs::SPI_SHADER_PGM_LO_HS, AmdGpu::Regs::SPI_SHADER_PGM_LO_LS};

/// The index of a hardware stage's block in StageBlocks (its bit in a change mask); 6 for a
/// stage that has none.
constexpr u32 StageBlockIndex(Shader::HwStage stage) {
    switch (stage) {
    case Shader::HwStage::Fragment:
        return 0;
    case Shader::HwStage::Vertex:
        return 1;
    case Shader::HwStage::Geometry:
        return 2;
    case Shader::HwStage::Export:
        return 3;
    case Shader::HwStage::Hull:
        return 4;
    case Shader::HwStage::Local:
        return 5;
    default:
        return 6;
    }
}

} // namespace Render::Vk
