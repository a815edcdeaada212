#include <array>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/ir/ir_fixture.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"

namespace Test::IR {
namespace {

/// A vertex stage that reads (position, colour) pairs of the draw's storage buffer by vertex
/// index into Position0 and Param0, and a fragment stage that writes Param0 (or a constant) to
/// its target, both translated from IR.
class DrawTest : public ::testing::Test {
protected:
    struct Stage {
        Shader::Info info;
        Shader::IR::Program program{info};
        Block* block = nullptr;
        Inst* Op(Opcode op, std::initializer_list<Value> args) {
            return block->PrependNewInst(block->end(), op, args);
        }
    };

    DrawTest() {
        if (::Test::Lavapipe* gpu = ::Test::Lavapipe::Get()) {
            profile = gpu->Profile();
        }
        for (Stage* stage : {&vs, &fs}) {
            stage->block = pools.block_pool.Create(pools.inst_pool);
            stage->program.blocks.push_back(stage->block);
            AbstractSyntaxNode node;
            node.type = AbstractSyntaxNode::Type::Block;
            node.data.block = stage->block;
            AbstractSyntaxNode ret;
            ret.type = AbstractSyntaxNode::Type::Return;
            stage->program.syntax_list = {node, ret};
        }
        vs.info.l_stage = Shader::SwStage::Vertex;
        vs.info.stage = Shader::HwStage::Vertex;
        vs.info.stores[static_cast<u32>(Attribute::Position0)] = 0xF;
        vs.info.stores[static_cast<u32>(Attribute::Param0)] = 0xF;
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::Null;
        buffer.used_types = static_cast<u32>(Type::F32);
        vs.info.buffers.push_back(buffer);
        Inst* const base = vs.Op(Opcode::IMul32, {Value{vs.Op(Opcode::GetAttributeU32, {Value{Attribute::VertexId}, Value{0u}})}, Value{8u}});
        for (u32 c = 0; c < 8; ++c) {
            Inst* const value = vs.Op(Opcode::LoadBufferF32, {Value{0u}, Value{vs.Op(Opcode::IAdd32, {Value{base}, Value{c}})}});
            vs.Op(Opcode::SetAttribute, {Value{c < 4 ? Attribute::Position0 : Attribute::Param0}, Value{value}, Value{c % 4}});
        }
        fs.info.l_stage = Shader::SwStage::Fragment;
        fs.info.stage = Shader::HwStage::Fragment;
        fs.info.stores[static_cast<u32>(Attribute::RenderTarget0)] = 0xF;
        fs_runtime.l_stage = Shader::SwStage::Fragment;
        fs_runtime.stage = Shader::HwStage::Fragment;
        fs_runtime.fragment.num_inputs = 1;
        fs_runtime.fragment.inputs[0] = {0, 0, 0, 0};
        vs_runtime.l_stage = Shader::SwStage::Vertex;
        vs_runtime.stage = Shader::HwStage::Vertex;
    }

    void CopyParamToTarget() {
        for (u32 c = 0; c < 4; ++c) {
            fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{fs.Op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{c}, Value{0u}})}, Value{c}});
        }
    }

    /// Draws one triangle of (x, y, w) corners with colours; the target's bytes.
    std::vector<u8> Draw(const std::array<std::array<float, 7>, 3>& corners, u32 format = 37,
                         u32 texel = 4) {
        Shader::Backend::Bindings bindings;
        const auto vertex = Shader::Backend::SPIRV::BuildModule(profile, vs_runtime, vs.program, bindings);
        const auto fragment = Shader::Backend::SPIRV::BuildModule(profile, fs_runtime, fs.program, bindings);
        EXPECT_EQ(::Test::ValidateSpirv(vertex), "");
        EXPECT_EQ(::Test::ValidateSpirv(fragment), "");
        std::vector<float> data;
        for (const auto& c : corners) {
            // Clip-space position (x w, y w, 0.5 w, w).
            data.insert(data.end(), {c[0] * c[2], c[1] * c[2], 0.5f * c[2], c[2], c[3], c[4], c[5], c[6]});
        }
        std::vector<u8> bytes(data.size() * 4);
        std::memcpy(bytes.data(), data.data(), bytes.size());
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        EXPECT_NE(gpu, nullptr);
        if (!gpu) {
            return {};
        }
        ::Test::Lavapipe::Draw draw;
        draw.vertex = vertex;
        draw.fragment = fragment;
        draw.storage = bytes;
        draw.color_format = format;
        draw.texel_size = texel;
        const auto result = gpu->RunDraw(draw);
        EXPECT_TRUE(result.ok) << result.messages;
        return result.output;
    }

    Shader::TranslatorPools pools;
    Shader::Profile profile;
    Shader::RuntimeInfo vs_runtime{};
    Shader::RuntimeInfo fs_runtime{};
    Stage vs;
    Stage fs;
};

