#pragma once

#include "common/types.h"

namespace Shader::Backend {

/// The push block holds one offset byte for each of a pipeline's first 40 buffers, over all its
/// stages together.
inline constexpr u32 MaxPipelineBuffers = 40;

/// The running binding counters of one pipeline; each stage's context advances them.
struct Bindings {
    u32 next_binding = 0; ///< the next descriptor binding number
    u32 next_buffer = 0;  ///< the next buffer index (its offset's byte in the push block)
};

} // namespace Shader::Backend
