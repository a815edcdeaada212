#pragma once

// Command streams of draws for the tests that run the rasterizer: the test programs placed as
// the console stores shaders, one triangle's registers, and a frame whose resolve an upscaler
// takes, with the HUD drawn after it.

#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_rasterizer.h"
#include "support/fake_gpu.h"
#include "support/pm4_builder.h"

namespace Render::Vk {
namespace {

#ifdef PIPELINE_PROGRAMS_DIR

/// A test program (llvm-mc output) as the console stores a shader, in the command
/// processor's memory: the jump to the header, the code, the "OrbShdr" block with its hash.
VAddr PlaceProgram(::Test::FakeGuestMemory& memory, const std::string& name, u64 hash) {
    std::ifstream in{std::string{PIPELINE_PROGRAMS_DIR} + "/" + name + ".bin", std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_FALSE(bytes.empty()) << name;
    std::vector<u32> body(bytes.size() / 4);
    std::memcpy(body.data(), bytes.data(), body.size() * 4);
    const u32 literal = static_cast<u32>(body.size() + 1) / 2;
    const u32 code_words = literal * 2 + 2;
    std::vector<u32> words(code_words + 6, 0xBF810000u); // s_endpgm
    words[0] = 0xBEEB03FF;
    words[1] = literal;
    std::copy(body.begin(), body.end(), words.begin() + 2);
    u32* block = words.data() + code_words;
    std::memcpy(block, "OrbShdr", 7);
    block[2] = (code_words * 4) << 8;
    block[3] = 0;
    std::memcpy(block + 4, &hash, 8);
    return reinterpret_cast<VAddr>(memory.Place(words).data());
}

/// A test program placed as it stands, without the console's header (a fetch shader).
inline VAddr PlaceRawProgram(::Test::FakeGuestMemory& memory, const std::string& name) {
    std::ifstream in{std::string{PIPELINE_PROGRAMS_DIR} + "/" + name + ".bin", std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_FALSE(bytes.empty()) << name;
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return reinterpret_cast<VAddr>(memory.Place(words).data());
}

#endif

/// Every register of a draw of the position-fetching vertex stage (vertices at `vertices`, 16
/// bytes each) and a one-colour pixel stage into a size x size linear RGBA8 target.
inline void SetUpTriangleDraw(::Test::Pm4Builder& dcb, VAddr vs, VAddr ps, VAddr vertices,
                              VAddr target, u32 size) {
    namespace Regs = AmdGpu::Regs;
    const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
        dcb.SetShReg(reg - Regs::ShBase, values);
    };
    const auto ctx = [&](u32 reg, std::initializer_list<u32> values) {
        dcb.SetContextReg(reg - Regs::ContextBase, values);
    };
    sh(Regs::SPI_SHADER_PGM_LO_VS,
       {static_cast<u32>(vs >> 8), static_cast<u32>(vs >> 40), 1, 8u << 1});
    sh(Regs::SPI_SHADER_PGM_LO_PS, {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 0});
    const std::array<u32, 4> v{static_cast<u32>(vertices),
                               static_cast<u32>(vertices >> 32) | 16u << 16, 3,
                               4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
    sh(Regs::SPI_SHADER_USER_DATA_VS_0 + 4, {v[0], v[1], v[2], v[3]});
    ctx(Regs::SPI_PS_INPUT_ENA, {1u << 1, 1u << 1});
    ctx(Regs::SPI_PS_IN_CONTROL, {0});
    ctx(Regs::SPI_SHADER_COL_FORMAT, {9});
    ctx(Regs::CB_COLOR_CONTROL, {1u << 4 | 0xCCu << 16});
    ctx(Regs::CB_TARGET_MASK, {0xF, 0xF});
    ctx(Regs::DB_DEPTH_CONTROL, {0});
    ctx(Regs::PA_SU_SC_MODE_CNTL, {0});
    ctx(Regs::PA_CL_CLIP_CNTL, {1u << 19});
    ctx(Regs::PA_CL_VTE_CNTL, {0x43F});
    const f32 half = static_cast<f32>(size) / 2.0f;
    ctx(Regs::PA_CL_VPORT_XSCALE,
        {std::bit_cast<u32>(half), std::bit_cast<u32>(half), std::bit_cast<u32>(half),
         std::bit_cast<u32>(half), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)});
    const u32 br = size | size << 16;
    ctx(Regs::PA_SC_SCREEN_SCISSOR_TL, {0, br});
    ctx(Regs::PA_SC_WINDOW_OFFSET, {0});
    ctx(Regs::PA_SC_WINDOW_SCISSOR_TL, {1u << 31, br});
    ctx(Regs::PA_SC_GENERIC_SCISSOR_TL, {1u << 31, br});
    // Linear aligned 8_8_8_8 unorm.
    ctx(Regs::CB_COLOR0_BASE, {static_cast<u32>(target >> 8), size / 8 - 1,
                               size * size / 64 - 1, 0, 10u << 2, 8});
    dcb.SetUconfigReg(Regs::VGT_PRIMITIVE_TYPE - Regs::UconfigBase, {4});
}

/// The programs of an upscaled frame: the triangle's two stages, the game's resolve stage
/// (ps_resolve, placed with the resolve shader's hash) and a stage without colour.
struct UpscaledFramePrograms {
    VAddr vs;
    VAddr ps;
    VAddr resolve;
    VAddr depth_only;
};
/// Where its surfaces lie (size x size each; the scene depth at its fixed address).
struct UpscaledFrameSurfaces {
    VAddr vertices;
    VAddr colour;
    VAddr motion;
    VAddr layer;
    u32 size;
};

/// The scene triangle into the colour target with the scene depth, the same triangle into the
/// motion vectors, the resolve draw (motion vectors and colour as its images 0 and 1) into the
/// layer, then the HUD: the depth reset (no colour, the scene depth written, function
/// "always") and the triangle into the layer without depth.
inline void AddUpscaledFrame(::Test::Pm4Builder& dcb, const UpscaledFramePrograms& p,
                             const UpscaledFrameSurfaces& s) {
    namespace Regs = AmdGpu::Regs;
    constexpr u32 Rgba8 = 10u << 2;
    constexpr u32 Rg16Float = 5u << 2 | 7u << 8;
    constexpr u32 DepthAlways = 1u << 1 | 1u << 2 | 7u << 4;
    const u32 n = s.size;
    const auto colour_target = [&](VAddr address, u32 info) {
        dcb.SetContextReg(Regs::CB_COLOR0_BASE - Regs::ContextBase,
                          {static_cast<u32>(address >> 8), n / 8 - 1, n * n / 64 - 1, 0, info, 8});
    };
    const auto scene_depth = [&](bool bound, u32 control) {
        const u32 base = static_cast<u32>(Rasterizer::SceneDepthAddress >> 8);
        dcb.SetContextReg(Regs::DB_Z_INFO - Regs::ContextBase,
                          {bound ? 3u : 0u, 0, bound ? base : 0, 0, bound ? base : 0, 0,
                           (n / 8 - 1) | (n / 8 - 1) << 11, n * n / 64 - 1});
        dcb.SetContextReg(Regs::DB_DEPTH_CONTROL - Regs::ContextBase, {control});
    };
    const auto pixel_stage = [&](VAddr program, u32 rsrc1, u32 rsrc2) {
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40), rsrc1,
                      rsrc2});
    };
    SetUpTriangleDraw(dcb, p.vs, p.ps, s.vertices, s.colour, n);
    scene_depth(true, DepthAlways);
    dcb.DrawIndexAuto(3);
    colour_target(s.motion, Rg16Float);
    scene_depth(false, 0);
    dcb.DrawIndexAuto(3);