// The upper-left half of the target, inside it so nothing is clipped.
constexpr std::array<std::array<float, 7>, 3> Corners(float w1, float w2) {
    return {{{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
             {1.0f, -1.0f, w1, 0.0f, 1.0f, 0.0f, 1.0f},
             {-1.0f, 1.0f, w2, 0.0f, 0.0f, 1.0f, 1.0f}}};
}

TEST_F(DrawTest, InterpolationKinds) {
    CopyParamToTarget();
    // Flat: every pixel takes the first corner's colour.
    fs.info.interpolation[0] = {4, 0};
    auto flat = Draw(Corners(4.0f, 0.5f));
    ASSERT_EQ(flat.size(), 16u * 16u * 4u);
    u32 covered = 0;
    for (std::size_t i = 0; i < flat.size(); i += 4) {
        if (flat[i + 3] != 0) {
            ++covered;
            ASSERT_EQ(flat[i], 255) << i / 4;
            ASSERT_EQ(flat[i + 1], 0) << i / 4;
        }
    }
    EXPECT_GT(covered, 100u);
    // With equal w, perspective and linear interpolation agree; with different w they do not.
    fs.info.interpolation[0] = {1, 0};
    const auto smooth_equal = Draw(Corners(1.0f, 1.0f));
    const auto smooth = Draw(Corners(4.0f, 0.5f));
    fs.info.interpolation[0] = {2, 0};
    const auto linear_equal = Draw(Corners(1.0f, 1.0f));
    const auto linear = Draw(Corners(4.0f, 0.5f));
    const auto close = [](const std::vector<u8>& a, const std::vector<u8>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::abs(int{a[i]} - int{b[i]}) > 1) {
                return false;
            }
        }
        return true;
    };
    // Linear interpolation ignores w: the corners are the same on screen.
    EXPECT_TRUE(close(smooth_equal, linear_equal));
    EXPECT_TRUE(close(linear, linear_equal));
    EXPECT_FALSE(close(smooth, linear));
}

TEST_F(DrawTest, IntegerTargetsTakeTheBits) {
    // Number format Uint in bits 6 to 9 of the target's record.
    fs_runtime.fragment.color_buffers[0] = u64{4} << 6;
    for (u32 c = 0; c < 4; ++c) {
        fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{fs.Op(Opcode::BitCastF32U32, {Value{1000u + c}})}, Value{c}});
    }
    const auto out = Draw(Corners(1.0f, 1.0f), 107 /* R32G32B32A32_UINT */, 16);
    ASSERT_EQ(out.size(), 16u * 16u * 16u);
    // The first pixel lies inside the triangle, the last outside.
    std::array<u32, 4> texel;
    std::memcpy(texel.data(), out.data(), 16);
    EXPECT_EQ(texel, (std::array<u32, 4>{1000, 1001, 1002, 1003}));
    std::memcpy(texel.data(), &out[out.size() - 16], 16);
    EXPECT_EQ(texel, (std::array<u32, 4>{0, 0, 0, 0}));
}

TEST_F(DrawTest, PerVertexInputsWithoutBarycentricsReadFlat) {
    profile.supports_explicit_vertex_parameter = false;
    profile.supports_fragment_barycentric = false;
    fs.info.interpolation[0] = {3, 0};
    CopyParamToTarget();
    const auto flat = Draw(Corners(4.0f, 0.5f));
    ASSERT_FALSE(flat.empty());
    EXPECT_EQ(flat[0], 255);
    EXPECT_EQ(flat[(16 * 8 + 4) * 4], 255); // inside, away from the first corner
}

} // namespace
} // namespace Test::IR
