#pragma once

// The copy shader that moves a geometry shader's ring-buffer output to the vertex exports:
// read once for which ring offset becomes which export target and component.

#include "common/types.h"
#include <map>
#include <span>
#include <utility>

namespace Shader::Gcn {

struct CopyShaderLayout {
    /// Ring byte offset -> (export target, component).
    std::map<s32, std::pair<u64, u64>> ring_map;
    u32 param_count = 0;   ///< parameter exports; 0 with positions only
    u32 vertex_stride = 0; ///< distance of the two smallest offsets >> 6; 0 under two offsets
    u32 load_count = 0;    ///< dwords per vertex read back
};

/// Reads the copy shader's words. Anything it cannot follow is an assertion report.
CopyShaderLayout ParseCopyShader(std::span<const u32> code);

} // namespace Shader::Gcn
