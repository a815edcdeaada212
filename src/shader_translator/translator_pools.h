#pragma once

// The pools in which every IR object of one translation lives.

#include "shader_translator/ir/basic_block.h"

namespace Shader {

/// The pools of one translating thread. A program's blocks and instructions stay valid until
/// the next ReleaseContents on the same pools.
struct TranslatorPools {
    static constexpr u64 InstChunkSize = 8192;
    static constexpr u64 BlockChunkSize = 32;

    TranslatorPools() : inst_pool{InstChunkSize}, block_pool{BlockChunkSize} {}
    TranslatorPools(const TranslatorPools&) = delete;
    TranslatorPools& operator=(const TranslatorPools&) = delete;

    /// Releases both pools (blocks first, then instructions).
    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }

    IR::InstPool inst_pool;
    ObjectPool<IR::Block> block_pool; ///< destroyed before inst_pool
};

} // namespace Shader
