// The walker that fills a shader's flat buffer: RefreshFlatBuf for 16, 64 and 256 table words
// read at depth 1 to 3 (the words sit in the last of a chain of tables reached from the user
// data), against memcpy of the same bytes and a plain C++ walk down the same tables, in one
// run; beside them one walker whose table is unreadable: its first run (at translation) takes
// one fault per word and patches those loads, so the measured runs read 0 without faulting.

#include "ratio_report.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/post_order.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/translator_pools.h"
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Shader::IR;

// 4096 bytes a table, one page where pages are 4 KiB, so protecting one table leaves its
// neighbours readable. The longest read, 256 words from word 2, ends at word 257 and fits.
constexpr std::size_t TableWords = 1024;

// Stores the address low half first: 0x7F1234567000 becomes 0x34567000 at the given index and
// 0x00007F12 in the word after it.
void PutPointer(u32* words, std::size_t at, const void* pointer) {
    const u64 address = reinterpret_cast<u64>(pointer);
    words[at] = static_cast<u32>(address);
    words[at + 1] = static_cast<u32>(address >> 32);
}

/// Tables chained by their words 0 and 1 from user-data registers 0 and 1; the last holds the
/// words the shader reads (from word 2 on). A shader is translated once to get its walker.
struct Fixture {
    // The order matters: the tables are filled and linked while still writable, then the last may
    // be protected, and only then is the shader translated, so that the walker's first run already
    // meets the final state.
    Fixture(int words_, int depth_, bool unreadable)
        : words{words_}, depth{depth_} {
        const std::size_t bytes = TableWords * 4;
        memory = static_cast<u8*>(mmap(nullptr, bytes * depth, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (int level = 0; level < depth; ++level) {
            u32* const table = Table(level);
            for (std::size_t i = 0; i < TableWords; ++i) {
                // The filler names its place: word 5 of table 2 holds 0x20005. Words 0 and 1 are
                // then overwritten with the next table's address, except in the last table, which
                // has no successor.
                table[i] = static_cast<u32>(level * 0x10000 + i);
            }
            if (level + 1 < depth) {
                PutPointer(table, 0, Table(level + 1));
            }
        }
        PutPointer(user_data.data(), 0, Table(0));
        if (unreadable) {
            mprotect(Table(depth - 1), bytes, PROT_NONE);
        }
        Translate();
    }
    ~Fixture() { munmap(memory, TableWords * 4 * depth); }
    u32* Table(int level) { return reinterpret_cast<u32*>(memory + level * TableWords * 4); }

    // The pools and the program live only for this call. What the benchmarks use later is kept in
    // info, on which they call RefreshFlatBuf.
    void Translate() {
        Shader::TranslatorPools pools;
        Program program{info};
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        IREmitter ir{*block, block->end()};
        U32 lo = ir.GetUserData(ScalarReg{0});
        U32 hi = ir.GetUserData(ScalarReg{1});
        // Makes depth - 1 hops, each reading the next table's address from words 0 and 1. At depth
        // 3 that leads from the user data through tables 0 and 1 to the base of table 2; at depth
        // 1 the user data holds the base itself.
        for (int level = 0; level + 1 < depth; ++level) {
            const Value base = ir.CompositeConstruct(lo, hi);
            lo = ir.ReadConst(base, ir.Imm32(0u));
            hi = ir.ReadConst(base, ir.Imm32(1u));
        }
        const Value base = ir.CompositeConstruct(lo, hi);
        for (int i = 0; i < words; ++i) {
            // Storing each word gives its read a use. The offsets count words and start past the
            // pointer slot: 16 words are read from indices 2 to 17.
            ir.StoreBufferU32(1, Value{u32{0}}, Value{u32{0}},
                              ir.ReadConst(base, ir.Imm32(static_cast<u32>(2 + i))), {});
        }
        program.post_order_blocks = PostOrder(block);
        // Must come before the pass: the walker first runs during translation and finds table 0
        // through these registers.
        info.user_data[0].user_data = user_data;
        FlattenExtendedUserdataPass(program, Shader::Profile{});
    }

    int words;
    int depth;
    u8* memory;
    std::array<u32, 16> user_data{};
    Shader::Info info;
};

void BM_RefreshFlatBuf(benchmark::State& state) {
    Fixture fixture{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false};
    for (auto _ : state) {
        fixture.info.RefreshFlatBuf();
        benchmark::DoNotOptimize(fixture.info.user_data[0].flat_user_data.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
    Fixture fixture{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false};
    std::vector<u32> flat(16 + state.range(0));
    // The last table's address is taken before timing, so no pointer is followed in the loop and
    // depth doesn't change the work measured.
    const u32* const source = fixture.Table(fixture.depth - 1) + 2;
    for (auto _ : state) {
        std::memcpy(flat.data(), fixture.user_data.data(), 64);
        // The flat layout is the 16 user-data words (64 bytes) and then the table words, which is
        // why the table part starts at index 16.
        std::memcpy(flat.data() + 16, source, state.range(0) * 4);
        benchmark::DoNotOptimize(flat.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainWalk(benchmark::State& state) {
    Fixture fixture{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false};
    std::vector<u32> flat(16 + state.range(0));
    const int words = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::memcpy(flat.data(), fixture.user_data.data(), 64);
        // The user data serves as the first table, since its words 0 and 1 hold a pointer too. One
        // loop thus makes all depth hops, ending at the last table.
        const u32* table = fixture.user_data.data();
        for (int level = 0; level < fixture.depth; ++level) {
            // The high word is widened before the shift, as shifting a 32-bit value by 32 is
            // undefined. The mask keeps the low 48 bits of the address.
            const u64 address = (u64{table[1]} << 32 | table[0]) & 0xFFFFFFFFFFFFull;
            table = reinterpret_cast<const u32*>(address);
        }
        for (int i = 0; i < words; ++i) {
            flat[16 + i] = table[2 + i];
        }
        benchmark::DoNotOptimize(flat.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RefreshFlatBufFaulting(benchmark::State& state) {
    // At depth 1 the only table is also the last, so all 16 words are unreadable. Their faults are
    // taken in this constructor, before timing starts.
    Fixture fixture{16, 1, true};
    for (auto _ : state) {
        fixture.info.RefreshFlatBuf();
        benchmark::DoNotOptimize(fixture.info.user_data[0].flat_user_data.data());
    }
    state.SetItemsProcessed(state.iterations() * 16);
}

void Sizes(benchmark::internal::Benchmark* bench) {
    for (const int words : {16, 64, 256}) {
        for (const int depth : {1, 2, 3}) {
            bench->Args({words, depth});
        }
    }
}

BENCHMARK(BM_RefreshFlatBuf)->Apply(Sizes);
BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_PlainWalk)->Apply(Sizes);
BENCHMARK(BM_RefreshFlatBufFaulting);

} // namespace

// Pairs are found by row name, so the sizes here must match those in Sizes, words before depth: 16
// words at depth 1 is "/16/1". Nine sizes give 18 pairs, and the faulting row, which has no
// arguments, adds one.
int main(int argc, char** argv) {
    std::vector<Bench::RatioPair> pairs;
    for (const int words : {16, 64, 256}) {
        for (const int depth : {1, 2, 3}) {
            const std::string args = fmt::format("/{}/{}", words, depth);
            pairs.push_back({"BM_RefreshFlatBuf" + args, "BM_Memcpy" + args});
            pairs.push_back({"BM_RefreshFlatBuf" + args, "BM_PlainWalk" + args});
        }
    }
    pairs.push_back({"BM_RefreshFlatBufFaulting", "BM_RefreshFlatBuf/16/1"});
    return Bench::RunWithRatios(argc, argv, pairs);
}