    const auto texture = [&](VAddr address, u32 format, u32 number) {
        return std::array<u32, 8>{static_cast<u32>(address >> 8),
                                  static_cast<u32>(address >> 40) | format << 20 | number << 26,
                                  (n - 1) | (n - 1) << 14,
                                  4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28,
                                  (n - 1) << 13,
                                  0,
                                  0,
                                  0};
    };
    const auto motion = texture(s.motion, 5, 7);
    const auto colour = texture(s.colour, 10, 0);
    // 16 VGPRs, 24 SGPRs, 16 of them user data.
    pixel_stage(p.resolve, 3 | 2u << 6, 16u << 1);
    dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                 {motion[0], motion[1], motion[2], motion[3], motion[4], motion[5], motion[6],
                  motion[7], colour[0], colour[1], colour[2], colour[3], colour[4], colour[5],
                  colour[6], colour[7]});
    colour_target(s.layer, Rgba8);
    dcb.DrawIndexAuto(3);

    pixel_stage(p.depth_only, 1, 0);
    scene_depth(true, DepthAlways);
    dcb.DrawIndexAuto(3);
    pixel_stage(p.ps, 1, 0);
    scene_depth(false, 0);
    dcb.DrawIndexAuto(3);
}

} // namespace
} // namespace Render::Vk
