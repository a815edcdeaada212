#include <array>
#include <cmath>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/frontend/gcn_encode.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_fixture.h"
#include "support/host_guest_memory.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"

namespace Test::IR {
namespace {

/// How the vertex stage turns the fetched attribute into the float colour it passes on.
enum class Convert { None, FromUnsigned, FromSigned };

struct FormatCase {
    const char* what;
    u32 data_format;   ///< the descriptor's data format
    u32 number_format; ///< the descriptor's number format
    u32 vk_format;     ///< the matching vertex buffer format
    u32 stride;
    std::vector<u8> element; ///< the first vertex's attribute bytes
    std::array<float, 4> expected;
    Convert convert = Convert::None;
};

template <typename T, std::size_t N>
std::vector<u8> Bytes(const std::array<T, N>& values) {
    std::vector<u8> bytes(sizeof(T) * N);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Each vertex input is declared from the fetch shader, typed by its descriptor's format, and
// read by the CPU device from a vertex buffer in the matching format: attribute 0 the position
// (32-bit floats, binding 0), attribute 1 the format under test (binding 1), converted to floats
// in the vertex stage where it is an integer and written to the colour target by a flat-shaded
// fragment stage. A mistyped declaration fails validation or gives the wrong colour.
TEST(VertexFormatDrawTest, EveryFormatClassReachesTheColourTarget) {
    using namespace Shader::Test;
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();

    // Fetch shader at s[0:1]; its descriptor table at s[2:3]: attribute 0 at dword 4 into
    // v[4:7], attribute 1 at dword 8 into v[8:11], both by the vertex index in v0.
    const Words code = Join(
        {Smrd("S_LOAD_DWORDX4", 8, 1, true, 4), Smrd("S_LOAD_DWORDX4", 12, 1, true, 8),
         Sopp("S_WAITCNT"),
         Mubuf("BUFFER_LOAD_FORMAT_XYZW", {.idxen = true, .vaddr = 0, .vdata = 4, .srsrc = 2}),
         Mubuf("BUFFER_LOAD_FORMAT_XYZW", {.idxen = true, .vaddr = 0, .vdata = 8, .srsrc = 3}),
         Sopp("S_WAITCNT"), Sop1("S_SETPC_B64", 0, 0)});
    std::array<u32, 12> table{};
    ::Test::HostBuffersOnly memory;
    memory.AddHostRegion(code.data(), code.size() * 4);
    memory.AddHostRegion(table.data(), table.size() * 4);
    const auto word3 = [](u32 data_format, u32 number_format) {
        return number_format << 12 | data_format << 15;
    };
    const std::vector<u32> user_data{
        static_cast<u32>(reinterpret_cast<u64>(code.data())),
        static_cast<u32>(reinterpret_cast<u64>(code.data()) >> 32),
        static_cast<u32>(reinterpret_cast<u64>(table.data())),
        static_cast<u32>(reinterpret_cast<u64>(table.data()) >> 32)};

    // A triangle over the whole 16 by 16 target.
    const std::array<float, 12> positions{-1.0f, -1.0f, 0.0f, 1.0f, 3.0f, -1.0f,
                                          0.0f,  1.0f,  -1.0f, 3.0f, 0.0f, 1.0f};
    const std::vector<u8> position_bytes = Bytes(positions);

    // Data formats: 10 is 8_8_8_8, 12 16_16_16_16, 14 32_32_32_32. Number formats: 0 unorm,
    // 1 snorm, 2 uscaled, 3 sscaled, 4 uint, 5 sint, 7 float. Vulkan formats by number.
    const FormatCase cases[] = {
        {"float 32", 14, 7, 109 /* R32G32B32A32_SFLOAT */, 16,
         Bytes(std::array<float, 4>{0.25f, -2.5f, 7.0f, 1024.0f}), {0.25f, -2.5f, 7.0f, 1024.0f}},
        {"float 16", 12, 7, 97 /* R16G16B16A16_SFLOAT */, 8,
         Bytes(std::array<u16, 4>{0x3E00, 0xB800, 0x0000, 0x4000}), {1.5f, -0.5f, 0.0f, 2.0f}},
        {"unorm 8", 10, 0, 37 /* R8G8B8A8_UNORM */, 4, {0, 51, 255, 128},
         {0.0f, 0.2f, 1.0f, 128.0f / 255.0f}},
        {"unorm 16", 12, 0, 91 /* R16G16B16A16_UNORM */, 8,
         Bytes(std::array<u16, 4>{0, 65535, 32768, 13107}), {0.0f, 1.0f, 32768.0f / 65535.0f, 0.2f}},
        // 32-bit unorm keeps its bits: an unsigned input.
        {"unorm 32", 14, 0, 107 /* R32G32B32A32_UINT */, 16,
         Bytes(std::array<u32, 4>{0, 1, 0x80000000u, 123456}), {0.0f, 1.0f, 2147483648.0f, 123456.0f},
         Convert::FromUnsigned},
        // -128 clamps to -1 as -127 does.
        {"snorm 8", 10, 1, 38 /* R8G8B8A8_SNORM */, 4, {0x81, 0x80, 64, 127},
         {-1.0f, -1.0f, 64.0f / 127.0f, 1.0f}},
        {"uint 8", 10, 4, 41 /* R8G8B8A8_UINT */, 4, {0, 7, 200, 255}, {0.0f, 7.0f, 200.0f, 255.0f},
         Convert::FromUnsigned},
        {"uint 16", 12, 4, 95 /* R16G16B16A16_UINT */, 8,
         Bytes(std::array<u16, 4>{1, 300, 65535, 0}), {1.0f, 300.0f, 65535.0f, 0.0f},
         Convert::FromUnsigned},
        {"uint 32", 14, 4, 107 /* R32G32B32A32_UINT */, 16,
         Bytes(std::array<u32, 4>{0xFFFFFF00u, 3, 0, 65536}), {4294967040.0f, 3.0f, 0.0f, 65536.0f},
         Convert::FromUnsigned},
        {"uscaled 8", 10, 2, 41 /* R8G8B8A8_UINT */, 4, {9, 0, 128, 1}, {9.0f, 0.0f, 128.0f, 1.0f},
         Convert::FromUnsigned},
        {"sint 8", 10, 5, 42 /* R8G8B8A8_SINT */, 4, {0x80, 0xFF, 5, 127},
         {-128.0f, -1.0f, 5.0f, 127.0f}, Convert::FromSigned},
        {"sint 16", 12, 5, 96 /* R16G16B16A16_SINT */, 8,
         Bytes(std::array<s16, 4>{-32768, -300, 1, 32767}), {-32768.0f, -300.0f, 1.0f, 32767.0f},
         Convert::FromSigned},
        {"sint 32", 14, 5, 108 /* R32G32B32A32_SINT */, 16,
         Bytes(std::array<s32, 4>{-5, -2147483647 - 1, 7, 100000}),
         {-5.0f, -2147483648.0f, 7.0f, 100000.0f}, Convert::FromSigned},
        {"sscaled 8", 10, 3, 42 /* R8G8B8A8_SINT */, 4, {0xFE, 3, 0x81, 0},
         {-2.0f, 3.0f, -127.0f, 0.0f}, Convert::FromSigned},
    };

    Shader::TranslatorPools pools;
    const auto one_block = [&](Shader::IR::Program& program) {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        program.syntax_list = BlockAndReturn(block);
        return block;
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        table[4 + 3] = word3(14, 7);
        table[8 + 3] = word3(c.data_format, c.number_format);

        Shader::Info vs_info;
        vs_info.l_stage = Shader::SwStage::Vertex;
        vs_info.stage = Shader::HwStage::Vertex;
        vs_info.has_fetch_shader = true;
        vs_info.fetch_shader_sgpr = 0;
        vs_info.user_data[Shader::CurrentUserDataSlot()].user_data = user_data;
        // As the translation records them from the fetch shader and the table above.
        vs_info.vs_inputs = {{14, 7, false},
                             {static_cast<u8>(c.data_format), static_cast<u8>(c.number_format),
                              false}};
        vs_info.stores[static_cast<u32>(Attribute::Position0)] = 0xF;
        vs_info.stores[static_cast<u32>(Attribute::Param0)] = 0xF;
        Shader::IR::Program vs{vs_info};
        Block* const vb = one_block(vs);
        const auto vs_op = [&](Opcode op, std::initializer_list<Value> args) {
            return vb->PrependNewInst(vb->end(), op, args);
        };
        for (u32 k = 0; k < 4; ++k) {
            vs_op(Opcode::SetAttribute,
                  {Value{Attribute::Position0},
                   Value{vs_op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{k}, Value{0u}})},
                   Value{k}});
            Inst* value = vs_op(Opcode::GetAttribute, {Value{Attribute::Param0 + 1}, Value{k}, Value{0u}});
            if (c.convert != Convert::None) {
                value = vs_op(c.convert == Convert::FromUnsigned ? Opcode::ConvertF32U32
                                                                 : Opcode::ConvertF32S32,
                              {Value{vs_op(Opcode::BitCastU32F32, {Value{value}})}});
            }
            vs_op(Opcode::SetAttribute, {Value{Attribute::Param0}, Value{value}, Value{k}});
        }
        Shader::RuntimeInfo vs_runtime{};
        vs_runtime.l_stage = Shader::SwStage::Vertex;
        vs_runtime.stage = Shader::HwStage::Vertex;

        Shader::Info fs_info;
        fs_info.l_stage = Shader::SwStage::Fragment;
        fs_info.stage = Shader::HwStage::Fragment;
        fs_info.stores[static_cast<u32>(Attribute::RenderTarget0)] = 0xF;
        fs_info.interpolation[0] = {4, 0}; // flat: the first vertex's colour everywhere
        Shader::IR::Program fs{fs_info};
        Block* const fb = one_block(fs);
        for (u32 k = 0; k < 4; ++k) {
            Inst* const value = fb->PrependNewInst(
                fb->end(), Opcode::GetAttribute, {Value{Attribute::Param0}, Value{k}, Value{0u}});
            fb->PrependNewInst(fb->end(), Opcode::SetAttribute,
                               {Value{Attribute::RenderTarget0}, Value{value}, Value{k}});
        }
        Shader::RuntimeInfo fs_runtime{};
        fs_runtime.l_stage = Shader::SwStage::Fragment;
        fs_runtime.stage = Shader::HwStage::Fragment;
        fs_runtime.fragment.num_inputs = 1;
        fs_runtime.fragment.inputs[0] = {0, 0, 0, 0};

        Shader::Backend::Bindings bindings;
        const auto vertex =
            Shader::Backend::SPIRV::BuildModule(gpu->Profile(), vs_runtime, vs, bindings);
        const auto fragment =
            Shader::Backend::SPIRV::BuildModule(gpu->Profile(), fs_runtime, fs, bindings);
        ASSERT_EQ(::Test::ValidateSpirv(vertex), "");
        ASSERT_EQ(::Test::ValidateSpirv(fragment), "");

        // The other vertices' bytes differ, so a wrong stride or index shows.
        std::vector<u8> attribute_bytes = c.element;
        attribute_bytes.resize(std::size_t{c.stride} * 3, 0x5A);
        ::Test::Lavapipe::Draw draw;
        draw.vertex = vertex;
        draw.fragment = fragment;
        draw.color_format = 109; // R32G32B32A32_SFLOAT
        draw.texel_size = 16;
        draw.vertex_buffers.push_back({position_bytes, 16, {{0, 109, 0}}});
        draw.vertex_buffers.push_back({attribute_bytes, c.stride, {{1, c.vk_format, 0}}});
        const auto result = gpu->RunDraw(draw);
        ASSERT_TRUE(result.ok) << result.messages;
        ASSERT_EQ(result.output.size(), 16u * 16u * 16u);
        std::vector<float> pixels(result.output.size() / 4);
        std::memcpy(pixels.data(), result.output.data(), result.output.size());
        for (std::size_t p = 0; p < pixels.size(); p += 4) {
            for (u32 k = 0; k < 4; ++k) {
                ASSERT_NEAR(pixels[p + k], c.expected[k], std::abs(c.expected[k]) * 1e-6f)
                    << "pixel " << p / 4 << " component " << k;
            }
        }
    }
}

} // namespace
} // namespace Test::IR
