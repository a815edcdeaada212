// The IR's allocation and its core passes. Emission: 100k instructions through the emitter into
// the translation pools (released once per round, as a translation does) against `new` and
// `delete` of as many objects of the instruction's size. Passes: SSA rewrite, one folding sweep
// and dead-code removal over generated loop nests of about 1k and 10k instructions, per
// instruction, against one plain walk over the same instruction lists. Each timed round runs a
// batch of programs built beforehand, so the timer's own cost stays out of small programs'
// figures. Growth: the merge of duplicate casts and ballots over one block of about 1k and 4k
// instructions, the larger against four times the smaller.

#include "ratio_report.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/post_order.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/translator_pools.h"
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace Shader::IR;

constexpr int NumEmitted = 100'000;

void BM_EmitIntoPools(benchmark::State& state) {
    Shader::TranslatorPools pools;
    for (auto _ : state) {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        IREmitter ir{*block};
        U32 value = ir.Imm32(1u);
        for (int i = 0; i < NumEmitted; ++i) {
            // Three of four instructions read the previous result, as translated code does.
            if (i % 4 == 0) {
                value = U32{ir.IAdd(ir.Imm32(static_cast<u32>(i)), ir.Imm32(3u))};
            } else {
                value = U32{ir.BitwiseXor(value, ir.Imm32(5u))};
            }
        }
        benchmark::DoNotOptimize(value);
        pools.ReleaseContents();
    }
    state.SetItemsProcessed(state.iterations() * NumEmitted);
}
BENCHMARK(BM_EmitIntoPools)->Unit(benchmark::kMillisecond);

struct SameSize {
    alignas(Inst) unsigned char bytes[sizeof(Inst)];
};

void BM_NewSameSizeObjects(benchmark::State& state) {
    std::vector<SameSize*> objects(NumEmitted);
    for (auto _ : state) {
        for (int i = 0; i < NumEmitted; ++i) {
            objects[i] = new SameSize{}; // constructed, as an instruction is
            benchmark::DoNotOptimize(objects[i]->bytes[0] = static_cast<unsigned char>(i));
        }
        for (SameSize* object : objects) {
            delete object;
        }
    }
    state.SetItemsProcessed(state.iterations() * NumEmitted);
}
BENCHMARK(BM_NewSameSizeObjects)->Unit(benchmark::kMillisecond);

/// A translated-looking program: an entry, then nests of two loops whose bodies read and write
/// scalar and vector registers with foldable arithmetic, until about target instructions.
struct LoopNest {
    LoopNest(int target) : program{info} { Build(target); }

    Block* NewBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }

    void Body(Block* block, int ops) {
        IREmitter ir{*block};
        for (int i = 0; i < ops; ++i) {
            const auto sgpr = ScalarReg{static_cast<u32>(i % 8)};
            const auto vgpr = VectorReg{static_cast<u32>(i % 16)};
            const U32 a = ir.GetScalarReg(sgpr);
            const U32 b = ir.GetVectorReg(vgpr);
            const U32 folded = ir.IAdd(ir.Imm32(2u), ir.Imm32(static_cast<u32>(i)));
            const U32 sum = ir.IAdd(ir.IAdd(a, folded), b);
            ir.SetVectorReg(vgpr, sum);
            if (i % 3 == 0) {
                ir.StoreBufferU32(1, ir.Imm32(0u), sum, sum, {});
            }
            ir.IMul(b, ir.Imm32(1u)); // dead once folded
        }
    }

    void Build(int target) {
        Block* entry = NewBlock();
        IREmitter{*entry}.SetScalarReg(ScalarReg{0}, IREmitter{*entry}.Imm32(0u));
        Block* previous = entry;
        while (CountInsts() < target) {
            Block* const outer = NewBlock();
            Block* const inner = NewBlock();
            Block* const inner_body = NewBlock();
            Block* const latch = NewBlock();
            Block* const exit = NewBlock();
            previous->AddBranch(outer);
            outer->AddBranch(inner);
            inner->AddBranch(inner_body);
            inner_body->AddBranch(inner);
            inner->AddBranch(latch);
            latch->AddBranch(outer);
            outer->AddBranch(exit);
            Body(outer, 2);
            Body(inner_body, 12);
            Body(latch, 3);
            Body(exit, 2);
            previous = exit;
        }
        program.post_order_blocks = PostOrder(entry);
    }

    int CountInsts() const {
        int count = 0;
        for (const Block* block : program.blocks) {
            count += static_cast<int>(block->size());
        }
        return count;
    }

    Shader::TranslatorPools pools;
    Shader::Info info;
    Program program;
};

