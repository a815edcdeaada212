#pragma once

// A shader stage's resource signature: the words its bindings are made from, in binding order
// (the buffers, then the images, then the samplers), with the end of each buffer's words. Two
// draws of one pipeline with equal signatures for a stage bind the same resources in it; where
// only some buffers' words differ, only those buffers need binding again, and the images and
// samplers only when the words after the last buffer differ.

#include <vector>
#include "common/types.h"

namespace Shader {
struct Info;
}

namespace Render::Vk {

struct ResourceSignature {
    std::vector<u32> words;
    /// Per buffer resource, the end of its words in `words`.
    std::vector<u32> ends;

    /// The stage's signature as the calling thread's user-data slot of `info` and the draw's
    /// registers give it (the slot is filled for the draw). The storage is reused.
    void Collect(const Shader::Info& info, const u32* regs);
};

/// What differs between a stage's stored signature and its signature now.
struct SignatureChange {
    /// Another length, or another number of buffers: the stored positions do not hold.
    bool size_differs = false;
    /// Bit j: the words of buffer j differ.
    u64 buffers = 0;
    /// The words after the last buffer's (images and samplers) differ.
    bool textures = false;
};

/// Stages with more buffers than this are taken as changed in size.
inline constexpr u32 MaxSignatureBuffers = 64;

[[nodiscard]] SignatureChange CompareSignatures(const ResourceSignature& stored,
                                                const ResourceSignature& now);

} // namespace Render::Vk
