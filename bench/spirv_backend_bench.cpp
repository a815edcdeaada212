// The SPIR-V back end: BuildModule on generated straight-line programs of about 100, 1k and 10k
// instructions, per instruction, against libSPIRV-Tools parsing the same module's words (a
// lower bound for anything that touches every word once); descriptor reads against a plain copy
// of eight words.

#include <benchmark/benchmark.h>
#include <spirv-tools/libspirv.h>
#include <array>
#include <cstring>
#include <memory>
#include <vector>
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/translator_pools.h"

namespace {

using namespace Shader::IR;

// One generated compute program with all that BuildModule needs to translate it. Members are
// destroyed in reverse order, so program goes before the info it was built from and the pools that
// own its block; keep it declared last.
struct Generated {
    Shader::TranslatorPools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime{};
    Shader::Profile profile;
    std::unique_ptr<Program> program;

    explicit Generated(int count) {
        info.l_stage = Shader::SwStage::Compute;
        info.stage = Shader::HwStage::Compute;
        runtime.l_stage = Shader::SwStage::Compute;
        runtime.compute.workgroup_size = {64, 1, 1};
        program = std::make_unique<Program>(info);
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program->blocks.push_back(block);
        IREmitter ir{*block};
        U32 value = ir.Imm32(1u);
        // Each pass emits one arithmetic instruction that reads the previous result, so count is
        // also the length of the dependency chain. By value the chain starts 1 + 0 = 1, 1 ^ 5 = 4,
        // 4 * 4 = 16, 16 >> 3 = 2, then 2 + 4 = 6.
        for (int i = 0; i < count; ++i) {
            // Mostly dependent arithmetic, with fresh immediates now and then, as translated
            // code has.
            switch (i % 4) {
            case 0:
                value = U32{ir.IAdd(value, ir.Imm32(static_cast<u32>(i)))};
                break;
            case 1:
                value = U32{ir.BitwiseXor(value, ir.Imm32(5u))};
                break;
            case 2:
                value = U32{ir.IMul(value, value)};
                break;
            default:
                value = U32{ir.ShiftRightLogical(value, ir.Imm32(3u))};
                break;
            }
        }
        // The control flow is handed over as a syntax list: the one block, then a return. With no
        // branches, nothing else is needed to describe the program.
        AbstractSyntaxNode node;
        node.type = AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program->syntax_list.push_back(node);
        AbstractSyntaxNode ret;
        ret.type = AbstractSyntaxNode::Type::Return;
        program->syntax_list.push_back(ret);
    }

    // Bindings starts from its defaults on every call, so none of its state passes from one build
    // to the next, while the same program is translated again each time.
    std::vector<u32> Build() {
        Shader::Backend::Bindings bindings;
        return Shader::Backend::SPIRV::BuildModule(profile, runtime, *program, bindings);
    }
};

void BM_BuildModule(benchmark::State& state) {
    // Generating the IR stays outside the timed loop. The loop covers BuildModule and the release
    // of the word vector at the end of each iteration.
    Generated generated{static_cast<int>(state.range(0))};
    for (auto _ : state) {
        auto words = generated.Build();
        benchmark::DoNotOptimize(words.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildModule)->Arg(100)->Arg(1000)->Arg(10000);

void BM_SpirvToolsParseSameWords(benchmark::State& state) {
    Generated generated{static_cast<int>(state.range(0))};
    const std::vector<u32> words = generated.Build();
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_3);
    for (auto _ : state) {
        std::size_t instructions = 0;
        spvBinaryParse(
            context, &instructions, words.data(), words.size(), nullptr,
            [](void* user, const spv_parsed_instruction_t*) {
                // A lambda without captures is what converts to the C callback type, so the
                // counter comes in through the user pointer. Returning SPV_SUCCESS makes the
                // parser go on to the next instruction.
                ++*static_cast<std::size_t*>(user);
                return SPV_SUCCESS;
            },
            nullptr);
        benchmark::DoNotOptimize(instructions);
    }
    spvContextDestroy(context);
    // Items are the IR instructions asked for, not the SPIR-V instructions counted, so this rate
    // compares directly with that of BM_BuildModule.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpirvToolsParseSameWords)->Arg(100)->Arg(1000)->Arg(10000);

/// A buffer descriptor read for a draw: its words at consecutive user-data words (source 0) or
/// word by word through the override mask (source 1).
void BM_ReadSharp(benchmark::State& state) {
    Shader::Info info;
    Shader::UserDataSlot& slot = info.CurrentSlot();
    slot.flat_user_data.resize(info.flat_buffer_size = 64);
    for (u32 i = 0; i < slot.flat_user_data.size(); ++i) {
        // Every word differs and shows its index in each byte: word 9 is 0x09090909. The highest
        // index, 63, gives 0x3F3F3F3F, so nothing overflows.
        slot.flat_user_data[i] = i * 0x01010101u;
    }
    Shader::BufferResource buffer{};
    buffer.source = static_cast<Shader::SharpSource>(state.range(0));
    buffer.ud_offsets = {4, 9, 17, 30};
    // Binary 1011: bits 0, 1 and 3 are set and bit 2 is clear, so the mask is mixed. The offsets
    // above it all lie within the 64 words.
    buffer.override_mask = 0xB;
    for (auto _ : state) {
        // The compiler must assume that the descriptor changed here, so it can't move the read out
        // of the loop or work it out once.
        benchmark::DoNotOptimize(buffer);
        auto words = buffer.ReadSharp(info);
        benchmark::DoNotOptimize(words);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSharp)->Arg(0)->Arg(1);

/// The floor for a descriptor read: copying eight words.
void BM_PlainEightWordCopy(benchmark::State& state) {
    std::vector<u32> source(64, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.data());
        std::array<u32, 8> words;
        // Copies words 4 to 11, 32 bytes. The array needs no initial value because the copy
        // overwrites all of it.
        std::memcpy(words.data(), source.data() + 4, sizeof(words));
        benchmark::DoNotOptimize(words);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainEightWordCopy);

} // namespace

BENCHMARK_MAIN();