/// Runs the pass over batches of programs made beforehand (about 20k instructions a batch) and
/// reports the time per program.
template <typename Program_, typename Pass>
void RunOverBatches(benchmark::State& state, Pass&& pass) {
    const int target = static_cast<int>(state.range(0));
    const int batch = std::max(1, 20'000 / target);
    int64_t insts = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Program_>> programs;
        for (int i = 0; i < batch; ++i) {
            programs.push_back(std::make_unique<Program_>(target));
        }
        insts += programs.front()->CountInsts(); // per program, as the time is
        const auto start = std::chrono::steady_clock::now();
        for (auto& program : programs) {
            pass(*program);
        }
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count() / batch);
    }
    state.counters["ns_per_inst"] = benchmark::Counter(
        static_cast<double>(insts), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <typename Pass>
void RunOverNest(benchmark::State& state, Pass&& pass) {
    RunOverBatches<LoopNest>(state, [&](LoopNest& nest) { pass(nest.program); });
}

/// One block of casts of distinct values, each cast once more further down (the duplicate
/// goes), with a use of each: about target instructions.
struct CastBlock {
    CastBlock(int target) : program{info} {
        block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        IREmitter ir{*block};
        const int values = target / 5;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < values; ++i) {
                const U32 value = ir.GetVectorReg(VectorReg{static_cast<u32>(i % 64)});
                const F32 cast = ir.BitCastF32U32(ir.IAdd(value, ir.Imm32(static_cast<u32>(i))));
                if (round == 1) {
                    ir.SetVectorReg(VectorReg{static_cast<u32>(i % 64)}, ir.BitCastU32F32(cast));
                }
            }
        }
        program.post_order_blocks = PostOrder(block);
    }
    int CountInsts() const { return static_cast<int>(block->size()); }

    Shader::TranslatorPools pools;
    Shader::Info info;
    Program program;
    Block* block = nullptr;
};

void BM_MergeCasts(benchmark::State& state) {
    RunOverBatches<CastBlock>(state,
                              [](CastBlock& cast) { MergeDuplicateCastsAndBallots(*cast.block); });
}
BENCHMARK(BM_MergeCasts)->Arg(1031)->Arg(4103)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PlainWalk(benchmark::State& state) {
    RunOverNest(state, [](Program& program) {
        u64 sum = 0;
        for (Block* block : program.post_order_blocks) {
            for (const Inst& inst : *block) {
                sum += static_cast<u32>(inst.GetOpcode());
            }
        }
        benchmark::DoNotOptimize(sum);
    });
}

void BM_SsaRewrite(benchmark::State& state) {
    RunOverNest(state, [](Program& program) { SsaRewritePass(program); });
}

void BM_SsaFoldDce(benchmark::State& state) {
    RunOverNest(state, [](Program& program) {
        SsaRewritePass(program);
        ConstantPropagationPass(program);
        DeadCodeEliminationPass(program);
    });
}

BENCHMARK(BM_PlainWalk)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SsaRewrite)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SsaFoldDce)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {
                                    {"BM_EmitIntoPools", "BM_NewSameSizeObjects", 1.0},
                                    {"BM_SsaRewrite/1000/manual_time", "BM_PlainWalk/1000/manual_time"},
                                    {"BM_SsaRewrite/10000/manual_time", "BM_PlainWalk/10000/manual_time"},
                                    {"BM_SsaFoldDce/1000/manual_time", "BM_PlainWalk/1000/manual_time"},
                                    {"BM_SsaFoldDce/10000/manual_time", "BM_PlainWalk/10000/manual_time"},
                                    // Growth: four times the instructions within 4.5 times the time.
                                    {"BM_MergeCasts/4103/manual_time", "BM_MergeCasts/1031/manual_time", 4.5},
                                });
}
