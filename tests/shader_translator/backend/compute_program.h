#pragma once

// A one-block compute program built with the IR emitter, translated by the back end and run
// on the CPU Vulkan device: buffer 0 of the program is the run's input (binding 0), buffer 1
// its output (binding 1).

#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/ir_fixture.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"

namespace Test::IR {

class ComputeProgramTest : public IrTest {
protected:
    ComputeProgramTest() {
        info.l_stage = Shader::SwStage::Compute;
        info.stage = Shader::HwStage::Compute;
        runtime.l_stage = Shader::SwStage::Compute;
        runtime.stage = Shader::HwStage::Compute;
        runtime.compute.workgroup_size = {1, 1, 1};
        if (::Test::Lavapipe* gpu = ::Test::Lavapipe::Get()) {
            profile = gpu->Profile();
        }
        block = NewBlock();
    }

    /// A guest buffer used with the element types of `used` (an IR type mask).
    u32 AddBuffer(Type used, bool written,
                  Shader::BufferType type = Shader::BufferType::Guest) {
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::Null;
        buffer.used_types = static_cast<u32>(used);
        buffer.is_written = written ? 1 : 0;
        buffer.buffer_type = type;
        info.buffers.push_back(buffer);
        return static_cast<u32>(info.buffers.size() - 1);
    }

    /// A fresh program block, with or without the buffers.
    void Reset(bool buffers = true) {
        program.blocks.clear();
        block = NewBlock();
        if (buffers) {
            info.buffers.clear();
        }
    }

    IREmitter Emitter() { return IREmitter{*block, block->end()}; }

    std::vector<u32> Build() {
        program.syntax_list = BlockAndReturn(block);
        bindings = {};
        return Shader::Backend::SPIRV::BuildModule(profile, runtime, program, bindings);
    }

    /// Builds, validates and runs the program; the output words.
    std::vector<u32> Run(std::span<const u32> input, std::size_t output_words,
                         std::span<const u8> push = {}) {
        const std::vector<u32> words = Build();
        const std::string report = ::Test::ValidateSpirv(words);
        EXPECT_EQ(report, "");
        if (!report.empty()) {
            return {};
        }
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        EXPECT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
        if (!gpu) {
            return {};
        }
        const auto bytes = std::as_bytes(input);
        const auto result = gpu->RunCompute(
            words,
            std::span<const u8>(reinterpret_cast<const u8*>(bytes.data()), bytes.size()),
            output_words * 4, 1, push);
        EXPECT_TRUE(result.ok) << result.messages;
        std::vector<u32> out(output_words);
        if (result.output.size() >= output_words * 4) {
            std::memcpy(out.data(), result.output.data(), output_words * 4);
        }
        return out;
    }

    Shader::Profile profile;
    Shader::RuntimeInfo runtime{};
    Shader::Backend::Bindings bindings;
    Block* block;
};

} // namespace Test::IR
