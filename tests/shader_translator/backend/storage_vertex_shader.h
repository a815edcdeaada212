/*
 * Emits a whole SPIR-V module in one pass: types and decorated variables first, then a single
 * `main` that copies vec4s from a runtime array to the stage outputs. The `interface` list ties
 * the two loops together, since the first appends the outputs in the order in which the second
 * stores to them, and the finished list then goes to the entry point.
 */
#pragma once

// A vertex stage of the host-made draws that takes its vertices from the draw's storage buffer.

#include <array>
#include <vector>
#include "shader_translator/spirv/module.h"

namespace Test {

/// Reads `1 + attributes` vec4 words per vertex from the storage buffer (binding 0) by vertex
/// index: the position, then the attributes, passed at Locations 0 and on.
inline std::vector<u32> StorageVertexShader(u32 attributes) {
    using Shader::Spirv::Id;
    Shader::Spirv::Module m;
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_id = m.TypeVoid();
    const Id vec4 = m.TypeVector(m.TypeFloat(32), 4);
    const Id s32 = m.TypeInt(32, true);
    const Id array = m.TypeRuntimeArray(vec4);
    // Vec4s lie packed, so element n starts at byte 16 * n.
    m.Decorate(array, spv::Decoration::ArrayStride, 16);
    const Id block = m.TypeStructFresh(std::array{array});
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
    const Id storage = m.Variable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                  spv::StorageClass::StorageBuffer);
    m.Decorate(storage, spv::Decoration::DescriptorSet, 0);
    m.Decorate(storage, spv::Decoration::Binding, 0);
    // Vulkan requires the vertexPipelineStoresAndAtomics feature for a writable storage buffer in
    // a vertex stage; read-only access does not need it.
    m.Decorate(storage, spv::Decoration::NonWritable);
    const Id vertex_index =
        m.Variable(m.TypePointer(spv::StorageClass::Input, s32), spv::StorageClass::Input);
    m.Decorate(vertex_index, spv::Decoration::BuiltIn,
               static_cast<u32>(spv::BuiltIn::VertexIndex));
    const Id out_ptr = m.TypePointer(spv::StorageClass::Output, vec4);
    // These two entries come first, so output i is found at `interface[2 + i]` below.
    std::vector<Id> interface{storage, vertex_index};
    for (u32 i = 0; i <= attributes; ++i) {
        const Id output = m.Variable(out_ptr, spv::StorageClass::Output);
        if (i == 0) {
            m.Decorate(output, spv::Decoration::BuiltIn,
                       static_cast<u32>(spv::BuiltIn::Position));
        } else {
            m.Decorate(output, spv::Decoration::Location, i - 1);
        }
        interface.push_back(output);
    }
    const Id main =
        m.Function(void_id, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_id));
    m.AddLabel();
    // With two attributes, vertex 3 starts at element 9 and reads elements 9, 10 and 11.
    const Id first = m.OpIMul(s32, m.OpLoad(s32, vertex_index),
                              m.Constant(s32, static_cast<int>(attributes + 1)));
    const Id element = m.TypePointer(spv::StorageClass::StorageBuffer, vec4);
    const Id zero = m.Constant(s32, 0);
    for (u32 i = 0; i <= attributes; ++i) {
        const Id index = m.OpIAdd(s32, first, m.Constant(s32, static_cast<int>(i)));
        // `zero` selects the block's only member, the array; `index` selects the vec4 in it.
        m.OpStore(interface[2 + i],
                  m.OpLoad(vec4, m.OpAccessChain(element, storage, std::array{zero, index})));
    }
    m.OpReturn();
    m.FunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", interface);
    return m.Assemble();
}

} // namespace Test
