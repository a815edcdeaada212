#pragma once

#include <span>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/types.h"
#include "shader_translator/runtime_info.h"
#include "shader_translator/spirv/module.h"

namespace Shader::Backend::SPIRV {

/// A fragment stage of its own for pipelines without the game's: it demotes every fragment
/// for which a clip distance the vertex stage passes down is below zero.
class DiscardShaderContext : public Shader::Spirv::Module {
public:
    /// The vertex stage's export groups besides its position (the first three are read).
    explicit DiscardShaderContext(std::span<const VsOutputMap> groups);

    void EmitDiscardShader();

    Shader::Spirv::Id void_id;
    Shader::Spirv::Id bool_id;
    Shader::Spirv::Id f32_id;
    Shader::Spirv::Id vec4_id;
    Shader::Spirv::Id zero;
    Shader::Spirv::Id main{};
    /// (component, group) of every clip distance, groups outer, components inner.
    boost::container::small_vector<std::pair<u8, u8>, 12> clip_planes;
};

/// The words of the discard fragment shader for the vertex stage's export groups.
std::vector<u32> BuildDiscardFragmentShader(std::span<const VsOutputMap> groups);

} // namespace Shader::Backend::SPIRV
