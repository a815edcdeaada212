#pragma once

// A small valid pixel-stage module whose types share their members: `levels` structs, each of
// two members of the struct below it, over a float, and a private variable of the outermost.
// A DAG of 2 * levels edges that a walk without memory visits 2^(levels + 1) - 1 times.

#include "common/types.h"
#include <initializer_list>
#include <vector>

namespace Test {

inline std::vector<u32> NestedStructsModule(u32 levels, u32 members = 2) {
    constexpr u32 Main = 1, Void = 2, Function = 3, Float = 4, First = 5;
    const u32 last = First + levels - 1;
    const u32 pointer = last + 1;
    const u32 variable = pointer + 1;
    const u32 label = variable + 1;
    std::vector<u32> words{0x07230203, 0x00010000, 0, label + 1, 0};
    const auto op = [&](u32 opcode, std::initializer_list<u32> operands) {
        words.push_back(static_cast<u32>(operands.size() + 1) << 16 | opcode);
        words.insert(words.end(), operands);
    };
    op(17, {1});                           // OpCapability Shader
    op(14, {0, 1});                        // OpMemoryModel Logical GLSL450
    op(15, {4, Main, 0x6E69616D, 0});      // OpEntryPoint Fragment %main "main"
    op(16, {Main, 7});                     // OpExecutionMode %main OriginUpperLeft
    op(19, {Void});                        // OpTypeVoid
    op(33, {Function, Void});              // OpTypeFunction %void
    op(22, {Float, 32});                   // OpTypeFloat 32
    for (u32 level = 0; level < levels; ++level) {
        const u32 below = level == 0 ? Float : First + level - 1;
        words.push_back((members + 2) << 16 | 30); // OpTypeStruct %below %below ...
        words.push_back(First + level);
        words.insert(words.end(), members, below);
    }
    op(32, {pointer, 6, last});            // OpTypePointer Private
    op(59, {pointer, variable, 6});        // OpVariable Private
    op(54, {Void, Main, 0, Function});     // OpFunction
    op(248, {label});                      // OpLabel
    op(253, {});                           // OpReturn
    op(56, {});                            // OpFunctionEnd
    return words;
}

} // namespace Test
