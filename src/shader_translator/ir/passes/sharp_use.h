#pragma once

// What resource discovery hands to resource patching: each resource-using instruction with
// the IR values its descriptors are built from and the descriptor fix-up the shader applies.

#include "common/types.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/value.h"
#include <array>
#include <boost/container/small_vector.hpp>

namespace Shader::IR {

class Inst;

inline constexpr u32 MaxSharpWords = 8;

struct SharpUse {
    Inst* inst = nullptr;
    std::array<Value, MaxSharpWords> sharp{}; ///< the descriptor's words, word 0 first
    u32 sharp_size = 0;
    SharpModifier sharp_modifier = SharpModifier::None;
    u32 or_constant = 0; ///< OrWord1's constant
    std::array<Value, MaxSharpWords> sampler{}; ///< the sampler's words (ImageSampleRaw)
    u32 sampler_size = 0;
    SharpModifier sampler_modifier = SharpModifier::None;
    Value modifier_operand{}; ///< the word ClearAnisoIfZero tests
};

using SharpUseList = boost::container::small_vector<SharpUse, 32>;

} // namespace Shader::IR
